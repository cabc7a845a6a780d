// Writes into files the layer can see are damaged: a file cut short, whose
// maps and indexes name pages past its end, and a table a write found
// damaged.  Neither takes a write; the bytes on disk stay as they were.
// And a failed write (the disk full) is never taken for success later.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <set>

#include "jet/ado_connection.h"
#include "jet/ado_query.h"
#include "jet/bytes.h"
#include "jet/checker.h"
#include "jet/data_page.h"
#include "jet/database.h"
#include "jet/index_tree.h"
#include "jet/jet_error.h"
#include "jet/usage_map.h"
#include "template_builder.h"
#include "test_util.h"

namespace jet::test {
namespace {

// Three tables of rows, memos and an index each, written one after the
// other, so the file's last pages belong to the last table.
TemplateDesc ThreeTables() {
  TemplateDesc desc;
  for (const char* name : {"甲", "乙", "丙"}) {
    TableDesc t;
    t.name = name;
    t.columns = {MakeColumn("名称", kTypeText), MakeColumn("备注", kTypeMemo), MakeColumn("人数", kTypeLong)};
    t.indexes = {{"人数", {"人数"}, false, false, false}};
    for (int i = 0; i < 40; ++i)
      t.rows.push_back({Value::Text(std::string(name) + std::to_string(i)), Value::Text(std::string(500, 'm')),
                        Value::Int(i)});
    desc.tables.push_back(t);
  }
  return desc;
}

// Every page a table's structures name: definition, data and long-value
// pages, index trees.
std::set<uint32_t> PagesOf(const Database& db, const std::string& table) {
  TableDef def = db.Definition(*db.FindTable(table));
  std::set<uint32_t> pages(def.pages.begin(), def.pages.end());
  for (uint32_t p : MapPages(db.File(), def.owned_map)) pages.insert(p);
  for (const Column& c : def.columns)
    if (c.long_value() && c.lv_owned_map)
      for (uint32_t p : MapPages(db.File(), c.lv_owned_map)) pages.insert(p);
  for (const RealIndex& ix : def.real_indexes) {
    std::vector<uint32_t> tree;
    std::vector<IndexEntry> entries;
    WalkIndex(db.File(), ix.root_page, tree, entries);
    pages.insert(tree.begin(), tree.end());
  }
  return pages;
}

// 乙's first row becomes a pointer left by an update, naming a row that is
// not there.  Gives the number of the page it changed.
uint32_t PointFirstRowOfYiNowhere(const std::string& path) {
  uint32_t page = 0;
  {
    Database db(path, false);
    page = MapPages(db.File(), db.Definition(*db.FindTable("乙")).owned_map).front();
  }
  PageFile f(path, true);
  uint8_t* p = f.MutablePage(page);
  uint32_t start = Get16(p + kDataHeader) & 0x1FFF;
  Put16(p + kDataHeader, start | kRowOverflow);
  Put32(p + start, MakeRowPointer(page, 200));
  f.Flush();
  return page;
}

void ExpectCorrupt(const std::function<void()>& write, const std::string& part) {
  try {
    write();
    ADD_FAILURE() << "the write went ahead";
  } catch (const Error& e) {
    EXPECT_EQ(e.Code(), kErrCorrupt) << e.what();
    EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
  }
}

TEST(DamagedWrites, ATruncatedFileTakesNoWrite) {
  std::string dir = ScratchDir("damaged_truncated");
  std::string path = dir + "/t.mdb";
  BuildTemplate(path, ThreeTables());
  std::vector<uint8_t> whole = ReadFile(path);
  uint32_t cut = 0;
  {
    Database db(path, false);
    std::set<uint32_t> first = PagesOf(db, "甲"), last = PagesOf(db, "丙");
    // Cut at the first page of the last table that lies above everything
    // the first table uses: the first table stays whole, the last one loses
    // pages (among them its index, written last).
    for (uint32_t p : last)
      if (p > *first.rbegin()) {
        cut = p;
        break;
      }
    ASSERT_NE(cut, 0u);
    ASSERT_LT(cut, db.File().PageCount());
  }
  std::vector<uint8_t> cut_image(whole.begin(), whole.begin() + size_t(cut) * kPageSize);
  WriteFile(path, cut_image);
  {
    // The checker sees the damage.
    Database db(path, false);
    EXPECT_FALSE(CheckDatabase(db).empty());
  }
  Database db(path, true);
  ExpectCorrupt([&] { db.Append("甲", {Value::Text("新"), Value::Text(std::string(500, 'n')), Value::Int(99)}); },
                "past the end of the file");
  ExpectCorrupt([&] { db.DeleteAllRows("甲"); }, "past the end of the file");
  ExpectCorrupt([&] { db.DropTable("乙"); }, "past the end of the file");
  db.Flush();
  EXPECT_EQ(ReadFile(path), cut_image);

  // Through the connection, as the export writes.
  AdoConnection conn;
  conn.SetConnectionString(JetConnectionString(path));
  conn.Open();
  EXPECT_THROW(conn.Execute("Delete From 甲"), EOleException);
  AdoQuery q(conn);
  q.SetSQL("Select * From 甲 Where 1=0");
  q.Open();
  q.Append();
  q.FieldByName("人数").SetValue(classlib::Variant::FromInt(7));
  EXPECT_THROW(q.Post(), EOleException);
  q.Cancel();
  q.Close();
  conn.Close();
  EXPECT_EQ(ReadFile(path), cut_image);
}

TEST(DamagedWrites, ATableFoundDamagedTakesNoFurtherWrite) {
  std::string path = ScratchDir("damaged_table") + "/d.mdb";
  BuildTemplate(path, ThreeTables());
  const uint32_t page = PointFirstRowOfYiNowhere(path);
  const std::vector<uint8_t> damaged = ReadFile(path);
  Database db(path, true);
  ExpectCorrupt([&] { db.DeleteAllRows("乙"); }, "");
  // The append would find nothing wrong on its own: the table is known damaged.
  ExpectCorrupt([&] { db.Append("乙", {Value::Text("新"), Value::Null(), Value::Int(99)}); }, "");
  ExpectCorrupt([&] { db.DeleteAllRows("乙"); }, "");
  // Other tables still take writes.
  db.Append("甲", {Value::Text("新"), Value::Null(), Value::Int(99)});
  db.Flush();
  Database after(path, false);
  EXPECT_EQ(after.ReadRows("甲").size(), 41u);
  // The damaged table's bytes did not change: only pages of 甲, its map and
  // the global map did.
  std::vector<uint8_t> now = ReadFile(path);
  ASSERT_GE(now.size(), damaged.size());
  EXPECT_TRUE(std::equal(damaged.begin() + size_t(page) * kPageSize, damaged.begin() + size_t(page + 1) * kPageSize,
                         now.begin() + size_t(page) * kPageSize));
}

// Damage an operation meets is kept as the file's, whichever operation met
// it (a command, the opening of a query, a post); errors that are no damage
// leave the file sound.
TEST(DamagedWrites, DamageMetIsKeptAsTheFilesDamage) {
  // Bytes 16-63 of 乙's definition page overwritten.
  auto definition = [](const std::string& path) {
    uint32_t page = 0;
    {
      Database db(path, false);
      page = db.FindTable("乙")->tdef_page;
    }
    std::vector<uint8_t> bytes = ReadFile(path);
    std::fill(bytes.begin() + size_t(page) * kPageSize + 16, bytes.begin() + size_t(page) * kPageSize + 64, 0xFF);
    WriteFile(path, bytes);
  };
  // The last page cut off (丙's index, written last).
  auto cut = [](const std::string& path) {
    std::vector<uint8_t> bytes = ReadFile(path);
    bytes.resize(bytes.size() - kPageSize);
    WriteFile(path, bytes);
  };
  auto none = [](const std::string&) {};
  auto open = [](AdoConnection& conn, const std::string& table) {
    AdoQuery q(conn);
    q.SetSQL("Select * From " + table + " Where 1=0");
    q.Open();
  };
  auto post = [](AdoConnection& conn, const std::string& table, int64_t n) {
    AdoQuery q(conn);
    q.SetSQL("Select * From " + table + " Where 1=0");
    q.Open();
    q.Append();
    q.FieldByName("人数").SetValue(classlib::Variant::FromInt(n));
    q.Post();
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    std::function<void(AdoConnection&)> fails;
    bool damaged;
    bool othersWritable;  // a sound table takes a post afterwards (a damaged definition stops every write)
  } cases[] = {
      {"a definition met opening a query", definition, [&](AdoConnection& c) { open(c, "乙"); }, true, false},
      {"a definition met by Delete", definition, [](AdoConnection& c) { c.Execute("Delete From 乙"); }, true, false},
      {"a row met by Delete", PointFirstRowOfYiNowhere, [](AdoConnection& c) { c.Execute("Delete From 乙"); }, true, true},
      {"a file cut short met by a post", cut, [&](AdoConnection& c) { post(c, "甲", 7); }, true, false},
      {"a table that is not there", none, [](AdoConnection& c) { c.Execute("Delete From 丁"); }, false, true},
      {"a value too large for its column", none, [&](AdoConnection& c) { post(c, "甲", int64_t(1) << 40); }, false,
       true},
      {"a command not understood", none, [](AdoConnection& c) { c.Execute("Update 甲 Set 人数 = 1"); }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = ScratchDir("damaged_kept") + "/k.mdb";
    BuildTemplate(path, ThreeTables());
    c.damage(path);
    AdoConnection conn;
    conn.SetConnectionString(JetConnectionString(path));
    conn.Open();
    EXPECT_EQ(conn.Damage(), "");
    EXPECT_THROW(c.fails(conn), EOleException);
    if (c.damaged) {
      EXPECT_NE(conn.Damage().find("Unrecognized database format"), std::string::npos) << conn.Damage();
    } else {
      EXPECT_EQ(conn.Damage(), "");
    }
    // Sound tables still take writes; the damage stays the file's.
    const std::string damage = conn.Damage();
    if (c.othersWritable) {
      post(conn, "丙", 9);
      EXPECT_EQ(conn.Damage(), damage);
    }
    conn.Close();
    EXPECT_EQ(conn.Damage(), "");
  }
}

// A file size limit stands in for a full disk: the flush fails part-way,
// and every later flush of that file fails too, also once there is room
// again, instead of reporting success over a file whose earlier write went
// only half-way (after a failed fsync the system may already have dropped
// the pages it could not write).
TEST(DamagedWrites, AFailedWriteIsNeverTakenForSuccess) {
  std::string path = ScratchDir("damaged_full") + "/f.mdb";
  BuildTemplate(path, ThreeTables());
  const size_t size = ReadFile(path).size();
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &before);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  AdoConnection conn;
  conn.SetConnectionString(JetConnectionString(path));
  conn.Open();
  {
    AdoQuery q(conn);
    q.SetSQL("Select * From 甲 Where 1=0");
    q.Open();
    for (int i = 0; i < 200; ++i) {
      q.Append();
      q.FieldByName("备注").SetAsString(std::string(3000, 'x'));
      q.FieldByName("人数").SetValue(classlib::Variant::FromInt(100 + i));
      q.Post();
    }
    rlimit small = old;
    small.rlim_cur = size + 4 * kPageSize;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(q.Close(), EOleException);
  }
  setrlimit(RLIMIT_FSIZE, &old);
  sigaction(SIGXFSZ, &before, nullptr);
  EXPECT_THROW(conn.Close(), EOleException);
}

}  // namespace
}  // namespace jet::test
