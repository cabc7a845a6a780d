/*
 * Turns the raw bytes of a table's definition pages into a TableDef, and writes single changes
 * back to those pages. ReadTableDef joins the page chain into one buffer, then walks it front to
 * back with a running offset, so each section must be consumed in stored order for the next to be
 * found. DefReader checks each read against the definition's length. The page list and block
 * offsets kept in the result let PatchTableDef map a definition offset back to a page later.
 */
#include "jet/table_def.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "jet/bytes.h"
#include "jet/data_page.h"
#include "jet/jet_error.h"
#include "jet/text.h"

namespace jet {
namespace {

constexpr uint32_t kTdefHead = 8;
constexpr uint32_t kColumnBlock = 25;
constexpr uint32_t kRealIndexCounter = 12;
constexpr uint32_t kRealIndexBlock = 52;
constexpr uint32_t kLogicalIndexBlock = 28;
constexpr uint32_t kMaxColumns = 255;
constexpr uint32_t kMaxIndexes = 64;

// Bounded reader over the joined definition bytes.
class DefReader {
 public:
  DefReader(const std::vector<uint8_t>& bytes, uint32_t limit) : b_(bytes), limit_(limit) {}
  void Need(uint32_t off, uint32_t n) const {
    // The sum is taken in 64 bits so that an offset near the 32-bit maximum, which damaged input
    // could yield, cannot wrap round and pass.
    if (uint64_t(off) + n > limit_) ThrowCorrupt("table definition is truncated");
  }
  uint8_t U8(uint32_t off) const {
    Need(off, 1);
    return b_[off];
  }
  uint16_t U16(uint32_t off) const {
    Need(off, 2);
    return Get16(&b_[off]);
  }
  uint32_t U32(uint32_t off) const {
    Need(off, 4);
    return Get32(&b_[off]);
  }
  // Moves `off` past the name, so successive calls walk a list of names. The length counts bytes,
  // so it must be even, and 128 allows 64 UCS-2 units.
  std::string Name(uint32_t& off) const {
    uint32_t len = U16(off);
    Need(off + 2, len);
    if (len == 0 || len > 128 || len % 2) ThrowCorrupt("bad name in table definition");
    std::string s = Ucs2ToUtf8(&b_[off + 2], len);
    off += 2 + len;
    return s;
  }

