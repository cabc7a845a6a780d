/*
 * Keeps an index file's header page in memory and manages what it describes: index descriptors,
 * the heads of their page chains, the next page number and the record count. Edits go to the
 * memory header and raise HeaderChanged, WriteHeader puts the page on disk, and HeaderChanged()
 * compares the stored ChangeCount to notice a header written elsewhere. Opening tests little more
 * than the index count, so CheckHeader is a separate pass. Temporary indexes share the descriptor
 * array but number their pages by a counter of their own and are left out of the disk copy.
 * FieldValueToKey stands apart and turns field values into key bytes.
 */
#include "engine/table/files/index_file.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "engine/library/ascii_text.h"
#include "engine/library/key_encodings.h"
#include "engine/library/locale_routines.h"
#include "engine/library/number_routines.h"
#include "engine/library/path_routines.h"
#include "engine/library/scramble.h"
#include "engine/table/files/table_file_common.h"
#include "platform/system.h"

namespace korvax {

namespace {

void DefaultLockSleep(int ms) { platform::Sleep(static_cast<std::uint32_t>(ms)); }

// Copies the definition's attributes (not the page numbers) into a slot.
void CopyDefinition(TIndexDescriptor& slot, const TIndexDescriptor& def) {
  slot.Name.Assign(def.Name.View());
  slot.KeySize = def.KeySize;
  slot.Descending = def.Descending;
  slot.CaseInsensitive = def.CaseInsensitive;
  slot.Unique = def.Unique;
  slot.NoKeyCounts = def.NoKeyCounts;
  slot.Compression = def.Compression;
  slot.FieldCount = def.FieldCount;
  std::memcpy(slot.FieldDescending, def.FieldDescending, sizeof slot.FieldDescending);
  std::memcpy(slot.FieldNumbers, def.FieldNumbers, sizeof slot.FieldNumbers);
  // The flag comes along with the definition, so a caller that wants to keep the slot's own must
  // save it first, as AddPrimaryIndex does. RootPage, FreePageHead and ParamsPage are left for the
  // caller to deal with.
  slot.Temporary = def.Temporary;
}

}  // namespace

TIndexFile::TIndexFile(TIndexFileOwner* owner) : owner_(owner) {
  std::memset(&headerImage_, 0, sizeof headerImage_);
  std::memset(&journalHeader_, 0, sizeof journalHeader_);
  LockSleep = DefaultLockSleep;
  // With no owner or a remote one pool_ stays null, and the methods here test it before they touch
  // the caches.
  if (owner_ && !owner_->IsRemote()) {
    pool_ = std::make_unique<TPageStack>(this);
    const int limit = SlotLimit();
    for (auto& cs : caches_) cs.capacity = limit;
  }
}

TIndexFile::~TIndexFile() {
  try {
    Close();
  } catch (...) {
  }
  // Close returns at once for a file that is not open, so the slots are emptied here as well,
  // while the pool still exists.
  if (pool_) {
    for (int s = 0; s < kIndexSlotCount; ++s) DropSlot(s);
    pool_.reset();
  }
  for (auto& j : journal_) delete j.snapshot;
  for (TPage* spare : journalSpares_) delete spare;
}

// Callers count on this not returning: CheckFieldList, for one, uses def right after raising for a
// null one. Without an owner the file name stands in for the table name.
void TIndexFile::RaiseError(EngineErrorCode code, std::string_view index,
                            std::string_view field) const {
  const std::string table = owner_ ? owner_->TableName() : FileName;
  const std::string database = owner_ ? owner_->DatabaseName() : std::string();
  RaiseEngineError(code, {}, {}, database, table, field, index);
}

void TIndexFile::ResetHeaderImage() {
  std::memset(&EditHeader(), 0, sizeof headerImage_);
  EditHeader().Version = kIndexFileVersion;
  // Numbers start at 1 because 0 in a descriptor means no page.
  EditHeader().NextPageNumber = 1;
  // The two system indexes have fixed slots and are not counted in IndexCount, which stays 0 for a
  // new file.
  EditHeader().Descriptors[kSysDeletedSlot].Name.Assign("Sys Deleted");
  EditHeader().Descriptors[kSysDeletedSlot].KeySize = 5;
  EditHeader().Descriptors[kSysTextSlot].Name.Assign("Sys Text");
  EditHeader().Descriptors[kSysTextSlot].KeySize = 68;
  EditHeader().Descriptors[kSysTextSlot].Compression = kcFull;
  EditHeader().RecordCount = 0;
  EditHeader().HeaderChanged = 1;
}

void TIndexFile::CreateFile() {
  TFileHandler::CreateFile();
  ResetHeaderImage();
}

void TIndexFile::Open() {
  if (IsOpen) return;
  TFileHandler::Open();
  try {
    ReadHeader();
  } catch (...) {
    // The base Close is enough here; the one of this class would also clean up temporary indexes
    // and caches by a header that was not loaded.
    TFileHandler::Close();
    throw;
  }
}

void TIndexFile::Close() {
  if (!IsOpen) return;
  RemoveTemporaryIndexes();
  if (pool_) {
    ClearCache(true);
    ClearCache(false);
  }
  TFileHandler::Close();
}

// Leaves the page in readBuffer_ exactly as stored. StoredChangeCountOfPage and
// StoredHeaderFromPage work on that buffer, so they have to follow this call before the buffer is
// used again.
void TIndexFile::ReadStoredHeaderPage() {
  readBuffer_.Resize(kIndexPageSize, kIndexPageSize);
  ReadBufferAt(0, readBuffer_.Data(), kIndexPageSize);
}

TIndexHeader TIndexFile::StoredHeaderFromPage() {
  // Unscrambles in place, so it may run once per page read. StoredChangeCountOfPage expects the
  // scrambled bytes and must therefore be called before it, as HeaderChanged does.
  if (Encrypted())
    UnscrambleBuffer(readBuffer_.Data(), kIndexPageSize, kTableScrambleSeed1, kTableScrambleSeed2);
  TIndexHeader read;
  std::memcpy(&read, readBuffer_.Data(), sizeof read);
  return read;
}

std::uint32_t TIndexFile::StoredChangeCountOfPage() const {
  // The scrambler works byte by byte from the unit's start, so the counter's
  // four bytes unscramble on their own.
  std::uint8_t bytes[sizeof(std::uint32_t)];
  // The counter is taken from offset 0, so ChangeCount has to stay the first field of
  // TIndexHeader.
  std::memcpy(bytes, readBuffer_.Data(), sizeof bytes);
  if (Encrypted())
    UnscrambleBuffer(bytes, sizeof bytes, kTableScrambleSeed1, kTableScrambleSeed2);
  std::uint32_t count = 0;
  std::memcpy(&count, bytes, sizeof count);
  return count;
}

TIndexHeader TIndexFile::ReadStoredHeader() {
  ReadStoredHeaderPage();
  return StoredHeaderFromPage();
}

void TIndexFile::ReadHeader() {
  const TIndexHeader read = ReadStoredHeader();
  // Counts above the slots there are would index past the descriptors.
  if (read.IndexCount > 32) RaiseError(KORVAX_HEADERCORRUPT);
  EditHeader() = read;
  // WriteHeader stores the flag as it stood before clearing it in memory, so a header just read
  // can carry a 1 that says nothing about this session.
  EditHeader().HeaderChanged = 0;
}

bool TIndexFile::WriteHeader(bool force) {
  if (!force && !header_.HeaderChanged) return false;
  // A write kept back by KeepForcedHeaderWrite has its count already; a
  // forced one on top of it writes the header as the kept write left it.
  const bool counted = headerCounted_;
  // With ChangeCount at 7, KeepForcedHeaderWrite makes it 8; an unforced write right after it
  // stores 8, a forced one stores 9. An ordinary write with no kept one before it counts once.
  if (force || !counted) ++EditHeader().ChangeCount;
  // The disk copy leaves out temporary descriptors; permanent descriptors
  // behind one move down so that the count still covers every one of them.
  TIndexHeader copy = header_;
  // Had the kept write gone to disk first, it would have cleared the flag in memory, and the
  // forced write would have stored 0.
  if (force && counted) copy.HeaderChanged = 0;
  int count = std::min<int>(header_.IndexCount, kMaxSecondaryIndexes);
  int to = 1;
  if (copy.Descriptors[0].Temporary) copy.Descriptors[0] = ZeroIndexDescriptor();
  // With three indexes of which slot 2 is temporary, slot 3 is copied to slot 2, slot 3 is zeroed
  // and the stored count becomes 2. The memory header keeps its own slots, so slot numbers on disk
  // can differ from those in memory while temporary indexes exist.
  for (int s = 1; s <= count; ++s) {
    if (header_.Descriptors[s].Temporary) continue;
    copy.Descriptors[to++] = header_.Descriptors[s];
  }
  for (int s = to; s <= count; ++s) copy.Descriptors[s] = ZeroIndexDescriptor();
  copy.IndexCount = static_cast<std::uint8_t>(to - 1);
  writeBuffer_.Resize(kIndexPageSize, kIndexPageSize);
  std::memcpy(writeBuffer_.Data(), &copy, sizeof copy);
  if (Encrypted())
    ScrambleBuffer(writeBuffer_.Data(), kIndexPageSize, kTableScrambleSeed1, kTableScrambleSeed2);
  {
    AccessGuard guard(*this);
    Seek(0, 0);
    WriteBuffer(writeBuffer_.Data(), kIndexPageSize);
  }
  if (owner_) owner_->SetWritten();
  // Cleared only after the write went through; if it throws, the flag stays set and the next
  // WriteHeader tries again.
  EditHeader().HeaderChanged = 0;
  return true;
}

// Stands in for WriteHeader(true) when the page itself can wait: the count moves now, and the
// bytes go out with the next WriteHeader.
void TIndexFile::KeepForcedHeaderWrite() {
  // The flag is part of the bytes written: a header without it goes now.
  if (!header_.HeaderChanged) {
    WriteHeader(true);
    return;
  }
  ++EditHeader().ChangeCount;
  EditHeader().HeaderChanged = 1;
  headerCounted_ = true;
  if (owner_) owner_->SetWritten();
}

// Unlike the plain setters, this moves ChangeCount at once and tells the owner, without waiting
// for WriteHeader.
void TIndexFile::MarkHeaderChanged() {
  ++EditHeader().ChangeCount;
  EditHeader().HeaderChanged = 1;
  if (owner_) owner_->SetWritten();
}

// Returning true means the memory header was replaced by the stored one, so edits not written yet
// are gone. Ask before editing, not after. The test is for a different count rather than a higher
// one, so a counter that wraps round still works.
bool TIndexFile::HeaderChanged() {
  // The whole page is read, as a short one is an error; it is unscrambled
  // and copied only when its counter moved.
  ReadStoredHeaderPage();
  if (StoredChangeCountOfPage() == header_.ChangeCount) return false;
  const TIndexHeader read = StoredHeaderFromPage();
  if (read.IndexCount > 32) RaiseError(KORVAX_HEADERCORRUPT);
  EditHeader() = read;
  EditHeader().HeaderChanged = 0;
  return true;
}

void TIndexFile::CheckVersion() const {
  if (header_.Version != kIndexFileVersion) RaiseError(KORVAX_OLDVERSION);
}

void TIndexFile::CheckPageNumber(std::uint32_t page) const {
  // With NextPageNumber 5, pages 1 to 4 are accepted and 5 is refused; 0 passes as no page.
  if (page != 0 && page >= header_.NextPageNumber) RaiseError(KORVAX_HEADERCORRUPT);
}

void TIndexFile::CheckFieldList(int slot, const TIndexDescriptor& d, bool textIndex) const {
  // Without an owner the count is 0, so a nonzero field number is refused, except in slot 0 of a
  // table marked as having no primary index, where it merely ends the list.
  const int fieldCount = owner_ ? owner_->FieldCount() : 0;
  const bool noPrimary = slot == 0 && header_.NoPrimaryIndex;
  int total = 0;
  for (int i = 0; i < kMaxIndexFields; ++i) {
    const std::uint16_t no = d.FieldNumbers[i];
    if (no == 0) {
      // A 0 ends the list when nothing follows it: in the last entry (an
      // index of 15 fields) or before another 0.
      if (i == kMaxIndexFields - 1 || d.FieldNumbers[i + 1] == 0) break;
      // A lone 0 with a number behind it is a gap: 3, 0, 5 is refused, while 3, 0, 0 ends after
      // one field.
      RaiseError(KORVAX_HEADERCORRUPT);
    }
    const TFieldDefinition* def =
        (owner_ && no >= 1 && no <= fieldCount) ? owner_->FieldDefinition(no) : nullptr;
    if (!def) {
      if (noPrimary) break;
      RaiseError(KORVAX_HEADERCORRUPT);
    }
    const std::uint8_t type = def->DataType;
    const std::uint8_t sub = def->SubType;
    if (textIndex) {
      if (!(type == ftString || (type == ftBlob && sub == fstMemo))) RaiseError(KORVAX_HEADERCORRUPT);
    } else {
      if (type == ftBlob) RaiseError(KORVAX_HEADERCORRUPT);
      // Each segment has one byte ahead of its value, so fields with 4 and 20 key bytes take 5 +
      // 21 = 26.
      total += GetFieldKeyLength(*def) + 1;
    }
  }
  // A text index may have an empty list, and its fields do not add up to a key, so the length
  // tests below do not apply to it.
  if (textIndex) return;
  if (total > kMaxIndexSegmentBytes) RaiseError(KORVAX_HEADERCORRUPT);
  // A total of 0 means that the list was empty, which is allowed only for slot 0 without a primary
  // index.
  if (total == 0 && !noPrimary) RaiseError(KORVAX_HEADERCORRUPT);
}

void TIndexFile::CheckHeader(bool sizeKnown) {
  CheckVersion();
  // Every page number is checked against the next page number, so that must
  // not name pages the file does not hold.
  // (Only a header as the file holds it: pages appended here and not
  // written yet are not in the file.)
  if (header_.NextPageNumber < 1) RaiseError(KORVAX_HEADERCORRUPT);
  if (!header_.HeaderChanged) {
    std::int64_t size = 0;
    {
      AccessGuard guard(*this);
      // A remembered size saves asking the file; when the caller does not vouch for one or none is
      // known, the real size is fetched.
      if (!sizeKnown || !KnownFileSize(size)) size = GetFileSize();
    }
    // The header takes one page. A file of 5 pages holds 4 index pages, so NextPageNumber may be
    // at most 5; a file shorter than one page gives -1 and is refused.
    const std::int64_t pages = size / kIndexPageSize - 1;
    if (static_cast<std::int64_t>(header_.NextPageNumber) - 1 > pages) RaiseError(KORVAX_HEADERCORRUPT);
  }
  if (header_.RecordCount < 0) RaiseError(KORVAX_HEADERCORRUPT);
  const int count = header_.IndexCount;
  // The loop starts at 0 and includes count, as slot 0 is the primary index and IndexCount covers
  // just the secondary ones.
  for (int s = 0; s <= count; ++s) {
    const TIndexDescriptor d = header_.Descriptors[s];
    if (s == 0) {
      if (!d.Name.Empty()) RaiseError(KORVAX_HEADERCORRUPT);
      if (!header_.NoPrimaryIndex && !d.Unique) RaiseError(KORVAX_HEADERCORRUPT);
    } else {
      if (s > kMaxSecondaryIndexes) RaiseError(KORVAX_HEADERCORRUPT);
      // Names are compared trimmed and in upper case, the same way AddSecondaryIndex looks for
      // duplicates, so "ByName" and " BYNAME " clash.
      const std::string name = UpperAsciiText(TrimBlanksAndControls(d.Name.View()));
      if (name.empty() || !IsIdentStartChar(static_cast<std::uint8_t>(name[0])))
        RaiseError(KORVAX_HEADERCORRUPT);
      for (int o = 1; o <= count && o <= kMaxSecondaryIndexes; ++o)
        if (o != s && UpperAsciiText(TrimBlanksAndControls(header_.Descriptors[o].Name.View())) == name)
          RaiseError(KORVAX_HEADERCORRUPT);
    }
    if (d.FieldCount > kMaxIndexFields) RaiseError(KORVAX_HEADERCORRUPT);
    CheckFieldList(s, d, false);
    CheckPageNumber(d.RootPage);
    CheckPageNumber(d.FreePageHead);
    CheckPageNumber(d.ParamsPage);
  }
  // The text index lies outside IndexCount, so the loop above does not reach it.
  const TIndexDescriptor text = header_.Descriptors[kSysTextSlot];
  if (text.FieldCount > kMaxIndexFields) RaiseError(KORVAX_HEADERCORRUPT);
  CheckFieldList(kSysTextSlot, text, true);
  CheckPageNumber(text.RootPage);
  CheckPageNumber(text.FreePageHead);
  CheckPageNumber(text.ParamsPage);
}

void TIndexFile::EmptyFile() {
  ForgetPageImages();
  {
    AccessGuard guard(*this);
    Seek(0, kIndexPageSize);
    WriteBuffer(nullptr, 0);
    if (owner_ && owner_->ForceBufferFlush()) FlushFile();
  }
  EditHeader().Version = kIndexFileVersion;
  EditHeader().NextPageNumber = 1;
  EditHeader().RecordCount = 0;
  // Definitions, names and IndexCount survive; only the page numbers go, in system slots as well,
  // because the pages they named no longer count. The header is left marked for a later
  // WriteHeader.
  for (auto& d : EditHeader().Descriptors) {
    d.RootPage = 0;
    d.FreePageHead = 0;
    d.ParamsPage = 0;
  }
  EditHeader().HeaderChanged = 1;
}

void TIndexFile::SetRecordCount(std::int32_t n) {
  // An unchanged value does not raise HeaderChanged, which saves a header write.
  if (header_.RecordCount == n) return;
  EditHeader().RecordCount = n;
  EditHeader().HeaderChanged = 1;
}
void TIndexFile::IncRecordCount() {
  EditHeader().RecordCount = header_.RecordCount + 1;
  EditHeader().HeaderChanged = 1;
}
void TIndexFile::DecRecordCount() {
  EditHeader().RecordCount = header_.RecordCount - 1;
  EditHeader().HeaderChanged = 1;
}

void TIndexFile::SetIndexCount(std::uint8_t n) {
  if (n > kMaxSecondaryIndexes) RaiseError(KORVAX_INDEXLIMIT);
  if (header_.IndexCount == n) return;
  EditHeader().IndexCount = n;
  EditHeader().HeaderChanged = 1;
}

void TIndexFile::CheckSlot(int slot) const {
  if (slot < 0 || slot >= kIndexSlotCount) RaiseError(KORVAX_INDEXCORRUPT);
}

std::uint32_t TIndexFile::DescriptorPage(int slot, std::size_t offset) const {
  CheckSlot(slot);
  std::uint32_t value;
  // Copying bytes works at any alignment of the field. The offset has to be that of a four-byte
  // page number in TIndexDescriptor, as the accessors below pass it.
  std::memcpy(&value, reinterpret_cast<const std::uint8_t*>(&header_.Descriptors[slot]) + offset,
              sizeof value);
  return value;
}
void TIndexFile::SetDescriptorPage(int slot, std::size_t offset, std::uint32_t value) {
  // This read also checks the slot before anything is written through it.
  if (DescriptorPage(slot, offset) == value) return;
  std::memcpy(reinterpret_cast<std::uint8_t*>(&EditHeader().Descriptors[slot]) + offset, &value,
              sizeof value);
  EditHeader().HeaderChanged = 1;
}
std::uint32_t TIndexFile::GetRootPage(int slot) const {
  return DescriptorPage(slot, offsetof(TIndexDescriptor, RootPage));
}
void TIndexFile::SetRootPage(int slot, std::uint32_t page) {
  SetDescriptorPage(slot, offsetof(TIndexDescriptor, RootPage), page);
}
std::uint32_t TIndexFile::GetParamsPage(int slot) const {
  return DescriptorPage(slot, offsetof(TIndexDescriptor, ParamsPage));
}
void TIndexFile::SetParamsPage(int slot, std::uint32_t page) {
  SetDescriptorPage(slot, offsetof(TIndexDescriptor, ParamsPage), page);
}
std::uint32_t TIndexFile::GetFreePageHead(int slot) const {
  return DescriptorPage(slot, offsetof(TIndexDescriptor, FreePageHead));
}
void TIndexFile::SetFreePageHead(int slot, std::uint32_t page) {
  SetDescriptorPage(slot, offsetof(TIndexDescriptor, FreePageHead), page);
}
std::int32_t TIndexFile::GetNextPageNumber(int slot) const {
  // Temporary indexes count their pages apart from the header, so their growth does not mark it as
  // changed.
  if (IsTemporarySlot(slot)) return tempNextPage_;
  return static_cast<std::int32_t>(header_.NextPageNumber);
}
void TIndexFile::SetNextPageNumber(int slot, std::int32_t n) {
  if (IsTemporarySlot(slot)) {
    tempNextPage_ = n;
    return;
  }
  if (header_.NextPageNumber == static_cast<std::uint32_t>(n)) return;
  EditHeader().NextPageNumber = static_cast<std::uint32_t>(n);
  EditHeader().HeaderChanged = 1;
}

void TIndexFile::SetNoPrimaryIndex(bool flag) {
  if ((header_.NoPrimaryIndex != 0) != flag) {
    EditHeader().NoPrimaryIndex = flag ? 1 : 0;
    // Turning the flag on also wipes the definition in slot 0, so AddPrimaryIndex sees key size 0
    // and accepts a new one later.
    if (flag) ClearIndexDef(EditHeader().Descriptors[0]);
  }
  EditHeader().HeaderChanged = 1;
}

void TIndexFile::ReadHeaderFromReply(const std::uint8_t* image, std::size_t length) {
  if (!image || length < sizeof(TIndexHeader)) RaiseError(KORVAX_HEADERCORRUPT);
  TIndexHeader read;
  std::memcpy(&read, image, sizeof read);
  if (read.IndexCount > 32) RaiseError(KORVAX_HEADERCORRUPT);
  EditHeader() = read;
  EditHeader().HeaderChanged = 0;
}

void TIndexFile::ReadCountersFromReply(std::int32_t liveRecordCount) {
  // Does not raise HeaderChanged, unlike SetRecordCount, so taking over the count leads to no
  // header write.
  EditHeader().RecordCount = liveRecordCount;
}

// ---- Index definitions -------------------------------------------------------

void TIndexFile::GetIndexDef(int slot, TIndexDescriptor& def) const { def = IndexDef(slot); }

// The reference points into the memory header and follows later edits; GetIndexDef gives a copy
// that does not.
const TIndexDescriptor& TIndexFile::IndexDef(int slot) const {
  CheckSlot(slot);
  return header_.Descriptors[slot];
}

void TIndexFile::GetIndexFieldNumbers(int slot, std::uint16_t numbers[16]) const {
  CheckSlot(slot);
  for (int i = 0; i < kMaxIndexFields; ++i) numbers[i] = header_.Descriptors[slot].FieldNumbers[i];
}

void TIndexFile::SetIndexDef(int slot, const TIndexDescriptor& def) {
  CheckSlot(slot);
  TIndexDescriptor& d = EditHeader().Descriptors[slot];
  CopyDefinition(d, def);
  // A new definition starts without a tree. FreePageHead and ParamsPage keep their values.
  d.RootPage = 0;
  d.Reserved94 = 0;
  std::memset(d.Reserved102, 0, sizeof d.Reserved102);
  EditHeader().HeaderChanged = 1;
}

// Keeps the root page, so the existing tree goes on under the new name and field numbers.
// FieldCount is not copied, so the list must have as many fields as before.
void TIndexFile::RenameIndexDef(int slot, const TIndexDescriptor& def) {
  CheckSlot(slot);
  TIndexDescriptor& d = EditHeader().Descriptors[slot];
  d.Name.Assign(def.Name.View());
  std::memcpy(d.FieldNumbers, def.FieldNumbers, sizeof d.FieldNumbers);
  EditHeader().HeaderChanged = 1;
}

void TIndexFile::AddPrimaryIndex(const TIndexDescriptor& def) {
  // A nonzero key size in slot 0 is what marks a primary index as defined.
  if (header_.Descriptors[0].KeySize != 0) RaiseError(KORVAX_PRIMARYKEYREDEFINE, "Primary");
  if (def.FieldCount > kMaxIndexFields) RaiseError(KORVAX_INDEXLIMIT, "Primary");
  // A definition without fields is accepted and means a table with no primary index.
  if (def.FieldCount == 0) {
    SetNoPrimaryIndex(true);
    EditHeader().HeaderChanged = 1;
    return;
  }
  // Checked before the header is touched, so a refused definition leaves the old state in place.
  const TIndexDescriptor stored = CheckNewIndexFields(def, "Primary");
  SetNoPrimaryIndex(false);
  TIndexDescriptor& d = EditHeader().Descriptors[0];
  // The slot's own flag wins over the one in def, which CopyDefinition would bring along.
  const bool temporary = d.Temporary;
  CopyDefinition(d, stored);
  d.Name.Assign("");
  d.Unique = 1;
  d.Temporary = temporary;
  d.RootPage = 0;
  EditHeader().HeaderChanged = 1;
}

TIndexDescriptor TIndexFile::CheckNewIndexFields(const TIndexDescriptor& def,
                                                 std::string_view name) const {
  TIndexDescriptor stored = def;
  int total = 0;
  for (int i = 0; i < def.FieldCount; ++i) {
    const TFieldDefinition* f = owner_ ? owner_->FieldDefinition(def.FieldNumbers[i]) : nullptr;
    if (!f) RaiseError(KORVAX_SEARCHCOLREQD, name);
    if (f->DataType == ftBlob) RaiseError(KORVAX_SEARCHCOLREQD, name, f->FieldName.View());
    total += GetFieldKeyLength(*f) + 1;
  }
  // The header check refuses longer keys when the file is opened again.
  if (total > kMaxIndexSegmentBytes) RaiseError(KORVAX_INDEXLIMIT, name);
  // Entries after the fields stay 0, so that the stored list ends where the
  // field count says.
  for (int i = def.FieldCount; i < kMaxIndexFields; ++i) stored.FieldNumbers[i] = 0;
  return stored;
}

void TIndexFile::EnsureTempFile() {
  if (tempFile_) return;
  auto file = std::make_unique<TFileHandler>();
  file->InMemory = InMemory;
  const std::string dir = owner_ ? owner_->PrivateDirectory() : std::string();
  file->FileName = MakeTempFileName(dir, ".IDX", InMemory, TempNameUse::kTemporaryFiles);
  if (file->FileName.empty()) RaiseError(KORVAX_INDEXLIMIT);
  file->ExclusiveOpen = true;
  file->TemporaryFile = true;
  file->CreateFile();
  // Taken over only once the file was created; if that throws, tempFile_ stays null and a later
  // call starts afresh.
  tempFile_ = std::move(file);
  tempNextPage_ = 1;
  ForgetPageImages();
}

void TIndexFile::AddSecondaryIndex(const TIndexDescriptor& def) {
  const std::string name = def.Name.Str();
  if (header_.IndexCount >= kMaxSecondaryIndexes || def.FieldCount > kMaxIndexFields)
    RaiseError(KORVAX_INDEXLIMIT, name);
  if (def.Name.Empty()) RaiseError(KORVAX_INDEXNAMEREQUIRED, name);
  if (!IsIdentStartChar(static_cast<std::uint8_t>(name[0]))) RaiseError(KORVAX_INVALIDINDEXNAME, name);
  const std::string trimmed = UpperAsciiText(TrimBlanksAndControls(name));
  for (int s = 1; s <= header_.IndexCount; ++s)
    if (UpperAsciiText(TrimBlanksAndControls(header_.Descriptors[s].Name.View())) == trimmed)
      RaiseError(KORVAX_INDEXEXISTS, name);
  if (def.FieldCount == 0) RaiseError(KORVAX_INDEXLIMIT, name);
  const TIndexDescriptor stored = CheckNewIndexFields(def, name);
  // The temporary file can still fail to be created, so it comes before the slot is filled and the
  // count raised.
  if (def.Temporary) EnsureTempFile();
  const int s = header_.IndexCount + 1;
  TIndexDescriptor& d = EditHeader().Descriptors[s];
  // CopyDefinition leaves FreePageHead alone, so an index added after a delete takes over the free
  // pages of the descriptor that DeleteIndexDef parked in this slot.
  CopyDefinition(d, stored);
  d.RootPage = 0;
  EditHeader().IndexCount = static_cast<std::uint8_t>(s);
  EditHeader().HeaderChanged = 1;
}

// With closeGap the later indexes move down: of four, deleting slot 2 moves 3 to 2 and 4 to 3,
// parks the removed descriptor in slot 4 and leaves a count of 3. Without it the descriptors stay
// put and just HeaderChanged is raised. Slot 0 has no gap to close and is cleared instead.
void TIndexFile::DeleteIndexDef(int slot, bool closeGap) {
  if (slot == 0) {
    SetNoPrimaryIndex(true);
    return;
  }
  const int count = header_.IndexCount;
  if (slot < 1 || slot > count) RaiseError(KORVAX_INVALIDINDEXDELETE);
  if (closeGap) {
    // Caches follow their descriptors; the removed index's pages (its free
    // chain among them) stay cached with the parked descriptor.
    if (pool_) {
      // Slot count + 1 may hold an index parked by an earlier delete. The shift moves it to slot
      // count, where the newly removed one replaces it, so its cached pages are dropped
      // beforehand.
      if (count < kMaxSecondaryIndexes) DropSlot(count + 1);
      CacheSlot removed = std::move(caches_[slot]);
      for (int s = slot; s < kMaxSecondaryIndexes; ++s) caches_[s] = std::move(caches_[s + 1]);
      caches_[kMaxSecondaryIndexes] = CacheSlot{};
      caches_[kMaxSecondaryIndexes].capacity = SlotLimit();
      caches_[count] = std::move(removed);
      // Pages carry their slot number, which has to follow the move of their cache.
      for (int s = slot; s <= kMaxSecondaryIndexes; ++s)
        for (TPage* p : caches_[s].pages) p->Slot = static_cast<std::uint8_t>(s);
    }
    // Copied out first, as the shift overwrites this slot.
    const TIndexDescriptor removed = header_.Descriptors[slot];
    for (int s = slot; s < kMaxSecondaryIndexes; ++s) EditHeader().Descriptors[s] = header_.Descriptors[s + 1];
    EditHeader().Descriptors[kMaxSecondaryIndexes] = ZeroIndexDescriptor();
    EditHeader().Descriptors[count] = removed;
    EditHeader().IndexCount = static_cast<std::uint8_t>(count - 1);
  }
  EditHeader().HeaderChanged = 1;
}

// FreePageHead and ParamsPage are not reset, so the pages they lead to can still be found from the
// cleared descriptor.
void TIndexFile::ClearIndexDef(TIndexDescriptor& d) {
  d.Name.Length = 0;
  d.KeySize = 0;
  d.Descending = 0;
  d.CaseInsensitive = 0;
  d.Unique = 0;
  d.NoKeyCounts = 0;
  d.Compression = 0;
  d.FieldCount = 0;
  std::memset(d.FieldDescending, 0, sizeof d.FieldDescending);
  std::memset(d.FieldNumbers, 0, sizeof d.FieldNumbers);
  d.RootPage = 0;
  d.Reserved94 = 0;
  d.Temporary = 0;
  std::memset(d.Reserved102, 0, sizeof d.Reserved102);
}

// Searches the counted slots only, so the system index names are not found. Names are not trimmed
// here, unlike in AddSecondaryIndex.
bool TIndexFile::IndexNameExists(std::string_view name) const {
  const std::string wanted = UpperAsciiText(name);
  for (int s = 0; s <= header_.IndexCount && s <= kMaxSecondaryIndexes; ++s)
    if (UpperAsciiText(header_.Descriptors[s].Name.View()) == wanted) return true;
  return false;
}

void TIndexFile::RemoveTemporaryIndexes() {
  for (int s = std::min<int>(header_.IndexCount, kMaxSecondaryIndexes); s >= 0; --s) {
    if (!header_.Descriptors[s].Temporary) continue;
    // The cached pages go while the descriptor still describes them.
    if (pool_) DropSlot(s);
    EditHeader().Descriptors[s] = ZeroIndexDescriptor();
    if (s > 0 && header_.IndexCount > 0) EditHeader().IndexCount = static_cast<std::uint8_t>(header_.IndexCount - 1);
  }
  if (tempFile_) {
    // Errors are dropped because Close calls this and still has the main file to close.
    try {
      tempFile_->Close();
      tempFile_->DeleteFile();
    } catch (...) {
    }
    tempFile_.reset();
  }
  tempNextPage_ = 1;
  ForgetPageImages();
}

// ---- Locks -------------------------------------------------------------------

bool TIndexFile::WriteLock() {
  // Makes kIndexLockRetries + 1 attempts with a pause between them but none after the last.
  // Failure is returned, not raised, so the caller must test the result.
  for (int attempt = 0; attempt <= kIndexLockRetries; ++attempt) {
    if (SetRegionLock(true, kIndexWriteLockOffset, kIndexWriteLockLength)) return true;
    if (attempt < kIndexLockRetries && LockSleep) LockSleep(3);
  }
  return false;
}

bool TIndexFile::WriteUnlock() {
  return SetRegionLock(false, kIndexWriteLockOffset, kIndexWriteLockLength);
}

// Each reader locks a single byte at a random distance of 1 to 65535 below the base, so readers
// seldom meet on the same one. A new byte is drawn for each attempt, and slot returns the one that
// was locked; ReadUnlock needs that same value.
bool TIndexFile::ReadLock(std::uint16_t& slot) {
  for (int attempt = 0; attempt <= kIndexLockRetries; ++attempt) {
    int drawn = std::rand() % 65536;
    if (drawn == 0) drawn = 1;
    slot = static_cast<std::uint16_t>(drawn);
    if (SetRegionLock(true, kIndexReadLockBase - slot, 1)) return true;
    if (attempt < kIndexLockRetries && LockSleep) LockSleep(3);
  }
  return false;
}

bool TIndexFile::ReadUnlock(std::uint16_t slot) {
  return SetRegionLock(false, kIndexReadLockBase - slot, 1);
}

// ---- Key segments ------------------------------------------------------------

void FieldValueToKey(const TFieldDefinition& def, const std::uint8_t* value, std::uint8_t* segment,
                     bool caseInsensitive, bool descending, std::uint16_t languageId,
                     std::uint16_t sortId) {
  // The first byte of the segment belongs to the caller and must be set before the call, since a
  // descending key inverts it together with the value.
  std::uint8_t* out = segment + 1;
  const int physical = def.PhysicalSize;
  switch (def.DataType) {
    case ftString: {
      if (physical <= 0) break;
      char text[256];
      // PhysicalSize includes the closing 0, so at most physical - 1 characters are taken; text
      // has room for a size of up to 256.
      const std::size_t n = strnlen(reinterpret_cast<const char*>(value), physical - 1);
      std::memcpy(text, value, n);
      text[n] = 0;
      if (caseInsensitive) UpperCaseLocale(languageId, sortId, text);
      // Zero padding keeps leftovers behind the terminator out of the key, so equal strings give
      // equal keys. With size 6 and case ignored, "ab" becomes A, B and four zeros.
      std::memset(out, 0, physical);
      std::memcpy(out, text, n);
      break;
    }
    case ftDate:
    case ftInteger:
    case ftTime: {
      std::int32_t v;
      // Copied rather than cast, as a value inside a record need not be aligned.
      std::memcpy(&v, value, 4);
      EncodeIntegerKey(v, out);
      break;
    }
    case ftBoolean:
    case ftWord: {
      std::uint16_t v;
      std::memcpy(&v, value, 2);
      EncodeWordKey(v, out);
      break;
    }
    case ftSmallInt: {
      std::int16_t v;
      std::memcpy(&v, value, 2);
      EncodeSmallIntKey(v, out);
      break;
    }
    case ftFloat:
    case ftTimeStamp: {
      double v;
      std::memcpy(&v, value, 8);
      EncodeFloatKey(v, out);
      break;
    }
    case ftBCD: {
      // The money value (ten-thousandths) whatever the field's scale: the
      // form of every stored BCD key.  Digits beyond four places are rounded
      // away, so such values share a key.
      TBcd bcd;
      std::memcpy(&bcd, value, sizeof bcd);
      // 1.23456 becomes 12346 ten-thousandths, the same key value as 1.2346.
      EncodeInt64KeyAlt(BCDToCurrency(bcd), out);
      break;
    }
    case ftLargeInt: {
      std::int64_t v;
      std::memcpy(&v, value, 8);
      EncodeLargeIntKey(v, out);
      break;
    }
    default:
      if (physical > 0) std::memcpy(out, value, physical);
      break;
  }
  // Inverting turns byte order round: 01 sorts before 02, but FE sorts after FD. For a nonzero
  // language the segment is left in ascending form.
  if (descending && languageId == 0) {
    // For strings the count covers the leading byte and physical - 1 characters. The last byte
    // stays as it is, and being 0 in every string key it does not affect the order.
    if (def.DataType == ftString)
      InvertBytes(segment, physical);
    else
      InvertBytes(segment, GetFieldKeyLength(def) + 1);
  }
}

}  // namespace korvax
