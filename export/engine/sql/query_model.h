// The statement object model: one query of an SQL statement (TDataQuery) and
// the member objects the parser fills and the binder and executor read
// (source tables, join edges, result columns, ORDER BY and GROUP BY entries,
// INSERT and UPDATE targets and values, column and index definitions).
//
// Ownership: a TQueryStatement owns its queries; a query owns every list
// below with its members, its condition trees, its text index and its result
// cursor unless that cursor is a source table's own (ResultIsSourceCursor);
// a source table owns its cursor, its record buffer and its join edges and
// holds one reference to its data directory.  Member objects keep their owner
// only as a back reference.  Freeing tolerates members that a failed parse
// never finished.
//
// Names (table, correlation, column, index and display names, passwords,
// descriptions, value texts) are at most 255 characters.  The parser refuses
// a longer name with engine error 11949 instead of cutting it: a cut name
// could address another table or carry another password.
//
// One thread at a time, like the statement that owns the queries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/library/exp_token.h"
#include "engine/library/key_encodings.h"
#include "engine/library/operator_eval.h"
#include "engine/library/record_condition.h"
#include "engine/library/sql_services.h"
#include "engine/table/files/field_defs.h"

namespace korvax {
class TDataCursor;
class TDataDirectory;
class TExpressionParser;
struct TIndexDescriptor;
struct TSortRequest;
struct TTableDefinition;
}  // namespace korvax

namespace korvax::sql {

class TQueryStatement;
class TDataQuery;
class TSourceTable;
class TResultField;
struct TTargetValues;

// Statement kinds (TDataQuery::StatementKind).
enum StatementKind : std::uint8_t {
  skUnknown = 0,
  skSelect = 1,
  skInsert = 2,
  skUpdate = 3,
  skDelete = 4,
  skCreateTable = 5,
  skAlterTable = 6,
  skDropTable = 7,
  skCreateIndex = 8,
  skDropIndex = 9,
  skStartTransaction = 10,
  skRollback = 11,
  skCommit = 12,
};

// Aggregate kinds of a result column.
enum AggregateKind : std::uint8_t {
  akNone = 0,
  akSum = 1,
  akRunSum = 2,
  akMin = 3,
  akMax = 4,
  akAvg = 5,
  akCount = 6,
};

// Join kinds of a join edge and of the join marks in conditions.
enum JoinKind : std::uint8_t {
  jkNone = 0,   // no condition: the joined table is read in full per row
  jkInner = 1,
  jkLeft = 2,
  jkRight = 3,  // parser only; the binder turns it into a left edge
};

// Index compression codes of COMPRESS.
enum IndexCompression : std::uint8_t {
  icNone = 0,
  icDupByte = 1,
  icTrailByte = 2,
  icFull = 3,
};

inline constexpr std::size_t kMaxNameLength = 255;

// The name used for a statement kind in messages ("SELECT", "CREATE TABLE",
// ...; "UNKNOWN" for any other code).
std::string GetStatementName(std::uint8_t kind);

// Handle of an engine filter on a cursor (given out by the table engine).
using EngineFilterHandle = void*;

// One join edge from a driving table to a joined table.
// The joined table's records of one execution, read once and ordered by
// the joined column of an equality of the edge's condition, so that each
// driving row finds its matches by a look-up instead of a filter over the
// table.  Equal keys keep the records' order in the table.
struct TJoinKeyRun {
  TJoinKeyRun() = default;
  // The memory of the images and entries is kept for the next run (see
  // source_table.cpp).
  ~TJoinKeyRun();
  TJoinKeyRun(const TJoinKeyRun&) = delete;
  TJoinKeyRun& operator=(const TJoinKeyRun&) = delete;
  // Sixteen bytes: a million records' entries beside their images.
  struct Entry {
    union {
      std::int64_t Number = 0;  // integer, date or time value
      std::uint64_t Text;       // offset of a text in Texts
    };
    std::uint32_t Image = 0;  // index of the record image
    bool Null = false;
  };
  std::uint16_t Field = 0;
  std::uint8_t FieldType = 0;
  const TExpToken* Equality = nullptr;  // in the edge's condition
  const TExpToken* Column = nullptr;    // the joined table's side of it
  const TExpToken* Other = nullptr;     // the driving side
  std::vector<const TExpToken*> Others;  // the other conjuncts
  std::uint16_t LanguageId = 0, SortId = 0;
  std::size_t ImageSize = 0;
  std::vector<std::uint8_t> Images;
  std::string Texts;
  std::vector<Entry> Entries;  // nulls first, then by key
  // A set of integer keys: a bitmap over their range where they lie dense,
  // else open addressing over a power of two of slots.
  class TKeySet {
   public:
    // The set of keys (in any order, repeats allowed); keys is used up.
    void Assign(std::vector<std::int64_t>& keys);
    bool Contains(std::int64_t key) const;
    std::size_t Size() const { return Count; }

