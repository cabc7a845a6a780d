// The seams of the SQL engine towards the stages and layers that sit behind
// the statement driver:
//
// - TQueryProcessor binds and executes parsed queries (binding, join and
//   WHERE set-up, result set-up, execution).  The statement calls it in the
//   order its driver fixes; with no processor installed a local statement
//   can be prepared (parsed) but refuses to execute.
// - TTableServices gives the statement the table-engine operations it needs
//   beyond sessions and directories: transactions of a directory and the
//   cursor of a remote statement's result, read from the reply being
//   processed.  With none installed the statement installs the table
//   engine's own (table_services.h).
//
// - TCursorFilterServices gives the binder and the join walk the cursor
//   operations that the table engine offers beyond reading: expression
//   filters, the index test of a condition and the alternative field list
//   of a live result.  With none installed those operations raise engine
//   error 10758.
//
// - TRecordServices gives execution the record and index operations of a
//   cursor: appending, reading under a record lock, modifying, cancelling
//   and deleting records, auto-increment suppression, adding and deleting
//   indexes, and rewriting a table to new definitions.  With none installed
//   the data-changing statements, canned SELECT results, the index
//   statements and ALTER TABLE raise engine error 10758.
//
// All are process-wide, installed once before statements run (tests
// install doubles); they are not owned here.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "engine/library/exp_token.h"

namespace korvax {
class TDataCursor;
class TDataDirectory;
struct TFieldDefinition;
struct TIndexDescriptor;
struct TNewTableDefinition;
}  // namespace korvax

