// TPage: one 4,096-byte B-tree page of an index file, and the interface the
// page routines need of the cursor that works on them.
//
// Page image (integers little-endian):
//   off  size  field
//     0     1  page type: 0 root node, 1 node, 2 leaf, 3 root leaf, 4 raw data
//     1     2  entry count (0 on a free page)
//     3     4  prior page (left sibling on the level, 0 none)
//     7     4  next page (right sibling; on a free page the next free page)
//    11     2  used bytes of the entry area (compressed leaves, else 0)
//    13  4083  entry area, zeros after the last entry
//
// Entry encodings (ks = key size of the index):
//   node, key counts        key, u32 child, u32 keys below      ks + 8
//   node, no key counts     key, u32 child                      ks + 4
//   leaf, no compression    key, u32 record number              ks + 4
//   leaf, DUPBYTE (1)       u8 p, key[p..ks-1], u32 record      ks - p + 5
//   leaf, TRAILBYTE (2)     u8 t, key without its t trailing zero bytes
//                           (in front of the 4-byte record id of a
//                           non-unique key), u32 record         ks - t + 5
//   leaf, FULL (3)          u8 p, u8 t, the key bytes between them, u32
//                           record                              ks - p - t + 6
// p is the prefix shared with the previous key, t the dropped zero bytes;
// both stop at 254.  A non-unique key keeps its last 4 bytes (the record id)
// whole.
//
// In memory entries are decoded at a fixed stride of ks + 10 bytes: key,
// u32 value, u32 key count, u8 p, u8 t.  Positions are 1-based.
//
// Every page read from disk is validated while it is decoded; a damaged page
// raises KORVAX_INDEXCORRUPT and never reads or writes outside its buffers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/library/block_buffer.h"

namespace korvax {

class TIndexFile;
class TPageStack;
class TRecordsBitmap;

inline constexpr int kIndexPageSize = 4096;
inline constexpr int kIndexPageHeaderSize = 13;
inline constexpr int kIndexEntryAreaSize = kIndexPageSize - kIndexPageHeaderSize;  // 4,083
// Largest sum of field segments of an index, and the largest key: those
// segments and the 4-byte record id of a non-unique index.
inline constexpr int kMaxIndexSegmentBytes = 522;
inline constexpr int kMaxIndexKeySize = kMaxIndexSegmentBytes + 4;
inline constexpr int kMaxIndexDepth = 64;
inline constexpr int kIndexSlotCount = 33;
inline constexpr int kSysDeletedSlot = 31;
inline constexpr int kSysTextSlot = 32;

enum TPageType : std::uint8_t {
  ptRootNode = 0,
  ptNode = 1,
  ptLeaf = 2,
  ptRootLeaf = 3,
  ptRawData = 4,
};

enum TKeyCompression : std::uint8_t {
  kcNone = 0,
  kcDupByte = 1,
  kcTrailByte = 2,
  kcFull = 3,
};

// What the page routines need of the cursor that asks: the order of keys,
// the current index (it selects the page cache) and the route of the last
// descent (IndexPath).  The table cursor derives from this class.
class TIndexCursor {
 public:
  TIndexCursor() { ClearPathEntries(); ClearPathPages(); }
  virtual ~TIndexCursor() = default;

  // -1, 0, 1: a before, equal to or after b in the current index's order.
  virtual int CompareKeys(const std::uint8_t* a, const std::uint8_t* b, std::uint16_t length) = 0;
  // Called before a page is read from disk: true when another process
  // changed the table (the cursor has then re-synchronised and the operation
  // must start again).
  virtual bool SyncWithTable() { return false; }

  std::uint8_t IndexNumber = 0;

