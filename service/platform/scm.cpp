// Manager-side calls of the service-manager layer.  The database layout is
// described in service_database.h.
#include "platform/scm.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/service_database.h"
#include "platform/systemd_backend.h"

namespace win {

// Carries out the manager's side of service calls against a database folder on disk, through
// systemd or without it, as the backend noted in the handle says. A handle holds just rights and
// names: a call that acts on a service reads its record again under the database mutex and
// compares uids first. Without systemd, a start forks twice, stores the new process's id, lets it
// exec and waits for its dispatcher, while a control is sent to the running service over a socket.
// Both let go of the mutex before they wait, because the service needs it for its own reports.
// Handles and database locks are entered in one process-wide set of live pointers, which guards
// against closed ones being used.
struct ScHandleData {
  bool is_manager = false;
  systemd::Backend backend = systemd::Backend::Folder;
  // Specific rights, with the generic bits already expanded by the map functions, so check_handle
  // can compare bits directly.
  DWORD access = 0;
  std::string db;
  // Names the service's folder in the database and its systemd unit; stays empty in a manager
  // handle.
  std::string key;
  // The record's uid when the handle was made. A service deleted and created again under the same
  // name has another uid, so an old handle does not act on the new service.
  std::string uid;
};

// Holds the descriptor taken over from a FileLock; the lock lasts until UnlockServiceDatabase
// closes it.
struct ScLockData {
  int fd = -1;
};

namespace {

using scmdb::FileLock;
using scmdb::ServiceRecord;
using scmdb::StatusRecord;
using systemd::Backend;

// How long a start waits for the service's dispatcher and a control for its
// handler.
constexpr int kStartTimeoutMs = 30000;
constexpr int kControlTimeoutMs = 30000;

// Guards live_objects(), which holds service handles, manager handles and database locks alike.
std::mutex registry_mutex;
std::set<const void*>& live_objects() {
  static std::set<const void*> objects;
  return objects;
}

// Guards folder_setting(), which may be set by one thread while another opens a manager.
std::mutex folder_mutex;
std::string& folder_setting() {
  static std::string folder;
  return folder;
}

void register_object(const void* p) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  live_objects().insert(p);
}

// True for just one caller per registered pointer: when two threads close the same handle, the
// second finds nothing to erase and must not delete it.
bool unregister_object(const void* p) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  return live_objects().erase(p) == 1;
}

// Looks at the pointer's value without dereferencing it, so it can be asked about an object that
// is already freed.
bool is_live(const void* p) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  return live_objects().count(p) == 1;
}

// Replaces each generic bit by the specific rights it stands for and keeps the other bits as they
// are. GENERIC_READ, for example, becomes enumerate, query lock status and, from the last line,
// connect.
DWORD map_manager_access(DWORD access) {
  DWORD out = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (access & GENERIC_READ) out |= SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
  if (access & GENERIC_WRITE) out |= SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
  if (access & GENERIC_EXECUTE) out |= SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
  if (access & GENERIC_ALL) out |= SC_MANAGER_ALL_ACCESS;
  // Connect is granted whatever was asked, so a manager opened with access 0 can still be used by
  // OpenServiceA.
  return out | SC_MANAGER_CONNECT;
}

// Unlike the manager's mapping this adds no right of its own: a handle opened with access 0 fails
// any check for a specific right. DELETE is not a generic bit and passes through unchanged.
DWORD map_service_access(DWORD access) {
  DWORD out = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (access & GENERIC_READ)
    out |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
           SERVICE_ENUMERATE_DEPENDENTS;
  if (access & GENERIC_WRITE) out |= SERVICE_CHANGE_CONFIG;
  if (access & GENERIC_EXECUTE)
    out |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
  if (access & GENERIC_ALL) out |= SERVICE_ALL_ACCESS;
  return out;
}

// Checks that a handle is live, of the expected kind (`manager`) and holds all bits of `right`,
// else sets the last error.
bool check_handle(SC_HANDLE h, bool manager, DWORD right) {
  // The registry is asked before the first access through the pointer; the order matters, since a
  // closed handle points to freed memory.
  if (h == nullptr || !is_live(h) || h->is_manager != manager) return fail_with(ERROR_INVALID_HANDLE);
  if ((h->access & right) != right) return fail_with(ERROR_ACCESS_DENIED);
  return true;
}

// Waits until the mutex is free. This file is not the "lock" file that LockServiceDatabase hands
// out: the mutex protects single calls, the other is held by a client for as long as it likes.
std::optional<FileLock> lock_database(const std::string& db) {
  return FileLock::acquire(db + "/mutex", LOCK_EX);
}

// A service handle's record, read under the database mutex.
struct LockedService {
  // Held for as long as this struct lives. Callers that must wait for the service end it early, by
  // reset() or by leaving the scope.
  FileLock mutex;
  std::string folder;
  ServiceRecord record;
};

