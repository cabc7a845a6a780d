#include "platform/systemd_backend.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "platform/ansi_text.h"
#include "platform/last_error.h"
#include "platform/process.h"

namespace win::systemd {
namespace {

bool has_control_character(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The program of a unit's command line.  systemd expands specifiers ("%")
// in it but not variables ("$"), takes a leading "@", "-", ":", "+" or "!" for
// a prefix, and refuses a name that holds a quote, an apostrophe, a backslash
// or a control character, whatever the escaping; nullopt with
// ERROR_UNIT_PROGRAM_PATH for such a name.
std::optional<std::string> quoted_program(const std::string& program) {
  if (program.empty() || program.back() == '/' ||
      std::strchr("@-:+!", program[0]) != nullptr) {
    SetLastError(ERROR_UNIT_PROGRAM_PATH);
    return std::nullopt;
  }
  std::string out = "\"";
  for (unsigned char c : program) {
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '\\') {
      SetLastError(ERROR_UNIT_PROGRAM_PATH);
      return std::nullopt;
    }
    if (c == '%') out += '%';
    out += static_cast<char>(c);
  }
  return out + "\"";
}

// One argument of a command line or assignment in a unit file: quoted, with
// backslash, quote, specifier ("%") and variable ("$") characters kept as
// they are.
std::string quoted(const std::string& word, bool in_command) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$' && in_command) {
      out += "$$";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A one-line value (Description=): control characters become blanks and
// specifiers are kept as they are.  A line that ends in a backslash goes on
// in the next line, and the value takes no escapes, so a value that ends in
// one gets a blank after it: the line then ends in the blank, which systemd
// drops from the value.
std::string plain_value(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (c == '%') {
      out += "%%";
    } else {
      out += static_cast<char>(c);
    }
  }
  if (!out.empty() && out.back() == '\\') out += ' ';
  return out;
}

// The file is written under a short name of its own beside `path` and then
// renamed: a unit name may use the file system's whole name limit, so nothing
// can be added to it; a name without a unit suffix is no unit to systemd.
bool write_file_atomically(const std::string& path, const std::string& contents, mode_t mode) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  static std::atomic<unsigned> written{0};
  std::string tmp =
      folder + "/.unit-" + std::to_string(getpid()) + "-" + std::to_string(written++) + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail_with_errno();
  bool ok = fchmod(fd, mode) == 0;
  size_t done = 0;
  while (ok && done < contents.size()) {
    ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  if (!ok || close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    fail_with_errno();
    if (!ok) close(fd);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::string unit_path(const std::string& unit) { return unit_folder() + "/" + unit; }

}  // namespace

std::optional<Backend> choose_backend(const char* setting, bool systemd_runs) {
  if (setting == nullptr || *setting == '\0' || std::strcmp(setting, "auto") == 0) {
    return systemd_runs ? Backend::Systemd : Backend::Folder;
  }
  if (std::strcmp(setting, "systemd") == 0) return Backend::Systemd;
  if (std::strcmp(setting, "folder") == 0) return Backend::Folder;
  return std::nullopt;
}

std::optional<Backend> current_backend() {
  struct stat st;
  bool systemd_runs = lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
  std::optional<Backend> backend = choose_backend(std::getenv(kBackendVariable), systemd_runs);
  if (!backend) SetLastError(ERROR_INVALID_PARAMETER);
  return backend;
}

std::string unit_folder() {
  const char* env = std::getenv(kUnitFolderVariable);
  return env != nullptr && *env != '\0' ? env : kDefaultUnitFolder;
}

std::optional<std::string> unit_name(const std::string& key) {
  std::string name;
  for (char c : key) {
    if (c == '%') {
      name += "\\x";
    } else {
      name += c;
    }
  }
  const std::string suffix = ".service";
  if (name.size() + suffix.size() > scmdb::kMaxFolderName) {
    name = scmdb::shortened_name(name, scmdb::kMaxFolderName - suffix.size(), "\\x");
  }
  return name + suffix;
}

std::optional<std::string> unit_text(const scmdb::ServiceRecord& record, const std::string& db,
                                     const std::string& key, const std::string& units) {
  // The program as the folder backend would start it; a program that is not
  // there (yet) is written as it stands.
  std::vector<std::string> words;
  if (std::optional<ResolvedCommand> resolved = resolve_command_line(record.binary_path)) {
    words = resolved->args;
    words[0] = resolved->programs[0];
  } else {
    std::vector<std::string> split = split_command_line(record.binary_path);
    std::optional<std::string> program = native_path(split[0]);
    if (!program) return std::nullopt;
    words.push_back(*program);
    for (size_t i = 1; i < split.size(); ++i) {
      std::optional<std::string> arg = ansi_to_utf8(split[i]);
      if (!arg) return std::nullopt;
      words.push_back(*arg);
    }
  }
  std::optional<std::string> exec = quoted_program(words[0]);
  if (!exec) return std::nullopt;
  for (size_t i = 1; i < words.size(); ++i) {
    if (has_control_character(words[i])) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return std::nullopt;
    }
    *exec += " " + quoted(words[i], true);
  }
  std::optional<std::string> display = ansi_to_utf8(record.display_name);
  if (!display || has_control_character(db) || has_control_character(units)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return std::nullopt;
  }
  std::string env;
  // The unit runs as root (it names no user).
  std::vector<std::string> assignments = service_environment(0);
  for (const std::string& assignment :
       {std::string(kBackendVariable) + "=systemd",
        std::string(scmdb::kDatabaseVariable) + "=" + db,
        std::string(scmdb::kServiceKeyVariable) + "=" + key,
        std::string(kUnitFolderVariable) + "=" + units}) {
    assignments.push_back(assignment);
  }
  for (const std::string& assignment : assignments) {
    if (has_control_character(assignment)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return std::nullopt;
    }
    env += (env.empty() ? "" : " ") + quoted(assignment, false);
  }
  std::ostringstream out;
  out << "# Written from the service database; every change of the service rewrites it.\n"
      << "[Unit]\n"
      << "Description=" << plain_value(*display) << "\n"
      << "\n"
      << "[Service]\n"
      << "Type=notify\n"
      << "NotifyAccess=main\n"
      << "ExecStart=" << *exec << "\n"
      << "Environment=" << env << "\n"
      << "KillMode=mixed\n"
      << "TimeoutStartSec=infinity\n"
      << "Restart=no\n"
      << "\n"
      << "[Install]\n"
      << "WantedBy=multi-user.target\n";
  return out.str();
}

bool systemctl(const std::vector<std::string>& args, std::string* output) {
  int status = run_and_wait("systemctl", args, output);
  if (status == 0) return true;
  if (status > 0) SetLastError(ERROR_SERVICE_MANAGER_COMMAND);
  return false;
}

bool install_unit(const scmdb::ServiceRecord& record, const std::string& db,
                  const std::string& key) {
  std::optional<std::string> unit = unit_name(key);
  if (!unit) return false;
  std::string units = unit_folder();
  std::optional<std::string> text = unit_text(record, db, key, units);
  if (!text) return false;
  return write_file_atomically(unit_path(*unit), *text, 0644) && systemctl({"daemon-reload"});
}

bool remove_unit(const std::string& key) {
  std::optional<std::string> unit = unit_name(key);
  if (!unit) return false;
  bool disabled = systemctl({"disable", *unit});
  DWORD err = GetLastError();
  if (unlink(unit_path(*unit).c_str()) != 0 && errno != ENOENT) return fail_with_errno();
  if (!systemctl({"daemon-reload"})) return false;
  if (!disabled) SetLastError(err);
  return disabled;
}

bool set_unit_enabled(const std::string& key, bool enabled) {
  std::optional<std::string> unit = unit_name(key);
  if (!unit) return false;
  return systemctl({enabled ? "enable" : "disable", *unit});
}

std::optional<UnitState> query_unit(const std::string& key) {
  std::optional<std::string> unit = unit_name(key);
  if (!unit) return std::nullopt;
  std::string text;
  if (!systemctl({"show", "--property=LoadState", "--property=ActiveState", "--property=MainPID",
                  *unit},
                 &text)) {
    return std::nullopt;
  }
  UnitState state;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (name == "ActiveState") {
      state.active_state = value;
    } else if (name == "LoadState") {
      state.load_state = value;
    } else if (name == "MainPID") {
      state.main_pid = static_cast<pid_t>(std::atol(value.c_str()));
    }
  }
  if (state.active_state.empty()) {
    SetLastError(ERROR_SERVICE_MANAGER_COMMAND);
    return std::nullopt;
  }
  return state;
}

