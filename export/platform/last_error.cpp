/*
 * Keeps two values for each thread, a Win32 error number and the errno behind it, and translates
 * errno into such numbers. Both setters write both values, so a raw errno from an earlier failure
 * cannot stay beside a newer error number.
 */
#include "platform/last_error.h"

#include <cerrno>

namespace platform {
namespace {

thread_local std::int32_t t_lastError = 0;
thread_local int t_lastErrno = 0;

}  // namespace

std::int32_t GetLastOSError() { return t_lastError; }

void SetLastOSError(std::int32_t win32Error) {
  t_lastError = win32Error;
  t_lastErrno = 0;
}

int GetLastOSErrno() { return t_lastErrno; }

std::int32_t Win32ErrorFromErrno(int err, OSCall call) {
  switch (err) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
      return kErrorPathNotFound;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
    case EBUSY:
      return kErrorAccessDenied;
    case EWOULDBLOCK:
      return kErrorSharingViolation;
    case EBADF:
      return kErrorInvalidHandle;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case ENODEV:
    case ENXIO:
      return kErrorInvalidDrive;
    case EXDEV:
      return kErrorNotSameDevice;
    case EEXIST:
      // A call kind left at kGeneric gives 80 just as kCreate does.
      return call == OSCall::kRename ? kErrorAlreadyExists : kErrorFileExists;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case EINVAL:
      return kErrorInvalidParameter;
    // An errno without a case comes back unchanged, so results are not limited to the kError
    // constants.
    default:
      return err;
  }
}

void SetLastOSErrorFromErrno(int err, OSCall call) {
  t_lastError = Win32ErrorFromErrno(err, call);
  t_lastErrno = err;
}

}  // namespace platform
