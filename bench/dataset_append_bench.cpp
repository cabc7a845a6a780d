// Dataset append benchmark: appends records of 20 fields through the table
// component (Append, the fields' setters, Post: the way the export's demo
// data and every program fill a table) at two sizes, N and 10 N, each into
// a new table held exclusively, and prints the median time of each size and
// the ratio of the larger to ten times the smaller: 1.0 is linear growth,
// the goal is at most 1.2.  The sizes alternate (small, large, small, ...),
// and each table is read back through a bare cursor after its run: its
// record count and checksum must equal what was written, or the benchmark
// fails.
// Usage: dataset_append_bench [folder] [N (default 50000)] [rounds (default 3)]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "classlib/fields.h"
#include "components/components_module.h"
#include "components/korvax_database.h"
#include "components/korvax_session.h"
#include "components/korvax_table.h"
#include "engine/table/session/data_directory.h"
#include "engine/table/operations/engine_start.h"

using namespace korvax;
using namespace korvax::components;

namespace {

using bench::Clock;
using bench::Seconds;

void CreateTable(TDataDirectory& dir, const std::string& name) {
  TDataTable* table = nullptr;
  if (dir.CreateTable(name, table, false, false, bench::WideTableDefinition(name)) != 0)
    throw std::runtime_error("create failed");
  table->FlushChanges(false, true, true, true, false);
  dir.CloseTable(table, false, false, false);
}

// Appends rows records through the component; returns the checksum of the
// values written, term by term as bench::ValueTerm reads them back.
std::int64_t AppendRows(const std::string& database, const std::string& name, std::int64_t rows) {
  TKORVAXTable table(nullptr);
  table.SetDatabaseName(database);
  table.SetTableName(name);
  table.SetExclusive(true);
  table.Open();
  std::vector<classlib::TField*> fields;
  for (int i = 0; i < bench::kWideFields; ++i) fields.push_back(table.FieldByName("F" + std::to_string(i + 1)));
  std::int64_t checksum = 0;
  for (std::int64_t row = 1; row <= rows; ++row) {
    table.Append();
    for (int i = 0; i < bench::kWideFields; ++i) {
      switch (bench::WideFieldType(i)) {
        case ftInteger: {
          const std::int32_t v = static_cast<std::int32_t>(row * (i + 1));
          fields[i]->SetAsInteger(v);
          checksum += v;
          break;
        }
        case ftString: {
          const std::string text = bench::WideText(row, i);
          fields[i]->SetAsString(text);
          for (unsigned char ch : text) checksum += ch;
          break;
        }
        case ftFloat: {
          const double v = static_cast<double>(row) / (i + 1);
          fields[i]->SetAsFloat(v);
          checksum += std::llround(v * 1024);
          break;
        }
        default:
          // Only the integers, strings and floats carry the checksum; the
          // dates stay blank.
          break;
      }
    }
    table.Post();
  }
  table.Close();
  return checksum;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = bench::WorkFolder(argc, argv, "dataset-append-bench");
  if (folder.empty()) return 1;
  const std::int64_t small = bench::RecordCount(argc, argv, 50000);
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const std::int64_t large = small * 10;
  std::filesystem::create_directories(folder);
  try {
    InitializeTableEngine();
    InitializeDatasetComponents();
    SetPasswordDialog(nullptr);
    {
      TKORVAXDatabase db(nullptr);
      db.SetDatabaseName("AppendBench");
      db.SetDirectory(folder);
      db.Open();
      TDataDirectory& dir = *db.Handle();
      std::vector<double> smallTimes, largeTimes;
      int table = 0;
      for (int round = 0; round < rounds; ++round) {
        for (const std::int64_t rows : {small, large}) {
          const std::string name = "Append" + std::to_string(++table);
          CreateTable(dir, name);
          const auto start = Clock::now();
          const std::int64_t written = AppendRows(db.DatabaseName(), name, rows);
          const double s = Seconds(start);
          std::int64_t read = 0;
          const std::int64_t count = bench::ReadEveryField(dir, name, bench::kWideFields - 2, read, true);
          if (count != rows || read != written) {
            std::fprintf(stderr, "%s: read back %lld records (checksum %lld), wrote %lld (checksum %lld)\n",
                         name.c_str(), static_cast<long long>(count), static_cast<long long>(read),
                         static_cast<long long>(rows), static_cast<long long>(written));
            return 1;
          }
          (rows == small ? smallTimes : largeTimes).push_back(s);
          std::printf("round %d: %lld records appended in %.3f s\n", round + 1, static_cast<long long>(rows), s);
          dir.DeleteTable(name, false);
        }
      }
      const double ts = bench::Median(smallTimes), tl = bench::Median(largeTimes);
      std::printf("table component, median: %lld records %.3f s, %lld records %.3f s\n",
                  static_cast<long long>(small), ts, static_cast<long long>(large), tl);
      std::printf("ratio (10x the records: time / (10 x the smaller's time)): %.2f (goal at most 1.2)\n",
                  tl / (10.0 * ts));
    }
    FinalizeDatasetComponents();
    FinalizeTableEngine();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dataset_append_bench: %s\n", e.what());
    return 1;
  }
  if (argc <= 1) std::filesystem::remove_all(folder);
  return 0;
}
