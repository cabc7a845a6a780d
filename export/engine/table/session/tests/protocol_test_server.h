// A scripted server for the remote request protocol, for client tests only.
//
// It listens on 127.0.0.1 at an ephemeral port, serves each connection on a
// thread of its own (handlers must be safe to run side by side), records every request byte for byte (and its values
// after inflating), and answers each request code through a handler that the
// test installs.  A handler can reply with values or an error, send raw or
// damaged bytes, delay, drop the connection, or read further requests of the
// same connection (the answer to a server call-back).  Handshakes (codes 82
// and 0) are answered by default with a session id and a server version; every
// other code without a handler gets an empty success reply, except logout (2),
// which gets none.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvax::testing {

struct RecordedRequest {
  int connection = 0;               // 1 for the first connection accepted, and so on
  std::vector<std::uint8_t> raw;    // the message exactly as received
  std::uint32_t totalLength = 0;
  std::uint16_t code = 0;
  std::uint32_t bodyLength = 0;
  bool compressed = false;          // the body travelled compressed
  bool malformed = false;           // the body did not decode into values
  std::vector<std::string> values;  // the body's values, inflated
};

// Values in their wire form.
std::string U8(std::uint8_t v);
std::string U16(std::uint16_t v);
std::string U32(std::uint32_t v);
std::string I64(std::int64_t v);
std::uint32_t AsU32(const std::string& v);
std::int64_t AsI64(const std::string& v);

// A whole message: header and the values as body, compressed at level 9 when
// asked.
std::vector<std::uint8_t> BuildMessage(std::uint16_t code, const std::vector<std::string>& values,
                                       bool compress);

class ProtocolTestServer;

// The connection a handler answers on.
class ServerConnection {
 public:
  // A reply with the values, compressed when the link is.
  void Reply(std::uint16_t code, const std::vector<std::string>& values = {});
  // An error reply: the six context strings, then any further values.
  void ReplyError(std::uint16_t code, const std::string& user, const std::string& database,
                  const std::string& table, const std::string& field, const std::string& index,
                  const std::string& extra);
  void SendRaw(const std::vector<std::uint8_t>& bytes);
  // Sends the first count bytes of a message and drops the connection.
  void SendPartialThenDrop(const std::vector<std::uint8_t>& message, std::size_t count);
  // Closes the connection once the handler returns (or at once for later
  // sends: they go nowhere).
  void Drop();
  void Delay(int ms);
  // Reads the next request of this connection (recorded like the others);
  // false when the connection closed or nothing came within timeoutMs.
  bool ReadRequest(RecordedRequest& request, int timeoutMs = 5000);
  // Replies go compressed when the handshake asked for it, except the
  // handshake's own reply.
  bool LinkCompressed() const { return compressed_; }

 private:
  friend class ProtocolTestServer;
  ServerConnection(ProtocolTestServer& server, int fd, int number)
      : server_(server), fd_(fd), number_(number) {}
  ProtocolTestServer& server_;
  int fd_;
  int number_;
  bool compressed_ = false;
  bool handshake_ = false;  // the request being answered is a handshake
  bool dropped_ = false;
};

using RequestHandler = std::function<void(ServerConnection&, const RecordedRequest&)>;

class ProtocolTestServer {
 public:
  ProtocolTestServer();
  ~ProtocolTestServer();
  ProtocolTestServer(const ProtocolTestServer&) = delete;
  ProtocolTestServer& operator=(const ProtocolTestServer&) = delete;

  int Port() const { return port_; }

  // Replaces the handler of a request code (set before the client sends it).
  void On(std::uint16_t code, RequestHandler handler);
  // Answers to the connect handshake: the session id and, unless reset to
  // none, the server version.
  void SetSessionId(std::uint32_t id) { sessionId_ = id; }
  void SetServerVersion(std::optional<std::int64_t> version) {
    serverVersion_ = version ? *version : -1;
  }

  std::vector<RecordedRequest> Requests() const;
  std::vector<std::uint16_t> RequestCodes() const;
  int Connections() const { return connections_.load(); }
  // Waits until at least count requests were recorded.
  bool WaitForRequests(std::size_t count, int timeoutMs = 5000) const;

 private:
  friend class ServerConnection;
  void Run();
  void Serve(int fd, int number);
  bool ReadMessage(ServerConnection& c, RecordedRequest& r, int timeoutMs);
  bool ReadBytes(int fd, std::uint8_t* into, std::size_t count, int timeoutMs);
  void Record(const RecordedRequest& r);
  RequestHandler HandlerFor(std::uint16_t code);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<std::uint32_t> sessionId_{77};
  std::atomic<std::int64_t> serverVersion_{31200};  // -1: none in the reply
  mutable std::mutex mutex_;
  std::map<std::uint16_t, RequestHandler> handlers_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
  std::vector<std::thread> connectionThreads_;  // guarded by mutex_ until stop
};

}  // namespace korvax::testing
