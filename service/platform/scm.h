// The service manager: a database of installed services, their configuration
// and status, and the starting and controlling of service processes.
//
// The database is a folder (see service_database.h), shared by every process
// that uses this layer with the same setting.  Two backends run the services
// (the manager handle picks one, see systemd_backend.h for the choice):
//   - the folder backend has no manager process: a started service is a
//     detached process in a session of its own;
//   - the systemd backend keeps a unit file beside each record; systemd starts
//     the service (also at boot when it starts automatically), stops it and
//     reports its state.
// Either way a service takes controls on a channel of its own (see
// service_dispatcher.h), and a control is delivered only when the status it
// last reported accepts it; under systemd a stop goes through systemd.
//
// Every call that fails returns FALSE or nullptr and sets the last error.
// Handles may be used from any thread but not closed while in use.
#pragma once

#include <cstddef>
#include <string>

#include "platform/win_types.h"

namespace win {

// Limits of what the service manager holds for a service: names (service and
// display names) in characters, the program's command line and the
// description in bytes.  A service within them always fits in its record.
constexpr std::size_t kMaxServiceNameCharacters = 256;
constexpr std::size_t kMaxBinaryPath = 32767;
constexpr std::size_t kMaxServiceDescription = 65536;

struct ScHandleData;
using SC_HANDLE = ScHandleData*;
struct ScLockData;
using SC_LOCK = ScLockData*;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

struct SERVICE_DESCRIPTIONA {
  const char* lpDescription;
};

// A service's stored configuration, as QueryServiceConfigA reports it.
struct ServiceConfig {
  std::string service_name;
  std::string display_name;
  std::string binary_path;
  std::string description;
  DWORD service_type = 0;
  DWORD start_type = 0;
  DWORD error_control = 0;
};

// The service database folder: the one set here, else the environment variable
// SERVICE_DATABASE_DIR, else "/var/lib/service-manager".  Service processes
// started by this layer inherit the setting in that environment variable.
void set_service_database_folder(const std::string& native_folder);
std::string service_database_folder();

// Only the local machine and the active database exist: `machine` and
// `database` must be null or empty ("ServicesActive" is also accepted).
// Creates the database folder when it is missing.  SC_MANAGER_CONNECT is
// always granted.
SC_HANDLE OpenSCManagerA(const char* machine, const char* database, DWORD desired_access);

// Service names are compared without regard to case (ASCII letters), hold 1
// to 256 characters and no "/", "\" or control character; display names the
// same but for "/" and "\", and a binary path longer than kMaxBinaryPath is
// refused (ERROR_INVALID_NAME, ERROR_INVALID_PARAMETER).
// Only SERVICE_WIN32_OWN_PROCESS and SERVICE_WIN32_SHARE_PROCESS services with
// automatic, demand or disabled start and the local system account (no account,
// no password) exist here; `group` and `dependencies` must be null or empty and
// `tag_id` null.  Needs SC_MANAGER_CREATE_SERVICE.
SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* service_name, const char* display_name,
                         DWORD desired_access, DWORD service_type, DWORD start_type,
                         DWORD error_control, const char* binary_path, const char* group,
                         DWORD* tag_id, const char* dependencies, const char* account,
                         const char* password);

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* service_name, DWORD desired_access);
BOOL CloseServiceHandle(SC_HANDLE handle);

// The database lock, an inter-process lock held until UnlockServiceDatabase or
// until the holding process ends.  While another holder has it, locking fails
// with ERROR_SERVICE_DATABASE_LOCKED and so does StartServiceA.  Needs
// SC_MANAGER_LOCK.
SC_LOCK LockServiceDatabase(SC_HANDLE manager);
BOOL UnlockServiceDatabase(SC_LOCK lock);

// Marks the service for deletion; it goes at once when stopped, else when it
// stops.  Needs DELETE.
BOOL DeleteService(SC_HANDLE service);

// SERVICE_NO_CHANGE or null leaves a value as it is.  `load_order_group`,
// `dependencies`, `account` and `password` must be null; `tag_id` null.
// Needs SERVICE_CHANGE_CONFIG.
BOOL ChangeServiceConfigA(SC_HANDLE service, DWORD service_type, DWORD start_type,
                          DWORD error_control, const char* binary_path,
                          const char* load_order_group, DWORD* tag_id, const char* dependencies,
                          const char* account, const char* password, const char* display_name);

// Only SERVICE_CONFIG_DESCRIPTION with a SERVICE_DESCRIPTIONA: a null text
// leaves the description, an empty one removes it; one longer than
// kMaxServiceDescription is refused (ERROR_INVALID_PARAMETER).  Needs
// SERVICE_CHANGE_CONFIG.
BOOL ChangeServiceConfig2A(SC_HANDLE service, DWORD info_level, void* info);

// Needs SERVICE_QUERY_CONFIG.
BOOL QueryServiceConfigA(SC_HANDLE service, ServiceConfig* config);

// The last status the service reported; a service process that ended without
// reporting stopped is reported stopped with ERROR_PROCESS_ABORTED.  Needs
// SERVICE_QUERY_STATUS.
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);

// Starts the service's process and returns once its dispatcher has started the
// service's main function (the service is then start pending), or fails:
// ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_DISABLED,
// ERROR_SERVICE_DATABASE_LOCKED, ERROR_SERVICE_MARKED_FOR_DELETE, the error of
// a program that cannot be run, or ERROR_SERVICE_REQUEST_TIMEOUT when the
// process ends or stays silent without starting its dispatcher.  Service
// arguments are not supported (`argc` must be 0).  Needs SERVICE_START.
BOOL StartServiceA(SC_HANDLE service, DWORD argc, const char** argv);

// Delivers a control to the service's handler and waits until the handler
// returned; `status` (may be null) then holds the service's latest status.
// Fails with ERROR_SERVICE_NOT_ACTIVE when the service is stopped,
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL while it is in a pending state that does not
// accept the control, ERROR_INVALID_SERVICE_CONTROL when its status does not
// accept it, ERROR_SERVICE_REQUEST_TIMEOUT when the handler does not return in
// time.  Interrogate is always accepted.  Needs the right that matches the
// control (SERVICE_STOP, SERVICE_PAUSE_CONTINUE, SERVICE_INTERROGATE or
// SERVICE_USER_DEFINED_CONTROL for 128 to 255).
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);

}  // namespace win
