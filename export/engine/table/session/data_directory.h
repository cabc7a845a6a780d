// TDataDirectory: one open database of a session: a folder of table files
// for a local session (the "Memory" database of in-memory tables has an
// empty path), or a database of the server for a remote session.
//
// It keeps the one shared TDataTable per table name and in-memory flag, so
// that all cursors of the session on one table share its files, caches and
// locks; decides whether a cursor may open, create, rename or delete a table
// that others hold; and starts, commits and rolls back transactions over all
// of its tables at once.  Two tables match when their trimmed names are
// equal without regard to case and their in-memory flags are equal.  A table
// is in use while its UseCount is above 0 or it is in a transaction.
//
// Operations that only probe return 0 or the negated engine code, which the
// caller raises with the table and database names; failures of the files and
// of remote requests are raised where they happen.
//
// A table whose last cursor closes is kept parked (TDataTable::Close with
// park): its files stay open without share locks, with their definitions,
// headers and caches, so that the next open of the name by this directory
// costs little.  At most kMaxParkedTables are kept, the oldest dropped
// first; they are dropped too when the directory goes, or when this
// directory creates, renames or deletes the name or opens it otherwise than
// shared.  Everyone else, in this process or another, sees a parked table
// closed (see TFileList for this process's registry).
//
// A directory has no lock: its session uses it from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/library/path_routines.h"
#include "engine/table/session/data_session.h"

namespace korvax {

class TDataSession;
class TDataTable;
struct TTableDefinition;

// The options of a cursor that the directory reads when the cursor opens or
// closes a table.  A table's OpenCount counts the cursors that users see:
// those whose OwnedByStatement and SourceOpen are equal (both off: an
// ordinary cursor; both on: a statement's source cursor that became its live
// result).
struct TCursorTableOptions {
  bool InMemory = false;
  bool Exclusive = false;
  // A clone of a cursor that holds the table exclusively.
  bool SharedExclusive = false;
  // Becomes the table's Temporary flag.
  bool KeepOpen = false;
  bool OwnedByStatement = false;
  bool SourceOpen = false;

  bool CountsAsUserCursor() const noexcept { return OwnedByStatement == SourceOpen; }
};

// A cursor or query statement registered with a directory of a server-mode
// session: the directory frees what is still registered when it goes.  Its
// destructor must unregister it (RemoveCursor / RemoveStatement).
class TDirectoryMember {
 public:
  virtual ~TDirectoryMember() = default;
};

class TDataDirectory {
 public:
  // The session owns the directory and must outlive it.
  explicit TDataDirectory(TDataSession* session);
  // A local directory first rolls back (without request); in server mode
  // every registered cursor and statement is freed; then every table.
  ~TDataDirectory();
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
  const std::string& GetDatabaseName() const;

  // The shared tables, in the order in which they were added (owned).
  const std::vector<std::unique_ptr<TDataTable>>& Tables() const noexcept { return tables_; }
  // The table matching name and in-memory flag, or null.
  TDataTable* FindTable(std::string_view name, bool inMemory) const;
  // The parked tables, the most recently parked last.
  const std::vector<std::unique_ptr<TDataTable>>& ParkedTables() const noexcept { return parked_; }
  static constexpr std::size_t kMaxParkedTables = 4;

  // ---- Tables ---------------------------------------------------------------
  // Finds or opens the shared table for a cursor: 0, or -11013 when the
  // table is in use and either side wants it exclusively (unless the table
  // is held by a transaction alone or the cursor is SharedExclusive).  A
  // failure of the files is raised; a new table then is not kept.
  std::int32_t OpenTable(std::string_view name, TDataTable*& table,
                         const TCursorTableOptions& options);
  // Creates a table (always exclusive): 0, or -11013 when the name is in
  // use.  Failures of the files are raised.  spareFiles (a temporary table
  // of disk files): the table takes the session's spare files of its name
  // when there are any, and its files become spare files at its last close
  // (TDataTable::SetSpareFilesAtClose).
  std::int32_t CreateTable(std::string_view name, TDataTable*& table, bool keepOpen,
                           bool inMemory, const TTableDefinition& definition, bool spareFiles = false);
  // A cursor's close: 0, or -11010 for a table the directory does not hold.
  // The table is freed when no use and no transaction keeps it.
  std::int32_t CloseTable(TDataTable* table, bool discardAllowed, bool sourceOpen,
                          bool ownedByStatement);
  // 0, or -11013 while a cursor holds the table; file failures are raised.
  std::int32_t RenameTable(std::string_view oldName, std::string_view newName, bool backup,
                           bool inMemory);
  std::int32_t DeleteTable(std::string_view name, bool inMemory);
  // Whether the table's data file exists (a remote session asks the server).
  bool TableExists(std::string_view name, bool inMemory);
  // A table name that names no table yet ("<thread digits><n>.DAT").  A
  // local name is taken by creating its data file exclusively (empty, to be
  // replaced by the table's create), so no other process can take it too.
  // 0, or -13060 when every counter value 0..65,535 was taken.
  // kTemporaryFiles, for a table created with the keep-open option: its
  // files are temporary ones, so the reservation stays in this process's
  // memory; kTemporaryTable the same, taking the index file's name with it
  // where the same look finds that free (see MakeTempFileName).
  std::int32_t MakeTempTableName(bool inMemory, std::string& name, TempNameUse use = TempNameUse::kAnyFiles);

