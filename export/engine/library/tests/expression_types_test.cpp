// Type rules of expression trees: binding, typing, date texts, the boolean
// rule, CAST sizing and the rejection messages.
#include <gtest/gtest.h>

#include "engine/library/date_routines.h"
#include "engine/library/tests/eval_test_support.h"

namespace korvax::testing {
namespace {

// Parses short expression texts into token trees, resolves them against a fake table or query, and
// checks what resolution leaves in the nodes. Accepted texts are judged by the root's type,
// subtype, byte size and scale, or by the Dump text of the whole tree; rejected ones by the raised
// error code and its message. Parsing comes first, then ResolveExpressionTypes, which writes its
// results into the same tree, while Typed hands back a tree that is already resolved. Cast nodes
// and sub-selects are also built by hand where a test needs a shape or state of its own.
std::vector<ColumnDef> Columns() {
  // Each row gives name, type, subtype, byte size and, for Price, a scale of 2. String sizes count
  // one terminating byte, so Name at 21 holds 20 characters; the expected sizes further down rest
  // on this. The column called Smith lets the constant 'Smith' match a column name, and Short,
  // Name and Mid give COALESCE three different lengths to choose from.
  return {{"Name", ftString, 0, 21},       {"Age", ftInteger, 0, 4},
          {"Born", ftDate, 0, 4},          {"At", ftTime, 0, 4},
          {"Stamp", ftTimeStamp, 0, 8},    {"Active", ftBoolean, 0, 2},
          {"Notes", ftBlob, fstMemo, 8},   {"Pic", ftBlob, fstGraphic, 8},
          {"Price", ftBCD, 0, 34, 2},      {"Amount", ftFloat, fstMoney, 8},
          {"Small", ftSmallInt, 0, 2},     {"Big", ftLargeInt, 0, 8},
          {"Raw", ftBytes, 0, 8},          {"W", ftWord, 0, 2},
          {"Smith", ftString, 0, 31},      {"Short", ftString, 0, 11},
          {"Mid", ftString, 0, 31}};
}

// googletest builds a new fixture object for each test, so table starts out fresh every time and
// no test sees another's changes.
class ExpressionTypesTest : public PoolBalanceTest {
 protected:
  FakeTable table{Columns()};
};

// The messages quote operands in different ways: a column by its name, a constant by its text, and
// a compound operand by its operator, so (Age + 1) appears as expression '+'. The closing words
// "filter expression" are the clause name handed to the resolver. NULL = Age is rejected because
// the literal stands on the left; the same comparison with NULL on the right is accepted in a
// later test.
TEST_F(ExpressionTypesTest, RejectionsQuoteTheSourceAndNameTheClause) {
  // Limits are probed just past their edges: CHAR(0) and CHAR(251) for a length of 1 to 250, ROUND
  // TO 33 for 0 to 32 places, and scale 5 for a BCD scale of 0 to 4. The edge values CHAR(250) and
  // ROUND TO 32 are accepted in ResultTypesOfTypedTrees, so a changed limit has to be updated in
  // both tables.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"NULL = Age", "Type mismatch between constant 'NULL' and column 'Age' in filter expression"},
      {"Age = Name", "Type mismatch between column 'Age' and column 'Name' in filter expression"},
      {"(Age + 1) = 'x'",
       "Type mismatch between expression '+' and constant 'x' in filter expression"},
      {"NULL + 1", "Type mismatch between constant 'NULL' and constant '1' in filter expression"},
      {"Born - Stamp",
       "Type mismatch between column 'Born' and column 'Stamp' in filter expression"},
      {"Active > Active",
       "Type mismatch between column 'Active' and column 'Active' in filter expression"},
      {"NOT Age", "Type mismatch between 'NOT' operator and 'Age' in filter expression"},
      {"Nobody = 1",
       "Invalid column name 'Nobody' or table correlation name '' specified in filter expression"},
      {"Born = 'yesterday'",
       "Date, time, or timestamp expression expected, instead found 'yesterday' in filter "
       "expression"},
      {"SUM(Name)",
       "SUM aggregate function must contain a numeric, date, time, or timestamp expression in "
       "filter expression"},
      {"UPPER(Age)", "Type mismatch between UPPER function and function argument in filter expression"},
      {"SUBSTRING(Age FROM 1)",
       "Expression argument of SUBSTRING function must be a string or memo in filter expression"},
      {"SUBSTRING(Name FROM 'a')",
       "FROM argument of SUBSTRING function must be an integer value in filter expression"},
      {"SUBSTRING(Name FROM 1 FOR 1.5)",
       "FOR argument of SUBSTRING function must be an integer value in filter expression"},
      {"REPLACE('a' WITH 'b' IN Age)",
       "IN argument of REPLACE function must be a string or memo in filter expression"},
      {"REPLACE(1 WITH 'b' IN Name)",
       "Type mismatch between REPLACE function and search string argument in filter expression"},
      {"REPLACE('a' WITH 2 IN Name)",
       "Type mismatch between REPLACE function and replacement string argument in filter "
       "expression"},
      {"POS('a' IN Age)", "Type mismatch between POS function and IN argument in filter expression"},
      {"OCCURS(1 IN Name)",
       "Type mismatch between OCCURS function and search string argument in filter expression"},
      {"TRIM(LEADING 'ab' FROM Name)",
       "Trim character argument of TRIM function must be a single character constant in filter "
       "expression"},
      {"TRIM(BOTH ' ' FROM Age)",
       "FROM argument of TRIM function must be a string or memo in filter expression"},
      {"LENGTH(Born)", "Type mismatch between LENGTH function and function argument in filter expression"},
      {"EXTRACT(YEAR FROM Name)",
       "FROM argument of EXTRACT function must be a date, time, or timestamp in filter expression"},
      {"IF(Age THEN 1 ELSE 2)",
       "First expression argument of IF function must be a boolean type in filter expression"},
      {"IF(Active THEN 1 ELSE 'x')",
       "Type mismatch between IF expression arguments in filter expression"},
      {"COALESCE('', NULL)",
       "At least one of the COALESCE expression arguments in filter expression must be a non-NULL "
       "value"},
      {"ABS(Name)",
       "Expression argument of ABS function must be an integer, floating-point, or BCD type in "
       "filter expression"},
      {"ROUND(Age TO 1)",
       "Expression argument of ROUND function must be a floating-point or BCD type in filter "
       "expression"},
      {"ROUND(Amount TO 33)",
       "Decimal places argument of ROUND function must be an integer constant between 0 and 32 in "
       "filter expression"},
      {"ROUND(Amount TO Age)",
       "Decimal places argument of ROUND function must be an integer constant in filter expression"},
      {"TEXTSEARCH(Name IN Notes)",
       "TEXTSEARCH search text function argument must be a string constant in filter expression"},
      {"TEXTSEARCH(1 IN Notes)",
       "Type mismatch between TEXTSEARCH function and search text function argument in filter "
       "expression"},
      {"TEXTOCCURS('a' IN UPPER(Name))",
       "TEXTOCCURS function column argument must be a valid column name in filter expression"},
      {"TEXTOCCURS('a' IN Age)",
       "Type mismatch between TEXTOCCURS function and column function argument in filter "
       "expression"},
      {"LASTAUTOINC(1)",
       "Type mismatch between LASTAUTOINC function and table name function argument in filter "
       "expression"},
      {"LASTAUTOINC(Name)",
       "LASTAUTOINC table name function argument must be a string constant in filter expression"},
      {"Age LIKE 'a%'", "Type mismatch between LIKE operator and expression 'Age' in filter expression"},
      {"Name NOT LIKE 5", "Type mismatch between NOT LIKE operator and expression '5' in filter expression"},
      {"Age IN (1, 'x')", "Type mismatch between IN operator and expression 'x' in filter expression"},
      {"Born BETWEEN '2001-01-01' AND 'soon'",
       "Date, time, or timestamp expression expected, instead found 'soon' in filter expression"},
      {"CAST(Name AS CHAR(251))",
       "Length argument must be an integer greater than 0 and less than or equal to 250 in filter "
       "expression"},
      {"CAST(Name AS CHAR(0))",
       "Length argument must be an integer greater than 0 and less than or equal to 250 in filter "
       "expression"},
      {"CAST(Name AS CHAR(1.5))", "Length argument must be an integer in filter expression"},
      {"CAST(Age AS DECIMAL(10, 5))",
       "Scale argument must be an integer less than or equal to 4 but greater than or equal to 0 "
       "for the BCD data type filter expression"},
      {"CAST(Name AS BLOB(1, 4))",
       "BLOB type argument must be an integer with a value of 1,2,3,5, or 7 in filter expression"},
      {"CAST(Age AS DATE)", "Type mismatch between column 'Age' and AS argument in filter expression"},
      {"CAST(5 AS BOOLEAN)", "Type mismatch between constant '5' and AS argument in filter expression"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Parsing stays outside the lambda so that an error raised by the parser is not mistaken for
    // the expected type rejection.
    ExpTree tree = Parse(c.text, &table);
    RaisedError e = CatchEngineError([&] {
      ResolveExpressionTypes(KORVAX_INVALIDFILTER, "DB", "T", "filter expression", tree.get(),
                             nullptr, &table, &FakeTable::Resolve, false, true);
    });
    EXPECT_EQ(e.code, KORVAX_INVALIDFILTER);
    // The whole message is compared, so wording, quotes and spacing are all part of the contract.
    EXPECT_EQ(e.extra, c.message);
  }
}

// Uses a code, names and clause text that differ from those in the table above, which shows that
// they come from the caller's arguments and are not fixed in the resolver.
TEST_F(ExpressionTypesTest, RejectionCarriesTheContextAndTheSqlCode) {
  ExpTree tree = Parse("Age = Name", &table);
  try {
    ResolveExpressionTypes(KORVAX_SQLPARSE, "Sales", "Orders", "WHERE or JOIN clause", tree.get(),
                           nullptr, &table, &FakeTable::Resolve, true, true);
    // Without this line the test would pass silently if resolution stopped raising the error.
    FAIL() << "no error";
  } catch (const EKORVAXEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORVAX_SQLPARSE);
    // The database name is read back from context slot 2, the table name from slot 3 and the
    // finished message from slot 6. Code that reports errors by slot number depends on these
    // positions.
    EXPECT_EQ(GetLastErrorContextItem(2), "Sales");
    EXPECT_EQ(GetLastErrorContextItem(3), "Orders");
    EXPECT_EQ(GetLastErrorContextItem(6),
              "Type mismatch between column 'Age' and column 'Name' in WHERE or JOIN clause");
  }
}

// The loop covers all the table's columns, including the memo, graphic and bytes ones, in three
// forms each. Types that other operators refuse must therefore still accept a NULL on the right,
// and the result is a boolean in each case.
TEST_F(ExpressionTypesTest, NullLiteralOnTheRightIsAcceptedForEveryComparableColumn) {
  for (const ColumnDef& c : table.columns) {
    for (const char* form : {" IS NULL", " = NULL", " IS NOT NULL"}) {
      ExpTree tree = Typed(c.name + form, table);
      EXPECT_EQ(tree->DataType, ftBoolean) << c.name << form;
    }
  }
}

// String sizes show how the terminator is counted: Name + Name gives 21 + 21 - 1 = 41, Name +
// Notes gives 21 + 8 - 1 = 28, and CHAR(250) gives 251, while BYTES(3) stays at 3 because it has
// no terminator. Strings in COALESCE take the longest size, 31 for Mid, wherever it stands in the
// list. With Name before Notes the result stays a string of 21 and does not become a memo.
TEST_F(ExpressionTypesTest, ResultTypesOfTypedTrees) {
  struct Case {
    const char* text;
    // A type of 0 means that the tree has no type yet, as for 1 + NULL, where size and scale are 0
    // too. The subtype separates memo from graphic blobs and marks money: Amount + Age keeps
    // fstMoney, while Age - Amount comes out as a plain float.
    std::uint8_t type, sub;
    std::int32_t size;
    // The scale matters for BCD results. Price + Age and Price / Age keep the column's scale of 2,
    // DECIMAL(10, 3) sets 3, and Price * 1.5 leaves BCD for a float, so its scale is 0.
    std::uint8_t scale;
  } cases[] = {
      {"1 + NULL", 0, 0, 0, 0},
      {"Small + Small", ftInteger, 0, 4, 0},
      {"Age + Big", ftLargeInt, 0, 8, 0},
      {"Price + Age", ftBCD, 0, 34, 2},
      {"Price * 1.5", ftFloat, 0, 8, 0},
      {"Age / Age", ftFloat, 0, 8, 0},
      {"Price / Age", ftBCD, 0, 34, 2},
      {"Amount + Age", ftFloat, fstMoney, 8, 0},
      {"Age - Amount", ftFloat, 0, 8, 0},
      {"Born - Born", ftInteger, 0, 4, 0},
      {"Stamp - Born", ftInteger, 0, 4, 0},
      {"Born + 1", ftDate, 0, 4, 0},
      {"Name + Name", ftString, 0, 41, 0},
      {"Name + Notes", ftBlob, fstMemo, 28, 0},
      {"-Price", ftBCD, 0, 34, 2},
      {"UPPER(Notes)", ftBlob, fstMemo, 8, 0},
      {"LOWER(Name)", ftString, 0, 21, 0},
      {"SUBSTRING(Notes FROM 2)", ftBlob, fstMemo, 8, 0},
      {"COUNT(*)", ftInteger, 0, 4, 0},
      {"MAX(Price)", ftBCD, 0, 34, 2},
      {"POS('a' IN Name)", ftInteger, 0, 4, 0},
      {"TEXTOCCURS('a' IN Notes)", ftInteger, 0, 4, 0},
      {"EXTRACT(DAY FROM Stamp)", ftInteger, 0, 4, 0},
      {"ABS(Small)", ftSmallInt, 0, 2, 0},
      {"ROUND(Amount TO 32)", ftFloat, 0, 8, 0},
      {"COALESCE(Short, Name, Mid)", ftString, 0, 31, 0},
      {"COALESCE(Mid, Short, Name)", ftString, 0, 31, 0},
      {"COALESCE(Name, Notes)", ftString, 0, 21, 0},
      {"COALESCE(NULL, NULL, 3)", ftInteger, 0, 4, 0},
      {"IFNULL(Age, 1, 2)", ftInteger, 0, 4, 0},
      {"CAST(Name AS CHAR(250))", ftString, 0, 251, 0},
      {"CAST(Age AS BYTES(3))", ftBytes, 0, 3, 0},
      {"CAST(Age AS DECIMAL(10, 3))", ftBCD, 0, 34, 3},
      {"CAST(Name AS BLOB(1, 5))", ftBlob, fstGraphic, 21, 0},
      {"CAST(Name AS MEMO)", ftBlob, fstMemo, 21, 0},
      {"CAST(NULL AS INTEGER)", ftInteger, 0, 4, 0},
      {"CAST(Small AS BOOLEAN)", ftBoolean, 0, 2, 0},
      {"CAST(Name AS BOOLEAN)", ftBoolean, 0, 2, 0},
      {"Name LIKE 'a%'", ftBoolean, 0, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ExpTree tree = Typed(c.text, table);
    EXPECT_EQ(tree->DataType, c.type);
    EXPECT_EQ(tree->SubType, c.sub);
    EXPECT_EQ(tree->DataSize(), c.size);
    EXPECT_EQ(tree->Scale, c.scale);
  }
}

// SUM and RUNSUM widen a 4-byte unsigned column to an 8-byte integer and AVG turns it into a
// float, while MIN and MAX keep the argument's own type and size. MIN and MAX therefore accept
// strings and booleans, which the adding functions refuse, but blobs and bytes are refused by both
// groups.
TEST_F(ExpressionTypesTest, AggregateArgumentsAndResultTypes) {
  std::vector<ColumnDef> columns = Columns();
  // The unsigned column goes into a local copy, so the fixture's table and the tests that loop
  // over it stay unchanged.
  columns.push_back({"U", ftUInt32, 0, 4});
  FakeTable withUnsigned{columns};
  struct Case {
    const char* text;
    // Rows with false here leave the remaining fields at zero; the rejection branch does not read
    // them.
    bool accepted;
    std::uint8_t type, sub;
    std::int32_t size;
  } cases[] = {
      {"SUM(U)", true, ftLargeInt, 0, 8},
      {"RUNSUM(U)", true, ftLargeInt, 0, 8},
      {"AVG(U)", true, ftFloat, 0, 8},
      {"MIN(U)", true, ftUInt32, 0, 4},
      {"MAX(U)", true, ftUInt32, 0, 4},
      {"MIN(Name)", true, ftString, 0, 21},
      {"MAX(Smith)", true, ftString, 0, 31},
      {"MIN(Active)", true, ftBoolean, 0, 2},
      {"MAX(Active)", true, ftBoolean, 0, 2},
      {"SUM(Name)", false, 0, 0, 0},
      {"AVG(Name)", false, 0, 0, 0},
      {"RUNSUM(Name)", false, 0, 0, 0},
      {"SUM(Active)", false, 0, 0, 0},
      {"AVG(Active)", false, 0, 0, 0},
      {"MIN(Notes)", false, 0, 0, 0},
      {"MAX(Pic)", false, 0, 0, 0},
      {"MAX(Raw)", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.accepted) {
      ExpTree tree = Typed(c.text, withUnsigned);
      EXPECT_EQ(tree->DataType, c.type);
      EXPECT_EQ(tree->SubType, c.sub);
      EXPECT_EQ(tree->DataSize(), c.size);
      continue;
    }
    ExpTree tree = Parse(c.text, &withUnsigned);
    RaisedError e = CatchEngineError([&] {
      ResolveExpressionTypes(KORVAX_INVALIDFILTER, "DB", "T", "filter expression", tree.get(),
                             nullptr, &withUnsigned, &FakeTable::Resolve, false, true);
    });
    EXPECT_EQ(e.code, KORVAX_INVALIDFILTER);
    // Searches for the part of the message after the function name, so one check fits SUM, AVG,
    // RUNSUM, MIN and MAX alike.
    EXPECT_NE(e.extra.find("aggregate function must contain a numeric"), std::string::npos)
        << e.extra;
  }
}

// Calls CheckCastArguments directly on a bare node, which covers the case of a cast type without a
// value, something a parsed CAST text would not give.
TEST_F(ExpressionTypesTest, DataTypeNodesWithoutLengthTakeTheValueSizeOrTen) {
  for (std::uint8_t type : {std::uint8_t(ftString), std::uint8_t(ftBytes)}) {
    TExpToken node;
    node.DataType = type;
    CheckCastArguments(KORVAX_SQLPARSE, "", "", node, "source columns");
    EXPECT_EQ(node.DataSize(), 10);
    TExpToken value;
    // The node already has size 10 from the first call. Getting 7 from the second shows that the
    // value's size replaces that default and that an earlier result is not kept.
    value.SetDataSize(7);
    node.SetArgument(0, &value);
    CheckCastArguments(KORVAX_SQLPARSE, "", "", node, "source columns");
    EXPECT_EQ(node.DataSize(), 7);
    // value is declared after node and so is destroyed first. Clearing the list keeps node from
    // still pointing at it when node's own destructor runs.
    node.Arguments.clear();
  }
}

// A quoted text that matches a column name may be bound as that column. 'Jones' matches nothing
// and stays a constant, so 'Name' on the left becomes the column. In the Dump text b3 stands for
// the = operator, col: marks a column, and quotes mark a string constant.
TEST_F(ExpressionTypesTest, StringConstantsNameColumnsUnlessBothSidesDo) {
  ExpTree a = Typed("'Name' = 'Jones'", table);
  EXPECT_EQ(Dump(a.get()), "b3(col:Name,'Jones')");
  // The flag keeps a record that this column node began as a quoted text, which the node kind
  // alone no longer shows.
  EXPECT_EQ(a->Left->FromStringConstant, 1);
  // Both texts name columns: the right one is the constant again.
  ExpTree b = Typed("'Name' = 'Smith'", table);
  EXPECT_EQ(Dump(b.get()), "b3(col:Name,'Smith')");
  // Size 6 is the five letters of Smith plus the terminator. A size of 31 here would mean that the
  // node had kept the size of the column Smith after turning back into a constant.
  EXPECT_EQ(b->Right->DataSize(), 6);
  // Without string-as-column both stay constants; '' and '*' never name one.
  EXPECT_EQ(Dump(Typed("'Name' = 'Smith'", table, false, false).get()), "b3('Name','Smith')");
  ExpTree c = Typed("Name = ''", table);
  EXPECT_EQ(c->Right->Kind, ekConstant);
  // The empty text stays a constant but is marked as null, so the comparison is typed with a null
  // operand on its right.
  EXPECT_EQ(c->Right->IsNull, 1);
  ExpTree star = Typed("Name = '*'", table);
  EXPECT_EQ(star->Right->Kind, ekConstant);
}

// Text is converted on whichever side it stands, and inside IN lists too, taking the type of the
// operand it is compared with. A date is held as a 32-bit day number and a time as milliseconds
// since midnight.
TEST_F(ExpressionTypesTest, DateTextsBecomeValuesOfTheOtherOperandsType) {
  ExpTree tree = Typed("Born = '2001-02-03'", table);
  // Checked with ASSERT because reading the value as a 32-bit number has no meaning if the node
  // still holds text.
  ASSERT_EQ(tree->Right->DataType, ftDate);
  std::int32_t day = 0;
  ASSERT_TRUE(TryEncodeDayNumber(2001, 2, 3, day));
  EXPECT_EQ(ValueAs<std::int32_t>(*tree->Right), day);
  ExpTree left = Typed("'12:30' < At", table);
  EXPECT_EQ(left->Left->DataType, ftTime);
  // 12:30 is 750 minutes, times 60000 gives 45,000,000 milliseconds.
  EXPECT_EQ(ValueAs<std::int32_t>(*left->Left), (12 * 60 + 30) * 60000);
  ExpTree in = Typed("Stamp IN ('2001-02-03 10:00', NULL)", table);
  // Arguments[0] is the tested value Stamp, so the first list entry is at index 1. The NULL in the
  // same list must not stop the text from being converted.
  EXPECT_EQ(in->Arguments[1]->DataType, ftTimeStamp);
  EXPECT_EQ(in->Arguments[1]->DataSize(), 8);
}

// A boolean standing alone as a condition becomes a comparison with TRUE, so that conditions end
// in comparisons. The wrapping happens at the operand itself: inside NOT, and on one side of AND,
// where Age > 1 is already a comparison and stays as it is. A boolean that is already compared, as
// in Active = FALSE, is not wrapped again.
TEST_F(ExpressionTypesTest, LoneBooleansInConditionsAreComparedWithTrue) {
  // The third argument of Typed turns the rule on. The temporary tree lives until the end of the
  // full statement, so the pointer passed to Dump stays valid.
  EXPECT_EQ(Dump(Typed("Active", table, true).get()), "b3(col:Active,bool:1)");
  EXPECT_EQ(Dump(Typed("NOT Active", table, true).get()), "u9(b3(col:Active,bool:1))");
  EXPECT_EQ(Dump(Typed("Active AND Age > 1", table, true).get()),
            "b10(b3(col:Active,bool:1),b5(col:Age,i32:1))");
  EXPECT_EQ(Dump(Typed("Active = FALSE", table, true).get()), "b3(col:Active,bool:0)");
  EXPECT_EQ(Dump(Typed("Active", table, false).get()), "col:Active");
  ExpTree cast = Typed("CAST(Name AS BOOLEAN)", table, true);
  EXPECT_EQ(Dump(cast.get()), "b3(f54[t4](col:Name),bool:1)");
  // The wrapped copy owns the arguments and is their parent.
  EXPECT_EQ(cast->Left->Arguments[0]->Parent, cast->Left);
  EXPECT_EQ(cast->Left->Parent, cast.get());
}

// A query passed as owner records the named table in its function tables, and the node points at
// that entry. With a table as owner the same function is typed but its SourceTable stays null, so
// users of the node must allow for both.
TEST_F(ExpressionTypesTest, LastAutoIncAddsASourceTableOnlyForAQueryOwner) {
  FakeStatement statement;
  TDataQuery& query = statement.AddQuery(statement.NewQuery());
  ExpTree tree = Parse("LASTAUTOINC('C:\\data\\Orders.DAT')", &table);
  // The query takes the place where other tests pass the table, and the resolver callback is null.
  ResolveExpressionTypes(KORVAX_SQLPARSE, "", "", "source columns", tree.get(), nullptr, &query,
                         nullptr, false, true);
  FakeQuery& q = statement.Query(0);
  // ASSERT ends the test on a wrong count, since the next lines index the first entry.
  ASSERT_EQ(q.functionTables.size(), 1u);
  EXPECT_EQ(q.functionTables[0]->tableName, "C:\\data\\Orders.DAT");
  EXPECT_EQ(tree->SourceTable, q.functionTables[0].get());

  ExpTree filter = Typed("LASTAUTOINC('Orders') > 0", table);
  EXPECT_EQ(filter->Left->SourceTable, nullptr);
}

// A sub-query double with a configurable column count and binding.
class ColumnsQuery : public FakeQuery {
 public:
  ColumnsQuery(FakeStatement& s, int columns, bool binds) : FakeQuery(s), columns_(columns), binds_(binds) {}
  // A count above 1 must be rejected, because the IN comparison needs a single value from each
  // row.
  int ResultColumnCount() const override { return columns_; }
  // Stands in for binding the sub-select's column: on success it writes a 4-byte integer type into
  // the node, and on failure it returns false with the node untouched, which the resolver reports
  // as an invalid column name.
  bool ResolveColumnToken(TExpToken& node) override {
    if (!binds_) return false;
    node.DataType = ftInteger;
    node.SetDataSize(4);
    return true;
  }

 private:
  int columns_;
  bool binds_;
};

// The node is put together by hand, with the compared value as argument 0 and the sub-select as
// argument 1. The last case binds well but compares the string Name with an integer column, so the
// type check after binding rejects it and quotes the node's own text, SELECT.
TEST_F(ExpressionTypesTest, SubSelectsBindTheirSingleColumn) {
  FakeStatement statement;
  struct Case {
    int columns;
    bool binds;
    const char* left;
    const char* message;  // empty: accepted
  } cases[] = {
      {1, true, "Age", ""},
      {2, true, "Age", "More than 1 column for sub-select  specified in filter expression"},
      {1, false, "Age",
       "Invalid column name '' or table correlation name '' specified in filter expression"},
      {1, true, "Name", "Type mismatch between IN operator and expression 'SELECT' in filter expression"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Declared before the tree so that it outlives it; the sub-select node keeps a plain pointer
    // to this query.
    ColumnsQuery query(statement, c.columns, c.binds);
    ExpTree tree = NewExpTree();
    tree->Kind = ekPredicate;
    tree->Code = ecInSelect;
    tree->Text = "IN";
    ExpTree value = Parse(c.left, &table);
    // release() hands the parsed value over to the tree, which leaves one owner for the node.
    tree->SetArgument(0, value.release());
    TExpToken* sel = NewExpToken();
    sel->Kind = ekSubSelect;
    sel->Text = "SELECT";
    sel->SubQuery = &query;
    tree->SetArgument(1, sel);
    auto run = [&] {
      ResolveExpressionTypes(KORVAX_INVALIDFILTER, "", "", "filter expression", tree.get(), nullptr,
                             &table, &FakeTable::Resolve, true, true);
    };
    // An empty message marks the accepted case, which runs without the catcher so that an
    // unexpected error fails the test.
    if (*c.message) {
      EXPECT_EQ(CatchEngineError(run).extra, c.message);
    } else {
      run();
      EXPECT_EQ(sel->DataType, ftInteger);
      EXPECT_EQ(tree->DataType, ftBoolean);
    }
  }
}

// The tree is NOT at the root, OR on its left, and below that the > and = comparisons. Several
// predicates look upwards from the node they are given, so their answer depends on where it stands
// in the tree.
TEST_F(ExpressionTypesTest, TreePredicates) {
  ExpTree t = Typed("NOT (Age > 1 OR UPPER(Name) = 'A')", table);
  EXPECT_TRUE(ExpressionHasColumns(t.get()));
  EXPECT_FALSE(ExpressionHasColumns(Typed("1 + 2", table).get()));
  EXPECT_FALSE(IsNegatedExpression(t.get()));  // NOT over OR
  // The OR node counts as negated because it sits directly under NOT, whereas the NOT node itself
  // does not.
  EXPECT_TRUE(IsNegatedExpression(t->Left));
  // The search goes from left to right, so Age is found before the Name inside UPPER.
  EXPECT_EQ(FindFirstColumnToken(t.get())->ColumnName, "Age");
  EXPECT_TRUE(HasNotOperator(t.get()));
  // Here the NOT is two levels above the comparison, so this check climbs past the direct parent.
  EXPECT_TRUE(HasNotOperator(t->Left->Left));  // '>' under OR under NOT
  EXPECT_FALSE(HasNotOperator(Typed("Age > 1", table).get()));
  // SUM is found below the + node, so the whole tree is searched; ABS is a function too but does
  // not count as an aggregate.
  EXPECT_TRUE(ExpressionHasAggregates(Typed("1 + SUM(Age)", table).get()));
  EXPECT_FALSE(ExpressionHasAggregates(Typed("1 + ABS(Age)", table).get()));
}

}  // namespace
}  // namespace korvax::testing
