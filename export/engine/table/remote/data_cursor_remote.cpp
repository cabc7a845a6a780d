// TDataCursor on a remote session: every operation is one numbered request to
// the database server, answered by one reply (framing: remote_client.cpp).
//
// A request begins with the cursor's RemoteHandle (4 bytes); most that move
// the cursor then carry its position: the current key as the server reported
// it (KeySize bytes: 4 in natural order), the beginning marker (1) and the end
// marker (1).  Replies carry the cursor state, which the cursor takes over:
//
//   position (4), current record number (4), record count (4), the data
//   file's counters (record count 4, last record id 4, write date 8), the
//   live record count of the index (4), current key (at most 523 bytes),
//   beginning marker (1), end marker (1).
//
// Every value read must have the size of the place it goes to (a key or a
// record may be shorter); a longer value, a missing one or a count that
// cannot be is a protocol error (15002) and the cursor keeps its state.
//
// While a reply is awaited the server may call back (result code 11284): the
// call-back names its kind and the cursor; the cursor answers the password
// and filter kinds with request 75 and passes the others to the slots its
// owner installed.  A connection lost while a request is on its way is
// reconnected once and the request sent again, unless the server may already
// have run a request that must not run twice (IsRepeatableRequest).
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/errors/korvax_engine_error.h"
#include "engine/library/languages.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/session/data_session.h"
#include "engine/table/session/remote_protocol.h"
#include "platform/locale.h"

namespace korvax {

namespace {

// A reply the cursor keeps: the same values as in the session's reply.
class KeptReplySource final : public TReplySource {
 public:
  KeptReplySource(const std::vector<std::uint8_t>& buffer, std::int32_t& position,
                  std::int32_t length)
      : buffer_(buffer), position_(position), length_(length) {}

  std::int32_t ReadReplyData(void* destination, std::int32_t capacity) override {
    const std::int64_t remaining = static_cast<std::int64_t>(length_) - position_;
    if (remaining < 4) RaiseEngineError(KORVAX_UNCOMPRESS);
    std::uint32_t n = 0;
    std::memcpy(&n, buffer_.data() + position_, 4);
    if (n > remaining - 4 || static_cast<std::int64_t>(n) > capacity) RaiseEngineError(KORVAX_UNCOMPRESS);
    if (n > 0) std::memcpy(destination, buffer_.data() + position_ + 4, n);
    position_ += static_cast<std::int32_t>(n) + 4;
    return static_cast<std::int32_t>(n);
  }

  // Passes over the next value, whatever its size.
  void SkipReplyData() {
    const std::int64_t remaining = static_cast<std::int64_t>(length_) - position_;
    if (remaining < 4) RaiseEngineError(KORVAX_UNCOMPRESS);
    std::uint32_t n = 0;
    std::memcpy(&n, buffer_.data() + position_, 4);
    if (n > remaining - 4) RaiseEngineError(KORVAX_UNCOMPRESS);
    position_ += static_cast<std::int32_t>(n) + 4;
  }

