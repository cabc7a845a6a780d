// Fields of a dataset and the definitions they are made from.
//
// A field reads and writes its value through its dataset: GetData asks the
// dataset for the field's bytes in the current record buffer (in the native
// form of classlib/field_values.h), SetData hands new bytes to it.  Blob
// fields have no native form; they read and write through a stream that the
// dataset creates (TDataSet::CreateBlobStream).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "classlib/db_types.h"
#include "classlib/variant.h"

namespace classlib {

class TDataSet;

class TField {
  // What a read of the value looks at comes first, together in one or two
  // cache lines of the object: a scan reads every field of every record.
  TDataSet* dataSet_;
  std::int32_t fieldNo_ = 0;
  std::int32_t offset_ = 0;
  std::int32_t size_;
  TFieldType dataType_;
  TFieldKind kind_;

 public:
  TField(TDataSet* dataSet, std::string fieldName, TFieldType dataType, std::int32_t size,
         TFieldKind kind = fkData);
  virtual ~TField() = default;
  TField(const TField&) = delete;
  TField& operator=(const TField&) = delete;

  TDataSet* DataSet() const noexcept { return dataSet_; }
  const std::string& FieldName() const noexcept { return fieldName_; }
  TFieldType DataType() const noexcept { return dataType_; }
  std::int32_t Size() const noexcept { return size_; }
  TFieldKind FieldKind() const noexcept { return kind_; }
  bool Calculated() const noexcept { return kind_ == fkCalculated; }
  bool Lookup() const noexcept { return kind_ == fkLookup; }
  bool IsBlob() const noexcept { return IsBlobType(dataType_); }

  // Engine (or dataset) field number; 0 or below for calculated fields.
  std::int32_t FieldNo() const noexcept { return fieldNo_; }
  void SetFieldNo(std::int32_t n) noexcept { fieldNo_ = n; }
  bool Required() const noexcept { return required_; }
  void SetRequired(bool on) noexcept { required_ = on; }
  bool ReadOnly() const noexcept { return readOnly_; }
  void SetReadOnly(bool on) noexcept { readOnly_ = on; }
  const std::string& DisplayLabel() const noexcept { return displayLabel_; }
  void SetDisplayLabel(std::string label) { displayLabel_ = std::move(label); }
  // DisplayLabel, or FieldName when the label is empty.
  const std::string& DisplayName() const noexcept {
    return displayLabel_.empty() ? fieldName_ : displayLabel_;
  }
  const std::string& Origin() const noexcept { return origin_; }
  void SetOrigin(std::string origin) { origin_ = std::move(origin); }
  // Offset of a calculated field's has-value byte in the calculated area.
  std::int32_t Offset() const noexcept { return offset_; }
  void SetOffset(std::int32_t offset) noexcept { offset_ = offset; }
  // Bytes of the native form (0 for blobs).
  std::int32_t DataSize() const;

  // Raw access through the dataset; buffer may be null to ask only whether
  // the field has a value.  SetData(nullptr) clears the field.
  bool GetData(void* buffer) const;
  void SetData(const void* buffer);

  virtual Variant AsVariant() const;
  virtual void SetAsVariant(const Variant& value);
  std::string AsString() const;
  void SetAsString(const std::string& value);
  std::int32_t AsInteger() const;
  void SetAsInteger(std::int32_t value);
  std::int64_t AsLargeInt() const;
  double AsFloat() const;
  void SetAsFloat(double value);
  bool AsBoolean() const;
  void SetAsBoolean(bool value);
  // Money value in ten-thousandths.
  std::int64_t AsCurrencyScaled() const;
  // Days since 1899-12-30.
  double AsDateTime() const;
  void SetAsDateTime(double value);
  virtual bool IsNull() const;
  void Clear() { SetData(nullptr); }
  // Takes the other field's value.
  void Assign(const TField& source) { SetAsVariant(source.AsVariant()); }
  // The value as it was before the edit (dsOldValue) and as it is now
  // (dsNewValue).
  Variant OldValue() const;
  Variant NewValue() const;

  // Checks a value about to be stored (called by the dataset); runs
  // OnValidate.
  void Validate(const void* buffer);
  std::function<void(TField&)> OnValidate;
  std::function<void(TField&)> OnChange;

  // Set by a blob stream that wrote this field in the current edit.
  bool Modified() const noexcept { return modified_; }
  void SetModified(bool on) noexcept { modified_ = on; }

 private:
  std::string fieldName_;
  bool required_ = false;
  bool readOnly_ = false;
  bool modified_ = false;
  std::string displayLabel_;
  std::string origin_;
};

// Blob and memo fields: the value is the whole byte string of the blob,
// read and written through the dataset's blob stream.
class TBlobField : public TField {
 public:
  using TField::TField;
  Variant AsVariant() const override;
  void SetAsVariant(const Variant& value) override;
  // Bytes of the blob (through a read stream).
  std::int32_t BlobSize() const;
};

// The fields of a dataset, in order; owned.
class TFields {
 public:
  int Count() const noexcept { return static_cast<int>(fields_.size()); }
  TField* operator[](int index) const { return fields_.at(static_cast<std::size_t>(index)).get(); }
  TField* Add(std::unique_ptr<TField> field);
  void Clear() { fields_.clear(); }
  // Case ignored; null when missing.
  TField* FindField(const std::string& name) const;
  // "Field '%s' not found" when missing.
  TField* FieldByName(const std::string& name) const;
  // The first field with that number, or null.
  TField* FieldByNumber(std::int32_t fieldNo) const;

