// A test fixture holding a fresh folder of its own under /tmp, removed with
// everything in it after the test, and the disk reads and writes of names
// in it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace platform::testing {

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/plat-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void WriteDisk(const std::string& osName, const std::string& bytes) {
    std::ofstream(Path(osName), std::ios::binary) << bytes;
  }
  std::string ReadDisk(const std::string& osName) {
    std::ifstream in(Path(osName), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

}  // namespace platform::testing