namespace korvax::sql {

class TDataQuery;

class TQueryProcessor {
 public:
  virtual ~TQueryProcessor() = default;
  // Binds one parsed query: opens its tables, resolves its names, sets its
  // result shape.  Raises 11949 for binding errors.
  virtual void Prepare(TDataQuery& query) = 0;
  // Runs one bound query; a SELECT leaves its result cursor in result (none
  // for the other kinds).  Sets the query's ExecutionTime and RowsAffected.
  virtual void Execute(TDataQuery& query, TDataCursor*& result) = 0;
  // Appends the rows of the UNION parts that follow query to its result
  // (removing duplicates unless UNION ALL), then sorts it by its ORDER BY.
  virtual void FinishUnion(TDataQuery& query) = 0;
  // Sub-select support for the expression evaluator.
  virtual bool ResolveColumnToken(TDataQuery& query, TExpToken& node) = 0;
  virtual void ApplySubQueryFilter(TDataQuery& query, TExpToken& condition) = 0;
  // Gives a source table's or a result's cursor back (closed and freed).
  virtual void FreeCursor(TDataCursor*& cursor) noexcept = 0;
  // Drops an engine filter from a cursor; nothing for a null handle.
  virtual void DropFilter(TDataCursor* cursor, void* filter) noexcept = 0;
};

class TTableServices {
 public:
  virtual ~TTableServices() = default;
  // Transactions of a directory; localOnly: no request to the server.
  virtual bool InTransaction(const TDataDirectory& directory) = 0;
  virtual void StartTransaction(TDataDirectory& directory, bool localOnly) = 0;
  virtual void Commit(TDataDirectory& directory, bool endTransaction, bool forceFlush,
                      bool localOnly) = 0;
  virtual void Rollback(TDataDirectory& directory, bool localOnly) = 0;
  // Creates a cursor on directory that the server has already opened for a
  // statement result, reads its handle, table name and open flags from the
  // session's current reply and opens it; then either completes its field
  // definitions locally (prepareFieldDefs) or, when readTableInfo is set,
  // reads its field and index definitions from the reply.  Owned by the
  // caller, who gives it back with FreeCursor.
  virtual TDataCursor* OpenRemoteResultCursor(TDataDirectory& directory, bool readTableInfo,
                                              bool prepareFieldDefs) = 0;
  // Reads position, record counts and current key from the current reply.
  virtual void ReadCursorState(TDataCursor& cursor) = 0;
  // Closes (without asking the server: the statement owns it there) and
  // frees the cursor; the reference ends null.
  virtual void FreeCursor(TDataCursor*& cursor) noexcept = 0;
};

class TCursorFilterServices {
 public:
  virtual ~TCursorFilterServices() = default;
  // Adds an expression filter with condition at the end of the cursor's
  // filter list, not yet active, and returns its handle.  The cursor takes
  // the tree.  At most 64 filters per cursor (9482).
  virtual void* AddFilter(TDataCursor& cursor, ExpTree condition) = 0;
  // AddFilter for a condition that OptimizeCondition rated on this cursor
  // just before, at level: the filter keeps that rating.
  virtual void* AddRatedFilter(TDataCursor& cursor, ExpTree condition, std::uint8_t /*level*/) {
    return AddFilter(cursor, std::move(condition));
  }
  virtual void ActivateFilter(TDataCursor& cursor, void* filter) = 0;
  // Replaces a filter's condition (10050 for a handle the cursor lacks).
  virtual void SetFilterExpression(TDataCursor& cursor, void* filter, ExpTree condition) = 0;
  // Drops one filter, or with null every filter of the cursor.
  virtual void DropFilter(TDataCursor& cursor, void* filter) = 0;
  // The level at which the cursor's indexes answer condition (0: none).
  virtual std::uint8_t OptimizeCondition(TDataCursor& cursor, TExpToken& condition) = 0;
  // A map of an integer field's values to its records, built once, that
  // answers equalities of the field like an index until dropped; false when
  // the cursor takes none.
  virtual bool AddTransientKeyIndex(TDataCursor& /*cursor*/, std::uint16_t /*field*/) { return false; }
  virtual void DropTransientKeyIndexes(TDataCursor& /*cursor*/) noexcept {}
  // Installs copies of defs as the cursor's alternative field list;
  // calculated fields get record space behind the stored record.
  virtual void SetFieldDefs(TDataCursor& cursor, const TFieldDefinition* defs, int count) = 0;
};

class TRecordServices {
 public:
  virtual ~TRecordServices() = default;
  // Appends the record in buffer (field values; the header is the
  // engine's); the cursor then stands on it.
  virtual void AppendRecord(TDataCursor& cursor, std::uint8_t* buffer) = 0;
  // Around the appends of one statement that appends many records through
  // the cursor; expected is how many it means to append (below 0: not
  // known).  EndAppends runs however the appends end, before the statement's
  // transaction does.
  virtual void BeginAppends(TDataCursor& /*cursor*/, std::int64_t /*expected*/) {}
  virtual void EndAppends(TDataCursor& /*cursor*/) {}
  // How many rows the statement may gather before it appends them with one
  // AppendRecords (1: each as it comes).
  virtual std::int32_t AppendsGathered(TDataCursor& /*cursor*/) { return 1; }
  // AppendRecord for each of count buffers in their order; appended counts
  // those done, also when one raises.
  virtual void AppendRecords(TDataCursor& cursor, std::uint8_t* const* buffers, std::int32_t count,
                             std::int32_t& appended) {
    for (appended = 0; appended < count; ++appended) AppendRecord(cursor, buffers[appended]);
  }
  // Reads the cursor's current record into buffer; with lock it is held
  // under a record lock until ModifyRecord or CancelRecord.
  virtual void GetCurrentRecord(TDataCursor& cursor, std::uint8_t* buffer, bool lock) = 0;
  // Writes the changed current record and releases its lock.
  virtual void ModifyRecord(TDataCursor& cursor, std::uint8_t* buffer) = 0;
  // Abandons an edit and releases the record lock.
  virtual void CancelRecord(TDataCursor& cursor) noexcept = 0;
  // Deletes the current record (its image in buffer).
  virtual void DeleteRecord(TDataCursor& cursor, std::uint8_t* buffer) = 0;
  // While set, appended records keep the auto-increment values given.
  virtual void SetSuppressAutoInc(TDataCursor& cursor, bool on) = 0;
  // Index statements on an open, exclusive cursor.
  virtual bool IndexNameExists(TDataCursor& cursor, std::string_view name) = 0;
  virtual void AddIndex(TDataCursor& cursor, const TIndexDescriptor& index) = 0;
  // An empty name deletes the primary index.
  virtual void DeleteIndex(TDataCursor& cursor, std::string_view name) = 0;
  // Rewrites the closed cursor's table to definition, keeping its records
  // (fields matched by field number); definition.LastRecordId -1 keeps the
  // last auto-increment value.  noBackup: no backup files are kept.
  virtual void RestructureTable(TDataCursor& cursor, TNewTableDefinition& definition, bool noBackup) = 0;
};

// Install, or with null remove, the process-wide seams.
void SetQueryProcessor(TQueryProcessor* processor) noexcept;
TQueryProcessor* QueryProcessor() noexcept;
void SetTableServices(TTableServices* services) noexcept;
TTableServices* TableServices() noexcept;
void SetCursorFilterServices(TCursorFilterServices* services) noexcept;
TCursorFilterServices* CursorFilterServices() noexcept;
// The installed filter services; engine error 10758 when there are none.
TCursorFilterServices& RequireCursorFilterServices();
void SetRecordServices(TRecordServices* services) noexcept;
TRecordServices* RecordServices() noexcept;
// The installed record services; engine error 10758 when there are none.
TRecordServices& RequireRecordServices();

}  // namespace korvax::sql
