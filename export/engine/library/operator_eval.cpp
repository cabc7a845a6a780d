// Evaluation of single operators.
#include "engine/library/operator_eval.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "engine/library/byte_routines.h"
#include "engine/library/conversions.h"
#include "engine/library/date_routines.h"
#include "engine/library/locale_routines.h"
#include "engine/library/number_routines.h"
#include "engine/library/operand_types.h"
#include "engine/errors/field_types.h"

namespace korvax {

namespace {

using Int128 = __int128;
// Links the two date units used here: dates count days, while times and timestamps count
// milliseconds. Day number 2 therefore equals the timestamp 172,800,000.
constexpr std::int64_t kDayMs = kMillisecondsPerDay;

// Value bytes of a node, zero-padded where its buffer is shorter.
template <class T>
T Read(const TExpToken& n) {
  // Starting from zero supplies the padding: a 2-byte buffer read as a 4-byte value fills the
  // first two bytes and leaves the others zero.
  T v{};
  const std::int32_t cap = n.Value() ? n.ValueCapacity() : 0;
  // With no buffer the count is 0, but memcpy still needs a valid source pointer, so the
  // variable's own address stands in.
  std::memcpy(&v, n.Value() ? n.Value() : reinterpret_cast<const std::uint8_t*>(&v),
              cap >= static_cast<std::int32_t>(sizeof v) ? sizeof v : static_cast<std::size_t>(cap));
  return v;
}

// The width written is that of T, so callers must pass a value of the width the result's DataType
// calls for. IsNull is left to the caller.
template <class T>
void Store(TExpToken& n, T v) {
  n.ReserveValue(static_cast<std::int32_t>(sizeof v));
  std::memcpy(n.Value(), &v, sizeof v);
}

// Booleans are stored as 16 bits holding 1 or 0. Unlike Store this also clears IsNull.
void StoreBoolean(TExpToken& n, bool v) {
  Store<std::int16_t>(n, v ? 1 : 0);
  n.IsNull = 0;
}

// Clearing the bytes matters because some readers ignore IsNull: AND, OR and NOT then see a NULL
// boolean as false, and a NULL text reads as empty.
void SetNull(TExpToken& n) {
  n.IsNull = 1;
  if (n.Value()) std::memset(n.Value(), 0, static_cast<std::size_t>(n.ValueCapacity()));
}

bool IsText(std::uint8_t type) { return type == ftString || type == ftBlob; }

// The node's type picks the width and signedness, so the bytes FF FF give 65535 for a word and -1
// for a small integer.
std::int64_t IntegerValue(const TExpToken& n) {
  return IntegerOfType(n.DataType, [&n](auto zero) { return Read<decltype(zero)>(n); });
}

// Money counts ten-thousandths, so 12.5 is 125000.
Currency MoneyValue(const TExpToken& n) { return BCDToCurrency(Read<TBcd>(n)); }

// A number in extended precision; a BCD value as its money value / 10,000.
long double ExtendedValue(const TExpToken& n) {
  if (n.DataType == ftFloat) return Read<double>(n);
  if (n.DataType == ftBCD) return static_cast<long double>(MoneyValue(n)) / kCurrencyScale;
  return static_cast<long double>(IntegerValue(n));
}

// The amount arrives in 128 bits so that products and quotients can be range-checked before they
// are narrowed; an amount out of range is raised before the node is written.
void StoreMoney(TExpToken& n, Int128 money, int scale) {
  if (money > std::numeric_limits<Currency>::max() || money < std::numeric_limits<Currency>::min())
    RaiseConvertError("BCD value out of range");
  TBcd b{};
  CurrencyToBCD(scale, b, static_cast<Currency>(money));
  Store(n, b);
}

// num / den rounded to the nearest whole number, halves away from zero.
Int128 DivideRounded(Int128 num, Int128 den) {
  // Traced: -7 / 2 gives q = -3 and r = 1 after the sign is dropped; 2 >= 2, so q becomes -4. The
  // divisor must not be zero, which callers test first.
  Int128 q = num / den, r = num % den;
  if (r < 0) r = -r;
  const Int128 d = den < 0 ? -den : den;
  // The direction comes from the operands, not from q, because q may be 0: -1 / 2 must go to -1.
  if (2 * r >= d) q += ((num < 0) != (den < 0)) ? -1 : 1;
  return q;
}

// A zero-terminated view of a text value that never reads past the buffer.
class TextOf {
 public:
  TextOf() = default;
  explicit TextOf(const TExpToken& n) {
    const char* v = reinterpret_cast<const char*>(n.Value());
    const std::size_t cap = v ? static_cast<std::size_t>(n.ValueCapacity()) : 0;
    const void* end = cap ? std::memchr(v, 0, cap) : nullptr;
    // Text with a terminator is viewed in place without copying, so the node must outlive the view
    // and keep its value unchanged.
    if (end) {
      p_ = v;
      len_ = static_cast<std::size_t>(static_cast<const char*>(end) - v);
    } else {
      // No zero within the capacity, or no buffer at all: the string copy supplies the missing
      // terminator.
      copy_.assign(v ? v : "", cap);
      usesCopy_ = true;
      len_ = copy_.size();
    }
  }
  // The pointer is chosen at each call instead of being kept, so a copied view never points into
  // the string of the object it was copied from.
  const char* c_str() const { return usesCopy_ ? copy_.c_str() : p_; }
  std::size_t size() const { return len_; }

