// Evaluation of typed expression trees, their execution copies, deep copies
// and structural comparison.
//
// EvaluateExpression computes a tree for one record or row and returns a new
// constant node (owned by the caller, released with FreeExpToken).  Column
// values come through the caller's call-back; TEXTSEARCH, TEXTOCCURS,
// LASTAUTOINC, IDENT_CURRENT and IN over a sub-select reach cursors through
// the installed TCursorServices and the SQL engine's query.  Every node the
// evaluator takes from the pool goes back to it, also when evaluation raises.
//
// The dialect: no third truth value (comparisons and predicates give true or
// false, NULL = NULL is true, NOT, AND and OR read value bytes only), an
// empty text result of SUBSTRING, REPLACE or TRIM is NULL, and a CAST, IF,
// IFNULL or COALESCE value that cannot be converted to the node's type raises
// EConvertError.
#pragma once

#include <cstdint>

#include "engine/library/exp_services.h"
#include "engine/library/exp_token.h"
#include "engine/library/operator_eval.h"
#include "engine/library/sql_services.h"

namespace korvax {

TExpToken* EvaluateExpression(const TExpToken* node, const void* record, TEngineObject* owner,
                              ColumnValueCallback callback, LanguageId language, SortId sort);

// Stores source's value in target converted to target's type and size.
void AssignConvertedValue(TExpToken& target, const TExpToken& source);

// The execution copy of a typed tree: column-free operands of comparisons,
// functions and predicates computed once (and converted to the type they
// meet), prefix comparisons turned into partial matches.  Owned by the caller.
TExpToken* CopyOptimizedExpression(const TExpToken* node, TEngineObject* owner,
                                   ColumnValueCallback callback, bool noPartialCompare,
                                   bool caseInsensitive, LanguageId language, SortId sort);

// operand evaluated without a record and, unless the result is NULL, a string
// or already of target's type, converted to target's type.
TExpToken* EvaluateConstantOperand(const TExpToken& target, const TExpToken& operand,
                                   TEngineObject* owner, LanguageId language, SortId sort,
                                   ColumnValueCallback callback);

// Whether the result of the sub-select query holds a row whose column
// equals value (a node of kind constant), as IN over a sub-select asks it;
// column is the sub-select's column as a column node.  Through the query's
// kept values, or else through a filter on its result, for which scratch
// lends its node (it is left as it was).
bool SubSelectHoldsValue(TDataQuery& query, const TExpToken& value, const TExpToken& column, TExpToken& scratch);

// Deep copy (Third is not copied); null for null.
TExpToken* CopyExpression(const TExpToken* node);
// Structural equality; true for two nulls.
bool SameExpression(const TExpToken* a, const TExpToken* b);

}  // namespace korvax
