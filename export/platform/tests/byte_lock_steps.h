// Steps over runs of one-byte locks, played by the disk and the temporary
// file tests alike: runs taken in one step and joined with the runs they
// touch, split by unlocking bytes inside them, released in runs over part of
// or several of them; whole ranges and another handle's locks in between.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/last_error.h"

namespace platform::testing {

struct ByteLockStep {
  char handle;  // 'a' or 'b'
  enum Op { kLock, kLockBytes, kUnlock, kUnlockRun } op;
  std::int64_t offset, length;
  bool done;
};

inline constexpr ByteLockStep kByteLockSteps[] = {
    {'a', ByteLockStep::kLockBytes, 10, 10, true},
    {'a', ByteLockStep::kLockBytes, 20, 5, true},   // joins [10, 19]
    {'a', ByteLockStep::kLock, 25, 3, true},        // a whole range next to it
    {'b', ByteLockStep::kLockBytes, 30, 5, true},
    {'a', ByteLockStep::kUnlock, 15, 1, true},      // splits the run
    {'a', ByteLockStep::kUnlock, 15, 1, false},
    {'b', ByteLockStep::kLock, 17, 1, false},       // still held, on both sides of the split
    {'b', ByteLockStep::kLockBytes, 13, 3, false},
    {'b', ByteLockStep::kLockBytes, 15, 1, true},
    {'b', ByteLockStep::kUnlock, 15, 1, true},
    {'a', ByteLockStep::kUnlock, 10, 1, true},      // the first byte of a run
    {'a', ByteLockStep::kUnlock, 24, 1, true},      // its last byte
    {'a', ByteLockStep::kUnlock, 11, 2, false},     // one byte at a time, or as a run
    {'a', ByteLockStep::kUnlock, 11, 4, false},
    {'b', ByteLockStep::kUnlock, 12, 1, false},     // only through its handle
    {'b', ByteLockStep::kUnlockRun, 12, 3, false},
    {'a', ByteLockStep::kUnlockRun, 12, 3, true},   // the end of [11, 14]
    {'a', ByteLockStep::kUnlockRun, 16, 12, false}, // 24 is free
    {'a', ByteLockStep::kLockBytes, 24, 1, true},
    {'a', ByteLockStep::kLockBytes, 28, 2, true},
    {'a', ByteLockStep::kUnlockRun, 26, 2, false},  // inside a whole range
    {'a', ByteLockStep::kUnlockRun, 24, 2, false},  // over part of one
    {'a', ByteLockStep::kUnlockRun, 22, 10, false}, // 30 is b's
    {'a', ByteLockStep::kUnlockRun, 22, 8, true},   // parts of runs and a whole range between
    {'b', ByteLockStep::kUnlock, 32, 1, true},
    {'a', ByteLockStep::kLock, 32, 1, true},
    {'b', ByteLockStep::kUnlockRun, 30, 5, false},  // 32 is a's
    {'b', ByteLockStep::kUnlockRun, 33, 2, true},
    {'a', ByteLockStep::kUnlockRun, 0, 1, false},
    {'a', ByteLockStep::kUnlockRun, 11, 0, false},
};

// Who holds each byte from kByteLockFirst on after the steps.
inline constexpr std::int64_t kByteLockFirst = 8;
inline const std::string kByteLockHolders = "...a....aaaaaa........bba...";

inline bool PlayByteLockStep(FileHandle a, FileHandle b, const ByteLockStep& step) {
  const FileHandle h = step.handle == 'a' ? a : b;
  switch (step.op) {
    case ByteLockStep::kLock: return LockFileRegion(h, step.offset, step.length);
    case ByteLockStep::kLockBytes: return LockFileRegionBytes(h, step.offset, step.length);
    case ByteLockStep::kUnlock: return UnlockFileRegion(h, step.offset, step.length);
    case ByteLockStep::kUnlockRun: return UnlockFileRegionRun(h, step.offset, step.length);
  }
  return false;
}

// Plays every step through a and b, each expected to succeed or fail.
inline void PlayByteLockSteps(FileHandle a, FileHandle b) {
  for (const ByteLockStep& step : kByteLockSteps)
    EXPECT_EQ(PlayByteLockStep(a, b, step), step.done)
        << step.handle << " " << step.op << " " << step.offset << "+" << step.length;
}

// Locks far apart released in one call (UnlockFileRegions): a's one-byte
// locks, a run of one-byte locks and a whole range, with a's and b's locks
// between that stay; first the calls refused with nothing unlocked.
inline void PlayScatteredUnlocks(FileHandle a, FileHandle b) {
  for (const std::int64_t at : {10, 12, 15, 30, 50}) EXPECT_TRUE(LockFileRegion(a, at, 1)) << at;
  EXPECT_TRUE(LockFileRegionBytes(a, 20, 5));
  EXPECT_TRUE(LockFileRegion(a, 40, 4));
  EXPECT_TRUE(LockFileRegion(b, 13, 1));
  EXPECT_TRUE(LockFileRegion(b, 45, 1));
  const std::vector<std::vector<FileRegion>> refused = {
      {{10, 1}, {11, 1}},  // 11 is free
      {{10, 1}, {10, 1}},  // twice the same byte
      {{41, 1}},           // a byte of a whole range
      {{40, 2}},           // a part of it
      {{20, 2}},           // two bytes of a run as one
      {{12, 1}, {13, 1}},  // b's
      {{0, 0}},
  };
  for (const std::vector<FileRegion>& regions : refused) {
    EXPECT_FALSE(UnlockFileRegions(a, regions)) << regions.front().offset << "+" << regions.front().length;
    EXPECT_EQ(GetLastOSError(), 158);
  }
  EXPECT_TRUE(UnlockFileRegions(a, {{50, 1}, {10, 1}, {12, 1}, {15, 1}, {21, 1}, {22, 1}, {24, 1}, {40, 4}}));
  EXPECT_TRUE(UnlockFileRegions(a, {}));
  // Released once: not again.
  EXPECT_FALSE(UnlockFileRegions(a, {{10, 1}}));
}

// Who holds each byte from kScatteredFirst on after PlayScatteredUnlocks.
inline constexpr std::int64_t kScatteredFirst = 8;
inline const std::string kScatteredHolders = ".....b......a..a......a..............b......";

// The holder of each byte of [first, first + count), told by unlocking it as
// a lock of one byte through a, else b, else by locking and unlocking it
// through a ('?' when none works); everything is free afterwards.
inline std::string HoldersByUnlocking(FileHandle a, FileHandle b, std::int64_t first, std::int64_t count) {
  std::string holders;
  for (std::int64_t at = first; at < first + count; ++at) {
    if (UnlockFileRegion(a, at, 1)) holders += 'a';
    else if (UnlockFileRegion(b, at, 1)) holders += 'b';
    else if (LockFileRegion(a, at, 1) && UnlockFileRegion(a, at, 1)) holders += '.';
    else holders += '?';
  }
  return holders;
}

}  // namespace platform::testing
