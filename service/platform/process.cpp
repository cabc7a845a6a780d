#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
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
// `run_as` (when given) gets for each file the name it is run under (its
// argv[0]): the name as written, without the ".exe" it does not have.
std::vector<std::string> program_candidates(const std::string& name,
                                            std::vector<std::string>* run_as = nullptr) {
  std::vector<std::string> names{name};
  if (ends_with_exe(name)) names.push_back(name.substr(0, name.size() - 4));
  std::vector<std::string> found;
  for (const std::string& n : names) {
    auto add = [&](const std::string& file) {
      found.push_back(file);
      if (run_as != nullptr) run_as->push_back(n);
    };
    if (n.find('/') != std::string::npos) {
      if (is_executable_file(n)) add(n);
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
      if (is_executable_file(candidate)) add(candidate);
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

bool is_living_state(char state) {
  return state != 0 && state != 'Z' && state != 'X' && state != 'x';
}

bool is_living(pid_t pid) { return is_living_state(process_state(pid)); }

// The state letter, process group and start time from /proc/<pid>/stat.
struct ProcStat {
  char state = 0;
  pid_t group = 0;
  unsigned long long start_time = 0;
};

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  // After the command's closing parenthesis: state, parent, group, then the
  // start time as the 20th field.
  std::istringstream fields(stat.substr(paren + 1));
  std::string state;
  long parent = 0, group = 0;
  if (!(fields >> state >> parent >> group) || state.empty()) return std::nullopt;
  std::string skipped;
  for (int i = 0; i < 16 && fields >> skipped; ++i) {
  }
  ProcStat s;
  s.state = state[0];
  s.group = static_cast<pid_t>(group);
  if (!(fields >> s.start_time)) return std::nullopt;
  return s;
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

// Processes to end together, as terminate_family and end_recorded_processes
// see them.
struct ProcessSet {
  std::function<std::vector<pid_t>()> members;  // the living members now
  std::function<void(int sig)> signal_groups;   // the signal to the set's groups
  std::function<void(pid_t member, int sig)> signal;
};

// SIGTERM to the groups and to every member, up to `grace_ms` on `clock` for
// them to end, then SIGKILL and up to `grace_ms` more (never less than
// Process::kKilledWaitMs) of real time; members that appear meanwhile get the
// same signals.  The killed ones are waited for in real time whatever `clock`
// says: how long the kernel takes to end them is not the caller's to shorten.
BOOL end_process_set(const ProcessSet& set, Clock& clock, unsigned grace_ms) {
  std::vector<pid_t> members = set.members();
  if (members.empty()) return fail_with(ERROR_ACCESS_DENIED);
  for (int sig : {SIGTERM, SIGKILL}) {
    const bool killing = sig == SIGKILL;
    Clock& waits = killing ? real_clock() : clock;
    const unsigned poll = killing ? Process::kKilledPollMs : Process::kFamilyPollMs;
    const unsigned bound = killing ? std::max(grace_ms, Process::kKilledWaitMs) : grace_ms;
    // Each process gets each signal once: through its group, and by id, as
    // members may have left the group.
    std::set<pid_t> signalled;
    set.signal_groups(sig);
    for (unsigned waited = 0;; waited += poll) {
      for (pid_t m : members) {
        if (signalled.insert(m).second) set.signal(m, sig);
      }
      if (waited >= bound) break;
      waits.sleep_ms(poll);
      members = set.members();
      if (members.empty()) return TRUE;
    }
  }
  return set.members().empty() ? TRUE : fail_with(ERROR_ACCESS_DENIED);
}

// Signals the process `pid` only while it is still the one that started at
// `start_time`: a pidfd taken before the check keeps a later signal from
// reaching a process that took the id over.
void signal_identified(pid_t pid, unsigned long long start_time, int sig) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    if (errno != ENOSYS) return;  // gone
    std::optional<ProcStat> now = read_proc_stat(pid);
    if (now && now->start_time == start_time) kill(pid, sig);
    return;
  }
  std::optional<ProcStat> now = read_proc_stat(pid);
  if (now && is_living_state(now->state) && now->start_time == start_time) {
    syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
  }
  close(fd);
}

// The living processes whose group is one of `groups`, by id with their start
// times, and the groups that still have living members.
void scan_groups(const std::set<pid_t>& groups, std::map<pid_t, unsigned long long>& found,
                 std::set<pid_t>& populated) {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    std::optional<ProcStat> s = read_proc_stat(static_cast<pid_t>(pid));
    if (!s || !is_living_state(s->state) || groups.count(s->group) == 0) continue;
    found[static_cast<pid_t>(pid)] = s->start_time;
    populated.insert(s->group);
  }
  closedir(dir);
}

