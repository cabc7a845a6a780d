/*
 * Holds a private copy of a table's field definitions, together with record sizes, summary flags
 * and the expression trees of computed fields. Load fills it from a data file and Set from a
 * caller's array. Both start over through Free, which also drops the trees, so expressions have to
 * be set afterwards.
 */
#include "engine/table/cursor/field_list.h"

#include "engine/table/files/data_file.h"

namespace korvax {

void TFieldList::SetFlags() {
  hasAutoIncField_ = hasValidityChecks_ = hasDefaults_ = false;
  for (const TFieldDefinition& d : defs_) {
    if (IsAutoIncField(d)) hasAutoIncField_ = true;
    if (d.Required || !d.MinValue.Empty() || !d.MaxValue.Empty()) hasValidityChecks_ = true;
    if (!d.DefaultValue.Empty()) hasDefaults_ = true;
  }
}

void TFieldList::NameFields(const TFieldListContext& context) {
  for (TFieldDefinition& d : defs_) {
    // The joined name is cut at 100 characters: a 95-character table name leaves room for the dot
    // and 4 characters of the field name.
    d.QualifiedName.Assign((context.TableName + "." + d.FieldName.Str()).substr(0, 100));
    d.SourceFieldNo = d.FieldNo;
    d.SourcePath.Assign(context.SourcePath.substr(0, 100));
  }
}

// Lays computed fields out behind the stored record, each taking PhysicalSize + 1 bytes. With
// recordSize_ 100 and computed sizes 4 and 8, the offsets are 100 and 105 and the buffer size is
// 114. Starting from recordSize_ makes repeated calls give the same layout.
void TFieldList::PlaceComputedFields() {
  hasComputedFields_ = false;
  recordBufferSize_ = recordSize_;
  for (TFieldDefinition& d : defs_) {
    if (!d.Computed) continue;
    hasComputedFields_ = true;
    d.Offset = static_cast<std::uint16_t>(recordBufferSize_);
    recordBufferSize_ += d.PhysicalSize + 1;
  }
}

void TFieldList::Load(const TDataFile& data, const TFieldListContext& context) {
  Free();
  const TFieldDefinition* stored = data.FieldDefs();
  defs_.assign(stored, stored + data.GetFieldCount());
  for (TFieldDefinition& d : defs_) d.SetExpression(nullptr);
  recordSize_ = data.GetRecordSize();
  recordBufferSize_ = recordSize_;
  SetFlags();
  if (!context.OwnedByStatement) {
    NameFields(context);
  } else if (!context.SourceOpen) {
    // With the source open, a statement-owned list keeps the source numbers stored in the file.
    for (TFieldDefinition& d : defs_) d.SourceFieldNo = d.FieldNo;
  }
}

void TFieldList::Set(const TFieldListContext& context, const TFieldDefinition* defs, int count,
                     std::uint16_t recordSize) {
  // Copied before Free, so defs may point into this list's own storage.
  std::vector<TFieldDefinition> copy(defs, defs + count);
  CheckFieldDefs({context.TableName, context.DatabaseName, context.OwnedByStatement}, copy.data(),
                 count, false);
  Free();
  defs_ = std::move(copy);
  for (TFieldDefinition& d : defs_) d.SetExpression(nullptr);
  recordSize_ = recordSize;
  SetFlags();
  PlaceComputedFields();
}

void TFieldList::Prepare(const TFieldListContext& context) {
  PlaceComputedFields();
  NameFields(context);
}

void TFieldList::Free() {
  defs_.clear();
  expressions_.clear();
  recordSize_ = 0;
  recordBufferSize_ = 0;
  hasAutoIncField_ = hasValidityChecks_ = hasDefaults_ = hasComputedFields_ = false;
}

// Positions count from 1; others give null. The pointer lasts until the list is next refilled or
// freed.
const TFieldDefinition* TFieldList::At(int position) const {
  if (position < 1 || position > Count()) return nullptr;
  return &defs_[static_cast<std::size_t>(position - 1)];
}

// Replaces an earlier tree at that position. On false, nothing is stored.
bool TFieldList::SetExpression(int position, ExpTree tree) {
  const TFieldDefinition* d = At(position);
  if (!d || !d->Computed) return false;
  expressions_[position] = std::move(tree);
  return true;
}

const TExpToken* TFieldList::Expression(int position) const {
  const auto it = expressions_.find(position);
  return it == expressions_.end() ? nullptr : it->second.get();
}

}  // namespace korvax
