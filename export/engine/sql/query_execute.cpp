// Execution of bound queries: the dispatch by statement kind, SELECT row
// production into canned results (nested-loop joins, the per-row
// conditions, result records, the single-group path, grouping, DISTINCT,
// ORDER BY, TOP, UNION), live results, sub-select IN filters, and the
// data-changing, definition and transaction statements.
//
// Grouping, DISTINCT, ORDER BY and UNION duplicate removal rewrite the
// result table once, after its rows are in, through the record sort.
//
// Data-changing loops (INSERT ... SELECT, UPDATE, DELETE) run inside a
// transaction of the target directory: one they start themselves is
// committed in intervals and at the end, and rolled back on a failure; one
// they find running is left to its owner.  An abort from the progress
// call-back ends a loop early; what it changed is committed as at a normal
// end and counted in RowsAffected, and the query is marked Aborted.  A
// failure in a transaction of its own reports the rows that its interval
// commits kept.
//
// Records, indexes and table rewrites go through the record services
// (sql_engine_services.h); ALTER TABLE builds the new definitions here and
// hands them to the table's restructure.
//
// UPDATE evaluates every SET value against the row as it was read before it
// writes any of them, so "SET A = B, B = A" swaps the two columns.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/errors/engine_error.h"
#include "engine/errors/korvax_engine_error.h"
#include "engine/library/ascii_text.h"
#include "engine/library/conversions.h"
#include "engine/library/expression_eval.h"
#include "engine/library/expression_types.h"
#include "engine/library/locale_routines.h"
#include "engine/library/number_routines.h"
#include "engine/library/operator_eval.h"
#include "engine/library/record_value.h"
#include "engine/sql/query_model.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/sql_engine_services.h"
#include "engine/sql/sql_parse_support.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/session/data_directory.h"
#include "engine/table/session/data_session.h"
#include "engine/table/session/data_table.h"
#include "engine/table/operations/record_sort.h"
#include "engine/table/operations/table_ops.h"

namespace korvax::sql {

namespace {

constexpr std::uint8_t kBlobOpenRead = 1;
constexpr std::uint8_t kBlobOpenWrite = 2;
constexpr std::size_t kValueBytes = 512;

std::uint64_t TickCount() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

double ElapsedSeconds(std::uint64_t start) {
  const std::uint64_t end = TickCount();
  return end > start ? static_cast<double>(end - start) / 1000.0 : 0.0;
}

bool TakeBoolean(TExpToken* value) {
  const bool on = value != nullptr && !value->IsNull && value->DataSize() >= 2 &&
                  (value->Value()[0] != 0 || value->Value()[1] != 0);
  FreeExpToken(value);
  return on;
}

// The progress of one loop: counter / total * 100, rounded half to even,
// reported whenever it reaches the last report plus the step.  The percent
// only grows with the counter, so the counter that first reaches the next
// report is worked out once per report instead of the percent per row.
class TProgress {
 public:
  TProgress(TDataQuery& query, std::int32_t total, std::uint16_t step)
      : query_(query), total_(total), step_(step == 0 ? 100 : step) {
    SetNextReport();
  }
  void Tick() {
    if (total_ > 0 && counter_ >= nextReport_) {
      const int percent = Percent(counter_);
      if (percent >= last_ + step_) {
        query_.DoProgress(percent, abort_);
        last_ = percent;
        SetNextReport();
      }
    }
  }
  void Grow() { ++counter_; }
  // How far a walk may read on from the row it reads next without a Tick
  // of it or of a row after it having to report: the rows it steps over
  // are then counted with Skip, and the limit-th row it reads comes to its
  // Tick.
  std::int32_t QuietLimit() const {
    if (total_ <= 0) return std::numeric_limits<std::int32_t>::max();
    const std::int64_t quiet = nextReport_ - counter_;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(quiet + 1, 1, std::numeric_limits<std::int32_t>::max()));
  }
  void Skip(std::int32_t rows) { counter_ += rows; }
  // A second walk over the same records: counted again from the start, with
  // no step reported again before it passes the last one reported.
  void Restart() { counter_ = 1; }
  void Final() {
    if (counter_ != total_) query_.DoProgress(100, abort_);
  }
  bool Aborted() const { return abort_; }
  std::int32_t Counter() const { return counter_; }

 private:
  int Percent(std::int64_t counter) const {
    return static_cast<int>(std::nearbyint(static_cast<double>(counter) * 100.0 / total_));
  }
  // The least counter whose percent reaches the last report plus the step.
  void SetNextReport() {
    if (total_ <= 0) return;
    const std::int64_t target = static_cast<std::int64_t>(last_) + step_;
    constexpr std::int64_t kBeyond = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    const double estimate = std::floor((static_cast<double>(target) - 0.5) * total_ / 100.0);
    std::int64_t c = estimate <= 0                             ? 0
                     : estimate >= static_cast<double>(kBeyond) ? kBeyond
                                                                : static_cast<std::int64_t>(estimate);
    while (c > 0 && Percent(c - 1) >= target) --c;
    while (c < kBeyond && Percent(c) < target) ++c;
    nextReport_ = c;
  }

  TDataQuery& query_;
  std::int32_t counter_ = 1;
  std::int32_t total_;
  int last_ = 0;
  int step_;
  std::int64_t nextReport_ = 0;
  bool abort_ = false;
};

// Rewrites the result table through the record sort.
void RewriteResult(TDataCursor& cursor, TSortRequest& request) {
  if (cursor.GetTotalRecordCount() == 0) return;
  cursor.BeginWrite();
  try {
    SortRecords(*cursor.Table(), request);
    cursor.RebuildDeletedIndex();
  } catch (...) {
    cursor.EndWrite();
    cursor.Refresh();
    throw;
  }
  cursor.EndWrite();
  cursor.Refresh();
}

void EmptyResult(TDataCursor& cursor) {
  cursor.BeginWrite();
  try {
    cursor.Table()->EmptyTable();
  } catch (...) {
    cursor.EndWrite();
    throw;
  }
  cursor.EndWrite();
  cursor.Refresh();
}

TFieldDefinition KeyField(const TDataCursor& cursor, std::int16_t number, bool descending) {
  TFieldDefinition d;
  cursor.GetFieldDef(static_cast<std::uint16_t>(number), d);
  d.Descending = descending ? 1 : 0;
  return d;
}

// Every visible result column, ascending: the key of DISTINCT and UNION.
std::vector<TFieldDefinition> AllColumnKeys(const TDataQuery& q) {
  std::vector<TFieldDefinition> keys;
  for (const auto& f : q.ResultFields) keys.push_back(KeyField(*q.ResultCursorRef, f->ResultFieldNumber, false));
  return keys;
}

void SortAccumulate(void* user, int flag, std::uint8_t* first, std::uint8_t* second) {
  static_cast<TDataQuery*>(user)->MergeAggregates(flag != 0, first, second);
}

void SortFinalise(void* user, int, std::uint8_t*, std::uint8_t* second) {
  static_cast<TDataQuery*>(user)->FinishAverages(second);
}

bool SortFilter(void* user, int, std::uint8_t*, std::uint8_t* second) {
  return static_cast<TDataQuery*>(user)->EvaluateHaving(second);
}

template <class From, class To>
void Widen(std::uint8_t* value) {
  From from;
  std::memcpy(&from, value, sizeof from);
  const To to = static_cast<To>(from);
  std::memcpy(value, &to, sizeof to);
}

// Widens a value in place for its accumulator.
void PrepareAggregateValue(std::uint8_t kind, std::uint8_t type, std::uint8_t* value) {
  switch (kind) {
    case akSum:
    case akRunSum:
      switch (type) {
        case ftSmallInt: Widen<std::int16_t, std::int32_t>(value); return;
        case ftWord: Widen<std::uint16_t, std::int32_t>(value); return;
        case ftInteger: Widen<std::int32_t, std::int64_t>(value); return;
        case ftUInt32: Widen<std::uint32_t, std::int64_t>(value); return;
        default: return;
      }
    case akAvg:
      switch (type) {
        case ftSmallInt: Widen<std::int16_t, double>(value); return;
        case ftWord: Widen<std::uint16_t, double>(value); return;
        case ftInteger: Widen<std::int32_t, double>(value); return;
        case ftUInt32: Widen<std::uint32_t, double>(value); return;
        case ftLargeInt: Widen<std::int64_t, double>(value); return;
        default: return;
      }
    case akCount: {
      const std::int32_t one = 1;
      std::memcpy(value, &one, 4);
      return;
    }
    default:
      return;
  }
}

// The type under which two values of a result column in their result form
// are merged.
std::uint8_t MergeType(const TResultField& f) {
  if ((f.AggregateKind == akSum || f.AggregateKind == akRunSum) && f.ResultType == ftInteger) return ftDate;
  return f.ResultType;
}

// A column or index name as a definition stores it: one longer than the 30
// characters a definition holds is refused, never cut, so the name the
// statement gives is the one that later statements find.
const std::string& DefinedName(const std::string& name) {
  if (name.size() > 30) RaiseSqlError("Name '" + name + "' is longer than 30 characters");
  return name;
}

// Field numbers of index columns among a field list, by name without regard
// to case.
void FillIndexDescriptor(TCreateIndex& index, const std::vector<TFieldDefinition>& fields, bool textIndex,
                         TIndexDescriptor& d) {
  d = ZeroIndexDescriptor();
  index.UpdateFieldNames();
  if (textIndex) {
    d.Name.Assign("Sys Text");
    d.Compression = icFull;
  } else {
    d.Name.Assign(DefinedName(index.IndexName));
    d.Descending = index.Descending ? 1 : 0;
    d.CaseInsensitive = index.NoCase ? 1 : 0;
    d.Unique = index.Unique ? 1 : 0;
    d.Compression = index.Compression;
  }
  if (index.FieldNames.size() > 16) RaiseSqlError("Too many columns specified for index '" + index.IndexName + "'");
  d.FieldCount = static_cast<std::uint8_t>(index.FieldNames.size());
  for (std::size_t i = 0; i < index.FieldNames.size(); ++i) {
    const std::string& column = index.FieldNames[i];
    const auto it = std::find_if(fields.begin(), fields.end(), [&](const TFieldDefinition& f) {
      return SameTextAscii(f.FieldName.View(), column);
    });
    if (it == fields.end()) {
      if (textIndex) RaiseSqlError("Invalid field name '" + column + "'" + " specified for text index");
      RaiseSqlError("Invalid field name '" + column + "'" + " specified for index " + "'" + index.IndexName + "'");
    }
    d.FieldNumbers[i] = it->FieldNo;
  }
}

TFieldDefinition FieldFromDefinition(const TCreateField& c) {
  TFieldDefinition d = ZeroFieldDefinition();
  d.FieldNo = static_cast<std::uint16_t>(c.FieldNumber);
  d.FieldName.Assign(DefinedName(c.ColumnName));
  d.Description.Assign(c.Description.substr(0, 50));
  d.DataType = c.DataType;
  d.SubType = c.SubType;
  if (c.DataType == ftString || c.DataType == ftBytes || c.DataType == ftVarBytes) d.Size = c.Size;
  if (c.DataType == ftBCD) d.Scale = c.Decimals;
  d.Required = c.Required ? 1 : 0;
  d.CharCase = c.CharCase;
  d.MinValue.Assign(c.MinimumText.substr(0, 50));
  d.MaxValue.Assign(c.MaximumText.substr(0, 50));
  d.DefaultValue.Assign(c.DefaultText.substr(0, 50));
  return d;
}

// The directory transaction of one changing loop with its interval commits.
class TChangeRun {
 public:
  TChangeRun(TDataQuery& q, TSourceTable& target) : q_(q), target_(target), directory_(*target.Directory) {}
  void Begin() {
    if (directory_.InTransaction()) return;
    if (!q_.CommitIntervalGiven) {
      TDataSession* s = directory_.Session();
      const std::int32_t size = std::max<std::int32_t>(1, target_.CursorRef->RecordBufferSize());
      const std::int32_t bytes = s ? s->RecordCacheBytes() : 16384;
      const std::int32_t count = s ? s->RecordCacheCount() : 8192;
      q_.CommitInterval = std::max<std::int32_t>(1, std::min<std::int32_t>(2 * bytes / size, count));
    }
    directory_.StartTransaction(false);
    own_ = true;
  }
  void Count() {
    ++rows_;
    q_.RowsAffected = rows_;
    if ((own_ || q_.CommitIntervalGiven) && q_.CommitInterval > 0 && rows_ % q_.CommitInterval == 0)
      CommitSoFar();
    else if (own_ && !q_.CommitIntervalGiven && LockRunsPastBound())
      CommitSoFar();
  }
  // Rows that may still come before the next interval commit.
  std::int32_t RowsBeforeCommit() const {
    if ((own_ || q_.CommitIntervalGiven) && q_.CommitInterval > 0)
      return q_.CommitInterval - rows_ % q_.CommitInterval;
    return INT32_MAX;
  }
  // Rows done by a change that then failed: counted, no commit.
  void CountDone(std::int32_t rows) {
    rows_ += rows;
    q_.RowsAffected = rows_;
  }
  void End() {
    q_.RowsAffected = rows_;
    if (own_) {
      own_ = false;
      directory_.Commit(true, q_.CommitFlush, false);
    }
  }
  // An own transaction is rolled back: what stays changed is what the
  // interval commits wrote, and that is the count reported.  In a
  // transaction of its owner every change is still there to commit.
  void Fail() noexcept {
    if (!own_) return;
    own_ = false;
    q_.RowsAffected = committed_;
    try {
      directory_.Rollback(false);
    } catch (...) {
      // The failure that brought us here is the one reported.
    }
  }

