/*
 * Turns the short calls of the datasets into TDataCursor calls and fills in the flags and unused
 * arguments that the engine's longer signatures ask for. Nothing is kept here between calls:
 * position, index, range and filters live in the cursor passed in. A filter travels as an untyped
 * pointer: one of the three Add functions returns it, and activating, deactivating and dropping
 * take it back together with the same cursor. What the cursor raises passes on to the caller,
 * except in DropFilter.
 */
#include "components/korvax_cursor_calls.h"

#include <cstring>

#include "engine/table/cursor/data_cursor.h"

namespace korvax::components::cursor_calls {
EngineErrorCode GetCurrentRecord(TDataCursor& cursor, std::uint8_t* buffer, bool lock) {
  return cursor.GetCurrentRecord(buffer, lock);
}

int CompareBookmarks(TDataCursor& cursor, const std::uint8_t* a, const std::uint8_t* b) {
  // Both pointers must address at least GetKeySize() bytes, because the copies take that many and
  // have no length to check.
  const std::size_t n = cursor.GetKeySize();
  return cursor.CompareBookmarks(std::vector<std::uint8_t>(a, a + n), std::vector<std::uint8_t>(b, b + n));
}

TIndexDescriptor GetIndexDef(TDataCursor& cursor, int number) {
  TIndexDescriptor d = ZeroIndexDescriptor();
  // The range is tested before the narrowing cast below: unchecked, 256 would become 0 and answer
  // with the primary index.
  if (!cursor.IsOpen() || number < 0 || number >= kIndexSlotCount) return d;
  cursor.GetIndexDef(static_cast<std::uint8_t>(number), d);
  return d;
}

TIndexDescriptor GetCurrentIndexDef(TDataCursor& cursor) {
  if (!cursor.IsOpen() || cursor.IsNaturalOrder()) return ZeroIndexDescriptor();
  return GetIndexDef(cursor, cursor.IndexNumber);
}

int GetIndexCount(TDataCursor& cursor) { return cursor.IsOpen() ? cursor.GetIndexCount() : 0; }

bool HasNoPrimaryIndex(TDataCursor& cursor) {
  return cursor.Table() == nullptr || cursor.Table()->IndexFile().GetNoPrimaryIndex();
}

void ModifyRecord(TDataCursor& cursor, std::uint8_t* buffer) { cursor.ModifyRecord(buffer, true, true); }
void AppendRecord(TDataCursor& cursor, std::uint8_t* buffer) { cursor.AppendRecord(buffer, true); }
void DeleteRecord(TDataCursor& cursor, std::uint8_t* buffer) { cursor.DeleteRecord(buffer, true); }
void CancelRecord(TDataCursor& cursor) { cursor.CancelRecord(); }
void CloneCurrentRecord(TDataCursor& cursor, std::uint8_t* buffer) {
  // When there is no record to copy, the buffer still becomes a valid empty record.
  if (cursor.CloneCurrentRecord(buffer) != 0) cursor.InitRecord(buffer);
}

bool FindKey(TDataCursor& cursor, const std::uint8_t* keyRecord, std::uint8_t* record, std::int32_t partialLength,
             bool partial, std::int32_t fieldCount) {
  // A partialLength given without partial is ignored and goes on as 0.
  return cursor.FindKey(false, keyRecord, fieldCount, false, partial ? partialLength : 0, record);
}

void SetRange(TDataCursor& cursor, const std::uint8_t* startKey, std::int32_t startCount, const std::uint8_t* endKey,
              std::int32_t endCount) {
  cursor.SetRange(false, startKey, startCount, endKey, endCount);
}

void ResetRange(TDataCursor& cursor) { cursor.ResetRange(); }
EngineErrorCode SetToCursor(TDataCursor& cursor, TDataCursor& other) { return cursor.SetToCursor(other); }

void* AddTextFilter(TDataCursor& cursor, const std::string& text, bool caseInsensitive, bool noPartialCompare) {
  return cursor.AddFilter(nullptr, text.c_str(), noPartialCompare, caseInsensitive, false, false, false, nullptr,
                          false, nullptr);
}

void* AddRecordFilter(TDataCursor& cursor, RecordFilterCallback accept, void* userData) {
  return cursor.AddFilter(userData, nullptr, false, false, false, false, false, accept, false, nullptr);
}

void* AddConditionFilter(TDataCursor& cursor, ExpTree condition) {
  // release() gives up ownership, so the tree is not freed when condition goes out of scope.
  return cursor.AddFilter(nullptr, nullptr, false, false, false, false, false, nullptr, true, condition.release());
}

void ActivateFilter(TDataCursor& cursor, void* filter) { cursor.ActivateFilter(static_cast<TFilter*>(filter)); }

void DeactivateFilter(TDataCursor& cursor, void* filter) { cursor.DeactivateFilter(static_cast<TFilter*>(filter)); }

void DropFilter(TDataCursor& cursor, void* filter) noexcept {
  // A closed cursor is passed over as well, so cleanup may run after the close.
  if (filter == nullptr || !cursor.IsOpen()) return;
  try {
    cursor.DropFilter(static_cast<TFilter*>(filter));
  } catch (...) {
  }
}

}  // namespace korvax::components::cursor_calls
