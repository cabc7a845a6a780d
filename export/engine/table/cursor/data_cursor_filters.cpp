// TDataCursor: filters (see cursor_filter.h): adding, switching and dropping
// them, rating conditions against the table's indexes, the index scans that
// answer them, per-record evaluation, and the bitmaps of the filter state
// (live, range and visible records).
//
// Rules the index path keeps so that it answers exactly what per-record
// evaluation of the same condition answers:
// - a comparison >, <, >=, <= with a NULL constant matches no record (the
//   condition becomes FALSE when the filter is added);
// - a text that is NULL compares as the empty text, so '<' and '<=' on a
//   text field take in the NULL keys too;
// - ordering comparisons of texts use the index only when the table has a
//   language (without one the index is in byte order, evaluation in the
//   default collation); booleans only answer '=' and '<>';
// - '>' and '<' on a text field of a table with a language are '>=' ('<=')
//   less the keys equal to the constant, since no key lies between a text
//   and its successor in a collation;
// - UPPER of a column meets the case-insensitive index only for a constant
//   that upper-casing leaves as it is, and a text constant longer than the
//   field is answered as the field's longest text would be;
// - where the index's order or folding is not the condition's own, the
//   scan only finds candidates and each is compared again: a table with a
//   language (prefixes of keys in a collation, case-insensitive keys) and,
//   under language 0, the case-insensitive index (UPPER of a column, a
//   partial compare that ignores case) for a constant with a byte from
//   0x80 on (its keys map every byte, the evaluation keeps double-byte
//   characters whole); the index serves no constant whose other-case
//   texts have other keys (full-width w and W), and no prefix that ends
//   in a lead byte of its own;
// - a numeric constant of a type other than the field's (a value the field
//   cannot hold, left so by the binding) is no key: evaluation answers it;
// - an index whose first field alone is descending (keys stored inverted
//   on a table without a language) serves no scan.
#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/errors/engine_error.h"
#include "engine/library/expression_eval.h"
#include "engine/library/expression_types.h"
#include "engine/library/locale_routines.h"
#include "engine/library/operand_types.h"
#include "engine/library/operator_eval.h"
#include "engine/library/ascii_text.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/library/text_routines.h"
#include "engine/table/cursor/key_range_scan.h"
#include "engine/table/session/text_index_params.h"

