// Filter conditions compiled for evaluation on record buffers.
#include "engine/library/record_condition.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/library/date_routines.h"
#include "engine/library/expression_eval.h"
#include "engine/library/locale_routines.h"
#include "engine/library/number_routines.h"
#include "engine/library/operand_types.h"
#include "engine/library/operator_eval.h"
#include "engine/library/text_routines.h"
#include "engine/errors/field_types.h"

namespace korvax {

namespace {

// How a comparison reads its two values; kGeneral hands both to
// BinaryOperatorEvaluator.
enum ValueClass : std::uint8_t {
  kGeneral = 0,
  kInteger,   // both of an integer kind: 64-bit integers
  kExtended,  // numbers without BCD, one a float: extended precision
  kDay,       // date with date, time with time: 32-bit integers
  kStamp,     // timestamp with timestamp or date: milliseconds as doubles
  kText,      // two strings in the collation
};

// kRange: an integer-valued field (integer kinds, date with date, time with
// time) against a constant, as the range of values that pass.
enum OpKind : std::uint8_t {
  kAnd, kOr, kNot, kCompare, kNullTest, kPartial, kLike, kIn, kBetween, kTruth, kRange, kInSelect
};

bool IsText(std::uint8_t type) { return type == ftString || type == ftBlob; }

// Value bytes of a node, zero-padded where its buffer is shorter (as the
// operators read them).
template <class T>
T Read(const TExpToken& n) {
  T v{};
  const std::int32_t cap = n.Value() ? n.ValueCapacity() : 0;
  if (cap > 0) std::memcpy(&v, n.Value(), std::min<std::size_t>(sizeof v, static_cast<std::size_t>(cap)));
  return v;
}

template <class T>
T Load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::int64_t IntegerOf(const TExpToken& n) {
  return IntegerOfType(n.DataType, [&n](auto zero) { return Read<decltype(zero)>(n); });
}

// The text of a node as the operators see it: up to its zero byte, or the
// whole buffer when it has none.
std::string TextOf(const TExpToken& n) {
  const char* v = reinterpret_cast<const char*>(n.Value());
  if (!v) return {};
  const std::size_t cap = static_cast<std::size_t>(n.ValueCapacity());
  const void* end = std::memchr(v, 0, cap);
  return std::string(v, end ? static_cast<std::size_t>(static_cast<const char*>(end) - v) : cap);
}

// Bytes a quick read of the type takes from the record.
std::int32_t QuickWidth(std::uint8_t type) {
  switch (type) {
    case ftSmallInt:
    case ftWord: return 2;
    case ftInteger:
    case ftDate:
    case ftTime: return 4;
    case ftLargeInt:
    case ftFloat:
    case ftTimeStamp: return 8;
    case ftString: return 0;
    default: return -1;
  }
}

ValueClass ClassOf(std::uint8_t lt, std::uint8_t rt) {
  if (lt == ftString && rt == ftString) return kText;
  if ((lt == ftDate && rt == ftDate) || (lt == ftTime && rt == ftTime)) return kDay;
  if ((lt == ftDate || lt == ftTimeStamp) && (rt == ftDate || rt == ftTimeStamp)) return kStamp;
  if (IsIntegerKind(lt) && IsIntegerKind(rt)) return kInteger;
  const auto number = [](std::uint8_t t) { return IsIntegerKind(t) || t == ftFloat; };
  if (number(lt) && number(rt) && (lt == ftFloat || rt == ftFloat)) return kExtended;
  return kGeneral;
}

bool IsPlainConstant(const TExpToken* n) {
  return n && n->Kind == ekConstant && !n->Left && !n->Right && n->Arguments.empty();
}

}  // namespace

struct TRecordCondition::Operand {
  bool column = false;
  std::uint8_t type = 0;  // the node's type
  bool quick = false;     // a column whose record bytes the quick reads take
  TRecordFieldSlot slot;
  const TExpToken* node = nullptr;  // the tree's node (a constant is used as it is)
  ExpTree work;                     // a column's value as the general comparisons need it (made on first use)
  // A constant's value read once, in each form a quick comparison takes.
  bool null = false;
  std::int64_t integer = 0;
  long double extended = 0;
  std::int32_t day = 0;
  double stamp = 0;
  std::string text;  // a constant's text; for a column, a copy of a text without zero byte

