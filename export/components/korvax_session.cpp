/*
 * Keeps the process's list of sessions and runs each session's life: starting and stopping its
 * engine session, passing on settings, opening and releasing databases, and answering password and
 * login requests. Requests to the engine go through EnterSessionLock, which takes the process
 * lock, starts a stopped session and makes it the engine's current one. The first session listed
 * becomes the default and works on the engine's global session; the others start the default first
 * and then get an engine session of their own. Setters store a value that Start hands over later,
 * or push it at once on a running session.
 */
#include "components/korvax_session.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "classlib/db_errors.h"
#include "classlib/filer.h"
#include "components/korvax_common.h"
#include "components/korvax_database.h"
#include "engine/errors/engine_error.h"
#include "engine/table/session/data_session.h"
#include "engine/table/operations/engine_start.h"

namespace korvax::components {
namespace {

using classlib::DatabaseError;
using classlib::DatabaseErrorFmt;
using classlib::SameText;

TKORVAXSessionList* g_sessions = nullptr;
RemoteLoginDialog g_loginDialog = nullptr;
PasswordDialog g_passwordDialog = nullptr;
// The engine's global session as the default session component took it at
// the engine's start.  It stays valid while the engine is started, also
// while the default session is stopped and another session still runs.
korvax::TDataSession* g_globalEngineSession = nullptr;

std::string ShortString(const std::string& s) { return s.substr(0, kShortStringCapacity); }

// Holds the session lock through the session's nesting count.
class SessionLockScope {
 public:
  // If entering throws, the destructor never runs, so EnterSessionLock has to undo its own count
  // and lock.
  explicit SessionLockScope(TKORVAXSession& s) : s_(s) { s_.EnterSessionLock(); }
  ~SessionLockScope() { s_.LeaveSessionLock(); }
  SessionLockScope(const SessionLockScope&) = delete;
  SessionLockScope& operator=(const SessionLockScope&) = delete;

 private:
  TKORVAXSession& s_;
};

platform::CriticalSection* ProcessSessionLock() {
  return g_sessions != nullptr ? &g_sessions->SessionLock() : nullptr;
}

// The process-wide lock taken directly (not through a nesting count); a
// lone session without a list has nothing to take.
class DirectLock {
 public:
  // Keeps the section it entered, so leaving hits the same one even if the list is replaced
  // meanwhile. Start can run inside EnterSessionLock, so one thread takes the section twice and
  // relies on being let in again.
  DirectLock() : cs_(ProcessSessionLock()) {
    if (cs_ != nullptr) cs_->Enter();
  }
  ~DirectLock() {
    if (cs_ != nullptr) cs_->Leave();
  }
  DirectLock(const DirectLock&) = delete;
  DirectLock& operator=(const DirectLock&) = delete;

