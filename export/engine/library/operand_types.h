// Operand type rules of the expression language: which operand types each
// operator accepts, the type, sub-type, size and scale of its result, and
// which value types a CAST accepts.  Pure functions over type codes (and, for
// SetOperatorResultType, the two operand nodes); they keep no state.
//
// Type 0 is "no type": the NULL literal's, and that of an arithmetic result
// whose operand is the NULL literal.  A NULL literal is accepted on the right
// of every operator row and on the left of none.
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/errors/field_types.h"

namespace korvax {

class TExpToken;

// Type groups.
// Text: a string, or a blob with the memo sub-type.
bool IsTextType(std::uint8_t type, std::uint8_t subType);
// Small integer, integer, float, BCD, word, large integer.
bool IsNumericType(std::uint8_t type);
// Small integer, integer, word, large integer.
bool IsIntegerKind(std::uint8_t type);
// Date, time, timestamp.
bool IsDateLikeType(std::uint8_t type);

// An integer of its type widened to 64 bits: 16-bit signed or unsigned,
// 64-bit, anything else 32-bit.  read(T{}) gives the value as a T, however
// the caller reads (and guards) its bytes.
template <class Read>
std::int64_t IntegerOfType(std::uint8_t type, Read&& read) {
  switch (type) {
    case ftSmallInt: return read(std::int16_t{});
    case ftWord: return read(std::uint16_t{});
    case ftLargeInt: return read(std::int64_t{});
    default: return read(std::int32_t{});
  }
}

// The same read from stored bytes, which must hold the type's width.
inline std::int64_t StoredIntegerOfType(std::uint8_t type, const std::uint8_t* bytes) {
  return IntegerOfType(type, [bytes](auto zero) {
    decltype(zero) v;
    std::memcpy(&v, bytes, sizeof v);
    return v;
  });
}

// Only the low 7 bits of an operator code are looked at by the three binary
// rule functions.
bool IsOperandTypeAllowed(std::uint8_t code, std::uint8_t leftType, std::uint8_t leftSubType,
                          std::uint8_t rightType, std::uint8_t rightSubType);
// Result type of an accepted pair; 0 for a pair without one (and for an
// arithmetic pair with a NULL operand).  Comparisons, AND and OR give boolean.
std::uint8_t OperatorResultType(std::uint8_t code, std::uint8_t leftType, std::uint8_t rightType);
std::uint8_t OperatorResultSubType(std::uint8_t code, std::uint8_t leftType,
                                   std::uint8_t leftSubType, std::uint8_t rightType,
                                   std::uint8_t rightSubType);
// Types a binary node from its Left and Right (absent operands count as the
// NULL literal): DataType, SubType, DataSize and Scale.
void SetOperatorResultType(TExpToken& node);
// The same from operands given apart from the node's links.
void SetOperatorResultType(TExpToken& node, const TExpToken* left, const TExpToken* right);

bool IsUnaryOperandTypeAllowed(std::uint8_t code, std::uint8_t type);
std::uint8_t UnaryResultType(std::uint8_t code, std::uint8_t type);
std::uint8_t UnaryResultSubType(std::uint8_t code, std::uint8_t subType);

// Whether a value of the source type may be cast to the target type.  The
// table agrees with the value conversions: every accepted pair is one that
// the conversions (or the blob copy) can carry out, so a cast is either
// refused when it is typed or converts.  A source of type 0 (the NULL
// literal) is not in the table; the type checker lets it through because a
// NULL converts to NULL.
bool IsCastTypeAllowed(std::uint8_t targetType, std::uint8_t sourceType);

}  // namespace korvax