  bool Null(const std::uint8_t* record) const {
    return column ? slot.NullOffset >= 0 && record[slot.NullOffset] == 0 : null;
  }
  std::int64_t Integer(const std::uint8_t* record) const {
    if (!column) return integer;
    return Null(record) ? 0 : StoredIntegerOfType(type, record + slot.ValueOffset);
  }
  long double Extended(const std::uint8_t* record) const {
    if (!column) return extended;
    if (type == ftFloat) return Null(record) ? 0.0 : Load<double>(record + slot.ValueOffset);
    return static_cast<long double>(Integer(record));
  }
  std::int32_t Day(const std::uint8_t* record) const {
    if (!column) return day;
    return Null(record) ? 0 : Load<std::int32_t>(record + slot.ValueOffset);
  }
  double Stamp(const std::uint8_t* record) const {
    if (!column) return stamp;
    if (Null(record)) return 0;
    const std::uint8_t* p = record + slot.ValueOffset;
    return type == ftDate ? static_cast<double>(Load<std::int32_t>(p)) * kMillisecondsPerDay : Load<double>(p);
  }
  // A column's text bytes in place: up to its zero byte or the field's end.
  const char* Bytes(const std::uint8_t* record, std::size_t& length) const {
    const char* p = reinterpret_cast<const char*>(record + slot.ValueOffset);
    length = Null(record) ? 0 : strnlen(p, static_cast<std::size_t>(std::max(slot.Width, 0)));
    return p;
  }
  const char* Text(const std::uint8_t* record) {
    if (!column) return text.c_str();
    if (Null(record)) return "";
    const char* p = reinterpret_cast<const char*>(record + slot.ValueOffset);
    const std::size_t width = static_cast<std::size_t>(std::max(slot.Width, 0));
    if (std::memchr(p, 0, width)) return p;
    text.assign(p, width);
    return text.c_str();
  }
  // The operand as the general evaluator hands it to the operators: a
  // constant as it is, a column as the filter's value call-back fills it.
  const TExpToken& Value(const std::uint8_t* record) {
    if (!column) return *node;
    if (!work) work.reset(NewUnlinkedExpTokenCopy(*node));
    TExpToken& n = *work;
    const std::int32_t width = std::max<std::int32_t>(slot.Width, kBCDPhysicalSize) + 1;
    n.ReserveValue(width);
    std::memset(n.Value(), 0, static_cast<std::size_t>(width));
    const bool blank = Null(record);
    if (!blank && slot.Width > 0)
      std::memcpy(n.Value(), record + slot.ValueOffset, static_cast<std::size_t>(slot.Width));
    if (slot.StoredType == ftString)
      n.SetDataSize(static_cast<std::int32_t>(strnlen(reinterpret_cast<const char*>(n.Value()),
                                                      static_cast<std::size_t>(std::max(slot.Width, 1)))) +
                    1);
    n.IsNull = blank ? 1 : 0;
    return n;
  }
};

struct TRecordCondition::Op {
  std::uint8_t kind = kAnd;
  std::uint8_t code = 0;
  std::uint8_t valueClass = kGeneral;
  bool negate = false;
  bool noCase = false;
  std::int32_t a = -1, b = -1;  // child ops, or operands of a comparison
  std::int32_t length = 0;      // partial length; first list entry of IN; the pattern of LIKE
  std::int32_t count = 0;       // list entries of IN; 1 + the fixed side of a partial match (0: none)
  // kRange: the field's bytes and the values that pass (none when low >
  // high); negate for "<>".  A NULL field gives negate.
  std::uint8_t storedType = 0;
  std::int32_t nullOffset = -1;
  std::int32_t valueOffset = 0;
  std::int64_t low = 0, high = 0;
};

// IN over a sub-select: the query, its column as the general evaluator
// hands it on (a column node), and a node the filter's condition borrows.
struct TRecordCondition::SubSelect {
  TDataQuery* query = nullptr;
  ExpTree column;
  ExpTree scratch;
};

namespace {

// The values v for which "v code c" holds, as low..high (empty when low >
// high), with negate for "<>".
void SetRange(TRecordCondition::Op& op, std::uint8_t code, std::int64_t c) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  op.negate = code == ecNotEqual;
  switch (code) {
    case ecLess:
      op.low = c == kMin ? 1 : kMin;
      op.high = c == kMin ? 0 : c - 1;
      break;
    case ecLessEqual:
      op.low = kMin;
      op.high = c;
      break;
    case ecGreater:
      op.low = c == kMax ? 1 : c + 1;
      op.high = c == kMax ? 0 : kMax;
      break;
    case ecGreaterEqual:
      op.low = c;
      op.high = kMax;
      break;
    default:  // equal, not equal
      op.low = op.high = c;
      break;
  }
}

}  // namespace

