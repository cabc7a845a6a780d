// Writes small Jet 4.0 databases from a description, for tests: the system
// tables MSysObjects (with its Id and ParentIdName indexes), MSysACEs (with
// an ObjectId index) and MSysRelationships, then user tables with the given
// columns, indexes and rows.  Rows go in through jet::Database, so the
// builder exercises the production writer as well.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jet/row_codec.h"
#include "jet/table_def.h"

namespace jet::test {

struct ColumnDesc {
  std::string name;
  uint8_t type = kTypeText;
  uint16_t text_chars = 50;   // Text only
  bool autonumber = false;    // Long only
  bool gap_before = false;    // leave a deleted column's number (and space) before this one
  uint16_t sort_order = 1033; // Text only
  uint8_t sort_version = 0;   // Text only: the sort order's version byte
  bool compressible = true;   // Text and memo: ext flag "compressed text allowed"
};

// A column of the given name and type (text_chars for Text columns).
ColumnDesc MakeColumn(const std::string& name, uint8_t type, uint16_t text_chars = 50);

struct IndexDesc {
  std::string name;
  std::vector<std::string> columns;
  bool primary_key = false;
  bool unique = false;
  bool descending = false;
};

struct TableDesc {
  std::string name;
  std::vector<ColumnDesc> columns;
  std::vector<IndexDesc> indexes;
  std::vector<std::vector<Value>> rows;  // by column position
};

struct RelationshipDesc {
  std::string from_table, from_column, to_table, to_column;
};

struct TemplateDesc {
  std::vector<TableDesc> tables;
  std::vector<RelationshipDesc> relationships;
  uint32_t db_key = 0;      // non-zero: an encoded database
  uint8_t version = 1;      // header version byte (1 = Jet 4)
};

// Writes the database to `path`; raises jet::Error when the rows cannot be
// written.
void BuildTemplate(const std::string& path, const TemplateDesc& desc);

// The tables of the export template: Data6, Data7, Data31 and Data83 with the
// three marker columns and a few data columns (text, memo, Long, Double,
// Currency, Date), and the four tables the export drops.
TemplateDesc ExportTemplateDesc();

}  // namespace jet::test
