// Bad configurations, run through both built programs: each gives its message
// on the standard error stream and its exit code (-1 shows as 255).
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "installation.h"

using testing::Contains;
using testing::HasSubstr;
using namespace testing_support;

namespace {

struct BadConfig {
  const char* label;
  // Builds the configuration in the installation; returns the expected
  // controller and service-process messages.
  std::function<void(Installation&)> prepare;
  std::string controller_err;
  std::string service_err;
};

const std::string kNotParsed = "Document not parsed successfully. \n";
const std::string kCreateFailed = "create log path failed,please check log path. \n";
const std::string kLogpathNote = "\"logpath\" cannot be converted to GB2312, it is taken as empty\n";

void with_setting(Installation& inst, const std::string& key, const std::string& value) {
  auto s = inst.settings();
  s[key] = value;
  inst.write_config(s);
}

void without_setting(Installation& inst, const std::string& key) {
  auto s = inst.settings();
  s.erase(key);
  inst.write_config(s);
}

TEST(ConfigurationErrors, EachBadConfigurationGivesItsMessageAndExitCode) {
  const BadConfig cases[] = {
      {"missing file", [](Installation&) {}, kNotParsed, kNotParsed},
      {"malformed XML", [](Installation& i) { i.write_raw_config("<service><id>x</service>"); },
       kNotParsed, kNotParsed},
      {"no root element", [](Installation& i) { i.write_raw_config("<?xml version=\"1.0\"?>\n"); },
       kNotParsed, kNotParsed},
      {"wrong root", [](Installation& i) { i.write_raw_config("<services><id>x</id></services>"); },
       "document of the wrong type, root node != service",
       "document of the wrong type, root node != service"},
      {"no logpath", [](Installation& i) { without_setting(i, "logpath"); }, kCreateFailed,
       kCreateFailed},
      {"missing drive", [](Installation& i) { with_setting(i, "logpath", "Z:\\logs"); },
       kCreateFailed, kCreateFailed},
      {"logpath not convertible to GB2312",
       [](Installation& i) { with_setting(i, "logpath", i.logs() + "/\xE2\x82\xAC"); },
       kLogpathNote + kCreateFailed, kLogpathNote + kCreateFailed},
      {"log folder below a file",
       [](Installation& i) {
         write_file(i.site + "/plain", "");
         with_setting(i, "logpath", i.site + "/plain/logs");
       },
       kCreateFailed, kCreateFailed},
      {"log file is a folder",
       [](Installation& i) {
         mkdir((i.logs() + "/log.txt").c_str(), 0755);
         i.write_config(i.settings());
       },
       "open log error,please check log ", "open log error,please check log"},
      {"log file is a symbolic link",
       [](Installation& i) {
         write_file(i.site + "/elsewhere", "");
         ASSERT_EQ(symlink((i.site + "/elsewhere").c_str(), (i.logs() + "/log.txt").c_str()), 0);
         i.write_config(i.settings());
       },
       "open log error,please check log ", "open log error,please check log"},
      {"log path too long",
       [](Installation& i) { with_setting(i, "logpath", i.logs() + "/" + std::string(250, 'a')); },
       "log path is too long,please check log path. \n",
       "log path is too long,please check log path. \n"},
  };
  for (const BadConfig& c : cases) {
    Installation inst;
    inst.install_programs(CONTROLLER_PROGRAM, SERVICE_PROGRAM);
    c.prepare(inst);
    RunResult r = inst.controller({"-install"});
    EXPECT_EQ(r.exit_code, 255) << c.label;
    EXPECT_EQ(r.err, c.controller_err) << c.label;
    EXPECT_EQ(r.out, "") << c.label;
    r = inst.service_process();
    EXPECT_EQ(r.exit_code, 255) << c.label;
    EXPECT_EQ(r.err, c.service_err) << c.label;
    EXPECT_EQ(inst.service_state(), 0u) << c.label << ": nothing was installed";
  }
}

TEST(ConfigurationErrors, ServiceDatabaseOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a folder away";
  Installation inst;
  inst.install_programs(CONTROLLER_PROGRAM, SERVICE_PROGRAM);
  inst.write_config(inst.settings());
  ASSERT_EQ(inst.controller({"-install"}).exit_code, 0);
  ASSERT_EQ(chown(inst.db().c_str(), 65534, 65534), 0);
  const std::string refused =
      "OpenSCManager failed: The service database folder, or a file in it, belongs to another user "
      "or can be written by others; it is not used.\r\n\n";
  for (const char* option : {"-start", "-uninstall"}) {
    RunResult r = inst.controller({option});
    EXPECT_EQ(r.exit_code, 1) << option;
    EXPECT_EQ(r.out, refused) << option;
  }
  ASSERT_EQ(chown(inst.db().c_str(), 0, 0), 0);
}

TEST(ConfigurationErrors, OverLongInstallationPathIsRefused) {
  // "/tmp/svc-test.XXXXXX/site/velmora/" is 34 characters: the program's own
  // path (257) fits, the service program's path beside it (262) does not.
  Installation inst(std::string(208, 'b'));
  ASSERT_EQ(inst.bin().size(), 242u);
  inst.install_programs(CONTROLLER_PROGRAM, SERVICE_PROGRAM);
  inst.write_config(inst.settings());
  RunResult r = inst.controller({"-install"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_THAT(r.err, HasSubstr("installation path is too long: "));
  EXPECT_THAT(r.err, HasSubstr("VelmoraServicew.exe"));
  r = inst.service_process();
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_THAT(r.err, HasSubstr("installation path is too long: "));
}

TEST(ConfigurationErrors, UnusableSettingsAreNamedInTheLogAndTakenAsEmpty) {
  Installation inst;
  inst.install_programs(CONTROLLER_PROGRAM, SERVICE_PROGRAM);
  auto s = inst.settings();
  s.erase("id");
  s["timeout"] = "soon";
  s["startargument"] = "/bin/echo \xE2\x82\xAC";  // "€" has no GB2312 form
  inst.write_config(s);
  RunResult r = inst.service_process();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.err, HasSubstr("\"startargument\" cannot be converted to GB2312, it is taken as "
                               "empty\n"));
  auto messages = inst.log_messages();
  EXPECT_THAT(messages, Contains("\"id\" is missing in conf\\vl.xml, the service name is empty"));
  EXPECT_THAT(messages, Contains("\"startargument\" cannot be converted to GB2312, it is taken as empty"));
  EXPECT_THAT(messages, Contains("\"timeout\" is not a number, 0 ms is used"));

  r = inst.controller({"-install"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "\"id\" is missing in conf\\vl.xml, the service name is empty\n");
  EXPECT_EQ(r.out,
            "CreateService failed: The filename, directory name, or volume label syntax is "
            "incorrect.\r\n\n");
}

}  // namespace
