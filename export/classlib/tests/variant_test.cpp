/*
 * Checks the variant's kinds, text forms, conversions and equality. The first test runs a table of
 * values through kind and ToString, with most rows on dates around day 0, midnight and the end of
 * the calendar; the second pins down which accessors convert and which raise.
 */
#include "classlib/variant.h"

#include <gtest/gtest.h>

#include "classlib/exceptions.h"

namespace classlib {
namespace {

TEST(Variant, KindsAndTextForms) {
  struct Case {
    Variant v;
    Variant::Kind kind;
    const char* text;
  } cases[] = {
      {Variant(), Variant::Kind::kEmpty, ""},
      {Variant::Null(), Variant::Kind::kNull, ""},
      {Variant::FromBool(true), Variant::Kind::kBoolean, "True"},
      {Variant::FromInt(-42), Variant::Kind::kInteger, "-42"},
      {Variant::FromDouble(0.1), Variant::Kind::kDouble, "0.1"},
      {Variant::FromCurrency(123450), Variant::Kind::kCurrency, "12.345"},
      {Variant::FromDate(36526.0), Variant::Kind::kDate, "2000-01-01"},
      {Variant::FromDate(36526.75), Variant::Kind::kDate, "2000-01-01 18:00:00"},
      {Variant::FromDate(-1.25), Variant::Kind::kDate, "1899-12-29 06:00:00"},
      // The time alone on day 0 (1899-12-30), whichever side of it.
      {Variant::FromDate(0), Variant::Kind::kDate, "00:00:00"},
      {Variant::FromDate(0.5 + 1.0 / 86400), Variant::Kind::kDate, "12:00:01"},
      {Variant::FromDate(-0.25), Variant::Kind::kDate, "06:00:00"},
      {Variant::FromDate(1.0), Variant::Kind::kDate, "1899-12-31"},
      // A time that rounds up to midnight moves to the next day, before
      // 1899-12-30 too.
      {Variant::FromDate(-1.9999999), Variant::Kind::kDate, "00:00:00"},
      {Variant::FromDate(-2.9999999), Variant::Kind::kDate, "1899-12-29"},
      {Variant::FromDate(1.9999999), Variant::Kind::kDate, "1900-01-01"},
      // ... but never past the calendar's last day.
      {Variant::FromDate(2958465 + 86399.5 / 86400), Variant::Kind::kDate, "9999-12-31 23:59:59"},
      {Variant::FromDate(2958465.9999999), Variant::Kind::kDate, "9999-12-31 23:59:59"},
      {Variant::FromDate(2958464.9999999), Variant::Kind::kDate, "9999-12-31"},
      {Variant::FromString("中文"), Variant::Kind::kString, "中文"},
  };
  // In the date rows the fraction counts forward from midnight even for negative days: -1.25 is
  // day -1, 1899-12-29, plus a quarter of a day, hence 06:00:00.
  for (const Case& c : cases) {
    EXPECT_EQ(c.v.kind(), c.kind) << c.text;
    EXPECT_EQ(c.v.ToString(), c.text);
  }
  EXPECT_TRUE(Variant().IsClear());
  EXPECT_TRUE(Variant::Null().IsClear());
  // An empty string is still a value, although its text equals that of null.
  EXPECT_FALSE(Variant::FromString("").IsClear());
}

TEST(Variant, AccessorsConvertOnlyWhereExact) {
  EXPECT_EQ(Variant::FromBool(true).AsInt(), -1);
  // Currency is held times 10 000, so 15000 reads as 1.5.
  EXPECT_DOUBLE_EQ(Variant::FromCurrency(15000).AsDouble(), 1.5);
  EXPECT_DOUBLE_EQ(Variant::FromInt(3).AsDouble(), 3.0);
  EXPECT_THROW(Variant::FromString("1").AsInt(), Exception);
  EXPECT_THROW(Variant::Null().AsString(), Exception);
  // The kind decides, not the number: even a whole double is refused as an integer.
  EXPECT_THROW(Variant::FromDouble(1).AsInt(), Exception);
  EXPECT_EQ(Variant::FromInt(1), Variant::FromInt(1));
  // Equality does not convert between kinds.
  EXPECT_FALSE(Variant::FromInt(1) == Variant::FromDouble(1));
}

}  // namespace
}  // namespace classlib
