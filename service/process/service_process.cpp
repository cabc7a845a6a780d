#include "process/service_process.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <system_error>

#include "common/service_log.h"
#include "controller/service_controller.h"
#include "platform/files.h"
#include "platform/last_error.h"

namespace velmora {
namespace {

ServiceProcessState* state = nullptr;

constexpr win::DWORD kAcceptAll = win::SERVICE_ACCEPT_STOP | win::SERVICE_ACCEPT_PAUSE_CONTINUE;

// A marker counts only when it was written at or after `since`, so a marker
// left from an earlier run decides nothing.
bool fresh_marker(const std::string& path, const std::timespec& since) {
  std::optional<std::timespec> written = win::file_modified_time(path);
  if (!written) return false;
  return written->tv_sec > since.tv_sec ||
         (written->tv_sec == since.tv_sec && written->tv_nsec >= since.tv_nsec);
}

long long stop_wait_ms() { return velmora::stop_wait_ms(state->config); }

void to_stderr(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

}  // namespace

void set_service_state(ServiceProcessState* s) { state = s; }

win::BOOL report_service_status(win::DWORD current, win::DWORD check_point, win::DWORD wait_hint,
                                win::DWORD accepted, win::DWORD win32_exit_code,
                                win::DWORD service_exit_code) {
  win::SERVICE_STATUS status{};
  status.dwServiceType = win::SERVICE_WIN32_SHARE_PROCESS;
  status.dwCurrentState = current;
  status.dwControlsAccepted = accepted;
  status.dwWin32ExitCode = win32_exit_code;
  status.dwServiceSpecificExitCode = service_exit_code;
  status.dwCheckPoint = check_point;
  status.dwWaitHint = wait_hint;
  win::SERVICE_STATUS_HANDLE handle;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->current_state = current;
    state->last_status = status;
    handle = state->status_handle;
  }
  return win::SetServiceStatus(handle, &status);
}

std::vector<std::string> server_environment() {
  return win::environment_entries({"PATH", "LANG", "HOME"});
}

std::unique_ptr<win::Process> launch_process(const std::string& command_line, std::FILE* log,
                                             bool ends_with_service) {
  // The service's environment is the service manager's (the same on either
  // backend); the server gets its PATH, LANG and HOME, and nothing of the
  // manager's own (its variables, systemd's invocation and journal ones).
  const std::vector<std::string> environment = server_environment();
  std::unique_ptr<win::Process> process =
      win::Process::create(command_line, ends_with_service, &environment);
  if (!process) log_failure("Create Process", log);
  return process;
}

bool kill_process(win::Process& process, std::FILE* log) {
  if (!process.terminate_family(*state->clock, kKillGraceMs)) {
    // A server that ended on its own between the caller's check and the
    // signals left nothing to kill: that is no failure.
    if (!process.family_running()) return true;
    log_failure("kill velmora process", log);
    return false;
  }
  log_line("kill velmora process successfull", log);
  return true;
}

int is_process_alive(win::Process& process) { return process.family_running() ? 0 : -1; }

std::string prepare_command(const std::optional<std::string>& command) {
  std::string line = text_or_empty(command);
  if (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

int start_app_server(std::FILE* log) {
  if (state->stop_requested.raised()) return -1;
  std::string command = prepare_command(state->config.startargument);
  std::timespec launched_at = win::file_time_now();
  std::unique_ptr<win::Process> process = launch_process(command, log, true);
  if (!process) return -1;
  win::Process* server = process.get();
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->server = std::move(process);
  }
  record_server_processes();
  if (!state->config.synchronous || *state->config.synchronous != "y") return 0;

  win::Clock& clock = *state->clock;
  win::StopSignal& stop = state->stop_requested;
  long long remaining = static_cast<long long>(state->config.timeout_ms) - kMarkerPollMs;
  bool asked_to_end = clock.wait_ms(kStartSettleMs, stop) || clock.wait_ms(kMarkerPollMs, stop);
  while (!asked_to_end) {
    if (fresh_marker(state->paths.failure_marker, launched_at)) {
      // A server that reported its failure is not left running.
      if (server->family_running()) kill_process(*server, log);
      record_server_processes();
      return -1;
    }
    if (fresh_marker(state->paths.success_marker, launched_at)) return 0;
    if (remaining <= 0) {
      log_line("starting timeout", log);
      kill_process(*server, log);
      record_server_processes();
      return -1;
    }
    record_server_processes();
    asked_to_end = clock.wait_ms(kMarkerPollMs, stop);
    remaining -= kMarkerPollMs;
  }
  stop_and_end_server(log);
  return -1;
}

int stop_app_server(std::FILE* log) {
  std::unique_ptr<win::Process> process =
      launch_process(prepare_command(state->config.stopargument), log);
  if (!process) return -1;
  std::lock_guard<std::mutex> lock(state->mutex);
  state->stop_command = std::move(process);
  return 0;
}

bool stop_and_end_server(std::FILE* log) {
  bool command_ran = stop_app_server(log) == 0;
  if (!command_ran) log_line("service stop failed", log);
  win::Process* server;
  win::Process* command;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    server = state->server.get();
    command = state->stop_command.get();
  }
  auto anything_running = [&] {
    return (server != nullptr && server->family_running()) ||
           (command != nullptr && command->running());
  };
  if (command_ran) {
    long long left = stop_wait_ms();
    while (anything_running() && left > 0) {
      state->clock->sleep_ms(kServerStopPollMs);
      left -= kServerStopPollMs;
    }
    if (anything_running()) log_line("stopping timeout", log);
  }
  bool gone = true;
  if (server != nullptr && server->family_running()) gone = kill_process(*server, log);
  if (command != nullptr && command->running()) {
    gone = command->terminate_family(*state->clock, kKillGraceMs) && gone;
  }
  // Cleared when the server is gone; what could not be ended stays recorded.
  record_server_processes();
  return gone;
}

void begin_stop() {
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->stopping) return;
    state->stopping = true;
  }
  state->watcher_stop.raise();
  // Time for the stop command, then for SIGTERM and for SIGKILL.
  long long hint = stop_wait_ms() + 2LL * kKillGraceMs + 1000;
  report_service_status(win::SERVICE_STOP_PENDING, 1,
                        static_cast<win::DWORD>(std::min<long long>(hint, 0x7FFFFFFF)), 0);
  std::lock_guard<std::mutex> lock(state->mutex);
  state->stopper = std::thread([] {
    std::FILE* log = reopen_log(state->log_file);
    bool gone = stop_and_end_server(log);
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->stop_event.reset();
    }
    if (gone) {
      log_line("service  stop successfully", log);
      report_service_status(win::SERVICE_STOPPED, 0, 0, kAcceptAll);
    } else {
      log_line("service stop failed", log);
      report_service_status(win::SERVICE_STOPPED, 0, 0, kAcceptAll,
                            win::ERROR_SERVICE_SPECIFIC_ERROR, kServerLeftExitCode);
    }
    close_log(log);
  });
}

