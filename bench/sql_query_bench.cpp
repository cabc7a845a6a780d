// SQL query benchmark: a live "Select * From Data" over 1,000,000 records
// read to the end (every field), a GROUP BY with COUNT, SUM and AVG over
// 100,000 records, and the same grouping over a join of those records with a
// table of their 100 groups, each beside SQLite on the same rows in the same
// run; prints the times and their ratio.
//
// Usage: sql_query_bench [folder] [scan records] [group records]
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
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
#include "engine/errors/engine_error.h"
#include "engine/library/library_startup.h"
#include "engine/sql/cursor_filter_services.h"
#include "engine/sql/cursor_record_services.h"
#include "engine/sql/query_processor.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/sql_engine_services.h"
#include "engine/table/data_cursor.h"
#include "engine/table/data_directory.h"
#include "engine/table/data_session.h"
#include "engine/table/data_table.h"

using namespace korvax;

namespace {

using bench::Check;
using bench::Clock;
using bench::Seconds;

TDataCursor* RunSql(std::unique_ptr<sql::TQueryStatement>& st, TDataDirectory& dir, const std::string& text,
                    bool live) {
  st = std::make_unique<sql::TQueryStatement>(&dir);
  st->RequestLive = live;
  st->Prepare(text);
  TDataCursor* result = nullptr;
  st->Execute(result, 0, false, nullptr, 0, nullptr);
  return result;
}

// Rows (Id, Grp = Id mod groups, Name), appended one by one.
void Fill(TDataDirectory& dir, sql::TRecordServices& records, const std::string& table, std::int64_t rows,
          std::int32_t groups) {
  TDataCursor c(dir);
  c.SetTableName(table);
  c.Open();
  std::vector<std::uint8_t> buffer(c.RecordBufferSize());
  for (std::int64_t row = 1; row <= rows; ++row) {
    c.InitRecord(buffer.data());
    const auto id = static_cast<std::int32_t>(row);
    const std::int32_t group = id % groups;
    const std::string name = "name" + std::to_string(row % 1000);
    c.PutField(1, buffer.data(), &id, false, false);
    c.PutField(2, buffer.data(), &group, false, false);
    c.PutField(3, buffer.data(), name.c_str(), false, false);
    records.AppendRecord(c, buffer.data());
    if (row % 20000 == 0) c.Table()->FlushChanges(true, false, false, false, false);
  }
  c.Table()->FlushChanges(true, true, true, true, false);
  c.Close();
}

void FillSqlite(sqlite3* db, const std::string& table, std::int64_t rows, std::int32_t groups) {
  Check(sqlite3_exec(db, ("CREATE TABLE " + table + "(Id INTEGER, Grp INTEGER, Name TEXT)").c_str(), nullptr,
                     nullptr, nullptr),
        db, "create");
  Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db, ("INSERT INTO " + table + " VALUES(?, ?, ?)").c_str(), -1, &st, nullptr), db,
        "prepare");
  for (std::int64_t row = 1; row <= rows; ++row) {
    const std::string name = "name" + std::to_string(row % 1000);
    sqlite3_bind_int64(st, 1, row);
    sqlite3_bind_int64(st, 2, row % groups);
    sqlite3_bind_text(st, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    Check(sqlite3_step(st), db, "insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
}

// Every column of every row; returns the rows.
std::int64_t SqliteRows(sqlite3* db, const std::string& text, std::int64_t& checksum) {
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db, text.c_str(), -1, &st, nullptr), db, "prepare");
  std::int64_t rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++rows;
    for (int i = 0; i < sqlite3_column_count(st); ++i) checksum += sqlite3_column_int64(st, i);
  }
  sqlite3_finalize(st);
  return rows;
}

std::int64_t CursorRows(TDataCursor& c, std::int64_t& checksum) {
  std::vector<std::uint8_t> buffer(c.RecordBufferSize());
  std::uint8_t value[256];
  std::int64_t rows = 0;
  c.First();
  while (c.GetNextRecord(buffer.data()) == 0) {
    ++rows;
    for (std::uint16_t no = 1; no <= c.FieldCount(); ++no) {
      bool blank = false;
      c.GetField(no, buffer.data(), value, blank);
      checksum += value[0];
    }
  }
  return rows;
}

