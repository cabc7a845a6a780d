// The table engine's cursors behind the SQL engine's filter seam
// (TCursorFilterServices in sql_engine_services.h): WHERE and join
// conditions become cursor filters, the binder's index test is the cursor's
// rating of a condition.
#pragma once

#include "engine/sql/sql_engine_services.h"

namespace korvax::sql {

// The process-wide adapter over TDataCursor.
TCursorFilterServices& TableCursorFilterServices() noexcept;
// Installs the adapter unless services are installed already (a test's
// doubles stay).
void InstallTableCursorFilterServices() noexcept;

}  // namespace korvax::sql
