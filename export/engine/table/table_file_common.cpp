/*
 * Stateless helpers that raise table file errors, pace lock attempts and judge short reads.
 */
#include "engine/table/table_file_common.h"

#include "platform/system.h"

namespace korvax {

void RaiseTableFileError(const TTableFileOwner* owner, std::string_view fileName,
                         EngineErrorCode code) {
  if (owner) RaiseEngineError(code, {}, {}, owner->DatabaseName(), owner->TableName());
  RaiseEngineError(code, {}, {}, {}, fileName);
}

bool RetryTableLock(LockSleepFunction sleep, const std::function<bool()>& tryLock) {
  // Attempt 0 runs without a sleep, and the last failure returns at once without another.
  for (std::int32_t attempt = 0; attempt <= kLockRetries; ++attempt) {
    if (attempt > 0) (sleep ? sleep : platform::Sleep)(kLockRetrySleepMs);
    if (tryLock()) return true;
  }
  return false;
}

bool ShortReadAccepted(const TTableFileOwner* owner, bool exclusiveOpen) {
  const bool alone = exclusiveOpen || (owner && owner->HoldsTransactionLock());
  // Without an owner the answer is false, even for an exclusive open.
  return alone && owner && owner->Written();
}

}  // namespace korvax
