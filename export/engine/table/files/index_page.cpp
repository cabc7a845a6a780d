/*
 * Holds one index page in memory as fixed-width entries (key, 4-byte value, 4-byte key count,
 * prefix and trail lengths), converts them to and from the stored page image, searches them, and
 * carries inserts and deletes up the tree. A cursor records the entry taken at each depth; a
 * change starts at the page the cursor stands on and climbs through the parents by recursion.
 * Edits report to the file's journal before bytes change, so that ChangeScope can roll a failed
 * change back. Two pieces of state tie the parts together: sizesExact_ says whether UsedBytes and
 * the stored prefix and trail lengths can be relied on, and keptEntries_ counts the leading
 * entries still equal to the stored image. KeySize, Compression and the other attributes must be
 * set before a page is decoded, since they decide the layout.
 */
#include "engine/table/files/index_page.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/library/byte_routines.h"
#include "engine/library/records_bitmap.h"
#include "engine/library/scramble.h"
#include "engine/errors/engine_error.h"
#include "engine/table/files/index_file.h"

namespace korvax {

namespace {

// Goes through memcpy because fields sit at unaligned offsets, such as the prior page number at
// byte 3 of the header. The bytes are taken in the processor's own order.
std::uint32_t Get32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void Put32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
std::uint16_t Get16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void Put16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

// Releases a pinned page on every way out.
struct PinGuard {
  TIndexFile* file;
  TPage* page;
  // Locals are destroyed in reverse order, so a guard declared after a ChangeScope unpins its page
  // before that scope can roll back.
  ~PinGuard() {
    if (file && page) file->ReleasePage(page);
  }
};

// Restores the cursor's depth on every way out.
struct DepthGuard {
  TIndexCursor& c;
  std::uint8_t depth;
  // Saves the depth alone: path entries changed while the cursor stands on a parent keep their new
  // values.
  explicit DepthGuard(TIndexCursor& cursor) : c(cursor), depth(cursor.PathDepth) {}
  ~DepthGuard() { c.PathDepth = depth; }
};

// One change of the tree: rolled back unless committed.
class ChangeScope {
 public:
  // Scopes nest: InsertKey and DeleteKey open one per level, so the file sees paired begin and
  // commit calls, the parent's inside the child's.
  explicit ChangeScope(TIndexFile* file) : file_(file) {
    if (file_) file_->BeginPageChange();
  }
  // Reached without Commit when an exception passes through, which is how a failed check deep in a
  // split or merge undoes the steps before it.
  ~ChangeScope() {
    if (file_ && !done_) file_->RollbackPageChange();
  }
  void Commit() {
    if (file_ && !done_) file_->CommitPageChange();
    // Set after CommitPageChange returns, so an exception out of the commit still leads to the
    // rollback.
    done_ = true;
  }

 private:
  TIndexFile* file_;
  bool done_ = false;
};

// Copies n bytes of one entry between two buffers that do not overlap.  An
// entry is a few to a few dozen bytes, copied hundreds of times per page:
// two overlapping word copies of the short ones spare a call each (the
// calls took most of a page's encoding and decoding).
inline void CopyEntry(std::uint8_t* dst, const std::uint8_t* src, int n) {
  std::uint64_t a, b, c, d;
  // For n = 11 the words cover bytes 0-7 and 3-10; bytes 3-7 are written twice with the same
  // values.
  if (n >= 8 && n <= 16) {
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n > 16 && n <= 32) {
    // For n = 20 the words start at 0, 8, 4 and 12, so the last one ends exactly at byte 19 and
    // nothing past n is read or written.
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + 8, 8);
    std::memcpy(&c, src + n - 16, 8);
    std::memcpy(&d, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + 8, &b, 8);
    std::memcpy(dst + n - 16, &c, 8);
    std::memcpy(dst + n - 8, &d, 8);
  } else if (n > 0) {
    std::memcpy(dst, src, static_cast<std::size_t>(n));
  }
}

// The parts of a compressed entry (a prefix, the bytes stored, the trail of
// zeros) are a few bytes each: copied and cleared in words, without a call.
// n bytes, sizeof(W) <= n <= 2 * sizeof(W), as two words that may overlap.
template <typename W>
inline void CopyTwoWords(std::uint8_t* dst, const std::uint8_t* src, int n) {
  // With W of two bytes and n = 3 the words cover bytes 0-1 and 1-2. An n below sizeof(W) would
  // reach in front of both buffers.
  W a, b;
  std::memcpy(&a, src, sizeof a);
  std::memcpy(&b, src + n - static_cast<int>(sizeof b), sizeof b);
  std::memcpy(dst, &a, sizeof a);
  std::memcpy(dst + n - static_cast<int>(sizeof b), &b, sizeof b);
}

// Does nothing for n of 0 or less, which DecodeEntries relies on: it passes a null source with n =
// 0 for the first entry's prefix.
inline void CopyShort(std::uint8_t* dst, const std::uint8_t* src, int n) {
  if (n >= 8) {
    CopyEntry(dst, src, n);
  } else if (n >= 4) {
    CopyTwoWords<std::uint32_t>(dst, src, n);
  } else if (n >= 2) {
    CopyTwoWords<std::uint16_t>(dst, src, n);
  } else if (n == 1) {
    *dst = *src;
  }
}

// The upper limit of 16 is the size of kZeros; longer runs, and those of 1 to 3 bytes, go to
// memset.
inline void ZeroShort(std::uint8_t* dst, int n) {
  static constexpr std::uint8_t kZeros[16] = {};
  if (n >= 4 && n <= 16)
    CopyShort(dst, kZeros, n);
  else if (n > 0)
    std::memset(dst, 0, static_cast<std::size_t>(n));
}

}  // namespace

// ---- Cursor path -------------------------------------------------------------

void TIndexCursor::ClearPathEntries() {
  // Clears indexes 0 to entriesUsed_ inclusive rather than the whole array, so entriesUsed_ must
  // be the highest index written since the last clear.
  std::fill(pathEntries_, pathEntries_ + entriesUsed_ + 1, 0);
  entriesUsed_ = 0;
}
void TIndexCursor::ClearPathPages() {
  std::fill(pathPages_, pathPages_ + pagesUsed_ + 1, 0u);
  pagesUsed_ = 0;
}
// Each slot has two tables of hints: number 2 * slot for deletes and 2 * slot + 1 for inserts. A
// table is allocated at first use with kMaxIndexDepth + 1 zeros, so a depth can index it directly.
std::int32_t* TIndexCursor::ChangeHints(std::uint8_t slot, bool insert) {
  std::vector<std::int32_t>& hints =
      changeHints_[static_cast<std::size_t>(slot % kIndexSlotCount) * 2 + (insert ? 1 : 0)];
  if (hints.empty()) hints.assign(kMaxIndexDepth + 1, 0);
  return hints.data();
}

// At the depth limit the cursor stays where it is and the caller must check the result, or it
// would overwrite the path of the level above.
bool TIndexCursor::PathDown() {
  if (PathDepth >= kMaxIndexDepth) return false;
  ++PathDepth;
  return true;
}

int TByteOrderCursor::CompareKeys(const std::uint8_t* a, const std::uint8_t* b, std::uint16_t length) {
  if (!a || !b) return CompareBytes(a, b, length, Descending);
  // memcmp may return any magnitude, so the result is reduced to -1, 0 or 1 and then negated for a
  // descending index. Searches can thus read a negative result as "comes earlier in the index" in
  // both directions.
  const int r = std::memcmp(a, b, length);
  const int sign = (r > 0) - (r < 0);
  return Descending ? -sign : sign;
}

// ---- Entries -----------------------------------------------------------------

void TPage::Corrupt() const {
  // The file gets the first chance to raise the error; the second call covers a page without a
  // file. Callers count on no return from here, since they go on to use the position or size they
  // have just checked.
  if (file_) file_->RaiseError(KORVAX_INDEXCORRUPT);
  RaiseEngineError(KORVAX_INDEXCORRUPT);
}

// Trailing zeros of a non-unique key are counted in front of its last four bytes, which are stored
// whole, so such a key needs at least four bytes.
void TPage::SetAttributes(std::uint8_t slot, std::uint16_t keySize, bool descending, bool unique,
                          bool noKeyCounts, std::uint8_t compression) {
  if (keySize < 1 || keySize > kMaxIndexKeySize || compression > kcFull ||
      (!unique && compression == kcTrailByte && keySize < 4))
    Corrupt();
  // The entries in memory are spaced by the key size; changing it under existing entries would
  // misread them.
  if (keySize != KeySize && EntryCount > 0) Corrupt();
  // The stored prefix and trail lengths were worked out under the old compression and uniqueness,
  // so UsedBytes no longer holds.
  if (compression != Compression || unique != Unique) sizesExact_ = false;
  // These settings shape or identify the stored image, so none of its entries can be carried over
  // to the next write.
  if (keySize != KeySize || compression != Compression || noKeyCounts != NoKeyCounts || slot != Slot)
    keptEntries_ = 0;
  Slot = slot;
  KeySize = keySize;
  Descending = descending;
  Unique = unique;
  NoKeyCounts = noKeyCounts;
  Compression = compression;
}

