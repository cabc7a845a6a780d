// make_demo_data <folder> [rows per set]: writes a demo DATA folder (the
// table sets "6", "7", "31", "83" and the template "sbj.dat") for the export
// window to read.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "components/components_module.h"
#include "demo_data.h"
#include "engine/table/operations/engine_start.h"
#include "platform/codepage.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: make_demo_data <folder> [rows per set]\n");
    return 2;
  }
  exportapp::demo::DemoOptions options;
  if (argc == 3) {
    options.rowsPerSet = std::atoi(argv[2]);
    if (options.rowsPerSet < 0) {
      std::fprintf(stderr, "make_demo_data: rows per set must not be negative\n");
      return 2;
    }
  }
  const std::string folder = argv[1];
  if (std::filesystem::exists(folder) && !std::filesystem::is_empty(folder)) {
    std::fprintf(stderr, "make_demo_data: %s exists and is not empty\n", folder.c_str());
    return 1;
  }
  korvax::InitializeTableEngine();
  korvax::components::InitializeDatasetComponents();
  int code = 0;
  try {
    exportapp::demo::MakeDemoDataFolder(folder, options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_demo_data: %s\n", platform::AnsiToUtf8(e.what()).c_str());
    code = 1;
  }
  korvax::components::FinalizeDatasetComponents();
  korvax::FinalizeTableEngine();
  return code;
}
