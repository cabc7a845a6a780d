#include "engine/library/block_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace korvax {

namespace {

// The bytes a buffer of newSize needs in whole blocks of blockSize, or 0
// when newSize frees it (which is done here).
std::int64_t BlockBufferBytes(std::int32_t newSize, std::int32_t blockSize, std::uint8_t*& buffer,
                              std::int32_t& capacity) {
  if (newSize <= 0) {
    if (capacity > 0 || buffer) FreeMemAndNil(buffer);
    capacity = 0;
    return 0;
  }
  if (blockSize <= 0) blockSize = 1;
  std::int64_t size = newSize;
  if (size % blockSize != 0) size = (size / blockSize) * blockSize + blockSize;
  if (size > INT32_MAX) throw std::bad_alloc();
  return size;
}

}  // namespace

void ResizeBlockBuffer(std::int32_t newSize, std::int32_t blockSize, std::uint8_t*& buffer,
                       std::int32_t& capacity) {
  const std::int64_t size = BlockBufferBytes(newSize, blockSize, buffer, capacity);
  if (size == 0 || capacity >= size) return;
  auto* grown = static_cast<std::uint8_t*>(std::realloc(buffer, static_cast<std::size_t>(size)));
  if (!grown) throw std::bad_alloc();
  std::memset(grown + capacity, 0, static_cast<std::size_t>(size - capacity));
  buffer = grown;
  capacity = static_cast<std::int32_t>(size);
}

void GrowBlockBufferForOverwrite(std::int32_t newSize, std::int32_t blockSize, std::uint8_t*& buffer,
                                 std::int32_t& capacity) {
  const std::int64_t size = BlockBufferBytes(newSize, blockSize, buffer, capacity);
  if (size == 0 || capacity >= size) return;
  // Nothing is kept: the old block goes first, so that no copy is made.
  FreeMemAndNil(buffer);
  capacity = 0;
  auto* grown = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(size)));
  if (!grown) throw std::bad_alloc();
  buffer = grown;
  capacity = static_cast<std::int32_t>(size);
}

void FreeMemAndNil(std::uint8_t*& block) {
  std::free(block);
  block = nullptr;
}

}  // namespace korvax
