// TDataSession: one engine session.
//
// A session carries the settings that govern everything opened through it
// (locking, change detection, forced flushing, progress reporting, cache
// sizes, the private directory for temporary files), the table passwords that
// unlock encrypted tables, and the database directories open in it.  A local
// session reaches table files through the file registry; a remote session
// sends every operation as one numbered request to a database server
// (remote_client.cpp holds the connection, the login and the framing).
//
// A session has no lock of its own: its users (the session component, the SQL
// engine and the cursors of one thread) call it one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/library/block_buffer.h"
#include "engine/table/files/data_file_owner.h"
#include "engine/table/files/reply_source.h"

namespace platform {
class TcpClientSocket;
}

namespace korvax {

class TDataDirectory;
class TDataTable;
class TFileHandler;
struct TSpareTableFiles;
struct TTableDefinition;

// Lock protocols of a session.
enum : std::uint8_t { lpPessimistic = 0, lpOptimistic = 1 };

// The client's engine version, 3.12, in the form major * 10000 + minor * 100.
inline constexpr std::int64_t kClientEngineVersion = 31200;
// The version assumed for a server whose connect reply names none.
inline constexpr std::int64_t kOldestServerVersion = 30300;
// Servers from this version on know the lock protocol setting.
inline constexpr std::int64_t kLockProtocolServerVersion = 30400;

// Capacity of every short string the session keeps or hands to a call-back.
inline constexpr int kShortStringCapacity = 255;

// Size of the header of every request and reply: total length (u32), request
// or result code (u16), body length (u32), all little-endian.
inline constexpr std::int32_t kMessageHeaderSize = 10;
// Largest reply the client accepts, on the wire and after inflating.
inline constexpr std::int32_t kDefaultReplySizeLimit = 256 * 1024 * 1024;

// Call-backs into the owner (plain functions with untyped user data).
// Login: fills user and password (each at most the capacity given) and answers
// true to log in, false to give up.
using LoginCallback = bool (*)(void* userData, std::string& user, int userCapacity,
                               std::string& password, int passwordCapacity);
// Trace: receives one trace line (at most 255 characters).
using TraceCallback = bool (*)(void* userData, const std::string& line);
// Owner call-backs of the SQL engine; none is filled by this program.
using GetCurrentDirectoryCallback = void (*)(void* userData, std::string& directory, int capacity);
using ResolveDatabaseCallback = void (*)(void* userData, const std::string& databaseName,
                                         std::string& directory, int capacity);
using GetDatabaseOptionCallback = void (*)(void* userData, const std::string& databaseName,
                                           std::uint8_t& option);
using TableCallback = void (*)(void* userData, TDataDirectory* directory, int operation);

// Millisecond clock the session times its connections and requests with.
using TickSource = std::uint32_t (*)();

// The header of a request or a reply.
struct MessageHeader {
  std::uint32_t totalLength = 0;  // header included
  std::uint16_t code = 0;         // request code, or the reply's result code
  std::uint32_t bodyLength = 0;   // as the body travels (compressed or not)
};

class TDataSession {
 public:
  // serverMode: the session works for server-side clients (false for every
  // session of this program).  Nothing is opened.
  explicit TDataSession(bool serverMode);
  // A remote session disconnects (without logging out); a local one forgets
  // its passwords; then every directory is freed.
  ~TDataSession();
  TDataSession(const TDataSession&) = delete;
  TDataSession& operator=(const TDataSession&) = delete;

  // ---- Spare result files ---------------------------------------------
  // The files of temporary result tables after their last close (see
  // TSpareTableFiles), the most recently kept last; the oldest beyond
  // kMaxSpareTableFiles are closed and deleted, the rest with the session.
  static constexpr std::size_t kMaxSpareTableFiles = 2;
  // Takes over the open handles of the table's data and index files: false,
  // nothing taken, when they cannot be kept.
  bool KeepSpareTableFiles(const std::string& folder, const std::string& tableName, TFileHandler& data,
                           TFileHandler& index) noexcept;
  // The table name of the most recently kept spare files of the folder, or
  // empty.
  std::string SpareTableName(const std::string& folder) const;
  // The spare files of the table in the folder, taken off the list, or null.
  std::unique_ptr<TSpareTableFiles> TakeSpareTableFiles(const std::string& folder, std::string_view tableName);
  std::size_t SpareTableFilesCount() const noexcept { return spareTableFiles_.size(); }