 private:
  std::vector<std::unique_ptr<TField>> fields_;
};

// One field definition: what a field is made from.
struct TFieldDef {
  std::string Name;
  TFieldType DataType = ftUnknown;
  std::int32_t Size = 0;
  std::int32_t Precision = 0;
  std::int32_t FieldNo = 0;
  bool Required = false;
  bool InternalCalcField = false;

  // A new field of this definition for the dataset (TBlobField for blobs).
  std::unique_ptr<TField> CreateField(TDataSet* dataSet) const;
};

class TFieldDefs {
 public:
  explicit TFieldDefs(TDataSet* dataSet) : dataSet_(dataSet) {}

  int Count() const noexcept { return static_cast<int>(defs_.size()); }
  TFieldDef& operator[](int index) { return defs_.at(static_cast<std::size_t>(index)); }
  const TFieldDef& operator[](int index) const { return defs_.at(static_cast<std::size_t>(index)); }
  // Appends a definition numbered by position unless a number is given.
  TFieldDef& Add(const std::string& name, TFieldType type, std::int32_t size = 0,
                 bool required = false);
  TFieldDef& AddFieldDef();
  void Clear();
  // Case ignored; -1 when missing.
  int IndexOf(const std::string& name) const;
  // "Field '%s' not found" when missing.
  const TFieldDef& Find(const std::string& name) const;
  void Assign(const TFieldDefs& other);

  // Filled from the dataset's cursor when not yet updated.
  bool Updated() const noexcept { return updated_; }
  void SetUpdated(bool on) noexcept { updated_ = on; }
  void Update();
  void BeginUpdate() noexcept { ++updateCount_; }
  void EndUpdate() noexcept {
    if (updateCount_ > 0) --updateCount_;
  }
  bool Updating() const noexcept { return updateCount_ > 0; }

 private:
  // Add, Clear and Assign outside an update bracket and outside loading
  // tell the dataset (TDataSet::DefChanged); the dataset's own fills from
  // its cursor run inside a bracket.  Edits through operator[] tell nothing.
  void Changed();

  TDataSet* dataSet_;
  std::vector<TFieldDef> defs_;
  bool updated_ = false;
  int updateCount_ = 0;
};

// Index options (bit set).
enum TIndexOption : std::uint8_t {
  ixPrimary = 1, ixUnique = 2, ixDescending = 4, ixCaseInsensitive = 8, ixExpression = 16,
};

struct TIndexDef {
  std::string Name;
  std::string Fields;  // field names joined by ";"
  std::uint8_t Options = 0;
  bool Has(TIndexOption o) const noexcept { return (Options & o) != 0; }
};

class TIndexDefs {
 public:
  explicit TIndexDefs(TDataSet* dataSet) : dataSet_(dataSet) {}

  int Count() const noexcept { return static_cast<int>(defs_.size()); }
  TIndexDef& operator[](int index) { return defs_.at(static_cast<std::size_t>(index)); }
  const TIndexDef& operator[](int index) const { return defs_.at(static_cast<std::size_t>(index)); }
  TIndexDef& Add(const std::string& name, const std::string& fields, std::uint8_t options);
  void Clear();
  int IndexOf(const std::string& name) const;
  // "Index '%s' not found" when missing.
  const TIndexDef& Find(const std::string& name) const;
  // The definition whose fields are exactly the list (case ignored), else
  // the first whose fields begin with the list; with caseInsensitive only
  // definitions with that option count, without it only those without.
  // Null when none serves.
  const TIndexDef* GetIndexForFields(const std::string& fields, bool caseInsensitive) const;
  // As GetIndexForFields without regard to the case option; "No index for
  // fields '%s'" when none serves.
  const TIndexDef& FindIndexForFields(const std::string& fields) const;
  void Assign(const TIndexDefs& other);

  bool Updated() const noexcept { return updated_; }
  void SetUpdated(bool on) noexcept { updated_ = on; }
  // Asks the dataset (TDataSet::UpdateIndexDefs).
  void Update();
  // As for TFieldDefs: changes inside a bracket do not tell the dataset.
  void BeginUpdate() noexcept { ++updateCount_; }
  void EndUpdate() noexcept {
    if (updateCount_ > 0) --updateCount_;
  }

 private:
  const TIndexDef* Search(const std::string& fields, int caseOption) const;
  void Changed();

  TDataSet* dataSet_;
  std::vector<TIndexDef> defs_;
  bool updated_ = false;
  int updateCount_ = 0;
};

// Splits "A;B; C" into trimmed names; empty parts are dropped.
std::vector<std::string> SplitFieldNames(const std::string& names);

}  // namespace classlib
