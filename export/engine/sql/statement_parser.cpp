// The SQL statement parser, part two: INSERT, UPDATE, DELETE, CREATE and
// ALTER TABLE, DROP TABLE, CREATE and DROP INDEX and the transaction
// statements, with their options and expression wrappers.  Conventions as
// in select_parser.cpp.
#include <cstring>

#include "classlib/exceptions.h"
#include "engine/errors/engine_error.h"
#include "engine/errors/korvax_engine_error.h"
#include "engine/library/ascii_text.h"
#include "engine/library/expression_eval.h"
#include "engine/library/expression_parser.h"
#include "engine/library/expression_types.h"
#include "engine/library/path_routines.h"
#include "engine/library/text_routines.h"
#include "engine/sql/query_model.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/sql_parse_support.h"

namespace korvax::sql {

namespace {

// Words that can open a primary key clause: the constraint's name, PRIMARY itself, or one of the
// index options that ParsePrimaryKey reads before PRIMARY.
constexpr const char* kPrimaryKeyWords[] = {"CONSTRAINT", "PRIMARY", "UNIQUE",    "ASC",
                                            "ASCENDING",  "DESC",    "DESCENDING", "NOCASE"};

// DataType 1 is the string type. A parameter is excluded although it may also be a constant, since
// its value is no name written in the statement.
bool IsStringConstant(const TExpToken& t) {
  return t.Kind == ekConstant && t.DataType == 1 && !t.IsParameter;
}

// The length is bounded by DataSize, so a value that fills its buffer without a terminating zero
// is not read past its end. A null value gives an empty string, so a caller that must tell the two
// apart has to test IsNull itself.
std::string StringValue(const TExpToken& t) {
  const char* v = reinterpret_cast<const char*>(t.Value());
  if (v == nullptr || t.IsNull) return {};
  return std::string(v, strnlen(v, static_cast<std::size_t>(t.DataSize())));
}

}  // namespace

// ---- Shared pieces ----------------------------------------------------------------

// The INSERT, UPDATE and DELETE target: a name must stand (phrase), then the
// table reference; position 1.
void TDataQuery::ParseTargetTable(std::string_view phrase,
                                  std::initializer_list<std::string_view> aliasStops,
                                  bool aliasAfterAs) {
  if (!TokenIsName()) FailInsteadFound(phrase);
  TSourceTable& table = NewSourceTable(false);
  const std::string name = ParseTableReference(table.InMemory, phrase);
  table.TablePosition = 1;
  table.SetTableName(name);
  // UPDATE leaves the alias to ParseTableAlias, while INSERT takes a bare name here. The stop
  // words are tested so that in INSERT INTO t VALUES (1) the word VALUES does not become the
  // correlation name of t.
  if (aliasAfterAs) {
    ParseTableAlias(table, aliasStops);
  } else if (TokenIsName() && !TokenIsAnyOf(aliasStops)) {
    table.SetCorrelationName(TakeName(P().TokenText()));
    P().NextToken();
  }
}

// Without IF nothing is consumed and the result is false; once IF is read, the rest of the phrase
// must follow or the statement fails. ifPhrase is used just for the form without NOT, so callers
// that pass notExists leave it empty.
bool TDataQuery::ParseIfExists(bool notExists, const std::string& ifPhrase) {
  TExpressionParser& p = P();
  if (!p.TokenIs("IF")) return false;
  p.NextToken();
  if (notExists) {
    ExpectKeyword("NOT", "NOT keyword expected after IF keyword, instead found '");
    ExpectKeyword("EXISTS", "EXISTS keyword expected after NOT keyword, instead found '");
  } else {
    ExpectKeyword("EXISTS", ifPhrase);
  }
  return true;
}

// A column named by a string constant takes the string as its name and
// becomes a column reference; the constant's type goes to the saved fields.
void TDataQuery::TakeTargetColumn(TUpdateField& field, ExpTree column) {
  TExpToken& t = *column;
  if (IsStringConstant(t)) {
    const std::string name = TakeName(StringValue(t));
    // An empty string does not become a column reference: the token stays a constant. For any
    // other string the type is saved before Kind changes, so the constant's original description
    // is not lost.
    if (!name.empty()) {
      t.SavedDataType = t.DataType;
      t.SavedSubType = t.SubType;
      t.SavedDataSize = static_cast<std::uint32_t>(t.DataSize());
      t.SavedScale = t.Scale;
      t.Kind = ekColumn;
      t.ColumnName = name;
    }
  }
  // The text runs from the MarkStart call in ParseTargetColumnWrapper, so nothing between that
  // call and this line may set a new mark.
  field.ColumnText = CutText(P().TextSinceMark());
  field.TableName = t.TableName;
  field.ColumnName = t.ColumnName;
  field.Column = std::move(column);
}

// The INSERT wrapper reads an expression, the UPDATE wrapper one factor.
void TDataQuery::ParseTargetColumnWrapper(TUpdateField& field, bool wholeExpression) {
  TExpressionParser& p = P();
  ExpTree column;
  {
    // The clause name holds just for the reading inside these braces; by the time an empty column
    // is refused below, it has been set back.
    SqlClauseScope clause(p, "table column");
    p.MarkStart();
    // The column of an UPDATE is followed by its assignment sign, which a whole expression would
    // read as a comparison: SET a = 5 would be swallowed as one condition. A factor stops after a.
    // In an INSERT a comma or a parenthesis follows the column, so a whole expression ends there
    // by itself.
    column = wholeExpression ? p.ParseExpression(0) : p.ParseFactor(0);
  }
  if (!column) Fail("Table column name is empty");
  TakeTargetColumn(field, std::move(column));
}

void TDataQuery::ParseInsertColumn(TUpdateField& field) { ParseTargetColumnWrapper(field, true); }
void TDataQuery::ParseUpdateColumn(TUpdateField& field) { ParseTargetColumnWrapper(field, false); }

void TDataQuery::ParseInsertValue(TUpdateValue& value) {
  TExpressionParser& p = P();
  {
    SqlClauseScope clause(p, "value expression");
    p.MarkStart();
    // Passes AllowParameters, where the wrappers for columns, index columns and table options pass
    // 0. UPDATE values come through here too, by way of ParseUpdateValue.
    value.Value = p.ParseExpression(AllowParameters);
  }
  if (!value.Value) Fail("Value expression is empty");
  value.ValueText = CutText(p.TextSinceMark());
}

void TDataQuery::ParseUpdateValue(TUpdateValue& value) { ParseInsertValue(value); }

// ---- INSERT, UPDATE, DELETE ------------------------------------------------------------

void TDataQuery::ParseInsert() {
  TExpressionParser& p = P();
  RequestLiveFlag = true;
  p.NextToken();  // INSERT
  ExpectKeyword("INTO", "INTO keyword expected, instead found '");
  if (!TokenIsName()) FailInsteadFound("Table name expected after INTO clause, instead found '");
  ParseTargetTable("Table name expected after INTO keyword, instead found '", {"VALUES", "SELECT"},
                   false);

  bool selectInParentheses = false;
  const auto allColumns = [&] {
    // Room for the columns the "*" becomes, as for the values of most rows.
    UpdateFields.reserve(8);
    UpdateFields.push_back(std::make_unique<TUpdateField>(this));
    UpdateFields.back()->ColumnName = "*";
  };
  // The parenthesis opens either a column list or a SELECT, and the token after it decides. INSERT
  // INTO t (a, b) stores two fields, while INSERT INTO t (SELECT ...) and INSERT INTO t VALUES
  // (...) store the single field "*".
  if (p.TokenKindIs('(')) {
    p.NextToken();
    if (p.TokenIs("SELECT")) {
      // The opening parenthesis is already consumed, so this is handed on to the SELECT's Parse.
      // It also rules out VALUES below. After a column list the SELECT has to stand without
      // parentheses, because the test below looks for the word itself.
      selectInParentheses = true;
      allColumns();
    } else {
      for (;;) {
        UpdateFields.push_back(std::make_unique<TUpdateField>(this));
        ParseInsertColumn(*UpdateFields.back());
        if (!p.TokenKindIs(',')) break;
        p.NextToken();
      }
      ExpectSymbol(')', "Right parentheses expected after list of table columns, instead found '");
    }
  } else {
    allColumns();
  }

  if (!selectInParentheses && p.TokenIs("VALUES")) {
    p.NextToken();
    ExpectSymbol('(', "Left parentheses expected after VALUES keyword, instead found '");
    // One allocation for the values of most rows.
    UpdateValues.reserve(8);
    // Values are collected in written order and their number is not compared with UpdateFields
    // here; with "*" the number of columns is not known yet.
    for (;;) {
      UpdateValues.push_back(std::make_unique<TUpdateValue>(this));
      ParseInsertValue(*UpdateValues.back());
      if (!p.TokenKindIs(',')) break;
      p.NextToken();
    }
    ExpectSymbol(')', "Right parentheses expected after list of values, instead found '");
  } else if (p.TokenIs("SELECT")) {
    InsertFromSelect = true;
    // The new query is added to Statement, and SourceQuery merely points at it. Its live request
    // and feedsInsert_ are set before Parse, so that they already hold while the SELECT is being
    // read.
    auto& source = static_cast<TDataQuery&>(Statement->AddQuery(Statement->NewQuery()));
    SourceQuery = &source;
    source.SetRequestLive(true);
    source.feedsInsert_ = true;
    source.Parse(true, selectInParentheses, nullptr, false);
  } else {
    FailInsteadFound("VALUES or SELECT  keyword expected, instead found '");
  }
  // These options belong to the INSERT after a SELECT as well as after VALUES, so the SELECT's
  // Parse has to stop in front of NOAUTOINC and COMMIT and leave them to this call.
  ParseModifyOptions();
  ParseEndOfStatement();
}

void TDataQuery::ParseUpdate() {
  TExpressionParser& p = P();
  RequestLiveFlag = true;
  p.NextToken();  // UPDATE
  ParseTargetTable("Table name expected, instead found '", {"SET"}, true);
  // The reference stays good while the FROM clause adds further tables, because SourceTables holds
  // pointers and not the tables themselves.
  TSourceTable& target = *SourceTables.front();

  ExpectKeyword("SET", "SET keyword expected, instead found '");
  // Each round appends one field and one value, so the two lists match by index: SET a = 1, b = 2
  // gives the fields a and b and, at the same places, the values 1 and 2.
  for (;;) {
    UpdateFields.push_back(std::make_unique<TUpdateField>(this));
    ParseUpdateColumn(*UpdateFields.back());
    ExpectSymbol('=', "Assignment (=) operator expected after column name, instead found '");
    UpdateValues.push_back(std::make_unique<TUpdateValue>(this));
    ParseUpdateValue(*UpdateValues.back());
    if (!p.TokenKindIs(',')) break;
    p.NextToken();
  }

  if (p.TokenIs("FROM")) {
    p.NextToken();
    const std::initializer_list<std::string_view> stops = {"LEFT",      "RIGHT",  "INNER",
                                                           "JOIN",      "WHERE",  "NOAUTOINC",
                                                           "COMMIT",    "NOJOINOPTIMIZE"};
    const std::string phrase = "Table name expected after FROM keyword, instead found '";
    const std::string mismatch =
        "The first source table specified in FROM clause must match the table being updated in "
        "the UPDATE statement";
    // The first FROM table is the updated table itself, written again.
    if (!TokenIsName()) FailInsteadFound(phrase);
    bool inMemory = false;
    const std::string name = ParseTableReference(inMemory, phrase);
    // The check goes one way: a target in memory may be written again without MEMORY, but a FROM
    // table marked as in memory does not match a target that is not.
    if (inMemory && !target.InMemory) Fail(mismatch);
    const std::string tableName = ExtractTableName(name, ".DAT");
    if (!SameTextAscii(tableName, target.TableName)) Fail(mismatch);
    // A local table that is not added to SourceTables, as the target already stands there at
    // position 1. It serves to work out the correlation name as written: UPDATE orders o ... FROM
    // orders o agrees, FROM orders x fails.
    TSourceTable written(this);
    written.SetTableName(name);
    ParseTableAlias(written, stops);
    if (!SameTextAscii(written.CorrelationName, target.CorrelationName)) Fail(mismatch);
    // Position 1 is the target's, given by ParseTargetTable. In FROM t, u, v without joins, u gets
    // 2 and v gets 3. The same counter goes through ParseJoins, so joined tables and tables after
    // a comma share one numbering.
    std::int16_t position = 2;
    ParseJoins(position);
    while (p.TokenKindIs(',')) {
      // A table after a comma counts as a join even when no JOIN keyword is written.
      HasJoins = true;
      p.NextToken();
      TSourceTable& table = NewSourceTable(false);
      if (!TokenIsName() && !p.TokenIs("MEMORY")) FailInsteadFound(phrase);
      const std::string other = ParseTableReference(table.InMemory, phrase);
      table.TablePosition = position++;
      table.SetTableName(other);
      ParseTableAlias(table, stops);
      ResolveTableName(table);
      ParseJoins(position);
    }
  }
  ParseWhere();
  ParseUpdateOptions();
  ParseEndOfStatement();
}

void TDataQuery::ParseDelete() {
  TExpressionParser& p = P();
  RequestLiveFlag = true;
  p.NextToken();  // DELETE
  ExpectKeyword("FROM", "FROM keyword expected, instead found '");
  // DELETE reads its tables through the general FROM list and not through ParseTargetTable. The
  // stop words include the option words, so that in DELETE FROM t COMMIT FLUSH the word COMMIT is
  // not taken as an alias. NOAUTOINC is absent because DELETE has no such option.
  ParseFromList({"LEFT", "RIGHT", "INNER", "JOIN", "WHERE", "COMMIT", "NOJOINOPTIMIZE"});
  ParseWhere();
  ParseDeleteOptions();
  ParseEndOfStatement();
}

void TDataQuery::ParseNoAutoInc() {
  if (!P().TokenIs("NOAUTOINC")) return;
  NoAutoInc = true;
  P().NextToken();
}

// Accepts COMMIT INTERVAL 100, COMMIT INTERVAL 100 FLUSH and COMMIT FLUSH. FLUSH cannot come
// before INTERVAL: after it the method returns and leaves the next word unread. COMMIT with
// neither word is an error.
void TDataQuery::ParseCommitInterval() {
  TExpressionParser& p = P();
  if (!p.TokenIs("COMMIT")) return;
  p.NextToken();
  if (p.TokenIs("INTERVAL")) {
    p.NextToken();
    CommitInterval = TakeInteger("Integer value expected after INTERVAL keyword, instead found '");
    // Tells a written interval from the default; COMMIT FLUSH alone leaves this unset.
    CommitIntervalGiven = true;
    if (p.TokenIs("FLUSH")) {
      CommitFlush = true;
      p.NextToken();
    }
  } else if (p.TokenIs("FLUSH")) {
    CommitFlush = true;
    p.NextToken();
  } else {
    FailInsteadFound(
        "INTERVAL and/or FLUSH keywords expected after COMMIT keyword, instead found '");
  }
}

void TDataQuery::ParseModifyOptions() {
  ParseNoAutoInc();
  ParseCommitInterval();
}

// An option that is absent consumes nothing, so the calls can simply follow one another, and their
// order is the order the statement must use. A word out of order is left over for
// ParseEndOfStatement.
void TDataQuery::ParseUpdateOptions() {
  ParseNoAutoInc();
  ParseCommitInterval();
  ParseNoJoinOptimize();
}

void TDataQuery::ParseDeleteOptions() {
  ParseCommitInterval();
  ParseNoJoinOptimize();
}

// ---- Column definitions ------------------------------------------------------------------

void TDataQuery::ParseColumnDefinition(TCreateField& field, bool typeRequired) {
  TExpressionParser& p = P();
  SqlClauseScope clause(p, "table column");
  p.MarkStart();
  // ALTER TABLE may call this twice for one field, to rename a column. For REDEFINE a b INTEGER
  // the first call stores a; the second finds it here, makes b the field's Column and hangs a
  // below it as Left, so both names survive in one tree.
  ExpTree kept = std::move(field.Column);
  ExpTree column = p.ParseFactor(0);
  if (!column) Fail("Table column name is empty");
  if (IsStringConstant(*column)) {
    column->ColumnName = TakeName(StringValue(*column));
    column->Kind = ekColumn;
  }
  if (kept) {
    kept->Parent = column.get();
    // Left is a plain pointer, so what the factor left there is freed before the old column takes
    // its place.
    FreeExpression(column->Left);
    column->Left = kept.release();
  }
  field.Column = std::move(column);
  TExpToken& token = *field.Column;
  // Clears the type that the factor brought along, such as the string type of a quoted name.
  // Otherwise, with an optional type left out, the test for 0 below would take the name's own type
  // for the column's.
  token.DataType = 0;
  token.SubType = 0;
  token.Scale = 0;
  // The last argument makes the type optional. Columns of CREATE TABLE and ADD need one; DROP and
  // REDEFINE may give just the name, which leaves DataType at 0 and skips the argument check.
  p.ParseDataType(token, 0, !typeRequired);
  if (token.DataType != 0)
    CheckCastArguments(KORVAX_SQLPARSE, {}, TableName, token, "table column");
  field.DefinitionText = CutText(p.TextSinceMark());
}

// Takes the current token as text whatever its kind, so DEFAULT 5 and DEFAULT '5' both yield 5.
// Nothing is converted to the column's type or checked against it here.
std::string TDataQuery::ParseTokenValueText() {
  std::string text = TakeName(P().TokenText());
  P().NextToken();
  return text;
}

// Options are read once each and in this order, so DEFAULT before NOT NULL leaves NOT unread. The
// Given flags are set for ALTER TABLE alone, where they tell an option that was written from one
// left out; in CREATE TABLE they are assigned false. AT is likewise known to ALTER TABLE alone.
void TDataQuery::ParseColumnOptions(TCreateField& field, bool alter) {
  TExpressionParser& p = P();
  if (alter && p.TokenIs("AT")) {
    p.NextToken();
    field.Position = TakeSmallInteger("Integer value expected after AT keyword, instead found '");
  }
  if (p.TokenIs("DESCRIPTION")) {
    p.NextToken();
    field.Description = ParseTokenValueText();
    field.DescriptionGiven = alter;
  }
  if (p.TokenIs("NOT")) {
    p.NextToken();
    ExpectKeyword("NULL", "NULL keyword expected after NOT keyword, instead found '");
    field.Required = true;
    field.RequiredGiven = alter;
  }
  if (p.TokenIs("DEFAULT")) {
    p.NextToken();
    field.DefaultText = ParseTokenValueText();
    field.DefaultGiven = alter;
  }
  if (p.TokenIs("MIN") || p.TokenIs("MINIMUM")) {
    p.NextToken();
    field.MinimumText = ParseTokenValueText();
    field.MinimumGiven = alter;
  }
  if (p.TokenIs("MAX") || p.TokenIs("MAXIMUM")) {
    p.NextToken();
    field.MaximumText = ParseTokenValueText();
    field.MaximumGiven = alter;
  }
  if (p.TokenIs("CHARCASE")) {
    p.NextToken();
    if (p.TokenIs("UPPER")) {
      field.CharCase = 2;
    } else if (p.TokenIs("LOWER")) {
      field.CharCase = 1;
    } else if (p.TokenIs("NOCHANGE")) {
      field.CharCase = 0;
    } else {
      FailInsteadFound(
          "UPPER, LOWER, or NOCHANGE keyword expected after CHARCASE keyword, instead found '");
    }
    // Through this flag ALTER TABLE can tell CHARCASE NOCHANGE, which stores 0, from a column with
    // no CHARCASE clause.
    field.CharCaseGiven = alter;
    p.NextToken();
  }
}

// ---- Indexes ----------------------------------------------------------------------------------

void TDataQuery::ParseIndexOptions(TCreateIndex& index) {
  TExpressionParser& p = P();
  if (p.TokenIs("UNIQUE")) {
    index.Unique = true;
    p.NextToken();
  }
  // The ascending words are consumed but set nothing, since an index is ascending as long as
  // Descending is not set. UNIQUE must stand before the direction and NOCASE after it.
  if (p.TokenIs("ASC") || p.TokenIs("ASCENDING")) {
    p.NextToken();
  } else if (p.TokenIs("DESC") || p.TokenIs("DESCENDING")) {
    index.Descending = true;
    p.NextToken();
  }
  if (p.TokenIs("NOCASE")) {
    index.NoCase = true;
    p.NextToken();
  }
}

void TDataQuery::ParseIndexColumn(TCreateIndex& index, bool checkCorrelation) {
  TExpressionParser& p = P();
  ExpTree column;
  {
    SqlClauseScope clause(p, "index column");
    p.MarkStart();
    column = p.ParseFactor(0);
  }
  if (!column) Fail("Index column name is empty");
  // Primary keys and CREATE INDEX concern one table and refuse a qualified column such as t.a. The
  // TEXT INDEX clause passes false and lets it through.
  if (checkCorrelation && !column->TableName.empty())
    Fail("Invalid use of table correlation name '" + column->TableName + "'" +
         " specified in indexed columns");
  // The name in a string constant is checked for length alone; the token stays a constant here and
  // goes to AppendColumn as such, unlike in TakeTargetColumn.
  if (IsStringConstant(*column)) CheckNameLength(StringValue(*column));
  index.ColumnText = CutText(p.TextSinceMark());
  index.AppendColumn(std::move(column));
}

void TDataQuery::ParseIndexColumns(TCreateIndex& index, bool checkCorrelation) {
  TExpressionParser& p = P();
  ExpectSymbol('(', "Left parentheses expected, instead found '");
  for (;;) {
    ParseIndexColumn(index, checkCorrelation);
    if (!p.TokenKindIs(',')) break;
    p.NextToken();
  }
  ExpectSymbol(')', "Right parentheses expected, instead found '");
  // Called once after the whole list has been appended, so that the field names cover all the
  // columns.
  index.UpdateFieldNames();
}

void TDataQuery::ParseIndexCompression(TCreateIndex& index) {
  TExpressionParser& p = P();
  // Without COMPRESS the index keeps the Compression it was created with; COMPRESS NONE sets
  // icNone explicitly.
  if (!p.TokenIs("COMPRESS")) return;
  p.NextToken();
  if (p.TokenIs("FULL")) {
    index.Compression = icFull;
  } else if (p.TokenIs("DUPBYTE")) {
    index.Compression = icDupByte;
  } else if (p.TokenIs("TRAILBYTE")) {
    index.Compression = icTrailByte;
  } else if (p.TokenIs("NONE")) {
    index.Compression = icNone;
  } else {
    FailInsteadFound(
        "FULL, DUPBYTE, TRAILBYTE, or NONE keyword expected after COMPRESS keyword, instead found '");
  }
  p.NextToken();
}

// [CONSTRAINT name] index options PRIMARY KEY (columns) [COMPRESS ...]
void TDataQuery::ParsePrimaryKey(TCreateIndex& index) {
  TExpressionParser& p = P();
  if (p.TokenIs("CONSTRAINT")) {
    p.NextToken();
    p.NextToken();  // the constraint's name is not kept
  }
  ParseIndexOptions(index);
  ExpectKeyword("PRIMARY", "PRIMARY keyword expected, instead found '");
  ExpectKeyword("KEY", "KEY keyword expected after PRIMARY keyword, instead found '");
  ParseIndexColumns(index, true);
  ParseIndexCompression(index);
}

// ---- CREATE TABLE and ALTER TABLE --------------------------------------------------------------

void TDataQuery::ParseCreateTable() {
  TExpressionParser& p = P();
  p.NextToken();  // TABLE
  if (ParseIfExists(true, {})) IfNotExists = true;
  const std::string phrase = "Table name expected after CREATE TABLE keywords, instead found '";
  if (!TokenIsName()) FailInsteadFound(phrase);
  TableName = ParseTableReference(InMemory, phrase);
  ExpectSymbol('(', "Left parentheses expected before list of table columns, instead found '");

  for (;;) {
    // The list of columns, the primary key and the table options share one pair of parentheses, so
    // a word that opens a key or an option ends the columns. The test stands at the top of the
    // loop because such a word may follow the comma that was just read.
    if (p.TokenKindIs(')') ||
        TokenIsAnyOf({"CONSTRAINT", "PRIMARY", "UNIQUE", "ASC", "ASCENDING", "DESC", "DESCENDING",
                      "NOCASE", "TEXT", "DESCRIPTION", "BLOB", "LANGUAGE", "ENCRYPTED", "USER"}))
      break;
    CreateFields.push_back(std::make_unique<TCreateField>(this));
    TCreateField& field = *CreateFields.back();
    ParseColumnDefinition(field, true);
    if (!p.TokenKindIs(',')) ParseColumnOptions(field, false);
    // The comma before a primary key is optional. In (id INTEGER PRIMARY KEY (id)) no column
    // option matches PRIMARY, the loop ends here, and the search below finds the key at the same
    // token.
    if (!p.TokenKindIs(',')) break;
    p.NextToken();
  }
  for (const char* k : kPrimaryKeyWords) {
    if (!p.TokenIs(k)) continue;
    CreateIndexes.push_back(std::make_unique<TCreateIndex>(this));
    ParsePrimaryKey(*CreateIndexes.back());
    // ParsePrimaryKey has moved on to another token, so the search must not go on comparing words.
    // At most one key is read, and as no comma is consumed after it, table options follow it
    // directly.
    break;
  }
  ParseCreateTableOptions();
  ExpectSymbol(')', "Right parentheses expected after CREATE TABLE statement, instead found '");
  ParseEndOfStatement();
}

void TDataQuery::ParseAlterTable() {
  TExpressionParser& p = P();
  p.NextToken();  // TABLE
  const std::string phrase = "Table name expected after ALTER TABLE keywords, instead found '";
  if (!TokenIsName()) FailInsteadFound(phrase);
  TableName = ParseTableReference(InMemory, phrase);

  // Clauses are separated by commas, and a comma may also stand before the table options: after
  // DROP COLUMN a, NOBACKUP the loop ends because NOBACKUP opens no clause, and the options are
  // read next.
  while (TokenIsAnyOf({"ADD", "REDEFINE", "DROP"})) {
    if (p.TokenIs("DROP")) {
      p.NextToken();
      if (p.TokenIs("CONSTRAINT") || p.TokenIs("PRIMARY")) {
        if (p.TokenIs("CONSTRAINT")) {
          p.NextToken();
          p.NextToken();
        }
        // A dropped key is recorded as an index with DropIndex set and no columns. The words that
        // test for it are fewer than for ADD, since index options have no place in a DROP.
        CreateIndexes.push_back(std::make_unique<TCreateIndex>(this));
        CreateIndexes.back()->DropIndex = true;
        ExpectKeyword("PRIMARY", "PRIMARY keyword expected, instead found '");
        ExpectKeyword("KEY", "KEY keyword expected after PRIMARY keyword, instead found '");
      } else {
        if (p.TokenIs("COLUMN")) p.NextToken();
        CreateFields.push_back(std::make_unique<TCreateField>(this));
        CreateFields.back()->DropColumn = true;
        ParseColumnDefinition(*CreateFields.back(), false);
      }
    } else {
      const bool add = p.TokenIs("ADD");
      p.NextToken();
      // A key word directly after ADD or REDEFINE means the primary key. With COLUMN in between,
      // the test sees COLUMN and the clause is read as a column.
      bool primaryKey = false;
      for (const char* k : kPrimaryKeyWords) primaryKey = primaryKey || p.TokenIs(k);
      if (primaryKey) {
        CreateIndexes.push_back(std::make_unique<TCreateIndex>(this));
        TCreateIndex& index = *CreateIndexes.back();
        (add ? index.AddIndex : index.RedefineIndex) = true;
        ParsePrimaryKey(index);
      } else {
        if (p.TokenIs("COLUMN")) p.NextToken();
        CreateFields.push_back(std::make_unique<TCreateField>(this));
        TCreateField& field = *CreateFields.back();
        (add ? field.AddColumn : field.RedefineColumn) = true;
        if (add) {
          ParseColumnDefinition(field, true);
        } else {
          ParseColumnDefinition(field, false);
          // The first call has read the old name and, if given, a type. A token that neither ends
          // the clause nor opens an option is then a new name: REDEFINE a INTEGER needs one call,
          // REDEFINE a b INTEGER stops after a and needs the second.
          if (!p.TokenText().empty() && !p.TokenKindIs(tkEnd) && !p.TokenKindIs(';') &&
              !p.TokenKindIs(',') &&
              !TokenIsAnyOf({"AT", "DESCRIPTION", "NOT", "DEFAULT", "MIN", "MINIMUM", "MAX",
                             "MAXIMUM", "CHARCASE"}))
            ParseColumnDefinition(field, false);  // the new name and type
        }
        // A comma directly after the definition means there are no options; it is left for the end
        // of the loop, which uses it to go on to the next clause.
        if (!p.TokenKindIs(',')) ParseColumnOptions(field, true);
      }
    }
    if (!p.TokenKindIs(',')) break;
    p.NextToken();
  }
  ParseAlterTableOptions();
  ParseEndOfStatement();
}

// ---- Table options ------------------------------------------------------------------------------

std::string TDataQuery::EvaluateTextClause(const char* clauseName, const char* emptyMessage) {
  TExpressionParser& p = P();
  ExpTree text;
  {
    SqlClauseScope clause(p, clauseName);
    // The clause takes an expression and not just a literal, so its text may be put together from
    // several constants. It is evaluated here and now, while the statement is being parsed.
    text = p.ParseSimpleExpression(0);
  }
  if (!text) Fail(emptyMessage);
  // No record exists while a statement is parsed, so a column would have nothing to take its value
  // from. This must be settled before the evaluation below, which is given null for its sources.
  if (ExpressionHasColumns(text.get()))
    Fail(std::string("String constant expected in ") + clauseName);
  ResolveExpressionTypes(KORVAX_SQLPARSE, {}, TableName, clauseName, text.get(), nullptr, nullptr,
                         nullptr, false, false);
  ExpTree value;
  // Engine errors pass through unchanged, and their handler has to stand before the general one,
  // which turns other failures into an SQL error that names the clause.
  try {
    value.reset(EvaluateExpression(text.get(), nullptr, nullptr, nullptr,
                                   LanguageId(LanguageIdValue), SortId(SortIdValue)));
  } catch (const EKORVAXEngineError&) {
    throw;
  } catch (const classlib::Exception& e) {
    // A conversion that fails (CAST('x' AS INTEGER)) is an error of the SQL
    // text like any other.
    Fail(e.Message() + " in " + clauseName);
  }
  // The type is tested on the result, so an expression that yields a number is refused. A null
  // string passes and gives an empty text. The length is checked and not cut, so no part of a list
  // is lost silently.
  if (!value || value->DataType != 1) Fail(std::string("String constant expected in ") + clauseName);
  std::string result = StringValue(*value);
  CheckNameLength(result);
  return result;
}

std::string TDataQuery::ParseStopWords() { return EvaluateTextClause("stop words", "Stop words are empty"); }

std::string TDataQuery::ParseCharacterSet() {
  return EvaluateTextClause("character set", "Character set is empty");
}

// Returns false and leaves the token alone when there is no TEXT. The index is kept in TextIndex,
// apart from CreateIndexes, and a definition of STOP WORDS, SPACE CHARS or INCLUDE CHARS is read
// just after its column list, in that order.
bool TDataQuery::ParseTextIndex() {
  TExpressionParser& p = P();
  if (!p.TokenIs("TEXT")) return false;
  p.NextToken();
  TextIndex = std::make_unique<TCreateIndex>(this);
  ExpectKeyword("INDEX", "INDEX keyword expected after TEXT keyword, instead found '");
  ExpectSymbol('(', "Left parentheses expected after TEXTINDEX keyword, instead found '");
  for (;;) {
    ParseIndexColumn(*TextIndex, false);
    if (!p.TokenKindIs(',')) break;
    p.NextToken();
  }
  ExpectSymbol(')', "Right parentheses expected after TEXT INDEX clause, instead found '");
  TextIndex->UpdateFieldNames();
  if (p.TokenIs("STOP")) {
    p.NextToken();
    ExpectKeyword("WORDS", "WORDS keyword expected after STOP keyword, instead found '");
    TLanguageStringList words;
    // One string carries the whole list: 'the a an' becomes three stop words. They replace the
    // words held so far and are not added to them, and StopWordsGiven records that the clause was
    // written.
    SplitBySpace(ParseStopWords(), words);
    StopWords.clear();
    for (int i = 0; i < words.Count(); ++i) StopWords.push_back(words.Strings(i));
    StopWordsGiven = true;
  }
  if (p.TokenIs("SPACE")) {
    p.NextToken();
    ExpectKeyword("CHARS", "CHARS keyword expected after SPACE keyword, instead found '");
    // The text becomes a set of characters, so their order and repetitions do not matter. Unlike
    // the stop words, neither character set has a flag that says it was given.
    SpaceChars = StringToCharSet(ParseCharacterSet());
  }
  if (p.TokenIs("INCLUDE")) {
    p.NextToken();
    ExpectKeyword("CHARS", "CHARS keyword expected after INCLUDE keyword, instead found '");
    IncludeChars = StringToCharSet(ParseCharacterSet());
  }
  return true;
}

bool TDataQuery::ParseTableDescription() {
  if (!P().TokenIs("DESCRIPTION")) return false;
  P().NextToken();
  Description = ParseTokenValueText();
  DescriptionGiven = true;
  return true;
}

bool TDataQuery::ParseBlobBlockSize() {
  if (!P().TokenIs("BLOB")) return false;
  P().NextToken();
  ExpectKeyword("BLOCK", "BLOCK keyword expected after BLOB keyword, instead found '");
  ExpectKeyword("SIZE", "SIZE keyword expected after BLOCK keyword, instead found '");
  BlobBlockSize = TakeSmallInteger("Integer value expected after SIZE keyword, instead found '");
  BlobBlockSizeGiven = true;
  return true;
}

// One call reads one USER clause, for either number. Once USER is consumed, MAJOR or MINOR must
// follow, and each number has its own Given flag, so a statement may set one and leave the other.
bool TDataQuery::ParseUserVersion() {
  TExpressionParser& p = P();
  if (!p.TokenIs("USER")) return false;
  p.NextToken();
  const std::string versionPhrase = "Integer value expected after VERSION keyword, instead found '";
  if (p.TokenIs("MAJOR")) {
    p.NextToken();
    ExpectKeyword("VERSION", "VERSION keyword expected after MAJOR keyword, instead found '");
    UserMajorVersion = TakeSmallInteger(versionPhrase);
    UserMajorVersionGiven = true;
  } else if (p.TokenIs("MINOR")) {
    p.NextToken();
    ExpectKeyword("VERSION", "VERSION keyword expected after MINOR keyword, instead found '");
    UserMinorVersion = TakeSmallInteger(versionPhrase);
    UserMinorVersionGiven = true;
  } else {
    FailInsteadFound("MAJOR or MINOR keyword expected after USER keyword, instead found '");
  }
  return true;
}

std::int32_t TDataQuery::ParseAutoIncValue() {
  TExpressionParser& p = P();
  ExpTree number;
  {
    SqlClauseScope clause(p, "next auto-increment number");
    number = p.ParseSignedFactor(0);
  }
  if (!number) Fail("Next auto-increment number is empty");
  // Accepts a constant of DataType 6, the integer type, that is not null. The four bytes are
  // copied out, so the value buffer need not be aligned for an integer.
  const auto integerOf = [](const TExpToken* t, std::int32_t& v) {
    if (t == nullptr || t->Kind != ekConstant || t->DataType != 6 || t->IsNull) return false;
    std::memcpy(&v, t->Value(), 4);
    return true;
  };
  std::int32_t v = 0;
  if (integerOf(number.get(), v)) return v;
  // A signed number may arrive as a sign above a constant: -5 is a negation of 5 and gives -5, +5
  // gives 5. One sign is looked through, no more.
  if (number->Kind == ekUnary && (number->Code == ecNegate || number->Code == ecUnaryPlus) &&
      integerOf(number->Left, v))
    return number->Code == ecNegate ? -v : v;
  // Whatever is no plain or signed integer constant gives 0 without an error, so the caller cannot
  // tell it from a written 0.
  return 0;
}

bool TDataQuery::ParseLastAutoInc() {
  if (!P().TokenIs("LAST")) return false;
  P().NextToken();
  ExpectKeyword("AUTOINC", "AUTOINC keyword expected after LAST keyword, instead found '");
  // The clause name used for messages speaks of the next number, but the value is stored as
  // LastAutoInc just as it was written.
  LastAutoInc = ParseAutoIncValue();
  return true;
}

void TDataQuery::ParseNoBackup() {
  if (!P().TokenIs("NOBACKUP")) return;
  NoBackup = true;
  P().NextToken();
}

// Each option at most once, only in this order; the USER option is read
// twice so that MAJOR and MINOR may come in either order.
void TDataQuery::ParseTableOptions(bool alter) {
  ParseTextIndex();
  ParseTableDescription();
  ParseBlobBlockSize();
  ParseLocale();
  ParseEncrypted();
  ParseUserVersion();
  ParseUserVersion();
  ParseLastAutoInc();
  if (alter) ParseNoBackup();
}

void TDataQuery::ParseCreateTableOptions() { ParseTableOptions(false); }
void TDataQuery::ParseAlterTableOptions() { ParseTableOptions(true); }

// ---- Indexes and drops --------------------------------------------------------------------------

void TDataQuery::ParseCreateIndex() {
  TExpressionParser& p = P();
  CreateIndexes.push_back(std::make_unique<TCreateIndex>(this));
  TCreateIndex& index = *CreateIndexes.back();
  // The other CREATE and DROP methods begin by skipping TABLE or INDEX. Here the index options
  // stand before INDEX, as in CREATE UNIQUE DESC INDEX, so the current token may already be one of
  // them and must not be skipped.
  ParseIndexOptions(index);
  ExpectKeyword("INDEX", "INDEX keyword expected, instead found '");
  if (ParseIfExists(true, {})) IfNotExists = true;
  if (!TokenIsName()) FailInsteadFound("Index name expected after INDEX keyword, instead found '");
  index.IndexName = TakeName(p.TokenText());
  p.NextToken();
  ExpectKeyword("ON", "ON keyword expected after index name, instead found '");
  const std::string phrase = "Table name expected after ON keyword, instead found '";
  if (!TokenIsName()) FailInsteadFound(phrase);
  TableName = ParseTableReference(InMemory, phrase);
  ParseIndexColumns(index, true);
  ParseIndexCompression(index);
  ParseEndOfStatement();
}

void TDataQuery::ParseDropTable() {
  P().NextToken();  // TABLE
  if (ParseIfExists(false, "EXISTS keyword expected after IF keyword, instead found '")) IfExists = true;
  const std::string phrase = "Table name expected after DROP TABLE keywords, instead found '";
  if (!TokenIsName()) FailInsteadFound(phrase);
  TableName = ParseTableReference(InMemory, phrase);
  ParseEndOfStatement();
}

void TDataQuery::ParseIndexNameExpression() {
  TExpressionParser& p = P();
  ExpTree name;
  {
    SqlClauseScope clause(p, "index name expression");
    name = p.ParseFactor(0);
  }
  if (!name) Fail("Index name expression is empty");
  // The factor reads the name in the form of a qualified column: orders.ByDate gives the table
  // orders and the index ByDate. A single name ends up in IndexName and leaves TableName without a
  // table.
  TableName = name->TableName;
  IndexName = name->ColumnName;
}

void TDataQuery::ParseDropIndex() {
  TExpressionParser& p = P();
  p.NextToken();  // INDEX
  if (ParseIfExists(false, "EXISTS keyword expected after IF keyword, instead found '")) IfExists = true;
  const std::string phrase = "Table name expected after DROP INDEX keywords, instead found '";
  if (!TokenIsName()) FailInsteadFound(phrase);
  if (p.TokenIs("MEMORY")) {
    InMemory = true;
    p.NextToken();
  }
  if (!TokenIsName()) FailInsteadFound(phrase);
  // Kept before the token is consumed, because whether it names a table or a directory is known
  // only once the token after the expression is seen.
  const std::string first = TakeName(p.TokenText());
  ParseIndexNameExpression();
  std::string prefix;
  if (p.TokenKindIs('\\')) {
    p.NextToken();
    if (!TokenIsName()) FailInsteadFound(phrase);
    prefix = first + "\\";
    // For sales\orders.ByDate the first reading stored sales as the index name. This one
    // overwrites both members with orders and ByDate, and the prefix then makes the table name
    // sales\orders. One directory level is read; without a backslash the prefix stays empty.
    ParseIndexNameExpression();
  }
  TableName = TakeName(prefix + TableName);
  ParseEndOfStatement();
}

// ---- Transactions ---------------------------------------------------------------------------------

void TDataQuery::ParseStartTransaction() {
  P().NextToken();  // TRANSACTION
  ParseEndOfStatement();
}

void TDataQuery::ParseRollback() {
  P().NextToken();  // ROLLBACK
  if (P().TokenIs("WORK")) P().NextToken();
  ParseEndOfStatement();
}

void TDataQuery::ParseCommit() {
  P().NextToken();  // COMMIT
  if (P().TokenIs("WORK")) P().NextToken();
  // Sets the same member as the COMMIT FLUSH option of INSERT, UPDATE and DELETE. WORK is optional
  // and must come before FLUSH.
  if (P().TokenIs("FLUSH")) {
    CommitFlush = true;
    P().NextToken();
  }
  ParseEndOfStatement();
}

}  // namespace korvax::sql
