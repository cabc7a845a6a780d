/*
 * Converts between Variant values and the native bytes of each field type. VariantToNative brings
 * a value to an integer, double, boolean or text through the helpers, checks it where the type has
 * a narrower range, and writes it; NativeToVariant reads the same layouts back. Currency amounts
 * travel as integers scaled by 10,000, where the BCD and double forms meet. Dates cross between a
 * day count with a fraction and a timestamp in milliseconds. No state is kept between calls, and a
 * failed conversion raises EDatabaseError.
 */
#include "classlib/field_values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "classlib/component.h"
#include "classlib/db_errors.h"

namespace classlib {
namespace {

template <typename T>
void Put(void* buffer, T v) {
  // memcpy works at any alignment of the buffer; T fixes the width written, so callers cast to the
  // stored type first.
  std::memcpy(buffer, &v, sizeof v);
}
template <typename T>
T Get(const void* buffer) {
  T v;
  std::memcpy(&v, buffer, sizeof v);
  return v;
}

// Being noreturn, it lets the switches below end without returning a value.
[[noreturn]] void BadConversion() { DatabaseError("Invalid variant type conversion"); }

// Trims blanks at both ends, then demands that the whole rest is one number: " 42 " gives 42,
// while "4 2" and an all-blank text fail.
bool ParseInt(const std::string& s, std::int64_t& out) {
  std::size_t b = s.find_first_not_of(' ');
  std::size_t e = s.find_last_not_of(' ');
  if (b == std::string::npos) return false;
  const char* first = s.data() + b;
  const char* last = s.data() + e + 1;
  // from_chars does not accept a leading plus, so it is skipped here.
  if (*first == '+') ++first;
  auto r = std::from_chars(first, last, out);
  return r.ec == std::errc() && r.ptr == last;
}

bool ParseDouble(const std::string& s, double& out) {
  std::size_t b = s.find_first_not_of(' ');
  std::size_t e = s.find_last_not_of(' ');
  if (b == std::string::npos) return false;
  std::string t = s.substr(b, e - b + 1);
  char* end = nullptr;
  out = std::strtod(t.c_str(), &end);
  // strtod stops at the first character it cannot use; comparing end with the end of the text
  // rejects "1.5x".
  return end == t.c_str() + t.size();
}

// Currency spans -922,337,203,685,477.5808 .. 922,337,203,685,477.5807.
constexpr unsigned __int128 kCurrencyMagnitudeMax = static_cast<unsigned __int128>(INT64_MAX);
// An int64 reaches one step further below zero, so 2^63 must pass for negatives only.
constexpr unsigned __int128 kCurrencyNegativeMagnitudeMax = kCurrencyMagnitudeMax + 1;

// Negates a magnitude already known to fit (up to 2^63 for negatives).
std::int64_t SignedScaled(unsigned __int128 magnitude, bool negative) {
  if (magnitude > (negative ? kCurrencyNegativeMagnitudeMax : kCurrencyMagnitudeMax)) BadConversion();
  const std::uint64_t m = static_cast<std::uint64_t>(magnitude);
  // Subtracting unsigned keeps 2^63 defined; negating it as a signed value would overflow.
  return negative ? static_cast<std::int64_t>(0 - m) : static_cast<std::int64_t>(m);
}

// A timestamp split into its day number and the milliseconds of the day
// (rounded to whole ones); false when it is not finite or too large to split
// exactly.
bool SplitTimestamp(double stamp, double& day, double& msOfDay) {
  if (!std::isfinite(stamp) || std::fabs(stamp) > 0x1p52) return false;
  const double ms = std::round(stamp);
  day = std::floor(ms / kMsPerDay);
  msOfDay = ms - day * kMsPerDay;  // exact: every term is an integer below 2^53
  // Guards against a rounded quotient whose floor is a day off: msOfDay leaves in the range from 0
  // up to, but excluding, kMsPerDay, for negative stamps too.
  if (msOfDay < 0) {
    day -= 1;
    msOfDay += kMsPerDay;
  } else if (msOfDay >= kMsPerDay) {
    day += 1;
    msOfDay -= kMsPerDay;
  }
  return true;
}

template <typename T>
T CheckedInt(std::int64_t v) {
  // Compares in 64 bits before narrowing: 40000 passes for uint16_t and raises for int16_t.
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) BadConversion();
  return static_cast<T>(v);
}

}  // namespace

