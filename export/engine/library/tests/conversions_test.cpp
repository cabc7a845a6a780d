/*
 * Checks the conversions between field values and their text, and between the binary forms of
 * different field types. The TextForms tests call one routine at a time, while the
 * ConvertFieldValue tests load a value into a Buffer, convert it in place through Convert and read
 * the result from the same bytes, so a value has to be put in again before the next conversion.
 * Refusals are checked as closely as successes: text routines raise EConvertError, and buffer
 * conversions return false and leave an empty value of the target type. Dates are day numbers with
 * 1 for 0001-01-01, and timestamps are milliseconds on the same scale.
 */
#include "engine/library/conversions.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

#include "engine/library/date_routines.h"
#include "engine/errors/field_types.h"

namespace korvax {
namespace {

constexpr double kMsPerDay = 86400000.0;
// Midnight of 1899-12-30 in timestamp milliseconds: the stamp a lone time of day is added to, and
// the value left behind when a conversion to a timestamp is refused.
constexpr double kZeroStamp = kDateDelta * kMsPerDay;

// Gives the day number of a date that must exist. EXPECT_TRUE does not stop the test, so for a bad
// date the caller goes on with whatever n then holds.
std::int32_t Day(int y, int m, int d) {
  std::int32_t n = 0;
  EXPECT_TRUE(TryEncodeDayNumber(y, m, d, n));
  return n;
}

// Takes a plain function pointer, so only lambdas without captures can be passed. An exception of
// another type passes through and fails the test; the marker text at the end matches no expected
// message when nothing is thrown.
std::string MessageOf(void (*f)()) {
  try {
    f();
  } catch (const EConvertError& e) {
    return e.Message();
  }
  return "(no error)";
}

// ---- text forms ----------------------------------------------------------

TEST(TextForms, DatesBothWays) {
  EXPECT_EQ(DateToText(Day(987, 1, 2)), "0987-01-02");
  EXPECT_EQ(DateToText(Day(2024, 3, 5)), "2024-03-05");
  EXPECT_EQ(TextToDate("2024-3-5"), Day(2024, 3, 5));
  EXPECT_EQ(TextToDate("1-1-1"), 1);
  EXPECT_EQ(MessageOf([] { TextToDate("2024-2-30"); }), "'2024-2-30' is not a valid date");
  for (const char* bad : {"2024-03", "2024", "", "x-1-1", "2024-13-01", "0-1-1", "2024--1-1"}) {
    EXPECT_THROW(TextToDate(bad), EConvertError) << bad;
  }
  EXPECT_THROW(DateToText(0), EConvertError);
}

// The part after the point is a count of milliseconds, not a decimal fraction: 10:00:05.5 is
// 36000000 + 5000 + 5 = 36005005, while .500 means 500. Seconds are written only when seconds or
// milliseconds are nonzero, which is why 10:00 stays short.
TEST(TextForms, TimesBothWays) {
  struct Case {
    std::int32_t ms;
    const char* text;
  } written[] = {
      {10 * 3600000, "10:00"},
      {10 * 3600000 + 500, "10:00:00.500"},  // milliseconds are kept when seconds are 0
      {10 * 3600000 + 5005, "10:00:05.5"},
      {23 * 3600000 + 59 * 60000 + 59999, "23:59:59.999"},
      {5 * 60000 + 7000, "00:05:07"},
  };
  for (const Case& c : written) {
    EXPECT_EQ(TimeToText(true, c.ms), c.text);
    EXPECT_EQ(TextToTime(c.text), c.ms) << c.text;
  }
  // On the 12-hour clock hour 0 is written as 12 AM and noon as 12 PM, so 12 needs its own
  // handling both ways.
  EXPECT_EQ(TimeToText(false, 0), "12:00 AM");
  EXPECT_EQ(TimeToText(false, 12 * 3600000 + 30 * 60000), "12:30 PM");
  EXPECT_EQ(TimeToText(false, 13 * 3600000), "01:00 PM");

  EXPECT_EQ(TextToTime("12:00 AM"), 0);
  EXPECT_EQ(TextToTime("12:30pm"), 12 * 3600000 + 30 * 60000);
  EXPECT_EQ(TextToTime("1:15 PM"), 13 * 3600000 + 15 * 60000);
  EXPECT_EQ(TextToTime("10:00:05.005"), 10 * 3600000 + 5005);
  EXPECT_EQ(MessageOf([] { TextToTime("1 PM"); }), "'1 PM' is not a valid time");
  for (const char* bad : {"13:00 PM", "24:00", "10:60", "10:00:60", "10:00:00.1000", "", "ab:cd"}) {
    EXPECT_THROW(TextToTime(bad), EConvertError) << bad;
  }
}

TEST(TextForms, TimeStampsBothWays) {
  // Whole milliseconds of this size, about 6.4E13, are exact in a double, so EXPECT_EQ can compare
  // stamps without a tolerance.
  double stamp = Day(2024, 3, 5) * kMsPerDay + 14.5 * 3600000;
  EXPECT_EQ(TextToDateTime("2024-03-05 14:30"), stamp);
  EXPECT_EQ(DateTimeToText(true, stamp), "2024-03-05 14:30");
  EXPECT_EQ(DateTimeToText(true, stamp + 0.4), "2024-03-05 14:30");  // rounded to whole ms
  EXPECT_EQ(DateTimeToText(false, stamp), "2024-03-05 02:30 PM");
  EXPECT_EQ(TextToDateTime("14:30"), kZeroStamp + 14.5 * 3600000);
  EXPECT_EQ(TextToDateTime("2024-03-05"), Day(2024, 3, 5) * kMsPerDay);
  EXPECT_EQ(MessageOf([] { TextToDateTime("2024-03-05 25:00"); }),
            "'2024-03-05 25:00' is not a valid date and time");
  EXPECT_THROW(TextToDateTime("soon"), EConvertError);
}

TEST(TextForms, BooleansAndFloats) {
  EXPECT_EQ(BooleanToText(true), "True");
  EXPECT_EQ(BooleanToText(false), "False");
  EXPECT_TRUE(TextToBoolean("tRuE"));
  EXPECT_FALSE(TextToBoolean("FALSE"));
  EXPECT_EQ(MessageOf([] { TextToBoolean("yes"); }), "'yes' is not a valid boolean");

  // At most 15 significant digits are written: 1234567890123456 has 16, so it is rounded to
  // 1.23456789012346 and takes an exponent, while the 15-digit value above it stays plain. On the
  // small side 0.00001 is still plain and 0.0000015 becomes 1.5E-6.
  struct Case {
    double value;
    const char* text;
  } floats[] = {
      {1.5, "1.5"},
      {0, "0"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1.0 / 3, "0.333333333333333"},
      {123456789012345.0, "123456789012345"},
      {1234567890123456.0, "1.23456789012346E15"},
      {1e30, "1E30"},
      {0.00001, "0.00001"},
      {0.0000015, "1.5E-6"},
      {-1e-300, "-1E-300"},
      {100, "100"},
  };
  for (const Case& c : floats) EXPECT_EQ(FloatToText(c.value), c.text) << c.value;

  EXPECT_EQ(TextToFloat("1.5"), 1.5);
  EXPECT_EQ(TextToFloat("-.5e1"), -5.0);
  EXPECT_EQ(TextToFloat("+3."), 3.0);
  EXPECT_EQ(TextToFloat(" 2E-3 "), 0.002);
  EXPECT_EQ(MessageOf([] { TextToFloat("1,5"); }), "'1,5' is not a valid floating point value");
  for (const char* bad : {"", ".", "1.2.3", "e5", "1e", "1e+", "abc", "1e400"}) {
    EXPECT_THROW(TextToFloat(bad), EConvertError) << bad;
  }
}

TEST(TextForms, FloatTextIgnoresTheMachineDecimalSeparator) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because a later setlocale call may overwrite the string the first one returned.
  std::string saved = previous ? previous : "C";
  bool comma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "de_DE");
  EXPECT_EQ(FloatToText(1.5), "1.5");
  EXPECT_EQ(TextToFloat("1.5"), 1.5);
  // The locale belongs to the whole process, so it is put back before GTEST_SKIP, which returns
  // from the test at once.
  std::setlocale(LC_NUMERIC, saved.c_str());
  if (!comma) GTEST_SKIP() << "no comma locale installed; checked in the C locale only";
}

