// Temporary files: held in the process's memory, served by name and handle
// with the semantics of disk files, invisible to other processes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/tests/byte_lock_steps.h"
#include "platform/tests/folder_fixture.h"
#include "platform/last_error.h"
#include "platform/path.h"

namespace {

using platform::FileAccess;
using platform::FileHandle;
using platform::FileShare;

class TemporaryFileTest : public platform::testing::FolderTest {
 protected:
  // The names the folder holds on disk.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      closedir(d);
    }
    return names;
  }
  // Whether a program of its own finds the file (a forked child would share
  // this process's memory).
  bool SeenByAnotherProgram(const std::string& osName) const {
    return std::system(("test -e '" + Path(osName) + "'").c_str()) == 0;
  }
  // The folder last changed an hour ago, and is listed: its listing is kept.
  void KeepListing() {
    struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir_.c_str(), times, 0), 0);
    std::string resolved;
    ASSERT_TRUE(platform::ResolveOsPath(Path("primer.dat"), resolved));
  }
  // A new temporary file under name, written with bytes and closed.
  void MakeTemporary(const std::string& name, const std::string& bytes) {
    const FileHandle h = platform::CreateFileAlways(name, true);
    ASSERT_GT(h, 0);
    ASSERT_EQ(platform::WriteFile(h, bytes.data(), static_cast<std::int32_t>(bytes.size())),
              static_cast<std::int32_t>(bytes.size()));
    ASSERT_TRUE(platform::CloseFile(h));
  }
};


TEST_F(TemporaryFileTest, ReadsWritesAndReopensByNameWithoutTouchingTheDisk) {
  const FileHandle h = platform::CreateFileAlways(Path("R1.DAT"), true);
  ASSERT_GT(h, 0);
  EXPECT_EQ(platform::WriteFile(h, "abcdef", 6), 6);
  EXPECT_EQ(platform::SeekFile(h, 0, 10), 10);
  EXPECT_EQ(platform::WriteFile(h, "xy", 2), 2);  // over a gap, which reads zeros
  EXPECT_EQ(platform::GetFileSize(h), 12);
  char buf[16] = {};
  EXPECT_EQ(platform::ReadFileAt(h, 4, buf, 16), 8);
  EXPECT_EQ(std::string(buf, 8), std::string("ef\0\0\0\0xy", 8));
  EXPECT_EQ(platform::SeekFile(h, 1, 0), 12);  // ReadFileAt kept the position
  EXPECT_EQ(platform::SeekFile(h, 1, -13), -1);
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorNegativeSeek);
  EXPECT_EQ(platform::SeekFile(h, 2, -9), 3);
  EXPECT_TRUE(platform::TruncateFile(h));
  EXPECT_EQ(platform::SeekFile(h, 0, 0), 0);
  EXPECT_EQ(platform::ReadFile(h, buf, 16), 3);
  EXPECT_EQ(platform::ReadFile(h, buf, 16), 0);
  EXPECT_TRUE(platform::FlushFile(h));
  EXPECT_TRUE(Listing().empty());
  ASSERT_TRUE(platform::CloseFile(h));

  // Found by name in any case and with either separator, by this process only.
  const std::string other = dir_ + "\\r1.dat";
  EXPECT_EQ(platform::GetFileAttributes(other), platform::kFileAttributeNormal);
  EXPECT_TRUE(platform::FileExistsOnDisk(other));
  EXPECT_NE(platform::FileAgeDOS(other), -1);
  EXPECT_FALSE(SeenByAnotherProgram("R1.DAT"));
  const FileHandle again = platform::OpenFile(other, FileAccess::kRead, FileShare::kShared);
  ASSERT_GT(again, 0);
  EXPECT_EQ(platform::ReadFile(again, buf, 16), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(platform::WriteFile(again, "z", 1), -1);  // opened for reading
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorAccessDenied);
  platform::CloseFile(again);

  // Created again, it starts empty; deleted, it is gone.
  const FileHandle fresh = platform::CreateFileAlways(Path("R1.DAT"), true);
  ASSERT_GT(fresh, 0);
  EXPECT_EQ(platform::GetFileSize(fresh), 0);
  platform::CloseFile(fresh);
  EXPECT_TRUE(platform::DeleteFile(Path("R1.DAT")));
  EXPECT_EQ(platform::GetFileAttributes(Path("R1.DAT")), -1);
  EXPECT_FALSE(platform::FileExistsOnDisk(Path("R1.DAT")));
  EXPECT_EQ(platform::OpenFile(Path("R1.DAT"), FileAccess::kRead, FileShare::kShared), -1);
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorFileNotFound);
  EXPECT_TRUE(Listing().empty());
}

