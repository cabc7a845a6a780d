// TDataSession's kept result tables: the table of a temporary result left
// open, emptied, for the next temporary result of its directory (see
// data_session.h).
#include <algorithm>
#include <memory>

#include "engine/table/session/data_directory.h"
#include "engine/table/session/data_session.h"
#include "engine/table/session/data_table.h"

namespace korvax {

struct TDataSession::TKeptResultTable {
  TDataDirectory* Directory = nullptr;  // referenced while kept
  TDataTable* Table = nullptr;          // open under the keeper's use
};

void TDataSession::TKeptResultTableDelete::operator()(TKeptResultTable* kept) const noexcept { delete kept; }

bool TDataSession::KeepResultTable(TDataDirectory& directory, TDataTable& table,
                                   const TTableDefinition& definition) noexcept {
  // Kept only while its cursor's use is the one left.
  if (remote_ || directory.InTransaction() || table.UseCount() != 1 || !table.KeepableAsResult(definition))
    return false;
  try {
    TKeptResultTablePtr kept(new TKeptResultTable);
    kept->Directory = &directory;
    kept->Table = &table;
    keptResultTables_.reserve(kMaxKeptResultTables + 1);
    table.EmptyKeptResult();
    table.IncUseCount();
    directory.AddReference();
    keptResultTables_.push_back(std::move(kept));
  } catch (...) {
    return false;
  }
  if (keptResultTables_.size() > kMaxKeptResultTables) {
    TKeptResultTablePtr oldest = std::move(keptResultTables_.front());
    keptResultTables_.erase(keptResultTables_.begin());
    CloseKeptResultTable(*oldest);
  }
  return true;
}

TDataTable* TDataSession::TakeResultTable(TDataDirectory& directory, const TTableDefinition& definition) {
  // What a kept table may become: what it may have been.
  if (remote_ || directory.InTransaction() || !definition.Indexes.empty() || definition.HasTextIndex || definition.Header.Encrypted ||
      !definition.Header.Password.empty() ||
      std::any_of(definition.Fields.begin(), definition.Fields.end(),
                  [](const TFieldDefinition& d) { return d.DataType == ftBlob; }))
    return nullptr;
  // The most recently kept first.
  for (auto it = keptResultTables_.rbegin(); it != keptResultTables_.rend(); ++it) {
    if ((*it)->Directory != &directory) continue;
    TKeptResultTablePtr taken = std::move(*it);
    keptResultTables_.erase(std::next(it).base());
    TDataTable* table = taken->Table;
    if (table->UseCount() != 1 || !table->IsOpen() || table->InTransaction()) {
      CloseKeptResultTable(*taken);
      return nullptr;
    }
    try {
      table->RemakeOpenTable(definition);
    } catch (...) {
      CloseKeptResultTable(*taken);
      return nullptr;
    }
    // The caller's statement holds the directory from here.
    CloseDataDirectory(taken->Directory, true);
    return table;
  }
  return nullptr;
}

void TDataSession::CloseKeptResultTable(TKeptResultTable& kept) noexcept {
  try {
    // As the last cursor of a result closes it.
    kept.Directory->CloseTable(kept.Table, true, false, true);
  } catch (...) {
  }
  try {
    CloseDataDirectory(kept.Directory, true);
  } catch (...) {
  }
}

void TDataSession::CloseKeptResultTables(const TDataDirectory* directory) noexcept {
  for (std::size_t i = keptResultTables_.size(); i-- > 0;) {
    if (directory != nullptr && keptResultTables_[i]->Directory != directory) continue;
    TKeptResultTablePtr kept = std::move(keptResultTables_[i]);
    keptResultTables_.erase(keptResultTables_.begin() + static_cast<std::ptrdiff_t>(i));
    CloseKeptResultTable(*kept);
  }
}

}  // namespace korvax
