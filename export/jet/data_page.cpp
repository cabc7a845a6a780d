#include "jet/data_page.h"

#include <cstring>
#include <string>

#include "jet/bytes.h"
#include "jet/jet_error.h"

namespace jet {

uint32_t CheckDataPage(const PageFile& file, uint32_t page) {
  const uint8_t* p = file.Page(page);
  if (p[0] != kPageData) ThrowCorrupt("page " + std::to_string(page) + " is not a data page");
  uint32_t rows = Get16(p + 12);
  if (rows > kMaxRowsPerPage || kDataHeader + 2 * rows > kPageSize)
    ThrowCorrupt("bad row count on page " + std::to_string(page));
  uint32_t end = kPageSize;
  uint32_t table_end = kDataHeader + 2 * rows;
  for (uint32_t i = 0; i < rows; ++i) {
    uint32_t start = Get16(p + kDataHeader + 2 * i) & 0x1FFF;
    // An offset of 0 cannot be a row start; everything else must lie between
    // the offset table and the end of the previous row.
    if (start < table_end || start > end)
      ThrowCorrupt("bad row offset on page " + std::to_string(page));
    end = start;
  }
  return rows;
}

std::vector<RowSpan> PageRows(const PageFile& file, uint32_t page) {
  uint32_t rows = CheckDataPage(file, page);
  const uint8_t* p = file.Page(page);
  std::vector<RowSpan> out(rows);
  uint32_t end = kPageSize;
  for (uint32_t i = 0; i < rows; ++i) {
    uint16_t entry = Get16(p + kDataHeader + 2 * i);
    out[i] = RowSpan{page, uint16_t(entry & 0xE000), uint32_t(entry & 0x1FFF), end, p};
    end = entry & 0x1FFF;
  }
  return out;
}

RowSpan GetRow(const PageFile& file, uint32_t row_pointer) {
  uint32_t page = PointerPage(row_pointer), row = PointerRow(row_pointer);
  uint32_t rows = CheckDataPage(file, page);
  if (row >= rows) ThrowCorrupt("row " + std::to_string(row) + " missing on page " + std::to_string(page));
  const uint8_t* p = file.Page(page);
  uint32_t end = row == 0 ? kPageSize : (Get16(p + kDataHeader + 2 * (row - 1)) & 0x1FFF);
  uint16_t entry = Get16(p + kDataHeader + 2 * row);
  return RowSpan{page, uint16_t(entry & 0xE000), uint32_t(entry & 0x1FFF), end, p};
}

namespace {

// The row count of a page rows are appended to, and the start of its last
// row: only these are read to append, so only these are checked (a page
// filled row by row this way has every other row in order already).
uint32_t AppendableRows(const PageFile& file, uint32_t page, uint32_t& lowest) {
  const uint8_t* p = file.Page(page);
  if (p[0] != kPageData) ThrowCorrupt("page " + std::to_string(page) + " is not a data page");
  uint32_t rows = Get16(p + 12);
  if (rows > kMaxRowsPerPage || kDataHeader + 2 * rows > kPageSize)
    ThrowCorrupt("bad row count on page " + std::to_string(page));
  lowest = kPageSize;
  if (rows > 0) {
    lowest = Get16(p + kDataHeader + 2 * (rows - 1)) & 0x1FFF;
    if (lowest < kDataHeader + 2 * rows) ThrowCorrupt("bad row offset on page " + std::to_string(page));
  }
  return rows;
}

}  // namespace

uint32_t RoomOnPage(const PageFile& file, uint32_t page, uint32_t size) {
  uint32_t lowest;
  uint32_t rows = AppendableRows(file, page, lowest);
  if (rows >= kMaxRowsPerPage) return 0;
  uint32_t table_end = kDataHeader + 2 * (rows + 1);
  if (lowest < table_end) return 0;
  uint32_t gap = lowest - table_end;
  return gap >= size ? gap : 0;
}

void InitDataPage(PageFile& file, uint32_t page, uint32_t owner) {
  uint8_t* p = file.MutablePage(page);
  std::memset(p, 0, kDataHeader);  // the rest of a fresh page is zeros already
  p[0] = kPageData;
  p[1] = 0x01;
  Put16(p + 2, kPageSize - kDataHeader);
  Put32(p + 4, owner);
}

namespace {

// Takes the room of a row of `size` bytes below the lowest row, which the
// caller has checked is there.
uint8_t* TakeRoom(PageFile& file, uint32_t page, uint32_t rows, uint32_t lowest, uint32_t size, uint32_t& slot) {
  uint8_t* p = file.MutablePage(page);
  uint32_t start = lowest - size;
  Put16(p + kDataHeader + 2 * rows, start);
  Put16(p + 12, rows + 1);
  Put16(p + 2, start - (kDataHeader + 2 * (rows + 1)));
  slot = rows;
  return p + start;
}

}  // namespace

uint8_t* ReserveRow(PageFile& file, uint32_t page, uint32_t size, uint32_t& slot) {
  uint32_t lowest;
  uint32_t rows = AppendableRows(file, page, lowest);
  if (rows >= kMaxRowsPerPage || uint64_t(kDataHeader) + 2 * (rows + 1) + size > lowest)
    ThrowCorrupt("no room for a row on page " + std::to_string(page));
  return TakeRoom(file, page, rows, lowest, size, slot);
}

uint8_t* ReserveRowIfRoom(PageFile& file, uint32_t page, uint32_t size, uint32_t& slot) {
  uint32_t lowest;
  uint32_t rows = AppendableRows(file, page, lowest);
  // RoomOnPage's answer.
  if (rows >= kMaxRowsPerPage) return nullptr;
  uint32_t table_end = kDataHeader + 2 * (rows + 1);
  if (lowest < table_end) return nullptr;
  uint32_t gap = lowest - table_end;
  if (gap < size || gap == 0) return nullptr;
  return TakeRoom(file, page, rows, lowest, size, slot);
}

uint32_t AddRow(PageFile& file, uint32_t page, const uint8_t* data, uint32_t size) {
  uint32_t slot;
  uint8_t* at = ReserveRow(file, page, size, slot);
  if (size) std::memcpy(at, data, size);
  return slot;
}

void MarkRowDeleted(PageFile& file, uint32_t page, uint32_t row) {
  uint32_t rows = CheckDataPage(file, page);
  if (row >= rows) ThrowCorrupt("row missing on page " + std::to_string(page));
  uint8_t* p = file.MutablePage(page);
  uint16_t entry = Get16(p + kDataHeader + 2 * row);
  Put16(p + kDataHeader + 2 * row, entry | kRowDeleted);
}

}  // namespace jet
