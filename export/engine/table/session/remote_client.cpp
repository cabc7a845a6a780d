// The remote half of TDataSession: connection and handshakes, login, the
// session-level requests and the framing of every request and reply.
//
// Message layout (request and reply alike, integers little-endian):
//
//   offset  size         field
//   0       4            total length in bytes, these 10 header bytes included
//   4       2            request code (request) or result code (reply)
//   6       4            body length as the body travels
//   10      body length  body
//
// Before compression the body is a run of values, each a u32 length n and n
// bytes.  Unless the link is uncompressed or a handshake is running, the body
// travels as one zlib stream and both lengths describe the compressed form.
// A reply with a non-zero result code carries the context strings user,
// database, table, field, index and extra text as its first six values.
#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "engine/errors/korvax_engine_error.h"
#include "engine/library/compression.h"
#include "engine/table/session/data_session.h"
#include "engine/errors/engine_error.h"
#include "engine/table/session/remote_protocol.h"
#include "platform/socket.h"
#include "platform/system.h"

namespace korvax {
namespace {

constexpr std::int32_t kBufferBlock = 32768;  // both buffers grow in these blocks
constexpr std::int32_t kChunk = 65536;        // most bytes per socket call

void PutU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
std::uint32_t GetU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t GetU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

void WriteHeader(std::uint8_t* p, const MessageHeader& h) {
  PutU32(p, h.totalLength);
  PutU16(p + 4, h.code);
  PutU32(p + 6, h.bodyLength);
}

// Values travel in their own width, little-endian.
template <typename T>
void AppendLittleEndian(std::string& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<char>(static_cast<std::uint64_t>(v) >> (8 * i)));
  }
}

}  // namespace

// ---- Connection -------------------------------------------------------------

const std::string& TDataSession::GetServerName() const noexcept {
  return remoteHost_.empty() ? remoteAddress_ : remoteHost_;
}

void TDataSession::SetLoginCallback(LoginCallback fn, void* userData) noexcept {
  loginCallback_ = fn;
  loginUserData_ = userData;
}

void TDataSession::SetTraceCallback(TraceCallback fn, void* userData) noexcept {
  traceCallback_ = fn;
  traceUserData_ = userData;
}

void TDataSession::Trace(const std::string& line) {
  if (!remoteTrace_ || traceCallback_ == nullptr) return;
  try {
    traceCallback_(traceUserData_, line.substr(0, kShortStringCapacity));
  } catch (...) {
    // A failing trace sink never disturbs the request it reports on.
  }
}

void TDataSession::Connect() { OpenConnection(false); }

void TDataSession::Reconnect() { OpenConnection(true); }

void TDataSession::EnsureConnected() {
  if (!connected_) Reconnect();
}

void TDataSession::Disconnect() noexcept {
  if (connected_ && socket_) socket_->Close();
  connected_ = false;
  socket_.reset();
}

void TDataSession::OpenConnection(bool reconnect) {
  if (connected_) return;
  const std::uint32_t start = Ticks();
  if (!reconnect) sessionId_ = 0;
  // The request that was being built when the connection went must survive the
  // handshake, so that SendAndReceive can send it again.
  Message saved;
  std::swap(saved, request_);
  try {
    socket_ = std::make_unique<platform::TcpClientSocket>();
    const std::string& host = GetServerName();
    const std::string service =
        remoteService_.empty() ? std::to_string(remotePort_) : remoteService_;
    if (!socket_->Open(host, service, replyTimeoutMs_)) {
      throw std::runtime_error("connect failed");
    }
    connected_ = true;
    if (remoteTrace_) {
      std::string line = reconnect ? "Re-connection to " : "Connection to ";
      line += remoteService_.empty() ? "port " + std::to_string(remotePort_)
                                     : "service " + remoteService_;
      line += " at host " + host + " completed in " + std::to_string(Ticks() - start) + " msecs";
      Trace(line);
    }
    handshaking_ = true;
    RunHandshake(reconnect);
    handshaking_ = false;
  } catch (...) {
    handshaking_ = false;
    std::swap(saved, request_);
    Disconnect();
    RaiseEngineError(KORVAX_REMOTECONNECT, GetServerName());
  }
  std::swap(saved, request_);
}

