// Expression evaluation: every function and predicate with NULL and non-NULL
// operands, short-circuits, cursor and sub-query services through doubles,
// execution copies, deep copies, and pool balance also when evaluation raises.
#include <gtest/gtest.h>

#include "engine/library/conversions.h"
#include "engine/library/date_routines.h"
#include "engine/library/expression_eval.h"
#include "engine/library/record_condition.h"
#include "engine/library/text_routines.h"

#include <algorithm>
#include <functional>
#include "engine/library/tests/eval_test_support.h"

namespace korvax::testing {
namespace {

std::int32_t Day(int y, int m, int d) {
  std::int32_t n = 0;
  EXPECT_TRUE(TryEncodeDayNumber(y, m, d, n));
  return n;
}

// Field numbers follow this order and start at 1: Age is field 2 and Notes field 8, which later
// tests rely on. SampleRow lists its cells in the same order, so a column added here needs a cell
// at the same place.
std::vector<ColumnDef> Columns() {
  return {{"Name", ftString, 0, 21},    {"Age", ftInteger, 0, 4},   {"Nul", ftString, 0, 21},
          {"NulInt", ftInteger, 0, 4},  {"Active", ftBoolean, 0, 2}, {"Sunday", ftDate, 0, 4},
          {"At", ftTime, 0, 4},         {"Notes", ftBlob, fstMemo, 8}, {"Price", ftBCD, 0, 34, 2},
          {"F", ftFloat, 0, 8},         {"Stamp", ftTimeStamp, 0, 8}, {"Boom", ftInteger, 0, 4},
          {"Search", ftString, 0, 11},  {"Pic", ftBlob, fstGraphic, 8}, {"NulBool", ftBoolean, 0, 2},
          {"Small", ftSmallInt, 0, 2}};
}

// Values the expected results rest on: At is milliseconds since midnight, 13:45; Stamp adds
// 3,723,000 ms, or 1 h 2 min 3 s, to 28 December 2020; the currency 25000 carries four implied
// decimals and means 2.5. Nul, NulInt and NulBool are the null cells.
Row SampleRow() {
  Row row;
  row.cells = {Str("Smith"),
               Raw<std::int32_t>(42),
               Null(),
               Null(),
               Raw<std::int16_t>(1),
               Raw(Day(2024, 3, 10)),  // a Sunday
               Raw<std::int32_t>((13 * 60 + 45) * 60000),
               Str("hello world hello"),
               Bcd(25000, 2),
               Raw(-2.5),
               Raw(double(Day(2020, 12, 28)) * kMillisecondsPerDay + 3723000.0),
               Raw<std::int32_t>(0),
               Str("l"),
               Raw<std::uint64_t>(0),
               Null(),
               Raw<std::int16_t>(-7)};
  return row;
}

// Evaluating column "Boom" raises, so a test sees whether an operand was
// evaluated, and every raise checks that the pool gets its nodes back.
void RowValue(TEngineObject* owner, const void* record, TExpToken& node) {
  // The check comes before the table is read, so the 0 stored for Boom never reaches an expression
  // through this callback.
  if (node.ColumnName == "Boom")
    RaiseEngineError(KORVAX_READERR, {}, {}, {}, {}, {}, {}, "Boom was evaluated");
  FakeTable::Value(owner, record, node);
}

// Null is tested first because a null result can still carry a data type. Currency and memo values
// get their own form here; the rest goes to ValueText.
std::string Shown(const TExpToken& r) {
  if (r.IsNull) return "NULL";
  if (r.DataType == ftBCD) return "bcd:" + CurrencyToText(MoneyOf(r));
  if (r.DataType == ftBlob) return "memo:" + TextOf(r);
  return ValueText(r);
}

class ExpressionEvalTest : public PoolBalanceTest {
 protected:
  FakeTable table{Columns()};
  Row row = SampleRow();

