/*
 * Converts between typed values, the bytes of a column's cell and whole table rows, and follows
 * long values to their rows in the file. For writing, EncodeCellInto turns a value into cell bytes
 * and BuildRowInto joins the cells into a row by a RowLayout worked out once from the table
 * definition. For reading, SplitRow cuts a row into cells and DecodeCell makes values of them; a
 * cell left empty means null, or false in a boolean column. Long values are resolved separately by
 * ReadLongValue. Malformed stored data is reported through ThrowCorrupt, values that do not fit a
 * column through Error.
 */
#include "jet/row_codec.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

#include "jet/bytes.h"
#include "jet/jet_error.h"
#include "jet/text.h"

namespace jet {
namespace {

// The first four bytes of a long value field carry the length in the low 24 bits and the form
// above them. With neither flag set the value is a chain of rows. For example 0x80000005 is an
// inline value of 5 bytes.
constexpr uint32_t kLvInline = 0x80000000;
constexpr uint32_t kLvSingle = 0x40000000;
constexpr uint32_t kLvLengthMask = 0x00FFFFFF;

// Neither of these returns, so the conversion switches below can end in them without giving a
// value.
[[noreturn]] void Mismatch() { throw Error(kErrTypeMismatch, "Data type conversion error."); }
[[noreturn]] void Overflow() { throw Error(3349, "Numeric field overflow."); }

// Reads the whole text, less outer blanks, as a finite number. Text left over after the number,
// infinities, NaN and values too large for a double all give false.
bool ParseNumber(const std::string& s, double& out) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  // strtod converts nothing of an empty string and leaves `end` at its start, which would pass the
  // test below as a valid zero.
  if (b == e) return false;
  std::string t = s.substr(b, e - b);
  char* end = nullptr;
  out = std::strtod(t.c_str(), &end);
  return end == t.c_str() + t.size() && std::isfinite(out);
}

// Jet's calendar: 100-01-01 (day -657434) to 9999-12-31 (day 2958465).
constexpr long long kFirstDay = -657434;
constexpr long long kLastDay = 2958465;

// Counts in years that start in March, so the leap day falls at the end of a year, and in eras of
// 400 years, which always have 146097 days. For 1899-12-30: era 4, yoe 299, doy 304, doe 109511,
// and 4 * 146097 + 109511 - 719468 = -25569, the value of kComEpoch.
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;  // days since 1970-01-01
}

constexpr long long kComEpoch = -25569;  // 1899-12-30 in days since 1970-01-01

// Needs m from 1 to 12, since it indexes the table unchecked; ParseDate tests the month first.
unsigned DaysInMonth(long long y, unsigned m) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Whether a date value (a COM DATE: days since 1899-12-30; before that day
// the whole part counts the days back and the fraction the time forward, so
// 1899-12-29 18:00 is -1.75) is an instant of Jet's calendar: its whole part
// one of the calendar's days, whatever the fraction.  False for NaN and
// infinities.
bool InCalendar(double d) { return d > double(kFirstDay - 1) && d < double(kLastDay + 1); }

// A date value of the calendar as its day and second of the day, rounded to
// the second; the last day's instants past 23:59:59.5 keep that second, the
// calendar's last.  False for values outside the calendar.
bool DateParts(double d, long long& day, long long& second) {
  if (!InCalendar(d)) return false;
  const double whole = std::trunc(d);
  day = (long long)whole;
  second = std::llround(std::fabs(d - whole) * 86400.0);
  if (second >= 86400) {  // rounds up into the next day, whatever the sign
    if (day == kLastDay) {
      second = 86399;
    } else {
      // The whole part always moves forward: -1.999999 is day -1 with 86400 rounded seconds, which
      // becomes day 0, second 0.
      ++day;
      second -= 86400;
    }
  }
  return true;
}

// The date value of a day and a second of the day.
double DateValue(long long day, long long second) {
  const double time = double(second) / 86400.0;
  // Before day 0 the time is subtracted, so that the fraction still counts forward in the day: day
  // -1 at 64800 seconds gives -1.75. DateParts undoes this with fabs.
  return day < 0 ? double(day) - time : double(day) + time;
}

// Reads 1 to `most` digits at s[i]; false when there is none.
bool Digits(const std::string& s, size_t& i, size_t most, long long& out) {
  size_t start = i;
  out = 0;
  while (i < s.size() && i - start < most && s[i] >= '0' && s[i] <= '9') out = out * 10 + (s[i++] - '0');
  // A further digit right after the run also fails, so a five-digit year is refused instead of
  // being split after its fourth digit.
  return i > start && !(i < s.size() && s[i] >= '0' && s[i] <= '9');
}

// "YYYY-MM-DD", optionally followed by blanks and "HH:MM[:SS]"; also "/" as
// separator; blanks around the whole.  The date must exist in Jet's calendar.
bool ParseDate(const std::string& s, double& out) {
  size_t i = 0, n = s.size();
  while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
  while (n > i && (s[n - 1] == ' ' || s[n - 1] == '\t')) --n;
  const std::string t = s.substr(i, n - i);
  i = 0;
  long long y, mo, d, h = 0, mi = 0, sec = 0;
  if (!Digits(t, i, 4, y) || i >= t.size() || (t[i] != '-' && t[i] != '/')) return false;
  const char sep = t[i++];
  // The second separator must equal the first: 2024-01/05 is refused.
  if (!Digits(t, i, 2, mo) || i >= t.size() || t[i++] != sep || !Digits(t, i, 2, d)) return false;
  if (i < t.size()) {
    // Outer blanks are already gone, so anything after the date must be a blank followed by a
    // time.
    if (t[i] != ' ' && t[i] != '\t') return false;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    if (!Digits(t, i, 2, h) || i >= t.size() || t[i++] != ':' || !Digits(t, i, 2, mi)) return false;
    if (i < t.size() && t[i] == ':') {
      ++i;
      if (!Digits(t, i, 2, sec)) return false;
    }
    if (i != t.size()) return false;
  }
  // The order matters: the month is known to be 1 to 12 before DaysInMonth uses it as an index.
  // Years below 100 are refused and not taken as short forms of later ones.
  if (y < 100 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, unsigned(mo)) || h > 23 || mi > 59 ||
      sec > 59)
    return false;
  const long long day = DaysFromCivil(y, unsigned(mo), unsigned(d)) - kComEpoch;
  out = DateValue(day, h * 3600 + mi * 60 + sec);
  return true;
}

