// What -install takes from conf\vl.xml for the service's name, display name
// and description: control characters and over-long texts are refused before
// anything is installed, and every name the service manager allows works.
#include <dirent.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "installation.h"

using testing::ElementsAre;
using namespace testing_support;

namespace {

std::vector<std::string> service_folders(const Installation& inst) {
  std::vector<std::string> names;
  DIR* d = opendir((inst.db() + "/services").c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return names;
}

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

TEST(InstallSettings, EveryIdTheServiceManagerAllowsWorks) {
  struct Case {
    const char* label;
    std::string id;
    std::string description;
    bool installs;
  };
  const Case cases[] = {
      {"256 characters", std::string(256, 'v'), "short", true},
      {"30 Chinese characters", repeated("\xE5\xBA\x94\xE7\x94\xA8\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99\xA8", 6),
       "short", true},
      {"the longest description", "velmora", std::string(65536, 'd'), true},
      {"257 characters", std::string(257, 'v'), "short", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Installation inst;
    inst.install_programs(CONTROLLER_PROGRAM, FAST_SERVICE_PROGRAM);
    auto settings = inst.settings();
    settings["id"] = c.id;
    settings["description"] = c.description;
    inst.write_config(settings);
    RunResult r = inst.controller({"-install"});
    if (!c.installs) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out,
                "CreateService failed: The filename, directory name, or volume label syntax is "
                "incorrect.\r\n\n");
      EXPECT_THAT(service_folders(inst), testing::IsEmpty());
      continue;
    }
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, c.id + " Created");
    r = inst.controller({"-start"});
    EXPECT_EQ(r.err, "service is starting...\nservice started successfully") << r.out;
    r = inst.controller({"-stop"});
    EXPECT_EQ(r.err, "service stop successfully") << r.out;
    r = inst.controller({"-uninstall"});
    EXPECT_EQ(r.out, c.id + " Removed") << r.out;
    EXPECT_THAT(service_folders(inst), testing::IsEmpty());
  }
}

}  // namespace
