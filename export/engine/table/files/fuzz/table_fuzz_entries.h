// Fuzz entries for the table files' readers: one input each, run under
// libFuzzer (table_libfuzzer.cpp) and under the bounded mutation tests of the
// table tests.  A damaged input may only end in an engine error; a crash,
// another exception, a sanitizer report or a hang is a finding, and so is an
// answer that contradicts itself (the entry then returns false).
//
// Inputs:
//   data file   the bytes of a ".DAT" file: opened, header checked, field
//               definitions and records read, a few records appended.
//   index page  6 attribute bytes (key size low and high, flags: bit 0
//               unique, bit 1 no key counts; compression; slot; unused), then
//               a page image: decoded, searched and scanned; what decodes
//               must encode and decode again to the same entries.
//   blob chain  a count n (at most 16), n records' blob references (u32
//               first block, u32 blob id, little-endian), then the bytes of a
//               ".BLB" file with 64-byte blocks: every blob is loaded,
//               rewritten larger and smaller, and freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvax::fuzz {

// folder: a scratch folder for the file the input becomes; the file registry
// must be running.
bool DataFileFuzzOneInput(const std::string& folder, const std::uint8_t* data, std::size_t size);
bool IndexPageFuzzOneInput(const std::uint8_t* data, std::size_t size);
bool BlobChainFuzzOneInput(const std::string& folder, const std::uint8_t* data, std::size_t size);

}  // namespace korvax::fuzz
