/*
 * Drives the decoders over one in-memory image, with nested handlers for the database, each table
 * step and each cell, so that a jet::Error ends just its own part and damage in one place does not
 * hide the rest.
 */
#include "jet_fuzz_entry.h"

#include <vector>

#include "jet/checker.h"
#include "jet/database.h"
#include "jet/jet_error.h"

namespace jet {

int JetFuzzOneInput(const uint8_t* data, size_t size) {
  // Bound the work per input: a Jet file of this size is plenty for decoders.
  if (size > (size_t(1) << 22)) return 0;
  std::vector<uint8_t> image(data, data + size);
  try {
    Database db(image);
    for (const TableInfo& t : db.Tables()) {
      try {
        db.CheckStructures(t.name);
      } catch (const Error&) {
      }
      // Runs even when CheckStructures raised, so rows are also decoded for tables the checker
      // refuses.
      try {
        TableDef def = db.Definition(t);
        db.ScanRows(def, [&](const StoredRow& r) {
          for (size_t k = 0; k < def.columns.size(); ++k) {
            try {
              db.CellValue(def.columns[k], r.cells[k]);
            } catch (const Error&) {
            }
          }
        });
      } catch (const Error&) {
      }
    }
    CheckDatabase(db);
  } catch (const Error&) {
  }
  return 0;
}

}  // namespace jet
