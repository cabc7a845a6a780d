#include "engine/library/records_bitmap.h"

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "engine/library/block_buffer.h"

namespace korvax {

namespace {

constexpr std::int32_t kBitmapBlockSize = 256;
constexpr std::uint32_t kAllSet = 0xFFFFFFFFu;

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

}  // namespace

TRecordsBitmap::~TRecordsBitmap() { FreeMemAndNil(bits_); }

std::uint32_t TRecordsBitmap::Word(std::int32_t i) const {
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

void TRecordsBitmap::ClearRecords(std::int32_t from, std::int32_t to) {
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

void TRecordsBitmap::SetRecordCount(std::int32_t n) {
  if (n < 0) n = 0;
  if (n == recordCount_) return;
  if (n > INT32_MAX - 31) throw std::length_error("record count too large for a bitmap");
  std::int32_t old = recordCount_;
  std::int32_t words = static_cast<std::int32_t>((static_cast<std::int64_t>(n) + 31) / 32);
  ResizeBlockBuffer(words * 4, kBitmapBlockSize, bits_, capacity_);
  recordCount_ = n;
  bitCount_ = words * 32;
  wordCount_ = words;
  if (n > old) ClearRecords(old + 1, n);
}

bool TRecordsBitmap::IsSet(std::int32_t r) const {
  if (r < 1 || r > recordCount_) return false;
  return (Word((r - 1) / 32) >> ((r - 1) % 32)) & 1u;
}

bool TRecordsBitmap::SetBit(std::int32_t r) {
  if (r < 1 || r > recordCount_) return false;
  reinterpret_cast<std::uint32_t*>(bits_)[(r - 1) / 32] |= 1u << ((r - 1) % 32);
  return true;
}

bool TRecordsBitmap::ClearBit(std::int32_t r) {
  if (r < 1 || r > recordCount_) return false;
  reinterpret_cast<std::uint32_t*>(bits_)[(r - 1) / 32] &= ~(1u << ((r - 1) % 32));
  return true;
}

std::int32_t TRecordsBitmap::CountSet() const {
  std::int32_t count = 0;
  for (std::int32_t i = 0; i < wordCount_; ++i) {
    std::uint32_t w = Word(i);
    if (w == 0) continue;
    std::int32_t start = i * 32 + 1;
    if (w == kAllSet && start + 31 <= recordCount_) {
      count += 32;
    } else {
      int last = recordCount_ - start >= 31 ? 31 : recordCount_ - start;
      count += PopCount(w & BitRange(0, last));
    }
  }
  return count;
}

std::int32_t TRecordsBitmap::CountSetBefore(std::int32_t r) const {
  std::int32_t upTo = r - 1 < recordCount_ ? r - 1 : recordCount_;
  std::int32_t count = 0;
  for (std::int32_t i = 0; i * 32 < upTo; ++i) {
    std::uint32_t w = Word(i);
    int last = upTo - i * 32 - 1 >= 31 ? 31 : upTo - i * 32 - 1;
    count += PopCount(w & BitRange(0, last));
  }
  return count;
}

bool TRecordsBitmap::FindNext(std::int32_t& position, std::int32_t n, std::int32_t& counter) const {
  if (position >= recordCount_) return false;
  if (n <= 0) return true;
  std::int32_t passed = 0;
  std::int32_t r = position < 0 ? 1 : position + 1;
  while (r <= recordCount_) {
    std::int32_t w = (r - 1) / 32;
    int b = (r - 1) % 32;
    if (b == 0) {
      std::uint32_t word = Word(w);
      if (word == 0) {
        r += 32;
        continue;
      }
      if (word == kAllSet && r + 31 <= recordCount_ && n - passed > 32) {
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
  return false;
}

bool TRecordsBitmap::FindPrior(std::int32_t& position, std::int32_t n, std::int32_t& counter) const {
  if (position <= 1) return false;
  if (n <= 0) return true;
  std::int32_t passed = 0;
  std::int32_t r = position - 1 < recordCount_ ? position - 1 : recordCount_;
  while (r >= 1) {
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
  return false;
}

void TRecordsBitmap::AndWith(const TRecordsBitmap& other) {
  auto* words = reinterpret_cast<std::uint32_t*>(bits_);
  for (std::int32_t i = 0; i < wordCount_; ++i) words[i] &= MaskedWord(other, i);
}

void TRecordsBitmap::OrWith(const TRecordsBitmap& other) {
  auto* words = reinterpret_cast<std::uint32_t*>(bits_);
  for (std::int32_t i = 0; i < wordCount_; ++i) words[i] |= MaskedWord(other, i);
}

void TRecordsBitmap::Invert() {
  auto* words = reinterpret_cast<std::uint32_t*>(bits_);
  for (std::int32_t i = 0; i < wordCount_; ++i) words[i] = ~words[i];
}

void TRecordsBitmap::ClearAll() {
  if (bits_) std::memset(bits_, 0, static_cast<std::size_t>(capacity_));
}

void TRecordsBitmap::SetAll() {
  if (bits_) std::memset(bits_, 0xFF, static_cast<std::size_t>(capacity_));
}

void TRecordsBitmap::Assign(const TRecordsBitmap& other) {
  if (&other == this) return;
  if (other.capacity_ > 0) ResizeBlockBuffer(other.capacity_, kBitmapBlockSize, bits_, capacity_);
  SetRecordCount(other.recordCount_);
  if (other.bits_ && bits_) std::memcpy(bits_, other.bits_, static_cast<std::size_t>(other.capacity_));
}

TRecordsBitmapStack::TRecordsBitmapStack() { free_.reserve(kMaxPooled); }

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
      free_.push_back(bitmap);
    }
  }
  delete surplus;
  bitmap = nullptr;
}

std::size_t TRecordsBitmapStack::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return free_.size();
}

TRecordsBitmapStack* RecordsBitmapPool() { return gPool.load(); }

void CreateRecordsBitmapPool() {
  if (!gPool.load()) gPool.store(new TRecordsBitmapStack());
}

void FreeRecordsBitmapPool() { delete gPool.exchange(nullptr); }

TRecordsBitmap* NewRecordsBitmap() {
  TRecordsBitmapStack* pool = gPool.load();
  return pool ? pool->Pop() : new TRecordsBitmap();
}

void FreeRecordsBitmap(TRecordsBitmap*& bitmap) {
  TRecordsBitmapStack* pool = gPool.load();
  if (pool) {
    pool->Push(bitmap);
  } else {
    delete bitmap;
    bitmap = nullptr;
  }
}

}  // namespace korvax
