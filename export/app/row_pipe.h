// A bounded hand-over of batches of rows from a reader on the calling thread
// to a writer on a thread of its own, so that reading the next rows and
// writing the last ones overlap.  Everything the reader touches stays on the
// calling thread; everything the writer touches is used by its thread alone
// until the pipe returns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace exportapp {

// Runs `batches` batches round a ring (a batch, with its buffers, is reused
// from round to round).  fill(batch) runs on the calling thread: it empties
// the batch, puts the next rows in and answers false once the rows have
// ended.  drain(batch) writes the batch's rows in order, and finish() runs
// after the last batch when nothing failed, both on the writer's thread.
// The outcome is that of the two taking turns: when fill throws, the rows it
// left in the batch are still drained and finish is not run; when drain or
// finish throws, the reader stops at its next batch and the rest is dropped.
// Answers the first failure in row order: the writer's when it failed (its
// rows came first), the reader's otherwise; null when none.  Without a thread
// to be had the two take turns on the calling thread.
template <typename Batch>
std::exception_ptr RunBatchPipe(std::size_t batches, const std::function<bool(Batch&)>& fill,
                                const std::function<void(Batch&)>& drain, const std::function<void()>& finish) {
  if (batches == 0) batches = 1;
  std::vector<Batch> ring(batches);
  std::mutex mutex;
  std::condition_variable filledOne, freedOne;
  // Under mutex: the batches handed over and not yet drained; the reader's
  // end and failure; the writer's failure.
  std::size_t filled = 0;
  bool readDone = false;
  std::exception_ptr readFailure, writeFailure;

  auto writeAll = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (std::size_t at = 0;; at = (at + 1) % batches) {
      filledOne.wait(lock, [&] { return filled > 0 || readDone; });
      if (filled == 0) break;
      lock.unlock();
      std::exception_ptr failed;
      try {
        drain(ring[at]);
      } catch (...) {
        failed = std::current_exception();
      }
      lock.lock();
      if (failed) {
        writeFailure = failed;
        freedOne.notify_one();
        return;
      }
      --filled;
      freedOne.notify_one();
    }
    if (readFailure) return;
    lock.unlock();
    std::exception_ptr failed;
    try {
      finish();
    } catch (...) {
      failed = std::current_exception();
    }
    lock.lock();
    writeFailure = failed;
  };

  std::thread writer;
  try {
    writer = std::thread(writeAll);
  } catch (const std::system_error&) {
    // Turn by turn on this thread.
    Batch& batch = ring.front();
    for (bool more = true; more;) {
      std::exception_ptr failed;
      try {
        more = fill(batch);
      } catch (...) {
        failed = std::current_exception();
      }
      try {
        drain(batch);
      } catch (...) {
        return std::current_exception();
      }
      if (failed) return failed;
    }
    try {
      finish();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  std::exception_ptr failed;
  for (std::size_t at = 0;; at = (at + 1) % batches) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      freedOne.wait(lock, [&] { return filled < batches || writeFailure != nullptr; });
      if (writeFailure != nullptr) break;
    }
    // The slot is free: the writer works only on the batches counted filled.
    bool more = true;
    try {
      more = fill(ring[at]);
    } catch (...) {
      failed = std::current_exception();
      more = false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (writeFailure != nullptr) break;
    ++filled;
    filledOne.notify_one();
    if (!more) break;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    readFailure = failed;
    readDone = true;
    filledOne.notify_one();
  }
  writer.join();
  return writeFailure != nullptr ? writeFailure : readFailure;
}

}  // namespace exportapp
