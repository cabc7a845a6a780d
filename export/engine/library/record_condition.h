// A filter condition compiled once for evaluation on record buffers.
//
// EvaluateExpression copies nodes per record: each column value, constant
// and intermediate result becomes a pool node of its own.  A condition made
// of the common shapes (comparisons of fields and constants, the partial
// match of a text, AND, OR and NOT of those, IS [NOT] NULL, LIKE, BETWEEN
// and IN over constants, IN over a sub-select of a field or a constant, the
// constants TRUE and FALSE) is compiled here into
// a form that reads the field bytes where the record holds them and compares
// them with the constants as read once at compilation (a LIKE pattern as a
// TLikePattern, the constant of a partial match as a TPartialEquality, so
// that most records are answered from their bytes).  The answers are those of EvaluateExpression for
// the same tree and record, with the same column call-back semantics: a
// field's bytes as stored, zero bytes for a NULL, a text up to its zero
// byte; comparisons follow BinaryOperatorEvaluator (the pairs that have no
// quick form here call it on nodes kept for the purpose).  A tree with any
// other shape does not compile; its owner evaluates it the general way.
//
// A compiled condition is valid while the record layout it was compiled for
// holds; owners compile anew for each pass over the records.  Not
// thread-safe: evaluation writes to the condition's own work nodes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/library/exp_token.h"
#include "engine/library/locale_routines.h"
#include "engine/library/sql_services.h"
#include "engine/library/text_routines.h"

namespace korvax {

// Where a record buffer holds a field's value.
struct TRecordFieldSlot {
  std::uint8_t StoredType = 0;   // the field's type as the record stores it
  std::int32_t NullOffset = -1;  // byte that is 0 while the field is NULL; -1: never NULL
  std::int32_t ValueOffset = 0;  // first byte of the value
  std::int32_t Width = 0;        // bytes of the stored value
};

// Where the record holds the column's field; false when the field is not
// one to read in place (a blob, a field outside the record, an unknown
// number).  Must not raise.
using RecordFieldLocator = bool (*)(TEngineObject* owner, const TExpToken& column, TRecordFieldSlot& slot);

class TRecordCondition {
 public:
  TRecordCondition();
  ~TRecordCondition();
  TRecordCondition(const TRecordCondition&) = delete;
  TRecordCondition& operator=(const TRecordCondition&) = delete;

  // Compiles tree; false (and nothing compiled) when a node has a shape
  // outside the compiled form.  Never raises for such a tree.  quickOnly:
  // also false where a comparison would need the general operators (for
  // owners whose value call-back fills nodes otherwise than the filters'
  // one; the quick reads depend only on the null byte and the value bytes).
  bool Compile(const TExpToken* tree, TEngineObject* owner, RecordFieldLocator locator, LanguageId language,
               SortId sort, bool quickOnly = false);
  bool IsCompiled() const noexcept { return root_ >= 0; }
  // The condition for one record; record holds every located field.  Only
  // after a successful Compile.
  bool Evaluate(const std::uint8_t* record);

  struct Operand;
  struct Op;
  struct SubSelect;

 private:
  bool EvaluateOp(std::int32_t at, const std::uint8_t* record);
  // EvaluateOp with a range comparison answered in place.
  bool EvaluateChild(std::int32_t at, const std::uint8_t* record);
  bool CompareOp(const Op& op, const std::uint8_t* record);
  std::int32_t CompileNode(const TExpToken* node);
  std::int32_t CompileOperand(const TExpToken* node);
  std::int32_t AddComparison(std::uint8_t code, std::int32_t left, std::int32_t right);
  // Two ranges of one field ANDed become op a's one range, the values both
  // pass (b stays unused); false, nothing changed, for anything else.
  bool MergeRanges(std::int32_t a, std::int32_t b);

  TEngineObject* owner_ = nullptr;
  RecordFieldLocator locator_ = nullptr;
  LanguageId language_{};
  SortId sort_{};
  bool quickOnly_ = false;
  std::vector<std::unique_ptr<Operand>> operands_;
  std::vector<Op> ops_;
  std::vector<std::int32_t> lists_;  // children of IN
  std::vector<TLikePattern> likes_;  // the patterns of LIKE, read once
  std::vector<TPartialEquality> partials_;  // the constant sides of partial matches
  std::vector<std::unique_ptr<SubSelect>> subSelects_;  // of IN over a sub-select
  std::int32_t root_ = -1;
  ExpTree result_;  // the general comparisons write their result here
};

}  // namespace korvax
