// Dataset read benchmark: writes a table of 20 fields (1,000,000 records by
// default) through a cursor, then reads every record field by field twice
// in the same run: through a bare table cursor and through the query
// component's live "Select * From Data" (the export's read path).  Prints
// records per second for each and the dataset layer's cost as a ratio.
// The reads alternate round by round and the medians count.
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

constexpr int kFields = 20;

// Field i (0-based): 0..9 integers, 10..14 strings of 20, 15..17 floats,
// 18..19 dates.
std::uint8_t TypeOf(int i) {
  if (i < 10) return korvax::ftInteger;
  if (i < 15) return korvax::ftString;
  if (i < 18) return korvax::ftFloat;
  return korvax::ftDate;
}

void CreateTable(TDataDirectory& dir) {
  TTableDefinition def;
  for (int i = 0; i < kFields; ++i) {
    TFieldDefinition d = ZeroFieldDefinition();
    d.FieldNo = static_cast<std::uint16_t>(i + 1);
    d.FieldName.Assign("F" + std::to_string(i + 1));
    d.DataType = TypeOf(i);
    d.Size = d.DataType == korvax::ftString ? 20 : 0;
    def.Fields.push_back(d);
  }
  LayoutRecord(def.Fields.data(), kFields, "Data", "Bench");
  def.Indexes.push_back(ZeroIndexDescriptor());  // no primary index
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
    for (int i = 0; i < kFields; ++i) {
      const auto no = static_cast<std::uint16_t>(i + 1);
      const std::int32_t n = static_cast<std::int32_t>(row * (i + 1));
      const double f = static_cast<double>(row) / (i + 1);
      const std::int32_t day = 730000 + static_cast<std::int32_t>(row % 3650);
      const std::string text = "row" + std::to_string(row) + "-" + std::to_string(i);
      switch (TypeOf(i)) {
        case korvax::ftInteger: c.PutField(no, buffer.data(), &n, false, false); break;
        case korvax::ftString: c.PutField(no, buffer.data(), text.c_str(), false, false); break;
        case korvax::ftFloat: c.PutField(no, buffer.data(), &f, false, false); break;
        default: c.PutField(no, buffer.data(), &day, false, false); break;
      }
    }
    c.AppendRecord(buffer.data(), false);
  }
  c.Close();
}

std::int64_t ReadByQuery(std::int64_t& checksum) {
  TKORVAXQuery q(nullptr);
  q.SetDatabaseName("Bench");
  q.SetRequestLive(true);
  q.SetSQL("Select * From Data");
  q.Open();
  std::vector<classlib::TField*> fields;
  for (int i = 0; i < q.FieldCount(); ++i) fields.push_back(q.Fields()[i]);
  std::uint8_t value[256];
  std::int64_t rows = 0;
  while (!q.Eof()) {
    ++rows;
    for (classlib::TField* f : fields) {
      f->GetData(value);
      checksum += value[0];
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

      // The two reads alternate round by round; both must read every
      // record with the same values.
      std::vector<double> cursorTimes, queryTimes;
      for (int round = 0; round < rounds; ++round) {
        std::int64_t cursorSum = 0, querySum = 0, byCursor = 0, byQuery = 0;
        const auto cursor = [&] {
          const auto t0 = Clock::now();
          byCursor = bench::ReadEveryField(*db.Handle(), "Data", kFields, cursorSum);
          cursorTimes.push_back(Seconds(t0));
        };
        const auto query = [&] {
          const auto t0 = Clock::now();
          byQuery = ReadByQuery(querySum);
          queryTimes.push_back(Seconds(t0));
        };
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
      }
      const double cursorTime = bench::Median(cursorTimes), queryTime = bench::Median(queryTimes);
      std::printf("median of %d alternating rounds, both reads equal\n", rounds);
      std::printf("bare cursor:      %12.0f records/s (%.2f s)\n", rows / cursorTime, cursorTime);
      std::printf("query component:  %12.0f records/s (%.2f s)\n", rows / queryTime, queryTime);
      std::printf("ratio query time / cursor time: %.2f\n", queryTime / cursorTime);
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
