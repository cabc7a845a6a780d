/*
 * Checks an in-place XOR scrambler whose key for byte i is (seed1 + i) ^ (seed2 - i) in 8 bits.
 * The key position counts from the start of each call, so data scrambled in units is read back by
 * the same units. The length decides too whether a call changes anything at all.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/library/scramble.h"

namespace korvax {
namespace {

TEST(Scrambler, ByteIUsesBothSeedsStepped) {
  std::uint8_t one[1] = {0x77};
  ScrambleBuffer(one, 1, 0x12, 0x34);
  EXPECT_EQ(one[0], 0x77 ^ 0x12 ^ 0x34);

  // The first seed counts up, the second down, both wrapping at 8 bits.
  std::vector<std::uint8_t> buf(600, 0);
  // Zero bytes come out as the key itself, and 600 of them take both counters past their 8-bit
  // wrap. At i = 2 the keys are 0x00 and 0xFF, giving 0xFF.
  ScrambleBuffer(buf.data(), 600, 0xFE, 0x01);
  for (int i = 0; i < 600; ++i) {
    const std::uint8_t k1 = static_cast<std::uint8_t>(0xFE + i);
    const std::uint8_t k2 = static_cast<std::uint8_t>(0x01 - i);
    ASSERT_EQ(buf[i], static_cast<std::uint8_t>(k1 ^ k2)) << i;
  }
  EXPECT_EQ(buf[1], 0xFF ^ 0x00);
}

TEST(Scrambler, OwnInverseAndRestartsAtEveryCall) {
  std::vector<std::uint8_t> plain(1000);
  for (int i = 0; i < 1000; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 3);
  std::vector<std::uint8_t> whole = plain, twoUnits = plain;
  ScrambleBuffer(whole.data(), 1000, kTableScrambleSeed1, kTableScrambleSeed2);
  EXPECT_NE(whole, plain);
  std::vector<std::uint8_t> back = whole;
  UnscrambleBuffer(back.data(), 1000, kTableScrambleSeed1, kTableScrambleSeed2);
  EXPECT_EQ(back, plain);

  // Two units of 500 each start from the seeds again.
  ScrambleBuffer(twoUnits.data(), 500, kTableScrambleSeed1, kTableScrambleSeed2);
  ScrambleBuffer(twoUnits.data() + 500, 500, kTableScrambleSeed1, kTableScrambleSeed2);
  EXPECT_EQ(std::memcmp(twoUnits.data(), whole.data(), 500), 0);
  // Scrambling the second half alone, at offset 0, shows that the second unit's key did not
  // continue from 500.
  std::vector<std::uint8_t> secondHalf(plain.begin() + 500, plain.end());
  ScrambleBuffer(secondHalf.data(), 500, kTableScrambleSeed1, kTableScrambleSeed2);
  EXPECT_EQ(std::memcmp(twoUnits.data() + 500, secondHalf.data(), 500), 0);
}

TEST(Scrambler, LengthsWithZeroLow16BitsStayPlain) {
  for (std::int32_t length : {0, 65536, 131072}) {
    // The extra byte keeps the buffer non-empty for length 0 and would show a write past the end.
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(length) + 1, 0x5C);
    ScrambleBuffer(buf.data(), length, kTableScrambleSeed1, kTableScrambleSeed2);
    EXPECT_EQ(buf, std::vector<std::uint8_t>(buf.size(), 0x5C)) << length;
  }
  std::uint8_t guard = 0x11;
  // The low 16 bits of -3 are 0xFFFD, not zero, so a negative length is a case of its own.
  ScrambleBuffer(&guard, -3, 1, 2);
  EXPECT_EQ(guard, 0x11);

  // 65,537 bytes are scrambled whole; with both fixed pairs every byte
  // changes (the seeds differ by an odd amount, so k1 + i never meets k2 - i).
  for (auto seeds : {std::pair{kTableScrambleSeed1, kTableScrambleSeed2},
                     std::pair{kHeaderScrambleSeed1, kHeaderScrambleSeed2}}) {
    // 65,537 has low 16 bits of 1, so a length cut to 16 bits would change only the first byte.
    std::vector<std::uint8_t> buf(65537, 0);
    ScrambleBuffer(buf.data(), 65537, seeds.first, seeds.second);
    for (std::size_t i = 0; i < buf.size(); ++i) ASSERT_NE(buf[i], 0) << i;
  }
  EXPECT_NE(std::pair(kTableScrambleSeed1, kTableScrambleSeed2),
            std::pair(kHeaderScrambleSeed1, kHeaderScrambleSeed2));
}

}  // namespace
}  // namespace korvax
