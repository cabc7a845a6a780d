// Key range scans and key stepping of a cursor's current index (the
// TDataCursor members are declared in data_cursor.h and defined in
// key_range_scan.cpp).
//
// A scan turns the range of keys from a low key L to a high key H (both in
// the index's order, compared by TDataCursor::CompareKeys over KeySize
// bytes) into the record numbers of a record bitmap, reading only the leaves
// between the two bounds.  A count gives the number of keys in such a range
// from the key counts of the node entries: one descent per bound.
//
// BuildScanKeys turns the constant of a comparison into L and H.  The
// constant arrives as the key segment of its field from byte 1 on (byte 0,
// the null byte, still 0); a test for null arrives as zeros.  '>' and '<'
// step the constant to the key just after (before) it; a constant with no
// such key (the largest or smallest value the field's key can hold) gives an
// empty range, as the comparison matches no record.
//
// Every descent stops after kMaxIndexDepth levels and every leaf walk after
// as many leaves as the index file has pages; a sibling that does not link
// back is a damaged chain.  All three are 8965, so that a damaged index can
// never make a scan hang.
#pragma once

#include <cstdint>

namespace korvax {

// Codes of TDataCursor::BuildScanKeys beyond the comparison codes 3 to 8,
// 41 (BETWEEN) and 42 (NOT BETWEEN) of the expression language.
enum ScanKeyCode : std::uint8_t {
  skNullKeys = 1,
  skNotNullKeys = 2,
};

// Restarts of one rebuild after which the cursor takes the table's read
// lock (no other process can then write), and after which it gives up
// (engine error 10249).
inline constexpr int kRestartsBeforeReadLock = 4;
inline constexpr int kMaxRebuildRestarts = 64;

}  // namespace korvax
