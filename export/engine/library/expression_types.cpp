// Type checking of parsed expression trees.
#include "engine/library/expression_types.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/library/conversions.h"
#include "engine/library/operand_types.h"
#include "engine/errors/field_types.h"

namespace korvax {

namespace {

// What one type-check call carries through the walk: how its errors are labelled, whose tree it is
// and how columns are looked up. The string views are not copies, so the caller's strings have to
// outlive the walk.
struct TypeContext {
  EngineErrorCode errorCode;
  std::string_view database;
  std::string_view table;
  std::string_view clause;
  TEngineObject* owner;
  ColumnResolver resolver;
};

// Being noreturn is part of the contract: the checks below dereference operands right after a
// failed test has called this. A long message is cut to kMaxErrorContextLength before it is
// raised.
[[noreturn]] void Reject(EngineErrorCode code, std::string_view database, std::string_view table,
                         const std::string& message) {
  RaiseEngineError(code, {}, {}, database, table, {}, {},
                   std::string_view(message).substr(0, kMaxErrorContextLength));
}

[[noreturn]] void Reject(const TypeContext& c, const std::string& message) {
  Reject(c.errorCode, c.database, c.table, message);
}

std::string In(const TypeContext& c) { return " in " + std::string(c.clause); }

// Text of a string value held in a node, never beyond its buffer.
std::string StringValue(const TExpToken& node) {
  // A node without a buffer reads as an empty string. Otherwise the text ends at its NUL or at the
  // buffer's capacity, whichever comes first, so a value that fills its buffer without a
  // terminator is still read within bounds.
  if (!node.Value()) return {};
  const std::size_t limit = static_cast<std::size_t>(node.ValueCapacity());
  const char* v = reinterpret_cast<const char*>(node.Value());
  return std::string(v, strnlen(v, limit));
}

bool IsTextNode(const TExpToken* n) { return n && IsTextType(n->DataType, n->SubType); }

// Accepts only a non-NULL constant of type ftInteger that has a value buffer. A null node gives
// false, which lets callers treat a missing argument and a wrong one alike. On false, value is
// left as it was.
bool ReadIntegerConstant(const TExpToken* n, std::int32_t& value) {
  if (!n || n->Kind != ekConstant || n->DataType != ftInteger || n->IsNull || !n->Value())
    return false;
  std::memcpy(&value, n->Value(), 4);
  return true;
}

// Undoes the binding made in Resolve when a string constant was taken for a column name. The Saved
// fields are filled there just before the lookup, so this is only meaningful for a node whose
// FromStringConstant is set.
void RevertToStringConstant(TExpToken& n) {
  n.Kind = ekConstant;
  n.ColumnName.clear();
  n.TableName.clear();
  n.FieldNumber = 0;
  n.SourceTable = nullptr;
  n.FromStringConstant = 0;
  n.DataType = n.SavedDataType;
  n.SubType = n.SavedSubType;
  n.SetDataSize(static_cast<std::int32_t>(n.SavedDataSize));
  n.Scale = n.SavedScale;
}

// A string constant facing a date-like operand becomes a value of that type.
void ConvertDateText(const TypeContext& c, TExpToken& text, const TExpToken& dateLike) {
  const std::string value = StringValue(text);
  const auto fail = [&]() {
    Reject(c, "Date, time, or timestamp expression expected, instead found '" + text.Text + "'" +
                  In(c));
  };
  // TextToFieldBuffer is handed the buffer and the type but no length, so text and capacity are
  // checked first. The conversion then overwrites the text in place, and the node stays a
  // constant, now with the type, size and scale of the operand it faces.
  if (value.size() > 255 || text.ValueCapacity() < 256) fail();
  if (!TextToFieldBuffer(text.Value(), dateLike.DataType)) fail();
  text.DataType = dateLike.DataType;
  text.SetDataSize(dateLike.DataSize());
  text.Scale = dateLike.Scale;
}

// The order of arguments matters: the date-like side comes first, so callers with two operands try
// both orders. Placeholders are left out, since they are not literals of the text to convert.
bool IsDateTextPair(const TExpToken* dateLike, const TExpToken* text) {
  return dateLike && text && IsDateLikeType(dateLike->DataType) && text->DataType == ftString &&
         text->Kind == ekConstant && !text->IsParameter;
}

// The boolean rule: a boolean node standing alone in a condition, or under
// NOT, AND or OR, is compared with TRUE.
void ApplyBooleanRule(TExpToken& node, bool booleanContext) {
  // Needs the node's Parent and final type to be set already. With Active a boolean column,
  // "Active AND x" turns it into "Active = TRUE", while in "Active = FALSE" the parent is the
  // comparison and the column stays as it is.
  if (!booleanContext || node.DataType != ftBoolean) return;
  const TExpToken* p = node.Parent;
  if (!p || p->Code == ecNot || p->Code == ecAnd || p->Code == ecOr) WrapInEqualsTrue(node);
}

// Names used in messages. A code without a case gives an empty string; the functions concerned
// spell their name out in their own messages.
const char* FunctionName(std::uint8_t code) {
  switch (code) {
    case ecSum: return "SUM";
    case ecRunSum: return "RUNSUM";
    case ecCount: return "COUNT";
    case ecMin: return "MIN";
    case ecMax: return "MAX";
    case ecAvg: return "AVG";
    case ecUpper: return "UPPER";
    case ecLower: return "LOWER";
    case ecPos: return "POS";
    case ecOccurs: return "OCCURS";
    case ecTextSearch: return "TEXTSEARCH";
    case ecTextOccurs: return "TEXTOCCURS";
    case ecLastAutoInc: return "LASTAUTOINC";
    case ecIdentCurrent: return "IDENT_CURRENT";
    case ecLike: return "LIKE";
    case ecNotLike: return "NOT LIKE";
    case ecIn:
    case ecInSelect: return "IN";
    case ecNotIn:
    case ecNotInSelect: return "NOT IN";
    case ecBetween: return "BETWEEN";
    case ecNotBetween: return "NOT BETWEEN";
    default: return "";
  }
}

// Walks the tree depth first: Parent is set on the way down, types are worked out on the way up,
// so each operator or function checks operands whose types are already known. Two flags travel
// with the walk: boolCtx says that a bare boolean may need the boolean rule, and strAsCol says
// that a string constant may stand for a column name. Nodes are changed in place, and the context
// is held by reference, so it must outlive the object.
class Resolver {
 public:
  explicit Resolver(const TypeContext& c) : c_(c) {}

