// Evaluation of single operators on values the evaluator has produced: the
// unary operators, comparisons, AND, OR, arithmetic, the partial-match
// comparison, and the conversion of a folded constant to the type of the
// value it is compared with.
//
// The result node already carries the result type, size and scale
// (SetOperatorResultType); each routine writes its Value and, where NULL can
// come out, its IsNull.  The engine's dialect: there is no third truth value
// (comparisons are true or false, NULL = NULL is true), NOT, AND and OR read
// only the operands' value bytes, NULL operands of arithmetic give NULL with
// zero value bytes (except in concatenation, where they are empty texts), and
// a zero divisor gives NULL.  Integer arithmetic wraps in its width; BCD
// arithmetic works on money values with 128-bit intermediates and raises
// EConvertError when a result leaves the money range.  Time arithmetic stays
// within the day: a time plus milliseconds wraps at midnight.
#pragma once

#include <cstdint>
#include <string>

#include "engine/library/exp_token.h"
#include "engine/library/sql_services.h"

namespace korvax {

// 16-bit boolean: 0 and 1 stay, any other value becomes 1.
std::int16_t NormalizeBoolean(std::int16_t value) noexcept;

void EvaluateUnaryOperator(std::uint8_t code, const TExpToken& operand, TExpToken& result);
// Only the low 7 bits of code are looked at.
void BinaryOperatorEvaluator(std::uint8_t code, const TExpToken& left, const TExpToken& right,
                             LanguageId language, SortId sort, TExpToken& result);
// Partial-match '=' (3) or '<>' (4) of two texts over the first
// partialLength characters (0: the whole texts).
void EvaluatePartialCompare(std::uint8_t code, std::int32_t partialLength, bool ignoreCase,
                            const TExpToken& left, const TExpToken& right, TExpToken& result,
                            LanguageId language, SortId sort);
// Keys for '=' between values of two types: for a pair of types with
// HasEqualityKey, two values that are not NULL compare equal (as
// BinaryOperatorEvaluator answers '=') exactly when EqualityKey gives both
// the same key.  EqualityKey answers false for a value that equals none of
// the other type's values (a NaN) and for a type without keys; texts take
// language and sort.
bool HasEqualityKey(std::uint8_t leftType, std::uint8_t rightType);
bool EqualityKey(const TExpToken& value, LanguageId language, SortId sort, std::string& key);
// The value of a key of an integer kind's value; false for any other key.
bool IntegerOfEqualityKey(const std::string& key, std::int64_t& value);

// How a constant that is not NULL meets the values of a type under '=':
// Key, the key (as EqualityKey gives the type's values) of the values equal
// to it; None, no value of the type equals it; Unkeyed, no key tells (the
// values are to be compared one by one).
enum class TEqualityMatch { Key, None, Unkeyed };
TEqualityMatch MatchingKey(std::uint8_t type, const TExpToken& constant, LanguageId language, SortId sort,
                           std::string& key);

// Converts sourceValue (in the form of source.DataType) to target.DataType at
// target.Scale into out (at least 34 bytes; sourceValue has 34 readable).  Pairs without a rule leave out
// as it was.  Raises EConvertError for a float outside the range of an
// integer target and for a value outside the money range.
void ConvertConstantValue(const TExpToken& source, const std::uint8_t* sourceValue,
                          const TExpToken& target, std::uint8_t* out);

// The answer of comparison code (ecEqual to ecLessEqual) for two values of
// one kind; false for any other code.
template <class T>
bool TestComparison(std::uint8_t code, T a, T b) {
  switch (code) {
    case ecEqual: return a == b;
    case ecNotEqual: return a != b;
    case ecGreater: return a > b;
    case ecLess: return a < b;
    case ecGreaterEqual: return a >= b;
    case ecLessEqual: return a <= b;
    default: return false;
  }
}

// The same for a three-way comparison result (-1, 0 or 1).
inline bool TestCompareResult(std::uint8_t code, int c) {
  switch (code) {
    case ecEqual: return c == 0;
    case ecNotEqual: return c != 0;
    case ecGreater: return c == 1;
    case ecLess: return c == -1;
    case ecGreaterEqual: return c == 1 || c == 0;
    case ecLessEqual: return c == -1 || c == 0;
    default: return false;
  }
}

}  // namespace korvax
