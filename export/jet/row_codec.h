// Row layout of Jet 4.0 and the values in it.
//
// From the row start:
//   u16 column count (max_cols of the table when the row was written);
//   the fixed area: each fixed column at 2 + its fixed offset, present even
//     when null;
//   the non-null variable values in variable-index order;
//   u16 EOD (where the variable data ends);
//   u16 variable offsets, var index 0 nearest the row end, one per slot;
//   u16 variable slot count;
//   null mask, (column count + 7) / 8 bytes, bit col_num set = not null
//     (a Boolean's value lives only here).
// Tables without variable columns have no EOD, offsets or slot count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jet/data_page.h"
#include "jet/page_file.h"
#include "jet/table_def.h"

namespace jet {

// One column value.  Text is UTF-8; Binary holds raw bytes (OLE, binary,
// GUID and decimal columns); Currency is the value times 10 000; Date is days
// since 1899-12-30 (a COM DATE).
struct Value {
  enum Kind : uint8_t { kNull, kBool, kInt, kCurrency, kDouble, kDate, kText, kBinary };
  Kind kind = kNull;
  int64_t i = 0;
  double d = 0;
  std::string s;
  // A text whose s holds UCS-2LE bytes (as stored) rather than UTF-8.
  bool ucs2 = false;

  static Value Null() { return {}; }
  static Value Bool(bool b) { Value v; v.kind = kBool; v.i = b; return v; }
  static Value Int(int64_t x) { Value v; v.kind = kInt; v.i = x; return v; }
  static Value Currency(int64_t scaled) { Value v; v.kind = kCurrency; v.i = scaled; return v; }
  static Value Double(double x) { Value v; v.kind = kDouble; v.d = x; return v; }
  static Value Date(double x) { Value v; v.kind = kDate; v.d = x; return v; }
  static Value Text(std::string t) { Value v; v.kind = kText; v.s = std::move(t); return v; }
  static Value Binary(std::string b) { Value v; v.kind = kBinary; v.s = std::move(b); return v; }
  bool is_null() const { return kind == kNull; }
  bool operator==(const Value& o) const;
};

// The raw cells of one row, by position in TableDef::columns: nullopt for
// null, otherwise the bytes stored in the row (for a Boolean an empty vector
// stands for true and nullopt for false).
using RowCells = std::vector<std::optional<std::vector<uint8_t>>>;

// Splits a row into its cells; raises a corrupt-file Error on a row whose
// offsets do not fit.
RowCells SplitRow(const TableDef& def, const uint8_t* row, uint32_t size);

// Builds the row bytes from cells; raises Error(kErrRecordTooLarge) when the
// row exceeds what a page takes.
std::vector<uint8_t> BuildRow(const TableDef& def, const RowCells& cells);

// Where a table's fixed area ends and how many variable slots its rows have,
// and per column (by position in TableDef::columns) where its value goes.
struct RowLayout {
  uint32_t fixed_end = 0;
  uint32_t var_slots = 0;
  struct Place {
    enum Kind : uint8_t { kBoolean, kFixed, kVariable };
    Kind kind = kVariable;
    uint16_t col_num = 0;
    uint8_t mask_byte = 0;  // its bit in the null mask
    uint8_t mask_bit = 0;
    uint16_t var_index = 0;
    uint16_t fixed_offset = 0;
    uint32_t fixed_size = 0;
  };
  std::vector<Place> places;
  // No two variable columns share a slot: a row then takes exactly the
  // bytes RowSize counts.
  bool distinct_var_slots = true;
};
RowLayout LayoutOf(const TableDef& def);
// BuildRow into `row`, with the table's layout worked out beforehand.
void BuildRowInto(const TableDef& def, const RowLayout& layout, const RowCells& cells, std::vector<uint8_t>& row);
// The size BuildRow would give.
uint32_t RowSize(const TableDef& def, const RowLayout& layout, const RowCells& cells);
// Raises what BuildRow raises for a cell of a fixed column that is not of
// the column's size.
void CheckFixedCells(const RowLayout& layout, const RowCells& cells);
// Writes the row BuildRow gives at `out`, every one of its RowSize bytes, for
// a layout with distinct variable slots, cells that passed CheckFixedCells
// and a size of at most kMaxRowSize.
void WriteRow(const TableDef& def, const RowLayout& layout, const RowCells& cells, uint8_t* out);

// A fixed or inline cell as a value (not for memo/OLE).
Value DecodeCell(const Column& c, const std::vector<uint8_t>& cell);

// A value as cell bytes for a non-long-value column; raises kErrTypeMismatch
// or kErrTooLong.  Text is always written as plain UCS-2LE.
std::vector<uint8_t> EncodeCell(const Column& c, const Value& v);
// The same into `out` (its contents replaced).
void EncodeCellInto(const Column& c, const Value& v, std::vector<uint8_t>& out);

// The value a Boolean column stores for v (not for null): numbers are true
// when non-zero, texts "True"/"Yes"/"On" and "False"/"No"/"Off" (any case) or
// a number; raises kErrTypeMismatch for anything else.
bool BooleanOf(const Value& v);

// The bytes of a memo/OLE field (12-byte header, then inline data or LVAL
// rows).  Bounded against loops and bad pointers.
std::vector<uint8_t> ReadLongValue(const PageFile& file, const std::vector<uint8_t>& field);

// Every LVAL row a memo/OLE field uses (for deletes).
std::vector<uint32_t> LongValueRows(const PageFile& file, const std::vector<uint8_t>& field);

}  // namespace jet
