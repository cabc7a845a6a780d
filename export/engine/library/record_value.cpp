// Value expressions compiled for evaluation on record buffers.
#include "engine/library/record_value.h"

#include <algorithm>
#include <cstring>

#include "engine/library/operand_types.h"
#include "engine/library/operator_eval.h"
#include "engine/errors/field_types.h"

namespace korvax {

namespace {

enum StepKind : std::uint8_t { kColumn, kConstant, kUnary, kBinary };

bool IsPlainConstant(const TExpToken* n) {
  return n && n->Kind == ekConstant && !n->Left && !n->Right && n->Arguments.empty();
}

bool IsTextType(std::uint8_t type) { return type == ftString || type == ftBlob; }

// Value bytes a result node starts each record with.
constexpr std::int32_t kMinimumCapacity = 64;

}  // namespace

struct TRecordValue::Step {
  std::uint8_t kind = kConstant;
  std::uint8_t code = 0;
  std::int32_t a = -1, b = -1;      // operand steps
  const TExpToken* node = nullptr;  // a constant's own node
  ExpTree result;                   // a column's value, an operator's result
  TRecordFieldSlot slot;            // a column's field
  bool text = false;                // a column of text: data size by its zero byte
  // An operator's result node as the general evaluator starts it.
  std::vector<std::uint8_t> initial;
  std::int32_t initialSize = 0;
  std::uint8_t initialNull = 0;

  const TExpToken& Value() const { return kind == kConstant ? *node : *result; }
};

TRecordValue::TRecordValue() = default;
TRecordValue::~TRecordValue() = default;

bool TRecordValue::Compile(const TExpToken* tree, TEngineObject* owner, RecordFieldLocator locator,
                           LanguageId language, SortId sort) {
  steps_.clear();
  owner_ = owner;
  locator_ = locator;
  language_ = language;
  sort_ = sort;
  if (CompileNode(tree) < 0) {
    steps_.clear();
    return false;
  }
  return true;
}

std::int32_t TRecordValue::CompileNode(const TExpToken* node) {
  if (node == nullptr) return -1;
  Step s;
  if (node->Kind == ekColumn) {
    if (node->Left || node->Right || !node->Arguments.empty() || locator_ == nullptr ||
        !locator_(owner_, *node, s.slot) || s.slot.StoredType == ftBlob || s.slot.Width < 0)
      return -1;
    s.kind = kColumn;
    s.result.reset(NewUnlinkedExpTokenCopy(*node));
    TExpToken& r = *s.result;
    // As the SQL engine's call-back leaves the node: every byte beyond the
    // field's zero, the physical size as data size.
    r.ReserveValue(std::max<std::int32_t>(s.slot.Width, 8) + 1);
    if (r.Value() == nullptr || r.ValueCapacity() < s.slot.Width) return -1;
    std::memset(r.Value(), 0, static_cast<std::size_t>(r.ValueCapacity()));
    s.text = s.slot.StoredType == ftString;
    r.SetDataSize(s.slot.Width);
  } else if (IsPlainConstant(node)) {
    s.kind = kConstant;
    s.node = node;
  } else if (node->Kind == ekUnary || node->Kind == ekBinary) {
    const bool unary = node->Kind == ekUnary;
    const std::uint8_t code = unary ? node->Code : static_cast<std::uint8_t>(node->Code & 0x7F);
    if (unary ? (code != ecNegate && code != ecUnaryPlus) || node->Right != nullptr
              : code < ecAdd || code > ecDivide || node->Right == nullptr)
      return -1;
    if (node->Left == nullptr || !node->Arguments.empty()) return -1;
    const std::int32_t a = CompileNode(node->Left);
    if (a < 0) return -1;
    const std::int32_t b = unary ? -1 : CompileNode(node->Right);
    if (!unary && b < 0) return -1;
    // Texts add up to a concatenation whose size the evaluator works out
    // for each record: not compiled.
    if (IsTextType(steps_[static_cast<std::size_t>(a)].Value().DataType) ||
        (!unary && IsTextType(steps_[static_cast<std::size_t>(b)].Value().DataType)))
      return -1;
    s.kind = unary ? kUnary : kBinary;
    s.code = code;
    s.a = a;
    s.b = b;
    s.result.reset(NewUnlinkedExpTokenCopy(*node));
    TExpToken& r = *s.result;
    if (!unary) SetOperatorResultType(r, node->Left, node->Right);
    if (r.Value() == nullptr || r.ValueCapacity() < kMinimumCapacity) return -1;
    s.initial.assign(r.Value(), r.Value() + r.ValueCapacity());
    s.initialSize = r.DataSize();
    s.initialNull = r.IsNull;
  } else {
    return -1;
  }
  steps_.push_back(std::move(s));
  return static_cast<std::int32_t>(steps_.size()) - 1;
}

const TExpToken& TRecordValue::Evaluate(const std::uint8_t* record) {
  for (Step& s : steps_) {
    switch (s.kind) {
      case kColumn: {
        TExpToken& r = *s.result;
        const auto width = static_cast<std::size_t>(s.slot.Width);
        std::memcpy(r.Value(), record + s.slot.ValueOffset, width);
        r.IsNull = s.slot.NullOffset >= 0 && record[s.slot.NullOffset] == 0 ? 1 : 0;
        if (s.text)
          r.SetDataSize(static_cast<std::int32_t>(strnlen(reinterpret_cast<const char*>(r.Value()), width)) + 1);
        break;
      }
      case kConstant: break;
      default: {
        TExpToken& r = *s.result;
        // The state of a fresh copy of the node: the operators write only
        // the value, its size and IsNull.
        std::memcpy(r.Value(), s.initial.data(), s.initial.size());
        if (r.ValueCapacity() > static_cast<std::int32_t>(s.initial.size()))
          std::memset(r.Value() + s.initial.size(), 0,
                      static_cast<std::size_t>(r.ValueCapacity()) - s.initial.size());
        r.SetDataSize(s.initialSize);
        r.IsNull = s.initialNull;
        const TExpToken& left = steps_[static_cast<std::size_t>(s.a)].Value();
        if (s.kind == kUnary)
          EvaluateUnaryOperator(s.code, left, r);
        else
          BinaryOperatorEvaluator(s.code, left, steps_[static_cast<std::size_t>(s.b)].Value(), language_, sort_, r);
        break;
      }
    }
  }
  return steps_.back().Value();
}

}  // namespace korvax
