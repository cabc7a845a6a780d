// The service side of the layer: control channel, handler and status reports.
// The channel and the status file are laid out in service_database.h.
#include "platform/service_dispatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/service_database.h"
#include "platform/systemd_backend.h"

namespace win {

// Runs one service inside its own process: the dispatcher's thread answers controls from a socket
// in the service's folder, while a second thread runs the service's main function. Both share this
// record, a local of the dispatcher that `instance` points to while the service runs. The main
// function must register a handler first, because status reports are refused until then. Each
// report goes to the status file, then into `status` here, which decides which controls are
// admitted. A stopped report wakes the dispatcher, which closes the channel, joins the main thread
// and removes the folder if the service was marked deleted.
struct ServiceStatusHandleData {
  std::string db;
  std::string key;
  bool under_systemd = false;
  std::string folder;
  std::string name;
  DWORD installed_type = SERVICE_WIN32_OWN_PROCESS;
  pid_t pid = 0;
  unsigned long long start_time = 0;
  // An eventfd that SetServiceStatus writes to, so that a stopped report made on another thread
  // ends the dispatcher's endless poll.
  int wake_fd = -1;

  std::mutex mutex;  // guards everything below
  LPHANDLER_FUNCTION handler = nullptr;
  SERVICE_STATUS status{};
  bool registered = false;
};

namespace {

using scmdb::FileLock;

// Guards the two variables below. It is taken before a service's own mutex or the database lock,
// never while holding either; keep that order, or two threads can block each other.
std::mutex instance_mutex;
ServiceStatusHandleData* instance = nullptr;  // the running service of this process
// Never reset, so a second dispatcher call fails even after the first one returned or failed past
// this point.
bool dispatcher_started = false;

bool is_pending(DWORD state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
         state == SERVICE_CONTINUE_PENDING || state == SERVICE_PAUSE_PENDING;
}

// Whether `control` may be delivered now; the error to answer when not.
DWORD admit_control(ServiceStatusHandleData& s, DWORD control) {
  std::lock_guard<std::mutex> lock(s.mutex);
  const SERVICE_STATUS& st = s.status;
  if (st.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  if (s.handler == nullptr) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  bool accepted;
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE: accepted = true; break;
    case SERVICE_CONTROL_STOP: accepted = (st.dwControlsAccepted & SERVICE_ACCEPT_STOP) != 0; break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      accepted = (st.dwControlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE) != 0;
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      accepted = (st.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN) != 0;
      break;
    // User-defined controls have no accept bit: 200 is delivered in any state but stopped once a
    // handler exists, while 100 is refused.
    default: accepted = control >= 128 && control <= 255; break;
  }
  if (accepted) return ERROR_SUCCESS;
  // The same refusal reads differently by state: a stop that is not accepted gets "cannot accept"
  // during start-pending, which may pass, and "invalid control" while running.
  return is_pending(st.dwCurrentState) ? ERROR_SERVICE_CANNOT_ACCEPT_CTRL
                                       : ERROR_INVALID_SERVICE_CONTROL;
}

bool stopped(ServiceStatusHandleData& s) {
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.status.dwCurrentState == SERVICE_STOPPED;
}

// Reads a control from an accepted connection, runs the handler and answers.
void serve_connection(ServiceStatusHandleData& s, int conn) {
  ucred peer{};
  socklen_t len = sizeof peer;
  // The kernel supplies the peer's credentials, so only this process's user or root gets a control
  // through; others are dropped without an answer.
  if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
      (peer.uid != getuid() && peer.uid != 0)) {
    return;
  }
  // Connections are served one at a time on the dispatcher's thread, so a silent caller would hold
  // up all later controls. Each recv waits 5 seconds at most, then fails and ends the connection.
  timeval timeout{5, 0};
  setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::uint32_t control = 0;
  size_t got = 0;
  // A stream may deliver the 4 bytes in pieces, say 1 and then 3, so reading goes on until the
  // code is whole.
  while (got < sizeof control) {
    ssize_t n = recv(conn, reinterpret_cast<char*>(&control) + got, sizeof control - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    got += static_cast<size_t>(n);
  }
  std::uint32_t reply = admit_control(s, control);
  if (reply == ERROR_SUCCESS) {
    LPHANDLER_FUNCTION handler;
    {
      // The lock covers only the copy of the pointer. The handler runs without it because it may
      // call SetServiceStatus, which takes the same mutex and would deadlock.
      std::lock_guard<std::mutex> lock(s.mutex);
      handler = s.handler;
    }
    handler(control);
  }
  // MSG_NOSIGNAL keeps a caller that has already hung up from ending the service with SIGPIPE.
  send(conn, &reply, sizeof reply, MSG_NOSIGNAL);
}

// The record is read again because the service may have been marked deleted while it ran. The
// check and the removal share one hold of the database mutex, and the status must be stopped, so a
// service that was started again in between keeps its folder.
void remove_if_deleted(ServiceStatusHandleData& s) {
  std::optional<FileLock> mutex = FileLock::acquire(s.db + "/mutex", LOCK_EX);
  scmdb::ServiceRecord record;
  if (mutex && scmdb::read_record(s.folder, record) && record.deleted &&
      scmdb::current_status(s.folder, record.type).status.dwCurrentState == SERVICE_STOPPED) {
    if (s.under_systemd) systemd::remove_unit(s.key);
    scmdb::remove_service_folder(s.folder);
  }
}

}  // namespace

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
  if (table == nullptr || table[0].lpServiceName == nullptr || table[0].lpServiceProc == nullptr) {
    return fail_with(ERROR_INVALID_PARAMETER);
  }
  const char* db_env = std::getenv(scmdb::kDatabaseVariable);
  const char* key_env = std::getenv(scmdb::kServiceKeyVariable);
  const char* fd_env = std::getenv(scmdb::kStartChannelVariable);
  // Started by StartServiceA of the folder backend (a start channel), or by
  // systemd from a unit of the systemd backend (no channel: systemd learns
  // through $NOTIFY_SOCKET that the service runs).
  const bool under_systemd = fd_env == nullptr && systemd::started_by_systemd();
  if (db_env == nullptr || key_env == nullptr || (fd_env == nullptr && !under_systemd)) {
    return fail_with(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  }
  long ready_fd = -1;
  if (!under_systemd) {
    char* end = nullptr;
    ready_fd = std::strtol(fd_env, &end, 10);
    struct stat st;
    // The whole text must be a number: "7" passes, "7x" and "" do not. Descriptors 0 to 2 are the
    // standard streams, and the upper bound keeps the casts to int exact.
    if (end == fd_env || *end != '\0' || ready_fd < 3 || ready_fd > 1 << 20 ||
        fstat(static_cast<int>(ready_fd), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      return fail_with(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    }
  } else {
    systemd::notify("");  // takes $NOTIFY_SOCKET out of what the service passes on
  }
  {
    std::lock_guard<std::mutex> lock(instance_mutex);
    if (dispatcher_started) return fail_with(ERROR_SERVICE_ALREADY_RUNNING);
    dispatcher_started = true;
  }
  // The descriptor came through exec and so lacks this flag; without it, programs the service
  // starts would hold the channel open.
  if (ready_fd >= 0) fcntl(static_cast<int>(ready_fd), F_SETFD, FD_CLOEXEC);
  ServiceStatusHandleData s;
  s.db = db_env;
  std::string key = key_env;
  s.key = key;
  s.under_systemd = under_systemd;
  // What this process starts must not take itself for a service.
  unsetenv(scmdb::kServiceKeyVariable);
  unsetenv(scmdb::kStartChannelVariable);
  set_service_database_folder(s.db);
  s.folder = scmdb::service_folder(s.db, key);
  s.pid = getpid();
  // Process ids are reused; together with the start time, the id names this very process in the
  // status file.
  s.start_time = scmdb::process_start_time(s.pid);
  {
    std::optional<FileLock> mutex = FileLock::acquire(s.db + "/mutex", LOCK_EX);
    scmdb::ServiceRecord record;
    if (!mutex || !scmdb::read_record(s.folder, record)) {
      if (ready_fd >= 0) close(static_cast<int>(ready_fd));
      return fail_with(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    }
    s.name = record.name;
    s.installed_type = record.type;
  }
  s.status.dwServiceType = s.installed_type;
  // Set in memory only, not in the status file. Until the first report, controls are therefore
  // refused as for a starting service, and the loop below does not take it for stopped.
  s.status.dwCurrentState = SERVICE_START_PENDING;

  int folder_fd = open(s.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  s.wake_fd = eventfd(0, EFD_CLOEXEC);
  bool ok = folder_fd >= 0 && listener >= 0 && s.wake_fd >= 0;
  if (ok) {
    // A process that was killed leaves its socket file behind, and bind fails on an existing name.
    unlinkat(folder_fd, "control", 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = scmdb::control_socket_path(folder_fd);
    // The copy includes the terminating zero and relies on the short, descriptor-based address
    // fitting sun_path; folder_fd must stay open for that address to work.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ok = bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
         listen(listener, 8) == 0;
  }
  if (!ok) {
    DWORD err = error_from_errno(errno);
    for (int fd : {folder_fd, listener, s.wake_fd, static_cast<int>(ready_fd)}) {
      if (fd >= 0) close(fd);
    }
    return fail_with(err == ERROR_SUCCESS ? ERROR_GEN_FAILURE : err);
  }
  {
    // Must come before the main thread starts, since RegisterServiceCtrlHandlerA fails while
    // `instance` is null.
    std::lock_guard<std::mutex> lock(instance_mutex);
    instance = &s;
  }
  LPSERVICE_MAIN_FUNCTIONA service_main = table[0].lpServiceProc;
  std::string name = s.name;
  // The thread owns a copy of the name, and `mutable` makes it writable, as argv's char* needs.
  std::thread main_thread([service_main, name]() mutable {
    char* argv[] = {name.data(), nullptr};
    service_main(1, argv);
  });
  if (ready_fd >= 0) {
    // Sent only once the socket listens, so a manager that reads the "R" can connect at once.
    send(static_cast<int>(ready_fd), "R", 1, MSG_NOSIGNAL);
    close(static_cast<int>(ready_fd));
  }

  // The eventfd is never read, so a stop reported between this test and poll still makes poll
  // return at once. A stop reported inside a handler ends the loop only after that control was
  // answered.
  while (!stopped(s)) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {s.wake_fd, POLLIN, 0}};
    int rc = poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) {
        serve_connection(s, conn);
        close(conn);
      }
    }
  }
  close(listener);
  unlinkat(folder_fd, "control", 0);
  close(folder_fd);
  // Waits as long as the main function takes, since it may still use the handle, which points to
  // the local `s`.
  main_thread.join();
  remove_if_deleted(s);
  {
    std::lock_guard<std::mutex> lock(instance_mutex);
    instance = nullptr;
  }
  // Closed only after `instance` is cleared: SetServiceStatus holds instance_mutex throughout, so
  // it cannot write to a descriptor that is closed or reused.
  close(s.wake_fd);
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* service_name,
                                                  LPHANDLER_FUNCTION handler) {
  std::lock_guard<std::mutex> lock(instance_mutex);
  if (instance == nullptr || handler == nullptr) {
    SetLastError(instance == nullptr ? ERROR_SERVICE_DOES_NOT_EXIST : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Only a shared-process service has its name checked, ignoring ASCII case; for other types any
  // name passes, even null.
  if (instance->installed_type == SERVICE_WIN32_SHARE_PROCESS &&
      (service_name == nullptr || strcasecmp(service_name, instance->name.c_str()) != 0)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  std::lock_guard<std::mutex> status_lock(instance->mutex);
  instance->handler = handler;
  instance->registered = true;
  return instance;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
  std::lock_guard<std::mutex> lock(instance_mutex);
  // The handle is compared with `instance` before it is dereferenced, so one kept from a finished
  // dispatcher is refused without touching its memory.
  if (handle == nullptr || handle != instance || !handle->registered) {
    return fail_with(ERROR_INVALID_HANDLE);
  }
  if (status == nullptr || status->dwCurrentState < SERVICE_STOPPED ||
      status->dwCurrentState > SERVICE_PAUSED) {
    return fail_with(ERROR_INVALID_PARAMETER);
  }
  scmdb::StatusRecord record;
  record.status = *status;
  record.pid = handle->pid;
  record.start_time = handle->start_time;
  {
    std::optional<FileLock> mutex = FileLock::acquire(handle->db + "/mutex", LOCK_EX);
    if (!mutex) return FALSE;
    // The file comes first: when storing fails, the status in memory stays as it was, and neither
    // systemd nor the dispatcher hears of the report.
    if (!scmdb::write_status(handle->folder, record)) return FALSE;
  }
  {
    std::lock_guard<std::mutex> status_lock(handle->mutex);
    handle->status = *status;
  }
  if (handle->under_systemd) systemd::notify(systemd::notify_message(*status));
  if (status->dwCurrentState == SERVICE_STOPPED) {
    // An eventfd takes writes of exactly 8 bytes. The status was stored above, so the woken loop
    // finds it stopped.
    std::uint64_t one = 1;
    ssize_t ignored = write(handle->wake_fd, &one, sizeof one);
    (void)ignored;
  }
  return TRUE;
}

BOOL record_service_processes(SERVICE_STATUS_HANDLE handle, const std::vector<pid_t>& processes) {
  std::lock_guard<std::mutex> lock(instance_mutex);
  if (handle == nullptr || handle != instance || !handle->registered) {
    return fail_with(ERROR_INVALID_HANDLE);
  }
  if (handle->under_systemd) return TRUE;
  std::vector<ProcessIdentity> identities;
  for (pid_t pid : processes) {
    // Pairs each id with its process's identity, so a later process with a reused id is not taken
    // for it. Of three ids with one already ended, two are recorded.
    if (std::optional<ProcessIdentity> identity = process_identity(pid)) {
      identities.push_back(*identity);
    }
  }
  std::optional<FileLock> mutex = FileLock::acquire(handle->db + "/mutex", LOCK_EX);
  if (!mutex) return FALSE;
  return scmdb::write_processes(handle->folder, identities);
}

}  // namespace win
