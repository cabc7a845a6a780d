// SQL query benchmark, each query beside SQLite on the same rows in the same
// run (SQLite with one transaction for the load and a primary key where the
// engine's table has one):
// - a live "Select * From Data" over 1,000,000 records read to the end;
// - a full scan with a WHERE over them (canned result);
// - GROUP BY with COUNT, SUM and AVG over them;
// - ORDER BY over them (canned result, read in order);
// - a join of 100,000 records with a table of 1,000 groups (primary key on
//   the join column) with GROUP BY;
// - and, each at G and 10 G records (G = 100,000 by default) with 8 MiB of
//   record and 8 MiB of index cache beside a 16 MiB SQLite page cache: 20
//   point lookups on an indexed key, a 1 % range of it, joins of the table
//   with 1,000 groups (a WHERE; GROUP BY) and with a tenth of its size on an
//   indexed and an unindexed key, the first two runs of a join, an UPDATE of
//   10 % and a DELETE of 10 % (each round another tenth), printing each
//   query's ratio at both sizes and the engine's and SQLite's growth.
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
// growth tables built there by one run are used by the next (which then
// starts at once; the UPDATE and DELETE rows change them, on both sides).
#include <sqlite3.h>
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

// ---- Growth: the same statements at G and 10 G records ---------------------------------

// One statement kind: the texts a round runs one after another (the same on
// both sides), and for writes the query whose result both sides must agree
// on afterwards.
struct GrowthQuery {
  const char* what;
  std::function<std::vector<std::string>(int round, std::int64_t rows)> texts;
  bool ordered;
  const char* check;  // null: the statements' own rows are compared
};

// Where a query stands at one size: median times and the first two runs.
struct GrowthTimes {
  double engine = 0, sqlite = 0;
  double engineFirst = 0, sqliteFirst = 0;  // the mean of the first two runs
  std::size_t rows = 0;
};

// Columns given as integers (and a text column after them when name is set),
// appended one by one.
void FillInts(TDataDirectory& dir, sql::TRecordServices& records, const std::string& table, std::int64_t rows,
              int columns, bool name, const std::function<void(std::int64_t, std::int32_t*)>& values) {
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
      const std::string text = "name" + std::to_string(row % 1000);
      c.PutField(static_cast<std::uint16_t>(columns + 1), buffer.data(), text.c_str(), false, false);
    }
    records.AppendRecord(c, buffer.data());
    if (row % 20000 == 0) c.Table()->FlushChanges(true, false, false, false, false);
  }
  c.Table()->FlushChanges(true, true, true, true, false);
  c.Close();
}

void FillIntsSqlite(sqlite3* db, const std::string& table, std::int64_t rows, int columns, bool name,
                    const std::function<void(std::int64_t, std::int32_t*)>& values) {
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
      const std::string text = "name" + std::to_string(row % 1000);
      sqlite3_bind_text(st, columns + 1, text.c_str(), -1, SQLITE_TRANSIENT);
    }
    Check(sqlite3_step(st), db, "insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
}

// Rows (Id, Grp = Id mod groups, Name), appended one by one.
void Fill(TDataDirectory& dir, sql::TRecordServices& records, const std::string& table, std::int64_t rows,
          std::int32_t groups) {
  FillInts(dir, records, table, rows, 2, true, [groups](std::int64_t row, std::int32_t* v) {
    v[0] = static_cast<std::int32_t>(row);
    v[1] = static_cast<std::int32_t>(row % groups);
  });
}

void FillSqlite(sqlite3* db, const std::string& table, std::int64_t rows, std::int32_t groups,
                const std::string& columns = "Id INTEGER, Grp INTEGER, Name TEXT") {
  Check(sqlite3_exec(db, ("CREATE TABLE " + table + "(" + columns + ")").c_str(), nullptr, nullptr, nullptr), db,
        "create");
  FillIntsSqlite(db, table, rows, 2, true, [groups](std::int64_t row, std::int32_t* v) {
    v[0] = static_cast<std::int32_t>(row);
    v[1] = static_cast<std::int32_t>(row % groups);
  });
}

