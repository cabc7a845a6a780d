// SQL query benchmark, each query beside SQLite on the same rows in the same
// run (SQLite with one transaction for the load and a primary key where the
// engine's table has one):
// - a live "Select * From Data" over 1,000,000 records read to the end;
// - a full scan with a WHERE over them (canned result);
// - GROUP BY with COUNT, SUM and AVG over them;
// - ORDER BY over them (canned result, read in order);
// - a join of 100,000 records with a table of 1,000 groups (primary key on
//   the join column) with GROUP BY;
// - and, each at G and 10 G records (G = 100,000 by default; or at the sizes
//   of SQL_BENCH_SIZES="a,b,...") with 8 MiB of record and 8 MiB of index
//   cache beside a 16 MiB SQLite page cache, on a table T whose columns
//   other than the key come from a hash of the row number (so that a WHERE
//   on any of them picks records spread over the whole file, as in a user's
//   table; SQL_BENCH_LAYOUT=modulo gives the row number modulo a constant
//   instead): 20 point lookups on an indexed key, a 1 % range of it, joins
//   with 1,000 groups (a WHERE, with and without an index on the groups;
//   GROUP BY), with a tenth of T's size on an indexed and an unindexed key,
//   a three-table join, an IN sub-select, ORDER BY with TOP 100 and over
//   every row, GROUP BY with rows / 2 groups, LIKE prefix and infix scans,
//   DISTINCT, INSERT ... SELECT of 10 %, 1,000 single-row INSERTs in one
//   transaction, an UPDATE of 10 % and a DELETE of 10 % (each round another
//   tenth).  Each query is timed in one suite and again alone in a process
//   of its own (SQL_BENCH_ALONE=0 skips that), every run from the same
//   copy of the tables; the alone runs also take each side's peak resident
//   memory.  Prints each query's ratio at every size and the engine's and
//   SQLite's growth.
// Every result is read to the end, field by field; both sides' rows must be
// the same (in order where the query orders them), or the benchmark fails.
// The sides alternate round by round; prints each query's median times and
// the ratio of the engine's time to SQLite's.
//
// Usage: sql_query_bench [folder] [scan records] [join records] [rounds]
//                        [growth records G]
// SQL_BENCH_ONLY=<text> runs only the queries whose description holds it;
// a scan records count of 0 skips the first part, a G of 0 the second.
// SQL_BENCH_KEEP=1 works in the folder given itself and keeps it: the
// growth tables built there by one run (with their pristine copy) are used
// by the next, which then starts at once.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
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
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/session/data_directory.h"
#include "engine/table/session/data_session.h"
#include "engine/table/session/data_table.h"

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

// A result row as text, one value after another, for comparing the sides:
// integers in decimal, reals with 12 significant digits, text without
// trailing blanks, NULL as "~".
using Row = std::string;

std::string RealText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.12g", v);
  return buf;
}

void AddValue(Row& row, const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == ' ') t.pop_back();
  row += t;
  row += '|';
}

// Every column of every row.
std::vector<Row> SqliteRows(sqlite3* db, const std::string& text) {
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db, text.c_str(), -1, &st, nullptr), db, "prepare");
  std::vector<Row> rows;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    Row row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_NULL:
          AddValue(row, "~");
          break;
        case SQLITE_INTEGER:
          AddValue(row, std::to_string(sqlite3_column_int64(st, i)));
          break;
        case SQLITE_FLOAT:
          AddValue(row, RealText(sqlite3_column_double(st, i)));
          break;
        default:
          AddValue(row, reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
      }
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  Check(rc, db, "step");
  return rows;
}

