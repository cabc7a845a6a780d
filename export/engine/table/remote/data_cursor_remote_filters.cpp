// The filters of a cursor on a remote session: the server keeps and applies
// them, the cursor keeps the list with each filter's server handle.
//
//   add an expression filter (69): handle, the stream size (4), the tree in
//     its stream form (argument layout for servers of 3.04 and later, link
//     layout before), OwnsExpression, NarrowByPrevious, CostCheck (1 each)
//     and, for servers of 3.11 and later, EstimateCounts (1); the reply
//     holds the filter's server handle (4) and its level (1).
//   add a call-back filter (70): handle, NarrowByPrevious, CostCheck and
//     (3.11 on) EstimateCounts; the reply holds the server handle (4).
//   drop (71), activate (72), deactivate (73): handle, the position (current
//     key, beginning and end markers), the filter's server handle (4; 0 for
//     every filter); the reply holds the cursor state.
//
// Nothing of the cursor changes before the whole reply has been read: a
// reply with a missing, short or overlong value is a protocol error (15002).
//
// The server tests records against a call-back filter by calling back
// (kind 1) with the record and its number; the first call-back filter of the
// list answers.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/errors/korvax_engine_error.h"
#include "engine/library/block_buffer.h"
#include "engine/library/exp_stream.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/session/data_session.h"
#include "engine/table/session/remote_protocol.h"

namespace korvax {

namespace {

// Servers from which an expression travels in the argument layout.
constexpr std::int64_t kArgumentLayoutVersion = 30400;
// Servers that take the EstimateCounts flag of a new filter.
constexpr std::int64_t kEstimateCountsVersion = 31100;

}  // namespace

void TDataCursor::RemoteAddFilter(TFilter& filter) {
  const std::int64_t version = GetServerVersion();
  BlockBuffer image;
  std::int32_t length = 0;
  if (!filter.IsCallbackFilter) {
    length = version >= kArgumentLayoutVersion ? MeasureExpressionStreamV2(filter.Expression, image)
                                               : MeasureExpressionStream(filter.Expression, image);
  }
  BeginRemoteRequest(filter.IsCallbackFilter ? REQUEST_ADDCALLBACKFILTER : REQUEST_ADDEXPRFILTER);
  if (!filter.IsCallbackFilter) {
    WriteRemoteU32(static_cast<std::uint32_t>(length));
    WriteRemoteValue(image.Data(), static_cast<std::size_t>(length));
    WriteRemoteFlag(filter.OwnsExpression);
  }
  WriteRemoteFlag(filter.NarrowByPrevious);
  WriteRemoteFlag(filter.CostCheck);
  if (version >= kEstimateCountsVersion) WriteRemoteFlag(filter.EstimateCounts);
  RunRemoteRequest();
  TSessionReplySource reply(RemoteSession());
  const auto handle = ReadExactReplyValue<std::uint32_t>(reply);
  std::uint8_t level = 0;
  if (!filter.IsCallbackFilter) {
    level = ReadExactReplyValue<std::uint8_t>(reply);
    if (level > 2) RaiseEngineError(KORVAX_UNCOMPRESS);
  }
  filter.ServerHandle = handle;
  filter.Level = level;
}

void TDataCursor::RemoteSwitchFilter(std::uint16_t code, TFilter* filter) {
  auto it = filters_.end();
  if (filter) {
    it = std::find_if(filters_.begin(), filters_.end(),
                      [&](const std::unique_ptr<TFilter>& f) { return f.get() == filter; });
    if (it == filters_.end()) Raise(KORVAX_NOSUCHFILTER);
  }
  BeginRemoteRequest(code);
  WriteRemotePosition();
  WriteRemoteU32(filter ? filter->ServerHandle : 0);
  RunRemoteRequest();
  ReadCursorState();
  if (code == REQUEST_DROPFILTER) {
    if (filter)
      filters_.erase(it);
    else
      filters_.clear();
  } else {
    const bool active = code == REQUEST_ACTIVATEFILTER;
    if (filter)
      filter->Active = active;
    else
      for (auto& f : filters_) f->Active = active;
  }
  UpdateUseBitmap();
}

void TDataCursor::RemoteDropFilter(TFilter* filter) { RemoteSwitchFilter(REQUEST_DROPFILTER, filter); }

void TDataCursor::RemoteActivateFilter(TFilter* filter) {
  RemoteSwitchFilter(REQUEST_ACTIVATEFILTER, filter);
}

void TDataCursor::RemoteDeactivateFilter(TFilter* filter) {
  RemoteSwitchFilter(REQUEST_DEACTIVATEFILTER, filter);
}

std::uint8_t TDataCursor::AnswerFilterCallback(TReplySource& reply) {
  std::vector<std::uint8_t> record(std::max<std::size_t>(recordBufferSize_, 1), 0);
  reply.ReadReplyData(record.data(), recordBufferSize_);
  const auto n = ReadExactReplyValue<std::int32_t>(reply);
  const auto it = std::find_if(filters_.begin(), filters_.end(), [](const std::unique_ptr<TFilter>& f) {
    return f->IsCallbackFilter && f->RecordCallback;
  });
  if (it == filters_.end()) return 0;
  const TFilter& f = **it;
  return f.RecordCallback(f.UserData, *this, record.data(), n) ? 1 : 0;
}

}  // namespace korvax
