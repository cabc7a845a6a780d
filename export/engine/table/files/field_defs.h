// Field definitions and the record image.
//
// TFieldDefinition is one 768-byte block, identical on disk (one per field
// after a data file's header), in cursors' field lists, in result columns and
// for query parameters; it is always copied whole.  Integers are
// little-endian; a short string of n is a length byte and n character bytes.
//
//   off size field            meaning
//     0   2  FieldNo          1-based position of the field in its table
//     2  31  FieldName        short string of 30
//    33  51  Description      short string of 50
//    84   1  DataType         FieldType
//    85   1  SubType          FieldSubType
//    86   1  Size             declared characters / bytes; 0 for fixed types
//    87   1  Scale            decimal places (BCD only)
//    88   1  PhysicalSize     value bytes in a record (CalcFieldPhysicalSize)
//    89   1  PhysicalScale    copy of Scale (CalcFieldPhysicalScale)
//    90   2  Offset           offset of the null byte in the record; 5 for an
//                             auto-increment field (it reads the record id)
//    92   1  Required         non-zero: a value is required
//    93   1  CharCase         FieldCharCase
//    94  51  MinValue         short string of 50, text form, "" for none
//   145  51  MaxValue         short string of 50
//   196  51  DefaultValue     short string of 50
//   247   1  Computed         computed, not stored in the record
//   248   4  ExpressionRef    32-bit slot of the expression reference
//   252   1  HiddenColumn     in memory: auxiliary result column
//   253   1  Descending       in memory: descending sort key
//   254 101  QualifiedName    in memory: short string of 100, "table.field"
//   355   2  SourceFieldNo    in memory: field number in the source table
//   357   2  Position         in memory: 0-based position in the list
//   359 101  SourcePath       in memory: short string of 100
//   460 308  (unused)         the first 8 bytes hold the in-memory expression
//                             pointer, which does not fit the 32-bit slot
//
// Record image (a data file slot, a cached record, the head of a cursor's
// record buffer):
//
//     0   1  RecordStatus     0 live, 1 deleted slot
//     1   4  RecordLink       live: own record number; deleted: next deleted
//                             slot, 0 at the end of the chain
//     5   4  RecordId         given once at append, never reused
//     9      fields           per stored field in definition order: a null
//                             byte (1 value, 0 null), then PhysicalSize bytes
//
// Auto-increment (integer with sub-type 29) and Computed fields are not
// stored.  Record size = 9 + sum of (PhysicalSize + 1) over stored fields,
// at most 65,535.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "engine/errors/field_types.h"

namespace korvax {

static_assert(std::endian::native == std::endian::little,
              "field definitions and records are little-endian images");

class TExpToken;

// Both structures are packed images: several members are unaligned, so read
// and assign them by value and never take a pointer or reference to one.
#pragma pack(push, 1)

// Length-prefixed string of at most N bytes.  A length byte above N (a
// damaged block) reads as N.
template <std::size_t N>
struct ShortString {
  std::uint8_t Length;
  char Chars[N];

  std::string_view View() const { return {Chars, std::min<std::size_t>(Length, N)}; }
  std::string Str() const { return std::string(View()); }
  bool Empty() const { return Length == 0; }
  // Stores s cut to N bytes; the bytes after it are zeroed.
  void Assign(std::string_view s) {
    const std::size_t n = std::min(s.size(), N);
    Length = static_cast<std::uint8_t>(n);
    if (n) std::memcpy(Chars, s.data(), n);
    std::memset(Chars + n, 0, N - n);
  }
};

struct TFieldDefinition {
  std::uint16_t FieldNo;
  ShortString<30> FieldName;
  ShortString<50> Description;
  std::uint8_t DataType;
  std::uint8_t SubType;
  std::uint8_t Size;
  std::uint8_t Scale;
  std::uint8_t PhysicalSize;
  std::uint8_t PhysicalScale;
  std::uint16_t Offset;
  std::uint8_t Required;
  std::uint8_t CharCase;
  ShortString<50> MinValue;
  ShortString<50> MaxValue;
  ShortString<50> DefaultValue;
  std::uint8_t Computed;
  std::uint32_t ExpressionRef;
  std::uint8_t HiddenColumn;
  std::uint8_t Descending;
  ShortString<100> QualifiedName;
  std::uint16_t SourceFieldNo;
  std::uint16_t Position;
  ShortString<100> SourcePath;
  std::uint8_t ExpressionPointer[8];
  std::uint8_t Unused[300];

