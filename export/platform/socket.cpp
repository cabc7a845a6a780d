// TCP client sockets on POSIX sockets.  The descriptor is non-blocking and
// every wait goes through poll, so each call honours its own time-out; the
// blocking behaviour the engine expects is built on top of that.
#include "platform/socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/codepage.h"
#include "platform/path.h"

namespace platform {
namespace {

// Successful calls do not reset this to 0, so the number is meaningful only right after a call
// that reported failure.
thread_local int lastSocketError = 0;

int WsaErrorFromErrno(int e) {
  switch (e) {
    case EINTR: return kWsaInterrupted;
    case EINVAL: return kWsaInvalidArgument;
    case EMFILE:
    case ENFILE: return kWsaTooManySockets;
    case EAGAIN: return kWsaWouldBlock;
    case EMSGSIZE: return kWsaMessageSize;
    case EADDRNOTAVAIL: return kWsaAddressNotAvailable;
    case ENETDOWN: return kWsaNetworkDown;
    case ENETUNREACH: return kWsaNetworkUnreachable;
    case ECONNABORTED: return kWsaConnectionAborted;
    case ECONNRESET:
    case EPIPE: return kWsaConnectionReset;
    case ENOBUFS:
    case ENOMEM: return kWsaNoBuffers;
    case ENOTCONN: return kWsaNotConnected;
    case ESHUTDOWN: return kWsaShutdown;
    case ETIMEDOUT: return kWsaTimedOut;
    case ECONNREFUSED: return kWsaConnectionRefused;
    case EHOSTUNREACH: return kWsaHostUnreachable;
    default: return e;  // no Windows counterpart: keep the raw number
  }
}

// Must run directly after getaddrinfo: for EAI_SYSTEM the cause is in errno, which another call
// could overwrite. Codes without a case count as host not found.
int WsaErrorFromAddrInfo(int rc) {
  switch (rc) {
    case EAI_NONAME: return kWsaHostNotFound;
    case EAI_AGAIN: return kWsaTryAgain;
#ifdef EAI_NODATA
    case EAI_NODATA: return kWsaNoData;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return kWsaNoData;
#endif
    case EAI_SERVICE: return kWsaServiceNotFound;
    case EAI_MEMORY: return kWsaNoBuffers;
    case EAI_SYSTEM: return WsaErrorFromErrno(errno);
    default: return kWsaHostNotFound;
  }
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline (never negative); -1 for "no limit".
int RemainingMs(bool limited, Clock::time_point deadline) {
  if (!limited) return -1;
  // The cast rounds down, so with less than 1 ms left the result is 0 and poll only looks.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Polls one descriptor for events, resuming after signals.  1 ready, 0 time-out,
// -1 failure (lastSocketError set).
int PollFor(int fd, short events, int timeoutMs, short* revents = nullptr) {
  const bool limited = timeoutMs >= 0;
  // Fixed once before the loop, so signals cannot stretch the wait: a 500 ms wait interrupted
  // after 200 ms goes on with about 300.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, RemainingMs(limited, deadline));
    // poll reports POLLERR and POLLHUP even when not asked for, so 1 means the next call will not
    // block, not that it will succeed.
    if (rc > 0) {
      if (revents) *revents = p.revents;
      return 1;
    }
    if (rc == 0) return 0;
    if (errno != EINTR) {
      lastSocketError = WsaErrorFromErrno(errno);
      return -1;
    }
  }
}

}  // namespace

int GetLastSocketError() { return lastSocketError; }
void SetLastSocketError(int error) { lastSocketError = error; }

std::string GetComputerName() {
  char name[256] = {};
  // The buffer starts zeroed and its last byte is withheld, so even a name that fills it ends in a
  // zero.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  std::string result = OsPathToEngineName(name);
  // For example, "buildserver-number-7.lan" loses ".lan" here and then becomes "buildserver-num",
  // 15 bytes.
  std::size_t dot = result.find('.');
  if (dot != std::string::npos) result.resize(dot);
  if (result.size() > 15) result.resize(15);
  return result;
}

TcpClientSocket::~TcpClientSocket() { Close(); }

void TcpClientSocket::Close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    // Cleared because the system may give the same number to a new descriptor, which a second
    // Close would then close.
    fd_ = -1;
  }
}