 private:
  void CommitSoFar() {
    directory_.Commit(false, q_.CommitFlush, false);
    target_.CursorRef->SaveChangeCounters();
    committed_ = rows_;
  }
  // Every record changed inside the transaction stays locked to its next
  // commit, and the kernel keeps the locks of one file as a list that each
  // further lock or unlock walks whole: records changed far apart, as a
  // WHERE on anything but the insertion order picks them, make one entry
  // each, and the change costs grow with the square of the records changed.
  // A transaction of the statement's own, with the interval left to the
  // engine, therefore also commits once the locks it holds make this many
  // separate runs; each commit releases them.  A change of neighbouring
  // records keeps one run and commits by the interval alone.
  bool LockRunsPastBound() const {
    const TDataTable* table = target_.CursorRef->Table();
    return table != nullptr && table->LockedRecordRuns() >= kLockRunBound;
  }
  static constexpr std::int32_t kLockRunBound = 128;

  TDataQuery& q_;
  TSourceTable& target_;
  TDataDirectory& directory_;
  bool own_ = false;
  std::int32_t rows_ = 0;
  std::int32_t committed_ = 0;
};

// The appends of one statement through a cursor (see
// TRecordServices::BeginAppends): End closes them on the normal way out,
// where its failure is the statement's; on any other way out the
// destructor does.
class TStatementAppends {
 public:
  TStatementAppends(TRecordServices& records, TDataCursor& cursor, std::int64_t expected)
      : records_(records), cursor_(cursor) {
    records_.BeginAppends(cursor_, expected);
    on_ = true;
  }
  ~TStatementAppends() {
    if (!on_) return;
    try {
      records_.EndAppends(cursor_);
    } catch (...) {
      // The failure that ended the appends is the one reported.
    }
  }
  TStatementAppends(const TStatementAppends&) = delete;
  TStatementAppends& operator=(const TStatementAppends&) = delete;
  void End() {
    on_ = false;
    records_.EndAppends(cursor_);
  }

 private:
  TRecordServices& records_;
  TDataCursor& cursor_;
  bool on_ = false;
};

// Inside a transaction every record that a change statement changes stays
// locked to the transaction's end, and a lock is one system call that grows
// with the locks held.  On a table walked in record order without filters
// or range, the rows that pass the statement's test in a run of neighbouring
// records from the one about to change on are locked in one step; the
// change of each then finds its lock held.  Only records that the walk's own
// test passes are locked ahead, so a change comes to each of them; what of a
// run no change took (an abort, a failure, a test that answered otherwise
// the second time) is released at once, untouched.  A run another process
// holds a record of is left to the record-by-record locks, which wait for it
// as always.
// Whether the walk of a source table steps over all the records of a local
// table in record order: no joins, key walk, range or active filter.
bool WalksInRecordOrder(const TSourceTable& walked) {
  const TDataCursor& c = *walked.CursorRef;
  if (!walked.Joins.empty() || walked.KeyWalk != nullptr || c.IsRemote() || c.Table() == nullptr ||
      !c.IsNaturalOrder() || c.RangeActive())
    return false;
  for (std::size_t i = 0; i < c.FilterCount(); ++i)
    if (c.FilterAt(i)->Active) return false;
  return true;
}

class TRecordLockAhead {
 public:
  TRecordLockAhead(TSourceTable& walked, const TSourceTable& target) : walked_(walked) {
    on_ = &walked == &target && WalksInRecordOrder(walked);
  }
  ~TRecordLockAhead() {
    try {
      Release();
    } catch (...) {
      // The record locks go at the transaction's end at the latest.
    }
  }
  TRecordLockAhead(const TRecordLockAhead&) = delete;
  TRecordLockAhead& operator=(const TRecordLockAhead&) = delete;

  // Before the walk's current row changes; passes is the statement's test
  // of the row in the walked table's record buffer, or test (when given)
  // the same test of a record's image wherever it lies.
  template <class Passes>
  void BeforeChange(Passes&& passes, bool (*test)(void* userData, const std::uint8_t* record) = nullptr,
                    void* userData = nullptr) {
    if (!on_) return;
    TDataCursor& c = *walked_.CursorRef;
    const std::int32_t n = c.GetCurrentRecordNumber();
    if (n > 0 && n == next_ && n <= last_) {
      ++next_;
      return;
    }
    Release();
    TDataTable& table = *c.Table();
    if (n <= 0 || n <= refusedUpTo_ || !table.TransactionLocked() || table.IsRecordLocked(n)) return;
    std::int32_t end = n;
    if (test != nullptr) {
      while (end - n < kRunRecords && !table.IsRecordLocked(end + 1) && c.StoredRecordPasses(end + 1, test, userData))
        ++end;
      LockRun(n, end);
      return;
    }
    std::uint8_t* row = walked_.GetRecordBuffer();
    const std::size_t size = c.RecordBufferSize();
    // A row read in blocks is not the record buffer's.
    if (row == nullptr || row != walked_.RecordBuffer.data() || walked_.RecordBuffer.size() < size) return;
    saved_.assign(row, row + size);
    try {
      while (end - n < kRunRecords && !table.IsRecordLocked(end + 1) && c.ReadStoredRecord(end + 1, row) &&
             passes())
        ++end;
    } catch (...) {
      std::memcpy(row, saved_.data(), size);
      throw;
    }
    std::memcpy(row, saved_.data(), size);
    LockRun(n, end);
  }

  // The records of the run that no change took, released.
  void Release() {
    if (next_ == 0) return;
    const std::int32_t first = next_, last = last_;
    next_ = last_ = 0;
    if (first <= last) walked_.CursorRef->Table()->ReleaseUnchangedRecords(first, last);
  }

 private:
  // Records n .. end locked in one step when they are more than one.
  void LockRun(std::int32_t n, std::int32_t end) {
    if (end == n) return;
    if (walked_.CursorRef->Table()->LockRecordRun(n, end)) {
      next_ = n + 1;
      last_ = end;
    } else {
      refusedUpTo_ = end;
    }
  }
  static constexpr std::int32_t kRunRecords = 1024;
  TSourceTable& walked_;
  bool on_ = false;
  std::int32_t next_ = 0, last_ = 0;  // the records locked ahead that no change took yet
  std::int32_t refusedUpTo_ = 0;      // a run refused: record by record up to here
  std::vector<std::uint8_t> saved_;
};

// One value read from a record field, with its null flag.  The bytes are set
// by whoever fills the value (ReadValue clears them first), so that a value
// made for a path a row does not take costs nothing.
struct TFieldValue {
  std::uint8_t bytes[kValueBytes];
  bool blank = true;
};

void ReadValue(const TDataCursor& cursor, std::int16_t number, const std::uint8_t* record, TFieldValue& v) {
  std::memset(v.bytes, 0, sizeof v.bytes);
  v.blank = true;
  cursor.GetField(static_cast<std::uint16_t>(number), record, v.bytes, v.blank);
}

void CopyBlob(TDataCursor& from, std::uint16_t fromField, std::uint8_t* fromRecord, TDataCursor& to,
              std::uint16_t toField, std::uint8_t* toRecord, const std::string& database) {
  std::uint32_t size = 0;
  EngineErrorCode rc = from.OpenBlob(fromField, fromRecord, kBlobOpenRead, false, false, size, false);
  if (rc != 0) RaiseEngineError(rc, "", "", database, from.TableName());
  std::vector<std::uint8_t> data(size);
  std::uint32_t read = 0;
  if (size > 0) rc = from.GetBlob(fromField, fromRecord, 0, data.data(), size, read, false);
  // The value is copied: its blob is freed at once, so that rows do not add
  // open blobs up (a cursor holds at most 128).
  from.FreeBlob(fromField, fromRecord, false, true);
  if (size > 0) {
    if (rc != 0 && rc != KORVAX_ENDOFBLOB) RaiseEngineError(KORVAX_MEMOCORRUPT, "", "", database, from.TableName());
    data.resize(read);
  }
  std::uint32_t ignored = 0;
  // The target's blob goes when its record is posted.
  rc = to.OpenBlob(toField, toRecord, kBlobOpenWrite, false, true, ignored, false);
  if (rc != 0) RaiseEngineError(rc, "", "", to.GetDatabaseName(), to.TableName());
  rc = to.PutBlob(toField, toRecord, 0, data.data(), static_cast<std::uint32_t>(data.size()), false);
  if (rc != 0) RaiseEngineError(rc, "", "", to.GetDatabaseName(), to.TableName());
}

// WITH LOCKS: the source tables held under their table read lock (nothing
// for an exclusive one) until the execution ends, however it ends.
class TSourceReadLocks {
 public:
  explicit TSourceReadLocks(TDataQuery& q) {
    if (!q.WithLocks) return;
    for (auto& t : q.SourceTables) {
      TDataCursor* c = t->CursorRef;
      if (c == nullptr || !c->IsOpen()) continue;
      c->ReadLockForUpdate();
      locked_.push_back(c);
    }
  }
  ~TSourceReadLocks() {
    for (TDataCursor* c : locked_) {
      try {
        c->ReleaseTableReadLock();
      } catch (...) {
        // The execution's own outcome is what is reported.
      }
    }
  }
  TSourceReadLocks(const TSourceReadLocks&) = delete;
  TSourceReadLocks& operator=(const TSourceReadLocks&) = delete;

 private:
  std::vector<TDataCursor*> locked_;
};

}  // namespace

// ---- Dispatch -------------------------------------------------------------------------------

void TDataQuery::Execute() {
  const std::uint64_t start = TickCount();
  Aborted = false;
  HeldValues.reset();
  try {
    switch (StatementKind) {
      case skSelect: ExecuteSelect(); break;
      case skInsert:
        HasResidualCondition = false;
        ResidualCondition.reset();
        ForgetCompiledResidual();
        if (InsertFromSelect) {
          DropJoinFilters();
          RefreshSourceTables();
          InsertSelect();
        } else {
          // VALUES puts no filter on its target cursor, which is its own:
          // there is none to drop, and dropping them would rebuild the
          // cursor's visible records for every row inserted.
          InsertValues();
        }
        break;
      case skUpdate:
      case skDelete:
        SetUpConditions();
        if (StatementKind == skUpdate) {
          ExecuteUpdate();
        } else {
          ExecuteDelete();
        }
        break;
      case skCreateTable: ExecuteCreateTable(); break;
      case skAlterTable: ExecuteAlterTable(); break;
      case skDropTable: ExecuteDropTable(); break;
      case skCreateIndex: ExecuteCreateIndex(); break;
      case skDropIndex: ExecuteDropIndex(); break;
      case skStartTransaction:
      case skRollback:
      case skCommit: ExecuteTransactionStatement(); break;
      default: RaiseSqlError("Unknown SQL statement");
    }
  } catch (...) {
    ExecutionTime = ElapsedSeconds(start);
    throw;
  }
  ExecutionTime = ElapsedSeconds(start);
}

void TDataQuery::DoProgress(int percent, bool& abort) {
  if (Statement != nullptr) Statement->DoQueryProgress(percent, abort);
  if (abort) Aborted = true;
}

// ---- SELECT -----------------------------------------------------------------------------------

void TDataQuery::ExecuteSelect() {
  if (LiveResult) {
    SetUpConditions();
    ResultFilter = nullptr;  // dropped with the source cursor's filters
    RowsAffected = ResultCursorRef->GetRecordCount();
    Executed = true;
    return;
  }
  if (ResultTablePending) CreateResultTable(true);
  TSourceReadLocks locks(*this);
  TDataCursor& result = *ResultCursorRef;
  if (TCursorFilterServices* s = CursorFilterServices()) s->DropFilter(result, nullptr);
  ResultFilter = nullptr;
  // A table just created is empty already.
  if (!ResultTableFresh) EmptyResult(result);
  ResultTableFresh = false;
  SetUpConditions();
  if (HasGroupBy && AllAggregates) {
    AggregateAll();
  } else {
    ProduceRows();
  }
  result.Refresh();
  result.First();
  RowsAffected = result.GetRecordCount();
  Executed = true;
}

