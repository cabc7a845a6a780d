// The item cache under the data and blob files: lookups, recently-used
// eviction that spares pinned and dirty items, runs of dirty items in number
// order, and a long random mix of operations checked against a plain model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/table/files/data_file_cache.h"

namespace korvax::testing {
namespace {

struct TestItem {
  std::int32_t Number = 0;
  std::uint16_t UseCount = 0;
  std::uint8_t Dirty = 0;
  TestItem* Older = nullptr;
  TestItem* Newer = nullptr;
  std::size_t WatchSlot = 0;
  std::uint8_t Image = 0;
  void ResetForReuse() {
    Dirty = 0;
    Image = 0;
  }
  void ReadFromBuffer(std::uint8_t* image) { Image = *image; }
};

using Cache = TItemCache<TestItem>;

// A cache of the given limit that grows by 4 and keeps 8 spare items.
struct TestCache : Cache {
  explicit TestCache(std::int32_t limit) : Cache([] { return new TestItem(); }, 8, 4) { SetLimit(limit); }
};

[[noreturn]] void Lost() { throw std::runtime_error("lost"); }

// Fills number n with image byte n mod 256, as a read of the file would;
// without handOut as the rest of a block read around the asked item.
TestItem* Read(Cache& c, std::int32_t n, bool handOut = true) {
  std::uint8_t image = static_cast<std::uint8_t>(n);
  return c.Fill(
      n, &image, [&](std::int32_t k) { return c.TakeSlot(k, false, [] {}, [] { Lost(); }, handOut); }, handOut);
}

std::vector<std::int32_t> ChainFromHead(const Cache& c) {
  std::vector<std::int32_t> numbers;
  for (TestItem* i = c.Head(); i; i = i->Older) numbers.push_back(i->Number);
  return numbers;
}

// Kept blocks serve only a request of their exact size, up to the bound.
TEST(SpareMemoryTest, KeepsBlocksBySizeUpToItsBound) {
  if (!TSpareMemory::kEnabled) GTEST_SKIP() << "nothing is kept here";
  TSpareMemory::FreeHeld();
  void* a = TSpareMemory::Allocate(4096);
  TSpareMemory::Free(a, 4096);
  EXPECT_EQ(TSpareMemory::HeldBytes(), 4096u);
  EXPECT_EQ(TSpareMemory::Take(8192), nullptr);
  EXPECT_EQ(TSpareMemory::Allocate(4096), a);
  EXPECT_EQ(TSpareMemory::HeldBytes(), 0u);
  TSpareMemory::Free(a, 4096);
  // Larger than a kept block may be: freed at once.
  TSpareMemory::Free(::operator new(TSpareMemory::kLargestBlock + 16), TSpareMemory::kLargestBlock + 16);
  EXPECT_EQ(TSpareMemory::HeldBytes(), 4096u);
  std::vector<void*> big;
  for (std::size_t held = 4096; held + TSpareMemory::kLargestBlock <= TSpareMemory::kLimitBytes;
       held += TSpareMemory::kLargestBlock)
    big.push_back(::operator new(TSpareMemory::kLargestBlock));
  big.push_back(::operator new(TSpareMemory::kLargestBlock));  // one too many
  for (void* b : big) TSpareMemory::Free(b, TSpareMemory::kLargestBlock);
  EXPECT_EQ(TSpareMemory::HeldCount(TSpareMemory::kLargestBlock), big.size() - 1);
  EXPECT_LE(TSpareMemory::HeldBytes(), TSpareMemory::kLimitBytes);
  TSpareMemory::FreeHeld();
  EXPECT_EQ(TSpareMemory::HeldBytes(), 0u);
}

// A cache whose index grew for many items and then holds a few is cleared
// item by item; the cleared index finds none of them and takes new items
// under the same numbers, also after clears of a shadowed number (where the
// items do not account for every index entry) and of an empty cache.
TEST(ItemCacheTest, ClearAfterFewItemsInALargeIndexForgetsThemAll) {
  TestCache c(5000);
  for (std::int32_t n = 1; n <= 4000; ++n) Read(c, n);
  c.Clear();
  struct Round {
    std::vector<std::int32_t> numbers;
    bool shadow;  // insert the first number a second time
  };
  const Round rounds[] = {{{7, 8, 9, 3001, 77}, false}, {{7, 8, 9}, true}, {{}, false}, {{1, 4000}, false}};
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.numbers.size());
    for (std::int32_t n : r.numbers) Read(c, n);
    if (r.shadow) {
      TestItem* again = c.TakeSlot(r.numbers[0], false, [] {}, [] { Lost(); });
      c.Insert(again);
    }
    c.Clear();
    EXPECT_EQ(c.Count(), 0u);
    EXPECT_EQ(c.Head(), nullptr);
    for (std::int32_t n = 1; n <= 4000; ++n) ASSERT_EQ(c.Peek(n), nullptr) << n;
    for (std::int32_t n : r.numbers) EXPECT_EQ(Read(c, n)->Image, static_cast<std::uint8_t>(n));
    for (std::int32_t n : r.numbers) EXPECT_NE(c.Peek(n), nullptr) << n;
    c.Clear();
  }
}