TRecordCondition::TRecordCondition() = default;
TRecordCondition::~TRecordCondition() = default;

bool TRecordCondition::Compile(const TExpToken* tree, TEngineObject* owner, RecordFieldLocator locator,
                               LanguageId language, SortId sort, bool quickOnly) {
  quickOnly_ = quickOnly;
  operands_.clear();
  ops_.clear();
  lists_.clear();
  likes_.clear();
  partials_.clear();
  subSelects_.clear();
  root_ = -1;
  owner_ = owner;
  locator_ = locator;
  language_ = language;
  sort_ = sort;
  const std::int32_t root = CompileNode(tree);
  if (root < 0) {
    operands_.clear();
    ops_.clear();
    lists_.clear();
    likes_.clear();
    partials_.clear();
    subSelects_.clear();
    return false;
  }
  root_ = root;
  return true;
}

std::int32_t TRecordCondition::CompileOperand(const TExpToken* node) {
  if (!node) return -1;
  auto o = std::make_unique<Operand>();
  o->node = node;
  o->type = node->DataType;
  if (node->Kind == ekColumn) {
    if (node->Left || node->Right || !node->Arguments.empty() || !locator_ ||
        !locator_(owner_, *node, o->slot) || o->slot.StoredType == ftBlob)
      return -1;
    o->column = true;
    const std::int32_t need = QuickWidth(node->DataType);
    o->quick = need >= 0 && node->DataType == o->slot.StoredType && o->slot.Width >= need;
  } else if (IsPlainConstant(node)) {
    o->null = node->IsNull != 0;
    o->integer = IntegerOf(*node);
    if (node->DataType == ftFloat)
      o->extended = Read<double>(*node);
    else if (IsIntegerKind(node->DataType))
      o->extended = static_cast<long double>(o->integer);
    o->day = Read<std::int32_t>(*node);
    o->stamp = node->DataType == ftDate ? static_cast<double>(o->day) * kMillisecondsPerDay : Read<double>(*node);
    o->text = TextOf(*node);
  } else {
    return -1;
  }
  operands_.push_back(std::move(o));
  return static_cast<std::int32_t>(operands_.size()) - 1;
}

std::int32_t TRecordCondition::AddComparison(std::uint8_t code, std::int32_t left, std::int32_t right) {
  if (left < 0 || right < 0) return -1;
  const Operand& l = *operands_[static_cast<std::size_t>(left)];
  const Operand& r = *operands_[static_cast<std::size_t>(right)];
  Op op;
  op.kind = kCompare;
  op.code = code;
  op.a = left;
  op.b = right;
  const bool equality = code == ecEqual || code == ecNotEqual;
  if (equality && ((!l.column && l.null && r.column) || (!r.column && r.null && l.column))) {
    // IS [NOT] NULL: equal to the NULL constant while the field is NULL.
    op.kind = kNullTest;
    op.a = l.column ? left : right;
    op.negate = code == ecNotEqual;
  } else if ((l.column ? l.quick : !l.null) && (r.column ? r.quick : !r.null)) {
    op.valueClass = ClassOf(l.type, r.type);
    if ((op.valueClass == kInteger || op.valueClass == kDay) && l.column != r.column) {
      // The answers of CompareOp for this pair: a NULL field fails every
      // comparison with a value but "<>".
      const Operand& field = l.column ? l : r;
      const Operand& constant = l.column ? r : l;
      op.kind = kRange;
      op.storedType = field.slot.StoredType;
      op.nullOffset = field.slot.NullOffset;
      op.valueOffset = field.slot.ValueOffset;
      SetRange(op, l.column ? code : MirroredComparison(code), op.valueClass == kDay ? constant.day : constant.integer);
    }
  }
  if (quickOnly_ && op.kind == kCompare && op.valueClass == kGeneral) return -1;
  ops_.push_back(op);
  return static_cast<std::int32_t>(ops_.size()) - 1;
}

bool TRecordCondition::MergeRanges(std::int32_t a, std::int32_t b) {
  Op& x = ops_[static_cast<std::size_t>(a)];
  const Op& y = ops_[static_cast<std::size_t>(b)];
  // A range never raises, and a NULL field fails both as it fails one.
  if (x.kind != kRange || y.kind != kRange || x.negate || y.negate || x.storedType != y.storedType ||
      x.nullOffset != y.nullOffset || x.valueOffset != y.valueOffset)
    return false;
  x.low = std::max(x.low, y.low);
  x.high = std::min(x.high, y.high);
  return true;
}

