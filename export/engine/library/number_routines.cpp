/*
 * Converts money values to and from packed BCD records, and rounds doubles and money values to a
 * number of decimal places. The BCD conversions and RoundCurrency split a value into sign and
 * unsigned magnitude, round the magnitude so that halves go away from zero, and put the sign back
 * last. RoundFloat divides by the step from PowerOfFloat, while RoundCurrency works in whole
 * multiples of the step from PowerOfCurrency. The BCD conversions raise on input out of range; the
 * rounding functions clamp the number of places instead. No state is kept between calls.
 */
#include "engine/library/number_routines.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "engine/library/conversions.h"

namespace korvax {

namespace {

constexpr std::uint64_t kPow10[] = {1ULL,
                                    10ULL,
                                    100ULL,
                                    1000ULL,
                                    10000ULL,
                                    100000ULL,
                                    1000000ULL,
                                    10000000ULL,
                                    100000000ULL,
                                    1000000000ULL,
                                    10000000000ULL,
                                    100000000000ULL,
                                    1000000000000ULL,
                                    10000000000000ULL,
                                    100000000000000ULL,
                                    1000000000000000ULL,
                                    10000000000000000ULL,
                                    100000000000000000ULL,
                                    1000000000000000000ULL,
                                    10000000000000000000ULL};

// Negates in unsigned arithmetic, so the lowest int64 gives 2^63 where a signed negation would
// overflow.
std::uint64_t Magnitude(std::int64_t v) {
  return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

int BcdDigit(const TBcd& bcd, int i) {
  std::uint8_t b = bcd.Fraction[i / 2];
  return (i % 2 == 0) ? (b >> 4) : (b & 0x0F);
}

}  // namespace

void CurrencyToBCD(int decimals, TBcd& bcd, Currency v) {
  if (decimals < 0 || decimals > kBcdPrecision) {
    RaiseConvertError("BCD scale out of range");
  }
  std::uint64_t mag = Magnitude(v);
  std::string digits;
  if (decimals < 4) {
    std::uint64_t div = kPow10[4 - decimals];
    std::uint64_t q = mag / div;
    // With 2 decimals, 12350 (1.2350) leaves 50 of 100 and becomes 124, while 12345 leaves 45 and
    // stays 123.
    if ((mag % div) * 2 >= div) ++q;
    digits = std::to_string(q);
  } else {
    digits = std::to_string(mag);
    // Zero stays the single digit "0", which the sign test below relies on.
    if (mag != 0) digits.append(static_cast<std::size_t>(decimals - 4), '0');
  }
  // At 32 decimals 0.9999 just fits (4 + 28 digits), but 1.0000 needs 33 and raises. The record is
  // still untouched here.
  if (digits.size() > kBcdPrecision) RaiseConvertError("BCD overflow");
  bool zero = digits == "0";
  std::memset(&bcd, 0, sizeof bcd);
  bcd.Precision = kBcdPrecision;
  // A negative value that rounds to zero is stored without the sign bit.
  bcd.SignSpecialPlaces =
      static_cast<std::uint8_t>(decimals) | static_cast<std::uint8_t>((v < 0 && !zero) ? 0x80 : 0);
  // Digits are right-aligned; the nibbles before them stay zero from the memset, which the OR
  // below also needs.
  int first = kBcdPrecision - static_cast<int>(digits.size());
  for (std::size_t k = 0; k < digits.size(); ++k) {
    int i = first + static_cast<int>(k);
    int d = digits[k] - '0';
    if (i % 2 == 0) {
      bcd.Fraction[i / 2] |= static_cast<std::uint8_t>(d << 4);
    } else {
      bcd.Fraction[i / 2] |= static_cast<std::uint8_t>(d);
    }
  }
}

Currency BCDToCurrency(const TBcd& bcd) {
  int precision = bcd.Precision;
  if (precision == 0) return 0;
  int places = bcd.SignSpecialPlaces & 0x3F;
  bool negative = (bcd.SignSpecialPlaces & 0x80) != 0;
  // 64 digits are all that the 32 fraction bytes hold.
  if (precision > 64 || places > precision) RaiseConvertError("Invalid BCD value");
  // A negative value may reach 2^63, one more than a positive one.
  const unsigned __int128 limit =
      static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  unsigned __int128 acc = 0;
  int kept = precision - places + (places < 4 ? places : 4);  // digits down to 1/10,000
  // Checks every digit first, including those that the rounding drops.
  for (int i = 0; i < precision; ++i) {
    if (BcdDigit(bcd, i) > 9) RaiseConvertError("Invalid BCD value");
  }
  for (int i = 0; i < kept; ++i) {
    acc = acc * 10 + static_cast<unsigned>(BcdDigit(bcd, i));
    if (acc > limit) RaiseConvertError("BCD overflow");
  }
  if (places < 4) {
    acc *= kPow10[4 - places];
  } else if (places > 4 && BcdDigit(bcd, kept) >= 5) {
    acc += 1;
  }
  if (acc > limit) RaiseConvertError("BCD overflow");
  if (negative) {
    return static_cast<Currency>(0 - static_cast<std::uint64_t>(acc));
  }
  return static_cast<Currency>(static_cast<std::uint64_t>(acc));
}

double PowerOfFloat(int n, double base) {
  if (n <= 0) return 1.0;
  if (n == 1) return base;
  double p = 1.0;
  for (int i = 0; i < n; ++i) p = p * base;
  return p;
}

double RoundFloat(int n, double x) {
  // Negative zero comes back as plain 0.0, and NaN passes through.
  if (x == 0.0 || std::isnan(x)) return x == 0.0 ? 0.0 : x;
  if (n < 0) n = 0;
  if (n > 255) n = 255;
  if (n == 0) {
    // Truncation drops toward zero, so -2.5 becomes -3.0 and then -3.
    double t = x > 0 ? x + 0.5 : x - 0.5;
    return std::trunc(t);
  }
  double p = PowerOfFloat(n, 0.1);
  double t = x > 0 ? x / p + 0.5 : x / p - 0.5;
  return p * std::trunc(t);
}

Currency PowerOfCurrency(int n) {
  if (n < 0) n = 0;
  if (n > 4) n = 4;
  return static_cast<Currency>(kPow10[4 - n]);
}

Currency TruncCurrency(Currency v) { return v / kCurrencyScale * kCurrencyScale; }

Currency RoundCurrency(int n, Currency v) {
  if (n < 0) n = 0;
  if (n >= 4) return v;
  std::uint64_t q = static_cast<std::uint64_t>(PowerOfCurrency(n));
  std::uint64_t mag = Magnitude(v);
  const std::uint64_t limit = v < 0 ? (1ULL << 63) : (1ULL << 63) - 1;
  unsigned __int128 r = (static_cast<unsigned __int128>(mag) + q / 2) / q * q;
  // Rounding up passed the range: the highest money value at n = 0 falls back to
  // 9223372036854770000 raw units.
  if (r > limit) r = limit / q * q;
  std::uint64_t rounded = static_cast<std::uint64_t>(r);
  if (v < 0) return static_cast<Currency>(0 - rounded);
  return static_cast<Currency>(rounded);
}

}  // namespace korvax