// Writes inside, across and past the end, and after a truncation, leave the
// bytes a disk file would hold: each compared with a plain model of the file.
TEST_F(TemporaryFileTest, WritesAcrossTheEndKeepEveryByteAsOnDisk) {
  struct Step {
    std::int64_t at;     // where the write starts
    std::string bytes;   // empty: truncate at `at`
  };
  const std::vector<Step> steps = {
      {0, "0123456789"},  // into an empty file
      {4, "abcdefghij"},  // over the last bytes and past them
      {14, "KL"},         // exactly at the end
      {20, "mn"},         // past the end: a gap of zeros first
      {21, "OPQ"},        // from the last byte on
      {3, "x"},           // inside only
      {8, ""},            // truncated ...
      {12, "rs"},         // ... then written past the end again: the gap is zeros, not old bytes
      {0, std::string(5000, 'w')},  // past the end by far (the file grows its room)
  };
  const FileHandle h = platform::CreateFileAlways(Path("W1.DAT"), true);
  ASSERT_GT(h, 0);
  std::string model;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    ASSERT_EQ(platform::SeekFile(h, 0, s.at), s.at) << i;
    const auto at = static_cast<std::size_t>(s.at);
    if (s.bytes.empty()) {
      ASSERT_TRUE(platform::TruncateFile(h)) << i;
      model.resize(at);
    } else {
      ASSERT_EQ(platform::WriteFile(h, s.bytes.data(), static_cast<std::int32_t>(s.bytes.size())),
                static_cast<std::int32_t>(s.bytes.size()))
          << i;
      if (model.size() < at + s.bytes.size()) model.resize(at + s.bytes.size(), '\0');
      model.replace(at, s.bytes.size(), s.bytes);
    }
    ASSERT_EQ(platform::GetFileSize(h), static_cast<std::int64_t>(model.size())) << i;
    std::string got(model.size() + 1, '?');
    ASSERT_EQ(platform::ReadFileAt(h, 0, got.data(), static_cast<std::int32_t>(got.size())),
              static_cast<std::int32_t>(model.size()))
        << i;
    got.resize(model.size());
    EXPECT_EQ(got, model) << "after step " << i;
  }
  ASSERT_TRUE(platform::CloseFile(h));
  EXPECT_TRUE(platform::DeleteFile(Path("W1.DAT")));
}

TEST_F(TemporaryFileTest, ShareModesAndDeleteOnClose) {
  const std::string name = Path("S.DAT");
  MakeTemporary(name, "x");
  const FileHandle shared = platform::OpenFile(name, FileAccess::kReadWrite, FileShare::kShared);
  ASSERT_GT(shared, 0);
  const FileHandle second = platform::OpenFile(name, FileAccess::kRead, FileShare::kShared);
  EXPECT_GT(second, 0);
  EXPECT_EQ(platform::OpenFile(name, FileAccess::kReadWrite, FileShare::kExclusive), -1);
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorSharingViolation);
  EXPECT_FALSE(platform::DeleteFile(name));
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorSharingViolation);
  EXPECT_FALSE(platform::MoveFile(name, Path("moved.dat")));
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorSharingViolation);
  EXPECT_EQ(platform::CreateFileAlways(name, true), -1);
  EXPECT_EQ(platform::CreateFileAlways(name), -1);
  platform::CloseFile(second);
  platform::CloseFile(shared);

  const FileHandle exclusive = platform::OpenFile(name, FileAccess::kReadWrite, FileShare::kExclusive, true);
  ASSERT_GT(exclusive, 0);
  EXPECT_EQ(platform::OpenFile(name, FileAccess::kRead, FileShare::kShared), -1);
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorSharingViolation);
  char c = 0;
  EXPECT_EQ(platform::ReadFile(exclusive, &c, 1), 1);  // the refused create kept the contents
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(platform::GetFileAttributes(name), platform::kFileAttributeNormal);
  platform::CloseFile(exclusive);  // opened with delete-on-close
  EXPECT_EQ(platform::GetFileAttributes(name), -1);

  const FileHandle created = platform::CreateNewFile(Path("N.TMP"), true, true);
  ASSERT_GT(created, 0);
  EXPECT_EQ(platform::GetFileAttributes(Path("n.tmp")), platform::kFileAttributeNormal);
  platform::CloseFile(created);
  EXPECT_EQ(platform::GetFileAttributes(Path("N.TMP")), -1);
  EXPECT_TRUE(Listing().empty());
}

