// Index pages: the four entry encodings to the byte, capacities, and the
// page cache's fetch, eviction, free chain and runs of writes.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "engine/library/scramble.h"
#include "index_test_support.h"

namespace index_tests {
namespace {

struct PageImage {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(4096, 0);
};

std::unique_ptr<TPage> MakePage(std::uint16_t ks, bool unique, std::uint8_t compression,
                                std::uint8_t type = ptRootLeaf, bool noKeyCounts = false) {
  auto page = std::make_unique<TPage>(nullptr);
  page->SetAttributes(1, ks, false, unique, noKeyCounts, compression);
  page->SetPageType(type);
  return page;
}

void Add(TPage& page, std::vector<std::uint8_t> key, std::uint32_t value, std::uint32_t count = 1) {
  int pos = page.EntryCount;
  page.InsertEntryAt(key.data(), pos);
  page.SetEntryValue(pos, value);
  page.SetEntryKeyCount(pos, count);
  page.UpdateCompression();
}

std::vector<std::uint8_t> Area(TPage& page) {
  std::vector<std::uint8_t> image(4096);
  page.WriteToBuffer(image.data());
  return image;
}

std::vector<std::uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> v;
  for (int b : list) v.push_back(static_cast<std::uint8_t>(b));
  return v;
}

void ExpectRoundTrip(TPage& page) {
  auto image = Area(page);
  TPage back(nullptr);
  back.SetAttributes(page.Slot, page.KeySize, false, page.Unique, page.NoKeyCounts, page.Compression);
  back.ReadFromBuffer(image.data(), false);
  ASSERT_EQ(back.EntryCount, page.EntryCount);
  EXPECT_EQ(back.UsedBytes, page.UsedBytes);
  for (int i = 1; i <= page.EntryCount; ++i) {
    EXPECT_EQ(std::memcmp(back.GetEntryKey(i), page.GetEntryKey(i), page.KeySize), 0) << "entry " << i;
    EXPECT_EQ(back.GetEntryValue(i), page.GetEntryValue(i));
    EXPECT_EQ(back.GetEntryKeyCount(i), page.GetEntryKeyCount(i));
  }
}

TEST(IndexPageEncodingTest, DupByteLeafMatchesTheWorkedExample) {
  auto pageOwned = MakePage(4, true, kcDupByte);
  TPage& page = *pageOwned;
  Add(page, Bytes({0x41, 0x42, 0x43, 0x44}), 7);
  Add(page, Bytes({0x41, 0x42, 0x45, 0x46}), 8);
  auto image = Area(page);
  EXPECT_EQ(page.UsedBytes, 16);
  const auto expected = Bytes({3, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0x00, 0x41, 0x42, 0x43, 0x44, 7, 0,
                               0, 0, 0x02, 0x45, 0x46, 8, 0, 0, 0});
  EXPECT_EQ(std::vector<std::uint8_t>(image.begin(), image.begin() + expected.size()), expected);
  EXPECT_TRUE(std::all_of(image.begin() + expected.size(), image.end(), [](auto b) { return b == 0; }));
  ExpectRoundTrip(page);
}

TEST(IndexPageEncodingTest, TrailByteUniqueDropsTrailingZeros) {
  auto pageOwned = MakePage(4, true, kcTrailByte);
  TPage& page = *pageOwned;
  Add(page, Bytes({0x41, 0, 0, 0}), 9);
  auto image = Area(page);
  EXPECT_EQ(std::vector<std::uint8_t>(image.begin() + 13, image.begin() + 19), Bytes({3, 0x41, 9, 0, 0, 0}));
  ExpectRoundTrip(page);
}

TEST(IndexPageEncodingTest, TrailByteNonUniqueKeepsTheRecordId) {
  auto pageOwned = MakePage(6, false, kcTrailByte);
  TPage& page = *pageOwned;
  Add(page, Bytes({0x41, 0, 0, 0, 0, 0}), 5);  // record id 0 0 0 0 stays whole
  auto image = Area(page);
  EXPECT_EQ(std::vector<std::uint8_t>(image.begin() + 13, image.begin() + 23),
            Bytes({1, 0x41, 0, 0, 0, 0, 5, 0, 0, 0}));
  ExpectRoundTrip(page);
}

TEST(IndexPageEncodingTest, FullNonUniqueKeepsTheLastFourBytesWhole) {
  auto pageOwned = MakePage(6, false, kcFull);
  TPage& page = *pageOwned;
  Add(page, Bytes({0x10, 0x20, 0x30, 0, 0, 1}), 1);
  Add(page, Bytes({0x10, 0x20, 0, 0, 0, 0}), 2);
  auto image = Area(page);
  // Entry 1: p 0, t 0 (ks - p - 4 = 2 bytes 10 20 have no zeros), bytes 10 20,
  // last four 30 00 00 01.  Entry 2: p 2, ks - p = 4 < 5, so t = 0 and the
  // four bytes after the prefix stay whole.
  const auto expected = Bytes({0, 0, 0x10, 0x20, 0x30, 0, 0, 1, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 2, 0, 0, 0});
  EXPECT_EQ(std::vector<std::uint8_t>(image.begin() + 13, image.begin() + 13 + expected.size()), expected);
  EXPECT_EQ(page.UsedBytes, expected.size());
  ExpectRoundTrip(page);
}

TEST(IndexPageEncodingTest, NodesAndPlainLeavesAndCapacities) {
  struct Case {
    std::uint8_t type;
    bool noKeyCounts;
    int capacity;
  };
  for (const Case& c : {Case{ptNode, false, 226}, Case{ptNode, true, 291}, Case{ptLeaf, false, 291}}) {
    auto pageOwned = MakePage(10, true, kcNone, c.type, c.noKeyCounts);
  TPage& page = *pageOwned;
    EXPECT_EQ(page.GetCapacity(), c.capacity);
    for (int i = 0; i < c.capacity; ++i) {
      std::vector<std::uint8_t> key(10, 0);
      key[8] = static_cast<std::uint8_t>(i >> 8);
      key[9] = static_cast<std::uint8_t>(i);
      Add(page, key, static_cast<std::uint32_t>(1000 + i), static_cast<std::uint32_t>(i + 1));
    }
    EXPECT_FALSE(page.IsOverfull());
    ExpectRoundTrip(page);
    if (!c.noKeyCounts && c.type == ptNode) {
      EXPECT_EQ(page.GetTotalKeys(), static_cast<std::uint32_t>(226 * 227 / 2));
      EXPECT_EQ(page.CountKeysBefore(3), 3u);
    }
    std::vector<std::uint8_t> key(10, 0xFF);
    Add(page, key, 1, 1);
    EXPECT_TRUE(page.IsOverfull());
  }
}

// The entries of nodes and plain leaves are laid one after the other, each
// key, value and (a node's with counts) key count as they are kept; key
// sizes of each length class of the copy, keys from a hash of the position,
// written to the byte and read back.
TEST(IndexPageEncodingTest, FixedSizeEntriesOfEveryLengthAreLaidAsTheyAreKept) {
  struct Layout {
    std::uint8_t type;
    bool noKeyCounts;
    int extra;  // bytes after the key
  };
  for (const int ks : {1, 3, 4, 5, 12, 13, 20, 28, 29, 60}) {
    for (const Layout& l : {Layout{ptLeaf, false, 4}, Layout{ptNode, false, 8}, Layout{ptNode, true, 4}}) {
      SCOPED_TRACE("key size " + std::to_string(ks) + ", type " + std::to_string(l.type) +
                   (l.noKeyCounts ? ", no key counts" : ""));
      auto owned = MakePage(static_cast<std::uint16_t>(ks), true, kcNone, l.type, l.noKeyCounts);
      TPage& page = *owned;
      const int size = ks + l.extra;
      const int count = std::min(page.GetCapacity(), 40);
      std::vector<std::uint8_t> expected(4096, 0);
      expected[0] = l.type;
      expected[1] = static_cast<std::uint8_t>(count);
      for (int i = 0; i < count; ++i) {
        std::vector<std::uint8_t> key(static_cast<std::size_t>(ks));
        for (int b = 0; b < ks; ++b) key[b] = static_cast<std::uint8_t>((i * 2654435761u + b * 40503u) >> 11);
        // Ascending keys: the position leads.
        key[0] = static_cast<std::uint8_t>(i);
        const std::uint32_t value = 0x01020304u * static_cast<std::uint32_t>(i + 1) ^ 0xA5A5A5A5u;
        const std::uint32_t keys = static_cast<std::uint32_t>(i * 977 + 3);
        Add(page, key, value, keys);
        std::uint8_t* at = expected.data() + kIndexPageHeaderSize + i * size;
        std::memcpy(at, key.data(), key.size());
        for (int b = 0; b < 4; ++b) at[ks + b] = static_cast<std::uint8_t>(value >> (8 * b));
        if (l.extra == 8)
          for (int b = 0; b < 4; ++b) at[ks + 4 + b] = static_cast<std::uint8_t>(keys >> (8 * b));
      }
      EXPECT_EQ(Area(page), expected);
      ExpectRoundTrip(page);
    }
  }
}

// A page read from an image holds its entries and nothing after them: room
// taken up later (the count raised, entries inserted) reads as empty entries,
// also once the page object has held more entries than the image has.
TEST(IndexPageDecodeTest, RoomAfterTheDecodedEntriesIsEmpty) {
  struct Case {
    std::uint8_t type;
    std::uint8_t compression;
    int entries;  // in the image read
  };
  for (const Case& c : {Case{ptLeaf, kcNone, 2}, Case{ptNode, kcNone, 3}, Case{ptLeaf, kcNone, 250},
                        Case{ptLeaf, kcFull, 2}, Case{ptLeaf, kcDupByte, 3}, Case{ptLeaf, kcTrailByte, 4}}) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " compression " << int(c.compression)
                                    << " entries " << c.entries);
    auto source = MakePage(10, true, c.compression, c.type);
    for (int i = 0; i < c.entries; ++i) {
      std::vector<std::uint8_t> key(10, 0x5A);
      key[9] = static_cast<std::uint8_t>(i + 1);
      Add(*source, key, static_cast<std::uint32_t>(700 + i), 2);
    }
    auto image = Area(*source);
    // Read into a new page, into one that held a full page and was cleared,
    // and into one that held it and was emptied for a read over its
    // entries (as the cache's reads do).
    for (int use : {0, 1, 2}) {
      const bool reused = use != 0;
      TPage back(nullptr);
      back.SetAttributes(1, 10, false, true, false, c.compression);
      if (reused) {
        // The object held a full page before.
        auto full = MakePage(10, true, kcNone, ptLeaf);
        for (int i = 0; i < 291; ++i) Add(*full, std::vector<std::uint8_t>(10, 0xEE), 0xEEEEEEEE);
        auto fullImage = Area(*full);
        back.SetAttributes(1, 10, false, true, false, kcNone);
        back.ReadFromBuffer(fullImage.data(), false);
        ASSERT_EQ(back.EntryCount, 291);
        back.Clear(use == 2);
        back.SetAttributes(1, 10, false, true, false, c.compression);
      }
      back.ReadFromBuffer(image.data(), false);
      ASSERT_EQ(back.EntryCount, c.entries);
      const int grown = c.entries + 40;
      back.SetEntryCount(grown);
      for (int i = 1; i <= grown; ++i) {
        std::vector<std::uint8_t> want(10, 0);
        if (i <= c.entries) {
          want.assign(10, 0x5A);
          want[9] = static_cast<std::uint8_t>(i);
        }
        EXPECT_EQ(std::vector<std::uint8_t>(back.GetEntryKey(i), back.GetEntryKey(i) + 10), want)
            << "entry " << i << (reused ? " (reused)" : "");
        EXPECT_EQ(back.GetEntryValue(i), i <= c.entries ? static_cast<std::uint32_t>(700 + i - 1) : 0u)
            << "entry " << i;
      }
    }
  }
}