// True counts as -1, as in Jet, and dates give their day number. Null and binary values raise a
// type mismatch, as does text that is not a number.
double AsDouble(const Value& v) {
  switch (v.kind) {
    case Value::kBool: return v.i ? -1 : 0;
    case Value::kInt: return double(v.i);
    case Value::kCurrency: return double(v.i) / 10000.0;
    case Value::kDouble: case Value::kDate: return v.d;
    case Value::kText: {
      double d;
      if (!ParseNumber(v.s, d)) Mismatch();
      return d;
    }
    default: Mismatch();
  }
}

// Rounds to a whole number and raises an overflow outside lo to hi, both included. Integers and
// currency stay in 64-bit arithmetic, so they are not rounded through a double on the way.
int64_t AsInteger(const Value& v, int64_t lo, int64_t hi) {
  int64_t r;
  if (v.kind == Value::kInt) {
    r = v.i;
  } else if (v.kind == Value::kBool) {
    r = v.i ? -1 : 0;
  } else if (v.kind == Value::kCurrency) {
    // Whole units, half to even.
    int64_t q = v.i / 10000, rem = v.i % 10000;
    // A currency of 25000 (2.5) has q = 2 and rem = 5000 and stays 2, because q is even; 35000
    // (3.5) becomes 4. The next line does the same for negative amounts, whose remainder is
    // negative too.
    if (rem > 5000 || (rem == 5000 && (q & 1))) ++q;
    if (rem < -5000 || (rem == -5000 && (q & 1))) --q;
    r = q;
  } else {
    double d = AsDouble(v);
    d = std::nearbyint(d);
    // Written as a negated range test so that NaN fails it as well; the cast to int64_t below is
    // only defined for values in range.
    if (!(d >= double(lo) && d <= double(hi))) Overflow();
    r = int64_t(d);
  }
  if (r < lo || r > hi) Overflow();
  return r;
}

// Currency is the value times 10 000 in an int64: +-922,337,203,685,477.5807.
// Conversions round half to even, as COM's currency conversions do.
constexpr __int128 kCurrencyMax = INT64_MAX;
constexpr __int128 kCurrencyMin = INT64_MIN;

// Callers scale and round in 128 bits and test the range here once, so an intermediate result
// cannot wrap before it is tested.
int64_t CheckedCurrency(__int128 scaled) {
  if (scaled > kCurrencyMax || scaled < kCurrencyMin) Overflow();
  return int64_t(scaled);
}

// A double to ten-thousandths, exactly: the whole part is an integer the
// double holds exactly; the fraction is m * 2^-shift with m < 2^53, so
// m * 10 000 fits in 128 bits and the rounding sees every bit.
int64_t CurrencyFromDouble(double d) {
  // The largest currency is about 9.22e14, so 1e15 is only a coarse bound that keeps the cast of
  // the whole part defined; CheckedCurrency makes the exact test.
  if (!std::isfinite(d) || std::fabs(d) >= 1e15) Overflow();
  bool neg = d < 0;
  double a = std::fabs(d);
  double whole = std::trunc(a);
  double frac = a - whole;  // exact
  __int128 scaled = __int128(int64_t(whole)) * 10000;
  if (frac > 0) {
    int exp;
    double mant = std::frexp(frac, &exp);  // frac = mant * 2^exp, exp <= 0
    __int128 m = int64_t(std::ldexp(mant, 53));
    int shift = 53 - exp;
    // With a shift of 120 or more the fraction is below 2^-66 and adds nothing to the result;
    // skipping it also keeps the shifts inside the 128-bit type.
    if (shift < 120) {
      __int128 num = m * 10000;
      __int128 q = num >> shift;
      __int128 rem = num - (q << shift);
      __int128 half = __int128(1) << (shift - 1);
      // Ties go to the even neighbour: 0.03125 is 312.5 ten-thousandths and gives 312, while
      // 0.09375 is 937.5 and gives 938.
      if (rem > half || (rem == half && (q & 1))) ++q;
      scaled += q;
    }
  }
  return CheckedCurrency(neg ? -scaled : scaled);
}

