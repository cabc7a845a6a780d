// TDataCursor: a remote statement's result.  The server makes and opens the
// result cursor itself and describes it inside the reply of the statement
// request (prepare, execute, or the call-back that announces a further
// statement); the client builds its cursor from those values without a
// request of its own.  In the order they follow one another in the reply:
//
//   cursor info    handle (4), table name (1..255), exclusive (1),
//                  in-memory (1), keep-open (1), owned-by-statement (1),
//                  source-open (1)
//   open values    as in the reply of an open request: the table state when
//                  it is due (see TableStateDue), the cursor state, the
//                  index number (1)
//   table info     (live results whose select list is not "*") field
//                  count (2, 1..1023), then per field its definition (768)
//                  and, from server version 30800, behind a Computed one
//                  its expression's stream size (4) and the stream (that
//                  many bytes, the argument layout of exp_stream.h; size 0:
//                  no expression)
//
// Everything is read into temporaries first; the cursor takes a value over
// only once all values of its group were read and checked, so a short or
// damaged reply (15002) leaves it as it was.
#include <cstring>
#include <string>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/errors/korvax_engine_error.h"
#include "engine/library/exp_stream.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/session/data_session.h"

namespace korvax {

namespace {

// From this server version a Computed definition brings its expression.
constexpr std::int64_t kComputedExpressionVersion = 30800;
constexpr int kMaxResultFields = 1023;

}  // namespace

void TDataCursor::ReadCursorInfo() {
  if (!IsRemote()) RaiseNotRemote();
  RequireClosed();
  // A cursor that has a server cursor of its own would lose it.
  if (hasServerCursor_) RaiseNotRemote();
  TDataSession& s = RemoteSession();
  TSessionReplySource reply(s);
  const auto handle = ReadExactReplyValue<std::uint32_t>(reply);
  std::string name = s.ReadReplyString(kShortStringCapacity);
  std::uint8_t flags[5];
  for (std::uint8_t& f : flags) f = ReadExactReplyValue<std::uint8_t>(reply);
  if (name.empty() || name.find('\0') != std::string::npos) Raise(KORVAX_UNCOMPRESS);
  remoteHandle_ = handle;
  hasServerCursor_ = true;
  tableName_ = std::move(name);
  options_.Exclusive = flags[0] != 0;
  options_.InMemory = flags[1] != 0;
  options_.KeepOpen = flags[2] != 0;
  options_.OwnedByStatement = flags[3] != 0;
  options_.SourceOpen = flags[4] != 0;
}

void TDataCursor::OpenFromReply() {
  if (!IsRemote()) RaiseNotRemote();
  OpenWith(RemoteOpen::FromReply);
}

void TDataCursor::ReadTableInfo() {
  RequireOpen();
  if (!IsRemote()) RaiseNotRemote();
  TDataSession& s = RemoteSession();
  TSessionReplySource reply(s);
  const auto count = ReadExactReplyValue<std::uint16_t>(reply);
  if (count < 1 || count > kMaxResultFields) Raise(KORVAX_UNCOMPRESS);
  const bool withExpressions = GetServerVersion() >= kComputedExpressionVersion;
  std::vector<TFieldDefinition> defs;
  defs.reserve(count);
  std::vector<ExpTree> trees;
  for (int i = 0; i < count; ++i) {
    TFieldDefinition d = ReadExactReplyValue<TFieldDefinition>(reply);
    // Whatever the server left in the in-memory pointer slot means nothing here.
    ClearExpressionForStorage(d);
    if (withExpressions && d.Computed) {
      const auto size = ReadExactReplyValue<std::uint32_t>(reply);
      // No value is longer than the reply that holds it.
      if (size > s.GetReplyHeader().totalLength) Raise(KORVAX_UNCOMPRESS, d.FieldName.View());
      std::vector<std::uint8_t> image(size);
      const std::int32_t length = static_cast<std::int32_t>(size);
      if (reply.ReadReplyData(image.data(), length) != length) Raise(KORVAX_UNCOMPRESS, d.FieldName.View());
      if (size > 0) {
        ExpTree tree;
        std::int32_t used = 0;
        try {
          used = ReadExpressionStream(image.data(), length, tree);
        } catch (const EKORVAXEngineError&) {
          Raise(KORVAX_UNCOMPRESS, d.FieldName.View());
        }
        if (used != length || !tree) Raise(KORVAX_UNCOMPRESS, d.FieldName.View());
        d.SetExpression(tree.get());
        trees.push_back(std::move(tree));
      }
    }
    defs.push_back(d);
  }
  try {
    InstallFieldDefs(count, defs.data(), std::move(trees));
  } catch (const EKORVAXEngineError& e) {
    // A list the cursor refuses is the server's fault, not the caller's.
    if (e.ErrorCode() == KORVAX_UNCOMPRESS) throw;
    Raise(KORVAX_UNCOMPRESS, e.ContextField());
  }
}

}  // namespace korvax