// A thread that lasts as long as this process.  A parent-death signal follows
// the thread that forked, not the process, so children that must end with
// this process are forked there.  Never destroyed: the thread may still wait
// on it while the program exits.
struct LastingThread {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::pair<const std::function<void()>*, bool*>> tasks;
  bool started = false;

  void serve() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      cv.wait(lock, [this] { return !tasks.empty(); });
      auto [task, done] = tasks.front();
      tasks.pop_front();
      lock.unlock();
      (*task)();
      lock.lock();
      *done = true;
      cv.notify_all();
    }
  }
};
LastingThread& lasting_thread = *new LastingThread;

// Runs `task` on the lasting thread and returns when it is done; false with
// the last error set when the thread cannot be started.
bool run_on_lasting_thread(const std::function<void()>& task) {
  std::unique_lock<std::mutex> lock(lasting_thread.mutex);
  if (!lasting_thread.started) {
    // The thread takes no signals: those are for the threads that wait on them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      std::thread([] { lasting_thread.serve(); }).detach();
    } catch (const std::system_error& e) {
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      SetLastError(error_from_errno(e.code().value()));
      return false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    lasting_thread.started = true;
  }
  bool done = false;
  lasting_thread.tasks.emplace_back(&task, &done);
  lasting_thread.cv.notify_all();
  lasting_thread.cv.wait(lock, [&] { return done; });
  return true;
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

std::optional<ProcessIdentity> process_identity(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::optional<ProcStat> s = read_proc_stat(pid);
  if (!s || !is_living_state(s->state)) return std::nullopt;
  return ProcessIdentity{pid, s->start_time, s->group};
}

BOOL end_recorded_processes(const std::vector<ProcessIdentity>& recorded, Clock& clock,
                            unsigned grace_ms) {
  const pid_t self = getpid();
  const pid_t own_group = getpgrp();
  // A recorded group is taken only while a recorded process still runs in it:
  // then the id still names the group that was recorded.
  std::set<pid_t> groups;
  for (const ProcessIdentity& r : recorded) {
    std::optional<ProcessIdentity> now = process_identity(r.pid);
    if (now && now->start_time == r.start_time && now->group == r.group && r.group > 1 &&
        r.group != own_group && r.pid != self) {
      groups.insert(r.group);
    }
  }
  // Filled by each look at the set: the members with their start times, and
  // the groups that still have members (an empty group's id may be reused).
  std::map<pid_t, unsigned long long> members;
  std::set<pid_t> populated;
  ProcessSet set;
  set.members = [&] {
    members.clear();
    populated.clear();
    for (const ProcessIdentity& r : recorded) {
      if (r.pid == self || r.pid <= 1) continue;
      std::optional<ProcessIdentity> now = process_identity(r.pid);
      if (now && now->start_time == r.start_time) members[r.pid] = r.start_time;
    }
    if (!groups.empty()) scan_groups(groups, members, populated);
    members.erase(self);
    std::vector<pid_t> ids;
    for (const auto& [pid, start] : members) ids.push_back(pid);
    return ids;
  };
  set.signal_groups = [&](int sig) {
    for (pid_t g : populated) kill(-g, sig);
  };
  set.signal = [&](pid_t pid, int sig) {
    auto it = members.find(pid);
    if (it != members.end()) signal_identified(pid, it->second, sig);
  };
  return end_process_set(set, clock, grace_ms);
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
  resolved.programs = program_candidates(*program, &resolved.names);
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

namespace {

// LANG as a locale setting file gives it: a line "LANG=value", the value maybe
// quoted; nullopt when the file has none that is usable.
std::optional<std::string> language_setting(const char* file) {
  std::ifstream in(file);
  std::string line;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, 5, "LANG=") != 0) continue;
    std::string value = line.substr(start + 5);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) {
      value.pop_back();
    }
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
      value = value.substr(1, value.size() - 2);
    }
    bool plain = !value.empty();
    for (unsigned char c : value) {
      if (c <= 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '\\' || c == '$') plain = false;
    }
    if (plain) found = value;
  }
  return found;
}

}  // namespace

