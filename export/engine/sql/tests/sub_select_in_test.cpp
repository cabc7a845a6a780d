// IN and NOT IN over a sub-select, whose values are read once per execution
// and looked up for every outer row, against a hand-written oracle over rows
// whose values come from a hash of the row number: NULLs on either side,
// values of one numeric type against a column of another (values the
// column cannot hold among them), texts of code page 936 over the whole of
// GBK with near misses, empty sub-selects, live and canned sub-select
// results, data-changing statements (over the table the sub-select reads
// too, with bytes, memos and a timestamp against a date, and with rows that
// pass by an OR before any IN test), and a second execution of a prepared
// statement.  The dialect has two truth values: NULL equals NULL, and a
// NULL among the sub-select's values keeps no row out of NOT IN.
#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <set>

#include "engine/sql/cursor_filter_services.h"
#include "engine/sql/cursor_record_services.h"
#include "execution_support.h"
#include "platform/codepage.h"

namespace korvax::sql::testing {
namespace {


// A number or NULL, as the oracle compares it: numbers by their value
// whatever their types.
struct Num {
  bool null = true;
  long double v = 0;
};
Num Null() { return {}; }
Num Of(long double v) { return {false, v}; }

std::string Literal(const Num& n) {
  if (n.null) return "NULL";
  if (n.v == std::floor(n.v)) return std::to_string(static_cast<long long>(n.v));
  return std::to_string(static_cast<double>(n.v));
}

using Text = std::optional<std::string>;  // code page 936 bytes; nullopt for NULL

// A text of 1 to 4 characters: mostly double-byte characters whose lead
// bytes run over 81..FE and whose trail bytes over 40..FE without 7F (so
// that some are ASCII letters, as in 癮, B0 61), some ASCII letters.
std::string GbkText(std::uint32_t seed) {
  std::string s;
  const std::uint32_t h = MixBits(seed * 7 + 1);
  const int count = 1 + static_cast<int>(h % 4);
  for (int i = 0; i < count; ++i) {
    const std::uint32_t c = MixBits(seed * 31 + static_cast<std::uint32_t>(i) + 5);
    if (c % 5 == 0) {
      s += "aAbB1"[c / 5 % 5];
      continue;
    }
    const auto lead = static_cast<char>(0x81 + (seed + static_cast<std::uint32_t>(i) * 37) % 126);
    std::uint32_t trail = 0x40 + c / 5 % 190;
    if (trail >= 0x7F) ++trail;
    s += lead;
    s += static_cast<char>(trail);
  }
  return s;
}

// The same text with the case of one ASCII letter byte changed, a trail
// byte among them: a text that equals no other but differs from it in one
// bit only.
std::string NearMiss(std::string s) {
  for (char& b : s) {
    const auto u = static_cast<unsigned char>(b);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) {
      b = static_cast<char>(u ^ 0x20);
      return s;
    }
  }
  s.back() = static_cast<char>(static_cast<unsigned char>(s.back()) == 0xFE ? 0xFD : static_cast<unsigned char>(s.back()) + 1);
  return s;
}

std::string Quoted(const Text& t) { return t ? "'" + *t + "'" : "NULL"; }

constexpr int kOuterRows = 400;
constexpr int kInnerRows = 120;

struct OuterRow {
  int id;
  Num g, s, l, f, m;  // INT, SMALLINT, LARGEINT, FLOAT, DECIMAL
  Text z;
  Num dt, ts;  // DATE and TIMESTAMP, in days of November 2018
};

struct InnerRow {
  Num k, ks, kl, kf, km;  // INT, SMALLINT, LARGEINT, FLOAT, DECIMAL
  Text kz;
  int r;
  Num kd, kts;  // DATE and TIMESTAMP, in days of November 2018
};

// Small numbers, so that the two tables share values; halves and numbers
// beyond 32 bits, which an integer column cannot hold.
Num Small(std::uint32_t h, int nullEvery) {
  if (h % static_cast<std::uint32_t>(nullEvery) == 0) return Null();
  return Of(static_cast<long double>(static_cast<int>(h / 7 % 23) - 3));
}
Num Wide(std::uint32_t h) {
  if (h % 9 == 0) return Null();
  if (h % 5 == 0) return Of(4294967296.0L + static_cast<long double>(h / 9 % 23) - 3);
  return Small(h, 1000);
}
Num Halves(std::uint32_t h) {
  if (h % 10 == 0) return Null();
  return Of(static_cast<long double>(static_cast<int>(h / 10 % 46) - 6) / 2);
}
// A day of November 2018 (1 to 12); with halves, a timestamp at noon.
Num Day(std::uint32_t h, bool halves) {
  if (h % 8 == 0) return Null();
  return Of(static_cast<long double>(1 + h / 8 % 12) + (halves && h / 96 % 2 ? 0.5L : 0.0L));
}
std::string DayLiteral(const Num& n, bool stamp) {
  if (n.null) return "NULL";
  const int day = static_cast<int>(n.v);
  std::string s = "'2018-11-" + std::string(day < 10 ? "0" : "") + std::to_string(day);
  if (stamp) s += n.v != day ? " 12:00:00" : " 00:00:00";
  return s + "'";
}

class SubSelectInTest : public ExecutionTest {
 protected:
  void SetUp() override {
    ExecutionTest::SetUp();
    SetCursorFilterServices(&TableCursorFilterServices());
    SetRecordServices(&TableCursorRecordServices());
    Run("CREATE TABLE T (Id INT, G INT, S SMALLINT, L LARGEINT, F FLOAT, M DECIMAL(10, 2), Z VARCHAR(12), "
        "DT DATE, TS TIMESTAMP)");
    Run("CREATE TABLE U (K INT, KS SMALLINT, KL LARGEINT, KF FLOAT, KM DECIMAL(10, 2), KZ VARCHAR(12), R INT, "
        "KD DATE, KTS TIMESTAMP)");
    for (int i = 1; i <= kOuterRows; ++i) {
      const std::uint32_t h = MixBits(static_cast<std::uint32_t>(i));
      OuterRow row{i, Small(h, 11), Small(MixBits(h), 13), Wide(MixBits(h + 1)), Halves(MixBits(h + 2)),
                   Halves(MixBits(h + 4)), std::nullopt, Day(MixBits(h + 5), false), Day(MixBits(h + 6), true)};
      if (h % 17 != 0) row.z = GbkText(static_cast<std::uint32_t>(i) % 150);
      outer.push_back(row);
      Run("INSERT INTO T VALUES (" + std::to_string(i) + ", " + Literal(row.g) + ", " + Literal(row.s) + ", " +
          Literal(row.l) + ", " + Literal(row.f) + ", " + Literal(row.m) + ", " + Quoted(row.z) + ", " +
          DayLiteral(row.dt, false) + ", " + DayLiteral(row.ts, true) + ")");
    }
    for (int j = 1; j <= kInnerRows; ++j) {
      const std::uint32_t h = MixBits(static_cast<std::uint32_t>(j) + 100000);
      InnerRow row{Small(h, 8), Small(MixBits(h), 9), Wide(MixBits(h + 1)), Halves(MixBits(h + 2)), Halves(MixBits(h + 4)),
                   std::nullopt, static_cast<int>(h % 4), Day(MixBits(h + 5), false), Day(MixBits(h + 6), true)};
      // 65539 wraps to 3 in 16 bits; no SMALLINT equals it.
      if (h % 13 == 1) row.k = Of(65539);
      if (h % 7 != 0) {
        const std::string t = GbkText(MixBits(h + 3) % 150);
        row.kz = h % 3 == 0 ? NearMiss(t) : t;
      }
      inner.push_back(row);
      Run("INSERT INTO U VALUES (" + Literal(row.k) + ", " + Literal(row.ks) + ", " + Literal(row.kl) + ", " +
          Literal(row.kf) + ", " + Literal(row.km) + ", " + Quoted(row.kz) + ", " + std::to_string(row.r) + ", " +
          DayLiteral(row.kd, false) + ", " + DayLiteral(row.kts, true) + ")");
    }
  }