// A Currency is a 64-bit count of ten-thousandths, so 1.5 is 15000. The fifth decimal decides the
// rounding: 1.00005 is 10000.5 units and gives 10001, 1.00004999 gives 10000. The two extremes
// need 19 digits, more than a double can hold, so parsing through a double would fail here.
TEST(TextForms, CurrencyTextIsExact) {
  EXPECT_EQ(TextToCurrency("1.5"), 15000);
  EXPECT_EQ(TextToCurrency("-0.0001"), -1);
  EXPECT_EQ(TextToCurrency("1.00005"), 10001);  // half away from zero
  EXPECT_EQ(TextToCurrency("1.00004999"), 10000);
  EXPECT_EQ(TextToCurrency("12e2"), 12000000);
  EXPECT_EQ(TextToCurrency("922337203685477.5807"), INT64_MAX);
  EXPECT_EQ(TextToCurrency("-922337203685477.5808"), INT64_MIN);
  EXPECT_THROW(TextToCurrency("922337203685477.5808"), EConvertError);
  EXPECT_THROW(TextToCurrency("1e20"), EConvertError);
  EXPECT_EQ(TextToCurrency("1e-99999999"), 0);
  EXPECT_EQ(CurrencyToText(15000), "1.5");
  EXPECT_EQ(CurrencyToText(-1), "-0.0001");
  EXPECT_EQ(CurrencyToText(120000), "12");
  // The magnitude of INT64_MIN does not fit a positive 64-bit integer, so negating it first would
  // overflow.
  EXPECT_EQ(CurrencyToText(INT64_MIN), "-922337203685477.5808");
}

