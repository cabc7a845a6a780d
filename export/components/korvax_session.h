// The session list and the session components.
//
// A session component is the component-side face of one engine session
// (TDataSession): it holds the session's settings, starts and stops the
// engine session, keeps the database components that belong to it, passes
// table passwords to the engine and answers the engine's password, remote
// login and trace requests.  The process-wide session list knows every
// session component; the first one ever added ("Default", made at program
// start by components_module) is the default session.
//
// Engine life: the default session starts the engine (StartEngine) and
// takes the engine's global session; every other session makes an engine
// session of its own and activates the default session first.  The engine
// stops (StopEngine) when the last active session stops, so stopping one
// session never frees what another active session still uses.
//
// Locking: one process-wide, re-entrant session lock serialises starting
// and stopping, opening databases, password changes and setting changes of
// active sessions.  A session component counts its own entries; it is used
// by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "classlib/component.h"
#include "classlib/events.h"
#include "platform/sync.h"

namespace korvax {
class TDataSession;
}

namespace korvax::components {

class TKORVAXDatabase;
class TKORVAXSession;

enum TLockProtocol : std::uint8_t { lpPessimistic = 0, lpOptimistic = 1 };
enum TSessionType : std::uint8_t { stLocal, stRemote };
enum TRemoteType : std::uint8_t { rtLAN, rtInternet };
// Database event kinds reported to OnDatabaseEvent.
enum TDatabaseEventKind : int { dbOpened = 0, dbClosed = 1, dbAdded = 2, dbRemoved = 3 };

using TKORVAXPasswordEvent = classlib::TMethod<void(TKORVAXSession& sender, bool& Continue)>;
using TLoginEvent = classlib::TMethod<void(TKORVAXSession& sender, std::string& UserName,
                                           std::string& Password, bool& Continue)>;
using TTraceEvent = classlib::TMethod<void(TKORVAXSession& sender, const std::string& TraceMessage)>;
using TSessionNotifyEvent = classlib::TMethod<void(TKORVAXSession& sender)>;
using TDatabaseEvent = std::function<void(int kind, TKORVAXDatabase* database)>;

// A component that names its session (databases and datasets); an automatic
// session hands its name to those of its owner.
class TSessionNameClient {
 public:
  virtual ~TSessionNameClient() = default;
  virtual const std::string& SessionName() const noexcept = 0;
  virtual void SetSessionName(const std::string& name) = 0;
};

// The class-library remote login dialog: fills user and password and
// answers true to log in.  components/password_dialog.cpp installs the Qt
// one; without a dialog the answer is false.
using RemoteLoginDialog = bool (*)(std::string& user, std::string& password);
void SetRemoteLoginDialog(RemoteLoginDialog dialog);

// The password dialog (components/password_dialog.h) as the session calls
// it; replaceable for programs without a window system.
using PasswordDialog = bool (*)(TKORVAXSession& session);
void SetPasswordDialog(PasswordDialog dialog);

class TKORVAXSessionList {
 public:
  // Creates the process-wide session lock.
  TKORVAXSessionList();
  // Frees every session, the last first (the default session goes last),
  // then the session lock.
  ~TKORVAXSessionList();
  TKORVAXSessionList(const TKORVAXSessionList&) = delete;
  TKORVAXSessionList& operator=(const TKORVAXSessionList&) = delete;

  // The default session for an empty name; else the first session whose
  // name equals the name without regard to case; null when none.
  TKORVAXSession* FindSession(const std::string& name);
  // As FindSession; "Session name %s is not valid." when none.
  TKORVAXSession* GetSession(const std::string& name);
  int Count();
  TKORVAXSession* Sessions(int index);
  TKORVAXSession* DefaultSession() const noexcept { return default_; }

  platform::CriticalSection& SessionLock() noexcept { return *lock_; }

 private:
  friend class TKORVAXSession;
  // Returns true when the list was empty (the session is the default one).
  bool AddSession(TKORVAXSession* session);
  void RemoveSession(TKORVAXSession* session);
  int TakeNumber();
  void ReturnNumber(int number);
  // Whether any session other than except is active.
  bool OtherSessionActive(const TKORVAXSession* except);

