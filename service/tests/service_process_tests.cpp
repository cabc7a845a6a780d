// The service process's start, stop and control logic, in process, on a fake
// clock: waits are recorded (and take up to 10 real milliseconds each, so that
// processes signalled or asked to stop meanwhile have a moment to end), and
// markers appear at chosen points of the fake time.
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/service_config.h"
#include "common/service_log.h"
#include "process/service_process.h"
#include "test_support.h"

using testing::ElementsAre;
using testing::ElementsAreArray;
using namespace testing_support;

namespace {

class FakeClock : public win::Clock {
 public:
  // The order matters: the wait is recorded and the time moved on before on_sleep runs, so the
  // handler sees the time at which the wait ends. After waits of 5000 and 500 it is called with
  // 5500. The real pause is a tenth of the wait, at most 10 ms.
  void sleep_ms(unsigned ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms / 10, 10u)));
    sleeps.push_back(ms);
    now += ms;
    if (on_sleep) on_sleep(now);
  }
  // A stop does not shorten the wait: the full time is counted first and the signal read
  // afterwards. A stop raised by on_sleep is therefore reported by the very wait during which it
  // was raised.
  bool wait_ms(unsigned ms, win::StopSignal& stop) override {
    sleep_ms(ms);
    return stop.raised();
  }
  std::vector<unsigned> sleeps;
  unsigned long now = 0;
  std::function<void(unsigned long)> on_sleep;
};

// The state is given its paths with backslashes, while the tests open the same files through the
// slash form under dir.
std::string windows_form(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

class ServiceProcess : public testing::Test {
 public:
  // The state must be filled in before it is registered, because service_control_handler and
  // on_end_signal take no state argument and work on the registered one. Being a subreaper makes
  // orphaned descendants children of this process, so kill_all_children in TearDown can reach
  // them.
  void SetUp() override {
    become_subreaper();
    state.clock = &clock;
    state.paths.success_marker = windows_form(dir.path() + "/state-success");
    state.paths.failure_marker = windows_form(dir.path() + "/state-fail");
    state.log_file = windows_form(dir.path() + "/log.txt");
    state.config.startargument = "/bin/sleep 30\r";
    state.config.stopargument = "/bin/true";
    velmora::set_service_state(&state);
    log = velmora::reopen_log(state.log_file);
    ASSERT_NE(log, nullptr);
  }
  // The stop thread is joined first: it may still use the log and the state, and destroying a
  // joinable std::thread ends the whole program. The log is closed and the state unregistered only
  // after that.
  void TearDown() override {
    if (state.stopper.joinable()) state.stopper.join();
    if (log) std::fclose(log);
    velmora::set_service_state(nullptr);
    state.server.reset();
    kill_all_children();
  }
  // Reads the log back as bare messages. A piece starts after each line break, so text before the
  // first one is not returned, and the first two blank-separated words of a piece are cut off: "A
  // B starting timeout" gives "starting timeout". A system text ending in "\r\n" keeps its "\r",
  // which the expected strings below therefore contain.
  std::vector<std::string> messages() {
    std::fflush(log);
    std::string text = read_file(dir.path() + "/log.txt");
    std::vector<std::string> out;
    size_t pos = 0;
    while ((pos = text.find('\n', pos)) != std::string::npos) {
      size_t end = text.find('\n', pos + 1);
      std::string line = text.substr(pos + 1, end == std::string::npos ? end : end - pos - 1);
      // A system text's own "\r\n" leaves an empty piece behind it.
      if (!line.empty()) out.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));
      pos = pos + 1;
    }
    return out;
  }
  void marker(const std::string& name, bool stale = false) {
    std::string path = dir.path() + "/" + name;
    write_file(path, "");
    // A modification time of 1000 seconds after the epoch lies before any launch in these tests,
    // which is what makes the marker stale.
    if (stale) {
      utimbuf old{1000, 1000};
      utime(path.c_str(), &old);
    }
  }

  // Members are destroyed in reverse order, so the temporary folder outlives the state and the
  // clock declared after it.
  TempDir dir;
  FakeClock clock;
  velmora::ServiceProcessState state;
  std::FILE* log = nullptr;
};

