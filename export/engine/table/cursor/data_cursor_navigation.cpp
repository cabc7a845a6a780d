// TDataCursor: navigation in natural and index order, positions, record
// counts, bookmarks, key order and the index descents.
//
// Rules every walk keeps (see data_cursor.h): the position is written only
// when a walk completes; a page is released before the next one is read, so
// that nothing is pinned while the handler re-synchronises the cursor (which
// may drop the page caches); descents stop at kMaxIndexDepth levels and leaf
// walks after as many leaves as the index file has pages.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/library/key_encodings.h"
#include "engine/library/locale_routines.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/session/data_session.h"
#include "engine/table/files/index_bulk_load.h"
#include "engine/table/files/index_walk.h"
#include "engine/table/session/remote_protocol.h"

namespace korvax {

namespace {

int Sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

static_assert(std::endian::native == std::endian::little, "keys are compared as byte-swapped words");

// memcmp's sign, eight bytes at a time: keys are short, and a call of the
// library routine costs more than the comparison of most keys.
int CompareBytes(const std::uint8_t* a, const std::uint8_t* b, int length) {
  for (; length >= 8; a += 8, b += 8, length -= 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  if (length >= 4) {
    std::uint32_t x, y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    if (x != y) return __builtin_bswap32(x) < __builtin_bswap32(y) ? -1 : 1;
    a += 4;
    b += 4;
    length -= 4;
  }
  for (; length > 0; ++a, ++b, --length)
    if (*a != *b) return *a < *b ? -1 : 1;
  return 0;
}

// The "Sys Deleted" slot as an index of its own: deleted records are scanned
// and indexed without changing the cursor's current index, so that a
// re-synchronisation in the middle of a scan positions the cursor in its own
// order.
class DeletedSlotCursor final : public TIndexCursor {
 public:
  explicit DeletedSlotCursor(TDataCursor* owner) : owner_(owner) { IndexNumber = kSysDeletedSlot; }
  int CompareKeys(const std::uint8_t* a, const std::uint8_t* b, std::uint16_t length) override {
    return CompareBytes(a, b, length);
  }
  bool SyncWithTable() override { return owner_ && owner_->SynchronizeTable(); }

 private:
  TDataCursor* owner_;
};

constexpr int kDeletedKeySize = TDataCursor::kDeletedSlotKeySize;

// Walks restart after a re-synchronisation; the read lock the cursor then
// holds keeps other writers out, so a second restart is rare and a long run
// of them means something is wrong.
constexpr int kMaxRestarts = 64;

using index_walk::FetchPage;
using index_walk::LeafStep;
using index_walk::StepToSibling;
using index_walk::Unpin;

enum class Descent { Leaf, Retry, Empty };

// From the root of c's index to a leaf; choose picks the entry of each node
// page (and adds the keys before it to sequence).  On Leaf, leaf is pinned.
template <class Choose>
Descent DescendToLeaf(TIndexFile& f, TIndexCursor& c, TPage*& leaf, Choose&& choose) {
  leaf = nullptr;
  TPage* page = nullptr;
  bool retry = false;
  if (!f.ReadRootPage(c, page, retry)) return retry ? Descent::Retry : Descent::Empty;
  for (int depth = 1;; ++depth) {
    if (page->IsLeaf()) {
      if (page->DecodedCount() == 0) {
        Unpin(f, page);
        return Descent::Empty;
      }
      leaf = page;
      return Descent::Leaf;
    }
    if (!page->IsNode() || page->DecodedCount() == 0 || depth >= kMaxIndexDepth) {
      Unpin(f, page);
      f.RaiseError(KORVAX_INDEXCORRUPT);
    }
    int pos = 0;
    try {
      pos = choose(*page);
    } catch (...) {
      Unpin(f, page);
      throw;
    }
    if (pos < 1 || pos > page->DecodedCount()) {
      Unpin(f, page);
      f.RaiseError(KORVAX_INDEXCORRUPT);
    }
    const std::uint32_t child = page->GetEntryValue(pos);
    Unpin(f, page);
    if (!FetchPage(f, c, child, page)) return Descent::Retry;
  }
}

// The path-keeping descent of an insert or delete, as the page routines
// expect it (IndexPath names every level's parent and chosen entry).
void StepDownPath(TIndexFile& f, TIndexCursor& c, TPage*& page, int pos) {
  const std::uint32_t child = page->GetEntryValue(pos);
  const std::uint32_t parent = page->PageNumber;
  Unpin(f, page);
  if (!c.PathDown()) f.RaiseError(KORVAX_INDEXCORRUPT);
  c.SetPathPage(parent);
  if (!FetchPage(f, c, child, page) || !page) f.RaiseError(KORVAX_INDEXCORRUPT);
}

// From the pinned root page down to the leaf of key along the insert's
// path, each level's chosen entry counting added keys more; atLeaf(leaf,
// floor) then changes the leaf and gives the entry the next insert tries
// first there.
template <class AtLeaf>
void DescendToInsert(TIndexFile& f, TIndexCursor& c, TPage* page, const std::uint8_t* key, std::uint32_t added,
                     AtLeaf&& atLeaf) {
  c.PathDepth = 1;
  c.ClearPathEntries();
  c.ClearPathPages();
  std::int32_t* hints = c.ChangeHints(c.IndexNumber, true);
  try {
    for (;;) {
      int pos = 0;
      page->FindFloor(c, key, hints[c.PathDepth], pos);
      if (page->IsLeaf()) {
        hints[c.PathDepth] = atLeaf(*page, pos);
        Unpin(f, page);
        return;
      }
      if (pos < 1) pos = 1;
      hints[c.PathDepth] = pos;
      c.SetPathEntry(pos);
      page->SetEntryKeyCount(pos, page->GetEntryKeyCount(pos) + added);
      StepDownPath(f, c, page, pos);
    }
  } catch (...) {
    Unpin(f, page);
    throw;
  }
}

void InsertIndexKey(TIndexFile& f, TIndexCursor& c, const std::uint8_t* key, std::uint32_t value) {
  f.InPageChange([&] {
    TPage* page = nullptr;
    bool retry = false;
    if (!f.ReadRootPage(c, page, retry)) {
      if (retry) f.RaiseError(KORVAX_INDEXCORRUPT);
      f.TakeFreePage(c, page);
      page->SetPageType(ptRootLeaf);
      int pos = 0;
      page->InsertEntryAt(key, pos);
      page->SetEntryValue(pos, value);
      page->UpdateCompression();
      f.SetRootPage(c.IndexNumber, page->PageNumber);
      Unpin(f, page);
      return;
    }
    DescendToInsert(f, c, page, key, 1, [&](TPage& leaf, int pos) {
      c.SetPathEntry(pos);
      leaf.InsertKey(c, key, value, 1);
      return pos + 1;
    });
  });
}

// Keys count at keys (keySize bytes each, ascending) with their values, as
// count InsertIndexKey calls in their order leave the index: the keys that
// one leaf takes without a split or a new first key, all between the same
// two keys of the index, go in with one descent and one page change; any
// other key goes in as InsertIndexKey puts it.  done counts the keys in so
// far, also when a failure stops the run (the failing change rolled back).
void InsertIndexKeyRun(TIndexFile& f, TIndexCursor& c, const std::uint8_t* keys, const std::uint32_t* values,
                       std::int32_t count, int keySize, std::int32_t& done) {
  done = 0;
  std::uint8_t bound[kMaxIndexKeySize];
  while (done < count) {
    const std::uint8_t* key = keys + static_cast<std::ptrdiff_t>(done) * keySize;
    // The read-only descent of the first key: the leaf, the place in it,
    // and the lowest key right of the path, which every key of the run
    // must stay below to take the same way down.
    bool bounded = false, along = true;
    const auto lower = [&](const std::uint8_t* next) {
      if (!bounded || c.CompareKeys(next, bound, static_cast<std::uint16_t>(keySize)) < 0) {
        std::memcpy(bound, next, static_cast<std::size_t>(keySize));
        bounded = true;
      }
    };
    TPage* leaf = nullptr;
    const Descent d = DescendToLeaf(f, c, leaf, [&](TPage& p) {
      int pos = 0;
      p.FindFloor(c, key, 0, pos);
      if (pos < 1) {
        along = false;
        pos = 1;
      }
      if (pos < p.DecodedCount()) lower(p.GetEntryKey(pos + 1));
      return pos;
    });
    std::int32_t fit = 1;
    int floor = 0;
    std::uint32_t leafNumber = 0;
    if (d == Descent::Leaf) {
      try {
        leafNumber = leaf->PageNumber;
        leaf->FindFloor(c, key, 0, floor);
        if (along && floor >= 1 && !leaf->IsCompressedLeaf() && leaf->KeySize == keySize) {
          if (floor < leaf->DecodedCount()) lower(leaf->GetEntryKey(floor + 1));
          const std::int32_t room = leaf->GetCapacity() - leaf->DecodedCount();
          fit = 0;
          while (fit < room && done + fit < count) {
            const std::uint8_t* k = keys + static_cast<std::ptrdiff_t>(done + fit) * keySize;
            if (bounded && c.CompareKeys(k, bound, static_cast<std::uint16_t>(keySize)) >= 0) break;
            if (fit > 0 && c.CompareKeys(k - keySize, k, static_cast<std::uint16_t>(keySize)) >= 0) break;
            ++fit;
          }
          fit = std::max<std::int32_t>(fit, 1);
        }
      } catch (...) {
        Unpin(f, leaf);
        throw;
      }
      Unpin(f, leaf);
    }
    if (fit < 2) {
      InsertIndexKey(f, c, key, values[done]);
      ++done;
      continue;
    }
    // The run's descent: every level's count grows by the run at once.
    f.InPageChange([&] {
      TPage* page = nullptr;
      bool retry = false;
      if (!f.ReadRootPage(c, page, retry)) f.RaiseError(KORVAX_INDEXCORRUPT);
      DescendToInsert(f, c, page, key, static_cast<std::uint32_t>(fit), [&](TPage& leaf, int pos) {
        if (leaf.PageNumber != leafNumber || pos != floor) f.RaiseError(KORVAX_INDEXCORRUPT);
        leaf.InsertEntriesAt(pos, fit, key, values + done);
        leaf.UpdateCompression();
        c.SetPathEntry(pos + fit);
        return pos + fit;
      });
    });
    done += fit;
  }
}

// A key missing from the index is 8965 with the index's name: the page
// routines would take out the entry next to it, so the leaf's entry must be
// the key itself; what the descent changed on its way is rolled back.
void DeleteIndexKey(TIndexFile& f, TIndexCursor& c, const std::uint8_t* key, const std::string& indexName) {
  f.InPageChange([&] {
    TPage* page = nullptr;
    bool retry = false;
    if (!f.ReadRootPage(c, page, retry)) f.RaiseError(KORVAX_INDEXCORRUPT, indexName);
    c.PathDepth = 1;
    c.ClearPathEntries();
    c.ClearPathPages();
    std::int32_t* hints = c.ChangeHints(c.IndexNumber, false);
    try {
      for (;;) {
        int pos = 0;
        const bool exact = page->FindFloor(c, key, hints[c.PathDepth], pos);
        if (!exact) pos = std::max(pos, 1);
        hints[c.PathDepth] = pos;
        c.SetPathEntry(pos);
        if (page->IsLeaf()) {
          if (!exact) f.RaiseError(KORVAX_INDEXCORRUPT, indexName);
          page->DeleteKey(c);
          Unpin(f, page);
          return;
        }
        page->SetEntryKeyCount(pos, page->GetEntryKeyCount(pos) - 1);
        StepDownPath(f, c, page, pos);
      }
    } catch (...) {
      Unpin(f, page);
      throw;
    }
  });
}

}  // namespace

// ---- Order and keys ------------------------------------------------------------------

int TDataCursor::CompareKeyBytes(const std::uint8_t* a, const std::uint8_t* b, int length,
                                 bool descending) const {
  const int c = CompareBytes(a, b, length);
  return descending ? -c : c;
}

int TDataCursor::CompareKeys(const std::uint8_t* a, const std::uint8_t* b, std::uint16_t length) {
  if (IndexNumber == kSysTextSlot) return CompareTextKeys(a, b);
  if (IndexNumber == kSysDeletedSlot || IsNaturalOrder()) return CompareKeyBytes(a, b, length, false);
  if (localeId_ == 0) return CompareKeyBytes(a, b, length, descending_);
  int offset = 0;
  for (int i = 0; i < indexFieldCount_ && offset < length; ++i) {
    const TFieldDefinition& def = indexFields_[i];
    const bool descending = descending_ || fieldDescending_[i];
    const int keyLength = GetFieldKeyLength(def);
    if (def.DataType == ftString) {
      int c = Sign(static_cast<int>(a[offset]) - static_cast<int>(b[offset]));
      if (c != 0) return descending ? -c : c;
      const int width = std::min(keyLength, length - offset - 1);
      if (width > 0) {
        c = Sign(CompareStringLocale(localeId_, sortOrderId_,
                                     reinterpret_cast<const char*>(a + offset + 1),
                                     reinterpret_cast<const char*>(b + offset + 1), width, false));
        if (c != 0) return descending ? -c : c;
      }
      offset += std::max(width, 0) + 1;
    } else {
      const int width = std::min(keyLength + 1, length - offset);
      const int c = CompareKeyBytes(a + offset, b + offset, width, descending);
      if (c != 0) return c;
      offset += width;
    }
  }
  // The record id of a key of an index that is not unique.
  return offset < length ? CompareKeyBytes(a + offset, b + offset, length - offset, descending_) : 0;
}

std::uint8_t TDataCursor::GetIndexCount() const {
  return table_ ? table_->IndexFile().GetIndexCount() : 0;
}

namespace {

// The descriptor bytes an index definition is made of: all but the page
// numbers (root, free chain, parameters) and the reserved bytes between
// them, which the index's inserts and deletes change.
constexpr std::size_t kDefinitionPartEnd = offsetof(TIndexDescriptor, RootPage);
constexpr std::size_t kDefinitionRestStart = offsetof(TIndexDescriptor, NoKeyCounts);

bool SameDefinitionBytes(const TIndexDescriptor& a, const TIndexDescriptor& b) {
  const auto* x = reinterpret_cast<const std::uint8_t*>(&a);
  const auto* y = reinterpret_cast<const std::uint8_t*>(&b);
  return std::memcmp(x, y, kDefinitionPartEnd) == 0 &&
         std::memcmp(x + kDefinitionRestStart, y + kDefinitionRestStart,
                     sizeof(TIndexDescriptor) - kDefinitionRestStart) == 0;
}

// A field definition as FindFieldDefByNumber gives it (Position aside).
bool SameFieldDefinition(const TFieldDefinition& a, const TFieldDefinition& b) {
  const auto* x = reinterpret_cast<const std::uint8_t*>(&a);
  const auto* y = reinterpret_cast<const std::uint8_t*>(&b);
  constexpr std::size_t at = offsetof(TFieldDefinition, Position);
  constexpr std::size_t after = at + sizeof(a.Position);
  return std::memcmp(x, y, at) == 0 && std::memcmp(x + after, y + after, sizeof a - after) == 0;
}

}  // namespace

bool TDataCursor::ReuseLoadedIndexDef() {
  if (IndexNumber >= kIndexSlotCount) return false;
  const LoadedIndexDef* kept = loadedIndexDefs_[IndexNumber].get();
  if (!kept) return false;
  const TIndexFile& f = table_->IndexFile();
  const TIndexDescriptor& d = f.Header().Descriptors[IndexNumber];
  if ((f.GetNoPrimaryIndex() != kept->noPrimaryIndex) || !SameDefinitionBytes(d, kept->descriptor))
    return false;
  // Each field must still be the first with its number, as it was.
  const TFieldDefinition* defs = table_->DataFile().FieldDefs();
  const std::size_t count = table_->DataFile().FieldDefCount();
  for (const TFieldDefinition& field : kept->fields) {
    std::size_t at = 0;
    while (at < count && defs[at].FieldNo != field.FieldNo) ++at;
    if (at >= count || at != field.Position || !SameFieldDefinition(defs[at], field)) return false;
  }
  indexFields_ = kept->fields;
  indexFieldCount_ = static_cast<std::uint8_t>(kept->fields.size());
  return true;
}

void TDataCursor::KeepLoadedIndexDef(const TIndexDescriptor& d) {
  if (IndexNumber >= kIndexSlotCount) return;
  auto& kept = loadedIndexDefs_[IndexNumber];
  if (!kept) kept = std::make_unique<LoadedIndexDef>();
  kept->descriptor = d;
  kept->noPrimaryIndex = table_->IndexFile().GetNoPrimaryIndex();
  kept->fields = indexFields_;
}

void TDataCursor::LoadIndexDef() {
  indexFields_.clear();
  indexFieldCount_ = 0;
  if (IndexNumber == kNaturalOrder) return;
  TIndexFile& f = table_->IndexFile();
  // Read in place: every key change selects its index again.
  const TIndexDescriptor& d = f.IndexDef(IndexNumber);
  // Into the string's own room, for the same reason.
  indexName_.assign(d.Name.View());
  keySize_ = d.KeySize;
  compression_ = d.Compression;
  descending_ = d.Descending != 0;
  unique_ = d.Unique != 0;
  caseInsensitive_ = d.CaseInsensitive != 0;
  noKeyCounts_ = d.NoKeyCounts != 0;
  for (int i = 0; i < 16; ++i) fieldDescending_[i] = d.FieldDescending[i] != 0;
  if (IsNaturalOrder()) return;
  // The checks and field look-ups below passed for these very bytes before.
  if (ReuseLoadedIndexDef()) return;
  if (keySize_ == 0 || keySize_ > kMaxIndexKeySize || d.FieldCount > kMaxIndexFields)
    f.RaiseError(KORVAX_INDEXCORRUPT, indexName_);
  int width = 0;
  for (int i = 0; i < d.FieldCount; ++i) {
    TFieldDefinition def = ZeroFieldDefinition();
    if (!table_->DataFile().FindFieldDefByNumber(d.FieldNumbers[i], def))
      f.RaiseError(KORVAX_INDEXCORRUPT, indexName_);
    width += GetFieldKeyLength(def) + 1;
    indexFields_.push_back(def);
  }
  // "Sys Text" keys are words, not field values.
  if (IndexNumber != kSysTextSlot && width + (unique_ ? 0 : 4) > keySize_)
    f.RaiseError(KORVAX_INDEXCORRUPT, indexName_);
  indexFieldCount_ = d.FieldCount;
  KeepLoadedIndexDef(d);
}

void TDataCursor::SelectIndex(std::uint8_t n) {
  IndexNumber = n;
  if (n == kNaturalOrder) {
    indexName_.clear();
    keySize_ = 4;
  }
  LoadIndexDef();
  UpdateUseBitmap();
}

void TDataCursor::SetIndexNumber(std::uint8_t n) {
  RequireOpen();
  if (n == IndexNumber) return;
  if (n != kNaturalOrder && n != 0 &&
      (n > GetIndexCount() || table_->IndexFile().Header().Descriptors[n].KeySize == 0))
    Raise(KORVAX_INVALIDINDEXNAME, {}, std::to_string(n));
  if (IsRemote()) return RemoteSetIndexNumber(n);
  table_->BeginReadBracket();
  ++readBrackets_;
  try {
    SynchronizeTable();
    // The key in the new order is the current record's: loaded before the
    // position changes.
    CurrentImage();
    const std::int32_t record = GetCurrentRecordNumber();
    const bool wasAtBeginning = atBeginning_;
    const bool wasAtEnd = atEnd_;
    ClearRange();
    SelectIndex(n);
    RefreshPositionState();
    // Keep the current record in the new order.
    if (IsNaturalOrder()) {
      if (record > 0)
        GoToRecordNumber(record);
      else
        ClearPosition();
    } else {
      std::vector<std::uint8_t> key(kKeyBufferSize, 0);
      BuildKey(CurrentImage().data(), key.data());
      SeekKey(key.data(), true, false);
    }
    if (wasAtBeginning) {
      GoToFirst();
      if (position_ != 0) atBeginning_ = true;
    } else if (wasAtEnd) {
      GoToLast();
      if (position_ != 0) atEnd_ = true;
    }
    LoadCurrentRecord(kReadForward);
  } catch (...) {
    EndRead();
    throw;
  }
  EndRead();
}

void TDataCursor::SetIndexName(std::string_view name) {
  RequireOpen();
  const auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  };
  if (!IsNaturalOrder() && same(name, indexName_)) return;
  if (IsRemote()) return RemoteSetIndexName(name);
  const TIndexHeader& h = table_->IndexFile().Header();
  for (int i = 0; i <= GetIndexCount(); ++i) {
    if (same(name, h.Descriptors[i].Name.View())) {
      SetIndexNumber(static_cast<std::uint8_t>(i));
      return;
    }
  }
  Raise(KORVAX_INVALIDINDEXNAME, {}, name);
}

void TDataCursor::BuildKey(const std::uint8_t* record, std::uint8_t* key) {
  std::memset(key, 0, keySize_);
  int offset = 0;
  std::uint8_t value[256];
  for (int i = 0; i < indexFieldCount_; ++i) {
    const TFieldDefinition& def = indexFields_[i];
    const int width = GetFieldKeyLength(def) + 1;
    if (offset + width > keySize_)
      table_->IndexFile().RaiseError(KORVAX_INDEXCORRUPT, indexName_);
    std::memset(value, 0, sizeof value);
    bool blank = false;
    GetFieldValue(def, record, value, blank);
    key[offset] = blank ? 0 : 1;
    FieldValueToKey(def, value, key + offset, caseInsensitive_, fieldDescending_[i] && !descending_,
                    localeId_, sortOrderId_);
    offset += width;
  }
  if (!unique_ && offset + 4 <= keySize_)
    EncodeIntegerKey(static_cast<std::int32_t>(ReadRecordHeader(record).RecordId), key + offset);
}

void TDataCursor::BuildDeletedKey(const std::uint8_t* record, std::uint8_t* key) const {
  std::memset(key, 0, kDeletedKeySize);
  key[0] = record[kRecordStatusOffset];
  EncodeIntegerKey(static_cast<std::int32_t>(ReadRecordHeader(record).RecordId), key + 1);
}

void TDataCursor::LiveDeletedSlotKey(std::uint32_t id, std::uint8_t* key) {
  key[0] = kRecordLive;
  EncodeIntegerKey(static_cast<std::int32_t>(id), key + 1);
}

void TDataCursor::GetCurrentKey(std::uint8_t* key) const {
  std::memset(key, 0, keySize_);
  if (IsRemote()) {
    std::memcpy(key, currentKey_.data(), std::min<std::size_t>(keySize_, currentKey_.size()));
    return;
  }
  if (currentPage_ && currentPage_->PageNumber != 0 && currentEntry_ >= 1 &&
      currentEntry_ <= currentPage_->DecodedCount() && currentPage_->KeySize == keySize_)
    std::memcpy(key, currentPage_->GetEntryKey(currentEntry_), keySize_);
}

void TDataCursor::InsertKey(const std::uint8_t* key, std::int32_t recordNumber) {
  RequireOpen();
  if (IsRemote()) RaiseNotRemote();
  InsertIndexKey(table_->IndexFile(), *this, key, static_cast<std::uint32_t>(recordNumber));
}

void TDataCursor::DeleteKey(const std::uint8_t* key) {
  RequireOpen();
  if (IsRemote()) RaiseNotRemote();
  DeleteIndexKey(table_->IndexFile(), *this, key, indexName_);
}

void TDataCursor::InsertKeyRun(const std::uint8_t* keys, const std::uint32_t* values, std::int32_t count,
                               std::int32_t& done) {
  done = 0;
  RequireOpen();
  if (IsRemote()) RaiseNotRemote();
  InsertIndexKeyRun(table_->IndexFile(), *this, keys, values, count, keySize_, done);
}

bool TDataCursor::KeyExists(const std::uint8_t* key) {
  RequireOpen();
  if (IsRemote()) RaiseNotRemote();
  TIndexFile& f = table_->IndexFile();
  for (int attempt = 0; attempt < kMaxRestarts; ++attempt) {
    TPage* leaf = nullptr;
    const Descent d = DescendToLeaf(f, *this, leaf, [&](TPage& p) {
      int pos = 0;
      p.FindKey(*this, key, pos);
      return std::max(pos, 1);
    });
    if (d == Descent::Empty) return false;
    if (d == Descent::Retry) continue;
    int pos = 0;
    bool found = false;
    try {
      found = leaf->FindKey(*this, key, pos);
    } catch (...) {
      Unpin(f, leaf);
      throw;
    }
    Unpin(f, leaf);
    return found;
  }
  Raise(KORVAX_LOCKTIMEOUT);
}

void TDataCursor::RebuildDeletedIndex() { RebuildDeletedSlots(false); }

void TDataCursor::RebuildDeletedIndexOfNumberedRecords(bool writeNow) { RebuildDeletedSlots(true, writeNow); }

void TDataCursor::RebuildDeletedSlots(bool numberedRecords, bool writeNow) {
  RequireOpen();
  if (IsRemote()) RaiseNotRemote();
  TIndexFile& f = table_->IndexFile();
  table_->WriteLockTable();
  writeLocked_ = true;
  try {
    f.SetNoPrimaryIndex(true);
    DeletedSlotCursor slot(nullptr);
    // Read under the lock: the slot's root and the record count are those
    // the keys go into.
    const std::int64_t records = table_->GetPhysicalRecordCount();
    std::int32_t live = 0;
    if (numberedRecords && records <= kMaxRecordNumber && CanBulkLoadIndex(f, slot)) {
      // Every record is live and numbered by its position: the keys come in
      // their order, and the slot is built page by page.
      BulkLoadIndex(
          f, slot, static_cast<std::uint32_t>(records),
          [](void*, std::uint32_t i, std::uint8_t* key, std::uint32_t& value) {
            LiveDeletedSlotKey(i + 1, key);
            value = i + 1;
          },
          nullptr);
      live = static_cast<std::int32_t>(records);
    } else {
      std::uint8_t key[kDeletedKeySize];
      for (std::int32_t p = 1; p <= records; ++p) {
        if (numberedRecords) {
          LiveDeletedSlotKey(static_cast<std::uint32_t>(p), key);
          ++live;
        } else {
          TRecord* r = nullptr;
          if (!table_->GetRecord(nullptr, p, r, kReadForward, false, true) || !r)
            Raise(KORVAX_FILECORRUPT);
          BuildDeletedKey(r->Data(), key);
          const bool deleted = r->IsDeleted();
          table_->ReleaseRecord(r);
          if (!deleted) ++live;
        }
        InsertIndexKey(f, slot, key, static_cast<std::uint32_t>(p));
      }
    }
    table_->SetRecordCount(live);
    if (writeNow)
      table_->FlushChanges(false, false, true, false, false);
    else
      table_->FlushChangesOrKeep();
  } catch (...) {
    EndWrite();
    throw;
  }
  EndWrite();
  SaveChangeCounters();
}

// ---- Visible records --------------------------------------------------------------------

void TDataCursor::ScanDeletedKeys(TRecordsBitmap& bitmap, bool& restart) {
  restart = false;
  bitmap.ClearAll();
  TIndexFile& f = table_->IndexFile();
  DeletedSlotCursor c(this);
  const std::uint8_t low[kDeletedKeySize] = {1, 0, 0, 0, 0};
  const std::uint8_t high[kDeletedKeySize] = {1, 0xFF, 0xFF, 0xFF, 0xFF};
  TPage* page = nullptr;
  const Descent d = DescendToLeaf(f, c, page, [&](TPage& p) {
    int pos = 0;
    p.FindLowerBound(c, low, pos);
    return pos;
  });
  if (d == Descent::Empty) return;
  if (d == Descent::Retry) {
    restart = true;
    return;
  }
  int pos = 0;
  try {
    page->FindLowerBound(c, low, pos);
  } catch (...) {
    Unpin(f, page);
    throw;
  }
  restart = index_walk::AddKeyRangeToBitmap(f, c, page, pos, low, high, kDeletedKeySize, PageCountLimit(),
                                            bitmap);
}

void TDataCursor::BuildLiveRecords() {
  for (int attempt = 0; attempt < kMaxRestarts; ++attempt) {
    const std::int32_t records = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(table_->GetPhysicalRecordCount(), 0, kMaxRecordNumber));
    visibleRecords_->SetRecordCount(records);
    liveRecords_->SetRecordCount(records);
    if (records == 0) return;
    if (table_->GetRecordCount() == records) {
      // Built so already (an earlier step of the same open): nothing to set.
      if (!liveRecords_->AllSet()) liveRecords_->SetAll();
      return;
    }
    // Another cursor's walk of the same keys, kept by the table, serves
    // while nothing changed the table since that it did not follow.
    if (table_->CopyLiveRecords(*liveRecords_)) return;
    bool restart = false;
    ScanDeletedKeys(*liveRecords_, restart);
    if (!restart) {
      // The deleted-slot keys and the data file's count must name the same
      // deleted slots: a key that lost its mark would bring its record back.
      if (liveRecords_->CountSet() != records - table_->GetRecordCount()) Raise(KORVAX_HEADERCORRUPT);
      liveRecords_->Invert();
      table_->KeepLiveRecords(*liveRecords_);
      return;
    }
  }
  Raise(KORVAX_LOCKTIMEOUT);
}

