#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/ansi_text.h"
#include "platform/last_error.h"

extern char** environ;

namespace win {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool ends_with_exe(const std::string& s) {
  if (s.size() < 4) return false;
  std::string tail = s.substr(s.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".exe";
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The files to try for a program name, in order; empty when none exists.
std::vector<std::string> program_candidates(const std::string& name) {
  std::vector<std::string> names{name};
  if (ends_with_exe(name)) names.push_back(name.substr(0, name.size() - 4));
  std::vector<std::string> found;
  for (const std::string& n : names) {
    if (n.find('/') != std::string::npos) {
      if (is_executable_file(n)) found.push_back(n);
      continue;
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string dir = dirs.substr(start, end - start);
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + n;
      if (is_executable_file(candidate)) found.push_back(candidate);
      start = end + 1;
    }
  }
  return found;
}

}  // namespace

std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = line.size();
  // The program name.
  std::string program;
  if (i < n && line[i] == '"') {
    ++i;
    while (i < n && line[i] != '"') program += line[i++];
    if (i < n) ++i;
  } else {
    while (i < n && !is_blank(line[i])) program += line[i++];
  }
  args.push_back(program);
  // The arguments.
  for (;;) {
    while (i < n && is_blank(line[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      char c = line[i];
      if (c == '\\') {
        size_t backslashes = 0;
        while (i < n && line[i] == '\\') {
          ++backslashes;
          ++i;
        }
        if (i < n && line[i] == '"') {
          arg.append(backslashes / 2, '\\');
          if (backslashes % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(backslashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && is_blank(c)) break;
      arg += c;
      ++i;
    }
    args.push_back(arg);
  }
  return args;
}

std::optional<ResolvedCommand> resolve_command_line(std::string_view command_line) {
  std::vector<std::string> words = split_command_line(command_line);
  if (words.empty() || words[0].empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  std::optional<std::string> program = native_path(words[0]);
  if (!program) return std::nullopt;
  ResolvedCommand resolved;
  resolved.args.push_back(*program);
  for (size_t k = 1; k < words.size(); ++k) {
    std::optional<std::string> arg = ansi_to_utf8(words[k]);
    if (!arg) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return std::nullopt;
    }
    resolved.args.push_back(*arg);
  }
  resolved.programs = program_candidates(*program);
  if (resolved.programs.empty()) {
    SetLastError(program->find('/') != std::string::npos && access(program->c_str(), F_OK) == 0
                     ? ERROR_ACCESS_DENIED
                     : ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  return resolved;
}

std::unique_ptr<Process> Process::create(std::string_view command_line) {
  std::optional<ResolvedCommand> resolved = resolve_command_line(command_line);
  if (!resolved) return nullptr;
  const std::vector<std::string>& candidates = resolved->programs;
  std::vector<std::string>& native_args = resolved->args;
  // Everything the child needs is built before fork: after fork only
  // async-signal-safe calls are made.
  std::vector<char*> argv;
  for (std::string& a : native_args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    fail_with_errno();
    return nullptr;
  }
  pid_t pid = fork();
  if (pid < 0) {
    fail_with_errno();
    close(report[0]);
    close(report[1]);
    return nullptr;
  }
  if (pid == 0) {
    setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    // No handle inheritance: everything above the standard streams closes,
    // except the report pipe, which closes itself on a successful exec.
    if (report[1] > 3) close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
    close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
    int err = ENOENT;
    for (const std::string& c : candidates) {
      execve(c.c_str(), argv.data(), environ);
      err = errno;
    }
    ssize_t ignored = write(report[1], &err, sizeof err);
    (void)ignored;
    _exit(127);
  }
  close(report[1]);
  int child_errno = 0;
  ssize_t got;
  do {
    got = read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    waitpid(pid, nullptr, 0);
    SetLastError(error_from_errno(child_errno));
    return nullptr;
  }
  return std::unique_ptr<Process>(new Process(pid));
}

Process::~Process() {
  if (ended_) return;
  if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
  pid_t pid = pid_;
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

bool Process::running() {
  if (ended_) return false;
  pid_t r = waitpid(pid_, nullptr, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) ended_ = true;
  return !ended_;
}

BOOL Process::terminate() {
  if (!running()) return fail_with(ERROR_ACCESS_DENIED);
  // The child is not yet reaped, so its id still names its own process group.
  if (kill(-pid_, SIGKILL) != 0 && kill(pid_, SIGKILL) != 0) return fail_with_errno();
  pid_t r;
  do {
    r = waitpid(pid_, nullptr, 0);
  } while (r < 0 && errno == EINTR);
  ended_ = true;
  return TRUE;
}

}  // namespace win
