// What the engine benchmarks share: timing, the work folder and record count
// from the command line, and a natural-order read of every field of a table.
#pragma once

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/table/cursor/data_cursor.h"
#include "engine/table/session/data_directory.h"
#include "engine/table/session/data_table.h"

namespace korvax::bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Processor time (user and system) this process has used so far, in
// seconds: unlike the wall clock, it does not count the time other
// processes of a loaded machine hold the processor.
inline double ProcessorSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// argv[1] or a new folder under /tmp named after the benchmark; empty, with
// a message, when that folder cannot be made.
inline std::string WorkFolder(int argc, char** argv, const std::string& name) {
  if (argc > 1) {
    // A folder given is made when it is not there yet.
    std::error_code ec;
    std::filesystem::create_directories(argv[1], ec);
    if (!std::filesystem::is_directory(argv[1])) {
      std::fprintf(stderr, "%s: cannot make the folder %s%s%s\n", name.c_str(), argv[1], ec ? ": " : "",
                   ec ? ec.message().c_str() : "");
      return std::string();
    }
    return argv[1];
  }
  std::string tmpl = "/tmp/korvax-" + name + "-XXXXXX";
  if (mkdtemp(tmpl.data())) return tmpl;
  std::fprintf(stderr, "%s: cannot make a folder under /tmp\n", name.c_str());
  return std::string();
}

// A folder of the benchmark's own inside the given one (or the system's
// temporary folder), named after it and the process: removing it at the end
// removes nothing of the caller's.
inline std::filesystem::path OwnFolder(const char* given, const std::string& name) {
  const std::filesystem::path base = given && *given ? std::filesystem::path(given)
                                                     : std::filesystem::temp_directory_path();
  const std::filesystem::path dir = base / (name + "_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The twenty-field table of the cursor benchmarks.  Field i (0-based):
// 0..9 integers, 10..14 strings of 20, 15..17 floats, 18..19 dates.
inline constexpr int kWideFields = 20;

inline std::uint8_t WideFieldType(int i) {
  if (i < 10) return ftInteger;
  if (i < 15) return ftString;
  if (i < 18) return ftFloat;
  return ftDate;
}

// The definition, without a primary index.
inline TTableDefinition WideTableDefinition(const std::string& name) {
  TTableDefinition def;
  for (int i = 0; i < kWideFields; ++i) {
    TFieldDefinition d = ZeroFieldDefinition();
    d.FieldNo = static_cast<std::uint16_t>(i + 1);
    d.FieldName.Assign("F" + std::to_string(i + 1));
    d.DataType = WideFieldType(i);
    d.Size = d.DataType == ftString ? 20 : 0;
    def.Fields.push_back(d);
  }
  LayoutRecord(def.Fields.data(), kWideFields, name.c_str(), name.c_str());
  def.Indexes.push_back(ZeroIndexDescriptor());
  return def;
}

// The text of string field i of a row.
inline std::string WideText(std::int64_t row, int field) {
  return "row" + std::to_string(row) + "-" + std::to_string(field);
}

// The values of a row into a record buffer: integers row * (i + 1), floats
// row / (i + 1), dates a day of ten years from 730000.
inline void PutWideRow(TDataCursor& c, std::uint8_t* buffer, std::int64_t row) {
  for (int i = 0; i < kWideFields; ++i) {
    const std::uint16_t no = static_cast<std::uint16_t>(i + 1);
    switch (WideFieldType(i)) {
      case ftInteger: {
        const std::int32_t v = static_cast<std::int32_t>(row * (i + 1));
        c.PutField(no, buffer, &v, false, false);
        break;
      }
      case ftString:
        c.PutField(no, buffer, WideText(row, i).c_str(), false, false);
        break;
      case ftFloat: {
        const double v = static_cast<double>(row) / (i + 1);
        c.PutField(no, buffer, &v, false, false);
        break;
      }
      default: {
        const std::int32_t v = 730000 + static_cast<std::int32_t>(row % 3650);
        c.PutField(no, buffer, &v, false, false);
      }
    }
  }
}

// argv[2] or the default count of records.
inline std::int64_t RecordCount(int argc, char** argv, std::int64_t fallback = 1000000) {
  return argc > 2 ? std::atoll(argv[2]) : fallback;
}

// The checksum term of one field value that a reader of another engine can
// compute alike from the same value: integers and dates as their number,
// floats as llround(value * 1024), text as the sum of its bytes.
inline std::int64_t ValueTerm(std::uint8_t type, const std::uint8_t* value) {
  switch (type) {
    case ftSmallInt: {
      std::int16_t v;
      std::memcpy(&v, value, 2);
      return v;
    }
    case ftInteger:
    case ftDate: {
      std::int32_t v;
      std::memcpy(&v, value, 4);
      return v;
    }
    case ftFloat: {
      double v;
      std::memcpy(&v, value, 8);
      return std::llround(v * 1024);
    }
    case ftString: {
      std::int64_t sum = 0;
      for (const std::uint8_t* p = value; *p; ++p) sum += *p;
      return sum;
    }
    default:
      return value[0];
  }
}

// Reads every record of the table in natural order through a cursor, field
// by field (fields 1..fields), adding to checksum each value's first byte,
// or with typed its ValueTerm; returns the number of records.
inline std::int64_t ReadEveryField(TDataDirectory& dir, const std::string& table, std::uint16_t fields,
                                   std::int64_t& checksum, bool typed = false) {
  TDataCursor c(dir);
  c.SetTableName(table);
  c.SetSourceOpen(true);
  c.Open();
  std::vector<std::uint8_t> buffer(c.RecordBufferSize());
  std::vector<std::uint8_t> types(fields + 1u, 0);
  for (std::uint16_t no = 1; no <= fields; ++no) {
    TFieldDefinition def = ZeroFieldDefinition();
    c.GetFieldDefEx(no, def);
    types[no] = def.DataType;
  }
  alignas(8) std::uint8_t value[256];
  std::int64_t rows = 0;
  while (c.GetNextRecord(buffer.data()) == 0) {
    ++rows;
    for (std::uint16_t no = 1; no <= fields; ++no) {
      bool blank = false;
      c.GetField(no, buffer.data(), value, blank);
      checksum += typed ? ValueTerm(types[no], value) : value[0];
    }
  }
  c.Close();
  return rows;
}

}  // namespace korvax::bench
