// TTableCursor: what a shared table, its file handlers and its directory
// need of a cursor.  The table cursor derives from it; tests use doubles.
//
// How a cursor works with its shared table:
// - open and close: TDataDirectory::OpenTable / CloseTable with
//   TableOptions(); the directory counts the cursors users see
//   (TCursorTableOptions::CountsAsUserCursor) in the table's OpenCount and
//   frees the table with its last use;
// - every read operation: TDataTable::BeginReadBracket first and
//   TDataTable::EndReadBracket on every way out (the latter releases the
//   table's read-for-read lock); record locks (TDataTable::LockRecord) are
//   taken inside such a bracket or under the write lock;
// - every change: TDataTable::WriteLockTable first, TDataTable::
//   WriteUnlockTable on every way out, the record lock inside it;
// - reads through the handlers pass the cursor: before a record, page or
//   block is read from disk (without strict change detection) the handler
//   calls SynchronizeTable / SyncWithTable, and a true answer means the
//   cursor re-synchronised and the operation starts again.
#pragma once

#include "engine/table/session/data_directory.h"
#include "engine/table/files/data_file_owner.h"
#include "engine/table/files/index_page.h"

namespace korvax {

class TTableCursor : public TIndexCursor, public TTableCursorLink {
 public:
  // The options the cursor opens its table with; fixed while it is open.
  virtual const TCursorTableOptions& TableOptions() const = 0;
  // The index pages ask the same question as the records and blocks.
  bool SyncWithTable() override { return SynchronizeTable(); }
};

}  // namespace korvax
