// The native forms' conversions at their boundaries: the whole currency
// range through BCD and money (double) fields, and timestamps before
// 1899-12-30, whose date-time carries the day count and the time apart.
#include "classlib/field_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "classlib/exceptions.h"

namespace classlib {
namespace {

TBcd Bcd(const char* digits, int places, bool negative) {
  TBcd b;
  std::memset(&b, 0, sizeof b);
  const int n = static_cast<int>(std::strlen(digits));
  b.Precision = static_cast<std::uint8_t>(n);
  b.SignSpecialPlaces = static_cast<std::uint8_t>(places | (negative ? 0x80 : 0));
  for (int i = 0; i < n; ++i)
    b.Fraction[i / 2] |= static_cast<std::uint8_t>(i % 2 == 0 ? (digits[i] - '0') << 4 : digits[i] - '0');
  return b;
}

TEST(FieldValues, BcdTakesTheWholeCurrencyRange) {
  struct Case {
    const char* digits;
    int places;
    bool negative;
    bool ok;
    std::int64_t scaled;
  } cases[] = {
      {"9223372036854775808", 4, true, true, INT64_MIN},  // -922,337,203,685,477.5808
      {"9223372036854775807", 4, false, true, INT64_MAX},
      {"9223372036854775807", 4, true, true, -INT64_MAX},
      {"9223372036854775808", 4, false, false, 0},
      {"9223372036854775809", 4, true, false, 0},
      {"92233720368547758075", 5, false, false, 0},  // rounds past the largest
      {"92233720368547758074", 5, false, true, INT64_MAX},
      {"92233720368547758084", 5, true, true, INT64_MIN},
      {"922337203685477", 0, true, true, -9223372036854770000},
      {"123", 2, true, true, -12300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.negative ? "-" : "") + c.digits + " places " + std::to_string(c.places));
    const TBcd b = Bcd(c.digits, c.places, c.negative);
    if (!c.ok) {
      EXPECT_THROW(BcdToCurrency(b), Exception);
      continue;
    }
    EXPECT_EQ(BcdToCurrency(b), c.scaled);
    // And back through a variant, as a BCD field stores it.
    TBcd stored;
    VariantToNative(Variant::FromCurrency(c.scaled), ftBCD, 4, &stored);
    EXPECT_EQ(NativeToVariant(&stored, ftBCD, 4).AsCurrencyScaled(), c.scaled);
  }
}

TEST(FieldValues, MoneyFieldsConvertTheStoredDoubleExactly) {
  struct Case {
    double stored;
    bool ok;
    std::int64_t scaled;
  } cases[] = {
      // The double's exact value, rounded half to even to four places.
      {12345.67895, true, 123456789},        // stored as 12345.678949999...
      {900000000000000.125, true, 9000000000000001250},
      {920000000000000.0, true, 9200000000000000000},
      {922337203685477.5, true, 9223372036854775000},  // the largest double inside
      {-922337203685477.5, true, -9223372036854775000},
      {922337203685477.625, false, 0},  // the next double up lies outside
      {0.00005, true, 1},                // just above the half
      {0.00015, true, 1},                // just below it
      {-2.00025, true, -20002},
      {0.1, true, 1000},
      {std::numeric_limits<double>::quiet_NaN(), false, 0},
      {std::numeric_limits<double>::infinity(), false, 0},
      {-1e300, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    if (!c.ok) {
      EXPECT_THROW(NativeToVariant(&c.stored, ftCurrency, 0), Exception);
      continue;
    }
    const Variant v = NativeToVariant(&c.stored, ftCurrency, 0);
    ASSERT_EQ(v.kind(), Variant::Kind::kCurrency);
    EXPECT_EQ(v.AsCurrencyScaled(), c.scaled);
  }
  // An exact half in binary goes to the even neighbour.
  EXPECT_EQ(DoubleToCurrency(1.0 / 32), 312);  // 0.03125 -> .0312
  EXPECT_EQ(DoubleToCurrency(-1.0 / 32), -312);
  EXPECT_EQ(DoubleToCurrency(3.0 / 32), 938);  // 0.09375 -> .0938
}

TEST(FieldValues, TimestampsBefore1900KeepDayAndTimeApart) {
  constexpr double kMs = 86400000.0;
  // Native timestamp: day number (0001-01-01 = 1) * ms per day + ms of day.
  auto stamp = [&](double day, double hours) { return day * kMs + hours * 3600000.0; };
  struct Case {
    double native;
    double dateTime;
    const char* text;
  } cases[] = {
      {stamp(693594, 0), 0, "00:00:00"},
      {stamp(693593, 18), -1.75, "1899-12-29 18:00:00"},
      {stamp(693593, 6), -1.25, "1899-12-29 06:00:00"},
      {stamp(693593, 0), -1, "1899-12-29"},
      {stamp(693594, 12), 0.5, "12:00:00"},
      {stamp(577736, 12), -115858.5, "1582-10-15 12:00:00"},
      {stamp(36160, 12), -657434.5, "0100-01-01 12:00:00"},
      {stamp(730120, 6), 36526.25, "2000-01-01 06:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Variant v = NativeToVariant(&c.native, ftDateTime, 0);  // day 0 shows its time alone
    ASSERT_EQ(v.kind(), Variant::Kind::kDate);
    EXPECT_DOUBLE_EQ(v.AsDate(), c.dateTime);
    EXPECT_EQ(v.ToString(), c.text);
    double back = 0;
    VariantToNative(Variant::FromDate(c.dateTime), ftDateTime, 0, &back);
    EXPECT_DOUBLE_EQ(back, c.native);
    std::int32_t day = 0;
    VariantToNative(Variant::FromDate(c.dateTime), ftDate, 0, &day);
    EXPECT_EQ(day, static_cast<std::int32_t>(std::floor(c.native / kMs)));
  }
  double out = 0;
  std::int32_t day = 0;
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e300}) {
    EXPECT_THROW(VariantToNative(Variant::FromDate(bad), ftDateTime, 0, &out), Exception) << bad;
    EXPECT_THROW(VariantToNative(Variant::FromDate(bad), ftDate, 0, &day), Exception) << bad;
  }
}

}  // namespace
}  // namespace classlib