TEST(TextForms, ValidityTests) {
  EXPECT_FALSE(IsValidWord("65536"));
  EXPECT_FALSE(IsValidWord("-1"));
  EXPECT_TRUE(IsValidWord("0"));
  EXPECT_TRUE(IsValidSmallInt("-32768"));
  EXPECT_FALSE(IsValidSmallInt("32768"));
  EXPECT_TRUE(IsValidInteger("-2147483648"));
  EXPECT_FALSE(IsValidInteger("2147483648"));
  EXPECT_TRUE(IsValidLargeInt("-9223372036854775808"));
  EXPECT_FALSE(IsValidLargeInt("9223372036854775808"));
  EXPECT_FALSE(IsValidInteger("0x10"));
  EXPECT_TRUE(IsValidCurrency("1.25"));
  EXPECT_FALSE(IsValidCurrency("1,25"));
}

TEST(TextForms, FieldTextValidity) {
  const std::uint8_t allTypes[] = {ftString, ftDate, ftBlob, ftBoolean, ftSmallInt, ftInteger,
                                   ftFloat, ftBCD, ftBytes, ftTime, ftTimeStamp, ftWord,
                                   ftUInt32, ftVarBytes, ftLargeInt};
  for (std::uint8_t t : allTypes) EXPECT_TRUE(IsValidFieldText("", t)) << int(t);
  // current_date is accepted for a date or a timestamp, in either letter case; current_time has no
  // date to give.
  EXPECT_TRUE(IsValidFieldText("current_date", ftDate));
  EXPECT_FALSE(IsValidFieldText("current_time", ftDate));
  EXPECT_TRUE(IsValidFieldText("CURRENT_DATE", ftTimeStamp));
  EXPECT_TRUE(IsValidFieldText("12:30 PM", ftTimeStamp));  // a valid time alone
  EXPECT_TRUE(IsValidFieldText("65535", ftWord));
  EXPECT_FALSE(IsValidFieldText("65536", ftWord));
  EXPECT_TRUE(IsValidFieldText("anything", ftString));
  EXPECT_TRUE(IsValidFieldText("anything", ftUInt32));
  EXPECT_FALSE(IsValidFieldText("maybe", ftBoolean));
  EXPECT_TRUE(IsValidFieldText("1.5", ftBCD));
}

// ---- ConvertFieldValue --------------------------------------------------

