/*
 * Checks how expression text becomes a token tree, and what error comes out when it does not. Text
 * goes into a parser owned by a statement or cursor double; a first NextToken loads the current
 * token, a parse method then works forward from it, and the result is compared as a compact dump
 * or node by node. Failing texts are compared by error code and complete message. Tests that use
 * the fixture's statement share its parser, sub-query list and parameter list between the parses
 * of one test, so indexes and counts carry on from one parse to the next.
 */
#include "engine/library/expression_parser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "code_page_scope.h"
#include "exp_test_support.h"
#include "platform/codepage.h"

namespace korvax::testing {
namespace {

// The permissions a full SQL statement grants. Cases that expect a refusal pass 0, a single flag,
// or this value with one bit taken out, as in kSql & ~AllowSubSelects.
constexpr std::uint8_t kSql = AllowAggregates | AllowAllColumns | AllowExtendedPredicates |
                              AllowParameters | AllowSubSelects;

// The statement double lives as long as one test, because gtest builds a new fixture object for
// each test. Trees built inside Parse are released before it returns; tests that look at nodes
// drive the parser themselves and hold on to the tree.
class ExpressionParserTest : public PoolBalanceTest {
 protected:
  // Parses text as an SQL expression of the statement double and returns the
  // tree's compact form, with "|rest" when tokens remain.
  std::string Parse(const std::string& text, std::uint8_t flags = kSql) {
    // SetText loads no token, so NextToken has to run before ParseExpression, which starts from
    // the current token. Without it the parse would not begin at the first token of the new text.
    TExpressionParser& p = statement_.parser;
    p.SetText(text);
    p.NextToken();
    ExpTree tree = p.ParseExpression(flags);
    std::string out = Dump(tree.get());
    // Only the token at which the parse stopped is added, not the whole remaining text: "12 x, 3"
    // gives "i32:12|x" and "a = b = c" gives "b3(col:a,col:b)|=". A case without a bar therefore
    // also proves that the text was used up.
    if (!p.TokenKindIs(tkEnd)) out += "|" + p.TokenText();
    return out;
  }
  // Drops the dump and keeps the caught error. The tree or the partly built nodes are gone by the
  // time the caller sees the result, so its checks can look at what a failed parse leaves behind
  // in statement_.
  RaisedError ParseError(const std::string& text, std::uint8_t flags = kSql) {
    return CatchEngineError([&] { Parse(text, flags); });
  }

