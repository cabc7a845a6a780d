// The systemd backend: unit names and files, the status it reports, the
// messages the service process sends, and the controller's operations run
// against a recording systemctl stand-in.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "installation.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/systemd_backend.h"

using testing::ElementsAre;
using namespace testing_support;
using namespace win;

namespace {

// The result is the same with or without a final line break, and an empty text gives no lines.
// Blank lines in between are kept as empty strings.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Each placeholder is searched again from the start until none is left, so a value must not
// contain its own placeholder or the loop would not end.
std::string replaced(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [from, to] : values) {
    for (size_t pos; (pos = text.find(from)) != std::string::npos;) text.replace(pos, from.size(), to);
  }
  return text;
}

// A datagram socket bound at `path`, where the service process sends what it
// tells systemd; -1 when it cannot be made.
int notify_socket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its final zero byte too, which the copy below includes; a path exactly
  // as long as sun_path is therefore refused.
  if (path.size() >= sizeof addr.sun_path) return -1;
  // Close-on-exec keeps this end out of the service process the test starts later, which should
  // reach the socket by its path alone.
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(sock);
    return -1;
  }
  return sock;
}

// The machine's part of a unit's environment: its locale setting and root's
// home folder.
std::map<std::string, std::string> system_environment() {
  // Entries have the form NAME=value, and both prefixes are five characters long, hence substr(5).
  // An entry that is absent adds no value, so its placeholder would stay in the expected text and
  // the comparison would show it.
  std::map<std::string, std::string> values;
  for (const std::string& entry : service_environment(0)) {
    if (entry.rfind("LANG=", 0) == 0) values["@LANG@"] = entry.substr(5);
    if (entry.rfind("HOME=", 0) == 0) values["@HOME@"] = entry.substr(5);
  }
  return values;
}

