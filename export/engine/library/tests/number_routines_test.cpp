/*
 * Checks rounding of doubles and of raw currency integers, then the conversion of those integers
 * to and from packed decimal records. A raw currency value counts ten-thousandths, so 10000 is
 * 1.0. The record tests either write with CurrencyToBCD and read back with BCDToCurrency, or set
 * the fields by hand to reach layouts and damage that the writer does not produce. Each test
 * builds its own data, so their order does not matter.
 */
#include "engine/library/number_routines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/library/conversions.h"

namespace korvax {
namespace {

TEST(RoundFloat, KeepsTheLastBitsOfTheDivisionMethod) {
  // EXPECT_EQ compares doubles bit for bit. An implementation returning the nearest double to 0.01
  // or 2.67 would fail here, although it looks more accurate.
  EXPECT_EQ(PowerOfFloat(2, 0.1), 0.010000000000000002);
  EXPECT_EQ(RoundFloat(2, 2.675), 2.6700000000000004);
  EXPECT_EQ(RoundFloat(2, 1.005), 1.0000000000000002);
  EXPECT_EQ(RoundFloat(0, -2.5), -3.0);
  EXPECT_EQ(RoundFloat(0, 2.5), 3.0);
  EXPECT_EQ(RoundFloat(1, 0.0), 0.0);
  EXPECT_EQ(RoundFloat(1, -1.25), -1.3);
  EXPECT_EQ(PowerOfFloat(0, 0.1), 1.0);
  EXPECT_EQ(PowerOfFloat(1, 0.1), 0.1);
}

TEST(RoundCurrency, HalvesAwayFromZeroInRawUnits) {
  struct Case {
    int n;
    Currency v, expected;
  } cases[] = {
      {1, 12345, 12000},  {3, 12345, 12350}, {1, -12500, -13000}, {0, 25000, 30000},
      {0, -25000, -30000}, {0, 24999, 20000}, {9, 12345, 12345},   {4, -1, -1},
      {2, 0, 0},
  };
  // With 12345 as 1.2345, one place gives 1.2 (12000) and three give 1.235 (12350). Asking for
  // more places than the four stored leaves the value alone.
  for (const Case& c : cases) {
    EXPECT_EQ(RoundCurrency(c.n, c.v), c.expected) << c.n << " " << c.v;
  }
  // Truncation goes toward zero: -1.9999 becomes -1, not -2.
  EXPECT_EQ(TruncCurrency(-19999), -10000);
  // Rounding up past the top of the range stays inside it.
  EXPECT_EQ(RoundCurrency(0, INT64_MAX), INT64_MAX / 10000 * 10000);
}

TEST(Bcd, PacksDigitsHighNibbleFirstAtPrecision32) {
  TBcd bcd;
  CurrencyToBCD(2, bcd, -12345600);  // -1234.56
  EXPECT_EQ(bcd.Precision, 32);
  EXPECT_EQ(bcd.SignSpecialPlaces, 0x80 | 2);
  // 32 digits right-aligned: 123456 is digits 26..31, bytes 13..15.
  std::uint8_t packed[32] = {};
  packed[13] = 0x12;
  packed[14] = 0x34;
  packed[15] = 0x56;
  EXPECT_EQ(0, std::memcmp(bcd.Fraction, packed, 32));
  EXPECT_EQ(BCDToCurrency(bcd), -12345600);
}

TEST(Bcd, RoundTripsAndRoundsToFewerPlaces) {
  const Currency values[] = {0, 1, -1, 10000, 123456789, -987654321012345678, INT64_MAX, INT64_MIN};
  // Starts at four places because a raw value has four decimals; with fewer, the round trip would
  // lose digits.
  for (int places = 4; places <= 10; ++places) {
    for (Currency v : values) {
      TBcd bcd;
      CurrencyToBCD(places, bcd, v);
      EXPECT_EQ(BCDToCurrency(bcd), v) << places << " " << v;
    }
  }
  TBcd bcd;
  CurrencyToBCD(2, bcd, 12355);  // 1.2355 -> 1.24
  EXPECT_EQ(BCDToCurrency(bcd), 12400);
  CurrencyToBCD(0, bcd, -15000);  // -1.5 -> -2
  EXPECT_EQ(BCDToCurrency(bcd), -20000);
  CurrencyToBCD(1, bcd, -100);  // -0.01 -> 0.0, no negative zero
  EXPECT_EQ(bcd.SignSpecialPlaces, 1);
}

TEST(Bcd, ZeroPrecisionReadsAsZeroAndDamageRaises) {
  TBcd bcd;
  // Every digit is filled with 9, so the zero can only come from the precision field.
  std::memset(&bcd, 0x99, sizeof bcd);
  bcd.Precision = 0;
  EXPECT_EQ(BCDToCurrency(bcd), 0);
  std::memset(&bcd, 0, sizeof bcd);
  bcd.Precision = 32;
  bcd.Fraction[3] = 0xA0;
  EXPECT_THROW(BCDToCurrency(bcd), EConvertError);
  bcd.Fraction[3] = 0;
  // Fraction has 32 bytes, room for 64 digits, so 65 cannot be right.
  bcd.Precision = 65;
  EXPECT_THROW(BCDToCurrency(bcd), EConvertError);
  bcd.Precision = 32;
  std::memset(bcd.Fraction, 0x99, 16);  // 32 nines: beyond the money range
  EXPECT_THROW(BCDToCurrency(bcd), EConvertError);
  // INT64_MAX has 15 digits before the point; with 20 places that makes 35, more than the 32
  // available.
  EXPECT_THROW(CurrencyToBCD(20, bcd, INT64_MAX), EConvertError);
  EXPECT_THROW(CurrencyToBCD(33, bcd, 1), EConvertError);
}

TEST(Bcd, ReadsForeignPrecisionAndPlaces) {
  TBcd bcd{};
  bcd.Precision = 6;
  bcd.SignSpecialPlaces = 6;  // digits 012345 as 0.012345
  bcd.Fraction[0] = 0x01;
  bcd.Fraction[1] = 0x23;
  bcd.Fraction[2] = 0x45;
  EXPECT_EQ(BCDToCurrency(bcd), 123);  // 0.0123|45
  bcd.Fraction[2] = 0x55;              // 0.0123|55 rounds up
  EXPECT_EQ(BCDToCurrency(bcd), 124);
  bcd.SignSpecialPlaces = 0x80 | 1;  // -1235.5
  EXPECT_EQ(BCDToCurrency(bcd), -12355000);
  bcd.SignSpecialPlaces = 7;  // more places than digits
  EXPECT_THROW(BCDToCurrency(bcd), EConvertError);
}

TEST(MinMax, AndShallowListCopy) {
  EXPECT_EQ(MinInteger(-1, 2), -1);
  EXPECT_EQ(MaxWord(1, 65535), 65535);
  EXPECT_EQ(MaxByte(3, 200), 200);
  int a = 1, b = 2;
  // The target starts with another pointer, so the checks show that its content is replaced and
  // not appended to.
  std::vector<int*> source{&a, &b}, target{&b};
  CopyList(source, target);
  ASSERT_EQ(target.size(), 2u);
  EXPECT_EQ(target[0], &a);
}

}  // namespace
}  // namespace korvax