void TDataCursor::ComputeRangeBounds() {
  rangeFirst_ = 1;
  rangeLast_ = table_ ? table_->GetRecordCount() : 0;
  // A page read below may re-synchronise the cursor, which recomputes the
  // bounds itself: the outer computation goes on afterwards.
  if (!table_ || !rangeActive_ || IsNaturalOrder() || computingRange_) return;
  computingRange_ = true;
  try {
    const std::int32_t first = CountKeysBelow(rangeLow_.data(), false) + 1;
    const std::int32_t last = CountKeysBelow(rangeHigh_.data(), true);
    rangeFirst_ = first;
    rangeLast_ = std::max(last, first - 1);
  } catch (...) {
    computingRange_ = false;
    throw;
  }
  computingRange_ = false;
}

std::int32_t TDataCursor::CountKeysBelow(const std::uint8_t* key, bool inclusive) {
  TIndexFile& f = table_->IndexFile();
  // Whether an entry's key lies below the bound.
  const auto below = [&](const std::uint8_t* k) {
    const int c = CompareKeys(k, key, keySize_);
    return inclusive ? c <= 0 : c < 0;
  };
  for (int attempt = 0; attempt < kMaxRestarts; ++attempt) {
    if (noKeyCounts_) {
      // Without key counts the leaves are counted one by one.
      LeafSpot spot;
      const Walk w = DescendToEdge(false, spot);
      if (w == Walk::Retry) continue;
      if (w == Walk::Empty) return 0;
      std::int32_t count = 0;
      int hops = 0;
      bool retry = false;
      try {
        for (;;) {
          int i = 1;
          while (i <= spot.page->DecodedCount() && below(spot.page->GetEntryKey(i))) ++i, ++count;
          if (i <= spot.page->DecodedCount()) break;
          const LeafStep s = StepToSibling(f, *this, spot.page, true, hops, PageCountLimit());
          if (s == LeafStep::Retry) retry = true;
          if (s != LeafStep::Moved) break;
        }
      } catch (...) {
        Unpin(f, spot.page);
        throw;
      }
      Unpin(f, spot.page);
      if (retry) continue;
      return count;
    }
    std::int32_t count = 0;
    TPage* leaf = nullptr;
    const Descent d = DescendToLeaf(f, *this, leaf, [&](TPage& p) {
      int pos = 1;
      while (pos < p.DecodedCount() && below(p.GetEntryKey(pos + 1))) ++pos;
      count += static_cast<std::int32_t>(p.CountKeysBefore(pos));
      return pos;
    });
    if (d == Descent::Retry) continue;
    if (d == Descent::Empty) return 0;
    try {
      for (int i = 1; i <= leaf->DecodedCount() && below(leaf->GetEntryKey(i)); ++i) ++count;
    } catch (...) {
      Unpin(f, leaf);
      throw;
    }
    Unpin(f, leaf);
    return count;
  }
  Raise(KORVAX_LOCKTIMEOUT);
}

