/*
 * Reads and edits sets of page numbers stored as bits. Each public function first resolves the
 * pointer through MapRow, then branches on the row's type byte: an inline map is handled inside
 * the row, a reference map through the bitmap pages it names. The three queries work on read-only
 * page pointers, while MapSet takes writable ones from MutablePage just before it stores.
 * CollectBits and WriteInline are inverses, and MapSet uses the pair to move an inline window.
 */
#include "jet/usage_map.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "jet/bytes.h"
#include "jet/data_page.h"
#include "jet/jet_error.h"

namespace jet {
namespace {

// Five bytes are the type byte plus one u32, so callers may read the u32 at @1 and compute size()
// - 5 without underflow.
RowSpan MapRow(const PageFile& file, uint32_t map_pointer) {
  RowSpan row = GetRow(file, map_pointer);
  if (row.flags & kRowOverflow) ThrowCorrupt("usage map row is deleted");
  if (row.size() < 5) ThrowCorrupt("usage map row too short");
  if (row.bytes()[0] > 1) ThrowCorrupt("unknown usage map type " + std::to_string(row.bytes()[0]));
  return row;
}

// The sum is 64-bit so that a start page near the top of the u32 range cannot wrap to a low page
// number. With base 100, bit 3 of byte 2 gives 100 + 16 + 3 = 119.
void CollectBits(const uint8_t* bitmap, uint32_t bytes, uint64_t base, uint32_t limit,
                 std::vector<uint32_t>& out) {
  for (uint32_t i = 0; i < bytes; ++i) {
    if (!bitmap[i]) continue;
    for (int b = 0; b < 8; ++b)
      if (bitmap[i] & (1u << b)) {
        uint64_t page = base + uint64_t(i) * 8 + b;
        if (page < limit) out.push_back(uint32_t(page));
      }
  }
}

// Every page must lie in start .. start + (len - 5) * 8 - 1, or the write leaves the row. The type
// byte is not touched, so the row must already be inline.
void WriteInline(uint8_t* row, uint32_t len, uint32_t start, const std::vector<uint32_t>& pages) {
  Put32(row + 1, start);
  std::memset(row + 5, 0, len - 5);
  for (uint32_t p : pages) {
    uint32_t bit = p - start;
    row[5 + bit / 8] |= uint8_t(1u << (bit % 8));
  }
}

}  // namespace

std::vector<uint32_t> MapPages(const PageFile& file, uint32_t map_pointer) {
  RowSpan row = MapRow(file, map_pointer);
  const uint8_t* r = row.bytes();
  std::vector<uint32_t> out;
  if (r[0] == 0) {
    CollectBits(r + 5, row.size() - 5, Get32(r + 1), file.PageCount(), out);
    return out;
  }
  // Bytes left over after the last whole reference are ignored.
  uint32_t refs = (row.size() - 1) / 4;
  for (uint32_t i = 0; i < refs; ++i) {
    uint32_t bm = Get32(r + 1 + 4 * i);
    if (bm == 0) continue;
    const uint8_t* p = file.Page(bm);
    if (p[0] != kPageMapBitmap) ThrowCorrupt("usage map page " + std::to_string(bm) + " has the wrong type");
    CollectBits(p + 4, kPageSize - 4, uint64_t(i) * kPagesPerBitmapPage, file.PageCount(), out);
  }
  std::sort(out.begin(), out.end());
  return out;
}

uint32_t MapPageBeyondEnd(const PageFile& file, uint32_t map_pointer) {
  RowSpan row = MapRow(file, map_pointer);
  const uint8_t* r = row.bytes();
  const uint64_t end = file.PageCount();
  auto first_at_or_past = [&](const uint8_t* bitmap, uint32_t bytes, uint64_t base) -> uint32_t {
    for (uint32_t i = 0; i < bytes; ++i) {
      // Skips a byte whose eight pages all exist. With base 0 and end 20, byte 1 (pages 8 to 15)
      // is skipped, and byte 2 (16 to 23) is tested bit by bit from page 20 on.
      if (!bitmap[i] || base + uint64_t(i) * 8 + 8 <= end) continue;
      for (int b = 0; b < 8; ++b) {
        uint64_t page = base + uint64_t(i) * 8 + b;
        // Clamped because a plain cast could wrap to 0, which means "none".
        if ((bitmap[i] & (1u << b)) && page >= end) return page > UINT32_MAX ? UINT32_MAX : uint32_t(page);
      }
    }
    return 0;
  };
  if (r[0] == 0) return first_at_or_past(r + 5, row.size() - 5, Get32(r + 1));
  uint32_t refs = (row.size() - 1) / 4;
  for (uint32_t i = 0; i < refs; ++i) {
    uint32_t bm = Get32(r + 1 + 4 * i);
    if (bm == 0) continue;
    const uint8_t* p = file.Page(bm);
    if (p[0] != kPageMapBitmap) ThrowCorrupt("usage map page " + std::to_string(bm) + " has the wrong type");
    if (uint32_t page = first_at_or_past(p + 4, kPageSize - 4, uint64_t(i) * kPagesPerBitmapPage)) return page;
  }
  return 0;
}

bool MapHas(const PageFile& file, uint32_t map_pointer, uint32_t page) {
  RowSpan row = MapRow(file, map_pointer);
  const uint8_t* r = row.bytes();
  if (r[0] == 0) {
    uint32_t start = Get32(r + 1);
    // The first test keeps page - start from wrapping below zero.
    if (page < start || page - start >= (row.size() - 5) * 8) return false;
    uint32_t bit = page - start;
    return r[5 + bit / 8] & (1u << (bit % 8));
  }
  uint32_t slot = page / kPagesPerBitmapPage;
  // The slot's four bytes must end within the row: in 69 bytes slot 16 ends at 69 and fits, slot
  // 17 does not.
  if (1 + 4 * (slot + 1) > row.size()) return false;
  uint32_t bm = Get32(r + 1 + 4 * slot);
  if (bm == 0) return false;
  const uint8_t* p = file.Page(bm);
  if (p[0] != kPageMapBitmap) ThrowCorrupt("usage map page has the wrong type");
  uint32_t bit = page % kPagesPerBitmapPage;
  return p[4 + bit / 8] & (1u << (bit % 8));
}

void MapSet(PageFile& file, uint32_t map_pointer, uint32_t page, bool on) {
  RowSpan row = MapRow(file, map_pointer);
  uint32_t len = row.size();
  uint32_t row_page = row.page, row_start = row.start;
  const uint8_t* r = row.bytes();
  if (r[0] == 0) {
    uint32_t start = Get32(r + 1);
    uint32_t bits = (len - 5) * 8;
    if (page >= start && page - start < bits) {
      uint8_t* w = file.MutablePage(row_page) + row_start;
      uint32_t bit = page - start;
      if (on)
        w[5 + bit / 8] |= uint8_t(1u << (bit % 8));
      else
        w[5 + bit / 8] &= uint8_t(~(1u << (bit % 8)));
      return;
    }
    // A page outside the window has no bit, so there is nothing to clear.
    if (!on) return;
    std::vector<uint32_t> pages;
    // The file's page count is not the limit here, so bits past its end survive the rewrite.
    CollectBits(r + 5, len - 5, start, UINT32_MAX, pages);
    pages.push_back(page);
    std::sort(pages.begin(), pages.end());
    // A 69-byte row has 512 bits: pages 1000 and 1511 fit together, 1000 and 1512 do not.
    if (bits > 0 && pages.back() - pages.front() < bits) {
      WriteInline(file.MutablePage(row_page) + row_start, len, pages.front(), pages);
      return;
    }
    // Promote to a reference map in the same row.
    uint32_t refs = (len - 1) / 4;
    // Checked before anything is allocated or written, so this error leaves the map as it was.
    if (pages.back() / kPagesPerBitmapPage >= refs)
      throw Error(kErrUnsupported, "The usage map cannot cover page " + std::to_string(page) + ".");
    std::vector<uint32_t> bitmap_pages(refs, 0);
    for (uint32_t p : pages) {
      uint32_t slot = p / kPagesPerBitmapPage;
      if (bitmap_pages[slot] == 0) {
        // Allocated on the first page that falls in the slot; slots without pages keep reference
        // 0.
        bitmap_pages[slot] = file.AllocatePage();
        uint8_t* b = file.MutablePage(bitmap_pages[slot]);
        b[0] = kPageMapBitmap;
        b[1] = 0x01;
      }
      uint32_t bit = p % kPagesPerBitmapPage;
      file.MutablePage(bitmap_pages[slot])[4 + bit / 8] |= uint8_t(1u << (bit % 8));
    }
    // The row is rewritten last, so a failed allocation above leaves the inline map in place.
    uint8_t* w = file.MutablePage(row_page) + row_start;
    std::memset(w, 0, len);
    w[0] = 0x01;
    for (uint32_t i = 0; i < refs; ++i) Put32(w + 1 + 4 * i, bitmap_pages[i]);
    return;
  }
  uint32_t refs = (len - 1) / 4;
  uint32_t slot = page / kPagesPerBitmapPage;
  if (slot >= refs) {
    if (!on) return;
    throw Error(kErrUnsupported, "The usage map cannot cover page " + std::to_string(page) + ".");
  }
  uint32_t bm = Get32(r + 1 + 4 * slot);
  if (bm == 0) {
    if (!on) return;
    bm = file.AllocatePage();
    uint8_t* b = file.MutablePage(bm);
    b[0] = kPageMapBitmap;
    b[1] = 0x01;
    Put32(file.MutablePage(row_page) + row_start + 1 + 4 * slot, bm);
  } else if (file.Page(bm)[0] != kPageMapBitmap) {
    ThrowCorrupt("usage map page has the wrong type");
  }
  uint32_t bit = page % kPagesPerBitmapPage;
  // Clearing the last bit keeps the bitmap page and its reference.
  uint8_t* b = file.MutablePage(bm);
  if (on)
    b[4 + bit / 8] |= uint8_t(1u << (bit % 8));
  else
    b[4 + bit / 8] &= uint8_t(~(1u << (bit % 8)));
}

}  // namespace jet