  // ---- Kept result tables ---------------------------------------------
  // The table of a temporary result whose statement is done stays open,
  // its caches dropped, with its directory, for the next temporary result of that
  // directory, which makes it anew from its own definition instead of
  // making a table and freeing it again: a short statement's result then
  // costs its rows and no table.  At most kMaxKeptResultTables are kept,
  // the oldest closed first (as its last cursor would have closed it: its
  // files become spare files); all are closed before the session's
  // directories go.
  static constexpr std::size_t kMaxKeptResultTables = 2;
  // Keeps the table, open in the directory under the one use of the cursor
  // that is about to close, when it still is as definition made it (the
  // same fields, no index, no blob field, unencrypted, small, in no
  // transaction), its caches and locks dropped (its files are emptied when
  // it is taken or closed); false, nothing kept, otherwise.
  bool KeepResultTable(TDataDirectory& directory, TDataTable& table, const TTableDefinition& definition) noexcept;
  // The table kept last for the directory, taken off the list and made
  // anew from the definition (one without indexes, blob fields or
  // encryption), or null.  It is open under one use, which the caller
  // gives up (TDataTable::DecUseCount) once its cursor has opened it.
  TDataTable* TakeResultTable(TDataDirectory& directory, const TTableDefinition& definition);
  // All kept tables, or those of one directory.
  void CloseKeptResultTables(const TDataDirectory* directory = nullptr) noexcept;
  std::size_t KeptResultTableCount() const noexcept { return keptResultTables_.size(); }

  // ---- Settings -------------------------------------------------------
  // Each setter does nothing when the value equals the current one; after a
  // change a remote session that is logged in sends all session parameters
  // (SendSessionParams), whose failure is raised.
  bool ServerMode() const noexcept { return serverMode_; }
  std::uint16_t ProgressSteps() const noexcept { return progressSteps_; }
  void SetProgressSteps(std::uint16_t steps);
  bool ForceBufferFlush() const noexcept { return forceBufferFlush_; }
  void SetForceBufferFlush(bool on);
  bool StrictChangeDetection() const noexcept { return strictChangeDetection_; }
  void SetStrictChangeDetection(bool on);
  std::uint8_t LockRetryCount() const noexcept { return lockRetryCount_; }
  void SetLockRetryCount(std::uint8_t count);
  std::uint16_t LockWaitTime() const noexcept { return lockWaitTime_; }  // milliseconds
  void SetLockWaitTime(std::uint16_t ms);
  std::uint8_t LockProtocol() const noexcept { return lockProtocol_; }
  // On a remote session the change is ignored unless the server's version is
  // at least 3.04.
  void SetLockProtocol(std::uint8_t protocol);
  // 100 / ProgressSteps in whole numbers; 100 when ProgressSteps is 0.
  std::uint16_t GetProgressPercent() const noexcept;

  // The process's current directory when the session was created, trimmed,
  // with a trailing backslash.
  const std::string& StartupDirectory() const noexcept { return startupDirectory_; }
  const std::string& PrivateDirectory() const noexcept { return privateDirectory_; }
  // Empty clears the private directory; anything else is trimmed and given a
  // trailing backslash.
  void SetPrivateDir(const std::string& directory);
  // PrivateDirectory, or StartupDirectory when it is empty.
  const std::string& GetPrivateDir() const noexcept;

  // Cache sizes, copied in by the session component.
  std::int32_t RecordCacheBytes() const noexcept { return recordCacheBytes_; }
  void SetRecordCacheBytes(std::int32_t v) noexcept { recordCacheBytes_ = v; }
  std::int32_t RecordCacheCount() const noexcept { return recordCacheCount_; }
  void SetRecordCacheCount(std::int32_t v) noexcept { recordCacheCount_ = v; }
  std::int32_t IndexCacheBytes() const noexcept { return indexCacheBytes_; }
  void SetIndexCacheBytes(std::int32_t v) noexcept { indexCacheBytes_ = v; }
  std::int32_t BlobCacheBytes() const noexcept { return blobCacheBytes_; }
  void SetBlobCacheBytes(std::int32_t v) noexcept { blobCacheBytes_ = v; }
  std::int32_t BlobCacheCount() const noexcept { return blobCacheCount_; }
  void SetBlobCacheCount(std::int32_t v) noexcept { blobCacheCount_ = v; }