  classlib::TThreadList<TKORVAXSession*> sessions_;
  classlib::TBits numbers_;
  platform::CriticalSection* lock_ = nullptr;
  TKORVAXSession* default_ = nullptr;
};

// The process-wide session list; null before components_module started and
// after it ended.
TKORVAXSessionList* KORVAXSessions();
void SetKORVAXSessions(TKORVAXSessionList* list);

class TKORVAXSession : public classlib::TComponent {
 public:
  // "This auto-session already exists." when the owner already owns a
  // session with AutoSessionName on.  Joins the session list.
  explicit TKORVAXSession(classlib::TComponent* owner);
  // Stops the session, leaves the session list, moves the databases still
  // linked to it to the default session, then frees what it owns.
  ~TKORVAXSession() override;

  std::string ClassName() const override { return "TKORVAXSession"; }
  // EngineVersion, Active, AutoSessionName, ForceBufferFlush,
  // KeepConnections, LockRetryCount, LockWaitTime, LockProtocol,
  // PrivateDir, ProgressSteps, SessionName (stored while AutoSessionName is
  // off), StrictChangeDetection, OnPassword, OnStartup, SessionType,
  // RemoteType, RemoteHost, RemoteAddress, RemotePort, RemoteService,
  // RemoteTrace, RemoteUser, RemotePassword (never stored: a form stream
  // keeps no password in the clear), OnRemoteLogin, OnRemoteTrace.
  void GetPublishedProperties(classlib::TPropertyList& list) override;

  static constexpr const char* kEngineVersion = "3.12";
  std::string EngineVersion() const { return kEngineVersion; }
  void SetEngineVersion(const std::string&) {}

