/*
 * Turns named references in an SQL text into positional marks, holds the values for them and
 * converts each value to native bytes. ParseSQL appends one entry per reference in text order, so
 * list position, not the name, ties an entry to its mark. Callers then fill entries by name, or
 * carry values over from an earlier list with AssignValues. The data type set along with a value
 * selects both the size rule in GetDataSize and the layout in GetData, so a buffer must be sized
 * by the first before the second fills it.
 */
#include "classlib/params.h"

#include <cctype>
#include <cstring>

#include "classlib/component.h"
#include "classlib/db_errors.h"
#include "classlib/field_values.h"
#include "classlib/fields.h"

namespace classlib {
namespace {

// A kind not listed gives ftUnknown, so SetValue leaves the parameter untyped and a later value
// can still decide the type.
TFieldType TypeOfVariant(const Variant& v) {
  switch (v.kind()) {
    case Variant::Kind::kBoolean: return ftBoolean;
    case Variant::Kind::kInteger: return ftInteger;
    case Variant::Kind::kDouble: return ftFloat;
    case Variant::Kind::kCurrency: return ftCurrency;
    case Variant::Kind::kDate: return ftDateTime;
    case Variant::Kind::kString: return ftString;
    default: return ftUnknown;
  }
}

// The cast is needed because isalnum is undefined for negative char values. Bytes from 0x80 up
// count as name characters, which keeps multi-byte UTF-8 letters whole.
bool IsNameChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || u >= 0x80;
}

}  // namespace

void TParam::SetValue(const Variant& value) {
  // A type already set wins: an integer given to an ftString parameter is stored unconverted and
  // the type stays ftString.
  if (dataType_ == ftUnknown) dataType_ = TypeOfVariant(value);
  value_ = value.IsEmpty() ? Variant::Null() : value;
  bound_ = true;
}

// Unlike SetValue, these setters replace a type that is already set. SetAsCurrency and SetAsBCD
// build the same variant and differ only in the type, as do the date and time setters.
#define CLASSLIB_TYPED_SETTER(Name, Type, Arg, Make) \
  void TParam::Name(Arg v) {                         \
    dataType_ = Type;                                \
    value_ = Make;                                   \
    bound_ = true;                                   \
  }
CLASSLIB_TYPED_SETTER(SetAsString, ftString, const std::string&, Variant::FromString(v))
CLASSLIB_TYPED_SETTER(SetAsFixedChar, ftFixedChar, const std::string&, Variant::FromString(v))
CLASSLIB_TYPED_SETTER(SetAsMemo, ftMemo, const std::string&, Variant::FromString(v))
CLASSLIB_TYPED_SETTER(SetAsBlob, ftBlob, const std::string&, Variant::FromString(v))
CLASSLIB_TYPED_SETTER(SetAsInteger, ftInteger, std::int32_t, Variant::FromInt(v))
CLASSLIB_TYPED_SETTER(SetAsSmallInt, ftSmallint, std::int16_t, Variant::FromInt(v))
CLASSLIB_TYPED_SETTER(SetAsWord, ftWord, std::uint16_t, Variant::FromInt(v))
CLASSLIB_TYPED_SETTER(SetAsLargeInt, ftLargeint, std::int64_t, Variant::FromInt(v))
CLASSLIB_TYPED_SETTER(SetAsFloat, ftFloat, double, Variant::FromDouble(v))
CLASSLIB_TYPED_SETTER(SetAsCurrency, ftCurrency, std::int64_t, Variant::FromCurrency(v))
CLASSLIB_TYPED_SETTER(SetAsBCD, ftBCD, std::int64_t, Variant::FromCurrency(v))
CLASSLIB_TYPED_SETTER(SetAsBoolean, ftBoolean, bool, Variant::FromBool(v))
CLASSLIB_TYPED_SETTER(SetAsDate, ftDate, double, Variant::FromDate(v))
CLASSLIB_TYPED_SETTER(SetAsTime, ftTime, double, Variant::FromDate(v))
CLASSLIB_TYPED_SETTER(SetAsDateTime, ftDateTime, double, Variant::FromDate(v))
#undef CLASSLIB_TYPED_SETTER

std::int32_t TParam::GetDataSize() const {
  // The extra byte is the terminating zero: "abc" takes 4, and a null text takes 1.
  if (IsTextType(dataType_)) return static_cast<std::int32_t>(AsString().size()) + 1;
  if (IsBlobType(dataType_) || dataType_ == ftOraBlob || dataType_ == ftOraClob)
    return static_cast<std::int32_t>(AsString().size());
  if (dataType_ == ftBytes || dataType_ == ftVarBytes)
    return static_cast<std::int32_t>(AsString().size());
  return NativeDataSize(dataType_, 0);
}

