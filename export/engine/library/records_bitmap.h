// Record-number bitmaps and their process-wide pool.
//
// A TRecordsBitmap is a bit set over the record numbers 1 .. RecordCount of
// one table: record r is bit (r - 1) mod 32 of 32-bit word (r - 1) div 32,
// bit 0 the least significant.  The block grows in 256-byte steps (2,048
// records) and keeps its size while the bitmap is pooled.
//
// Invariants: WordCount = ceil(RecordCount / 32); the block holds at least
// WordCount words; the bits of records 1 .. RecordCount are meaningful, bits
// above RecordCount (in the last word or left behind in the block) are not
// looked at by counts and scans, and are cleared again when the record count
// grows over them.
//
// Counts: the bitmap keeps, beside the block, the number of set records of
// each chunk of kChunkRecords records and a Fenwick tree over those numbers,
// so that counts and position look-ups cost a chunk's words and a tree walk
// rather than a walk from record 1.  They are built on first use after an
// operation over the whole block (SetAll, AndWith, OrWith, ...), and kept
// right from then on by SetBit, ClearBit, SetRecordCount and Invert; a
// copy takes them with the bits, so that a table's live records, counted
// once, are not counted again by each cursor that copies them.
//
// Span: the bitmap knows a run of words outside which every word of the
// block is clear (SetBit widens it, ClearAll empties it), so that clearing,
// copying, counting and AND over a bitmap with few records set, such as the
// records of one key, cost the words of that run rather than the table's.
// ClearAll writes no word either: the words it leaves behind form a run of
// stale words outside the span, cleared only when the span grows over them
// (or Words() is asked for), so that a bitmap taken from the pool and then
// copied onto, or set whole, never clears the table's words.
//
// Whole: SetAll writes no word.  The first words of the bitmap (all of them
// after SetAll) then stand for records set, whatever the block holds there;
// the words after them are read from the block.  Records added to a bitmap
// set whole start clear in the block, its last partial word written first,
// so that a cursor appending to a table without deleted records writes a
// word or two per record rather than the table's words; a bit cleared
// writes the whole words from its own on; AND writes the words it keeps.
// Clearing, copying, counting and AND with a whole bitmap cost nothing of
// the table's size, so that a cursor's live records of a table without
// deleted records cost nothing per open.
//
// Copies: a bitmap copied onto another and neither changed since share a
// stamp, and copying the one onto the other again copies nothing (a
// cursor's refresh takes the table's live records again each time).
//
// Held: a bitmap remembers the copy its block last took (the stamp and the
// run of words copied) and the run of words of the block written since.
// Clearing writes no word, so that a pooled bitmap taken again and copied
// onto from the same unchanged bitmap, as each statement's cursor and its
// filters do with a table's live records, takes the words where they lie
// and copies only the words written since (the records of one key ANDed
// in), instead of the table's words.
//
// A bitmap is not locked; it belongs to the one cursor, filter or table that
// took it, and its const queries may build the counts, so even they need the
// owner's lock.  The pool is thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/library/thread_idle_lists.h"

namespace korvax {

class TRecordsBitmap {
 public:
  // Records per counted chunk (64 words).
  static constexpr std::int32_t kChunkRecords = 2048;

  TRecordsBitmap() = default;
  ~TRecordsBitmap();
  TRecordsBitmap(const TRecordsBitmap&) = delete;
  TRecordsBitmap& operator=(const TRecordsBitmap&) = delete;

  std::int32_t RecordCount() const { return recordCount_; }
  std::int32_t BitCount() const { return bitCount_; }
  std::int32_t WordCount() const { return wordCount_; }
  std::uint32_t Capacity() const { return static_cast<std::uint32_t>(capacity_); }
  // The block, its words written (see Whole above).
  const std::uint32_t* Words() const {
    WriteWhole();
    CleanOutsideSpan(0, wordCount_);
    return reinterpret_cast<const std::uint32_t*>(bits_);
  }
  // The number of words of the span (see above): at most this many words
  // may hold set bits.
  std::int32_t SpanWords() const { return SetEnd() - SetStart(); }
  // Every record 1 .. RecordCount is known to be set: SetAll, and since
  // then no bit cleared and no record added.
  bool AllSet() const { return allSet_; }

  // Covers records 1 .. n (n < 0 counts as 0; 0 frees the block).  Records
  // that the new count adds start clear.
  void SetRecordCount(std::int32_t n);
  // Covers no records, as SetRecordCount(0), but keeps a block of up to
  // kKeptBlockBytes, cleared, for the next growth to reuse; a larger block
  // is freed.
  static constexpr std::int32_t kKeptBlockBytes = 1 << 20;
  void Reset(std::int32_t keptBytes = kKeptBlockBytes);

