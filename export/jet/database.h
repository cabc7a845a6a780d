// A Jet 4.0 database file: its catalog, table definitions and rows, and the
// few writes the export needs (empty a table, drop a table, append rows).
//
// Changes are made to the pages in memory and reach the file at Flush(),
// which also rebuilds the indexes of every table that got rows.  Each write
// operation checks everything it can before it changes a page, so a refused
// operation leaves the file untouched.  Not thread-safe; one Database per file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "jet/jet_error.h"
#include "jet/page_file.h"
#include "jet/row_codec.h"
#include "jet/table_def.h"

namespace jet {

constexpr uint32_t kCatalogTdefPage = 2;

struct TableInfo {
  std::string name;          // UTF-8
  uint32_t id = 0;           // MSysObjects Id
  uint32_t tdef_page = 0;
  uint32_t flags = 0;
  uint32_t catalog_row = 0;        // row pointer of its MSysObjects row
  uint32_t catalog_index_row = 0;  // the slot the catalog's indexes point at
  bool system() const { return (flags & 0x80000002u) != 0; }
};

// One live row of a table with where it is stored.
struct StoredRow {
  uint32_t pointer = 0;        // row pointer of the data (the moved copy for moved rows)
  uint32_t index_pointer = 0;  // what indexes point at: the original slot for moved rows
  RowCells cells;
};

class Database {
 public:
  // Opens and checks the header and the catalog; raises Error.
  Database(const std::string& path, bool writable);
  // A read-only database over a file image in memory.
  explicit Database(const std::vector<uint8_t>& image);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const PageFile& File() const { return file_; }
  const std::string& Path() const { return path_; }

  // Type-1 (table) objects of the catalog, in catalog order.
  const std::vector<TableInfo>& Tables() const { return tables_; }
  // Case-insensitive lookup; nullptr when absent.
  const TableInfo* FindTable(const std::string& name) const;
  // The definition, with changes not yet flushed (row counts, autonumber).
  TableDef Definition(const TableInfo& t) const;

  // Live rows in storage order (owned pages ascending, slots ascending).
  void ScanRows(const TableDef& def, const std::function<void(const StoredRow&)>& fn) const;
  // Rows decoded to values, memo and OLE read in full.
  std::vector<std::vector<Value>> ReadRows(const std::string& table) const;
  Value CellValue(const Column& c, const std::optional<std::vector<uint8_t>>& cell) const;

  // "Delete From T": every row and its long values marked deleted, row count 0,
  // indexes emptied; the autonumber is kept.  Flushes.
  void DeleteAllRows(const std::string& table);

  // "drop table T": its catalog row and index entries, its permission rows;
  // refused while a relationship names the table.  Flushes.
  void DropTable(const std::string& table);

  // Checks that rows can be appended to the table (column types, indexes);
  // raises Error naming the reason.  Append calls it on first use.
  void PrepareAppend(const std::string& table);

  // Appends one row: values by position in the definition's columns (missing
  // trailing values are null).  Autonumber columns left null get the next
  // number.  Raises Error before changing anything when a value does not fit.
  void Append(const std::string& table, const std::vector<Value>& values);

  // Checks the structures a write to the table would touch; raises a
  // corrupt-file Error naming the damage.  Every write runs it first.
  void CheckStructures(const std::string& table) const;

  // Damage the layer has met: a table whose write stopped on a corrupt-file
  // Error takes no further write (each is refused with that Error again),
  // and a file with page references past its end takes none at all.

  // The message of the first corrupt-file Error an operation on this
  // database raised (a write, a table's definition, rows or values read);
  // empty while there was none.  A file with such damage must not stand in
  // for a sound one.
  const std::string& Damage() const { return damage_; }

  // Rebuilds the indexes of tables that got rows, writes the table
  // definitions' counters and writes every changed page, then syncs the
  // file; with sync false the sync is left to a later Flush (PageFile).
  void Flush(bool sync = true);

  // Forgets every unflushed change.
  void Discard();

 private:
  struct Writer;

  void LoadCatalog();
  void ScanRowsOf(const TableDef& def, const std::function<void(const StoredRow&)>& fn) const;
  Writer& WriterFor(const std::string& table);
  void CreateWriter(const TableInfo& t);
  void AppendTo(Writer& w, const std::vector<Value>& values);
  void FinishWriters();
  // Stores a memo/OLE value and sets `field` to the 12-byte header (with the
  // data behind it when inline).
  void StoreLongValue(Writer& w, const Column& c, const std::vector<uint8_t>& data, bool inline_ok,
                      std::vector<uint8_t>& field);
  uint32_t PageForRow(Writer& w, uint32_t size);
  // PageForRow with the row's room taken on it: where the row's bytes go.
  uint8_t* RoomForRow(Writer& w, uint32_t size, uint32_t& page, uint32_t& slot);
  uint32_t LvalRow(Writer& w, const Column& c, const uint8_t* data, uint32_t size);
  // Checks the structures a write to the table touches (its pages and their
  // types and owners, its usage maps, its long-value pages, its index trees,
  // the free-page map); raises a corrupt-file Error naming the damage.
  void CheckWriteTargets(const TableDef& def, const std::string& table) const;
  void MarkRowAndLongValues(const TableDef& def, const StoredRow& row);
  // Every write starts here: refuses a table (by TDEF page) found damaged
  // before and a file with page references past its end.
  void RefuseDamaged(uint32_t tdef_page);
  // Runs write, recording a corrupt-file Error it raises against the table.
  template <typename F>
  void RecordingDamage(uint32_t tdef_page, F&& write);
  // Runs read, keeping the message of a corrupt-file Error it raises as the
  // file's damage (the first one stays).
  template <typename F>
  auto NotingDamage(F&& read) const -> decltype(read());
  void NoteDamage(const Error& e) const;
  // Walks every table's definition, maps and index trees once; a page number
  // past the end of the file anywhere is damage (a truncated file), since
  // the next appended page would get a second owner.
  void CheckPageReferences();
  void DeleteAllRowsOf(const TableInfo& t);
  void DropTableOf(const TableInfo& t);
  std::vector<StoredRow> CatalogRows(const std::string& table, const std::function<bool(const StoredRow&, const TableDef&)>& pick);

  std::string path_;
  PageFile file_;
  std::vector<TableInfo> tables_;
  std::map<uint32_t, std::unique_ptr<Writer>> writers_;  // by TDEF page
  Writer* last_writer_ = nullptr;  // the writer Append used last
  std::map<uint32_t, std::string> damaged_;  // TDEF page -> the Error's message
  bool references_checked_ = false;
  std::string file_damage_;  // set when the page references are not sound
  mutable std::string damage_;  // see Damage()
};

}  // namespace jet
