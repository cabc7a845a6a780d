// The service process: runs the application server's start command line,
// optionally waits for its start markers, reports the service status, watches
// the server and runs the stop command line on a stop control.
//
// Threads: the dispatcher (main) thread runs the control handler; the service
// thread runs service_main and returns after the start; the watcher thread
// polls the server.  They share the process-wide ServiceProcessState, whose
// mutable parts are guarded by its mutex.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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
// The service-specific exit code reported when the start failed.
constexpr win::DWORD kStartFailedExitCode = 1;

struct ServiceProcessState {
  ServiceConfig config;
  InstallPaths paths;
  std::string log_file;
  win::Clock* clock = nullptr;

  std::mutex mutex;  // guards the members below
  win::SERVICE_STATUS_HANDLE status_handle = nullptr;
  win::DWORD current_state = win::SERVICE_START_PENDING;
  std::optional<win::DWORD> last_control;
  std::unique_ptr<win::NamedEvent> stop_event;
  std::unique_ptr<win::Process> server;
  std::thread watcher;
  win::StopSignal watcher_stop;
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

// Starts a command line; nullptr after a "Create Process" failure line.
std::unique_ptr<win::Process> launch_process(const std::string& command_line, std::FILE* log);
// Terminates the server (and what it started).
void kill_process(win::Process& process, std::FILE* log);
// 0 while the process runs, -1 once it has ended.
int is_process_alive(win::Process& process);

// The start and stop command lines with one trailing line feed or carriage
// return removed.
std::string prepare_command(const std::optional<std::string>& command);

// 0 when the server started (and, when synchronous, reported success by a
// marker written after the start), -1 otherwise.
int start_app_server(std::FILE* log);
// 0 when the stop command was started, -1 otherwise; does not wait for it.
int stop_app_server(std::FILE* log);

// The watcher thread's body; owns `log`.
void watch_app_server(std::FILE* log);

}  // namespace velmora