// A thread that used a handle another thread then closed is refused it as
// an unknown handle, and reaches the file made anew under the name through
// the new handle only; for a disk file and for one in memory, deleted with
// its close.
TEST_F(TemporaryFileTest, AHandleClosedInAnotherThreadIsRefusedThere) {
  for (const bool temporary : {false, true}) {
    SCOPED_TRACE(temporary);
    const std::string name = Path(temporary ? "C.TMP" : "C.DAT");
    FileHandle first = platform::CreateFileAlways(name, temporary);
    ASSERT_GT(first, 0);
    ASSERT_EQ(platform::WriteFile(first, "abc", 3), 3);
    if (temporary) {
      ASSERT_TRUE(platform::CloseFile(first));
      first = platform::OpenFile(name, FileAccess::kReadWrite, FileShare::kShared, true);
      ASSERT_GT(first, 0);
    }
    std::promise<void> used, closed;
    std::future<void> usedDone = used.get_future();
    std::shared_future<void> closedDone = closed.get_future().share();
    FileHandle second = 0;
    std::string before, after;
    std::int32_t refused = 0, error = 0;
    std::thread reader([&] {
      char bytes[4] = {};
      before.assign(bytes, static_cast<std::size_t>(std::max(0, platform::ReadFileAt(first, 0, bytes, 3))));
      used.set_value();
      closedDone.wait();
      refused = platform::ReadFileAt(first, 0, bytes, 3);
      error = platform::GetLastOSError();
      after.assign(bytes, static_cast<std::size_t>(std::max(0, platform::ReadFileAt(second, 0, bytes, 3))));
      if (platform::SeekFile(first, 0, 0) != -1) refused = 0;
    });
    usedDone.wait();
    ASSERT_TRUE(platform::CloseFile(first));
    if (temporary) {
      EXPECT_EQ(platform::GetFileAttributes(name), -1);
      second = platform::CreateFileAlways(name, true);
    } else {
      second = platform::OpenFile(name, FileAccess::kReadWrite, FileShare::kShared);
    }
    ASSERT_GT(second, 0);
    ASSERT_EQ(platform::WriteFileAt(second, 0, "xyz", 3), 3);
    EXPECT_NE(second, first);
    closed.set_value();
    reader.join();
    EXPECT_EQ(before, "abc");
    EXPECT_EQ(refused, -1);
    EXPECT_EQ(error, platform::kErrorInvalidHandle);
    EXPECT_EQ(after, "xyz");
    EXPECT_EQ(platform::ReadFileAt(first, 0, &error, 1), -1);
    EXPECT_TRUE(platform::CloseFile(second));
  }
}

