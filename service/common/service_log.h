// The shared log "log.txt" in the configured log folder, and the creation of
// that folder.  Every log line starts with a line break, so the file does not
// end with one.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "common/service_config.h"
#include "platform/win_types.h"

namespace velmora {

// Creates `folder` (a Windows path, "\" or "/" separated) with its missing
// parents.  1 when it went ahead, 0 when the name has kMaxPath characters or
// more or the topmost missing folder is too short to be created (a drive such
// as "Z:").
int make_dirs(std::string_view folder);

// How the programs word the failure to open the log.
enum class LogOpenMessage { WithTrailingBlank, WithoutTrailingBlank };

struct LogOpenResult {
  std::FILE* log = nullptr;  // owned by the caller; nullptr on failure
  std::string log_file;
  std::string error;  // for the standard error stream when log is nullptr
};

// Makes sure of the configured log folder and opens "log.txt" in it for
// appending (win::open_append_file: write-only, a plain file only, never
// waiting; a new log is readable by its owner and group only).  A relative
// folder is taken below the installation `root`.  Errors: "create log path
// failed,please check log path. \n" for an absent folder or one that could
// not be created, "log path is too long,please check log path. \n" when the
// log file's path would not fit in kMaxPath, and "open log error,please check
// log" (with a trailing blank when asked), followed by a line that says so when
// log.txt is not a plain file.
LogOpenResult open_service_log(const std::optional<std::string>& logpath, const std::string& root,
                               LogOpenMessage wording);

// Opens the log file again, for another thread's own stream.  The log may
// have been replaced meanwhile: when it cannot be opened (by then a pipe or
// a device, for instance), nullptr, and the loss of log lines is said as for
// lines that cannot be written (see log_line); the caller goes on without a
// log, since nothing may keep the service from changing its state.
std::FILE* reopen_log(const std::string& log_file);

// Closes a log stream; nothing for none.
void close_log(std::FILE* log);

// The log line for `message` at local time `t`: "\n%d-%d-%d %02d:%02d:%02d %s".
std::string format_log_line(const std::tm& t, std::string_view message);

// Appends one line at the current local time; nothing without a log.  When a
// line cannot be written (a full disk, for instance), the first loss of log
// lines in the process is said on the standard error stream with the system's
// text for the cause.
void log_line(std::string_view message, std::FILE* log);

// Reports the calling thread's last error for the operation `what`: "%s
// failed: %s\n" on the standard output stream and the same as a log line, or
// "Unknown error %x" in place of a text the system does not have.  Returns the
// error code.
win::DWORD log_failure(std::string_view what, std::FILE* log);

}  // namespace velmora
