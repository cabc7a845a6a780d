// Shared set-up of the file registry tests: a running registry and a fresh
// folder per test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "engine/errors/korvax_engine_error.h"
#include "engine/library/file_handler.h"
#include "engine/library/file_registry.h"

namespace file_tests {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    korvax::InitializeFileRegistry();
    char tmpl[] = "/tmp/korvax-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    korvax::FinalizeFileRegistry();
    std::string cmd = "chmod -R u+w '" + dir_ + "' && rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void WriteDisk(const std::string& name, const std::string& bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  std::string ReadDisk(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool OnDisk(const std::string& name) const {
    struct stat st {};
    return lstat(Path(name).c_str(), &st) == 0;
  }
  korvax::TFileList& Registry() const { return *korvax::FileList(); }

  std::string dir_;
};

// The engine code raised by f, 0 when it raises nothing.
template <class F>
int RaisedCode(F&& f) {
  try {
    f();
  } catch (const korvax::EKORVAXEngineError& e) {
    return e.ErrorCode();
  }
  return 0;
}

// Runs fn in a forked child and returns its exit code; the child never
// returns into the test framework.
inline int InChild(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

inline std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace file_tests
