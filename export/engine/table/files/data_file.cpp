#include "engine/table/files/data_file.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "engine/library/ascii_text.h"
#include "engine/library/conversions.h"
#include "engine/library/scramble.h"
#include "engine/table/files/table_file_common.h"
#include "platform/locale.h"
#include "platform/system.h"

namespace korvax {
namespace {

// Scrambles or unscrambles the characters of a stored short string.
template <std::size_t N>
void ScrambleShortString(ShortString<N>& s) {
  const std::uint8_t n = static_cast<std::uint8_t>(std::min<std::size_t>(s.Length, N));
  ScrambleBuffer(s.Chars, n, kHeaderScrambleSeed1, kHeaderScrambleSeed2);
}
template <std::size_t N>
std::string UnscrambledText(ShortString<N> s) {
  ScrambleShortString(s);
  return s.Str();
}

constexpr std::int32_t kIoBlock = 4096;
// A cursor's read-ahead never reads more than this in one go.
constexpr std::int64_t kMaxReadRunBytes = 1 << 24;
constexpr std::int64_t kSinglePassReadBytes = 1 << 16;
// At most this many bytes of kept images (see BeginKeptImages): a filter that
// passes more records leaves the rest to be read again by its walk.
constexpr std::size_t kKeptImageBytes = std::size_t{16} << 20;

}  // namespace

double LocalDateTimeNow() {
  const std::time_t now = std::time(nullptr);
  // The offset from UTC of the last second asked for: a header written
  // with each statement asks again within the same second.
  thread_local bool offsetKnown = false;
  thread_local std::time_t offsetSecond = 0;
  thread_local long offset = 0;
  if (!offsetKnown || now != offsetSecond) {
    std::tm local{};
    localtime_r(&now, &local);
    offset = local.tm_gmtoff;
    offsetSecond = now;
    offsetKnown = true;
  }
  // Days from 1899-12-30 to 1970-01-01.
  constexpr double kUnixEpochDays = 25569.0;
  const double seconds = static_cast<double>(now) + static_cast<double>(offset);
  return kUnixEpochDays + seconds / 86400.0;
}

// ---- TRecord --------------------------------------------------------------

TRecord::TRecord(TDataFile* owner) : owner_(owner) {
  SetSize(owner ? owner->GetRecordSize() : 0);
}

TRecord::TRecord(TDataFile* owner, std::uint8_t* storage, std::int32_t storageBytes)
    : owner_(owner), storage_(storage), storageBytes_(storageBytes) {
  // Whoever takes the record fills its image (InitBuffer zeroes it, a read
  // overwrites it); only the header is cleared here, so that a record that
  // is looked at before either reads a defined header.
  std::memset(storage_, 0, static_cast<std::size_t>(std::min(storageBytes_, kRecordHeaderSize)));
  data_ = storage_;
  capacity_ = storageBytes_;
  SetSize(owner ? owner->GetRecordSize() : 0);
}

void TRecord::SetSize(std::uint16_t size) {
  // Room for the record header even when a damaged header names less.
  const std::int32_t need = std::max<std::int32_t>(size, kRecordHeaderSize);
  if (need > capacity_) {
    const bool fromStorage = data_ && data_ == storage_;
    heap_.Resize(need, 64);
    // What the image held so far moves along; the added bytes are zero.
    if (fromStorage) std::memcpy(heap_.Data(), storage_, size_);
    data_ = heap_.Data();
    capacity_ = heap_.Capacity();
  }
  size_ = size;
}

void TRecord::SetWorkSize(std::uint16_t size) {
  work_.Resize(std::max<std::int32_t>(size, 1), 64);
  workSize_ = size;
}

static_assert(offsetof(TRecordHeader, RecordLink) == kRecordLinkOffset &&
              offsetof(TRecordHeader, RecordId) == kRecordIdOffset);

void TRecord::InitBuffer(bool stampId) {
  if (owner_ && owner_->GetRecordSize() != size_) SetSize(owner_->GetRecordSize());
  std::memset(data_, 0, static_cast<std::size_t>(capacity_));
  // The cleared header's link and id are written in place: reading the
  // header back would wait for the clearing stores.
  const std::uint32_t link = static_cast<std::uint32_t>(Number);
  std::memcpy(data_ + kRecordLinkOffset, &link, sizeof link);
  if (stampId && owner_) {
    const std::uint32_t id = owner_->NewRecordId();
    std::memcpy(data_ + kRecordIdOffset, &id, sizeof id);
  }
  Dirty = 0;
}

void TRecord::ReadFromBuffer(std::uint8_t* image) {
  if (owner_ && owner_->IsEncrypted())
    UnscrambleBuffer(image, size_, kTableScrambleSeed1, kTableScrambleSeed2);
  LoadPlainImage(image);
}

void TRecord::LoadPlainImage(const std::uint8_t* image) {
  std::memcpy(data_, image, size_);
  if (data_[kRecordStatusOffset] == kRecordLive) {
    const std::uint32_t link = static_cast<std::uint32_t>(Number);
    std::memcpy(data_ + kRecordLinkOffset, &link, sizeof link);
  }
  Dirty = 0;
}

void TRecord::WriteToBuffer(std::uint8_t* target) {
  std::memcpy(target, data_, size_);
  if (owner_ && owner_->IsEncrypted())
    ScrambleBuffer(target, size_, kTableScrambleSeed1, kTableScrambleSeed2);
  Dirty = 0;
}

bool TRecord::IsDeleted() const { return ReadRecordHeader(Data()).RecordStatus != kRecordLive; }

void TRecord::SetDeleted(std::uint8_t status) {
  TRecordHeader h = ReadRecordHeader(Data());
  h.RecordStatus = status;
  WriteRecordHeader(Data(), h);
  Dirty = 1;
}

std::uint32_t TRecord::GetNextFree() const {
  const TRecordHeader h = ReadRecordHeader(Data());
  return h.RecordStatus == kRecordLive ? 0 : h.RecordLink;
}

void TRecord::SetNextFree(std::uint32_t next) {
  TRecordHeader h = ReadRecordHeader(Data());
  h.RecordLink = next;
  WriteRecordHeader(Data(), h);
  Dirty = 1;
}

std::uint32_t TRecord::GetRecordId() const { return ReadRecordHeader(Data()).RecordId; }

void TRecord::SetRecordId(std::uint32_t id) {
  std::memcpy(Data() + kRecordIdOffset, &id, sizeof id);
  Dirty = 1;
}

void TRecord::SetRecordNumber(std::int32_t number) {
  Number = number;
  TRecordHeader h = ReadRecordHeader(Data());
  if (h.RecordStatus == kRecordLive) {
    h.RecordLink = static_cast<std::uint32_t>(number);
    WriteRecordHeader(Data(), h);
  }
}

void TRecord::SetFieldData(const std::uint8_t* image) {
  if (size_ > kRecordHeaderSize)
    std::memcpy(Data() + kRecordHeaderSize, image + kRecordHeaderSize,
                static_cast<std::size_t>(size_ - kRecordHeaderSize));
  Dirty = 1;
}

bool TRecord::EqualsBuffer(const std::uint8_t* image) const {
  return std::memcmp(Data(), image, size_) == 0;
}

void TRecord::Assign(const TRecord& other) {
  owner_ = other.owner_;
  Dirty = other.Dirty;
  Number = other.Number;
  const std::uint16_t n = std::min(size_, other.size_);
  std::memcpy(Data(), other.Data(), n);
}

// ---- TRecordSlab --------------------------------------------------------------

TRecordSlab::~TRecordSlab() {
  for (const Block& b : blocks_) TSpareMemory::Free(b.Data, b.Bytes);
}

std::size_t TRecordSlab::PooledBlockCount() { return TSpareMemory::HeldCount(kBlockBytes); }

TRecord* TRecordSlab::New(TDataFile* owner, std::uint16_t recordSize) {
  // Images are whole 16-byte units, never less than a record header.
  const std::int32_t image =
      (std::max<std::int32_t>(recordSize, kRecordHeaderSize) + 15) / 16 * 16;
  constexpr std::size_t kObject = (sizeof(TRecord) + 15) / 16 * 16;
  if (!kPoolsBlocks) {
    auto* place = static_cast<std::byte*>(::operator new(kObject + static_cast<std::size_t>(image)));
    return new (place) TRecord(owner, reinterpret_cast<std::uint8_t*>(place + kObject), image);
  }
  if (image != imageBytes_) {
    // Places of another size are left to the blocks they lie in.
    free_.clear();
    next_ = end_ = nullptr;
    imageBytes_ = image;
    placeBytes_ = kObject + static_cast<std::size_t>(image);
  }
  std::byte* place = nullptr;
  if (!free_.empty()) {
    place = free_.back();
    free_.pop_back();
  } else {
    if (next_ == end_ || static_cast<std::size_t>(end_ - next_) < placeBytes_) {
      const std::size_t places = std::max<std::size_t>(16, kBlockBytes / placeBytes_);
      const std::size_t bytes = std::max(kBlockBytes, places * placeBytes_);
      auto* block = static_cast<std::byte*>(TSpareMemory::Allocate(bytes));
      try {
        blocks_.push_back({block, bytes});
      } catch (...) {
        TSpareMemory::Free(block, bytes);
        throw;
      }
      next_ = block;
      end_ = block + places * placeBytes_;
    }
    place = next_;
    next_ += placeBytes_;
  }
  return new (place) TRecord(owner, reinterpret_cast<std::uint8_t*>(place + kObject), image);
}

void TRecordSlab::Delete(TRecord* record) {
  if (!record) return;
  const std::int32_t image = record->StorageBytes();
  record->~TRecord();
  auto* place = reinterpret_cast<std::byte*>(record);
  if (!kPoolsBlocks) {
    ::operator delete(place);
    return;
  }
  if (image == imageBytes_) free_.push_back(place);
}

// ---- TDataFile: lifecycle ---------------------------------------------------

TDataFile::TDataFile(TTableFileOwner* owner)
    : owner_(owner),
      cache_([this] { return slab_.New(this, header_.RecordSize); }, kRecordPoolLimit,
             kRecordCacheGrowth, [this](TRecord* r) { slab_.Delete(r); }),
      flushRecords_([this] { FlushRecords(); }),
      raiseLost_([this] { RaiseTableError(KORVAX_FILECORRUPT); }) {}

TDataFile::~TDataFile() {
  if (IsOpen) TDataFile::Close();
}

void TDataFile::RaiseTableError(EngineErrorCode code) const {
  RaiseTableFileError(owner_, FileName, code);
}

void TDataFile::RecomputeLayout() {
  const std::int32_t size = header_.RecordSize;
  const std::int32_t perRead = size == 0 ? 1 : std::max(kRecordReadBytes / size, 1);
  // The blocks read so far were counted in records of the old size.
  if (perRead != recordsPerRead_) blocksRead_.clear();
  recordsPerRead_ = perRead;
}

void TDataFile::ComputeCacheLimit() {
  const TTableFileSettings settings = owner_ ? owner_->FileSettings() : TTableFileSettings{};
  const std::int32_t bytes = settings.RecordCacheBytes;
  const std::int32_t count = settings.RecordCacheCount;
  const std::int32_t size = header_.RecordSize;
  cache_.SetLimit(size == 0 ? count : std::min(bytes / size, count));
}

bool TDataFile::ForceFlushSetting() const {
  return owner_ && owner_->FileSettings().ForceBufferFlush;
}

void TDataFile::Open() {
  if (IsOpen) return;
  TFileHandler::Open();
  try {
    ReadHeader();
    RecomputeLayout();
    if (header_.FieldCount > kMaxTableFields) RaiseTableError(KORVAX_HEADERCORRUPT);
    defs_.assign(header_.FieldCount, ZeroFieldDefinition());
    ReadFieldDefs();
    ComputeCacheLimit();
  } catch (...) {
    TDataFile::Close();
    throw;
  }
}

void TDataFile::Close() {
  defs_.clear();
  ClearCache();
  TFileHandler::Close();
}

void TDataFile::InitHeader(const TDataFileCreateInfo& info, const TFieldDefinition* defs,
                           int fieldCount) {
  if (fieldCount < 0 || fieldCount > kMaxTableFields) RaiseTableError(KORVAX_FLDLIMIT);
  std::memset(&header_, 0, sizeof header_);
  header_.LanguageId = info.LanguageId;
  header_.SortId = info.SortId;
  header_.UserMajorVersion = info.UserMajorVersion;
  header_.UserMinorVersion = info.UserMinorVersion;
  header_.Encrypted = info.Encrypted ? 1 : 0;
  SetHeaderInfo(info.Password, info.Description, 0, info.UserMajorVersion,
                info.UserMinorVersion);
  header_.FieldCount = static_cast<std::uint16_t>(fieldCount);
  header_.BlobBlockSize = info.BlobBlockSize;
  defs_.assign(defs, defs + fieldCount);
  int blobFields = 0;
  for (const TFieldDefinition& d : defs_) {
    if (d.DataType == ftBlob && ++blobFields > kMaxBlobFields) RaiseTableError(KORVAX_BLOBLIMIT);
  }
  header_.BlobFieldCount = static_cast<std::uint16_t>(blobFields);
  header_.Version = kTableFileVersion;
  header_.DeletedHead = 0;
  header_.NextRecordNumber = 1;
  header_.LastRecordId = 0;
  defsChanged_ = true;
  std::int32_t size = kRecordHeaderSize;
  for (const TFieldDefinition& d : defs_)
    if (IsStoredField(d)) size += d.PhysicalSize + 1;
  if (size > kMaxRecordSize) RaiseTableError(KORVAX_RECTOOBIG);
  header_.RecordSize = static_cast<std::uint16_t>(size);
  header_.ChangeCounter = 0;
  header_.HeaderChanged = 1;
  RecomputeLayout();
  ComputeCacheLimit();
}

void TDataFile::CheckVersion() {
  if (header_.Version != kTableFileVersion) RaiseTableError(KORVAX_OLDVERSION);
}

void TDataFile::CheckHeader(bool checkLanguage, bool sizeKnown) {
  CheckVersion();
  if (checkLanguage && header_.LanguageId != 0 &&
      !platform::IsValidLocale(platform::MakeLcid(header_.LanguageId, header_.SortId),
                               platform::LCID_INSTALLED))
    RaiseTableError(KORVAX_CANNOTLOADLDDRV);
  if (header_.FieldCount > kMaxTableFields || defs_.size() != header_.FieldCount)
    RaiseTableError(KORVAX_HEADERCORRUPT);
  for (TFieldDefinition& d : defs_) {
    CalcFieldPhysicalSize(d);
    CalcFieldPhysicalScale(d);
  }
  int blobFields = 0;
  for (const TFieldDefinition& d : defs_)
    if (d.DataType == ftBlob) ++blobFields;
  const auto textCheck = [](const TFieldDefinition& d, std::string_view text) {
    return IsValidFieldText(text, d.DataType);
  };
  if (!CheckFieldDefinitions(defs_.data(), static_cast<int>(defs_.size()), header_.RecordSize,
                             textCheck) ||
      blobFields != header_.BlobFieldCount)
    RaiseTableError(KORVAX_HEADERCORRUPT);
  // The counts are compared with the file while the header is the one the
  // file holds (not one created or changed here and not written yet).
  if (header_.HeaderChanged) {
    if (static_cast<std::int64_t>(header_.DeletedHead) > GetPhysicalRecordCount())
      RaiseTableError(KORVAX_HEADERCORRUPT);
    return;
  }
  const std::int64_t base = DefinitionsEnd();
  std::int64_t size = 0;
  {
    AccessGuard guard(*this);
    if (!sizeKnown || !KnownFileSize(size)) size = GetFileSize();
  }
  if (size < base) RaiseTableError(KORVAX_HEADERCORRUPT);
  std::int64_t records = 0;
  if (size > base) {
    const std::int64_t rest = size - base;
    if (header_.RecordSize == 0 || rest % header_.RecordSize != 0)
      RaiseTableError(KORVAX_HEADERCORRUPT);
    records = rest / header_.RecordSize;
  }
  // The slot count is what the file holds; a file without records has none.
  if (records + 1 != static_cast<std::int64_t>(header_.NextRecordNumber))
    RaiseTableError(KORVAX_HEADERCORRUPT);
  if (static_cast<std::int64_t>(header_.DeletedHead) > GetPhysicalRecordCount())
    RaiseTableError(KORVAX_HEADERCORRUPT);
}

// ---- Header and definitions -----------------------------------------------

TDataHeader TDataFile::ReadStoredHeader() {
  TDataHeader h;
  ReadBufferAt(0, &h, kDataHeaderSize);
  return h;
}

void TDataFile::ReadHeader() {
  header_ = ReadStoredHeader();
  header_.HeaderChanged = 0;
}

bool TDataFile::HeaderChanged() {
  const TDataHeader h = ReadStoredHeader();
  if (h.ChangeCounter == header_.ChangeCounter) return false;
  header_ = h;
  header_.HeaderChanged = 0;
  RecomputeLayout();
  return true;
}

void TDataFile::NextHeader() {
  ++header_.ChangeCounter;
  header_.EngineVersion = kEngineFileVersion;
  header_.WriteDate = LocalDateTimeNow() - kWriteDateDelta;
}

bool TDataFile::WriteHeader(bool force) {
  if (!force && !header_.HeaderChanged) return false;
  NextHeader();
  {
    AccessGuard guard(*this);
    Seek(0, 0);
    WriteBuffer(&header_, kDataHeaderSize);
  }
  if (owner_) owner_->SetWritten();
  header_.HeaderChanged = 0;
  return true;
}

void TDataFile::WrittenHeaderImage(std::vector<std::uint8_t>& image) {
  NextHeader();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&header_);
  image.assign(bytes, bytes + kDataHeaderSize);
  if (owner_) owner_->SetWritten();
  header_.HeaderChanged = 0;
}

