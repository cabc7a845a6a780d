// The memory pages are held in: huge-page mappings handed out again, and
// file images laid out over several of them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "jet/bytes.h"
#include "jet/data_page.h"
#include "jet/database.h"
#include "jet/jet_error.h"
#include "jet/huge_pages.h"
#include "jet/page_file.h"
#include "template_builder.h"
#include "test_util.h"

namespace jet::test {
namespace {

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// Memory comes zeroed and aligned whether it is new or given back before.
TEST(PageMemory, MappingsComeZeroedAndAlignedWhenReused) {
  for (size_t bytes : {size_t(1), kHugePage, kHugePage + 1, 3 * kHugePage}) {
    SCOPED_TRACE(bytes);
    for (int round = 0; round < 3; ++round) {
      auto* p = static_cast<uint8_t*>(MapHugePages(bytes));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kHugePage, 0u);
      const size_t whole = (bytes + kHugePage - 1) / kHugePage * kHugePage;
      EXPECT_TRUE(AllZero(p, whole));
      std::memset(p, 0xA5, whole);
      UnmapHugePages(p, bytes);
    }
  }
  // Many at once, then all given back and taken again.
  std::vector<uint8_t*> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(static_cast<uint8_t*>(MapHugePages(kHugePage)));
    std::memset(held.back(), i + 1, kHugePage);
  }
  for (uint8_t* p : held) UnmapHugePages(p, kHugePage);
  for (uint8_t*& p : held) {
    p = static_cast<uint8_t*>(MapHugePages(kHugePage));
    EXPECT_TRUE(AllZero(p, kHugePage));
  }
  for (uint8_t* p : held) UnmapHugePages(p, kHugePage);
  // Vectors growing through the allocator keep their contents.
  std::vector<uint32_t, HugePageAllocator<uint32_t>> v;
  for (uint32_t i = 0; i < 3 * kHugePage / sizeof(uint32_t); ++i) {
    ReserveMore(v, 1);
    v.push_back(i * 2654435761u);
  }
  for (uint32_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], i * 2654435761u) << i;
}

// A file of several huge pages, read from disk and from an image in memory
// (both laid out over several slabs), has every page as in the file, and
// pages appended after it start zeroed.
TEST(PageMemory, LargeFileImagesHoldEveryPage) {
  std::string path = ScratchDir("page_memory") + "/big.mdb";
  TemplateDesc desc;
  TableDesc t;
  t.name = "大表";
  t.columns = {MakeColumn("编号", kTypeLong), MakeColumn("甲", kTypeText, 120), MakeColumn("乙", kTypeText, 120)};
  t.columns[0].autonumber = true;
  t.indexes = {{"PrimaryKey", {"编号"}, true, true, false}};
  desc.tables.push_back(t);
  BuildTemplate(path, desc);
  {
    Database db(path, true);
    std::string text;
    for (int i = 0; i < 50; ++i) text += "汉字";
    for (int i = 0; i < 15000; ++i)
      db.Append("大表", {Value::Null(), Value::Text(text + std::to_string(i)), Value::Text(std::to_string(i) + text)});
    db.Flush();
  }
  // Not a whole number of huge pages, so that the last slab is partly used.
  const std::vector<uint8_t> bytes = ReadFile(path);
  ASSERT_GT(bytes.size(), 2 * kHugePage);
  ASSERT_NE(bytes.size() % kHugePage, 0u);
  PageFile from_disk(path, true);
  PageFile from_image(bytes);
  ASSERT_EQ(from_disk.PageCount(), bytes.size() / kPageSize);
  ASSERT_EQ(from_image.PageCount(), bytes.size() / kPageSize);
  for (uint32_t n = 0; n < from_disk.PageCount(); ++n) {
    ASSERT_EQ(std::memcmp(from_disk.Page(n), bytes.data() + size_t(n) * kPageSize, kPageSize), 0) << n;
    ASSERT_EQ(std::memcmp(from_image.Page(n), bytes.data() + size_t(n) * kPageSize, kPageSize), 0) << n;
  }
  for (int i = 0; i < 600; ++i) {  // past one slab of appended pages
    uint32_t n = from_disk.AllocatePage();
    ASSERT_TRUE(AllZero(from_disk.Page(n), kPageSize)) << n;
    std::memset(from_disk.MutablePage(n), 0x5A, kPageSize);
  }
  from_disk.Discard();
  EXPECT_EQ(from_disk.PageCount(), bytes.size() / kPageSize);
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(AllZero(from_disk.Page(from_disk.AllocatePage()), kPageSize)) << i;
}