TEST(IndexPageDecodeTest, CompressedLeavesOfEveryKeySizeDecodeToWhatWasEncoded) {
  // Keys from a hash of the entry: runs sharing prefixes of every length,
  // trailing zeros of every length, record numbers in the last four bytes
  // of a key that is not unique.  Each page is decoded into a new page and
  // into one that held other entries and was emptied for a read over them:
  // every byte of every entry is the same either way.
  struct Case {
    std::uint8_t compression;
    bool unique;
  };
  std::uint64_t h = 0x243F6A8885A308D3ULL;
  const auto next = [&h] {
    h ^= h >> 31;
    h *= 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
    return h;
  };
  for (const Case& c : {Case{kcDupByte, true}, Case{kcDupByte, false}, Case{kcTrailByte, true},
                        Case{kcTrailByte, false}, Case{kcFull, true}, Case{kcFull, false}}) {
    for (int ks : {2, 3, 4, 5, 6, 7, 8, 9, 12, 15, 16, 17, 24, 31, 32, 33, 40, 64}) {
      if (!c.unique && ks < 5) continue;
      SCOPED_TRACE(testing::Message() << "compression " << int(c.compression) << (c.unique ? " unique" : "")
                                      << " key size " << ks);
      auto page = MakePage(static_cast<std::uint16_t>(ks), c.unique, c.compression, ptLeaf);
      const int count = kIndexEntryAreaSize / (ks + 7);
      std::vector<std::uint8_t> key(static_cast<std::size_t>(ks), 0);
      for (int i = 0; i < count; ++i) {
        const std::uint64_t r = next();
        const int bytes = c.unique ? ks : ks - 4;
        const int keep = static_cast<int>(r % static_cast<std::uint64_t>(bytes + 1));  // shared with the last
        const int zeros = static_cast<int>((r >> 8) % static_cast<std::uint64_t>(bytes - keep + 1));
        for (int b = keep; b < bytes; ++b)
          key[static_cast<std::size_t>(b)] = b >= bytes - zeros ? 0 : static_cast<std::uint8_t>(next() | 1);
        if (!c.unique)
          for (int b = 0; b < 4; ++b) key[static_cast<std::size_t>(ks - 4 + b)] = static_cast<std::uint8_t>(r >> (16 + 8 * b));
        Add(*page, key, static_cast<std::uint32_t>(r >> 32));
      }
      ASSERT_FALSE(page->IsOverfull());
      ExpectRoundTrip(*page);
      auto image = Area(*page);
      TPage fresh(nullptr);
      fresh.SetAttributes(1, static_cast<std::uint16_t>(ks), false, c.unique, false, c.compression);
      fresh.ReadFromBuffer(image.data(), false);
      TPage reused(nullptr);
      auto other = MakePage(static_cast<std::uint16_t>(ks), true, kcNone, ptLeaf);
      for (int i = 0; i < kIndexEntryAreaSize / (ks + 4); ++i)
        Add(*other, std::vector<std::uint8_t>(static_cast<std::size_t>(ks), 0xEE), 0xEEEEEEEE);
      auto otherImage = Area(*other);
      reused.SetAttributes(1, static_cast<std::uint16_t>(ks), false, true, false, kcNone);
      reused.ReadFromBuffer(otherImage.data(), false);
      reused.Clear(true);
      reused.SetAttributes(1, static_cast<std::uint16_t>(ks), false, c.unique, false, c.compression);
      reused.ReadFromBuffer(image.data(), false);
      ASSERT_EQ(fresh.EntryCount, count);
      ASSERT_EQ(reused.EntryCount, count);
      EXPECT_EQ(reused.UsedBytes, fresh.UsedBytes);
      const std::size_t stride = static_cast<std::size_t>(fresh.Stride());
      EXPECT_EQ(std::memcmp(reused.GetData(), fresh.GetData(), stride * static_cast<std::size_t>(count)), 0);
      // Past the entries the room reads empty.
      reused.SetEntryCount(count + 8);
      for (int i = count + 1; i <= count + 8; ++i) {
        EXPECT_EQ(std::vector<std::uint8_t>(reused.GetEntryKey(i), reused.GetEntryKey(i) + ks),
                  std::vector<std::uint8_t>(static_cast<std::size_t>(ks), 0))
            << "entry " << i;
        EXPECT_EQ(reused.GetEntryValue(i), 0u) << "entry " << i;
      }
    }
  }
}