std::int64_t VariantToInt(const Variant& v) {
  switch (v.kind()) {
    case Variant::Kind::kBoolean: case Variant::Kind::kInteger: return v.AsInt();
    case Variant::Kind::kDouble: case Variant::Kind::kDate: {
      // Halves round away from zero, 2.5 to 3 and -2.5 to -3. The bound lies just under 2^63,
      // because casting a double beyond the int64 range is undefined.
      const double r = std::round(v.AsDouble());
      if (!std::isfinite(r) || std::fabs(r) >= 9.2e18) BadConversion();
      return static_cast<std::int64_t>(r);
    }
    case Variant::Kind::kCurrency: return v.AsCurrencyScaled() / 10000;
    case Variant::Kind::kString: {
      std::int64_t i;
      if (ParseInt(v.AsString(), i)) return i;
      DatabaseErrorFmt(SInvalidFieldValue, v.AsString());
    }
    default: BadConversion();
  }
}

// True counts as -1. Empty and null variants reach the default and raise instead of reading as
// zero.
double VariantToDouble(const Variant& v) {
  switch (v.kind()) {
    case Variant::Kind::kBoolean: return v.AsBool() ? -1.0 : 0.0;
    case Variant::Kind::kInteger: case Variant::Kind::kDouble: case Variant::Kind::kCurrency:
    case Variant::Kind::kDate: return v.AsDouble();
    case Variant::Kind::kString: {
      double d;
      if (ParseDouble(v.AsString(), d)) return d;
      DatabaseErrorFmt(SInvalidFieldValue, v.AsString());
    }
    default: BadConversion();
  }
}

bool VariantToBool(const Variant& v) {
  switch (v.kind()) {
    case Variant::Kind::kBoolean: return v.AsBool();
    case Variant::Kind::kString: {
      if (SameText(v.AsString(), "True")) return true;
      if (SameText(v.AsString(), "False")) return false;
      DatabaseErrorFmt(SInvalidFieldValue, v.AsString());
    }
    case Variant::Kind::kEmpty: case Variant::Kind::kNull: BadConversion();
    default: return VariantToDouble(v) != 0.0;
  }
}

// Packs the amount as 32 decimal digits, two to a byte with the earlier one in the high half,
// right-aligned behind zeros. For scaled 12345 (1.2345) and 2 places, div is 100, q is 123, and
// the digits land at positions 29 to 31.
void CurrencyToBcd(std::int64_t scaled, int places, TBcd& bcd) {
  if (places < 0) places = 0;
  if (places > 32) places = 32;
  std::memset(&bcd, 0, sizeof bcd);
  const bool negative = scaled < 0;
  // Unsigned negation gives the smallest int64 its magnitude, 2^63.
  std::uint64_t mag = negative ? 0 - static_cast<std::uint64_t>(scaled) : static_cast<std::uint64_t>(scaled);
  std::string digits;
  if (places < 4) {
    std::uint64_t div = 1;
    for (int i = places; i < 4; ++i) div *= 10;
    std::uint64_t q = mag / div;
    // Halves round away from zero: 12350 at 2 places leaves 50, which doubled reaches 100, so 123
    // becomes 124.
    if ((mag % div) * 2 >= div) ++q;
    digits = std::to_string(q);
  } else {
    digits = std::to_string(mag);
    if (mag != 0) digits.append(static_cast<std::size_t>(places - 4), '0');
  }
  // Large amounts with many places overflow the 32 digits: 19 digits at 20 places would need 35.
  if (digits.size() > 32) BadConversion();
  bcd.Precision = 32;
  // An amount that rounds to zero loses its sign: -4 at 2 places stores 0 without the 0x80 bit.
  bcd.SignSpecialPlaces =
      static_cast<std::uint8_t>(places | ((negative && digits != "0") ? 0x80 : 0));
  const int first = 32 - static_cast<int>(digits.size());
  for (std::size_t k = 0; k < digits.size(); ++k) {
    const int i = first + static_cast<int>(k);
    const int d = digits[k] - '0';
    // OR merges the two halves of a byte, which relies on the memset above having cleared
    // Fraction.
    bcd.Fraction[i / 2] |= static_cast<std::uint8_t>(i % 2 == 0 ? d << 4 : d);
  }
}

