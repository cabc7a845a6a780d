// A small variant: the value kinds the export hands from a source field to a
// target field.  Text is a byte string; the Jet layer reads it as UTF-8.
#pragma once

#include <cstdint>
#include <string>

namespace classlib {

class Variant {
 public:
  enum class Kind { kEmpty, kNull, kBoolean, kInteger, kDouble, kCurrency, kDate, kString };

  Variant() = default;  // empty (unassigned)
  static Variant Null();
  static Variant FromBool(bool b);
  static Variant FromInt(int64_t i);
  static Variant FromDouble(double d);
  // Currency as the value times 10 000 (exact to four decimals).
  static Variant FromCurrency(int64_t scaled);
  // Days since 1899-12-30, the fraction being the time of day.
  static Variant FromDate(double days);
  static Variant FromString(std::string s);

  Kind kind() const { return kind_; }
  bool IsEmpty() const { return kind_ == Kind::kEmpty; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  // Empty or null: no value at all.
  bool IsClear() const { return IsEmpty() || IsNull(); }

  // The stored value of the matching kind; calling the wrong one raises
  // classlib::Exception ("Invalid variant type conversion").
  bool AsBool() const;
  int64_t AsInt() const;       // Boolean (true = -1) and Integer
  double AsDouble() const;     // Integer, Double, Currency, Date
  int64_t AsCurrencyScaled() const;
  double AsDate() const;
  const std::string& AsString() const;

  // Text form: "" for empty and null, "True"/"False", decimal numbers,
  // dates as DateVariantText gives them.
  std::string ToString() const;

  bool operator==(const Variant& o) const;

 private:
  Kind kind_ = Kind::kEmpty;
  int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
};

// The text form of a date variant (a day count from 1899-12-30 with the time
// of day as its fraction): "YYYY-MM-DD hh:mm:ss", the date alone at midnight
// and the time alone on day 0, to the second (a time rounding up to midnight
// is the next day's, except on 9999-12-31, the calendar's last day); a value
// outside the calendar as its number.
std::string DateVariantText(double date);

}  // namespace classlib
