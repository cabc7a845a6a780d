// Small helpers of the SQL statement parser: its error raising, the name
// length rule and the clause-name scope of the expression wrappers.
#pragma once

#include <string>
#include <string_view>

#include "engine/library/exp_token.h"
#include "engine/library/expression_parser.h"

namespace korvax::sql {

// Engine error 11949 with the message (cut to 255 characters) as extra text.
[[noreturn]] void RaiseSqlError(std::string_view message);

// Refuses (11949) a name longer than 255 characters: cutting it could make
// it address another table or carry another password.
void CheckNameLength(std::string_view name);

// Source texts kept for messages (expression, value and definition texts) are
// cut to 255 characters; they name nothing.
std::string CutText(std::string text);

// Joins node into tree (which takes it when it is empty) by node's former
// parent operator, AND when that was no AND or OR.  Joining one node after
// another makes a left-deep run: BalanceRuns then makes it balanced.
void CombineLogically(ExpTree& tree, ExpTree node, const TExpToken* formerParent);
// Rebuilds every run of ANDs or ORs of the tree balanced (in place of its
// root), without recursion.
void BalanceRuns(ExpTree& tree);

// Sets the parser's clause name for one expression wrapper and sets it back
// to "SQL statement" when the wrapper ends, also by an exception.
class SqlClauseScope {
 public:
  // Assigned into the name's own buffer, which the parser keeps from clause
  // to clause, so entering a clause seldom allocates.
  SqlClauseScope(TExpressionParser& parser, std::string_view clause) : parser_(parser) {
    parser_.ClauseName.assign(clause);
  }
  ~SqlClauseScope() { parser_.ClauseName = "SQL statement"; }
  SqlClauseScope(const SqlClauseScope&) = delete;
  SqlClauseScope& operator=(const SqlClauseScope&) = delete;

 private:
  TExpressionParser& parser_;
};

}  // namespace korvax::sql
