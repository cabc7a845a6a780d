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
// A bitmap is not locked; it belongs to the one cursor, filter or table that
// took it.  The pool is thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace korvax {

class TRecordsBitmap {
 public:
  TRecordsBitmap() = default;
  ~TRecordsBitmap();
  TRecordsBitmap(const TRecordsBitmap&) = delete;
  TRecordsBitmap& operator=(const TRecordsBitmap&) = delete;

  std::int32_t RecordCount() const { return recordCount_; }
  std::int32_t BitCount() const { return bitCount_; }
  std::int32_t WordCount() const { return wordCount_; }
  std::uint32_t Capacity() const { return static_cast<std::uint32_t>(capacity_); }
  const std::uint32_t* Words() const { return reinterpret_cast<const std::uint32_t*>(bits_); }

  // Covers records 1 .. n (n < 0 counts as 0; 0 frees the block).  Records
  // that the new count adds start clear.
  void SetRecordCount(std::int32_t n);

  // Record r's bit; false outside 1 .. RecordCount.
  bool IsSet(std::int32_t r) const;
  // Set / clear record r's bit; a record outside 1 .. RecordCount is refused
  // (nothing changes, result false).
  bool SetBit(std::int32_t r);
  bool ClearBit(std::int32_t r);

  // Set records among 1 .. RecordCount / among 1 .. r - 1.
  std::int32_t CountSet() const;
  std::int32_t CountSetBefore(std::int32_t r) const;

  // Moves forward (backward) from position over up to n set records: each
  // passed set record becomes the position and counts one into counter
  // (out of it, backward).  True when n were passed; false at the end (the
  // beginning), with position the last set record passed.
  bool FindNext(std::int32_t& position, std::int32_t n, std::int32_t& counter) const;
  bool FindPrior(std::int32_t& position, std::int32_t n, std::int32_t& counter) const;

  // Word-wise with another bitmap over this bitmap's records; records beyond
  // the other's record count count as clear.
  void AndWith(const TRecordsBitmap& other);
  void OrWith(const TRecordsBitmap& other);
  // NOT of every record's bit.
  void Invert();

  // Fill the whole block with 0 / 0xFF bytes.
  void ClearAll();
  void SetAll();
  // Becomes a copy of other: its record count and its whole block.
  void Assign(const TRecordsBitmap& other);

 private:
  std::uint32_t Word(std::int32_t i) const;
  // Other's word i with the bits beyond its record count cleared.
  static std::uint32_t MaskedWord(const TRecordsBitmap& other, std::int32_t i);
  void ClearRecords(std::int32_t from, std::int32_t to);  // records from..to inclusive

  std::uint8_t* bits_ = nullptr;
  std::int32_t capacity_ = 0;
  std::int32_t recordCount_ = 0;
  std::int32_t bitCount_ = 0;
  std::int32_t wordCount_ = 0;
};

// The pool of idle bitmaps (at most kMaxPooled).
class TRecordsBitmapStack {
 public:
  static constexpr std::size_t kMaxPooled = 64;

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
  std::size_t Count() const;

 private:
  mutable std::mutex lock_;
  std::vector<TRecordsBitmap*> free_;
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
