/*
 * Creates and frees the global session list; starting twice or ending twice does nothing the
 * second time.
 */
#include "components/components_module.h"

#include "components/korvax_session.h"
#include "components/password_dialog.h"

namespace korvax::components {

void InitializeDatasetComponents() {
  if (KORVAXSessions() != nullptr) return;
  InstallComponentDialogs();
  SetKORVAXSessions(new TKORVAXSessionList());
  auto* def = new TKORVAXSession(nullptr);  // owned by the list
  def->SetSessionName("Default");
}

void FinalizeDatasetComponents() {
  TKORVAXSessionList* list = KORVAXSessions();
  if (list == nullptr) return;
  // The global pointer is cleared after the delete, so KORVAXSessions() still returns the list
  // meanwhile.
  delete list;
  SetKORVAXSessions(nullptr);
}

}  // namespace korvax::components
