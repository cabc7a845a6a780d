/*
 * Runs one command-line option against the service manager and turns the outcome into an exit
 * code. controller_main derives the paths, reads the configuration and opens the log before it
 * looks at the option, so a failure in those steps ends with -1 whatever was asked for. The
 * operations share no handles: what ties them together is the service id from the configuration
 * and the open log. An install passes through refusal, creation, description and, if configured,
 * automatic start, in that order. Failures are worded from the thread's last error, so log_failure
 * has to follow the failing call before anything else can replace that error.
 */
#include "controller/service_controller.h"

#include <strings.h>

#include <cstdio>

#include "common/service_log.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/scm.h"

namespace velmora {
namespace {

// Closes a manager or service handle when it goes out of scope.
class ScopedHandle {
 public:
  // Takes over the handle, which may be null after a failed open; callers test the object with
  // operator bool before they use get().
  explicit ScopedHandle(win::SC_HANDLE h) : h_(h) {}
  ~ScopedHandle() {
    if (h_ != nullptr) win::CloseServiceHandle(h_);
  }
  // A copy would close the same handle a second time.
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  win::SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  win::SC_HANDLE h_;
};

void to_stderr(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// Flushed at once because standard output may be buffered, while messages to the error stream
// appear immediately; otherwise the two could show up out of order.
void to_stdout(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// The service name for the service manager's calls (GB2312) and as written,
// for messages.
const char* id_of(const ServiceConfig& config) { return text_or_empty(config.id_gb2312).c_str(); }
const std::string& written_id(const ServiceConfig& config) { return text_or_empty(config.id); }

}  // namespace

// Quotes are added but nothing is escaped, so refusing a path with a quote of its own keeps the
// closing quote the only one after the opening quote.
std::optional<std::string> service_command_line(const std::string& service_program) {
  if (service_program.find('"') != std::string::npos) return std::nullopt;
  return "\"" + service_program + "\"";
}

// Returns the first reason found, in the order of the checks below, and changes nothing. An absent
// setting passes the character check.
std::optional<std::string> install_refusal(const ServiceConfig& config,
                                           const std::string& service_program) {
  // A line break in a name would write lines of its own into the log, and no
  // service manager keeps control characters in a name.
  for (const auto& [setting, value] :
       {std::pair<const char*, const std::optional<std::string>*>{"id", &config.id},
        {"name", &config.name},
        {"description", &config.description}}) {
    if (!*value) continue;
    // The bytes must be looked at as unsigned. "id" and "name" may hold UTF-8 text, and a byte
    // such as 0xE4 is 228 here but would be -28 as a signed char, below 0x20, so a Chinese name
    // would be refused. A line feed, 0x0A, is refused as intended.
    for (unsigned char c : **value) {
      if (c < 0x20 || c == 0x7F) {
        return std::string("\"") + setting +
               "\" holds a control character (a line break or a tab, for instance), which a "
               "service cannot hold; nothing is installed";
      }
    }
  }
  if (!config.conflicting.empty()) {
    // The controller would install one service and the service process take
    // another for its own (or write another log).
    return "\"" + config.conflicting.front() +
           "\" stands in conf\\vl.xml more than once with different values, so the controller "
           "and the service would take different ones; nothing is installed";
  }
  if (config.description && config.description->size() > win::kMaxServiceDescription) {
    return "\"description\" is longer than " + std::to_string(win::kMaxServiceDescription) +
           " bytes, the most a service's description holds; nothing is installed";
  }
  // controller_main relies on this check: it dereferences the result of service_command_line
  // without testing it again.
  if (!service_command_line(service_program)) {
    return "the installation path holds a double quote, which a service's program path cannot "
           "hold; nothing is installed";
  }
  return std::nullopt;
}

// A service opened with the access asked for and its status read, or the
// first step that failed logged (ok false).
struct OpenedService {
  // The steps depend on each other: without a manager OpenServiceA is not called, so the last
  // error is still that of OpenSCManagerA when the body logs it. The manager is therefore tested
  // first; testing the service first would blame OpenService for a missing manager.
  OpenedService(const char* service_name, win::DWORD access, std::FILE* log)
      : manager(win::OpenSCManagerA(nullptr, nullptr, win::GENERIC_READ)),
        service(manager ? win::OpenServiceA(manager.get(), service_name, access) : nullptr) {
    if (!manager)
      log_failure("OpenSCManager", log);
    else if (!service)
      log_failure("OpenService", log);
    else if (!win::QueryServiceStatus(service.get(), &status))
      log_failure("QueryServiceStatus", log);
    else
      ok = true;
  }
  // Must stay declared before `service`: members are initialized in this order and `service` is
  // opened through the manager. Destruction runs the other way round, closing the service before
  // the manager.
  ScopedHandle manager;
  ScopedHandle service;
  win::SERVICE_STATUS status{};
  bool ok = false;
};

// Says so when the service is stopped already.
bool reported_already_stopped(const win::SERVICE_STATUS& status, std::FILE* log) {
  if (status.dwCurrentState != win::SERVICE_STOPPED) return false;
  to_stderr("service is already stopped");
  log_line("service is already stopped", log);
  return true;
}

// Creates the service only; its description and automatic start are separate operations. The
// handle from the creation is closed on return, and those operations open the service again with
// the right to change its configuration.
bool install_service(const ServiceConfig& config, const std::string& command_line,
                     std::FILE* log) {
  ScopedHandle manager(win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_CREATE_SERVICE));
  if (!manager) {
    log_failure("OpenSCManager", log);
    return false;
  }
  // The service starts on demand at first, and set_service_auto_start changes that later when the
  // configuration asks for it. The manager receives the GB2312 forms of id and name, while the
  // messages below use the id as written.
  ScopedHandle service(win::CreateServiceA(
      manager.get(), id_of(config), text_or_empty(config.name_gb2312).c_str(), win::GENERIC_READ,
      win::SERVICE_WIN32_OWN_PROCESS, win::SERVICE_DEMAND_START, win::SERVICE_ERROR_NORMAL,
      command_line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) {
    log_failure("CreateService", log);
    return false;
  }
  to_stdout(written_id(config) + " Created");
  log_line(written_id(config) + " Created", log);
  return true;
}

// Does not stop the service. Deleting a running service only marks it for removal, and it goes
// once it has stopped and its handles are closed; stop_service allows for this in its error
// handling.
bool remove_service(const ServiceConfig& config, std::FILE* log) {
  ScopedHandle manager(win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_CONNECT));
  if (!manager) {
    log_failure("OpenSCManager", log);
    return false;
  }
  ScopedHandle service(win::OpenServiceA(manager.get(), id_of(config), win::DELETE));
  if (!service) {
    log_failure("OpenService", log);
    return false;
  }
  if (!win::DeleteService(service.get())) {
    log_failure("DeleteService", log);
    return false;
  }
  to_stdout(written_id(config) + " Removed");
  log_line(written_id(config) + " Removed ", log);
  return true;
}

bool set_service_auto_start(const ServiceConfig& config, std::FILE* log) {
  ScopedHandle manager(
      win::OpenSCManagerA(nullptr, nullptr, win::GENERIC_READ | win::GENERIC_EXECUTE));
  if (!manager) {
    log_failure("OpenSCManager", log);
    return false;
  }
  // From here on the lock must be given back on every path, so the steps below record their
  // outcome in `ok` instead of returning early.
  win::SC_LOCK lock = win::LockServiceDatabase(manager.get());
  if (lock == nullptr) {
    to_stdout("Service Configuration could not be changed\n");
    log_line(written_id(config) + " Service Configuration could not be changed", log);
    return false;
  }
  bool ok = false;
  {
    // The inner block closes the service handle before the database is unlocked. SERVICE_NO_CHANGE
    // and the null arguments leave everything but the start type as it was.
    ScopedHandle service(win::OpenServiceA(manager.get(), id_of(config), win::SERVICE_CHANGE_CONFIG));
    if (!service) {
      log_failure("OpenService", log);
    } else if (!win::ChangeServiceConfigA(service.get(), win::SERVICE_NO_CHANGE,
                                          win::SERVICE_AUTO_START, win::SERVICE_NO_CHANGE, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
      log_failure("ChangeServiceConfig", log);
    } else {
      to_stdout("Changed Service Configuration Successfully\n");
      log_line(written_id(config) + "Changed Service Configuration Successfully", log);
      ok = true;
    }
  }
  win::UnlockServiceDatabase(lock);
  return ok;
}

bool set_service_description(const ServiceConfig& config, std::FILE* log) {
  ScopedHandle manager(win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS));
  if (!manager) return false;
  win::SC_LOCK lock = win::LockServiceDatabase(manager.get());
  if (lock == nullptr) return false;
  bool ok = false;
  {
    ScopedHandle service(win::OpenServiceA(manager.get(), id_of(config), win::SERVICE_CHANGE_CONFIG));
    if (service) {
      // An absent description goes in as null, which in the Windows service API leaves the stored
      // description unchanged, whereas an empty text would remove it. The structure only borrows
      // the pointer, so `config` must outlive the call.
      win::SERVICE_DESCRIPTIONA description{config.description ? config.description->c_str()
                                                               : nullptr};
      if (win::ChangeServiceConfig2A(service.get(), win::SERVICE_CONFIG_DESCRIPTION, &description)) {
        log_line("set description ok!", log);
        ok = true;
      } else {
        log_failure("set description", log);
      }
    }
  }
  win::UnlockServiceDatabase(lock);
  return ok;
}

bool start_service(const ServiceConfig& config, std::FILE* log, win::Clock& clock) {
  OpenedService opened(id_of(config), win::SERVICE_QUERY_STATUS | win::SERVICE_START, log);
  if (!opened.ok) return false;
  const ScopedHandle& service = opened.service;
  win::SERVICE_STATUS& status = opened.status;
  if (status.dwCurrentState == win::SERVICE_RUNNING) {
    to_stderr("service is already running");
    log_line("service is already running", log);
    return true;
  }
  if (status.dwCurrentState != win::SERVICE_STOPPED) return true;
  to_stderr("service is starting...\n");
  if (!win::StartServiceA(service.get(), 0, nullptr)) {
    log_failure("StartService", log);
    return false;
  }
  unsigned waited = 0;
  // The state is queried before the time limit is tested, so a service that comes up during the
  // last sleep still counts as started. With 200 ms polls and a limit of 300000 ms that makes 1500
  // sleeps and up to 1501 queries. Only the sleeps are counted, not the time the queries take.
  for (;;) {
    if (!win::QueryServiceStatus(service.get(), &status)) {
      log_failure("QueryServiceStatus", log);
      return false;
    }
    if (status.dwCurrentState == win::SERVICE_RUNNING) {
      to_stderr("service started successfully");
      return true;
    }
    // Once the start request has been accepted, a stopped state means that the service ended again
    // without reaching the running state.
    if (status.dwCurrentState == win::SERVICE_STOPPED) {
      to_stderr("service started failed");
      return false;
    }
    if (waited >= kStartWaitMs) {
      to_stderr("service start wait timed out\n");
      log_line("service start wait timed out", log);
      return false;
    }
    clock.sleep_ms(kStartPollMs);
    waited += kStartPollMs;
  }
}

bool stop_service(const ServiceConfig& config, std::FILE* log, win::Clock& clock) {
  OpenedService opened(id_of(config), win::SERVICE_QUERY_STATUS | win::SERVICE_START | win::SERVICE_STOP,
                       log);
  if (!opened.ok) return false;
  const ScopedHandle& service = opened.service;
  win::SERVICE_STATUS& status = opened.status;
  if (reported_already_stopped(status, log)) return true;
  // A service that is stopping already gets no second stop control, and the loop just joins the
  // wait. Otherwise ControlService refreshes `status`, so the loop begins with the state after the
  // request and returns without sleeping if the service has stopped by then.
  if (status.dwCurrentState != win::SERVICE_STOP_PENDING &&
      !win::ControlService(service.get(), win::SERVICE_CONTROL_STOP, &status)) {
    log_failure("service stop", log);
    return false;
  }
  // The service is stopped only once its server is gone; wait for that.
  unsigned since_progress = 0;
  win::DWORD check_point = status.dwCheckPoint;
  for (;;) {
    if (status.dwCurrentState == win::SERVICE_STOPPED) {
      to_stderr("service stop successfully");
      return true;
    }
    // A moved check point counts as progress and restarts the time allowance, so a slow stop may
    // take any total time as long as it keeps reporting.
    if (status.dwCheckPoint != check_point) {
      check_point = status.dwCheckPoint;
      since_progress = 0;
    }
    // The wait hint is taken from the latest status, so the service can lengthen or shorten its
    // allowance as it goes. With a hint of 5000 the limit is 15000 ms, reached after 75 polls of
    // 200 ms without a new check point.
    if (since_progress >= status.dwWaitHint + kStopWaitMarginMs) {
      to_stderr("service stop wait timed out\n");
      log_line("service stop wait timed out", log);
      return false;
    }
    clock.sleep_ms(kStopPollMs);
    since_progress += kStopPollMs;
    if (!win::QueryServiceStatus(service.get(), &status)) {
      win::DWORD err = win::GetLastError();
      // A service removed while it ran goes once it has stopped.
      if (err == win::ERROR_SERVICE_MARKED_FOR_DELETE || err == win::ERROR_SERVICE_DOES_NOT_EXIST) {
        to_stderr("service stop successfully");
        return true;
      }
      log_failure("QueryServiceStatus", log);
      return false;
    }
  }
}

// Takes the name directly instead of a ServiceConfig and needs no clock, since it sends at most
// one control and never polls.
bool request_service_stop(const std::string& service_name, std::FILE* log) {
  OpenedService opened(service_name.c_str(), win::SERVICE_QUERY_STATUS | win::SERVICE_STOP, log);
  if (!opened.ok) return false;
  const ScopedHandle& service = opened.service;
  win::SERVICE_STATUS& status = opened.status;
  if (reported_already_stopped(status, log)) return true;
  if (status.dwCurrentState == win::SERVICE_STOP_PENDING) return true;
  if (!win::ControlService(service.get(), win::SERVICE_CONTROL_STOP, &status)) {
    log_failure("service stop", log);
    return false;
  }
  to_stderr("service stop successfully");
  return true;
}

void print_usage() {
  to_stderr("\nUsage:\n");
  to_stderr("VelmoraService  -install|-uninstall|-start|-stop<cmd>\n");
  to_stderr("  -install<cmd> = Install Velmora Service command. \n");
  to_stderr("  -uninstall<cmd>  = Remove Velmora Service. \n");
  to_stderr("  -start<cmd>    = Start Velmora service . \n");
  to_stderr("  -stop<cmd>    = Stop Velmora service . \n");
}

int controller_main(int argc, char** argv, win::Clock& clock) {
  // A missing argument becomes an empty option, which matches none of the names below and so leads
  // to the usage text and exit code 1.
  std::string option = argc > 1 && argv[1] != nullptr ? argv[1] : "";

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
    to_stderr(error);
    return -1;
  }
  ConfigResult read = read_config(paths->config_file, ConfigReader::Controller);
  if (!read.ok) {
    to_stderr(read.error);
    return -1;
  }
  const ServiceConfig& config = read.config;
  // Shown before the log is opened, so that the notes are seen even if opening it fails; they are
  // repeated in the log further down.
  for (const std::string& note : config.notes) to_stderr(note + "\n");
  LogOpenResult opened =
      open_service_log(config.logpath, paths->root, LogOpenMessage::WithTrailingBlank);
  if (opened.log == nullptr) {
    to_stderr(opened.error);
    return -1;
  }
  for (const std::string& note : config.notes) log_line(note, opened.log);