  void Resolve(TExpToken* node, TExpToken* parent, bool boolCtx, bool strAsCol) {
    // A missing child is passed over here; the caller that needs the child tests for it afterwards
    // and words the error.
    if (!node) return;
    node->Parent = parent;
    bool justBound = false;
    // With strAsCol, a constant such as 'City' is first offered to the resolver as a column name.
    // If no column answers, it remains an ordinary string; an empty string and "*" are not
    // offered.
    if (strAsCol && node->Kind == ekConstant && node->DataType == ftString && !node->IsParameter) {
      node->ColumnName = StringValue(*node).substr(0, TExpToken::kMaxNameLength);
      if (!node->ColumnName.empty() && node->ColumnName != "*") {
        // Saved before the lookup, because the resolver works on the node itself and may replace
        // its type; RevertToStringConstant needs the values of the string.
        node->SavedDataType = node->DataType;
        node->SavedSubType = node->SubType;
        node->SavedDataSize = static_cast<std::uint32_t>(node->DataSize());
        node->SavedScale = node->Scale;
        if (c_.resolver && c_.resolver(c_.owner, *node)) {
          node->Kind = ekColumn;
          node->FromStringConstant = 1;
          // Keeps Column from asking the resolver a second time for the same node.
          justBound = true;
        } else {
          // The trial name must not stay behind on a node that remains a constant.
          node->ColumnName.clear();
        }
      }
    }
    // Kind is read after the step above, so a constant just bound as a column goes through Column
    // and gets the boolean rule like any other column.
    switch (node->Kind) {
      case ekUnary:
        Unary(*node, boolCtx, strAsCol);
        break;
      case ekBinary:
        Binary(*node, boolCtx, strAsCol);
        break;
      case ekColumn:
        Column(*node, boolCtx, justBound);
        break;
      case ekSubSelect:
        SubSelect(*node);
        break;
      case ekFunction:
        Function(*node, boolCtx, strAsCol);
        break;
      case ekPredicate:
        Predicate(*node, boolCtx, strAsCol);
        break;
      default:
        break;
    }
  }

 private:
  // Argument i, which must be there; its absence is rejected with message.
  TExpToken& Arg(TExpToken& node, std::size_t i, const std::string& message) {
    TExpToken* a = node.GetArgument(i);
    if (!a) Reject(c_, message);
    return *a;
  }

  void Unary(TExpToken& node, bool boolCtx, bool strAsCol) {
    // The operand may be wrapped in "= TRUE" during this call. Wrapping keeps the node's address,
    // so node.Left is still the operand afterwards and shows the type of the comparison.
    Resolve(node.Left, &node, boolCtx, strAsCol);
    const TExpToken* op = node.Left;
    // A missing operand is refused by the same test, which is why op can be used freely below.
    if (!op || !IsUnaryOperandTypeAllowed(node.Code, op->DataType))
      Reject(c_, "Type mismatch between '" + node.Text + "'" + " operator and " + "'" +
                     (op ? op->Text : std::string()) + "'" + In(c_));
    node.DataType = UnaryResultType(node.Code, op->DataType);
    node.SubType = UnaryResultSubType(node.Code, op->SubType);
    node.SetDataSize(op->DataSize());
    node.Scale = op->Scale;
  }

