/*
 * Raises the SQL parser's errors, applies its length limit and builds the trees of AND and OR
 * conditions. CombineLogically puts every added condition one level above the tree so far, so a
 * chain of n conditions grows about n levels deep; BalanceRuns is meant to run once after the last
 * one.
 */
#include "engine/sql/sql_parse_support.h"

#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/sql/query_model.h"

namespace korvax::sql {

void RaiseSqlError(std::string_view message) {
  RaiseEngineError(KORVAX_SQLPARSE, {}, {}, {}, {}, {}, {}, message.substr(0, kMaxNameLength));
}

void CheckNameLength(std::string_view name) {
  if (name.size() > kMaxNameLength)
    RaiseSqlError("Name '" + std::string(name.substr(0, 40)) +
                  "...' is longer than 255 characters");
}

void CombineLogically(ExpTree& tree, ExpTree node, const TExpToken* formerParent) {
  if (!tree) {
    node->Parent = nullptr;
    tree = std::move(node);
    return;
  }
  ExpTree both = NewExpTree();
  both->Kind = ekBinary;
  const bool useParent = formerParent != nullptr && formerParent->Kind == ekBinary &&
                         (formerParent->Code == ecAnd || formerParent->Code == ecOr);
  // Joining c with a former parent OR to a AND b gives (a AND b) OR c; a null parent or a
  // comparison gives AND.
  both->Code = useParent ? formerParent->Code : std::uint8_t(ecAnd);
  both->Text = both->Code == ecOr ? "OR" : "AND";
  both->DataType = ftBoolean;
  both->SetDataSize(2);
  both->Left = tree.release();
  both->Right = node.release();
  both->Left->Parent = both.get();
  both->Right->Parent = both.get();
  tree = std::move(both);
}

void BalanceRuns(ExpTree& tree) {
  if (!tree) return;
  // The root hangs in no parent's slot, so it is balanced here; the loop balances children before
  // it queues them.
  tree.reset(BalanceRun(tree.release()));
  std::vector<TExpToken*> pending{tree.get()};
  std::vector<TExpToken*> operands, operators;
  while (!pending.empty()) {
    TExpToken* node = pending.back();
    pending.pop_back();
    if (IsLogicalRunNode(node)) {
      // node is a balanced run's root: balance the runs its operands start.
      operands.clear();
      operators.clear();
      // In a AND (b OR c), the OR is an operand and starts a run of its own. A side with the same
      // Code belongs to the run just balanced, and queuing it would collect that run again.
      CollectRun(node, operands, &operators);
      for (TExpToken* op : operators)
        for (TExpToken** side : {&op->Left, &op->Right})
          if (IsLogicalRunNode(*side) && (*side)->Code != op->Code) {
            *side = BalanceRun(*side);
            pending.push_back(*side);
          } else if (!IsLogicalRunNode(*side)) {
            pending.push_back(*side);
          }
      continue;
    }
    for (TExpToken** child : {&node->Left, &node->Right, &node->Third})
      if (*child) {
        *child = BalanceRun(*child);
        pending.push_back(*child);
      }
    for (TExpToken*& arg : node->Arguments)
      if (arg) {
        arg = BalanceRun(arg);
        pending.push_back(arg);
      }
  }
}

std::string CutText(std::string text) {
  if (text.size() > kMaxNameLength) text.resize(kMaxNameLength);
  return text;
}

}  // namespace korvax::sql