// Once the page has been snapshotted in this change, finer records are not needed, as the snapshot
// already holds the state to go back to.
bool TPage::NeedsJournal() const {
  return file_ && cached_ && !snapshotted_ && file_->PageChangeActive();
}

// Must run before the bytes change, because the journal takes the page as it is now. It also gives
// up all kept entries, so the next write encodes the whole page.
void TPage::Touch() {
  keptEntries_ = 0;
  if (NeedsJournal()) file_->JournalPage(this);
}

void TPage::MarkDirty() {
  Touch();
  Dirty = true;
}

// Entries wholly in front of the changed bytes stay kept: with a stride of 20, a change at offset
// 45 keeps two. Length 0 stands for a change of header fields, which leaves the kept entries alone
// but is still journalled.
void TPage::TouchBytes(int offset, int length) {
  if (length > 0) KeepEntriesBefore(offset / Stride());
  if (NeedsJournal())
    file_->JournalBytes(this, offset, length);
}

void TPage::MarkDirtyBytes(int offset, int length) {
  TouchBytes(offset, length);
  Dirty = true;
}

// Puts the fields back directly, without journalling, since it is itself part of undoing a change.
// Entry bytes are not restored here, so nothing is assumed about their match with the stored
// image.
void TPage::RestoreState(const TState& s) {
  PriorPage = s.PriorPage;
  NextPage = s.NextPage;
  EntryCount = s.EntryCount;
  UsedBytes = s.UsedBytes;
  PageType = s.PageType;
  Free = s.Free;
  Dirty = s.Dirty;
  sizesExact_ = s.SizesExact;
  keptEntries_ = 0;
}

// With overwrite the old contents may be lost when the room grows, so the caller must then write
// the first n entries itself. Pointers into the entries must be fetched again after this call.
void TPage::EnsureEntries(int n, bool overwrite) {
  // The room starts small and doubles, so that a page of a few entries (a
  // small result's) is not cleared a whole page long, up to the most
  // entries a page of the index holds (and one more, while a split is
  // due): a cached page keeps its room, and a doubling past that bound
  // would be memory no entry ever uses.
  constexpr std::int32_t kEntryBlock = 256;
  const std::int32_t need = std::max(n, 1) * Stride();
  const std::int32_t capacity = entries_.Capacity();
  // Enough room means no change at all, not even zeroing, whatever overwrite says; DecodeEntries
  // clears the tail itself for that reason.
  if (capacity >= need) return;
  // A compressed entry takes at least 5 stored bytes and an uncompressed leaf entry KeySize + 4,
  // which bounds how many a page can hold.
  const int most = kIndexEntryAreaSize / (Compression == kcNone ? KeySize + 4 : 5) + 2;
  // Room for 4 entries asked to hold 5 grows to 8, unless the bound is lower; the need itself wins
  // over the bound.
  const std::int32_t size = std::max(need, std::min(capacity * 2, most * Stride()));
  if (!overwrite) {
    entries_.Resize(size, kEntryBlock);
    return;
  }
  entries_.ResizeForOverwrite(size, kEntryBlock);
  const std::int32_t written = std::max(n, 0) * Stride();
  std::memset(entries_.Data() + written, 0, static_cast<std::size_t>(entries_.Capacity() - written));
}

void TPage::ZeroEntriesFrom(std::int32_t offset) {
  const std::int32_t capacity = entries_.Capacity();
  if (offset < capacity) std::memset(entries_.Data() + offset, 0, static_cast<std::size_t>(capacity - offset));
}

// An invalid position reads as 0. Used as a page number, 0 is then refused by Fetch.
std::uint32_t TPage::GetEntryValue(int i) const {
  if (DecodedCount() == 0 || i < 1 || i > DecodedCount()) return 0;
  return Get32(GetEntryKey(i) + KeySize);
}

void TPage::SetEntryValue(int i, std::uint32_t v) {
  if (DecodedCount() == 0 || i < 1 || i > DecodedCount()) return;
  // The value plays no part in compression, so sizesExact_ stays as it is; the bytes are still
  // journalled before they are overwritten.
  MarkDirtyBytes(EntryOffset(i) + KeySize, 4);
  Put32(entry(i) + KeySize, v);
}

// A leaf entry stands for one key, which lets totals be summed the same way at each level. Without
// key counts a node's field reads 0, since DecodeEntries clears it and SetEntryKeyCount leaves it
// alone.
std::uint32_t TPage::GetEntryKeyCount(int i) const {
  if (DecodedCount() == 0 || i < 1 || i > DecodedCount()) return 0;
  if (IsLeaf()) return 1;
  return Get32(GetEntryKey(i) + KeySize + 4);
}

// Quietly skips leaves and indexes without key counts, so the tree changes can call it without
// asking what kind of page they hold.
void TPage::SetEntryKeyCount(int i, std::uint32_t n) {
  if (DecodedCount() == 0 || i < 1 || i > DecodedCount() || !IsNode() || !HasKeyCounts()) return;
  MarkDirtyBytes(EntryOffset(i) + KeySize + 4, 4);
  Put32(entry(i) + KeySize + 4, n);
}

void TPage::SetEntryKey(int i, const std::uint8_t* key) {
  if (i < 1 || i > DecodedCount()) Corrupt();
  MarkDirtyBytes(EntryOffset(i), KeySize);
  // memmove allows the key to lie in this page's own entries. The new key can alter its own prefix
  // and trail and the prefix of the entry behind it, so the sizes need working out again.
  std::memmove(entry(i), key, KeySize);
  sizesExact_ = false;
}

std::uint32_t TPage::GetTotalKeys() const {
  if (IsLeaf()) return DecodedCount();
  std::uint32_t total = 0;
  for (int i = 1; i <= DecodedCount(); ++i) total += GetEntryKeyCount(i);
  return total;
}

// Sums entries 1 to i - 1: with counts 5, 7 and 4, position 3 gives 12. On a leaf it is plain
// arithmetic.
std::uint32_t TPage::CountKeysBefore(int i) const {
  if (IsLeaf()) return i > 1 ? static_cast<std::uint32_t>(i - 1) : 0;
  std::uint32_t total = 0;
  for (int k = 1; k < i && k <= DecodedCount(); ++k) total += GetEntryKeyCount(k);
  return total;
}

// On entry pos is the number of entries in front of the new one (0 to EntryCount); on return it is
// the new entry's 1-based position. Passing 2 on a page of five places the key third and returns
// 3. The key must not point into this page, whose bytes move before it is copied.
void TPage::InsertEntryAt(const std::uint8_t* key, int& pos) {
  if (PageType == ptRawData || pos < 0 || pos > EntryCount) Corrupt();
  EnsureEntries(DecodedCount() + 1);
  // Journalled after the room is made but before the entries shift.
  if (NeedsJournal()) file_->JournalInsert(this, pos);
  KeepEntriesBefore(pos);
  Dirty = true;
  const int stride = Stride();
  std::uint8_t* base = entries_.Data();
  std::memmove(base + (pos + 1) * stride, base + pos * stride,
               static_cast<std::size_t>(DecodedCount() - pos) * stride);
  std::uint8_t* e = base + pos * stride;
  // Value, key count and compression lengths start at zero; the caller sets the first two and then
  // updates the compression.
  std::memset(e, 0, stride);
  std::memcpy(e, key, KeySize);
  ++EntryCount;
  ++pos;
  sizesExact_ = false;
}

void TPage::InsertEntriesAt(int pos, int count, const std::uint8_t* keys, const std::uint32_t* values) {
  // EntryCount is 16 bits wide, so a sum past 65535 would wrap and lose entries.
  if (PageType == ptRawData || pos < 0 || pos > EntryCount || count < 0 || EntryCount + count > 65535) Corrupt();
  if (count == 0) return;
  EnsureEntries(DecodedCount() + count);
  // One copy of the page serves the whole batch, instead of a record per entry.
  MarkDirty();
  const int stride = Stride();
  std::uint8_t* base = entries_.Data();
  std::memmove(base + (pos + count) * stride, base + pos * stride,
               static_cast<std::size_t>(DecodedCount() - pos) * stride);
  for (int i = 0; i < count; ++i) {
    std::uint8_t* e = base + (pos + i) * stride;
    std::memset(e, 0, stride);
    // Keys arrive packed at KeySize apart, not at the page's stride.
    std::memcpy(e, keys + static_cast<std::ptrdiff_t>(i) * KeySize, KeySize);
    Put32(e + KeySize, values[i]);
  }
  EntryCount = static_cast<std::uint16_t>(EntryCount + count);
  sizesExact_ = false;
}