void TParam::GetData(void* buffer) const {
  const std::int32_t n = GetDataSize();
  if (n <= 0) return;
  // Nulls are handled before any conversion; a null text becomes one zero byte, an empty C string.
  // A null blob has size 0 and has already returned, leaving the buffer untouched.
  if (IsNull()) {
    std::memset(buffer, 0, static_cast<std::size_t>(n));
    return;
  }
  if (IsBlobType(dataType_) || dataType_ == ftOraBlob || dataType_ == ftOraClob ||
      dataType_ == ftBytes || dataType_ == ftVarBytes) {
    const std::string bytes = AsString();
    std::memcpy(buffer, bytes.data(), bytes.size());
    return;
  }
  // The text size passed on leaves out the terminator, so "abc" has n = 4 and size = 3.
  const std::int32_t size = IsTextType(dataType_) ? n - 1 : (dataType_ == ftBCD ? 4 : 0);
  VariantToNative(value_, dataType_, size, buffer);
}

void TParam::AssignField(const TField& field) {
  name_ = field.FieldName();
  dataType_ = field.DataType() == ftAutoInc ? ftInteger : field.DataType();
  value_ = field.AsVariant();
}

void TParam::AssignValue(const TParam& other) {
  dataType_ = other.dataType_;
  // A source without a direction must not erase the one ParseSQL set here (ptInput).
  if (other.paramType_ != ptUnknown) paramType_ = other.paramType_;
  value_ = other.value_;
  bound_ = other.bound_;
}

TParam& TParams::CreateParam(TFieldType type, const std::string& name, TParamType paramType) {
  // Each parameter has its own allocation, so the returned reference survives growth of the list,
  // but not Clear or Assign.
  params_.push_back(std::make_unique<TParam>(name, type, paramType));
  return *params_.back();
}

// The first match in list order wins; a later entry of the same name is reached by index.
TParam* TParams::FindParam(const std::string& name) const {
  for (const auto& p : params_) {
    if (SameText(p->Name(), name)) return p.get();
  }
  return nullptr;
}

TParam& TParams::ParamByName(const std::string& name) const {
  TParam* p = FindParam(name);
  // DatabaseErrorFmt throws, so the dereference below is not reached with null.
  if (p == nullptr) DatabaseErrorFmt(SParameterNotFound, name);
  return *p;
}

void TParams::AssignValues(const TParams& other) {
  for (const auto& p : other.params_) {
    for (auto& mine : params_) {
      // There is no break, because a name used twice in the SQL has two entries and both need the
      // value. If the other list repeats a name, its last entry wins.
      if (SameText(mine->Name(), p->Name())) mine->AssignValue(*p);
    }
  }
}

void TParams::Assign(const TParams& other) {
  // The list is emptied before copying, so other must be a different list; operator= checks for
  // that.
  params_.clear();
  for (const auto& p : other.params_) params_.push_back(std::make_unique<TParam>(*p));
}

void TParams::TakeOver(TParams& other) {
  for (auto& p : other.params_) params_.push_back(std::move(p));
  // The moves leave null pointers behind, which must not stay in the other list.
  other.params_.clear();
}

bool TParams::IsEqual(const TParams& other) const {
  if (Count() != other.Count()) return false;
  for (int i = 0; i < Count(); ++i) {
    const TParam& a = (*this)[i];
    const TParam& b = other[i];
    // Entries are compared by position and names with case, so "B" and "b" differ here although
    // FindParam treats them as the same.
    if (a.Name() != b.Name() || a.DataType() != b.DataType() || a.ParamType() != b.ParamType() ||
        a.Bound() != b.Bound() || !(a.Value() == b.Value()))
      return false;
  }
  return true;
}

std::string TParams::ParseSQL(const std::string& sql, bool create) {
  std::string out;
  out.reserve(sql.size());
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      // A quoted string or name runs to its closing quote (doubled quotes
      // stay inside).
      std::size_t j = i + 1;
      while (j < sql.size()) {
        if (sql[j] == c) {
          // A doubled quote is skipped as a pair, so the scan of 'it''s :no' does not end early
          // and take :no for a reference.
          if (j + 1 < sql.size() && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // An unclosed quote takes the rest of the text.
      const std::size_t end = j < sql.size() ? j + 1 : sql.size();
      out.append(sql, i, end - i);
      i = end;
      continue;
    }
    // Both colons are consumed together; otherwise the second one in a::int would start a
    // reference named "int".
    if (c == ':' && i + 1 < sql.size() && sql[i + 1] == ':') {
      out += "::";
      i += 2;
      continue;
    }
    // A colon followed by anything else, such as a space or "=", falls through and is copied as it
    // is.
    if (c == ':' && i + 1 < sql.size() && (IsNameChar(sql[i + 1]) || sql[i + 1] == '"')) {
      std::string name;
      std::size_t j = i + 1;
      if (sql[j] == '"') {
        const std::size_t close = sql.find('"', j + 1);
        const std::size_t stop = close == std::string::npos ? sql.size() : close;
        name = sql.substr(j + 1, stop - j - 1);
        j = close == std::string::npos ? sql.size() : close + 1;
      } else {
        while (j < sql.size() && IsNameChar(sql[j])) ++j;
        name = sql.substr(i + 1, j - i - 1);
      }
      // A repeated name gets a new entry each time, which keeps the number of entries added equal
      // to the number of marks.
      if (create) CreateParam(ftUnknown, name, ptInput);
      out += '?';
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace classlib