   private:
    std::size_t SlotOf(std::int64_t key) const;
    std::int64_t Low = 0, High = -1;
    std::vector<std::uint64_t> Bits;  // bit key - Low
    std::vector<std::int64_t> Slots;
    int Shift = 64;
    std::size_t Count = 0;
  };
  // When Reduced, the run holds only the records whose key a driving record
  // holds (DrivingKeys; a null key while DrivingNull): a driving row with
  // another value is no question the run can answer.
  bool Reduced = false;
  bool DrivingNull = false;
  TKeySet DrivingKeys;
  // Not 0: the driving side is this field of the driving table, stored in
  // the joined column's type, so that its value is the key as it stands.
  std::uint16_t DrivingField = 0;
  // The keys of the inner edges below the joined table: a record whose
  // field (not null) holds none of an edge's keys is in no combined row.
  struct TBelowKeys {
    std::uint16_t Field = 0;
    std::uint8_t Type = 0;
    TKeySet Keys;
  };
  std::vector<TBelowKeys> Below;
  // At most this many records are held at once.
  std::size_t Fitting = 0;
  // When the records of all the driving keys do not fit: the driving keys,
  // in the driving table's order, in batches whose records fit; the run
  // holds the records of batch Loaded and reads another batch's in a pass
  // of its own when a driving row asks for one of its keys.  A key of
  // none (its records alone do not fit) is answered by the filter.
  std::unordered_map<std::int64_t, std::uint32_t> BatchOf;
  std::vector<TKeySet> Batches;
  std::uint32_t Loaded = 0;
  std::size_t Reloads = 0;  // batches read again for a key seen before
  // The walk of the current driving row.
  std::size_t Begin = 0, Next = 0, End = 0;
  std::vector<ExpTree> BoundOthers;
  const std::uint8_t* Image(std::uint32_t i) const { return Images.data() + i * ImageSize; }
};

// Above this many bytes of record images an edge keeps its filter (tests
// lower it).
void SetJoinKeyRunLimit(std::size_t bytes) noexcept;
std::size_t JoinKeyRunLimit() noexcept;
// Above this many bytes of result records a canned SELECT writes the records
// built so far to its result table and appends the rest there (tests lower
// it).
void SetMemoryRowLimit(std::size_t bytes) noexcept;
std::size_t MemoryRowLimit() noexcept;
// Whether a SELECT that may do so reads its table's records a block at a
// time instead of one by one (tests turn it off to compare).
void SetBlockReads(bool on) noexcept;
bool BlockReads() noexcept;

class TTableJoin {
 public:
  TTableJoin(TSourceTable* from, TSourceTable* joined, ExpTree condition, std::uint8_t kind);
  // Drops the edge's filter from the joined table's cursor, then frees the
  // condition.
  ~TTableJoin();
  TTableJoin(const TTableJoin&) = delete;
  TTableJoin& operator=(const TTableJoin&) = delete;

  // Merges a condition into the edge: an edge of kind 0 takes the kind and
  // the condition; otherwise the old and the new condition are joined by the
  // new condition's former parent operator (AND when it had none).
  void AddCondition(std::uint8_t kind, ExpTree condition, const TExpToken* formerParent);
  // Swaps the operands of every comparison of the condition and mirrors
  // its operator (after the edge's direction was reversed).
  void NormalizeCondition();
  // Drops the edge's filter from the joined table's cursor.
  void FreeJoinFilter() noexcept;
  // Installs or refreshes the filter for the driving table's current row.
  void ApplyJoinFilter();
  // A copy of the condition with the driving side replaced by its current
  // values; owned by the caller.
  ExpTree BuildBoundCondition() const;
  // Applies the filter and positions the joined table; a left outer edge
  // succeeds without a matching row (the joined table is then at its end).
  bool Step();

  TSourceTable* FromTable;
  std::uint8_t JoinKind;
  TSourceTable* JoinedTable;
  ExpTree Condition;
  EngineFilterHandle Filter = nullptr;
  bool KeyIndexesTried = false;  // transient key indexes sought for this execution
  bool KeyRunTried = false;      // a key run sought for this execution
  std::unique_ptr<TJoinKeyRun> KeyRun;

 private:
  // Builds KeyRun when the condition and the joined table allow it.
  void PrepareKeyRun();
  // Reads the records the run keeps (of batch's keys alone when given) into
  // it, sorted by key; false when more than Fitting would be kept.  With
  // counts, the kept records of each key are counted on to the end even
  // past Fitting.
  bool FillKeyRun(TJoinKeyRun& run, const TJoinKeyRun::TKeySet* batch,
                  std::unordered_map<std::int64_t, std::uint32_t>* counts);
  // The residual condition that the run's records must pass, or null.
  TRecordCondition* KeyRunCondition() const;
  // Splits the driving keys into batches whose records fit, from counts.
  void PlanKeyRunBatches(TJoinKeyRun& run, const std::unordered_map<std::int64_t, std::uint32_t>& counts);
  // Whether this edge or one on the way from the first table down to it
  // is an outer edge.
  bool BelowAnOuterEdge() const;
  // Sets the joined table's walk to the driving row's matches; false when
  // the run cannot answer this row's value.
  bool LookUpKeyRun();
};

// One table of FROM, JOIN, INSERT INTO, UPDATE or DELETE FROM, or a table
// that a function argument names.
// Where the source table owner's record buffer holds a column's field, as
// the query's column call-back reads it; false for a column of another
// table, a blob, an auto-increment field (NULL past the rows) or a field it
// would refuse.
bool LocateSourceField(TEngineObject* owner, const TExpToken& column, TRecordFieldSlot& slot);

class TSourceTable : public korvax::TSourceTable {
 public:
  explicit TSourceTable(TDataQuery* query);
  // Frees the join edges, the record buffer and the cursor and releases the
  // directory through its session.
  ~TSourceTable() override;
  TSourceTable(const TSourceTable&) = delete;
  TSourceTable& operator=(const TSourceTable&) = delete;

