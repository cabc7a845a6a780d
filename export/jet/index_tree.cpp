/*
 * Reads, walks and rewrites the tree pages of table indexes, and turns row values into keys whose
 * plain byte order is the index order. For a rebuild, keys from AppendIndexKey go into an
 * EntryList, which must be sorted before BuildIndex packs it into leaves and then parent levels up
 * to the root. The root keeps its page number throughout, because ResetIndex and BuildIndex
 * rewrite that page in place; the other pages are reused or leave the index's usage map. Changes
 * are made to PageFile's pages in memory and reach the disk with its Flush.
 */
#include "jet/index_tree.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "jet/bytes.h"
#include "jet/data_page.h"
#include "jet/jet_error.h"
#include "jet/text.h"
#include "jet/text_key.h"
#include "jet/usage_map.h"

namespace jet {
namespace {

// 4096 - 480 = 3616 bytes of entries per page.
constexpr uint32_t kEntryRoom = kPageSize - kIndexEntriesAt;
constexpr uint32_t kMaxTreePages = 1u << 20;

// Reads n bytes, most significant first: 00 01 2C gives 300. With n above 4 the leading bytes
// would be shifted out.
uint32_t BigEndian(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Appends the low n bytes of v, so 300 with n = 3 becomes 00 01 2C; higher bytes are dropped
// silently.
void PutBigEndian(std::vector<uint8_t>& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

using Entries = std::vector<std::span<const uint8_t>, HugePageAllocator<std::span<const uint8_t>>>;

// Replaces the whole page, so links and tail must be passed in again, and the prefix length
// becomes 0: entries are stored in full. The caller must keep the total size within kEntryRoom, as
// nothing is checked here. Two 9-byte entries set bitmap bits 9 and 18 and leave 3616 - 18 = 3598
// bytes free.
void WriteIndexPage(PageFile& file, uint32_t page, uint32_t tdef, uint8_t type, uint32_t prev, uint32_t next,
                    uint32_t tail, const Entries& entries) {
  uint8_t* p = file.MutablePage(page);
  std::memset(p, 0, kPageSize);
  p[0] = type;
  p[1] = 0x01;
  Put32(p + 4, tdef);
  Put32(p + 12, prev);
  Put32(p + 16, next);
  Put32(p + 20, tail);
  uint32_t pos = 0;
  for (const auto& e : entries) {
    std::memcpy(p + kIndexEntriesAt + pos, e.data(), e.size());
    pos += uint32_t(e.size());
    p[kIndexBitmapAt + pos / 8] |= uint8_t(1u << (pos % 8));
  }
  Put16(p + 2, kEntryRoom - pos);
}

}  // namespace

// Cuts the entry area at the set bits of the bitmap: each entry starts where the one before it
// ended. On a prefix-compressed page the first entry is whole, and the later ones get its first
// `prefix` bytes put back in front.
IndexPage ReadIndexPage(const PageFile& file, uint32_t page) {
  const uint8_t* p = file.Page(page);
  IndexPage out;
  out.type = p[0];
  if (out.type != kPageIndexLeaf && out.type != kPageIndexNode)
    ThrowCorrupt("page " + std::to_string(page) + " is not an index page");
  out.prev = Get32(p + 12);
  out.next = Get32(p + 16);
  out.tail = Get32(p + 20);
  out.prefix = Get16(p + 24);
  uint32_t tail_len = out.type == kPageIndexLeaf ? 4 : 8;
  uint32_t start = 0;
  std::vector<uint8_t> first;
  // Starts at 1 because a bit marks an end, and an end at offset 0 would be an empty entry.
  for (uint32_t bit = 1; bit <= kEntryRoom && bit < (kIndexEntriesAt - kIndexBitmapAt) * 8; ++bit) {
    if (!(p[kIndexBitmapAt + bit / 8] & (1u << (bit % 8)))) continue;
    IndexEntry e;
    if (!out.entries.empty() && out.prefix > 0) {
      if (out.prefix > first.size()) ThrowCorrupt("bad index prefix length");
      e.bytes.assign(first.begin(), first.begin() + out.prefix);
    }
    e.bytes.insert(e.bytes.end(), p + kIndexEntriesAt + start, p + kIndexEntriesAt + bit);
    // Demands one key byte besides the trailing pointers, which also keeps the n - 4 and n - 8
    // offsets below inside the entry.
    if (e.bytes.size() < tail_len + 1) ThrowCorrupt("index entry too short");
    size_t n = e.bytes.size();
    if (out.type == kPageIndexLeaf) {
      e.row_pointer = MakeRowPointer(BigEndian(&e.bytes[n - 4], 3), e.bytes[n - 1]);
    } else {
      e.row_pointer = MakeRowPointer(BigEndian(&e.bytes[n - 8], 3), e.bytes[n - 5]);
      e.child_page = BigEndian(&e.bytes[n - 4], 4);
    }
    if (out.entries.empty()) first = e.bytes;
    out.entries.push_back(std::move(e));
    start = bit;
  }
  return out;
}

// Goes down level by level through the child pointers, not the page links, so `pages` starts with
// the root and leaf entries come out from left to right. Both vectors are appended to, not
// cleared.
void WalkIndex(const PageFile& file, uint32_t root, std::vector<uint32_t>& pages,
               std::vector<IndexEntry>& leaf_entries) {
  std::set<uint32_t> seen;
  std::vector<uint32_t> level{root};
  while (!level.empty()) {
    std::vector<uint32_t> below;
    for (uint32_t pg : level) {
      // A page reached twice means a loop or a shared child; either would make the walk repeat
      // pages or never end.
      if (!seen.insert(pg).second || seen.size() > kMaxTreePages) ThrowCorrupt("index pages form a loop");
      pages.push_back(pg);
      IndexPage ip = ReadIndexPage(file, pg);
      if (ip.type == kPageIndexLeaf) {
        if (!below.empty()) ThrowCorrupt("index levels are mixed");
        for (auto& e : ip.entries) leaf_entries.push_back(std::move(e));
      } else {
        for (auto& e : ip.entries) below.push_back(e.child_page);
      }
    }
    level.swap(below);
  }
}

// Checks the columns in index order and reports the first obstacle. The types accepted here must
// match those AppendIndexKey can encode, or a refusal would come only once a row is being keyed.
std::string WhyNotKeyable(const TableDef& def, const RealIndex& ix) {
  if (ix.columns.empty()) return "it has no columns";
  for (const IndexColumn& ic : ix.columns) {
    const Column* col = nullptr;
    for (const Column& c : def.columns)
      if (c.col_num == ic.col_num) col = &c;
    if (!col) return "it names a missing column";
    switch (col->type) {
      case kTypeBoolean: case kTypeByte: case kTypeInteger: case kTypeLong: case kTypeCurrency: case kTypeSingle:
      case kTypeDouble: case kTypeDate:
        break;
      case kTypeText:
        // Compares the whole sort field, not just sort_order, so the message includes both.
        if (col->sort_field != kGeneralSortOrder) {
          char field[16];
          std::snprintf(field, sizeof field, "%08X", col->sort_field);
          return "its text column '" + col->name + "' uses sort order " + std::to_string(col->sort_order) +
                 " (field " + field + "), whose keys are not implemented; only General (1033) is";
        }
        break;
      case kTypeMemo:
        return "its column '" + col->name + "' is a memo, whose keys are not implemented";
      default:
        return "its column '" + col->name + "' has a key type that is not implemented";
    }
  }
  return {};
}

// Appends one segment per index column to `key` without clearing it. Each segment is a flag byte
// and a value encoded so that unsigned byte comparison gives the column's order. The Long 5
// becomes 7F 80 00 00 05, or 80 7F FF FF FA when descending. `cells` must run parallel to
// def.columns.
void AppendIndexKey(const TableDef& def, const RealIndex& ix, const RowCells& cells, std::vector<uint8_t>& key) {
  for (const IndexColumn& ic : ix.columns) {
    size_t k = 0;
    while (k < def.columns.size() && def.columns[k].col_num != ic.col_num) ++k;
    if (k == def.columns.size()) throw Error(kErrUnsupported, "Index names a missing column.");
    const Column& c = def.columns[k];
    size_t mark = key.size();
    if (c.type == kTypeBoolean) {
      // Never null: the flag, then 00 for true and FF for false.
      key.push_back(0x7F);
      // For a Boolean the presence of the cell is the value: an absent cell means false, so this
      // case must come before the null test.
      key.push_back(cells[k] ? 0x00 : 0xFF);
    } else if (!cells[k]) {
      key.push_back(0x00);
    } else if (c.type == kTypeText) {
      const std::vector<uint8_t>& b = *cells[k];
      std::vector<uint16_t> units = JetTextUnits(b.data(), b.size());
      AppendGeneralTextKey(units.data(), units.size(), ic.ascending, key);
      continue;  // the segment carries its own order
    } else {
      key.push_back(0x7F);
      const std::vector<uint8_t>& b = *cells[k];
      // Variable columns may hold numbers too; their size is not guaranteed.
      uint32_t need = c.type == kTypeByte ? 1 : c.type == kTypeInteger ? 2
                      : (c.type == kTypeLong || c.type == kTypeSingle) ? 4 : 8;
      // The reads below take a fixed number of bytes, so a short cell has to be refused first.
      if (b.size() < need) ThrowCorrupt("index column value too short");
      switch (c.type) {
        case kTypeByte: key.push_back(b[0]); break;  // unsigned: no sign bit to flip
        // Flipping the sign bit puts negatives first: -1 becomes 7F FF and 0 becomes 80 00.
        case kTypeInteger: PutBigEndian(key, Get16(b.data()) ^ 0x8000u, 2); break;
        case kTypeLong: PutBigEndian(key, Get32(b.data()) ^ 0x80000000u, 4); break;
        case kTypeCurrency: PutBigEndian(key, Get64(b.data()) ^ 0x8000000000000000ull, 8); break;
        // Negatives are inverted whole, since their magnitude bits grow as the value falls: -2.0
        // gives 3FFFFFFF, -1.0 gives 407FFFFF and 1.0 gives BF800000, in rising order.
        case kTypeSingle: {
          uint32_t u = Get32(b.data());
          u = (u & 0x80000000u) ? ~u : (u ^ 0x80000000u);
          PutBigEndian(key, u, 4);
          break;
        }
        case kTypeDouble: case kTypeDate: {
          uint64_t u = Get64(b.data());
          u = (u >> 63) ? ~u : (u ^ 0x8000000000000000ull);
          PutBigEndian(key, u, 8);
          break;
        }
        default: throw Error(kErrUnsupported, "Index key type is not implemented.");
      }
    }
    // Inverts from `mark` on, flag included, so earlier columns stay as they are and a null (00)
    // becomes FF and sorts last.
    if (!ic.ascending)
      for (size_t i = mark; i < key.size(); ++i) key[i] = uint8_t(~key[i]);
  }
}

std::vector<uint8_t> IndexKey(const TableDef& def, const RealIndex& ix, const RowCells& cells) {
  std::vector<uint8_t> key;
  AppendIndexKey(def, ix, cells, key);
  return key;
}

std::vector<uint8_t> LeafEntry(const std::vector<uint8_t>& key, uint32_t row_pointer) {
  std::vector<uint8_t> e = key;
  PutBigEndian(e, PointerPage(row_pointer), 3);
  e.push_back(uint8_t(PointerRow(row_pointer)));
  return e;
}

// The old tree is walked before anything is written, so a corrupt one raises with the file's pages
// unchanged.
void ResetIndex(PageFile& file, const TableDef& def, const RealIndex& ix) {
  std::vector<uint32_t> pages;
  std::vector<IndexEntry> entries;
  WalkIndex(file, ix.root_page, pages, entries);
  // Starts at 1 because pages[0] is the root, which the index keeps.
  for (size_t i = 1; i < pages.size(); ++i)
    if (ix.owned_map) MapSet(file, ix.owned_map, pages[i], false);
  WriteIndexPage(file, ix.root_page, def.tdef_page, kPageIndexLeaf, 0, 0, 0, {});
}

// Counts 4 bytes of row pointer and 4 of child page, so the longest key is 1808 - 8 = 1800 bytes.
// With two entries to a page, each level in BuildIndex is smaller than the one below it, which is
// what ends its loop.
bool IndexKeyFits(size_t key_size) { return key_size + 4 + 4 <= kEntryRoom / 2; }

// May move the buffer, so spans obtained earlier from operator[] or Key are no longer valid.
void EntryList::Add(const uint8_t* key, size_t key_size, uint32_t row_pointer) {
  ReserveMore(bytes_, key_size + 4);
  ReserveMore(ends_, 1);
  bytes_.insert(bytes_.end(), key, key + key_size);
  const uint32_t page = PointerPage(row_pointer);
  const uint8_t tail[4] = {uint8_t(page >> 16), uint8_t(page >> 8), uint8_t(page), uint8_t(PointerRow(row_pointer))};
  bytes_.insert(bytes_.end(), tail, tail + 4);
  ends_.push_back(bytes_.size());
}

// Row pointers are part of the compared bytes, so equal keys end up in row pointer order.
void EntryList::Sort() {
  const size_t n = size();
  bool sorted = true;
  for (size_t i = 1; i < n && sorted; ++i) sorted = !BytesLess((*this)[i], (*this)[i - 1]);
  if (sorted) return;  // appends in key order (autonumbers) leave nothing to do
  // Sorts positions rather than the entries, which vary in length, then copies the bytes once in
  // the final order.
  std::vector<size_t, HugePageAllocator<size_t>> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return BytesLess((*this)[a], (*this)[b]); });
  decltype(bytes_) bytes;
  bytes.reserve(bytes_.size());
  decltype(ends_) ends;
  ends.reserve(n);
  for (size_t i : order) {
    const auto e = (*this)[i];
    bytes.insert(bytes.end(), e.begin(), e.end());
    ends.push_back(bytes.size());
  }
  bytes_.swap(bytes);
  ends_.swap(ends);
}

// Expects `sorted` in byte order and does not check it. For 1000 entries of 9 bytes, 401 fit on a
// page, giving leaves of 401, 401 and 198; their three 13-byte parent entries then fit in the
// root.
void BuildIndex(PageFile& file, const TableDef& def, const RealIndex& ix, const EntryList& sorted) {
  std::vector<uint32_t> old_pages;
  std::vector<IndexEntry> old_entries;
  WalkIndex(file, ix.root_page, old_pages, old_entries);
  std::vector<uint32_t> pool(old_pages.begin() + 1, old_pages.end());
  // Descending, so that pop_back hands out the lowest page number first.
  std::sort(pool.begin(), pool.end(), std::greater<>());
  auto take_page = [&]() {
    if (!pool.empty()) {
      uint32_t p = pool.back();
      pool.pop_back();
      return p;
    }
    uint32_t p = file.AllocatePage();
    if (ix.owned_map) MapSet(file, ix.owned_map, p, true);
    return p;
  };
  // Group entries into pages of one level.
  auto pack = [](const Entries& items) {
    std::vector<std::pair<size_t, size_t>> groups;  // [begin, end)
    size_t begin = 0, used = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      if (used + items[i].size() > kEntryRoom) {
        groups.push_back({begin, i});
        begin = i;
        used = 0;
      }
      used += items[i].size();
    }
    // With no entries this yields one empty group, so the root is written as an empty leaf.
    if (begin < items.size() || groups.empty()) groups.push_back({begin, items.size()});
    return groups;
  };
  Entries items;
  items.reserve(sorted.size());
  for (size_t i = 0; i < sorted.size(); ++i) {
    const auto e = sorted[i];
    // Runs over all entries before the first page is taken or written, so an overlong key leaves
    // the old tree intact.
    if (e.size() < 4 || !IndexKeyFits(e.size() - 4)) throw Error(kErrUnsupported, "Index key too long.");
    items.push_back(e);
  }
  uint8_t type = kPageIndexLeaf;
  std::vector<std::vector<uint8_t>> storage;  // intermediate entries of the level being built
  while (true) {
    auto groups = pack(items);
    if (groups.size() == 1) {
      uint32_t tail = 0;
      if (type == kPageIndexNode && !storage.empty()) tail = BigEndian(storage.back().data() + storage.back().size() - 4, 4);
      WriteIndexPage(file, ix.root_page, def.tdef_page, type, 0, 0, tail, items);
      break;
    }
    std::vector<uint32_t> pages;
    // All pages of the level are taken before any is written, because each one names its right
    // neighbour.
    for (size_t g = 0; g < groups.size(); ++g) pages.push_back(take_page());
    std::vector<std::vector<uint8_t>> next_storage;
    for (size_t g = 0; g < groups.size(); ++g) {
      Entries slice(items.begin() + groups[g].first, items.begin() + groups[g].second);
      uint32_t tail = 0;
      // The last four bytes of an intermediate entry are its child page, so this is the page's own
      // last child.
      if (type == kPageIndexNode) tail = BigEndian(slice.back().data() + slice.back().size() - 4, 4);
      WriteIndexPage(file, pages[g], def.tdef_page, type, g ? pages[g - 1] : 0,
                     g + 1 < groups.size() ? pages[g + 1] : 0, tail, slice);
      // The parent entry repeats the child's last entry (without a child
      // pointer of its own) and names the child.
      const std::span<const uint8_t> last = slice.back();
      std::vector<uint8_t> up(last.begin(), last.end() - (type == kPageIndexNode ? 4 : 0));
      PutBigEndian(up, pages[g], 4);
      next_storage.push_back(std::move(up));
    }
    // `items` holds spans into the previous storage, which is freed at the end of this pass, so it
    // must be refilled from the new one.
    storage.swap(next_storage);
    items.clear();
    for (const auto& e : storage) items.push_back(e);
    type = kPageIndexNode;
  }
  // Old pages the new tree did not need leave the index's usage map.
  for (uint32_t p : pool)
    if (ix.owned_map) MapSet(file, ix.owned_map, p, false);
}

