// Fixture of the component tests: the table engine's module and the
// dataset components' module around every test, a scratch folder per test,
// and a helper that reads the message of a raised database error.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "classlib/exceptions.h"
#include "components/components_module.h"
#include "components/korvax_common.h"
#include "components/korvax_session.h"
#include "engine/table/operations/engine_start.h"

namespace korvax::components::testing {

class ComponentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    korvax::InitializeTableEngine();
    InitializeDatasetComponents();
    SetPasswordDialog(nullptr);  // no window unless a test asks for one
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = std::filesystem::temp_directory_path() /
              ("components_" + std::to_string(::getpid()) + "_" + info->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    FinalizeDatasetComponents();
    korvax::FinalizeTableEngine();
    std::filesystem::remove_all(folder_);
  }
  std::string Folder(const std::string& sub = {}) const {
    std::filesystem::path p = folder_;
    if (!sub.empty()) {
      p /= sub;
      std::filesystem::create_directories(p);
    }
    return p.string();
  }
  static TKORVAXSession& Default() { return *DefaultKORVAXSession(); }

 private:
  std::filesystem::path folder_;
};

template <typename F>
std::string RaisedMessage(F f) {
  try {
    f();
  } catch (const classlib::Exception& e) {
    return e.Message();
  }
  return "(nothing raised)";
}

}  // namespace korvax::components::testing
