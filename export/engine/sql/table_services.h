// The table engine behind the SQL engine's table seam (TTableServices in
// sql_engine_services.h): a directory's transactions, and the cursor of a
// remote statement's result built from the reply that describes it.
#pragma once

#include "engine/sql/sql_engine_services.h"

namespace korvax::sql {

// The process-wide adapter over TDataDirectory and TDataCursor.
TTableServices& TableEngineServices() noexcept;
// Installs the adapter unless services are installed already (a test's
// doubles stay).
void InstallTableEngineServices() noexcept;

}  // namespace korvax::sql
