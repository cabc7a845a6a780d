// TTableOps: the operations on a whole table that a cursor runs on the table
// it names: create (with the definition checks), delete, rename, empty, the
// data header with the password check, the text-index parameters, the
// backup steps of a restructure and the record sort of a result table.
//
// A TTableOps names its table like a cursor (table name, in-memory flag,
// keep-open flag) and carries the cursor options these operations look at
// (exclusive, read-only, owned by a statement).  Operations on a closed
// table (delete, rename, backup, the data header) need it closed; the
// others work on the table this object holds open through its directory
// (Open / Close), sharing the one TDataTable of the directory.
//
// On a remote session create, delete, rename, empty, the data header of a
// closed table and the text-index parameters are requests to the server,
// carried by a server cursor of this object's own (table_ops_remote.cpp);
// the other operations work on table files and raise 11299 there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/library/languages.h"
#include "engine/table/session/data_directory.h"
#include "engine/table/files/data_file.h"
#include "engine/table/session/data_table.h"
#include "engine/table/operations/record_sort.h"
#include "engine/table/files/table_defs.h"

namespace korvax {

class TDataCursor;
class TTableOps;

// Asked when an encrypted table's password is not among the session's: the
// call-back adds one to the session and answers true to try again, or
// answers false to give up (10498).
using TablePasswordCallback = bool (*)(void* userData, TTableOps& ops);

class TTableOps {
 public:
  // directory must outlive the object.
  TTableOps(TDataDirectory& directory, std::string_view tableName);
  // Closes (errors swallowed).
  ~TTableOps();
  TTableOps(const TTableOps&) = delete;
  TTableOps& operator=(const TTableOps&) = delete;

  // ---- Options (change them while closed) ------------------------------
  const std::string& TableName() const noexcept { return tableName_; }
  void SetTableName(std::string_view name);
  bool InMemory = false;
  bool KeepOpen = false;
  bool Exclusive = false;
  bool ReadOnly = false;
  bool OwnedByStatement = false;
  void SetPasswordCallback(TablePasswordCallback callback, void* userData) noexcept {
    passwordCallback_ = callback;
    passwordUserData_ = userData;
  }

  TDataDirectory& Directory() const noexcept { return directory_; }
  bool IsOpen() const noexcept { return table_ != nullptr; }
  TDataTable* Table() const noexcept { return table_; }
  std::string GetDatabaseName() const { return directory_.GetDatabaseName(); }
  TDefinitionContext Context() const;

  // ---- Guards -------------------------------------------------------------
  void RequireExclusive() const;  // 10253
  void RequireWritable() const;   // 11013
  void RequireClosed() const;     // 10031
  void RequireOpen() const;       // 8709: no open table to work on

  // ---- Open and close -----------------------------------------------------
  // Opens or shares the table with the options; the first opener checks the
  // file headers; an encrypted table needs its password in the session (or
  // from the call-back).  Any failure leaves it closed.
  void Open();
  // Writes the text-index parameters when they were set, then closes.  The
  // table is closed also when that write fails (the failure passes on).
  void Close(bool discardAllowed = false);

  // ---- Table operations ---------------------------------------------------
  // Exclusive and writable; checks and normalises the definition; 13060 when
  // the table exists and Overwrite is off (with it, the old table is deleted
  // first); creates the files, writes the text-index parameters (the
  // defaults where the definition gives none) and closes again.
  void CreateTable(TNewTableDefinition& definition);
  // Closed; the data header is read first (password check).
  void DeleteTable();
  void RenameTable(std::string_view newName);
  // Open, exclusive and writable: deletes every record and blob, keeping the
  // definitions, indexes (emptied) and text-index parameters.
  void EmptyTable();

  // The 127-byte data header: the open table's, or read from the data file
  // (read-only, shared) with the password check for an encrypted table.
  void GetDataHeader(TDataHeader& header);
  std::uint32_t GetLastRecordId();
  std::uint32_t GetBlobBlockSize();
  std::uint16_t GetLocaleId();
  std::uint16_t GetSortOrderId();
  std::uint16_t GetUserMajorVersion();
  std::uint16_t GetUserMinorVersion();
  std::int32_t GetBlobBlockDataSize();
  std::int64_t GetBlobBlockCount(std::int64_t bytes);

  // ---- Restructure steps ----------------------------------------------------
  // Closed: the three files renamed to ".DBK", ".IBK", ".BBK" (older backups
  // deleted first); no password check.
  void BackupTableFiles();
  // Open, exclusive, writable: the table written back and its index file
  // copied to ".IBK".
  void SaveIndexBackup();
  // Open, exclusive: unless skipRestore the index file is loaded back from
  // ".IBK" (and the table's caches and headers are dropped and re-read);
  // with deleteBackup the ".IBK" file is deleted when it exists.
  void RestoreIndexBackup(bool skipRestore, bool deleteBackup);
  void CheckHeaders();
  void CheckVersions();
  void SetHeaderInfo(std::string_view password, std::string_view description,
                     std::uint32_t lastRecordId, std::uint16_t userMajor, std::uint16_t userMinor);
  // Open and exclusive: sorts the table's records (SortRecords).  A table
  // with a primary or a secondary index is refused with 9487, since its
  // index entries would name the old record numbers.
  void RestructureData(const TSortRequest& request);

  // ---- Text-index parameters ------------------------------------------------
  // Each loads the open table's parameters once per open.
  const TLanguageStringList& GetStopWords();
  const TCharSet& GetSpaceChars();
  const TCharSet& GetIncludeChars();
  // A given list replaces the words (sorted in the table's language,
  // duplicates ignored); an empty set keeps its present value.  Written
  // back at Close.
  void SetTextIndexParams(const TTextIndexParams& params);
  bool TextParamsModified() const noexcept { return textParamsModified_; }
  // Writes them now when they were set.
  void SaveTextIndexParams();

 private:
  [[noreturn]] void Raise(EngineErrorCode code) const;
  void RequireLocal() const;
  // Until the session knows the password: the call-back, else 10498.
  void RequirePassword(const std::string& password);
  void LoadTextIndexParams();
  void ResetTextParams();

  // Remote path (table_ops_remote.cpp).
  TDataCursor& ServerCursor();
  static bool ForwardPassword(void* ops, TDataCursor& cursor);
  void OpenRemote();
  void CreateTableRemote(const TNewTableDefinition& definition, const TTableDefinition& files);
  void GetDataHeaderRemote(TDataHeader& header);
  void SendNameRequest(std::uint16_t code, std::string_view newName);
  void EmptyTableRemote();
  void LoadTextIndexParamsRemote(TLanguageStringList& stopWords);
  std::unique_ptr<TDataCursor> serverCursor_;

  TDataDirectory& directory_;
  std::string tableName_;
  TDataTable* table_ = nullptr;
  TablePasswordCallback passwordCallback_ = nullptr;
  void* passwordUserData_ = nullptr;

  std::unique_ptr<TLanguageStringList> stopWords_;
  TCharSet spaceChars_{};
  TCharSet includeChars_{};
  bool textParamsLoaded_ = false;
  bool textParamsModified_ = false;
};

}  // namespace korvax
