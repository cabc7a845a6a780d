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

// The two programs have separate expected messages because they differ in places: the controller's
// "open log error" text has a blank after "log" that the service process leaves out.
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
// This note comes first and kCreateFailed follows it, because a logpath taken as empty then fails
// just like a missing one.
const std::string kLogpathNote = "\"logpath\" cannot be converted to GB2312, it is taken as empty\n";

// Starts from the installation's working settings and changes a single one, so a failure can only
// come from that setting.
void with_setting(Installation& inst, const std::string& key, const std::string& value) {
  auto s = inst.settings();
  s[key] = value;
  inst.write_config(s);
}

// Leaves the element out altogether, which is a different case from writing it with an empty
// value.
void without_setting(Installation& inst, const std::string& key) {
  auto s = inst.settings();
  s.erase(key);
  inst.write_config(s);
}

TEST(ConfigurationErrors, EachBadConfigurationGivesItsMessageAndExitCode) {
  // The first case prepares nothing: the programs are installed without a configuration, so the
  // file is missing. The other cases write one that is wrong in a single respect.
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
         // A plain file cannot hold a folder, so creating "logs" below it must fail, even for
         // root, whom permissions alone would not stop.
         write_file(i.site + "/plain", "");
         with_setting(i, "logpath", i.site + "/plain/logs");
       },
       kCreateFailed, kCreateFailed},
      {"log file is a folder",
       [](Installation& i) {
         // The name of the log file is taken by a folder, so the log folder itself is fine and the
         // failure comes from opening the log.
         mkdir((i.logs() + "/log.txt").c_str(), 0755);
         i.write_config(i.settings());
       },
       "open log error,please check log " + kLogNotPlainLine, "open log error,please check log" + kLogNotPlainLine},
      {"log file is a symbolic link",
       [](Installation& i) {
         write_file(i.site + "/elsewhere", "");
         // An assertion that fails here leaves only this lambda, not the test; the case then goes
         // on without its configuration and fails at the messages below.
         ASSERT_EQ(symlink((i.site + "/elsewhere").c_str(), (i.logs() + "/log.txt").c_str()), 0);
         i.write_config(i.settings());
       },
       "open log error,please check log " + kLogNotPlainLine, "open log error,please check log" + kLogNotPlainLine},
      {"log path too long",
       [](Installation& i) { with_setting(i, "logpath", i.logs() + "/" + std::string(250, 'a')); },
       "log path is too long,please check log path. \n",
       "log path is too long,please check log path. \n"},
  };
  for (const BadConfig& c : cases) {
    // Every case gets its own installation, so no folder, link or service entry of one case can
    // reach the next.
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
    // A state of 0 means that the service is not known, so the refused -install left no entry
    // behind.
    EXPECT_EQ(inst.service_state(), 0u) << c.label << ": nothing was installed";
  }
}

