// The second backend of the service manager (scm.h): services that systemd
// runs.  The service database folder keeps each service's record as with the
// folder backend; in addition every service has a unit file, written from the
// record, and systemd starts, stops and supervises its process:
//   - installing writes "<unit folder>/<unit>" and reloads systemd; automatic
//     start enables the unit (it then starts at boot), any other start type
//     disables it; removing disables the unit and deletes it once stopped;
//   - starting runs "systemctl start", stopping "systemctl stop --no-block";
//     systemd sends SIGTERM to the service process, which runs its own stop;
//   - the status is systemd's (ActiveState, MainPID), refined by the status
//     the service process stores, which holds pause, check points, wait hints
//     and exit codes; other controls (pause, continue, interrogate) reach the
//     service on its control channel as with the folder backend;
//   - the service process (Type=notify) tells systemd when it runs and when it
//     stops through $NOTIFY_SOCKET, and extends systemd's time-outs by its wait
//     hints; KillMode=mixed lets systemd end whatever the service leaves.
// Which backend a process uses: the environment variable SERVICE_MANAGER,
// "systemd" or "folder"; unset, empty or "auto" picks systemd when it runs as
// the system's first process (the folder /run/systemd/system exists).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/scm.h"
#include "platform/service_database.h"
#include "platform/win_types.h"

namespace win::systemd {

enum class Backend { Folder, Systemd };

inline constexpr const char* kBackendVariable = "SERVICE_MANAGER";
inline constexpr const char* kUnitFolderVariable = "SERVICE_SYSTEMD_UNIT_DIR";
inline constexpr const char* kDefaultUnitFolder = "/etc/systemd/system";

// The backend for a SERVICE_MANAGER value (null when unset); nullopt for a
// value that names no backend.
std::optional<Backend> choose_backend(const char* setting, bool systemd_runs);
// The backend of this process; nullopt with ERROR_INVALID_PARAMETER when
// SERVICE_MANAGER names none.
std::optional<Backend> current_backend();

// The folder for unit files: SERVICE_SYSTEMD_UNIT_DIR or /etc/systemd/system.
std::string unit_folder();

// The unit name of a service key (service_database.h): the key with each
// "%XX" written "\xXX", shortened as keys are when it would pass 255 bytes,
// and ".service".
std::optional<std::string> unit_name(const std::string& key);

// The unit file for a service record.  nullopt with ERROR_UNIT_PROGRAM_PATH
// when its program path holds what no unit can hold in a program's name (see
// quoted_program in the source), with ERROR_INVALID_PARAMETER when an
// argument holds a control character.
std::optional<std::string> unit_text(const scmdb::ServiceRecord& record, const std::string& db,
                                     const std::string& key, const std::string& unit_folder);

// Runs systemctl (found on PATH) with `args`; its standard output in `output`.
// True when it ended with status 0; false with ERROR_SERVICE_MANAGER_COMMAND
// otherwise (or the error that kept it from running).
bool systemctl(const std::vector<std::string>& args, std::string* output = nullptr);

// Writes the unit file of a record (atomically, mode 0644) and reloads systemd.
bool install_unit(const scmdb::ServiceRecord& record, const std::string& db,
                  const std::string& key);
// Disables and deletes the unit file and reloads systemd.
bool remove_unit(const std::string& key);
// Enables the unit for automatic start, or disables it.
bool set_unit_enabled(const std::string& key, bool enabled);

// What systemd says of a unit.
struct UnitState {
  std::string active_state;  // "active", "activating", "deactivating", "inactive", ...
  pid_t main_pid = 0;
  std::string load_state;    // "loaded", "not-found", ...
};
std::optional<UnitState> query_unit(const std::string& key);

// The service status from systemd's view and the status the service process
// stored (`stored`, with the liveness rule applied).
SERVICE_STATUS status_from(const UnitState& unit, const scmdb::StatusRecord& stored,
                           DWORD service_type);

// The service side: whether this process was started by systemd as a service
// of this layer (SERVICE_MANAGER=systemd and $NOTIFY_SOCKET set), and the
// message for systemd that a status report makes ("" for none).
bool started_by_systemd();
std::string notify_message(const SERVICE_STATUS& status);
// Sends a message to $NOTIFY_SOCKET as read at the first call; false when
// there is none or it cannot be reached.
bool notify(const std::string& message);

}  // namespace win::systemd