// The index and watch list of a destroyed cache serve the next cache of the
// same size, which then holds its items as any other.
TEST(ItemCacheTest, ADestroyedCachesArraysServeTheNextOne) {
  TSpareMemory::FreeHeld();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TestCache c(5000);
    c.Reserve(5000);
    const std::size_t before = TSpareMemory::HeldBytes();
    if (TSpareMemory::kEnabled && round > 0) {
      EXPECT_EQ(before, 0u);  // all taken again
    }
    for (std::int32_t n = 1; n <= 5000; ++n) Read(c, n);
    EXPECT_EQ(TSpareMemory::HeldBytes(), before);  // nothing grew
    for (std::int32_t n = 1; n <= 5000; n += 7) {
      TestItem* item = c.Peek(n);
      ASSERT_NE(item, nullptr) << n;
      EXPECT_EQ(item->Image, static_cast<std::uint8_t>(n));
    }
  }
  if (TSpareMemory::kEnabled) {
    EXPECT_GT(TSpareMemory::HeldBytes(), 0u);
  }
  TSpareMemory::FreeHeld();
}

TEST(ItemCacheTest, TheLeastRecentlyUsedCleanUnpinnedItemMakesRoom) {
  TestCache c(3);
  for (std::int32_t n : {10, 20, 30}) Read(c, n);
  ASSERT_NE(c.Find(10), nullptr);  // 10 becomes the most recent
  Read(c, 40);                     // evicts 20, the least recent
  EXPECT_EQ(c.Peek(20), nullptr);
  EXPECT_EQ(ChainFromHead(c), (std::vector<std::int32_t>{40, 10, 30}));

  // Pinned and dirty items are passed over; the limit grows when nothing
  // else can go.
  c.Peek(30)->UseCount = 1;
  c.Peek(10)->Dirty = 1;
  Read(c, 50);  // only 40 can go
  EXPECT_EQ(c.Peek(40), nullptr);
  EXPECT_NE(c.Peek(30), nullptr);
  EXPECT_NE(c.Peek(10), nullptr);
  c.Peek(50)->Dirty = 1;
  Read(c, 60);  // nothing can go
  EXPECT_EQ(c.Limit(), 3 + 4);
  EXPECT_EQ(c.Count(), 4u);
  for (std::int32_t n : {10, 30, 50, 60}) EXPECT_EQ(c.Peek(n)->Number, n);
}

TEST(ItemCacheTest, FillRefreshesOnlyCleanUnpinnedItems) {
  TestCache c(8);
  Read(c, 1)->Image = 100;
  Read(c, 2)->Dirty = 1;
  c.Peek(2)->Image = 100;
  Read(c, 3)->UseCount = 1;
  c.Peek(3)->Image = 100;
  for (std::int32_t n : {1, 2, 3}) Read(c, n);
  EXPECT_EQ(c.Peek(1)->Image, 1);
  EXPECT_EQ(c.Peek(2)->Image, 100);
  EXPECT_EQ(c.Peek(3)->Image, 100);
}