std::vector<std::string> service_environment(uid_t uid) {
  std::string language = "C.UTF-8";
  for (const char* file : {"/etc/locale.conf", "/etc/default/locale"}) {
    if (std::optional<std::string> setting = language_setting(file)) {
      language = *setting;
      break;
    }
  }
  std::string home = "/";
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(uid, &entry, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] == '/') {
    home = result->pw_dir;
  }
  return {std::string("PATH=") + kServicePath, "LANG=" + language, "HOME=" + home};
}

std::vector<std::string> environment_entries(const std::vector<std::string>& names) {
  std::vector<std::string> entries;
  for (const std::string& name : names) {
    if (const char* value = std::getenv(name.c_str())) entries.push_back(name + "=" + value);
  }
  return entries;
}

std::unique_ptr<Process> Process::create(std::string_view command_line,
                                         bool ends_with_this_process,
                                         const std::vector<std::string>* environment) {
  std::optional<ResolvedCommand> resolved = resolve_command_line(command_line);
  if (!resolved) return nullptr;
  const std::vector<std::string>& candidates = resolved->programs;
  std::vector<std::string>& names = resolved->names;
  std::vector<std::string>& native_args = resolved->args;
  // Everything the child needs is built before fork: after fork only
  // async-signal-safe calls are made.
  std::vector<char*> argv;
  for (std::string& a : native_args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy;
  std::vector<char*> envp;
  if (environment != nullptr) {
    env_copy = *environment;
    for (std::string& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char** const child_env = environment != nullptr ? envp.data() : environ;

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    fail_with_errno();
    return nullptr;
  }
  const pid_t parent = getpid();
  pid_t pid = -1;
  int fork_errno = 0;
  const std::function<void()> spawn = [&] {
    // The child is owned from the moment it exists, so that a family scan on
    // another thread never reaps it.
    std::lock_guard<std::mutex> owned_lock(owned_mutex);
    pid = fork();
    if (pid < 0) {
      fork_errno = errno;
      return;
    }
    if (pid == 0) {
      setsid();
      if (ends_with_this_process) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have ended before the signal was asked for.
        if (getppid() != parent) _exit(127);
      }
      prepare_child_streams(false);
      // No handle inheritance: everything above the standard streams closes,
      // except the report pipe, which closes itself on a successful exec.
      if (report[1] > 3) close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
      close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
      int err = ENOENT;
      for (size_t k = 0; k < candidates.size(); ++k) {
        argv[0] = names[k].data();
        execve(candidates[k].c_str(), argv.data(), child_env);
        err = errno;
      }
      ssize_t ignored = write(report[1], &err, sizeof err);
      (void)ignored;
      _exit(127);
    }
    owned_children().insert(pid);
  };
  if (ends_with_this_process) {
    if (!run_on_lasting_thread(spawn)) {
      close(report[0]);
      close(report[1]);
      return nullptr;
    }
  } else {
    spawn();
  }
  if (pid < 0) {
    SetLastError(error_from_errno(fork_errno));
    close(report[0]);
    close(report[1]);
    return nullptr;
  }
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
  ProcessSet set;
  set.members = [this] { return family(); };
  // The group only while the process is unreaped: its id then still names it.
  set.signal_groups = [this](int sig) {
    if (!ended_) kill(-pid_, sig);
  };
  set.signal = [](pid_t member, int sig) { kill(member, sig); };
  return end_process_set(set, clock, grace_ms);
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
