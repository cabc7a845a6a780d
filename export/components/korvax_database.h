// The database component: one database directory of a session (a local
// folder, the in-memory database, or a database of a remote server).
//
// Connecting opens the engine's TDataDirectory of the folder in the
// session's engine session, or, with HandleShared, shares the directory of
// a connected database of the same name.  Every connected database holds
// one counted reference of its directory, shared or not, so the directory
// goes only with the last database (or SQL statement) that uses it, in any
// order of disconnecting.  The transaction belongs to the directory: every
// database component on the same folder of a session shares it.
//
// Datasets register while they are open (RegisterDataSet) and are closed,
// the last registered first, when the database disconnects.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "classlib/component.h"
#include "components/korvax_session.h"

namespace korvax {
class TDataDirectory;
}

namespace korvax::components {

// A dataset as its database sees it: Disconnect closes it (and so ends its
// registration).
class TDatabaseDataSet {
 public:
  virtual ~TDatabaseDataSet() = default;
  virtual void Disconnect() = 0;
};

class TKORVAXDatabase : public classlib::TComponent, public TSessionNameClient {
 public:
  using TNotifyEvent = classlib::TMethod<void(TKORVAXDatabase& sender)>;

  // Linked to the session that claimed it while it joined its owner, else
  // to the owner when that is a session, else to the default session.
  explicit TKORVAXDatabase(classlib::TComponent* owner);
  // Disconnects, leaves its session.
  ~TKORVAXDatabase() override;

  std::string EngineVersion() const { return TKORVAXSession::kEngineVersion; }
  void SetEngineVersion(const std::string&) {}

  std::string ClassName() const override { return "TKORVAXDatabase"; }
  // EngineVersion, Connected, DatabaseName, Directory, RemoteDatabase,
  // HandleShared, KeepConnection, SessionName, BeforeConnect.
  void GetPublishedProperties(classlib::TPropertyList& list) override;

  bool Connected() const noexcept { return directory_ != nullptr; }
  void SetConnected(bool value);
  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }

  const std::string& DatabaseName() const noexcept { return databaseName_; }
  void SetDatabaseName(const std::string& name);
  const std::string& Directory() const noexcept { return directoryName_; }
  void SetDirectory(const std::string& folder);
  const std::string& RemoteDatabase() const noexcept { return remoteDatabase_; }
  void SetRemoteDatabase(const std::string& name);
  bool HandleShared() const noexcept { return handleShared_; }
  void SetHandleShared(bool on) noexcept { handleShared_ = on; }
  bool KeepConnection() const noexcept { return keepConnection_; }
  void SetKeepConnection(bool on);
  const std::string& SessionName() const noexcept override { return sessionName_; }
  void SetSessionName(const std::string& name) override;
  TNotifyEvent BeforeConnect;

  TKORVAXSession* Session() const noexcept { return session_; }
  // The open directory; null while disconnected.
  korvax::TDataDirectory* Handle() const noexcept { return directory_; }
  bool Temporary() const noexcept { return temporary_; }
  // The directory belongs to another database component (HandleShared).
  bool Borrowed() const noexcept { return borrowed_; }
  int UseCount() const noexcept { return useCount_; }
  bool InTransaction() const;

  // ---- Transactions -------------------------------------------------------------
  virtual void Commit(bool forceFlush);
  virtual void Rollback();
  virtual void StartTransaction();

  // ---- Datasets -----------------------------------------------------------------
  void RegisterDataSet(TDatabaseDataSet* dataSet);
  void UnregisterDataSet(TDatabaseDataSet* dataSet);
  int DataSetCount() const noexcept { return static_cast<int>(dataSets_.size()); }
  // Disconnects every registered dataset, the last first.
  void CloseDataSets();

  // Finds the session named by SessionName (raising "Session name %s is not
  // valid." with raiseWhenMissing) and moves to it; checks the name again;
  // with raiseWhenMissing the session is activated.
  void SetSessionLink(bool raiseWhenMissing);
  // "Database name %s already exists." unless the other database of that
  // name and this one both share handles; a temporary unused one is freed.
  void CheckDatabaseName(const std::string& name);

 protected:
  void Notification(classlib::TComponent* component, classlib::TOperation operation) override;
  void Loaded() override;

 private:
  friend class TKORVAXSession;
  void OpenDirectory();
  void CloseDirectory();
  void LinkTo(TKORVAXSession* session);
  void CheckDisconnected() const;
  void CheckConnectedForTransaction() const;

  std::vector<TDatabaseDataSet*> dataSets_;
  bool keepConnection_ = true;
  bool temporary_ = false;
  bool streamedConnected_ = false;
  bool borrowed_ = false;
  bool handleShared_ = false;
  int useCount_ = 0;
  korvax::TDataDirectory* directory_ = nullptr;
  TKORVAXSession* session_ = nullptr;
  // Set while joining the owner by an automatic session of that owner.
  TKORVAXSession* claimedBy_ = nullptr;
  std::string sessionName_;
  std::string databaseName_;
  std::string directoryName_;
  std::string remoteDatabase_;
};

}  // namespace korvax::components
