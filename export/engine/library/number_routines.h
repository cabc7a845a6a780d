// Money values, BCD records, rounding for ROUND, and the small minimum and
// maximum helpers of the engine library.
//
// A money value (Currency) is a signed 64-bit count of ten-thousandths.
//
// BCD record (the 34-byte value of a BCD field, stored as is in records):
//   byte 0      precision: number of digits held (the engine writes 32);
//               0 means the value 0 whatever follows
//   byte 1      bit 7 set for a negative value, bits 0..5 the number of
//               decimal places among the digits
//   bytes 2..33 the digits, two per byte, high nibble first, most
//               significant digit first; digit i is nibble i
// The value is the precision digits read as an integer, divided by
// 10^places.
#pragma once

#include <cstdint>

namespace korvax {

using Currency = std::int64_t;

inline constexpr Currency kCurrencyScale = 10000;  // raw units per 1

struct TBcd {
  std::uint8_t Precision;
  std::uint8_t SignSpecialPlaces;
  std::uint8_t Fraction[32];
};
static_assert(sizeof(TBcd) == 34, "BCD record is 34 bytes");

inline constexpr std::uint8_t kBcdPrecision = 32;

// Packs v with `decimals` decimal places (0 to 32) at precision 32.  Digits
// of v beyond `decimals` places are rounded half away from zero.  Raises
// EConvertError when the value does not fit 32 digits with that many places
// or decimals is above 32.
void CurrencyToBCD(int decimals, TBcd& bcd, Currency v);

// The money value of a BCD record: 0 when its precision byte is 0; digits
// beyond four places are rounded half away from zero.  A damaged record
// (precision above 64, places above precision, a nibble above 9) or a value
// outside the money range raises EConvertError.
Currency BCDToCurrency(const TBcd& bcd);

// 0.1^n as the engine computes it for ROUND: 1.0 for 0, else the base
// multiplied into 1.0 n times, rounded to double after each step.
double PowerOfFloat(int n, double base);

// Rounds x to n decimal places (n 0..255), halves away from zero, by
// dividing by PowerOfFloat(n, 0.1); the last bits of the results follow
// that method (RoundFloat(2, 2.675) is 2.6700000000000004).
double RoundFloat(int n, double x);

// 10^(4 - n) in raw money units for n 0..4 (0.1^n as a money value).
Currency PowerOfCurrency(int n);

// v cut toward zero to a whole number (a multiple of 10,000 raw units).
Currency TruncCurrency(Currency v);

// Rounds v to n decimal places, halves away from zero; n above 4 counts as
// 4 (v unchanged).  A result beyond the money range stays at the nearest
// multiple inside it.
Currency RoundCurrency(int n, Currency v);

// Minimum and maximum of two values.
inline std::int32_t MinInteger(std::int32_t a, std::int32_t b) { return a < b ? a : b; }
inline std::int32_t MaxInteger(std::int32_t a, std::int32_t b) { return a > b ? a : b; }
inline std::int64_t MinLargeInt(std::int64_t a, std::int64_t b) { return a < b ? a : b; }
inline std::int64_t MaxLargeInt(std::int64_t a, std::int64_t b) { return a > b ? a : b; }
inline std::uint16_t MinWord(std::uint16_t a, std::uint16_t b) { return a < b ? a : b; }
inline std::uint16_t MaxWord(std::uint16_t a, std::uint16_t b) { return a > b ? a : b; }
inline std::int16_t MinSmallInt(std::int16_t a, std::int16_t b) { return a < b ? a : b; }
inline std::int16_t MaxSmallInt(std::int16_t a, std::int16_t b) { return a > b ? a : b; }
inline Currency MinCurrency(Currency a, Currency b) { return a < b ? a : b; }
inline Currency MaxCurrency(Currency a, Currency b) { return a > b ? a : b; }
inline double MinFloat(double a, double b) { return a < b ? a : b; }
inline double MaxFloat(double a, double b) { return a > b ? a : b; }
inline std::uint8_t MaxByte(std::uint8_t a, std::uint8_t b) { return a > b ? a : b; }

// Clears target and gives it the source's items (a shallow copy: the items
// stay shared).
template <class List>
void CopyList(const List& source, List& target) {
  target.clear();
  target.reserve(source.capacity());
  target.assign(source.begin(), source.end());
}

}  // namespace korvax
