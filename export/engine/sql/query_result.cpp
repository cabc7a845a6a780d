// Result set-up: the live-or-canned decision, the ORDER BY index search,
// the live field list, the result location and the canned result table,
// the column-value call-backs and the aggregate accumulator.
//
// A temporary result table takes a name that the directory reserves by
// creating its data file exclusively; should the create still find the name
// taken, the next name is tried.  An INTO table is created (or replaced)
// only when the query executes, so that preparing a statement changes no
// table, and a query never writes its result over one of its own sources.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/errors/korvax_engine_error.h"
#include "engine/library/ascii_text.h"
#include "engine/library/conversions.h"
#include "engine/library/locale_routines.h"
#include "engine/library/number_routines.h"
#include "engine/library/operator_eval.h"
#include "engine/library/path_routines.h"
#include "engine/sql/query_model.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/sql_engine_services.h"
#include "engine/sql/sql_parse_support.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/files/table_defs.h"
#include "engine/table/session/data_directory.h"
#include "engine/table/session/data_session.h"
#include "engine/table/session/data_table.h"

namespace korvax::sql {

namespace {

// Bounds the create loop in CreateResultTable. Attempts count from 0, so a failure at attempt 15,
// the sixteenth, is reported instead of retried. A spare name from the session uses up one of
// them.
constexpr int kTempNameAttempts = 16;

// Gives the database name for a remote session and the directory path otherwise, also where the
// directory has no session. A table without a directory gives an empty text.
std::string OriginDatabase(const TSourceTable& t) {
  if (t.Directory == nullptr) return {};
  const bool remote = t.Directory->Session() != nullptr && t.Directory->Session()->Remote();
  return remote ? t.Directory->DatabaseName() : t.Directory->Path();
}

// Where a result column's value comes from ("table.field" and the table's
// database), for the columns of one source table after another: the table's
// part is made once per table, not once per column.
class TColumnOrigin {
 public:
  // Sets the origin fields of d for column of t.
  void Describe(const TSourceTable& t, std::string_view column, TFieldDefinition& d) {
    // The cache is keyed by the table's address, so a source table must keep its name and
    // directory while this object lives; both users make it as a local for one pass over the
    // columns. Columns that alternate between two tables still come out right, with the table's
    // part made again at each change.
    if (table_ != &t) {
      table_ = &t;
      name_ = ExtractTableName(t.TableName, ".DAT");
      database_ = OriginDatabase(t);
    }
    qualified_.assign(name_);
    qualified_ += '.';
    qualified_ += column;
    d.QualifiedName.Assign(qualified_);
    d.SourcePath.Assign(database_);
  }