// "[blanks][sign]digits[.digits][e[sign]digits][blanks]" to ten-thousandths,
// exactly; false when the text is not a number.
bool CurrencyFromText(const std::string& s, int64_t& out) {
  size_t i = 0, n = s.size();
  while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
  while (n > i && (s[n - 1] == ' ' || s[n - 1] == '\t')) --n;
  bool neg = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string digits;
  long frac_digits = 0;
  bool any = false;
  // Leading zeros are dropped so that the length of `digits` measures the size of the number;
  // `any` remembers that a digit was seen, so that "0" still counts as a number.
  for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i, any = true)
    if (!digits.empty() || s[i] != '0') digits += s[i];
  if (i < n && s[i] == '.') {
    for (++i; i < n && s[i] >= '0' && s[i] <= '9'; ++i, any = true) {
      // Zeros before the first significant digit are dropped here too, but still counted in
      // frac_digits, which places the decimal point.
      if (!digits.empty() || s[i] != '0') digits += s[i];
      ++frac_digits;
    }
  }
  if (!any) return false;
  long exp = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    if (i == n || s[i] < '0' || s[i] > '9') return false;
    // The exponent is capped so that a long run of digits cannot overflow it.
    for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i) exp = std::min<long>(exp * 10 + (s[i] - '0'), 100000);
    if (eneg) exp = -exp;
  }
  if (i != n) return false;
  // Zero is settled before the exponent is applied, so "0e99" is 0 and not an overflow.
  if (digits.empty()) {
    out = 0;
    return true;
  }
  // value = digits * 10^(shift - 4)
  long shift = exp - frac_digits + 4;
  // "1.5" has digits 15 and shift 3, so keep is 5 and two zeros are appended: 15000. "12.34565"
  // has 7 digits and shift -1, so keep is 6: 123456 is kept and the last 5 decides the rounding.
  long keep = long(digits.size()) + shift;  // digits of the scaled integer part
  // INT64_MAX has 19 digits and the first digit here is not zero, so 20 or more digits are out of
  // range for certain. The limit also keeps v inside 128 bits.
  if (keep > 19) Overflow();
  __int128 v = 0;
  for (long k = 0; k < std::min<long>(keep, long(digits.size())); ++k) v = v * 10 + (digits[size_t(k)] - '0');
  for (long k = long(digits.size()); k < keep; ++k) v *= 10;
  // A negative keep means the value is below a tenth of a ten-thousandth, and v stays 0.
  if (keep < long(digits.size()) && keep >= 0) {
    // Round on the dropped digits.
    char first = digits[size_t(keep)];
    bool rest = digits.find_first_not_of('0', size_t(keep) + 1) != std::string::npos;
    // The dropped part rounds up above one half, and at exactly one half only when v is odd.
    // "12.34565" therefore stays at 123456, while "0.00015" goes from 1 to 2.
    if (first > '5' || (first == '5' && (rest || (v & 1)))) ++v;
  }
  out = CheckedCurrency(neg ? -v : v);
  return true;
}

// Gives the value in ten-thousandths. Text has its own exact decimal path and does not pass
// through a double, which could shift a tie.
int64_t AsCurrency(const Value& v) {
  switch (v.kind) {
    case Value::kCurrency: return v.i;
    case Value::kBool: return v.i ? -10000 : 0;
    case Value::kInt: return CheckedCurrency(__int128(v.i) * 10000);
    case Value::kDouble: case Value::kDate: return CurrencyFromDouble(v.d);
    case Value::kText: {
      int64_t out;
      if (!CurrencyFromText(v.s, out)) Mismatch();
      return out;
    }
    default: Mismatch();
  }
}

std::string CurrencyText(int64_t scaled) {
  // Negating as unsigned gives the right magnitude even for INT64_MIN, which has no positive
  // counterpart in int64_t.
  uint64_t a = scaled < 0 ? 0 - uint64_t(scaled) : uint64_t(scaled);
  std::string out = (scaled < 0 ? "-" : "") + std::to_string(a / 10000);
  // Only a non-zero fraction is printed, so stripping zeros stops at a digit before it reaches the
  // point: -12500 gives ".2500", then "-1.25".
  if (uint64_t frac = a % 10000) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%04u", unsigned(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out;
}

// Fifteen significant digits hide binary noise, so 0.1 prints as 0.1, but two doubles that differ
// only beyond them print alike.
std::string FormatDouble(double d) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15g", d);
  return buf;
}