TDataCursor::Walk TDataCursor::DescendToBound(const std::uint8_t* key, bool upper, LeafSpot& spot) {
  TIndexFile& f = table_->IndexFile();
  spot.sequence = 1;
  // Lower bound: the child of the last entry before the key (the first
  // entry not before it may be the next child's first); upper bound: the
  // child of the last entry not after it.
  const auto chosen = [&](const std::uint8_t* k) {
    const int c = CompareKeys(k, key, keySize_);
    return upper ? c <= 0 : c < 0;
  };
  const Descent d = DescendToLeaf(f, *this, spot.page, [&](TPage& p) {
    int pos = 1;
    while (pos < p.DecodedCount() && chosen(p.GetEntryKey(pos + 1))) ++pos;
    spot.sequence += static_cast<std::int32_t>(p.CountKeysBefore(pos));
    return pos;
  });
  if (d == Descent::Retry) return Walk::Retry;
  if (d == Descent::Empty) return Walk::Empty;
  try {
    const int count = spot.page->DecodedCount();
    if (upper) {
      int pos = 0;
      while (pos < count && chosen(spot.page->GetEntryKey(pos + 1))) ++pos;
      if (pos == 0) {
        Unpin(f, spot.page);
        return Walk::Empty;
      }
      spot.entry = pos;
      spot.sequence += pos - 1;
      return Walk::Done;
    }
    int pos = 1;
    while (pos <= count && chosen(spot.page->GetEntryKey(pos))) ++pos;
    if (pos <= count) {
      spot.entry = pos;
      spot.sequence += pos - 1;
      return Walk::Done;
    }
    // Every key of this leaf lies before the bound: the next leaf's first.
    int hops = 0;
    const LeafStep s = StepToSibling(f, *this, spot.page, true, hops, PageCountLimit());
    if (s == LeafStep::Retry) return Walk::Retry;
    if (s == LeafStep::NoMore) {
      Unpin(f, spot.page);
      return Walk::Empty;
    }
    spot.entry = 1;
    spot.sequence += count;
    return Walk::Done;
  } catch (...) {
    Unpin(f, spot.page);
    throw;
  }
}