  void Binary(TExpToken& node, bool boolCtx, bool strAsCol) {
    Resolve(node.Left, &node, boolCtx, strAsCol);
    Resolve(node.Right, &node, boolCtx, strAsCol);
    TExpToken* l = node.Left;
    TExpToken* r = node.Right;
    if (!l || !r)
      Reject(c_, "Type mismatch between " + OperandKindWord(l) + " '" + (l ? l->Text : "") +
                     "' and " + OperandKindWord(r) + " '" + (r ? r->Text : "") + "'" + In(c_));

    const bool colOrFn = (l->Kind == ekColumn || l->Kind == ekFunction) &&
                         (r->Kind == ekColumn || r->Kind == ekFunction);
    // The top bit of the code is masked for this test only; the operand and result checks further
    // down work with the full node.Code.
    const std::uint8_t code = node.Code & 0x7F;
    // When both sides hold columns, one of them may be a string wrongly taken for a column name.
    // In Name = 'City', with City also a column, the right side was bound from a constant and is
    // turned back into the text 'City'. The right side is tried first and at most one side is
    // reverted, judged by the first column found on each. A node with JoinChecked set keeps both
    // columns.
    if (colOrFn && ExpressionHasColumns(l) && ExpressionHasColumns(r) &&
        ((code >= ecEqual && code <= ecLessEqual) || code == ecAdd) && !node.JoinChecked) {
      TExpToken* lc = FindFirstColumnToken(l);
      TExpToken* rc = FindFirstColumnToken(r);
      if (rc && rc->FromStringConstant)
        RevertToStringConstant(*rc);
      else if (lc && lc->FromStringConstant)
        RevertToStringConstant(*lc);
    }

    // Comes after the revert, because a constant restored there may be the text that faces a date
    // column, and before the operand check, which would otherwise see a string beside a date.
    if (l->Kind == ekConstant || r->Kind == ekConstant) {
      if (IsDateTextPair(l, r))
        ConvertDateText(c_, *r, *l);
      else if (IsDateTextPair(r, l))
        ConvertDateText(c_, *l, *r);
    }

    if (!IsOperandTypeAllowed(node.Code, l->DataType, l->SubType, r->DataType, r->SubType))
      Reject(c_, "Type mismatch between " + OperandKindWord(l) + " " + "'" + l->Text + "'" +
                     " and " + OperandKindWord(r) + " " + "'" + r->Text + "'" + In(c_));
    // Runs last, since the result type depends on operand types that the revert and the date
    // conversion may just have changed.
    SetOperatorResultType(node);
  }

  void Column(TExpToken& node, bool boolCtx, bool justBound) {
    // "*" names no single column, and without a resolver nothing can be looked up; in both cases
    // the node keeps the type it came with.
    if (node.ColumnName == "*" || !c_.resolver) return;
    if (!justBound && !c_.resolver(c_.owner, node))
      Reject(c_, "Invalid column name '" + node.ColumnName + "'" + " or table correlation name " +
                     "'" + node.TableName + "'" + " specified in " + std::string(c_.clause));
    // Has to follow the lookup, since the column's type is what decides whether it is compared
    // with TRUE.
    ApplyBooleanRule(node, boolCtx);
  }

  // A sub-select used as an operand must supply one value, so more than one result column is
  // refused. A node without a query passes the first test and is refused by the second.
  void SubSelect(TExpToken& node) {
    TDataQuery* q = node.SubQuery;
    if (q && q->ResultColumnCount() > 1)
      Reject(c_, "More than 1 column for sub-select  specified in " + std::string(c_.clause));
    if (!q || !q->ResolveColumnToken(node))
      Reject(c_, "Invalid column name '" + node.ColumnName + "'" + " or table correlation name " +
                     "'" + node.TableName + "'" + " specified in " + std::string(c_.clause));
  }

  void SetIntegerResult(TExpToken& node) {
    node.DataType = ftInteger;
    node.SubType = 0;
    node.SetDataSize(4);
    node.Scale = 0;
  }

  // Result of the text functions: a memo when the text argument is a blob.
  void SetTextResult(TExpToken& node, const TExpToken& text) {
    // The result takes the size of the text argument, so UPPER of a string of data size 21 has
    // data size 21 too.
    if (text.DataType == ftBlob) {
      node.DataType = ftBlob;
      node.SubType = fstMemo;
    } else {
      node.DataType = ftString;
      node.SubType = 0;
    }
    node.SetDataSize(text.DataSize());
    node.Scale = 0;
  }