  // Record r's bit; false outside 1 .. RecordCount.
  bool IsSet(std::int32_t r) const;
  // Set / clear record r's bit; a record outside 1 .. RecordCount is refused
  // (nothing changes, result false).
  bool SetBit(std::int32_t r);
  bool ClearBit(std::int32_t r);
  // Clears the records of word w (records 32 w + 1 .. 32 w + 32) whose bits
  // are set in bits (bit k: record 32 w + k + 1; records past RecordCount
  // left out), as ClearBit on each of them in turn would.
  void ClearWordBits(std::int32_t w, std::uint32_t bits);
  // Sets records from .. to (clipped to 1 .. RecordCount), leaving the
  // bitmap as SetBit on each of them in turn would, a word at a time.
  void SetRecords(std::int32_t from, std::int32_t to);
  // Set records among from .. to (clipped to 1 .. RecordCount), looking at
  // those records' words only; AnySet: whether there is one.
  std::int32_t CountSetIn(std::int32_t from, std::int32_t to) const;
  bool AnySet(std::int32_t from, std::int32_t to) const { return CountSetIn(from, to) != 0; }

  // Set records among 1 .. RecordCount / among 1 .. r - 1.
  std::int32_t CountSet() const;
  std::int32_t CountSetBefore(std::int32_t r) const;

  // Moves forward (backward) from position over up to n set records: each
  // passed set record becomes the position and counts one into counter
  // (out of it, backward).  True when n were passed; false at the end (the
  // beginning), with position the last set record passed.
  bool FindNext(std::int32_t& position, std::int32_t n, std::int32_t& counter) const;
  // The first record after `after` whose bit is set, 0 when none is: the
  // one-step FindNext, a word at a time.
  std::int32_t NextSet(std::int32_t after) const {
    const std::int32_t count = recordCount_;
    if (after < 0) after = 0;
    if (after >= count) return 0;
    if (after < WholeRecords()) return after + 1;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(bits_);
    // Words outside the span are clear: the walk stays inside it.
    const std::int32_t last = std::min((count - 1) / 32, spanEnd_ - 1);
    std::int32_t i = after / 32;
    if (i > last) return 0;
    std::uint32_t word = 0;
    if (i < spanStart_) {
      i = spanStart_;
      std::memcpy(&word, bytes + static_cast<std::size_t>(i) * 4, 4);
    } else {
      std::memcpy(&word, bytes + static_cast<std::size_t>(i) * 4, 4);
      word &= ~0u << (after % 32);  // bit k of word i is record 32 i + k + 1
    }
    while (word == 0) {
      if (++i > last) return 0;
      std::memcpy(&word, bytes + static_cast<std::size_t>(i) * 4, 4);
    }
    const std::int32_t r = i * 32 + __builtin_ctz(word) + 1;
    return r <= count ? r : 0;
  }
  // The last record before `before` whose bit is set, 0 when none is: the
  // one-step FindPrior, a word at a time.
  std::int32_t PriorSet(std::int32_t before) const {
    std::int32_t r = before - 1 < recordCount_ ? before - 1 : recordCount_;
    if (r < 1) return 0;
    const std::int32_t whole = WholeRecords();
    if (r <= whole) return r;
    // Past the whole words: the block's words from r's down to the span's
    // first (or the whole words' end), then the last whole record if any.
    const std::int32_t low = std::max(spanStart_, wholeWords_);
    std::int32_t i = (r - 1) / 32;
    if (low >= spanEnd_ || i < low) return whole;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(bits_);
    std::uint32_t word = 0;
    if (i >= spanEnd_) {
      // Words past the span are clear; its last one lies wholly below r.
      i = spanEnd_ - 1;
      std::memcpy(&word, bytes + static_cast<std::size_t>(i) * 4, 4);
    } else {
      std::memcpy(&word, bytes + static_cast<std::size_t>(i) * 4, 4);
      const int top = (r - 1) % 32;  // bit k of word i is record 32 i + k + 1
      if (top < 31) word &= (2u << top) - 1;
    }
    while (word == 0) {
      if (--i < low) return whole;
      std::memcpy(&word, bytes + static_cast<std::size_t>(i) * 4, 4);
    }
    return i * 32 + 31 - __builtin_clz(word) + 1;
  }
  bool FindPrior(std::int32_t& position, std::int32_t n, std::int32_t& counter) const;

