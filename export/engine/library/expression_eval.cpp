// Evaluation of typed expression trees.
#include "engine/library/expression_eval.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "engine/library/conversions.h"
#include "engine/library/date_routines.h"
#include "engine/library/expression_types.h"
#include "engine/library/locale_routines.h"
#include "engine/library/number_routines.h"
#include "engine/library/operand_types.h"
#include "engine/library/text_routines.h"
#include "engine/errors/engine_error.h"
#include "engine/errors/field_types.h"

namespace korvax {

namespace {

// Evaluates typed expression trees and makes simplified copies of them. Eval walks a tree and
// gives each node a result node of its own, detached from the tree, that ends as a constant (a
// sub-select as a column). Function and Predicate handle nodes with argument lists, and column
// values come from the caller's callback. Optimize copies a tree, evaluates column-free operands
// once and turns some comparisons into partial ones or plain truths. gCursorServices is the shared
// state: text search, record counts and last record ids go through it, so it must be set before an
// expression needs them.
std::atomic<TCursorServices*> gCursorServices{nullptr};

// Gives back a single node and leaves its links alone. Whole trees belong in an ExpTree, which
// frees the subtrees too.
struct NodeDeleter {
  void operator()(TExpToken* n) const noexcept { FreeExpToken(n); }
};
// One pool node without linked nodes of its own.
using Node = std::unique_ptr<TExpToken, NodeDeleter>;

// Handed down unchanged through the recursion. record and owner are only passed on to the
// callback; record is null when EvaluateConstantOperand folds a constant.
struct Context {
  const void* record;
  TEngineObject* owner;
  ColumnValueCallback callback;
  LanguageId language;
  SortId sort;
};

[[noreturn]] void InternalError(const std::string& text) {
  RaiseEngineError(KORVAX_SQLPARSE, {}, {}, {}, {}, {}, {}, "Internal error: " + text);
}

// For calls that cannot go on without the services; CursorOf instead treats missing services as no
// cursor.
TCursorServices& RequireServices() {
  TCursorServices* s = gCursorServices.load();
  if (!s) InternalError("no cursor services are installed");
  return *s;
}

// Copies the bytes out, so the buffer needs no alignment for T. A missing or too short buffer
// reads as zero, and so does a value zeroed by SetNull.
template <class T>
T Read(const TExpToken& n) {
  T v{};
  if (n.Value() && n.ValueCapacity() >= static_cast<std::int32_t>(sizeof v))
    std::memcpy(&v, n.Value(), sizeof v);
  return v;
}

std::int64_t IntegerValue(const TExpToken& n) {
  if (n.DataType == ftFloat) {
    const double d = Read<double>(n);
    // The fraction is cut toward zero: 2.9 gives 2 and -2.9 gives -2. NaN, infinities and
    // magnitudes from 9e18 up give 0, since converting a double outside the integer's range is
    // undefined.
    return std::isfinite(d) && std::fabs(d) < 9e18 ? static_cast<std::int64_t>(d) : 0;
  }
  return IntegerOfType(n.DataType, [&n](auto zero) { return Read<decltype(zero)>(n); });
}

// NULL counts as false.
bool IsTrue(const TExpToken& n) { return !n.IsNull && Read<std::int16_t>(n) != 0; }

// Raises DataSize to the size of T when it is smaller, but never lowers it. It also clears IsNull,
// so a caller that wants to keep NULL must set the flag again afterwards.
template <class T>
void Store(TExpToken& n, T v) {
  n.ReserveValue(static_cast<std::int32_t>(sizeof v));
  std::memcpy(n.Value(), &v, sizeof v);
  n.IsNull = 0;
}

// An integer result in the width of the node's type.
void StoreInteger(TExpToken& n, std::int64_t v) {
  // Values too wide for the type wrap to its low bits: 65537 stored as ftWord becomes 1. An
  // untyped node becomes ftInteger.
  switch (n.DataType) {
    case ftSmallInt:
    case ftWord:
    case ftBoolean:
      return Store(n, static_cast<std::uint16_t>(static_cast<std::uint64_t>(v)));
    case ftLargeInt:
      return Store(n, v);
    case ftFloat:
      return Store(n, static_cast<double>(v));
    default:
      if (n.DataType == ftUnknown) n.DataType = ftInteger;
      return Store(n, static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
  }
}

void StoreBoolean(TExpToken& n, bool v) { Store<std::int16_t>(n, v ? 1 : 0); }

// The bytes are zeroed as well, because several callers read a value without testing IsNull first
// and then get 0 or an empty text. Type and DataSize stay as they were.
void SetNull(TExpToken& n) {
  n.IsNull = 1;
  if (n.Value()) std::memset(n.Value(), 0, static_cast<std::size_t>(n.ValueCapacity()));
}

// Makes the value a zero-terminated text inside its buffer and returns it.
char* Terminated(TExpToken& n) {
  // When no zero byte lies within the capacity, the buffer grows by a block, whose new bytes are
  // zero and end the text. The returned pointer is valid only until the node's buffer is resized
  // again.
  if (!n.Value() || !std::memchr(n.Value(), 0, static_cast<std::size_t>(n.ValueCapacity())))
    n.ResizeValue(n.ValueCapacity() + 1);
  return reinterpret_cast<char*>(n.Value());
}

// A text result; the empty text is NULL.
void StoreText(TExpToken& n, const char* text, std::size_t length) {
  if (length == 0) {
    SetNull(n);
    return;
  }
  // DataSize counts the terminator, so a text of three characters gets size 4.
  n.SetDataSize(static_cast<std::int32_t>(length + 1));
  n.ReserveValue(static_cast<std::int32_t>(length + 1));
  std::memmove(n.Value(), text, length);
  n.Value()[length] = 0;
  n.IsNull = 0;
}

// Takes over type, size and null flag together with the bytes. The target is zeroed first, since
// its buffer may be larger than the source's and would otherwise keep old bytes behind the new
// value.
void CopyValue(TExpToken& target, const TExpToken& source) {
  target.DataType = source.DataType;
  target.SubType = source.SubType;
  target.Scale = source.Scale;
  target.SetDataSize(source.DataSize());
  if (source.ValueCapacity() > target.ValueCapacity()) target.ResizeValue(source.ValueCapacity());
  if (target.Value()) std::memset(target.Value(), 0, static_cast<std::size_t>(target.ValueCapacity()));
  if (source.Value())
    std::memcpy(target.Value(), source.Value(), static_cast<std::size_t>(source.ValueCapacity()));
  target.IsNull = source.IsNull;
}

const char* TypeName(std::uint8_t type) {
  switch (type) {
    case ftString: return "string";
    case ftDate: return "date";
    case ftBlob: return "blob";
    case ftBoolean: return "boolean";
    case ftSmallInt: return "small integer";
    case ftInteger: return "integer";
    case ftFloat: return "float";
    case ftBCD: return "BCD";
    case ftBytes: return "bytes";
    case ftTime: return "time";
    case ftTimeStamp: return "timestamp";
    case ftWord: return "word";
    case ftVarBytes: return "variable bytes";
    case ftLargeInt: return "large integer";
    default: return "untyped";
  }
}

TDataCursor* CursorOf(TEngineObject* object) {
  if (!object) return nullptr;
  // A source table knows its cursor; any other object is put to the cursor services. Without an
  // object or services the answer is null, which callers must test.
  if (auto* source = dynamic_cast<TSourceTable*>(object)) return source->Cursor();
  TCursorServices* s = gCursorServices.load();
  return s ? s->AsCursor(object) : nullptr;
}

Node NewNode() { return Node(NewExpToken()); }

// The evaluator's result: a standalone copy of the node.
Node ResultOf(const TExpToken& node) { return Node(NewUnlinkedExpTokenCopy(node)); }

Node Eval(const TExpToken* node, const Context& c);

// Never returns an empty Node: a missing argument evaluates to a NULL constant, so the result can
// be dereferenced untested.
Node Arg(const TExpToken& node, std::size_t i, const Context& c) {
  return Eval(node.GetArgument(i), c);
}

void ExtractPart(const TExpToken& node, const TExpToken& value, TExpToken& r) {
  if (value.IsNull) return SetNull(r);
  // Parts the value's type does not have stay 0, such as the hour of a date or the year of a time.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  double dateTime = 0;
  bool hasDate = false;
  switch (value.DataType) {
    case ftDate: {
      const std::int32_t d = Read<std::int32_t>(value);
      DecodeDayNumber(d, year, month, day);
      dateTime = DayNumberToDateTime(d);
      hasDate = true;
      break;
    }
    case ftTime:
      DecodeTime(Read<std::int32_t>(value), hour, minute, second, ms);
      break;
    case ftTimeStamp: {
      const double rounded = std::round(Read<double>(value));
      if (!std::isfinite(rounded) || std::fabs(rounded) > 9e18)
        RaiseConvertError("Timestamp value out of range");
      const std::int64_t all = static_cast<std::int64_t>(rounded);
      std::int64_t d = all / kMillisecondsPerDay, t = all % kMillisecondsPerDay;
      // Division rounds toward zero, so a timestamp before day 0 leaves a negative rest. For -1 ms
      // this gives the last millisecond of day -1 instead of a negative time on day 0.
      if (t < 0) t += kMillisecondsPerDay, --d;
      DecodeDayNumber(d, year, month, day);
      DecodeTime(static_cast<std::int32_t>(t), hour, minute, second, ms);
      dateTime = TimeStampToDateTime(rounded);
      hasDate = true;
      break;
    }
    default:
      break;
  }
  std::int64_t v = 0;
  switch (node.Code) {
    case ecExtractYear: v = year; break;
    case ecExtractMonth: v = month; break;
    case ecExtractDay: v = day; break;
    case ecExtractHour: v = hour; break;
    case ecExtractMinute: v = minute; break;
    case ecExtractSecond: v = second; break;
    // A time has no date: its week, weekday and day of the year are 0.
    case ecExtractWeek: v = hasDate ? WeekOfTheYear(dateTime) : 0; break;
    case ecExtractDayOfWeek: v = hasDate ? ISODayOfWeek(dateTime) : 0; break;
    case ecExtractDayOfYear: v = hasDate ? DayOfTheYear(dateTime) : 0; break;
    default: break;
  }
  StoreInteger(r, v);
}

void StoreMoney(TExpToken& r, Currency money, int scale) {
  TBcd b{};
  CurrencyToBCD(scale, b, money);
  Store(r, b);
}

// r arrives as an unlinked copy of node and so already carries the result type; each case only
// replaces the value or the null flag. The arguments are evaluated here, so a case decides which
// of them are evaluated and in what order.
void Function(const TExpToken& node, const Context& c, TExpToken& r) {
  switch (node.Code) {
    case ecSum:
    case ecRunSum:
    case ecCount:
    case ecMin:
    case ecMax:
    case ecAvg: {
      // No accumulation happens here: an aggregate yields the value of its argument as the
      // callback or the constant supplies it, with the argument's type.
      Node a = Arg(node, 0, c);
      r.Assign(*a);
      r.Left = r.Right = nullptr;
      r.Arguments.clear();
      return;
    }
    case ecUpper:
    case ecLower: {
      Node a = Arg(node, 0, c);
      CopyValue(r, *a);
      if (r.IsNull) return;
      char* text = Terminated(r);
      if (node.Code == ecUpper)
        UpperCaseText(c.language.value, c.sort.value, text);
      else
        LowerCaseText(c.language.value, c.sort.value, text);
      return;
    }
    case ecSubstring: {
      Node text = Arg(node, 0, c);
      Node from = Arg(node, 1, c);
      // An absent third argument means the rest of the text, while one that evaluates to NULL
      // counts as length 0 and gives NULL. Testing the argument itself keeps the two cases apart.
      Node length = node.GetArgument(2) ? Arg(node, 2, c) : nullptr;
      const char* t = text->IsNull ? "" : Terminated(*text);
      const std::int64_t len = static_cast<std::int64_t>(std::strlen(t));
      std::int64_t s = IntegerValue(*from);
      if (s < 1) s = 1;
      std::int64_t n = length ? (length->IsNull ? 0 : IntegerValue(*length)) : len;
      // The length is clamped to the text left after the start.
      if (s > len || n < 1) return SetNull(r);
      // With 'abcdef', start 3 and length 10, four characters remain from the start, so n becomes
      // 4 and the result is 'cdef'. A start below 1 was raised to 1 before without shortening the
      // length.
      n = std::min(n, len - (s - 1));
      return StoreText(r, t + (s - 1), static_cast<std::size_t>(n));
    }
    case ecReplace: {
      Node text = Arg(node, 2, c);
      if (text->IsNull) return SetNull(r);
      // Search and replacement are evaluated per row like the text, so a
      // column argument gives that row's value.
      Node search = Arg(node, 0, c);
      Node replacement = Arg(node, 1, c);
      const char* t = Terminated(*text);
      const char* s = search->IsNull ? "" : Terminated(*search);
      const char* w = replacement->IsNull ? "" : Terminated(*replacement);
      // The length is worked out first, so the output buffer has room for every replacement and
      // the terminator.
      const int size = StrReplacedLength(s, w, t) + 1;
      std::string out(static_cast<std::size_t>(size), '\0');
      StrReplaceAll(s, w, t, out.data());
      return StoreText(r, out.c_str(), std::strlen(out.c_str()));
    }
    case ecPos:
    case ecOccurs: {
      Node text = Arg(node, 1, c);
      // A NULL text decides the result before the search argument is evaluated; a NULL search is
      // treated as the empty text.
      if (text->IsNull) return SetNull(r);
      Node search = Arg(node, 0, c);
      const char* s = search->IsNull ? "" : Terminated(*search);
      const char* t = Terminated(*text);
      return StoreInteger(r, node.Code == ecPos ? StrPosition(s, t) : StrOccurs(s, t));
    }
    case ecTrimLeading:
    case ecTrimTrailing:
    case ecTrimBoth: {
      Node text = Arg(node, 1, c);
      CopyValue(r, *text);
      if (r.IsNull) return;
      const TExpToken* ch = node.GetArgument(0);
      // The character is the first byte of the argument node's own value; the argument is not
      // evaluated. Without one the text passes through untrimmed.
      const char trim = ch && ch->Value() ? static_cast<char>(ch->Value()[0]) : '\0';
      char* v = Terminated(r);
      if (trim) {
        if (node.Code == ecTrimLeading)
          TrimLeftChar(v, trim);
        else if (node.Code == ecTrimTrailing)
          TrimRightChar(v, trim);
        else
          TrimChar(v, trim);
      }
      // A text trimmed down to nothing becomes NULL, as StoreText treats empty results.
      if (!*v) SetNull(r);
      return;
    }
    case ecLength: {
      Node text = Arg(node, 0, c);
      if (text->IsNull) return SetNull(r);
      return StoreInteger(r, static_cast<std::int64_t>(std::strlen(Terminated(*text))));
    }
    case ecCast: {
      Node a = Arg(node, 0, c);
      // The target type, size and scale are those already on r, copied from the cast node.
      return AssignConvertedValue(r, *a);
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
      Node a = Arg(node, 0, c);
      return ExtractPart(node, *a, r);
    }
    case ecIf: {
      Node condition = Arg(node, 0, c);
      // Only the chosen branch is evaluated, so an error in the other one cannot surface. A NULL
      // condition takes the else-value.
      Node chosen = Arg(node, IsTrue(*condition) ? 1 : 2, c);
      return AssignConvertedValue(r, *chosen);
    }
    case ecCoalesce:
      for (std::size_t i = 0; i < node.Arguments.size(); ++i) {
        Node a = Arg(node, i, c);
        // Stops at the first value that is not NULL; later arguments are not evaluated. The result
        // is converted to the node's type, whichever argument supplied it.
        if (!a->IsNull) return AssignConvertedValue(r, *a);
      }
      return SetNull(r);
    case ecIfNull: {
      Node value = Arg(node, 0, c);
      // Argument 1 is taken when the value is NULL and argument 2 otherwise; the other one is not
      // evaluated.
      Node chosen = Arg(node, value->IsNull ? 1 : 2, c);
      return AssignConvertedValue(r, *chosen);
    }
    case ecAbs: {
      Node a = Arg(node, 0, c);
      if (a->IsNull) return SetNull(r);
      CopyValue(r, *a);
      switch (a->DataType) {
        case ftSmallInt: {
          const std::int16_t v = Read<std::int16_t>(*a);
          // The smallest value has no positive counterpart in its type: -32768 stays -32768 rather
          // than overflowing. The wider integer cases below follow the same rule.
          return Store(r, v == std::numeric_limits<std::int16_t>::min() ? v : static_cast<std::int16_t>(v < 0 ? -v : v));
        }
        case ftInteger: {
          const std::int32_t v = Read<std::int32_t>(*a);
          return Store(r, v == std::numeric_limits<std::int32_t>::min() ? v : (v < 0 ? -v : v));
        }
        case ftLargeInt: {
          const std::int64_t v = Read<std::int64_t>(*a);
          return Store(r, v == std::numeric_limits<std::int64_t>::min() ? v : (v < 0 ? -v : v));
        }
        case ftFloat:
          return Store(r, std::fabs(Read<double>(*a)));
        case ftBCD: {
          const Currency m = BCDToCurrency(Read<TBcd>(*a));
          // Refused rather than kept, because negating the smallest Currency would overflow.
          if (m == std::numeric_limits<Currency>::min()) RaiseConvertError("BCD value out of range");
          return StoreMoney(r, m < 0 ? -m : m, a->Scale);
        }
        default:
          return;
      }
    }
    case ecRound: {
      Node a = Arg(node, 0, c);
      if (a->IsNull) return SetNull(r);
      std::int64_t places = 0;
      if (node.GetArgument(1)) places = IntegerValue(*Arg(node, 1, c));
      // Negative places count as 0 and very large ones as 255, which also makes the narrowing to
      // int below harmless. A NULL argument gives 0 places.
      places = std::clamp<std::int64_t>(places, 0, 255);
      if (a->DataType == ftFloat)
        return Store(r, RoundFloat(static_cast<int>(places), Read<double>(*a)));
      if (a->DataType == ftBCD)
        return StoreMoney(r, RoundCurrency(static_cast<int>(places), BCDToCurrency(Read<TBcd>(*a))),
                          r.Scale);
      return;
    }
    case ecTextSearch:
    case ecTextOccurs: {
      Node search = Arg(node, 0, c);
      Node column = Arg(node, 1, c);
      TDataCursor* cursor = CursorOf(column->SourceTable);
      // A column without a cursor cannot be searched: the search is false and the count 0, and the
      // cursor services are not needed.
      if (!cursor) {
        if (node.Code == ecTextSearch) return StoreBoolean(r, false);
        return StoreInteger(r, 0);
      }
      const char* s = search->IsNull ? "" : Terminated(*search);
      const char* t = column->IsNull ? "" : Terminated(*column);
      const auto sl = static_cast<std::int32_t>(std::strlen(s));
      const auto tl = static_cast<std::int32_t>(std::strlen(t));
      TCursorServices& services = RequireServices();
      if (node.Code == ecTextSearch)
        return StoreBoolean(r, services.TextSearch(*cursor, column->FieldNumber, s, sl, t, tl));
      return StoreInteger(r, services.TextOccurs(*cursor, column->FieldNumber, s, sl, t, tl));
    }
    case ecLastAutoInc:
    case ecIdentCurrent: {
      // Only a source table supplies a cursor here; any other object, or none, gives 0.
      auto* source = dynamic_cast<TSourceTable*>(node.SourceTable);
      TDataCursor* cursor = source ? source->Cursor() : nullptr;
      return StoreInteger(r, cursor ? RequireServices().GetLastRecordId(*cursor) : 0);
    }
    default:
      return;
  }
}

}  // namespace

// Tells whether the sub-select's result holds the value. The query is asked directly first; only a
// negative answer, meaning it did not decide, leads to the filter, where value = column is applied
// and the remaining records are counted. scratch only carries the condition and gets its links,
// Kind and Code back.
bool SubSelectHoldsValue(TDataQuery& query, const TExpToken& value, const TExpToken& column, TExpToken& scratch) {
  if (const int held = query.SubSelectHolds(value, column); held >= 0) return held != 0;
  // The filter on the sub-select's result: the condition lends scratch the
  // two values, copies that stay owned here.
  Node v(NewUnlinkedExpTokenCopy(value));
  Node col(NewUnlinkedExpTokenCopy(column));
  // Restores scratch even when the filter or the count throws. Declared after v and col, it is
  // destroyed before them, so scratch never points at freed nodes.
  struct Lend {
    TExpToken& r;
    std::uint8_t kind, code;
    ~Lend() {
      r.Left = r.Right = nullptr;
      r.Kind = kind;
      r.Code = code;
    }
  } lend{scratch, scratch.Kind, scratch.Code};
  scratch.Kind = ekBinary;
  scratch.Code = ecEqual;
  scratch.Left = v.get();
  scratch.Right = col.get();
  query.ApplySubQueryFilter(scratch);
  TDataCursor* cursor = query.ResultCursor();
  if (!cursor) InternalError("sub-select without a result cursor");
  return RequireServices().GetRecordCount(*cursor) != 0;
}

namespace {

// Returns the truth only; Eval stores it in r afterwards. That leaves r free as scratch for the
// comparisons and the sub-select filter made here.
bool Predicate(const TExpToken& node, const Context& c, TExpToken& r) {
  const auto equals = [&](std::uint8_t code, const TExpToken& a, const TExpToken& b) {
    BinaryOperatorEvaluator(code, a, b, c.language, c.sort, r);
    return Read<std::int16_t>(r) != 0;
  };
  switch (node.Code) {
    case ecLike:
    case ecNotLike: {
      Node value = Arg(node, 0, c);
      Node pattern = Arg(node, 1, c);
      bool match = false;
      // A NULL value or pattern does not match, so LIKE gives false and NOT LIKE gives true.
      if (!value->IsNull && !pattern->IsNull)
        match = LikeMatch(c.language.value, c.sort.value, Terminated(*value), Terminated(*pattern));
      return node.Code == ecLike ? match : !match;
    }
    case ecIn:
    case ecNotIn: {
      Node value = Arg(node, 0, c);
      bool found = false;
      // Items start at argument 1. The first match ends the loop, so later items are not
      // evaluated.
      for (std::size_t i = 1; i < node.Arguments.size() && !found; ++i) {
        Node item = Arg(node, i, c);
        found = equals(ecEqual, *value, *item);
      }
      return node.Code == ecIn ? found : !found;
    }
    case ecBetween:
    case ecNotBetween: {
      Node value = Arg(node, 0, c);
      Node low = Arg(node, 1, c);
      bool inside = equals(ecGreaterEqual, *value, *low);
      // The upper bound is evaluated only when the lower one passed. Both bounds belong to the
      // range: 3 BETWEEN 1 AND 3 is true.
      if (inside) {
        Node high = Arg(node, 2, c);
        inside = equals(ecLessEqual, *value, *high);
      }
      return node.Code == ecBetween ? inside : !inside;
    }
    case ecInSelect:
    case ecNotInSelect: {
      Node value = Arg(node, 0, c);
      // Evaluating a sub-select node only copies it, including its SubQuery reference, so the
      // query is still reachable from the copy.
      Node column = Arg(node, 1, c);
      TDataQuery* query = column->SubQuery;
      if (!query) InternalError("sub-select without a query");
      const bool found = SubSelectHoldsValue(*query, *value, *column, r);
      return node.Code == ecInSelect ? found : !found;
    }
    default:
      return false;
  }
}

// The value of an operand: a constant is its own value (its evaluation would
// only copy it); anything else is evaluated into holder.
const TExpToken& Operand(const TExpToken* node, const Context& c, Node& holder) {
  // The returned reference points either into the tree or at holder's node, so holder must outlive
  // its use and the node must not be changed.
  if (node && node->Kind == ekConstant && !node->Left && !node->Right && node->Arguments.empty())
    return *node;
  holder = Eval(node, c);
  return *holder;
}

// Works on a copy of the node and recurses into the operands; the tree itself is not modified. The
// caller owns the result, which has no links into the tree.
Node Eval(const TExpToken* node, const Context& c) {
  if (!node) {  // an absent operand counts as the NULL literal
    Node r = NewNode();
    r->Kind = ekConstant;
    r->IsNull = 1;
    return r;
  }
  Node r = ResultOf(*node);
  switch (node->Kind) {
    case ekUnary: {
      Node operand = Eval(node->Left, c);
      EvaluateUnaryOperator(node->Code, *operand, *r);
      break;
    }
    case ekBinary: {
      // The top bit of Code is masked off, so an operator carrying it is evaluated like the plain
      // one.
      const std::uint8_t code = node->Code & 0x7F;
      if (code == ecAnd || code == ecOr) {
        Node right = Eval(node->Right, c);
        const bool rightTrue = Read<std::int16_t>(*right) != 0;
        // The right operand comes first and may settle the result: a false one ends an AND and a
        // true one an OR. The left operand is evaluated only in the other cases, a true right
        // under AND or a not-true right under OR.
        if (rightTrue == (code == ecAnd)) {
          Node left = Eval(node->Left, c);
          BinaryOperatorEvaluator(code, *left, *right, c.language, c.sort, *r);
        } else {
          // The right operand becomes the result as it is, type included; its links are then
          // dropped because r owns none.
          r->Assign(*right);
          r->Left = r->Right = nullptr;
          r->Arguments.clear();
          if (r->DataType == ftBoolean) {
            Store(*r, NormalizeBoolean(Read<std::int16_t>(*right)));
            // Store cleared the null flag, so the operand's flag is put back.
            r->IsNull = right->IsNull;
          }
        }
        break;
      }
      // The result type comes from the operand nodes of the tree, before they are evaluated.
      SetOperatorResultType(*r, node->Left, node->Right);
      Node leftNode, rightNode;
      const TExpToken& left = Operand(node->Left, c, leftNode);
      const TExpToken& right = Operand(node->Right, c, rightNode);
      if (code == ecAdd && (left.DataType == ftString || left.DataType == ftBlob) &&
          (right.DataType == ftString || right.DataType == ftBlob)) {
        // Each size counts a terminator and the result needs only one: 'ab' and 'cd' with size 3
        // each give 5, four characters and the end.
        r->SetDataSize(left.DataSize() + right.DataSize() - 1);
        r->Scale = 0;
      }
      BinaryOperatorEvaluator(code, left, right, c.language, c.sort, *r);
      break;
    }
    case ekPartial: {
      Node leftNode, rightNode;
      const TExpToken& left = Operand(node->Left, c, leftNode);
      const TExpToken& right = Operand(node->Right, c, rightNode);
      // Only texts and blobs can match partially; other types fall back to the ordinary comparison
      // with the same code.
      if (left.DataType == ftString || left.DataType == ftBlob)
        EvaluatePartialCompare(node->Code, node->PartialLength, node->PartialNoCase != 0, left,
                               right, *r, c.language, c.sort);
      else
        BinaryOperatorEvaluator(node->Code, left, right, c.language, c.sort, *r);
      break;
    }
    case ekColumn:
      // The callback writes the column's value into r for this record. Without one, the node's own
      // copied value stands only if FromStringConstant is set; any other column raises an error.
      if (c.callback)
        c.callback(c.owner, c.record, *r);
      else if (!node->FromStringConstant)
        RaiseEngineError(KORVAX_SQLPARSE, {}, {}, {}, {}, {}, {},
                         "Internal error: Column '" + node->ColumnName + "'" + " specified illegally");
      break;
    case ekFunction:
      Function(*node, c, *r);
      break;
    case ekPredicate: {
      const bool v = Predicate(*node, c, *r);
      StoreBoolean(*r, v);
      break;
    }
    default:
      break;
  }
  // A sub-select stays recognisable as a column because its value is still to be found through
  // SubQuery; every other result is a finished constant.
  r->Kind = node->Kind == ekSubSelect ? ekColumn : ekConstant;
  r->Left = r->Right = nullptr;
  r->Arguments.clear();
  return r;
}

bool IsComparisonCode(std::uint8_t code) { return code >= ecEqual && code <= ecLessEqual; }

ExpTree Optimize(const TExpToken* node, TEngineObject* owner, ColumnValueCallback callback,
                 bool noPartial, bool caseInsensitive, LanguageId language, SortId sort);

// An operand with columns must be kept as a tree and is optimised in turn. One without columns has
// the same value for each record, so it is evaluated once and brought to the type of target where
// that type can hold it.
ExpTree Folded(const TExpToken& target, const TExpToken* operand, TEngineObject* owner,
               ColumnValueCallback callback, bool noPartial, bool caseInsensitive,
               LanguageId language, SortId sort) {
  if (!operand) return nullptr;
  if (ExpressionHasColumns(operand))
    return Optimize(operand, owner, callback, noPartial, caseInsensitive, language, sort);
  return ExpTree(EvaluateConstantOperand(target, *operand, owner, language, sort, callback));
}

// The capacity bounds the scan, so a value without a zero byte is not read past its buffer.
std::string ConstantText(const TExpToken& n) {
  if (!n.Value()) return {};
  const char* v = reinterpret_cast<const char*>(n.Value());
  return std::string(v, strnlen(v, static_cast<std::size_t>(n.ValueCapacity())));
}

// A comparison of an integer-valued operand (the integer kinds; a date
// against a timestamp) with a constant its type cannot hold exactly: outside
// the type's range or with a fraction.  Converting such a constant would
// wrap or truncate it; instead the comparison is answered as the values of
// the type answer it: an ordering against the nearest value of the type
// that passes the same values, or a truth when none or every value passes.
struct TRefit {
  bool truth = false;  // the comparison is the constant value
  bool value = false;
  // Meaningful only while truth is false: the new comparison, ecLessEqual or ecGreaterEqual, with
  // constant as its inclusive bound.
  std::uint8_t code = 0;
  std::int64_t constant = 0;
};

bool IntegerTargetRange(std::uint8_t type, long double& lo, long double& hi) {
  switch (type) {
    case ftSmallInt: lo = -32768.0L, hi = 32767.0L; return true;
    case ftWord: lo = 0.0L, hi = 65535.0L; return true;
    case ftInteger:
    case ftDate:
      lo = static_cast<long double>(std::numeric_limits<std::int32_t>::min());
      hi = static_cast<long double>(std::numeric_limits<std::int32_t>::max());
      return true;
    case ftLargeInt:
      lo = static_cast<long double>(std::numeric_limits<std::int64_t>::min());
      hi = static_cast<long double>(std::numeric_limits<std::int64_t>::max());
      return true;
    default: return false;
  }
}

// The constant as a number of the target's values: a number against an
// integer kind, a timestamp's day with its fraction against a date.
bool ConstantNumber(const TExpToken& c, std::uint8_t target, long double& x) {
  if (c.IsNull || !c.Value()) return false;
  if (target == ftDate) {
    if (c.DataType != ftTimeStamp) return false;
    const double ms = Read<double>(c);
    if (!std::isfinite(ms)) return false;
    // The fraction is the time of day, so noon of day 100 becomes 100.5. Only a timestamp is
    // treated this way against a date.
    x = static_cast<long double>(ms) / kMillisecondsPerDay;
    return true;
  }
  switch (c.DataType) {
    case ftSmallInt:
    case ftWord:
    case ftInteger:
    case ftLargeInt: x = static_cast<long double>(IntegerValue(c)); return true;
    case ftFloat: {
      const double d = Read<double>(c);
      if (!std::isfinite(d)) return false;
      x = d;
      return true;
    }
    // Currency counts in ten-thousandths: 12.5 is held as 125000.
    case ftBCD: x = static_cast<long double>(BCDToCurrency(Read<TBcd>(c))) / 10000.0L; return true;
    default: return false;
  }
}

// Returns false, leaving out unused, when x is a value of the type and needs no refitting.
// Otherwise out holds either a fixed truth or an inclusive comparison that the type's values
// answer in the same way.
bool RefitComparison(std::uint8_t code, long double x, long double lo, long double hi, TRefit& out) {
  if (x == std::floor(x) && x >= lo && x <= hi) return false;
  out = TRefit{};
  const auto truth = [&out](bool v) {
    out.truth = true;
    out.value = v;
    return true;
  };
  switch (code) {
    case ecEqual: return truth(false);
    case ecNotEqual: return truth(true);  // a NULL field is unequal to a value too
    case ecLess:
    case ecLessEqual: {
      // Both x < 3.5 and x <= 3.5 become x <= 3. For a small integer, < 40000 gives 39999, which
      // is capped to <= 32767, while < -40000 lies below the range and can never be true.
      const long double m = code == ecLess ? std::ceil(x) - 1 : std::floor(x);
      if (m < lo) return truth(false);
      out.code = ecLessEqual;
      out.constant = static_cast<std::int64_t>(m >= hi ? hi : m);
      return true;
    }
    case ecGreater:
    case ecGreaterEqual: {
      // Mirrors the case above: > 3.5 and >= 3.5 both become >= 4. For a small integer, > 40000
      // gives 40001, above the range, so it is false; > -40000 is raised to >= -32768.
      const long double m = code == ecGreater ? std::floor(x) + 1 : std::ceil(x);
      if (m > hi) return truth(false);
      out.code = ecGreaterEqual;
      out.constant = static_cast<std::int64_t>(m <= lo ? lo : m);
      return true;
    }
    default: return false;
  }
}

// A constant of the target's type holding v (a value of that type).
void StoreTargetInteger(TExpToken& c, const TExpToken& target, std::int64_t v) {
  c.DataType = target.DataType;
  c.SubType = target.SubType;
  c.Scale = target.Scale;
  c.IsNull = 0;
  c.SetDataSize(target.DataSize());
  c.ReserveValue(std::max<std::int32_t>(target.DataSize(), 8));
  // The old value may have been wider, so all its bytes are zeroed before the narrower one is
  // written.
  std::memset(c.Value(), 0, static_cast<std::size_t>(c.ValueCapacity()));
  switch (target.DataType) {
    case ftSmallInt: Store(c, static_cast<std::int16_t>(v)); break;
    case ftWord: Store(c, static_cast<std::uint16_t>(v)); break;
    case ftLargeInt: Store(c, v); break;
    default: Store(c, static_cast<std::int32_t>(v)); break;
  }
}

// Builds a new tree and leaves the given one unchanged; the caller owns the result. Children are
// copied first and then judged, so a comparison already sees its operand as a folded constant when
// the rewriting rules look at it.
ExpTree Optimize(const TExpToken* node, TEngineObject* owner, ColumnValueCallback callback,
                 bool noPartial, bool caseInsensitive, LanguageId language, SortId sort) {
  if (!node) return nullptr;
  const auto copy = [&](const TExpToken* n) {
    return Optimize(n, owner, callback, noPartial, caseInsensitive, language, sort);
  };
  const auto fold = [&](const TExpToken& target, const TExpToken* n) {
    return Folded(target, n, owner, callback, noPartial, caseInsensitive, language, sort);
  };
  ExpTree n = NewExpTree();
  n->Assign(*node);
  // Assign copied the links to the original's subtrees. They must go before n is freed or filled,
  // because an ExpTree frees whatever it links to.
  n->Left = n->Right = nullptr;
  n->Arguments.clear();
  const auto setArg = [&](std::size_t i, ExpTree a) {
    if (a) a->Parent = n.get();
    // SetArgument does not free a former entry, so each position is filled only once.
    n->SetArgument(i, a.release());
  };
  switch (node->Kind) {
    case ekUnary:
      n->Left = copy(node->Left).release();
      break;
    case ekPartial:
      n->Left = copy(node->Left).release();
      n->Right = copy(node->Right).release();
      break;
    case ekBinary:
      n->Left = copy(node->Left).release();
      if (!IsComparisonCode(node->Code & 0x7F) || !node->Left) {
        n->Right = copy(node->Right).release();
      } else {
        long double lo = 0, hi = 0, x = 0;
        TRefit refit;
        // Refitting needs a left side that varies by record, an integer kind or date, and a right
        // side without columns.
        if (node->Right && IntegerTargetRange(node->Left->DataType, lo, hi) && ExpressionHasColumns(node->Left) &&
            !ExpressionHasColumns(node->Right)) {
          // The constant is evaluated with its own node as target, so it keeps its own type and an
          // unfitting value such as 3.5 or 70000 can still be seen before any conversion.
          ExpTree own = fold(*node->Right, node->Right);
          if (own && ConstantNumber(*own, node->Left->DataType, x) &&
              RefitComparison(node->Code & 0x7F, x, lo, hi, refit)) {
            if (refit.truth) {
              // The whole comparison becomes a boolean constant. The left copy made above is no
              // longer needed and is freed here; the right side is freed with own.
              ExpTree left(n->Left);
              n->Left = nullptr;
              n->Kind = ekConstant;
              n->DataType = ftBoolean;
              n->SubType = 0;
              n->Scale = 0;
              n->SetDataSize(2);
              StoreBoolean(*n, refit.value);
              break;
            }
            // The top bit of the original code is carried over to the new comparison.
            n->Code = static_cast<std::uint8_t>((node->Code & 0x80) | refit.code);
            StoreTargetInteger(*own, *node->Left, refit.constant);
            n->Right = own.release();
            break;
          }
          // The constant fits the column's type or is no number, so it goes through the ordinary
          // conversion to the left operand's type.
          n->Right = own ? EvaluateConstantOperand(*node->Left, *own, owner, language, sort, callback) : nullptr;
        } else {
          n->Right = fold(*node->Left, node->Right).release();
        }
        TExpToken* right = n->Right;
        // Codes are compared without masking, so an equality with the top bit set stays an
        // ordinary comparison.
        if (right && right->Kind == ekConstant && right->DataType == ftString &&
            (node->Code == ecEqual || node->Code == ecNotEqual)) {
          const std::string text = right->IsNull ? std::string() : ConstantText(*right);
          const bool star = !text.empty() && text.back() == '*';
          if (star || caseInsensitive) {
            n->Kind = ekPartial;
            n->PartialNoCase = caseInsensitive ? 1 : 0;
            // 'abc*' compares the first three characters. A length of 0 asks for no prefix: it is
            // used for a text without a star, for a lone '*' and when noPartial is set, and the
            // star then stays in the text.
            n->PartialLength = star && !noPartial ? static_cast<std::int32_t>(text.size()) - 1 : 0;
            if (n->PartialLength > 0) {
              // The star's byte becomes the terminator: 'abc*' has four characters, so size 4 now
              // covers 'abc' and its zero.
              right->SetDataSize(static_cast<std::int32_t>(text.size()));
              right->Value()[text.size() - 1] = 0;
            }
          }
        }
      }
      break;
    case ekFunction:
      for (std::size_t i = 0; i < node->Arguments.size(); ++i) {
        const TExpToken* a = node->Arguments[i];
        // Each argument serves as its own target, so folding a constant one does not convert it to
        // another argument's type.
        setArg(i, a ? fold(*a, a) : nullptr);
      }
      break;
    case ekPredicate: {
      const TExpToken* value = node->GetArgument(0);
      setArg(0, copy(value));
      // List items and bounds take the type of the tested value. The arguments of a sub-select
      // predicate are copied instead, as the second one stands for the query.
      const bool folds = value && node->Code != ecInSelect && node->Code != ecNotInSelect;
      long double lo = 0, hi = 0;
      const bool refits = folds && (node->Code == ecIn || node->Code == ecNotIn || node->Code == ecBetween ||
                                    node->Code == ecNotBetween) &&
                          IntegerTargetRange(value->DataType, lo, hi) && ExpressionHasColumns(value);
      if (refits) {
        // IN drops the values the operand's type cannot hold (none of its
        // values equals them); BETWEEN takes the nearest bounds that pass the
        // same values.  A predicate no value meets becomes its truth.
        const bool between = node->Code == ecBetween || node->Code == ecNotBetween;
        bool none = false;
        // The next free position, which falls behind i once IN drops an item. For a small integer,
        // IN (1, 70000, 3) ends with 1 at position 1 and 3 at position 2.
        std::size_t at = 1;
        for (std::size_t i = 1; i < node->Arguments.size() && !none; ++i) {
          const TExpToken* a = node->Arguments[i];
          if (!a || ExpressionHasColumns(a)) {
            setArg(at++, a ? fold(*value, a) : nullptr);
            continue;
          }
          ExpTree own = fold(*a, a);
          long double x = 0;
          TRefit refit;
          // Each list item is tested as an equality; for BETWEEN the first argument is the lower
          // bound and the second the upper. BETWEEN 1.5 AND 3.5 on an integer becomes BETWEEN 2
          // AND 3.
          const std::uint8_t code = !between ? ecEqual : i == 1 ? ecGreaterEqual : ecLessEqual;
          if (own && ConstantNumber(*own, value->DataType, x) && RefitComparison(code, x, lo, hi, refit)) {
            // An IN item that equals nothing is left out. A bound that no value passes settles the
            // whole BETWEEN, so the loop ends.
            if (refit.truth) {
              if (between) none = true;
              continue;
            }
            StoreTargetInteger(*own, *value, refit.constant);
            setArg(at++, std::move(own));
            continue;
          }
          setArg(at++, own ? ExpTree(EvaluateConstantOperand(*value, *own, owner, language, sort, callback)) : nullptr);
        }
        if (none || at == 1) {
          // No value passes: IN and BETWEEN are false, NOT IN and NOT BETWEEN true.
          const bool truth = node->Code == ecNotIn || node->Code == ecNotBetween;
          // A constant has no arguments, but n owns the ones stored so far. They are moved to a
          // throwaway tree that frees them when the block ends.
          ExpTree dropped(NewExpTree());
          for (TExpToken* a : n->Arguments) dropped->Arguments.push_back(a);
          n->Arguments.clear();
          n->Kind = ekConstant;
          n->DataType = ftBoolean;
          n->SubType = 0;
          n->Scale = 0;
          n->SetDataSize(2);
          StoreBoolean(*n, truth);
          break;
        }
        break;
      }
      for (std::size_t i = 1; i < node->Arguments.size(); ++i)
        setArg(i, folds ? fold(*value, node->Arguments[i]) : copy(node->Arguments[i]));
      if (node->Code != ecLike && node->Code != ecNotLike) break;
      TExpToken* pattern = n->GetArgument(1);
      if (!pattern || pattern->Kind != ekConstant || pattern->DataType != ftString) break;
      const std::string text = pattern->IsNull ? std::string() : ConstantText(*pattern);
      const std::size_t percent = text.find('%');
      // Only a single '%' at the very end qualifies. A lone '%', an inner '%' or any '_' leaves
      // the predicate for LikeMatch.
      if (text.size() > 1 && text.find('_') == std::string::npos && percent == text.size() - 1) {
        // A prefix match: LIKE 'abc%' compares the first three characters.
        n->Kind = ekPartial;
        n->Code = node->Code == ecLike ? ecEqual : ecNotEqual;
        n->PartialLength = static_cast<std::int32_t>(text.size()) - 1;
        // Both arguments move to the links, and the list is cleared so that each node has a single
        // owner.
        n->Left = n->Arguments[0];
        n->Right = pattern;
        n->Arguments.clear();
        pattern->SetDataSize(static_cast<std::int32_t>(text.size()));
        pattern->Value()[text.size() - 1] = 0;
      }
      break;
    }
    default:
      break;
  }
  // Set at the end because the cases above may have replaced the operands or moved them out of the
  // argument list.
  if (n->Left) n->Left->Parent = n.get();
  if (n->Right) n->Right->Parent = n.get();
  return n;
}

// A full copy in which no node is shared with the original, unlike Assign alone. Empty argument
// entries keep their positions. SourceTable and SubQuery stay references to the same objects.
ExpTree Copy(const TExpToken* node) {
  if (!node) return nullptr;
  ExpTree n = NewExpTree();
  n->Assign(*node);
  n->Left = n->Right = nullptr;
  n->Arguments.clear();
  n->Left = Copy(node->Left).release();
  if (n->Left) n->Left->Parent = n.get();
  n->Right = Copy(node->Right).release();
  if (n->Right) n->Right->Parent = n.get();
  for (std::size_t i = 0; i < node->Arguments.size(); ++i) {
    ExpTree a = Copy(node->Arguments[i]);
    if (a) a->Parent = n.get();
    n->SetArgument(i, a.release());
  }
  return n;
}

}  // namespace

void SetCursorServices(TCursorServices* services) noexcept { gCursorServices.store(services); }
TCursorServices* CursorServices() noexcept { return gCursorServices.load(); }

// The returned node belongs to the caller and is given back with FreeExpToken; it holds no
// subtrees. A null node gives a NULL constant, not a null pointer.
TExpToken* EvaluateExpression(const TExpToken* node, const void* record, TEngineObject* owner,
                              ColumnValueCallback callback, LanguageId language, SortId sort) {
  return Eval(node, Context{record, owner, callback, language, sort}).release();
}

// Brings source's value into the type, size and scale already set on target. NULL passes through
// as NULL, and an untyped target takes over the source's type. A value that cannot be converted
// raises an engine error.
void AssignConvertedValue(TExpToken& target, const TExpToken& source) {
  if (source.IsNull) return SetNull(target);
  target.IsNull = 0;
  if (target.DataType == ftUnknown) return CopyValue(target, source);
  const std::int32_t sourceBytes = std::min(source.DataSize(), source.ValueCapacity());
  if (target.DataType == ftBlob || source.DataType == ftBlob) {
    // Between blobs and non-text types the bytes are taken over unconverted, and the target grows
    // to the source's size.
    if (target.DataType != ftString) {
      target.SetDataSize(source.DataSize());
      target.ReserveValue(source.DataSize());
      std::memset(target.Value(), 0, static_cast<std::size_t>(target.ValueCapacity()));
      if (sourceBytes > 0) std::memcpy(target.Value(), source.Value(), static_cast<std::size_t>(sourceBytes));
      return;
    }
    // A text target keeps its declared size: the blob's text is fitted to size - 1 bytes so that
    // the terminator has room. An unset size counts as 1 and leaves an empty text.
    const std::int32_t size = std::max(target.DataSize(), 1);
    target.ReserveValue(size);
    std::memset(target.Value(), 0, static_cast<std::size_t>(size));
    const std::size_t n = sourceBytes > 0 ? FitTextLength(reinterpret_cast<const char*>(source.Value()),
                                                           static_cast<std::size_t>(sourceBytes),
                                                           static_cast<std::size_t>(size - 1))
                                          : 0;
    if (n > 0) std::memcpy(target.Value(), source.Value(), n);
    return;
  }
  // ConvertFieldValue works in place: the source's bytes go in and the target's form comes out, so
  // source itself is never changed.
  std::uint8_t buffer[kConvertBufferSize] = {};
  const std::int32_t n = std::min(sourceBytes, kConvertBufferSize);
  if (n > 0) std::memcpy(buffer, source.Value(), static_cast<std::size_t>(n));
  if (!ConvertFieldValue(source.DataType, source.DataSize(), source.Scale, target.DataType,
                         target.DataSize(), target.Scale, buffer)) {
    // A value its target cannot hold is refused (never cut to fit), as an
    // engine error like every other refusal of a statement's values.
    std::string what;
    if (source.DataType == ftString) {
      const char* v = reinterpret_cast<const char*>(source.Value());
      what = "'" + std::string(v, strnlen(v, static_cast<std::size_t>(n))) + "'";
    } else {
      // The failed conversion may have altered buffer, so the message starts again from the
      // source's bytes. If they cannot be shown as text either, only the type is named, as in 'a
      // float value'.
      std::uint8_t text[kConvertBufferSize] = {};
      if (n > 0) std::memcpy(text, source.Value(), static_cast<std::size_t>(n));
      if (ConvertFieldValue(source.DataType, source.DataSize(), source.Scale, ftString, kConvertBufferSize, 0,
                            text) &&
          text[0] != 0) {
        what = std::string(reinterpret_cast<const char*>(text), strnlen(reinterpret_cast<const char*>(text), 250));
      } else {
        what = std::string("a ") + TypeName(source.DataType) + " value";
      }
    }
    RaiseEngineError(KORVAX_SQLPARSE, {}, {}, {}, {}, {}, {},
                     "Cannot convert " + what + " to " + TypeName(target.DataType));
  }
  const std::int32_t size = std::max(target.DataSize(), 0);
  // At least one byte is reserved, so there is a buffer to clear even when the target's size is 0.
  target.ReserveValue(std::max(size, 1));
  std::memset(target.Value(), 0, static_cast<std::size_t>(std::max(size, 1)));
  std::memcpy(target.Value(), buffer, static_cast<std::size_t>(std::min(size, kConvertBufferSize)));
  if (target.DataType == ftString && size > 0) {
    // ConvertFieldValue cut the text to whole characters of the field.
    char* text = reinterpret_cast<char*>(target.Value());
    const std::size_t keep = FitTextLength(text, static_cast<std::size_t>(size), static_cast<std::size_t>(size - 1));
    // Everything after the kept text is zeroed, which also ends it within the field.
    std::memset(text + keep, 0, static_cast<std::size_t>(size) - keep);
  }
}

TExpToken* CopyOptimizedExpression(const TExpToken* node, TEngineObject* owner,
                                   ColumnValueCallback callback, bool noPartialCompare,
                                   bool caseInsensitive, LanguageId language, SortId sort) {
  return Optimize(node, owner, callback, noPartialCompare, caseInsensitive, language, sort).release();
}

// Evaluates an operand and converts the result to target's type where that keeps its value. The
// caller owns the returned node, whose type may still be its own, so callers must look at its
// DataType instead of assuming target's.
TExpToken* EvaluateConstantOperand(const TExpToken& target, const TExpToken& operand,
                                   TEngineObject* owner, LanguageId language, SortId sort,
                                   ColumnValueCallback callback) {
  Node r = Eval(&operand, Context{nullptr, owner, callback, language, sort});
  // NULL, texts and values already of the target type need no conversion here; a text is left for
  // the comparison to interpret.
  if (r->IsNull || r->DataType == ftString || r->DataType == target.DataType) return r.release();
  // A number an integer column cannot hold (out of its range, or with a
  // fraction), or a timestamp with a time of day against a date column,
  // equals none of its values: it stays in its own type and is compared as
  // it is (a date as its midnight), never wrapped or cut into one of the
  // column's values.
  if (long double lo = 0, hi = 0, x = 0; IntegerTargetRange(target.DataType, lo, hi) &&
                                          ConstantNumber(*r, target.DataType, x) &&
                                          !(x == std::floor(x) && x >= lo && x <= hi))
    return r.release();
  // A zeroed fixed-size copy lets the conversion read a full-width value even when the node's
  // buffer is shorter.
  std::uint8_t value[kBCDPhysicalSize] = {};
  std::memcpy(value, r->Value(), std::min<std::size_t>(sizeof value, static_cast<std::size_t>(r->ValueCapacity())));
  std::uint8_t out[256] = {};
  ConvertConstantValue(*r, value, target, out);
  // The type fields are changed only after the conversion, which still reads the old ones from r.
  r->DataType = target.DataType;
  r->SubType = target.SubType;
  r->Scale = target.Scale;
  r->SetDataSize(target.DataSize());
  const std::int32_t size = std::min<std::int32_t>(target.DataSize(), sizeof out);
  r->ReserveValue(std::max(size, 1));
  // Bytes beyond the converted value are cleared, so none of the former, possibly wider value
  // remains.
  std::memset(r->Value(), 0, static_cast<std::size_t>(r->ValueCapacity()));
  if (size > 0) std::memcpy(r->Value(), out, static_cast<std::size_t>(size));
  return r.release();
}

TExpToken* CopyExpression(const TExpToken* node) { return Copy(node).release(); }

// Compares node by node in order, so a = b and b = a count as different. Two null trees are equal,
// and empty argument entries match only empty ones. The recursion goes as deep as the trees.
bool SameExpression(const TExpToken* a, const TExpToken* b) {
  if (!a || !b) return a == b;
  if (!SameExpToken(*a, *b)) return false;
  if (!SameExpression(a->Left, b->Left) || !SameExpression(a->Right, b->Right)) return false;
  if (a->Arguments.size() != b->Arguments.size()) return false;
  for (std::size_t i = 0; i < a->Arguments.size(); ++i)
    if (!SameExpression(a->Arguments[i], b->Arguments[i])) return false;
  return true;
}

}  // namespace korvax
