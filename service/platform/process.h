// Processes started from a Windows-style command line, executed directly
// (never through a shell), each in a process group of its own so that
// terminating it reaches whatever it started.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/win_types.h"

namespace win {

// Makes this process the reaper of the processes its descendants leave behind
// when their parent ends (instead of the system's first process), so that a
// program which forks and lets its parent exit stays within reach.  False with
// the last error set when the system refuses.
bool become_subreaper();

// The living processes below `root` (its children, theirs, and so on), found
// through /proc; ended processes not yet reaped by their parent are left out.
std::vector<pid_t> living_descendants(pid_t root);

// A process as recorded to be found again later: its id, its start time (clock
// ticks after boot, from /proc) and its process group.  The id and the start
// time together never name another process, even once the id is reused.
struct ProcessIdentity {
  pid_t pid = 0;
  unsigned long long start_time = 0;
  pid_t group = 0;
};

// The identity of a living process; nullopt when it is gone or has ended and
// waits to be reaped.
std::optional<ProcessIdentity> process_identity(pid_t pid);

// Ends what still runs of recorded processes that are not this process's
// children (a family whose watcher died): the recorded processes still
// running under the same identity, and every member of their recorded process
// groups, but only of a group that one of them still leads or belongs to (so a
// group id taken anew is never signalled); never this process or its group.
// The signals and waits of Process::terminate_family.  TRUE when something was
// running and nothing is left; FALSE with ERROR_ACCESS_DENIED when nothing was
// running, or when processes are still there at the end.
BOOL end_recorded_processes(const std::vector<ProcessIdentity>& recorded, Clock& clock,
                            unsigned grace_ms);

// Splits a command line by the platform's rules: the first word is the program
// (up to the closing quote when it starts with one, else up to the first blank,
// no escapes); the others are split at blanks outside quotes, 2n backslashes
// before a quote give n backslashes and open or close quoting, 2n+1 give n and
// a literal quote, "" inside quotes gives a literal quote, and other
// backslashes stand for themselves.
std::vector<std::string> split_command_line(std::string_view command_line);

// A command line made ready for exec: the files to try for the program, in
// order, the name each is run under (its argv[0]: the program as written, less
// an ".exe" that the file does not have), and the arguments (the program as
// written first) in UTF-8.
struct ResolvedCommand {
  std::vector<std::string> programs;
  std::vector<std::string> names;
  std::vector<std::string> args;
};

// Splits and converts `command_line` (ANSI text) and finds its program: a name
// without a folder is looked up on PATH, and a name ending in ".exe" that does
// not exist is tried without that ending.  nullopt with the last error set when
// there is no program to run.
std::optional<ResolvedCommand> resolve_command_line(std::string_view command_line);

// The environment a service runs with, the same on either backend of the
// service manager: PATH (the system's default search path), LANG (the system's
// locale setting from /etc/locale.conf or /etc/default/locale, else C.UTF-8)
// and HOME (the home folder of the user `uid`, "/" when it has none), as
// "NAME=value" entries.
inline constexpr const char* kServicePath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
std::vector<std::string> service_environment(uid_t uid);

// The entries of this process's environment for the variables `names`, in
// that order; unset ones are left out.
std::vector<std::string> environment_entries(const std::vector<std::string>& names);

// For a child between fork and exec (async-signal-safe): clears the signal
// mask inherited from the parent and puts standard input and error, and
// standard output unless `keep_output`, on /dev/null.
void prepare_child_streams(bool keep_output);

// Runs `program` (found on PATH when it names no folder) with `args` directly,
// its standard input and error on /dev/null, and waits for it; its standard
// output goes to `output` when given.  The exit status, or -1 with the last
// error set when it could not be run or was ended by a signal.
int run_and_wait(const std::string& program, const std::vector<std::string>& args,
                 std::string* output);

// A child process this process started.  Liveness is followed through the
// child itself (it stays this process's unreaped child until it is seen to have
// ended), so a process id reused by an unrelated process is never mistaken for
// it.  Not copyable; methods may be called from one thread at a time.
class Process {
 public:
  // Starts `command_line` (ANSI text) with DETACHED_PROCESS semantics: no
  // console (standard streams on /dev/null), no inherited handles, the caller's
  // environment and current folder; the program as resolve_command_line finds
  // it.  nullptr with the last error set when no process was started.
  //
  // With `ends_with_this_process` the new process gets SIGTERM when this
  // process ends, however it ends (also by SIGKILL), and does not run at all
  // when this process ended while it was being started.  The signal goes only
  // to the new process itself, not to what it starts.
  //
  // `environment` ("NAME=value" entries), when given, replaces the caller's.
  static std::unique_ptr<Process> create(std::string_view command_line,
                                         bool ends_with_this_process = false,
                                         const std::vector<std::string>* environment = nullptr);

  // A child still running when its Process goes is reaped in the background
  // when it ends; it is not terminated.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t id() const { return pid_; }

  // True while the process runs; false once it has ended.
  bool running();

  // Terminates the process and its process group and waits for it to end.
  // FALSE with ERROR_ACCESS_DENIED when it had already ended.
  BOOL terminate();

  // The process's family: the process itself, its descendants, and the
  // processes this process adopted as their subreaper (become_subreaper): its
  // children that no Process started, with their descendants.  A program that
  // forks and lets its parent exit is so followed as one; a process that runs
  // a single family (the service process) sees all it adopted as that family.
  // Adopted processes that have ended are reaped here.
  std::vector<pid_t> family();
  // True while any process of the family runs.
  bool family_running();

  // Ends the family: SIGTERM to the process group and to every member, up to
  // `grace_ms` (on `clock`, polled every kFamilyPollMs) for them to end, then
  // SIGKILL and up to `grace_ms` more of real time (at least kKilledWaitMs,
  // polled every kKilledPollMs).  Members that appear meanwhile get the same
  // signals.  FALSE with ERROR_ACCESS_DENIED when no member was running, or
  // when members are still there at the end.
  static constexpr unsigned kFamilyPollMs = 100;
  static constexpr unsigned kKilledPollMs = 5;
  static constexpr unsigned kKilledWaitMs = 2000;
  BOOL terminate_family(Clock& clock, unsigned grace_ms);

 private:
  explicit Process(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::atomic<bool> ended_{false};  // the watcher and the stop path both ask
};

}  // namespace win
