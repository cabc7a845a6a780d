// Dataset read benchmark: writes a table of 20 fields (1,000,000 records by
// default) through a cursor, then reads every record field by field twice
// in the same run: through a bare table cursor and through the query
// component's live "Select * From Data" (the export's read path).  Prints
// records per second for each and the dataset layer's cost as a ratio, in
// wall-clock time and in processor time (which a loaded machine disturbs
// less).  The reads alternate round by round and the medians count.  Before
// the rounds one untimed read of each side compares every value (numbers,
// dates, floats and the bytes of the texts); each timed round compares the
// record counts and a checksum of the values' first bytes.
// Usage: dataset_read_bench [folder] [records] [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "components/components_module.h"
#include "components/korvax_database.h"
#include "components/korvax_query.h"
#include "components/korvax_session.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/session/data_directory.h"
#include "engine/table/operations/engine_start.h"

using namespace korvax;
using namespace korvax::components;

namespace {

using bench::Clock;
using bench::Seconds;

constexpr int kFields = bench::kWideFields;

void CreateTable(TDataDirectory& dir) {
  TTableDefinition def = bench::WideTableDefinition("Data");
  TDataTable* table = nullptr;
  if (dir.CreateTable("Data", table, false, false, def) != 0) throw std::runtime_error("create failed");
  table->FlushChanges(false, true, true, true, false);
  dir.CloseTable(table, false, false, false);
}

void WriteRows(TDataDirectory& dir, std::int64_t rows) {
  TDataCursor c(dir);
  c.SetTableName("Data");
  c.SetSourceOpen(true);
  c.SetExclusive(true);
  c.Open();
  std::vector<std::uint8_t> buffer(c.RecordBufferSize());
  for (std::int64_t row = 1; row <= rows; ++row) {
    c.InitRecord(buffer.data());
    bench::PutWideRow(c, buffer.data(), row);
    c.AppendRecord(buffer.data(), false);
  }
  c.Close();
}

// Reads every field of every record through the query component, adding
// each value's first byte to checksum, or with typed its bench::ValueTerm
// (the bare cursor's read does the same); returns the number of records.
std::int64_t ReadByQuery(std::int64_t& checksum, bool typed = false) {
  TKORVAXQuery q(nullptr);
  q.SetDatabaseName("Bench");
  q.SetRequestLive(true);
  q.SetSQL("Select * From Data");
  q.Open();
  std::vector<classlib::TField*> fields;
  for (int i = 0; i < q.FieldCount(); ++i) fields.push_back(q.Fields()[i]);
  std::vector<std::uint8_t> types;
  for (int i = 0; i < static_cast<int>(fields.size()); ++i) types.push_back(bench::WideFieldType(i));
  alignas(8) std::uint8_t value[256];
  std::int64_t rows = 0;
  while (!q.Eof()) {
    ++rows;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      fields[i]->GetData(value);
      checksum += typed ? bench::ValueTerm(types[i], value) : value[0];
    }
    q.Next();
  }
  q.Close();
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path folder = bench::OwnFolder(argc > 1 ? argv[1] : nullptr, "dataset_read_bench");
  const std::int64_t rows = argc > 2 ? std::atoll(argv[2]) : 1000000;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  try {
    InitializeTableEngine();
    InitializeDatasetComponents();
    SetPasswordDialog(nullptr);
    {
      TKORVAXDatabase db(nullptr);
      db.SetDatabaseName("Bench");
      db.SetDirectory(folder.string());
      db.Open();
      CreateTable(*db.Handle());
      auto start = Clock::now();
      WriteRows(*db.Handle(), rows);
      std::printf("wrote %lld records of %d fields in %.2f s\n", static_cast<long long>(rows), kFields,
                  Seconds(start));

      // One untimed read of each side compares every value.
      {
        std::int64_t cursorSum = 0, querySum = 0;
        const std::int64_t byCursor = bench::ReadEveryField(*db.Handle(), "Data", kFields, cursorSum, true);
        const std::int64_t byQuery = ReadByQuery(querySum, true);
        if (byCursor != rows || byQuery != rows || cursorSum != querySum) {
          std::fprintf(stderr, "reads differ: %lld and %lld records, value sums %lld and %lld\n",
                       static_cast<long long>(byCursor), static_cast<long long>(byQuery),
                       static_cast<long long>(cursorSum), static_cast<long long>(querySum));
          return 1;
        }
      }

      // The two reads alternate round by round; both must read every
      // record with the same values.  Each read's wall-clock time and
      // processor time are kept, and the ratio of the two sides per round.
      struct Times {
        std::vector<double> wall, cpu;
      } cursorTimes, queryTimes, ratios;
      const auto timed = [](Times& times, const auto& read) {
        const double cpu0 = bench::ProcessorSeconds();
        const auto t0 = Clock::now();
        read();
        times.wall.push_back(Seconds(t0));
        times.cpu.push_back(bench::ProcessorSeconds() - cpu0);
      };
      for (int round = 0; round < rounds; ++round) {
        std::int64_t cursorSum = 0, querySum = 0, byCursor = 0, byQuery = 0;
        const auto cursor = [&] {
          timed(cursorTimes, [&] { byCursor = bench::ReadEveryField(*db.Handle(), "Data", kFields, cursorSum); });
        };
        const auto query = [&] { timed(queryTimes, [&] { byQuery = ReadByQuery(querySum); }); };
        if (round % 2 == 0) {
          cursor();
          query();
        } else {
          query();
          cursor();
        }
        if (byCursor != rows || byQuery != rows || cursorSum != querySum) {
          std::fprintf(stderr, "reads differ: %lld and %lld records\n", static_cast<long long>(byCursor),
                       static_cast<long long>(byQuery));
          return 1;
        }
        ratios.wall.push_back(queryTimes.wall.back() / cursorTimes.wall.back());
        ratios.cpu.push_back(queryTimes.cpu.back() / cursorTimes.cpu.back());
      }
      const double cursorTime = bench::Median(cursorTimes.wall), queryTime = bench::Median(queryTimes.wall);
      const double cursorCpu = bench::Median(cursorTimes.cpu), queryCpu = bench::Median(queryTimes.cpu);
      std::printf("median of %d alternating rounds, both reads equal\n", rounds);
      std::printf("bare cursor:      %12.0f records/s (%.2f s, processor %.2f s)\n", rows / cursorTime,
                  cursorTime, cursorCpu);
      std::printf("query component:  %12.0f records/s (%.2f s, processor %.2f s)\n", rows / queryTime,
                  queryTime, queryCpu);
      std::printf("ratio query time / cursor time: %.2f (median of the rounds' ratios %.2f)\n",
                  queryTime / cursorTime, bench::Median(ratios.wall));
      std::printf("ratio in processor time:        %.2f (median of the rounds' ratios %.2f)\n",
                  queryCpu / cursorCpu, bench::Median(ratios.cpu));
    }
    FinalizeDatasetComponents();
    FinalizeTableEngine();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    std::filesystem::remove_all(folder);
    return 1;
  }
  std::filesystem::remove_all(folder);
  return 0;
}
