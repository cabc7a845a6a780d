// Filter benchmark: writes 1,000,000 records (Id, Num indexed, Val not
// indexed, Name) into a table of this engine's own files and filters them
// through a table cursor twice: with a range on the indexed field (answered
// by an index scan) and with a comparison on the field without an index
// (evaluated record by record); SQLite answers the same WHERE clauses on
// the same rows (with an index on Num) in the same run.  Prints records per
// second (table records filtered per second of filtering and reading the
// matches) for each and their ratio; both sides must find the same
// records.  The engine reads the matches twice: record by record through the
// filtered cursor, and a block of records at a time (ReadRecordBlock); each
// has its ratio.  The sides alternate round by round and the medians count.
// Usage: filter_bench [folder] [records] [rounds]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_sqlite.h"
#include "bench_support.h"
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

// The product is taken in 64 bits, since 1,000,000 * 7919 doesn't fit in 32. As 7919 is a prime,
// the values 0 to rows - 1 come once each in scattered order unless rows is a multiple of it: of
// 1,000,000 rows, row 1 gets 7919 and row 127 gets 1,005,713 % 1,000,000 = 5713.
std::int32_t NumOf(std::int64_t row, std::int64_t rows) {
  return static_cast<std::int32_t>((row * 7919) % rows);
}
// Works as NumOf with another prime, so that Val doesn't follow the order of Num: row 32 of
// 1,000,000 gets 1,002,784 % 1,000,000 = 2784.
std::int32_t ValOf(std::int64_t row, std::int64_t rows) {
  return static_cast<std::int32_t>((row * 31337) % rows);
}

// Field numbers count from 1 and follow the order of the names; the writer and the reader address
// the fields by these numbers.
TTableDefinition Definition() {
  TTableDefinition def;
  const char* names[] = {"Id", "Num", "Val", "Name"};
  for (int i = 0; i < 4; ++i) {
    TFieldDefinition d = ZeroFieldDefinition();
    d.FieldNo = static_cast<std::uint16_t>(i + 1);
    d.FieldName.Assign(names[i]);
    d.DataType = i == 3 ? ftString : ftInteger;
    d.Size = i == 3 ? 20 : 0;
    def.Fields.push_back(d);
  }
  // Runs after the last push_back, because it works through a pointer into the vector, which a
  // later growth could move.
  LayoutRecord(def.Fields.data(), 4, "Bench", "Bench");
  // The empty descriptor holds slot 0, so that ByNum becomes index 1, the number WriteEngineTable
  // selects.
  def.Indexes.push_back(ZeroIndexDescriptor());  // no primary index
  TIndexDescriptor num = ZeroIndexDescriptor();
  num.Name.Assign("ByNum");
  num.FieldCount = 1;
  // Field number 2 is Num.
  num.FieldNumbers[0] = 2;
  num.KeySize = 4 + 1 + 4;
  def.Indexes.push_back(num);
  return def;
}

