#include "engine/library/records_bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace korvax {
namespace {

TEST(RecordsBitmap, RecordCountSizesTheBlock) {
  TRecordsBitmap b;
  EXPECT_EQ(b.RecordCount(), 0);
  EXPECT_EQ(b.Capacity(), 0u);
  b.SetRecordCount(100);
  EXPECT_EQ(b.BitCount(), 128);
  EXPECT_EQ(b.WordCount(), 4);
  EXPECT_EQ(b.Capacity(), 256u);
  b.SetRecordCount(2049);
  EXPECT_EQ(b.WordCount(), 65);
  EXPECT_EQ(b.Capacity(), 512u);
  b.SetRecordCount(0);
  EXPECT_EQ(b.Capacity(), 0u);
  EXPECT_EQ(b.Words(), nullptr);
}

TEST(RecordsBitmap, CountsIgnoreBitsBeyondTheRecordCount) {
  TRecordsBitmap b;
  b.SetRecordCount(100);
  b.SetAll();
  EXPECT_EQ(b.CountSet(), 100);
  b.ClearAll();
  b.Invert();
  EXPECT_EQ(b.CountSet(), 100);
  EXPECT_EQ(b.CountSetBefore(1), 0);
  EXPECT_EQ(b.CountSetBefore(101), 100);
  EXPECT_EQ(b.CountSetBefore(5000), 100);
}

TEST(RecordsBitmap, AccessOutsideTheRecordsIsRefused) {
  TRecordsBitmap b;
  b.SetRecordCount(40);
  EXPECT_FALSE(b.SetBit(0));
  EXPECT_FALSE(b.SetBit(-3));
  EXPECT_FALSE(b.SetBit(41));
  EXPECT_FALSE(b.SetBit(64));  // inside the last word but beyond the count
  EXPECT_FALSE(b.IsSet(41));
  EXPECT_TRUE(b.SetBit(40));
  EXPECT_TRUE(b.IsSet(40));
  EXPECT_EQ(b.CountSet(), 1);
  TRecordsBitmap empty;
  EXPECT_FALSE(empty.SetBit(1));
  EXPECT_EQ(empty.CountSet(), 0);
}

TEST(RecordsBitmap, GrowingClearsTheRecordsItAdds) {
  TRecordsBitmap b;
  b.SetRecordCount(3000);
  b.SetAll();
  b.SetRecordCount(10);  // the block keeps its old bits above record 10
  b.SetRecordCount(3000);
  EXPECT_EQ(b.CountSet(), 10);
  for (int r = 11; r <= 3000; ++r) ASSERT_FALSE(b.IsSet(r)) << r;
  b.SetRecordCount(5000);  // beyond the old block: zero-filled growth
  EXPECT_EQ(b.CountSet(), 10);
}

TEST(RecordsBitmap, ResetKeepsABoundedBlockAndNoBitOfIt) {
  TRecordsBitmap b;
  b.SetRecordCount(100000);
  b.SetAll();
  EXPECT_EQ(b.CountSet(), 100000);
  const std::uint32_t* block = b.Words();
  const std::uint32_t capacity = b.Capacity();
  b.Reset();
  EXPECT_EQ(b.RecordCount(), 0);
  EXPECT_EQ(b.CountSet(), 0);
  EXPECT_EQ(b.Words(), block);
  EXPECT_EQ(b.Capacity(), capacity);
  // A smaller table and then the old size again: none of the old bits.
  for (const int n : {3000, 100000}) {
    SCOPED_TRACE(n);
    b.SetRecordCount(n);
    EXPECT_EQ(b.CountSet(), 0);
    EXPECT_EQ(b.NextSet(0), 0);
    EXPECT_EQ(b.SpanWords(), 0);
    for (int w = 0; w < b.WordCount(); ++w) ASSERT_EQ(b.Words()[w], 0u) << w;
  }
  b.SetBit(77);
  b.Reset(0);  // a block above the bound goes
  EXPECT_EQ(b.Capacity(), 0u);
  EXPECT_EQ(b.Words(), nullptr);
  b.SetRecordCount(TRecordsBitmap::kKeptBlockBytes * 8 + 1);
  b.Reset();
  EXPECT_EQ(b.Capacity(), 0u);
}

// A bitmap set whole counts without reading its words, until a bit is
// cleared or records are added; every such step is checked against the
// records it must count.
TEST(RecordsBitmap, CountsOfAWholeSetBitmapFollowEveryChange) {
  const auto whole = [](int n) {
    auto b = std::make_unique<TRecordsBitmap>();
    b->SetRecordCount(n);
    b->SetAll();
    return b;
  };
  const int n = 5000;
  struct Case {
    const char* name;
    std::function<void(TRecordsBitmap&)> step;
    int count;
  };
  const std::vector<Case> cases = {
      {"nothing", [](TRecordsBitmap&) {}, n},
      {"clear one", [](TRecordsBitmap& b) { b.ClearBit(4097); }, n - 1},
      {"set one again", [](TRecordsBitmap& b) { b.SetBit(4097); }, n},
      {"cut", [](TRecordsBitmap& b) { b.SetRecordCount(3000); }, 3000},
      {"grow", [](TRecordsBitmap& b) { b.SetRecordCount(n + 100); }, n},
      {"cut and grow", [](TRecordsBitmap& b) { b.SetRecordCount(10); b.SetRecordCount(n); }, 10},
      {"invert", [](TRecordsBitmap& b) { b.Invert(); }, 0},
      {"clear all", [](TRecordsBitmap& b) { b.ClearAll(); }, 0},
      {"and", [](TRecordsBitmap& b) {
         TRecordsBitmap o;
         o.SetRecordCount(n);
         o.SetBit(9);
         b.AndWith(o);
       }, 1},
      {"or", [](TRecordsBitmap& b) {
         TRecordsBitmap o;
         o.SetRecordCount(n);
         o.SetBit(9);
         b.OrWith(o);
       }, n},
      {"assigned from a partial one", [](TRecordsBitmap& b) {
         TRecordsBitmap o;
         o.SetRecordCount(n);
         o.SetBit(9);
         b.Assign(o);
       }, 1},
      {"reset and grown", [](TRecordsBitmap& b) { b.Reset(); b.SetRecordCount(n); }, 0},
      {"assigned from a whole one of as many", [&](TRecordsBitmap& b) { b.Assign(*whole(n)); }, n},
      {"assigned from a whole one of fewer", [&](TRecordsBitmap& b) { b.Assign(*whole(3000)); }, 3000},
      {"assigned from a whole one of more", [&](TRecordsBitmap& b) { b.Assign(*whole(n + 40)); }, n + 40},
      {"whole one with a bit cleared assigned", [&](TRecordsBitmap& b) {
         auto o = whole(n);
         o->ClearBit(n);
         b.Assign(*o);
       }, n - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts built before the step and after it.
    for (const bool countedBefore : {false, true}) {
      auto b = whole(n);
      if (countedBefore) {
        ASSERT_EQ(b->CountSet(), n);
      }
      c.step(*b);
      EXPECT_EQ(b->CountSet(), c.count);
      TRecordsBitmap copy;
      copy.Assign(*b);
      EXPECT_EQ(copy.CountSet(), c.count);
      copy.ClearBit(1);
      EXPECT_EQ(copy.CountSet(), c.count - (b->IsSet(1) ? 1 : 0));
      EXPECT_EQ(b->CountSetBefore(b->RecordCount() + 1), c.count);
      int set = 0;
      for (int r = 1; r <= b->RecordCount(); ++r) set += b->IsSet(r) ? 1 : 0;
      EXPECT_EQ(set, c.count);
    }
  }
}

// SetAll writes no word: every way of reading the bitmap sees all its
// records set, and the bits an earlier use left in the block come back in
// none of them.
TEST(RecordsBitmap, ABitmapSetWholeReadsSetAndLeavesNoOldBitBehind) {
  TRecordsBitmap b;
  b.SetRecordCount(5000);
  b.SetBit(4000);
  b.SetRecordCount(100);  // record 4000's word stays in the block
  b.SetAll();
  EXPECT_EQ(b.CountSet(), 100);
  EXPECT_TRUE(b.IsSet(1) && b.IsSet(100));
  EXPECT_EQ(b.NextSet(0), 1);
  EXPECT_EQ(b.NextSet(99), 100);
  EXPECT_EQ(b.NextSet(100), 0);
  std::int32_t at = 0, counter = 0;
  EXPECT_TRUE(b.FindNext(at, 70, counter));
  EXPECT_EQ(at, 70);
  EXPECT_EQ(b.CountSetBefore(51), 50);
  EXPECT_EQ(b.SpanWords(), b.WordCount());
  b.SetRecordCount(5000);  // the added records start clear, 4000 too
  EXPECT_EQ(b.CountSet(), 100);
  EXPECT_FALSE(b.IsSet(4000));
  EXPECT_EQ(b.NextSet(100), 0);

  // A copy of a partial bitmap onto a whole one, and the other way round.
  TRecordsBitmap key, whole;
  key.SetRecordCount(5000);
  key.SetBit(10);
  whole.SetRecordCount(5000);
  whole.SetBit(3000);
  whole.SetAll();
  TRecordsBitmap copy;
  copy.Assign(whole);
  EXPECT_EQ(copy.CountSet(), 5000);
  copy.ClearBit(2);
  EXPECT_EQ(copy.CountSet(), 4999);
  EXPECT_FALSE(copy.IsSet(2));
  EXPECT_EQ(whole.CountSet(), 5000);  // the source is untouched
  whole.Assign(key);
  EXPECT_EQ(whole.CountSet(), 1);
  EXPECT_FALSE(whole.IsSet(3000));
  EXPECT_EQ(whole.NextSet(10), 0);

  // AND, OR and NOT with a whole bitmap on either side.
  TRecordsBitmap w;
  w.SetRecordCount(4990);  // shorter than key: records past it count as clear
  w.SetAll();
  TRecordsBitmap k;
  k.Assign(key);
  k.SetBit(4995);
  k.AndWith(w);
  EXPECT_EQ(k.CountSet(), 1);
  EXPECT_TRUE(k.IsSet(10));
  k.SetBit(4995);
  k.OrWith(w);
  EXPECT_EQ(k.CountSet(), 4991);
  w.OrWith(key);
  EXPECT_EQ(w.CountSet(), 4990);
  w.AndWith(key);
  EXPECT_EQ(w.CountSet(), 1);
  EXPECT_TRUE(w.IsSet(10));
  w.SetAll();
  w.Invert();
  EXPECT_EQ(w.CountSet(), 0);
  EXPECT_EQ(w.NextSet(0), 0);
  w.SetAll();
  const std::uint32_t* words = w.Words();  // written once asked for
  for (int i = 0; i + 1 < w.WordCount(); ++i) ASSERT_EQ(words[i], 0xFFFFFFFFu) << i;
  w.ClearAll();
  EXPECT_EQ(w.CountSet(), 0);
  for (int i = 0; i < w.WordCount(); ++i) ASSERT_EQ(w.Words()[i], 0u) << i;
}

// The next set record is looked for inside the span only: before it, after
// it, and after bits cleared inside it.
TEST(RecordsBitmap, NextSetWalksTheSpanOnly) {
  TRecordsBitmap b;
  b.SetRecordCount(100000);
  EXPECT_EQ(b.NextSet(0), 0);
  b.SetBit(50000);
  b.SetBit(50033);
  b.SetBit(60001);
  const int expected[][2] = {{0, 50000},     {49999, 50000}, {50000, 50033}, {50033, 60001},
                             {60000, 60001}, {60001, 0},     {99999, 0},     {-5, 50000}};
  for (const auto& e : expected) EXPECT_EQ(b.NextSet(e[0]), e[1]) << e[0];
  b.ClearBit(50000);
  b.ClearBit(60001);  // the span keeps its width; its words are clear
  EXPECT_EQ(b.NextSet(0), 50033);
  EXPECT_EQ(b.NextSet(50033), 0);
  b.SetRecordCount(50020);  // the span reaches past the records
  EXPECT_EQ(b.NextSet(0), 0);
}

TEST(RecordsBitmap, StepsOverSetRecords) {
  TRecordsBitmap b;
  b.SetRecordCount(100);
  b.SetBit(3);
  b.SetBit(40);
  b.SetBit(77);
  EXPECT_EQ(b.CountSetBefore(40), 1);
  EXPECT_EQ(b.CountSetBefore(41), 2);

  std::int32_t p = 0, c = 0;
  EXPECT_TRUE(b.FindNext(p, 2, c));
  EXPECT_EQ(p, 40);
  EXPECT_EQ(c, 2);
  c = 0;
  EXPECT_FALSE(b.FindNext(p, 5, c));
  EXPECT_EQ(p, 77);
  EXPECT_EQ(c, 1);
  EXPECT_TRUE(b.FindPrior(p, 1, c));
  EXPECT_EQ(p, 40);
  p = 3;
  c = 7;
  EXPECT_FALSE(b.FindPrior(p, 1, c));
  EXPECT_EQ(p, 3);
  EXPECT_EQ(c, 7);
  p = 100;
  EXPECT_FALSE(b.FindNext(p, 1, c));
  EXPECT_EQ(p, 100);
}

TEST(RecordsBitmap, WholeWordsArePassedInOneStep) {
  TRecordsBitmap b;
  b.SetRecordCount(100);
  for (int r = 1; r <= 64; ++r) b.SetBit(r);
  std::int32_t p = 90, c = 0;
  EXPECT_FALSE(b.FindPrior(p, 100, c));
  EXPECT_EQ(p, 1);
  EXPECT_EQ(c, -64);
  p = 0;
  c = 0;
  EXPECT_TRUE(b.FindNext(p, 40, c));
  EXPECT_EQ(p, 40);
  EXPECT_EQ(c, 40);
  // A full last word that reaches past the record count is not taken whole.
  TRecordsBitmap tail;
  tail.SetRecordCount(40);
  tail.SetAll();
  p = 0;
  c = 0;
  EXPECT_FALSE(tail.FindNext(p, 100, c));
  EXPECT_EQ(p, 40);
  EXPECT_EQ(c, 40);
}

TEST(RecordsBitmap, AndOrWithAShorterBitmapTreatMissingRecordsAsClear) {
  TRecordsBitmap longer, shorter;
  longer.SetRecordCount(200);
  longer.SetAll();
  shorter.SetRecordCount(40);
  shorter.SetAll();  // bits 41..256 of its block are set but are not records
  TRecordsBitmap anded;
  anded.Assign(longer);
  anded.AndWith(shorter);
  EXPECT_EQ(anded.CountSet(), 40);
  EXPECT_FALSE(anded.IsSet(41));

  TRecordsBitmap ored;
  ored.SetRecordCount(200);
  ored.OrWith(shorter);
  EXPECT_EQ(ored.CountSet(), 40);
  EXPECT_TRUE(ored.IsSet(40));
  EXPECT_FALSE(ored.IsSet(41));
}

// The operations agree with a plain vector<bool> model on random contents.
TEST(RecordsBitmap, AgreesWithAModel) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 40; ++round) {
    int count = 1 + static_cast<int>(rng() % 700);
    double density = (rng() % 4) / 3.0;
    TRecordsBitmap b, other;
    b.SetRecordCount(count);
    int otherCount = 1 + static_cast<int>(rng() % 700);
    other.SetRecordCount(otherCount);
    other.SetAll();
    std::vector<bool> model(count + 1), otherModel(otherCount + 1, true);
    for (int r = 1; r <= count; ++r) {
      if (std::uniform_real_distribution<>(0, 1)(rng) < density) {
        b.SetBit(r);
        model[r] = true;
      }
    }
    for (int r = 1; r <= otherCount; ++r) {
      if (rng() % 3 == 0) {
        other.ClearBit(r);
        otherModel[r] = false;
      }
    }
    switch (round % 3) {
      case 0:
        b.AndWith(other);
        for (int r = 1; r <= count; ++r) model[r] = model[r] && r <= otherCount && otherModel[r];
        break;
      case 1:
        b.OrWith(other);
        for (int r = 1; r <= count; ++r) model[r] = model[r] || (r <= otherCount && otherModel[r]);
        break;
      default:
        b.Invert();
        for (int r = 1; r <= count; ++r) model[r] = !model[r];
    }
    int total = 0;
    for (int r = 1; r <= count; ++r) {
      ASSERT_EQ(b.IsSet(r), model[r]) << round << " " << r;
      ASSERT_EQ(b.CountSetBefore(r), total);
      total += model[r];
    }
    EXPECT_EQ(b.CountSet(), total);
    // Stepping n at a time forward then backward visits the model's records.
    for (int n : {1, 3, 33, 70}) {
      std::int32_t p = 0, c = 0;
      std::vector<int> seen;
      while (b.FindNext(p, n, c)) seen.push_back(p);
      int expectedPasses = total / n;
      ASSERT_EQ(static_cast<int>(seen.size()), expectedPasses) << n;
      EXPECT_EQ(c, total);
      int last = 0;
      for (int r = 1, k = 0; r <= count; ++r) {
        if (model[r] && ++k % n == 0 && k / n <= expectedPasses) {
          EXPECT_EQ(seen[k / n - 1], r);
        }
        if (model[r]) last = r;
      }
      if (total > 0) {
        EXPECT_EQ(p, last);
      }
      std::int32_t back = count + 1, bc = total;
      int steps = 0;
      while (b.FindPrior(back, n, bc)) ++steps;
      EXPECT_EQ(steps, total / n);
      EXPECT_EQ(bc, 0);
    }
  }
}

