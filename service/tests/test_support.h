// Helpers for the service wrapper tests: temporary folders, running programs
// with bounded waits, and cleaning up every process a test left behind.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace testing_support {

// A temporary folder removed with its contents when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& contents);
bool file_exists(const std::string& path);
void copy_executable(const std::string& from, const std::string& to);

struct RunResult {
  int exit_code = -1000;  // exit status, or -signal when killed
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs `program` with `args` (program path first), `env` added to the
// current environment, in `cwd`; kills it after `timeout_ms`.
RunResult run_program(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const std::string& cwd,
                      int timeout_ms = 30000);

// Makes this process the reaper of every process its children leave behind,
// so that detached service processes stay findable.
void become_subreaper();

// Kills the process groups of every child of this process (repeatedly, as
// orphans are handed to it) and reaps them.
void kill_all_children();

// Polls `condition` every 5 ms for up to `timeout_ms`; true when it held.
template <typename F>
bool wait_until(F condition, int timeout_ms = 10000);

void sleep_ms(int ms);

// How often `part` stands in `text` (overlapping ones included).
size_t occurrences(const std::string& text, const std::string& part);

}  // namespace testing_support

template <typename F>
bool testing_support::wait_until(F condition, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 5) {
    if (condition()) return true;
    sleep_ms(5);
  }
  return condition();
}