struct Buffer {
  std::uint8_t bytes[kConvertBufferSize];
  // The fill pattern is nonzero, so a conversion that fails to write a terminator or a zero result
  // shows up when the bytes are read back.
  Buffer() { std::memset(bytes, 0xCC, sizeof bytes); }
  template <class T>
  Buffer& Put(T v) {
    std::memcpy(bytes, &v, sizeof v);
    return *this;
  }
  Buffer& Text(const std::string& s) {
    std::memcpy(bytes, s.c_str(), s.size() + 1);
    return *this;
  }
  template <class T>
  T Get() const {
    T v;
    std::memcpy(&v, bytes, sizeof v);
    return v;
  }
  std::string Str() const { return std::string(reinterpret_cast<const char*>(bytes)); }
};

// v is in ten-thousandths: Bcd(-29000, 2) holds -2.9 with two decimals.
Buffer Bcd(Currency v, int scale) {
  Buffer b;
  TBcd bcd;
  CurrencyToBCD(scale, bcd, v);
  std::memcpy(b.bytes, &bcd, sizeof bcd);
  return b;
}

Currency BcdValue(const Buffer& b) {
  TBcd bcd;
  std::memcpy(&bcd, b.bytes, sizeof bcd);
  return BCDToCurrency(bcd);
}

// Converts in place: the result replaces the source in b. The source scale is passed as 0, so a
// case that needs another one calls ConvertFieldValue directly.
bool Convert(Buffer& b, std::uint8_t st, int ss, std::uint8_t tt, int ts, int tscale = 0) {
  return ConvertFieldValue(st, ss, 0, tt, ts, tscale, b.bytes);
}

TEST(ConvertFieldValue, FromStrings) {
  struct IntCase {
    const char* text;
    std::uint8_t target;
    long long expected;
    bool ok;
  } ints[] = {
      {"70000", ftSmallInt, 0, false},  // does not fit: refused, never the low bits
      {"-1", ftWord, 0, false},
      {"123", ftInteger, 123, true},
      {"abc", ftInteger, 0, false},
      {"2147483648", ftInteger, 0, false},
      {"9223372036854775807", ftLargeInt, INT64_MAX, true},
      {"99999", ftWord, 0, false},
      {"65535", ftWord, 65535, true},
      {"-32768", ftSmallInt, -32768, true},
  };
  // A refused text must leave 0 in the target: 70000 is 65536 + 4464, so storing the low 16 bits
  // would leave 4464 and fail here.
  for (const IntCase& c : ints) {
    Buffer b;
    b.Text(c.text);
    EXPECT_EQ(Convert(b, ftString, 21, c.target, 8), c.ok) << c.text;
    long long got = c.target == ftSmallInt ? b.Get<std::int16_t>()
                    : c.target == ftWord   ? b.Get<std::uint16_t>()
                    : c.target == ftInteger ? b.Get<std::int32_t>()
                                            : b.Get<std::int64_t>();
    EXPECT_EQ(got, c.expected) << c.text;
  }

  Buffer b;
  EXPECT_TRUE(Convert(b.Text("2024-03-05"), ftString, 21, ftDate, 4));
  EXPECT_EQ(b.Get<std::int32_t>(), Day(2024, 3, 5));
  EXPECT_FALSE(Convert(b.Text("2024-02-30"), ftString, 21, ftDate, 4));
  // A refused date leaves day 1899-12-30 and a refused timestamp its midnight, not zero bytes.
  EXPECT_EQ(b.Get<std::int32_t>(), kDateDelta);
  EXPECT_TRUE(Convert(b.Text("10:00:05.5"), ftString, 21, ftTime, 4));
  EXPECT_EQ(b.Get<std::int32_t>(), 36005005);
  EXPECT_FALSE(Convert(b.Text("x"), ftString, 21, ftTimeStamp, 8));
  EXPECT_EQ(b.Get<double>(), kZeroStamp);
  EXPECT_TRUE(Convert(b.Text("true"), ftString, 21, ftBoolean, 2));
  EXPECT_EQ(b.Get<std::int16_t>(), 1);
  EXPECT_TRUE(Convert(b.Text("2.5e1"), ftString, 21, ftFloat, 8));
  EXPECT_EQ(b.Get<double>(), 25.0);
  EXPECT_TRUE(Convert(b.Text("12.345"), ftString, 21, ftBCD, 34, 2));  // "." always
  // 12.345 at two decimals rounds up to 12.35, which is 123500 ten-thousandths.
  EXPECT_EQ(BcdValue(b), 123500);
  EXPECT_FALSE(Convert(b.Text("12,345"), ftString, 21, ftBCD, 34, 2));
  EXPECT_TRUE(Convert(b.Text("abcdef"), ftString, 7, ftBytes, 4));
  // The length 5 includes the zero after the four copied bytes, so the e that stood there must be
  // gone.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.bytes), 5), std::string("abcd\0", 5));
}

