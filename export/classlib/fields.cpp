/*
 * Moves field values between a dataset's record buffer and variants, and keeps the lists of
 * fields, field definitions and index definitions. A typed read such as AsInteger goes through
 * AsVariant, which has the dataset fill a native buffer by GetData and then converts it; a typed
 * write builds a variant and goes through SetAsVariant to SetData. Blob fields override that pair
 * to use the dataset's streams, so the typed reads need no blob case. CreateField turns a
 * definition into a field, which a TFields list can then own. Changes to a definition list reach
 * the dataset through Changed, unless an update bracket or loading holds them back.
 */
#include "classlib/fields.h"

#include <cmath>
#include <vector>

#include "classlib/component.h"
#include "classlib/dataset.h"
#include "classlib/db_errors.h"
#include "classlib/field_values.h"

namespace classlib {

std::vector<std::string> SplitFieldNames(const std::string& names) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The test is <= so that an empty tail is still a valid step: find and substr both accept a
  // start equal to the size. For "A;B; C" start goes 0, 2, 4, then 7, which ends the loop.
  while (start <= names.size()) {
    std::size_t end = names.find(';', start);
    if (end == std::string::npos) end = names.size();
    std::string part = names.substr(start, end - start);
    const std::size_t b = part.find_first_not_of(' ');
    // Only spaces are trimmed, and a part of nothing but spaces is dropped like an empty one.
    if (b != std::string::npos) out.push_back(part.substr(b, part.find_last_not_of(' ') - b + 1));
    start = end + 1;
  }
  return out;
}

// ---- TField -------------------------------------------------------------------

TField::TField(TDataSet* dataSet, std::string fieldName, TFieldType dataType, std::int32_t size,
               TFieldKind kind)
    : dataSet_(dataSet), size_(size), dataType_(dataType), kind_(kind), fieldName_(std::move(fieldName)) {}

std::int32_t TField::DataSize() const { return NativeDataSize(dataType_, size_); }

bool TField::GetData(void* buffer) const {
  // Without a dataset a field reads as null, while SetData raises an error.
  if (dataSet_ == nullptr) return false;
  return dataSet_->GetFieldData(const_cast<TField*>(this), buffer);
}

void TField::SetData(const void* buffer) {
  if (dataSet_ == nullptr) DatabaseErrorFmt(SFieldReadOnly, DisplayName());
  dataSet_->SetFieldData(this, buffer);
}

namespace {
// A field value's buffer with room for its terminating byte: values up to
// 256 bytes stay on the stack, a long text takes the heap.
class ValueBuffer {
 public:
  explicit ValueBuffer(std::int32_t size) {
    // The extra byte is the terminator: a size of 255 just fills small_, and 256 goes to the heap.
    // Callers turn away sizes of 0 or less first.
    if (static_cast<std::size_t>(size) + 1 > sizeof small_) {
      large_.assign(static_cast<std::size_t>(size) + 1, 0);
      data_ = large_.data();
    }
  }
  // A copy's data_ would still point into the source object's small_ or large_.
  ValueBuffer(const ValueBuffer&) = delete;
  ValueBuffer& operator=(const ValueBuffer&) = delete;
  std::uint8_t* Data() { return data_; }

 private:
  std::uint8_t small_[256] = {};
  std::vector<std::uint8_t> large_;
  std::uint8_t* data_ = small_;
};
}  // namespace

Variant TField::AsVariant() const {
  const std::int32_t n = DataSize();
  // Types without a native size, blobs among them, cannot be read this way; TBlobField overrides
  // the method for that reason.
  if (n <= 0) DatabaseErrorFmt(SFieldTypeMismatch, DisplayName());
  ValueBuffer buffer(n);
  if (!GetData(buffer.Data())) return Variant::Null();
  return NativeToVariant(buffer.Data(), dataType_, size_);
}

void TField::SetAsVariant(const Variant& value) {
  // Handled before the size check, so a field can be cleared even if its type has no native form.
  if (value.IsClear()) {
    SetData(nullptr);
    return;
  }
  const std::int32_t n = DataSize();
  if (n <= 0) DatabaseErrorFmt(SFieldTypeMismatch, DisplayName());
  ValueBuffer buffer(n);
  VariantToNative(value, dataType_, size_, buffer.Data());
  SetData(buffer.Data());
}

std::string TField::AsString() const { return AsVariant().ToString(); }
void TField::SetAsString(const std::string& value) {
  // Empty text means "no value" for a number or date, so the field is cleared instead of failing
  // in conversion. Text and blob fields go on to SetAsVariant with the empty string.
  if (value.empty() && !IsTextType(dataType_) && !IsBlob()) {
    SetData(nullptr);
    return;
  }
  SetAsVariant(Variant::FromString(value));
}

std::int32_t TField::AsInteger() const {
  const Variant v = AsVariant();
  if (v.IsClear()) return 0;
  const std::int64_t i = VariantToInt(v);
  // Checked before the narrowing cast, which would otherwise change the value: 2147483648 raises
  // an error here, but AsLargeInt returns it.
  if (i < INT32_MIN || i > INT32_MAX) DatabaseError("Invalid variant type conversion");
  return static_cast<std::int32_t>(i);
}
void TField::SetAsInteger(std::int32_t value) { SetAsVariant(Variant::FromInt(value)); }

