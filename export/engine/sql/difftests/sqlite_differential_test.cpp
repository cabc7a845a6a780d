// Random queries and random data-changing sequences run in this engine and in
// SQLite over the same random tables; the results must agree.
//
// Seeds are fixed; KORVAX_SQL_DIFF_SEED=<n> runs that seed instead and
// KORVAX_SQL_DIFF_QUERIES=<n> sets the queries per seed (a failure prints the
// seed and the statement).
//
// The dialect's differences are translated into the SQLite text:
// - Two-valued logic: a comparison with NULL is false, except that
//   NULL = NULL is true and NULL <> x is true.  "a = b" on a column that may
//   be NULL becomes "a IS b", "a <> b" becomes "a IS NOT b", and IN and LIKE
//   become "coalesce(..., 0)"; a NULL is IN a sub-select that holds a NULL.  Order comparisons (<, >, BETWEEN) are only
//   generated on columns that are never NULL.
// - An empty string is NULL: the data holds no empty strings.
// - AVG over no non-null value reads 0: "coalesce(avg(x), 0.0)".
// - The one row of an aggregate query without GROUP BY over no rows holds
//   NULL in every column but AVG: COUNT becomes "CASE WHEN count(*) = 0 THEN
//   NULL ELSE count(...) END" there.
// - A chain A op1 B op2 C applies its operators from the right: the SQLite
//   text is "A op1 SELECT * FROM (B op2 C)".
// Differences left out of the comparison:
// - ORDER BY without a key that fixes every row: rows compare as multisets
//   and the engine's order is checked against the keys on its own (equal
//   keys keep the engine's stable order, SQLite's is unspecified); with TOP
//   the ORDER BY lists every selected column, so the first rows are the same
//   set in both.
// - The last part of a UNION chain, a sub-select and a SELECT feeding an
//   INSERT are written with DISTINCT: without it they are live results, and
//   a live result whose columns are not the table's own needs a field list
//   of its own, which the table cursor does not keep yet.
// - No sub-select stands in a part of a UNION chain: the binder then counts
//   the sub-select's columns against the UNION's and refuses the text.  A
//   live result's WHERE holds no sub-select either (the result is canned
//   then).
// Everything runs over the table engine's own record operations and cursor
// filters (joins restrict the joined table through them, and a live result
// is the table's cursor under the WHERE filters).
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <stdexcept>

#include "engine/sql/cursor_filter_services.h"
#include "engine/sql/cursor_record_services.h"
#include "engine/sql/tests/execution_support.h"
#include "sqlite_oracle.h"

namespace korvax::sql::testing {
namespace {

struct Sql {
  std::string engine;
  std::string lite;
};

// Columns of the random table: Id INT unique, G CHAR(6), K INT, V INT never
// NULL, S CHAR(8).
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}
  // Sub-selects over J in conditions (not in data-changing statements).
  void AllowSubSelects(bool on) { subSelects_ = on; }
  bool SubSelectsAllowed() const { return subSelects_; }
  // A WHERE clause without sub-selects (a UNION part, a live result).
  Sql PlainWhere() {
    const bool saved = subSelects_;
    subSelects_ = false;
    const Sql w = Where();
    subSelects_ = saved;
    return w;
  }

  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(int percent) { return Int(1, 100) <= percent; }
  template <class T>
  const T& Pick(const std::vector<T>& v) {
    return v[static_cast<std::size_t>(Int(0, static_cast<int>(v.size()) - 1))];
  }

  std::string Text(const std::vector<std::string>& words) { return "'" + Pick(words) + "'"; }
  std::string G() { return Chance(15) ? "NULL" : Text({"a", "b", "c", "ab", "ba"}); }
  std::string K() { return Chance(20) ? "NULL" : std::to_string(Int(-3, 3)); }
  std::string S() {
    if (Chance(15)) return "NULL";
    std::string s;
    for (int i = Int(1, 4); i > 0; --i) s += static_cast<char>('a' + Int(0, 2));
    return "'" + s + "'";
  }
  std::string Row(int id) {
    return "(" + std::to_string(id) + ", " + G() + ", " + K() + ", " + std::to_string(Int(-50, 50)) + ", " + S() + ")";
  }