namespace korvax {

namespace {

struct FlagGuard {
  bool& flag;
  explicit FlagGuard(bool& f) : flag(f) { flag = true; }
  ~FlagGuard() { flag = false; }
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;
};

bool IsComparison(std::uint8_t code) { return code >= ecEqual && code <= ecLessEqual; }

bool IsColumnOperand(const TExpToken* n) { return n && (n->Kind == ekColumn || IsUpperOfColumn(n)); }

const TExpToken& ColumnOf(const TExpToken& n) { return n.Kind == ekColumn ? n : *n.GetArgument(0); }

bool IsConstant(const TExpToken* n) { return n && n->Kind == ekConstant; }

bool IsBooleanConstant(const TExpToken* n) {
  return n && n->Kind == ekConstant && n->DataType == ftBoolean && !n->IsNull;
}

}  // namespace

bool BooleanValue(const TExpToken& n) {
  if (n.IsNull || n.DataSize() < 2 || !n.Value()) return false;
  std::int16_t v = 0;
  std::memcpy(&v, n.Value(), 2);
  return NormalizeBoolean(v) != 0;
}

namespace {

// Turns node into the boolean constant FALSE, freeing what hung below it.
void MakeFalse(TExpToken& node) {
  FreeExpression(node.Left);
  FreeExpression(node.Right);
  FreeExpression(node.Third);
  for (TExpToken*& a : node.Arguments) FreeExpression(a);
  node.Arguments.clear();
  node.Kind = ekConstant;
  node.Code = ecNone;
  node.DataType = ftBoolean;
  node.IsNull = 0;
  node.SetDataSize(2);
  std::memset(node.Value(), 0, 2);
}

}  // namespace

bool FoldNullComparisons(TExpToken* node) {
  if (!node) return false;
  if (node->Kind == ekBinary && node->Code >= ecGreater && node->Code <= ecLessEqual &&
      ((IsConstant(node->Right) && node->Right->IsNull) ||
       (IsConstant(node->Left) && node->Left->IsNull))) {
    MakeFalse(*node);
    return true;
  }
  bool folded = FoldNullComparisons(node->Left);
  folded = FoldNullComparisons(node->Right) || folded;
  for (TExpToken* a : node->Arguments) folded = FoldNullComparisons(a) || folded;
  return folded;
}

namespace {

// The constant's value as FieldValueToKey reads it: the field's physical
// size, a text cut to the field (longer reports true).
bool ConstantValueForField(const TExpToken& constant, const TFieldDefinition& def,
                           std::vector<std::uint8_t>& value) {
  value.assign(static_cast<std::size_t>(std::max<int>(def.PhysicalSize, kBCDPhysicalSize)) + 1, 0);
  if (!constant.Value()) return false;
  const std::size_t have = static_cast<std::size_t>(std::max(constant.DataSize(), 0));
  if (def.DataType == ftString) {
    const std::size_t length = strnlen(reinterpret_cast<const char*>(constant.Value()), have);
    const std::size_t room = def.PhysicalSize > 0 ? static_cast<std::size_t>(def.PhysicalSize - 1) : 0;
    std::memcpy(value.data(), constant.Value(), FitTextLength(reinterpret_cast<const char*>(constant.Value()), length, room));
    return length > room;
  }
  std::memcpy(value.data(), constant.Value(), std::min(have, value.size() - 1));
  return false;
}

void Mirror(std::uint8_t& code) {
  switch (code) {
    case ecGreater: code = ecLess; break;
    case ecLess: code = ecGreater; break;
    case ecGreaterEqual: code = ecLessEqual; break;
    case ecLessEqual: code = ecGreaterEqual; break;
    default: break;
  }
}

void NormalizeComparison(TExpToken* node) {
  if (!node) return;
  if (node->Kind == ekUnary) return NormalizeComparison(node->Left);
  if (node->Kind == ekBinary && IsComparison(node->Code) && !ExpressionHasColumns(node->Left) &&
      ExpressionHasColumns(node->Right)) {
    std::swap(node->Left, node->Right);
    Mirror(node->Code);
  }
}

}  // namespace

// ---- The index a scan works on ---------------------------------------------------------

// Selects indexes for rating and scans without touching the cursor's
// position or bitmaps, and selects the cursor's own index again at the end
// (also when an error passes).  While it is in force a re-synchronisation
// moves the position on the cursor's own index (SynchronizeFromScan).
struct TDataCursor::ScanIndexScope {
  explicit ScanIndexScope(TDataCursor& c) : cursor(c), saved(c.IndexNumber), outer(!c.scanIndexActive_) {
    if (outer) {
      c.scanHomeIndex_ = c.IndexNumber;
      c.scanIndexActive_ = true;
    }
  }
  ~ScanIndexScope() {
    try {
      if (cursor.IndexNumber != saved) cursor.SelectScanIndex(saved);
    } catch (...) {
    }
    if (outer) cursor.scanIndexActive_ = false;
  }
  ScanIndexScope(const ScanIndexScope&) = delete;
  ScanIndexScope& operator=(const ScanIndexScope&) = delete;
  TDataCursor& cursor;
  std::uint8_t saved;
  bool outer;
};

void TDataCursor::SelectScanIndex(std::uint8_t n) {
  IndexNumber = n;
  if (n == kSysTextSlot) {
    // Text index keys: marker byte, field number, word, record id.
    indexName_ = "Sys Text";
    keySize_ = 68;
    indexFields_.clear();
    indexFieldCount_ = 0;
    descending_ = unique_ = caseInsensitive_ = false;
    fieldDescending_.fill(false);
    noKeyCounts_ = true;
    return;
  }
  if (n == kNaturalOrder) {
    indexName_.clear();
    keySize_ = 4;
  }
  LoadIndexDef();
}

void TDataCursor::SynchronizeFromScan() {
  const std::uint8_t scan = IndexNumber;
  SelectScanIndex(scanHomeIndex_);
  scanIndexActive_ = false;
  try {
    // The position is the cursor's own state, which the table's lock left as
    // it was: held now, it is the one held before the lock.
    const THeldBookmark bookmark = HoldBookmark();
    RefreshPositionState();
    SetToHeldBookmark(bookmark, true, true);
  } catch (...) {
    scanIndexActive_ = true;
    SelectScanIndex(scan);
    throw;
  }
  scanIndexActive_ = true;
  SelectScanIndex(scan);
}

bool TDataCursor::FindIndexOnField(std::uint16_t field, bool caseInsensitive, bool any) {
  if (!table_) return false;
  const TIndexFile& f = table_->IndexFile();
  const TDataFile& data = table_->DataFile();
  const int count = f.GetIndexCount();
  for (int i = f.GetNoPrimaryIndex() ? 1 : 0; i <= count; ++i) {
    const TIndexDescriptor& d = f.IndexDef(i);
    if (d.KeySize == 0 || d.FieldCount == 0 || d.FieldNumbers[0] != field) continue;
    // Keys of a field that alone is descending are stored inverted: the
    // scan keys of a constant do not meet them.
    if (localeId_ == 0 && d.FieldDescending[0] != 0 && d.Descending == 0) continue;
    const TFieldDefinition* def = data.FieldDefByNumber(field);
    if (def == nullptr) continue;
    if (any || (d.CaseInsensitive != 0) == caseInsensitive || def->DataType != ftString) {
      SelectScanIndex(static_cast<std::uint8_t>(i));
      return true;
    }
  }
  return false;
}

// ---- Parsing ------------------------------------------------------------------------------

ExpTree TDataCursor::ParseFilter(const char* text) {
  const auto fail = [&](std::string_view extra) {
    RaiseEngineError(KORVAX_INVALIDFILTER, {}, {}, GetDatabaseName(), tableName_, {}, {}, extra);
  };
  if (!parser_) parser_ = std::make_unique<TExpressionParser>(this);
  parser_->ErrorCode = KORVAX_INVALIDFILTER;
  parser_->ErrorDatabaseName = GetDatabaseName();
  parser_->ErrorTableName = tableName_;
  parser_->ClauseName = "filter expression";
  parser_->SetText(text);
  parser_->NextToken();
  ExpTree tree = parser_->ParseExpression(AllowExtendedPredicates);
  if (!tree) fail("filter expression is empty");
  // A typo must not turn into another filter: nothing may follow.
  if (parser_->TokenKind() != tkEnd)
    fail("unexpected '" + parser_->TokenText() + "' after the end of the filter expression");
  parser_->ClearText();
  ResolveExpressionTypes(KORVAX_INVALIDFILTER, GetDatabaseName(), tableName_, "filter expression",
                         tree.get(), nullptr, this, &TDataCursor::ResolveFilterColumn, true, true);
  if (tree->DataType != ftBoolean) fail("filter expression must be a boolean expression");
  NormalizeComparison(tree.get());
  return tree;
}

bool TDataCursor::ResolveFilterColumn(TEngineObject* owner, TExpToken& node) {
  auto* c = dynamic_cast<TDataCursor*>(owner);
  if (!c) return false;
  for (const TFieldDefinition& d : c->fieldDefs_) {
    if (!SameTextAscii(d.FieldName.View(), node.ColumnName)) continue;
    node.FieldNumber = d.FieldNo;
    node.TableName.clear();
    node.DataType = d.DataType;
    node.SubType = d.SubType;
    node.SetDataSize(d.PhysicalSize);
    node.Scale = d.PhysicalScale;
    return true;
  }
  return false;
}

void TDataCursor::GetFilterColumnValue(TEngineObject* owner, const void* record, TExpToken& node) {
  auto* c = dynamic_cast<TDataCursor*>(owner);
  if (!c) return;
  if (!node.SourceTable) node.SourceTable = c;
  const auto* buffer = static_cast<const std::uint8_t*>(record);
  const TFieldDefinition& def = c->StoredFieldDefAt(node.FieldNumber);
  bool blank = true;
  if (def.DataType == ftBlob) {
    c->GetFieldEx(node.FieldNumber, buffer, nullptr, blank);
    if (!blank) {
      std::vector<std::uint8_t> copy(buffer, buffer + c->recordBufferSize_);
      std::uint32_t size = 0;
      EngineErrorCode code = c->OpenBlob(node.FieldNumber, copy.data(), 0, true, false, size, false);
      if (code != 0) c->Raise(code);
      try {
        // The value grows to the blob; a memo keeps a terminating zero.
        const bool memo = def.SubType == fstMemo;
        node.SetDataSize(static_cast<std::int32_t>(size + (memo ? 1 : 0)));
        node.ReserveValue(static_cast<std::int32_t>(size + 1));
        std::uint32_t read = 0;
        code = c->GetBlob(node.FieldNumber, copy.data(), 0, node.Value(), size, read, true);
        if (code != 0) c->Raise(code);
        if (memo) node.Value()[std::min(read, size)] = 0;
      } catch (...) {
        c->FreeBlob(node.FieldNumber, copy.data(), true, false);
        throw;
      }
      c->FreeBlob(node.FieldNumber, copy.data(), true, false);
    }
  } else {
    const std::int32_t width = std::max<std::int32_t>(def.PhysicalSize, kBCDPhysicalSize) + 1;
    node.ReserveValue(width);
    std::memset(node.Value(), 0, static_cast<std::size_t>(width));
    c->GetFieldValue(def, buffer, node.Value(), blank);
    if (blank) std::memset(node.Value(), 0, static_cast<std::size_t>(width));
    if (def.DataType == ftString)
      node.SetDataSize(static_cast<std::int32_t>(
                           strnlen(reinterpret_cast<const char*>(node.Value()),
                                   static_cast<std::size_t>(std::max<int>(def.PhysicalSize, 1)))) +
                       1);
  }
  node.IsNull = blank ? 1 : 0;
}

// ---- Filters --------------------------------------------------------------------------------

TFilter::TFilter(TDataCursor& cursor, FilterRecordCallback callback, void* userData, bool costCheck,
                 bool estimateCounts, bool narrowByPrevious, bool ownsExpression, TExpToken* tree,
                 int ratedLevel)
    : Cursor(cursor), UserData(userData), NarrowByPrevious(narrowByPrevious),
      EstimateCounts(estimateCounts), CostCheck(costCheck) {
  if (!tree) {
    IsCallbackFilter = true;
    RecordCallback = callback;
    Level = 0;
  } else {
    // A remote cursor's filters are rated by the server.  A tree the caller
    // rated plainly (no cost check, no counts) on this cursor keeps that
    // level: a second plain rating leaves the tree and the level as they are.
    const bool checkCost = costCheck && cursor.options_.SourceOpen && !cursor.options_.OwnedByStatement;
    if (cursor.IsRemote())
      Level = 0;
    else if (ratedLevel >= 0 && !checkCost && !estimateCounts)
      Level = static_cast<std::uint8_t>(ratedLevel);
    else
      Level = cursor.OptimizeCondition(*tree, checkCost, estimateCounts);
    Expression = tree;
    OwnsExpression = ownsExpression;
  }
  Records = NewRecordsBitmap();
}

TFilter::~TFilter() {
  if (OwnsExpression) FreeExpression(Expression);
  FreeRecordsBitmap(Records);
}

void TFilter::SetExpression(TExpToken* tree) {
  FoldNullComparisons(tree);
  const std::uint8_t level = Cursor.OptimizeCondition(*tree, false, false);
  if (OwnsExpression) FreeExpression(Expression);
  Expression = tree;
  OwnsExpression = true;
  Level = level;
}

TFilter* TDataCursor::AddFilter(void* userData, const char* text, bool noPartialCompare,
                                bool caseInsensitive, bool costCheck, bool estimateCounts,
                                bool narrowByPrevious, FilterRecordCallback callback,
                                bool ownsExpression, TExpToken* tree, int ratedLevel) {
  RequireOpen();
  if (filters_.size() >= kMaxCursorFilters) Raise(KORVAX_INTERNALLIMIT);
  ExpTree owned;
  if (text) {
    ExpTree parsed = ParseFilter(text);
    owned.reset(CopyOptimizedExpression(parsed.get(), this, &TDataCursor::GetFilterColumnValue,
                                        noPartialCompare, caseInsensitive, LanguageId{localeId_},
                                        SortId{sortOrderId_}));
    tree = owned.get();
    ownsExpression = true;
  } else if (!tree && !callback) {
    RaiseEngineError(KORVAX_INVALIDFILTER, {}, {}, GetDatabaseName(), tableName_, {}, {},
                     "filter expression is invalid");
  } else if (tree && ownsExpression) {
    owned.reset(tree);
  }
  // A folded comparison changes the tree: a rating made before no longer holds.
  if (FoldNullComparisons(tree) || text) ratedLevel = -1;
  auto filter = std::make_unique<TFilter>(*this, callback, userData, costCheck, estimateCounts,
                                          narrowByPrevious, ownsExpression, tree, ratedLevel);
  (void)owned.release();
  if (IsRemote()) RemoteAddFilter(*filter);
  TFilter* handle = filter.get();
  auto at = filters_.end();
  if (!narrowByPrevious)
    at = std::find_if(filters_.begin(), filters_.end(),
                      [](const std::unique_ptr<TFilter>& f) { return f->NarrowByPrevious; });
  filters_.insert(at, std::move(filter));
  return handle;
}

namespace {
template <class F>
void InRead(TDataCursor& c, F&& f) {
  c.BeginRead();
  try {
    f();
  } catch (...) {
    c.EndRead();
    throw;
  }
  c.EndRead();
}
}  // namespace

void TDataCursor::CopyFiltersTo(TDataCursor& copy) const {
  for (const auto& f : filters_) {
    TExpToken* tree = f->Expression ? CopyExpression(f->Expression) : nullptr;
    TFilter* c = copy.AddFilter(f->UserData, nullptr, false, false, f->CostCheck, f->EstimateCounts,
                                f->NarrowByPrevious, f->RecordCallback, tree != nullptr, tree);
    if (f->Active) copy.ActivateFilter(c);
  }
}

void TDataCursor::DropFilter(TFilter* filter) {
  RequireOpen();
  if (IsRemote()) return RemoteDropFilter(filter);
  if (!filter) {
    DropAllFilters();
  } else {
    auto it = std::find_if(filters_.begin(), filters_.end(),
                           [&](const std::unique_ptr<TFilter>& f) { return f.get() == filter; });
    if (it == filters_.end()) Raise(KORVAX_NOSUCHFILTER);
    filters_.erase(it);
    UpdateUseBitmap();
  }
  InRead(*this, [&] {
    BuildVisibleRecords();
    ResyncCurrentRecord();
  });
}

void TDataCursor::ActivateFilter(TFilter* filter) {
  RequireOpen();
  if (IsRemote()) return RemoteActivateFilter(filter);
  TFilter* f = nullptr;
  if (filter) {
    auto it = std::find_if(filters_.begin(), filters_.end(),
                           [&](const std::unique_ptr<TFilter>& x) { return x.get() == filter; });
    if (it == filters_.end()) Raise(KORVAX_NOSUCHFILTER);
    f = it->get();
    f->Active = true;
  } else {
    ActivateAllFilters();
  }
  UpdateUseBitmap();
  InRead(*this, [&] {
    if (f)
      ApplyFilter(*f);
    else
      ApplyAllFilters();
    BuildVisibleRecords();
    ResyncCurrentRecord();
  });
}

void TDataCursor::DeactivateFilter(TFilter* filter) {
  RequireOpen();
  if (IsRemote()) return RemoteDeactivateFilter(filter);
  if (filter) {
    auto it = std::find_if(filters_.begin(), filters_.end(),
                           [&](const std::unique_ptr<TFilter>& x) { return x.get() == filter; });
    if (it == filters_.end()) Raise(KORVAX_NOSUCHFILTER);
    (*it)->Active = false;
  } else {
    DeactivateAllFilters();
  }
  UpdateUseBitmap();
  InRead(*this, [&] {
    BuildVisibleRecords();
    ResyncCurrentRecord();
  });
}

void TDataCursor::SetFilterExpression(TExpToken* tree, TFilter* filter) {
  if (!tree) return;
  RequireOpen();
  ExpTree owned(tree);
  // The server keeps no request for it: only local filters take a new tree.
  if (IsRemote()) RaiseNotRemote();
  InRead(*this, [&] {
    auto it = std::find_if(filters_.begin(), filters_.end(),
                           [&](const std::unique_ptr<TFilter>& x) { return x.get() == filter; });
    if (it == filters_.end() || !(*it)->Active) Raise(KORVAX_NOSUCHFILTER);
    (*it)->SetExpression(owned.release());
    ApplyFilter(**it);
    BuildVisibleRecords();
    ResyncCurrentRecord();
  });
}

void TDataCursor::DropAllFilters() noexcept {
  filters_.clear();
  try {
    UpdateUseBitmap();
  } catch (...) {
  }
}

void TDataCursor::ActivateAllFilters() {
  for (auto& f : filters_) f->Active = true;
}

void TDataCursor::DeactivateAllFilters() {
  for (auto& f : filters_) f->Active = false;
}

void TDataCursor::UpdateUseBitmap() {
  const bool active = std::any_of(filters_.begin(), filters_.end(),
                                  [](const std::unique_ptr<TFilter>& f) { return f->Active; });
  useBitmap_ = active || (table_ && IsNaturalOrder());
  if (!useBitmap_ && !keepBitmaps_) {
    visibleRecords_->SetRecordCount(0);
    liveRecords_->SetRecordCount(0);
    if (rangeRecords_) rangeRecords_->Reset();
  }
}

// ---- Rating -------------------------------------------------------------------------------

std::int32_t TDataCursor::EstimateConditionCount(std::uint8_t code, const TExpToken& column,
                                                 std::int32_t partialLength,
                                                 const TExpToken* constant) {
  TFieldDefinition def = ZeroFieldDefinition();
  GetFieldDefEx(column.FieldNumber, def);
  std::vector<std::uint8_t> low(kKeyBufferSize, 0), high(kKeyBufferSize, 0), value;
  if (!constant || constant->IsNull) {
    if (code == ecEqual) code = skNullKeys;
    if (code == ecNotEqual) code = skNotNullKeys;
  } else {
    ConstantValueForField(*constant, def, value);
    FieldValueToKey(def, value.data(), low.data(), caseInsensitive_, false, localeId_, sortOrderId_);
  }
  BuildScanKeys(code, def.DataType, high.data(), low.data(), descending_ || fieldDescending_[0],
                static_cast<std::uint16_t>(partialLength),
                static_cast<std::uint16_t>(GetFieldKeyLength(def)));
  for (int attempt = 0; attempt < kMaxRebuildRestarts; ++attempt) {
    bool restart = false;
    const std::int32_t n = CountKeysInRange(low.data(), high.data(), restart);
    if (!restart) return n;
  }
  Raise(KORVAX_LOCKTIMEOUT);
}

namespace {

std::string ConstantString(const TExpToken& constant) {
  if (constant.IsNull || !constant.Value()) return {};
  return std::string(reinterpret_cast<const char*>(constant.Value()),
                     strnlen(reinterpret_cast<const char*>(constant.Value()),
                             static_cast<std::size_t>(std::max(constant.DataSize(), 0))));
}

// Whether the keys of a text scan for the condition may hold records that
// the condition does not pass, so that each found record is compared
// again: the index's order or folding is not the condition's own.  A table
// with a language orders its keys in the collation, so a prefix of keys
// holds texts that begin otherwise, and folds case as the collation does
// not; under language 0 the case-insensitive keys fold bytes inside
// double-byte characters.
bool ScanFindsCandidates(const TDataCursor& c, const TExpToken& operand, const TExpToken* constant,
                         bool noCase, std::int32_t partialLength) {
  if (ColumnOf(operand).DataType != ftString || !constant || constant->IsNull) return false;
  const bool caseKeys = IsUpperOfColumn(&operand) || noCase;
  if (c.LocaleId() != 0) return caseKeys || partialLength > 0;
  if (!caseKeys) return false;
  const std::string text = ConstantString(*constant);
  return std::any_of(text.begin(), text.end(), [](char b) { return static_cast<std::uint8_t>(b) >= 0x80; });
}

}  // namespace

// Whether the scans can answer a comparison of column with constant at
// all (see the rules at the top of this file); noCase: a partial compare
// that ignores case, over partialLength bytes when above 0.
static bool ScanCanAnswer(const TDataCursor& c, std::uint8_t code, const TExpToken& operand,
                          const TExpToken* constant, bool noCase = false, std::int32_t partialLength = 0) {
  const TExpToken& column = ColumnOf(operand);
  if (column.FieldNumber == 0) return false;
  const std::uint8_t type = column.DataType;
  if (type == ftBlob) return false;
  const bool ordering = code != ecEqual && code != ecNotEqual && code != ecIn && code != ecNotIn;
  if (type == ftBoolean && ordering) return false;
  if (type == ftString && ordering && c.LocaleId() == 0) return false;
  // The keys hold the field's own type: a number of another type (one the
  // field cannot hold), or a timestamp against a date, is no key of it.
  if (constant && !constant->IsNull && constant->DataType != type &&
      ((IsNumericType(type) && IsNumericType(constant->DataType)) ||
       (IsDateLikeType(type) && IsDateLikeType(constant->DataType))))
    return false;
  if (type != ftString || !constant || constant->IsNull || !constant->Value()) return true;
  const std::string text = ConstantString(*constant);
  // A prefix that ends in a lead byte of its own: the keys that begin with
  // its bytes are mostly of texts whose character goes on.
  if (partialLength > 0 && EndsInLoneLeadByte(c.LocaleId(), text.c_str(), static_cast<std::size_t>(partialLength)))
    return false;
  if (IsUpperOfColumn(&operand)) {
    // Only a text that UPPER makes can equal the UPPER of a column.
    std::string upper = text;
    UpperCaseText(c.LocaleId(), c.SortOrderId(), upper.data());
    if (upper != text) return false;
  } else if (noCase && !CaseKeysFindEveryMatch(c.LocaleId(), c.SortOrderId(), text.c_str())) {
    return false;
  }
  return true;
}

std::uint8_t TDataCursor::OptimizeCondition(TExpToken& node, bool costCheck, bool estimateCounts) {
  RequireOpen();
  ScanIndexScope scope(*this);
  const std::int32_t live = table_->GetRecordCount();
  const auto rate = [&](auto& self, TExpToken& n) -> std::uint8_t {
    n.OptimizeLevel = 0;
    n.EstimatedCount = -1;
    n.EstimatedCost = -1;
    // The count and level of a condition that an index answers.
    const auto rated = [&](std::int32_t count) {
      if (!estimateCounts) {
        n.OptimizeLevel = 2;
        return;
      }
      n.EstimatedCount = count;
      n.EstimatedCost = count * keySize_;
      if (costCheck && count > static_cast<std::int32_t>(live * 0.9)) {
        n.OptimizeLevel = 0;
        n.OptimizeDemoted = 1;
        n.OptimizeCandidateLevel = 2;
      } else {
        n.OptimizeLevel = 2;
      }
    };
    const auto index = [&](const TExpToken& operand) {
      return FindIndexOnField(ColumnOf(operand).FieldNumber, IsUpperOfColumn(&operand), false);
    };
    if (IsBooleanConstant(&n)) {
      n.OptimizeLevel = 2;
    } else if (n.Kind == ekUnary && n.Left &&
               (n.Code == ecNot || n.Code == ecNegate || n.Code == ecUnaryPlus)) {
      self(self, *n.Left);
      n.OptimizeLevel = n.Left->OptimizeLevel;
      n.EstimatedCount = n.Left->EstimatedCount;
      n.EstimatedCost = n.Left->EstimatedCost;
    } else if (n.Kind == ekBinary && IsComparison(n.Code) && IsTextSearchFunction(n.Left)) {
      const TExpToken* field = n.Left->GetArgument(1);
      if ((n.Code == ecEqual || n.Code == ecNotEqual) && IsBooleanConstant(n.Right) && field &&
          field->Kind == ekColumn && IsTextIndexField(field->FieldNumber))
        n.OptimizeLevel = 2;
    } else if (n.Kind == ekBinary && IsComparison(n.Code)) {
      std::int64_t key = 0;
      if (IsConstant(n.Right) && IsColumnOperand(n.Left) && ScanCanAnswer(*this, n.Code, *n.Left, n.Right) &&
          index(*n.Left))
        rated(estimateCounts ? EstimateConditionCount(n.Code, ColumnOf(*n.Left), 0, n.Right) : 0);
      else if (TransientKeysFor(n, key) != nullptr)
        n.OptimizeLevel = 2;
    } else if (n.Kind == ekBinary && (n.Code == ecAnd || n.Code == ecOr) && n.Left && n.Right) {
      std::uint8_t m1 = self(self, *n.Left);
      std::uint8_t m2 = self(self, *n.Right);
      const std::int32_t c1 = n.Left->EstimatedCount, c2 = n.Right->EstimatedCount;
      n.EstimatedCount = n.Code == ecAnd ? std::min(c1, c2) : std::max(c1, c2);
      n.EstimatedCost = n.Left->EstimatedCost + n.Right->EstimatedCost;
      if (costCheck) {
        if (m1 == 2 && m2 == 0 && n.Right->OptimizeDemoted) {
          n.Right->OptimizeLevel = m2 = 2;
          n.Right->OptimizeDemoted = 0;
        } else if (m2 == 2 && m1 == 0 && n.Left->OptimizeDemoted) {
          n.Left->OptimizeLevel = m1 = 2;
          n.Left->OptimizeDemoted = 0;
        }
      }
      if (n.Code == ecAnd) {
        if (m1 == 2 && m2 == 2) {
          n.OptimizeLevel = 2;
        } else if (m1 >= 1 && m2 <= 1) {
          n.OptimizeLevel = 1;
        } else if (m2 >= 1 && m1 <= 1) {
          n.OptimizeLevel = 1;
          std::swap(n.Left, n.Right);
        }
      } else if (m1 == 2 && m2 == 2) {
        n.OptimizeLevel = 2;
      }
    } else if (n.Kind == ekPartial && n.Left && IsColumnOperand(n.Left) && IsConstant(n.Right) &&
               !n.Right->IsNull &&
               ScanCanAnswer(*this, n.Code, *n.Left, n.Right, n.PartialNoCase != 0, n.PartialLength)) {
      if (FindIndexOnField(ColumnOf(*n.Left).FieldNumber,
                           IsUpperOfColumn(n.Left) || n.PartialNoCase != 0, false))
        rated(estimateCounts
                  ? EstimateConditionCount(n.Code, ColumnOf(*n.Left), n.PartialLength, n.Right)
                  : 0);
    } else if (n.Kind == ekPredicate && (n.Code == ecIn || n.Code == ecNotIn)) {
      const TExpToken* value = n.GetArgument(0);
      bool ok = IsColumnOperand(value) && n.Arguments.size() > 1;
      for (std::size_t i = 1; ok && i < n.Arguments.size(); ++i) {
        const TExpToken* item = n.Arguments[i];
        ok = IsConstant(item) && !item->IsNull && ScanCanAnswer(*this, ecEqual, *value, item);
      }
      if (ok && index(*value)) {
        std::int32_t best = -1;
        if (estimateCounts)
          for (std::size_t i = 1; i < n.Arguments.size(); ++i) {
            const std::int32_t k = EstimateConditionCount(ecEqual, ColumnOf(*value), 0, n.Arguments[i]);
            best = best < 0 ? k : std::min(best, k);
          }
        rated(std::max(best, 0));
      }
    } else if (n.Kind == ekPredicate && (n.Code == ecBetween || n.Code == ecNotBetween)) {
      const TExpToken* value = n.GetArgument(0);
      const TExpToken* low = n.GetArgument(1);
      const TExpToken* high = n.GetArgument(2);
      if (IsColumnOperand(value) && IsConstant(low) && IsConstant(high) && !low->IsNull &&
          !high->IsNull && ScanCanAnswer(*this, n.Code, *value, low) &&
          ScanCanAnswer(*this, n.Code, *value, high) && index(*value)) {
        std::int32_t k = 0;
        if (estimateCounts)
          k = std::min(EstimateConditionCount(ecLessEqual, ColumnOf(*value), 0, high),
                       EstimateConditionCount(ecGreaterEqual, ColumnOf(*value), 0, low));
        rated(k);
      }
    }
    if (IndexNumber != scope.saved) SelectScanIndex(scope.saved);
    return n.OptimizeLevel;
  };
  return rate(rate, node);
}

// ---- Transient key indexes -------------------------------------------------------------------

namespace {

bool IntegerKeyType(std::uint8_t type) {
  return type == ftSmallInt || type == ftWord || type == ftInteger || type == ftLargeInt;
}

// The value of an integer constant (or field bytes of that type).
bool IntegerValue(std::uint8_t type, const std::uint8_t* bytes, std::int32_t size, std::int64_t& v) {
  if (bytes == nullptr) return false;
  switch (type) {
    case ftSmallInt: {
      if (size < 2) return false;
      std::int16_t x;
      std::memcpy(&x, bytes, 2);
      v = x;
      return true;
    }
    case ftWord: {
      if (size < 2) return false;
      std::uint16_t x;
      std::memcpy(&x, bytes, 2);
      v = x;
      return true;
    }
    case ftInteger: {
      if (size < 4) return false;
      std::int32_t x;
      std::memcpy(&x, bytes, 4);
      v = x;
      return true;
    }
    case ftLargeInt: {
      if (size < 8) return false;
      std::memcpy(&v, bytes, 8);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

bool TDataCursor::AddTransientKeyIndex(std::uint16_t field) {
  RequireOpen();
  if (IsRemote() || !table_ || field == 0 || field > StoredFieldCount()) return false;
  for (const auto& k : transientKeys_)
    if (k.Field == field) return true;
  const TFieldDefinition& def = StoredFieldDefAt(field);
  if (!IntegerKeyType(def.DataType)) return false;
  TransientKeyIndex map;
  map.Field = field;
  bool complete = true;
  InRead(*this, [&] {
    const std::int32_t records = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(table_->GetPhysicalRecordCount(), 0, kMaxRecordNumber));
    std::vector<std::uint8_t> buffer(std::max<std::size_t>(recordBufferSize_, 1), 0);
    alignas(8) std::uint8_t value[16];
    for (std::int32_t n = 1; n <= records; ++n) {
      TRecord* r = nullptr;
      if (!table_->GetRecord(this, n, r, kReadForward, false, true)) {
        complete = false;  // another process changed the table meanwhile
        return;
      }
      if (!r) Raise(KORVAX_FILECORRUPT);
      if (!r->IsDeleted()) {
        const std::uint8_t* record = r->Data();
        if (r->Size() < buffer.size()) {
          std::memcpy(buffer.data(), r->Data(), r->Size());
          std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(r->Size()), buffer.end(), 0);
          record = buffer.data();
        }
        bool blank = true;
        std::memset(value, 0, sizeof value);
        try {
          GetFieldValue(def, record, value, blank);
        } catch (...) {
          table_->ReleaseRecord(r);
          throw;
        }
        std::int64_t key = 0;
        if (!blank && IntegerValue(def.DataType, value, sizeof value, key)) map.Keys[key].push_back(n);
      }
      table_->ReleaseRecord(r);
    }
    map.Records = records;
    map.DataChangeCount = table_->GetDataChangeCount();
    map.LiveRecords = table_->GetRecordCount();
  });
  if (!complete) return false;
  transientKeys_.push_back(std::move(map));
  return true;
}

void TDataCursor::DropTransientKeyIndexes() noexcept { transientKeys_.clear(); }

const TDataCursor::TransientKeyIndex* TDataCursor::TransientKeysFor(const TExpToken& node,
                                                                    std::int64_t& key) const {
  if (transientKeys_.empty() || node.Kind != ekBinary || node.Code != ecEqual || !node.Left ||
      node.Left->Kind != ekColumn || !IsConstant(node.Right) || node.Right->IsNull ||
      !IntegerKeyType(node.Right->DataType) ||
      !IntegerValue(node.Right->DataType, node.Right->Value(), node.Right->DataSize(), key))
    return nullptr;
  for (const auto& k : transientKeys_)
    if (k.Field == node.Left->FieldNumber) return &k;
  return nullptr;
}

bool TDataCursor::AnswerFromTransientKeys(TRecordsBitmap& candidates, const TExpToken& node, bool& exact) {
  exact = false;
  std::int64_t key = 0;
  const TransientKeyIndex* map = TransientKeysFor(node, key);
  // A table changed since the scan (a record added or deleted, or a change
  // another process wrote) is tested record by record as without the map.
  if (map == nullptr || table_->GetDataChangeCount() != map->DataChangeCount ||
      table_->GetRecordCount() != map->LiveRecords || candidates.RecordCount() != map->Records ||
      table_->GetPhysicalRecordCount() != map->Records)
    return false;
  exact = true;
  TRecordsBitmap* matches = NewRecordsBitmap();
  try {
    const std::int32_t count = candidates.RecordCount();
    matches->SetRecordCount(count);
    matches->ClearAll();
    if (const auto it = map->Keys.find(key); it != map->Keys.end())
      for (const std::int32_t n : it->second)
        if (n <= count) matches->SetBit(n);
    candidates.AndWith(*matches);
  } catch (...) {
    FreeRecordsBitmap(matches);
    throw;
  }
  FreeRecordsBitmap(matches);
  return true;
}

// ---- The filter state ------------------------------------------------------------------------

template <class F>
void TDataCursor::RunRebuild(F&& step) {
  for (int attempt = 0; attempt < kMaxRebuildRestarts; ++attempt) {
    bool restart = false;
    step(restart);
    if (!restart) return;
    // Another process keeps writing: hold the table's read lock for the rest
    // of this operation, so that the next attempt runs undisturbed.
    if (attempt + 1 == kRestartsBeforeReadLock && table_->ReadBracketDepth() > 0) {
      if (table_->ReadLockTableForRead()) SaveChangeCounters();
    }
  }
  Raise(KORVAX_LOCKTIMEOUT);
}

void TDataCursor::BuildRangeRecords(bool& restart) {
  restart = false;
  if (!rangeRecords_) rangeRecords_ = NewRecordsBitmap();
  if (!RangeInForce()) {
    rangeRecords_->Reset();
    return;
  }
  ScanRangeRecords(rangeLow_.data(), rangeHigh_.data(), restart);
}

void TDataCursor::ScanRangeRecords(const std::uint8_t* low, const std::uint8_t* high, bool& restart) {
  if (!rangeRecords_) rangeRecords_ = NewRecordsBitmap();
  rangeRecords_->SetRecordCount(visibleRecords_->RecordCount());
  const std::int32_t live = table_->GetRecordCount();
  const std::int32_t n = rangeFirst_ > 0 && rangeLast_ > 0 ? rangeLast_ - rangeFirst_ + 1 : 0;
  if (localeId_ != 0 || live - n >= n) return ScanKeyRange(low, high, restart, *rangeRecords_);
  // Most live records lie inside: scan the two outside ranges and invert.
  std::vector<std::uint8_t> s(kKeyBufferSize, 0), e(kKeyBufferSize, 0);
  TRecordsBitmap* scratch = NewRecordsBitmap();
  try {
    scratch->SetRecordCount(rangeRecords_->RecordCount());
    rangeRecords_->ClearAll();
    FillMinKey(s.data());
    std::memcpy(e.data(), low, keySize_);
    if (descending_ ? IncrementKey(e.data(), keySize_) : DecrementKey(e.data(), keySize_))
      ScanKeyRange(s.data(), e.data(), restart, *rangeRecords_);
    if (!restart) {
      std::memcpy(s.data(), high, keySize_);
      FillMaxKey(e.data());
      if (descending_ ? DecrementKey(s.data(), keySize_) : IncrementKey(s.data(), keySize_))
        ScanKeyRange(s.data(), e.data(), restart, *scratch);
      rangeRecords_->OrWith(*scratch);
      rangeRecords_->Invert();
    }
  } catch (...) {
    FreeRecordsBitmap(scratch);
    throw;
  }
  FreeRecordsBitmap(scratch);
}

void TDataCursor::ApplyAllFilters() {
  if (applyingFilters_ || computingRange_) return;
  FlagGuard guard(applyingFilters_);
  if (!useBitmap_) return;
  RunRebuild([&](bool& restart) {
    const std::int32_t records = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(table_->GetPhysicalRecordCount(), 0, kMaxRecordNumber));
    visibleRecords_->SetRecordCount(records);
    if (records == 0) {
      if (rangeRecords_) rangeRecords_->Reset();
      liveRecords_->SetRecordCount(0);
      return;
    }
    BuildRangeRecords(restart);
    if (restart) return;
    BuildLiveRecords();
    for (auto& f : filters_) {
      if (!f->Active) continue;
      f->Records->Assign(*liveRecords_);
      if (RangeInForce()) f->Records->AndWith(*rangeRecords_);
      if (f->Level != 2 && f->NarrowByPrevious)
        for (auto& p : filters_) {
          if (p.get() == f.get()) break;
          if (p->Active) f->Records->AndWith(*p->Records);
        }
      f->Apply(restart);
      if (restart) return;
    }
  });
}

void TDataCursor::ApplyFilter(TFilter& filter) {
  if (applyingFilters_ || computingRange_ || !filter.Active) return;
  if (visibleRecords_->RecordCount() == 0 || liveRecords_->RecordCount() == 0) return ApplyAllFilters();
  FlagGuard guard(applyingFilters_);
  RunRebuild([&](bool& restart) {
    const std::int32_t records = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(table_->GetPhysicalRecordCount(), 0, kMaxRecordNumber));
    visibleRecords_->SetRecordCount(records);
    BuildRangeRecords(restart);
    if (restart) return;
    BuildLiveRecords();
    filter.Records->Assign(*liveRecords_);
    if (RangeInForce()) filter.Records->AndWith(*rangeRecords_);
    if (filter.Level != 2 && filter.NarrowByPrevious)
      for (auto& p : filters_) {
        if (p.get() == &filter) break;
        if (p->Active) filter.Records->AndWith(*p->Records);
      }
    filter.Apply(restart);
  });
}

void TDataCursor::BuildVisibleRecords() {
  if (applyingFilters_ || computingRange_ || !useBitmap_) return;
  if (visibleRecords_->RecordCount() == 0) {
    filteredCount_ = 0;
    return;
  }
  if (filters_.empty() && !RangeInForce()) {
    visibleRecords_->Assign(*liveRecords_);
    filteredCount_ = table_->GetRecordCount();
    return;
  }
  // The visible records are the live ones AND the range's AND each active
  // filter's, taken in any order: the pass starts from the one whose set
  // records lie in the fewest words (the records of a key looked up), so
  // that the ANDs cost those words rather than the table's.
  std::vector<const TRecordsBitmap*> parts{liveRecords_};
  if (RangeInForce() && rangeRecords_) parts.push_back(rangeRecords_);
  for (auto& f : filters_)
    if (f->Active) parts.push_back(f->Records);
  std::size_t first = 0;
  for (std::size_t i = 1; i < parts.size(); ++i)
    if (parts[i]->RecordCount() == liveRecords_->RecordCount() && parts[i]->SpanWords() < parts[first]->SpanWords())
      first = i;
  visibleRecords_->Assign(*parts[first]);
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (i != first) visibleRecords_->AndWith(*parts[i]);
  filteredCount_ = visibleRecords_->CountSet();
}

void TDataCursor::AddRecordToFilters(std::int32_t n, const std::uint8_t* record) {
  if (!useBitmap_ || n < 1) return;
  const std::int32_t records = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(table_->GetPhysicalRecordCount(), 0, kMaxRecordNumber));
  visibleRecords_->SetRecordCount(records);
  if (records == 0) {
    if (rangeRecords_) rangeRecords_->Reset();
    liveRecords_->SetRecordCount(0);
    return;
  }
  if (!rangeRecords_) rangeRecords_ = NewRecordsBitmap();
  if (RangeInForce()) {
    rangeRecords_->SetRecordCount(records);
    std::vector<std::uint8_t> key(kKeyBufferSize, 0);
    BuildKey(record, key.data());
    if (CompareKeys(key.data(), rangeLow_.data(), keySize_) >= 0 &&
        CompareKeys(key.data(), rangeHigh_.data(), keySize_) <= 0)
      rangeRecords_->SetBit(n);
    else
      rangeRecords_->ClearBit(n);
  } else {
    rangeRecords_->Reset();
  }
  liveRecords_->SetRecordCount(records);
  liveRecords_->SetBit(n);
  for (auto& f : filters_) {
    if (!f->Active) continue;
    if (f->Records->RecordCount() < n) f->Records->SetRecordCount(n);
    f->Records->SetBit(n);
    EvaluateFilterRecord(record, n, f->IsCallbackFilter ? f->RecordCallback : nullptr, f->UserData,
                         f->Expression, *f->Records);
  }
}