// The common start of calls on a service handle: checks the right, takes the mutex, reads the
// record and makes sure it is still the one the handle was opened for. A record marked as deleted
// is returned too; callers that must refuse it test `deleted` themselves.
std::optional<LockedService> lock_service(SC_HANDLE h, DWORD right) {
  if (!check_handle(h, false, right)) return std::nullopt;
  std::optional<FileLock> mutex = lock_database(h->db);
  if (!mutex) return std::nullopt;
  std::string folder = scmdb::service_folder(h->db, h->key);
  ServiceRecord record;
  if (!scmdb::read_record(folder, record)) {
    // The service existed when the handle was made, so a record that is missing now means it was
    // deleted since.
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return std::nullopt;
  }
  // The same key with another uid is a newer service of that name; for this handle its own service
  // is gone.
  if (record.uid != h->uid) {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return std::nullopt;
  }
  return LockedService{std::move(*mutex), folder, record};
}

// Folds case for ASCII letters only: "Spooler" equals "SPOOLER", while bytes from 0x80 up must
// match exactly, so accented letters in different case count as different.
bool equal_ignoring_ascii_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x < 0x80 && y < 0x80) {
      if (std::tolower(x) != std::tolower(y)) return false;
    } else if (x != y) {
      return false;
    }
  }
  return true;
}

// Reads the record of each entry in the services folder, skipping those that cannot be read; a
// folder that cannot be opened gives an empty list. The caller holds the database mutex so that
// the list does not change meanwhile.
std::vector<ServiceRecord> all_records(const std::string& db) {
  std::vector<ServiceRecord> records;
  DIR* dir = opendir((db + "/services").c_str());
  if (dir == nullptr) return records;
  while (dirent* e = readdir(dir)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    ServiceRecord r;
    if (scmdb::read_record(scmdb::service_folder(db, n), r)) records.push_back(r);
  }
  closedir(dir);
  return records;
}

// Joins process id, time in nanoseconds and a counter, as in "412-1700000000000000000-0". The
// process id keeps two processes apart at the same instant, the counter two calls in one process
// that read the same time.
std::string new_uid() {
  static std::atomic<unsigned> counter{0};
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(getpid()) + "-" +
         std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + "-" +
         std::to_string(counter++);
}

bool valid_start_type(DWORD t) {
  return t == SERVICE_AUTO_START || t == SERVICE_DEMAND_START || t == SERVICE_DISABLED;
}
bool valid_service_type(DWORD t) {
  return t == SERVICE_WIN32_OWN_PROCESS || t == SERVICE_WIN32_SHARE_PROCESS;
}
bool empty_text(const char* s) { return s == nullptr || *s == '\0'; }

bool valid_display_name(const std::string& ansi) {
  return !scmdb::has_control_character(ansi) &&
         scmdb::character_count(ansi) <= kMaxServiceNameCharacters;
}

// Takes backend and database from the manager handle, not from the current settings, so a later
// change of the folder setting does not touch it. The caller owns the handle and gives it back
// through CloseServiceHandle.
SC_HANDLE new_service_handle(SC_HANDLE manager, const std::string& key, const std::string& uid,
                             DWORD access) {
  auto* h = new ScHandleData;
  h->is_manager = false;
  h->backend = manager->backend;
  const std::string& db = manager->db;
  h->access = map_service_access(access);
  h->db = db;
  h->key = key;
  h->uid = uid;
  register_object(h);
  return h;
}