// Takes a 1-based position. If the last entry goes, i steps back to the new last one, and it
// becomes 0 when the page is emptied.
void TPage::RemoveEntryAt(int& i) {
  if (PageType == ptRawData || i < 1 || i > EntryCount) Corrupt();
  if (NeedsJournal()) file_->JournalRemove(this, i - 1);
  KeepEntriesBefore(i - 1);
  Dirty = true;
  const int stride = Stride();
  std::uint8_t* base = entries_.Data();
  std::memmove(base + (i - 1) * stride, base + i * stride,
               static_cast<std::size_t>(DecodedCount() - i) * stride);
  // The slot freed at the end is cleared so that the bytes past the last entry stay zero.
  std::memset(base + (DecodedCount() - 1) * stride, 0, stride);
  --EntryCount;
  if (i > DecodedCount()) i = DecodedCount();
  sizesExact_ = false;
}

// Shrinking drops the entries past n and clears their bytes. Growing gives room whose entries the
// caller must fill, as TakeScratch does.
void TPage::SetEntryCount(int n) {
  if (n < 0 || n > 65535) Corrupt();
  if (n != EntryCount) MarkDirty();
  KeepEntriesBefore(n);
  EnsureEntries(n);
  const std::int32_t used = n * Stride();
  std::memset(entries_.Data() + used, 0, entries_.Capacity() - used);
  EntryCount = static_cast<std::uint16_t>(n);
  sizesExact_ = false;
}

void TPage::SetPriorPage(std::uint32_t p) {
  if (PriorPage == p) return;
  // Links live in the stored header, so the entries already kept remain usable for the next
  // partial write.
  MarkDirtyBytes(0, 0);
  PriorPage = p;
}
void TPage::SetNextPage(std::uint32_t p) {
  if (NextPage == p) return;
  MarkDirtyBytes(0, 0);
  NextPage = p;
}
void TPage::SetPageType(std::uint8_t t) {
  if (PageType == t) return;
  MarkDirtyBytes(0, 0);
  // A node's entries are stored otherwise than a leaf's.
  keptEntries_ = 0;
  PageType = t;
}

void TPage::InitRawData() {
  MarkDirty();
  if (entries_.Capacity() < kIndexPageSize) entries_.Resize(kIndexPageSize, 4096);
}

// With keepEntries the old bytes stay in the room, which suits a page about to be decoded, as
// DecodeEntries zeroes what lies past its entries.
void TPage::Clear(bool keepEntries) {
  if (!keepEntries && entries_.Capacity() > 0) std::memset(entries_.Data(), 0, entries_.Capacity());
  ClearState();
}

// Resets the fields without journalling. An empty page uses no bytes, so its sizes count as exact.
void TPage::ClearState() {
  keptEntries_ = 0;
  PageType = 0;
  UsedBytes = 0;
  EntryCount = 0;
  PriorPage = 0;
  NextPage = 0;
  Free = false;
  Dirty = false;
  sizesExact_ = true;
  diskKnown_ = false;
}

void TPage::Assign(const TPage& other) { CopyFrom(other, true); }

// Copies contents and attributes but not file_, cached_ or snapshotted_, which belong to this page
// object. Without zeroRest, bytes past the copied entries keep whatever the room held.
void TPage::CopyFrom(const TPage& other, bool zeroRest) {
  // The image on disk stays this page's only while it stays the same page.
  if (other.PageNumber != PageNumber) diskKnown_ = false;
  keptEntries_ = 0;
  PageNumber = other.PageNumber;
  PageType = other.PageType;
  UsedBytes = other.UsedBytes;
  EntryCount = other.EntryCount;
  PriorPage = other.PriorPage;
  NextPage = other.NextPage;
  Free = other.Free;
  Slot = other.Slot;
  KeySize = other.KeySize;
  Descending = other.Descending;
  Unique = other.Unique;
  NoKeyCounts = other.NoKeyCounts;
  Compression = other.Compression;
  std::memcpy(HeaderImage, other.HeaderImage, sizeof HeaderImage);
  const std::int32_t bytes = std::max<std::int32_t>(
      other.PageType == ptRawData ? kIndexPageSize : other.EntryCount * other.Stride(), 0);
  if (entries_.Capacity() < std::max(bytes, 1)) entries_.Resize(std::max(bytes, 1), 4096);
  // The source may have less room than its count or type calls for, so the copy stops at what it
  // really has.
  const std::int32_t copied = std::min(bytes, other.entries_.Capacity());
  if (copied > 0) std::memcpy(entries_.Data(), other.entries_.Data(), copied);
  if (zeroRest) std::memset(entries_.Data() + copied, 0, entries_.Capacity() - copied);
  Dirty = other.Dirty;
  sizesExact_ = other.sizesExact_;
}

int TPage::GetCapacity() const {
  if (IsNode()) return kIndexEntryAreaSize / (KeySize + (HasKeyCounts() ? 8 : 4));
  // Compressed entries vary in size, so no fixed number fits; fullness is judged by UsedBytes
  // instead, and DeleteKey returns before using the 0.
  if (Compression != kcNone) return 0;
  return kIndexEntryAreaSize / (KeySize + 4);
}

bool TPage::IsOverfull() const {
  // Meaningful once UpdateCompression or UpdateCompressionAt has run after the last change.
  if (IsCompressedLeaf()) return UsedBytes > kIndexEntryAreaSize;
  return EntryCount > GetCapacity();
}

// ---- Encoding ----------------------------------------------------------------

int TPage::EncodedEntrySize(int i) const {
  const int ks = KeySize;
  if (IsNode()) return ks + (HasKeyCounts() ? 8 : 4);
  switch (Compression) {
    case kcDupByte:
      return ks - EntryPrefix(i) + 5;
    case kcTrailByte:
      return ks - EntryTrail(i) + 5;
    case kcFull:
      return ks - EntryPrefix(i) - EntryTrail(i) + 6;
    default:
      return ks + 4;
  }
}

// Works out the entry's prefix shared with the previous key and its run of trailing zeros, stores
// both behind the value and returns the encoded size. It reads the neighbour's key but not its
// lengths, so entries can be done in any order.
int TPage::CompressEntry(int i) {
  const int ks = KeySize;
  std::uint8_t* e = entry(i);
  const std::uint8_t* key = e;
  int p = 0, t = 0;
  if ((Compression == kcDupByte || Compression == kcFull) && i > 1)
    p = CommonPrefixLength(entry(i - 1), key, static_cast<std::uint16_t>(ks));
  if (Compression == kcTrailByte) {
    // A non-unique key keeps its last four bytes out of the count, so the zeros counted are those
    // just in front of them.
    if (Unique)
      t = CountTrailingZeroBytes(key + ks - 1, static_cast<std::uint16_t>(ks));
    else if (ks > 4)
      t = CountTrailingZeroBytes(key + ks - 5, static_cast<std::uint16_t>(ks - 4));
  } else if (Compression == kcFull) {
    if (Unique) {
      // Bytes already covered by the prefix are left out of the trail, or they would be subtracted
      // twice from the size. For a 10-byte unique key with prefix 8, at most 2 zeros are counted.
      if (ks - p > 0) t = CountTrailingZeroBytes(key + ks - 1, static_cast<std::uint16_t>(ks - p));
    } else if (ks - p >= 5) {
      t = CountTrailingZeroBytes(key + ks - 5, static_cast<std::uint16_t>(ks - p - 4));
    }
  }
  // Unchanged lengths cause no journal record and leave the kept entries alone.
  if (e[ks + 8] != p || e[ks + 9] != t) {
    TouchBytes(EntryOffset(i) + ks + 8, 2);
    e[ks + 8] = static_cast<std::uint8_t>(p);
    e[ks + 9] = static_cast<std::uint8_t>(t);
  }
  return EncodedEntrySize(i);
}

void TPage::UpdateCompression() {
  if (!IsCompressedLeaf() || EntryCount == 0) {
    sizesExact_ = true;
    UsedBytes = 0;
    return;
  }
  // Any entry's p and t may change: one copy of the page instead of a
  // record per entry.
  Touch();
  sizesExact_ = true;
  int used = 0;
  for (int i = 1; i <= EntryCount; ++i) used += CompressEntry(i);
  // UsedBytes is 16 bits wide; a wrapped sum could look small and hide an overfull page.
  UsedBytes = static_cast<std::uint16_t>(std::min(used, 65535));
}

// Corrects UsedBytes for one insert or removal without visiting the whole page. removedBytes of 0
// means an insert, otherwise it is the encoded size the removed entry had; exactBefore tells
// whether UsedBytes was right before the change.
void TPage::UpdateCompressionAt(int pos, bool exactBefore, int removedBytes) {
  if (!exactBefore || !IsCompressedLeaf()) {
    UpdateCompression();
    return;
  }
  // Only the entry at pos (new, or the one after a removed entry) has a new
  // predecessor, and after an insert the entry behind it has one as well;
  // every other entry keeps its p, t and size.
  int used = UsedBytes - removedBytes;
  const bool inserted = removedBytes == 0;
  if (pos >= 1 && pos <= EntryCount) {
    // The old size must be read before CompressEntry overwrites the lengths it is computed from.
    if (!inserted) used -= EncodedEntrySize(pos);
    used += CompressEntry(pos);
    if (inserted && pos < EntryCount) {
      // For example, with 500 bytes used, a new entry of 11 bytes and a follower that shrinks from
      // 14 to 9, the result is 500 + 11 - 14 + 9 = 506.
      used -= EncodedEntrySize(pos + 1);
      used += CompressEntry(pos + 1);
    }
  }
  UsedBytes = static_cast<std::uint16_t>(std::clamp(used, 0, 65535));
  sizesExact_ = true;
}