TEST(IndexPageEncodingTest, EncryptedPagesAreScrambled) {
  TPlainIndexFileOwner owner;
  owner.encrypted = true;
  owner.remote = true;  // no caches needed for a bare page
  TIndexFile file(&owner);
  TPage page(&file);
  page.SetAttributes(1, 4, false, true, false, kcNone);
  page.SetPageType(ptRootLeaf);
  Add(page, Bytes({1, 2, 3, 4}), 5);
  std::vector<std::uint8_t> image(4096);
  page.WriteToBuffer(image.data());
  std::vector<std::uint8_t> plain = image;
  UnscrambleBuffer(plain.data(), 4096, kTableScrambleSeed1, kTableScrambleSeed2);
  EXPECT_EQ(plain[0], ptRootLeaf);
  EXPECT_EQ(plain[13], 1);
  TPage back(&file);
  back.SetAttributes(1, 4, false, true, false, kcNone);
  back.ReadFromBuffer(image.data(), false);
  EXPECT_EQ(back.GetEntryValue(1), 5u);
}

TEST(IndexPageDecodeTest, DamagedImagesRaiseCorruption) {
  struct Case {
    const char* what;
    std::uint16_t ks;
    bool unique;
    std::uint8_t compression;
    std::vector<std::uint8_t> header;  // first bytes of the image
  };
  const Case cases[] = {
      {"unknown page type", 4, true, kcNone, Bytes({9, 1, 0})},
      {"too many plain entries", 4, true, kcNone, Bytes({2, 0x00, 0x02})},
      {"too many node entries", 10, true, kcNone, Bytes({1, 227, 0})},
      {"prefix longer than the key", 4, true, kcDupByte,
       Bytes({2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 18, 0, 0, 'A', 'B', 'C', 'D', 1, 0, 0, 0, 5})},
      {"trail longer than the key", 6, false, kcTrailByte, Bytes({2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 3})},
      {"entries past the area", 4, true, kcDupByte, Bytes({2, 0x20, 0x03})},
      {"used bytes beyond the area", 4, true, kcFull, Bytes({2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF5, 0x0F})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> image(4096, 0);
    std::copy(c.header.begin(), c.header.end(), image.begin());
    if (std::string(c.what) == "entries past the area")
      std::fill(image.begin() + 13, image.end(), 0);  // every entry is 9 bytes: 800 of them do not fit
    TPage page(nullptr);
    page.SetAttributes(1, c.ks, false, c.unique, false, c.compression);
    EXPECT_EQ(RaisedCode([&] { page.ReadFromBuffer(image.data(), false); }), KORVAX_INDEXCORRUPT);
    EXPECT_EQ(page.EntryCount, 0);
  }
  TPage page(nullptr);
  EXPECT_EQ(RaisedCode([&] { page.SetAttributes(1, kMaxIndexKeySize + 1, false, true, false, 0); }),
            KORVAX_INDEXCORRUPT);
  EXPECT_EQ(RaisedCode([&] { page.SetAttributes(1, 8, false, true, false, 4); }), KORVAX_INDEXCORRUPT);
  // A binary search on an empty page is a corrupt tree.
  TByteOrderCursor cursor;
  int pos = 0;
  std::uint8_t key[4] = {};
  page.SetAttributes(1, 4, false, true, false, 0);
  EXPECT_EQ(RaisedCode([&] { page.FindKey(cursor, key, pos); }), KORVAX_INDEXCORRUPT);
  EXPECT_EQ(RaisedCode([&] { page.CountConsecutiveRecords(5, 1, 1); }), KORVAX_INDEXCORRUPT);
}

TEST(IndexPageDecodeTest, FirstEntryIsDecodedWithoutAPrefixWhateverItsByte) {
  // Another writer may leave anything in the first entry's p byte; it is
  // never used, so the keys read back as they were written.
  struct Case {
    const char* what;
    std::uint8_t compression;
    bool unique;
    std::uint8_t storedP;
  };
  const Case cases[] = {{"DUPBYTE, p 2", kcDupByte, true, 2},
                        {"DUPBYTE, p 255", kcDupByte, true, 255},
                        {"FULL unique, p 3", kcFull, true, 3},
                        {"FULL not unique, p 7", kcFull, false, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = MakePage(8, c.unique, c.compression);
    Add(*page, Bytes({'A', 'B', 'C', 'D', 'E', 0, 0, 1}), 1);
    Add(*page, Bytes({'A', 'B', 'C', 'X', 0, 0, 0, 2}), 2);
    Add(*page, Bytes({'A', 'C', 0, 0, 0, 0, 0, 3}), 3);
    auto image = Area(*page);
    ASSERT_EQ(image[13], 0);
    image[13] = c.storedP;
    TPage back(nullptr);
    back.SetAttributes(1, 8, false, c.unique, false, c.compression);
    back.ReadFromBuffer(image.data(), false);
    ASSERT_EQ(back.EntryCount, 3);
    EXPECT_EQ(back.UsedBytes, page->UsedBytes);
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(std::memcmp(back.GetEntryKey(i), page->GetEntryKey(i), 8), 0) << "entry " << i;
      EXPECT_EQ(back.GetEntryValue(i), static_cast<std::uint32_t>(i));
    }
    // Written again, the byte is 0.
    EXPECT_EQ(Area(back)[13], 0);
  }
}

TEST(IndexPageSearchTest, PositionsFollowTheirRules) {
  auto leafOwned = MakePage(1, true, kcNone);
  TPage& leaf = *leafOwned;
  for (int k : {10, 20, 30}) Add(leaf, Bytes({k}), static_cast<std::uint32_t>(k));
  TByteOrderCursor c;
  struct Case {
    int key;
    int find, insert, del, nearest, rangeStart, rangeEnd;
  };
  const Case cases[] = {
      {5, 1, 0, 1, 1, 1, 1}, {10, 1, 1, 1, 1, 1, 1}, {15, 1, 1, 1, 2, 2, 1},
      {30, 3, 3, 3, 3, 3, 3}, {35, 3, 3, 3, 3, 3, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.key);
    const auto key = Bytes({k.key});
    int pos = -1;
    leaf.FindKey(c, key.data(), pos);
    EXPECT_EQ(pos, k.find);
    leaf.FindInsertPosition(c, key.data(), pos);
    EXPECT_EQ(pos, k.insert);
    leaf.FindDeletePosition(c, key.data(), pos);
    EXPECT_EQ(pos, k.del);
    std::int32_t count = 0;
    leaf.FindKeyPosition(c, key.data(), true, pos, count);
    EXPECT_EQ(pos, k.nearest);
    EXPECT_EQ(count, k.nearest - 1);
    count = 0;
    leaf.FindRangeStart(c, count, key.data(), pos);
    EXPECT_EQ(pos, k.rangeStart);
    leaf.FindRangeEnd(c, count, key.data(), pos);
    EXPECT_EQ(pos, k.rangeEnd);
  }
  // Runs of adjacent record numbers.
  auto runOwned = MakePage(1, true, kcNone);
  TPage& run = *runOwned;
  for (int k : {1, 2, 3, 4}) Add(run, Bytes({k}), static_cast<std::uint32_t>(k == 4 ? 9 : k + 10));
  EXPECT_EQ(run.CountConsecutiveRecords(10, 1, 1), 3);
  EXPECT_EQ(run.CountConsecutiveRecords(2, 1, 1), 2);
  EXPECT_EQ(run.CountConsecutiveRecords(10, -1, 3), 3);
}

// The lower bound of a descent that wants no count lands on the entry the
// counting one picks, on leaves and on nodes (whose entries carry key counts
// of their own), for keys below, on, between and above entries that do not
// follow their insertion order.
TEST(IndexPageSearchTest, LowerBoundWithoutACountIsTheRangeStart) {
  TByteOrderCursor c;
  for (std::uint8_t type : {ptLeaf, ptNode}) {
    for (int entries : {1, 2, 57}) {
      auto pageOwned = MakePage(2, true, kcNone, type);
      TPage& page = *pageOwned;
      // Even keys 2 .. 2 * entries, added in an order a hash of the entry gives.
      std::vector<int> keys;
      for (int i = 1; i <= entries; ++i) keys.push_back(2 * i);
      for (std::size_t i = keys.size(); i > 1; --i)
        std::swap(keys[i - 1], keys[(i * 2654435761u) % i]);
      for (int k : keys) {
        const auto key = Bytes({k >> 8, k & 0xFF});
        int pos = 0;
        if (page.EntryCount > 0) page.FindInsertPosition(c, key.data(), pos);
        page.InsertEntryAt(key.data(), pos);
        page.SetEntryValue(pos, static_cast<std::uint32_t>(k));
        page.SetEntryKeyCount(pos, static_cast<std::uint32_t>(k % 7 + 1));
      }
      for (int key = 0; key <= 2 * entries + 1; ++key) {
        SCOPED_TRACE(::testing::Message() << (type == ptNode ? "node" : "leaf") << ", " << entries
                                          << " entries, key " << key);
        const auto k = Bytes({key >> 8, key & 0xFF});
        std::int32_t count = 0;
        int counted = -1, plain = -1;
        page.FindRangeStart(c, count, k.data(), counted);
        page.FindLowerBound(c, k.data(), plain);
        EXPECT_EQ(plain, counted);
        EXPECT_EQ(static_cast<std::uint32_t>(count), page.CountKeysBefore(counted));
      }
    }
  }
}

// A search that tries a hinted entry first lands where the plain searches
// do, whatever the hint (right, one off, far off, out of range), for keys
// below, between, on and above the entries, on pages of one entry or many.
TEST(IndexPageSearchTest, HintedSearchFindsWhatTheSearchesFind) {
  TByteOrderCursor c;
  for (int entries : {1, 2, 3, 40}) {
    auto pageOwned = MakePage(1, true, kcNone);
    TPage& page = *pageOwned;
    for (int i = 1; i <= entries; ++i) Add(page, Bytes({i * 4}), static_cast<std::uint32_t>(i));
    for (int key = 0; key <= entries * 4 + 3; ++key) {
      const auto k = Bytes({key});
      int insert = -1, del = -1;
      page.FindInsertPosition(c, k.data(), insert);
      const bool exact = page.FindDeletePosition(c, k.data(), del);
      for (int hint = -1; hint <= entries + 2; ++hint) {
        SCOPED_TRACE(::testing::Message() << entries << " entries, key " << key << ", hint " << hint);
        int floor = -7;
        EXPECT_EQ(page.FindFloor(c, k.data(), hint, floor), exact);
        EXPECT_EQ(floor, insert);
        EXPECT_EQ(exact ? floor : std::max(floor, 1), del);
      }
    }
  }
}

// ---- Page cache ----------------------------------------------------------------

class IndexCacheTest : public IndexFileTest {
 protected:
  void SetUp() override {
    IndexFileTest::SetUp();
    CreateIndexFile(false);
    file_->AddPrimaryIndex(MakeIndexDef("", {1}, owner_, true));
    cursor_.IndexNumber = 0;
  }
  TPage* Get(std::uint32_t n) {
    TPage* p = nullptr;
    EXPECT_TRUE(file_->GetPage(cursor_, n, p, false));
    return p;
  }
  TByteOrderCursor cursor_;
};

TEST_F(IndexCacheTest, ParameterPagesOfRawDataSurviveAWriteAndAReopen) {
  struct Case {
    const char* what;
    bool encrypted;
    std::uint8_t slot;
  };
  for (const Case& c : {Case{"primary index", false, 0}, Case{"text index", false, kSysTextSlot},
                        Case{"text index, encrypted", true, kSysTextSlot}}) {
    SCOPED_TRACE(c.what);
    owner_.encrypted = c.encrypted;
    CreateIndexFile(false);
    file_->AddPrimaryIndex(MakeIndexDef("", {1}, owner_, true));
    cursor_.IndexNumber = c.slot;
    TPage* page = nullptr;
    bool retry = true;
    EXPECT_FALSE(file_->ReadParamsPage(cursor_, page, retry));
    EXPECT_FALSE(retry);
    // Two raw pages, the first one linked to the second.
    std::uint32_t numbers[2] = {};
    for (int i = 0; i < 2; ++i) {
      file_->TakeFreePage(cursor_, page);
      page->SetPageType(ptRawData);
      page->InitRawData();
      for (int b = 0; b < kIndexEntryAreaSize; ++b)
        page->GetData()[b] = static_cast<std::uint8_t>(b * 7 + i);
      numbers[i] = page->PageNumber;
      file_->ReleasePage(page);
    }
    TPage* first = Get(numbers[0]);
    first->SetNextPage(numbers[1]);
    file_->ReleasePage(first);
    file_->SetParamsPage(c.slot, numbers[0]);
    EXPECT_EQ(file_->GetParamsPage(c.slot), numbers[0]);
    Reopen();
    EXPECT_NO_THROW(file_->CheckHeader());
    EXPECT_EQ(file_->GetParamsPage(c.slot), numbers[0]);
    ASSERT_TRUE(file_->ReadParamsPage(cursor_, page, retry));
    EXPECT_FALSE(retry);
    EXPECT_EQ(int{page->PageType}, int{ptRawData});
    EXPECT_EQ(page->NextPage, numbers[1]);
    const std::uint32_t second = page->NextPage;
    for (int i = 0; i < 2; ++i) {
      bool same = true;
      for (int b = 0; b < kIndexEntryAreaSize; ++b)
        same = same && page->GetData()[b] == static_cast<std::uint8_t>(b * 7 + i);
      EXPECT_TRUE(same) << "page " << i + 1;
      file_->ReleasePage(page);
      if (i == 0) page = Get(second);
    }
  }
}

TEST_F(IndexCacheTest, PagesReadThroughAFullCacheAreTheirOwnAndWriteBackExactlyWhatTheyHold) {
  // Pages of raw bytes asked for in an order from a hash through a cache of
  // four pages: each page handed out is the page of its number holding what
  // was last put into it, however the victims and the new pages lie in the
  // list; bytes changed at the edges of the compare steps and of the page,
  // alone and in stretches, reach the file exactly at every write-back
  // (the next file opened reads them), scrambled or not.
  struct Change {
    int offset;
    int length;
  };
  const std::vector<Change> changes = {{0, 1},    {1, 1},   {63, 1},  {64, 1},   {65, 3},    {127, 2},
                                       {128, 64}, {7, 120}, {2047, 2}, {2040, 16}, {4000, 83}, {4082, 1},
                                       {0, 4083}, {3000, 1}, {1500, 700}};
  constexpr std::uint32_t kPages = 24;
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "scrambled" : "plain");
    owner_.encrypted = encrypted;
    owner_.recordCacheBytes = 4 * 8192;
    CreateIndexFile(false);
    file_->AddPrimaryIndex(MakeIndexDef("", {1}, owner_, true));
    std::vector<std::vector<std::uint8_t>> model(kPages + 1);
    for (std::uint32_t i = 1; i <= kPages; ++i) {
      TPage* page = nullptr;
      file_->TakeFreePage(cursor_, page);
      ASSERT_EQ(page->PageNumber, i);
      page->SetPageType(ptRawData);
      page->InitRawData();
      model[i].resize(kIndexEntryAreaSize);
      for (int b = 0; b < kIndexEntryAreaSize; ++b) {
        model[i][b] = static_cast<std::uint8_t>((b * 31 + i * 7) >> 2);
        page->GetData()[b] = model[i][b];
      }
      file_->ReleasePage(page);
      // Past the cache's four pages the earlier ones are written and go.
    }
    file_->FlushPages(false);
    // The file as another process reads it: each page's bytes from the
    // file itself, unscrambled where they are scrambled.
    const auto checkFile = [&](const char* when) {
      SCOPED_TRACE(when);
      const int fd = ::open(Path("T.IDX").c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      std::vector<std::uint8_t> image(kIndexPageSize);
      for (std::uint32_t n = 1; n <= kPages; ++n) {
        ASSERT_EQ(::pread(fd, image.data(), kIndexPageSize, static_cast<off_t>(n) * kIndexPageSize),
                  kIndexPageSize);
        if (encrypted) UnscrambleBuffer(image.data(), kIndexPageSize, kTableScrambleSeed1, kTableScrambleSeed2);
        EXPECT_EQ(std::memcmp(image.data() + kIndexPageHeaderSize, model[n].data(), kIndexEntryAreaSize), 0)
            << "page " << n;
      }
      ::close(fd);
    };
    checkFile("after the first write-back");
    std::uint64_t h = 0x9E3779B97F4A7C15ULL;
    for (int step = 0; step < 400; ++step) {
      h ^= h >> 29;
      h *= 0xBF58476D1CE4E5B9ULL;
      h ^= h >> 32;
      const std::uint32_t n = 1 + static_cast<std::uint32_t>(h % kPages);
      TPage* p = Get(n);
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(p->PageNumber, n);
      ASSERT_EQ(std::memcmp(p->GetData(), model[n].data(), kIndexEntryAreaSize), 0) << "step " << step;
      if (step % 3 != 2) {
        const Change& ch = changes[(h >> 40) % changes.size()];
        p->Dirty = true;
        for (int b = ch.offset; b < ch.offset + ch.length; ++b) {
          model[n][b] = static_cast<std::uint8_t>(model[n][b] + 1 + step % 5);
          p->GetData()[b] = model[n][b];
        }
      }
      file_->ReleasePage(p);
      EXPECT_LE(file_->CachedPageCount(0), file_->CacheCapacity(0));
      for (std::uint32_t m = 1; m <= kPages; ++m) {
        const TPage* cached = file_->CachedPage(0, m);
        if (cached) {
          ASSERT_EQ(cached->PageNumber, m) << "step " << step;
        }
      }
      if (step % 25 == 24) {
        file_->FlushPages(false);
        checkFile("at a write-back");
      }
    }
  }
}

