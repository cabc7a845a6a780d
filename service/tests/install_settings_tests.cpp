// What -install takes from conf\vl.xml for the service's name, display name
// and description: control characters and over-long texts are refused before
// anything is installed, and every name the service manager allows works on
// both backends (systemd through the systemctl stand-in), stored and shown as
// written: Chinese ones, ones at the 256-character limit and ones whose
// escaped unit name uses the whole name limit.
#include <dirent.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

#include "common/service_config.h"
#include "installation.h"
#include "platform/scm.h"

using testing::ElementsAre;
using testing::HasSubstr;
using namespace testing_support;

namespace {

// Names come in whatever order readdir gives them. A folder that cannot be opened counts as empty,
// so the checks that nothing was installed also hold when the database folder was never made.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return names;
}

std::vector<std::string> service_folders(const Installation& inst) {
  return entries(inst.db() + "/services");
}

// n counts copies of the unit, not bytes: repeated("服", 256) is 256 characters but 768 bytes of
// UTF-8.
std::string repeated(const std::string& unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

const std::string kControl =
    " holds a control character (a line break or a tab, for instance), which a service cannot "
    "hold; nothing is installed";

TEST(InstallSettings, ControlCharactersAndOverLongTextsAreRefused) {
  struct Case {
    const char* label;
    const char* setting;
    std::string value;  // as written in the file
    std::string message;
  };
  // The line feeds and the tab stand in the file as they are, but the carriage return is a
  // character reference, since an XML parser turns a raw one into a line feed. The first value has
  // a valid time stamp after its line break: if it reached the log, log_messages() would split it
  // off as a second message and ElementsAre would fail.
  const Case cases[] = {
      {"forged log line in the id", "id", "h3\n2026-1-1 00:00:00 FORGED LINE", "\"id\"" + kControl},
      {"tab in the id", "id", "a\tb", "\"id\"" + kControl},
      {"carriage return in the name", "name", "Velmora&#13;Server", "\"name\"" + kControl},
      {"line feed in the description", "description", "one\ntwo", "\"description\"" + kControl},
      {"description of over 1 MiB", "description", std::string((1 << 20) + 1, 'd'),
       "\"description\" is longer than 65536 bytes, the most a service's description holds; "
       "nothing is installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh installation for each case, so that folders and log lines of an earlier one cannot
    // count here.
    Installation inst;
    inst.install_programs(CONTROLLER_PROGRAM, FAST_SERVICE_PROGRAM);
    auto settings = inst.settings();
    settings[c.setting] = c.value;
    inst.write_config(settings);
    RunResult r = inst.controller({"-install"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + "\n");
    EXPECT_THAT(service_folders(inst), testing::IsEmpty());
    EXPECT_THAT(inst.log_messages(), ElementsAre(c.message));
  }
}

// The controller takes one of the first five matches and the service process
// the last one, so an "id" or "logpath" given twice with different values
// would have them install one service and run as another, or log apart.
TEST(InstallSettings, IdOrLogpathGivenTwiceWithDifferentValuesIsRefused) {
  auto refusal = [](const char* setting) {
    return std::string("\"") + setting +
           "\" stands in conf\\vl.xml more than once with different values, so the controller "
           "and the service would take different ones; nothing is installed";
  };
  struct Case {
    const char* label;
    std::string after;  // elements after the usual ones
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"a second id after every other element", "<id>othersvc</id>", refusal("id")},
      {"a second log folder", "<logpath>/tmp/elsewhere</logpath>", refusal("logpath")},
      {"the same id again", "<id>velmora</id>", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Installation inst;
    inst.install_programs(CONTROLLER_PROGRAM, FAST_SERVICE_PROGRAM);
    auto settings = inst.settings();
    // The five elements the controller reads first, then the rest.
    std::string text = "<service>";
    // Written out by hand because write_config takes a map, which holds each key once and would
    // put the elements in alphabetical order. With nine elements here, c.after becomes the tenth:
    // outside the first five, but last in the file.
    for (const char* key : {"id", "name", "description", "logpath", "auto", "synchronous",
                            "timeout", "startargument", "stopargument"}) {
      text += std::string("<") + key + ">" + settings[key] + "</" + key + ">";
    }
    inst.write_raw_config(text + c.after + "</service>");
    RunResult r = inst.controller({"-install"});
    if (c.message) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, *c.message + "\n");
      EXPECT_THAT(service_folders(inst), testing::IsEmpty());
      EXPECT_THAT(inst.log_messages(), ElementsAre(*c.message));
    } else {
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.out, "velmora Created");
    }
  }
}