void TDataFile::MarkHeaderChanged() {
  ++header_.ChangeCounter;
  header_.HeaderChanged = 1;
  if (owner_) owner_->SetWritten();
}

void TDataFile::GetHeader(void* buffer) const { std::memcpy(buffer, &header_, kDataHeaderSize); }

std::int64_t TDataFile::DefinitionsEnd() const {
  return kDataHeaderSize + static_cast<std::int64_t>(header_.FieldCount) * kFieldDefinitionSize;
}

std::int64_t TDataFile::SlotOffset(std::int64_t number) const {
  return DefinitionsEnd() + (number - 1) * static_cast<std::int64_t>(header_.RecordSize);
}

void TDataFile::ReadFieldDefs() {
  const std::int32_t bytes = static_cast<std::int32_t>(defs_.size()) * kFieldDefinitionSize;
  if (bytes > 0) {
    // One positioned read: no seek, and no bracket around the position.
    // Definitions the file does not hold (it ends before them) are a
    // damaged header.
    const std::int32_t got = ReadBufferAt(kDataHeaderSize, defs_.data(), bytes, true);
    if (got < 0) RaiseTableError(KORVAX_READERR);
    if (got < bytes) RaiseTableError(KORVAX_HEADERCORRUPT);
    if (IsEncrypted())
      UnscrambleBuffer(defs_.data(), bytes, kTableScrambleSeed1, kTableScrambleSeed2);
    // No pointer from another process may reach this one.
    for (TFieldDefinition& d : defs_) d.SetExpression(nullptr);
  }
  defsChanged_ = false;
}