  // ---- Table passwords ------------------------------------------------
  // Local sessions keep them (case-sensitive, no empty entries, no
  // duplicates); a remote session sends each operation to the server instead
  // (requests 7, 8, 9) and keeps nothing.
  void AddPassword(const std::string& password);
  void RemovePassword(const std::string& password);
  void RemoveAllPasswords();
  bool PasswordExists(const std::string& password) const;
  const std::vector<std::string>& Passwords() const noexcept { return passwords_; }

  // ---- Directories ----------------------------------------------------
  // Opens or shares a directory and raises its reference count (see the .cpp
  // for the matching rules).  The session owns the result.  The first local
  // directory the session makes of a folder clears the folder of abandoned
  // restructure copies (TDataDirectory::RemoveAbandonedRestructureCopies);
  // later ones of the same folder leave that to the restructures there.
  TDataDirectory* OpenDataDirectory(const std::string& databaseName, const std::string& path,
                                    bool noRequest);
  // Lowers the count of a directory of this session and frees it at zero;
  // null or a directory the session does not hold does nothing.  Failures of
  // the remote close request are ignored.
  void CloseDataDirectory(TDataDirectory* directory, bool noRequest);
  // Frees every directory without any request.
  void CloseAllDirectories();
  const std::vector<std::unique_ptr<TDataDirectory>>& Directories() const noexcept {
    return directories_;
  }

  // ---- Owner call-backs -----------------------------------------------
  // Each slot is called only when set, with its user data first; unset, the
  // caller's buffers stay as it prepared them.
  void SetGetCurrentDirectoryCallback(GetCurrentDirectoryCallback fn, void* userData);
  void SetResolveDatabaseCallback(ResolveDatabaseCallback fn, void* userData);
  void SetGetDatabaseOptionCallback(GetDatabaseOptionCallback fn, void* userData);
  void SetTableCallback(TableCallback fn, void* userData);
  void DoGetCurrentDirectory(std::string& directory);
  void DoResolveDatabase(const std::string& databaseName, std::string& directory);
  void DoGetDatabaseOption(const std::string& databaseName, std::uint8_t& option);
  void DoTableCallback(TDataDirectory* directory, int operation);

  // ---- Remote settings (written before connecting) ----------------------
  bool Remote() const noexcept { return remote_; }
  // Changes only while not connected.
  void SetRemote(bool on);
  bool UncompressedLink() const noexcept { return uncompressedLink_; }
  // Changes only while not connected.
  void SetUncompressedLink(bool on);
  const std::string& RemoteHost() const noexcept { return remoteHost_; }
  void SetRemoteHost(const std::string& host);
  const std::string& RemoteAddress() const noexcept { return remoteAddress_; }
  void SetRemoteAddress(const std::string& address);
  std::int32_t RemotePort() const noexcept { return remotePort_; }
  void SetRemotePort(std::int32_t port) noexcept { remotePort_ = port; }
  const std::string& RemoteService() const noexcept { return remoteService_; }
  void SetRemoteService(const std::string& service);
  const std::string& RemoteUser() const noexcept { return remoteUser_; }
  void SetRemoteUser(const std::string& user);
  const std::string& RemotePassword() const noexcept { return remotePassword_; }
  void SetRemotePassword(const std::string& password);
  bool RemoteTrace() const noexcept { return remoteTrace_; }
  void SetRemoteTrace(bool on) noexcept { remoteTrace_ = on; }
  // How long a reply (or a connection, or room to send) is waited for.
  std::int32_t ReplyTimeout() const noexcept { return replyTimeoutMs_ / 1000; }  // seconds
  void SetReplyTimeout(std::int32_t seconds) noexcept;
  std::int32_t ReplyTimeoutMilliseconds() const noexcept { return replyTimeoutMs_; }
  void SetReplyTimeoutMilliseconds(std::int32_t ms) noexcept;
  // Largest reply accepted, on the wire and inflated (kDefaultReplySizeLimit).
  std::int32_t ReplySizeLimit() const noexcept { return replySizeLimit_; }
  void SetReplySizeLimit(std::int32_t bytes) noexcept { replySizeLimit_ = bytes; }
  // The clock of connection and request timings (trace lines); the platform's
  // tick count by default, null restores it.
  void SetTickSource(TickSource source) noexcept;