TEST_F(TemporaryFileTest, RangeLocksAmongTheProcesssHandles) {
  const std::string name = Path("L.DAT");
  MakeTemporary(name, "");
  const FileHandle a = platform::OpenFile(name, FileAccess::kReadWrite, FileShare::kShared);
  const FileHandle b = platform::OpenFile(name, FileAccess::kRead, FileShare::kShared);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  struct Case {
    FileHandle handle;
    bool lock;  // lock, else unlock
    std::int64_t offset, length;
    bool done;
  };
  const Case cases[] = {
      {a, true, 10, 10, true},   {a, true, 10, 10, false},   // the same handle and range
      {a, true, 15, 10, false},  {b, true, 0, 11, false},    // an overlap through another handle
      {b, true, 20, 10, true},   {a, true, 30, 5, true},     // adjacent ones, not merged
      {a, false, 10, 20, false}, {a, false, 10, 5, false},   // only an exact range unlocks
      {b, false, 10, 10, false}, {a, false, 10, 10, true},   // and only through its handle
      {a, false, 10, 10, false}, {a, true, 5, 0, false},     {a, true, -1, 2, false},
      {a, true, 0xFFFEFFFFLL, 65536, true},                  // beyond the end of the file
      {b, true, 0xFFFFFFFFLL - 7, 1, false},
  };
  for (const Case& c : cases) {
    const bool done = c.lock ? platform::LockFileRegion(c.handle, c.offset, c.length)
                             : platform::UnlockFileRegion(c.handle, c.offset, c.length);
    EXPECT_EQ(done, c.done) << (c.lock ? "lock " : "unlock ") << c.offset << "+" << c.length;
  }
  // A run unlocks only the ranges of its own handle that cover it exactly.
  EXPECT_TRUE(platform::LockFileRegion(a, 35, 5));
  EXPECT_FALSE(platform::UnlockFileRegionRun(a, 20, 20));  // [20, 29] is b's
  EXPECT_FALSE(platform::UnlockFileRegionRun(a, 30, 12));
  EXPECT_TRUE(platform::UnlockFileRegionRun(a, 30, 10));
  // Bytes locked in one step are one-byte locks each, all or none.
  EXPECT_FALSE(platform::LockFileRegionBytes(a, 25, 10));  // [25, 29] is b's
  EXPECT_TRUE(platform::LockFileRegion(a, 30, 1));
  EXPECT_TRUE(platform::UnlockFileRegion(a, 30, 1));
  EXPECT_TRUE(platform::LockFileRegionBytes(a, 30, 10));
  EXPECT_FALSE(platform::LockFileRegion(b, 39, 1));
  EXPECT_FALSE(platform::UnlockFileRegion(a, 30, 10));
  EXPECT_TRUE(platform::UnlockFileRegion(a, 31, 1));
  EXPECT_TRUE(platform::UnlockFileRegionRun(a, 32, 8));
  EXPECT_TRUE(platform::UnlockFileRegion(a, 30, 1));
  EXPECT_TRUE(platform::LockFileRegion(a, 30, 10));
  // A close releases that handle's ranges only.
  platform::CloseFile(a);
  EXPECT_TRUE(platform::LockFileRegion(b, 30, 10));
  EXPECT_FALSE(platform::LockFileRegion(b, 25, 1));
  platform::CloseFile(b);
  EXPECT_TRUE(platform::DeleteFile(name));
}

// Plays the lock steps of play through two handles of a new temporary file,
// then checks who holds each byte from first on (which frees them all).
static void PlayAndCheckHolders(const std::string& name, void (*play)(FileHandle, FileHandle), const std::string& holders,
                         std::int64_t first) {
  const FileHandle a = platform::OpenFile(name, FileAccess::kReadWrite, FileShare::kShared);
  const FileHandle b = platform::OpenFile(name, FileAccess::kReadWrite, FileShare::kShared);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  play(a, b);
  EXPECT_EQ(platform::testing::HoldersByUnlocking(a, b, first, static_cast<std::int64_t>(holders.size())), holders);
  EXPECT_TRUE(platform::LockFileRegion(b, 0, 64));
  platform::CloseFile(a);
  platform::CloseFile(b);
}

TEST_F(TemporaryFileTest, RunsOfByteLocksSplitJoinAndReleaseInParts) {
  MakeTemporary(Path("S.DAT"), "");
  PlayAndCheckHolders(Path("S.DAT"), &platform::testing::PlayByteLockSteps, platform::testing::kByteLockHolders,
                      platform::testing::kByteLockFirst);
}

TEST_F(TemporaryFileTest, LocksFarApartAreReleasedTogetherAndOnlyThem) {
  MakeTemporary(Path("F.DAT"), "");
  PlayAndCheckHolders(Path("F.DAT"), &platform::testing::PlayScatteredUnlocks, platform::testing::kScatteredHolders,
                      platform::testing::kScatteredFirst);
}

