// libFuzzer front end (clang only):
//   cmake -S . -B build/jet-fuzz -DCMAKE_CXX_COMPILER=clang++ -DJET_LIBFUZZER=ON
//   cmake --build build/jet-fuzz --target jet_fuzz && build/jet-fuzz/export/jet/jet_fuzz corpus/
#include "jet_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return jet::JetFuzzOneInput(data, size); }
