// The native data form of each field type, which fields and parameters read
// and write through GetData and SetData, and its conversion from and to
// variants.
//
// Native forms (little-endian):
//   ftString, ftFixedChar, ftWideString, ftGuid  text, zero-terminated
//   ftSmallint i16; ftInteger, ftAutoInc i32; ftWord u16; ftLargeint i64
//   ftBoolean  16-bit, 1 or 0
//   ftFloat, ftCurrency  double
//   ftBCD      34-byte packed decimal (TBcd layout below)
//   ftDate     i32 day number, day 1 = 0001-01-01
//   ftTime     i32 milliseconds since midnight
//   ftDateTime double: day number * 86,400,000 + milliseconds
//   ftBytes, ftVarBytes  the raw bytes of the declared size
// Blob types have no native form here: their values travel through streams.
//
// Dates in variants are days since 1899-12-30 (day number - 693,594).
#pragma once

#include <cstdint>
#include <string>

#include "classlib/db_types.h"
#include "classlib/variant.h"

namespace classlib {

// BCD record: precision (digits held; 0 = the value 0), sign bit 7 and
// decimal places in bits 0..5, then 32 bytes of digits, two per byte, high
// nibble first, most significant first.
struct TBcd {
  std::uint8_t Precision;
  std::uint8_t SignSpecialPlaces;
  std::uint8_t Fraction[32];
};
static_assert(sizeof(TBcd) == 34);

inline constexpr std::int32_t kDateDelta = 693594;
inline constexpr double kMsPerDay = 86400000.0;

// Bytes of the native form of a type with a declared size (the text length
// for strings); 0 for types without one.
std::int32_t NativeDataSize(TFieldType type, std::int32_t size);

// Writes value into buffer (NativeDataSize bytes) in the type's native form.
// A string longer than size is cut.  A value of another kind is converted;
// one that cannot be raises EDatabaseError ("Invalid variant type
// conversion" or "'x' is not a valid value").
void VariantToNative(const Variant& value, TFieldType type, std::int32_t size, void* buffer);
// The value of a native buffer as a variant of the type's kind.
Variant NativeToVariant(const void* buffer, TFieldType type, std::int32_t size);

// Money value (ten-thousandths) to and from a BCD record.  BcdToCurrency
// takes the whole currency range, -922,337,203,685,477.5808 included.
void CurrencyToBcd(std::int64_t scaled, int places, TBcd& bcd);
std::int64_t BcdToCurrency(const TBcd& bcd);

// A double as a money value: its exact binary value rounded half to even to
// ten-thousandths (12345.67895 is stored as 12345.678949999..., giving
// 12345.6789).  Raises "Invalid variant type conversion" for values outside
// the currency range and for NaN and infinities.
std::int64_t DoubleToCurrency(double d);

// The native timestamp (milliseconds, day 1 = 0001-01-01) to and from a
// date-time (days since 1899-12-30).  Before 1899-12-30 a date-time keeps the
// day count and the time of day apart, both counted away from zero:
// 1899-12-29 18:00 is -1.75.  TimestampToDateTime passes NaN and infinities
// through; DateTimeToTimestamp raises "Invalid variant type conversion" for
// them.
double TimestampToDateTime(double stamp);
double DateTimeToTimestamp(double dateTime);

// Variant conversions used by the fields: text to number, number to text.
std::int64_t VariantToInt(const Variant& v);
double VariantToDouble(const Variant& v);
bool VariantToBool(const Variant& v);

}  // namespace classlib