bool TDataFile::WriteFieldDefs() {
  if (!defsChanged_) return false;
  std::vector<TFieldDefinition> stored(defs_);
  for (TFieldDefinition& d : stored) ClearExpressionForStorage(d);
  const std::int32_t bytes = static_cast<std::int32_t>(stored.size()) * kFieldDefinitionSize;
  if (IsEncrypted())
    ScrambleBuffer(stored.data(), bytes, kTableScrambleSeed1, kTableScrambleSeed2);
  {
    AccessGuard guard(*this);
    Seek(0, kDataHeaderSize);
    if (bytes > 0) WriteBuffer(stored.data(), bytes);
  }
  if (ForceFlushSetting()) FlushFile();
  defsChanged_ = false;
  return true;
}

bool TDataFile::GetFieldDef(int position, TFieldDefinition& out) const {
  if (position < 1 || position > static_cast<int>(defs_.size())) return false;
  out = defs_[static_cast<std::size_t>(position - 1)];
  return true;
}

bool TDataFile::FindFieldDefByNumber(int number, TFieldDefinition& out) const {
  const TFieldDefinition* def = FieldDefByNumber(number);
  if (def == nullptr) return false;
  out = *def;
  out.Position = static_cast<std::uint16_t>(def - defs_.data());
  return true;
}