// Writes just the entries; bytes behind them are left as they are, so the caller clears the area
// first. Compressed pages need up-to-date lengths, because the bytes these cover are dropped.
void TPage::EncodeEntries(std::uint8_t* area) const {
  if (PageType == ptRawData) {
    std::memcpy(area, entries_.Data(), kIndexEntryAreaSize);
    return;
  }
  if (EntryCount == 0) return;
  const int ks = KeySize;
  if (IsNode() || Compression == kcNone) {
    // Each entry is its first bytes as they are kept: the key and the
    // value (a leaf's), or the key, the child and the key count (a node's).
    const int size = IsNode() ? ks + (HasKeyCounts() ? 8 : 4) : ks + 4;
    if (EntryCount * size > kIndexEntryAreaSize) Corrupt();
    for (int i = 1; i <= EntryCount; ++i) CopyEntry(area + (i - 1) * size, GetEntryKey(i), size);
    return;
  }
  int at = 0;
  // Checks the room before copying, so a page whose lengths do not add up is refused instead of
  // running past the area.
  auto put = [&](const std::uint8_t* src, int n) {
    if (n < 0 || at + n > kIndexEntryAreaSize) Corrupt();
    if (n > 0) std::memcpy(area + at, src, n);
    at += n;
  };
  for (int i = 1; i <= EntryCount; ++i) {
    const std::uint8_t* e = GetEntryKey(i);
    const std::uint8_t p = e[ks + 8], t = e[ks + 9];
    if (IsNode()) {
      put(e, ks + (HasKeyCounts() ? 8 : 4));
      continue;
    }
    switch (Compression) {
      case kcDupByte:
        put(&p, 1);
        put(e + p, ks - p);
        break;
      case kcTrailByte:
        put(&t, 1);
        if (Unique) {
          put(e, ks - t);
        } else {
          // For a 12-byte non-unique key with t = 3, bytes 0-4 and then bytes 8-11 are stored; the
          // zeros at 5-7 are left out.
          put(e, ks - 4 - t);
          put(e + ks - 4, 4);
        }
        break;
      case kcFull:
        put(&p, 1);
        put(&t, 1);
        // With fewer than five bytes behind the prefix there is none left in front of the final
        // four, so the rest is stored in one piece. DecodeEntries makes the same test, and the two
        // must agree.
        if (Unique || ks - p < 5) {
          put(e + p, ks - t - p);
        } else {
          put(e + p, ks - 4 - t - p);
          put(e + ks - 4, 4);
        }
        break;
      default:
        put(e, ks);
        break;
    }
    put(e + ks, 4);
  }
}

// Rebuilds the entries from their stored form, taking the type and count from this page's fields,
// and refuses lengths that would reach outside the key or the area.
void TPage::DecodeEntries(const std::uint8_t* area) {
  // Every byte after the decoded entries reads zero afterwards, whatever
  // the room held before (a page reused from the cache is not cleared
  // first: the decode writes most of it anyway).
  if (PageType == ptRawData) {
    if (entries_.Capacity() < kIndexPageSize) entries_.Resize(kIndexPageSize, 4096);
    std::memcpy(entries_.Data(), area, kIndexEntryAreaSize);
    ZeroEntriesFrom(kIndexEntryAreaSize);
    return;
  }
  const int ks = KeySize;
  const int count = EntryCount;
  if (count == 0) {
    ZeroEntriesFrom(0);
    return;
  }
  if (IsNode() || Compression == kcNone) {
    const int size = IsNode() ? ks + (HasKeyCounts() ? 8 : 4) : ks + 4;
    if (count * size > kIndexEntryAreaSize) Corrupt();
    // Each entry is written in the loop below, so old contents need not be carried into larger
    // room.
    EnsureEntries(count, true);
    for (int i = 1; i <= count; ++i) {
      std::uint8_t* e = entry(i);
      CopyEntry(e, area + (i - 1) * size, size);
      // The stored form had no key count, so the field is cleared rather than left with an earlier
      // page's bytes.
      if (size == ks + 4) Put32(e + ks + 4, 0);
      e[ks + 8] = e[ks + 9] = 0;
    }
    ZeroEntriesFrom(count * Stride());
    return;
  }
  // Each compressed entry is at least 5 bytes.
  if (count > kIndexEntryAreaSize / 5) Corrupt();
  // Room is made once, after the count is bounded and before the loop, so that prev stays valid
  // from one entry to the next.
  EnsureEntries(count);
  int at = 0;
  // Hands out the next n stored bytes after checking that they lie within the area; callers check
  // the lengths against the key size first.
  auto take = [&](int n) -> const std::uint8_t* {
    if (n < 0 || at + n > kIndexEntryAreaSize) Corrupt();
    const std::uint8_t* r = area + at;
    at += n;
    return r;
  };
  // Every byte of each entry's stride is written below, its key from the
  // previous entry's (the prefix), the area and zeros (the trail).
  const std::uint8_t* prev = nullptr;
  int used = 0;
  for (int i = 1; i <= count; ++i) {
    std::uint8_t* e = entry(i);
    int p = 0, t = 0;
    const int start = at;
    switch (Compression) {
      case kcDupByte: {
        p = *take(1);
        if (i == 1) p = 0;  // the first key shares nothing, whatever its byte says
        if (p > ks) Corrupt();
        CopyShort(e, prev, p);
        CopyShort(e + p, take(ks - p), ks - p);
        break;
      }
      case kcTrailByte: {
        t = *take(1);
        if (Unique) {
          if (t > ks) Corrupt();
          CopyShort(e, take(ks - t), ks - t);
          ZeroShort(e + ks - t, t);
        } else {
          if (t > ks - 4) Corrupt();
          CopyShort(e, take(ks - 4 - t), ks - 4 - t);
          ZeroShort(e + ks - 4 - t, t);
          std::memcpy(e + ks - 4, take(4), 4);
        }
        break;
      }
      default: {  // FULL
        // Two length bytes lead the entry. A 10-byte unique key with p = 6 and t = 1 then takes 3
        // key bytes and the 4-byte value, 9 in all, which matches EncodedEntrySize.
        p = *take(1);
        if (i == 1) p = 0;
        t = *take(1);
        if (p > ks) Corrupt();
        CopyShort(e, prev, p);
        if (Unique || ks - p < 5) {
          if (t > ks - p) Corrupt();
          CopyShort(e + p, take(ks - p - t), ks - p - t);
          ZeroShort(e + ks - t, t);
        } else {
          if (t > ks - p - 4) Corrupt();
          CopyShort(e + p, take(ks - p - 4 - t), ks - p - 4 - t);
          ZeroShort(e + ks - 4 - t, t);
          std::memcpy(e + ks - 4, take(4), 4);
        }
        break;
      }
    }
    std::memcpy(e + ks, take(4), 4);
    std::memset(e + ks + 4, 0, 4);  // a leaf's entries have no key count
    // Kept so that EncodedEntrySize and a later partial update give the right sizes without
    // compressing the page again.
    e[ks + 8] = static_cast<std::uint8_t>(p);
    e[ks + 9] = static_cast<std::uint8_t>(t);
    prev = e;
    used += at - start;
  }
  ZeroEntriesFrom(count * Stride());
  // The sum of the bytes really read replaces the number from the header.
  UsedBytes = static_cast<std::uint16_t>(used);
  sizesExact_ = true;
}

// Decodes a page image: type at byte 0, count at 1, prior page at 3, next page at 7, used bytes at
// 11, then the entries. An encrypted image is unscrambled in place, so the caller's buffer
// changes.
void TPage::ReadFromBuffer(std::uint8_t* image, bool free) {
  if (file_ && file_->Encrypted())
    UnscrambleBuffer(image, kIndexPageSize, kTableScrambleSeed1, kTableScrambleSeed2);
  std::memcpy(HeaderImage, image, kIndexPageHeaderSize);
  const std::uint8_t type = image[0];
  const std::uint16_t count = Get16(image + 1);
  PriorPage = Get32(image + 3);
  NextPage = Get32(image + 7);
  UsedBytes = Get16(image + 11);
  Dirty = false;
  Free = free;
  keptEntries_ = 0;
  try {
    if (type > ptRawData) Corrupt();
    // Set before decoding, because whether the page is a node or a leaf decides how its entries
    // are read.
    PageType = type;
    if (free) {
      // A page on a free chain is written with no entries; anything else
      // means the chain points into a live page.
      if (count != 0) Corrupt();
      EntryCount = 0;
      // The page links read above are left in place for a free page.
      UsedBytes = 0;
      if (entries_.Capacity() > 0) std::memset(entries_.Data(), 0, entries_.Capacity());
      return;
    }
    EntryCount = count;
    if (UsedBytes > kIndexEntryAreaSize) Corrupt();
    DecodeEntries(image + kIndexPageHeaderSize);
    if (!IsCompressedLeaf()) UsedBytes = 0;
  } catch (...) {
    // A failed read leaves an empty page without links, so half-decoded entries cannot be used or
    // followed before the error reaches the caller.
    EntryCount = 0;
    UsedBytes = 0;
    PageType = 0;
    PriorPage = NextPage = 0;
    throw;
  }
}

