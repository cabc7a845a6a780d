#include "components/korvax_cursor_calls.h"

#include <cstring>

#include "engine/library/sql_services.h"
#include "engine/sql/sql_engine_services.h"
#include "engine/table/data_cursor.h"

namespace korvax::components::cursor_calls {
namespace {

[[noreturn]] void NotAvailable(TDataCursor& cursor) {
  cursor.CheckResult(KORVAX_NOTINITIALIZED);
  throw std::logic_error("unreachable");
}

bool OnRecord(const TDataCursor& cursor) {
  return cursor.IsOpen() && cursor.Position() != 0 && !cursor.AtBeginning() && !cursor.AtEnd();
}

}  // namespace

EngineErrorCode GetCurrentRecord(TDataCursor& cursor, std::uint8_t* buffer, bool lock) {
  if (lock) NotAvailable(cursor);
  if (!OnRecord(cursor)) {
    if (buffer != nullptr) std::memset(buffer, 0, cursor.RecordBufferSize());
    return cursor.AtBeginning() || !cursor.IsOpen() ? KORVAX_BOF : KORVAX_EOF;
  }
  if (buffer != nullptr) std::memcpy(buffer, cursor.CurrentRecord(), cursor.RecordBufferSize());
  return 0;
}

int CompareBookmarks(TDataCursor& cursor, const std::uint8_t* a, const std::uint8_t* b) {
  if (cursor.IsNaturalOrder()) {
    std::int32_t x = 0, y = 0;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const int c = cursor.CompareKeys(a, b, cursor.GetKeySize());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

TIndexDescriptor GetIndexDef(TDataCursor& cursor, int number) {
  TIndexDescriptor d = ZeroIndexDescriptor();
  if (cursor.Table() == nullptr || number < 0 || number >= kIndexSlotCount) return d;
  cursor.Table()->IndexFile().GetIndexDef(number, d);
  return d;
}

TIndexDescriptor GetCurrentIndexDef(TDataCursor& cursor) {
  if (cursor.Table() == nullptr || cursor.IsNaturalOrder()) return ZeroIndexDescriptor();
  return GetIndexDef(cursor, cursor.IndexNumber);
}

int GetIndexCount(TDataCursor& cursor) { return cursor.IsOpen() ? cursor.GetIndexCount() : 0; }

bool HasNoPrimaryIndex(TDataCursor& cursor) {
  return cursor.Table() == nullptr || cursor.Table()->IndexFile().GetNoPrimaryIndex();
}

void ModifyRecord(TDataCursor& cursor, std::uint8_t*) { NotAvailable(cursor); }
void AppendRecord(TDataCursor& cursor, std::uint8_t*) { NotAvailable(cursor); }
void DeleteRecord(TDataCursor& cursor, std::uint8_t*) { NotAvailable(cursor); }
void CancelRecord(TDataCursor&) {}
void CloneCurrentRecord(TDataCursor& cursor, std::uint8_t* buffer) {
  if (GetCurrentRecord(cursor, buffer, false) != 0) cursor.InitRecord(buffer);
}

bool FindKey(TDataCursor& cursor, const std::uint8_t*, std::uint8_t*, std::int32_t, bool, std::int32_t) {
  NotAvailable(cursor);
}
void SetRange(TDataCursor& cursor, const std::uint8_t*, std::int32_t, const std::uint8_t*, std::int32_t) {
  NotAvailable(cursor);
}
void ResetRange(TDataCursor& cursor) { NotAvailable(cursor); }
EngineErrorCode SetToCursor(TDataCursor& cursor, TDataCursor&) { NotAvailable(cursor); }

void* AddTextFilter(TDataCursor& cursor, const std::string&, bool, bool) { NotAvailable(cursor); }
void* AddRecordFilter(TDataCursor& cursor, RecordFilterCallback, void*) { NotAvailable(cursor); }

void* AddConditionFilter(TDataCursor& cursor, ExpTree condition) {
  sql::TCursorFilterServices* services = sql::CursorFilterServices();
  if (services == nullptr) NotAvailable(cursor);
  return services->AddFilter(cursor, std::move(condition));
}

void ActivateFilter(TDataCursor& cursor, void* filter) {
  sql::TCursorFilterServices* services = sql::CursorFilterServices();
  if (services == nullptr) NotAvailable(cursor);
  services->ActivateFilter(cursor, filter);
}

void DeactivateFilter(TDataCursor& cursor, void*) { NotAvailable(cursor); }

void DropFilter(TDataCursor& cursor, void* filter) noexcept {
  if (filter == nullptr) return;
  sql::TCursorFilterServices* services = sql::CursorFilterServices();
  if (services == nullptr) return;
  try {
    services->DropFilter(cursor, filter);
  } catch (...) {
  }
}

}  // namespace korvax::components::cursor_calls