const TFieldDefinition* TDataFile::FieldDefByNumber(int number) const {
  for (const TFieldDefinition& d : defs_)
    if (d.FieldNo == number) return &d;
  return nullptr;
}


int TDataFile::IndexOfFieldName(std::string_view name) const {
  for (std::size_t i = 0; i < defs_.size(); ++i)
    if (SameTextAscii(defs_[i].FieldName.View(), name)) return static_cast<int>(i) + 1;
  return 0;
}

bool TDataFile::FindFieldDefByName(std::string_view name, TFieldDefinition& out) const {
  const int position = IndexOfFieldName(name);
  if (position == 0) return false;
  out = defs_[static_cast<std::size_t>(position - 1)];
  out.Position = static_cast<std::uint16_t>(position - 1);
  return true;
}

void TDataFile::UpdateFieldDef(int position, const TFieldDefinition& def) {
  if (position < 1 || position > static_cast<int>(defs_.size())) return;
  TFieldDefinition& d = defs_[static_cast<std::size_t>(position - 1)];
  d.FieldNo = def.FieldNo;
  d.FieldName.Assign(def.FieldName.View());
  d.SubType = def.SubType;
  d.Description.Assign(def.Description.View());
  d.Required = def.Required;
  d.MinValue.Assign(def.MinValue.View());
  d.MaxValue.Assign(def.MaxValue.View());
  d.DefaultValue.Assign(def.DefaultValue.View());
  defsChanged_ = true;
}

std::uint32_t TDataFile::GetBlobBlockSize() const {
  return header_.BlobBlockSize == 0 ? kDefaultBlobBlockSize : header_.BlobBlockSize;
}

std::int64_t TDataFile::GetPhysicalRecordCount() const {
  return static_cast<std::int64_t>(header_.NextRecordNumber) - 1;
}

std::string TDataFile::GetDescription() const {
  return IsEncrypted() ? UnscrambledText(header_.Description) : header_.Description.Str();
}

std::string TDataFile::GetPassword() const {
  return IsEncrypted() ? UnscrambledText(header_.Password) : std::string();
}

