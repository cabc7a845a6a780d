/*
 * Gives tests temporary folders, small file helpers, a way to run a program under a time limit,
 * and a sweep that kills leftover processes. Loading this code sets SERVICE_MANAGER in the process
 * environment, and run_program passes that environment on, so started programs see the setting
 * unless the caller overrides it. Call become_subreaper before starting programs that detach
 * children: orphans are then handed to this process, where kill_all_children can find them through
 * /proc.
 */
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {
namespace {

// Every test works on the folder backend unless it asks for systemd itself, so
// that a machine's own systemd is never touched.
const bool folder_backend = [] {
  // Runs during static initialization and replaces a value already set in the shell.
  setenv("SERVICE_MANAGER", "folder", 1);
  return true;
}();

}  // namespace

TempDir::TempDir() {
  char templ[] = "/tmp/svc-test.XXXXXX";
  char* p = mkdtemp(templ);
  if (p == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void copy_executable(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  chmod(to.c_str(), 0755);
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Advancing by one rather than by the length of `part` counts overlaps: "aa" in "aaa" matches at
  // 0 and 1, giving 2.
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

RunResult run_program(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const std::string& cwd,
                      int timeout_ms) {
  RunResult result;
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    // Inherited names that `env` also sets are dropped, so each override appears once instead of
    // competing with the old value.
    if (env.count(name) == 0) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers refer into env_strings, which must not grow or change from here until execve.
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_copy = args;
  std::vector<char*> argv;
  for (std::string& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe's original descriptors out of the new program; the copies dup2
  // puts on 1 and 2 lack the flag and survive.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    // A group of its own lets the timeout kill the program together with descendants that stayed
    // in the group.
    setpgid(0, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its write ends, or read would never report end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool out_open = true, err_open = true;
  // Runs until both streams close, not until the program exits, so a descendant still holding an
  // output keeps this waiting up to the deadline.
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      // Covers a child that has not yet reached setpgid, when no group with its id exists.
      kill(pid, SIGKILL);
      break;
    }
    // poll ignores negative descriptors, so a finished stream no longer wakes the loop.
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                     {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    int rc = poll(fds, 2, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  // A program killed by SIGKILL (9) yields -9.
  if (WIFSIGNALED(status)) result.exit_code = -WTERMSIG(status);
  return result;
}

void become_subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

namespace {

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return found;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only wholly numeric names in /proc are processes.
    if (end == e->d_name || *end != '\0') continue;
    std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
    // The command name may itself contain spaces or parentheses, so parsing starts after the last
    // one: "42 (a) b) S 7" gives state S and parent 7. A process that has vanished reads as empty
    // text and is skipped.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 1));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) found.push_back(static_cast<pid_t>(pid));
  }
  closedir(dir);
  return found;
}

}  // namespace

void kill_all_children() {
  // Killing a child can hand its own children to this process, so each round lists afresh, for at
  // most 50 rounds.
  for (int round = 0; round < 50; ++round) {
    std::vector<pid_t> children = children_of(getpid());
    if (children.empty()) return;
    for (pid_t child : children) {
      pid_t group = getpgid(child);
      // A child still sharing this process's group is killed singly, since signalling that group
      // would kill the test itself.
      if (group > 0 && group != getpgrp()) kill(-group, SIGKILL);
      kill(child, SIGKILL);
    }
    for (pid_t child : children) waitpid(child, nullptr, 0);
    sleep_ms(5);
  }
}

}  // namespace testing_support