  // Sub-queries and parameters collect here over successive parses. A test that counts them must
  // either clear the list or reckon with what earlier parses added.
  FakeStatement statement_;
};

// In a shape, b, u and p stand before the code of a binary, unary or predicate node and f before
// that of a function, whose data type follows as [tN]. The operands come in parentheses in tree
// order, so "b17(i32:12,i32:3)" is 12+3. The numbers are the parser's own codes; renumbering them
// breaks these strings.
struct ShapeCase {
  const char* text;
  std::uint8_t flags;
  const char* shape;
};

// One statement parser takes the whole table in turn, so this also shows that SetText starts
// afresh after a text that stopped early, such as "a = b = c", where the second "=" is left over
// because comparisons do not chain.
TEST_F(ExpressionParserTest, ExpressionTextsParseToTheirTrees) {
  // Integer literals widen with their value: 2147483647 still fits 32 bits, 2147483648 becomes
  // i64, and twenty nines exceed 64 bits and become a float. Precedence shows in the nesting: in
  // "a + b * c - d / e" the products are built first, then the sum, then the difference around it.
  // NOT is taken once as an operator, so in "NOT NOT x" the second one becomes a column name and x
  // is left over. IS NULL turns into an equality with a null literal, and IS NOT NULL into an
  // inequality.
  const ShapeCase cases[] = {
      // literals
      {"'it''s'", kSql, "'it's'"},
      {"\"say \"\"hi\"\"\"", kSql, "'say \"hi\"'"},
      {"''''", kSql, "'''"},
      {"''", kSql, "null1"},
      {"#65", kSql, "'A'"},
      {"12", kSql, "i32:12"},
      {"2147483647", kSql, "i32:2147483647"},
      {"2147483648", kSql, "i64:2147483648"},
      {"99999999999999999999", kSql, "f:1e+20"},
      {"1e-3", kSql, "f:0.001"},
      {".5", kSql, "f:0.5"},
      {"1.5E+2", kSql, "f:150"},
      {"TRUE", kSql, "bool:1"},
      {"false", kSql, "bool:0"},
      {"NULL", kSql, "null"},
      {"?", kSql, "?"},
      // columns and correlation names
      {"[Order Date]", kSql, "col:Order Date"},
      {"[a]b", kSql, "col:a|b"},
      {"c.Name", kSql, "col:c.Name"},
      {"'C:\\data\\Items.dat'.Qty", kSql, "col:Items.Qty"},
      {"t.[a b]", kSql, "col:t.a b"},
      {"t.*", kSql, "col:t.*"},
      {"t.5", kSql, "col:t|.5"},
      {"*", kSql, "col:*"},
      // operators and precedence
      {"12+3", kSql, "b17(i32:12,i32:3)"},
      {"a + b * c - d / e", kSql, "b18(b17(col:a,b19(col:b,col:c)),b20(col:d,col:e))"},
      {"-a * +b", kSql, "b19(u15(col:a),u16(col:b))"},
      {"a || b", kSql, "b17(col:a,col:b)"},
      {"(a + b) * c", kSql, "b19(b17(col:a,col:b),col:c)"},
      {"a = 1 OR b = 2 AND NOT c > 3", kSql, "b11(b3(col:a,i32:1),b10(b3(col:b,i32:2),u9(b5(col:c,i32:3))))"},
      {"a<>b", kSql, "b4(col:a,col:b)"},
      {"a < > b", kSql, "b4(col:a,col:b)"},
      {"a</**/>b", kSql, "b4(col:a,col:b)"},
      {"a <= b", kSql, "b8(col:a,col:b)"},
      {"a >= b", kSql, "b7(col:a,col:b)"},
      {"a < b", kSql, "b6(col:a,col:b)"},
      {"a > b", kSql, "b5(col:a,col:b)"},
      {"a = b = c", kSql, "b3(col:a,col:b)|="},
      {"NOT NOT x", kSql, "u9(col:NOT)|x"},
      {"a IS NULL", kSql, "b3(col:a,null)"},
      {"a IS NOT NULL", kSql, "b4(col:a,null)"},
      // predicates
      {"Name LIKE 'A%'", kSql, "p32(col:Name,'A%')"},
      {"Name NOT LIKE 'A%'", kSql, "p43(col:Name,'A%')"},
      {"Qty BETWEEN 1 AND 5", kSql, "p41(col:Qty,i32:1,i32:5)"},
      {"Qty NOT BETWEEN 1 AND 5 AND x", kSql, "b10(p42(col:Qty,i32:1,i32:5),col:x)"},
      {"Qty IN (1, 2, 3)", kSql, "p33(col:Qty,i32:1,i32:2,i32:3)"},
      {"Qty NOT IN (1)", kSql, "p44(col:Qty,i32:1)"},
      {"UPPER(Name) = 'A' AND Qty BETWEEN 1 AND 5", AllowExtendedPredicates,
       "b10(b3(f36[t1](col:Name),'A'),p41(col:Qty,i32:1,i32:5))"},
      {"x IN (SELECT y FROM t)", kSql, "p34(col:x,sel)"},
      {"x NOT IN (SELECT y FROM t) OR z", kSql, "b11(p45(col:x,sel),col:z)"},
      // functions
      {"COUNT(*)", kSql, "f25[t0](col:*)"},
      {"sum(Qty * 2)", kSql, "f23[t0](b19(col:Qty,i32:2))"},
      {"RUNSUM(a) + AVG(b) + MIN(c) + MAX(d)", kSql,
       "b17(b17(b17(f24[t0](col:a),f28[t0](col:b)),f26[t0](col:c)),f27[t0](col:d))"},
      {"LOWER(a)", kSql, "f37[t1](col:a)"},
      {"LENGTH(a)", kSql, "f53[t6](col:a)"},
      {"ABS(a)", kSql, "f67[t0](col:a)"},
      {"SUBSTRING(a FROM 2)", kSql, "f46[t1](col:a,i32:2)"},
      {"SUBSTRING(a FROM 2 FOR 3)", kSql, "f46[t1](col:a,i32:2,i32:3)"},
      {"REPLACE('x' WITH 'y' IN a)", kSql, "f47[t1]('x','y',col:a)"},
      {"POS('x' IN a)", kSql, "f48[t6]('x',col:a)"},
      {"OCCURS('x' IN a)", kSql, "f49[t6]('x',col:a)"},
      {"TRIM(LEADING ' ' FROM a)", kSql, "f50[t1](' ',col:a)"},
      {"TRIM(TRAILING '0' FROM a)", kSql, "f51[t1]('0',col:a)"},
      {"TRIM(BOTH 'x' FROM a)", kSql, "f52[t1]('x',col:a)"},
      {"EXTRACT(YEAR FROM d)", kSql, "f55[t6](col:d)"},
      {"EXTRACT(SECOND FROM d)", kSql, "f63[t6](col:d)"},
      {"CAST(a AS INTEGER)", kSql, "f54[t6](col:a)"},
      {"CAST(a AS CHAR(10))", kSql, "f54[t1](col:a,i32:10)"},
      {"CAST(a AS DECIMAL(10,2))", kSql, "f54[t8](col:a,i32:10,i32:2)"},
      {"ROUND(1.5 TO 2)", kSql, "f68[t7](f:1.5,i32:2)"},
      {"IF(a > 1 THEN 'x' ELSE 'y')", kSql, "f64[t0](b5(col:a,i32:1),'x','y')"},
      {"IF(a OR b, 1, 2)", kSql, "f64[t0](b11(col:a,col:b),i32:1,i32:2)"},
      {"IFNULL(a, 1, 2)", kSql, "f66[t0](col:a,i32:1,i32:2)"},
      {"COALESCE(a, b, 'c')", kSql, "f65[t0](col:a,col:b,'c')"},
      {"TEXTSEARCH('w' IN Notes)", kSql, "f69[t4]('w',col:Notes)"},
      {"TEXTOCCURS('w' IN Notes)", kSql, "f70[t12]('w',col:Notes)"},
      {"LASTAUTOINC('Items')", kSql, "f71[t6]('Items')"},
      {"IDENT_CURRENT('Items')", kSql, "f72[t6]('Items')"},
      // function names are taken in any case; names that only resemble one are columns
      {"upper(a)", kSql, "f36[t1](col:a)"},
      {"Coalesce(a, b)", kSql, "f65[t0](col:a,col:b)"},
      {"ident_Current('Items')", kSql, "f72[t6]('Items')"},
      {"textOccurs('w' IN Notes)", kSql, "f70[t12]('w',col:Notes)"},
      {"Null", kSql, "null"},
      {"Absolute + Pos1 + IFNUL + Nulls + TRIMS + CURRENT_DAT", kSql,
       "b17(b17(b17(b17(b17(col:Absolute,col:Pos1),col:IFNUL),col:Nulls),col:TRIMS),col:CURRENT_DAT)"},
      // a filter stops at the first token it cannot use
      {"a = 1 b", AllowExtendedPredicates, "b3(col:a,i32:1)|b"},
  };
  // The text is streamed into the failure message because the cases share one source line and
  // could not be told apart otherwise.
  for (const ShapeCase& c : cases) EXPECT_EQ(Parse(c.text, c.flags), c.shape) << c.text;
}

// A literal that a list separator follows is the whole operand; any other
// token after it (blanks and comments aside) goes on into the grammar.
TEST_F(ExpressionParserTest, LiteralsEndTheOperandOnlyBeforeASeparator) {
  const ShapeCase cases[] = {
      {"12, 3", kSql, "i32:12|,"},
      {"12)", kSql, "i32:12|)"},
      {"12 \r\n\t)", kSql, "i32:12|)"},
      {"2147483648, 1", kSql, "i64:2147483648|,"},
      {"1.5E+2,", kSql, "f:150|,"},
      {"'it''s' , 'x'", kSql, "'it's'|,"},
      {"'', 1", kSql, "null1|,"},
      {"12 /* , */ + 3, 4", kSql, "b17(i32:12,i32:3)|,"},
      {"12 /**/, 4", kSql, "i32:12|,"},
      {"12 + 3, 4", kSql, "b17(i32:12,i32:3)|,"},
      {"12 * 3)", kSql, "b19(i32:12,i32:3)|)"},
      {"12 / 3 - 1)", kSql, "b18(b20(i32:12,i32:3),i32:1)|)"},
      {"'x' || 'y', 1", kSql, "b17('x','y')|,"},
      {"12 = 3, 1", kSql, "b3(i32:12,i32:3)|,"},
      {"12 <> 3)", kSql, "b4(i32:12,i32:3)|)"},
      {"12 IS NULL)", kSql, "b3(i32:12,null)|)"},
      {"'a' LIKE 'a%', 1", kSql, "p32('a','a%')|,"},
      {"1 BETWEEN 0 AND 2)", kSql, "p41(i32:1,i32:0,i32:2)|)"},
      {"1 IN (1, '2', 3.5), 0", kSql, "p33(i32:1,i32:1,'2',f:3.5)|,"},
      {"1 OR 0, 1", kSql, "b11(i32:1,i32:0)|,"},
      {"1 AND 0)", kSql, "b10(i32:1,i32:0)|)"},
      {"'Items'.Qty, 1", kSql, "col:Items.Qty|,"},
      {"-12, 3", kSql, "u15(i32:12)|,"},
      {"(12), 3", kSql, "i32:12|,"},
      {"12 x, 3", kSql, "i32:12|x"},
  };
  // Here the bar in the shape is the point of the test: the separator must still be the current
  // token, so that a caller reading an argument list can see it.
  for (const ShapeCase& c : cases) EXPECT_EQ(Parse(c.text, c.flags), c.shape) << c.text;
}

// Node texts are checked apart from the shapes because the dump shows operator codes, not the
// words they were written with. Each parse needs its own SetText and NextToken pair.
TEST_F(ExpressionParserTest, NodeTextsKeepOperatorsKeywordsAndNames) {
  statement_.parser.SetText("a < > b");
  statement_.parser.NextToken();
  // The text keeps the blank between the two characters, although the node gets the same code as
  // "<>".
  EXPECT_EQ(statement_.parser.ParseExpression(kSql)->Text, "< >");
  statement_.parser.SetText("x NOT BETWEEN 1 AND 2");
  statement_.parser.NextToken();
  EXPECT_EQ(statement_.parser.ParseExpression(kSql)->Text, "NOT BETWEEN");
  statement_.parser.SetText("a IS NOT NULL");
  statement_.parser.NextToken();
  // The tree is kept in a variable because several of its nodes are looked at; the child pointers
  // are valid only while it lives.
  ExpTree isNull = statement_.parser.ParseExpression(kSql);
  EXPECT_EQ(isNull->Text, "IS NOT NULL");
  EXPECT_EQ(isNull->Right->Text, "NULL");
  // A null literal carries no value bytes, while its text still holds the keyword.
  EXPECT_EQ(isNull->Right->DataSize(), 0);
  statement_.parser.SetText("Upper(x) || y");
  statement_.parser.NextToken();
  ExpTree concat = statement_.parser.ParseExpression(kSql);
  EXPECT_EQ(concat->Text, "||");
  EXPECT_EQ(concat->DataType, 1);  // from its left operand
  EXPECT_EQ(concat->Left->Text, "Upper");
  statement_.parser.SetText("#65");
  statement_.parser.NextToken();
  ExpTree a = statement_.parser.ParseExpression(kSql);
  // The node's text is the number without its "#", while its value is the character: the same
  // input dumps as 'A' in the shape table.
  EXPECT_EQ(a->Text, "65");
  // The size of a string value is its length plus one: 2 for the single character here and 3 for
  // 'ab' below.
  EXPECT_EQ(a->DataSize(), 2);
  statement_.parser.SetText("'ab'");
  statement_.parser.NextToken();
  EXPECT_EQ(statement_.parser.ParseExpression(kSql)->DataSize(), 3);
}

// The message is the complete extra text of the error. It ends in the name of the clause being
// parsed, which for the statement double reads "SQL statement".
struct ErrorCase {
  const char* text;
  std::uint8_t flags;
  const char* message;
};

// Messages are compared whole, so spacing, spelling and the quoted token all count. Changing a
// message in the parser means changing its row here.
TEST_F(ExpressionParserTest, WrongTextsGiveTheirMessages) {
  // The quoted symbol is the token at which the parse gave up, and it is empty at the end of the
  // text. Function names come out in capitals in most messages, as "lower(a" shows, but an
  // aggregate without its parenthesis is quoted as written: 'Sum'. A star inside COUNT needs its
  // own permission, so AllowAggregates alone refuses COUNT(*). "#99999999999" is too large for 32
  // bits and must get the range message instead of wrapping round to a small code.
  const ErrorCase cases[] = {
      {"1.2.3", kSql, "Constant '1.2.3' is not a valid number  in SQL statement"},
      {"12e", kSql, "Constant '12e' is not a valid number  in SQL statement"},
      {"#256", kSql, "Character constants (#) must be within the range of 0 to 255 in SQL statement"},
      {"#", kSql, "Character constants (#) must be within the range of 0 to 255 in SQL statement"},
      {"#99999999999", kSql, "Character constants (#) must be within the range of 0 to 255 in SQL statement"},
      {"x NOT NOT LIKE y", kSql, "Unknown or unexpected symbol 'NOT' in SQL statement"},
      {"x IS y", kSql, "Unknown or unexpected symbol 'y' found in SQL statement"},
      {"x IS NOT 1", kSql, "Unknown or unexpected symbol '1' found in SQL statement"},
      {"a =", kSql, "Unknown or unexpected symbol '' found in SQL statement"},
      {"a = )", kSql, "Unknown or unexpected symbol ')' found in SQL statement"},
      {"Qty BETWEEN 1 AND 5", 0,
       "Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in SQL statement"},
      {"Qty BETWEEN 1 5", kSql, "Expected AND operator in BETWEEN operator, instead found '5' in SQL statement"},
      {"Qty NOT BETWEEN 1 5", kSql,
       "Expected AND operator in NOT BETWEEN operator, instead found '5' in SQL statement"},
      {"Qty IN 1", kSql, "Expected left parentheses for IN operator, instead found '1' in SQL statement"},
      {"Qty NOT IN 1", kSql, "Expected left parentheses for NOT IN operator, instead found '1' in SQL statement"},
      {"Qty IN (1 2)", kSql, "Expected right parentheses after IN operator, instead found '2' in SQL statement"},
      {"Qty NOT IN (1", kSql, "Expected right parentheses after NOT IN operator, instead found '' in SQL statement"},
      {"x IN (SELECT y FROM t)", kSql & ~AllowSubSelects, "Sub-select queries are not allowed in SQL statement"},
      {"a | b", kSql,
       "Second concatenation symbol '|' expected after first concatentation symbol, instead found 'b' in SQL statement"},
      {"(a + b", kSql, "Right parentheses expected, instead found '' in SQL statement"},
      {"*", 0, "* (all columns) symbol is not allowed in SQL statement"},
      {"t.*", 0, "* (all columns) symbol is not allowed in SQL statement"},
      {"?", 0, "Parameters are not allowed in SQL statement"},
      {"t.+", kSql,
       "Symbol or string expression expected after table correlation name separator '.', instead found '+' in SQL statement"},
      {"FOO(1)", kSql, "Unknown or unexpected function 'FOO' found in SQL statement"},
      {"SUM(a)", 0, "Aggregate functions are not allowed in SQL statement"},
      {"COUNT(*)", AllowAggregates, "* (all columns) symbol is not allowed in SQL statement"},
      {"Sum a", kSql, "Left parentheses expected after aggregate function 'Sum', instead found 'a' in SQL statement"},
      {"SUM(a b", kSql, "Right parentheses expected after aggregate SUM function argument, instead found 'b' in SQL statement"},
      {"UPPER a", kSql, "Left parentheses expected after UPPER keyword, instead found 'a' in SQL statement"},
      {"lower(a", kSql, "Right parentheses expected after LOWER function argument, instead found '' in SQL statement"},
      {"LENGTH(a b)", kSql, "Right parentheses expected after LENGTH function argument, instead found 'b' in SQL statement"},
      {"ABS(a,", kSql, "Right parentheses expected after ABS function argument, instead found ',' in SQL statement"},
      {"SUBSTRING(a, 1)", kSql, "FROM keyword expected after first SUBSTRING function argument, instead found ',' in SQL statement"},
      {"SUBSTRING(a FROM 1 FOR 2", kSql, "Right parentheses expected after SUBSTRING function arguments, instead found '' in SQL statement"},
      {"REPLACE('a' 'b')", kSql, "WITH keyword expected after first REPLACE function argument, instead found 'b' in SQL statement"},
      {"REPLACE('a' WITH 'b' x)", kSql, "IN keyword expected after second REPLACE function argument, instead found 'x' in SQL statement"},
      {"POS('a', b)", kSql, "IN keyword expected after first POS function argument, instead found ',' in SQL statement"},
      {"OCCURS('a' IN b", kSql, "Right parentheses expected after OCCURS function arguments, instead found '' in SQL statement"},
      {"CAST(a INTEGER)", kSql, "AS keyword expected after first CAST function argument, instead found 'INTEGER' in SQL statement"},
      {"CAST(a AS INTEGER", kSql, "Right parentheses expected after CAST function arguments, instead found '' in SQL statement"},
      {"CAST(a AS FOO)", kSql, "SQL data type keyword expected, instead found 'FOO' in SQL statement"},
      {"TRIM('a' FROM b)", kSql, "LEADING, TRAILING, or BOTH keyword expected after TRIM keyword, instead found 'a' in SQL statement"},
      {"TRIM(BOTH 'a' b)", kSql, "FROM keyword expected after second TRIM function argument, instead found 'b' in SQL statement"},
      {"EXTRACT(CENTURY FROM d)", kSql,
       "YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, or SECOND keyword expected after EXTRACT keyword, instead found 'CENTURY' in SQL statement"},
      {"EXTRACT(DAY d)", kSql, "FROM keyword expected after second EXTRACT function argument, instead found 'd' in SQL statement"},
      {"ROUND(a TO 2", kSql, "Right parentheses expected after ROUND function arguments, instead found '' in SQL statement"},
      {"IF(a 1, 2)", kSql, "THEN keyword or comma expected after first IF function argument, instead found '1' in SQL statement"},
      {"IFNULL(a, 1 2)", kSql, "ELSE keyword or comma expected after second IFNULL function argument, instead found '2' in SQL statement"},
      {"COALESCE(a b)", kSql, "Expected right parentheses after COALESCE expression arguments, instead found 'b' in SQL statement"},
      {"TEXTSEARCH('a' b)", kSql, "IN keyword expected after first TEXTSEARCH function argument, instead found 'b' in SQL statement"},
      {"TEXTOCCURS('a' IN b c)", kSql, "Right parentheses expected after TEXTOCCURS function argument, instead found 'c' in SQL statement"},
      {"LASTAUTOINC 'x'", kSql, "Left parentheses expected after LASTAUTOINC keyword, instead found 'x' in SQL statement"},
      {"IDENT_CURRENT('x'", kSql, "Right parentheses expected after IDENT_CURRENT function argument, instead found '' in SQL statement"},
      {"CURRENT_DATE( 1", kSql,
       "Right parentheses expected after first CURRENT_DATE function parentheses, instead found '1' in SQL statement"},
      {"CURRENT_TIMESTAMP(x)", kSql,
       "Right parentheses expected after first CURRENT_TIMESTAMP function parentheses, instead found 'x' in SQL statement"},
      {"a /* open", kSql, "Missing ending comment slash and asterisk in SQL statement"},
      // unterminated literals show the text as if it ended one character early
      {"'abcd", kSql, "Missing single quote after 'ab' in SQL statement"},
      {"\"abcd", kSql, "Missing double quote after 'ab' in SQL statement"},
      {"[abcd", kSql, "Missing right bracket after 'ab' in SQL statement"},
      {"'", kSql, "Missing single quote after '' in SQL statement"},
  };
  for (const ErrorCase& c : cases) {
    // The failed parse leaves the shared parser somewhere inside the old text; the SetText of the
    // next case makes it usable again.
    RaisedError e = ParseError(c.text, c.flags);
    EXPECT_EQ(e.code, KORVAX_SQLPARSE) << c.text;
    EXPECT_EQ(e.extra, c.message) << c.text;
  }
}

TEST_F(ExpressionParserTest, FilterOwnerSetsCodeContextAndClause) {
  // Declared before the parser that gets its address, so it is destroyed after it.
  FakeCursorOwner cursor;
  TExpressionParser p(&cursor);
  // These three fields set the error's code, its table name and the closing words of its message.
  // They stay in force over later SetText calls, as the checks further down rely on.
  p.ErrorCode = KORVAX_INVALIDFILTER;
  p.ErrorTableName = "Items";
  p.ClauseName = "filter expression";
  p.SetText("a =");
  p.NextToken();
  try {
    p.ParseExpression(AllowExtendedPredicates);
    // FAIL leaves the test function at once, so a parse that wrongly succeeds does not run on into
    // the checks below.
    FAIL() << "no error";
  } catch (const EKORVAXEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORVAX_INVALIDFILTER);
    EXPECT_EQ(e.TableName(), "Items");
    // No database name was given to this parser, and the error has to report it as empty instead
    // of borrowing another field.
    EXPECT_EQ(e.DatabaseName(), "");
    EXPECT_EQ(e.ExtraText(), "Unknown or unexpected symbol '' found in filter expression");
  }
  // Cursors never parse sub-selects, whatever the flags say.
  p.SetText("x IN (SELECT y FROM t)");
  p.NextToken();
  // kSql contains AllowSubSelects, so the refusal must come from the kind of owner and not from
  // the flags.
  EXPECT_EQ(CatchEngineError([&] { p.ParseExpression(kSql); }).extra,
            "Sub-select queries are not allowed in filter expression");
  // Messages are cut to 255 characters.
  p.ClauseName = std::string(300, 'c');
  p.SetText("a =");
  p.NextToken();
  // The part before the clause name is 41 characters long, so with the 300 of the name the message
  // would have 341. The cut falls inside the clause name.
  EXPECT_EQ(CatchEngineError([&] { p.ParseExpression(AllowExtendedPredicates); }).extra.size(), 255u);
}

TEST_F(ExpressionParserTest, LexerTokensTextsAndMarks) {
  FakeCursorOwner owner;
  TExpressionParser p(&owner);
  // "<=" comes out as two tokens, because the lexer does not join operator characters; the grammar
  // does. This is what lets "a < > b" parse as one operator. A character code keeps its "#" in the
  // token text.
  p.SetText("Name1 [a b] 'q''t' #12 42 4.5e+3 .5 ( <= /* c */ ?\r\n _x");
  struct Tok {
    std::uint8_t kind;
    const char* text;
  };
  // Single characters use their own character code as the token kind. The end stands twice because
  // asking for a token past the end must go on giving tkEnd with an empty text.
  const Tok expected[] = {{tkIdentifier, "Name1"}, {tkBracketedName, "a b"}, {tkQuotedString, "q't"},
                          {tkCharCode, "#12"},     {tkInteger, "42"},        {tkFloat, "4.5e+3"},
                          {tkFloat, ".5"},         {'(', "("},               {'<', "<"},
                          {'=', "="},              {'?', "?"},               {tkIdentifier, "_x"},
                          {tkEnd, ""},             {tkEnd, ""}};
  // The order of the two checks matters: NextToken moves the parser on, and TokenText then
  // describes the token just read.
  for (const Tok& t : expected) {
    EXPECT_EQ(p.NextToken(), t.kind) << t.text;
    EXPECT_EQ(p.TokenText(), t.text);
  }
  EXPECT_TRUE(p.TokenKindIs(tkEnd));

  p.SetText("SELECT a +\r\n b FROM t");
  p.NextToken();
  // The comparison ignores case but takes the whole word, so a mere beginning of the keyword does
  // not match.
  EXPECT_TRUE(p.TokenIs("select"));
  EXPECT_FALSE(p.TokenIs("SELEC"));
  p.NextToken();
  // The mark is set while "a" is the current token, and the marked text begins with that token,
  // not with the one after it.
  p.MarkStart();
  ExpTree tree = p.ParseSimpleExpression(0);
  // The line break and the blank after it come out as a single blank. The text ends before FROM,
  // which is already the current token but not part of the expression.
  EXPECT_EQ(p.TextSinceMark(), "a + b");
  EXPECT_TRUE(p.TokenIs("FROM"));

  // Clearing also drops the mark: without that, TextSinceMark would still refer to text that is
  // gone.
  p.ClearText();
  EXPECT_EQ(p.NextToken(), tkEnd);
  EXPECT_EQ(p.TokenText(), "");
  EXPECT_EQ(p.TextSinceMark(), "");
}

TEST_F(ExpressionParserTest, DoubleByteNamesKeepTrailBytesThatLookLikeDelimiters) {
  // Two GBK characters whose trail bytes are "]" and "|".
  const std::string bracketTrail = "\x81\x5D";
  // 0x5D and 0x7C are the ASCII codes of "]" and "|". A lexer that goes byte by byte would take
  // them for the end of a bracketed name and for half of a concatenation operator.
  const std::string barTrail = "\x81\x7C";
  // The code page belongs to the process, not to the parser, so it has to be set before the texts
  // are parsed.
  CodePageScope codePage(936);
  EXPECT_EQ(Parse("[" + bracketTrail + "Name]"), "col:" + bracketTrail + "Name");
  EXPECT_EQ(Parse(barTrail + "Qty || x"), "b17(col:" + barTrail + "Qty,col:x)");
  // The trail byte 0x5C is the backslash, which also separates the parts of a path. Taking the
  // file name out of the quoted path must step over whole characters, or the name would be cut
  // after this byte.
  EXPECT_EQ(Parse("'C:\\" + std::string("\x95\x5C") + "'.a"), "col:\x95\x5C.a");
  // Byte by byte in a single-byte code page: the trail byte ends the name.
  platform::SetProcessCodePage(1252);
  // Now 0x5D closes the bracket, which leaves a name of one byte, and "Name" is the next token.
  EXPECT_EQ(Parse("[" + bracketTrail + "Name]"), "col:\x81|Name");
}

// The outer tree holds just a sub-select token; the parsed FROM and WHERE parts are in the query
// objects that the statement double keeps.
TEST_F(ExpressionParserTest, SubSelectsAreQueriesOfTheStatement) {
  EXPECT_EQ(Parse("x IN (SELECT y FROM t WHERE z IN (SELECT w FROM u)) AND v"),
            "b10(p34(col:x,sel),col:v)");
  // The outer query is created before its WHERE clause is parsed, so it has index 0 and the nested
  // one index 1.
  ASSERT_EQ(statement_.queries.size(), 2u);
  FakeQuery& outer = statement_.Query(0);
  EXPECT_TRUE(outer.requestLive);
  EXPECT_EQ(outer.parseCalls, 1);
  EXPECT_TRUE(outer.parsedAsSubQuery);
  EXPECT_TRUE(outer.parsedParenthesised);
  // The outer sub-select is parsed with no parent query, because the expression around it belongs
  // directly to the statement.
  EXPECT_EQ(outer.parsedParent, nullptr);
  EXPECT_FALSE(outer.parsedAsUnionPart);
  EXPECT_EQ(outer.fromTable, "t");
  EXPECT_EQ(Dump(outer.where.get()), "p34(col:z,sel)");
  EXPECT_EQ(statement_.Query(1).fromTable, "u");

  statement_.parser.SetText("x IN (SELECT y FROM t)");
  statement_.parser.NextToken();
  ExpTree tree = statement_.parser.ParseExpression(kSql);
  // Argument 0 is the operand x and argument 1 the sub-select. The index is 2 because the two
  // queries of the first parse are still in the list.
  EXPECT_EQ(tree->GetArgument(1)->SubQuery, &statement_.Query(2));
  EXPECT_EQ(tree->GetArgument(1)->Text, "SELECT");
}

TEST_F(ExpressionParserTest, ParametersReachTheStatementOnlyFromParsesThatSucceed) {
  statement_.parser.SetText("a = ? AND b IN (SELECT c FROM t WHERE d = ?) OR e = ?");
  statement_.parser.NextToken();
  ExpTree tree = statement_.parser.ParseExpression(kSql);
  // The list follows the order of the question marks in the text, including the one inside the
  // sub-select, so position 1 belongs to a node in another query's tree.
  ASSERT_EQ(statement_.parameters.size(), 3u);
  // The tree is OR(AND(a = ?, b IN ...), e = ?), so two steps to the left reach the first
  // comparison and its right side is the parameter. The list holds plain pointers to nodes, hence
  // the tree must stay alive while they are compared.
  EXPECT_EQ(statement_.parameters[0], tree->Left->Left->Right);
  EXPECT_EQ(statement_.parameters[1], statement_.Query(0).where->Right);
  EXPECT_EQ(statement_.parameters[2], tree->Right->Right);
  for (TExpToken* p : statement_.parameters) EXPECT_EQ(p->IsParameter, 1);

  // Emptied first so that the checks below speak about the failing parses alone.
  statement_.parameters.clear();
  // Two parameters have been read when the open parenthesis meets the end of the text. They must
  // not be handed over, since their nodes are freed with the failed tree.
  ParseError("a = ? AND b = ? AND (");
  EXPECT_TRUE(statement_.parameters.empty());
  // A sub-select whose own parse succeeded, inside a parse that fails.
  ParseError("a IN (SELECT c FROM t WHERE d = ?) AND ? = ");
  EXPECT_TRUE(statement_.parameters.empty());

  // Cursors keep no parameter list.
  FakeCursorOwner cursor;
  TExpressionParser p(&cursor);
  p.SetText("?");
  p.NextToken();
  // The node is still marked as a parameter although there is no list for it to go into.
  // ParseFactor is called directly, with the one permission it needs.
  EXPECT_EQ(p.ParseFactor(AllowParameters)->IsParameter, 1);
}

TEST_F(ExpressionParserTest, FailedParsesGiveEveryNodeBack) {
  // Each text fails late, after many nodes were built; the fixture checks
  // that the pool balance is back where it was.
  const char* texts[] = {
      "a + b * (c - d) = SUBSTRING(x FROM 1 FOR 2) AND y IN (1, 2, 3, ",
      "IF(a > 1 THEN COALESCE(b, c, d) ELSE CAST(e AS DECIMAL(10 2)))",
      "x IN (SELECT a + b FROM t WHERE c = 1 AND ) ",
      "TRIM(LEADING 'a' FROM UPPER(b)) || LOWER(c) || 'unterminated",
  };
  // The code only proves that the text was refused. The third text fails inside the sub-select's
  // own WHERE clause, so nodes held by a query are covered as well as those of the outer tree.
  for (const char* t : texts) EXPECT_NE(ParseError(t).code, 0) << t;
}

TEST_F(ExpressionParserTest, DeepNestingIsRefusedNotOverflowed) {
  // The parentheses balance, so the depth is the sole reason to refuse this text. Without a limit,
  // nested input like this could use up the call stack.
  const std::string deep = std::string(5000, '(') + "1" + std::string(5000, ')');
  EXPECT_EQ(ParseError(deep).extra, "Expression nested too deeply in SQL statement");
  const std::string fine = std::string(100, '(') + "1" + std::string(100, ')');
  EXPECT_EQ(Parse(fine), "i32:1");
  // Each operator of a chain puts the tree one level deeper, so the depth
  // of the tree counts against the same limit: of every operator kind, in
  // one flat chain or in groups of short chains that nest only a little.
  auto chain = [](const char* op, int links, int groups) {
    // Each group wraps the text so far in parentheses and adds its links behind it: chain("+", 2,
    // 2) gives "((a + a + a) + a + a)". For a left-leaning operator the tree is thus links times
    // groups operators deep, while the parentheses nest only as deep as there are groups.
    std::string s = "a";
    for (int g = 0; g < groups; ++g) {
      std::string group = "(" + s;
      for (int i = 0; i < links; ++i) group += std::string(" ") + op + " a";
      s = group + ")";
    }
    return s;
  };
  for (const char* op : {"+", "-", "||", "*", "/"}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(ParseError(chain(op, 20000, 1)).extra, "Expression nested too deeply in SQL statement");
    // Ten links in 30 groups make a tree 300 operators deep with just 30 parentheses, so counting
    // parentheses alone would let it through.
    EXPECT_EQ(ParseError(chain(op, 10, 30)).extra, "Expression nested too deeply in SQL statement");
    // Both forms are 190 operators deep, once flat and once as 10 times 19, and both must be
    // accepted: the limit depends on depth and not on how the text is grouped.
    for (const std::string& fine : {chain(op, 190, 1), chain(op, 10, 19)}) {
      statement_.parser.SetText(fine);
      statement_.parser.NextToken();
      // Checking the kind of the root is enough to show that a tree was built, and spares
      // comparing a very long dump.
      EXPECT_EQ(statement_.parser.ParseExpression(kSql)->Kind, ekBinary);
    }
  }
  // A run of ANDs or of ORs is built balanced, so it is only as deep as the
  // log of its length: a flat run of any length is taken, while groups of
  // runs nested deeply enough are refused.
  for (const char* op : {"AND", "OR"}) {
    SCOPED_TRACE(op);
    // The first operand of each group is the whole group before it, so balancing inside a group
    // cannot flatten the nesting between groups.
    EXPECT_EQ(ParseError(chain(op, 10, 80)).extra, "Expression nested too deeply in SQL statement");
    // The flat run has 20001 operands and needs just 15 levels of operators. A group has 11
    // operands and adds at most four levels, so 30 groups add no more than 120.
    for (const std::string& fine : {chain(op, 20000, 1), chain(op, 10, 30)}) {
      statement_.parser.SetText(fine);
      statement_.parser.NextToken();
      EXPECT_EQ(statement_.parser.ParseExpression(kSql)->Kind, ekBinary);
    }
  }
}

// Depth of the tree and its leaves and operator texts in order.
int TreeShape(const TExpToken* n, std::vector<std::string>& leaves, std::vector<std::string>& operators) {
  // Anything but AND and OR counts as a leaf, comparisons and columns alike. Parentheses leave no
  // node of their own, so a group of ANDs is walked into like the rest.
  if (n->Kind != ekBinary || (n->Code != ecAnd && n->Code != ecOr)) {
    leaves.push_back(n->Text);
    return 1;
  }
  // Left side, own text, right side: this order makes both lists follow the written text. The
  // depth counts the leaf as one level, so a single operator gives 2.
  const int left = TreeShape(n->Left, leaves, operators);
  operators.push_back(n->Text);
  const int right = TreeShape(n->Right, leaves, operators);
  return 1 + std::max(left, right);
}

// A run of one operator keeps its operands and each operator's own text in
// their written order (so evaluation and the stop at the first deciding
// operand follow the text), as deep as the log of its length; a group in
// parentheses and a run of the other operator stay operands of their own.
TEST_F(ExpressionParserTest, RunsOfAndOrOrAreBalancedInTheirWrittenOrder) {
  // The sizes lie on both sides of a power of two: 64 operands give a depth of 7 and 65 give 8. At
  // 100000, a tree leaning to one side would be far too deep to accept.
  for (const int terms : {2, 3, 7, 64, 65, 100000}) {
    SCOPED_TRACE(terms);
    std::string text = "c0";
    std::vector<std::string> names{"c0"}, texts;
    for (int i = 1; i < terms; ++i) {
      // Every third operator is in small letters, so a text that ends up on the wrong node shows
      // as a difference in the list.
      texts.push_back(i % 3 ? "OR" : "or");
      names.push_back("c" + std::to_string(i));
      text += " " + texts.back() + " " + names.back();
    }
    statement_.parser.SetText(text);
    statement_.parser.NextToken();
    ExpTree tree = statement_.parser.ParseExpression(kSql);
    std::vector<std::string> leaves, operators;
    // Becomes the base-two logarithm rounded up: for 7 terms it stops at 3, since 1 << 3 is 8, and
    // the expected depth is 4.
    int log = 0;
    while ((1 << log) < terms) ++log;
    // This call also fills the two lists, so it has to come before the comparisons that follow.
    EXPECT_EQ(TreeShape(tree.get(), leaves, operators), log + 1);
    EXPECT_EQ(leaves, names);
    EXPECT_EQ(operators, texts);
  }
  statement_.parser.SetText("a AND (b AND c) AND d OR e OR f AND g");
  statement_.parser.NextToken();
  ExpTree tree = statement_.parser.ParseExpression(kSql);
  std::vector<std::string> leaves, operators;
  TreeShape(tree.get(), leaves, operators);
  // The leaves alone cannot show where the group in parentheses sits, which is why the nodes are
  // also followed one by one below.
  EXPECT_EQ(leaves, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}));
  // OR(AND(a, AND(AND(b, c), d)), OR(e, AND(f, g))): the group is the
  // second operand of the first AND run.
  ASSERT_EQ(tree->Code, ecOr);
  // The OR run has three operands: the first AND run, e, and the second AND run. With three, the
  // first stands alone on the left and the other two are joined on the right.
  EXPECT_EQ(tree->Right->Code, ecOr);
  EXPECT_EQ(tree->Right->Right->Code, ecAnd);
  const TExpToken* firstAnd = tree->Left;
  ASSERT_EQ(firstAnd->Code, ecAnd);
  EXPECT_EQ(firstAnd->Left->Text, "a");
  // The group counts as one operand of its run. Had its parts been merged into the run, a, b, c
  // and d would split into two pairs and b would stand beside a.
  EXPECT_EQ(firstAnd->Right->Left->Code, ecAnd);
  EXPECT_EQ(firstAnd->Right->Left->Left->Text, "b");
  EXPECT_EQ(firstAnd->Right->Right->Text, "d");
}