bool TDataQuery::RowPasses() {
  if (HasJoinCondition && !EvaluateJoinConditions()) return false;
  if (HasResidualCondition && !EvaluateResidualWhere()) return false;
  return true;
}

namespace {

// The nested-loop walk of a SELECT: every combined row from the first, with
// the progress of the first table's records and its abort; row answers
// false to end the walk.
template <class Row>
void WalkCombinedRows(TDataQuery& q, TProgress& progress, Row&& row) {
  TSourceTable& first = *q.SourceTables.front();
  // A local table without joins stands on another record at every row after
  // the first.
  const bool recordPerRow = first.Joins.empty() && first.KeyWalk == nullptr && !first.CursorRef->IsRemote();
  std::int32_t lastRecord = first.CursorRef->GetCurrentRecordNumber();
  bool more = !q.WhereAlwaysFalse && first.FirstJoinedRow(jkNone);
  bool firstRow = true;
  while (more && !progress.Aborted()) {
    bool moved = recordPerRow && !firstRow;
    firstRow = false;
    if (!moved) {
      const std::int32_t current = first.CursorRef->GetCurrentRecordNumber();
      moved = current != lastRecord;
      lastRecord = current;
    }
    if (moved) {
      progress.Grow();
      progress.Tick();
      if (progress.Aborted()) break;
    }
    if (!row()) break;
    more = first.NextJoinedRow();
  }
}

// A result record for the current combined row.
void BuildResultRow(TDataQuery& q, std::uint8_t* row) {
  q.ResultCursorRef->ApplyFieldDefaults(row);
  q.FillResultRecord(row);
  if (q.HasComputedColumns) q.ComputeColumns(row);
}

}  // namespace

namespace {

// At most this many bytes of result records are built in memory before they
// go to the result table and the rest of the rows follow them there.
std::atomic<std::size_t> memoryRowBytes{std::size_t{256} << 20};
std::atomic<bool> blockReads{true};

// Reads the first table a block at a time for the walk when the query allows
// it, and one by one again after it.
class TBlockReadScope {
 public:
  explicit TBlockReadScope(TDataQuery& q) : table_(*q.SourceTables.front()) {
    if (q.CanReadInBlocks()) table_.SetBlockReads(true);
  }
  ~TBlockReadScope() { table_.SetBlockReads(false); }
  TBlockReadScope(const TBlockReadScope&) = delete;
  TBlockReadScope& operator=(const TBlockReadScope&) = delete;

 private:
  TSourceTable& table_;
};

// Rewrites the empty result table with the images, through the record sort
// when a request is given, as RewriteResult does with the table's own
// records.  Every record written is live and numbered by its position.  The
// result is the statement's own: its rebuilt index stays in the table's
// caches until a flush or the close writes it.
void RewriteResultFrom(TDataCursor& cursor, std::vector<std::uint8_t>& images, const TSortRequest* request,
                       TSortRuns* runs = nullptr) {
  cursor.BeginWrite();
  try {
    if (request != nullptr) {
      SortRecordImages(*cursor.Table(), *request, std::move(images), runs);
    } else {
      WriteRecordImages(*cursor.Table(), images);
    }
    cursor.RebuildDeletedIndexOfNumberedRecords(false);
  } catch (...) {
    cursor.EndWrite();
    cursor.Refresh();
    throw;
  }
  std::vector<std::uint8_t>().swap(images);
  cursor.EndWrite();
  cursor.Refresh();
}

// The groups of a GROUP BY kept in memory: one running record per distinct
// group key, in the order the groups first appear.  The key is the record
// sort's key of the group columns, so that two rows share a group exactly
// when the sort would fold them together.
class TMemoryGroups {
 public:
  TMemoryGroups(const std::vector<TFieldDefinition>& keyFields, std::uint16_t languageId, std::uint16_t sortId,
                std::int32_t recordSize)
      : key_(keyFields, false, languageId, sortId), size_(static_cast<std::size_t>(recordSize)) {
    keyBytes_ = static_cast<std::size_t>(key_.Size() - 4);
    built_.resize(static_cast<std::size_t>(key_.Size()));
    slots_.resize(kFirstSlots);
  }
  // The running record of the row's group; isNew when the row starts it (its
  // image is then the group's record).
  std::uint8_t* Find(const std::uint8_t* row, bool& isNew) {
    key_.Build(row, built_.data());
    const std::uint32_t hash = Hash(built_.data(), keyBytes_);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      TSlot& slot = slots_[i];
      if (slot.group == 0) break;
      const std::size_t number = slot.group - 1;
      if (slot.hash == hash && std::memcmp(keys_.data() + number * keyBytes_, built_.data(), keyBytes_) == 0) {
        isNew = false;
        return Record(number);
      }
    }
    isNew = true;
    const std::size_t number = Count();
    keys_.insert(keys_.end(), built_.data(), built_.data() + keyBytes_);
    records_.insert(records_.end(), row, row + size_);
    Place(hash, static_cast<std::uint32_t>(number + 1));
    if ((number + 1) * 2 > slots_.size()) Grow();
    return Record(number);
  }
  std::uint8_t* Record(std::size_t number) { return records_.data() + number * size_; }
  std::size_t Count() const { return records_.size() / size_; }
  // Bytes the groups hold: their records, keys and hash slots, with the
  // room their lists have grown to.
  std::size_t Bytes() const { return records_.capacity() + keys_.capacity() + slots_.size() * sizeof(TSlot); }
  std::vector<std::uint8_t>& Records() { return records_; }

 private:
  struct TSlot {
    std::uint32_t hash = 0;
    std::uint32_t group = 0;  // number + 1; 0 empty
  };
  static constexpr std::size_t kFirstSlots = 64;

  static std::uint32_t Hash(const std::uint8_t* bytes, std::size_t n) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, bytes + i, 8);
      h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
      h ^= h >> 31;
    }
    if (i < n) {
      std::uint64_t w = 0;
      std::memcpy(&w, bytes + i, n - i);
      h = (h ^ w) * 0x94D049BB133111EBull;
    }
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return static_cast<std::uint32_t>(h);
  }
  void Place(std::uint32_t hash, std::uint32_t group) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i].group != 0) i = (i + 1) & mask;
    slots_[i] = {hash, group};
  }
  void Grow() {
    std::vector<TSlot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const TSlot& s : old)
      if (s.group != 0) Place(s.hash, s.group);
  }

  TSortKey key_;
  std::size_t size_;
  std::size_t keyBytes_ = 0;
  std::vector<std::uint8_t> built_;
  std::vector<std::uint8_t> keys_;
  std::vector<TSlot> slots_;
  std::vector<std::uint8_t> records_;
};

// Marks an image as the live record numbered id, for the order of equal keys.
void MarkImage(std::uint8_t* image, std::uint32_t id) {
  TRecordHeader h = ReadRecordHeader(image);
  h.RecordStatus = kRecordLive;
  h.RecordLink = id;
  h.RecordId = id;
  WriteRecordHeader(image, h);
}

}  // namespace

void SetMemoryRowLimit(std::size_t bytes) noexcept { memoryRowBytes = bytes; }
std::size_t MemoryRowLimit() noexcept { return memoryRowBytes; }
void SetBlockReads(bool on) noexcept { blockReads = on; }
bool BlockReads() noexcept { return blockReads; }

// Only where each row is read from its record alone: one local table without
// joins, no live result, no blob or computed column (a function may read the
// table or its cursor), a residual condition compiled to read the record in
// place, and no limit on the rows that would leave records unread one by one
// (a read past them could fail where the rows stopped before).
bool TDataQuery::CanReadInBlocks() {
  if (!blockReads || SourceTables.size() != 1 || LiveResult || HasBlobResultColumn || HasComputedColumns ||
      HasComputedBlobColumn || HasJoinCondition || MaxRowCount >= 0 ||
      (TopCount != -1 && !HasOrderBy && !HasGroupBy && !Distinct))
    return false;
  TSourceTable& t = *SourceTables.front();
  if (t.CursorRef == nullptr || t.CursorRef->IsRemote() || !t.Joins.empty() || t.KeyWalk != nullptr) return false;
  if (HasResidualCondition && (!CompileResidual() || ResidualTable != &t)) return false;
  return true;
}

// Whether the rows of this SELECT may be built in memory and go to the result
// table in one write: a temporary result without blob columns.
bool TDataQuery::CanBuildRowsInMemory() const {
  const TDataCursor& result = *ResultCursorRef;
  return ResultTableTemporary && !HasBlobResultColumn && !result.IsRemote() && result.Table() != nullptr &&
         result.Table()->DataFile().GetBlobFieldCount() == 0 && result.GetTotalRecordCount() == 0;
}

// Whether GROUP BY may fold its rows into groups kept in memory instead of
// sorting all of them: the groups are the same exactly when the group keys'
// bytes are (no text compared by a language), and no running sum reads the
// groups before it.
bool TDataQuery::CanGroupInMemory(const std::vector<TFieldDefinition>& keys) const {
  if (!HasGroupBy && !Distinct) return false;
  for (const auto& f : ResultFields)
    if (f->AggregateKind == akRunSum) return false;
  if (ResultCursorRef->Table()->DataFile().GetLocaleId() == 0) return true;
  return std::none_of(keys.begin(), keys.end(), [](const TFieldDefinition& d) { return d.DataType == ftString; });
}

