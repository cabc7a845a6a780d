// The built programs in a temporary installation: controller operations with
// their exact console texts, exit codes and log lines, and the service process
// as the service manager layer runs it.  The service process used here runs on
// a clock 100 times faster than real time, so the fixed waits take
// milliseconds.
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/process.h"

#include "installation.h"
#include "platform/last_error.h"
#include "platform/scm.h"

using testing::ElementsAre;
using testing::HasSubstr;
using namespace testing_support;

namespace {

// Drives an installation from outside: a test writes settings, runs the controller or the service
// program as a child process, and compares exit code, standard output and standard error with
// fixed texts. The same run is then checked from other sides: the service record and state through
// the win calls, the service's log lines, and the files the test server leaves in the marker
// folder. Controller and service are separate processes, so whatever the service or its server
// does in its own time is polled with wait_until before it is compared. Installing has to come
// before starting or stopping, and table-driven tests that install in each round uninstall at its
// end, so the next -install meets no existing service. The later tests follow process ids through
// /proc to prove that a stopped or killed service leaves no server running.
const char* kUsage =
    "\nUsage:\n"
    "VelmoraService  -install|-uninstall|-start|-stop<cmd>\n"
    "  -install<cmd> = Install Velmora Service command. \n"
    "  -uninstall<cmd>  = Remove Velmora Service. \n"
    "  -start<cmd>    = Start Velmora service . \n"
    "  -stop<cmd>    = Stop Velmora service . \n";

// Works on its own copy, so the caller's path keeps its slashes. "/tmp/a/bin" becomes
// "\tmp\a\bin", the form in which the service record holds the program path.
std::string windows_form(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// Reads the service record from inside the test process. The win calls take no folder argument, so
// the installation's database has to be set before the manager is opened. If the service cannot be
// opened, the check is recorded as failed but the function goes on and returns a default
// ServiceConfig, so the caller's own comparisons still run.
win::ServiceConfig query_config(const Installation& inst) {
  win::set_service_database_folder(inst.db());
  win::ServiceConfig config;
  win::SC_HANDLE m = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_CONNECT);
  win::SC_HANDLE s = win::OpenServiceA(m, "velmora", win::SERVICE_QUERY_CONFIG);
  EXPECT_NE(s, nullptr);
  if (s != nullptr) {
    win::QueryServiceConfigA(s, &config);
    win::CloseServiceHandle(s);
  }
  win::CloseServiceHandle(m);
  return config;
}

// Takes the state letter from /proc/<pid>/stat. The program name stands there in parentheses and
// may itself hold blanks or ")", so the search is for the last ")": in "412 (a) b) Z 1" the letter
// two places after it is Z. A zombie counts as gone, because it has ended and merely waits to be
// reaped; so does a pid whose stat text holds no ")".
bool process_gone(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.substr(paren + 2, 1) == "Z";
}

// A text that does not begin with a number gives 0 from atoi, so callers must check for a positive
// id before they use it.
pid_t server_pid(const Installation& inst) {
  return static_cast<pid_t>(std::atoi(read_file(inst.markers() + "/server.pid").c_str()));
}

// GoogleTest builds a new fixture object for each test, so no service, log or marker carries over
// from one TEST_F to the next. Tests that need another controller program or a named installation
// build their own Installation instead.
class EndToEnd : public testing::Test {
 protected:
  void SetUp() override { inst.install_programs(CONTROLLER_PROGRAM, FAST_SERVICE_PROGRAM); }
  Installation inst;
};

// Walks one service through its whole life; each step relies on the state the step before left.
// Repeating -start or -stop in the state already reached is a success with exit code 0, not an
// error.
TEST_F(EndToEnd, InstallStartStopUninstallWithExactTextsAndLog) {
  inst.write_config(inst.settings());
  RunResult r = inst.controller({"-install"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "velmora Created");
  EXPECT_EQ(r.err, "");
  win::ServiceConfig config = query_config(inst);
  // Quoted, as a program path with blanks must be.
  EXPECT_EQ(config.binary_path, "\"" + windows_form(inst.bin() + "/VelmoraServicew.exe") + "\"");
  EXPECT_EQ(config.display_name, "Velmora Server");
  EXPECT_EQ(config.description, "Velmora application server");
  EXPECT_EQ(config.start_type, win::SERVICE_DEMAND_START);
  EXPECT_EQ(config.service_type, win::SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(inst.service_state(), win::SERVICE_STOPPED);

  r = inst.controller({"-start"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "service is starting...\nservice started successfully");
  EXPECT_EQ(inst.service_state(), win::SERVICE_RUNNING);
  // The server writes its log in its own time, so the line may come after the controller has
  // returned.
  EXPECT_TRUE(wait_until([&] { return inst.server_log().find("started") != std::string::npos; }));

  r = inst.controller({"-start"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "service is already running");

  r = inst.controller({"-stop"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "service stop successfully");
  EXPECT_TRUE(wait_until([&] { return inst.service_state() == win::SERVICE_STOPPED; }));
  EXPECT_TRUE(wait_until([&] { return inst.server_log().find("stopped") != std::string::npos; }));
  // The server log also records the run of the configured stop command, which shows that the
  // server was asked to stop and not just killed.
  EXPECT_THAT(inst.server_log(), HasSubstr("stop command"));

  r = inst.controller({"-stop"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "service is already stopped");

  r = inst.controller({"-uninstall"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "velmora Removed");
  // State 0 is none of the service states; here it stands for a service that is no longer
  // installed.
  EXPECT_EQ(inst.service_state(), 0u);

  // The eight lines are two from -install, two from the first -start, and one each from the second
  // -start, both -stop runs and -uninstall. Waiting for the count keeps the comparison from
  // running before the last line is written. The log texts differ from the console texts in their
  // blanks: "service  stop successfully" has two in the middle, and "velmora Removed " ends with
  // one.
  EXPECT_TRUE(wait_until([&] { return inst.log_messages().size() >= 8; }));
  EXPECT_THAT(inst.log_messages(),
              ElementsAre("velmora Created", "set description ok!", "service is starting...",
                          "service started successfully", "service is already running",
                          "service  stop successfully", "service is already stopped",
                          "velmora Removed "));
}

TEST_F(EndToEnd, OptionIsTheFirstArgumentInAnyCase) {
  inst.write_config(inst.settings());
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  };
  // The order matters, since all cases share one installation. The first four must change nothing,
  // "-INSTALL" then creates the service, and "-Stop" needs that service to answer that it is
  // already stopped. In the last case a second option follows and is ignored; had it been taken,
  // the text would be that of a start.
  const Case cases[] = {
      {{}, 1, "", kUsage},
      {{"-installx"}, 1, "", kUsage},
      {{"install"}, 1, "", kUsage},
      {{"x", "-install"}, 1, "", kUsage},
      {{"-INSTALL"}, 0, "velmora Created", ""},
      {{"-Stop", "-start"}, 0, "", "service is already stopped"},
  };
  for (const Case& c : cases) {
    RunResult r = inst.controller(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
  }
}

TEST(EndToEndPaths, OptionInTheProgramPathIsNotTaken) {
  // The installation's name holds the text of an option. If the controller looked for options in
  // its own path as well as in its arguments, -install and -start could be taken for -stop, and
  // the texts below would differ.
  Installation inst("bin-stop");
  inst.install_programs(CONTROLLER_PROGRAM, FAST_SERVICE_PROGRAM);
  inst.write_config(inst.settings());
  EXPECT_EQ(inst.controller({"-install"}).out, "velmora Created");
  RunResult r = inst.controller({"-start"});
  EXPECT_EQ(r.err, "service is starting...\nservice started successfully");
  EXPECT_EQ(inst.controller({"-stop"}).err, "service stop successfully");
}

// A failed creation does not end the run: the controller goes on to apply the settings to the
// service that exists, yet still returns 1.
TEST_F(EndToEnd, InstallingTwiceReportsTheFailureAndStillConfigures) {
  auto settings = inst.settings();
  inst.write_config(settings);
  ASSERT_EQ(inst.controller({"-install"}).exit_code, 0);
  settings["auto"] = "y";
  settings["description"] = "second description";
  inst.write_config(settings);
  RunResult r = inst.controller({"-install"});
  EXPECT_EQ(r.exit_code, 1);
  // The system's message brings its own "\r\n" and the console output adds one more "\n"; the log
  // line has the message without that addition.
  EXPECT_EQ(r.out,
            "CreateService failed: The specified service already exists.\r\n\n"
            "Changed Service Configuration Successfully\n");
  EXPECT_THAT(inst.log_messages(),
              ElementsAre("velmora Created", "set description ok!",
                          "CreateService failed: The specified service already exists.\r\n",
                          "set description ok!", "velmoraChanged Service Configuration Successfully"));
  // Both changed settings have to arrive in the record, which shows that the second run wrote them
  // and did not merely print success.
  win::ServiceConfig config = query_config(inst);
  EXPECT_EQ(config.description, "second description");
  EXPECT_EQ(config.start_type, win::SERVICE_AUTO_START);
}

TEST_F(EndToEnd, AutomaticStartOnlyForExactlyLowerCaseY) {
  for (const auto& [value, expected] :
       std::vector<std::pair<std::string, unsigned>>{{"Y", win::SERVICE_DEMAND_START},
                                                      {"yes", win::SERVICE_DEMAND_START},
                                                      {"y", win::SERVICE_AUTO_START}}) {
    auto settings = inst.settings();
    settings["auto"] = value;
    inst.write_config(settings);
    RunResult r = inst.controller({"-install"});
    EXPECT_EQ(r.exit_code, 0) << value;
    EXPECT_EQ(query_config(inst).start_type, expected) << value;
    // Fatal on failure: a service left installed would make the next -install return 1 for a
    // reason that has nothing to do with the value under test.
    ASSERT_EQ(inst.controller({"-uninstall"}).exit_code, 0);
  }
}

TEST_F(EndToEnd, DatabaseLockHeldByAnotherProcess) {
  auto settings = inst.settings();
  // Asks for automatic start so that the refused change is visible: the record keeps
  // SERVICE_DEMAND_START as long as the lock is held.
  settings["auto"] = "y";
  inst.write_config(settings);
  win::set_service_database_folder(inst.db());
  win::SC_HANDLE manager = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  // The lock belongs to this test process while the controller runs as another one, so the
  // controller meets it as a foreign lock.
  win::SC_LOCK lock = win::LockServiceDatabase(manager);
  ASSERT_NE(lock, nullptr);

  RunResult r = inst.controller({"-install"});
  EXPECT_EQ(r.exit_code, 1);
  // Creating the service works in spite of the lock; only the configuration step after it is
  // refused. "velmora Created" has no line end of its own, so the next text follows directly on
  // the same line.
  EXPECT_EQ(r.out, "velmora CreatedService Configuration could not be changed\n");
  EXPECT_THAT(inst.log_messages(),
              ElementsAre("velmora Created", "velmora Service Configuration could not be changed"));
  EXPECT_EQ(query_config(inst).start_type, win::SERVICE_DEMAND_START);
  EXPECT_EQ(query_config(inst).description, "");

  // The start is refused before a service process runs, so the error text goes to standard output
  // while standard error stops after the first progress line.
  r = inst.controller({"-start"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "StartService failed: The service database is locked.\r\n\n");
  EXPECT_EQ(r.err, "service is starting...\n");

  // The lock is given back before the manager handle it was taken through is closed. The next
  // -install finds the service already there, so just the part of its output about the changed
  // configuration is compared.
  win::UnlockServiceDatabase(lock);
  win::CloseServiceHandle(manager);
  r = inst.controller({"-install"});
  EXPECT_THAT(r.out, HasSubstr("Changed Service Configuration Successfully\n"));
  EXPECT_EQ(query_config(inst).start_type, win::SERVICE_AUTO_START);
}

TEST_F(EndToEnd, SynchronousStartSucceedsOnAFreshSuccessMarker) {
  auto settings = inst.settings("success", "0.2");
  settings["synchronous"] = "y";
  inst.write_config(settings);
  // Markers left from an earlier run decide nothing.
  write_file(inst.markers() + "/state-fail", "");
  // Sets access and modification time to 1000 seconds after the start of 1970, far older than the
  // start under test. A service that looked at the marker's presence alone would report a failed
  // start here.
  utimbuf old{1000, 1000};
  utime((inst.markers() + "/state-fail").c_str(), &old);
  ASSERT_EQ(inst.controller({"-install"}).exit_code, 0);
  RunResult r = inst.controller({"-start"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "service is starting...\nservice started successfully");
  EXPECT_EQ(inst.service_state(), win::SERVICE_RUNNING);
  EXPECT_EQ(inst.controller({"-stop"}).exit_code, 0);
}

TEST_F(EndToEnd, SynchronousStartFailsOnTheFailureMarker) {
  struct Case {
    const char* mode;
    std::vector<std::string> log;
  };
  // A server that reported its failure and runs on is ended, not left behind.
  const Case cases[] = {
      {"fail",
       {"velmora Created", "set description ok!", "service is starting...", "service started failed"}},
      {"fail-stay",
       {"velmora Created", "set description ok!", "service is starting...",
        "kill velmora process successfull", "service started failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto settings = inst.settings(c.mode, "0.1");
    settings["synchronous"] = "y";
    inst.write_config(settings);
    // Each case compares the log from its first line, so the lines of the case before have to go.
    std::remove((inst.logs() + "/log.txt").c_str());
    ASSERT_EQ(inst.controller({"-install"}).exit_code, 0);
    RunResult r = inst.controller({"-start"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "service is starting...\nservice started failed");
    // By Win32 convention the service-specific code counts only when the main exit code is
    // ERROR_SERVICE_SPECIFIC_ERROR, so both are checked.
    unsigned win32 = 0, specific = 0;
    EXPECT_EQ(inst.service_state(&win32, &specific), win::SERVICE_STOPPED);
    EXPECT_EQ(win32, win::ERROR_SERVICE_SPECIFIC_ERROR);
    EXPECT_EQ(specific, 1u);
    EXPECT_TRUE(wait_until([&] { return win::living_descendants(getpid()).empty(); }));
    // Waits for at least the expected count, not exactly that count, because the "fail" case may
    // log a fifth line, which is taken out below before the comparison.
    EXPECT_TRUE(wait_until([&] { return inst.log_messages().size() >= c.log.size(); }));
    std::vector<std::string> log = inst.log_messages();
    // A server that exits right after its failure marker may still be
    // running when the service finds the marker; then the service ends it.
    if (c.log.size() == 4 && log.size() == 5 && log[3] == "kill velmora process successfull")
      log.erase(log.begin() + 3);
    EXPECT_THAT(log, testing::ElementsAreArray(c.log));
    // "stopped" is what the server writes when it obeys the stop command; a failed start must not
    // have gone that way.
    EXPECT_EQ(inst.server_log().find("stopped"), std::string::npos);
    ASSERT_EQ(inst.controller({"-uninstall"}).exit_code, 0);
  }
}

TEST_F(EndToEnd, SynchronousStartTimesOutAndTerminatesTheServer) {
  // In this mode the service finds no marker of either kind, so the timeout decides the start. The
  // log has to show the timeout first, then the end of the server, then the failure.
  auto settings = inst.settings("none");
  settings["synchronous"] = "y";
  settings["timeout"] = "1000";
  inst.write_config(settings);
  ASSERT_EQ(inst.controller({"-install"}).exit_code, 0);
  RunResult r = inst.controller({"-start"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "service is starting...\nservice started failed");
  EXPECT_THAT(inst.log_messages(),
              ElementsAre("velmora Created", "set description ok!", "service is starting...",
                          "starting timeout", "kill velmora process successfull",
                          "service started failed"));
  pid_t pid = server_pid(inst);
  // Without this check an id of 0 would pass the wait below at once, as /proc has no entry for
  // process 0.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wait_until([&] { return process_gone(pid); }));
}

TEST_F(EndToEnd, ServerEndingOnItsOwnStopsTheService) {
  inst.write_config(inst.settings("die", "2"));
  ASSERT_EQ(inst.controller({"-install"}).exit_code, 0);
  RunResult r = inst.controller({"-start"});
  EXPECT_EQ(r.err, "service is starting...\nservice started successfully")
      << testing::PrintToString(inst.log_messages());
  // No controller run asks for this stop, so nothing here has waited for it and the state has to
  // be polled.
  EXPECT_TRUE(wait_until([&] { return inst.service_state() == win::SERVICE_STOPPED; }))
      << testing::PrintToString(inst.log_messages());
  // Two lines come from -install, two from -start, and two from the service after its server has
  // gone: the failed look at the process and the stop that follows.
  EXPECT_TRUE(wait_until([&] { return inst.log_messages().size() >= 6; }));
  EXPECT_THAT(inst.log_messages(),
              ElementsAre("velmora Created", "set description ok!", "service is starting...",
                          "service started successfully",
                          "OpenProcess error failed: The process terminated unexpectedly.\r\n",
                          "service  stop successfully"));
  // The configured stop command is run even though the server's first process has already ended.
  EXPECT_TRUE(wait_until([&] { return inst.server_log().find("stop command") != std::string::npos; }));
}

// The service process reads conf\vl.xml when it starts; an "id" added there
// after -install names no installed service.  When the server ends, the
// service stops the service it runs as, not the one the file names.
TEST_F(EndToEnd, ServerEndingOnItsOwnStopsTheServiceItRunsAs) {
  auto settings = inst.settings("die", "2");
  inst.write_config(settings);
  ASSERT_EQ(inst.controller({"-install"}).exit_code, 0);
  std::string text = read_file(inst.root() + "/conf/vl.xml");
  // Inserts the id just before the last closing tag, so it lies inside the service element. The
  // service was installed as "velmora" from the text without it, so from here on the file and the
  // record name different services.
  text.insert(text.rfind("</service>"), "  <id>othersvc</id>\n");
  inst.write_raw_config(text);
  RunResult r = inst.controller({"-start"});
  EXPECT_EQ(r.err, "service is starting...\nservice started successfully");
  EXPECT_TRUE(wait_until([&] { return inst.service_state() == win::SERVICE_STOPPED; }, 20000))
      << testing::PrintToString(inst.log_messages());
  // Once no descendant is left, neither the service process nor a stop command can write any more,
  // so both logs can be read once below without polling.
  EXPECT_TRUE(wait_until([&] { return win::living_descendants(getpid()).empty(); }, 20000));
  EXPECT_THAT(inst.log_messages(),
              ElementsAre("velmora Created", "set description ok!", "service is starting...",
                          "service started successfully",
                          "OpenProcess error failed: The process terminated unexpectedly.\r\n",
                          "service  stop successfully"));
  EXPECT_THAT(inst.server_log(), HasSubstr("stop command"));
}

// Started by hand, the service program has no manager to connect to. It reports this on standard
// output and in the log, and still returns 0.
TEST_F(EndToEnd, ServiceProcessOutsideTheServiceManager) {
  inst.write_config(inst.settings());
  RunResult r = inst.service_process();
  EXPECT_EQ(r.exit_code, 0);
  const std::string line =
      "StartServiceCtrlDispatcher failed: The service process could not connect to the service "
      "controller.\r\n";
  EXPECT_EQ(r.out, line + "\n");
  EXPECT_THAT(inst.log_messages(), ElementsAre(line));
}

TEST(EndToEndFastController, StartWaitIsBoundedAndStopIsRefusedWhilePending) {
  Installation inst;
  // This service program does not get as far as reporting that it runs, so the controller's wait
  // has to end by its own limit. The fast controller keeps that limit short for the test.
  inst.install_programs(FAST_CONTROLLER_PROGRAM, SILENT_SERVICE_PROGRAM);
  inst.write_config(inst.settings());
  ASSERT_EQ(inst.controller({"-install"}).exit_code, 0);
  RunResult r = inst.controller({"-start"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "service is starting...\nservice start wait timed out\n");
  // Giving up the wait changes nothing in the service: it is still pending, which the next two
  // runs rely on.
  EXPECT_EQ(inst.service_state(), win::SERVICE_START_PENDING);
  // A pending service is neither running nor stopped: -start prints nothing on standard error and
  // returns 0, without claiming that the service runs.
  r = inst.controller({"-start"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  r = inst.controller({"-stop"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "service stop failed: The service cannot accept control messages at this time.\r\n\n");
}

}  // namespace

namespace {

TEST(EndToEndControls, PauseContinueAndInterrogateReachTheRunningService) {
  Installation inst;
  inst.install_programs(CONTROLLER_PROGRAM, FAST_SERVICE_PROGRAM);
  inst.write_config(inst.settings());
  ASSERT_EQ(inst.controller({"-install"}).exit_code, 0);
  ASSERT_EQ(inst.controller({"-start"}).exit_code, 0);
  win::set_service_database_folder(inst.db());
  win::SC_HANDLE m = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_CONNECT);
  win::SC_HANDLE s = win::OpenServiceA(m, "velmora", win::SERVICE_ALL_ACCESS);
  ASSERT_NE(s, nullptr);
  std::vector<win::DWORD> states;
  // Traced through the loop, the states are paused, still paused on the second pause, paused on
  // the query, and running after continue. Repeating a control in the state it leads to is
  // accepted.
  for (win::DWORD control : {win::SERVICE_CONTROL_PAUSE, win::SERVICE_CONTROL_PAUSE,
                             win::SERVICE_CONTROL_INTERROGATE, win::SERVICE_CONTROL_CONTINUE}) {
    win::SERVICE_STATUS st{};
    EXPECT_TRUE(win::ControlService(s, control, &st)) << control;
    // The running service reports the shared-process type in its status, although its record was
    // created with SERVICE_WIN32_OWN_PROCESS.
    EXPECT_EQ(st.dwServiceType, win::SERVICE_WIN32_SHARE_PROCESS);
    EXPECT_EQ(st.dwControlsAccepted, win::SERVICE_ACCEPT_STOP | win::SERVICE_ACCEPT_PAUSE_CONTINUE);
    states.push_back(st.dwCurrentState);
  }
  EXPECT_THAT(states, ElementsAre(win::SERVICE_PAUSED, win::SERVICE_PAUSED, win::SERVICE_PAUSED,
                                  win::SERVICE_RUNNING));
  // The shutdown control is reserved for the system and cannot be sent through ControlService. The
  // error is read directly afterwards, before another win call can replace it.
  EXPECT_FALSE(win::ControlService(s, win::SERVICE_CONTROL_SHUTDOWN, nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  win::CloseServiceHandle(s);
  win::CloseServiceHandle(m);
  EXPECT_EQ(inst.controller({"-stop"}).err, "service stop successfully");
  EXPECT_TRUE(wait_until([&] { return inst.service_state() == win::SERVICE_STOPPED; }));
}

}  // namespace

namespace {

// Every way a service ends leaves no process of its server (nor the service
// process) behind, and the service reports stopped.
class ServersLeftBehind : public testing::Test {
 protected:
  void SetUp() override { inst.install_programs(CONTROLLER_PROGRAM, FAST_SERVICE_PROGRAM); }

  // The service process's id, from the status it stored.
  pid_t service_pid() const {
    // Reads word by word until the eighth, which is the process id. The count is tested before the
    // read, so a ninth word is not taken: from "1 2 3 4 5 6 7 4711 9" the result is 4711.
    std::istringstream fields(read_file(inst.db() + "/services/velmora/status"));
    std::string f;
    for (int i = 0; i < 8 && fields >> f; ++i) {
    }
    return static_cast<pid_t>(std::atoi(f.c_str()));
  }
  // Looks at everything below this test process, which takes in the service process, the server
  // and the server's children alike.
  bool nothing_left() const { return win::living_descendants(getpid()).empty(); }

  Installation inst;
};

TEST_F(ServersLeftBehind, EveryStopEndsTheWholeServer) {
  enum class Ask { Stop, Terminate };
  struct Case {
    const char* label;
    std::string mode;
    std::map<std::string, std::string> changes;
    Ask ask;
    std::vector<std::string> stop_log;  // the log lines after "service started successfully"
    const char* pid_file;
  };
  // The three ways a stop can go differ in the log. An obeyed command gives one line; an ignored
  // one first runs into the timeout and then the kill; one that cannot be started skips the
  // timeout and goes straight from "service stop failed" to the kill.
  const std::string cannot_run = "Create Process failed: The system cannot find the file specified.\r\n";
  const Case cases[] = {
      {"the server obeys the stop command", "success", {}, Ask::Stop,
       {"service  stop successfully"}, "server.pid"},
      {"the server ignores the stop command and SIGTERM", "stubborn", {{"timeout", "3000"}},
       Ask::Stop,
       {"stopping timeout", "kill velmora process successfull", "service  stop successfully"},
       "server.pid"},
      {"the stop command cannot run", "success", {{"stopargument", "/no/such/stop"}}, Ask::Stop,
       {cannot_run, "service stop failed", "kill velmora process successfull",
        "service  stop successfully"},
       "server.pid"},
      {"SIGTERM to the service process", "success", {}, Ask::Terminate,
       {"service  stop successfully"}, "server.pid"},
      {"SIGTERM with a server that ignores everything", "stubborn", {{"timeout", "2000"}},
       Ask::Terminate,
       {"stopping timeout", "kill velmora process successfull", "service  stop successfully"},
       "server.pid"},
      {"a daemonising server", "daemon", {}, Ask::Stop, {"service  stop successfully"},
       "daemon.pid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto settings = inst.settings(c.mode);
    for (const auto& [k, v] : c.changes) settings[k] = v;
    inst.write_config(settings);
    std::remove((inst.logs() + "/log.txt").c_str());
    // Leftovers would mislead the next case: an old state-success would end the wait for the new
    // server at once, and an old pid file would name a process that is already dead.
    for (const char* f : {"server.pid", "daemon.pid", "state-success", "server.log", "server.stop"}) {
      std::remove((inst.markers() + "/" + f).c_str());
    }
    ASSERT_EQ(inst.controller({"-install"}).exit_code, 0);
    RunResult r = inst.controller({"-start"});
    ASSERT_EQ(r.err, "service is starting...\nservice started successfully")
        << testing::PrintToString(inst.log_messages());
    const std::string pid_file = inst.markers() + "/" + c.pid_file;
    ASSERT_TRUE(wait_until([&] { return file_exists(inst.markers() + "/state-success"); }));
    // The id is read only after the success marker has appeared. In the daemon case it comes from
    // daemon.pid, the process that stays after the server's first one has gone.
    pid_t server = static_cast<pid_t>(std::atoi(read_file(pid_file).c_str()));
    ASSERT_GT(server, 0);
    // Several watch rounds pass: a server whose first process is gone but
    // whose child runs on keeps the service running.
    sleep_ms(150);
    EXPECT_EQ(inst.service_state(), win::SERVICE_RUNNING);
    EXPECT_FALSE(process_gone(server));

    if (c.ask == Ask::Stop) {
      r = inst.controller({"-stop"});
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.err, "service stop successfully");
      // Stopped is reported only once the server is gone.
      EXPECT_EQ(inst.service_state(), win::SERVICE_STOPPED);
      EXPECT_TRUE(process_gone(server));
    } else {
      // The signal goes past the controller straight to the service process, so nothing has waited
      // for the stop; the wait for an empty process tree below does that for both ways.
      ASSERT_EQ(kill(service_pid(), SIGTERM), 0);
    }
    EXPECT_TRUE(wait_until([&] { return nothing_left(); }))
        << testing::PrintToString(win::living_descendants(getpid()));
    EXPECT_EQ(inst.service_state(), win::SERVICE_STOPPED);
    // Four lines are common to all cases and the case's own follow: the server that ignores the
    // stop command gives 4 + 3 = 7 lines.
    std::vector<std::string> expected{"velmora Created", "set description ok!",
                                      "service is starting...", "service started successfully"};
    expected.insert(expected.end(), c.stop_log.begin(), c.stop_log.end());
    EXPECT_THAT(inst.log_messages(), testing::ElementsAreArray(expected));
    ASSERT_EQ(inst.controller({"-uninstall"}).exit_code, 0);
  }
}

// A service process killed outright cannot stop its server: the server's
// first process gets SIGTERM as it dies, and whatever else is left is ended
// by the manager as soon as it sees the service process gone (by a query, a
// start, a stop or an uninstall), before it reports the service stopped.
TEST_F(ServersLeftBehind, KilledServiceProcessLeavesNoServer) {
  struct Case {
    const char* label;
    std::string mode;
    const char* pid_file;
    std::vector<std::string> notice;  // the controller run that sees the death; none: a query
    std::string notice_err;
  };
  // A case with an empty notice lets the test's own state query be the first to see the death; the
  // others leave that to one controller run. The first case differs from the rest in that its
  // server needs no such look to end.
  const Case cases[] = {
      {"plain server, query", "success", "server.pid", {}, ""},
      {"daemonising server, query", "daemon", "daemon.pid", {}, ""},
      {"daemonising server, -stop", "daemon", "daemon.pid", {"-stop"}, "service is already stopped"},
      {"daemonising server, -start", "daemon", "daemon.pid", {"-start"},
       "service is starting...\nservice started successfully"},
      {"daemonising server, -uninstall", "daemon", "daemon.pid", {"-uninstall"}, ""},
  };
  const std::string record = inst.db() + "/services/velmora/processes";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    inst.write_config(inst.settings(c.mode));
    for (const char* f : {"server.pid", "daemon.pid", "state-success", "server.log", "server.stop"}) {
      std::remove((inst.markers() + "/" + f).c_str());
    }
    ASSERT_EQ(inst.controller({"-install"}).exit_code, 0);
    ASSERT_EQ(inst.controller({"-start"}).err, "service is starting...\nservice started successfully");
    const std::string pid_file = inst.markers() + "/" + c.pid_file;
    ASSERT_TRUE(wait_until([&] { return file_exists(inst.markers() + "/state-success"); }));
    pid_t server = static_cast<pid_t>(std::atoi(read_file(pid_file).c_str()));
    ASSERT_GT(server, 0);
    // The service learns the daemon within a few watch rounds.
    ASSERT_TRUE(wait_until([&] {
      // The blank after the number keeps a shorter id from matching the front of a longer one:
      // "412 " is not found in "4123 ". Killing the service before the daemon is on record would
      // leave the manager without the id it has to end.
      return read_file(record).find(std::to_string(server) + " ") != std::string::npos;
    }));

    const pid_t service = service_pid();
    // SIGKILL cannot be caught, so no stop code in the service process runs. Its id is read
    // beforehand, from the status it stored while it was alive.
    ASSERT_EQ(kill(service, SIGKILL), 0);
    // The death must be complete before anyone asks, or the manager could still find the service
    // process alive and have no reason to clean up.
    ASSERT_TRUE(wait_until([&] { return process_gone(service); }));
    if (c.mode == "success") {
      // Nothing needs to look: the server ends with the service process.
      EXPECT_TRUE(wait_until([&] { return process_gone(server); }));
    }
    if (c.notice.empty()) {
      unsigned win32 = 0;
      // The query itself makes the manager notice the death and end what is left, so it has to
      // come before the check that the server is gone. The exit code then tells an aborted process
      // from an orderly stop.
      EXPECT_EQ(inst.service_state(&win32), win::SERVICE_STOPPED);
      EXPECT_EQ(win32, win::ERROR_PROCESS_ABORTED);
    } else {
      RunResult r = inst.controller(c.notice);
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.err, c.notice_err);
    }
    // Already gone when the answer came.
    EXPECT_TRUE(process_gone(server));
    // In this case a service is running again, so the checks for an empty process tree and a
    // removed record wait or do not apply, and the new service has to be stopped here.
    if (c.notice == std::vector<std::string>{"-start"}) {
      // Started anew: a new server, and the old one's record replaced.
      ASSERT_TRUE(wait_until([&] { return file_exists(pid_file) && read_file(pid_file) != std::to_string(server) + "\n"; }));
      EXPECT_EQ(inst.service_state(), win::SERVICE_RUNNING);
      EXPECT_EQ(inst.controller({"-stop"}).err, "service stop successfully");
    } else {
      // (A plain server's last short-lived child may still be ending.)
      if (c.mode == "daemon") {
        // Checked once without waiting, because the manager has to end the daemon before it
        // answers the query or the controller.
        EXPECT_TRUE(nothing_left()) << testing::PrintToString(win::living_descendants(getpid()));
      }
      EXPECT_FALSE(file_exists(record));
    }
    EXPECT_TRUE(wait_until([&] { return nothing_left(); }))
        << testing::PrintToString(win::living_descendants(getpid()));
    // After the -uninstall case there is no service left whose state could be stopped, and nothing
    // to remove a second time.
    if (c.notice != std::vector<std::string>{"-uninstall"}) {
      EXPECT_EQ(inst.service_state(), win::SERVICE_STOPPED);
      ASSERT_EQ(inst.controller({"-uninstall"}).exit_code, 0);
    }
    // Whichever way the case went, the service is gone now, so the next -install creates it anew.
    EXPECT_EQ(inst.service_state(), 0u);
  }
}

}  // namespace

namespace {

TEST_F(EndToEnd, RelativeLogFolderAndCommandLinesLaidOutOnSeveralLines) {
  auto settings = inst.settings();
  // A relative folder with "/" and missing parents, below the installation
  // root whatever folder the programs are started from.
  settings["logpath"] = "var/log/velmora";
  // Both command lines get line breaks and indentation around them, as in a hand-formatted XML
  // file. Start and stop have to work as with the plain text, so this white space must not become
  // part of the program name.
  settings["startargument"] = "\n      " + settings["startargument"] + "\n    ";
  settings["stopargument"] = "\n\t" + settings["stopargument"] + "  \r\n";
  inst.write_config(settings);
  const std::string log_folder = inst.root() + "/var/log/velmora";
  ASSERT_EQ(inst.controller({"-install"}).exit_code, 0);
  EXPECT_EQ(inst.controller({"-start"}).err, "service is starting...\nservice started successfully");
  EXPECT_EQ(inst.controller({"-stop"}).err, "service stop successfully");
  // The server's own log is separate from the service's and does not move with "logpath";
  // "stopped" in it proves that the reformatted stop command reached the server.
  EXPECT_THAT(inst.server_log(), HasSubstr("stopped"));
  EXPECT_THAT(inst.log_messages(log_folder),
              ElementsAre("velmora Created", "set description ok!", "service is starting...",
                          "service started successfully", "service  stop successfully"));
}

TEST_F(EndToEnd, SettingWithoutAGb2312FormIsNamedNotDropped) {
  auto settings = inst.settings();
  // The bytes are the UTF-8 form of a character GB2312 does not have. The whole value is then
  // taken as empty, not just that character, so /bin/echo is not run either and the start fails
  // with the system's file-not-found text. Installing does not need the start command and
  // succeeds.
  settings["startargument"] = "/bin/echo \xE2\x82\xAC";  // "€"
  inst.write_config(settings);
  ASSERT_EQ(inst.controller({"-install"}).exit_code, 0);
  RunResult r = inst.controller({"-start"});
  EXPECT_EQ(r.err, "service is starting...\nservice started failed");
  EXPECT_THAT(inst.log_messages(),
              ElementsAre("velmora Created", "set description ok!",
                          "\"startargument\" cannot be converted to GB2312, it is taken as empty",
                          "service is starting...",
                          "Create Process failed: The system cannot find the file specified.\r\n",
                          "service started failed"));
}

}  // namespace