  TDataCursor* Cursor() const override { return CursorRef; }
  // Nothing while the cursor is open or when the reference equals TableName
  // byte for byte.  Otherwise TableName becomes the file-name part without
  // ".DAT", DirectoryPath "Memory" (in-memory table), the reference's path
  // part (a qualified reference) or the statement directory's path, and an
  // empty CorrelationName the table name.
  void SetTableName(std::string_view name) override;
  // Replaces CorrelationName unless the cursor is open.
  void SetCorrelationName(std::string_view name);
  // Frees every join edge, last first.
  void ClearJoins();
  // Opens the directory and the cursor: read-only exactly when no live
  // result is requested; the password call-back is set for the open only.
  // The open cursor an INSERT ... VALUES left with the directory is taken by
  // the next INSERT ... VALUES of the transaction on the same table, and
  // closed by any other open of a table of the directory.
  void OpenDirectory(TDataQuery& query, bool (*passwordCallback)(void*, TDataCursor&),
                     bool liveRequested);
  // The field number of a column name, 0 when the table has none.
  std::int16_t FindField(std::string_view column) const;
  // Number and name of the table's first field.
  void GetFieldInfo(std::int16_t& number, std::string& name) const;
  void AllocRecordBuffer();
  void FreeRecordBuffer();
  std::uint8_t* GetRecordBuffer() {
    if (RowImage != nullptr) return RowImage;
    return RecordBuffer.empty() ? nullptr : RecordBuffer.data();
  }
  // Starts or ends the reading of the rows a block of records at a time:
  // the current row is then the record in the block, and the cursor stands
  // on the block's last record.
  void SetBlockReads(bool on);
  // Adds an edge to joined, or merges the condition into the first edge to
  // joined whose kind is the same or 0.
  void AddJoin(std::uint8_t kind, ExpTree condition, TSourceTable* joined,
               const TExpToken* formerParent = nullptr);
  // Tables reached through edges of a kind other than 0 get this level + 1.
  void SetJoinLevels();
  void ApplyJoinConditions();
  bool IsJoinedTo(const TSourceTable* other) const;
  // The edge of a kind other than 0 that leads to this table from another,
  // or null.
  TTableJoin* DrivingEdge() const;
  bool FirstJoinedRow(std::uint8_t kind);
  bool NextJoinedRow();
  bool NextAtLevel(int index);
  bool LastJoinedRow();
  // A table without joins read record by record: the next row that
  // test(userData, image) passes, or the limit-th row (see
  // TDataCursor::GetNextRecordPassing); passed gets the rows stepped over.
  bool NextRowPassing(std::int32_t limit, bool (*test)(void* userData, const std::uint8_t* record),
                      void* userData, std::int32_t& passed);

  TDataQuery* Query;
  TDataDirectory* Directory = nullptr;  // one reference, released by the table
  TDataCursor* CursorRef = nullptr;     // owned
  // Set by an INSERT ... VALUES that wrote its row: inside a transaction the
  // cursor then stays open with the directory for the next statement.
  bool KeepCursor = false;
  bool InMemory = false;
  std::int16_t JoinLevel = 0;
  std::int16_t TablePosition = 0;
  std::string DirectoryPath;
  std::string TableName;
  std::string CorrelationName;
  std::uint16_t RecordSize = 0;
  std::vector<std::uint8_t> RecordBuffer;
  std::vector<std::unique_ptr<TTableJoin>> Joins;
  bool EndOfRows = false;
  // The last FirstJoinedRow of an outer join found no row, and its row of
  // nulls found no row of an inner join below it: the outer join fails too.
  bool NullRowRejected = false;
  // While set, the rows are those of the run's current walk instead of the
  // cursor's.
  TJoinKeyRun* KeyWalk = nullptr;
  // Blocks of records read since the table was opened (tests tell the paths
  // apart by it).
  std::int64_t BlocksRead = 0;

 private:
  bool ReadFirstRow();
  bool ReadNextRow();
  bool ReadNextBlockRow();
  // Rows one past EOF or an error: the row of nulls, or the error raised.
  bool EndRows(std::uint16_t rc);