// Builds the table from single engine steps: for each row it fills a record, stores it under a new
// record id, enters its keys in two indexes and raises the record count. A step left out would
// leave the data, the indexes and the count disagreeing.
void WriteEngineTable(TDataDirectory& dir, std::int64_t rows) {
  TDataTable* table = nullptr;
  // A folder given again holds the last run's table: it is written anew.
  if (dir.TableExists("Bench", false)) dir.DeleteTable("Bench", false);
  if (dir.CreateTable("Bench", table, false, false, Definition()) != 0)
    throw std::runtime_error("create failed");
  table->FlushChanges(false, true, true, true, false);
  // The handle from the creation is given back here; the cursor below opens the table by its name.
  dir.CloseTable(table, false, false, false);

  TDataCursor c(dir);
  c.SetTableName("Bench");
  c.SetSourceOpen(true);
  c.Open();
  TDataTable& t = *c.Table();
  std::vector<std::uint8_t> buffer(c.RecordBufferSize());
  std::vector<std::uint8_t> key(kKeyBufferSize, 0);
  std::uint8_t deletedKey[5];
  // Stays in force over the whole loop and is ended by EndWrite, after the last flush.
  c.BeginWrite();
  for (std::int64_t row = 1; row <= rows; ++row) {
    // The buffer is used again for the next row, so it is reset before the fields are put in.
    c.InitRecord(buffer.data());
    const std::int32_t values[3] = {static_cast<std::int32_t>(row), NumOf(row, rows), ValOf(row, rows)};
    // Field numbers start at 1 and the array at 0, hence no - 1. Row 1 of 1,000,000 stores 1, 7919
    // and 31337.
    for (std::uint16_t no = 1; no <= 3; ++no) c.PutField(no, buffer.data(), &values[no - 1], false, false);
    // The names repeat after 1000 rows (row 1000 gives name0 again) and have at most 7 characters,
    // well within the field's 20.
    const std::string name = "name" + std::to_string(row % 1000);
    c.PutField(4, buffer.data(), name.c_str(), false, false);
    TRecord* r = nullptr;
    t.TakeFreeRecord(nullptr, r);
    r->InitBuffer(false);
    r->SetFieldData(buffer.data());
    r->SetRecordId(t.DataFile().NewRecordId());
    // The number and a copy of the bytes are taken while the record is still held: ReleaseRecord
    // gives it back to the table, and the keys inserted afterwards need both.
    const std::int32_t n = r->Number;
    std::vector<std::uint8_t> record(r->Data(), r->Data() + r->Size());
    c.BuildDeletedKey(r->Data(), deletedKey);
    t.ReleaseRecord(r);
    // InsertKey is given no index, so the index must be selected before it. The deleted key goes
    // to its own system slot, the Num key to index 1.
    c.SelectIndex(kSysDeletedSlot);
    c.InsertKey(deletedKey, n);
    c.SelectIndex(1);
    c.BuildKey(record.data(), key.data());
    c.InsertKey(key.data(), n);
    // The count is raised by hand, once for each row, as the row was put together here step by
    // step.
    t.IncRecordCount();
    // Flushes 50 times for 1,000,000 rows, so that changes don't pile up over the whole load. The
    // flush after the loop takes what is left when rows is no multiple of 20,000.
    if (row % 20000 == 0) t.FlushChanges(true, false, false, false, false);
  }
  c.SelectIndex(kNaturalOrder);
  t.FlushChanges(true, true, true, true, false);
  c.EndWrite();
  c.Close();
}

// Filters the table and reads the matches, record by record or a block of
// records at a time (ReadRecordBlock, as the dataset's block-read mode does);
// the number of matches, and in idSum the sum of their Ids.
std::int64_t FilterEngineTable(TDataDirectory& dir, const char* filter, bool blocks, std::uint8_t& level,
                               std::int64_t& idSum) {
  // The cursor is opened and the filter built anew in each call, so the caller's time covers both
  // along with the reading.
  TDataCursor c(dir);
  c.SetTableName("Bench");
  c.SetSourceOpen(true);
  c.Open();
  TFilter* f = c.AddFilter(nullptr, filter, false, false, false, false, false, nullptr, true, nullptr);
  level = f->Level;
  // The filter must be active before First and the reads, or they would run over the unfiltered
  // table.
  c.ActivateFilter(f);
  const std::size_t size = static_cast<std::size_t>(c.RecordBufferSize());
  // Several of the file's 8 KB read blocks to a block of records.
  const std::int32_t perBlock =
      blocks ? std::min<std::int32_t>(std::max<std::int32_t>(64, static_cast<std::int32_t>(65536 / size)), 4096) : 1;
  // In block mode the buffer holds 65536 / size records, kept between 64 and 4096: a size of 40
  // gives 1638, a size of 2000 gives 32, raised to 64. Otherwise it holds a single record.
  std::vector<std::uint8_t> buffer(size * static_cast<std::size_t>(perBlock));
  std::int64_t rows = 0;
  c.First();
  idSum = 0;
  // Both ways of reading hand their records to this, so they do the same work per match and differ
  // in the fetching alone.
  const auto take = [&](const std::uint8_t* record) {
    ++rows;
    std::int32_t id = 0;
    bool blank = false;
    c.GetField(1, record, &id, blank);
    idSum += id;
  };
  if (blocks) {
    for (;;) {
      // Goes in as the room in the buffer and comes back as the number of records read, so it is
      // set again for each block.
      std::int32_t count = perBlock;
      const EngineErrorCode rc = c.ReadRecordBlock(count, buffer.data());
      // The records are taken before the code is looked at, since the end can be reported together
      // with a last, partly filled block: 250,000 matches in blocks of 1638 leave 1024 for it.
      for (std::int32_t i = 0; i < count; ++i) take(buffer.data() + static_cast<std::size_t>(i) * size);
      if (rc == KORVAX_EOF) break;
      if (rc != 0) throw std::runtime_error("block read failed: " + std::to_string(rc));
    }
  } else {
    while (c.GetNextRecord(buffer.data()) == 0) take(buffer.data());
  }
  // The record by record loop stops at any nonzero code, an error as well as the end, so this
  // comparison is what reveals a read that broke off. It needs the cursor still open with its
  // filter active.
  if (rows != c.GetRecordCount()) throw std::runtime_error("record count differs");
  c.Close();
  return rows;
}

