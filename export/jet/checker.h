// Structural check of a Jet 4.0 file, run by the tests after every write and
// usable as a debug aid.  It checks what neither mdbtools nor mdb-reader look
// at:
//   - data pages: offsets descending inside the page, free_space equal to the
//     gap between offset table and lowest row;
//   - ownership: every page an owned map lists is a data page of that table,
//     no page has two owners, every used data page carrying a table's TDEF
//     pointer is in that table's owned map, long-value rows lie on LVAL pages
//     of their column's map;
//   - the global map: every page in use is marked used;
//   - counters: TDEF row count equal to the live rows, last autonumber not
//     below the largest value;
//   - indexes: entries in strictly ascending byte order, exactly one per live
//     row, each pointing at a live row, keys equal to the row's key where this
//     layer can compute keys, tree pages in the index's map.
#pragma once

#include <string>
#include <vector>

#include "jet/database.h"

namespace jet {

// Problems found, one line each; empty when the file is sound.
std::vector<std::string> CheckDatabase(const Database& db);

}  // namespace jet
