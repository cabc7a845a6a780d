// The cursor operations the datasets use beyond navigation and field
// access, gathered in one place: record reads with and without a lock,
// record writes, bookmark comparison, index descriptors, key searches,
// ranges and filters, in the forms the datasets use.
#pragma once

#include <cstdint>
#include <string>

#include "engine/errors/engine_error.h"
#include "engine/errors/korvax_engine_error.h"
#include "engine/library/exp_token.h"
#include "engine/table/cursor/cursor_filter.h"
#include "engine/table/files/index_file.h"

namespace korvax {
class TDataCursor;
}

namespace korvax::components::cursor_calls {

// Runs a cursor call that may raise an engine error and answers its code
// (0 when it returned normally); exceptions that are no std::exception pass on.
template <typename F>
EngineErrorCode Guarded(F&& call) {
  try {
    return call();
  } catch (const std::exception& e) {
    return GetEngineErrorCode(e);
  }
}

// 0 and the current record copied into buffer; KORVAX_BOF or KORVAX_EOF when
// the cursor stands on no record.  With lock the record is locked for an
// edit.
EngineErrorCode GetCurrentRecord(TDataCursor& cursor, std::uint8_t* buffer, bool lock);
// Order of two bookmarks of the cursor: record numbers in natural order,
// key images otherwise.
int CompareBookmarks(TDataCursor& cursor, const std::uint8_t* a, const std::uint8_t* b);

// The descriptor of index number (0 primary, 1..30 secondary); a zero
// descriptor for natural order or an empty slot.
TIndexDescriptor GetIndexDef(TDataCursor& cursor, int number);
// The descriptor of the cursor's current index.
TIndexDescriptor GetCurrentIndexDef(TDataCursor& cursor);
int GetIndexCount(TDataCursor& cursor);
bool HasNoPrimaryIndex(TDataCursor& cursor);

// Record changes; each releases the record lock it ends.
void ModifyRecord(TDataCursor& cursor, std::uint8_t* buffer);
void AppendRecord(TDataCursor& cursor, std::uint8_t* buffer);
void DeleteRecord(TDataCursor& cursor, std::uint8_t* buffer);
void CancelRecord(TDataCursor& cursor);
// The current record as the start of a new one.
void CloneCurrentRecord(TDataCursor& cursor, std::uint8_t* buffer);

// Key searches and ranges on the current index; keys are given as records
// (a null bound leaves that side open).
bool FindKey(TDataCursor& cursor, const std::uint8_t* keyRecord, std::uint8_t* record,
             std::int32_t partialLength, bool partial, std::int32_t fieldCount);
void SetRange(TDataCursor& cursor, const std::uint8_t* startKey, std::int32_t startCount,
              const std::uint8_t* endKey, std::int32_t endCount);
void ResetRange(TDataCursor& cursor);
EngineErrorCode SetToCursor(TDataCursor& cursor, TDataCursor& other);

// Filters.  A record filter asks accept(userData, cursor, record, number)
// for each record.
using RecordFilterCallback = FilterRecordCallback;
void* AddTextFilter(TDataCursor& cursor, const std::string& text, bool caseInsensitive,
                    bool noPartialCompare);
void* AddRecordFilter(TDataCursor& cursor, RecordFilterCallback accept, void* userData);
void* AddConditionFilter(TDataCursor& cursor, ExpTree condition);
void ActivateFilter(TDataCursor& cursor, void* filter);
void DeactivateFilter(TDataCursor& cursor, void* filter);
// Drops one filter; nothing for null.  Never raises (used on cleanup paths).
void DropFilter(TDataCursor& cursor, void* filter) noexcept;

}  // namespace korvax::components::cursor_calls