void TDataQuery::ProduceRows() {
  PrepareRowPlan();
  TDataCursor& result = *ResultCursorRef;
  TSourceTable& first = *SourceTables.front();
  TRecordServices& records = RequireRecordServices();
  TProgress progress(*this, first.CursorRef->GetRecordCount(), GetProgressPercent());
  std::vector<std::uint8_t> row(result.RecordBufferSize());
  const bool plainTop = TopCount != -1 && !HasOrderBy && !HasGroupBy && !Distinct;
  const std::int64_t limit = (!HasOrderBy || ResultOrdered) ? TopCount : -1;
  std::vector<TFieldDefinition> groupKeys;
  for (const auto& g : GroupByList) groupKeys.push_back(KeyField(result, g->ColumnNumber, false));
  const auto groupRequest = [&] {
    TSortRequest request;
    request.KeyFields = groupKeys;
    request.Grouping = true;
    request.Accumulate = &SortAccumulate;
    request.Finalise = HasAverage;
    request.FinaliseCallback = &SortFinalise;
    request.Filter = HasHaving;
    request.FilterCallback = &SortFilter;
    request.UserData = this;
    request.Limit = limit;
    return request;
  };
  const auto distinctRequest = [&] {
    TSortRequest request;
    request.KeyFields = AllColumnKeys(*this);
    request.Distinct = true;
    request.Limit = limit;
    return request;
  };

  // Rows are built in memory while they fit: grouped there when the groups
  // allow it, otherwise kept as images that the record sort orders, folds or
  // thins out before the one write of the result table.
  bool inMemory = CanBuildRowsInMemory();
  const std::size_t recordSize = inMemory ? result.Table()->GetRecordSize() : 0;
  // DISTINCT keeps one row per value of all its columns as GROUP BY keeps
  // one per group: the same groups in memory, with nothing to fold.
  const std::vector<TFieldDefinition> foldKeys = Distinct ? AllColumnKeys(*this) : groupKeys;
  std::unique_ptr<TMemoryGroups> groups;
  if (inMemory && CanGroupInMemory(foldKeys))
    groups = std::make_unique<TMemoryGroups>(foldKeys, result.Table()->DataFile().GetLocaleId(),
                                             result.Table()->DataFile().GetSortOrderId(),
                                             static_cast<std::int32_t>(recordSize));
  // The groups may take four times the rows a sort keeps, which holds their
  // keys and two lists of their order beside them.
  const std::size_t groupBytes = std::min(memoryRowBytes.load(), 4 * SortMemoryLimit());
  const bool orderHere = !HasUnion && !IsUnionPart;
  // The sort the rows built in memory go through at the end, if any (none
  // while the groups hold them): rows past the sort's memory bound go to its
  // runs in sorted parts.
  const auto sortRequest = [&]() -> std::optional<TSortRequest> {
    if (groups) return std::nullopt;
    if (Distinct) return distinctRequest();
    if (HasGroupBy) return groupRequest();
    if (orderHere && HasOrderBy && !ResultOrdered) return OrderByRequest();
    return std::nullopt;
  };
  // ORDER BY with TOP keeps only the rows that stay among the first TopCount
  // as they come, while those fit the sort's memory bound.
  std::unique_ptr<TTopRecords> top;
  if (inMemory && !groups && !Distinct && !HasGroupBy && orderHere && HasOrderBy && !ResultOrdered &&
      TopCount >= 0 && static_cast<std::size_t>(TopCount) <= SortMemoryLimit() / std::max<std::size_t>(recordSize, 1))
    top = std::make_unique<TTopRecords>(*result.Table(), OrderByRequest());
  std::unique_ptr<TSortRuns> runs;
  std::vector<std::uint8_t> images;
  const auto reserveImages = [&] {
    if (!inMemory || groups || top || SourceTables.size() != 1) return;
    // One row per record of the table at most: room for them up front, within the limit.
    const std::size_t expected =
        static_cast<std::size_t>(std::max<std::int32_t>(first.CursorRef->GetRecordCount(), 0)) * recordSize;
    const std::size_t bound = sortRequest() ? SortMemoryLimit() + recordSize : memoryRowBytes.load();
    images.reserve(std::min(expected, bound));
  };
  reserveImages();
  std::int64_t produced = 0;  // rows built, in memory or in the table
  std::int32_t appended = 0;
  bool groupsFull = false;
  const auto walk = [&] {
    FirstAggregateRow = true;
    TBlockReadScope blocks(*this);
    // The rows that do not go through memory are appended to the result.
    TStatementAppends appends(records, result, -1);
    WalkCombinedRows(*this, progress, [&] {
      bool stop = false;
      if (RowPasses()) {
        BuildResultRow(*this, row.data());
        const std::int64_t total = inMemory ? produced : result.GetTotalRecordCount();
        if ((MaxRowCount >= 0 && total >= MaxRowCount) || (plainTop && appended >= TopCount)) {
          stop = true;
        } else if (groups) {
          ++produced;
          bool isNew = false;
          std::uint8_t* group = groups->Find(row.data(), isNew);
          if (isNew) {
            MarkImage(group, static_cast<std::uint32_t>(groups->Count()));
            if (!Distinct) MergeAggregates(true, group, group);
            if (groups->Bytes() > groupBytes) {
              groupsFull = true;
              stop = true;
            }
          } else if (!Distinct) {
            MergeAggregates(false, row.data(), group);
          }
          ++appended;
        } else if (top) {
          ++produced;
          MarkImage(row.data(), static_cast<std::uint32_t>(produced));
          top->Offer(row.data());
          ++appended;
        } else if (inMemory) {
          ++produced;
          MarkImage(row.data(), static_cast<std::uint32_t>(produced));
          images.insert(images.end(), row.data(), row.data() + recordSize);
          ++appended;
          if (images.size() >= SortMemoryLimit() && (runs || sortRequest())) {
            // Sorted in parts: this one goes to a run.
            if (!runs) runs = std::make_unique<TSortRuns>(*result.Table(), *sortRequest());
            runs->Spill(images);
          } else if (images.size() >= memoryRowBytes) {
            // Too many to keep: the rest go to the result table after these.
            RewriteResultFrom(result, images, nullptr);
            inMemory = false;
          }
        } else {
          records.AppendRecord(result, row.data());
          ++appended;
        }
      }
      if (HasBlobResultColumn) {
        for (auto& t : SourceTables) {
          if (t->CursorRef == nullptr || t->GetRecordBuffer() == nullptr) continue;
          t->CursorRef->StoreBlobHandles(t->GetRecordBuffer(), false);
          t->CursorRef->FreeAllBlobs(true, false);
        }
      }
      return !stop;
    });
    appends.End();
  };
  walk();
  if (groupsFull && !progress.Aborted()) {
    // Too many groups to keep: the rows are walked again and grouped by the
    // record sort, in memory while they fit and in the result table above.
    groups.reset();
    groupsFull = false;
    runs.reset();
    reserveImages();
    produced = 0;
    appended = 0;
    progress.Restart();
    walk();
  } else if (groupsFull) {
    groups.reset();
  }
  if (top) images = top->Take();
  if (groups) {
    // Each group is one output unit now: finished, filtered and limited in
    // the order of its key.
    if (groups->Count() > 0) {
      TSortRequest request = Distinct ? distinctRequest() : groupRequest();
      request.Distinct = false;
      request.Grouping = false;
      request.Accumulate = nullptr;
      RewriteResultFrom(result, groups->Records(), &request);
    }
  } else if (inMemory) {
    if (images.empty() && !runs) {
      // Nothing to write.
    } else if (Distinct) {
      const TSortRequest request = distinctRequest();
      RewriteResultFrom(result, images, &request, runs.get());
    } else if (HasGroupBy) {
      const TSortRequest request = groupRequest();
      FirstAggregateRow = true;
      RewriteResultFrom(result, images, &request, runs.get());
    } else if (orderHere && HasOrderBy && !ResultOrdered) {
      const TSortRequest request = OrderByRequest();
      RewriteResultFrom(result, images, &request, runs.get());
      result.First();
      RowsAffected = result.GetRecordCount();
      progress.Final();
      return;
    } else {
      RewriteResultFrom(result, images, nullptr);
    }
  } else if (Distinct) {
    TSortRequest request = distinctRequest();
    RewriteResult(result, request);
  } else if (HasGroupBy) {
    TSortRequest request = groupRequest();
    FirstAggregateRow = true;
    RewriteResult(result, request);
  }
  if (orderHere) ApplyOrderBy();
  progress.Final();
}

void TDataQuery::AggregateAll() {
  PrepareRowPlan();
  TDataCursor& result = *ResultCursorRef;
  TSourceTable& first = *SourceTables.front();
  std::vector<std::uint8_t> acc(result.RecordBufferSize());
  result.ApplyFieldDefaults(acc.data());
  TProgress progress(*this, first.CursorRef->GetRecordCount(), GetProgressPercent());
  if (SourceTables.size() == 1 && ResultFields.size() == 1 && ResultFields.front()->CountAll) {
    const std::int32_t count = WhereAlwaysFalse ? 0 : first.CursorRef->GetRecordCount();
    result.PutField(static_cast<std::uint16_t>(ResultFields.front()->ResultFieldNumber), acc.data(), &count, false,
                    false);
    bool abort = false;
    DoProgress(100, abort);
  } else {
    FirstAggregateRow = true;
    std::vector<std::uint8_t> row(result.RecordBufferSize());
    bool any = false;
    TBlockReadScope blocks(*this);
    WalkCombinedRows(*this, progress, [&] {
      if (!RowPasses()) return true;
      BuildResultRow(*this, row.data());
      if (!any) {
        std::memcpy(acc.data(), row.data(), acc.size());
        MergeAggregates(true, acc.data(), acc.data());
        any = true;
      } else {
        MergeAggregates(false, row.data(), acc.data());
      }
      return true;
    });
    if (HasAverage) FinishAverages(acc.data());
    progress.Final();
  }
  RequireRecordServices().AppendRecord(result, acc.data());
}

namespace {

constexpr std::int32_t kPlainWidth = 48;

bool PlainType(const TFieldDefinition& d) {
  return d.DataType != ftString && d.DataType != ftBlob && d.DataType != ftBoolean && !IsAutoIncField(d) &&
         !d.Computed && d.PhysicalSize > 0 && d.PhysicalSize <= kPlainWidth;
}

}  // namespace

void TDataQuery::PrepareRowPlan() {
  RowPlan.clear();
  RowPlanCursor = nullptr;
  TDataCursor* result = ResultCursorRef;
  if (result == nullptr || result->IsRemote()) return;
  const std::int32_t size = result->RecordBufferSize();
  for (std::uint16_t no = 1; no <= result->FieldCount(); ++no)
    if (result->FieldDefinition(no).Computed) return;  // each change would recompute them
  const auto placeOf = [&](std::int32_t number, std::int32_t& offset, std::int32_t& width) {
    if (number <= 0 || number > result->FieldCount()) return false;
    const TFieldDefinition& d = result->FieldDefinition(static_cast<std::uint16_t>(number));
    if (!PlainType(d) || d.Offset + 1 + d.PhysicalSize > size) return false;
    offset = d.Offset;
    width = d.PhysicalSize;
    return true;
  };
  RowPlan.reserve(ResultFields.size());
  for (const auto& f : ResultFields) {
    TRowPlanField p;
    p.Field = f.get();
    p.Plain = placeOf(f->ResultFieldNumber, p.Offset, p.Width);
    if (p.Plain && f->AggregateKind == akAvg && f->AvgCountFieldNumber > 0) {
      std::int32_t width = 0;
      if (!placeOf(f->AvgCountFieldNumber, p.CountOffset, width) || width != 4) p.Plain = false;
    }
    p.SourceWidth = 0;
    if (!p.Plain && !f->IsComputed && !f->CountAll && f->ExprType == ftString && f->SourceTable != nullptr &&
        f->SourceTable->CursorRef != nullptr &&
        (f->AggregateKind == akNone || f->AggregateKind == akMin || f->AggregateKind == akMax) &&
        f->ResultFieldNumber > 0 && f->ResultFieldNumber <= result->FieldCount()) {
      const TFieldDefinition& d = result->FieldDefinition(static_cast<std::uint16_t>(f->ResultFieldNumber));
      TDataCursor& source = *f->SourceTable->CursorRef;
      if (d.DataType == ftString && d.CharCase != fccLower && d.CharCase != fccUpper && !d.Computed &&
          d.PhysicalSize > 0 && d.PhysicalSize <= kValueBytes && d.Offset + 1 + d.PhysicalSize <= size &&
          !source.IsRemote() && f->SourceFieldNumber > 0 && f->SourceFieldNumber <= source.StoredFieldCount()) {
        const TFieldDefinition& sd = source.StoredFieldDefAt(static_cast<std::uint16_t>(f->SourceFieldNumber));
        if (sd.DataType == ftString && sd.PhysicalSize > 0 && sd.PhysicalSize <= kValueBytes &&
            sd.Offset + 1 + sd.PhysicalSize <= source.RecordBufferSize()) {
          p.TextCopy = true;
          p.Offset = d.Offset;
          p.Width = d.PhysicalSize;
          p.SourceOffset = sd.Offset;
          p.SourceWidth = sd.PhysicalSize;
        }
      }
    }
    if (p.Plain && !f->IsComputed && !f->CountAll && f->SourceTable != nullptr &&
        f->SourceTable->CursorRef != nullptr && f->ExprType != ftBlob) {
      TDataCursor& source = *f->SourceTable->CursorRef;
      if (!source.IsRemote() && f->SourceFieldNumber > 0 && f->SourceFieldNumber <= source.StoredFieldCount()) {
        const TFieldDefinition& sd = source.StoredFieldDefAt(static_cast<std::uint16_t>(f->SourceFieldNumber));
        if (PlainType(sd) && sd.DataType == f->ExprType &&
            sd.Offset + 1 + sd.PhysicalSize <= source.RecordBufferSize()) {
          p.SourceOffset = sd.Offset;
          p.SourceWidth = sd.PhysicalSize;
        }
      }
    }
    RowPlan.push_back(p);
  }
  RowPlanCursor = result;
}

