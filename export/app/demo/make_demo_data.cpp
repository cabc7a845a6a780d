// make_demo_data <folder> [rows per set]: writes a demo DATA folder (the
// table sets "6", "7", "31", "83" and the template "sbj.dat") for the export
// window to read.  --help or -h prints the usage.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>

#include "components/components_module.h"
#include "demo_data.h"
#include "engine/table/operations/engine_start.h"
#include "platform/codepage.h"

namespace {

constexpr const char* kUsage =
    "usage: make_demo_data <folder> [rows per set]\n"
    "Writes a demo DATA folder (the table sets 6, 7, 31 and 83 and the template sbj.dat)\n"
    "into <folder>, which must be missing or empty.\n";

// Hands code back so that main can print the usage and return in one statement: 0 on stdout for a
// help request, 2 on stderr for bad arguments.
int Usage(FILE* to, int code) {
  std::fputs(kUsage, to);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // Looked for in every position and before the argument count is checked, so "folder 10 -h" still
  // prints the help and answers 0.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return Usage(stdout, 0);
  if (argc < 2 || argc > 3) return Usage(stderr, 2);
  // A folder whose name starts with "-" is given as "./-name".
  if (argv[1][0] == '-') {
    std::fprintf(stderr, "make_demo_data: unknown option %s\n", argv[1]);
    return Usage(stderr, 2);
  }
  exportapp::demo::DemoOptions options;
  if (argc == 3) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older ERANGE would be
    // taken for this call's.
    errno = 0;
    const long rows = std::strtol(argv[2], &end, 10);
    // Refuses text without digits ("abc"), trailing characters ("12x") and values outside int,
    // which a wider long could hold. Zero passes and gives tables without rows.
    if (end == argv[2] || *end != '\0' || errno == ERANGE || rows > INT_MAX || rows < INT_MIN) {
      std::fprintf(stderr, "make_demo_data: rows per set must be a whole number: %s\n", argv[2]);
      return Usage(stderr, 2);
    }
    if (rows < 0) {
      std::fprintf(stderr, "make_demo_data: rows per set must not be negative\n");
      return 2;
    }
    options.rowsPerSet = static_cast<int>(rows);
  }
  const std::string folder = argv[1];
  if (std::filesystem::exists(folder) && !std::filesystem::is_empty(folder)) {
    std::fprintf(stderr, "make_demo_data: %s exists and is not empty\n", folder.c_str());
    return 1;
  }
  // The engine starts before the components that work on it, and both are shut down in reverse
  // order.
  korvax::InitializeTableEngine();
  korvax::components::InitializeDatasetComponents();
  int code = 0;
  try {
    exportapp::demo::MakeDemoDataFolder(folder, options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_demo_data: %s\n", platform::AnsiToUtf8(e.what()).c_str());
    // Only records the failure instead of returning, so the two finalizers below still run.
    code = 1;
  }
  korvax::components::FinalizeDatasetComponents();
  korvax::FinalizeTableEngine();
  return code;
}
