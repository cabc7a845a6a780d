// Command-line splitting and child processes of the platform layer.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
