#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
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

// Children that a Process started and that are not yet reaped.  Every other
// child of this process was adopted (become_subreaper) and may be reaped by
// the family scan; a started child never is, so its id cannot be reused while
// its Process still signals it.
// Never destroyed: reaping threads of ended Process objects may still use
// them while the program exits.
std::mutex& owned_mutex = *new std::mutex;
std::set<pid_t>& owned_children() {
  static std::set<pid_t>* owned = new std::set<pid_t>;
  return *owned;
}

void disown(pid_t pid) {
  std::lock_guard<std::mutex> lock(owned_mutex);
  owned_children().erase(pid);
}

// Waits for an owned child without giving up on EINTR, then disowns it.
void reap(pid_t pid) {
  pid_t r;
  do {
    r = waitpid(pid, nullptr, 0);
  } while (r < 0 && errno == EINTR);
  disown(pid);
}

std::string read_proc_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process's state letter from /proc/<pid>/stat; 0 when it is gone.
char process_state(pid_t pid) {
  std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return 0;
  return stat[paren + 2];
}

bool is_living(pid_t pid) {
  char state = process_state(pid);
  return state != 0 && state != 'Z' && state != 'X' && state != 'x';
}

// The children of `pid`, from the children lists of all its threads.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return children;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::istringstream list(read_proc_file(tasks + "/" + e->d_name + "/children"));
    long child;
    while (list >> child) children.push_back(static_cast<pid_t>(child));
  }
  closedir(dir);
  return children;
}

void add_living_tree(pid_t root, std::vector<pid_t>& out) {
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    pid_t p = pending.back();
    pending.pop_back();
    if (std::find(out.begin(), out.end(), p) != out.end()) continue;
    if (is_living(p)) out.push_back(p);
    for (pid_t c : children_of(p)) pending.push_back(c);
  }
}

// This process's adopted children; those that have ended are reaped.
std::vector<pid_t> adopted_children() {
  std::vector<pid_t> adopted;
  std::lock_guard<std::mutex> lock(owned_mutex);
  for (pid_t c : children_of(getpid())) {
    if (owned_children().count(c) != 0) continue;
    if (waitpid(c, nullptr, WNOHANG) == c) continue;
    adopted.push_back(c);
  }
  return adopted;
}

}  // namespace

void prepare_child_streams(bool keep_output) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    if (!keep_output) dup2(null_fd, 1);
    dup2(null_fd, 2);
  }
}

bool become_subreaper() {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return fail_with_errno();
  return true;
}

std::vector<pid_t> living_descendants(pid_t root) {
  std::vector<pid_t> out;
  for (pid_t c : children_of(root)) add_living_tree(c, out);
  return out;
}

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

int run_and_wait(const std::string& program, const std::vector<std::string>& args,
                 std::string* output) {
  std::vector<std::string> candidates = program_candidates(program);
  if (candidates.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return -1;
  }
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    fail_with_errno();
    return -1;
  }
  std::unique_lock<std::mutex> owned_lock(owned_mutex);
  pid_t pid = fork();
  if (pid < 0) {
    fail_with_errno();
    close(out[0]);
    close(out[1]);
    return -1;
  }
  if (pid == 0) {
    dup2(out[1], 1);
    prepare_child_streams(true);
    close_range(3, ~0U, 0);
    for (const std::string& c : candidates) execve(c.c_str(), argv.data(), environ);
    _exit(127);
  }
  owned_children().insert(pid);
  owned_lock.unlock();
  close(out[1]);
  char buf[4096];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output != nullptr) output->append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  disown(pid);
  if (r != pid || !WIFEXITED(status)) {
    SetLastError(ERROR_PROCESS_ABORTED);
    return -1;
  }
  return WEXITSTATUS(status);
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
  // The child is owned from the moment it exists, so that a family scan on
  // another thread never reaps it.
  std::unique_lock<std::mutex> owned_lock(owned_mutex);
  pid_t pid = fork();
  if (pid < 0) {
    fail_with_errno();
    close(report[0]);
    close(report[1]);
    return nullptr;
  }
  if (pid == 0) {
    setsid();
    prepare_child_streams(false);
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
  owned_children().insert(pid);
  owned_lock.unlock();
  close(report[1]);
  int child_errno = 0;
  ssize_t got;
  do {
    got = read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    reap(pid);
    SetLastError(error_from_errno(child_errno));
    return nullptr;
  }
  return std::unique_ptr<Process>(new Process(pid));
}

Process::~Process() {
  if (ended_) return;
  if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
    disown(pid_);
    return;
  }
  pid_t pid = pid_;
  std::thread([pid] { reap(pid); }).detach();
}

bool Process::running() {
  if (ended_) return false;
  pid_t r = waitpid(pid_, nullptr, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    ended_ = true;
    disown(pid_);
  }
  return !ended_;
}

std::vector<pid_t> Process::family() {
  std::vector<pid_t> members;
  if (running()) add_living_tree(pid_, members);
  for (pid_t c : adopted_children()) add_living_tree(c, members);
  return members;
}

bool Process::family_running() { return !family().empty(); }

BOOL Process::terminate_family(Clock& clock, unsigned grace_ms) {
  std::vector<pid_t> members = family();
  if (members.empty()) return fail_with(ERROR_ACCESS_DENIED);
  for (int sig : {SIGTERM, SIGKILL}) {
    // Each process gets each signal once: the group while the process is
    // unreaped (its id then still names it), and every member by id, as
    // members may have left the group.
    std::set<pid_t> signalled;
    if (!ended_) kill(-pid_, sig);
    for (unsigned waited = 0;; waited += kFamilyPollMs) {
      for (pid_t m : members) {
        if (signalled.insert(m).second) kill(m, sig);
      }
      if (waited >= grace_ms) break;
      clock.sleep_ms(kFamilyPollMs);
      members = family();
      if (members.empty()) return TRUE;
    }
  }
  return family().empty() ? TRUE : fail_with(ERROR_ACCESS_DENIED);
}

BOOL Process::terminate() {
  if (!running()) return fail_with(ERROR_ACCESS_DENIED);
  // The child is not yet reaped, so its id still names its own process group.
  if (kill(-pid_, SIGKILL) != 0 && kill(pid_, SIGKILL) != 0) return fail_with_errno();
  reap(pid_);
  ended_ = true;
  return TRUE;
}

}  // namespace win