  Sql Atom() {
    const char* ops[] = {"=", "<>", "<", ">", "<=", ">="};
    switch (Int(0, 9)) {
      case 0:
      case 1: {
        const std::string e = std::string("V ") + ops[Int(0, 5)] + " " + std::to_string(Int(-40, 40));
        return {e, e};
      }
      case 2: {
        const int a = Int(0, 80);
        const std::string e = "Id BETWEEN " + std::to_string(a) + " AND " + std::to_string(a + Int(0, 40));
        return {e, e};
      }
      case 3: {
        const std::string col = Chance(50) ? "K" : "G";
        const std::string value = col == "K" ? std::to_string(Int(-3, 3)) : Text({"a", "b", "ab"});
        const bool equal = Chance(50);
        return {col + (equal ? " = " : " <> ") + value, col + (equal ? " IS " : " IS NOT ") + value};
      }
      case 4: {
        const std::string e = Pick<std::string>({"K", "G", "S"}) + (Chance(50) ? " IS NULL" : " IS NOT NULL");
        return {e, e};
      }
      case 5: {
        const std::string e = Chance(50) ? "K IN (" + std::to_string(Int(-3, 0)) + ", " + std::to_string(Int(1, 3)) + ")"
                                         : "G IN ('a', 'ba')";
        return {e, "coalesce(" + e + ", 0)"};
      }
      case 6: {
        const std::string e = "S LIKE " + Text({"a%", "%b", "_a%", "%c_", "ab%", "%"});
        return {e, "coalesce(" + e + ", 0)"};
      }
      case 7: {
        if (!subSelects_ || Chance(50)) {
          const std::string e = "V + Id > " + std::to_string(Int(0, 100));
          return {e, e};
        }
        // The sub-select is canned (DISTINCT): a live one would need a
        // field list of its own.
        const std::string w = std::to_string(Int(0, 25));
        const int form = Int(0, 2);
        if (form == 0)
          return {"Id IN (SELECT DISTINCT JR FROM J WHERE W > " + w + ")",
                  "coalesce(Id IN (SELECT JR FROM J WHERE W > " + w + "), 0)"};
        // A NULL outer value is among the values when a NULL is.
        const std::string outer = form == 1 ? "K" : "G";
        const std::string column = form == 1 ? "JR" : "T";
        return {outer + " IN (SELECT DISTINCT " + column + " FROM J WHERE W > " + w + ")",
                "(coalesce(" + outer + " IN (SELECT " + column + " FROM J WHERE W > " + w + "), 0) OR (" + outer +
                    " IS NULL AND EXISTS (SELECT 1 FROM J WHERE " + column + " IS NULL AND W > " + w + ")))"};
      }
      default: {
        const std::string e = "V " + std::string(ops[Int(0, 5)]) + " Id - " + std::to_string(Int(0, 60));
        return {e, e};
      }
    }
  }

  // Rows of the joined tables: J (JId, JR, W, T) with JR naming an Id of R
  // or NULL, and Z (ZId, Q).
  std::string JRow(int id, int rows) {
    return "(" + std::to_string(id) + ", " + (Chance(15) ? "NULL" : std::to_string(Int(1, rows + 5))) + ", " +
           std::to_string(Int(0, 25)) + ", " + S() + ")";
  }
  std::string ZRow(int id) { return "(" + std::to_string(id) + ", " + (Chance(20) ? "NULL" : std::to_string(Int(-9, 9))) + ")"; }

  // A condition on a joined table's columns, which an outer join may leave
  // NULL: only equality, IS NULL and LIKE.
  Sql JoinedAtom() {
    switch (Int(0, 3)) {
      case 0: {
        const std::string v = std::to_string(Int(0, 25));
        return Chance(50) ? Sql{"W = " + v, "W IS " + v} : Sql{"W <> " + v, "W IS NOT " + v};
      }
      case 1: return {"Q IS NULL", "Q IS NULL"};
      case 2: {
        const std::string e = "T LIKE " + Text({"a%", "%b%", "_"});
        return {e, "coalesce(" + e + ", 0)"};
      }
      default: {
        const std::string v = std::to_string(Int(-9, 9));
        return {"Q = " + v, "Q IS " + v};
      }
    }
  }

