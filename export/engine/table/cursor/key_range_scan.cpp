// TDataCursor: key range scans, key counts, the first and last possible
// keys and key stepping in the collation of the table's language (see
// key_range_scan.h).
#include "engine/table/cursor/key_range_scan.h"

#include <algorithm>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/library/locale_routines.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/files/index_walk.h"

namespace korvax {

namespace {

// Byte 0 of a text index key is the null byte, 1 and 2 hold the field number, 3 to 63 the word and
// 64 to 67 the record id: 1 + 2 + 61 + 4 = 68.
constexpr int kTextKeySize = 68;

using index_walk::StepToSibling;
using index_walk::Unpin;
using Hop = index_walk::LeafStep;

// Retry has the callers report a restart, so that the whole scan or count is run again. Empty is a
// valid answer: there is no root page, or the root is a leaf without entries.
enum class Down { Leaf, Retry, Empty };

// Root to leaf; choose (page, pos&) picks the entry of every page, nodes and
// the leaf alike.  On Leaf the leaf is pinned and pos its chosen entry.
template <class Choose>
Down Descend(TIndexFile& f, TIndexCursor& c, TPage*& leaf, int& pos, Choose&& choose) {
  leaf = nullptr;
  TPage* page = nullptr;
  bool retry = false;
  if (!f.ReadRootPage(c, page, retry)) return retry ? Down::Retry : Down::Empty;
  for (int depth = 1;; ++depth) {
    if (!page) f.RaiseError(KORVAX_INDEXCORRUPT);
    // Only a leaf that is itself the root may hold no entries; an empty page further down means
    // damage. The page kind is read before Unpin, as the page may not be used after it.
    if (page->DecodedCount() == 0) {
      const bool leafPage = page->IsLeaf();
      Unpin(f, page);
      if (leafPage && depth == 1) return Down::Empty;
      f.RaiseError(KORVAX_INDEXCORRUPT);
    }
    // A leaf is still accepted at level kMaxIndexDepth, a node is not, since its child would lie
    // deeper. This ends a descent through nodes that point back at themselves.
    if (!page->IsLeaf() && (!page->IsNode() || depth >= kMaxIndexDepth)) {
      Unpin(f, page);
      f.RaiseError(KORVAX_INDEXCORRUPT);
    }
    // choose compares keys and may throw; without this handler the page would stay pinned.
    try {
      choose(*page, pos);
    } catch (...) {
      Unpin(f, page);
      throw;
    }
    // The position is used to index the page's entries, here and in the callers, so it must lie in
    // 1..DecodedCount() before anyone reads through it.
    if (pos < 1 || pos > page->DecodedCount()) {
      Unpin(f, page);
      f.RaiseError(KORVAX_INDEXCORRUPT);
    }
    if (page->IsLeaf()) {
      leaf = page;
      return Down::Leaf;
    }
    // The child's number is taken while the node is still pinned. The node is released before the
    // child is fetched, so a descent holds one page at a time.
    const std::uint32_t child = page->GetEntryValue(pos);
    Unpin(f, page);
    if (!f.GetPage(c, child, page, false)) return Down::Retry;
  }
}

}  // namespace

// ---- Character order ---------------------------------------------------------------

std::uint8_t TDataCursor::CharMapIndex(std::uint8_t c) const {
  // charMap_ goes from rank to character, lowest first; this is the inverse, found by search. A
  // byte that is not in the map answers rank 0.
  for (int i = 0; i < 256; ++i)
    if (charMap_[i] == c) return static_cast<std::uint8_t>(i);
  return 0;
}

// Compared in the collation and not by byte value, so every character that ties with the first of
// the map counts as lowest.
bool TDataCursor::IsLowestChar(std::uint8_t c) const {
  return CompareCharsLocale(localeId_, sortOrderId_, c, charMap_[0]) == 0;
}

bool TDataCursor::IsHighestChar(std::uint8_t c) const {
  return CompareCharsLocale(localeId_, sortOrderId_, c, charMap_[255]) == 0;
}

// Characters the collation holds equal are passed over, as stepping to one would give a key that
// compares the same. If ranks 10 and 11 tie, the step from rank 10 goes to rank 12. With nothing
// higher left the top character comes back, so callers test IsHighestChar first.
std::uint8_t TDataCursor::NextChar(std::uint8_t c) const {
  for (int i = CharMapIndex(c) + 1; i < 256; ++i)
    if (CompareCharsLocale(localeId_, sortOrderId_, charMap_[i], c) != 0) return charMap_[i];
  return charMap_[255];
}

std::uint8_t TDataCursor::PriorChar(std::uint8_t c) const {
  for (int i = CharMapIndex(c) - 1; i >= 0; --i)
    if (CompareCharsLocale(localeId_, sortOrderId_, charMap_[i], c) != 0) return charMap_[i];
  return charMap_[0];
}

// ---- Key layout --------------------------------------------------------------------

std::uint8_t TDataCursor::GetKeyByteType(int offset) const {
  if (IndexNumber == kSysTextSlot) {
    if (offset >= 0 && offset <= 3) return ftWord;
    if (offset >= 4 && offset <= 64) return ftString;
    if (offset >= 65 && offset <= 68) return ftInteger;
    return 0;
  }
  int o = 0;
  // Each field takes a null byte and k value bytes: with a 4-byte integer first, its segment is
  // bytes 0 to 4 and the next field starts at 5.
  for (int i = 0; i < indexFieldCount_ && o < keySize_; ++i) {
    const int k = GetFieldKeyLength(indexFields_[i]);
    if (offset >= o && offset <= o + k + 1) return indexFields_[i].DataType;
    o += k + 1;
  }
  return 0;
}

// Whether the byte at offset o is a value byte of a string field (a null
// byte is not): the bytes that step through the language's characters.
bool TDataCursor::IsKeyCharByte(int o) const {
  if (IndexNumber == kSysTextSlot) return o >= 3 && o <= 63;
  if (GetKeyByteType(o) != ftString) return false;
  int at = 0;
  for (int i = 0; i < indexFieldCount_ && at < keySize_; ++i) {
    const int k = GetFieldKeyLength(indexFields_[i]);
    if (o == at) return false;
    if (o > at && o <= at + k) return indexFields_[i].DataType == ftString;
    at += k + 1;
  }
  return false;
}

// Starting at byte 0 replaces the whole key; FillScanKeyLow with a larger n keeps the first n
// bytes.
void TDataCursor::FillMinKey(std::uint8_t* key) const {
  FillScanKeyLow(key, 0);
}

void TDataCursor::FillMaxKey(std::uint8_t* key) const {
  FillScanKeyHigh(key, 0);
}

// Bytes n.. of the key: null bytes 0 (1 at the top), string value bytes the
// lowest (highest) character of the language, other bytes 0x00 (0xFF).
static void FillKeyTail(std::uint8_t* key, int n, int keySize, bool high, bool language,
                        std::uint8_t slot, const std::vector<TFieldDefinition>& fields,
                        const std::array<std::uint8_t, 256>& charMap) {
  const std::uint8_t other = high ? 0xFF : 0x00;
  const std::uint8_t ch = high ? charMap[255] : charMap[0];
  if (n < 0) n = 0;
  if (slot == kSysTextSlot) {
    for (int o = n; o < keySize && o < kTextKeySize; ++o) key[o] = (o >= 3 && o <= 63) ? ch : other;
    return;
  }
  // Without a language the null bytes are filled like all others, so a highest key starts with
  // 0xFF and not 1. BuildScanKeys sets byte 0 of its bounds itself afterwards.
  if (!language || slot == kSysDeletedSlot) {
    for (int o = n; o < keySize; ++o) key[o] = other;
    return;
  }
  int o = 0;
  for (std::size_t i = 0; i < fields.size() && o < keySize; ++i) {
    const int k = GetFieldKeyLength(fields[i]);
    if (o >= n) key[o] = high ? 1 : 0;
    // The bytes before n are the caller's prefix and stay untouched, even when n falls in the
    // middle of a field.
    for (int b = o + 1; b <= o + k && b < keySize; ++b)
      if (b >= n) key[b] = fields[i].DataType == ftString ? ch : other;
    o += k + 1;
  }
  for (; o < keySize; ++o)
    if (o >= n) key[o] = other;
}

void TDataCursor::FillScanKeyLow(std::uint8_t* key, std::uint16_t n) const {
  FillKeyTail(key, n, IndexNumber == kSysTextSlot ? kTextKeySize : keySize_, false, localeId_ != 0,
              IndexNumber, indexFields_, charMap_);
}

void TDataCursor::FillScanKeyHigh(std::uint8_t* key, std::uint16_t n) const {
  FillKeyTail(key, n, IndexNumber == kSysTextSlot ? kTextKeySize : keySize_, true, localeId_ != 0,
              IndexNumber, indexFields_, charMap_);
}

// ---- Key stepping ------------------------------------------------------------------

bool TDataCursor::IncrementKey(std::uint8_t* key, std::uint16_t n) const {
  // The first n bytes are stepped as one number with the last byte lowest; the bytes from n on are
  // left alone when a step succeeds.
  if (n == 0) return false;
  const int j = n - 1;
  if (localeId_ == 0 || IndexNumber == kSysDeletedSlot) {
    if (key[j] < 0xFF) {
      ++key[j];
      return true;
    }
    // Carry: 00 41 FF becomes 00 42 00, and 00 FF FF becomes 01 00 00.
    int o = j;
    while (o > 0 && key[o] == 0xFF) key[o--] = 0x00;
    // Byte 0 was 0xFF too, so there is no higher key. The carry has already zeroed the bytes
    // behind it, and the fill puts the old value back.
    if (key[o] == 0xFF) {
      std::memset(key, 0xFF, n);
      return false;
    }
    ++key[o];
    return true;
  }
  const auto isChar = [&](int o) { return IsKeyCharByte(o); };
  // In a language a character byte overflows at the highest character of the collation, which need
  // not be 0xFF; null bytes and the bytes of other types still count in plain binary.
  if (isChar(j) ? !IsHighestChar(key[j]) : key[j] < 0xFF) {
    key[j] = isChar(j) ? NextChar(key[j]) : static_cast<std::uint8_t>(key[j] + 1);
    return true;
  }
  int o = j;
  while (o > 0) {
    if (isChar(o) && IsHighestChar(key[o])) {
      key[o--] = charMap_[0];
    } else if (!isChar(o) && key[o] == 0xFF) {
      key[o--] = 0x00;
    } else {
      break;
    }
  }
  if (isChar(o)) {
    if (IsHighestChar(key[o])) {
      FillScanKeyHigh(key, n);
      return false;
    }
    key[o] = NextChar(key[o]);
  } else if (key[o] < 0xFF) {
    // The carry may end in a null byte, turning 0 into 1, and the step still answers true.
    // BuildScanKeys therefore looks at byte 0 as well as the result.
    ++key[o];
  } else {
    std::memset(key, 0xFF, n);
    return false;
  }
  return true;
}

// The mirror of IncrementKey, borrowing instead of carrying: 01 05 00 becomes 01 04 FF. A key that
// is already the lowest stays as it is and answers false.
bool TDataCursor::DecrementKey(std::uint8_t* key, std::uint16_t n) const {
  if (n == 0) return false;
  const int j = n - 1;
  if (localeId_ == 0 || IndexNumber == kSysDeletedSlot) {
    if (key[j] > 0x00) {
      --key[j];
      return true;
    }
    int o = j;
    while (o > 0 && key[o] == 0x00) key[o--] = 0xFF;
    if (key[o] == 0x00) {
      std::memset(key, 0x00, n);
      return false;
    }
    --key[o];
    return true;
  }
  const auto isChar = [&](int o) { return IsKeyCharByte(o); };
  if (isChar(j) ? !IsLowestChar(key[j]) : key[j] > 0x00) {
    key[j] = isChar(j) ? PriorChar(key[j]) : static_cast<std::uint8_t>(key[j] - 1);
    return true;
  }
  int o = j;
  while (o > 0) {
    if (isChar(o) && IsLowestChar(key[o])) {
      key[o--] = charMap_[255];
    } else if (!isChar(o) && key[o] == 0x00) {
      key[o--] = 0xFF;
    } else {
      break;
    }
  }
  if (isChar(o)) {
    if (IsLowestChar(key[o])) {
      FillScanKeyLow(key, n);
      return false;
    }
    key[o] = PriorChar(key[o]);
  } else if (key[o] > 0x00) {
    --key[o];
  } else {
    std::memset(key, 0x00, n);
    return false;
  }
  return true;
}

// ---- Scan keys ---------------------------------------------------------------------

bool TDataCursor::BuildScanKeys(std::uint8_t code, std::uint8_t fieldType, std::uint8_t* high,
                                std::uint8_t* low, bool descending, std::uint16_t partialLength,
                                std::uint16_t keyLength) {
  bool any = true;
  if (code != ecBetween && code != ecNotBetween) {
    // The step covers the null byte and the value bytes, but leaves out the last byte of a string
    // segment: keyLength 9 steps bytes 0 to 8, a 4-byte integer bytes 0 to 4.
    const std::uint16_t d =
        static_cast<std::uint16_t>(fieldType == ftString ? keyLength : keyLength + 1);
    // The null byte is still 0 here: a step that reaches it had no value
    // after (before) the constant.
    if (code == ecGreater) any = IncrementKey(low, d) && low[0] == 0;
    // Upwards, value bytes that are all 0xFF carry into the null byte, which becomes 1; downwards,
    // value bytes that are all 0 leave nothing to borrow from and DecrementKey fails. Either way
    // the range is empty.
    if (code == ecLess) any = DecrementKey(low, d) && low[0] == 0;
    // For these two the constant is the upper bound, so it moves to high and the range starts at
    // the lowest key.
    if (code == ecLess || code == ecLessEqual) {
      std::memcpy(high, low, kKeyBufferSize);
      FillMinKey(low);
    } else {
      FillMaxKey(high);
    }
  }
  // Null keys match no comparison, so both bounds start at the non-null keys, also where
  // FillMinKey has just written 0. This has to follow the steps above, which rely on byte 0 still
  // being 0.
  if (code != skNullKeys) {
    low[0] = 1;
    high[0] = 1;
  }
  // n counts the leading bytes the condition fixes, null byte included: 1 for the null tests, 3
  // for the prefix "ab", 5 for a whole 4-byte integer.
  std::uint16_t n = 0;
  if (code == skNullKeys || code == skNotNullKeys)
    n = 1;
  else if (partialLength != 0)
    n = static_cast<std::uint16_t>(partialLength + 1);
  else
    n = static_cast<std::uint16_t>(keyLength + 1);
  // These codes fix the same leading bytes on both sides. ecNotEqual gets the range of the equal
  // keys, just as ecNotBetween gets the range between its bounds, so the caller has to take the
  // complement.
  if (code >= skNullKeys && code <= ecNotEqual)
    std::memcpy(high, low, kKeyBufferSize);
  else if (descending)
    std::swap_ranges(low, low + kKeyBufferSize, high);
  // In a descending index the larger bytes come first, so the low bound gets the highest tail and
  // the high bound the lowest. The tails let the range take in every key that shares the n fixed
  // bytes.
  if (descending) {
    FillScanKeyHigh(low, n);
    FillScanKeyLow(high, n);
  } else {
    FillScanKeyLow(low, n);
    FillScanKeyHigh(high, n);
  }
  if (!any) {
    // An empty range: the low key after the high one.
    FillMaxKey(low);
    FillMinKey(high);
    // In a descending index the largest key sorts first, so the two are exchanged until low really
    // sorts after high; ScanKeyRange and CountKeysInRange then return at their first comparison.
    if (CompareKeys(low, high, keySize_) <= 0) std::swap_ranges(low, low + kKeyBufferSize, high);
  }
  return any;
}

// ---- Scans and counts --------------------------------------------------------------

void TDataCursor::ScanKeyRange(const std::uint8_t* low, const std::uint8_t* high, bool& restart,
                               TRecordsBitmap& bitmap) {
  restart = false;
  // Cleared before any return, so crossed bounds and an empty index leave no record set. When
  // restart comes back true the bitmap is not a complete answer.
  bitmap.ClearAll();
  RequireOpen();
  const std::uint16_t ks = IndexNumber == kSysTextSlot ? kTextKeySize : keySize_;
  if (CompareKeys(low, high, ks) > 0) return;
  TIndexFile& f = table_->IndexFile();
  TPage* page = nullptr;
  int pos = 0;
  const Down d = Descend(f, *this, page, pos, [&](TPage& p, int& at) { p.FindLowerBound(*this, low, at); });
  if (d == Down::Empty) return;
  if (d == Down::Retry) {
    restart = true;
    return;
  }
  // The leaf is still pinned when it is handed over, and nothing here releases it afterwards.
  restart = index_walk::AddKeyRangeToBitmap(f, *this, page, pos, low, high, ks, PageCountLimit(), bitmap);
}

std::int32_t TDataCursor::CountKeysInRange(const std::uint8_t* low, const std::uint8_t* high,
                                           bool& restart) {
  restart = false;
  RequireOpen();
  const std::uint16_t ks = IndexNumber == kSysTextSlot ? kTextKeySize : keySize_;
  if (CompareKeys(low, high, ks) > 0) return 0;
  TIndexFile& f = table_->IndexFile();
  const int limit = PageCountLimit();
  // One bound: the rank of the first key not below low (first) or of the
  // last key not above high.
  const auto rank = [&](bool first, std::int32_t& r) -> bool {
    // Ranks count from 1 over the whole index; the descent adds up the entry counts on its way to
    // the chosen entry. 0 stands for no key on the wanted side of the bound.
    r = 1;
    TPage* page = nullptr;
    int pos = 0;
    const Down d = Descend(f, *this, page, pos, [&](TPage& p, int& at) {
      if (first)
        p.FindLowerBound(*this, r, low, at);
      else
        p.FindUpperBound(*this, r, high, at);
    });
    if (d == Down::Empty) {
      r = 0;
      return true;
    }
    if (d == Down::Retry) return false;
    int hops = 0;
    try {
      // The chosen entry can still lie outside the bound when the leaf has none inside it. The
      // neighbour's nearest entry then decides, and its rank differs by exactly one.
      const int c = CompareKeys(page->GetEntryKey(pos), first ? low : high, ks);
      if (first ? c < 0 : c > 0) {
        const Hop h = StepToSibling(f, *this, page, first, hops, limit);
        if (h == Hop::Retry) return false;
        if (h == Hop::NoMore) {
          r = 0;
        } else {
          const int e = first ? 1 : page->DecodedCount();
          const int c2 = CompareKeys(page->GetEntryKey(e), first ? low : high, ks);
          if (first ? c2 < 0 : c2 > 0)
            r = 0;
          else
            r += first ? 1 : -1;
        }
      }
    } catch (...) {
      Unpin(f, page);
      throw;
    }
    Unpin(f, page);
    return true;
  };
  std::int32_t a = 0;
  std::int32_t b = 0;
  if (!rank(true, a) || !rank(false, b)) {
    restart = true;
    return 0;
  }
  // Both ranks are inclusive: 3 and 7 give 5 keys. With keys 10 and 20 and a range of 12 to 15,
  // the first rank is 2 and the last 1, which gives 0.
  return a > 0 && b > 0 ? std::max(b - a + 1, 0) : 0;
}

// ---- Visible entries in index order ---------------------------------------------------

TDataCursor::Walk TDataCursor::SkipToVisible(LeafSpot& spot, bool forward) {
  TIndexFile& f = table_->IndexFile();
  const int limit = PageCountLimit();
  // Counted over the whole walk and not per leaf, so the page limit also ends a walk round a ring
  // of leaves without a visible record.
  int hops = 0;
  for (;;) {
    const bool found = forward ? spot.page->NextInBitmap(spot.sequence, spot.entry, *visibleRecords_)
                               : spot.page->PriorInBitmap(spot.sequence, spot.entry, *visibleRecords_);
    if (found) return Walk::Done;
    const Hop h = StepToSibling(f, *this, spot.page, forward, hops, limit);
    if (h == Hop::Retry) return Walk::Retry;
    if (h == Hop::NoMore) return Walk::Empty;
    // sequence runs on across the leaves while entry starts again in each, so crossing to the
    // neighbour moves the first by one and sets the second to the near end of the new leaf.
    spot.sequence += forward ? 1 : -1;
    spot.entry = forward ? 1 : spot.page->DecodedCount();
  }
}

}  // namespace korvax
