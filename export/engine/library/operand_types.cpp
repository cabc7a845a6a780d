// Operand type rules of the expression language.
#include "engine/library/operand_types.h"

#include <algorithm>

#include "engine/library/exp_token.h"
#include "engine/errors/field_types.h"

namespace korvax {

namespace {

// Answers typing questions about operators and casts from type and sub-type codes alone.
// Acceptance and result typing are separate steps: the result functions do not repeat the
// acceptance test, so a caller must ask IsOperandTypeAllowed first. SetOperatorResultType joins
// the two binary result functions and writes their answers, with a matching size and scale, into
// the node that the evaluator later fills. The binary rules drop the top bit of the operator code
// with the mask below, while the unary rules compare the code as given.
constexpr std::uint8_t kCodeMask = 0x7F;

// The range test needs the comparison codes to stay contiguous, with ecEqual first and ecLessEqual
// last.
bool IsComparison(std::uint8_t code) { return code >= ecEqual && code <= ecLessEqual; }

// Unlike IsTextType this ignores the sub-type, so a blob that is not a memo counts too.
bool IsStringOrBlob(std::uint8_t type) { return type == ftString || type == ftBlob; }

}  // namespace

bool IsTextType(std::uint8_t type, std::uint8_t subType) {
  return type == ftString || (type == ftBlob && subType == fstMemo);
}

bool IsNumericType(std::uint8_t type) {
  switch (type) {
    case ftSmallInt:
    case ftInteger:
    case ftFloat:
    case ftBCD:
    case ftWord:
    case ftLargeInt:
      return true;
    default:
      return false;
  }
}

bool IsIntegerKind(std::uint8_t type) {
  return type == ftSmallInt || type == ftInteger || type == ftWord || type == ftLargeInt;
}

bool IsDateLikeType(std::uint8_t type) {
  return type == ftDate || type == ftTime || type == ftTimeStamp;
}

// The left type picks the row and the first matching row decides, so the rules are not symmetric:
// date minus integer is accepted, integer minus date is refused.
bool IsOperandTypeAllowed(std::uint8_t code, std::uint8_t lt, std::uint8_t ls, std::uint8_t rt,
                          std::uint8_t rs) {
  code &= kCodeMask;
  const bool rightNull = rt == ftUnknown;
  // Tested before the rows, so a NULL literal on the left is refused even when the right operand
  // is also NULL.
  if (lt == ftUnknown) return false;

  if (IsComparison(code)) {
    // Relies on equality and inequality having lower codes than ecGreater.
    const bool ordering = code >= ecGreater;
    // Must come before the plain blob test: a memo blob is text and may meet a string, while other
    // blobs can only be compared with NULL.
    if (IsTextType(lt, ls)) return rightNull || IsTextType(rt, rs);
    if (lt == ftBlob) return rightNull;
    if (lt == ftDate || lt == ftTimeStamp) return rightNull || rt == ftDate || rt == ftTimeStamp;
    if (lt == ftTime) return rightNull || rt == ftTime;
    // The ordering test stands outside the NULL alternative, so a boolean is refused with an
    // ordering operator even against NULL.
    if (lt == ftBoolean) return !ordering && (rightNull || rt == ftBoolean);
    if (lt == ftBytes) return !ordering && (rightNull || rt == ftBytes);
    if (IsNumericType(lt)) return rightNull || IsNumericType(rt);
    return false;
  }

  switch (code) {
    case ecAnd:
    case ecOr:
      return lt == ftBoolean && (rightNull || rt == ftBoolean);
    case ecAdd:
      if (IsTextType(lt, ls)) return rightNull || IsTextType(rt, rs);
      if (lt == ftBlob) return rightNull;
      if (IsDateLikeType(lt)) return rightNull || IsIntegerKind(rt);
      // Integers may stand on either side of a date-like value in an addition. Float and BCD have
      // the narrower row below, so 2.5 + date is refused.
      if (IsIntegerKind(lt)) return rightNull || IsNumericType(rt) || IsDateLikeType(rt);
      if (lt == ftFloat || lt == ftBCD) return rightNull || IsNumericType(rt);
      return false;
    case ecSubtract:
      if (lt == ftDate) return rightNull || rt == ftDate || IsIntegerKind(rt);
      if (lt == ftTime) return rightNull || rt == ftTime || IsIntegerKind(rt);
      // A timestamp may lose a date, a time or another timestamp; the date and time rows above
      // accept only their own type or an integer.
      if (lt == ftTimeStamp) return rightNull || IsDateLikeType(rt) || IsIntegerKind(rt);
      if (IsNumericType(lt)) return rightNull || IsNumericType(rt);
      return false;
    case ecMultiply:
    case ecDivide:
      return IsNumericType(lt) && (rightNull || IsNumericType(rt));
    default:
      return false;
  }
}

std::uint8_t OperatorResultType(std::uint8_t code, std::uint8_t lt, std::uint8_t rt) {
  code &= kCodeMask;
  // Decided before the NULL test below, so a comparison with NULL is still typed boolean.
  if (IsComparison(code) || code == ecAnd || code == ecOr) return ftBoolean;
  if (code < ecAdd || code > ecDivide) return ftUnknown;
  if (lt == ftUnknown || rt == ftUnknown) return ftUnknown;

  // Only string + string stays a string; one blob on either side makes the result a blob.
  if (code == ecAdd && IsStringOrBlob(lt) && IsStringOrBlob(rt))
    return lt == ftString && rt == ftString ? ftString : ftBlob;

  if (IsNumericType(lt) && IsNumericType(rt)) {
    if (code == ecDivide) {
      // Division stays BCD when one side is BCD and the other is BCD or an integer kind. Other
      // numeric pairs give float, so integer 7 / 2 is typed to hold 3.5.
      const bool bcdPair = (lt == ftBCD && (rt == ftBCD || IsIntegerKind(rt))) ||
                           (rt == ftBCD && IsIntegerKind(lt));
      return bcdPair ? ftBCD : ftFloat;
    }
    // The order of these tests is the widening order: float wins over BCD, BCD over large integer.
    // Two small integers reach the last line and widen to ftInteger, which is why the evaluator
    // stores 32 bits for them.
    if (lt == ftFloat || rt == ftFloat) return ftFloat;
    if (lt == ftBCD || rt == ftBCD) return ftBCD;
    if (lt == ftLargeInt || rt == ftLargeInt) return ftLargeInt;
    return ftInteger;
  }

  if (code == ecAdd) {
    // The result keeps the date-like type, whichever side of an addition it came from.
    if (IsDateLikeType(lt) && IsIntegerKind(rt)) return lt;
    if (IsIntegerKind(lt) && IsDateLikeType(rt)) return rt;
    return ftUnknown;
  }
  if (code == ecSubtract) {
    if (IsDateLikeType(lt) && IsIntegerKind(rt)) return lt;
    if (lt == ftDate && rt == ftDate) return ftInteger;
    if (lt == ftTime && rt == ftTime) return ftInteger;
    // The evaluator stores these differences as 32-bit whole numbers, while two timestamps give a
    // double. The types here and the widths stored in DateArithmetic must change together.
    if (lt == ftTimeStamp && (rt == ftDate || rt == ftTime)) return ftInteger;
    if (lt == ftTimeStamp && rt == ftTimeStamp) return ftFloat;
  }
  return ftUnknown;
}

std::uint8_t OperatorResultSubType(std::uint8_t code, std::uint8_t lt, std::uint8_t ls,
                                   std::uint8_t rt, std::uint8_t rs) {
  code &= kCodeMask;
  // Matches the blob result of a concatenation; with a blob on the left the right operand is not
  // looked at.
  if (code == ecAdd && ((lt == ftString && rt == ftBlob) || lt == ftBlob)) return fstMemo;
  if (code >= ecAdd && code <= ecDivide) {
    // A money left operand passes its sub-type through all four operators. A money right operand
    // does so only for addition and multiplication, so 5 * money is money but 5 - money is not.
    if (ls == fstMoney && IsNumericType(rt)) return fstMoney;
    if ((code == ecAdd || code == ecMultiply) && ls == fstNone && rs == fstMoney) return fstMoney;
  }
  return fstNone;
}

void SetOperatorResultType(TExpToken& node) { SetOperatorResultType(node, node.Left, node.Right); }

void SetOperatorResultType(TExpToken& node, const TExpToken* left, const TExpToken* right) {
  // An absent operand becomes type 0 with size 0, which the rules above treat as the NULL literal.
  const std::uint8_t lt = left ? left->DataType : 0, ls = left ? left->SubType : 0;
  const std::uint8_t rt = right ? right->DataType : 0, rs = right ? right->SubType : 0;
  const std::int32_t lsize = left ? left->DataSize() : 0, rsize = right ? right->DataSize() : 0;
  node.DataType = OperatorResultType(node.Code, lt, rt);
  node.SubType = OperatorResultSubType(node.Code, lt, ls, rt, rs);
  // Handled apart from the switch because the size depends on both operands. Each size counts a
  // terminating zero and the result needs one, so sizes 11 and 21 give 31. The early return keeps
  // a blob result from getting the fixed 8 bytes below.
  if ((node.Code & kCodeMask) == ecAdd && IsStringOrBlob(lt) && IsStringOrBlob(rt)) {
    node.SetDataSize(lsize + rsize - 1);
    node.Scale = 0;
    return;
  }
  switch (node.DataType) {
    case ftDate:
    case ftInteger:
    case ftTime:
    case ftUInt32:
      node.SetDataSize(4);
      break;
    case ftBlob:
    case ftFloat:
    case ftTimeStamp:
    case ftLargeInt:
      node.SetDataSize(8);
      break;
    case ftBoolean:
    case ftSmallInt:
    case ftWord:
      node.SetDataSize(2);
      break;
    case ftBCD:
      node.SetDataSize(kBCDPhysicalSize);
      // Scales 2 and 4 give 4. The return skips the reset to 0 at the end, and the evaluator reads
      // this scale back when it stores the BCD result.
      node.Scale = std::max(left ? left->Scale : 0, right ? right->Scale : 0);
      return;
    case ftTenByte:
      node.SetDataSize(10);
      break;
    case ftString:
      node.SetDataSize(std::max(lsize, rsize));
      break;
    default:
      return;  // no type: size and scale stay
  }
  node.Scale = 0;
}

// Type 0 is accepted for the sign operators, unlike on the left of a binary operator, but not for
// NOT.
bool IsUnaryOperandTypeAllowed(std::uint8_t code, std::uint8_t type) {
  switch (code) {
    case ecNot:
      return type == ftBoolean;
    case ecUnaryPlus:
      // A word may take a plus sign but not a minus; the other types share the table below through
      // the fallthrough.
      if (type == ftWord) return true;
      [[fallthrough]];
    case ecNegate:
      switch (type) {
        case ftUnknown:
        case ftDate:
        case ftSmallInt:
        case ftInteger:
        case ftFloat:
        case ftBCD:
        case ftTime:
        case ftTimeStamp:
        case ftLargeInt:
          return true;
        default:
          return false;
      }
    default:
      return false;
  }
}

std::uint8_t UnaryResultType(std::uint8_t code, std::uint8_t type) {
  return code == ecNot ? static_cast<std::uint8_t>(ftBoolean) : type;
}

// A sign keeps the sub-type, so negated money is still money.
std::uint8_t UnaryResultSubType(std::uint8_t code, std::uint8_t subType) {
  return code == ecNot ? static_cast<std::uint8_t>(fstNone) : subType;
}

bool IsCastTypeAllowed(std::uint8_t target, std::uint8_t source) {
  auto any = [source](std::initializer_list<std::uint8_t> types) {
    return std::find(types.begin(), types.end(), source) != types.end();
  };
  switch (target) {
    case ftString:
    case ftBlob:
    case ftBytes:
    case ftVarBytes:
      return true;
    case ftDate:
      // A date can come from a timestamp but not from a time, and the time row likewise leaves out
      // dates.
      return any({ftString, ftDate, ftBytes, ftTimeStamp, ftVarBytes});
    case ftTime:
      return any({ftString, ftBytes, ftTime, ftTimeStamp, ftVarBytes});
    case ftTimeStamp:
      return any({ftString, ftDate, ftBytes, ftTime, ftTimeStamp, ftVarBytes});
    case ftBoolean:
      // Integers, large integers and BCD values have no conversion to a
      // boolean, so they are refused here rather than cast to false.
      return any({ftString, ftBoolean, ftSmallInt, ftBytes, ftWord, ftVarBytes});
    case ftSmallInt:
    case ftWord:
      // Small integer and word accept a boolean source; the wider numeric targets below do not.
      return any({ftString, ftBoolean, ftSmallInt, ftInteger, ftFloat, ftBCD, ftBytes, ftWord,
                  ftVarBytes, ftLargeInt});
    case ftInteger:
    case ftFloat:
    case ftBCD:
    case ftLargeInt:
      return any({ftString, ftSmallInt, ftInteger, ftFloat, ftBCD, ftBytes, ftWord, ftVarBytes,
                  ftLargeInt});
    default:
      return false;
  }
}

}  // namespace korvax
