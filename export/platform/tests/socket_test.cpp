/*
 * Checks the TCP client socket against a real loopback peer in the same process. Nearly all tests
 * pair a listener with a client: the client opens first, then the listener accepts, and bytes or a
 * close from one end are observed at the other. No second thread is needed, because the kernel
 * completes the handshake from the listen backlog before Accept runs. Failures are read back
 * through the last socket error, which is kept per thread.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A loopback listener on an ephemeral port for the client to connect to.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing leaves the port at 0, which makes bind pick a free one; getsockname below then
    // reports which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    // In and out: getsockname reads the buffer size from it, so it must be set before the call.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (peer_ >= 0) ::close(peer_);
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Port() const { return std::to_string(port_); }
  int Accept() { return peer_ = ::accept(fd_, nullptr, nullptr); }
  void ClosePeer() {
    ::close(peer_);
    // Keeps the destructor from closing the number again, which by then could belong to another
    // descriptor.
    peer_ = -1;
  }
  void CloseListener() {
    ::close(fd_);
    fd_ = -1;
  }
  int peer() const { return peer_; }

 private:
  int fd_ = -1, peer_ = -1, port_ = 0;
};

TEST(TcpClientSocket, ConnectsByAddressAndByNameAndCarriesBytesBothWays) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    Listener l;
    platform::TcpClientSocket s;
    ASSERT_TRUE(s.Open(host, l.Port(), 2000)) << host;
    ASSERT_GE(l.Accept(), 0);
    EXPECT_TRUE(s.IsConnected());
    EXPECT_EQ(s.Write("hello", 5, 1000), 5);
    // Zeroed so that the 5 received bytes end in a null for the string comparison.
    char in[16] = {};
    ASSERT_EQ(::recv(l.peer(), in, sizeof in, 0), 5);
    EXPECT_STREQ(in, "hello");
    ASSERT_EQ(::send(l.peer(), "abc", 3, 0), 3);
    EXPECT_TRUE(s.WaitForData(1000));
    char out[8] = {};
    EXPECT_EQ(s.Read(out, sizeof out, 1000), 3);
    EXPECT_EQ(std::string(out, 3), "abc");
  }
}

TEST(TcpClientSocket, WaitAndReadTimeOutWithoutClosing) {
  Listener l;
  platform::TcpClientSocket s;
  ASSERT_TRUE(s.Open("127.0.0.1", l.Port(), 2000));
  ASSERT_GE(l.Accept(), 0);
  // Cleared so that the code checked below can only come from the wait.
  platform::SetLastSocketError(0);
  EXPECT_FALSE(s.WaitForData(30));
  EXPECT_EQ(platform::GetLastSocketError(), platform::kWsaTimedOut);
  char b[4];
  // A time-out gives 0, whereas a connection closed by the peer gives -1.
  EXPECT_EQ(s.Read(b, 4, 30), 0);
  EXPECT_TRUE(s.IsConnected());
}

TEST(TcpClientSocket, PeerCloseEndsTheConnection) {
  Listener l;
  platform::TcpClientSocket s;
  ASSERT_TRUE(s.Open("127.0.0.1", l.Port(), 2000));
  ASSERT_GE(l.Accept(), 0);
  l.ClosePeer();
  EXPECT_TRUE(s.WaitForData(1000));  // a close is readable
  char b[4];
  EXPECT_EQ(s.Read(b, 4, 1000), -1);
  EXPECT_FALSE(s.IsConnected());
  EXPECT_EQ(s.Write("x", 1, 100), -1);
  EXPECT_EQ(platform::GetLastSocketError(), platform::kWsaNotConnected);
}

TEST(TcpClientSocket, WriteGivesUpAfterItsTimeOutWhenThePeerReadsNothing) {
  Listener l;
  platform::TcpClientSocket s;
  ASSERT_TRUE(s.Open("127.0.0.1", l.Port(), 2000));
  ASSERT_GE(l.Accept(), 0);
  std::vector<char> chunk(65536, 'x');
  int result = 1;
  // Unread data fills the socket buffers until a write makes no progress for 50 ms; the 1000
  // rounds (62.5 MiB) only bound the loop.
  for (int i = 0; i < 1000 && result > 0; ++i) result = s.Write(chunk.data(), 65536, 50);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(platform::GetLastSocketError(), platform::kWsaTimedOut);
  EXPECT_TRUE(s.IsConnected());
}

TEST(TcpClientSocket, FailuresSetWindowsSocketErrors) {
  std::string closedPort;
  {
    // Leaving the scope closes the listener, so its port, just known to be free, refuses
    // connections.
    Listener l;
    closedPort = l.Port();
  }
  struct Case {
    std::string host, service;
    int error;
  } cases[] = {
      {"127.0.0.1", closedPort, platform::kWsaConnectionRefused},
      {"", "12005", platform::kWsaHostNotFound},
      {"127.0.0.1", "", platform::kWsaServiceNotFound},
      {"127.0.0.1", "no-such-service-name", platform::kWsaServiceNotFound},
  };
  for (const Case& c : cases) {
    platform::TcpClientSocket s;
    platform::SetLastSocketError(0);
    EXPECT_FALSE(s.Open(c.host, c.service, 1000)) << c.host << ":" << c.service;
    EXPECT_FALSE(s.IsConnected());
    EXPECT_EQ(platform::GetLastSocketError(), c.error) << c.host << ":" << c.service;
  }
}

TEST(TcpClientSocket, LastSocketErrorIsPerThread) {
  platform::SetLastSocketError(123);
  int seen = -1;
  std::thread t([&] { seen = platform::GetLastSocketError(); });
  t.join();
  // The new thread starts from 0, not from the 123 set here.
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(platform::GetLastSocketError(), 123);
}

}  // namespace
