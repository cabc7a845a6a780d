/*
 * Exercises a growable buffer whose capacity is rounded up to whole blocks, first as a raw pointer
 * and capacity pair that the caller frees, then as a class that owns its block. Asking for less
 * keeps the block, while a size of 0 or below releases it.
 */
#include <gtest/gtest.h>

#include <utility>

#include "engine/library/block_buffer.h"

namespace korvax {
namespace {

bool AllZero(const std::uint8_t* p, std::int32_t from, std::int32_t to) {
  for (std::int32_t i = from; i < to; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST(BlockBuffer, GrowsInWholeBlocksAndNeverShrinks) {
  std::uint8_t* buffer = nullptr;
  std::int32_t capacity = 0;
  ResizeBlockBuffer(5000, 4096, buffer, capacity);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(capacity, 8192);
  EXPECT_TRUE(AllZero(buffer, 0, 8192));

  buffer[0] = 0xAB;
  buffer[8191] = 0xCD;
  std::uint8_t* before = buffer;
  ResizeBlockBuffer(3000, 4096, buffer, capacity);
  EXPECT_EQ(capacity, 8192);
  EXPECT_EQ(buffer, before);

  // Growth keeps the contents and zero-fills only the added part.
  ResizeBlockBuffer(8193, 4096, buffer, capacity);
  // 8193 bytes need a third block: 3 * 4096 = 12288.
  EXPECT_EQ(capacity, 12288);
  EXPECT_EQ(buffer[0], 0xAB);
  EXPECT_EQ(buffer[8191], 0xCD);
  EXPECT_TRUE(AllZero(buffer, 8192, 12288));

  ResizeBlockBuffer(0, 4096, buffer, capacity);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(capacity, 0);
  ResizeBlockBuffer(-5, 4096, buffer, capacity);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(capacity, 0);

  ResizeBlockBuffer(8192, 4096, buffer, capacity);
  EXPECT_EQ(capacity, 8192);
  FreeMemAndNil(buffer);
  EXPECT_EQ(buffer, nullptr);
  FreeMemAndNil(buffer);  // a cleared reference is left alone
}

TEST(BlockBuffer, OwningFormMovesItsBlock) {
  BlockBuffer a;
  a.Resize(10, 256);
  EXPECT_EQ(a.Capacity(), 256);
  a.Data()[3] = 7;
  BlockBuffer b(std::move(a));
  // The moved-from object must hold nothing, or two destructors would free the same block.
  EXPECT_EQ(a.Data(), nullptr);
  EXPECT_EQ(a.Capacity(), 0);
  EXPECT_EQ(b.Data()[3], 7);
  BlockBuffer c;
  // c gets a block of its own first, so the assignment has to replace a live block rather than
  // fill an empty object.
  c.Resize(1, 16);
  c = std::move(b);
  EXPECT_EQ(c.Capacity(), 256);
  EXPECT_EQ(c.Data()[3], 7);
}

}  // namespace
}  // namespace korvax