// Whatever order the items were touched in: scattered, ascending (as a walk
// in number order changes them), ascending but for one written last or
// first.
TEST(ItemCacheTest, DirtyItemsAreWrittenInAscendingRunsOfConsecutiveNumbers) {
  const std::vector<std::vector<std::int32_t>> orders = {{9, 3, 4, 12, 5, 10, 7, 11, 6, 40},
                                                          {3, 4, 5, 6, 7, 9, 10, 11, 12, 40},
                                                          {3, 4, 5, 6, 7, 9, 12, 10, 11, 40},
                                                          {12, 3, 4, 5, 6, 7, 9, 10, 11, 40}};
  for (const auto& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    TestCache c(64);
    for (std::int32_t n : order) Read(c, n)->Dirty = 1;
    Read(c, 8);  // clean: breaks no run of its own but is not written
    c.Peek(40)->UseCount = 1;  // pinned: not written
    std::vector<std::vector<std::int32_t>> runs;
    const bool wrote = c.FlushDirty(
        3, [](const TestItem* i) { return i->Number == 11; },
        [&](const std::vector<TestItem*>& run) {
          runs.emplace_back();
          for (TestItem* i : run) runs.back().push_back(i->Number);
        });
    EXPECT_TRUE(wrote);
    EXPECT_EQ(runs, (std::vector<std::vector<std::int32_t>>{{3, 4, 5}, {6, 7}, {9, 10}, {12}}));
  }
}

// Writes every dirty item as a flush would and returns the numbers written.
std::vector<std::int32_t> Flush(Cache& c, const std::function<bool(const TestItem*)>& skip = {}) {
  std::vector<std::int32_t> written;
  c.FlushDirty(
      1000, [&](const TestItem* i) { return skip && skip(i); },
      [&](const std::vector<TestItem*>& run) {
        for (TestItem* i : run) {
          i->Dirty = 0;
          written.push_back(i->Number);
        }
      });
  return written;
}

TEST(ItemCacheTest, AFlushWritesEveryDirtyItemHoweverItWasReached) {
  using Numbers = std::vector<std::int32_t>;
  TestCache c(8);
  for (std::int32_t n = 1; n <= 8; ++n) Read(c, n);
  EXPECT_EQ(Flush(c), Numbers{});
  EXPECT_EQ(Flush(c), Numbers{});  // the clean items are no longer watched

  // Dirty while pinned: waits for the release, then is written.
  TestItem* held = c.Find(2);
  held->UseCount = 1;
  held->Dirty = 1;
  EXPECT_EQ(Flush(c), Numbers{});
  EXPECT_EQ(Flush(c), Numbers{});
  held->UseCount = 0;
  EXPECT_EQ(Flush(c), Numbers{2});

  // Pinned across flushes while clean, dirty only just before the release.
  held = c.Find(3);
  held->UseCount = 1;
  EXPECT_EQ(Flush(c), Numbers{});
  EXPECT_EQ(Flush(c), Numbers{});
  held->Dirty = 1;
  held->UseCount = 0;
  EXPECT_EQ(Flush(c), Numbers{3});

  // Got (unpinned) just before a flush and made dirty after it.
  TestItem* got = c.Peek(4);
  EXPECT_EQ(Flush(c), Numbers{});
  got->Dirty = 1;
  EXPECT_EQ(Flush(c), Numbers{4});

  // Skipped: stays dirty and is written once the skip no longer holds.
  c.Peek(5)->Dirty = 1;
  c.Peek(6)->Dirty = 1;
  EXPECT_EQ(Flush(c, [](const TestItem* i) { return i->Number == 5; }), Numbers{6});
  EXPECT_EQ(Flush(c, [](const TestItem* i) { return i->Number == 5; }), Numbers{});
  EXPECT_EQ(Flush(c), Numbers{5});

  // Evicted items' objects come back under new numbers and are watched
  // under those.
  for (std::int32_t n = 101; n <= 108; ++n) Read(c, n);
  for (std::int32_t n = 1; n <= 8; ++n) EXPECT_EQ(c.Peek(n), nullptr);
  EXPECT_EQ(Flush(c), Numbers{});
  EXPECT_EQ(Flush(c), Numbers{});
  c.Peek(107)->Dirty = 1;
  c.Peek(103)->Dirty = 1;
  Read(c, 104)->Dirty = 1;
  EXPECT_EQ(Flush(c), (Numbers{103, 104, 107}));

  // An evicted item is never written; a new slot dirty before its insertion
  // is.
  c.Evict(c.Peek(101), [] { Lost(); });
  TestItem* fresh = c.TakeSlot(200, false, [] {}, [] { Lost(); });
  fresh->Dirty = 1;
  c.Insert(fresh);
  EXPECT_EQ(Flush(c), Numbers{200});

  // A cleared cache forgets everything; items pushed back to the pool and
  // popped again are watched only once they are put into the index.
  c.Peek(102)->Dirty = 1;
  c.Clear();
  EXPECT_EQ(Flush(c), Numbers{});
  TestItem* popped = c.Pop();
  popped->Number = 300;
  popped->Dirty = 1;
  EXPECT_EQ(Flush(c), Numbers{});
  c.Insert(popped);
  EXPECT_EQ(Flush(c), Numbers{300});
  c.Evict(popped, [] { Lost(); });  // it is in no chain: give it back
}

