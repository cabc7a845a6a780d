// The service side of the service-manager layer: the dispatcher that a service
// process runs on its main thread, the control-handler registration and the
// status reports.  One service per process.
#pragma once

#include <sys/types.h>

#include <vector>

#include "platform/scm.h"
#include "platform/win_types.h"

namespace win {

using LPSERVICE_MAIN_FUNCTIONA = void (*)(DWORD argc, char** argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);

struct SERVICE_TABLE_ENTRYA {
  const char* lpServiceName;
  LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};

struct ServiceStatusHandleData;
using SERVICE_STATUS_HANDLE = ServiceStatusHandleData*;

// Connects to the start channel of the manager that started this process
// (StartServiceA), runs the service's main function on a thread of its own with
// the service name as its only argument, and delivers controls to the
// registered handler on the calling thread, one at a time, each only when the
// last reported status accepts it.  Returns TRUE once the service reported
// stopped and its main function returned.  Fails with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the process was not started by
// the manager.  The table ends with an entry whose name is null; for an own-
// process service its first entry runs whatever its name.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);

// Registers the handler of the running service; the name must be that of the
// service (ERROR_SERVICE_DOES_NOT_EXIST otherwise).  Call from the service's
// main function.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* service_name,
                                                  LPHANDLER_FUNCTION handler);

// Stores the service's status for the manager's queries.  A stopped status
// ends the dispatcher once the current control (if any) is answered.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

// Records the processes the running service answers for besides itself (its
// server's), replacing what it recorded before; an empty list clears the
// record, and processes already gone are left out.  When the service process
// ends without having cleared it (killed, for instance), the manager ends
// what still runs of them, with their process groups, before it reports the
// service stopped or starts it anew.  Under systemd nothing is recorded:
// systemd ends a unit's processes with it.
BOOL record_service_processes(SERVICE_STATUS_HANDLE handle, const std::vector<pid_t>& processes);

}  // namespace win