void TDataSession::RunHandshake(bool reconnect) {
  const std::int64_t version = kClientEngineVersion;
  const std::uint8_t uncompressed = uncompressedLink_ ? 1 : 0;
  std::string versionBytes;
  AppendLittleEndian(versionBytes, version);
  if (reconnect) {
    SetRequestCode(REQUEST_RECONNECT);
    BeginRequest();
    WriteRequestData(versionBytes.data(), 8);
    std::string id;
    AppendLittleEndian(id, static_cast<std::uint32_t>(sessionId_));
    WriteRequestData(id.data(), 4);
    WriteRequestData(&uncompressed, 1);
  } else {
    SetRequestCode(REQUEST_CONNECTPARAMS);
    BeginRequest();
    WriteRequestData(versionBytes.data(), 8);
    WriteRequestData(&uncompressed, 1);
    const std::string identity =
        platform::GetComputerName() + std::to_string(platform::GetCurrentProcessId());
    WriteRequestData(identity.data(), static_cast<std::int32_t>(identity.size()));
  }
  PackRequest();
  SendRequest();
  ReceiveReply();
  if (GetReplyCode() != 0) throw std::runtime_error("handshake refused");
  if (reconnect) return;
  std::uint8_t id[4];
  ReadReplyExact(id, 4);
  sessionId_ = static_cast<std::int32_t>(GetU32(id));
  if (ReplyHasMoreData()) {
    std::uint8_t v[8];
    ReadReplyExact(v, 8);
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | v[i];
    serverVersion_ = static_cast<std::int64_t>(value);
  } else {
    serverVersion_ = kOldestServerVersion;
  }
}

// ---- Login ------------------------------------------------------------------
//
// Stored credentials (both set) are tried first without asking; when the
// server rejects them they are forgotten and the login call-back is asked.
// Credentials from the call-back that the server rejects are counted, and the
// call-back is asked again each time (sending the same rejected pair again
// could never succeed); the fourth rejection ends the login with 11287.

void TDataSession::SendLogin() {
  SetRequestCode(REQUEST_LOGIN);
  BeginRequest();
  WriteRequestData(remoteUser_.data(), static_cast<std::int32_t>(remoteUser_.size()));
  WriteRequestData(remotePassword_.data(), static_cast<std::int32_t>(remotePassword_.size()));
  PackRequest();
  SendRequest();
  ReceiveReply();
}

void TDataSession::Login() {
  constexpr int kMostRejections = 4;
  bool stored = !remoteUser_.empty() && !remotePassword_.empty();
  int rejections = 0;
  for (;;) {
    if (!stored) {
      std::string user = remoteUser_;
      std::string password = remotePassword_;
      if (loginCallback_ == nullptr ||
          !loginCallback_(loginUserData_, user, kShortStringCapacity, password,
                          kShortStringCapacity)) {
        Disconnect();
        RaiseEngineError(KORVAX_REMOTECONNECT, GetServerName());
      }
      SetRemoteUser(user);
      SetRemotePassword(password);
    }
    SendLogin();
    const std::uint16_t code = GetReplyCode();
    if (code == 0) {
      loggedIn_ = true;
      return;
    }
    if (code != KORVAX_REMOTEINVLOGIN) {
      Disconnect();
      RaiseEngineError(code, GetServerName(), remoteUser_);
    }
    if (stored) {
      remoteUser_.clear();
      remotePassword_.clear();
      stored = false;
      continue;
    }
    if (++rejections >= kMostRejections) {
      Disconnect();
      RaiseEngineError(KORVAX_REMOTEINVLOGIN, GetServerName(), remoteUser_);
    }
  }
}

void TDataSession::Logout() {
  if (!connected_) return;
  SetRequestCode(REQUEST_LOGOUT);
  BeginRequest();
  PackRequest();
  try {
    try {
      SendRequest();
    } catch (const EKORVAXEngineError&) {
      Reconnect();
      SendRequest();
    }
  } catch (...) {
    loggedIn_ = false;
    Disconnect();
    throw;
  }
  loggedIn_ = false;
  Disconnect();
}

void TDataSession::SendSessionParams() {
  SetRequestCode(REQUEST_SESSIONPARAMS);
  BeginRequest();
  const std::uint8_t flush = forceBufferFlush_ ? 1 : 0;
  const std::uint8_t strict = strictChangeDetection_ ? 1 : 0;
  std::string waitTime, steps;
  AppendLittleEndian(waitTime, lockWaitTime_);
  AppendLittleEndian(steps, progressSteps_);
  WriteRequestData(&flush, 1);
  WriteRequestData(&strict, 1);
  WriteRequestData(&lockRetryCount_, 1);
  WriteRequestData(waitTime.data(), 2);
  if (serverVersion_ >= kLockProtocolServerVersion) WriteRequestData(&lockProtocol_, 1);
  WriteRequestData(steps.data(), 2);
  PackRequest();
  SendAndReceive();
  CheckReply();
}

