// Operator evaluation: the NULL rules of the engine's dialect, comparisons,
// arithmetic and its widths, date arithmetic, partial matches, conversions of
// folded constants, and a differential check against C++ arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/library/conversions.h"
#include "engine/library/date_routines.h"
#include "engine/library/operand_types.h"
#include "engine/library/operator_eval.h"
#include "engine/library/tests/eval_test_support.h"

namespace korvax::testing {
namespace {

// A value node of a type, from a cell.
std::unique_ptr<TExpToken> Node(std::uint8_t type, const Cell& cell, std::uint8_t scale = 0) {
  auto n = std::make_unique<TExpToken>();
  n->Kind = ekConstant;
  n->DataType = type;
  n->Scale = scale;
  n->SubType = type == ftBlob ? fstMemo : 0;
  // A BCD node gets at least 34 bytes even when its cell is empty, so a NULL BCD has the same size
  // as one with a value.
  n->SetDataSize(std::max<std::int32_t>(static_cast<std::int32_t>(cell.bytes.size()), type == ftBCD ? 34 : 0));
  if (!cell.bytes.empty()) std::memcpy(n->Value(), cell.bytes.data(), cell.bytes.size());
  n->IsNull = cell.null;
  return n;
}
// The untyped NULL of an expression. It differs from a NULL of a known type, such as
// Node(ftInteger, Null()), and the rules treat the two differently, so the tests need both.
std::unique_ptr<TExpToken> NullLiteral() { return Node(ftUnknown, Null()); }

// Evaluates left code right into a result typed as the type rules type it.
std::unique_ptr<TExpToken> Eval(std::uint8_t code, const TExpToken& l, const TExpToken& r) {
  auto result = std::make_unique<TExpToken>();
  // The code is stored first because SetOperatorResultType takes no code argument and must find it
  // on the node. Typing comes before evaluation because the evaluator writes into a result whose
  // type is already set.
  result->Code = code;
  SetOperatorResultType(*result, &l, &r);
  BinaryOperatorEvaluator(code, l, r, LanguageId(0), SortId(0), *result);
  return result;
}
bool Truth(std::uint8_t code, const TExpToken& l, const TExpToken& r) {
  auto res = Eval(code, l, r);
  // Besides returning the truth value, this checks on every call that the stored boolean is
  // exactly 1 or 0 and not NULL, so each comparison in the tests below also covers the storage
  // rule.
  const std::int16_t v = ValueAs<std::int16_t>(*res);
  EXPECT_TRUE(v == 0 || v == 1) << "booleans are stored as 1 or 0";
  EXPECT_EQ(res->IsNull, 0) << "there is no third truth value";
  return v != 0;
}

class OperatorEvalTest : public PoolBalanceTest {};

TEST_F(OperatorEvalTest, NullEqualsNullIsTrueAndThereIsNoThirdTruthValue) {
  auto i5 = Node(ftInteger, Raw<std::int32_t>(5)), nullInt = Node(ftInteger, Null());
  auto nullInt2 = Node(ftInteger, Null()), lit = NullLiteral();
  // Equality looks at the NULL flags: two NULLs are equal and a NULL differs from any value. The
  // result is a plain true or false, unlike standard SQL, where such a comparison is unknown.
  EXPECT_TRUE(Truth(ecEqual, *nullInt, *nullInt2));
  EXPECT_TRUE(Truth(ecEqual, *nullInt, *lit));
  EXPECT_FALSE(Truth(ecNotEqual, *nullInt, *nullInt2));
  EXPECT_FALSE(Truth(ecEqual, *i5, *lit));
  EXPECT_TRUE(Truth(ecNotEqual, *i5, *lit));
  // Two NULL integers with zero value bytes compare their bytes.
  EXPECT_TRUE(Truth(ecGreaterEqual, *nullInt, *nullInt2));
  EXPECT_FALSE(Truth(ecGreater, *nullInt, *nullInt2));
  // The NULL integer's bytes are zero, so this asks whether 5 < 0.
  EXPECT_FALSE(Truth(ecLess, *i5, *nullInt));
  // A string against the NULL literal.
  auto s = Node(ftString, Str("ab"));
  // Against the untyped literal, a string is merely not equal, and both orderings are false. A
  // NULL of string type behaves differently and sorts before "ab", as the last check shows.
  EXPECT_FALSE(Truth(ecEqual, *s, *lit));
  EXPECT_TRUE(Truth(ecNotEqual, *s, *lit));
  EXPECT_FALSE(Truth(ecGreater, *s, *lit));
  EXPECT_FALSE(Truth(ecLess, *s, *lit));
  // A NULL text in an ordering comparison counts as the empty text.
  auto nullText = Node(ftString, Null());
  EXPECT_TRUE(Truth(ecLess, *nullText, *s));
}

TEST_F(OperatorEvalTest, NotAndOrReadValueBytesOnly) {
  // True is stored as 2 on purpose. Any non-zero value must count as true, and the results must
  // still come out as 1. An AND that worked on bits would return 2 for the last case.
  auto nullBool = Node(ftBoolean, Null()), t = Node(ftBoolean, Raw<std::int16_t>(2));
  TExpToken r;
  // The NULL boolean has zero value bytes and so reads as false. NOT turns it into a true that is
  // no longer NULL.
  EvaluateUnaryOperator(ecNot, *nullBool, r);
  EXPECT_EQ(ValueAs<std::int16_t>(r), 1);
  EXPECT_EQ(r.IsNull, 0);
  EvaluateUnaryOperator(ecNot, *t, r);
  EXPECT_EQ(ValueAs<std::int16_t>(r), 0);
  EXPECT_FALSE(Truth(ecAnd, *t, *nullBool));
  EXPECT_TRUE(Truth(ecOr, *nullBool, *t));
  auto res = Eval(ecAnd, *t, *t);
  EXPECT_EQ(ValueAs<std::int16_t>(*res), 1);
}

TEST_F(OperatorEvalTest, UnaryMinusAndPlus) {
  TExpToken r;
  auto nullInt = Node(ftInteger, Null());
  EvaluateUnaryOperator(ecNegate, *nullInt, r);
  EXPECT_EQ(r.IsNull, 1);
  // The positive counterpart, 32768, does not fit in 16 bits and wraps back to -32768.
  auto small = Node(ftSmallInt, Raw<std::int16_t>(-32768));
  EvaluateUnaryOperator(ecNegate, *small, r);
  EXPECT_EQ(ValueAs<std::int16_t>(r), -32768);  // wraps in its width
  // 12345 is 1.2345, which is 1.23 at scale 2, so the negated value is -1.23 or -12300 in raw
  // units.
  auto bcd = Node(ftBCD, Bcd(12345, 2), 2);
  TExpToken rb;
  // The result is typed as BCD before the call, unlike the plain node reused for the other operand
  // types.
  rb.DataType = ftBCD;
  EvaluateUnaryOperator(ecNegate, *bcd, rb);
  EXPECT_EQ(MoneyOf(rb), -12300);  // written back at the operand's scale
  auto f = Node(ftFloat, Raw(1.5));
  EvaluateUnaryOperator(ecUnaryPlus, *f, r);
  EXPECT_EQ(ValueAs<double>(r), 1.5);
}

TEST_F(OperatorEvalTest, ComparisonsAcrossTypePairs) {
  std::int32_t day = 0;
  ASSERT_TRUE(TryEncodeDayNumber(2024, 3, 5, day));
  // A timestamp counts milliseconds and a date counts days, so a date compares as the midnight
  // that begins it. One millisecond later is already greater.
  const double midnight = double(day) * kMillisecondsPerDay;
  auto date = Node(ftDate, Raw(day));
  auto ts0 = Node(ftTimeStamp, Raw(midnight)), ts1 = Node(ftTimeStamp, Raw(midnight + 1));
  EXPECT_TRUE(Truth(ecEqual, *date, *ts0));
  EXPECT_TRUE(Truth(ecLess, *date, *ts1));
  EXPECT_TRUE(Truth(ecGreater, *ts1, *date));

  // Booleans compare by truth and not by stored number, so 1 and 7 are equal.
  auto b1 = Node(ftBoolean, Raw<std::int16_t>(1)), b7 = Node(ftBoolean, Raw<std::int16_t>(7));
  EXPECT_TRUE(Truth(ecEqual, *b1, *b7));

  auto bcd = Node(ftBCD, Bcd(25000, 1), 1);  // 2.5
  auto i2 = Node(ftInteger, Raw<std::int32_t>(2)), f25 = Node(ftFloat, Raw(2.5));
  // 65535 and -1 have the same 16 bits. The comparison is right only if each is widened by the
  // rules of its own type.
  auto w3 = Node(ftWord, Raw<std::uint16_t>(65535)), sm = Node(ftSmallInt, Raw<std::int16_t>(-1));
  EXPECT_TRUE(Truth(ecGreater, *bcd, *i2));
  EXPECT_TRUE(Truth(ecLess, *i2, *bcd));
  EXPECT_TRUE(Truth(ecEqual, *bcd, *f25));
  EXPECT_TRUE(Truth(ecGreater, *w3, *sm));  // a word is zero-extended

  auto a = Node(ftString, Str("apple")), b = Node(ftString, Str("banana"));
  EXPECT_TRUE(Truth(ecLess, *a, *b));
  EXPECT_TRUE(Truth(ecLessEqual, *a, *a));
  EXPECT_FALSE(Truth(ecGreaterEqual, *a, *b));
}

TEST_F(OperatorEvalTest, ByteComparisonsNeverReadPastTheShorterValue) {
  // Bytes past the shorter value's size hold stale data; they must not
  // take part (the shorter value counts as padded with zero bytes).
  auto longer = Node(ftBytes, Raw<std::uint64_t>(0x0000000004030201ull));
  auto shorter = Node(ftBytes, Raw<std::uint32_t>(0x04030201u));
  // The size stays 4 while the following eight bytes become 0xFF. This needs a value buffer of at
  // least 12 bytes. A comparison that took the longer operand's size for both would read the 0xFF
  // bytes and fail.
  std::memset(shorter->Value() + 4, 0xFF, 8);
  auto other = Node(ftBytes, Raw<std::uint32_t>(0x04030209u));
  EXPECT_TRUE(Truth(ecEqual, *longer, *shorter));
  EXPECT_TRUE(Truth(ecEqual, *shorter, *longer));
  EXPECT_TRUE(Truth(ecNotEqual, *longer, *other));
  // The last of the eight bytes is 1. It lies beyond the shorter value and is compared with a
  // padding zero, so the two differ.
  auto tail = Node(ftBytes, Raw<std::uint64_t>(0x0100000004030201ull));
  EXPECT_FALSE(Truth(ecEqual, *tail, *shorter));
  // A value whose size exceeds its buffer is compared only within the buffer.
  auto big = Node(ftBytes, Raw<std::uint32_t>(0x04030201u));
  big->ResizeValue(0);
  EXPECT_FALSE(Truth(ecEqual, *big, *shorter));
}

TEST_F(OperatorEvalTest, ArithmeticNullRulesAndWidths) {
  auto ab = Node(ftString, Str("ab")), cd = Node(ftString, Str("cd")), lit = NullLiteral();
  auto cat = Eval(ecAdd, *ab, *cd);
  EXPECT_EQ(TextOf(*cat), "abcd");
  // Four characters and the terminator.
  EXPECT_EQ(cat->DataSize(), 5);
  // Text plus NULL keeps the text and is not NULL. The integer sum with the same literal below
  // does become NULL.
  auto withNull = Eval(ecAdd, *ab, *lit);
  EXPECT_EQ(TextOf(*withNull), "ab");
  EXPECT_EQ(withNull->IsNull, 0);

  auto i5 = Node(ftInteger, Raw<std::int32_t>(5));
  EXPECT_EQ(Eval(ecAdd, *i5, *lit)->IsNull, 1);

  auto i7 = Node(ftInteger, Raw<std::int32_t>(7)), i2 = Node(ftInteger, Raw<std::int32_t>(2));
  auto i0 = Node(ftInteger, Raw<std::int32_t>(0));
  auto q = Eval(ecDivide, *i7, *i2);
  EXPECT_EQ(q->DataType, ftFloat);
  EXPECT_EQ(ValueAs<double>(*q), 3.5);
  // Division by zero does not raise. It gives a NULL whose value bytes are also zero, which
  // matters because some operators read the bytes without looking at the flag.
  auto z = Eval(ecDivide, *i7, *i0);
  EXPECT_EQ(z->IsNull, 1);
  EXPECT_EQ(ValueAs<double>(*z), 0.0);
  auto bcd = Node(ftBCD, Bcd(15000, 1), 1);
  EXPECT_EQ(Eval(ecDivide, *bcd, *i0)->IsNull, 1);

  // Two 16-bit operands are added in 32 bits, so 32767 + 1 does not wrap. Two 32-bit operands get
  // no wider result, and the largest value plus one wraps to the smallest.
  auto s1 = Node(ftSmallInt, Raw<std::int16_t>(32767)), s2 = Node(ftSmallInt, Raw<std::int16_t>(1));
  auto sum = Eval(ecAdd, *s1, *s2);
  EXPECT_EQ(sum->DataType, ftInteger);
  EXPECT_EQ(ValueAs<std::int32_t>(*sum), 32768);
  auto max = Node(ftInteger, Raw<std::int32_t>(2147483647)), one = Node(ftInteger, Raw<std::int32_t>(1));
  EXPECT_EQ(ValueAs<std::int32_t>(*Eval(ecAdd, *max, *one)), -2147483647 - 1);
}

TEST_F(OperatorEvalTest, BcdArithmeticOnMoneyValues) {
  auto a = Node(ftBCD, Bcd(15000, 2), 2);  // 1.5
  auto b = Node(ftBCD, Bcd(2500, 4), 4);   // 0.25
  auto i3 = Node(ftInteger, Raw<std::int32_t>(3));
  // The operand pointers do not own their nodes, so the nodes above must outlive the table. Money
  // is in raw units: 1.5 * 0.25 = 0.375 is 3750, and 3 / 0.25 = 12 is 120000. The scale is the
  // larger of the two operands' scales, with an integer counting as 0.
  struct Case {
    std::uint8_t code;
    const TExpToken *l, *r;
    Currency money;
    std::uint8_t scale;
  } cases[] = {
      {ecAdd, a.get(), b.get(), 17500, 4},     {ecSubtract, a.get(), i3.get(), -15000, 2},
      {ecMultiply, a.get(), b.get(), 3750, 4}, {ecMultiply, i3.get(), a.get(), 45000, 2},
      {ecDivide, a.get(), b.get(), 60000, 4},  {ecDivide, a.get(), i3.get(), 5000, 2},
      {ecDivide, i3.get(), b.get(), 120000, 4},
  };
  for (const Case& c : cases) {
    auto r = Eval(c.code, *c.l, *c.r);
    // The type is asserted first because MoneyOf reads the value as a BCD record.
    ASSERT_EQ(r->DataType, ftBCD) << int(c.code);
    EXPECT_EQ(r->Scale, c.scale);
    EXPECT_EQ(MoneyOf(*r), c.money) << int(c.code);
  }
  // Beyond the money range: a conversion error, not a wrapped value.
  auto huge = Node(ftBCD, Bcd(std::numeric_limits<Currency>::max() / 2, 0), 0);
  EXPECT_THROW(Eval(ecAdd, *huge, *huge), EConvertError);
  auto big = Node(ftLargeInt, Raw<std::int64_t>(std::numeric_limits<std::int64_t>::max()));
  EXPECT_THROW(Eval(ecMultiply, *a, *big), EConvertError);
}

TEST_F(OperatorEvalTest, DateArithmetic) {
  std::int32_t day = 0;
  ASSERT_TRUE(TryEncodeDayNumber(2024, 2, 28, day));
  auto date = Node(ftDate, Raw(day)), one = Node(ftInteger, Raw<std::int32_t>(1));
  EXPECT_EQ(ValueAs<std::int32_t>(*Eval(ecAdd, *date, *one)), day + 1);
  EXPECT_EQ(ValueAs<std::int32_t>(*Eval(ecAdd, *one, *date)), day + 1);
  auto later = Node(ftDate, Raw(day + 10));
  auto diff = Eval(ecSubtract, *later, *date);
  EXPECT_EQ(diff->DataType, ftInteger);
  EXPECT_EQ(ValueAs<std::int32_t>(*diff), 10);

  auto t = Node(ftTime, Raw<std::int32_t>(1000)), ms = Node(ftInteger, Raw<std::int32_t>(1000));
  EXPECT_EQ(ValueAs<std::int32_t>(*Eval(ecAdd, *t, *ms)), 2000);
  // Times stay within the day.
  auto late = Node(ftTime, Raw<std::int32_t>(kMillisecondsPerDay - 500));
  EXPECT_EQ(ValueAs<std::int32_t>(*Eval(ecAdd, *late, *ms)), 500);
  auto two = Node(ftLargeInt, Raw<std::int64_t>(-2000));
  EXPECT_EQ(ValueAs<std::int32_t>(*Eval(ecAdd, *t, *two)), kMillisecondsPerDay - 1000);
  EXPECT_EQ(ValueAs<std::int32_t>(*Eval(ecSubtract, *t, *ms)), 0);

  // One o'clock in the morning of the day above, so the checks can tell the date part from the
  // time part.
  const double stamp = double(day) * kMillisecondsPerDay + 3600000.0;
  auto ts = Node(ftTimeStamp, Raw(stamp));
  EXPECT_EQ(ValueAs<double>(*Eval(ecAdd, *ts, *one)), stamp + kMillisecondsPerDay);
  // A timestamp minus a date is a count of whole days, so the extra hour disappears. Minus a time,
  // only the time of day takes part: 3600000 - 1800000 = 1800000. Minus another timestamp, the
  // result is in milliseconds as a double.
  EXPECT_EQ(ValueAs<std::int32_t>(*Eval(ecSubtract, *ts, *date)), 0);
  auto hour = Node(ftTime, Raw<std::int32_t>(1800000));
  EXPECT_EQ(ValueAs<std::int32_t>(*Eval(ecSubtract, *ts, *hour)), 1800000);
  auto ts2 = Node(ftTimeStamp, Raw(stamp - 5.0));
  auto tsd = Eval(ecSubtract, *ts, *ts2);
  EXPECT_EQ(tsd->DataType, ftFloat);
  EXPECT_EQ(ValueAs<double>(*tsd), 5.0);
}

TEST_F(OperatorEvalTest, PartialCompare) {
  auto smith = Node(ftString, Str("Smith")), smx = Node(ftString, Str("Smx"));
  auto upper = Node(ftString, Str("SMITH")), lower = Node(ftString, Str("smith"));
  auto nul = Node(ftString, Null());
  TExpToken r;
  // The result node is shared by all calls and read at once, so each call overwrites the one
  // before. A length of 0 compares the whole texts.
  auto run = [&](std::uint8_t code, int len, bool nocase, const TExpToken& a, const TExpToken& b) {
    EvaluatePartialCompare(code, len, nocase, a, b, r, LanguageId(0), SortId(0));
    return ValueAs<std::int16_t>(r) != 0;
  };
  // The first two characters, "Sm", agree. The third is "i" in one and "x" in the other, so length
  // 3 tells them apart.
  EXPECT_TRUE(run(ecEqual, 2, false, *smith, *smx));
  EXPECT_FALSE(run(ecEqual, 3, false, *smith, *smx));
  EXPECT_TRUE(run(ecNotEqual, 3, false, *smith, *smx));
  EXPECT_TRUE(run(ecEqual, 0, true, *upper, *lower));
  EXPECT_FALSE(run(ecEqual, 0, false, *upper, *lower));
  EXPECT_TRUE(run(ecEqual, 0, false, *nul, *nul));
  EXPECT_TRUE(run(ecNotEqual, 2, false, *smith, *nul));
}

TEST_F(OperatorEvalTest, ConvertConstantValue) {
  // The target node supplies only the type and scale, and the converted bytes go to the separate
  // buffer. Its 64 bytes hold the largest value written here, a BCD record.
  auto conv = [](std::uint8_t tt, std::uint8_t tscale, const TExpToken& s) {
    TExpToken target;
    target.DataType = tt;
    target.Scale = tscale;
    std::array<std::uint8_t, 64> out{};
    ConvertConstantValue(s, s.Value(), target, out.data());
    return out;
  };
  // The second argument only selects the type to read. Its value is overwritten by the copy, which
  // avoids reading the byte array through a pointer of another type.
  auto as = [](const std::array<std::uint8_t, 64>& out, auto v) {
    std::memcpy(&v, out.data(), sizeof v);
    return v;
  };
  // Fractions are cut toward zero, so -2.9 becomes -2. The BCD value -2.75 below follows the same
  // rule.
  auto f = Node(ftFloat, Raw(-2.9));
  EXPECT_EQ(as(conv(ftInteger, 0, *f), std::int32_t{}), -2);
  EXPECT_EQ(as(conv(ftSmallInt, 0, *f), std::int16_t{}), -2);
  // A wide integer is cut to its low bits: 32 bits leave 0x23456789 and 16 leave 0x6789. A double
  // too large for the target, such as 1e30 at the end, raises instead.
  auto big = Node(ftLargeInt, Raw<std::int64_t>(0x123456789));
  EXPECT_EQ(as(conv(ftInteger, 0, *big), std::int32_t{}), 0x23456789);
  EXPECT_EQ(as(conv(ftWord, 0, *big), std::uint16_t{}), 0x6789);
  auto w = Node(ftWord, Raw<std::uint16_t>(65535));
  EXPECT_EQ(as(conv(ftLargeInt, 0, *w), std::int64_t{}), 65535);
  auto bcd = Node(ftBCD, Bcd(-27500, 2), 2);
  EXPECT_EQ(as(conv(ftInteger, 0, *bcd), std::int32_t{}), -2);
  EXPECT_EQ(as(conv(ftFloat, 0, *bcd), double{}), -2.75);
  auto i = Node(ftInteger, Raw<std::int32_t>(3));
  EXPECT_EQ(BCDToCurrency(as(conv(ftBCD, 2, *i), TBcd{})), 30000);
  // Ten days and 5 ms: the conversion to a date drops the part of a day.
  auto ts = Node(ftTimeStamp, Raw(10.0 * kMillisecondsPerDay + 5));
  EXPECT_EQ(as(conv(ftDate, 0, *ts), std::int32_t{}), 10);
  auto d = Node(ftDate, Raw<std::int32_t>(10));
  EXPECT_EQ(as(conv(ftTimeStamp, 0, *d), double{}), 10.0 * kMillisecondsPerDay);
  auto inf = Node(ftFloat, Raw(1e30));
  EXPECT_THROW(conv(ftInteger, 0, *inf), EConvertError);
}

// Random operands of every numeric type against the same arithmetic in C++.
TEST_F(OperatorEvalTest, DifferentialAgainstCppArithmetic) {
  // The fixed seed gives the same operands on each run, so a failure can be repeated.
  std::mt19937_64 rng(20240305);
  const std::uint8_t types[] = {ftSmallInt, ftInteger, ftWord, ftLargeInt, ftFloat};
  // Returns a node and, through ref, the same number as a long double. The reference is exact only
  // where long double has at least 64 bits of precision, because it must hold any 64-bit integer.
  auto make = [&](std::uint8_t t, long double& ref) {
    switch (t) {
      case ftSmallInt: { auto v = static_cast<std::int16_t>(rng()); ref = v; return Node(t, Raw(v)); }
      case ftWord: { auto v = static_cast<std::uint16_t>(rng()); ref = v; return Node(t, Raw(v)); }
      case ftInteger: { auto v = static_cast<std::int32_t>(rng()); ref = v; return Node(t, Raw(v)); }
      case ftLargeInt: { auto v = static_cast<std::int64_t>(rng()); ref = v; return Node(t, Raw(v)); }
      default: {
        // A 32-bit integer scaled down by up to 19 binary places is exact in a double, so the
        // reference starts without rounding error.
        double v = std::ldexp(static_cast<double>(static_cast<std::int32_t>(rng())), -int(rng() % 20));
        ref = v;
        return Node(t, Raw(v));
      }
    }
  };
  for (int round = 0; round < 400; ++round)
    for (std::uint8_t lt : types)
      for (std::uint8_t rt : types) {
        long double a, b;
        auto l = make(lt, a);
        auto r = make(rt, b);
        SCOPED_TRACE(::testing::Message() << int(lt) << " " << double(a) << " vs " << int(rt) << " " << double(b));
        EXPECT_EQ(Truth(ecEqual, *l, *r), a == b);
        EXPECT_EQ(Truth(ecNotEqual, *l, *r), a != b);
        EXPECT_EQ(Truth(ecLess, *l, *r), a < b);
        EXPECT_EQ(Truth(ecGreaterEqual, *l, *r), a >= b);
        const bool ints = IsIntegerKind(lt) && IsIntegerKind(rt);
        for (std::uint8_t code : {ecAdd, ecSubtract, ecMultiply, ecDivide}) {
          auto res = Eval(code, *l, *r);
          // Random words and small integers can be zero. The case is settled here, before the
          // reference code would divide by b.
          if (code == ecDivide && b == 0) {
            EXPECT_EQ(res->IsNull, 1);
            continue;
          }
          if (ints && code != ecDivide) {
            // The reference works in unsigned 64-bit integers because signed overflow is undefined
            // in C++, while unsigned arithmetic wraps. The result is then read in 64 bits if
            // either operand has that width, and otherwise cut to its low 32 bits.
            const auto ua = static_cast<std::uint64_t>(static_cast<std::int64_t>(a));
            const auto ub = static_cast<std::uint64_t>(static_cast<std::int64_t>(b));
            const std::uint64_t w = code == ecAdd ? ua + ub : code == ecSubtract ? ua - ub : ua * ub;
            if (lt == ftLargeInt || rt == ftLargeInt)
              EXPECT_EQ(ValueAs<std::int64_t>(*res), static_cast<std::int64_t>(w));
            else
              EXPECT_EQ(ValueAs<std::int32_t>(*res), static_cast<std::int32_t>(static_cast<std::uint32_t>(w)));
          } else {
            // Division of two integers also arrives here, since its result is a double. The
            // expected value is computed in long double and narrowed once at the end.
            const long double e = code == ecAdd ? a + b : code == ecSubtract ? a - b : code == ecMultiply ? a * b : a / b;
            EXPECT_EQ(ValueAs<double>(*res), static_cast<double>(e)) << int(code);
          }
        }
      }
}

// BCD values against 128-bit arithmetic on their money values.
TEST_F(OperatorEvalTest, DifferentialBcdAgainstMoneyArithmetic) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 2000; ++round) {
    // Raw values stay below about 2.2e10, so sums and differences fit in 64 bits. The product of
    // two raw values can reach about 4.6e19, which does not, hence the 128-bit type below.
    const Currency ma = static_cast<std::int32_t>(rng()) * 10LL, mb = static_cast<std::int32_t>(rng());
    auto l = Node(ftBCD, Bcd(ma, 4), 4), r = Node(ftBCD, Bcd(mb, 4), 4);
    EXPECT_EQ(Truth(ecLess, *l, *r), ma < mb);
    EXPECT_EQ(Truth(ecEqual, *l, *l), true);
    EXPECT_EQ(MoneyOf(*Eval(ecAdd, *l, *r)), ma + mb);
    EXPECT_EQ(MoneyOf(*Eval(ecSubtract, *l, *r)), ma - mb);
    const __int128 p = __int128(ma) * mb;
    // Multiplying two raw values scales by 10000 twice, so one factor is divided out, with halves
    // rounded away from zero. Division in C++ cuts toward zero and the remainder takes the sign of
    // p: for p = -15000, q is -1 and rem is -5000, and since 2 * 5000 >= 10000, q becomes -2.
    __int128 q = p / 10000, rem = p % 10000;
    if (2 * (rem < 0 ? -rem : rem) >= 10000) q += p < 0 ? -1 : 1;
    // Only products within the money range have a value to compare, as those beyond it raise an
    // error.
    if (q <= std::numeric_limits<Currency>::max() && q >= std::numeric_limits<Currency>::min()) {
      EXPECT_EQ(MoneyOf(*Eval(ecMultiply, *l, *r)), static_cast<Currency>(q));
    }
  }
}

}  // namespace
}  // namespace korvax::testing