  // IndexPath: depth 1 (root level) to 64; per level the parent page (0 on
  // the root level) and the entry chosen in the page of that level.
  std::uint8_t PathDepth = 1;
  std::int32_t GetPathEntry() const { return pathEntries_[PathDepth]; }
  void SetPathEntry(std::int32_t entry) {
    pathEntries_[PathDepth] = entry;
    entriesUsed_ = std::max(entriesUsed_, PathDepth);
  }
  std::uint32_t GetPathParentPage() const { return PathDepth <= 1 ? 0 : pathPages_[PathDepth]; }
  void SetPathPage(std::uint32_t page) {
    pathPages_[PathDepth] = page;
    pagesUsed_ = std::max(pagesUsed_, PathDepth);
  }
  void ClearPathEntries();
  void ClearPathPages();
  // Depth + 1; false (depth unchanged) at the deepest level.
  bool PathDown();
  void PathUp() {
    if (PathDepth > 1) --PathDepth;
  }
  // The entries the last insert (or delete) in the index of slot chose on
  // each level (1 to 64; for a leaf the entry after the change): the next
  // one tries them first, as changes in key order come to the same places.
  // Only a hint, checked against the keys every time.
  std::int32_t* ChangeHints(std::uint8_t slot, bool insert);

 private:
  // Per slot and kind of change, made at its first use: a cursor that
  // changes one index zeroes one level list, not every slot's.
  std::vector<std::int32_t> changeHints_[2 * kIndexSlotCount];
  std::int32_t pathEntries_[kMaxIndexDepth + 1];
  std::uint32_t pathPages_[kMaxIndexDepth + 1];
  // The deepest level written since the last clear (every level below it
  // reads zero): a clear zeroes the levels a change used, not all 64.
  // Nothing is known of the levels before the first clear.
  std::uint8_t entriesUsed_ = kMaxIndexDepth;
  std::uint8_t pagesUsed_ = kMaxIndexDepth;
};

// Unsigned byte order (descending reverses it): the order of an index of a
// table without a language.
class TByteOrderCursor : public TIndexCursor {
 public:
  int CompareKeys(const std::uint8_t* a, const std::uint8_t* b, std::uint16_t length) override;
  bool Descending = false;
};

class TPage {
 public:
  explicit TPage(TIndexFile* file) : file_(file) {}
  TPage(const TPage&) = delete;
  TPage& operator=(const TPage&) = delete;

  // Index attributes, copied from the slot's descriptor when the page joins
  // a slot.  keySize must be 1 to kMaxIndexKeySize.
  void SetAttributes(std::uint8_t slot, std::uint16_t keySize, bool descending, bool unique,
                     bool noKeyCounts, std::uint8_t compression);

  // Entry access.
  std::uint8_t* GetEntryKey(int i) { return entry(i); }
  const std::uint8_t* GetEntryKey(int i) const { return entries_.Data() + (i - 1) * Stride(); }
  std::uint32_t GetEntryValue(int i) const;
  void SetEntryValue(int i, std::uint32_t v);
  std::uint32_t GetEntryKeyCount(int i) const;
  void SetEntryKeyCount(int i, std::uint32_t n);
  void SetEntryKey(int i, const std::uint8_t* key);
  std::uint32_t GetTotalKeys() const;
  std::uint32_t CountKeysBefore(int i) const;
  void InsertEntryAt(const std::uint8_t* key, int& pos);
  // count entries after the 0-based pos, their keys one after another in
  // keys and their values in values, as count InsertEntryAt and
  // SetEntryValue calls in key order would leave them (the page is
  // journaled whole once).
  void InsertEntriesAt(int pos, int count, const std::uint8_t* keys, const std::uint32_t* values);
  void RemoveEntryAt(int& i);
  void SetEntryCount(int n);
  void SetPriorPage(std::uint32_t p);
  void SetNextPage(std::uint32_t p);
  void SetPageType(std::uint8_t t);
  std::uint8_t* GetData() { return entries_.Data(); }
  void InitRawData();
  // Empties the page.  With keepEntries the room of the entries keeps its
  // bytes, for a read that decodes an image over it at once (ReadFromBuffer:
  // the decode zeroes what it does not write).
  void Clear(bool keepEntries = false);
  void Assign(const TPage& other);
  void AddRef() { ++PinCount; }
  void Release() {
    if (PinCount > 0) --PinCount;
  }
  void ResetUseCount() { PinCount = 0; }