TEST(ConvertFieldValue, StringCopiesEndWithinTheTargetSize) {
  Buffer b;
  b.Text("abcdefghijklmnopqrst");  // 20 characters, size 21
  EXPECT_TRUE(Convert(b, ftString, 21, ftString, 11));
  EXPECT_EQ(b.Str(), "abcdefghij");
  // The rest of the work buffer has to be zero, or k to t of the longer source would remain behind
  // the terminator. ASSERT stops at the first bad byte.
  for (int i = 10; i < kConvertBufferSize; ++i) ASSERT_EQ(b.bytes[i], 0) << i;

  // Bytes into a string keep room for the terminator as well.
  std::memset(b.bytes, 'x', 30);
  EXPECT_TRUE(Convert(b, ftBytes, 30, ftString, 5));
  EXPECT_EQ(b.Str(), "xxxx");
  // Bytes to bytes copy raw.
  std::memset(b.bytes, 'y', 30);
  EXPECT_TRUE(Convert(b, ftBytes, 30, ftVarBytes, 8));
  EXPECT_EQ(b.Str(), "yyyyyyyy");
  EXPECT_FALSE(Convert(b, ftBytes, 30, ftBlob, 8));
}

TEST(ConvertFieldValue, NumberPairs) {
  struct Case {
    Buffer in;
    std::uint8_t st, tt;
    bool ok;
    double expected;  // read back in the target's form
  };
  // Reads the result in the target's own layout; a boolean takes 16 bits. The default -999 equals
  // no expected value, so a type without a branch fails its case.
  auto readBack = [](const Buffer& b, std::uint8_t t) -> double {
    switch (t) {
      case ftSmallInt: case ftBoolean: return b.Get<std::int16_t>();
      case ftWord: return b.Get<std::uint16_t>();
      case ftInteger: case ftDate: return b.Get<std::int32_t>();
      case ftLargeInt: return static_cast<double>(b.Get<std::int64_t>());
      case ftFloat: return b.Get<double>();
      case ftBCD: return static_cast<double>(BcdValue(b)) / 10000;
      default: return -999;
    }
  };
  // The pairs follow different rules. A float becomes an integer by dropping its fraction, 2.9 to
  // 2, but is rounded into a BCD, 1.23456 to 1.2346. Small integer and word exchange their 16 bits
  // unchanged, so -1 becomes 65535, while a wider integer must fit: -1 as an integer is refused
  // for a word. 0x100000005 is refused although its low 32 bits are 5. A small integer or word
  // turns into a boolean, an integer does not.
  Case cases[] = {
      {Buffer().Put<double>(2.9), ftFloat, ftInteger, true, 2},
      {Buffer().Put<double>(-2.9), ftFloat, ftInteger, true, -2},
      {Buffer().Put<double>(1e30), ftFloat, ftInteger, false, 0},
      {Buffer().Put<double>(70000.7), ftFloat, ftSmallInt, false, 0},
      {Buffer().Put<double>(1.23456), ftFloat, ftBCD, true, 1.2346},
      {Buffer().Put<double>(-1.23454), ftFloat, ftBCD, true, -1.2345},
      {Buffer().Put<double>(1e300), ftFloat, ftBCD, false, 0},
      {Buffer().Put<std::int32_t>(5), ftInteger, ftBoolean, false, 0},
      {Buffer().Put<std::int16_t>(-1), ftSmallInt, ftBoolean, true, 1},
      {Buffer().Put<std::uint16_t>(0), ftWord, ftBoolean, true, 0},
      {Buffer().Put<std::int16_t>(-1), ftSmallInt, ftWord, true, 65535},
      {Buffer().Put<std::uint16_t>(65535), ftWord, ftSmallInt, true, -1},
      {Buffer().Put<std::uint16_t>(65535), ftWord, ftInteger, true, 65535},
      {Buffer().Put<std::int16_t>(-7), ftSmallInt, ftLargeInt, true, -7},
      {Buffer().Put<std::int32_t>(-70000), ftInteger, ftSmallInt, false, 0},
      {Buffer().Put<std::int32_t>(-32768), ftInteger, ftSmallInt, true, -32768},
      {Buffer().Put<std::int32_t>(-1), ftInteger, ftWord, false, 0},
      {Buffer().Put<std::int64_t>(0x100000005LL), ftLargeInt, ftInteger, false, 0},
      {Buffer().Put<std::int64_t>(-5), ftLargeInt, ftInteger, true, -5},
      {Buffer().Put<std::int64_t>(3), ftLargeInt, ftFloat, true, 3},
      {Buffer().Put<std::int64_t>(INT64_MAX), ftLargeInt, ftBCD, false, 0},
      {Buffer().Put<std::int32_t>(-12), ftInteger, ftBCD, true, -12},
      {Buffer().Put<std::int16_t>(1), ftBoolean, ftInteger, true, 1},
      {Buffer().Put<std::int16_t>(7), ftBoolean, ftBCD, true, 1},
      {Buffer().Put<std::int16_t>(1), ftBoolean, ftFloat, false, 0},
      {Bcd(-29000, 2), ftBCD, ftInteger, true, -2},
      {Bcd(12345, 4), ftBCD, ftFloat, true, 1.2345},
      {Bcd(10000, 2), ftBCD, ftBoolean, false, 0},
      {Buffer().Put<double>(1.0), ftFloat, ftBoolean, false, 0},
      {Buffer().Put<std::int32_t>(1), ftInteger, ftDate, false, kDateDelta},  // 1899-12-30
  };
  // By reference, because Convert writes into c.in. Refused pairs are read back as well and must
  // hold the target's empty value.
  for (Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.st) << " -> " << int(c.tt));
    EXPECT_EQ(Convert(c.in, c.st, 8, c.tt, 8, 4), c.ok);
    EXPECT_DOUBLE_EQ(readBack(c.in, c.tt), c.expected);
  }
}