  // The ids, in order, of the outer rows whose value (of the row) is [not]
  // among the inner rows' values (of the row) that pass.
  template <class OuterValue, class InnerValue, class Same>
  std::string Expected(OuterValue outerValue, InnerValue innerValue, bool (*passes)(const InnerRow&), bool negated,
                       Same same) const {
    std::string ids;
    for (const OuterRow& o : outer) {
      bool found = false;
      for (const InnerRow& in : inner)
        if (passes(in) && same(outerValue(o), innerValue(in))) found = true;
      if (found != negated) ids += (ids.empty() ? "" : " | ") + std::to_string(o.id);
    }
    return ids;
  }

  std::string Ids(const std::string& sql) { return Show(Query(sql)); }

  std::vector<OuterRow> outer;
  std::vector<InnerRow> inner;
};

bool SameNumber(const Num& a, const Num& b) { return a.null || b.null ? a.null && b.null : a.v == b.v; }
bool SameText(const Text& a, const Text& b) { return a == b; }

struct Where {
  const char* text;
  bool (*passes)(const InnerRow&);
};
const Where kWheres[] = {
    {"", [](const InnerRow&) { return true; }},
    {" WHERE R = 1", [](const InnerRow& r) { return r.r == 1; }},
    {" WHERE R > 5", [](const InnerRow&) { return false; }},  // empty
};

TEST_F(SubSelectInTest, NumbersOfEveryPairOfTypesAgreeWithTheOracle) {
  using Get = Num (*)(const OuterRow&);
  using GetInner = Num (*)(const InnerRow&);
  const std::pair<const char*, Get> outers[] = {
      {"G", [](const OuterRow& r) { return r.g; }},
      {"S", [](const OuterRow& r) { return r.s; }},
      {"L", [](const OuterRow& r) { return r.l; }},
      {"F", [](const OuterRow& r) { return r.f; }},
      {"M", [](const OuterRow& r) { return r.m; }},
  };
  const std::pair<const char*, GetInner> inners[] = {
      {"K", [](const InnerRow& r) { return r.k; }},
      {"KS", [](const InnerRow& r) { return r.ks; }},
      {"KL", [](const InnerRow& r) { return r.kl; }},
      {"KF", [](const InnerRow& r) { return r.kf; }},
      {"KM", [](const InnerRow& r) { return r.km; }},
  };
  for (const auto& [column, value] : outers)
    for (const auto& [innerColumn, innerValue] : inners)
      for (const Where& w : kWheres)
        for (const bool negated : {false, true})
          for (const char* distinct : {"", "DISTINCT "}) {
            const std::string sql = std::string("SELECT Id FROM T WHERE ") + column + (negated ? " NOT" : "") +
                                    " IN (SELECT " + distinct + innerColumn + " FROM U" + w.text + ") ORDER BY Id";
            SCOPED_TRACE(sql);
            EXPECT_EQ(Ids(sql), Expected(value, innerValue, w.passes, negated, SameNumber));
          }
}

// A date equals the timestamp of its midnight only.
TEST_F(SubSelectInTest, DatesAndTimestampsAgreeWithTheOracle) {
  using Get = Num (*)(const OuterRow&);
  using GetInner = Num (*)(const InnerRow&);
  const std::pair<const char*, Get> outers[] = {{"DT", [](const OuterRow& r) { return r.dt; }},
                                                {"TS", [](const OuterRow& r) { return r.ts; }}};
  const std::pair<const char*, GetInner> inners[] = {{"KD", [](const InnerRow& r) { return r.kd; }},
                                                     {"KTS", [](const InnerRow& r) { return r.kts; }}};
  for (const auto& [column, value] : outers)
    for (const auto& [innerColumn, innerValue] : inners)
      for (const Where& w : kWheres)
        for (const bool negated : {false, true}) {
          const std::string sql = std::string("SELECT Id FROM T WHERE ") + column + (negated ? " NOT" : "") +
                                  " IN (SELECT " + innerColumn + " FROM U" + w.text + ") ORDER BY Id";
          SCOPED_TRACE(sql);
          EXPECT_EQ(Ids(sql), Expected(value, innerValue, w.passes, negated, SameNumber));
        }
}

TEST_F(SubSelectInTest, TextsOfCodePage936OverAllOfGbkAgreeWithTheOracle) {
  const auto value = [](const OuterRow& r) { return r.z; };
  const auto innerValue = [](const InnerRow& r) { return r.kz; };
  for (const Where& w : kWheres)
    for (const bool negated : {false, true})
      for (const char* distinct : {"", "DISTINCT "}) {
        const std::string sql = std::string("SELECT Id FROM T WHERE NOT (Z") + (negated ? "" : " NOT") +
                                " IN (SELECT " + distinct + "KZ FROM U" + w.text + ")) ORDER BY Id";
        SCOPED_TRACE(sql);
        EXPECT_EQ(Ids(sql), Expected(value, innerValue, w.passes, negated, SameText));
      }
  // An index on the sub-select's column changes nothing.
  Run("CREATE INDEX ByKZ ON U (KZ)");
  EXPECT_EQ(Ids("SELECT Id FROM T WHERE Z IN (SELECT KZ FROM U) ORDER BY Id"),
            Expected(value, innerValue, kWheres[0].passes, false, SameText));
}

// Texts equal as the collation of their ASCII runs has them, beside the
// double-byte characters, which equal only themselves: the control
// character 01 is ignorable, case is not.
TEST_F(SubSelectInTest, TextsEqualAsTheirComparisonHasThem) {
  const auto gbk = [](const std::string& utf8) { return platform::Utf8ToCodePage(utf8, 936); };
  Run("CREATE TABLE W (Id INT, S VARCHAR(12))");
  Run("CREATE TABLE V (S VARCHAR(12))");
  const std::vector<std::string> outerTexts = {"ab", "a\x01" "b", "AB", gbk("李"), gbk("李\x01"), gbk("李a"),
                                               gbk("李A"), gbk("癮"), gbk("癆")};
  for (std::size_t i = 0; i < outerTexts.size(); ++i)
    Run("INSERT INTO W VALUES (" + std::to_string(i + 1) + ", '" + outerTexts[i] + "')");
  for (const std::string& t : {std::string("ab"), gbk("李"), gbk("李a"), gbk("癮")}) Run("INSERT INTO V VALUES ('" + t + "')");
  EXPECT_EQ(Ids("SELECT Id FROM W WHERE S IN (SELECT S FROM V) ORDER BY Id"), "1 | 2 | 4 | 5 | 6 | 8");
  EXPECT_EQ(Ids("SELECT Id FROM W WHERE S NOT IN (SELECT DISTINCT S FROM V) ORDER BY Id"), "3 | 7 | 9");
  // The same texts compared one by one.
  EXPECT_EQ(Ids("SELECT W.Id FROM W JOIN V ON W.S = V.S ORDER BY W.Id"), "1 | 2 | 4 | 5 | 6 | 8");
}

// Under a table's language texts equal as its collation has them: marks
// do not count, case does, and \xDF is "ss" (code page 1252).
TEST_F(SubSelectInTest, TextsOfATablesLanguageEqualAsItsCollationHasThem) {
  Run("CREATE TABLE WL (Id INT, S VARCHAR(12) LANGUAGE 'German (Standard)')");
  Run("CREATE TABLE VL (S VARCHAR(12) LANGUAGE 'German (Standard)')");
  const char* outerTexts[] = {"caf\xE9", "cafe", "Cafe", "stra\xDF" "e", "strasse", "Strasse", "caff"};
  for (std::size_t i = 0; i < std::size(outerTexts); ++i)
    Run("INSERT INTO WL VALUES (" + std::to_string(i + 1) + ", '" + outerTexts[i] + "')");
  for (const char* t : {"cafe", "strasse"}) Run(std::string("INSERT INTO VL VALUES ('") + t + "')");
  EXPECT_EQ(Ids("SELECT Id FROM WL WHERE S IN (SELECT S FROM VL) ORDER BY Id"), "1 | 2 | 4 | 5");
  EXPECT_EQ(Ids("SELECT Id FROM WL WHERE S NOT IN (SELECT DISTINCT S FROM VL) ORDER BY Id"), "3 | 6 | 7");
}

TEST_F(SubSelectInTest, NullsOnEitherSideAndEmptySubSelects) {
  const auto all = [this](bool (*keep)(const OuterRow&)) {
    std::string ids;
    for (const OuterRow& o : outer)
      if (keep(o)) ids += (ids.empty() ? "" : " | ") + std::to_string(o.id);
    return ids;
  };
  const std::string nullG = all([](const OuterRow& o) { return o.g.null; });
  const std::string valueG = all([](const OuterRow& o) { return !o.g.null; });
  const std::string every = all([](const OuterRow&) { return true; });
  const struct {
    std::string sql;
    std::string ids;
  } cases[] = {
      {"SELECT Id FROM T WHERE G IN (SELECT K FROM U WHERE K IS NULL) ORDER BY Id", nullG},
      {"SELECT Id FROM T WHERE G NOT IN (SELECT K FROM U WHERE K IS NULL) ORDER BY Id", valueG},
      {"SELECT Id FROM T WHERE G IN (SELECT DISTINCT K FROM U WHERE K IS NULL) ORDER BY Id", nullG},
      {"SELECT Id FROM T WHERE G IN (SELECT K FROM U WHERE R > 5) ORDER BY Id", ""},
      {"SELECT Id FROM T WHERE G NOT IN (SELECT K FROM U WHERE R > 5) ORDER BY Id", every},
      {"SELECT Id FROM T WHERE Z NOT IN (SELECT DISTINCT KZ FROM U WHERE R > 5) ORDER BY Id", every},
      {"SELECT Id FROM T WHERE 3 IN (SELECT K FROM U WHERE K = 3) ORDER BY Id", every},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(Ids(c.sql), c.ids);
  }
}

// A prepared statement executed again reads the sub-select's values anew.
TEST_F(SubSelectInTest, ASecondExecutionReadsTheValuesAgain) {
  TQueryStatement again(dir);
  again.Prepare("SELECT Id FROM T WHERE G IN (SELECT K FROM U WHERE R = 1) ORDER BY Id");
  const auto passes = kWheres[1].passes;
  const auto value = [](const OuterRow& r) { return r.g; };
  const auto innerValue = [](const InnerRow& r) { return r.k; };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    TDataCursor* result = nullptr;
    again.Execute(result, 0, true, nullptr, 0, nullptr);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(Show(ReadRows(*result)), Expected(value, innerValue, passes, false, SameNumber));
    // Every value from -3 to 19 comes into the sub-select.
    for (int v = -3; v <= 19; ++v) {
      Run("INSERT INTO U (K, R) VALUES (" + std::to_string(v) + ", 1)");
      inner.push_back(InnerRow{Of(v), Null(), Null(), Null(), Null(), std::nullopt, 1, Null(), Null()});
    }
  }
}