void TDataQuery::FillResultRecord(std::uint8_t* record) {
  TDataCursor& result = *ResultCursorRef;
  TFieldValue v;
  const bool planned = RowPlanCursor == &result && RowPlan.size() == ResultFields.size();
  std::size_t index = 0;
  for (const auto& f : ResultFields) {
    const TRowPlanField* plan = planned ? &RowPlan[index] : nullptr;
    ++index;
    if (f->IsComputed) continue;
    if (plan != nullptr && plan->TextCopy) {
      // As PutField stores the text GetFieldEx reads: up to its first zero
      // within both fields, without trailing blanks, one byte left for the
      // terminator; an empty text is NULL.
      std::uint8_t* to = record + plan->Offset;
      TSourceTable* t = f->SourceTable;
      const std::uint8_t* from = t->GetRecordBuffer();
      std::size_t n = 0;
      if (!t->EndOfRows && from != nullptr && from[plan->SourceOffset] != 0) {
        const char* text = reinterpret_cast<const char*>(from + plan->SourceOffset + 1);
        n = strnlen(text, static_cast<std::size_t>(std::min(plan->Width, plan->SourceWidth)));
        while (n > 0 && text[n - 1] == ' ') --n;
        n = FitTextLength(text, n, static_cast<std::size_t>(plan->Width - 1));
        std::memcpy(to + 1, text, n);
        to[1 + n] = 0;
        to[0] = n > 0 ? 1 : 0;
      } else {
        to[0] = 0;
        std::memset(to + 1, 0, static_cast<std::size_t>(plan->Width));
      }
      continue;
    }
    if (plan != nullptr && plan->Plain && (plan->SourceWidth > 0 || f->CountAll)) {
      // The value's bytes as GetFieldEx and PutField would move them.
      std::uint8_t* to = record + plan->Offset;
      TSourceTable* t = f->SourceTable;
      if (!f->CountAll &&
          (t == nullptr || t->EndOfRows || t->GetRecordBuffer() == nullptr || t->GetRecordBuffer()[plan->SourceOffset] == 0)) {
        to[0] = 0;
        std::memset(to + 1, 0, static_cast<std::size_t>(plan->Width));
        continue;
      }
      const std::uint8_t kind = f->AggregateKind;
      if (!f->CountAll && (kind == akNone || kind == akMin || kind == akMax)) {
        // Nothing to widen: the value's bytes, zeros after them.
        const std::size_t width = static_cast<std::size_t>(plan->Width);
        const std::size_t n = std::min(width, static_cast<std::size_t>(plan->SourceWidth));
        std::memcpy(to + 1, t->GetRecordBuffer() + plan->SourceOffset + 1, n);
        if (n < width) std::memset(to + 1 + n, 0, width - n);
        to[0] = 1;
        continue;
      }
      alignas(8) std::uint8_t bytes[kPlainWidth + 16] = {};
      if (f->CountAll) {
        PrepareAggregateValue(akCount, ftInteger, bytes);
      } else {
        std::memcpy(bytes, t->GetRecordBuffer() + plan->SourceOffset + 1, static_cast<std::size_t>(plan->SourceWidth));
        PrepareAggregateValue(f->AggregateKind, f->ExprType, bytes);
      }
      std::memcpy(to + 1, bytes, static_cast<std::size_t>(plan->Width));
      to[0] = 1;
      continue;
    }
    const auto number = static_cast<std::uint16_t>(f->ResultFieldNumber);
    TSourceTable* t = f->SourceTable;
    if (f->CountAll) {
      std::memset(v.bytes, 0, sizeof v.bytes);
      PrepareAggregateValue(akCount, ftInteger, v.bytes);
      result.PutField(number, record, v.bytes, false, false);
      continue;
    }
    if (t == nullptr || t->CursorRef == nullptr || t->EndOfRows || t->GetRecordBuffer() == nullptr) {
      result.PutField(number, record, nullptr, false, false);
      continue;
    }
    if (f->ExprType == ftBlob) {
      ReadValue(*t->CursorRef, f->SourceFieldNumber, t->GetRecordBuffer(), v);
      if (v.blank) {
        result.PutField(number, record, nullptr, false, false);
        continue;
      }
      if (f->AggregateKind == akCount) {
        // COUNT of a blob counts the value; its column is an integer.
        std::memset(v.bytes, 0, sizeof v.bytes);
        PrepareAggregateValue(akCount, ftInteger, v.bytes);
        result.PutField(number, record, v.bytes, false, false);
        continue;
      }
      CopyBlob(*t->CursorRef, static_cast<std::uint16_t>(f->SourceFieldNumber), t->GetRecordBuffer(), result,
               number, record, t->CursorRef->GetDatabaseName());
      continue;
    }
    std::memset(v.bytes, 0, sizeof v.bytes);
    v.blank = true;
    t->CursorRef->GetFieldEx(static_cast<std::uint16_t>(f->SourceFieldNumber), t->GetRecordBuffer(), v.bytes,
                             v.blank);
    if (v.blank) {
      result.PutField(number, record, nullptr, false, false);
      continue;
    }
    PrepareAggregateValue(f->AggregateKind, f->ExprType, v.bytes);
    result.PutField(number, record, v.bytes, false, false);
  }
}

void TDataQuery::ComputeColumns(std::uint8_t* record) {
  TDataCursor& result = *ResultCursorRef;
  for (const auto& f : ResultFields) {
    if (!f->IsComputed || !f->Expression) continue;
    const auto number = static_cast<std::uint16_t>(f->ResultFieldNumber);
    const TExpToken* tree = f->AggregateKind != akNone ? f->Expression->GetArgument(0) : f->Expression.get();
    if (tree == nullptr) {
      result.PutField(number, record, nullptr, false, false);
      continue;
    }
    TExpToken* value = EvaluateExpression(tree, nullptr, this, &TDataQuery::GetSourceColumnValue, Language(), Sort());
    if (value == nullptr || value->IsNull) {
      FreeExpToken(value);
      result.PutField(number, record, nullptr, false, false);
      continue;
    }
    if (f->ResultType == ftBlob) {
      // A blob result is written whole; a text's terminator stays out.
      std::uint32_t length = static_cast<std::uint32_t>(std::max<std::int32_t>(value->DataSize(), 0));
      if (value->DataType == ftString || (value->DataType == ftBlob && value->SubType == fstMemo))
        length = static_cast<std::uint32_t>(strnlen(reinterpret_cast<const char*>(value->Value()), length));
      std::uint32_t ignored = 0;
      EngineErrorCode rc = result.OpenBlob(number, record, kBlobOpenWrite, false, true, ignored, false);
      if (rc == 0) rc = result.PutBlob(number, record, 0, value->Value(), length, false);
      FreeExpToken(value);
      if (rc != 0) RaiseEngineError(rc, "", "", result.GetDatabaseName(), result.TableName());
      continue;
    }
    std::uint8_t bytes[kValueBytes] = {};
    std::memcpy(bytes, value->Value(), static_cast<std::size_t>(std::clamp<std::int32_t>(value->DataSize(), 0, 300)));
    const std::uint8_t type = value->DataType;
    const std::int32_t size = value->DataSize();
    const std::uint8_t scale = value->Scale;
    FreeExpToken(value);
    if (type != f->ExprType &&
        !ConvertFieldValue(type, size, scale, f->ExprType, f->ExprSize, f->ExprDecimals, bytes)) {
      result.PutField(number, record, nullptr, false, false);
      continue;
    }
    PrepareAggregateValue(f->AggregateKind, f->ExprType, bytes);
    result.PutField(number, record, bytes, false, false);
  }
}

namespace {

// Integer sums are checked as AccumulateAggregate checks them.
template <class Acc>
Acc AddValue(Acc acc, Acc v) {
  if constexpr (std::is_integral_v<Acc>) {
    return AddToAggregate(acc, v);
  } else {
    return acc + v;
  }
}

template <class Acc>
void AddInPlace(bool blank, const std::uint8_t* from, std::uint8_t* to) {
  Acc acc = 0;
  if (!blank) std::memcpy(&acc, to, sizeof acc);
  Acc v;
  std::memcpy(&v, from, sizeof v);
  acc = AddValue(acc, v);
  std::memcpy(to, &acc, sizeof acc);
}

// The folds of counts and sums whose accumulator fills the column exactly,
// done on the record bytes as AccumulateAggregate does them on copies; false
// for every other fold.
bool FoldPlainNumber(std::uint8_t kind, std::uint8_t type, std::size_t width, bool blank, const std::uint8_t* from,
                     std::uint8_t* to) {
  if (kind == akCount) {
    if (width != 4) return false;
    std::int32_t n = 0;
    if (!blank) std::memcpy(&n, to, 4);
    n = AddToAggregate(n, 1);
    std::memcpy(to, &n, 4);
    return true;
  }
  if (kind != akSum && kind != akRunSum && kind != akAvg) return false;
  switch (type) {
    case ftDate:
    case ftTime:
      if (width != 4) return false;
      AddInPlace<std::int32_t>(blank, from, to);
      return true;
    case ftFloat:
    case ftTimeStamp:
      if (width != 8) return false;
      AddInPlace<double>(blank, from, to);
      return true;
    case ftLargeInt:
      if (width != 8 || kind == akAvg) return false;
      AddInPlace<std::int64_t>(blank, from, to);
      return true;
    default:
      return false;
  }
}

}  // namespace

void TDataQuery::MergeAggregates(bool first, const std::uint8_t* a, std::uint8_t* b) {
  TDataCursor& result = *ResultCursorRef;
  TFieldValue av, bv, count;
  const bool planned = RowPlanCursor == &result && RowPlan.size() == ResultFields.size();
  std::size_t index = 0;
  for (const auto& f : ResultFields) {
    const TRowPlanField* plan = planned ? &RowPlan[index] : nullptr;
    ++index;
    if (f->AggregateKind == akNone) continue;
    if (plan != nullptr && plan->Plain) {
      // As the general path below, on the record bytes.
      const std::size_t width = static_cast<std::size_t>(plan->Width);
      const std::uint8_t* from = a + plan->Offset;
      std::uint8_t* to = b + plan->Offset;
      const bool aBlank = from[0] == 0;
      bool bBlank = to[0] == 0;
      const bool fold = !first || (f->AggregateKind == akRunSum && !FirstAggregateRow);
      bool counted;
      alignas(8) std::uint8_t acc[kPlainWidth + 16] = {};
      if (fold) {
        counted = !aBlank;
        if (!aBlank && FoldPlainNumber(f->AggregateKind, MergeType(*f), width, bBlank, from + 1, to + 1)) {
          to[0] = 1;
        } else if (!aBlank) {
          alignas(8) std::uint8_t value[kPlainWidth + 16] = {};
          std::memcpy(value, from + 1, width);
          if (!bBlank) std::memcpy(acc, to + 1, width);
          AccumulateAggregate(*this, f->AggregateKind, MergeType(*f), bBlank, acc, value, f->ResultDecimals);
          std::memcpy(to + 1, acc, width);
          to[0] = 1;
        }
      } else {
        counted = !bBlank;
        if (f->AggregateKind == akCount && bBlank) {
          bBlank = false;
          std::memset(to + 1, 0, width);
        }
        if (!bBlank) to[0] = 1;
      }
      if (f->AggregateKind == akAvg && counted && plan->CountOffset >= 0) {
        std::uint8_t* c = b + plan->CountOffset;
        std::int32_t n = 0;
        if (c[0] != 0) std::memcpy(&n, c + 1, 4);
        n = AddToAggregate(n, 1);
        std::memcpy(c + 1, &n, 4);
        c[0] = 1;
      }
      continue;
    }
    const std::int16_t number = f->ResultFieldNumber;
    ReadValue(result, number, a, av);
    ReadValue(result, number, b, bv);
    const bool fold = !first || (f->AggregateKind == akRunSum && !FirstAggregateRow);
    bool counted;
    if (fold) {
      counted = !av.blank;
      if (!av.blank) {
        if (bv.blank) std::memset(bv.bytes, 0, sizeof bv.bytes);
        AccumulateAggregate(*this, f->AggregateKind, MergeType(*f), bv.blank, bv.bytes, av.bytes, f->ResultDecimals);
        result.PutField(static_cast<std::uint16_t>(number), b, bv.bytes, false, false);
      }
    } else {
      counted = !bv.blank;
      if (f->AggregateKind == akCount && bv.blank) {
        std::memset(bv.bytes, 0, sizeof bv.bytes);
        bv.blank = false;
      }
      if (!bv.blank) result.PutField(static_cast<std::uint16_t>(number), b, bv.bytes, false, false);
    }
    if (f->AggregateKind == akAvg && counted && f->AvgCountFieldNumber > 0) {
      ReadValue(result, f->AvgCountFieldNumber, b, count);
      std::int32_t n = 0;
      if (!count.blank) std::memcpy(&n, count.bytes, 4);
      n = AddToAggregate(n, 1);
      result.PutField(static_cast<std::uint16_t>(f->AvgCountFieldNumber), b, &n, false, false);
    }
  }
  FirstAggregateRow = false;
}

void TDataQuery::FinishAverages(std::uint8_t* record) {
  TDataCursor& result = *ResultCursorRef;
  TFieldValue sum, count;
  for (const auto& f : ResultFields) {
    if (f->AggregateKind != akAvg) continue;
    ReadValue(result, f->ResultFieldNumber, record, sum);
    std::int32_t n = 0;
    if (f->AvgCountFieldNumber > 0) {
      ReadValue(result, f->AvgCountFieldNumber, record, count);
      if (!count.blank) std::memcpy(&n, count.bytes, 4);
    }
    std::uint8_t out[kValueBytes] = {};
    if (f->ResultType == ftDate || f->ResultType == ftTime) {
      std::int32_t s = 0;
      std::memcpy(&s, sum.bytes, 4);
      const std::int32_t v = n == 0 ? 0 : static_cast<std::int32_t>(std::nearbyint(static_cast<double>(s) / n));
      std::memcpy(out, &v, 4);
    } else if (f->ResultType == ftBCD) {
      TBcd bcd;
      std::memcpy(&bcd, sum.bytes, sizeof bcd);
      const Currency s = sum.blank ? 0 : BCDToCurrency(bcd);
      const Currency v = n == 0 ? 0 : static_cast<Currency>(std::nearbyint(static_cast<double>(s) / n));
      TBcd outBcd;
      CurrencyToBCD(f->ResultDecimals, outBcd, v);
      std::memcpy(out, &outBcd, sizeof outBcd);
    } else {
      double s = 0;
      std::memcpy(&s, sum.bytes, 8);
      const double v = n == 0 ? 0.0 : s / n;
      std::memcpy(out, &v, 8);
    }
    result.PutField(static_cast<std::uint16_t>(f->ResultFieldNumber), record, out, false, false);
  }
}

