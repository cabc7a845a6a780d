// The controller's service-manager operations and its program entry.  Each
// operation opens the service manager itself, closes every handle it opened,
// reports a failing call with log_failure under the call's name, and returns
// whether it reached its goal.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "common/service_config.h"
#include "platform/clock.h"

namespace velmora {

// The service program as the service manager stores it: a command line whose
// program name is quoted, so that blanks in the installation path stay in it.
// nullopt for a path with a double quote, which no command line can hold in
// its program name.
std::optional<std::string> service_command_line(const std::string& service_program);

// Why -install must not go ahead with these settings (a line for the standard
// error stream and the log), or nullopt: a control character in "id", "name"
// or "description", an "id" or "logpath" given more than once with different
// values, a description longer than the service manager holds, or a program
// path that no command line can hold.
std::optional<std::string> install_refusal(const ServiceConfig& config,
                                           const std::string& service_program);

// Installs the service with `command_line` (service_command_line) as its program.
bool install_service(const ServiceConfig& config, const std::string& command_line,
                     std::FILE* log);
bool remove_service(const ServiceConfig& config, std::FILE* log);
bool set_service_auto_start(const ServiceConfig& config, std::FILE* log);
bool set_service_description(const ServiceConfig& config, std::FILE* log);

// Starts the service and waits until it runs or stops, querying every
// kStartPollMs and giving up after kStartWaitMs of waiting.
constexpr unsigned kStartPollMs = 200;
constexpr unsigned kStartWaitMs = 300000;
bool start_service(const ServiceConfig& config, std::FILE* log, win::Clock& clock);

// Sends the stop control (unless the service is stopping already) and waits
// until the service reports stopped, querying every kStopPollMs; gives up when
// the service's latest wait hint plus kStopWaitMarginMs pass without its check
// point moving.  "service stop successfully" only once it is stopped.
constexpr unsigned kStopPollMs = 200;
constexpr unsigned kStopWaitMarginMs = 10000;
bool stop_service(const ServiceConfig& config, std::FILE* log, win::Clock& clock);

// Asks for the stop of the service `service_name` (GB2312) and returns without
// waiting for the stopped state: for the service process itself, whose own end
// is part of that state.  A service stopped or stopping already is left as it
// is.
bool request_service_stop(const std::string& service_name, std::FILE* log);

void print_usage();

// The controller program: the option is the first argument, compared without
// regard to case.  Exit code 0 when the operation succeeded (a service already
// running or already stopped included), 1 when it failed or no option was
// given, -1 on a configuration or log error.
int controller_main(int argc, char** argv, win::Clock& clock);

}  // namespace velmora