// Counts and steps over many chunks agree with a plain model through random
// sequences of single-bit changes, record-count changes (growing past the
// counted chunks and shrinking into a chunk), whole-block operations and
// copies, with queries between them so the kept counts are built early and
// then maintained.
TEST(RecordsBitmap, KeptCountsAgreeWithAPlainCountThroughChanges) {
  struct Model {
    std::vector<bool> bits{false};  // bits[r] for records 1 .. size() - 1
    int Count() const { return static_cast<int>(bits.size()) - 1; }
  };
  const auto check = [](const TRecordsBitmap& b, const Model& m, std::mt19937& rng, int step) {
    ASSERT_EQ(b.RecordCount(), m.Count()) << step;
    // before[r]: the model's set records among 1 .. r - 1, for r up to
    // Count() + 1.
    std::vector<int> before(static_cast<std::size_t>(m.Count()) + 2, 0);
    for (int r = 1; r <= m.Count(); ++r) before[r + 1] = before[r] + (m.bits[r] ? 1 : 0);
    const auto modelBefore = [&](int r) { return r < 1 ? 0 : before[std::min(r, m.Count() + 1)]; };
    ASSERT_EQ(b.CountSet(), modelBefore(m.Count() + 1)) << step;
    for (int probe = 0; probe < 8; ++probe) {
      const int r = static_cast<int>(rng() % (m.Count() + 3));
      ASSERT_EQ(b.CountSetBefore(r), modelBefore(r)) << step << " before " << r;
    }
    // One long jump each way from a random start, against stepping the model.
    const int n = 1 + static_cast<int>(rng() % 5000);
    const int start = static_cast<int>(rng() % (m.Count() + 2));
    std::int32_t p = start, c = 0;
    const bool found = b.FindNext(p, n, c);
    int mp = start, passed = 0;
    for (int r = std::max(start, 0) + 1; r <= m.Count() && passed < n; ++r)
      if (m.bits[r]) mp = r, ++passed;
    ASSERT_EQ(found, start < m.Count() && passed == n) << step << " next " << start << " " << n;
    ASSERT_EQ(p, mp) << step;
    ASSERT_EQ(c, passed) << step;
    p = start;
    c = 0;
    const bool back = b.FindPrior(p, n, c);
    mp = start;
    passed = 0;
    for (int r = std::min(start - 1, m.Count()); r >= 1 && passed < n; --r)
      if (m.bits[r]) mp = r, ++passed;
    ASSERT_EQ(back, start > 1 && passed == n) << step << " prior " << start << " " << n;
    ASSERT_EQ(p, mp) << step;
    ASSERT_EQ(c, -passed) << step;
  };

  std::mt19937 rng(4242);
  for (int sequence = 0; sequence < 6; ++sequence) {
    TRecordsBitmap b, other;
    Model m;
    for (int step = 0; step < 400; ++step) {
      const int action = static_cast<int>(rng() % 100);
      if (action < 60 && m.Count() > 0) {
        // A run of single-bit changes, dense or sparse.
        for (int k = 0, runs = 1 + static_cast<int>(rng() % 200); k < runs; ++k) {
          const int r = 1 + static_cast<int>(rng() % m.Count());
          const bool set = rng() % 2 == 0;
          ASSERT_TRUE(set ? b.SetBit(r) : b.ClearBit(r));
          m.bits[r] = set;
        }
      } else if (action < 80) {
        // A new record count: mostly growth, like appends, sometimes a cut.
        const int n = rng() % 4 == 0 ? static_cast<int>(rng() % (m.Count() + 1))
                                     : m.Count() + static_cast<int>(rng() % 6000);
        b.SetRecordCount(n);
        m.bits.resize(static_cast<std::size_t>(n) + 1, false);
      } else if (action < 84) {
        b.Invert();
        for (int r = 1; r <= m.Count(); ++r) m.bits[r] = !m.bits[r];
      } else if (action < 87) {
        b.SetAll();
        std::fill(m.bits.begin() + 1, m.bits.end(), true);
      } else if (action < 90) {
        b.ClearAll();
        std::fill(m.bits.begin() + 1, m.bits.end(), false);
      } else if (action < 95) {
        // AND / OR with a shorter or longer half-set bitmap.
        const int n = static_cast<int>(rng() % (m.Count() + 3000));
        other.SetRecordCount(n);
        other.ClearAll();
        std::vector<bool> o(static_cast<std::size_t>(n) + 1, false);
        for (int r = 1; r <= n; ++r)
          if (rng() % 2 == 0) other.SetBit(r), o[r] = true;
        const bool andWith = rng() % 2 == 0;
        andWith ? b.AndWith(other) : b.OrWith(other);
        for (int r = 1; r <= m.Count(); ++r) {
          const bool v = r <= n && o[r];
          m.bits[r] = andWith ? m.bits[r] && v : m.bits[r] || v;
        }
      } else {
        // A copy that goes on from the kept counts of its source.
        TRecordsBitmap copy;
        copy.Assign(b);
        b.Assign(copy);
        const int r = 1 + static_cast<int>(rng() % (m.Count() + 1));
        if (r <= m.Count()) {
          b.SetBit(r);
          m.bits[r] = true;
        }
      }
      if (step % 3 == 0) check(b, m, rng, step);
      if (HasFatalFailure()) return;
    }
    check(b, m, rng, -1);
  }
}

