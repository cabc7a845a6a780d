#include "engine/sql/table_services.h"

#include <memory>

#include "engine/errors/engine_error.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/session/data_directory.h"

namespace korvax::sql {

namespace {

class TTableEngineServices final : public TTableServices {
 public:
  bool InTransaction(const TDataDirectory& directory) override { return directory.InTransaction(); }
  void StartTransaction(TDataDirectory& directory, bool localOnly) override {
    directory.StartTransaction(localOnly);
  }
  void Commit(TDataDirectory& directory, bool endTransaction, bool forceFlush, bool localOnly) override {
    directory.Commit(endTransaction, forceFlush, localOnly);
  }
  void Rollback(TDataDirectory& directory, bool localOnly) override { directory.Rollback(localOnly); }

  TDataCursor* OpenRemoteResultCursor(TDataDirectory& directory, bool readTableInfo,
                                      bool prepareFieldDefs) override {
    // The server made the cursor: no create request, and the statement
    // frees it, not the cursor.
    auto cursor = std::make_unique<TDataCursor>(directory, true);
    cursor->ReadCursorInfo();
    // The statement owns its result and the dataset that shows it leaves it
    // alone; a result said to belong to nobody would be freed twice.
    if (!cursor->TableOptions().OwnedByStatement) {
      // Refused without a free request: the reply of the statement request
      // is still being read, and the server keeps what it made.
      cursor->SetOwnedByStatement(true);
      cursor->CheckResult(KORVAX_UNCOMPRESS);
    }
    cursor->OpenFromReply();
    if (prepareFieldDefs) {
      cursor->PrepareFieldDefs();
    } else if (readTableInfo) {
      cursor->ReadTableInfo();
    }
    return cursor.release();
  }

  void ReadCursorState(TDataCursor& cursor) override { cursor.ReadCursorState(); }

  void FreeCursor(TDataCursor*& cursor) noexcept override {
    if (cursor == nullptr) return;
    try {
      cursor->Close(true);
    } catch (...) {
      // The cursor goes all the same.
    }
    delete cursor;
    cursor = nullptr;
  }
};

}  // namespace

TTableServices& TableEngineServices() noexcept {
  static TTableEngineServices services;
  return services;
}

void InstallTableEngineServices() noexcept {
  if (!TableServices()) SetTableServices(&TableEngineServices());
}

}  // namespace korvax::sql
