/*
 * Holds the state of one SQL query and the objects it owns: source tables with their joins, result
 * and update columns, table and index definitions, conditions and the result cursor. Cursor and
 * filter work goes through service pointers that have to be registered at run time, and teardown
 * skips the processor calls when no processor is set. Joins point at tables and tables hold
 * cursors, so the release code works in that order: joins, then cursors, then the directory they
 * were opened in. The setters derive names and paths from one another, which makes the order of
 * calls matter.
 */
#include "engine/sql/query_model.h"

#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/library/path_routines.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/sql_engine_services.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/session/data_directory.h"
#include "engine/table/session/data_session.h"
#include "engine/table/session/data_table.h"

namespace korvax::sql {

namespace {

// These pointers are borrowed: the setters store them and nothing here deletes them. The processor
// has to stay registered until the last query is destroyed, because the destructors drop filters
// and free cursors only through it.
TQueryProcessor* processor_ = nullptr;
TTableServices* tableServices_ = nullptr;
TCursorFilterServices* filterServices_ = nullptr;
TRecordServices* recordServices_ = nullptr;

// Frees a list's members from the last to the first.
template <typename T>
void FreeBackwards(std::vector<std::unique_ptr<T>>& list) {
  while (!list.empty()) list.pop_back();
}

}  // namespace

void SetQueryProcessor(TQueryProcessor* processor) noexcept { processor_ = processor; }
TQueryProcessor* QueryProcessor() noexcept { return processor_; }
void SetTableServices(TTableServices* services) noexcept { tableServices_ = services; }
TTableServices* TableServices() noexcept { return tableServices_; }
void SetCursorFilterServices(TCursorFilterServices* services) noexcept { filterServices_ = services; }
TCursorFilterServices* CursorFilterServices() noexcept { return filterServices_; }
// Unlike the plain getter, which may return null, this raises an error when nothing is registered.
// RaiseEngineError must not return, since the next line dereferences the pointer.
TCursorFilterServices& RequireCursorFilterServices() {
  if (filterServices_ == nullptr) RaiseEngineError(KORVAX_NOTINITIALIZED);
  return *filterServices_;
}

void SetRecordServices(TRecordServices* services) noexcept { recordServices_ = services; }
TRecordServices* RecordServices() noexcept { return recordServices_; }
TRecordServices& RequireRecordServices() {
  if (recordServices_ == nullptr) RaiseEngineError(KORVAX_NOTINITIALIZED);
  return *recordServices_;
}

// The table is indexed by the statement kind, so its order is fixed: 4 gives DELETE and 12 gives
// COMMIT. A kind of 13 or more falls back to UNKNOWN.
std::string GetStatementName(std::uint8_t kind) {
  static const char* const kNames[] = {"UNKNOWN",      "SELECT",      "INSERT",     "UPDATE",
                                       "DELETE",       "CREATE TABLE", "ALTER TABLE", "DROP TABLE",
                                       "CREATE INDEX", "DROP INDEX",  "START TRANSACTION",
                                       "ROLLBACK",     "COMMIT"};
  return kind < std::size(kNames) ? kNames[kind] : "UNKNOWN";
}

// ---- TTableJoin -------------------------------------------------------------------

TTableJoin::TTableJoin(TSourceTable* from, TSourceTable* joined, ExpTree condition,
                       std::uint8_t kind)
    : FromTable(from), JoinKind(kind), JoinedTable(joined), Condition(std::move(condition)) {}

// The filter is dropped on the joined table's cursor, so a join must be destroyed while that table
// and its cursor still exist.
TTableJoin::~TTableJoin() {
  if (Filter != nullptr && JoinedTable != nullptr && processor_ != nullptr)
    processor_->DropFilter(JoinedTable->CursorRef, Filter);
  Filter = nullptr;
}

// ---- TSourceTable -------------------------------------------------------------------

TSourceTable::TSourceTable(TDataQuery* query) : Query(query) {}

TSourceTable::~TSourceTable() {
  ClearJoins();
  RecordBuffer.clear();
  RecordSize = 0;
  // A cursor read inside an open transaction can outlive its table object. Ownership passes to the
  // directory, and CursorRef is then cleared so that the code below does not free the same cursor
  // again.
  if (KeepCursor && !InMemory && CursorRef != nullptr && processor_ != nullptr && Directory != nullptr &&
      Directory->InTransaction() && CursorRef->IsOpen()) {
    Directory->KeepStatementCursor(std::unique_ptr<TDirectoryMember>(CursorRef));
    CursorRef = nullptr;
  }
  if (CursorRef != nullptr && processor_ != nullptr) processor_->FreeCursor(CursorRef);
  // The directory is closed last because the cursor steps above still need it.
  if (Directory != nullptr && Directory->Session() != nullptr)
    Directory->Session()->CloseDataDirectory(Directory, false);
  Directory = nullptr;
}

void TSourceTable::ClearJoins() {
  while (!Joins.empty()) Joins.pop_back();
}

void TSourceTable::SetTableName(std::string_view name) {
  // The name is fixed once a cursor is attached.
  if (CursorRef != nullptr) return;
  if (name == TableName) return;
  TableName = ExtractTableName(name, ".DAT");
  // InMemory has to be set before this call, since it overrides any path in the name. Otherwise a
  // path in the name wins, then the statement's directory, and with neither the path is left
  // empty.
  if (InMemory) {
    DirectoryPath = "Memory";
  } else if (IsPathQualified(name)) {
    DirectoryPath = ExtractFilePath(name);
  } else {
    TDataDirectory* directory = Query && Query->Statement ? Query->Statement->Directory : nullptr;
    if (directory != nullptr)
      DirectoryPath = directory->Path();
    else
      DirectoryPath.clear();
  }
  // Only an empty correlation name is filled in, so an alias set earlier survives, and so does the
  // first default after a later rename.
  if (CorrelationName.empty()) CorrelationName = TableName;
}

void TSourceTable::SetCorrelationName(std::string_view name) {
  if (CursorRef != nullptr || name == CorrelationName) return;
  CorrelationName = std::string(name);
}

// ---- Member objects -------------------------------------------------------------------

void TResultField::SetColumnName(std::string_view name) {
  if (name == ColumnName) return;
  ColumnName = std::string(name);
  // A star stands for many columns, so it is not used as a display name.
  if (DisplayName.empty() && name != "*") DisplayName = ColumnName;
}

void TCreateField::LoadFromFieldDef(std::int16_t fieldNumber) {
  const TExpToken* token = Column.get();
  if (token == nullptr) return;
  ColumnName = token->ColumnName;
  FieldNumber = fieldNumber;
  DataType = token->DataType;
  SubType = token->SubType;
  if (DataType == 1) {
    // Type 1 stores one less than the token's data size: a DataSize of 21 gives a Size of 20. The
    // result must fit in eight bits.
    Size = static_cast<std::uint8_t>(token->DataSize() - 1);
  } else if (DataType == 9 || DataType == 15) {
    Size = static_cast<std::uint8_t>(token->DataSize());
  } else if (DataType == 8) {
    Decimals = token->Scale;
  }
  // For a redefined column the token carries the new name and its left child the old one, so the
  // name assigned above is replaced by the child's.
  if (RedefineColumn && token->Left != nullptr) {
    NewColumnName = token->ColumnName;
    ColumnName = token->Left->ColumnName;
  }
}

// Columns form a chain through Left, in the order they were added: appending a, b and c gives a,
// a.Left = b, b.Left = c. The new node must not be null once the chain has a head, and release()
// hands it over to the chain.
void TCreateIndex::AppendColumn(ExpTree column) {
  if (!Columns) {
    Columns = std::move(column);
    return;
  }
  TExpToken* last = Columns.get();
  while (last->Left != nullptr) last = last->Left;
  column->Parent = last;
  last->Left = column.release();
}

void TCreateIndex::UpdateFieldNames() {
  FieldNames.clear();
  for (const TExpToken* t = Columns.get(); t != nullptr; t = t->Left) {
    // A literal names the column by its text. The length is bounded by DataSize because the value
    // may lack a terminator, and a null value still adds an empty name so that positions match the
    // chain.
    if (t->Kind == ekConstant && t->DataType == 1 && !t->IsParameter) {
      const char* v = reinterpret_cast<const char*>(t->Value());
      FieldNames.emplace_back(v ? std::string(v, strnlen(v, static_cast<std::size_t>(t->DataSize())))
                                : std::string());
    } else {
      FieldNames.push_back(t->ColumnName);
    }
  }
}

// ---- TDataQuery ---------------------------------------------------------------------------

TDataQuery::TDataQuery(TQueryStatement* statement) : Statement(statement) {}

// Source tables go before function tables, so a source table's join to a function table is dropped
// while its target still exists.
TDataQuery::~TDataQuery() {
  StopWords.clear();
  FreeSourceTables();
  FreeBackwards(FunctionTables);
  FreeResultCursor();
  FreeBackwards(ResultFields);
  FreeBackwards(UpdateFields);
  FreeBackwards(UpdateValues);
  FreeBackwards(CreateFields);
  FreeBackwards(CreateIndexes);
  TextIndex.reset();
  FreeBackwards(OrderByList);
  FreeBackwards(GroupByList);
  WhereCondition.reset();
  HavingCondition.reset();
  JoinCondition.reset();
  ResidualCondition.reset();
  ForgetCompiledResidual();
}

void TDataQuery::FreeSourceTables() {
  // A join may refer to another table in the list, so the joins of all tables are cleared before
  // the first table is destroyed.
  for (auto& table : SourceTables) table->ClearJoins();
  while (!SourceTables.empty()) SourceTables.erase(SourceTables.begin());
  TargetTable = nullptr;
}

void TDataQuery::FreeResultCursor() {
  if (ResultCursorRef != nullptr && !ResultIsSourceCursor && processor_ != nullptr) {
    // The table of a temporary result stays open for the next result of
    // its definition when it still is as made.
    TDataSession* session = ResultDirectory != nullptr ? ResultDirectory->Session() : nullptr;
    // This must precede FreeCursor, because it reads the table through the cursor.
    if (ResultDefinition && session != nullptr && ResultCursorRef->IsOpen() && ResultCursorRef->Table() != nullptr)
      session->KeepResultTable(*ResultDirectory, *ResultCursorRef->Table(), *ResultDefinition);
    processor_->FreeCursor(ResultCursorRef);
  }
  ResultDefinition.reset();
  // When the result is a source table's own cursor, that table frees it, and only the reference is
  // cleared here.
  ResultCursorRef = nullptr;
  if (ResultDirectory != nullptr && ResultDirectory->Session() != nullptr)
    ResultDirectory->Session()->CloseDataDirectory(ResultDirectory, false);
  ResultDirectory = nullptr;
}

// Resets scalar state but leaves the owned lists, conditions and result cursor alone. Call
// FreeResultCursor first: once ResultIsSourceCursor is cleared, a borrowed cursor still referenced
// would be freed as if the query owned it.
void TDataQuery::Reset() {
  StatementKind = skUnknown;
  ExecutionTime = 0;
  RowsAffected = 0;
  Distinct = HasAverage = HasComputedColumns = HasComputedBlobColumn = false;
  HasJoinCondition = HasResidualCondition = HasJoins = NoJoinOptimize = false;
  HasWhere = HasHaving = HasOrderBy = OrderByIndexed = false;
  LiveIndex = 255;
  OrderByComputed = OrderByNoCase = HasGroupBy = ResultOrdered = false;
  AllAggregates = CountStarShortcut = HavingRequiresGroupBy = false;
  LiveResult = ResultIsSourceCursor = InMemory = InsertFromSelect = false;
  SourceQuery = nullptr;
  HasUnion = false;
  UnionAll = true;
  UnionNext = nullptr;
  TableName.clear();
  IndexName.clear();
  WithLocks = false;
  TargetTable = nullptr;
  Encrypted = false;
  Password.clear();
  LanguageIdValue = SortIdValue = 0;
  BlobBlockSize = 512;
  Description.clear();
  UserMajorVersion = 1;
  UserMinorVersion = 0;
  LastAutoInc = -1;
  NoAutoInc = NoBackup = false;
  CommitInterval = 0;
  CommitFlush = false;
  EncryptionGiven = LanguageGiven = SortGiven = BlobBlockSizeGiven = DescriptionGiven = false;
  UserMajorVersionGiven = UserMinorVersionGiven = CommitIntervalGiven = false;
  TopCount = -1;
  IfExists = IfNotExists = FirstAggregateRow = false;
  StopWords.clear();
  StopWordsGiven = false;
  SpaceChars = {};
  IncludeChars = {};
  SelectStarOnly = false;
}

// The returned reference stays valid when more tables are added, because the vector moves only the
// owning pointers.
TSourceTable& TDataQuery::AddFunctionTable() {
  FunctionTables.push_back(std::make_unique<TSourceTable>(this));
  return *FunctionTables.back();
}

// Without a processor the column simply counts as unresolved, whereas ApplySubQueryFilter raises
// an error.
bool TDataQuery::ResolveColumnToken(TExpToken& node) {
  return processor_ != nullptr && processor_->ResolveColumnToken(*this, node);
}

void TDataQuery::ApplySubQueryFilter(TExpToken& condition) {
  if (processor_ == nullptr) RaiseEngineError(KORVAX_NOTINITIALIZED);
  processor_->ApplySubQueryFilter(*this, condition);
}

std::uint16_t TDataQuery::GetProgressPercent() const {
  return Statement ? Statement->GetProgressPercent() : 100;
}

// Statement kinds are grouped into callback codes: creating a table or an index reports 4, as a
// select does, and dropping either reports 6. Kinds not listed, such as an unknown statement,
// return without a callback.
void TDataQuery::NotifyDirectoryOperation(TDataDirectory* directory) {
  int operation = 0;
  switch (StatementKind) {
    case skInsert: operation = 1; break;
    case skUpdate: operation = 2; break;
    case skDelete: operation = 3; break;
    case skSelect:
    case skCreateTable:
    case skCreateIndex: operation = 4; break;
    case skAlterTable: operation = 5; break;
    case skDropTable:
    case skDropIndex: operation = 6; break;
    default: return;
  }
  if (directory != nullptr && directory->Session() != nullptr)
    directory->Session()->DoTableCallback(directory, operation);
}

}  // namespace korvax::sql
