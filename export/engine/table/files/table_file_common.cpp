/*
 * Turns failed or short file operations into an error that names the table, or into a result the
 * caller can go on with. ReadTableWindow asks ShortReadAccepted before it raises; the lock retry
 * and the cursor check stand on their own.
 */
#include "engine/table/files/table_file_common.h"

#include <algorithm>

#include "platform/system.h"

namespace korvax {

void RaiseTableFileError(const TTableFileOwner* owner, std::string_view fileName,
                         EngineErrorCode code) {
  if (owner) RaiseEngineError(code, {}, {}, owner->DatabaseName(), owner->TableName());
  RaiseEngineError(code, {}, {}, {}, fileName);
}

bool RetryTableLock(LockSleepFunction sleep, const std::function<bool()>& tryLock) {
  for (std::int32_t attempt = 0; attempt <= kLockRetries; ++attempt) {
    // No sleep comes before the first try or after the last.
    if (attempt > 0) (sleep ? sleep : platform::Sleep)(kLockRetrySleepMs);
    if (tryLock()) return true;
  }
  return false;
}

bool ShortReadAccepted(const TTableFileOwner* owner, bool exclusiveOpen) {
  const bool alone = exclusiveOpen || (owner && owner->HoldsTransactionLock());
  return alone && owner && owner->Written();
}

std::int32_t ReadTableWindow(TFileHandler& file, const TTableFileOwner* owner,
                             std::int64_t position, void* buffer, std::int32_t bytes,
                             std::int32_t required) {
  std::int32_t got = file.ReadBufferAt(position, buffer, bytes, true);
  // With bytes 4096 and required 512, a read of 1024 passes and returns 1024.
  if (required < 0 || required > bytes) required = bytes;
  if (got < required) {
    if (!ShortReadAccepted(owner, file.ExclusiveOpen))
      RaiseTableFileError(owner, file.FileName, KORVAX_READERR);
    // A failed read that is accepted counts as 0 bytes; only the returned count of the buffer may
    // be used.
    got = std::max(got, 0);
  }
  return got;
}

bool CursorMustRestart(const TTableFileOwner* owner, TTableCursorLink* cursor) {
  // Under strict detection SynchronizeTable is not even called.
  const bool strict = owner && owner->FileSettings().StrictChangeDetection;
  return !strict && cursor && cursor->SynchronizeTable();
}

}  // namespace korvax
