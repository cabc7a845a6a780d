/*
 * Ties one engine data directory to a session and to the datasets that use it. The link to the
 * session is made in the constructor and can move later by name; connecting settles that link
 * again, activates the session and then opens or shares a directory, whose pointer alone decides
 * whether the database counts as connected. Disconnecting runs the other way: datasets first, then
 * the directory. Most settings are refused while connected, and transactions pass to the directory
 * after a check of its state. While properties are being read from a stored form, values are only
 * noted, and Loaded acts on them.
 */
#include "components/korvax_database.h"

#include <algorithm>

#include "classlib/db_errors.h"
#include "classlib/filer.h"
#include "components/korvax_common.h"
#include "engine/library/path_routines.h"
#include "engine/table/session/data_directory.h"
#include "engine/table/session/data_session.h"

namespace korvax::components {
namespace {

using classlib::DatabaseError;
using classlib::DatabaseErrorFmt;
using classlib::SameText;

// Strips blanks only, not tabs, from both ends. For " a b " the first non-blank is at 1 and the
// last at 3, so 3 characters from 1 give "a b"; a text of blanks only gives an empty one.
std::string TrimBlanks(const std::string& s) {
  const std::size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

}  // namespace

TKORVAXDatabase::TKORVAXDatabase(classlib::TComponent* owner) : TComponent(owner) {
  AnnounceInsertion();  // an automatic session of the owner may claim it
  TKORVAXSession* session = claimedBy_;
  // The claim counts only for the announcement just made, so it is taken over and cleared at once.
  claimedBy_ = nullptr;
  if (session == nullptr) session = dynamic_cast<TKORVAXSession*>(owner);
  if (session == nullptr) session = DefaultKORVAXSession();
  if (session != nullptr) {
    sessionName_ = session->SessionName();
    LinkTo(session);
  }
}

TKORVAXDatabase::~TKORVAXDatabase() {
  Destroying();
  try {
    CloseDirectory();
  } catch (...) {
    // Nothing can be reported from here; the directory reference is gone.
  }
  if (session_ != nullptr) {
    TKORVAXSession* session = session_;
    // Cleared before the session is told, so code reached from RemoveDatabase already finds this
    // database unlinked.
    session_ = nullptr;
    RemoveFreeNotification(session);
    session->RemoveDatabase(this);
  }
  dataSets_.clear();
}

void TKORVAXDatabase::LinkTo(TKORVAXSession* session) {
  if (session == session_) return;
  if (session_ != nullptr) {
    TKORVAXSession* old = session_;
    RemoveFreeNotification(old);
    old->RemoveDatabase(this);
  }
  session_ = session;
  if (session_ != nullptr) {
    FreeNotification(session_);
    session_->AddDatabase(this);
  }
}

void TKORVAXDatabase::Notification(classlib::TComponent* component, classlib::TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation != classlib::opRemove || component != session_ || session_ == nullptr) return;
  // The directory has to go while the session still exists, because CloseDirectory closes it
  // through the session's engine handle.
  CloseDirectory();
  if (!session_->IsDefault() && DefaultKORVAXSession() != nullptr) {
    SetSessionName(std::string());  // links to the default session
    // SetSessionName stops early when the stored name is already empty, and only stores it during
    // loading. The link then still points at the session being removed and is moved here directly.
    if (session_ == component) LinkTo(DefaultKORVAXSession());
  } else {
    TKORVAXSession* old = session_;
    session_ = nullptr;
    old->RemoveDatabase(this);
  }
}

void TKORVAXDatabase::Loaded() {
  TComponent::Loaded();
  // A stored Connected is acted on only now, when the names and folders it depends on have been
  // read, whatever their order in the stored form.
  if (streamedConnected_) {
    streamedConnected_ = false;
    SetConnected(true);
  } else {
    SetSessionLink(false);
  }
}

// ---- Properties -------------------------------------------------------------------------

void TKORVAXDatabase::CheckDisconnected() const {
  if (Connected()) DatabaseError(SDatabaseOpen);
}

void TKORVAXDatabase::SetConnected(bool value) {
  if (HasState(classlib::csReading)) {
    streamedConnected_ = value;
    return;
  }
  if (value)
    OpenDirectory();
  else
    CloseDirectory();
}

void TKORVAXDatabase::SetDatabaseName(const std::string& name) {
  if (HasState(classlib::csReading)) {
    databaseName_ = name;
    return;
  }
  // Tested before CheckDisconnected, so assigning the same name to an open database is no error.
  if (name == databaseName_) return;
  CheckDisconnected();
  // Only a temporary database may carry a folder path as its name.
  if (!name.empty() && IsPathName(name) && !temporary_) DatabaseErrorFmt(SInvalidDatabaseName, name);
  CheckDatabaseName(name);
  databaseName_ = name;
}

void TKORVAXDatabase::SetDirectory(const std::string& folder) {
  CheckDisconnected();
  directoryName_ = folder;
}

void TKORVAXDatabase::SetRemoteDatabase(const std::string& name) {
  CheckDisconnected();
  remoteDatabase_ = name;
}

void TKORVAXDatabase::SetKeepConnection(bool on) {
  if (on == keepConnection_) return;
  keepConnection_ = on;
  // With no user left there is nobody whose release would close the connection later, so it is
  // closed now.
  if (!on && useCount_ == 0) Close();
}

void TKORVAXDatabase::SetSessionName(const std::string& name) {
  if (HasState(classlib::csReading)) {
    sessionName_ = name;
    return;
  }
  // Comes before the comparison, so even the unchanged name is refused while connected, unlike in
  // SetDatabaseName.
  CheckDisconnected();
  if (name == sessionName_) return;
  sessionName_ = name;
  SetSessionLink(false);
}

void TKORVAXDatabase::SetSessionLink(bool raiseWhenMissing) {
  TKORVAXSessionList* list = KORVAXSessions();
  TKORVAXSession* session = nullptr;
  if (list != nullptr)
    session = raiseWhenMissing ? list->GetSession(sessionName_) : list->FindSession(sessionName_);
  // When the session is not found and nothing is raised, the present link stays.
  if (session != nullptr && session != session_) LinkTo(session);
  try {
    // The name was checked against the former session and may be taken in the new one. In that
    // case it is cleared before the error goes on, so no duplicate stays behind.
    CheckDatabaseName(databaseName_);
  } catch (...) {
    databaseName_.clear();
    throw;
  }
  if (raiseWhenMissing && session_ != nullptr) session_->SetActive(true);
}

void TKORVAXDatabase::CheckDatabaseName(const std::string& name) {
  if (name.empty() || session_ == nullptr) return;
  TKORVAXDatabase* other = session_->FindDatabase(name);
  if (other == nullptr || other == this) return;
  if (other->temporary_ && other->useCount_ == 0) {
    // A temporary database without users only occupies the name. Its destructor takes it out of
    // the session's list, which frees the name for this one.
    delete other;
    return;
  }
  if (!(other->handleShared_ && handleShared_)) DatabaseErrorFmt(SDuplicateDatabaseName, name);
}

bool TKORVAXDatabase::InTransaction() const {
  return directory_ != nullptr && directory_->InTransaction();
}

// ---- Connecting ----------------------------------------------------------------------------

void TKORVAXDatabase::OpenDirectory() {
  if (Connected()) return;
  // Runs before the checks below, so a handler can still supply the database name, the folder or
  // the session name.
  if (BeforeConnect) BeforeConnect(*this);
  if (databaseName_.empty() && !temporary_) DatabaseError(SDatabaseNameMissing);
  // Raises for an unknown session and activates the one found, which the engine handle used below
  // depends on.
  SetSessionLink(true);
  if (session_ == nullptr) DatabaseErrorFmt(SInvalidSessionName, sessionName_);
  // The lock covers both the search for a directory to share and the opening of a new one. Each
  // way out, including the early return and the exception, has to leave it.
  session_->EnterSessionLock();
  try {
    if (handleShared_) {
      for (int i = 0; i < session_->DatabaseCount(); ++i) {
        TKORVAXDatabase* db = session_->Databases(i);
        if (db != this && db->Connected() && db->handleShared_ &&
            SameText(db->databaseName_, databaseName_)) {
          // The shared directory is counted for this database too, so it
          // outlives whichever of the two disconnects first.
          db->directory_->AddReference();
          directory_ = db->directory_;
          borrowed_ = true;
          session_->LeaveSessionLock();
          return;
        }
      }
    }
    korvax::TDataSession* engine = session_->Handle();
    if (engine->Remote()) {
      directory_ = engine->OpenDataDirectory(korvax::TrimBackslashes(TrimBlanks(remoteDatabase_)),
                                             std::string(), false);
    } else {
      // A path such as "C:\data" is not passed to the engine as a name; the name goes empty and
      // directoryName_ alone tells the folder.
      const std::string engineName = IsPathName(databaseName_) ? std::string() : databaseName_;
      directory_ = engine->OpenDataDirectory(engineName, directoryName_, false);
    }
  } catch (...) {
    session_->LeaveSessionLock();
    throw;
  }
  session_->LeaveSessionLock();
  // Sent after the lock is left, so a handler does not run inside it.
  session_->DatabaseEvent(dbOpened, this);
}

void TKORVAXDatabase::CloseDirectory() {
  if (!Connected()) return;
  // Sent while the directory is still open and the datasets are still registered.
  if (session_ != nullptr) session_->DatabaseEvent(dbClosed, this);
  CloseDataSets();
  korvax::TDataDirectory* directory = directory_;
  // Cleared before the engine call, so the database counts as disconnected even when closing the
  // directory raises.
  directory_ = nullptr;
  borrowed_ = false;
  useCount_ = 0;
  if (session_ != nullptr && session_->Handle() != nullptr)
    session_->Handle()->CloseDataDirectory(directory, false);
}

void TKORVAXDatabase::RegisterDataSet(TDatabaseDataSet* dataSet) {
  // A second registration changes nothing, and the dataset keeps its first place in the closing
  // order.
  if (std::find(dataSets_.begin(), dataSets_.end(), dataSet) == dataSets_.end()) dataSets_.push_back(dataSet);
}

void TKORVAXDatabase::UnregisterDataSet(TDatabaseDataSet* dataSet) { std::erase(dataSets_, dataSet); }

void TKORVAXDatabase::CloseDataSets() {
  while (!dataSets_.empty()) {
    TDatabaseDataSet* last = dataSets_.back();
    last->Disconnect();
    // Disconnect normally ends the registration itself. If the same dataset is still last, it is
    // removed here, as the loop would otherwise never end.
    if (!dataSets_.empty() && dataSets_.back() == last) dataSets_.pop_back();
  }
}

// ---- Transactions ---------------------------------------------------------------------------

void TKORVAXDatabase::CheckConnectedForTransaction() const {
  if (!Connected()) DatabaseError(SDatabaseClosed);
}

void TKORVAXDatabase::StartTransaction() {
  CheckConnectedForTransaction();
  if (directory_->InTransaction()) DatabaseErrorFmt(SInTransaction, databaseName_);
  directory_->StartTransaction(false);
}

void TKORVAXDatabase::Commit(bool forceFlush) {
  CheckConnectedForTransaction();
  if (!directory_->InTransaction()) DatabaseErrorFmt(SNotInTransaction, databaseName_);
  // Either the caller or the session's setting is enough to force the flush.
  const bool flush = forceFlush || (session_ != nullptr && session_->ForceBufferFlush());
  directory_->Commit(true, flush, false);
}

void TKORVAXDatabase::Rollback() {
  CheckConnectedForTransaction();
  if (!directory_->InTransaction()) DatabaseErrorFmt(SNotInTransaction, databaseName_);
  directory_->Rollback(false);
}

// ---- Stored form --------------------------------------------------------------------------

void TKORVAXDatabase::GetPublishedProperties(classlib::TPropertyList& list) {
  classlib::TComponent::GetPublishedProperties(list);
  list.String("EngineVersion", [this] { return EngineVersion(); }, [this](const std::string& v) { SetEngineVersion(v); });
  list.Boolean("Connected", [this] { return Connected(); }, [this](bool v) { SetConnected(v); }, false);
  list.String("DatabaseName", [this] { return DatabaseName(); }, [this](const std::string& v) { SetDatabaseName(v); });
  list.String("Directory", [this] { return Directory(); }, [this](const std::string& v) { SetDirectory(v); });
  list.String("RemoteDatabase", [this] { return RemoteDatabase(); },
              [this](const std::string& v) { SetRemoteDatabase(v); });
  list.Boolean("HandleShared", [this] { return HandleShared(); }, [this](bool v) { SetHandleShared(v); }, false);
  list.Boolean("KeepConnection", [this] { return KeepConnection(); }, [this](bool v) { SetKeepConnection(v); },
               true);
  list.String("SessionName", [this] { return SessionName(); }, [this](const std::string& v) { SetSessionName(v); });
  list.Event("BeforeConnect", BeforeConnect);
}

}  // namespace korvax::components
