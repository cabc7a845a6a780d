// Usage maps: which pages a table, an index or a long-value column owns (or
// has room on).  A map is a row on a data page, named by a row pointer.
//
//   type 0 (inline):    @0 0x00, @1 start page u32, bitmap from @5; bit k
//                       (LSB first) stands for page start+k.
//   type 1 (reference): @0 0x01, then u32 numbers of bitmap pages (0 = none);
//                       a bitmap page (type 0x05) has a 4-byte header and a
//                       4092-byte bitmap, and the i-th reference covers pages
//                       i*32736 .. (i+1)*32736-1.
//
// An inline map that must take a page outside its window first slides the
// window (when every set bit still fits) and otherwise turns into a reference
// map in the same row.
#pragma once

#include <cstdint>
#include <vector>

#include "jet/page_file.h"

namespace jet {

constexpr uint32_t kPagesPerBitmapPage = (kPageSize - 4) * 8;

// Pages whose bit is set, ascending; pages past the end of the file are left
// out.  Raises a corrupt-file Error on a bad map row or type.
std::vector<uint32_t> MapPages(const PageFile& file, uint32_t map_pointer);

bool MapHas(const PageFile& file, uint32_t map_pointer, uint32_t page);

// The first page at or past the end of the file whose bit is set; 0 when
// there is none.  Such a bit is damage (a truncated file): the next page
// appended would be taken as the map's already.
uint32_t MapPageBeyondEnd(const PageFile& file, uint32_t map_pointer);

// Sets or clears one page's bit, sliding or converting the map as needed
// (conversion may allocate bitmap pages).
void MapSet(PageFile& file, uint32_t map_pointer, uint32_t page, bool on);

}  // namespace jet
