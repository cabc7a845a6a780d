// Table definitions (TDEF pages, type 0x02).
//
//   @0 0x02 0x01  @2 free u16  @4 next TDEF page u32  @8 tdef_len u32
//   @12 1625  @16 row count u32  @20 last autonumber u32  @24 u8 1
//   @40 table type (0x4E user, 0x53 system)  @41 max_cols u16 (deleted columns
//   included)  @43 variable columns u16  @45 columns u16  @47 logical index
//   count u32  @51 real index count u32  @55 owned-pages map u32  @59 pages-
//   with-room map u32, then from @63:
//     real index counters, 12 bytes each (unique-entry count at +4);
//     columns, 25 bytes each: type @0, col_num @5, var index @7, display
//       index @9, sort order @11 (text: LCID u16, 0,
//       version u8) or precision/scale, flags @15 (0x01
//       fixed, 0x04 autonumber), ext flags @16 (0x01 compressed text allowed),
//       fixed offset @21, length @23;
//     column names (u16 length + UCS-2LE), in column-block order;
//     real indexes, 52 bytes: 10 x (col_num u16, order u8) @4, owned map @34,
//       root page @38, flags @46 (0x01 unique, 0x08 required, 0x80 set by Access);
//     logical indexes, 28 bytes: number @4, real index @8, related table type
//       @12, related index @13, related TDEF @17, cascades @21/@22, type @23
//       (1 primary key, 2 foreign key); then their names;
//     long-value column maps (col_num u16, owned u32, free u32) ended by 0xFFFF.
// A definition longer than a page continues on the next TDEF page, whose
// 8-byte head repeats and whose bytes from @8 go on where the previous page
// ended.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jet/page_file.h"

namespace jet {

enum ColumnType : uint8_t {
  kTypeBoolean = 0x01,
  kTypeByte = 0x02,
  kTypeInteger = 0x03,
  kTypeLong = 0x04,
  kTypeCurrency = 0x05,
  kTypeSingle = 0x06,
  kTypeDouble = 0x07,
  kTypeDate = 0x08,
  kTypeBinary = 0x09,
  kTypeText = 0x0A,
  kTypeOle = 0x0B,
  kTypeMemo = 0x0C,
  kTypeGuid = 0x0F,
  kTypeNumeric = 0x10,
  kTypeFixedBinary = 0x11,
};

constexpr uint8_t kColFixed = 0x01;
constexpr uint8_t kColAutoNumber = 0x04;
constexpr uint8_t kColExtCompressed = 0x01;

struct Column {
  std::string name;  // UTF-8
  uint8_t type = 0;
  uint16_t col_num = 0;
  uint16_t var_index = 0;
  uint16_t sort_order = 0;  // text: the LCID of its sort order
  uint32_t sort_field = 0;  // text: the whole field (LCID u16, 0, version)
  uint8_t flags = 0;
  uint8_t ext_flags = 0;
  uint16_t fixed_offset = 0;
  uint16_t length = 0;
  uint32_t lv_owned_map = 0;  // memo/OLE only; 0 when none
  uint32_t lv_free_map = 0;
  bool fixed() const { return flags & kColFixed; }
  bool autonumber() const { return flags & kColAutoNumber; }
  bool long_value() const { return type == kTypeMemo || type == kTypeOle; }
};

struct IndexColumn {
  uint16_t col_num;
  bool ascending;
};

struct RealIndex {
  std::vector<IndexColumn> columns;
  uint32_t owned_map = 0;
  uint32_t root_page = 0;
  uint8_t flags = 0;
  bool unique = false;       // flag 0x01 or reached through a primary key
  bool primary_key = false;
  uint32_t counter_offset = 0;  // definition offset of its 12-byte counter
  uint32_t block_offset = 0;    // definition offset of its 52-byte block
};

struct LogicalIndex {
  std::string name;
  uint32_t number = 0;
  uint32_t real_index = 0;
  uint8_t type = 0;  // 0 plain, 1 primary key, 2 foreign key
  uint32_t related_tdef = 0;
};

struct TableDef {
  uint32_t tdef_page = 0;
  uint32_t row_count = 0;
  uint32_t last_autonumber = 0;
  uint8_t table_type = 0;
  uint16_t max_cols = 0;
  uint16_t var_cols = 0;
  uint32_t owned_map = 0;
  uint32_t free_map = 0;
  std::vector<Column> columns;  // in column-number order
  std::vector<RealIndex> real_indexes;
  std::vector<LogicalIndex> logical_indexes;
  std::vector<uint32_t> pages;  // the TDEF chain
  bool has_var_area() const { return var_cols > 0; }
  const Column* FindColumn(const std::string& utf8_name) const;  // case-insensitive (ASCII)
};

// Reads and validates a definition; raises a corrupt-file Error.
TableDef ReadTableDef(const PageFile& file, uint32_t tdef_page);

// Overwrites `size` bytes at definition offset `offset` across the chain.
void PatchTableDef(PageFile& file, const TableDef& def, uint32_t offset, const uint8_t* data, uint32_t size);
void PatchTableDef32(PageFile& file, const TableDef& def, uint32_t offset, uint32_t value);

// Fixed-area size of a fixed column of this type, 0 when the type has none
// (Boolean) or is not fixed-size.
uint32_t FixedSize(const Column& c);

}  // namespace jet
