// The row pipe when the memory for a stage's start, or for anything after
// it, runs out: each allocation in turn fails once, and every run ends with
// the rows before its failure written in order and that failure answered or
// thrown, never with a thread left running.  A program of its own, since it
// replaces the allocation functions of the whole program.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "row_pipe.h"

namespace {

// The allocation with this number (counted from 1 once armed) fails; 0
// fails none.
std::atomic<long> g_failingAllocation{0};
std::atomic<long> g_allocations{0};

void* Allocate(std::size_t n) {
  const long failing = g_failingAllocation.load(std::memory_order_relaxed);
  if (failing != 0 && g_allocations.fetch_add(1, std::memory_order_relaxed) + 1 == failing) throw std::bad_alloc();
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace exportapp {
namespace {

struct TBatch {
  std::vector<std::int64_t> rows;
  std::vector<std::string> texts;
  std::size_t count = 0;
};

// Long enough to be allocated.
std::string TextOf(std::int64_t row) { return std::string(40, char('a' + row % 26)); }

TEST(RowPipeStartTest, AnAllocationFailingAnywhereEndsThePipeWithTheRowsBeforeIt) {
  constexpr std::int64_t kRows = 40;
  constexpr std::size_t kBatchRows = 4;
  // Past the last allocation a run makes, nothing fails any more.
  for (long failing = 1; failing <= 800; ++failing) {
    // Odd runs with a converter, even ones without.
    const bool withConverter = failing % 2 == 1;
    SCOPED_TRACE("allocation " + std::to_string((failing + 1) / 2) + (withConverter ? " with" : " without") +
                 " a converter");
    std::int64_t next = 0;
    const std::function<bool(TBatch&)> fill = [&](TBatch& batch) {
      batch.count = 0;
      while (batch.count < kBatchRows) {
        if (next >= kRows) return false;
        if (batch.rows.size() <= batch.count) {
          batch.rows.emplace_back();
          batch.texts.emplace_back();
        }
        // Without a converter the text comes with the row.
        if (!withConverter) batch.texts[batch.count] = TextOf(next);
        batch.rows[batch.count++] = next++;
      }
      return true;
    };
    const std::function<void(TBatch&)> convert = [](TBatch& batch) {
      for (std::size_t r = 0; r < batch.count; ++r) {
        try {
          batch.texts[r] = TextOf(batch.rows[r]);
        } catch (...) {
          batch.count = r;
          throw;
        }
      }
    };
    std::vector<std::int64_t> written;
    written.reserve(kRows);
    bool textsRight = true, finished = false;
    const std::function<void(TBatch&)> drain = [&](TBatch& batch) {
      for (std::size_t r = 0; r < batch.count; ++r) {
        if (batch.texts[r] != TextOf(batch.rows[r])) textsRight = false;
        written.push_back(batch.rows[r]);
      }
    };
    const std::function<void()> finish = [&] { finished = true; };

    std::exception_ptr failed;
    bool thrown = false;
    g_allocations = 0;
    g_failingAllocation = (failing + 1) / 2;
    try {
      failed = withConverter ? RunBatchPipe<TBatch>(3, fill, convert, drain, finish)
                             : RunBatchPipe<TBatch>(3, fill, drain, finish);
    } catch (const std::bad_alloc&) {
      thrown = true;
    }
    g_failingAllocation = 0;

    const bool failedSomewhere = thrown || failed != nullptr;
    EXPECT_EQ(finished, !failedSomewhere);
    if (!failedSomewhere) {
      EXPECT_EQ(written.size(), static_cast<std::size_t>(kRows));
    }
    for (std::size_t i = 0; i < written.size(); ++i) ASSERT_EQ(written[i], static_cast<std::int64_t>(i));
    EXPECT_TRUE(textsRight);
    if (failed) {
      EXPECT_THROW(std::rethrow_exception(failed), std::bad_alloc);
    }
  }
}

}  // namespace
}  // namespace exportapp
