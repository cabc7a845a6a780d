// The byte scrambler of encrypted tables.
//
// Every stored unit of an encrypted table (one definitions block, record,
// index header or page, blob header, block header or block's data) is
// scrambled from its own start with the table seed pair; the password and
// description characters of the data header use the header seed pair.  Byte i
// of a unit is XORed with ((k1 + i) mod 256) XOR ((k2 - i) mod 256).  A unit
// whose length is a multiple of 65,536 (only the low 16 bits of the length
// are looked at) stays plain: files written so rely on it.
#pragma once

#include <cstdint>

namespace korvax {

// The two fixed seed pairs; every reader and writer of table files uses these.
// Within each pair the seeds differ by an odd amount, so k1 + i never equals
// k2 - i and no byte of a scrambled unit is left as it was.
inline constexpr std::uint8_t kTableScrambleSeed1 = 0x5A;
inline constexpr std::uint8_t kTableScrambleSeed2 = 0xC3;
inline constexpr std::uint8_t kHeaderScrambleSeed1 = 0x3D;
inline constexpr std::uint8_t kHeaderScrambleSeed2 = 0x96;

// Scrambles length bytes in place before they are written.  A length of 0 or
// less does nothing.
void ScrambleBuffer(void* buffer, std::int32_t length, std::uint8_t k1, std::uint8_t k2);
// The same transformation after a read (it is its own inverse).
void UnscrambleBuffer(void* buffer, std::int32_t length, std::uint8_t k1, std::uint8_t k2);

}  // namespace korvax
