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
  std::memcpy(buffer, &v, sizeof v);
}
template <typename T>
T Get(const void* buffer) {
  T v;
  std::memcpy(&v, buffer, sizeof v);
  return v;
}

[[noreturn]] void BadConversion() { DatabaseError("Invalid variant type conversion"); }

bool ParseInt(const std::string& s, std::int64_t& out) {
  std::size_t b = s.find_first_not_of(' ');
  std::size_t e = s.find_last_not_of(' ');
  if (b == std::string::npos) return false;
  const char* first = s.data() + b;
  const char* last = s.data() + e + 1;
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
  return end == t.c_str() + t.size();
}

// Scaled money value of a double, rounded half away from zero.
std::int64_t DoubleToScaled(double d) {
  const double s = std::round(d * 10000.0);
  if (!std::isfinite(s) || std::fabs(s) >= 9.2e18) BadConversion();
  return static_cast<std::int64_t>(s);
}

template <typename T>
T CheckedInt(std::int64_t v) {
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) BadConversion();
  return static_cast<T>(v);
}

}  // namespace

std::int64_t VariantToInt(const Variant& v) {
  switch (v.kind()) {
    case Variant::Kind::kBoolean: case Variant::Kind::kInteger: return v.AsInt();
    case Variant::Kind::kDouble: case Variant::Kind::kDate: {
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

void CurrencyToBcd(std::int64_t scaled, int places, TBcd& bcd) {
  if (places < 0) places = 0;
  if (places > 32) places = 32;
  std::memset(&bcd, 0, sizeof bcd);
  const bool negative = scaled < 0;
  std::uint64_t mag = negative ? 0 - static_cast<std::uint64_t>(scaled) : static_cast<std::uint64_t>(scaled);
  std::string digits;
  if (places < 4) {
    std::uint64_t div = 1;
    for (int i = places; i < 4; ++i) div *= 10;
    std::uint64_t q = mag / div;
    if ((mag % div) * 2 >= div) ++q;
    digits = std::to_string(q);
  } else {
    digits = std::to_string(mag);
    if (mag != 0) digits.append(static_cast<std::size_t>(places - 4), '0');
  }
  if (digits.size() > 32) BadConversion();
  bcd.Precision = 32;
  bcd.SignSpecialPlaces =
      static_cast<std::uint8_t>(places | ((negative && digits != "0") ? 0x80 : 0));
  const int first = 32 - static_cast<int>(digits.size());
  for (std::size_t k = 0; k < digits.size(); ++k) {
    const int i = first + static_cast<int>(k);
    const int d = digits[k] - '0';
    bcd.Fraction[i / 2] |= static_cast<std::uint8_t>(i % 2 == 0 ? d << 4 : d);
  }
}

std::int64_t BcdToCurrency(const TBcd& bcd) {
  const int precision = bcd.Precision;
  if (precision == 0) return 0;
  const int places = bcd.SignSpecialPlaces & 0x3F;
  const bool negative = (bcd.SignSpecialPlaces & 0x80) != 0;
  if (precision > 64 || places > precision) BadConversion();
  auto digit = [&](int i) { return i % 2 == 0 ? bcd.Fraction[i / 2] >> 4 : bcd.Fraction[i / 2] & 15; };
  const int kept = precision - places + (places < 4 ? places : 4);
  unsigned __int128 acc = 0;
  for (int i = 0; i < kept; ++i) {
    if (digit(i) > 9) BadConversion();
    acc = acc * 10 + static_cast<unsigned>(digit(i));
    if (acc > static_cast<unsigned __int128>(INT64_MAX)) BadConversion();
  }
  if (places < 4) {
    for (int i = places; i < 4; ++i) acc *= 10;
  } else if (places > 4 && kept < precision && digit(kept) >= 5) {
    acc += 1;
  }
  if (acc > static_cast<unsigned __int128>(INT64_MAX)) BadConversion();
  const std::int64_t v = static_cast<std::int64_t>(acc);
  return negative ? -v : v;
}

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
      const std::int64_t scaled = value.kind() == Variant::Kind::kCurrency
                                      ? value.AsCurrencyScaled()
                                      : DoubleToScaled(VariantToDouble(value));
      CurrencyToBcd(scaled, size, bcd);
      std::memcpy(buffer, &bcd, sizeof bcd);
      return;
    }
    case ftDate: {
      const double days = std::floor(VariantToDouble(value));
      Put(buffer, CheckedInt<std::int32_t>(static_cast<std::int64_t>(days) + kDateDelta));
      return;
    }
    case ftTime: {
      const double d = VariantToDouble(value);
      const double frac = std::fabs(d - std::trunc(d));
      Put(buffer, static_cast<std::int32_t>(std::llround(frac * kMsPerDay)) % 86400000);
      return;
    }
    case ftDateTime: {
      const double d = VariantToDouble(value);
      Put(buffer, std::round((d + kDateDelta) * kMsPerDay));
      return;
    }
    case ftBytes: case ftVarBytes: {
      std::string bytes = value.ToString();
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
      return Variant::FromString(std::string(p, strnlen(p, static_cast<std::size_t>(size < 0 ? 0 : size) + 1)));
    }
    case ftSmallint: return Variant::FromInt(Get<std::int16_t>(buffer));
    case ftInteger: case ftAutoInc: return Variant::FromInt(Get<std::int32_t>(buffer));
    case ftWord: return Variant::FromInt(Get<std::uint16_t>(buffer));
    case ftLargeint: return Variant::FromInt(Get<std::int64_t>(buffer));
    case ftBoolean: return Variant::FromBool(Get<std::uint16_t>(buffer) != 0);
    case ftFloat: return Variant::FromDouble(Get<double>(buffer));
    case ftCurrency: return Variant::FromCurrency(DoubleToScaled(Get<double>(buffer)));
    case ftBCD: return Variant::FromCurrency(BcdToCurrency(Get<TBcd>(buffer)));
    case ftDate: return Variant::FromDate(double(Get<std::int32_t>(buffer)) - kDateDelta);
    case ftTime: return Variant::FromDate(double(Get<std::int32_t>(buffer)) / kMsPerDay);
    case ftDateTime: return Variant::FromDate(Get<double>(buffer) / kMsPerDay - kDateDelta);
    case ftBytes: case ftVarBytes:
      return Variant::FromString(std::string(static_cast<const char*>(buffer), static_cast<std::size_t>(size)));
    default: BadConversion();
  }
}

}  // namespace classlib