  // Types the text against the table and evaluates it for the sample row. The tree is owned by
  // ExpTree, but the result belongs to the caller and is freed here. When evaluation raises there
  // is no result to free, so a node left behind is the evaluator's, and the fixture reports it.
  std::string Run(const std::string& text, bool condition = false) {
    ExpTree tree = Typed(text, table, condition);
    TExpToken* r = EvaluateExpression(tree.get(), &row, &table, &RowValue, LanguageId(0), SortId(0));
    std::string shown = Shown(*r);
    // A result is one detached constant. FreeExpToken below gives back that node alone, so a child
    // hanging on it would be lost to the pool.
    EXPECT_EQ(r->Kind, ekConstant);
    EXPECT_EQ(r->Left, nullptr);
    EXPECT_TRUE(r->Arguments.empty());
    FreeExpToken(r);
    return shown;
  }
};

// Null equals null, so NulInt IN (1, NULL) is true; LIKE on a null is false and NOT LIKE true.
// Joining text takes a null as empty, which gives 'Smith ' for Name + ' ' + Nul, while arithmetic
// with a null gives null. An aggregate evaluated on a row yields its operand's value, so
// COUNT(Name) is 'Smith'. LASTAUTOINC and the text search functions give 0 or false here, where no
// cursor services are installed.
TEST_F(ExpressionEvalTest, FunctionsAndPredicatesWithNullAndNonNullOperands) {
  // Some rows worked out: SUBSTRING from Age - 40 for Age - 39 is from 2 for 3, 'mit' of 'Smith',
  // and a start of 0 counts as 1. OCCURS finds 'l' 2 + 1 + 2 = 5 times in Notes. The day of the
  // year is 31 + 29 + 10 = 70, and Sunday is day 7. ROUND moves halves away from zero, -2.5 to -3,
  // and asking for six places leaves the 1.2346 of a four-place decimal unchanged.
  struct Case {
    const char* text;
    const char* result;
  } cases[] = {
      // The dialect: NULL = NULL is true, an empty string is NULL, no third truth value.
      {"NulInt = NULL", "bool:1"},
      {"Nul = ''", "bool:1"},
      {"NulInt = Age", "bool:0"},
      {"NOT NulBool", "bool:1"},
      {"NulBool AND Active", "bool:0"},
      {"UPPER(Name)", "'SMITH'"},
      {"LOWER(Name)", "'smith'"},
      {"UPPER(Nul)", "NULL"},
      {"UPPER(Notes)", "memo:HELLO WORLD HELLO"},
      {"SUBSTRING('abcdef' FROM 3 FOR 2)", "'cd'"},
      {"SUBSTRING('abcdef' FROM 0 FOR 2)", "'ab'"},
      {"SUBSTRING('abcdef' FROM 7)", "NULL"},
      {"SUBSTRING('abcdef' FROM 2 FOR 0)", "NULL"},
      {"SUBSTRING('abcdef' FROM 5 FOR 100)", "'ef'"},
      {"SUBSTRING(Nul FROM 1)", "NULL"},
      {"SUBSTRING(Name FROM Age - 40 FOR Age - 39)", "'mit'"},
      {"REPLACE('a' WITH '' IN 'aaa')", "NULL"},
      {"REPLACE('b' WITH 'xy' IN 'abcb')", "'axycxy'"},
      {"REPLACE('' WITH 'x' IN 'abc')", "'abc'"},
      {"REPLACE(Search WITH 'L' IN Notes)", "memo:heLLo worLd heLLo"},
      {"REPLACE('a' WITH 'b' IN Nul)", "NULL"},
      {"POS('c' IN 'abcabc')", "i32:3"},
      {"POS('z' IN 'abc')", "i32:0"},
      {"POS(Search IN Name)", "i32:0"},
      {"POS(Search IN Notes)", "i32:3"},
      {"POS('a' IN Nul)", "NULL"},
      {"OCCURS('ab' IN 'ababab')", "i32:3"},
      {"OCCURS(Search IN Notes)", "i32:5"},
      {"OCCURS('a' IN Nul)", "NULL"},
      {"TRIM(BOTH ' ' FROM '   ')", "NULL"},
      {"TRIM(LEADING 'x' FROM 'xxaxx')", "'axx'"},
      {"TRIM(TRAILING 'x' FROM 'xxaxx')", "'xxa'"},
      {"TRIM(BOTH 'x' FROM 'xxaxx')", "'a'"},
      {"TRIM(BOTH 'x' FROM Nul)", "NULL"},
      {"LENGTH(Name)", "i32:5"},
      {"LENGTH(Nul)", "NULL"},
      {"CAST(Age AS CHAR(10))", "'42'"},
      {"CAST('17' AS INTEGER)", "i32:17"},
      {"CAST(Nul AS INTEGER)", "NULL"},
      {"CAST(Small AS BOOLEAN)", "bool:1"},
      {"CAST(Price AS FLOAT)", "f:2.5"},
      {"CAST(Name AS CHAR(3))", "'Smi'"},
      {"CAST(Notes AS CHAR(4))", "'hell'"},
      {"EXTRACT(DAYOFWEEK FROM Sunday)", "i32:7"},
      {"EXTRACT(DAY FROM Sunday)", "i32:10"},
      {"EXTRACT(YEAR FROM Sunday)", "i32:2024"},
      {"EXTRACT(DAYOFYEAR FROM Sunday)", "i32:70"},
      {"EXTRACT(HOUR FROM At)", "i32:13"},
      {"EXTRACT(MINUTE FROM At)", "i32:45"},
      {"EXTRACT(YEAR FROM At)", "i32:0"},
      {"EXTRACT(WEEK FROM Stamp)", "i32:53"},
      {"EXTRACT(SECOND FROM Stamp)", "i32:3"},
      {"EXTRACT(MONTH FROM CAST(Nul AS DATE))", "NULL"},
      {"IF(Active THEN 1 ELSE 2)", "i32:1"},
      {"IF(NulBool THEN 1 ELSE 2)", "i32:2"},
      {"IF(Age > 50 THEN 'old' ELSE 'young')", "'young'"},
      {"IFNULL(NULL, 1, 2)", "i32:1"},
      {"IFNULL(5, 1, 2)", "i32:2"},
      {"IFNULL(NulInt, Age, 0)", "i32:42"},
      {"COALESCE(NULL, NULL, 3)", "i32:3"},
      {"COALESCE(Nul, Name)", "'Smith'"},
      {"COALESCE(NulInt, NulInt)", "NULL"},
      {"ABS(F)", "f:2.5"},
      {"ABS(Small)", "i16:7"},
      {"ABS(0 - Price)", "bcd:2.5"},
      {"ABS(NulInt)", "NULL"},
      {"ROUND(-2.5 TO 0)", "f:-3"},
      {"ROUND(F)", "f:-3"},
      {"ROUND(CAST(1.23456 AS DECIMAL(10,4)) TO 6)", "bcd:1.2346"},
      {"ROUND(CAST(1.25 AS DECIMAL(10,2)) TO 1)", "bcd:1.3"},
      {"ROUND(CAST(Nul AS FLOAT) TO 1)", "NULL"},
      {"SUM(Age)", "i32:42"},
      {"COUNT(Name)", "'Smith'"},
      {"Name LIKE 'Sm%'", "bool:1"},
      {"Name LIKE 's_ith'", "bool:0"},
      {"Nul LIKE 'a%'", "bool:0"},
      {"Nul NOT LIKE 'a%'", "bool:1"},
      {"Name NOT LIKE '%h'", "bool:0"},
      {"Age IN (1, 42)", "bool:1"},
      {"Age IN (1, 2)", "bool:0"},
      {"NulInt IN (1, NULL)", "bool:1"},
      {"NulInt NOT IN (1, NULL)", "bool:0"},
      {"Age NOT IN (1, 2)", "bool:1"},
      {"Age BETWEEN 40 AND 50", "bool:1"},
      {"Age BETWEEN 43 AND 50", "bool:0"},
      {"Age NOT BETWEEN 43 AND 50", "bool:1"},
      {"Sunday BETWEEN '2024-03-01' AND '2024-03-31'", "bool:1"},
      {"Name + ' ' + Nul", "'Smith '"},
      {"Name + Notes", "memo:Smithhello world hello"},
      {"Age + NulInt", "NULL"},
      {"Price * 2", "bcd:5"},
      {"At + 1000 = At", "bool:0"},
      {"LASTAUTOINC('Orders')", "i32:0"},
      {"TEXTSEARCH('hello' IN Notes)", "bool:0"},
      {"TEXTOCCURS('hello' IN Notes)", "i32:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Run(c.text), c.result);
  }
}

// Age is 42 in the sample row, so Age = 0 is false and Age = 42 is true. Boom on the left raises
// if touched; getting a result at all proves that it was skipped, also when the right side is null
// under AND. The last check shows that the trap does fire. Swapping the operands would defeat the
// test.
TEST_F(ExpressionEvalTest, AndAndOrDecideByTheRightOperandFirst) {
  // a AND b with b false never evaluates a; a OR b with b true neither.
  EXPECT_EQ(Run("Boom = 1 AND Age = 0"), "bool:0");
  EXPECT_EQ(Run("Boom = 1 OR Age = 42"), "bool:1");
  // b NULL: the result is NULL, which is false as a condition.
  EXPECT_EQ(Run("Boom = 1 AND NulBool", false), "NULL");
  // When the right operand does not decide, the left one is evaluated.
  EXPECT_EQ(CatchEngineError([&] { Run("Boom = 1 AND Age = 42"); }).extra, "Boom was evaluated");
}

// Each text makes evaluation reach Boom: 1 does not match Age 42, so the IN list goes on to its
// second item; NulInt is null, so COALESCE tries the next argument; Active is true, so IF takes
// the THEN branch.
TEST_F(ExpressionEvalTest, NodesGoBackToThePoolWhenEvaluationRaises) {
  // Each raises in a different place; the fixture checks the pool balance.
  for (const char* text : {"UPPER(Name) + CAST(Boom AS CHAR(5))", "Age IN (1, Boom, 3)",
                           "COALESCE(NulInt, Boom)", "SUBSTRING(Name FROM Boom)",
                           "IF(Active THEN Boom ELSE 0) > 1"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(CatchEngineError([&] { Run(text); }).code, KORVAX_READERR);
  }
  // Here the error comes from the conversion itself and not from the column callback.
  EXPECT_EQ(CatchEngineError([&] { Run("CAST(Name AS INTEGER)"); }).code, KORVAX_SQLPARSE);
}

TEST_F(ExpressionEvalTest, FailedCastRaisesAnEngineError) {
  const struct {
    const char* text;
    // Null means that the error code alone is checked. In that row F * 1e300 * 1e10 would be
    // -2.5e310, beyond the range of a double.
    const char* message;
  } cases[] = {
      {"CAST(Name AS DATE)", "Cannot convert 'Smith' to date"},
      {"CAST(70000 AS SMALLINT)", "Cannot convert 70000 to small integer"},
      {"CAST(-32769 AS SMALLINT)", "Cannot convert -32769 to small integer"},
      {"CAST(F * 1e300 * 1e10 AS INTEGER)", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Caught by hand because CatchEngineError hands back the code and extra text but not what(),
    // where the message is looked up.
    try {
      Run(c.text);
      ADD_FAILURE() << "no error";
    } catch (const EKORVAXEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), KORVAX_SQLPARSE);
      if (c.message) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      }
    }
  }
  // The upper limit itself still converts; 70000 and -32769 above lie outside -32768 to 32767.
  EXPECT_NO_THROW(Run("CAST(32767 AS SMALLINT)"));
}

TEST_F(ExpressionEvalTest, ColumnWithoutCallbackIsAnInternalError) {
  ExpTree tree = Typed("Age + 1", table);
  RaisedError e = CatchEngineError([&] {
    TExpToken* r = EvaluateExpression(tree.get(), nullptr, &table, nullptr, LanguageId(0), SortId(0));
    FreeExpToken(r);
  });
  EXPECT_EQ(e.code, KORVAX_SQLPARSE);
  EXPECT_EQ(e.extra, "Internal error: Column 'Age' specified illegally");
  // A column that came from a string constant keeps the constant's text.
  ExpTree fromText = Typed("'Name'", table);
  // The quoted text matches a column's name and was typed as that column; with neither record nor
  // callback its text is still available, where Age above raises.
  TExpToken* r = EvaluateExpression(fromText.get(), nullptr, &table, nullptr, LanguageId(0), SortId(0));
  EXPECT_EQ(TextOf(*r), "Name");
  FreeExpToken(r);
}

// Cursor and sub-query doubles.
class FakeCursor : public TEngineObject {
 public:
  std::int32_t lastId = 0;
  std::int32_t records = 0;
};
// TDataCursor serves as an opaque handle in these doubles: the pointer is made from a FakeCursor
// and has to go back through FromDataCursor before a member is read.
TDataCursor* AsDataCursor(FakeCursor& c) { return reinterpret_cast<TDataCursor*>(&c); }
FakeCursor& FromDataCursor(TDataCursor& c) { return *reinterpret_cast<FakeCursor*>(&c); }

class FakeServices : public TCursorServices {
 public:
  // Gives null for an object that is not itself a cursor, which leaves a source table's Cursor()
  // as the other way to reach one.
  TDataCursor* AsCursor(TEngineObject* object) override {
    auto* c = dynamic_cast<FakeCursor*>(object);
    return c ? AsDataCursor(*c) : nullptr;
  }
  bool TextSearch(TDataCursor&, std::uint16_t field, const char* search, std::int32_t sl,
                  const char* text, std::int32_t tl) override {
    lastField = field;
    // Builds both strings from the given lengths, unlike TextOccurs below, whose StrOccurs gets
    // the two pointers alone.
    return std::string(text, tl).find(std::string(search, sl)) != std::string::npos;
  }
  std::int32_t TextOccurs(TDataCursor&, std::uint16_t, const char* search, std::int32_t,
                          const char* text, std::int32_t) override {
    return StrOccurs(search, text);
  }
  std::int32_t GetLastRecordId(TDataCursor& c) override { return FromDataCursor(c).lastId; }
  std::int32_t GetRecordCount(TDataCursor& c) override { return FromDataCursor(c).records; }
  std::uint16_t lastField = 0;
};

class CursorSource : public TSourceTable {
 public:
  explicit CursorSource(FakeCursor* c) : cursor(c) {}
  TDataCursor* Cursor() const override { return cursor ? AsDataCursor(*cursor) : nullptr; }
  void SetTableName(std::string_view) override {}
  FakeCursor* cursor;
};

// A sub-query whose result cursor keeps the rows equal to the outer value
// among a fixed list.
class ListQuery : public FakeQuery {
 public:
  ListQuery(FakeStatement& s, std::vector<std::int32_t> values) : FakeQuery(s), values_(std::move(values)) {}
  // Gives the sub-select's column an integer type, so that its comparison with the outer value can
  // be typed; the base double returns false.
  bool ResolveColumnToken(TExpToken& node) override {
    node.DataType = ftInteger;
    node.SetDataSize(4);
    return true;
  }
  // Receives "outer value = result column", with a column bound to this query on the right.
  // Instead of filtering rows it counts the matches and stores them as the cursor's record count,
  // which GetRecordCount hands back: with 7, 42, 42 an outer 42 gives 2 and an outer 5 gives 0. A
  // failed ASSERT returns before the count is set.
  void ApplySubQueryFilter(TExpToken& condition) override {
    ASSERT_EQ(condition.Code, ecEqual);
    ASSERT_EQ(condition.Right->Kind, ekColumn);
    ASSERT_EQ(condition.Right->SubQuery, this);
    const std::int32_t outer = ValueAs<std::int32_t>(*condition.Left);
    cursor.records = static_cast<std::int32_t>(std::count(values_.begin(), values_.end(), outer));
    ++filters;
  }
  TDataCursor* ResultCursor() const override { return AsDataCursor(const_cast<FakeCursor&>(cursor)); }
  FakeCursor cursor;
  int filters = 0;

