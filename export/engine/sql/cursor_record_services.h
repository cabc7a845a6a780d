// The table engine's cursors behind the SQL engine's record seam
// (TRecordServices in sql_engine_services.h): appends, edits, deletes and
// index changes of the statements go to the cursor's own record and index
// operations, ALTER TABLE to the table restructure.
#pragma once

#include "engine/sql/sql_engine_services.h"

namespace korvax::sql {

// The process-wide adapter over TDataCursor.
TRecordServices& TableCursorRecordServices() noexcept;
// Installs the adapter unless services are installed already (a test's
// doubles stay).
void InstallTableCursorRecordServices() noexcept;

}  // namespace korvax::sql