void TDataCursor::RemoveRecordFromFilters(std::int32_t n) {
  if (!useBitmap_ || visibleRecords_->RecordCount() == 0) return;
  if (RangeInForce() && rangeRecords_) rangeRecords_->ClearBit(n);
  liveRecords_->ClearBit(n);
  for (auto& f : filters_)
    if (f->Active) f->Records->ClearBit(n);
  if (filteredCount_ > 0) --filteredCount_;
}

void TDataCursor::ResyncCurrentRecord() {
  if (IsNaturalOrder()) {
    if (GetRecordCount() == 0) {
      ClearPosition();
    } else if (currentRecordNumber_ != 0) {
      SnapToVisible();
      if (currentRecordNumber_ != 0) position_ = visibleRecords_->CountSetBefore(currentRecordNumber_) + 1;
    }
  } else if (GetRecordCount() == 0) {
    ClearPosition();
  } else {
    std::vector<std::uint8_t> key(kKeyBufferSize, 0);
    BuildKey(CurrentImage().data(), key.data());
    const bool wasAtBeginning = atBeginning_;
    SeekKey(key.data(), true, true);
    if (useBitmap_ && position_ != 0 && !visibleRecords_->IsSet(GetCurrentRecordNumber())) {
      MoveBy(1);
      if (atEnd_) MoveBy(-1);
    }
    if (wasAtBeginning) atBeginning_ = true;
  }
  LoadCurrentRecord(kReadForward);
}