// Null gives an empty string. Text and binary come out byte for byte, so text held as UCS-2 must
// be handled before the call, as EncodeCellInto does.
std::string AsText(const Value& v) {
  switch (v.kind) {
    case Value::kText: case Value::kBinary: return v.s;
    case Value::kBool: return v.i ? "True" : "False";
    case Value::kInt: return std::to_string(v.i);
    case Value::kCurrency: return CurrencyText(v.i);
    case Value::kDouble: return FormatDouble(v.d);
    case Value::kDate: {
      long long days, secs;
      if (!DateParts(v.d, days, secs)) Overflow();
      // Civil date from days since 1970-01-01.
      long long zz = days + kComEpoch + 719468;
      // The inverse of DaysFromCivil: day 0 gives zz = 693899, era 4, doe 109511, yoe 299 and doy
      // 304, which is 1899-12-30.
      long long era = (zz >= 0 ? zz : zz - 146096) / 146097;
      long long doe = zz - era * 146097;
      long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
      long long y = yoe + era * 400;
      long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
      // Months count from March here: mp 0 to 9 are March to December, while 10 and 11 are January
      // and February, which belong to the next civil year; hence the step of y below.
      long long mp = (5 * doy + 2) / 153;
      long long d = doy - (153 * mp + 2) / 5 + 1;
      long long m = mp < 10 ? mp + 3 : mp - 9;
      y += m <= 2;
      char buf[128];
      std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", y, m, d, secs / 3600,
                    secs / 60 % 60, secs % 60);
      return buf;
    }
    default: return std::string();
  }
}

std::vector<uint8_t> Bytes(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

// Plain UCS-2 text that starts with U+FEFF has the bytes FF FE of the
// compressed form's marker.  Such a value is written in the compressed form
// switched straight to two-byte characters, which reads back unchanged.
void GuardMarker(const Column& c, std::vector<uint8_t>& ucs2) {
  if (ucs2.size() < 2 || ucs2[0] != 0xFF || ucs2[1] != 0xFE) return;
  if (!(c.ext_flags & kColExtCompressed))
    throw Error(kErrTypeMismatch, "A text starting with U+FEFF cannot be stored in column '" + c.name + "'.");
  // U+FEFF followed by "A", FF FE 41 00, is stored as FF FE 00 FF FE 41 00.
  const uint8_t head[3] = {0xFF, 0xFE, 0x00};
  ucs2.insert(ucs2.begin(), head, head + 3);
}

}  // namespace

// Numbers are true when not zero. Text may be one of six words in any case, or else must be a
// number; null and binary values raise a type mismatch.
bool BooleanOf(const Value& v) {
  if (v.ucs2 && v.kind == Value::kText)
    return BooleanOf(Value::Text(Ucs2ToUtf8(reinterpret_cast<const uint8_t*>(v.s.data()), v.s.size())));
  switch (v.kind) {
    case Value::kBool: case Value::kInt: case Value::kCurrency: return v.i != 0;
    case Value::kDouble: case Value::kDate: return v.d != 0;
    case Value::kText: {
      // Only the value's side is folded to lower case, so `word` must be given in lower case.
      auto is = [&](const char* word) {
        size_t n = std::strlen(word);
        if (v.s.size() != n) return false;
        for (size_t k = 0; k < n; ++k)
          if (std::tolower(static_cast<unsigned char>(v.s[k])) != word[k]) return false;
        return true;
      };
      if (is("true") || is("yes") || is("on")) return true;
      if (is("false") || is("no") || is("off")) return false;
      double d;
      if (!ParseNumber(v.s, d)) Mismatch();
      return d != 0;
    }
    default: Mismatch();
  }
}

// Values of different kinds are never equal, even when they stand for the same number. Two NaNs
// are equal here, unlike in plain double comparison.
bool Value::operator==(const Value& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case kNull: return true;
    case kBool: case kInt: case kCurrency: return i == o.i;
    case kDouble: case kDate: return d == o.d || (std::isnan(d) && std::isnan(o.d));
    default: {
      if (ucs2 == o.ucs2) return s == o.s;
      // The same text, one side as stored (UCS-2), the other as UTF-8.
      const Value& stored = ucs2 ? *this : o;
      const Value& utf8 = ucs2 ? o : *this;
      return Ucs2ToUtf8(reinterpret_cast<const uint8_t*>(stored.s.data()), stored.s.size()) == utf8.s;
    }
  }
}

