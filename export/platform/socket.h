// TCP client sockets: what the engine's remote sessions need of the Windows
// blocking client socket and its socket stream.
//
// A socket connects to a host name or address and a port number or service
// name, writes and reads in chunks, waits for incoming data with a time-out in
// milliseconds, tells whether it is still connected, and closes.  Failures set
// the calling thread's last socket error, numbered as Windows sockets number
// them (WSAGetLastError), because the engine records that number with every
// engine error.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Windows socket error numbers this layer reports.
inline constexpr int kWsaInterrupted = 10004;       // WSAEINTR
inline constexpr int kWsaInvalidArgument = 10022;   // WSAEINVAL
inline constexpr int kWsaTooManySockets = 10024;    // WSAEMFILE
inline constexpr int kWsaWouldBlock = 10035;        // WSAEWOULDBLOCK
inline constexpr int kWsaMessageSize = 10040;       // WSAEMSGSIZE
inline constexpr int kWsaAddressNotAvailable = 10049;  // WSAEADDRNOTAVAIL
inline constexpr int kWsaNetworkDown = 10050;       // WSAENETDOWN
inline constexpr int kWsaNetworkUnreachable = 10051;  // WSAENETUNREACH
inline constexpr int kWsaConnectionAborted = 10053;   // WSAECONNABORTED
inline constexpr int kWsaConnectionReset = 10054;     // WSAECONNRESET
inline constexpr int kWsaNoBuffers = 10055;         // WSAENOBUFS
inline constexpr int kWsaNotConnected = 10057;      // WSAENOTCONN
inline constexpr int kWsaShutdown = 10058;          // WSAESHUTDOWN
inline constexpr int kWsaTimedOut = 10060;          // WSAETIMEDOUT
inline constexpr int kWsaConnectionRefused = 10061;   // WSAECONNREFUSED
inline constexpr int kWsaHostUnreachable = 10065;     // WSAEHOSTUNREACH
inline constexpr int kWsaServiceNotFound = 10109;  // WSATYPE_NOT_FOUND
inline constexpr int kWsaHostNotFound = 11001;      // WSAHOST_NOT_FOUND
inline constexpr int kWsaTryAgain = 11002;          // WSATRY_AGAIN
inline constexpr int kWsaNoData = 11004;            // WSANO_DATA

// The calling thread's last socket error (0 when none was recorded).
int GetLastSocketError();
// Sets the calling thread's last socket error.
void SetLastSocketError(int error);

// The computer's name as Windows reports it (GetComputerNameA): the host name
// cut at its first "." and to 15 characters; "" when the system has none.
std::string GetComputerName();

// One blocking TCP client connection.  Not copyable; one thread at a time.
class TcpClientSocket {
 public:
  TcpClientSocket() = default;
  ~TcpClientSocket();  // closes the connection when open
  TcpClientSocket(const TcpClientSocket&) = delete;
  TcpClientSocket& operator=(const TcpClientSocket&) = delete;

  // Connects to host (a host name or an IPv4/IPv6 address text, in the process
  // code page) at service (a service name such as "http" or a port number in
  // decimal).  Waits at most timeoutMs for the connection (0 or less: no
  // limit).  False on failure, with the last socket error set; an open
  // connection is closed first.
  bool Open(const std::string& host, const std::string& service, int timeoutMs);

  // True from a successful Open until Close, a failed transfer or the peer
  // closing its side (noticed by Read).
  bool IsConnected() const noexcept { return fd_ >= 0; }

  // Waits at most timeoutMs (0: only looks) until Read would not block: data
  // arrived or the peer closed.  False on time-out or when not connected.
  bool WaitForData(int timeoutMs);

  // Writes up to count bytes, waiting at most timeoutMs for room in the send
  // buffer.  Returns the number written (at least 1), 0 when the time-out
  // passed without progress (last socket error kWsaTimedOut), -1 on failure
  // (the connection is then closed).
  int Write(const void* data, int count, int timeoutMs);

  // Reads up to count bytes of what has arrived, waiting at most timeoutMs for
  // the first byte.  Returns the number read (at least 1), 0 on time-out
  // (kWsaTimedOut) and -1 when the peer closed or the read failed; the
  // connection is then closed.  A clean close by the peer sets no error.
  int Read(void* data, int count, int timeoutMs);

  // Closes the connection; nothing when not connected.
  void Close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace platform
