#include "process/service_process.h"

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
    handle = state->status_handle;
  }
  return win::SetServiceStatus(handle, &status);
}

std::unique_ptr<win::Process> launch_process(const std::string& command_line, std::FILE* log) {
  std::unique_ptr<win::Process> process = win::Process::create(command_line);
  if (!process) log_failure("Create Process", log);
  return process;
}

void kill_process(win::Process& process, std::FILE* log) {
  if (!process.terminate()) {
    log_failure("kill velmora process", log);
    return;
  }
  log_line("kill velmora process successfull", log);
}

int is_process_alive(win::Process& process) { return process.running() ? 0 : -1; }

std::string prepare_command(const std::optional<std::string>& command) {
  std::string line = text_or_empty(command);
  if (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

int start_app_server(std::FILE* log) {
  std::string command = prepare_command(state->config.startargument);
  std::timespec launched_at = win::file_time_now();
  std::unique_ptr<win::Process> process = launch_process(command, log);
  if (!process) return -1;
  win::Process* server = process.get();
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->server = std::move(process);
  }
  if (!state->config.synchronous || *state->config.synchronous != "y") return 0;

  win::Clock& clock = *state->clock;
  clock.sleep_ms(kStartSettleMs);
  clock.sleep_ms(kMarkerPollMs);
  long long remaining = static_cast<long long>(state->config.timeout_ms) - kMarkerPollMs;
  for (;;) {
    if (fresh_marker(state->paths.failure_marker, launched_at)) return -1;
    if (fresh_marker(state->paths.success_marker, launched_at)) return 0;
    if (remaining <= 0) {
      log_line("starting timeout", log);
      kill_process(*server, log);
      return -1;
    }
    clock.sleep_ms(kMarkerPollMs);
    remaining -= kMarkerPollMs;
  }
}

int stop_app_server(std::FILE* log) {
  std::unique_ptr<win::Process> process = launch_process(prepare_command(state->config.stopargument), log);
  return process ? 0 : -1;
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
      std::fclose(log);
      return;
    }
    if (server == nullptr || is_process_alive(*server) != 0) break;
  }
  win::SetLastError(win::ERROR_PROCESS_ABORTED);
  log_failure("OpenProcess error", log);
  stop_service(state->config, log);
  std::fclose(log);
}

void service_main(win::DWORD argc, char** argv) {
  std::FILE* log = reopen_log(state->log_file);
  win::SERVICE_STATUS_HANDLE handle =
      win::RegisterServiceCtrlHandlerA(text_or_empty(state->config.id).c_str(), service_control_handler);
  if (log == nullptr) {
    to_stderr("open log error,please check log ");
    // Without a status the service would stay start pending for good.
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->status_handle = handle;
    }
    report_service_status(win::SERVICE_STOPPED, 0, 0, kAcceptAll, win::ERROR_SERVICE_SPECIFIC_ERROR,
                          kStartFailedExitCode);
    return;
  }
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
    std::fclose(log);
    return;
  }
  report_service_status(win::SERVICE_RUNNING, 0, 0, kAcceptAll);
  log_line("service started successfully", log);
  try {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->watcher = std::thread(watch_app_server, log);
  } catch (const std::system_error& e) {
    win::SetLastError(static_cast<win::DWORD>(win::error_from_errno(e.code().value())));
    log_failure("_beginthreadex error", log);
    std::fclose(log);
  }
}

void service_control_handler(win::DWORD control) {
  std::FILE* log = reopen_log(state->log_file);
  if (log == nullptr) {
    to_stderr("open log error,please check log ");
    return;
  }
  std::optional<win::DWORD> last;
  win::DWORD current;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    last = state->last_control;
    current = state->current_state;
  }
  if (last && *last == control) {
    std::fclose(log);
    return;
  }
  auto record = [](win::DWORD c) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->last_control = c;
  };
  switch (control) {
    case win::SERVICE_CONTROL_STOP:
      if (stop_app_server(log) == 0) {
        // Only a stop that went ahead is recorded, so a failed one can be asked again.
        record(control);
        report_service_status(win::SERVICE_STOPPED, 0, 0, kAcceptAll);
        log_line("service  stop successfully", log);
      } else {
        log_line("service stop failed", log);
      }
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->stop_event.reset();
      }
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
      report_service_status(current, 0, 0, kAcceptAll);
      break;
  }
  std::fclose(log);
}

int service_host_main(win::Clock& clock) {
  std::optional<std::string> program = win::module_file_name();
  if (!program) {
    to_stderr("cannot find the program's own path\n");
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
  LogOpenResult opened = open_service_log(read.config.logpath, LogOpenMessage::WithoutTrailingBlank);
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

  std::string id = text_or_empty(s.config.id);
  win::SERVICE_TABLE_ENTRYA table[] = {{id.c_str(), service_main}, {nullptr, nullptr}};
  if (!win::StartServiceCtrlDispatcherA(table)) log_failure("StartServiceCtrlDispatcher", opened.log);
  std::fclose(opened.log);

  s.watcher_stop.raise();
  if (s.watcher.joinable()) s.watcher.join();
  set_service_state(nullptr);
  return 0;
}

}  // namespace velmora