// UPDATE and DELETE test their rows against the sub-select's values as
// they are before the first row changes, also where the sub-select reads
// the table the statement changes.
TEST_F(SubSelectInTest, DataChangingStatements) {
  const auto value = [](const OuterRow& r) { return r.g; };
  const auto innerValue = [](const InnerRow& r) { return r.k; };
  const std::string updated = Expected(value, innerValue, kWheres[1].passes, false, SameNumber);
  Run("UPDATE T SET F = 1000 WHERE G IN (SELECT K FROM U WHERE R = 1)");
  EXPECT_EQ(Ids("SELECT Id FROM T WHERE F = 1000 ORDER BY Id"), updated);
  const std::string kept = Expected(value, innerValue, kWheres[1].passes, true, SameNumber);
  Run("DELETE FROM T WHERE G IN (SELECT DISTINCT K FROM U WHERE R = 1)");
  EXPECT_EQ(Ids("SELECT Id FROM T ORDER BY Id"), kept);
  std::vector<const OuterRow*> left;
  for (const OuterRow& o : outer) {
    bool deleted = false;
    for (const InnerRow& in : inner)
      if (in.r == 1 && SameNumber(o.g, in.k)) deleted = true;
    if (!deleted) left.push_back(&o);
  }
  const auto ofTwo = [&left](const Num& g) {
    return std::any_of(left.begin(), left.end(),
                       [&g](const OuterRow* o) { return !o->s.null && o->s.v == 2 && SameNumber(o->g, g); });
  };
  std::string raised, rest;
  for (const OuterRow* o : left) {
    std::string& into = ofTwo(o->g) ? raised : rest;
    into += (into.empty() ? "" : " | ") + std::to_string(o->id);
  }
  Run("UPDATE T SET L = 7000 WHERE G IN (SELECT G FROM T WHERE S = 2)");
  EXPECT_EQ(Ids("SELECT Id FROM T WHERE L = 7000 ORDER BY Id"), raised);
  Run("DELETE FROM T WHERE G IN (SELECT G FROM T WHERE S = 2)");
  EXPECT_EQ(Ids("SELECT Id FROM T ORDER BY Id"), rest);
}

