/*
 * Writes small Jet 4 database files byte by byte, so tests need no outside program to make them. A
 * builder plans each table's columns, reserves pages for definitions, usage maps and index roots,
 * fills the catalog and only then writes the definitions, since these carry page numbers and row
 * counts known late. All steps work on one growing vector of pages, where a page's position is its
 * number in the file. The pages are then encoded if a key is set and saved; user rows go in
 * afterwards through the regular Database, so they depend on its write path.
 */
#include "template_builder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <map>

#include "jet/bytes.h"
#include "jet/data_page.h"
#include "jet/database.h"
#include "jet/jet_error.h"
#include "jet/page_file.h"
#include "jet/text.h"
#include "jet/text_key.h"

namespace jet::test {
namespace {

using Page = std::array<uint8_t, kPageSize>;
// One type byte, four bytes of start page and 64 bytes of bitmap, which makes 64 * 8 = 512 pages
// per map.
constexpr uint32_t kMapRowSize = 69;
constexpr uint32_t kTablesContainer = 0x0F000001;

// What is known of one table while the file takes shape. Planning fills the columns, allocation
// the page numbers and maps, and the catalog step the row counts of system tables.
struct Layout {
  std::string name;
  bool system = false;
  uint32_t tdef_page = 0;
  std::vector<uint32_t> tdef_pages;
  TableDef def;  // columns, indexes, maps as they will be written
  std::vector<IndexDesc> indexes;
  std::vector<std::vector<uint16_t>> index_cols;  // per real index
};

// Keeps only a reference to the description, which must outlive the builder.
class Builder {
 public:
  explicit Builder(const TemplateDesc& desc) : desc_(desc) {}

  std::vector<Page> Build() {
    // Pages 0 and 1 are set aside for the header and the global map, so the first NewPage call
    // returns 2, which goes to the definition of MSysObjects.
    pages_.resize(2);
    for (auto& p : pages_) p.fill(0);
    WriteHeader();
    InitData(1, 0);
    map_page_ = 0;
    // System tables first: MSysObjects must sit on page 2.
    std::vector<TableDesc> system = SystemTables();
    for (const TableDesc& t : system) layouts_.push_back(Plan(t, true));
    for (const TableDesc& t : desc_.tables) layouts_.push_back(Plan(t, false));
    for (Layout& l : layouts_) AllocateStructures(l);
    // Must come before the definitions, because it raises the row counts they store, and after
    // allocation, because a table's catalog id is its definition page.
    WriteCatalogRows();
    for (Layout& l : layouts_) WriteDefinition(l);
    // Last, since it marks the pages in use and no page may be added after it.
    WriteGlobalMap();
    return pages_;
  }

  const std::vector<Layout>& Layouts() const { return layouts_; }

 private:
  static TableDesc MakeSystem(const std::string& name, std::vector<ColumnDesc> cols, std::vector<IndexDesc> ix = {}) {
    TableDesc t;
    t.name = name;
    t.columns = std::move(cols);
    t.indexes = std::move(ix);
    return t;
  }

  // The catalog step finds these tables by position, 0 to 2, and their columns and indexes by
  // number, so a change of order here must be made there too.
  std::vector<TableDesc> SystemTables() {
    auto col = [](const char* n, uint8_t type, uint16_t chars = 0) {
      ColumnDesc c;
      c.name = n;
      c.type = type;
      c.text_chars = chars;
      return c;
    };
    return {
        MakeSystem("MSysObjects",
                   {col("Id", kTypeLong), col("ParentId", kTypeLong), col("Name", kTypeText, 128),
                    col("Type", kTypeInteger), col("DateCreate", kTypeDate), col("DateUpdate", kTypeDate),
                    col("Flags", kTypeLong), col("LvProp", kTypeOle)},
                   {{"Id", {"Id"}, false, true, false}, {"ParentIdName", {"ParentId", "Name"}, false, true, false}}),
        MakeSystem("MSysACEs",
                   {col("ObjectId", kTypeLong), col("SID", kTypeBinary), col("ACM", kTypeLong),
                    col("FInheritable", kTypeBoolean)},
                   {{"ObjectId", {"ObjectId"}, false, false, false}}),
        MakeSystem("MSysRelationships",
                   {col("ccolumn", kTypeLong), col("grbit", kTypeLong), col("icolumn", kTypeLong),
                    col("szColumn", kTypeText, 64), col("szObject", kTypeText, 64),
                    col("szReferencedColumn", kTypeText, 64), col("szReferencedObject", kTypeText, 64),
                    col("szRelationship", kTypeText, 64)}),
    };
  }