 private:
  platform::CriticalSection* cs_;
};

}  // namespace

void SetRemoteLoginDialog(RemoteLoginDialog dialog) { g_loginDialog = dialog; }
void SetPasswordDialog(PasswordDialog dialog) { g_passwordDialog = dialog; }

TKORVAXSessionList* KORVAXSessions() { return g_sessions; }
void SetKORVAXSessions(TKORVAXSessionList* list) { g_sessions = list; }

TKORVAXSession* DefaultKORVAXSession() {
  return g_sessions != nullptr ? g_sessions->DefaultSession() : nullptr;
}

// ---- Session list --------------------------------------------------------------

TKORVAXSessionList::TKORVAXSessionList() : lock_(platform::NewCriticalSection()) {}

// The list's lock is let go before each delete, because the dying session takes it again in
// RemoveSession. It gets there through g_sessions, so this list must still be installed when it is
// destroyed.
TKORVAXSessionList::~TKORVAXSessionList() {
  for (;;) {
    TKORVAXSession* last = nullptr;
    {
      auto list = sessions_.LockList();
      if (list->empty()) break;
      last = list->back();
    }
    delete last;  // leaves the list in its destructor
  }
  platform::FreeCriticalSection(lock_);
}

TKORVAXSession* TKORVAXSessionList::FindSession(const std::string& name) {
  if (name.empty()) return default_;
  auto list = sessions_.LockList();
  for (TKORVAXSession* s : *list) {
    if (SameText(s->SessionName(), name)) return s;
  }
  return nullptr;
}

TKORVAXSession* TKORVAXSessionList::GetSession(const std::string& name) {
  TKORVAXSession* s = FindSession(name);
  if (s == nullptr) DatabaseErrorFmt(SInvalidSessionName, name);
  return s;
}

int TKORVAXSessionList::Count() {
  auto list = sessions_.LockList();
  return static_cast<int>(list->size());
}

TKORVAXSession* TKORVAXSessionList::Sessions(int index) {
  auto list = sessions_.LockList();
  return list->at(static_cast<std::size_t>(index));
}

// Only a session added to an empty list with no default set becomes the default, and it learns
// that from the result. When the default leaves, none of the remaining sessions takes its place.
bool TKORVAXSessionList::AddSession(TKORVAXSession* session) {
  auto list = sessions_.LockList();
  const bool first = list->empty() && default_ == nullptr;
  list->push_back(session);
  if (first) default_ = session;
  return first;
}

void TKORVAXSessionList::RemoveSession(TKORVAXSession* session) {
  auto list = sessions_.LockList();
  std::erase(*list, session);
  if (default_ == session) default_ = nullptr;
}

int TKORVAXSessionList::TakeNumber() {
  platform::CriticalSectionGuard guard(*lock_);
  const int n = numbers_.OpenBit();
  numbers_.Set(n, true);
  return n;
}

void TKORVAXSessionList::ReturnNumber(int number) {
  platform::CriticalSectionGuard guard(*lock_);
  numbers_.Set(number, false);
}

bool TKORVAXSessionList::OtherSessionActive(const TKORVAXSession* except) {
  auto list = sessions_.LockList();
  return std::any_of(list->begin(), list->end(),
                     [except](const TKORVAXSession* s) { return s != except && s->Active(); });
}

// ---- Session: life ----------------------------------------------------------------

classlib::TComponent* TKORVAXSession::CheckOwner(classlib::TComponent* owner) {
  if (owner != nullptr) {
    for (int i = 0; i < owner->ComponentCount(); ++i) {
      auto* s = dynamic_cast<TKORVAXSession*>(owner->Components(i));
      if (s != nullptr && s->AutoSessionName()) DatabaseError(SAutoSessionExists);
    }
  }
  return owner;
}

TKORVAXSession::TKORVAXSession(classlib::TComponent* owner) : TComponent(CheckOwner(owner)) {
  AnnounceInsertion();
  if (g_sessions != nullptr) {
    default_ = g_sessions->AddSession(this);
    inList_ = true;
  }
}

TKORVAXSession::~TKORVAXSession() {
  Destroying();
  try {
    if (Active()) StartSession(false);
  } catch (...) {
    // A destructor cannot report; the engine session is gone either way.
  }
  // Leaves the list before the notifications go out, so a search for the default session can no
  // longer come upon this one.
  if (inList_ && g_sessions != nullptr) g_sessions->RemoveSession(this);
  inList_ = false;
  // The databases still linked move to the default session now, while this
  // session is whole.
  SendFreeNotifications();
  DestroyComponents();
  for (TKORVAXDatabase* db : std::vector<TKORVAXDatabase*>(databases_)) {
    if (db->session_ == this) db->session_ = nullptr;
  }
  databases_.clear();
}

void TKORVAXSession::SetActive(bool value) {
  // A form may set Active before the other properties have arrived, so the wish is only noted and
  // Loaded acts on it.
  if (HasState(classlib::csReading)) {
    streamedActive_ = value;
    return;
  }
  if (value != Active()) StartSession(value);
}

void TKORVAXSession::StartSession(bool start) {
  if (start)
    Start();
  else
    Stop();
}

// Brings up the engine session and hands it the stored settings. The startup handler runs before
// the name is checked and so can still supply it; the default session starts first, because only
// its branch calls StartEngine. The order for a remote session is settings, connect, login, then
// session parameters. A failure once the engine session is stored ends in Stop.
void TKORVAXSession::Start() {
  DirectLock lock;
  if (OnStartup) OnStartup(*this);
  if (sessionName_.empty()) DatabaseError(SSessionNameMissing);
  TKORVAXSession* def = DefaultKORVAXSession();
  if (!default_ && def != nullptr && def != this) def->SetActive(true);

  korvax::TDataSession* session = nullptr;
  if (default_) {
    const bool wasStarted = korvax::IsEngineStarted();
    korvax::StartEngine();
    // The global session is noted only on a fresh start or when none is known. If the default
    // session was stopped while another kept the engine running, the current engine session may be
    // that other one, so the noted one is used again.
    if (!wasStarted || g_globalEngineSession == nullptr) g_globalEngineSession = korvax::GetEngineSession();
    session = g_globalEngineSession;
  } else {
    korvax::CreateDataSession(session, false);
  }
  // Stored before the settings go in, since Stop returns at once on a null pointer and could not
  // clean up after a failure.
  engineSession_ = session;
  try {
    session->SetPrivateDir(ShortString(privateDir_));
    session->SetStrictChangeDetection(strictChangeDetection_);
    session->SetForceBufferFlush(forceBufferFlush_);
    session->SetLockRetryCount(lockRetryCount_);
    session->SetLockWaitTime(lockWaitTime_);
    session->SetLockProtocol(lockProtocol_);
    session->SetProgressSteps(progressSteps_);
    session->SetRecordCacheBytes(RecordBufferSize);
    session->SetRecordCacheCount(RecordBufferCount);
    session->SetIndexCacheBytes(IndexBufferSize);
    session->SetBlobCacheBytes(BlobBufferSize);
    session->SetBlobCacheCount(BlobBufferCount);
    if (sessionType_ == stLocal) {
      session->SetRemote(false);
    } else {
      session->SetUncompressedLink(remoteType_ == rtLAN);
      session->SetRemoteHost(ShortString(remoteHost_));
      session->SetRemoteAddress(ShortString(remoteAddress_));
      session->SetRemotePort(remotePort_);
      session->SetRemoteService(ShortString(remoteService_));
      session->SetRemoteTrace(remoteTrace_);
      session->SetRemoteUser(ShortString(remoteUser_));
      session->SetRemotePassword(ShortString(remotePassword_));
      session->SetRemote(true);
      session->Connect();
      session->SetTraceCallback(&TKORVAXSession::TraceAnswer, this);
      // The callback is in place only for the login; both the failing and the normal path remove
      // it.
      session->SetLoginCallback(&TKORVAXSession::LoginAnswer, this);
      try {
        session->Login();
        session->SendSessionParams();
      } catch (...) {
        session->SetLoginCallback(nullptr, nullptr);
        throw;
      }
      session->SetLoginCallback(nullptr, nullptr);
    }
  } catch (...) {
    try {
      Stop();
    } catch (...) {
    }
    throw;
  }
}

// Closes the databases, logs out a remote session and gives the engine session back. The last
// active session also stops the engine. If the default session stops while a second one runs, the
// engine stays up; when the second stops later, it finds no other active session and stops the
// engine itself. If the second stops first, the default does it.
void TKORVAXSession::Stop() {
  DirectLock lock;
  if (engineSession_ == nullptr) return;
  korvax::SetEngineSession(engineSession_);
  // Walks from the back because deleting a temporary database shortens the list. The index is
  // tested again in case one deletion took out several: from three entries, a fall to one skips
  // index 1 and goes on with 0.
  for (int i = static_cast<int>(databases_.size()) - 1; i >= 0; --i) {
    if (i >= static_cast<int>(databases_.size())) continue;
    TKORVAXDatabase* db = databases_[static_cast<std::size_t>(i)];
    if (db->Temporary())
      delete db;
    else
      db->CloseDirectory();
  }
  if (engineSession_->Remote()) {
    try {
      engineSession_->Logout();
    } catch (...) {
      // The connection goes with the session all the same.
    }
    engineSession_->SetTraceCallback(nullptr, nullptr);
  }
  const bool othersActive = g_sessions != nullptr && g_sessions->OtherSessionActive(this);
  if (default_) {
    engineSession_ = nullptr;
    if (!othersActive) {
      korvax::StopEngine();
      g_globalEngineSession = nullptr;
    } else {
      // Another session still works on the engine: the engine, and with it
      // the global session, stops with the last active session.
      korvax::SetEngineSession(g_globalEngineSession);
    }
    return;
  }
  korvax::FreeDataSession(engineSession_);
  engineSession_ = nullptr;
  TKORVAXSession* def = DefaultKORVAXSession();
  // The engine's current session was the one just freed, so it is pointed at the default session's
  // handle or at nothing.
  korvax::SetEngineSession(def != nullptr ? def->Handle() : nullptr);
  if (!othersActive && korvax::IsEngineStarted() && (def == nullptr || !def->Active()) &&
      g_globalEngineSession != nullptr) {
    korvax::StopEngine();
    g_globalEngineSession = nullptr;
  }
}

void TKORVAXSession::Loaded() {
  TComponent::Loaded();
  // The name comes before the start, since Start refuses an empty name and SetSessionName refuses
  // an active session. A number already held is kept.
  if (autoSessionName_) {
    if (autoNumber_ < 0 && g_sessions != nullptr) autoNumber_ = g_sessions->TakeNumber();
    ApplyAutoName();
  }
  if (streamedActive_) {
    streamedActive_ = false;
    SetActive(true);
  }
}

// An auto-named session takes in what is added to its own owner later on: a database is claimed,
// any other client gets the session's name. SpreadSessionName does the naming for clients already
// there.
void TKORVAXSession::Notification(classlib::TComponent* component, classlib::TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation != classlib::opInsert || !autoSessionName_ || component == this ||
      component->Owner() != Owner())
    return;
  if (auto* db = dynamic_cast<TKORVAXDatabase*>(component)) {
    db->claimedBy_ = this;
  } else if (auto* client = dynamic_cast<TSessionNameClient*>(component)) {
    client->SetSessionName(sessionName_);
  }
}

