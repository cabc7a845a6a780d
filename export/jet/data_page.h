// Data pages (type 0x01), which also carry long values ("LVAL" pages) and
// usage-map rows.
//
//   @0 0x01  @1 0x01  @2 free_space u16  @4 owner u32 (TDEF page, or "LVAL")
//   @8 u32 0  @12 row count u16  @14 row offsets u16[count]
//
// Rows are packed down from the end of the page: row 0 ends at 4096 and row i
// ends where row i-1 starts.  An offset entry is the row start in its low 13
// bits plus flags: 0x8000|0x4000 deleted, 0x4000 alone an overflow pointer
// (the row's first 4 bytes point to a moved copy), 0x8000 alone the moved copy
// itself.  free_space is the gap between the offset table and the lowest row;
// deleted space is never counted as free.
#pragma once

#include <cstdint>
#include <vector>

#include "jet/page_file.h"

namespace jet {

constexpr uint8_t kPageData = 0x01;
constexpr uint8_t kPageTdef = 0x02;
constexpr uint8_t kPageIndexNode = 0x03;
constexpr uint8_t kPageIndexLeaf = 0x04;
constexpr uint8_t kPageMapBitmap = 0x05;

constexpr uint16_t kRowDeleted = 0xC000;
constexpr uint16_t kRowOverflow = 0x4000;
constexpr uint16_t kRowMovedCopy = 0x8000;
constexpr uint32_t kMaxRowsPerPage = 255;
constexpr uint32_t kMaxRowSize = 4060;
constexpr uint32_t kDataHeader = 14;
constexpr uint32_t kLvalTag = 0x4C41564C;  // "LVAL" read as a little-endian u32

struct RowSpan {
  uint32_t page = 0;
  uint16_t flags = 0;  // top bits of the offset entry
  uint32_t start = 0;  // within the page
  uint32_t end = 0;
  const uint8_t* data = nullptr;  // page start
  uint32_t size() const { return end - start; }
  const uint8_t* bytes() const { return data + start; }
};

// Checks the page's header and offset table (row count, offsets descending and
// inside the page); raises a corrupt-file Error otherwise.  Returns the row count.
uint32_t CheckDataPage(const PageFile& file, uint32_t page);

// One row by pointer; raises a corrupt-file Error on a bad page or slot.
RowSpan GetRow(const PageFile& file, uint32_t row_pointer);

// All rows of a checked data page, in slot order, with their flags.
std::vector<RowSpan> PageRows(const PageFile& file, uint32_t page);

// Bytes a new row of `size` bytes can still take on the page (0 when none).
uint32_t RoomOnPage(const PageFile& file, uint32_t page, uint32_t size);

// Puts a fresh data page header on `page`, a page fresh from AllocatePage
// (all zeros); owner = TDEF page or kLvalTag.
void InitDataPage(PageFile& file, uint32_t page, uint32_t owner);

// Adds a row below the lowest one; the caller has checked RoomOnPage.
// Returns its slot.
uint32_t AddRow(PageFile& file, uint32_t page, const uint8_t* data, uint32_t size);
// The same without the bytes: takes room for a row of `size` bytes and
// returns where they go, for the caller to write all of them (the room holds
// whatever the page had there).  Sets `slot` to the row's slot.
uint8_t* ReserveRow(PageFile& file, uint32_t page, uint32_t size, uint32_t& slot);
// ReserveRow where RoomOnPage answers room, nullptr (the page unchanged)
// where it answers none.
uint8_t* ReserveRowIfRoom(PageFile& file, uint32_t page, uint32_t size, uint32_t& slot);

// Sets the deleted flags on a row's offset entry.
void MarkRowDeleted(PageFile& file, uint32_t page, uint32_t row);

}  // namespace jet
