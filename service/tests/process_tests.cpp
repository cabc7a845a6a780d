// Command-line splitting and child processes of the platform layer.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/clock.h"

#include "platform/last_error.h"
#include "platform/process.h"
#include "test_support.h"

using testing::ElementsAre;
using testing::ElementsAreArray;
using namespace testing_support;

namespace {

TEST(SplitCommandLine, PlatformQuotingRules) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"\"C:\\Program Files\\x.exe\" arg", {"C:\\Program Files\\x.exe", "arg"}},
      {"prog \"a b\"  c\t d", {"prog", "a b", "c", "d"}},
      {"prog a\\\\b", {"prog", "a\\\\b"}},
      {"prog a\\\"b", {"prog", "a\"b"}},
      {"prog \"a\\\\\" b", {"prog", "a\\", "b"}},
      {"prog \"a\\\\\\\"b\"", {"prog", "a\\\"b"}},
      {"prog \"a\"\"b\"", {"prog", "a\"b"}},
      {"prog \"\"", {"prog", ""}},
      {"prog ab\"c d\"e", {"prog", "abc de"}},
      {"pro\\g\\ x", {"pro\\g\\", "x"}},
      {"", {""}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(win::split_command_line(c.line), ElementsAreArray(c.args)) << c.line;
  }
}

TEST(ProcessCreate, RunsTheProgramDirectlyWithoutAShell) {
  TempDir dir;
  std::string out = dir.path() + "/out";
  // A shell would expand $HOME and redirect; run directly, echo gets them as text.
  auto p = win::Process::create("/bin/sh -c \"echo $0 $1 > " + out + "\" \"$HOME\" \"a b\"");
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(wait_until([&] { return !p->running(); }));
  EXPECT_EQ(read_file(out), "$HOME a b\n");
}

TEST(ProcessCreate, MissingProgramsAndTheExeEnding) {
  EXPECT_EQ(win::Process::create("/no/such/program arg"), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(win::Process::create(""), nullptr);
  EXPECT_EQ(win::Process::create("Z:\\tools\\x.exe"), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_PATH_NOT_FOUND);
  auto p = win::Process::create("\\bin\\true.exe");
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(wait_until([&] { return !p->running(); }));
  auto q = win::Process::create("true");
  ASSERT_NE(q, nullptr);
}

// The arguments a process was started with, from /proc.
std::vector<std::string> command_line_of(pid_t pid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    args.push_back(text.substr(start, end - start));
  }
  return args;
}

