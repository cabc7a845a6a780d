/*
 * Carries out whole-table operations for one named table, through the directory that knows its
 * files. Open or CreateTable puts the shared table into table_, the guards check that pointer and
 * the option flags before work starts, and Close gives the table back. The directory calls report
 * failure as a negative code, which the caller negates and hands to Raise so that the error names
 * the database and the table. The text-index parameters are a cache of this object: loaded on
 * first use, changed in memory, written by SaveTextIndexParams and dropped at open, at close and
 * after an index restore. On a remote session the same entry points hand over to their Remote
 * counterparts or refuse through RequireLocal.
 */
#include "engine/table/operations/table_ops.h"

#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/library/ascii_text.h"
#include "engine/library/file_handler.h"
#include "engine/library/path_routines.h"
#include "engine/library/scramble.h"
#include "engine/library/text_routines.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/session/data_session.h"
#include "engine/table/session/remote_protocol.h"
#include "engine/table/files/table_file_common.h"
#include "engine/table/session/text_index_params.h"

namespace korvax {
namespace {

// Stop-word lists held by this object are made here, so loaded, default and caller-given words
// follow one rule: kept sorted under the table's own language and sort ids, with repeats ignored.
std::unique_ptr<TLanguageStringList> NewStopWordList(std::uint16_t languageId, std::uint16_t sortId) {
  auto list = std::make_unique<TLanguageStringList>(languageId, sortId);
  list->SetDuplicates(TDuplicates::dupIgnore);
  list->SetSorted(true);
  return list;
}

// Unscrambles a local copy, so the caller's header keeps its scrambled bytes. The length n is
// taken before the characters change and limits the work to the characters in use.
std::string HeaderPassword(const TDataHeader& header) {
  ShortString<15> p = header.Password;
  const std::int32_t n = static_cast<std::int32_t>(p.View().size());
  UnscrambleBuffer(p.Chars, n, kHeaderScrambleSeed1, kHeaderScrambleSeed2);
  return p.Str();
}

// The cursor's password call-back answers for the header read of a closed
// table.
bool AskCursorForPassword(void* cursor, TTableOps&) {
  // The cast holds only because ReadClosedTableHeader registers this function together with a
  // TDataCursor pointer; the two must stay paired.
  return static_cast<TDataCursor*>(cursor)->RequestPassword();
}

}  // namespace

// Uses a short-lived TTableOps that never opens the table, so GetDataHeader takes its closed-table
// path. The in-memory flag and the call-back must be set before that read, which looks at both.
TDataHeader ReadClosedTableHeader(TDataCursor& cursor, TDataDirectory& directory,
                                  const std::string& tableName, bool inMemory) {
  TTableOps ops(directory, tableName);
  ops.InMemory = inMemory;
  ops.SetPasswordCallback(&AskCursorForPassword, &cursor);
  TDataHeader h{};
  ops.GetDataHeader(h);
  return h;
}

TTableOps::TTableOps(TDataDirectory& directory, std::string_view tableName)
    : directory_(directory) {
  // table_ is still null at this point, so the closed check inside SetTableName passes.
  SetTableName(tableName);
}

// A destructor that lets an exception out ends the program, hence the empty handler. Changed
// text-index parameters are still written on this way out, because Close saves them.
TTableOps::~TTableOps() {
  try {
    Close(true);
  } catch (...) {
  }
}

// The stored name carries no blanks around it and no data-file extension; GetDataHeader adds the
// extension again when it builds the path. A rename of the object in mid-use is refused, since
// table_ would then belong to another name.
void TTableOps::SetTableName(std::string_view name) {
  RequireClosed();
  tableName_ = RemoveFileExtIf(std::string(TrimBlanksAndControls(name)), kDataFileExt);
}

TDefinitionContext TTableOps::Context() const {
  return {tableName_, GetDatabaseName(), OwnedByStatement};
}

void TTableOps::Raise(EngineErrorCode code) const {
  RaiseEngineError(code, {}, {}, GetDatabaseName(), tableName_);
}

void TTableOps::RequireExclusive() const {
  if (!Exclusive) Raise(KORVAX_NEEDEXCLACCESS);
}
void TTableOps::RequireWritable() const {
  if (ReadOnly) Raise(KORVAX_OSEACCES);
}
void TTableOps::RequireClosed() const {
  if (IsOpen()) Raise(KORVAX_TABLEOPEN);
}
void TTableOps::RequireOpen() const {
  if (!IsOpen()) Raise(KORVAX_NOCURRREC);
}
void TTableOps::RequireLocal() const {
  if (directory_.IsRemote()) Raise(KORVAX_REMOTEINVREQUEST);
}

// The loop ends when the session knows the password or when the call-back is absent or answers
// false. A true answer only means "look again", so a call-back has to answer false at some point
// to give up.
void TTableOps::RequirePassword(const std::string& password) {
  TDataSession* session = directory_.Session();
  for (;;) {
    if (session && session->PasswordExists(password)) return;
    if (!passwordCallback_ || !passwordCallback_(passwordUserData_, *this))
      Raise(KORVAX_NOTSUFFTABLERIGHTS);
  }
}

// ---- Open and close -------------------------------------------------------------

void TTableOps::Open() {
  // A second Open does nothing, so options changed since the first one have no effect until the
  // table is closed and opened again.
  if (IsOpen()) return;
  if (directory_.IsRemote()) return OpenRemote();
  TCursorTableOptions options;
  options.InMemory = InMemory;
  options.Exclusive = Exclusive;
  options.KeepOpen = KeepOpen;
  options.OwnedByStatement = OwnedByStatement;
  TDataTable* table = nullptr;
  const std::int32_t r = directory_.OpenTable(tableName_, table, options);
  // The directory returns the error code negated: a result of -13060 is raised as 13060.
  if (r < 0) Raise(static_cast<EngineErrorCode>(-r));
  try {
    if (table->UseCount() == 1) table->CheckFiles();
    if (table->IsEncrypted()) RequirePassword(table->DataFile().GetPassword());
  } catch (...) {
    // table_ is not set yet, so Close would do nothing here; the use taken by OpenTable has to be
    // given back directly.
    directory_.CloseTable(table, true, false, OwnedByStatement);
    throw;
  }
  // Set only after the file and password checks, so IsOpen never answers true for a table that
  // failed them.
  table_ = table;
  ResetTextParams();
}

// The parameters are saved first because that needs table_. The pointer is then cleared before the
// release, so the object counts as closed even when the release throws.
void TTableOps::Close(bool discardAllowed) {
  if (!IsOpen()) return;
  std::exception_ptr failure;
  try {
    SaveTextIndexParams();
  } catch (...) {
    failure = std::current_exception();
  }
  TDataTable* table = table_;
  table_ = nullptr;
  ResetTextParams();
  try {
    // A table opened through the server cursor is closed by that cursor; the directory closes the
    // others.
    if (serverCursor_ && serverCursor_->IsOpen())
      serverCursor_->Close(discardAllowed);
    else
      directory_.CloseTable(table, discardAllowed, false, OwnedByStatement);
  } catch (...) {
    // The first failure is the one reported; a later one from the release must not hide a failed
    // save.
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

// ---- Table operations ---------------------------------------------------------------

void TTableOps::CreateTable(TNewTableDefinition& definition) {
  RequireClosed();
  RequireExclusive();
  RequireWritable();
  CheckTableDefinition(Context(), definition);
  const bool remote = directory_.IsRemote();
  // The server replaces an existing table itself when asked to overwrite.
  if ((!remote || !definition.Overwrite) && directory_.TableExists(tableName_, InMemory)) {
    // A remote create gets here only with Overwrite off and so always raises. The delete below is
    // reached by local tables alone.
    if (!definition.Overwrite) Raise(KORVAX_TABLEEXISTS);
    const std::int32_t r = directory_.DeleteTable(tableName_, InMemory);
    if (r < 0) Raise(static_cast<EngineErrorCode>(-r));
  }

  // The checked definition is copied into the form the files are made from; CheckTableDefinition
  // has to run first, as it may normalise what is copied here.
  TTableDefinition files;
  files.Header.LanguageId = definition.LanguageId;
  files.Header.SortId = definition.SortId;
  files.Header.BlobBlockSize = definition.BlobBlockSize;
  files.Header.Description = definition.Description.substr(0, 50);
  // A password given without the Encrypted flag is dropped, so the header never holds a password
  // for a plain table.
  files.Header.Password = definition.Encrypted ? std::string(TrimBlanksAndControls(definition.Password)) : std::string();
  files.Header.Encrypted = definition.Encrypted;
  files.Header.UserMajorVersion = definition.UserMajorVersion;
  files.Header.UserMinorVersion = definition.UserMinorVersion;
  files.Fields = definition.Fields;
  // Slot 0 is the primary index and the secondary ones follow it, hence the + 1: with a
  // SecondaryCount of 3, slots 0 to 3 are copied. The text index has its own slot and is passed
  // separately.
  files.Indexes.assign(definition.Indexes.begin(),
                       definition.Indexes.begin() + definition.SecondaryCount + 1);
  files.HasTextIndex = true;
  files.TextIndex = definition.Indexes[kSysTextSlot];

  TDataTable* table = nullptr;
  const std::int32_t r = directory_.CreateTable(tableName_, table, KeepOpen, InMemory, files);
  if (r < 0) Raise(static_cast<EngineErrorCode>(-r));
  // From here the object counts as open, so both the normal end and the error path can give the
  // table back through Close.
  table_ = table;
  ResetTextParams();
  try {
    if (remote) {
      // The remote create leaves before the parameter steps below, since SetTextIndexParams
      // refuses a remote session.
      CreateTableRemote(definition, files);
      Close(false);
      return;
    }
    // The defaults, then whatever the definition gives.
    stopWords_ = NewStopWordList(definition.LanguageId, definition.SortId);
    GetDefaultTextIndexParams(*stopWords_, spaceChars_, includeChars_);
    // Must be set before SetTextIndexParams. That method loads first, and without the flag it
    // would read from the index file over the defaults just put in place.
    textParamsLoaded_ = true;
    SetTextIndexParams(definition.TextParams);
    // The new table's parameters are written even when they are the defaults.
    textParamsModified_ = true;
  } catch (...) {
    // A second error during this close is swallowed so that the caller gets the one that stopped
    // the create.
    try {
      Close(false);
    } catch (...) {
    }
    throw;
  }
  Close(false);
}

// An open table answers from its data file and a remote one through the server. Otherwise the raw
// header is read from the file, and a locked password is checked last.
void TTableOps::GetDataHeader(TDataHeader& header) {
  if (IsOpen()) {
    table_->DataFile().GetHeader(&header);
    return;
  }
  if (directory_.IsRemote()) return GetDataHeaderRemote(header);
  TFileHandler file;
  file.FileName = ForceFileExt(directory_.Path() + TrimPath(tableName_), kDataFileExt, kDataFileExt);
  file.InMemory = InMemory;
  file.ReadOnlyOpen = true;
  file.Open();
  try {
    // The guard lives inside the try block, so it is gone before file.Close runs on either path.
    AccessGuard guard(file);
    file.Seek(0, 0);
    file.ReadBuffer(&header, kDataHeaderSize);
  } catch (...) {
    file.Close();
    throw;
  }
  file.Close();
  // Checked after the file is closed, so the call-back, which may take its time, does not hold the
  // file open.
  if (header.Encrypted) RequirePassword(HeaderPassword(header));
}

// This getter and the next ones share a pattern: an open table answers at once, while a closed one
// costs a full header read with its password check and can raise.
std::uint32_t TTableOps::GetLastRecordId() {
  if (IsOpen()) return table_->DataFile().GetLastRecordId();
  TDataHeader h;
  GetDataHeader(h);
  return h.LastRecordId;
}
std::uint32_t TTableOps::GetBlobBlockSize() {
  if (IsOpen()) return table_->DataFile().GetBlobBlockSize();
  TDataHeader h;
  GetDataHeader(h);
  // A header may hold 0 for the block size, which stands for the default.
  return h.BlobBlockSize == 0 ? kDefaultBlobBlockSize : h.BlobBlockSize;
}
std::uint16_t TTableOps::GetLocaleId() {
  if (IsOpen()) return table_->DataFile().GetLocaleId();
  TDataHeader h;
  GetDataHeader(h);
  return h.LanguageId;
}
std::uint16_t TTableOps::GetSortOrderId() {
  if (IsOpen()) return table_->DataFile().GetSortOrderId();
  TDataHeader h;
  GetDataHeader(h);
  return h.SortId;
}
std::uint16_t TTableOps::GetUserMajorVersion() {
  if (IsOpen()) return table_->DataFile().GetUserMajorVersion();
  TDataHeader h;
  GetDataHeader(h);
  return h.UserMajorVersion;
}
std::uint16_t TTableOps::GetUserMinorVersion() {
  if (IsOpen()) return table_->DataFile().GetUserMinorVersion();
  TDataHeader h;
  GetDataHeader(h);
  return h.UserMinorVersion;
}
std::int32_t TTableOps::GetBlobBlockDataSize() {
  return static_cast<std::int32_t>(GetBlobBlockSize()) - kBlockHeaderSize;
}
// Rounds up to whole blocks: with 494 data bytes per block, 495 bytes give (495 + 493) / 494 = 2.
// Nothing to store, or a block with no room for data, gives 0.
std::int64_t TTableOps::GetBlobBlockCount(std::int64_t bytes) {
  const std::int64_t per = GetBlobBlockDataSize();
  return per <= 0 || bytes <= 0 ? 0 : (bytes + per - 1) / per;
}

void TTableOps::DeleteTable() {
  RequireClosed();
  TDataHeader h;
  // The header itself is not used; reading it proves that the table can be read and that its
  // password is known before anything is deleted.
  GetDataHeader(h);
  const std::int32_t r = directory_.DeleteTable(tableName_, InMemory);
  if (r < 0) Raise(static_cast<EngineErrorCode>(-r));
  if (directory_.IsRemote()) SendNameRequest(REQUEST_DELETETABLE, {});
}

void TTableOps::RenameTable(std::string_view newName) {
  RequireClosed();
  TDataHeader h;
  GetDataHeader(h);
  // On a remote session the request is sent only when this call succeeds. Nothing here changes
  // tableName_, so a caller that goes on with the renamed table sets the new name itself.
  const std::int32_t r = directory_.RenameTable(tableName_, newName, false, InMemory);
  if (r < 0) Raise(static_cast<EngineErrorCode>(-r));
  if (directory_.IsRemote()) SendNameRequest(REQUEST_RENAMETABLE, newName);
}

void TTableOps::EmptyTable() {
  RequireExclusive();
  RequireWritable();
  RequireOpen();
  if (directory_.IsRemote()) return EmptyTableRemote();
  // Emptying the index file forgets its parameter pages; the table keeps
  // its parameters all the same.
  LoadTextIndexParams();
  table_->EmptyTable();
  // SaveTextIndexParams writes nothing unless this flag is set, and a fresh load leaves it clear.
  textParamsModified_ = true;
  SaveTextIndexParams();
}

// ---- Restructure steps -------------------------------------------------------------------

void TTableOps::BackupTableFiles() {
  RequireLocal();
  RequireClosed();
  // Old and new name are the same on purpose; the third argument, false in RenameTable, asks for
  // the backup names.
  const std::int32_t r = directory_.RenameTable(tableName_, tableName_, true, InMemory);
  if (r < 0) Raise(static_cast<EngineErrorCode>(-r));
}

void TTableOps::SaveIndexBackup() {
  RequireLocal();
  RequireExclusive();
  RequireWritable();
  RequireOpen();
  // Changed parameters go to the index file first, so the backup copy contains them.
  SaveTextIndexParams();
  table_->BackupIndex();
}

void TTableOps::RestoreIndexBackup(bool skipRestore, bool deleteBackup) {
  RequireLocal();
  RequireExclusive();
  RequireOpen();
  table_->RestoreIndex(skipRestore, deleteBackup);
  if (!skipRestore) {
    // The index file's contents were replaced underneath the caches. Parameters set but not yet
    // saved are dropped too, and the next use loads them from the restored file.
    table_->ClearCaches(false, true);
    table_->IndexFile().ClearCache(true);
    ResetTextParams();
  }
}

void TTableOps::CheckHeaders() {
  RequireLocal();
  RequireOpen();
  table_->CheckFiles();
}

void TTableOps::CheckVersions() {
  RequireLocal();
  RequireOpen();
  table_->CheckVersions();
}

void TTableOps::SetHeaderInfo(std::string_view password, std::string_view description,
                              std::uint32_t lastRecordId, std::uint16_t userMajor,
                              std::uint16_t userMinor) {
  RequireLocal();
  RequireOpen();
  table_->DataFile().SetHeaderInfo(password, description, lastRecordId, userMajor, userMinor);
}

void TTableOps::RestructureData(const TSortRequest& request) {
  RequireLocal();
  RequireExclusive();
  RequireOpen();
  if (table_->HasPrimaryIndex() || table_->IndexFile().GetIndexCount() > 0) Raise(KORVAX_INDEXLIMIT);
  SortRecords(*table_, request);
}

// ---- Text-index parameters -------------------------------------------------------------

void TTableOps::ResetTextParams() {
  stopWords_.reset();
  spaceChars_.fill(0);
  includeChars_.fill(0);
  textParamsLoaded_ = false;
  textParamsModified_ = false;
}

void TTableOps::LoadTextIndexParams() {
  if (textParamsLoaded_) return;
  RequireOpen();
  auto list = NewStopWordList(table_->DataFile().GetLocaleId(), table_->DataFile().GetSortOrderId());
  if (directory_.IsRemote())
    LoadTextIndexParamsRemote(*list);
  else
    ReadTextIndexParams(*table_, *list, spaceChars_, includeChars_);
  // Handed over only after the read succeeded, so a failed load leaves the loaded flag clear and
  // the next call tries again.
  stopWords_ = std::move(list);
  textParamsLoaded_ = true;
  textParamsModified_ = false;
}

// The reference lasts only until the parameters are reset, for instance by Close.
const TLanguageStringList& TTableOps::GetStopWords() {
  LoadTextIndexParams();
  return *stopWords_;
}
const TCharSet& TTableOps::GetSpaceChars() {
  LoadTextIndexParams();
  return spaceChars_;
}
const TCharSet& TTableOps::GetIncludeChars() {
  LoadTextIndexParams();
  return includeChars_;
}

void TTableOps::SetTextIndexParams(const TTextIndexParams& params) {
  RequireLocal();
  // Loading first matters because whatever params leaves out keeps its present value.
  LoadTextIndexParams();
  if (params.HasStopWords) {
    stopWords_->Clear();
    // HasStopWords with an empty list leaves the table without stop words, while a clear flag
    // keeps the old list. Empty words are skipped and long ones cut.
    for (const std::string& w : params.StopWords)
      if (!w.empty()) stopWords_->Add(std::string_view(w).substr(0, kMaxStopWordLength));
  }
  if (!CharSetEmpty(params.SpaceChars)) spaceChars_ = params.SpaceChars;
  if (!CharSetEmpty(params.IncludeChars)) includeChars_ = params.IncludeChars;
  textParamsModified_ = true;
}

void TTableOps::SaveTextIndexParams() {
  if (!textParamsModified_ || !IsOpen()) return;
  // On a read-only table the change is dropped without an error. When the write throws, the flag
  // stays set.
  if (!table_->ReadOnly()) WriteTextIndexParams(*table_, *stopWords_, spaceChars_, includeChars_);
  textParamsModified_ = false;
}

}  // namespace korvax