// ---- Per-record evaluation -------------------------------------------------------------------

void TDataCursor::EvaluateFilterRecord(const std::uint8_t* record, std::int32_t n,
                                       FilterRecordCallback callback, void* userData,
                                       const TExpToken* node, TRecordsBitmap& bitmap) {
  if (callback) {
    if (!callback(userData, *this, record, n)) bitmap.ClearBit(n);
    return;
  }
  if (!node) return;
  TExpToken* r = EvaluateExpression(node, record, this, &TDataCursor::GetFilterColumnValue,
                                    LanguageId{localeId_}, SortId{sortOrderId_});
  const bool keep = r && BooleanValue(*r);
  FreeExpToken(r);
  if (!keep) bitmap.ClearBit(n);
}

namespace {

// Where a cursor's record holds a filter column's field, as
// GetFilterColumnValue reads it; false for a blob or a field it would refuse.
bool LocateFilterField(TEngineObject* owner, const TExpToken& column, TRecordFieldSlot& slot) {
  auto* c = dynamic_cast<TDataCursor*>(owner);
  if (!c || !c->IsOpen() || !c->Table()) return false;
  const TDataFile& data = c->Table()->DataFile();
  if (column.FieldNumber == 0 || column.FieldNumber > data.GetFieldCount()) return false;
  const TFieldDefinition& def = data.FieldDefs()[column.FieldNumber - 1];
  if (def.DataType == ftBlob) return false;
  const bool autoInc = IsAutoIncField(def);
  const int at = autoInc ? def.Offset : def.Offset + 1;
  const int size = c->RecordBufferSize();
  if ((!autoInc && def.Offset >= size) || at + def.PhysicalSize > size) return false;
  slot.StoredType = def.DataType;
  slot.NullOffset = autoInc ? -1 : def.Offset;
  slot.ValueOffset = at;
  slot.Width = def.PhysicalSize;
  return true;
}

}  // namespace