TEST_F(ExpressionParserTest, CurrentDateTimeAndTimestampAreTheMomentOfParsing) {
  auto today = [] {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The C library counts years from 1900 and months from 0, hence the two corrections.
    const std::chrono::year_month_day ymd{std::chrono::year(local.tm_year + 1900),
                                          std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                          std::chrono::day(static_cast<unsigned>(local.tm_mday))};
    // Day 1 is 0001-01-01; 1970-01-01 is day 719163.
    return std::chrono::sys_days(ymd).time_since_epoch().count() + 719163;
  };
  // The day is taken before and after the parses because midnight may pass between them; either
  // day is then a right answer.
  const auto before = today();
  const std::string date = Parse("CURRENT_DATE");
  const std::string datePar = Parse("current_date()");
  const auto after = today();
  EXPECT_TRUE(date == "date:" + std::to_string(before) || date == "date:" + std::to_string(after)) << date;
  EXPECT_TRUE(datePar == "date:" + std::to_string(before) || datePar == "date:" + std::to_string(after));

  statement_.parser.SetText("CURRENT_TIME CURRENT_TIMESTAMP");
  statement_.parser.NextToken();
  // One text serves both calls: ParseFactor stops with the next token already current, so no
  // NextToken is needed in between.
  ExpTree time = statement_.parser.ParseFactor(0);
  ExpTree stamp = statement_.parser.ParseFactor(0);
  EXPECT_EQ(time->DataType, 10);
  EXPECT_EQ(time->DataSize(), 4);
  std::int32_t ms;
  // The value is reached as raw bytes, and copying them out avoids reading an integer through a
  // pointer that may not be aligned for it.
  std::memcpy(&ms, time->Value(), 4);
  EXPECT_GE(ms, 0);
  // A day has 24 * 60 * 60 * 1000 = 86400000 milliseconds, so the time of day stays below that.
  EXPECT_LT(ms, 86400000);
  EXPECT_EQ(stamp->DataType, 11);
  EXPECT_EQ(stamp->DataSize(), 8);
  double ts;
  std::memcpy(&ts, stamp->Value(), 8);
  // A timestamp is the day number times the milliseconds of a day, plus the time of day. Midnight
  // of day 719163 is 62135683200000, too large for 32 bits but exact in a double. The bounds run
  // from the start of the first day to the end of the last.
  EXPECT_GE(ts, static_cast<double>(before) * 86400000.0);
  EXPECT_LT(ts, static_cast<double>(after + 1) * 86400000.0);
}

