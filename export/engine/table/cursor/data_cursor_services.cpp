/*
 * Adapts TDataCursor to the TCursorServices interface. Text calls go straight to the cursor, while
 * the record id and record count calls first pass a check that the cursor has a table. The class
 * keeps no state, so one instance serves the whole process.
 */
#include "engine/table/cursor/data_cursor_services.h"

#include "engine/errors/engine_error.h"
#include "engine/library/exp_services.h"
#include "engine/table/cursor/data_cursor.h"

namespace korvax {

namespace {

class TDataCursorServices final : public TCursorServices {
 public:
  // Gives null for a null object and for one that is not a TDataCursor.
  TDataCursor* AsCursor(TEngineObject* object) override {
    return dynamic_cast<TDataCursor*>(object);
  }

  bool TextSearch(TDataCursor& cursor, std::uint16_t field, const char* search, std::int32_t searchLength,
                  const char* text, std::int32_t textLength) override {
    return cursor.TextSearch(field, search, searchLength, text, textLength);
  }
  std::int32_t TextOccurs(TDataCursor& cursor, std::uint16_t field, const char* search,
                          std::int32_t searchLength, const char* text, std::int32_t textLength) override {
    return cursor.TextOccurs(field, search, searchLength, text, textLength);
  }

  std::int32_t GetLastRecordId(TDataCursor& cursor) override {
    TDataTable* table = RequireTable(cursor);
    return static_cast<std::int32_t>(table->DataFile().GetLastRecordId());
  }

  std::int32_t GetRecordCount(TDataCursor& cursor) override {
    // Called only for its check: a cursor without a table raises KORVAX_NOCURRREC before the count
    // is asked for.
    RequireTable(cursor);
    return cursor.GetRecordCount();
  }

 private:
  static TDataTable* RequireTable(TDataCursor& cursor) {
    TDataTable* table = cursor.Table();
    if (!table)
      RaiseEngineError(KORVAX_NOCURRREC, {}, {}, cursor.GetDatabaseName(), cursor.TableName());
    return table;
  }
};

}  // namespace

void InstallCursorServices() noexcept {
  // Static, because the registered pointer must outlive this call.
  static TDataCursorServices services;
  // Services installed by someone else (a test's doubles) stay.
  if (!CursorServices()) SetCursorServices(&services);
}

}  // namespace korvax