bool TDataCursor::CompileFilterCondition(const TExpToken* node, TRecordCondition& condition) {
  return condition.Compile(node, this, &LocateFilterField, LanguageId{localeId_}, SortId{sortOrderId_});
}

void TDataCursor::EvaluateFilterRecords(TRecordsBitmap& candidates, const TExpToken* node,
                                        FilterRecordCallback callback, void* userData, bool& restart,
                                        std::uint8_t parentCode) {
  restart = false;
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(recordBufferSize_, 1), 0);
  // The common shapes of condition are compiled once for the pass and read
  // the records in place; the rest go through the general evaluator.
  TRecordCondition compiled;
  const bool quick = !callback && node && CompileFilterCondition(node, compiled);
  // The records of one pass are evaluated where they are.  Refused: the
  // compiled condition refuses record n, which the caller clears (the
  // general evaluator and callbacks clear their records themselves).
  const auto evaluate = [&](const std::uint8_t* image, std::size_t size, std::int32_t n) {
    if (parentCode != ecAnd && image[kRecordStatusOffset] != kRecordLive) return false;
    const std::uint8_t* record = image;
    if (size < buffer.size()) {
      // A short image is evaluated from a zero-filled copy.
      std::memcpy(buffer.data(), image, size);
      std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(size), buffer.end(), 0);
      record = buffer.data();
    }
    if (!quick) {
      EvaluateFilterRecord(record, n, callback, userData, node, candidates);
      return false;
    }
    return !compiled.Evaluate(record);
  };
  TDataFile& file = table_->DataFile();
  // A pass with the compiled condition gathers the records it refuses of
  // each word of candidates and clears them together (refused: those of
  // record n's word so far); any other pass clears each at once.
  std::uint32_t* refused = nullptr;
  // false: a read met a change by another process.
  const auto one = [&](std::int32_t n) {
    // A compiled condition only reads the record's bytes, so a record the
    // cache or the read window holds is tested in place; the general
    // evaluator and callbacks may read the table and get a pinned copy.
    std::int32_t size = 0;
    TRecord* r = nullptr;
    const std::uint8_t* image = StoredImage(n, quick, size, r);
    if (image == nullptr) {
      restart = true;
      return false;
    }
    bool out = false;
    try {
      out = evaluate(image, static_cast<std::size_t>(size), n);
    } catch (...) {
      if (r) table_->ReleaseRecord(r);
      throw;
    }
    if (r) table_->ReleaseRecord(r);
    if (out) {
      if (refused != nullptr)
        *refused |= 1u << ((n - 1) % 32);
      else
        candidates.ClearBit(n);
      return true;
    }
    // A record the pass leaves in was read through the read window: its
    // image is kept for the walk over the filtered records that follows.
    if (refused != nullptr || candidates.IsSet(n)) file.KeepWindowImage(n);
    return true;
  };
  file.BeginKeptImages();
  // The records the compiled condition refuses of one word of candidates
  // (word at), cleared together whatever ends the pass.
  std::uint32_t word = 0;
  std::int32_t at = -1;
  const auto clearWord = [&] {
    if (word != 0) candidates.ClearWordBits(at, word);
    word = 0;
  };
  // The pass over the records of next(0), next(n), ... until 0.
  const auto pass = [&](auto next) {
    if (!quick) {
      for (std::int32_t n = next(0); n != 0; n = next(n))
        if (!one(n)) return;
      return;
    }
    refused = &word;
    try {
      for (std::int32_t n = next(0); n != 0; n = next(n)) {
        if ((n - 1) / 32 != at) {
          clearWord();
          at = (n - 1) / 32;
        }
        if (!one(n)) break;
      }
    } catch (...) {
      clearWord();
      throw;
    }
    clearWord();
  };
  if (parentCode == ecAnd) {
    // Records cleared behind the walk do not move it.
    pass([&](std::int32_t n) { return candidates.NextSet(n); });
  } else {
    candidates.SetAll();
    const std::int32_t count = candidates.RecordCount();
    // A table larger than the record cache is read through the read window
    // anyway: a pass over every record takes it in single-pass blocks,
    // fewer and larger reads.
    std::optional<TSinglePassReads> singlePass;
    if (count > file.CacheLimit()) singlePass.emplace(file);
    pass([count](std::int32_t n) { return n < count ? n + 1 : 0; });
  }
}