void TDataCursor::FreeIndexPages(std::uint32_t number, int depth) {
  TIndexFile& f = table_->IndexFile();
  if (depth > kMaxIndexDepth) f.RaiseError(KORVAX_INDEXCORRUPT, indexName_);
  TPage* page = nullptr;
  if (!FetchPage(f, *this, number, page) || !page) f.RaiseError(KORVAX_INDEXCORRUPT, indexName_);
  try {
    if (page->IsNode()) {
      std::vector<std::uint32_t> children;
      for (int i = 1; i <= page->DecodedCount(); ++i) children.push_back(page->GetEntryValue(i));
      Unpin(f, page);
      for (std::uint32_t child : children) FreeIndexPages(child, depth + 1);
      if (!FetchPage(f, *this, number, page) || !page) f.RaiseError(KORVAX_INDEXCORRUPT, indexName_);
    }
    f.FreePage(*this, page);
  } catch (...) {
    Unpin(f, page);
    throw;
  }
  Unpin(f, page);
}

void TDataCursor::RefreshPositionState() {
  if (!table_) return;
  ComputeRangeBounds();
  if (!IsNaturalOrder() && !useBitmap_) return;
  if (!filters_.empty() || rangeActive_) {
    ApplyAllFilters();
    BuildVisibleRecords();
    return;
  }
  BuildLiveRecords();
  visibleRecords_->Assign(*liveRecords_);
  filteredCount_ = visibleRecords_->RecordCount() == 0 ? 0 : table_->GetRecordCount();
}