// ---- Lock ----------------------------------------------------------------------------

void TKORVAXSession::EnterSessionLock() {
  // Nested calls only count; two enters and two leaves take the count through 1, 2, 1 and 0, with
  // the process lock taken at 1 and released at 0.
  if (lockCount_++ > 0) return;
  platform::CriticalSection* cs = ProcessSessionLock();
  if (cs != nullptr) cs->Enter();
  try {
    MakeCurrent();
  } catch (...) {
    // The count has to go back, or the next enter would take itself for a nested one and skip the
    // lock.
    --lockCount_;
    if (cs != nullptr) cs->Leave();
    throw;
  }
}

void TKORVAXSession::LeaveSessionLock() {
  if (lockCount_ <= 0) return;
  if (--lockCount_ > 0) return;
  platform::CriticalSection* cs = ProcessSessionLock();
  if (cs != nullptr) cs->Leave();
}

void TKORVAXSession::MakeCurrent() {
  if (engineSession_ == nullptr) SetActive(true);
  korvax::SetEngineSession(engineSession_);
}

// ---- Names ------------------------------------------------------------------------------

void TKORVAXSession::SetSessionName(const std::string& name) {
  if (HasState(classlib::csReading)) {
    sessionName_ = name;
    return;
  }
  // naming_ marks the call from ApplyAutoName, which alone may name an auto-named session.
  if (autoSessionName_ && !naming_) DatabaseError(SAutoSessionActive);
  if (Active()) DatabaseError(SSessionActive);
  // An empty name is not looked up, because FindSession answers it with the default session and
  // would report a false duplicate.
  if (!name.empty() && g_sessions != nullptr) {
    TKORVAXSession* other = g_sessions->FindSession(name);
    if (other != nullptr && other != this) DatabaseErrorFmt(SDuplicateSessionName, name);
  }
  sessionName_ = name;
}

