/*
 * Walks an open database and returns one line for each structural problem. CheckDatabase builds a
 * short-lived Checker whose Run first loads the free-page map, then checks the tables one at a
 * time, then sweeps the file for data pages no owned map listed. The steps share state: the free
 * set must exist before a page can be reported as in use but marked free, and the table checks
 * fill the sets the sweep compares against. Rows appended but not yet flushed are in the pages but
 * not in the indexes, so the check expects a flushed database.
 */
#include "jet/checker.h"

#include <algorithm>
#include <map>
#include <set>

#include "jet/bytes.h"
#include "jet/data_page.h"
#include "jet/index_tree.h"
#include "jet/jet_error.h"
#include "jet/usage_map.h"

namespace jet {
namespace {

class Checker {
 public:
  // Keeps references only, so the Database must outlive the Checker.
  explicit Checker(const Database& db) : db_(db), file_(db.File()) {}

  std::vector<std::string> Run() {
    Guard("free-page map", [&] {
      for (uint32_t p : MapPages(file_, MakeRowPointer(1, 0))) free_.insert(p);
    });
    for (const TableInfo& t : db_.Tables()) Guard("table " + t.name, [&] { CheckTable(t); });
    // Used data pages that point at a table must be in its owned map.
    for (uint32_t p = 1; p < file_.PageCount(); ++p) {
      // Free pages may still hold old contents, so their type and owner bytes mean nothing here.
      if (free_.count(p)) continue;
      const uint8_t* page = file_.Page(p);
      if (page[0] != kPageData) continue;
      uint32_t owner = Get32(page + 4);
      auto it = tdef_pages_.find(owner);
      if (it != tdef_pages_.end() && !owned_.count(p))
        Problem("data page " + std::to_string(p) + " of " + it->second + " is missing from its owned map");
    }
    return problems_;
  }

 private:
  // Turns an Error into a problem line so that one damaged table or index does not end the run. A
  // table whose check stops midway leaves its remaining pages out of owned_, so the closing sweep
  // can report those too.
  template <typename F>
  void Guard(const std::string& what, F f) {
    try {
      f();
    } catch (const Error& e) {
      Problem(what + ": " + e.what());
    }
  }
  void Problem(const std::string& s) {
    // Caps the report at 200 lines; later problems are dropped without a note.
    if (problems_.size() < 200) problems_.push_back(s);
  }
  void Used(uint32_t page, const std::string& what) {
    if (free_.count(page)) Problem(what + " page " + std::to_string(page) + " is marked free");
  }

  void CheckTable(const TableInfo& t) {
    TableDef def = db_.Definition(t);
    tdef_pages_[t.tdef_page] = t.name;
    for (uint32_t p : def.pages) Used(p, t.name + " definition");
    std::set<uint32_t> live;
    std::map<uint32_t, RowCells> cells;
    uint32_t max_auto = 0;
    // Has to run before the page loop: a moved row is known to the indexes by its original slot,
    // and only the scan pairs the two.
    db_.ScanRows(def, [&](const StoredRow& r) { index_pointer_[r.pointer] = r.index_pointer; });
    for (uint32_t p : MapPages(file_, def.owned_map)) {
      const uint8_t* page = file_.Page(p);
      if (page[0] != kPageData || Get32(page + 4) != t.tdef_page) {
        Problem(t.name + ": owned page " + std::to_string(p) + " is not one of its data pages");
        continue;
      }
      if (!owned_.insert(p).second) Problem("page " + std::to_string(p) + " has two owners");
      Used(p, t.name + " data");
      std::vector<RowSpan> rows = PageRows(file_, p);
      // Offsets descend, so the last row is the lowest. With one 100-byte row it starts at 3996,
      // and the free space must be 3996 - (14 + 2) = 3980.
      uint32_t lowest = rows.empty() ? kPageSize : rows.back().start;
      if (Get16(page + 2) != lowest - (kDataHeader + 2 * rows.size()))
        Problem(t.name + ": free space of page " + std::to_string(p) + " is wrong");
      for (uint32_t i = 0; i < rows.size(); ++i) {
        // The 0x4000 bit is set both for deleted rows and for overflow pointers, so this leaves
        // normal rows and moved copies.
        if (rows[i].flags & kRowOverflow) continue;
        uint32_t ptr = index_pointer_[MakeRowPointer(p, i)];
        RowCells c = SplitRow(def, rows[i].bytes(), rows[i].size());
        for (size_t k = 0; k < def.columns.size(); ++k) {
          const Column& col = def.columns[k];
          if (col.autonumber() && c[k] && c[k]->size() >= 4) max_auto = std::max(max_auto, Get32(c[k]->data()));
          if (col.long_value() && c[k]) CheckLongValue(t, col, *c[k]);
        }
        live.insert(ptr);
        cells.emplace(ptr, std::move(c));
      }
    }
    if (def.row_count != live.size())
      Problem(t.name + ": row count " + std::to_string(def.row_count) + " but " + std::to_string(live.size()) +
              " live rows");
    // The maximum is taken unsigned: a negative value such as -5 (0xFFFFFFFB) wins it, and the
    // sign test then skips the comparison.
    if (max_auto > def.last_autonumber && int32_t(max_auto) > 0)
      Problem(t.name + ": last autonumber " + std::to_string(def.last_autonumber) + " below " +
              std::to_string(max_auto));
    for (size_t i = 0; i < def.real_indexes.size(); ++i)
      Guard(t.name + " index " + std::to_string(i), [&] { CheckIndex(t, def, def.real_indexes[i], live, cells); });
  }

