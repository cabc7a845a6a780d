/*
 * Converts engine field values between their binary buffer forms and text, and from one field type
 * to another. ConvertFieldValue is the in-place entry: it copies the buffer aside, clears it, and
 * hands both to ConvertValue, which switches on source type and then target type. The text readers
 * report bad input by throwing EConvertError; the in-place converters catch that and store the
 * target's zero form, while the IsValid tests turn it into false. Floats and money share one
 * decimal parser, and money travels as whole ten-thousandths. Nothing is kept between calls.
 */
#include "engine/library/conversions.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "engine/library/ascii_text.h"
#include "engine/library/byte_routines.h"
#include "engine/library/date_routines.h"
#include "engine/library/locale_routines.h"
#include "engine/errors/field_types.h"

namespace korvax {

// StoreAt, LoadAt and the BCD copies move native bytes without swapping, so on a big-endian
// machine the stored values would not match the buffer forms.
static_assert(std::endian::native == std::endian::little,
              "buffer forms are little-endian and read with memcpy");

namespace {

// Midnight of the zero date, in milliseconds. A time without a date is placed on this day when it
// becomes a timestamp, both in ConvertValue and in TextToDateTime.
constexpr double kZeroTimeStamp = static_cast<double>(kDateDelta) * kMillisecondsPerDay;

// Zeros are filled in before the sign is added, so the width counts digits only: Pad(7, 2) gives
// "07" and Pad(-5, 3) gives "-005". Longer numbers are not cut.
std::string Pad(long long value, int width) {
  std::string s = std::to_string(value < 0 ? -value : value);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
  if (value < 0) s.insert(0, 1, '-');
  return s;
}

// The float grammar: optional sign, digits with at most one ".", at least
// one digit, optional E/e with optional sign and digits.  Blanks around the
// whole are allowed.
struct DecimalText {
  // The sign is kept apart from the digits, so that "-0.5" does not lose it when its whole part is
  // read as 0.
  bool negative = false;
  std::string intDigits;
  std::string fracDigits;
  long exponent = 0;
  bool expTooLarge = false;  // |exponent| beyond any meaningful value
};

// Appends to the digit strings of out, so the caller must pass a fresh DecimalText. On false, out
// may be partly filled. "5." and ".5" are accepted; "." alone and "1E" are not.
bool ParseDecimalText(std::string_view text, DecimalText& out) {
  std::string_view s = TrimSpaces(text);
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    out.negative = s[i] == '-';
    ++i;
  }
  bool seenPoint = false;
  // Stops at the first character that is neither a digit nor the first point. That character must
  // then be E or e, otherwise the final length test refuses the text, as with "1.2.3".
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      (seenPoint ? out.fracDigits : out.intDigits).push_back(c);
    } else if (c == '.' && !seenPoint) {
      seenPoint = true;
    } else {
      break;
    }
  }
  if (out.intDigits.empty() && out.fracDigits.empty()) return false;
  if (i < s.size() && (s[i] == 'E' || s[i] == 'e')) {
    ++i;
    bool expNegative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      expNegative = s[i] == '-';
      ++i;
    }
    if (i >= s.size()) return false;
    long e = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c < '0' || c > '9') return false;
      // Stops the exponent from growing before it can overflow: 1E999999 is still read exactly,
      // while the seventh digit of 1E1000000 only sets the flag. The sign is applied afterwards,
      // so out.exponent still tells a huge exponent from a tiny one.
      if (e < 100000) e = e * 10 + (c - '0');
      else out.expTooLarge = true;
    }
    out.exponent = expNegative ? -e : e;
  }
  return i == s.size();
}


// Clears all kConvertBufferSize bytes, so the buffer must be at least that long. Zero bytes are
// already the zero form for the other types; dates and timestamps need the day number of
// 1899-12-30 instead.
void StoreZeroForm(std::uint8_t* buffer, std::uint8_t type) {
  std::memset(buffer, 0, kConvertBufferSize);
  if (type == ftDate) StoreAt<std::int32_t>(buffer, kDateDelta);
  if (type == ftTimeStamp) StoreAt<double>(buffer, kZeroTimeStamp);
}

// Money value of a whole number; false beyond the money range.
bool IntegerToCurrency(std::int64_t value, Currency& money) {
  // Comparing against the limits divided by the scale tests the range without doing the
  // multiplication, which could overflow.
  if (value > std::numeric_limits<Currency>::max() / kCurrencyScale ||
      value < std::numeric_limits<Currency>::min() / kCurrencyScale) {
    return false;
  }
  money = value * kCurrencyScale;
  return true;
}