// With the journal and the syncs off and a single transaction around the load, the time goes into
// building the table and not into committing rows one by one.
void WriteSqliteTable(sqlite3* db, std::int64_t rows) {
  Check(sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr),
        db, "pragma");
  Check(sqlite3_exec(db, "CREATE TABLE Bench(Id INTEGER, Num INTEGER, Val INTEGER, Name TEXT)", nullptr,
                     nullptr, nullptr),
        db, "create");
  Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db, "INSERT INTO Bench VALUES(?, ?, ?, ?)", -1, &st, nullptr), db, "prepare");
  for (std::int64_t row = 1; row <= rows; ++row) {
    sqlite3_bind_int(st, 1, static_cast<int>(row));
    sqlite3_bind_int(st, 2, NumOf(row, rows));
    sqlite3_bind_int(st, 3, ValOf(row, rows));
    const std::string name = "name" + std::to_string(row % 1000);
    // SQLITE_TRANSIENT makes SQLite copy the text, so the string may go at the end of the pass.
    sqlite3_bind_text(st, 4, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    Check(sqlite3_step(st), db, "insert");
    // A stepped statement must be reset before new values can be bound to it.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  // The index is built in one go from the finished rows, whereas the engine enters its keys row by
  // row; the two write times printed differ in this too.
  Check(sqlite3_exec(db, "CREATE INDEX ByNum ON Bench(Num)", nullptr, nullptr, nullptr), db, "index");
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
}

// Prepares the statement in each call, so its time includes the compiling of the WHERE clause, as
// the engine's includes building the filter.
std::int64_t FilterSqliteTable(sqlite3* db, const std::string& where, std::int64_t& idSum) {
  sqlite3_stmt* st = nullptr;
  const std::string sql = "SELECT * FROM Bench WHERE " + where;
  Check(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), db, "prepare");
  std::int64_t rows = 0;
  idSum = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    ++rows;
    idSum += sqlite3_column_int(st, 0);
  }
  sqlite3_finalize(st);
  // The loop also ends on an error, so the last code is checked; the statement is finalized before
  // that, as Check may throw.
  Check(rc, db, "step");
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = bench::WorkFolder(argc, argv, "filter-bench");
  if (folder.empty()) return 1;
  const std::int64_t rows = bench::RecordCount(argc, argv);
  // Text that is no number counts as 0 and is raised to 1, so the medians have at least one time
  // to work on.
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  try {
    InitializeEngineLibrary();
    {
      // The session lives in this inner block so that it is gone before FinalizeEngineLibrary
      // runs.
      TDataSession session(false);
      TDataDirectory* dir = session.OpenDataDirectory("Bench", folder, false);
      auto start = Clock::now();
      WriteEngineTable(*dir, rows);
      std::printf("engine: wrote %lld records with an index in %.2f s\n", static_cast<long long>(rows),
                  Seconds(start));
      sqlite3* db = nullptr;
      const std::string dbPath = folder + "/bench.sqlite";
      // A database left in a folder given again would make CREATE TABLE fail.
      std::filesystem::remove(dbPath);
      if (sqlite3_open(dbPath.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
      start = Clock::now();
      WriteSqliteTable(db, rows);
      std::printf("sqlite: wrote %lld rows with an index in %.2f s\n", static_cast<long long>(rows),
                  Seconds(start));
      // With 1,000,000 rows the range is 100,000 up to but not including 200,000, a tenth of the
      // table; the quarter below makes the other case match 250,000 rows.
      const std::string low = std::to_string(rows / 10), high = std::to_string(rows / 5);
      const std::string quarter = std::to_string(rows / 4);
      struct Case {
        const char* what;
        std::string where;
      } cases[] = {
          {"indexed range", "Num >= " + low + " AND Num < " + high},
          {"comparison without an index", "Val < " + quarter},
      };
      for (const Case& c : cases) {
        std::uint8_t level = 0;
        std::vector<double> engineTimes, blockTimes, sqliteTimes;
        std::int64_t engineRows = 0, blockRows = 0, sqliteRows = 0;
        for (int round = 0; round < rounds; ++round) {
          std::int64_t engineIds = 0, blockIds = 0, sqliteIds = 0;
          const auto engine = [&] {
            const auto t0 = Clock::now();
            engineRows = FilterEngineTable(*dir, c.where.c_str(), false, level, engineIds);
            engineTimes.push_back(Seconds(t0));
          };
          const auto blocks = [&] {
            const auto t0 = Clock::now();
            blockRows = FilterEngineTable(*dir, c.where.c_str(), true, level, blockIds);
            blockTimes.push_back(Seconds(t0));
          };
          const auto lite = [&] {
            const auto t0 = Clock::now();
            sqliteRows = FilterSqliteTable(db, c.where, sqliteIds);
            sqliteTimes.push_back(Seconds(t0));
          };
          // The order is reversed in odd rounds, so that no side keeps the gain or the loss of
          // running first.
          if (round % 2 == 0) {
            engine();
            blocks();
            lite();
          } else {
            lite();
            blocks();
            engine();
          }
          // The number of matches and the sum of their Ids stand in for a comparison record by
          // record, which would need both result sets in memory.
          if (engineRows != sqliteRows || engineIds != sqliteIds) throw std::runtime_error("the matches differ");
          if (blockRows != sqliteRows || blockIds != sqliteIds)
            throw std::runtime_error("the matches read in blocks differ");
        }
        const double e = bench::Median(engineTimes), b = bench::Median(blockTimes), l = bench::Median(sqliteTimes);
        std::printf("%s: WHERE %s (filter level %d), median of %d alternating rounds, same matches\n", c.what,
                    c.where.c_str(), level, rounds);
        // The rate is taken over all rows of the table and not over the matches: 1,000,000 rows in
        // 0.5 s print as 2,000,000 whatever the filter lets through.
        std::printf("  engine cursor  %lld matches  %.3f s  %.0f records/s\n", static_cast<long long>(engineRows), e,
                    rows / e);
        std::printf("  engine blocks  %lld matches  %.3f s  %.0f records/s\n", static_cast<long long>(blockRows), b,
                    rows / b);
        std::printf("  sqlite         %lld matches  %.3f s  %.0f records/s\n", static_cast<long long>(sqliteRows), l,
                    rows / l);
        // These are ratios of times, so a value below 1 means that the engine was faster.
        std::printf("  ratio engine time / sqlite time: %.2f\n", e / l);
        std::printf("  ratio engine blocks time / sqlite time: %.2f\n", b / l);
      }
      sqlite3_close(db);
    }
    FinalizeEngineLibrary();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "filter_bench: %s\n", e.what());
    return 1;
  }
  // A folder named on the command line is kept with its files.
  if (argc <= 1) std::filesystem::remove_all(folder);
  return 0;
}