// Keeps the whole part and at most four decimals. With precision 32 and 6 places, kept is 30, and
// the digit at position 30 only decides the rounding. Precision 0 reads as zero.
std::int64_t BcdToCurrency(const TBcd& bcd) {
  const int precision = bcd.Precision;
  if (precision == 0) return 0;
  const int places = bcd.SignSpecialPlaces & 0x3F;
  const bool negative = (bcd.SignSpecialPlaces & 0x80) != 0;
  if (precision > 64 || places > precision) BadConversion();
  auto digit = [&](int i) { return i % 2 == 0 ? bcd.Fraction[i / 2] >> 4 : bcd.Fraction[i / 2] & 15; };
  const int kept = precision - places + (places < 4 ? places : 4);
  // The magnitude may reach 2^63 for a negative value (the smallest currency).
  const unsigned __int128 limit = negative ? kCurrencyNegativeMagnitudeMax : kCurrencyMagnitudeMax;
  unsigned __int128 acc = 0;
  for (int i = 0; i < kept; ++i) {
    if (digit(i) > 9) BadConversion();
    acc = acc * 10 + static_cast<unsigned>(digit(i));
    // Checking after each digit keeps acc far from overflowing 128 bits, however many digits
    // follow.
    if (acc > limit) BadConversion();
  }
  if (places < 4) {
    // Fewer than four places are scaled up: 123 with 2 places becomes 12300. This step and the
    // rounding below can pass the limit, so SignedScaled checks again.
    for (int i = places; i < 4; ++i) acc *= 10;
  } else if (places > 4 && kept < precision && digit(kept) >= 5) {
    acc += 1;
  }
  return SignedScaled(acc, negative);
}

// Scales the exact binary value by 10,000 and rounds ties to the even unit. 0.03125 is exactly
// 312.5 units and gives 312; 0.09375 is 937.5 and gives 938.
std::int64_t DoubleToCurrency(double d) {
  // 1e15 lies above the whole range; below it the whole part is exact in a
  // double and an int64.
  if (!std::isfinite(d) || std::fabs(d) >= 1e15) BadConversion();
  const bool negative = d < 0;
  const double a = std::fabs(d);
  const double whole = std::trunc(a);
  const double frac = a - whole;  // exact
  unsigned __int128 scaled = static_cast<unsigned __int128>(static_cast<std::uint64_t>(whole)) * 10000;
  if (frac > 0) {
    // frac = m * 2^-shift with m < 2^53: m * 10 000 fits in 128 bits, so the
    // rounding sees every bit of the stored value.
    int exp = 0;
    const double mant = std::frexp(frac, &exp);  // exp <= 0
    const unsigned __int128 m = static_cast<std::uint64_t>(std::ldexp(mant, 53));
    const int shift = 53 - exp;
    // From a shift of 120 on, the scaled fraction is far below half a unit and adds nothing;
    // shifting by 128 or more would be undefined.
    if (shift < 120) {
      const unsigned __int128 num = m * 10000;
      unsigned __int128 q = num >> shift;
      const unsigned __int128 rem = num - (q << shift);
      const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
      // whole * 10 000 is even, so q's parity is the result's.
      if (rem > half || (rem == half && (q & 1) != 0)) ++q;
      scaled += q;
    }
  }
  // Amounts between the currency limit and 1e15 pass the first test and are rejected here.
  return SignedScaled(scaled, negative);
}

double TimestampToDateTime(double stamp) {
  double day = 0, msOfDay = 0;
  // A stamp that cannot be split is only divided and shifted, without rounding to milliseconds and
  // without raising.
  if (!SplitTimestamp(stamp, day, msOfDay)) return stamp / kMsPerDay - kDateDelta;
  const double days = day - kDateDelta;
  const double time = msOfDay / kMsPerDay;
  // Before 1899-12-30 the day count and the time run apart: -1.75 is
  // 1899-12-29 18:00.
  return days < 0 ? days - time : days + time;
}

double DateTimeToTimestamp(double dateTime) {
  if (!std::isfinite(dateTime) || std::fabs(dateTime) > 1e9) BadConversion();
  const double days = std::trunc(dateTime);
  // The time counts forward from its day even for negative values: -1.75 is day -1 plus 64,800,000
  // ms. A time that rounds up to a full day carries into the next day through the addition.
  const double time = std::fabs(dateTime - days);
  return (days + kDateDelta) * kMsPerDay + std::round(time * kMsPerDay);
}

// Gives the bytes needed by the two converters below. Text takes one more than size for its
// terminating zero; types that both converters reject report 0.
std::int32_t NativeDataSize(TFieldType type, std::int32_t size) {
  switch (type) {
    case ftString: case ftFixedChar: case ftWideString: case ftGuid: return size + 1;
    case ftSmallint: case ftWord: case ftBoolean: return 2;
    case ftInteger: case ftAutoInc: case ftDate: case ftTime: return 4;
    case ftFloat: case ftCurrency: case ftDateTime: case ftLargeint: return 8;
    case ftBCD: return static_cast<std::int32_t>(sizeof(TBcd));
    case ftBytes: case ftVarBytes: return size;
    default: return 0;
  }
}

