#include "engine/table/session/data_directory.h"

#include <algorithm>
#include <filesystem>

#include "engine/errors/korvax_engine_error.h"
#include "engine/library/ascii_text.h"
#include "engine/library/file_registry.h"
#include "engine/library/path_routines.h"
#include "engine/table/session/data_session.h"
#include "engine/table/session/data_table.h"
#include "engine/table/session/remote_protocol.h"
#include "platform/codepage.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/system.h"

namespace korvax {

namespace {

std::string Trimmed(std::string_view s) { return std::string(TrimBlanksAndControls(s)); }

// Case is ignored the way file names ignore it, so that a double-byte
// character is never folded byte by byte.  Names of ASCII bytes (the usual
// ones) are compared as they are where the code page keeps ASCII.
bool TableNamesMatch(std::string_view a, std::string_view b) {
  const std::string_view ta = TrimBlanksAndControls(a), tb = TrimBlanksAndControls(b);
  if (platform::IsAscii(ta) && platform::IsAscii(tb) && platform::CodePageKeepsAscii(platform::ProcessCodePage()))
    return platform::FileNamesEqualIgnoringCase(ta, tb);
  return platform::FileNamesEqualIgnoringCase(platform::AnsiToUtf8(ta), platform::AnsiToUtf8(tb));
}

bool InUse(const TDataTable& t) { return t.UseCount() > 0 || t.InTransaction(); }

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

TDataDirectory::TDataDirectory(TDataSession* session) : session_(session) {}

TDataDirectory::~TDataDirectory() {
  DropStatementCursor();
  if (!IsRemote()) {
    try {
      Rollback(true);
    } catch (...) {
    }
  }
  // A member unregisters itself while it is destroyed; it is off the list
  // already, so that finds nothing.
  for (auto* list : {&statements_, &cursors_}) {
    while (!list->empty()) {
      TDirectoryMember* member = list->back();
      list->pop_back();
      delete member;
    }
  }
  while (!tables_.empty()) tables_.pop_back();
  parked_.clear();
}

const std::string& TDataDirectory::GetDatabaseName() const {
  if (session_ != nullptr && (session_->Remote() || session_->ServerMode())) return databaseName_;
  return path_;
}

TDataTable* TDataDirectory::FindTable(std::string_view name, bool inMemory) const {
  for (const auto& t : tables_)
    if (t->InMemory() == inMemory && TableNamesMatch(t->TableName(), name)) return t.get();
  return nullptr;
}

std::unique_ptr<TDataTable> TDataDirectory::TakeParked(std::string_view name,
                                                       const TCursorTableOptions& options) {
  std::unique_ptr<TDataTable> taken;
  // Only a shared open of disk files under the very spelling it was parked
  // with reuses a parked table, so that names in messages stay as given.
  const bool reusable = !options.InMemory && !options.Exclusive && !options.KeepOpen;
  const std::string_view spelled = name.substr(0, 255);
  for (auto it = parked_.begin(); it != parked_.end();) {
    if (!TableNamesMatch((*it)->TableName(), name)) {
      ++it;
      continue;
    }
    if (reusable && !taken && (*it)->TableName() == spelled) taken = std::move(*it);
    it = parked_.erase(it);
  }
  return taken;
}

void TDataDirectory::DropParked(std::string_view name) {
  std::erase_if(parked_, [&](const auto& t) { return TableNamesMatch(t->TableName(), name); });
}

std::vector<std::unique_ptr<TDataTable>>::iterator TDataDirectory::Find(const TDataTable* table) {
  return std::find_if(tables_.begin(), tables_.end(),
                      [table](const auto& t) { return t.get() == table; });
}

// ---- Tables -----------------------------------------------------------------

std::int32_t TDataDirectory::OpenTable(std::string_view name, TDataTable*& table,
                                       const TCursorTableOptions& options) {
  table = nullptr;
  if (options.Exclusive) DropStatementCursor();
  if (TDataTable* found = FindTable(name, options.InMemory)) {
    if (InUse(*found)) {
      const bool exclusiveWanted = found->Exclusive() || options.Exclusive;
      if (exclusiveWanted && found->UseCount() > 0 && !options.SharedExclusive)
        return -KORVAX_OSEACCES;
      found->Open();
      if (options.CountsAsUserCursor()) found->AddOpenCount();
      table = found;
      return 0;
    }
    found->SetExclusive(options.Exclusive);
    found->SetInMemory(options.InMemory);
    found->SetTemporary(options.KeepOpen);
    try {
      found->Open();
    } catch (...) {
      tables_.erase(Find(found));
      throw;
    }
    if (options.CountsAsUserCursor()) found->AddOpenCount();
    if (inTransaction_) found->StartTransaction();
    table = found;
    return 0;
  }
  std::unique_ptr<TDataTable> fresh = TakeParked(name, options);
  if (!fresh) {
    fresh = std::make_unique<TDataTable>(this);
    fresh->SetName(name);
  }
  fresh->SetExclusive(options.Exclusive);
  fresh->SetInMemory(options.InMemory);
  fresh->SetTemporary(options.KeepOpen);
  fresh->Open();
  if (options.CountsAsUserCursor()) fresh->AddOpenCount();
  if (inTransaction_) fresh->StartTransaction();
  table = fresh.get();
  tables_.push_back(std::move(fresh));
  return 0;
}

std::int32_t TDataDirectory::CreateTable(std::string_view name, TDataTable*& table, bool keepOpen,
                                         bool inMemory, const TTableDefinition& definition, bool spareFiles) {
  table = nullptr;
  DropStatementCursor();
  TDataTable* target = FindTable(name, inMemory);
  if (target && InUse(*target)) return -KORVAX_OSEACCES;
  DropParked(name);
  spareFiles = spareFiles && keepOpen && !inMemory && !IsRemote() && session_ != nullptr;
  std::unique_ptr<TSpareTableFiles> spare = spareFiles ? session_->TakeSpareTableFiles(path_, name) : nullptr;
  bool added = false;
  if (!target) {
    tables_.push_back(std::make_unique<TDataTable>(this));
    target = tables_.back().get();
    target->SetName(name);
    added = true;
  }
  target->SetExclusive(true);
  target->SetInMemory(inMemory);
  target->SetTemporary(keepOpen);
  target->SetSpareFilesAtClose(false);
  try {
    target->CreateTable(definition, std::move(spare));
  } catch (...) {
    // A table that failed half way is not kept.
    if (added || !InUse(*target)) {
      auto it = Find(target);
      if (it != tables_.end()) tables_.erase(it);
    }
    throw;
  }
  target->SetSpareFilesAtClose(spareFiles);
  table = target;
  return 0;
}

void TDataDirectory::KeepParked(std::unique_ptr<TDataTable> table) {
  parked_.push_back(std::move(table));
  if (parked_.size() > kMaxParkedTables) parked_.erase(parked_.begin());
}

std::int32_t TDataDirectory::CloseTable(TDataTable* table, bool discardAllowed, bool sourceOpen,
                                        bool ownedByStatement) {
  auto it = Find(table);
  if (it == tables_.end()) return -KORVAX_OSENOENT;
  std::exception_ptr failure;
  if (table->UseCount() > 0) {
    try {
      table->Close(discardAllowed, true);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (table->UseCount() == 0 && !table->InTransaction()) {
    if (table->Parked()) {
      // Its last user is gone: the next open counts from none.
      if (sourceOpen == ownedByStatement) table->RemoveOpenCount();
      KeepParked(std::move(*it));
    }
    tables_.erase(it);
  } else if (sourceOpen == ownedByStatement) {
    table->RemoveOpenCount();
  }
  if (failure) std::rethrow_exception(failure);
  return 0;
}

std::int32_t TDataDirectory::RenameTable(std::string_view oldName, std::string_view newName,
                                         bool backup, bool inMemory) {
  DropStatementCursor();
  DropParked(oldName);
  DropParked(newName);
  if (TDataTable* found = FindTable(oldName, inMemory)) {
    if (found->UseCount() > 0) return -KORVAX_OSEACCES;
    found->RenameFiles(newName, backup);
    return 0;
  }
  TDataTable transient(this);
  transient.SetName(oldName);
  transient.SetInMemory(inMemory);
  transient.RenameFiles(newName, backup);
  return 0;
}

std::int32_t TDataDirectory::DeleteTable(std::string_view name, bool inMemory) {
  DropStatementCursor();
  DropParked(name);
  if (TDataTable* found = FindTable(name, inMemory)) {
    if (found->UseCount() > 0) return -KORVAX_OSEACCES;
    // A table kept only by a transaction: its transaction ends with it.
    found->Rollback();
    found->Close(true);
    found->DeleteFiles();
    tables_.erase(Find(found));
    return 0;
  }
  TDataTable transient(this);
  transient.SetName(name);
  transient.SetInMemory(inMemory);
  transient.DeleteFiles();
  return 0;
}

bool TDataDirectory::TableExists(std::string_view name, bool inMemory) {
  if (IsRemote()) {
    session_->EnsureConnected();
    session_->SetRequestCode(REQUEST_TABLEEXISTS);
    session_->BeginRequest();
    std::uint32_t handle = remoteHandle_;
    session_->WriteRequestData(&handle, sizeof handle);
    session_->WriteRequestData(name.data(), static_cast<std::int32_t>(name.size()));
    std::uint8_t memory = inMemory ? 1 : 0;
    session_->WriteRequestData(&memory, 1);
    session_->PackRequest();
    session_->SendAndReceive();
    session_->CheckReply();
    // A flag of another length than one byte is a malformed reply.
    std::uint8_t answer = 0;
    if (session_->ReadReplyData(&answer, 1) != 1) RaiseEngineError(KORVAX_UNCOMPRESS);
    return answer != 0;
  }
  return FileExistsInList(ForceFileExt(path_ + Trimmed(name), kDataFileExt, kDataFileExt),
                          inMemory);
}

std::int32_t TDataDirectory::MakeTempTableName(bool inMemory, std::string& name, TempNameUse use) {
  return MakeTempTableName(inMemory, name, static_cast<std::int32_t>(platform::GetCurrentThreadId()), use);
}

std::int32_t TDataDirectory::MakeTempTableName(bool inMemory, std::string& name,
                                               std::int64_t threadId, TempNameUse use) {
  name.clear();
  if (IsRemote()) {
    // The server's folder cannot be reserved from here: ask for each name.
    const std::string prefix =
        std::to_string(threadId < 0 ? -threadId : threadId).substr(0, 5);
    for (std::uint32_t n = 0; n <= 0xFFFF; ++n) {
      std::string candidate = prefix + std::to_string(n) + std::string(kDataFileExt);
      if (!TableExists(candidate, inMemory)) {
        name = std::move(candidate);
        return 0;
      }
    }
    return -KORVAX_TABLEEXISTS;
  }
  const std::string taken = MakeTempFileName(path_, kDataFileExt, inMemory, threadId, use);
  if (taken.empty()) return -KORVAX_TABLEEXISTS;
  const std::string folder = AddTrailingBackslash(path_);
  name = taken.substr(std::min(folder.size(), taken.size()));
  return 0;
}

// ---- Marks of restructure copies ---------------------------------------------------

namespace {

constexpr std::string_view kRestructureMarkExt = ".RST";
constexpr std::string_view kRestructureMarkSignature = "KORVAX restructure copy of ";

}  // namespace

std::int32_t TDataDirectory::MarkRestructureCopy(std::string_view copyName, std::string_view tableName) {
  if (path_.empty() || IsRemote()) return 0;
  const std::string name = AddTrailingBackslash(path_) + std::string(copyName) + std::string(kRestructureMarkExt);
  const platform::FileHandle h = platform::CreateFileAlways(name);
  if (h < 0) return 0;
  const std::string text = std::string(kRestructureMarkSignature) + std::string(tableName);
  if (platform::WriteFile(h, text.data(), static_cast<std::int32_t>(text.size())) !=
      static_cast<std::int32_t>(text.size())) {
    platform::CloseFile(h);
    platform::DeleteFile(name);
    return 0;
  }
  return h;
}

void TDataDirectory::UnmarkRestructureCopy(std::int32_t mark, std::string_view copyName, bool copyGone) noexcept {
  if (mark <= 0) return;
  platform::CloseFile(mark);
  if (copyGone)
    platform::DeleteFile(AddTrailingBackslash(path_) + std::string(copyName) + std::string(kRestructureMarkExt));
}

void TDataDirectory::RemoveAbandonedRestructureCopies() noexcept {
  if (path_.empty() || IsRemote()) return;
  try {
    std::string folder;
    if (!platform::ResolveOsPath(path_, folder)) return;
    std::vector<std::string> marks;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string file = it->path().filename().string();
      if (file.size() > kRestructureMarkExt.size() &&
          SameTextAscii(std::string_view(file).substr(file.size() - kRestructureMarkExt.size()), kRestructureMarkExt))
        marks.push_back(file.substr(0, file.size() - kRestructureMarkExt.size()));
    }
    const std::string base = AddTrailingBackslash(path_);
    for (const std::string& copy : marks) {
      const std::string markName = base + copy + std::string(kRestructureMarkExt);
      // Held open exclusively while its restructure runs: taking it proves
      // that no process is at work on the copy.
      const platform::FileHandle h = platform::OpenFile(markName, platform::FileAccess::kRead,
                                                        platform::FileShare::kExclusive);
      if (h < 0) continue;
      char text[300] = {};
      const std::int32_t got = platform::ReadFile(h, text, sizeof text - 1);
      platform::CloseFile(h);
      const std::string_view content(text, got > 0 ? static_cast<std::size_t>(got) : 0);
      if (content.substr(0, kRestructureMarkSignature.size()) != kRestructureMarkSignature) continue;
      const std::string table(content.substr(kRestructureMarkSignature.size()));
      if (table.empty() || FindTable(copy, false) != nullptr) continue;
      // A copy whose table lost its data file may be the table's only new
      // state (a swap that stopped half-way): it is left alone.
      if (!platform::FileExistsOnDisk(ForceFileExt(base + TrimPath(table), kDataFileExt, kDataFileExt))) continue;
      bool removed = true;
      // The copy's write-back journal goes with it: nothing will ever
      // complete it.
      for (std::string_view ext : {kDataFileExt, kIndexFileExt, kBlobFileExt, kJournalFileExt}) {
        const std::string file = base + copy + std::string(ext);
        if (platform::FileExistsOnDisk(file) && !platform::DeleteFile(file)) removed = false;
      }
      if (removed) platform::DeleteFile(markName);
    }
  } catch (...) {
    // Clean-up never stands in the way of opening the folder.
  }
}

// ---- Transactions ---------------------------------------------------------------

void TDataDirectory::SendTransactionRequest(std::uint16_t code, bool withFlags,
                                            bool endTransaction, bool flush) {
  session_->EnsureConnected();
  session_->SetRequestCode(code);
  session_->BeginRequest();
  std::uint32_t handle = remoteHandle_;
  session_->WriteRequestData(&handle, sizeof handle);
  if (withFlags) {
    std::uint8_t end = endTransaction ? 1 : 0;
    std::uint8_t toDisk = flush ? 1 : 0;
    session_->WriteRequestData(&end, 1);
    session_->WriteRequestData(&toDisk, 1);
  }
  session_->PackRequest();
  session_->SendAndReceive();
  session_->CheckReply();
}

void TDataDirectory::StartTransaction(bool noRequest) {
  if (inTransaction_) return;
  DropStatementCursor();
  // Result tables kept open for the next statement take no part in it.
  if (session_ != nullptr && !IsRemote()) session_->CloseKeptResultTables(this);
  try {
    if (IsRemote() && !noRequest) SendTransactionRequest(REQUEST_STARTTXN, false, false, false);
    for (auto& t : tables_) t->StartTransaction();
  } catch (...) {
    for (auto& t : tables_) {
      try {
        t->Rollback();
      } catch (...) {
      }
    }
    ReleaseUnusedTables();
    throw;
  }
  inTransaction_ = true;
}

void TDataDirectory::ReleaseUnusedTables(bool park) {
  for (std::size_t i = tables_.size(); i-- > 0;) {
    TDataTable* t = tables_[i].get();
    if (t->UseCount() != 0 || t->InTransaction()) continue;
    if (park && t->IsOpen() && !t->Exclusive()) {
      // A shared table writes nothing at its close: it releases its locks
      // and parks its files, or closes them where they cannot be parked.
      try {
        t->CloseUnused(true);
      } catch (...) {
      }
      if (t->Parked()) {
        std::unique_ptr<TDataTable> kept = std::move(tables_[i]);
        tables_.erase(tables_.begin() + static_cast<std::ptrdiff_t>(i));
        DropParked(kept->TableName());
        KeepParked(std::move(kept));
        continue;
      }
    }
    CloseTable(t, true, false, false);
  }
}

void TDataDirectory::Commit(bool endTransaction, bool flush, bool noRequest) {
  DropStatementCursor();
  if (IsRemote() && !noRequest) SendTransactionRequest(REQUEST_COMMITTXN, true, endTransaction, flush);

  // Lock step: all or none.
  std::vector<TDataTable*> order;
  for (auto it = tables_.rbegin(); it != tables_.rend(); ++it) order.push_back(it->get());
  std::vector<TDataTable*> locked;
  try {
    for (TDataTable* t : order) {
      const bool had = t->WriteLocked();
      t->CommitLock();
      if (!had && t->WriteLocked()) locked.push_back(t);
    }
  } catch (...) {
    for (TDataTable* t : locked) {
      try {
        t->WriteUnlockTable();
      } catch (...) {
      }
    }
    throw;
  }

  // Write step: on a failure the tables not yet written lose their
  // transaction's changes instead of writing them later.
  std::exception_ptr failure;
  std::vector<std::string> committed;
  std::vector<std::string> notCommitted;
  std::string failedTable;
  for (std::size_t i = 0; i < order.size(); ++i) {
    TDataTable* t = order[i];
    if (failure) {
      if (t->InTransaction()) {
        try {
          t->DiscardChanges();
        } catch (...) {
        }
        notCommitted.push_back(t->TableName());
      }
      continue;
    }
    const bool takesPart = t->InTransaction() && !t->ReadOnly();
    const std::uint32_t writesBefore = t->WriteCount();
    try {
      t->CommitWrite(true, flush);
      if (takesPart) committed.push_back(t->TableName());
    } catch (...) {
      failure = std::current_exception();
      failedTable = t->TableName();
      // What reached the file cannot be taken back; what did not must not
      // follow later.
      try {
        t->DiscardChanges();
      } catch (...) {
      }
      notCommitted.push_back(t->WriteCount() != writesBefore ? t->TableName() + " (partly written)"
                                                             : t->TableName());
    }
  }

  // End step, whatever the write step did.
  std::exception_ptr endFailure;
  for (TDataTable* t : order) {
    try {
      t->EndCommit(endTransaction);
    } catch (...) {
      if (!endFailure) endFailure = std::current_exception();
    }
  }
  ReleaseUnusedTables(endTransaction && !failure && !endFailure);
  // An interval commit leaves the tables in their transaction, and the
  // directory with them: its owner still commits or rolls back the rest,
  // and no second transaction may start over it.
  if (endTransaction) inTransaction_ = false;

  if (failure) {
    std::string report;
    if (!committed.empty()) report = "committed: " + JoinNames(committed);
    if (!notCommitted.empty())
      report += (report.empty() ? "" : "; ") + std::string("not committed: ") +
                JoinNames(notCommitted);
    EngineErrorCode code = KORVAX_WRITEERR;
    try {
      std::rethrow_exception(failure);
    } catch (const EKORVAXEngineError& e) {
      code = static_cast<EngineErrorCode>(e.ErrorCode());
    } catch (...) {
      throw;
    }
    RaiseEngineError(code, {}, {}, GetDatabaseName(), failedTable, {}, {}, report);
  }
  if (endFailure) std::rethrow_exception(endFailure);
}

void TDataDirectory::Rollback(bool noRequest) {
  DropStatementCursor();
  if (IsRemote() && !noRequest) SendTransactionRequest(REQUEST_ROLLBACKTXN, false, false, false);
  std::exception_ptr failure;
  for (std::size_t i = tables_.size(); i-- > 0;) {
    try {
      tables_[i]->Rollback();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  ReleaseUnusedTables();
  inTransaction_ = false;
  if (failure) std::rethrow_exception(failure);
}

// ---- Server mode --------------------------------------------------------------------

namespace {

void AddMember(std::vector<TDirectoryMember*>& list, TDirectoryMember* member) {
  if (member && std::find(list.begin(), list.end(), member) == list.end()) list.push_back(member);
}

void RemoveMember(std::vector<TDirectoryMember*>& list, TDirectoryMember* member) {
  auto it = std::find(list.begin(), list.end(), member);
  if (it != list.end()) list.erase(it);
}

}  // namespace

void TDataDirectory::KeepStatementCursor(std::unique_ptr<TDirectoryMember> cursor) noexcept {
  DropStatementCursor();
  statementCursor_ = std::move(cursor);
}

void TDataDirectory::AddCursor(TDirectoryMember* cursor) {
  if (session_ && session_->ServerMode()) AddMember(cursors_, cursor);
}

void TDataDirectory::RemoveCursor(TDirectoryMember* cursor) { RemoveMember(cursors_, cursor); }

void TDataDirectory::AddStatement(TDirectoryMember* statement) {
  if (session_ && session_->ServerMode()) AddMember(statements_, statement);
}

void TDataDirectory::RemoveStatement(TDirectoryMember* statement) {
  RemoveMember(statements_, statement);
}

}  // namespace korvax