  // The block reading: records read, the next one to give, the code that
  // ended the block (given once its records are).
  // The block grows to what a read needs, and only what a read writes of
  // it is looked at: it starts uncleared, and a first row read alone (a
  // point lookup's only one) costs one record's bytes.  The reads after
  // the first row's ask for blocks that double up to BlockRecords.
  bool InBlocks = false;
  std::unique_ptr<std::uint8_t[]> Block;
  std::size_t BlockBytes = 0;
  std::size_t BlockRecordBytes = 0;
  std::int32_t BlockRecords = 0;
  std::int32_t BlockCount = 0;
  std::int32_t BlockNext = 0;
  std::uint16_t BlockStop = 0;
  std::int64_t BlocksAtFirstRow = 0;
  std::uint8_t* RowImage = nullptr;
  bool StepEdges();
  bool ScanForJoinedRow();
};

// List orders of source tables.
int CompareSourceTablePositions(const TSourceTable& a, const TSourceTable& b);
int CompareSourceTableJoinLevels(const TSourceTable& a, const TSourceTable& b);

// The result type of an aggregate column over an argument type (the
// column's own type unless changed): SUM and RUNSUM widen 16-bit values to
// 32 bits and 32-bit values, signed or not, to 64 bits; AVG of an integer
// type is a float; COUNT a 32-bit integer.
void AggregateResultType(std::uint8_t kind, std::uint8_t argumentType, std::uint8_t& type,
                         std::uint8_t& subType, std::uint8_t& size, std::uint8_t& scale);

// Merges one non-NULL value into a result column's accumulator (see
// query_result.cpp for the forms).  first: the accumulator holds no value
// yet.  MIN and MAX over strings compare in the query's language and sort
// order (case-insensitive with NOCASE).
void AccumulateAggregate(const TDataQuery& query, std::uint8_t kind, std::uint8_t dataType,
                         bool first, std::uint8_t* accumulator, const std::uint8_t* value,
                         std::uint8_t resultScale);

// A running sum of integers, dates or times plus one value, in the
// accumulator's width.  A sum that leaves the width raises EConvertError
// ("Aggregate value out of range") instead of wrapping.
std::int32_t AddToAggregate(std::int32_t sum, std::int32_t value);
std::int64_t AddToAggregate(std::int64_t sum, std::int64_t value);

// One select-list column.
class TResultField {
 public:
  explicit TResultField(TDataQuery* query) : Query(query) {}
  // When name differs from ColumnName: stores it and, while DisplayName is
  // empty and name is not "*", makes it the display name too.
  void SetColumnName(std::string_view name);

  TDataQuery* Query;
  TSourceTable* SourceTable = nullptr;
  std::string ColumnName;
  std::int16_t SourceFieldNumber = 0;
  std::string TableName;
  std::uint8_t ExprType = 0, ExprSubType = 0, ExprSize = 0, ExprDecimals = 0;
  std::string DisplayName;
  bool DisplayNameGenerated = true;
  std::int16_t ResultFieldNumber = 0;
  std::uint8_t ResultType = 0, ResultSubType = 0, ResultSize = 0, ResultDecimals = 0;
  bool IsComputed = false;
  std::uint8_t AggregateKind = akNone;
  std::int16_t AvgCountFieldNumber = 0;
  bool CountAll = false;
  std::string ExpressionText;
  ExpTree Expression;
};

// One ORDER BY column.
class TOrderByField {
 public:
  explicit TOrderByField(TDataQuery* query) : Query(query) {}
  TDataQuery* Query;
  std::string ColumnName;
  std::string TableName;
  std::int16_t ColumnNumber = 0;  // 1-based select-list number when written as one
  bool Descending = false;
};

// One GROUP BY column.
class TGroupByField {
 public:
  explicit TGroupByField(TDataQuery* query) : Query(query) {}
  TDataQuery* Query;
  std::string ColumnName;
  std::string TableName;
  std::int16_t ColumnNumber = 0;
};

// One target column of INSERT or UPDATE.
class TUpdateField {
 public:
  explicit TUpdateField(TDataQuery* query) : Query(query) {}
  TDataQuery* Query;
  TSourceTable* SourceTable = nullptr;
  std::string ColumnName;  // "*": every column of the target table
  std::int16_t FieldNumber = 0;
  std::string TableName;
  std::uint8_t DataType = 0, SubType = 0, Size = 0, Decimals = 0;
  std::string ColumnText;
  ExpTree Column;
};

// One value of INSERT VALUES or UPDATE SET.
class TUpdateValue {
 public:
  explicit TUpdateValue(TDataQuery* query) : Query(query) {}
  TDataQuery* Query;
  std::string ValueText;
  ExpTree Value;
};

// One column definition, or one ALTER TABLE column action.
class TCreateField {
 public:
  explicit TCreateField(TDataQuery* query) : Query(query) {}
  // Fills the definition from its column token (nothing without one): name,
  // field number, type and sub-type, size (string: token size - 1; bytes:
  // token size), BCD scale; a REDEFINE whose token carries the existing
  // column as first operand gets the new name in NewColumnName.
  void LoadFromFieldDef(std::int16_t fieldNumber);

  TDataQuery* Query;
  std::string ColumnName;
  std::string NewColumnName;
  std::int16_t FieldNumber = 0;
  std::uint8_t DataType = 0, SubType = 0;
  std::uint8_t Size = 0;
  std::uint8_t Decimals = 0;
  std::string Description;
  bool DescriptionGiven = false;
  bool Required = false;
  bool RequiredGiven = false;
  std::uint8_t CharCase = 0;  // 0 no change, 1 lower, 2 upper
  bool CharCaseGiven = false;
  std::string MinimumText;
  bool MinimumGiven = false;
  std::string MaximumText;
  bool MaximumGiven = false;
  std::string DefaultText;
  bool DefaultGiven = false;
  bool AddColumn = false, RedefineColumn = false, DropColumn = false;
  std::int16_t Position = 0;
  std::string DefinitionText;
  ExpTree Column;
};

// One index definition, or one ALTER TABLE action on the primary key.
class TCreateIndex {
 public:
  explicit TCreateIndex(TDataQuery* query) : Query(query) {}
  // Rebuilds FieldNames from the column chain: a string constant that is no
  // parameter gives its value, any other token its column name.
  void UpdateFieldNames();
  // Appends a column token at the end of the chain (linked through Left).
  void AppendColumn(ExpTree column);

