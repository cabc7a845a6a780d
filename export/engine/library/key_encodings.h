// Order-preserving key images of numbers, the character classes of names and
// delimiters, and 256-bit character sets.
//
// Key images compare correctly as unsigned bytes from the first byte on, so
// one memory compare orders keys of several fields:
//   i16 / i32 / i64   big-endian with the top bit inverted
//                     (0 -> 80 00 00 00, -1 -> 7F FF FF FF)
//   u16               big-endian
//   double            0 or more (also -0.0): big-endian with the top bit set;
//                     otherwise (negatives, NaN) all bytes inverted
// A BCD value's key is EncodeInt64KeyAlt of its money value.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvax {

void EncodeIntegerKey(std::int32_t value, std::uint8_t* key);    // 4 bytes
void EncodeSmallIntKey(std::int16_t value, std::uint8_t* key);   // 2 bytes
void EncodeWordKey(std::uint16_t value, std::uint8_t* key);      // 2 bytes
void EncodeLargeIntKey(std::int64_t value, std::uint8_t* key);   // 8 bytes
void EncodeInt64KeyAlt(std::int64_t value, std::uint8_t* key);   // 8 bytes, as above
void EncodeFloatKey(double value, std::uint8_t* key);            // 8 bytes

// Each of count bytes b becomes 255 - b (a descending key segment).  Counts
// outside 1 .. 255 do nothing.
void InvertBytes(std::uint8_t* buffer, int count);
std::int32_t NegateInteger(std::int32_t value);  // wraps for the minimum

// Character classes of the lexer and the name checks.
inline bool IsIdentStartChar(std::uint8_t c) {
  return (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || (c >= 128 && c <= 254);
}
inline bool IsDigitChar(std::uint8_t c) { return c >= '0' && c <= '9'; }
inline bool IsIdentChar(std::uint8_t c) { return IsIdentStartChar(c) || IsDigitChar(c); }
// '*' '+' ',' '-' '.' '/'  ':' ';' '<' '=' '>'  '\'  '`'
inline bool IsDelimiterChar(std::uint8_t c) {
  return (c >= 42 && c <= 47) || (c >= 58 && c <= 62) || c == 92 || c == 96;
}

// A set of byte values: bit c of the 32 bytes, least significant bit first in
// each byte (the layout kept in index files).
using TCharSet = std::array<std::uint8_t, 32>;

inline bool CharSetContains(const TCharSet& set, std::uint8_t c) {
  return (set[c >> 3] >> (c & 7)) & 1u;
}
inline void CharSetInclude(TCharSet& set, std::uint8_t c) {
  set[c >> 3] = static_cast<std::uint8_t>(set[c >> 3] | (1u << (c & 7)));
}

// Codes 1 to 32 and the delimiters among 33 to 255.
TCharSet DefaultSpaceChars();
// The identifier characters among 33 to 255 (letters, digits, '_', 128..254).
TCharSet DefaultIncludeChars();
// The members from code 1 to 255 in ascending order (code 0 never).
std::string CharSetToString(const TCharSet& set);
// A set holding exactly the characters of text.
TCharSet StringToCharSet(std::string_view text);

}  // namespace korvax