// Reserves the full size first, as the results can be long: 20,000 times "&big;" is 100,000
// characters.
std::string repeated(const std::string& unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Hostile or odd documents: refused at once by both programs, with only the
// programs' own messages on the standard error stream (none of the parser's).
TEST(ConfigurationErrors, DocumentsWithEntitiesOrOfAnyOddFormAreRefusedAtOnce) {
  const std::string entity_refused =
      kNotParsed + "conf\\vl.xml declares or refers to an entity, which the configuration does "
                   "not take\n";
  const std::string body = "<id>velmora</id><logpath>/tmp</logpath>";
  // Each entity holds ten references to the one before it, so l9 stands for 10^9 times "ha", about
  // 2 GB, from roughly 500 characters of declarations. Only a refusal before expansion can pass.
  std::string laughs = "<!ENTITY l0 \"ha\">";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"" +
              repeated("&l" + std::to_string(i - 1) + ";", 10) + "\">";
  }
  struct Document {
    const char* label;
    std::string text;
    std::string err;
  };
  // Declaring an entity is enough for a refusal, used or not. The 100 kB entity would grow to 2 GB
  // if expanded. In the case over 4 MiB the text alone is 4 << 20 = 4194304 bytes, the whole
  // allowance, so the tags around it take the file over the limit.
  const Document cases[] = {
      {"one internal entity", "<!DOCTYPE service [<!ENTITY e \"x\">]><service>" + body + "<name>&e;</name></service>",
       entity_refused},
      {"a declared entity never used", "<!DOCTYPE service [<!ENTITY e \"x\">]><service>" + body + "</service>",
       entity_refused},
      {"a 100 kB entity 20,000 times",
       "<!DOCTYPE service [<!ENTITY big \"" + std::string(100000, 'b') + "\">]><service>" + body +
           "<description>" + repeated("&big;", 20000) + "</description></service>",
       entity_refused},
      {"billion laughs", "<!DOCTYPE service [" + laughs + "]><service>" + body + "<name>&l9;</name></service>",
       entity_refused},
      {"parameter entity", "<!DOCTYPE service [<!ENTITY % p \"x\">]><service>" + body + "</service>",
       entity_refused},
      {"external entity", "<!DOCTYPE service [<!ENTITY e SYSTEM \"/etc/passwd\">]><service>" + body +
           "<name>&e;</name></service>",
       entity_refused},
      {"undeclared entity", "<service>" + body + "<name>&nope;</name></service>", kNotParsed},
      {"a file over 4 MiB",
       "<service>" + body + "<description>" + std::string(4 << 20, 'd') + "</description></service>",
       kNotParsed + "conf\\vl.xml is larger than 4194304 bytes, the most it may hold\n"},
      {"a 12 MB text node", "", kNotParsed + "conf\\vl.xml is larger than 4194304 bytes, the most it may hold\n"},
  };
  for (const Document& c : cases) {
    SCOPED_TRACE(c.label);
    Installation inst;
    inst.install_programs(CONTROLLER_PROGRAM, SERVICE_PROGRAM);
    // An empty text stands for the 12 MB document, which is built only here, when its turn comes.
    inst.write_raw_config(c.text.empty() ? "<service>" + body + "<name>" +
                                               std::string(12 << 20, 'n') + "</name></service>"
                                         : c.text);
    // A guard against a hang only: a refusal takes no time.
    RunResult r = inst.controller({"-install"}, 120000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    r = inst.service_process(120000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(inst.service_state(), 0u);
  }

  // The configuration file as a folder: the parser's "I/O error" is not shown.
  Installation inst;
  inst.install_programs(CONTROLLER_PROGRAM, SERVICE_PROGRAM);
  mkdir((inst.root() + "/conf/vl.xml").c_str(), 0755);
  RunResult r = inst.controller({"-install"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.err, kNotParsed);
  EXPECT_EQ(inst.service_process().err, kNotParsed);

  // A document type without entities, and the predefined entities and
  // character references, are taken.
  inst.write_config(inst.settings());
  // The folder has to go before a file can be written under the same name.
  rmdir((inst.root() + "/conf/vl.xml").c_str());
  auto settings = inst.settings();
  // One predefined entity and one character reference. U+4E2D has a GB2312 form, so the name can
  // be converted and the installation is not disturbed by a note.
  settings["name"] = "Velmora &amp; &#x4E2D;";
  inst.write_config(settings);
  std::string text = read_file(inst.root() + "/conf/vl.xml");
  // The document type must stand before the root element and after any XML declaration, so it goes
  // in right at "<service>".
  text.insert(text.find("<service>"), "<!DOCTYPE service [<!ELEMENT service ANY>]>\n");
  inst.write_raw_config(text);
  r = inst.controller({"-install"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "velmora Created");
}

// The configuration names the program the service runs (often as root): a
// file in its place that is no plain file, or a file or folder that others may
// change, is refused at once by both programs, naming it; nothing runs.
TEST(ConfigurationErrors, ConfigurationThatIsNoPlainFileOrOpenToOthersIsRefusedAtOnce) {
  struct Case {
    const char* label;
    std::function<std::string(Installation&)> spoil;  // returns the path named, or ""
    std::string reason;                               // after the path named
    bool needs_root;
  };
  const std::string open_to_others =
      " belongs to another user or can be written by others; the configuration names the "
      "program that the service runs, so it is not used\n";
  // Builds a spoil step from a way to find the path and a mode. The three lambdas below capture
  // nothing, so they convert to the plain function pointer taken here. The checks are EXPECT and
  // not ASSERT because the step returns a string, and ASSERT works only in functions returning
  // void.
  auto mode = [](std::string (*path)(Installation&), mode_t m) {
    return [path, m](Installation& inst) {
      std::string p = path(inst);
      EXPECT_EQ(chmod(p.c_str(), m), 0);
      return p;
    };
  };
  auto file = [](Installation& inst) { return inst.root() + "/conf/vl.xml"; };
  auto conf = [](Installation& inst) { return inst.root() + "/conf"; };
  auto root = [](Installation& inst) { return inst.root(); };
  const Case cases[] = {
      {"a pipe",
       [](Installation& inst) {
         std::string p = inst.root() + "/conf/vl.xml";
         // mkfifo fails on a name that exists, so the good file is removed first. Opening a pipe
         // for reading normally waits for a writer, which is why the runs below have a time limit.
         unlink(p.c_str());
         EXPECT_EQ(mkfifo(p.c_str(), 0644), 0);
         // Nothing is named here because the reason for this case already starts with the file's
         // name.
         return std::string();
       },
       "conf\\vl.xml is not a plain file (a pipe or a device, for instance)\n", false},
      {"a file every user may write", mode(file, 0666), open_to_others, false},
      {"a file its group may write", mode(file, 0664), open_to_others, false},
      {"a conf folder every user may write", mode(conf, 0777), open_to_others, false},
      {"an installation root every user may write", mode(root, 0777), open_to_others, false},
      {"a file of another user",
       [](Installation& inst) {
         std::string p = inst.root() + "/conf/vl.xml";
         EXPECT_EQ(chown(p.c_str(), 65534, 65534), 0);
         return p;
       },
       open_to_others, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needs_root && geteuid() != 0) continue;  // only root can give a file away
    Installation inst;
    inst.install_programs(CONTROLLER_PROGRAM, SERVICE_PROGRAM);
    // The configuration is good until spoil changes it, so the refusal can only come from the
    // type, mode or owner set there.
    inst.write_config(inst.settings());
    const std::string named = c.spoil(inst);
    // For a file mode of 0666 this is the parse message, then the full path of vl.xml, then the
    // reason. The path is the item that was spoiled, so a wrong folder being blamed would show.
    const std::string expected = kNotParsed + named + c.reason;
    // A guard against a hang only: a refusal takes no time.
    RunResult r = inst.controller({"-install"}, 20000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.out, "");
    r = inst.service_process(20000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(inst.service_state(), 0u) << "nothing was installed";
    // One case leaves the root folder at 0777; the mode is set back before the installation goes
    // out of scope.
    chmod(inst.root().c_str(), 0755);
  }

  // Folders that others may add to but not replace in (the sticky bit) are
  // no risk, and neither is a file that only its owner may write.
  Installation inst;
  inst.install_programs(CONTROLLER_PROGRAM, SERVICE_PROGRAM);
  inst.write_config(inst.settings());
  // The same folder with 0777 is refused above; the sticky bit, the leading 1, is the only
  // difference and makes it acceptable.
  ASSERT_EQ(chmod((inst.root() + "/conf").c_str(), 01777), 0);
  ASSERT_EQ(chmod((inst.root() + "/conf/vl.xml").c_str(), 0600), 0);
  RunResult r = inst.controller({"-install"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "velmora Created");
}

TEST(ConfigurationErrors, ServiceDatabaseOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a folder away";
  Installation inst;
  inst.install_programs(CONTROLLER_PROGRAM, SERVICE_PROGRAM);
  inst.write_config(inst.settings());
  // The installation comes first so that the service database exists and can be given away.
  ASSERT_EQ(inst.controller({"-install"}).exit_code, 0);
  ASSERT_EQ(chown(inst.db().c_str(), 65534, 65534), 0);
  const std::string refused =
      "OpenSCManager failed: The service database folder, a folder above it or a file in it "
      "belongs to another user or can be written by others; it is not used.\r\n\n";
  // Both options must open the service database and so stop at the same point. This failure goes
  // to the standard output with exit code 1, unlike a bad configuration, which gives 255 and the
  // error stream.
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
  // 242 for the folder, 1 for the separator and 14 for "VelmoraService" make 257; the 19 of
  // "VelmoraServicew.exe" make 262. Should the temporary folder's name change in length, the two
  // paths might no longer lie on either side of the limit, and this check tells.
  ASSERT_EQ(inst.bin().size(), 242u);
  inst.install_programs(CONTROLLER_PROGRAM, SERVICE_PROGRAM);
  inst.write_config(inst.settings());
  RunResult r = inst.controller({"-install"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_THAT(r.err, HasSubstr("installation path is too long: "));
  EXPECT_THAT(r.err, HasSubstr("VelmoraServicew.exe"));
  // The service process is refused too, as its own path is the one with 262 characters.
  r = inst.service_process();
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_THAT(r.err, HasSubstr("installation path is too long: "));
}

TEST(ConfigurationErrors, UnusableSettingsAreNamedInTheLogAndTakenAsEmpty) {
  Installation inst;
  inst.install_programs(CONTROLLER_PROGRAM, SERVICE_PROGRAM);
  auto s = inst.settings();
  // Three settings are spoiled at once, each in its own way: one missing, one without a number and
  // one that cannot be converted. None of them stops the service process, which notes each and
  // goes on.
  s.erase("id");
  s["timeout"] = "soon";
  s["startargument"] = "/bin/echo \xE2\x82\xAC";  // "€" has no GB2312 form
  inst.write_config(s);
  RunResult r = inst.service_process();
  // The program was not started by a service manager, yet it ends with 0: the settings were
  // accepted as far as they could be, and a dispatcher that cannot start is no error here.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.err, HasSubstr("\"startargument\" cannot be converted to GB2312, it is taken as "
                               "empty\n"));
  auto messages = inst.log_messages();
  EXPECT_THAT(messages, Contains("\"id\" is missing in conf\\vl.xml, the service name is empty"));
  EXPECT_THAT(messages, Contains("\"startargument\" cannot be converted to GB2312, it is taken as empty"));
  EXPECT_THAT(messages, Contains("\"timeout\" is not a number, 0 ms is used for the synchronous "
                                 "start and 5000 ms for the stop"));

  // The controller mentions only "id", since it does not read the timeout or the start command.
  // The exit code is 1 and not 255 because the configuration was accepted and the service manager
  // then refused the empty name.
  r = inst.controller({"-install"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "\"id\" is missing in conf\\vl.xml, the service name is empty\n");
  EXPECT_EQ(r.out,
            "CreateService failed: The filename, directory name, or volume label syntax is "
            "incorrect.\r\n\n");
}

}  // namespace