 private:
  std::string copy_;
  bool usesCopy_ = false;
  const char* p_ = "";
  std::size_t len_ = 0;
};

// Bytes values: a shorter right value counts as padded with zero bytes, and
// no value is read beyond its own size.
bool SameBytes(const TExpToken& l, const TExpToken& r) {
  // The declared size may exceed the buffer, so the smaller of the two bounds the read.
  const std::int32_t lsize = std::min(l.DataSize(), l.ValueCapacity());
  const std::int32_t rsize = std::min(r.DataSize(), r.ValueCapacity());
  const std::int32_t common = std::max(0, std::min(lsize, rsize));
  if (CompareBytes(l.Value(), r.Value(), static_cast<std::uint16_t>(std::min(common, 65535)),
                   false) != 0)
    return false;
  // The tail of a longer left value must be zero: 01 02 00 equals a right value of 01 02, while 01
  // 02 03 does not.
  for (std::int32_t i = common; i < lsize; ++i)
    if (l.Value()[i] != 0) return false;
  return true;
}

// IsNull is not looked at here; Compare settles NULLs first. A pair with no rule gives false for
// every operator, inequality included.
bool CompareValues(std::uint8_t code, const TExpToken& l, const TExpToken& r, LanguageId language,
                   SortId sort) {
  const std::uint8_t lt = l.DataType, rt = r.DataType;
  // Comes first so that strings and blobs, in either combination, are compared under the given
  // language and sort order.
  if (IsText(lt) && IsText(rt)) {
    const TextOf a(l), b(r);
    return TestCompareResult(
        code, CompareStringLocale(language.value, sort.value, a.c_str(), b.c_str(), 0, false));
  }
  const bool equality = code == ecEqual || code == ecNotEqual;
  if (lt == ftDate && rt == ftDate) return TestComparison(code, Read<std::int32_t>(l), Read<std::int32_t>(r));
  if (lt == ftDate && rt == ftTimeStamp)
    return TestComparison(code, static_cast<double>(Read<std::int32_t>(l)) * kDayMs, Read<double>(r));
  if (lt == ftTimeStamp && rt == ftDate)
    return TestComparison(code, Read<double>(l), static_cast<double>(Read<std::int32_t>(r)) * kDayMs);
  if (lt == ftTimeStamp && rt == ftTimeStamp) return TestComparison(code, Read<double>(l), Read<double>(r));
  if (lt == ftTime && rt == ftTime) return TestComparison(code, Read<std::int32_t>(l), Read<std::int32_t>(r));
  if (lt == ftBoolean && rt == ftBoolean)
    return equality && TestComparison(code, Read<std::int16_t>(l) != 0, Read<std::int16_t>(r) != 0);
  if (lt == ftBytes && rt == ftBytes) return equality && (SameBytes(l, r) == (code == ecEqual));
  if (!IsNumericType(lt) || !IsNumericType(rt)) return false;
  // Widening to signed 64 bits keeps mixed kinds apart: word 65535 and small integer -1 are not
  // equal although their bytes are.
  if (IsIntegerKind(lt) && IsIntegerKind(rt)) return TestComparison(code, IntegerValue(l), IntegerValue(r));
  if (lt == ftFloat || rt == ftFloat) return TestComparison(code, ExtendedValue(l), ExtendedValue(r));
  // BCD with an integer kind or BCD: money values, integers times 10,000.
  const Int128 a = lt == ftBCD ? Int128(MoneyValue(l)) : Int128(IntegerValue(l)) * kCurrencyScale;
  // 128 bits are needed because a large integer times 10,000 can exceed 64 bits.
  const Int128 b = rt == ftBCD ? Int128(MoneyValue(r)) : Int128(IntegerValue(r)) * kCurrencyScale;
  return TestComparison(code, a, b);
}

}  // namespace

// Must stay in step with CompareValues and EqualityKey. Bytes values are left out: zero padding
// can make values of different lengths equal, so their own bytes cannot serve as a key.
bool HasEqualityKey(std::uint8_t leftType, std::uint8_t rightType) {
  // The pairs CompareValues answers '=' for by one value of each side.
  if (IsText(leftType) && IsText(rightType)) return true;
  // Integer kinds may be mixed because EqualityKey widens them to one form.
  if (leftType != rightType) return IsIntegerKind(leftType) && IsIntegerKind(rightType);
  switch (leftType) {
    case ftDate:
    case ftTime:
    case ftTimeStamp:
    case ftBoolean:
    case ftFloat:
    case ftBCD: return true;
    default: return IsIntegerKind(leftType);
  }
}

// Two values of a pair accepted by HasEqualityKey are equal when their keys are the same bytes.
// IsNull is not examined, so callers must deal with NULL themselves.
bool EqualityKey(const TExpToken& value, LanguageId language, SortId sort, std::string& key) {
  const std::uint8_t type = value.DataType;
  // A non-text key is one kind letter followed by the raw value bytes; the letter keeps integer 5
  // and money 5 apart.
  const auto put = [&key](char kind, auto v) {
    key.assign(1, kind);
    key.append(reinterpret_cast<const char*>(&v), sizeof v);
    return true;
  };
  // A double as TestComparison meets it: -0 equals 0, NaN nothing.
  const auto real = [&](double v) {
    if (std::isnan(v)) return false;
    // Zero and minus zero have different bit patterns, so without this step equal values would get
    // different keys.
    return put('R', v == 0 ? 0.0 : v);
  };
  if (IsText(type)) {
    const TextOf text(value);
    TextEqualityKey(language.value, sort.value, text.c_str(), key);
    return true;
  }
  // Small integer 5 and large integer 5 both become the letter and the same eight bytes.
  if (IsIntegerKind(type)) return put('I', IntegerValue(value));
  switch (type) {
    case ftDate:
    // Dates and times can share a letter because HasEqualityKey never pairs one with the other;
    // the same holds for timestamps and floats below.
    case ftTime: return put('D', Read<std::int32_t>(value));
    case ftTimeStamp:
    case ftFloat: return real(Read<double>(value));
    case ftBoolean: return put('L', Read<std::int16_t>(value) != 0);
    // The key holds the money value and not the BCD bytes, so equal amounts stored with different
    // scales match.
    case ftBCD: return put('M', MoneyValue(value));
    default: return false;
  }
}

// Reads back the nine-byte layout that EqualityKey and MatchingKey write for integers; the value
// is left unchanged on false.
bool IntegerOfEqualityKey(const std::string& key, std::int64_t& value) {
  if (key.size() != 1 + sizeof value || key[0] != 'I') return false;
  std::memcpy(&value, key.data() + 1, sizeof value);
  return true;
}

// Builds the key that a value of the given type would need in order to equal the constant. None
// means that no value can match, Unkeyed that the pair has to be compared value by value.
TEqualityMatch MatchingKey(std::uint8_t type, const TExpToken& constant, LanguageId language, SortId sort,
                           std::string& key) {
  const std::uint8_t ct = constant.DataType;
  // EqualityKey refuses a NaN constant, which equals nothing, so the answer is None and not
  // Unkeyed.
  if (HasEqualityKey(type, ct))
    return EqualityKey(constant, language, sort, key) ? TEqualityMatch::Key : TEqualityMatch::None;
  // CompareValues of a text with a value that is no text: false.
  if (IsText(type) != IsText(ct)) return TEqualityMatch::None;
  if (IsIntegerKind(type) && ct == ftFloat) {
    // The integer as an extended value: equal only to a whole double.
    const double d = Read<double>(constant);
    // 3.0 passes and gives the key of 3, while 2.5 cannot equal an integer. The range test must
    // precede the cast, which is undefined outside 64 bits; the upper bound is strict because 2^63
    // itself does not fit. The negated form also turns NaN away.
    if (!(d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0))
      return TEqualityMatch::None;
    const auto v = static_cast<std::int64_t>(d);
    key.assign(1, 'I');
    key.append(reinterpret_cast<const char*>(&v), sizeof v);
    return TEqualityMatch::Key;
  }
  if (IsIntegerKind(type) && ct == ftBCD) {
    // Money values: the integer times 10,000.
    const Currency money = MoneyValue(constant);
    // A fraction cannot equal an integer: 2.5 is 25000 and leaves 5000, while 3 is 30000 and gives
    // the key of 3.
    if (money % kCurrencyScale != 0) return TEqualityMatch::None;
    const std::int64_t v = money / kCurrencyScale;
    key.assign(1, 'I');
    key.append(reinterpret_cast<const char*>(&v), sizeof v);
    return TEqualityMatch::Key;
  }
  // Reached by pairs that can be equal without sharing a key form, such as a date with a timestamp
  // or a float with a BCD constant.
  return TEqualityMatch::Unkeyed;
}

namespace {

void Compare(std::uint8_t code, const TExpToken& l, const TExpToken& r, LanguageId language,
             SortId sort, TExpToken& result) {
  StoreBoolean(result, false);  // stays false when a called routine raises
  const bool ln = l.IsNull, rn = r.IsNull;
  if (ln || rn) {
    // Equality treats NULL as a value of its own: NULL = NULL is true and NULL = 5 is false, and
    // the result itself is never NULL.
    if (code == ecEqual) return StoreBoolean(result, ln && rn);
    if (code == ecNotEqual) return StoreBoolean(result, !(ln && rn));
    // Ordering: a text left operand compares its stored text (a NULL text is
    // empty); otherwise one NULL gives false and two NULLs compare their bytes.
    if (!IsText(l.DataType) && !(ln && rn)) return;
  }
  // For two NULLs with zeroed bytes this compares equal values, so >= gives true and > gives
  // false.
  StoreBoolean(result, CompareValues(code, l, r, language, sort));
}

// A NULL or non-text operand counts as empty, so 'ab' + NULL gives 'ab' and the result is not
// NULL.
void Concatenate(const TExpToken& l, const TExpToken& r, TExpToken& result) {
  const TextOf a = IsText(l.DataType) && !l.IsNull ? TextOf(l) : TextOf();
  const TextOf b = IsText(r.DataType) && !r.IsNull ? TextOf(r) : TextOf();
  // 'ab' and 'cde' need 2 + 3 + 1 = 6 bytes, the last for the terminator.
  const std::int32_t needed = static_cast<std::int32_t>(a.size() + b.size() + 1);
  result.ReserveValue(needed);
  // The views may point into the operands' buffers, so the result must be a separate node; were it
  // the right operand, this copy would overwrite text not yet read.
  std::memcpy(result.Value(), a.c_str(), a.size());
  // The extra byte copies the right text's terminator, which ends the whole result.
  std::memcpy(result.Value() + a.size(), b.c_str(), b.size() + 1);
  result.IsNull = 0;
}

// Splits a timestamp into day number and milliseconds of the day.
void SplitTimeStamp(double ts, std::int64_t& day, std::int64_t& time) {
  const double rounded = std::round(ts);
  // The test must come before the cast, since converting an infinity, a NaN or a double beyond 64
  // bits is undefined.
  if (!std::isfinite(rounded) || std::fabs(rounded) > 9.2e18) RaiseConvertError("Timestamp value out of range");
  const std::int64_t ms = static_cast<std::int64_t>(rounded);
  day = ms / kDayMs;
  time = ms % kDayMs;
  // Division truncates toward zero, so times before day 0 need a correction: -1 gives day 0 and
  // time -1, which becomes day -1 and time 86,399,999.
  if (time < 0) {
    time += kDayMs;
    --day;
  }
}

// Keeps the low 32 bits, so 2147483648 becomes -2147483648 instead of raising.
std::int32_t Wrap32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// Folds a count into one day in both directions: 23:00 plus two hours gives 01:00, and -1 gives
// the last millisecond of the day.
std::int32_t TimeOfDay(std::int64_t ms) {
  std::int64_t t = ms % kDayMs;
  if (t < 0) t += kDayMs;
  return static_cast<std::int32_t>(t);
}

// Arithmetic with a date, time or timestamp operand; false when the pair has
// no rule here.
bool DateArithmetic(std::uint8_t code, const TExpToken& l, const TExpToken& r, TExpToken& result) {
  const std::uint8_t lt = l.DataType, rt = r.DataType;
  const bool add = code == ecAdd, sub = code == ecSubtract;
  if (!add && !sub) return false;
  const TExpToken* d = nullptr;  // the date-like operand of "date-like +- n"
  std::int64_t n = 0;
  if (IsDateLikeType(lt) && IsIntegerKind(rt)) {
    d = &l;
    // The sign is folded into n, so the branches below only ever add.
    n = sub ? -IntegerValue(r) : IntegerValue(r);
  } else if (add && IsIntegerKind(lt) && IsDateLikeType(rt)) {
    d = &r;
    n = IntegerValue(l);
  }
  if (d) {
    switch (d->DataType) {
      case ftDate:
        // The added number is cut to 32 bits first, so the 64-bit sum cannot overflow before it is
        // wrapped again.
        Store(result, Wrap32(std::int64_t(Read<std::int32_t>(*d)) + Wrap32(n)));
        break;
      case ftTime:
        // For a time, n counts milliseconds. Whole days are removed first, which keeps the sum
        // small and does not change the time of day.
        Store(result, TimeOfDay(std::int64_t(Read<std::int32_t>(*d)) + n % kDayMs));
        break;
      default: {
        std::int64_t day, time;
        SplitTimeStamp(Read<double>(*d), day, time);
        // For a timestamp, n counts days as it does for a date, and the time of day is carried
        // over unchanged.
        Store(result, static_cast<double>(day + n) * kDayMs + static_cast<double>(time));
        break;
      }
    }
    return true;
  }
  if (!sub) return false;
  if ((lt == ftDate && rt == ftDate) || (lt == ftTime && rt == ftTime)) {
    Store(result, Wrap32(std::int64_t(Read<std::int32_t>(l)) - Read<std::int32_t>(r)));
    return true;
  }
  if (lt == ftTimeStamp && (rt == ftDate || rt == ftTime)) {
    std::int64_t day, time;
    SplitTimeStamp(Read<double>(l), day, time);
    // Against a date only the day number counts, against a time only the milliseconds of the day;
    // the other half of the timestamp is ignored.
    Store(result, Wrap32((rt == ftDate ? day : time) - Read<std::int32_t>(r)));
    return true;
  }
  if (lt == ftTimeStamp && rt == ftTimeStamp) {
    // Two timestamps differ by a number of milliseconds, stored as a double to match the ftFloat
    // result type.
    Store(result, Read<double>(l) - Read<double>(r));
    return true;
  }
  return false;
}

void Arithmetic(std::uint8_t code, const TExpToken& l, const TExpToken& r, TExpToken& result) {
  const std::uint8_t lt = l.DataType, rt = r.DataType;
  // Has to precede the NULL test, because a concatenation treats NULL as empty text while other
  // arithmetic turns it into a NULL result.
  if (code == ecAdd && (IsText(lt) || IsText(rt))) return Concatenate(l, r, result);
  if (l.IsNull || r.IsNull) return SetNull(result);
  result.IsNull = 0;
  if (DateArithmetic(code, l, r, result)) return;
  if (!IsNumericType(lt) || !IsNumericType(rt)) return;

  if (IsIntegerKind(lt) && IsIntegerKind(rt)) {
    const std::int64_t a = IntegerValue(l), b = IntegerValue(r);
    if (code == ecDivide) {
      // A zero divisor gives NULL and no error, here as well as in the float and BCD branches.
      if (b == 0) return SetNull(result);
      // Integer division is not truncated: 7 / 2 stores 3.5 as a double, as OperatorResultType
      // declares.
      return Store(result, static_cast<double>(static_cast<long double>(a) / b));
    }
    // Unsigned arithmetic wraps on overflow where signed arithmetic would be undefined.
    const std::uint64_t ua = static_cast<std::uint64_t>(a), ub = static_cast<std::uint64_t>(b);
    const std::uint64_t v = code == ecAdd ? ua + ub : code == ecSubtract ? ua - ub : ua * ub;
    // The stored width must follow OperatorResultType: 64 bits once a large integer takes part,
    // otherwise 32, even for two small integers. In 32 bits 2147483647 + 1 therefore wraps to
    // -2147483648.
    if (lt == ftLargeInt || rt == ftLargeInt) return Store(result, static_cast<std::int64_t>(v));
    return Store(result, static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
  }

  if (lt == ftFloat || rt == ftFloat) {
    const long double a = ExtendedValue(l), b = ExtendedValue(r);
    long double v;
    switch (code) {
      case ecAdd: v = a + b; break;
      case ecSubtract: v = a - b; break;
      case ecMultiply: v = a * b; break;
      default:
        if (b == 0) return SetNull(result);
        v = a / b;
        break;
    }
    return Store(result, static_cast<double>(v));
  }

  // BCD with integer kinds or BCD: money values.
  const bool lb = lt == ftBCD, rb = rt == ftBCD;
  // The result's own scale (the larger of the operands' scales), so that a
  // product or quotient keeps the places its type declares.
  const int scale = result.DataType == ftBCD ? result.Scale : lb ? l.Scale : r.Scale;
  // Both sides are brought to ten-thousandths in 128 bits, so sums and differences need no further
  // scaling.
  const Int128 a = lb ? Int128(MoneyValue(l)) : Int128(IntegerValue(l)) * kCurrencyScale;
  const Int128 b = rb ? Int128(MoneyValue(r)) : Int128(IntegerValue(r)) * kCurrencyScale;
  Int128 v = 0;
  switch (code) {
    case ecAdd: v = a + b; break;
    case ecSubtract: v = a - b; break;
    case ecMultiply:
      // Two money values multiply to a doubly scaled product: 1.5 * 2 is 15000 * 20000 =
      // 300,000,000, divided by 10,000 to give 30000. With an integer factor the raw integer is
      // used and there is nothing to scale back or round.
      if (lb && rb)
        v = DivideRounded(a * b, kCurrencyScale);
      else
        v = lb ? a * IntegerValue(r) : Int128(IntegerValue(l)) * b;
      break;
    default:
      if (b == 0) return SetNull(result);
      // The dividend must carry one scale factor more than the divisor. 3.0 / 2.0 is 30000 * 10000
      // / 20000 = 15000; BCD by integer divides as it stands; an integer by 1.5 is scaled twice,
      // so 3 gives 300,000,000 / 15000 = 20000.
      if (lb && rb)
        v = DivideRounded(a * kCurrencyScale, b);
      else if (lb)
        v = DivideRounded(a, IntegerValue(r));
      else
        v = DivideRounded(Int128(IntegerValue(l)) * kCurrencyScale * kCurrencyScale, b);
      break;
  }
  StoreMoney(result, v, scale);
}

}  // namespace

// Maps other nonzero values to 1, so -1 becomes 1.
std::int16_t NormalizeBoolean(std::int16_t value) noexcept { return value == 0 || value == 1 ? value : 1; }

void EvaluateUnaryOperator(std::uint8_t code, const TExpToken& operand, TExpToken& result) {
  // Placed before the NULL test and reads only the bytes, so NOT of a NULL with zeroed bytes is
  // true and the result is not NULL.
  if (code == ecNot) return StoreBoolean(result, Read<std::int16_t>(operand) == 0);
  if (code != ecNegate && code != ecUnaryPlus) return;
  if (operand.IsNull) return SetNull(result);
  result.IsNull = 0;
  const bool neg = code == ecNegate;
  switch (operand.DataType) {
    case ftSmallInt:
    case ftWord: {
      // Signed and unsigned values share one path because negation modulo 2^16 gives the same bits
      // for both. It also avoids signed overflow: -32768 negated stays -32768.
      const std::uint16_t v = Read<std::uint16_t>(operand);
      return Store(result, static_cast<std::uint16_t>(neg ? 0u - v : v));
    }
    case ftInteger:
    case ftDate:
    case ftTime: {
      const std::uint32_t v = Read<std::uint32_t>(operand);
      return Store(result, neg ? 0u - v : v);
    }
    case ftLargeInt: {
      const std::uint64_t v = Read<std::uint64_t>(operand);
      return Store(result, neg ? 0u - v : v);
    }
    case ftFloat:
    case ftTimeStamp: {
      const double v = Read<double>(operand);
      return Store(result, neg ? -v : v);
    }
    case ftBCD: {
      // 128 bits let the smallest money value be negated without overflow; StoreMoney then raises
      // because the amount no longer fits.
      const Int128 v = MoneyValue(operand);
      return StoreMoney(result, neg ? -v : v, operand.Scale);
    }
    default:
      return;
  }
}

// Dispatches by code range after dropping the top bit. A code outside the three groups leaves the
// result untouched.
void BinaryOperatorEvaluator(std::uint8_t code, const TExpToken& left, const TExpToken& right,
                             LanguageId language, SortId sort, TExpToken& result) {
  code &= 0x7F;
  if (code >= ecEqual && code <= ecLessEqual) return Compare(code, left, right, language, sort, result);
  if (code == ecAnd || code == ecOr) {
    // IsNull is ignored and the value bytes decide, so the result of AND and OR is never NULL.
    const bool a = Read<std::int16_t>(left) != 0, b = Read<std::int16_t>(right) != 0;
    return StoreBoolean(result, code == ecAnd ? a && b : a || b);
  }
  if (code >= ecAdd && code <= ecDivide) Arithmetic(code, left, right, result);
}

// Unlike BinaryOperatorEvaluator this does not mask the code; one that is neither equality nor
// inequality leaves the result false.
void EvaluatePartialCompare(std::uint8_t code, std::int32_t partialLength, bool ignoreCase,
                            const TExpToken& left, const TExpToken& right, TExpToken& result,
                            LanguageId language, SortId sort) {
  StoreBoolean(result, false);
  if (code != ecEqual && code != ecNotEqual) return;
  const bool ln = left.IsNull, rn = right.IsNull;
  // True for equality with two NULLs and for inequality with exactly one, the same answers as
  // Compare gives.
  if (ln || rn) return StoreBoolean(result, (code == ecEqual) == (ln && rn));
  const TextOf a(left), b(right);
  // A negative length is treated as 0.
  const int length = std::max(partialLength, 0);
  // Most texts are answered from their bytes.
  const int same = TPartialEquality(language.value, b.c_str(), length, ignoreCase).Decide(a.c_str(), a.size());
  // A negative answer means the bytes could not decide, and only then is the locale comparison
  // run.
  const bool equal =
      same >= 0 ? same == 1 : ComparePartialLocale(language.value, sort.value, a.c_str(), b.c_str(), length, ignoreCase) == 0;
  StoreBoolean(result, (code == ecEqual) == equal);
}

// Writes the raw bytes of the target type to out, which must have room for them. Pairs with no
// branch here, such as BCD to BCD, leave out unchanged, and NULL is not considered.
void ConvertConstantValue(const TExpToken& source, const std::uint8_t* sourceValue,
                          const TExpToken& target, std::uint8_t* out) {
  TExpToken s;  // the source value in a node of its own, for the readers
  s.DataType = source.DataType;
  s.Scale = source.Scale;
  // Copies the same number of bytes whatever the source type, so sourceValue must have
  // kBCDPhysicalSize readable bytes even for a 2-byte integer.
  std::memcpy(s.Value(), sourceValue, kBCDPhysicalSize);
  const std::uint8_t st = source.DataType;
  auto put = [out](auto v) { std::memcpy(out, &v, sizeof v); };
  auto truncated = [](double v) {
    // Drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2. The negated range test also
    // catches NaN before the cast.
    const double t = std::trunc(v);
    if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0))
      RaiseConvertError("Floating point value out of the integer range");
    return static_cast<std::int64_t>(t);
  };
  switch (target.DataType) {
    case ftDate:
      if (st == ftTimeStamp) {
        std::int64_t day, time;
        SplitTimeStamp(Read<double>(s), day, time);
        // The time of day is dropped, and a timestamp before day 0 goes to the earlier day because
        // SplitTimeStamp rounds the day down.
        put(Wrap32(day));
      }
      return;
    case ftTimeStamp:
      // A date becomes midnight of its day.
      if (st == ftDate) put(static_cast<double>(Read<std::int32_t>(s)) * kDayMs);
      return;
    case ftSmallInt:
    case ftWord:
    case ftInteger:
    case ftLargeInt: {
      std::int64_t v;
      if (IsIntegerKind(st))
        v = IntegerValue(s);
      else if (st == ftFloat)
        v = truncated(Read<double>(s));
      else if (st == ftBCD)
        v = MoneyValue(s) / kCurrencyScale;
      else
        return;
      // Narrower targets keep the low bits without a range check: 70000 becomes 4464 in a small
      // integer or a word, which share the same 16 bits.
      if (target.DataType == ftLargeInt) return put(v);
      if (target.DataType == ftInteger) return put(Wrap32(v));
      return put(static_cast<std::uint16_t>(static_cast<std::uint64_t>(v)));
    }
    case ftFloat:
      if (IsIntegerKind(st)) put(static_cast<double>(IntegerValue(s)));
      if (st == ftBCD) put(static_cast<double>(MoneyValue(s)) / kCurrencyScale);
      return;
    case ftBCD: {
      long double money;
      if (IsIntegerKind(st))
        money = static_cast<long double>(IntegerValue(s)) * kCurrencyScale;
      else if (st == ftFloat)
        money = static_cast<long double>(Read<double>(s)) * kCurrencyScale;
      else
        return;
      // Rounds by the current floating-point mode, by default halves to even, unlike
      // DivideRounded. 0.5 of a ten-thousandth gives 0 and 1.5 gives 2.
      money = std::nearbyint(money);
      // Checked after rounding and before the cast, so neither NaN nor an amount too large for the
      // money type reaches the conversion.
      if (!(money >= -9223372036854775808.0L && money < 9223372036854775808.0L))
        RaiseConvertError("BCD value out of range");
      TBcd b{};
      // The target's scale is used here; the source's plays no part.
      CurrencyToBCD(target.Scale, b, static_cast<Currency>(money));
      std::memcpy(out, &b, sizeof b);
      return;
    }
    default:
      return;
  }
}

}  // namespace korvax
