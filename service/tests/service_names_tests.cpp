// Service ids and display names as vl.xml gives them (UTF-8): Chinese ones,
// ones at the 256-character limit and ones whose escaped unit name uses the
// whole name limit, installed, started, stopped and removed by the built
// controller on both backends (systemd through the systemctl stand-in).
#include <dirent.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <sstream>

#include "common/service_config.h"
#include "installation.h"
#include "platform/scm.h"

using testing::HasSubstr;
using namespace testing_support;

namespace {

// Counts whole strings, not bytes: repeated("服", 256) holds 256 characters but 768 bytes of UTF-8,
// since the character takes three.
std::string repeated(const std::string& unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A folder that cannot be opened gives an empty list, just as an empty one does, so the checks for
// leftovers also pass where the folder was never made. The order is whatever readdir gives, so
// callers check for a size of one before they use the first entry.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(dir);
  }
  return names;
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
    // This query runs in the test process rather than in the controller, so the library has to be
    // pointed at the installation's database before the manager is opened. If a later step fails,
    // the caller gets a default-constructed config and its comparisons report the problem.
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
  // The label also becomes part of the test's name through test_name, so labels must still differ
  // once blanks are turned into underscores.
  const char* label;
  std::string id;
  std::string name;
  // The record folder and unit name, where the test spells them out.
  std::string key;
  std::string unit;
};

// The instantiation below uses the size of this list and test_name its labels; a static inside the
// function is built at the first call, whichever comes first. Worked sizes: 61 dollar signs become
// 61 * 4 = 244 characters, and ".service" makes 252, within 255; a 62nd would give 256.
const std::vector<Names>& named_services() {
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
  };
  return cases;
}

// Installs, starts, stops and removes one service; an assertion ends this
// case only.
void run_named_service(bool systemd, const Names& c) {
    // Each case gets an installation of its own, which is why exactly one record folder, and one
    // unit on systemd, can be expected below.
    Site site(systemd);
    Installation& inst = site.inst;
    auto settings = inst.settings();
    settings["id"] = c.id;
    settings["name"] = c.name;
    inst.write_config(settings);

    RunResult r = inst.controller({"-install"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, c.id + " Created");
    EXPECT_EQ(r.err, "");
    std::vector<std::string> folders = entries(inst.db() + "/services");
    ASSERT_EQ(folders.size(), 1u);
    // 255 is the usual limit for one file name. Escaped in full, 256 Chinese characters would take
    // 256 * 9 = 2304 characters, so the folder name of such an id has to be shortened.
    EXPECT_LE(folders[0].size(), 255u);
    if (!c.key.empty()) {
      EXPECT_EQ(folders[0], c.key);
    }
    win::ServiceConfig stored = site.stored(c.id);
    EXPECT_EQ(stored.service_name, velmora::utf8_to_gb2312(c.id));
    EXPECT_EQ(stored.display_name, velmora::utf8_to_gb2312(c.name));
    if (systemd) {
      std::vector<std::string> units = entries(site.units());
      ASSERT_EQ(units.size(), 1u) << "no temporary file is left beside the unit";
      EXPECT_LE(units[0].size(), 255u);
      if (!c.unit.empty()) {
        EXPECT_EQ(units[0], c.unit);
      }
      // The line breaks on both sides make this a match of the whole line. The unit carries the
      // display name in UTF-8, while the stored configuration above is compared in GB2312.
      EXPECT_THAT(read_file(site.units() + "/" + units[0]), HasSubstr("\nDescription=" + c.name + "\n"));
    }

    r = inst.controller({"-start"});
    EXPECT_EQ(r.err, "service is starting...\nservice started successfully") << r.out;
    r = inst.controller({"-stop"});
    EXPECT_EQ(r.err, "service stop successfully") << r.out;
    r = inst.controller({"-uninstall"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.id + " Removed");
    EXPECT_TRUE(entries(inst.db() + "/services").empty());
    if (systemd) {
      EXPECT_TRUE(entries(site.units()).empty());
    }
    EXPECT_THAT(inst.log_messages(), testing::Contains(c.id + " Created"));
}

// One test a backend and a name, each short enough for the sanitizer build.
class NamedService : public testing::TestWithParam<std::tuple<bool, size_t>> {};

TEST_P(NamedService, InstallStartStopUninstallAsWritten) {
  const auto [systemd, index] = GetParam();
  run_named_service(systemd, named_services()[index]);
}

// Googletest accepts letters, digits and underscores in these names, so other characters are
// replaced: (false, 2) becomes "Folder_200_Chinese_characters". The cast is needed because isalnum
// is undefined for negative char values.
std::string test_name(const testing::TestParamInfo<std::tuple<bool, size_t>>& info) {
  std::string name = std::get<0>(info.param) ? "Systemd_" : "Folder_";
  for (char c : std::string(named_services()[std::get<1>(info.param)].label)) {
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return name;
}

// Range leaves out its end, so the indexes are 0 to 7, and the two backends make 16 tests. A new
// entry in named_services is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Backends, NamedService,
                         testing::Combine(testing::Bool(),
                                          testing::Range<size_t>(0, named_services().size())),
                         test_name);

class ServiceNames : public testing::TestWithParam<bool> {};

// The limit is 256 characters, whatever their size in bytes.
TEST_P(ServiceNames, OneCharacterOverTheLimitIsRefused) {
  const std::string invalid_name =
      "CreateService failed: The filename, directory name, or volume label syntax is "
      "incorrect.\r\n";
  // Each entry breaks the limit by one character in one field. The first id is 771 bytes and the
  // second 257, so the pair shows that characters are counted; the third has a valid id and fails
  // on its display name.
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
    // A refusal must come before anything is stored: neither a record nor a unit may remain.
    EXPECT_TRUE(entries(site.inst.db() + "/services").empty());
    if (GetParam()) {
      EXPECT_TRUE(entries(site.units()).empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ServiceNames, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Systemd" : "Folder";
                         });

}  // namespace