void on_end_signal() {
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!state->running_reported) {
      state->stop_requested.raise();
      return;
    }
  }
  begin_stop();
}

void record_server_processes() {
  win::Process* server;
  win::SERVICE_STATUS_HANDLE handle;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    server = state->server.get();
    handle = state->status_handle;
  }
  // The family is looked at under the lock, so the last record written is
  // the latest look.
  std::lock_guard<std::mutex> lock(state->record_mutex);
  std::vector<pid_t> members = server != nullptr ? server->family() : std::vector<pid_t>{};
  std::sort(members.begin(), members.end());
  if (state->recorded_processes == members) return;
  if (win::record_service_processes(handle, members)) state->recorded_processes = members;
}

void watch_app_server(std::FILE* log) {
  win::Process* server;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    server = state->server.get();
  }
  for (;;) {
    if (state->clock->wait_ms(kWatchPollMs, state->watcher_stop)) {
      // The service is ending for another reason.
      close_log(log);
      return;
    }
    record_server_processes();
    if (server == nullptr || is_process_alive(*server) != 0) break;
  }
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->stopping) {
      // The server ended because the service is being stopped.
      close_log(log);
      return;
    }
  }
  win::SetLastError(win::ERROR_PROCESS_ABORTED);
  log_failure("OpenProcess error", log);
  // Only asked for: the stopped state comes with this process's own end, so
  // waiting for it here would hold that end up.  The service asked is the one
  // the service manager runs in this process, whatever conf\vl.xml names now.
  request_service_stop(state->service_name, log);
  close_log(log);
}

void service_main(win::DWORD argc, char** argv) {
  // The service manager gives the name it runs this service under first.
  state->service_name =
      argc > 0 && argv[0] != nullptr ? argv[0] : text_or_empty(state->config.id_gb2312);
  // Without a log (it was replaced since the program opened it) the service
  // still starts; reopen_log has said that lines are lost.
  std::FILE* log = reopen_log(state->log_file);
  win::SERVICE_STATUS_HANDLE handle =
      win::RegisterServiceCtrlHandlerA(state->service_name.c_str(), service_control_handler);
  // Only the creating account may open the event.
  std::unique_ptr<win::NamedEvent> event =
      win::NamedEvent::create("Global\\VL_STOPPED_", true, false, true);
  if (!event) log_failure("CreateEvent", log);
  if (handle == nullptr) log_failure("RegisterServiceCtrlHandler", log);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->stop_event = std::move(event);
    state->status_handle = handle;
  }
  report_service_status(win::SERVICE_START_PENDING, 1, 5000, 0);
  log_line("service is starting...", log);

  if (start_app_server(log) != 0) {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->stop_event.reset();
    }
    report_service_status(win::SERVICE_STOPPED, 0, 0, kAcceptAll, win::ERROR_SERVICE_SPECIFIC_ERROR,
                          kStartFailedExitCode);
    log_line("service started failed", log);
    close_log(log);
    return;
  }
  report_service_status(win::SERVICE_RUNNING, 0, 0, kAcceptAll);
  log_line("service started successfully", log);
  bool asked_to_end;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->running_reported = true;
    asked_to_end = state->stop_requested.raised();
  }
  if (asked_to_end) {
    close_log(log);
    begin_stop();
    return;
  }
  try {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->watcher = std::thread(watch_app_server, log);
  } catch (const std::system_error& e) {
    win::SetLastError(static_cast<win::DWORD>(win::error_from_errno(e.code().value())));
    log_failure("_beginthreadex error", log);
    close_log(log);
  }
}