TEST_F(IndexCacheTest, PageZeroAndAppending) {
  TPage* p = nullptr;
  EXPECT_EQ(RaisedCode([&] { file_->GetPage(cursor_, 0, p, false); }), KORVAX_INDEXCORRUPT);
  p = Get(1);
  EXPECT_EQ(file_->GetNextPageNumber(0), 2);
  EXPECT_EQ(p->EntryCount, 0);
  EXPECT_TRUE(p->Dirty);
  file_->ReleasePage(p);
  EXPECT_EQ(RaisedCode([&] { file_->GetPage(cursor_, 5, p, false); }), KORVAX_INDEXCORRUPT);
}

TEST_F(IndexCacheTest, EvictionAndGrowth) {
  EXPECT_EQ(file_->CacheCapacity(0), 2);
  TPage* a = Get(1);
  TPage* b = Get(2);
  // Both pinned: a third page grows the list to 6.
  TPage* c = Get(3);
  EXPECT_EQ(file_->CacheCapacity(0), 6);
  for (TPage* p : {a, b, c}) file_->ReleasePage(p);
  file_->FlushPages(false);
  file_->TrimCache();
  EXPECT_EQ(file_->CachedPageCount(0), 2);
  EXPECT_EQ(file_->CacheCapacity(0), 2);
  // Clean and unpinned: the least recently used one goes.
  TPage* x = Get(1);
  file_->ReleasePage(x);
  TPage* y = Get(2);
  file_->ReleasePage(y);
  TPage* z = Get(3);
  file_->ReleasePage(z);
  EXPECT_EQ(file_->CachedPage(0, 1), nullptr);
  EXPECT_NE(file_->CachedPage(0, 3), nullptr);
  // Both dirty with the transaction lock held: the list grows instead of writing.
  owner_.transactionLocked = true;
  Get(2)->SetPageType(ptLeaf);
  file_->ReleasePage(file_->CachedPage(0, 2));
  Get(3)->SetPageType(ptLeaf);
  file_->ReleasePage(file_->CachedPage(0, 3));
  file_->ReleasePage(Get(1));
  EXPECT_EQ(file_->CacheCapacity(0), 6);
  EXPECT_TRUE(file_->CachedPage(0, 2)->Dirty);
}

