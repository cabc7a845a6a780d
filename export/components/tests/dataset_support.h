// Fixture of the dataset tests: a database component on the scratch folder
// and a table "Data" with a field of every engine type, written record by
// record through the table writer of the cursor tests, so that a dataset's
// values can be compared with what a bare cursor reads.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "classlib/field_values.h"
#include "components/classlib_field_types.h"
#include "components/korvax_database.h"
#include "components/korvax_table.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/cursor/tests/cursor_test_support.h"
#include "components_test_support.h"

namespace korvax::components::testing {

// 中文 in the process code page (GB2312).
inline const std::string kChinese = "\xD6\xD0\xCE\xC4";

// Field numbers of the "Data" table.
enum DataField : std::uint16_t {
  fId = 1, fName, fDate, fMemo, fFlag, fSmall, fFloat, fMoney, fAmount, fBytes, fTime,
  fStamp, fWord, fUnsigned, fTen, fVar, fLarge, fFixed, kDataFieldCount = fFixed,
};

struct DataRow {
  std::int32_t id;
  std::string name;  // empty: NULL
  bool nulls;        // every other field NULL
};

class DataSetTest : public ComponentsTest {
 protected:
  void SetUp() override {
    ComponentsTest::SetUp();
    // Result tables of statements go to the private folder, not the
    // working folder.
    Default().SetPrivateDir(Folder("private"));
    db = std::make_unique<TKORVAXDatabase>(nullptr);
    db->SetDatabaseName("Db");
    db->SetDirectory(Folder());
    db->Open();
  }
  void TearDown() override {
    db.reset();
    ComponentsTest::TearDown();
  }

  static TFieldDefinition Field(std::uint16_t no, const char* name, std::uint8_t type, std::uint8_t size = 0,
                                std::uint8_t sub = 0, std::uint8_t scale = 0) {
    TFieldDefinition d = korvax::testing::MakeField(no, name, type, size, sub);
    d.Scale = scale;
    return d;
  }

  // A table component on "Data" (or another table) of the database, open.
  template <typename T = TKORVAXTable>
  std::unique_ptr<T> OpenTable(const std::string& index = {}, const std::string& table = "Data") {
    auto t = std::make_unique<T>(nullptr);
    t->SetDatabaseName("Db");
    t->SetTableName(table);
    if (!index.empty()) t->SetIndexName(index);
    t->Open();
    return t;
  }

  // Creates "Data": primary index on Id, secondary "ByName" on Name.
  void MakeDataTable(const std::string& table = "Data") {
    TTableDefinition def;
    def.Header.LanguageId = 2052;
    def.Header.BlobBlockSize = 512;
    def.Header.UserMajorVersion = 1;
    def.Fields = {Field(fId, "Id", korvax::ftInteger),        Field(fName, "Name", korvax::ftString, 20),
                  Field(fDate, "Born", korvax::ftDate),         Field(fMemo, "Notes", korvax::ftBlob, 0, fstMemo),
                  Field(fFlag, "Flag", korvax::ftBoolean),      Field(fSmall, "Small", korvax::ftSmallInt),
                  Field(fFloat, "Ratio", korvax::ftFloat),      Field(fMoney, "Price", korvax::ftFloat, 0, fstMoney),
                  Field(fAmount, "Amount", korvax::ftBCD, 0, 0, 2), Field(fBytes, "Raw", korvax::ftBytes, 6),
                  Field(fTime, "At", korvax::ftTime),           Field(fStamp, "Stamp", korvax::ftTimeStamp),
                  Field(fWord, "Count", korvax::ftWord),        Field(fUnsigned, "Big", korvax::ftUInt32),
                  Field(fTen, "Ten", korvax::ftTenByte),    Field(fVar, "Var", korvax::ftVarBytes, 5),
                  Field(fLarge, "Huge", korvax::ftLargeInt),    Field(fFixed, "Code", korvax::ftString, 4, fstFixedChar)};
    def.Fields[fName - 1].Description.Assign("Full name");
    LayoutRecord(def.Fields.data(), static_cast<int>(def.Fields.size()), table, "Db");
    TIndexDescriptor primary = ZeroIndexDescriptor();
    primary.FieldCount = 1;
    primary.FieldNumbers[0] = fId;
    primary.KeySize = static_cast<std::uint16_t>(GetFieldKeyLength(def.Fields[0]) + 1);
    def.Indexes.push_back(primary);
    TIndexDescriptor byName = ZeroIndexDescriptor();
    byName.Name.Assign("ByName");
    byName.FieldCount = 1;
    byName.FieldNumbers[0] = fName;
    byName.KeySize = static_cast<std::uint16_t>(GetFieldKeyLength(def.Fields[1]) + 1 + 4);
    def.Indexes.push_back(byName);
    TDataTable* t = nullptr;
    ASSERT_EQ(db->Handle()->CreateTable(table, t, false, false, def), 0);
    t->FlushChanges(false, true, true, true, false);
    ASSERT_EQ(db->Handle()->CloseTable(t, false, false, false), 0);
  }

