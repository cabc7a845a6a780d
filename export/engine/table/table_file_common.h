// Rules the data file and the blob file handlers share: how their errors are
// raised, how a table-wide lock is retried and when a short read of cached
// slots is accepted.
#pragma once

#include <functional>
#include <string_view>

#include "engine/table/data_file_owner.h"
#include "engine/table/engine_error.h"

namespace korvax {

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

}  // namespace korvax
