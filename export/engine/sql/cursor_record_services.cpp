#include "engine/sql/cursor_record_services.h"

#include "engine/errors/engine_error.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/operations/restructure.h"

namespace korvax::sql {

namespace {

class TTableCursorRecords final : public TRecordServices {
 public:
  // Not repositioned: a statement never reads the row it appended through
  // the cursor it appended it with (a result is walked from its First), so
  // the cursor need not be moved onto it and its record read back.
  void AppendRecord(TDataCursor& cursor, std::uint8_t* buffer) override { cursor.AppendRecord(buffer, false); }
  void BeginAppends(TDataCursor& cursor, std::int64_t expected) override { cursor.BeginAppends(expected); }
  void EndAppends(TDataCursor& cursor) override { cursor.EndAppends(); }
  std::int32_t AppendsGathered(TDataCursor& cursor) override { return cursor.AppendsGathered(); }
  void AppendRecords(TDataCursor& cursor, std::uint8_t* const* buffers, std::int32_t count,
                     std::int32_t& appended) override {
    cursor.AppendRecords(buffers, count, false, appended);
  }
  void GetCurrentRecord(TDataCursor& cursor, std::uint8_t* buffer, bool lock) override {
    cursor.CheckResult(cursor.GetCurrentRecord(buffer, lock));
  }
  // Not repositioned: the cursor stays where the walk stood, so a changed key
  // cannot move it past records still to be visited.
  void ModifyRecord(TDataCursor& cursor, std::uint8_t* buffer) override { cursor.ModifyRecord(buffer, true, false); }
  void CancelRecord(TDataCursor& cursor) noexcept override {
    try {
      cursor.CancelRecord();
    } catch (...) {
      // The failure that ended the edit is the one reported.
    }
  }
  // The walk moves on from the deleted record with the next read.
  void DeleteRecord(TDataCursor& cursor, std::uint8_t* buffer) override { cursor.DeleteRecord(buffer, false); }
  void SetSuppressAutoInc(TDataCursor& cursor, bool on) override { cursor.SetSuppressAutoInc(on); }
  bool IndexNameExists(TDataCursor& cursor, std::string_view name) override { return cursor.IndexNameExists(name); }
  void AddIndex(TDataCursor& cursor, const TIndexDescriptor& index) override { cursor.AddIndex(index, false); }
  void DeleteIndex(TDataCursor& cursor, std::string_view name) override {
    if (name.empty()) {
      cursor.DeleteIndexByNumber(0);
    } else {
      cursor.DeleteIndex(name);
    }
  }
  void RestructureTable(TDataCursor& cursor, TNewTableDefinition& definition, bool noBackup) override {
    korvax::RestructureTable(cursor, definition, noBackup);
  }
};

}  // namespace

TRecordServices& TableCursorRecordServices() noexcept {
  static TTableCursorRecords services;
  return services;
}

void InstallTableCursorRecordServices() noexcept {
  if (!RecordServices()) SetRecordServices(&TableCursorRecordServices());
}

}  // namespace korvax::sql