// Rows appended one below the other fill a page to its last byte, each
// readable where it was put; a row past the room, or a page whose count or
// last row is damaged, is refused with the page left as it was.
TEST(PageMemory, RowsAppendedFillAPageAndNoMore) {
  std::string path = ScratchDir("page_memory") + "/rows.mdb";
  TemplateDesc desc;
  TableDesc t;
  t.name = "t";
  t.columns = {MakeColumn("a", kTypeLong)};
  desc.tables.push_back(t);
  BuildTemplate(path, desc);
  PageFile file(path, true);
  for (uint32_t size : {1u, 7u, 100u, 1000u, kPageSize - kDataHeader - 2}) {
    SCOPED_TRACE(size);
    const uint32_t page = file.AllocatePage();
    InitDataPage(file, page, 2);
    std::vector<uint8_t> row(size);
    uint32_t added = 0;
    while (RoomOnPage(file, page, size)) {
      for (uint32_t k = 0; k < size; ++k) row[k] = uint8_t(added * 31 + k);
      ASSERT_EQ(AddRow(file, page, row.data(), size), added);
      ++added;
    }
    ASSERT_GT(added, 0u);
    if (added < kMaxRowsPerPage) {
      EXPECT_LT(Get16(file.Page(page) + 2), size + 2) << "free space left unused";
    }
    const std::vector<uint8_t> before(file.Page(page), file.Page(page) + kPageSize);
    EXPECT_THROW(AddRow(file, page, row.data(), size), Error);
    EXPECT_EQ(std::memcmp(before.data(), file.Page(page), kPageSize), 0);
    ASSERT_EQ(CheckDataPage(file, page), added);
    const std::vector<RowSpan> rows = PageRows(file, page);
    for (uint32_t r = 0; r < added; ++r) {
      ASSERT_EQ(rows[r].end - rows[r].start, size) << r;
      for (uint32_t k = 0; k < size; ++k) ASSERT_EQ(file.Page(page)[rows[r].start + k], uint8_t(r * 31 + k)) << r;
    }
  }
  // Damage: a count past the offset table, a last row inside the table.
  const uint32_t page = file.AllocatePage();
  InitDataPage(file, page, 2);
  const uint8_t one = 1;
  AddRow(file, page, &one, 1);
  AddRow(file, page, &one, 1);
  Put16(file.MutablePage(page) + 12, 5000);
  EXPECT_THROW(RoomOnPage(file, page, 1), Error);
  EXPECT_THROW(AddRow(file, page, &one, 1), Error);
  Put16(file.MutablePage(page) + 12, 2);
  Put16(file.MutablePage(page) + kDataHeader + 2, kDataHeader);
  EXPECT_THROW(RoomOnPage(file, page, 1), Error);
  EXPECT_THROW(AddRow(file, page, &one, 1), Error);
}

// A flush writes the pages changed since the last one and no other, in runs
// longer than one write, plain or encoded: a page changed on disk behind the
// file's back stays as it is there unless the file changed it too.
TEST(PageMemory, FlushWritesExactlyTheChangedPages) {
  for (uint32_t key : {0u, 0x5EEDu}) {
    SCOPED_TRACE(key);
    const std::string path = ScratchDir("page_memory") + "/flush" + std::to_string(key) + ".mdb";
    TemplateDesc desc;
    TableDesc t;
    t.name = "t";
    t.columns = {MakeColumn("a", kTypeLong)};
    desc.tables.push_back(t);
    desc.db_key = key;
    BuildTemplate(path, desc);
    const uint32_t old_pages = uint32_t(ReadFile(path).size() / kPageSize);
    ASSERT_GE(old_pages, 3u);

    // Bytes put straight into the file at page n (offset 100).
    const std::vector<uint8_t> original = ReadFile(path);
    const std::vector<uint8_t> header(original.begin(), original.begin() + kPageSize);
    auto scribble = [&](uint32_t n, uint8_t value) {
      std::vector<uint8_t> bytes = ReadFile(path);
      std::memset(bytes.data() + size_t(n) * kPageSize + 100, value, 16);
      WriteFile(path, bytes);
    };
    auto scribbled = [&](uint32_t n, uint8_t value) {
      const std::vector<uint8_t> bytes = ReadFile(path);
      for (int k = 0; k < 16; ++k)
        if (bytes[size_t(n) * kPageSize + 100 + k] != value) return false;
      return true;
    };

    PageFile file(path, true);
    std::vector<uint32_t> added;
    for (int i = 0; i < 700; ++i) {  // several runs of one write each
      const uint32_t n = file.AllocatePage();
      std::memset(file.MutablePage(n) + 200, uint8_t(n), 300);
      added.push_back(n);
    }
    file.MutablePage(old_pages - 1)[3000] ^= 0xFF;
    const std::vector<uint8_t> last_old(file.Page(old_pages - 1), file.Page(old_pages - 1) + kPageSize);
    scribble(0, 0xA5);  // the header page, never changed here
    file.Flush();
    EXPECT_FALSE(file.Dirty());
    EXPECT_TRUE(scribbled(0, 0xA5)) << "an unchanged page was written";
    {
      std::vector<uint8_t> bytes = ReadFile(path);
      std::memcpy(bytes.data(), header.data(), kPageSize);
      WriteFile(path, bytes);
    }
    {
      PageFile back(path, false);
      ASSERT_EQ(back.PageCount(), file.PageCount());
      EXPECT_EQ(std::memcmp(back.Page(old_pages - 1), last_old.data(), kPageSize), 0);
      for (uint32_t n : added) ASSERT_EQ(std::memcmp(back.Page(n), file.Page(n), kPageSize), 0) << n;
    }

    // One appended page changed later: only it goes out again.
    const uint32_t changed = added[400], kept = added[401];
    scribble(kept, 0x3C);
    file.MutablePage(changed)[50] = 0x77;
    file.Flush();
    EXPECT_TRUE(scribbled(kept, 0x3C)) << "an unchanged appended page was written";
    PageFile back(path, false);
    EXPECT_EQ(back.Page(changed)[50], 0x77);
    EXPECT_EQ(std::memcmp(back.Page(changed), file.Page(changed), kPageSize), 0);
    file.Flush();  // nothing changed: nothing written
    EXPECT_TRUE(scribbled(kept, 0x3C));
  }
}

}  // namespace
}  // namespace jet::test