TEST_F(TemporaryFileTest, NamesSharedWithTheDisk) {
  // A new temporary file needs a name free on disk in any case variant, and
  // a folder to be in.
  WriteDisk("taken.dat", "disk");
  EXPECT_EQ(platform::CreateNewFile(Path("TAKEN.DAT"), false, true), -1);
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorFileExists);
  EXPECT_EQ(platform::CreateNewFile(Path("none/T.DAT"), false, true), -1);
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorPathNotFound);
  const FileHandle reserved = platform::CreateNewFile(Path("T0.DAT"), false, true);
  ASSERT_GT(reserved, 0);
  platform::CloseFile(reserved);
  EXPECT_EQ(platform::CreateNewFile(Path("t0.dat")), -1);  // on disk neither
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorFileExists);
  EXPECT_EQ(platform::CreateNewFile(Path("T0.DAT"), false, true), -1);

  // A create on disk replaces a temporary file, and a temporary create
  // replaces a disk file of that spelling on disk.
  const FileHandle disk = platform::CreateFileAlways(Path("T0.DAT"));
  ASSERT_GT(disk, 0);
  EXPECT_EQ(platform::WriteFile(disk, "d", 1), 1);
  platform::CloseFile(disk);
  EXPECT_EQ(ReadDisk("T0.DAT"), "d");
  const FileHandle over = platform::CreateFileAlways(Path("taken.dat"), true);
  ASSERT_GT(over, 0);
  platform::CloseFile(over);
  EXPECT_EQ(ReadDisk("taken.dat"), "");

  // Relative names and names with "." or ".." components go to the disk.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  const FileHandle relative = platform::CreateFileAlways("rel.dat", true);
  EXPECT_GT(relative, 0);
  platform::CloseFile(relative);
  ASSERT_EQ(chdir(cwd), 0);
  const FileHandle dotted = platform::CreateFileAlways(dir_ + "/./dot.dat", true);
  EXPECT_GT(dotted, 0);
  platform::CloseFile(dotted);
  EXPECT_EQ(ReadDisk("rel.dat"), "");
  EXPECT_EQ(ReadDisk("dot.dat"), "");
  struct stat st {};
  EXPECT_EQ(lstat(Path("rel.dat").c_str(), &st), 0);
  EXPECT_EQ(lstat(Path("dot.dat").c_str(), &st), 0);
}

TEST_F(TemporaryFileTest, AMoveWritesItOutAndNeverOverwrites) {
  MakeTemporary(Path("M.DAT"), "moved bytes");
  WriteDisk("there.dat", "old");
  EXPECT_FALSE(platform::MoveFile(Path("M.DAT"), Path("THERE.DAT")));
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorAlreadyExists);
  MakeTemporary(Path("O.DAT"), "other");
  EXPECT_FALSE(platform::MoveFile(Path("M.DAT"), Path("o.dat")));
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorAlreadyExists);
  EXPECT_FALSE(platform::MoveFile(Path("there.dat"), Path("O.DAT")));  // nor does a disk file
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorAlreadyExists);
  EXPECT_TRUE(platform::MoveFile(Path("M.DAT"), Path("m.dat")));  // a change of case stays
  EXPECT_EQ(platform::GetFileAttributes(Path("M.DAT")), platform::kFileAttributeNormal);

  EXPECT_TRUE(platform::MoveFile(Path("m.dat"), Path("Kept.dat")));
  EXPECT_EQ(ReadDisk("Kept.dat"), "moved bytes");
  EXPECT_TRUE(SeenByAnotherProgram("Kept.dat"));
  EXPECT_EQ(platform::GetFileAttributes(Path("M.DAT")), -1);
  EXPECT_TRUE(platform::DeleteFile(Path("O.DAT")));
}

TEST_F(TemporaryFileTest, ALargeOneLeavesMemoryForAnUnnamedFile) {
  const FileHandle h = platform::CreateFileAlways(Path("BIG.DAT"), true);
  ASSERT_GT(h, 0);
  std::vector<char> chunk(1 << 20);
  constexpr int kChunks = 66;  // past the 64 MiB held in memory
  for (int i = 0; i < kChunks; ++i) {
    std::fill(chunk.begin(), chunk.end(), static_cast<char>('a' + i % 26));
    ASSERT_EQ(platform::WriteFile(h, chunk.data(), static_cast<std::int32_t>(chunk.size())),
              static_cast<std::int32_t>(chunk.size()));
  }
  EXPECT_EQ(platform::GetFileSize(h), std::int64_t{kChunks} << 20);
  char c = 0;
  for (int i : {0, 40, kChunks - 1}) {
    EXPECT_EQ(platform::ReadFileAt(h, (std::int64_t{i} << 20) + 5, &c, 1), 1);
    EXPECT_EQ(c, static_cast<char>('a' + i % 26));
  }
  EXPECT_EQ(platform::SeekFile(h, 0, 100), 100);
  EXPECT_TRUE(platform::TruncateFile(h));
  EXPECT_EQ(platform::GetFileSize(h), 100);
  EXPECT_TRUE(Listing().empty());
  platform::CloseFile(h);
  EXPECT_TRUE(platform::MoveFile(Path("BIG.DAT"), Path("out.dat")));
  EXPECT_EQ(ReadDisk("out.dat"), std::string(100, 'a'));
}

