// libFuzzer front ends of the table-file fuzz entries (clang only); one
// executable per entry, chosen by TABLE_FUZZ_ENTRY at compile time (see
// export/engine/table/CMakeLists.txt):
//   cmake -S . -B build/table-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DTABLE_LIBFUZZER=ON
//   cmake --build build/table-fuzz --target table_fuzz_data table_fuzz_index_page table_fuzz_blob
//   build/table-fuzz/export/engine/table/table_fuzz_index_page -max_total_time=60 corpus/
// A finding that is not a crash (an entry answering false) aborts.
#include <stdlib.h>

#include <cstdlib>
#include <string>

#include "engine/library/file_registry.h"
#include "table_fuzz_entries.h"

namespace {

// A scratch folder for the files the inputs become, made once per process.
const std::string& ScratchFolder() {
  static const std::string folder = [] {
    korvax::InitializeFileRegistry();
    char tmpl[] = "/tmp/korvax-table-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    return std::string(tmpl);
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#if TABLE_FUZZ_ENTRY == 1
  const bool consistent = korvax::fuzz::DataFileFuzzOneInput(ScratchFolder(), data, size);
#elif TABLE_FUZZ_ENTRY == 2
  (void)ScratchFolder;
  const bool consistent = korvax::fuzz::IndexPageFuzzOneInput(data, size);
#else
  const bool consistent = korvax::fuzz::BlobChainFuzzOneInput(ScratchFolder(), data, size);
#endif
  if (!consistent) std::abort();
  return 0;
}