// Pairs whose '=' no key answers (bytes; a timestamp with a time of day
// against a date) and memo columns (a memo against a memo, a text against
// a memo) in UPDATE and DELETE whose sub-select reads the table they change:
// every row is decided against the values as they were before the first
// change, also where rows before the first IN test pass by an OR.
struct ChangedRow {
  int id;
  int s;  // 2 puts the row among the sub-select's rows
  Text b, z, mo;  // bytes, VARCHAR and memo values
  Num dt, ts;
};

class SubSelectOverTheChangedTableTest : public SubSelectInTest {
 protected:
  static constexpr int kRows = 240;
  static constexpr int kBytes = 6;

  // A text of a small pool (so that rows share values), a near miss of one
  // now and then, or NULL.
  static Text PoolText(std::uint32_t h) {
    if (h % 9 == 0) return std::nullopt;
    const std::string t = GbkText(h / 9 % 40);
    return h / 360 % 5 == 0 ? NearMiss(t) : t;
  }

  void Fill() {
    rows.clear();
    Run("CREATE TABLE X (Id INT, S INT, Mark INT, B BYTES(" + std::to_string(kBytes) +
        "), Z VARCHAR(12), MO MEMO, DT DATE, TS TIMESTAMP)");
    for (int i = 1; i <= kRows; ++i) {
      const std::uint32_t h = MixBits(static_cast<std::uint32_t>(i) + 700000);
      ChangedRow r{i, h % 3 == 0 ? 2 : static_cast<int>(h / 3 % 4), PoolText(MixBits(h + 1)),
                   PoolText(MixBits(h + 2)), PoolText(MixBits(h + 3)),
                   Day(MixBits(h + 5), false), Day(MixBits(h + 6), true)};
      rows.push_back(r);
      Run("INSERT INTO X VALUES (" + std::to_string(i) + ", " + std::to_string(r.s) + ", 0, " +
          (r.b ? "CAST(" + Quoted(r.b) + " AS BYTES(" + std::to_string(kBytes) + "))" : "NULL") + ", " + Quoted(r.z) + ", " + Quoted(r.mo) + ", " + DayLiteral(r.dt, false) + ", " +
          DayLiteral(r.ts, true) + ")");
    }
  }