// Gives 0 when the page cannot be written in parts: compressed entries vary in size and depend on
// the entry before, and free or raw pages have no entries to count.
int TPage::StoredEntrySize() const {
  if (Free || IsCompressedLeaf() || (!IsNode() && !IsLeaf())) return 0;
  return KeySize + (IsNode() && HasKeyCounts() ? 8 : 4);
}

// Called with the image as stored, it notes that the page's entries all match it. Scrambled files
// are left out, as their image is not made of plain entries.
void TPage::KeepStoredEntries(const std::uint8_t* stored) {
  const int size = StoredEntrySize();
  keptEntries_ = 0;
  // Assumes at first that stored bytes up to the page's end may be non-zero.
  storedEnd_ = kIndexPageSize;
  if (size == 0 || (file_ && file_->Encrypted())) return;
  const int end = kIndexPageHeaderSize + EntryCount * size;
  if (end > kIndexPageSize) return;
  keptEntries_ = EntryCount;
  int zero = kIndexPageSize;
  while (zero - 8 >= end && Get32(stored + zero - 4) == 0 && Get32(stored + zero - 8) == 0) zero -= 8;
  while (zero > end && stored[zero - 1] == 0) --zero;
  // The end is narrowed when the whole tail proved zero; otherwise the next partial write has to
  // cover the rest of the page.
  if (zero == end) storedEnd_ = end;
}

// Builds just the header, the changed entries and the zero tail. False means that the whole page
// must be written. With 16-byte entries, 7 of 10 kept, from lies 112 bytes and end 160 bytes
// behind the header; the bytes between the header and from are not filled in.
bool TPage::WriteChangedToBuffer(std::uint8_t* image, int& from, int& end) {
  const int size = StoredEntrySize();
  const int kept = std::min<int>(keptEntries_, EntryCount);
  if (size == 0 || kept == 0 || (file_ && file_->Encrypted()) || EntryCount * size > kIndexEntryAreaSize)
    return false;
  // The kept entries are stored as they are: only the entries after them
  // are encoded again.
  from = kIndexPageHeaderSize + kept * size;
  end = kIndexPageHeaderSize + EntryCount * size;
  for (int i = kept + 1; i <= EntryCount; ++i)
    CopyEntry(image + kIndexPageHeaderSize + (i - 1) * size, GetEntryKey(i), size);
  std::memset(image + end, 0, static_cast<std::size_t>(kIndexPageSize - end));
  image[0] = PageType;
  Put16(image + 1, EntryCount);
  Put32(image + 3, PriorPage);
  Put32(image + 7, NextPage);
  Put16(image + 11, UsedBytes);
  std::memcpy(HeaderImage, image, kIndexPageHeaderSize);
  Dirty = false;
  return true;
}

// Brings the remembered disk image up to date after a partial write, so disk_ must already hold
// the page's earlier image.
void TPage::KeepWrittenChange(const std::uint8_t* image, int from, int end) {
  std::uint8_t* stored = disk_.get();
  std::memcpy(stored, image, kIndexPageHeaderSize);
  // Past both ends every byte is zero, in the image and in what is stored.
  const int limit = std::max(end, storedEnd_);
  // A page that shrank needs its old tail cleared as well: with from 820, end 860 and storedEnd_
  // 900, bytes 820 to 899 are copied and the last 40 are zeros.
  if (limit > from) std::memcpy(stored + from, image + from, static_cast<std::size_t>(limit - from));
  keptEntries_ = EntryCount;
  storedEnd_ = end;
}

void TPage::WriteToBuffer(std::uint8_t* image) {
  // EncodeEntries writes no padding, and the kept-entry logic counts on zeros behind the last
  // entry.
  std::memset(image, 0, kIndexPageSize);
  if (!Free && PageType != ptRawData) {
    if (IsCompressedLeaf() && UsedBytes > kIndexEntryAreaSize) Corrupt();
    // Entries of an uncompressed page share one size, so the first one's size times the count
    // gives the total.
    if (!IsCompressedLeaf() && EntryCount > 0 &&
        EntryCount * EncodedEntrySize(1) > kIndexEntryAreaSize)
      Corrupt();
  }
  image[0] = PageType;
  // A free page is stored with no entries, which is what ReadFromBuffer checks for.
  Put16(image + 1, Free ? 0 : EntryCount);
  Put32(image + 3, PriorPage);
  Put32(image + 7, NextPage);
  Put16(image + 11, Free ? 0 : UsedBytes);
  if (!Free) EncodeEntries(image + kIndexPageHeaderSize);
  // Taken before scrambling, so that HeaderImage holds the plain header, as it does after a read.
  std::memcpy(HeaderImage, image, kIndexPageHeaderSize);
  if (file_ && file_->Encrypted())
    ScrambleBuffer(image, kIndexPageSize, kTableScrambleSeed1, kTableScrambleSeed2);
  Dirty = false;
}

// ---- Searches ----------------------------------------------------------------

// Binary search: the position of an equal key, or 0 with lo the first entry
// above the key and hi the last below it.
int TPage::BinarySearch(TIndexCursor& c, const std::uint8_t* key, int& lo, int& hi) const {
  // An empty page has no position to give, and callers would go on to use entry 1.
  if (DecodedCount() == 0) Corrupt();
  lo = 1;
  hi = DecodedCount();
  return SearchBetween(c, key, lo, hi);
}

// Searches entries lo to hi; on a miss the two end up crossed, with lo equal to hi + 1. A range
// already crossed returns 0 and leaves both as they were.
int TPage::SearchBetween(TIndexCursor& c, const std::uint8_t* key, int& lo, int& hi) const {
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    // Both entries the next step may probe are fetched while this one is
    // compared: a page read long ago is mostly out of the processor's cache.
    if (hi - lo > 2) {
      __builtin_prefetch(GetEntryKey((lo + mid - 1) / 2));
      __builtin_prefetch(GetEntryKey((mid + 1 + hi) / 2));
    }
    const int r = c.CompareKeys(GetEntryKey(mid), key, KeySize);
    if (r < 0)
      lo = mid + 1;
    else if (r > 0)
      hi = mid - 1;
    else
      return mid;
  }
  return 0;
}

bool TPage::FindKey(TIndexCursor& c, const std::uint8_t* key, int& pos) {
  int lo, hi;
  const int mid = BinarySearch(c, key, lo, hi);
  // On a miss this is the last entry below the key, which in a node is the child to descend into.
  // A key below the first entry still goes to child 1. An equal key in a node is not yet a find.
  pos = mid ? mid : std::max(hi, 1);
  return mid != 0 && IsLeaf();
}

void TPage::FindInsertPosition(TIndexCursor& c, const std::uint8_t* key, int& pos) {
  int lo, hi;
  const int mid = BinarySearch(c, key, lo, hi);
  // Gives the number of entries in front of the new key, as InsertEntryAt expects: among 10, 20
  // and 30, key 25 gives 2 and key 5 gives 0.
  pos = mid ? mid : hi;
}

bool TPage::FindDeletePosition(TIndexCursor& c, const std::uint8_t* key, int& pos) {
  int lo, hi;
  const int mid = BinarySearch(c, key, lo, hi);
  pos = mid ? mid : std::max(hi, 1);
  // Unlike FindKey, it also reports an equal key found in a node.
  return mid != 0;
}

// Finds the last entry at or below the key, trying the hinted entry and the one behind it first,
// so keys that arrive in order avoid the search. An unusable hint is ignored, and floor is 0 when
// the key lies below the first entry.
bool TPage::FindFloor(TIndexCursor& c, const std::uint8_t* key, int hint, int& floor) const {
  const int n = DecodedCount();
  if (n == 0) Corrupt();
  int lo = 1, hi = n;
  if (hint >= 1 && hint <= n) {
    const int r = c.CompareKeys(GetEntryKey(hint), key, KeySize);
    if (r == 0) {
      floor = hint;
      return true;
    }
    if (r > 0) {
      hi = hint - 1;
    } else if (hint == n) {
      floor = n;
      return false;
    } else {
      const int next = c.CompareKeys(GetEntryKey(hint + 1), key, KeySize);
      if (next >= 0) {
        floor = next == 0 ? hint + 1 : hint;
        return next == 0;
      }
      // Entries hint and hint + 1 are both known to lie below the key. If hint + 1 is the last
      // entry, the range is empty and floor becomes n.
      lo = hint + 2;
    }
  }
  const int mid = SearchBetween(c, key, lo, hi);
  floor = mid ? mid : hi;
  return mid != 0;
}