  // The expression tree of a Computed field (in memory only; not owned by
  // the definition).
  TExpToken* Expression() const {
    TExpToken* p;
    std::memcpy(&p, ExpressionPointer, sizeof p);
    return p;
  }
  void SetExpression(TExpToken* tree) { std::memcpy(ExpressionPointer, &tree, sizeof tree); }
};

struct TRecordHeader {
  std::uint8_t RecordStatus;
  std::uint32_t RecordLink;
  std::uint32_t RecordId;
};

#pragma pack(pop)

static_assert(sizeof(void*) <= 8, "expression pointer slot holds 8 bytes");
static_assert(sizeof(TFieldDefinition) == 768);
static_assert(sizeof(TRecordHeader) == 9);

inline constexpr int kFieldDefinitionSize = 768;
inline constexpr int kRecordStatusOffset = 0;
inline constexpr int kRecordLinkOffset = 1;
inline constexpr int kRecordIdOffset = 5;
inline constexpr int kRecordHeaderSize = 9;
inline constexpr int kAutoIncFieldOffset = kRecordIdOffset;
inline constexpr int kMaxRecordSize = 65535;
inline constexpr std::uint8_t kRecordLive = 0;
inline constexpr std::uint8_t kRecordDeleted = 1;

// A definition block with every byte zero (how the engine starts its own).
inline TFieldDefinition ZeroFieldDefinition() {
  TFieldDefinition d;
  std::memset(&d, 0, sizeof d);
  return d;
}

// Zeroes the in-memory expression pointer so that no heap address reaches a
// file; every other byte is left as the holder had it.
inline void ClearExpressionForStorage(TFieldDefinition& def) {
  std::memset(def.ExpressionPointer, 0, sizeof def.ExpressionPointer);
}

// The record header of a record image (record needs 9 readable bytes).
inline TRecordHeader ReadRecordHeader(const std::uint8_t* record) {
  TRecordHeader h;
  std::memcpy(&h, record, sizeof h);
  return h;
}
inline void WriteRecordHeader(std::uint8_t* record, const TRecordHeader& header) {
  std::memcpy(record, &header, sizeof header);
}

// Value bytes the type takes in a record image, from DataType and Size.
int FieldPhysicalSizeOf(std::uint8_t dataType, std::uint8_t size);
// Sets PhysicalSize from DataType and Size (string Size + 1; date, integer,
// time, 32-bit 4; blob, float, timestamp, large integer 8; boolean, small
// integer, word 2; BCD 34; ten-byte 10; anything else Size).
void CalcFieldPhysicalSize(TFieldDefinition& def);
// Sets PhysicalScale to Scale.
void CalcFieldPhysicalScale(TFieldDefinition& def);
// Value bytes of the field in an index key: 8 for BCD, else PhysicalSize.
int GetFieldKeyLength(const TFieldDefinition& def);

inline bool IsAutoIncField(const TFieldDefinition& def) {
  return def.DataType == ftInteger && def.SubType == fstAutoInc;
}
// True unless the field is auto-increment or Computed.
inline bool IsStoredField(const TFieldDefinition& def) { return !IsAutoIncField(def) && !def.Computed; }

// Applies both Calc operations to every definition and assigns the offsets:
// 5 for auto-increment fields, Computed fields untouched, the rest packed from
// offset 9.  Returns the record size, which may be above 65,535.
std::int32_t LayoutRecordFields(TFieldDefinition* defs, int count);
// LayoutRecordFields for a new table; raises 9477 when the record size is
// above 65,535 and 10000 for a string whose physical size does not fit its
// byte (declared size 255).  tableName and databaseName are the context.
std::uint16_t LayoutRecord(TFieldDefinition* defs, int count, std::string_view tableName,
                           std::string_view databaseName);

// Decides whether a text of MinValue, MaxValue or DefaultValue is valid for
// the field's type (the value conversions know the text forms).
using FieldValueTextCheck = std::function<bool(const TFieldDefinition& def, std::string_view text)>;

// The rules a stored table's definitions satisfy (count at most 1,024, field
// numbers 1..n in order, names valid and unique ignoring case and surrounding
// blanks, types and sizes, value texts through checkValueText when given,
// offsets and record size as LayoutRecordFields gives them).  False on any
// breach; the data file then raises 8961.
bool CheckFieldDefinitions(const TFieldDefinition* defs, int count, std::uint16_t recordSize,
                           const FieldValueTextCheck& checkValueText = {});

// Where a field's value starts in a record image: after its null byte, or at
// the record id for an auto-increment field.
inline int FieldValueOffset(const TFieldDefinition& def) {
  return IsAutoIncField(def) ? kAutoIncFieldOffset : def.Offset + 1;
}
// Where one field's value lies in a record buffer, for a reader of the same
// fields of many records: found once (TDataCursor::FindFieldSlot), then read
// by ReadFieldSlot as the cursor's GetField reads it.
struct TFieldSlot {
  std::uint16_t Flag = 0;   // the blank flag's offset, when HasFlag
  std::uint16_t Value = 0;  // the value bytes' offset
  std::uint16_t Width = 0;  // the value bytes' count
  bool HasFlag = false;     // auto-increment values are never blank
};

// A field's value bytes (at most 255): in word-sized pieces, the last one
// overlapping the one before.  Left to itself the compiler copies a length
// it knows to be that small with a string instruction whose start-up costs
// more than the copy of a typical value.
inline void CopyValueBytes(void* to, const std::uint8_t* from, std::size_t n) {
  auto* d = static_cast<std::uint8_t*>(to);
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) std::memcpy(d + i, from + i, 8);
    std::memcpy(d + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(d, from, 4);
    std::memcpy(d + n - 4, from + n - 4, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) d[i] = from[i];
  }
}

// The value bytes of a slot into destination (when given); true when the
// field is blank.
inline bool ReadFieldSlot(const TFieldSlot& slot, const std::uint8_t* buffer, void* destination) {
  const bool blank = slot.HasFlag && buffer[slot.Flag] == 0;
  if (destination) CopyValueBytes(destination, buffer + slot.Value, slot.Width);
  return blank;
}

// Whether the field has a value in the record (auto-increment always has).
inline bool FieldHasValue(const std::uint8_t* record, const TFieldDefinition& def) {
  return IsAutoIncField(def) || record[def.Offset] != 0;
}

}  // namespace korvax