void TKORVAXSession::SetAutoSessionName(bool value) {
  if (value == autoSessionName_) return;
  if (HasState(classlib::csReading)) {
    autoSessionName_ = value;
    return;
  }
  if (value) {
    if (Active()) DatabaseError(SSessionActive);
    // Auto naming demands that no other session shares the owner, since the name is spread to the
    // owner's clients. CheckOwner refuses sessions that come later.
    if (Owner() != nullptr) {
      for (int i = 0; i < Owner()->ComponentCount(); ++i) {
        classlib::TComponent* c = Owner()->Components(i);
        if (c != this && dynamic_cast<TKORVAXSession*>(c) != nullptr) DatabaseError(SAutoSessionExclusive);
      }
    }
    {
      DirectLock lock;
      if (g_sessions != nullptr) autoNumber_ = g_sessions->TakeNumber();
    }
    autoSessionName_ = true;
    ApplyAutoName();
  } else {
    DirectLock lock;
    if (g_sessions != nullptr && autoNumber_ >= 0) g_sessions->ReturnNumber(autoNumber_);
    autoSessionName_ = false;
  }
}

void TKORVAXSession::SetName(const std::string& name) {
  TComponent::SetName(name);
  if (autoSessionName_ && !HasState(classlib::csReading)) ApplyAutoName();
}

