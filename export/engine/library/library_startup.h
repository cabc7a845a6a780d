// Start and stop of the engine library: the process-wide objects that the
// engine's start creates and its stop frees.
//
// InitializeEngineLibrary, in this order: the RunningOnWindows95 flag, the
// expression token pool (256 idle tokens at most), the records-bitmap pool
// (64), the character-map cache and the file registry.
// FinalizeEngineLibrary frees them in the opposite order: the file registry
// (with every file object still registered), the character-map cache, the
// bitmap pool, the token pool.
//
// Called by the engine's start and stop from one thread; a second
// Initialize without a Finalize in between keeps the existing objects.  The
// pair may run again after a stop.
#pragma once

namespace korvax {

void InitializeEngineLibrary();
void FinalizeEngineLibrary();

}  // namespace korvax
