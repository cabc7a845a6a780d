/*
 * Runs a real TCP server on the loopback address, so that a client can be tested over an actual
 * socket. Messages are a ten-byte header and a body of values, each value being its 4-byte
 * little-endian length followed by its bytes. One thread accepts connections and gives each a
 * thread that loops: read a message, record it, look up the handler for its code and call it with
 * the connection to answer on. The handler table and the request log are shared under one mutex. A
 * stop flag, checked while waiting for input, lets the destructor join the threads.
 */
#include "protocol_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace korvax::testing {
namespace {

// Total length (4 bytes, counting the header itself), code (2 bytes) and body length (4 bytes).
constexpr std::size_t kHeader = 10;
// Bounds both the total length that a header may announce and the size that a body may inflate to,
// so a corrupt length cannot make the reader allocate up to 4 GiB.
constexpr std::uint32_t kMostRequestBytes = 64 * 1024 * 1024;

template <typename T>
std::string LittleEndian(T v) {
  std::string s;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // Widening to 64 bits before the shift gives the same low bytes for signed and unsigned types:
    // 0x0102 as a 16-bit value becomes the bytes 02 01.
    s.push_back(static_cast<char>(static_cast<std::uint64_t>(v) >> (8 * i)));
  }
  return s;
}

std::uint32_t ReadU32(const std::uint8_t* p) {
  // The top byte is cast before its shift, because as a promoted int a byte of 0x80 or more would
  // run into the sign bit.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::vector<std::uint8_t> Deflate(const std::string& body) {
  // compressBound gives the worst case, so the output cannot be too small; compress2 then
  // overwrites size with the length really used, to which the buffer is trimmed.
  uLongf size = compressBound(body.size());
  std::vector<std::uint8_t> out(size);
  if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(body.data()), body.size(), 9) !=
      Z_OK) {
    throw std::runtime_error("deflate failed");
  }
  out.resize(size);
  return out;
}

// Appends to out and succeeds only when the stream reaches its own end, so a truncated body fails
// even though some output was produced.
bool Inflate(const std::uint8_t* in, std::size_t n, std::string& out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = static_cast<uInt>(n);
  char chunk[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
    // Forcing an error code both leaves the loop and makes the final comparison fail.
    if (out.size() > kMostRequestBytes) rc = Z_DATA_ERROR;
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

// An empty body is valid and gives no values. On failure, values may already hold those split off
// before the bad length.
bool SplitValues(const std::string& body, std::vector<std::string>& values) {
  std::size_t p = 0;
  while (p < body.size()) {
    if (body.size() - p < 4) return false;
    std::uint32_t n = ReadU32(reinterpret_cast<const std::uint8_t*>(body.data()) + p);
    p += 4;
    // Compared with the bytes that remain: p never exceeds the size, so the subtraction cannot
    // wrap.
    if (n > body.size() - p) return false;
    values.push_back(body.substr(p, n));
    p += n;
  }
  return true;
}

bool IsHandshake(std::uint16_t code) { return code == 0 || code == 82; }

}  // namespace

std::string U8(std::uint8_t v) { return LittleEndian(v); }
std::string U16(std::uint16_t v) { return LittleEndian(v); }
std::string U32(std::uint32_t v) { return LittleEndian(v); }
std::string I64(std::int64_t v) { return LittleEndian(v); }

std::uint32_t AsU32(const std::string& v) {
  if (v.size() != 4) throw std::runtime_error("not a u32 value");
  return ReadU32(reinterpret_cast<const std::uint8_t*>(v.data()));
}

std::int64_t AsI64(const std::string& v) {
  if (v.size() != 8) throw std::runtime_error("not an i64 value");
  std::uint64_t r = 0;
  // Runs from the most significant byte down; the cast to an unsigned byte keeps a negative char
  // from spreading ones over the bytes gathered so far.
  for (int i = 7; i >= 0; --i) r = r << 8 | static_cast<std::uint8_t>(v[static_cast<std::size_t>(i)]);
  return static_cast<std::int64_t>(r);
}

std::vector<std::uint8_t> BuildMessage(std::uint16_t code, const std::vector<std::string>& values,
                                       bool compress) {
  std::string body;
  for (const std::string& v : values) body += U32(static_cast<std::uint32_t>(v.size())) + v;
  std::vector<std::uint8_t> wire;
  if (compress) {
    wire = Deflate(body);
  } else {
    wire.assign(body.begin(), body.end());
  }
  // Both lengths describe the body as it is sent, so after compression. The single value "abcde"
  // sent plain has a body of 4 + 5 = 9 and a total of 19.
  std::string header = U32(static_cast<std::uint32_t>(wire.size() + kHeader)) + U16(code) +
                       U32(static_cast<std::uint32_t>(wire.size()));
  std::vector<std::uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), wire.begin(), wire.end());
  return out;
}