std::int32_t TRecordCondition::CompileNode(const TExpToken* node) {
  if (!node) return -1;
  switch (node->Kind) {
    case ekBinary: {
      const std::uint8_t code = node->Code & 0x7F;
      if (!node->Left || !node->Right) return -1;
      if (code == ecAnd || code == ecOr) {
        const std::int32_t a = CompileNode(node->Left);
        if (a < 0) return -1;
        const std::int32_t b = CompileNode(node->Right);
        if (b < 0) return -1;
        if (code == ecAnd && MergeRanges(a, b)) return a;
        Op op;
        op.kind = code == ecAnd ? kAnd : kOr;
        op.a = a;
        op.b = b;
        ops_.push_back(op);
        return static_cast<std::int32_t>(ops_.size()) - 1;
      }
      if (code < ecEqual || code > ecLessEqual) return -1;
      const std::int32_t l = CompileOperand(node->Left);
      if (l < 0) return -1;
      return AddComparison(code, l, CompileOperand(node->Right));
    }
    case ekUnary: {
      if (node->Code != ecNot || !node->Left) return -1;
      const std::int32_t a = CompileNode(node->Left);
      if (a < 0) return -1;
      Op op;
      op.kind = kNot;
      op.a = a;
      ops_.push_back(op);
      return static_cast<std::int32_t>(ops_.size()) - 1;
    }
    case ekPartial: {
      if (!node->Left || !node->Right) return -1;
      const std::int32_t l = CompileOperand(node->Left);
      if (l < 0) return -1;
      const std::int32_t r = CompileOperand(node->Right);
      if (r < 0) return -1;
      const Operand& lo = *operands_[static_cast<std::size_t>(l)];
      const Operand& ro = *operands_[static_cast<std::size_t>(r)];
      Op op;
      op.kind = kPartial;
      op.code = node->Code;
      op.a = l;
      op.b = r;
      op.length = std::max(node->PartialLength, 0);
      op.noCase = node->PartialNoCase != 0;
      const auto textReady = [](const Operand& o) { return o.column ? o.quick && o.type == ftString : o.type == ftString; };
      op.valueClass = textReady(lo) && textReady(ro) ? kText : kGeneral;
      if (quickOnly_ && op.valueClass == kGeneral) return -1;
      if (op.valueClass == kText && lo.column != ro.column) {
        // The constant side, for deciding most records from their bytes.
        const Operand& fixed = lo.column ? ro : lo;
        partials_.emplace_back(language_.value, fixed.text.c_str(), op.length, op.noCase);
        op.count = static_cast<std::int32_t>(partials_.size());
      }
      ops_.push_back(op);
      return static_cast<std::int32_t>(ops_.size()) - 1;
    }
    case ekPredicate: {
      for (const TExpToken* a : node->Arguments)
        if (!a) return -1;
      const std::uint8_t code = node->Code;
      if (code == ecLike || code == ecNotLike) {
        if (node->Arguments.size() < 2) return -1;
        const std::int32_t value = CompileOperand(node->Arguments[0]);
        if (value < 0) return -1;
        const std::int32_t pattern = CompileOperand(node->Arguments[1]);
        if (pattern < 0) return -1;
        const Operand& v = *operands_[static_cast<std::size_t>(value)];
        const Operand& p = *operands_[static_cast<std::size_t>(pattern)];
        // The field's text against a constant pattern.
        if (!v.column || !v.quick || v.type != ftString || p.column || p.type != ftString) return -1;
        Op op;
        op.kind = kLike;
        op.a = value;
        op.b = pattern;
        op.negate = code == ecNotLike;
        op.length = static_cast<std::int32_t>(likes_.size());
        likes_.emplace_back(language_.value, sort_.value, p.text);
        ops_.push_back(op);
        return static_cast<std::int32_t>(ops_.size()) - 1;
      }
      if (code == ecIn || code == ecNotIn) {
        if (node->Arguments.empty()) return -1;
        const std::int32_t value = CompileOperand(node->Arguments[0]);
        if (value < 0) return -1;
        std::vector<std::int32_t> items;
        for (std::size_t i = 1; i < node->Arguments.size(); ++i) {
          if (!IsPlainConstant(node->Arguments[i])) return -1;
          const std::int32_t c = AddComparison(ecEqual, value, CompileOperand(node->Arguments[i]));
          if (c < 0) return -1;
          items.push_back(c);
        }
        Op op;
        op.kind = kIn;
        op.negate = code == ecNotIn;
        op.length = static_cast<std::int32_t>(lists_.size());
        op.count = static_cast<std::int32_t>(items.size());
        lists_.insert(lists_.end(), items.begin(), items.end());
        ops_.push_back(op);
        return static_cast<std::int32_t>(ops_.size()) - 1;
      }
      if (code == ecInSelect || code == ecNotInSelect) {
        if (node->Arguments.size() < 2) return -1;
        const TExpToken& sub = *node->Arguments[1];
        if (sub.Kind != ekSubSelect || !sub.SubQuery || sub.Left || sub.Right || !sub.Arguments.empty()) return -1;
        const std::int32_t value = CompileOperand(node->Arguments[0]);
        if (value < 0) return -1;
        // A field is handed on as its null byte and value bytes give it:
        // under quickOnly only one that the quick reads take.
        const Operand& v = *operands_[static_cast<std::size_t>(value)];
        if (v.column ? quickOnly_ && !v.quick : v.node->Kind != ekConstant) return -1;
        auto s = std::make_unique<SubSelect>();
        s->query = sub.SubQuery;
        s->column.reset(NewUnlinkedExpTokenCopy(sub));
        s->column->Kind = ekColumn;
        s->scratch = NewExpTree();
        Op op;
        op.kind = kInSelect;
        op.a = value;
        op.b = static_cast<std::int32_t>(subSelects_.size());
        op.negate = code == ecNotInSelect;
        subSelects_.push_back(std::move(s));
        ops_.push_back(op);
        return static_cast<std::int32_t>(ops_.size()) - 1;
      }
      if (code == ecBetween || code == ecNotBetween) {
        if (node->Arguments.size() < 3 || !IsPlainConstant(node->Arguments[1]) ||
            !IsPlainConstant(node->Arguments[2]))
          return -1;
        const std::int32_t value = CompileOperand(node->Arguments[0]);
        if (value < 0) return -1;
        const std::int32_t low = AddComparison(ecGreaterEqual, value, CompileOperand(node->Arguments[1]));
        if (low < 0) return -1;
        const std::int32_t high = AddComparison(ecLessEqual, value, CompileOperand(node->Arguments[2]));
        if (high < 0) return -1;
        Op op;
        op.kind = kBetween;
        op.a = low;
        op.b = high;
        op.negate = code == ecNotBetween;
        ops_.push_back(op);
        return static_cast<std::int32_t>(ops_.size()) - 1;
      }
      return -1;
    }
    case ekConstant: {
      // TRUE or FALSE (as a comparison with the NULL constant becomes): the
      // same truth wherever the general evaluator reads it.
      if (!IsPlainConstant(node) || node->DataType != ftBoolean || node->IsNull || node->DataSize() < 2 ||
          !node->Value())
        return -1;
      Op op;
      op.kind = kTruth;
      op.negate = Read<std::int16_t>(*node) == 0;
      ops_.push_back(op);
      return static_cast<std::int32_t>(ops_.size()) - 1;
    }
    default:
      return -1;
  }
}