// Builds the name from the component's name and the number counted from 1: a component Main with
// autoNumber_ 0 becomes Main_1. naming_ is cleared on both paths, or SetSessionName would stay
// open to outside callers.
void TKORVAXSession::ApplyAutoName() {
  char number[16];
  std::snprintf(number, sizeof number, "%d", autoNumber_ + 1);
  naming_ = true;
  try {
    SetSessionName(Name() + "_" + number);
  } catch (...) {
    naming_ = false;
    throw;
  }
  naming_ = false;
  SpreadSessionName();
}

void TKORVAXSession::SpreadSessionName() {
  if (Owner() == nullptr) return;
  for (int i = 0; i < Owner()->ComponentCount(); ++i) {
    classlib::TComponent* c = Owner()->Components(i);
    if (c == this) continue;
    auto* client = dynamic_cast<TSessionNameClient*>(c);
    if (client != nullptr && !SameText(client->SessionName(), sessionName_)) client->SetSessionName(sessionName_);
  }
}

// ---- Settings -----------------------------------------------------------------------------

void TKORVAXSession::CheckInactive() const {
  if (Active()) DatabaseError(SSessionActive);
}

// Gives a setting one path for both states. A stopped session only stores the value and Start
// hands it over later; a running one takes the lock, skips an equal value and pushes a new one at
// once. The field is written before apply runs, since the callers' lambdas read it from there.
template <typename T, typename Apply>
void TKORVAXSession::ChangeSetting(T& field, T value, Apply apply) {
  if (!Active()) {
    field = value;
    return;
  }
  SessionLockScope scope(*this);
  if (field == value) return;
  field = value;
  apply();
}

void TKORVAXSession::SetPrivateDir(const std::string& value) {
  ChangeSetting(privateDir_, value, [this] { engineSession_->SetPrivateDir(ShortString(privateDir_)); });
}
void TKORVAXSession::SetProgressSteps(std::uint16_t value) {
  // A value above 100 is ignored without an error, keeping the old one.
  if (value > 100) return;
  ChangeSetting(progressSteps_, value, [this] { engineSession_->SetProgressSteps(progressSteps_); });
}
void TKORVAXSession::SetForceBufferFlush(bool value) {
  ChangeSetting(forceBufferFlush_, value, [this] { engineSession_->SetForceBufferFlush(forceBufferFlush_); });
}
void TKORVAXSession::SetStrictChangeDetection(bool value) {
  ChangeSetting(strictChangeDetection_, value,
                [this] { engineSession_->SetStrictChangeDetection(strictChangeDetection_); });
}
void TKORVAXSession::SetLockRetryCount(std::uint8_t value) {
  ChangeSetting(lockRetryCount_, value, [this] { engineSession_->SetLockRetryCount(lockRetryCount_); });
}
void TKORVAXSession::SetLockWaitTime(std::uint16_t value) {
  ChangeSetting(lockWaitTime_, value, [this] { engineSession_->SetLockWaitTime(lockWaitTime_); });
}
void TKORVAXSession::SetLockProtocol(TLockProtocol value) {
  ChangeSetting(lockProtocol_, value, [this] { engineSession_->SetLockProtocol(lockProtocol_); });
}
void TKORVAXSession::SetRemoteTrace(bool value) {
  ChangeSetting(remoteTrace_, value, [this] { engineSession_->SetRemoteTrace(remoteTrace_); });
}