// ---- Positions ------------------------------------------------------------------------------

void TDataCursor::ClearPosition() {
  position_ = 0;
  atBeginning_ = atEnd_ = true;
  if (currentPage_) currentPage_->Clear();
  currentEntry_ = 0;
  currentRecordNumber_ = 0;
}

void TDataCursor::SnapToVisible() {
  if (GetRecordCount() == 0) return ClearPosition();
  std::int32_t counter = 0;
  std::int32_t at = currentRecordNumber_ - 1;
  if (visibleRecords_->FindNext(at, 1, counter)) {
    currentRecordNumber_ = at;
    return;
  }
  at = currentRecordNumber_ + 1;
  if (visibleRecords_->FindPrior(at, 1, counter)) {
    currentRecordNumber_ = at;
    return;
  }
  ClearPosition();
}

void TDataCursor::GoToRecordNumber(std::int32_t r) {
  if (IsRemote()) RaiseNotRemote();
  if (r == 0) return;
  atBeginning_ = atEnd_ = false;
  const std::int32_t records = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(table_->GetPhysicalRecordCount(), 0, kMaxRecordNumber));
  r = std::clamp(r, 1, std::max(records, 1));
  currentRecordNumber_ = r;
  SnapToVisible();
  if (currentRecordNumber_ != 0)
    position_ = visibleRecords_->CountSetBefore(currentRecordNumber_) + 1;
}

std::int32_t TDataCursor::PageCountLimit() const {
  const int slot = IndexNumber < kIndexSlotCount ? IndexNumber : kSysDeletedSlot;
  return std::max(table_->IndexFile().GetNextPageNumber(slot), 1);
}

void TDataCursor::Commit(LeafSpot& spot) {
  currentPage_->Assign(*spot.page);
  currentEntry_ = spot.entry;
  position_ = spot.sequence;
  Unpin(table_->IndexFile(), spot.page);
}

TDataCursor::Walk TDataCursor::DescendToEdge(bool last, LeafSpot& spot) {
  TIndexFile& f = table_->IndexFile();
  spot.sequence = 1;
  const Descent d = DescendToLeaf(f, *this, spot.page, [&](TPage& p) {
    int pos = 1;
    if (last) p.LastEntryPosition(spot.sequence, pos);
    return pos;
  });
  if (d == Descent::Retry) return Walk::Retry;
  if (d == Descent::Empty) return Walk::Empty;
  if (last)
    spot.page->LastEntryPosition(spot.sequence, spot.entry);
  else
    spot.entry = 1;
  return Walk::Done;
}

TDataCursor::Walk TDataCursor::DescendToKey(const std::uint8_t* key, bool nearest, LeafSpot& spot,
                                            bool& exact) {
  TIndexFile& f = table_->IndexFile();
  spot.sequence = 1;
  exact = false;
  const Descent d = DescendToLeaf(f, *this, spot.page, [&](TPage& p) {
    int pos = 0;
    p.FindKeyPosition(*this, key, nearest, pos, spot.sequence);
    return pos;
  });
  if (d == Descent::Retry) return Walk::Retry;
  if (d == Descent::Empty) return Walk::Empty;
  try {
    exact = spot.page->FindKeyPosition(*this, key, nearest, spot.entry, spot.sequence);
  } catch (...) {
    Unpin(f, spot.page);
    throw;
  }
  spot.entry = std::clamp<int>(spot.entry, 1, spot.page->DecodedCount());
  return Walk::Done;
}

TDataCursor::Walk TDataCursor::DescendToSequence(std::int32_t wanted, LeafSpot& spot) {
  TIndexFile& f = table_->IndexFile();
  spot.sequence = 1;
  const Descent d = DescendToLeaf(f, *this, spot.page, [&](TPage& p) {
    const int count = p.DecodedCount();
    for (int i = 1; i < count; ++i) {
      const std::int64_t keys = p.GetEntryKeyCount(i);
      if (spot.sequence + keys > wanted) return i;
      spot.sequence += static_cast<std::int32_t>(keys);
    }
    return count;
  });
  if (d == Descent::Retry) return Walk::Retry;
  if (d == Descent::Empty) return Walk::Empty;
  spot.entry = std::clamp<std::int32_t>(wanted - spot.sequence + 1, 1, spot.page->DecodedCount());
  spot.sequence += spot.entry - 1;
  return Walk::Done;
}

void TDataCursor::GoToEdge(bool last) {
  landedSide_ = 0;
  if (GetRecordCount() == 0) return ClearPosition();
  if (IsNaturalOrder()) {
    atBeginning_ = atEnd_ = false;
    bool found = false;
    if (last) {
      position_ = GetRecordCount() + 1;
      currentRecordNumber_ = visibleRecords_->RecordCount() + 1;
      found = visibleRecords_->FindPrior(currentRecordNumber_, 1, position_);
    } else {
      position_ = 0;
      currentRecordNumber_ = 0;
      found = visibleRecords_->FindNext(currentRecordNumber_, 1, position_);
    }
    if (!found) ClearPosition();
    return;
  }
  for (int attempt = 0; attempt < kMaxRestarts; ++attempt) {
    LeafSpot spot;
    const Walk w = rangeActive_ ? DescendToBound(last ? rangeHigh_.data() : rangeLow_.data(), last, spot)
                                : DescendToEdge(last, spot);
    if (w == Walk::Retry) continue;
    if (w == Walk::Empty) return ClearPosition();
    if (useBitmap_) {
      const Walk v = SkipToVisible(spot, !last);
      if (v == Walk::Retry) continue;
      if (v == Walk::Empty) {
        Unpin(table_->IndexFile(), spot.page);
        return ClearPosition();
      }
    }
    Commit(spot);
    atBeginning_ = atEnd_ = false;
    return;
  }
  Raise(KORVAX_LOCKTIMEOUT);
}

