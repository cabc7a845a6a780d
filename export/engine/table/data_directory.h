// TDataDirectory: one open database of a session.  This is the part the
// session's directory bookkeeping relies on (identity, names, reference count,
// server handle); the shared tables and transactions are added on top of it.
#pragma once

#include <cstdint>
#include <string>

namespace korvax {

class TDataSession;

class TDataDirectory {
 public:
  // The session owns the directory; it must outlive it.
  explicit TDataDirectory(TDataSession* session) : session_(session) {}
  ~TDataDirectory() = default;
  TDataDirectory(const TDataDirectory&) = delete;
  TDataDirectory& operator=(const TDataDirectory&) = delete;

  TDataSession* Session() const noexcept { return session_; }

  // The server's number for the directory (remote sessions only).
  std::uint32_t RemoteHandle() const noexcept { return remoteHandle_; }
  void SetRemoteHandle(std::uint32_t handle) noexcept { remoteHandle_ = handle; }

  // The name under which the directory was opened, unchanged.
  const std::string& DatabaseName() const noexcept { return databaseName_; }
  void SetDatabaseName(std::string name) { databaseName_ = std::move(name); }

  // Folder of the table files with a trailing backslash; empty for the
  // "Memory" database and for remote directories.
  const std::string& Path() const noexcept { return path_; }
  void SetPath(std::string path) { path_ = std::move(path); }

  // Opens not yet balanced by closes (kept by the session).
  std::uint16_t RefCount() const noexcept { return refCount_; }
  void AddReference() noexcept { ++refCount_; }
  void ReleaseReference() noexcept {
    if (refCount_ > 0) --refCount_;
  }

  bool InTransaction() const noexcept { return inTransaction_; }

  // The name for messages: DatabaseName for a remote or server-mode session,
  // else Path.
  std::string GetDatabaseName() const;

 private:
  TDataSession* session_;
  std::uint32_t remoteHandle_ = 0;
  std::string databaseName_;
  std::string path_;
  std::uint16_t refCount_ = 0;
  bool inTransaction_ = false;
};

}  // namespace korvax