TEST(ConvertFieldValue, ToText) {
  struct Case {
    Buffer in;
    std::uint8_t st;
    const char* text;
  } cases[] = {
      {Buffer().Put<std::int16_t>(-5), ftSmallInt, "-5"},
      {Buffer().Put<std::uint16_t>(65535), ftWord, "65535"},
      {Buffer().Put<std::int64_t>(INT64_MIN), ftLargeInt, "-9223372036854775808"},
      {Buffer().Put<double>(1.5), ftFloat, "1.5"},
      {Bcd(-15000, 2), ftBCD, "-1.5"},
      {Buffer().Put<std::int16_t>(1), ftBoolean, "True"},
      {Buffer().Put<std::int32_t>(Day(2024, 3, 5)), ftDate, "2024-03-05"},
      {Buffer().Put<std::int32_t>(36000500), ftTime, "10:00:00.500"},
      {Buffer().Put<double>(Day(2024, 3, 5) * kMsPerDay + 1), ftTimeStamp, "2024-03-05 00:00:00.1"},
  };
  for (Case& c : cases) {
    EXPECT_TRUE(Convert(c.in, c.st, 34, ftString, 41)) << c.text;
    EXPECT_EQ(c.in.Str(), c.text);
  }
  // A text longer than the target string reports failure, never a cut number.
  Buffer b;
  b.Put<std::int32_t>(123456);
  // 123456 needs seven bytes with its terminator and the target has four, so the result is empty
  // text.
  EXPECT_FALSE(Convert(b, ftInteger, 4, ftString, 4));
  EXPECT_EQ(b.Str(), "");
}