// Items a block read caches without handing them out are not watched, so
// the watch list does not grow with them; once looked up they are, and a
// flush writes what was made dirty through the lookup.  Filling them keeps
// a dirty item's image and makes room from clean items only.
TEST(ItemCacheTest, ItemsFilledWithoutHandingThemOutAreWatchedOnceLookedUp) {
  using Numbers = std::vector<std::int32_t>;
  TestCache c(600);
  for (std::int32_t n = 1; n <= 500; ++n) Read(c, n, false);
  EXPECT_EQ(c.Count(), 500u);
  EXPECT_EQ(c.WatchedCount(), 0u);
  EXPECT_EQ(Flush(c), Numbers{});
  for (std::int32_t n : {1, 255, 500}) EXPECT_EQ(c.Peek(n)->Image, static_cast<std::uint8_t>(n));
  c.Find(250)->Dirty = 1;
  c.Peek(7)->Dirty = 1;
  TestItem* kept = c.Find(9);
  kept->Image = 99;
  kept->Dirty = 1;
  Read(c, 9, false);
  EXPECT_EQ(kept->Image, 99);
  EXPECT_EQ(Flush(c), (Numbers{7, 9, 250}));

  // A full cache: the block's items take the clean ones' places, never the
  // place of a dirty item that was handed out.
  TestCache small(4);
  Read(small, 1)->Dirty = 1;
  for (std::int32_t n = 2; n <= 10; ++n) Read(small, n, false);
  EXPECT_EQ(small.Count(), 4u);
  ASSERT_NE(small.Peek(1), nullptr);
  EXPECT_EQ(Flush(small), Numbers{1});
  for (std::int32_t n = 8; n <= 10; ++n) EXPECT_EQ(small.Peek(n)->Image, static_cast<std::uint8_t>(n));
}

TEST(ItemCacheTest, AFlushLooksOnlyAtTheItemsTouchedSinceTheFlushBefore) {
  // However many clean items the cache holds, a flush after touching a few
  // looks at those few (and at what the flush before had touched).
  std::vector<std::size_t> examined;
  for (std::int32_t cached : {100, 10000}) {
    TestCache c(cached);
    for (std::int32_t n = 1; n <= cached; ++n) Read(c, n);
    Flush(c);
    Flush(c);
    EXPECT_EQ(c.WatchedCount(), 0u);
    for (std::int32_t round = 0; round < 5; ++round) {
      for (std::int32_t k = 1; k <= 3; ++k) c.Find(k * 17 + round)->Dirty = 1;
      EXPECT_EQ(Flush(c).size(), 3u);
    }
    examined.push_back(c.LastFlushExamined());
    EXPECT_LE(c.LastFlushExamined(), 6u);
    // Appending: each flush looks at the items since the flush before.
    std::vector<std::size_t> perFlush;
    for (std::int32_t n = cached + 1; n <= cached + 40; ++n) {
      TestItem* item = c.TakeSlot(n, false, [] {}, [] { Lost(); });
      c.Append(item);
      item->Dirty = 1;
      if (n % 10 == 0) {
        EXPECT_EQ(Flush(c).size(), 10u);
        perFlush.push_back(c.LastFlushExamined());
      }
    }
    for (std::size_t e : perFlush) EXPECT_LE(e, 20u);
  }
  EXPECT_EQ(examined[0], examined[1]);
}

// A random mix of reads, lookups, evictions, dirty marks, flushes and
// clears, checked step by step against a plain model.
struct MixCase {
  const char* name;
  std::int32_t limit;   // the cache's limit (it grows by 4)
  std::int32_t values;  // numbers drawn: stride x 1 .. stride x values
  std::int32_t stride;
  int steps;
};

class ItemCacheMixTest : public ::testing::TestWithParam<MixCase> {};