std::int64_t TField::AsLargeInt() const {
  const Variant v = AsVariant();
  return v.IsClear() ? 0 : VariantToInt(v);
}

double TField::AsFloat() const {
  const Variant v = AsVariant();
  return v.IsClear() ? 0.0 : VariantToDouble(v);
}
void TField::SetAsFloat(double value) { SetAsVariant(Variant::FromDouble(value)); }

bool TField::AsBoolean() const {
  const Variant v = AsVariant();
  return v.IsClear() ? false : VariantToBool(v);
}
void TField::SetAsBoolean(bool value) { SetAsVariant(Variant::FromBool(value)); }

std::int64_t TField::AsCurrencyScaled() const {
  const Variant v = AsVariant();
  if (v.IsClear()) return 0;
  // A currency variant is returned as it stands, because a double cannot hold every 64-bit scaled
  // value exactly. Other kinds are scaled and rounded, halves away from zero: 2.5 gives 25000.
  if (v.kind() == Variant::Kind::kCurrency) return v.AsCurrencyScaled();
  return static_cast<std::int64_t>(std::llround(VariantToDouble(v) * 10000.0));
}

double TField::AsDateTime() const {
  const Variant v = AsVariant();
  return v.IsClear() ? 0.0 : VariantToDouble(v);
}
void TField::SetAsDateTime(double value) { SetAsVariant(Variant::FromDate(value)); }

bool TField::IsNull() const { return !GetData(nullptr); }

Variant TField::OldValue() const {
  return dataSet_->GetStateFieldValue(dsOldValue, const_cast<TField*>(this));
}
Variant TField::NewValue() const {
  return dataSet_->GetStateFieldValue(dsNewValue, const_cast<TField*>(this));
}

void TField::Validate(const void* /*buffer*/) {
  // The handler receives the field, not the buffer. An exception it throws passes through to the
  // caller.
  if (OnValidate) OnValidate(*this);
}

// ---- TBlobField ---------------------------------------------------------------

Variant TBlobField::AsVariant() const {
  if (DataSet() == nullptr) return Variant::Null();
  std::unique_ptr<TStream> s = DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead);
  if (!s) return Variant::Null();
  std::string bytes = s->ReadAll();
  // No bytes can mean either a null or an empty blob, so only then is the dataset asked which it
  // is.
  if (bytes.empty() && IsNull()) return Variant::Null();
  return Variant::FromString(std::move(bytes));
}

void TBlobField::SetAsVariant(const Variant& value) {
  if (value.IsClear()) {
    SetData(nullptr);
    return;
  }
  std::unique_ptr<TStream> s = DataSet()->CreateBlobStream(this, bmWrite);
  if (s) s->WriteAll(value.ToString());
}

std::int32_t TBlobField::BlobSize() const {
  if (DataSet() == nullptr) return 0;
  std::unique_ptr<TStream> s = DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead);
  return s ? s->Size() : 0;
}

// ---- TFields ------------------------------------------------------------------

TField* TFields::Add(std::unique_ptr<TField> field) {
  fields_.push_back(std::move(field));
  // The pointer stays good when the vector grows, since only the owning pointers move; it ends
  // with Clear or the list itself.
  return fields_.back().get();
}

TField* TFields::FindField(const std::string& name) const {
  for (const auto& f : fields_) {
    // With duplicate names the first field added wins.
    if (SameText(f->FieldName(), name)) return f.get();
  }
  return nullptr;
}

TField* TFields::FieldByName(const std::string& name) const {
  TField* f = FindField(name);
  if (f == nullptr) DatabaseErrorFmt(SFieldNotFound, name);
  return f;
}

TField* TFields::FieldByNumber(std::int32_t fieldNo) const {
  for (const auto& f : fields_) {
    if (f->FieldNo() == fieldNo) return f.get();
  }
  return nullptr;
}

// ---- Definitions --------------------------------------------------------------

std::unique_ptr<TField> TFieldDef::CreateField(TDataSet* dataSet) const {
  std::unique_ptr<TField> f;
  const TFieldKind kind = InternalCalcField ? fkInternalCalc : fkData;
  // Precision is not passed on, as TField has no place for it.
  if (IsBlobType(DataType) || DataType == ftOraBlob || DataType == ftOraClob)
    f = std::make_unique<TBlobField>(dataSet, Name, DataType, Size, kind);
  else
    f = std::make_unique<TField>(dataSet, Name, DataType, Size, kind);
  f->SetFieldNo(FieldNo);
  f->SetRequired(Required);
  return f;
}

TFieldDef& TFieldDefs::Add(const std::string& name, TFieldType type, std::int32_t size, bool required) {
  TFieldDef& d = AddFieldDef();
  d.Name = name;
  d.DataType = type;
  d.Size = size;
  d.Required = required;
  return d;
}