bool TRecordCondition::Evaluate(const std::uint8_t* record) { return root_ >= 0 && EvaluateChild(root_, record); }

bool TRecordCondition::CompareOp(const Op& op, const std::uint8_t* record) {
  Operand& l = *operands_[static_cast<std::size_t>(op.a)];
  Operand& r = *operands_[static_cast<std::size_t>(op.b)];
  const std::uint8_t code = op.code;
  if (op.valueClass == kGeneral) {
    if (!result_) result_ = NewExpTree();
    const TExpToken& left = l.Value(record);
    const TExpToken& right = r.Value(record);
    BinaryOperatorEvaluator(code, left, right, language_, sort_, *result_);
    return Read<std::int16_t>(*result_) != 0;
  }
  // The operators' NULL rules: NULL equals only NULL; an ordering is false
  // with one NULL unless the left value is a text (a NULL text is empty).
  const bool ln = l.Null(record), rn = r.Null(record);
  if (ln || rn) {
    if (code == ecEqual) return ln && rn;
    if (code == ecNotEqual) return !(ln && rn);
    if (!IsText(l.type) && !(ln && rn)) return false;
  }
  switch (op.valueClass) {
    case kInteger: return TestComparison(code, l.Integer(record), r.Integer(record));
    case kExtended: return TestComparison(code, l.Extended(record), r.Extended(record));
    case kDay: return TestComparison(code, l.Day(record), r.Day(record));
    case kStamp: return TestComparison(code, l.Stamp(record), r.Stamp(record));
    default: {
      const char* a = l.Text(record);
      const char* b = r.Text(record);
      return TestCompareResult(code, CompareStringLocale(language_.value, sort_.value, a, b, 0, false));
    }
  }
}