  Sql Condition(int depth = 0) {
    if (depth >= 2 || Chance(40)) return Atom();
    switch (Int(0, 2)) {
      case 0: {
        const Sql a = Condition(depth + 1), b = Condition(depth + 1);
        return {"(" + a.engine + " AND " + b.engine + ")", "(" + a.lite + " AND " + b.lite + ")"};
      }
      case 1: {
        const Sql a = Condition(depth + 1), b = Condition(depth + 1);
        return {"(" + a.engine + " OR " + b.engine + ")", "(" + a.lite + " OR " + b.lite + ")"};
      }
      default: {
        const Sql a = Condition(depth + 1);
        return {"NOT (" + a.engine + ")", "NOT (" + a.lite + ")"};
      }
    }
  }

  Sql Where() {
    if (Chance(20)) return {"", ""};
    const Sql c = Condition();
    return {" WHERE " + c.engine, " WHERE " + c.lite};
  }

  std::vector<std::string> Columns(int most) {
    std::vector<std::string> all{"Id", "G", "K", "V", "S", "V * 2 + Id"};
    std::shuffle(all.begin(), all.end(), rng_);
    all.resize(static_cast<std::size_t>(Int(1, most)));
    return all;
  }

 private:
  std::mt19937 rng_;
  bool subSelects_ = false;
};

std::string JoinList(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}

struct Generated {
  Sql sql;
  bool live = false;                        // a live result is asked for
  bool ordered = false;                     // compare in order
  std::vector<std::pair<int, bool>> keys;   // engine order to check: column, descending
};

