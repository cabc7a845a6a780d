/*
 * Builds, reads, prints and compares variants. The factories set the kind and one matching store:
 * i_ for booleans, integers and scaled currency, d_ for doubles and dates, s_ for text. Accessors
 * and comparison go by the kind first, and the other stores keep their defaults.
 */
#include "classlib/variant.h"

#include <cmath>
#include <cstdio>

#include "classlib/exceptions.h"

namespace classlib {
namespace {

[[noreturn]] void BadConversion() { throw Exception("Invalid variant type conversion"); }

std::string FormatDouble(double d) {
  char buf[40];
  // Fifteen significant digits keep 0.1 as "0.1"; 17 would show its binary rounding error.
  std::snprintf(buf, sizeof buf, "%.15g", d);
  return buf;
}

// Civil date from days since 1970-01-01.
void CivilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01, so that a leap day falls at the end of the counted year. For
  // 2000-01-01, day 10957, z becomes 730425, giving era 4, yoe 399, doy 306 and mp 10, which is
  // January 1.
  z += 719468;
  // Rounds the division down for negative days as well; plain division would round towards zero.
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = (long long)yoe + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the March before, so the civil year is one
  // higher.
  y += m <= 2;
}

}  // namespace

Variant Variant::Null() {
  Variant v;
  v.kind_ = Kind::kNull;
  return v;
}
Variant Variant::FromBool(bool b) {
  Variant v;
  v.kind_ = Kind::kBoolean;
  v.i_ = b;
  return v;
}
Variant Variant::FromInt(int64_t i) {
  Variant v;
  v.kind_ = Kind::kInteger;
  v.i_ = i;
  return v;
}
Variant Variant::FromDouble(double d) {
  Variant v;
  v.kind_ = Kind::kDouble;
  v.d_ = d;
  return v;
}
Variant Variant::FromCurrency(int64_t scaled) {
  Variant v;
  v.kind_ = Kind::kCurrency;
  v.i_ = scaled;
  return v;
}
Variant Variant::FromDate(double days) {
  Variant v;
  v.kind_ = Kind::kDate;
  v.d_ = days;
  return v;
}
Variant Variant::FromString(std::string s) {
  Variant v;
  v.kind_ = Kind::kString;
  v.s_ = std::move(s);
  return v;
}

bool Variant::AsBool() const {
  if (kind_ != Kind::kBoolean) BadConversion();
  return i_ != 0;
}
int64_t Variant::AsInt() const {
  if (kind_ == Kind::kBoolean) return i_ ? -1 : 0;
  if (kind_ != Kind::kInteger) BadConversion();
  return i_;
}
double Variant::AsDouble() const {
  switch (kind_) {
    case Kind::kInteger: return double(i_);
    case Kind::kCurrency: return double(i_) / 10000.0;
    case Kind::kDouble: case Kind::kDate: return d_;
    default: BadConversion();
  }
}
int64_t Variant::AsCurrencyScaled() const {
  if (kind_ != Kind::kCurrency) BadConversion();
  return i_;
}
double Variant::AsDate() const {
  if (kind_ != Kind::kDate) BadConversion();
  return d_;
}
const std::string& Variant::AsString() const {
  if (kind_ != Kind::kString) BadConversion();
  return s_;
}

std::string DateVariantText(double date) {
  // Also keeps NaN, infinities and huge values away from the integer conversions below.
  if (!std::isfinite(date) || std::fabs(date) > 3e6) return FormatDouble(date);
  const double whole = std::trunc(date);
  long long days = (long long)whole;
  // The sign of the fraction is dropped: -1.25 gives day -1 and 0.25 * 86400 = 21600 seconds,
  // 06:00:00.
  long long secs = std::llround(std::fabs(date - whole) * 86400.0);
  // A time that rounds up to midnight moves to the next day (before
  // 1899-12-30 too), except on 9999-12-31, the calendar's last day, whose
  // last half second shows as its last second.
  constexpr long long kLastDay = 2958465;
  if (secs >= 86400) {
    if (days == kLastDay) {
      secs = 86399;
    } else {
      ++days;
      secs -= 86400;
    }
  }
  char buf[64];
  // Tested after the carry: -1.9999999 rounds up from day -1 to day 0 and prints as "00:00:00".
  if (days == 0) {
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", secs / 3600, secs / 60 % 60, secs % 60);
    return buf;
  }
  long long y;
  unsigned m, d;
  // 25569 is the day count of 1970-01-01 from 1899-12-30.
  CivilFromDays(days - 25569, y, m, d);
  if (secs == 0)
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", y, m, d);
  else
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld", y, m, d, secs / 3600, secs / 60 % 60,
                  secs % 60);
  return buf;
}

std::string Variant::ToString() const {
  switch (kind_) {
    case Kind::kEmpty: case Kind::kNull: return "";
    case Kind::kBoolean: return i_ ? "True" : "False";
    case Kind::kInteger: return std::to_string(i_);
    case Kind::kDouble: return FormatDouble(d_);
    case Kind::kCurrency: return FormatDouble(double(i_) / 10000.0);
    case Kind::kString: return s_;
    case Kind::kDate: return DateVariantText(d_);
  }
  return "";
}

// Kinds must match, so empty and null differ from each other, and a NaN does not equal itself.
bool Variant::operator==(const Variant& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::kEmpty: case Kind::kNull: return true;
    case Kind::kBoolean: case Kind::kInteger: case Kind::kCurrency: return i_ == o.i_;
    case Kind::kDouble: case Kind::kDate: return d_ == o.d_;
    case Kind::kString: return s_ == o.s_;
  }
  return false;
}

}  // namespace classlib