bool TcpClientSocket::Open(const std::string& host, const std::string& service, int timeoutMs) {
  // Leaves fd_ at -1, so the check after the loop tells whether this attempt connected.
  Close();
  if (host.empty()) {
    lastSocketError = kWsaHostNotFound;
    return false;
  }
  if (service.empty()) {
    lastSocketError = kWsaServiceNotFound;
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string hostUtf8 = AnsiToUtf8(host);
  const std::string serviceUtf8 = AnsiToUtf8(service);
  int rc = ::getaddrinfo(hostUtf8.c_str(), serviceUtf8.c_str(), &hints, &found);
  if (rc != 0) {
    lastSocketError = WsaErrorFromAddrInfo(rc);
    return false;
  }
  const bool limited = timeoutMs > 0;
  // The clock starts after the name lookup and is shared by all addresses: if the first uses 3 of
  // 5 seconds, the others have 2 between them.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  // Reported as it is only when the list is empty; otherwise each failed address replaces it, and
  // the last one's error is what the caller sees.
  int error = kWsaHostNotFound;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      error = WsaErrorFromErrno(errno);
      continue;
    }
    int connected = ::connect(fd, a->ai_addr, a->ai_addrlen);
    // An interrupted connect goes on in the background just like one in progress, so both wait for
    // the socket to become writable.
    if (connected != 0 && (errno == EINPROGRESS || errno == EINTR)) {
      int ready = PollFor(fd, POLLOUT, RemainingMs(limited, deadline));
      if (ready == 1) {
        int soError = 0;
        socklen_t len = sizeof soError;
        // Writable only means the attempt has ended; SO_ERROR tells how, with 0 for connected.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0) {
          connected = 0;
        } else {
          errno = soError != 0 ? soError : errno;
        }
      } else if (ready == 0) {
        // poll sets no errno on a time-out, so it is set here for the shared conversion below.
        errno = ETIMEDOUT;
      }
    }
    if (connected == 0) {
      // Turns off Nagle's algorithm, so small writes are not held back while earlier data awaits
      // acknowledgement.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
      break;
    }
    // Read before close, which may change errno.
    error = WsaErrorFromErrno(errno);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  if (fd_ < 0) {
    lastSocketError = error;
    return false;
  }
  return true;
}

bool TcpClientSocket::WaitForData(int timeoutMs) {
  if (fd_ < 0) return false;
  short revents = 0;
  // A negative time-out only looks here, whereas Read and Write take it as no limit.
  int rc = PollFor(fd_, POLLIN, timeoutMs < 0 ? 0 : timeoutMs, &revents);
  if (rc == 0) lastSocketError = kWsaTimedOut;
  return rc == 1;
}

// Sends first and polls only when the send buffer is full, so a time-out of 0 still writes what
// fits. One successful send ends the call, so a caller with more data must loop over the rest.
int TcpClientSocket::Write(const void* data, int count, int timeoutMs) {
  if (fd_ < 0) {
    lastSocketError = kWsaNotConnected;
    return -1;
  }
  if (count <= 0) return 0;
  const bool limited = timeoutMs >= 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  for (;;) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process; this way it comes back as EPIPE.
    ssize_t n = ::send(fd_, data, static_cast<size_t>(count), MSG_NOSIGNAL);
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int ready = PollFor(fd_, POLLOUT, RemainingMs(limited, deadline));
      if (ready == 1) continue;
      if (ready == 0) {
        lastSocketError = kWsaTimedOut;
        return 0;
      }
      // PollFor has already recorded the error.
      Close();
      return -1;
    }
    lastSocketError = n < 0 ? WsaErrorFromErrno(errno) : kWsaConnectionReset;
    Close();
    return -1;
  }
}

// Receives before polling, so data that has already arrived is returned even with a time-out of 0.
// A time-out leaves the connection open and the call can be repeated.
int TcpClientSocket::Read(void* data, int count, int timeoutMs) {
  if (fd_ < 0) {
    lastSocketError = kWsaNotConnected;
    return -1;
  }
  if (count <= 0) return 0;
  const bool limited = timeoutMs >= 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  for (;;) {
    ssize_t n = ::recv(fd_, data, static_cast<size_t>(count), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {  // orderly close by the peer
      // The last error keeps its earlier value, so a caller that must tell this from a failure has
      // to set it to 0 before reading.
      Close();
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      int ready = PollFor(fd_, POLLIN, RemainingMs(limited, deadline));
      if (ready == 1) continue;
      if (ready == 0) {
        lastSocketError = kWsaTimedOut;
        return 0;
      }
      Close();
      return -1;
    }
    lastSocketError = WsaErrorFromErrno(errno);
    Close();
    return -1;
  }
}

}  // namespace platform