bool TDataQuery::EvaluateHaving(const std::uint8_t* record) {
  if (!HavingCondition) return true;
  return TakeBoolean(EvaluateExpression(HavingCondition.get(), record, this, &TDataQuery::GetResultColumnValue,
                                        Language(), Sort()));
}

TSortRequest TDataQuery::OrderByRequest() const {
  TSortRequest request;
  for (const auto& o : OrderByList) request.KeyFields.push_back(KeyField(*ResultCursorRef, o->ColumnNumber, o->Descending));
  request.CaseInsensitive = OrderByNoCase;
  request.Limit = TopCount;
  return request;
}

void TDataQuery::ApplyOrderBy() {
  if (!HasOrderBy || ResultOrdered || ResultCursorRef == nullptr || LiveResult) return;
  TSortRequest request = OrderByRequest();
  RewriteResult(*ResultCursorRef, request);
  ResultCursorRef->First();
  RowsAffected = ResultCursorRef->GetRecordCount();
}

// ---- UNION ----------------------------------------------------------------------------------------

void TDataQuery::AppendUnionRows() {
  if (!HasUnion || UnionNext == nullptr) return;
  const std::uint64_t start = TickCount();
  if (UnionNext->HasUnion) UnionNext->AppendUnionRows();
  TDataCursor& source = *UnionNext->ResultCursorRef;
  TDataCursor& result = *ResultCursorRef;
  TRecordServices& records = RequireRecordServices();
  std::vector<std::uint8_t> from(source.RecordBufferSize());
  std::vector<std::uint8_t> row(result.RecordBufferSize());
  TFieldValue v;
  TStatementAppends appends(records, result, source.GetRecordCount());
  source.First();
  while (source.GetNextRecord(from.data()) == 0) {
    result.ApplyFieldDefaults(row.data());
    for (const auto& f : UnionNext->ResultFields) {
      const auto number = static_cast<std::uint16_t>(f->ResultFieldNumber);
      ReadValue(source, f->ResultFieldNumber, from.data(), v);
      if (v.blank) {
        result.PutField(number, row.data(), nullptr, false, false);
      } else if (f->ResultType == ftBlob) {
        CopyBlob(source, number, from.data(), result, number, row.data(), source.GetDatabaseName());
      } else {
        result.PutField(number, row.data(), v.bytes, false, false);
      }
    }
    records.AppendRecord(result, row.data());
  }
  appends.End();
  RemoveUnionDuplicates();
  result.Refresh();
  result.First();
  RowsAffected = result.GetRecordCount();
  ExecutionTime += ElapsedSeconds(start);
}

void TDataQuery::RemoveUnionDuplicates() {
  if (UnionAll) return;
  TSortRequest request;
  request.KeyFields = AllColumnKeys(*this);
  request.Distinct = true;
  RewriteResult(*ResultCursorRef, request);
}

// ---- Sub-select filters -----------------------------------------------------------------------------

namespace {

TExpToken* BindSubQueryCondition(const TExpToken* node, TDataQuery& q) {
  if (node == nullptr) return nullptr;
  TExpToken* copy = NewExpToken();
  copy->Assign(*node);
  copy->Arguments.clear();
  copy->Left = copy->Right = copy->Third = nullptr;
  const auto link = [copy](TExpToken* child) {
    if (child != nullptr) child->Parent = copy;
    return child;
  };
  if (node->Kind == ekUnary) {
    copy->Left = link(BindSubQueryCondition(node->Left, q));
  } else if (node->Kind == ekBinary && node->Code >= ecEqual && node->Code <= ecLessEqual) {
    copy->Left = link(CopyExpression(node->Right));
    copy->Right = link(EvaluateConstantOperand(*node->Right, *node->Left, &q, q.Language(), q.Sort(),
                                               &TDataQuery::GetSourceColumnValue));
  } else if (node->Kind == ekBinary) {
    copy->Left = link(BindSubQueryCondition(node->Left, q));
    copy->Right = link(BindSubQueryCondition(node->Right, q));
  } else if (node->Kind == ekFunction) {
    for (std::size_t i = 0; i < node->Arguments.size(); ++i) {
      const TExpToken* a = node->Arguments[i];
      TExpToken* c = nullptr;
      if (a != nullptr)
        c = ExpressionHasColumns(a) ? BindSubQueryCondition(a, q)
                                    : EvaluateExpression(a, nullptr, &q, &TDataQuery::GetSourceColumnValue,
                                                         q.Language(), q.Sort());
      copy->SetArgument(i, link(c));
    }
  } else {
    FreeExpToken(copy);
    return CopyExpression(node);
  }
  return copy;
}

}  // namespace

void TDataQuery::ApplyResultFilter(TExpToken& condition) {
  TCursorFilterServices& s = RequireCursorFilterServices();
  if (ResultCursorRef == nullptr) RaiseEngineError(KORVAX_NOTINITIALIZED);
  ExpTree bound(BindSubQueryCondition(&condition, *this));
  if (ResultFilter == nullptr) {
    ResultFilter = s.AddFilter(*ResultCursorRef, std::move(bound));
    s.ActivateFilter(*ResultCursorRef, ResultFilter);
  } else {
    s.SetFilterExpression(*ResultCursorRef, ResultFilter, std::move(bound));
  }
}

// The IN test of an outer row without a filter per row: the result's column
// is read once per execution of the sub-select, its values kept as the keys
// under which '=' meets them (EqualityKey) and a flag for a NULL among them;
// a column that is no text keeps its values' bytes too.  The outer value
// becomes the filter's constant as ApplyResultFilter makes it
// (EvaluateConstantOperand) and is looked up by the key of the values it
// equals (MatchingKey); a constant that no key meets (bytes, a timestamp
// with a time of day against a date column) is compared with each kept
// value as the filter would compare it.  A text (a memo among them) meets
// only texts, always under a key.  The values are those of the result before
// the first outer row, also where the statement changes the table a live
// result reads.  A remote result keeps the filter.
int TDataQuery::SubSelectHolds(const TExpToken& value, const TExpToken& column) {
  TDataCursor* cursor = ResultCursorRef;
  if (!HeldValues) {
    auto held = std::make_unique<THeldValues>();
    held->Usable = cursor != nullptr && cursor->IsOpen() && !cursor->IsRemote();
    if (held->Usable) {
      if (ResultFilter != nullptr) {
        RequireCursorFilterServices().DropFilter(*cursor, ResultFilter);
        ResultFilter = nullptr;
      }
      held->Column.reset(CopyExpression(&column));
      held->Record.assign(cursor->RecordBufferSize(), 0);
      const LanguageId language(cursor->LocaleId());
      const SortId sort(cursor->SortOrderId());
      const bool keepValues = column.DataType != ftString && column.DataType != ftBlob;
      cursor->First();
      while (cursor->GetNextRecord(held->Record.data()) == 0) {
        TExpToken& v = *held->Column;
        TDataCursor::GetFilterColumnValue(cursor, held->Record.data(), v);
        if (v.IsNull) {
          held->HasNull = true;
          continue;
        }
        if (EqualityKey(v, language, sort, held->Key)) held->Add();
        if (keepValues) {
          // The value's bytes after the last one that is not zero are zero
          // again when it is compared.
          std::size_t n = static_cast<std::size_t>(std::max(v.ValueCapacity(), 0));
          while (n > 0 && v.Value()[n - 1] == 0) --n;
          held->Values.insert(held->Values.end(), v.Value(), v.Value() + n);
          held->Ends.push_back(held->Values.size());
        }
      }
      cursor->First();
    }
    HeldValues = std::move(held);
  }
  THeldValues& held = *HeldValues;
  if (!held.Usable) return -1;
  if (value.IsNull) return held.HasNull ? 1 : 0;
  // EvaluateConstantOperand gives back a value of the column's type, a
  // text, or a NULL as it is.
  ExpTree converted;
  if (value.DataType != ftString && value.DataType != column.DataType)
    converted.reset(EvaluateConstantOperand(column, value, this, Language(), Sort(),
                                            &TDataQuery::GetSourceColumnValue));
  const TExpToken& constant = converted ? *converted : value;
  if (constant.IsNull) return held.HasNull ? 1 : 0;
  const LanguageId language(cursor->LocaleId());
  const SortId sort(cursor->SortOrderId());
  switch (MatchingKey(column.DataType, constant, language, sort, held.Key)) {
    case TEqualityMatch::Key: return held.Holds() ? 1 : 0;
    case TEqualityMatch::None: return 0;
    case TEqualityMatch::Unkeyed: break;
  }
  // The column node holds the last value read, with the size and room
  // every value had.
  TExpToken& v = *held.Column;
  v.IsNull = 0;
  ExpTree answer(NewExpTree());
  std::size_t begin = 0;
  for (const std::size_t end : held.Ends) {
    std::memset(v.Value(), 0, static_cast<std::size_t>(v.ValueCapacity()));
    if (end > begin) std::memcpy(v.Value(), held.Values.data() + begin, end - begin);
    begin = end;
    BinaryOperatorEvaluator(ecEqual, v, constant, language, sort, *answer);
    if (BooleanValue(*answer)) return 1;
  }
  return 0;
}

// Reads the values of every sub-select that an IN of the conditions tests,
// so that they are those before the statement changes a row: a row may pass
// (through an OR) before its first IN test.
void TDataQuery::ReadSubSelectValues() {
  ExpTree null(NewExpTree());
  null->Kind = ekConstant;
  null->IsNull = 1;
  const std::function<void(const TExpToken*)> walk = [&](const TExpToken* node) {
    if (node == nullptr) return;
    if (node->Kind == ekPredicate && (node->Code == ecInSelect || node->Code == ecNotInSelect) &&
        node->Arguments.size() >= 2 && node->Arguments[1] != nullptr &&
        node->Arguments[1]->Kind == ekSubSelect && node->Arguments[1]->SubQuery != nullptr) {
      // The column as the evaluator hands it on.
      ExpTree column(NewUnlinkedExpTokenCopy(*node->Arguments[1]));
      column->Kind = ekColumn;
      node->Arguments[1]->SubQuery->SubSelectHolds(*null, *column);
    }
    walk(node->Left);
    walk(node->Right);
    for (const TExpToken* a : node->Arguments) walk(a);
  };
  walk(WhereCondition.get());
  walk(JoinCondition.get());
  walk(ResidualCondition.get());
  for (const auto& t : SourceTables)
    for (const auto& e : t->Joins) walk(e->Condition.get());
}

// ---- INSERT, UPDATE, DELETE --------------------------------------------------------------------------

void TDataQuery::WriteTargetValue(std::size_t index, const TExpToken* value, bool isUpdate, std::uint8_t* record,
                                  const TFieldDefinition* held) {
  TUpdateField& f = *UpdateFields[index];
  TDataCursor& cursor = *TargetTable->CursorRef;
  const auto number = static_cast<std::uint16_t>(f.FieldNumber);
  if (value == nullptr || value->IsNull) {
    cursor.PutField(number, record, nullptr, false, false);
    return;
  }
  const TFieldDefinition& def = held != nullptr ? *held : cursor.FieldDefinition(number);
  if (def.DataType == ftBlob) {
    std::uint32_t size = 0;
    // Freed when the record is posted.
    EngineErrorCode rc = cursor.OpenBlob(number, record, kBlobOpenWrite, false, true, size, false);
    if (rc == 0 && isUpdate) rc = cursor.TruncateBlob(number, record, 0, false);
    std::uint32_t length = static_cast<std::uint32_t>(std::max<std::int32_t>(value->DataSize(), 0));
    if (value->DataType == ftString || (value->DataType == ftBlob && value->SubType == fstMemo))
      length = static_cast<std::uint32_t>(strnlen(reinterpret_cast<const char*>(value->Value()), length));
    if (rc == 0) rc = cursor.PutBlob(number, record, 0, value->Value(), length, false);
    if (rc != 0) RaiseEngineError(rc, "", "", cursor.GetDatabaseName(), cursor.TableName());
    return;
  }
  // A value of the field's own type of fixed size is written as it is: the
  // field takes its size from it, and no conversion would change it.
  if (value->DataType == def.DataType && def.DataType != ftString && def.DataType != ftBytes &&
      def.DataType != ftVarBytes && def.PhysicalSize > 0 && value->DataSize() >= def.PhysicalSize) {
    cursor.PutField(number, record, value->Value(), false, false);
    return;
  }
  std::uint8_t bytes[kValueBytes] = {};
  std::memcpy(bytes, value->Value(), static_cast<std::size_t>(std::clamp<std::int32_t>(value->DataSize(), 0, 251)));
  if (value->DataType != def.DataType &&
      !ConvertFieldValue(value->DataType, value->DataSize(), value->Scale, def.DataType, def.PhysicalSize,
                         def.PhysicalScale, bytes)) {
    // A value computed from columns or operators is named an expression,
    // not a constant.
    const TExpToken* tree = UpdateValues[index]->Value.get();
    const bool constant = tree == nullptr || tree->Kind == ekConstant;
    RaiseSqlError("Type mismatch between column " + f.ColumnName + (constant ? " and constant value " : " and expression ") +
                  UpdateValues[index]->ValueText + (isUpdate ? " in UPDATE statement" : " in INSERT statement"));
  }
  cursor.PutField(number, record, bytes, false, false);
}