  // The value of a bytes field written from the text: its bytes cut or
  // padded with zero bytes to the field's size.
  static Text AsBytes(const Text& t) {
    if (!t) return t;
    std::string b = t->substr(0, kBytes);
    b.resize(kBytes, '\0');
    return b;
  }

  // UPDATE (every row changed comes among the sub-select's rows, S = 2) or
  // DELETE of the rows of table that pass condition: those of the ids
  // chosen are changed, those of kept stay as they were.
  void ChangeAndCheck(const std::string& table, const std::string& condition, bool update,
                      const std::string& chosen, const std::string& kept) {
    std::string message;
    EXPECT_EQ(Fails(update ? "UPDATE " + table + " SET S = 2, Mark = 1 WHERE " + condition
                           : "DELETE FROM " + table + " WHERE " + condition,
                    &message),
              0)
        << message;
    if (update)
      EXPECT_EQ(Ids("SELECT Id FROM " + table + " WHERE Mark = 1 ORDER BY Id"), chosen);
    else
      EXPECT_EQ(Ids("SELECT Id FROM " + table + " ORDER BY Id"), kept);
  }

  std::vector<ChangedRow> rows;
};

TEST_F(SubSelectOverTheChangedTableTest, UnkeyedPairsAndBlobsAreDecidedAgainstTheValuesBeforeTheFirstChange) {
  using Same = std::function<bool(const ChangedRow& outerRow, const ChangedRow& innerRow)>;
  const auto texts = [](Text ChangedRow::*outerText, Text ChangedRow::*innerText) -> Same {
    return [=](const ChangedRow& o, const ChangedRow& in) { return SameText(o.*outerText, in.*innerText); };
  };
  const struct {
    const char* outerColumn;
    const char* innerColumn;
    Same same;
  } pairs[] = {
      {"B", "B", [](const ChangedRow& o, const ChangedRow& in) { return SameText(AsBytes(o.b), AsBytes(in.b)); }},
      {"TS", "DT", [](const ChangedRow& o, const ChangedRow& in) { return SameNumber(o.ts, in.dt); }},
      {"MO", "MO", texts(&ChangedRow::mo, &ChangedRow::mo)},
      {"Z", "MO", texts(&ChangedRow::z, &ChangedRow::mo)},
      // Keyed: the OR lets rows change before the first IN test.
      {"Z", "Z", texts(&ChangedRow::z, &ChangedRow::z)},
  };
  // The walk reaches the rows of Id < 30 first: with an OR (either side
  // may be tested first) they may change before any IN test.
  const struct {
    const char* before;
    const char* after;
    bool (*passes)(const ChangedRow&);
  } ors[] = {
      {"", "", [](const ChangedRow&) { return false; }},
      {"{}Id < 30 OR ", "", [](const ChangedRow& r) { return r.id < 30; }},
      {"(", ") OR {}Id < 30", [](const ChangedRow& r) { return r.id < 30; }},
  };
  for (const auto& p : pairs)
    for (const auto& b : ors)
      for (const bool update : {true, false})
        for (const bool negated : {false, true}) {
          Fill();
          // The condition with the outer columns named through qualifier.
          const auto conditionOf = [&](const std::string& qualifier) {
            std::string text = std::string(b.before) + qualifier + p.outerColumn + (negated ? " NOT" : "") +
                               " IN (SELECT " + p.innerColumn + " FROM X WHERE S = 2)" + b.after;
            for (std::size_t at; (at = text.find("{}")) != std::string::npos;) text.replace(at, 2, qualifier);
            return text;
          };
          const std::string condition = conditionOf("");
          // The oracle, from the rows as they are before the statement.
          std::set<int> chosen;
          for (const ChangedRow& o : rows) {
            bool found = false;
            for (const ChangedRow& in : rows)
              if (in.s == 2 && p.same(o, in)) found = true;
            if (b.passes(o) || found != negated) chosen.insert(o.id);
          }
          std::string chosenIds, keptIds;
          for (const ChangedRow& r : rows) {
            std::string& into = chosen.count(r.id) != 0 ? chosenIds : keptIds;
            into += (into.empty() ? "" : " | ") + std::to_string(r.id);
          }
          const std::string select = "SELECT Id FROM X WHERE " + condition + " ORDER BY Id";
          SCOPED_TRACE(select);
          EXPECT_EQ(Ids(select), chosenIds);
          // The same condition over a join of the table with itself.
          EXPECT_EQ(Ids("SELECT a.Id FROM X a JOIN X b ON a.Id = b.Id WHERE " + conditionOf("a.") + " ORDER BY a.Id"),
                    chosenIds);
          ChangeAndCheck("X", condition, update, chosenIds, keptIds);
          Run("DROP TABLE X");
        }
}

