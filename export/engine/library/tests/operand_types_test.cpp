// Operand type rules: accepted pairs, result types, sub-types, sizes, casts.
#include <gtest/gtest.h>

#include "engine/library/exp_token.h"
#include "engine/library/operand_types.h"
#include "engine/errors/field_types.h"

namespace korvax {
namespace {

constexpr std::uint8_t kAllTypes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
// The two-operand codes that the property tests below run against every type. The unary codes are
// left out because they have their own predicate and test.
constexpr std::uint8_t kBinaryCodes[] = {ecEqual,  ecNotEqual, ecGreater, ecLess,     ecGreaterEqual,
                                         ecLessEqual, ecAnd,   ecOr,      ecAdd,      ecSubtract,
                                         ecMultiply,  ecDivide};

// One row of the pair table: operator code, then type and sub-type of the left operand, then the
// same for the right. The rows are filled by position, so a new field must go at the end or every
// row has to change.
struct PairCase {
  std::uint8_t code, lt, ls, rt, rs;
  bool allowed;
  std::uint8_t result;  // checked when allowed
};

TEST(OperandTypes, AcceptedPairsAndResultTypes) {
  // Operand order matters in these rows. A date minus an integer is a date, but an integer minus a
  // date is refused. Several rows differ from a neighbour in one field to mark a border, such as a
  // binary blob that cannot be compared with a string but can be compared with the NULL literal.
  const PairCase cases[] = {
      {ecEqual, ftString, 0, ftBlob, fstMemo, true, ftBoolean},
      {ecEqual, ftBlob, fstBinary, ftString, 0, false, 0},
      {ecEqual, ftBlob, fstBinary, ftUnknown, 0, true, ftBoolean},
      {ecEqual, ftDate, 0, ftTimeStamp, 0, true, ftBoolean},
      {ecEqual, ftDate, 0, ftTime, 0, false, 0},
      {ecEqual, ftTime, 0, ftTime, 0, true, ftBoolean},
      {ecEqual, ftBoolean, 0, ftBoolean, 0, true, ftBoolean},
      {ecGreater, ftBoolean, 0, ftBoolean, 0, false, 0},
      {ecEqual, ftBytes, 0, ftBytes, 0, true, ftBoolean},
      {ecLess, ftBytes, 0, ftBytes, 0, false, 0},
      {ecEqual, ftSmallInt, 0, ftBCD, 0, true, ftBoolean},
      {ecEqual, ftInteger, 0, ftString, 0, false, 0},
      {ecLessEqual, ftString, 0, ftUnknown, 0, true, ftBoolean},
      {ecAnd, ftBoolean, 0, ftBoolean, 0, true, ftBoolean},
      {ecOr, ftBoolean, 0, ftUnknown, 0, true, ftBoolean},
      {ecAnd, ftInteger, 0, ftBoolean, 0, false, 0},
      // concatenation
      {ecAdd, ftString, 0, ftString, 0, true, ftString},
      {ecAdd, ftString, 0, ftBlob, fstMemo, true, ftBlob},
      {ecAdd, ftBlob, fstMemo, ftString, 0, true, ftBlob},
      {ecAdd, ftBlob, fstGraphic, ftString, 0, false, 0},
      // numeric widening
      {ecAdd, ftSmallInt, 0, ftSmallInt, 0, true, ftInteger},
      {ecAdd, ftWord, 0, ftSmallInt, 0, true, ftInteger},
      {ecMultiply, ftInteger, 0, ftLargeInt, 0, true, ftLargeInt},
      {ecSubtract, ftLargeInt, 0, ftWord, 0, true, ftLargeInt},
      {ecAdd, ftSmallInt, 0, ftFloat, 0, true, ftFloat},
      {ecAdd, ftBCD, 0, ftFloat, 0, true, ftFloat},
      {ecAdd, ftBCD, 0, ftLargeInt, 0, true, ftBCD},
      {ecMultiply, ftWord, 0, ftBCD, 0, true, ftBCD},
      {ecDivide, ftInteger, 0, ftInteger, 0, true, ftFloat},
      {ecDivide, ftBCD, 0, ftInteger, 0, true, ftBCD},
      {ecDivide, ftSmallInt, 0, ftBCD, 0, true, ftBCD},
      {ecDivide, ftBCD, 0, ftFloat, 0, true, ftFloat},
      {ecDivide, ftBCD, 0, ftBCD, 0, true, ftBCD},
      // date-like arithmetic
      {ecAdd, ftDate, 0, ftInteger, 0, true, ftDate},
      {ecAdd, ftSmallInt, 0, ftTime, 0, true, ftTime},
      {ecAdd, ftTimeStamp, 0, ftLargeInt, 0, true, ftTimeStamp},
      {ecAdd, ftDate, 0, ftFloat, 0, false, 0},
      {ecAdd, ftFloat, 0, ftDate, 0, false, 0},
      {ecSubtract, ftDate, 0, ftDate, 0, true, ftInteger},
      {ecSubtract, ftDate, 0, ftTimeStamp, 0, false, 0},
      {ecSubtract, ftDate, 0, ftWord, 0, true, ftDate},
      {ecSubtract, ftTime, 0, ftTime, 0, true, ftInteger},
      {ecSubtract, ftTime, 0, ftInteger, 0, true, ftTime},
      {ecSubtract, ftTimeStamp, 0, ftDate, 0, true, ftInteger},
      {ecSubtract, ftTimeStamp, 0, ftTime, 0, true, ftInteger},
      {ecSubtract, ftTimeStamp, 0, ftTimeStamp, 0, true, ftFloat},
      {ecSubtract, ftTimeStamp, 0, ftInteger, 0, true, ftTimeStamp},
      {ecSubtract, ftInteger, 0, ftDate, 0, false, 0},
      {ecMultiply, ftDate, 0, ftInteger, 0, false, 0},
      // an accepted arithmetic pair with the NULL literal has no type
      {ecAdd, ftInteger, 0, ftUnknown, 0, true, ftUnknown},
      {ecAdd, ftString, 0, ftUnknown, 0, true, ftUnknown},
  };
  for (const PairCase& c : cases) {
    // The codes are widened to int because a stream would print std::uint8_t values as characters.
    SCOPED_TRACE(testing::Message() << "code " << int(c.code) << " " << int(c.lt) << "/" << int(c.ls)
                                    << " with " << int(c.rt) << "/" << int(c.rs));
    EXPECT_EQ(IsOperandTypeAllowed(c.code, c.lt, c.ls, c.rt, c.rs), c.allowed);
    // A refused pair has no meaningful result type, so its row holds a 0 that is never compared.
    if (c.allowed) {
      EXPECT_EQ(OperatorResultType(c.code, c.lt, c.rt), c.result);
    }
    // Only the low 7 bits of the code count.
    EXPECT_EQ(IsOperandTypeAllowed(c.code | 0x80, c.lt, c.ls, c.rt, c.rs), c.allowed);
  }
}

TEST(OperandTypes, NullLiteralOnTheRightOfEveryRowAndTheLeftOfNone) {
  // The expected answer is derived from the predicate itself: NULL must be accepted on the right
  // as soon as some type in the list is accepted there for the same code and left type. A new row
  // in the rules is therefore covered without editing this test.
  for (std::uint8_t code : kBinaryCodes)
    for (std::uint8_t lt : kAllTypes) {
      // Blobs are tried as memos, since the sub-type decides the outcome: the pair table accepts a
      // memo beside a string and refuses binary and graphic blobs.
      const std::uint8_t ls = lt == ftBlob ? fstMemo : 0;
      bool rowExists = false;
      for (std::uint8_t rt : kAllTypes)
        rowExists = rowExists || IsOperandTypeAllowed(code, lt, ls, rt, rt == ftBlob ? fstMemo : 0);
      EXPECT_EQ(IsOperandTypeAllowed(code, lt, ls, ftUnknown, 0), rowExists)
          << "code " << int(code) << " left " << int(lt);
      // Here the roles are swapped: the loop type moves to the right and the NULL literal takes
      // the left side, where no operator accepts it.
      EXPECT_FALSE(IsOperandTypeAllowed(code, ftUnknown, 0, lt, ls));
    }
}

TEST(OperandTypes, TypesWithoutOperatorsAreRefusedOnEitherSide) {
  for (std::uint8_t odd : {13, 14, 15, 16, 17, 19})
    for (std::uint8_t code : kBinaryCodes)
      for (std::uint8_t other : kAllTypes) {
        // The odd type is tried on the left first and then on the right, because the rules depend
        // on the side and one refusal does not imply the other.
        EXPECT_FALSE(IsOperandTypeAllowed(code, odd, 0, other, 0)) << int(odd) << " " << int(code);
        if (other != 0) {
          EXPECT_FALSE(IsOperandTypeAllowed(code, other, 0, odd, 0)) << int(odd) << " " << int(code);
        }
      }
}

TEST(OperandTypes, ResultSubTypes) {
  EXPECT_EQ(OperatorResultSubType(ecAdd, ftString, 0, ftBlob, fstMemo), fstMemo);
  EXPECT_EQ(OperatorResultSubType(ecAdd, ftBlob, fstMemo, ftString, 0), fstMemo);
  EXPECT_EQ(OperatorResultSubType(ecAdd, ftString, 0, ftString, 0), fstNone);
  // Money on the left survives addition and division. On the right it survives multiplication but
  // not subtraction or division: three times a price is a price, while a number divided by a price
  // is not.
  EXPECT_EQ(OperatorResultSubType(ecAdd, ftFloat, fstMoney, ftInteger, 0), fstMoney);
  EXPECT_EQ(OperatorResultSubType(ecDivide, ftFloat, fstMoney, ftInteger, 0), fstMoney);
  EXPECT_EQ(OperatorResultSubType(ecMultiply, ftInteger, 0, ftFloat, fstMoney), fstMoney);
  EXPECT_EQ(OperatorResultSubType(ecSubtract, ftInteger, 0, ftFloat, fstMoney), fstNone);
  EXPECT_EQ(OperatorResultSubType(ecDivide, ftInteger, 0, ftFloat, fstMoney), fstNone);
  EXPECT_EQ(OperatorResultSubType(ecEqual, ftFloat, fstMoney, ftFloat, fstMoney), fstNone);
}

TEST(OperandTypes, SetOperatorResultTypeSizesTheNode) {
  // Each row gives type, sub-type, size and scale for the left operand, the same for the right,
  // and then the four values expected on the node. String sizes include the terminator: 11 and 21
  // hold 10 and 20 characters, so the sum needs 30 plus one terminator, 31. A memo's size has
  // none, so 11 with 8 gives 10 + 8 = 18. For BCD the larger scale wins, even in a product: 2 and
  // 4 give 4, not 6.
  struct Case {
    std::uint8_t code, lt, ls;
    std::int32_t lsize;
    std::uint8_t lscale, rt, rs;
    std::int32_t rsize;
    std::uint8_t rscale;
    std::uint8_t type, sub;
    std::int32_t size;
    std::uint8_t scale;
  } cases[] = {
      {ecAdd, ftString, 0, 11, 0, ftString, 0, 21, 0, ftString, 0, 31, 0},
      {ecAdd, ftString, 0, 11, 0, ftBlob, fstMemo, 8, 0, ftBlob, fstMemo, 18, 0},
      {ecEqual, ftString, 0, 11, 0, ftString, 0, 21, 0, ftBoolean, 0, 2, 0},
      {ecAdd, ftSmallInt, 0, 2, 0, ftSmallInt, 0, 2, 0, ftInteger, 0, 4, 0},
      {ecAdd, ftInteger, 0, 4, 0, ftLargeInt, 0, 8, 0, ftLargeInt, 0, 8, 0},
      {ecMultiply, ftBCD, 0, 34, 2, ftBCD, 0, 34, 4, ftBCD, 0, 34, 4},
      {ecAdd, ftBCD, 0, 34, 3, ftInteger, 0, 4, 0, ftBCD, 0, 34, 3},
      {ecSubtract, ftTimeStamp, 0, 8, 0, ftDate, 0, 4, 0, ftInteger, 0, 4, 0},
      {ecAdd, ftFloat, fstMoney, 8, 0, ftInteger, 0, 4, 0, ftFloat, fstMoney, 8, 0},
  };
  for (const Case& c : cases) {
    TExpToken node, l, r;
    node.Code = c.code;
    l.DataType = c.lt, l.SubType = c.ls, l.Scale = c.lscale, l.SetDataSize(c.lsize);
    r.DataType = c.rt, r.SubType = c.rs, r.Scale = c.rscale, r.SetDataSize(c.rsize);
    // The one-argument form finds its operands through these links, so both must be set before the
    // call.
    node.Left = &l;
    node.Right = &r;
    SetOperatorResultType(node);
    EXPECT_EQ(node.DataType, c.type);
    EXPECT_EQ(node.SubType, c.sub);
    EXPECT_EQ(node.DataSize(), c.size);
    EXPECT_EQ(node.Scale, c.scale);
    // The operands are locals declared after node and are destroyed before it. Clearing the links
    // keeps node from holding dangling pointers when its own turn comes.
    node.Left = node.Right = nullptr;
  }
}

TEST(OperandTypes, UnaryOperators) {
  for (std::uint8_t t : kAllTypes) {
    // NOT takes a boolean and nothing else, so even the NULL literal is refused.
    EXPECT_EQ(IsUnaryOperandTypeAllowed(ecNot, t), t == ftBoolean);
    // Word is missing from the list because it is unsigned and has no negative values. Unary plus
    // changes nothing and so accepts it as well.
    const bool minus = t == 0 || t == ftDate || t == ftSmallInt || t == ftInteger || t == ftFloat ||
                       t == ftBCD || t == ftTime || t == ftTimeStamp || t == ftLargeInt;
    EXPECT_EQ(IsUnaryOperandTypeAllowed(ecNegate, t), minus) << int(t);
    EXPECT_EQ(IsUnaryOperandTypeAllowed(ecUnaryPlus, t), minus || t == ftWord) << int(t);
  }
  EXPECT_EQ(UnaryResultType(ecNot, ftBoolean), ftBoolean);
  EXPECT_EQ(UnaryResultType(ecNegate, ftBCD), ftBCD);
  // Negated money is still money, whereas NOT drops whatever sub-type it is given.
  EXPECT_EQ(UnaryResultSubType(ecNegate, fstMoney), fstMoney);
  EXPECT_EQ(UnaryResultSubType(ecNot, 5), fstNone);
}

TEST(OperandTypes, CastTableAgreesWithTheValueConversions) {
  // Numbers other than small integers and words have no boolean form.
  EXPECT_FALSE(IsCastTypeAllowed(ftBoolean, ftInteger));
  EXPECT_FALSE(IsCastTypeAllowed(ftBoolean, ftLargeInt));
  EXPECT_FALSE(IsCastTypeAllowed(ftBoolean, ftBCD));
  EXPECT_FALSE(IsCastTypeAllowed(ftBoolean, ftFloat));
  EXPECT_TRUE(IsCastTypeAllowed(ftBoolean, ftSmallInt));
  EXPECT_TRUE(IsCastTypeAllowed(ftBoolean, ftString));
  // Small integers and booleans are accepted in both argument orders, while the 32-bit integer is
  // refused in both.
  EXPECT_TRUE(IsCastTypeAllowed(ftSmallInt, ftBoolean));
  EXPECT_FALSE(IsCastTypeAllowed(ftInteger, ftBoolean));
  EXPECT_FALSE(IsCastTypeAllowed(ftDate, ftInteger));
  EXPECT_FALSE(IsCastTypeAllowed(ftDate, ftTime));
  EXPECT_TRUE(IsCastTypeAllowed(ftTimeStamp, ftTime));
  // As first argument, string and blob accept every type code in the list, including those that no
  // operator takes, and ftUInt32 accepts none of them.
  for (std::uint8_t t : kAllTypes) {
    EXPECT_TRUE(IsCastTypeAllowed(ftString, t));
    EXPECT_TRUE(IsCastTypeAllowed(ftBlob, t));
    EXPECT_FALSE(IsCastTypeAllowed(ftUInt32, t));
  }
}

}  // namespace
}  // namespace korvax