// A program named with an ".exe" it does not have runs under the name of the
// file actually run, so one that finds itself from argv[0] finds itself.
TEST(ProcessCreate, ExeFallbackRunsTheFileUnderItsOwnName) {
  TempDir dir;
  copy_executable("/bin/sleep", dir.path() + "/vlsleep");
  copy_executable("/bin/sleep", dir.path() + "/real.exe");
  std::string windows_dir = dir.path();
  for (char& c : windows_dir) {
    if (c == '/') c = '\\';
  }
  const std::string old_path = std::getenv("PATH");
  setenv("PATH", (dir.path() + ":" + old_path).c_str(), 1);
  struct Case {
    std::string command;
    std::string argv0;
  };
  const Case cases[] = {
      {dir.path() + "/vlsleep.exe 30", dir.path() + "/vlsleep"},
      {windows_dir + "\\vlsleep.exe 30", dir.path() + "/vlsleep"},
      {"\"" + dir.path() + "/vlsleep.exe\" 30", dir.path() + "/vlsleep"},
      {dir.path() + "/vlsleep 30", dir.path() + "/vlsleep"},
      {"vlsleep.exe 30", "vlsleep"},
      {"vlsleep 30", "vlsleep"},
      {dir.path() + "/real.exe 30", dir.path() + "/real.exe"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<win::Process> p = win::Process::create(c.command);
    ASSERT_NE(p, nullptr) << c.command;
    EXPECT_THAT(command_line_of(p->id()), ElementsAre(c.argv0, "30")) << c.command;
    p->terminate();
  }
  setenv("PATH", old_path.c_str(), 1);
}

TEST(ProcessTerminate, ReachesWhatTheProcessStartedAndRefusesAnEndedOne) {
  TempDir dir;
  std::string pid_file = dir.path() + "/child";
  auto p = win::Process::create("/bin/sh -c \"sleep 30 & echo $! > " + pid_file + "; wait\"");
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(wait_until([&] { return read_file(pid_file).size() > 1; }));
  pid_t grandchild = static_cast<pid_t>(std::atoi(read_file(pid_file).c_str()));
  EXPECT_TRUE(p->running());
  EXPECT_TRUE(p->terminate());
  EXPECT_FALSE(p->running());
  // The sleep was in the same process group; it is gone too (or a zombie
  // waiting for this process, its subreaper, when one is set).
  EXPECT_TRUE(wait_until([&] {
    std::string stat = read_file("/proc/" + std::to_string(grandchild) + "/stat");
    return stat.empty() || stat.find(") Z") != std::string::npos;
  }));
  EXPECT_FALSE(p->terminate());
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
  kill_all_children();
}

bool gone_or_zombie(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  return stat.empty() || stat.find(") Z") != std::string::npos;
}

TEST(ProcessCreate, ProcessEndingWithThisOneOutlivesTheThreadThatStartedIt) {
  std::unique_ptr<win::Process> p;
  std::thread([&] { p = win::Process::create("/bin/sleep 30", true); }).join();
  ASSERT_NE(p, nullptr);
  sleep_ms(50);
  EXPECT_TRUE(p->running());
  EXPECT_TRUE(p->terminate());
}

// A clock on which every wait passes at once: whatever the clock says, the
// kernel still takes its own time to end a killed process.
class InstantClock : public win::Clock {
 public:
  void sleep_ms(unsigned) override {}
  bool wait_ms(unsigned, win::StopSignal& stop) override { return stop.raised(); }
};

TEST(ProcessTerminate, KilledProcessesAreWaitedForWhateverTheClockSays) {
  become_subreaper();
  InstantClock instant;
  const std::string stubborn = "/bin/sh -c \"trap '' TERM; while :; do sleep 0.01; done\"";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto family = win::Process::create(stubborn);
    auto recorded = win::Process::create(stubborn);
    ASSERT_NE(family, nullptr);
    ASSERT_NE(recorded, nullptr);
    std::optional<win::ProcessIdentity> id = win::process_identity(recorded->id());
    ASSERT_TRUE(id.has_value());
    sleep_ms(20);  // the traps are set
    EXPECT_TRUE(family->terminate_family(instant, 1));
    EXPECT_FALSE(family->family_running());
    EXPECT_TRUE(win::end_recorded_processes({*id}, instant, 1));
    EXPECT_FALSE(recorded->running());
  }
  kill_all_children();
}

TEST(EndRecordedProcesses, OnlyWhatWasRecordedAndStillIsTheSame) {
  become_subreaper();
  TempDir dir;
  const std::string child_file = dir.path() + "/child";
  struct Case {
    const char* label;
    std::string command;
    // Changes the recorded identity of the started process.
    std::function<win::ProcessIdentity(win::ProcessIdentity)> record;
    bool ended;
  };
  auto as_is = [](win::ProcessIdentity id) { return id; };
  const Case cases[] = {
      {"obeys SIGTERM", "/bin/sleep 30", as_is, true},
      {"ignores SIGTERM", "/bin/sh -c \"trap '' TERM; while :; do sleep 0.01; done\"", as_is, true},
      // A process whose id was reused: same id, another start time.
      {"other start time", "/bin/sleep 30",
       [](win::ProcessIdentity id) {
         ++id.start_time;
         return id;
       },
       false},
      // Recorded before it started a child in its group: the child goes too.
      {"group member started later",
       "/bin/sh -c \"sleep 30 & echo $! > " + child_file + "; wait\"", as_is, true},
  };
  win::ScaledClock fast(100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::remove(child_file.c_str());
    auto p = win::Process::create(c.command);
    ASSERT_NE(p, nullptr);
    std::optional<win::ProcessIdentity> id = win::process_identity(p->id());
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->group, p->id());
    const bool with_child = c.command.find(child_file) != std::string::npos;
    pid_t child = 0;
    if (with_child) {
      ASSERT_TRUE(wait_until([&] { return read_file(child_file).size() > 1; }));
      child = static_cast<pid_t>(std::atoi(read_file(child_file).c_str()));
    }
    sleep_ms(20);  // the trap is set
    win::BOOL result = win::end_recorded_processes({c.record(*id)}, fast, 5000);
    EXPECT_EQ(result != 0, c.ended);
    EXPECT_EQ(p->running(), !c.ended);
    if (child != 0) {
      EXPECT_TRUE(gone_or_zombie(child));
    }
    if (!c.ended) {
      EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
      p->terminate();
    }
  }
  // This process and its group are never signalled, whatever the record says.
  std::optional<win::ProcessIdentity> self = win::process_identity(getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_FALSE(win::end_recorded_processes({*self}, fast, 5000));
  EXPECT_EQ(win::process_identity(12345678), std::nullopt);
  kill_all_children();
}

}  // namespace
