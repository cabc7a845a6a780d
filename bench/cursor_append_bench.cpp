// Cursor append benchmark: appends records of 20 fields through the table
// cursor's AppendRecord (natural order, the way the SQL engine writes its
// result tables) at two sizes, N and 10 N, each into a new table, and
// prints the median time of each size and the ratio of the larger to ten
// times the smaller: 1.0 is linear growth, the goal is at most 1.2.  The
// sides alternate (small, large, small, large, ...), and each table is read
// back after its run: its record count and checksum must equal what was
// written, or the benchmark fails.
// Usage: cursor_append_bench [folder] [N (default 100000)] [rounds (default 3)]
//                            [exclusive (default) | shared]
//                            [record cache MiB (default: the session's)]
// A large record cache (the SQL engine runs with 8 MiB and a million
// records) keeps every appended record cached until the table closes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "engine/library/library_startup.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/session/data_directory.h"
#include "engine/table/session/data_session.h"
#include "engine/table/session/data_table.h"

using namespace korvax;

namespace {

using bench::Clock;
using bench::Seconds;

// Appends rows records to a new table name; returns the checksum of the
// values written.
std::int64_t AppendRows(TDataDirectory& dir, const std::string& name, std::int64_t rows, bool exclusive) {
  TDataTable* table = nullptr;
  if (dir.CreateTable(name, table, false, false, bench::WideTableDefinition(name)) != 0)
    throw std::runtime_error("create failed");
  table->FlushChanges(false, true, true, true, false);
  dir.CloseTable(table, false, false, false);

  TDataCursor c(dir);
  c.SetTableName(name);
  c.SetSourceOpen(true);
  c.SetExclusive(exclusive);
  c.Open();
  std::vector<std::uint8_t> buffer(c.RecordBufferSize());
  std::int64_t checksum = 0;
  for (std::int64_t row = 1; row <= rows; ++row) {
    c.InitRecord(buffer.data());
    bench::PutWideRow(c, buffer.data(), row);
    c.AppendRecord(buffer.data(), false);
    checksum += static_cast<std::int32_t>(row) & 0xFF;
  }
  c.Close();
  return checksum;
}

// Reads the table back: its record count and the checksum of field 1.
std::int64_t ReadBack(TDataDirectory& dir, const std::string& name, std::int64_t& checksum) {
  TDataCursor c(dir);
  c.SetTableName(name);
  c.SetSourceOpen(true);
  c.Open();
  std::vector<std::uint8_t> buffer(c.RecordBufferSize());
  std::int64_t rows = 0;
  checksum = 0;
  while (c.GetNextRecord(buffer.data()) == 0) {
    ++rows;
    std::int32_t v = 0;
    bool blank = false;
    c.GetField(1, buffer.data(), &v, blank);
    checksum += v & 0xFF;
  }
  c.Close();
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = bench::WorkFolder(argc, argv, "append-bench");
  if (folder.empty()) return 1;
  const std::int64_t small = bench::RecordCount(argc, argv, 100000);
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  // exclusive (the default, as the SQL engine holds its result tables) or
  // shared (every append takes and gives back the table's write lock)
  const std::string mode = argc > 4 ? argv[4] : "exclusive";
  if (mode != "exclusive" && mode != "shared") {
    std::fprintf(stderr, "usage: cursor_append_bench [folder] [N] [rounds] [exclusive|shared]\n");
    return 2;
  }
  const bool exclusive = mode == "exclusive";
  const int cacheMiB = argc > 5 ? std::atoi(argv[5]) : 0;
  if (argc > 5 && cacheMiB <= 0) {
    std::fprintf(stderr, "cursor_append_bench: the record cache must be at least 1 MiB\n");
    return 2;
  }
  const std::int64_t large = small * 10;
  try {
    InitializeEngineLibrary();
    {
      TDataSession session(false);
      if (cacheMiB > 0) {
        session.SetRecordCacheBytes(cacheMiB << 20);
        session.SetRecordCacheCount(1 << 20);
      }
      TDataDirectory* dir = session.OpenDataDirectory("Bench", folder, false);
      std::vector<double> smallTimes, largeTimes;
      int table = 0;
      for (int round = 0; round < rounds; ++round) {
        for (const std::int64_t rows : {small, large}) {
          const std::string name = "Append" + std::to_string(++table);
          const auto start = Clock::now();
          const std::int64_t written = AppendRows(*dir, name, rows, exclusive);
          const double s = Seconds(start);
          std::int64_t read = 0;
          const std::int64_t count = ReadBack(*dir, name, read);
          if (count != rows || read != written) {
            std::fprintf(stderr,
                         "%s: read back %lld records (checksum %lld), wrote "
                         "%lld (checksum %lld)\n",
                         name.c_str(), static_cast<long long>(count), static_cast<long long>(read),
                         static_cast<long long>(rows), static_cast<long long>(written));
            return 1;
          }
          (rows == small ? smallTimes : largeTimes).push_back(s);
          std::printf("round %d: %lld records appended in %.3f s\n", round + 1, static_cast<long long>(rows),
                      s);
          dir->DeleteTable(name, false);
        }
      }
      const double ts = bench::Median(smallTimes), tl = bench::Median(largeTimes);
      if (cacheMiB > 0) std::printf("record cache %d MiB\n", cacheMiB);
      std::printf("%s cursor, median: %lld records %.3f s, %lld records %.3f s\n", mode.c_str(), static_cast<long long>(small), ts,
                  static_cast<long long>(large), tl);
      std::printf(
          "ratio (10x the records: time / (10 x the smaller's time)): "
          "%.2f (goal at most 1.2)\n",
          tl / (10.0 * ts));
    }
    FinalizeEngineLibrary();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cursor_append_bench: %s\n", e.what());
    return 1;
  }
  if (argc <= 1) std::filesystem::remove_all(folder);
  return 0;
}