Generated RandomQuery(Generator& g) {
  Generated q;
  const Sql where = g.Where();
  switch (g.Int(0, 9)) {
    case 8:
    case 9: {  // inner and left joins over two and three tables
      const bool three = g.Chance(40);
      const std::string kind1 = g.Chance(50) ? " JOIN " : " LEFT JOIN ";
      const std::string kind2 = g.Chance(50) ? " JOIN " : " LEFT JOIN ";
      Sql on1 = g.Chance(75) ? Sql{"Id = JR", "Id = JR"} : Sql{"K = JR", "K IS JR"};
      Sql from{"R" + kind1 + "J ON " + on1.engine, "R" + kind1 + "J ON " + on1.lite};
      if (three) {
        from.engine += kind2 + "Z ON W = ZId";
        from.lite += kind2 + "Z ON W = ZId";
      }
      Sql cond = where;
      if (g.Chance(40)) {
        const Sql a = g.JoinedAtom();
        const bool usable = three || (a.engine.rfind("Q", 0) != 0);
        if (usable) {
          cond.engine += (cond.engine.empty() ? " WHERE " : " AND ") + a.engine;
          cond.lite += (cond.lite.empty() ? " WHERE " : " AND ") + a.lite;
        }
      }
      if (g.Chance(30)) {
        const std::string head = std::string("SELECT G, COUNT(*), SUM(W), MAX(T)") + (three ? ", MIN(Q)" : "");
        q.sql = {head + " FROM " + from.engine + cond.engine + " GROUP BY G",
                 head + " FROM " + from.lite + cond.lite + " GROUP BY G"};
      } else {
        std::vector<std::string> cols = g.Columns(3);
        cols.push_back(g.Pick<std::string>({"W", "JId", "T"}));
        if (three) cols.push_back(g.Pick<std::string>({"Q", "ZId"}));
        const std::string head = std::string("SELECT ") + (g.Chance(20) ? "DISTINCT " : "") + JoinList(cols);
        q.sql = {head + " FROM " + from.engine + cond.engine, head + " FROM " + from.lite + cond.lite};
      }
      break;
    }
    case 0: {  // projection
      if (g.Chance(30)) {  // the table's own cursor under the WHERE filters
        const Sql plain = g.PlainWhere();
        q.sql = {"SELECT * FROM R" + plain.engine, "SELECT * FROM R" + plain.lite};
        q.live = true;
        break;
      }
      const std::string cols = JoinList(g.Columns(4));
      q.sql = {"SELECT " + cols + " FROM R" + where.engine, "SELECT " + cols + " FROM R" + where.lite};
      break;
    }
    case 1: {  // grouping with every aggregate
      std::vector<std::string> groups = g.Chance(70) ? std::vector<std::string>{g.Pick<std::string>({"G", "K", "S"})}
                                                     : std::vector<std::string>{"G", "K"};
      const std::string keys = JoinList(groups);
      const std::string engine = keys + ", COUNT(*), COUNT(K), SUM(V), SUM(K), MIN(K), MAX(S), MIN(S), AVG(V)";
      const std::string lite = keys + ", count(*), count(K), sum(V), sum(K), min(K), max(S), min(S), "
                                      "coalesce(avg(V), 0.0)";
      std::string having, liteHaving;
      if (g.Chance(40)) {
        const int n = g.Int(0, 60);
        having = g.Chance(50) ? " HAVING COUNT(K) > " + std::to_string(n % 5)
                              : " HAVING SUM(V) > " + std::to_string(n - 30) + " OR COUNT(K) = 1";
        liteHaving = having;
      }
      q.sql = {"SELECT " + engine + " FROM R" + where.engine + " GROUP BY " + keys + having,
               "SELECT " + lite + " FROM R" + where.lite + " GROUP BY " + keys + liteHaving};
      break;
    }
    case 2: {  // one implicit group
      q.sql = {"SELECT COUNT(*), COUNT(K), SUM(V), MIN(V), MAX(K), MAX(S), AVG(V) FROM R" + where.engine,
               "SELECT CASE WHEN count(*) = 0 THEN NULL ELSE count(*) END, "
               "CASE WHEN count(*) = 0 THEN NULL ELSE count(K) END, sum(V), min(V), max(K), max(S), "
               "coalesce(avg(V), 0.0) FROM R" + where.lite};
      break;
    }
    case 3: {  // DISTINCT
      const std::string cols = JoinList(g.Columns(3));
      q.sql = {"SELECT DISTINCT " + cols + " FROM R" + where.engine, "SELECT DISTINCT " + cols + " FROM R" + where.lite};
      break;
    }
    case 4: {  // ORDER BY on several keys, maybe TOP
      std::vector<std::string> cols = g.Columns(5);
      const bool top = g.Chance(40);
      const bool distinct = g.Chance(25);
      std::vector<int> order;
      for (int i = 0; i < static_cast<int>(cols.size()); ++i) order.push_back(i);
      std::vector<int> picked;
      for (int i : order)
        if (top || g.Chance(60) || picked.empty()) picked.push_back(i);
      std::vector<std::string> parts;
      for (int i : picked) {
        const bool desc = g.Chance(40);
        parts.push_back(std::to_string(i + 1) + (desc ? " DESC" : ""));
        q.keys.emplace_back(i, desc);
      }
      const std::string head = std::string("SELECT ") + (distinct ? "DISTINCT " : "") + JoinList(cols) + " FROM R";
      const std::string n = std::to_string(g.Int(1, 12));
      q.sql = {head + where.engine + " ORDER BY " + JoinList(parts) + (top ? " TOP " + n : ""),
               head + where.lite + " ORDER BY " + JoinList(parts) + (top ? " LIMIT " + n : "")};
      q.ordered = top;
      break;
    }
    case 5: {  // TOP in natural order
      const std::string cols = JoinList(g.Columns(3));
      const std::string n = std::to_string(g.Int(0, 15));
      q.sql = {"SELECT " + cols + " FROM R" + where.engine + " TOP " + n,
               "SELECT " + cols + " FROM R" + where.lite + " LIMIT " + n};
      q.ordered = true;
      break;
    }
    default: {  // UNION chains
      const std::string cols = g.Chance(50) ? "G, K" : "S, V";
      const auto part = [&](bool distinct) {
        const Sql w = g.PlainWhere();
        const std::string head = std::string("SELECT ") + (distinct ? "DISTINCT " : "") + cols + " FROM R";
        return Sql{head + w.engine, head + w.lite};
      };
      const std::string op1 = g.Chance(50) ? " UNION " : " UNION ALL ";
      if (g.Chance(50)) {
        const Sql a = part(false), b = part(true);
        q.sql = {a.engine + op1 + b.engine, a.lite + op1 + b.lite};
      } else {
        const std::string op2 = g.Chance(50) ? " UNION " : " UNION ALL ";
        const Sql a = part(false), b = part(false), c = part(true);
        q.sql = {a.engine + op1 + b.engine + op2 + c.engine,
                 a.lite + op1 + "SELECT * FROM (" + b.lite + op2 + c.lite + ")"};
      }
      break;
    }
  }
  return q;
}

