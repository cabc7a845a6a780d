#include "common/service_log.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/files.h"
#include "platform/last_error.h"

namespace velmora {
namespace {

std::tm local_now() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return t;
}

// "\" and "/" both separate folders here.  Trail bytes of GB2312 characters
// are never either, so the text can be cut byte by byte.
bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_drive_path(const std::string& path) {
  return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

// The system's text for an error code, or "Unknown error %x" when it has none.
std::string error_text(win::DWORD code) {
  if (std::optional<std::string> text = win::system_message_text(code)) return *text;
  char buf[32];
  std::snprintf(buf, sizeof buf, "Unknown error %x", code);
  return buf;
}

// Lines that cannot be written are said to be lost once per process, on the
// standard error stream: the log itself cannot carry the news.
std::atomic<bool> loss_reported{false};

void report_lost_lines(win::DWORD code) {
  if (loss_reported.exchange(true)) return;
  std::string text = "log lines cannot be written to log.txt and are lost: " + error_text(code);
  if (text.back() != '\n') text += "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

int make_dirs(std::string_view folder) {
  if (folder.size() >= kMaxPath) return 0;
  std::string copy(folder);
  while (copy.size() > 3 && is_separator(copy.back())) copy.pop_back();
  size_t cut = copy.find_last_of("\\/");
  if (cut != std::string::npos && cut >= 2) {
    std::string parent = copy.substr(0, cut);
    if (!win::path_exists(parent)) {
      if (parent.size() < 3) return 0;
      make_dirs(parent);
    }
  }
  win::create_directory(copy);
  return 1;
}

LogOpenResult open_service_log(const std::optional<std::string>& configured,
                               const std::string& root, LogOpenMessage wording) {
  LogOpenResult r;
  const char* create_failed = "create log path failed,please check log path. \n";
  if (!configured || configured->empty()) {
    r.error = create_failed;
    return r;
  }
  // A relative folder is below the installation root, so that both programs
  // find the same log wherever they were started from.
  std::optional<std::string> logpath = configured;
  if (!is_separator((*logpath)[0]) && !is_drive_path(*logpath)) {
    logpath = root + "\\" + *logpath;
  }
  r.log_file = *logpath + "\\log.txt";
  if (r.log_file.size() >= kMaxPath) {
    r.error = "log path is too long,please check log path. \n";
    return r;
  }
  if (!win::path_exists(*logpath)) {
    // make_dirs does not report a folder it failed to create, so look again.
    if (make_dirs(*logpath) == 0 || !win::path_exists(*logpath)) {
      r.error = create_failed;
      return r;
    }
  }
  r.log = win::open_append_file(r.log_file);
  if (r.log == nullptr) {
    const bool not_plain = win::GetLastError() == win::ERROR_NOT_A_PLAIN_FILE;
    r.error = wording == LogOpenMessage::WithTrailingBlank ? "open log error,please check log "
                                                           : "open log error,please check log";
    if (not_plain) {
      r.error += "\nlog.txt in the log folder is not a plain file (a link, a pipe or a device, "
                 "for instance); nothing is written to it\n";
    }
  }
  return r;
}

std::FILE* reopen_log(const std::string& log_file) {
  std::FILE* log = win::open_append_file(log_file);
  if (log == nullptr) report_lost_lines(win::GetLastError());
  return log;
}

void close_log(std::FILE* log) {
  if (log != nullptr) std::fclose(log);
}

std::string format_log_line(const std::tm& t, std::string_view message) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "\n%d-%d-%d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return std::string(stamp) + std::string(message);
}

void log_line(std::string_view message, std::FILE* log) {
  if (log == nullptr) return;
  std::string line = format_log_line(local_now(), message);
  errno = 0;
  bool written = std::fwrite(line.data(), 1, line.size(), log) == line.size();
  written = std::fflush(log) == 0 && written;
  if (!written) {
    report_lost_lines(win::error_from_errno(errno != 0 ? errno : EIO));
    // A later line may find room again.
    std::clearerr(log);
  }
}

win::DWORD log_failure(std::string_view what, std::FILE* log) {
  win::DWORD code = win::GetLastError();
  std::string detail = error_text(code);
  std::string console = std::string(what) + " failed: " + detail + "\n";
  std::fwrite(console.data(), 1, console.size(), stdout);
  std::fflush(stdout);
  log_line(std::string(what) + " failed: " + detail, log);
  return code;
}

}  // namespace velmora