  void Function(TExpToken& node, bool boolCtx, bool strAsCol) {
    const std::string name = FunctionName(node.Code);
    const std::string in = In(c_);
    // For arguments that may name a column: the caller's strAsCol is passed on, so a string
    // constant can still be bound as one.
    auto resolve = [&](std::size_t i, const std::string& message) -> TExpToken& {
      TExpToken& a = Arg(node, i, message);
      Resolve(&a, &node, boolCtx, strAsCol);
      return a;
    };
    // For arguments that are values in their own right, such as a search string: strAsCol is
    // switched off, so the constant stays text even when a column has the same name.
    auto plain = [&](std::size_t i, const std::string& message) -> TExpToken& {
      TExpToken& a = Arg(node, i, message);
      Resolve(&a, &node, boolCtx, false);
      return a;
    };
    switch (node.Code) {
      case ecSum:
      case ecRunSum:
      case ecMin:
      case ecMax:
      case ecAvg: {
        const std::string m =
            name + " aggregate function " + "must contain a numeric, date, time, or timestamp expression" + in;
        TExpToken& a = resolve(0, m);
        // MIN and MAX only compare values, so they also take strings and booleans; the summing
        // functions do not.
        const bool ordering = node.Code == ecMin || node.Code == ecMax;
        const bool unsignedArg = a.DataType == ftUInt32;
        if (!IsNumericType(a.DataType) && !IsDateLikeType(a.DataType) && !unsignedArg &&
            !(ordering && (a.DataType == ftString || a.DataType == ftBoolean)))
          Reject(c_, m);
        node.DataType = a.DataType;
        node.SubType = a.SubType;
        node.SetDataSize(a.DataSize());
        node.Scale = a.Scale;
        // Unsigned sums widen to 64 bits and their averages are floats.
        if (unsignedArg && !ordering) {
          // SUM and RUNSUM of an ftUInt32 argument become ftLargeInt, AVG becomes ftFloat, each of
          // 8 bytes. MIN and MAX return one of the argument's own values and keep its type.
          const bool average = node.Code == ecAvg;
          node.DataType = average ? ftFloat : ftLargeInt;
          node.SubType = 0;
          node.SetDataSize(8);
          node.Scale = 0;
        }
        break;
      }
      case ecCount:
        // The argument's type is not checked, only its presence: the result is a 4-byte integer
        // whatever is counted.
        resolve(0, "COUNT aggregate function argument expected" + in);
        SetIntegerResult(node);
        break;
      case ecUpper:
      case ecLower: {
        const std::string m = "Type mismatch between " + name + " function and function argument" + in;
        TExpToken& a = resolve(0, m);
        if (!IsTextNode(&a)) Reject(c_, m);
        SetTextResult(node, a);
        break;
      }
      case ecSubstring: {
        const std::string m0 = "Expression argument of SUBSTRING function must be a string or memo" + in;
        TExpToken& a = resolve(0, m0);
        if (!IsTextNode(&a)) Reject(c_, m0);
        const std::string m1 = "FROM argument of SUBSTRING function must be an integer value" + in;
        if (!IsIntegerKind(plain(1, m1).DataType)) Reject(c_, m1);
        // FOR is optional, so argument 2 is checked only when it is there, whereas a missing FROM
        // argument is refused by plain above.
        if (node.GetArgument(2)) {
          const std::string m2 = "FOR argument of SUBSTRING function must be an integer value" + in;
          if (!IsIntegerKind(plain(2, m2).DataType)) Reject(c_, m2);
        }
        SetTextResult(node, a);
        break;
      }
      case ecReplace: {
        // The text to search is argument 2 here, after the search and replacement strings. It is
        // checked first, so its error is the one reported when several arguments are wrong.
        const std::string m2 = "IN argument of REPLACE function must be a string or memo" + in;
        TExpToken& text = resolve(2, m2);
        if (!IsTextNode(&text)) Reject(c_, m2);
        const std::string m0 = "Type mismatch between REPLACE function and search string argument" + in;
        if (plain(0, m0).DataType != ftString) Reject(c_, m0);
        const std::string m1 =
            "Type mismatch between REPLACE function and replacement string argument" + in;
        if (plain(1, m1).DataType != ftString) Reject(c_, m1);
        SetTextResult(node, text);
        break;
      }
      case ecPos:
      case ecOccurs: {
        const std::string m1 = "Type mismatch between " + name + " function and IN argument" + in;
        if (!IsTextNode(&resolve(1, m1))) Reject(c_, m1);
        const std::string m0 =
            "Type mismatch between " + name + " function and search string argument" + in;
        if (plain(0, m0).DataType != ftString) Reject(c_, m0);
        SetIntegerResult(node);
        break;
      }
      case ecTrimLeading:
      case ecTrimTrailing:
      case ecTrimBoth: {
        const std::string m1 = "FROM argument of TRIM function must be a string or memo" + in;
        TExpToken& text = resolve(1, m1);
        if (!IsTextNode(&text)) Reject(c_, m1);
        const std::string m0 =
            "Trim character argument of TRIM function must be a single character constant" + in;
        TExpToken& ch = Arg(node, 0, m0);
        // The trim character is not resolved, so it can never become a column, and its Parent has
        // to be set by hand.
        ch.Parent = &node;
        // A string's data size counts the terminator, as in CheckCastArguments, where length n
        // gives size n + 1. Size 2 is therefore exactly one byte of text.
        if (ch.Kind != ekConstant || ch.DataType != ftString || ch.DataSize() != 2 || ch.IsNull)
          Reject(c_, m0);
        SetTextResult(node, text);
        break;
      }
      case ecLength: {
        const std::string m = "Type mismatch between LENGTH function and function argument" + in;
        if (!IsTextNode(&resolve(0, m))) Reject(c_, m);
        SetIntegerResult(node);
        break;
      }
      case ecCast: {
        TExpToken* a = node.GetArgument(0);
        // The target type is already in node.DataType when the walk arrives. Only argument 0 is
        // resolved; arguments 1 and 2 are length, precision or scale constants, which
        // CheckCastArguments reads directly.
        if (a) {
          Resolve(a, &node, boolCtx, strAsCol);
          // Every argument is checked against the cast table, so a cast is
          // either refused here or converts when it is evaluated.
          if (a->DataType != ftUnknown && !IsCastTypeAllowed(node.DataType, a->DataType))
            Reject(c_, "Type mismatch between " + OperandKindWord(a) + " " + "'" + a->Text + "'" +
                           " and AS argument" + in);
        }
        // Follows the resolving of the operand, because a cast without a declared length takes its
        // size from the operand.
        CheckCastArguments(c_.errorCode, c_.database, c_.table, node, c_.clause);
        // Must be the last step: wrapping moves the function and its arguments to a new node, and
        // node itself becomes the "=".
        ApplyBooleanRule(node, boolCtx);
        break;
      }
      case ecExtractYear:
      case ecExtractMonth:
      case ecExtractWeek:
      case ecExtractDay:
      case ecExtractDayOfWeek:
      case ecExtractDayOfYear:
      case ecExtractHour:
      case ecExtractMinute:
      case ecExtractSecond: {
        const std::string m = "FROM argument of EXTRACT function must be a date, time, or timestamp" + in;
        if (!IsDateLikeType(resolve(0, m).DataType)) Reject(c_, m);
        SetIntegerResult(node);
        break;
      }
      case ecIf:
      case ecIfNull: {
        const bool isIf = node.Code == ecIf;
        const std::string m0 = "First expression argument of IF function must be a boolean type" + in;
        TExpToken& cond = Arg(node, 0, isIf ? m0 : "IFNULL function arguments expected" + in);
        // The condition is a boolean context whatever surrounds the function: in IF(A AND B, ...)
        // both boolean columns are compared with TRUE. A lone boolean column has the function as
        // parent and is not wrapped.
        Resolve(&cond, &node, true, strAsCol);
        if (isIf && cond.DataType != ftBoolean) Reject(c_, m0);
        for (std::size_t i = 1; i <= 2; ++i) {
          TExpToken& v = Arg(node, i, std::string(isIf ? "IF" : "IFNULL") + " function arguments expected" + in);
          // The value arguments are no conditions, so the boolean rule is off for them, and their
          // string constants may be bound as columns regardless of the caller's strAsCol.
          Resolve(&v, &node, false, true);
        }
        // Starting at argument 1 leaves the tested expression out of the comparison: only the two
        // values have to agree, and they alone give the result type.
        CheckCaseArgumentTypes(isIf ? "IF" : "IFNULL", c_.errorCode, c_.database, c_.table,
                               c_.clause, 1, node, boolCtx);
        break;
      }
      case ecCoalesce:
        // Null entries pass through Resolve unharmed; CheckCaseArgumentTypes refuses them next.
        for (TExpToken* a : node.Arguments) Resolve(a, &node, boolCtx, false);
        CheckCaseArgumentTypes("COALESCE", c_.errorCode, c_.database, c_.table, c_.clause, 0, node,
                               boolCtx);
        break;
      case ecAbs: {
        const std::string m =
            "Expression argument of ABS function must be an integer, floating-point, or BCD type" + in;
        TExpToken& a = resolve(0, m);
        if (!IsNumericType(a.DataType)) Reject(c_, m);
        node.DataType = a.DataType;
        node.SubType = a.SubType;
        node.SetDataSize(a.DataSize());
        node.Scale = a.Scale;
        break;
      }
      case ecRound: {
        const std::string m0 =
            "Expression argument of ROUND function must be a floating-point or BCD type" + in;
        TExpToken& a = resolve(0, m0);
        if (a.DataType != ftFloat && a.DataType != ftBCD) Reject(c_, m0);
        // The number of places is optional and must be a literal from 0 to 32. It is read directly
        // instead of being resolved, hence the Parent set by hand.
        if (TExpToken* places = node.GetArgument(1)) {
          places->Parent = &node;
          std::int32_t n = 0;
          if (!ReadIntegerConstant(places, n))
            Reject(c_, "Decimal places argument of ROUND function must be an integer constant" + in);
          if (n < 0 || n > 32)
            Reject(c_,
                   "Decimal places argument of ROUND function must be an integer constant between 0 and 32" + in);
        }
        node.DataType = a.DataType;
        node.SetDataSize(a.DataSize());
        node.Scale = a.Scale;
        break;
      }
      case ecTextSearch:
      case ecTextOccurs: {
        const std::string m0 =
            "Type mismatch between " + name + " function and search text function argument" + in;
        TExpToken& search = plain(0, m0);
        if (!IsTextNode(&search)) Reject(c_, m0);
        // Resolving with strAsCol off keeps a literal a constant, so this test refuses only search
        // texts that are columns or computed expressions.
        if (search.Kind != ekConstant)
          Reject(c_, name + " search text function argument must be a string constant" + in);
        const std::string m1 = name + " function column argument must be a valid column name" + in;
        TExpToken& column = resolve(1, m1);
        // Tested after resolving, so that a string constant naming a column is accepted when
        // strAsCol allowed it to be bound.
        if (column.Kind != ekColumn) Reject(c_, m1);
        if (!IsTextNode(&column))
          Reject(c_, "Type mismatch between " + name + " function and column function argument" + in);
        if (node.Code == ecTextSearch) {
          node.DataType = ftBoolean;
          node.SubType = 0;
          node.SetDataSize(2);
          node.Scale = 0;
          // Only the search form yields a boolean and can stand alone as a condition. The type is
          // set first because the rule looks at it.
          ApplyBooleanRule(node, boolCtx);
        } else {
          SetIntegerResult(node);
        }
        break;
      }
      case ecLastAutoInc:
      case ecIdentCurrent: {
        const std::string m0 =
            "Type mismatch between " + name + " function and " + "table name function argument" + in;
        TExpToken& table = plain(0, m0);
        if (table.DataType != ftString) Reject(c_, m0);
        if (table.Kind != ekConstant)
          Reject(c_, name + " table name function argument must " + "be a string constant" + in);
        // Only a data query can hold the table the function refers to; for any other owner
        // SourceTable stays as it was. Every pass over the node adds a table, so resolving a tree
        // twice registers the table twice.
        if (auto* query = dynamic_cast<TDataQuery*>(c_.owner)) {
          TSourceTable& source = query->AddFunctionTable();
          source.SetTableName(StringValue(table));
          node.SourceTable = &source;
        }
        SetIntegerResult(node);
        break;
      }
      default:
        break;
    }
  }

