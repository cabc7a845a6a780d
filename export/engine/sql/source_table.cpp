// Source tables: opening through their own cursors, join edges and the
// nested-loop walk over joined tables.
//
// The walk reads a table's rows into its RecordBuffer; each edge of a kind
// other than 0 restricts its joined table by an engine filter whose
// condition is rebuilt from the driving table's current row at every step.
// A walk whose rows are read from their records alone may read them a block
// of records at a time (one read of the table for the block); its rows are
// then the records in the block.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "engine/errors/engine_error.h"
#include "engine/library/expression_eval.h"
#include "engine/library/expression_types.h"
#include "engine/library/ascii_text.h"
#include "engine/library/locale_routines.h"
#include "engine/library/operand_types.h"
#include "engine/library/record_condition.h"
#include "engine/sql/query_model.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/sql_engine_services.h"
#include "engine/sql/sql_parse_support.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/session/data_directory.h"
#include "engine/table/session/data_session.h"
#include "platform/system.h"

namespace korvax::sql {

namespace {

bool IsComparisonNode(const TExpToken* n) {
  return n != nullptr && n->Kind == ekBinary && n->Code >= ecEqual && n->Code <= ecLessEqual;
}

const char* OperatorText(std::uint8_t code) {
  switch (code) {
    case ecEqual: return "=";
    case ecNotEqual: return "<>";
    case ecGreater: return ">";
    case ecLess: return "<";
    case ecGreaterEqual: return ">=";
    case ecLessEqual: return "<=";
    default: return "";
  }
}

void Mirror(TExpToken& comparison) {
  std::swap(comparison.Left, comparison.Right);
  comparison.Code = MirroredComparison(comparison.Code);
  comparison.Text = OperatorText(comparison.Code);
}

void SwapComparisons(TExpToken* node) {
  if (node == nullptr) return;
  if (node->Kind == ekUnary) {
    SwapComparisons(node->Left);
  } else if (IsComparisonNode(node)) {
    Mirror(*node);
  } else if (node->Kind == ekBinary) {
    SwapComparisons(node->Left);
    SwapComparisons(node->Right);
  }
}

// Whether the tree reads a column of table.
bool ReadsTable(const TExpToken* node, const TSourceTable* table) {
  if (node == nullptr) return false;
  if (node->Kind == ekColumn) return node->SourceTable == table;
  if (ReadsTable(node->Left, table) || ReadsTable(node->Right, table)) return true;
  for (const TExpToken* a : node->Arguments)
    if (ReadsTable(a, table)) return true;
  return false;
}

TExpToken* BoundCopy(const TExpToken* node, const TSourceTable& joined, TDataQuery& query);

// A node that reads no column of the joined table is a value of the
// driving row: evaluated now into a constant of its own type.
TExpToken* EvaluatedNow(const TExpToken* node, TDataQuery& query) {
  return EvaluateExpression(node, nullptr, &query, &TDataQuery::GetSourceColumnValue,
                            query.Language(), query.Sort());
}

TExpToken* BoundCopy(const TExpToken* node, const TSourceTable& joined, TDataQuery& query) {
  if (node == nullptr) return nullptr;
  // A comparison that reads the joined table on one side only is bound with
  // that side as the filter's column side, whichever side it was written on
  // (an OR of an outer join's ON keeps its comparisons as written).
  if (IsComparisonNode(node) && ReadsTable(node->Left, &joined) && !ReadsTable(node->Right, &joined)) {
    TExpToken* copy = NewExpToken();
    copy->Assign(*node);
    copy->Arguments.clear();
    copy->Left = copy->Right = copy->Third = nullptr;
    copy->Left = BoundCopy(node->Left, joined, query);
    if (copy->Left) copy->Left->Parent = copy;
    TExpToken* value = EvaluateConstantOperand(*node->Left, *node->Right, &query, query.Language(),
                                               query.Sort(), &TDataQuery::GetSourceColumnValue);
    copy->Right = value;
    value->Parent = copy;
    return copy;
  }
  if (IsComparisonNode(node) && ReadsTable(node->Right, &joined) && !ReadsTable(node->Left, &joined)) {
    TExpToken* copy = NewExpToken();
    copy->Assign(*node);
    copy->Arguments.clear();
    copy->Left = copy->Right = copy->Third = nullptr;
    copy->Left = BoundCopy(node->Right, joined, query);
    if (copy->Left) copy->Left->Parent = copy;
    TExpToken* value = EvaluateConstantOperand(*node->Right, *node->Left, &query, query.Language(),
                                               query.Sort(), &TDataQuery::GetSourceColumnValue);
    copy->Right = value;
    value->Parent = copy;
    copy->Code = MirroredComparison(node->Code);
    copy->Text = OperatorText(copy->Code);
    return copy;
  }
  if ((node->Kind == ekUnary || node->Kind == ekBinary || node->Kind == ekFunction ||
       node->Kind == ekPredicate || node->Kind == ekColumn) &&
      ExpressionHasColumns(node) && !ReadsTable(node, &joined)) {
    return EvaluatedNow(node, query);
  }
  TExpToken* copy = NewExpToken();
  copy->Assign(*node);
  copy->Arguments.clear();
  copy->Left = copy->Right = copy->Third = nullptr;
  if (node->Kind == ekUnary || node->Kind == ekBinary) {
    copy->Left = BoundCopy(node->Left, joined, query);
    copy->Right = BoundCopy(node->Right, joined, query);
    if (copy->Left) copy->Left->Parent = copy;
    if (copy->Right) copy->Right->Parent = copy;
  } else if (node->Kind == ekFunction || node->Kind == ekPredicate) {
    for (std::size_t i = 0; i < node->Arguments.size(); ++i) {
      const TExpToken* a = node->Arguments[i];
      TExpToken* c = nullptr;
      if (a != nullptr) c = ExpressionHasColumns(a) ? BoundCopy(a, joined, query) : EvaluatedNow(a, query);
      if (c) c->Parent = copy;
      copy->SetArgument(i, c);
    }
  }
  return copy;
}

}  // namespace

// ---- TTableJoin -------------------------------------------------------------------

void TTableJoin::AddCondition(std::uint8_t kind, ExpTree condition, const TExpToken* formerParent) {
  if (!condition) return;
  if (JoinKind == jkNone) {
    JoinKind = kind;
    Condition = std::move(condition);
    Condition->Parent = nullptr;
    return;
  }
  CombineLogically(Condition, std::move(condition), formerParent);
}

void TTableJoin::NormalizeCondition() { SwapComparisons(Condition.get()); }

void TTableJoin::FreeJoinFilter() noexcept {
  KeyIndexesTried = false;
  KeyRunTried = false;
  KeyRun.reset();
  if (JoinedTable != nullptr) JoinedTable->KeyWalk = nullptr;
  if (Filter == nullptr) return;
  if (JoinedTable != nullptr && JoinedTable->CursorRef != nullptr) {
    if (TCursorFilterServices* s = CursorFilterServices()) {
      try {
        s->DropFilter(*JoinedTable->CursorRef, Filter);
      } catch (...) {
        // The cursor forgets its filters when it closes.
      }
    }
  }
  Filter = nullptr;
}

ExpTree TTableJoin::BuildBoundCondition() const {
  return ExpTree(BoundCopy(Condition.get(), *JoinedTable, *FromTable->Query));
}

namespace {

// For the equalities (under AND) of a bound join condition between an
// integer column of the joined table and a value that no index of its
// cursor answers: a transient key index of the column, so that each
// further driving row finds its matches without reading the whole table.
void AddTransientKeyIndexes(TCursorFilterServices& s, TDataCursor& cursor, TExpToken* node) {
  if (node == nullptr || node->Kind != ekBinary) return;
  if (node->Code == ecAnd) {
    AddTransientKeyIndexes(s, cursor, node->Left);
    AddTransientKeyIndexes(s, cursor, node->Right);
    return;
  }
  if (node->Code != ecEqual || node->Left == nullptr || node->Left->Kind != ekColumn ||
      node->Right == nullptr || node->Right->Kind != ekConstant || node->Left->FieldNumber <= 0)
    return;
  if (s.OptimizeCondition(cursor, *node) != 0) return;
  s.AddTransientKeyIndex(cursor, static_cast<std::uint16_t>(node->Left->FieldNumber));
}

}  // namespace

namespace {

std::atomic<std::size_t> keyRunLimit{std::size_t{64} << 20};

void CollectConjuncts(const TExpToken* node, std::vector<const TExpToken*>& out) {
  if (node != nullptr && node->Kind == ekBinary && node->Code == ecAnd && node->Left && node->Right) {
    CollectConjuncts(node->Left, out);
    CollectConjuncts(node->Right, out);
    return;
  }
  out.push_back(node);
}

bool KeyRunType(std::uint8_t type) {
  return IsIntegerKind(type) || type == ftDate || type == ftTime || type == ftString;
}

// The stored field a column token of table reads, when it reads one of the
// key run's kinds in place: no blob, no auto-increment (NULL past the rows).
bool KeyField(const TSourceTable& table, const TExpToken& column, TFieldDefinition& def) {
  const TDataCursor* cursor = table.CursorRef;
  if (column.Kind != ekColumn || column.SourceTable != &table || cursor == nullptr || !cursor->IsOpen() ||
      column.FieldNumber <= 0 || column.FieldNumber > cursor->StoredFieldCount())
    return false;
  cursor->GetFieldDefEx(static_cast<std::uint16_t>(column.FieldNumber), def);
  return KeyRunType(def.DataType) && !IsAutoIncField(def);
}

// Visits the key that field (an integer, date or time field of type) holds
// in each record the cursor shows, in the cursor's order, the cursor
// unmoved: visit(key, null).
template <class F>
void ScanFieldKeys(TDataCursor& cursor, std::uint16_t field, std::uint8_t type, F&& visit) {
  std::uint8_t value[16] = {};
  cursor.ScanVisibleRecords([&](const std::uint8_t* record, std::int32_t) {
    bool blank = true;
    std::memset(value, 0, sizeof value);
    cursor.GetFieldEx(field, record, value, blank);
    visit(blank ? std::int64_t{0} : StoredIntegerOfType(type, value), blank);
    return true;
  });
}

// The integer keys of every record of the driving table (its cursor
// unmoved, so that its own walk stays where it is) into run's DrivingKeys;
// false when the driving side is not a plain integer, date or time field of
// that table read in natural order or the table is not much smaller than
// the joined one.  A driving table reached by no edge gives the walk
// exactly its cursor's records; any other keys would only make the run
// answer fewer rows.
bool CollectDrivingKeys(const TSourceTable& from, TJoinKeyRun& run, std::int32_t joinedRecords) {
  TDataCursor* cursor = from.CursorRef;
  TFieldDefinition def;
  if (run.FieldType == ftString || run.Other == nullptr || !KeyField(from, *run.Other, def) ||
      def.DataType == ftString || cursor->IsRemote() || !cursor->IsNaturalOrder() ||
      from.DrivingEdge() != nullptr)
    return false;
  if (IsIntegerKind(run.FieldType) != IsIntegerKind(def.DataType) ||
      (!IsIntegerKind(def.DataType) && def.DataType != run.FieldType))
    return false;
  const std::int32_t driving = cursor->GetRecordCount();
  if (driving < 0 || static_cast<std::int64_t>(driving) * 4 > joinedRecords) return false;
  const auto field = static_cast<std::uint16_t>(run.Other->FieldNumber);
  std::vector<std::int64_t> keys;
  keys.reserve(static_cast<std::size_t>(driving));
  run.DrivingNull = false;
  ScanFieldKeys(*cursor, field, def.DataType, [&](std::int64_t key, bool null) {
    if (null)
      run.DrivingNull = true;
    else
      keys.push_back(key);
  });
  run.DrivingKeys.Assign(keys);
  return true;
}

// For each inner edge from joined to a table much smaller than it, on an
// equality of an integer, date or time field of each, both of one type, the
// other table having no filter of that edge yet: the keys that table's
// records hold.  A record of joined without such a key (and not null) is in
// no combined row.
std::vector<TJoinKeyRun::TBelowKeys> CollectEdgeKeys(const TSourceTable& joined, std::int32_t joinedRecords) {
  std::vector<TJoinKeyRun::TBelowKeys> out;
  for (const auto& edge : joined.Joins) {
    TSourceTable* below = edge->JoinedTable;
    if (edge->JoinKind != jkInner || !edge->Condition || edge->Filter != nullptr || below == nullptr ||
        below == &joined || below->KeyWalk != nullptr)
      continue;
    TDataCursor* cursor = below->CursorRef;
    if (cursor == nullptr || !cursor->IsOpen() || cursor->IsRemote() || !cursor->IsNaturalOrder()) continue;
    const std::int32_t count = cursor->GetRecordCount();
    if (count < 0 || static_cast<std::int64_t>(count) * 4 > joinedRecords) continue;
    std::vector<const TExpToken*> conjuncts;
    CollectConjuncts(edge->Condition.get(), conjuncts);
    for (const TExpToken* c : conjuncts) {
      if (!IsComparisonNode(c) || c->Code != ecEqual || c->Left == nullptr || c->Right == nullptr) continue;
      const TExpToken* own = c->Left;
      const TExpToken* other = c->Right;
      if (own->Kind != ekColumn || own->SourceTable != &joined) std::swap(own, other);
      TFieldDefinition ownDef, otherDef;
      if (!KeyField(joined, *own, ownDef) || !KeyField(*below, *other, otherDef) || ownDef.DataType == ftString ||
          ownDef.DataType != otherDef.DataType || own->DataType != ownDef.DataType ||
          other->DataType != otherDef.DataType)
        continue;
      TJoinKeyRun::TBelowKeys keys;
      keys.Field = static_cast<std::uint16_t>(own->FieldNumber);
      keys.Type = ownDef.DataType;
      const auto field = static_cast<std::uint16_t>(other->FieldNumber);
      std::vector<std::int64_t> found;
      found.reserve(static_cast<std::size_t>(count));
      ScanFieldKeys(*cursor, field, otherDef.DataType, [&](std::int64_t key, bool null) {
        if (!null) found.push_back(key);
      });
      keys.Keys.Assign(found);
      out.push_back(std::move(keys));
      break;
    }
  }
  return out;
}

}  // namespace

void TJoinKeyRun::TKeySet::Assign(std::vector<std::int64_t>& keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  Count = keys.size();
  Bits.clear();
  Slots.clear();
  if (keys.empty()) {
    Low = 0, High = -1;
    return;
  }
  Low = keys.front(), High = keys.back();
  // Dense: a bitmap of at most 16 bytes per key, read by the probes in
  // place of slots far apart.
  const std::uint64_t span = static_cast<std::uint64_t>(High) - static_cast<std::uint64_t>(Low);
  if (span / 64 < Count * 2) {
    Bits.assign(static_cast<std::size_t>(span / 64 + 1), 0);
    for (const std::int64_t k : keys) {
      const std::uint64_t bit = static_cast<std::uint64_t>(k) - static_cast<std::uint64_t>(Low);
      Bits[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
    return;
  }
  int bits = 4;
  while ((std::size_t{1} << bits) < Count * 2) ++bits;
  Shift = 64 - bits;
  // Low is a key, so it marks the free slots: no probe for it reaches one.
  Slots.assign(std::size_t{1} << bits, Low);
  const std::size_t mask = Slots.size() - 1;
  for (const std::int64_t k : keys) {
    if (k == Low) continue;
    std::size_t i = SlotOf(k);
    while (Slots[i] != Low) i = (i + 1) & mask;
    Slots[i] = k;
  }
}

std::size_t TJoinKeyRun::TKeySet::SlotOf(std::int64_t key) const {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> Shift);
}

bool TJoinKeyRun::TKeySet::Contains(std::int64_t key) const {
  if (key < Low || key > High) return false;
  if (key == Low) return true;
  const std::uint64_t bit = static_cast<std::uint64_t>(key) - static_cast<std::uint64_t>(Low);
  if (!Bits.empty()) return (Bits[bit / 64] >> (bit % 64)) & 1;
  const std::size_t mask = Slots.size() - 1;
  for (std::size_t i = SlotOf(key);; i = (i + 1) & mask) {
    if (Slots[i] == key) return true;
    if (Slots[i] == Low) return false;
  }
}

namespace {

// The images and entries of the last run, emptied, for the next one: memory
// given back to the system comes back slowly (on some hosts the machine
// itself takes the pages away and faults them in again at the next use),
// memory kept comes back at the speed of the copies.  Within the run limit.
struct TSpareRunMemory {
  std::mutex Mutex;
  std::vector<std::uint8_t> Images;
  std::vector<TJoinKeyRun::Entry> Entries;
};

TSpareRunMemory& SpareRunMemory() {
  static TSpareRunMemory* spare = new TSpareRunMemory;  // never destroyed: runs may end during exit
  return *spare;
}

template <class T>
void KeepSpare(std::vector<T>& from, std::vector<T>& spare) noexcept {
  if (from.capacity() * sizeof(T) > keyRunLimit.load() || from.capacity() <= spare.capacity()) return;
  from.clear();
  spare.swap(from);
}

template <class T>
void TakeSpare(std::vector<T>& to, std::vector<T>& spare) noexcept {
  if (spare.capacity() <= to.capacity()) return;
  spare.clear();
  to.swap(spare);
}

}  // namespace

TJoinKeyRun::~TJoinKeyRun() {
  TSpareRunMemory& spare = SpareRunMemory();
  std::lock_guard<std::mutex> lock(spare.Mutex);
  KeepSpare(Images, spare.Images);
  KeepSpare(Entries, spare.Entries);
}

void SetJoinKeyRunLimit(std::size_t bytes) noexcept { keyRunLimit = bytes; }
std::size_t JoinKeyRunLimit() noexcept { return keyRunLimit; }

void TTableJoin::PrepareKeyRun() {
  KeyRunTried = true;
  TDataQuery& query = *FromTable->Query;
  TDataCursor* cursor = JoinedTable->CursorRef;
  // Only a reading statement: its tables do not change under it.  The walk
  // hands out copies of the records, so tables with blobs keep the cursor.
  if (query.StatementKind != skSelect || !Condition || cursor == nullptr || cursor->IsRemote() ||
      !cursor->IsNaturalOrder() || cursor->Table() == nullptr ||
      cursor->Table()->DataFile().GetBlobFieldCount() != 0)
    return;
  auto run = std::make_unique<TJoinKeyRun>();
  std::vector<const TExpToken*> conjuncts;
  CollectConjuncts(Condition.get(), conjuncts);
  for (const TExpToken* c : conjuncts) {
    if (run->Equality == nullptr && IsComparisonNode(c) && c->Code == ecEqual && c->Left && c->Right) {
      const TExpToken* column = nullptr;
      const TExpToken* other = nullptr;
      if (c->Left->Kind == ekColumn && c->Left->SourceTable == JoinedTable && !ReadsTable(c->Right, JoinedTable)) {
        column = c->Left;
        other = c->Right;
      } else if (c->Right->Kind == ekColumn && c->Right->SourceTable == JoinedTable &&
                 !ReadsTable(c->Left, JoinedTable)) {
        column = c->Right;
        other = c->Left;
      }
      if (column != nullptr && column->FieldNumber > 0 && column->FieldNumber <= cursor->StoredFieldCount()) {
        const TFieldDefinition& def = cursor->StoredFieldDefAt(static_cast<std::uint16_t>(column->FieldNumber));
        if (KeyRunType(def.DataType)) {
          run->Equality = c;
          run->Column = column;
          run->Other = other;
          run->Field = static_cast<std::uint16_t>(column->FieldNumber);
          run->FieldType = def.DataType;
          continue;
        }
      }
    }
    run->Others.push_back(c);
  }
  if (run->Equality == nullptr) return;
  const std::int32_t records = cursor->GetRecordCount();
  run->ImageSize = std::max<std::size_t>(cursor->RecordBufferSize(), 1);
  if (records < 0) return;
  const std::size_t recordBytes = run->ImageSize + sizeof(TJoinKeyRun::Entry);
  // At most this many records fit in the run.
  const std::size_t fitting = JoinKeyRunLimit() / recordBytes;
  if (fitting == 0) return;
  // An index of the joined table answers a few driving rows better than a
  // read of the whole table.
  {
    ExpTree bound = BuildBoundCondition();
    TCursorFilterServices& s = RequireCursorFilterServices();
    const std::int32_t driving = FromTable->CursorRef ? FromTable->CursorRef->GetRecordCount() : 0;
    if (bound && s.OptimizeCondition(*cursor, *bound) != 0 &&
        static_cast<std::int64_t>(driving) * 64 <= static_cast<std::int64_t>(records))
      return;
  }
  run->LanguageId = cursor->LocaleId();
  run->SortId = cursor->SortOrderId();
  // A record of an inner-joined table that fails the residual condition,
  // when that condition reads this table's record alone, is in no combined
  // row: the run leaves it out.  Not below an outer edge, though: a row of
  // the outer table whose records all fail takes its row of nulls, and the
  // nulls' keys meet other records of this table.
  TRecordCondition* kept = KeyRunCondition();
  // Where the driving table is much smaller, only the records whose key one
  // of its records holds can match: the run keeps those alone.
  run->Reduced = CollectDrivingKeys(*FromTable, *run, records);
  // Likewise, below an inner edge to a much smaller table, only the records
  // that hold one of its keys are in a combined row.
  if (JoinKind == jkInner && !BelowAnOuterEdge()) run->Below = CollectEdgeKeys(*JoinedTable, records);
  // A run that keeps every record must fit as a whole; one that leaves
  // records out is measured by the ones it keeps.
  if (kept == nullptr && !run->Reduced && run->Below.empty() && static_cast<std::size_t>(records) > fitting) return;
  run->Fitting = fitting;
  {
    TFieldDefinition drivingDef;
    if (run->Other != nullptr && KeyField(*FromTable, *run->Other, drivingDef) &&
        drivingDef.DataType == run->FieldType && run->FieldType != ftString &&
        run->Other->DataType == run->FieldType && run->Column->DataType == run->FieldType)
      run->DrivingField = static_cast<std::uint16_t>(run->Other->FieldNumber);
  }
  // The run copies the images it keeps behind the ones before.  Room for
  // all of them: only the pages the kept ones fill are ever brought in.
  {
    TSpareRunMemory& spare = SpareRunMemory();
    std::lock_guard<std::mutex> lock(spare.Mutex);
    TakeSpare(run->Images, spare.Images);
    TakeSpare(run->Entries, spare.Entries);
  }
  const std::size_t room = std::min(static_cast<std::size_t>(records), fitting);
  run->Images.reserve(room * run->ImageSize);
  run->Entries.reserve(room);
  // Past the limit, a run of the driving table's keys goes on counting the
  // records of each key, for batches of keys that fit.
  std::unordered_map<std::int64_t, std::uint32_t> counts;
  if (!FillKeyRun(*run, nullptr, run->Reduced ? &counts : nullptr)) {
    if (!run->Reduced) return;  // the edge keeps its filter; the memory stays for the next run
    PlanKeyRunBatches(*run, counts);
    if (run->Batches.empty()) return;
    run->Loaded = 0;
    if (!FillKeyRun(*run, &run->Batches[0], nullptr)) return;
  }
  KeyRun = std::move(run);
}

TRecordCondition* TTableJoin::KeyRunCondition() const {
  // A record of an inner-joined table that fails the residual condition,
  // when that condition reads this table's record alone, is in no combined
  // row: the run leaves it out.  Not below an outer edge, though: a row of
  // the outer table whose records all fail takes its row of nulls, and the
  // nulls' keys meet other records of this table.
  TDataQuery& query = *FromTable->Query;
  if (JoinKind == jkInner && query.HasResidualCondition && query.CompileResidual() &&
      query.ResidualTable == JoinedTable && !BelowAnOuterEdge())
    return query.ResidualCompiled.get();
  return nullptr;
}

void TTableJoin::PlanKeyRunBatches(TJoinKeyRun& run, const std::unordered_map<std::int64_t, std::uint32_t>& counts) {
  TDataCursor* cursor = FromTable->CursorRef;
  TFieldDefinition def;
  if (run.Other == nullptr || !KeyField(*FromTable, *run.Other, def)) return;
  const auto field = static_cast<std::uint16_t>(run.Other->FieldNumber);
  std::vector<std::vector<std::int64_t>> batches(1);
  std::size_t held = 0;
  // The driving rows come in this order: each batch serves a stretch of
  // them.
  ScanFieldKeys(*cursor, field, def.DataType, [&](std::int64_t key, bool null) {
    if (null || run.BatchOf.count(key) != 0) return;
    const auto c = counts.find(key);
    const std::size_t n = c == counts.end() ? 0 : c->second;
    if (n > run.Fitting) return;
    if (held + n > run.Fitting) {
      batches.emplace_back();
      held = 0;
    }
    held += n;
    batches.back().push_back(key);
    run.BatchOf.emplace(key, static_cast<std::uint32_t>(batches.size() - 1));
  });
  if (run.BatchOf.empty()) return;
  run.Batches.resize(batches.size());
  for (std::size_t i = 0; i < batches.size(); ++i) run.Batches[i].Assign(batches[i]);
}

bool TTableJoin::FillKeyRun(TJoinKeyRun& run, const TJoinKeyRun::TKeySet* batch,
                            std::unordered_map<std::int64_t, std::uint32_t>* counts) {
  TDataCursor* cursor = JoinedTable->CursorRef;
  TRecordCondition* kept = KeyRunCondition();
  run.Images.clear();
  run.Entries.clear();
  run.Texts.clear();
  // Reserved memory no run used before is fresh: its pages are brought in a
  // stretch at a time ahead of the copies rather than by a fault at each
  // page.
  static constexpr std::size_t kFaultStretch = std::size_t{2} << 20;
  struct TFaultedIn {
    const void* data = nullptr;
    std::size_t bytes = 0;
  } imagesIn, entriesIn;
  const auto bringIn = [](auto& v, TFaultedIn& in, std::size_t more) {
    const std::size_t filled = v.size() * sizeof(v[0]);
    if (in.data != v.data()) in = {v.data(), filled};  // moved: the copied part is in
    const std::size_t used = filled + more;
    const std::size_t capacity = v.capacity() * sizeof(v[0]);
    if (used <= in.bytes || in.bytes >= capacity) return;
    const std::size_t n = std::min(std::max(kFaultStretch, used - in.bytes), capacity - in.bytes);
    platform::FaultInPages(reinterpret_cast<std::uint8_t*>(v.data()) + in.bytes, n);
    in.bytes += n;
  };
  TFieldDefinition def;
  cursor->GetFieldDefEx(run.Field, def);
  std::vector<std::uint8_t> value(static_cast<std::size_t>(std::max<int>(def.PhysicalSize, 16)) + 1, 0);
  // One pass that keeps its own copies: the record cache is left alone.
  const TSinglePassReads pass(cursor->Table()->DataFile());
  bool tooLarge = false;
  // Each record is read where the file's window holds it; only the ones the
  // run keeps are copied.
  cursor->ScanVisibleRecords([&](const std::uint8_t* image, std::int32_t) {
    // The residual condition first: it reads the record in place, and most
    // records it turns away need no key.
    if (kept != nullptr && !kept->Evaluate(image)) return true;
    for (const TJoinKeyRun::TBelowKeys& k : run.Below) {
      std::uint8_t v[16] = {};
      bool null = true;
      cursor->GetFieldEx(k.Field, image, v, null);
      if (!null && !k.Keys.Contains(StoredIntegerOfType(k.Type, v))) return true;
    }
    TJoinKeyRun::Entry e;
    std::fill(value.begin(), value.end(), 0);
    bool blank = true;
    cursor->GetFieldEx(run.Field, image, value.data(), blank);
    e.Null = blank;
    if (!blank && run.FieldType != ftString) e.Number = StoredIntegerOfType(run.FieldType, value.data());
    if (run.Reduced && (blank ? !run.DrivingNull : !run.DrivingKeys.Contains(e.Number))) return true;
    if (batch != nullptr && (blank || !batch->Contains(e.Number))) return true;
    if (tooLarge || run.Entries.size() >= run.Fitting) {
      if (counts == nullptr) {
        tooLarge = true;
        return false;
      }
      if (!tooLarge)
        for (const TJoinKeyRun::Entry& held : run.Entries)
          if (!held.Null) ++(*counts)[held.Number];
      tooLarge = true;
      if (!blank) ++(*counts)[e.Number];
      return true;
    }
    e.Image = static_cast<std::uint32_t>(run.Entries.size());
    if (!blank && run.FieldType == ftString) {
      const char* text = reinterpret_cast<const char*>(value.data());
      e.Text = run.Texts.size();
      run.Texts.append(text, strnlen(text, static_cast<std::size_t>(std::max<int>(def.PhysicalSize, 1))));
      run.Texts.push_back('\0');
    }
    bringIn(run.Images, imagesIn, run.ImageSize);
    bringIn(run.Entries, entriesIn, sizeof(e));
    run.Images.insert(run.Images.end(), image, image + run.ImageSize);
    run.Entries.push_back(e);
    return true;
  });
  if (tooLarge) return false;
  const TJoinKeyRun& r = run;
  if (r.FieldType == ftString) {
    std::stable_sort(run.Entries.begin(), run.Entries.end(), [&r](const auto& a, const auto& b) {
      if (a.Null != b.Null) return a.Null;
      if (a.Null) return false;
      return CompareStringLocale(r.LanguageId, r.SortId, r.Texts.data() + a.Text, r.Texts.data() + b.Text, 0,
                                 false) < 0;
    });
  } else {
    std::stable_sort(run.Entries.begin(), run.Entries.end(), [](const auto& a, const auto& b) {
      if (a.Null != b.Null) return a.Null;
      return !a.Null && a.Number < b.Number;
    });
  }
  return true;
}

bool TTableJoin::LookUpKeyRun() {
  TJoinKeyRun& run = *KeyRun;
  TDataQuery& query = *FromTable->Query;
  using Entry = TJoinKeyRun::Entry;
  auto first = run.Entries.begin(), last = run.Entries.end();
  // The driving row's value: null, a number or a text.
  bool null = false;
  std::int64_t k = 0;
  ExpTree key;
  if (const std::uint8_t* row = FromTable->GetRecordBuffer(); run.DrivingField != 0 && row != nullptr) {
    // The driving field holds it in the column's own type: no conversion.
    std::uint8_t value[16] = {};
    FromTable->CursorRef->GetFieldEx(run.DrivingField, row, value, null);
    if (!null) k = StoredIntegerOfType(run.FieldType, value);
  } else {
    // Converted to the column's type as the filter's condition would hold it.
    key.reset(EvaluateConstantOperand(*run.Column, *run.Other, &query, query.Language(), query.Sort(),
                                      &TDataQuery::GetSourceColumnValue));
    if (!key) return false;
    null = key->IsNull != 0;
    if (!null && run.FieldType != ftString) {
      const bool integer = IsIntegerKind(run.FieldType);
      if (integer ? !IsIntegerKind(key->DataType) : key->DataType != run.FieldType) return false;
      if (key->DataSize() < (key->DataType == ftLargeInt ? 8 : key->DataType == ftSmallInt || key->DataType == ftWord ? 2 : 4))
        return false;
      k = StoredIntegerOfType(key->DataType, key->Value());
    }
  }
  if (run.Reduced && (null ? !run.DrivingNull : !run.DrivingKeys.Contains(k))) return false;
  if (!run.Batches.empty()) {
    // The records of another batch are read in place of the ones held;
    // with a filter on the table (a row the run did not answer), its pass
    // would see that filter's records alone.
    const auto b = null ? run.BatchOf.end() : run.BatchOf.find(k);
    if (b == run.BatchOf.end()) return false;
    if (b->second != run.Loaded) {
      if (Filter != nullptr) return false;
      // Driving rows that go back and forth between batches would read the
      // table once per row: past a few passes the filter answers them.
      const bool back = b->second < run.Loaded;
      run.Loaded = b->second;
      if ((back && ++run.Reloads > run.Batches.size() + 2) ||
          !FillKeyRun(run, &run.Batches[run.Loaded], nullptr)) {
        KeyRun.reset();
        return false;
      }
      first = run.Entries.begin(), last = run.Entries.end();
    }
  }
  if (null) {
    // NULL equals NULL here.
    last = std::partition_point(first, last, [](const Entry& e) { return e.Null; });
  } else if (run.FieldType == ftString) {
    if (key->DataType != ftString && key->DataType != ftBlob) return false;
    const char* v = reinterpret_cast<const char*>(key->Value());
    const std::size_t cap = v ? static_cast<std::size_t>(key->ValueCapacity()) : 0;
    if (cap == 0 || std::memchr(v, 0, cap) == nullptr) return false;
    const auto cmp = [&run, v](const Entry& e) {
      return CompareStringLocale(run.LanguageId, run.SortId, run.Texts.data() + e.Text, v, 0, false);
    };
    first = std::partition_point(first, last, [&](const Entry& e) { return e.Null || cmp(e) < 0; });
    last = std::partition_point(first, last, [&](const Entry& e) { return cmp(e) == 0; });
  } else {
    first = std::partition_point(first, last, [k](const Entry& e) { return e.Null || e.Number < k; });
    last = std::partition_point(first, last, [k](const Entry& e) { return e.Number == k; });
  }
  run.BoundOthers.clear();
  for (const TExpToken* c : run.Others) {
    ExpTree b(BoundCopy(c, *JoinedTable, query));
    FoldNullComparisons(b.get());
    run.BoundOthers.push_back(std::move(b));
  }
  run.Begin = run.Next = static_cast<std::size_t>(first - run.Entries.begin());
  run.End = static_cast<std::size_t>(last - run.Entries.begin());
  return true;
}

void TTableJoin::ApplyJoinFilter() {
  if (!KeyRunTried && Filter == nullptr) PrepareKeyRun();
  if (KeyRun && LookUpKeyRun()) {
    JoinedTable->KeyWalk = KeyRun.get();
    return;
  }
  JoinedTable->KeyWalk = nullptr;
  TCursorFilterServices& s = RequireCursorFilterServices();
  ExpTree bound = BuildBoundCondition();
  if (Filter != nullptr) {
    // The second driving row: from here on each row would read the joined
    // table again.  Only a reading statement keeps a key index, since its
    // tables do not change under it.
    if (!KeyIndexesTried) {
      KeyIndexesTried = true;
      if (FromTable->Query->StatementKind == skSelect)
        AddTransientKeyIndexes(s, *JoinedTable->CursorRef, bound.get());
    }
    s.SetFilterExpression(*JoinedTable->CursorRef, Filter, std::move(bound));
    return;
  }
  Filter = s.AddFilter(*JoinedTable->CursorRef, std::move(bound));
  s.ActivateFilter(*JoinedTable->CursorRef, Filter);
}

bool TTableJoin::Step() {
  if (JoinKind != jkNone) ApplyJoinFilter();
  const bool found = JoinedTable->FirstJoinedRow(JoinKind);
  return found || (JoinKind == jkLeft && !JoinedTable->NullRowRejected);
}

// ---- TSourceTable ----------------------------------------------------------------------

void TSourceTable::OpenDirectory(TDataQuery& query, bool (*passwordCallback)(void*, TDataCursor&),
                                 bool liveRequested) {
  TDataSession* session = query.Statement->GetSession();
  if (Directory == nullptr) {
    if (InMemory) {
      std::string current;
      session->DoGetCurrentDirectory(current);
      Directory = session->OpenDataDirectory(DirectoryPath, current, false);
    } else {
      Directory = session->OpenDataDirectory("", DirectoryPath, false);
    }
  }
  if (CursorRef == nullptr && !Directory->IsRemote()) {
    // Taken here in any case: a cursor that does not serve this open is
    // closed before it.
    std::unique_ptr<TDirectoryMember> kept = Directory->TakeStatementCursor();
    auto* cursor = dynamic_cast<TDataCursor*>(kept.get());
    if (cursor != nullptr && query.StatementKind == skInsert && !query.InsertFromSelect && liveRequested &&
        !InMemory && Directory->InTransaction() && cursor->IsOpen() && !cursor->ReadOnly() &&
        !cursor->Exclusive() && cursor->TableName() == TableName) {
      kept.release();
      CursorRef = cursor;
      FreeRecordBuffer();
      return;
    }
  }
  if (CursorRef == nullptr) {
    auto cursor = std::make_unique<TDataCursor>(*Directory);
    cursor->SetTableName(TableName);
    cursor->SetReadOnly(!liveRequested);
    cursor->SetExclusive(false);
    cursor->SetInMemory(InMemory);
    cursor->SetSourceOpen(true);
    CursorRef = cursor.release();
  }
  CursorRef->SetPasswordCallback(passwordCallback, &query);
  try {
    CursorRef->Open();
  } catch (...) {
    CursorRef->SetPasswordCallback(nullptr, nullptr);
    throw;
  }
  CursorRef->SetPasswordCallback(nullptr, nullptr);
  FreeRecordBuffer();
}

std::int16_t TSourceTable::FindField(std::string_view column) const {
  if (CursorRef == nullptr) return 0;
  for (std::uint16_t i = 1; i <= CursorRef->StoredFieldCount(); ++i)
    if (SameTextAscii(CursorRef->StoredFieldDefAt(i).FieldName.View(), column)) return static_cast<std::int16_t>(i);
  return 0;
}

void TSourceTable::GetFieldInfo(std::int16_t& number, std::string& name) const {
  number = 0;
  name.clear();
  if (CursorRef == nullptr || CursorRef->StoredFieldCount() == 0) return;
  const TFieldDefinition& def = CursorRef->StoredFieldDefAt(1);
  number = 1;
  name = def.FieldName.Str();
}

void TSourceTable::AllocRecordBuffer() {
  FreeRecordBuffer();
  if (CursorRef == nullptr) return;
  RecordSize = CursorRef->RecordBufferSize();
  RecordBuffer.assign(RecordSize, 0);
}

void TSourceTable::FreeRecordBuffer() {
  RecordBuffer.clear();
  RecordSize = 0;
}

void TSourceTable::AddJoin(std::uint8_t kind, ExpTree condition, TSourceTable* joined,
                           const TExpToken* formerParent) {
  for (auto& edge : Joins) {
    if (edge->JoinedTable == joined && (edge->JoinKind == kind || edge->JoinKind == jkNone)) {
      edge->AddCondition(kind, std::move(condition), formerParent);
      return;
    }
  }
  if (condition) condition->Parent = nullptr;
  Joins.push_back(std::make_unique<TTableJoin>(this, joined, std::move(condition), kind));
}

void TSourceTable::SetJoinLevels() {
  // Bounded by the number of tables: a cycle of edges cannot recurse forever.
  std::vector<TSourceTable*> pending{this};
  std::size_t steps = 0;
  const std::size_t limit = (Query ? Query->SourceTables.size() : 1) * 64 + 64;
  while (!pending.empty() && steps++ < limit) {
    TSourceTable* t = pending.back();
    pending.pop_back();
    for (auto& edge : t->Joins) {
      if (edge->JoinKind == jkNone) continue;
      if (edge->JoinedTable->JoinLevel < t->JoinLevel + 1) {
        edge->JoinedTable->JoinLevel = static_cast<std::int16_t>(t->JoinLevel + 1);
        pending.push_back(edge->JoinedTable);
      }
    }
  }
}

void TSourceTable::ApplyJoinConditions() {
  for (auto& edge : Joins)
    if (edge->JoinKind != jkNone && edge->Condition) Query->CheckBooleanCondition(edge->Condition);
}

bool TSourceTable::IsJoinedTo(const TSourceTable* other) const {
  return std::any_of(Joins.begin(), Joins.end(), [other](const auto& e) {
    return e->JoinKind != jkNone && e->JoinedTable == other;
  });
}

bool TTableJoin::BelowAnOuterEdge() const {
  // Each table has one driving edge; an answer past as many steps as the
  // query has tables is a loop, taken as outer.
  const std::size_t tables = FromTable->Query ? FromTable->Query->SourceTables.size() : 1;
  std::size_t steps = 0;
  for (const TTableJoin* e = this; e != nullptr; e = e->FromTable->DrivingEdge()) {
    if (e->JoinKind != jkInner || ++steps > tables) return true;
  }
  return false;
}

TTableJoin* TSourceTable::DrivingEdge() const {
  if (Query == nullptr) return nullptr;
  for (auto& t : Query->SourceTables)
    for (auto& e : t->Joins)
      if (e->JoinKind != jkNone && e->JoinedTable == this) return e.get();
  return nullptr;
}

namespace {

// Records per block: several of the file's read blocks, within a bound of
// memory.
constexpr std::int32_t kBlockBytes = 64 * 1024;
constexpr std::int32_t kFewestBlockRecords = 64;
constexpr std::int32_t kMostBlockRecords = 4096;
// The block after the first row's holds this many records; each one after
// holds twice as many as the one before, up to the table's block size.  A
// point lookup, whose second read finds no more rows, so asks for a small
// block instead of a large one it would allocate and free again at once.
constexpr std::int32_t kSecondBlockRecords = 16;

// Records to ask for in the block read after blocksSinceFirstRow blocks
// since the first row.
std::int32_t BlockReadCount(std::int64_t blocksSinceFirstRow, std::int32_t most) {
  if (blocksSinceFirstRow <= 0) return 1;
  std::int64_t count = kSecondBlockRecords;
  for (std::int64_t k = 1; k < blocksSinceFirstRow && count < most; ++k) count *= 2;
  return static_cast<std::int32_t>(std::min<std::int64_t>(count, std::max(most, 1)));
}

}  // namespace

void TSourceTable::SetBlockReads(bool on) {
  InBlocks = on && CursorRef != nullptr && KeyWalk == nullptr && !CursorRef->IsRemote();
  BlockCount = BlockNext = 0;
  BlockStop = 0;
  RowImage = nullptr;
  if (!InBlocks) {
    Block.reset();
    BlockBytes = 0;
    return;
  }
  const std::int32_t size = std::max<std::int32_t>(CursorRef->RecordBufferSize(), 1);
  BlockRecords = std::min(std::max(kFewestBlockRecords, kBlockBytes / size), kMostBlockRecords);
  BlockRecordBytes = static_cast<std::size_t>(CursorRef->RecordBufferSize());
}

bool TSourceTable::ReadFirstRow() {
  if (KeyWalk != nullptr)
    KeyWalk->Next = KeyWalk->Begin;
  else
    CursorRef->First();
  BlockCount = BlockNext = 0;
  BlockStop = 0;
  BlocksAtFirstRow = BlocksRead;
  return ReadNextRow();
}

bool TSourceTable::EndRows(std::uint16_t rc) {
  RowImage = nullptr;
  if (rc == KORVAX_EOF) {
    // No row: every field reads as null (an outer join's missing row).
    CursorRef->InitRecord(RecordBuffer.data());
    EndOfRows = true;
    return false;
  }
  CursorRef->CheckResult(rc);
  EndOfRows = false;
  return true;
}

bool TSourceTable::ReadNextBlockRow() {
  const auto size = static_cast<std::size_t>(CursorRef->RecordBufferSize());
  if (size != BlockRecordBytes) SetBlockReads(true);
  if (BlockNext >= BlockCount) {
    // The code that ended the last block comes after its records.
    if (BlockStop != 0) {
      const std::uint16_t rc = BlockStop;
      BlockStop = 0;
      BlockCount = BlockNext = 0;
      return EndRows(rc);
    }
    // The first row alone: the walk reads the cursor's record number at it.
    std::int32_t count = BlockReadCount(BlocksRead - BlocksAtFirstRow, BlockRecords);
    const std::size_t bytes = std::max<std::size_t>(static_cast<std::size_t>(count) * size, 1);
    if (BlockBytes < bytes) {
      Block.reset();
      BlockBytes = 0;
      Block.reset(new std::uint8_t[bytes]);
      BlockBytes = bytes;
    }
    const EngineErrorCode rc = CursorRef->ReadRecordBlock(count, Block.get());
    ++BlocksRead;
    BlockCount = std::max<std::int32_t>(count, 0);
    BlockNext = 0;
    if (BlockCount == 0) return EndRows(rc == 0 ? static_cast<std::uint16_t>(KORVAX_EOF) : rc);
    BlockStop = rc;
  }
  RowImage = Block.get() + static_cast<std::size_t>(BlockNext++) * size;
  EndOfRows = false;
  return true;
}

bool TSourceTable::ReadNextRow() {
  if (RecordBuffer.size() != CursorRef->RecordBufferSize()) AllocRecordBuffer();
  if (InBlocks) return ReadNextBlockRow();
  if (KeyWalk != nullptr) {
    TJoinKeyRun& run = *KeyWalk;
    while (run.Next < run.End) {
      const std::uint8_t* image = run.Image(run.Entries[run.Next++].Image);
      bool passes = true;
      for (const ExpTree& c : run.BoundOthers) {
        // As the cursor's filter tests a record.
        TExpToken* r = EvaluateExpression(c.get(), image, CursorRef, &TDataCursor::GetFilterColumnValue,
                                          LanguageId{run.LanguageId}, SortId{run.SortId});
        passes = r != nullptr && BooleanValue(*r);
        FreeExpToken(r);
        if (!passes) break;
      }
      if (!passes) continue;
      std::memcpy(RecordBuffer.data(), image, std::min(RecordBuffer.size(), run.ImageSize));
      EndOfRows = false;
      return true;
    }
    CursorRef->InitRecord(RecordBuffer.data());
    EndOfRows = true;
    return false;
  }
  const EngineErrorCode rc = CursorRef->GetNextRecord(RecordBuffer.data());
  if (rc != 0) return EndRows(rc);
  EndOfRows = false;
  return true;
}

bool TSourceTable::StepEdges() {
  for (auto& edge : Joins)
    if (!edge->Step()) return false;
  return true;
}

// From the row just read: the first row at which every edge has a row.
bool TSourceTable::ScanForJoinedRow() {
  for (;;) {
    if (StepEdges()) return true;
    if (!ReadNextRow()) return false;
  }
}

bool TSourceTable::FirstJoinedRow(std::uint8_t kind) {
  NullRowRejected = false;
  const bool found = ReadFirstRow() && (Joins.empty() || ScanForJoinedRow());
  if (!found && kind == jkLeft) {
    // The row of nulls of an outer join meets the edges below it like any
    // row: an inner edge that finds nothing for it rejects it.
    for (auto& edge : Joins)
      if (!edge->Step()) NullRowRejected = true;
  }
  return found;
}

bool TSourceTable::NextJoinedRow() {
  if (Joins.empty()) return ReadNextRow();
  if (NextAtLevel(static_cast<int>(Joins.size()) - 1)) return true;
  if (!ReadNextRow()) return false;
  return ScanForJoinedRow();
}

bool TSourceTable::NextAtLevel(int index) {
  if (index < 0) return false;
  TTableJoin& edge = *Joins[static_cast<std::size_t>(index)];
  // A left edge standing on its row of nulls has no next row.
  if (!edge.JoinedTable->EndOfRows && edge.JoinedTable->NextJoinedRow()) return true;
  if (!NextAtLevel(index - 1)) return false;
  if (edge.JoinKind != jkNone) edge.ApplyJoinFilter();
  return edge.JoinedTable->FirstJoinedRow(edge.JoinKind) ||
         (edge.JoinKind == jkLeft && !edge.JoinedTable->NullRowRejected);
}

bool TSourceTable::LastJoinedRow() {
  if (!ReadNextRow()) {
    for (auto& edge : Joins) edge->Step();
    return false;
  }
  if (Joins.empty()) return true;
  return ScanForJoinedRow();
}

bool TSourceTable::NextRowPassing(std::int32_t limit, bool (*test)(void* userData, const std::uint8_t* record),
                                  void* userData, std::int32_t& passed) {
  passed = 0;
  if (InBlocks || KeyWalk != nullptr || !Joins.empty() || CursorRef->IsRemote()) return LastJoinedRow();
  if (RecordBuffer.size() != CursorRef->RecordBufferSize()) AllocRecordBuffer();
  const EngineErrorCode rc = CursorRef->GetNextRecordPassing(RecordBuffer.data(), limit, test, userData, passed);
  if (rc != 0) return EndRows(rc);
  EndOfRows = false;
  return true;
}

int CompareSourceTablePositions(const TSourceTable& a, const TSourceTable& b) {
  return a.TablePosition < b.TablePosition ? -1 : a.TablePosition > b.TablePosition ? 1 : 0;
}

int CompareSourceTableJoinLevels(const TSourceTable& a, const TSourceTable& b) {
  return a.JoinLevel < b.JoinLevel ? -1 : a.JoinLevel > b.JoinLevel ? 1 : 0;
}

}  // namespace korvax::sql