// Rows that pass through an OR without an IN test change first, more of
// them than one run of records locked ahead (which tests the rows it takes
// in): the sub-select's values are still those from before the first change.
TEST_F(SubSelectOverTheChangedTableTest, RowsPassingBeforeTheFirstInTestChangeNoValueOfTheSubSelect) {
  constexpr int kEarly = 1030, kLate = 60;
  std::vector<std::string> z(kEarly + kLate + 1);
  std::vector<int> s(kEarly + kLate + 1, 1);
  for (int i = 1; i <= kEarly + kLate; ++i) {
    const std::uint32_t h = MixBits(static_cast<std::uint32_t>(i) + 900000);
    // A late row takes the text of an early one.
    z[static_cast<std::size_t>(i)] = i <= kEarly ? GbkText(static_cast<std::uint32_t>(i) + 3000)
                                                 : z[1 + h % kEarly];
    if (i <= kEarly && h % 3 == 0) s[static_cast<std::size_t>(i)] = 2;
  }
  std::set<std::string> values;
  for (int i = 1; i <= kEarly + kLate; ++i)
    if (s[static_cast<std::size_t>(i)] == 2) values.insert(z[static_cast<std::size_t>(i)]);
  std::string chosenIds, keptIds;
  for (int i = 1; i <= kEarly + kLate; ++i) {
    std::string& into = i <= kEarly || values.count(z[static_cast<std::size_t>(i)]) ? chosenIds : keptIds;
    into += (into.empty() ? "" : " | ") + std::to_string(i);
  }
  const std::string in = "Z IN (SELECT Z FROM Y WHERE S = 2)", early = "Id <= " + std::to_string(kEarly);
  for (const std::string& condition : {in + " OR " + early, early + " OR " + in})
    for (const bool update : {true, false}) {
      SCOPED_TRACE(condition);
      Run("CREATE TABLE Y (Id INT, S INT, Mark INT, Z VARCHAR(12))");
      for (int i = 1; i <= kEarly + kLate; ++i)
        Run("INSERT INTO Y VALUES (" + std::to_string(i) + ", " + std::to_string(s[static_cast<std::size_t>(i)]) +
            ", 0, '" + z[static_cast<std::size_t>(i)] + "')");
      ChangeAndCheck("Y", condition, update, chosenIds, keptIds);
      Run("DROP TABLE Y");
    }
}