  // The copy a restructure builds in this folder is marked, while it is
  // built, by a file of the copy's name with the extension ".RST" that
  // names the table and is held open exclusively by the restructuring
  // process.  MarkRestructureCopy makes the mark (0 when the folder takes no
  // file, as the "Memory" database); UnmarkRestructureCopy closes it and,
  // when the copy's files are gone or have become the table, deletes it (a
  // copy that could not be deleted keeps its mark for a later clean-up).
  std::int32_t MarkRestructureCopy(std::string_view copyName, std::string_view tableName);
  void UnmarkRestructureCopy(std::int32_t mark, std::string_view copyName, bool copyGone) noexcept;
  // Deletes the files of every copy whose mark no process holds any more
  // (its restructure ended without cleaning up, as when the process was
  // killed) while the table it was made for still has its data file; marks
  // without copy files go too.  Files of an open table, marks held by a
  // running restructure and anything that cannot be read as a mark stay.
  void RemoveAbandonedRestructureCopies() noexcept;
  // The same with a given thread id (tests).
  std::int32_t MakeTempTableName(bool inMemory, std::string& name, std::int64_t threadId,
                                 TempNameUse use = TempNameUse::kAnyFiles);

  // ---- Transactions -------------------------------------------------------------
  // noRequest suppresses the request to the server of a remote session.
  // Transactions do not nest; a table opened during one joins it.
  void StartTransaction(bool noRequest);
  // Writes back every table of the transaction (last to first) under its
  // write lock.  A lock that cannot be had releases the write locks this
  // commit took and raises, leaving the transaction as it was.  A failed
  // write-back rolls back the tables not yet written (their changes are
  // dropped and their headers re-read) and raises the failure with the list
  // of committed tables: the engine error keeps the failure's code, with
  // the failed table as table context and, as extra text, "committed: A, B;
  // not committed: C (partly written), D" (an empty list is left out); the
  // transaction ends all the same when endTransaction is set.
  void Commit(bool endTransaction, bool flush, bool noRequest);
  void Rollback(bool noRequest);

  // ---- The cursor of the last INSERT ... VALUES --------------------------------------
  // Inside a transaction the SQL engine leaves the open cursor of the table
  // its last INSERT ... VALUES wrote here, for the next one on that table,
  // so that the short statements of a transaction do not each open and close
  // a cursor.  The directory frees it (closing it) before any transaction
  // starts, commits or rolls back, before it creates, renames or deletes a
  // table or opens one exclusively, and when it goes; a cursor left replaces
  // the one before.
  void KeepStatementCursor(std::unique_ptr<TDirectoryMember> cursor) noexcept;
  // The cursor left, taken off the directory (null when there is none).
  std::unique_ptr<TDirectoryMember> TakeStatementCursor() noexcept { return std::move(statementCursor_); }
  void DropStatementCursor() noexcept { statementCursor_.reset(); }

  // ---- Server mode ------------------------------------------------------------------
  // Registration of cursors and statements; nothing outside server mode.
  // Removing one that is not registered does nothing.
  void AddCursor(TDirectoryMember* cursor);
  void RemoveCursor(TDirectoryMember* cursor);
  void AddStatement(TDirectoryMember* statement);
  void RemoveStatement(TDirectoryMember* statement);
  std::size_t CursorCount() const noexcept { return cursors_.size(); }
  std::size_t StatementCount() const noexcept { return statements_.size(); }

  // ---- Session request framing -------------------------------------------------------
  bool IsRemote() const { return session_ != nullptr && session_->Remote(); }

 private:
  std::vector<std::unique_ptr<TDataTable>>::iterator Find(const TDataTable* table);
  // Frees tables that no cursor and no transaction holds any more; with
  // park set (a transaction's end that wrote what it had), the shared ones
  // are parked as at their last user's close, so that the next open takes
  // back their headers and the live records they keep.
  void ReleaseUnusedTables(bool park = false);
  // A parked table onto the list, the oldest dropped past its bound.
  void KeepParked(std::unique_ptr<TDataTable> table);
  // The parked table of that name for a shared open (taken off the list),
  // or null; other parked tables of the name are dropped.
  std::unique_ptr<TDataTable> TakeParked(std::string_view name, const TCursorTableOptions& options);
  // Drops the parked tables of the name.
  void DropParked(std::string_view name);
  void SendTransactionRequest(std::uint16_t code, bool withFlags, bool endTransaction,
                              bool flush);

  TDataSession* session_;
  std::uint32_t remoteHandle_ = 0;
  std::string databaseName_;
  std::string path_;
  std::vector<std::unique_ptr<TDataTable>> tables_;
  std::vector<std::unique_ptr<TDataTable>> parked_;
  std::vector<TDirectoryMember*> cursors_;
  std::vector<TDirectoryMember*> statements_;
  std::unique_ptr<TDirectoryMember> statementCursor_;
  std::uint16_t refCount_ = 0;
  bool inTransaction_ = false;
};

}  // namespace korvax
