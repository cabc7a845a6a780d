/*
 * Checks the helpers that work on raw key bytes: common prefix, trailing zeros, clearing and
 * comparing. The two counting helpers stop at 254 however long the data is. Each test drives one
 * helper on its own local buffers, so the tests share no state.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/library/byte_routines.h"

namespace korvax {
namespace {

TEST(KeyByteRoutines, CommonPrefixStopsAt254) {
  std::vector<std::uint8_t> a(300, 0x41), b(300, 0x41);
  EXPECT_EQ(CommonPrefixLength(a.data(), b.data(), 300), 254);
  EXPECT_EQ(CommonPrefixLength(a.data(), b.data(), 10), 10);
  EXPECT_EQ(CommonPrefixLength(a.data(), b.data(), 0), 0);
  b[5] = 0x42;
  EXPECT_EQ(CommonPrefixLength(a.data(), b.data(), 300), 5);
  b[0] = 0;
  EXPECT_EQ(CommonPrefixLength(a.data(), b.data(), 300), 0);
}

TEST(KeyByteRoutines, TrailingZerosCountBackwards) {
  std::vector<std::uint8_t> key(300, 0);
  key[0] = 9;
  const std::uint8_t* last = key.data() + key.size() - 1;
  // 299 zeros follow key[0], so the cap of 254 decides. The pointer names the last byte and the
  // count runs down from it.
  EXPECT_EQ(CountTrailingZeroBytes(last, 300), 254);
  EXPECT_EQ(CountTrailingZeroBytes(last, 7), 7);
  key[296] = 1;
  EXPECT_EQ(CountTrailingZeroBytes(last, 300), 3);
  key[299] = 1;
  EXPECT_EQ(CountTrailingZeroBytes(last, 300), 0);
  const std::uint8_t zeros[4] = {5, 0, 0, 0};
  EXPECT_EQ(CountTrailingZeroBytes(zeros + 3, 4), 3);
}

TEST(KeyByteRoutines, ClearBytes) {
  std::vector<std::uint8_t> buf(300, 0xFF);
  // Bytes 0 and 256 keep 0xFF as guards on both sides of the cleared range 1 to 255.
  ClearBytes(buf.data() + 1, 255);
  EXPECT_EQ(buf[0], 0xFF);
  for (int i = 1; i <= 255; ++i) ASSERT_EQ(buf[i], 0) << i;
  EXPECT_EQ(buf[256], 0xFF);
  ClearBytes(buf.data(), 0);
  EXPECT_EQ(buf[0], 0xFF);
}

TEST(KeyByteRoutines, CompareBytes) {
  const std::uint8_t abc[] = {0x61, 0x62, 0x63}, abd[] = {0x61, 0x62, 0x64};
  const std::uint8_t high[] = {0x61, 0xF0, 0x00};
  const struct {
    const std::uint8_t *a, *b;
    std::uint16_t count;
    int ascending, descending;
  } cases[] = {
      {abc, abd, 3, -1, 1},  {abd, abc, 3, 1, -1},   {abc, abc, 3, 0, 0},
      {abc, abd, 2, 0, 0},   {abc, abd, 0, 0, 0},    {high, abc, 3, 1, -1},  // unsigned
      {nullptr, abc, 3, 1, 1}, {nullptr, nullptr, 0, 1, 1},
  };
  // A null a gives 1 in both directions, even against a null b with count 0, so descending order
  // does not negate that result.
  for (const auto& c : cases) {
    EXPECT_EQ(CompareBytes(c.a, c.b, c.count, false), c.ascending);
    EXPECT_EQ(CompareBytes(c.a, c.b, c.count, true), c.descending);
  }
  EXPECT_EQ(CompareBytes(abc, nullptr, 3, false), -1);
}

}  // namespace
}  // namespace korvax
