// A service program whose main function registers a handler that takes no
// control and never reports a status: the service stays start pending until
// the process is killed.
#include <unistd.h>

#include "platform/service_dispatcher.h"

namespace {

void ignore_control(win::DWORD) {}

void silent_main(win::DWORD, char** argv) {
  win::RegisterServiceCtrlHandlerA(argv[0], ignore_control);
  for (;;) pause();
}

}  // namespace

int main() {
  win::SERVICE_TABLE_ENTRYA table[] = {{"silent", silent_main}, {nullptr, nullptr}};
  return win::StartServiceCtrlDispatcherA(table) ? 0 : 1;
}