void TDataFile::SetHeaderInfo(std::string_view password, std::string_view description,
                              std::uint32_t lastRecordId, std::uint16_t userMajor,
                              std::uint16_t userMinor) {
  if (IsEncrypted()) {
    header_.Password.Assign(password);
    ScrambleShortString(header_.Password);
    header_.Description.Assign(description);
    ScrambleShortString(header_.Description);
  } else {
    header_.Password.Assign({});
    header_.Description.Assign(description);
  }
  header_.LastRecordId = lastRecordId;
  header_.UserMajorVersion = userMajor;
  header_.UserMinorVersion = userMinor;
  header_.HeaderChanged = 1;
}

void TDataFile::SetLastRecordId(std::uint32_t id) {
  if (header_.LastRecordId == id) return;
  header_.LastRecordId = id;
  header_.HeaderChanged = 1;
}

std::uint32_t TDataFile::NextId(std::uint32_t& last) {
  // Ids identify records and blobs for the life of the table; starting again
  // from 1 would give out ids that are still in use.
  if (last >= kMaxRecordId) RaiseTableError(KORVAX_TABLEFULL);
  ++last;
  header_.HeaderChanged = 1;
  return last;
}

std::uint32_t TDataFile::NewRecordId() {
  std::uint32_t last = header_.LastRecordId;
  const std::uint32_t id = NextId(last);
  header_.LastRecordId = last;
  return id;
}

std::uint32_t TDataFile::NewBlobId() {
  std::uint32_t last = header_.LastBlobId;
  const std::uint32_t id = NextId(last);
  header_.LastBlobId = last;
  return id;
}

// ---- Records ----------------------------------------------------------------

TRecord* TDataFile::TakeCacheSlot(std::int32_t number, bool init, bool watch) {
  const bool mayFlush = !(owner_ && owner_->HoldsTransactionLock());
  TRecord* r = cache_.TakeSlot(number, mayFlush, flushRecords_, raiseLost_, watch);
  if (r->Size() != header_.RecordSize) r->SetSize(header_.RecordSize);
  if (init) r->InitBuffer(false);
  return r;
}

bool TDataFile::GetRecord(TTableCursorLink* cursor, std::int32_t number, TRecord*& out,
                          std::uint8_t direction, bool useCursorReadAhead, bool readAhead,
                          bool append) {
  out = nullptr;
  ++recordsTaken_;
  if (number <= 0) RaiseTableError(KORVAX_FILECORRUPT);
  // A record image must at least hold its header.
  if (header_.RecordSize < kRecordHeaderSize) RaiseTableError(KORVAX_HEADERCORRUPT);
  const std::int64_t next = header_.NextRecordNumber;

  if (append) {
    if (number != next) RaiseTableError(KORVAX_FILECORRUPT);
    const std::int64_t end = static_cast<std::int64_t>(number) * header_.RecordSize +
                             kDataHeaderSize +
                             static_cast<std::int64_t>(header_.FieldCount) * kFieldDefinitionSize;
    if (number > kMaxRecordNumber || end > kMaxTableFileBytes) RaiseTableError(KORVAX_TABLEFULL);
    TRecord* r = TakeCacheSlot(number);
    cache_.Append(r);
    NoteCached(number);
    r->AddRef();
    ++header_.NextRecordNumber;
    header_.HeaderChanged = 1;
    out = r;
    return true;
  }

  if (!UncachedInWindow(number))
    if (TRecord* hit = cache_.Find(number)) {
      hit->AddRef();
      out = hit;
      return true;
    }

  // What the last read-ahead brought in counts as cached.
  if (const std::uint8_t* image = HeldImage(number)) {
    out = RecordFromWindow(number, image, readAhead);
    return true;
  }

  if (CursorMustRestart(owner_, cursor)) return false;

  // The header may have been re-read: take its current count.
  const std::int64_t count = GetPhysicalRecordCount();
  if (number > count) RaiseTableError(KORVAX_FILECORRUPT);
  const std::int32_t size = header_.RecordSize;
  // The block a read ahead from number takes through the read window.
  const auto windowRun = [&] {
    std::int64_t run = 1;
    if (useCursorReadAhead && cursor) run = cursor->VisibleReadAheadCount();
    else run = std::min<std::int64_t>(recordsPerRead_, count + 1 - number);
    const bool forward = direction == kReadForward;
    // A single pass forward takes larger windows: fewer reads of the file.
    if (singlePass_ && forward) run = std::max<std::int64_t>(run, kSinglePassReadBytes / size);
    run = std::clamp<std::int64_t>(run, 1, forward ? count + 1 - number : number);
    return std::min<std::int64_t>(run, std::max<std::int64_t>(kMaxReadRunBytes / size, 1));
  };

  // A kept image stands for the read, which has synchronised the cursor
  // above as the read would.  The block the read would have taken counts as
  // read: its kept images are at hand as the read window's would be, until
  // the walk leaves it and synchronises again.
  if (const std::uint8_t* image = KeptImage(number)) {
    if (readAhead) {
      const std::int64_t run = windowRun();
      keptWindowFirst_ = direction == kReadForward ? number : number - run + 1;
      keptWindowEnd_ = keptWindowFirst_ + run;
    }
    out = RecordFromWindow(number, image, readAhead);
    return true;
  }

  // A table larger than the record cache is read through the read window:
  // the cache could not keep its records for another pass anyway.  One that
  // fits is cached block by block once a block is read a second time, so
  // that passes after the first (a join's inner table, read again for every
  // outer row) find it there; a block read once (a lookup that never comes
  // back to it) costs the asked record only.
  if (readAhead && (count > cache_.Limit() || singlePass_ || FirstReadOfBlock(number))) {
    const std::int64_t run = windowRun();
    const bool forward = direction == kReadForward;
    ReadWindow(forward ? number : number - run + 1, run);
    const std::uint8_t* image = WindowImage(number);
    if (!image) RaiseTableError(KORVAX_FILECORRUPT);
    out = RecordFromWindow(number, image, true);
    return true;
  }
  // The block's records are cached now, fresher than a window over them.
  // The index grows with what is read (doubling), not to the table's size
  // at once: a lookup reads one block of a table that may be large.
  if (readAhead) DropWindow();

  std::int64_t run = 1;
  if (readAhead) {
    if (useCursorReadAhead && cursor) run = cursor->ReadAheadCount();
    else run = std::min<std::int64_t>(recordsPerRead_, count + 1 - number);
  }
  const bool forward = direction == kReadForward;
  run = std::clamp<std::int64_t>(run, 1, forward ? count + 1 - number : number);
  run = std::min<std::int64_t>(run, std::max<std::int64_t>(kMaxReadRunBytes / size, 1));
  const std::int64_t first = forward ? number : number - run + 1;
  const std::int32_t bytes = static_cast<std::int32_t>(run * size);

  readBuffer_.ResizeForOverwrite(bytes, kIoBlock);
  std::int32_t got = 0;
  TRecord* pinned = nullptr;
  readWindowPosition_ = SlotOffset(first);
  readWindowLength_ = bytes;
  try {
    got = ReadTableWindow(*this, owner_, readWindowPosition_, readBuffer_.Data(), bytes);
    const std::int64_t whole = got / size;
    // The asked record first, pinned, so that filling the rest of the block
    // cannot evict it.
    TRecord* asked = cache_.Peek(number);
    // number first, then the rest of the block in order.
    for (std::int64_t k = -1; k < run; ++k) {
      const std::int64_t n = k < 0 ? number : first + k;
      if (k >= 0 && n == number) continue;
      if (n - first >= whole) continue;
      std::uint8_t* image = readBuffer_.Data() + (n - first) * size;
      // Only the asked record is handed out; the rest of the block is
      // cached for later lookups, which watch what they find.
      const bool handOut = n == number;
      TRecord* r = cache_.Fill(
          static_cast<std::int32_t>(n), image,
          [this, handOut](std::int32_t k) { return TakeCacheSlot(k, false, handOut); }, handOut);
      NoteCached(n);
      if (n == number) {
        asked = r;
        asked->AddRef();
        pinned = asked;
      }
    }
    readWindowPosition_ = 0;
    readWindowLength_ = 0;
    if (!asked) RaiseTableError(KORVAX_FILECORRUPT);
    out = asked;
    return true;
  } catch (...) {
    readWindowPosition_ = 0;
    readWindowLength_ = 0;
    // Unpin what this call pinned; the record stays cached.
    if (pinned) pinned->Release();
    throw;
  }
}

