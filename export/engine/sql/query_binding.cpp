// Binding of one parsed query: its tables are opened through their own
// cursors, every column reference is resolved and typed, the result columns
// get numbers, types and names, and the query is handed to the join and
// WHERE set-up and the result set-up.
//
// A string literal is a value wherever an expression stands: it is never
// read as the column it happens to name (names are expected only where the
// grammar reads names).
#include <algorithm>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/library/ascii_text.h"
#include "engine/library/conversions.h"
#include "engine/library/expression_eval.h"
#include "engine/library/expression_types.h"
#include "engine/library/operand_types.h"
#include "engine/sql/query_model.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/sql_parse_support.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/session/data_directory.h"

namespace korvax::sql {

namespace {

// The error texts below spell out 1024 themselves, so a change of this limit has to be made in
// them too. The same limit bounds the select list, ORDER BY, GROUP BY and DISTINCT.
constexpr std::size_t kMaxResultColumns = 1024;

// The table part is quoted even when the reference had none: ORDER BY Foo on an unknown column
// reads "Invalid column name 'Foo' or table correlation name '' specified in ORDER BY clause".
std::string InvalidColumn(std::string_view column, std::string_view table, std::string_view clause) {
  return "Invalid column name '" + std::string(column) + "'" + " or table correlation name " + "'" +
         std::string(table) + "'" + " specified in " + std::string(clause);
}

// Maps the function code the parser leaves in a token to the kind kept in a result field, so that
// BindHavingAggregates can compare the two. Codes that are no aggregate give akNone.
std::uint8_t AggregateKindOfCode(std::uint8_t code) {
  switch (code) {
    case ecSum: return akSum;
    case ecRunSum: return akRunSum;
    case ecCount: return akCount;
    case ecMin: return akMin;
    case ecMax: return akMax;
    case ecAvg: return akAvg;
    default: return akNone;
  }
}

// The static empty string gives the returned reference something that outlives the call when the
// query has no statement or the statement no directory.
const std::string& DatabaseNameOf(const TDataQuery& q) {
  static const std::string none;
  return q.Statement && q.Statement->Directory ? q.Statement->Directory->GetDatabaseName() : none;
}

// Gives a token the type of a stored field, with the physical size and scale, so that expressions
// over the column are typed by what the record really holds.
void SetTokenType(TExpToken& token, const TFieldDefinition& def) {
  token.DataType = def.DataType;
  token.SubType = def.SubType;
  token.SetDataSize(def.PhysicalSize);
  token.Scale = def.PhysicalScale;
}

// Structural comparison of two parsed trees before typing: kinds, codes,
// names (without regard to case) and constant texts.
bool SameParsedExpression(const TExpToken* a, const TExpToken* b) {
  // A missing operand matches only another missing operand.
  if (a == nullptr || b == nullptr) return a == b;
  if (a->Kind != b->Kind || a->Code != b->Code) return false;
  if (a->Kind == ekColumn) {
    if (!SameTextAscii(a->ColumnName, b->ColumnName)) return false;
    // A table name counts only when both sides give one, so SUM(Qty) in HAVING matches SUM(o.Qty)
    // in the select list. This matters because the select list has been resolved by then and
    // carries correlation names that the HAVING tokens may lack.
    if (!a->TableName.empty() && !b->TableName.empty() && !SameTextAscii(a->TableName, b->TableName))
      return false;
    return true;
  }
  if (a->Kind == ekConstant) {
    if (a->IsParameter != b->IsParameter || a->Text != b->Text) return false;
    if (a->DataSize() != b->DataSize()) return false;
    // The sizes are equal at this point, so one length serves both buffers. Empty values return
    // before memcmp, which must not be handed a null pointer even for zero bytes.
    return a->DataSize() == 0 || std::memcmp(a->Value(), b->Value(), a->DataSize()) == 0;
  }
  if (!SameParsedExpression(a->Left, b->Left) || !SameParsedExpression(a->Right, b->Right))
    return false;
  // Operands and arguments are compared by position, so a + b and b + a count as different
  // expressions.
  if (a->Arguments.size() != b->Arguments.size()) return false;
  for (std::size_t i = 0; i < a->Arguments.size(); ++i)
    if (!SameParsedExpression(a->Arguments[i], b->Arguments[i])) return false;
  return true;
}

// Stands in for a column resolver where no column may be read: the values of INSERT ... VALUES are
// typed with it, and every name in them stays unresolved.
bool NoColumnResolver(TEngineObject*, TExpToken&) { return false; }

}  // namespace

void AggregateResultType(std::uint8_t kind, std::uint8_t argumentType, std::uint8_t& type,
                         std::uint8_t& subType, std::uint8_t& size, std::uint8_t& scale) {
  // A widened type also drops subtype and scale, because the argument's ones describe a type the
  // result no longer has.
  const auto set = [&](std::uint8_t t, std::uint8_t s) {
    type = t;
    size = s;
    subType = 0;
    scale = 0;
  };
  // The output parameters are written only where the type changes, so the caller must preset them
  // with the argument's type. SUM over ftSmallInt becomes a 4-byte ftInteger and SUM over
  // ftInteger an 8-byte ftLargeInt, while MIN, MAX and a SUM over ftFloat leave the preset values
  // as they are.
  switch (kind) {
    case akSum:
    case akRunSum:
      if (argumentType == ftSmallInt || argumentType == ftWord) set(ftInteger, 4);
      else if (argumentType == ftInteger || argumentType == ftUInt32) set(ftLargeInt, 8);
      return;
    case akAvg:
      if (argumentType == ftSmallInt || argumentType == ftInteger || argumentType == ftWord ||
          argumentType == ftLargeInt || argumentType == ftUInt32)
        set(ftFloat, 8);
      return;
    case akCount:
      set(ftInteger, 4);
      return;
    default:
      return;
  }
}

// ---- Prepare -----------------------------------------------------------------------

void TDataQuery::Prepare() {
  // Every query of a statement other than its master asks for a live result. Whether it gets one
  // is decided further down by CanUseLiveResult and ReadsInsertTarget.
  if (Statement != nullptr && this != Statement->MasterQuery) RequestLiveFlag = true;
  switch (StatementKind) {
    case skSelect: {
      if (Distinct && HasGroupBy) Distinct = false;
      // The tables must be open before the columns are bound, since star expansion and typing read
      // the field definitions from the cursors.
      OpenSourceTables();
      BindResultColumns();
      OpenFunctionTables();
      if (!HasGroupBy) {
        // This test has to come before the next line sets HasGroupBy, or a HAVING without a
        // written GROUP BY would no longer be noticed.
        if (HasHaving) RaiseSqlError("A GROUP BY clause must exist in order to use the HAVING clause");
        // SELECT COUNT(*) FROM t has no GROUP BY but yields one row over the whole set. It is
        // treated as a single group from here on, and AllAggregates records that there is no GROUP
        // BY list to check.
        if (IsImplicitGroup()) AllAggregates = HasGroupBy = true;
        CountStarShortcut = IsCountStarOnly();
      }
      if (RequestLiveFlag) FindOrderIndex();
      // A live result is the source table's own cursor: no record buffers are allocated and no
      // result table is created, which is why this branch returns early.
      if (CanUseLiveResult() && !ReadsInsertTarget()) {
        LiveResult = ResultIsSourceCursor = true;
        if (HasWhere) ExtractJoinConditions();
        SortSourceTables();
        // Taken after the sort, which may change which table stands first.
        TargetTable = SourceTables.front().get();
        TDataCursor* cursor = TargetTable->CursorRef;
        cursor->SetOwnedByStatement(true);
        // The one cursor now serves both as source and as result, so the table's open count is
        // raised for the second use.
        if (cursor->Table() != nullptr) cursor->Table()->AddOpenCount();
        SetLiveFieldList();
        ResultCursorRef = cursor;
        cursor->SetIndexNumber(LiveIndex);
        return;
      }
      LiveResult = ResultIsSourceCursor = false;
      AllocSourceBuffers();
      ChainSourceTables();
      if (HasWhere) ExtractJoinConditions();
      if (HasHaving) {
        // The order matters: this turns the aggregate calls of HAVING into references to result
        // columns, and CheckHaving then resolves those references by name.
        BindHavingAggregates();
        CheckHaving();
      }
      SortSourceTables();
      TargetTable = SourceTables.front().get();
      CheckJoinTargets();
      if (HasOrderBy) CheckOrderBy();
      // CheckGroupBy walks the written list, so the implicit group set above passes it by.
      if (HasGroupBy && !AllAggregates) {
        CheckGroupBy();
      } else if (Distinct) {
        CheckDistinct();
      }
      OpenResultLocation();
      CreateResultTable();
      return;
    }
    case skInsert:
      OpenSourceTables();
      AllocSourceBuffers();
      // An INSERT keeps its target as the first source table. ReadsInsertTarget relies on the same
      // position when it looks at the master query.
      TargetTable = WrittenTable = SourceTables.front().get();
      NotifyDirectoryOperation(TargetTable->Directory);
      // The values of the SELECT must be in the list before BindUpdateColumns, which compares the
      // number of columns with the number of values. CheckUpdateValues then pairs both lists by
      // index and depends on that comparison.
      if (InsertFromSelect) AddSelectValues();
      BindUpdateColumns(true);
      CheckUpdateValues();
      OpenFunctionTables();
      return;
    case skUpdate:
    case skDelete:
      OpenSourceTables();
      OpenFunctionTables();
      AllocSourceBuffers();
      // The table written is the one the statement names, whatever order
      // the joins give the tables.
      WrittenTable = SourceTables.front().get();
      ChainSourceTables();
      if (HasWhere) ExtractJoinConditions();
      SortSourceTables();
      // SortSourceTables may have moved another table to the front, so the target is set from the
      // pointer saved before the sort and not from front().
      TargetTable = WrittenTable;
      NotifyDirectoryOperation(TargetTable->Directory);
      CheckJoinTargets();
      if (StatementKind == skUpdate) {
        BindUpdateColumns(false);
        CheckUpdateValues();
      }
      OpenFunctionTables();
      return;
    case skCreateTable:
    case skAlterTable:
    case skDropTable:
    case skCreateIndex:
    case skDropIndex:
      // Statements on table or index structure bind no columns here; they need only the place they
      // work on.
      OpenResultLocation();
      return;
    default:
      return;
  }
}

// ---- Tables --------------------------------------------------------------------------

bool TDataQuery::DoSourceCallback(void* query, TDataCursor&) {
  // The query travels as an untyped pointer because the opened table calls back through a plain
  // function. Without a query or a statement the answer is false; otherwise it is whatever the
  // session callback returns.
  auto* q = static_cast<TDataQuery*>(query);
  return q != nullptr && q->Statement != nullptr && q->Statement->DoSessionCallback();
}

// The SELECT of an INSERT whose table the INSERT writes: its result is
// canned, read whole before the first row is added, since a live one walks
// the table's own cursor and would take the rows the statement adds (and
// never end where they pass its conditions).  A table of that name in
// another directory is taken for the same one: a canned result only costs
// the copy.
bool TDataQuery::ReadsInsertTarget() const {
  if (!feedsInsert_ || Statement == nullptr || Statement->MasterQuery == nullptr || SourceTables.empty())
    return false;
  const auto& targets = Statement->MasterQuery->SourceTables;
  if (targets.empty()) return false;
  const TSourceTable& target = *targets.front();
  const TSourceTable& source = *SourceTables.front();
  // A disk table and an in-memory table of the same name are different tables, so the names decide
  // only when both are of one sort.
  return target.InMemory == source.InMemory && SameTextAscii(target.TableName, source.TableName);
}

void TDataQuery::OpenSourceTables() {
  // Join levels count from 1 in the order the tables are listed, so FROM a, b gives a level 1 and
  // b level 2. The first table also supplies the language and the sort order, each only if the
  // query did not state its own.
  for (std::size_t i = 0; i < SourceTables.size(); ++i) {
    TSourceTable& t = *SourceTables[i];
    t.JoinLevel = static_cast<std::int16_t>(i + 1);
    t.OpenDirectory(*this, &TDataQuery::DoSourceCallback, RequestLiveFlag);
    if (i == 0) {
      if (!LanguageGiven) LanguageIdValue = t.CursorRef->LocaleId();
      if (!SortGiven) SortIdValue = t.CursorRef->SortOrderId();
    }
  }
}

void TDataQuery::OpenFunctionTables() {
  // Entries whose cursor is already open are skipped. Prepare can therefore call this both before
  // and after the values of an UPDATE are bound without opening a table twice.
  for (auto& t : FunctionTables)
    if (t->CursorRef == nullptr || !t->CursorRef->IsOpen())
      t->OpenDirectory(*this, &TDataQuery::DoSourceCallback, false);
}

void TDataQuery::AllocSourceBuffers() {
  for (auto& t : SourceTables) t->AllocRecordBuffer();
}

// ---- Lookups -------------------------------------------------------------------------

TSourceTable* TDataQuery::FindSourceTable(std::string_view table, std::string_view column,
                                          std::int16_t& fieldNumber) const {
  // The field number stays 0 when no column is asked for (an empty name or "*"), even though a
  // table is returned. Callers that need a real field must test both the pointer and the number.
  fieldNumber = 0;
  const bool anyColumn = column.empty() || column == "*";
  if (!table.empty()) {
    for (const auto& t : SourceTables) {
      if (!SameTextAscii(t->CorrelationName, table)) continue;
      if (anyColumn) return t.get();
      fieldNumber = t->FindField(column);
      // The first table with this correlation name decides: if it lacks the column, the search
      // fails and does not go on to later tables.
      return fieldNumber != 0 ? t.get() : nullptr;
    }
    return nullptr;
  }
  if (anyColumn) return SourceTables.empty() ? nullptr : SourceTables.front().get();
  // An unqualified name belongs to the first table, in the current order of SourceTables, that has
  // such a field.
  for (const auto& t : SourceTables) {
    fieldNumber = t->FindField(column);
    if (fieldNumber != 0) return t.get();
  }
  return nullptr;
}

TSourceTable* TDataQuery::FindSourceTableByName(std::string_view correlation) const {
  // An empty name stands for the first table, the same rule FindSourceTable follows when neither
  // table nor column is given.
  if (correlation.empty()) return SourceTables.empty() ? nullptr : SourceTables.front().get();
  for (const auto& t : SourceTables)
    if (SameTextAscii(t->CorrelationName, correlation)) return t.get();
  return nullptr;
}

TResultField* TDataQuery::FindResultColumn(bool includeAggregates, std::string_view column,
                                           std::string_view table, std::int16_t& number) const {
  number = 0;
  for (std::size_t i = 0; i < ResultFields.size(); ++i) {
    TResultField& f = *ResultFields[i];
    bool match;
    // With a table name only the source column counts. Without one the display name matches as
    // well, and there aggregates are never excluded: for SELECT SUM(Qty) AS Total, ORDER BY Total
    // finds the column even with includeAggregates false, while ORDER BY Qty does not find it.
    if (!table.empty()) {
      match = (includeAggregates || f.AggregateKind == akNone) && SameTextAscii(f.TableName, table) &&
              SameTextAscii(f.ColumnName, column);
    } else {
      match = ((includeAggregates || f.AggregateKind == akNone) && SameTextAscii(f.ColumnName, column)) ||
              SameTextAscii(f.DisplayName, column);
    }
    if (match) {
      // Before BindResultColumns has numbered the field, its position stands in: the entry at
      // index 0 gives 1.
      number = f.ResultFieldNumber != 0 ? f.ResultFieldNumber : static_cast<std::int16_t>(i + 1);
      return &f;
    }
  }
  return nullptr;
}

bool TDataQuery::ResolveSourceColumn(TEngineObject* owner, TExpToken& token) {
  // ResolveExpressionTypes knows the query only as a TEngineObject, so the cast checks that the
  // owner really is one. On every false return the token is left untouched.
  auto* q = dynamic_cast<TDataQuery*>(owner);
  if (q == nullptr) return false;
  std::int16_t number = 0;
  TSourceTable* t = q->FindSourceTable(token.TableName, token.ColumnName, number);
  if (t == nullptr || number == 0) return false;
  const TFieldDefinition& def = t->CursorRef->StoredFieldDefAt(static_cast<std::uint16_t>(number));
  token.SourceTable = t;
  token.FieldNumber = static_cast<std::uint16_t>(number);
  // The correlation name is written back, so an unqualified column is qualified from here on.
  // BindResultColumns copies this name into the result field and uses it to find the table again.
  token.TableName = t->CorrelationName;
  SetTokenType(token, def);
  return true;
}

bool TDataQuery::ResolveResultColumn(TEngineObject* owner, TExpToken& token) {
  auto* q = dynamic_cast<TDataQuery*>(owner);
  if (q == nullptr) return false;
  std::int16_t number = 0;
  // Aggregates are included because HAVING tests them. The token then takes the result type, after
  // widening, and not the type of the aggregate's argument.
  TResultField* f = q->FindResultColumn(true, token.ColumnName, token.TableName, number);
  if (f == nullptr) return false;
  // A null source table marks the value as read from the result row; the field number is then a
  // result column number.
  token.SourceTable = nullptr;
  token.FieldNumber = static_cast<std::uint16_t>(number);
  token.TableName = f->TableName;
  token.DataType = f->ResultType;
  token.SubType = f->ResultSubType;
  token.SetDataSize(f->ResultSize);
  token.Scale = f->ResultDecimals;
  return true;
}

bool TDataQuery::BindSubSelectToken(TExpToken& token) {
  // A sub-select used as a value is represented by its first result column. A live result has no
  // row of its own, so the token is bound to the source table's field; a canned one is addressed
  // by result column number.
  if (ResultFields.empty()) return false;
  const TResultField& first = *ResultFields.front();
  if (LiveResult) {
    std::int16_t number = 0;
    TSourceTable* t = FindSourceTable(token.TableName, first.ColumnName, number);
    if (t == nullptr || number == 0) return false;
    const TFieldDefinition& def = t->CursorRef->StoredFieldDefAt(static_cast<std::uint16_t>(number));
    token.SourceTable = t;
    token.FieldNumber = static_cast<std::uint16_t>(number);
    token.TableName = t->CorrelationName;
    SetTokenType(token, def);
    return true;
  }
  token.FieldNumber = static_cast<std::uint16_t>(first.ResultFieldNumber);
  token.TableName = first.TableName;
  token.DataType = first.ExprType;
  token.SubType = first.ExprSubType;
  token.SetDataSize(first.ExprSize);
  token.Scale = first.ExprDecimals;
  return true;
}

bool TDataQuery::GetExpressionTable(TExpToken* node, std::string& correlation) const {
  // Returns true when the expression reads more than one table; otherwise correlation names the
  // one it reads, or is empty when it reads none. For o.Qty * 2 the result is false with "o", for
  // o.Qty * c.Rate it is true. After true, correlation must not be used: it may be empty or hold
  // just one of the tables. Clearing it first lets the calls below reuse one string for both
  // sides.
  correlation.clear();
  if (node == nullptr) return false;
  const auto combine = [](bool& multi, std::string& into, bool sideMulti, const std::string& side) {
    if (sideMulti) {
      multi = true;
      return;
    }
    if (side.empty()) return;
    if (into.empty()) {
      into = side;
    } else if (!SameTextAscii(into, side)) {
      multi = true;
    }
  };
  switch (node->Kind) {
    case ekColumn: {
      std::int16_t number = 0;
      TSourceTable* t = FindSourceTable(node->TableName, node->ColumnName, number);
      if (t == nullptr) {
        // An unknown column raises no error here; the table name is passed on as it was written.
        correlation = node->TableName;
        return false;
      }
      // The walk also binds the column tokens it meets. It stops as soon as a second table is
      // found, so after a true result some tokens may still be unbound.
      node->SourceTable = t;
      if (number != 0) node->FieldNumber = static_cast<std::uint16_t>(number);
      node->TableName = t->CorrelationName;
      correlation = t->CorrelationName;
      return false;
    }
    case ekUnary:
      return GetExpressionTable(node->Left, correlation);
    case ekBinary:
    case ekPartial: {
      bool multi = false;
      std::string side;
      combine(multi, correlation, GetExpressionTable(node->Left, side), side);
      if (multi) return true;
      combine(multi, correlation, GetExpressionTable(node->Right, side), side);
      return multi;
    }
    case ekFunction:
    case ekPredicate: {
      bool multi = false;
      std::string side;
      for (TExpToken* a : node->Arguments) {
        combine(multi, correlation, GetExpressionTable(a, side), side);
        if (multi) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

// ---- Result columns --------------------------------------------------------------------

void TDataQuery::ExpandTableColumns(TSourceTable& table, std::size_t& position) {
  TDataCursor& c = *table.CursorRef;
  // Position moves on with each insertion, which keeps the fields in table order and leaves it
  // just past the last one. Hidden fields are skipped without renumbering: with stored fields 1, 2
  // (hidden) and 3 inserted at position 0, the new entries have source fields 1 and 3, and
  // position ends at 2.
  for (std::uint16_t i = 1; i <= c.StoredFieldCount(); ++i) {
    const TFieldDefinition& def = c.StoredFieldDefAt(i);
    if (def.HiddenColumn) continue;
    auto f = std::make_unique<TResultField>(this);
    f->SourceTable = &table;
    f->TableName = table.CorrelationName;
    f->ColumnName = def.FieldName.Str();
    f->ExpressionText = f->ColumnName;
    f->SourceFieldNumber = static_cast<std::int16_t>(i);
    f->ExprType = def.DataType;
    f->ExprSubType = def.SubType;
    f->ExprSize = def.PhysicalSize;
    f->ExprDecimals = def.PhysicalScale;
    // Each expanded column gets a column token of its own, so the later steps of BindResultColumns
    // resolve and type it like a column written in the query.
    ExpTree tree = NewExpTree();
    tree->Kind = ekColumn;
    tree->ColumnName = f->ColumnName;
    tree->TableName = table.CorrelationName;
    tree->Text = f->ColumnName;
    f->Expression = std::move(tree);
    ResultFields.insert(ResultFields.begin() + static_cast<std::ptrdiff_t>(position), std::move(f));
    ++position;
  }
}

std::string TDataQuery::MakeColumnName(std::string_view column, std::string_view alias,
                                       std::uint8_t kind, const TResultField* field) const {
  // Of an alias longer than 30 characters the last 30 are kept, not the first.
  std::string base(alias.size() > 30 ? alias.substr(alias.size() - 30) : alias);
  if (base.empty()) {
    static const char* const kNamed[] = {"", "Sum Of ", "Running Sum Of ", "Min Of ",
                                         "Max Of ", "Average Of ", "Count Of "};
    static const char* const kUnnamed[] = {"Expression",  "Sum Of Expr",     "Running Sum Of Expr",
                                           "Min Of Expr", "Max Of Expr",     "Average Of Expr",
                                           "Count Of Expr"};
    // Both name lists are indexed by aggregate kind, so their order must follow the ak values,
    // with akCount last. A sum over Qty without an alias becomes "Sum Of Qty", a sum over a
    // computed argument "Sum Of Expr", and a plain computed column "Expression".
    const std::uint8_t k = kind <= akCount ? kind : std::uint8_t{akNone};
    base = column.empty() ? std::string(kUnnamed[k]) : (kNamed[k] + std::string(column)).substr(0, 255);
  }
  std::string name = base;
  int counter = 0;
  // Columns are named in select-list order: a name is made unique against
  // the columns before this one, so the first of equal names stays bare.
  // (A column not in the list yet is checked against all of them.)
  const auto named = std::find_if(ResultFields.begin(), ResultFields.end(),
                                  [field](const auto& f) { return f.get() == field; });
  // A changed name may collide with a column already passed, so the walk repeats until a whole
  // pass finds no clash. With Total and Total_1 before it, another Total first becomes Total_1,
  // meets the second column and becomes Total_2, and the next pass is clean. The counter only
  // grows, so no suffix is tried twice.
  for (bool found = true; found;) {
    found = false;
    for (auto it = ResultFields.begin(); it != named; ++it) {
      const auto& other = *it;
      if (other.get() == field) continue;
      if (!SameTextAscii(other->DisplayName, name)) continue;
      ++counter;
      const std::string suffix = "_" + std::to_string(counter);
      // The suffix must fit within 30 characters, so the base loses characters at its front: a
      // base of 30 with "_1" keeps its last 28.
      name = base.size() + suffix.size() <= 30
                 ? base + suffix
                 : base.substr(base.size() - std::min(base.size(), 30 - suffix.size())) + suffix;
      found = true;
    }
  }
  return name;
}

void TDataQuery::BindResultColumns() {
  // 1. Star expansion.
  for (std::size_t i = 0; i < ResultFields.size();) {
    TResultField& f = *ResultFields[i];
    // COUNT(*) also carries the column name "*", but it is one aggregate column and must not be
    // expanded.
    if (f.ColumnName != "*" || f.AggregateKind != akNone) {
      ++i;
      continue;
    }
    // One alias cannot name several columns. A generated display name does not count as an alias
    // here.
    if (!f.DisplayName.empty() && !f.DisplayNameGenerated)
      RaiseSqlError("Invalid use of column correlation name '" + f.DisplayName + "'" + " for " + "'" +
                    "*" + "'" + " specified in source columns");
    // A copy is needed: the field that f refers to is destroyed by the erase below.
    const std::string table = f.TableName;
    std::vector<TSourceTable*> tables;
    if (!table.empty()) {
      std::int16_t n = 0;
      TSourceTable* t = FindSourceTable(table, "*", n);
      if (t == nullptr) RaiseSqlError(InvalidColumn("*", table, "source columns"));
      tables.push_back(t);
    } else {
      for (auto& t : SourceTables) tables.push_back(t.get());
    }
    ResultFields.erase(ResultFields.begin() + static_cast<std::ptrdiff_t>(i));
    // ExpandTableColumns moves i past what it inserted, so the new columns are not examined again
    // and several tables follow each other in order.
    for (TSourceTable* t : tables) ExpandTableColumns(*t, i);
  }
  // 2. Column count.
  if (ResultFields.size() > kMaxResultColumns)
    RaiseSqlError("Maximum number of columns (1024) in result set exceeded");
  const std::string& database = DatabaseNameOf(*this);
  for (std::size_t i = 0; i < ResultFields.size(); ++i) {
    TResultField& f = *ResultFields[i];
    // Result columns are numbered from 1, after expansion. The limit checked above keeps the
    // number well within 16 bits.
    f.ResultFieldNumber = static_cast<std::int16_t>(i + 1);
    TExpToken* tree = f.Expression.get();
    // The column token the type resolution bound a plain column to.
    const TExpToken* boundColumn = nullptr;
    // 3. Types.
    const bool countAll = f.AggregateKind == akCount && tree != nullptr && tree->GetArgument(0) != nullptr &&
                          tree->GetArgument(0)->Kind == ekColumn && tree->GetArgument(0)->ColumnName == "*";
    // COUNT(*) is left out of the type resolution because "*" names no field that
    // ResolveSourceColumn could find. It gets its 4-byte integer type directly below.
    if (tree != nullptr && !countAll) {
      ResolveExpressionTypes(KORVAX_SQLPARSE, database, "", "source columns", tree, nullptr, this,
                             &TDataQuery::ResolveSourceColumn, false, false);
      const TExpToken* plain = f.AggregateKind != akNone ? tree->GetArgument(0) : tree;
      // For an aggregate the argument decides: SUM(Qty) counts as a plain column over Qty, while
      // SUM(Qty * 2) stays computed and gets no source field.
      if (f.IsComputed && plain != nullptr && plain->Kind == ekColumn) f.IsComputed = false;
      if (!f.IsComputed) {
        const TExpToken* column = FindFirstColumnToken(tree);
        if (column != nullptr) {
          f.TableName = column->TableName;
          f.SetColumnName(column->ColumnName);
          f.SourceFieldNumber = static_cast<std::int16_t>(column->FieldNumber);
          boundColumn = column;
        }
      }
      // An aggregate starts from the type of its argument; step 4 then widens the result type
      // where needed, while the Expr members keep the argument's type.
      const TExpToken* typed = f.AggregateKind != akNone && plain != nullptr ? plain : tree;
      f.ExprType = typed->DataType;
      f.ExprSubType = typed->SubType;
      f.ExprDecimals = typed->Scale;
      // The cap keeps a large size from wrapping in the byte: 300 would be stored as 44 and pass
      // the check below, whereas 251 still exceeds 250 and is reported for byte columns.
      f.ExprSize = static_cast<std::uint8_t>(std::min<std::int32_t>(typed->DataSize(), 251));
    } else if (countAll) {
      f.ExprType = ftInteger;
      f.ExprSize = 4;
    }
    // These copies are the preset values that AggregateResultType needs, since it leaves them
    // alone when nothing has to be widened.
    f.ResultType = f.ExprType;
    // The result column holds the number but is not itself an autoincrement field.
    f.ResultSubType = f.ExprSubType == fstAutoInc ? std::uint8_t{fstNone} : f.ExprSubType;
    f.ResultSize = f.ExprSize;
    f.ResultDecimals = f.ExprDecimals;
    if (f.ResultType == ftBlob) {
      HasBlobResultColumn = true;
      if (f.IsComputed) HasComputedBlobColumn = true;
    }
    if ((f.ExprType == ftBytes || f.ExprType == ftVarBytes) && f.ExprSize > 250)
      RaiseSqlError("Column expression '" + f.ExpressionText + "'" +
                    " exceeds the maximum allowable field size");
    // 4. Aggregate result types.  32-bit unsigned values widen like 32-bit
    // integers: their sums need 64 bits and their averages a float.
    AggregateResultType(f.AggregateKind, f.ExprType, f.ResultType, f.ResultSubType, f.ResultSize,
                        f.ResultDecimals);
    // 5. Resolution and names.
    std::int16_t number = 0;
    TSourceTable* t;
    // COUNT(*) reads no particular field, yet it is given a table and a field so that its source
    // members are filled like those of other columns. Without a table name the first table is
    // taken, and without an alias the display name becomes "Count Of *".
    if (countAll) {
      f.CountAll = true;
      t = FindSourceTable(f.TableName, "*", number);
      if (t == nullptr) RaiseSqlError(InvalidColumn("*", f.TableName, "source columns"));
      std::string first;
      t->GetFieldInfo(number, first);
      f.SourceFieldNumber = number;
      f.ColumnName = first;
      f.SourceTable = t;
      f.TableName = t->CorrelationName;
      f.DisplayName = MakeColumnName("*", f.DisplayNameGenerated ? "" : f.DisplayName, f.AggregateKind, &f);
      continue;
    }
    t = nullptr;
    // A plain column the type resolution bound already: the same look-up
    // (the first table of that correlation name, then the column's first
    // field of that name) gives the table and field it holds.
    if (!f.IsComputed && boundColumn != nullptr && boundColumn->FieldNumber != 0 && !f.TableName.empty() &&
        f.ColumnName == boundColumn->ColumnName) {
      TSourceTable* named = FindSourceTableByName(f.TableName);
      if (named != nullptr && boundColumn->SourceTable == static_cast<TEngineObject*>(named)) {
        t = named;
        number = static_cast<std::int16_t>(boundColumn->FieldNumber);
      }
    }
    // For a computed column an empty name is passed, which gives it a table but no field number.
    if (t == nullptr) t = FindSourceTable(f.TableName, f.IsComputed ? "" : f.ColumnName, number);
    if (t == nullptr) RaiseSqlError(InvalidColumn(f.ColumnName, f.TableName, "source columns"));
    f.SourceTable = t;
    f.TableName = t->CorrelationName;
    // A generated name is treated as no alias, so the name is built again from the bound column.
    // An alias from the query is kept, apart from the trimming and numbering in MakeColumnName.
    const std::string alias = f.DisplayNameGenerated ? "" : f.DisplayName;
    if (f.IsComputed) {
      f.DisplayName = MakeColumnName("", alias, f.AggregateKind, &f);
    } else {
      f.SourceFieldNumber = number;
      f.DisplayName = MakeColumnName(f.ColumnName, alias, f.AggregateKind, &f);
    }
  }
  // 6. Aggregates without grouping.
  const bool hasAggregate = std::any_of(ResultFields.begin(), ResultFields.end(),
                                        [](const auto& f) { return f->AggregateKind != akNone; });
  // Constants beside an aggregate are allowed, so SELECT 'x', SUM(Qty) passes while SELECT Name,
  // SUM(Qty) needs a GROUP BY. Prepare turns on the implicit group only after this method, so it
  // cannot hide the missing clause here.
  const bool readsColumns = std::any_of(ResultFields.begin(), ResultFields.end(), [](const auto& f) {
    return f->AggregateKind == akNone && (!f->IsComputed || ExpressionHasColumns(f->Expression.get()));
  });
  if (hasAggregate && readsColumns && !HasGroupBy) {
    const TDataQuery* master = Statement ? Statement->MasterQuery : this;
    if (this == master || (!IsSubQuery && master != nullptr && !master->HasGroupBy))
      RaiseSqlError("Invalid use of aggregate function(s), the necessary GROUP BY clause is missing");
  }
  // 7. UNION compatibility.
  if (HasUnion && UnionNext != nullptr) {
    // The types of the next query are read as they stand, so that query must have been bound
    // before this one. The type codes must be equal; an ftSmallInt column does not match an
    // ftInteger one.
    const std::string word = UnionAll ? "UNION ALL" : "UNION";
    if (UnionNext->ResultFields.size() != ResultFields.size())
      RaiseSqlError("The number of columns  in the " + word + " query must match the " +
                    " number of columns in the master query");
    for (std::size_t i = 0; i < ResultFields.size(); ++i)
      if (UnionNext->ResultFields[i]->ResultType != ResultFields[i]->ResultType)
        RaiseSqlError("Type mismatch between column expression '" +
                      UnionNext->ResultFields[i]->ExpressionText + "'" + " in the " + word +
                      " query and " + "column expression " + "'" + ResultFields[i]->ExpressionText +
                      "'" + " in the master query");
  }
}

bool TDataQuery::IsImplicitGroup() const {
  // all_of is true for an empty list, so that case has to be answered first.
  if (ResultFields.empty()) return false;
  // Aggregates and constants only: a select list of constants alone is one
  // group too.
  return std::all_of(ResultFields.begin(), ResultFields.end(), [](const auto& f) {
    return f->AggregateKind != akNone || (f->IsComputed && !ExpressionHasColumns(f->Expression.get()));
  });
}

bool TDataQuery::IsCountStarOnly() const {
  // The WHERE clause is not looked at here, so a true result does not mean that every row of the
  // table is counted.
  return SourceTables.size() == 1 && ResultFields.size() == 1 && ResultFields.front()->CountAll;
}

// ---- HAVING -------------------------------------------------------------------------------

void TDataQuery::BindHavingAggregates() {
  const std::function<void(TExpToken*)> walk = [&](TExpToken* node) {
    if (node == nullptr) return;
    // The range test relies on the aggregate codes lying together, with ecSum first and ecAvg
    // last.
    if (node->Kind == ekFunction && node->Code >= ecSum && node->Code <= ecAvg) {
      const std::uint8_t kind = AggregateKindOfCode(node->Code);
      const TResultField* found = nullptr;
      for (const auto& f : ResultFields) {
        if (f->AggregateKind != kind || !f->Expression) continue;
        // A result field's expression is the aggregate call itself, so its first argument is
        // compared with that of the call in HAVING.
        if (SameParsedExpression(f->Expression->GetArgument(0), node->GetArgument(0))) {
          found = f.get();
          break;
        }
      }
      // HAVING is evaluated on the result columns, so an aggregate that the select list does not
      // compute has no value to test.
      if (found == nullptr) RaiseSqlError("Expression in HAVING clause not found in source columns");
      // The token holds its arguments as raw pointers; clearing the list alone would not free
      // them.
      for (TExpToken*& a : node->Arguments) FreeExpression(a);
      node->Arguments.clear();
      node->Kind = ekColumn;
      node->Code = ecNone;
      // The display name is used because MakeColumnName has made it distinct among the columns.
      // The table name is emptied for the same purpose: FindResultColumn compares display names
      // only when no table is given.
      node->ColumnName = found->DisplayName;
      node->TableName.clear();
      node->Text = found->DisplayName;
      node->FieldNumber = static_cast<std::uint16_t>(found->ResultFieldNumber);
      node->DataType = found->ResultType;
      node->SubType = found->ResultSubType;
      node->SetDataSize(found->ResultSize);
      node->Scale = found->ResultDecimals;
      // The token is now a leaf, so the walk must not go on into its operands.
      return;
    }
    walk(node->Left);
    walk(node->Right);
    for (TExpToken* a : node->Arguments) walk(a);
  };
  walk(HavingCondition.get());
}

void TDataQuery::CheckHaving() {
  // Names are resolved against the result columns and not the source tables, so by now every
  // aggregate must have been replaced by BindHavingAggregates.
  if (!HavingCondition) return;
  ResolveExpressionTypes(KORVAX_SQLPARSE, DatabaseNameOf(*this), "", "HAVING clause",
                         HavingCondition.get(), nullptr, this, &TDataQuery::ResolveResultColumn,
                         true, false);
  if (HavingCondition->DataType != ftBoolean)
    RaiseSqlError("HAVING clause must be a boolean expression");
}

// ---- ORDER BY, GROUP BY, DISTINCT --------------------------------------------------------

void TDataQuery::CheckOrderBy() {
  if (OrderByList.size() > kMaxResultColumns)
    RaiseSqlError("Maximum number of columns (1024) in ORDER BY clause exceeded");
  // Afterwards each entry holds a result column number counted from 1, whether it was written as a
  // name or as a number.
  for (auto& e : OrderByList) {
    if (e->ColumnName.empty()) {
      const std::int16_t n = e->ColumnNumber;
      // The range is tested first because the last test uses the number as an index: ORDER BY 2
      // reads entry 1 of the list.
      if (n < 1 || static_cast<std::size_t>(n) > ResultFields.size() ||
          ResultFields[static_cast<std::size_t>(n - 1)]->ResultType == ftBlob)
        RaiseSqlError("Invalid column number '" + std::to_string(n) + "'" + " specified in ORDER BY clause");
      continue;
    }
    std::int16_t number = 0;
    if (FindResultColumn(false, e->ColumnName, e->TableName, number) == nullptr)
      RaiseSqlError(InvalidColumn(e->ColumnName, e->TableName, "ORDER BY clause"));
    e->ColumnNumber = number;
  }
}

void TDataQuery::CheckGroupBy() {
  if (GroupByList.size() > kMaxResultColumns)
    RaiseSqlError("Maximum number of columns (1024) in GROUP BY clause exceeded");
  // Names are replaced by result column numbers as in CheckOrderBy. Both ways of writing an entry
  // end with f set, so the BLOB test below covers them alike.
  for (auto& e : GroupByList) {
    const TResultField* f = nullptr;
    if (e->ColumnName.empty()) {
      const std::int16_t n = e->ColumnNumber;
      if (n < 1 || static_cast<std::size_t>(n) > ResultFields.size())
        RaiseSqlError("Invalid column number '" + std::to_string(n) + "'" + " specified in GROUP BY clause");
      f = ResultFields[static_cast<std::size_t>(n - 1)].get();
    } else {
      std::int16_t number = 0;
      f = FindResultColumn(false, e->ColumnName, e->TableName, number);
      if (f == nullptr) RaiseSqlError(InvalidColumn(e->ColumnName, e->TableName, "GROUP BY clause"));
      e->ColumnNumber = number;
    }
    if (f->ResultType == ftBlob)
      RaiseSqlError("Invalid BLOB column '" + f->ColumnName + "'" + " specified in GROUP BY clause");
  }
}

void TDataQuery::CheckDistinct() {
  if (ResultFields.size() > kMaxResultColumns)
    RaiseSqlError("Maximum number of columns (1024) in DISTINCT clause exceeded");
  // DISTINCT compares whole rows, so one BLOB among the result columns is enough to refuse it.
  for (const auto& f : ResultFields)
    if (f->ResultType == ftBlob)
      RaiseSqlError("Invalid BLOB column '" + f->ColumnName + "'" + " specified in DISTINCT clause");
}

// ---- INSERT and UPDATE targets ---------------------------------------------------------------

void TDataQuery::AddSelectValues() {
  if (SourceQuery == nullptr) return;
  // One value is made for each column of the SELECT, in its order, and is later paired by index
  // with the columns of the INSERT.
  for (const auto& f : SourceQuery->ResultFields) {
    auto v = std::make_unique<TUpdateValue>(this);
    v->ValueText = f->ExpressionText;
    if (SourceQuery->LiveResult) {
      // A live SELECT has no result row to read, so the value is the column's expression,
      // evaluated on the source. It is copied because the result field keeps ownership of its own
      // tree.
      v->Value = ExpTree(CopyExpression(f->Expression.get()));
    } else {
      v->Value = NewExpTree();
      v->Value->Kind = ekColumn;
      v->Value->ColumnName = f->DisplayName;
      v->Value->Text = f->DisplayName;
      // For a canned result the value is a reference to a result column. Number and type are
      // filled in here because CheckUpdateValues does not resolve the values of an INSERT from a
      // SELECT.
      v->Value->FieldNumber = static_cast<std::uint16_t>(f->ResultFieldNumber);
      v->Value->TableName = f->TableName;
      v->Value->DataType = f->ExprType;
      v->Value->SubType = f->ExprSubType;
      v->Value->SetDataSize(f->ExprSize);
      v->Value->Scale = f->ExprDecimals;
    }
    UpdateValues.push_back(std::move(v));
  }
}

void TDataQuery::BindUpdateColumns(bool starAllowed) {
  // The columns a "*" stands for go to the end of the list, bound as they
  // are made: the walk ends before them.
  std::size_t expanded = 0;
  // The expanded count keeps the walk off the entries appended at the end. For a list of just "*"
  // over three visible fields, the entry is taken out, three are appended, and 0 + 3 < 3 ends the
  // loop.
  for (std::size_t i = 0; i + expanded < UpdateFields.size();) {
    TUpdateField& f = *UpdateFields[i];
    std::int16_t number = 0;
    if (f.ColumnName == "*") {
      // Only an INSERT may use "*"; in an UPDATE it ends in the error below.
      TSourceTable* t = starAllowed ? FindSourceTable(f.TableName, "*", number) : nullptr;
      if (t == nullptr) RaiseSqlError(InvalidColumn(f.ColumnName, f.TableName, "table columns"));
      // A "*" that ends the list (INSERT without a column list) stands where
      // its first column goes: its entry becomes that column.
      std::unique_ptr<TUpdateField> spare;
      if (i + 1 == UpdateFields.size()) {
        spare = std::move(UpdateFields[i]);
        UpdateFields.pop_back();
      } else {
        UpdateFields.erase(UpdateFields.begin() + static_cast<std::ptrdiff_t>(i));
      }
      UpdateFields.reserve(UpdateFields.size() + t->CursorRef->StoredFieldCount());
      for (std::uint16_t n = 1; n <= t->CursorRef->StoredFieldCount(); ++n) {
        const TFieldDefinition& def = t->CursorRef->StoredFieldDefAt(n);
        // A hidden field takes no value, so it must not count in the comparison with the values.
        if (def.HiddenColumn) continue;
        std::unique_ptr<TUpdateField> g;
        if (spare) {
          g = std::move(spare);
          *g = TUpdateField(this);
        } else {
          g = std::make_unique<TUpdateField>(this);
        }
        g->SourceTable = t;
        g->ColumnName = def.FieldName.Str();
        g->ColumnText = g->ColumnName;
        g->FieldNumber = static_cast<std::int16_t>(n);
        g->TableName = t->CorrelationName;
        g->DataType = def.DataType;
        g->SubType = def.SubType;
        g->Size = def.PhysicalSize;
        g->Decimals = def.PhysicalScale;
        UpdateFields.push_back(std::move(g));
        ++expanded;
      }
      continue;
    }
    TSourceTable* t = FindSourceTable(f.TableName, f.ColumnName, number);
    if (t == nullptr || number == 0)
      RaiseSqlError(InvalidColumn(f.ColumnName, f.TableName, "table columns"));
    const TFieldDefinition& def = t->CursorRef->StoredFieldDefAt(static_cast<std::uint16_t>(number));
    f.SourceTable = t;
    f.FieldNumber = number;
    // The name is replaced by the table's own spelling, which later messages then show.
    f.ColumnName = def.FieldName.Str();
    f.TableName = t->CorrelationName;
    f.DataType = def.DataType;
    f.SubType = def.SubType;
    f.Size = def.PhysicalSize;
    f.Decimals = def.PhysicalScale;
    ++i;
  }
  // CheckUpdateValues indexes the columns with the position of each value, so the two lists must
  // be equally long before it runs.
  if (UpdateFields.size() != UpdateValues.size())
    RaiseSqlError("The number of values must match the number of table columns");
  // In an INSERT or UPDATE the flag describes the columns written, not the columns of a result.
  HasBlobResultColumn = std::any_of(UpdateFields.begin(), UpdateFields.end(),
                                    [](const auto& f) { return f->DataType == ftBlob; });
}

void TDataQuery::CheckUpdateValues() {
  const std::string& database = DatabaseNameOf(*this);
  const bool update = StatementKind == skUpdate;
  for (std::size_t i = 0; i < UpdateValues.size(); ++i) {
    TUpdateValue& v = *UpdateValues[i];
    TUpdateField& target = *UpdateFields[i];
    if (!v.Value) continue;
    // An UPDATE may read the row it changes, as in SET Qty = Qty + 1, so names resolve against the
    // source tables. Values of a plain INSERT may not name columns, and those taken from a SELECT
    // already have their types.
    if (update) {
      ResolveExpressionTypes(KORVAX_SQLPARSE, database, "", "update values", v.Value.get(), nullptr, this,
                             &TDataQuery::ResolveSourceColumn, false, false);
    } else if (!InsertFromSelect) {
      ResolveExpressionTypes(KORVAX_SQLPARSE, database, "", "insert values", v.Value.get(), nullptr, this,
                             &NoColumnResolver, false, false);
    }
    TExpToken& value = *v.Value;
    // Only constants of another type are examined from here on; other expressions, NULL and
    // constants already of the column's type pass as they are.
    if (value.Kind != ekConstant || value.DataType == target.DataType || value.IsNull) continue;
    const bool dateLike = target.DataType == ftDate || target.DataType == ftTime || target.DataType == ftTimeStamp;
    if (value.DataType == ftString && dateLike) {
      // The text is converted within its own buffer, so the buffer is enlarged first where a short
      // literal reserved less than the conversion needs.
      value.ReserveValue(std::max<std::int32_t>(value.DataSize(), 9));
      if (!TextToFieldBuffer(value.Value(), target.DataType))
        RaiseSqlError("Date, time, or timestamp expression expected, instead found '" + v.ValueText + "'" +
                      " in update values");
      // The token takes over the column's type and size, because its buffer now holds the
      // converted value and no longer text.
      value.DataType = target.DataType;
      value.SubType = target.SubType;
      value.SetDataSize(target.Size);
      value.Scale = target.Decimals;
      continue;
    }
    // A constant is accepted when it could be compared with the column by "=", so assignment
    // follows the same type rules as comparison.
    if (!IsOperandTypeAllowed(ecEqual, target.DataType, target.SubType, value.DataType, value.SubType))
      RaiseSqlError("Type mismatch between column '" + target.ColumnName + "'" + " and " +
                    OperandKindWord(&value) + " " + "'" + v.ValueText + "'" + " in update values");
  }
}

}  // namespace korvax::sql
