// TTableOps on a remote session: the table operations as requests to the
// server.  Each request begins with the handle of a server cursor that this
// object makes at its first remote operation and frees with itself; opening
// the table opens that cursor (the server asks for an encrypted table's
// password through it, answered by this object's password call-back).
//
//   REQUEST_GETDATAHEADER (45)    table name, in-memory (1)      -> header (127)
//   REQUEST_CREATETABLE (48)      see CreateTableRemote          -> nothing
//   REQUEST_EMPTYTABLE (52)       nothing                        -> cursor state
//   REQUEST_DELETETABLE (53)      table name, in-memory (1)      -> nothing
//   REQUEST_RENAMETABLE (54)      table name, in-memory (1), new name
//   REQUEST_TEXTINDEXPARAMS (120) nothing -> stop-word count (4, -1: none),
//                                 the words, the space and include sets as
//                                 the strings of their members
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/library/key_encodings.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/session/data_session.h"
#include "engine/table/session/remote_protocol.h"
#include "engine/table/operations/table_ops.h"
#include "engine/table/session/text_index_params.h"

namespace korvax {
namespace {

// From this server version on a new table's text index and its parameters
// travel with the create request, and the parameters can be asked for.
constexpr std::int64_t kTextIndexServerVersion = 30400;

template <class T>
void WriteValue(TDataCursor& c, T v) {
  c.WriteRemoteValue(&v, sizeof v);
}

void WriteText(TDataCursor& c, std::string_view text) { c.WriteRemoteValue(text.data(), text.size()); }

}  // namespace

TDataCursor& TTableOps::ServerCursor() {
  if (!serverCursor_) serverCursor_ = std::make_unique<TDataCursor>(directory_);
  return *serverCursor_;
}

bool TTableOps::ForwardPassword(void* ops, TDataCursor&) {
  auto* self = static_cast<TTableOps*>(ops);
  return self->passwordCallback_ && self->passwordCallback_(self->passwordUserData_, *self);
}

void TTableOps::OpenRemote() {
  TDataCursor& c = ServerCursor();
  c.SetTableName(tableName_);
  c.SetInMemory(InMemory);
  c.SetExclusive(Exclusive);
  c.SetKeepOpen(KeepOpen);
  c.SetReadOnly(ReadOnly);
  c.SetOwnedByStatement(OwnedByStatement);
  c.SetPasswordCallback(ForwardPassword, this);
  c.Open();
  table_ = c.Table();
  ResetTextParams();
}

// Table name, in-memory (1), keep open (1), language id (2), sort id (2),
// user major and minor versions (2 each), encrypted (1), password,
// description, blob block size (2), field count (2), each field definition
// (768), secondary count (1), descriptors 0 to the secondary count (120
// each); from server version 30400 the text index's descriptor (120) and the
// text-index parameters; the no-primary flag (1) and the overwrite flag (1).
void TTableOps::CreateTableRemote(const TNewTableDefinition& definition,
                                  const TTableDefinition& files) {
  TDataCursor& c = ServerCursor();
  const bool withTextIndex = c.GetServerVersion() >= kTextIndexServerVersion;
  c.BeginRemoteRequest(REQUEST_CREATETABLE);
  WriteText(c, tableName_);
  WriteValue<std::uint8_t>(c, InMemory);
  WriteValue<std::uint8_t>(c, KeepOpen);
  WriteValue(c, files.Header.LanguageId);
  WriteValue(c, files.Header.SortId);
  WriteValue(c, files.Header.UserMajorVersion);
  WriteValue(c, files.Header.UserMinorVersion);
  WriteValue<std::uint8_t>(c, files.Header.Encrypted);
  WriteText(c, files.Header.Password);
  WriteText(c, files.Header.Description);
  WriteValue(c, static_cast<std::uint16_t>(files.Header.BlobBlockSize));
  WriteValue(c, static_cast<std::uint16_t>(files.Fields.size()));
  for (TFieldDefinition d : files.Fields) {
    // The place of a computed field's expression is this process's memory.
    d.SetExpression(nullptr);
    c.WriteRemoteValue(&d, sizeof d);
  }
  WriteValue(c, static_cast<std::uint8_t>(definition.SecondaryCount));
  for (const TIndexDescriptor& d : files.Indexes) c.WriteRemoteValue(&d, sizeof d);
  if (withTextIndex) {
    c.WriteRemoteValue(&files.TextIndex, sizeof files.TextIndex);
    const TTextIndexParams& p = definition.TextParams;
    std::vector<std::string_view> words;
    for (const std::string& w : p.StopWords)
      if (!w.empty()) words.push_back(std::string_view(w).substr(0, kMaxStopWordLength));
    WriteValue(c, p.HasStopWords ? static_cast<std::int32_t>(words.size()) : std::int32_t{-1});
    if (p.HasStopWords)
      for (std::string_view w : words) WriteText(c, w);
    WriteText(c, CharSetToString(p.SpaceChars));
    WriteText(c, CharSetToString(p.IncludeChars));
  }
  WriteValue<std::uint8_t>(c, definition.NoPrimaryIndex);
  WriteValue<std::uint8_t>(c, definition.Overwrite);
  c.RunRemoteRequest();
}

void TTableOps::GetDataHeaderRemote(TDataHeader& header) {
  TDataCursor& c = ServerCursor();
  c.BeginRemoteRequest(REQUEST_GETDATAHEADER);
  WriteText(c, tableName_);
  WriteValue<std::uint8_t>(c, InMemory);
  c.RunRemoteRequest();
  TDataHeader read;
  if (directory_.Session()->ReadReplyData(&read, kDataHeaderSize) != kDataHeaderSize)
    RaiseEngineError(KORVAX_UNCOMPRESS);
  header = read;
}

void TTableOps::SendNameRequest(std::uint16_t code, std::string_view newName) {
  TDataCursor& c = ServerCursor();
  c.BeginRemoteRequest(code);
  WriteText(c, tableName_);
  WriteValue<std::uint8_t>(c, InMemory);
  if (code == REQUEST_RENAMETABLE) WriteText(c, newName);
  c.RunRemoteRequest();
}

void TTableOps::EmptyTableRemote() {
  TDataCursor& c = ServerCursor();
  c.BeginRemoteRequest(REQUEST_EMPTYTABLE);
  c.RunRemoteRequest();
  c.ReadCursorState();
  ResetTextParams();
}

void TTableOps::LoadTextIndexParamsRemote(TLanguageStringList& stopWords) {
  spaceChars_.fill(0);
  includeChars_.fill(0);
  TDataCursor& c = ServerCursor();
  if (c.GetServerVersion() < kTextIndexServerVersion) return;
  c.BeginRemoteRequest(REQUEST_TEXTINDEXPARAMS);
  c.RunRemoteRequest();
  TDataSession& s = *directory_.Session();
  std::int32_t count = 0;
  if (s.ReadReplyData(&count, 4) != 4) RaiseEngineError(KORVAX_UNCOMPRESS);
  // Each word is a value of its own: a count the reply cannot hold ends
  // with the reply (15002).
  for (std::int32_t i = 0; i < count; ++i) {
    const std::string word = s.ReadReplyString(kMaxStopWordLength);
    if (!word.empty()) stopWords.Add(word);
  }
  spaceChars_ = StringToCharSet(s.ReadReplyString(256));
  includeChars_ = StringToCharSet(s.ReadReplyString(256));
}

}  // namespace korvax
