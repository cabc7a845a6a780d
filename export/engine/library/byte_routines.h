// Byte routines of index-key compression and comparison.  Index keys store
// their shared-prefix and trailing-zero counts in one byte each, which is why
// the counts stop at 254.
#pragma once

#include <cstdint>
#include <cstring>

namespace korvax {

inline constexpr int kMaxKeyByteCount = 254;

// Number of equal leading bytes of a and b, at most count and at most 254.
int CommonPrefixLength(const void* a, const void* b, std::uint16_t count);
// Number of zero bytes going backwards from *last (last itself included), at
// most count and at most 254.  last must have count - 1 readable bytes before
// it (or 253, whichever is less).
int CountTrailingZeroBytes(const std::uint8_t* last, std::uint16_t count);
// Zero-fills count bytes.
void ClearBytes(void* buffer, std::uint8_t count);
// Compares the first count bytes as unsigned values: 0 when equal (also for a
// count of 0), 1 when a's byte is greater at the first difference, -1 when
// smaller; descending swaps 1 and -1.  An absent a gives 1; an absent b (with
// a present) gives -1.
int CompareBytes(const void* a, const void* b, std::uint16_t count, bool descending);

// A value of T written to or read from bytes that need not be aligned for it
// (in the machine's byte order, as the files store them).
template <class T>
void StoreAt(std::uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

template <class T>
T LoadAt(const std::uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace korvax