// value * 10,000 rounded to the nearest integer, ties to even.
bool FloatToCurrency(double value, Currency& money) {
  double p = value * kCurrencyScale;
  if (!std::isfinite(p)) return false;
  // Rounding is done by hand, so it does not depend on the floating-point rounding mode. A scaled
  // 2.5 has floor 2, which is even, and stays 2; 3.5 has floor 3, which is odd, and becomes 4;
  // -2.5 has floor -3 and becomes -2.
  double r = std::floor(p);
  double diff = p - r;
  if (diff > 0.5 || (diff == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
  // The upper bound is 2^63 itself, tested with >=, because the largest 64-bit integer has no
  // exact double. The test must come before the cast, which is undefined for values out of range.
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return false;
  money = static_cast<Currency>(r);
  return true;
}

// Drops the fraction toward zero, so 2.9 gives 2 and -2.9 gives -2. The negated range test also
// refuses NaN, for which both comparisons are false.
bool FloatToLargeInt(double value, std::int64_t& out) {
  double t = std::trunc(value);
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return false;
  out = static_cast<std::int64_t>(t);
  return true;
}

// Refuses text that does not fit instead of cutting it, and keeps one byte of targetSize for the
// terminator. No terminator is written here: the function relies on ConvertFieldValue having
// zeroed the buffer. With a targetSize of 0 even empty text is refused.
bool StoreText(std::uint8_t* buffer, int targetSize, const std::string& text) {
  if (static_cast<int>(text.size()) > targetSize - 1) return false;
  std::memcpy(buffer, text.data(), text.size());
  return true;
}

// Copies the bytes as they are and cuts them at the smaller size. The lower bound of 0 matters
// because ConvertValue passes ts - 1 for strings, which is -1 when the target size is 0.
void StoreRaw(std::uint8_t* buffer, const std::uint8_t* source, int sourceSize, int targetSize) {
  int n = std::max(0, std::min(sourceSize, targetSize));
  std::memcpy(buffer, source, static_cast<std::size_t>(n));
}

// Writes an integer value into an integer, boolean-free target.  A value that
// the target cannot hold is refused: keeping only its low bits would store a
// different number and report success.
bool StoreInteger(std::uint8_t* buffer, std::uint8_t target, std::int64_t value, int targetScale) {
  switch (target) {
    case ftSmallInt:
      if (value < INT16_MIN || value > INT16_MAX) return false;
      StoreAt<std::int16_t>(buffer, static_cast<std::int16_t>(value));
      return true;
    case ftWord:
      if (value < 0 || value > UINT16_MAX) return false;
      StoreAt<std::uint16_t>(buffer, static_cast<std::uint16_t>(value));
      return true;
    case ftInteger:
      if (value < INT32_MIN || value > INT32_MAX) return false;
      StoreAt<std::int32_t>(buffer, static_cast<std::int32_t>(value));
      return true;
    case ftLargeInt:
      StoreAt<std::int64_t>(buffer, value);
      return true;
    case ftFloat:
      StoreAt<double>(buffer, static_cast<double>(value));
      return true;
    case ftBCD: {
      Currency money;
      // Whole numbers beyond the money range are refused before any BCD is built, so the buffer is
      // left as it was.
      if (!IntegerToCurrency(value, money)) return false;
      TBcd bcd;
      CurrencyToBCD(targetScale, bcd, money);
      std::memcpy(buffer, &bcd, sizeof bcd);
      return true;
    }
    default:
      return false;
  }
}

bool IsIntegerType(std::uint8_t t) {
  return t == ftSmallInt || t == ftWord || t == ftInteger || t == ftLargeInt;
}

// Expects buffer to be zeroed and src to be a separate copy. It reports failure either by
// returning false or through an exception from a text function; ConvertFieldValue treats both
// alike. Pairs without a case return false.
bool ConvertValue(std::uint8_t st, int ss, std::uint8_t tt, int ts, int tscale,
                  const std::uint8_t* src, std::uint8_t* buffer) {
  switch (st) {
    case ftString: {
      // The search for the terminator is limited to ss bytes, so a string that fills its whole
      // field is read without running past it.
      std::string_view text(reinterpret_cast<const char*>(src),
                            strnlen(reinterpret_cast<const char*>(src), static_cast<std::size_t>(ss)));
      switch (tt) {
        case ftDate: StoreAt<std::int32_t>(buffer, TextToDate(text)); return true;
        case ftTime: StoreAt<std::int32_t>(buffer, TextToTime(text)); return true;
        case ftTimeStamp: StoreAt<double>(buffer, TextToDateTime(text)); return true;
        case ftBoolean: StoreAt<std::int16_t>(buffer, TextToBoolean(text) ? 1 : 0); return true;
        // All three types are read as a 32-bit value first and StoreInteger then applies the
        // narrower range. "70000" reads well but is refused for a word.
        case ftSmallInt:
        case ftWord:
        case ftInteger: {
          std::int32_t v;
          if (!TryTextToInteger(text, v)) return false;
          return StoreInteger(buffer, tt, v, tscale);
        }
        case ftLargeInt: {
          std::int64_t v;
          if (!TryTextToLargeInt(text, v)) return false;
          StoreAt<std::int64_t>(buffer, v);
          return true;
        }
        case ftFloat: StoreAt<double>(buffer, TextToFloat(text)); return true;
        case ftBCD: {
          TBcd bcd;
          CurrencyToBCD(tscale, bcd, TextToCurrency(text));
          std::memcpy(buffer, &bcd, sizeof bcd);
          return true;
        }
        case ftBytes:
        case ftVarBytes: StoreRaw(buffer, src, ss, ts); return true;
        default: return false;
      }
    }
    case ftDate: {
      std::int32_t day = LoadAt<std::int32_t>(src);
      switch (tt) {
        // The text is ten characters long, so the target needs a size of at least 11 with its
        // terminator.
        case ftString: return StoreText(buffer, ts, DateToText(day));
        case ftTimeStamp: StoreAt<double>(buffer, static_cast<double>(day) * kMillisecondsPerDay); return true;
        case ftBytes:
        case ftVarBytes: StoreRaw(buffer, src, ss, ts); return true;
        default: return false;
      }
    }
    case ftTime: {
      std::int32_t time = LoadAt<std::int32_t>(src);
      switch (tt) {
        case ftString: return StoreText(buffer, ts, TimeToText(true, time));
        case ftTimeStamp: StoreAt<double>(buffer, kZeroTimeStamp + time); return true;
        case ftBytes:
        case ftVarBytes: StoreRaw(buffer, src, ss, ts); return true;
        default: return false;
      }
    }
    case ftTimeStamp: {
      // Raw copies are taken before rounding and range checks, so the bytes arrive unchanged even
      // for a stamp that the checks below would refuse.
      if (tt == ftBytes || tt == ftVarBytes) {
        StoreRaw(buffer, src, ss, ts);
        return true;
      }
      double stamp = std::round(LoadAt<double>(src));
      // Written as a negated range so that NaN is refused too.
      if (!(stamp >= 0 && stamp < 1e17)) return false;
      double day = std::floor(stamp / kMillisecondsPerDay);
      switch (tt) {
        case ftString: return StoreText(buffer, ts, DateTimeToText(true, stamp));
        case ftDate:
          if (day > kMaxDayNumber) return false;
          StoreAt<std::int32_t>(buffer, static_cast<std::int32_t>(day));
          return true;
        case ftTime:
          // Subtracting the whole days leaves the milliseconds within the day. The stamp was
          // rounded first, so the remainder is a whole number and cannot round up to a full day.
          StoreAt<std::int32_t>(buffer, static_cast<std::int32_t>(stamp - day * kMillisecondsPerDay));
          return true;
        default: return false;
      }
    }
    case ftBoolean: {
      bool value = LoadAt<std::int16_t>(src) != 0;
      if (tt == ftString) return StoreText(buffer, ts, BooleanToText(value));
      if (tt == ftBytes || tt == ftVarBytes) {
        StoreRaw(buffer, src, ss, ts);
        return true;
      }
      // Must come before the call below, because StoreInteger accepts a float target and would
      // store 1.0 or 0.0.
      if (tt == ftFloat) return false;
      return StoreInteger(buffer, tt, value ? 1 : 0, tscale);
    }
    case ftSmallInt:
    case ftWord:
    case ftInteger:
    case ftLargeInt: {
      std::int64_t value = st == ftSmallInt ? LoadAt<std::int16_t>(src)
                           : st == ftWord   ? LoadAt<std::uint16_t>(src)
                           : st == ftInteger ? LoadAt<std::int32_t>(src)
                                             : LoadAt<std::int64_t>(src);
      if (tt == ftString) return StoreText(buffer, ts, std::to_string(value));
      if (tt == ftBytes || tt == ftVarBytes) {
        StoreRaw(buffer, src, ss, ts);
        return true;
      }
      if (tt == ftBoolean) {
        // Only the two 16-bit integer types convert to boolean; the wider ones are refused.
        if (st != ftSmallInt && st != ftWord) return false;
        StoreAt<std::int16_t>(buffer, value != 0 ? 1 : 0);
        return true;
      }
      // Small integers and words of the same width are reinterpreted bit for
      // bit, as stored values of either kind always have been.
      if (st == ftSmallInt && tt == ftWord) {
        // A small integer of -1 becomes the word 65,535. This has to happen before the general
        // StoreInteger call, whose range check would refuse -1 for a word.
        StoreAt<std::uint16_t>(buffer, LoadAt<std::uint16_t>(src));
        return true;
      }
      if (st == ftWord && tt == ftSmallInt) {
        StoreAt<std::int16_t>(buffer, LoadAt<std::int16_t>(src));
        return true;
      }
      return StoreInteger(buffer, tt, value, tscale);
    }
    case ftFloat: {
      double value = LoadAt<double>(src);
      if (tt == ftString) return StoreText(buffer, ts, FloatToText(value));
      if (tt == ftBytes || tt == ftVarBytes) {
        StoreRaw(buffer, src, ss, ts);
        return true;
      }
      // Integer targets drop the fraction while BCD targets round to four decimals, so 2.9 is
      // stored as 2 in an integer but as 2.9 in a BCD field.
      if (IsIntegerType(tt)) {
        std::int64_t whole;
        if (!FloatToLargeInt(value, whole)) return false;
        return StoreInteger(buffer, tt, whole, tscale);
      }
      if (tt == ftBCD) {
        Currency money;
        if (!FloatToCurrency(value, money)) return false;
        TBcd bcd;
        CurrencyToBCD(tscale, bcd, money);
        std::memcpy(buffer, &bcd, sizeof bcd);
        return true;
      }
      return false;
    }
    case ftBCD: {
      // Handled before the record is decoded, so a byte target gets the BCD bytes themselves and
      // not a value that went through money.
      if (tt == ftBytes || tt == ftVarBytes) {
        StoreRaw(buffer, src, ss, ts);
        return true;
      }
      TBcd bcd;
      std::memcpy(&bcd, src, sizeof bcd);
      Currency money = BCDToCurrency(bcd);
      if (tt == ftString) return StoreText(buffer, ts, CurrencyToText(money));
      if (tt == ftFloat) {
        StoreAt<double>(buffer, static_cast<double>(money) / kCurrencyScale);
        return true;
      }
      // Integer division cuts toward zero: 1.9999 is held as 19,999 and gives 1, and -1.5 gives
      // -1.
      if (IsIntegerType(tt)) return StoreInteger(buffer, tt, money / kCurrencyScale, tscale);
      return false;
    }
    case ftBytes:
    case ftVarBytes:
      if (tt == ftBlob) return false;
      if (tt == ftString) {
        // One byte less than the target size is filled, so the zeroed last byte ends the string.
        StoreRaw(buffer, src, ss, ts - 1);
      } else {
        StoreRaw(buffer, src, ss, ts);
      }
      return true;
    default:
      return false;
  }
}

// Lists the same types that ConvertValue has source cases for, and the two must stay in step. A
// type missing here never reaches ConvertValue; one present only here ends in its default case and
// fails.
bool IsConvertedSource(std::uint8_t t) {
  switch (t) {
    case ftString: case ftDate: case ftBoolean: case ftSmallInt: case ftInteger:
    case ftFloat: case ftBCD: case ftBytes: case ftTime: case ftTimeStamp:
    case ftWord: case ftVarBytes: case ftLargeInt:
      return true;
    default:
      return false;
  }
}

// Limits field sizes to the work buffer: -1 becomes 0 and 4,000 becomes 251. The copies in
// ConvertValue rely on this for staying inside the buffer.
int ClampSize(int size) { return std::clamp(size, 0, kConvertBufferSize); }

}  // namespace

// Replaces one "%s" only, so a "%s" within the offending text itself is left as it is.
[[noreturn]] void RaiseConvertError(std::string_view format, std::string_view text) {
  std::string message(format);
  std::size_t at = message.find("%s");
  if (at != std::string::npos) message.replace(at, 2, text);
  throw EConvertError(message);
}

std::string DateToText(std::int32_t dayNumber) {
  if (dayNumber < 1 || dayNumber > kMaxDayNumber) RaiseConvertError("Date value out of range");
  int y, m, d;
  DecodeDayNumber(dayNumber, y, m, d);
  return Pad(y, 4) + "-" + Pad(m, 2) + "-" + Pad(d, 2);
}

std::string TimeToText(bool use24Hour, std::int32_t time) {
  if (time < 0 || time >= kMillisecondsPerDay) RaiseConvertError("Time value out of range");
  int h, m, s, ms;
  DecodeTime(time, h, m, s, ms);
  const char* suffix = nullptr;
  if (!use24Hour) {
    // The suffix is chosen from the 24-hour value, so this must run before h is reduced. Hour 12
    // goes to 0 and then back to 12, giving "12:00 PM"; hour 0 gives "12:00 AM".
    suffix = h >= 12 ? " PM" : " AM";
    if (h >= 12) h -= 12;
    if (h == 0) h = 12;
  }
  std::string text = Pad(h, 2) + ":" + Pad(m, 2);
  if (s != 0 || ms != 0) text += ":" + Pad(s, 2);
  if (ms != 0) text += "." + std::to_string(ms);
  if (suffix) text += suffix;
  return text;
}

std::string DateTimeToText(bool use24Hour, double timestamp) {
  // Rounding comes before the split into day and time. A stamp less than half a millisecond before
  // midnight therefore becomes 00:00 of the next day, and not a time of a full day that TimeToText
  // would refuse.
  double stamp = std::round(timestamp);
  if (!(stamp >= 0 && stamp < 1e17)) RaiseConvertError("Timestamp value out of range");
  double day = std::floor(stamp / kMillisecondsPerDay);
  if (day > kMaxDayNumber) RaiseConvertError("Timestamp value out of range");
  auto ms = static_cast<std::int32_t>(stamp - day * kMillisecondsPerDay);
  return DateToText(static_cast<std::int32_t>(day)) + " " + TimeToText(use24Hour, ms);
}

std::string BooleanToText(bool value) { return value ? "True" : "False"; }

std::string FloatToText(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  // Also catches negative zero, which is written without a sign.
  if (value == 0) return "0";
  char buf[64];
  // Fixes the value at 15 significant digits, so 0.1 + 0.2 prints as 0.3. The exponent is read
  // after this rounding: 999999999999999.9 becomes 1.00000000000000e+15 and is written as "1E15".
  std::snprintf(buf, sizeof buf, "%.14e", std::fabs(value));
  // d<sep>dddddddddddddde<sign>x: collect the 15 digits and the exponent
  // whatever the C library's decimal separator is.
  std::string digits;
  const char* p = buf;
  for (; *p && *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9') digits.push_back(*p);
  }
  int exponent = *p == 'e' ? std::atoi(p + 1) : 0;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string text = value < 0 ? "-" : "";
  if (exponent >= 15 || exponent < -5) {
    text += digits[0];
    if (digits.size() > 1) text += "." + digits.substr(1);
    text += "E" + std::to_string(exponent);
  } else if (exponent >= 0) {
    // With exponent 3 the whole part has 4 digits, so the digits "15" are filled up to "1500".
    // With exponent 1 it has 2, so "125" is split into "12.5".
    std::size_t intLen = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= intLen) {
      text += digits + std::string(intLen - digits.size(), '0');
    } else {
      text += digits.substr(0, intLen) + "." + digits.substr(intLen);
    }
  } else {
    // An exponent of -4 puts three zeros after the point, so the digits "12" become "0.00012".
    text += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  return text;
}

std::string CurrencyToText(Currency value) {
  // The magnitude is formed in unsigned arithmetic because the smallest 64-bit value has no
  // positive counterpart in the signed type.
  std::uint64_t mag = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::string text = value < 0 ? "-" : "";
  text += std::to_string(mag / kCurrencyScale);
  std::uint64_t frac = mag % kCurrencyScale;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // The fraction needs its leading zeros back before trailing ones are dropped: 1 becomes
    // "0001", so -1 is written "-0.0001", while 15,000 has fraction 5000 and gives "1.5".
    f.insert(0, 4 - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    text += "." + f;
  }
  return text;
}

// Collects the magnitude unsigned and applies the sign last, which lets -9223372036854775808
// through while the same digits without the minus are refused. The output value is written only on
// success.
bool TryTextToLargeInt(std::string_view text, std::int64_t& value) {
  std::string_view s = TrimSpaces(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  std::uint64_t mag = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Checked before each step, so that the multiplication by 10 plus a digit of up to 9 cannot
    // wrap around 64 bits.
    if (mag > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return false;
    mag = mag * 10 + static_cast<unsigned>(c - '0');
  }
  if (negative) {
    if (mag > (1ULL << 63)) return false;
    value = static_cast<std::int64_t>(0 - mag);
  } else {
    if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    value = static_cast<std::int64_t>(mag);
  }
  return true;
}

bool TryTextToInteger(std::string_view text, std::int32_t& value) {
  std::int64_t v;
  if (!TryTextToLargeInt(text, v) || v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<std::int32_t>(v);
  return true;
}

// Splits at the first two hyphens, so text with a leading minus has an empty year and is refused.
// The parts need no zero padding here; whether they form a real date is left to
// TryEncodeDayNumber.
std::int32_t TextToDate(std::string_view text) {
  std::size_t first = text.find('-');
  if (first != std::string_view::npos) {
    std::size_t second = text.find('-', first + 1);
    if (second != std::string_view::npos) {
      std::int32_t y, m, d, day;
      if (TryTextToInteger(text.substr(0, first), y) &&
          TryTextToInteger(text.substr(first + 1, second - first - 1), m) &&
          TryTextToInteger(text.substr(second + 1), d) && TryEncodeDayNumber(y, m, d, day)) {
        return day;
      }
    }
  }
  RaiseConvertError("'%s' is not a valid date", text);
}

// Works on an upper-case copy, so am and pm are found in any case, while the error message quotes
// the caller's text. The marker is cut out first and its effect applied once the hour is known. At
// least hours and minutes are required.
std::int32_t TextToTime(std::string_view text) {
  std::string s = UpperAsciiText(text);
  bool twelveHour = false;
  bool pm = false;
  if (std::size_t at = s.find("AM"); at != std::string::npos) {
    s.erase(at, 2);
    twelveHour = true;
  } else if (std::size_t at2 = s.find("PM"); at2 != std::string::npos) {
    s.erase(at2, 2);
    twelveHour = true;
    pm = true;
  }
  std::string_view t = TrimSpaces(s);
  std::size_t colon = t.find(':');
  if (colon != std::string_view::npos) {
    std::int32_t h = 0, m = 0, sec = 0, ms = 0, time;
    bool ok = TryTextToInteger(t.substr(0, colon), h);
    std::string_view rest = t.substr(colon + 1);
    std::size_t colon2 = rest.find(':');
    if (colon2 != std::string_view::npos) {
      ok = ok && TryTextToInteger(rest.substr(0, colon2), m);
      std::string_view seconds = rest.substr(colon2 + 1);
      std::size_t dot = seconds.find('.');
      if (dot != std::string_view::npos) {
        // The digits after the point are a count of milliseconds, not a decimal fraction:
        // "10:00:00.5" means 5 ms. This matches what TimeToText writes, so its texts read back to
        // the same time.
        ok = ok && TryTextToInteger(seconds.substr(0, dot), sec) &&
             TryTextToInteger(seconds.substr(dot + 1), ms);
      } else {
        ok = ok && TryTextToInteger(seconds, sec);
      }
    } else {
      ok = ok && TryTextToInteger(rest, m);
    }
    if (ok && twelveHour) {
      // 12 is the special hour of the 12-hour clock: 12:30 AM becomes 0:30 and 12:30 PM stays
      // 12:30. Other PM hours gain 12, so 1:05 PM becomes 13:05.
      if (h == 12) {
        if (!pm) h = 0;
      } else if (pm) {
        h += 12;
      }
    }
    if (ok && TryEncodeTime(h, m, sec, ms, time)) return time;
  }
  RaiseConvertError("'%s' is not a valid time", text);
}

double TextToDateTime(std::string_view text) {
  try {
    // The first blank separates date from time. Without one, a colon marks the text as a time
    // alone, and anything else is read as a date at midnight.
    std::size_t blank = text.find(' ');
    if (blank != std::string_view::npos) {
      std::int32_t day = TextToDate(text.substr(0, blank));
      std::int32_t time = TextToTime(text.substr(blank + 1));
      return static_cast<double>(day) * kMillisecondsPerDay + time;
    }
    if (text.find(':') != std::string_view::npos) return kZeroTimeStamp + TextToTime(text);
    // Errors of the partial readers are swallowed below so that the final message quotes the whole
    // text and speaks of a date and time.
    return static_cast<double>(TextToDate(text)) * kMillisecondsPerDay;
  } catch (const EConvertError&) {
  }
  RaiseConvertError("'%s' is not a valid date and time", text);
}

bool TextToBoolean(std::string_view text) {
  if (SameTextAscii(text, "TRUE")) return true;
  if (SameTextAscii(text, "FALSE")) return false;
  RaiseConvertError("'%s' is not a valid boolean", text);
}

// Uses std::from_chars because it ignores the C locale and always takes "." as the separator.
// Texts such as NAN or INF do not fit the grammar and are refused, although FloatToText can write
// them.
double TextToFloat(std::string_view text) {
  DecimalText d;
  if (ParseDecimalText(text, d)) {
    bool allZero = std::all_of(d.intDigits.begin(), d.intDigits.end(), [](char c) { return c == '0'; }) &&
                   std::all_of(d.fracDigits.begin(), d.fracDigits.end(), [](char c) { return c == '0'; });
    // Decided before the exponent is looked at, so that "0E9999999" reads as zero and not as an
    // overflow.
    if (allZero) return d.negative ? -0.0 : 0.0;
    if (!d.expTooLarge) {
      // Rebuilds the number with digits on both sides of the point, so ".5" is handed over as
      // "0.5e0". The sign is left out and applied to the result.
      std::string normal = (d.intDigits.empty() ? "0" : d.intDigits) + "." +
                           (d.fracDigits.empty() ? "0" : d.fracDigits) + "e" +
                           std::to_string(d.exponent);
      double value = 0;
      auto [ptr, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), value);
      if (ec == std::errc() && ptr == normal.data() + normal.size()) {
        return d.negative ? -value : value;
      }
      // A negative exponent here means the value is too small for a double, which gives a signed
      // zero. Out of range with any other exponent raises.
      if (ec == std::errc::result_out_of_range && d.exponent < 0) return d.negative ? -0.0 : 0.0;
    } else if (d.exponent < 0) {
      return d.negative ? -0.0 : 0.0;
    }
  }
  RaiseConvertError("'%s' is not a valid floating point value", text);
}

// Works on decimal digits throughout, never through a double, so no binary rounding creeps in.
// "1.5" gives digits "15" and shift 3, hence 15,000.
Currency TextToCurrency(std::string_view text) {
  DecimalText d;
  if (ParseDecimalText(text, d)) {
    std::string digits = d.intDigits + d.fracDigits;
    std::size_t lead = digits.find_first_not_of('0');
    if (lead == std::string::npos) return 0;
    // The value is digits * 10^shift in ten-thousandths.
    long shift = 4 - static_cast<long>(d.fracDigits.size()) + (d.expTooLarge ? (d.exponent < 0 ? -100000 : 100000) : d.exponent);
    // Leading zeros must go before the digits are counted, since the counts below decide both the
    // rounding and the range check.
    digits.erase(0, lead);
    bool roundUp = false;
    if (shift < 0) {
      if (static_cast<long>(digits.size()) <= -shift) {
        // The whole value lies below one ten-thousandth. It rounds up only when its first digit
        // stands directly after the last kept place: "0.00005" gives 1, while "0.00004" and
        // "0.000009" give 0 and 0.
        roundUp = static_cast<long>(digits.size()) == -shift && digits[0] >= '5';
        digits = "0";
      } else {
        std::size_t keep = digits.size() - static_cast<std::size_t>(-shift);
        // "1.23456" has digits 123456 and shift -1, so five are kept. The dropped 6 sets roundUp
        // and 12,345 becomes 12,346, which is 1.2346.
        roundUp = digits[keep] >= '5';
        digits.erase(keep);
      }
      shift = 0;
    }
    // The largest money value has 19 digits, so longer results cannot fit. Testing this first also
    // keeps a huge exponent from appending a huge run of zeros.
    if (static_cast<long>(digits.size()) + shift <= 19) {
      digits.append(static_cast<std::size_t>(shift), '0');
      unsigned __int128 mag = 0;
      for (char c : digits) mag = mag * 10 + static_cast<unsigned>(c - '0');
      if (roundUp) mag += 1;
      // Negative values may reach one unit further, as the signed 64-bit range does. The check
      // follows the rounding, so a value pushed over the limit by it is refused.
      unsigned __int128 limit = static_cast<unsigned __int128>(INT64_MAX) + (d.negative ? 1 : 0);
      if (mag <= limit) {
        auto m64 = static_cast<std::uint64_t>(mag);
        return d.negative ? static_cast<Currency>(0 - m64) : static_cast<Currency>(m64);
      }
    }
  }
  RaiseConvertError("'%s' is not a valid floating point value", text);
}

namespace {
// Runs a reader and turns its EConvertError into false, so a validity test accepts exactly the
// texts its reader accepts.
template <class F>
bool Accepts(F reader) {
  try {
    reader();
    return true;
  } catch (const EConvertError&) {
    return false;
  }
}
}  // namespace

bool IsValidInteger(std::string_view text) {
  std::int32_t v;
  return TryTextToInteger(text, v);
}
// Reads through the 64-bit reader and then checks the range, so numbers far beyond a word are
// simply refused.
bool IsValidWord(std::string_view text) {
  std::int64_t v;
  return TryTextToLargeInt(text, v) && v >= 0 && v <= 65535;
}
bool IsValidSmallInt(std::string_view text) {
  std::int64_t v;
  return TryTextToLargeInt(text, v) && v >= -32768 && v <= 32767;
}
bool IsValidLargeInt(std::string_view text) {
  std::int64_t v;
  return TryTextToLargeInt(text, v);
}
bool IsValidFloat(std::string_view text) { return Accepts([&] { TextToFloat(text); }); }
bool IsValidCurrency(std::string_view text) { return Accepts([&] { TextToCurrency(text); }); }
bool IsValidBoolean(std::string_view text) { return Accepts([&] { TextToBoolean(text); }); }
bool IsValidDate(std::string_view text) { return Accepts([&] { TextToDate(text); }); }
bool IsValidTime(std::string_view text) { return Accepts([&] { TextToTime(text); }); }
bool IsValidDateTime(std::string_view text) { return Accepts([&] { TextToDateTime(text); }); }

bool ConvertFieldValue(std::uint8_t sourceType, int sourceSize, int sourceScale,
                       std::uint8_t targetType, int targetSize, int targetScale,
                       std::uint8_t* buffer) {
  int ss = ClampSize(sourceSize);
  int ts = ClampSize(targetSize);
  if (sourceType == targetType) {
    if (sourceType == ftString) {
      // FitTextLength picks how much of the string stays within the target, with one byte held
      // back for the terminator. Clearing the rest ends the string and removes leftovers of the
      // longer text.
      std::size_t keep = FitTextLength(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(ss),
                                       static_cast<std::size_t>(std::max(ts - 1, 0)));
      std::memset(buffer + keep, 0, kConvertBufferSize - keep);
    } else if (sourceType == ftBytes || sourceType == ftVarBytes) {
      int keep = std::min(ss, ts);
      std::memset(buffer + keep, 0, static_cast<std::size_t>(kConvertBufferSize - keep));
    }
    // For types other than strings and bytes an equal type means nothing to do; sizes and scales
    // are not looked at.
    return true;
  }
  // A source type without conversions leaves the buffer untouched and counts as success.
  if (!IsConvertedSource(sourceType)) return true;
  std::uint8_t source[kConvertBufferSize];
  // The conversion is done in place, so the source must be saved before the buffer is cleared. The
  // clearing also supplies the zero bytes that end string results.
  std::memcpy(source, buffer, sizeof source);
  std::memset(buffer, 0, kConvertBufferSize);
  bool ok = false;
  try {
    ok = ConvertValue(sourceType, ss, targetType, ts, targetScale, source, buffer);
  } catch (...) {
    ok = false;
  }
  // Resets the buffer after any failure, so the caller finds a valid value of the target type
  // there even when the result is false.
  if (!ok) StoreZeroForm(buffer, targetType);
  return ok;
}

bool TextToFieldBuffer(std::uint8_t* buffer, std::uint8_t type) {
  if (type != ftDate && type != ftTime && type != ftTimeStamp) return true;
  std::size_t len = strnlen(reinterpret_cast<const char*>(buffer), 255);
  // The text is copied out because the buffer that holds it is about to be overwritten.
  std::string text(reinterpret_cast<const char*>(buffer), len);
  // Clears the whole text and its terminator, and at least the 8 bytes a timestamp takes, so no
  // characters remain behind a 4-byte date or time.
  std::memset(buffer, 0, std::max<std::size_t>(len + 1, 8));
  try {
    if (type == ftDate) StoreAt<std::int32_t>(buffer, TextToDate(text));
    if (type == ftTime) StoreAt<std::int32_t>(buffer, TextToTime(text));
    if (type == ftTimeStamp) StoreAt<double>(buffer, TextToDateTime(text));
    return true;
  } catch (...) {
    // The zero forms are stored one by one because StoreZeroForm clears kConvertBufferSize bytes,
    // and this buffer need only have room for its text and 8 bytes.
    if (type == ftDate) StoreAt<std::int32_t>(buffer, kDateDelta);
    if (type == ftTime) StoreAt<std::int32_t>(buffer, 0);
    if (type == ftTimeStamp) StoreAt<double>(buffer, kZeroTimeStamp);
    return false;
  }
}

bool IsValidFieldText(std::string_view text, std::uint8_t type) {
  if (text.empty()) return true;
  switch (type) {
    case ftDate: return SameTextAscii(text, "CURRENT_DATE") || IsValidDate(text);
    case ftTime: return SameTextAscii(text, "CURRENT_TIME") || IsValidTime(text);
    // A timestamp also takes a date alone or a time alone, and all three CURRENT words, whereas
    // date and time fields take only their own.
    case ftTimeStamp:
      return SameTextAscii(text, "CURRENT_TIMESTAMP") || SameTextAscii(text, "CURRENT_DATE") ||
             SameTextAscii(text, "CURRENT_TIME") || IsValidDate(text) || IsValidDateTime(text) ||
             IsValidTime(text);
    case ftBoolean: return IsValidBoolean(text);
    case ftSmallInt: return IsValidSmallInt(text);
    case ftInteger: return IsValidInteger(text);
    case ftLargeInt: return IsValidLargeInt(text);
    case ftWord: return IsValidWord(text);
    case ftFloat: return IsValidFloat(text);
    case ftBCD: return IsValidCurrency(text);
    // Types without a text check, strings among them, accept anything.
    default: return true;
  }
}

}  // namespace korvax
