// The cursor operations that the expression evaluator of the engine library
// reaches through TCursorServices (engine/library/exp_services.h): record
// counts of sub-query results, the last auto-increment value of LASTAUTOINC
// and IDENT_CURRENT, and the text-index functions.
#pragma once

namespace korvax {

// Installs the table engine's services for the process unless services are
// installed already.  Called at engine start and by every new cursor, so that no
// evaluation over a cursor finds the services missing.  Thread-safe.
void InstallCursorServices() noexcept;

}  // namespace korvax