void service_control_handler(win::DWORD control) {
  // A log that cannot be opened (replaced by a pipe, for instance) costs its
  // lines, never the control: a stop must stop.
  std::FILE* log = reopen_log(state->log_file);
  std::optional<win::DWORD> last;
  win::SERVICE_STATUS current;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    last = state->last_control;
    current = state->last_status;
  }
  if (last && *last == control) {
    close_log(log);
    return;
  }
  auto record = [](win::DWORD c) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->last_control = c;
  };
  switch (control) {
    case win::SERVICE_CONTROL_STOP:
      record(control);
      begin_stop();
      break;
    case win::SERVICE_CONTROL_PAUSE:
      record(control);
      report_service_status(win::SERVICE_PAUSED, 0, 0, kAcceptAll);
      break;
    case win::SERVICE_CONTROL_CONTINUE:
      record(control);
      report_service_status(win::SERVICE_RUNNING, 0, 0, kAcceptAll);
      break;
    default:
      // The last status again, as it was (a stop pending one keeps its hint).
      report_service_status(current.dwCurrentState, current.dwCheckPoint, current.dwWaitHint,
                            current.dwControlsAccepted, current.dwWin32ExitCode,
                            current.dwServiceSpecificExitCode);
      break;
  }
  close_log(log);
}

int service_host_main(win::Clock& clock) {
  std::optional<std::string> program = win::module_file_name();
  if (!program) {
    to_stderr(win::GetLastError() == win::ERROR_NO_UNICODE_TRANSLATION
                  ? "the program's path holds characters that the GB2312 code page does not "
                    "have\n"
                  : "cannot find the program's own path\n");
    return -1;
  }
  std::string error;
  std::optional<InstallPaths> paths = derive_install_paths(*program, error);
  if (!paths) {
    to_stderr(error.c_str());
    return -1;
  }
  ConfigResult read = read_config(paths->config_file, ConfigReader::ServiceProcess);
  if (!read.ok) {
    to_stderr(read.error.c_str());
    return -1;
  }
  // The service's own standard error stream is normally nowhere; the notes go
  // there as well as into the log.
  for (const std::string& note : read.config.notes) to_stderr((note + "\n").c_str());
  LogOpenResult opened =
      open_service_log(read.config.logpath, paths->root, LogOpenMessage::WithoutTrailingBlank);
  if (opened.log == nullptr) {
    to_stderr(opened.error.c_str());
    return -1;
  }
  for (const std::string& note : read.config.notes) log_line(note, opened.log);

  ServiceProcessState s;
  s.config = read.config;
  s.paths = *paths;
  s.log_file = opened.log_file;
  s.clock = &clock;
  set_service_state(&s);

  // What the server leaves behind when it forks and its parent exits comes
  // to this process, so the server is watched and stopped as a whole.
  if (!win::become_subreaper()) log_failure("PR_SET_CHILD_SUBREAPER", opened.log);

  // SIGTERM and SIGINT are taken by one thread of their own and run the stop
  // path; every other thread keeps them blocked (the server gets a clean mask).
  sigset_t end_signals;
  sigemptyset(&end_signals);
  sigaddset(&end_signals, SIGTERM);
  sigaddset(&end_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &end_signals, nullptr);
  std::atomic<bool> dispatcher_done{false};
  std::thread signal_thread([&] {
    while (!dispatcher_done) {
      timespec wait{0, 50 * 1000 * 1000};
      if (sigtimedwait(&end_signals, nullptr, &wait) > 0) on_end_signal();
    }
  });

  std::string id = text_or_empty(s.config.id_gb2312);
  win::SERVICE_TABLE_ENTRYA table[] = {{id.c_str(), service_main}, {nullptr, nullptr}};
  if (!win::StartServiceCtrlDispatcherA(table)) log_failure("StartServiceCtrlDispatcher", opened.log);
  std::fclose(opened.log);

  dispatcher_done = true;
  signal_thread.join();
  s.watcher_stop.raise();
  if (s.watcher.joinable()) s.watcher.join();
  if (s.stopper.joinable()) s.stopper.join();
  set_service_state(nullptr);
  return 0;
}

}  // namespace velmora