// Works from both ends of the row. In front are the 2-byte column count and the fixed area; at the
// back, read backwards, are the presence mask, the count of variable slots, their offsets from
// slot 0 on, and the offset where the variable data ends. Every offset is tested against the row
// before it is used.
RowCells SplitRow(const TableDef& def, const uint8_t* row, uint32_t size) {
  if (size < 2) ThrowCorrupt("row too short");
  uint32_t ncols = Get16(row);
  uint32_t mask_len = (ncols + 7) / 8;
  if (ncols == 0 || ncols > 255 || 2 + mask_len > size) ThrowCorrupt("bad row column count");
  const uint8_t* mask = row + size - mask_len;
  // A column numbered at or past the row's own count has no mask bit and reads as absent; the test
  // also keeps the index inside the mask.
  auto bit = [&](uint16_t col) { return uint32_t(col) < ncols && (mask[col / 8] & (1u << (col % 8))); };
  uint32_t var_count = 0, eod = 0, var_table = 0;
  if (def.has_var_area()) {
    if (2 + mask_len + 2 > size) ThrowCorrupt("row too short for its variable columns");
    var_count = Get16(row + size - mask_len - 2);
    uint64_t need = 2 + uint64_t(mask_len) + 2 + 2 * uint64_t(var_count) + 2;
    if (need > size) ThrowCorrupt("bad variable column count in row");
    var_table = size - mask_len - 2;  // var offset i at var_table - 2*(i+1)
    // The size test above ensures that this position, and every offset of the table behind it,
    // lies inside the row.
    eod = Get16(row + var_table - 2 * var_count - 2);
    if (eod > var_table - 2 * var_count - 2) ThrowCorrupt("bad end of variable data in row");
  }
  auto var_offset = [&](uint32_t i) { return uint32_t(Get16(row + var_table - 2 * (i + 1))); };
  RowCells cells(def.columns.size());
  for (size_t k = 0; k < def.columns.size(); ++k) {
    const Column& c = def.columns[k];
    if (c.type == kTypeBoolean) {
      // A boolean has no bytes: its mask bit is the value. True becomes a present, empty cell and
      // false an absent one, so false and null cannot be told apart.
      if (bit(c.col_num)) cells[k].emplace();
      continue;
    }
    if (!bit(c.col_num)) continue;
    if (c.fixed()) {
      // Fixed offsets count from the end of the 2-byte column count, hence the 2 added below.
      uint32_t n = FixedSize(c);
      if (2u + c.fixed_offset + n > size) ThrowCorrupt("fixed column past the end of the row");
      cells[k] = Bytes(row + 2 + c.fixed_offset, n);
    } else {
      // A column whose slot the row does not have is left absent, even if its mask bit is set.
      if (c.var_index >= var_count) continue;
      uint32_t from = var_offset(c.var_index);
      // Only starts are stored: a slot ends where the next one starts, and the last one at the end
      // of the variable data.
      uint32_t to = uint32_t(c.var_index) + 1 < var_count ? var_offset(c.var_index + 1) : eod;
      if (from > to || to > eod) ThrowCorrupt("bad variable column offset in row");
      cells[k] = Bytes(row + from, to - from);
    }
  }
  return cells;
}

// Gathers what the row writers need of each column, in the order of def.columns, so places[k]
// belongs to cells[k]. Slots are counted by the highest index, so columns at slots 0 and 3 give
// four slots, two of them empty. Columns that share a slot clear distinct_var_slots, which sends
// BuildRowInto to the slower builder.
RowLayout LayoutOf(const TableDef& def) {
  RowLayout l;
  std::vector<char> slot_taken;
  for (const Column& c : def.columns) {
    if (c.fixed())
      l.fixed_end = std::max<uint32_t>(l.fixed_end, c.fixed_offset + FixedSize(c));
    else
      l.var_slots = std::max<uint32_t>(l.var_slots, c.var_index + 1u);
    RowLayout::Place p;
    p.kind = c.type == kTypeBoolean ? RowLayout::Place::kBoolean
             : c.fixed()            ? RowLayout::Place::kFixed
                                    : RowLayout::Place::kVariable;
    p.col_num = c.col_num;
    p.mask_byte = uint8_t(c.col_num / 8);  // column numbers are below 256
    p.mask_bit = uint8_t(1u << (c.col_num % 8));
    p.var_index = c.var_index;
    p.fixed_offset = c.fixed_offset;
    p.fixed_size = c.fixed() ? FixedSize(c) : 0;
    l.places.push_back(p);
    if (p.kind == RowLayout::Place::kVariable) {
      if (slot_taken.size() <= c.var_index) slot_taken.resize(c.var_index + 1u, 0);
      if (slot_taken[c.var_index]) l.distinct_var_slots = false;
      slot_taken[c.var_index] = 1;
    }
  }
  return l;
}

// Must agree to the byte with what WriteRow produces, as the buffer is sized by it. With a fixed
// area of 4, max_cols 3 and one slot holding 5 bytes: 2 + 4 + 1 for count, fixed area and mask, 6
// for the offsets and their count, and 5 of data make 18. Where columns share a slot it counts
// each of their cells and so is an upper limit.
uint32_t RowSize(const TableDef& def, const RowLayout& layout, const RowCells& cells) {
  uint64_t size = 2 + layout.fixed_end + (def.max_cols + 7) / 8;
  if (def.has_var_area()) {
    size += 2 + 2 * layout.var_slots + 2;
    for (size_t k = 0; k < def.columns.size(); ++k)
      if (cells[k] && layout.places[k].kind == RowLayout::Place::kVariable) size += cells[k]->size();
  }
  // Capped and not cut to 32 bits, so that a huge row fails the size limit and does not wrap to a
  // small one.
  return uint32_t(std::min<uint64_t>(size, UINT32_MAX));
}

// Has to run before a row is written: WriteRow copies fixed_size bytes whatever the cell holds,
// and BuildSharedSlotRow copies the cell's own size, so a wrong length would read past the cell or
// overwrite the neighbouring column.
void CheckFixedCells(const RowLayout& layout, const RowCells& cells) {
  for (size_t k = 0; k < layout.places.size(); ++k)
    if (cells[k] && layout.places[k].kind == RowLayout::Place::kFixed && cells[k]->size() != layout.places[k].fixed_size)
      Mismatch();
}

