// The hand-over of rows between the export's reading and writing sides: rows
// arrive whole and in order, reading stays on the calling thread and writing
// on one other thread, and a failure on either side ends both with the
// outcome of the two taking turns row by row (no hang, nothing unbounded).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "row_pipe.h"

namespace exportapp {
namespace {

// 0, 1, ..., n - 1.
std::vector<std::int64_t> FirstNumbers(std::int64_t n) {
  std::vector<std::int64_t> numbers;
  for (std::int64_t i = 0; i < n; ++i) numbers.push_back(i);
  return numbers;
}

// The message of a failure, empty for none.
std::string FailureText(const std::exception_ptr& failed) {
  if (!failed) return "";
  try {
    std::rethrow_exception(failed);
  } catch (const std::exception& e) {
    return e.what();
  }
}

struct TRow {
  std::int64_t number = -1;
  std::string text;  // a buffer kept from batch to batch
};

struct TBatch {
  std::vector<TRow> rows;
  std::size_t count = 0;
};

std::string TextOf(std::int64_t n) { return std::string(static_cast<std::size_t>(n % 7 + 1), char('a' + n % 26)); }

TEST(RowPipeTest, RowsArriveInOrderAndFailuresEndBothSidesAsTakingTurnsWould) {
  struct Case {
    const char* name;
    std::int64_t rows;       // the reader's rows
    std::int64_t readFails;  // the row whose reading throws (-1: none)
    std::int64_t writeFails; // the row whose writing throws (-1: none)
    bool finishFails;
    std::size_t batchRows, batches;
    // Expected.
    std::int64_t written;
    const char* failure;  // "" for none
    bool finished;
  };
  const std::vector<Case> cases = {
      {"no rows", 0, -1, -1, false, 4, 2, 0, "", true},
      {"fewer rows than a batch", 3, -1, -1, false, 4, 2, 3, "", true},
      {"rows filling the batches exactly", 16, -1, -1, false, 4, 2, 16, "", true},
      {"many rounds of the ring", 1000, -1, -1, false, 7, 3, 1000, "", true},
      {"one row a batch, one batch", 50, -1, -1, false, 1, 1, 50, "", true},
      {"read fails on the first row", 100, 0, -1, false, 4, 2, 0, "read 0", false},
      {"read fails inside a batch", 100, 53, -1, false, 4, 2, 53, "read 53", false},
      {"read fails at a batch boundary", 100, 52, -1, false, 4, 2, 52, "read 52", false},
      {"write fails on the first row", 100, -1, 0, false, 4, 2, 0, "write 0", false},
      {"write fails deep in the rows", 1000, -1, 777, false, 8, 3, 777, "write 777", false},
      {"write fails before a later read failure", 1000, 600, 500, false, 8, 3, 500, "write 500", false},
      {"read fails before a later write failure", 1000, 500, 600, false, 8, 3, 500, "read 500", false},
      {"read and write fail on the same row", 100, 40, 40, false, 4, 2, 40, "read 40", false},
      {"write fails on the last row", 100, -1, 99, false, 4, 2, 99, "write 99", false},
      {"finish fails", 100, -1, -1, true, 4, 2, 100, "finish", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::thread::id caller = std::this_thread::get_id();
    std::int64_t next = 0;
    std::atomic<bool> readElsewhere{false};
    // Reads up to batchRows rows into the batch; a failing row leaves the
    // rows before it in the batch.
    const std::function<bool(TBatch&)> fill = [&](TBatch& batch) {
      if (std::this_thread::get_id() != caller) readElsewhere = true;
      batch.count = 0;
      while (batch.count < c.batchRows) {
        if (next == c.readFails) throw std::runtime_error("read " + std::to_string(next));
        if (next >= c.rows) return false;
        if (batch.rows.size() <= batch.count) batch.rows.emplace_back();
        TRow& row = batch.rows[batch.count++];
        row.number = next;
        row.text = TextOf(next);
        ++next;
      }
      return true;
    };
    std::vector<std::int64_t> got;
    std::thread::id writerThread;
    bool wroteOnTwoThreads = false, wroteOnCaller = false, textsRight = true, finished = false;
    std::int64_t written = 0;
    const std::function<void(TBatch&)> drain = [&](TBatch& batch) {
      const std::thread::id me = std::this_thread::get_id();
      if (me == caller) wroteOnCaller = true;
      if (writerThread == std::thread::id()) writerThread = me;
      if (writerThread != me) wroteOnTwoThreads = true;
      for (std::size_t r = 0; r < batch.count; ++r) {
        const TRow& row = batch.rows[r];
        if (row.number == c.writeFails) throw std::runtime_error("write " + std::to_string(row.number));
        if (row.text != TextOf(row.number)) textsRight = false;
        got.push_back(row.number);
        ++written;
        // Yielding now and then shuffles which side waits for the other.
        if (row.number % 5 == 0) std::this_thread::yield();
      }
    };
    const std::function<void()> finish = [&] {
      finished = true;
      if (c.finishFails) throw std::runtime_error("finish");
    };
    const std::exception_ptr failed = RunBatchPipe<TBatch>(c.batches, fill, drain, finish);

    EXPECT_EQ(written, c.written);
    EXPECT_EQ(got, FirstNumbers(c.written));
    EXPECT_TRUE(textsRight);
    EXPECT_EQ(FailureText(failed), c.failure);
    EXPECT_EQ(finished, c.finished);
    EXPECT_FALSE(readElsewhere) << "read off the calling thread";
    EXPECT_FALSE(wroteOnCaller) << "written on the calling thread";
    EXPECT_FALSE(wroteOnTwoThreads);
    // After a write failure the reader stops within the ring's rows and
    // the one batch it may be filling.
    if (c.writeFails >= 0 && std::string(c.failure).rfind("write", 0) == 0) {
      EXPECT_LE(next, c.writeFails + 1 + static_cast<std::int64_t>((c.batches + 1) * c.batchRows));
    }
  }
}

// A writer that fails while the reader waits for room, and a reader that
// fails while the writer waits for rows, both with the other side held up
// until then: neither side is left waiting.
TEST(RowPipeTest, NeitherSideWaitsForeverOnTheOther) {
  for (const bool writerFails : {true, false}) {
    SCOPED_TRACE(writerFails ? "writer fails" : "reader fails");
    std::atomic<int> readRows{0};
    std::int64_t writtenRows = 0;
    const std::function<bool(TBatch&)> fill = [&](TBatch& batch) {
      batch.count = 0;
      batch.rows.resize(4);
      while (batch.count < 4) {
        if (!writerFails && readRows == 30) throw std::runtime_error("read");
        batch.rows[batch.count++].number = readRows++;
      }
      return true;  // endless: only a failure ends it
    };
    const std::function<void(TBatch&)> drain = [&](TBatch& batch) {
      for (std::size_t r = 0; r < batch.count; ++r) {
        const std::int64_t number = batch.rows[r].number;
        if (writerFails) {
          // Holds until the reader has filled the whole ring and waits.
          if (number == 0)
            while (readRows < 2 * 4) std::this_thread::yield();
          if (number == 5) throw std::runtime_error("write");
        }
        ++writtenRows;
      }
    };
    const std::exception_ptr failed = RunBatchPipe<TBatch>(2, fill, drain, [] {});
    ASSERT_TRUE(failed);
    EXPECT_EQ(writtenRows, writerFails ? 5 : 30);
  }
}

// With a converter between the two: each stage on a thread of its own (the
// reader on the calling one), the rows whole and in order, and a failure of
// any stage at any row ending all three with the outcome of the three taking
// turns row by row: the rows before the first failing one written, that
// failure reported, finish run only when nothing failed.
TEST(RowPipeTest, WithAConverterRowsGoInOrderAndTheFirstFailureInRowOrderWins) {
  struct Case {
    const char* name;
    std::int64_t rows;
    std::int64_t readFails, convertFails, writeFails;  // -1: none
    bool finishFails;
    std::size_t batchRows, batches;
    // Expected.
    std::int64_t written;
    const char* failure;  // "" for none
    bool finished;
  };
  const std::vector<Case> cases = {
      {"no rows", 0, -1, -1, -1, false, 4, 3, 0, "", true},
      {"fewer rows than a batch", 3, -1, -1, -1, false, 4, 3, 3, "", true},
      {"many rounds of the ring", 1000, -1, -1, -1, false, 7, 3, 1000, "", true},
      {"one row a batch, one batch", 50, -1, -1, -1, false, 1, 1, 50, "", true},
      {"one row a batch, two batches", 50, -1, -1, -1, false, 1, 2, 50, "", true},
      {"read fails on the first row", 100, 0, -1, -1, false, 4, 3, 0, "read 0", false},
      {"read fails inside a batch", 100, 53, -1, -1, false, 4, 3, 53, "read 53", false},
      {"convert fails on the first row", 100, -1, 0, -1, false, 4, 3, 0, "convert 0", false},
      {"convert fails inside a batch", 100, -1, 53, -1, false, 4, 3, 53, "convert 53", false},
      {"convert fails at a batch boundary", 100, -1, 52, -1, false, 4, 3, 52, "convert 52", false},
      {"convert fails on the last row", 100, -1, 99, -1, false, 4, 3, 99, "convert 99", false},
      {"convert fails deep in the rows", 1000, -1, 777, -1, false, 8, 3, 777, "convert 777", false},
      {"write fails on the first row", 100, -1, -1, 0, false, 4, 3, 0, "write 0", false},
      {"write fails deep in the rows", 1000, -1, -1, 777, false, 8, 3, 777, "write 777", false},
      {"convert fails before a later read failure", 1000, 600, 500, -1, false, 8, 3, 500, "convert 500", false},
      {"read fails before a later convert failure", 1000, 500, 600, -1, false, 8, 3, 500, "read 500", false},
      {"read fails in the batch convert fails in", 100, 42, 41, -1, false, 8, 3, 41, "convert 41", false},
      {"write fails before a later convert failure", 1000, -1, 600, 500, false, 8, 3, 500, "write 500", false},
      {"convert fails before a later write failure", 1000, -1, 500, 600, false, 8, 3, 500, "convert 500", false},
      {"convert and write fail on the same row", 100, -1, 40, 40, false, 4, 3, 40, "convert 40", false},
      {"read and convert fail on the same row", 100, 40, 40, -1, false, 4, 3, 40, "read 40", false},
      {"all three fail, write first", 1000, 700, 600, 500, false, 8, 3, 500, "write 500", false},
      {"finish fails", 100, -1, -1, -1, true, 4, 3, 100, "finish", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::thread::id caller = std::this_thread::get_id();
    std::int64_t next = 0;
    std::atomic<bool> readElsewhere{false};
    const std::function<bool(TBatch&)> fill = [&](TBatch& batch) {
      if (std::this_thread::get_id() != caller) readElsewhere = true;
      batch.count = 0;
      while (batch.count < c.batchRows) {
        if (next == c.readFails) throw std::runtime_error("read " + std::to_string(next));
        if (next >= c.rows) return false;
        if (batch.rows.size() <= batch.count) batch.rows.emplace_back();
        TRow& row = batch.rows[batch.count++];
        row.number = next;
        row.text.clear();
        ++next;
      }
      return true;
    };
    // Gives each row its text; a failing row leaves the rows before it.
    std::thread::id converterThread;
    bool convertedOnTwoThreads = false;
    std::int64_t convertedUpTo = -1;  // the converter's last row
    const std::function<void(TBatch&)> convert = [&](TBatch& batch) {
      const std::thread::id me = std::this_thread::get_id();
      if (converterThread == std::thread::id()) converterThread = me;
      if (converterThread != me) convertedOnTwoThreads = true;
      for (std::size_t r = 0; r < batch.count; ++r) {
        TRow& row = batch.rows[r];
        if (row.number == c.convertFails) {
          batch.count = r;
          throw std::runtime_error("convert " + std::to_string(row.number));
        }
        row.text = TextOf(row.number);
        convertedUpTo = row.number;
        if (row.number % 3 == 0) std::this_thread::yield();
      }
    };
    std::vector<std::int64_t> got;
    std::thread::id writerThread;
    bool wroteOnTwoThreads = false, textsRight = true, finished = false;
    const std::function<void(TBatch&)> drain = [&](TBatch& batch) {
      const std::thread::id me = std::this_thread::get_id();
      if (writerThread == std::thread::id()) writerThread = me;
      if (writerThread != me) wroteOnTwoThreads = true;
      for (std::size_t r = 0; r < batch.count; ++r) {
        const TRow& row = batch.rows[r];
        if (row.number == c.writeFails) throw std::runtime_error("write " + std::to_string(row.number));
        if (row.text != TextOf(row.number)) textsRight = false;
        got.push_back(row.number);
        if (row.number % 5 == 0) std::this_thread::yield();
      }
    };
    const std::function<void()> finish = [&] {
      finished = true;
      if (c.finishFails) throw std::runtime_error("finish");
    };
    const std::exception_ptr failed = RunBatchPipe<TBatch>(c.batches, fill, convert, drain, finish);

    EXPECT_EQ(got, FirstNumbers(c.written));
    EXPECT_TRUE(textsRight);
    EXPECT_EQ(FailureText(failed), c.failure);
    EXPECT_EQ(finished, c.finished);
    EXPECT_FALSE(readElsewhere) << "read off the calling thread";
    EXPECT_FALSE(convertedOnTwoThreads);
    EXPECT_FALSE(wroteOnTwoThreads);
    if (c.rows > 0 && c.readFails != 0) {
      EXPECT_NE(converterThread, caller) << "converted on the calling thread";
      EXPECT_NE(converterThread, writerThread) << "converted on the writer's thread";
    }
    if (writerThread != std::thread::id()) {
      EXPECT_NE(writerThread, caller) << "written on the calling thread";
    }
    // After a failure the stages before it stop within the ring's rows and
    // the one batch each may be working on.
    const std::int64_t slack = static_cast<std::int64_t>((c.batches + 2) * c.batchRows);
    if (std::string(c.failure).rfind("write", 0) == 0) {
      EXPECT_LE(next, c.writeFails + 1 + slack);
      EXPECT_LE(convertedUpTo, c.writeFails + slack);
    }
    if (std::string(c.failure).rfind("convert", 0) == 0) {
      EXPECT_LE(next, c.convertFails + 1 + slack);
    }
  }
}

// Each stage failing while the others are held up waiting on it, or it on
// them: none is left waiting.
TEST(RowPipeTest, WithAConverterNoStageWaitsForeverOnAnother) {
  enum class Fails { kReader, kConverter, kWriter };
  for (const Fails fails : {Fails::kReader, Fails::kConverter, Fails::kWriter}) {
    SCOPED_TRACE(static_cast<int>(fails));
    std::atomic<int> readRows{0}, convertedRows{0};
    std::int64_t writtenRows = 0;
    const std::function<bool(TBatch&)> fill = [&](TBatch& batch) {
      batch.count = 0;
      batch.rows.resize(4);
      while (batch.count < 4) {
        if (fails == Fails::kReader && readRows == 30) throw std::runtime_error("read");
        batch.rows[batch.count++].number = readRows++;
      }
      return true;  // endless: only a failure ends it
    };
    const std::function<void(TBatch&)> convert = [&](TBatch& batch) {
      for (std::size_t r = 0; r < batch.count; ++r) {
        const std::int64_t number = batch.rows[r].number;
        if (fails == Fails::kConverter) {
          // Holds until the reader has filled the whole ring and waits.
          if (number == 0)
            while (readRows < 3 * 4) std::this_thread::yield();
          if (number == 9) {
            batch.count = r;
            throw std::runtime_error("convert");
          }
        }
        ++convertedRows;
      }
    };
    const std::function<void(TBatch&)> drain = [&](TBatch& batch) {
      for (std::size_t r = 0; r < batch.count; ++r) {
        const std::int64_t number = batch.rows[r].number;
        if (fails == Fails::kWriter) {
          // Holds until the reader and the converter have filled the ring.
          if (number == 0)
            while (readRows < 3 * 4 || convertedRows < 2 * 4) std::this_thread::yield();
          if (number == 5) throw std::runtime_error("write");
        }
        ++writtenRows;
      }
    };
    const std::exception_ptr failed = RunBatchPipe<TBatch>(3, fill, convert, drain, [] {});
    ASSERT_TRUE(failed);
    EXPECT_EQ(writtenRows, fails == Fails::kWriter ? 5 : fails == Fails::kConverter ? 9 : 30);
  }
}

}  // namespace
}  // namespace exportapp