// Closes descriptors from 3 up except the three given, by closing the gaps between them in sorted
// order. With 4, 7 and 9 kept it closes 3, then 5 to 6, then 8, then 10 and up. The kept ones must
// be 3 or higher, as a lower one would move the next gap down into the standard streams. It
// allocates nothing, since it runs between fork and exec.
void close_range_except(int a, int b, int c) {
  int keep[3] = {a, b, c};
  std::sort(keep, keep + 3);
  unsigned from = 3;
  for (int fd : keep) {
    if (static_cast<unsigned>(fd) > from) close_range(from, static_cast<unsigned>(fd) - 1, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  close_range(from, ~0U, 0);
}

// Reads exactly `size` bytes, going on after short reads and interrupting signals. False on an
// error and also when the other end closes first, which StartServiceA relies on to learn that an
// exec succeeded.
bool read_full(int fd, void* buf, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, static_cast<char*>(buf) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Waits for `fd` to become readable; false on timeout.
bool wait_readable(int fd, int timeout_ms) {
  // The deadline is fixed once, so signals that interrupt poll do not lengthen the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // A negative timeout would make poll wait without limit; zero gives one last look.
    if (left < 0) left = 0;
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left));
    // Also reached when the other end has closed; the read that follows then finds the end of the
    // stream.
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Kills what is left of a failed start and stores the service as stopped with `exit_code`. The
// caller must have released the database mutex, because it is taken again here and the call would
// wait for itself.
void mark_start_failed(const std::string& db, const std::string& folder, pid_t pid,
                       unsigned long long start_time, DWORD type, DWORD exit_code) {
  // The start time shows that the id still belongs to the process that was started and has not
  // been reused. The negative id signals its whole process group, which it leads since its
  // setsid().
  if (start_time != 0 && scmdb::process_start_time(pid) == start_time) kill(-pid, SIGKILL);
  std::optional<FileLock> mutex = lock_database(db);
  StatusRecord s;
  s.status.dwServiceType = type;
  s.status.dwCurrentState = SERVICE_STOPPED;
  s.status.dwWin32ExitCode = exit_code;
  scmdb::write_status(folder, s);
}

// The service's status through its backend: the stored status with the
// liveness rule, and under systemd what systemd says of the unit.  False with
// the last error set when systemd cannot be asked.
bool service_status(SC_HANDLE h, const LockedService& s, SERVICE_STATUS& out) {
  // Needed under both backends: it is the answer itself for a folder database, and one of the
  // inputs of status_from under systemd.
  StatusRecord stored = scmdb::current_status(s.folder, s.record.type);
  if (h->backend == Backend::Folder) {
    out = stored.status;
    return true;
  }
  std::optional<systemd::UnitState> unit = systemd::query_unit(h->key);
  if (!unit) return false;
  out = systemd::status_from(*unit, stored, s.record.type);
  return true;
}

// Removes a deleted service's record, and its unit under systemd.
void remove_service(SC_HANDLE h, const std::string& folder) {
  if (h->backend == Backend::Systemd) systemd::remove_unit(h->key);
  scmdb::remove_service_folder(folder);
}

}  // namespace

// Affects managers opened from now on; open handles keep the folder they started with. An empty
// string hands the choice back to the environment variable and the default.
void set_service_database_folder(const std::string& native_folder) {
  std::lock_guard<std::mutex> lock(folder_mutex);
  folder_setting() = native_folder;
}

// The folder set by the program comes first, then the environment variable, then the fixed
// default. A variable that is set but empty counts as unset.
std::string service_database_folder() {
  {
    std::lock_guard<std::mutex> lock(folder_mutex);
    if (!folder_setting().empty()) return folder_setting();
  }
  const char* env = std::getenv(scmdb::kDatabaseVariable);
  if (env != nullptr && *env != '\0') return env;
  return "/var/lib/service-manager";
}

// Opens the local manager only: a machine name must be null or empty, and the one database name
// accepted is "ServicesActive".
SC_HANDLE OpenSCManagerA(const char* machine, const char* database, DWORD desired_access) {
  if (!empty_text(machine) ||
      (!empty_text(database) && std::strcmp(database, "ServicesActive") != 0)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  std::string db = service_database_folder();
  // The path is kept in handles and passed on to services, which are started with "/" as their
  // current folder, so a relative path would mean another place there.
  if (db.empty() || db[0] != '/') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  // Decided once here and copied to each service handle opened from this manager, so one service
  // is not handled by two backends through the same manager.
  std::optional<Backend> backend = systemd::current_backend();
  if (!backend) return nullptr;
  if (!scmdb::ensure_layout(db)) return nullptr;
  auto* h = new ScHandleData;
  h->is_manager = true;
  h->backend = *backend;
  h->access = map_manager_access(desired_access);
  h->db = db;
  register_object(h);
  return h;
}

// Checks everything that can be refused before it writes anything, then creates folder, record and
// unit in that order, and takes them back if a later step fails.
SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* service_name, const char* display_name,
                         DWORD desired_access, DWORD service_type, DWORD start_type,
                         DWORD error_control, const char* binary_path, const char* group,
                         DWORD* tag_id, const char* dependencies, const char* account,
                         const char* password) {
  if (!check_handle(manager, true, SC_MANAGER_CREATE_SERVICE)) return nullptr;
  if (service_name == nullptr) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  std::optional<std::string> key = scmdb::service_key(service_name);
  if (!key) return nullptr;
  std::string display = empty_text(display_name) ? service_name : display_name;
  if (!valid_display_name(display)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // Load order groups, tags, dependencies, accounts and passwords are not supported, so they must
  // be null or empty (the tag pointer null) instead of being silently ignored.
  if (!valid_service_type(service_type) || !valid_start_type(start_type) ||
      error_control > SERVICE_ERROR_CRITICAL || empty_text(binary_path) ||
      std::strlen(binary_path) > kMaxBinaryPath || !empty_text(group) ||
      tag_id != nullptr || !empty_text(dependencies) || !empty_text(account) ||
      !empty_text(password)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Held until the function returns, so two callers cannot both find the same name free and create
  // it.
  std::optional<FileLock> mutex = lock_database(manager->db);
  if (!mutex) return nullptr;
  std::string folder = scmdb::service_folder(manager->db, *key);
  ServiceRecord existing;
  // (A shortened key of another name would be a digest collision: the
  // folder is taken all the same.)
  if (scmdb::read_record(folder, existing)) {
    // A service marked as deleted keeps its name until its record is removed, which happens after
    // it has stopped.
    SetLastError(existing.deleted ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  // Names and display names share one space. With a service "Log" shown as "Event Log", a new
  // service shown as "log" is refused, and so is one named "event log". Name against name needs no
  // test here, as the folder lookup above covers it.
  for (const ServiceRecord& other : all_records(manager->db)) {
    if (equal_ignoring_ascii_case(other.display_name, display) ||
        equal_ignoring_ascii_case(other.name, display) ||
        equal_ignoring_ascii_case(other.display_name, service_name)) {
      SetLastError(ERROR_DUPLICATE_SERVICE_NAME);
      return nullptr;
    }
  }
  if (manager->backend == Backend::Systemd) {
    // A unit of that name that is not ours (a system service) is not replaced.
    std::optional<systemd::UnitState> unit = systemd::query_unit(*key);
    if (!unit) return nullptr;
    if (unit->load_state != "not-found") {
      SetLastError(ERROR_SERVICE_EXISTS);
      return nullptr;
    }
  }
  scmdb::remove_service_folder(folder);  // leftovers of a record that could not be read
  if (mkdir(folder.c_str(), 0700) != 0) {
    fail_with_errno();
    return nullptr;
  }
  ServiceRecord r;
  r.uid = new_uid();
  r.name = service_name;
  r.display_name = display;
  r.type = service_type;
  r.start_type = start_type;
  r.error_control = error_control;
  r.binary_path = binary_path;
  bool made = scmdb::write_record(folder, r);
  if (made && manager->backend == Backend::Systemd) {
    made = systemd::install_unit(r, manager->db, *key) &&
           (start_type != SERVICE_AUTO_START || systemd::set_unit_enabled(*key, true));
    // The cleanup calls may change the last error, so the cause of the failure is saved first and
    // put back after; the same is done for the folder below.
    if (!made) {
      DWORD err = GetLastError();
      systemd::remove_unit(*key);
      SetLastError(err);
    }
  }
  if (!made) {
    DWORD err = GetLastError();
    scmdb::remove_service_folder(folder);
    SetLastError(err);
    return nullptr;
  }
  return new_service_handle(manager, *key, r.uid, desired_access);
}

// A service marked as deleted can still be opened, so that a client can stop it and follow its
// status until it is gone.
SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* service_name, DWORD desired_access) {
  if (!check_handle(manager, true, SC_MANAGER_CONNECT)) return nullptr;
  if (service_name == nullptr) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  std::optional<std::string> key = scmdb::service_key(service_name);
  if (!key) return nullptr;
  std::optional<FileLock> mutex = lock_database(manager->db);
  if (!mutex) return nullptr;
  ServiceRecord r;
  if (!scmdb::read_record(scmdb::service_folder(manager->db, *key), r)) return nullptr;
  // Long names have shortened keys, so another name could lead to the same folder; the stored name
  // settles it.
  if (!equal_ignoring_ascii_case(r.name, service_name)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  return new_service_handle(manager, *key, r.uid, desired_access);
}

// The handle leaves the registry before it is freed, so is_live never vouches for freed memory.
// Service handles stay usable after their manager is closed, because they hold their own copies of
// database and backend.
BOOL CloseServiceHandle(SC_HANDLE handle) {
  if (handle == nullptr || !unregister_object(handle)) return fail_with(ERROR_INVALID_HANDLE);
  delete handle;
  return TRUE;
}

// Returns at once with failure when someone else holds the lock. Holding it keeps StartServiceA
// from starting services, but not configuration changes or queries, which use the mutex alone.
SC_LOCK LockServiceDatabase(SC_HANDLE manager) {
  if (!check_handle(manager, true, SC_MANAGER_LOCK)) return nullptr;
  std::optional<FileLock> lock = FileLock::acquire(manager->db + "/lock", LOCK_EX | LOCK_NB);
  if (!lock) return nullptr;
  auto* l = new ScLockData;
  // Takes the descriptor out of the FileLock, whose destructor would otherwise give up the lock on
  // return.
  l->fd = lock->release();
  register_object(l);
  return l;
}

BOOL UnlockServiceDatabase(SC_LOCK lock) {
  if (lock == nullptr || !unregister_object(lock)) return fail_with(ERROR_INVALID_SERVICE_LOCK);
  close(lock->fd);
  delete lock;
  return TRUE;
}

// Removes a stopped service at once. A service in any other state is just marked, and
// QueryServiceStatus removes it when it finds it stopped.
BOOL DeleteService(SC_HANDLE service) {
  std::optional<LockedService> s = lock_service(service, DELETE);
  if (!s) return FALSE;
  if (s->record.deleted) return fail_with(ERROR_SERVICE_MARKED_FOR_DELETE);
  SERVICE_STATUS status{};
  if (!service_status(service, *s, status)) return FALSE;
  if (status.dwCurrentState == SERVICE_STOPPED) {
    remove_service(service, s->folder);
    return TRUE;
  }
  s->record.deleted = true;
  // Keeps systemd from starting a deleted service at the next boot. This comes before the record
  // is written, so a failure here leaves the service unmarked on disk.
  if (service->backend == Backend::Systemd && !systemd::set_unit_enabled(service->key, false)) {
    return FALSE;
  }
  return scmdb::write_record(s->folder, s->record);
}

// SERVICE_NO_CHANGE and null pointers leave a setting as it is. An empty binary path is an error,
// while an empty display name resets it to the service name.
BOOL ChangeServiceConfigA(SC_HANDLE service, DWORD service_type, DWORD start_type,
                          DWORD error_control, const char* binary_path,
                          const char* load_order_group, DWORD* tag_id, const char* dependencies,
                          const char* account, const char* password, const char* display_name) {
  if ((service_type != SERVICE_NO_CHANGE && !valid_service_type(service_type)) ||
      (start_type != SERVICE_NO_CHANGE && !valid_start_type(start_type)) ||
      (error_control != SERVICE_NO_CHANGE && error_control > SERVICE_ERROR_CRITICAL) ||
      (binary_path != nullptr && (*binary_path == '\0' || std::strlen(binary_path) > kMaxBinaryPath)) ||
      load_order_group != nullptr || tag_id != nullptr || dependencies != nullptr ||
      account != nullptr || password != nullptr ||
      (display_name != nullptr && *display_name != '\0' && !valid_display_name(display_name))) {
    return fail_with(ERROR_INVALID_PARAMETER);
  }
  std::optional<LockedService> s = lock_service(service, SERVICE_CHANGE_CONFIG);
  if (!s) return FALSE;
  if (s->record.deleted) return fail_with(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (service_type != SERVICE_NO_CHANGE) s->record.type = service_type;
  // Kept to tell below whether the start type really changes.
  const DWORD old_start = s->record.start_type;
  if (start_type != SERVICE_NO_CHANGE) s->record.start_type = start_type;
  if (error_control != SERVICE_NO_CHANGE) s->record.error_control = error_control;
  if (binary_path != nullptr) s->record.binary_path = binary_path;
  if (display_name != nullptr) {
    s->record.display_name = *display_name == '\0' ? s->record.name : display_name;
  }
  // A change that no unit can hold is refused before anything is stored.
  if (service->backend == Backend::Systemd &&
      !systemd::unit_text(s->record, service->db, service->key, systemd::unit_folder())) {
    return FALSE;
  }
  if (!scmdb::write_record(s->folder, s->record)) return FALSE;
  if (service->backend == Backend::Folder) return TRUE;
  if (!systemd::install_unit(s->record, service->db, service->key)) return FALSE;
  // Enabling is touched only when the start type differs from the old one; a new path or name
  // alone leaves it as it was.
  if (start_type == SERVICE_NO_CHANGE || start_type == old_start) return TRUE;
  // Only an automatic start enables the unit. Demand start and disabled both leave it disabled at
  // boot, and what tells them apart is the record, which StartServiceA checks.
  return systemd::set_unit_enabled(service->key, start_type == SERVICE_AUTO_START);
}

BOOL ChangeServiceConfig2A(SC_HANDLE service, DWORD info_level, void* info) {
  if (info_level != SERVICE_CONFIG_DESCRIPTION) {
    // The handle is checked even for an unsupported level, so that a bad handle is reported as
    // such.
    if (!check_handle(service, false, SERVICE_CHANGE_CONFIG)) return FALSE;
    return fail_with(ERROR_INVALID_LEVEL);
  }
  if (info == nullptr) return fail_with(ERROR_INVALID_PARAMETER);
  std::optional<LockedService> s = lock_service(service, SERVICE_CHANGE_CONFIG);
  if (!s) return FALSE;
  if (s->record.deleted) return fail_with(ERROR_SERVICE_MARKED_FOR_DELETE);
  const char* text = static_cast<SERVICE_DESCRIPTIONA*>(info)->lpDescription;
  // A null text means no change and succeeds; an empty text clears the description.
  if (text == nullptr) return TRUE;
  if (std::strlen(text) > kMaxServiceDescription) return fail_with(ERROR_INVALID_PARAMETER);
  s->record.description = text;
  return scmdb::write_record(s->folder, s->record);
}

// Copies the fields while the mutex is held, so they all belong to one state of the record. It
// also works on a service marked as deleted.
BOOL QueryServiceConfigA(SC_HANDLE service, ServiceConfig* config) {
  if (config == nullptr) return fail_with(ERROR_INVALID_PARAMETER);
  std::optional<LockedService> s = lock_service(service, SERVICE_QUERY_CONFIG);
  if (!s) return FALSE;
  config->service_name = s->record.name;
  config->display_name = s->record.display_name;
  config->binary_path = s->record.binary_path;
  config->description = s->record.description;
  config->service_type = s->record.type;
  config->start_type = s->record.start_type;
  config->error_control = s->record.error_control;
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  if (status == nullptr) return fail_with(ERROR_INVALID_PARAMETER);
  std::optional<LockedService> s = lock_service(service, SERVICE_QUERY_STATUS);
  if (!s) return FALSE;
  if (!service_status(service, *s, *status)) return FALSE;
  // Completes a deletion that DeleteService had to put off. This call still reports the stopped
  // state; later ones on the handle fail with ERROR_SERVICE_MARKED_FOR_DELETE.
  if (status->dwCurrentState == SERVICE_STOPPED && s->record.deleted) {
    remove_service(service, s->folder);
  }
  return TRUE;
}

// Returns TRUE once the service's dispatcher has reported (folder backend), or once systemctl has,
// or a new service process is seen (systemd). Start arguments are not supported, so `argc` must be
// 0.
BOOL StartServiceA(SC_HANDLE service, DWORD argc, const char** argv) {
  if (argc != 0) return fail_with(ERROR_INVALID_PARAMETER);
  std::optional<LockedService> s = lock_service(service, SERVICE_START);
  if (!s) return FALSE;
  if (s->record.deleted) return fail_with(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (s->record.start_type == SERVICE_DISABLED) return fail_with(ERROR_SERVICE_DISABLED);
  {
    // Fails while a client holds LockServiceDatabase, even one in this same process. The probe is
    // shared, so simultaneous starts do not refuse each other, and it ends with this block.
    std::optional<FileLock> probe = FileLock::acquire(service->db + "/lock", LOCK_SH | LOCK_NB);
    if (!probe) return FALSE;
  }
  if (service->backend == Backend::Systemd) {
    SERVICE_STATUS status{};
    if (!service_status(service, *s, status)) return FALSE;
    if (status.dwCurrentState != SERVICE_STOPPED) return fail_with(ERROR_SERVICE_ALREADY_RUNNING);
    std::optional<std::string> unit = systemd::unit_name(service->key);
    if (!unit) return FALSE;
    // Folder and type are copied because s.reset() below frees the record along with the mutex.
    const std::string folder = s->folder;
    const DWORD type = s->record.type;
    // The process id left by an earlier run, or 0. After a failed systemctl, an id that went from
    // 0 to 812 shows that a new service process did run; 812 both times shows that none did.
    pid_t before = scmdb::current_status(folder, type).pid;
    s.reset();  // the service needs the database mutex for its own reports
    // "systemctl start" returns once the service runs, or has ended.  A
    // service that ran and reported its own failed start was started.
    if (systemd::systemctl({"start", *unit})) return TRUE;
    DWORD err = GetLastError();
    std::optional<FileLock> mutex = lock_database(service->db);
    pid_t after = scmdb::current_status(folder, type).pid;
    if (after != 0 && after != before) return TRUE;
    return fail_with(err);
  }
  StatusRecord current = scmdb::current_status(s->folder, s->record.type);
  if (current.status.dwCurrentState != SERVICE_STOPPED) return fail_with(ERROR_SERVICE_ALREADY_RUNNING);
  // Done before any channel or process exists, so a missing program needs no cleanup.
  std::optional<ResolvedCommand> command = resolve_command_line(s->record.binary_path);
  if (!command) return FALSE;

  // Three channels: `info` carries the service process's id and, when its exec
  // fails, the errno; `go` lets it exec once its status is stored; `ready` is
  // inherited by the service and carries "R" once its dispatcher runs.
  int info[2], go[2], ready[2];
  // Close-on-exec is what makes this channel work: a successful exec closes the write end, and the
  // parent reads the end of the stream instead of an errno.
  if (pipe2(info, O_CLOEXEC) != 0) return fail_with_errno();
  // A socket pair, not a pipe, because send() with MSG_NOSIGNAL needs a socket; a child that has
  // died then gives an error instead of SIGPIPE.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, go) != 0) {
    fail_with_errno();
    close(info[0]);
    close(info[1]);
    return FALSE;
  }
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ready) != 0) {
    fail_with_errno();
    for (int fd : {info[0], info[1], go[0], go[1]}) close(fd);
    return FALSE;
  }
  // The service runs with the same small environment as under systemd, not
  // with that of whoever started it.
  std::vector<std::string> env = service_environment(geteuid());
  env.push_back(std::string(scmdb::kDatabaseVariable) + "=" + service->db);
  env.push_back(std::string(scmdb::kServiceKeyVariable) + "=" + service->key);
  // The number stays valid in the service, since descriptors keep their numbers through fork and
  // exec.
  env.push_back(std::string(scmdb::kStartChannelVariable) + "=" + std::to_string(ready[1]));
  // What the service asks of the manager goes to the manager that started it.
  env.push_back(std::string(systemd::kBackendVariable) + "=folder");
  // These pointers lead into the strings of `env`, so nothing may be added to it from here on.
  // Both arrays are built before the fork because the child must not allocate memory.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (std::string& a : command->args) args.push_back(a.data());
  args.push_back(nullptr);
  const std::vector<std::string>& programs = command->programs;
  std::vector<std::string>& names = command->names;
  // The service's notices (lost log lines, for instance) go where a user can
  // read them; the server it starts gets streams of its own.
  const std::string error_file = s->folder + "/" + scmdb::kServiceErrorFile;

  // Forks twice: the middle process ends at once and is reaped below, so the service is not this
  // process's child and leaves it nothing to reap later.
  pid_t middle = fork();
  if (middle < 0) {
    fail_with_errno();
    for (int fd : {info[0], info[1], go[0], go[1], ready[0], ready[1]}) close(fd);
    return FALSE;
  }
  if (middle == 0) {
    // Only async-signal-safe calls from here on.
    pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    // Makes the service leader of a new session and process group, so mark_start_failed can reach
    // whatever it started through the group.
    setsid();
    if (chdir("/") != 0) _exit(1);
    prepare_child_streams(false);
    // Each start empties the file. A symbolic link is refused and a FIFO without a reader fails at
    // once instead of blocking; if the open fails, standard error stays on /dev/null.
    int error_fd = open(error_file.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_NONBLOCK |
                            O_NOCTTY | O_CLOEXEC,
                        0600);
    if (error_fd >= 0) {
      // The copy on descriptor 2 does not inherit close-on-exec, so it survives into the service.
      dup2(error_fd, 2);
      close(error_fd);
    }
    // Also closes this process's copies of the parent's ends. With its own copy of go[0] open, the
    // read below would never see the end of the stream if the parent died.
    close_range_except(info[1], go[1], ready[1]);
    // The one channel that must outlive the exec, for the dispatcher to report on.
    fcntl(ready[1], F_SETFD, 0);
    pid_t me = getpid();
    // The parent knows only the middle process's id, so the service process sends its own.
    if (write(info[1], &me, sizeof me) != static_cast<ssize_t>(sizeof me)) _exit(1);
    char byte;
    // Waits until the parent has stored the status. When the parent closes the channel without
    // sending, or dies, the read returns 0 and the service never runs.
    if (read(go[1], &byte, 1) != 1) _exit(1);
    close(go[1]);
    int err = ENOENT;
    // execve returns only when it fails, so the loop moves on to the next candidate, and the errno
    // of the last one is reported. ENOENT stands when there is no candidate at all.
    for (size_t k = 0; k < programs.size(); ++k) {
      args[0] = names[k].data();
      execve(programs[k].c_str(), args.data(), envp.data());
      err = errno;
    }
    ssize_t ignored = write(info[1], &err, sizeof err);
    (void)ignored;
    _exit(127);
  }
  // The parent must drop its copies of the child's ends, or it would never see the end of the
  // stream on `info` and `ready`.
  close(info[1]);
  close(go[1]);
  close(ready[1]);
  waitpid(middle, nullptr, 0);
  pid_t pid = 0;
  // The stream ends without an id when the second fork or a step before the write failed.
  if (!read_full(info[0], &pid, sizeof pid) || pid <= 0) {
    for (int fd : {info[0], go[0], ready[0]}) close(fd);
    return fail_with(ERROR_NOT_ENOUGH_MEMORY);
  }
  StatusRecord pending;
  pending.status.dwServiceType = s->record.type;
  // Stored while the mutex is still held and before the exec, so another start finds the service
  // pending and is refused.
  pending.status.dwCurrentState = SERVICE_START_PENDING;
  pending.status.dwWaitHint = 2000;
  pending.pid = pid;
  pending.start_time = scmdb::process_start_time(pid);
  const DWORD type = s->record.type;
  const std::string folder = s->folder;
  bool stored = scmdb::write_status(folder, pending);
  DWORD store_error = GetLastError();
  // Without this byte the child exits by itself when the channel is closed.
  if (stored) send(go[0], "g", 1, MSG_NOSIGNAL);
  close(go[0]);
  s.reset();  // the service needs the database mutex for its own reports
  if (!stored) {
    kill(pid, SIGKILL);
    for (int fd : {info[0], ready[0]}) close(fd);
    return fail_with(store_error);
  }
  int exec_errno = 0;
  // Blocks until the exec is decided: a whole errno means that it failed, the end of the stream
  // that the channel was closed without one.
  bool exec_failed = read_full(info[0], &exec_errno, sizeof exec_errno);
  close(info[0]);
  if (exec_failed) {
    close(ready[0]);
    DWORD err = error_from_errno(exec_errno);
    mark_start_failed(service->db, folder, pid, pending.start_time, type, err);
    return fail_with(err);
  }
  char answer = 0;
  // A service that dies early closes its end, so this fails at once and does not use up the whole
  // timeout.
  bool started = wait_readable(ready[0], kStartTimeoutMs) && read_full(ready[0], &answer, 1) &&
                 answer == 'R';
  close(ready[0]);
  if (!started) {
    mark_start_failed(service->db, folder, pid, pending.start_time, type,
                      ERROR_SERVICE_REQUEST_TIMEOUT);
    return fail_with(ERROR_SERVICE_REQUEST_TIMEOUT);
  }
  return TRUE;
}

// Maps the control to the right it needs, checks the state under the mutex, then talks to the
// service without it. `status` is filled even on several failures, so a caller can see the state
// that led to them.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  DWORD right;
  if (control == SERVICE_CONTROL_STOP) {
    right = SERVICE_STOP;
  } else if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) {
    right = SERVICE_PAUSE_CONTINUE;
  } else if (control == SERVICE_CONTROL_INTERROGATE) {
    right = SERVICE_INTERROGATE;
  } else if (control >= 128 && control <= 255) {
    right = SERVICE_USER_DEFINED_CONTROL;
  } else {
    return fail_with(ERROR_INVALID_PARAMETER);
  }
  int folder_fd = -1;
  DWORD type = 0;
  std::string folder;
  {
    std::optional<LockedService> s = lock_service(service, right);
    if (!s) return FALSE;
    type = s->record.type;
    folder = s->folder;
    StatusRecord current = scmdb::current_status(folder, type);
    if (status != nullptr) *status = current.status;
    if (service->backend == Backend::Systemd && control == SERVICE_CONTROL_STOP) {
      // systemd stops the service: it sends SIGTERM to the service process,
      // which then runs its own stop.
      SERVICE_STATUS now{};
      if (!service_status(service, *s, now)) return FALSE;
      if (status != nullptr) *status = now;
      if (now.dwCurrentState == SERVICE_STOPPED) return fail_with(ERROR_SERVICE_NOT_ACTIVE);
      if ((now.dwControlsAccepted & SERVICE_ACCEPT_STOP) == 0) {
        // A running or paused service that does not take a stop refuses it for good; in a pending
        // state it just cannot take it now.
        return fail_with(now.dwCurrentState == SERVICE_RUNNING || now.dwCurrentState == SERVICE_PAUSED
                             ? ERROR_INVALID_SERVICE_CONTROL
                             : ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
      }
      std::optional<std::string> unit = systemd::unit_name(service->key);
      if (!unit) return FALSE;
      s.reset();
      // With --no-block systemctl returns once the stop is queued, so the status read next may
      // still show the service running or stopping.
      if (!systemd::systemctl({"stop", "--no-block", *unit})) return FALSE;
      // The service may have been removed meanwhile; the caller then keeps the status read before
      // the stop.
      std::optional<LockedService> again = lock_service(service, right);
      if (again && status != nullptr) service_status(service, *again, *status);
      return TRUE;
    }
    if (current.status.dwCurrentState == SERVICE_STOPPED) return fail_with(ERROR_SERVICE_NOT_ACTIVE);
    // Refers to the folder itself, not its name, so the connection goes to the service checked
    // here even though the mutex is released before connecting.
    folder_fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) return fail_with_errno();
  }
  // Takes the mutex anew to read the status after the control, using the copied folder and type
  // since the locked record is gone.
  auto refresh = [&]() {
    std::optional<FileLock> mutex = lock_database(service->db);
    StatusRecord current = scmdb::current_status(folder, type);
    if (status != nullptr) *status = current.status;
    return current.status.dwCurrentState;
  };
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    close(folder_fd);
    return fail_with_errno();
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path is derived from folder_fd, which therefore stays open until connect has returned.
  std::string path = scmdb::control_socket_path(folder_fd);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int rc = connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  close(folder_fd);
  DWORD result = ERROR_SERVICE_REQUEST_TIMEOUT;
  bool answered = false;
  if (rc == 0) {
    // The exchange is one 32-bit number each way in the machine's own byte order: the control code
    // out, an error code back.
    std::uint32_t code = control;
    if (send(sock, &code, sizeof code, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof code) &&
        wait_readable(sock, kControlTimeoutMs)) {
      std::uint32_t reply = 0;
      if (read_full(sock, &reply, sizeof reply)) {
        result = reply;
        answered = true;
      }
    }
  }
  close(sock);
  DWORD state = refresh();
  // No complete answer came. A service that has stopped by now is reported as not active, one that
  // is still there as timed out.
  if (!answered) {
    return fail_with(state == SERVICE_STOPPED ? ERROR_SERVICE_NOT_ACTIVE
                                              : ERROR_SERVICE_REQUEST_TIMEOUT);
  }
  // The service's own refusal is passed on to the caller as the last error.
  if (result != ERROR_SUCCESS) return fail_with(result);
  return TRUE;
}

}  // namespace win