TEST_P(ItemCacheMixTest, ARandomMixAgreesWithAPlainModel) {
  const MixCase& mc = GetParam();
  std::mt19937 rng(48);
  TestCache c(mc.limit);
  std::int32_t limit = mc.limit;
  std::list<std::int32_t> recent;  // model: most recent first
  std::map<std::int32_t, bool> dirty;
  std::uniform_int_distribution<int> op(0, 9);
  std::uniform_int_distribution<std::int32_t> value(1, mc.values);
  for (int step = 0; step < mc.steps; ++step) {
    const std::int32_t v = value(rng);
    const std::int32_t n = v * mc.stride;
    const int o = op(rng);
    const bool cached = dirty.count(n) != 0;
    if (o < 5) {  // read; some as the rest of a block read
      const std::size_t before = c.Count();
      TestItem* item = Read(c, n, o != 0);
      ASSERT_EQ(item->Number, n);
      if (!cached) {
        if (static_cast<std::int64_t>(before) >= limit) {
          // The victim: the least recent item that is not dirty; with none
          // the limit grows.
          auto victim = std::find_if(recent.rbegin(), recent.rend(),
                                     [&](std::int32_t k) { return !dirty[k]; });
          if (victim == recent.rend()) {
            limit += 4;
          } else {
            dirty.erase(*victim);
            recent.erase(std::next(victim).base());
          }
        }
        recent.push_front(n);
        dirty[n] = false;
      }
    } else if (o < 7) {  // lookup moves to the head
      TestItem* item = c.Find(n);
      ASSERT_EQ(item != nullptr, cached) << "step " << step;
      if (item) {
        ASSERT_EQ(item->Number, n);
        recent.remove(n);
        recent.push_front(n);
      }
    } else if (o < 8) {  // evict a clean victim
      TestItem* victim = c.FindVictim();
      auto model = std::find_if(recent.rbegin(), recent.rend(), [&](std::int32_t k) { return !dirty[k]; });
      ASSERT_EQ(victim != nullptr, model != recent.rend());
      if (victim) {
        ASSERT_EQ(victim->Number, *model);
        c.Evict(victim, [] { Lost(); });
        dirty.erase(*model);
        recent.erase(std::next(model).base());
      }
    } else if (o < 9) {  // mark dirty / write everything
      if (TestItem* item = c.Peek(n)) {
        item->Dirty = 1;
        dirty[n] = true;
      } else {
        c.FlushDirty(16, [](const TestItem*) { return false; }, [&](const std::vector<TestItem*>& run) {
          for (TestItem* i : run) {
            i->Dirty = 0;
            dirty[i->Number] = false;
          }
        });
        // Nothing is pinned here: every dirty item must have been written.
        for (const auto& [k, d] : dirty) ASSERT_FALSE(d) << "step " << step << " item " << k;
      }
    } else if (v % 50 == 0) {
      c.Clear();
      recent.clear();
      dirty.clear();
    }
    ASSERT_EQ(c.Count(), recent.size()) << "step " << step;
    ASSERT_EQ(c.Limit(), limit) << "step " << step;
    if (step % 101 == 0) {
      ASSERT_EQ(ChainFromHead(c), std::vector<std::int32_t>(recent.begin(), recent.end()));
      for (std::int32_t k = 1; k <= mc.values; ++k)
        ASSERT_EQ(c.Peek(k * mc.stride) != nullptr, dirty.count(k * mc.stride) != 0) << k * mc.stride;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mixes, ItemCacheMixTest,
    ::testing::Values(
        // Numbers crowd a narrow range, so that the index's probe chains
        // collide, wrap around and are broken up by removals again and again.
        MixCase{"NarrowRange", 50, 200, 1, 20000},
        // A cache of a few items, whose index stays at its smallest size.
        MixCase{"TinyCache", 3, 12, 1, 5000},
        // Numbers far apart by a power of two land on the same place of
        // their groups.
        MixCase{"PowerOfTwoStride", 300, 2000, 4096, 20000},
        // Odd strides spread over several groups each.
        MixCase{"OddStride", 300, 2000, 7, 20000},
        // A cache of thousands, whose index grows many times over.
        MixCase{"LargeCache", 3000, 6000, 1, 30000}),
    [](const ::testing::TestParamInfo<MixCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvax::testing
