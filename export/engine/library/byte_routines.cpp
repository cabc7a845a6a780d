/*
 * Plain byte loops for counting, clearing and ordering key bytes; they keep no state. The two
 * counting routines stop at kMaxKeyByteCount, while CompareBytes goes through the full count.
 */
#include "engine/library/byte_routines.h"

#include <algorithm>
#include <cstring>

namespace korvax {

int CommonPrefixLength(const void* a, const void* b, std::uint16_t count) {
  const auto* pa = static_cast<const std::uint8_t*>(a);
  const auto* pb = static_cast<const std::uint8_t*>(b);
  const int limit = std::min<int>(count, kMaxKeyByteCount);
  int n = 0;
  while (n < limit && pa[n] == pb[n]) ++n;
  return n;
}

int CountTrailingZeroBytes(const std::uint8_t* last, std::uint16_t count) {
  const int limit = std::min<int>(count, kMaxKeyByteCount);
  int n = 0;
  while (n < limit && *(last - n) == 0) ++n;
  return n;
}

void ClearBytes(void* buffer, std::uint8_t count) {
  if (count) std::memset(buffer, 0, count);
}

int CompareBytes(const void* a, const void* b, std::uint16_t count, bool descending) {
  // Absent operands are settled before descending is considered, so their result is not swapped;
  // two absent ones give 1, not 0.
  if (!a) return 1;
  if (!b) return -1;
  const auto* pa = static_cast<const std::uint8_t*>(a);
  const auto* pb = static_cast<const std::uint8_t*>(b);
  for (int i = 0; i < count; ++i) {
    if (pa[i] != pb[i]) {
      const int r = pa[i] > pb[i] ? 1 : -1;
      return descending ? -r : r;
    }
  }
  return 0;
}

}  // namespace korvax