  TDataQuery* Query;
  std::string IndexName;
  std::vector<std::string> FieldNames;
  bool Descending = false;
  bool Unique = false;
  bool NoCase = false;
  std::uint8_t Compression = icNone;
  bool AddIndex = false, RedefineIndex = false, DropIndex = false;
  std::string ColumnText;
  ExpTree Columns;  // first column; each next one is the previous one's Left
};

// One query of a statement.  Fields keep the names and defaults of the
// model; Reset (the start of every parse) returns the parse-level fields to
// their defaults and leaves RequestLive, MaxRowCount, ResultCursor, the
// object lists and the trees alone.
class TDataQuery : public korvax::TDataQuery {
 public:
  explicit TDataQuery(TQueryStatement* statement);
  ~TDataQuery() override;
  TDataQuery(const TDataQuery&) = delete;
  TDataQuery& operator=(const TDataQuery&) = delete;

  // ---- korvax::TDataQuery (what the expression language calls) -------------
  bool RequestLive() const override { return RequestLiveFlag; }
  void SetRequestLive(bool on) override { RequestLiveFlag = on; }
  // Detects the statement kind at the statement parser's current token and
  // parses the whole statement; nothing on an executed query.  Failures are
  // engine error 11949; the query then stays partly filled.
  void Parse(bool isSubQuery, bool isParenthesised, korvax::TDataQuery* parentQuery,
             bool isUnionPart) override;
  TSourceTable& AddFunctionTable() override;
  int ResultColumnCount() const override { return static_cast<int>(ResultFields.size()); }
  bool ResolveColumnToken(TExpToken& node) override;
  void ApplySubQueryFilter(TExpToken& condition) override;
  int SubSelectHolds(const TExpToken& value, const TExpToken& column) override;
  TDataCursor* ResultCursor() const override { return ResultCursorRef; }
  LanguageId Language() const override { return LanguageId(LanguageIdValue); }
  SortId Sort() const override { return SortId(SortIdValue); }

  // ---- Operations ------------------------------------------------------------
  void Reset();
  // Closes and frees an owned result cursor (not a source table's), clears
  // ResultCursorRef and releases ResultDirectory.
  void FreeResultCursor();
  // Frees the source tables: first every table's join edges, then the tables
  // from the front of the list.
  void FreeSourceTables();
  // The statement's progress step in percent.
  std::uint16_t GetProgressPercent() const;
  // ---- Binding (query_binding.cpp) --------------------------------------------
  // Binds the query by statement kind: tables, columns, result shape.
  void Prepare();
  void OpenSourceTables();
  void OpenFunctionTables();
  // The lookup rule of every column reference; fieldNumber 0 for a table
  // found by "*" or an empty column.
  TSourceTable* FindSourceTable(std::string_view table, std::string_view column,
                                std::int16_t& fieldNumber) const;
  TSourceTable* FindSourceTableByName(std::string_view correlation) const;
  TResultField* FindResultColumn(bool includeAggregates, std::string_view column,
                                 std::string_view table, std::int16_t& number) const;
  // Column resolvers for the type rules (owner: the query).
  static bool ResolveSourceColumn(TEngineObject* owner, TExpToken& token);
  static bool ResolveResultColumn(TEngineObject* owner, TExpToken& token);
  // Binds a sub-select token to this query's single result column.
  bool BindSubSelectToken(TExpToken& token);
  void BindResultColumns();
  std::string MakeColumnName(std::string_view column, std::string_view alias,
                             std::uint8_t kind, const TResultField* field) const;
  // True when node reads columns of more than one source table; else the
  // correlation name of the one it reads (empty: none).
  bool GetExpressionTable(TExpToken* node, std::string& correlation) const;
  void ExpandTableColumns(TSourceTable& table, std::size_t& position);
  bool IsImplicitGroup() const;
  bool IsCountStarOnly() const;
  void CheckHaving();
  void BindHavingAggregates();
  void CheckOrderBy();
  void CheckGroupBy();
  void CheckDistinct();
  void AllocSourceBuffers();
  void BindUpdateColumns(bool starAllowed);
  void CheckUpdateValues();
  void AddSelectValues();
  // Password requests of a source cursor go to the statement's call-back.
  static bool DoSourceCallback(void* query, TDataCursor& cursor);

  // ---- Joins and WHERE (query_joins.cpp) ------------------------------------------
  void ChainSourceTables();
  void ExtractJoinConditions();
  // Stable: tables of equal level keep their order.
  void SortSourceTables();
  void CheckJoinTargets();
  void DropJoinFilters() noexcept;
  void CheckWhere();
  void CheckJoinConditions();
  void BindJoinConditions();
  void CheckBooleanCondition(ExpTree& tree);
  void RefreshSourceTables();
  void OptimizeWhere(int phase);
  void ApplyTableCondition(int phase, const TExpToken& condition, TSourceTable& table);
  bool CanReorderJoins();
  void ReorderJoins();
  bool EvaluateJoinConditions();
  bool EvaluateResidualWhere();
  // Drops the compiled form of the residual condition (whenever the
  // condition changes).
  void ForgetCompiledResidual() noexcept;
  // Compiles the residual condition once; whether it reads only its table's
  // record (or there is none).
  bool CompileResidual();
  // Whether this SELECT's walk may read its table a block at a time: the
  // same rows, order and errors as one by one.
  bool CanReadInBlocks();
  // The start of every execution of a SELECT, UPDATE or DELETE: filters of
  // the run before dropped, WHERE typed and placed, joins reordered.  The
  // tables are refreshed and the conditions placed under each table's read
  // lock, taken for the refresh and held to the end (TTableReadHold).
  void SetUpConditions();
  void AddJoinCondition(ExpTree node, const TExpToken* formerParent);
  void AddResidualCondition(ExpTree node, const TExpToken* formerParent);

