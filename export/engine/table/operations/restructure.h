// Changing a table's structure while keeping its records.
//
// TDataCursor::RestructureTable takes the whole new table (fields in their
// new order, each that continues a present field carrying that field's
// FieldNo; indexes naming fields by those numbers; header options; text-index
// parameters) and takes the cheapest of three ways:
//   - copy: the record layout changes (fields added, dropped, moved or
//     changed; block size, language, sort order or encryption): every record
//     is copied into a new table built beside the old one, which then takes
//     the old one's place;
//   - rebuild: only indexes or text-index parameters change: the changed
//     indexes are emptied and refilled in place, with a ".IBK" copy of the
//     index file as the way back;
//   - in place: only names, descriptions and header options change.
//
// Problems with single records go to the cursor's call-back slot 8 (Kind 8,
// Byte the problem kind, Text as below, First go-on, Second stop-asking, both
// in and out); progress to slot 7 (Number the percentage).  Slots are set
// with TDataCursor::SetServerCallback while the cursor is closed.
//
// Records are never lost silently: with no problem call-back installed, a
// record the copy could not write abandons the restructure with its error;
// an index rebuild that meets a repeated key of a unique index abandons and
// restores the index file (the record is never deleted).  Abandoning leaves
// data, index and blob files as they were.  The swap renames the old files
// to their backup names, then the new ones into place, and on a failure
// renames the old ones back, so the table's name always names one whole
// table; with no-backup (or in memory) the backups are deleted only once the
// new table is in place.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/table/cursor/data_cursor.h"
#include "engine/table/files/table_defs.h"

namespace korvax {

inline constexpr std::uint16_t kRestructureProgressSlot = 7;
inline constexpr std::uint16_t kRestructureProblemSlot = 8;

// Problem kinds (the call-back's Byte).
enum TRestructureProblem : std::uint8_t {
  rpOtherError = 0,      // text empty
  rpDuplicateKey = 1,    // text: the index name
  rpValidity = 2,        // text: the field name
  rpFieldDropped = 3,    // text: the dropped field's name
  rpConversion = 4,      // text: the present field's name
};

// Tests inject failures through a hook called at each step of the work:
// "target created", "record copied", "target finished", "backups made"
// (old files renamed, new ones not yet in place), "index emptied", "key
// inserted", "definitions".  A hook that throws stands for a failure there.
using TRestructureStepHook = void (*)(std::string_view step);
void SetRestructureStepHook(TRestructureStepHook hook) noexcept;

// The SQL engine's entry: the same as cursor.RestructureTable.
inline void RestructureTable(TDataCursor& cursor, TNewTableDefinition& definition, bool noBackup) {
  cursor.RestructureTable(definition, noBackup);
}

}  // namespace korvax