// Needs RowSize() bytes at `out`, cells that passed CheckFixedCells, and variable columns with a
// slot each. `out` may hold old data: the fixed area is cleared first, which leaves null columns
// and gaps at zero, and the rest is written in full.
void WriteRow(const TableDef& def, const RowLayout& layout, const RowCells& cells, uint8_t* out) {
  const uint32_t var_slots = layout.var_slots;
  const uint32_t mask_len = (def.max_cols + 7) / 8;
  Put16(out, def.max_cols);
  std::memset(out + 2, 0, layout.fixed_end);
  // Slots past var_slots are never read: only those are cleared.
  const std::vector<uint8_t>* var_by_slot[256];
  std::fill_n(var_by_slot, std::min<uint32_t>(var_slots, 256), nullptr);
  uint8_t mask[32] = {};
  for (size_t k = 0; k < layout.places.size(); ++k) {
    if (!cells[k]) continue;
    const RowLayout::Place& p = layout.places[k];
    mask[p.mask_byte] |= p.mask_bit;
    if (p.kind == RowLayout::Place::kFixed) {
      uint8_t* to = out + 2 + p.fixed_offset;
      const uint8_t* from = cells[k]->data();
      // The common sizes as copies of a known length.
      switch (p.fixed_size) {
        case 0: break;
        case 1: *to = *from; break;
        case 2: std::memcpy(to, from, 2); break;
        case 4: std::memcpy(to, from, 4); break;
        case 8: std::memcpy(to, from, 8); break;
        default: std::memcpy(to, from, p.fixed_size); break;
      }
    } else if (p.kind == RowLayout::Place::kVariable) {
      // Columns may come in any slot order while the data goes out by slot, so only a pointer is
      // kept here and the bytes are copied in the loop below.
      var_by_slot[p.var_index] = &*cells[k];
    }
  }
  uint32_t at = 2 + layout.fixed_end;
  if (def.has_var_area()) {
    uint16_t offsets[256];
    for (uint32_t i = 0; i < var_slots; ++i) {
      // An empty slot also gets an offset, equal to the next one, and reads back with length 0.
      // The mask bit tells a null from an empty value.
      offsets[i] = uint16_t(at);
      if (const std::vector<uint8_t>* v = var_by_slot[i]; v && !v->empty()) {
        std::memcpy(out + at, v->data(), v->size());
        at += uint32_t(v->size());
      }
    }
    uint8_t* p = out + at;
    // The end of the data is also the position of this entry itself.
    Put16(p, at);
    p += 2;
    // Offsets go out from the last slot to the first, so slot 0 ends up next to the count, where
    // SplitRow looks for it.
    for (uint32_t i = var_slots; i-- > 0; p += 2) Put16(p, offsets[i]);
    Put16(p, var_slots);
    at += 2 + 2 * var_slots + 2;
  }
  std::memcpy(out + at, mask, mask_len);
}

namespace {

// BuildRowInto for layouts whose variable columns share slots: the last
// column of a slot gives its value.
void BuildSharedSlotRow(const TableDef& def, const RowLayout& layout, const RowCells& cells,
                        std::vector<uint8_t>& row) {
  const uint32_t var_slots = layout.var_slots;
  uint32_t mask_len = (def.max_cols + 7) / 8;
  // assign clears a reused buffer as well, so no bytes of an earlier row stay in the gaps.
  row.assign(2 + layout.fixed_end, 0);
  Put16(row.data(), def.max_cols);
  const std::vector<uint8_t>* var_by_slot[256];
  std::fill_n(var_by_slot, std::min<uint32_t>(var_slots, 256), nullptr);
  uint8_t mask[32] = {};
  for (size_t k = 0; k < def.columns.size(); ++k) {
    const Column& c = def.columns[k];
    if (!cells[k]) continue;
    mask[c.col_num / 8] |= uint8_t(1u << (c.col_num % 8));
    if (c.type == kTypeBoolean) continue;
    if (c.fixed()) {
      const auto& b = *cells[k];
      std::memcpy(row.data() + 2 + c.fixed_offset, b.data(), b.size());
    } else {
      // A null cell was skipped above, so the last column that has a value wins the slot. The mask
      // bits of the others stay set, and on reading they all get the same bytes.
      var_by_slot[c.var_index] = &*cells[k];
    }
  }
  if (def.has_var_area()) {
    uint16_t offsets[256];
    for (uint32_t i = 0; i < var_slots; ++i) {
      offsets[i] = uint16_t(row.size());
      if (var_by_slot[i]) row.insert(row.end(), var_by_slot[i]->begin(), var_by_slot[i]->end());
    }
    size_t at = row.size();
    row.resize(at + 2 + 2 * var_slots + 2);
    uint8_t* p = row.data() + at;
    Put16(p, uint32_t(at));
    p += 2;
    for (uint32_t i = var_slots; i-- > 0; p += 2) Put16(p, offsets[i]);
    Put16(p, var_slots);
  }
  row.insert(row.end(), mask, mask + mask_len);
}

}  // namespace