  // Growing the vector can move all pages, so a Page reference or a MapRow pointer taken before
  // this call must not be used after it.
  uint32_t NewPage() {
    pages_.emplace_back();
    pages_.back().fill(0);
    return uint32_t(pages_.size() - 1);
  }

  void InitData(uint32_t page, uint32_t owner) {
    Page& p = pages_[page];
    p.fill(0);
    p[0] = kPageData;
    p[1] = 0x01;
    Put16(&p[2], kPageSize - kDataHeader);
    Put32(&p[4], owner);
  }

  // Rows are packed from the page end downwards while the offset table grows up from the header.
  // On an empty page a 69-byte row starts at 4096 - 69 = 4027 and leaves 4027 - 16 = 4011 bytes
  // free. Nothing is checked here, so callers ask Room first or use a fresh page.
  uint32_t AddRowTo(uint32_t page, const std::vector<uint8_t>& row) {
    Page& p = pages_[page];
    uint32_t rows = Get16(&p[12]);
    uint32_t lowest = rows ? (Get16(&p[kDataHeader + 2 * (rows - 1)]) & 0x1FFF) : kPageSize;
    uint32_t start = lowest - uint32_t(row.size());
    std::memcpy(&p[start], row.data(), row.size());
    Put16(&p[kDataHeader + 2 * rows], start);
    Put16(&p[12], rows + 1);
    Put16(&p[2], start - (kDataHeader + 2 * (rows + 1)));
    return rows;
  }

  // The two-byte offset slot of the next row is already taken off, so the result compares directly
  // with a row's size: an empty page gives 4096 - 16 = 4080. A page with the highest row count has
  // no room, whatever space is left.
  uint32_t Room(uint32_t page) {
    Page& p = pages_[page];
    uint32_t rows = Get16(&p[12]);
    uint32_t lowest = rows ? (Get16(&p[kDataHeader + 2 * (rows - 1)]) & 0x1FFF) : kPageSize;
    uint32_t table_end = kDataHeader + 2 * (rows + 1);
    return rows >= kMaxRowsPerPage || lowest < table_end ? 0 : lowest - table_end;
  }

  // An empty inline usage map row, start page 0 (512 pages).
  uint32_t NewMap() {
    // Maps of all tables share these pages, which is why their owner is 0.
    if (map_page_ == 0 || Room(map_page_) < kMapRowSize) {
      map_page_ = NewPage();
      InitData(map_page_, 0);
    }
    std::vector<uint8_t> row(kMapRowSize, 0);
    return MakeRowPointer(map_page_, AddRowTo(map_page_, row));
  }

  uint8_t* MapRow(uint32_t ptr) {
    Page& p = pages_[PointerPage(ptr)];
    uint32_t row = PointerRow(ptr);
    return &p[Get16(&p[kDataHeader + 2 * row]) & 0x1FFF];
  }

  void MapAdd(uint32_t ptr, uint32_t page) {
    // Bit n of the bitmap stands for page n, as the start page is 0. Page 511 is the last that
    // fits; page 20 is bit 4 of byte 7 of the row.
    if (page >= (kMapRowSize - 5) * 8) throw Error(kErrUnsupported, "template too large for its maps");
    MapRow(ptr)[5 + page / 8] |= uint8_t(1u << (page % 8));
  }