  bool ok;
  if (strcasecmp(option.c_str(), "-install") == 0) {
    if (std::optional<std::string> refusal = install_refusal(config, paths->service_program)) {
      to_stderr(*refusal + "\n");
      log_line(*refusal, opened.log);
      // This return skips the common end of the function, so the log is closed here.
      std::fclose(opened.log);
      return 1;
    }
    ok = install_service(config, *service_command_line(paths->service_program), opened.log);
    // The description and start type are set on an existing service as well.
    ok = set_service_description(config, opened.log) && ok;
    // Only the exact text "y" counts; "Y" or "yes" leaves the start type alone, including that of
    // a service installed earlier.
    if (config.auto_start && *config.auto_start == "y") {
      // The call stands before `&& ok` so that it runs even after an earlier step failed, while
      // that failure still decides the exit code.
      ok = set_service_auto_start(config, opened.log) && ok;
    }
  } else if (strcasecmp(option.c_str(), "-uninstall") == 0) {
    ok = remove_service(config, opened.log);
  } else if (strcasecmp(option.c_str(), "-start") == 0) {
    ok = start_service(config, opened.log, clock);
  } else if (strcasecmp(option.c_str(), "-stop") == 0) {
    ok = stop_service(config, opened.log, clock);
  } else {
    print_usage();
    ok = false;
  }
  std::fclose(opened.log);
  return ok ? 0 : 1;
}

}  // namespace velmora