// Every check comes before the first change to `row`, so a rejected record leaves it as it was.
// The buffer can be passed again for the next row to reuse its memory.
void BuildRowInto(const TableDef& def, const RowLayout& layout, const RowCells& cells, std::vector<uint8_t>& row) {
  const uint32_t size = RowSize(def, layout, cells);
  if (size > kMaxRowSize) throw Error(kErrRecordTooLarge, "Record is too large.");
  CheckFixedCells(layout, cells);
  if (!layout.distinct_var_slots) {
    BuildSharedSlotRow(def, layout, cells, row);
    return;
  }
  // resize keeps old bytes in a reused buffer; WriteRow overwrites all of them.
  row.resize(size);
  WriteRow(def, layout, cells, row.data());
}

// Works out the layout on each call; for many rows of one table, keep the result of LayoutOf and
// call BuildRowInto.
std::vector<uint8_t> BuildRow(const TableDef& def, const RowCells& cells) {
  std::vector<uint8_t> row;
  BuildRowInto(def, LayoutOf(def), cells, row);
  return row;
}

// Expects a cell that is present; absent ones are for the caller to treat as null or false. Extra
// bytes are ignored and too few are reported as corruption. Types without a case of their own,
// memo and OLE among them, come back as raw bytes, with any long value header still in front.
Value DecodeCell(const Column& c, const std::vector<uint8_t>& b) {
  auto need = [&](size_t n) {
    if (b.size() < n) ThrowCorrupt("column value too short");
  };
  switch (c.type) {
    case kTypeBoolean: return Value::Bool(true);
    case kTypeByte: need(1); return Value::Int(b[0]);
    // The narrow signed type restores the sign: FF FF is -1, not 65535.
    case kTypeInteger: need(2); return Value::Int(int16_t(Get16(b.data())));
    case kTypeLong: need(4); return Value::Int(int32_t(Get32(b.data())));
    case kTypeCurrency: need(8); return Value::Currency(int64_t(Get64(b.data())));
    case kTypeSingle: need(4); return Value::Double(GetFloat(b.data()));
    case kTypeDouble: need(8); return Value::Double(GetDouble(b.data()));
    case kTypeDate: need(8); return Value::Date(GetDouble(b.data()));
    case kTypeText: return Value::Text(DecodeJetText(b.data(), b.size()));
    default: return Value::Binary(std::string(b.begin(), b.end()));
  }
}

// Replaces the contents of `out`. Nulls should be left out as absent cells before this call: a
// text column would store a null as empty text, and the other types raise an error. For memo and
// OLE columns the result is the content alone, without a long value header.
void EncodeCellInto(const Column& c, const Value& v, std::vector<uint8_t>& out) {
  if (v.ucs2 && v.kind == Value::kText && c.type != kTypeText && c.type != kTypeMemo) {
    // Any other column reads the text as UTF-8.
    EncodeCellInto(c, Value::Text(Ucs2ToUtf8(reinterpret_cast<const uint8_t*>(v.s.data()), v.s.size())), out);
    return;
  }
  uint8_t buf[8];
  switch (c.type) {
    case kTypeByte: buf[0] = uint8_t(AsInteger(v, 0, 255)); out.assign(buf, buf + 1);
      return;
    case kTypeInteger: Put16(buf, uint32_t(AsInteger(v, -32768, 32767))); out.assign(buf, buf + 2);
      return;
    case kTypeLong:
      Put32(buf, uint32_t(AsInteger(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())));
      out.assign(buf, buf + 4);
      return;
    case kTypeCurrency: Put64(buf, uint64_t(AsCurrency(v))); out.assign(buf, buf + 8);
      return;
    case kTypeSingle: {
      double d = AsDouble(v);
      // Tested before the cast, because converting a double beyond the range of float is
      // undefined.
      if (std::fabs(d) > std::numeric_limits<float>::max()) Overflow();
      PutFloat(buf, float(d));
      out.assign(buf, buf + 4);
      return;
    }
    case kTypeDouble: PutDouble(buf, AsDouble(v)); out.assign(buf, buf + 8);
      return;
    case kTypeDate: {
      double d;
      if (v.kind == Value::kText) {
        // Text must be a written date; a day number as text, such as "45000", is refused, although
        // the same number as a numeric value is accepted.
        if (!ParseDate(v.s, d)) Mismatch();
      } else {
        d = AsDouble(v);
      }
      // Jet's calendar runs from the year 100 to 9999; the value is stored as
      // it is.
      if (!InCalendar(d)) Overflow();
      PutDouble(buf, d);
      out.assign(buf, buf + 8);
      return;
    }
    case kTypeText: case kTypeMemo: {
      out.clear();
      if (v.kind == Value::kText && v.ucs2) {
        if (v.s.size() % 2 != 0) Mismatch();
        const uint8_t* b = reinterpret_cast<const uint8_t*>(v.s.data());
        out.assign(b, b + v.s.size());
      } else if (v.kind == Value::kText) {
        Utf8ToUcs2Into(v.s, out);
      } else {
        Utf8ToUcs2Into(AsText(v), out);
      }
      // The limit is in bytes of UCS-2, so a length of 100 holds 50 two-byte units. It is measured
      // before GuardMarker adds its three bytes, and memo columns have no such limit.
      if (c.type == kTypeText && out.size() > c.length)
        throw Error(kErrTooLong,
                    "The field is too small to accept the amount of data you attempted to add. "
                    "Try inserting or pasting less data.");
      GuardMarker(c, out);
      return;
    }
    case kTypeOle: case kTypeBinary: {
      // Text is stored as the bytes it holds, without conversion; numbers and dates are refused.
      if (v.kind != Value::kBinary && v.kind != Value::kText) Mismatch();
      if (c.type == kTypeBinary && v.s.size() > c.length)
        throw Error(kErrTooLong,
                    "The field is too small to accept the amount of data you attempted to add. "
                    "Try inserting or pasting less data.");
      out.assign(v.s.begin(), v.s.end());
      return;
    }
    // Boolean columns end up here too, since their value is the presence of the cell and there are
    // no bytes to encode.
    default:
      throw Error(kErrUnsupported, "Column '" + c.name + "' has a data type that cannot be written.");
  }
}