void TDataFile::ReadWindow(std::int64_t first, std::int64_t run) {
  const std::int32_t size = header_.RecordSize;
  const std::int32_t bytes = static_cast<std::int32_t>(run * size);
  DropWindow();
  windowBuffer_.ResizeForOverwrite(bytes, kIoBlock);
  readWindowPosition_ = SlotOffset(first);
  readWindowLength_ = bytes;
  std::int32_t got = 0;
  try {
    got = ReadTableWindow(*this, owner_, readWindowPosition_, windowBuffer_.Data(), bytes);
  } catch (...) {
    readWindowPosition_ = 0;
    readWindowLength_ = 0;
    throw;
  }
  readWindowPosition_ = 0;
  readWindowLength_ = 0;
  const std::int64_t whole = got / size;
  if (whole <= 0) return;
  // Each record image is scrambled on its own.
  if (IsEncrypted())
    for (std::int64_t i = 0; i < whole; ++i)
      UnscrambleBuffer(windowBuffer_.Data() + i * size, size, kTableScrambleSeed1, kTableScrambleSeed2);
  windowFirst_ = first;
  windowCount_ = whole;
  windowCached_.assign(static_cast<std::size_t>(whole), 0);
  // Cached records of the block are refreshed from it unless pinned or
  // dirty, as if the block had been read into the cache.  A walk that
  // changes records on its way has all of them behind the block.
  if (cache_.Count() == 0 || first > cache_.HighestNumber()) return;
  const auto refresh = [&](TRecord* r) {
    windowCached_[static_cast<std::size_t>(r->Number - first)] = 1;
    if (r->UseCount == 0 && !r->Dirty) r->LoadPlainImage(WindowImage(r->Number));
  };
  if (static_cast<std::int64_t>(cache_.Count()) <= whole) {
    for (TRecord* r = cache_.Head(); r; r = r->Older)
      if (r->Number >= first && r->Number < first + whole) refresh(r);
  } else {
    for (std::int64_t n = first; n < first + whole; ++n)
      if (TRecord* r = cache_.Peek(static_cast<std::int32_t>(n))) refresh(r);
  }
}

TRecord* TDataFile::RecordFromWindow(std::int32_t number, const std::uint8_t* image, bool view) {
  if (view) {
    TRecord* spare = nullptr;
    for (const auto& v : views_)
      if (v->UseCount == 0) {
        spare = v.get();
        break;
      }
    // A few copies at once; a caller holding more gets cached records.
    if (!spare && views_.size() < 4) {
      views_.push_back(std::make_unique<TRecord>(this));
      spare = views_.back().get();
    }
    if (spare) {
      if (spare->Size() != header_.RecordSize) spare->SetSize(header_.RecordSize);
      spare->Number = number;
      spare->LoadPlainImage(image);
      spare->AddRef();
      return spare;
    }
  }
  TRecord* r = TakeCacheSlot(number, false);
  cache_.Insert(r);
  NoteCached(number);
  // Taking the slot may have flushed records: read the image afresh.
  const std::uint8_t* now = HeldImage(number);
  r->LoadPlainImage(now ? now : image);
  r->AddRef();
  return r;
}

void TDataFile::ReleaseRecord(TRecord*& record) {
  if (record) record->Release();
  record = nullptr;
}