TEST(ConvertFieldValue, DatesAndTimes) {
  Buffer b;
  b.Put<std::int32_t>(Day(2024, 3, 5));
  EXPECT_FALSE(Convert(b, ftDate, 4, ftTime, 4));
  // Put in again because the refused conversion may have overwritten the day.
  b.Put<std::int32_t>(Day(2024, 3, 5));
  EXPECT_TRUE(Convert(b, ftDate, 4, ftTimeStamp, 8));
  EXPECT_EQ(b.Get<double>(), Day(2024, 3, 5) * kMsPerDay);

  b.Put<double>(Day(2024, 3, 5) * kMsPerDay + 3600000.4);
  EXPECT_TRUE(Convert(b, ftTimeStamp, 8, ftDate, 4));
  EXPECT_EQ(b.Get<std::int32_t>(), Day(2024, 3, 5));
  b.Put<double>(Day(2024, 3, 5) * kMsPerDay + 3600000.6);
  EXPECT_TRUE(Convert(b, ftTimeStamp, 8, ftTime, 4));
  EXPECT_EQ(b.Get<std::int32_t>(), 3600001);

  b.Put<std::int32_t>(3600000);
  EXPECT_TRUE(Convert(b, ftTime, 4, ftTimeStamp, 8));
  EXPECT_EQ(b.Get<double>(), kZeroStamp + 3600000);
  b.Put<std::int32_t>(3600000);
  EXPECT_FALSE(Convert(b, ftTime, 4, ftInteger, 4));
  EXPECT_EQ(b.Get<std::int32_t>(), 0);

  b.Put<double>(-5.0);  // a damaged timestamp
  EXPECT_FALSE(Convert(b, ftTimeStamp, 8, ftString, 30));
  EXPECT_EQ(b.Str(), "");
}

// These pairs return true and leave the bytes alone, so true does not prove that the buffer now
// holds the target type.
TEST(ConvertFieldValue, UnconvertedAndSameTypes) {
  Buffer b;
  b.Put<std::uint32_t>(0xDEADBEEF);
  EXPECT_TRUE(Convert(b, ftUInt32, 4, ftString, 10));
  EXPECT_EQ(b.Get<std::uint32_t>(), 0xDEADBEEFu);
  EXPECT_TRUE(Convert(b, ftBlob, 8, ftInteger, 4));
  EXPECT_EQ(b.Get<std::uint32_t>(), 0xDEADBEEFu);
  EXPECT_TRUE(Convert(b, 17, 4, ftInteger, 4));
  EXPECT_EQ(b.Get<std::uint32_t>(), 0xDEADBEEFu);
  Buffer bcd = Bcd(12345, 4);
  // Equal types are not rescaled: 1.2345 keeps four decimals though the target scale is 2.
  EXPECT_TRUE(ConvertFieldValue(ftBCD, 34, 4, ftBCD, 34, 2, bcd.bytes));  // left as it is
  EXPECT_EQ(BcdValue(bcd), 12345);
  // Sizes beyond the work buffer are taken up to its end.
  b.Text("abc");
  EXPECT_TRUE(ConvertFieldValue(ftString, 1000, 0, ftString, 1000, 0, b.bytes));
  EXPECT_EQ(b.Str(), "abc");
}

// Date, time and timestamp texts are overwritten by their binary value, four, four and eight
// bytes, and by the type's empty value on failure. Other text, here 42 for an integer, stays text.
TEST(TextToFieldBuffer, ReplacesDateTextsOnly) {
  std::uint8_t buffer[256] = {};
  std::strcpy(reinterpret_cast<char*>(buffer), "2024-03-05");
  EXPECT_TRUE(TextToFieldBuffer(buffer, ftDate));
  std::int32_t day;
  std::memcpy(&day, buffer, 4);
  EXPECT_EQ(day, Day(2024, 3, 5));

  std::strcpy(reinterpret_cast<char*>(buffer), "25:00");
  EXPECT_FALSE(TextToFieldBuffer(buffer, ftTime));
  std::memcpy(&day, buffer, 4);
  EXPECT_EQ(day, 0);

  std::strcpy(reinterpret_cast<char*>(buffer), "nonsense");
  EXPECT_FALSE(TextToFieldBuffer(buffer, ftTimeStamp));
  double stamp;
  std::memcpy(&stamp, buffer, 8);
  EXPECT_EQ(stamp, kZeroStamp);

  std::strcpy(reinterpret_cast<char*>(buffer), "42");
  EXPECT_TRUE(TextToFieldBuffer(buffer, ftInteger));
  EXPECT_STREQ(reinterpret_cast<char*>(buffer), "42");
}

}  // namespace
}  // namespace korvax
