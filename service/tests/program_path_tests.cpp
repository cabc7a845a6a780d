// Installation roots with blanks, quotes, "$", "%" and letters beyond ASCII:
// the service program's path is stored as the service manager expects it and
// read back the same way, on the folder backend and in systemd units (against
// the systemctl stand-in, and through "systemd-analyze verify" where that is
// installed).
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <sstream>

#include "installation.h"
#include "platform/ansi_text.h"
#include "platform/scm.h"

using namespace testing_support;

namespace {

// Installs the service under each root in kRoots, once per backend, and checks what becomes of the
// program's path. Both tests run the controller's -install and branch on the row's Outcome: a
// refusal is compared word for word and ends the test, a success goes on to the stored path. That
// path is read back through the manager calls in the test's own process, and for systemd from the
// unit file as well.
std::string windows_form(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// Stored texts are in the ANSI code page (GB2312).
std::string gb2312(const std::string& utf8) {
  std::optional<std::string> text = win::utf8_to_ansi(utf8);
  return text ? *text : "<no GB2312 form>";
}

// Gives the first line that starts with key, as rfind at position 0 tests the line's start alone;
// without one the result is empty and the comparison fails.
std::string unit_line(const std::string& unit_text, const std::string& key) {
  std::istringstream in(unit_text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return line;
  }
  return "";
}

// Root "100%n" must appear as "100%%n": with a single "%", systemd would put the unit's name in
// place of "%n".
std::string doubled_percent(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

// Points this process at the installation's database before the manager is opened. If the service
// cannot be opened, config stays as constructed and the caller's comparison fails.
std::string stored_binary_path(const Installation& inst) {
  win::set_service_database_folder(inst.db());
  win::ServiceConfig config;
  win::SC_HANDLE m = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_CONNECT);
  win::SC_HANDLE s = win::OpenServiceA(m, "velmora", win::SERVICE_QUERY_CONFIG);
  if (s != nullptr) {
    win::QueryServiceConfigA(s, &config);
    win::CloseServiceHandle(s);
  }
  win::CloseServiceHandle(m);
  return config.binary_path;
}

const char* kQuoteRefused =
    "the installation path holds a double quote, which a service's program path cannot hold; "
    "nothing is installed\n";
const char* kUnitRefused =
    "CreateService failed: The program path holds a character that no systemd unit can hold in a "
    "program's name (a quote, an apostrophe, a backslash or a control character).\r\n\n";

// A refusal by the controller exits with 1 and writes to err, one by systemd exits with 1 and
// writes to out, and one for the code page exits with 255 and writes to err. The folder test has
// no branch for RefusedBySystemd: a row with it in that column would be tested as Runs.
enum class Outcome { Runs, RefusedByController, RefusedBySystemd, NotInTheCodePage };

const char* kNotInCodePage = "the program's path holds characters that the GB2312 code page does not have\n";

struct RootCase {
  const char* label;
  std::string root;  // UTF-8
  Outcome folder;
  Outcome systemd;
};

// The accented root runs because GB2312 has U+00E9; the last one fails because it lacks U+00F6 and
// U+00E5. Labels must stay distinct once case_name has dropped their blanks, since they become
// test names.
const RootCase kRoots[] = {
    {"blank", "my apps", Outcome::Runs, Outcome::Runs},
    {"two blanks and a tab", "a  b\tc", Outcome::Runs, Outcome::RefusedBySystemd},
    {"apostrophe", "it's", Outcome::Runs, Outcome::RefusedBySystemd},
    {"double quote", "say \"hi\"", Outcome::RefusedByController, Outcome::RefusedByController},
    {"dollar", "cost$HOME", Outcome::Runs, Outcome::Runs},
    {"dollar and braces", "a${PATH}b", Outcome::Runs, Outcome::Runs},
    {"percent", "100%n", Outcome::Runs, Outcome::Runs},
    {"Chinese", "\xE5\xBA\x94\xE7\x94\xA8 \xE6\x9C\x8D\xE5\x8A\xA1", Outcome::Runs, Outcome::Runs},
    {"accented", "caf\xC3\xA9", Outcome::Runs, Outcome::Runs},
    {"semicolon", "a;b", Outcome::Runs, Outcome::Runs},
    {"letters GB2312 lacks", "sm\xC3\xB6rg\xC3\xA5s", Outcome::NotInTheCodePage,
     Outcome::NotInTheCodePage},
};

// Test names show the case's label, not its bytes.
void PrintTo(const RootCase& c, std::ostream* os) { *os << '"' << c.label << '"'; }

// One test a root, each with its own time.
class ProgramPath : public testing::TestWithParam<RootCase> {};

// GoogleTest takes letters, digits and underscores here, so "two blanks and a tab" becomes
// "twoblanksandatab". The cast is needed because std::isalnum is undefined for negative char
// values.
std::string case_name(const testing::TestParamInfo<RootCase>& info) {
  std::string name;
  for (const char* p = info.param.label; *p != '\0'; ++p) {
    if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Roots, ProgramPath, testing::ValuesIn(kRoots), case_name);

TEST_P(ProgramPath, OnTheFolderBackend) {
  const RootCase& c = GetParam();
  {
    Installation inst("bin", c.root);
    inst.install_programs(CONTROLLER_PROGRAM, FAST_SERVICE_PROGRAM);
    inst.write_config(inst.settings());
    RunResult r = inst.controller({"-install"});
    if (c.folder == Outcome::NotInTheCodePage) {
      EXPECT_EQ(r.exit_code, 255);
      EXPECT_EQ(r.err, kNotInCodePage);
      EXPECT_EQ(inst.service_process().err, kNotInCodePage);
      return;
    }
    if (c.folder == Outcome::RefusedByController) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, kQuoteRefused);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(inst.service_state(), 0u);
      return;
    }
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "velmora Created");
    // The slashes are turned after the conversion, byte by byte. Both bytes of a GB2312 character
    // are 0xA1 or above, so none is mistaken for "/". The quotes keep a path with blanks in one
    // piece.
    EXPECT_EQ(stored_binary_path(inst),
              "\"" + windows_form(gb2312(inst.bin()) + "/VelmoraServicew.exe") + "\"");
    r = inst.controller({"-start"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.err, "service is starting...\nservice started successfully");
    EXPECT_TRUE(wait_until([&] { return inst.server_log().find("started") != std::string::npos; }));
    r = inst.controller({"-stop"});
    EXPECT_EQ(r.err, "service stop successfully");
    EXPECT_EQ(inst.controller({"-uninstall"}).out, "velmora Removed");
  }
}

TEST_P(ProgramPath, InASystemdUnit) {
  const bool have_analyze = access("/usr/bin/systemd-analyze", X_OK) == 0;
  const RootCase& c = GetParam();
  {
    Installation inst("bin", c.root);
    inst.install_programs(CONTROLLER_PROGRAM, FAST_SERVICE_PROGRAM);
    const std::string units = inst.tmp.path() + "/units";
    const std::string state = inst.tmp.path() + "/systemctl";
    for (const std::string& d : {units, state}) mkdir(d.c_str(), 0755);
    inst.env = {{"SERVICE_MANAGER", "systemd"},
                {"SERVICE_SYSTEMD_UNIT_DIR", units},
                {"SYSTEMCTL_RECORD", inst.tmp.path() + "/systemctl.calls"},
                {"SYSTEMCTL_STATE", state},
                {"PATH", std::string(SYSTEMCTL_STANDIN_DIR) + ":" + std::getenv("PATH")}};
    inst.write_config(inst.settings());
    RunResult r = inst.controller({"-install"});
    const std::string unit = units + "/velmora.service";
    if (c.systemd != Outcome::Runs) {
      EXPECT_EQ(r.exit_code, c.systemd == Outcome::NotInTheCodePage ? 255 : 1);
      if (c.systemd == Outcome::NotInTheCodePage) {
        EXPECT_EQ(r.err, kNotInCodePage);
      } else if (c.systemd == Outcome::RefusedByController) {
        EXPECT_EQ(r.err, kQuoteRefused);
        EXPECT_EQ(r.out, "");
      } else {
        EXPECT_EQ(r.out, kUnitRefused);
      }
      // A refusal must leave neither half behind: this backend keeps a database record besides the
      // unit, and a success below checks both.
      EXPECT_FALSE(file_exists(unit));
      EXPECT_FALSE(file_exists(inst.db() + "/services/velmora"));
      return;
    }
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The program as it is run: the file without ".exe"; "%" doubled as a
    // specifier, "$" as it is (systemd expands no variables in it).
    const std::string text = read_file(unit);
    // The unit holds the path in UTF-8 with forward slashes, while the record checked next has
    // GB2312, backslashes and ".exe".
    EXPECT_EQ(unit_line(text, "ExecStart="),
              "ExecStart=\"" + doubled_percent(inst.bin()) + "/VelmoraServicew\"");
    EXPECT_EQ(stored_binary_path(inst),
              "\"" + windows_form(gb2312(inst.bin()) + "/VelmoraServicew.exe") + "\"");
    if (have_analyze) {
      RunResult v = run_program({"/usr/bin/systemd-analyze", "verify", "--man=no", unit}, {},
                                inst.tmp.path(), 120000);
      EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
      // Looking for the program's name finds a complaint about this path even at exit code 0, and
      // lets messages about other things pass.
      EXPECT_THAT(v.err, testing::Not(testing::HasSubstr("VelmoraServicew"))) << v.err;
    }
  }
}

}  // namespace