// Works in two passes: the first finds the affected leaves and raises on any that cannot be
// changed, the second writes. A refusal on the last leaf therefore leaves the earlier ones
// untouched.
void RemoveIndexRows(PageFile& file, const TableDef& def, const RealIndex& ix, const std::set<uint32_t>& rows,
                     bool apply) {
  std::vector<uint32_t> pages;
  std::vector<IndexEntry> entries;
  WalkIndex(file, ix.root_page, pages, entries);
  bool multi_level = ReadIndexPage(file, ix.root_page).type == kPageIndexNode;
  struct Plan {
    uint32_t page;
    IndexPage ip;
    Entries keep;
  };
  std::vector<Plan> plans;
  for (uint32_t pg : pages) {
    IndexPage ip = ReadIndexPage(file, pg);
    if (ip.type != kPageIndexLeaf) continue;
    bool touched = false;
    for (size_t i = 0; i < ip.entries.size(); ++i)
      if (rows.count(ip.entries[i].row_pointer)) {
        touched = true;
        // A parent entry repeats the last entry of its child, and parents are not rewritten here.
        // A tree that is a single leaf has no parent, so there any entry may go, even the last
        // one.
        if (multi_level && (i == 0 || i + 1 == ip.entries.size()))
          throw Error(kErrUnsupported, "Cannot remove an entry that bounds an index page.");
      }
    if (!touched) continue;
    if (ip.prefix != 0) throw Error(kErrUnsupported, "Prefix-compressed index pages cannot be changed.");
    plans.push_back({pg, std::move(ip), {}});
  }
  if (!apply) return;
  for (Plan& pl : plans) {
    // `keep` refers to bytes owned by pl.ip, which has to outlive the write.
    for (const IndexEntry& e : pl.ip.entries)
      if (!rows.count(e.row_pointer)) pl.keep.push_back(e.bytes);
    // Keep the page's links; only its entries change.
    WriteIndexPage(file, pl.page, def.tdef_page, kPageIndexLeaf, pl.ip.prev, pl.ip.next, pl.ip.tail, pl.keep);
  }
}

}  // namespace jet