  // Works out numbers and offsets only and takes no pages, so all tables can be planned before the
  // first page is given out.
  Layout Plan(const TableDesc& t, bool system) {
    Layout l;
    l.name = t.name;
    l.system = system;
    l.indexes = t.indexes;
    TableDef& d = l.def;
    uint16_t col_num = 0, var_index = 0, fixed_offset = 0;
    for (const ColumnDesc& s : t.columns) {
      Column c;
      c.name = s.name;
      c.type = s.type;
      bool fixed = s.type != kTypeText && s.type != kTypeMemo && s.type != kTypeOle && s.type != kTypeBinary;
      // Imitates a deleted column: its number is used up, along with four bytes of the fixed area
      // or one variable slot, so later columns no longer have number equal to position.
      if (s.gap_before) {
        ++col_num;
        if (fixed)
          fixed_offset += 4;
        else
          ++var_index;
      }
      c.col_num = col_num++;
      c.flags = uint8_t((fixed ? kColFixed : 0) | 0x02 | (s.autonumber ? kColAutoNumber : 0) | (system ? 0x10 : 0));
      c.ext_flags = (s.type == kTypeText || s.type == kTypeMemo) && s.compressible ? kColExtCompressed : 0;
      c.sort_order = s.sort_order;
      // The order sits in the low 16 bits and the version in the top byte, from where
      // DefinitionBytes takes it back.
      c.sort_field = uint32_t(s.sort_order) | uint32_t(s.sort_version) << 24;
      switch (s.type) {
        // Lengths are in bytes, two for each character, so a 50-character column stores 100.
        case kTypeText: c.length = uint16_t(2 * s.text_chars); break;
        case kTypeBinary: c.length = 510; break;
        case kTypeMemo: case kTypeOle: c.length = 0; break;
        case kTypeBoolean: c.length = 1; break;
        default: c.length = uint16_t(FixedSize(c)); break;
      }
      if (fixed) {
        // Booleans take no space in the fixed area. Long, Boolean, Date therefore get offsets 0, 0
        // and 4.
        c.fixed_offset = s.type == kTypeBoolean ? 0 : fixed_offset;
        if (s.type != kTypeBoolean) fixed_offset = uint16_t(fixed_offset + FixedSize(c));
      } else {
        c.var_index = var_index++;
      }
      d.columns.push_back(c);
    }
    d.max_cols = col_num;
    d.var_cols = 0;
    for (const Column& c : d.columns) d.var_cols += !c.fixed();
    d.table_type = system ? 0x53 : 0x4E;
    for (const IndexDesc& ix : t.indexes) {
      std::vector<uint16_t> cols;
      for (const std::string& n : ix.columns) {
        const Column* c = d.FindColumn(n);
        if (!c) throw Error(kErrFieldMissing, "index column missing: " + n);
        // Indexes refer to columns by number, not by position in the vector; the two differ after
        // a gap.
        cols.push_back(c->col_num);
      }
      l.index_cols.push_back(cols);
    }
    return l;
  }

  void AllocateStructures(Layout& l) {
    // Definition pages: count how many the definition needs.
    l.tdef_page = NewPage();
    l.tdef_pages.push_back(l.tdef_page);
    // The maps and roots are not known yet and go in as zeros, but each field has a fixed width,
    // so the size is already final.
    size_t len = DefinitionBytes(l).size();
    // The first page takes 4096 bytes and each further one 4088, after its 8-byte header. For 5000
    // bytes one page is added and 912 remain in the count, so two pages are enough.
    while (len > kPageSize) {
      l.tdef_pages.push_back(NewPage());
      len -= kPageSize - 8;
    }
    l.def.tdef_page = l.tdef_page;
    l.def.owned_map = NewMap();
    l.def.free_map = NewMap();
    for (size_t i = 0; i < l.indexes.size(); ++i) {
      RealIndex ix;
      for (uint16_t cn : l.index_cols[i]) ix.columns.push_back({cn, !l.indexes[i].descending});
      ix.owned_map = NewMap();
      // The root is a leaf at the same time, so each index starts out as a single page, which is
      // also entered in the index's own map.
      ix.root_page = NewPage();
      ix.unique = l.indexes[i].unique || l.indexes[i].primary_key;
      ix.primary_key = l.indexes[i].primary_key;
      Page& p = pages_[ix.root_page];
      p[0] = kPageIndexLeaf;
      p[1] = 0x01;
      // Entries start at 0x1E0, or 480, so an empty leaf has 4096 - 480 = 3616 bytes free.
      Put16(&p[2], kPageSize - 0x1E0);
      Put32(&p[4], l.tdef_page);
      MapAdd(ix.owned_map, ix.root_page);
      l.def.real_indexes.push_back(ix);
    }
    for (Column& c : l.def.columns)
      if (c.long_value()) {
        c.lv_owned_map = NewMap();
        c.lv_free_map = NewMap();
      }
  }

