#include "engine/table/session/data_table.h"

#include <atomic>
#include <exception>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "engine/errors/korvax_engine_error.h"
#include "engine/library/file_registry.h"
#include "engine/library/path_routines.h"
#include "engine/table/files/index_page.h"
#include "engine/table/session/data_directory.h"
#include "engine/table/session/data_session.h"
#include "platform/file.h"
#include "platform/system.h"

namespace korvax {

namespace {

void DefaultAssertionHandler(const char* message) {
  std::fprintf(stderr, "table engine assertion failed: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

std::atomic<TableAssertionHandler> assertionHandler{DefaultAssertionHandler};

void TableAssert(bool condition, const char* message) {
  if (!condition) assertionHandler.load()(message);
}

std::unique_ptr<TRecordsBitmap> NewLockBitmap() {
  auto bitmap = std::make_unique<TRecordsBitmap>();
  bitmap->SetRecordCount(kInitialLockBitmapRecords);
  return bitmap;
}

// Runs every step, remembering the first exception, and raises it at the
// end: clean-up paths must not stop half way.
class FirstFailure {
 public:
  template <class F>
  void Run(F&& step) {
    try {
      step();
    } catch (...) {
      if (!failure_) failure_ = std::current_exception();
    }
  }
  void RaiseIfAny() {
    if (failure_) std::rethrow_exception(failure_);
  }
  bool Failed() const noexcept { return failure_ != nullptr; }

 private:
  std::exception_ptr failure_;
};

}  // namespace

void SetTableAssertionHandler(TableAssertionHandler handler) {
  assertionHandler.store(handler ? handler : DefaultAssertionHandler);
}

TDataTable::TDataTable(TDataDirectory* directory)
    : directory_(directory),
      dataFile_(std::make_unique<TDataFile>(this)),
      indexFile_(std::make_unique<TIndexFile>(this)),
      blobFile_(std::make_unique<TBlobFile>(this)),
      lockedRecords_(NewLockBitmap()),
      cursorLockedRecords_(NewLockBitmap()),
      deferredUnlocks_(NewLockBitmap()) {}

TDataTable::~TDataTable() {
  try {
    // A transaction that still holds the table ends here without writing.
    if (inTransaction_) Rollback();
  } catch (...) {
  }
  inTransaction_ = false;
  try {
    if (isOpen_) {
      useCount_ = 1;
      Close(true);
    }
  } catch (...) {
  }
  CloseFiles();
}

// ---- State ------------------------------------------------------------------

void TDataTable::Raise(EngineErrorCode code) const {
  RaiseEngineError(code, {}, {}, GetDatabaseName(), tableName_);
}

void TDataTable::SetName(std::string_view name) { tableName_ = std::string(name.substr(0, 255)); }

void TDataTable::SetLockSleep(LockSleepFunction sleep) {
  sleep_ = sleep;
  dataFile_->SetSleepFunction(sleep);
  blobFile_->SetSleepFunction(sleep);
}

void TDataTable::RequireUniqueIndexes() const {
  if (!uniqueIndexesLost_) return;
  RaiseEngineError(KORVAX_INDEXCORRUPT, {}, {}, GetDatabaseName(), tableName_, {}, "Primary",
                   "the index file was recreated; its indexes must be rebuilt");
}

bool TDataTable::IsRemote() const {
  const TDataSession* s = Session();
  return s && s->Remote();
}

std::string TDataTable::GetDatabaseName() const {
  return directory_ ? directory_->GetDatabaseName() : std::string();
}

const TDataSession* TDataTable::Session() const {
  return directory_ ? directory_->Session() : nullptr;
}

TTableFileSettings TDataTable::FileSettings() const { return FileSettingsOf(Session()); }

const TFieldDefinition* TDataTable::FieldDefinition(int no) const {
  const TFieldDefinition* defs = dataFile_->FieldDefs();
  const int count = dataFile_->GetFieldCount();
  if (!defs) return nullptr;
  if (no >= 1 && no <= count && defs[no - 1].FieldNo == no) return &defs[no - 1];
  for (int i = 0; i < count; ++i)
    if (defs[i].FieldNo == no) return &defs[i];
  return nullptr;
}

std::int32_t TDataTable::RecordCacheBytes() const {
  const TDataSession* s = Session();
  return s ? s->RecordCacheBytes() : 16384;
}

bool TDataTable::StrictChangeDetection() const {
  const TDataSession* s = Session();
  return s && s->StrictChangeDetection();
}

bool TDataTable::ForceBufferFlush() const {
  const TDataSession* s = Session();
  return s && s->ForceBufferFlush();
}

std::string TDataTable::PrivateDirectory() const {
  const TDataSession* s = Session();
  return s ? s->GetPrivateDir() : std::string();
}

// ---- Files --------------------------------------------------------------------

void TDataTable::SetFileNames() {
  const std::string base =
      (directory_ ? directory_->Path() : std::string()) + TrimPath(tableName_);
  // The three names share the stem, the base less a data file extension.
  const std::string stem = ForceFileExt(base, kDataFileExt, {});
  dataFile_->FileName = WithFileExt(stem, kDataFileExt);
  indexFile_->FileName = WithFileExt(stem, kIndexFileExt);
  blobFile_->FileName = WithFileExt(stem, kBlobFileExt);
  for (TFileHandler* h :
       {static_cast<TFileHandler*>(dataFile_.get()), static_cast<TFileHandler*>(indexFile_.get()),
        static_cast<TFileHandler*>(blobFile_.get())}) {
    h->ExclusiveOpen = exclusive_;
    h->ReadOnlyOpen = readOnly_;
    h->InMemory = inMemory_;
    h->TemporaryFile = temporary_;
  }
}

void TDataTable::OpenIndexFileOrCreate() {
  try {
    indexFile_->Open();
    return;
  } catch (const EKORVAXEngineError& e) {
    if (e.ErrorCode() != KORVAX_OSENOENT) throw;
  }
  // Legacy folders can lack the index file: the table opens with an empty
  // one, but never silently.
  indexFile_->CreateFile();
  indexFile_->WriteHeader(true);
  indexFile_->Close();
  indexFile_->Open();
  indexCreated_ = true;
  uniqueIndexesLost_ = true;
  SetLastErrorContext(KORVAX_OSENOENT, 0, 0, {}, {}, GetDatabaseName(), tableName_, {}, {},
                      indexFile_->FileName);
}

void TDataTable::OpenBlobFile() {
  blobFile_->SetBlockSize(dataFile_->GetBlobBlockSize());
  blobFile_->SetEncrypted(dataFile_->IsEncrypted());
  blobFile_->Open();
}

void TDataTable::Open() {
  ++useCount_;
  if (isOpen_) return;
  if (IsRemote()) {
    isOpen_ = true;
    return;
  }
  if (parked_) {
    parked_ = false;
    if (parkedSettings_ == FileSettings() && StepOpenFiles([](TFileHandler& h) { return h.Unpark(); })) {
      // A table this open wrote reads its records, pages and blocks from
      // the files again, as after a close and a fresh open: only the
      // headers and definitions are kept, and the live records the
      // deleted-slot keys name, which answer to the change counters of
      // those headers.
      if (!parkedUnwritten_) {
        const bool liveKept = liveRecordsKept_;
        ClearCaches(false, false);
        liveRecordsKept_ = liveKept;
      }
      journal_->Unpark();
      try {
        // The files are those parked, unchanged since (TFileList::
        // UnparkHandle): where the look for a journal was not due then,
        // it is not due now, and the next lock's header check decides as
        // for a table held open (see TakeReadLock); a journal left
        // meanwhile by a write-back killed before its first write in place
        // left the files as this table knows them.  The files are read
        // afresh after a recovery, as after an open.
        retakenSizes_ = !journalCheckDue_ || !RecoverWriteBack();
      } catch (...) {
        CloseFiles();
        DecUseCount();
        throw;
      }
      retakenSizesConfirmed_ = false;
      isOpen_ = true;
      return;
    }
    CloseFiles();
  }
  retakenSizes_ = retakenSizesConfirmed_ = false;
  headersChecked_ = parkedUnwritten_ = madeAsChecked_ = false;
  journalCheckDue_ = true;
  DropLiveRecords();
  try {
    SetFileNames();
    dataFile_->Open();
    OpenIndexFileOrCreate();
    if (HasBlobFields()) OpenBlobFile();
    RecoverWriteBack();
  } catch (...) {
    CloseFiles();
    indexCreated_ = false;
    DecUseCount();
    throw;
  }
  // A recreated index file keeps saying so: a primary index without fields
  // that is not marked as absent is what no create writes.
  uniqueIndexesLost_ = indexCreated_ || (!indexFile_->GetNoPrimaryIndex() &&
                                         indexFile_->Header().Descriptors[0].FieldCount == 0);
  readOnlyByAttribute_ = dataFile_->ReadOnlyByAttribute || indexFile_->ReadOnlyByAttribute ||
                         (blobFile_->IsOpen && blobFile_->ReadOnlyByAttribute);
  readOnly_ = dataFile_->ReadOnlyOpen || indexFile_->ReadOnlyOpen ||
              (blobFile_->IsOpen && blobFile_->ReadOnlyOpen) || readOnlyByAttribute_;
  ClearLockSlots();
  isOpen_ = true;
}

void TDataTable::CloseFiles() noexcept {
  DropLiveRecords();
  // A table this process has to itself has no journal open elsewhere: an
  // empty one goes with it.
  if (exclusive_) RemoveEmptyJournal();
  journal_->Release();
  for (TFileHandler* h :
       {static_cast<TFileHandler*>(indexFile_.get()), static_cast<TFileHandler*>(blobFile_.get()),
        static_cast<TFileHandler*>(dataFile_.get())}) {
    try {
      h->Close();
    } catch (...) {
    }
  }
}

void TDataTable::ReleaseAllLocksQuietly() noexcept {
  try {
    UnlockAllRecords(false);
  } catch (...) {
  }
  cursorLockedRecords_->ClearAll();
  deferredUnlocks_->ClearAll();
  try {
    suspendedRead_ = suspendedReadForRead_ = false;
    ReadUnlockTableForRead();
  } catch (...) {
  }
  try {
    ReadUnlockTable();
  } catch (...) {
  }
  try {
    WriteUnlockTable();
  } catch (...) {
  }
  try {
    EndTransactionLock();
  } catch (...) {
  }
  readLocked_ = readLockedForRead_ = writeLocked_ = transactionLocked_ = false;
  ClearLockSlots();
}

bool TDataTable::MayPark() const {
  if (IsRemote() || exclusive_ || temporary_ || inMemory_ || indexCreated_ || inTransaction_)
    return false;
  return FilesOpenWithoutTemporaryIndexes();
}

bool TDataTable::FilesOpenWithoutTemporaryIndexes() const {
  if (!dataFile_->IsOpen || !indexFile_->IsOpen || indexFile_->TemporaryFile()) return false;
  for (int s = 0; s < kIndexSlotCount; ++s)
    if (indexFile_->IsTemporarySlot(s)) return false;
  return true;
}

bool TDataTable::StepOpenFiles(const std::function<bool(TFileHandler&)>& step) noexcept {
  TFileHandler* files[] = {dataFile_.get(), indexFile_.get(), blobFile_.get()};
  try {
    for (TFileHandler* h : files)
      if (h->IsOpen && !step(*h)) return false;
    return true;
  } catch (...) {
    return false;
  }
}

void TDataTable::Close(bool discardAllowed, bool park) {
  if (!isOpen_) return;
  DecUseCount();
  if (useCount_ > 0 || inTransaction_) return;
  if (IsRemote()) {
    ClearLockedBits();
    deferredUnlocks_->ClearAll();
    cursorLockedRecords_->ClearAll();
    isOpen_ = false;
    return;
  }
  if (spareFilesAtClose_ && HandOverSpareFiles()) {
    CloseFiles();
    indexCreated_ = false;
    written_ = false;
    isOpen_ = false;
    return;
  }
  FirstFailure failure;
  if (exclusive_ && !readOnly_) {
    failure.Run([&] {
      if (discardAllowed && temporary_)
        ClearCaches(true, false);
      else
        FlushChanges(true, false, false, false, false);
    });
  }
  ReleaseAllLocksQuietly();
  retakenSizes_ = retakenSizesConfirmed_ = false;
  // Files changed a moment ago (by this open's writes too) are parked under
  // a watch of their changes, which their times could not tell.
  if (park && !failure.Failed() && MayPark() && StepOpenFiles([](TFileHandler& h) { return h.Park(true); })) {
    // The journal's handle is parked with the files (or closed, when it
    // cannot be): another process may remove the table meanwhile, which
    // the unpark then finds.
    journal_->Park();
    parkedSettings_ = FileSettings();
    parked_ = true;
    parkedUnwritten_ = !written_;
    written_ = false;
    isOpen_ = false;
    return;
  }
  CloseFiles();
  // A temporary table's files go with its last close.  The files of a table
  // created here stay open from the create on, so no open ever asked for
  // their removal; the ones that did are gone already.
  if (temporary_ && !inMemory_) DeleteFilesQuietly();
  indexCreated_ = false;
  written_ = false;
  isOpen_ = false;
  failure.RaiseIfAny();
}

void TDataTable::CloseUnused(bool park) {
  if (!isOpen_ || useCount_ > 0 || inTransaction_) return;
  useCount_ = 1;
  Close(true, park);
}

namespace {

// The largest data file of a table whose files become spare files.
constexpr std::int64_t kMaxSpareDataFileSize = 1 << 20;

}  // namespace

bool TDataTable::HandOverSpareFiles() noexcept {
  TDataSession* session = directory_ ? directory_->Session() : nullptr;
  if (session == nullptr || IsRemote() || !temporary_ || !exclusive_ || readOnly_ || inMemory_ || inTransaction_ ||
      HasBlobFields() || BlobFileInUse())
    return false;
  if (!FilesOpenWithoutTemporaryIndexes()) return false;
  try {
    // A large result's files are not worth keeping: making them anew is
    // little beside making the result.
    if (dataFile_->GetFileSize() > kMaxSpareDataFileSize) return false;
    // What the files hold goes now, not when the next table takes them.
    ClearCaches(true, false);
    dataFile_->TFileHandler::CreateFile();
    indexFile_->TFileHandler::CreateFile();
  } catch (...) {
    return false;
  }
  ReleaseAllLocksQuietly();
  return session->KeepSpareTableFiles(directory_->Path(), tableName_, *dataFile_, *indexFile_);
}

TSpareTableFiles::~TSpareTableFiles() {
  // Files whose handles a table took are that table's now.
  for (TFileHandler* h : {&Index, &Data}) {
    if (!h->IsOpen) continue;
    h->Close();
    try {
      h->DeleteFile();
    } catch (...) {
    }
  }
}

void TDataTable::DeleteFilesQuietly() noexcept {
  for (TFileHandler* h :
       {static_cast<TFileHandler*>(indexFile_.get()), static_cast<TFileHandler*>(blobFile_.get()),
        static_cast<TFileHandler*>(dataFile_.get())}) {
    // A table without blob fields never made a blob file: no look for one.
    if (h == blobFile_.get() && !HasBlobFields()) continue;
    try {
      h->DeleteFile();  // a missing file is nothing to delete
    } catch (...) {
    }
  }
}

void TDataTable::CreateTable(const TTableDefinition& definition, std::unique_ptr<TSpareTableFiles> spare) {
  madeAsChecked_ = false;
  ++useCount_;
  isOpen_ = true;
  if (IsRemote()) return;
  bool dataCreated = false;
  bool indexCreated = false;
  bool blobCreated = false;
  try {
    SetFileNames();
    if (spare && !dataFile_->IsOpen && !indexFile_->IsOpen && spare->Data.FileName == dataFile_->FileName &&
        spare->Index.FileName == indexFile_->FileName) {
      // Emptied through their handles by the creates below; deleted as
      // created files when a create fails.
      dataFile_->TakeHandle(spare->Data);
      indexFile_->TakeHandle(spare->Index);
      dataCreated = indexCreated = true;
    }
    // Files of other names go before the create can meet them.
    spare.reset();
    MakeTableFiles(definition, dataCreated, indexCreated, blobCreated);
  } catch (...) {
    // A half-made table is no table: what was created goes again.
    CloseFiles();
    if (blobCreated) FirstFailure().Run([&] { blobFile_->DeleteFile(); });
    if (indexCreated) FirstFailure().Run([&] { indexFile_->DeleteFile(); });
    if (dataCreated) FirstFailure().Run([&] { dataFile_->DeleteFile(); });
    isOpen_ = false;
    DecUseCount();
    throw;
  }
  readOnly_ = readOnlyByAttribute_ = false;
  indexCreated_ = false;
  uniqueIndexesLost_ = false;
  ClearLockSlots();
}

void TDataTable::MakeTableFiles(const TTableDefinition& definition, bool& dataCreated, bool& indexCreated,
                                bool& blobCreated) {
  const int count = static_cast<int>(definition.Fields.size());
  dataFile_->InitHeader(definition.Header, definition.Fields.data(), count);
  dataFile_->CreateFile();
  dataCreated = true;
  // A journal that a kill left for the files this create replaces is
  // not the new table's.
  RemoveJournal();
  indexFile_->CreateFile();
  indexCreated = true;
  if (definition.Indexes.empty()) {
    indexFile_->AddPrimaryIndex(ZeroIndexDescriptor());
  } else {
    indexFile_->AddPrimaryIndex(definition.Indexes[0]);
    for (std::size_t i = 1; i < definition.Indexes.size(); ++i)
      indexFile_->AddSecondaryIndex(definition.Indexes[i]);
  }
  if (definition.HasTextIndex) indexFile_->SetIndexDef(kSysTextSlot, definition.TextIndex);
  if (HasBlobFields()) {
    blobFile_->SetBlockSize(dataFile_->GetBlobBlockSize());
    blobFile_->SetEncrypted(dataFile_->IsEncrypted());
    blobFile_->CreateFile();
    blobCreated = true;
  }
}

bool TDataTable::KeepableAsResult(const TTableDefinition& definition) noexcept {
  TDataSession* session = directory_ ? directory_->Session() : nullptr;
  if (session == nullptr || IsRemote() || !isOpen_ || parked_ || !temporary_ || !exclusive_ || readOnly_ ||
      inMemory_ || inTransaction_ || HasBlobFields() || BlobFileInUse() || transactionLocked_)
    return false;
  if (!FilesOpenWithoutTemporaryIndexes() || indexFile_->GetIndexCount() != 0 || dataFile_->IsEncrypted() ||
      !definition.Indexes.empty() || definition.HasTextIndex || definition.Header.Encrypted)
    return false;
  // Its fields and header as the definition made them: nothing restructured.
  if (!HoldsDefinition(definition)) return false;
  TIndexDescriptor primary = ZeroIndexDescriptor();
  TIndexDescriptor text = ZeroIndexDescriptor();
  indexFile_->GetIndexDef(0, primary);
  indexFile_->GetIndexDef(kSysTextSlot, text);
  if (primary.FieldCount != 0 || text.FieldCount != 0) return false;
  try {
    return dataFile_->GetFileSize() <= kMaxSpareDataFileSize;
  } catch (...) {
    return false;
  }
}

bool TDataTable::HoldsDefinition(const TTableDefinition& definition) const noexcept {
  const TDataHeader& h = dataFile_->Header();
  const TDataFileCreateInfo& wanted = definition.Header;
  if (h.LanguageId != wanted.LanguageId || h.SortId != wanted.SortId || h.BlobBlockSize != wanted.BlobBlockSize ||
      h.UserMajorVersion != wanted.UserMajorVersion || h.UserMinorVersion != wanted.UserMinorVersion ||
      !wanted.Password.empty() || wanted.Encrypted || dataFile_->IsEncrypted() ||
      dataFile_->GetDescription() != wanted.Description)
    return false;
  return dataFile_->FieldDefCount() == definition.Fields.size() &&
         (definition.Fields.empty() || std::memcmp(dataFile_->FieldDefs(), definition.Fields.data(),
                                                   definition.Fields.size() * sizeof(TFieldDefinition)) == 0);
}

void TDataTable::EmptyKeptResult() {
  ReleaseAllLocksQuietly();
  // The caches go now; the files are emptied once, by the remake that
  // takes the table (RemakeOpenTable) or by its close, and nothing reads
  // them in between: a file emptied here kept its memory all the same.
  ClearCaches(true, false);
}

void TDataTable::RemakeOpenTable(const TTableDefinition& definition) {
  // Its caches and locks went when it was kept (EmptyKeptResult), and
  // nobody has used it since.
  // Made anew as it was made last and checked since (its headers as
  // checked then, fields and header unchanged as KeepableAsResult saw
  // them), the check of its first open would find what it found then.
  const bool asChecked = headersChecked_ && HoldsDefinition(definition);
  madeAsChecked_ = false;
  bool dataCreated = false, indexCreated = false, blobCreated = false;
  MakeTableFiles(definition, dataCreated, indexCreated, blobCreated);
  readOnly_ = readOnlyByAttribute_ = false;
  indexCreated_ = false;
  uniqueIndexesLost_ = false;
  headersChecked_ = false;
  madeAsChecked_ = asChecked;
  written_ = false;
  ClearLockSlots();
}

void TDataTable::DeleteFiles() {
  spareFilesAtClose_ = false;
  if (IsRemote()) return;
  SetFileNames();
  dataFile_->DeleteFile();
  // A legacy table may lack its index file; that is no reason to keep the rest.
  if (indexFile_->FileExists()) indexFile_->DeleteFile();
  if (blobFile_->FileExists()) blobFile_->DeleteFile();
  RemoveJournal();
}

void TDataTable::RemoveEmptyJournal() noexcept {
  if (IsRemote() || inMemory_ || temporary_) return;
  try {
    journal_->Release();
    if (platform::FileSizeOnDisk(JournalName()) != 0) return;
    TFileHandler journal;
    journal.FileName = JournalName();
    journal.DeleteFile();
  } catch (...) {
  }
}

void TDataTable::RemoveJournal() {
  if (inMemory_ || temporary_) return;
  journal_->Release();
  const std::string name = JournalName();
  if (!FileExistsInList(name, false)) return;
  TFileHandler journal;
  journal.FileName = name;
  journal.DeleteFile();
}

void TDataTable::RenameFiles(std::string_view newName, bool backup) {
  spareFilesAtClose_ = false;
  if (IsRemote()) return;
  SetFileNames();
  // The files go to another name: an empty journal of this one goes.
  RemoveEmptyJournal();
  const std::string target = (IsPathQualified(newName) && !newName.empty()) || inMemory_ ||
                                     !directory_
                                 ? std::string(newName)
                                 : directory_->Path() + std::string(newName);
  struct Step {
    TFileHandler* file;
    std::string_view ext;
    std::string_view backupExt;
  };
  const Step steps[] = {{dataFile_.get(), kDataFileExt, kDataBackupExt},
                        {indexFile_.get(), kIndexFileExt, kIndexBackupExt},
                        {blobFile_.get(), kBlobFileExt, kBlobBackupExt}};
  std::vector<std::pair<TFileHandler*, std::string>> done;  // file, its old name
  try {
    for (const Step& s : steps) {
      if (!s.file->FileExists()) continue;
      std::string name;
      if (backup) {
        name = ForceFileExt(target, kDataFileExt, s.backupExt);
        if (FileExistsInList(name, inMemory_)) {
          TFileHandler old;
          old.FileName = name;
          old.InMemory = inMemory_;
          old.DeleteFile();
        }
      } else {
        name = ForceFileExt(target, kDataFileExt, s.ext);
      }
      std::string oldName = s.file->FileName;
      s.file->RenameFile(name);
      done.emplace_back(s.file, std::move(oldName));
    }
  } catch (const EKORVAXEngineError& e) {
    PutBackNames(done);
    // Named as the table, as every other error of the table is, not by the
    // path of the file that refused.
    RaiseEngineError(static_cast<EngineErrorCode>(e.ErrorCode()), {}, {}, GetDatabaseName(), tableName_,
                     e.FieldName(), e.IndexName(), e.ContextExtra());
  } catch (...) {
    PutBackNames(done);
    throw;
  }
}

void TDataTable::PutBackNames(const std::vector<std::pair<TFileHandler*, std::string>>& done) noexcept {
  // The table's files must keep one name: put back what was renamed.
  for (auto it = done.rbegin(); it != done.rend(); ++it)
    FirstFailure().Run([&] { it->first->RenameFile(it->second); });
}

void TDataTable::BackupIndex() {
  FlushChanges(false, false, false, false, false);
  indexFile_->SaveToFile(ForceFileExt(indexFile_->FileName, kIndexFileExt, kIndexBackupExt),
                         false);
}

void TDataTable::RestoreIndex(bool skipLoad, bool deleteBackup) {
  const std::string name = ForceFileExt(indexFile_->FileName, kIndexFileExt, kIndexBackupExt);
  if (!skipLoad && indexFile_->IsOpen) {
    // The copy is written from the handle's position: from the start, and
    // whatever the index grew beyond the copy is cut off.
    indexFile_->Seek(0, 0);
    indexFile_->LoadFromFile(name, false);
    indexFile_->Truncate();
  }
  if (deleteBackup && FileExistsInList(name, inMemory_)) {
    TFileHandler backupFile;
    backupFile.FileName = name;
    backupFile.InMemory = inMemory_;
    backupFile.DeleteFile();
  }
}

void TDataTable::EmptyTable() {
  if (dataFile_->IsOpen) dataFile_->EmptyFile();
  if (indexFile_->IsOpen) indexFile_->EmptyFile();
  if (BlobFileInUse()) blobFile_->EmptyFile();
  ClearCaches(true, false);
  headersChecked_ = madeAsChecked_ = false;
}

bool TDataTable::TakeMadeAsChecked(bool checkLanguage) noexcept {
  const bool skip = madeAsChecked_ && (!checkLanguage || checkedLanguage_) && !indexCreated_ && !IsRemote();
  madeAsChecked_ = false;
  if (skip) headersChecked_ = true;
  return skip;
}

void TDataTable::CheckFiles(bool checkLanguage) {
  madeAsChecked_ = false;
  const bool sizesKnown = retakenSizesConfirmed_ && (readLocked_ || readLockedForRead_);
  dataFile_->CheckHeader(checkLanguage, sizesKnown && dataFile_->Retaken);
  if (!indexCreated_) {
    indexFile_->CheckHeader(sizesKnown && indexFile_->Retaken);
    // The live record count cannot exceed the slots of the data file.
    if (indexFile_->GetRecordCount() > dataFile_->GetPhysicalRecordCount())
      Raise(KORVAX_HEADERCORRUPT);
  }
  if (HasBlobFields()) blobFile_->CheckHeader(sizesKnown && blobFile_->Retaken);
  headersChecked_ = true;
  checkedLanguage_ = checkLanguage;
  checkedDataCount_ = dataFile_->GetChangeCount();
  checkedIndexCount_ = indexFile_->GetChangeCount();
  checkedBlobCount_ = blobFile_->GetChangeCount();
}

bool TDataTable::HeldHeadersCurrent(bool checkLanguage) const {
  if (!retakenSizes_ || !parkedUnwritten_ || written_ || !headersChecked_ ||
      (checkLanguage && !checkedLanguage_) || indexCreated_ || inTransaction_ || IsRemote())
    return false;
  if (!dataFile_->IsOpen || !dataFile_->Retaken || !indexFile_->IsOpen || !indexFile_->Retaken)
    return false;
  if (dataFile_->Header().HeaderChanged || indexFile_->HeaderChangedFlag() ||
      dataFile_->GetChangeCount() != checkedDataCount_ ||
      indexFile_->GetChangeCount() != checkedIndexCount_)
    return false;
  if (HasBlobFields() &&
      (!blobFile_->IsOpen || !blobFile_->Retaken || blobFile_->Header().HeaderChanged ||
       blobFile_->GetChangeCount() != checkedBlobCount_))
    return false;
  return true;
}

void TDataTable::CheckVersions() {
  dataFile_->CheckVersion();
  if (!indexCreated_) indexFile_->CheckVersion();
  if (HasBlobFields()) blobFile_->CheckVersion();
}

void TDataTable::ReadHeadersFromReply(TReplySource& reply) {
  const TDataSession* s = Session();
  if (s && s->ServerVersion() >= 30800) {
    std::uint8_t readOnly = 0;
    std::uint8_t byAttribute = 0;
    if (reply.ReadReplyData(&readOnly, 1) != 1 || reply.ReadReplyData(&byAttribute, 1) != 1)
      Raise(KORVAX_HEADERCORRUPT);
    readOnly_ = readOnly != 0 || byAttribute != 0;
    readOnlyByAttribute_ = byAttribute != 0;
  }
  dataFile_->ReadHeaderFromReply(reply);
  std::vector<std::uint8_t> image(sizeof(TIndexHeader));
  const std::int32_t got =
      reply.ReadReplyData(image.data(), static_cast<std::int32_t>(image.size()));
  indexFile_->ReadHeaderFromReply(image.data(), static_cast<std::size_t>(got));
  blobFile_->ReadHeaderFromReply(reply);
}

void TDataTable::ReadCountersFromReply(TReplySource& reply) {
  dataFile_->ReadCountersFromReply(reply);
  std::int32_t live = 0;
  if (reply.ReadReplyData(&live, 4) != 4) Raise(KORVAX_HEADERCORRUPT);
  indexFile_->ReadCountersFromReply(live);
}

// ---- Caches ---------------------------------------------------------------------

void TDataTable::FlushChanges(bool trim, bool forceData, bool forceIndex, bool forceBlob,
                              bool flushToDisk) {
  if (readOnly_) return;
  if (inTransaction_) {
    // Nothing reaches the files before the commit.
    if (forceData && dataFile_->IsOpen) dataFile_->MarkHeaderChanged();
    if (forceIndex && indexFile_->IsOpen) indexFile_->MarkHeaderChanged();
    if (forceBlob && BlobFileInUse()) blobFile_->MarkHeaderChanged();
    return;
  }
  const bool toDisk = flushToDisk || ForceBufferFlush();
  WriteBack([&] {
    if (dataFile_->IsOpen) {
      bool wrote = dataFile_->FlushRecords();
      wrote = dataFile_->WriteHeader(forceData) || wrote;
      wrote = dataFile_->WriteFieldDefs() || wrote;
      if (wrote && toDisk) dataFile_->FlushFile();
    }
    if (indexFile_->IsOpen) {
      bool wrote = indexFile_->FlushPages(false);
      wrote = indexFile_->WriteHeader(forceIndex) || wrote;
      if (wrote && toDisk) indexFile_->FlushFile();
    }
    if (BlobFileInUse()) {
      bool wrote = blobFile_->FlushBlocks();
      wrote = blobFile_->WriteHeader(forceBlob) || wrote;
      if (wrote && toDisk) blobFile_->FlushFile();
    }
  }, toDisk);
  if (trim) {
    if (dataFile_->IsOpen) dataFile_->TrimCache();
    if (indexFile_->IsOpen) indexFile_->TrimCache();
    if (BlobFileInUse()) blobFile_->TrimCache();
  }
}

const std::string& TDataTable::JournalName() {
  if (journalName_.empty() || journalNameOf_ != dataFile_->FileName) {
    journalName_ = ForceFileExt(dataFile_->FileName, kDataFileExt, kJournalFileExt);
    journalNameOf_ = dataFile_->FileName;
  }
  return journalName_;
}

namespace {
constexpr TWriteBackJournal::HeaderSizes kJournalHeaderSizes = {static_cast<std::uint32_t>(kDataHeaderSize),
                                                                 static_cast<std::uint32_t>(kIndexPageSize)};
}  // namespace

TWriteBackJournal::Files TDataTable::JournalFiles() const {
  return {dataFile_.get(), indexFile_.get(), BlobFileInUse() ? blobFile_.get() : nullptr};
}

template <class Write>
void TDataTable::WriteBack(const Write& write, bool durable) {
  // The live records kept for the opens answer to the change counters,
  // which this write-back's own header writes move: it changes no record's
  // status, so what was current before it is current after it, and the next
  // open need not walk the deleted-slot keys again.
  const bool liveCurrent = liveRecordsKept_ && liveRecords_ && liveRecordsState_ == LiveRecordsState();
  const auto restampLive = [&] {
    if (!liveCurrent || !liveRecordsKept_) return;
    const TLiveRecordsState now = LiveRecordsState();
    if (now.Physical == liveRecordsState_.Physical && now.Live == liveRecordsState_.Live) liveRecordsState_ = now;
  };
  if (IsRemote() || inMemory_ || temporary_ || journal_->Active() || !dataFile_->IsOpen) {
    write();
    restampLive();
    return;
  }
  // A journal left by a write-back that could not end (a kill in another
  // process, a failed write here) is completed first, or this one's would
  // take its place and what it holds be lost.  What this process holds in
  // its caches may have been read from the files half way, so its changes
  // are refused: they go with the caches.
  // The caller holds the write ranges (or the transaction lock, or the
  // table alone), which keep every other write-back out: the look is due
  // only when the headers moved since the last one (see TakeReadLock).
  const std::string& name = JournalName();
  if (journalCheckDue_) {
    if (JournalLeft()) {
      TWriteBackJournal::Recover(name, JournalFiles(), kJournalHeaderSizes);
      ClearCaches(false, true);
      Raise(KORVAX_INDEXCORRUPT);
    }
    if (writeLocked_ || transactionLocked_ || exclusive_) journalCheckDue_ = false;
  }
  const std::uint32_t writesBefore = writeCount_;
  journal_->Begin(name, JournalFiles(), durable, kJournalHeaderSizes,
                  [this](std::vector<std::uint8_t>& image) { dataFile_->WrittenHeaderImage(image); });
  try {
    write();
    journal_->Finish();
    restampLive();
  } catch (...) {
    journalCheckDue_ = true;
    journal_->Abandon();
    // The pages written into the unit count as on disk; whatever of it
    // reached the files, that no longer holds.
    if (indexFile_->IsOpen) indexFile_->ForgetPageImages();
    // Nothing of it reached the files unless the journal says so: the
    // caller undoes its change in the caches or drops them, as after a
    // write that failed at its first byte.
    if (!journal_->ReachedFiles()) writeCount_ = writesBefore;
    throw;
  }
}

bool TDataTable::JournalLeft() {
  // An empty journal file is none (a write-back keeps it and empties it).
  return !IsRemote() && !inMemory_ && !temporary_ && platform::FileSizeOnDisk(JournalName()) > 0;
}

bool TDataTable::RecoverWriteBack() {
  if (!JournalLeft()) return false;
  const std::string& name = JournalName();
  const bool readOnly = dataFile_->ReadOnlyOpen || indexFile_->ReadOnlyOpen || dataFile_->ReadOnlyByAttribute ||
                        indexFile_->ReadOnlyByAttribute ||
                        (blobFile_->IsOpen && (blobFile_->ReadOnlyOpen || blobFile_->ReadOnlyByAttribute));
  if (readOnly) {
    // The files cannot be brought to either state here: an incomplete
    // journal left them untouched, a complete one may have been written in
    // place part way.
    if (TWriteBackJournal::Inspect(name) == TWriteBackJournal::TState::kComplete) Raise(KORVAX_INDEXCORRUPT);
    return false;
  }
  // The write ranges keep out every reader and every other write-back (a
  // commit takes them too), not the writers of an open transaction.
  const bool shared = !exclusive_;
  const bool blob = BlobFileInUse();
  if (shared) {
    if (!indexFile_->WriteLock()) Raise(KORVAX_LOCKTIMEOUT);
    if (blob && !blobFile_->WriteLock()) {
      indexFile_->WriteUnlock();
      Raise(KORVAX_LOCKTIMEOUT);
    }
  }
  FirstFailure failure;
  bool recovered = false;
  failure.Run([&] {
    recovered = TWriteBackJournal::Recover(name, JournalFiles(), kJournalHeaderSizes);
    ClearCaches(false, true);
  });
  if (shared) {
    if (blob) failure.Run([&] { if (!blobFile_->WriteUnlock()) Raise(KORVAX_LOCKTIMEOUT); });
    failure.Run([&] { if (!indexFile_->WriteUnlock()) Raise(KORVAX_LOCKTIMEOUT); });
  }
  failure.RaiseIfAny();
  return recovered;
}

void TDataTable::FlushChangesOrKeep() {
  if (readOnly_ || inTransaction_ || IsRemote() || !exclusive_ || ForceBufferFlush()) {
    FlushChanges(false, false, true, false, false);
    return;
  }
  // Records, definitions, pages and a changed data header stay pending as
  // they are; the index header's forced write is kept with its count.
  if (indexFile_->IsOpen) indexFile_->KeepForcedHeaderWrite();
}

void TDataTable::MarkChanged(bool data, bool index, bool blob) {
  if (data && dataFile_->IsOpen) dataFile_->MarkHeaderChanged();
  if (index && indexFile_->IsOpen) indexFile_->MarkHeaderChanged();
  if (blob && BlobFileInUse()) blobFile_->MarkHeaderChanged();
}

void TDataTable::ClearCaches(bool trim, bool reread) {
  DropLiveRecords();
  // Counters re-read here are no longer compared with those seen before.
  if (reread) journalCheckDue_ = true;
  if (dataFile_->IsOpen) {
    dataFile_->ClearCache();
    if (trim) dataFile_->TrimCache();
    if (reread) dataFile_->ReadHeader();
  }
  if (indexFile_->IsOpen) {
    indexFile_->ClearCache(false);
    if (trim) indexFile_->TrimCache();
    if (reread) indexFile_->ReadHeader();
  }
  if (BlobFileInUse()) {
    blobFile_->ClearCache();
    if (trim) blobFile_->TrimCache();
    if (reread) blobFile_->ReadHeader();
  }
}

bool TDataTable::RefreshIfChanged() {
  if (IsRemote() || !dataFile_->IsOpen) return false;
  ++headerChecks_;
  // A failed re-read may be a header a killed write-back left: its
  // journal is looked for.
  const bool dueBefore = journalCheckDue_;
  journalCheckDue_ = true;
  bool changed = false;
  if (indexFile_->IsOpen && indexFile_->HeaderChanged()) {
    indexFile_->ClearCache(false);
    dataFile_->HeaderChanged();  // re-reads the data header when it moved too
    dataFile_->ClearCache();
    changed = true;
  } else if (dataFile_->HeaderChanged()) {
    dataFile_->ClearCache();
    changed = true;
  }
  if (BlobFileInUse() && blobFile_->HeaderChanged()) {
    blobFile_->ClearCache();
    changed = true;
  }
  journalCheckDue_ = dueBefore || changed;
  if (changed) DropLiveRecords();
  return changed;
}

// ---- Live records kept for the cursors' opens ---------------------------------------

TDataTable::TLiveRecordsState TDataTable::LiveRecordsState() const {
  TLiveRecordsState state;
  state.DataCount = GetDataChangeCount();
  state.IndexCount = GetIndexChangeCount();
  state.BlobCount = GetBlobChangeCount();
  state.Physical = GetPhysicalRecordCount();
  state.Live = GetRecordCount();
  return state;
}

bool TDataTable::CopyLiveRecords(TRecordsBitmap& records) const {
  if (!liveRecordsKept_ || !liveRecords_ || IsRemote() || !dataFile_->IsOpen || !indexFile_->IsOpen ||
      liveRecordsState_ != LiveRecordsState() || liveRecords_->RecordCount() != liveRecordsState_.Physical)
    return false;
  records.Assign(*liveRecords_);
  return true;
}

void TDataTable::KeepLiveRecords(const TRecordsBitmap& records) {
  liveRecordsKept_ = false;
  if (IsRemote() || !dataFile_->IsOpen || !indexFile_->IsOpen) return;
  if (!liveRecords_) liveRecords_ = std::make_unique<TRecordsBitmap>();
  liveRecords_->Assign(records);
  liveRecordsState_ = LiveRecordsState();
  liveRecordsKept_ = liveRecords_->RecordCount() == liveRecordsState_.Physical;
}

void TDataTable::FollowLiveRecord(const TLiveRecordsState& before, std::int32_t n, bool live) noexcept {
  if (!liveRecordsKept_) return;
  liveRecordsKept_ = false;
  if (liveRecordsState_ != before || !liveRecords_) return;
  const TLiveRecordsState now = LiveRecordsState();
  // One record more or less live, and at most the new slot added.
  if (now.Live != before.Live + (live ? 1 : -1) || now.Physical < before.Physical ||
      now.Physical > before.Physical + (live ? 1 : 0) || now.Physical > kMaxRecordNumber)
    return;
  try {
    liveRecords_->SetRecordCount(static_cast<std::int32_t>(now.Physical));
  } catch (...) {
    return;
  }
  const bool done = live ? liveRecords_->SetBit(n) : liveRecords_->ClearBit(n);
  if (!done) return;
  liveRecordsState_ = now;
  liveRecordsKept_ = true;
}

void TDataTable::FollowAppendedRecords(const TLiveRecordsState& before, std::int32_t first,
                                       std::int32_t last) noexcept {
  if (first > last) return;
  if (!liveRecordsKept_) return;
  liveRecordsKept_ = false;
  if (liveRecordsState_ != before || !liveRecords_) return;
  const TLiveRecordsState now = LiveRecordsState();
  const std::int64_t added = std::int64_t{last} - first + 1;
  // Each append added its own slot at the end and made it live.
  if (now.Live != before.Live + added || now.Physical != before.Physical + added || now.Physical != last ||
      now.Physical > kMaxRecordNumber)
    return;
  try {
    liveRecords_->SetRecordCount(static_cast<std::int32_t>(now.Physical));
  } catch (...) {
    return;
  }
  liveRecords_->SetRecords(first, last);
  liveRecordsState_ = now;
  liveRecordsKept_ = true;
}

void TDataTable::FollowRewrittenRecord(const TLiveRecordsState& before) noexcept {
  if (!liveRecordsKept_) return;
  liveRecordsKept_ = false;
  if (liveRecordsState_ != before || !liveRecords_) return;
  const TLiveRecordsState now = LiveRecordsState();
  if (now.Live != before.Live || now.Physical != before.Physical) return;
  liveRecordsState_ = now;
  liveRecordsKept_ = true;
}

// ---- Record locks -------------------------------------------------------------------

void TDataTable::SizeBitmaps(std::int32_t atLeast) {
  // Never shrinks: a bit that goes would leave its file lock behind.
  const std::int64_t wanted =
      std::max<std::int64_t>(dataFile_->GetPhysicalRecordCount() + 1, atLeast);
  // Grown a step of records at a time: appends, each adding a slot, would
  // otherwise grow the three bitmaps with every record.
  constexpr std::int64_t kStep = kInitialLockBitmapRecords;
  const std::int64_t stepped = (std::max<std::int64_t>(wanted, 0) + kStep - 1) / kStep * kStep;
  const std::int32_t records =
      static_cast<std::int32_t>(std::min<std::int64_t>(stepped, kMaxRecordNumber + 1));
  for (TRecordsBitmap* b : {lockedRecords_.get(), cursorLockedRecords_.get(), deferredUnlocks_.get()})
    if (b->RecordCount() < records) b->SetRecordCount(records);
}

bool TDataTable::LockRecord(std::int32_t number) {
  if (exclusive_ || readOnlyByAttribute_) return false;
  if (number <= 0 || number > kMaxRecordNumber) Raise(KORVAX_RECLOCKFAILED);
  SizeBitmaps(number);
  if (transactionLocked_ && lockedRecords_->IsSet(number)) return false;
  bool changed = false;
  if (!IsRemote()) {
    if (!StrictChangeDetection()) {
      const bool held = readLockedForRead_;
      changed = ReadLockTableForRead();
      TableAssert(held || !readLockedForRead_ || readBrackets_ > 0,
                  "a record lock took the table's read lock outside a read bracket, so nothing "
                  "would release it");
    }
    const TDataSession* s = Session();
    const int retries = s ? s->LockRetryCount() : 15;
    const std::uint32_t wait = s ? s->LockWaitTime() : 100;
    for (int tries = 0; !dataFile_->LockRecord(number);) {
      if (++tries > retries) Raise(KORVAX_RECLOCKFAILED);
      (sleep_ ? sleep_ : platform::Sleep)(wait);
    }
  }
  MarkRecordLocked(number);
  return changed;
}

void TDataTable::MarkRecordLocked(std::int32_t number) {
  SizeBitmaps(number);
  SetLockedBit(number);
  deferredUnlocks_->ClearBit(number);
}

void TDataTable::SetLockedBit(std::int32_t number) {
  if (number < 1 || number > lockedRecords_->RecordCount() || lockedRecords_->IsSet(number)) return;
  // A new run, the end of one, or the gap that joins two.
  lockedRuns_ += 1 - lockedRecords_->IsSet(number - 1) - lockedRecords_->IsSet(number + 1);
  lockedRecords_->SetBit(number);
  lockedLow_ = std::min(lockedLow_, number);
}

void TDataTable::ClearLockedBit(std::int32_t number) {
  if (!lockedRecords_->IsSet(number)) return;
  lockedRecords_->ClearBit(number);
  lockedRuns_ -= 1 - lockedRecords_->IsSet(number - 1) - lockedRecords_->IsSet(number + 1);
  if (lockedRuns_ == 0) lockedLow_ = kNoneLocked;
}

void TDataTable::ClearLockedBits() {
  lockedRecords_->ClearAll();
  lockedRuns_ = 0;
  lockedLow_ = kNoneLocked;
}

void TDataTable::UnlockRecord(std::int32_t number) {
  if (exclusive_ || readOnlyByAttribute_) return;
  if (number > 0 && lockedRecords_->IsSet(number)) {
    if (transactionLocked_) {
      deferredUnlocks_->SetBit(number);
      return;
    }
    if (IsRemote() || dataFile_->UnlockRecord(number)) {
      ClearLockedBit(number);
      return;
    }
  }
  Raise(KORVAX_UNLOCKFAILED);
}

void TDataTable::UnlockAllRecords(bool deferredOnly) {
  std::vector<std::int32_t> numbers;
  if (lockedRuns_ == 0) return;
  for (std::int32_t n = lockedRecords_->NextSet(lockedLow_ - 1); n != 0; n = lockedRecords_->NextSet(n))
    if (!deferredOnly || deferredUnlocks_->IsSet(n)) numbers.push_back(n);
  if (!numbers.empty()) UnlockRecords(numbers);
}

bool TDataTable::LockRecordRun(std::int32_t first, std::int32_t last) {
  if (IsRemote() || exclusive_ || readOnlyByAttribute_ || !transactionLocked_) return false;
  if (first <= 0 || last < first || last > kMaxRecordNumber) return false;
  SizeBitmaps(last);
  if (lockedRecords_->AnySet(first, last) || cursorLockedRecords_->AnySet(first, last)) return false;
  if (!dataFile_->LockRecordRun(first, last)) return false;
  // As MarkRecordLocked on each record of the run, which none of them held:
  // one run more, less the neighbours' it joins.
  lockedRuns_ += 1 - lockedRecords_->IsSet(first - 1) - lockedRecords_->IsSet(last + 1);
  lockedRecords_->SetRecords(first, last);
  lockedLow_ = std::min(lockedLow_, first);
  if (deferredUnlocks_->AnySet(first, last))
    for (std::int32_t n = first; n <= last; ++n) deferredUnlocks_->ClearBit(n);
  return true;
}

void TDataTable::ReleaseUnchangedRecords(std::int32_t first, std::int32_t last) {
  std::vector<std::int32_t> numbers;
  // Nothing goes from a run whose records all wait for the transaction's
  // end (the appends took them all); the walk stops at the run's end:
  // NextSet past it may go far.
  first = std::max(first, 1);
  if (last >= first && deferredUnlocks_->CountSetIn(first, last) == last - first + 1) return;
  if (lockedRecords_->AnySet(first, last))
    for (std::int32_t n = lockedRecords_->NextSet(std::max(first, 1) - 1); n != 0 && n <= last;
         n = n < last ? lockedRecords_->NextSet(n) : 0)
      if (!cursorLockedRecords_->IsSet(n) && !deferredUnlocks_->IsSet(n)) numbers.push_back(n);
  UnlockRecords(numbers);
}

void TDataTable::UnlockRecords(const std::vector<std::int32_t>& numbers) {
  bool failed = false;
  bool fileLocks = !IsRemote() && dataFile_->IsOpen;
  // All in one step where no other held lock lies between them (so records
  // far apart, too); otherwise neighbouring records, which have
  // neighbouring lock bytes, run by run, and one by one only when that is
  // refused.
  if (fileLocks && numbers.size() > 1 && dataFile_->UnlockRecords(numbers)) fileLocks = false;
  for (std::size_t i = 0; i < numbers.size();) {
    std::size_t end = i + 1;
    while (end < numbers.size() && numbers[end] == numbers[end - 1] + 1) ++end;
    if (fileLocks && (end - i == 1 || !dataFile_->UnlockRecordRun(numbers[i], numbers[end - 1])))
      for (std::size_t k = i; k < end; ++k)
        if (!dataFile_->UnlockRecord(numbers[k])) failed = true;
    for (; i < end; ++i) {
      ClearLockedBit(numbers[i]);
      deferredUnlocks_->ClearBit(numbers[i]);
    }
  }
  if (failed) Raise(KORVAX_UNLOCKFAILED);
}

void TDataTable::SetCursorLocked(std::int32_t number) {
  SizeBitmaps(number);
  cursorLockedRecords_->SetBit(number);
}

void TDataTable::ClearCursorLocked(std::int32_t number) { cursorLockedRecords_->ClearBit(number); }

// ---- Table locks ------------------------------------------------------------------------

void TDataTable::ClearLockSlots() {
  readIndexSlot_ = readForReadIndexSlot_ = 0;
  readBlobSlot_ = readForReadBlobSlot_ = 0;
}

void TDataTable::TakeReadSlots(std::uint16_t& indexSlot, std::int32_t& blobSlot) {
  indexSlot = 0;
  blobSlot = 0;
  if (!indexFile_->ReadLock(indexSlot)) {
    indexSlot = 0;
    Raise(KORVAX_LOCKTIMEOUT);
  }
  if (BlobFileInUse() && !blobFile_->ReadLock(blobSlot)) {
    blobSlot = 0;
    indexFile_->ReadUnlock(indexSlot);
    indexSlot = 0;
    Raise(KORVAX_LOCKTIMEOUT);
  }
}

bool TDataTable::ReleaseReadSlots(std::uint16_t& indexSlot, std::int32_t& blobSlot) {
  bool ok = true;
  if (blobSlot != 0 && !blobFile_->ReadUnlock(blobSlot)) ok = false;
  if (indexSlot != 0 && !indexFile_->ReadUnlock(indexSlot)) ok = false;
  indexSlot = 0;
  blobSlot = 0;
  return ok;
}

bool TDataTable::TakeReadLock(bool& flag, std::uint16_t& indexSlot, std::int32_t& blobSlot) {
  if (IsRemote() || !isOpen_ || exclusive_ || readOnlyByAttribute_ || transactionLocked_ ||
      writeLocked_ || readLocked_ || readLockedForRead_)
    return false;
  TakeReadSlots(indexSlot, blobSlot);
  flag = true;
  const bool unparked = std::exchange(retakenSizes_, false);
  // Held read slots keep every write-back out, so a journal there now is
  // one whose write-back died.  It is looked for only when the headers
  // re-read here moved (or the re-read failed), or when no look under such
  // a lock has been made since the open:
  // - a write-back writes its journal whole before anything in place, and
  //   its first write in place is the data or the index header with a
  //   moved counter (TWriteBackJournal::WriteInPlace; a unit that writes
  //   no header gets the data header's), which no later write of it
  //   overlaps, or which it writes again in its place in order;
  // - a counter never comes back to a value it had (every header write
  //   counts up from the counter the writer read under its lock), and this
  //   table compared its counters with the files under a lock that kept
  //   write-backs out, at the last look or since;
  // so counters found where they were mean that nothing of any write-back
  // reached the files since the last look: a journal left since (killed
  // before its first write in place) left the files as they were, which is
  // a state this table may read, and the next open or look completes it.
  // A journal found is completed under the write ranges, which the slots
  // would overlap, and the headers are read again.
  bool changed = false;
  for (;;) {
    std::exception_ptr failure;
    try {
      changed = RefreshIfChanged() || changed;
    } catch (...) {
      failure = std::current_exception();
    }
    if (journalCheckDue_ && !JournalLeft()) journalCheckDue_ = false;
    if (!journalCheckDue_) {
      if (failure) std::rethrow_exception(failure);
      break;
    }
    flag = false;
    ReleaseReadSlots(indexSlot, blobSlot);
    RecoverWriteBack();
    // That was a look under the write ranges, and the headers were read
    // again after it: what follows it moves the counters.
    journalCheckDue_ = false;
    changed = true;
    TakeReadSlots(indexSlot, blobSlot);
    flag = true;
  }
  retakenSizesConfirmed_ = unparked && !changed;
  return changed;
}

void TDataTable::ReleaseReadLock(bool& flag, std::uint16_t& indexSlot, std::int32_t& blobSlot) {
  retakenSizesConfirmed_ = false;
  if (!flag) return;
  flag = false;
  if (!ReleaseReadSlots(indexSlot, blobSlot)) Raise(KORVAX_UNLOCKFAILED);
}

bool TDataTable::ReadLockTable() {
  return TakeReadLock(readLocked_, readIndexSlot_, readBlobSlot_);
}

void TDataTable::ReadUnlockTable() {
  suspendedRead_ = false;
  ReleaseReadLock(readLocked_, readIndexSlot_, readBlobSlot_);
}

bool TDataTable::ReadLockTableForRead() {
  return TakeReadLock(readLockedForRead_, readForReadIndexSlot_, readForReadBlobSlot_);
}

void TDataTable::ReadUnlockTableForRead() {
  suspendedReadForRead_ = false;
  ReleaseReadLock(readLockedForRead_, readForReadIndexSlot_, readForReadBlobSlot_);
}

TTableReadHold::TTableReadHold(TDataTable& table) {
  if (table.ReadLocked()) return;
  table.ReadLockTable();
  if (table.ReadLocked()) table_ = &table;
}

TTableReadHold::~TTableReadHold() {
  if (!table_) return;
  try {
    table_->ReadUnlockTable();
  } catch (...) {
  }
}

bool TDataTable::WriteLockTable() {
  if (IsRemote() || writeLocked_ || exclusive_ || readOnlyByAttribute_) return false;
  retakenSizes_ = retakenSizesConfirmed_ = false;
  // The write range covers this table's own read slots, and a lock refuses
  // any overlap: give them up while writing.
  if (readLocked_) {
    if (!ReleaseReadSlots(readIndexSlot_, readBlobSlot_)) Raise(KORVAX_LOCKTIMEOUT);
    readLocked_ = false;
    suspendedRead_ = true;
  }
  if (readLockedForRead_) {
    if (!ReleaseReadSlots(readForReadIndexSlot_, readForReadBlobSlot_)) Raise(KORVAX_LOCKTIMEOUT);
    readLockedForRead_ = false;
    suspendedReadForRead_ = true;
  }
  const bool takeTableByte = !transactionLocked_;
  const auto fail = [&] {
    // The read locks given up for the write are the caller's again.
    ResumeReadLocks();
    Raise(KORVAX_LOCKTIMEOUT);
  };
  if (takeTableByte && !dataFile_->LockTable()) fail();
  if (!indexFile_->WriteLock()) {
    if (takeTableByte) dataFile_->UnlockTable();
    fail();
  }
  if (BlobFileInUse() && !blobFile_->WriteLock()) {
    indexFile_->WriteUnlock();
    if (takeTableByte) dataFile_->UnlockTable();
    fail();
  }
  writeLocked_ = true;
  return transactionLocked_ ? false : RefreshIfChanged();
}

bool TDataTable::WriteLockForRecordChange() {
  if (transactionLocked_ && !IsRemote()) return false;
  return WriteLockTable();
}

void TDataTable::WriteUnlockTable() {
  if (!writeLocked_) return;
  writeLocked_ = false;
  bool ok = true;
  if (BlobFileInUse() && !blobFile_->WriteUnlock()) ok = false;
  if (!indexFile_->WriteUnlock()) ok = false;
  if (!transactionLocked_ && !dataFile_->UnlockTable()) ok = false;
  if (!ok) Raise(KORVAX_LOCKTIMEOUT);
  ResumeReadLocks();
}

void TDataTable::ResumeReadLocks() {
  if (suspendedRead_) {
    suspendedRead_ = false;
    TakeReadSlots(readIndexSlot_, readBlobSlot_);
    readLocked_ = true;
  }
  if (suspendedReadForRead_) {
    suspendedReadForRead_ = false;
    TakeReadSlots(readForReadIndexSlot_, readForReadBlobSlot_);
    readLockedForRead_ = true;
  }
}

void TDataTable::BeginTransactionLock() {
  if (transactionLocked_ || readOnlyByAttribute_) return;
  ++transactionLockHold_;
  if (IsRemote() || exclusive_) {
    transactionLocked_ = true;
    return;
  }
  retakenSizes_ = retakenSizesConfirmed_ = false;
  if (!dataFile_->LockTable()) Raise(KORVAX_LOCKTIMEOUT);
  transactionLocked_ = true;
  // A journal a dead write-back left is completed before the transaction
  // reads, or its commit would meet it.  The table lock keeps every
  // write-back out: the look is due on the signal TakeReadLock describes.
  std::exception_ptr refreshFailure;
  try {
    RefreshIfChanged();
  } catch (...) {
    refreshFailure = std::current_exception();
  }
  if (journalCheckDue_) {
    FirstFailure failure;
    failure.Run([&] {
      if (JournalLeft()) {
        RecoverWriteBack();
        refreshFailure = nullptr;
      }
      journalCheckDue_ = false;
    });
    if (failure.Failed()) {
      dataFile_->UnlockTable();
      transactionLocked_ = false;
      failure.RaiseIfAny();
    }
  }
  if (refreshFailure) std::rethrow_exception(refreshFailure);
}

void TDataTable::EndTransactionLock() {
  if (!transactionLocked_) return;
  const bool released = IsRemote() || exclusive_ || dataFile_->UnlockTable();
  transactionLocked_ = false;
  if (!exclusive_) UnlockAllRecords(true);
  if (!released) Raise(KORVAX_LOCKTIMEOUT);
}

// ---- Transactions -------------------------------------------------------------------------

void TDataTable::StartTransaction() {
  if (readOnly_ || inTransaction_) return;
  if (!IsRemote() && exclusive_) {
    FlushChanges(false, false, false, false, false);
    indexFile_->FlushPages(true);
  }
  inTransaction_ = true;
  transactionLocked_ = false;
  BeginTransactionLock();
}

void TDataTable::Rollback() {
  if (readOnly_ || !inTransaction_) return;
  inTransaction_ = false;
  FirstFailure failure;
  if (!IsRemote()) failure.Run([&] { DiscardChanges(); });
  failure.Run([&] { EndTransactionLock(); });
  failure.RaiseIfAny();
}

void TDataTable::DiscardChanges() {
  if (IsRemote()) return;
  ClearCaches(true, true);
  indexFile_->ClearCache(true);
}

void TDataTable::CommitLock() {
  if (!IsRemote() && inTransaction_ && !readOnly_) WriteLockTable();
}

void TDataTable::CommitWrite(bool trim, bool flushToDisk) {
  if (IsRemote() || !inTransaction_ || readOnly_) return;
  inTransaction_ = false;
  try {
    WriteBack([&] {
      FlushChanges(trim, false, false, false, flushToDisk);
      indexFile_->FlushPages(true);
    }, flushToDisk || ForceBufferFlush());
  } catch (...) {
    inTransaction_ = true;
    throw;
  }
  inTransaction_ = true;
}

void TDataTable::EndCommit(bool endTransaction) {
  if (!inTransaction_ || readOnly_) return;
  FirstFailure failure;
  if (endTransaction) {
    if (!IsRemote()) failure.Run([&] { WriteUnlockTable(); });
    failure.Run([&] { EndTransactionLock(); });
    inTransaction_ = false;
  } else {
    // An interval commit: the unlocks asked for so far happen now, and the
    // transaction goes on.
    const bool locked = transactionLocked_;
    inTransaction_ = false;
    transactionLocked_ = false;
    failure.Run([&] { UnlockAllRecords(true); });
    inTransaction_ = true;
    transactionLocked_ = locked;
    if (!IsRemote()) failure.Run([&] { WriteUnlockTable(); });
  }
  failure.RaiseIfAny();
}

// ---- Forwarders ----------------------------------------------------------------------------

bool TDataTable::TakeFreeRecord(TTableCursorLink* cursor, TRecord*& out) {
  RequireUniqueIndexes();
  return dataFile_->TakeFreeRecord(cursor, out);
}

bool TDataTable::FreeBlob(TTableCursorLink* cursor, std::int32_t& firstBlock, bool tolerant,
                          std::int32_t recordNumber, std::uint32_t blobId) {
  if (!BlobFileInUse()) return true;
  return blobFile_->FreeBlob(cursor, firstBlock, tolerant, recordNumber, blobId);
}

}  // namespace korvax