TEST_F(ServiceProcess, WithoutSynchronousTheStartDoesNotWait) {
  // The capital letter is the point: "Y" does not switch the waiting on, while the "y" used in the
  // later tests does. In the checks below is_process_alive gives 0 for a living server and -1 for
  // one that has ended.
  state.config.synchronous = "Y";
  EXPECT_EQ(velmora::start_app_server(log), 0);
  EXPECT_TRUE(clock.sleeps.empty());
  ASSERT_NE(state.server, nullptr);
  EXPECT_EQ(velmora::is_process_alive(*state.server), 0);
}

TEST_F(ServiceProcess, SynchronousStartFollowsTheMarkersAndTheTimeout) {
  struct Case {
    const char* label;
    long timeout;
    std::function<void(ServiceProcess&)> before;      // markers before the start
    // Compared for equality with the fake time, so it has to be a moment at which a wait ends:
    // 5000, then 5500, 6000 and so on in steps of 500.
    unsigned long marker_at;                          // fake time markers appear, 0 none
    std::vector<const char*> marker_names;            // written then, after the launch
    int result;
    std::vector<unsigned> sleeps;  // the start's own waits; ending the server adds more
    bool timed_out;
    bool killed;
  };
  auto none = [](ServiceProcess&) {};
  // The waits follow from the timeout: a first one of 5000, then steps of 500 until a fresh marker
  // is found or the timeout is used up. With 1700 the rest goes 1200, 700, 200, -300, which makes
  // four steps; with 0 there is still one. A marker at 6500 is met after 5000 and three steps.
  const Case cases[] = {
      {"timeout 0 tests once", 0, none, 0, {}, -1, {5000, 500}, true, true},
      {"success at the first test", 2000, none, 5500, {"state-success"}, 0, {5000, 500}, false,
       false},
      {"failure later", 3000, none, 6500, {"state-fail"}, -1, {5000, 500, 500, 500}, false, true},
      // Fresh markers are written after the launch: one written before it
      // may fall into an earlier clock tick and rightly count as stale.
      {"failure wins over success", 3000, none, 5500, {"state-success", "state-fail"}, -1,
       {5000, 500}, false, true},
      {"stale markers decide nothing", 1700,
       [](ServiceProcess& t) {
         t.marker("state-success", true);
         t.marker("state-fail", true);
       },
       0, {}, -1, {5000, 500, 500, 500, 500}, true, true},
      {"stale failure, fresh success", 3000,
       [](ServiceProcess& t) { t.marker("state-fail", true); }, 6000, {"state-success"}, 0,
       {5000, 500, 500}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::remove((dir.path() + "/state-success").c_str());
    std::remove((dir.path() + "/state-fail").c_str());
    std::fclose(log);
    std::remove((dir.path() + "/log.txt").c_str());
    log = velmora::reopen_log(state.log_file);
    // Assigning a new clock clears the recorded waits, the time and the old handler but keeps the
    // object's address, so state.clock stays valid.
    clock = FakeClock();
    state.server.reset();
    state.config.synchronous = "y";
    state.config.timeout_ms = c.timeout;
    c.before(*this);
    clock.on_sleep = [&](unsigned long now) {
      if (c.marker_at != 0 && now == c.marker_at)
        for (const char* name : c.marker_names) marker(name);
    };
    EXPECT_EQ(velmora::start_app_server(log), c.result);
    ASSERT_GE(clock.sleeps.size(), c.sleeps.size());
    // Ending a server adds waits of its own, so the start's waits are compared as a prefix here,
    // and the exact count is required below only where nothing was killed.
    EXPECT_THAT(std::vector<unsigned>(clock.sleeps.begin(), clock.sleeps.begin() + c.sleeps.size()),
                ElementsAreArray(c.sleeps));
    if (!c.killed) {
      EXPECT_EQ(clock.sleeps.size(), c.sleeps.size());
    }
    ASSERT_NE(state.server, nullptr);
    std::vector<std::string> expected;
    if (c.timed_out) expected.push_back("starting timeout");
    if (c.killed) expected.push_back("kill velmora process successfull");
    EXPECT_THAT(messages(), ElementsAreArray(expected));
    // A failed start leaves no server behind.
    EXPECT_EQ(velmora::is_process_alive(*state.server), c.result == 0 ? 0 : -1);
  }
}

TEST_F(ServiceProcess, StartCommandThatCannotRunFails) {
  state.config.startargument = "/no/such/server --x";
  EXPECT_EQ(velmora::start_app_server(log), -1);
  EXPECT_THAT(messages(),
              ElementsAre("Create Process failed: The system cannot find the file specified.\r"));
}

// One character is dropped, be it "\r" or "\n": "a\r\n" keeps its "\r". A missing command gives an
// empty string instead of an error.
TEST_F(ServiceProcess, PrepareCommandDropsOneLineEnd) {
  EXPECT_EQ(velmora::prepare_command(std::string("a b\r")), "a b");
  EXPECT_EQ(velmora::prepare_command(std::string("a b\n")), "a b");
  EXPECT_EQ(velmora::prepare_command(std::string("a\r\n")), "a\r");
  EXPECT_EQ(velmora::prepare_command(std::nullopt), "");
}

// The last pause has to work again after the continue, so a repeat is judged by the control before
// it and not by whether that control was ever seen. The interrogation in between leaves the paused
// state as it is.
TEST_F(ServiceProcess, ControlsChangeTheReportedStateAndRepeatsAreIgnored) {
  state.current_state = win::SERVICE_RUNNING;
  std::vector<win::DWORD> seen;
  for (win::DWORD control : {win::SERVICE_CONTROL_PAUSE, win::SERVICE_CONTROL_PAUSE,
                             win::SERVICE_CONTROL_INTERROGATE, win::SERVICE_CONTROL_CONTINUE,
                             win::SERVICE_CONTROL_PAUSE}) {
    velmora::service_control_handler(control);
    seen.push_back(state.current_state);
  }
  EXPECT_THAT(seen, ElementsAre(win::SERVICE_PAUSED, win::SERVICE_PAUSED, win::SERVICE_PAUSED,
                                win::SERVICE_RUNNING, win::SERVICE_PAUSED));
  EXPECT_EQ(state.last_control, win::SERVICE_CONTROL_PAUSE);
}

TEST_F(ServiceProcess, StopEndsTheServerWhateverTheStopCommandDoes) {
  const std::string server = std::string("\"") + TEST_APP_SERVER + "\" start " + dir.path() + " none";
  const std::string works = std::string(TEST_APP_SERVER) + " stop " + dir.path();
  const std::string failed = "Create Process failed: The system cannot find the file specified.\r";
  struct Case {
    const char* label;
    std::string stop;
    long timeout;
    std::vector<std::string> messages;
  };
  // The cases differ in who ends the server. A stop command that runs but has no effect costs the
  // whole time-out and logs it; one that cannot be launched leads to the kill with no time-out
  // message.
  const Case cases[] = {
      {"the stop command ends the server", works, 1000000, {"service  stop successfully"}},
      {"without a time-out the server still has a while", works, 0, {"service  stop successfully"}},
      {"the server ignores the stop command", "/bin/true", 1000,
       {"stopping timeout", "kill velmora process successfull", "service  stop successfully"}},
      {"the stop command cannot run", "/no/such/stop", 1000000,
       {failed, "service stop failed", "kill velmora process successfull",
        "service  stop successfully"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::fclose(log);
    std::remove((dir.path() + "/log.txt").c_str());
    log = velmora::reopen_log(state.log_file);
    // What the previous case left must go: with stopping still set or the last control still STOP,
    // the new request could be taken for a repeat and ignored.
    state.server.reset();
    state.stop_command.reset();
    state.stopping = false;
    state.last_control.reset();
    state.current_state = win::SERVICE_RUNNING;
    state.config.startargument = server;
    state.config.stopargument = c.stop;
    state.config.timeout_ms = c.timeout;
    ASSERT_EQ(velmora::start_app_server(log), 0);
    ASSERT_TRUE(wait_until([&] { return file_exists(dir.path() + "/server.pid"); }));
    velmora::service_control_handler(win::SERVICE_CONTROL_STOP);
    EXPECT_EQ(state.last_status.dwCurrentState, win::SERVICE_STOP_PENDING);
    EXPECT_EQ(state.last_status.dwControlsAccepted, 0u);
    // With a timeout of 1000 the hint is 12000; with 0 the kill grace takes the place of the
    // timeout before the 11000 are added.
    EXPECT_EQ(state.last_status.dwWaitHint,
              static_cast<win::DWORD>((c.timeout > 0 ? c.timeout : velmora::kKillGraceMs) + 11000));
    // An interrogation while stopping keeps the stop pending status.
    velmora::service_control_handler(win::SERVICE_CONTROL_INTERROGATE);
    EXPECT_EQ(state.last_status.dwCurrentState, win::SERVICE_STOP_PENDING);
    // The stop runs on a thread of its own, so the handler returns while the status is still
    // pending. The final state and the messages may be read only after the join.
    ASSERT_TRUE(state.stopper.joinable());
    state.stopper.join();
    EXPECT_EQ(state.current_state, win::SERVICE_STOPPED);
    EXPECT_EQ(state.last_status.dwWin32ExitCode, 0u);
    EXPECT_EQ(velmora::is_process_alive(*state.server), -1);
    EXPECT_THAT(messages(), ElementsAreArray(c.messages));
    // Without this the next case's wait for server.pid would be satisfied by the old file before
    // its server is up.
    std::remove((dir.path() + "/server.pid").c_str());
  }
}

// What the log note says of a "timeout" is what the start and the stop do:
// the start counts down from the value the note gives, and the stop waits
// for the server as long as the note says before it ends it.
TEST_F(ServiceProcess, TimeoutNoteSaysWhatTheStopWaits) {
  const std::string server =
      std::string("\"") + TEST_APP_SERVER + "\" start " + dir.path() + " stubborn";
  for (const char* text : {"0", "-5", "", "abc", "0x10", "1200ms"}) {
    SCOPED_TRACE(std::string("[") + text + "]");
    write_file(dir.path() + "/vl.xml",
               std::string("<service><id>velmora</id><timeout>") + text + "</timeout></service>");
    velmora::ConfigResult read =
        velmora::read_config(windows_form(dir.path() + "/vl.xml"), velmora::ConfigReader::ServiceProcess);
    ASSERT_TRUE(read.ok) << read.error;
    ASSERT_EQ(read.config.notes.size(), 1u);
    const std::string& note = read.config.notes[0];
    // Takes both figures from the note's text. The number after the first ", " is the start's;
    // after "start and ", ten characters long, comes either "for the stop", meaning the same
    // value, or a number of its own. atol stops at the first character that is no digit, so the
    // words behind a number do no harm.
    long start = 0, stop = 0;
    size_t at = note.find(", ");
    ASSERT_NE(at, std::string::npos) << note;
    start = std::atol(note.c_str() + at + 2);
    size_t and_at = note.find("start and ");
    ASSERT_NE(and_at, std::string::npos) << note;
    const std::string rest = note.substr(and_at + 10);
    stop = rest == "for the stop" ? start : std::atol(rest.c_str());
    EXPECT_EQ(std::max(read.config.timeout_ms, 0L), start) << note;

    state.server.reset();
    state.stop_command.reset();
    state.config = read.config;
    state.config.startargument = server;
    state.config.stopargument = "/bin/true";
    std::remove((dir.path() + "/server.pid").c_str());
    ASSERT_EQ(velmora::start_app_server(log), 0);
    ASSERT_TRUE(wait_until([&] { return file_exists(dir.path() + "/state-success"); }));
    // A new clock after the start, so that the sum below holds the stop's waits alone.
    clock = FakeClock();
    // The stop command has ended before the wait goes on, so only the server
    // is waited for and ended.
    clock.on_sleep = [&](unsigned long) {
      if (state.stop_command) wait_until([&] { return !state.stop_command->running(); });
    };
    // The server ignores the stop command and SIGTERM: the stop waits, then
    // gives SIGTERM its grace on this clock and ends it with SIGKILL.
    EXPECT_TRUE(velmora::stop_and_end_server(log));
    unsigned long waited = 0;
    for (unsigned ms : clock.sleeps) waited += ms;
    EXPECT_EQ(waited, static_cast<unsigned long>(stop) + velmora::kKillGraceMs) << note;
    EXPECT_EQ(velmora::is_process_alive(*state.server), -1);
    std::remove((dir.path() + "/state-success").c_str());
  }
}

TEST_F(ServiceProcess, AskedToEndDuringASynchronousStart) {
  state.config.synchronous = "y";
  state.config.timeout_ms = 100000;
  state.config.stopargument = "/no/such/stop";
  // 6000 is the end of the third wait (5000 + 500 + 500). The start has to give up there instead
  // of using its timeout of 100000, and as the stop command cannot run, the server is ended by the
  // kill.
  clock.on_sleep = [&](unsigned long now) {
    if (now == 6000) velmora::on_end_signal();
  };
  EXPECT_EQ(velmora::start_app_server(log), -1);
  EXPECT_THAT(std::vector<unsigned>(clock.sleeps.begin(), clock.sleeps.begin() + 3),
              ElementsAre(5000, 500, 500));
  EXPECT_EQ(velmora::is_process_alive(*state.server), -1);
  EXPECT_THAT(messages(),
              ElementsAre("Create Process failed: The system cannot find the file specified.\r",
                          "service stop failed", "kill velmora process successfull"));
  // Asked before the launch: nothing is started.
  state.server.reset();
  EXPECT_EQ(velmora::start_app_server(log), -1);
  EXPECT_EQ(state.server, nullptr);
}

TEST_F(ServiceProcess, DaemonisingServerIsWatchedAsOne) {
  ASSERT_TRUE(win::become_subreaper());
  // The server forks a child into a session of its own and exits at once.
  state.config.startargument =
      "/bin/sh -c \"setsid /bin/sleep 30 </dev/null >/dev/null 2>&1 & exit 0\"";
  ASSERT_EQ(velmora::start_app_server(log), 0);
  ASSERT_TRUE(wait_until([&] { return !state.server->running(); }));
  // Both waits are needed: the shell must have ended and the family have settled to the one daemon
  // before its pid is taken, and the pid must be read before the kill empties the family.
  ASSERT_TRUE(wait_until([&] { return state.server->family().size() == 1; }));
  pid_t daemon = state.server->family()[0];
  EXPECT_EQ(velmora::is_process_alive(*state.server), 0);
  EXPECT_TRUE(velmora::kill_process(*state.server, log));
  EXPECT_EQ(velmora::is_process_alive(*state.server), -1);
  EXPECT_TRUE(win::living_descendants(getpid()).empty());
  EXPECT_THAT(messages(), ElementsAre("kill velmora process successfull"));
  EXPECT_NE(daemon, state.server->id());
}

TEST_F(ServiceProcess, WatcherEndsWhenTheServiceEndsFirst) {
  ASSERT_EQ(velmora::start_app_server(log), 0);
  std::FILE* watcher_log = velmora::reopen_log(state.log_file);
  // The signal is raised inside the third wait, at 9000. The watcher must end right after that
  // wait and log nothing, although the server is still running.
  clock.on_sleep = [&](unsigned long now) {
    if (now >= 9000) state.watcher_stop.raise();
  };
  velmora::watch_app_server(watcher_log);
  EXPECT_THAT(clock.sleeps, ElementsAre(3000, 3000, 3000));
  EXPECT_THAT(messages(), ElementsAre());
}

}  // namespace