// Adds to count instead of setting it, so calls made on the way down sum up the keys in front of
// the position. Among leaf keys 10, 20 and 30, key 25 gives position 3 with nearest and 2 without.
bool TPage::FindKeyPosition(TIndexCursor& c, const std::uint8_t* key, bool nearest, int& pos,
                            std::int32_t& count) {
  int lo, hi;
  const int mid = BinarySearch(c, key, lo, hi);
  if (mid)
    pos = mid;
  else if (IsLeaf() && nearest)
    pos = std::min<int>(lo, EntryCount);
  else
    pos = std::max(hi, 1);
  count += static_cast<std::int32_t>(CountKeysBefore(pos));
  return mid != 0;
}

// For a leaf, the first entry at or above the key. If the key lies above them all, the last entry
// is returned, so the caller must compare before trusting it as a bound.
void TPage::FindLowerBound(TIndexCursor& c, const std::uint8_t* key, int& pos) {
  int lo, hi;
  const int mid = BinarySearch(c, key, lo, hi);
  if (mid)
    pos = mid;
  else if (IsLeaf())
    pos = std::min<int>(lo, EntryCount);
  else
    pos = std::max(hi, 1);
}

void TPage::FindRangeStart(TIndexCursor& c, std::int32_t& count, const std::uint8_t* key, int& pos) {
  FindLowerBound(c, key, pos);
  count += static_cast<std::int32_t>(CountKeysBefore(pos));
}

void TPage::FindRangeEnd(TIndexCursor& c, std::int32_t& count, const std::uint8_t* key, int& pos) {
  int lo, hi;
  const int mid = BinarySearch(c, key, lo, hi);
  // The last entry at or below the key, but 1 when the key lies below them all, in which case that
  // entry is already past the range.
  pos = mid ? mid : std::max(hi, 1);
  count += static_cast<std::int32_t>(CountKeysBefore(pos));
}

// Walks from the first entry and keeps count in step with pos. In a node it settles on the child
// that may hold the key and returns false; in a leaf true means an exact match.
bool TPage::SeekKeyInRange(TIndexCursor& c, const std::uint8_t* key, bool stopAtGreater, int& pos,
                           std::int32_t& count, const std::uint8_t* rangeEnd) {
  if (DecodedCount() == 0) Corrupt();
  const std::uint16_t ks = KeySize;
  pos = 1;
  if (IsNode()) {
    bool above = false;
    for (;;) {
      const std::uint8_t* k = GetEntryKey(pos);
      if (c.CompareKeys(k, rangeEnd, ks) > 0) {
        above = true;
        break;
      }
      const int r = c.CompareKeys(k, key, ks);
      if (r == 0) return false;
      if (r > 0) {
        above = true;
        break;
      }
      if (pos == DecodedCount()) return false;
      count += static_cast<std::int32_t>(GetEntryKeyCount(pos));
      ++pos;
    }
    // The walk went one child too far, so its step is taken back along with that child's keys.
    // With node keys 10, 50, 90 and counts 8, 6, 4, key 70 stops at 90 with 14 counted and returns
    // to 50 with 8.
    if (above && pos > 1) {
      --pos;
      count -= static_cast<std::int32_t>(GetEntryKeyCount(pos));
    }
    return false;
  }
  for (;;) {
    const std::uint8_t* k = GetEntryKey(pos);
    if (c.CompareKeys(k, rangeEnd, ks) > 0) break;
    const int r = c.CompareKeys(k, key, ks);
    if (r == 0) return true;
    if (r > 0) {
      // With stopAtGreater the position stays on the first greater entry; otherwise it falls back
      // to the last smaller one.
      if (stopAtGreater) return false;
      break;
    }
    if (pos == DecodedCount()) return false;
    ++count;
    ++pos;
  }
  if (pos > 1) {
    --pos;
    --count;
  }
  return false;
}

void TPage::LastEntryPosition(std::int32_t& count, int& pos) const {
  pos = DecodedCount();
  count += static_cast<std::int32_t>(CountKeysBefore(pos));
}

// ---- Leaf scans --------------------------------------------------------------

int TPage::CountConsecutiveRecords(int limit, int direction, int from) const {
  // Values 7, 8, 9, 12 read forwards from the first give 3. The starting entry counts even when
  // limit is below 1.
  if (DecodedCount() == 0 || from < 1 || from > DecodedCount()) Corrupt();
  const int step = direction >= 0 ? 1 : -1;
  std::uint32_t prev = GetEntryValue(from);
  int n = 1;
  for (int i = from + step; i >= 1 && i <= DecodedCount() && n < limit; i += step) {
    const std::uint32_t v = GetEntryValue(i);
    // For a backward scan step becomes the largest 32-bit value, and the unsigned addition wraps
    // to prev - 1.
    if (v != prev + static_cast<std::uint32_t>(step)) break;
    prev = v;
    ++n;
  }
  return n;
}

// Starts with the entry at pos itself and moves count along with it. On failure pos rests on the
// last entry, so the caller can go on from there to the next page.
bool TPage::NextInBitmap(std::int32_t& count, int& pos, const TRecordsBitmap& bitmap) const {
  if (pos < 1) pos = 1;
  while (pos <= DecodedCount()) {
    if (bitmap.IsSet(static_cast<std::int32_t>(GetEntryValue(pos)))) return true;
    if (pos == DecodedCount()) return false;
    ++pos;
    ++count;
  }
  return false;
}

// The mirror of NextInBitmap: count falls as pos moves back, and a failed walk rests on entry 1.
bool TPage::PriorInBitmap(std::int32_t& count, int& pos, const TRecordsBitmap& bitmap) const {
  if (pos > DecodedCount()) pos = DecodedCount();
  while (pos >= 1) {
    if (bitmap.IsSet(static_cast<std::int32_t>(GetEntryValue(pos)))) return true;
    if (pos == 1) return false;
    --pos;
    --count;
  }
  return false;
}

bool TPage::NextInBitmapRange(TIndexCursor& c, std::int32_t& count, const TRecordsBitmap& bitmap,
                              const std::uint8_t* limitKey, int& pos) {
  if (pos < 1) pos = 1;
  while (pos <= DecodedCount()) {
    if (bitmap.IsSet(static_cast<std::int32_t>(GetEntryValue(pos)))) return true;
    // Entries are in key order, so the walk can stop at an entry past the limit without looking at
    // those behind it.
    if (c.CompareKeys(GetEntryKey(pos), limitKey, KeySize) > 0) return false;
    if (pos == DecodedCount()) return false;
    ++pos;
    ++count;
  }
  return false;
}

bool TPage::PriorInBitmapRange(TIndexCursor& c, std::int32_t& count, const TRecordsBitmap& bitmap,
                               const std::uint8_t* limitKey, int& pos) {
  if (pos > DecodedCount()) pos = DecodedCount();
  while (pos >= 1) {
    if (bitmap.IsSet(static_cast<std::int32_t>(GetEntryValue(pos)))) return true;
    if (c.CompareKeys(GetEntryKey(pos), limitKey, KeySize) < 0) return false;
    if (pos == 1) return false;
    --pos;
    --count;
  }
  return false;
}

// Returns true when the page was taken to its end, so the range may go on in the next page, and
// false when an entry above endKey was met, with pos left on it.
bool TPage::AddRecordsToBitmap(TIndexCursor& c, const std::uint8_t* endKey, int& pos,
                               TRecordsBitmap& bitmap) {
  if (DecodedCount() == 0) return true;
  if (pos < 1) pos = 1;
  // One comparison with the last key settles whether the whole page lies in the range; if so, the
  // loop at the end needs no key comparisons.
  if (c.CompareKeys(GetEntryKey(DecodedCount()), endKey, KeySize) > 0) {
    for (; pos <= DecodedCount(); ++pos) {
      if (c.CompareKeys(GetEntryKey(pos), endKey, KeySize) > 0) return false;
      bitmap.SetBit(static_cast<std::int32_t>(GetEntryValue(pos)));
      if (pos == DecodedCount()) return true;
    }
    return true;
  }
  for (; pos <= DecodedCount(); ++pos) bitmap.SetBit(static_cast<std::int32_t>(GetEntryValue(pos)));
  return true;
}

// ---- Tree changes ------------------------------------------------------------

TPage* TPage::Fetch(TIndexCursor& c, std::uint32_t n) {
  // The page comes back pinned and the caller must release it, which the tree changes leave to a
  // PinGuard.
  TPage* page = nullptr;
  if (!file_ || n == 0 || !file_->GetPage(c, n, page, false) || !page) Corrupt();
  // A link from a page to itself would have the caller change one page as if it were two. No guard
  // holds the pin yet, so it is released by hand before the error.
  if (page == this) {
    file_->ReleasePage(page);
    Corrupt();
  }
  return page;
}

