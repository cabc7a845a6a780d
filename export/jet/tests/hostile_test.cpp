// Damaged and hostile files give clear errors, never a crash or a hang; a
// bounded mutation run drives the fuzz entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>

#include "jet/bytes.h"
#include "jet/checker.h"
#include "jet/database.h"
#include "jet/jet_error.h"
#include "jet/page_file.h"
#include "jet/usage_map.h"
#include "jet/data_page.h"
#include "jet_fuzz_entry.h"
#include "template_builder.h"
#include "test_util.h"

namespace jet::test {
namespace {

// Built once per process and kept in the static vector. Each caller gets its own copy, so a test
// may damage its image without spoiling the seed for the next one.
std::vector<uint8_t> SmallTemplate() {
  static std::vector<uint8_t> image;
  if (image.empty()) {
    std::string path = ScratchDir("hostile_seed") + "/seed.mdb";
    TemplateDesc desc = ExportTemplateDesc();
    // Keeps the first two tables of the description, Data6 and Data7; the tests below look up
    // Data6 by name, so it has to stay among them.
    desc.tables.resize(2);
    desc.tables[0].rows.push_back({Value::Text("2015"), Value::Text("6"), Value::Text("x"), Value::Null(),
                                   Value::Text(std::string(3000, 'L')), Value::Int(1)});
    // 9000 characters do not fit one 4096-byte page even at one byte each, so this memo needs a
    // chain of long-value rows, which the looping case below then bends back on itself.
    desc.tables[0].rows.push_back({Value::Null(), Value::Null(), Value::Null(), Value::Null(),
                                   Value::Text(std::string(9000, 'C'))});
    BuildTemplate(path, desc);
    image = ReadFile(path);
  }
  return image;
}

// Reads everything; returns the error text, or "" when the file read fine.
std::string ReadAll(const std::vector<uint8_t>& image) {
  // Opening is inside the try because some damage is already refused there. Only Error is caught:
  // another exception type escapes and fails the test, which is the point of these cases.
  try {
    Database db(image);
    for (const TableInfo& t : db.Tables()) db.ReadRows(t.name);
    return "";
  } catch (const Error& e) {
    return e.what();
  }
}

// Needs an image that still opens and holds the table, since the lookup result is dereferenced
// directly. Call it before doing damage.
uint32_t TdefOf(const std::vector<uint8_t>& image, const std::string& table) {
  Database db(image);
  return db.FindTable(table)->tdef_page;
}

TEST(Hostile, DamagedFilesGiveClearErrors) {
  const std::vector<uint8_t> good = SmallTemplate();
  // The undamaged image must read without error, or the messages below could not be put down to
  // the damage.
  ASSERT_EQ(ReadAll(good), "");
  uint32_t data6 = TdefOf(good, "Data6");
  // Page 0 is the file header and the scan starts at 1, so 0 can stand for "not found".
  uint32_t data6_map, data6_page = 0;
  std::vector<uint32_t> lval_pages;
  {
    Database db(good);
    TableDef def = db.Definition(*db.FindTable("Data6"));
    data6_map = def.owned_map;
    for (uint32_t p = 1; p < db.File().PageCount(); ++p) {
      const uint8_t* pg = db.File().Page(p);
      // Byte 0 is the page type, 1 for data pages, and the four bytes at offset 4 name the owner:
      // a definition page here, or kLvalTag on long-value pages. With several matches the last
      // page wins.
      if (pg[0] == 0x01 && Get32(pg + 4) == data6) data6_page = p;
      if (pg[0] == 0x01 && Get32(pg + 4) == kLvalTag) lval_pages.push_back(p);
    }
  }
  ASSERT_NE(data6_page, 0u);
  ASSERT_FALSE(lval_pages.empty());
  // The pointer goes straight into the image, so it is good only until the vector is resized.
  auto at = [](std::vector<uint8_t>& img, uint32_t page, uint32_t off) { return &img[size_t(page) * kPageSize + off]; };
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* expect;  // part of the message
  } cases[] = {
      {"truncated mid-page", [](auto& img) { img.resize(img.size() - 100); }, "whole number of pages"},
      {"one page only", [](auto& img) { img.resize(kPageSize); }, "too short"},
      {"not a Jet file", [](auto& img) { img[4] = 'X'; }, "not a Jet database"},
      {"Jet 3", [](auto& img) { img[0x14] = 0; }, "Jet 3"},
      {"ACE", [](auto& img) { img[0x14] = 2; }, "Jet 4.0"},
      {"catalog page of the wrong type", [&](auto& img) { *at(img, 2, 0) = 0x04; }, "not a table definition"},
      {"definition chain looping", [&](auto& img) { Put32(at(img, data6, 4), data6); }, "loop"},
      {"definition pointing past the file", [&](auto& img) { Put32(at(img, data6, 4), 99999); }, "past the end"},
      {"column count beyond the definition", [&](auto& img) { Put16(at(img, data6, 45), 200); Put16(at(img, data6, 41), 200); },
       "table definition"},
      {"row offsets out of order",
       [&](auto& img) { Put16(at(img, data6_page, 14), 20); }, "bad row offset"},
      {"row count too large", [&](auto& img) { Put16(at(img, data6_page, 12), 3000); }, "bad row count"},
      {"usage map of an unknown type",
       [&](auto& img) {
         // The map's pointer packs a page and a row number. The row's start comes from the offset
         // table at byte 14, two bytes per row; the mask drops the flag bits above the 13-bit
         // offset. The first byte of the row is the map type.
         uint32_t p = PointerPage(data6_map), r = PointerRow(data6_map);
         uint32_t start = Get16(at(img, p, 14 + 2 * r)) & 0x1FFF;
         *at(img, p, start) = 7;
       },
       "unknown usage map type"},
      {"long-value chain looping",
       [&](auto& img) {
         // Point every chained row at itself.
         for (uint32_t lval_page : lval_pages) {
           // The row count is at byte 12 and the offsets follow from 14, so the start of row 2 is
           // read from byte 18.
           uint32_t rows = Get16(at(img, lval_page, 12));
           for (uint32_t r = 0; r < rows; ++r) {
             uint32_t start = Get16(at(img, lval_page, 14 + 2 * r)) & 0x1FFF;
             // The first four bytes of a chained row point to the next piece. With its own address
             // there the chain has no end, and the reader must notice that itself.
             Put32(at(img, lval_page, start), MakeRowPointer(lval_page, r));
           }
         }
       },
       "long value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh copy, so damage does not add up from case to case.
    std::vector<uint8_t> img = good;
    c.damage(img);
    std::string msg = ReadAll(img);
    // An empty message, meaning the file read fine, fails here too, because no expected text is
    // found in it.
    EXPECT_NE(msg.find(c.expect), std::string::npos) << "message: " << msg;
    if (!msg.empty()) {
      // rfind with position 0 matches only at the start, so this asks for the common prefix rather
      // than the words somewhere in the message.
      EXPECT_EQ(msg.rfind("Unrecognized database format", 0), 0u) << msg;
    }
  }
}

TEST(Hostile, DamagedTargetsRefuseWritesUntouched) {
  std::string path = ScratchDir("hostile_write") + "/w.mdb";
  std::vector<uint8_t> img = SmallTemplate();
  uint32_t data6 = TdefOf(img, "Data6");
  Put32(&img[size_t(data6) * kPageSize + 4], data6);  // looping definition
  WriteFile(path, img);
  // Opening has to succeed even with the looping definition; the damage may show only once Data6
  // is used.
  Database db(path, true);
  EXPECT_THROW(db.DeleteAllRows("Data6"), Error);
  EXPECT_THROW(db.Append("Data6", {}), Error);
  // The flush would carry any half-made change to disk, so the comparison after it also covers
  // pages altered in memory before the error.
  db.Flush();
  EXPECT_EQ(ReadFile(path), img);
}

// Damage in a structure a write would touch stops the write before any byte
// changes, with a message naming the damage.
TEST(Hostile, WritesCheckTheStructuresTheyTouch) {
  std::string dir = ScratchDir("hostile_structures");
  std::string good_path = dir + "/good.mdb";
  TemplateDesc desc;
  // Both tables have the same shape, so a page borrowed from the other one is well formed and
  // wrong only in its owner.
  for (const char* name : {"目标", "其他"}) {
    TableDesc t;
    t.name = name;
    t.columns = {MakeColumn("名称", kTypeText), MakeColumn("备注", kTypeMemo), MakeColumn("人数", kTypeLong)};
    t.indexes = {{"人数", {"人数"}, false, false, false}};
    for (int i = 0; i < 20; ++i)
      t.rows.push_back({Value::Text("行" + std::to_string(i)), Value::Text(std::string(300, 'm')), Value::Int(i)});
    desc.tables.push_back(t);
  }
  BuildTemplate(good_path, desc);
  const std::vector<uint8_t> good = ReadFile(good_path);
  TableDef target, other;
  uint32_t target_page = 0, other_page = 0, lval_page = 0;
  {
    Database db(good);
    target = db.Definition(*db.FindTable("目标"));
    other = db.Definition(*db.FindTable("其他"));
    target_page = MapPages(db.File(), target.owned_map).front();
    other_page = MapPages(db.File(), other.owned_map).front();
    // front() needs a page in the map, so the 300-character memos must be stored outside their
    // rows.
    lval_page = MapPages(db.File(), target.columns[1].lv_owned_map).front();
  }
  // The returned lambda copies map, page and value, since these parameters are gone by the time
  // the case runs.
  auto map_set = [&](uint32_t map, uint32_t page, bool on) {
    return [=](PageFile& f) { MapSet(f, map, page, on); };
  };
  auto poke32 = [&](uint32_t page, uint32_t off, uint32_t value) {
    return [=](PageFile& f) { Put32(f.MutablePage(page) + off, value); };
  };
  struct Case {
    const char* what;
    std::function<void(PageFile&)> damage;
    const char* expect;
  } cases[] = {
      {"another table's page in the page map", map_set(target.owned_map, other_page, true),
       "not a data page of definition"},
      {"a long-value page in the page map", map_set(target.owned_map, lval_page, true), "not a data page"},
      {"a data page naming another table", poke32(target_page, 4, other.tdef_page), "not a data page"},
      {"the free-space map listing a foreign page", map_set(target.free_map, other_page, true), "free-space map"},
      {"a data page in a long-value map", map_set(target.columns[1].lv_owned_map, target_page, true),
       "is not a long-value page"},
      {"an index page naming another table", poke32(target.real_indexes[0].root_page, 4, other.tdef_page),
       "names another table"},
      {"an index page missing from its map", map_set(target.real_indexes[0].owned_map, target.real_indexes[0].root_page, false),
       "missing from the index's map"},
      {"a data page marked free", map_set(MakeRowPointer(1, 0), target_page, true), "marked free"},
      {"a page map of an unknown type", [&](PageFile& f) {
         RowSpan r = GetRow(f, target.owned_map);
         // The first byte of a map row is its type, so this leaves the bitmap behind it unchanged.
         f.MutablePage(r.page)[r.start] = 9;
       }, "unknown usage map type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir + "/damaged.mdb";
    WriteFile(path, good);
    {
      // The damage goes in through PageFile, below the checks of Database, and the scope closes
      // the file before it is read back and reopened.
      PageFile f(path, true);
      c.damage(f);
      f.Flush();
    }
    // Taken after the damage, since a refused write must leave the damaged file as it is, neither
    // changed further nor repaired.
    const std::vector<uint8_t> damaged = ReadFile(path);
    Database db(path, true);
    // Both operations use one Database, so the refused append must also leave it able to report
    // the same damage for the delete.
    for (int op = 0; op < 2; ++op) {
      try {
        if (op == 0) db.Append("目标", {Value::Text("新"), Value::Text(std::string(300, 'n')), Value::Int(99)});
        else db.DeleteAllRows("目标");
        db.Flush();
        ADD_FAILURE() << (op ? "delete" : "append") << " went ahead";
      } catch (const Error& e) {
        EXPECT_EQ(e.Code(), kErrCorrupt);
        EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
      }
    }
    db.Flush();
    EXPECT_EQ(ReadFile(path), damaged);
  }
}

TEST(Hostile, BoundedMutationRun) {
  std::vector<std::vector<uint8_t>> seeds{SmallTemplate()};
  std::string dir = FixtureDir();
  // Without the fixtures the run still goes ahead on the template alone.
  if (!dir.empty())
    for (const char* f : {"delTestV2000.mdb", "indexTestV2000.mdb", "overflowTestV2000.mdb"})
      seeds.push_back(ReadFile(dir + "/" + f));
  // JET_FUZZ_SEED and JET_FUZZ_ROUNDS allow other and longer runs by hand;
  // the run is a fixed number of rounds, never a time budget.
  const char* seed_env = std::getenv("JET_FUZZ_SEED");
  const char* rounds_env = std::getenv("JET_FUZZ_ROUNDS");
  // The default seed is fixed, so a failure can be reproduced by running the test again.
  std::mt19937 rng(seed_env ? uint32_t(std::strtoul(seed_env, nullptr, 10)) : 20151u);
#ifdef JET_SMALL_VOLUME
  long rounds = 120;  // sanitized builds
#else
  long rounds = 400;
#endif
  // Text that is not a number gives 0 from strtol, so it keeps the default, as do zero and
  // negative values.
  if (rounds_env && std::strtol(rounds_env, nullptr, 10) > 0) rounds = std::strtol(rounds_env, nullptr, 10);
  for (long run = 0; run < rounds; ++run) {
    std::vector<uint8_t> img = seeds[rng() % seeds.size()];
    int edits = 1 + int(rng() % 12);
    for (int e = 0; e < edits; ++e) {
      size_t page = rng() % (img.size() / kPageSize);
      size_t base = page * kPageSize;
      switch (rng() % 5) {
        case 0: img[base + rng() % kPageSize] = uint8_t(rng()); break;                      // any byte
        case 1: img[base + rng() % 64] = uint8_t(rng()); break;                             // page header
        // Offsets go up to 4199, a little past the 4096-byte page, so both misplaced and
        // impossible row starts come up.
        case 2: Put16(&img[base + 14 + 2 * (rng() % 16)], uint32_t(rng() % 4200)); break;   // row offsets
        // Leaving out the last four positions keeps the write inside the page. The value runs up
        // to two past the page count: with 10 pages it is 0 to 12. Half the time it is shifted by
        // eight bits, which gives it the form of a row pointer to row 0.
        case 3: Put32(&img[base + rng() % (kPageSize - 4)], uint32_t(rng() % (img.size() / kPageSize + 3)) << (rng() % 2 ? 8 : 0)); break;
        case 4: img[base] = uint8_t(rng() % 7); break;                                      // page type
      }
    }
    // About one run in sixteen cuts the file at a page boundary. At least one page stays, and the
    // cut comes after the edits, which rely on the full size.
    if (rng() % 16 == 0) img.resize(kPageSize * (1 + rng() % (img.size() / kPageSize)));
    ASSERT_EQ(JetFuzzOneInput(img.data(), img.size()), 0);
  }
}

}  // namespace
}  // namespace jet::test