 private:
  const std::vector<std::uint8_t>& buffer_;
  std::int32_t& position_;
  std::int32_t length_;
};


// Requests after which the server cursor stands where it stood.
bool MovesCursor(std::uint16_t code) {
  switch (code) {
    case REQUEST_CLONECURSOR:
    case REQUEST_FLUSHBUFFERS:
    case REQUEST_FLUSHOSBUFFERS:
    case REQUEST_TABLEISLOCKED:
    case REQUEST_RECORDISLOCKED:
    case REQUEST_WRITEUNLOCKTABLE:
    case REQUEST_WRITEUNLOCKRECORD:
    case REQUEST_LOCKSEMAPHORE:
    case REQUEST_UNLOCKSEMAPHORE:
    case REQUEST_GETDATAHEADER:
    case REQUEST_CALLBACKRESPONSE:
    case REQUEST_BEGINBUFFERLOAD:
    case REQUEST_ENDBUFFERLOAD:
    case REQUEST_BEGINBUFFERSAVE:
    case REQUEST_TEXTINDEXPARAMS:
      return false;
    default:
      return !(code >= REQUEST_SUPPRESSAUTOINC && code <= REQUEST_ADDCALLBACKFILTER);
  }
}

// Server versions from which the open reply's table state depends on the
// cursor's statement options.
constexpr std::int64_t kOpenCountStateVersion = 30500;
constexpr std::int64_t kStatementStateVersion = 30600;

}  // namespace

// ---- Session and requests ----------------------------------------------------------

TDataSession& TDataCursor::RemoteSession() const {
  TDataSession* s = directory_.Session();
  if (!s) Raise(KORVAX_REMOTEINVREQUEST);
  return *s;
}

void TDataCursor::RaiseNotRemote() const { Raise(KORVAX_REMOTEINVREQUEST); }

std::int64_t TDataCursor::GetServerVersion() const {
  const TDataSession* s = directory_.Session();
  return s ? s->ServerVersion() : 0;
}

void TDataCursor::BeginRemoteRequest(std::uint16_t code) {
  TDataSession& s = RemoteSession();
  s.EnsureConnected();
  s.SetRequestCode(code);
  s.BeginRequest();
  if (code != REQUEST_CREATECURSOR) WriteRemoteU32(remoteHandle_);
}

void TDataCursor::WriteRemoteValue(const void* data, std::size_t count) {
  RemoteSession().WriteRequestData(data, static_cast<std::int32_t>(count));
}

void TDataCursor::WriteRemoteFlag(bool on) {
  const std::uint8_t v = on ? 1 : 0;
  WriteRemoteValue(&v, 1);
}

void TDataCursor::WriteRemoteU32(std::uint32_t v) { WriteRemoteValue(&v, 4); }

void TDataCursor::WriteRemotePosition() {
  WriteRemoteValue(currentKey_.data(), std::min<std::size_t>(GetKeySize(), currentKey_.size()));
  WriteRemoteFlag(atBeginning_);
  WriteRemoteFlag(atEnd_);
}

void TDataCursor::RunRemoteRequest() {
  TDataSession& s = RemoteSession();
  s.PackRequest();
  ExchangeRemoteRequest();
  s.CheckReply();
}

void TDataCursor::RunRemoteRequestOnce() {
  remoteSendOnce_ = true;
  try {
    RunRemoteRequest();
  } catch (...) {
    remoteSendOnce_ = false;
    throw;
  }
  remoteSendOnce_ = false;
}

void TDataCursor::ExchangeRemoteRequest() {
  TDataSession& s = RemoteSession();
  const std::uint16_t code = s.GetRequestCode();
  const auto send = [&] {
    s.SendRequest();
    if (MovesCursor(code)) std::memcpy(lastRequestHeader_.data(), s.GetRequestBuffer(), 10);
  };
  bool sent = false;
  try {
    send();
    sent = true;
    s.ReceiveReply();
  } catch (const EKORVAXEngineError& e) {
    // A request that did not go out whole never reached the server; one whose
    // reply was lost is sent again only when running it twice is harmless.
    if (e.ErrorCode() != KORVAX_REMOTECOMMLOST || (sent && (remoteSendOnce_ || !IsRepeatableRequest(code))))
      throw;
    s.Reconnect();
    send();
    s.ReceiveReply();
  }
  try {
    AnswerServerCallbacks();
  } catch (...) {
    // The server waits for an answer that will not come: the connection is
    // of no further use, and the next request starts on a fresh one.
    s.Disconnect();
    throw;
  }
}

void TDataCursor::AnswerServerCallbacks() {
  TDataSession& s = RemoteSession();
  TSessionReplySource reply(s);
  while (s.GetReplyCode() == KORVAX_REMOTECALLBACK) {
    const auto kind = ReadExactReplyValue<std::uint16_t>(reply);
    const auto handle = ReadExactReplyValue<std::uint32_t>(reply);
    if (handle != remoteHandle_) RaiseEngineError(KORVAX_REMOTECALLBACKERR, s.GetServerName());
    std::vector<std::uint8_t> answer;
    TServerCallbackArgs args;
    args.Kind = kind;
    switch (kind) {
      case 0:
        answer.push_back(passwordCallback_ && passwordCallback_(passwordUserData_, *this) ? 1 : 0);
        break;
      case 1:
        answer.push_back(AnswerFilterCallback(reply));
        break;
      case 2:
      case 9:
      case 3:
      case 10:
        args.Text = s.ReadReplyString(kShortStringCapacity);
        if (kind == 2 || kind == 9) args.Number = ReadExactReplyValue<std::uint16_t>(reply);
        break;
      case 4:
      case 5:
      case 6:
      case 7:
      case 15:
      case 16:
        args.Number = ReadExactReplyValue<std::uint16_t>(reply);
        break;
      case 8:
        args.Byte = ReadExactReplyValue<std::uint8_t>(reply);
        args.Text = s.ReadReplyString(kShortStringCapacity);
        args.First = ReadExactReplyValue<std::uint8_t>(reply);
        args.Second = ReadExactReplyValue<std::uint8_t>(reply);
        break;
      default:
        args.Kind = 0;
        break;
    }
    if (args.Kind >= 2 && args.Kind < serverSlots_.size() && serverSlots_[args.Kind].callback)
      serverSlots_[args.Kind].callback(serverSlots_[args.Kind].userData, *this, args);
    // The answer values: one byte, or the two bytes of kind 8 one by one.
    if (kind == 8) answer = {args.First, args.Second};
    if (!answer.empty()) {
      s.SetRequestCode(REQUEST_CALLBACKRESPONSE);
      s.BeginRequest();
      for (const std::uint8_t& b : answer) s.WriteRequestData(&b, 1);
      s.PackRequest();
      s.SendRequest();
    }
    s.ReceiveReply();
  }
}

void TDataCursor::SetServerCallback(std::uint16_t kind, ServerCallback callback, void* userData) {
  if (kind < 2 || kind >= serverSlots_.size() || (kind > 10 && kind < 15)) RaiseNotRemote();
  serverSlots_[kind] = ServerSlot{callback, userData};
}

// ---- Cursor state --------------------------------------------------------------------

void TDataCursor::ReadRemoteState(TReplySource& reply, RemoteState& state) {
  state.position = ReadExactReplyValue<std::int32_t>(reply);
  state.recordNumber = ReadExactReplyValue<std::int32_t>(reply);
  state.count = ReadExactReplyValue<std::int32_t>(reply);
  if (state.position < 0 || state.recordNumber < 0 || state.count < 0)
    RaiseEngineError(KORVAX_UNCOMPRESS);
  table_->ReadCountersFromReply(reply);
  state.key.fill(0);
  reply.ReadReplyData(state.key.data(), kCurrentKeyCapacity);
  state.beginning = ReadExactReplyValue<std::uint8_t>(reply) != 0;
  state.end = ReadExactReplyValue<std::uint8_t>(reply) != 0;
}

void TDataCursor::TakeRemoteState(const RemoteState& state) noexcept {
  position_ = state.position;
  currentRecordNumber_ = state.recordNumber;
  remoteRecordCount_ = state.count;
  currentKey_ = state.key;
  atBeginning_ = state.beginning;
  atEnd_ = state.end;
}

void TDataCursor::ReadCursorStateFrom(TReplySource& reply) {
  RemoteState state;
  ReadRemoteState(reply, state);
  TakeRemoteState(state);
}

void TDataCursor::ReadCursorState() {
  RequireOpen();
  if (!IsRemote()) RaiseNotRemote();
  TSessionReplySource reply(RemoteSession());
  ReadCursorStateFrom(reply);
}

// ---- Create, open, close -----------------------------------------------------------------

void TDataCursor::CreateServerCursor() {
  BeginRemoteRequest(REQUEST_CREATECURSOR);
  WriteRemoteU32(directory_.RemoteHandle());
  RunRemoteRequest();
  remoteHandle_ = ReadExactReplyValue<std::uint32_t>(RemoteSession());
  hasServerCursor_ = true;
}

void TDataCursor::FreeServerCursor() noexcept {
  if (!hasServerCursor_) return;
  hasServerCursor_ = false;
  if (options_.OwnedByStatement) return;
  try {
    BeginRemoteRequest(REQUEST_FREECURSOR);
    RunRemoteRequest();
  } catch (...) {
    // The server frees what its lost connections leave behind.
  }
}

bool TDataCursor::TableStateDue() const {
  const std::int64_t version = GetServerVersion();
  const bool firstOpen = table_->OpenCount() == 1;
  if (version < kOpenCountStateVersion) return true;
  if (version < kStatementStateVersion) return firstOpen;
  return options_.OwnedByStatement != options_.SourceOpen || firstOpen;
}

void TDataCursor::TakeTableLanguage() {
  localeId_ = table_->DataFile().GetLocaleId();
  sortOrderId_ = table_->DataFile().GetSortOrderId();
  if (localeId_ != 0 &&
      !platform::IsValidLocale(platform::MakeLcid(localeId_, sortOrderId_), platform::LCID_INSTALLED)) {
    // Recorded, not raised: the caller can read the warning from the last
    // error record.
    SetLastErrorContext(KORVAX_CANNOTLOADLDDRV, 0, 0, {}, {}, GetDatabaseName(), tableName_, {}, {},
                        std::to_string(localeId_));
    localeId_ = 0;
    sortOrderId_ = 0;
  }
  TLanguageCharMap map;
  GetLanguageCharMap(localeId_, sortOrderId_, map);
  std::copy(map.begin(), map.end(), charMap_.begin());
}

void TDataCursor::OpenRemote(RemoteOpen mode) {
  TDataTable& t = *table_;
  TDataSession& s = RemoteSession();
  TSessionReplySource reply(s);
  std::uint8_t index = kNaturalOrder;
  if (mode == RemoteOpen::Request) {
    BeginRemoteRequest(REQUEST_OPENCURSOR);
    WriteRemoteValue(tableName_.data(), tableName_.size());
    WriteRemoteFlag(options_.Exclusive);
    WriteRemoteFlag(requestedReadOnly_);
    WriteRemoteFlag(options_.InMemory);
    RunRemoteRequest();
  }
  if (mode != RemoteOpen::Skip && TableStateDue()) t.ReadHeadersFromReply(reply);
  readOnly_ = requestedReadOnly_ || t.ReadOnly();
  readOnlyFiles_ = t.ReadOnlyByAttribute();
  if (readOnlyFiles_) readOnly_ = true;
  if (mode != RemoteOpen::Skip) {
    ReadCursorStateFrom(reply);
    index = ReadExactReplyValue<std::uint8_t>(reply);
  }
  TakeTableLanguage();
  LoadFieldDefs();
  ReplaceCurrentImage().assign(recordBufferSize_, 0);
  rangeFirst_ = 1;
  rangeLast_ = t.GetRecordCount();
  rangeActive_ = false;
  filteredCount_ = 0;
  IndexNumber = kNaturalOrder;  // nothing loaded yet
  SelectIndex(index);
}

void TDataCursor::CloseRemote() noexcept {
  if (!options_.OwnedByStatement) {
    try {
      BeginRemoteRequest(REQUEST_CLOSECURSOR);
      RunRemoteRequest();
    } catch (...) {
      // A cursor closes whatever became of the connection.
    }
  }
  keptReply_.clear();
  replyPosition_ = replyLength_ = 0;
  lastRequestHeader_.fill(0);
  currentKey_.fill(0);
  remoteRecordCount_ = 0;
}

void TDataCursor::SetSuppressAutoInc(bool on) {
  if (!isOpen_ || !hasAutoIncField_ || on == suppressAutoInc_) return;
  if (IsRemote()) {
    BeginRemoteRequest(REQUEST_SUPPRESSAUTOINC);
    WriteRemoteFlag(on);
    RunRemoteRequest();
  }
  suppressAutoInc_ = on;
}

// ---- Refresh, clone ---------------------------------------------------------------------

void TDataCursor::RemoteRefresh() {
  BeginRemoteRequest(REQUEST_REFRESH);
  WriteRemotePosition();
  RunRemoteRequest();
  ReadCursorState();
}

std::unique_ptr<TDataCursor> TDataCursor::RemoteClone() {
  auto copy = std::make_unique<TDataCursor>(directory_, true);
  BeginRemoteRequest(REQUEST_CLONECURSOR);
  WriteRemotePosition();
  RunRemoteRequest();
  copy->remoteHandle_ = ReadExactReplyValue<std::uint32_t>(RemoteSession());
  copy->hasServerCursor_ = true;
  copy->tableName_ = tableName_;
  copy->options_ = options_;
  copy->options_.SharedExclusive = options_.Exclusive;
  copy->requestedReadOnly_ = readOnly_;
  copy->readOnly_ = readOnly_;
  copy->Open(true);
  copy->fieldDefs_ = fieldDefs_;
  copy->fieldCount_ = fieldCount_;
  copy->recordBufferSize_ = recordBufferSize_;
  copy->hasDefaults_ = hasDefaults_;
  copy->hasValidityChecks_ = hasValidityChecks_;
  copy->hasAutoIncField_ = hasAutoIncField_;
  copy->ReplaceCurrentImage().assign(recordBufferSize_, 0);
  copy->SelectIndex(IndexNumber);
  if (const EngineErrorCode r = copy->RemoteSetToCursor(*this); r != 0) copy->Raise(r);
  return copy;
}

EngineErrorCode TDataCursor::RemoteSetToCursor(const TDataCursor& other) {
  BeginRemoteRequest(REQUEST_SETTOCURSOR);
  WriteRemotePosition();
  WriteRemoteU32(other.remoteHandle_);
  WriteRemoteValue(other.currentKey_.data(),
                   std::min<std::size_t>(other.GetKeySize(), other.currentKey_.size()));
  WriteRemoteFlag(other.atBeginning_);
  WriteRemoteFlag(other.atEnd_);
  RunRemoteRequest();
  TSessionReplySource reply(RemoteSession());
  const auto result = ReadExactReplyValue<std::uint16_t>(reply);
  ReadCursorStateFrom(reply);
  return result;
}

// ---- Navigation ---------------------------------------------------------------------------

void TDataCursor::RemoteMove(std::uint16_t code, const std::int32_t* argument) {
  RequireOpen();
  BeginRemoteRequest(code);
  if (argument) WriteRemoteValue(argument, 4);
  RunRemoteRequest();
  ReadCursorState();
}

EngineErrorCode TDataCursor::RemoteNextOrPrior(std::uint16_t code, std::uint8_t* buffer) {
  RequireOpen();
  std::uint16_t lastCode = 0;
  std::memcpy(&lastCode, lastRequestHeader_.data() + 4, 2);
  if (replyPosition_ >= replyLength_ || lastCode != code) {
    // Whatever this request brings back, the reply kept before is done with.
    replyPosition_ = replyLength_ = 0;
    BeginRemoteRequest(code);
    WriteRemotePosition();
    WriteRemoteU32(static_cast<std::uint32_t>(readAheadCount_));
    RunRemoteRequest();
    TDataSession& s = RemoteSession();
    const std::uint32_t length = s.GetReplyHeader().totalLength;
    keptReply_.reserve((length + 32767) / 32768 * 32768);
    keptReply_.assign(s.GetReplyBuffer(), s.GetReplyBuffer() + length);
    replyLength_ = static_cast<std::int32_t>(length);
    replyPosition_ = kMessageHeaderSize;
  }
  KeptReplySource reply(keptReply_, replyPosition_, replyLength_);
  std::uint16_t result = 0;
  RemoteState state;
  std::vector<std::uint8_t> record(recordBufferSize_, 0);
  try {
    result = ReadExactReplyValue<std::uint16_t>(reply);
    ReadRemoteState(reply, state);
    if (result == 0)
      reply.ReadReplyData(record.data(), recordBufferSize_);
    else
      reply.SkipReplyData();
  } catch (...) {
    // A damaged reply is not read any further.
    replyPosition_ = replyLength_;
    throw;
  }
  TakeRemoteState(state);
  if (result == 0) ReplaceCurrentImage() = std::move(record);
  if (buffer) {
    if (result == 0)
      std::memcpy(buffer, CurrentImage().data(), recordBufferSize_);
    else
      std::memset(buffer, 0, recordBufferSize_);
  }
  return result;
}

EngineErrorCode TDataCursor::RemoteReadRecordBlock(std::int32_t& count, std::uint8_t* buffer) {
  RequireOpen();
  const std::int32_t wanted = std::max(count, 0);
  count = 0;
  BeginRemoteRequest(REQUEST_READRECORDBLOCK);
  WriteRemotePosition();
  WriteRemoteU32(static_cast<std::uint32_t>(wanted));
  RunRemoteRequest();
  TDataSession& s = RemoteSession();
  TSessionReplySource reply(s);
  const auto result = ReadExactReplyValue<std::uint16_t>(reply);
  RemoteState state;
  ReadRemoteState(reply, state);
  const auto read = ReadExactReplyValue<std::int32_t>(reply);
  if (read < 0 || read > wanted) RaiseEngineError(KORVAX_UNCOMPRESS);
  const std::size_t bytes = static_cast<std::size_t>(read) * recordBufferSize_;
  // No value can be longer than the reply that holds it.
  const std::size_t room =
      std::min<std::size_t>(bytes, buffer ? static_cast<std::size_t>(INT32_MAX) : s.GetReplyHeader().totalLength);
  std::vector<std::uint8_t> unused(buffer ? 0 : std::max<std::size_t>(room, 1));
  std::uint8_t* into = buffer ? buffer : unused.data();
  const std::int32_t got = s.ReadReplyData(into, static_cast<std::int32_t>(room));
  if (buffer) std::memset(buffer + got, 0, bytes - static_cast<std::size_t>(got));
  TakeRemoteState(state);
  count = read;
  return result;
}

// ---- Index and bookmarks ---------------------------------------------------------------------

void TDataCursor::RemoteSetIndexName(std::string_view name) {
  BeginRemoteRequest(REQUEST_SETINDEXNAME);
  WriteRemotePosition();
  WriteRemoteValue(name.data(), name.size());
  RunRemoteRequest();
  TSessionReplySource reply(RemoteSession());
  const auto index = ReadExactReplyValue<std::uint8_t>(reply);
  RemoteState state;
  ReadRemoteState(reply, state);
  const std::uint8_t before = IndexNumber;
  try {
    SelectIndex(index);
  } catch (...) {
    SelectIndex(before);
    throw;
  }
  TakeRemoteState(state);
}

void TDataCursor::RemoteSetIndexNumber(std::uint8_t n) {
  // Natural order has no name the server could be asked for.
  if (n == kNaturalOrder) RaiseNotRemote();
  RemoteSetIndexName(table_->IndexFile().Header().Descriptors[n].Name.View());
}

bool TDataCursor::RemoteSetToBookmark(const std::vector<std::uint8_t>& bookmark, bool keepState,
                                      bool noCheck) {
  std::vector<std::uint8_t> sent(GetKeySize(), 0);
  std::memcpy(sent.data(), bookmark.data(), std::min(sent.size(), bookmark.size()));
  BeginRemoteRequest(REQUEST_SETTOBOOKMARK);
  WriteRemoteValue(sent.data(), sent.size());
  WriteRemoteFlag(keepState);
  WriteRemoteFlag(noCheck);
  RunRemoteRequest();
  TSessionReplySource reply(RemoteSession());
  const auto result = ReadExactReplyValue<std::uint8_t>(reply);
  ReadCursorStateFrom(reply);
  return result != 0;
}

}  // namespace korvax