 private:
  // A reference, not a copy: the joined bytes must outlive the reader.
  const std::vector<uint8_t>& b_;
  uint32_t limit_;
};

// Folds A-Z only. Bytes of multi-byte UTF-8 characters lie outside that range and have to match
// exactly.
bool AsciiIEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// The pointer leads into `columns`, so it is invalid once that vector is changed or destroyed.
const Column* TableDef::FindColumn(const std::string& utf8_name) const {
  for (const Column& c : columns)
    if (AsciiIEquals(c.name, utf8_name)) return &c;
  return nullptr;
}

uint32_t FixedSize(const Column& c) {
  switch (c.type) {
    case kTypeBoolean: return 0;
    case kTypeByte: return 1;
    case kTypeInteger: return 2;
    case kTypeLong: case kTypeSingle: return 4;
    case kTypeCurrency: case kTypeDouble: case kTypeDate: return 8;
    case kTypeGuid: return 16;
    case kTypeNumeric: return 17;
    default: return c.length;
  }
}

TableDef ReadTableDef(const PageFile& file, uint32_t tdef_page) {
  TableDef def;
  def.tdef_page = tdef_page;
  if (tdef_page == 0) ThrowCorrupt("a table names page 0 as its definition");
  std::vector<uint8_t> bytes;
  std::set<uint32_t> seen;
  uint32_t page = tdef_page;
  // The first page is kept whole and later ones lose their repeated head, so offsets in `bytes`
  // run on without gaps. A next-page number of 0 ends the chain; the set stops loops and the cap
  // stops overlong chains.
  while (page != 0) {
    if (!seen.insert(page).second) ThrowCorrupt("table definition pages form a loop");
    const uint8_t* p = file.Page(page);
    if (p[0] != kPageTdef) ThrowCorrupt("page " + std::to_string(page) + " is not a table definition");
    def.pages.push_back(page);
    if (bytes.empty())
      bytes.insert(bytes.end(), p, p + kPageSize);
    else
      bytes.insert(bytes.end(), p + kTdefHead, p + kPageSize);
    page = Get32(p + 4);
    if (def.pages.size() > 64) ThrowCorrupt("table definition too long");
  }
  // Read before the bounded reader exists; the loop has run at least once here, so a full page is
  // present.
  uint32_t tdef_len = Get32(&bytes[8]);
  // tdef_len counts from @8 on the first page in some files and includes the
  // head in others; either way it must fit in the chain.
  uint32_t limit = std::min<uint64_t>(bytes.size(), uint64_t(tdef_len) + kTdefHead);
  DefReader r(bytes, limit);
  def.row_count = r.U32(16);
  def.last_autonumber = r.U32(20);
  def.table_type = r.U8(40);
  def.max_cols = r.U16(41);
  def.var_cols = r.U16(43);
  uint32_t num_cols = r.U16(45);
  uint32_t logical = r.U32(47);
  uint32_t real = r.U32(51);
  def.owned_map = r.U32(55);
  def.free_map = r.U32(59);
  if (num_cols > kMaxColumns || def.max_cols > kMaxColumns || num_cols > def.max_cols || logical > kMaxIndexes ||
      real > kMaxIndexes)
    ThrowCorrupt("bad column or index count in table definition");
  uint32_t off = 63;
  std::vector<uint32_t> counters;
  // Only the offsets are kept. The index blocks come after the columns and names, and counter i
  // belongs to block i.
  for (uint32_t i = 0; i < real; ++i, off += kRealIndexCounter) {
    r.Need(off, kRealIndexCounter);
    counters.push_back(off);
  }
  std::set<uint16_t> col_nums;
  for (uint32_t i = 0; i < num_cols; ++i, off += kColumnBlock) {
    r.Need(off, kColumnBlock);
    Column c;
    c.type = r.U8(off);
    c.col_num = r.U16(off + 5);
    c.var_index = r.U16(off + 7);
    c.sort_order = r.U16(off + 11);
    c.sort_field = r.U32(off + 11);
    c.flags = r.U8(off + 15);
    c.ext_flags = r.U8(off + 16);
    c.fixed_offset = r.U16(off + 21);
    c.length = r.U16(off + 23);
    // Column numbers may have gaps left by deleted columns, but each must be unique and below
    // max_cols, which sizes the null mask.
    if (c.col_num >= def.max_cols || !col_nums.insert(c.col_num).second)
      ThrowCorrupt("bad column number in table definition");
    if (!c.fixed() && c.var_index >= def.max_cols) ThrowCorrupt("bad variable column index");
    if (c.fixed() && uint32_t(c.fixed_offset) + FixedSize(c) > kMaxRowSize)
      ThrowCorrupt("bad fixed column offset");
    def.columns.push_back(c);
  }
  // Names carry no column number and match the blocks by position alone, so they must be read
  // before the sort.
  for (Column& c : def.columns) c.name = r.Name(off);
  // System tables list their column blocks by name; rows and callers work in
  // column-number order.
  std::stable_sort(def.columns.begin(), def.columns.end(),
                   [](const Column& a, const Column& b) { return a.col_num < b.col_num; });
  for (uint32_t i = 0; i < real; ++i, off += kRealIndexBlock) {
    r.Need(off, kRealIndexBlock);
    RealIndex ix;
    ix.block_offset = off;
    ix.counter_offset = counters[i];
    // Ten 3-byte entries fill @4 to @33, just up to the owned map at @34. 0xFFFF marks an unused
    // entry.
    for (int k = 0; k < 10; ++k) {
      uint16_t cn = r.U16(off + 4 + 3 * k);
      if (cn == 0xFFFF) continue;
      ix.columns.push_back({cn, r.U8(off + 6 + 3 * k) == 0x01});
      bool found = false;
      for (const Column& c : def.columns) found |= c.col_num == cn;
      if (!found) ThrowCorrupt("index names a missing column");
    }
    ix.owned_map = r.U32(off + 34);
    ix.root_page = r.U32(off + 38);
    ix.flags = r.U8(off + 46);
    ix.unique = ix.flags & 0x01;
    def.real_indexes.push_back(ix);
  }
  for (uint32_t i = 0; i < logical; ++i, off += kLogicalIndexBlock) {
    r.Need(off, kLogicalIndexBlock);
    LogicalIndex li;
    li.number = r.U32(off + 4);
    li.real_index = r.U32(off + 8);
    li.related_tdef = r.U32(off + 17);
    li.type = r.U8(off + 23);
    // 0xFFFFFFFF is accepted as "no real index"; the `< real` test below then keeps it from being
    // used as a subscript.
    if (li.real_index >= real && li.real_index != 0xFFFFFFFF) ThrowCorrupt("logical index names a missing index");
    def.logical_indexes.push_back(li);
  }
  for (LogicalIndex& li : def.logical_indexes) {
    li.name = r.Name(off);
    if (li.type == 1 && li.real_index < real) {
      def.real_indexes[li.real_index].unique = true;
      def.real_indexes[li.real_index].primary_key = true;
    }
  }
  // The list may end at the 0xFFFF mark or at the definition's limit. Entries for a column that is
  // absent or not memo/OLE are passed over.
  while (off + 2 <= limit && r.U16(off) != 0xFFFF) {
    r.Need(off, 10);
    uint16_t cn = r.U16(off);
    for (Column& c : def.columns)
      if (c.col_num == cn && c.long_value()) {
        c.lv_owned_map = r.U32(off + 2);
        c.lv_free_map = r.U32(off + 6);
      }
    off += 10;
  }
  return def;
}

// Works byte by byte, so a value that straddles two pages is split correctly. Offset kPageSize
// lands on byte 8 of the second page, and each further kPageSize - 8 bytes start another page.
// `def` supplies only the page list; its own fields keep the values read earlier.
void PatchTableDef(PageFile& file, const TableDef& def, uint32_t offset, const uint8_t* data, uint32_t size) {
  for (uint32_t i = 0; i < size; ++i) {
    uint32_t off = offset + i;
    uint32_t idx = 0, in_page = off;
    if (off >= kPageSize) {
      idx = 1 + (off - kPageSize) / (kPageSize - kTdefHead);
      in_page = kTdefHead + (off - kPageSize) % (kPageSize - kTdefHead);
    }
    if (idx >= def.pages.size()) ThrowCorrupt("table definition offset out of range");
    file.MutablePage(def.pages[idx])[in_page] = data[i];
  }
}

void PatchTableDef32(PageFile& file, const TableDef& def, uint32_t offset, uint32_t value) {
  uint8_t b[4];
  Put32(b, value);
  PatchTableDef(file, def, offset, b, 4);
}

}  // namespace jet