// Start hands these values to the engine while it connects, so a change on an active session would
// not reach the connection and is refused instead. RemoteTrace is not among them because
// ChangeSetting passes it on while the session runs.
#define KORVAX_REMOTE_SETTER(Name, Type, field) \
  void TKORVAXSession::Name(Type value) {       \
    CheckInactive();                            \
    field = value;                              \
  }
KORVAX_REMOTE_SETTER(SetSessionType, TSessionType, sessionType_)
KORVAX_REMOTE_SETTER(SetRemoteType, TRemoteType, remoteType_)
KORVAX_REMOTE_SETTER(SetRemoteHost, const std::string&, remoteHost_)
KORVAX_REMOTE_SETTER(SetRemoteAddress, const std::string&, remoteAddress_)
KORVAX_REMOTE_SETTER(SetRemotePort, std::int32_t, remotePort_)
KORVAX_REMOTE_SETTER(SetRemoteService, const std::string&, remoteService_)
KORVAX_REMOTE_SETTER(SetRemoteUser, const std::string&, remoteUser_)
KORVAX_REMOTE_SETTER(SetRemotePassword, const std::string&, remotePassword_)
#undef KORVAX_REMOTE_SETTER

// ---- Databases ------------------------------------------------------------------------------

TKORVAXDatabase* TKORVAXSession::FindDatabase(const std::string& name) const {
  for (TKORVAXDatabase* db : databases_) {
    // A database without a name is skipped unless it is temporary, so an empty name cannot pick up
    // one that was merely never named.
    if (SameText(db->DatabaseName(), name) && (!db->DatabaseName().empty() || db->Temporary())) return db;
  }
  return nullptr;
}

// A shared-handle database of the asking owner goes before the general search, so two owners that
// each have one of the same name get their own.
TKORVAXDatabase* TKORVAXSession::FindDatabaseFor(const std::string& name, classlib::TComponent* owner) const {
  if (owner != nullptr) {
    for (TKORVAXDatabase* db : databases_) {
      if (db->Owner() == owner && db->HandleShared() && SameText(db->DatabaseName(), name)) return db;
    }
  }
  return FindDatabase(name);
}

// Finds or creates the database, opens it and counts the use, which ReleaseDatabase later takes
// back. A created one is temporary, owned by the session and named after the request, with the
// name doubling as its directory or, in a remote session, its remote database. The name Memory,
// case ignored, gets no directory in a local session.
TKORVAXDatabase* TKORVAXSession::OpenDatabase(const std::string& name, classlib::TComponent* owner) {
  SessionLockScope scope(*this);
  TKORVAXDatabase* db = FindDatabaseFor(name, owner);
  bool created = false;
  if (db == nullptr) {
    db = new TKORVAXDatabase(this);
    created = true;
    try {
      db->temporary_ = true;
      db->SetDatabaseName(name);
      const bool remote = sessionType_ == stRemote;
      if (!SameText(name, "Memory")) {
        if (remote)
          db->SetRemoteDatabase(name);
        else
          db->SetDirectory(name);
      } else if (remote) {
        db->SetRemoteDatabase(name);
      }
      db->SetKeepConnection(keepConnections_);
    } catch (...) {
      delete db;
      throw;
    }
  }
  try {
    db->Open();
  } catch (...) {
    // A database that existed before is left alone; only one made by this call is deleted.
    if (created) delete db;
    throw;
  }
  ++db->useCount_;
  return db;
}

// Undoes one OpenDatabase. With two uses the first release leaves a count of 1 and returns; the
// second reaches 0 and closes the database, or deletes a temporary one. KeepConnection keeps it
// open even at 0. One already being destroyed is not deleted again.
void TKORVAXSession::ReleaseDatabase(TKORVAXDatabase* database) {
  if (database == nullptr) return;
  if (database->useCount_ > 0) --database->useCount_;
  if (database->useCount_ > 0 || database->KeepConnection()) return;
  if (!database->Temporary())
    database->Close();
  else if (!database->HasState(classlib::csDestroying))
    delete database;
}