// The largest table (200,000,000 record slots): counts, steps and the
// inverse stay exact at the last records (no 32-bit sum leaves its range).
TEST(RecordsBitmap, CountsHoldAtTheLargestRecordNumber) {
  constexpr std::int32_t kLast = 200000000;
  TRecordsBitmap b;
  b.SetRecordCount(kLast);
  b.SetAll();
  EXPECT_EQ(b.CountSet(), kLast);
  for (const std::int32_t r : {1, 65536, kLast / 2, kLast - 32, kLast - 1, kLast}) EXPECT_TRUE(b.ClearBit(r));
  EXPECT_FALSE(b.ClearBit(kLast + 1));
  EXPECT_EQ(b.CountSet(), kLast - 6);
  EXPECT_EQ(b.CountSetBefore(kLast), kLast - 6);
  EXPECT_EQ(b.CountSetBefore(kLast - 1), kLast - 6);
  EXPECT_EQ(b.CountSetBefore(kLast - 32), kLast - 36);
  EXPECT_EQ(b.NextSet(kLast - 33), kLast - 31);
  EXPECT_EQ(b.NextSet(kLast - 2), 0);
  b.Invert();
  EXPECT_EQ(b.CountSet(), 6);
  EXPECT_EQ(b.NextSet(kLast - 2), kLast - 1);
  EXPECT_TRUE(b.IsSet(kLast));
  std::int32_t at = kLast + 1, counter = 0;
  EXPECT_TRUE(b.FindPrior(at, 3, counter));
  EXPECT_EQ(at, kLast - 32);
}