// Inserts behind the cursor's path entry at this depth, a number from 0 to EntryCount as
// FindInsertPosition gives it, then splits the page if it overflows and enters the new half in the
// parent. The parent may split in turn.
void TPage::InsertKey(TIndexCursor& c, const std::uint8_t* key, std::uint32_t value,
                      std::uint32_t keyCount) {
  ChangeScope scope(file_);
  int pos = c.GetPathEntry();
  if (pos < 0 || pos > EntryCount) Corrupt();
  // Read before InsertEntryAt clears it; it decides between a small correction and a full recount.
  const bool exact = sizesExact_;
  InsertEntryAt(key, pos);
  c.SetPathEntry(pos);
  SetEntryValue(pos, value);
  SetEntryKeyCount(pos, keyCount);
  UpdateCompressionAt(pos, exact, 0);
  // A parent's entry carries the first key of its child, so a new first entry has to be passed
  // upwards.
  UpdateParentKey(c, GetEntryKey(pos));
  if (!IsOverfull()) {
    scope.Commit();
    return;
  }
  // Remembered now, because Split turns the page into a plain node or leaf.
  const bool wasRoot = PageType == ptRootNode || PageType == ptRootLeaf;
  TPage* fresh = nullptr;
  file_->TakeFreePage(c, fresh);
  PinGuard freshPin{file_, fresh};
  Split(c, fresh);
  if (wasRoot) {
    if (c.PathDepth != 1) file_->RaiseError(KORVAX_TABLEFULL);
    TPage* root = nullptr;
    file_->TakeFreePage(c, root);
    PinGuard rootPin{file_, root};
    root->SetPageType(ptRootNode);
    file_->SetRootPage(c.IndexNumber, root->PageNumber);
    // InsertEntryAt returns the new entry's position, which is also the gap for the next: at goes
    // from 0 to 1 to 2.
    int at = 0;
    root->InsertEntryAt(GetEntryKey(1), at);
    root->SetEntryValue(at, PageNumber);
    root->SetEntryKeyCount(at, GetTotalKeys());
    root->InsertEntryAt(fresh->GetEntryKey(1), at);
    root->SetEntryValue(at, fresh->PageNumber);
    root->SetEntryKeyCount(at, fresh->GetTotalKeys());
    c.SetPathEntry(2);
  } else {
    const std::uint32_t parentNo = c.GetPathParentPage();
    if (parentNo == 0) Corrupt();
    DepthGuard depth(c);
    TPage* parent = Fetch(c, parentNo);
    PinGuard parentPin{file_, parent};
    c.PathUp();
    const int mine = c.GetPathEntry();
    if (mine < 1 || mine > parent->EntryCount || parent->GetEntryValue(mine) != PageNumber) Corrupt();
    // This page has given up part of its entries, so its count is corrected before the parent's
    // own insert, which may move entries to another page.
    parent->SetEntryKeyCount(mine, GetTotalKeys());
    // The cursor stands on this page's entry in the parent, so the new half goes in right behind
    // it, in key order.
    parent->InsertKey(c, fresh->GetEntryKey(1), fresh->PageNumber, fresh->GetTotalKeys());
  }
  scope.Commit();
}

// Passes a new first key to the parent and on upwards, ending at a level where the entry is not
// the first or there is no parent.
void TPage::UpdateParentKey(TIndexCursor& c, const std::uint8_t* key) {
  const std::uint32_t parentNo = c.GetPathParentPage();
  if (parentNo == 0 || c.GetPathEntry() != 1) return;
  DepthGuard depth(c);
  TPage* parent = Fetch(c, parentNo);
  PinGuard parentPin{file_, parent};
  c.PathUp();
  // A key below the first entry gives position 0 in FindInsertPosition, yet the child it belongs
  // to is entry 1.
  if (c.GetPathEntry() == 0) c.SetPathEntry(1);
  const int mine = c.GetPathEntry();
  if (mine < 1 || mine > parent->EntryCount || parent->GetEntryValue(mine) != PageNumber) Corrupt();
  parent->SetEntryKey(mine, key);
  parent->UpdateParentKey(c, key);
}

void TPage::MoveEntries(TPage* from, int fromPos, int count, TPage* to, int toPos) {
  // Moves count entries of from (starting at fromPos) into to before
  // position toPos (1-based; count + 1 appends).
  if (count <= 0) return;
  const int stride = Stride();
  // Both pages are journalled before a byte moves. They must be different pages of one key size,
  // since this page's stride is used for both.
  from->MarkDirty();
  to->MarkDirty();
  to->EnsureEntries(to->EntryCount + count);
  std::uint8_t* tb = to->entries_.Data();
  std::memmove(tb + (toPos - 1 + count) * stride, tb + (toPos - 1) * stride,
               static_cast<std::size_t>(to->EntryCount - (toPos - 1)) * stride);
  std::memcpy(tb + (toPos - 1) * stride, from->entries_.Data() + (fromPos - 1) * stride,
              static_cast<std::size_t>(count) * stride);
  to->EntryCount = static_cast<std::uint16_t>(to->EntryCount + count);
  to->sizesExact_ = from->sizesExact_ = false;
  std::uint8_t* fb = from->entries_.Data();
  std::memmove(fb + (fromPos - 1) * stride, fb + (fromPos - 1 + count) * stride,
               static_cast<std::size_t>(from->EntryCount - (fromPos - 1 + count)) * stride);
  from->EntryCount = static_cast<std::uint16_t>(from->EntryCount - count);
  // The slots given up at the end of the source are cleared, keeping the bytes past its last entry
  // zero.
  std::memset(fb + from->EntryCount * stride, 0, static_cast<std::size_t>(count) * stride);
}

// Moves the upper half to fresh and links it in behind this page. Of 7 entries, 3 move: positions
// 5 to 7.
void TPage::Split(TIndexCursor& c, TPage* fresh) {
  if (fresh->KeySize != KeySize) Corrupt();
  const int n = EntryCount;
  const int moving = n / 2;
  fresh->SetEntryCount(0);
  MoveEntries(this, n - moving + 1, moving, fresh, 1);
  const std::uint8_t type = IsNode() ? ptNode : ptLeaf;
  SetPageType(type);
  fresh->SetPageType(type);
  if (NextPage != 0) {
    TPage* sibling = Fetch(c, NextPage);
    PinGuard siblingPin{file_, sibling};
    // The old right neighbour must point back to the new page, or a backward walk would skip the
    // moved entries.
    sibling->SetPriorPage(fresh->PageNumber);
    fresh->SetNextPage(NextPage);
  }
  SetNextPage(fresh->PageNumber);
  fresh->SetPriorPage(PageNumber);
  MarkDirty();
  fresh->MarkDirty();
  // A full recount, because the first entry of fresh has lost the predecessor its prefix was
  // shared with.
  UpdateCompression();
  fresh->UpdateCompression();
  // Uncompressed entries share one size, so halving the count halves the bytes. Compressed halves
  // can differ widely, and the loops below even them out.
  if (!IsCompressedLeaf()) return;
  if (UsedBytes > kIndexEntryAreaSize) {
    while (UsedBytes > kIndexEntryAreaSize && EntryCount > 1) {
      // Entries cross one at a time from the end of this page to the front of fresh, so key order
      // holds; both pages are recounted since both borders change.
      MoveEntries(this, EntryCount, 1, fresh, 1);
      UpdateCompression();
      fresh->UpdateCompression();
    }
    if (fresh->UsedBytes > kIndexEntryAreaSize || UsedBytes > kIndexEntryAreaSize) Corrupt();
  } else if (fresh->UsedBytes > kIndexEntryAreaSize) {
    while (fresh->UsedBytes > kIndexEntryAreaSize && fresh->EntryCount > 1) {
      MoveEntries(fresh, 1, 1, this, EntryCount + 1);
      UpdateCompression();
      fresh->UpdateCompression();
    }
    if (UsedBytes > kIndexEntryAreaSize || fresh->UsedBytes > kIndexEntryAreaSize) Corrupt();
  }
}

void TPage::TakeScratch(TPage* a, TPage* b, int firstCount) {
  // Joins a's and b's entries and deals them out again: a gets the first
  // firstCount, b the rest.
  const int stride = Stride();
  const int total = a->EntryCount + b->EntryCount;
  std::vector<std::uint8_t> own;
  // The buffer belongs to the file and is reused, so its contents hold only for the length of this
  // call.
  std::vector<std::uint8_t>& all = file_ ? file_->BalanceScratch() : own;
  all.resize(static_cast<std::size_t>(std::max(total, 1)) * stride);
  if (a->EntryCount)
    std::memcpy(all.data(), a->entries_.Data(), static_cast<std::size_t>(a->EntryCount) * stride);
  if (b->EntryCount)
    std::memcpy(all.data() + static_cast<std::size_t>(a->EntryCount) * stride, b->entries_.Data(),
                static_cast<std::size_t>(b->EntryCount) * stride);
  // Runs after both pages are in the buffer, because it clears the bytes past the new count.
  a->SetEntryCount(firstCount);
  b->SetEntryCount(total - firstCount);
  if (firstCount) std::memcpy(a->entries_.Data(), all.data(), static_cast<std::size_t>(firstCount) * stride);
  if (total - firstCount)
    std::memcpy(b->entries_.Data(), all.data() + static_cast<std::size_t>(firstCount) * stride,
                static_cast<std::size_t>(total - firstCount) * stride);
  a->MarkDirty();
  b->MarkDirty();
  a->UpdateCompression();
  b->UpdateCompression();
}

