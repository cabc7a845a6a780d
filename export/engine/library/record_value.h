// A value expression compiled once for evaluation on record buffers.
//
// EvaluateExpression copies every node of a tree for each record it
// evaluates: the result type of each operator is worked out anew, and each
// column value and intermediate result is a pool node of its own.  A tree of
// the common value shapes (a column, a constant, the arithmetic operators
// + - * / and unary - + over numbers, dates and times) is compiled here into
// nodes made once: the columns are read from the bytes the record holds them
// in, and the operators of the general evaluator (BinaryOperatorEvaluator,
// EvaluateUnaryOperator) compute each step into a result node that starts
// every record in the state the general evaluator's copy of the node starts
// in.  The value is then the one EvaluateExpression gives for the same tree
// and record with a column call-back that reads a field as the SQL engine's
// does: the field's value bytes as stored (also under a NULL), NULL while
// the null byte is 0, the field's physical size as data size (a text's
// length + 1); NULL operands, wrapping, zero divisors and the errors of
// money values as the operators give them, raised in the same order.
// A tree with a text or blob operand, a function, a predicate or any other
// node does not compile; its owner evaluates it the general way.
//
// Valid while the record layout it was compiled for holds.  Not
// thread-safe: evaluation writes to the value's own nodes.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/library/exp_token.h"
#include "engine/library/record_condition.h"
#include "engine/library/sql_services.h"

namespace korvax {

class TRecordValue {
 public:
  TRecordValue();
  ~TRecordValue();
  TRecordValue(const TRecordValue&) = delete;
  TRecordValue& operator=(const TRecordValue&) = delete;

  // Compiles tree; false (and nothing compiled) when a node has a shape
  // outside the compiled form.  Never raises for such a tree.
  bool Compile(const TExpToken* tree, TEngineObject* owner, RecordFieldLocator locator, LanguageId language,
               SortId sort);
  bool IsCompiled() const noexcept { return !steps_.empty(); }
  // The value for one record (holding every located field), valid until
  // the next Evaluate or Compile.  Only after a successful Compile.
  const TExpToken& Evaluate(const std::uint8_t* record);

 private:
  struct Step;
  std::int32_t CompileNode(const TExpToken* node);

  TEngineObject* owner_ = nullptr;
  RecordFieldLocator locator_ = nullptr;
  LanguageId language_{};
  SortId sort_{};
  std::vector<Step> steps_;  // operands before the steps that read them; the last is the tree's
};

}  // namespace korvax
