// Index keys of text columns in the "General" sort order of Jet 4.0 (LCID
// 1033, sort-order version 0; Access 2000-2007 call it "General", later
// versions "General - Legacy").  It is the only text sort order this layer
// can key; a text column of any other order makes its indexes unmaintainable.
//
// A key segment is 7F, the value bytes V and 00 for an ascending column (00
// alone for null), or 80, the inverted bytes of (V 00), then 00 for a
// descending one (FF alone for null).  V is built from the UTF-16 units of
// the value (at most the first 255, trailing spaces dropped): one pass sorts
// every unit into a class of the code table and collects the inline bytes,
// the extra codes (accents), the unprintable codes and the kana flags; the
// assembly joins them behind the inline bytes.  The rules and the code table
// reproduce the keys Access wrote in real files byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace jet {

// The column's sort-order field (column block @11, 4 bytes: LCID u16, 0, version).
constexpr uint32_t kGeneralSortOrder = 0x00000409;

// Appends the segment of a non-null text value given as UTF-16 units.
void AppendGeneralTextKey(const uint16_t* units, size_t count, bool ascending, std::vector<uint8_t>& key);

}  // namespace jet