void TPage::BorrowFromLeft(TPage* left) {
  const int total = left->EntryCount + EntryCount;
  // Of 4 + 9 = 13 entries the left page gets 7 and this one 6. BorrowFromRight likewise leaves
  // this page the smaller share of an odd total.
  TakeScratch(left, this, total - total / 2);
}

void TPage::BorrowFromRight(TPage* right) {
  const int total = right->EntryCount + EntryCount;
  TakeScratch(this, right, total / 2);
}

// Empties this page into its left neighbour and takes it out of the chain. The caller still frees
// the page and removes its entry from the parent.
void TPage::MergeIntoLeft(TIndexCursor& c, TPage* left) {
  TakeScratch(left, this, left->EntryCount + EntryCount);
  left->SetNextPage(NextPage);
  if (NextPage != 0) {
    TPage* next = Fetch(c, NextPage);
    PinGuard nextPin{file_, next};
    next->SetPriorPage(left->PageNumber);
  }
  SetPriorPage(0);
  SetNextPage(0);
}

void TPage::MergeIntoRight(TIndexCursor& c, TPage* right) {
  // A first count of 0 sends this page's entries to the front of the right neighbour's, which
  // keeps key order.
  TakeScratch(this, right, 0);
  right->SetPriorPage(PriorPage);
  if (PriorPage != 0) {
    TPage* prior = Fetch(c, PriorPage);
    PinGuard priorPin{file_, prior};
    prior->SetNextPage(right->PageNumber);
  }
  SetPriorPage(0);
  SetNextPage(0);
}

// Drops a root that no longer serves: an empty leaf leaves the index with root page 0, and a node
// with a single child hands the root to that child, making the tree one level lower. Other roots
// stay.
void TPage::ShrinkRoot(TIndexCursor& c) {
  if (PageType == ptRootLeaf && EntryCount == 0) {
    file_->FreePage(c, this);
    file_->SetRootPage(c.IndexNumber, 0);
  } else if (PageType == ptRootNode && EntryCount == 1) {
    // Read before the page is freed, as it is the link to the rest of the tree.
    const std::uint32_t childNo = GetEntryValue(1);
    TPage* child = Fetch(c, childNo);
    PinGuard childPin{file_, child};
    file_->FreePage(c, this);
    file_->SetRootPage(c.IndexNumber, childNo);
    child->SetPageType(child->IsLeaf() ? ptRootLeaf : ptRootNode);
    child->SetPriorPage(0);
    child->SetNextPage(0);
  }
}

// Compressed leaves are not merged or evened out; they stay until their last entry goes and are
// then unlinked and freed here.
void TPage::RemoveEmptyCompressedLeaf(TIndexCursor& c) {
  const std::uint32_t parentNo = c.GetPathParentPage();
  if (parentNo == 0) {
    ShrinkRoot(c);
    return;
  }
  DepthGuard depth(c);
  TPage* parent = Fetch(c, parentNo);
  PinGuard parentPin{file_, parent};
  c.PathUp();
  const int mine = c.GetPathEntry();
  if (mine < 1 || mine > parent->EntryCount || parent->GetEntryValue(mine) != PageNumber) Corrupt();
  if (NextPage != 0) {
    TPage* next = Fetch(c, NextPage);
    PinGuard nextPin{file_, next};
    next->SetPriorPage(PriorPage);
  }
  if (PriorPage != 0) {
    TPage* prior = Fetch(c, PriorPage);
    PinGuard priorPin{file_, prior};
    prior->SetNextPage(NextPage);
  }
  // Cleared once both neighbours point at each other, since the steps above still need these
  // links.
  SetPriorPage(0);
  SetNextPage(0);
  file_->FreePage(c, this);
  // The cursor now stands on the parent's entry for this page. Removing it may leave the parent
  // too empty and carry the change further up.
  parent->DeleteKey(c);
}

// Refills a page that fell below half, or merges it with a sibling under the same parent. The left
// sibling is taken where there is one, the right one just for the first child.
void TPage::DeleteRebalance(TIndexCursor& c) {
  DepthGuard depth(c);
  TPage* parent = Fetch(c, c.GetPathParentPage());
  PinGuard parentPin{file_, parent};
  c.PathUp();
  const int mine = c.GetPathEntry();
  const int count = parent->EntryCount;
  if (mine < 1 || mine > count || parent->GetEntryValue(mine) != PageNumber) Corrupt();
  // The sibling must share the parent: with one entry there is none.
  if (count < 2) Corrupt();
  const int capacity = GetCapacity();
  if (mine == count || mine != 1) {
    if (PriorPage == 0 || parent->GetEntryValue(mine - 1) != PriorPage) Corrupt();
    TPage* left = Fetch(c, PriorPage);
    PinGuard leftPin{file_, left};
    if (left->KeySize != KeySize || left->IsLeaf() != IsLeaf()) Corrupt();
    // Being strictly below capacity leaves the merged page room for at least one more entry before
    // it must split.
    if (left->EntryCount + EntryCount < capacity) {
      MergeIntoLeft(c, left);
      file_->FreePage(c, this);
      // Set before DeleteKey, which may rebalance the parent and move its entries.
      parent->SetEntryKeyCount(mine - 1, left->GetTotalKeys());
      parent->DeleteKey(c);
    } else {
      BorrowFromLeft(left);
      // The border between the two pages has moved, so this page starts with a different key.
      parent->SetEntryKey(mine, GetEntryKey(1));
      parent->SetEntryKeyCount(mine, GetTotalKeys());
      parent->SetEntryKeyCount(mine - 1, left->GetTotalKeys());
    }
  } else {
    if (NextPage == 0 || parent->GetEntryValue(mine + 1) != NextPage) Corrupt();
    TPage* right = Fetch(c, NextPage);
    PinGuard rightPin{file_, right};
    if (right->KeySize != KeySize || right->IsLeaf() != IsLeaf()) Corrupt();
    if (right->EntryCount + EntryCount < capacity) {
      MergeIntoRight(c, right);
      file_->FreePage(c, this);
      // The right page now starts with this page's first key. Setting that before DeleteKey
      // removes entry 1 lets DeleteKey pass the correct first key further up.
      parent->SetEntryKey(mine + 1, right->GetEntryKey(1));
      parent->SetEntryKeyCount(mine + 1, right->GetTotalKeys());
      parent->DeleteKey(c);
    } else {
      BorrowFromRight(right);
      parent->SetEntryKeyCount(mine, GetTotalKeys());
      parent->SetEntryKey(mine + 1, right->GetEntryKey(1));
      parent->SetEntryKeyCount(mine + 1, right->GetTotalKeys());
    }
  }
}

// Removes the entry at the cursor's position on this page, then repairs the parent's key and the
// page's filling. It calls itself on the parent whenever a page disappears.
void TPage::DeleteKey(TIndexCursor& c) {
  ChangeScope scope(file_);
  int pos = c.GetPathEntry();
  if (EntryCount == 0 || pos < 1 || pos > EntryCount) Corrupt();
  const bool exact = sizesExact_;
  // Measured while the entry is still there; UpdateCompressionAt subtracts it from the used bytes.
  const int removed = IsCompressedLeaf() ? EncodedEntrySize(pos) : 0;
  const int at = pos;
  RemoveEntryAt(pos);
  c.SetPathEntry(pos);
  // Uses the original position, since RemoveEntryAt steps pos back when the last entry goes and no
  // follower then needs work. The test on removed matters because 0 would be read as an insert.
  UpdateCompressionAt(at, exact && removed > 0, removed);
  if (EntryCount > 0) UpdateParentKey(c, GetEntryKey(pos));
  if (IsCompressedLeaf()) {
    if (EntryCount == 0) RemoveEmptyCompressedLeaf(c);
    scope.Commit();
    return;
  }
  // With a capacity of 41 the page is left alone down to 20 entries.
  if (EntryCount >= GetCapacity() / 2) {
    scope.Commit();
    return;
  }
  // A root has no siblings to borrow from, so it may fall below half and is merely checked for
  // being empty or down to one child.
  if (c.GetPathParentPage() != 0)
    DeleteRebalance(c);
  else
    ShrinkRoot(c);
  scope.Commit();
}

}  // namespace korvax
