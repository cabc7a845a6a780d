/*
 * Answers file questions and opens files for callers that hold Windows paths in ANSI text.
 * Functions that take a path turn it into a native one first and stop if that fails, leaving the
 * last error native_path set. System call failures are then translated from errno, and
 * module_file_name goes the other way, from a native path to a Windows one.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "platform/ansi_text.h"
#include "platform/last_error.h"

namespace win {

bool others_may_write(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != geteuid()) return true;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return false;
  // Reached only when group or others have write permission: a folder of mode 1777 gives false,
  // one of 0777 gives true, and a plain file gives true even with the sticky bit.
  return !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0);
}

bool path_exists(std::string_view ansi_path) {
  std::optional<std::string> native = native_path(ansi_path);
  if (!native) return false;
  if (access(native->c_str(), F_OK) != 0) return fail_with_errno();
  return true;
}

bool create_directory(std::string_view ansi_path) {
  std::optional<std::string> native = native_path(ansi_path);
  if (!native) return false;
  if (mkdir(native->c_str(), 0777) != 0) return fail_with_errno();
  return true;
}

std::FILE* open_append_file(std::string_view ansi_path) {
  std::optional<std::string> native = native_path(ansi_path);
  if (!native) return nullptr;
  struct stat st;
  // A failing lstat is no error here: the file may not exist yet, and open below creates it or
  // reports the reason.
  if (lstat(native->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    SetLastError(ERROR_NOT_A_PLAIN_FILE);
    return nullptr;
  }
  int fd = open(native->c_str(),
                O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                0640);
  if (fd < 0) {
    // A link, or a pipe without a reader, put there after the look above.
    if (errno == ELOOP || errno == ENXIO) {
      SetLastError(ERROR_NOT_A_PLAIN_FILE);
    } else {
      fail_with_errno();
    }
    return nullptr;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    SetLastError(ERROR_NOT_A_PLAIN_FILE);
    close(fd);
    return nullptr;
  }
  // On success the stream owns fd and fclose closes it; only after a failure must fd be closed
  // here.
  std::FILE* f = fdopen(fd, "a");
  if (f == nullptr) {
    fail_with_errno();
    close(fd);
  }
  return f;
}

std::optional<std::timespec> file_modified_time(std::string_view ansi_path) {
  std::optional<std::string> native = native_path(ansi_path);
  if (!native) return std::nullopt;
  struct stat st;
  if (stat(native->c_str(), &st) != 0) {
    fail_with_errno();
    return std::nullopt;
  }
  return st.st_mtim;
}

std::timespec file_time_now() {
  std::timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

std::optional<std::string> module_file_name() {
  char buf[PATH_MAX + 1];
  // readlink writes no terminating zero, so the text is cut by the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) {
    fail_with_errno();
    return std::nullopt;
  }
  return windows_path(std::string_view(buf, static_cast<size_t>(n)));
}

}  // namespace win