  void CheckLongValue(const TableInfo& t, const Column& col, const std::vector<uint8_t>& field) {
    for (uint32_t lv : LongValueRows(file_, field)) {
      uint32_t p = PointerPage(lv);
      const uint8_t* page = file_.Page(p);
      if (Get32(page + 4) != kLvalTag) Problem(t.name + "." + col.name + ": long value outside an LVAL page");
      RowSpan r = GetRow(file_, lv);
      // Both bits must be set, since either one alone has another meaning.
      if ((r.flags & kRowDeleted) == kRowDeleted) Problem(t.name + "." + col.name + ": long value row is deleted");
      Used(p, t.name + " long value");
      if (col.lv_owned_map && !MapHas(file_, col.lv_owned_map, p))
        Problem(t.name + "." + col.name + ": LVAL page " + std::to_string(p) + " missing from the column's map");
    }
  }

  void CheckIndex(const TableInfo& t, const TableDef& def, const RealIndex& ix, const std::set<uint32_t>& live,
                  const std::map<uint32_t, RowCells>& cells) {
    std::vector<uint32_t> pages;
    std::vector<IndexEntry> entries;
    WalkIndex(file_, ix.root_page, pages, entries);
    for (uint32_t p : pages) {
      Used(p, t.name + " index");
      if (Get32(file_.Page(p) + 4) != t.tdef_page) Problem(t.name + ": index page " + std::to_string(p) + " names another table");
      if (ix.owned_map && !MapHas(file_, ix.owned_map, p))
        Problem(t.name + ": index page " + std::to_string(p) + " missing from the index's map");
      IndexPage ip = ReadIndexPage(file_, p);
      if (ip.type == kPageIndexNode)
        for (const IndexEntry& e : ip.entries) {
          // A node entry repeats its child's last entry, then names the child.
          IndexPage child = ReadIndexPage(file_, e.child_page);
          if (child.entries.empty()) {
            Problem(t.name + ": index page " + std::to_string(e.child_page) + " is an empty child");
            continue;
          }
          std::vector<uint8_t> last = child.entries.back().bytes;
          // A child that is itself a node ends its entries with its own 4-byte child page, which
          // the parent's copy does not repeat.
          if (child.type == kPageIndexNode) last.resize(last.size() - 4);
          if (!std::equal(last.begin(), last.end(), e.bytes.begin(), e.bytes.end() - 4))
            Problem(t.name + ": index node entry does not match its child's last entry");
        }
      uint32_t used = 0;
      for (const IndexEntry& e : ip.entries) used += uint32_t(e.bytes.size());
      if (ip.prefix == 0 && Get16(file_.Page(p) + 2) != kPageSize - kIndexEntriesAt - used)
        Problem(t.name + ": free space of index page " + std::to_string(p) + " is wrong");
    }
    bool keyable = WhyNotKeyable(def, ix).empty();
    std::set<uint32_t> seen;
    for (size_t i = 0; i < entries.size(); ++i) {
      // Entry bytes end with the row pointer, so rows with equal keys still have to rise strictly.
      if (i > 0 && !(entries[i - 1].bytes < entries[i].bytes)) Problem(t.name + ": index entries out of order");
      uint32_t ptr = entries[i].row_pointer;
      if (!live.count(ptr)) {
        Problem(t.name + ": index entry points at a missing or deleted row");
        continue;
      }
      if (!seen.insert(ptr).second) Problem(t.name + ": two index entries for one row");
      // The lookup in cells cannot fail: live and cells are filled together, and pointers outside
      // live were skipped above.
      if (keyable && entries[i].bytes != LeafEntry(IndexKey(def, ix, cells.at(ptr)), ptr))
        Problem(t.name + ": index key does not match its row");
    }
    if (seen.size() != live.size())
      Problem(t.name + ": index has " + std::to_string(seen.size()) + " of " + std::to_string(live.size()) + " rows");
  }

  const Database& db_;
  const PageFile& file_;
  std::map<uint32_t, uint32_t> index_pointer_;
  std::set<uint32_t> free_;
  // Shared by all tables, which is how a page listed by two of them is noticed.
  std::set<uint32_t> owned_;
  std::map<uint32_t, std::string> tdef_pages_;
  std::vector<std::string> problems_;
};

}  // namespace

std::vector<std::string> CheckDatabase(const Database& db) { return Checker(db).Run(); }

}  // namespace jet