// INSERT ... SELECT whose source's sub-select reads the table the rows go
// into (the source reading that table too, or another one): more rows pass
// through an OR without an IN test than one pass of records locked ahead
// takes in, each row added comes among the sub-select's rows, and later
// rows take the texts of earlier ones; every row is decided against the
// values the table held before the statement, live or canned source (a
// join and a UNION among them), live or canned sub-select, and a source
// over the table itself takes none of the rows added.  SELECT ... INTO that table writes the same rows or is
// refused with the table as it was.
TEST_F(SubSelectInTest, RowsAddedBeforeTheFirstInTestAreNoValuesOfTheSubSelect) {
  constexpr int kEarly = 1030, kLate = 90, kHeld = 40;
  std::vector<std::string> z(kEarly + kLate + 1), held(kHeld);
  for (int i = 1; i <= kEarly; ++i) z[static_cast<std::size_t>(i)] = GbkText(static_cast<std::uint32_t>(i) + 5000);
  for (int j = 0; j < kHeld; ++j)
    held[static_cast<std::size_t>(j)] = z[1 + MixBits(static_cast<std::uint32_t>(j) + 810000) % kEarly];
  // A late row takes the text of a row the table held or of an early row.
  for (int i = kEarly + 1; i <= kEarly + kLate; ++i) {
    const std::uint32_t h = MixBits(static_cast<std::uint32_t>(i) + 820000);
    z[static_cast<std::size_t>(i)] = h % 3 == 0 ? held[h / 3 % kHeld] : z[1 + h / 3 % kEarly];
  }
  // Y's rows go into X with S = 2 (from R), which puts them among the
  // sub-select's rows; the rows X held have S = 2 and R = 0.
  Run("CREATE TABLE Y (Id INT, Z VARCHAR(12), S INT, R INT)");
  for (int i = 1; i <= kEarly + kLate; ++i)
    Run("INSERT INTO Y VALUES (" + std::to_string(i) + ", '" + z[static_cast<std::size_t>(i)] + "', 0, 2)");
  const std::set<std::string> before(held.begin(), held.end());
  std::string chosen;
  for (int i = 1; i <= kEarly + kLate; ++i)
    if (i <= kEarly || before.count(z[static_cast<std::size_t>(i)]) != 0)
      chosen += (chosen.empty() ? "" : " | ") + std::to_string(i);
  std::string heldIds;
  for (int j = 0; j < kHeld; ++j) heldIds += (heldIds.empty() ? "" : " | ") + std::to_string(100000 + j);
  const auto fillX = [&](bool withY) {
    Run("CREATE TABLE X (Id INT, Z VARCHAR(12), S INT, R INT)");
    if (withY) Run("INSERT INTO X SELECT * FROM Y");
    for (int j = 0; j < kHeld; ++j)
      Run("INSERT INTO X VALUES (" + std::to_string(100000 + j) + ", '" + held[static_cast<std::size_t>(j)] +
          "', 2, 0)");
  };
  // {t} stands for the source's table, {} for the qualifier of its
  // columns, {c} for the condition.
  const char* const sources[] = {
      "SELECT Id, Z, R FROM {t} WHERE {c}",                                // live
      "SELECT Id + 0, Z, R FROM {t} WHERE {c}",                            // computed: canned
      "SELECT DISTINCT Id, Z, R FROM {t} WHERE {c}",                       // canned
      "SELECT a.Id, a.Z, a.R FROM {t} a JOIN {t} b ON a.Id = b.Id WHERE {c}",  // a join
      "SELECT Id, Z, R FROM {t} WHERE Id <= 600 AND ({c}) UNION SELECT Id, Z, R FROM {t} WHERE Id > 600 AND ({c})",
  };
  const char* const subSelects[] = {"SELECT Z FROM X WHERE S = 2", "SELECT Z FROM X WHERE S = 2 AND Id > 0",
                                    "SELECT DISTINCT Z FROM X WHERE S = 2"};
  const std::string early = "{}Id <= " + std::to_string(kEarly);
  const auto fill = [](std::string text, const std::string& what, const std::string& with) {
    for (std::size_t at; (at = text.find(what)) != std::string::npos;) text.replace(at, what.size(), with);
    return text;
  };
  for (const char* table : {"Y", "X"})
    for (const char* source : sources)
      for (const char* sub : subSelects)
        for (const bool inFirst : {true, false}) {
          const std::string in = "{}Z IN (" + std::string(sub) + ")";
          const std::string qualifier = std::string(source).find(" a JOIN ") != std::string::npos ? "a." : "";
          const std::string select = fill(
              fill(fill(source, "{c}", inFirst ? in + " OR " + early : early + " OR " + in), "{}", qualifier), "{t}",
              table);
          SCOPED_TRACE(select);
          const bool fromX = std::string(table) == "X";
          fillX(fromX);
          std::string message;
          EXPECT_EQ(Fails("INSERT INTO X (Id, Z, S) " + select, &message), 0) << message;
          // The rows added are those without R; from X, the rows it held
          // pass the IN test too.
          EXPECT_EQ(Ids("SELECT Id FROM X WHERE R IS NULL ORDER BY Id"), fromX ? chosen + " | " + heldIds : chosen);
          Run("DROP TABLE X");
          if (fromX || std::string(source).find(" UNION ") != std::string::npos) continue;
          fillX(false);
          std::string into = select;
          into.insert(into.find(" FROM "), " INTO X");
          if (Fails(into) == 0)
            EXPECT_EQ(Ids("SELECT Id FROM X ORDER BY Id"), chosen);
          else
            EXPECT_EQ(Ids("SELECT Id FROM X ORDER BY Id"), heldIds);
          Run("DROP TABLE X");
        }
}

