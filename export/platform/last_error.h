// Win32-style last error of the calling thread.
//
// The engine maps Win32 error numbers to its own codes, so every failing call
// of this layer translates errno into the number the matching Win32 call would
// have set and stores it here; the raw errno is kept beside it for logs.
#pragma once

#include <cstdint>

namespace platform {

// Win32 error numbers this layer reports.
enum : std::int32_t {
  kErrorSuccess = 0,
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorTooManyOpenFiles = 4,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorInvalidDrive = 15,
  kErrorNotSameDevice = 17,
  kErrorSharingViolation = 32,
  kErrorLockViolation = 33,
  kErrorHandleEof = 38,
  kErrorFileExists = 80,
  kErrorInvalidParameter = 87,
  kErrorDiskFull = 112,
  kErrorInvalidName = 123,
  kErrorNegativeSeek = 131,
  kErrorAlreadyExists = 183,
};

// The last error of the calling thread (GetLastError).
std::int32_t GetLastOSError();
// Sets the last error of the calling thread (SetLastError); the raw errno is
// cleared.
void SetLastOSError(std::int32_t win32Error);
// The errno that produced the current last error, 0 when it did not come from
// errno.
int GetLastOSErrno();

// What a failing call was doing, for the errno values whose Win32 number
// depends on it (EEXIST is 80 on create, 183 on rename).
enum class OSCall { kGeneric, kCreate, kRename };

// Translates errno (taken right after the failing call) into a Win32 number.
std::int32_t Win32ErrorFromErrno(int err, OSCall call = OSCall::kGeneric);
// Stores the translation of err as the thread's last error, with err kept as
// the raw value.
void SetLastOSErrorFromErrno(int err, OSCall call = OSCall::kGeneric);

}  // namespace platform
