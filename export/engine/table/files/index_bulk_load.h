// Bulk load of an empty index slot from keys given in ascending order: every
// page is filled once, left to right and level by level, instead of one
// descent and insert per key.
#pragma once

#include <cstdint>

#include "engine/table/files/index_page.h"

namespace korvax {

class TIndexFile;

// Produces the key and value of entry i (0-based) of the ascending run.
using TBulkKeySource = void (*)(void* user, std::uint32_t i, std::uint8_t* key, std::uint32_t& value);

// Whether BulkLoadIndex can fill c's slot: the slot is empty and its leaves
// are not compressed.
bool CanBulkLoadIndex(const TIndexFile& f, const TIndexCursor& c);

// Fills c's empty slot with count entries from source, which must give them
// in the slot's order.  The tree holds the same entries as count inserts of
// them would; its root is set only once every page is built.
void BulkLoadIndex(TIndexFile& f, TIndexCursor& c, std::uint32_t count, TBulkKeySource source, void* user);

}  // namespace korvax