TEST_F(IndexCacheTest, RecentlyUsedPagesAreHandedOutByTheirNumber) {
  // Descents of one path and of paths beside it, as appends and lookups make
  // them: each page asked for is the cached page of that number, whether it
  // is among the most recent ones or further down the list.
  owner_.transactionLocked = true;
  for (std::uint32_t n = 1; n <= 9; ++n) file_->ReleasePage(Get(n));
  const std::vector<std::uint32_t> order = {1, 2, 3, 1, 2, 3, 4, 5, 1, 9, 8, 7, 6, 5, 9, 1, 3, 5, 7, 2, 2, 8};
  for (std::uint32_t n : order) {
    SCOPED_TRACE(n);
    TPage* p = Get(n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->PageNumber, n);
    EXPECT_EQ(p, file_->CachedPage(0, n));
    file_->ReleasePage(p);
  }
}

TEST(IndexCursorPathTest, ClearedLevelsReadZeroAtEveryDepth) {
  // A clear zeroes the levels written since the one before; every level
  // must read zero after it, however deep the last change went.
  TByteOrderCursor c;
  for (int depth : {64, 3, 1, 17, 2, 64, 5}) {
    SCOPED_TRACE(depth);
    c.ClearPathEntries();
    c.ClearPathPages();
    c.PathDepth = 1;
    for (int level = 1; level <= depth; ++level) {
      c.SetPathEntry(level + 100);
      c.SetPathPage(static_cast<std::uint32_t>(level + 200));
      if (level < depth) {
        ASSERT_TRUE(c.PathDown());
      }
    }
    c.ClearPathEntries();
    c.ClearPathPages();
    for (int level = 1; level <= kMaxIndexDepth; ++level) {
      c.PathDepth = static_cast<std::uint8_t>(level);
      SCOPED_TRACE(level);
      EXPECT_EQ(c.GetPathEntry(), 0);
      EXPECT_EQ(c.GetPathParentPage(), 0u);
    }
  }
}

