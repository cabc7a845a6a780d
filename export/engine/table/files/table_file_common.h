// What the table's file handlers share: the access bracket around a seek and
// transfer and, for the data and blob files, how their errors are raised,
// how a table-wide lock is retried, when a cursor must start again and how a
// run of items is read (and when a short read is accepted).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "engine/library/file_handler.h"
#include "engine/table/files/data_file_owner.h"
#include "engine/errors/engine_error.h"

namespace korvax {

// Seek and transfer run inside the file object's access bracket.
class AccessGuard {
 public:
  explicit AccessGuard(TFileHandler& h) : h_(h) { h_.BeginAccess(); }
  ~AccessGuard() { h_.EndAccess(); }
  AccessGuard(const AccessGuard&) = delete;
  AccessGuard& operator=(const AccessGuard&) = delete;

 private:
  TFileHandler& h_;
};

// Raises code with the owner's database and table names as context; without
// an owner the file name stands for the table.
[[noreturn]] void RaiseTableFileError(const TTableFileOwner* owner, std::string_view fileName,
                                      EngineErrorCode code);

// Calls tryLock() once and then up to kLockRetries more times, sleeping
// kLockRetrySleepMs before each retry (through sleep, or platform::Sleep when
// it is null).  True as soon as tryLock() succeeds.
bool RetryTableLock(LockSleepFunction sleep, const std::function<bool()>& tryLock);

// Whether a read that came back short may go on with what it got: only when
// this process alone writes the table (exclusive open or the transaction
// lock) and has written it, since slots appended in the cache may then not
// have reached the file yet.
bool ShortReadAccepted(const TTableFileOwner* owner, bool exclusiveOpen);

// Reads bytes at position into buffer and returns how many came (never
// negative); a read shorter than required (all bytes by default) that
// ShortReadAccepted refuses is KORVAX_READERR.  A smaller required count
// lets a read ahead stop at the end of the file.
std::int32_t ReadTableWindow(TFileHandler& file, const TTableFileOwner* owner,
                             std::int64_t position, void* buffer, std::int32_t bytes,
                             std::int32_t required = -1);

// Before an item is read from disk the cursor synchronises its table, unless
// the session asks for strict change detection; true when it re-synchronised
// and the caller must start its operation again.
bool CursorMustRestart(const TTableFileOwner* owner, TTableCursorLink* cursor);

}  // namespace korvax