// One attempt at moving n entries in index order from the current entry;
// false when a page read found a change (the cursor has been re-synchronised
// and nothing of this attempt was kept).
bool TDataCursor::MoveByOnce(std::int32_t n) {
  TIndexFile& f = table_->IndexFile();
  LeafSpot spot;
  if (!FetchPage(f, *this, currentPage_->PageNumber, spot.page)) return false;
  const int limit = PageCountLimit();
  int hops = 0;
  bool atBeginning = atBeginning_;
  bool atEnd = atEnd_;
  try {
    if (!spot.page->IsLeaf() || spot.page->DecodedCount() == 0) f.RaiseError(KORVAX_INDEXCORRUPT);
    spot.entry = std::clamp<int>(currentEntry_, 1, spot.page->DecodedCount());
    spot.sequence = position_;
    const bool forward = n > 0;
    // The range's end: by sequence number, or by key where the index keeps
    // no key counts (and so no sequence numbers).
    const bool byKey = rangeActive_ && noKeyCounts_;
    const auto beyond = [&](const std::uint8_t* k) {
      return forward ? CompareKeys(k, rangeHigh_.data(), keySize_) > 0
                     : CompareKeys(k, rangeLow_.data(), keySize_) < 0;
    };
    for (std::int64_t steps = forward ? n : -static_cast<std::int64_t>(n); steps > 0; --steps) {
      if (rangeActive_ && !byKey && (forward ? spot.sequence >= rangeLast_ : spot.sequence <= rangeFirst_)) {
        atEnd = forward;
        atBeginning = !forward;
        break;
      }
      if (forward ? spot.entry < spot.page->DecodedCount() : spot.entry > 1) {
        if (byKey && beyond(spot.page->GetEntryKey(spot.entry + (forward ? 1 : -1)))) {
          atEnd = forward;
          atBeginning = !forward;
          break;
        }
        spot.entry += forward ? 1 : -1;
      } else {
        const std::uint32_t from = spot.page->PageNumber;
        const int fromEntry = spot.entry;
        const LeafStep s = StepToSibling(f, *this, spot.page, forward, hops, limit);
        if (s == LeafStep::Retry) return false;
        if (s == LeafStep::NoMore) {
          atEnd = forward;
          atBeginning = !forward;
          break;
        }
        spot.entry = forward ? 1 : spot.page->DecodedCount();
        if (byKey && beyond(spot.page->GetEntryKey(spot.entry))) {
          // Back to the leaf of the range's last entry.
          Unpin(f, spot.page);
          if (!FetchPage(f, *this, from, spot.page)) return false;
          spot.entry = std::clamp(fromEntry, 1, std::max<int>(spot.page->DecodedCount(), 1));
          atEnd = forward;
          atBeginning = !forward;
          break;
        }
      }
      spot.sequence += forward ? 1 : -1;
      atBeginning = atEnd = false;
      // Entries of records that are not visible do not count as steps.
      if (useBitmap_ && !visibleRecords_->IsSet(static_cast<std::int32_t>(spot.page->GetEntryValue(spot.entry))))
        ++steps;
    }
    if (useBitmap_ && !visibleRecords_->IsSet(static_cast<std::int32_t>(spot.page->GetEntryValue(spot.entry)))) {
      // Ran off an end over hidden entries: back to the nearest visible one.
      const Walk v = SkipToVisible(spot, !forward);
      if (v == Walk::Retry) return false;
      if (v == Walk::Empty) {
        Unpin(f, spot.page);
        ClearPosition();
        return true;
      }
    }
  } catch (...) {
    Unpin(f, spot.page);
    throw;
  }
  Commit(spot);
  atBeginning_ = atBeginning;
  atEnd_ = atEnd;
  return true;
}

void TDataCursor::MoveBy(std::int32_t n) {
  for (int attempt = 0; attempt < kMaxRestarts; ++attempt) {
    // After a re-synchronisation that found the cursor's record gone, the
    // record it now stands on is the first step in that direction.
    if (n > 0 && landedSide_ > 0) --n;
    if (n < 0 && landedSide_ < 0) ++n;
    landedSide_ = 0;
    if (n == 0) {
      atBeginning_ = atEnd_ = false;
      return;
    }
    if (GetRecordCount() == 0) return ClearPosition();
    if (IsNaturalOrder()) {
      if (n == 1) {
        // The common step of a scan.
        if (const std::int32_t next = visibleRecords_->NextSet(currentRecordNumber_)) {
          currentRecordNumber_ = next;
          ++position_;
          atBeginning_ = atEnd_ = false;
        } else {
          atEnd_ = true;
          atBeginning_ = false;
        }
        return;
      }
      if (n > 0 ? visibleRecords_->FindNext(currentRecordNumber_, n, position_)
                : visibleRecords_->FindPrior(currentRecordNumber_, -n, position_)) {
        atBeginning_ = atEnd_ = false;
      } else {
        atEnd_ = n > 0;
        atBeginning_ = n < 0;
      }
      return;
    }
    if (!currentPage_ || currentPage_->PageNumber == 0) return n > 0 ? GoToFirst() : GoToLast();
    if (MoveByOnce(n)) return;
    // Another process changed the table: the cursor stands where its
    // bookmark now leads, and the move goes on from there.
  }
  Raise(KORVAX_LOCKTIMEOUT);
}

void TDataCursor::GoToSequenceNumber(std::int32_t n) {
  landedSide_ = 0;
  if (GetRecordCount() == 0) return ClearPosition();
  if (IsNaturalOrder()) {
    if (n < 1) {
      GoToFirst();
      atBeginning_ = true;
      return;
    }
    atBeginning_ = atEnd_ = false;
    position_ = 0;
    currentRecordNumber_ = 0;
    if (!visibleRecords_->FindNext(currentRecordNumber_, n, position_)) {
      if (currentRecordNumber_ == 0) return ClearPosition();
      atEnd_ = true;
    }
    return;
  }
  for (int attempt = 0; attempt < kMaxRestarts; ++attempt) {
    GoToFirst();
    if (position_ == 0) return;
    if (n < position_ - rangeFirst_ + 1) {
      atBeginning_ = true;
      return;
    }
    GoToLast();
    if (n > position_ - rangeFirst_ + 1) {
      atEnd_ = true;
      return;
    }
    if (noKeyCounts_) {
      // Without key counts the nodes cannot say where an entry lies.
      GoToFirst();
      MoveBy(n - 1);
      return;
    }
    LeafSpot spot;
    const Walk w = DescendToSequence(rangeFirst_ + n - 1, spot);
    if (w == Walk::Retry) continue;
    if (w == Walk::Empty) return ClearPosition();
    Commit(spot);
    atBeginning_ = atEnd_ = false;
    if (useBitmap_ && !visibleRecords_->IsSet(GetCurrentRecordNumber())) {
      MoveBy(1);
      if (atEnd_) {
        MoveBy(-1);
        atEnd_ = true;
      }
    }
    return;
  }
  Raise(KORVAX_LOCKTIMEOUT);
}

bool TDataCursor::SeekKey(const std::uint8_t* key, bool nearest, bool keepMarkers) {
  RequireOpen();
  if (IsRemote()) RaiseNotRemote();
  if (IsNaturalOrder()) return false;
  if (GetRecordCount() == 0) {
    ClearPosition();
    return false;
  }
  const bool wasAtBeginning = atBeginning_;
  const bool wasAtEnd = atEnd_;
  if (rangeActive_ && (CompareKeys(key, rangeLow_.data(), keySize_) < 0 ||
                       CompareKeys(key, rangeHigh_.data(), keySize_) > 0)) {
    // Outside the range: the range's nearest end.
    GoToEdge(CompareKeys(key, rangeHigh_.data(), keySize_) > 0);
    return false;
  }
  TIndexFile& f = table_->IndexFile();
  bool exact = false;
  bool done = false;
  for (int attempt = 0; attempt < kMaxRestarts && !done; ++attempt) {
    LeafSpot spot;
    const Walk w = DescendToKey(key, nearest, spot, exact);
    if (w == Walk::Retry) continue;
    if (w == Walk::Empty) {
      ClearPosition();
      return false;
    }
    if (!exact && !nearest) {
      Unpin(f, spot.page);
      return false;
    }
    bool ranOff = false;
    if (!exact && spot.entry == spot.page->DecodedCount() &&
        CompareKeys(spot.page->GetEntryKey(spot.entry), key, keySize_) < 0) {
      int hops = 0;
      const LeafStep s = StepToSibling(f, *this, spot.page, true, hops, PageCountLimit());
      if (s == LeafStep::Retry) continue;
      if (s == LeafStep::Moved) {
        spot.entry = 1;
        ++spot.sequence;
      } else {
        ranOff = true;
      }
    }
    Commit(spot);
    atBeginning_ = false;
    atEnd_ = ranOff;
    done = true;
  }
  if (!done) Raise(KORVAX_LOCKTIMEOUT);
  const auto pastRange = [&] {
    if (!noKeyCounts_) return position_ > rangeLast_;
    std::vector<std::uint8_t> now(kKeyBufferSize, 0);
    GetCurrentKey(now.data());
    return CompareKeys(now.data(), rangeHigh_.data(), keySize_) > 0;
  };
  if (rangeActive_ && !exact && (atEnd_ || pastRange())) {
    // Nothing of the range follows the key.
    GoToEdge(true);
    atEnd_ = true;
  }
  if (keepMarkers) {
    const bool first = rangeActive_ ? position_ <= rangeFirst_
                                    : currentEntry_ == 1 && currentPage_->PriorPage == 0;
    const bool last = rangeActive_ ? position_ >= rangeLast_
                                   : currentEntry_ == currentPage_->DecodedCount() &&
                                         currentPage_->NextPage == 0;
    atBeginning_ = wasAtBeginning && first;
    atEnd_ = wasAtEnd && last;
  }
  return exact;
}

// ---- Records --------------------------------------------------------------------------------