  // Runs twice per table, first for the size and later for the real content, so its length must
  // not depend on maps or page numbers. The order of the sections is the file format. The total
  // length at byte 8 and the page links are left to WriteDefinition.
  std::vector<uint8_t> DefinitionBytes(const Layout& l) {
    const TableDef& d = l.def;
    std::vector<uint8_t> b(63, 0);
    b[0] = kPageTdef;
    b[1] = 0x01;
    Put32(&b[12], 1625);
    Put32(&b[16], l.def.row_count);
    b[24] = 1;
    Put32(&b[36], 0xFFFFFFFF);
    b[40] = d.table_type;
    Put16(&b[41], d.max_cols);
    Put16(&b[43], d.var_cols);
    Put16(&b[45], uint32_t(d.columns.size()));
    Put32(&b[47], uint32_t(l.indexes.size()));
    Put32(&b[51], uint32_t(l.indexes.size()));
    Put32(&b[55], d.owned_map);
    Put32(&b[59], d.free_map);
    auto put = [&](std::initializer_list<uint8_t> x) { b.insert(b.end(), x); };
    auto put16 = [&](uint32_t v) { put({uint8_t(v), uint8_t(v >> 8)}); };
    auto put32 = [&](uint32_t v) { put({uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); };
    auto name = [&](const std::string& s) {
      std::vector<uint8_t> u = Utf8ToUcs2(s);
      // The prefix counts bytes, not characters: "Id" gets 4.
      put16(uint32_t(u.size()));
      b.insert(b.end(), u.begin(), u.end());
    };
    for (size_t i = 0; i < l.indexes.size(); ++i) {
      put32(0);
      put32(0);
      put32(0);
    }
    for (size_t k = 0; k < d.columns.size(); ++k) {
      const Column& c = d.columns[k];
      put({c.type});
      put32(1625);
      put16(c.col_num);
      put16(c.var_index);
      put16(uint32_t(k));
      put16(c.sort_order ? c.sort_order : 1033);
      put({0, uint8_t(c.sort_field >> 24)});
      put({c.flags, c.ext_flags});
      put32(0);
      put16(c.fixed_offset);
      put16(c.length);
    }
    for (const Column& c : d.columns) name(c.name);
    for (size_t i = 0; i < l.indexes.size(); ++i) {
      // Null on the sizing call, when no real index has been set up yet.
      const RealIndex* ix = i < d.real_indexes.size() ? &d.real_indexes[i] : nullptr;
      put32(1923);
      // Ten column slots are written whatever the index uses, three bytes each; 0xFFFF marks an
      // unused one.
      for (size_t k = 0; k < 10; ++k) {
        if (k < l.index_cols[i].size()) {
          put16(l.index_cols[i][k]);
          put({uint8_t(l.indexes[i].descending ? 0x02 : 0x01)});
        } else {
          put16(0xFFFF);
          put({0});
        }
      }
      put32(ix ? ix->owned_map : 0);
      put32(ix ? ix->root_page : 0);
      put32(0);
      // A primary key counts as unique too: 0x80 for a plain index, 0x81 for a unique one and 0x89
      // for a primary key.
      uint8_t flags = 0x80;
      if (l.indexes[i].unique || l.indexes[i].primary_key) flags |= 0x01;
      if (l.indexes[i].primary_key) flags |= 0x08;
      put({flags, 0, 0, 0, 0, 0});
    }
    for (size_t i = 0; i < l.indexes.size(); ++i) {
      put32(1625);
      put32(uint32_t(i));
      put32(uint32_t(i));
      put({0});
      put32(0xFFFFFFFF);
      put32(0);
      put({0x04, 0x04, uint8_t(l.indexes[i].primary_key ? 1 : 0)});
      put32(0);
    }
    for (const IndexDesc& ix : l.indexes) name(ix.name);
    for (const Column& c : d.columns)
      if (c.long_value()) {
        put16(c.col_num);
        put32(c.lv_owned_map);
        put32(c.lv_free_map);
      }
    // Ends the list of long-value columns, which has no count of its own. It is written even when
    // there are no such columns.
    put16(0xFFFF);
    return b;
  }

  void WriteDefinition(Layout& l) {
    std::vector<uint8_t> b = DefinitionBytes(l);
    // The stored length leaves out the first eight bytes, the page header.
    Put32(&b[8], uint32_t(b.size() - 8));
    size_t pos = 0;
    for (size_t i = 0; i < l.tdef_pages.size(); ++i) {
      Page& p = pages_[l.tdef_pages[i]];
      p.fill(0);
      // The bytes for the first page already include room for its header; on later pages the
      // content starts behind an 8-byte header of their own.
      size_t head = i == 0 ? 0 : 8;
      size_t n = std::min(b.size() - pos, kPageSize - head);
      std::memcpy(&p[head], &b[pos], n);
      pos += n;
      p[0] = kPageTdef;
      p[1] = 0x01;
      Put16(&p[2], uint32_t(kPageSize - head - n));
      // Links to the next page, with 0 on the last. The header fields are set after the copy
      // because on the first page the copy covers them.
      Put32(&p[4], i + 1 < l.tdef_pages.size() ? l.tdef_pages[i + 1] : 0);
    }
  }

  std::vector<uint8_t> TextKey(const std::string& s) {
    std::vector<uint8_t> u = Utf8ToUcs2(s), k;
    std::vector<uint16_t> units = JetTextUnits(u.data(), u.size());
    AppendGeneralTextKey(units.data(), units.size(), true, k);
    k.erase(k.begin());  // the caller writes the flag byte
    return k;
  }

  void WriteCatalogRows() {
    Layout& cat = layouts_[0];
    struct Obj {
      uint32_t id, parent;
      std::string name;
      int type;
      uint32_t flags;
    };
    std::vector<Obj> objs = {{kTablesContainer, 0x0F000000, "Tables", 3, 0x80000000u},
                             {0x0F000002, 0x0F000000, "Databases", 3, 0x80000000u},
                             {0x0F000003, 0x0F000000, "Relationships", 3, 0x80000000u}};
    for (const Layout& l : layouts_)
      objs.push_back({l.tdef_page, kTablesContainer, l.name, 1, l.system ? 0x80000000u : 0u});
    uint32_t page = 0;
    std::vector<std::pair<std::vector<uint8_t>, uint32_t>> id_entries, name_entries;
    for (const Obj& o : objs) {
      // Columns not set below, here LvProp, keep an empty cell.
      RowCells cells(cat.def.columns.size());
      auto enc = [&](size_t k, const Value& v) { cells[k] = EncodeCell(cat.def.columns[k], v); };
      enc(0, Value::Int(int32_t(o.id)));
      enc(1, Value::Int(int32_t(o.parent)));
      enc(2, Value::Text(o.name));
      enc(3, Value::Int(o.type));
      enc(4, Value::Date(40000.5));
      enc(5, Value::Date(40000.5));
      enc(6, Value::Int(int32_t(o.flags)));
      std::vector<uint8_t> row = BuildRow(cat.def, cells);
      // Only the newest page is tried. A new page goes into both the owned and the free-space map
      // of the table.
      if (!page || Room(page) < row.size()) {
        page = NewPage();
        InitData(page, cat.tdef_page);
        MapAdd(cat.def.owned_map, page);
        MapAdd(cat.def.free_map, page);
      }
      uint32_t ptr = MakeRowPointer(page, AddRowTo(page, row));
      std::vector<uint8_t> idk{0x7F};
      // Flipping the top bit and writing the high byte first makes plain byte order agree with
      // signed number order. Id 2 becomes 7F 80 00 00 02.
      for (int s = 24; s >= 0; s -= 8) idk.push_back(uint8_t(((o.id ^ 0x80000000u) >> s)));
      id_entries.push_back({idk, ptr});
      std::vector<uint8_t> nk{0x7F};
      for (int s = 24; s >= 0; s -= 8) nk.push_back(uint8_t(((o.parent ^ 0x80000000u) >> s)));
      nk.push_back(0x7F);
      auto tk = TextKey(o.name);
      nk.insert(nk.end(), tk.begin(), tk.end());
      name_entries.push_back({nk, ptr});
      ++cat.def.row_count;
    }
    FillLeaf(cat, 0, id_entries);
    FillLeaf(cat, 1, name_entries);
    // Permission rows for every table, keyed by ObjectId.
    Layout& aces = layouts_[1];
    std::vector<std::pair<std::vector<uint8_t>, uint32_t>> ace_entries;
    page = 0;
    for (const Obj& o : objs) {
      // Only tables get permission rows; the three containers have type 3.
      if (o.type != 1) continue;
      // Both rows of a table share one key, which the ObjectId index allows because it is not
      // unique.
      for (int sid = 0; sid < 2; ++sid) {
        RowCells cells(aces.def.columns.size());
        cells[0] = EncodeCell(aces.def.columns[0], Value::Int(int32_t(o.id)));
        cells[1] = EncodeCell(aces.def.columns[1], Value::Binary(sid ? std::string("\xAE\xE3", 2) : std::string("\x01\x02\x03", 3)));
        cells[2] = EncodeCell(aces.def.columns[2], Value::Int(sid ? 1048575 : 393216));
        std::vector<uint8_t> row = BuildRow(aces.def, cells);
        if (!page || Room(page) < row.size()) {
          page = NewPage();
          InitData(page, aces.tdef_page);
          MapAdd(aces.def.owned_map, page);
          MapAdd(aces.def.free_map, page);
        }
        uint32_t ptr = MakeRowPointer(page, AddRowTo(page, row));
        std::vector<uint8_t> k{0x7F};
        for (int s = 24; s >= 0; s -= 8) k.push_back(uint8_t(((o.id ^ 0x80000000u) >> s)));
        ace_entries.push_back({k, ptr});
        ++aces.def.row_count;
      }
    }
    FillLeaf(aces, 0, ace_entries);
    Layout& rel = layouts_[2];
    page = 0;
    for (const RelationshipDesc& r : desc_.relationships) {
      RowCells cells(rel.def.columns.size());
      auto enc = [&](size_t k, const Value& v) { cells[k] = EncodeCell(rel.def.columns[k], v); };
      enc(0, Value::Int(1));
      enc(1, Value::Int(0));
      enc(2, Value::Int(0));
      enc(3, Value::Text(r.from_column));
      enc(4, Value::Text(r.from_table));
      enc(5, Value::Text(r.to_column));
      enc(6, Value::Text(r.to_table));
      enc(7, Value::Text(r.to_table + r.from_table));
      std::vector<uint8_t> row = BuildRow(rel.def, cells);
      if (!page) {
        page = NewPage();
        InitData(page, rel.tdef_page);
        MapAdd(rel.def.owned_map, page);
        MapAdd(rel.def.free_map, page);
      }
      AddRowTo(page, row);
      ++rel.def.row_count;
    }
  }

  void FillLeaf(Layout& l, size_t index, std::vector<std::pair<std::vector<uint8_t>, uint32_t>> entries) {
    std::vector<std::vector<uint8_t>> e;
    for (auto& [key, ptr] : entries) {
      std::vector<uint8_t> x = key;
      // Each entry ends with its row pointer, three bytes of page with the high byte first and one
      // byte of row.
      x.push_back(uint8_t(PointerPage(ptr) >> 16));
      x.push_back(uint8_t(PointerPage(ptr) >> 8));
      x.push_back(uint8_t(PointerPage(ptr)));
      x.push_back(uint8_t(PointerRow(ptr)));
      e.push_back(x);
    }
    // Byte-wise order over key and pointer together, so entries with equal keys follow their row
    // position.
    std::sort(e.begin(), e.end());
    Page& p = pages_[l.def.real_indexes[index].root_page];
    uint32_t pos = 0;
    for (const auto& x : e) {
      // There is no page splitting here: all entries of an index must fit on its one leaf.
      if (0x1E0 + pos + x.size() > kPageSize) throw Error(kErrUnsupported, "template catalog too large");
      std::memcpy(&p[0x1E0 + pos], x.data(), x.size());
      pos += uint32_t(x.size());
      // The bitmap marks where each entry ends, counted from the start of the entry area. A first
      // entry of 9 bytes sets bit 1 of byte 28.
      p[27 + pos / 8] |= uint8_t(1u << (pos % 8));
    }
    Put16(&p[2], kPageSize - 0x1E0 - pos);
  }

  void WriteHeader() {
    Page& h = pages_[0];
    h[0] = 0x00;
    h[1] = 0x01;
    // 16 bytes take in the terminating zero of the 15-character name.
    std::memcpy(&h[4], "Standard Jet DB", 16);
    h[0x14] = desc_.version;
    uint8_t scrambled[128] = {};
    // Takes offsets as they are in the file and turns them into positions in the buffer, which
    // starts at 0x18.
    auto at = [&](size_t off) { return scrambled + (off - 0x18); };
    Put16(at(0x3C), 1252);
    Put32(at(0x3E), desc_.db_key);
    Put16(at(0x6E), 1033);
    PutDouble(at(0x72), 40000.5);
    const uint8_t key[4] = {0xC7, 0xDA, 0x39, 0x6B};
    // The header is scrambled with this fixed key whatever db_key is. RC4 undoes itself, so a
    // reader applies the same call to get the fields back, db_key among them.
    Rc4Apply(key, 4, scrambled, 128);
    std::memcpy(&h[0x18], scrambled, 128);
  }

  void WriteGlobalMap() {
    // Page 1 row 0: pages in the file clear, everything after them free.
    std::vector<uint8_t> row(kMapRowSize, 0xFF);
    row[0] = 0;
    Put32(&row[1], 0);
    // Set bits mean free. With 10 pages, byte 5 becomes 0x00 and byte 6 becomes 0xFC.
    for (uint32_t p = 0; p < pages_.size() && p < 512; ++p) row[5 + p / 8] &= uint8_t(~(1u << (p % 8)));
    Page& p = pages_[1];
    // Clears page 1 again, so that the map is certain to become row 0.
    InitData(1, 0);
    AddRowTo(1, row);
    (void)p;
  }

  const TemplateDesc& desc_;
  std::vector<Page> pages_;
  std::vector<Layout> layouts_;
  uint32_t map_page_ = 0;
};

}  // namespace

void BuildTemplate(const std::string& path, const TemplateDesc& desc) {
  Builder b(desc);
  std::vector<Page> pages = b.Build();
  if (desc.db_key != 0)
    for (uint32_t n = 1; n < pages.size(); ++n) {
      uint8_t key[4];
      // Each page has its own key, db_key combined with the page number: 0x5EED on page 3 gives
      // 0x5EEE. Page 0 is left out, as a reader needs it to learn db_key.
      Put32(key, desc.db_key ^ n);
      Rc4Apply(key, 4, pages[n].data(), kPageSize);
    }
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const Page& p : pages) out.write(reinterpret_cast<const char*>(p.data()), kPageSize);
    // One test covers both a file that did not open and a failed write, since the stream keeps its
    // error state.
    if (!out) throw Error(kErrIo, "cannot write template " + path);
  }
  // For other versions the rows are ignored, since Database refuses such files; they serve to test
  // that refusal.
  if (desc.version != 1) return;
  bool any_rows = false;
  for (const TableDesc& t : desc.tables) any_rows |= !t.rows.empty();
  // Without rows the file stays exactly as the builder laid it out, untouched by Database.
  if (!any_rows) return;
  Database db(path, true);
  for (const TableDesc& t : desc.tables)
    for (const auto& row : t.rows) db.Append(t.name, row);
  db.Flush();
}