  // Capacity of node pages and uncompressed leaves (0 for compressed leaves).
  int GetCapacity() const;
  bool IsOverfull() const;
  bool IsLeaf() const { return PageType == ptLeaf || PageType == ptRootLeaf; }
  bool IsNode() const { return PageType == ptRootNode || PageType == ptNode; }
  bool IsCompressedLeaf() const { return IsLeaf() && Compression != kcNone; }
  bool HasKeyCounts() const { return !NoKeyCounts && Slot != 32; }
  int Stride() const { return KeySize + 10; }
  // Entries that are decoded (a raw data page has none, whatever its count).
  int DecodedCount() const { return PageType == ptRawData ? 0 : EntryCount; }

  // Image conversion.  ReadFromBuffer validates the image and raises 8965 on
  // any inconsistency; the page is left empty then.
  void ReadFromBuffer(std::uint8_t* image, bool free);
  void WriteToBuffer(std::uint8_t* image);
  // The entries of a node or an uncompressed leaf as they are now are those
  // of stored, the page's image on disk (just read or written).
  void KeepStoredEntries(const std::uint8_t* stored);
  // WriteToBuffer for a page whose image on disk is known, of the entries
  // changed since that image was taken: the header, the entries from from
  // on and zeros from end on are written; the bytes between the header and
  // from are those of the image on disk and left as the buffer holds them.
  // False (nothing written) for a page of another kind, or when no entry
  // is known to be unchanged.
  bool WriteChangedToBuffer(std::uint8_t* image, int& from, int& end);
  // The image on disk after a write of what WriteChangedToBuffer put into
  // image: only the bytes that may differ are copied.
  void KeepWrittenChange(const std::uint8_t* image, int from, int end);
  // From here on the image on disk holds only zeros (kIndexPageSize: not
  // known); valid while the image is known.
  int StoredEnd() const { return storedEnd_; }
  void DecodeEntries(const std::uint8_t* area);
  void EncodeEntries(std::uint8_t* area) const;
  // Recomputes p and t of every entry and the used bytes.
  void UpdateCompression();
  // The same after one entry was inserted at pos (removedBytes 0) or one of
  // removedBytes encoded bytes was removed from pos, touching only the
  // entries whose predecessor changed; a full UpdateCompression unless the
  // sizes were exact before the change (exactBefore).
  void UpdateCompressionAt(int pos, bool exactBefore, int removedBytes);
  // Bytes the entry takes in its encoded form on this page.
  int EncodedEntrySize(int i) const;

  // Searches on one page (Algorithms of the cursor's descents).
  bool FindKey(TIndexCursor& c, const std::uint8_t* key, int& pos);
  void FindInsertPosition(TIndexCursor& c, const std::uint8_t* key, int& pos);
  // True when the entry at pos holds the key itself.
  bool FindDeletePosition(TIndexCursor& c, const std::uint8_t* key, int& pos);
  // The last entry at or below key (0: none), as the searches above find
  // it, trying entry hint (and the one after it) first; true when that entry
  // holds the key.
  bool FindFloor(TIndexCursor& c, const std::uint8_t* key, int hint, int& floor) const;
  bool FindKeyPosition(TIndexCursor& c, const std::uint8_t* key, bool nearest, int& pos,
                       std::int32_t& count);
  void FindRangeStart(TIndexCursor& c, std::int32_t& count, const std::uint8_t* key, int& pos);
  void FindLowerBound(TIndexCursor& c, std::int32_t& count, const std::uint8_t* key, int& pos) {
    FindRangeStart(c, count, key, pos);
  }
  // The entry FindRangeStart picks, without counting the keys before it (on
  // a node page a walk over the key counts of its entries): for a descent
  // that only wants to reach the leaf of key.
  void FindLowerBound(TIndexCursor& c, const std::uint8_t* key, int& pos);
  void FindRangeEnd(TIndexCursor& c, std::int32_t& count, const std::uint8_t* key, int& pos);
  void FindUpperBound(TIndexCursor& c, std::int32_t& count, const std::uint8_t* key, int& pos) {
    FindRangeEnd(c, count, key, pos);
  }
  bool SeekKeyInRange(TIndexCursor& c, const std::uint8_t* key, bool stopAtGreater, int& pos,
                      std::int32_t& count, const std::uint8_t* rangeEnd);
  void FirstEntryPosition(int& pos, std::int32_t& count) const { pos = 1, count = 1; }
  void LastEntryPosition(std::int32_t& count, int& pos) const;