void Report(const char* what, std::int64_t engineRows, double engine, std::int64_t liteRows, double lite) {
  std::printf("%-34s engine %8.3f s (%lld rows)  sqlite %8.3f s (%lld rows)  ratio %.2f\n", what, engine,
              static_cast<long long>(engineRows), lite, static_cast<long long>(liteRows),
              lite > 0 ? engine / lite : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string base = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  const std::int64_t scanRows = argc > 2 ? std::atoll(argv[2]) : 1000000;
  const std::int64_t groupRows = argc > 3 ? std::atoll(argv[3]) : 100000;
  const std::string folder = base + "/sql_query_bench_" + std::to_string(getpid());
  std::filesystem::create_directories(folder + "/private");
  int status = 0;
  try {
    InitializeEngineLibrary();
    {
      sql::TLocalQueryProcessor processor;
      sql::TRecordServices& records = sql::TableCursorRecordServices();
      sql::SetQueryProcessor(&processor);
      sql::SetRecordServices(&records);
      sql::SetCursorFilterServices(&sql::TableCursorFilterServices());
      TDataSession session(false);
      session.SetPrivateDir(folder + "/private");
      TDataDirectory* dir = session.OpenDataDirectory("Bench", folder, false);
      std::unique_ptr<sql::TQueryStatement> st;
      RunSql(st, *dir, "CREATE TABLE Data (Id INT, Grp INT, Name CHAR(12))", false);
      RunSql(st, *dir, "CREATE TABLE Sales (Id INT, Grp INT, Name CHAR(12))", false);
      RunSql(st, *dir, "CREATE TABLE Groups (GId INT, Region INT, Label CHAR(12), PRIMARY KEY (GId))", false);
      Fill(*dir, records, "Data", scanRows, 1000);
      Fill(*dir, records, "Sales", groupRows, 100);
      Fill(*dir, records, "Groups", 100, 7);
      sqlite3* db = nullptr;
      Check(sqlite3_open((folder + "/bench.sqlite").c_str(), &db), db, "open");
      FillSqlite(db, "Data", scanRows, 1000);
      FillSqlite(db, "Sales", groupRows, 100);
      FillSqlite(db, "Groups", 100, 7);
      Check(sqlite3_exec(db, "CREATE UNIQUE INDEX GroupsId ON Groups(Id)", nullptr, nullptr, nullptr), db, "index");

      std::int64_t sumEngine = 0, sumLite = 0;
      auto t0 = Clock::now();
      TDataCursor* live = RunSql(st, *dir, "Select * From Data", true);
      const std::int64_t scanned = CursorRows(*live, sumEngine);
      const double engineScan = Seconds(t0);
      t0 = Clock::now();
      const std::int64_t liteScanned = SqliteRows(db, "SELECT * FROM Data", sumLite);
      Report("full scan (live Select * From Data)", scanned, engineScan, liteScanned, Seconds(t0));

      const std::string group = "SELECT Grp, COUNT(*), SUM(Id), AVG(Id) FROM Sales GROUP BY Grp";
      t0 = Clock::now();
      TDataCursor* grouped = RunSql(st, *dir, group, false);
      const std::int64_t groups = CursorRows(*grouped, sumEngine);
      const double engineGroup = Seconds(t0);
      t0 = Clock::now();
      const std::int64_t liteGroups = SqliteRows(db, group, sumLite);
      Report("GROUP BY over one table", groups, engineGroup, liteGroups, Seconds(t0));

      const std::string join =
          "SELECT Region, COUNT(*), SUM(Sales.Id) FROM Sales JOIN Groups ON Sales.Grp = Groups.GId GROUP BY Region";
      const std::string liteJoin =
          "SELECT Groups.Grp, COUNT(*), SUM(Sales.Id) FROM Sales JOIN Groups ON Sales.Grp = Groups.Id "
          "GROUP BY Groups.Grp";
      t0 = Clock::now();
      TDataCursor* joined = RunSql(st, *dir, join, false);
      const std::int64_t joinGroups = CursorRows(*joined, sumEngine);
      const double engineJoin = Seconds(t0);
      t0 = Clock::now();
      const std::int64_t liteJoinGroups = SqliteRows(db, liteJoin, sumLite);
      Report("join of two tables with GROUP BY", joinGroups, engineJoin, liteJoinGroups, Seconds(t0));
      st.reset();
      sqlite3_close(db);
      sql::SetCursorFilterServices(nullptr);
      sql::SetRecordServices(nullptr);
      sql::SetQueryProcessor(nullptr);
    }
    FinalizeEngineLibrary();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sql_query_bench: %s\n", e.what());
    status = 1;
  }
  std::filesystem::remove_all(folder);
  return status;
}
