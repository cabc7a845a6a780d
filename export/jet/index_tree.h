// Index pages of Jet 4.0 and the keys in them.
//
// Leaf (0x04) and intermediate (0x03) pages:
//   @0 type  @1 0x01  @2 free u16 (4096 - end of the last entry)  @4 TDEF page
//   @12 previous page  @16 next page  @20 tail page  @24 shared-prefix length
//   u16 (non-zero = prefix-compressed entries)  @27 entry bitmap, 453 bytes:
//   bit i set = an entry ends at 0x1E0 + i.  Entries from 0x1E0.
// Entry: per key column a flag byte (0x7F ascending non-null, 0x00 null, the
// inverse for descending columns) and its key bytes, then the row pointer as
// a 3-byte big-endian page and a 1-byte row; intermediate entries add the
// child page, 4 bytes big-endian.  Entries are in byte order, the row pointer
// breaking ties.  An intermediate entry repeats the last entry of its child;
// the tail field names the level's last child.
//
// Keys: integers big-endian with the sign bit flipped; floats and dates
// big-endian with the sign bit flipped, negatives with every bit inverted.
// Byte keys are the byte itself; a Boolean is never null and keys 00 for
// true, FF for false.  Text keys depend on the column's sort order: only
// General (text_key.h) is produced, and a table with a text index of any
// other order is refused for writing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "jet/huge_pages.h"
#include "jet/page_file.h"
#include "jet/row_codec.h"
#include "jet/table_def.h"

namespace jet {

constexpr uint32_t kIndexEntriesAt = 0x1E0;
constexpr uint32_t kIndexBitmapAt = 27;

struct IndexEntry {
  std::vector<uint8_t> bytes;  // the whole entry, prefix restored
  uint32_t row_pointer = 0;
  uint32_t child_page = 0;     // intermediate pages only
};

struct IndexPage {
  uint8_t type = 0;
  uint32_t prev = 0, next = 0, tail = 0;
  uint16_t prefix = 0;
  std::vector<IndexEntry> entries;
};

// Decodes one index page; raises a corrupt-file Error.
IndexPage ReadIndexPage(const PageFile& file, uint32_t page);

// Every page of the tree under `root` (root first) and its leaf entries in
// tree order; bounded against loops.
void WalkIndex(const PageFile& file, uint32_t root, std::vector<uint32_t>& pages,
               std::vector<IndexEntry>& leaf_entries);

// Empty reason when the index can be keyed by this layer; otherwise why not.
std::string WhyNotKeyable(const TableDef& def, const RealIndex& ix);

// The key bytes (without row pointer) of one row for a keyable index.
std::vector<uint8_t> IndexKey(const TableDef& def, const RealIndex& ix, const RowCells& cells);
void AppendIndexKey(const TableDef& def, const RealIndex& ix, const RowCells& cells, std::vector<uint8_t>& key);

// Whether a leaf entry with a key of key_size bytes can be stored: an entry
// (key, row pointer and, one level up, a child pointer) takes at most half of
// a page's entry room, 1,808 bytes, so that every page holds two.
bool IndexKeyFits(size_t key_size);

// Entry bytes: key followed by the row pointer.
std::vector<uint8_t> LeafEntry(const std::vector<uint8_t>& key, uint32_t row_pointer);

// Leaf entries (key, then row pointer) of one index, held in one buffer in
// the order they were added.
class EntryList {
 public:
  void Add(const uint8_t* key, size_t key_size, uint32_t row_pointer);
  size_t size() const { return ends_.size(); }
  std::span<const uint8_t> operator[](size_t i) const {
    const size_t begin = i ? ends_[i - 1] : 0;
    return {bytes_.data() + begin, ends_[i] - begin};
  }
  // The key part of entry i.
  std::span<const uint8_t> Key(size_t i) const { return (*this)[i].first((*this)[i].size() - 4); }
  // Puts the entries in byte order.
  void Sort();

 private:
  std::vector<uint8_t, HugePageAllocator<uint8_t>> bytes_;
  std::vector<size_t, HugePageAllocator<size_t>> ends_;  // entry i ends at ends_[i], starts where entry i-1 ends
};

// Byte order of keys and entries.
inline bool BytesLess(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Turns the root into one empty leaf; every other page of the old tree is
// taken out of the index's usage map (leaked space, never reused).
void ResetIndex(PageFile& file, const TableDef& def, const RealIndex& ix);

// Rebuilds the tree from sorted entries, keeping the root page.
void BuildIndex(PageFile& file, const TableDef& def, const RealIndex& ix, const EntryList& sorted_entries);

// Removes the leaf entries whose row pointer is in `rows`.  Raises
// Error(kErrUnsupported) before changing anything when the tree's shape does
// not allow a safe removal (prefix-compressed pages, an entry that bounds its
// page in a multi-level tree).  With apply false it only checks.
void RemoveIndexRows(PageFile& file, const TableDef& def, const RealIndex& ix, const std::set<uint32_t>& rows,
                     bool apply);

}  // namespace jet