  // Word-wise with another bitmap over this bitmap's records; records beyond
  // the other's record count count as clear.
  void AndWith(const TRecordsBitmap& other);
  void OrWith(const TRecordsBitmap& other);
  // NOT of every record's bit.
  void Invert();

  // No record set / every record set (see Span and Whole above for what
  // they write: nothing).
  void ClearAll();
  void SetAll();
  // Becomes a copy of other: its record count and its records' bits (the
  // words of its span only; nothing when this bitmap is a copy of other
  // that neither changed since, or both are set whole over as many
  // records).
  void Assign(const TRecordsBitmap& other);

 private:
  std::uint32_t Word(std::int32_t i) const;
  // Records 1 .. WholeRecords() lie in the whole words (see Whole above).
  std::int32_t WholeRecords() const {
    return static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{wholeWords_} * 32, recordCount_));
  }
  // Writes the whole words from word `from` on into the block, so that the
  // whole words end before it (see Whole above); nothing past them.
  void WriteWholeFrom(std::int32_t from) const;
  void WriteWhole() const { WriteWholeFrom(0); }
  // The run of words that may hold set bits: the span and the whole words.
  std::int32_t SetStart() const { return wholeWords_ > 0 ? 0 : spanStart_; }
  std::int32_t SetEnd() const {
    return wholeWords_ > 0 ? std::max(wholeWords_, std::min(spanEnd_, wordCount_)) : spanEnd_;
  }
  // Clears the stale words (see Span above) among words start .. end - 1
  // outside the span.
  void CleanOutsideSpan(std::int32_t start, std::int32_t end) const;
  void CleanStale(std::int32_t start, std::int32_t end) const;  // a run outside the span
  // Leaves the span's words behind as stale words and empties the span.
  void DropSpan();
  // CountRange one word step at a time.
  std::int32_t CountRangeByWords(std::int32_t from, std::int32_t to) const;
  // Other's word i with the bits beyond its record count cleared.
  static std::uint32_t MaskedWord(const TRecordsBitmap& other, std::int32_t i);
  void ClearRecords(std::int32_t from, std::int32_t to);  // records from..to inclusive
  // Words start .. end - 1 of the block are written (see Held above).
  void NoteWritten(std::int32_t start, std::int32_t end) const;
  // The bits of words start .. end - 1 change (see baseStamp_); the stamp
  // goes.
  void NoteChanged(std::int32_t start, std::int32_t end);
  void DropChanges() {
    stamp_ = 0;
    baseStamp_ = 0;
  }
  // Words start .. end - 1 join the span, the stale ones among them cleared.
  void WidenSpan(std::int32_t start, std::int32_t end) const;
  // Every record beyond the whole words is set: the bitmap is all set.
  void NoteTailSet();
  // Set records among from..to (inclusive, within 1 .. RecordCount), by words.
  std::int32_t CountRange(std::int32_t from, std::int32_t to) const;

  // The kept counts: built when missing, then maintained.
  void KeepCounts() const;
  void BuildCounts() const;
  // Sizes the tree for chunkSet_ (a power of two, so that growth rebuilds it
  // only when the chunk count doubles and the select walk can halve it) and
  // builds it from chunkSet_.
  void BuildTree() const;
  void AddToChunk(std::int32_t chunk, std::int32_t delta) const;
  // Set records in chunks 0 .. chunks - 1 (counts kept).
  std::int32_t SetInChunks(std::int32_t chunks) const;
  // The k-th set record, 1 <= k <= CountSet() (counts kept).
  std::int32_t SelectSet(std::int32_t k) const;
  std::int32_t ChunkCount() const {
    return static_cast<std::int32_t>((static_cast<std::int64_t>(recordCount_) + kChunkRecords - 1) / kChunkRecords);
  }

  std::uint8_t* bits_ = nullptr;
  std::int32_t capacity_ = 0;
  std::int32_t recordCount_ = 0;
  std::int32_t bitCount_ = 0;
  std::int32_t wordCount_ = 0;
  // Words spanStart_ .. spanEnd_ - 1 of the block may be set; all others are
  // clear.  Empty when spanStart_ == spanEnd_.  (Mutable: writing a whole
  // bitmap's words widens it.)
  mutable std::int32_t spanStart_ = 0;
  mutable std::int32_t spanEnd_ = 0;
  // Set records per chunk (chunk k holds records k * kChunkRecords + 1 ..),
  // and the Fenwick tree over them (1-based; tree_[0] unused; its size less
  // one is a power of two at least the chunk count, entries past the last
  // chunk summing zero chunks).  Meaningful only while countsKept_.
  mutable std::vector<std::int32_t> chunkSet_;
  mutable std::vector<std::int32_t> tree_;
  mutable bool countsKept_ = false;
  // Every record 1 .. RecordCount is set (SetAll, and nothing since cleared
  // a bit or added a record): the counts are then built without reading the
  // words.
  bool allSet_ = false;
  // Words 0 .. wholeWords_ - 1 are read as all set whatever the block holds
  // there (see Whole above); the span still bounds the words of the block
  // that are not clear, stale ones aside.  At most WordCount.
  mutable std::int32_t wholeWords_ = 0;
  // Words staleStart_ .. staleEnd_ - 1 that lie outside the span may hold
  // stale bits (see Span above); every other word outside the span is
  // clear.  Empty when staleStart_ == staleEnd_.
  mutable std::int32_t staleStart_ = 0;
  mutable std::int32_t staleEnd_ = 0;
  // Shared by a bitmap and its copy until either changes (0: none).
  mutable std::uint64_t stamp_ = 0;
  // The block's words heldStart_ .. heldEnd_ - 1 are those of the bitmap
  // stamped heldStamp_ past its heldWhole_ whole words, as Assign copied
  // them (0: nothing held; see Held above), but for the words written
  // since; a moved block or a write over all its words drops it.
  mutable std::uint64_t heldStamp_ = 0;
  std::int32_t heldStart_ = 0;
  std::int32_t heldEnd_ = 0;
  std::int32_t heldWhole_ = 0;
  // The run of words written since that copy (empty when equal).
  mutable std::int32_t writtenStart_ = 0;
  mutable std::int32_t writtenEnd_ = 0;
  // The bitmap is the one stamped baseStamp_ but for the words
  // changedStart_ .. changedEnd_ - 1 (0: not known), so that a block that
  // holds that one's copy takes this one by copying those words: a table's
  // live records change by a record per statement.  Single records set,
  // cleared or added keep it; every other change drops it.
  std::uint64_t baseStamp_ = 0;
  std::int32_t changedStart_ = 0;
  std::int32_t changedEnd_ = 0;
};