 private:
  std::vector<std::int32_t> values_;
};

// "Age IN (sub-select)" (NOT IN when negated) over query, typed as a WHERE
// condition.
ExpTree InSelectTree(ListQuery& query, FakeTable& table, bool negated) {
  ExpTree tree = NewExpTree();
  tree->Kind = ekPredicate;
  tree->Code = negated ? ecNotInSelect : ecInSelect;
  tree->SetArgument(0, Parse("Age", &table).release());
  TExpToken* sel = NewExpToken();
  sel->Kind = ekSubSelect;
  // Borrowed: the tests keep the query on the stack, so it has to be declared before the trees
  // that point to it.
  sel->SubQuery = &query;
  tree->SetArgument(1, sel);
  ResolveExpressionTypes(KORVAX_SQLPARSE, "", "", "WHERE or JOIN clause", tree.get(), nullptr,
                         &table, &FakeTable::Resolve, true, true);
  return tree;
}

class ServicesTest : public ExpressionEvalTest {
 protected:
  // The installed services outlast a single test unless they are removed. The destructor does so
  // while the member still exists; the tests that expect no services depend on it.
  ServicesTest() { SetCursorServices(&services); }
  ~ServicesTest() override { SetCursorServices(nullptr); }
  FakeServices services;
};

TEST_F(ServicesTest, TextSearchAndOccursAskTheColumnsCursor) {
  FakeCursor cursor;
  ExpTree tree = Typed("TEXTSEARCH('world' IN Notes)", table);
  // Wraps the normal value callback and then plants a source on the node, so that a cursor, a
  // table with a cursor and a table without one can be tried on the same column.
  auto withSource = [&](TEngineObject* source) {
    return [this, source](TEngineObject* owner, const void* record, TExpToken& node) {
      FakeTable::Value(owner, record, node);
      node.SourceTable = source;
    };
  };
  // The callback is made from a lambda without captures, which cannot carry the chosen source
  // itself; this static function object does it instead.
  static std::function<void(TEngineObject*, const void*, TExpToken&)> current;
  const ColumnValueCallback trampoline = [](TEngineObject* o, const void* r, TExpToken& n) { current(o, r, n); };
  auto eval = [&](const char* text) {
    ExpTree t = Typed(text, table);
    TExpToken* r = EvaluateExpression(t.get(), &row, &table, trampoline, LanguageId(0), SortId(0));
    std::string s = Shown(*r);
    FreeExpToken(r);
    return s;
  };
  current = withSource(&cursor);  // the cursor itself as the source
  EXPECT_EQ(eval("TEXTSEARCH('world' IN Notes)"), "bool:1");
  EXPECT_EQ(services.lastField, 8);
  EXPECT_EQ(eval("TEXTOCCURS('hello' IN Notes)"), "i32:2");
  CursorSource source(&cursor);
  current = withSource(&source);  // a source table's cursor
  EXPECT_EQ(eval("TEXTSEARCH('planet' IN Notes)"), "bool:0");
  FakeTable other({});
  current = withSource(&other);  // neither: no cursor
  EXPECT_EQ(eval("TEXTOCCURS('hello' IN Notes)"), "i32:0");
  // The stored function refers to locals of this test, and a static would keep it beyond their
  // lifetime.
  current = nullptr;
}

TEST_F(ServicesTest, LastAutoIncReadsTheFunctionTablesCursor) {
  FakeCursor cursor;
  cursor.lastId = 1234;
  CursorSource source(&cursor);
  ExpTree tree = Typed("LASTAUTOINC('Orders')", table);
  // Set by hand after typing: here the function node, not a column, carries the source that leads
  // to the cursor.
  tree->SourceTable = &source;
  TExpToken* r = EvaluateExpression(tree.get(), &row, &table, &RowValue, LanguageId(0), SortId(0));
  EXPECT_EQ(ValueAs<std::int32_t>(*r), 1234);
  FreeExpToken(r);
}

// One predicate goes through three forms, the typed tree, its optimized copy and a compiled
// condition, and all must agree: rows left after the filter mean true for IN and false for NOT IN.
TEST_F(ServicesTest, InSubSelectFiltersTheSubQueryAndCountsItsRows) {
  FakeStatement statement;
  ListQuery query(statement, {7, 42, 42});
  for (bool negated : {false, true}) {
    ExpTree tree = InSelectTree(query, table, negated);
    ExpTree optimized(CopyOptimizedExpression(tree.get(), &table, &RowValue, true, false,
                                              LanguageId(0), SortId(0)));
    for (const TExpToken* t : {tree.get(), optimized.get()}) {
      TExpToken* r = EvaluateExpression(t, &row, &table, &RowValue, LanguageId(0), SortId(0));
      EXPECT_EQ(ValueAs<std::int16_t>(*r), negated ? 0 : 1);
      EXPECT_EQ(r->Left, nullptr);
      FreeExpToken(r);
    }
    // An outer value that is not in the list. The cell is set back to 42 afterwards because the
    // second pass of the loop starts from it.
    row.cells[1] = Raw<std::int32_t>(5);
    TExpToken* r = EvaluateExpression(tree.get(), &row, &table, &RowValue, LanguageId(0), SortId(0));
    EXPECT_EQ(ValueAs<std::int16_t>(*r), negated ? 1 : 0);
    FreeExpToken(r);
    row.cells[1] = Raw<std::int32_t>(42);
    // Compiled for records whose Age is a 32-bit integer after its null
    // byte: the same filter on the sub-select's result.
    TRecordCondition compiled;
    const RecordFieldLocator ageAtStart = [](TEngineObject*, const TExpToken& column, TRecordFieldSlot& slot) {
      if (column.FieldNumber != 2) return false;
      slot = TRecordFieldSlot{ftInteger, 0, 1, 4};
      return true;
    };
    ASSERT_TRUE(compiled.Compile(optimized.get(), &table, ageAtStart, LanguageId(0), SortId(0), true));
    for (const std::int32_t age : {42, 5}) {
      // Byte 0 is 1 for a value that is present; the integer fills bytes 1 to 4.
      std::uint8_t record[5] = {1};
      std::memcpy(record + 1, &age, 4);
      // The inequality flips the expectation for NOT IN: 42 gives true for IN, 5 gives true for
      // NOT IN.
      EXPECT_EQ(compiled.Evaluate(record), (age == 42) != negated) << age;
    }
  }
  // Five filters per pass: two for the tree and its copy, one for the row with 5, two for the
  // compiled records. Two passes make ten, so an evaluation that skipped the filter would lower
  // the number.
  EXPECT_EQ(query.filters, 10);
}

TEST_F(ExpressionEvalTest, SubSelectWithoutServicesIsAnInternalError) {
  FakeStatement statement;
  ListQuery query(statement, {42});
  ExpTree tree = InSelectTree(query, table, false);
  RaisedError e = CatchEngineError([&] {
    TExpToken* r = EvaluateExpression(tree.get(), &row, &table, &RowValue, LanguageId(0), SortId(0));
    FreeExpToken(r);
  });
  EXPECT_EQ(e.extra, "Internal error: no cursor services are installed");
}

TEST_F(ExpressionEvalTest, OptimizedCopiesFoldConstantsAndMakePartialMatches) {
  // In the shapes pm3 and pm4 are partial matches for = and <>, and b5 to b8 stand for >, <, >=
  // and <=. A closing * or, in LIKE, a single % after literal text becomes a prefix match: 'Sm*'
  // compares 2 characters. With noPartial the * stays in the constant and the length is 0. Bounds
  // are fitted to the column's type: no small integer exceeds 32767, so < 40001 becomes <= 32767,
  // and > 2.5 becomes >= 3.
  struct Case {
    const char* text;
    bool noPartial, caseInsensitive;
    const char* shape;
    std::int32_t partialLength;
  } cases[] = {
      {"Name = 'smith'", false, true, "pm3(col:Name,'smith')", 0},
      {"Name = 'Sm*'", false, false, "pm3(col:Name,'Sm')", 2},
      {"Name <> 'Sm*'", true, false, "pm4(col:Name,'Sm*')", 0},
      {"Name = 'Sm*'", true, true, "pm3(col:Name,'Sm*')", 0},
      {"Name LIKE 'abc%'", false, false, "pm3(col:Name,'abc')", 3},
      {"Name NOT LIKE 'abc%'", false, false, "pm4(col:Name,'abc')", 3},
      {"Name LIKE '%'", false, false, "p32(col:Name,'%')", 0},
      {"Name LIKE 'a%c'", false, false, "p32(col:Name,'a%c')", 0},
      {"Name LIKE 'a_%'", false, false, "p32(col:Name,'a_%')", 0},
      {"Age > 1 + 2", false, false, "b5(col:Age,i32:3)", 0},
      // A constant the field's type cannot hold is never converted (its
      // low bits would meet other values): no small integer equals 40001.
      {"Small = 40000 + 1", false, false, "bool:0", 0},
      {"Small < 40000 + 1", false, false, "b8(col:Small,i16:32767)", 0},
      {"Small > 2.5", false, false, "b7(col:Small,i16:3)", 0},
      {"F < 2", false, false, "b6(col:F,f:2)", 0},
      {"Age IN (1 + 1, Age)", false, false, "p33(col:Age,i32:2,col:Age)", 0},
      {"UPPER(Name) = UPPER('x')", false, false, "b3(f36[t1](col:Name),'X')", 0},
      {"SUBSTRING(Name FROM 1 + 1)", false, false, "f46[t1](col:Name,i32:2)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ExpTree tree = Typed(c.text, table);
    const std::string before = Dump(tree.get());
    ExpTree copy(CopyOptimizedExpression(tree.get(), &table, &RowValue, c.noPartial,
                                         c.caseInsensitive, LanguageId(0), SortId(0)));
    EXPECT_EQ(Dump(copy.get()), c.shape);
    EXPECT_EQ(copy->PartialLength, c.partialLength);
    EXPECT_EQ(Dump(tree.get()), before) << "the typed tree is not changed";
    // The copy evaluates like the tree where no match was widened.
    if (!c.caseInsensitive && !std::strchr(c.text, '*')) {
      // For instance, Name = 'Sm*' is false for 'Smith' in the tree but matches by prefix in the
      // copy, so such rows are left out of this comparison.
      TExpToken* a = EvaluateExpression(tree.get(), &row, &table, &RowValue, LanguageId(0), SortId(0));
      TExpToken* b = EvaluateExpression(copy.get(), &row, &table, &RowValue, LanguageId(0), SortId(0));
      EXPECT_EQ(Shown(*a), Shown(*b));
      FreeExpToken(a);
      FreeExpToken(b);
    }
  }
}

TEST_F(ExpressionEvalTest, CopyAndSameExpression) {
  ExpTree tree = Typed("IF(Age > 1 THEN UPPER(Name) ELSE 'x') = 'SMITH' AND NOT Active", table, true);
  ExpTree copy(CopyExpression(tree.get()));
  EXPECT_TRUE(SameExpression(tree.get(), copy.get()));
  // The copy is deep: it has nodes of its own, and the parent links lead into the copy and not
  // back into the source.
  EXPECT_NE(copy->Left, tree->Left);
  EXPECT_EQ(copy->Left->Parent, copy.get());
  EXPECT_EQ(Dump(copy.get()), Dump(tree.get()));
  // Differs in one constant deep in the tree, 2 for 1, which the comparison has to reach.
  ExpTree other = Typed("IF(Age > 2 THEN UPPER(Name) ELSE 'x') = 'SMITH' AND NOT Active", table, true);
  EXPECT_FALSE(SameExpression(tree.get(), other.get()));
  EXPECT_TRUE(SameExpression(nullptr, nullptr));
  EXPECT_FALSE(SameExpression(tree.get(), nullptr));
  EXPECT_EQ(CopyExpression(nullptr), nullptr);
}

TEST_F(ExpressionEvalTest, AssignConvertedValueRules) {
  TExpToken target, source;
  target.DataType = ftString;
  // Four bytes hold three characters and the terminator, so "hello world" is cut to "hel".
  target.SetDataSize(4);
  source.DataType = ftBlob;
  source.SubType = fstMemo;
  source.SetDataSize(12);
  std::memcpy(source.Value(), "hello world", 12);
  AssignConvertedValue(target, source);
  EXPECT_EQ(TextOf(target), "hel");
  TExpToken blob;
  blob.DataType = ftBlob;
  // This target has no size of its own yet and takes over the source's 12 bytes, 11 characters and
  // a terminator.
  AssignConvertedValue(blob, source);
  EXPECT_EQ(blob.DataSize(), 12);
  EXPECT_EQ(TextOf(blob), "hello world");
  source.IsNull = 1;
  AssignConvertedValue(target, source);
  EXPECT_EQ(target.IsNull, 1);
  TExpToken b, i;
  b.DataType = ftBoolean;
  b.SetDataSize(2);
  i.DataType = ftInteger;
  i.SetDataSize(4);
  // Plain assignment refuses integer to boolean, although CAST(Small AS BOOLEAN) gives 1 in the
  // table of functions.
  EXPECT_THROW(AssignConvertedValue(b, i), EKORVAXEngineError);
  EXPECT_EQ(NormalizeBoolean(7), 1);
  EXPECT_EQ(NormalizeBoolean(0), 0);
  EXPECT_EQ(NormalizeBoolean(-1), 1);
}

}  // namespace
}  // namespace korvax::testing
