// TDataCursor: key searches (exact, nearest, on leading fields, on a prefix
// of a string field), key ranges, the index maintenance that record changes
// use, and adding and deleting indexes.  The index descents themselves are
// in data_cursor_navigation.cpp.
#include <algorithm>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/library/ascii_text.h"
#include "engine/table/cursor/data_cursor.h"

namespace korvax {

namespace {

constexpr int kDeletedKeyBytes = 5;
// "Sys Text" keys: 3 bytes, a 61-byte word (bytes 3 to 63), 4 bytes.
constexpr int kTextWordStart = 3;
// One past the last byte of the word, so the word's length is the difference of the two constants:
// 64 - 3 = 61.
constexpr int kTextWordEnd = 64;

bool SameIndexName(std::string_view a, std::string_view b) {
  // Case and surrounding blanks or control characters don't count, so " byname" finds "ByName".
  // The case folding is ASCII.
  return UpperAsciiText(TrimBlanksAndControls(a)) == UpperAsciiText(TrimBlanksAndControls(b));
}

// Runs f with index n selected, the cursor's index selected again on every
// way out.
template <class F>
void WithIndex(TDataCursor& c, std::uint8_t n, F&& f) {
  const std::uint8_t saved = c.IndexNumber;
  c.SelectIndex(n);
  try {
    f();
  } catch (...) {
    c.SelectIndex(saved);
    throw;
  }
  c.SelectIndex(saved);
}

}  // namespace

// ---- Key images ---------------------------------------------------------------------

void TDataCursor::FillKey(std::uint8_t* key, int length, bool high) const {
  // Record order has no key, so a size of 0 turns the fills below into no-ops.
  const int size = IsNaturalOrder() ? 0 : keySize_;
  const std::uint8_t plain = high ? 0xFF : 0x00;
  if (length < 0) length = 0;
  if (IndexNumber == kSysTextSlot) {
    // length counts a null byte plus characters, as KeyPrefixLength gives it, while the word
    // starts at byte 3; hence the + 2. A four-character prefix has length 5, so bytes 3 to 6 stay
    // and 7 to 63 are filled. The check on the next line keeps the fill from running backwards
    // when the prefix reaches past the word.
    const int from = std::max(length + 2, kTextWordStart);
    if (length + 2 <= kTextWordEnd)
      std::fill(key + from, key + kTextWordEnd, high ? charMap_[255] : charMap_[0]);
    if (size > kTextWordEnd) std::fill(key + kTextWordEnd, key + size, plain);
    return;
  }
  // Without a language the key compares as plain bytes, so one fill value serves the whole tail,
  // whatever the fields are.
  if (localeId_ == 0 || IndexNumber == kSysDeletedSlot) {
    if (length < size) std::fill(key + length, key + size, plain);
    return;
  }
  int offset = 0;
  // Walks the fields by their place in the key, each taking a null byte plus its key length.
  // Fields that end within length are left as given, and the one that length cuts through is
  // filled from there on.
  for (int i = 0; i < indexFieldCount_ && offset < size; ++i) {
    const TFieldDefinition& def = indexFields_[i];
    const int end = std::min(offset + GetFieldKeyLength(def) + 1, size);
    if (end > length) {
      // A field marked descending on its own compares in reverse here
      // (its bytes are not inverted with a language): its low end is the
      // high end of its values.
      const bool fieldHigh = high != (fieldDescending_[i] && !descending_);
      // In an ascending index, a low fill gives a field marked descending 0xFF and its neighbours
      // 0x00. When the whole index is descending no field is flipped here, because the callers
      // have already swapped high for it.
      const std::uint8_t fieldPlain = fieldHigh ? 0xFF : 0x00;
      int from = std::max(length, offset);
      if (def.DataType == ftString) {
        // The null byte keeps its byte order, so that a blank value lies
        // inside an open bound.
        if (from == offset) key[from++] = fieldPlain;
        if (from < end) std::fill(key + from, key + end, fieldHigh ? charMap_[255] : charMap_[0]);
      } else {
        std::fill(key + from, key + end, fieldPlain);
      }
    }
    offset = end;
  }
  // What follows the fields is the record id of an index that is not unique. With fields of 4 and
  // 10 key bytes and a key size of 20, the fields end at 16 and bytes 16 to 19 are filled here.
  if (std::max(offset, length) < size) std::fill(key + std::max(offset, length), key + size, plain);
}

void TDataCursor::FillKeyLow(std::uint8_t* key, int length) const { FillKey(key, length, false); }

void TDataCursor::FillKeyHigh(std::uint8_t* key, int length) const { FillKey(key, length, true); }

// Gives the number of leading key bytes that a search on some whole fields, plus a prefix of the
// next one, has to match. With key lengths 4 and 20, one field gives 5, and one field with a
// three-character prefix gives 5 + 3 + 1 = 9.
int TDataCursor::KeyPrefixLength(int fields, int prefixChars) const {
  fields = std::clamp(fields, 0, static_cast<int>(indexFieldCount_));
  int length = 0;
  for (int i = 0; i < fields; ++i) length += GetFieldKeyLength(indexFields_[i]) + 1;
  // The prefix belongs to the field after the whole ones, so it is ignored when every field is
  // already whole. It is cut to that field's key length.
  if (prefixChars > 0 && fields < indexFieldCount_)
    length += std::min(prefixChars, GetFieldKeyLength(indexFields_[fields])) + 1;
  return std::min(length, static_cast<int>(keySize_));
}

// ---- Searches -----------------------------------------------------------------------

bool TDataCursor::FindKey(bool isKeyImage, const std::uint8_t* keyOrRecord, int fieldCount,
                          bool nearest, int prefixChars, std::uint8_t* result) {
  RequireOpen();
  // No key or no index counts as not found, and the cursor stays where it is.
  if (!keyOrRecord || IsNaturalOrder()) return false;
  if (IsRemote()) return RemoteFindKey(isKeyImage, keyOrRecord, fieldCount, nearest, prefixChars, result);
  bool found = false;
  InReadBracket(*this, [&] {
    std::vector<std::uint8_t> key(kKeyBufferSize, 0);
    // A key image must supply keySize_ bytes even for a partial search; the bytes past the
    // searched part are overwritten below.
    if (isKeyImage)
      std::memcpy(key.data(), keyOrRecord, keySize_);
    else
      BuildKey(keyOrRecord, key.data());
    // A key that is partial, or that ends in a record id, can't be matched whole. It is filled out
    // to where its matches begin, sought as nearest, and then judged by its leading bytes. On this
    // path the cursor moves to the nearest entry even if nearest is false.
    if ((fieldCount > 0 && fieldCount < indexFieldCount_) || !unique_ || prefixChars > 0) {
      // A field count of 0 means all fields, unless a prefix is given; then it means no whole
      // fields and a prefix of the first.
      const int fields = fieldCount == 0 && prefixChars == 0 ? indexFieldCount_ : fieldCount;
      const int length = KeyPrefixLength(fields, prefixChars);
      FillKey(key.data(), length, descending_);
      SeekKey(key.data(), true, false);
      // At the end, or with no position, there is no current key to compare.
      if (GetRecordCount() > 0 && !atEnd_ && position_ != 0) {
        std::vector<std::uint8_t> now(kKeyBufferSize, 0);
        GetCurrentKey(now.data());
        found = CompareKeys(now.data(), key.data(), static_cast<std::uint16_t>(length)) == 0;
      }
    } else {
      found = SeekKey(key.data(), nearest, false);
    }
    // A search past the last entry leaves no current record, so the cursor steps back to the last
    // one. The load and the copy below happen whether or not the key was found, so result can hold
    // a record that doesn't match.
    if (atEnd_ && GetRecordCount() > 0) GoToLast();
    LoadCurrentRecord(kReadForward);
    if (result) std::memcpy(result, CurrentImage().data(), recordBufferSize_);
  });
  return found;
}

// ---- Ranges --------------------------------------------------------------------------

void TDataCursor::ClearRange() {
  // The widest bounds: low all 0x00, high all 0xFF, and positions 1 to the record count, or 1 to 0
  // without a table. This sets fields only; ResetRange refreshes the position afterwards.
  std::fill(rangeLow_.begin(), rangeLow_.end(), 0x00);
  std::fill(rangeHigh_.begin(), rangeHigh_.end(), 0xFF);
  rangeActive_ = false;
  rangeFirst_ = 1;
  rangeLast_ = table_ ? table_->GetRecordCount() : 0;
}

void TDataCursor::SetRange(bool isKeyImage, const std::uint8_t* low, int lowFields,
                           const std::uint8_t* high, int highFields) {
  RequireOpen();
  if (IsNaturalOrder()) return;
  if (IsRemote()) return RemoteSetRange(isKeyImage, low, lowFields, high, highFields);
  InReadBracket(*this, [&] {
    // One bound into its buffer: a missing one is open, one that names
    // fewer fields than the index (or ends in a record id) is filled.
    const auto bound = [&](const std::uint8_t* given, int fields, bool highSide,
                           std::vector<std::uint8_t>& out) {
      std::vector<std::uint8_t> key(kKeyBufferSize, 0);
      // The low end of the index's order, or the high end.
      const bool fillHigh = highSide != descending_;
      // In an ascending index the low bound is filled low and the high bound high; a descending
      // index swaps the two.
      if (!given) {
        FillKey(key.data(), 0, fillHigh);
      } else {
        if (isKeyImage)
          std::memcpy(key.data(), given, keySize_);
        else
          BuildKey(given, key.data());
        // An index that is not unique needs the fill even when all fields are given. Otherwise the
        // bound would keep the record id of the given key and cut off other records with equal
        // fields.
        if ((fields > 0 && fields < indexFieldCount_) || !unique_)
          FillKey(key.data(), KeyPrefixLength(fields == 0 ? indexFieldCount_ : fields, 0), fillHigh);
      }
      std::fill(out.begin(), out.end(), 0);
      std::memcpy(out.data(), key.data(), keySize_);
    };
    bound(low, lowFields, false, rangeLow_);
    bound(high, highFields, true, rangeHigh_);
    rangeActive_ = true;
    // The range changes the positions that records have, so the place is held before the refresh
    // and sought again after it.
    const THeldBookmark bookmark = HoldBookmark();
    RefreshPositionState();
    SetToHeldBookmark(bookmark, false, true);
  });
}

void TDataCursor::ResetRange() {
  if (IsRemote()) return RemoteResetRange();
  RequireOpen();
  InReadBracket(*this, [&] {
    const THeldBookmark bookmark = HoldBookmark();
    ClearRange();
    RefreshPositionState();
    SetToHeldBookmark(bookmark, false, true);
  });
}

// ---- Index maintenance ------------------------------------------------------------

bool TDataCursor::IsDuplicateKey(const std::uint8_t* key) {
  // Keys that end in a record id differ even when their fields are equal, so ordinary indexes that
  // are not unique skip the lookup. The two system indexes are looked up whatever unique_ says.
  // The answer is for the selected index.
  if (!unique_ && IndexNumber != kSysDeletedSlot && IndexNumber != kSysTextSlot) return false;
  return KeyExists(key);
}

// Reports the name of the selected index, so the index that refused the key must still be selected
// here.
void TDataCursor::RaiseKeyViolation() const { Raise(KORVAX_KEYVIOL, {}, indexName_); }

// Both keys must be built for the index that is selected now; KeyOfIndex selects it and builds
// them.
void TDataCursor::ReplaceKey(const std::uint8_t* oldKey, const std::uint8_t* newKey,
                             std::int32_t recordNumber) {
  RequireOpen();
  TIndexFile& f = table_->IndexFile();
  // One page change: a failing insert puts the deleted key back, and a
  // missing old key fails the delete with what it changed rolled back.
  f.InPageChange([&] {
    DeleteKey(oldKey);
    InsertKey(newKey, recordNumber);
  });
}

// Leaves index n selected, unlike WithIndex, so a caller that needs its former index must select
// it again.
void TDataCursor::KeyOfIndex(std::uint8_t n, const std::uint8_t* record, std::uint8_t* key) {
  SelectIndex(n);
  if (n == kSysDeletedSlot)
    BuildDeletedKey(record, key);
  else
    BuildKey(record, key);
}

std::vector<std::uint8_t> TDataCursor::MaintainedIndexes() const {
  std::vector<std::uint8_t> list;
  MaintainedIndexes(list);
  return list;
}

void TDataCursor::MaintainedIndexes(std::vector<std::uint8_t>& list) const {
  list.clear();
  if (!table_) return;
  const TIndexFile& f = table_->IndexFile();
  // Index 0 is the primary one and may be absent; secondary indexes run from 1 to the count. With
  // two of them the list is 0, 1, 2, or 1, 2 without a primary index.
  if (!f.GetNoPrimaryIndex()) list.push_back(0);
  for (int i = 1; i <= f.GetIndexCount(); ++i) list.push_back(static_cast<std::uint8_t>(i));
}

// True means both records give index n the same key. False may also mean that this can't be told,
// as with an unknown field or an offset outside the record.
bool TDataCursor::SameKeySource(std::uint8_t n, const std::uint8_t* a, const std::uint8_t* b) const {
  if (!table_ || n >= kIndexSlotCount) return false;
  const auto sameBytes = [&](int at, int bytes) {
    return at >= 0 && bytes >= 0 && static_cast<std::size_t>(at + bytes) <= recordBufferSize_ &&
           std::memcmp(a + at, b + at, static_cast<std::size_t>(bytes)) == 0;
  };
  // Every key ends in the record id or may (an index that is not unique).
  if (!sameBytes(kRecordIdOffset, 4)) return false;
  if (n == kSysDeletedSlot) return sameBytes(kRecordStatusOffset, 1);
  const TIndexDescriptor& d = table_->IndexFile().Header().Descriptors[n];
  if (d.KeySize == 0 || d.KeySize > kMaxIndexKeySize || d.FieldCount > kMaxIndexFields) return false;
  int width = 0;
  for (int i = 0; i < d.FieldCount; ++i) {
    const TFieldDefinition* def = table_->FieldDefinition(d.FieldNumbers[i]);
    if (!def) return false;
    width += GetFieldKeyLength(*def) + 1;
    // The bytes the field's value is read from: its null flag and value.
    const int valueBytes = def->DataType == ftBlob ? 4 : def->PhysicalSize;
    // An auto-increment field has no null flag to compare. Another field with 20 value bytes
    // compares 21 from its offset.
    const bool autoInc = IsAutoIncField(*def);
    if (!sameBytes(def->Offset, valueBytes + (autoInc ? 0 : 1))) return false;
  }
  // The stated key size must hold all the fields and, unless unique, the record id. One field of
  // key length 4 needs 5 + 4 = 9 bytes; a smaller size gives false.
  return width + (d.Unique != 0 ? 0 : 4) <= d.KeySize;
}

// ---- Index definitions -------------------------------------------------------------

bool TDataCursor::IndexNameExists(std::string_view name) const {
  return table_ && table_->IndexFile().IndexNameExists(name);
}

void TDataCursor::SetIndexDef(std::uint8_t n, const TIndexDescriptor& descriptor) {
  RequireLocalPath();
  RequireOpen();
  table_->IndexFile().SetIndexDef(n, descriptor);
  // The cursor works from its own copy of the selected index's layout, which would otherwise be
  // out of date.
  if (n == IndexNumber) LoadIndexDef();
}

void TDataCursor::RenameIndexDef(std::uint8_t n, const TIndexDescriptor& descriptor) {
  RequireLocalPath();
  RequireOpen();
  table_->IndexFile().RenameIndexDef(n, descriptor);
  if (n == IndexNumber) LoadIndexDef();
}

void TDataCursor::GetIndexDef(std::uint8_t n, TIndexDescriptor& out) const {
  // Cleared first, so record order or a cursor without a table yields a blank descriptor and no
  // error.
  out = ZeroIndexDescriptor();
  if (n == kNaturalOrder || !table_) return;
  table_->IndexFile().GetIndexDef(n, out);
}

void TDataCursor::GetIndexFieldNumbers(std::uint8_t n, std::uint16_t out[16]) const {
  std::fill(out, out + 16, 0);
  if (n == kNaturalOrder || !table_) return;
  table_->IndexFile().GetIndexFieldNumbers(n, out);
}

void TDataCursor::AddIndex(const TIndexDescriptor& descriptor, bool flag) {
  RequireOpen();
  // A temporary index needs neither exclusive access nor a writable table.
  if (!descriptor.Temporary) {
    if (!options_.Exclusive) Raise(KORVAX_NEEDEXCLACCESS);
    RequireWritable();
  }
  TIndexDescriptor d = descriptor;
  const std::string name = d.Name.Str();
  int keySize = 0;
  int fields = 0;
  // The field list ends at the first 0 or at the maximum count. The key size and field count are
  // worked out here and replace whatever the caller put in the descriptor.
  for (; fields < kMaxIndexFields && d.FieldNumbers[fields] != 0; ++fields) {
    TFieldDefinition def = ZeroFieldDefinition();
    if (!table_->DataFile().FindFieldDefByNumber(d.FieldNumbers[fields], def))
      Raise(KORVAX_INVALIDKEY, {}, name);
    keySize += GetFieldKeyLength(def) + 1;
  }
  // The limit applies to the field bytes alone, before the record id is added. Fields of 4 and 10
  // key bytes give 5 + 11 = 16, and 20 when the index is not unique.
  if (keySize == 0 || keySize > kMaxIndexSegmentBytes) Raise(KORVAX_INVALIDKEY, {}, name);
  if (!d.Unique) keySize += 4;
  d.KeySize = static_cast<std::uint16_t>(keySize);
  d.FieldCount = static_cast<std::uint8_t>(fields);
  if (IsRemote()) return RemoteAddIndex(d, flag);
  (void)flag;  // the server's option; a local index is built at once

  BeginWrite();
  try {
    TIndexFile& f = table_->IndexFile();
    f.AddSecondaryIndex(d);
    // The new index is the last one, so the count after adding is its number.
    const std::uint8_t n = f.GetIndexCount();
    try {
      WithIndex(*this, n, [&] {
        std::vector<std::uint8_t> key(kKeyBufferSize, 0);
        const std::int64_t slots = table_->GetPhysicalRecordCount();
        // Goes through physical slots, which are numbered from 1 and include deleted records;
        // those get no key.
        for (std::int32_t p = 1; p <= slots; ++p) {
          TRecord* r = nullptr;
          if (!table_->GetRecord(nullptr, p, r, kReadForward, false, true) || !r)
            Raise(KORVAX_FILECORRUPT);
          const bool deleted = r->IsDeleted();
          // The key is built before the release, while the record's data is still held. Releasing
          // ahead of the checks below means that a key violation leaves no record held.
          if (!deleted) BuildKey(r->Data(), key.data());
          table_->ReleaseRecord(r);
          if (deleted) continue;
          // A unique index over repeated keys is refused whole: no record
          // of the table is given up for it.
          if (IsDuplicateKey(key.data())) RaiseKeyViolation();
          InsertKey(key.data(), p);
        }
      });
    } catch (...) {
      // Takes the half-built index away again. An error during this is dropped so that the caller
      // gets the one that stopped the build.
      try {
        RemoveIndex(n, true);
      } catch (...) {
      }
      throw;
    }
    FlushBuffers(false, false, false, true, false);
  } catch (...) {
    EndWrite();
    throw;
  }
  EndWrite();
  RefreshPositionState();
  First();
}

// Does the removal without checks of its own; callers must have checked access and called
// BeginWrite.
void TDataCursor::RemoveIndex(std::uint8_t n, bool closeGap) {
  TIndexFile& f = table_->IndexFile();
  // A root page of 0 means there are no pages to free, only a definition to delete.
  if (f.GetRootPage(n) != 0) {
    WithIndex(*this, n, [&] {
      f.InPageChange([&] { FreeIndexPages(f.GetRootPage(n), 1); });
      f.SetRootPage(n, 0);
    });
  }
  // The definition goes last, because the root page above is looked up by n.
  f.DeleteIndexDef(n, closeGap);
}

void TDataCursor::DeleteIndexByNumber(std::uint8_t n, bool closeGap) {
  RequireLocalPath();
  RequireOpen();
  if (!options_.Exclusive) Raise(KORVAX_NEEDEXCLACCESS);
  RequireWritable();
  // 0 is accepted and names the primary index.
  if (n > GetIndexCount()) Raise(KORVAX_INVALIDINDEXNAME, {}, std::to_string(n));
  BeginWrite();
  try {
    RemoveIndex(n, closeGap);
    FlushBuffers(false, false, false, true, false);
  } catch (...) {
    EndWrite();
    throw;
  }
  EndWrite();
}

void TDataCursor::DeleteIndex(std::string_view name, bool closeGap) {
  RequireOpen();
  if (!options_.Exclusive) Raise(KORVAX_NEEDEXCLACCESS);
  RequireWritable();
  const TIndexHeader& h = table_->IndexFile().Header();
  int found = -1;
  // Takes the first match, primary index included. A key size of 0 marks an empty slot, whose name
  // must not match.
  for (int i = 0; i <= GetIndexCount() && found < 0; ++i)
    if (h.Descriptors[i].KeySize != 0 && SameIndexName(name, h.Descriptors[i].Name.View())) found = i;
  if (found < 0) Raise(KORVAX_INVALIDINDEXNAME, {}, name);
  if (IsRemote()) return RemoteDeleteIndex(name, static_cast<std::uint8_t>(found), closeGap);
  // The cursor leaves the index before it goes.
  if (IndexNumber == found || (IndexNumber != kNaturalOrder && IndexNumber > found)) SetIndexNumber(kNaturalOrder);
  DeleteIndexByNumber(static_cast<std::uint8_t>(found), closeGap);
  // The cursor ends on the primary index, or in record order without one, whichever index it used
  // before. Its former place is not kept.
  if (table_->IndexFile().GetNoPrimaryIndex())
    SetIndexNumber(kNaturalOrder);
  else
    SetIndexNumber(0);
  First();
}

}  // namespace korvax