  // ---- Result set-up (query_result.cpp) ---------------------------------------------
  bool CanUseLiveResult() const;
  bool ReadsInsertTarget() const;
  void FindOrderIndex();
  bool IndexMatches(const TSourceTable& table, const TIndexDescriptor& wanted, bool allowLonger,
                    const TIndexDescriptor& existing) const;
  void SetLiveFieldList();
  void OpenResultLocation();
  // Builds the result definitions and creates and opens the result table.
  // A temporary result is created at binding; an INTO table when the query
  // executes (so that preparing changes no table), and never over one of
  // the query's own source tables.
  void CreateResultTable(bool atExecution = false);
  bool IsResultPreOrdered() const;
  static void GetSourceColumnValue(TEngineObject* owner, const void* record, TExpToken& token);
  static void GetResultColumnValue(TEngineObject* owner, const void* record, TExpToken& token);

  // ---- Execution (query_execute.cpp) ---------------------------------------------------
  // Runs the bound query by statement kind; a SELECT leaves its rows in
  // ResultCursorRef.  Sets ExecutionTime and RowsAffected.
  void Execute();
  // For the first query of a UNION chain, after it ran: the rows of the
  // parts that follow, then duplicates removed unless UNION ALL.
  void AppendUnionRows();
  void RemoveUnionDuplicates();
  // Sorts the result by ORDER BY (nothing when it is already in that order).
  void ApplyOrderBy();
  // The record sort's request for ORDER BY.
  TSortRequest OrderByRequest() const;
  // The IN filter of a sub-select for the evaluator's current outer value.
  void ApplyResultFilter(TExpToken& condition);
  // Record call-backs of grouping: fold a into b (first: b starts a group).
  void MergeAggregates(bool first, const std::uint8_t* a, std::uint8_t* b);
  void FinishAverages(std::uint8_t* record);
  bool EvaluateHaving(const std::uint8_t* record);
  void FillResultRecord(std::uint8_t* record);
  void ComputeColumns(std::uint8_t* record);
  void DoProgress(int percent, bool& abort);

  // Reports the kind's operation on the directory to the session's
  // table-event call-back (insert 1, update 2, delete 3, SELECT result and
  // CREATE 4, ALTER 5, DROP 6; nothing for the transaction kinds).
  void NotifyDirectoryOperation(TDataDirectory* directory);

