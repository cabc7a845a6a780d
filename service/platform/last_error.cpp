// Thread-local last error and the message table of the codes the layer uses.
#include "platform/last_error.h"

#include <cerrno>

namespace win {
namespace {

// Starts as ERROR_SUCCESS in each thread and needs no lock, since a thread changes only its own
// copy. Code outside this file reaches it through GetLastError and SetLastError.
thread_local DWORD last_error = ERROR_SUCCESS;

// One row of the message table. The text is a string literal that lives as long as the program and
// carries no line ending; system_message_text adds it.
struct MessageEntry {
  DWORD code;
  const char* text;
};

// Each code that error_from_errno names has a row here, so a new case there needs a row too if its
// failure is to have a text. The table is searched from the top, so of two rows with the same code
// the first would win.
constexpr MessageEntry kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_INVALID_LEVEL, "The system call level is not correct."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_FILE_TOO_LARGE, "The file size exceeds the limit allowed and cannot be saved."},
    {ERROR_INVALID_SERVICE_CONTROL, "The requested control is not valid for this service."},
    {ERROR_SERVICE_REQUEST_TIMEOUT,
     "The service did not respond to the start or control request in a timely fashion."},
    {ERROR_SERVICE_DATABASE_LOCKED, "The service database is locked."},
    {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
    {ERROR_SERVICE_DISABLED,
     "The service cannot be started, either because it is disabled or because it has no enabled "
     "devices associated with it."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages at this time."},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
     "The service process could not connect to the service controller."},
    {ERROR_SERVICE_SPECIFIC_ERROR, "The service has returned a service-specific error code."},
    {ERROR_PROCESS_ABORTED, "The process terminated unexpectedly."},
    {ERROR_INVALID_SERVICE_LOCK, "The specified service database lock is invalid."},
    {ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion."},
    {ERROR_SERVICE_EXISTS, "The specified service already exists."},
    {ERROR_DUPLICATE_SERVICE_NAME,
     "The name is already in use as either a service name or a service display name."},
    {ERROR_NO_UNICODE_TRANSLATION,
     "No mapping for the Unicode character exists in the target multi-byte code page."},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error."},
    {ERROR_FILE_CORRUPT, "The file or directory is corrupted and unreadable."},
    {ERROR_UNSAFE_SERVICE_DATABASE,
     "The service database folder, a folder above it or a file in it belongs to another user or "
     "can be written by others; it is not used."},
    {ERROR_SERVICE_MANAGER_COMMAND, "The system service manager (systemctl) refused the request."},
    {ERROR_UNIT_PROGRAM_PATH,
     "The program path holds a character that no systemd unit can hold in a program's name (a "
     "quote, an apostrophe, a backslash or a control character)."},
    {ERROR_SERVICE_RECORD_TOO_LARGE,
     "The service's configuration is larger than the service database holds for one service."},
    {ERROR_NOT_A_PLAIN_FILE,
     "The file is not a plain file (a link, a pipe or a device, for instance); nothing is written "
     "to it."},
};

}  // namespace

// Reading does not clear the value. It stays until the thread's next SetLastError, so read it
// straight after the call it belongs to, before another call replaces it.
DWORD GetLastError() { return last_error; }
void SetLastError(DWORD code) { last_error = code; }

// Takes the value as an argument instead of reading errno, so that one saved earlier can be
// translated: Process::create passes the errno its child sent through a pipe. Several values share
// a code, so the mapping cannot be turned back.
DWORD error_from_errno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    // Refusals of different kinds end here: missing permission, a read-only file system, a folder
    // opened for writing, a program file in use. A caller that must tell them apart has to look at
    // errno itself.
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
    case EBUSY: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOSPC:
    // A used-up disk quota is reported like a full disk.
    case EDQUOT: return ERROR_DISK_FULL;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case EIO: return ERROR_IO_DEVICE;
    default: return static_cast<DWORD>(err);
  }
}

// The FALSE result lets a function returning bool fail in one statement, as path_exists does.
// Functions that return a pointer or an optional call this first and then return their own empty
// value.
BOOL fail_with_errno() {
  // errno is read only here, so no call that may change it can come between the failure and this
  // one. NamedEvent::create therefore calls this before its close and unlink.
  SetLastError(error_from_errno(errno));
  return FALSE;
}

// For failures that are decided by the code itself and leave no errno, such as Process::terminate
// on a process that has already ended.
BOOL fail_with(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// ERROR_SUCCESS has a row as well, so it gives a text and not nullopt. ERROR_ACCESS_DENIED, for
// example, gives "Access is denied." followed by a carriage return and a line feed.
std::optional<std::string> system_message_text(DWORD code) {
  for (const MessageEntry& entry : kMessages) {
    if (entry.code == code) return std::string(entry.text) + "\r\n";
  }
  return std::nullopt;
}

}  // namespace win