SERVICE_STATUS status_from(const UnitState& unit, const scmdb::StatusRecord& stored,
                           DWORD service_type) {
  SERVICE_STATUS s{};
  s.dwServiceType = service_type;
  const SERVICE_STATUS& own = stored.status;
  bool own_is_current = own.dwCurrentState != SERVICE_STOPPED && stored.pid != 0 &&
                        (unit.main_pid == 0 || stored.pid == unit.main_pid);
  const std::string& a = unit.active_state;
  if (a == "active" || a == "reloading" || a == "activating") {
    if (own_is_current) return own;
    s.dwCurrentState = a == "activating" ? SERVICE_START_PENDING : SERVICE_RUNNING;
    if (s.dwCurrentState == SERVICE_RUNNING) s.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    return s;
  }
  if (a == "deactivating") {
    if (own_is_current && own.dwCurrentState == SERVICE_STOP_PENDING) return own;
    s.dwCurrentState = SERVICE_STOP_PENDING;
    return s;
  }
  // Stopped: with the exit codes the service reported, or as a failure when
  // systemd saw it end without reporting.
  s.dwCurrentState = SERVICE_STOPPED;
  if (own.dwCurrentState == SERVICE_STOPPED) {
    s.dwWin32ExitCode = own.dwWin32ExitCode;
    s.dwServiceSpecificExitCode = own.dwServiceSpecificExitCode;
  } else if (a == "failed") {
    s.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
  }
  return s;
}