void TFilter::EvaluateRecords(TRecordsBitmap& candidates, const TExpToken* node, bool& restart,
                              std::uint8_t parentCode) {
  if (IsCallbackFilter)
    Cursor.EvaluateFilterRecords(candidates, nullptr, RecordCallback, UserData, restart, parentCode);
  else
    Cursor.EvaluateFilterRecords(candidates, node, nullptr, nullptr, restart, parentCode);
}

void TFilter::Apply(bool& restart) {
  restart = false;
  if (IsCallbackFilter) {
    Level = 0;
    EvaluateRecords(*Records, nullptr, restart, ecAnd);
  } else {
    ApplyCondition(*Records, Expression, restart, ecAnd);
  }
}

std::uint8_t TFilter::UseIndexForNode(const TExpToken& node, std::int32_t candidates) const {
  if (node.EstimatedCost >= 0 &&
      static_cast<std::int64_t>(node.EstimatedCost) >
          static_cast<std::int64_t>(candidates) * Cursor.RecordBufferSize())
    return 0;
  return node.OptimizeLevel;
}

// ---- Index answers --------------------------------------------------------------------------

void TFilter::ApplyCondition(TRecordsBitmap& candidates, TExpToken* node, bool& restart,
                             std::uint8_t parentCode) {
  restart = false;
  if (!node || candidates.RecordCount() == 0) return;
  const bool usable = UseIndexForNode(*node, candidates.CountSet()) != 0;
  const auto perRecord = [&] { EvaluateRecords(candidates, node, restart, parentCode); };
  const auto scratch = [&]() {
    TRecordsBitmap* b = NewRecordsBitmap();
    b->Assign(candidates);
    return std::unique_ptr<TRecordsBitmap, void (*)(TRecordsBitmap*)>(
        b, [](TRecordsBitmap* x) { FreeRecordsBitmap(x); });
  };
  if (IsBooleanConstant(node)) {
    if (!BooleanValue(*node))
      candidates.ClearAll();
    else if (parentCode != ecAnd)
      candidates.SetAll();
    return;
  }
  if (node->Kind == ekUnary && node->Left && (node->Code == ecNot || node->Code == ecNegate ||
                                               node->Code == ecUnaryPlus)) {
    if (!usable) return perRecord();
    auto copy = scratch();
    ApplyCondition(*copy, node->Left, restart, node->Code);
    if (restart) return;
    candidates.Assign(*copy);
    if (node->Code == ecNot) candidates.Invert();
    return;
  }
  if (node->Kind == ekBinary && IsComparison(node->Code) && IsTextSearchFunction(node->Left)) {
    if (!usable) return perRecord();
    const TExpToken* search = node->Left->GetArgument(0);
    const TExpToken* field = node->Left->GetArgument(1);
    const char* text = search && search->Value() ? reinterpret_cast<const char*>(search->Value()) : "";
    const std::int32_t length = search ? std::max(search->DataSize() - 1, 0) : 0;
    if (!ScanTextSearch(candidates, field->FieldNumber, restart, text, length)) return perRecord();
    if (restart) return;
    const bool negative = (node->Code == ecEqual) != BooleanValue(*node->Right);
    // The word keys compare in the collation (language 0: that of 1033),
    // which equals words that differ, and keys written before map every
    // byte of a double-byte character: the records found are candidates.
    if (Cursor.LocaleId() != 0 ||
        std::any_of(text, text + strnlen(text, static_cast<std::size_t>(length)),
                    [](char b) { return static_cast<std::uint8_t>(b) >= 0x80; }))
      return CompareFoundAgain(candidates, node, negative, restart);
    if (negative) candidates.Invert();
    return;
  }
  if ((node->Kind == ekBinary && IsComparison(node->Code)) || node->Kind == ekPartial) {
    if (!usable || !IsColumnOperand(node->Left)) return perRecord();
    const bool partial = node->Kind == ekPartial;
    TDataCursor::ScanIndexScope scope(Cursor);
    if (!Cursor.FindIndexOnField(ColumnOf(*node->Left).FieldNumber,
                                 IsUpperOfColumn(node->Left) || (partial && node->PartialNoCase != 0),
                                 false)) {
      // A transient key index answers the comparison while the table is
      // as its scan found it.
      bool exact = false;
      if (parentCode == ecAnd && !partial && Cursor.AnswerFromTransientKeys(candidates, *node, exact) && exact)
        return;
      return perRecord();
    }
    ScanComparison(candidates, node->Code, restart, partial ? node->PartialLength : 0, node->Right,
                   ColumnOf(*node->Left));
    if (restart) return;
    const bool negative = node->Code == ecNotEqual && node->Right && !node->Right->IsNull;
    if (ScanFindsCandidates(Cursor, *node->Left, node->Right, partial && node->PartialNoCase != 0,
                            partial ? node->PartialLength : 0))
      return CompareFoundAgain(candidates, node, negative, restart);
    if (negative) candidates.Invert();
    return;
  }
  if (node->Kind == ekBinary && node->Code == ecAnd && node->Left && node->Right) {
    if (!usable) return perRecord();
    const std::uint8_t l = node->Left->OptimizeLevel, r = node->Right->OptimizeLevel;
    if ((l == 0 && r >= 1) || (l == 1 && r == 2)) std::swap(node->Left, node->Right);
    auto c1 = scratch();
    ApplyCondition(*c1, node->Left, restart, ecAnd);
    if (restart) return;
    c1->AndWith(candidates);
    auto c2 = scratch();
    c2->Assign(*c1);
    ApplyCondition(*c2, node->Right, restart, ecAnd);
    if (restart) return;
    c2->AndWith(*c1);
    candidates.Assign(*c2);
    return;
  }
  if (node->Kind == ekBinary && node->Code == ecOr && node->Left && node->Right) {
    if (node->OptimizeLevel != 2) return perRecord();
    auto c1 = scratch();
    ApplyCondition(*c1, node->Left, restart, ecOr);
    if (restart) return;
    auto c2 = scratch();
    c2->Assign(*c1);
    c2->SetAll();
    ApplyCondition(*c2, node->Right, restart, ecOr);
    if (restart) return;
    c2->OrWith(*c1);
    candidates.Assign(*c2);
    return;
  }
  if (node->Kind == ekPredicate && (node->Code == ecIn || node->Code == ecNotIn)) {
    const TExpToken* value = node->GetArgument(0);
    if (!usable || !IsColumnOperand(value)) return perRecord();
    TDataCursor::ScanIndexScope scope(Cursor);
    if (!Cursor.FindIndexOnField(ColumnOf(*value).FieldNumber, IsUpperOfColumn(value), false))
      return perRecord();
    auto one = scratch();
    bool again = false;
    for (std::size_t i = 1; i < node->Arguments.size(); ++i) {
      one->Assign(candidates);
      ScanComparison(*one, ecEqual, restart, 0, node->Arguments[i], ColumnOf(*value));
      if (restart) return;
      again = again || ScanFindsCandidates(Cursor, *value, node->Arguments[i], false, 0);
      if (i == 1)
        candidates.Assign(*one);
      else
        candidates.OrWith(*one);
    }
    if (again) return CompareFoundAgain(candidates, node, node->Code == ecNotIn, restart);
    if (node->Code == ecNotIn) candidates.Invert();
    return;
  }
  if (node->Kind == ekPredicate && (node->Code == ecBetween || node->Code == ecNotBetween)) {
    const TExpToken* value = node->GetArgument(0);
    if (!usable || !IsColumnOperand(value)) return perRecord();
    TDataCursor::ScanIndexScope scope(Cursor);
    if (!Cursor.FindIndexOnField(ColumnOf(*value).FieldNumber, IsUpperOfColumn(value), false))
      return perRecord();
    ScanBetween(candidates, node->Code, restart, node->GetArgument(2), node->GetArgument(1),
                ColumnOf(*value));
    if (restart) return;
    if (ScanFindsCandidates(Cursor, *value, node->GetArgument(1), false, 0) ||
        ScanFindsCandidates(Cursor, *value, node->GetArgument(2), false, 0))
      return CompareFoundAgain(candidates, node, node->Code == ecNotBetween, restart);
    if (node->Code == ecNotBetween) candidates.Invert();
    return;
  }
  if (node->Kind == ekPredicate || node->Kind == ekFunction || node->Kind == ekColumn ||
      node->Kind == ekBinary || node->Kind == ekUnary || node->Kind == ekConstant)
    perRecord();
}

