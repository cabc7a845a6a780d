// The service process: runs the application server's start command line,
// optionally waits for its start markers, reports the service status, watches
// the server and runs the stop command line on a stop control.
//
// Threads: the dispatcher (main) thread runs the control handler; the service
// thread runs service_main and returns after the start; the watcher thread
// polls the server; the stop thread runs the stop path; the signal thread
// turns SIGTERM and SIGINT into the same stop.  They share the process-wide
// ServiceProcessState, whose mutable parts are guarded by its mutex.
//
// The stop path, whatever asked for it (a stop control, the watcher through
// the service manager, a signal to this process): report stop pending, run the
// stop command, wait up to the configured time-out for the server to end, then
// end what is left of it (SIGTERM, then SIGKILL), and report stopped only once
// no process of the server is left.  The server is followed as a family: this
// process is the subreaper of what it starts, so a server that forks and lets
// its parent exit is still watched and stopped.
//
// The log: every thread opens its own stream (reopen_log).  Once the service
// runs, a log that can no longer be opened (a pipe or a device put in place
// of it, for instance) costs only its lines: controls and state reports go
// on without it.
//
// Should this process itself be killed, the server does not run on unnoticed:
// the server's first process gets SIGTERM as this process ends, and the
// service manager learns the server's processes (record_server_processes), so
// that it ends what is left of them before it reports the service stopped or
// starts it anew.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/service_config.h"
#include "platform/clock.h"
#include "platform/named_event.h"
#include "platform/process.h"
#include "platform/service_dispatcher.h"

namespace velmora {

// Fixed waits of a synchronous start and of the watcher.
constexpr unsigned kStartSettleMs = 5000;
constexpr unsigned kMarkerPollMs = 500;
constexpr unsigned kWatchPollMs = 3000;
// How often the stop path looks whether the server has ended.
constexpr unsigned kServerStopPollMs = 100;
// How long the server has after SIGTERM, and again after SIGKILL.
constexpr unsigned kKillGraceMs = 5000;
// The service-specific exit codes reported when the start failed and when the
// server could not be ended.
constexpr win::DWORD kStartFailedExitCode = 1;
constexpr win::DWORD kServerLeftExitCode = 2;

struct ServiceProcessState {
  ServiceConfig config;
  // The name the service manager runs this service under (service_main's
  // first argument); the watcher's stop goes to it.
  std::string service_name;
  InstallPaths paths;
  std::string log_file;
  win::Clock* clock = nullptr;

  std::mutex mutex;  // guards the members below
  win::SERVICE_STATUS_HANDLE status_handle = nullptr;
  win::DWORD current_state = win::SERVICE_START_PENDING;
  win::SERVICE_STATUS last_status{};  // the last status reported
  std::optional<win::DWORD> last_control;
  std::unique_ptr<win::NamedEvent> stop_event;
  std::unique_ptr<win::Process> server;
  std::unique_ptr<win::Process> stop_command;
  std::thread watcher;
  win::StopSignal watcher_stop;
  // Raised when the service is asked to end before it reported running; cuts
  // the waits of a synchronous start short.
  win::StopSignal stop_requested;
  bool running_reported = false;
  bool stopping = false;  // the stop path has begun
  std::thread stopper;

  // What the service manager was last told of the server's processes.
  std::mutex record_mutex;  // guards recorded_processes
  std::optional<std::vector<pid_t>> recorded_processes;
};

// The state the entry points below work on; one service per process.  The
// state must outlive every call; tests install their own.
void set_service_state(ServiceProcessState* state);

// Program entry: 0 when the dispatcher ran or could not start, -1 on a
// configuration or log error.
int service_host_main(win::Clock& clock);

void service_main(win::DWORD argc, char** argv);
void service_control_handler(win::DWORD control);

// Reports the status with the service type SERVICE_WIN32_SHARE_PROCESS and
// records `state` as current.
win::BOOL report_service_status(win::DWORD state, win::DWORD check_point, win::DWORD wait_hint,
                                win::DWORD accepted, win::DWORD win32_exit_code = 0,
                                win::DWORD service_exit_code = 0);

// The environment of the server and the stop command: PATH, LANG and HOME as
// this process has them (see win::service_environment).
std::vector<std::string> server_environment();

// Starts a command line; nullptr after a "Create Process" failure line.  With
// `ends_with_service` the process gets SIGTERM when this process ends.
std::unique_ptr<win::Process> launch_process(const std::string& command_line, std::FILE* log,
                                             bool ends_with_service = false);
// Ends the process's family (SIGTERM, then SIGKILL) and logs the outcome; true
// when no process of it is left.
bool kill_process(win::Process& process, std::FILE* log);
// 0 while any process of the server's family runs, -1 once all have ended.
int is_process_alive(win::Process& process);

// The start and stop command lines with one trailing line feed or carriage
// return removed.
std::string prepare_command(const std::optional<std::string>& command);

// 0 when the server started (and, when synchronous, reported success by a
// marker written after the start), -1 otherwise.
int start_app_server(std::FILE* log);
// 0 when the stop command was started, -1 otherwise; does not wait for it.
int stop_app_server(std::FILE* log);

// The stop path's work on the server: the stop command, the wait of up to
// stop_wait_ms (service_config.h) for the server (and the stop command) to
// end, and the end of whatever is left.  True when no process of either is
// left.
bool stop_and_end_server(std::FILE* log);

// Begins the stop path once (later calls do nothing): reports stop pending and
// runs the rest on the stop thread, which reports stopped at its end.
void begin_stop();

// SIGTERM or SIGINT to the service process: the stop path once the service
// runs; before that, the start is cut short and ends the server.
void on_end_signal();

// Tells the service manager which processes the server has now (its family),
// when that changed since the last time; nothing once the server is gone.
// A failure only costs the record.
void record_server_processes();

// The watcher thread's body; owns `log`.
void watch_app_server(std::FILE* log);

}  // namespace velmora
