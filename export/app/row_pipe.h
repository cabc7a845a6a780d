// A bounded hand-over of rows from a reader on the calling thread to a
// writer on a thread of its own, so that reading the next rows and writing
// the last ones overlap.  Everything the reader touches stays on the calling
// thread; everything the writer touches is used by its thread alone until
// the pipe returns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace exportapp {

struct TPipeResult {
  std::int64_t written = 0;    // rows the writer wrote without failing
  std::exception_ptr failure;  // the first failure in row order; null when none
};

// Reads rows in order into a ring of `batches` batches of `batchRows` rows
// each (rows, with their buffers, are reused from batch to batch) and writes
// them in the same order.  read(row) fills the next row and answers false
// after the last; it runs on the calling thread.  write(row) writes one row
// and finish() runs after the last row when nothing failed, both on the
// writer's thread.  The outcome is that of the two taking turns row by row:
// after a read failure the rows read before it are still written and finish
// is not run; after a write failure the reader stops at its next batch and
// the rest is dropped.  The failure reported is the writer's when it failed
// (its row came first), the reader's otherwise.  Without a thread to be had
// the two take turns on the calling thread.
template <typename Row>
TPipeResult RunRowPipe(std::size_t batchRows, std::size_t batches, const std::function<bool(Row&)>& read,
                       const std::function<void(Row&)>& write, const std::function<void()>& finish) {
  if (batchRows == 0) batchRows = 1;
  if (batches == 0) batches = 1;
  struct Batch {
    std::vector<Row> rows;
    std::size_t count = 0;
  };
  std::vector<Batch> ring(batches);
  std::mutex mutex;
  std::condition_variable filledOne, freedOne;
  // Under mutex: batches handed over and not yet written; the reader's end;
  // the writer's failure.
  std::size_t filled = 0;
  bool readDone = false;
  std::exception_ptr readFailure, writeFailure;
  std::int64_t written = 0;  // the writer's, read after the join

  auto writeAll = [&] {
    std::size_t at = 0;
    for (;;) {
      bool readOk = false;
      {
        std::unique_lock<std::mutex> lock(mutex);
        filledOne.wait(lock, [&] { return filled > 0 || readDone; });
        if (filled == 0) {
          readOk = readFailure == nullptr;
        } else {
          lock.unlock();
          Batch& batch = ring[at];
          try {
            for (std::size_t i = 0; i < batch.count; ++i) {
              write(batch.rows[i]);
              ++written;
            }
          } catch (...) {
            lock.lock();
            writeFailure = std::current_exception();
            freedOne.notify_one();
            return;
          }
          lock.lock();
          --filled;
          freedOne.notify_one();
          at = (at + 1) % batches;
          continue;
        }
      }
      if (readOk) {
        try {
          finish();
        } catch (...) {
          std::lock_guard<std::mutex> lock(mutex);
          writeFailure = std::current_exception();
        }
      }
      return;
    }
  };

  std::thread writer;
  try {
    writer = std::thread(writeAll);
  } catch (const std::system_error&) {
    // Turn by turn on this thread.
    TPipeResult result;
    Row row;
    try {
      for (;;) {
        if (!read(row)) break;
        try {
          write(row);
        } catch (...) {
          result.failure = std::current_exception();
          return result;
        }
        ++result.written;
      }
    } catch (...) {
      result.failure = std::current_exception();
      return result;
    }
    try {
      finish();
    } catch (...) {
      result.failure = std::current_exception();
    }
    return result;
  }

  std::size_t at = 0;
  std::exception_ptr failed;
  for (bool more = true; more;) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      freedOne.wait(lock, [&] { return filled < batches || writeFailure != nullptr; });
      if (writeFailure != nullptr) break;
    }
    // The slot is free: the writer works only on the batches counted filled.
    Batch& batch = ring[at];
    batch.count = 0;
    try {
      while (batch.count < batchRows) {
        if (batch.rows.size() <= batch.count) batch.rows.emplace_back();
        if (!read(batch.rows[batch.count])) {
          more = false;
          break;
        }
        ++batch.count;
      }
    } catch (...) {
      failed = std::current_exception();
      more = false;
    }
    if (batch.count == 0) continue;
    std::lock_guard<std::mutex> lock(mutex);
    if (writeFailure != nullptr) break;
    ++filled;
    filledOne.notify_one();
    at = (at + 1) % batches;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    readFailure = failed;
    readDone = true;
    filledOne.notify_one();
  }
  writer.join();
  TPipeResult result;
  result.written = written;
  result.failure = writeFailure != nullptr ? writeFailure : readFailure;
  return result;
}

}  // namespace exportapp