// An INSERT whose SELECT reads the table the rows go into, with or without
// conditions, adds the rows the table held before the statement once each.
TEST_F(SubSelectInTest, AnInsertOverItsOwnTableTakesNoRowItAdds) {
  constexpr int kRows = 300;
  std::vector<std::pair<int, std::string>> rows;
  for (int i = 0; i < kRows; ++i)
    rows.emplace_back(static_cast<int>(MixBits(static_cast<std::uint32_t>(i) + 830000) % 100000),
                      GbkText(static_cast<std::uint32_t>(i) + 9000));
  const struct {
    const char* statement;
    bool (*takes)(int id, const std::string& z);
  } cases[] = {
      {"INSERT INTO Q SELECT * FROM Q", [](int, const std::string&) { return true; }},
      {"INSERT INTO Q (Id, Z) SELECT Id, Z FROM Q WHERE Id < 50000", [](int id, const std::string&) { return id < 50000; }},
      {"INSERT INTO Q (Z, Id) SELECT Z, Id FROM Q WHERE Id >= 50000 OR Id < 1000",
       [](int id, const std::string&) { return id >= 50000 || id < 1000; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    Run("CREATE TABLE Q (Id INT, Z VARCHAR(12))");
    for (const auto& [id, z] : rows) Run("INSERT INTO Q VALUES (" + std::to_string(id) + ", '" + z + "')");
    std::multiset<std::pair<int, std::string>> expected(rows.begin(), rows.end());
    for (const auto& [id, z] : rows)
      if (c.takes(id, z)) expected.emplace(id, z);
    Run(c.statement);
    std::multiset<std::pair<int, std::string>> got;
    for (const auto& r : Query("SELECT Id, Z FROM Q")) got.emplace(std::stoi(r.at(0)), r.at(1));
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    Run("DROP TABLE Q");
  }
}

// A sub-select reads its own tables only: a name of the outer query is
// unknown in it.
TEST_F(SubSelectInTest, ASubSelectCannotNameTheOuterQuerysTable) {
  std::string message;
  EXPECT_EQ(Fails("SELECT Id FROM T WHERE G IN (SELECT K FROM U WHERE U.R = T.Id)", &message), 11949);
  EXPECT_NE(message.find("T"), std::string::npos) << message;
}

}  // namespace
}  // namespace korvax::sql::testing