// The installation, on the folder backend or on systemd through the stand-in.
struct Site {
  explicit Site(bool systemd) {
    inst.install_programs(CONTROLLER_PROGRAM, FAST_SERVICE_PROGRAM);
    if (!systemd) return;
    for (const std::string& d : {units(), inst.tmp.path() + "/systemctl"}) mkdir(d.c_str(), 0755);
    inst.env = {{"SERVICE_MANAGER", "systemd"},
                {"SERVICE_SYSTEMD_UNIT_DIR", units()},
                {"SYSTEMCTL_RECORD", inst.tmp.path() + "/systemctl.calls"},
                {"SYSTEMCTL_STATE", inst.tmp.path() + "/systemctl"},
                {"PATH", std::string(SYSTEMCTL_STANDIN_DIR) + ":" + std::getenv("PATH")}};
  }
  std::string units() const { return inst.tmp.path() + "/units"; }
  // What the service manager holds for the service (id given as written).
  win::ServiceConfig stored(const std::string& id) const {
    // This reads in the test's own process, which does not get inst.env, so the folder is set by a
    // call. If the manager or the service cannot be opened, config stays as constructed and the
    // caller's comparisons fail.
    win::set_service_database_folder(inst.db());
    win::ServiceConfig config;
    win::SC_HANDLE m = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_CONNECT);
    std::string ansi = velmora::utf8_to_gb2312(id).value_or("");
    win::SC_HANDLE s = m ? win::OpenServiceA(m, ansi.c_str(), win::SERVICE_QUERY_CONFIG) : nullptr;
    if (s != nullptr) {
      win::QueryServiceConfigA(s, &config);
      win::CloseServiceHandle(s);
    }
    if (m != nullptr) win::CloseServiceHandle(m);
    return config;
  }
  Installation inst;
};

struct Names {
  const char* label;
  std::string id;
  std::string name;
  // The record folder and unit name, where the test spells them out.
  std::string key;
  // With an empty key or unit, run_named_service checks only the length of that name, not its
  // spelling.
  std::string unit;
  std::string description = "Velmora application server";
};

// The one list behind the index range, the test names and the cases themselves, so an entry added
// here runs on both backends without further changes.
const std::vector<Names>& named_services() {
  // An escaped byte takes three characters in the folder name (%E6) and four in the unit name
  // (\xE6). So 61 dollar signs give 61 * 4 + 8 for ".service" = 252 characters, the most that fit
  // in 255, since a 62nd would make 256. 30 Chinese characters are 90 bytes and would need 270 in
  // the folder name, so there the spelling is left open.
  static const std::vector<Names> cases = {
      {"one Chinese character", "服", "服务", "%E6%9C%8D", "\\xE6\\x9C\\x8D.service"},
      {"Chinese id and a mixed name", "服务器", "应用服务器 Velmora",
       "%E6%9C%8D%E5%8A%A1%E5%99%A8", "\\xE6\\x9C\\x8D\\xE5\\x8A\\xA1\\xE5\\x99\\xA8.service"},
      {"200 Chinese characters", repeated("服", 200), repeated("务", 200), "", ""},
      {"256 Chinese characters", repeated("服", 256), repeated("务", 256), "", ""},
      {"16 Chinese characters", repeated("服务", 8), "服务", "", ""},
      {"240 letters", std::string(240, 'v'), "Velmora", std::string(240, 'v'),
       std::string(240, 'v') + ".service"},
      {"256 letters", std::string(256, 'v'), std::string(256, 'n'), "", ""},
      {"61 dollar signs", std::string(61, '$'), "Velmora", repeated("%24", 61),
       repeated("\\x24", 61) + ".service"},
      {"30 Chinese characters", repeated("应用服务器", 6), "Velmora Server", "", ""},
      {"the longest description", "velmora", "Velmora Server", "velmora", "velmora.service",
       std::string(65536, 'd')},
  };
  return cases;
}

