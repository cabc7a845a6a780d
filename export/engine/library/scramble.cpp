/*
 * XORs a buffer in place with two key bytes, one counting up and one down; XOR cancels itself, so
 * a second pass with the same seeds restores the bytes.
 */
#include "engine/library/scramble.h"

namespace korvax {

void ScrambleBuffer(void* buffer, std::int32_t length, std::uint8_t k1, std::uint8_t k2) {
  if (length <= 0 || (static_cast<std::uint32_t>(length) & 0xFFFFu) == 0) return;
  auto* p = static_cast<std::uint8_t*>(buffer);
  for (std::int32_t i = 0; i < length; ++i) {
    p[i] = static_cast<std::uint8_t>(p[i] ^ k1 ^ k2);
    ++k1;
    --k2;
  }
}

void UnscrambleBuffer(void* buffer, std::int32_t length, std::uint8_t k1, std::uint8_t k2) {
  ScrambleBuffer(buffer, length, k1, k2);
}

}  // namespace korvax