// A few records of a large table (one key's records), counted in the chunks
// they lie in only: counts, positions and steps agree with a plain count
// when the counts are first built, and stay right as bits are set and
// cleared anywhere, as the record count changes, and after a copy.
TEST(RecordsBitmap, CountsOfAFewRecordsOfALargeTableFollowEveryChange) {
  constexpr std::int32_t kRecords = 1000000;
  std::vector<bool> model(kRecords + 1, false);
  TRecordsBitmap b;
  b.SetRecordCount(kRecords);
  const auto check = [&](const TRecordsBitmap& m, const char* step) {
    SCOPED_TRACE(step);
    std::vector<std::int32_t> set;
    for (std::int32_t r = 1; r <= m.RecordCount(); ++r)
      if (model[r]) set.push_back(r);
    ASSERT_EQ(m.CountSet(), static_cast<std::int32_t>(set.size()));
    for (std::size_t k = 0; k < set.size(); ++k) {
      EXPECT_EQ(m.CountSetBefore(set[k]), static_cast<std::int32_t>(k));
      EXPECT_EQ(m.CountSetBefore(set[k] + 1), static_cast<std::int32_t>(k + 1));
    }
    EXPECT_EQ(m.CountSetBefore(m.RecordCount() + 1), static_cast<std::int32_t>(set.size()));
    // Steps by position (the counts' tree) forward from the start and back
    // from the end, each to the last set record.
    std::int32_t at = 0, counter = 0;
    EXPECT_EQ(m.FindNext(at, static_cast<std::int32_t>(set.size()), counter), !set.empty());
    if (!set.empty()) {
      EXPECT_EQ(at, set.back());
    }
    at = m.RecordCount() + 1;
    counter = 0;
    EXPECT_EQ(m.FindPrior(at, static_cast<std::int32_t>(set.size()), counter), !set.empty());
    if (!set.empty()) {
      EXPECT_EQ(at, set.front());
    }
  };
  const auto set = [&](std::int32_t r) {
    b.SetBit(r);
    model[r] = true;
  };
  for (std::int32_t r = 700001; r <= 700040; r += 3) set(r);
  check(b, "one chunk's records");
  set(5);
  set(999999);
  set(2048);
  set(2049);
  check(b, "records in chunks on either side and on a chunk's edge");
  b.ClearBit(700004);
  model[700004] = false;
  b.ClearBit(5);
  model[5] = false;
  check(b, "cleared again");
  b.SetRecordCount(700020);
  for (std::int32_t r = 700021; r <= kRecords; ++r) model[r] = false;
  check(b, "fewer records");
  b.SetRecordCount(kRecords);
  set(900000);
  check(b, "grown again");
  TRecordsBitmap copy;
  copy.Assign(b);
  check(copy, "a copy");
  b.ClearAll();
  std::fill(model.begin(), model.end(), false);
  set(123457);
  check(b, "cleared and one record set");
  b.SetAll();
  std::fill(model.begin() + 1, model.end(), true);
  EXPECT_EQ(b.CountSet(), kRecords);
  EXPECT_EQ(b.CountSetBefore(500000), 499999);
  b.ClearBit(10);
  EXPECT_EQ(b.CountSet(), kRecords - 1);
  EXPECT_EQ(b.CountSetBefore(500000), 499998);
}

// Appending one record at a time, as a cursor does, keeps every count right
// across chunk and tree growth.
TEST(RecordsBitmap, CountsFollowRecordByRecordGrowth) {
  TRecordsBitmap b;
  int set = 0;
  for (int r = 1; r <= 3 * TRecordsBitmap::kChunkRecords * 4 + 5; ++r) {
    b.SetRecordCount(r);
    if (r % 3 != 0) {
      b.SetBit(r);
      ++set;
    }
    ASSERT_EQ(b.CountSetBefore(r), set - (r % 3 != 0)) << r;
    if (r % 3 != 0) {
      std::int32_t p = r - 1, c = 0;
      ASSERT_TRUE(b.FindNext(p, 1, c));
      ASSERT_EQ(p, r);
    }
  }
  EXPECT_EQ(b.CountSet(), set);
  std::int32_t p = 0, c = 0;
  EXPECT_TRUE(b.FindNext(p, set, c));  // the position of the last set record
  EXPECT_EQ(p, b.RecordCount() - (b.RecordCount() % 3 == 0));
  EXPECT_EQ(c, set);
}

TEST(RecordsBitmap, AssignCopiesCountAndBlock) {
  TRecordsBitmap a, b;
  a.SetRecordCount(3000);
  a.SetBit(2999);
  a.SetBit(1);
  b.SetRecordCount(5);
  b.Assign(a);
  EXPECT_EQ(b.RecordCount(), 3000);
  EXPECT_GE(b.Capacity(), a.Capacity());
  EXPECT_TRUE(b.IsSet(2999));
  EXPECT_EQ(b.CountSet(), 2);
  TRecordsBitmap empty;
  b.Assign(empty);
  EXPECT_EQ(b.RecordCount(), 0);
}

// Bitmaps whose set records lie close together (the records of one key)
// through random sequences of every operation, against a model: the
// operations that only look at the words where records are set must give
// the same records, counts and steps as ever, also after the record count
// shrinks and grows back over words set before, and the words a few set
// records span stay few.
TEST(RecordsBitmap, SparseBitmapsAgreeWithAModelThroughEveryOperation) {
  std::mt19937 rng(59);
  constexpr int kMaxCount = 40000;
  TRecordsBitmap maps[3];
  std::vector<bool> models[3];
  for (auto& m : models) m.assign(kMaxCount + 1, false);
  const auto check = [&](int k, int step) {
    const TRecordsBitmap& b = maps[k];
    const std::vector<bool>& m = models[k];
    int total = 0, next = 0;
    for (int r = 1; r <= b.RecordCount(); ++r) {
      ASSERT_EQ(b.IsSet(r), m[r]) << "step " << step << " map " << k << " record " << r;
      if (m[r] && next == 0) next = r;
      total += m[r];
    }
    ASSERT_EQ(b.CountSet(), total) << "step " << step;
    ASSERT_EQ(b.NextSet(0), next) << "step " << step;
    if (b.RecordCount() > 0) {
      const int r = 1 + static_cast<int>(rng() % static_cast<unsigned>(b.RecordCount()));
      int before = 0;
      for (int q = 1; q < r; ++q) before += m[q];
      ASSERT_EQ(b.CountSetBefore(r), before) << "step " << step;
    }
    std::int32_t p = 0, c = 0;
    int seen = 0;
    while (b.FindNext(p, 1, c)) {
      ASSERT_TRUE(m[p]) << "step " << step;
      ++seen;
    }
    ASSERT_EQ(seen, total) << "step " << step;
    // And one at a time backward from past the last record.
    std::int32_t q = b.RecordCount() + 1, qc = total;
    int back = 0, expect = b.RecordCount();
    while (b.FindPrior(q, 1, qc)) {
      while (expect > 0 && !m[expect]) --expect;
      ASSERT_EQ(q, expect) << "step " << step;
      --expect;
      ++back;
    }
    ASSERT_EQ(back, total) << "step " << step;
    ASSERT_EQ(qc, 0) << "step " << step;
  };
  // A resize keeps the model's records up to the new count; records a
  // growth adds come clear.
  const auto resize = [&](int k, int n) {
    const int old = maps[k].RecordCount();
    maps[k].SetRecordCount(n);
    for (int r = std::min(old, n) + 1; r <= kMaxCount; ++r) models[k][r] = false;
  };
  for (int k = 0; k < 3; ++k) resize(k, kMaxCount);
  for (int step = 0; step < 400; ++step) {
    const int k = static_cast<int>(rng() % 3), o = static_cast<int>((k + 1 + rng() % 2) % 3);
    TRecordsBitmap& b = maps[k];
    std::vector<bool>& m = models[k];
    const int count = b.RecordCount();
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2: {  // a few records around one place
        if (count == 0) break;
        const int at = 1 + static_cast<int>(rng() % static_cast<unsigned>(count));
        for (int i = 0; i < 3; ++i) {
          const int r = std::min(count, at + static_cast<int>(rng() % 90));
          if (rng() % 4 == 0) {
            b.ClearBit(r);
            m[r] = false;
          } else {
            b.SetBit(r);
            m[r] = true;
          }
        }
        break;
      }
      case 3:
        b.ClearAll();
        std::fill(m.begin(), m.end(), false);
        break;
      case 4:
        if (rng() % 3 == 0) {
          b.SetAll();
          for (int r = 1; r <= count; ++r) m[r] = true;
        } else {
          b.Invert();
          for (int r = 1; r <= count; ++r) m[r] = !m[r];
        }
        break;
      case 5:
        b.AndWith(maps[o]);
        for (int r = 1; r <= count; ++r) m[r] = m[r] && r <= maps[o].RecordCount() && models[o][r];
        break;
      case 6:
        b.OrWith(maps[o]);
        for (int r = 1; r <= count; ++r) m[r] = m[r] || (r <= maps[o].RecordCount() && models[o][r]);
        break;
      case 7:
        b.Assign(maps[o]);
        m = models[o];
        break;
      case 8:  // shrink into the records, or grow back over them
        resize(k, static_cast<int>(rng() % 2 ? rng() % kMaxCount : kMaxCount));
        break;
      default:
        break;
    }
    check(k, step);
  }
  // One key's records in a large bitmap: a few words, whatever came before.
  TRecordsBitmap live, key, visible;
  live.SetRecordCount(1000000);
  live.SetAll();
  key.SetRecordCount(1000000);
  key.SetBit(777777);
  key.SetBit(777780);
  EXPECT_EQ(key.SpanWords(), 1);
  visible.Assign(key);
  visible.AndWith(live);
  EXPECT_EQ(visible.SpanWords(), 1);
  EXPECT_EQ(visible.CountSet(), 2);
  visible.Assign(live);
  visible.AndWith(key);
  EXPECT_EQ(visible.SpanWords(), 1);
  EXPECT_EQ(visible.NextSet(0), 777777);
  live.ClearAll();
  EXPECT_EQ(live.SpanWords(), 0);
  EXPECT_EQ(live.CountSet(), 0);
}