std::vector<Row> CursorRows(TDataCursor& c) {
  std::vector<std::uint8_t> buffer(c.RecordBufferSize());
  // The result's columns: its fields up to the last one that is not hidden.
  std::vector<TFieldDefinition> defs(c.FieldCount() + 1u);
  std::uint16_t visible = 0;
  for (std::uint16_t no = 1; no <= c.FieldCount(); ++no) {
    c.GetFieldDefEx(no, defs[no]);
    if (!defs[no].HiddenColumn) visible = no;
  }
  alignas(8) std::uint8_t value[512];
  std::vector<Row> rows;
  c.First();
  while (c.GetNextRecord(buffer.data()) == 0) {
    Row row;
    for (std::uint16_t no = 1; no <= visible; ++no) {
      bool blank = false;
      std::memset(value, 0, sizeof value);
      c.GetField(no, buffer.data(), value, blank);
      if (blank) {
        AddValue(row, "~");
        continue;
      }
      switch (defs[no].DataType) {
        case ftSmallInt: {
          std::int16_t v;
          std::memcpy(&v, value, 2);
          AddValue(row, std::to_string(v));
          break;
        }
        case ftInteger: {
          std::int32_t v;
          std::memcpy(&v, value, 4);
          AddValue(row, std::to_string(v));
          break;
        }
        case ftLargeInt: {
          std::int64_t v;
          std::memcpy(&v, value, 8);
          AddValue(row, std::to_string(v));
          break;
        }
        case ftFloat: {
          double v;
          std::memcpy(&v, value, 8);
          // Whole numbers as SQLite gives them (COUNT and SUM are integers there).
          if (std::floor(v) == v && std::fabs(v) < 1e15)
            AddValue(row, std::to_string(static_cast<std::int64_t>(v)));
          else
            AddValue(row, RealText(v));
          break;
        }
        case ftString:
          AddValue(row, std::string(reinterpret_cast<const char*>(value),
                                    strnlen(reinterpret_cast<const char*>(value), sizeof value)));
          break;
        default:
          throw std::runtime_error("a result column of an unexpected type");
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

struct Query {
  const char* what;
  std::string engine;
  std::string sqlite;
  bool live;
  bool ordered;  // compare the rows in order
};

// The rows of one side, or the first difference between them; throws when
// they differ.
void CompareRows(const char* what, std::vector<Row>& engineRows, std::vector<Row>& liteRows, bool ordered) {
  if (!ordered) {
    std::sort(engineRows.begin(), engineRows.end());
    std::sort(liteRows.begin(), liteRows.end());
  }
  if (engineRows == liteRows) return;
  std::fprintf(stderr, "%s: the results differ (%zu rows beside %zu)\n", what, engineRows.size(), liteRows.size());
  for (std::size_t i = 0; i < std::min(engineRows.size(), liteRows.size()); ++i)
    if (engineRows[i] != liteRows[i]) {
      std::fprintf(stderr, "  first difference at row %zu: %s beside %s\n", i + 1, engineRows[i].c_str(),
                   liteRows[i].c_str());
      break;
    }
  throw std::runtime_error("results differ");
}

// ---- Growth: the same statements at several sizes ------------------------------------

enum class Side { Engine, Sqlite };

// One statement kind: the texts a round times one after another, and for
// writes the query whose result both sides must agree on afterwards.
struct GrowthQuery {
  const char* what;
  std::function<std::vector<std::string>(Side side, int round, std::int64_t rows)> texts;
  bool ordered;
  const char* check;            // null: the statements' own rows are compared
  const char* setup = nullptr;  // run on both sides before each round's timer
};

// Where a query stands at one size: median times, the first two runs, and
// (for a query timed alone in a process of its own) the peak resident
// memory of each side.
struct GrowthTimes {
  double engine = 0, sqlite = 0;
  double engineFirst = 0, sqliteFirst = 0;  // the mean of the first two runs
  std::size_t rows = 0;
  double enginePeakMb = 0, sqlitePeakMb = 0;
};

// Integer columns (and a text column after them when name is given),
// appended one by one.
using RowValues = std::function<void(std::int64_t, std::int32_t*)>;
using RowName = std::function<std::string(std::int64_t)>;

void FillInts(TDataDirectory& dir, sql::TRecordServices& records, const std::string& table, std::int64_t rows,
              int columns, const RowName& name, const RowValues& values) {
  TDataCursor c(dir);
  c.SetTableName(table);
  c.Open();
  std::vector<std::uint8_t> buffer(c.RecordBufferSize());
  std::vector<std::int32_t> v(static_cast<std::size_t>(columns));
  for (std::int64_t row = 1; row <= rows; ++row) {
    c.InitRecord(buffer.data());
    values(row, v.data());
    for (int i = 0; i < columns; ++i)
      c.PutField(static_cast<std::uint16_t>(i + 1), buffer.data(), &v[static_cast<std::size_t>(i)], false, false);
    if (name) {
      const std::string text = name(row);
      c.PutField(static_cast<std::uint16_t>(columns + 1), buffer.data(), text.c_str(), false, false);
    }
    records.AppendRecord(c, buffer.data());
    if (row % 20000 == 0) c.Table()->FlushChanges(true, false, false, false, false);
  }
  c.Table()->FlushChanges(true, true, true, true, false);
  c.Close();
}

void FillIntsSqlite(sqlite3* db, const std::string& table, std::int64_t rows, int columns, const RowName& name,
                    const RowValues& values) {
  Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  std::string marks;
  for (int i = 0; i < columns + (name ? 1 : 0); ++i) marks += i ? ", ?" : "?";
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db, ("INSERT INTO " + table + " VALUES(" + marks + ")").c_str(), -1, &st, nullptr), db,
        "prepare");
  std::vector<std::int32_t> v(static_cast<std::size_t>(columns));
  for (std::int64_t row = 1; row <= rows; ++row) {
    values(row, v.data());
    for (int i = 0; i < columns; ++i) sqlite3_bind_int64(st, i + 1, v[static_cast<std::size_t>(i)]);
    if (name) {
      const std::string text = name(row);
      sqlite3_bind_text(st, columns + 1, text.c_str(), -1, SQLITE_TRANSIENT);
    }
    Check(sqlite3_step(st), db, "insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
}

std::string ModuloName(std::int64_t row) { return "name" + std::to_string(row % 1000); }

// Rows (Id, Grp = Id mod groups, Name), appended one by one.
void Fill(TDataDirectory& dir, sql::TRecordServices& records, const std::string& table, std::int64_t rows,
          std::int32_t groups) {
  FillInts(dir, records, table, rows, 2, ModuloName, [groups](std::int64_t row, std::int32_t* v) {
    v[0] = static_cast<std::int32_t>(row);
    v[1] = static_cast<std::int32_t>(row % groups);
  });
}

void FillSqlite(sqlite3* db, const std::string& table, std::int64_t rows, std::int32_t groups,
                const std::string& columns = "Id INTEGER, Grp INTEGER, Name TEXT") {
  Check(sqlite3_exec(db, ("CREATE TABLE " + table + "(" + columns + ")").c_str(), nullptr, nullptr, nullptr), db,
        "create");
  FillIntsSqlite(db, table, rows, 2, ModuloName, [groups](std::int64_t row, std::int32_t* v) {
    v[0] = static_cast<std::int32_t>(row);
    v[1] = static_cast<std::int32_t>(row % groups);
  });
}

// T's key column: a permutation of 1 .. rows (7919 is prime to 10^k).
std::int32_t KeyOf(std::int64_t row, std::int64_t rows) { return static_cast<std::int32_t>(row * 7919 % rows + 1); }

// How T's other columns follow the row number.  Scattered (the default):
// from a hash of the row, so that a WHERE on any of them picks records
// spread over the whole file, as in a user's table.  Modulo
// (SQL_BENCH_LAYOUT=modulo): the row number modulo a constant, so that each
// value's records lie in runs of adjacent records.
bool Scattered() {
  static const bool scattered = [] {
    const char* layout = std::getenv("SQL_BENCH_LAYOUT");
    return !(layout && std::strcmp(layout, "modulo") == 0);
  }();
  return scattered;
}

std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// T (Id, K, Grp of 1,000 values, Cat, Hc of rows / 2 values, Val, Name).
void TRow(std::int64_t row, std::int64_t rows, std::int32_t* v) {
  v[0] = static_cast<std::int32_t>(row);
  v[1] = KeyOf(row, rows);
  const std::int64_t halves = std::max<std::int64_t>(1, rows / 2);
  if (Scattered()) {
    const std::uint64_t h = Mix(static_cast<std::uint64_t>(row));
    v[2] = static_cast<std::int32_t>(h % 1000);
    v[3] = static_cast<std::int32_t>((h >> 10) % 20);
    v[4] = static_cast<std::int32_t>(Mix(h) % static_cast<std::uint64_t>(halves));
    v[5] = static_cast<std::int32_t>((h >> 32) % 1000000);
  } else {
    v[2] = static_cast<std::int32_t>(row % 1000);
    v[3] = static_cast<std::int32_t>(row / 1000 % 10);
    v[4] = static_cast<std::int32_t>(row % halves);
    v[5] = static_cast<std::int32_t>(row % 977);
  }
}

std::string TName(std::int64_t row) {
  if (!Scattered()) return ModuloName(row);
  std::uint64_t h = Mix(static_cast<std::uint64_t>(row) ^ 0x5bd1e995ull);
  std::string name(8, 'a');
  for (char& ch : name) {
    ch = static_cast<char>('a' + h % 26);
    h /= 26;
  }
  return name;
}

// A condition picking about a tenth of T's records by Cat.
std::string TenthByCat() { return Scattered() ? "Cat < 2" : "Cat < 1"; }
std::string LikePrefix() { return Scattered() ? "abc" : "name12"; }
std::string LikeInner() { return Scattered() ? "abc" : "e12"; }

std::vector<std::string> One(std::string text) { return std::vector<std::string>{std::move(text)}; }

const std::vector<GrowthQuery>& GrowthQueries() {
  static const std::vector<GrowthQuery> queries = {
      // First, so that its first two runs are the process's first joins at
      // this size.
      {"join T-D with GROUP BY",
       [](Side, int, std::int64_t) {
         return One("SELECT D.Label, COUNT(*), SUM(T.Val) FROM T INNER JOIN D ON T.Grp = D.Grp GROUP BY D.Label");
       },
       false, nullptr},
      {"point lookups on an indexed key (20)",
       [](Side, int round, std::int64_t rows) {
         std::vector<std::string> texts;
         for (int q = 0; q < 20; ++q)
           texts.push_back("SELECT Id, Val, Name FROM T WHERE K = " +
                           std::to_string((static_cast<std::int64_t>(round) * 20 + q) * 4999 % rows + 1));
         return texts;
       },
       true, nullptr},
      {"1 % range of the indexed key",
       [](Side, int, std::int64_t rows) {
         const std::int64_t low = rows / 3;
         return One("SELECT Id, Val, Name FROM T WHERE K >= " + std::to_string(low) + " AND K < " +
                    std::to_string(low + rows / 100));
       },
       false, nullptr},
      {"join T-D with a WHERE",
       [](Side, int, std::int64_t) {
         return One("SELECT T.Id, T.Val, D.Label FROM T INNER JOIN D ON T.Grp = D.Grp WHERE T.Cat = 3");
       },
       false, nullptr},
      {"join T-D with a WHERE, D unindexed",
       [](Side, int, std::int64_t) {
         return One("SELECT T.Id, T.Val, DN.Label FROM T INNER JOIN DN ON T.Grp = DN.Grp WHERE T.Cat = 3");
       },
       false, nullptr},
      {"join T-S on an indexed key",
       [](Side, int, std::int64_t) { return One("SELECT T.Id, S.SVal FROM S INNER JOIN T ON S.TK = T.K"); }, false,
       nullptr},
      {"join T-S on an unindexed key",
       [](Side, int, std::int64_t) { return One("SELECT T.Id, S.SVal FROM T INNER JOIN S ON T.Id = S.TId"); },
       false, nullptr},
      {"join T-S-D",
       [](Side, int, std::int64_t) {
         return One(
             "SELECT T.Id, S.SVal, D.Label FROM S INNER JOIN T ON S.TK = T.K INNER JOIN D ON T.Grp = D.Grp");
       },
       false, nullptr},
      {"IN (SELECT ...)",
       [](Side, int, std::int64_t) {
         return One("SELECT Id, Val FROM T WHERE Grp IN (SELECT Grp FROM D WHERE Region = 3)");
       },
       false, nullptr},
      {"ORDER BY two keys, first 100",
       [](Side side, int, std::int64_t) {
         return One(side == Side::Engine ? "SELECT Id, Grp, Val FROM T ORDER BY Grp, Id DESC TOP 100"
                                         : "SELECT Id, Grp, Val FROM T ORDER BY Grp, Id DESC LIMIT 100");
       },
       true, nullptr},
      {"ORDER BY over every row",
       [](Side, int, std::int64_t) { return One("SELECT Id, Hc, Name FROM T ORDER BY Hc, Id"); }, true, nullptr},
      {"GROUP BY with rows / 2 groups",
       [](Side, int, std::int64_t) { return One("SELECT Hc, COUNT(*), SUM(Val) FROM T GROUP BY Hc"); }, false,
       nullptr},
      {"LIKE 'abc%' without an index",
       [](Side, int, std::int64_t) { return One("SELECT Id, Name FROM T WHERE Name LIKE '" + LikePrefix() + "%'"); },
       false, nullptr},
      {"LIKE '%abc%' without an index",
       [](Side, int, std::int64_t) { return One("SELECT Id, Name FROM T WHERE Name LIKE '%" + LikeInner() + "%'"); },
       false, nullptr},
      {"DISTINCT over 20 values",
       [](Side, int, std::int64_t) { return One("SELECT DISTINCT Cat FROM T"); }, false, nullptr},
      {"INSERT INTO X SELECT (10 %)",
       [](Side, int, std::int64_t) {
         return One("INSERT INTO X SELECT Id, Grp, Val FROM T WHERE " + TenthByCat());
       },
       false, "SELECT COUNT(*), SUM(Val), MIN(Id), MAX(Id) FROM X", "DELETE FROM X"},
      {"1,000 single-row INSERTs, one transaction",
       [](Side side, int round, std::int64_t) {
         std::vector<std::string> texts;
         texts.push_back(side == Side::Engine ? "START TRANSACTION" : "BEGIN");
         for (int i = 0; i < 1000; ++i) {
           const std::int64_t id = static_cast<std::int64_t>(round) * 1000 + i;
           texts.push_back("INSERT INTO Y VALUES (" + std::to_string(id) + ", " +
                           std::to_string(Mix(static_cast<std::uint64_t>(id)) % 100000) + ", '" + TName(id) + "')");
         }
         texts.push_back("COMMIT");
         return texts;
       },
       false, "SELECT COUNT(*), SUM(V), MIN(Name), MAX(Name) FROM Y", "DELETE FROM Y"},
      // Each one a write-back of its own: a record, a few index pages and
      // the headers.
      {"200 single-row INSERTs outside a transaction",
       [](Side, int round, std::int64_t) {
         std::vector<std::string> texts;
         for (int i = 0; i < 200; ++i) {
           const std::int64_t id = static_cast<std::int64_t>(round) * 200 + i;
           texts.push_back("INSERT INTO Y VALUES (" + std::to_string(id) + ", " +
                           std::to_string(Mix(static_cast<std::uint64_t>(id)) % 100000) + ", '" + TName(id) + "')");
         }
         return texts;
       },
       false, "SELECT COUNT(*), SUM(V), MIN(Name), MAX(Name) FROM Y", "DELETE FROM Y"},
      {"UPDATE of 10 %",
       [](Side, int, std::int64_t) { return One("UPDATE T SET Val = Val + 1 WHERE Grp < 100"); }, false,
       "SELECT COUNT(*), SUM(Val) FROM T"},
      // Last: each round takes another tenth of the records away.
      {"DELETE of 10 %",
       [](Side, int round, std::int64_t) {
         const int low = 100 * (round % 10);
         return One("DELETE FROM T WHERE Grp >= " + std::to_string(low) + " AND Grp < " +
                    std::to_string(low + 100));
       },
       false, "SELECT COUNT(*), SUM(Val) FROM T"},
  };
  return queries;
}

// The same memory for cached rows and keys on both sides: 8 MiB of records
// and 8 MiB of index pages here, a 16 MiB page cache in SQLite.
void SetGrowthCaches(TDataSession& session, const std::string& folder) {
  session.SetPrivateDir(folder + "/private");
  session.SetRecordCacheBytes(8 << 20);
  session.SetRecordCacheCount(1 << 20);
  session.SetIndexCacheBytes(8 << 20);
}

sqlite3* OpenGrowthSqlite(const std::string& folder) {
  sqlite3* db = nullptr;
  Check(sqlite3_open((folder + "/growth.sqlite").c_str(), &db), db, "open");
  Check(sqlite3_exec(db, "PRAGMA synchronous=OFF; PRAGMA cache_size=-16384", nullptr, nullptr, nullptr), db,
        "pragma");
  return db;
}

// Builds T (rows records), D and DN (1,000 each, D with a primary key), S
// (rows / 10), and the empty X and Y on both sides, then keeps a copy of
// every file in <folder>/pristine, from which each run starts.
void BuildGrowth(const std::string& folder, std::int64_t rows) {
  std::filesystem::create_directories(folder + "/private");
  sql::TRecordServices& records = sql::TableCursorRecordServices();
  {
    TDataSession session(false);
    SetGrowthCaches(session, folder);
    TDataDirectory* dir = session.OpenDataDirectory("Growth", folder, false);
    std::unique_ptr<sql::TQueryStatement> st;
    const auto tRow = [rows](std::int64_t row, std::int32_t* v) { TRow(row, rows, v); };
    const auto dRow = [](std::int64_t row, std::int32_t* v) {
      v[0] = static_cast<std::int32_t>(row - 1);
      v[1] = static_cast<std::int32_t>((row - 1) % 7);
    };
    const auto dName = [](std::int64_t row) { return "label" + std::to_string((row - 1) % 97); };
    const auto sRow = [rows](std::int64_t row, std::int32_t* v) {
      v[0] = static_cast<std::int32_t>(row);
      v[1] = KeyOf(row * 10, rows);
      v[2] = static_cast<std::int32_t>(row * 10 - 3);
      v[3] = static_cast<std::int32_t>(row % 101);
    };
    RunSql(st, *dir, "CREATE TABLE T (Id INT, K INT, Grp INT, Cat INT, Hc INT, Val INT, Name CHAR(12))", false);
    RunSql(st, *dir, "CREATE TABLE D (Grp INT, Region INT, Label CHAR(12), PRIMARY KEY (Grp))", false);
    RunSql(st, *dir, "CREATE TABLE DN (Grp INT, Region INT, Label CHAR(12))", false);
    RunSql(st, *dir, "CREATE TABLE S (SId INT, TK INT, TId INT, SVal INT)", false);
    RunSql(st, *dir, "CREATE TABLE X (Id INT, Grp INT, Val INT)", false);
    RunSql(st, *dir, "CREATE TABLE Y (Id INT, V INT, Name CHAR(12))", false);
    FillInts(*dir, records, "T", rows, 6, TName, tRow);
    FillInts(*dir, records, "D", 1000, 2, dName, dRow);
    FillInts(*dir, records, "DN", 1000, 2, dName, dRow);
    FillInts(*dir, records, "S", rows / 10, 4, nullptr, sRow);
    RunSql(st, *dir, "CREATE INDEX TK ON T (K)", false);
    st.reset();

    sqlite3* db = OpenGrowthSqlite(folder);
    Check(sqlite3_exec(db,
                       "CREATE TABLE T (Id INTEGER, K INTEGER, Grp INTEGER, Cat INTEGER, Hc INTEGER, Val INTEGER,"
                       " Name TEXT);"
                       "CREATE TABLE D (Grp INTEGER PRIMARY KEY, Region INTEGER, Label TEXT);"
                       "CREATE TABLE DN (Grp INTEGER, Region INTEGER, Label TEXT);"
                       "CREATE TABLE S (SId INTEGER, TK INTEGER, TId INTEGER, SVal INTEGER);"
                       "CREATE TABLE X (Id INTEGER, Grp INTEGER, Val INTEGER);"
                       "CREATE TABLE Y (Id INTEGER, V INTEGER, Name TEXT)",
                       nullptr, nullptr, nullptr),
          db, "create");
    FillIntsSqlite(db, "T", rows, 6, TName, tRow);
    FillIntsSqlite(db, "D", 1000, 2, dName, dRow);
    FillIntsSqlite(db, "DN", 1000, 2, dName, dRow);
    FillIntsSqlite(db, "S", rows / 10, 4, nullptr, sRow);
    Check(sqlite3_exec(db, "CREATE INDEX TK ON T (K)", nullptr, nullptr, nullptr), db, "index");
    sqlite3_close(db);
  }
  namespace fs = std::filesystem;
  fs::create_directories(folder + "/pristine");
  for (const fs::directory_entry& e : fs::directory_iterator(folder))
    if (e.is_regular_file())
      fs::copy_file(e.path(), folder + "/pristine/" + e.path().filename().string(),
                    fs::copy_options::overwrite_existing);
}

// Puts back the files BuildGrowth kept (outside every timed region).
void RestoreGrowth(const std::string& folder) {
  namespace fs = std::filesystem;
  for (const fs::directory_entry& e : fs::directory_iterator(folder))
    if (e.is_regular_file()) fs::remove(e.path());
  fs::remove_all(folder + "/private");
  fs::create_directories(folder + "/private");
  for (const fs::directory_entry& e : fs::directory_iterator(folder + "/pristine"))
    fs::copy_file(e.path(), folder + "/" + e.path().filename().string(), fs::copy_options::overwrite_existing);
}

// The peak resident memory since the last reset, in MiB; a reset sets the
// peak to what is resident now.
void ResetPeakMemory() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

double PeakMemoryMb() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atof(line + 6);
  std::fclose(f);
  return kb / 1024;
}

// Times the growth queries (all, or only the one numbered only) on the
// tables of the folder.  With alone, the peak memory of each side is taken
// too (a process of its own runs one query then).
std::vector<GrowthTimes> RunGrowth(const std::string& folder, std::int64_t rows, int rounds, int only, bool alone) {
  TDataSession session(false);
  SetGrowthCaches(session, folder);
  TDataDirectory* dir = session.OpenDataDirectory("Growth", folder, false);
  std::unique_ptr<sql::TQueryStatement> st;
  sqlite3* db = OpenGrowthSqlite(folder);

  double beforeRows = 0;
  // Reading the peak costs about as much as a point lookup, and it slows
  // the statements after it too: only the first round of a query timed
  // alone reads it, and its own time is left out of the statements'.
  double peakReading = 0;
  bool readPeak = false;
  const auto engineRun = [&](const std::string& text, std::vector<Row>* into) {
    TDataCursor* result = RunSql(st, *dir, text, false);
    if (readPeak) {
      const auto p0 = Clock::now();
      beforeRows = std::max(beforeRows, PeakMemoryMb());
      peakReading += Seconds(p0);
    }
    if (result && into) {
      std::vector<Row> part = CursorRows(*result);
      into->insert(into->end(), part.begin(), part.end());
    }
    st.reset();
  };
  std::vector<GrowthTimes> times;
  const char* match = std::getenv("SQL_BENCH_ONLY");
  const std::vector<GrowthQuery>& queries = GrowthQueries();
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const GrowthQuery& q = queries[i];
    times.emplace_back();
    if (only >= 0 ? static_cast<int>(i) != only : (match && !std::strstr(q.what, match))) continue;
    std::vector<double> engineTimes, liteTimes;
    double enginePeak = 0, litePeak = 0;
    std::vector<Row> engineRows, liteRows;
    const auto engineSide = [&](int round) {
      engineRows.clear();
      if (q.setup) engineRun(q.setup, nullptr);
      const std::vector<std::string> texts = q.texts(Side::Engine, round, rows);
      if (alone) ResetPeakMemory();
      beforeRows = 0;
      peakReading = 0;
      readPeak = alone && round == 0;
      const auto t0 = Clock::now();
      for (const std::string& text : texts) engineRun(text, &engineRows);
      engineTimes.push_back(Seconds(t0) - peakReading);
      readPeak = false;
      if (alone && round == 0) enginePeak = std::max(enginePeak, beforeRows);
      if (q.check) {
        engineRows.clear();
        engineRun(q.check, &engineRows);
      }
    };
    const auto liteSide = [&](int round) {
      liteRows.clear();
      if (q.setup) SqliteRows(db, q.setup);
      const std::vector<std::string> texts = q.texts(Side::Sqlite, round, rows);
      if (alone) ResetPeakMemory();
      const auto t0 = Clock::now();
      for (const std::string& text : texts) {
        std::vector<Row> part = SqliteRows(db, text);
        liteRows.insert(liteRows.end(), part.begin(), part.end());
      }
      liteTimes.push_back(Seconds(t0));
      if (alone) litePeak = std::max(litePeak, PeakMemoryMb());
      if (q.check) liteRows = SqliteRows(db, q.check);
    };
    for (int r = 0; r < rounds; ++r) {
      if (r % 2 == 0) {
        engineSide(r);
        liteSide(r);
      } else {
        liteSide(r);
        engineSide(r);
      }
      CompareRows(q.what, engineRows, liteRows, q.ordered);
    }
    GrowthTimes& t = times.back();
    t.engine = bench::Median(engineTimes);
    t.sqlite = bench::Median(liteTimes);
    const std::size_t first = std::min<std::size_t>(2, engineTimes.size());
    for (std::size_t k = 0; k < first; ++k) {
      t.engineFirst += engineTimes[k] / static_cast<double>(first);
      t.sqliteFirst += liteTimes[k] / static_cast<double>(first);
    }
    t.rows = engineRows.size();
    t.enginePeakMb = enginePeak;
    t.sqlitePeakMb = litePeak;
    // A query run alone is reported by the process that started it.
    if (!alone) {
      std::printf("  %8lld  suite  %-42s engine %8.4f s  sqlite %8.4f s  (%zu rows, equal)  ratio %.2f\n",
                  static_cast<long long>(rows), q.what, t.engine, t.sqlite, t.rows,
                  t.sqlite > 0 ? t.engine / t.sqlite : 0.0);
      std::fflush(stdout);
    }
  }
  sqlite3_close(db);
  return times;
}

// A child process of this program that times query number index alone on
// the folder's tables and writes its figures to <folder>/alone.txt.
constexpr const char* kAloneEnv = "SQL_BENCH_ALONE_RUN";

int RunAloneChild(const char* spec) {
  char folder[4096];
  long long rows = 0;
  int index = 0, rounds = 0;
  if (std::sscanf(spec, "%lld %d %d %4095[^\n]", &rows, &index, &rounds, folder) != 4) return 2;
  const std::vector<GrowthTimes> t = RunGrowth(folder, rows, rounds, index, true);
  const GrowthTimes& g = t[static_cast<std::size_t>(index)];
  std::FILE* out = std::fopen((std::string(folder) + "/alone.txt").c_str(), "w");
  if (!out) return 1;
  std::fprintf(out, "%.9f %.9f %zu %.3f %.3f\n", g.engine, g.sqlite, g.rows, g.enginePeakMb, g.sqlitePeakMb);
  std::fclose(out);
  return 0;
}

GrowthTimes RunAlone(const std::string& folder, std::int64_t rows, int index, int rounds) {
  RestoreGrowth(folder);
  std::filesystem::remove(folder + "/alone.txt");
  const std::string spec = std::to_string(rows) + " " + std::to_string(index) + " " + std::to_string(rounds) + " " +
                           folder;
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setenv(kAloneEnv, spec.c_str(), 1);
    execl("/proc/self/exe", "sql_query_bench", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("a query run alone failed");
  GrowthTimes g;
  std::FILE* in = std::fopen((folder + "/alone.txt").c_str(), "r");
  if (!in || std::fscanf(in, "%lf %lf %zu %lf %lf", &g.engine, &g.sqlite, &g.rows, &g.enginePeakMb,
                         &g.sqlitePeakMb) != 5) {
    if (in) std::fclose(in);
    throw std::runtime_error("a query run alone left no figures");
  }
  std::fclose(in);
  return g;
}

// The sizes: SQL_BENCH_SIZES="a,b,..." or G and 10 G.
std::vector<std::int64_t> GrowthSizes(std::int64_t small) {
  std::vector<std::int64_t> sizes;
  if (const char* given = std::getenv("SQL_BENCH_SIZES")) {
    for (const char* p = given; *p;) {
      char* end = nullptr;
      const long long v = std::strtoll(p, &end, 10);
      if (end == p) break;
      if (v > 0) sizes.push_back(v);
      p = *end == ',' ? end + 1 : end;
    }
  }
  if (sizes.empty()) sizes = {small, small * 10};
  return sizes;
}

void ReportGrowth(const std::string& folder, std::int64_t small, int rounds) {
  const std::vector<std::int64_t> sizes = GrowthSizes(small);
  const char* aloneSetting = std::getenv("SQL_BENCH_ALONE");
  const bool alone = !(aloneSetting && std::strcmp(aloneSetting, "0") == 0);
  std::printf("growth (%s layout): each query at", Scattered() ? "scattered" : "modulo");
  for (std::int64_t s : sizes) std::printf(" %lld", static_cast<long long>(s));
  std::printf(" records; median of %d alternating rounds, in one suite%s\n", rounds,
              alone ? " and each query alone in a process of its own" : "");
  const std::vector<GrowthQuery>& queries = GrowthQueries();
  const char* match = std::getenv("SQL_BENCH_ONLY");
  std::vector<std::vector<GrowthTimes>> suite, solo;
  for (std::size_t s = 0; s < sizes.size(); ++s) {
    const std::string sub = folder + "/g" + std::to_string(s);
    const bool kept = std::getenv("SQL_BENCH_KEEP") && std::filesystem::exists(sub + "/pristine");
    if (!kept) {
      std::filesystem::remove_all(sub);
      BuildGrowth(sub, sizes[s]);
    }
    RestoreGrowth(sub);
    suite.push_back(RunGrowth(sub, sizes[s], rounds, -1, false));
    solo.emplace_back(queries.size());
    if (alone)
      for (std::size_t i = 0; i < queries.size(); ++i) {
        if (match && !std::strstr(queries[i].what, match)) continue;
        solo.back()[i] = RunAlone(sub, sizes[s], static_cast<int>(i), rounds);
        const GrowthTimes& g = solo.back()[i];
        if (g.rows != suite.back()[i].rows) throw std::runtime_error("a query run alone gave another row count");
        std::printf("  %8lld  alone  %-42s engine %8.4f s  sqlite %8.4f s  (%zu rows, equal)  ratio %.2f"
                    "  peak engine %.0f MiB sqlite %.0f MiB\n",
                    static_cast<long long>(sizes[s]), queries[i].what, g.engine, g.sqlite, g.rows,
                    g.sqlite > 0 ? g.engine / g.sqlite : 0.0, g.enginePeakMb, g.sqlitePeakMb);
        std::fflush(stdout);
      }
    if (!std::getenv("SQL_BENCH_KEEP")) std::filesystem::remove_all(sub);
  }
  const auto ratio = [](double x, double y) { return y > 0 ? x / y : 0.0; };
  std::printf("%-42s", "query (suite ratio / alone ratio per size)");
  for (std::int64_t s : sizes) std::printf(" %19lld", static_cast<long long>(s));
  std::printf("   growth engine/sqlite per step, peak engine MiB alone\n");
  for (std::size_t i = 0; i < queries.size(); ++i) {
    if (suite[0][i].engine == 0 && suite[0][i].sqlite == 0) continue;
    std::printf("%-42s", queries[i].what);
    for (std::size_t s = 0; s < sizes.size(); ++s)
      std::printf("  ratio %5.2f / %5.2f", ratio(suite[s][i].engine, suite[s][i].sqlite),
                  ratio(solo[s][i].engine, solo[s][i].sqlite));
    for (std::size_t s = 1; s < sizes.size(); ++s)
      std::printf("  growth %6.1fx/%6.1fx", ratio(suite[s][i].engine, suite[s - 1][i].engine),
                  ratio(suite[s][i].sqlite, suite[s - 1][i].sqlite));
    if (alone) {
      std::printf("  peak");
      for (std::size_t s = 0; s < sizes.size(); ++s) std::printf(" %.0f", solo[s][i].enginePeakMb);
    }
    std::printf("\n");
    if (i == 0) {
      std::printf("%-42s", "  its first two runs");
      for (std::size_t s = 0; s < sizes.size(); ++s)
        std::printf("  ratio %5.2f        ", ratio(suite[s][i].engineFirst, suite[s][i].sqliteFirst));
      std::printf("\n");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t scanRows = argc > 2 ? std::atoll(argv[2]) : 1000000;
  const std::int64_t joinRows = argc > 3 ? std::atoll(argv[3]) : 100000;
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  const std::int64_t growthRows = argc > 5 ? std::atoll(argv[5]) : 100000;
  const char* keep = std::getenv("SQL_BENCH_KEEP");
  const std::string folder = keep && argc > 1 ? std::string(argv[1])
                                              : bench::OwnFolder(argc > 1 ? argv[1] : nullptr, "sql_query_bench").string();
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
      if (const char* spec = std::getenv(kAloneEnv)) {
        status = RunAloneChild(spec);
      } else if (scanRows > 0) {
        TDataSession session(false);
        session.SetPrivateDir(folder + "/private");
        // Both sides get the same memory for cached rows: 8 MiB of records
        // per data file here, an 8 MiB page cache on SQLite's side.
        session.SetRecordCacheBytes(8 << 20);
        session.SetRecordCacheCount(1 << 20);
        TDataDirectory* dir = session.OpenDataDirectory("Bench", folder, false);
        std::unique_ptr<sql::TQueryStatement> st;
        RunSql(st, *dir, "CREATE TABLE Data (Id INT, Grp INT, Name CHAR(12))", false);
        RunSql(st, *dir, "CREATE TABLE Sales (Id INT, Grp INT, Name CHAR(12))", false);
        RunSql(st, *dir, "CREATE TABLE Groups (GId INT, Region INT, Label CHAR(12), PRIMARY KEY (GId))", false);
        Fill(*dir, records, "Data", scanRows, 1000);
        Fill(*dir, records, "Sales", joinRows, 1000);
        Fill(*dir, records, "Groups", 1000, 7);
        st.reset();
        sqlite3* db = nullptr;
        Check(sqlite3_open((folder + "/bench.sqlite").c_str(), &db), db, "open");
        Check(sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-8192", nullptr, nullptr, nullptr), db,
              "pragma");
        FillSqlite(db, "Data", scanRows, 1000);
        FillSqlite(db, "Sales", joinRows, 1000);
        FillSqlite(db, "Groups", 1000, 7, "GId INTEGER PRIMARY KEY, Region INTEGER, Label TEXT");

        const std::vector<Query> queries = {
            {"full scan (live Select * From Data)", "Select * From Data", "SELECT * FROM Data", true, true},
            {"full scan with a WHERE", "SELECT Id, Name FROM Data WHERE Grp = 7 OR Id < 5000",
             "SELECT Id, Name FROM Data WHERE Grp = 7 OR Id < 5000", false, false},
            {"GROUP BY over one table", "SELECT Grp, COUNT(*), SUM(Id), AVG(Id) FROM Data GROUP BY Grp",
             "SELECT Grp, COUNT(*), SUM(Id), AVG(Id) FROM Data GROUP BY Grp", false, false},
            {"ORDER BY (canned result)", "SELECT Id, Grp, Name FROM Data ORDER BY Name, Id DESC",
             "SELECT Id, Grp, Name FROM Data ORDER BY Name, Id DESC", false, true},
            {"join with GROUP BY",
             "SELECT Region, COUNT(*), SUM(Sales.Id) FROM Sales JOIN Groups ON Sales.Grp = Groups.GId GROUP BY Region",
             "SELECT Region, COUNT(*), SUM(Sales.Id) FROM Sales JOIN Groups ON Sales.Grp = Groups.GId GROUP BY Region",
             false, false},
        };
        std::printf("%lld records, a join of %lld with 1000; median of %d alternating rounds\n",
                    static_cast<long long>(scanRows), static_cast<long long>(joinRows), rounds);
        const char* only = std::getenv("SQL_BENCH_ONLY");
        for (const Query& q : queries) {
          if (only && !std::strstr(q.what, only)) continue;
          std::vector<double> engineTimes, liteTimes;
          std::vector<Row> engineRows, liteRows;
          const auto engineSide = [&] {
            const auto t0 = Clock::now();
            TDataCursor* result = RunSql(st, *dir, q.engine, q.live);
            engineRows = CursorRows(*result);
            engineTimes.push_back(Seconds(t0));
            st.reset();
          };
          const auto liteSide = [&] {
            const auto t0 = Clock::now();
            liteRows = SqliteRows(db, q.sqlite);
            liteTimes.push_back(Seconds(t0));
          };
          for (int r = 0; r < rounds; ++r) {
            if (r % 2 == 0) {
              engineSide();
              liteSide();
            } else {
              liteSide();
              engineSide();
            }
            CompareRows(q.what, engineRows, liteRows, q.ordered);
          }
          const double e = bench::Median(engineTimes), l = bench::Median(liteTimes);
          std::printf("%-38s engine %8.3f s  sqlite %8.3f s  (%zu rows, equal)  ratio %.2f\n", q.what, e, l,
                      engineRows.size(), l > 0 ? e / l : 0.0);
        }
        sqlite3_close(db);
      }
      if (!std::getenv(kAloneEnv) && growthRows > 0) ReportGrowth(folder, growthRows, rounds);
      sql::SetCursorFilterServices(nullptr);
      sql::SetRecordServices(nullptr);
      sql::SetQueryProcessor(nullptr);
    }
    FinalizeEngineLibrary();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sql_query_bench: %s\n", e.what());
    status = 1;
  }
  if (!keep) std::filesystem::remove_all(folder);
  return status;
}