// The pool of idle bitmaps (at most kMaxPooled).  The blocks of the pooled
// bitmaps are kept up to kMaxPooledBytes in all (a bitmap whose block would
// pass that is pooled without it), so that a cursor opened again and again
// on one table reuses its blocks instead of allocating and clearing them.
// Through PopForThread and PushForThread (NewRecordsBitmap and
// FreeRecordsBitmap) each thread keeps up to kThreadPooled more of its own,
// with no lock, those of blocks up to kMaxThreadPooledBytes only.
class TRecordsBitmapStack {
 public:
  static constexpr std::size_t kMaxPooled = 64;
  static constexpr std::int64_t kMaxPooledBytes = std::int64_t{8} << 20;
  static constexpr std::size_t kThreadPooled = 8;
  static constexpr std::uint32_t kMaxThreadPooledBytes = std::uint32_t{256} << 10;

  TRecordsBitmapStack();
  ~TRecordsBitmapStack();  // frees the pooled bitmaps
  TRecordsBitmapStack(const TRecordsBitmapStack&) = delete;
  TRecordsBitmapStack& operator=(const TRecordsBitmapStack&) = delete;

  // The last pooled bitmap, cleared (it keeps its record count and block),
  // or a new empty one.  The caller owns it.
  TRecordsBitmap* Pop();
  // Takes the bitmap back (frees it when the pool is full) and clears the
  // reference; nothing for a null reference.
  void Push(TRecordsBitmap*& bitmap);
  // Pop and Push through the calling thread's own bitmaps first.
  TRecordsBitmap* PopForThread();
  void PushForThread(TRecordsBitmap*& bitmap);
  // The pooled bitmaps, the threads' own among them.
  std::size_t Count() const;

 private:
  mutable std::mutex lock_;
  std::vector<TRecordsBitmap*> free_;
  std::int64_t pooledBytes_ = 0;  // the capacities of the pooled bitmaps
  TThreadIdleLists<TRecordsBitmap, kThreadPooled> threadIdle_;
};

// The process-wide pool, created by InitializeEngineLibrary and freed by
// FinalizeEngineLibrary; null outside that time.
TRecordsBitmapStack* RecordsBitmapPool();
void CreateRecordsBitmapPool();
void FreeRecordsBitmapPool();

// Every caller gets and returns bitmaps through these.  Without a pool (the
// engine not started) they allocate and free directly.
TRecordsBitmap* NewRecordsBitmap();
void FreeRecordsBitmap(TRecordsBitmap*& bitmap);

}  // namespace korvax
