// The SQL statement parser, part one: statement-kind detection, SELECT with
// its joins, clauses, options and UNION, the end of a statement, and the
// helpers every statement grammar shares.
//
// A hand-written recursive-descent parser over the token stream of the
// statement's expression parser; every expression inside a clause is parsed
// by that parser, with the clause name set for its messages and the context
// bits choosing what the expression may hold.  Every failure is engine error
// 11949 with the message as extra text (cut to 255 characters).
#include <charconv>
#include <limits>

#include "engine/errors/engine_error.h"
#include "engine/library/ascii_text.h"
#include "engine/library/conversions.h"
#include "engine/library/expression_parser.h"
#include "engine/library/expression_types.h"
#include "engine/library/path_routines.h"
#include "engine/sql/query_model.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/sql_parse_support.h"
#include "engine/table/operations/engine_start.h"

namespace korvax::sql {

// ---- Shared helpers ---------------------------------------------------------------

TExpressionParser& TDataQuery::P() const { return *Statement->Parser; }

// Raises the error and does not come back; the helpers below rely on that, since they carry on to
// the next token straight after the check with no else branch.
void TDataQuery::Fail(const std::string& message) const { RaiseSqlError(message); }

// The phrase must end with an opening quote, because the token text and the closing quote are
// appended to it: "FROM keyword expected, instead found '" at the token WHERE becomes "... instead
// found 'WHERE'".
void TDataQuery::FailInsteadFound(std::string_view phrase) const {
  Fail(std::string(phrase) + P().TokenText() + "'");
}

// On success the token after the keyword is current; on a mismatch nothing is consumed, so the
// message quotes the offending token.
void TDataQuery::ExpectKeyword(std::string_view keyword, std::string_view phrase) {
  if (!P().TokenIs(keyword)) FailInsteadFound(phrase);
  P().NextToken();
}

void TDataQuery::ExpectSymbol(std::uint8_t kind, std::string_view phrase) {
  if (!P().TokenKindIs(kind)) FailInsteadFound(phrase);
  P().NextToken();
}

// Checks the length and hands the text back without moving the token stream; callers take the name
// first and call NextToken themselves.
std::string TDataQuery::TakeName(std::string text) const {
  CheckNameLength(text);
  return text;
}

// Quoted strings count as names here, so tables and aliases can be written in quotes. Bracketed
// names are left out and need TokenIsNameOrBracketed, which the column positions use.
bool TDataQuery::TokenIsName() const {
  return P().TokenKindIs(tkIdentifier) || P().TokenKindIs(tkQuotedString);
}

bool TDataQuery::TokenIsNameOrBracketed() const {
  return TokenIsName() || P().TokenKindIs(tkBracketedName);
}

bool TDataQuery::TokenIsAnyOf(std::initializer_list<std::string_view> keywords) const {
  for (std::string_view k : keywords)
    if (P().TokenIs(k)) return true;
  return false;
}

std::int32_t TDataQuery::TakeInteger(std::string_view phrase) {
  if (!P().TokenKindIs(tkInteger)) FailInsteadFound(phrase);
  // The text is copied before NextToken so that the conversion and the message work on this token.
  // Being an integer token does not mean that the text converts, hence the second check.
  const std::string text = P().TokenText();
  std::int32_t value = 0;
  if (!TryTextToInteger(text, value)) Fail("'" + text + "' is not a valid integer value");
  P().NextToken();
  return value;
}

std::int16_t TDataQuery::TakeSmallInteger(std::string_view phrase) {
  // Taken before TakeInteger, which moves past the number; the message below would otherwise quote
  // the following token. For example 40000 is above 32767 and is refused, where the cast would
  // give -25536.
  const std::string text = P().TokenText();
  const std::int32_t value = TakeInteger(phrase);
  // The value lands in a 16-bit field: a larger one would come out as
  // another number.
  if (value > std::numeric_limits<std::int16_t>::max())
    Fail("'" + text + "' is not a valid small integer value");
  return static_cast<std::int16_t>(value);
}

// Optional MEMORY (sets inMemory), a name, and optionally "\" and a second
// name: the first name, "\" and the second name.  The caller has checked that
// a name (or MEMORY) stands; phrase is the message for a missing name.
std::string TDataQuery::ParseTableReference(bool& inMemory, std::string_view phrase) {
  TExpressionParser& p = P();
  // The flag is set on MEMORY and never cleared here, so the caller's variable must start out
  // false.
  if (p.TokenIs("MEMORY")) {
    inMemory = true;
    p.NextToken();
  }
  if (!TokenIsName()) FailInsteadFound(phrase);
  std::string name = TakeName(p.TokenText());
  p.NextToken();
  if (p.TokenKindIs('\\')) {
    p.NextToken();
    if (!TokenIsName()) FailInsteadFound(phrase);
    // The joined text is checked again, so the length limit holds for both names and the backslash
    // together: sales and orders are stored as sales\orders.
    name = TakeName(name + "\\" + p.TokenText());
    p.NextToken();
  }
  return name;
}

// The list owns the table and holds it by pointer, so the returned reference stays valid when
// later tables are added or inserted in front of it.
TSourceTable& TDataQuery::NewSourceTable(bool atFront) {
  auto table = std::make_unique<TSourceTable>(this);
  TSourceTable& ref = *table;
  if (atFront) {
    SourceTables.insert(SourceTables.begin(), std::move(table));
  } else {
    SourceTables.push_back(std::move(table));
  }
  return ref;
}

// AS and a name, or a bare name that is none of the stop keywords.
void TDataQuery::ParseTableAlias(TSourceTable& table,
                                 std::initializer_list<std::string_view> stops) {
  TExpressionParser& p = P();
  // After AS a name is taken whatever it spells, so a stop keyword can serve as an alias there;
  // the keyword tests further down apply to a bare name.
  if (p.TokenIs("AS")) {
    p.NextToken();
    if (!TokenIsName()) FailInsteadFound("Symbol or string expected after AS keyword, instead found '");
    table.SetCorrelationName(TakeName(p.TokenText()));
    p.NextToken();
    return;
  }
  if (!TokenIsName()) return;
  // FULL, OUTER and ON are never aliases: "a FULL JOIN b" must reach the
  // refusal of full joins instead of running as an inner join of "a" alias
  // FULL.
  if (TokenIsAnyOf({"FULL", "OUTER", "ON"})) return;
  // Without this test the next clause would be swallowed: in "FROM orders WHERE ..." the word
  // WHERE would become the alias of orders. The token is left current for the clause parser.
  if (TokenIsAnyOf(stops)) return;
  table.SetCorrelationName(TakeName(p.TokenText()));
  p.NextToken();
}

// Must run after the alias was read, as the alias is what gets compared. It runs once per added
// table, so all pairs are covered; "FROM t x, u X" is refused because ASCII case is ignored. The
// table is already in the list and therefore has to skip itself.
void TDataQuery::ResolveTableName(TSourceTable& table) {
  for (const auto& other : SourceTables) {
    if (other.get() == &table) continue;
    if (SameTextAscii(other->CorrelationName, table.CorrelationName))
      Fail("Duplicate table correlation name '" + table.CorrelationName + "'" +
           " found in source tables");
  }
}

namespace {

// Relies on the comparison codes being numbered without a gap from ecEqual to ecLessEqual; another
// operator given a code in that range would be treated as a comparison.
bool IsComparison(const TExpToken* n) {
  return n->Kind == ekBinary && n->Code >= ecEqual && n->Code <= ecLessEqual;
}

// Tags, through AND, OR and one-operand nodes, each comparison whose two
// operands both read columns with the join kind, and every node met with
// the visited mark (the join kind too, so that the binder knows an outer
// join's ON condition).
void MarkJoinConditions(TExpToken* node, std::uint8_t kind) {
  if (node == nullptr) return;
  // Set on the node before its kind is looked at, so AND, OR and comparisons that fail the column
  // test carry it too. For "a.x = b.x AND a.y = 5" all three operator nodes get JoinChecked, but
  // only the first comparison gets JoinMarker. The operands of a comparison are not visited.
  node->JoinChecked = kind;
  if (node->Kind == ekUnary) {
    MarkJoinConditions(node->Left, kind);
  } else if (node->Kind == ekBinary && (node->Code == ecAnd || node->Code == ecOr)) {
    MarkJoinConditions(node->Left, kind);
    MarkJoinConditions(node->Right, kind);
  } else if (IsComparison(node) && ExpressionHasColumns(node->Left) &&
             ExpressionHasColumns(node->Right)) {
    node->JoinMarker = kind;
  }
}

// Sub-selects are enabled for WHERE but not for ON, and neither set enables aggregates, which
// belong to the select list and HAVING.
constexpr std::uint8_t kWhereFlags = AllowExtendedPredicates | AllowParameters | AllowSubSelects;
constexpr std::uint8_t kJoinFlags = AllowExtendedPredicates | AllowParameters;

// akNone is the answer for ordinary functions, which lets ParseSelectColumn tell them from
// aggregates.
std::uint8_t AggregateKindOf(std::uint8_t code) {
  switch (code) {
    case ecSum: return akSum;
    case ecRunSum: return akRunSum;
    case ecMin: return akMin;
    case ecMax: return akMax;
    case ecAvg: return akAvg;
    case ecCount: return akCount;
    default: return akNone;
  }
}

}  // namespace

// ---- Statement detection -------------------------------------------------------------

void TDataQuery::Parse(bool isSubQuery, bool isParenthesised, korvax::TDataQuery* parentQuery,
                       bool isUnionPart) {
  // A query that has already run keeps its parsed state; the token stream is not touched either.
  if (Executed) return;
  // Counts on the statement, not on the query, because nested queries are separate objects. The
  // destructor takes the level back on every way out, including an error raised deep inside.
  struct DepthGuard {
    int& depth;
    explicit DepthGuard(int& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
  } depth(Statement->parseDepth_);
  // UNION parts nest as well, since ParseUnion parses the next part from inside the current one:
  // in a plain chain the 129th SELECT reaches depth 129 and is refused.
  if (Statement->parseDepth_ > kMaxQueryNesting) Fail("SQL statement nested too deeply");
  Reset();
  IsSubQuery = isSubQuery;
  Parenthesized = isParenthesised;
  // Gives null when there is no parent or when it is not a query of this class.
  ParentQuery = dynamic_cast<TDataQuery*>(parentQuery);
  IsUnionPart = isUnionPart;
  TExpressionParser& p = P();
  constexpr std::string_view selectPhrase = "SELECT keyword expected, instead found '";

  if (isSubQuery) {
    if (!p.TokenIs("SELECT")) FailInsteadFound(selectPhrase);
    StatementKind = skSelect;
  } else if (p.TokenKindIs('(')) {
    p.NextToken();
    // Makes ParseSelect demand the matching right parenthesis after the options and before a
    // UNION. This branch also serves UNION parts written in parentheses.
    Parenthesized = true;
    if (!p.TokenIs("SELECT")) FailInsteadFound(selectPhrase);
    StatementKind = skSelect;
  } else if (p.TokenIs("SELECT")) {
    StatementKind = skSelect;
  } else if (p.TokenIs("INSERT")) {
    StatementKind = skInsert;
  } else if (p.TokenIs("UPDATE")) {
    StatementKind = skUpdate;
  } else if (p.TokenIs("DELETE")) {
    StatementKind = skDelete;
  } else if (p.TokenIs("CREATE")) {
    // Two-word statements move on to the second word and leave it current, so that the grammar can
    // still read it: after CREATE UNIQUE, ParseCreateIndex starts at UNIQUE.
    p.NextToken();
    if (p.TokenIs("TABLE")) {
      StatementKind = skCreateTable;
    } else if (TokenIsAnyOf({"INDEX", "UNIQUE", "ASC", "ASCENDING", "DESC", "DESCENDING", "NOCASE"})) {
      StatementKind = skCreateIndex;
    } else {
      FailInsteadFound(
          "TABLE, INDEX, UNIQUE, ASC, ASCENDING, DESC, DESCENDING, or NOCASE keyword expected, "
          "instead found '");
    }
  } else if (p.TokenIs("ALTER")) {
    p.NextToken();
    if (!p.TokenIs("TABLE")) FailInsteadFound("TABLE keyword expected, instead found '");
    StatementKind = skAlterTable;
  } else if (p.TokenIs("DROP")) {
    p.NextToken();
    if (p.TokenIs("TABLE")) {
      StatementKind = skDropTable;
    } else if (p.TokenIs("INDEX")) {
      StatementKind = skDropIndex;
    } else {
      FailInsteadFound("TABLE or INDEX keyword expected, instead found '");
    }
  } else if (p.TokenIs("START")) {
    p.NextToken();
    if (!p.TokenIs("TRANSACTION")) FailInsteadFound("TRANSACTION keyword expected, instead found '");
    StatementKind = skStartTransaction;
  } else if (p.TokenIs("ROLLBACK")) {
    StatementKind = skRollback;
  } else if (p.TokenIs("COMMIT")) {
    StatementKind = skCommit;
  } else {
    FailInsteadFound(
        "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, or DROP keyword expected, instead found '");
  }

  // The grammars start at different places: for CREATE, ALTER, DROP and START the second word is
  // current, for the other kinds the first keyword itself, which is why ParseSelect begins by
  // skipping SELECT. Unknown words have been refused above.
  switch (StatementKind) {
    case skSelect: ParseSelect(); break;
    case skInsert: ParseInsert(); break;
    case skUpdate: ParseUpdate(); break;
    case skDelete: ParseDelete(); break;
    case skCreateTable: ParseCreateTable(); break;
    case skAlterTable: ParseAlterTable(); break;
    case skDropTable: ParseDropTable(); break;
    case skCreateIndex: ParseCreateIndex(); break;
    case skDropIndex: ParseDropIndex(); break;
    case skStartTransaction: ParseStartTransaction(); break;
    case skRollback: ParseRollback(); break;
    case skCommit: ParseCommit(); break;
    default: break;
  }
}

// ---- SELECT ----------------------------------------------------------------------------

void TDataQuery::ParseSelect() {
  // The clauses are read in one fixed order, and the optional clause parsers return without moving
  // when their keyword is not current. A clause out of place is therefore left unread and refused
  // by the check that follows, such as ParseEndOfStatement for "FROM t ORDER BY a WHERE b = 1".
  TExpressionParser& p = P();
  p.NextToken();  // SELECT
  if (p.TokenIs("ALL")) p.NextToken();
  if (p.TokenIs("DISTINCT")) {
    Distinct = true;
    p.NextToken();
  }
  ParseSelectList();
  if (p.TokenIs("INTO")) ParseInto();
  if (!p.TokenIs("FROM")) FailInsteadFound("FROM keyword expected, instead found '");
  p.NextToken();
  // Inside an INSERT the words NOAUTOINC and COMMIT may follow the SELECT, so they must not be
  // taken as the alias of the last table. In any other SELECT they remain usable as bare aliases.
  if (feedsInsert_) {
    ParseFromList({"LEFT", "RIGHT", "INNER", "JOIN", "WHERE", "ORDER", "GROUP", "HAVING", "TOP",
                   "RANGE", "WITH", "ENCRYPTED", "LANGUAGE", "NOJOINOPTIMIZE", "UNION",
                   "NOAUTOINC", "COMMIT"});
  } else {
    ParseFromList({"LEFT", "RIGHT", "INNER", "JOIN", "WHERE", "ORDER", "GROUP", "HAVING", "TOP",
                   "RANGE", "WITH", "ENCRYPTED", "LANGUAGE", "NOJOINOPTIMIZE", "UNION"});
  }
  ParseWhere();
  ParseGroupBy();
  ParseHaving();
  // A UNION part leaves ORDER unread, so that it comes back to the first query, which sorts the
  // combined result.
  if (!IsUnionPart) ParseOrderBy();
  ParseSelectOptions();
  if (Parenthesized) ExpectSymbol(')', "Right parentheses expected after SELECT statement, instead found '");
  ParseUnion();

  // By now ParseUnion has read all further parts. In "SELECT a FROM t UNION SELECT b FROM u ORDER
  // BY 1 TOP 5" the second part stops at ORDER, and the first query takes both the sort and the
  // row limit here.
  if (HasUnion && !IsUnionPart) {
    // ORDER BY and TOP after the last part belong to the first query.
    ParseOrderBy();
    ParseTop();
    if (!IsSubQuery) ParseEndOfStatement();
    return;
  }
  // Nested queries skip the end check, because the text behind them belongs to the query that
  // contains them; the outermost one makes it.
  if (IsSubQuery || IsUnionPart || HasUnion) return;
  ParseEndOfStatement();
}

void TDataQuery::ParseSelectList() {
  TExpressionParser& p = P();
  // Room for a short list at once.
  ResultFields.reserve(8);
  for (;;) {
    // The field joins the list before it is parsed, so the list owns it from the start and the
    // reference below does not change when the list grows.
    ResultFields.push_back(std::make_unique<TResultField>(this));
    TResultField& field = *ResultFields.back();
    ParseSelectColumn(field);
    bool alias = false;
    if (p.TokenIs("AS")) {
      p.NextToken();
      if (!TokenIsNameOrBracketed())
        FailInsteadFound("Symbol or string expected after AS keyword, instead found '");
      // A bare name is an alias unless it is INTO or FROM, the two words that can end the list;
      // after AS these words are accepted as names.
      alias = true;
    } else if (TokenIsNameOrBracketed() && !p.TokenIs("INTO") && !p.TokenIs("FROM")) {
      alias = true;
    }
    if (alias) {
      field.DisplayName = TakeName(p.TokenText());
      field.DisplayNameGenerated = false;
      p.NextToken();
      // An alias may be written with a table in front; the second name then replaces the first, so
      // "AS t.total" is shown as total.
      if (p.TokenKindIs('.')) {
        p.NextToken();
        if (!TokenIsNameOrBracketed())
          FailInsteadFound("Symbol or string expected after table correlation name, instead found '");
        field.DisplayName = TakeName(p.TokenText());
        p.NextToken();
      }
    }
    if (!p.TokenKindIs(',')) break;
    p.NextToken();
  }
  // Holds for a lone "*" entry; as soon as the list has a second column it is false, even when one
  // of them is "*".
  SelectStarOnly = ResultFields.size() == 1 && ResultFields[0]->ColumnName == "*";
}

void TDataQuery::ParseInto() {
  TExpressionParser& p = P();
  // Sub-selects and later UNION parts are queries of their own, not the master query, so an INTO
  // inside them is refused.
  if (Statement->MasterQuery != this) Fail("The INTO clause can only be used with the master query");
  p.NextToken();
  // The rows go into a table named by this clause, so a live result is no longer asked for.
  RequestLiveFlag = false;
  if (p.TokenIs("MEMORY")) {
    p.NextToken();
    InMemory = true;
    // Stays empty when no name follows MEMORY, as in "INTO MEMORY FROM t". This branch takes a
    // single name, without the backslash form that the other branch accepts.
    TableName.clear();
    // The name is optional; FROM, which must follow, is never taken for it.
    if (TokenIsName() && !p.TokenIs("FROM")) {
      TableName = TakeName(p.TokenText());
      p.NextToken();
    }
    return;
  }
  const std::string phrase = "Result table name expected in INTO clause, instead found '";
  if (!TokenIsName()) FailInsteadFound(phrase);
  bool inMemory = false;  // MEMORY was taken above
  TableName = ParseTableReference(inMemory, phrase);
}

void TDataQuery::ParseFromList(std::initializer_list<std::string_view> aliasStops) {
  TExpressionParser& p = P();
  // Shared with ParseJoins by reference, so the numbers run on across joins and commas: "FROM a
  // JOIN b ON ..., c" numbers a, b and c as 1, 2 and 3.
  std::int16_t position = 1;
  for (;;) {
    TSourceTable& table = NewSourceTable(false);
    if (!TokenIsName() && !p.TokenIs("MEMORY"))
      FailInsteadFound("Table name expected after FROM keyword, instead found '");
    const std::string name =
        ParseTableReference(table.InMemory, "Table name expected after FROM keyword, instead found '");
    table.TablePosition = position++;
    table.SetTableName(name);
    ParseTableAlias(table, aliasStops);
    ResolveTableName(table);
    ParseJoins(position);
    if (!p.TokenKindIs(',')) break;
    // A comma counts as a join even though it brings no condition; any link between the tables has
    // to come from WHERE.
    HasJoins = true;
    p.NextToken();
  }
}

void TDataQuery::ParseJoins(std::int16_t& position) {
  TExpressionParser& p = P();
  const auto refuseFullJoin = [&] {
    if (p.TokenIs("FULL"))
      Fail("Full outer joins are currently not supported in KORVAX SQL SELECT statements");
  };
  // FULL can stand after the first table or after a completed ON condition, so it is tested both
  // before the loop and behind it. Otherwise the text would fail later with a message that does
  // not name the cause.
  refuseFullJoin();
  while (TokenIsAnyOf({"JOIN", "INNER", "LEFT", "RIGHT"})) {
    // A bare JOIN matches neither branch below and stays an inner join.
    std::uint8_t kind = jkInner;
    if (p.TokenIs("INNER")) {
      p.NextToken();
      if (!p.TokenIs("JOIN")) FailInsteadFound("JOIN keyword expected after INNER keyword, instead found '");
    } else if (p.TokenIs("LEFT") || p.TokenIs("RIGHT")) {
      const bool left = p.TokenIs("LEFT");
      kind = left ? jkLeft : jkRight;
      p.NextToken();
      if (p.TokenIs("OUTER")) p.NextToken();
      if (!p.TokenIs("JOIN"))
        FailInsteadFound(left ? "JOIN keyword expected after LEFT or OUTER keyword, instead found '"
                              : "JOIN keyword expected after RIGHT or OUTER keyword, instead found '");
    }
    HasJoins = true;
    p.NextToken();  // JOIN
    // A right join puts its table ahead of those already listed, so the preserved table comes
    // first. "a RIGHT JOIN b" gives the list b, a, while TablePosition keeps the order of the
    // text: 2 for b, 1 for a.
    TSourceTable& table = NewSourceTable(kind == jkRight);
    const std::string phrase = "Table name expected after JOIN keyword, instead found '";
    if (!TokenIsName() && !p.TokenIs("MEMORY")) FailInsteadFound(phrase);
    const std::string name = ParseTableReference(table.InMemory, phrase);
    table.TablePosition = position++;
    table.SetTableName(name);
    // No stop words are needed: only ON may follow, and ParseTableAlias itself never takes ON as
    // an alias.
    ParseTableAlias(table, {});
    ResolveTableName(table);
    ExpectKeyword("ON", "ON keyword expected in JOIN clause, instead found '");
    // ParseCondition returns the node of this ON condition alone, not the combined tree, so the
    // marks of earlier joins with another kind are not overwritten.
    MarkJoinConditions(ParseCondition(false), kind);
    // ON conditions are kept in WhereCondition together with the WHERE text, so the query has a
    // condition even when no WHERE is written.
    HasWhere = true;
  }
  refuseFullJoin();
}

// Runs after the FROM list, so the condition is joined by AND to the ON conditions collected
// there. It gets no join marks, which keeps the two apart for the binder.
void TDataQuery::ParseWhere() {
  if (!P().TokenIs("WHERE")) return;
  HasWhere = true;
  P().NextToken();
  ParseCondition(true);
}

// Reads one GROUP BY or ORDER BY entry in one of three forms: a column, a table and a column, or
// the number of a column. "t.city" fills TableName and ColumnName, "city" just ColumnName, and "2"
// just ColumnNumber. The first name is held back until the token after it shows whether it was the
// table.
template <typename Entry>
void TDataQuery::ParseColumnEntry(Entry& entry, const std::string& phrase) {
  TExpressionParser& p = P();
  if (TokenIsNameOrBracketed()) {
    const std::string first = TakeName(p.TokenText());
    p.NextToken();
    if (p.TokenKindIs('.')) {
      entry.TableName = first;
      p.NextToken();
      entry.ColumnName = TakeName(p.TokenText());
      p.NextToken();
    } else {
      entry.ColumnName = first;
    }
  } else if (p.TokenKindIs(tkInteger)) {
    entry.ColumnNumber = TakeSmallInteger(phrase);
  } else {
    FailInsteadFound(phrase);
  }
}

void TDataQuery::ParseGroupBy() {
  TExpressionParser& p = P();
  if (!p.TokenIs("GROUP")) return;
  p.NextToken();
  ExpectKeyword("BY", "BY keyword expected after GROUP keyword, instead found '");
  HasGroupBy = true;
  // Reads at least one entry; a comma must be followed by another, so a trailing comma fails with
  // the phrase below.
  for (;;) {
    GroupByList.push_back(std::make_unique<TGroupByField>(this));
    ParseColumnEntry(*GroupByList.back(),
                     "Column name or column number expected in GROUP BY clause, instead found '");
    if (!p.TokenKindIs(',')) break;
    p.NextToken();
  }
}

void TDataQuery::ParseHaving() {
  if (!P().TokenIs("HAVING")) return;
  P().NextToken();
  HasHaving = true;
  HavingRequiresGroupBy = true;
  ParseHavingCondition();
}

void TDataQuery::ParseOrderBy() {
  TExpressionParser& p = P();
  if (!p.TokenIs("ORDER")) return;
  p.NextToken();
  ExpectKeyword("BY", "BY keyword expected after ORDER keyword, instead found '");
  HasOrderBy = true;
  for (;;) {
    OrderByList.push_back(std::make_unique<TOrderByField>(this));
    TOrderByField& entry = *OrderByList.back();
    ParseColumnEntry(entry, "Column name or column number expected in ORDER BY clause, instead found '");
    // ASC changes nothing, as an entry is descending only when DESC is written after it. The
    // direction belongs to its own entry: in "a, b DESC" only b is reversed.
    if (p.TokenIs("ASC") || p.TokenIs("ASCENDING")) {
      p.NextToken();
    } else if (p.TokenIs("DESC") || p.TokenIs("DESCENDING")) {
      entry.Descending = true;
      p.NextToken();
    }
    if (!p.TokenKindIs(',')) break;
    p.NextToken();
  }
  // Written once behind the last entry and applied to the whole list; NOCASE between two entries
  // ends the list there.
  if (p.TokenIs("NOCASE")) {
    OrderByNoCase = true;
    p.NextToken();
  }
}

bool TDataQuery::ParseTop() {
  if (!P().TokenIs("TOP")) return false;
  P().NextToken();
  // TakeInteger moves past the number, so the next option is current afterwards.
  TopCount = TakeInteger("Integer value expected after TOP keyword, instead found '");
  return true;
}

void TDataQuery::ParseWithLocks() {
  if (!P().TokenIs("WITH")) return;
  P().NextToken();
  ExpectKeyword("LOCKS", "LOCKS keyword expected after WITH keyword, instead found '");
  WithLocks = true;
}

void TDataQuery::ParseLocale() {
  TExpressionParser& p = P();
  if (!p.TokenIs("LANGUAGE")) return;
  p.NextToken();
  const std::string language = p.TokenText();
  if (!LanguageNameExists(language))
    Fail("Invalid language constant '" + language + "'" + " specified after LANGUAGE keyword");
  // Must be set before SORT is read, because sort order names are looked up within this language.
  // For the same reason SORT is recognised only after a LANGUAGE.
  LanguageIdValue = LanguageNameToId(language);
  LanguageGiven = true;
  p.NextToken();
  if (!p.TokenIs("SORT")) return;
  p.NextToken();
  const std::string sort = p.TokenText();
  if (!SortOrderNameExists(LanguageIdValue, sort))
    Fail("Invalid sort constant '" + sort + "'" + " specified after SORT keyword");
  SortIdValue = SortOrderNameToId(LanguageIdValue, sort);
  SortGiven = true;
  p.NextToken();
}

void TDataQuery::ParseEncrypted() {
  TExpressionParser& p = P();
  if (!p.TokenIs("ENCRYPTED")) return;
  p.NextToken();
  ExpectKeyword("WITH", "WITH keyword expected after ENCRYPTED keyword, instead found '");
  Password = TakeName(p.TokenText());
  // EncryptionGiven records that the clause was written, Encrypted that it holds a password; with
  // an empty password only the first is true.
  Encrypted = !Password.empty();
  EncryptionGiven = true;
  p.NextToken();
}

void TDataQuery::ParseNoJoinOptimize() {
  if (!P().TokenIs("NOJOINOPTIMIZE")) return;
  NoJoinOptimize = true;
  P().NextToken();
}

// The options are optional but their order is not: after "WITH LOCKS" a TOP is no longer looked
// for and stays behind as an unexpected token.
void TDataQuery::ParseSelectOptions() {
  ParseTop();
  ParseWithLocks();
  ParseLocale();
  ParseEncrypted();
  ParseNoJoinOptimize();
}

void TDataQuery::ParseUnion() {
  TExpressionParser& p = P();
  if (!p.TokenIs("UNION")) return;
  // Set only when this query read its own ORDER BY in front of the UNION; a sort for the whole
  // result has to stand behind the last part.
  if (HasOrderBy) Fail("You cannot use an ORDER BY clause within a UNIONed query");
  HasUnion = true;
  RequestLiveFlag = true;
  // The statement owns the new query and UnionNext merely points to it. The cast relies on
  // NewQuery creating queries of this class.
  auto& next = static_cast<TDataQuery&>(Statement->AddQuery(Statement->NewQuery()));
  UnionNext = &next;
  next.SetRequestLive(true);
  p.NextToken();
  // UnionAll describes the link from this query to the next one: in "A UNION B UNION ALL C" it is
  // false on A and true on B.
  if (p.TokenIs("ALL")) {
    UnionAll = true;
    p.NextToken();
  } else {
    UnionAll = false;
  }
  // Recursive: the next part reads its own UNION, so the whole chain is parsed when this returns.
  // The last argument keeps that part from taking ORDER BY and from checking the end of the
  // statement.
  next.Parse(false, false, this, true);
}

// Consumes the semicolon, so that the first token of the next statement is current; the end of the
// text is left in place.
void TDataQuery::ParseEndOfStatement() {
  TExpressionParser& p = P();
  if (p.TokenKindIs(';')) {
    p.NextToken();
    return;
  }
  if (p.TokenKindIs(tkEnd)) return;
  Fail("End of " + GetStatementName(StatementKind) + " statement expected, " + "instead found " +
       "'" + p.TokenText() + "'");
}

// ---- Expression wrappers ----------------------------------------------------------------

void TDataQuery::ParseSelectColumn(TResultField& field) {
  TExpressionParser& p = P();
  SqlClauseScope clause(p, "source column expression");
  // Has to come before the expression is parsed, as TextSinceMark returns the source text from
  // this point on.
  p.MarkStart();
  field.Expression =
      p.ParseExpression(AllowAggregates | AllowAllColumns | AllowExtendedPredicates);
  if (!field.Expression) Fail("Source column expression is empty");
  TExpToken& e = *field.Expression;
  // Looks at the top node only, so SUM(price) is an aggregate column while SUM(price) + 1 falls to
  // the last branch and is refused there.
  const std::uint8_t aggregate = e.Kind == ekFunction ? AggregateKindOf(e.Code) : std::uint8_t{akNone};
  if (e.Kind == ekColumn) {
    field.IsComputed = false;
    field.ExpressionText = CutText(p.TextSinceMark());
    field.TableName = e.TableName;
    field.SetColumnName(e.ColumnName);
  } else if (aggregate != akNone) {
    field.AggregateKind = aggregate;
    if (aggregate == akAvg) HasAverage = true;
    const TExpToken* argument = e.GetArgument(0);
    // Refuses an aggregate anywhere inside the argument, such as SUM(MAX(price)).
    if (argument != nullptr && ExpressionHasAggregates(argument))
      Fail("Aggregate functions cannot be nested");
    // An aggregate over a plain column keeps the column's name: SUM(price) has ColumnName price
    // and is not computed, while SUM(price * 2) is computed and keeps its text. DisplayName is
    // cleared after SetColumnName; an alias read next by ParseSelectList fills it again.
    if (argument != nullptr && argument->Kind == ekColumn) {
      field.IsComputed = false;
      field.TableName = argument->TableName;
      field.SetColumnName(argument->ColumnName);
      field.DisplayName.clear();
    } else {
      field.IsComputed = true;
      field.ExpressionText = CutText(p.TextSinceMark());
      HasComputedColumns = true;
    }
  } else {
    if (ExpressionHasAggregates(&e)) Fail("Aggregate functions cannot be used within expressions");
    field.IsComputed = true;
    field.ExpressionText = CutText(p.TextSinceMark());
    HasComputedColumns = true;
  }
}

// Parses one ON or WHERE condition and adds it to the single tree in WhereCondition. The result is
// the root of the new part, which the tree owns; callers may mark it but must not free it.
TExpToken* TDataQuery::ParseCondition(bool isWhere) {
  TExpressionParser& p = P();
  ExpTree condition;
  {
    SqlClauseScope clause(p, "WHERE or JOIN clause");
    const std::uint8_t flags = isWhere ? kWhereFlags : kJoinFlags;
    condition = p.ParseExpression(flags);
  }
  if (!condition) Fail("WHERE or JOIN clause is empty");
  TExpToken* added = condition.get();
  // Conditions are chained to the left in the order of the text: two ON conditions and a WHERE
  // become ((on1 AND on2) AND where).
  if (WhereCondition) {
    ExpTree both = NewExpTree();
    both->Kind = ekBinary;
    both->Code = ecAnd;
    both->Text = "AND";
    both->DataType = 4;
    // Both trees give up ownership to the new node, and their parent links must be set to it,
    // since each was a root until now. The address held in added stays valid because the nodes
    // themselves do not move.
    both->Left = WhereCondition.release();
    both->Right = condition.release();
    both->Left->Parent = both.get();
    both->Right->Parent = both.get();
    WhereCondition = std::move(both);
    // Each joined condition puts the tree one level deeper.
    SqlClauseScope clause(p, "WHERE or JOIN clause");
    p.CheckTreeDepth(WhereCondition.get());
  } else {
    WhereCondition = std::move(condition);
  }
  return added;
}

void TDataQuery::ParseHavingCondition() {
  TExpressionParser& p = P();
  {
    SqlClauseScope clause(p, "HAVING clause");
    // Aggregates are the only extra enabled here; parameters, sub-selects and the extended
    // predicates of WHERE are not asked for.
    HavingCondition = p.ParseExpression(AllowAggregates);
  }
  if (!HavingCondition) Fail("HAVING clause is empty");
}

}  // namespace korvax::sql