void TDataCursor::LoadCurrentRecord(std::uint8_t direction) {
  std::int32_t number = GetCurrentRecordNumber();
  if (number > 0 && (deferLoad_ || number == pendingRecord_)) {
    loadDirection_ = direction;
    pendingRecord_ = number;
    return;
  }
  pendingRecord_ = 0;
  if (number > 0) {
    loadDirection_ = direction;
    // A record the cache or the read window holds is copied straight from
    // there: no read, so no synchronisation, as GetRecord would do it.
    std::int32_t size = 0;
    if (const std::uint8_t* image = table_->DataFile().ImageAtHand(number, size)) {
      TakeCurrentImage(image, static_cast<std::size_t>(size));
      EvaluateComputedFields(currentImage_.data());
      return;
    }
    TRecord* record = nullptr;
    bool got = table_->GetRecord(this, number, record, direction, true, true);
    if (!got) {
      // The cursor was moved back to its bookmark: read what it stands on now.
      number = GetCurrentRecordNumber();
      got = number > 0 && table_->GetRecord(nullptr, number, record, direction, false, true);
    }
    if (got && record) {
      TakeCurrentImage(record->Data(), record->Size());
      table_->ReleaseRecord(record);
      EvaluateComputedFields(currentImage_.data());
      return;
    }
  }
  std::fill(currentImage_.begin(), currentImage_.end(), 0);
}

void TDataCursor::LoadPendingRecord() {
  // Loaded as the load left to now would have been: the cursor has not moved
  // since (every move loads or replaces the buffer, and the operations that
  // read it after moving load it first), inside a read bracket, where a
  // change by another process seen on the way repositions the cursor and
  // loads the record it then stands on.
  const std::int32_t number = pendingRecord_;
  const bool defer = deferLoad_;
  deferLoad_ = false;
  const auto load = [&] {
    // A re-synchronisation at the bracket's start that moved the cursor
    // has loaded the record it moved to.
    if (pendingRecord_ == 0) return;
    pendingRecord_ = 0;
    if (GetCurrentRecordNumber() == number) return LoadCurrentRecord(loadDirection_);
    // Moved without a load (no operation does so): the buffer still gets
    // the record the cursor stood on.
    TRecord* record = nullptr;
    // A change seen on the way moved the cursor: the record it now stands on.
    if (!table_->GetRecord(this, number, record, loadDirection_)) return LoadCurrentRecord(loadDirection_);
    if (record) {
      TakeCurrentImage(record->Data(), record->Size());
      table_->ReleaseRecord(record);
      EvaluateComputedFields(currentImage_.data());
    } else {
      std::fill(ReplaceCurrentImage().begin(), currentImage_.end(), 0);
    }
  };
  try {
    if (readBrackets_ > 0 || !table_)
      load();
    else
      InReadBracket(*this, load);
  } catch (...) {
    deferLoad_ = defer;
    // A read that failed leaves the record to the next use.
    if (number == GetCurrentRecordNumber()) pendingRecord_ = number;
    throw;
  }
  deferLoad_ = defer;
}

void TDataCursor::TakeCurrentImage(const std::uint8_t* image, std::size_t size) {
  std::vector<std::uint8_t>& current = ReplaceCurrentImage();
  const std::size_t n = std::min(size, current.size());
  std::memcpy(current.data(), image, n);
  std::fill(current.begin() + static_cast<std::ptrdiff_t>(n), current.end(), 0);
}

void TDataCursor::First() {
  if (IsRemote()) return RemoteMove(REQUEST_SETTOBEGIN, nullptr);
  InReadBracket(*this, [&] {
    GoToFirst();
    MoveBy(-1);
    LoadCurrentRecord(kReadForward);
  });
}

void TDataCursor::Last() {
  if (IsRemote()) return RemoteMove(REQUEST_SETTOEND, nullptr);
  InReadBracket(*this, [&] {
    GoToLast();
    MoveBy(1);
    LoadCurrentRecord(kReadBackward);
  });
}

EngineErrorCode TDataCursor::NextRecordStep(std::uint8_t* buffer) {
  if (atBeginning_)
    GoToFirst();
  else
    MoveBy(1);
  if (atEnd_) {
    if (buffer) std::memset(buffer, 0, recordBufferSize_);
    return KORVAX_EOF;
  }
  LoadCurrentRecord(kReadForward);
  if (buffer) std::memcpy(buffer, CurrentImage().data(), recordBufferSize_);
  return 0;
}

EngineErrorCode TDataCursor::GetNextRecord(std::uint8_t* buffer) {
  if (IsRemote()) return RemoteNextOrPrior(REQUEST_GETNEXTRECORD, buffer);
  EngineErrorCode code = 0;
  InReadBracket(*this, [&] { code = NextRecordStep(buffer); });
  return code;
}

EngineErrorCode TDataCursor::GetPriorRecord(std::uint8_t* buffer) {
  if (IsRemote()) return RemoteNextOrPrior(REQUEST_GETPRIORRECORD, buffer);
  EngineErrorCode code = 0;
  InReadBracket(*this, [&] {
    if (atEnd_)
      GoToLast();
    else
      MoveBy(-1);
    if (atBeginning_) {
      code = KORVAX_BOF;
      if (buffer) std::memset(buffer, 0, recordBufferSize_);
      return;
    }
    LoadCurrentRecord(kReadBackward);
    if (buffer) std::memcpy(buffer, CurrentImage().data(), recordBufferSize_);
  });
  return code;
}

EngineErrorCode TDataCursor::ReadRecordBlock(std::int32_t& count, std::uint8_t* buffer) {
  if (IsRemote()) return RemoteReadRecordBlock(count, buffer);
  const std::int32_t wanted = count;
  count = 0;
  EngineErrorCode code = 0;
  // One read bracket for the block: the table's read lock, once a read of
  // the file has taken it, is held to the end of the block, and nothing
  // can change the table meanwhile.
  InReadBracket(*this, [&] {
    while (count < wanted) {
      code = NextRecordStep(buffer ? buffer + static_cast<std::size_t>(count) * recordBufferSize_ : nullptr);
      if (code != 0) break;
      ++count;
    }
  });
  return code;
}

EngineErrorCode TDataCursor::GetNextRecordPassing(std::uint8_t* buffer, std::int32_t limit,
                                                  bool (*test)(void* userData, const std::uint8_t* record),
                                                  void* userData, std::int32_t& passed) {
  passed = 0;
  if (IsRemote()) RaiseNotRemote();
  // Records stepped under one read bracket, as a block of ReadRecordBlock.
  constexpr int kBracketRecords = 1024;
  EngineErrorCode code = 0;
  bool done = false;
  while (!done) {
    InReadBracket(*this, [&] {
      // Whether CurrentRecord holds the record the cursor stands on.
      bool loaded = true;
      for (int k = 0; k < kBracketRecords; ++k) {
        if (atBeginning_)
          GoToFirst();
        else
          MoveBy(1);
        if (atEnd_) {
          // The last record's image, as a step-by-step walk leaves it.
          if (!loaded) LoadCurrentRecord(kReadForward);
          if (buffer) std::memset(buffer, 0, recordBufferSize_);
          code = KORVAX_EOF;
          done = true;
          return;
        }
        bool tested = passed + 1 >= limit;
        if (!tested && !hasComputedFields_) {
          std::int32_t size = 0;
          const std::uint8_t* image = table_->DataFile().ImageAtHand(GetCurrentRecordNumber(), size);
          if (image != nullptr && static_cast<std::size_t>(size) >= recordBufferSize_) {
            if (!test(userData, image)) {
              ++passed;
              loaded = false;
              continue;
            }
            // The image just tested is the record's: taken from there, as
            // LoadCurrentRecord would (no computed fields to evaluate).
            loadDirection_ = kReadForward;
            TakeCurrentImage(image, static_cast<std::size_t>(size));
            if (buffer) std::memcpy(buffer, CurrentImage().data(), recordBufferSize_);
            done = true;
            return;
          }
        }
        LoadCurrentRecord(kReadForward);
        loaded = true;
        if (!tested && !test(userData, CurrentImage().data())) {
          ++passed;
          continue;
        }
        if (buffer) std::memcpy(buffer, CurrentImage().data(), recordBufferSize_);
        done = true;
        return;
      }
      if (!loaded) LoadCurrentRecord(kReadForward);
    });
  }
  return code;
}

const std::uint8_t* TDataCursor::StoredImage(std::int32_t number, bool inPlace, std::int32_t& size,
                                             TRecord*& pinned) {
  pinned = nullptr;
  if (inPlace)
    if (const std::uint8_t* image = table_->DataFile().ImageAtHand(number, size)) return image;
  if (!table_->GetRecord(this, number, pinned, kReadForward, false, true)) return nullptr;
  if (!pinned) Raise(KORVAX_FILECORRUPT);
  size = pinned->Size();
  return pinned->Data();
}