std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// A bitmap's starting state in a table of cases: its record count, then
// what prepare does to it.
struct BitmapStart {
  const char* name;
  int count;
  std::function<void(TRecordsBitmap&)> prepare;
};

// Each of bitmaps brought to start; the model of what the first holds
// (index 0 unused).
std::vector<bool> PrepareAlike(const BitmapStart& start, std::initializer_list<TRecordsBitmap*> bitmaps) {
  for (TRecordsBitmap* b : bitmaps) {
    b->SetRecordCount(start.count);
    start.prepare(*b);
  }
  const TRecordsBitmap& first = **bitmaps.begin();
  std::vector<bool> m(static_cast<std::size_t>(first.RecordCount()) + 1);
  for (int r = 1; r <= first.RecordCount(); ++r) m[static_cast<std::size_t>(r)] = first.IsSet(r);
  return m;
}

// Each of bitmaps holds exactly the records m marks (of count records): its
// records, its count of them, whether it is all set (allSet), the counts
// before each of probes, its steps over the set records and its words.
void ExpectBitmapsHoldTheModel(std::initializer_list<const TRecordsBitmap*> bitmaps, const std::vector<bool>& m,
                               int count, bool allSet, std::initializer_list<int> probes) {
  const int total = static_cast<int>(std::count(m.begin() + 1, m.begin() + count + 1, true));
  for (const TRecordsBitmap* b : bitmaps) {
    ASSERT_EQ(b->RecordCount(), count);
    for (int r = 1; r <= count; ++r) ASSERT_EQ(b->IsSet(r), m[static_cast<std::size_t>(r)]) << "record " << r;
    EXPECT_EQ(b->CountSet(), total);
    EXPECT_EQ(b->AllSet(), allSet);
    for (const int r : probes) {
      if (r <= count) {
        EXPECT_EQ(b->CountSetBefore(r), static_cast<int>(std::count(m.begin() + 1, m.begin() + r, true)));
      }
    }
    int seen = 0;
    for (int r = b->NextSet(0); r != 0; r = b->NextSet(r)) {
      ASSERT_TRUE(m[static_cast<std::size_t>(r)]) << "record " << r;
      ++seen;
    }
    EXPECT_EQ(seen, total);
    const std::uint32_t* words = b->Words();
    for (int r = 1; r <= count; ++r)
      ASSERT_EQ(((words[(r - 1) / 32] >> ((r - 1) % 32)) & 1u) != 0, m[static_cast<std::size_t>(r)])
          << "word of record " << r;
  }
}

// A run set at once leaves what SetBit on each of its records in turn
// leaves: the bits, the kept counts and the steps over them, whether the
// bitmap is all set, and what a copy taken before the run takes when it
// copies the bitmap again (only the words the run changed).
TEST(RecordsBitmap, ARunSetAtOnceAgreesWithItsRecordsSetOneByOne) {
  const auto scatter = [](TRecordsBitmap& b) {
    for (int r = 1; r <= b.RecordCount(); ++r)
      if (Mix(static_cast<std::uint64_t>(r)) % 7 == 0) b.SetBit(r);
  };
  const BitmapStart starts[] = {
      {"empty", 70001, [](TRecordsBitmap&) {}},
      {"scattered", 70001, scatter},
      {"scattered, counted", 70001,
       [&](TRecordsBitmap& b) {
         scatter(b);
         (void)b.CountSet();
       }},
      {"set whole", 6000, [](TRecordsBitmap& b) { b.SetAll(); }},
      {"set whole, then grown", 5000,
       [](TRecordsBitmap& b) {
         b.SetAll();
         (void)b.CountSet();
         b.SetRecordCount(5100);
       }},
      {"set whole, one cleared", 6000,
       [](TRecordsBitmap& b) {
         b.SetAll();
         b.ClearBit(3000);
       }},
  };
  const std::pair<int, int> runs[] = {{1, 1},         {1, 32},       {31, 33},      {64, 65},
                                      {2040, 4100},   {2999, 3001},  {4990, 5100},  {5050, 5100},
                                      {69990, 70001}, {69000, 80000}, {-5, 40},      {100, 99}};
  for (const BitmapStart& start : starts) {
    for (const auto& [from, to] : runs) {
      for (const bool copied : {false, true}) {
        SCOPED_TRACE(std::string(start.name) + " " + std::to_string(from) + ".." + std::to_string(to) +
                     (copied ? " copied" : ""));
        TRecordsBitmap one, run, heldOne, heldRun;
        std::vector<bool> m = PrepareAlike(start, {&one, &run});
        const int count = one.RecordCount();
        if (copied) {
          heldOne.Assign(one);
          heldRun.Assign(run);
        }
        for (int r = std::max(from, 1); r <= std::min(to, count); ++r) {
          one.SetBit(r);
          m[static_cast<std::size_t>(r)] = true;
        }
        run.SetRecords(from, to);
        if (copied) {
          heldOne.Assign(one);
          heldRun.Assign(run);
        }
        const bool allSet = one.AllSet();
        if (copied)
          ExpectBitmapsHoldTheModel({&one, &run, &heldOne, &heldRun}, m, count, allSet,
                                    {1, 33, 2049, 3001, 5051, 69999});
        else
          ExpectBitmapsHoldTheModel({&one, &run}, m, count, allSet, {1, 33, 2049, 3001, 5051, 69999});
        // Asked of the run's records and of those beside it.
        EXPECT_EQ(run.AnySet(from, to), std::max(from, 1) <= std::min(to, count));
        for (const auto& [a, b] : {std::pair{from - 40, to + 40}, std::pair{from, to}, std::pair{1, count}}) {
          const int lo = std::max(a, 1), hi = std::min(b, count);
          EXPECT_EQ(run.CountSetIn(a, b),
                    lo <= hi ? static_cast<int>(std::count(m.begin() + lo, m.begin() + hi + 1, true)) : 0);
        }
        EXPECT_EQ(run.AnySet(to + 1, to + 40),
                  std::find(m.begin() + std::min(std::max(to + 1, 1), count + 1),
                            m.begin() + std::min(std::max(to + 41, 1), count + 1), true) !=
                      m.begin() + std::min(std::max(to + 41, 1), count + 1));
      }
    }
  }
}

