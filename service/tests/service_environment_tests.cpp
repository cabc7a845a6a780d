// The environment the server gets: the same small one on both backends of the
// service manager (PATH, LANG, HOME of the service's user), never that of
// whoever ran -start, nor the service manager's own variables.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>

#include "installation.h"
#include "platform/process.h"

using namespace testing_support;

namespace {

// Reads the environment the running server was started with from /proc and compares it with what
// win::service_environment gives for the user. One test starts the server through the controller
// on the folder backend; the other installs a systemd unit, parses its assignments and starts the
// service program with them directly. In both, the server's pid comes from a marker file and has
// to be waited for before /proc can be read.
std::set<std::string> environment_of(pid_t pid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/environ");
  std::set<std::string> entries;
  size_t start = 0;
  // Entries in environ end with a NUL byte, so "A=1\0B=2\0" gives two. The set drops their order,
  // which the comparison does not care about.
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    entries.insert(text.substr(start, end - start));
  }
  return entries;
}

// An empty file or one without a number gives 0, which is why callers wait for a value above 0.
pid_t server_pid(const Installation& inst) {
  return static_cast<pid_t>(std::atoi(read_file(inst.markers() + "/server.pid").c_str()));
}

// The assignments of a unit's Environment= line, unquoted.
std::vector<std::string> unit_environment(const std::string& unit_text) {
  std::istringstream in(unit_text);
  std::string line;
  std::vector<std::string> entries;
  while (std::getline(in, line)) {
    if (line.rfind("Environment=", 0) != 0) continue;
    // Matches one quoted assignment; a backslash takes the next character with it, so an escaped
    // quote does not end the word.
    static const std::regex word(R"re("((?:[^"\\]|\\.)*)")re");
    for (std::sregex_iterator it(line.begin(), line.end(), word), end; it != end; ++it) {
      std::string raw = (*it)[1].str(), value;
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
          value += raw[++i];
        } else if (raw[i] == '%' && i + 1 < raw.size() && raw[i + 1] == '%') {
          // Of "%%" the first is kept here and i moves to the second, which the loop's own step
          // then passes: "100%%" gives "100%". A single "%" falls through and is kept.
          value += raw[i++];
        } else {
          value += raw[i];
        }
      }
      entries.push_back(value);
    }
  }
  return entries;
}

// LANG is here with an odd value so that a leak shows as a wrong value too, not just as an extra
// name.
const std::map<std::string, std::string> kCallersOwn = {
    {"JUNK_FROM_CALLER", "1"}, {"PWD", "/somewhere"}, {"SHLVL", "3"}, {"LANG", "xx_YY.junk"}};

std::set<std::string> expected_for(uid_t uid) {
  std::vector<std::string> entries = win::service_environment(uid);
  return std::set<std::string>(entries.begin(), entries.end());
}

TEST(ServiceEnvironment, FolderBackendGivesTheServerTheServiceEnvironment) {
  Installation inst;
  inst.install_programs(CONTROLLER_PROGRAM, FAST_SERVICE_PROGRAM);
  inst.write_config(inst.settings());
  inst.env = kCallersOwn;
  ASSERT_EQ(inst.controller({"-install"}).exit_code, 0);
  ASSERT_EQ(inst.controller({"-start"}).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return server_pid(inst) > 0; }));
  EXPECT_EQ(environment_of(server_pid(inst)), expected_for(geteuid()));
  EXPECT_EQ(inst.controller({"-stop"}).err, "service stop successfully");
}

TEST(ServiceEnvironment, SystemdUnitGivesTheSameEnvironment) {
  Installation inst;
  inst.install_programs(CONTROLLER_PROGRAM, FAST_SERVICE_PROGRAM);
  const std::string units = inst.tmp.path() + "/units";
  const std::string state = inst.tmp.path() + "/systemctl";
  for (const std::string& d : {units, state}) mkdir(d.c_str(), 0755);
  inst.env = kCallersOwn;
  inst.env.insert({{"SERVICE_MANAGER", "systemd"},
                   {"SERVICE_SYSTEMD_UNIT_DIR", units},
                   {"SYSTEMCTL_RECORD", inst.tmp.path() + "/systemctl.calls"},
                   {"SYSTEMCTL_STATE", state},
                   {"PATH", std::string(SYSTEMCTL_STANDIN_DIR) + ":" + std::getenv("PATH")}});
  inst.write_config(inst.settings());
  ASSERT_EQ(inst.controller({"-install"}).exit_code, 0);

  // The service process as systemd starts it: the unit's assignments and
  // systemd's own variables, none of the caller's.
  std::vector<std::string> env = unit_environment(read_file(units + "/velmora.service"));
  std::set<std::string> unit_set(env.begin(), env.end());
  for (const std::string& entry : expected_for(0)) EXPECT_EQ(unit_set.count(entry), 1u) << entry;
  // Variables of the kind systemd adds itself. The exact comparison below fails if the service
  // hands one of them on to the server.
  env.push_back("INVOCATION_ID=0123456789abcdef0123456789abcdef");
  env.push_back("JOURNAL_STREAM=8:12345");
  env.push_back("NOTIFY_SOCKET=" + inst.tmp.path() + "/no-notify-socket");
  std::unique_ptr<win::Process> service =
      win::Process::create(inst.bin() + "/VelmoraServicew", false, &env);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(wait_until([&] { return server_pid(inst) > 0; }));
  EXPECT_EQ(environment_of(server_pid(inst)), expected_for(0));
  // The signal goes to the service program, not to the server, and the test waits for that program
  // to end before its folder goes away.
  ASSERT_EQ(kill(service->id(), SIGTERM), 0);
  EXPECT_TRUE(wait_until([&] { return !service->running(); }, 60000));
}

}  // namespace
