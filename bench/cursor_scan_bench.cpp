// Cursor scan benchmark: writes 1,000,000 records of 20 fields into a table
// of this engine's own files, reads them back in natural order through a
// table cursor (every field by number), and has SQLite scan the same rows
// (every column) in the same run.  Prints records per second for each and
// their ratio.  Usage: cursor_scan_bench [folder] [records] [rounds]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_sqlite.h"
#include "bench_support.h"
#include "engine/library/file_registry.h"
#include "engine/library/library_startup.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/session/data_directory.h"
#include "engine/table/session/data_session.h"
#include "engine/table/session/data_table.h"

using namespace korvax;

namespace {

using bench::Check;
using bench::Clock;
using bench::Seconds;

// Both writers and both scans use this count, so SQLite's columns match the engine's fields one
// for one.
constexpr int kFields = bench::kWideFields;
using bench::WideFieldType;
using bench::WideText;

// Creates the table, closes it and reopens it through a cursor. It then builds each record from
// the table's own parts (free record, field data, record id, index key, record count) instead of
// calling AppendRecord, so each of those steps has to be done here for every row.
void WriteEngineTable(TDataDirectory& dir, std::int64_t rows) {
  TDataTable* table = nullptr;
  if (dir.CreateTable("Bench", table, false, false, bench::WideTableDefinition("Bench")) != 0)
    throw std::runtime_error("create failed");
  table->FlushChanges(false, true, true, true, false);
  dir.CloseTable(table, false, false, false);

  TDataCursor c(dir);
  c.SetTableName("Bench");
  c.SetSourceOpen(true);
  c.Open();
  TDataTable& t = *c.Table();
  std::vector<std::uint8_t> buffer(c.RecordBufferSize());
  std::uint8_t key[5];
  // One BeginWrite/EndWrite pair spans the whole load, including the last flush.
  c.BeginWrite();
  // InsertKey below names no index, so the index has to be selected before the loop.
  c.SelectIndex(kSysDeletedSlot);
  for (std::int64_t row = 1; row <= rows; ++row) {
    c.InitRecord(buffer.data());
    bench::PutWideRow(c, buffer.data(), row);
    TRecord* r = nullptr;
    t.TakeFreeRecord(nullptr, r);
    r->InitBuffer(false);
    r->SetFieldData(buffer.data());
    r->SetRecordId(t.DataFile().NewRecordId());
    // The number is copied while the record is still held, because InsertKey needs it after
    // ReleaseRecord.
    const std::int32_t n = r->Number;
    // The key is built from the record's data, so this comes after the fields and the record id
    // are set and before the record is released.
    c.BuildDeletedKey(r->Data(), key);
    t.ReleaseRecord(r);
    c.InsertKey(key, n);
    t.IncRecordCount();
    // Flushes at rows 20000, 40000 and so on. With 50000 rows, the last 10000 are left to the
    // flush after the loop.
    if (row % 20000 == 0) t.FlushChanges(true, false, false, false, false);
  }
  t.FlushChanges(true, true, true, true, false);
  c.EndWrite();
  c.Close();
}

// Writes the same rows as WriteEngineTable, using the formulas of bench::PutWideRow. The two must
// change together, or the checksum comparison in main fails.
void WriteSqliteTable(sqlite3* db, std::int64_t rows) {
  std::string create = "CREATE TABLE Bench(";
  std::string insert = "INSERT INTO Bench VALUES(";
  for (int i = 0; i < kFields; ++i) {
    // Gives F1 to F10 INTEGER, F11 to F15 TEXT, F16 to F18 REAL, and the dates F19 and F20
    // INTEGER, since they are stored as day numbers.
    create += (i ? ", F" : "F") + std::to_string(i + 1) +
              (WideFieldType(i) == ftString ? " TEXT" : WideFieldType(i) == ftFloat ? " REAL" : " INTEGER");
    insert += i ? ", ?" : "?";
  }
  create += ")";
  insert += ")";
  Check(sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr),
        db, "pragma");
  Check(sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr), db, "create");
  // One transaction holds all the inserts; otherwise SQLite would commit each row on its own.
  Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db, insert.c_str(), -1, &st, nullptr), db, "prepare");
  for (std::int64_t row = 1; row <= rows; ++row) {
    for (int i = 0; i < kFields; ++i) {
      switch (WideFieldType(i)) {
        case ftInteger:
          // Parameters count from 1 while i counts from 0. The product is narrowed to 32 bits just
          // as in PutWideRow.
          sqlite3_bind_int(st, i + 1, static_cast<int>(row * (i + 1)));
          break;
        case ftString: {
          const std::string s = WideText(row, i);
          // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because s is gone before
          // sqlite3_step runs.
          sqlite3_bind_text(st, i + 1, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
          break;
        }
        case ftFloat:
          sqlite3_bind_double(st, i + 1, static_cast<double>(row) / (i + 1));
          break;
        default:
          sqlite3_bind_int(st, i + 1, 730000 + static_cast<int>(row % 3650));
      }
    }
    Check(sqlite3_step(st), db, "insert");
    // A statement that has been stepped must be reset before its parameters can be bound again.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
}

// Adds to checksum the same terms as bench::ValueTerm. For row 1, F11 holds "row1-10" and adds
// 535, the sum of its bytes; F16 holds 1/16 and adds 64. The caller sets checksum to zero first.
std::int64_t ScanSqliteTable(sqlite3* db, std::int64_t& checksum) {
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db, "SELECT * FROM Bench", -1, &st, nullptr), db, "prepare");
  std::int64_t rows = 0;
  // Any result other than a row ends the loop, so a scan that stops early returns a smaller count,
  // which main compares with the rows written.
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++rows;
    for (int i = 0; i < kFields; ++i) {
      switch (WideFieldType(i)) {
        case ftString:
          for (const unsigned char* p = sqlite3_column_text(st, i); *p; ++p) checksum += *p;
          break;
        case ftFloat:
          checksum += std::llround(sqlite3_column_double(st, i) * 1024);
          break;
        default:
          checksum += sqlite3_column_int(st, i);
      }
    }
  }
  sqlite3_finalize(st);
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = bench::WorkFolder(argc, argv, "cursor-bench");
  if (folder.empty()) return 1;
  const std::int64_t rows = bench::RecordCount(argc, argv);
  // A rounds argument that is zero, negative or not a number becomes 1, so the medians always have
  // a time to work on.
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  try {
    InitializeEngineLibrary();
    {
      // The inner block destroys the session before FinalizeEngineLibrary runs.
      TDataSession session(false);
      TDataDirectory* dir = session.OpenDataDirectory("Bench", folder, false);
      auto start = Clock::now();
      WriteEngineTable(*dir, rows);
      std::printf("engine: wrote %lld records of %d fields in %.2f s\n",
                  static_cast<long long>(rows), kFields, Seconds(start));
      sqlite3* db = nullptr;
      const std::string dbPath = folder + "/bench.sqlite";
      if (sqlite3_open(dbPath.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
      start = Clock::now();
      WriteSqliteTable(db, rows);
      std::printf("sqlite: wrote %lld rows in %.2f s\n", static_cast<long long>(rows), Seconds(start));
      // The scans alternate round by round; both must read every record
      // with the same values.
      std::vector<double> engineTimes, sqliteTimes;
      for (int round = 0; round < rounds; ++round) {
        // Both scans add to the sums they are given, so these start from zero in each round.
        std::int64_t engineSum = 0, sqliteSum = 0, engineRows = 0, sqliteRows = 0;
        const auto engine = [&] {
          const auto t0 = Clock::now();
          // The last argument selects ValueTerm; without it only each value's first byte would be
          // added, and the sum would not match SQLite's.
          engineRows = bench::ReadEveryField(*dir, "Bench", kFields, engineSum, true);
          engineTimes.push_back(Seconds(t0));
        };
        const auto lite = [&] {
          const auto t0 = Clock::now();
          sqliteRows = ScanSqliteTable(db, sqliteSum);
          sqliteTimes.push_back(Seconds(t0));
        };
        // Even rounds start with the engine and odd ones with SQLite, so any effect of going first
        // does not fall on one side alone.
        if (round % 2 == 0) {
          engine();
          lite();
        } else {
          lite();
          engine();
        }
        if (engineRows != rows || sqliteRows != rows) throw std::runtime_error("row count differs");
        if (engineSum != sqliteSum) throw std::runtime_error("the two scans read different values");
      }
      sqlite3_close(db);
      // With an even number of rounds Median takes the upper of the two middle times, so two
      // rounds report the slower one.
      const double e = bench::Median(engineTimes), l = bench::Median(sqliteTimes);
      std::printf("natural-order scan, every field read, median of %d alternating rounds (values equal):\n",
                  rounds);
      std::printf("  engine cursor  %lld records  %.3f s  %.0f records/s\n", static_cast<long long>(rows), e,
                  rows / e);
      std::printf("  sqlite         %lld rows     %.3f s  %.0f rows/s\n", static_cast<long long>(rows), l,
                  rows / l);
      // Above 1 the engine is the slower side: 0.50 s against 0.25 s prints 2.00.
      std::printf("  ratio engine time / sqlite time: %.2f\n", e / l);
    }
    FinalizeEngineLibrary();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cursor_scan_bench: %s\n", e.what());
    return 1;
  }
  // Removes only the folder WorkFolder made under /tmp; a folder given on the command line keeps
  // its files.
  if (argc <= 1) std::filesystem::remove_all(folder);
  return 0;
}