  // Argument 0 is the tested expression and the rest are what it is tested against. The result is
  // a 2-byte boolean for every predicate, and it is not wrapped in "= TRUE", since a predicate is
  // already a condition.
  void Predicate(TExpToken& node, bool boolCtx, bool strAsCol) {
    const std::string name = FunctionName(node.Code);
    const std::string in = In(c_);
    auto mismatch = [&](const TExpToken* item) {
      return "Type mismatch between " + name + " operator and expression " + "'" +
             (item ? item->Text : std::string()) + "'" + in;
    };
    switch (node.Code) {
      case ecLike:
      case ecNotLike: {
        TExpToken* a = node.GetArgument(0);
        if (!a) Reject(c_, mismatch(a));
        Resolve(a, &node, boolCtx, strAsCol);
        if (!IsTextNode(a)) Reject(c_, mismatch(a));
        TExpToken* p = node.GetArgument(1);
        if (!p) Reject(c_, mismatch(p));
        // The pattern stays text even if a column has that name. It must be a plain string, while
        // the tested expression may also be a memo.
        Resolve(p, &node, boolCtx, false);
        if (p->DataType != ftString) Reject(c_, mismatch(p));
        break;
      }
      case ecIn:
      case ecNotIn:
      case ecBetween:
      case ecNotBetween: {
        TExpToken* a = node.GetArgument(0);
        if (!a) Reject(c_, mismatch(a));
        Resolve(a, &node, boolCtx, strAsCol);
        const std::size_t count = node.Arguments.size();
        // IN needs the value and at least one item, BETWEEN the value and two bounds, so BETWEEN
        // with only two arguments is refused before the loop.
        if (count < 2 || ((node.Code == ecBetween || node.Code == ecNotBetween) && count < 3))
          Reject(c_, mismatch(nullptr));
        for (std::size_t i = 1; i < count; ++i) {
          TExpToken* item = node.Arguments[i];
          if (!item) Reject(c_, mismatch(item));
          Resolve(item, &node, boolCtx, false);
          // Each item is converted separately and before its own check, so every literal in a list
          // facing a date column becomes a date. Items are compared with the tested expression,
          // not with one another.
          if (IsDateTextPair(a, item)) ConvertDateText(c_, *item, *a);
          if (!IsOperandTypeAllowed(ecEqual, a->DataType, a->SubType, item->DataType, item->SubType))
            Reject(c_, mismatch(item));
        }
        break;
      }
      case ecInSelect:
      case ecNotInSelect: {
        TExpToken* a = node.GetArgument(0);
        TExpToken* s = node.GetArgument(1);
        if (!a || !s) Reject(c_, mismatch(s));
        Resolve(a, &node, boolCtx, strAsCol);
        Resolve(s, &node, boolCtx, strAsCol);
        // The sub-select is compared like a single operand: SubSelect has already refused more
        // than one column and given the node its column's type.
        if (!IsOperandTypeAllowed(ecEqual, a->DataType, a->SubType, s->DataType, s->SubType))
          Reject(c_, mismatch(s));
        break;
      }
      default:
        // Predicates without a case of their own put no demand on operand types; their arguments
        // are only resolved.
        for (TExpToken* arg : node.Arguments) Resolve(arg, &node, boolCtx, strAsCol);
        break;
    }
    node.DataType = ftBoolean;
    node.SubType = 0;
    node.SetDataSize(2);
    node.Scale = 0;
  }

