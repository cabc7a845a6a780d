// Query parameters: TParam (name, data type, value) and the parameter list
// with the parsing of ":name" references out of an SQL text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "classlib/db_types.h"
#include "classlib/variant.h"

namespace classlib {

class TField;

class TParam {
 public:
  TParam() = default;
  TParam(std::string name, TFieldType type, TParamType paramType = ptInput)
      : name_(std::move(name)), dataType_(type), paramType_(paramType) {}

  const std::string& Name() const noexcept { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  TFieldType DataType() const noexcept { return dataType_; }
  void SetDataType(TFieldType type) noexcept { dataType_ = type; }
  TParamType ParamType() const noexcept { return paramType_; }
  void SetParamType(TParamType t) noexcept { paramType_ = t; }
  // A value was assigned by the program (not taken from a master field).
  bool Bound() const noexcept { return bound_; }
  void SetBound(bool on) noexcept { bound_ = on; }

  const Variant& Value() const noexcept { return value_; }
  // Stores the value; an unknown data type takes the value's kind.
  void SetValue(const Variant& value);
  bool IsNull() const noexcept { return value_.IsClear(); }
  void Clear() { value_ = Variant::Null(); }

  // Typed setters also set the data type.
  void SetAsString(const std::string& v);
  void SetAsFixedChar(const std::string& v);
  void SetAsMemo(const std::string& v);
  void SetAsBlob(const std::string& v);
  void SetAsInteger(std::int32_t v);
  void SetAsSmallInt(std::int16_t v);
  void SetAsWord(std::uint16_t v);
  void SetAsLargeInt(std::int64_t v);
  void SetAsFloat(double v);
  void SetAsCurrency(std::int64_t scaled);
  void SetAsBCD(std::int64_t scaled);
  void SetAsBoolean(bool v);
  void SetAsDate(double days);
  void SetAsTime(double days);
  void SetAsDateTime(double days);
  // The value read as text ("" for null).
  std::string AsString() const { return value_.ToString(); }

  // Bytes of the value in its native form: text length + 1 for the string
  // types, the text length for blobs, the native size otherwise.
  std::int32_t GetDataSize() const;
  // Writes the native form into buffer (GetDataSize bytes); a null value
  // writes zeros.
  void GetData(void* buffer) const;

  // Takes the field's name, data type and value; Bound is left alone.
  void AssignField(const TField& field);
  // Data type, parameter type, value and Bound of the other parameter.
  void AssignValue(const TParam& other);
  // Puts back a value and Bound exactly as stored (a form stream), without
  // touching the data type.
  void RestoreValue(const Variant& value, bool bound) {
    value_ = value;
    bound_ = bound;
  }

 private:
  std::string name_;
  TFieldType dataType_ = ftUnknown;
  TParamType paramType_ = ptUnknown;
  bool bound_ = false;
  Variant value_ = Variant::Null();
};

class TParams {
 public:
  TParams() = default;
  TParams(const TParams& other) { Assign(other); }
  TParams& operator=(const TParams& other) {
    if (this != &other) Assign(other);
    return *this;
  }

  int Count() const noexcept { return static_cast<int>(params_.size()); }
  TParam& operator[](int index) const { return *params_.at(static_cast<std::size_t>(index)); }
  TParam& CreateParam(TFieldType type, const std::string& name, TParamType paramType = ptInput);
  void Clear() { params_.clear(); }
  // Case ignored; null when missing.
  TParam* FindParam(const std::string& name) const;
  // "Parameter '%s' not found" when missing.
  TParam& ParamByName(const std::string& name) const;
  // Values of the other list's parameters of the same names.
  void AssignValues(const TParams& other);
  // A copy of every parameter of the other list.
  void Assign(const TParams& other);
  // Moves the other list's parameters to the end of this one.
  void TakeOver(TParams& other);
  bool IsEqual(const TParams& other) const;

  // The text with every ":name" (or ':"quoted name"') parameter reference
  // replaced by "?"; with create, one parameter per reference is appended
  // (ptInput, ftUnknown).  Quoted strings and "::" are left alone.
  std::string ParseSQL(const std::string& sql, bool create);

 private:
  std::vector<std::unique_ptr<TParam>> params_;
};

}  // namespace classlib
