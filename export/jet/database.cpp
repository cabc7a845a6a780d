/*
 * Opens a Jet file, lists its tables from the catalog, reads rows, and appends, deletes and drops.
 * Reading goes from a table definition through ScanRows, which splits stored rows into cells, to
 * CellValue. Append keeps one Writer per table: row bytes go into pages at once, while counters
 * and indexes wait in the Writer until Flush rebuilds them. Deleting and dropping flush first,
 * then read and check what they will touch before the first change. Corruption met during a write
 * is remembered and refuses later writes to that table.
 */
#include "jet/database.h"

#include <algorithm>
#include <cstring>

#include "jet/bytes.h"
#include "jet/data_page.h"
#include "jet/index_tree.h"
#include "jet/jet_error.h"
#include "jet/text.h"
#include "jet/usage_map.h"

namespace jet {
namespace {

// Values up to this many bytes are first tried inside the row itself, behind the 12-byte field.
constexpr uint32_t kInlineLongValueMax = 64;
constexpr uint32_t kSingleLvalMax = 4076;
// A chained chunk is preceded by the 4-byte pointer to the next one, so its row is 4072 + 4 = 4076
// bytes, the same limit as a single LVAL row. An empty page has 4096 - 14 - 2 = 4080 bytes for its
// first row.
constexpr uint32_t kChainChunk = 4072;
// The length shares a 32-bit word with the flags 0x80000000 and 0x40000000, so it is held to 24
// bits.
constexpr uint32_t kLongValueMax = 0x00FFFFFF;
constexpr uint16_t kTableObject = 1;

// Folds only the letters A to Z; other bytes must match exactly. "Orders" equals "ORDERS".
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// Gives the position in def.columns, which is not the column's col_num, or -1 when no name
// matches.
int ColumnIndex(const TableDef& def, const std::string& name) {
  for (size_t k = 0; k < def.columns.size(); ++k)
    if (SameName(def.columns[k].name, name)) return int(k);
  return -1;
}

// Takes the first logical index that uses this real one; without any, position 2 is shown as "#2".
std::string IndexName(const TableDef& def, size_t real) {
  for (const LogicalIndex& li : def.logical_indexes)
    if (li.real_index == real) return li.name;
  return "#" + std::to_string(real);
}

[[noreturn]] void NoTable(const std::string& name) {
  throw Error(kErrTableMissing, "Table '" + name + "' does not exist.");
}

// Long-value pages have the same page type as table data and differ only in the owner field, so
// both are tested.
bool OwnedDataPage(const PageFile& file, uint32_t page, uint32_t tdef) {
  const uint8_t* p = file.Page(page);
  return p[0] == kPageData && Get32(p + 4) == tdef;
}

}  // namespace

// The pending appends of one table. CreateWriter fills it from a full scan, AppendTo extends it
// row by row, and it lives until Flush or Discard. The stored definition and indexes are out of
// date for as long as a Writer with appended rows exists.
struct Database::Writer {
  TableInfo info;
  TableDef def;
  // Starts from the rows counted in the scan, not from the count stored in the definition.
  uint32_t row_count = 0;
  uint32_t last_autonumber = 0;
  // The page rows are being added to; 0 while there is none.
  uint32_t current_page = 0;
  // By col_num, the LVAL page this writer is filling. It starts empty, so a column's first stored
  // long value gets a new page.
  std::map<uint16_t, uint32_t> lval_page;
  // Keys present in a unique index: the entries whose keys rose with each
  // one added (for appends in key order, all of them), by position in the
  // index's entry list, and the others.
  struct UniqueKeys {
    // Positions whose keys rise strictly, so binary search works. They hold only while the entry
    // list keeps its order; FinishWriters sorts that list and then drops the Writer.
    std::vector<uint32_t, HugePageAllocator<uint32_t>> rising;
    // Transparent, so a key can be looked up as a span without first copying it into a vector.
    struct Order {
      using is_transparent = void;
      bool operator()(std::span<const uint8_t> a, std::span<const uint8_t> b) const { return BytesLess(a, b); }
    };
    std::set<std::vector<uint8_t>, Order> others;
    bool Contains(const EntryList& entries, std::span<const uint8_t> key) const {
      // The last rising key is the largest of both groups, because a key goes to others only when
      // it is not above it. After adding 10, 20 and 15, rising holds 10 and 20 and others holds
      // 15: 30 is answered here, while 15 needs both lookups.
      if (rising.empty() || BytesLess(entries.Key(rising.back()), key)) return false;  // beyond every key
      auto at = std::lower_bound(rising.begin(), rising.end(), key, [&](uint32_t e, std::span<const uint8_t> k) {
        return BytesLess(entries.Key(e), k);
      });
      if (at != rising.end() && std::ranges::equal(entries.Key(*at), key)) return true;
      return others.find(key) != others.end();
    }
    // Records the key of entry `e`, the one added last.
    void Add(const EntryList& entries, uint32_t e) {
      std::span<const uint8_t> key = entries.Key(e);
      // An equal key also goes to others, where the set ignores repeats. Existing rows with nulls
      // can bring such keys in.
      if (rising.empty() || BytesLess(entries.Key(rising.back()), key)) {
        ReserveMore(rising, 1);
        rising.push_back(e);
      } else {
        others.emplace(key.begin(), key.end());
      }
    }
  };
  std::vector<UniqueKeys> unique_keys;
  // Enforced relationships this table references: its columns, the
  // referenced table and columns, and the referenced values present.
  struct ForeignKey {
    std::vector<size_t> columns;  // positions in def.columns
    std::string referenced_table;
    // Lets an append to the referenced table find the foreign keys of other writers that its new
    // row may satisfy.
    uint32_t referenced_tdef = 0;
    std::vector<size_t> referenced_columns;
    // Values in JoinCells form: those found when the Writer was made, plus rows appended since.
    std::set<std::vector<uint8_t>> present;
  };
  std::vector<ForeignKey> foreign_keys;
  // FinishWriters leaves the table's definition and indexes alone while this is false.
  bool appended = false;
  // Leaf entries (key and row pointer) of every live row, per real index,
  // for the rebuild at Flush.
  std::vector<EntryList> entries;
  // Scratch space of Append, kept between rows.
  RowCells cells;
  // Per column: the buffer of its last non-null cell while the cell is null,
  // so that a column that takes turns at null and not reuses its room.
  std::vector<std::vector<uint8_t>> spare;
  // Per column, the encoded long value, kept apart from its cell because where it is stored is
  // settled only after the row size is known.
  std::vector<std::vector<uint8_t>> long_data;
  std::vector<char> inline_lv;  // per column: the long value goes inline
  std::vector<size_t> long_columns;  // positions of the memo and OLE columns
  // Keys computed while the row is checked, kept because the row pointer that completes an entry
  // is known only once the row is placed.
  std::vector<std::vector<uint8_t>> keys;
  // Per real index: the positions of its columns that a null leaves out of
  // a unique key (every one but a Boolean's).
  std::vector<std::vector<size_t>> nullable_key_columns;
  // Used only where the layout does not allow writing straight into the page.
  std::vector<uint8_t> row;
  RowLayout layout;
};

namespace {

// Column k's cell made null; a buffer it had is kept aside for the next value.
void MakeNull(RowCells& cells, std::vector<std::vector<uint8_t>>& spare, size_t k) {
  std::optional<std::vector<uint8_t>>& cell = cells[k];
  if (!cell) return;
  // Keeps the larger of the two buffers, so a short value does not replace the room left by a long
  // one.
  if (cell->capacity() > spare[k].capacity()) std::swap(*cell, spare[k]);
  cell.reset();
}

// Column k's cell made present and handed out to be filled: its bytes as
// they were, or none after a null.
std::vector<uint8_t>& MakePresent(RowCells& cells, std::vector<std::vector<uint8_t>>& spare, size_t k) {
  std::optional<std::vector<uint8_t>>& cell = cells[k];
  if (!cell) {
    cell.emplace(std::move(spare[k]));
    cell->clear();
    // Gives the moved-from vector a definite capacity of zero, which MakeNull compares against.
    spare[k] = std::vector<uint8_t>();
  }
  return *cell;
}

// The cells of `positions` joined, each prefixed by its length; nullopt when
// one of them is null.
std::optional<std::vector<uint8_t>> JoinCells(const RowCells& cells, const std::vector<size_t>& positions) {
  std::vector<uint8_t> out;
  for (size_t k : positions) {
    if (!cells[k]) return std::nullopt;
    // The length goes low byte first and keeps joined cells distinct: without it, "ab" with "c"
    // would equal "a" with "bc".
    out.push_back(uint8_t(cells[k]->size()));
    out.push_back(uint8_t(cells[k]->size() >> 8));
    out.insert(out.end(), cells[k]->begin(), cells[k]->end());
  }
  return out;
}

}  // namespace

Database::Database(const std::string& path, bool writable) : path_(path), file_(path, writable) { LoadCatalog(); }

Database::Database(const std::vector<uint8_t>& image) : file_(image) { LoadCatalog(); }

// Defined here, where Writer is a complete type. It does not finish pending writers, so a caller
// that appended has to call Flush first.
Database::~Database() = default;

// Rebuilds tables_ from the catalog, whose own definition sits on a fixed page. Pointers handed
// out by FindTable before this call are no longer valid.
void Database::LoadCatalog() {
  tables_.clear();
  TableDef cat = ReadTableDef(file_, kCatalogTdefPage);
  int id = ColumnIndex(cat, "Id"), name = ColumnIndex(cat, "Name"), type = ColumnIndex(cat, "Type"),
      flags = ColumnIndex(cat, "Flags");
  if (id < 0 || name < 0 || type < 0 || flags < 0) ThrowCorrupt("the catalog lacks its key columns");
  ScanRows(cat, [&](const StoredRow& r) {
    Value t = CellValue(cat.columns[type], r.cells[type]);
    if (t.kind != Value::kInt || t.i != kTableObject) return;
    Value i = CellValue(cat.columns[id], r.cells[id]);
    Value n = CellValue(cat.columns[name], r.cells[name]);
    Value f = CellValue(cat.columns[flags], r.cells[flags]);
    // A catalog row without a number or a name cannot be addressed, so it is passed over instead
    // of failing the whole open.
    if (i.kind != Value::kInt || n.kind != Value::kText) return;
    TableInfo info;
    info.name = n.s;
    info.id = uint32_t(i.i);
    // The low 24 bits of the object id are the definition page: id 0x0100001A would give page
    // 0x1A.
    info.tdef_page = info.id & 0x00FFFFFF;
    info.flags = f.kind == Value::kInt ? uint32_t(f.i) : 0;
    info.catalog_row = r.pointer;
    // Differs from catalog_row when the row was moved; dropping the table needs both, one for the
    // data and one for the index entries.
    info.catalog_index_row = r.index_pointer;
    tables_.push_back(info);
  });
}

// The pointer refers into tables_ and lasts until the catalog is reloaded; nullptr when no name
// matches.
const TableInfo* Database::FindTable(const std::string& name) const {
  for (const TableInfo& t : tables_)
    if (SameName(t.name, name)) return &t;
  return nullptr;
}

// Keeps the first corruption message only; other kinds of error leave no trace.
void Database::NoteDamage(const Error& e) const {
  if (e.Code() == kErrCorrupt && damage_.empty()) damage_ = e.what();
}

// Runs a read and passes its result through. An Error is noted if it means corruption, then
// rethrown unchanged.
template <typename F>
auto Database::NotingDamage(F&& read) const -> decltype(read()) {
  try {
    return read();
  } catch (const Error& e) {
    NoteDamage(e);
    throw;
  }
}

// Reads the stored definition and overlays the counters of a pending Writer, since the stored ones
// change only at Flush.
TableDef Database::Definition(const TableInfo& t) const {
  TableDef def = NotingDamage([&] { return ReadTableDef(file_, t.tdef_page); });
  auto it = writers_.find(t.tdef_page);
  if (it != writers_.end()) {
    def.row_count = it->second->row_count;
    def.last_autonumber = it->second->last_autonumber;
  }
  return def;
}

// Corruption raised by the callback itself is noted too, because it passes through the same
// wrapper.
void Database::ScanRows(const TableDef& def, const std::function<void(const StoredRow&)>& fn) const {
  NotingDamage([&] { ScanRowsOf(def, fn); });
}

// Two passes are needed because a moved copy may lie on a page before its overflow pointer. If
// slot 3 of page 20 (0x1403) points to slot 0 of page 25 (0x1900), the row is delivered once, with
// pointer 0x1900 and index_pointer 0x1403.
void Database::ScanRowsOf(const TableDef& def, const std::function<void(const StoredRow&)>& fn) const {
  std::vector<uint32_t> pages = MapPages(file_, def.owned_map);
  // Rows moved by an update keep their original slot as an overflow pointer;
  // indexes point at that slot.
  std::map<uint32_t, uint32_t> origin_of;
  for (uint32_t page : pages) {
    // Reading skips a listed page that is not this table's, where CheckWriteTargets would refuse
    // the write.
    if (!OwnedDataPage(file_, page, def.tdef_page)) continue;
    std::vector<RowSpan> spans = PageRows(file_, page);
    for (uint32_t i = 0; i < spans.size(); ++i)
      if ((spans[i].flags & kRowDeleted) == kRowOverflow && spans[i].size() >= 4)
        origin_of[Get32(spans[i].bytes())] = MakeRowPointer(page, i);
  }
  for (uint32_t page : pages) {
    if (!OwnedDataPage(file_, page, def.tdef_page)) continue;
    std::vector<RowSpan> spans = PageRows(file_, page);
    for (uint32_t i = 0; i < spans.size(); ++i) {
      const RowSpan& r = spans[i];
      if (r.flags & kRowOverflow) continue;  // deleted, or a pointer to a moved copy
      StoredRow row;
      row.pointer = MakeRowPointer(page, i);
      auto origin = origin_of.find(row.pointer);
      row.index_pointer = origin == origin_of.end() ? row.pointer : origin->second;
      row.cells = SplitRow(def, r.bytes(), r.size());
      fn(row);
    }
  }
}

Value Database::CellValue(const Column& c, const std::optional<std::vector<uint8_t>>& cell) const {
  // Has to come before the null test: a Boolean is stored by presence alone, so an empty cell
  // means false and not Null.
  if (c.type == kTypeBoolean) return Value::Bool(cell.has_value());
  if (!cell) return Value::Null();
  return NotingDamage([&] {
    if (c.long_value()) {
      std::vector<uint8_t> data = ReadLongValue(file_, *cell);
      if (c.type == kTypeMemo) return Value::Text(DecodeJetText(data.data(), data.size()));
      return Value::Binary(std::string(data.begin(), data.end()));
    }
    return DecodeCell(c, *cell);
  });
}

// Values come in the order of def.columns. Appended rows show up before Flush, as their bytes are
// already in the pages.
std::vector<std::vector<Value>> Database::ReadRows(const std::string& table) const {
  const TableInfo* t = FindTable(table);
  if (!t) NoTable(table);
  TableDef def = NotingDamage([&] { return ReadTableDef(file_, t->tdef_page); });
  std::vector<std::vector<Value>> out;
  ScanRows(def, [&](const StoredRow& r) {
    std::vector<Value> vals;
    vals.reserve(def.columns.size());
    for (size_t k = 0; k < def.columns.size(); ++k) vals.push_back(CellValue(def.columns[k], r.cells[k]));
    out.push_back(std::move(vals));
  });
  return out;
}

// Runs the checks a write would make without changing anything; damage comes out as an Error.
void Database::CheckStructures(const std::string& table) const {
  const TableInfo* t = FindTable(table);
  if (!t) NoTable(table);
  NotingDamage([&] { CheckWriteTargets(ReadTableDef(file_, t->tdef_page), t->name); });
}

// Confirms, before a write, that the pages reached through the definition, maps and index trees
// belong where they are listed and are not marked free. It throws at the first mismatch, so
// callers run it ahead of their first change.
void Database::CheckWriteTargets(const TableDef& def, const std::string& table) const {
  auto damaged = [&](const std::string& what) {
    ThrowCorrupt("table '" + table + "': " + what + "; nothing was written");
  };
  const std::string tdef = std::to_string(def.tdef_page);
  // Row 0 of page 1 holds the global map of free pages.
  std::vector<uint32_t> global = MapPages(file_, MakeRowPointer(1, 0));
  std::set<uint32_t> free_pages(global.begin(), global.end());
  auto in_use = [&](uint32_t page, const std::string& what) {
    if (free_pages.count(page))
      damaged(what + " page " + std::to_string(page) + " is marked free in the free-page map");
  };
  for (uint32_t p : def.pages) in_use(p, "definition");
  // Data pages and their maps.
  std::vector<uint32_t> owned = MapPages(file_, def.owned_map);
  std::set<uint32_t> owned_set(owned.begin(), owned.end());
  for (uint32_t p : owned) {
    if (!OwnedDataPage(file_, p, def.tdef_page))
      damaged("page " + std::to_string(p) + ", listed in its page map, is not a data page of definition " + tdef);
    CheckDataPage(file_, p);
    in_use(p, "data");
  }
  // A map pointer of 0 means there is no such map. The free-space map has to be a subset of the
  // owned one, or a row could land on another owner's page.
  if (def.free_map)
    for (uint32_t p : MapPages(file_, def.free_map))
      if (!owned_set.count(p)) damaged("its free-space map lists page " + std::to_string(p) + ", which it does not own");
  // Long-value pages of memo and OLE columns.
  for (const Column& c : def.columns) {
    if (!c.long_value() || !c.lv_owned_map) continue;
    std::vector<uint32_t> lv = MapPages(file_, c.lv_owned_map);
    std::set<uint32_t> lv_set(lv.begin(), lv.end());
    for (uint32_t p : lv) {
      const uint8_t* page = file_.Page(p);
      if (page[0] != kPageData || Get32(page + 4) != kLvalTag)
        damaged("page " + std::to_string(p) + ", listed in the long-value map of column '" + c.name +
                "', is not a long-value page");
      CheckDataPage(file_, p);
      in_use(p, "long-value");
    }
    if (c.lv_free_map)
      for (uint32_t p : MapPages(file_, c.lv_free_map))
        if (!lv_set.count(p))
          damaged("the long-value free-space map of column '" + c.name + "' lists page " + std::to_string(p) +
                  ", which the column does not own");
  }
  // Index trees.
  for (size_t i = 0; i < def.real_indexes.size(); ++i) {
    // The walk raises errors of the tree itself; the loop below then checks who owns its pages.
    const RealIndex& ix = def.real_indexes[i];
    std::vector<uint32_t> pages;
    std::vector<IndexEntry> entries;
    WalkIndex(file_, ix.root_page, pages, entries);
    for (uint32_t p : pages) {
      if (Get32(file_.Page(p) + 4) != def.tdef_page)
        damaged("page " + std::to_string(p) + " of its index '" + IndexName(def, i) + "' names another table");
      if (ix.owned_map && !MapHas(file_, ix.owned_map, p))
        damaged("page " + std::to_string(p) + " of its index '" + IndexName(def, i) + "' is missing from the index's map");
      in_use(p, "index");
    }
  }
}

// Flags a row, its long-value rows and, for a moved row, the overflow slot as well. Only the
// offset entries change: the bytes stay, and the pages' free space is not raised.
void Database::MarkRowAndLongValues(const TableDef& def, const StoredRow& row) {
  for (size_t k = 0; k < def.columns.size(); ++k)
    if (def.columns[k].long_value() && row.cells[k])
      for (uint32_t lv : LongValueRows(file_, *row.cells[k])) {
        RowSpan r = GetRow(file_, lv);
        // A long-value row that already has both deleted bits is left alone.
        if ((r.flags & kRowDeleted) != kRowDeleted) MarkRowDeleted(file_, PointerPage(lv), PointerRow(lv));
      }
  MarkRowDeleted(file_, PointerPage(row.pointer), PointerRow(row.pointer));
  if (row.index_pointer != row.pointer)
    MarkRowDeleted(file_, PointerPage(row.index_pointer), PointerRow(row.index_pointer));
}

// Repeats the recorded message if an earlier write found this table damaged, otherwise makes sure
// the file-wide reference check has passed.
void Database::RefuseDamaged(uint32_t tdef_page) {
  auto it = damaged_.find(tdef_page);
  if (it != damaged_.end()) throw Error(kErrCorrupt, it->second);
  CheckPageReferences();
}

template <typename F>
void Database::RecordingDamage(uint32_t tdef_page, F&& write) {
  try {
    write();
  } catch (const Error& e) {
    // Only corruption blocks later writes; a refusal such as a duplicate key does not. emplace
    // keeps the first message for a table.
    if (e.Code() == kErrCorrupt) damaged_.emplace(tdef_page, e.what());
    NoteDamage(e);
    throw;
  }
}

// Looks through every listed table, not just the one being written, for page numbers past the end
// of the file; once the file grows, such a number would name somebody else's page. The result is
// kept, so the scan is paid for once per Database.
void Database::CheckPageReferences() {
  if (references_checked_) {
    if (!file_damage_.empty()) throw Error(kErrCorrupt, file_damage_);
    return;
  }
  const uint32_t end = file_.PageCount();
  std::vector<TableInfo> all = tables_;
  // The catalog has to be checked even when it does not list itself.
  if (!FindTable("MSysObjects")) {
    TableInfo cat;
    cat.name = "MSysObjects";
    cat.tdef_page = kCatalogTdefPage;
    all.push_back(cat);
  }
  try {
    for (const TableInfo& t : all) {
      auto damaged = [&](const std::string& what) {
        ThrowCorrupt("table '" + t.name + "': " + what + " past the end of the file (" + std::to_string(end) +
                     " pages); nothing was written");
      };
      // Page 0 is never accepted as a definition page, and with 100 pages the valid numbers end at
      // 99.
      if (t.tdef_page == 0 || t.tdef_page >= end) damaged("its definition page " + std::to_string(t.tdef_page) + " lies");
      TableDef def = ReadTableDef(file_, t.tdef_page);
      auto check_map = [&](uint32_t map, const std::string& what) {
        if (map == 0) return;
        // The helper's 0 means that no listed page lies beyond the end.
        if (uint32_t p = MapPageBeyondEnd(file_, map)) damaged(what + " lists page " + std::to_string(p));
      };
      check_map(def.owned_map, "its page map");
      check_map(def.free_map, "its free-space map");
      for (const Column& c : def.columns) {
        if (!c.long_value()) continue;
        check_map(c.lv_owned_map, "the long-value map of column '" + c.name + "'");
        check_map(c.lv_free_map, "the long-value free-space map of column '" + c.name + "'");
      }
      for (size_t i = 0; i < def.real_indexes.size(); ++i) {
        const RealIndex& ix = def.real_indexes[i];
        check_map(ix.owned_map, "the map of its index '" + IndexName(def, i) + "'");
        if (ix.root_page >= end)
          damaged("its index '" + IndexName(def, i) + "' has its root page " + std::to_string(ix.root_page));
        std::vector<uint32_t> pages;
        std::vector<IndexEntry> entries;
        WalkIndex(file_, ix.root_page, pages, entries);
        // Row pointers carry the page in their upper 24 bits: with 100 pages, 0x6400 names page
        // 100 and is refused.
        for (const IndexEntry& e : entries)
          if (PointerPage(e.row_pointer) >= end)
            damaged("its index '" + IndexName(def, i) + "' points at page " + std::to_string(PointerPage(e.row_pointer)));
      }
    }
  } catch (const Error& e) {
    // Other errors are not remembered, so the next write tries the check again.
    if (e.Code() != kErrCorrupt) throw;
    // Set before the rethrow, so later calls repeat file_damage_ without scanning again.
    references_checked_ = true;
    file_damage_ = e.what();
    NoteDamage(e);
    throw;
  }
  references_checked_ = true;
}

void Database::DeleteAllRows(const std::string& table) {
  // Pending writers are finished first: their counters and index entries would otherwise describe
  // rows this call deletes.
  Flush();
  const TableInfo* t = FindTable(table);
  if (!t) NoTable(table);
  if (t->system()) throw Error(kErrReadOnly, "Cannot delete from system table '" + t->name + "'.");
  if (!file_.Writable()) throw Error(kErrReadOnly, "Cannot update. Database or object is read-only.");
  const TableInfo info = *t;
  RefuseDamaged(info.tdef_page);
  RecordingDamage(info.tdef_page, [&] { DeleteAllRowsOf(info); });
}

// Works in three stages: refuse, read everything that will be touched, then change. The reading
// stage is there so that corruption surfaces while the file is still untouched.
void Database::DeleteAllRowsOf(const TableInfo& info) {
  const TableInfo* t = &info;
  TableDef def = ReadTableDef(file_, t->tdef_page);
  CheckWriteTargets(def, t->name);
  // An enforced relationship whose referencing table still has rows would be
  // broken (Jet would cascade or refuse; cascades are not implemented).
  std::string table_name = t->name;
  std::string blocking;
  // Used here as a plain loop: the callback returns false for each row, so nothing is collected.
  CatalogRows("MSysRelationships", [&](const StoredRow& r, const TableDef& rel) {
    int from = ColumnIndex(rel, "szObject"), to = ColumnIndex(rel, "szReferencedObject"), grbit = ColumnIndex(rel, "grbit");
    if (from < 0 || to < 0) return false;
    Value ref = CellValue(rel.columns[to], r.cells[to]);
    Value src = CellValue(rel.columns[from], r.cells[from]);
    Value bits = grbit >= 0 ? CellValue(rel.columns[grbit], r.cells[grbit]) : Value::Int(0);
    // Bit 0x2 of grbit marks a relationship that is not enforced. Without a grbit column the
    // relationship counts as enforced.
    bool enforced = !(bits.kind == Value::kInt && (bits.i & 0x2));
    // A table that references itself does not block, since its referencing rows go in the same
    // delete.
    if (enforced && ref.kind == Value::kText && SameName(ref.s, table_name) && src.kind == Value::kText &&
        !SameName(src.s, table_name)) {
      const TableInfo* other = FindTable(src.s);
      if (other && ReadTableDef(file_, other->tdef_page).row_count > 0) blocking = src.s;
    }
    return false;
  });
  if (!blocking.empty())
    throw Error(3200, "The record cannot be deleted or changed because table '" + blocking +
                          "' includes related records.");
  // Read everything first: a damaged page stops the delete before any change.
  std::vector<StoredRow> rows;
  std::vector<uint32_t> pointer_rows;
  // Goes through the pages directly instead of using ScanRows, because the overflow slots have to
  // be flagged too, and ScanRows does not deliver them as rows.
  for (uint32_t page : MapPages(file_, def.owned_map)) {
    if (!OwnedDataPage(file_, page, def.tdef_page)) continue;
    std::vector<RowSpan> spans = PageRows(file_, page);
    for (uint32_t i = 0; i < spans.size(); ++i) {
      const RowSpan& r = spans[i];
      if ((r.flags & kRowDeleted) == kRowDeleted) continue;
      if (r.flags & kRowOverflow) {
        pointer_rows.push_back(MakeRowPointer(page, i));
        if (r.size() < 4) ThrowCorrupt("overflow row too short");
        uint32_t moved = Get32(r.bytes());
        RowSpan m = GetRow(file_, moved);
        // Picks up the moved copy through its pointer, even if the copy's page is absent from the
        // owned map.
        if ((m.flags & kRowDeleted) != kRowDeleted && OwnedDataPage(file_, PointerPage(moved), def.tdef_page))
          rows.push_back({moved, moved, SplitRow(def, m.bytes(), m.size())});
        continue;
      }
      rows.push_back({MakeRowPointer(page, i), MakeRowPointer(page, i), SplitRow(def, r.bytes(), r.size())});
    }
  }
  // The result is dropped on purpose: following the long-value pointers now raises any error
  // before the first row is flagged.
  for (const StoredRow& r : rows)
    for (size_t k = 0; k < def.columns.size(); ++k)
      if (def.columns[k].long_value() && r.cells[k]) LongValueRows(file_, *r.cells[k]);
  // The same rehearsal for the index trees, ahead of ResetIndex.
  for (const RealIndex& ix : def.real_indexes) {
    std::vector<uint32_t> pages;
    std::vector<IndexEntry> entries;
    WalkIndex(file_, ix.root_page, pages, entries);
  }
  // A moved copy can be in rows twice, once through its overflow pointer and once from its own
  // page, so each pointer is handled once.
  std::set<uint32_t> done;
  for (const StoredRow& r : rows)
    if (done.insert(r.pointer).second) MarkRowAndLongValues(def, r);
  for (uint32_t p : pointer_rows) MarkRowDeleted(file_, PointerPage(p), PointerRow(p));
  // Offset 16 of the definition is the row count. The last autonumber at offset 20 stays, so
  // numbering continues after the delete.
  PatchTableDef32(file_, def, 16, 0);
  for (const RealIndex& ix : def.real_indexes) {
    ResetIndex(file_, def, ix);
    PatchTableDef32(file_, def, ix.counter_offset + 4, 0);
  }
  file_.Flush();
}

// Returns the rows that pick accepts; an absent table gives an empty result, not an error. Callers
// also use pick for its side effects.
std::vector<StoredRow> Database::CatalogRows(const std::string& table,
                                             const std::function<bool(const StoredRow&, const TableDef&)>& pick) {
  std::vector<StoredRow> out;
  const TableInfo* t = FindTable(table);
  if (!t) return out;
  TableDef def = ReadTableDef(file_, t->tdef_page);
  ScanRows(def, [&](const StoredRow& r) {
    if (pick(r, def)) out.push_back(r);
  });
  return out;
}

void Database::DropTable(const std::string& table) {
  Flush();
  const TableInfo* found = FindTable(table);
  if (!found) NoTable(table);
  // A copy, because DropTableOf ends by reloading the catalog, which would leave a pointer into
  // tables_ dangling.
  const TableInfo t = *found;
  if (t.system()) throw Error(kErrReadOnly, "Cannot drop system table '" + t.name + "'.");
  if (!file_.Writable()) throw Error(kErrReadOnly, "Cannot update. Database or object is read-only.");
  // The drop writes the catalog and the permission rows: damage found there
  // is recorded against the catalog.
  RefuseDamaged(kCatalogTdefPage);
  RecordingDamage(kCatalogTdefPage, [&] { DropTableOf(t); });
}

// Removes the table's catalog row and its permission rows, with their index entries. The table's
// own data, index and definition pages are not touched.
void Database::DropTableOf(const TableInfo& t) {
  // A relationship on either side blocks the drop, enforced or not: grbit is not consulted here.
  auto related = CatalogRows("MSysRelationships", [&](const StoredRow& r, const TableDef& def) {
    for (const char* col : {"szObject", "szReferencedObject"}) {
      int k = ColumnIndex(def, col);
      if (k < 0) continue;
      Value v = CellValue(def.columns[k], r.cells[k]);
      if (v.kind == Value::kText && SameName(v.s, t.name)) return true;
    }
    return false;
  });
  if (!related.empty())
    throw Error(3281, "Cannot delete this index or table.  It is either the current index or is used in a "
                      "relationship.");
  TableDef cat = ReadTableDef(file_, kCatalogTdefPage);
  CheckWriteTargets(cat, "MSysObjects");
  RowSpan span = GetRow(file_, t.catalog_row);
  // Built from the pointers remembered by LoadCatalog, which saves another scan of the catalog.
  StoredRow cat_row{t.catalog_row, t.catalog_index_row, SplitRow(cat, span.bytes(), span.size())};
  // Permission rows of the object.
  const TableInfo* aces_info = FindTable("MSysACEs");
  std::vector<StoredRow> aces;
  TableDef aces_def;
  if (aces_info) {
    aces_def = ReadTableDef(file_, aces_info->tdef_page);
    CheckWriteTargets(aces_def, aces_info->name);
    int k = ColumnIndex(aces_def, "ObjectId");
    if (k >= 0)
      ScanRows(aces_def, [&](const StoredRow& r) {
        Value v = CellValue(aces_def.columns[k], r.cells[k]);
        if (v.kind == Value::kInt && uint32_t(v.i) == t.id) aces.push_back(r);
      });
  }
  // Index entries of moved rows name the original slot, so entries are looked up by index_pointer.
  std::set<uint32_t> cat_ptrs{t.catalog_index_row}, ace_ptrs;
  for (const StoredRow& r : aces) ace_ptrs.insert(r.index_pointer);
  // Dry run of the index changes: everything that can refuse does so here.
  for (const RealIndex& ix : cat.real_indexes) RemoveIndexRows(file_, cat, ix, cat_ptrs, false);
  if (!aces.empty())
    for (const RealIndex& ix : aces_def.real_indexes) RemoveIndexRows(file_, aces_def, ix, ace_ptrs, false);
  // Follows the catalog row's long values now, so a broken pointer stops the drop before anything
  // changes.
  for (size_t k = 0; k < cat.columns.size(); ++k)
    if (cat.columns[k].long_value() && cat_row.cells[k]) LongValueRows(file_, *cat_row.cells[k]);

  // The first change to the pages; the steps above only read.
  MarkRowAndLongValues(cat, cat_row);
  for (const RealIndex& ix : cat.real_indexes) RemoveIndexRows(file_, cat, ix, cat_ptrs, true);
  PatchTableDef32(file_, cat, 16, cat.row_count ? cat.row_count - 1 : 0);
  if (!aces.empty()) {
    for (const StoredRow& r : aces) MarkRowAndLongValues(aces_def, r);
    for (const RealIndex& ix : aces_def.real_indexes) RemoveIndexRows(file_, aces_def, ix, ace_ptrs, true);
    uint32_t n = uint32_t(aces.size());
    // Stops at 0 instead of wrapping: a stored count of 2 with 3 rows removed becomes 0, and 5
    // becomes 2.
    PatchTableDef32(file_, aces_def, 16, aces_def.row_count > n ? aces_def.row_count - n : 0);
  }
  file_.Flush();
  LoadCatalog();
}

// Makes the Writer ahead of the first row, so that the scan and any refusal of the table happen
// here.
void Database::PrepareAppend(const std::string& table) { WriterFor(table); }

// Repeated appends under the exact same name take the short way out; another spelling goes through
// the case-blind lookup and reaches the same Writer by definition page. RefuseDamaged and the scan
// run only when a Writer is made.
Database::Writer& Database::WriterFor(const std::string& table) {
  if (last_writer_ && table == last_writer_->info.name) return *last_writer_;
  const TableInfo* t = FindTable(table);
  if (!t) NoTable(table);
  auto it = writers_.find(t->tdef_page);
  if (it != writers_.end()) return *(last_writer_ = it->second.get());
  if (!file_.Writable()) throw Error(kErrReadOnly, "Cannot update. Database or object is read-only.");
  const uint32_t tdef_page = t->tdef_page;
  RefuseDamaged(tdef_page);
  RecordingDamage(tdef_page, [&] { CreateWriter(*t); });
  return *last_writer_;
}

// Scans the table and gathers what later appends need to check a row without reading the file
// again. The Writer joins writers_ only at the very end, so a refusal or error on the way leaves
// none behind.
void Database::CreateWriter(const TableInfo& info) {
  const TableInfo* t = &info;
  auto w = std::make_unique<Writer>();
  w->info = *t;
  w->def = ReadTableDef(file_, t->tdef_page);
  const TableDef& def = w->def;
  auto refuse = [&](const std::string& why) {
    throw Error(kErrUnsupported, "Cannot update table '" + t->name + "': " + why + ".");
  };
  if (t->system()) refuse("it is a system table");
  for (const Column& c : def.columns) {
    // GUID, numeric and fixed binary columns pass here because rows can leave them null; AppendTo
    // refuses an actual value for them.
    switch (c.type) {
      case kTypeBoolean: case kTypeByte: case kTypeInteger: case kTypeLong: case kTypeCurrency: case kTypeSingle:
      case kTypeDouble: case kTypeDate: case kTypeBinary: case kTypeText: case kTypeOle: case kTypeMemo:
      case kTypeGuid: case kTypeNumeric: case kTypeFixedBinary:
        break;
      default: refuse("column '" + c.name + "' has an unknown data type " + std::to_string(c.type));
    }
    if (c.autonumber() && c.type != kTypeLong) refuse("the autonumber column '" + c.name + "' is not a Long");
    if (c.long_value() && c.fixed()) refuse("column '" + c.name + "' is malformed");
  }
  // Flush rebuilds the indexes from computed keys, so a single index whose keys cannot be computed
  // makes the whole table unwritable.
  for (size_t i = 0; i < def.real_indexes.size(); ++i) {
    std::string why = WhyNotKeyable(def, def.real_indexes[i]);
    if (!why.empty()) refuse("its index '" + IndexName(def, i) + "' cannot be maintained (" + why + ")");
  }
  CheckWriteTargets(def, t->name);
  w->row_count = def.row_count;
  w->last_autonumber = def.last_autonumber;
  w->unique_keys.resize(def.real_indexes.size());
  w->entries.resize(def.real_indexes.size());
  uint32_t live = 0;
  ScanRows(def, [&](const StoredRow& r) {
    ++live;
    for (size_t i = 0; i < def.real_indexes.size(); ++i) {
      std::vector<uint8_t> key = IndexKey(def, def.real_indexes[i], r.cells);
      if (!IndexKeyFits(key.size()))
        refuse("a row's key in its index '" + IndexName(def, i) + "' is too long to be rebuilt");
      // Uses the original slot of a moved row, which is what index entries refer to.
      w->entries[i].Add(key.data(), key.size(), r.index_pointer);
      if (def.real_indexes[i].unique) w->unique_keys[i].Add(w->entries[i], uint32_t(w->entries[i].size() - 1));
    }
    for (size_t k = 0; k < def.columns.size(); ++k)
      if (def.columns[k].autonumber() && r.cells[k] && r.cells[k]->size() >= 4) {
        uint32_t v = Get32(r.cells[k]->data());
        // Raises the counter past a stored value that is too low. Values that are zero or negative
        // as signed numbers are ignored.
        if (int32_t(v) > 0 && v > w->last_autonumber) w->last_autonumber = v;
      }
  });
  w->row_count = live;
  // Relationships in which this table is the referencing side.
  std::map<std::string, Writer::ForeignKey> by_name;
  std::string self = t->name;
  CatalogRows("MSysRelationships", [&](const StoredRow& r, const TableDef& rel) {
    auto text = [&](const char* col) {
      int k = ColumnIndex(rel, col);
      Value v = k >= 0 ? CellValue(rel.columns[k], r.cells[k]) : Value::Null();
      return v.kind == Value::kText ? v.s : std::string();
    };
    int g = ColumnIndex(rel, "grbit");
    Value bits = g >= 0 ? CellValue(rel.columns[g], r.cells[g]) : Value::Int(0);
    if (bits.kind == Value::kInt && (bits.i & 0x2)) return false;  // not enforced
    if (!SameName(text("szObject"), self)) return false;
    std::string ref_table = text("szReferencedObject");
    const TableInfo* ref = FindTable(ref_table);
    // A relationship whose referenced table is not in the catalog is left unchecked.
    if (!ref) return false;
    TableDef ref_def = ReadTableDef(file_, ref->tdef_page);
    int from = ColumnIndex(def, text("szColumn")), to = ColumnIndex(ref_def, text("szReferencedColumn"));
    if (from < 0 || to < 0)
      refuse("relationship '" + text("szRelationship") + "' names a missing column");
    // Each relationship row names one pair of columns, so a two-column relationship arrives as two
    // rows. Grouping by name collects them, and equal positions in the two vectors form a pair.
    Writer::ForeignKey& fk = by_name[text("szRelationship")];
    fk.referenced_table = ref->name;
    fk.referenced_tdef = ref->tdef_page;
    fk.columns.push_back(size_t(from));
    fk.referenced_columns.push_back(size_t(to));
    return false;
  });
  for (auto& entry : by_name) {
    const std::string& name = entry.first;
    Writer::ForeignKey& fk = entry.second;
    const TableInfo* ref = FindTable(fk.referenced_table);
    TableDef ref_def = ReadTableDef(file_, ref->tdef_page);
    // Values are compared as stored bytes, which works only between columns of one type.
    for (size_t i = 0; i < fk.columns.size(); ++i)
      if (def.columns[fk.columns[i]].type != ref_def.columns[fk.referenced_columns[i]].type)
        refuse("relationship '" + name + "' joins columns of different types");
    // Also finds rows other writers have appended but not flushed; those that come later are added
    // by AppendTo.
    ScanRows(ref_def, [&](const StoredRow& r) {
      if (auto key = JoinCells(r.cells, fk.referenced_columns)) fk.present.insert(*key);
    });
    w->foreign_keys.push_back(std::move(fk));
  }
  std::vector<uint32_t> owned = MapPages(file_, def.owned_map);
  // Only the last listed page is considered for more rows; room on earlier pages is not used.
  if (!owned.empty() && OwnedDataPage(file_, owned.back(), def.tdef_page)) w->current_page = owned.back();
  w->cells.resize(def.columns.size());
  w->spare.resize(def.columns.size());
  w->layout = LayoutOf(def);
  w->long_data.resize(def.columns.size());
  w->inline_lv.resize(def.columns.size());
  for (size_t k = 0; k < def.columns.size(); ++k)
    if (def.columns[k].long_value()) w->long_columns.push_back(k);
  w->keys.resize(def.real_indexes.size());
  w->nullable_key_columns.resize(def.real_indexes.size());
  // Translates the index's col_num values into positions in def.columns, which is how cells are
  // addressed.
  for (size_t i = 0; i < def.real_indexes.size(); ++i)
    for (const IndexColumn& ic : def.real_indexes[i].columns)
      for (size_t k = 0; k < def.columns.size(); ++k)
        if (def.columns[k].col_num == ic.col_num && def.columns[k].type != kTypeBoolean)
          w->nullable_key_columns[i].push_back(k);
  last_writer_ = w.get();
  writers_[t->tdef_page] = std::move(w);
}

// Answers with the current page if the row fits, otherwise starts a new one. The old page then
// leaves the free-space map, and the new one enters both the owned and the free-space map, so the
// maps keep matching what CheckWriteTargets demands.
uint32_t Database::PageForRow(Writer& w, uint32_t size) {
  if (w.current_page && RoomOnPage(file_, w.current_page, size)) return w.current_page;
  if (w.current_page && w.def.free_map) MapSet(file_, w.def.free_map, w.current_page, false);
  uint32_t page = file_.AllocatePage();
  InitDataPage(file_, page, w.def.tdef_page);
  MapSet(file_, w.def.owned_map, page, true);
  if (w.def.free_map) MapSet(file_, w.def.free_map, page, true);
  w.current_page = page;
  return page;
}

// Tries the current page in a single step and falls back to PageForRow. The caller must fill all
// `size` bytes at the returned address, because the slot already counts as a row.
uint8_t* Database::RoomForRow(Writer& w, uint32_t size, uint32_t& page, uint32_t& slot) {
  if (w.current_page)
    if (uint8_t* at = ReserveRowIfRoom(file_, w.current_page, size, slot)) {
      page = w.current_page;
      return at;
    }
  page = PageForRow(w, size);
  return ReserveRow(file_, page, size, slot);
}

uint32_t Database::LvalRow(Writer& w, const Column& c, const uint8_t* data, uint32_t size) {
  // A reference into the map: a new page assigned below is remembered for the column's next value.
  uint32_t& page = w.lval_page[c.col_num];
  if (!page || !RoomOnPage(file_, page, size)) {
    if (page && c.lv_free_map) MapSet(file_, c.lv_free_map, page, false);
    page = file_.AllocatePage();
    InitDataPage(file_, page, kLvalTag);
    MapSet(file_, c.lv_owned_map, page, true);
    if (c.lv_free_map) MapSet(file_, c.lv_free_map, page, true);
  }
  return MakeRowPointer(page, AddRow(file_, page, data, size));
}

// Fills the 12-byte field of a long value: length with flags, then a row pointer, then four zero
// bytes. Ten inline bytes give 0x8000000A with the data behind the field, 22 bytes in all; 100
// bytes stored outside give 0x40000064 and a pointer; a chain has no flag. Only the inline form
// leaves pages unchanged.
void Database::StoreLongValue(Writer& w, const Column& c, const std::vector<uint8_t>& data, bool inline_ok,
                              std::vector<uint8_t>& field) {
  field.assign(12, 0);
  uint32_t len = uint32_t(data.size());
  if (inline_ok) {
    Put32(field.data(), len | 0x80000000u);
    field.insert(field.end(), data.begin(), data.end());
    return;
  }
  if (len <= kSingleLvalMax) {
    Put32(field.data(), len | 0x40000000u);
    Put32(field.data() + 4, LvalRow(w, c, data.data(), len));
    return;
  }
  // Rounds up: 10000 bytes need (10000 + 4071) / 4072 = 3 chunks, the last one holding 10000 -
  // 8144 = 1856 bytes.
  uint32_t chunks = (len + kChainChunk - 1) / kChainChunk;
  uint32_t next = 0;
  std::vector<uint8_t> row;
  // Runs from the last chunk to the first, because each row starts with the pointer to the one
  // after it, which must exist by then. The last chunk's pointer is 0 and ends the chain.
  for (uint32_t i = chunks; i-- > 0;) {
    uint32_t from = i * kChainChunk, n = std::min(kChainChunk, len - from);
    row.assign(4, 0);
    Put32(row.data(), next);
    row.insert(row.end(), data.begin() + from, data.begin() + from + n);
    next = LvalRow(w, c, row.data(), uint32_t(row.size()));
  }
  Put32(field.data(), len);
  Put32(field.data() + 4, next);
}

void Database::Append(const std::string& table, const std::vector<Value>& values) {
  Writer& w = WriterFor(table);
  const uint32_t tdef_page = w.info.tdef_page;
  // A Writer that already exists bypasses the check in WriterFor, so damage recorded since it was
  // made is tested here.
  if (!damaged_.empty()) RefuseDamaged(tdef_page);
  RecordingDamage(tdef_page, [&] { AppendTo(w, values); });
}

// Encodes the values, sizes the row, checks keys and relationships, and only then stores. Until
// the storing starts, just scratch buffers change, so a refused row leaves counters, entries and
// pages as they were. Columns beyond the given values count as null.
void Database::AppendTo(Writer& w, const std::vector<Value>& values) {
  const TableDef& def = w.def;
  const size_t ncols = def.columns.size();
  if (values.size() > ncols) throw Error(kErrFieldMissing, "Too many field values.");
  RowCells& cells = w.cells;
  std::vector<std::vector<uint8_t>>& long_data = w.long_data;
  // A local copy, written back at the end, so that a refused row uses up no number.
  uint32_t autonumber = w.last_autonumber;
  bool any_long = false;
  bool fixed_misfit = false;  // a fixed column's value is not of its size
  uint64_t var_bytes = 0;     // of the values in variable columns
  const Value null_value;
  Value number;
  // A value the column refuses names the column.
  size_t k = 0;
  try {
    for (; k < ncols; ++k) {
      const Column& c = def.columns[k];
      const RowLayout::Place& place = w.layout.places[k];
      const Value* v = k < values.size() ? &values[k] : &null_value;
      if (c.autonumber() && v->is_null()) {
        // The counter is a signed 32-bit Long, so 0x7FFFFFFF is the last number that can be given
        // out.
        if (autonumber >= 0x7FFFFFFF) throw Error(3349, "Numeric field overflow.");
        number = Value::Int(++autonumber);
        v = &number;
      } else if (c.autonumber() && v->kind == Value::kInt && v->i > 0 && uint64_t(v->i) > autonumber &&
                 v->i <= 0x7FFFFFFF) {
        // An explicit value above the counter moves it: after 7, storing 20 makes the next
        // automatic number 21.
        autonumber = uint32_t(v->i);
      }
      if (v->is_null()) {
        MakeNull(cells, w.spare, k);
        continue;
      }
      if (c.type == kTypeBoolean) {
        if (BooleanOf(*v))
          MakePresent(cells, w.spare, k).clear();  // true: present, with no bytes
        else
          MakeNull(cells, w.spare, k);
        continue;
      }
      if (c.type == kTypeGuid || c.type == kTypeNumeric || c.type == kTypeFixedBinary)
        throw Error(kErrUnsupported, "Column '" + c.name + "' has a data type that cannot be written.");
      if (c.long_value()) {
        EncodeCellInto(c, *v, long_data[k]);
        if (long_data[k].size() > kLongValueMax) throw Error(kErrRecordTooLarge, "Record is too large.");
        any_long = true;
        // A placeholder of the size the field takes; inline values move out
        // below when the row would not fit.
        w.inline_lv[k] = long_data[k].size() <= kInlineLongValueMax;
        std::vector<uint8_t>& field = MakePresent(cells, w.spare, k);
        if (w.inline_lv[k] && w.foreign_keys.empty()) {
          // Nothing reads the field before it is stored (no relationship
          // compares it), so an inline value takes its final form here; it
          // is stored again only if it moves out.
          StoreLongValue(w, c, long_data[k], true, field);
        } else {
          // Only the length matters at this point. Values known to go outside count as 12 bytes,
          // inline ones as 12 plus their data.
          field.assign(w.inline_lv[k] ? 12 + long_data[k].size() : 12, 0);
        }
      } else {
        EncodeCellInto(c, *v, MakePresent(cells, w.spare, k));
      }
      if (place.kind == RowLayout::Place::kVariable)
        var_bytes += cells[k]->size();
      else if (cells[k]->size() != place.fixed_size)
        fixed_misfit = true;
    }
  } catch (Error& e) {
    // Leaves a column name that the error already carries; k still stands at the column that
    // failed.
    if (e.Column().empty()) e.SetColumn(def.columns[k].name);
    throw;
  }
  // RowSize, from the sizes added up above.
  uint32_t size = uint32_t(std::min<uint64_t>(
      2 + w.layout.fixed_end + (def.max_cols + 7) / 8 +
          (def.has_var_area() ? 2 + 2 * uint64_t(w.layout.var_slots) + 2 + var_bytes : 0),
      UINT32_MAX));
  // Fit the row: inline long values move out to LVAL rows, biggest first.
  for (; size > kMaxRowSize; size = RowSize(def, w.layout, cells)) {
    // ncols stands for no candidate. Empty values are passed over, since moving them out would
    // save nothing.
    size_t biggest = ncols;
    for (size_t k = 0; k < ncols; ++k)
      if (def.columns[k].long_value() && cells[k] && w.inline_lv[k] && !long_data[k].empty() &&
          (biggest == ncols || cells[k]->size() > cells[biggest]->size()))
        biggest = k;
    if (biggest == ncols) throw Error(kErrRecordTooLarge, "Record is too large.");
    w.inline_lv[biggest] = false;
    // A cell of 12 + 50 bytes shrinks to 12 and saves 50. Each pass takes one value out of the
    // running, so the loop ends with a fitting row or the error above.
    cells[biggest]->resize(12);
  }
  if (any_long)
    for (size_t k : w.long_columns)
      if (cells[k] && !w.inline_lv[k] && def.columns[k].lv_owned_map == 0)
        throw Error(kErrUnsupported, "Column '" + def.columns[k].name + "' has no long-value page map.");
  for (size_t i = 0; i < def.real_indexes.size(); ++i) {
    const RealIndex& ix = def.real_indexes[i];
    std::vector<uint8_t>& key = w.keys[i];
    key.clear();
    // The keys come from the cells before long values reach their final form, and w.keys holds
    // them until the row has a pointer.
    AppendIndexKey(def, ix, cells, key);
    // Refused here, with nothing changed, rather than when the index is
    // rebuilt at Flush, where it would stop every pending row.
    if (!IndexKeyFits(key.size()))
      throw Error(kErrUnsupported, "Index key too long: the row's key in index '" + IndexName(def, i) + "' takes " +
                                       std::to_string(key.size()) + " bytes.");
    if (!ix.unique) continue;
    bool has_null = false;
    for (size_t k : w.nullable_key_columns[i])
      if (!cells[k]) has_null = true;
    if (has_null && ix.primary_key) throw Error(kErrNullKey, "Index or primary key cannot contain a Null value.");
    if (has_null) continue;  // Nulls never collide in a unique index
    // Covers both the rows found when the Writer was made and those appended since.
    if (w.unique_keys[i].Contains(w.entries[i], key))
      throw Error(kErrDuplicateKey,
                  "The changes you requested to the table were not successful because they would create duplicate "
                  "values in the index, primary key, or relationship.");
  }
  for (const Writer::ForeignKey& fk : w.foreign_keys) {
    // A null in any referencing column gives no key, and the row is then accepted without a
    // related record.
    auto key = JoinCells(cells, fk.columns);
    if (key && !fk.present.count(*key))
      throw Error(3201, "You cannot add or change a record because a related record is required in table '" +
                            fk.referenced_table + "'.");
  }
  // A fixed column's value of another size is refused here, before anything
  // is stored (long values included).
  if (fixed_misfit) CheckFixedCells(w.layout, cells);
  // From here on pages change.
  if (any_long)
    for (size_t k : w.long_columns)
      if (cells[k] && !(w.inline_lv[k] && w.foreign_keys.empty()))
        StoreLongValue(w, def.columns[k], long_data[k], w.inline_lv[k], *cells[k]);
  uint32_t page, slot;
  if (w.layout.distinct_var_slots) {
    // The row is written straight into its page.
    WriteRow(def, w.layout, cells, RoomForRow(w, size, page, slot));
  } else {
    // Here the row is built in a buffer first, and its finished size, not the sum from above,
    // decides the page.
    BuildRowInto(def, w.layout, cells, w.row);
    page = PageForRow(w, uint32_t(w.row.size()));
    slot = AddRow(file_, page, w.row.data(), uint32_t(w.row.size()));
  }
  uint32_t pointer = MakeRowPointer(page, slot);
  for (size_t i = 0; i < def.real_indexes.size(); ++i) {
    // Entries are added unsorted, in the order of the appends; FinishWriters sorts them.
    w.entries[i].Add(w.keys[i].data(), w.keys[i].size(), pointer);
    if (def.real_indexes[i].unique) w.unique_keys[i].Add(w.entries[i], uint32_t(w.entries[i].size() - 1));
  }
  ++w.row_count;
  w.last_autonumber = autonumber;
  // Rows other pending writers may now reference.
  if (writers_.size() > 1 || !w.foreign_keys.empty())
    for (auto& [page_no, other] : writers_)
      for (Writer::ForeignKey& fk : other->foreign_keys)
        if (fk.referenced_tdef == def.tdef_page)
          if (auto key = JoinCells(cells, fk.referenced_columns)) fk.present.insert(*key);
  w.appended = true;
}

// Writes what the Writers held back: row count at offset 16, last autonumber at offset 20, and
// each index rebuilt from its full entry list. Writers without a new row cause no change.
void Database::FinishWriters() {
  for (auto& [page, w] : writers_) {
    if (!w->appended) continue;
    const TableDef& def = w->def;
    PatchTableDef32(file_, def, 16, w->row_count);
    PatchTableDef32(file_, def, 20, w->last_autonumber);
    for (size_t i = 0; i < def.real_indexes.size(); ++i) {
      EntryList& entries = w->entries[i];
      // Must come before BuildIndex. It also upsets the positions kept in unique_keys, which is
      // harmless only because the Writers are cleared below.
      entries.Sort();
      BuildIndex(file_, def, def.real_indexes[i], entries);
      PatchTableDef32(file_, def, def.real_indexes[i].counter_offset + 4, uint32_t(entries.size()));
    }
  }
  // The next Append to a table scans it afresh, so it pays to append many rows between flushes.
  writers_.clear();
  // Points into writers_, so it must not survive the clear.
  last_writer_ = nullptr;
}

// Index and counter changes are made in the pages first, so that the file flush carries them along
// with the rows.
void Database::Flush(bool sync) {
  FinishWriters();
  file_.Flush(sync);
}

// Drops the Writers along with the page changes, since their entries and counters describe rows
// that are gone, then reads the catalog again. Damage already recorded stays in force.
void Database::Discard() {
  writers_.clear();
  last_writer_ = nullptr;
  file_.Discard();
  LoadCatalog();
}

}  // namespace jet