TEST(SystemdBackend, BackendChoice) {
  struct Case {
    const char* setting;
    bool systemd_runs;
    std::optional<systemd::Backend> backend;
  };
  using systemd::Backend;
  // An explicit "folder" or "systemd" wins over what is running. Unset, empty and "auto" settings
  // follow whether systemd runs. Another word, also one that differs in its capitals, gives no
  // backend rather than a default.
  const Case cases[] = {
      {nullptr, true, Backend::Systemd},  {nullptr, false, Backend::Folder},
      {"", true, Backend::Systemd},       {"auto", false, Backend::Folder},
      {"folder", true, Backend::Folder},  {"systemd", false, Backend::Systemd},
      {"Systemd", true, std::nullopt},    {"scm", false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(systemd::choose_backend(c.setting, c.systemd_runs), c.backend)
        << (c.setting ? c.setting : "(unset)") << " " << c.systemd_runs;
  }
}

TEST(SystemdBackend, UnitNamesAndFiles) {
  EXPECT_EQ(systemd::unit_name("velmora"), "velmora.service");
  // The key escapes bytes with a percent sign, and the unit name turns each such escape into "\x"
  // with the same two digits.
  EXPECT_EQ(systemd::unit_name("odd%20name%E6"), "odd\\x20name\\xE6.service");
  // Names that would pass the file system's limit are cut and end in a digest
  // of the whole key; escapes are never cut in two.
  for (const std::string& key : {std::string(250, 'k'), std::string(251, 'k'),
                                 [] {
                                   std::string k(100, 'k');
                                   for (int i = 0; i < 50; ++i) k += "%E6";
                                   return k;
                                 }()}) {
    std::optional<std::string> name = systemd::unit_name(key);
    ASSERT_TRUE(name) << key;
    EXPECT_LE(name->size(), 255u) << key;
    EXPECT_THAT(*name, testing::MatchesRegex("k+(\\\\xE6)*:[0-9a-f]{64}\\.service")) << *name;
  }
  // Both keys share the same beginning once cut, so the names can differ only through the digest
  // of the whole key.
  EXPECT_NE(systemd::unit_name(std::string(250, 'k')), systemd::unit_name(std::string(251, 'k')));

  // The values hold characters with a meaning in unit files: percent and dollar signs, quotes,
  // backslashes, blanks and a line break in the display name. The golden file fixes how each one
  // is written.
  scmdb::ServiceRecord r;
  r.name = "odd name";
  r.display_name = "100% sure\n $HOME x";
  r.binary_path = "\"/opt/a b/svc\" --name=\\\"q\\\" 50% $PATH back\\slash";
  std::optional<std::string> text =
      systemd::unit_text(r, "/var/lib/my db", "odd%20name", "/etc/systemd/system");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, replaced(read_file(std::string(GOLDEN_DIR) + "/odd-names.service"),
                            system_environment()));

  // A line that ends in a backslash goes on in the next line: a display name
  // that ends in one keeps it (systemd drops the blank after it).
  for (const auto& [display, line] : std::vector<std::pair<std::string, std::string>>{
           {"Velmora \\", "Description=Velmora \\ "},
           {"C:\\server\\\\", "Description=C:\\server\\\\ "},
           {"back\\slash", "Description=back\\slash"},
           {"\\", "Description=\\ "}}) {
    r.display_name = display;
    std::optional<std::string> unit = systemd::unit_text(r, "/db", "k", "/u");
    ASSERT_TRUE(unit) << display;
    EXPECT_THAT(lines_of(*unit), testing::Contains(line)) << display;
  }

  // A line break in the command could add directives of its own: refused.
  r.binary_path = "/opt/svc \"a\nExecStartPre=/bin/evil\"";
  EXPECT_FALSE(systemd::unit_text(r, "/db", "k", "/u"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(SystemdBackend, StatusFromSystemdAndTheStoredStatus) {
  // Builds the report a service process would have stored, in the order state, pid, accepted
  // controls, exit code, wait hint. Those left out are 0.
  auto stored = [](DWORD state, pid_t pid, DWORD accepted = 0, DWORD exit = 0, DWORD hint = 0) {
    scmdb::StatusRecord r;
    r.status.dwCurrentState = state;
    r.status.dwControlsAccepted = accepted;
    r.status.dwWin32ExitCode = exit;
    r.status.dwWaitHint = hint;
    r.pid = pid;
    return r;
  };
  const DWORD all = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;
  struct Case {
    const char* label;
    systemd::UnitState unit;
    scmdb::StatusRecord own;
    DWORD state, accepted, exit, hint;
  };
  // The unit's state decides and the stored report fills in details while its pid matches. With
  // pid 43 in the unit and 42 in the report, the paused state is ignored: the result is running
  // and accepts just a stop. A report of stopped during "deactivating" still gives stop pending,
  // and a unit that failed while its last report said running gives ERROR_PROCESS_ABORTED.
  const Case cases[] = {
      {"running as reported", {"active", 42, "loaded"}, stored(SERVICE_RUNNING, 42, all), SERVICE_RUNNING, all, 0, 0},
      {"paused as reported", {"active", 42, "loaded"}, stored(SERVICE_PAUSED, 42, all), SERVICE_PAUSED, all, 0, 0},
      {"report of an older process", {"active", 43, "loaded"}, stored(SERVICE_PAUSED, 42, all), SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0},
      {"starting", {"activating", 42, "loaded"}, stored(SERVICE_START_PENDING, 42, 0, 0, 5000), SERVICE_START_PENDING, 0, 0, 5000},
      {"stopping with its hint", {"deactivating", 42, "loaded"}, stored(SERVICE_STOP_PENDING, 42, 0, 0, 9000), SERVICE_STOP_PENDING, 0, 0, 9000},
      {"stopping after its last report", {"deactivating", 42, "loaded"}, stored(SERVICE_STOPPED, 42, all), SERVICE_STOP_PENDING, 0, 0, 0},
      {"stopped with its exit code", {"inactive", 0, "loaded"}, stored(SERVICE_STOPPED, 42, all, ERROR_SERVICE_SPECIFIC_ERROR), SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, 0},
      {"ended without a report", {"failed", 0, "loaded"}, stored(SERVICE_RUNNING, 0), SERVICE_STOPPED, 0, ERROR_PROCESS_ABORTED, 0},
      {"never started", {"inactive", 0, "loaded"}, stored(SERVICE_STOPPED, 0), SERVICE_STOPPED, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SERVICE_STATUS s = systemd::status_from(c.unit, c.own, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(s.dwCurrentState, c.state) << c.label;
    EXPECT_EQ(s.dwControlsAccepted, c.accepted) << c.label;
    EXPECT_EQ(s.dwWin32ExitCode, c.exit) << c.label;
    EXPECT_EQ(s.dwWaitHint, c.hint) << c.label;
  }
}

// A temporary installation whose controller talks to the systemctl stand-in.
class SystemdController : public testing::Test {
 protected:
  void SetUp() override {
    inst.install_programs(CONTROLLER_PROGRAM, FAST_SERVICE_PROGRAM);
    for (const std::string& d : {units(), state()}) mkdir(d.c_str(), 0755);
    inst.env = {{"SERVICE_MANAGER", "systemd"},
                {"SERVICE_SYSTEMD_UNIT_DIR", units()},
                {"SYSTEMCTL_RECORD", record()},
                {"SYSTEMCTL_STATE", state()},
                {"PATH", std::string(SYSTEMCTL_STANDIN_DIR) + ":" + std::getenv("PATH")}};
  }
  std::string units() const { return inst.tmp.path() + "/units"; }
  std::string state() const { return inst.tmp.path() + "/systemctl"; }
  std::string record() const { return inst.tmp.path() + "/systemctl.calls"; }
  // Reading also removes the record, so each call returns just the systemctl runs since the one
  // before. A test that skips a call finds the older runs in its next list.
  std::vector<std::string> calls() {
    std::vector<std::string> c = lines_of(read_file(record()));
    std::remove(record().c_str());
    return c;
  }
  Installation inst;
};

// The exact arguments of a status query, in order; the lists below compare whole command lines, so
// a change in the order of the properties shows up in them.
const char* kShow = "show --property=LoadState --property=ActiveState --property=MainPID velmora.service";

TEST_F(SystemdController, InstallStartStopUninstallThroughSystemctl) {
  auto settings = inst.settings();
  // Automatic start is what adds the "enable" run at the end of the list below.
  settings["auto"] = "y";
  inst.write_config(settings);
  RunResult r = inst.controller({"-install"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // The two messages follow each other without a separator, as the controller prints "velmora
  // Created" with no line end.
  EXPECT_EQ(r.out, "velmora CreatedChanged Service Configuration Successfully\n");
  EXPECT_THAT(calls(), ElementsAre(kShow, "daemon-reload", "daemon-reload", "enable velmora.service"));
  const std::string unit = units() + "/velmora.service";
  // The golden file has placeholders for what differs by machine or by run: locale, home folder,
  // and the program, database and unit folders of this installation.
  EXPECT_EQ(read_file(unit),
            replaced(read_file(std::string(GOLDEN_DIR) + "/velmora.service"),
                     [&] {
                       auto values = system_environment();
                       values.insert({{"@BIN@", inst.bin()}, {"@DB@", inst.db()}, {"@UNITS@", units()}});
                       return values;
                     }()));
  struct stat st;
  ASSERT_EQ(stat(unit.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the owner may write, all others
  // may just read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  r = inst.controller({"-start"});
  EXPECT_EQ(r.err, "service is starting...\nservice started successfully");
  EXPECT_THAT(calls(), ElementsAre(kShow, kShow, "start velmora.service", kShow));
  r = inst.controller({"-start"});
  EXPECT_EQ(r.err, "service is already running");
  // Throws away what the refused second start recorded, so that the next list begins with the
  // stop.
  calls();

  r = inst.controller({"-stop"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "service stop successfully");
  // With --no-block systemctl returns before the unit has stopped, so the controller has to query
  // the state itself, which is the last entry.
  EXPECT_THAT(calls(), ElementsAre(kShow, kShow, "stop --no-block velmora.service", kShow));

  r = inst.controller({"-uninstall"});
  EXPECT_EQ(r.out, "velmora Removed");
  EXPECT_THAT(calls(), ElementsAre(kShow, "disable velmora.service", "daemon-reload"));
  EXPECT_FALSE(file_exists(unit));
  EXPECT_FALSE(file_exists(inst.db() + "/services/velmora"));
}

TEST_F(SystemdController, RefusalsAndFailuresOfSystemctl) {
  inst.write_config(inst.settings());
  // A unit of the same name that is not ours is left alone.
  write_file(state() + "/velmora.service.load", "loaded");
  RunResult r = inst.controller({"-install"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, testing::StartsWith("CreateService failed: The specified service already exists."));
  EXPECT_FALSE(file_exists(units() + "/velmora.service"));
  std::remove((state() + "/velmora.service.load").c_str());

  // A failing reload undoes the installation.
  write_file(state() + "/fail-daemon-reload", "");
  r = inst.controller({"-install"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, testing::StartsWith("CreateService failed: The system service manager "
                                         "(systemctl) refused the request."));
  EXPECT_FALSE(file_exists(units() + "/velmora.service"));
  EXPECT_FALSE(file_exists(inst.db() + "/services/velmora"));
  std::remove((state() + "/fail-daemon-reload").c_str());

  // The installation has to succeed this time, since the start and stop checks that follow need a
  // stored service.
  ASSERT_EQ(inst.controller({"-install"}).exit_code, 0);
  write_file(state() + "/fail-start", "");
  r = inst.controller({"-start"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "StartService failed: The system service manager (systemctl) refused the "
                   "request.\r\n\n");
  // A unit running without a report of ours (started by hand) still stops.
  write_file(state() + "/velmora.service.active", "active");
  r = inst.controller({"-stop"});
  EXPECT_EQ(r.err, "service stop successfully");

  // A service that never gets to stopped: the controller gives up in the end
  // (its wait hint plus a margin; this controller's clock runs 100 times faster).
  inst.install_programs(FAST_CONTROLLER_PROGRAM, FAST_SERVICE_PROGRAM);
  write_file(state() + "/stop-hangs", "");
  // Set again because the stop before this one succeeded; without it the controller would find the
  // unit stopped and have nothing to wait for.
  write_file(state() + "/velmora.service.active", "active");
  r = inst.controller({"-stop"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "service stop wait timed out\n");
  EXPECT_EQ(inst.log_messages().back(), "service stop wait timed out");

  // Without systemctl at all.
  inst.env["PATH"] = "/nonexistent";
  r = inst.controller({"-start"});
  EXPECT_EQ(r.out, "QueryServiceStatus failed: The system cannot find the file specified.\r\n\n");
}

// The service process as systemd runs it: no start channel, its reports go
// to $NOTIFY_SOCKET, and SIGTERM (systemd's stop) runs its stop.
TEST(SystemdServiceProcess, NotifiesSystemdAndStopsOnSigterm) {
  Installation inst;
  inst.install_programs(CONTROLLER_PROGRAM, FAST_SERVICE_PROGRAM);
  inst.write_config(inst.settings());
  ASSERT_EQ(inst.controller({"-install"}).exit_code, 0);  // the record, on the folder backend

  const std::string path = inst.tmp.path() + "/notify";
  // Bound before the service is started, so that its first report already has a receiver;
  // datagrams wait in the socket until they are read.
  int sock = notify_socket(path);
  ASSERT_GE(sock, 0);
  auto next_message = [&]() -> std::string {
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return "<none>";
    char buf[512];
    ssize_t n = recv(sock, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "<none>";
  };

  // Process::create is given just the program, so the service's settings are put into this
  // process's environment to be inherited. They are taken out again right after the launch, before
  // the result is checked, so that a failed launch does not leave them to later tests.
  setenv("SERVICE_MANAGER", "systemd", 1);
  setenv("SERVICE_START_KEY", "velmora", 1);
  setenv("SERVICE_DATABASE_DIR", inst.db().c_str(), 1);
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  std::unique_ptr<Process> service = Process::create(inst.bin() + "/VelmoraServicew");
  for (const char* name : {"SERVICE_START_KEY", "SERVICE_DATABASE_DIR", "NOTIFY_SOCKET"}) unsetenv(name);
  // Set to "folder" and not merely removed: with the variable unset, the choice of backend would
  // depend on whether systemd runs on the machine.
  setenv("SERVICE_MANAGER", "folder", 1);
  ASSERT_NE(service, nullptr);

  // The extension is in microseconds, so this announces five seconds. Reports are compared in the
  // order they arrive: starting, running, stopping, stopped.
  EXPECT_EQ(next_message(), "STATUS=starting\nEXTEND_TIMEOUT_USEC=5000000");
  EXPECT_EQ(next_message(), "READY=1\nSTATUS=running");
  ASSERT_TRUE(wait_until([&] { return file_exists(inst.markers() + "/server.pid"); }));
  // The pid is read while the server is up, so that its end can be checked after the stop.
  pid_t server = static_cast<pid_t>(std::atoi(read_file(inst.markers() + "/server.pid").c_str()));
  ASSERT_EQ(kill(service->id(), SIGTERM), 0);
  EXPECT_THAT(next_message(), testing::StartsWith("STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC="));
  EXPECT_EQ(next_message(), "STOPPING=1\nSTATUS=stopped");
  EXPECT_TRUE(wait_until([&] { return !service->running(); }));
  EXPECT_TRUE(win::living_descendants(getpid()).empty());
  // Signal 0 is not delivered; the call only tests whether the process can be signalled. A result
  // of -1 fits a server that has ended and been reaped.
  EXPECT_EQ(kill(server, 0), -1);
  EXPECT_THAT(inst.log_messages(),
              ElementsAre("velmora Created", "set description ok!", "service is starting...",
                          "service started successfully", "service  stop successfully"));
  close(sock);
}

// A server that ends on its own under systemd: the watcher asks systemd to
// stop the unit (systemd then sends SIGTERM), and the service process runs
// its stop and ends, without waiting for a stopped state that only its own
// end brings.  The unit stopped is the one the service runs as, also when
// conf\vl.xml names another id by then.
TEST(SystemdServiceProcess, ServerEndingOnItsOwnEndsTheServiceAtOnce) {
  // The first round leaves the configuration as it was installed, the second adds another id; both
  // must stop velmora.service and log the same messages.
  for (const std::string& added : {std::string(), std::string("<id>othersvc</id>")}) {
    SCOPED_TRACE("added to vl.xml after -install: " + added);
    Installation inst;
    inst.install_programs(CONTROLLER_PROGRAM, FAST_SERVICE_PROGRAM);
    inst.write_config(inst.settings("die", "0.2"));
    ASSERT_EQ(inst.controller({"-install"}).exit_code, 0);  // the record, on the folder backend
    std::string text = read_file(inst.root() + "/conf/vl.xml");
    // Inserted before the last closing tag, and only after -install, so that the stored record
    // still belongs to "velmora" while the file read at start already holds the added id.
    text.insert(text.rfind("</service>"), added);
    inst.write_raw_config(text);
    const std::string units = inst.tmp.path() + "/units";
    const std::string state = inst.tmp.path() + "/systemctl";
    for (const std::string& d : {units, state}) mkdir(d.c_str(), 0755);

    const std::string path = inst.tmp.path() + "/notify";
    int sock = notify_socket(path);
    ASSERT_GE(sock, 0);

    // Copied into a string because the pointer from getenv may no longer be valid once setenv has
    // changed the variable. The loop after the launch removes PATH with the others, so it has to
    // be put back from this copy.
    const std::string old_path = std::getenv("PATH");
    const std::map<std::string, std::string> service_env = {
        {"SERVICE_MANAGER", "systemd"},
        {"SERVICE_START_KEY", "velmora"},
        {"SERVICE_DATABASE_DIR", inst.db()},
        {"SERVICE_SYSTEMD_UNIT_DIR", units},
        {"NOTIFY_SOCKET", path},
        {"SYSTEMCTL_RECORD", inst.tmp.path() + "/systemctl.calls"},
        {"SYSTEMCTL_STATE", state},
        {"PATH", std::string(SYSTEMCTL_STANDIN_DIR) + ":" + old_path}};
    for (const auto& [name, value] : service_env) setenv(name.c_str(), value.c_str(), 1);
    std::unique_ptr<Process> service = Process::create(inst.bin() + "/VelmoraServicew");
    for (const auto& [name, value] : service_env) unsetenv(name.c_str());
    setenv("PATH", old_path.c_str(), 1);
    setenv("SERVICE_MANAGER", "folder", 1);
    ASSERT_NE(service, nullptr);
    // What systemd knows of the unit it started.
    write_file(state + "/velmora.service.pid", std::to_string(service->id()));
    write_file(state + "/velmora.service.active", "active");

    // Ends well before the controller's wait would have given up (a few
    // seconds on this service's fast clock).
    EXPECT_TRUE(wait_until([&] { return !service->running(); }, 60000));
    EXPECT_THAT(inst.log_messages(),
                ElementsAre("velmora Created", "set description ok!", "service is starting...",
                            "service started successfully",
                            "OpenProcess error failed: The process terminated unexpectedly.\r\n",
                            "service  stop successfully"));
    std::vector<std::string> calls = lines_of(read_file(inst.tmp.path() + "/systemctl.calls"));
    // Counted rather than compared as a list, so the number of status queries may vary, but the
    // stop must be asked for exactly once.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop --no-block velmora.service"), 1);
    EXPECT_TRUE(win::living_descendants(getpid()).empty());
    close(sock);
  }
}

// A program path that no unit can hold is refused before anything is stored,
// at creation and at a change alike.
TEST(SystemdBackend, ProgramPathsNoUnitCanHoldAreRefusedBeforeTheyAreStored) {
  TempDir dir;
  const std::string units = dir.path() + "/units", state = dir.path() + "/systemctl";
  for (const std::string& d : {units, state}) mkdir(d.c_str(), 0755);
  // The service functions are called directly in this process here, so the settings go into its
  // own environment and stay there until the end of the test.
  const std::string old_path = std::getenv("PATH");
  const std::map<std::string, std::string> vars = {
      {"SERVICE_MANAGER", "systemd"},
      {"SERVICE_SYSTEMD_UNIT_DIR", units},
      {"SYSTEMCTL_RECORD", dir.path() + "/calls"},
      {"SYSTEMCTL_STATE", state},
      {"PATH", std::string(SYSTEMCTL_STANDIN_DIR) + ":" + old_path}};
  for (const auto& [name, value] : vars) setenv(name.c_str(), value.c_str(), 1);
  set_service_database_folder(dir.path() + "/db");
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  auto create = [&](const char* name, const std::string& binary) {
    return CreateServiceA(manager, name, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, binary.c_str(), nullptr,
                          nullptr, nullptr, nullptr, nullptr);
  };
  // These cover an apostrophe, a tab, a DEL character, a path that begins with a dash and one that
  // ends in a slash. The blank after \x7F also ends the escape: without it the "b" would be read
  // as a further hexadecimal digit.
  for (const std::string& binary :
       {std::string("\"/opt/it's/svc\""), std::string("\"/opt/a\tb/svc\""),
        std::string("\"/opt/a\x7F b/svc\""), std::string("-svc"), std::string("/opt/svc/")}) {
    EXPECT_EQ(create("bad", binary), nullptr) << binary;
    EXPECT_EQ(GetLastError(), ERROR_UNIT_PROGRAM_PATH) << binary;
    // The error alone is not enough: neither the unit nor the record may exist after the refusal.
    EXPECT_FALSE(file_exists(units + "/bad.service"));
    EXPECT_FALSE(file_exists(dir.path() + "/db/services/bad"));
  }
  SC_HANDLE s = create("good", "\"/opt/my apps/svc\"");
  ASSERT_NE(s, nullptr);
  // SERVICE_NO_CHANGE and the null arguments leave the other settings alone, so the program path
  // is the one thing that can cause the refusal.
  EXPECT_FALSE(ChangeServiceConfigA(s, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                    "\"/opt/it's/svc\"", nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_UNIT_PROGRAM_PATH);
  ServiceConfig config;
  // Read back through the same handle after the refused change: the stored configuration and the
  // unit file must both still hold the first path, so that the two cannot drift apart.
  ASSERT_TRUE(QueryServiceConfigA(s, &config));
  EXPECT_EQ(config.binary_path, "\"/opt/my apps/svc\"");
  EXPECT_THAT(read_file(units + "/good.service"),
              testing::HasSubstr("\nExecStart=\"/opt/my apps/svc\"\n"));
  CloseServiceHandle(s);
  CloseServiceHandle(manager);
  // Undoes the settings for the tests that run later in this process: PATH gets its old value back
  // and the backend returns to the folder one.
  for (const auto& [name, value] : vars) unsetenv(name.c_str());
  setenv("PATH", old_path.c_str(), 1);
  setenv("SERVICE_MANAGER", "folder", 1);
}

}  // namespace