// ---- ServerConnection ---------------------------------------------------------

void ServerConnection::SendRaw(const std::vector<std::uint8_t>& bytes) {
  if (dropped_) return;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void ServerConnection::Reply(std::uint16_t code, const std::vector<std::string>& values) {
  // The handshake flag belongs to the request read last on this connection, so after ReadRequest
  // it is that later request which decides.
  SendRaw(BuildMessage(code, values, compressed_ && !handshake_));
}

void ServerConnection::ReplyError(std::uint16_t code, const std::string& user,
                                  const std::string& database, const std::string& table,
                                  const std::string& field, const std::string& index,
                                  const std::string& extra) {
  Reply(code, {user, database, table, field, index, extra});
}

void ServerConnection::SendPartialThenDrop(const std::vector<std::uint8_t>& message,
                                           std::size_t count) {
  SendRaw(std::vector<std::uint8_t>(message.begin(),
                                    message.begin() + static_cast<long>(std::min(count, message.size()))));
  Drop();
}

void ServerConnection::Drop() {
  // Only shut down, not closed: the connection's thread still owns the descriptor and closes it
  // after Serve returns.
  if (!dropped_) ::shutdown(fd_, SHUT_RDWR);
  dropped_ = true;
}

void ServerConnection::Delay(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Sleeps in short slices so that stopping the server does not have to wait out the whole delay.
  while (!server_.stop_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ServerConnection::ReadRequest(RecordedRequest& request, int timeoutMs) {
  if (dropped_) return false;
  // Goes through the same reader as Serve, so the request is recorded and the connection's
  // handshake and compression state follow it.
  return server_.ReadMessage(*this, request, timeoutMs);
}

// ---- ProtocolTestServer ---------------------------------------------------------

ProtocolTestServer::ProtocolTestServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, which lets the system choose a free one; getsockname reads it back after
  // the bind.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 8) != 0) {
    throw std::runtime_error("test server cannot listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);

  // Handlers run on connection threads while the test thread may call the setters, which is why
  // the session id and version are atomics. A negative version leaves the reply with the session
  // id alone.
  On(82, [this](ServerConnection& c, const RecordedRequest&) {
    std::vector<std::string> values{U32(sessionId_)};
    if (serverVersion_ >= 0) values.push_back(I64(serverVersion_));
    c.Reply(0, values);
  });
  On(0, [](ServerConnection& c, const RecordedRequest&) { c.Reply(0); });
  On(2, [](ServerConnection&, const RecordedRequest&) {});
  // Started last, since Run uses the listening socket and its connections look up the handlers set
  // above.
  thread_ = std::thread([this] { Run(); });
}

ProtocolTestServer::~ProtocolTestServer() {
  // The order matters: once the accepting thread is joined, connectionThreads_ can no longer grow
  // and may be walked without the mutex. The listening socket closes last because Run polls it.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (std::thread& t : connectionThreads_) t.join();
  ::close(listenFd_);
}

void ProtocolTestServer::On(std::uint16_t code, RequestHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_[code] = std::move(handler);
}

RequestHandler ProtocolTestServer::HandlerFor(std::uint16_t code) {
  std::lock_guard lock(mutex_);
  auto it = handlers_.find(code);
  // Returned as a copy, so the mutex is free while the handler runs; a handler may call On or
  // Requests without locking itself out.
  if (it != handlers_.end()) return it->second;
  return [](ServerConnection& c, const RecordedRequest&) { c.Reply(0); };
}

std::vector<RecordedRequest> ProtocolTestServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::uint16_t> ProtocolTestServer::RequestCodes() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint16_t> codes;
  for (const RecordedRequest& r : requests_) codes.push_back(r.code);
  return codes;
}

bool ProtocolTestServer::WaitForRequests(std::size_t count, int timeoutMs) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    {
      // The lock ends with this block, before the sleep, so that Record can get in. The count is
      // tested before the deadline, so a timeout of zero still checks once.
      std::lock_guard lock(mutex_);
      if (requests_.size() >= count) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void ProtocolTestServer::Record(const RecordedRequest& r) {
  std::lock_guard lock(mutex_);
  requests_.push_back(r);
}

void ProtocolTestServer::Run() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 20 ms limit bounds how long a stop request can go unnoticed.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Each connection on its own thread, so that a handler that delays on an
    // abandoned connection does not hold up the client's reconnect.
    const int number = ++connections_;
    std::lock_guard lock(mutex_);
    connectionThreads_.emplace_back([this, fd, number] {
      Serve(fd, number);
      ::close(fd);
    });
  }
}

bool ProtocolTestServer::ReadBytes(int fd, std::uint8_t* into, std::size_t count, int timeoutMs) {
  // One deadline covers the whole count, not each recv. A count of zero succeeds at once, as a
  // message without a body needs.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::size_t got = 0;
  while (got < count) {
    if (stop_ || std::chrono::steady_clock::now() >= until) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd, into + got, count - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool ProtocolTestServer::ReadMessage(ServerConnection& c, RecordedRequest& r, int timeoutMs) {
  r = RecordedRequest{};
  r.connection = c.number_;
  std::uint8_t header[kHeader];
  if (!ReadBytes(c.fd_, header, kHeader, timeoutMs)) return false;
  r.totalLength = ReadU32(header);
  r.code = static_cast<std::uint16_t>(header[4] | header[5] << 8);
  r.bodyLength = ReadU32(header + 6);
  // The total includes the header; a smaller one would make the subtraction below wrap. Such a
  // message is not recorded.
  if (r.totalLength < kHeader || r.totalLength > kMostRequestBytes) return false;
  r.raw.assign(header, header + kHeader);
  r.raw.resize(r.totalLength);
  // timeoutMs covers only the wait for the header; once a message has begun, the rest must arrive
  // within five seconds.
  if (!ReadBytes(c.fd_, r.raw.data() + kHeader, r.totalLength - kHeader, 5000)) return false;
  // The handshake's flag decides whether the rest of the connection is
  // compressed; handshakes themselves never are.
  c.handshake_ = IsHandshake(r.code);
  // compressed_ still holds what earlier messages settled, since this message's own flag is
  // applied only further down.
  r.compressed = c.compressed_ && !c.handshake_;
  std::string body(r.raw.begin() + kHeader, r.raw.end());
  // A message whose lengths disagree is still recorded and handed to its handler, marked as
  // malformed.
  if (r.bodyLength != r.totalLength - kHeader) {
    r.malformed = true;
  } else if (r.compressed && !body.empty()) {
    std::string inflated;
    r.malformed = !Inflate(reinterpret_cast<const std::uint8_t*>(body.data()), body.size(), inflated) ||
                  !SplitValues(inflated, r.values);
  } else {
    r.malformed = !SplitValues(body, r.values);
  }
  // A flag value of 0 turns compression on. It is the second value of the code 82 handshake and
  // the third of the code 0 one.
  if (!r.malformed && r.code == 82 && r.values.size() >= 2) c.compressed_ = r.values[1] == U8(0);
  if (!r.malformed && r.code == 0 && r.values.size() >= 3) c.compressed_ = r.values[2] == U8(0);
  // Recorded before the handler runs, so a test that has its reply will find the request in the
  // log.
  Record(r);
  return true;
}

void ProtocolTestServer::Serve(int fd, int number) {
  ServerConnection c(*this, fd, number);
  while (!stop_ && !c.dropped_) {
    RecordedRequest r;
    // An idle client is waited for as long as the server runs.
    if (!ReadMessage(c, r, 24 * 3600 * 1000)) return;
    HandlerFor(r.code)(c, r);
  }
}

}  // namespace korvax::testing