// A bitmap that took a copy of one set whole and takes it again after bits
// of it were cleared (a table without deleted records whose live records a
// cursor copied, then a record deleted): every record past the cleared
// ones is still set in the copy, for records cleared in the first word, a
// middle word and the last one.
TEST(RecordsBitmap, ACopyOfAWholeBitmapTakenAgainAfterAClearKeepsTheOtherRecords) {
  for (const int cleared : {1, 40, 3000, 5999, 6000}) {
    SCOPED_TRACE("record " + std::to_string(cleared));
    TRecordsBitmap source, copy;
    source.SetRecordCount(6000);
    source.SetAll();
    copy.Assign(source);
    source.ClearBit(cleared);
    copy.Assign(source);
    EXPECT_EQ(copy.CountSet(), 5999);
    for (int r = 1; r <= 6000; ++r) ASSERT_EQ(copy.IsSet(r), r != cleared) << "record " << r;
  }
}

// A word's refused records cleared at once (as a filter pass over every
// record clears them) beside the same records cleared one by one: the bits,
// counts, positions, words and whole-set state agree, from every kind of
// start, for words at the block's, a chunk's and the record count's edges,
// and with masks from a hash that reach past the last record.
TEST(RecordsBitmap, AWordClearedAtOnceAgreesWithItsRecordsClearedOneByOne) {
  const auto scatter = [](TRecordsBitmap& b) {
    for (int r = 1; r <= b.RecordCount(); ++r)
      if (Mix(static_cast<std::uint64_t>(r)) % 3 != 0) b.SetBit(r);
  };
  const BitmapStart starts[] = {
      {"empty", 70001, [](TRecordsBitmap&) {}},
      {"scattered", 70001, scatter},
      {"scattered, counted",
       70001,
       [&](TRecordsBitmap& b) {
         scatter(b);
         (void)b.CountSet();
       }},
      {"set whole", 6000, [](TRecordsBitmap& b) { b.SetAll(); }},
      {"set whole, counted", 6000,
       [](TRecordsBitmap& b) {
         b.SetAll();
         (void)b.CountSetBefore(3000);
       }},
      {"set whole, then grown", 5000,
       [](TRecordsBitmap& b) {
         b.SetAll();
         (void)b.CountSet();
         b.SetRecordCount(5100);
         b.SetBit(5090);
       }},
  };
  // Words 0, 1, at chunk edges (64 words a chunk), the last (partial) one
  // and past it; several words one after another.
  const std::vector<std::vector<int>> wordRuns = {{0}, {1}, {63, 64}, {62, 63, 64, 65}, {155, 156, 157}, {159}, {187},
                                                  {2187}, {2186, 2187, 2188}, {-1, 5000}};
  for (const BitmapStart& start : starts) {
    for (const std::vector<int>& words : wordRuns) {
      for (const bool copied : {false, true}) {
        SCOPED_TRACE(std::string(start.name) + " from word " + std::to_string(words.front()) +
                     (copied ? " copied" : ""));
        TRecordsBitmap one, word, heldOne, heldWord;
        std::vector<bool> m = PrepareAlike(start, {&one, &word});
        const int count = one.RecordCount();
        if (copied) {
          heldOne.Assign(one);
          heldWord.Assign(word);
        }
        for (const int w : words) {
          const auto mask = static_cast<std::uint32_t>(Mix(static_cast<std::uint64_t>(w) + 99));
          for (int k = 0; k < 32; ++k) {
            const int r = w * 32 + k + 1;
            if (((mask >> k) & 1u) == 0 || r < 1 || r > count) continue;
            one.ClearBit(r);
            m[static_cast<std::size_t>(r)] = false;
          }
          word.ClearWordBits(w, mask);
        }
        if (copied) {
          heldOne.Assign(one);
          heldWord.Assign(word);
        }
        const bool allSet = one.AllSet();
        if (copied)
          ExpectBitmapsHoldTheModel({&one, &word, &heldOne, &heldWord}, m, count, allSet,
                                    {1, 33, 2049, 2081, 3001, 5051, 69999});
        else
          ExpectBitmapsHoldTheModel({&one, &word}, m, count, allSet, {1, 33, 2049, 2081, 3001, 5051, 69999});
      }
    }
  }
}

// A bitmap beside its plain model.
struct ModelBitmap {
  TRecordsBitmap b;
  std::vector<bool> m{false};  // m[0] unused
  void Resize(int n) {
    b.SetRecordCount(n);
    m.resize(static_cast<std::size_t>(n) + 1, false);
  }
  void Set(int r, bool on) {
    if (on)
      b.SetBit(r);
    else
      b.ClearBit(r);
    m[static_cast<std::size_t>(r)] = on;
  }
  void Take(ModelBitmap& other) {
    b.Assign(other.b);
    m = other.m;
  }
};