  const TypeContext& c_;
};

}  // namespace

// Gives an empty word for null and for the remaining kinds, such as predicates and sub-selects, so
// messages about those show just the quoted text.
std::string OperandKindWord(const TExpToken* node) {
  if (!node) return {};
  switch (node->Kind) {
    case ekUnary:
    case ekBinary:
      return "expression";
    case ekColumn:
      return "column";
    case ekConstant:
      return "constant";
    case ekFunction:
      return "function";
    default:
      return {};
  }
}

// Types the tree in place. A null parent marks the node as standing alone, which matters to the
// boolean rule. When an error is raised part way, nodes already visited keep their new types,
// bindings and wrappers.
void ResolveExpressionTypes(EngineErrorCode errorCode, std::string_view databaseName,
                            std::string_view tableName, std::string_view clauseName,
                            TExpToken* node, TExpToken* parent, TEngineObject* owner,
                            ColumnResolver resolver, bool booleanContext, bool stringAsColumn) {
  const TypeContext c{errorCode, databaseName, tableName, clauseName, owner, resolver};
  Resolver(c).Resolve(node, parent, booleanContext, stringAsColumn);
}

void CheckCaseArgumentTypes(std::string_view functionName, EngineErrorCode errorCode,
                            std::string_view databaseName, std::string_view tableName,
                            std::string_view clauseName, std::size_t firstValue, TExpToken& node,
                            bool booleanContext) {
  const std::string name(functionName), clause(clauseName);
  const auto reject = [&](const std::string& m) { Reject(errorCode, databaseName, tableName, m); };
  std::vector<TExpToken*> values;
  // firstValue skips leading arguments that are not results, as the condition of IF. An empty slot
  // among the values is an error, so the steps below can dereference every entry.
  for (std::size_t i = firstValue; i < node.Arguments.size(); ++i) {
    if (!node.Arguments[i])
      reject("Type mismatch between " + name + " expression arguments in " + clause);
    values.push_back(node.Arguments[i]);
  }
  // The first value that is not NULL decides the result type: COALESCE(NULL, 'ab') is a string.
  // With nothing but NULLs there is no type to take, and the call is refused.
  const auto first = std::find_if(values.begin(), values.end(),
                                  [](const TExpToken* v) { return v->IsNull == 0; });
  if (first == values.end())
    reject("At least one of the " + name + " expression " + "arguments in " + clause +
           " must be a non-NULL value");
  // The NULL literal has no type of its own; it fits beside any value.
  const TExpToken* previous = nullptr;
  for (const TExpToken* v : values) {
    if (v->DataType == ftUnknown && v->IsNull) continue;
    // Each value is compared with the typed value before it, not with the first, and skipped NULL
    // literals do not become the previous one.
    if (previous && !IsOperandTypeAllowed(ecEqual, previous->DataType, previous->SubType,
                                          v->DataType, v->SubType))
      reject("Type mismatch between " + name + " expression arguments in " + clause);
    previous = v;
  }
  const TExpToken& typed = **first;
  node.DataType = typed.DataType;
  node.SubType = typed.SubType;
  // String results are made wide enough for the longest value: sizes 3 and 5 give 5. When a blob
  // is among the values, or the type is not a string, the size and scale of the deciding value are
  // used.
  if (typed.DataType == ftString &&
      std::none_of(values.begin(), values.end(),
                   [](const TExpToken* v) { return v->DataType == ftBlob; })) {
    std::int32_t size = 0;
    std::uint8_t scale = 0;
    for (const TExpToken* v : values) {
      size = std::max(size, v->DataSize());
      scale = std::max(scale, v->Scale);
    }
    node.SetDataSize(size);
    node.Scale = scale;
  } else {
    node.SetDataSize(typed.DataSize());
    node.Scale = typed.Scale;
  }
  ApplyBooleanRule(node, true);
}

// Expects node.DataType to be the target type, and sets the node's size, and for some types its
// scale or subtype, from the literal arguments. Types without a case keep the size they have.
void CheckCastArguments(EngineErrorCode errorCode, std::string_view databaseName,
                        std::string_view tableName, TExpToken& node, std::string_view clauseName) {
  const std::string in = " in " + std::string(clauseName);
  const auto reject = [&](const std::string& m) { Reject(errorCode, databaseName, tableName, m); };
  const TExpToken* value = node.GetArgument(0);
  const TExpToken* a1 = node.GetArgument(1);
  const TExpToken* a2 = node.GetArgument(2);
  const std::string lengthRange =
      "Length argument must be an integer greater than 0 and less than or equal to " +
      std::string("250") + in;
  std::int32_t n = 0;
  switch (node.DataType) {
    case ftString:
      if (a1) {
        if (!ReadIntegerConstant(a1, n)) reject("Length argument must be an integer" + in);
        if (n < 1 || n > kMaxDeclaredFieldSize) reject(lengthRange);
        // One byte more for the terminator: length 20 gives data size 21.
        node.SetDataSize(n + 1);
      } else {
        // Without a declared length the string is as large as its operand, or 10 when there is
        // none. This size already counts the terminator and is not range checked.
        node.SetDataSize(value ? value->DataSize() : 10);
      }
      break;
    case ftBytes:
    case ftVarBytes:
      if (a1) {
        if (!ReadIntegerConstant(a1, n)) reject("Length argument must be an integer" + in);
      } else {
        n = value ? value->DataSize() : 10;
      }
      // Byte types have no terminator, so the length is the size itself. The range also applies to
      // a size inherited from the operand, so casting an oversized value without a length is
      // refused.
      if (n < 1 || n > kMaxDeclaredFieldSize) reject(lengthRange);
      node.SetDataSize(n);
      break;
    case ftDate:
    case ftInteger:
    case ftTime:
      node.SetDataSize(4);
      break;
    case ftBoolean:
    case ftSmallInt:
    case ftWord:
      node.SetDataSize(2);
      break;
    case ftFloat:
    case ftTimeStamp:
    case ftLargeInt:
      node.SetDataSize(8);
      break;
    case ftBCD: {
      node.SetDataSize(kBCDPhysicalSize);
      std::int32_t scale = node.Scale;
      // A scale counts only when precision is given too; otherwise the scale already in the node
      // is checked and kept.
      if (a1 && a2) {
        if (!ReadIntegerConstant(a2, scale)) reject("Scale argument must be an integer" + in);
      }
      // Checked while still 32 bits wide: narrowed first, a scale of 256 would turn into 0 and
      // pass.
      if (scale < 0 || scale > 4)
        reject("Scale argument must be an integer less than or equal to 4 but greater than or "
               "equal to 0 for the BCD data type " +
               std::string(clauseName));
      node.Scale = static_cast<std::uint8_t>(scale);
      break;
    }
    case ftBlob:
      if (value) node.SetDataSize(value->DataSize());
      // A subtype already set is kept. With 0 it comes from the second argument, shifted by 21, so
      // 1 becomes 22 and 3 becomes 24. Both arguments are then required, since a missing one fails
      // the integer read.
      if (node.SubType == 0) {
        std::int32_t v = 0;
        if (!ReadIntegerConstant(a1, n)) reject("First BLOB type argument must be an integer" + in);
        if (!ReadIntegerConstant(a2, v)) reject("BLOB type argument must be an integer" + in);
        if (v != 1 && v != 2 && v != 3 && v != 5 && v != 7)
          reject("BLOB type argument must be an integer with a value of 1,2,3,5, or 7" + in);
        node.SubType = static_cast<std::uint8_t>(v + 21);
      }
      break;
    default:
      break;
  }
}

// Turns the node into "node = TRUE" without changing its address, so pointers held by the parent
// and by callers stay good. The former content moves to a new left child, and the constant becomes
// the right child.
void WrapInEqualsTrue(TExpToken& node) {
  TExpToken* copy = NewExpToken();
  TExpToken* truth = NewExpToken();
  copy->Assign(node);
  copy->Parent = &node;
  copy->Left = node.Left;
  copy->Right = node.Right;
  copy->Arguments = std::move(node.Arguments);
  copy->Third = node.Third;
  // The children now hang below the copy. Without this, walks up through Parent, as in
  // HasNotOperator, would skip the copied node.
  if (copy->Left) copy->Left->Parent = copy;
  if (copy->Right) copy->Right->Parent = copy;
  for (TExpToken* a : copy->Arguments)
    if (a) a->Parent = copy;

  truth->Kind = ekConstant;
  truth->Text = "True";
  truth->DataType = ftBoolean;
  // The buffer is sized before it is written; TRUE is held as a 2-byte integer 1.
  truth->SetDataSize(2);
  const std::int16_t one = 1;
  std::memcpy(truth->Value(), &one, 2);
  truth->Parent = &node;

  node.Kind = ekBinary;
  node.Code = ecEqual;
  node.Text = "=";
  node.DataType = ftBoolean;
  node.SubType = 0;
  node.SetDataSize(2);
  node.Scale = 0;
  node.IsNull = 0;
  // The column's identity now belongs to the copy; the "=" node must not carry the name, source or
  // string origin of the column it was.
  node.ColumnName.clear();
  node.TableName.clear();
  node.FieldNumber = 0;
  node.SourceTable = nullptr;
  node.FromStringConstant = 0;
  // A moved-from vector has no guaranteed content, so it is emptied explicitly. Third is reset as
  // well, because the copy now holds that subtree and it must not hang from two nodes.
  node.Arguments.clear();
  node.Third = nullptr;
  node.Left = copy;
  node.Right = truth;
}

// Does not look into sub-selects: their columns belong to another query, so such an operand counts
// as having none.
bool ExpressionHasColumns(const TExpToken* node) {
  if (!node) return false;
  switch (node->Kind) {
    case ekColumn:
      return true;
    case ekUnary:
      return ExpressionHasColumns(node->Left);
    case ekBinary:
      return ExpressionHasColumns(node->Left) || ExpressionHasColumns(node->Right);
    case ekFunction:
    case ekPredicate:
      return std::any_of(node->Arguments.begin(), node->Arguments.end(),
                         [](const TExpToken* a) { return ExpressionHasColumns(a); });
    default:
      return false;
  }
}

bool ExpressionHasAggregates(const TExpToken* node) {
  if (!node) return false;
  switch (node->Kind) {
    case ekFunction:
      // Relies on the aggregate codes lying together from ecSum to ecAvg. Other functions fall
      // through to their arguments, so ROUND(SUM(x), 2) counts as an aggregate expression.
      if (node->Code >= ecSum && node->Code <= ecAvg) return true;
      [[fallthrough]];
    case ekPredicate:
      return std::any_of(node->Arguments.begin(), node->Arguments.end(),
                         [](const TExpToken* a) { return ExpressionHasAggregates(a); });
    case ekUnary:
      return ExpressionHasAggregates(node->Left);
    case ekBinary:
      return ExpressionHasAggregates(node->Left) || ExpressionHasAggregates(node->Right);
    default:
      return false;
  }
}

// Searches the node itself, then left, right and the arguments in order, so the result is the
// leftmost column of an operator tree. It follows these links for every kind of node.
TExpToken* FindFirstColumnToken(TExpToken* node) {
  if (!node) return nullptr;
  if (node->Kind == ekColumn) return node;
  if (TExpToken* c = FindFirstColumnToken(node->Left)) return c;
  if (TExpToken* c = FindFirstColumnToken(node->Right)) return c;
  for (TExpToken* a : node->Arguments)
    if (TExpToken* c = FindFirstColumnToken(a)) return c;
  return nullptr;
}

// Among binary nodes only OR counts as negated, and each NOT flips the answer for its operand: NOT
// (a AND b) gives true, NOT (a OR b) gives false.
bool IsNegatedExpression(const TExpToken* node) {
  if (!node) return false;
  if (node->Kind == ekBinary) return node->Code == ecOr;
  if (node->Kind == ekUnary && node->Code == ecNot) return !IsNegatedExpression(node->Left);
  return false;
}

// Depends on the Parent links set by ResolveExpressionTypes. From a = 1 in NOT (a = 1 AND b = 2)
// it climbs past AND to NOT and returns true. The given node is tested too, so starting on a
// column gives false at once.
bool HasNotOperator(const TExpToken* node) {
  // Walks up through binary nodes to the nearest other node.
  while (node) {
    if (node->Kind == ekUnary) return node->Code == ecNot;
    if (node->Kind != ekBinary) return false;
    node = node->Parent;
  }
  return false;
}

}  // namespace korvax
