// What the engine benchmarks share: timing, the work folder and record count
// from the command line, and a natural-order read of every field of a table.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/table/data_cursor.h"
#include "engine/table/data_directory.h"

namespace korvax::bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// argv[1] or a new folder under /tmp named after the benchmark; empty when
// that folder cannot be made.
inline std::string WorkFolder(int argc, char** argv, const std::string& name) {
  if (argc > 1) return argv[1];
  std::string tmpl = "/tmp/korvax-" + name + "-XXXXXX";
  return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// argv[2] or the default count of records.
inline std::int64_t RecordCount(int argc, char** argv, std::int64_t fallback = 1000000) {
  return argc > 2 ? std::atoll(argv[2]) : fallback;
}

// Reads every record of the table in natural order through a cursor, field
// by field (fields 1..fields), adding each value's first byte to checksum;
// returns the number of records.
inline std::int64_t ReadEveryField(TDataDirectory& dir, const std::string& table, std::uint16_t fields,
                                   std::int64_t& checksum) {
  TDataCursor c(dir);
  c.SetTableName(table);
  c.SetSourceOpen(true);
  c.Open();
  std::vector<std::uint8_t> buffer(c.RecordBufferSize());
  std::uint8_t value[256];
  std::int64_t rows = 0;
  while (c.GetNextRecord(buffer.data()) == 0) {
    ++rows;
    for (std::uint16_t no = 1; no <= fields; ++no) {
      bool blank = false;
      c.GetField(no, buffer.data(), value, blank);
      checksum += value[0];
    }
  }
  c.Close();
  return rows;
}

}  // namespace korvax::bench