void TFilter::CompareFoundAgain(TRecordsBitmap& found, const TExpToken* node, bool negative, bool& restart) {
  if (!negative) return EvaluateRecords(found, node, restart, ecAnd);
  // found holds the candidates of the positive form: the negative form
  // holds every other record and those of found that pass.
  TRecordsBitmap* pass = NewRecordsBitmap();
  try {
    pass->Assign(found);
    EvaluateRecords(*pass, node, restart, ecAnd);
    if (!restart) {
      found.Invert();
      found.OrWith(*pass);
    }
  } catch (...) {
    FreeRecordsBitmap(pass);
    throw;
  }
  FreeRecordsBitmap(pass);
}

void TFilter::ScanComparison(TRecordsBitmap& candidates, std::uint8_t code, bool& restart,
                             std::int32_t partialLength, const TExpToken* constant,
                             const TExpToken& column) {
  TDataCursor& c = Cursor;
  TFieldDefinition def = ZeroFieldDefinition();
  c.GetFieldDefEx(column.FieldNumber, def);
  std::vector<std::uint8_t> low(kKeyBufferSize, 0), high(kKeyBufferSize, 0), value;
  const bool isNull = !constant || constant->IsNull;
  const bool text = def.DataType == ftString;
  if (isNull) {
    if (code == ecEqual) code = skNullKeys;
    if (code == ecNotEqual) code = skNotNullKeys;
  } else {
    const bool longer = ConstantValueForField(*constant, def, value);
    if (longer && partialLength == 0) {
      // No text of the field equals the constant; it orders as its prefix
      // that fits would, less that prefix itself.
      if (code == ecEqual || code == ecNotEqual) {
        candidates.ClearAll();
        return;
      }
      if (code == ecGreaterEqual) code = ecGreater;
      if (code == ecLess) code = ecLessEqual;
    }
    FieldValueToKey(def, value.data(), low.data(), c.caseInsensitive_, false, c.localeId_,
                    c.sortOrderId_);
  }
  // In a collation no key lies between a text and its successor: '>' is
  // '>=' less '=' there (and '<' is '<=' less '=').
  const bool lessEqual = text && c.localeId_ != 0 && (code == ecGreater || code == ecLess);
  const std::uint8_t scanCode =
      lessEqual ? static_cast<std::uint8_t>(code == ecGreater ? ecGreaterEqual : ecLessEqual) : code;
  const bool descending = c.descending_ || c.fieldDescending_[0];
  const int k = GetFieldKeyLength(def);
  std::vector<std::uint8_t> constantKey = low;
  c.BuildScanKeys(scanCode, def.DataType, high.data(), low.data(), descending,
                  static_cast<std::uint16_t>(partialLength), static_cast<std::uint16_t>(k));
  bool done = false;
  if (CostCheck && c.localeId_ == 0 && !c.noKeyCounts_) {
    const std::int32_t n = c.CountKeysInRange(low.data(), high.data(), restart);
    if (restart) return;
    if (c.table_->GetRecordCount() - n < n) {
      ScanComplement(candidates, scanCode, restart, low.data(), high.data(), descending, partialLength,
                     k, def.DataType);
      done = true;
    }
  }
  if (!done) c.ScanKeyRange(low.data(), high.data(), restart, candidates);
  if (restart) return;
  auto extra = [&](std::uint8_t extraCode, bool add) {
    std::vector<std::uint8_t> l2 = extraCode == skNullKeys ? std::vector<std::uint8_t>(kKeyBufferSize, 0)
                                                           : constantKey;
    std::vector<std::uint8_t> h2(kKeyBufferSize, 0);
    c.BuildScanKeys(extraCode, def.DataType, h2.data(), l2.data(), descending,
                    static_cast<std::uint16_t>(partialLength), static_cast<std::uint16_t>(k));
    TRecordsBitmap* b = NewRecordsBitmap();
    try {
      b->SetRecordCount(candidates.RecordCount());
      c.ScanKeyRange(l2.data(), h2.data(), restart, *b);
      if (!restart) {
        if (!add) b->Invert();
        if (add)
          candidates.OrWith(*b);
        else
          candidates.AndWith(*b);
      }
    } catch (...) {
      FreeRecordsBitmap(b);
      throw;
    }
    FreeRecordsBitmap(b);
  };
  if (lessEqual) extra(ecEqual, false);
  // A NULL text orders as the empty text, before every other.
  if (!restart && text && !isNull && (code == ecLess || code == ecLessEqual)) extra(skNullKeys, true);
}