std::vector<uint8_t> EncodeCell(const Column& c, const Value& v) {
  std::vector<uint8_t> out;
  EncodeCellInto(c, v, out);
  return out;
}

// The field is a 12-byte header with the form and length at 0 and a row pointer at 4; inline data
// follows at 12. The other two forms fetch the data from one row or from a chain of rows, and the
// result always has exactly the length the header gives.
std::vector<uint8_t> ReadLongValue(const PageFile& file, const std::vector<uint8_t>& field) {
  if (field.size() < 12) ThrowCorrupt("long value header too short");
  uint32_t head = Get32(field.data());
  uint32_t len = head & kLvLengthMask;
  uint32_t ptr = Get32(field.data() + 4);
  if (head & kLvInline) {
    if (uint64_t(len) + 12 > field.size()) ThrowCorrupt("inline long value too long");
    return std::vector<uint8_t>(field.begin() + 12, field.begin() + 12 + len);
  }
  if (head & kLvSingle) {
    RowSpan r = GetRow(file, ptr);
    if (r.data[4] != 'L' || r.data[5] != 'V') ThrowCorrupt("long value row is not on an LVAL page");
    if (len > r.size()) ThrowCorrupt("long value longer than its row");
    return std::vector<uint8_t>(r.bytes(), r.bytes() + len);
  }
  // Both flags are ruled out by now, so any bit left above the length is a form that cannot be
  // read.
  if ((head >> 24) != 0) ThrowCorrupt("unknown long value form");
  std::vector<uint8_t> out;
  // The length has 24 bits, so a damaged header can reserve at most 16 MB here.
  out.reserve(len);
  std::set<uint32_t> seen;
  while (out.size() < len) {
    if (ptr == 0) ThrowCorrupt("long value chain ends early");
    // A row of only 4 bytes adds no data, so without this test a chain that loops through such
    // rows would never end.
    if (!seen.insert(ptr).second) ThrowCorrupt("long value chain loops");
    RowSpan r = GetRow(file, ptr);
    if (r.data[4] != 'L' || r.data[5] != 'V') ThrowCorrupt("long value row is not on an LVAL page");
    if (r.size() < 4) ThrowCorrupt("long value row too short");
    ptr = Get32(r.bytes());
    // Each row starts with the pointer to the next one, and the rest is data. For a length of 5000
    // and rows of 2004 bytes the steps take 2000, 2000 and 1000; the length ends the loop, not the
    // last pointer.
    uint32_t take = std::min<uint32_t>(r.size() - 4, len - uint32_t(out.size()));
    out.insert(out.end(), r.bytes() + 4, r.bytes() + 4 + take);
  }
  return out;
}

// Lists the rows that hold a long value, following the same forms as ReadLongValue but more
// leniently: a short header gives an empty list, and a chain that loops or ends early gives the
// rows found so far. An inline value has no rows of its own.
std::vector<uint32_t> LongValueRows(const PageFile& file, const std::vector<uint8_t>& field) {
  std::vector<uint32_t> rows;
  if (field.size() < 12) return rows;
  uint32_t head = Get32(field.data());
  uint32_t ptr = Get32(field.data() + 4);
  if (head & kLvInline) return rows;
  if (head & kLvSingle) {
    if (ptr) rows.push_back(ptr);
    return rows;
  }
  std::set<uint32_t> seen;
  uint32_t len = head & kLvLengthMask, got = 0;
  while (ptr != 0 && got < len && seen.insert(ptr).second) {
    // Listed before it is read, so a row too short to carry a pointer is still part of the result.
    rows.push_back(ptr);
    RowSpan r = GetRow(file, ptr);
    if (r.size() < 4) break;
    got += r.size() - 4;
    ptr = Get32(r.bytes());
  }
  return rows;
}

}  // namespace jet