void TKORVAXSession::AddDatabase(TKORVAXDatabase* database) {
  databases_.push_back(database);
  DatabaseEvent(dbAdded, database);
}

void TKORVAXSession::RemoveDatabase(TKORVAXDatabase* database) {
  std::erase(databases_, database);
  DatabaseEvent(dbRemoved, database);
}

void TKORVAXSession::DatabaseEvent(int kind, TKORVAXDatabase* database) {
  if (OnDatabaseEvent) OnDatabaseEvent(kind, database);
}

// ---- Passwords and engine requests ---------------------------------------------------------

void TKORVAXSession::AddPassword(const std::string& password) {
  SessionLockScope scope(*this);
  engineSession_->AddPassword(ShortString(password));
}

void TKORVAXSession::RemovePassword(const std::string& password) {
  SessionLockScope scope(*this);
  engineSession_->RemovePassword(ShortString(password));
}

void TKORVAXSession::RemoveAllPasswords() {
  SessionLockScope scope(*this);
  engineSession_->RemoveAllPasswords();
}

// Asks the handler for one more password on behalf of the requester, or the dialog when no handler
// is set. Attempts count per requester, and a different requester starts at 0. Were the limit 3,
// three calls would raise the count to 3 and the fourth would raise the rights error; the count is
// reset before that, so a new try starts afresh. A handler that declines ends the run too.
bool TKORVAXSession::RequestPassword(const void* requester, std::string_view tableName) {
  if (!OnPassword) return g_passwordDialog != nullptr && g_passwordDialog(*this);
  if (requester != passwordRequester_) {
    passwordRequester_ = requester;
    passwordRequests_ = 0;
  }
  if (passwordRequests_ >= kMaxPasswordRequests) {
    EndPasswordRequests();
    korvax::RaiseEngineError(korvax::KORVAX_NOTSUFFTABLERIGHTS, {}, {}, {}, tableName);
  }
  ++passwordRequests_;
  bool cont = false;
  OnPassword(*this, cont);
  if (!cont) EndPasswordRequests();
  return cont;
}

void TKORVAXSession::EndPasswordRequests() noexcept {
  passwordRequester_ = nullptr;
  passwordRequests_ = 0;
}

// Lets the handler, or else the dialog, fill copies of user and password, then cuts them to the
// engine's capacities. The max with 0 matters because a negative capacity cast to size_t would
// become huge and cut nothing. With neither handler nor dialog the login is refused.
bool TKORVAXSession::LoginAnswer(void* userData, std::string& user, int userCapacity,
                                 std::string& password, int passwordCapacity) {
  auto* self = static_cast<TKORVAXSession*>(userData);
  std::string u = user;
  std::string p = password;
  bool cont = true;
  if (self->OnRemoteLogin)
    self->OnRemoteLogin(*self, u, p, cont);
  else
    cont = g_loginDialog != nullptr && g_loginDialog(u, p);
  user = u.substr(0, static_cast<std::size_t>(std::max(userCapacity, 0)));
  password = p.substr(0, static_cast<std::size_t>(std::max(passwordCapacity, 0)));
  return cont;
}

bool TKORVAXSession::TraceAnswer(void* userData, const std::string& line) {
  auto* self = static_cast<TKORVAXSession*>(userData);
  if (self->OnRemoteTrace) self->OnRemoteTrace(*self, line);
  return true;
}

// ---- Stored form --------------------------------------------------------------------------

namespace {

// A stored number must fit the property's own type.
template <typename T>
T StoredNumber(const char* property, std::int64_t v) {
  // LockRetryCount 300, for instance, lies above the 255 of its 8-bit type and raises, where a
  // bare cast would store 44.
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
    throw classlib::Exception(std::string(property) + " " + std::to_string(v) + " is out of range");
  return static_cast<T>(v);
}

}  // namespace

