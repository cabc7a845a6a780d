/*
 * Works out where each field lies in a record image and checks stored definitions against the same
 * arithmetic. A new table goes through LayoutRecord, which refuses oversized strings, lets
 * LayoutRecordFields fill in sizes and offsets, then refuses oversized records. Definitions
 * already laid out go through CheckFieldDefinitions, which recomputes the offsets without changing
 * anything. Both paths take their sizes from FieldPhysicalSizeOf.
 */
#include "engine/table/files/field_defs.h"

#include <vector>

#include "engine/library/ascii_text.h"
#include "engine/errors/engine_error.h"

namespace korvax {
namespace {

// Takes an unsigned char so that bytes from 128 up compare as positive numbers; 255 is refused.
bool IsIdentifierStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}

// Field names compare ignoring ASCII case and surrounding blanks.
std::string NameKey(std::string_view name) {
  return UpperAsciiText(TrimSpaces(name));
}

bool HasDeclaredSize(std::uint8_t dataType) {
  return dataType == ftString || dataType == ftBytes || dataType == ftVarBytes;
}

}  // namespace

// Returns int, not a byte, so that a string of size 255 shows as 256 instead of wrapping to 0.
int FieldPhysicalSizeOf(std::uint8_t dataType, std::uint8_t size) {
  switch (dataType) {
    case ftString:
      return size + 1;
    case ftDate:
    case ftInteger:
    case ftTime:
    case ftUInt32:
      return 4;
    case ftBlob:
    case ftFloat:
    case ftTimeStamp:
    case ftLargeInt:
      return 8;
    case ftBoolean:
    case ftSmallInt:
    case ftWord:
      return 2;
    case ftBCD:
      return kBCDPhysicalSize;
    case ftTenByte:
      return 10;
    default:
      // ftBytes, ftVarBytes and unlisted types take Size as it stands, without the extra byte a
      // string gets.
      return size;
  }
}

void CalcFieldPhysicalSize(TFieldDefinition& def) {
  def.PhysicalSize = static_cast<std::uint8_t>(FieldPhysicalSizeOf(def.DataType, def.Size));
}

void CalcFieldPhysicalScale(TFieldDefinition& def) { def.PhysicalScale = def.Scale; }

int GetFieldKeyLength(const TFieldDefinition& def) {
  return def.DataType == ftBCD ? kBCDKeySize : def.PhysicalSize;
}

std::int32_t LayoutRecordFields(TFieldDefinition* defs, int count) {
  std::int32_t offset = kRecordHeaderSize;
  for (int i = 0; i < count; ++i) {
    TFieldDefinition& d = defs[i];
    CalcFieldPhysicalSize(d);
    CalcFieldPhysicalScale(d);
    if (IsAutoIncField(d)) {
      d.Offset = kAutoIncFieldOffset;
    } else if (!d.Computed) {
      // Offsets past 65,535 wrap here; such a layout is refused by its size.
      d.Offset = static_cast<std::uint16_t>(offset);
      // The extra byte is the null byte. A string of size 20 at offset 9 takes 1 + 21 bytes, so an
      // integer after it starts at 31 and ends the record at 36.
      offset += d.PhysicalSize + 1;
    }
  }
  return offset;
}

std::uint16_t LayoutRecord(TFieldDefinition* defs, int count, std::string_view tableName,
                           std::string_view databaseName) {
  // Every size is checked before any definition is changed.
  for (int i = 0; i < count; ++i) {
    // A 255-character string needs 256 value bytes, which PhysicalSize cannot
    // describe; laying it out would let its value run into the next field.
    if (FieldPhysicalSizeOf(defs[i].DataType, defs[i].Size) > 255)
      RaiseEngineError(KORVAX_INVALIDFLDTYPE, {}, {}, databaseName, tableName,
                       defs[i].FieldName.View());
  }
  const std::int32_t size = LayoutRecordFields(defs, count);
  if (size > kMaxRecordSize) RaiseEngineError(KORVAX_RECTOOBIG, {}, {}, databaseName, tableName);
  return static_cast<std::uint16_t>(size);
}

bool CheckFieldDefinitions(const TFieldDefinition* defs, int count, std::uint16_t recordSize,
                           const FieldValueTextCheck& checkValueText) {
  if (count < 0 || count > kMaxTableFields) return false;
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  std::int32_t offset = kRecordHeaderSize;
  for (int i = 0; i < count; ++i) {
    const TFieldDefinition& d = defs[i];
    if (d.FieldNo != i + 1) return false;

    // Tests the raw length, since View would cut a larger one to 30; zero must be refused before
    // Chars[0] is read.
    if (d.FieldName.Length == 0 || d.FieldName.Length > 30) return false;
    if (!IsIdentifierStart(static_cast<unsigned char>(d.FieldName.Chars[0]))) return false;
    std::string key = NameKey(d.FieldName.View());
    for (const std::string& other : names)
      if (other == key) return false;
    names.push_back(std::move(key));

    if (d.DataType == ftUnknown) return false;
    if (HasDeclaredSize(d.DataType) ? d.Size > kMaxDeclaredFieldSize : d.Size != 0) return false;
    if (d.DataType != ftBCD && d.Scale != 0) return false;

    for (const auto* text : {&d.MinValue, &d.MaxValue, &d.DefaultValue}) {
      if (text->Length > 50) return false;
      if (!text->Empty() && checkValueText && !checkValueText(d, text->View())) return false;
    }

    if (IsAutoIncField(d)) {
      if (d.Offset != kAutoIncFieldOffset) return false;
    } else if (!d.Computed) {
      if (d.Offset != offset) return false;
      offset += FieldPhysicalSizeOf(d.DataType, d.Size) + 1;
    }
  }
  // Compared as 32-bit values, so an offset of 65,545 does not pass for a record size of 9.
  // Without stored fields the size must be 9.
  return offset == recordSize;
}

}  // namespace korvax
