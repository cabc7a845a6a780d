/*
 * Checks that the numeric key encoders give byte images that memcmp orders as the numbers are
 * ordered, and that the character classes and sets hold the expected codes. One test pins exact
 * bytes, then CheckOrderKept compares edge and random values pair by pair. Both allocate the
 * buffer and hand the encoder only a pointer, so the size given must be the full width of that key
 * form.
 */
#include "engine/library/key_encodings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/library/number_routines.h"

namespace korvax {
namespace {

std::vector<std::uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> v;
  for (int b : list) v.push_back(static_cast<std::uint8_t>(b));
  return v;
}

template <class F, class T>
std::vector<std::uint8_t> Image(F encode, T value, int size) {
  std::vector<std::uint8_t> key(static_cast<std::size_t>(size));
  encode(value, key.data());
  return key;
}

TEST(KeyEncodings, PinnedImages) {
  // High byte first with the sign bit flipped: -1 is FF FF FF FF and becomes 7F FF FF FF, just
  // below the 80 00 00 00 of 0. Without the flip negative numbers would sort after positive ones.
  EXPECT_EQ(Image(EncodeIntegerKey, 0, 4), Bytes({0x80, 0, 0, 0}));
  EXPECT_EQ(Image(EncodeIntegerKey, -1, 4), Bytes({0x7F, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Image(EncodeIntegerKey, -2, 4), Bytes({0x7F, 0xFF, 0xFF, 0xFE}));
  EXPECT_EQ(Image(EncodeIntegerKey, 1, 4), Bytes({0x80, 0, 0, 1}));
  EXPECT_EQ(Image(EncodeSmallIntKey, std::int16_t{-32768}, 2), Bytes({0, 0}));
  EXPECT_EQ(Image(EncodeWordKey, std::uint16_t{0x1234}, 2), Bytes({0x12, 0x34}));
  EXPECT_EQ(Image(EncodeLargeIntKey, std::int64_t{1}, 8), Bytes({0x80, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(Image(EncodeInt64KeyAlt, std::int64_t{-1}, 8), Image(EncodeLargeIntKey, std::int64_t{-1}, 8));
  // A negative double has all its bits inverted, a positive one only its sign bit set: -1.0 starts
  // BF F0 and gives 40 0F, 1.0 starts 3F F0 and gives BF F0. Inverting -0.0 would put it below
  // 0.0, so it must share the image of 0.0.
  EXPECT_EQ(Image(EncodeFloatKey, -1.0, 8), Bytes({0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Image(EncodeFloatKey, 0.0, 8), Bytes({0x80, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Image(EncodeFloatKey, -0.0, 8), Bytes({0x80, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Image(EncodeFloatKey, 1.0, 8), Bytes({0xBF, 0xF0, 0, 0, 0, 0, 0, 0}));
}

// Encoding random values of every numeric key form and sorting the images
// bytewise gives the values' own order.  Field types map onto the forms:
// small integer and boolean on i16, word on u16, integer, date and time on
// i32, large integer and BCD (its money value) on i64, float and timestamp
// on double.
template <class T, class Encode>
void CheckOrderKept(Encode encode, std::vector<T> values, int size, bool descending = false) {
  std::vector<std::pair<std::vector<std::uint8_t>, T>> keyed;
  for (T v : values) {
    std::vector<std::uint8_t> key(static_cast<std::size_t>(size));
    encode(v, key.data());
    // Inverting each byte reverses the memcmp order: 80 00 and 80 01 become 7F FF and 7F FE, so
    // the smaller number sorts last.
    if (descending) InvertBytes(key.data(), size);
    keyed.emplace_back(key, v);
  }
  // Nothing is sorted here: each key is compared with up to 49 that follow it, and equal values
  // must give equal bytes.
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    for (std::size_t j = i + 1; j < keyed.size() && j < i + 50; ++j) {
      int bytes = std::memcmp(keyed[i].first.data(), keyed[j].first.data(), static_cast<std::size_t>(size));
      T a = keyed[i].second, b = keyed[j].second;
      int values = a < b ? -1 : b < a ? 1 : 0;
      if (descending) values = -values;
      int sign = bytes < 0 ? -1 : bytes > 0 ? 1 : 0;
      ASSERT_EQ(sign, values) << +a << " vs " << +b;
    }
  }
}

TEST(KeyEncodings, BytewiseOrderIsValueOrderForEveryNumericForm) {
  std::mt19937_64 rng(77);
  auto ints = [&](auto lo, auto hi, std::size_t n) {
    using T = decltype(lo);
    // The ends of the range, their neighbours and the values round zero show a wrong sign or byte
    // order; random numbers alone would seldom hit them.
    std::vector<T> v{lo, hi, T(0), T(1), T(lo + 1), T(hi - 1)};
    if constexpr (std::is_signed_v<T>) v.push_back(T(-1));
    std::uniform_int_distribution<long long> d(static_cast<long long>(lo), static_cast<long long>(hi));
    for (std::size_t i = 0; i < n; ++i) v.push_back(static_cast<T>(d(rng)));
    std::shuffle(v.begin(), v.end(), rng);
    return v;
  };
  CheckOrderKept<std::int16_t>(EncodeSmallIntKey, ints(std::int16_t(-32768), std::int16_t(32767), 400), 2);
  CheckOrderKept<std::uint16_t>(EncodeWordKey, ints(std::uint16_t(0), std::uint16_t(65535), 400), 2);
  CheckOrderKept<std::int32_t>(EncodeIntegerKey, ints(INT32_MIN, INT32_MAX, 400), 4);
  CheckOrderKept<std::int32_t>(EncodeIntegerKey, ints(INT32_MIN, INT32_MAX, 400), 4, true);
  CheckOrderKept<std::int64_t>(EncodeLargeIntKey, ints(INT64_MIN, INT64_MAX, 400), 8);
  CheckOrderKept<Currency>(EncodeInt64KeyAlt, ints(INT64_MIN, INT64_MAX, 400), 8);

  // NaN must stay out: neither a < b nor b < a holds for it, so the check would demand equal bytes
  // for it and its neighbours.
  std::vector<double> doubles{0.0, -0.0, 1.0, -1.0, 1e-310, -1e-310,
                              std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                              std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  std::uniform_real_distribution<double> exponent(-300, 300);
  for (int i = 0; i < 400; ++i) {
    double m = std::uniform_real_distribution<double>(-10, 10)(rng);
    // A random exponent spreads the values over many magnitudes; the largest is about 1e301, still
    // finite.
    doubles.push_back(m * std::pow(10.0, exponent(rng)));
  }
  std::shuffle(doubles.begin(), doubles.end(), rng);
  CheckOrderKept<double>(EncodeFloatKey, doubles, 8);
  CheckOrderKept<double>(EncodeFloatKey, doubles, 8, true);
}

TEST(KeyEncodings, InvertAndNegate) {
  std::uint8_t b[3] = {0, 200, 255};
  InvertBytes(b, 3);
  EXPECT_EQ(b[0], 255);
  EXPECT_EQ(b[1], 55);
  EXPECT_EQ(b[2], 0);
  InvertBytes(b, 0);  // refused counts change nothing
  // Carried out, this count would run far past the three bytes of b.
  InvertBytes(b, 256);
  EXPECT_EQ(b[0], 255);
  EXPECT_EQ(NegateInteger(5), -5);
  // 2147483648 does not fit in 32 bits, so the lowest integer stays itself.
  EXPECT_EQ(NegateInteger(INT32_MIN), INT32_MIN);
}

TEST(CharacterClasses, RangesAndDefaultSets) {
  EXPECT_TRUE(IsIdentStartChar('_'));
  EXPECT_TRUE(IsIdentStartChar(128));
  EXPECT_TRUE(IsIdentStartChar(254));
  EXPECT_FALSE(IsIdentStartChar(255));
  EXPECT_FALSE(IsIdentStartChar('1'));
  EXPECT_TRUE(IsIdentChar('1'));
  std::string delimiters;
  for (int c = 0; c < 256; ++c) {
    if (IsDelimiterChar(static_cast<std::uint8_t>(c))) delimiters.push_back(static_cast<char>(c));
  }
  EXPECT_EQ(delimiters, "*+,-./:;<=>\\`");

  TCharSet space = DefaultSpaceChars();
  std::string expectedSpace;
  // Starts at 1 because the text form leaves out code 0.
  for (int c = 1; c <= 32; ++c) expectedSpace.push_back(static_cast<char>(c));
  expectedSpace += "*+,-./:;<=>\\`";
  EXPECT_EQ(CharSetToString(space), expectedSpace);
  TCharSet include = DefaultIncludeChars();
  EXPECT_TRUE(CharSetContains(include, 'a'));
  EXPECT_TRUE(CharSetContains(include, 0xB0));
  EXPECT_FALSE(CharSetContains(include, 0xFF));
  EXPECT_FALSE(CharSetContains(include, '\''));
  // 127 is the number of codes from 128 to 254.
  EXPECT_EQ(CharSetToString(include).size(), 26u + 26u + 10u + 1u + 127u);
}

TEST(CharacterClasses, SetTextRoundTripAndLayout) {
  TCharSet set = StringToCharSet("cab\x01\xFF");
  // The literal is split because "\x01abc" would read a, b and c as further hex digits.
  EXPECT_EQ(CharSetToString(set), "\x01" "abc\xFF");
  EXPECT_EQ(set[0], 0x02);       // code 1 is bit 1 of byte 0
  EXPECT_EQ(set[31], 0x80);      // code 255 is bit 7 of byte 31
  TCharSet withZero = StringToCharSet(std::string_view("\0a", 2));
  EXPECT_TRUE(CharSetContains(withZero, 0));
  EXPECT_EQ(CharSetToString(withZero), "a");  // code 0 never in the text form
}

}  // namespace
}  // namespace korvax