ColumnDesc MakeColumn(const std::string& name, uint8_t type, uint16_t text_chars) {
  ColumnDesc c;
  c.name = name;
  c.type = type;
  c.text_chars = text_chars;
  return c;
}

// Every table comes with one old row, so tests can see whether existing data was replaced or kept.
TemplateDesc ExportTemplateDesc() {
  TemplateDesc desc;
  auto text = [](const char* n, uint16_t chars = 50) {
    ColumnDesc c;
    c.name = n;
    c.type = kTypeText;
    c.text_chars = chars;
    return c;
  };
  auto typed = [](const char* n, uint8_t type) {
    ColumnDesc c;
    c.name = n;
    c.type = type;
    return c;
  };
  for (const char* name : {"Data6", "Data7", "Data31", "Data83"}) {
    TableDesc t;
    t.name = name;
    t.columns = {text("统计年度", 10),         text("套表编号", 10),         text("套表名称", 100),
                 text("单位名称", 100),        typed("备注", kTypeMemo),     typed("人数", kTypeLong),
                 typed("金额", kTypeCurrency), typed("比例", kTypeDouble),   typed("填报日期", kTypeDate)};
    // Values follow the order of the columns above. The date counts days with the time as a
    // fraction, so .25 is six in the morning.
    t.rows = {{Value::Text("2014"), Value::Text("6"), Value::Text("旧数据"), Value::Text("甲单位"),
               Value::Text("旧的备注"), Value::Int(3), Value::Currency(12345), Value::Double(0.5),
               Value::Date(41000.25)}};
    desc.tables.push_back(t);
  }
  for (const char* name : {"webpumpout", "大数表_离休", "大数表_退休", "封面信息"}) {
    TableDesc t;
    t.name = name;
    t.columns = {text("项目"), typed("数值", kTypeDouble)};
    t.rows = {{Value::Text("x"), Value::Double(1)}};
    desc.tables.push_back(t);
  }
  return desc;
}

}  // namespace jet::test
