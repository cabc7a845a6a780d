/*
 * Saves field definitions, index definitions and parameters to a form stream and loads them back.
 * The writers leave out properties that hold their default, so the readers depend on new items
 * starting with those same defaults; changing one side alone alters what old streams mean.
 * Enumerated values travel as names, looked up in tables whose order must match the numeric
 * values. Each reader clears its collection first and then handles properties by name, in whatever
 * order they arrive.
 */
#include "classlib/stored_defs.h"

#include <iterator>

#include "classlib/component.h"

namespace classlib {
namespace {

// The position is the bit number: "ixDescending" at index 2 stands for 1 << 2 = 4. Writing and
// reading both use it, so the order must not change.
constexpr const char* kIndexOptionNames[] = {"ixPrimary", "ixUnique", "ixDescending", "ixCaseInsensitive",
                                             "ixExpression"};

// Gives the position of the name in the table, which callers cast to an enum or use as a bit
// number. Fail must not return, since no value follows it.
template <std::size_t N>
int NameIndex(TReader& reader, const char* const (&names)[N], const std::string& name, const char* what) {
  for (std::size_t i = 0; i < N; ++i)
    if (SameText(names[i], name)) return static_cast<int>(i);
  reader.Fail("'" + name + "' is not a " + what);
}

TFieldType ReadFieldType(TReader& reader) {
  return static_cast<TFieldType>(NameIndex(reader, kFieldTypeNames, reader.ReadIdent(), "field type"));
}

void WriteText(TWriter& w, const char* name, const std::string& value) {
  if (value.empty()) return;
  w.WritePropertyName(name);
  w.WriteString(value);
}

// byDefault must be the value a newly added item already has, because an omitted property is never
// set on reading.
void WriteNumber(TWriter& w, const char* name, std::int64_t value, std::int64_t byDefault) {
  if (value == byDefault) return;
  w.WritePropertyName(name);
  w.WriteInteger(value);
}

void WriteFlag(TWriter& w, const char* name, bool value) {
  if (!value) return;
  w.WritePropertyName(name);
  w.WriteBoolean(true);
}

std::int32_t ReadInt32(TReader& reader, const std::string& name) {
  const std::int64_t v = reader.ReadInteger();
  // Checked before narrowing: 2147483648 is refused here, where the cast alone would turn it into
  // a different number.
  if (v < INT32_MIN || v > INT32_MAX) reader.Fail(name + " " + std::to_string(v) + " is out of range");
  return static_cast<std::int32_t>(v);
}

[[noreturn]] void UnknownItemProperty(TReader& reader, const char* item, const std::string& name) {
  reader.Fail(std::string("a ") + item + " has no property '" + name + "'");
}

}  // namespace

void WriteFieldDefs(TWriter& w, const TFieldDefs& defs) {
  w.BeginCollection();
  for (int i = 0; i < defs.Count(); ++i) {
    const TFieldDef& d = defs[i];
    w.BeginItem();
    WriteText(w, "Name", d.Name);
    if (d.DataType != ftUnknown) {
      w.WritePropertyName("DataType");
      // A type beyond the name table is written under the name of ftUnknown, which avoids indexing
      // past the end of the table.
      w.WriteIdent(kFieldTypeNames[d.DataType < kFieldTypeCount ? d.DataType : ftUnknown]);
    }
    WriteNumber(w, "Size", d.Size, 0);
    WriteNumber(w, "Precision", d.Precision, 0);
    WriteFlag(w, "Required", d.Required);
    WriteFlag(w, "InternalCalcField", d.InternalCalcField);
    // The default follows the position: the third item writes nothing for number 3 but does write
    // 5. Reading therefore relies on AddFieldDef numbering new items the same way.
    WriteNumber(w, "FieldNo", d.FieldNo, i + 1);
    w.EndItem();
  }
  w.EndCollection();
}

void ReadFieldDefs(TReader& reader, TFieldDefs& defs) {
  defs.Clear();
  reader.ReadCollection([&defs](TReader& r) {
    // The item joins the collection before its properties are read, so a refusal halfway leaves it
    // there partly filled, with the former contents already gone.
    TFieldDef& d = defs.AddFieldDef();
    std::string name;
    while (r.NextPropertyName(name)) {
      if (SameText(name, "Name")) d.Name = r.ReadString();
      else if (SameText(name, "DataType")) d.DataType = ReadFieldType(r);
      else if (SameText(name, "Size")) d.Size = ReadInt32(r, name);
      else if (SameText(name, "Precision")) d.Precision = ReadInt32(r, name);
      else if (SameText(name, "Required")) d.Required = r.ReadBoolean();
      else if (SameText(name, "InternalCalcField")) d.InternalCalcField = r.ReadBoolean();
      else if (SameText(name, "FieldNo")) d.FieldNo = ReadInt32(r, name);
      else UnknownItemProperty(r, "field definition", name);
    }
  });
}

void WriteIndexDefs(TWriter& w, const TIndexDefs& defs) {
  w.BeginCollection();
  for (int i = 0; i < defs.Count(); ++i) {
    const TIndexDef& d = defs[i];
    w.BeginItem();
    WriteText(w, "Name", d.Name);
    WriteText(w, "Fields", d.Fields);
    if (d.Options != 0) {
      std::vector<std::string> names;
      // The shift binds tighter than the mask, so this tests bit b: Options 5 yields ixPrimary and
      // ixDescending. Bits without a name are not written.
      for (std::size_t b = 0; b < std::size(kIndexOptionNames); ++b)
        if ((d.Options >> b & 1u) != 0) names.push_back(kIndexOptionNames[b]);
      w.WritePropertyName("Options");
      w.WriteValue(TFilerValue::SetOf(std::move(names)));
    }
    w.EndItem();
  }
  w.EndCollection();
}

void ReadIndexDefs(TReader& reader, TIndexDefs& defs) {
  defs.Clear();
  reader.ReadCollection([&defs](TReader& r) {
    // Gathered in a local and added only after the last property, so a refused item never reaches
    // the collection.
    TIndexDef d;
    std::string name;
    while (r.NextPropertyName(name)) {
      if (SameText(name, "Name")) {
        d.Name = r.ReadString();
      } else if (SameText(name, "Fields")) {
        d.Fields = r.ReadString();
      } else if (SameText(name, "Options")) {
        const TFilerValue v = r.ReadValue();
        if (v.type != TFilerValue::Type::Set) r.Fail("index options must be a set");
        // Starting from zero makes a repeated Options property replace the earlier one instead of
        // merging with it.
        d.Options = 0;
        // Each name sets its bit: ixPrimary and ixCaseInsensitive give 1 | 8 = 9.
        for (const std::string& e : v.elements)
          d.Options |= static_cast<std::uint8_t>(1u << NameIndex(r, kIndexOptionNames, e, "index option"));
      } else {
        UnknownItemProperty(r, "index definition", name);
      }
    }
    defs.Add(d.Name, d.Fields, d.Options);
  });
}

void WriteParams(TWriter& w, const TParams& params) {
  w.BeginCollection();
  for (int i = 0; i < params.Count(); ++i) {
    const TParam& p = params[i];
    w.BeginItem();
    WriteText(w, "Name", p.Name());
    if (p.DataType() != ftUnknown) {
      w.WritePropertyName("DataType");
      w.WriteIdent(kFieldTypeNames[p.DataType() < kFieldTypeCount ? p.DataType() : ftUnknown]);
    }
    // A value past ptResult has no name in the table; it is left out and reads back as ptUnknown.
    if (p.ParamType() != ptUnknown && p.ParamType() <= ptResult) {
      w.WritePropertyName("ParamType");
      w.WriteIdent(kParamTypeNames[p.ParamType()]);
    }
    // The test is on Bound, not on null, so a parameter deliberately set to null is still bound
    // after reading.
    if (p.Bound()) {
      w.WritePropertyName("Value");
      w.WriteVariant(p.Value());
    }
    w.EndItem();
  }
  w.EndCollection();
}

void ReadParams(TReader& reader, TParams& params) {
  params.Clear();
  reader.ReadCollection([&params](TReader& r) {
    // ptUnknown is passed explicitly because CreateParam defaults to ptInput, which would misread
    // an omitted ParamType.
    TParam& p = params.CreateParam(ftUnknown, "", ptUnknown);
    std::string name;
    // Value goes through RestoreValue because SetValue would give an untyped parameter a type that
    // was not in the stream. It also makes the order of DataType and Value irrelevant.
    while (r.NextPropertyName(name)) {
      if (SameText(name, "Name")) p.SetName(r.ReadString());
      else if (SameText(name, "DataType")) p.SetDataType(ReadFieldType(r));
      else if (SameText(name, "ParamType"))
        p.SetParamType(static_cast<TParamType>(NameIndex(r, kParamTypeNames, r.ReadIdent(), "parameter type")));
      else if (SameText(name, "Value")) p.RestoreValue(r.ReadVariant(), true);
      else UnknownItemProperty(r, "parameter", name);
    }
  });
}

}  // namespace classlib