// One asked to stay out of memory moves its contents into an unnamed file
// of its folder at once, small as it is, and goes on as before.
TEST_F(TemporaryFileTest, OneKeptOutOfMemoryMovesToAnUnnamedFileAtOnce) {
  // The descriptors of this process open on unnamed files of the folder.
  const auto unnamed = [&] {
    int count = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (dirent* e = readdir(d)) {
        char target[4096];
        const ssize_t n = readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string t(target, static_cast<std::size_t>(n));
        if (t.rfind(dir_, 0) == 0 && t.find("(deleted)") != std::string::npos) ++count;
      }
      closedir(d);
    }
    return count;
  };
  MakeTemporary(Path("RUN.TMP"), "");
  const FileHandle h = platform::OpenFile(Path("RUN.TMP"), FileAccess::kReadWrite, FileShare::kExclusive, true);
  ASSERT_GT(h, 0);
  ASSERT_EQ(platform::WriteFile(h, "abc", 3), 3);
  EXPECT_EQ(unnamed(), 0);
  EXPECT_TRUE(platform::KeepTemporaryFileOutOfMemory(h));
  EXPECT_EQ(unnamed(), 1);
  EXPECT_TRUE(platform::KeepTemporaryFileOutOfMemory(h));  // once is enough
  EXPECT_EQ(unnamed(), 1);
  ASSERT_EQ(platform::WriteFile(h, "defgh", 5), 5);
  char bytes[8] = {};
  EXPECT_EQ(platform::ReadFileAt(h, 0, bytes, 8), 8);
  EXPECT_EQ(std::string(bytes, 8), "abcdefgh");
  EXPECT_TRUE(Listing().empty());
  EXPECT_FALSE(SeenByAnotherProgram(Path("RUN.TMP")));
  EXPECT_TRUE(platform::CloseFile(h));  // deleted on close
  EXPECT_EQ(unnamed(), 0);
  EXPECT_TRUE(platform::TemporaryFileNames(dir_).empty());
  // A file on disk is out of memory already.
  const FileHandle disk = platform::CreateFileAlways(Path("disk.dat"));
  ASSERT_GT(disk, 0);
  EXPECT_TRUE(platform::KeepTemporaryFileOutOfMemory(disk));
  platform::CloseFile(disk);
}

}  // namespace

