// Appending rows: pages and maps, long values in every form, counters and
// index rebuilds, on copies of real Access files and on built templates.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "classlib/variant.h"
#include "jet/ado_connection.h"
#include "jet/ado_query.h"
#include "jet/bytes.h"
#include "jet/checker.h"
#include "jet/data_page.h"
#include "jet/database.h"
#include "jet/jet_error.h"
#include "jet/page_file.h"
#include "jet/text.h"
#include "jet/usage_map.h"
#include "template_builder.h"
#include "test_util.h"

namespace jet::test {
namespace {

#ifdef JET_SMALL_VOLUME
constexpr int kVolumeRows = 8000;
#else
constexpr int kVolumeRows = 100000;
#endif

void ExpectRefused(Database& db, const std::string& path, int code, const std::function<void()>& op) {
  db.Flush();
  auto before = ReadFile(path);
  try {
    op();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.Code(), code) << e.what();
  }
  db.Flush();
  EXPECT_EQ(ReadFile(path), before);
}

TEST(Append, RealAccessFileWithPrimaryAndForeignKeys) {
  std::string dir = FixtureDir();
  if (dir.empty()) GTEST_SKIP() << "Jet fixtures not found under " << SHARED_DIR << "/fixtures/jet";
  std::string path = ScratchDir("append_real") + "/indexTestV2000.mdb";
  CopyFile(dir + "/indexTestV2000.mdb", path);
  {
    Database db(path, true);
    db.DeleteAllRows("Table1");
    for (int i = 0; i < kVolumeRows; ++i)
      db.Append("Table1", {Value::Int(i), Value::Int(i % 3), Value::Int(10 + i % 4),
                           Value::Text("row " + std::to_string(i) + " 数据"), Value::Int(i * 7 % 1000)});
    db.Flush();
    // Uniqueness of the primary key and the relationships are enforced.
    ExpectRefused(db, path, kErrDuplicateKey, [&] {
      db.Append("Table1", {Value::Int(5), Value::Int(0), Value::Int(10), Value::Text("dup"), Value::Int(0)});
    });
    ExpectRefused(db, path, 3201, [&] {
      db.Append("Table1", {Value::Int(-1), Value::Int(99), Value::Int(10), Value::Text("orphan"), Value::Int(0)});
    });
    ExpectRefused(db, path, kErrNullKey, [&] { db.Append("Table1", {Value::Null(), Value::Int(0)}); });
    // A referenced row added in the same session satisfies the relationship.
    db.Append("Table2", {Value::Int(99), Value::Text("new")});
    db.Append("Table1", {Value::Int(-1), Value::Int(99), Value::Int(10), Value::Text("child"), Value::Int(0)});
    db.Flush();
  }
  Database db(path, false);
  auto rows = db.ReadRows("Table1");
  ASSERT_EQ(rows.size(), size_t(kVolumeRows + 1));
  EXPECT_EQ(rows[12345 % kVolumeRows][3].s, "row " + std::to_string(12345 % kVolumeRows) + " 数据");
  EXPECT_EQ(MdbCount(path, "Table1"), kVolumeRows + 1);
  // The rebuilt primary key spans several levels.
  TableDef def = db.Definition(*db.FindTable("Table1"));
  if (kVolumeRows > 2000) {
    const uint8_t* root = db.File().Page(def.real_indexes[0].root_page);
    EXPECT_EQ(root[0], kPageIndexNode);
  }
  for (const auto& p : VerifyEverywhere(path)) ADD_FAILURE() << p;

  // Emptying the grown table resets its multi-level indexes; new rows follow.
  {
    Database w(path, true);
    w.DeleteAllRows("Table1");
    for (int i = 0; i < 500; ++i)
      w.Append("Table1", {Value::Int(i * 3), Value::Int(i % 3), Value::Int(10), Value::Text("again"), Value::Null()});
    w.Flush();
  }
  EXPECT_EQ(MdbCount(path, "Table1"), 500);
  for (const auto& p : VerifyEverywhere(path)) ADD_FAILURE() << p;
}

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A memo in every storage form: null, empty, inline, one LVAL row, a chain.
Value MemoFor(int i) {
  if (i % 200 == 7) return Value::Text(Repeat("长备注", 1800) + std::to_string(i));  // ~10.8 KB: chain
  if (i % 20 == 3) return Value::Text(Repeat("备注x", 450) + std::to_string(i));     // ~3.6 KB: one LVAL row
  if (i % 20 == 5) return Value::Null();
  if (i % 20 == 6) return Value::Text("");
  return Value::Text("短" + std::to_string(i));  // inline
}

TableDesc VolumeTable() {
  TableDesc t;
  t.name = "数据表";
  auto col = [](const char* n, uint8_t type) {
    ColumnDesc c;
    c.name = n;
    c.type = type;
    return c;
  };
  ColumnDesc id = col("编号", kTypeLong);
  id.autonumber = true;
  ColumnDesc text = col("名称", kTypeText);
  text.text_chars = 100;
  t.columns = {id, text, col("备注", kTypeMemo), col("数量", kTypeLong), col("金额", kTypeCurrency),
               col("比例", kTypeDouble), col("日期", kTypeDate), col("标志", kTypeBoolean)};
  t.indexes = {{"PrimaryKey", {"编号"}, true, true, false},
               {"日期", {"日期"}, false, false, false},
               {"数量金额", {"数量", "金额"}, false, false, true}};
  return t;
}

std::vector<Value> VolumeRow(int i) {
  return {Value::Null(),  // autonumber
          i % 17 == 0 ? Value::Null() : Value::Text("名称" + std::to_string(i)),
          MemoFor(i),
          Value::Int(i % 1000 - 500),
          Value::Currency(int64_t(i) * 12345 - 5000000),
          Value::Double(i * 0.25 - 77.5),
          Value::Date(36526.0 + i / 24.0),
          Value::Bool(i % 2 == 0)};
}

TEST(Append, TemplateWithLongValuesInEveryFormAndGrowingMaps) {
  std::string path = ScratchDir("append_template") + "/volume.mdb";
  TemplateDesc desc;
  desc.tables.push_back(VolumeTable());
  BuildTemplate(path, desc);
  {
    Database db(path, true);
    for (int i = 0; i < kVolumeRows / 2; ++i) db.Append("数据表", VolumeRow(i));
    db.Flush();  // a second batch after a flush continues pages and numbers
    for (int i = kVolumeRows / 2; i < kVolumeRows; ++i) db.Append("数据表", VolumeRow(i));
    db.Flush();
  }
  Database db(path, false);
  TableDef def = db.Definition(*db.FindTable("数据表"));
  EXPECT_EQ(def.row_count, uint32_t(kVolumeRows));
  EXPECT_EQ(def.last_autonumber, uint32_t(kVolumeRows));
  auto rows = db.ReadRows("数据表");
  ASSERT_EQ(rows.size(), size_t(kVolumeRows));
  for (int i : {0, 3, 5, 6, 7, 207, kVolumeRows - 1}) {
    SCOPED_TRACE(i);
    std::vector<Value> want = VolumeRow(i);
    want[0] = Value::Int(i + 1);
    EXPECT_EQ(rows[size_t(i)], want);
  }
  // The file outgrew the 512-page window of the inline maps.
  EXPECT_GT(db.File().PageCount(), 512u);
  EXPECT_EQ(GetRow(db.File(), def.owned_map).bytes()[0], 1);  // now a reference map
  for (const auto& p : VerifyEverywhere(path)) ADD_FAILURE() << p;
}

TEST(Append, LayoutVariants) {
  struct Case {
    const char* what;
    std::function<void(TemplateDesc&)> tweak;
  } cases[] = {
      {"deleted-column gaps", [](TemplateDesc& s) {
         s.tables[0].columns[2].gap_before = true;
         s.tables[0].columns[5].gap_before = true;
       }},
      {"an encoded database", [](TemplateDesc& s) { s.db_key = 0x1234ABCD; }},
      {"a definition over several pages", [](TemplateDesc& s) {
         for (int i = 0; i < 160; ++i) {
           ColumnDesc c;
           c.name = "附加列" + std::to_string(i);
           c.type = i % 2 ? kTypeLong : kTypeText;
           c.text_chars = 20;
           s.tables[0].columns.push_back(c);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = ScratchDir("append_variant") + "/v.mdb";
    TemplateDesc desc;
    desc.tables.push_back(VolumeTable());
    c.tweak(desc);
    for (int i = 0; i < 300; ++i) desc.tables[0].rows.push_back(VolumeRow(i));
    BuildTemplate(path, desc);
    Database db(path, false);
    auto rows = db.ReadRows("数据表");
    ASSERT_EQ(rows.size(), 300u);
    EXPECT_EQ(rows[7][2], MemoFor(7));
    if (desc.tables[0].columns.size() > 100) {
      EXPECT_GE(db.Definition(*db.FindTable("数据表")).pages.size(), 2u);
    }
    for (const auto& p : VerifyEverywhere(path)) ADD_FAILURE() << p;
  }
}

// Indexes on every column kind this layer keys, text in the General sort
// order included, are rebuilt so that the checker finds every row under its
// own key, in order.
TEST(Append, IndexesOfEveryKeyableKindAreMaintained) {
  std::string path = ScratchDir("append_keyed") + "/k.mdb";
  TableDesc t;
  t.name = "键表";
  t.columns = {MakeColumn("代码", kTypeText, 20), MakeColumn("名称", kTypeText, 120), MakeColumn("级别", kTypeByte),
               MakeColumn("有效", kTypeBoolean), MakeColumn("金额", kTypeCurrency)};
  t.indexes = {{"PrimaryKey", {"代码"}, true, true, false},
               {"名称", {"名称"}, false, false, false},
               {"名称降序", {"名称"}, false, false, true},
               {"级别有效", {"级别", "有效"}, false, false, false},
               {"有效", {"有效"}, false, false, true}};
  TemplateDesc desc;
  desc.tables.push_back(t);
  desc.tables[0].rows.push_back({Value::Text("A-0"), Value::Text("已有"), Value::Int(1), Value::Bool(true)});
  BuildTemplate(path, desc);
  const char* const names[] = {"Café", "cafe", "O'Brien", "co-op", "漢字仮名交じり文", "がっこう", "", "  lead",
                               "Zip 90210  ", "ääkkösiä", "大数表_离休"};
  {
    Database db(path, true);
    for (int i = 0; i < 3000; ++i)
      db.Append("键表", {Value::Text("K" + std::to_string(i)),
                         i % 13 == 0 ? Value::Null()
                                     : Value::Text(std::string(names[i % 11]) + std::string(size_t(i % 40), 'x') +
                                                   std::to_string(i)),
                         Value::Int(i % 256), Value::Bool(i % 3 == 0), Value::Currency(i)});
    db.Flush();
    // The primary key compares keys, not texts: case and width do not make a
    // new key.
    ExpectRefused(db, path, kErrDuplicateKey, [&] { db.Append("键表", {Value::Text("k17")}); });
    ExpectRefused(db, path, kErrDuplicateKey, [&] { db.Append("键表", {Value::Text("ａ-0")}); });
  }
  Database db(path, false);
  TableDef def = db.Definition(*db.FindTable("键表"));
  EXPECT_EQ(def.row_count, 3001u);
  // The text indexes outgrew one page.
  EXPECT_EQ(db.File().Page(def.real_indexes[1].root_page)[0], kPageIndexNode);
  for (const auto& p : VerifyEverywhere(path)) ADD_FAILURE() << p;
}

// Unique keys in any order: keys that rise, keys below the largest, keys in
// between, and duplicates of each kind are told apart in one session and,
// from the rows on disk, in the next; the rebuilt index is in key order.
TEST(Append, UniqueKeysInAnyOrderAreCheckedAndIndexedInOrder) {
  std::string path = ScratchDir("append_unique_order") + "/u.mdb";
  TableDesc t;
  t.name = "唯一";
  t.columns = {MakeColumn("编号", kTypeLong), MakeColumn("代码", kTypeText, 20)};
  t.indexes = {{"PrimaryKey", {"编号"}, true, true, false}, {"代码", {"代码"}, false, true, true}};
  TemplateDesc desc;
  desc.tables.push_back(t);
  BuildTemplate(path, desc);
  auto row = [](int number, const std::string& code) {
    return std::vector<Value>{Value::Int(number), Value::Text(code)};
  };
  // Accepted in this order: rising, then lower, then rising again, ...
  const std::vector<std::pair<int, std::string>> accepted = {
      {10, "m"}, {20, "n"}, {30, "o"}, {15, "b"}, {40, "p"}, {25, "a"}, {5, "z"}, {50, "q"}, {12, "c"}};
  // Duplicates: of the first, a middle and the last rising key, of a lower
  // key, of the lowest; in the number and in the code.
  const std::vector<std::pair<int, std::string>> duplicates = {
      {10, "x1"}, {30, "x2"}, {50, "x3"}, {15, "x4"}, {5, "x5"}, {12, "x6"}, {60, "m"}, {61, "q"}, {62, "a"}, {63, "C"}};
  {
    Database db(path, true);
    for (const auto& [n, code] : accepted) {
      SCOPED_TRACE(n);
      db.Append("唯一", row(n, code));
      for (const auto& [dn, dcode] : duplicates) {
        bool present = false;
        // A duplicate only once the key it repeats is in.
        for (const auto& [an, acode] : accepted) {
          if (an == dn || acode == dcode || (acode == "c" && dcode == "C")) present = true;
          if (an == n) break;
        }
        if (!present) continue;
        SCOPED_TRACE(dn);
        ExpectRefused(db, path, kErrDuplicateKey, [&] { db.Append("唯一", row(dn, dcode)); });
      }
    }
    db.Flush();
  }
  {
    // A new session knows the keys from the rows on disk, stored in the
    // order they came.
    Database db(path, true);
    for (const auto& [dn, dcode] : duplicates) {
      SCOPED_TRACE(dn);
      ExpectRefused(db, path, kErrDuplicateKey, [&] { db.Append("唯一", row(dn, dcode)); });
    }
    db.Append("唯一", row(1, "zz"));
    db.Append("唯一", row(45, "d"));
    ExpectRefused(db, path, kErrDuplicateKey, [&] { db.Append("唯一", row(1, "y")); });
    ExpectRefused(db, path, kErrDuplicateKey, [&] { db.Append("唯一", row(46, "D")); });
    db.Flush();
  }
  Database db(path, false);
  auto rows = db.ReadRows("唯一");
  ASSERT_EQ(rows.size(), accepted.size() + 2);
  for (size_t i = 0; i < accepted.size(); ++i) EXPECT_EQ(rows[i], row(accepted[i].first, accepted[i].second));
  for (const auto& p : VerifyEverywhere(path)) ADD_FAILURE() << p;
}

// Rows in key order and out of it across many data and index pages, in one
// file: the indexes list every row once, in order, under its own key.
TEST(Append, IndexesRebuiltFromEntriesInAnyOrder) {
  std::string path = ScratchDir("append_many_keys") + "/m.mdb";
  TableDesc t;
  t.name = "多行";
  t.columns = {MakeColumn("编号", kTypeLong), MakeColumn("名称", kTypeText, 60), MakeColumn("值", kTypeDouble)};
  t.indexes = {{"PrimaryKey", {"编号"}, true, true, false}, {"名称", {"名称"}, false, false, false}};
  TemplateDesc desc;
  desc.tables.push_back(t);
  BuildTemplate(path, desc);
  const int n = kVolumeRows / 4;
  {
    Database db(path, true);
    // First half rising, second half falling below it, names in no order.
    for (int i = 0; i < n; ++i) {
      const int number = i < n / 2 ? 1000000 + i : 1000000 - i;
      db.Append("多行", {Value::Int(number), Value::Text("名" + std::to_string((i * 7919) % n) + "-行"),
                          Value::Double(i * 0.25)});
    }
    db.Flush();
  }
  Database db(path, false);
  EXPECT_EQ(db.ReadRows("多行").size(), size_t(n));
  TableDef def = db.Definition(*db.FindTable("多行"));
  EXPECT_EQ(db.File().Page(def.real_indexes[0].root_page)[0], kPageIndexNode);
  for (const auto& p : VerifyEverywhere(path)) ADD_FAILURE() << p;
}

// Rows going in one after the other, through the database and through the
// query, with values shrinking and turning null and back: each row reads back
// as it was given, nothing of an earlier row in it, and its bytes are the row
// built afresh from its cells even on a page whose free room held other bytes.
TEST(Append, EachRowTakesNothingFromTheRowsBefore) {
  const std::string path = ScratchDir("append_reuse") + "/reuse.mdb";
  TemplateDesc desc;
  TableDesc t;
  t.name = "逐行";
  t.columns = {MakeColumn("长", kTypeLong),   MakeColumn("文", kTypeText, 100), MakeColumn("备", kTypeMemo),
               MakeColumn("数", kTypeDouble), MakeColumn("真", kTypeBoolean),   MakeColumn("短", kTypeText, 10),
               MakeColumn("日", kTypeDate)};
  t.rows = {{Value::Int(0), Value::Text("模板"), Value::Text("模板"), Value::Double(0), Value::Bool(true),
             Value::Text("t"), Value::Date(40000)}};
  desc.tables.push_back(t);
  BuildTemplate(path, desc);
  // Other bytes in the free room of the page the rows go on.
  {
    std::vector<uint8_t> bytes = ReadFile(path);
    const Database db(bytes);
    const TableDef def = db.Definition(*db.FindTable("逐行"));
    const uint32_t page = MapPages(db.File(), def.owned_map).back();
    uint8_t* p = bytes.data() + size_t(page) * kPageSize;
    const uint32_t rows = Get16(p + 12);
    const uint32_t lowest = Get16(p + kDataHeader + 2 * (rows - 1)) & 0x1FFF;
    std::memset(p + kDataHeader + 2 * rows, 0xA5, lowest - (kDataHeader + 2 * rows));
    WriteFile(path, bytes);
  }
  // Row i: texts and memo shorter as i grows, column k null when (i + k) % 3 == 1.
  auto row_of = [](int i) {
    auto chars = [](int n, const char* unit) {
      std::string s;
      for (int k = 0; k < n; ++k) s += unit;
      return s;
    };
    std::vector<Value> r = {Value::Int(1000 - i),          Value::Text(chars(60 - i, "字")),
                            Value::Text(chars(120 - 4 * i, "备")), Value::Double(i * 0.5),
                            Value::Bool(i % 2 == 0),        Value::Text(chars(10 - i % 10, "x")),
                            Value::Date(41000 + i)};
    for (size_t k = 0; k < r.size(); ++k)
      if ((i + int(k)) % 3 == 1) r[k] = k == 4 ? Value::Bool(false) : Value::Null();
    return r;
  };
  constexpr int kRows = 30;
  {
    Database db(path, true);
    for (int i = 0; i < kRows; ++i) db.Append("逐行", row_of(i));
    db.Flush();
  }
  {
    AdoConnection conn;
    conn.SetLoginPrompt(false);
    conn.SetConnectionString(JetConnectionString(path));
    conn.Open();
    AdoQuery q(conn);
    q.SetSQL("Select * From 逐行 Where 1=0");
    q.Open();
    for (int i = 0; i < kRows; ++i) {
      const std::vector<Value> r = row_of(i);
      q.Append();
      for (size_t k = 0; k < r.size(); ++k) {
        AdoField& f = q.Field(k);
        if (r[k].is_null()) continue;
        if (r[k].kind == Value::kText && k == 1) {
          f.TextToFill() += r[k].s;  // filled in place: empty after a null or a new row
        } else if (r[k].kind == Value::kText) {
          std::string* ucs2 = f.Ucs2TextToFill();
          ASSERT_NE(ucs2, nullptr);
          for (uint8_t b : Utf8ToUcs2(r[k].s)) ucs2->push_back(char(b));
        } else if (r[k].kind == Value::kBool) {
          f.SetValue(classlib::Variant::FromBool(r[k].i != 0));
        } else if (r[k].kind == Value::kInt) {
          f.SetValue(classlib::Variant::FromInt(r[k].i));
        } else if (r[k].kind == Value::kDate) {
          f.SetValue(classlib::Variant::FromDate(r[k].d));
        } else {
          f.SetValue(classlib::Variant::FromDouble(r[k].d));
        }
      }
      q.Post();
    }
    q.Close();
  }
  Database db(path, false);
  const TableDef def = db.Definition(*db.FindTable("逐行"));
  const std::vector<std::vector<Value>> rows = db.ReadRows("逐行");
  ASSERT_EQ(rows.size(), size_t(1 + 2 * kRows));
  for (int i = 0; i < 2 * kRows; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[size_t(1 + i)], row_of(i % kRows));
  }
  size_t checked = 0;
  db.ScanRows(def, [&](const StoredRow& r) {
    const RowSpan span = GetRow(db.File(), r.pointer);
    const std::vector<uint8_t> stored(span.bytes(), span.bytes() + span.size());
    EXPECT_EQ(stored, BuildRow(def, r.cells)) << "row " << checked;
    ++checked;
  });
  EXPECT_EQ(checked, size_t(1 + 2 * kRows));
  for (const auto& p : VerifyEverywhere(path)) ADD_FAILURE() << p;
}

TEST(Append, RefusedBeforeAnyByteIsWritten) {
  std::string path = ScratchDir("append_refused") + "/r.mdb";
  TemplateDesc desc;
  desc.tables.push_back(VolumeTable());
  TableDesc texted;
  texted.name = "按名称";
  ColumnDesc name;
  name.name = "名称";
  name.text_chars = 20;
  name.sort_order = 2052;  // Chinese PRC: keys not implemented
  texted.columns = {name};
  texted.indexes = {{"名称", {"名称"}, false, false, false}};
  desc.tables.push_back(texted);
  // General of Access 2010 and later (version 1) has other keys.
  texted.name = "新通用";
  texted.columns[0].sort_order = 1033;
  texted.columns[0].sort_version = 1;
  desc.tables.push_back(texted);
  BuildTemplate(path, desc);
  Database db(path, true);
  ExpectRefused(db, path, kErrUnsupported, [&] { db.Append("按名称", {Value::Text("张三")}); });
  ExpectRefused(db, path, kErrUnsupported, [&] { db.Append("新通用", {Value::Text("x")}); });
  ExpectRefused(db, path, kErrTooLong, [&] {
    db.Append("数据表", {Value::Null(), Value::Text(std::string(101, 'x'))});  // Text(100)
  });
  ExpectRefused(db, path, kErrTypeMismatch, [&] {
    db.Append("数据表", {Value::Null(), Value::Null(), Value::Null(), Value::Text("not a number")});
  });
  ExpectRefused(db, path, 3349, [&] {
    db.Append("数据表", {Value::Null(), Value::Null(), Value::Null(), Value::Double(1e12)});
  });
  ExpectRefused(db, path, kErrTableMissing, [&] { db.Append("没有的表", {}); });
  // A refused row leaves the autonumber where it was.
  db.Append("数据表", {Value::Null(), Value::Text("ok")});
  db.Flush();
  EXPECT_EQ(db.ReadRows("数据表")[0][0], Value::Int(1));
  for (const auto& p : VerifyEverywhere(path)) ADD_FAILURE() << p;
}

// A fixed column's value of another size is refused before the row's long
// values are stored: the file keeps no LVAL row of the refused row, and the
// table takes rows that fit afterwards.
TEST(Append, FixedColumnOfAnotherSizeRefusedBeforeLongValuesAreStored) {
  const std::string path = ScratchDir("append_fixed_misfit") + "/f.mdb";
  TemplateDesc desc;
  TableDesc t;
  t.name = "定长";
  t.columns = {MakeColumn("编号", kTypeLong), MakeColumn("代码", kTypeText, 10), MakeColumn("备注", kTypeMemo)};
  desc.tables.push_back(t);
  BuildTemplate(path, desc);
  // The text column made fixed: 20 bytes right after the Long.
  {
    std::vector<uint8_t> bytes = ReadFile(path);
    const Database db(bytes);
    const TableInfo* info = db.FindTable("定长");
    ASSERT_NE(info, nullptr);
    uint8_t* p = bytes.data() + size_t(info->tdef_page) * kPageSize;
    ASSERT_EQ(Get32(p + 51), 0u);  // no real indexes: the column blocks follow the header
    const uint32_t columns = Get16(p + 45);
    bool patched = false;
    for (uint32_t i = 0; i < columns; ++i) {
      uint8_t* block = p + 63 + 25 * i;
      if (block[0] != kTypeText) continue;
      block[15] |= kColFixed;
      Put16(block + 21, 4);
      Put16(block + 23, 20);
      patched = true;
    }
    ASSERT_TRUE(patched);
    WriteFile(path, bytes);
  }
  const std::string memo(3000, 'm');  // stored in LVAL rows
  {
    Database db(path, true);
    ASSERT_TRUE(db.Definition(*db.FindTable("定长")).columns[1].fixed());
    ExpectRefused(db, path, kErrTypeMismatch,
                  [&] { db.Append("定长", {Value::Int(1), Value::Text("abc"), Value::Text(memo)}); });
    ExpectRefused(db, path, kErrTypeMismatch,
                  [&] { db.Append("定长", {Value::Int(2), Value::Text("012345678"), Value::Text("短")}); });
    db.Append("定长", {Value::Int(3), Value::Text("0123456789"), Value::Text(memo)});
    db.Flush();
  }
  Database db(path, false);
  const std::vector<std::vector<Value>> rows = db.ReadRows("定长");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<Value>{Value::Int(3), Value::Text("0123456789"), Value::Text(memo)}));
}

}  // namespace
}  // namespace jet::test