// T's key column: a permutation of 1 .. rows (7919 is prime to 10^k).
std::int32_t KeyOf(std::int64_t row, std::int64_t rows) { return static_cast<std::int32_t>(row * 7919 % rows + 1); }

const std::vector<GrowthQuery>& GrowthQueries() {
  static const std::vector<GrowthQuery> queries = {
      // First, so that its first two runs are the process's first joins at
      // this size.
      {"join T-D with GROUP BY",
       [](int, std::int64_t) {
         return std::vector<std::string>{
             "SELECT D.Region, COUNT(*), SUM(T.Val) FROM T INNER JOIN D ON T.Grp = D.Grp GROUP BY D.Region"};
       },
       false, nullptr},
      {"point lookups on an indexed key (20)",
       [](int round, std::int64_t rows) {
         std::vector<std::string> texts;
         for (int q = 0; q < 20; ++q)
           texts.push_back("SELECT Id, Val, Name FROM T WHERE K = " +
                           std::to_string((static_cast<std::int64_t>(round) * 20 + q) * 4999 % rows + 1));
         return texts;
       },
       true, nullptr},
      {"1 % range of the indexed key",
       [](int, std::int64_t rows) {
         const std::int64_t low = rows / 3;
         return std::vector<std::string>{"SELECT Id, Val, Name FROM T WHERE K >= " + std::to_string(low) +
                                         " AND K < " + std::to_string(low + rows / 100)};
       },
       false, nullptr},
      {"join T-D with a WHERE",
       [](int, std::int64_t) {
         return std::vector<std::string>{
             "SELECT T.Id, T.Val, D.Label FROM T INNER JOIN D ON T.Grp = D.Grp WHERE T.Cat = 3"};
       },
       false, nullptr},
      {"join T-S on an indexed key",
       [](int, std::int64_t) {
         return std::vector<std::string>{"SELECT T.Id, S.SVal FROM S INNER JOIN T ON S.TK = T.K"};
       },
       false, nullptr},
      {"join T-S on an unindexed key",
       [](int, std::int64_t) {
         return std::vector<std::string>{"SELECT T.Id, S.SVal FROM T INNER JOIN S ON T.Id = S.TId"};
       },
       false, nullptr},
      // Each one a write-back of its own: a record, a few index pages and
      // the headers.
      {"single-row INSERTs outside a transaction (200)",
       [](int round, std::int64_t rows) {
         std::vector<std::string> texts;
         for (int q = 0; q < 200; ++q) {
           const std::int64_t id = rows + 1 + static_cast<std::int64_t>(round) * 200 + q;
           texts.push_back("INSERT INTO T VALUES (" + std::to_string(id) + ", " + std::to_string(id * 7919 % rows + 1) +
                           ", " + std::to_string(id % 1000) + ", " + std::to_string(id / 1000 % 10) + ", " +
                           std::to_string(id % 977) + ", 'added')");
         }
         return texts;
       },
       false, "SELECT COUNT(*), SUM(Val), SUM(K) FROM T"},
      {"UPDATE of 10 %",
       [](int, std::int64_t) { return std::vector<std::string>{"UPDATE T SET Val = Val + 1 WHERE Grp < 100"}; },
       false, "SELECT COUNT(*), SUM(Val) FROM T"},
      // Last: each round takes another tenth of the records away.
      {"DELETE of 10 %",
       [](int round, std::int64_t) {
         const int low = 100 * (round % 10);
         return std::vector<std::string>{"DELETE FROM T WHERE Grp >= " + std::to_string(low) + " AND Grp < " +
                                         std::to_string(low + 100)};
       },
       false, "SELECT COUNT(*), SUM(Val) FROM T"},
  };
  return queries;
}