void TFilter::ScanBetween(TRecordsBitmap& candidates, std::uint8_t code, bool& restart,
                          const TExpToken* high, const TExpToken* low, const TExpToken& column) {
  TDataCursor& c = Cursor;
  TFieldDefinition def = ZeroFieldDefinition();
  c.GetFieldDefEx(column.FieldNumber, def);
  std::vector<std::uint8_t> l(kKeyBufferSize, 0), h(kKeyBufferSize, 0), value;
  if (low && !low->IsNull) {
    ConstantValueForField(*low, def, value);
    FieldValueToKey(def, value.data(), l.data(), c.caseInsensitive_, false, c.localeId_, c.sortOrderId_);
  }
  if (high && !high->IsNull) {
    const bool longer = ConstantValueForField(*high, def, value);
    FieldValueToKey(def, value.data(), h.data(), c.caseInsensitive_, false, c.localeId_, c.sortOrderId_);
    (void)longer;  // a longer high bound orders as its prefix: '<=' the prefix
  }
  const bool descending = c.descending_ || c.fieldDescending_[0];
  c.BuildScanKeys(code, def.DataType, h.data(), l.data(), descending, 0,
                  static_cast<std::uint16_t>(GetFieldKeyLength(def)));
  c.ScanKeyRange(l.data(), h.data(), restart, candidates);
}

void TFilter::ScanComplement(TRecordsBitmap& candidates, std::uint8_t code, bool& restart,
                             const std::uint8_t* low, const std::uint8_t* high, bool descending,
                             std::int32_t partialLength, int keyLength, std::uint8_t fieldType) {
  TDataCursor& c = Cursor;
  const std::uint16_t d = static_cast<std::uint16_t>(fieldType == ftString ? keyLength : keyLength + 1);
  std::vector<std::uint8_t> s(kKeyBufferSize, 0), e(kKeyBufferSize, 0);
  const std::uint16_t n = code == skNullKeys || code == skNotNullKeys
                              ? 1
                              : static_cast<std::uint16_t>(partialLength != 0 ? partialLength + 1
                                                                              : keyLength + 1);
  // One outside range, into out: from the bottom of the index to the key
  // before the bound, or (after) from the key after it to the top; nothing
  // when the bound has no such key.
  const auto outside = [&](const std::uint8_t* bound, TRecordsBitmap& out, bool after) {
    out.ClearAll();
    std::uint8_t* stepped = after ? s.data() : e.data();
    std::uint8_t* end = after ? e.data() : s.data();
    const bool up = after != descending;  // the step goes to higher bytes
    std::memcpy(stepped, bound, kKeyBufferSize);
    std::memset(end, up ? 0xFF : 0x00, kKeyBufferSize);
    if (!(up ? c.IncrementKey(stepped, d) : c.DecrementKey(stepped, d))) return;
    if (up) {
      c.FillScanKeyLow(stepped, n);
      c.FillScanKeyHigh(end, n);
    } else {
      c.FillScanKeyHigh(stepped, n);
      c.FillScanKeyLow(end, n);
    }
    c.ScanKeyRange(s.data(), e.data(), restart, out);
  };
  if (code == skNotNullKeys || code == skNullKeys) {
    // The other group of keys (null byte 0: the null keys, 1: the others),
    // inverted.
    std::memset(s.data(), descending ? 0xFF : 0x00, kKeyBufferSize);
    std::memset(e.data(), descending ? 0x00 : 0xFF, kKeyBufferSize);
    s[0] = e[0] = code == skNullKeys ? 1 : 0;
    if (descending) {
      c.FillScanKeyHigh(s.data(), 1);
      c.FillScanKeyLow(e.data(), 1);
    } else {
      c.FillScanKeyLow(s.data(), 1);
      c.FillScanKeyHigh(e.data(), 1);
    }
    c.ScanKeyRange(s.data(), e.data(), restart, candidates);
    if (!restart) candidates.Invert();
    return;
  }
  TRecordsBitmap* scratch = NewRecordsBitmap();
  try {
    scratch->SetRecordCount(candidates.RecordCount());
    outside(low, candidates, false);
    if (!restart) outside(high, *scratch, true);
    if (!restart) {
      candidates.OrWith(*scratch);
      candidates.Invert();
    }
  } catch (...) {
    FreeRecordsBitmap(scratch);
    throw;
  }
  FreeRecordsBitmap(scratch);
}

std::vector<std::string> TDataCursor::SearchWords(const std::string& text, bool& prefixOfStopWord) {
  prefixOfStopWord = false;
  TLanguageStringList stopWords(localeId_, sortOrderId_);
  TCharSet spaceChars{}, includeChars{};
  ReadTextIndexParams(*table_, stopWords, spaceChars, includeChars);
  TLanguageStringList list(localeId_, sortOrderId_);
  list.SetSorted(true);
  ExtractTextIndexWords(text.data(), static_cast<int>(text.size()), list, spaceChars, includeChars,
                        true);
  std::vector<std::string> words;
  for (int i = 0; i < list.Count(); ++i) {
    const std::string& w = list.Strings(i);
    // A prefix ("word*") is always looked for; a whole word not when it is
    // a stop word, which is never indexed.
    const bool prefix = !w.empty() && w.back() == '*';
    std::string upper = prefix ? w.substr(0, w.size() - 1) : w;
    UpperCaseText(localeId_, sortOrderId_, upper.data());
    bool stop = false;
    for (int k = 0; k < stopWords.Count() && !stop; ++k) {
      std::string sw = stopWords.Strings(k);
      UpperCaseText(localeId_, sortOrderId_, sw.data());
      if (prefix)
        prefixOfStopWord = prefixOfStopWord || sw.compare(0, upper.size(), upper) == 0;
      else
        stop = sw == upper;
    }
    if (!stop) words.push_back(w);
  }
  return words;
}

bool TFilter::ScanTextSearch(TRecordsBitmap& candidates, std::uint16_t field, bool& restart,
                             const char* text, std::int32_t length) {
  restart = false;
  TDataCursor& c = Cursor;
  bool prefixOfStopWord = false;
  std::vector<std::string> words =
      c.SearchWords(std::string(text, static_cast<std::size_t>(length)), prefixOfStopWord);
  // Stop words are not indexed, so the index cannot find them by a prefix.
  if (prefixOfStopWord) return false;
  TDataCursor::ScanIndexScope scope(c);
  c.SelectScanIndex(kSysTextSlot);
  TRecordsBitmap* scratch = NewRecordsBitmap();
  try {
    scratch->SetRecordCount(candidates.RecordCount());
    for (const std::string& w : words) {
      std::string word = w;
      std::uint16_t partial = 0;
      if (!word.empty() && word.back() == '*') {
        word.pop_back();
        partial = static_cast<std::uint16_t>(word.size());
      }
      if (word.empty()) continue;
      // The constant stays as given: the keys get upper-cased copies, by
      // characters and, where that differs, as keys written before mapped
      // every byte.
      std::string upper = word, byBytes = word;
      UpperCaseText(c.localeId_, c.sortOrderId_, upper.data());
      UpperCaseLocale(c.localeId_, c.sortOrderId_, byBytes.data());
      for (const std::string* form : {&upper, &byBytes}) {
        if (form == &byBytes && byBytes == upper) break;
        std::vector<std::uint8_t> low(kKeyBufferSize, 0), high(kKeyBufferSize, 0);
        low[0] = 1;
        EncodeWordKey(field, low.data() + 1);
        std::memcpy(low.data() + 3, form->data(), std::min<std::size_t>(form->size(), 60));
        c.BuildScanKeys(ecEqual, ftString, high.data(), low.data(), false,
                        partial ? static_cast<std::uint16_t>(partial + 2) : 0, 63);
        if (form == &upper) {
          c.ScanKeyRange(low.data(), high.data(), restart, *scratch);
        } else {
          TRecordsBitmap* more = NewRecordsBitmap();
          try {
            more->SetRecordCount(candidates.RecordCount());
            c.ScanKeyRange(low.data(), high.data(), restart, *more);
            scratch->OrWith(*more);
          } catch (...) {
            FreeRecordsBitmap(more);
            throw;
          }
          FreeRecordsBitmap(more);
        }
        if (restart) break;
      }
      if (restart) break;
      candidates.AndWith(*scratch);
    }
  } catch (...) {
    FreeRecordsBitmap(scratch);
    throw;
  }
  FreeRecordsBitmap(scratch);
  // A search of stop words alone requires nothing: every candidate stays.
  return true;
}

}  // namespace korvax