// ---- Framing: requests ----------------------------------------------------------

void TDataSession::BeginRequest() {
  request_.position = kMessageHeaderSize;
  if (request_.buffer.Capacity() < kMessageHeaderSize) {
    request_.buffer.Resize(kMessageHeaderSize, kBufferBlock);
  }
  request_.header.bodyLength = 0;
  request_.header.totalLength = 0;
}

void TDataSession::WriteRequestData(const void* data, std::int32_t count) {
  if (count < 0 || count > replySizeLimit_ - request_.position - 4) {
    RaiseEngineError(KORVAX_INTERNALLIMIT, GetServerName());
  }
  request_.buffer.Resize(request_.position + count + 4, kBufferBlock);
  std::uint8_t* p = request_.buffer.Data() + request_.position;
  PutU32(p, static_cast<std::uint32_t>(count));
  if (count > 0) std::memcpy(p + 4, data, static_cast<std::size_t>(count));
  request_.position += count + 4;
  request_.header.bodyLength += static_cast<std::uint32_t>(count) + 4;
}

void TDataSession::PackRequest() {
  MessageHeader& h = request_.header;
  if (request_.buffer.Capacity() < kMessageHeaderSize) {
    request_.buffer.Resize(kMessageHeaderSize, kBufferBlock);
  }
  if (CompressionOn()) {
    std::uint8_t* packed = nullptr;
    std::int32_t packedSize = 0;
    CompressBuffer(request_.buffer.Data() + kMessageHeaderSize,
                   static_cast<std::int32_t>(h.bodyLength), packed, packedSize);
    request_.buffer.Resize(packedSize + kMessageHeaderSize, kBufferBlock);
    std::memcpy(request_.buffer.Data() + kMessageHeaderSize, packed,
                static_cast<std::size_t>(packedSize));
    FreeMemAndNil(packed);
    h.bodyLength = static_cast<std::uint32_t>(packedSize);
  }
  h.totalLength = h.bodyLength + kMessageHeaderSize;
  WriteHeader(request_.buffer.Data(), h);
}

void TDataSession::FailTransfer() {
  Disconnect();
  RaiseEngineError(KORVAX_REMOTECOMMLOST, GetServerName());
}

void TDataSession::SendRequest() {
  requestStartTick_ = Ticks();
  const std::int32_t total = static_cast<std::int32_t>(request_.header.totalLength);
  std::int32_t sent = 0;
  while (socket_ && socket_->IsConnected() && sent < total) {
    const int n = socket_->Write(request_.buffer.Data() + sent, std::min(kChunk, total - sent),
                                 replyTimeoutMs_);
    if (n <= 0) break;  // no room within the reply time-out, or the socket failed
    sent += n;
  }
  if (sent < total || total < kMessageHeaderSize) FailTransfer();
  if (remoteTrace_) {
    Trace("Send request - Code: " + GetRequestName(request_.header.code) +
          " Size: " + std::to_string(total) +
          " Total Time: " + std::to_string(Ticks() - requestStartTick_) + " msecs");
  }
}

// ---- Framing: replies -------------------------------------------------------------

void TDataSession::ReadExactly(std::uint8_t* into, std::int32_t count) {
  std::int32_t got = 0;
  while (got < count) {
    if (!socket_ || !socket_->IsConnected()) FailTransfer();
    // Every wait for data ends after the reply time-out: a server that stays
    // silent must not hold the client for as long as the connection stands.
    const int n = socket_->Read(into + got, std::min(kChunk, count - got), replyTimeoutMs_);
    if (n <= 0) FailTransfer();
    got += n;
  }
}