// Builds T (rows records), D (1,000) and S (rows / 10) on both sides in a
// folder of their own and times every growth query there.
std::vector<GrowthTimes> RunGrowth(const std::string& folder, std::int64_t rows, int rounds) {
  std::filesystem::create_directories(folder + "/private");
  sql::TRecordServices& records = sql::TableCursorRecordServices();
  TDataSession session(false);
  session.SetPrivateDir(folder + "/private");
  // The same memory for cached rows and keys on both sides: 8 MiB of
  // records and 8 MiB of index pages here, a 16 MiB page cache in SQLite.
  session.SetRecordCacheBytes(8 << 20);
  session.SetRecordCacheCount(1 << 20);
  session.SetIndexCacheBytes(8 << 20);
  TDataDirectory* dir = session.OpenDataDirectory("Growth", folder, false);
  std::unique_ptr<sql::TQueryStatement> st;
  // A kept folder whose tables were built by an earlier run is used as it is.
  const bool built = std::getenv("SQL_BENCH_KEEP") && std::filesystem::exists(folder + "/built");
  const auto tRow = [rows](std::int64_t row, std::int32_t* v) {
    v[0] = static_cast<std::int32_t>(row);
    v[1] = KeyOf(row, rows);
    v[2] = static_cast<std::int32_t>(row % 1000);
    v[3] = static_cast<std::int32_t>(row / 1000 % 10);
    v[4] = static_cast<std::int32_t>(row % 977);
  };
  const auto dRow = [](std::int64_t row, std::int32_t* v) {
    v[0] = static_cast<std::int32_t>(row - 1);
    v[1] = static_cast<std::int32_t>((row - 1) % 7);
  };
  const auto sRow = [rows](std::int64_t row, std::int32_t* v) {
    v[0] = static_cast<std::int32_t>(row);
    v[1] = KeyOf(row * 10, rows);
    v[2] = static_cast<std::int32_t>(row * 10 - 3);
    v[3] = static_cast<std::int32_t>(row % 101);
  };
  if (!built) {
    RunSql(st, *dir, "CREATE TABLE T (Id INT, K INT, Grp INT, Cat INT, Val INT, Name CHAR(12))", false);
    RunSql(st, *dir, "CREATE TABLE D (Grp INT, Region INT, Label CHAR(12), PRIMARY KEY (Grp))", false);
    RunSql(st, *dir, "CREATE TABLE S (SId INT, TK INT, TId INT, SVal INT)", false);
    FillInts(*dir, records, "T", rows, 5, true, tRow);
    FillInts(*dir, records, "D", 1000, 2, true, dRow);
    FillInts(*dir, records, "S", rows / 10, 4, false, sRow);
    RunSql(st, *dir, "CREATE INDEX TK ON T (K)", false);
    st.reset();
  }
  sqlite3* db = nullptr;
  Check(sqlite3_open((folder + "/growth.sqlite").c_str(), &db), db, "open");
  Check(sqlite3_exec(db, "PRAGMA synchronous=OFF; PRAGMA cache_size=-16384", nullptr, nullptr, nullptr), db,
        "pragma");
  if (!built) {
    Check(sqlite3_exec(db,
                       "CREATE TABLE T (Id INTEGER, K INTEGER, Grp INTEGER, Cat INTEGER, Val INTEGER, Name TEXT);"
                       "CREATE TABLE D (Grp INTEGER PRIMARY KEY, Region INTEGER, Label TEXT);"
                       "CREATE TABLE S (SId INTEGER, TK INTEGER, TId INTEGER, SVal INTEGER)",
                       nullptr, nullptr, nullptr),
          db, "create");
    FillIntsSqlite(db, "T", rows, 5, true, tRow);
    FillIntsSqlite(db, "D", 1000, 2, true, dRow);
    FillIntsSqlite(db, "S", rows / 10, 4, false, sRow);
    Check(sqlite3_exec(db, "CREATE INDEX TK ON T (K)", nullptr, nullptr, nullptr), db, "index");
    std::FILE* mark = std::fopen((folder + "/built").c_str(), "w");
    if (mark) std::fclose(mark);
  }

  std::vector<GrowthTimes> times;
  const char* only = std::getenv("SQL_BENCH_ONLY");
  for (const GrowthQuery& q : GrowthQueries()) {
    times.emplace_back();
    if (only && !std::strstr(q.what, only)) continue;
    std::vector<double> engineTimes, liteTimes;
    std::vector<Row> engineRows, liteRows;
    const auto engineSide = [&](int round) {
      engineRows.clear();
      const std::vector<std::string> texts = q.texts(round, rows);
      const auto t0 = Clock::now();
      for (const std::string& text : texts) {
        TDataCursor* result = RunSql(st, *dir, text, false);
        if (result) {
          std::vector<Row> part = CursorRows(*result);
          engineRows.insert(engineRows.end(), part.begin(), part.end());
        }
        st.reset();
      }
      engineTimes.push_back(Seconds(t0));
      if (q.check) {
        TDataCursor* result = RunSql(st, *dir, q.check, false);
        engineRows = CursorRows(*result);
        st.reset();
      }
    };
    const auto liteSide = [&](int round) {
      liteRows.clear();
      const std::vector<std::string> texts = q.texts(round, rows);
      const auto t0 = Clock::now();
      for (const std::string& text : texts) {
        std::vector<Row> part = SqliteRows(db, text);
        liteRows.insert(liteRows.end(), part.begin(), part.end());
      }
      liteTimes.push_back(Seconds(t0));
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
    for (std::size_t i = 0; i < first; ++i) {
      t.engineFirst += engineTimes[i] / static_cast<double>(first);
      t.sqliteFirst += liteTimes[i] / static_cast<double>(first);
    }
    t.rows = engineRows.size();
    std::printf("  %8lld  %-38s engine %8.4f s  sqlite %8.4f s  (%zu rows, equal)  ratio %.2f\n",
                static_cast<long long>(rows), q.what, t.engine, t.sqlite, t.rows,
                t.sqlite > 0 ? t.engine / t.sqlite : 0.0);
    std::fflush(stdout);
  }
  sqlite3_close(db);
  return times;
}

void ReportGrowth(const std::string& folder, std::int64_t small, int rounds) {
  std::printf("growth: each query at %lld and %lld records; median of %d alternating rounds\n",
              static_cast<long long>(small), static_cast<long long>(small * 10), rounds);
  const std::vector<GrowthTimes> a = RunGrowth(folder + "/g1", small, rounds);
  if (!std::getenv("SQL_BENCH_KEEP")) std::filesystem::remove_all(folder + "/g1");
  const std::vector<GrowthTimes> b = RunGrowth(folder + "/g10", small * 10, rounds);
  if (!std::getenv("SQL_BENCH_KEEP")) std::filesystem::remove_all(folder + "/g10");
  const auto ratio = [](double x, double y) { return y > 0 ? x / y : 0.0; };
  std::printf("%-38s %9s %9s %14s %14s\n", "query", "ratio G", "ratio 10G", "engine growth", "sqlite growth");
  const std::vector<GrowthQuery>& queries = GrowthQueries();
  for (std::size_t i = 0; i < queries.size(); ++i) {
    if (a[i].engine == 0 && a[i].sqlite == 0) continue;
    std::printf("%-38s ratio %5.2f ratio %5.2f growth %7.1fx growth %7.1fx\n", queries[i].what,
                ratio(a[i].engine, a[i].sqlite), ratio(b[i].engine, b[i].sqlite), ratio(b[i].engine, a[i].engine),
                ratio(b[i].sqlite, a[i].sqlite));
    if (i == 0)
      std::printf("%-38s ratio %5.2f ratio %5.2f (engine %.3f s / %.3f s beside its median)\n",
                  "  its first two runs", ratio(a[i].engineFirst, a[i].sqliteFirst),
                  ratio(b[i].engineFirst, b[i].sqliteFirst), a[i].engineFirst, b[i].engineFirst);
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
      if (scanRows > 0) {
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
      if (growthRows > 0) ReportGrowth(folder, growthRows, rounds);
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