TEST_F(IndexCacheTest, InATransactionTheVictimIsStillTheLeastRecentlyUsedCleanPage) {
  for (std::uint32_t n = 1; n <= 10; ++n) file_->ReleasePage(Get(n));
  file_->FlushPages(false);
  file_->TrimCache();
  owner_.transactionLocked = true;
  const auto dirty = [&](std::uint32_t n) {
    Get(n)->SetPageType(ptLeaf);
    file_->ReleasePage(file_->CachedPage(0, n));
  };
  const auto cached = [&](std::initializer_list<std::uint32_t> numbers) {
    std::vector<std::uint32_t> in;
    for (std::uint32_t n : numbers)
      if (file_->CachedPage(0, n)) in.push_back(n);
    return in;
  };
  dirty(1);
  dirty(2);
  for (std::uint32_t n : {3u, 4u, 5u, 6u}) file_->ReleasePage(Get(n));  // no victim: grows to 6
  EXPECT_EQ(file_->CacheCapacity(0), 6);
  // Each step: the page read, and the cached pages that went.
  struct Step {
    std::function<void()> before;
    std::uint32_t read, gone;
  };
  const std::vector<Step> steps = {
      {nullptr, 7, 3},
      {[&] { file_->ReleasePage(Get(1)); }, 8, 4},  // a dirty page used again
      {[&] { dirty(5); }, 9, 6},                    // a clean page made dirty
      {[&] {
         owner_.transactionLocked = false;
         file_->FlushPages(false);  // the dirty pages are clean again
       },
       10, 2},
  };
  for (const Step& s : steps) {
    if (s.before) s.before();
    file_->ReleasePage(Get(s.read));
    EXPECT_EQ(file_->CachedPage(0, s.gone), nullptr) << s.read;
    EXPECT_EQ(file_->CachedPageCount(0), 6) << s.read;
  }
  EXPECT_EQ(cached({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), (std::vector<std::uint32_t>{1, 5, 7, 8, 9, 10}));
}

TEST_F(IndexCacheTest, PinnedDirtyPagesWaitAndRunsAreWrittenTogether) {
  for (std::uint32_t n = 1; n <= 9; ++n) file_->ReleasePage(Get(n));
  file_->FlushPages(false);
  for (std::uint32_t n : {3u, 4u, 5u, 9u}) {
    TPage* p = Get(n);
    p->SetPageType(ptLeaf);
    int pos = 0;
    const std::uint8_t key[5] = {1, 0, 0, 0, static_cast<std::uint8_t>(n)};
    p->InsertEntryAt(key, pos);
    p->SetEntryValue(pos, n * 100);
    if (n != 9) file_->ReleasePage(p);
  }
  EXPECT_TRUE(file_->FlushPages(false));
  EXPECT_TRUE(file_->CachedPage(0, 9)->Dirty);  // still pinned
  file_->ReleasePage(file_->CachedPage(0, 9));
  EXPECT_TRUE(file_->FlushPages(false));
  file_->WriteHeader(true);
  file_->Close();
  std::ifstream in(Path("T.IDX"), std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_EQ(bytes.size(), 10u * 4096);
  for (std::uint32_t n : {3u, 4u, 5u, 9u}) {
    EXPECT_EQ(bytes[n * 4096], ptLeaf);
    EXPECT_EQ(bytes[n * 4096 + 1], 1);
    EXPECT_EQ(bytes[n * 4096 + 13 + 4], n);
  }
}

TEST_F(IndexCacheTest, FreeChainHandsPagesBack) {
  for (std::uint32_t n = 1; n <= 7; ++n) file_->ReleasePage(Get(n));
  TPage* seven = Get(7);
  file_->FreePage(cursor_, seven);
  EXPECT_EQ(seven->NextPage, 0u);
  EXPECT_EQ(file_->GetFreePageHead(0), 7u);
  file_->ReleasePage(seven);
  file_->FlushPages(false);
  file_->ClearCache(false);  // read it back from disk as a free page
  TPage* taken = nullptr;
  file_->TakeFreePage(cursor_, taken);
  EXPECT_EQ(taken->PageNumber, 7u);
  EXPECT_FALSE(taken->Free);
  EXPECT_EQ(file_->GetFreePageHead(0), 0u);
  file_->ReleasePage(taken);
  file_->TakeFreePage(cursor_, taken);
  EXPECT_EQ(taken->PageNumber, 8u);
  file_->ReleasePage(taken);
}

TEST_F(IndexCacheTest, FreeHeadPointingAtALivePageIsRefused) {
  TPage* p = Get(1);
  p->SetPageType(ptRootLeaf);
  int pos = 0;
  const std::uint8_t key[5] = {1, 0, 0, 0, 1};
  p->InsertEntryAt(key, pos);
  file_->ReleasePage(p);
  file_->FlushPages(false);
  file_->ClearCache(false);
  file_->SetFreePageHead(0, 1);
  TPage* taken = nullptr;
  EXPECT_EQ(RaisedCode([&] { file_->TakeFreePage(cursor_, taken); }), KORVAX_INDEXCORRUPT);
  EXPECT_EQ(taken, nullptr);
}

TEST_F(IndexCacheTest, ShortReadIsAnErrorUnlessTheTableWroteIt) {
  file_->SetNextPageNumber(0, 4);  // pages 1..3 named but never written
  TPage* p = nullptr;
  owner_.written = false;
  EXPECT_EQ(RaisedCode([&] { file_->GetPage(cursor_, 2, p, false); }), KORVAX_READERR);
  owner_.written = true;
  owner_.transactionLocked = true;
  EXPECT_TRUE(file_->GetPage(cursor_, 2, p, false));
  EXPECT_EQ(p->EntryCount, 0);
  file_->ReleasePage(p);
}

TEST_F(IndexCacheTest, TooManyPagesIsTableFull) {
  file_->SetNextPageNumber(0, 976562);
  TPage* p = nullptr;
  EXPECT_EQ(RaisedCode([&] { file_->GetPage(cursor_, 976562, p, false); }), KORVAX_TABLEFULL);
}

}  // namespace
}  // namespace index_tests
