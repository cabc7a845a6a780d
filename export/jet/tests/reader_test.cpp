// The reader against real Access files and the independent readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "jet/checker.h"
#include "jet/database.h"
#include "jet/jet_error.h"
#include "test_util.h"

namespace jet::test {
namespace {

const char* const kFixtures[] = {"empty.mdb",          "empty2003.mdb",         "emptyJet4.mdb",  "delTestV2000.mdb",
                                 "indexTestV2000.mdb", "overflowTestV2000.mdb", "test2V2000.mdb"};

// Each TEST_P runs once per fixture file. A skip in SetUp also keeps the test body from running,
// so the bodies can take path_ as set.
class FixtureTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    dir_ = FixtureDir();
    if (dir_.empty()) GTEST_SKIP() << "Jet fixtures not found under " << SHARED_DIR << "/fixtures/jet";
    if (!HaveTool("mdb-export")) GTEST_SKIP() << "mdbtools not installed (scripts/install-deps)";
    path_ = dir_ + "/" + GetParam();
  }
  std::string dir_, path_;
};

TEST_P(FixtureTest, CatalogMatchesMdbTables) {
  Database db(path_, false);
  std::vector<std::string> ours, user;
  for (const TableInfo& t : db.Tables()) {
    ours.push_back(t.name);
    if (!t.system()) user.push_back(t.name);
  }
  // The flag asks for system tables as well. All four lists are sorted before comparing, so only
  // the names count and not the order in which each reader lists them.
  auto theirs = MdbTables(path_, true);
  auto theirs_user = MdbTables(path_, false);
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  std::sort(user.begin(), user.end());
  std::sort(theirs_user.begin(), theirs_user.end());
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(user, theirs_user);
}

TEST_P(FixtureTest, EveryTablePassesTheChecksBeforeAWrite) {
  Database db(path_, false);
  for (const TableInfo& t : db.Tables()) EXPECT_NO_THROW(db.CheckStructures(t.name)) << t.name;
}

TEST_P(FixtureTest, RowsMatchMdbExport) {
  auto diffs = CompareWithMdbTools(path_);
  for (const auto& d : diffs) ADD_FAILURE() << d;
}

TEST_P(FixtureTest, RowsMatchMdbReader) {
  if (!HaveMdbReader()) GTEST_SKIP() << "mdb-reader not installed (scripts/deps/jet.sh)";
  Database db(path_, false);
  std::vector<std::string> all;
  for (const TableInfo& t : db.Tables()) {
    // mdb-reader refuses tables with the fixed-binary type.
    bool readable = true;
    // One fixed-binary column is enough to leave a table out here; RowsMatchMdbExport does not
    // filter tables this way.
    for (const Column& c : db.Definition(t).columns) readable &= c.type != kTypeFixedBinary;
    if (readable) all.push_back(t.name);
  }
  auto diffs = CompareWithMdbReader(path_, all);
  for (const auto& d : diffs) ADD_FAILURE() << d;
}

INSTANTIATE_TEST_SUITE_P(AccessFiles, FixtureTest, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) {
                           // googletest allows only letters, digits and underscores in these
                           // names, so the extension is cut off: "empty2003.mdb" becomes
                           // "empty2003".
                           std::string n = info.param;
                           return n.substr(0, n.find('.'));
                         });

// The expected counts belong to these particular fixture files and have to change with them.
TEST(ReaderDetails, DeletedAndMovedRowsAndLongValues) {
  std::string dir = FixtureDir();
  if (dir.empty()) GTEST_SKIP() << "Jet fixtures not found";
  {
    Database db(dir + "/overflowTestV2000.mdb", false);
    EXPECT_EQ(db.ReadRows("Table1").size(), 7u);  // moved copies read once, pointers skipped
  }
  {
    Database db(dir + "/test2V2000.mdb", false);
    TableDef def = db.Definition(*db.FindTable("MSP_PROJECTS"));
    EXPECT_EQ(def.columns.size(), 74u);
    EXPECT_GE(def.pages.size(), 2u);  // a definition spanning two pages
  }
  {
    Database db(dir + "/indexTestV2000.mdb", false);
    TableDef def = db.Definition(*db.FindTable("Table1"));
    // max_cols counts column numbers ever given out, the columns vector only those still present,
    // hence 6 against 5.
    EXPECT_EQ(def.max_cols, 6);  // a deleted column leaves a gap
    EXPECT_EQ(def.columns.size(), 5u);
  }
}

}  // namespace
}  // namespace jet::test

namespace jet::test {
namespace {

// This sits after the INSTANTIATE line but still runs for every fixture, because googletest pairs
// tests with their parameters at start-up. The reopened unnamed namespace is the same one within a
// file, so FixtureTest is visible here.
TEST_P(FixtureTest, StructureChecksOut) {
  Database db(path_, false);
  for (const auto& p : CheckDatabase(db)) ADD_FAILURE() << p;
}

}  // namespace
}  // namespace jet::test