TFieldDef& TFieldDefs::AddFieldDef() {
  defs_.emplace_back();
  // Count already includes the new entry, so numbers start at 1: the third definition gets 3.
  defs_.back().FieldNo = Count();
  Changed();
  // The reference points into the vector, so a later Add, Clear or Assign can invalidate it.
  return defs_.back();
}

void TFieldDefs::Clear() {
  defs_.clear();
  Changed();
}

void TFieldDefs::Assign(const TFieldDefs& other) {
  // Only the definitions are copied; the dataset, the updated flag and the bracket count stay this
  // list's own.
  if (&other != this) defs_ = other.defs_;
  Changed();
}

void TFieldDefs::Changed() {
  // A change made inside a bracket is not reported later either: EndUpdate only lowers the count.
  if (updateCount_ == 0 && dataSet_ != nullptr && !dataSet_->HasState(csLoading)) dataSet_->DefChanged(this);
}

int TFieldDefs::IndexOf(const std::string& name) const {
  for (int i = 0; i < Count(); ++i) {
    if (SameText(defs_[static_cast<std::size_t>(i)].Name, name)) return i;
  }
  return -1;
}

const TFieldDef& TFieldDefs::Find(const std::string& name) const {
  const int i = IndexOf(name);
  if (i < 0) DatabaseErrorFmt(SFieldNotFound, name);
  return defs_[static_cast<std::size_t>(i)];
}

void TFieldDefs::Update() {
  if (updated_ || dataSet_ == nullptr) return;
  // The bracket keeps the dataset's own filling of this list from coming back to it as DefChanged.
  // If the fill throws, the bracket is closed and updated_ stays false, so the next call tries
  // again.
  BeginUpdate();
  try {
    dataSet_->InitFieldDefs();
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
  updated_ = true;
}

TIndexDef& TIndexDefs::Add(const std::string& name, const std::string& fields, std::uint8_t options) {
  defs_.push_back(TIndexDef{name, fields, options});
  Changed();
  return defs_.back();
}

void TIndexDefs::Clear() {
  defs_.clear();
  Changed();
}

void TIndexDefs::Assign(const TIndexDefs& other) {
  if (&other != this) defs_ = other.defs_;
  Changed();
}

void TIndexDefs::Changed() {
  if (updateCount_ == 0 && dataSet_ != nullptr && !dataSet_->HasState(csLoading)) dataSet_->DefChanged(this);
}

int TIndexDefs::IndexOf(const std::string& name) const {
  for (int i = 0; i < Count(); ++i) {
    if (SameText(defs_[static_cast<std::size_t>(i)].Name, name)) return i;
  }
  return -1;
}

const TIndexDef& TIndexDefs::Find(const std::string& name) const {
  const int i = IndexOf(name);
  if (i < 0) DatabaseErrorFmt(SIndexNotFound, name);
  return defs_[static_cast<std::size_t>(i)];
}

// caseOption: -1 any, 0 only case-sensitive, 1 only case-insensitive.
const TIndexDef* TIndexDefs::Search(const std::string& fields, int caseOption) const {
  const std::vector<std::string> wanted = SplitFieldNames(fields);
  // An empty list would count as the beginning of every index in the second pass below.
  if (wanted.empty()) return nullptr;
  auto caseOk = [caseOption](const TIndexDef& d) {
    return caseOption < 0 || (caseOption == 1) == d.Has(ixCaseInsensitive);
  };
  auto leading = [&wanted](const TIndexDef& d, bool exact) {
    const std::vector<std::string> have = SplitFieldNames(d.Fields);
    // Order counts: "A;B" leads "A;B;C" but not "B;A". The size test also keeps have[i] within
    // range.
    if (have.size() < wanted.size() || (exact && have.size() != wanted.size())) return false;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (!SameText(have[i], wanted[i])) return false;
    }
    return true;
  };
  // Two passes, so an exact match beats a longer index that stands earlier: with "A;B" before "A",
  // a search for "A" returns the second. Expression indexes are passed over in both. The result
  // points into defs_ and lasts only until the list changes.
  for (const TIndexDef& d : defs_) {
    if (caseOk(d) && !d.Has(ixExpression) && leading(d, true)) return &d;
  }
  for (const TIndexDef& d : defs_) {
    if (caseOk(d) && !d.Has(ixExpression) && leading(d, false)) return &d;
  }
  return nullptr;
}

const TIndexDef* TIndexDefs::GetIndexForFields(const std::string& fields, bool caseInsensitive) const {
  return Search(fields, caseInsensitive ? 1 : 0);
}

const TIndexDef& TIndexDefs::FindIndexForFields(const std::string& fields) const {
  const TIndexDef* d = Search(fields, -1);
  if (d == nullptr) DatabaseErrorFmt(SNoIndexForFields, fields);
  return *d;
}

void TIndexDefs::Update() {
  // Unlike TFieldDefs::Update, this neither tests nor sets updated_ itself, so each call reaches
  // the dataset.
  if (dataSet_ != nullptr) dataSet_->UpdateIndexDefs();
}

}  // namespace classlib