// Installs, starts, stops and removes one service; an assertion ends this
// case only.
void run_named_service(bool systemd, const Names& c) {
  Site site(systemd);
  Installation& inst = site.inst;
  auto settings = inst.settings();
  settings["id"] = c.id;
  settings["name"] = c.name;
  settings["description"] = c.description;
  inst.write_config(settings);

  RunResult r = inst.controller({"-install"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, c.id + " Created");
  EXPECT_EQ(r.err, "");
  std::vector<std::string> folders = service_folders(inst);
  ASSERT_EQ(folders.size(), 1u);
  // 255 bytes is the usual limit for one file name on Linux; an id of 256 letters is over it even
  // without escapes.
  EXPECT_LE(folders[0].size(), 255u);
  if (!c.key.empty()) {
    EXPECT_EQ(folders[0], c.key);
  }
  win::ServiceConfig stored = site.stored(c.id);
  // A text that GB2312 cannot hold converts to an empty optional, which equals no string, so the
  // check cannot pass by accident.
  EXPECT_EQ(stored.service_name, velmora::utf8_to_gb2312(c.id));
  EXPECT_EQ(stored.display_name, velmora::utf8_to_gb2312(c.name));
  if (systemd) {
    std::vector<std::string> units = entries(site.units());
    ASSERT_EQ(units.size(), 1u) << "no temporary file is left beside the unit";
    EXPECT_LE(units[0].size(), 255u);
    if (!c.unit.empty()) {
      EXPECT_EQ(units[0], c.unit);
    }
    // The unit's Description line carries the display name, not the description setting, and
    // without the escapes of the file name. The line breaks on both sides make it match a whole
    // line.
    EXPECT_THAT(read_file(site.units() + "/" + units[0]), HasSubstr("\nDescription=" + c.name + "\n"));
  }

  r = inst.controller({"-start"});
  EXPECT_EQ(r.err, "service is starting...\nservice started successfully") << r.out;
  r = inst.controller({"-stop"});
  EXPECT_EQ(r.err, "service stop successfully") << r.out;
  r = inst.controller({"-uninstall"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, c.id + " Removed");
  EXPECT_TRUE(service_folders(inst).empty());
  if (systemd) {
    EXPECT_TRUE(entries(site.units()).empty());
  }
  // Contains instead of ElementsAre, because by now the log also has the lines of the start and
  // the stop.
  EXPECT_THAT(inst.log_messages(), testing::Contains(c.id + " Created"));
}

// One test a backend and a name, each short enough for the sanitizer build.
class InstallIds : public testing::TestWithParam<std::tuple<bool, size_t>> {};

TEST_P(InstallIds, EveryIdTheServiceManagerAllowsWorks) {
  const auto [systemd, index] = GetParam();
  run_named_service(systemd, named_services()[index]);
}

// GoogleTest takes only letters, digits and underscores here and wants each name once, so labels
// must still differ after the replacement. Index 0 on the folder backend becomes
// "Folder_one_Chinese_character". The cast keeps negative char values out of isalnum, which is
// undefined for them.
std::string test_name(const testing::TestParamInfo<std::tuple<bool, size_t>>& info) {
  std::string name = std::get<0>(info.param) ? "Systemd_" : "Folder_";
  for (char c : std::string(named_services()[std::get<1>(info.param)].label)) {
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return name;
}

// Combine pairs each backend with each index: two backends and ten entries make 20 tests.
INSTANTIATE_TEST_SUITE_P(Backends, InstallIds,
                         testing::Combine(testing::Bool(),
                                          testing::Range<size_t>(0, named_services().size())),
                         test_name);

class InstallIdLimit : public testing::TestWithParam<bool> {};

// The limit is 256 characters, whatever their size in bytes.
TEST_P(InstallIdLimit, OneCharacterOverTheLimitIsRefused) {
  // The Windows text for an invalid name. Only the start of the output is compared, so what may
  // follow it is left open.
  const std::string invalid_name =
      "CreateService failed: The filename, directory name, or volume label syntax is "
      "incorrect.\r\n";
  // Together with the accepted cases these show that characters are counted, not bytes: 256
  // Chinese characters, 768 bytes in UTF-8, are accepted, while 257 letters, 257 bytes, are
  // refused. The last pair has a valid id, so the display name alone causes the refusal.
  for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
           {repeated("服", 257), "Velmora"},
           {std::string(257, 'v'), "Velmora"},
           {"velmora", repeated("务", 257)}}) {
    Site site(GetParam());
    auto settings = site.inst.settings();
    settings["id"] = id;
    settings["name"] = name;
    site.inst.write_config(settings);
    RunResult r = site.inst.controller({"-install"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.out, testing::StartsWith(invalid_name));
    EXPECT_TRUE(service_folders(site.inst).empty());
    if (GetParam()) {
      EXPECT_TRUE(entries(site.units()).empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, InstallIdLimit, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Systemd" : "Folder";
                         });

}  // namespace