void TKORVAXSession::GetPublishedProperties(classlib::TPropertyList& list) {
  classlib::TComponent::GetPublishedProperties(list);
  list.String("EngineVersion", [this] { return EngineVersion(); }, [this](const std::string& v) { SetEngineVersion(v); });
  list.Boolean("Active", [this] { return Active(); }, [this](bool v) { SetActive(v); }, false);
  list.Boolean("AutoSessionName", [this] { return AutoSessionName(); }, [this](bool v) { SetAutoSessionName(v); },
               false);
  list.Boolean("ForceBufferFlush", [this] { return ForceBufferFlush(); }, [this](bool v) { SetForceBufferFlush(v); },
               false);
  list.Boolean("KeepConnections", [this] { return KeepConnections(); }, [this](bool v) { SetKeepConnections(v); },
               true);
  list.Integer(
      "LockRetryCount", [this] { return LockRetryCount(); },
      [this](std::int64_t v) { SetLockRetryCount(StoredNumber<std::uint8_t>("LockRetryCount", v)); }, 15);
  list.Integer(
      "LockWaitTime", [this] { return LockWaitTime(); },
      [this](std::int64_t v) { SetLockWaitTime(StoredNumber<std::uint16_t>("LockWaitTime", v)); }, 100);
  list.Enum("LockProtocol", {"lpPessimistic", "lpOptimistic"}, [this] { return static_cast<int>(LockProtocol()); },
            [this](int v) { SetLockProtocol(static_cast<TLockProtocol>(v)); }, lpPessimistic);
  list.String("PrivateDir", [this] { return PrivateDir(); }, [this](const std::string& v) { SetPrivateDir(v); });
  // Two limits apply: 70000 raises in StoredNumber, while 150 fits 16 bits and is then ignored by
  // SetProgressSteps.
  list.Integer(
      "ProgressSteps", [this] { return ProgressSteps(); },
      [this](std::int64_t v) { SetProgressSteps(StoredNumber<std::uint16_t>("ProgressSteps", v)); }, 20);
  // An auto-made name is not stored, as Loaded builds it anew.
  list.String(
      "SessionName", [this] { return SessionName(); }, [this](const std::string& v) { SetSessionName(v); },
      [this] { return !AutoSessionName(); });
  list.Boolean("StrictChangeDetection", [this] { return StrictChangeDetection(); },
               [this](bool v) { SetStrictChangeDetection(v); }, false);
  list.Event("OnPassword", OnPassword);
  list.Event("OnStartup", OnStartup);
  list.Enum("SessionType", {"stLocal", "stRemote"}, [this] { return static_cast<int>(SessionType()); },
            [this](int v) { SetSessionType(static_cast<TSessionType>(v)); }, stLocal);
  list.Enum("RemoteType", {"rtLAN", "rtInternet"}, [this] { return static_cast<int>(RemoteType()); },
            [this](int v) { SetRemoteType(static_cast<TRemoteType>(v)); }, rtLAN);
  list.String("RemoteHost", [this] { return RemoteHost(); }, [this](const std::string& v) { SetRemoteHost(v); });
  list.String(
      "RemoteAddress", [this] { return RemoteAddress(); }, [this](const std::string& v) { SetRemoteAddress(v); },
      nullptr, "127.0.0.1");
  list.Integer(
      "RemotePort", [this] { return RemotePort(); },
      [this](std::int64_t v) { SetRemotePort(StoredNumber<std::int32_t>("RemotePort", v)); }, 12005);
  list.String("RemoteService", [this] { return RemoteService(); },
              [this](const std::string& v) { SetRemoteService(v); });
  list.Boolean("RemoteTrace", [this] { return RemoteTrace(); }, [this](bool v) { SetRemoteTrace(v); }, false);
  list.String("RemoteUser", [this] { return RemoteUser(); }, [this](const std::string& v) { SetRemoteUser(v); });
  // Accepted from a form but not written to one.
  list.String(
      "RemotePassword", [this] { return RemotePassword(); }, [this](const std::string& v) { SetRemotePassword(v); },
      [] { return false; });
  list.Event("OnRemoteLogin", OnRemoteLogin);
  list.Event("OnRemoteTrace", OnRemoteTrace);
}

}  // namespace korvax::components
