/*
 * Turns numbers into byte strings whose unsigned byte order equals their numeric order, and builds
 * and lists character sets. Signed integers get their sign bit flipped and doubles are adjusted by
 * sign; both then pass through PutBigEndian, which stores the most significant byte first. The
 * functions share no state, and the caller supplies a buffer of the full key width.
 */
#include "engine/library/key_encodings.h"

#include <cstring>

namespace korvax {

namespace {

void PutBigEndian(std::uint64_t value, int bytes, std::uint8_t* key) {
  for (int i = bytes - 1; i >= 0; --i) {
    key[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

}  // namespace

void EncodeIntegerKey(std::int32_t value, std::uint8_t* key) {
  PutBigEndian(static_cast<std::uint32_t>(value) ^ 0x80000000u, 4, key);
}

void EncodeSmallIntKey(std::int16_t value, std::uint8_t* key) {
  PutBigEndian(static_cast<std::uint16_t>(value) ^ 0x8000u, 2, key);
}

void EncodeWordKey(std::uint16_t value, std::uint8_t* key) { PutBigEndian(value, 2, key); }

void EncodeLargeIntKey(std::int64_t value, std::uint8_t* key) {
  PutBigEndian(static_cast<std::uint64_t>(value) ^ 0x8000000000000000ULL, 8, key);
}

void EncodeInt64KeyAlt(std::int64_t value, std::uint8_t* key) { EncodeLargeIntKey(value, key); }

void EncodeFloatKey(double value, std::uint8_t* key) {
  std::uint64_t bits;
  if (value >= 0) {
    value = value == 0 ? 0.0 : value;  // -0.0 and +0.0 share one image
    std::memcpy(&bits, &value, 8);
    bits |= 0x8000000000000000ULL;
  } else {
    // Among negatives a larger magnitude means larger raw bits, so inverting them reverses that
    // order and also clears the sign bit, which places them below the positives: -1.0 (BF F0 00
    // ..) becomes 40 0F FF .., while 1.0 becomes BF F0 00 ...
    std::memcpy(&bits, &value, 8);
    bits = ~bits;
  }
  PutBigEndian(bits, 8, key);
}

void InvertBytes(std::uint8_t* buffer, int count) {
  if (count < 1 || count > 255) return;
  for (int i = 0; i < count; ++i) buffer[i] = static_cast<std::uint8_t>(255 - buffer[i]);
}

// Subtracting as unsigned avoids signed overflow; -2147483648 comes back unchanged.
std::int32_t NegateInteger(std::int32_t value) {
  return static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(value));
}

TCharSet DefaultSpaceChars() {
  TCharSet set{};
  for (int c = 1; c <= 32; ++c) CharSetInclude(set, static_cast<std::uint8_t>(c));
  for (int c = 33; c <= 255; ++c) {
    if (IsDelimiterChar(static_cast<std::uint8_t>(c))) CharSetInclude(set, static_cast<std::uint8_t>(c));
  }
  return set;
}

TCharSet DefaultIncludeChars() {
  TCharSet set{};
  for (int c = 33; c <= 255; ++c) {
    if (IsIdentChar(static_cast<std::uint8_t>(c))) CharSetInclude(set, static_cast<std::uint8_t>(c));
  }
  return set;
}

std::string CharSetToString(const TCharSet& set) {
  std::string text;
  // The counter is an int because a byte would wrap from 255 to 0 and never end the loop.
  for (int c = 1; c <= 255; ++c) {
    if (CharSetContains(set, static_cast<std::uint8_t>(c))) text.push_back(static_cast<char>(c));
  }
  return text;
}

TCharSet StringToCharSet(std::string_view text) {
  TCharSet set{};
  for (char c : text) CharSetInclude(set, static_cast<std::uint8_t>(c));
  return set;
}

}  // namespace korvax