  // Leaf scans.
  int CountConsecutiveRecords(int limit, int direction, int from) const;
  bool NextInBitmap(std::int32_t& count, int& pos, const TRecordsBitmap& bitmap) const;
  bool PriorInBitmap(std::int32_t& count, int& pos, const TRecordsBitmap& bitmap) const;
  bool NextInBitmapRange(TIndexCursor& c, std::int32_t& count, const TRecordsBitmap& bitmap,
                         const std::uint8_t* limitKey, int& pos);
  bool PriorInBitmapRange(TIndexCursor& c, std::int32_t& count, const TRecordsBitmap& bitmap,
                          const std::uint8_t* limitKey, int& pos);
  bool AddRecordsToBitmap(TIndexCursor& c, const std::uint8_t* endKey, int& pos,
                          TRecordsBitmap& bitmap);

  // Tree changes; the cursor's path names this page at its current depth.
  // A failure restores every page and the header to their state before the
  // change (see TIndexFile::BeginPageChange).
  void InsertKey(TIndexCursor& c, const std::uint8_t* key, std::uint32_t value,
                 std::uint32_t keyCount);
  void UpdateParentKey(TIndexCursor& c, const std::uint8_t* key);
  void DeleteKey(TIndexCursor& c);
  void Split(TIndexCursor& c, TPage* newPage);
  void BorrowFromLeft(TPage* left);
  void BorrowFromRight(TPage* right);
  void MergeIntoLeft(TIndexCursor& c, TPage* left);
  void MergeIntoRight(TIndexCursor& c, TPage* right);

  // State (read freely; change through the operations above).
  bool Dirty = false;
  std::uint16_t PinCount = 0;
  std::uint32_t PageNumber = 0;
  std::uint16_t UsedBytes = 0;
  std::uint16_t EntryCount = 0;
  std::uint8_t PageType = 0;
  std::uint32_t PriorPage = 0;
  std::uint32_t NextPage = 0;
  bool Free = false;
  std::uint8_t Slot = 0;
  std::uint16_t KeySize = 1;
  bool Descending = false;
  bool Unique = false;
  bool NoKeyCounts = false;
  std::uint8_t Compression = 0;
  std::uint8_t HeaderImage[kIndexPageHeaderSize] = {};

  // Recently-used chain of the index file's cache.
  TPage* ChainPrior = nullptr;
  TPage* ChainNext = nullptr;
  // Set while the page belongs to the current change: its state before the
  // change is journaled, and it stays in the cache until the change ends.
  bool Journaled = false;