  // ---- Fields ------------------------------------------------------------------
  TQueryStatement* Statement;
  TDataDirectory* ResultDirectory = nullptr;
  bool Executed = false;
  // The last execution's loop ended early on an abort from the progress
  // call-back (no error: the rows done so far stand and are counted).
  bool Aborted = false;
  bool IsSubQuery = false;
  std::uint8_t StatementKind = skUnknown;
  bool Parenthesized = false;
  double ExecutionTime = 0;
  bool RequestLiveFlag = false;
  std::int32_t RowsAffected = 0;
  std::int32_t MaxRowCount = -1;
  bool Distinct = false;
  bool HasAverage = false;
  bool HasComputedColumns = false;
  bool HasComputedBlobColumn = false;
  bool HasJoinCondition = false;
  bool HasResidualCondition = false;
  bool HasJoins = false;
  bool NoJoinOptimize = false;
  bool HasWhere = false;
  bool HasHaving = false;
  bool HasOrderBy = false;
  bool OrderByIndexed = false;
  std::uint8_t LiveIndex = 255;
  bool OrderByComputed = false;
  std::vector<std::unique_ptr<TOrderByField>> OrderByList;
  bool OrderByNoCase = false;
  bool HasGroupBy = false;
  std::vector<std::unique_ptr<TGroupByField>> GroupByList;
  bool ResultOrdered = false;
  bool AllAggregates = false;
  bool CountStarShortcut = false;
  bool HavingRequiresGroupBy = false;
  bool LiveResult = false;
  bool ResultIsSourceCursor = false;
  bool InMemory = false;
  bool InsertFromSelect = false;
  TDataQuery* SourceQuery = nullptr;  // also held in the statement's list
  bool IsUnionPart = false;
  bool HasUnion = false;
  bool UnionAll = true;
  TDataQuery* UnionNext = nullptr;    // also held in the statement's list
  TDataQuery* ParentQuery = nullptr;
  std::string TableName;
  std::string IndexName;
  TDataCursor* ResultCursorRef = nullptr;
  bool HasBlobResultColumn = false;
  bool WithLocks = false;
  TSourceTable* TargetTable = nullptr;
  std::vector<std::unique_ptr<TSourceTable>> SourceTables;
  std::vector<std::unique_ptr<TSourceTable>> FunctionTables;
  std::vector<std::unique_ptr<TResultField>> ResultFields;
  std::vector<std::unique_ptr<TUpdateField>> UpdateFields;
  std::vector<std::unique_ptr<TUpdateValue>> UpdateValues;
  std::vector<std::unique_ptr<TCreateField>> CreateFields;
  std::vector<std::unique_ptr<TCreateIndex>> CreateIndexes;
  std::unique_ptr<TCreateIndex> TextIndex;
  ExpTree WhereCondition;
  ExpTree HavingCondition;
  ExpTree JoinCondition;
  ExpTree ResidualCondition;
  // The residual condition compiled for the record of its one source table,
  // once per condition; null when it takes the general evaluator.
  std::unique_ptr<TRecordCondition> ResidualCompiled;
  TSourceTable* ResidualTable = nullptr;
  bool ResidualCompileTried = false;
  EngineFilterHandle WhereFilter = nullptr;
  // The WHERE conditions an index answered in the first phase of the
  // conditions' set-up, with their tables (see ApplyTableCondition).
  std::vector<std::pair<const TExpToken*, const TSourceTable*>> IndexAnswered;
  EngineFilterHandle ResultFilter = nullptr;
  // The values of a sub-select's result column, read once per execution
  // for the IN tests of the query around it (query_execute.cpp).
  struct THeldValues {
    bool Usable = false;       // the keys answer; otherwise the filter does
    bool HasNull = false;      // a row's column is NULL
    ExpTree Column;            // the column as the filter reads it
    std::unordered_set<std::string> Keys;  // EqualityKey of every other value
    std::unordered_set<std::int64_t> Integers;  // the integer keys among them, by their value
    // Of a column that is no text: the bytes of every value that is not
    // NULL up to its last byte that is not zero (value i ends at Ends[i]),
    // for the constants that no key meets.
    std::vector<std::uint8_t> Values;
    std::vector<std::size_t> Ends;
    std::vector<std::uint8_t> Record;
    std::string Key;           // work space of a lookup
    // Key into the sets, and whether the sets hold it.
    void Add() {
      std::int64_t v = 0;
      if (IntegerKey(v))
        Integers.insert(v);
      else
        Keys.insert(Key);
    }
    bool Holds() const {
      std::int64_t v = 0;
      return IntegerKey(v) ? Integers.count(v) != 0 : Keys.count(Key) != 0;
    }
    bool IntegerKey(std::int64_t& v) const { return IntegerOfEqualityKey(Key, v); }
  };
  std::unique_ptr<THeldValues> HeldValues;
  bool Encrypted = false;
  std::string Password;
  std::uint16_t LanguageIdValue = 0;
  std::uint16_t SortIdValue = 0;
  std::int16_t BlobBlockSize = 512;
  std::string Description;
  std::int16_t UserMajorVersion = 1;
  std::int16_t UserMinorVersion = 0;
  std::int32_t LastAutoInc = -1;
  bool NoAutoInc = false;
  bool NoBackup = false;
  std::int32_t CommitInterval = 0;
  bool CommitFlush = false;
  bool EncryptionGiven = false;
  bool LanguageGiven = false;
  bool SortGiven = false;
  bool BlobBlockSizeGiven = false;
  bool DescriptionGiven = false;
  bool UserMajorVersionGiven = false;
  bool UserMinorVersionGiven = false;
  bool CommitIntervalGiven = false;
  std::int32_t TopCount = -1;
  bool IfExists = false;
  bool IfNotExists = false;
  bool FirstAggregateRow = false;
  // Where the result columns lie in the result record, for the row copies
  // and aggregate folds that are plain byte moves (PrepareRowPlan).
  struct TRowPlanField {
    const TResultField* Field = nullptr;
    std::int32_t Offset = 0;  // the null flag; the value follows it
    std::int32_t Width = 0;
    std::int32_t SourceOffset = 0, SourceWidth = 0;  // FillResultRecord
    std::int32_t CountOffset = -1;                   // AVG's hidden count
    bool Plain = false;  // a byte move (no text, blob, boolean or auto-increment)
    bool TextCopy = false;  // a text column copied from a text field
  };
  std::vector<TRowPlanField> RowPlan;
  const TDataCursor* RowPlanCursor = nullptr;
  void PrepareRowPlan();
  std::vector<std::string> StopWords;
  bool StopWordsGiven = false;
  TCharSet SpaceChars{};
  TCharSet IncludeChars{};
  bool SelectStarOnly = false;
  // Binding and set-up state.
  bool WhereAlwaysFalse = false;      // a constant WHERE part is false: no rows
  bool ResultTablePending = false;    // an INTO table is created at execution
  bool ResultTableFresh = false;      // the result table is as created: empty, never written
  std::int16_t HiddenFieldCount = 0;  // AVG count fields behind the result columns
  TSourceTable* WrittenTable = nullptr;  // the table an UPDATE or DELETE changes
  TSourceTable* ReorderCandidate = nullptr;  // found by CanReorderJoins
  std::string ResultTableName;        // the result or target table in ResultDirectory
  bool ResultTableTemporary = false;  // a temporary result (no INTO name)
  // The definition a temporary result table was made from, while its table
  // may stay open for the next result of that definition (see
  // TDataSession::KeepResultTable); null otherwise.
  std::shared_ptr<TTableDefinition> ResultDefinition;
  std::vector<TFieldDefinition> LiveFieldDefs;  // the live result's field list
  bool WhereTyped = false;
  bool JoinConditionTyped = false;