void TDataSession::ReceiveReply() {
  reply_.header = MessageHeader{};
  reply_.position = kMessageHeaderSize;
  if (!socket_ || !socket_->IsConnected()) FailTransfer();

  std::uint8_t lengthBytes[4];
  ReadExactly(lengthBytes, 4);
  const std::uint32_t total = GetU32(lengthBytes);
  if (total < static_cast<std::uint32_t>(kMessageHeaderSize) ||
      total > static_cast<std::uint32_t>(replySizeLimit_)) {
    FailTransfer();
  }
  // The buffer grows with the bytes that really arrive, so a hostile length
  // alone allocates nothing.
  std::int32_t got = 4;
  reply_.buffer.Resize(std::max<std::int32_t>(kMessageHeaderSize, 4), kBufferBlock);
  std::memcpy(reply_.buffer.Data(), lengthBytes, 4);
  const std::int32_t totalLength = static_cast<std::int32_t>(total);
  while (got < totalLength) {
    const std::int32_t step = std::min(kChunk, totalLength - got);
    reply_.buffer.Resize(got + step, kBufferBlock);
    ReadExactly(reply_.buffer.Data() + got, step);
    got += step;
  }

  MessageHeader h;
  h.totalLength = total;
  h.code = GetU16(reply_.buffer.Data() + 4);
  h.bodyLength = GetU32(reply_.buffer.Data() + 6);
  if (h.bodyLength != total - kMessageHeaderSize) FailTransfer();

  if (CompressionOn() && h.bodyLength > 0) {
    std::uint8_t* inflated = nullptr;
    std::int32_t inflatedSize = 0;
    try {
      DecompressBuffer(reply_.buffer.Data() + kMessageHeaderSize,
                       static_cast<std::int32_t>(h.bodyLength), inflated, inflatedSize,
                       replySizeLimit_ - kMessageHeaderSize);
    } catch (const std::exception&) {
      FailTransfer();
    }
    reply_.buffer.Resize(inflatedSize + kMessageHeaderSize, kBufferBlock);
    if (inflatedSize > 0) {
      std::memcpy(reply_.buffer.Data() + kMessageHeaderSize, inflated,
                  static_cast<std::size_t>(inflatedSize));
    }
    FreeMemAndNil(inflated);
    h.bodyLength = static_cast<std::uint32_t>(inflatedSize);
    h.totalLength = h.bodyLength + kMessageHeaderSize;
    WriteHeader(reply_.buffer.Data(), h);
  }
  reply_.header = h;
  if (remoteTrace_) {
    Trace("Receive reply - Code: " + (h.code == 0 ? std::string() : GetEngineErrorName(h.code)) +
          " Size: " + std::to_string(h.totalLength) +
          " Total Time: " + std::to_string(Ticks() - requestStartTick_) + " msecs");
  }
}

void TDataSession::SendAndReceive() {
  bool sent = false;
  try {
    SendRequest();
    sent = true;
    ReceiveReply();
    return;
  } catch (const EKORVAXEngineError&) {
    // A request that did not go out whole never reached the server and may be
    // sent again; one whose reply was lost only when running it twice is
    // harmless.
    if (sent && !IsRepeatableRequest(GetRequestCode())) throw;
  }
  Reconnect();
  SendRequest();
  ReceiveReply();
}

std::int32_t TDataSession::ReadReplyData(void* destination, std::int32_t capacity) {
  const std::int64_t remaining =
      static_cast<std::int64_t>(reply_.header.totalLength) - reply_.position;
  if (remaining < 4) RaiseEngineError(KORVAX_UNCOMPRESS);
  const std::uint32_t n = GetU32(reply_.buffer.Data() + reply_.position);
  if (n > remaining - 4 || static_cast<std::int64_t>(n) > capacity) {
    RaiseEngineError(KORVAX_UNCOMPRESS);
  }
  if (n > 0) std::memcpy(destination, reply_.buffer.Data() + reply_.position + 4, n);
  reply_.position += static_cast<std::int32_t>(n) + 4;
  return static_cast<std::int32_t>(n);
}

void TDataSession::ReadReplyExact(void* destination, std::int32_t size) {
  if (ReadReplyData(destination, size) != size) RaiseEngineError(KORVAX_UNCOMPRESS);
}

std::string TDataSession::ReadReplyString(std::int32_t capacity) {
  std::string s(static_cast<std::size_t>(std::max(capacity, 0)), '\0');
  s.resize(static_cast<std::size_t>(ReadReplyData(s.data(), capacity)));
  return s;
}

bool TDataSession::ReplyHasMoreData() const noexcept {
  return static_cast<std::int64_t>(reply_.header.totalLength) - reply_.position >= 4;
}

void TDataSession::CheckReply() {
  const std::uint16_t code = GetReplyCode();
  if (code == 0) return;
  std::string context[6];
  for (std::string& s : context) s = ReadReplyString(kShortStringCapacity);
  RaiseEngineError(code, GetServerName(), context[0], context[1], context[2], context[3],
                   context[4], context[5]);
}

}  // namespace korvax