 private:
  const TSourceTable* table_ = nullptr;
  std::string name_;
  std::string database_;
  std::string qualified_;
};

// A definition copied from a source table brings its input rules along: required, limits, default,
// case, expression. A result column merely stores values the query has already worked out, so
// CreateResultTable strips the rules before it builds the table.
void ClearRules(TFieldDefinition& d) {
  d.Computed = 0;
  d.CharCase = 0;
  d.Required = 0;
  d.MinValue.Assign("");
  d.MaxValue.Assign("");
  d.DefaultValue.Assign("");
  d.SetExpression(nullptr);
}

// For a string, ResultSize is one more than the field's size: 21 gives a Size of 20, and 0 gives 0
// instead of wrapping round to 255. Byte fields keep their size as it is, and BCD needs the scale
// in its place.
void SetComputedType(TFieldDefinition& d, const TResultField& f) {
  d.DataType = f.ResultType;
  d.SubType = f.ResultSubType;
  if (f.ResultType == ftString) {
    d.Size = static_cast<std::uint8_t>(f.ResultSize > 0 ? f.ResultSize - 1 : 0);
  } else if (f.ResultType == ftBytes || f.ResultType == ftVarBytes) {
    d.Size = f.ResultSize;
  } else if (f.ResultType == ftBCD) {
    d.Scale = f.ResultDecimals;
  }
}

// A column whose expression has no type (a NULL, or arithmetic with one)
// cannot become a field of the result.
void RequireTypedColumns(const std::vector<std::unique_ptr<TResultField>>& fields) {
  for (const auto& f : fields)
    if (f->ResultType == ftUnknown)
      RaiseSqlError("Column expression '" + f->ExpressionText + "'" + " has no data type in source columns");
}

}  // namespace

// ---- Live or canned --------------------------------------------------------------------

bool TDataQuery::CanUseLiveResult() const {
  // Decides without changing anything whether the source table's own cursor can serve as the
  // result. It reads OrderByIndexed, so FindOrderIndex must have run before it; an ORDER BY that
  // no index delivers needs a table that can be sorted.
  if (!RequestLiveFlag || !TableName.empty() || InMemory || Distinct) return false;
  if (SourceTables.size() != 1 || HasJoins) return false;
  if (HasGroupBy || HasHaving) return false;
  if (HasOrderBy && !OrderByIndexed) return false;
  // The table's own cursor cannot stop after TOP records: a canned result
  // holds them.
  if (TopCount != -1) return false;
  if (HasComputedBlobColumn) return false;
  const bool master = Statement == nullptr || this == Statement->MasterQuery;
  // The master query stands for the whole statement, so a second query in the list is enough to
  // rule out a live result. Another query looks at its own union flag. A query without a statement
  // counts as master and skips the test.
  if (master ? (Statement != nullptr && Statement->Queries.size() != 1) : HasUnion) return false;
  const bool computed = std::any_of(ResultFields.begin(), ResultFields.end(),
                                    [](const auto& f) { return f->IsComputed; });
  // Computed columns rule out a live result for a subquery only. A top-level query can stay live
  // with them, since SetLiveFieldList hands their expressions to the cursor.
  return !IsSubQuery || !computed;
}

bool TDataQuery::IndexMatches(const TSourceTable& table, const TIndexDescriptor& wanted,
                              bool allowLonger, const TIndexDescriptor& existing) const {
  // With allowLonger the wanted fields need only be the leading ones of the index: wanted 3, 1
  // fits an index on 3, 1, 5 but not one on 1, 3. The extra fields merely order rows that are
  // equal in the wanted ones.
  if (wanted.FieldCount != existing.FieldCount && !allowLonger) return false;
  if ((wanted.Descending != 0) != (existing.Descending != 0)) return false;
  bool anyString = false;
  TFieldDefinition def;
  for (int i = 0; i < 16 && wanted.FieldNumbers[i] != 0; ++i) {
    if (wanted.FieldNumbers[i] <= table.CursorRef->StoredFieldCount()) {
      table.CursorRef->GetFieldDefEx(wanted.FieldNumbers[i], def);
      if (def.DataType == ftString) anyString = true;
    }
  }
  // Case handling matters only if a string is among the wanted fields. An ORDER BY on an integer
  // column can use an index whatever its case flag says.
  if (anyString && (wanted.CaseInsensitive != 0) != (existing.CaseInsensitive != 0)) return false;
  for (int i = 0; i < 16 && wanted.FieldNumbers[i] != 0; ++i) {
    if (existing.FieldNumbers[i] != wanted.FieldNumbers[i]) return false;
    if ((existing.FieldDescending[i] != 0) != (wanted.FieldDescending[i] != 0)) return false;
  }
  return true;
}

// Resolves the ORDER BY columns, then looks for an index on the single source table that already
// yields that order. Results are OrderByComputed, OrderByIndexed and, on a match, LiveIndex, which
// otherwise keeps its old value. Resolving comes before the test whether an index can be used, so
// a wrong column is refused even in a DISTINCT or joined query, up to the first computed column,
// where the loop ends.
void TDataQuery::FindOrderIndex() {
  OrderByComputed = false;
  TIndexDescriptor wanted = ZeroIndexDescriptor();
  wanted.CaseInsensitive = OrderByNoCase ? 1 : 0;
  wanted.FieldCount = static_cast<std::uint8_t>(std::min<std::size_t>(OrderByList.size(), 16));
  bool allDescending = !OrderByList.empty();
  for (std::size_t i = 0; i < OrderByList.size(); ++i) {
    TOrderByField& e = *OrderByList[i];
    const TResultField* f;
    if (e.ColumnName.empty()) {
      // Positions count from 1: with three result columns, 1 to 3 are valid while 0 and 4 raise
      // the error. The subtraction below relies on this check.
      if (e.ColumnNumber < 1 || static_cast<std::size_t>(e.ColumnNumber) > ResultFields.size())
        RaiseSqlError("Invalid column number '" + std::to_string(e.ColumnNumber) + "'" +
                      " specified in ORDER BY clause");
      f = ResultFields[static_cast<std::size_t>(e.ColumnNumber - 1)].get();
    } else {
      std::int16_t number = 0;
      f = FindResultColumn(true, e.ColumnName, e.TableName, number);
      if (f == nullptr)
        RaiseSqlError("Invalid column name '" + e.ColumnName + "'" + " or table correlation name " + "'" +
                      e.TableName + "'" + " specified in ORDER BY clause");
    }
    if (f->IsComputed) {
      OrderByComputed = true;
      break;
    }
    // The descriptor has 16 places, so later columns are resolved but not recorded; a longer list
    // is turned away below. Looking up the first table alone is enough because more than one
    // source is turned away too.
    if (i < 16 && !SourceTables.empty()) {
      wanted.FieldNumbers[i] = static_cast<std::uint16_t>(SourceTables.front()->FindField(f->ColumnName));
      wanted.FieldDescending[i] = e.Descending ? 1 : 0;
    }
    if (!e.Descending) allDescending = false;
  }
  // The index-wide flag is set only when every column descends. For "a DESC, b" it stays 0 and the
  // field flags are 1, 0; for "a DESC, b DESC" it is 1 with flags 1, 1. IndexMatches compares both
  // levels.
  if (!OrderByComputed) wanted.Descending = allDescending ? 1 : 0;
  OrderByIndexed = false;
  if (!HasOrderBy || Distinct || SourceTables.size() != 1 || HasGroupBy || HasHaving || OrderByComputed ||
      !TableName.empty() || OrderByList.size() > 16)
    return;
  const TSourceTable& t = *SourceTables.front();
  TDataTable* table = t.CursorRef->Table();
  if (table == nullptr) return;
  const TIndexFile& indexes = table->IndexFile();
  // The upper bound is included: a count of 2 tries numbers 0, 1 and 2. A number without fields is
  // passed over, and the lowest one that fits wins.
  for (int n = 0; n <= indexes.GetIndexCount(); ++n) {
    TIndexDescriptor existing = ZeroIndexDescriptor();
    indexes.GetIndexDef(n, existing);
    if (existing.FieldCount == 0) continue;
    if (IndexMatches(t, wanted, true, existing)) {
      OrderByIndexed = true;
      LiveIndex = static_cast<std::uint8_t>(n);
      return;
    }
  }
}

void TDataQuery::SetLiveFieldList() {
  TSourceTable& source = *SourceTables.front();
  TDataCursor& cursor = *source.CursorRef;
  RequireTypedColumns(ResultFields);
  LiveFieldDefs.clear();
  // Starts as a comparison of column counts and is then disproved by a computed column, a changed
  // position or a changed name. For a table (a, b), "SELECT b, a" has the right count but fails on
  // the positions.
  bool sameAsTable = ResultFields.size() == cursor.StoredFieldCount();
  TColumnOrigin origin;
  for (const auto& f : ResultFields) {
    TFieldDefinition d = ZeroFieldDefinition();
    if (f->IsComputed) {
      SetComputedType(d, *f);
      d.Computed = 1;
      // Only the raw pointer is passed; the result field goes on owning the expression.
      // ResultFields must therefore not be rebuilt while a definition made here may still be
      // evaluated.
      d.SetExpression(f->Expression.get());
      sameAsTable = false;
    } else {
      cursor.GetFieldDefEx(static_cast<std::uint16_t>(f->SourceFieldNumber), d);
      origin.Describe(source, f->ColumnName, d);
      d.SourceFieldNo = static_cast<std::uint16_t>(f->SourceFieldNumber);
      if (f->SourceFieldNumber != f->ResultFieldNumber || !SameTextAscii(f->DisplayName, f->ColumnName))
        sameAsTable = false;
    }
    d.FieldName.Assign(f->DisplayName);
    d.FieldNo = static_cast<std::uint16_t>(f->ResultFieldNumber);
    LiveFieldDefs.push_back(d);
  }
  // The short cut needs both conditions: with services installed, even a list equal to the table's
  // is passed on, so a list set on the cursor earlier is replaced.
  TCursorFilterServices* services = CursorFilterServices();
  // The table's own fields in their own order need no field list of their own.
  if (services == nullptr && sameAsTable) return;
  RequireCursorFilterServices().SetFieldDefs(cursor, LiveFieldDefs.data(),
                                              static_cast<int>(LiveFieldDefs.size()));
}

// ---- Result location and table ---------------------------------------------------------------

void TDataQuery::OpenResultLocation() {
  // Picks the directory and name of the result. The in-memory test comes first, so an INTO name
  // with a path still goes to the Memory directory; next come the path in the name, the
  // statement's own directory and, for an unnamed result, the session's private directory.
  TDataSession* session = Statement->GetSession();
  const std::string& n = TableName;
  std::string name;
  TDataDirectory* directory = nullptr;
  const auto memory = [&] {
    std::string current;
    session->DoGetCurrentDirectory(current);
    return session->OpenDataDirectory("Memory", current, false);
  };
  if (!n.empty() && InMemory) {
    directory = memory();
    name = ExtractTableName(n, ".DAT");
  } else if (!n.empty() && IsPathQualified(n)) {
    directory = session->OpenDataDirectory("", ExtractFilePath(n), false);
    name = ExtractTableName(n, ".DAT");
  } else if (!n.empty()) {
    directory = session->OpenDataDirectory(Statement->Directory->DatabaseName(), Statement->Directory->Path(),
                                           false);
    name = ExtractTableName(n, ".DAT");
  } else {
    directory = InMemory ? memory() : session->OpenDataDirectory("", session->GetPrivateDir(), false);
  }
  // The old cursor goes only after the directory has been opened. If that raises an error, the
  // query still has its earlier cursor, directory and name.
  FreeResultCursor();
  ResultDirectory = directory;
  ResultTableName = name;
  // An unnamed result is temporary. Its name is still empty at this point and is filled in by
  // CreateResultTable.
  ResultTableTemporary = n.empty();
  // A SELECT gets its cursor later, from CreateResultTable or from its source. Other statements
  // get one here, set up for the target table but not opened.
  if (StatementKind != skSelect) {
    auto cursor = std::make_unique<TDataCursor>(*directory);
    cursor->SetTableName(name);
    cursor->SetInMemory(InMemory);
    ResultCursorRef = cursor.release();
  }
}

namespace {

// Tells whether a source is the very table the result would be written to. An in-memory table
// never equals one on disk, whatever the names. Two directory objects can stand for one place, so
// differing pointers are settled by comparing paths.
bool SameTable(const TSourceTable& t, const TDataDirectory* directory, std::string_view name, bool inMemory) {
  if (t.InMemory != inMemory) return false;
  if (!SameTextAscii(ExtractTableName(t.TableName, ".DAT"), ExtractTableName(name, ".DAT"))) return false;
  if (t.Directory == directory) return true;
  return t.Directory != nullptr && directory != nullptr && SameTextAscii(t.Directory->Path(), directory->Path());
}

}  // namespace

bool TDataQuery::IsResultPreOrdered() const {
  // Tells whether grouping or duplicate removal already leaves the rows in ORDER BY order, so that
  // no sort is needed. Both orders are ascending and sensitive to case, hence a descending or
  // caseless ORDER BY fails.
  if (HasGroupBy) {
    if (OrderByList.size() != GroupByList.size() || OrderByNoCase) return false;
    for (std::size_t i = 0; i < OrderByList.size(); ++i) {
      // The lists must agree place by place: GROUP BY on columns 2, 1 covers ORDER BY 2, 1 but not
      // 1, 2. With AllAggregates the group column counts as 0 and GroupByList's entries are not
      // read.
      const std::int16_t group = AllAggregates ? 0 : GroupByList[i]->ColumnNumber;
      if (OrderByList[i]->ColumnNumber != group || OrderByList[i]->Descending) return false;
    }
    return true;
  }
  // DISTINCT orders by the result columns from the first on, so ORDER BY must name 1, 2 and so on
  // without a gap. ORDER BY 1, 2 passes; ORDER BY 2 alone does not.
  if (Distinct) {
    if (OrderByList.empty() || OrderByNoCase) return false;
    for (std::size_t i = 0; i < OrderByList.size(); ++i)
      if (OrderByList[i]->ColumnNumber != static_cast<std::int16_t>(i + 1) || OrderByList[i]->Descending)
        return false;
    return true;
  }
  return false;
}

// Builds the canned result table and leaves an open, exclusive cursor on it in ResultCursorRef. An
// INTO table takes two calls: the first checks it against the sources and marks it pending, the
// one with atExecution creates it. A temporary table is built by whichever call comes.
// OpenResultLocation must have set the directory and name before.
void TDataQuery::CreateResultTable(bool atExecution) {
  RequireTypedColumns(ResultFields);
  if (!ResultTableTemporary && !atExecution) {
    // Refused now, created when the query runs.
    for (const auto* list : {&SourceTables, &FunctionTables})
      for (const auto& t : *list)
        if (SameTable(*t, ResultDirectory, ResultTableName, InMemory))
          RaiseSqlError("Table '" + ResultTableName + "'" + " is a source of the query and cannot receive its result");
    ResultTablePending = true;
    if (!HasUnion) ResultOrdered = IsResultPreOrdered();
    return;
  }
  ResultTablePending = false;
  // 1. and 2. The definitions.
  std::vector<TFieldDefinition> defs;
  // An AVG adds one hidden field, so twice the column count is the most the list can reach, and no
  // growth has to move the large definitions.
  defs.reserve(ResultFields.size() * 2);
  HiddenFieldCount = 0;
  TColumnOrigin origin;
  for (const auto& f : ResultFields) {
    // Made in its place in the list: a definition is large.
    if (!f->IsComputed && f->AggregateKind == akNone && f->SourceTable != nullptr) {
      defs.push_back(f->SourceTable->CursorRef->StoredFieldDefAt(static_cast<std::uint16_t>(f->SourceFieldNumber)));
    } else {
      defs.push_back(ZeroFieldDefinition());
      SetComputedType(defs.back(), *f);
    }
    TFieldDefinition& d = defs.back();
    // The column has to hold the numbers read from the source. Left as an autoincrement field it
    // would be one the new table numbers for itself.
    if (d.DataType == ftInteger && d.SubType == fstAutoInc) d.SubType = fstNone;
    d.FieldNo = static_cast<std::uint16_t>(f->ResultFieldNumber);
    d.FieldName.Assign(f->DisplayName);
    ClearRules(d);
    d.HiddenColumn = 0;
    d.QualifiedName.Assign("");
    d.SourcePath.Assign("");
    d.SourceFieldNo = 0;
    if (!f->IsComputed && f->SourceTable != nullptr) origin.Describe(*f->SourceTable, f->ColumnName, d);
  }
  // An average needs the number of its rows beside the sum, so each AVG gets a hidden integer
  // field. A second pass puts these behind the visible columns, whose numbers stay as they were:
  // three columns with two AVGs get fields 4 and 5, the first named Sys__Avg__Count4.
  // AvgCountFieldNumber ties the column to its count.
  for (const auto& f : ResultFields) {
    if (f->AggregateKind != akAvg) continue;
    TFieldDefinition d = ZeroFieldDefinition();
    d.FieldNo = static_cast<std::uint16_t>(defs.size() + 1);
    d.DataType = ftInteger;
    d.FieldName.Assign(("Sys__Avg__Count" + std::to_string(d.FieldNo)).substr(0, 30));
    d.HiddenColumn = 1;
    f->AvgCountFieldNumber = static_cast<std::int16_t>(d.FieldNo);
    ++HiddenFieldCount;
    defs.push_back(d);
  }
  // 3. Order.
  if (!HasUnion) ResultOrdered = IsResultPreOrdered();
  TDataDirectory& directory = *ResultDirectory;
  TTableDefinition definition;
  definition.Header.LanguageId = LanguageIdValue;
  definition.Header.SortId = SortIdValue;
  definition.Header.BlobBlockSize = static_cast<std::uint32_t>(BlobBlockSize);
  definition.Header.Description = Description;
  definition.Header.Password = Password;
  definition.Header.Encrypted = Encrypted;
  definition.Header.UserMajorVersion = static_cast<std::uint16_t>(UserMajorVersion);
  definition.Header.UserMinorVersion = static_cast<std::uint16_t>(UserMinorVersion);
  definition.Fields = std::move(defs);
  // The checks of every new table's fields, as a table created through a
  // cursor gets them (names, numbers, types, sizes, layout).
  TDefinitionContext context;
  context.TableName = ResultTableName;
  context.DatabaseName = directory.GetDatabaseName();
  context.OwnedByStatement = true;
  CheckFieldDefs(context, definition.Fields.data(), static_cast<int>(definition.Fields.size()), true);
  LayoutRecord(definition.Fields.data(), static_cast<int>(definition.Fields.size()), ResultTableName,
               directory.GetDatabaseName());
  // 4. and 5. Create, under a fresh temporary name for a temporary result.
  // A temporary result first takes the table an earlier result left open
  // to the session, emptied, then the files an earlier result left to it
  // under their reserved name.
  TDataSession* owner = directory.Session();
  const bool sessionFiles = ResultTableTemporary && !InMemory && owner != nullptr && !owner->Remote();
  // A table with encryption or a password is not shared between results: none is taken from the
  // session for it, and at the end ResultDefinition is left empty instead of keeping the
  // definition.
  const bool keepable = sessionFiles && !Encrypted && Password.empty();
  TDataTable* created = keepable ? owner->TakeResultTable(directory, definition) : nullptr;
  if (created != nullptr) ResultTableName = created->TableName();
  std::string spare = created == nullptr && sessionFiles ? owner->SpareTableName(directory.Path()) : std::string();
  // Skipped when the session supplied a table. An INTO table gets a single try under its own name,
  // while a temporary one gets a new name each round.
  for (int attempt = 0; created == nullptr; ++attempt) {
    std::string name = ResultTableName;
    // The spare name serves once. Clearing it after the move, which leaves a string's content
    // unspecified, makes the next round reserve a fresh name.
    if (ResultTableTemporary && !spare.empty()) {
      name = std::move(spare);
      spare.clear();
    } else if (ResultTableTemporary) {
      std::string reserved;
      // The result's files are temporary ones (the keep-open option below).
      const std::int32_t rc = directory.MakeTempTableName(InMemory, reserved, TempNameUse::kTemporaryTable);
      if (rc < 0) RaiseEngineError(static_cast<EngineErrorCode>(-rc), "", "", directory.GetDatabaseName());
      name = ExtractTableName(reserved, ".DAT");
    }
    std::int32_t rc = 0;
    // CreateTable can fail by exception or by a negative code. For a temporary table the "table
    // exists" exception is turned into its code, so both ways meet in the retry below; other
    // exceptions leave at once. A returned failure code of any kind is retried for a temporary
    // table.
    try {
      rc = directory.CreateTable(name, created, ResultTableTemporary, InMemory, definition, ResultTableTemporary);
    } catch (const EKORVAXEngineError& e) {
      if (!ResultTableTemporary || e.ErrorCode() != KORVAX_TABLEEXISTS || attempt + 1 >= kTempNameAttempts)
        throw;
      rc = -KORVAX_TABLEEXISTS;
    }
    if (rc == 0) {
      ResultTableName = name;
      break;
    }
    if (!ResultTableTemporary || attempt + 1 >= kTempNameAttempts)
      RaiseEngineError(static_cast<EngineErrorCode>(-rc), "", "", directory.GetDatabaseName(), name);
  }
  auto cursor = std::make_unique<TDataCursor>(directory);
  cursor->SetTableName(ResultTableName);
  cursor->SetExclusive(true);
  // The new table is this cursor's: it shares the creator's hold, which
  // ends once the cursor is open.
  cursor->SetSharedExclusive(true);
  cursor->SetInMemory(InMemory);
  cursor->SetKeepOpen(ResultTableTemporary);
  cursor->SetOwnedByStatement(true);
  // A live result's cursor belongs to its source table, and deleting it here would leave that
  // table with a dangling pointer. This comes after the create, so a failed create leaves the
  // earlier cursor in place.
  if (ResultCursorRef != nullptr && !ResultIsSourceCursor) delete ResultCursorRef;
  ResultCursorRef = cursor.release();
  TDataCursor* result = ResultCursorRef;
  // 6. The password for the open only.
  TDataSession* session = directory.Session();
  // Added only if the session does not have it yet. Otherwise the removal after the open would
  // take away a password the session held before.
  const bool addPassword = Encrypted && !Password.empty() && session != nullptr && !session->PasswordExists(Password);
  if (addPassword) session->AddPassword(Password);
  try {
    result->Open();
  } catch (...) {
    if (addPassword) session->RemovePassword(Password);
    // The creator's hold has to end on this path too, or the table would stay in use after the
    // failure. The unopened cursor remains in ResultCursorRef.
    created->DecUseCount();
    throw;
  }
  if (addPassword) session->RemovePassword(Password);
  created->DecUseCount();
  ResultTableFresh = true;
  if (keepable)
    ResultDefinition = std::make_shared<TTableDefinition>(std::move(definition));
  else
    ResultDefinition.reset();
}

// ---- Column values -----------------------------------------------------------------------------

namespace {

void ReadField(TDataCursor& cursor, std::uint16_t number, const std::uint8_t* record, TExpToken& token,
               bool endOfRows) {
  // No row, field 0 or a field beyond the stored ones reads as NULL, and the token's value buffer
  // is left as it was. Callers must look at IsNull before the value.
  if (record == nullptr || number == 0 || number > cursor.StoredFieldCount()) {
    token.IsNull = 1;
    return;
  }
  TFieldDefinition def;
  cursor.GetFieldDefEx(number, def);
  // Past the last row of a source, an autoincrement field is not read from the record: it becomes
  // NULL with a zeroed value.
  if (def.DataType == ftInteger && def.SubType == fstAutoInc && endOfRows) {
    token.IsNull = 1;
    std::memset(token.Value(), 0, static_cast<std::size_t>(token.ValueCapacity()));
    return;
  }
  if (def.DataType == ftBlob) {
    // A blob's value is its whole content (a memo's with a terminator), read
    // as the cursor reads it for its own conditions.
    TEngineObject* supplier = token.SourceTable;
    TDataCursor::GetFilterColumnValue(&cursor, record, token);
    token.SourceTable = supplier;
    return;
  }
  // Reserves at least 8 bytes and one more: a 2-byte integer gets 9, a 20-byte string 21. Zeroing
  // them all clears the previous row's value and leaves a terminator behind a string that fills
  // its field.
  token.ReserveValue(std::max<std::int32_t>(def.PhysicalSize, 8) + 1);
  std::memset(token.Value(), 0, static_cast<std::size_t>(token.ValueCapacity()));
  bool blank = true;
  cursor.GetFieldEx(number, record, token.Value(), blank);
  token.IsNull = blank ? 1 : 0;
  if (def.DataType == ftString) {
    const auto* v = reinterpret_cast<const char*>(token.Value());
    // A string's data size is its actual length with the terminator: "abc" in a 20-byte field
    // gives 4. Other types report the full field size.
    token.SetDataSize(static_cast<std::int32_t>(strnlen(v, def.PhysicalSize)) + 1);
  } else {
    token.SetDataSize(def.PhysicalSize);
  }
}

}  // namespace

// The token names its own source table, so owner and record are ignored and one call-back serves
// the columns of several joined tables. The row read is the one in that table's record buffer.
void TDataQuery::GetSourceColumnValue(TEngineObject*, const void*, TExpToken& token) {
  auto* t = dynamic_cast<TSourceTable*>(token.SourceTable);
  if (t == nullptr || t->CursorRef == nullptr) {
    token.IsNull = 1;
    return;
  }
  ReadField(*t->CursorRef, token.FieldNumber, t->GetRecordBuffer(), token, t->EndOfRows);
}

// Here the table comes from the owning query and the row from the caller, which may pass a record
// other than the cursor's current one. An owner that is no TDataQuery gives NULL.
void TDataQuery::GetResultColumnValue(TEngineObject* owner, const void* record, TExpToken& token) {
  auto* q = dynamic_cast<TDataQuery*>(owner);
  if (q == nullptr || q->ResultCursorRef == nullptr) {
    token.IsNull = 1;
    return;
  }
  ReadField(*q->ResultCursorRef, token.FieldNumber, static_cast<const std::uint8_t*>(record), token, false);
}

// ---- The accumulator --------------------------------------------------------------------------
//
// Forms: SUM and RUNSUM of 16-bit values in a 32-bit integer, of 32-bit
// values (signed or not) in a 64-bit integer, of floats and timestamps in a
// float, of BCD in BCD with the result scale, of dates and times as 32-bit
// integers; AVG sums into a float (BCD as BCD, dates and times as 32-bit
// integers); MIN and MAX keep the value's own form, strings compared in the
// query's language and sort order, booleans with false before true; COUNT
// a 32-bit integer.

namespace {

// Values lie at arbitrary offsets in a record, so Load and Store copy bytes; reading through a
// cast pointer could break alignment and aliasing rules.
template <typename T>
T Load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void Store(std::uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

template <typename T>
void KeepExtreme(std::uint8_t* acc, const std::uint8_t* value, bool wantMax) {
  const T a = Load<T>(acc);
  const T v = Load<T>(value);
  // The comparison is strict, so a value equal to the kept one changes nothing.
  if (wantMax ? v > a : v < a) Store<T>(acc, v);
}

void StoreBcd(std::uint8_t* acc, Currency v, std::uint8_t scale) {
  TBcd bcd;
  CurrencyToBCD(scale, bcd, v);
  std::memcpy(acc, &bcd, sizeof bcd);
}

Currency LoadBcd(const std::uint8_t* p) {
  TBcd bcd;
  std::memcpy(&bcd, p, sizeof bcd);
  return BCDToCurrency(bcd);
}

// Two money values added; outside the money range as BCDToCurrency finds it.
Currency AddMoney(Currency a, Currency b) {
  Currency sum;
  if (__builtin_add_overflow(a, b, &sum)) RaiseConvertError("BCD overflow");
  return sum;
}

template <typename Sum>
Sum AddInteger(Sum a, Sum b) {
  Sum sum;
  // The sum is checked in its own width: 2147483647 plus 1 raises the error for a 32-bit sum
  // instead of wrapping to a negative number, and fits in a 64-bit one.
  if (__builtin_add_overflow(a, b, &sum)) RaiseConvertError("Aggregate value out of range");
  return sum;
}

}  // namespace

std::int32_t AddToAggregate(std::int32_t sum, std::int32_t value) { return AddInteger(sum, value); }
std::int64_t AddToAggregate(std::int64_t sum, std::int64_t value) { return AddInteger(sum, value); }

// Adds one row's value to the accumulator in place. SUM, AVG and COUNT start from what is there,
// so apart from BCD the accumulator must be zeroed before the first row; first matters for BCD
// sums, MIN and MAX. There is no NULL indicator, so the caller must leave NULLs out. The buffer
// needs the width of the result form, such as 8 bytes for the SUM of 32-bit integers.
void AccumulateAggregate(const TDataQuery& query, std::uint8_t kind, std::uint8_t dataType, bool first,
                         std::uint8_t* accumulator, const std::uint8_t* value, std::uint8_t resultScale) {
  switch (kind) {
    case akSum:
    case akRunSum:
      switch (dataType) {
        case ftDate:
        case ftTime:
          Store<std::int32_t>(accumulator, AddToAggregate(Load<std::int32_t>(accumulator), Load<std::int32_t>(value)));
          return;
        case ftSmallInt:
          Store<std::int32_t>(accumulator, AddToAggregate(Load<std::int32_t>(accumulator), Load<std::int16_t>(value)));
          return;
        // Kept apart from ftSmallInt because the same two bytes mean different numbers: FF FF adds
        // 65535 here but -1 there.
        case ftWord:
          Store<std::int32_t>(accumulator, AddToAggregate(Load<std::int32_t>(accumulator), Load<std::uint16_t>(value)));
          return;
        case ftInteger:
          // The value is widened by hand because a 64-bit and a 32-bit argument would fit neither
          // AddToAggregate overload better, and the call would be ambiguous.
          Store<std::int64_t>(accumulator, AddToAggregate(Load<std::int64_t>(accumulator), std::int64_t{Load<std::int32_t>(value)}));
          return;
        case ftUInt32:
          Store<std::int64_t>(accumulator, AddToAggregate(Load<std::int64_t>(accumulator), std::int64_t{Load<std::uint32_t>(value)}));
          return;
        case ftLargeInt:
          Store<std::int64_t>(accumulator, AddToAggregate(Load<std::int64_t>(accumulator), Load<std::int64_t>(value)));
          return;
        case ftFloat:
        case ftTimeStamp:
          Store<double>(accumulator, Load<double>(accumulator) + Load<double>(value));
          return;
        case ftBCD:
          // On the first row the accumulator is not decoded, as its bytes need not form a BCD
          // value yet.
          StoreBcd(accumulator, AddMoney(first ? 0 : LoadBcd(accumulator), LoadBcd(value)), resultScale);
          return;
        // A type that cannot be summed leaves the accumulator unchanged and raises no error.
        default:
          return;
      }
    case akMin:
    case akMax: {
      const bool wantMax = kind == akMax;
      // The first value is copied without comparing. Against a zeroed accumulator, MIN of 5 and 8
      // would come out as 0.
      if (first) {
        switch (dataType) {
          case ftSmallInt:
          case ftWord:
          case ftBoolean: std::memcpy(accumulator, value, 2); return;
          case ftDate:
          case ftInteger:
          case ftTime:
          case ftUInt32: std::memcpy(accumulator, value, 4); return;
          case ftFloat:
          case ftTimeStamp:
          case ftLargeInt: std::memcpy(accumulator, value, 8); return;
          case ftBCD: std::memcpy(accumulator, value, sizeof(TBcd)); return;
          case ftString: {
            // At most 250 bytes are taken and a terminator is added, so the accumulator must have
            // room for 251.
            const std::size_t n = strnlen(reinterpret_cast<const char*>(value), 250);
            std::memcpy(accumulator, value, n);
            accumulator[n] = 0;
            return;
          }
          default: return;
        }
      }
      switch (dataType) {
        case ftDate:
        case ftInteger:
        case ftTime: KeepExtreme<std::int32_t>(accumulator, value, wantMax); return;
        case ftSmallInt: KeepExtreme<std::int16_t>(accumulator, value, wantMax); return;
        case ftWord: KeepExtreme<std::uint16_t>(accumulator, value, wantMax); return;
        case ftUInt32: KeepExtreme<std::uint32_t>(accumulator, value, wantMax); return;
        case ftFloat:
        case ftTimeStamp: KeepExtreme<double>(accumulator, value, wantMax); return;
        case ftLargeInt: KeepExtreme<std::int64_t>(accumulator, value, wantMax); return;
        case ftBoolean: {
          // Both sides are normalised because true may be stored in more than one form; a negative
          // one would otherwise rank below false. The first row's value is kept as stored.
          const std::int16_t a = NormalizeBoolean(Load<std::int16_t>(accumulator));
          const std::int16_t v = NormalizeBoolean(Load<std::int16_t>(value));
          if (wantMax ? v > a : v < a) Store<std::int16_t>(accumulator, v);
          return;
        }
        case ftBCD: {
          const Currency a = LoadBcd(accumulator);
          const Currency v = LoadBcd(value);
          if (wantMax ? v > a : v < a) StoreBcd(accumulator, v, resultScale);
          return;
        }
        case ftString: {
          // The new value is the left operand, so a positive c means it sorts after the kept one.
          // OrderByNoCase applies here too: with it "abc" and "ABC" tie, and the one that came
          // first stays.
          const int c = CompareStringLocale(query.LanguageIdValue, query.SortIdValue,
                                            reinterpret_cast<const char*>(value),
                                            reinterpret_cast<const char*>(accumulator), 0, query.OrderByNoCase);
          if (wantMax ? c > 0 : c < 0) {
            const std::size_t n = strnlen(reinterpret_cast<const char*>(value), 250);
            std::memcpy(accumulator, value, n);
            accumulator[n] = 0;
          }
          return;
        }
        default: return;
      }
    }
    // Only the sum is built up here: 2 and then 5 leave 7.0. Dividing by the number of rows is not
    // done in this function.
    case akAvg:
      switch (dataType) {
        case ftSmallInt:
          Store<double>(accumulator, Load<double>(accumulator) + Load<std::int16_t>(value));
          return;
        case ftWord:
          Store<double>(accumulator, Load<double>(accumulator) + Load<std::uint16_t>(value));
          return;
        case ftInteger:
          Store<double>(accumulator, Load<double>(accumulator) + Load<std::int32_t>(value));
          return;
        case ftUInt32:
          Store<double>(accumulator, Load<double>(accumulator) + Load<std::uint32_t>(value));
          return;
        case ftLargeInt:
          // The cast is explicit because a double holds integers exactly only up to 2 to the power
          // 53; larger values are rounded.
          Store<double>(accumulator, Load<double>(accumulator) + static_cast<double>(Load<std::int64_t>(value)));
          return;
        case ftFloat:
        case ftTimeStamp:
          Store<double>(accumulator, Load<double>(accumulator) + Load<double>(value));
          return;
        case ftDate:
        case ftTime:
          Store<std::int32_t>(accumulator, AddToAggregate(Load<std::int32_t>(accumulator), Load<std::int32_t>(value)));
          return;
        case ftBCD:
          StoreBcd(accumulator, AddMoney(first ? 0 : LoadBcd(accumulator), LoadBcd(value)), resultScale);
          return;
        default:
          return;
      }
    case akCount:
      // Neither value nor dataType is looked at: each call counts one row.
      Store<std::int32_t>(accumulator, AddToAggregate(Load<std::int32_t>(accumulator), 1));
      return;
    default:
      return;
  }
}

}  // namespace korvax::sql