  std::unique_ptr<TDataCursor> OpenCursor(const std::string& table = "Data") {
    auto c = std::make_unique<TDataCursor>(*db->Handle());
    c->SetTableName(table);
    c->SetSourceOpen(true);
    c->Open();
    return c;
  }

  // The record image of a row: every field set from the id unless nulls.
  static std::vector<std::uint8_t> RowImage(TDataCursor& c, const DataRow& row) {
    std::vector<std::uint8_t> b(c.RecordBufferSize(), 0);
    auto put = [&](std::uint16_t f, const void* v) { c.PutField(f, b.data(), v, false, false); };
    put(fId, &row.id);
    if (!row.name.empty()) put(fName, row.name.c_str());
    if (row.nulls) return b;
    const std::int32_t day = 730000 + row.id;
    put(fDate, &day);
    const std::int16_t flag = row.id % 2;
    put(fFlag, &flag);
    const std::int16_t small = static_cast<std::int16_t>(-row.id);
    put(fSmall, &small);
    const double ratio = row.id / 4.0;
    put(fFloat, &ratio);
    const double price = row.id * 1.5;
    put(fMoney, &price);
    classlib::TBcd bcd{};
    classlib::CurrencyToBcd(static_cast<std::int64_t>(row.id) * 12300, 2, bcd);
    put(fAmount, &bcd);
    const std::uint8_t raw[6] = {0xFF, 0xFE, static_cast<std::uint8_t>(row.id), 0, 1, 2};
    put(fBytes, raw);
    const std::int32_t at = 3600000 + row.id;
    put(fTime, &at);
    const double stamp = static_cast<double>(day) * 86400000.0 + at;
    put(fStamp, &stamp);
    const std::uint16_t count = static_cast<std::uint16_t>(60000 + row.id);
    put(fWord, &count);
    const std::uint32_t big = 4000000000u + static_cast<std::uint32_t>(row.id);
    put(fUnsigned, &big);
    const std::uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    put(fTen, ten);
    const std::uint8_t var[5] = {9, 8, 7, 6, static_cast<std::uint8_t>(row.id)};
    put(fVar, var);
    const std::int64_t huge = (std::int64_t{1} << 40) + row.id;
    put(fLarge, &huge);
    put(fFixed, "AB");
    return b;
  }

  // Writes the rows, then deletes the given record numbers.
  void FillDataTable(const std::vector<DataRow>& rows, const std::vector<std::int32_t>& deleted = {},
                     const std::string& table = "Data") {
    auto c = OpenCursor(table);
    korvax::testing::TableWriter w(*c);
    for (const DataRow& r : rows) w.Append(RowImage(*c, r));
    for (std::int32_t d : deleted) w.Delete(d);
    c->Close();
  }

  // Rows 1..n, names "Row <i>", row 5 Chinese, row 6 without a name, row
  // 8 all NULL.
  static std::vector<DataRow> Rows(int n) {
    std::vector<DataRow> rows;
    for (int i = 1; i <= n; ++i) {
      std::string name = "Row " + std::to_string(i);
      if (i == 5) name = kChinese;
      if (i == 6) name.clear();
      rows.push_back({i, name, i == 8});
    }
    return rows;
  }

  std::unique_ptr<TKORVAXDatabase> db;
};

}  // namespace korvax::components::testing
