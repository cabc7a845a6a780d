// A bounded hand-over of batches of rows from a reader on the calling thread,
// through a converter on a thread of its own, to a writer on another thread,
// so that reading the next rows, preparing the ones read and writing the last
// ones overlap.  Everything the reader touches stays on the calling thread;
// what the converter and the writer touch is used by their own thread alone
// until the pipe returns.
#pragma once

#include <algorithm>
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
// ended.  convert(batch), when given, prepares the batch's rows for the
// writer on a thread of its own.  drain(batch) writes the batch's rows in
// order, and finish() runs after the last batch when nothing failed, both on
// the writer's thread.  The outcome is that of the three taking turns: when
// fill or convert throws, the rows it left in the batch (for convert: the
// rows it prepared) still go on to the stages after it, no later batch does,
// and finish is not run; when drain or finish throws, the stages before it
// stop at their next batch and the rest is dropped.  Answers the first
// failure in row order: the writer's when it failed (its rows came first),
// then the converter's, then the reader's; null when none.  Without the
// threads to be had the stages take turns on the calling thread.
template <typename Batch>
std::exception_ptr RunBatchPipe(std::size_t batches, const std::function<bool(Batch&)>& fill,
                                const std::function<void(Batch&)>& convert, const std::function<void(Batch&)>& drain,
                                const std::function<void()>& finish) {
  if (batches == 0) batches = 1;
  std::vector<Batch> ring(batches);
  // A stage that has run out of batches sleeps until this many more are to
  // be had (or the stages before it ended or one failed), and is woken once
  // for them instead of once for each: the ring holds at least that many, so
  // the stages before it can always bring them.
  const std::size_t gather = std::max<std::size_t>(1, batches / 4);
  std::mutex mutex;
  std::condition_variable readerWakes, converterWakes, writerWakes;
  // Under mutex.  Batch n lies in ring[n % batches]; the counts only grow:
  // the batches handed over by the reader, passed on by the converter and
  // done with by the writer.  Each stage's end and failure.
  std::size_t read = 0, converted = 0, drained = 0;
  bool readDone = false, convertDone = false;
  std::exception_ptr readFailure, convertFailure, writeFailure;
  // Under mutex: whether a stage sleeps, and the count it waits for.
  bool readerSleeps = false, converterSleeps = false, writerSleeps = false;
  std::size_t readerWants = 0, converterWants = 0, writerWants = 0;

  auto stopped = [&] { return writeFailure != nullptr || convertFailure != nullptr; };
  // Under mutex: a sleeping stage that can go on is woken.
  auto wakeReader = [&] {
    if (readerSleeps && (drained >= readerWants || stopped())) readerWakes.notify_one();
  };
  auto wakeConverter = [&] {
    if (converterSleeps && (read >= converterWants || readDone || writeFailure != nullptr))
      converterWakes.notify_one();
  };
  auto wakeWriter = [&] {
    if (writerSleeps && (converted >= writerWants || convertDone)) writerWakes.notify_one();
  };

  auto writeAll = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (std::size_t n = 0;; ++n) {
      if (n >= converted && !convertDone) {
        writerSleeps = true;
        writerWants = n + gather;
        writerWakes.wait(lock, [&] { return converted >= writerWants || convertDone; });
        writerSleeps = false;
      }
      if (n >= converted) break;
      lock.unlock();
      std::exception_ptr failed;
      try {
        drain(ring[n % batches]);
      } catch (...) {
        failed = std::current_exception();
      }
      lock.lock();
      if (failed) {
        writeFailure = failed;
        wakeReader();
        wakeConverter();
        return;
      }
      drained = n + 1;
      wakeReader();
    }
    if (readFailure || convertFailure) return;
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

  auto convertAll = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (std::size_t n = 0;; ++n) {
      if (n >= read && !readDone && writeFailure == nullptr) {
        converterSleeps = true;
        converterWants = n + gather;
        converterWakes.wait(lock, [&] { return read >= converterWants || readDone || writeFailure != nullptr; });
        converterSleeps = false;
      }
      if (writeFailure != nullptr || n >= read) break;
      lock.unlock();
      std::exception_ptr failed;
      try {
        convert(ring[n % batches]);
      } catch (...) {
        failed = std::current_exception();
      }
      lock.lock();
      // The batch goes on with the rows prepared before a failure.
      converted = n + 1;
      if (failed) {
        convertFailure = failed;
        wakeReader();
        break;
      }
      wakeWriter();
    }
    convertDone = true;
    wakeWriter();
  };

  // Turn by turn on this thread.
  auto takeTurns = [&]() -> std::exception_ptr {
    Batch& batch = ring.front();
    for (bool more = true; more;) {
      std::exception_ptr readFailed, convertFailed;
      try {
        more = fill(batch);
      } catch (...) {
        readFailed = std::current_exception();
      }
      if (convert) {
        try {
          convert(batch);
        } catch (...) {
          convertFailed = std::current_exception();
        }
      }
      try {
        drain(batch);
      } catch (...) {
        return std::current_exception();
      }
      if (convertFailed) return convertFailed;
      if (readFailed) return readFailed;
    }
    try {
      finish();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  };

  std::thread converter, writer;
  if (convert) {
    try {
      converter = std::thread(convertAll);
    } catch (const std::system_error&) {
      return takeTurns();
    }
  }
  try {
    writer = std::thread(writeAll);
  } catch (...) {
    // Whatever stopped the writer's start (no thread to be had, no memory
    // for its state), the converter is ended and joined first: a running
    // thread must not outlive the pipe.  Nothing was handed over, so it ends
    // at once.
    if (converter.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        readDone = true;
        wakeConverter();
      }
      converter.join();
    }
    try {
      throw;
    } catch (const std::system_error&) {
      return takeTurns();
    }
  }

  std::exception_ptr failed;
  for (std::size_t n = 0;; ++n) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (n - drained >= batches && !stopped()) {
        // The ring is full: on once a few batches are free.
        readerSleeps = true;
        readerWants = n - batches + gather;
        readerWakes.wait(lock, [&] { return drained >= readerWants || stopped(); });
        readerSleeps = false;
      }
      if (stopped()) break;
    }
    // The slot is free: the other stages work only on the batches handed
    // over and not yet drained.
    bool more = true;
    try {
      more = fill(ring[n % batches]);
    } catch (...) {
      failed = std::current_exception();
      more = false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped()) break;
    read = n + 1;
    if (convert) {
      wakeConverter();
    } else {
      converted = read;
      wakeWriter();
    }
    if (!more) break;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    readFailure = failed;
    readDone = true;
    if (convert) {
      wakeConverter();
    } else {
      convertDone = true;
      wakeWriter();
    }
  }
  if (converter.joinable()) converter.join();
  writer.join();
  if (writeFailure != nullptr) return writeFailure;
  if (convertFailure != nullptr) return convertFailure;
  return readFailure;
}

// The same with no converter: the writer takes the rows as they were read.
template <typename Batch>
std::exception_ptr RunBatchPipe(std::size_t batches, const std::function<bool(Batch&)>& fill,
                                const std::function<void(Batch&)>& drain, const std::function<void()>& finish) {
  return RunBatchPipe<Batch>(batches, fill, std::function<void(Batch&)>(), drain, finish);
}

}  // namespace exportapp
