// Start and end of the dataset components with the program: the session
// list and its "Default" session.  The table engine's module
// (InitializeTableEngine) starts before and ends after this one.
#pragma once

namespace korvax::components {

// Creates the session list and one session without owner, named "Default",
// which becomes the default session because it is the first.  Nothing when
// the list exists already.
void InitializeDatasetComponents();
// Frees the session list with every session, the default one last (which
// stops the engine when it is still started).
void FinalizeDatasetComponents();

}  // namespace korvax::components