 private:
  friend class TIndexFile;
  friend class TPageStack;
  // What a journal record of part of a page restores besides its bytes.
  struct TState {
    std::uint32_t PriorPage;
    std::uint32_t NextPage;
    std::uint16_t EntryCount;
    std::uint16_t UsedBytes;
    std::uint8_t PageType;
    bool Free;
    bool Dirty;
    bool SizesExact;
  };
  TState SaveState() const {
    return {PriorPage, NextPage, EntryCount, UsedBytes, PageType, Free, Dirty, sizesExact_};
  }
  void RestoreState(const TState& s);
  std::uint8_t* entry(int i) { return entries_.Data() + (i - 1) * Stride(); }
  // Clear but for the room of the entries.
  void ClearState();
  // Zeroes the room of the entries from offset on.
  void ZeroEntriesFrom(std::int32_t offset);
  // The bytes of one entry in the stored image of a node or an uncompressed
  // leaf (0: entries of another kind, or none).
  int StoredEntrySize() const;
  // Entry n + 1 (1-based) and those after it may differ from the stored
  // image from now on.
  void KeepEntriesBefore(int n) {
    if (n < keptEntries_) keptEntries_ = n > 0 ? n : 0;
  }
  int EntryOffset(int i) const { return (i - 1) * Stride(); }
  // Before a change of the page under an open page change: MarkDirty and
  // Touch journal the whole page; MarkDirtyBytes and TouchBytes journal the
  // length bytes of the entries from offset (none: the page's header
  // fields only), and the header fields with them.
  void MarkDirty();
  void Touch();
  void MarkDirtyBytes(int offset, int length);
  void TouchBytes(int offset, int length);
  // A change is open and the page's state before it is not yet copied whole.
  bool NeedsJournal() const;
  // Assign; a journal snapshot (zeroRest false) leaves the bytes after the
  // copied entries as they were, since only those entries are restored.
  void CopyFrom(const TPage& other, bool zeroRest);
  // p and t of entry i from its key and its predecessor's; its encoded size.
  int CompressEntry(int i);
  // Room for n entries; what the room grows by reads zero, except that with
  // overwrite the first n entries are left to the caller, who writes each
  // whole before any is read.
  void EnsureEntries(int n, bool overwrite = false);
  [[noreturn]] void Corrupt() const;
  std::uint8_t EntryPrefix(int i) const { return GetEntryKey(i)[KeySize + 8]; }
  std::uint8_t EntryTrail(int i) const { return GetEntryKey(i)[KeySize + 9]; }
  int BinarySearch(TIndexCursor& c, const std::uint8_t* key, int& lo, int& hi) const;
  // BinarySearch between entries lo and hi, the keys outside known to be
  // below (before lo) and above (after hi) the key.
  int SearchBetween(TIndexCursor& c, const std::uint8_t* key, int& lo, int& hi) const;
  void MoveEntries(TPage* from, int fromPos, int count, TPage* to, int toPos);
  void TakeScratch(TPage* a, TPage* b, int firstCount);
  TPage* Fetch(TIndexCursor& c, std::uint32_t n);
  void DeleteRebalance(TIndexCursor& c);
  void RemoveEmptyCompressedLeaf(TIndexCursor& c);
  void ShrinkRoot(TIndexCursor& c);

  TIndexFile* file_;
  BlockBuffer entries_;
  bool cached_ = false;  // in one of the file's slot lists
  // UsedBytes and every entry's p and t agree with the keys (set by a full
  // recompression, a decode or a clear; any change of entries clears it).
  bool sizesExact_ = false;
  // A copy of the whole page from before the current change is journaled
  // (or the page was added by it): nothing more of it needs journaling.
  bool snapshotted_ = false;
  // Records of parts of the page journaled in the current change; past a
  // few the whole page is copied instead.
  std::uint8_t partRecords_ = 0;
  // The first entries that are, in place, as the page's stored image (its
  // disk image while that is known) holds them: every change of an entry
  // lowers it to the entries before the change, and any change of the page
  // as a whole to none.  A write-back encodes only the entries after them.
  int keptEntries_ = 0;
  // Where the zeros after the entries of the stored image begin (see
  // StoredEnd).
  int storedEnd_ = kIndexPageSize;
  // The page's image as its file holds it (scrambled on an encrypted
  // table), from the last whole read or write of it: a write-back then
  // writes only the bytes that differ.  It stands for page diskNumber_ while
  // diskKnown_ is set and the file's image generation is still
  // diskGeneration_ (TIndexFile::PageImageOnDisk).
  std::unique_ptr<std::uint8_t[]> disk_;
  std::uint32_t diskNumber_ = 0;
  std::uint32_t diskGeneration_ = 0;
  bool diskKnown_ = false;
};

}  // namespace korvax