// A bitmap's life as a cursor's: set whole, grown record by record and
// cleared record by record, copied onto and from (again and again, with and
// without changes between), cleared and reused with its old words left in
// the block, beside a plain model, at record counts on word and chunk
// edges, with records picked by a hash of the step.
TEST(RecordsBitmap, WholeWordsStaleWordsAndRepeatedCopiesAgreeWithAModel) {
  const auto mix = Mix;
  using Side = ModelBitmap;
  const auto check = [](const Side& s, const char* what, int round) {
    const TRecordsBitmap& b = s.b;
    int total = 0, first = 0, last = 0;
    for (int r = 1; r <= b.RecordCount(); ++r) {
      ASSERT_EQ(b.IsSet(r), s.m[static_cast<std::size_t>(r)]) << what << " round " << round << " record " << r;
      if (s.m[static_cast<std::size_t>(r)]) {
        ++total;
        if (first == 0) first = r;
        last = r;
      }
    }
    ASSERT_EQ(b.CountSet(), total) << what << " round " << round;
    ASSERT_EQ(b.NextSet(0), first) << what << " round " << round;
    ASSERT_EQ(b.PriorSet(b.RecordCount() + 1), last) << what << " round " << round;
    // Every step forward and back, one record at a time, meets the model.
    for (int r = 0, next = b.NextSet(0); next != 0; r = next, next = b.NextSet(r)) {
      for (int q = r + 1; q < next; ++q) ASSERT_FALSE(s.m[static_cast<std::size_t>(q)]) << what << " " << q;
      ASSERT_EQ(b.PriorSet(next), r) << what << " round " << round << " record " << next;
    }
    if (b.RecordCount() > 0) {
      const int r = b.RecordCount() / 2 + 1;
      int before = 0;
      for (int q = 1; q < r; ++q) before += s.m[static_cast<std::size_t>(q)];
      ASSERT_EQ(b.CountSetBefore(r), before) << what << " round " << round;
    }
  };
  const auto checkWords = [](const Side& s, const char* what, int round) {
    const std::uint32_t* words = s.b.Words();
    for (int r = 1; r <= s.b.RecordCount(); ++r)
      ASSERT_EQ(((words[(r - 1) / 32] >> ((r - 1) % 32)) & 1u) != 0, s.m[static_cast<std::size_t>(r)])
          << what << " round " << round << " record " << r;
  };
  for (const int size : {1, 31, 32, 33, 63, 64, 65, 2047, 2048, 2049, 6000, 70001}) {
    Side table, cursor, copy;
    table.Resize(size);
    table.b.SetAll();
    std::fill(table.m.begin() + 1, table.m.end(), true);
    for (int round = 0; round < 12; ++round) {
      const std::uint64_t h = mix(static_cast<std::uint64_t>(size) * 131 + static_cast<std::uint64_t>(round));
      // The cursor takes the table's records (twice: the second copies
      // nothing and must still agree), then follows a few appends and
      // deletions of its own.
      cursor.b.Assign(table.b);
      cursor.m = table.m;
      cursor.b.Assign(table.b);
      check(cursor, "copy of the table", round);
      const int appends = static_cast<int>(h % 40);
      for (int i = 0; i < appends; ++i) {
        const int n = cursor.b.RecordCount() + 1;
        cursor.Resize(n);
        if (mix(h + static_cast<std::uint64_t>(i)) % 5 != 0) {
          cursor.b.SetBit(n);
          cursor.m[static_cast<std::size_t>(n)] = true;
        }
      }
      check(cursor, "appended", round);
      for (int i = 0; i < 3; ++i) {
        const int r = 1 + static_cast<int>(mix(h ^ static_cast<std::uint64_t>(i + 7)) %
                                           static_cast<std::uint64_t>(cursor.b.RecordCount()));
        cursor.b.ClearBit(r);
        cursor.m[static_cast<std::size_t>(r)] = false;
      }
      check(cursor, "cleared", round);
      // A copy of the cursor, then the cursor changed: copying it again
      // must bring the change over.
      copy.b.Assign(cursor.b);
      copy.m = cursor.m;
      const int r = 1 + static_cast<int>(h % static_cast<std::uint64_t>(cursor.b.RecordCount()));
      cursor.b.SetBit(r);
      cursor.m[static_cast<std::size_t>(r)] = true;
      check(copy, "copy before the change", round);
      copy.b.Assign(cursor.b);
      copy.m = cursor.m;
      check(copy, "copy after the change", round);
      // The table follows the cursor's changes (as a table's kept records
      // follow its cursors'), or takes its records back whole.
      if (round % 4 == 3) {
        table.b.SetRecordCount(cursor.b.RecordCount());
        table.m.resize(cursor.m.size());
        table.b.SetAll();
        std::fill(table.m.begin() + 1, table.m.end(), true);
      } else {
        table.b.Assign(cursor.b);
        table.m = cursor.m;
      }
      check(table, "table", round);
      // AND and OR of the whole table with the cursor's few records.
      Side narrowed;
      narrowed.Resize(table.b.RecordCount());
      narrowed.b.SetAll();
      std::fill(narrowed.m.begin() + 1, narrowed.m.end(), true);
      narrowed.b.AndWith(copy.b);
      for (std::size_t q = 1; q < narrowed.m.size(); ++q)
        narrowed.m[q] = narrowed.m[q] && q < copy.m.size() && copy.m[q];
      check(narrowed, "whole AND copy", round);
      // Cleared and used again: its old words stay behind in the block.
      cursor.b.ClearAll();
      std::fill(cursor.m.begin(), cursor.m.end(), false);
      check(cursor, "cleared whole", round);
      const int far = 1 + static_cast<int>(mix(h + 99) % static_cast<std::uint64_t>(cursor.b.RecordCount()));
      cursor.b.SetBit(far);
      cursor.m[static_cast<std::size_t>(far)] = true;
      cursor.b.OrWith(narrowed.b);
      for (std::size_t q = 1; q < cursor.m.size(); ++q) cursor.m[q] = cursor.m[q] || (q < narrowed.m.size() && narrowed.m[q]);
      check(cursor, "reused", round);
      checkWords(cursor, "reused words", round);
      cursor.b.Invert();
      for (std::size_t q = 1; q < cursor.m.size(); ++q) cursor.m[q] = !cursor.m[q];
      check(cursor, "inverted", round);
      checkWords(cursor, "inverted words", round);
      cursor.b.ClearAll();
      std::fill(cursor.m.begin(), cursor.m.end(), false);
      checkWords(cursor, "cleared words", round);
    }
  }
}

// Bitmaps cleared and copied onto again from the same table's records, each
// taking another bitmap's role every round (as pooled bitmaps come back to a
// statement's cursor and filters): what a block holds from an earlier copy,
// and the words written over it since, must never show through.
TEST(RecordsBitmap, CopiesTakenBackFromTheBlockAgreeWithAModel) {
  const auto mix = Mix;
  using Side = ModelBitmap;
  const auto check = [](const Side& s, const char* what, int size, int round) {
    const TRecordsBitmap& b = s.b;
    ASSERT_EQ(static_cast<std::size_t>(b.RecordCount()) + 1, s.m.size()) << what << " size " << size;
    int total = 0;
    for (int r = 1; r <= b.RecordCount(); ++r) {
      ASSERT_EQ(b.IsSet(r), s.m[static_cast<std::size_t>(r)])
          << what << " size " << size << " round " << round << " record " << r;
      total += s.m[static_cast<std::size_t>(r)];
    }
    ASSERT_EQ(b.CountSet(), total) << what << " size " << size << " round " << round;
    int walked = 0;
    for (int r = b.NextSet(0); r != 0; r = b.NextSet(r)) {
      ASSERT_TRUE(s.m[static_cast<std::size_t>(r)]) << what << " size " << size << " round " << round << " " << r;
      ++walked;
    }
    ASSERT_EQ(walked, total) << what << " size " << size << " round " << round;
  };
  for (const int size : {33, 2049, 70001}) {
    // The table's live records: every record but some scattered ones.
    Side table;
    table.Resize(size);
    table.b.SetAll();
    std::fill(table.m.begin() + 1, table.m.end(), true);
    for (int i = 0; i < 1 + size / 500; ++i)
      table.Set(1 + static_cast<int>(mix(static_cast<std::uint64_t>(size) + i) % static_cast<std::uint64_t>(size)),
                false);
    std::vector<Side> pool(4);
    for (int round = 0; round < 40; ++round) {
      const std::uint64_t h = mix(static_cast<std::uint64_t>(size) * 977 + static_cast<std::uint64_t>(round));
      const auto pick = [&](std::uint64_t k) {
        return 1 + static_cast<int>(mix(h + k) % static_cast<std::uint64_t>(table.b.RecordCount()));
      };
      // This round's roles.
      Side& live = pool[h % 4];
      Side& visible = pool[(h % 4 + 1 + (h >> 8) % 3) % 4];
      Side* filter = nullptr;
      for (Side& s : pool)
        if (&s != &live && &s != &visible) filter = &s;
      live.Take(table);
      check(live, "live", size, round);
      visible.Take(live);
      check(visible, "visible", size, round);
      // A filter: the live records AND one key's few records.
      filter->Take(live);
      Side key;
      key.Resize(table.b.RecordCount());
      key.b.ClearAll();
      for (int i = 0; i < 3; ++i) key.Set(pick(static_cast<std::uint64_t>(i) + 11), true);
      filter->b.AndWith(key.b);
      for (std::size_t q = 1; q < filter->m.size(); ++q) filter->m[q] = filter->m[q] && key.m[q];
      check(*filter, "filter", size, round);
      // The visible records narrowed to the filter's, or changed by hand.
      switch (h % 5) {
        case 0:
          visible.Take(*filter);
          break;
        case 1:
          visible.Set(pick(21), false);
          visible.Set(pick(22), true);
          break;
        case 2:
          visible.b.OrWith(key.b);
          for (std::size_t q = 1; q < visible.m.size(); ++q) visible.m[q] = visible.m[q] || key.m[q];
          break;
        case 3:
          visible.b.Invert();
          for (std::size_t q = 1; q < visible.m.size(); ++q) visible.m[q] = !visible.m[q];
          break;
        default:
          (void)visible.b.Words();
          break;
      }
      check(visible, "visible changed", size, round);
      // The table changes now and then (a record deleted or added, every
      // record set, its words written out), or stays as it was.
      switch ((h >> 16) % 6) {
        case 0:
          table.Set(pick(31), false);
          break;
        case 1: {
          const int n = table.b.RecordCount() + 1;
          table.Resize(n);
          table.Set(n, true);
          break;
        }
        case 2:
          (void)table.b.Words();
          break;
        case 3:
          if (round % 10 == 3) {
            table.b.SetAll();
            std::fill(table.m.begin() + 1, table.m.end(), true);
            table.Set(pick(32), false);
          }
          break;
        default:
          break;
      }
      // Back to the pool: cleared, shortened or reset; one of them used
      // for a few records of its own first.
      Side& other = pool[(h >> 24) % 4];
      other.b.ClearAll();
      std::fill(other.m.begin(), other.m.end(), false);
      other.Resize(table.b.RecordCount());
      other.Set(pick(41), true);
      check(other, "reused", size, round);
      for (std::size_t i = 0; i < pool.size(); ++i) {
        switch ((h >> (32 + 2 * i)) % 4) {
          case 0:
            pool[i].b.Reset();
            pool[i].m.assign(1, false);
            break;
          case 1:
            if (pool[i].b.RecordCount() > 1) {
              pool[i].Resize(pool[i].b.RecordCount() - 1);
              pool[i].b.ClearAll();
              std::fill(pool[i].m.begin(), pool[i].m.end(), false);
            }
            break;
          default:
            pool[i].b.ClearAll();
            std::fill(pool[i].m.begin(), pool[i].m.end(), false);
            break;
        }
        check(pool[i], "pooled", size, round);
      }
    }
  }
}

