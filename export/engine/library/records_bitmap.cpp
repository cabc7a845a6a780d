#include "engine/library/records_bitmap.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "engine/library/block_buffer.h"

namespace korvax {

namespace {

constexpr std::int32_t kBitmapBlockSize = 256;
constexpr std::uint32_t kAllSet = 0xFFFFFFFFu;

// Run start .. end - 1 (empty when start == end) grows to cover a .. b - 1
// as well (a < b).
void JoinRun(std::int32_t& start, std::int32_t& end, std::int32_t a, std::int32_t b) {
  if (start == end) {
    start = a;
    end = b;
  } else {
    start = std::min(start, a);
    end = std::max(end, b);
  }
}

// Mask of the bits of a word that belong to records first .. last, where
// first and last are bit positions 0..31 within that word.
std::uint32_t BitRange(int first, int last) {
  std::uint32_t upTo = last >= 31 ? kAllSet : ((1u << (last + 1)) - 1);
  std::uint32_t from = first <= 0 ? kAllSet : ~((1u << first) - 1);
  return upTo & from;
}

// Set bits of a word, computed in place (std::popcount becomes a library
// call where the target has no population-count instruction).
int PopCount(std::uint32_t v) {
  v = v - ((v >> 1) & 0x55555555u);
  v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
  return static_cast<int>((((v + (v >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24);
}

std::atomic<TRecordsBitmapStack*> gPool{nullptr};

std::atomic<std::uint64_t> gStamps{0};

std::uint64_t NewStamp() { return gStamps.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace

TRecordsBitmap::~TRecordsBitmap() { FreeMemAndNil(bits_); }

void TRecordsBitmap::NoteChanged(std::int32_t start, std::int32_t end) {
  if (stamp_ != 0) {
    // The first change since the stamp: the changes are counted from it.
    baseStamp_ = stamp_;
    changedStart_ = changedEnd_ = 0;
    stamp_ = 0;
  }
  if (baseStamp_ != 0 && start < end) JoinRun(changedStart_, changedEnd_, start, end);
}

void TRecordsBitmap::NoteWritten(std::int32_t start, std::int32_t end) const {
  if (heldStamp_ == 0 || start >= end) return;
  JoinRun(writtenStart_, writtenEnd_, start, end);
}

std::uint32_t TRecordsBitmap::Word(std::int32_t i) const {
  if (i < wholeWords_) return kAllSet;
  if (i < spanStart_ || i >= spanEnd_) return 0;  // clear, or stale
  std::uint32_t w;
  std::memcpy(&w, bits_ + static_cast<std::size_t>(i) * 4, 4);
  return w;
}

std::uint32_t TRecordsBitmap::MaskedWord(const TRecordsBitmap& other, std::int32_t i) {
  if (i >= other.wordCount_) return 0;
  std::uint32_t w = other.Word(i);
  std::int32_t lastRecordBit = other.recordCount_ - 1 - i * 32;  // bit of its last record
  if (lastRecordBit < 31) w &= BitRange(0, lastRecordBit);
  return w;
}

void TRecordsBitmap::WriteWholeFrom(std::int32_t from) const {
  if (from < 0) from = 0;
  if (wholeWords_ <= from) return;
  const std::int32_t end = wholeWords_;
  wholeWords_ = from;
  if (!bits_) return;
  NoteWritten(from, end);
  WidenSpan(from, end);
  std::memset(bits_ + static_cast<std::size_t>(from) * 4, 0xFF, static_cast<std::size_t>(end - from) * 4);
}

void TRecordsBitmap::CleanStale(std::int32_t start, std::int32_t end) const {
  start = std::max(start, staleStart_);
  end = std::min(end, staleEnd_);
  if (start >= end) return;
  NoteWritten(start, end);
  std::memset(bits_ + static_cast<std::size_t>(start) * 4, 0, static_cast<std::size_t>(end - start) * 4);
  if (start == staleStart_ && end == staleEnd_) {
    staleStart_ = staleEnd_ = 0;
  } else if (start == staleStart_) {
    staleStart_ = end;
  } else if (end == staleEnd_) {
    staleEnd_ = start;
  }
}

void TRecordsBitmap::CleanOutsideSpan(std::int32_t start, std::int32_t end) const {
  if (staleStart_ >= staleEnd_) return;
  if (spanStart_ >= spanEnd_) return CleanStale(start, end);
  CleanStale(start, std::min(end, spanStart_));
  CleanStale(std::max(start, spanEnd_), end);
}

void TRecordsBitmap::WidenSpan(std::int32_t start, std::int32_t end) const {
  if (start >= end) return;
  if (spanStart_ == spanEnd_) {
    CleanStale(start, end);
    spanStart_ = start;
    spanEnd_ = end;
    return;
  }
  // The words the span grows over, outside it until now.
  if (start < spanStart_) CleanStale(start, spanStart_);
  if (end > spanEnd_) CleanStale(spanEnd_, end);
  spanStart_ = std::min(spanStart_, start);
  spanEnd_ = std::max(spanEnd_, end);
}

void TRecordsBitmap::DropSpan() {
  if (spanStart_ < spanEnd_) JoinRun(staleStart_, staleEnd_, spanStart_, spanEnd_);
  spanStart_ = spanEnd_ = 0;
}

void TRecordsBitmap::NoteTailSet() {
  if (allSet_ || wholeWords_ == 0 || wordCount_ - wholeWords_ > 2) return;
  const std::int32_t whole = WholeRecords();
  if (CountRange(whole + 1, recordCount_) == recordCount_ - whole) allSet_ = true;
}

void TRecordsBitmap::ClearRecords(std::int32_t from, std::int32_t to) {
  // Words outside the span are clear already.
  if (spanStart_ >= spanEnd_) return;
  from = static_cast<std::int32_t>(std::max<std::int64_t>(from, std::int64_t{spanStart_} * 32 + 1));
  to = static_cast<std::int32_t>(std::min<std::int64_t>(to, std::int64_t{spanEnd_} * 32));
  if (from <= to) NoteWritten((from - 1) / 32, (to - 1) / 32 + 1);
  auto* words = reinterpret_cast<std::uint32_t*>(bits_);
  for (std::int32_t r = from; r <= to;) {
    std::int32_t w = (r - 1) / 32;
    int b = (r - 1) % 32;
    if (b == 0 && to - r >= 31) {
      std::int32_t whole = (to - r + 1) / 32;
      std::memset(words + w, 0, static_cast<std::size_t>(whole) * 4);
      r += whole * 32;
      continue;
    }
    int last = to - r + b >= 31 ? 31 : to - r + b;
    words[w] &= ~BitRange(b, last);
    r += last - b + 1;
  }
}

std::int32_t TRecordsBitmap::CountRange(std::int32_t from, std::int32_t to) const {
  std::int32_t count = 0;
  from = std::max(from, 1);
  // The whole words' records count without their words.
  if (const std::int32_t whole = WholeRecords(); from <= whole) {
    const std::int32_t last = std::min(to, whole);
    if (last < from) return 0;
    count = last - from + 1;
    if (last >= to) return count;
    from = last + 1;
  }
  // Words outside the span count nothing.
  if (spanStart_ >= spanEnd_) return count;
  from = static_cast<std::int32_t>(std::max<std::int64_t>(from, std::int64_t{spanStart_} * 32 + 1));
  to = static_cast<std::int32_t>(std::min<std::int64_t>(to, std::int64_t{spanEnd_} * 32));
  if (from > to) return count;
  // The whole words inside the range in one pass, eight bytes at a time; the
  // loop below takes the partial words at either end.
  const std::int32_t firstWhole = (from + 30) / 32;  // the first word that starts at or after from
  const std::int32_t endWhole = to / 32;             // one past the last word that ends at or before to
  if (from >= 1 && endWhole - firstWhole >= 4) {
    std::int32_t w = firstWhole;
    for (; w + 2 <= endWhole; w += 2) {
      std::uint64_t pair;
      std::memcpy(&pair, bits_ + static_cast<std::size_t>(w) * 4, 8);
      count += PopCount(static_cast<std::uint32_t>(pair)) + PopCount(static_cast<std::uint32_t>(pair >> 32));
    }
    if (w < endWhole) count += PopCount(Word(w));
    if (from <= firstWhole * 32) count += CountRangeByWords(from, firstWhole * 32);
    if (endWhole * 32 < to) count += CountRangeByWords(endWhole * 32 + 1, to);
    return count;
  }
  return count + CountRangeByWords(from, to);
}

std::int32_t TRecordsBitmap::CountRangeByWords(std::int32_t from, std::int32_t to) const {
  std::int32_t count = 0;
  for (std::int32_t r = from; r <= to;) {
    const std::int32_t w = (r - 1) / 32;
    const int b = (r - 1) % 32;
    const int last = to - r + b >= 31 ? 31 : to - r + b;
    const std::uint32_t word = Word(w);
    if (b == 0 && last == 31) {
      if (word == kAllSet) count += 32;
      else if (word != 0) count += PopCount(word);
    } else {
      count += PopCount(word & BitRange(b, last));
    }
    r += last - b + 1;
  }
  return count;
}

void TRecordsBitmap::BuildTree() const {
  std::size_t size = 1;
  while (size < chunkSet_.size()) size *= 2;
  tree_.assign(size + 1, 0);
  for (std::size_t k = 0; k < chunkSet_.size(); ++k) tree_[k + 1] = chunkSet_[k];
  for (std::size_t i = 1; i <= size; ++i) {
    const std::size_t parent = i + (i & (~i + 1));
    if (parent <= size) tree_[parent] += tree_[i];
  }
}

void TRecordsBitmap::BuildCounts() const {
  const std::int32_t chunks = ChunkCount();
  chunkSet_.assign(static_cast<std::size_t>(chunks), 0);
  // Chunks outside the words that may hold set bits count zero: only the
  // chunks over them are counted (a bitmap of one key's records counts
  // a chunk or two, not the table's).
  std::int32_t from = 0, to = chunks;
  if (!allSet_) {
    constexpr std::int32_t kChunkWords = kChunkRecords / 32;
    const std::int32_t start = SetStart(), end = SetEnd();
    from = start >= end ? 0 : std::min(start / kChunkWords, chunks);
    to = start >= end ? 0 : std::min((end + kChunkWords - 1) / kChunkWords, chunks);
  }
  for (std::int32_t k = from; k < to; ++k) {
    const std::int32_t first = k * kChunkRecords + 1;
    const std::int32_t last = recordCount_ - first >= kChunkRecords - 1 ? first + kChunkRecords - 1 : recordCount_;
    chunkSet_[static_cast<std::size_t>(k)] = allSet_ ? last - first + 1 : CountRange(first, last);
  }
  if (to - from >= chunks / 8) {
    BuildTree();
  } else {
    // A few counted chunks: each one added into an empty tree.
    std::size_t size = 1;
    while (size < chunkSet_.size()) size *= 2;
    tree_.assign(size + 1, 0);
    for (std::int32_t k = from; k < to; ++k)
      if (chunkSet_[static_cast<std::size_t>(k)] != 0)
        for (std::size_t i = static_cast<std::size_t>(k) + 1; i <= size; i += i & (~i + 1))
          tree_[i] += chunkSet_[static_cast<std::size_t>(k)];
  }
  countsKept_ = true;
}

void TRecordsBitmap::KeepCounts() const {
  if (!countsKept_) BuildCounts();
}

void TRecordsBitmap::AddToChunk(std::int32_t chunk, std::int32_t delta) const {
  chunkSet_[static_cast<std::size_t>(chunk)] += delta;
  const std::size_t size = tree_.size() - 1;
  for (std::size_t i = static_cast<std::size_t>(chunk) + 1; i <= size; i += i & (~i + 1)) tree_[i] += delta;
}

std::int32_t TRecordsBitmap::SetInChunks(std::int32_t chunks) const {
  std::int32_t count = 0;
  for (std::size_t i = static_cast<std::size_t>(chunks); i > 0; i &= i - 1) count += tree_[i];
  return count;
}

std::int32_t TRecordsBitmap::SelectSet(std::int32_t k) const {
  // Down the tree to the chunk whose running count first reaches k.
  const std::size_t size = tree_.size() - 1;
  std::size_t chunk = 0;
  for (std::size_t step = size; step > 0; step /= 2) {
    if (chunk + step <= size && tree_[chunk + step] < k) {
      chunk += step;
      k -= tree_[chunk];
    }
  }
  // Then through the chunk's words to its k-th set record.
  for (std::int32_t w = static_cast<std::int32_t>(chunk) * (kChunkRecords / 32); w < wordCount_; ++w) {
    std::uint32_t word = Word(w);
    const std::int32_t first = w * 32 + 1;
    if (recordCount_ - first < 31) word &= BitRange(0, recordCount_ - first);
    const int inWord = PopCount(word);
    if (inWord < k) {
      k -= inWord;
      continue;
    }
    while (--k > 0) word &= word - 1;
    return first + std::countr_zero(word);
  }
  return 0;  // not reached while k <= CountSet()
}

void TRecordsBitmap::SetRecordCount(std::int32_t n) {
  if (n < 0) n = 0;
  if (n == recordCount_) return;
  if (n > INT32_MAX - 31) throw std::length_error("record count too large for a bitmap");
  std::int32_t old = recordCount_;
  // Records added change the old last word's bits past the old count and
  // the words after it; records taken away are not followed.
  if (n > old)
    NoteChanged(old / 32, static_cast<std::int32_t>((static_cast<std::int64_t>(n) + 31) / 32));
  else
    DropChanges();
  // The added records start clear: a whole last word that they share with
  // the old records is written first (the words before it stay whole).
  if (n > old && old % 32 != 0 && wholeWords_ > old / 32) WriteWholeFrom(old / 32);
  std::int32_t words = static_cast<std::int32_t>((static_cast<std::int64_t>(n) + 31) / 32);
  wholeWords_ = std::min(wholeWords_, words);
  if (n > old || n == 0) allSet_ = false;
  const std::int32_t oldChunks = ChunkCount();
  const std::uint8_t* const oldBits = bits_;
  const std::int32_t oldCapacity = capacity_;
  ResizeBlockBuffer(words * 4, kBitmapBlockSize, bits_, capacity_);
  // A block moved, grown or freed no longer holds the copy's words.
  if (bits_ != oldBits || capacity_ != oldCapacity) heldStamp_ = 0;
  if (bits_ == nullptr) {
    // Grown blocks come cleared.
    spanStart_ = spanEnd_ = staleStart_ = staleEnd_ = 0;
    wholeWords_ = 0;
  }
  recordCount_ = n;
  bitCount_ = words * 32;
  wordCount_ = words;
  if (n > old) ClearRecords(old + 1, n);
  if (!countsKept_) return;
  const std::int32_t chunks = ChunkCount();
  if (n > old) {
    // The added records are clear: new chunks count zero, and the tree
    // covers them already unless they pass its power-of-two size.
    chunkSet_.resize(static_cast<std::size_t>(chunks), 0);
    if (static_cast<std::size_t>(chunks) > tree_.size() - 1) BuildTree();
    return;
  }
  for (std::int32_t k = oldChunks - 1; k >= chunks; --k) AddToChunk(k, -chunkSet_[static_cast<std::size_t>(k)]);
  if (n % kChunkRecords != 0) {
    const std::int32_t last = chunks - 1;
    AddToChunk(last, CountRange(last * kChunkRecords + 1, n) - chunkSet_[static_cast<std::size_t>(last)]);
  }
  chunkSet_.resize(static_cast<std::size_t>(chunks));
}

void TRecordsBitmap::Reset(std::int32_t keptBytes) {
  countsKept_ = false;
  allSet_ = false;
  wholeWords_ = 0;
  DropChanges();
  if (capacity_ > keptBytes) {
    heldStamp_ = 0;
    ResizeBlockBuffer(0, kBitmapBlockSize, bits_, capacity_);
    spanStart_ = spanEnd_ = staleStart_ = staleEnd_ = 0;
  } else {
    ClearAll();
  }
  recordCount_ = bitCount_ = wordCount_ = 0;
}

bool TRecordsBitmap::IsSet(std::int32_t r) const {
  if (r < 1 || r > recordCount_) return false;
  return (Word((r - 1) / 32) >> ((r - 1) % 32)) & 1u;
}

bool TRecordsBitmap::SetBit(std::int32_t r) {
  if (r < 1 || r > recordCount_) return false;
  const std::int32_t w = (r - 1) / 32;
  if (w < wholeWords_) return true;  // set already
  WidenSpan(w, w + 1);
  NoteWritten(w, w + 1);
  std::uint32_t& word = reinterpret_cast<std::uint32_t*>(bits_)[w];
  const std::uint32_t bit = 1u << ((r - 1) % 32);
  if ((word & bit) != 0) return true;
  if (countsKept_) AddToChunk((r - 1) / kChunkRecords, 1);
  word |= bit;
  NoteChanged(w, w + 1);
  NoteTailSet();
  return true;
}

void TRecordsBitmap::SetRecords(std::int32_t from, std::int32_t to) {
  // The records of the whole words are set already.
  from = static_cast<std::int32_t>(std::max<std::int64_t>({from, 1, std::int64_t{wholeWords_} * 32 + 1}));
  to = std::min(to, recordCount_);
  if (from > to) return;
  const std::int32_t start = (from - 1) / 32, end = (to - 1) / 32 + 1;
  WidenSpan(start, end);
  NoteWritten(start, end);
  auto* words = reinterpret_cast<std::uint32_t*>(bits_);
  std::int32_t changedStart = 0, changedEnd = 0;
  // The counts of a chunk move once for the words of it that gain bits.
  std::int32_t chunk = -1, added = 0;
  for (std::int32_t w = start; w < end; ++w) {
    const std::uint32_t mask = BitRange(w == start ? (from - 1) % 32 : 0, w + 1 == end ? (to - 1) % 32 : 31);
    const std::uint32_t gained = mask & ~words[w];
    if (gained == 0) continue;
    words[w] |= gained;
    if (changedStart == changedEnd) changedStart = w;
    changedEnd = w + 1;
    if (!countsKept_) continue;
    const std::int32_t k = w / (kChunkRecords / 32);
    if (k != chunk) {
      if (added != 0) AddToChunk(chunk, added);
      chunk = k;
      added = 0;
    }
    added += PopCount(gained);
  }
  if (added != 0) AddToChunk(chunk, added);
  if (changedStart == changedEnd) return;
  NoteChanged(changedStart, changedEnd);
  NoteTailSet();
}

std::int32_t TRecordsBitmap::CountSetIn(std::int32_t from, std::int32_t to) const {
  from = std::max(from, 1);
  to = std::min(to, recordCount_);
  return from <= to ? CountRange(from, to) : 0;
}

bool TRecordsBitmap::ClearBit(std::int32_t r) {
  if (r < 1 || r > recordCount_) return false;
  const std::int32_t w = (r - 1) / 32;
  WriteWholeFrom(w);
  if (w < spanStart_ || w >= spanEnd_) return true;  // clear already
  NoteWritten(w, w + 1);
  std::uint32_t& word = reinterpret_cast<std::uint32_t*>(bits_)[w];
  const std::uint32_t bit = 1u << ((r - 1) % 32);
  if ((word & bit) == 0) return true;
  if (countsKept_) AddToChunk((r - 1) / kChunkRecords, -1);
  word &= ~bit;
  allSet_ = false;
  NoteChanged(w, w + 1);
  return true;
}

void TRecordsBitmap::ClearWordBits(std::int32_t w, std::uint32_t bits) {
  if (w < 0 || w >= wordCount_) return;
  const std::int32_t lastBit = recordCount_ - 1 - w * 32;  // bit of the last record
  if (lastBit < 31) bits &= BitRange(0, lastBit);
  if (bits == 0) return;
  WriteWholeFrom(w);
  if (w < spanStart_ || w >= spanEnd_) return;  // clear already
  NoteWritten(w, w + 1);
  std::uint32_t& word = reinterpret_cast<std::uint32_t*>(bits_)[w];
  const std::uint32_t gone = word & bits;
  if (gone == 0) return;
  if (countsKept_) AddToChunk(w / (kChunkRecords / 32), -PopCount(gone));
  word &= ~gone;
  allSet_ = false;
  NoteChanged(w, w + 1);
}

std::int32_t TRecordsBitmap::CountSet() const {
  if (recordCount_ == 0) return 0;
  // Every record set: no counts needed (they are built when a look-up by
  // position needs them).
  if (allSet_) return recordCount_;
  // The words of a few records (a key looked up) count on their own: the
  // counts of the table's chunks are built when a look-up by position
  // needs them.
  if (!countsKept_ && SetEnd() - SetStart() <= kChunkRecords / 32) return CountRange(1, recordCount_);
  KeepCounts();
  return SetInChunks(ChunkCount());
}

std::int32_t TRecordsBitmap::CountSetBefore(std::int32_t r) const {
  std::int32_t upTo = r - 1 < recordCount_ ? r - 1 : recordCount_;
  if (upTo <= 0) return 0;
  if (allSet_) return upTo;
  // As in CountSet: the words of a few records count on their own, without
  // the counts of every chunk of the table.
  if (!countsKept_ && SetEnd() - SetStart() <= kChunkRecords / 32) return CountRange(1, upTo);
  KeepCounts();
  const std::int32_t whole = upTo / kChunkRecords;
  const std::int32_t count = SetInChunks(whole);
  const std::int32_t into = upTo % kChunkRecords;
  if (into == 0) return count;
  // The words of upTo's chunk from whichever end of it is nearer (a cursor
  // that appends asks at the end of the records).
  const std::int32_t first = whole * kChunkRecords + 1;
  const std::int32_t last = recordCount_ - first >= kChunkRecords - 1 ? first + kChunkRecords - 1 : recordCount_;
  if (last - upTo < into)
    return count + chunkSet_[static_cast<std::size_t>(whole)] - (upTo < last ? CountRange(upTo + 1, last) : 0);
  return count + CountRange(first, upTo);
}

bool TRecordsBitmap::FindNext(std::int32_t& position, std::int32_t n, std::int32_t& counter) const {
  if (position >= recordCount_) return false;
  if (n <= 0) return true;
  if (n == 1) {
    // One step (the edge of a bitmap, the record next to one): the span's
    // words only.
    const std::int32_t next = NextSet(position);
    if (next == 0) return false;
    position = next;
    ++counter;
    return true;
  }
  std::int32_t passed = 0;
  std::int32_t r = position < 0 ? 1 : position + 1;
  // Word by word to the end of r's chunk ...
  const std::int32_t chunkFirst = (r - 1) / kChunkRecords * kChunkRecords + 1;
  const std::int32_t chunkEnd =
      recordCount_ - chunkFirst >= kChunkRecords - 1 ? chunkFirst + kChunkRecords - 1 : recordCount_;
  while (r <= chunkEnd) {
    std::int32_t w = (r - 1) / 32;
    int b = (r - 1) % 32;
    if (b == 0) {
      std::uint32_t word = Word(w);
      if (word == 0) {
        r += 32;
        continue;
      }
      if (word == kAllSet && r + 31 <= chunkEnd && n - passed > 32) {
        passed += 32;
        counter += 32;
        position = r + 31;
        r += 32;
        continue;
      }
    }
    if (IsSet(r)) {
      position = r;
      ++counter;
      if (++passed == n) return true;
    }
    ++r;
  }
  if (chunkEnd >= recordCount_) return false;
  // ... then straight to the record wanted through the counts.
  KeepCounts();
  const std::int32_t remaining = n - passed;
  const std::int32_t before = SetInChunks(chunkEnd / kChunkRecords);
  const std::int32_t total = SetInChunks(ChunkCount());
  if (total - before >= remaining) {
    position = SelectSet(before + remaining);
    counter += remaining;
    return true;
  }
  if (total > before) {
    position = SelectSet(total);
    counter += total - before;
  }
  return false;
}

bool TRecordsBitmap::FindPrior(std::int32_t& position, std::int32_t n, std::int32_t& counter) const {
  if (position <= 1) return false;
  if (n <= 0) return true;
  if (n == 1) {
    const std::int32_t prior = PriorSet(position);
    if (prior == 0) return false;
    position = prior;
    --counter;
    return true;
  }
  std::int32_t passed = 0;
  std::int32_t r = position - 1 < recordCount_ ? position - 1 : recordCount_;
  if (r < 1) return false;
  // Word by word down to the start of r's chunk ...
  const std::int32_t chunkStart = (r - 1) / kChunkRecords * kChunkRecords + 1;
  while (r >= chunkStart) {
    std::int32_t w = (r - 1) / 32;
    int b = (r - 1) % 32;
    if (b == 31) {
      std::uint32_t word = Word(w);
      if (word == 0) {
        r -= 32;
        continue;
      }
      if (word == kAllSet && n - passed > 32) {
        passed += 32;
        counter -= 32;
        position = r - 31;
        r -= 32;
        continue;
      }
    }
    if (IsSet(r)) {
      position = r;
      --counter;
      if (++passed == n) return true;
    }
    --r;
  }
  if (chunkStart == 1) return false;
  // ... then straight to the record wanted through the counts.
  KeepCounts();
  const std::int32_t remaining = n - passed;
  const std::int32_t before = SetInChunks((chunkStart - 1) / kChunkRecords);
  if (before >= remaining) {
    position = SelectSet(before - remaining + 1);
    counter -= remaining;
    return true;
  }
  if (before > 0) {
    position = SelectSet(1);
    counter -= before;
  }
  return false;
}

void TRecordsBitmap::AndWith(const TRecordsBitmap& other) {
  // Every record of this bitmap set in the other: nothing changes.
  if (other.allSet_ && other.recordCount_ >= recordCount_) return;
  countsKept_ = false;
  allSet_ = false;
  DropChanges();
  auto* words = reinterpret_cast<std::uint32_t*>(bits_);
  // Only the words that may be set on both sides can be set afterwards;
  // each of them is written, the rest of the span left behind as stale.
  const std::int32_t keepStart = std::max(SetStart(), other.SetStart());
  const std::int32_t keepEnd = std::min({SetEnd(), wordCount_, other.SetEnd()});
  NoteWritten(keepStart, keepEnd);
  if (keepStart < keepEnd) {
    // Words of other before its last one need no mask: a plain pass.
    const std::int32_t plain = std::min(keepEnd, other.wordCount_ - 1);
    std::int32_t i = keepStart;
    for (; i < plain; ++i) words[i] = Word(i) & other.Word(i);
    for (; i < keepEnd; ++i) words[i] = Word(i) & MaskedWord(other, i);
  }
  wholeWords_ = 0;
  DropSpan();
  if (keepStart < keepEnd) {
    // The kept words are written: they are no longer stale.
    spanStart_ = keepStart;
    spanEnd_ = keepEnd;
  }
}

void TRecordsBitmap::OrWith(const TRecordsBitmap& other) {
  if (allSet_) return;  // every record is set already
  countsKept_ = false;
  DropChanges();
  // Outside the other's span (and whole words) there is nothing to add.
  const std::int32_t start = std::max(other.SetStart(), wholeWords_);
  const std::int32_t end = std::min(other.SetEnd(), wordCount_);
  if (start >= end) return;
  WidenSpan(start, end);
  NoteWritten(start, end);
  auto* words = reinterpret_cast<std::uint32_t*>(bits_);
  for (std::int32_t i = start; i < end; ++i) words[i] |= MaskedWord(other, i);
}

void TRecordsBitmap::Invert() {
  // A bitmap with every record set has none set inverted.
  if (allSet_) return ClearAll();
  DropChanges();
  WriteWhole();
  WidenSpan(0, wordCount_);
  heldStamp_ = 0;
  auto* words = reinterpret_cast<std::uint32_t*>(bits_);
  for (std::int32_t i = 0; i < wordCount_; ++i) words[i] = ~words[i];
  if (!countsKept_) return;
  // The kept counts invert too: each chunk's clear records become its set.
  const std::int32_t chunks = ChunkCount();
  for (std::int32_t k = 0; k < chunks; ++k) {
    const std::int32_t first = k * kChunkRecords + 1;
    const std::int32_t size = recordCount_ - first >= kChunkRecords - 1 ? kChunkRecords : recordCount_ - first + 1;
    chunkSet_[static_cast<std::size_t>(k)] = size - chunkSet_[static_cast<std::size_t>(k)];
  }
  BuildTree();
}

void TRecordsBitmap::ClearAll() {
  countsKept_ = false;
  allSet_ = false;
  wholeWords_ = 0;
  DropChanges();
  if (bits_) DropSpan();
  spanStart_ = spanEnd_ = 0;
}

void TRecordsBitmap::SetAll() {
  countsKept_ = false;
  DropChanges();
  if (!bits_) return;
  // No word is written until one is needed as bits (see WriteWholeFrom).
  wholeWords_ = wordCount_;
  allSet_ = true;
}

void TRecordsBitmap::Assign(const TRecordsBitmap& other) {
  if (&other == this) return;
  // A copy of other, neither changed since: nothing to do.
  if (stamp_ != 0 && stamp_ == other.stamp_) return;
  countsKept_ = false;
  // The block may still hold other's words from an earlier copy that
  // neither side changed since (see Held in the header).
  const auto holds = [&] {
    return heldStamp_ != 0 && bits_ && (heldStamp_ == other.stamp_ || heldStamp_ == other.baseStamp_);
  };
  const bool held = holds();
  if (!held && other.capacity_ > 0) {
    const std::uint8_t* const oldBits = bits_;
    const std::int32_t oldCapacity = capacity_;
    ResizeBlockBuffer(other.capacity_, kBitmapBlockSize, bits_, capacity_);
    if (bits_ != oldBits || capacity_ != oldCapacity) heldStamp_ = 0;
  }
  // Two bitmaps set whole over as many records: nothing to copy.
  const bool sameWholeSet = !held && allSet_ && other.allSet_ && recordCount_ == other.recordCount_;
  bool takeHeld = false;
  if (!sameWholeSet) {
    // Nothing of this bitmap's bits stays: its span is left behind stale,
    // the other's written words (past its whole ones) copied over.
    wholeWords_ = 0;
    allSet_ = false;
    if (bits_) DropSpan();
    SetRecordCount(other.recordCount_);  // writes no word: the span is empty
    if (held && holds() && heldEnd_ <= wordCount_) {
      // The held words are taken where they lie; those written here since,
      // and those other changed since the held copy (a record deleted or
      // added), are copied again from other's words.
      std::int32_t start = heldStart_;
      std::int32_t end = heldEnd_;
      std::int32_t whole = heldWhole_;
      std::int32_t changedStart = 0, changedEnd = 0;
      if (heldStamp_ != other.stamp_) {
        changedStart = other.changedStart_;
        changedEnd = std::min(other.changedEnd_, wordCount_);
        // Words other no longer holds whole are read from its words.
        whole = std::min(whole, other.wholeWords_);
        if (whole < heldWhole_) {
          // The held whole words past other's are copied too (the held
          // copy never wrote them into the block).
          start = std::min(start, whole);
          end = std::max(end, std::min(heldWhole_, wordCount_));
        }
        if (changedStart < changedEnd) {
          start = std::min(start, changedStart);
          end = std::max(end, changedEnd);
        }
        if (start == end) start = end = 0;
      }
      const auto copy = [&](std::int32_t from, std::int32_t to) {
        auto* words = reinterpret_cast<std::uint32_t*>(bits_);
        for (std::int32_t i = std::max(from, start); i < std::min(to, end); ++i) words[i] = other.Word(i);
      };
      copy(start, heldStart_);
      copy(heldEnd_, end);
      copy(writtenStart_, writtenEnd_);
      copy(changedStart, changedEnd);
      spanStart_ = start;
      spanEnd_ = end;
      wholeWords_ = whole;
      takeHeld = true;
    } else {
      const std::int32_t start = std::max(other.spanStart_, other.wholeWords_);
      const std::int32_t end = std::min(other.spanEnd_, other.wordCount_);
      if (other.bits_ && bits_ && start < end) {
        std::memcpy(bits_ + static_cast<std::size_t>(start) * 4, other.bits_ + static_cast<std::size_t>(start) * 4,
                    static_cast<std::size_t>(end - start) * 4);
        spanStart_ = start;
        spanEnd_ = end;
      }
      wholeWords_ = bits_ ? other.wholeWords_ : 0;
      // A copy of fewer words than the held ones (the records of a key)
      // keeps the held copy, its words noted as written.
      takeHeld = bits_ && (heldStamp_ == 0 || spanEnd_ - spanStart_ >= heldEnd_ - heldStart_);
      if (!takeHeld) NoteWritten(spanStart_, spanEnd_);
    }
  }
  allSet_ = other.allSet_;
  if (other.countsKept_) {
    chunkSet_ = other.chunkSet_;
    tree_ = other.tree_;
    countsKept_ = true;
  }
  if (other.stamp_ == 0) other.stamp_ = NewStamp();
  stamp_ = other.stamp_;
  // As a copy, this bitmap differs from other's earlier state as other does.
  baseStamp_ = other.baseStamp_;
  changedStart_ = other.changedStart_;
  changedEnd_ = other.changedEnd_;
  if (takeHeld) {
    heldStamp_ = stamp_;
    writtenStart_ = writtenEnd_ = 0;
    heldStart_ = spanStart_;
    heldEnd_ = spanEnd_;
    heldWhole_ = wholeWords_;
  }
}

TRecordsBitmapStack::TRecordsBitmapStack()
    : threadIdle_(this, [](void* pool, TRecordsBitmap* bitmap) noexcept {
        try {
          static_cast<TRecordsBitmapStack*>(pool)->Push(bitmap);
        } catch (...) {
          delete bitmap;
        }
      }) {
  free_.reserve(kMaxPooled);
}

TRecordsBitmapStack::~TRecordsBitmapStack() {
  while (!free_.empty()) {
    delete free_.back();
    free_.pop_back();
  }
}

TRecordsBitmap* TRecordsBitmapStack::Pop() {
  TRecordsBitmap* bitmap = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!free_.empty()) {
      bitmap = free_.back();
      free_.pop_back();
      pooledBytes_ -= bitmap->Capacity();
    }
  }
  if (!bitmap) return new TRecordsBitmap();
  bitmap->ClearAll();
  return bitmap;
}

void TRecordsBitmapStack::Push(TRecordsBitmap*& bitmap) {
  if (!bitmap) return;
  TRecordsBitmap* surplus = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (free_.size() >= kMaxPooled) {
      surplus = bitmap;
    } else {
      if (pooledBytes_ + bitmap->Capacity() > kMaxPooledBytes) bitmap->Reset(0);
      pooledBytes_ += bitmap->Capacity();
      free_.push_back(bitmap);
    }
  }
  delete surplus;
  bitmap = nullptr;
}

TRecordsBitmap* TRecordsBitmapStack::PopForThread() {
  if (TRecordsBitmap* bitmap = threadIdle_.Take()) {
    bitmap->ClearAll();
    return bitmap;
  }
  return Pop();
}

void TRecordsBitmapStack::PushForThread(TRecordsBitmap*& bitmap) {
  if (!bitmap) return;
  if (bitmap->Capacity() <= kMaxThreadPooledBytes && threadIdle_.Keep(bitmap)) {
    bitmap = nullptr;
    return;
  }
  Push(bitmap);
}

std::size_t TRecordsBitmapStack::Count() const {
  std::size_t shared = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    shared = free_.size();
  }
  return shared + threadIdle_.Count();
}

TRecordsBitmapStack* RecordsBitmapPool() { return gPool.load(); }

void CreateRecordsBitmapPool() {
  if (!gPool.load()) gPool.store(new TRecordsBitmapStack());
}

void FreeRecordsBitmapPool() { delete gPool.exchange(nullptr); }

TRecordsBitmap* NewRecordsBitmap() {
  TRecordsBitmapStack* pool = gPool.load();
  return pool ? pool->PopForThread() : new TRecordsBitmap();
}

void FreeRecordsBitmap(TRecordsBitmap*& bitmap) {
  TRecordsBitmapStack* pool = gPool.load();
  if (pool) {
    pool->PushForThread(bitmap);
  } else {
    delete bitmap;
    bitmap = nullptr;
  }
}

}  // namespace korvax