// A folder whose listing is kept (unchanged for a while) answers the name
// checks of temporary creates from that listing; a change on disk after it
// was read is seen all the same.
TEST_F(TemporaryFileTest, NamesCheckedAgainstAKeptListingOfTheFolder) {
  using platform::ListedName;
  WriteDisk("taken.dat", "disk");
  KeepListing();
  const struct {
    const char* name;
    ListedName listed;
  } cases[] = {{"taken.dat", ListedName::kExact}, {"TAKEN.DAT", ListedName::kVariant}, {"free.dat", ListedName::kAbsent}};
  for (const auto& c : cases) EXPECT_EQ(platform::LookUpFolderListing(Path(c.name)), c.listed) << c.name;
  EXPECT_EQ(platform::LookUpFolderListing(Path("none/free.dat")), ListedName::kUnknown);

  EXPECT_EQ(platform::CreateNewFile(Path("TAKEN.DAT"), false, true), -1);
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorFileExists);
  EXPECT_EQ(platform::CreateNewFile(Path("taken.dat"), false, true), -1);
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorFileExists);
  const FileHandle reserved = platform::CreateNewFile(Path("free.dat"), false, true);
  ASSERT_GT(reserved, 0);
  platform::CloseFile(reserved);
  EXPECT_EQ(platform::CreateNewFile(Path("FREE.DAT"), false, true), -1);  // now a temporary file
  EXPECT_FALSE(SeenByAnotherProgram("free.dat"));
  // A temporary create-always of another case keeps the disk file; of its
  // spelling it replaces it on disk.
  MakeTemporary(Path("TAKEN.DAT"), "memory");
  EXPECT_EQ(ReadDisk("taken.dat"), "disk");
  EXPECT_EQ(platform::LookUpFolderListing(Path("free.dat")), ListedName::kAbsent);  // the listing still holds
  ASSERT_TRUE(platform::DeleteFile(Path("TAKEN.DAT")));
  MakeTemporary(Path("taken.dat"), "");
  EXPECT_EQ(ReadDisk("taken.dat"), "");

  // Made and removed on disk after the listing was read (by a plain open, as
  // another program would): the listing is not taken for the folder then.
  KeepListing();
  WriteDisk("late.dat", "late");
  EXPECT_EQ(platform::LookUpFolderListing(Path("late.dat")), ListedName::kUnknown);
  EXPECT_EQ(platform::CreateNewFile(Path("LATE.DAT"), false, true), -1);
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorFileExists);
  KeepListing();
  ASSERT_EQ(unlink(Path("late.dat").c_str()), 0);
  const FileHandle late = platform::CreateNewFile(Path("LATE.DAT"), false, true);
  EXPECT_GT(late, 0);
  platform::CloseFile(late);
  EXPECT_FALSE(SeenByAnotherProgram("late.dat"));
}

// A temporary name taken with a sibling of its folder in one look: the
// sibling only when that look finds it free too; without a kept listing the
// name alone, as CreateNewFile takes it.
TEST_F(TemporaryFileTest, ANameTakenWithItsSiblingInOneLook) {
  WriteDisk("t2.idx", "disk");
  // Whether a temporary file of that name is registered now.
  const auto registered = [&](const std::string& name) {
    const FileHandle h = platform::OpenFile(Path(name), FileAccess::kRead, FileShare::kShared);
    if (h > 0) platform::CloseFile(h);
    return h > 0 && !SeenByAnotherProgram(name);
  };
  KeepListing();
  const struct {
    const char* name;
    const char* sibling;
    bool taken;
    bool siblingTaken;
  } cases[] = {
      {"t1.dat", "t1.idx", true, true},     // both free
      {"T2.DAT", "T2.IDX", true, false},    // the sibling on disk in another case
      {"t1.dat", "t9.idx", false, false},   // the name taken above
      {"T2.idx", "t3.idx", false, false},   // the name on disk in another case
      {"t3.dat", "T1.IDX", true, false},    // the sibling a temporary file already
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool siblingTaken = true;
    EXPECT_EQ(platform::ReserveTemporaryFile(Path(c.name), Path(c.sibling), siblingTaken), c.taken);
    EXPECT_EQ(siblingTaken, c.siblingTaken);
    if (!c.taken) {
      EXPECT_EQ(platform::GetLastOSError(), platform::kErrorFileExists);
    }
  }
  EXPECT_TRUE(registered("t1.dat") && registered("t1.idx") && registered("t2.dat") && registered("t3.dat"));
  EXPECT_EQ(ReadDisk("t2.idx"), "disk");
  EXPECT_FALSE(registered("t9.idx"));
  EXPECT_FALSE(registered("t3.idx"));
  // A reserved name is created over as an empty temporary file; the disk
  // file of the sibling's name is replaced on disk, as before.
  MakeTemporary(Path("t1.idx"), "index");
  EXPECT_FALSE(SeenByAnotherProgram("t1.idx"));

  // The folder changed since its listing: the name alone, by its own look.
  WriteDisk("late.txt", "late");
  bool siblingTaken = true;
  EXPECT_TRUE(platform::ReserveTemporaryFile(Path("t4.dat"), Path("t4.idx"), siblingTaken));
  EXPECT_FALSE(siblingTaken);
  EXPECT_TRUE(registered("t4.dat"));
  EXPECT_FALSE(registered("t4.idx"));
  for (const char* name : {"t1.dat", "t1.idx", "t2.dat", "t3.dat", "t4.dat"}) EXPECT_TRUE(platform::DeleteFile(Path(name)));
}