  std::int32_t SessionId() const noexcept { return sessionId_; }
  std::int64_t ServerVersion() const noexcept { return serverVersion_; }
  bool Connected() const noexcept { return connected_; }
  bool LoggedIn() const noexcept { return loggedIn_; }

  // ---- Connection (remote_client.cpp) -----------------------------------
  // Opens the connection and runs the connect handshake (request 82);
  // nothing when connected.  Failure: 11280 with the server name.
  void Connect();
  // The same with the reconnect handshake (request 0), resuming SessionId;
  // the request being built survives it.  Nothing when connected.
  void Reconnect();
  // Reconnect when not connected.
  void EnsureConnected();
  // Closes the socket; never sends anything.
  void Disconnect() noexcept;
  // Logs in with RemoteUser and RemotePassword, asking the login call-back
  // as needed.  Failures: 11280 (no credentials), 11287 (rejected too often),
  // or the server's refusal code; each disconnects first.
  void Login();
  // Sends request 2 (no reply awaited), clears LoggedIn and disconnects;
  // nothing when not connected.
  void Logout();
  // Request 3 with the lock, flush, change-detection and progress settings.
  void SendSessionParams();
  // RemoteHost when set, else RemoteAddress: the server context of remote
  // errors.
  const std::string& GetServerName() const noexcept;
  // Install, or with null remove, a call-back.
  void SetLoginCallback(LoginCallback fn, void* userData) noexcept;
  void SetTraceCallback(TraceCallback fn, void* userData) noexcept;

  // ---- Framing (used by the session, its directories, cursors, statements)
  void SetRequestCode(std::uint16_t code) noexcept { request_.header.code = code; }
  std::uint16_t GetRequestCode() const noexcept { return request_.header.code; }
  // Starts an empty request body.
  void BeginRequest();
  // Appends one value: count as u32, then the bytes.
  void WriteRequestData(const void* data, std::int32_t count);
  // Completes the header; compresses the body unless the link is
  // uncompressed or a handshake is running.
  void PackRequest();
  // SendRequest and ReceiveReply.  A failed send is retried once after a
  // reconnect; a lost reply only for a repeatable request
  // (IsRepeatableRequest), so that no change runs twice.  A second failure,
  // or a lost reply of a request that is not repeatable, is raised (11276).
  void SendAndReceive();
  // Sends the packed request in chunks.  Failure: disconnect, 11276.
  void SendRequest();
  // Waits for and reads one whole reply and unpacks it.  No data within the
  // reply time-out, a short, malformed or oversize reply, or a body that does
  // not inflate: disconnect, 11276.
  void ReceiveReply();
  std::uint16_t GetReplyCode() const noexcept { return reply_.header.code; }
  // Copies the next value of the reply into destination (capacity bytes) and
  // returns its length.  A value that is missing, cut short or longer than
  // capacity raises 15002 with no context.
  std::int32_t ReadReplyData(void* destination, std::int32_t capacity);
  // Reads the next value as a string of at most capacity characters (15002
  // when longer).
  std::string ReadReplyString(std::int32_t capacity = kShortStringCapacity);
  // True while the reply holds a further value header.
  bool ReplyHasMoreData() const noexcept;
  // Returns when the result code is 0; otherwise reads the six context
  // strings and raises the code with the server name in front of them.
  void CheckReply();
  // The raw buffers and headers: a cursor keeps copies of its request header
  // and of whole replies to read from later.
  std::uint8_t* GetRequestBuffer() noexcept { return request_.buffer.Data(); }
  std::uint8_t* GetReplyBuffer() noexcept { return reply_.buffer.Data(); }
  const MessageHeader& GetRequestHeader() const noexcept { return request_.header; }
  const MessageHeader& GetReplyHeader() const noexcept { return reply_.header; }

