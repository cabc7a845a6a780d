/*
 * Passes each call of the SQL engine's filter interface on to the TDataCursor given with it. A
 * filter travels as an untyped handle: what AddFilter or AddRatedFilter returns comes back to the
 * later calls, where AsFilter restores its type. The adapter has no fields, so one static object
 * serves every cursor.
 */
#include "engine/sql/cursor_filter_services.h"

#include "engine/errors/engine_error.h"
#include "engine/table/cursor/data_cursor.h"

namespace korvax::sql {

namespace {

// The cast is unchecked, so the handle must be a TFilter pointer.
TFilter* AsFilter(void* handle) { return static_cast<TFilter*>(handle); }

class TTableCursorFilters final : public TCursorFilterServices {
 public:
  void* AddFilter(TDataCursor& cursor, ExpTree condition) override {
    // The tree comes typed and prepared; the cursor owns it from here on.
    TExpToken* tree = condition.release();
    return cursor.AddFilter(nullptr, nullptr, false, false, false, false, false, nullptr, true, tree);
  }
  void* AddRatedFilter(TDataCursor& cursor, ExpTree condition, std::uint8_t level) override {
    TExpToken* tree = condition.release();
    // The same call as in AddFilter, with level as an additional last argument.
    return cursor.AddFilter(nullptr, nullptr, false, false, false, false, false, nullptr, true, tree, level);
  }
  void ActivateFilter(TDataCursor& cursor, void* filter) override {
    cursor.ActivateFilter(AsFilter(filter));
  }
  void SetFilterExpression(TDataCursor& cursor, void* filter, ExpTree condition) override {
    // release() ends condition's ownership, so the replaced expression's tree is no longer freed
    // here.
    cursor.SetFilterExpression(condition.release(), AsFilter(filter));
  }
  void DropFilter(TDataCursor& cursor, void* filter) override {
    if (!cursor.IsOpen()) return;  // a closed cursor holds no filters
    cursor.DropFilter(AsFilter(filter));
  }
  std::uint8_t OptimizeCondition(TDataCursor& cursor, TExpToken& condition) override {
    return cursor.OptimizeCondition(condition, false, false);
  }
  bool AddTransientKeyIndex(TDataCursor& cursor, std::uint16_t field) override {
    return cursor.AddTransientKeyIndex(field);
  }
  void DropTransientKeyIndexes(TDataCursor& cursor) noexcept override { cursor.DropTransientKeyIndexes(); }
  // The live result's columns become the cursor's field list.
  void SetFieldDefs(TDataCursor& cursor, const TFieldDefinition* defs, int count) override {
    cursor.SetFieldDefs(count, defs);
  }
};

}  // namespace

TCursorFilterServices& TableCursorFilterServices() noexcept {
  // Made on the first call and kept, so the installed pointer stays valid.
  static TTableCursorFilters services;
  return services;
}

void InstallTableCursorFilterServices() noexcept {
  // The first services installed win; repeated calls change nothing.
  if (!CursorFilterServices()) SetCursorFilterServices(&TableCursorFilterServices());
}

}  // namespace korvax::sql