  bool Active() const noexcept { return engineSession_ != nullptr; }
  void SetActive(bool value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  bool IsDefault() const noexcept { return default_; }
  korvax::TDataSession* Handle() const noexcept { return engineSession_; }

  const std::string& SessionName() const noexcept { return sessionName_; }
  void SetSessionName(const std::string& name);
  bool AutoSessionName() const noexcept { return autoSessionName_; }
  void SetAutoSessionName(bool value);
  // Renaming the component renames an automatic session.
  void SetName(const std::string& name) override;
  bool KeepConnections() const noexcept { return keepConnections_; }
  void SetKeepConnections(bool on) noexcept { keepConnections_ = on; }

  // ---- Settings (passed at once to an active engine session) ---------------
  const std::string& PrivateDir() const noexcept { return privateDir_; }
  void SetPrivateDir(const std::string& value);
  std::uint16_t ProgressSteps() const noexcept { return progressSteps_; }
  // A value above 100 is ignored.
  void SetProgressSteps(std::uint16_t value);
  bool ForceBufferFlush() const noexcept { return forceBufferFlush_; }
  void SetForceBufferFlush(bool value);
  bool StrictChangeDetection() const noexcept { return strictChangeDetection_; }
  void SetStrictChangeDetection(bool value);
  std::uint8_t LockRetryCount() const noexcept { return lockRetryCount_; }
  void SetLockRetryCount(std::uint8_t value);
  std::uint16_t LockWaitTime() const noexcept { return lockWaitTime_; }
  void SetLockWaitTime(std::uint16_t value);
  TLockProtocol LockProtocol() const noexcept { return lockProtocol_; }
  void SetLockProtocol(TLockProtocol value);
  bool RemoteTrace() const noexcept { return remoteTrace_; }
  void SetRemoteTrace(bool value);

  // ---- Remote settings ("Cannot perform this operation on an active
  // session." while active) ---------------------------------------------------
  TSessionType SessionType() const noexcept { return sessionType_; }
  void SetSessionType(TSessionType value);
  TRemoteType RemoteType() const noexcept { return remoteType_; }
  void SetRemoteType(TRemoteType value);
  const std::string& RemoteHost() const noexcept { return remoteHost_; }
  void SetRemoteHost(const std::string& value);
  const std::string& RemoteAddress() const noexcept { return remoteAddress_; }
  void SetRemoteAddress(const std::string& value);
  std::int32_t RemotePort() const noexcept { return remotePort_; }
  void SetRemotePort(std::int32_t value);
  const std::string& RemoteService() const noexcept { return remoteService_; }
  void SetRemoteService(const std::string& value);
  const std::string& RemoteUser() const noexcept { return remoteUser_; }
  void SetRemoteUser(const std::string& value);
  const std::string& RemotePassword() const noexcept { return remotePassword_; }
  void SetRemotePassword(const std::string& value);

  // Cache sizes of the engine session, not published.
  std::int32_t RecordBufferSize = 16384;
  std::int32_t RecordBufferCount = 8192;
  std::int32_t IndexBufferSize = 16384;
  std::int32_t BlobBufferSize = 32768;
  std::int32_t BlobBufferCount = 8192;

  // ---- Events ----------------------------------------------------------------
  TSessionNotifyEvent OnStartup;
  TKORVAXPasswordEvent OnPassword;
  TDatabaseEvent OnDatabaseEvent;
  TLoginEvent OnRemoteLogin;
  TTraceEvent OnRemoteTrace;

  // ---- Lock -------------------------------------------------------------------
  // The first entry takes the session lock and makes this session's engine
  // session current (starting the session when needed); a failure there
  // undoes the entry.  Leaving as often as entered releases it.
  void EnterSessionLock();
  void LeaveSessionLock();
  // Makes this session's engine session the process's current one.
  void MakeCurrent();

  // ---- Databases ----------------------------------------------------------------
  int DatabaseCount() const noexcept { return static_cast<int>(databases_.size()); }
  TKORVAXDatabase* Databases(int index) const { return databases_.at(static_cast<std::size_t>(index)); }
  // First database of that name (case ignored); a database with an empty
  // name is found only when temporary.
  TKORVAXDatabase* FindDatabase(const std::string& name) const;
  // With an owner, first this session's database owned by it with
  // HandleShared on and that name; else FindDatabase.
  TKORVAXDatabase* FindDatabaseFor(const std::string& name, classlib::TComponent* owner) const;
  // The database of that name, a new temporary one when none exists;
  // connects it and counts one more use.
  TKORVAXDatabase* OpenDatabase(const std::string& name, classlib::TComponent* owner);
  // Counts one use less; with no use left and KeepConnection off a named
  // database disconnects and a temporary one is freed.
  void ReleaseDatabase(TKORVAXDatabase* database);
  void AddDatabase(TKORVAXDatabase* database);
  void RemoveDatabase(TKORVAXDatabase* database);
  void DatabaseEvent(int kind, TKORVAXDatabase* database);

  // ---- Passwords -----------------------------------------------------------------
  // Each starts an inactive session; texts are cut to 255 characters.
  void AddPassword(const std::string& password);
  void RemovePassword(const std::string& password);
  void RemoveAllPasswords();

  // The engine's password request: true tells the engine to try again.
  // With OnPassword the handler decides (Continue starts false); without
  // it the password dialog asks.  A handler is asked at most three times
  // in a row for one requester (the cursor or statement that asks; null is
  // a requester too); the fourth request raises engine error 10498 with the
  // table as context.  EndPasswordRequests closes a series.
  bool RequestPassword(const void* requester = nullptr, std::string_view tableName = {});
  void EndPasswordRequests() noexcept;
  static constexpr int kMaxPasswordRequests = 3;

 protected:
  void Notification(classlib::TComponent* component, classlib::TOperation operation) override;
  void Loaded() override;

 private:
  static classlib::TComponent* CheckOwner(classlib::TComponent* owner);
  static bool LoginAnswer(void* userData, std::string& user, int userCapacity,
                          std::string& password, int passwordCapacity);
  static bool TraceAnswer(void* userData, const std::string& line);
  void StartSession(bool start);
  void Start();
  void Stop();
  void CheckInactive() const;
  void ApplyAutoName();
  void SpreadSessionName();
  // Runs body under the session lock when active; only stores otherwise.
  template <typename T, typename Apply>
  void ChangeSetting(T& field, T value, Apply apply);

  korvax::TDataSession* engineSession_ = nullptr;
  std::vector<TKORVAXDatabase*> databases_;
  bool streamedActive_ = false;
  bool keepConnections_ = true;
  bool default_ = false;
  bool autoSessionName_ = false;
  bool naming_ = false;
  std::string sessionName_;
  int autoNumber_ = -1;
  std::string privateDir_;
  std::uint16_t progressSteps_ = 20;
  int lockCount_ = 0;
  bool forceBufferFlush_ = false;
  bool strictChangeDetection_ = false;
  std::uint8_t lockRetryCount_ = 15;
  std::uint16_t lockWaitTime_ = 100;
  TLockProtocol lockProtocol_ = lpPessimistic;
  TSessionType sessionType_ = stLocal;
  TRemoteType remoteType_ = rtLAN;
  std::string remoteHost_;
  std::string remoteAddress_ = "127.0.0.1";
  std::int32_t remotePort_ = 12005;
  std::string remoteService_;
  bool remoteTrace_ = false;
  std::string remoteUser_;
  std::string remotePassword_;
  const void* passwordRequester_ = nullptr;
  int passwordRequests_ = 0;
  bool inList_ = false;
};

}  // namespace korvax::components