std::int64_t TDataFile::GetFreeRecordNumber() const {
  const std::int64_t next = header_.NextRecordNumber;
  const std::int64_t head = header_.DeletedHead;
  if (head == 0 || !(owner_ && owner_->HasPrimaryIndex())) return next;
  // A head outside the slots is a broken chain: append instead.
  if (head >= next) return next;
  return head;
}

bool TDataFile::TakeFreeRecord(TTableCursorLink* cursor, TRecord*& out) {
  const std::int64_t number = GetFreeRecordNumber();
  const bool append = number == static_cast<std::int64_t>(header_.NextRecordNumber);
  if (!GetRecord(cursor, static_cast<std::int32_t>(number), out, kReadForward, false, false,
                 append))
    return false;
  if (append) {
    header_.DeletedHead = 0;
    return true;
  }
  if (!out->IsDeleted()) {
    // The chain led to a live record: never hand it out for reuse.
    ReleaseRecord(out);
    header_.DeletedHead = 0;
    header_.HeaderChanged = 1;
    return TakeFreeRecord(cursor, out);
  }
  const std::uint32_t link = out->GetNextFree();
  header_.DeletedHead =
      static_cast<std::int64_t>(link) < static_cast<std::int64_t>(header_.NextRecordNumber) &&
              link != static_cast<std::uint32_t>(number)
          ? link
          : 0;
  header_.HeaderChanged = 1;
  return true;
}

void TDataFile::FreeRecord(TRecord* record) {
  if (!record) return;
  record->SetDeleted(kRecordDeleted);
  const std::int64_t free = GetFreeRecordNumber();
  record->SetNextFree(free == static_cast<std::int64_t>(header_.NextRecordNumber) ||
                              free == record->Number
                          ? 0
                          : static_cast<std::uint32_t>(free));
  header_.DeletedHead = static_cast<std::uint32_t>(record->Number);
  header_.HeaderChanged = 1;
}

TRecord* TDataFile::NewRecord() {
  TRecord* r = cache_.Pop();
  if (r->Size() != header_.RecordSize) r->SetSize(header_.RecordSize);
  r->Number = 0;
  r->InitBuffer(false);
  return r;
}

void TDataFile::DisposeRecord(TRecord*& record) { cache_.Push(record); }

void TDataFile::WriteRecordRun(const std::vector<TRecord*>& run) {
  const std::int32_t size = header_.RecordSize;
  const std::int32_t bytes = static_cast<std::int32_t>(run.size()) * size;
  writeBuffer_.ResizeForOverwrite(bytes, kIoBlock);
  for (std::size_t i = 0; i < run.size(); ++i)
    run[i]->WriteToBuffer(writeBuffer_.Data() + static_cast<std::ptrdiff_t>(i) * size);
  WriteBufferAt(SlotOffset(run.front()->Number), writeBuffer_.Data(), bytes);
  if (owner_) owner_->SetWritten();
  // The read window and the kept images show the slots as they now are.
  const std::int64_t first = run.front()->Number, last = run.back()->Number;
  if ((windowCount_ == 0 || last < windowFirst_ || first >= windowFirst_ + windowCount_) &&
      (keptNumbers_.empty() || last < keptNumbers_.front() || first > keptNumbers_.back()))
    return;
  const std::size_t next = keptNext_;
  for (TRecord* r : run) {
    if (std::uint8_t* image = WindowImage(r->Number)) std::memcpy(image, r->Data(), static_cast<std::size_t>(size));
    if (std::uint8_t* image = KeptImage(r->Number)) std::memcpy(image, r->Data(), static_cast<std::size_t>(size));
  }
  keptNext_ = next;
}

void TDataFile::BeginKeptImages() {
  // The memory stays for the next pass (a join's inner table is filtered
  // again for every outer row).
  keptNumbers_.clear();
  keptImages_.clear();
  keptCached_.clear();
  keptNext_ = 0;
  keptWindowFirst_ = keptWindowEnd_ = 0;
  keptFromCache_ = false;
  keptSinceTaken_ = recordsTaken_;
}

void TDataFile::KeepWindowImage(std::int32_t number) {
  // A single pass keeps the image a lookup finds: the cached record's
  // before the window's; a changed or held record is left to the cache.
  const std::uint8_t* image = nullptr;
  bool cached = false;
  if (singlePass_ && cache_.Count() != 0 && !UncachedInWindow(number))
    if (const TRecord* hit = cache_.FindForCopy(number)) {
      if (hit->Dirty || hit->UseCount != 0 || hit->Size() != header_.RecordSize) return;
      image = hit->Data();
      cached = true;
    }
  if (!cached) image = WindowImage(number);
  const auto size = static_cast<std::size_t>(header_.RecordSize);
  // A deleted slot is no record a walk visits.
  if (image == nullptr || size == 0 || image[kRecordStatusOffset] != kRecordLive ||
      (!keptNumbers_.empty() && number <= keptNumbers_.back()) || keptImages_.size() + size > kKeptImageBytes)
    return;
  keptNumbers_.push_back(number);
  try {
    keptImages_.insert(keptImages_.end(), image, image + size);
    keptCached_.push_back(cached ? 1 : 0);
  } catch (...) {
    keptNumbers_.pop_back();
    keptImages_.resize(keptNumbers_.size() * size);
    throw;
  }
  if (cached) keptFromCache_ = true;
}

void TDataFile::DropKeptImages() noexcept {
  // The memory goes too: a cache cleared or a file closed keeps none.
  std::vector<std::int32_t>().swap(keptNumbers_);
  std::vector<std::uint8_t>().swap(keptImages_);
  std::vector<std::uint8_t>().swap(keptCached_);
  keptNext_ = 0;
  keptWindowFirst_ = keptWindowEnd_ = 0;
  keptFromCache_ = false;
}