void TDataQuery::InsertValues() {
  TDataCursor& cursor = *TargetTable->CursorRef;
  TRecordServices& records = RequireRecordServices();
  records.SetSuppressAutoInc(cursor, NoAutoInc);
  RowsAffected = 0;
  TargetTable->AllocRecordBuffer();
  std::uint8_t* record = TargetTable->GetRecordBuffer();
  cursor.ApplyFieldDefaults(record);
  WriteInsertValues(record, [this](const TExpToken* tree) {
    return EvaluateExpression(tree, nullptr, this, &TDataQuery::GetSourceColumnValue, Language(), Sort());
  });
  records.AppendRecord(cursor, record);
  RowsAffected = 1;
  TargetTable->KeepCursor = true;
}

// The values a statement writes into its target's fields for every row:
// the fields' definitions read once, and each value compiled once for the
// record of the source table it reads where it compiles.
struct TTargetValues {
  TTargetValues(TDataCursor& cursor, const std::vector<std::unique_ptr<TUpdateField>>& fields,
                const std::vector<std::unique_ptr<TUpdateValue>>& values, TEngineObject* table, LanguageId language,
                SortId sort) {
    const std::size_t count = std::min(fields.size(), values.size());
    Compiled.resize(count);
    Defs.resize(count);
    Held.assign(count, nullptr);
    for (std::size_t i = 0; i < count; ++i) {
      // A number the cursor refuses raises where a value is written to it.
      const auto number = static_cast<std::uint16_t>(fields[i]->FieldNumber);
      if (number != 0 && number <= cursor.FieldCount()) {
        cursor.GetFieldDef(number, Defs[i]);
        Held[i] = &Defs[i];
      }
      if (table == nullptr) continue;
      auto compiled = std::make_unique<TRecordValue>();
      if (compiled->Compile(values[i]->Value.get(), table, &LocateSourceField, language, sort))
        Compiled[i] = std::move(compiled);
    }
  }
  std::vector<std::unique_ptr<TRecordValue>> Compiled;
  std::vector<TFieldDefinition> Defs;
  std::vector<const TFieldDefinition*> Held;
};

void TDataQuery::WriteInsertValues(std::uint8_t* record, const std::function<TExpToken*(const TExpToken*)>& evaluate,
                                   TTargetValues* held, const std::uint8_t* row) {
  const std::size_t n = std::min(UpdateFields.size(), UpdateValues.size());
  for (std::size_t i = 0; i < n; ++i) {
    const TFieldDefinition* def = held != nullptr ? held->Held[i] : nullptr;
    if (held != nullptr && held->Compiled[i] != nullptr && row != nullptr) {
      WriteTargetValue(i, &held->Compiled[i]->Evaluate(row), false, record, def);
      continue;
    }
    // A constant is its own value: its evaluation would only copy it.
    const TExpToken* tree = UpdateValues[i]->Value.get();
    if (tree != nullptr && tree->Kind == ekConstant && tree->Left == nullptr && tree->Right == nullptr &&
        tree->Third == nullptr && tree->Arguments.empty()) {
      WriteTargetValue(i, tree, false, record, def);
      continue;
    }
    TExpToken* value = evaluate(tree);
    try {
      WriteTargetValue(i, value, false, record, def);
    } catch (...) {
      FreeExpToken(value);
      throw;
    }
    FreeExpToken(value);
  }
}

void TDataQuery::InsertSelect() {
  TDataCursor& cursor = *TargetTable->CursorRef;
  TRecordServices& records = RequireRecordServices();
  records.SetSuppressAutoInc(cursor, NoAutoInc);
  RowsAffected = 0;
  if (SourceQuery == nullptr || SourceQuery->ResultCursorRef == nullptr) RaiseSqlError("INSERT source missing");
  TDataQuery& source = *SourceQuery;
  TDataCursor& from = *source.ResultCursorRef;
  TSourceTable* liveTable = source.LiveResult ? source.SourceTables.front().get() : nullptr;
  std::vector<std::uint8_t> own(from.RecordBufferSize());
  if (liveTable != nullptr) liveTable->AllocRecordBuffer();
  std::uint8_t* fromRecord = liveTable != nullptr ? liveTable->GetRecordBuffer() : own.data();
  TargetTable->AllocRecordBuffer();
  std::uint8_t* record = TargetTable->GetRecordBuffer();
  TChangeRun run(*this, *TargetTable);
  run.Begin();
  try {
    const std::int32_t rows = from.GetRecordCount();
    TProgress progress(*this, rows, cursor.GetProgressPercent());
    // A live source's values read its table's record, which each row is
    // read into.
    TTargetValues held(cursor, UpdateFields, UpdateValues, liveTable, Language(), Sort());
    TStatementAppends appends(records, cursor, rows);
    // A live source walked in record order takes each record once: it is
    // read in single-pass blocks, fewer and larger reads.
    std::optional<TSinglePassReads> singlePass;
    if (liveTable != nullptr && !from.IsRemote() && from.Table() != nullptr && from.IsNaturalOrder() &&
        !from.RangeActive())
      singlePass.emplace(from.Table()->DataFile());
    // The values no compiled form reads, made once for every row.
    const std::function<TExpToken*(const TExpToken*)> evaluate = [&](const TExpToken* tree) {
      return liveTable != nullptr
                 ? EvaluateExpression(tree, nullptr, &source, &TDataQuery::GetSourceColumnValue, Language(), Sort())
                 : EvaluateExpression(tree, fromRecord, &source, &TDataQuery::GetResultColumnValue, Language(), Sort());
    };
    // Where the target takes a run of appends in one step, the rows are
    // gathered and appended together, never across an interval commit.
    const std::int32_t gather = records.AppendsGathered(cursor);
    const std::size_t recordBytes = cursor.RecordBufferSize();
    std::vector<std::uint8_t> gathered;
    std::vector<std::uint8_t*> rowsGathered;
    if (gather > 1) {
      gathered.resize(static_cast<std::size_t>(gather) * recordBytes);
      for (std::int32_t i = 0; i < gather; ++i)
        rowsGathered.push_back(gathered.data() + static_cast<std::size_t>(i) * recordBytes);
    }
    std::int32_t filled = 0;
    const auto appendGathered = [&] {
      std::int32_t appended = 0;
      const std::int32_t count = filled;
      filled = 0;
      try {
        records.AppendRecords(cursor, rowsGathered.data(), count, appended);
      } catch (...) {
        run.CountDone(appended);
        throw;
      }
      for (std::int32_t i = 0; i < appended; ++i) run.Count();
    };
    from.First();
    try {
      while (!progress.Aborted()) {
        const EngineErrorCode rc = from.GetNextRecord(fromRecord);
        if (rc == KORVAX_EOF) break;
        from.CheckResult(rc);
        if (liveTable != nullptr) liveTable->EndOfRows = false;
        progress.Tick();
        if (progress.Aborted()) break;
        progress.Grow();
        cursor.ApplyFieldDefaults(record);
        WriteInsertValues(record, evaluate, &held, liveTable != nullptr ? fromRecord : nullptr);
        if (gather <= 1) {
          records.AppendRecord(cursor, record);
          run.Count();
          continue;
        }
        std::memcpy(rowsGathered[static_cast<std::size_t>(filled)], record, recordBytes);
        if (++filled >= std::min(gather, run.RowsBeforeCommit())) appendGathered();
      }
    } catch (...) {
      // The rows before the one that failed are appended, as they would
      // have been one by one.
      if (filled > 0) {
        try {
          appendGathered();
        } catch (...) {
          // The first failure is the one reported.
        }
      }
      throw;
    }
    if (filled > 0) appendGathered();
    appends.End();
    progress.Final();
    run.End();
  } catch (...) {
    run.Fail();
    throw;
  }
}

void TDataQuery::ChangeRows(bool isUpdate) {
  TSourceTable& target = *TargetTable;
  TDataCursor& cursor = *target.CursorRef;
  TRecordServices& records = RequireRecordServices();
  if (isUpdate) records.SetSuppressAutoInc(cursor, NoAutoInc);
  RowsAffected = 0;
  TSourceTable& first = *SourceTables.front();
  TChangeRun run(*this, target);
  run.Begin();
  TRecordLockAhead ahead(first, target);
  // A local table walked record by record without joins holds the row in
  // its record buffer as the walk read it: an UPDATE starts from that, and
  // the modify locks the record and refuses it when it is stored otherwise
  // by then, as a read for edit would.
  const bool walkReadsTarget = &first == &target && first.Joins.empty() && !cursor.IsRemote();
  try {
    // An UPDATE that walks every record of its table once reads it in
    // single-pass blocks: fewer and larger reads, and the record cache
    // takes the changed records rather than every block walked.
    std::optional<TSinglePassReads> singlePass;
    if (isUpdate && walkReadsTarget && WalksInRecordOrder(first)) singlePass.emplace(cursor.Table()->DataFile());
    ReadSubSelectValues();
    TProgress progress(*this, cursor.GetRecordCount(), cursor.GetProgressPercent());
    bool more = !WhereAlwaysFalse && first.FirstJoinedRow(jkNone);
    // A WHERE on the walked table's own fields alone is tested on the
    // records as the walk steps over them: only the rows it passes (and
    // those the progress reports at) come to the loop.
    const bool stepOver = walkReadsTarget && !HasJoinCondition && HasResidualCondition && CompileResidual() &&
                          ResidualTable == &first;
    bool (*const residualPasses)(void*, const std::uint8_t*) = [](void* q, const std::uint8_t* record) {
      return static_cast<TDataQuery*>(q)->ResidualCompiled->Evaluate(record);
    };
    const auto nextRow = [&] {
      if (!stepOver) return first.LastJoinedRow();
      std::int32_t passed = 0;
      const bool found = first.NextRowPassing(progress.QuietLimit(), residualPasses, this, passed);
      progress.Skip(passed);
      return found;
    };
    std::vector<TExpToken*> values;
    const auto freeValues = [&values] {
      for (TExpToken*& v : values) FreeExpToken(v);
      values.clear();
    };
    // The SET values on the target's own fields compiled once for its
    // record, and the target fields' definitions read once.
    const std::size_t setCount = isUpdate ? std::min(UpdateFields.size(), UpdateValues.size()) : 0;
    std::vector<std::unique_ptr<TRecordValue>> compiledValues(setCount);
    std::vector<TFieldDefinition> setDefs(setCount);
    std::vector<const TFieldDefinition*> heldDefs(setCount);
    std::vector<const TExpToken*> setValues(setCount);
    for (std::size_t i = 0; i < setCount; ++i) {
      // A number the cursor refuses raises where a value is written to it.
      const auto number = static_cast<std::uint16_t>(UpdateFields[i]->FieldNumber);
      if (number != 0 && number <= cursor.FieldCount()) {
        cursor.GetFieldDef(number, setDefs[i]);
        heldDefs[i] = &setDefs[i];
      }
      auto compiled = std::make_unique<TRecordValue>();
      if (compiled->Compile(UpdateValues[i]->Value.get(), &target, &LocateSourceField, Language(), Sort()))
        compiledValues[i] = std::move(compiled);
    }
    while (more) {
      progress.Tick();
      if (progress.Aborted()) break;
      progress.Grow();
      if (!RowPasses()) {
        more = stepOver ? nextRow() : first.NextJoinedRow();
        continue;
      }
      if (stepOver)
        ahead.BeforeChange([this] { return RowPasses(); }, residualPasses, this);
      else
        ahead.BeforeChange([this] { return RowPasses(); });
      std::uint8_t* record = target.GetRecordBuffer();
      if (isUpdate) {
        if (!walkReadsTarget || target.KeyWalk != nullptr || record != target.RecordBuffer.data())
          records.GetCurrentRecord(cursor, record, true);
        try {
          // Every value from the row as it was read, before any is written.
          for (std::size_t i = 0; i < setCount; ++i) {
            if (compiledValues[i] != nullptr && record != nullptr) {
              setValues[i] = &compiledValues[i]->Evaluate(record);
            } else {
              values.push_back(EvaluateExpression(UpdateValues[i]->Value.get(), nullptr, this,
                                                  &TDataQuery::GetSourceColumnValue, Language(), Sort()));
              setValues[i] = values.back();
            }
          }
          for (std::size_t i = 0; i < setCount; ++i) WriteTargetValue(i, setValues[i], true, record, heldDefs[i]);
          freeValues();
          records.ModifyRecord(cursor, record);
        } catch (...) {
          freeValues();
          records.CancelRecord(cursor);
          throw;
        }
      } else {
        records.DeleteRecord(cursor, record);
      }
      run.Count();
      more = nextRow();
    }
    ahead.Release();
    progress.Final();
    run.End();
  } catch (...) {
    try {
      ahead.Release();
    } catch (...) {
      // The failure that brought us here is the one reported.
    }
    run.Fail();
    throw;
  }
}

