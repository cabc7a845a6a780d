// "Delete From T" and "drop table T" on copies of real Access files.
#include <gtest/gtest.h>

#include <algorithm>

#include "jet/checker.h"
#include "jet/database.h"
#include "jet/jet_error.h"
#include "test_util.h"

namespace jet::test {
namespace {

// Gives each test its own writable copy of a fixture file, in a scratch directory named after the
// running test, so the originals are never opened for writing. Copy returns an empty path when
// there is no fixture directory, so a test must pass the result through REQUIRE_FIXTURE before
// opening it.
class FixtureCopy : public ::testing::Test {
 protected:
  std::string Copy(const std::string& fixture) {
    std::string dir = FixtureDir();
    if (dir.empty()) return {};
    std::string scratch = ScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::string path = scratch + "/" + fixture;
    CopyFile(dir + "/" + fixture, path);
    return path;
  }
};

// A macro rather than a function because GTEST_SKIP returns from the function it stands in. Used
// inside a loop over cases, it ends the whole test, not just the current case.
#define REQUIRE_FIXTURE(path) \
  if ((path).empty()) GTEST_SKIP() << "Jet fixtures not found under " << SHARED_DIR << "/fixtures/jet"

TEST_F(FixtureCopy, DeleteFromEmptiesTableIndexesAndLongValues) {
  struct Case {
    const char* file;
    const char* table;
  } cases[] = {{"delTestV2000.mdb", "Table"},
               {"indexTestV2000.mdb", "Table1"},
               {"overflowTestV2000.mdb", "Table1"},
               {"test2V2000.mdb", "MSP_PROJECTS"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.table);
    std::string path = Copy(c.file);
    REQUIRE_FIXTURE(path);
    std::vector<std::string> others_before;
    {
      // The writing Database lives in its own block and is gone before the file is opened again
      // below. The later checks therefore read what reached the disk, not pages still held in
      // memory.
      Database db(path, true);
      // Each other table is noted as name=row count, so the comparison after reopening catches a
      // lost row, a lost table or a changed table order.
      for (const TableInfo& t : db.Tables())
        if (t.name != c.table) others_before.push_back(t.name + "=" + std::to_string(db.ReadRows(t.name).size()));
      uint32_t autonumber = db.Definition(*db.FindTable(c.table)).last_autonumber;
      db.DeleteAllRows(c.table);
      EXPECT_TRUE(db.ReadRows(c.table).empty());
      EXPECT_EQ(db.Definition(*db.FindTable(c.table)).last_autonumber, autonumber);  // kept
    }
    Database db(path, false);
    EXPECT_EQ(db.Definition(*db.FindTable(c.table)).row_count, 0u);
    std::vector<std::string> others_after;
    for (const TableInfo& t : db.Tables())
      if (t.name != c.table) others_after.push_back(t.name + "=" + std::to_string(db.ReadRows(t.name).size()));
    EXPECT_EQ(others_before, others_after);
    EXPECT_EQ(MdbCount(path, c.table), 0);
    EXPECT_TRUE(MdbExport(path, c.table).empty());
    for (const auto& p : VerifyEverywhere(path)) ADD_FAILURE() << p;
  }
}

TEST_F(FixtureCopy, DeletedLongValueRowsAreMarked) {
  std::string path = Copy("test2V2000.mdb");
  REQUIRE_FIXTURE(path);
  Database db(path, true);
  TableDef def = db.Definition(*db.FindTable("MSP_PROJECTS"));
  // Row pointers are collected before the delete, because afterwards the scan no longer yields the
  // rows whose cells lead to them.
  std::vector<uint32_t> lv_rows;
  db.ScanRows(def, [&](const StoredRow& r) {
    for (size_t k = 0; k < def.columns.size(); ++k)
      if (def.columns[k].long_value() && r.cells[k])
        for (uint32_t p : LongValueRows(db.File(), *r.cells[k])) lv_rows.push_back(p);
  });
  // Without this check, a table with no long-value rows would let the loop at the end pass without
  // testing anything.
  ASSERT_FALSE(lv_rows.empty());
  db.DeleteAllRows("MSP_PROJECTS");
  for (uint32_t p : lv_rows) EXPECT_EQ(GetRow(db.File(), p).flags & kRowDeleted, kRowDeleted);
}

TEST_F(FixtureCopy, DropTableRemovesCatalogRowIndexEntriesAndPermissions) {
  struct Case {
    const char* file;
    const char* table;
  } cases[] = {{"delTestV2000.mdb", "Table"}, {"overflowTestV2000.mdb", "Table1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.table);
    std::string path = Copy(c.file);
    REQUIRE_FIXTURE(path);
    // Taken before the drop, since the id can no longer be looked up once the table has left the
    // catalog.
    uint32_t catalog_rows, aces_rows, id;
    {
      Database db(path, true);
      catalog_rows = db.Definition(*db.FindTable("MSysObjects")).row_count;
      aces_rows = db.Definition(*db.FindTable("MSysACEs")).row_count;
      id = db.FindTable(c.table)->id;
      db.DropTable(c.table);
      EXPECT_EQ(db.FindTable(c.table), nullptr);
    }
    Database db(path, false);
    EXPECT_EQ(db.FindTable(c.table), nullptr);
    EXPECT_EQ(db.Definition(*db.FindTable("MSysObjects")).row_count, catalog_rows - 1);
    uint32_t aces_left = db.Definition(*db.FindTable("MSysACEs")).row_count;
    // Only a decrease is required, as the number of permission rows can differ by table; the loop
    // below then checks that none of those left carries the dropped id.
    EXPECT_LT(aces_left, aces_rows);  // Access gives every table permission rows
    for (const auto& row : db.ReadRows("MSysACEs")) EXPECT_NE(row[0].i, int64_t(id));
    auto tables = MdbTables(path, true);
    EXPECT_EQ(std::count(tables.begin(), tables.end(), c.table), 0);
    for (const auto& p : VerifyEverywhere(path)) ADD_FAILURE() << p;
  }
}

TEST_F(FixtureCopy, RefusalsLeaveTheFileUntouched) {
  std::string path = Copy("indexTestV2000.mdb");
  REQUIRE_FIXTURE(path);
  auto before = ReadFile(path);
  struct Case {
    const char* what;
    std::function<void(Database&)> op;
    int code;
  } cases[] = {
      {"drop of a related table", [](Database& db) { db.DropTable("Table2"); }, 3281},
      {"delete from a table whose rows other rows reference", [](Database& db) { db.DeleteAllRows("Table3"); }, 3200},
      {"drop of a missing table", [](Database& db) { db.DropTable("NoSuchTable"); }, kErrTableMissing},
      {"delete from a missing table", [](Database& db) { db.DeleteAllRows("NoSuchTable"); }, kErrTableMissing},
      {"drop of a system table", [](Database& db) { db.DropTable("MSysACEs"); }, kErrReadOnly},
      {"append to a text-indexed system table", [](Database& db) { db.Append("MSysObjects", {}); }, kErrUnsupported},
  };
  // All cases share one file copy. That works because each must leave the bytes equal to the first
  // reading, so no case depends on an earlier one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Database db(path, true);
    try {
      c.op(db);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.Code(), c.code) << e.what();
    }
    // Flushing after the refusal pushes out any page changed in memory before the error was
    // thrown, so the byte comparison also catches an operation that stopped half-way.
    db.Flush();
    EXPECT_EQ(ReadFile(path), before);
  }
}

}  // namespace
}  // namespace jet::test