// The subtype tells apart keywords that share a type: AUTOINC and INTEGER both give type 6, but
// only AUTOINC has subtype 29.
struct TypeCase {
  const char* text;
  std::uint8_t type, subType;
  const char* arguments;  // Dump of arguments 1 and 2
};

TEST_F(ExpressionParserTest, DataTypesGoIntoTheNode) {
  // Keywords are taken in any case, and several are synonyms, such as INT and INTEGER. Arguments
  // can change the result as well: BLOB alone has subtype 23 and no arguments, while BLOB(10, 1)
  // has subtype 0 and two.
  const TypeCase cases[] = {
      {"SMALLINT", 5, 0, ""},          {"word", 12, 0, ""},          {"INTEGER", 6, 0, ""},
      {"INT", 6, 0, ""},               {"LARGEINT", 18, 0, ""},      {"AUTOINC", 6, 29, ""},
      {"DECIMAL", 8, 0, ""},           {"DECIMAL(10)", 8, 0, "i32:10"},
      {"NUMERIC(10,2)", 8, 0, "i32:10,i32:2"},
      {"FLOAT(8, 3)", 7, 0, "i32:8,i32:3"}, {"MONEY", 7, 21, ""},
      {"CHARACTER(5)", 1, 0, "i32:5"}, {"CHAR(5)", 1, 0, "i32:5"},   {"VARCHAR(250)", 1, 0, "i32:250"},
      {"BYTES(4)", 9, 0, "i32:4"},     {"VARBYTES(4)", 9, 0, "i32:4"}, {"BINARY(4)", 9, 0, "i32:4"},
      {"VARBINARY(4)", 9, 0, "i32:4"}, {"DATE", 2, 0, ""},           {"TIME", 10, 0, ""},
      {"TIMESTAMP", 11, 0, ""},        {"BOOLEAN", 4, 0, ""},        {"BOOL", 4, 0, ""},
      {"BIT", 4, 0, ""},               {"BLOB", 3, 23, ""},          {"BLOB(10, 1)", 3, 0, "i32:10,i32:1"},
      {"LONGVARBINARY", 3, 23, ""},    {"LONGVARCHAR", 3, 22, ""},   {"MEMO", 3, 22, ""},
      {"GRAPHIC", 3, 26, ""},
  };
  for (const TypeCase& c : cases) {
    TExpressionParser& p = statement_.parser;
    p.SetText(c.text);
    p.NextToken();
    // Each case gets a new node, so no type or argument of the case before can make it pass.
    ExpTree node = NewExpTree();
    p.ParseDataType(*node, 0, false);
    EXPECT_EQ(node->DataType, c.type) << c.text;
    EXPECT_EQ(node->SubType, c.subType) << c.text;
    std::string args;
    // Starts at 1 because argument 0 is kept for the operand of a CAST: CAST(a AS DECIMAL(10,2))
    // has the column first and then 10 and 2. Here there is no operand, so that place must stay
    // empty.
    for (std::size_t i = 1; i < node->Arguments.size(); ++i)
      args += (i > 1 ? "," : "") + Dump(node->Arguments[i]);
    EXPECT_EQ(args, c.arguments) << c.text;
    EXPECT_EQ(node->GetArgument(0), nullptr);
    EXPECT_TRUE(p.TokenKindIs(tkEnd)) << c.text;
  }

  // The rules differ by type: CHAR must have a length, DECIMAL may stand alone or with one or two
  // numbers, and BLOB takes either none or both. The message names the keyword that was written,
  // in capitals, so "numeric" is reported as NUMERIC and not as DECIMAL.
  const ErrorCase errors[] = {
      {"DECIMAL(10 2)", 0, "Comma expected after first DECIMAL argument, instead found '2' in SQL statement"},
      {"numeric(10,2", 0, "Right parentheses expected after NUMERIC data type arguments, instead found '' in SQL statement"},
      {"FLOAT(1 2)", 0, "Comma expected after first FLOAT argument, instead found '2' in SQL statement"},
      {"CHAR", 0, "Left parentheses expected after CHAR data type, instead found '' in SQL statement"},
      {"VARBYTES(3", 0, "Right parentheses expected after VARBYTES data type arguments, instead found '' in SQL statement"},
      {"BLOB(10)", 0, "Comma expected after first BLOB argument, instead found ')' in SQL statement"},
      {"BLOB(10, 1", 0, "Right parentheses expected after BLOB data type arguments, instead found '' in SQL statement"},
      {"STRING", 0, "SQL data type keyword expected, instead found 'STRING' in SQL statement"},
  };
  for (const ErrorCase& c : errors) {
    TExpressionParser& p = statement_.parser;
    p.SetText(c.text);
    p.NextToken();
    ExpTree node = NewExpTree();
    EXPECT_EQ(CatchEngineError([&] { p.ParseDataType(*node, 0, false); }).extra, c.message) << c.text;
  }

  // An optional type leaves the node alone when no keyword stands.
  TExpressionParser& p = statement_.parser;
  p.SetText("NOT NULL");
  p.NextToken();
  ExpTree node = NewExpTree();
  // A value that none of the types above uses, so a parse that wrote to the node would show.
  node->DataType = 99;
  p.ParseDataType(*node, 0, true);
  EXPECT_EQ(node->DataType, 99);
  // The token must not be used up either, since the caller still has to read NOT NULL after the
  // missing type.
  EXPECT_TRUE(p.TokenIs("NOT"));
}

}  // namespace
}  // namespace korvax::testing
