// Join and WHERE set-up: the FROM list becomes a chain of edges, two-table
// comparisons of WHERE and ON become join edges, other multi-table
// conditions a join-condition tree; at execution the single-table
// conditions become cursor filters or the residual tree, and the smallest
// inner-joined table may lead the loops.
//
// Beyond the plain placement rules:
// - a condition that reads no table (WHERE False, WHERE ?, a constant side
//   of an AND) is evaluated once per execution; a false one means no rows
//   (WhereAlwaysFalse);
// - an OR one of whose sides reads no table stays one condition on the
//   table the other side reads;
// - an OR of an outer join's ON that reads two tables becomes the edge's
//   condition whole, and an ON condition that reads only the preserved
//   table joins the edge's condition: it decides which rows match, never
//   which preserved rows are kept;
// - tables of equal join level keep their written order.
#include <algorithm>
#include <functional>
#include <optional>

#include "engine/errors/engine_error.h"
#include "engine/library/ascii_text.h"
#include "engine/library/expression_eval.h"
#include "engine/library/expression_types.h"
#include "engine/sql/query_model.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/sql_engine_services.h"
#include "engine/sql/sql_parse_support.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/session/data_directory.h"

namespace korvax::sql {

namespace {

bool IsComparisonNode(const TExpToken* n) {
  return n != nullptr && n->Kind == ekBinary && n->Code >= ecEqual && n->Code <= ecLessEqual;
}

bool IsLogical(const TExpToken* n) {
  return n != nullptr && n->Kind == ekBinary && (n->Code == ecAnd || n->Code == ecOr);
}

bool IsNullLiteral(const TExpToken* n) {
  return n != nullptr && n->Kind == ekConstant && n->DataType == ftUnknown && n->IsNull != 0;
}

void MirrorComparison(TExpToken& n) {
  std::swap(n.Left, n.Right);
  n.Code = MirroredComparison(n.Code);
  static const char* const kText[] = {"", "", "", "=", "<>", ">", "<", ">=", "<="};
  if (n.Code <= ecLessEqual) n.Text = kText[n.Code];
}

// Whether the tree holds (through one-operand nodes, AND and OR) a
// comparison marked as an outer join's.
bool HoldsOuterJoin(const TExpToken* n) {
  if (n == nullptr) return false;
  if (n->Kind == ekUnary) return HoldsOuterJoin(n->Left);
  if (IsLogical(n)) return HoldsOuterJoin(n->Left) || HoldsOuterJoin(n->Right);
  return IsComparisonNode(n) && (n->JoinMarker == jkLeft || n->JoinMarker == jkRight);
}

void CollectTables(const TExpToken* n, std::vector<TSourceTable*>& tables) {
  if (n == nullptr) return;
  if (n->Kind == ekColumn) {
    auto* t = dynamic_cast<TSourceTable*>(n->SourceTable);
    if (t != nullptr && std::find(tables.begin(), tables.end(), t) == tables.end()) tables.push_back(t);
    return;
  }
  CollectTables(n->Left, tables);
  CollectTables(n->Right, tables);
  for (const TExpToken* a : n->Arguments) CollectTables(a, tables);
}

// Takes the node out of its slot; the node keeps its parent link for the
// operator that later combines it.
ExpTree Take(TExpToken*& slot) {
  ExpTree node(slot);
  slot = nullptr;
  return node;
}

bool BooleanValue(TExpToken* value) {
  const bool on = value != nullptr && value->DataSize() >= 2 &&
                  (value->Value()[0] != 0 || value->Value()[1] != 0);
  FreeExpToken(value);
  return on;
}

// Runs a walk that may take out or replace the root of tree.
template <typename F>
void WalkRoot(ExpTree& tree, F&& walk) {
  TExpToken* root = tree.release();
  try {
    walk(root);
  } catch (...) {
    tree.reset(root);
    throw;
  }
  tree.reset(root);
}

}  // namespace

void TDataQuery::AddJoinCondition(ExpTree node, const TExpToken* formerParent) {
  HasJoinCondition = true;
  CombineLogically(JoinCondition, std::move(node), formerParent);
}

void TDataQuery::AddResidualCondition(ExpTree node, const TExpToken* formerParent) {
  HasResidualCondition = true;
  ForgetCompiledResidual();
  CombineLogically(ResidualCondition, std::move(node), formerParent);
}

// ---- Binding ---------------------------------------------------------------------------

void TDataQuery::ChainSourceTables() {
  for (std::size_t i = 0; i + 1 < SourceTables.size(); ++i)
    SourceTables[i]->AddJoin(jkNone, nullptr, SourceTables[i + 1].get());
}

void TDataQuery::ExtractJoinConditions() {
  const bool severalTables = SourceTables.size() > 1;
  const std::string multiSide =
      "The join condition cannot contain multiple table correlation names in either the left or "
      "right operand in WHERE or JOIN clause";
  std::function<bool(TExpToken*&, TExpToken*, bool)> walk;
  walk = [&](TExpToken*& slot, TExpToken* parent, bool underNot) -> bool {
    TExpToken* node = slot;
    if (node == nullptr) return false;
    node->Parent = parent;
    std::string name;
    if (node->Kind == ekUnary) {
      const bool multi = GetExpressionTable(node, name);
      if (!HoldsOuterJoin(node) && multi && IsNegatedExpression(node) && !underNot) {
        AddJoinCondition(Take(slot), parent);
        return true;
      }
      if (walk(node->Left, node, underNot || node->Code == ecNot)) {
        ExpTree dropped = Take(slot);
        return true;
      }
      return false;
    }
    if (IsLogical(node)) {
      const bool multi = GetExpressionTable(node, name);
      const bool outer = HoldsOuterJoin(node);
      if (!outer && multi && node->Code == ecOr) {
        AddJoinCondition(Take(slot), parent);
        return true;
      }
      if (outer && multi && node->Code == ecOr) {
        // One condition of the outer join's edge, never split.
        std::vector<TSourceTable*> tables;
        CollectTables(node, tables);
        if (tables.size() != 2) RaiseSqlError(multiSide);
        TSourceTable* from = tables[0];
        TSourceTable* to = tables[1];
        if (to->JoinLevel < from->JoinLevel) std::swap(from, to);
        if (to->JoinLevel <= from->JoinLevel) to->JoinLevel = static_cast<std::int16_t>(from->JoinLevel + 1);
        from->AddJoin(jkLeft, Take(slot), to, parent);
        from->SetJoinLevels();
        return true;
      }
      const bool left = walk(node->Left, node, underNot);
      const bool right = walk(node->Right, node, underNot);
      if (left && right) {
        ExpTree dropped = Take(slot);
        return true;
      }
      if (left || right) {
        TExpToken*& keep = left ? node->Right : node->Left;
        TExpToken* kept = keep;
        keep = nullptr;
        kept->Parent = parent;
        ExpTree dropped = Take(slot);
        slot = kept;
      }
      return false;
    }
    if (IsComparisonNode(node)) {
      const bool leftCols = ExpressionHasColumns(node->Left);
      const bool rightCols = ExpressionHasColumns(node->Right);
      if (leftCols && rightCols && severalTables) {
        std::string ln, rn;
        if (GetExpressionTable(node->Left, ln) || GetExpressionTable(node->Right, rn)) RaiseSqlError(multiSide);
        if (SameTextAscii(ln, rn)) return false;
        TSourceTable* l = FindSourceTableByName(ln);
        TSourceTable* r = FindSourceTableByName(rn);
        if (l == nullptr || r == nullptr || ln.empty() || rn.empty())
          RaiseSqlError("Internal join error attempting to validate table correlation names involved in join");
        std::uint8_t kind = node->JoinMarker;
        if (kind == jkNone) kind = jkInner;
        if (kind == jkRight) kind = jkLeft;
        node->JoinMarker = kind;
        bool exchange = false;
        const auto placeBelow = [](TSourceTable* upper, TSourceTable* lower) {
          if (lower->JoinLevel < upper->JoinLevel + 1) {
            lower->JoinLevel = static_cast<std::int16_t>(upper->JoinLevel + 1);
            lower->SetJoinLevels();
          }
        };
        if (l->IsJoinedTo(r)) {
          placeBelow(l, r);
        } else if (r->IsJoinedTo(l)) {
          placeBelow(r, l);
          exchange = true;
        } else if (l->JoinLevel > r->JoinLevel) {
          if (kind == jkInner && l->DrivingEdge() != nullptr) {
            placeBelow(l, r);
          } else {
            exchange = true;
          }
        } else if (r->DrivingEdge() != nullptr && kind == jkInner && l->DrivingEdge() == nullptr) {
          placeBelow(r, l);
          exchange = true;
        }
        if (exchange) {
          MirrorComparison(*node);
          std::swap(l, r);
        }
        placeBelow(l, r);
        l->AddJoin(kind, Take(slot), r, parent);
        l->SetJoinLevels();
        return true;
      }
      // The NULL literal stays on the left, where the type rules refuse it
      // as they refuse NULL IS NULL.
      if (!leftCols && rightCols && !IsNullLiteral(node->Left)) MirrorComparison(*node);
      return false;
    }
    if (node->Kind == ekFunction || node->Kind == ekPredicate) {
      if (GetExpressionTable(node, name)) {
        AddJoinCondition(Take(slot), parent);
        return true;
      }
    }
    return false;
  };
  WalkRoot(WhereCondition, [&](TExpToken*& root) { walk(root, nullptr, false); });
  // The conditions taken out were joined one after another.
  BalanceRuns(JoinCondition);
  for (auto& t : SourceTables)
    for (auto& e : t->Joins) BalanceRuns(e->Condition);
  if (!WhereCondition) {
    HasWhere = false;
    return;
  }
  // ON conditions of an outer join that read only a preserved table go to
  // the outer edge, so that they decide matches instead of removing rows.
  std::function<void(TExpToken*&, TExpToken*)> preserved;
  preserved = [&](TExpToken*& slot, TExpToken* parent) {
    TExpToken* node = slot;
    if (node == nullptr) return;
    if (node->Kind == ekBinary && node->Code == ecAnd) {
      preserved(node->Left, node);
      preserved(node->Right, node);
      if (node->Left == nullptr || node->Right == nullptr) {
        TExpToken*& keep = node->Left ? node->Left : node->Right;
        TExpToken* kept = keep;
        keep = nullptr;
        ExpTree dropped = Take(slot);
        slot = kept;
        if (kept) kept->Parent = parent;
      }
      return;
    }
    if (node->JoinChecked != jkLeft && node->JoinChecked != jkRight) return;
    std::string name;
    if (GetExpressionTable(node, name) || name.empty()) return;
    TSourceTable* t = FindSourceTableByName(name);
    if (t == nullptr) return;
    if (const TTableJoin* driving = t->DrivingEdge(); driving != nullptr && driving->JoinKind == jkLeft)
      return;
    TTableJoin* edge = nullptr;
    for (auto& e : t->Joins)
      if (e->JoinKind == jkLeft) {
        edge = e.get();
        break;
      }
    for (std::size_t i = 0; edge == nullptr && i < SourceTables.size(); ++i)
      for (auto& e : SourceTables[i]->Joins)
        if (e->JoinKind == jkLeft && e->JoinedTable != t) {
          edge = e.get();
          break;
        }
    if (edge == nullptr) return;
    edge->AddCondition(jkLeft, Take(slot), nullptr);
  };
  WalkRoot(WhereCondition, [&](TExpToken*& root) { preserved(root, nullptr); });
  for (auto& t : SourceTables)
    for (auto& e : t->Joins) BalanceRuns(e->Condition);
  if (!WhereCondition) HasWhere = false;
}

void TDataQuery::SortSourceTables() {
  std::stable_sort(SourceTables.begin(), SourceTables.end(),
                   [](const auto& a, const auto& b) { return CompareSourceTableJoinLevels(*a, *b) < 0; });
  for (std::size_t i = 0; i < SourceTables.size(); ++i)
    SourceTables[i]->JoinLevel = static_cast<std::int16_t>(i + 1);
  if (!SourceTables.empty()) TargetTable = SourceTables.front().get();
}

void TDataQuery::CheckJoinTargets() {
  const auto joinedElsewhere = [&](const TTableJoin* edge) {
    for (const auto& t : SourceTables)
      for (const auto& e : t->Joins)
        if (e.get() != edge && e->JoinedTable == edge->JoinedTable &&
            (e->JoinKind == jkInner || e->JoinKind == jkLeft))
          return true;
    return false;
  };
  for (auto& t : SourceTables) {
    for (std::size_t i = t->Joins.size(); i-- > 0;) {
      TTableJoin* edge = t->Joins[i].get();
      if (joinedElsewhere(edge)) {
        if (edge->JoinKind != jkNone)
          RaiseSqlError("Internal join error - table correlation name \"" + edge->JoinedTable->CorrelationName +
                        "\" is target of multiple join conditions in WHERE or JOIN clause");
        t->Joins.erase(t->Joins.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      if (edge->JoinKind == jkNone && edge->JoinedTable->JoinLevel == 1)
        t->Joins.erase(t->Joins.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

// ---- Execution start ---------------------------------------------------------------------

void TDataQuery::DropJoinFilters() noexcept {
  TCursorFilterServices* s = CursorFilterServices();
  for (auto& t : SourceTables) {
    for (auto& e : t->Joins) e->FreeJoinFilter();
    if (s != nullptr && t->CursorRef != nullptr) {
      s->DropTransientKeyIndexes(*t->CursorRef);
      try {
        s->DropFilter(*t->CursorRef, nullptr);
      } catch (...) {
        // A closed cursor holds no filters.
      }
    }
    t->EndOfRows = false;
  }
  WhereFilter = nullptr;
}

void TDataQuery::CheckBooleanCondition(ExpTree& tree) {
  if (!tree) return;
  ResolveExpressionTypes(KORVAX_SQLPARSE, Statement ? Statement->Directory->GetDatabaseName() : "", "",
                         "WHERE or JOIN clause", tree.get(), nullptr, this,
                         &TDataQuery::ResolveSourceColumn, true, false);
  if (tree->DataType != ftBoolean) RaiseSqlError("WHERE or JOIN clause must be a boolean expression");
}

void TDataQuery::CheckWhere() {
  if (WhereTyped) return;
  CheckBooleanCondition(WhereCondition);
  WhereTyped = true;
}

void TDataQuery::CheckJoinConditions() {
  if (JoinConditionTyped) return;
  CheckBooleanCondition(JoinCondition);
  JoinConditionTyped = true;
}

void TDataQuery::BindJoinConditions() {
  for (auto& t : SourceTables) t->ApplyJoinConditions();
}

void TDataQuery::RefreshSourceTables() {
  for (auto& t : SourceTables)
    if (t->CursorRef != nullptr && t->CursorRef->IsOpen()) t->CursorRef->Refresh();
  for (auto& t : FunctionTables)
    if (t->CursorRef != nullptr && t->CursorRef->IsOpen()) t->CursorRef->Refresh();
}

void TDataQuery::ApplyTableCondition(int phase, const TExpToken& condition, TSourceTable& table) {
  TDataCursor& cursor = *table.CursorRef;
  // Once per execution: in the first phase that runs.
  const bool once = LiveResult || CountStarShortcut || condition.JoinChecked != 0;
  if (once && phase == 0 && !LiveResult) return;
  // A condition an index answered in the first phase has nothing left to
  // do in the second: the same cursor answers the same condition again.
  if (!once && phase == 0 &&
      std::find(IndexAnswered.begin(), IndexAnswered.end(), decltype(IndexAnswered)::value_type(&condition, &table)) !=
          IndexAnswered.end())
    return;
  // SQL compares whole texts: a trailing '*' is a character like any other,
  // and case counts.
  ExpTree copy(CopyOptimizedExpression(&condition, this, &TDataQuery::GetSourceColumnValue, true, false,
                                       Language(), Sort()));
  int rated = -1;  // the level OptimizeCondition gave copy, when it rated it
  const auto install = [&] {
    // The SELECT of an INSERT filters its table once, and the walk that
    // follows reads the rows it passes from that pass: its reads go through
    // single-pass blocks and leave the record cache as it was, rather than
    // putting every record of a table that fits the cache into it.
    std::optional<TSinglePassReads> singlePass;
    if (feedsInsert_ && LiveResult && !cursor.IsRemote() && cursor.Table() != nullptr)
      singlePass.emplace(cursor.Table()->DataFile());
    TCursorFilterServices& s = RequireCursorFilterServices();
    WhereFilter = rated >= 0 ? s.AddRatedFilter(cursor, std::move(copy), static_cast<std::uint8_t>(rated))
                             : s.AddFilter(cursor, std::move(copy));
    s.ActivateFilter(cursor, WhereFilter);
  };
  if (once) {
    install();
    return;
  }
  rated = RequireCursorFilterServices().OptimizeCondition(cursor, *copy);
  const bool answerable = rated != 0;
  const TTableJoin* driving = table.DrivingEdge();
  if (phase == 1) {
    if (!answerable) return;
    IndexAnswered.emplace_back(&condition, &table);
    if (driving != nullptr && driving->JoinKind == jkLeft) {
      AddResidualCondition(std::move(copy), condition.Parent);
    } else {
      install();
    }
    return;
  }
  if (answerable) return;
  if (SourceTables.size() == 1 || driving != nullptr) {
    AddResidualCondition(std::move(copy), condition.Parent);
  } else {
    install();
  }
}

void TDataQuery::OptimizeWhere(int phase) {
  constexpr std::string_view filterError = "Internal table filter error";
  const auto tableNamed = [&](const std::string& name) -> TSourceTable& {
    TSourceTable* t = FindSourceTableByName(name);
    if (t == nullptr)
      RaiseSqlError("Table correlation name '" + name + "'" +
                    " referenced in WHERE clause is not defined in the FROM clause");
    return *t;
  };
  // A condition that reads no table: evaluated once (in phase 0, which
  // every execution runs); a false one leaves no rows.
  const auto constant = [&](const TExpToken& node) {
    if (phase != 0) return;
    TExpToken* value = EvaluateExpression(&node, nullptr, this, &TDataQuery::GetSourceColumnValue,
                                          Language(), Sort());
    if (BooleanValue(value)) return;
    WhereAlwaysFalse = true;
    // A live result reads the table's own cursor, so it needs the false
    // condition as a filter of its own to hold no rows.
    if (LiveResult && !SourceTables.empty()) ApplyTableCondition(phase, node, *SourceTables.front());
  };
  const auto holdsJoinIn = [&](const auto& self, TExpToken* x) -> bool {
    if (x == nullptr) return false;
    if (IsComparisonNode(x) && ExpressionHasColumns(x->Left) && ExpressionHasColumns(x->Right)) {
      std::string s;
      if (GetExpressionTable(x, s)) return true;
    }
    return self(self, x->Left) || self(self, x->Right);
  };
  const auto holdsJoin = [&](TExpToken* n) { return holdsJoinIn(holdsJoinIn, n); };
  // A run of ANDs splits as the left-deep chain of its operands o1 AND o2
  // AND ... AND on does: the longest prefix o1..ok whose operands read one
  // table, with no join among them, is one condition of that table (a
  // prefix without columns one constant condition), and every later
  // operand is placed on its own.  The run is rebuilt (balanced on either
  // side) so that the prefix is a node of its own; the next phase finds it
  // so and takes the same node.
  const auto andRun = [&](const auto& walk, TExpToken& run) {
    std::vector<TExpToken*> operands, operators;
    CollectRun(&run, operands, &operators);
    const std::size_t n = operands.size();
    std::vector<std::string> names(n);
    std::string prefixName;  // the table the prefix reads, as GetExpressionTable combines it
    bool prefixMulti = false, prefixJoin = false, prefixColumns = false;
    std::size_t last = 0;       // the prefix ends at operand last
    bool constantPrefix = false;
    for (std::size_t i = 0; i < n; ++i) {
      TExpToken* o = operands[i];
      const bool multi = GetExpressionTable(o, names[i]);
      const bool join = holdsJoin(o);
      const bool columns = ExpressionHasColumns(o);
      if (i > 0) {
        if (!prefixColumns && !columns) {
          last = i;
          constantPrefix = true;
        } else if (!prefixMulti && !multi && !prefixJoin && !join && SameTextAscii(prefixName, names[i])) {
          last = i;
          constantPrefix = false;
        }
      }
      prefixColumns = prefixColumns || columns;
      prefixJoin = prefixJoin || join;
      if (!prefixMulti) {
        if (multi) {
          prefixMulti = true;
        } else if (!names[i].empty()) {
          if (prefixName.empty())
            prefixName = names[i];
          else if (!SameTextAscii(prefixName, names[i]))
            prefixMulti = true;
        }
      }
    }
    if (last == 0) {
      walk(operands[0]);
    } else {
      TExpToken* prefix = &run;
      if (last + 1 < n) {
        // The prefix as the run's left side.
        TExpToken* end = run.Left;
        while (IsLogicalRunNode(end) && end->Code == ecAnd) end = end->Right;
        if (end != operands[last]) {
          operators.erase(std::find(operators.begin(), operators.end(), &run));
          run.Left = LinkBalancedRun(operands.data(), operators.data(), last + 1);
          run.Right = LinkBalancedRun(operands.data() + last + 1, operators.data() + last, n - last - 1);
          run.Left->Parent = &run;
          run.Right->Parent = &run;
        }
        prefix = run.Left;
      }
      if (constantPrefix) {
        constant(*prefix);
      } else {
        std::string name;
        GetExpressionTable(prefix, name);
        ApplyTableCondition(phase, *prefix, tableNamed(name));
      }
    }
    for (std::size_t i = last + 1; i < n; ++i) walk(operands[i]);
  };
  const auto walkIn = [&](const auto& self, TExpToken* node) -> void {
    const auto walk = [&](TExpToken* n) { self(self, n); };
    if (node == nullptr) return;
    std::string name;
    if (!ExpressionHasColumns(node)) {
      constant(*node);
      return;
    }
    if (node->Kind == ekUnary) {
      if (!GetExpressionTable(node, name) && !holdsJoin(node)) {
        ApplyTableCondition(phase, *node, tableNamed(name));
      } else {
        walk(node->Left);
      }
      return;
    }
    if (IsLogical(node) && node->Code == ecAnd && node->Left && node->Right) {
      andRun(walk, *node);
      return;
    }
    if (IsLogical(node)) {
      std::string ln, rn;
      const bool lm = GetExpressionTable(node->Left, ln);
      const bool rm = GetExpressionTable(node->Right, rn);
      const bool oneSideFree = node->Code == ecOr && (ln.empty() || rn.empty());
      if (!lm && !rm && !holdsJoin(node->Left) && !holdsJoin(node->Right) &&
          (SameTextAscii(ln, rn) || oneSideFree)) {
        ApplyTableCondition(phase, *node, tableNamed(ln.empty() ? rn : ln));
        return;
      }
      walk(node->Left);
      walk(node->Right);
      return;
    }
    if (IsComparisonNode(node)) {
      const bool leftCols = ExpressionHasColumns(node->Left);
      const bool rightCols = ExpressionHasColumns(node->Right);
      std::string ln, rn;
      if (leftCols && rightCols) {
        if (GetExpressionTable(node->Left, ln) || GetExpressionTable(node->Right, rn) ||
            !SameTextAscii(ln, rn))
          RaiseSqlError(filterError);
        ApplyTableCondition(phase, *node, tableNamed(ln));
      } else if (leftCols) {
        if (GetExpressionTable(node->Left, ln)) RaiseSqlError(filterError);
        ApplyTableCondition(phase, *node, tableNamed(ln));
      } else {
        if (GetExpressionTable(node->Right, rn)) RaiseSqlError(filterError);
        ApplyTableCondition(phase, *node, tableNamed(rn));
      }
      return;
    }
    if (node->Kind == ekPredicate || node->Kind == ekPartial) {
      TExpToken* first = node->Kind == ekPartial ? node->Left : node->GetArgument(0);
      if (GetExpressionTable(first, name)) RaiseSqlError(filterError);
      ApplyTableCondition(phase, *node, tableNamed(name));
    }
  };
  walkIn(walkIn, WhereCondition.get());
  // The conditions left to the residual were joined one after another.
  BalanceRuns(ResidualCondition);
}

namespace {

// The driver of t through an inner edge, or null.
TTableJoin* InnerDrivingEdge(const TSourceTable& t) {
  TTableJoin* e = t.DrivingEdge();
  return e != nullptr && e->JoinKind == jkInner ? e : nullptr;
}

}  // namespace

bool TDataQuery::CanReorderJoins() {
  if (NoJoinOptimize || SourceTables.size() < 2) return false;
  const bool changes = StatementKind == skUpdate || StatementKind == skDelete;
  TSourceTable* first = SourceTables.front().get();
  TSourceTable* protectedTable = changes ? (WrittenTable ? WrittenTable : first) : nullptr;
  TSourceTable* best = nullptr;
  std::int32_t bestCount = 0;
  for (auto& t : SourceTables) {
    if (t.get() == protectedTable) continue;
    TTableJoin* edge = InnerDrivingEdge(*t);
    if (edge == nullptr) continue;
    const TTableJoin* above = edge->FromTable->DrivingEdge();
    if (above != nullptr && above->JoinKind == jkLeft) continue;
    if (changes) {
      bool reachesTarget = false;
      std::size_t steps = 0;
      for (TTableJoin* e = edge; e != nullptr && steps++ <= SourceTables.size(); e = InnerDrivingEdge(*e->FromTable))
        if (e->FromTable == protectedTable) reachesTarget = true;
      if (reachesTarget) continue;
    }
    const std::int32_t count = t->CursorRef->GetRecordCount();
    if (best == nullptr || count < bestCount) {
      best = t.get();
      bestCount = count;
    }
  }
  ReorderCandidate = best;
  return best != nullptr && bestCount < first->CursorRef->GetRecordCount();
}

void TDataQuery::ReorderJoins() {
  if (!CanReorderJoins()) return;
  TSourceTable* candidate = ReorderCandidate;
  const auto positionOf = [&](const TSourceTable* t) -> std::ptrdiff_t {
    for (std::size_t i = 0; i < SourceTables.size(); ++i)
      if (SourceTables[i].get() == t) return static_cast<std::ptrdiff_t>(i);
    RaiseSqlError("Internal join optimization error");
  };
  std::function<void(TSourceTable*, std::size_t)> reverse = [&](TSourceTable* t, std::size_t depth) {
    TTableJoin* edge = InnerDrivingEdge(*t);
    if (edge == nullptr || depth > SourceTables.size()) return;
    TSourceTable* d = edge->FromTable;
    reverse(d, depth + 1);
    auto it = std::find_if(d->Joins.begin(), d->Joins.end(), [edge](const auto& e) { return e.get() == edge; });
    if (it == d->Joins.end()) RaiseSqlError("Internal join optimization error");
    const bool hadSeveral = d->Joins.size() > 1;
    std::unique_ptr<TTableJoin> moved = std::move(*it);
    d->Joins.erase(it);
    moved->FreeJoinFilter();
    moved->FromTable = t;
    moved->JoinedTable = d;
    moved->NormalizeCondition();
    t->Joins.push_back(std::move(moved));
    const std::ptrdiff_t tp = positionOf(t);
    const std::ptrdiff_t dp = positionOf(d);
    if (hadSeveral) {
      std::unique_ptr<TSourceTable> owned = std::move(SourceTables[static_cast<std::size_t>(tp)]);
      SourceTables.erase(SourceTables.begin() + tp);
      SourceTables.insert(SourceTables.begin() + positionOf(d), std::move(owned));
    } else {
      std::swap(SourceTables[static_cast<std::size_t>(tp)], SourceTables[static_cast<std::size_t>(dp)]);
    }
  };
  reverse(candidate, 0);
  for (std::size_t i = 0; i < SourceTables.size(); ++i)
    SourceTables[i]->JoinLevel = static_cast<std::int16_t>(i + 1);
  TargetTable = (StatementKind == skUpdate || StatementKind == skDelete) && WrittenTable
                    ? WrittenTable
                    : SourceTables.front().get();
}

bool TDataQuery::EvaluateJoinConditions() {
  if (!JoinCondition) return true;
  return BooleanValue(EvaluateExpression(JoinCondition.get(), nullptr, this, &TDataQuery::GetSourceColumnValue,
                                         Language(), Sort()));
}

bool LocateSourceField(TEngineObject* owner, const TExpToken& column, TRecordFieldSlot& slot) {
  auto* t = dynamic_cast<TSourceTable*>(owner);
  if (t == nullptr || column.SourceTable != owner || t->CursorRef == nullptr || !t->CursorRef->IsOpen())
    return false;
  TDataCursor& c = *t->CursorRef;
  if (column.FieldNumber == 0 || column.FieldNumber > c.StoredFieldCount()) return false;
  const TFieldDefinition& def = c.StoredFieldDefAt(column.FieldNumber);
  if (def.DataType == ftBlob || IsAutoIncField(def)) return false;
  const int size = c.RecordBufferSize();
  if (def.Offset >= size || def.Offset + 1 + def.PhysicalSize > size) return false;
  slot.StoredType = def.DataType;
  slot.NullOffset = def.Offset;
  slot.ValueOffset = def.Offset + 1;
  slot.Width = def.PhysicalSize;
  return true;
}

namespace {

const TExpToken* FirstColumn(const TExpToken* n) {
  if (n == nullptr) return nullptr;
  if (n->Kind == ekColumn) return n;
  if (const TExpToken* c = FirstColumn(n->Left)) return c;
  if (const TExpToken* c = FirstColumn(n->Right)) return c;
  for (const TExpToken* a : n->Arguments)
    if (const TExpToken* c = FirstColumn(a)) return c;
  return nullptr;
}

}  // namespace

void TDataQuery::ForgetCompiledResidual() noexcept {
  ResidualCompiled.reset();
  ResidualTable = nullptr;
  ResidualCompileTried = false;
}

bool TDataQuery::CompileResidual() {
  if (!ResidualCondition) return true;
  if (!ResidualCompileTried) {
    // A condition on one table's fields is compiled once and read on that
    // table's row in place.
    ResidualCompileTried = true;
    const TExpToken* column = FirstColumn(ResidualCondition.get());
    auto* table = column != nullptr ? dynamic_cast<TSourceTable*>(column->SourceTable) : nullptr;
    auto compiled = std::make_unique<TRecordCondition>();
    if (table != nullptr &&
        compiled->Compile(ResidualCondition.get(), table, &LocateSourceField, Language(), Sort(), true)) {
      ResidualCompiled = std::move(compiled);
      ResidualTable = table;
    }
  }
  return ResidualCompiled != nullptr;
}

bool TDataQuery::EvaluateResidualWhere() {
  if (!ResidualCondition) return true;
  if (CompileResidual()) {
    if (const std::uint8_t* record = ResidualTable->GetRecordBuffer()) return ResidualCompiled->Evaluate(record);
  }
  return BooleanValue(EvaluateExpression(ResidualCondition.get(), nullptr, this,
                                         &TDataQuery::GetSourceColumnValue, Language(), Sort()));
}

void TDataQuery::SetUpConditions() {
  DropJoinFilters();
  IndexAnswered.clear();
  HasResidualCondition = false;
  ResidualCondition.reset();
  ForgetCompiledResidual();
  WhereAlwaysFalse = false;
  if (HasWhere) CheckWhere();
  if (HasJoinCondition) CheckJoinConditions();
  if (HasJoins) BindJoinConditions();
  // Each table's read lock, taken for the refresh, is held to the end of
  // the set-up: the conditions' first reads from disk then find the files
  // as the refresh saw them and need no header check of their own.
  std::vector<TTableReadHold> holds;
  for (const auto* tables : {&SourceTables, &FunctionTables})
    for (const auto& t : *tables)
      if (t->CursorRef != nullptr && t->CursorRef->IsOpen() && t->CursorRef->Table() != nullptr)
        if (TTableReadHold hold(*t->CursorRef->Table()); hold.Holds()) holds.push_back(std::move(hold));
  RefreshSourceTables();
  if (LiveResult) {
    if (HasWhere) OptimizeWhere(0);
    return;
  }
  if (HasWhere) OptimizeWhere(1);
  if (HasJoins && CanReorderJoins()) ReorderJoins();
  if (HasWhere) OptimizeWhere(0);
}

}  // namespace korvax::sql