// The buffer must hold NativeDataSize(type, size) bytes. size is the length limit for text, the
// decimal places for BCD and the byte count for ftBytes and ftVarBytes; the other types ignore it.
void VariantToNative(const Variant& value, TFieldType type, std::int32_t size, void* buffer) {
  switch (type) {
    case ftString: case ftFixedChar: case ftWideString: case ftGuid: {
      std::string text = value.ToString();
      if (size >= 0 && text.size() > static_cast<std::size_t>(size)) text.resize(static_cast<std::size_t>(size));
      std::memcpy(buffer, text.c_str(), text.size() + 1);
      return;
    }
    case ftSmallint: Put(buffer, CheckedInt<std::int16_t>(VariantToInt(value))); return;
    case ftInteger: case ftAutoInc: Put(buffer, CheckedInt<std::int32_t>(VariantToInt(value))); return;
    case ftWord: Put(buffer, CheckedInt<std::uint16_t>(VariantToInt(value))); return;
    case ftLargeint: Put(buffer, VariantToInt(value)); return;
    case ftBoolean: Put(buffer, static_cast<std::uint16_t>(VariantToBool(value) ? 1 : 0)); return;
    case ftFloat: case ftCurrency: Put(buffer, VariantToDouble(value)); return;
    case ftBCD: {
      TBcd bcd;
      // A currency passes on its scaled integer directly, since a double cannot hold every large
      // amount to the last digit.
      const std::int64_t scaled = value.kind() == Variant::Kind::kCurrency
                                      ? value.AsCurrencyScaled()
                                      : DoubleToCurrency(VariantToDouble(value));
      CurrencyToBcd(scaled, size, bcd);
      std::memcpy(buffer, &bcd, sizeof bcd);
      return;
    }
    case ftDate: {
      const double d = VariantToDouble(value);
      if (!std::isfinite(d) || std::fabs(d) > 1e9) BadConversion();
      // The day of a date-time is its whole part, toward zero (negative
      // values carry the time apart from the day).
      Put(buffer, CheckedInt<std::int32_t>(static_cast<std::int64_t>(std::trunc(d)) + kDateDelta));
      return;
    }
    case ftTime: {
      const double d = VariantToDouble(value);
      if (!std::isfinite(d)) BadConversion();
      const double frac = std::fabs(d - std::trunc(d));
      // A fraction just under 1 can round up to a full day; the modulo turns that into 0,
      // midnight.
      Put(buffer, static_cast<std::int32_t>(std::llround(frac * kMsPerDay) % 86400000));
      return;
    }
    case ftDateTime: Put(buffer, DateTimeToTimestamp(VariantToDouble(value))); return;
    case ftBytes: case ftVarBytes: {
      std::string bytes = value.ToString();
      // Short data is padded with zero bytes and long data is cut, so the whole field is written.
      std::memset(buffer, 0, static_cast<std::size_t>(size));
      std::memcpy(buffer, bytes.data(), std::min(bytes.size(), static_cast<std::size_t>(size)));
      return;
    }
    default: BadConversion();
  }
}

Variant NativeToVariant(const void* buffer, TFieldType type, std::int32_t size) {
  switch (type) {
    case ftString: case ftFixedChar: case ftWideString: case ftGuid: {
      const char* p = static_cast<const char*>(buffer);
      // The scan ends after size + 1 bytes even when no terminating zero is found.
      return Variant::FromString(std::string(p, strnlen(p, static_cast<std::size_t>(size < 0 ? 0 : size) + 1)));
    }
    case ftSmallint: return Variant::FromInt(Get<std::int16_t>(buffer));
    case ftInteger: case ftAutoInc: return Variant::FromInt(Get<std::int32_t>(buffer));
    case ftWord: return Variant::FromInt(Get<std::uint16_t>(buffer));
    case ftLargeint: return Variant::FromInt(Get<std::int64_t>(buffer));
    case ftBoolean: return Variant::FromBool(Get<std::uint16_t>(buffer) != 0);
    case ftFloat: return Variant::FromDouble(Get<double>(buffer));
    // The stored form is a double, so it is rounded back to four decimals: the double nearest 0.1
    // gives 1000 units.
    case ftCurrency: return Variant::FromCurrency(DoubleToCurrency(Get<double>(buffer)));
    case ftBCD: return Variant::FromCurrency(BcdToCurrency(Get<TBcd>(buffer)));
    case ftDate: return Variant::FromDate(double(Get<std::int32_t>(buffer)) - kDateDelta);
    case ftTime: return Variant::FromDate(double(Get<std::int32_t>(buffer)) / kMsPerDay);
    case ftDateTime: return Variant::FromDate(TimestampToDateTime(Get<double>(buffer)));
    case ftBytes: case ftVarBytes:
      // Padding comes back too: "ab" stored with size 4 returns four bytes, the last two zero.
      return Variant::FromString(std::string(static_cast<const char*>(buffer), static_cast<std::size_t>(size)));
    default: BadConversion();
  }
}

}  // namespace classlib
