// The controller's service-manager operations and its program entry.  Each
// operation opens the service manager itself, closes every handle it opened,
// reports a failing call with log_failure under the call's name, and returns
// whether it reached its goal.
#pragma once

#include <cstdio>
#include <string>

#include "common/service_config.h"
#include "platform/clock.h"

namespace velmora {

bool install_service(const ServiceConfig& config, const std::string& service_program,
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

void print_usage();

// The controller program: the option is the first argument, compared without
// regard to case.  Exit code 0 when the operation succeeded (a service already
// running or already stopped included), 1 when it failed or no option was
// given, -1 on a configuration or log error.
int controller_main(int argc, char** argv, win::Clock& clock);

}  // namespace velmora
