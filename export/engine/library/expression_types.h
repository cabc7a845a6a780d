// Type checking of parsed expression trees.
//
// ResolveExpressionTypes walks a tree once, after parsing and before it is
// optimised or evaluated: it binds column references through the owner's
// resolver, gives every operator, predicate and function node its type,
// sub-type, size and scale, turns date texts that stand against date-like
// operands into values of that type, wraps a lone boolean operand of a
// condition into a comparison with TRUE, and rejects every ill-typed
// combination through RaiseEngineError with the context's error code (11949
// for SQL, 10051 for filters), the database and table names as context and a
// message that quotes the parsed text and ends with the clause name.
//
// Typing changes the tree in place, so a tree is typed only once.  After a
// rejection the tree is partly typed and still owned by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/library/exp_services.h"
#include "engine/library/exp_token.h"
#include "engine/errors/engine_error.h"

namespace korvax {

void ResolveExpressionTypes(EngineErrorCode errorCode, std::string_view databaseName,
                            std::string_view tableName, std::string_view clauseName,
                            TExpToken* node, TExpToken* parent, TEngineObject* owner,
                            ColumnResolver resolver, bool booleanContext, bool stringAsColumn);

// Types an IF, IFNULL or COALESCE node from its value arguments (positions
// firstValue to the last).  NULL literals among them take no part in the
// pairwise check and do not give the result type: the result is typed from
// the first argument that is not NULL.
void CheckCaseArgumentTypes(std::string_view functionName, EngineErrorCode errorCode,
                            std::string_view databaseName, std::string_view tableName,
                            std::string_view clauseName, std::size_t firstValue, TExpToken& node,
                            bool booleanContext);

// Sizes a node that carries a target data type (CAST, or the SQL engine's
// data-type nodes) from its length, scale or blob-type arguments 1 and 2.
void CheckCastArguments(EngineErrorCode errorCode, std::string_view databaseName,
                        std::string_view tableName, TExpToken& node, std::string_view clauseName);

// Rewrites a boolean node in place into "node = TRUE": a copy of the node
// becomes Left, the node becomes the binary '=' and Right a TRUE constant.
void WrapInEqualsTrue(TExpToken& node);

// Tree predicates.
bool ExpressionHasColumns(const TExpToken* node);
bool ExpressionHasAggregates(const TExpToken* node);
// Depth first, Left before Right, arguments in order.
TExpToken* FindFirstColumnToken(TExpToken* node);
bool IsNegatedExpression(const TExpToken* node);
bool HasNotOperator(const TExpToken* node);

// "expression", "column", "constant", "function" or "" for other kinds: the
// word that names an operand in type-mismatch messages.
std::string OperandKindWord(const TExpToken* node);

}  // namespace korvax