 private:
  struct Message {
    BlockBuffer buffer;
    std::int32_t position = 0;  // write position (request) or read position (reply)
    MessageHeader header;
  };

  void SendParamsIfLoggedIn();
  void OpenConnection(bool reconnect);
  void RunHandshake(bool reconnect);
  void SendLogin();
  void Trace(const std::string& line);
  std::uint32_t Ticks() const;
  bool CompressionOn() const noexcept { return !uncompressedLink_ && !handshaking_; }
  void ReadExactly(std::uint8_t* into, std::int32_t count);
  [[noreturn]] void FailTransfer();
  void ReadReplyExact(void* destination, std::int32_t size);

  bool serverMode_;
  std::vector<std::unique_ptr<TDataDirectory>> directories_;
  // The folders whose abandoned restructure copies this session cleared.
  std::vector<std::string> clearedFolders_;
  std::vector<std::unique_ptr<TSpareTableFiles>> spareTableFiles_;
  struct TKeptResultTable;
  struct TKeptResultTableDelete {
    void operator()(TKeptResultTable* kept) const noexcept;
  };
  using TKeptResultTablePtr = std::unique_ptr<TKeptResultTable, TKeptResultTableDelete>;
  std::vector<TKeptResultTablePtr> keptResultTables_;
  void CloseKeptResultTable(TKeptResultTable& kept) noexcept;
  std::string startupDirectory_;
  std::string privateDirectory_;
  std::uint16_t progressSteps_ = 20;
  std::vector<std::string> passwords_;
  bool forceBufferFlush_ = false;
  bool strictChangeDetection_ = false;
  std::uint8_t lockRetryCount_ = 15;
  std::uint16_t lockWaitTime_ = 100;
  std::uint8_t lockProtocol_ = lpPessimistic;
  bool remote_ = false;
  std::int32_t sessionId_ = 0;
  std::int64_t serverVersion_ = 0;
  bool uncompressedLink_ = true;
  bool connected_ = false;
  bool loggedIn_ = false;
  std::string remoteHost_;
  std::string remoteAddress_ = "127.0.0.1";
  std::int32_t remotePort_ = 12005;
  std::string remoteService_;
  std::string remoteUser_;
  std::string remotePassword_;
  bool remoteTrace_ = false;
  std::unique_ptr<platform::TcpClientSocket> socket_;
  bool handshaking_ = false;
  Message request_;
  Message reply_;
  std::int32_t replyTimeoutMs_ = 300 * 1000;
  std::int32_t replySizeLimit_ = kDefaultReplySizeLimit;
  TickSource tickSource_ = nullptr;
  std::uint32_t requestStartTick_ = 0;
  LoginCallback loginCallback_ = nullptr;
  void* loginUserData_ = nullptr;
  TraceCallback traceCallback_ = nullptr;
  void* traceUserData_ = nullptr;
  GetCurrentDirectoryCallback currentDirectoryCallback_ = nullptr;
  void* currentDirectoryUserData_ = nullptr;
  ResolveDatabaseCallback resolveDatabaseCallback_ = nullptr;
  void* resolveDatabaseUserData_ = nullptr;
  GetDatabaseOptionCallback databaseOptionCallback_ = nullptr;
  void* databaseOptionUserData_ = nullptr;
  TableCallback tableCallback_ = nullptr;
  void* tableUserData_ = nullptr;
  std::int32_t recordCacheBytes_ = 16384;
  std::int32_t recordCacheCount_ = 8192;
  std::int32_t indexCacheBytes_ = 16384;
  std::int32_t blobCacheBytes_ = 32768;
  std::int32_t blobCacheCount_ = 8192;
};

// TReplySource over a session's current reply.
class TSessionReplySource : public TReplySource {
 public:
  explicit TSessionReplySource(TDataSession& session) : session_(session) {}
  std::int32_t ReadReplyData(void* destination, std::int32_t capacity) override;

 private:
  TDataSession& session_;
};

// The settings of a session (the defaults when null) that govern the file
// handlers of its tables.
TTableFileSettings FileSettingsOf(const TDataSession* session);

}  // namespace korvax