bool started_by_systemd() {
  const char* backend = std::getenv(kBackendVariable);
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return backend != nullptr && std::strcmp(backend, "systemd") == 0 && socket != nullptr &&
         *socket != '\0';
}

std::string notify_message(const SERVICE_STATUS& status) {
  // systemd counts its time-outs in microseconds; the wait hint is in ms.
  std::string extend;
  if (status.dwWaitHint != 0) {
    extend = "\nEXTEND_TIMEOUT_USEC=" + std::to_string(1000ull * status.dwWaitHint);
  }
  switch (status.dwCurrentState) {
    case SERVICE_RUNNING: return "READY=1\nSTATUS=running";
    case SERVICE_PAUSED: return "STATUS=paused";
    case SERVICE_START_PENDING: return "STATUS=starting" + extend;
    case SERVICE_STOP_PENDING: return "STOPPING=1\nSTATUS=stopping" + extend;
    case SERVICE_STOPPED: return "STOPPING=1\nSTATUS=stopped";
    default: return "";
  }
}

bool notify(const std::string& message) {
  // Read once: the variable is removed so that the server does not inherit it.
  static std::once_flag once;
  static std::string address;
  std::call_once(once, [] {
    const char* env = std::getenv("NOTIFY_SOCKET");
    if (env != nullptr) address = env;
    unsetenv("NOTIFY_SOCKET");
  });
  if (message.empty()) return true;
  if (address.empty() || address.size() >= sizeof(sockaddr_un::sun_path)) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, address.data(), address.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // an abstract address
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool sent = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr*>(&addr), len) == static_cast<ssize_t>(message.size());
  close(fd);
  return sent;
}

}  // namespace win::systemd
