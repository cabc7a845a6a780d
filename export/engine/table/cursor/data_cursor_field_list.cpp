// TDataCursor: the alternative field list a statement installs on a cursor
// (its result columns: stored fields in any order and under other names,
// and Computed fields evaluated from the stored ones on every record).
#include <algorithm>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/library/conversions.h"
#include "engine/library/expression_eval.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/session/data_session.h"
#include "engine/table/files/table_defs.h"

namespace korvax {

namespace {

constexpr int kMaxListFields = 1023;
// Room for the value of any non-blob field and a converted result.
constexpr int kComputedValueSize = 320;

// Clears the evaluation mark however the evaluation ends.
class TEvaluationMark {
 public:
  explicit TEvaluationMark(bool& mark) : mark_(mark) { mark_ = true; }
  ~TEvaluationMark() { mark_ = false; }
  TEvaluationMark(const TEvaluationMark&) = delete;
  TEvaluationMark& operator=(const TEvaluationMark&) = delete;

 private:
  bool& mark_;
};

}  // namespace

std::uint16_t TDataCursor::StoredFieldCount() const noexcept {
  return table_ != nullptr ? static_cast<std::uint16_t>(table_->DataFile().GetFieldCount()) : fieldCount_;
}

void TDataCursor::ClearComputedFields() noexcept {
  computedExpressions_.clear();
  ownedComputedTrees_.clear();
  hasComputedFields_ = false;
  evaluatingComputed_ = false;
}

void TDataCursor::SetFieldDefs(int count, const TFieldDefinition* defs) {
  InstallFieldDefs(count, defs, {});
}

void TDataCursor::InstallFieldDefs(int count, const TFieldDefinition* defs, std::vector<ExpTree> owned) {
  RequireOpen();
  if (count < 1 || count > kMaxListFields || defs == nullptr) Raise(KORVAX_OUTOFRANGE, std::to_string(count));
  std::vector<TFieldDefinition> copy(defs, defs + count);
  CheckFieldDefs({tableName_, GetDatabaseName(), options_.OwnedByStatement}, copy.data(), count, false);

  const std::uint16_t recordSize = table_->GetRecordSize();
  std::vector<const TExpToken*> expressions(static_cast<std::size_t>(count), nullptr);
  std::int32_t bufferSize = recordSize;
  bool computed = false;
  for (int i = 0; i < count; ++i) {
    TFieldDefinition& d = copy[static_cast<std::size_t>(i)];
    d.Position = static_cast<std::uint16_t>(i);
    if (d.Computed) {
      computed = true;
      // The tree is kept beside the list, never inside a definition that
      // may be copied out of the process.
      expressions[static_cast<std::size_t>(i)] = d.Expression();
      d.Offset = static_cast<std::uint16_t>(bufferSize);
      bufferSize += d.PhysicalSize + 1;
      if (bufferSize > 65535) Raise(KORVAX_OUTOFRANGE, d.FieldName.View());
    } else if (IsStoredField(d) &&
               (d.Offset < kRecordHeaderSize || d.Offset + 1 + d.PhysicalSize > recordSize)) {
      // A stored field must name a place inside the table's record.
      Raise(KORVAX_OUTOFRANGE, d.FieldName.View());
    }
    ClearExpressionForStorage(d);
  }

  fieldDefs_ = std::move(copy);
  computedExpressions_ = std::move(expressions);
  // The old list's trees go only now that nothing refers to them.
  ownedComputedTrees_ = std::move(owned);
  fieldCount_ = static_cast<std::uint16_t>(count);
  hasComputedFields_ = computed;
  evaluatingComputed_ = false;
  hasDefaults_ = hasValidityChecks_ = hasAutoIncField_ = false;
  for (const TFieldDefinition& d : fieldDefs_) {
    if (IsAutoIncField(d)) hasAutoIncField_ = true;
    if (!d.DefaultValue.Empty()) hasDefaults_ = true;
    if (d.Required || !d.MinValue.Empty() || !d.MaxValue.Empty()) hasValidityChecks_ = true;
  }
  recordBufferSize_ = static_cast<std::uint16_t>(bufferSize);
  // A record still to be loaded is evaluated when it is.
  currentImage_.resize(recordBufferSize_, 0);
  if (pendingRecord_ == 0) EvaluateComputedFields(currentImage_.data());
}

void TDataCursor::PrepareFieldDefs() {
  RequireOpen();
  // From the stored record on, so that a second call places nothing twice.
  std::int32_t bufferSize = table_->GetRecordSize();
  std::vector<TFieldDefinition> defs = fieldDefs_;
  const TDataSession* session = directory_.Session();
  const std::string sourcePath =
      (session != nullptr && session->ServerMode() ? directory_.DatabaseName() : directory_.Path())
          .substr(0, 100);
  bool computed = false;
  for (TFieldDefinition& d : defs) {
    if (d.Computed) {
      computed = true;
      d.Offset = static_cast<std::uint16_t>(bufferSize);
      bufferSize += d.PhysicalSize + 1;
      if (bufferSize > 65535) Raise(KORVAX_OUTOFRANGE, d.FieldName.View());
    }
    d.QualifiedName.Assign((tableName_ + "." + d.FieldName.Str()).substr(0, 100));
    d.SourceFieldNo = d.FieldNo;
    d.SourcePath.Assign(sourcePath);
  }
  fieldDefs_ = std::move(defs);
  hasComputedFields_ = computed;
  recordBufferSize_ = static_cast<std::uint16_t>(bufferSize);
  currentImage_.resize(recordBufferSize_, 0);
}

void TDataCursor::EvaluateComputedFields(std::uint8_t* buffer) {
  if (!hasComputedFields_ || buffer == nullptr || evaluatingComputed_) return;
  TEvaluationMark mark(evaluatingComputed_);
  for (std::size_t i = 0; i < fieldDefs_.size(); ++i) {
    const TFieldDefinition& def = fieldDefs_[i];
    const TExpToken* tree = i < computedExpressions_.size() ? computedExpressions_[i] : nullptr;
    if (!def.Computed || tree == nullptr) continue;
    const auto number = static_cast<std::uint16_t>(i + 1);
    if (def.DataType == ftBlob) {
      // A computed blob has no blob of its own to point at.
      PutField(number, buffer, nullptr, true, false);
      continue;
    }
    TExpToken* value = EvaluateExpression(tree, buffer, this, &TDataCursor::GetComputedColumnValue,
                                          LanguageId{localeId_}, SortId{sortOrderId_});
    if (value == nullptr || value->IsNull) {
      FreeExpToken(value);
      PutField(number, buffer, nullptr, true, false);
      continue;
    }
    std::uint8_t bytes[kComputedValueSize] = {};
    std::memcpy(bytes, value->Value(),
                static_cast<std::size_t>(std::clamp<std::int32_t>(value->DataSize(), 0, kComputedValueSize - 1)));
    const std::uint8_t type = value->DataType;
    const std::int32_t size = value->DataSize();
    const std::uint8_t scale = value->Scale;
    FreeExpToken(value);
    if (type != def.DataType &&
        !ConvertFieldValue(type, size, scale, def.DataType, def.PhysicalSize,
                           def.PhysicalScale, bytes)) {
      PutField(number, buffer, nullptr, true, false);
      continue;
    }
    PutField(number, buffer, bytes, true, false);
  }
}

void TDataCursor::GetComputedColumnValue(TEngineObject* owner, const void* record, TExpToken& node) {
  auto* c = dynamic_cast<TDataCursor*>(owner);
  if (c == nullptr) return;
  // The record holds the stored fields; the value is read as a filter reads
  // it (blobs whole, strings with their length).
  GetFilterColumnValue(owner, record, node);
}

}  // namespace korvax