namespace {

bool RangePasses(const TRecordCondition::Op& op, const std::uint8_t* record) {
  if (op.nullOffset >= 0 && record[op.nullOffset] == 0) return op.negate;
  const std::int64_t v = StoredIntegerOfType(op.storedType, record + op.valueOffset);
  return (v >= op.low && v <= op.high) != op.negate;
}

}  // namespace

bool TRecordCondition::EvaluateChild(std::int32_t at, const std::uint8_t* record) {
  const Op& op = ops_[static_cast<std::size_t>(at)];
  return op.kind == kRange ? RangePasses(op, record) : EvaluateOp(at, record);
}

bool TRecordCondition::EvaluateOp(std::int32_t at, const std::uint8_t* record) {
  const Op& op = ops_[static_cast<std::size_t>(at)];
  switch (op.kind) {
    // The right operand first, the left only where it decides: the order of
    // the general evaluator, so that the same operand raises.
    case kAnd: return EvaluateChild(op.b, record) && EvaluateChild(op.a, record);
    case kOr: return EvaluateChild(op.b, record) || EvaluateChild(op.a, record);
    case kNot: return !EvaluateChild(op.a, record);
    case kTruth: return !op.negate;
    case kRange: return RangePasses(op, record);
    case kCompare: return CompareOp(op, record);
    case kNullTest: return operands_[static_cast<std::size_t>(op.a)]->Null(record) != op.negate;
    case kPartial: {
      Operand& l = *operands_[static_cast<std::size_t>(op.a)];
      Operand& r = *operands_[static_cast<std::size_t>(op.b)];
      if (op.valueClass == kGeneral) {
        if (!result_) result_ = NewExpTree();
        const TExpToken& left = l.Value(record);
        const TExpToken& right = r.Value(record);
        if (IsText(left.DataType))
          EvaluatePartialCompare(op.code, op.length, op.noCase, left, right, *result_, language_, sort_);
        else
          BinaryOperatorEvaluator(op.code, left, right, language_, sort_, *result_);
        return Read<std::int16_t>(*result_) != 0;
      }
      if (op.code != ecEqual && op.code != ecNotEqual) return false;
      const bool ln = l.Null(record), rn = r.Null(record);
      if (ln || rn) return (op.code == ecEqual) == (ln && rn);
      if (op.count > 0) {
        std::size_t length = 0;
        const char* text = (l.column ? l : r).Bytes(record, length);
        const int same = partials_[static_cast<std::size_t>(op.count - 1)].Decide(text, length);
        if (same >= 0) return (op.code == ecEqual) == (same == 1);
      }
      const int c = ComparePartialLocale(language_.value, sort_.value, l.Text(record), r.Text(record), op.length,
                                         op.noCase);
      return (op.code == ecEqual) == (c == 0);
    }
    case kLike: {
      Operand& v = *operands_[static_cast<std::size_t>(op.a)];
      const Operand& p = *operands_[static_cast<std::size_t>(op.b)];
      bool match = false;
      if (!v.Null(record) && !p.null) {
        std::size_t length = 0;
        const char* text = v.Bytes(record, length);
        match = likes_[static_cast<std::size_t>(op.length)].Matches(text, length);
      }
      return match != op.negate;
    }
    case kIn: {
      bool found = false;
      for (std::int32_t i = 0; i < op.count && !found; ++i)
        found = EvaluateOp(lists_[static_cast<std::size_t>(op.length + i)], record);
      return found != op.negate;
    }
    case kInSelect: {
      Operand& o = *operands_[static_cast<std::size_t>(op.a)];
      const TExpToken& value = o.Value(record);
      if (o.column) o.work->Kind = ekConstant;  // the value as the evaluator hands it on
      SubSelect& s = *subSelects_[static_cast<std::size_t>(op.b)];
      return SubSelectHoldsValue(*s.query, value, *s.column, *s.scratch) != op.negate;
    }
    case kBetween: {
      const bool inside = EvaluateOp(op.a, record) && EvaluateOp(op.b, record);
      return inside != op.negate;
    }
    default:
      return false;
  }
}

}  // namespace korvax
