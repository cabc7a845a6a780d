/*
 * Picks a directory's display name by session mode.
 */
#include "engine/table/data_directory.h"

#include "engine/table/data_session.h"

namespace korvax {

std::string TDataDirectory::GetDatabaseName() const {
  // A null session falls through to the path.
  if (session_ != nullptr && (session_->Remote() || session_->ServerMode())) return databaseName_;
  return path_;
}

}  // namespace korvax