int CompareCell(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  if (a == "NULL") return -1;
  if (b == "NULL") return 1;
  char* end = nullptr;
  const double x = std::strtod(a.c_str(), &end);
  const bool numeric = *end == 0 && !a.empty();
  const double y = std::strtod(b.c_str(), &end);
  if (numeric && *end == 0 && !b.empty()) return x < y ? -1 : x > y ? 1 : 0;
  return a < b ? -1 : 1;
}

int QueriesPerSeed() {
  if (const char* s = std::getenv("KORVAX_SQL_DIFF_QUERIES")) return std::atoi(s);
#if defined(__SANITIZE_ADDRESS__)
  return 100;
#else
  return 400;
#endif
}

std::vector<std::uint32_t> Seeds(std::initializer_list<std::uint32_t> fixed) {
  if (const char* s = std::getenv("KORVAX_SQL_DIFF_SEED")) return {static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10))};
  return fixed;
}

// Over the table engine's own record and filter operations.
class SqliteDifferentialTest : public ExecutionTest {
 protected:
  void SetUp() override {
    ExecutionTest::SetUp();
    SetRecordServices(&TableCursorRecordServices());
    SetCursorFilterServices(&TableCursorFilterServices());
  }
  void MakeTables(Generator& g, Sqlite& lite, int rows) {
    Run("CREATE TABLE R (Id INT, G CHAR(6), K INT, V INT, S CHAR(8))");
    lite.Exec("CREATE TABLE R (Id INTEGER, G TEXT, K INTEGER, V INTEGER, S TEXT)");
    std::vector<int> ids;
    for (int i = 1; i <= rows; ++i) ids.push_back(i);
    std::shuffle(ids.begin(), ids.end(), std::mt19937(static_cast<std::uint32_t>(rows)));
    for (int id : ids) Insert(g.Row(id), lite);
    Run("CREATE TABLE J (JId INT, JR INT, W INT, T CHAR(4))");
    lite.Exec("CREATE TABLE J (JId INTEGER, JR INTEGER, W INTEGER, T TEXT)");
    for (int id = 1; id <= rows + rows / 2; ++id) Both("INSERT INTO J VALUES " + g.JRow(id, rows), lite);
    Run("CREATE TABLE Z (ZId INT, Q INT)");
    lite.Exec("CREATE TABLE Z (ZId INTEGER, Q INTEGER)");
    for (int id = 0; id <= 20; id += 1 + g.Int(0, 1)) Both("INSERT INTO Z VALUES " + g.ZRow(id), lite);
  }
  void Both(const std::string& sql, Sqlite& lite) {
    Run(sql);
    lite.Exec(sql);
  }
  void Insert(const std::string& row, Sqlite& lite) {
    Run("INSERT INTO R VALUES " + row);
    lite.Exec("INSERT INTO R VALUES " + row);
  }
  bool SameTable(Sqlite& lite, const std::string& context) {
    Rows mine = Query("SELECT Id, G, K, V, S FROM R");
    Rows theirs = lite.Query("SELECT Id, G, K, V, S FROM R");
    std::sort(mine.begin(), mine.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(Show(mine), Show(theirs)) << context;
    return mine == theirs;
  }
};

TEST_F(SqliteDifferentialTest, RandomQueriesGiveTheRowsOfSqlite) {
  std::size_t compared = 0;
  for (std::uint32_t seed : Seeds({11, 23, 37})) {
    Generator g(seed);
    g.AllowSubSelects(true);
    Sqlite lite;
    MakeTables(g, lite, g.Int(0, 9) == 0 ? g.Int(0, 3) : g.Int(40, 120));
    int failures = 0;
    for (int i = 0; i < QueriesPerSeed() && failures < 5; ++i) {
      const Generated q = RandomQuery(g);
      const std::string context = "seed " + std::to_string(seed) + " query " + std::to_string(i) + ": " + q.sql.engine;
      Rows mine;
      try {
        TDataCursor* c = Run(q.sql.engine, q.live);
        if (c == nullptr) throw std::runtime_error("no result");
        if (q.live && !statement->LiveResult) ADD_FAILURE() << context << ": not a live result";
        mine = ReadRows(*c);
      } catch (const EKORVAXEngineError& e) {
        ADD_FAILURE() << context << ": " << e.what();
        ++failures;
        continue;
      }
      Rows theirs = lite.Query(q.sql.lite);
      bool ok = true;
      for (std::size_t r = 1; r < mine.size() && !q.keys.empty(); ++r) {
        for (const auto& [column, desc] : q.keys) {
          const auto c = static_cast<std::size_t>(column);
          const int cmp = CompareCell(mine[r - 1][c], mine[r][c]);
          if (cmp == 0) continue;
          if ((cmp > 0) != desc) {
            ADD_FAILURE() << context << ": rows " << r << " and " << r + 1 << " out of order: " << Show(mine);
            ok = false;
          }
          break;
        }
        if (!ok) break;
      }
      if (!q.ordered) {
        std::sort(mine.begin(), mine.end());
        std::sort(theirs.begin(), theirs.end());
      }
      if (mine != theirs) {
        ADD_FAILURE() << context << "\n  engine: " << Show(mine) << "\n  sqlite: " << Show(theirs)
                      << "\n  sqlite text: " << q.sql.lite;
        ok = false;
      }
      if (!ok) ++failures;
      compared += mine.size();
    }
    Run("DROP TABLE R");
    Run("DROP TABLE J");
    Run("DROP TABLE Z");
  }
  // The queries are not all empty.
  EXPECT_GT(compared, static_cast<std::size_t>(QueriesPerSeed()));
}

TEST_F(SqliteDifferentialTest, RandomChangesLeaveTheRowsOfSqlite) {
  for (std::uint32_t seed : Seeds({5, 17})) {
    Generator g(seed);
    Sqlite lite;
    MakeTables(g, lite, g.Int(20, 60));
    int nextId = 1000;
    for (int i = 0; i < 150; ++i) {
      Sql sql;
      const Sql where = g.Where();
      switch (g.Int(0, 4)) {
        case 0: {
          const std::string row = g.Row(nextId++);
          sql = {"INSERT INTO R VALUES " + row, "INSERT INTO R VALUES " + row};
          break;
        }
        case 1: {
          const std::string set = "V = V + " + std::to_string(g.Int(-5, 5)) + ", K = " + g.K();
          sql = {"UPDATE R SET " + set + where.engine, "UPDATE R SET " + set + where.lite};
          break;
        }
        case 2: {
          const std::string set = "G = " + g.G() + ", S = " + g.S();
          sql = {"UPDATE R SET " + set + where.engine, "UPDATE R SET " + set + where.lite};
          break;
        }
        case 3: {
          if (g.Chance(50)) {
            sql = {"DELETE FROM R" + where.engine, "DELETE FROM R" + where.lite};
          } else {
            const Sql a = g.Atom();
            sql = {"DELETE FROM R WHERE " + a.engine, "DELETE FROM R WHERE " + a.lite};
          }
          break;
        }
        default: {
          const std::string shift = std::to_string(nextId);
          nextId += 1000;
          const std::string head = "INSERT INTO R SELECT DISTINCT Id + " + shift + ", G, K, V, S FROM R";
          sql = {head + where.engine, head + where.lite};
          break;
        }
      }
      const std::string context = "seed " + std::to_string(seed) + " step " + std::to_string(i) + ": " + sql.engine;
      try {
        Run(sql.engine);
      } catch (const EKORVAXEngineError& e) {
        ADD_FAILURE() << context << ": " << e.what();
        break;
      }
      lite.Exec(sql.lite);
      EXPECT_EQ(statement->RowsAffected, lite.Changes()) << context;
      EXPECT_FALSE(dir->InTransaction()) << context;
      if (!SameTable(lite, context)) break;
    }
    Run("DROP TABLE R");
    Run("DROP TABLE J");
    Run("DROP TABLE Z");
  }
}

}  // namespace
}  // namespace korvax::sql::testing