void TDataQuery::ExecuteUpdate() { ChangeRows(true); }
void TDataQuery::ExecuteDelete() { ChangeRows(false); }

// ---- Definitions --------------------------------------------------------------------------------------

void TDataQuery::ExecuteCreateTable() {
  TNewTableDefinition def;
  for (std::size_t i = 0; i < CreateFields.size(); ++i) {
    CreateFields[i]->LoadFromFieldDef(static_cast<std::int16_t>(i + 1));
    def.Fields.push_back(FieldFromDefinition(*CreateFields[i]));
  }
  def.NoPrimaryIndex = CreateIndexes.empty();
  for (std::size_t i = 0; i < CreateIndexes.size(); ++i)
    FillIndexDescriptor(*CreateIndexes[i], def.Fields, false, def.Indexes[i]);
  def.SecondaryCount = CreateIndexes.empty() ? 0 : static_cast<int>(CreateIndexes.size() - 1);
  if (TextIndex) FillIndexDescriptor(*TextIndex, def.Fields, true, def.Indexes[kIndexSlotCount - 1]);
  def.LanguageId = LanguageIdValue;
  def.SortId = SortIdValue;
  def.TextParams.IncludeChars = IncludeChars;
  def.TextParams.SpaceChars = SpaceChars;
  def.TextParams.HasStopWords = StopWordsGiven;
  if (StopWordsGiven) def.TextParams.StopWords = StopWords;
  def.BlobBlockSize = static_cast<std::uint16_t>(BlobBlockSize);
  def.Description = Description;
  def.Password = Password;
  def.Encrypted = Encrypted;
  def.UserMinorVersion = static_cast<std::uint16_t>(UserMinorVersion);
  def.UserMajorVersion = static_cast<std::uint16_t>(UserMajorVersion);
  if (IfNotExists && ResultDirectory->TableExists(ResultTableName, InMemory)) return;
  TTableOps ops(*ResultDirectory, ResultTableName);
  ops.Exclusive = true;
  ops.InMemory = InMemory;
  ops.KeepOpen = false;
  ops.OwnedByStatement = false;
  ops.CreateTable(def);
}

void TDataQuery::ExecuteDropTable() {
  if (IfExists && !ResultDirectory->TableExists(ResultTableName, InMemory)) return;
  TTableOps ops(*ResultDirectory, ResultTableName);
  ops.Exclusive = true;
  ops.InMemory = InMemory;
  ops.DeleteTable();
}

namespace {

// Opens a definition statement's cursor exclusively and closes it again on
// every way out.
class TExclusiveOpen {
 public:
  explicit TExclusiveOpen(TDataCursor& cursor, bool inMemory) : cursor_(cursor) {
    cursor_.SetExclusive(true);
    cursor_.SetInMemory(inMemory);
    cursor_.SetKeepOpen(false);
    cursor_.SetOwnedByStatement(false);
    cursor_.Open();
  }
  ~TExclusiveOpen() {
    try {
      cursor_.Close();
    } catch (...) {
      // The statement's own outcome is what is reported.
    }
  }
  TExclusiveOpen(const TExclusiveOpen&) = delete;
  TExclusiveOpen& operator=(const TExclusiveOpen&) = delete;

 private:
  TDataCursor& cursor_;
};

}  // namespace

void TDataQuery::ExecuteCreateIndex() {
  if (CreateIndexes.empty() || ResultCursorRef == nullptr) RaiseSqlError("Index definition missing");
  TRecordServices& records = RequireRecordServices();
  TDataCursor& cursor = *ResultCursorRef;
  TExclusiveOpen open(cursor, InMemory);
  std::vector<TFieldDefinition> fields;
  for (std::uint16_t n = 1; n <= cursor.FieldCount(); ++n) {
    TFieldDefinition d;
    cursor.GetFieldDef(n, d);
    fields.push_back(d);
  }
  TCreateIndex& index = *CreateIndexes.front();
  TIndexDescriptor d;
  FillIndexDescriptor(index, fields, false, d);
  if (IfNotExists && records.IndexNameExists(cursor, index.IndexName)) return;
  records.AddIndex(cursor, d);
}

void TDataQuery::ExecuteDropIndex() {
  if (ResultCursorRef == nullptr) RaiseSqlError("Index name missing");
  TRecordServices& records = RequireRecordServices();
  TDataCursor& cursor = *ResultCursorRef;
  TExclusiveOpen open(cursor, InMemory);
  if (SameTextAscii(IndexName, "PRIMARY")) {
    if (IfExists && !cursor.Table()->HasPrimaryIndex()) return;
    records.DeleteIndex(cursor, "");
    return;
  }
  if (IfExists && !records.IndexNameExists(cursor, IndexName)) return;
  records.DeleteIndex(cursor, IndexName);
}

namespace {

std::vector<TFieldDefinition>::iterator FindColumn(std::vector<TFieldDefinition>& fields, const std::string& name) {
  const auto it = std::find_if(fields.begin(), fields.end(),
                               [&](const TFieldDefinition& f) { return SameTextAscii(f.FieldName.View(), name); });
  if (it == fields.end()) RaiseSqlError("Column " + name + " not found");
  return it;
}

// Moves the entry at from to position (1-based; beyond the end: the end).
void MoveField(std::vector<TFieldDefinition>& fields, std::size_t from, std::size_t position) {
  TFieldDefinition d = fields[from];
  fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(from));
  const std::size_t at = std::min(position - 1, fields.size());
  fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(at), d);
}

void Redefine(const TCreateField& c, TFieldDefinition& d) {
  const TExpToken* token = c.Column.get();
  if (token != nullptr && token->DataType != 0) {
    const TFieldDefinition typed = FieldFromDefinition(c);
    d.DataType = typed.DataType;
    d.SubType = typed.SubType;
    d.Size = typed.Size;
    d.Scale = typed.Scale;
  }
  if (!c.NewColumnName.empty()) d.FieldName.Assign(DefinedName(c.NewColumnName));
  if (c.DescriptionGiven) d.Description.Assign(c.Description.substr(0, 50));
  if (c.RequiredGiven) d.Required = c.Required ? 1 : 0;
  if (c.CharCaseGiven) d.CharCase = c.CharCase;
  if (c.DefaultGiven) d.DefaultValue.Assign(c.DefaultText.substr(0, 50));
  if (c.MinimumGiven) d.MinValue.Assign(c.MinimumText.substr(0, 50));
  if (c.MaximumGiven) d.MaxValue.Assign(c.MaximumText.substr(0, 50));
}

}  // namespace

void TDataQuery::ExecuteAlterTable() {
  TRecordServices& services = RequireRecordServices();
  if (ResultCursorRef == nullptr) RaiseSqlError("Table name missing");
  TDataCursor& cursor = *ResultCursorRef;
  TNewTableDefinition def;
  std::vector<TFieldDefinition>& fields = def.Fields;
  std::uint16_t highest = 0;
  bool hadPrimary = false;
  {
    cursor.SetPasswordCallback(&TDataQuery::DoSourceCallback, this);
    TExclusiveOpen open(cursor, InMemory);
    const TDataFile& data = cursor.Table()->DataFile();
    def.Encrypted = EncryptionGiven ? Encrypted : cursor.Table()->IsEncrypted();
    def.Password = EncryptionGiven ? Password : data.GetPassword();
    def.LanguageId = LanguageGiven ? LanguageIdValue : cursor.LocaleId();
    def.SortId = SortGiven ? SortIdValue : cursor.SortOrderId();
    def.BlobBlockSize = static_cast<std::uint16_t>(BlobBlockSizeGiven ? BlobBlockSize : data.GetBlobBlockSize());
    def.Description = DescriptionGiven ? Description : data.GetDescription();
    def.UserMajorVersion =
        static_cast<std::uint16_t>(UserMajorVersionGiven ? UserMajorVersion : data.GetUserMajorVersion());
    def.UserMinorVersion =
        static_cast<std::uint16_t>(UserMinorVersionGiven ? UserMinorVersion : data.GetUserMinorVersion());
    for (std::uint16_t n = 1; n <= cursor.FieldCount(); ++n) {
      TFieldDefinition d;
      cursor.GetFieldDef(n, d);
      highest = std::max(highest, d.FieldNo);
      fields.push_back(d);
    }
    const TIndexFile& index = cursor.Table()->IndexFile();
    hadPrimary = !index.GetNoPrimaryIndex();
    index.GetIndexDef(0, def.Indexes[0]);
    def.SecondaryCount = index.GetIndexCount();
    for (int slot = 1; slot <= def.SecondaryCount; ++slot) index.GetIndexDef(slot, def.Indexes[slot]);
    index.GetIndexDef(kIndexSlotCount - 1, def.Indexes[kIndexSlotCount - 1]);
  }
  cursor.SetPasswordCallback(nullptr, nullptr);
  // Column actions, in written order.
  for (auto& c : CreateFields) {
    if (c->AddColumn) {
      c->LoadFromFieldDef(static_cast<std::int16_t>(fields.size() + 1));
      TFieldDefinition d = FieldFromDefinition(*c);
      d.FieldNo = ++highest;
      fields.push_back(d);
      if (c->Position > 0 && static_cast<std::size_t>(c->Position) <= fields.size())
        MoveField(fields, fields.size() - 1, static_cast<std::size_t>(c->Position));
    } else if (c->RedefineColumn) {
      c->LoadFromFieldDef(0);
      const auto it = FindColumn(fields, c->ColumnName);
      c->FieldNumber = static_cast<std::int16_t>(it->FieldNo);
      Redefine(*c, *it);
      if (c->Position > 0)
        MoveField(fields, static_cast<std::size_t>(it - fields.begin()), static_cast<std::size_t>(c->Position));
    } else if (c->DropColumn) {
      c->LoadFromFieldDef(0);
      fields.erase(FindColumn(fields, c->ColumnName));
    }
  }
  // Primary-key actions.
  bool dropped = false;
  for (auto& k : CreateIndexes) {
    if (k->DropIndex) {
      def.Indexes[0] = ZeroIndexDescriptor();
      dropped = true;
    } else if (k->AddIndex || k->RedefineIndex) {
      if (k->AddIndex && hadPrimary && !dropped) RaiseSqlError("Cannot REDEFINE the primary key using the ADD keyword");
      FillIndexDescriptor(*k, fields, false, def.Indexes[0]);
    }
  }
  if (TextIndex) FillIndexDescriptor(*TextIndex, fields, true, def.Indexes[kIndexSlotCount - 1]);
  def.NoPrimaryIndex = def.Indexes[0].FieldCount == 0;
  if (StopWordsGiven) {
    def.TextParams.HasStopWords = true;
    def.TextParams.StopWords = StopWords;
    def.TextParams.SpaceChars = SpaceChars;
    def.TextParams.IncludeChars = IncludeChars;
  }
  def.LastRecordId = LastAutoInc;
  try {
    services.RestructureTable(cursor, def, NoBackup);
  } catch (const EKORVAXEngineError& e) {
    // A value the new column cannot take abandoned the restructure; it is
    // refused as INSERT and UPDATE refuse it.
    if (e.ErrorCode() != KORVAX_INVALIDFLDTYPE || e.ContextExtra().empty()) throw;
    RaiseSqlError("Type mismatch between column " + e.FieldName() + " and " + e.ContextExtra() +
                  " in ALTER TABLE statement");
  }
}

// ---- Transactions ---------------------------------------------------------------------------------------

void TDataQuery::ExecuteTransactionStatement() {
  TDataDirectory& directory = *Statement->Directory;
  const std::string name = directory.GetDatabaseName();
  switch (StatementKind) {
    case skStartTransaction:
      if (directory.InTransaction()) RaiseSqlError("Transaction already in progress for database '" + name + "'");
      directory.StartTransaction(false);
      return;
    case skRollback:
      if (!directory.InTransaction()) RaiseSqlError("Transaction not in progress for database '" + name + "'");
      directory.Rollback(false);
      return;
    default:
      if (!directory.InTransaction()) RaiseSqlError("Transaction not in progress for database '" + name + "'");
      directory.Commit(true, CommitFlush, false);
      return;
  }
}

}  // namespace korvax::sql