void TDataCursor::ScanVisibleRecords(bool (*visit)(void* userData, const std::uint8_t* record, std::int32_t number),
                                     void* userData) {
  RequireOpen();
  if (IsRemote()) RaiseNotRemote();
  if (!IsNaturalOrder()) Raise(KORVAX_INTERNALLIMIT);
  // Records visited under one read bracket, as a block of ReadRecordBlock.
  constexpr int kBracketRecords = 1024;
  std::vector<std::uint8_t> copy;
  std::int32_t n = 0;
  int restarts = 0;
  bool more = true;
  while (more) {
    InReadBracket(*this, [&] {
      for (int k = 0; k < kBracketRecords; ++k) {
        // The bracket's synchronisation may have rebuilt the visible records.
        const std::int32_t next = visibleRecords_->NextSet(n);
        if (next == 0) {
          more = false;
          return;
        }
        std::int32_t size = 0;
        TRecord* pinned = nullptr;
        // Computed fields are evaluated by functions that may read the
        // table: their copy is taken from a pinned record.
        const std::uint8_t* image = StoredImage(next, !hasComputedFields_, size, pinned);
        if (image == nullptr) {
          // Re-synchronised: the record after n as the table shows it now.
          if (++restarts > kMaxRestarts) Raise(KORVAX_LOCKTIMEOUT);
          return;
        }
        struct TPin {
          TDataCursor& cursor;
          TRecord*& record;
          ~TPin() {
            if (record) cursor.table_->ReleaseRecord(record);
          }
        } pin{*this, pinned};
        const std::uint8_t* record = image;
        if (static_cast<std::size_t>(size) < recordBufferSize_ || hasComputedFields_) {
          // A short image reads as zero past its bytes.
          copy.assign(recordBufferSize_, 0);
          std::memcpy(copy.data(), image, std::min<std::size_t>(static_cast<std::size_t>(size), recordBufferSize_));
          EvaluateComputedFields(copy.data());
          record = copy.data();
        }
        n = next;
        restarts = 0;
        if (!visit(userData, record, next)) {
          more = false;
          return;
        }
      }
    });
  }
}

void TDataCursor::SetToRecNo(std::int32_t n) {
  if (IsRemote()) return RemoteMove(REQUEST_SETTORECNO, &n);
  InReadBracket(*this, [&] {
    GoToSequenceNumber(n);
    LoadCurrentRecord(kReadForward);
  });
}

std::int32_t TDataCursor::GetRecNo() const {
  if (IsNaturalOrder() || IsRemote()) return position_;
  return position_ > 0 ? position_ - rangeFirst_ + 1 : 0;
}

std::int32_t TDataCursor::GetTotalRecordCount() const { return table_ ? table_->GetRecordCount() : 0; }

void TDataCursor::IncRecordCount() {
  RequireOpen();
  table_->IncRecordCount();
}

void TDataCursor::DecRecordCount() {
  RequireOpen();
  table_->DecRecordCount();
}

std::int32_t TDataCursor::GetReadAheadCount(std::int32_t maximum, std::uint8_t direction, bool wholeBlockWanted) const {
  if (maximum < 1) return 1;
  if (IsNaturalOrder()) {
    const std::int32_t r = currentRecordNumber_;
    if (r <= 0) return 1;
    // The block reaches the farthest visible record within the maximum, so
    // that a filtered scan reads the records it will visit next in one read
    // even where hidden records lie between them.
    // Where the record cache holds many blocks, the whole block is read
    // even when the filter shows none of the records after this one: a
    // sparse filter that is set again and again (a join's inner table,
    // looked up once per outer row) then finds its next records cached.
    // A read whose records are not cached (the read window) has no such
    // use for them.
    const bool wholeBlock = wholeBlockWanted && table_ && table_->DataFile().CacheLimit() / 8 >= maximum;
    const bool allVisible = wholeBlock || visibleRecords_->AllSet();
    std::int32_t n = 1;
    if (direction == kReadForward) {
      const std::int32_t count = visibleRecords_->RecordCount();
      if (allVisible) return std::max(std::min(maximum, count - r + 1), 1);
      // From visible record to visible record, a word at a time.
      for (std::int32_t k = visibleRecords_->NextSet(r); k != 0 && k - r < maximum; k = visibleRecords_->NextSet(k))
        n = k - r + 1;
    } else {
      if (allVisible) return std::min(maximum, r);
      for (std::int32_t k = visibleRecords_->PriorSet(r); k != 0 && r - k < maximum; k = visibleRecords_->PriorSet(k))
        n = r - k + 1;
    }
    return n;
  }
  if (!currentPage_ || currentPage_->PageNumber == 0 || currentEntry_ < 1 ||
      currentEntry_ > currentPage_->DecodedCount())
    return 1;
  return currentPage_->CountConsecutiveRecords(maximum, direction == kReadForward ? 1 : -1,
                                               currentEntry_);
}

std::int32_t TDataCursor::ReadAheadCount() const {
  if (!table_) return 1;
  return GetReadAheadCount(std::max(table_->DataFile().RecordsPerRead(), 1), loadDirection_);
}

std::int32_t TDataCursor::VisibleReadAheadCount() const {
  if (!table_) return 1;
  return GetReadAheadCount(std::max(table_->DataFile().RecordsPerRead(), 1), loadDirection_, false);
}

// ---- Bookmarks ------------------------------------------------------------------------------

std::vector<std::uint8_t> TDataCursor::GetBookmark() const {
  const THeldBookmark b = HoldBookmark();
  return std::vector<std::uint8_t>(b.Bytes.begin(), b.Bytes.begin() + static_cast<std::ptrdiff_t>(b.Size));
}

void TDataCursor::CopyBookmarkTo(std::uint8_t* out, std::size_t size) const {
  std::memset(out, 0, size);
  const THeldBookmark b = HoldBookmark();
  std::memcpy(out, b.Bytes.data(), std::min(size, b.Size));
}

TDataCursor::THeldBookmark TDataCursor::HoldBookmark() const {
  THeldBookmark b;
  if (IsNaturalOrder()) {
    std::memcpy(b.Bytes.data(), &currentRecordNumber_, 4);
    b.Size = 4;
    return b;
  }
  b.Size = keySize_;
  if (b.Size != 0) GetCurrentKey(b.Bytes.data());
  return b;
}

bool TDataCursor::SetToBookmark(const std::vector<std::uint8_t>& bookmark, bool keepState,
                                bool noCheck) {
  RequireOpen();
  if (IsRemote()) return RemoteSetToBookmark(bookmark, keepState, noCheck);
  return SetToBookmarkBytes(bookmark.data(), bookmark.size(), keepState, noCheck);
}

bool TDataCursor::SetToHeldBookmark(const THeldBookmark& bookmark, bool keepState, bool noCheck) {
  RequireOpen();
  if (IsRemote())
    return RemoteSetToBookmark(
        std::vector<std::uint8_t>(bookmark.Bytes.begin(), bookmark.Bytes.begin() + bookmark.Size),
        keepState, noCheck);
  return SetToBookmarkBytes(bookmark.Bytes.data(), bookmark.Size, keepState, noCheck);
}

bool TDataCursor::SetToBookmarkBytes(const std::uint8_t* bookmark, std::size_t size, bool keepState,
                                     bool noCheck) {
  if (!noCheck) BeginRead();
  bool result = false;
  try {
    const bool wasAtBeginning = atBeginning_;
    const bool wasAtEnd = atEnd_;
    int side = 0;
    if (IsNaturalOrder()) {
      std::int32_t r = 0;
      if (size >= 4) std::memcpy(&r, bookmark, 4);
      if (r != 0) GoToRecordNumber(r);
      if (r != 0 && currentRecordNumber_ != 0) side = Sign(currentRecordNumber_ - r);
    } else {
      std::array<std::uint8_t, kKeyBufferSize> key{};
      std::memcpy(key.data(), bookmark, std::min<std::size_t>(size, keySize_));
      SeekKey(key.data(), true, false);
      if (position_ != 0) {
        std::array<std::uint8_t, kKeyBufferSize> now;
        GetCurrentKey(now.data());
        side = CompareKeys(now.data(), key.data(), keySize_);
      }
    }
    if (keepState && position_ != 0) {
      // The cursor keeps standing before the first or after the last record
      // it stood at, and remembers on which side of its old record it landed
      // when that record went: the next move counts the record it now
      // stands on, so that none is passed over or delivered twice.
      atBeginning_ = wasAtBeginning;
      atEnd_ = wasAtEnd;
      landedSide_ = static_cast<std::int8_t>(side);
    } else {
      landedSide_ = 0;
    }
    LoadCurrentRecord(kReadForward);
    if (!keepState) {
      const THeldBookmark here = HoldBookmark();
      result = here.Size == size && (size == 0 || std::memcmp(here.Bytes.data(), bookmark, size) == 0);
    } else {
      result = true;
    }
  } catch (...) {
    if (!noCheck) EndRead();
    throw;
  }
  if (!noCheck) EndRead();
  return result;
}

}  // namespace korvax