bool TDataFile::FlushRecords() {
  const std::int64_t windowEnd = readWindowPosition_ + readWindowLength_;
  // At most this many bytes go into one write.
  const std::size_t maxRun =
      std::max<std::size_t>(1, static_cast<std::size_t>(1 << 20) /
                                   std::max<std::size_t>(header_.RecordSize, 1));
  return cache_.FlushDirty(
      maxRun,
      [&](const TRecord* r) {
        const std::int64_t at = SlotOffset(r->Number);
        return readWindowLength_ > 0 && at >= readWindowPosition_ && at < windowEnd;
      },
      [this](const std::vector<TRecord*>& run) { WriteRecordRun(run); });
}

void TDataFile::ClearCache() {
  cache_.Clear();
  DropWindow();
  DropKeptImages();
  blocksRead_.clear();
}

bool TDataFile::FirstReadOfBlock(std::int64_t number) {
  const std::uint64_t block = static_cast<std::uint64_t>(number - 1) / static_cast<std::uint64_t>(recordsPerRead_);
  const std::size_t word = static_cast<std::size_t>(block / 64);
  const std::uint64_t bit = std::uint64_t{1} << (block % 64);
  if (word >= blocksRead_.size()) blocksRead_.resize(word + 1, 0);
  if (blocksRead_[word] & bit) return false;
  blocksRead_[word] |= bit;
  return true;
}

void TDataFile::TrimCache() {
  ComputeCacheLimit();
  cache_.Trim(flushRecords_, raiseLost_);
}

void TDataFile::EmptyFile() {
  // Cached records describe slots that are about to go.
  ClearCache();
  {
    AccessGuard guard(*this);
    Seek(0, DefinitionsEnd());
    WriteBuffer(nullptr, 0);
  }
  if (ForceFlushSetting()) FlushFile();
  header_.ChangeCounter = 0;
  header_.DeletedHead = 0;
  header_.NextRecordNumber = 1;
  header_.LastRecordId = 0;
  header_.HeaderChanged = 1;
}

void TDataFile::SetRecordSlotCount(std::uint32_t count, bool truncate) {
  // The slots were rewritten behind the cache.
  DropWindow();
  DropKeptImages();
  if (truncate) {
    AccessGuard guard(*this);
    Seek(0, SlotOffset(static_cast<std::int64_t>(count) + 1));
    WriteBuffer(nullptr, 0);
  }
  header_.NextRecordNumber = count + 1;
  header_.DeletedHead = 0;
  header_.HeaderChanged = 1;
  RecomputeLayout();
}

// ---- Locks ----------------------------------------------------------------------

bool TDataFile::LockRecord(std::int32_t number) {
  return SetRegionLock(true, kRecordLockBase - number, 1);
}

bool TDataFile::UnlockRecord(std::int32_t number) {
  return SetRegionLock(false, kRecordLockBase - number, 1);
}

bool TDataFile::LockRecordRun(std::int32_t first, std::int32_t last) {
  if (first <= 0 || last < first) return false;
  return LockRegionBytes(kRecordLockBase - last, std::int64_t{last} - first + 1);
}

bool TDataFile::UnlockRecordRun(std::int32_t first, std::int32_t last) {
  // A record's lock byte lies below the one of the record before it.
  return UnlockRegionRun(kRecordLockBase - last, std::int64_t{last} - first + 1);
}

bool TDataFile::UnlockRecords(const std::vector<std::int32_t>& numbers) {
  std::vector<std::int64_t> offsets(numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) offsets[i] = kRecordLockBase - numbers[i];
  return UnlockBytes(offsets);
}

bool TDataFile::UnlockAllRecords() {
  return SetRegionLock(false, kAllRecordLocksOffset, kAllRecordLocksLength);
}

bool TDataFile::LockTable() {
  return RetryTableLock(sleep_, [this] { return SetRegionLock(true, kTableLockOffset, 1); });
}

bool TDataFile::UnlockTable() { return SetRegionLock(false, kTableLockOffset, 1); }

// ---- Remote tables ----------------------------------------------------------------

void TDataFile::ReadHeaderFromReply(TReplySource& reply) {
  TDataHeader h;
  if (reply.ReadReplyData(&h, kDataHeaderSize) != kDataHeaderSize)
    RaiseTableError(KORVAX_HEADERCORRUPT);
  if (h.FieldCount > kMaxTableFields) RaiseTableError(KORVAX_HEADERCORRUPT);
  std::vector<TFieldDefinition> defs(h.FieldCount, ZeroFieldDefinition());
  for (TFieldDefinition& d : defs) {
    if (reply.ReadReplyData(&d, kFieldDefinitionSize) != kFieldDefinitionSize)
      RaiseTableError(KORVAX_HEADERCORRUPT);
    d.SetExpression(nullptr);
  }
  header_ = h;
  header_.HeaderChanged = 0;
  defs_ = std::move(defs);
  defsChanged_ = false;
  RecomputeLayout();
}

void TDataFile::ReadCounters(TReplySource& reply) {
  std::int32_t count = 0;
  std::uint32_t lastId = 0;
  double date = 0;
  if (reply.ReadReplyData(&count, 4) != 4 || reply.ReadReplyData(&lastId, 4) != 4 ||
      reply.ReadReplyData(&date, 8) != 8 || count < 0)
    RaiseTableError(KORVAX_HEADERCORRUPT);
  header_.NextRecordNumber = static_cast<std::uint32_t>(count) + 1;
  header_.LastRecordId = lastId;
  header_.WriteDate = date - kWriteDateDelta;
}

void TDataFile::ReadCountersFromReply(TReplySource& reply) { ReadCounters(reply); }

void TDataFile::ReadCountersFromCursorReply(TReplySource& reply) { ReadCounters(reply); }

}  // namespace korvax
