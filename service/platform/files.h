// File-system calls the service programs make, taking Windows paths in ANSI
// text and converting them at the boundary (see ansi_text.h).
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace win {

// Whether users other than root and this process's user may change what a
// file or folder holds: one of them owns it, or group or others may write it.
// A folder with the sticky bit lets others add entries but not remove or
// replace ours, so it does not count as writable by them.
bool others_may_write(const struct stat& st);

// The C library's existence test (access with mode 0).
bool path_exists(std::string_view ansi_path);

// Creates one folder; false with the last error set when it was not created.
bool create_directory(std::string_view ansi_path);

// Opens a plain file for appending, write-only ("a"); a new file is created
// readable and writable by its owner and readable by its group only (0640).
// Anything but a plain file in its place (a symbolic link, a pipe, a device,
// a socket) is refused with ERROR_NOT_A_PLAIN_FILE: it is looked at before
// the open, so a device is never opened, and again on the open descriptor,
// which is taken without blocking, so a pipe put there between the two looks
// neither waits for a reader nor becomes the file.  nullptr with the last
// error set on failure.
std::FILE* open_append_file(std::string_view ansi_path);

// A file's last modification time; nullopt when it does not exist.
std::optional<std::timespec> file_modified_time(std::string_view ansi_path);

// The current time as file times are taken (the coarse real-time clock the
// file system stamps with), so a file written after this call never looks
// older than the result.
std::timespec file_time_now();

// The running program's own file name as a Windows path in ANSI text; nullopt
// with the last error set when it cannot be given in that form.
std::optional<std::string> module_file_name();

}  // namespace win