 private:
  // The grammar (select_parser.cpp and statement_parser.cpp).
  TExpressionParser& P() const;
  [[noreturn]] void Fail(const std::string& message) const;
  [[noreturn]] void FailInsteadFound(std::string_view phrase) const;
  void ExpectKeyword(std::string_view keyword, std::string_view phrase);
  void ExpectSymbol(std::uint8_t kind, std::string_view phrase);
  std::string TakeName(std::string text) const;
  bool TokenIsName() const;
  bool TokenIsNameOrBracketed() const;
  bool TokenIsAnyOf(std::initializer_list<std::string_view> keywords) const;
  std::string ParseTableReference(bool& inMemory, std::string_view phrase);
  std::int32_t TakeInteger(std::string_view phrase);
  std::int16_t TakeSmallInteger(std::string_view phrase);
  TSourceTable& NewSourceTable(bool atFront);
  void ParseTableAlias(TSourceTable& table, std::initializer_list<std::string_view> stops);
  void ResolveTableName(TSourceTable& table);

  void ParseSelect();
  void ParseSelectList();
  void ParseInto();
  void ParseFromList(std::initializer_list<std::string_view> aliasStops);
  void ParseJoins(std::int16_t& position);
  void ParseWhere();
  void ParseGroupBy();
  void ParseHaving();
  void ParseOrderBy();
  bool ParseTop();
  void ParseWithLocks();
  void ParseLocale();
  void ParseEncrypted();
  void ParseNoJoinOptimize();
  void ParseSelectOptions();
  void ParseUnion();
  void ParseEndOfStatement();
  void ParseSelectColumn(TResultField& field);
  TExpToken* ParseCondition(bool isWhere);
  void ParseHavingCondition();
  template <typename Entry>
  void ParseColumnEntry(Entry& entry, const std::string& phrase);

  void ParseInsert();
  void ParseUpdate();
  void ParseDelete();
  void ParseNoAutoInc();
  void ParseCommitInterval();
  void ParseModifyOptions();
  void ParseUpdateOptions();
  void ParseDeleteOptions();
  void ParseCreateTable();
  void ParseCreateTableOptions();
  void ParseAlterTable();
  void ParseAlterTableOptions();
  void ParseTableOptions(bool alter);
  bool ParseTextIndex();
  bool ParseTableDescription();
  bool ParseBlobBlockSize();
  bool ParseUserVersion();
  bool ParseLastAutoInc();
  void ParseNoBackup();
  void ParseIndexOptions(TCreateIndex& index);
  void ParseIndexColumns(TCreateIndex& index, bool checkCorrelation);
  void ParseIndexColumn(TCreateIndex& index, bool checkCorrelation);
  void ParseIndexCompression(TCreateIndex& index);
  void ParsePrimaryKey(TCreateIndex& index);
  void ParseCreateIndex();
  void ParseDropTable();
  void ParseDropIndex();
  void ParseStartTransaction();
  void ParseRollback();
  void ParseCommit();
  void ParseInsertColumn(TUpdateField& field);
  void ParseInsertValue(TUpdateValue& value);
  void ParseUpdateColumn(TUpdateField& field);
  void ParseUpdateValue(TUpdateValue& value);
  void ParseColumnDefinition(TCreateField& field, bool typeRequired);
  void ParseColumnOptions(TCreateField& field, bool alter);
  std::int32_t ParseAutoIncValue();
  std::string ParseStopWords();
  std::string ParseCharacterSet();
  void ParseIndexNameExpression();
  bool ParseIfExists(bool notExists, const std::string& ifPhrase);
  void ParseTargetTable(std::string_view phrase, std::initializer_list<std::string_view> aliasStops,
                        bool aliasAfterAs);
  std::string ParseTokenValueText();
  void TakeTargetColumn(TUpdateField& field, ExpTree column);
  void ParseTargetColumnWrapper(TUpdateField& field, bool wholeExpression);
  std::string EvaluateTextClause(const char* clause, const char* emptyMessage);

  // Execution steps (query_execute.cpp).
  void ExecuteSelect();
  void ProduceRows();
  bool CanBuildRowsInMemory() const;
  bool CanGroupInMemory(const std::vector<TFieldDefinition>& keys) const;
  void AggregateAll();
  void InsertValues();
  void InsertSelect();
  void ExecuteUpdate();
  void ExecuteDelete();
  void ExecuteCreateTable();
  void ExecuteCreateIndex();
  void ExecuteAlterTable();
  void ExecuteDropTable();
  void ExecuteDropIndex();
  void ExecuteTransactionStatement();
  // def: the target field's definition when the caller holds it.
  void WriteTargetValue(std::size_t index, const TExpToken* value, bool isUpdate, std::uint8_t* record,
                        const TFieldDefinition* def = nullptr);
  // Every INSERT value evaluated (the token is the caller's to free) and
  // written into record; held, when given, keeps the target fields'
  // definitions and the values compiled for the source row row.
  void WriteInsertValues(std::uint8_t* record, const std::function<TExpToken*(const TExpToken*)>& evaluate,
                         TTargetValues* held = nullptr, const std::uint8_t* row = nullptr);
  void ChangeRows(bool isUpdate);
  void ReadSubSelectValues();
  bool RowPasses();

  bool feedsInsert_ = false;  // the SELECT of an INSERT: NOAUTOINC and COMMIT are no aliases
};

}  // namespace korvax::sql
