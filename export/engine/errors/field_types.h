// Engine field type codes and sub-types: the one-byte DataType and SubType of
// every field definition, record value, expression token and result column.
#pragma once

#include <cstdint>

namespace korvax {

enum FieldType : std::uint8_t {
  ftUnknown = 0,
  ftString = 1,      // declared size + 1 bytes, zero-terminated
  ftDate = 2,        // i32 day number, day 1 = 0001-01-01
  ftBlob = 3,        // u32 first block, u32 blob id
  ftBoolean = 4,     // 16-bit, 1 or 0
  ftSmallInt = 5,    // i16
  ftInteger = 6,     // i32 (sub-type 29: auto-increment)
  ftFloat = 7,       // double (sub-type 21: money)
  ftBCD = 8,         // 34-byte packed decimal; index keys carry 4 decimal places
  ftBytes = 9,       // raw bytes of the declared size
  ftTime = 10,       // i32 milliseconds since midnight
  ftTimeStamp = 11,  // double: day number * 86,400,000 + milliseconds
  ftWord = 12,       // u16
  ftUInt32 = 13,     // 4 bytes, not converted
  ftTenByte = 14,    // 10 bytes, not converted
  ftVarBytes = 15,   // as ftBytes
  ftLargeInt = 18,   // i64
};

enum FieldSubType : std::uint8_t {
  fstNone = 0,
  fstMoney = 21,        // with ftFloat
  fstMemo = 22,         // with ftBlob
  fstBinary = 23,       // with ftBlob
  fstFmtMemo = 24,      // with ftBlob
  fstOLE = 25,          // with ftBlob
  fstGraphic = 26,      // with ftBlob
  fstDBaseOLE = 27,     // with ftBlob
  fstTypedBinary = 28,  // with ftBlob
  fstAutoInc = 29,      // with ftInteger
  fstFixedChar = 31,    // with ftString
};

// Limits of a table's definitions.
inline constexpr int kMaxTableFields = 1024;
inline constexpr int kMaxBlobFields = 128;
// Largest declared size of a string (characters) or bytes field.
inline constexpr int kMaxDeclaredFieldSize = 250;
// Value bytes of a packed decimal in a record image, and in an index key
// (where it is a scaled 64-bit integer).
inline constexpr int kBCDPhysicalSize = 34;
inline constexpr int kBCDKeySize = 8;
// Precision byte the engine writes into packed decimals.
inline constexpr std::uint8_t kBCDPrecision = 32;

// String letter-case conversion of a field (TFieldDefinition::CharCase).
enum FieldCharCase : std::uint8_t {
  fccAsGiven = 0,
  fccLower = 1,
  fccUpper = 2,
};

}  // namespace korvax