// Counts built once and carried through NOT and copies stay right as bits
// change after them.
TEST(RecordsBitmap, CountsCarriedThroughInvertAndCopiesFollowChanges) {
  TRecordsBitmap deleted, live, copy;
  deleted.SetRecordCount(100000);
  std::vector<int> gone;
  for (int i = 0; i < 300; ++i) {
    const int r = 1 + static_cast<int>((static_cast<std::uint64_t>(i) * 2654435761u) % 100000);
    deleted.SetBit(r);
    gone.push_back(r);
  }
  std::sort(gone.begin(), gone.end());
  gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
  const int deletedCount = static_cast<int>(gone.size());
  ASSERT_EQ(deleted.CountSet(), deletedCount);  // counts built here
  deleted.Invert();
  EXPECT_EQ(deleted.CountSet(), 100000 - deletedCount);
  live.Assign(deleted);
  copy.Assign(live);
  live.ClearBit(gone.back() == 100000 ? 1 : 100000);
  live.SetBit(gone.front());
  EXPECT_EQ(live.CountSet(), 100000 - deletedCount);
  EXPECT_EQ(copy.CountSet(), 100000 - deletedCount);
  EXPECT_EQ(copy.CountSetBefore(gone.front() + 1), gone.front() - 1);
  EXPECT_EQ(live.CountSetBefore(gone.front() + 1), gone.front());
  std::int32_t at = 0, counter = 0;
  ASSERT_TRUE(copy.FindNext(at, 50000, counter));
  int expect = 0, seen = 0;
  for (int r = 1; r <= 100000 && seen < 50000; ++r)
    if (!std::binary_search(gone.begin(), gone.end(), r)) {
      ++seen;
      expect = r;
    }
  EXPECT_EQ(at, expect);
  live.SetRecordCount(100050);
  live.SetBit(100050);
  EXPECT_EQ(live.CountSet(), 100000 - deletedCount + 1);
}

TEST(RecordsBitmapStack, PoolsUpToSixtyFour) {
  TRecordsBitmapStack pool;
  TRecordsBitmap* fresh = pool.Pop();
  EXPECT_EQ(fresh->RecordCount(), 0);
  fresh->SetRecordCount(100);
  fresh->SetBit(5);
  const std::uint32_t* block = fresh->Words();
  pool.Push(fresh);
  EXPECT_EQ(fresh, nullptr);
  TRecordsBitmap* reused = pool.Pop();
  EXPECT_EQ(reused->RecordCount(), 100);  // keeps count and block, cleared
  EXPECT_EQ(reused->Words(), block);
  EXPECT_EQ(reused->CountSet(), 0);

  std::vector<TRecordsBitmap*> many;
  for (int i = 0; i < 70; ++i) many.push_back(new TRecordsBitmap());
  for (TRecordsBitmap*& m : many) pool.Push(m);
  EXPECT_EQ(pool.Count(), 64u);  // the six beyond were freed (ASan sees no leak)
  TRecordsBitmap* none = nullptr;
  pool.Push(none);
  EXPECT_EQ(pool.Count(), 64u);
  pool.Push(reused);
  EXPECT_EQ(pool.Count(), 64u);
}

// A thread keeps small bitmaps it gives back for itself (counted as pooled),
// hands them out again cleared with their blocks, sends larger ones to the
// shared pool, and gives its own to the pool when it ends.
TEST(RecordsBitmapStack, AThreadsOwnBitmapsComeBackClearedAndGoToThePoolAtItsEnd) {
  const bool made = RecordsBitmapPool() == nullptr;
  if (made) CreateRecordsBitmapPool();
  TRecordsBitmapStack& pool = *RecordsBitmapPool();
  const std::size_t before = pool.Count();
  ASSERT_LT(before + 2, TRecordsBitmapStack::kMaxPooled);
  const std::int32_t large = static_cast<std::int32_t>(TRecordsBitmapStack::kMaxThreadPooledBytes) * 8 + 64;
  std::size_t inThread = 0;
  std::thread user([&] {
    TRecordsBitmap* small = NewRecordsBitmap();
    small->SetRecordCount(1000);
    small->SetBit(5);
    const std::uint32_t* block = small->Words();
    FreeRecordsBitmap(small);
    EXPECT_EQ(small, nullptr);
    TRecordsBitmap* again = NewRecordsBitmap();
    EXPECT_EQ(again->Words(), block);
    EXPECT_EQ(again->RecordCount(), 1000);
    EXPECT_EQ(again->CountSet(), 0);
    TRecordsBitmap* wide = NewRecordsBitmap();
    wide->SetRecordCount(large);
    wide->SetBit(large);
    EXPECT_GT(wide->Capacity(), TRecordsBitmapStack::kMaxThreadPooledBytes);
    FreeRecordsBitmap(again);
    FreeRecordsBitmap(wide);
    inThread = pool.Count();
  });
  user.join();
  EXPECT_EQ(inThread, before + 2);
  EXPECT_EQ(pool.Count(), before + 2);
  if (made) FreeRecordsBitmapPool();
}

TEST(RecordsBitmapStack, KeepsBlocksUpToItsBound) {
  TRecordsBitmapStack pool;
  const std::int32_t records = TRecordsBitmap::kKeptBlockBytes * 8;
  const int fit = static_cast<int>(TRecordsBitmapStack::kMaxPooledBytes / TRecordsBitmap::kKeptBlockBytes);
  std::vector<TRecordsBitmap*> bitmaps;
  for (int i = 0; i < fit + 2; ++i) {
    TRecordsBitmap* b = pool.Pop();
    b->SetRecordCount(records);
    b->SetBit(records);
    bitmaps.push_back(b);
  }
  for (TRecordsBitmap*& b : bitmaps) pool.Push(b);
  EXPECT_EQ(pool.Count(), static_cast<std::size_t>(fit + 2));
  // The last two came in past the bound: pooled without their blocks.
  for (int i = fit + 1; i >= 0; --i) {
    SCOPED_TRACE(i);
    TRecordsBitmap* b = pool.Pop();
    if (i >= fit) {
      EXPECT_EQ(b->Capacity(), 0u);
      EXPECT_EQ(b->RecordCount(), 0);
    } else {
      EXPECT_EQ(b->Capacity(), static_cast<std::uint32_t>(TRecordsBitmap::kKeptBlockBytes));
      EXPECT_EQ(b->CountSet(), 0);
    }
    bitmaps[static_cast<std::size_t>(i)] = b;
  }
  // Taken out again, they make room for blocks once more.
  TRecordsBitmap* big = bitmaps.back();
  big->SetRecordCount(records);
  pool.Push(big);
  TRecordsBitmap* back = pool.Pop();
  EXPECT_EQ(back->Capacity(), static_cast<std::uint32_t>(TRecordsBitmap::kKeptBlockBytes));
  bitmaps.back() = back;
  for (TRecordsBitmap*& b : bitmaps) pool.Push(b);
}

}  // namespace
}  // namespace korvax
