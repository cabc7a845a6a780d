#include "platform/file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/codepage.h"
#include "platform/last_error.h"
#include "platform/path.h"
#include "platform/tests/byte_lock_steps.h"
#include "platform/tests/folder_fixture.h"
#include "platform/sync.h"
#include "platform/system.h"

namespace {

using platform::FileAccess;
using platform::FileShare;

class FileTest : public platform::testing::FolderTest {
 protected:
  // A new empty file and two shared read-write handles of it.
  std::pair<platform::FileHandle, platform::FileHandle> TwoSharedHandles(const std::string& osName) {
    WriteDisk(osName, "");
    return {platform::OpenFile(Path(osName), FileAccess::kReadWrite, FileShare::kShared),
            platform::OpenFile(Path(osName), FileAccess::kReadWrite, FileShare::kShared)};
  }
  bool OnDisk(const std::string& osName) {
    struct stat st {};
    return lstat(Path(osName).c_str(), &st) == 0;
  }
};

// Runs fn in a forked child with descriptors of its own and returns its exit
// code (the child never returns into the test framework).
int InChild(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST_F(FileTest, ReadWriteSeekTruncateAndFlush) {
  auto h = platform::CreateFileAlways(Path("t.dat"));
  ASSERT_GT(h, 0);
  EXPECT_EQ(platform::WriteFile(h, "hello world", 11), 11);
  EXPECT_EQ(platform::SeekFile(h, 0, 6), 6);
  char buf[16] = {};
  EXPECT_EQ(platform::ReadFile(h, buf, 16), 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_EQ(platform::ReadFile(h, buf, 16), 0);
  EXPECT_EQ(platform::SeekFile(h, 2, 0), 11);
  EXPECT_EQ(platform::SeekFile(h, 0, 5), 5);
  EXPECT_EQ(platform::GetFileSize(h), 11);
  EXPECT_TRUE(platform::TruncateFile(h));
  EXPECT_EQ(platform::GetFileSize(h), 5);
  EXPECT_EQ(platform::SeekFile(h, 1, 0), 5);  // the size leaves the position
  EXPECT_TRUE(platform::FlushFile(h));
  EXPECT_EQ(platform::SeekFile(h, 0, -1), -1);
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorNegativeSeek);
  EXPECT_EQ(platform::SeekFile(h, 7, 0), -1);
  EXPECT_TRUE(platform::CloseFile(h));
  EXPECT_EQ(ReadDisk("t.dat"), "hello");
  EXPECT_FALSE(platform::CloseFile(h));
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorInvalidHandle);
  EXPECT_EQ(platform::ReadFile(h, buf, 1), -1);
  EXPECT_EQ(platform::GetFileSize(h), -1);
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorInvalidHandle);
}

// A positional read takes the bytes at its offset and leaves the position
// where it was, for the next plain read or write.
TEST_F(FileTest, ReadAtAnOffsetKeepsThePosition) {
  auto h = platform::CreateFileAlways(Path("at.dat"));
  ASSERT_GT(h, 0);
  ASSERT_EQ(platform::WriteFile(h, "0123456789", 10), 10);
  ASSERT_EQ(platform::SeekFile(h, 0, 3), 3);
  struct Case {
    std::int64_t offset;
    std::int32_t count;
    std::int32_t got;
    const char* bytes;
  };
  for (const Case& k : {Case{0, 4, 4, "0123"}, Case{7, 10, 3, "789"}, Case{10, 4, 0, ""},
                        Case{50, 4, 0, ""}, Case{5, 0, 0, ""}}) {
    SCOPED_TRACE(k.offset);
    char buf[16] = {};
    EXPECT_EQ(platform::ReadFileAt(h, k.offset, buf, k.count), k.got);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max(k.got, 0))), k.bytes);
  }
  char buf[4] = {};
  EXPECT_EQ(platform::ReadFileAt(h, -1, buf, 1), -1);
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorNegativeSeek);
  EXPECT_EQ(platform::ReadFileAt(h, 0, buf, -1), -1);
  EXPECT_EQ(platform::SeekFile(h, 1, 0), 3);
  ASSERT_EQ(platform::WriteFile(h, "ab", 2), 2);
  EXPECT_EQ(platform::ReadFileAt(h, 2, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "2ab5");
  EXPECT_TRUE(platform::CloseFile(h));
  EXPECT_EQ(platform::ReadFileAt(h, 0, buf, 1), -1);
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorInvalidHandle);
}

// A positional write puts the bytes at its offset, on disk and in a
// temporary file alike, and leaves the position where it was.
TEST_F(FileTest, WriteAtAnOffsetKeepsThePosition) {
  for (const bool temporary : {false, true}) {
    SCOPED_TRACE(temporary ? "temporary" : "disk");
    const platform::FileHandle h = temporary ? platform::CreateNewFile(Path("wat.tmp"), false, true)
                                             : platform::CreateFileAlways(Path("wat.dat"));
    ASSERT_GT(h, 0);
    ASSERT_EQ(platform::WriteFile(h, "0123456789", 10), 10);
    ASSERT_EQ(platform::SeekFile(h, 0, 3), 3);
    struct Case {
      std::int64_t offset;
      std::string bytes;
      std::string after;  // the whole file then; a gap reads zeros
    };
    for (const Case& k : {Case{0, "ab", "ab23456789"}, Case{8, "xyz", "ab234567xyz"},
                          Case{13, "Q", std::string("ab234567xyz\0\0Q", 14)}}) {
      SCOPED_TRACE(k.offset);
      const auto count = static_cast<std::int32_t>(k.bytes.size());
      EXPECT_EQ(platform::WriteFileAt(h, k.offset, k.bytes.data(), count), count);
      EXPECT_EQ(platform::SeekFile(h, 1, 0), 3);
      char buf[16] = {};
      EXPECT_EQ(platform::ReadFileAt(h, 0, buf, 16), static_cast<std::int32_t>(k.after.size()));
      EXPECT_EQ(std::string(buf, k.after.size()), k.after);
    }
    EXPECT_EQ(platform::WriteFileAt(h, -1, "a", 1), -1);
    EXPECT_EQ(platform::GetLastOSError(), platform::kErrorNegativeSeek);
    EXPECT_EQ(platform::WriteFileAt(h, 0, "a", -1), -1);
    EXPECT_EQ(platform::GetFileSize(h), 14);
    // The next plain write goes where the position stayed.
    ASSERT_EQ(platform::WriteFile(h, "-", 1), 1);
    char buf[16] = {};
    ASSERT_EQ(platform::ReadFileAt(h, 0, buf, 16), 14);
    EXPECT_EQ(std::string(buf, 14), std::string("ab2-4567xyz\0\0Q", 14));
    EXPECT_TRUE(platform::CloseFile(h));
    EXPECT_EQ(platform::WriteFileAt(h, 0, "a", 1), -1);
    EXPECT_EQ(platform::GetLastOSError(), platform::kErrorInvalidHandle);
  }
  WriteDisk("war.dat", "abc");
  const platform::FileHandle r = platform::OpenFile(Path("war.dat"), FileAccess::kRead, FileShare::kShared);
  ASSERT_GT(r, 0);
  EXPECT_EQ(platform::WriteFileAt(r, 0, "x", 1), -1);
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorAccessDenied);
  platform::CloseFile(r);
  EXPECT_EQ(ReadDisk("war.dat"), "abc");
}

TEST_F(FileTest, ReadOnlyAccessRefusesWrites) {
  WriteDisk("r.dat", "abc");
  auto h = platform::OpenFile(Path("r.dat"), FileAccess::kRead, FileShare::kShared);
  ASSERT_GT(h, 0);
  EXPECT_EQ(platform::WriteFile(h, "x", 1), -1);
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorAccessDenied);
  EXPECT_FALSE(platform::TruncateFile(h));
  platform::CloseFile(h);
  EXPECT_EQ(ReadDisk("r.dat"), "abc");
}

TEST_F(FileTest, ReadOnlyAttributeFromModeBits) {
  WriteDisk("ro.dat", "keep");
  chmod(Path("ro.dat").c_str(), 0444);
  EXPECT_EQ(platform::GetFileAttributes(Path("ro.dat")), platform::kFileAttributeReadOnly);
  EXPECT_EQ(platform::OpenFile(Path("ro.dat"), FileAccess::kReadWrite, FileShare::kShared), -1);
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorAccessDenied);
  EXPECT_EQ(platform::CreateFileAlways(Path("ro.dat")), -1);
  EXPECT_FALSE(platform::DeleteFile(Path("ro.dat")));
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorAccessDenied);
  auto h = platform::OpenFile(Path("ro.dat"), FileAccess::kRead, FileShare::kShared);
  EXPECT_GT(h, 0);
  platform::CloseFile(h);
  EXPECT_EQ(ReadDisk("ro.dat"), "keep");
}

TEST_F(FileTest, MissingFilesFoldersAndForeignNames) {
  struct Case {
    std::string name;
    std::int32_t error;
  };
  const Case cases[] = {
      {Path("none.dat"), platform::kErrorFileNotFound},
      {Path("nofolder/none.dat"), platform::kErrorPathNotFound},
      {"C:\\Tovra2015\\Data\\6\\Data.DAT", platform::kErrorPathNotFound},
      {"c:/x.dat", platform::kErrorPathNotFound},
      {"\\\\server\\share\\x.dat", platform::kErrorPathNotFound},
      {dir_, platform::kErrorFileNotFound},  // a folder is no file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::OpenFile(c.name, FileAccess::kRead, FileShare::kShared), -1);
    EXPECT_EQ(platform::GetLastOSError(), c.error);
    EXPECT_FALSE(platform::FileExistsOnDisk(c.name));
  }
  EXPECT_EQ(platform::GetFileAttributes(dir_), platform::kFileAttributeDirectory);
  EXPECT_EQ(platform::GetFileAttributes(Path("none.dat")), -1);
}

TEST_F(FileTest, BothSeparatorsAndCaseInsensitiveLookup) {
  mkdir(Path("Sub").c_str(), 0777);
  WriteDisk("Sub/DATA.DAT", "upper");
  // Backslashes, another case of folder and file, trailing dots and spaces.
  const std::string names[] = {dir_ + "\\sub\\data.dat", dir_ + "/SUB/Data.Dat",
                               dir_ + "/sub\\DATA.DAT. ."};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(platform::FileExistsOnDisk(name));
    auto h = platform::OpenFile(name, FileAccess::kRead, FileShare::kShared);
    ASSERT_GT(h, 0);
    char buf[8] = {};
    EXPECT_EQ(platform::ReadFile(h, buf, 8), 5);
    EXPECT_EQ(std::string(buf, 5), "upper");
    platform::CloseFile(h);
  }
  // A create through another case reuses the existing spelling.
  auto h = platform::CreateFileAlways(dir_ + "/sub/data.dat");
  ASSERT_GT(h, 0);
  platform::WriteFile(h, "new", 3);
  platform::CloseFile(h);
  EXPECT_EQ(ReadDisk("Sub/DATA.DAT"), "new");
  EXPECT_FALSE(OnDisk("Sub/data.dat"));
  // An exact match wins over a case variant; among variants the first in
  // byte order.
  WriteDisk("Sub/data.dat", "lower");
  std::string os;
  ASSERT_TRUE(platform::ResolveOsPath(dir_ + "/Sub/data.dat", os));
  EXPECT_EQ(os, Path("Sub/data.dat"));
  ASSERT_TRUE(platform::ResolveOsPath(dir_ + "/Sub/Data.dat", os));
  EXPECT_EQ(os, Path("Sub/DATA.DAT"));
}

// Names of every shape resolve to the spelling on disk: existing or missing
// last components, folders in another case, a missing folder (below which
// everything is kept as given), "." and "..", a trailing separator, and the
// last component kept as given where the caller names a new file.
TEST_F(FileTest, ResolvedNamesTakeTheSpellingOnDisk) {
  mkdir(Path("Sub").c_str(), 0777);
  mkdir(Path("Sub/Deep").c_str(), 0777);
  WriteDisk("Sub/DATA.DAT", "x");
  WriteDisk("Sub/Deep/Idx.IDX", "x");
  struct Case {
    std::string name;
    bool resolveLast;
    std::string os;  // relative to the test folder
  };
  const Case cases[] = {
      {"Sub/DATA.DAT", true, "Sub/DATA.DAT"},
      {"Sub/data.dat", true, "Sub/DATA.DAT"},
      {"sub/data.dat", true, "Sub/DATA.DAT"},
      {"SUB\\deep\\idx.idx", true, "Sub/Deep/Idx.IDX"},
      {"Sub/new.dat", true, "Sub/new.dat"},
      {"sub/new.dat", true, "Sub/new.dat"},
      {"sub/DEEP/new.dat", true, "Sub/Deep/new.dat"},
      {"sub/none/DATA.DAT", true, "Sub/none/DATA.DAT"},
      {"none/sub/data.dat", true, "none/sub/data.dat"},
      {"Sub/./Deep/../data.dat", true, "Sub/./Deep/../DATA.DAT"},
      {"sub/deep/..", true, "Sub/Deep/.."},
      {"sub/deep/", true, "Sub/Deep/"},
      {"sub/data.dat. ", true, "Sub/DATA.DAT"},
      {"sub/data.dat", false, "Sub/data.dat"},
      {"sub/deep/IDX.idx", false, "Sub/Deep/IDX.idx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string os;
    ASSERT_TRUE(c.resolveLast ? platform::ResolveOsPath(Path(c.name), os)
                              : platform::ResolveOsPathKeepingName(Path(c.name), os));
    EXPECT_EQ(os, Path(c.os));
  }
}

// A folder that has not changed for a while is listed once for the case
// variants of names missing in it; every later change to its entries, made
// by this process or another, is still seen by the next look.
TEST_F(FileTest, CaseVariantsOfAQuietFolderFollowEveryChangeToIt) {
  mkdir(Path("Quiet").c_str(), 0777);
  WriteDisk("Quiet/Keep.DAT", "x");
  // Modified an hour ago: a listing of it may be kept.
  const auto age = [&] {
    struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path("Quiet").c_str(), times, 0), 0);
  };
  const auto resolved = [&](const std::string& name) {
    std::string os;
    EXPECT_TRUE(platform::ResolveOsPath(Path("Quiet/" + name), os));
    return os;
  };
  const auto inChild = [](const std::function<void()>& fn) {
    ASSERT_EQ(InChild([&] {
                fn();
                return 0;
              }),
              0);
  };
  age();
  EXPECT_EQ(resolved("keep.dat"), Path("Quiet/Keep.DAT"));
  EXPECT_EQ(resolved("new.dat"), Path("Quiet/new.dat"));  // listed now
  // Another process creates a case variant.
  inChild([&] { std::ofstream(Path("Quiet/NEW.Dat")) << "y"; });
  EXPECT_EQ(resolved("new.dat"), Path("Quiet/NEW.Dat"));
  age();
  EXPECT_EQ(resolved("Other.dat"), Path("Quiet/Other.dat"));
  // ... renames one, and removes it.
  inChild([&] { std::rename(Path("Quiet/NEW.Dat").c_str(), Path("Quiet/OTHER.DAT").c_str()); });
  EXPECT_EQ(resolved("Other.dat"), Path("Quiet/OTHER.DAT"));
  EXPECT_EQ(resolved("new.dat"), Path("Quiet/new.dat"));
  age();
  EXPECT_EQ(resolved("other.dat"), Path("Quiet/OTHER.DAT"));
  inChild([&] { unlink(Path("Quiet/OTHER.DAT").c_str()); });
  EXPECT_EQ(resolved("other.dat"), Path("Quiet/other.dat"));
  // This process's own create through the file layer.
  age();
  EXPECT_EQ(resolved("mine.dat"), Path("Quiet/mine.dat"));
  const platform::FileHandle h = platform::CreateNewFile(Path("Quiet/MINE.DAT"), false, false);
  ASSERT_GT(h, 0);
  platform::CloseFile(h);
  EXPECT_EQ(resolved("mine.dat"), Path("Quiet/MINE.DAT"));
  // A folder replaced by another of the same name and times.
  age();
  EXPECT_EQ(resolved("mine.dat"), Path("Quiet/MINE.DAT"));
  ASSERT_EQ(std::rename(Path("Quiet").c_str(), Path("Gone").c_str()), 0);
  mkdir(Path("Quiet").c_str(), 0777);
  WriteDisk("Quiet/Mine.dat", "z");
  age();
  EXPECT_EQ(resolved("mine.dat"), Path("Quiet/Mine.dat"));
}

// A symbolic link answers for what it points to: the target's attributes,
// a folder for a link to one, nothing for a dangling link.
TEST_F(FileTest, LinksReportTheirTargets) {
  mkdir(Path("Sub").c_str(), 0777);
  WriteDisk("ro.dat", "x");
  chmod(Path("ro.dat").c_str(), 0444);
  ASSERT_EQ(symlink(Path("ro.dat").c_str(), Path("Link.dat").c_str()), 0);
  ASSERT_EQ(symlink(Path("Sub").c_str(), Path("FolderLink").c_str()), 0);
  ASSERT_EQ(symlink(Path("none.dat").c_str(), Path("Dangling.dat").c_str()), 0);
  EXPECT_EQ(platform::GetFileAttributes(Path("link.dat")), platform::kFileAttributeReadOnly);
  EXPECT_EQ(platform::GetFileAttributes(Path("Link.dat")), platform::kFileAttributeReadOnly);
  EXPECT_TRUE(platform::FileExistsOnDisk(Path("Link.dat")));
  EXPECT_EQ(platform::GetFileAttributes(Path("FolderLink")), platform::kFileAttributeDirectory);
  EXPECT_FALSE(platform::FileExistsOnDisk(Path("FolderLink")));
  EXPECT_EQ(platform::GetFileAttributes(Path("Dangling.dat")), -1);
  EXPECT_FALSE(platform::FileExistsOnDisk(Path("Dangling.dat")));
  // A file named with a trailing separator is no folder.
  EXPECT_EQ(platform::GetFileAttributes(Path("ro.dat/")), -1);
  chmod(Path("ro.dat").c_str(), 0644);
}

TEST_F(FileTest, ChineseNamesInCodePage936ReachTheDiskAsUtf8) {
  ASSERT_EQ(platform::ProcessCodePage(), 936);
  const std::string gbkName = "\xB1\xA8\xB1\xED.DAT";          // 报表.DAT
  const std::string utf8Name = "\xE6\x8A\xA5\xE8\xA1\xA8.DAT";  // in UTF-8
  auto h = platform::CreateFileAlways(dir_ + "\\" + gbkName);
  ASSERT_GT(h, 0);
  platform::CloseFile(h);
  EXPECT_TRUE(OnDisk(utf8Name));
  EXPECT_TRUE(platform::FileExistsOnDisk(dir_ + "/" + "\xB1\xA8\xB1\xED.dat"));
  // GBK trail bytes in the ASCII letter range are not folded: 报 (B1 A8) and
  // a name differing only in a trail byte's case must differ.
  EXPECT_FALSE(platform::FileNamesEqualIgnoringCase("\xE4\xB8\x80", "\xE4\xB8\x81"));
  EXPECT_TRUE(platform::FileNamesEqualIgnoringCase("\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89"));
  std::string os;
  EXPECT_FALSE(platform::ResolveOsPath(dir_ + "/\x81", os));  // lone lead byte
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorInvalidName);
  EXPECT_TRUE(platform::DeleteFile(dir_ + "/" + gbkName));
  EXPECT_FALSE(OnDisk(utf8Name));
}

TEST_F(FileTest, ShareModesWithinOneProcess) {
  WriteDisk("s.dat", "x");
  const std::string name = Path("s.dat");
  auto shared = platform::OpenFile(name, FileAccess::kReadWrite, FileShare::kShared);
  ASSERT_GT(shared, 0);
  auto second = platform::OpenFile(name, FileAccess::kRead, FileShare::kShared);
  EXPECT_GT(second, 0);
  EXPECT_EQ(platform::OpenFile(name, FileAccess::kReadWrite, FileShare::kExclusive), -1);
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorSharingViolation);
  EXPECT_FALSE(platform::DeleteFile(name));
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorSharingViolation);
  EXPECT_FALSE(platform::MoveFile(name, Path("moved.dat")));
  EXPECT_EQ(platform::CreateFileAlways(name), -1);
  platform::CloseFile(second);
  platform::CloseFile(shared);
  EXPECT_EQ(ReadDisk("s.dat"), "x");  // the refused create kept the contents
  auto excl = platform::OpenFile(name, FileAccess::kReadWrite, FileShare::kExclusive);
  ASSERT_GT(excl, 0);
  EXPECT_EQ(platform::OpenFile(name, FileAccess::kRead, FileShare::kShared), -1);
  platform::CloseFile(excl);
}

TEST_F(FileTest, ShareModesBetweenProcesses) {
  WriteDisk("p.dat", "data");
  const std::string name = Path("p.dat");
  auto excl = platform::OpenFile(name, FileAccess::kReadWrite, FileShare::kExclusive);
  ASSERT_GT(excl, 0);
  EXPECT_EQ(InChild([&] {
              if (platform::OpenFile(name, FileAccess::kRead, FileShare::kShared) != -1) return 1;
              if (platform::GetLastOSError() != platform::kErrorSharingViolation) return 2;
              if (platform::CreateFileAlways(name) != -1) return 3;
              if (platform::DeleteFile(name)) return 4;
              if (platform::MoveFile(name, name + ".new")) return 5;
              return 0;
            }),
            0);
  platform::CloseFile(excl);
  EXPECT_EQ(ReadDisk("p.dat"), "data");

  auto shared = platform::OpenFile(name, FileAccess::kReadWrite, FileShare::kShared);
  ASSERT_GT(shared, 0);
  EXPECT_EQ(InChild([&] {
              auto h = platform::OpenFile(name, FileAccess::kReadWrite, FileShare::kShared);
              if (h <= 0) return 1;
              platform::CloseFile(h);
              if (platform::OpenFile(name, FileAccess::kRead, FileShare::kExclusive) != -1) return 2;
              return 0;
            }),
            0);
  platform::CloseFile(shared);
  EXPECT_EQ(InChild([&] { return platform::DeleteFile(name) ? 0 : 1; }), 0);
  EXPECT_FALSE(OnDisk("p.dat"));
}

TEST_F(FileTest, RangeLocksRefuseOverlapAndUnlockOnlyExactRanges) {
  auto h = platform::CreateFileAlways(Path("l.dat"));
  ASSERT_GT(h, 0);
  EXPECT_TRUE(platform::LockFileRegion(h, 10, 10));
  EXPECT_FALSE(platform::LockFileRegion(h, 10, 10));  // same handle, same range
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorLockViolation);
  EXPECT_FALSE(platform::LockFileRegion(h, 15, 10));
  EXPECT_FALSE(platform::LockFileRegion(h, 0, 11));
  EXPECT_TRUE(platform::LockFileRegion(h, 20, 10));  // adjacent, not merged
  EXPECT_FALSE(platform::UnlockFileRegion(h, 10, 20));
  EXPECT_FALSE(platform::UnlockFileRegion(h, 10, 5));
  EXPECT_TRUE(platform::UnlockFileRegion(h, 10, 10));
  EXPECT_FALSE(platform::UnlockFileRegion(h, 10, 10));
  EXPECT_TRUE(platform::LockFileRegion(h, 10, 10));
  EXPECT_FALSE(platform::LockFileRegion(h, 5, 0));
  EXPECT_FALSE(platform::LockFileRegion(h, -1, 2));
  // Lock bytes at the top of the 32-bit range, beyond the end of the file.
  EXPECT_TRUE(platform::LockFileRegion(h, 0xFFFEFFFFLL, 65536));
  EXPECT_FALSE(platform::LockFileRegion(h, 0xFFFFFFFFLL - 7, 1));
  EXPECT_TRUE(platform::LockFileRegion(h, 0xFFFFFFFFLL, 1));
  platform::CloseFile(h);
}

TEST_F(FileTest, ARunOfAdjacentLocksIsUnlockedTogetherOnlyWhenItCoversTheRangeExactly) {
  const std::string name = Path("lr.dat");
  const auto [a, b] = TwoSharedHandles("lr.dat");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  for (std::int64_t at : {10, 11, 12, 20, 21, 23}) EXPECT_TRUE(platform::LockFileRegion(a, at, 1));
  EXPECT_TRUE(platform::LockFileRegion(a, 30, 4));
  EXPECT_TRUE(platform::LockFileRegion(a, 34, 2));
  EXPECT_TRUE(platform::LockFileRegion(b, 13, 1));  // another handle, next to a's run
  // Refused, with nothing unlocked: a gap, a byte of another handle, a range
  // that starts or ends inside a lock, a byte locked nowhere.
  struct Refused {
    std::int64_t offset, length;
  };
  for (const Refused r : {Refused{20, 4}, Refused{10, 4}, Refused{9, 3}, Refused{31, 5}, Refused{30, 5},
                          Refused{40, 1}, Refused{10, 0}}) {
    EXPECT_FALSE(platform::UnlockFileRegionRun(a, r.offset, r.length)) << r.offset << " " << r.length;
    EXPECT_EQ(platform::GetLastOSError(), 158) << r.offset;  // not locked
  }
  const auto freeInChild = [&](std::int64_t offset, std::int64_t length) {
    return InChild([&] {
      auto h = platform::OpenFile(name, FileAccess::kReadWrite, FileShare::kShared);
      if (h <= 0) return 9;
      return platform::LockFileRegion(h, offset, length) ? 0 : 1;
    });
  };
  for (std::int64_t at : {10, 11, 12, 13, 20, 21, 23, 30, 35}) EXPECT_EQ(freeInChild(at, 1), 1) << at;
  EXPECT_TRUE(platform::UnlockFileRegionRun(a, 10, 3));
  EXPECT_TRUE(platform::UnlockFileRegionRun(a, 30, 6));  // longer ranges count as one each
  EXPECT_TRUE(platform::UnlockFileRegionRun(a, 23, 1));
  EXPECT_EQ(freeInChild(10, 3), 0);
  EXPECT_EQ(freeInChild(30, 6), 0);
  EXPECT_EQ(freeInChild(23, 1), 0);
  for (std::int64_t at : {13, 20, 21}) EXPECT_EQ(freeInChild(at, 1), 1) << at;
  // Unlocked ranges are gone from the handle's own list too.
  EXPECT_FALSE(platform::UnlockFileRegion(a, 10, 1));
  EXPECT_FALSE(platform::UnlockFileRegionRun(a, 10, 3));
  EXPECT_TRUE(platform::LockFileRegion(a, 10, 3));
  EXPECT_TRUE(platform::UnlockFileRegion(a, 20, 1));
  EXPECT_TRUE(platform::UnlockFileRegion(b, 13, 1));
  platform::CloseFile(a);
  platform::CloseFile(b);
}

TEST_F(FileTest, BytesLockedInOneStepAreHeldAsOneByteLocksEach) {
  const std::string name = Path("lb.dat");
  const auto [a, b] = TwoSharedHandles("lb.dat");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_TRUE(platform::LockFileRegion(a, 20, 1));
  EXPECT_TRUE(platform::LockFileRegion(b, 40, 1));
  // Refused, with nothing locked: a byte this handle, another handle or
  // nobody may not take, and empty or negative ranges.
  struct Refused {
    std::int64_t offset, length;
    std::uint32_t error;
  };
  for (const Refused r : {Refused{15, 6, 33}, Refused{38, 5, 33}, Refused{10, 0, 87}, Refused{-1, 3, 87}}) {
    EXPECT_FALSE(platform::LockFileRegionBytes(a, r.offset, r.length)) << r.offset;
    EXPECT_EQ(platform::GetLastOSError(), r.error) << r.offset;
  }
  const auto freeInChild = [&](std::int64_t offset, std::int64_t length) {
    return InChild([&] {
      auto h = platform::OpenFile(name, FileAccess::kReadWrite, FileShare::kShared);
      if (h <= 0) return 9;
      return platform::LockFileRegion(h, offset, length) ? 0 : 1;
    });
  };
  for (std::int64_t at : {15, 16, 19, 21, 38, 39}) EXPECT_EQ(freeInChild(at, 1), 0) << at;
  EXPECT_TRUE(platform::LockFileRegionBytes(a, 10, 5));
  for (std::int64_t at : {10, 12, 14}) EXPECT_EQ(freeInChild(at, 1), 1) << at;
  EXPECT_EQ(freeInChild(15, 1), 0);
  // Each byte is a lock of its own: unlocked alone, or in runs of them.
  EXPECT_FALSE(platform::UnlockFileRegion(a, 10, 5));
  EXPECT_TRUE(platform::UnlockFileRegion(a, 12, 1));
  EXPECT_EQ(freeInChild(12, 1), 0);
  EXPECT_EQ(freeInChild(11, 1), 1);
  EXPECT_FALSE(platform::LockFileRegion(a, 13, 1));
  EXPECT_TRUE(platform::UnlockFileRegionRun(a, 13, 2));
  EXPECT_TRUE(platform::UnlockFileRegionRun(a, 10, 2));
  EXPECT_EQ(freeInChild(10, 5), 0);
  EXPECT_TRUE(platform::UnlockFileRegion(a, 20, 1));
  EXPECT_TRUE(platform::UnlockFileRegion(b, 40, 1));
  platform::CloseFile(a);
  platform::CloseFile(b);
}

// Plays the lock steps of play through two handles of osName, then checks
// who holds each byte from first on: in the kernel (another process's
// locks), then by unlocking (which frees them all).
static void PlayAndCheckHolders(const std::string& osName, void (*play)(platform::FileHandle, platform::FileHandle),
                         const std::string& holders, std::int64_t first,
                         const std::function<std::pair<platform::FileHandle, platform::FileHandle>()>& open) {
  const auto [a, b] = open();
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  play(a, b);
  std::string lockedInKernel;
  for (std::size_t i = 0; i < holders.size(); ++i)
    lockedInKernel += InChild([&] {
                        auto h = platform::OpenFile(osName, FileAccess::kReadWrite, FileShare::kShared);
                        if (h <= 0) return 9;
                        return platform::LockFileRegion(h, first + static_cast<std::int64_t>(i), 1) ? 0 : 1;
                      }) == 0
                          ? '.'
                          : 'x';
  std::string expected = holders;
  for (char& c : expected) c = c == '.' ? '.' : 'x';
  EXPECT_EQ(lockedInKernel, expected);
  EXPECT_EQ(platform::testing::HoldersByUnlocking(a, b, first, static_cast<std::int64_t>(holders.size())), holders);
  EXPECT_EQ(InChild([&] {
              auto h = platform::OpenFile(osName, FileAccess::kReadWrite, FileShare::kShared);
              return h > 0 && platform::LockFileRegion(h, 0, 64) ? 0 : 1;
            }),
            0);
  platform::CloseFile(a);
  platform::CloseFile(b);
}

TEST_F(FileTest, RunsOfByteLocksSplitJoinAndReleaseInPartsInTheKernelToo) {
  PlayAndCheckHolders(Path("ls.dat"), &platform::testing::PlayByteLockSteps, platform::testing::kByteLockHolders,
                      platform::testing::kByteLockFirst, [&] { return TwoSharedHandles("ls.dat"); });
}

TEST_F(FileTest, LocksFarApartAreReleasedTogetherAndOnlyThemInTheKernelToo) {
  PlayAndCheckHolders(Path("lf.dat"), &platform::testing::PlayScatteredUnlocks, platform::testing::kScatteredHolders,
                      platform::testing::kScatteredFirst, [&] { return TwoSharedHandles("lf.dat"); });
}

TEST_F(FileTest, RangeLocksBetweenHandlesAndProcesses) {
  const std::string name = Path("lp.dat");
  const auto [a, b] = TwoSharedHandles("lp.dat");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_TRUE(platform::LockFileRegion(a, 0xFFFFFFFELL, 1));
  EXPECT_FALSE(platform::LockFileRegion(b, 0xFFFFFFFELL, 1));  // two handles of one process
  EXPECT_FALSE(platform::UnlockFileRegion(b, 0xFFFFFFFELL, 1));
  EXPECT_TRUE(platform::LockFileRegion(b, 0xFFFFFFFDLL, 1));
  EXPECT_EQ(InChild([&] {
              auto h = platform::OpenFile(name, FileAccess::kReadWrite, FileShare::kShared);
              if (h <= 0) return 1;
              if (platform::LockFileRegion(h, 0xFFFFFFFELL, 1)) return 2;
              if (platform::GetLastOSError() != platform::kErrorLockViolation) return 3;
              if (!platform::LockFileRegion(h, 0xFFFFFFFCLL, 1)) return 4;
              return 0;
            }),
            0);
  // Closing another handle of the file keeps a's lock.
  platform::CloseFile(b);
  EXPECT_EQ(InChild([&] {
              auto h = platform::OpenFile(name, FileAccess::kReadWrite, FileShare::kShared);
              if (platform::LockFileRegion(h, 0xFFFFFFFELL, 1)) return 1;
              return platform::LockFileRegion(h, 0xFFFFFFFDLL, 1) ? 0 : 2;
            }),
            0);
  EXPECT_TRUE(platform::UnlockFileRegion(a, 0xFFFFFFFELL, 1));
  EXPECT_EQ(InChild([&] {
              auto h = platform::OpenFile(name, FileAccess::kReadWrite, FileShare::kShared);
              return platform::LockFileRegion(h, 0xFFFFFFFELL, 1) ? 0 : 1;
            }),
            0);
  platform::CloseFile(a);
}

TEST_F(FileTest, DeleteOnCloseAndExclusiveCreate) {
  auto h = platform::CreateNewFile(Path("tmp1.TMP"), true);
  ASSERT_GT(h, 0);
  EXPECT_EQ(platform::CreateNewFile(Path("TMP1.tmp")), -1);  // case variant exists
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorFileExists);
  EXPECT_TRUE(OnDisk("tmp1.TMP"));  // the name stays visible until the close
  platform::CloseFile(h);
  EXPECT_FALSE(OnDisk("tmp1.TMP"));

  WriteDisk("tmp2.TMP", "x");
  h = platform::OpenFile(Path("tmp2.tmp"), FileAccess::kReadWrite, FileShare::kExclusive, true);
  ASSERT_GT(h, 0);
  platform::CloseFile(h);
  EXPECT_FALSE(OnDisk("tmp2.TMP"));
}

TEST_F(FileTest, MoveNeverOverwrites) {
  WriteDisk("a.dat", "A");
  WriteDisk("b.dat", "B");
  EXPECT_FALSE(platform::MoveFile(Path("a.dat"), Path("B.DAT")));
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorAlreadyExists);
  EXPECT_EQ(ReadDisk("b.dat"), "B");
  EXPECT_TRUE(platform::MoveFile(Path("A.DAT"), Path("c.dat")));
  EXPECT_EQ(ReadDisk("c.dat"), "A");
  EXPECT_FALSE(OnDisk("a.dat"));
  // Changing only the case of its own name is allowed.
  EXPECT_TRUE(platform::MoveFile(Path("c.dat"), Path("C.DAT")));
  EXPECT_TRUE(OnDisk("C.DAT"));
  EXPECT_FALSE(OnDisk("c.dat"));
  EXPECT_FALSE(platform::MoveFile(Path("none.dat"), Path("d.dat")));
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorFileNotFound);
}

TEST_F(FileTest, MoveAcrossFileSystemsCopiesAndStillNeverOverwrites) {
  struct stat shm {}, here {};
  if (stat("/dev/shm", &shm) != 0 || stat(dir_.c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  char tmpl[] = "/dev/shm/plat-move-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string other = tmpl;
  const std::string bytes(100000, 'q');
  WriteDisk("m.dat", bytes);
  chmod(Path("m.dat").c_str(), 0640);
  EXPECT_TRUE(platform::MoveFile(Path("m.dat"), other + "/m.dat"));
  EXPECT_FALSE(OnDisk("m.dat"));
  struct stat st {};
  ASSERT_EQ(stat((other + "/m.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 100000);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  WriteDisk("n.dat", "n");
  EXPECT_FALSE(platform::MoveFile(Path("n.dat"), other + "/M.DAT"));
  EXPECT_EQ(platform::GetLastOSError(), platform::kErrorAlreadyExists);
  EXPECT_EQ(ReadDisk("n.dat"), "n");
  std::string cmd = "rm -rf '" + other + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST(FileAge, DosDateAndTimeOfAFile) {
  char tmpl[] = "/tmp/plat-age-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_NE(fd, -1);
  close(fd);
  struct timespec times[2];
  struct tm t {};
  t.tm_year = 2015 - 1900;
  t.tm_mon = 5;
  t.tm_mday = 7;
  t.tm_hour = 13;
  t.tm_min = 45;
  t.tm_sec = 30;
  t.tm_isdst = -1;
  times[0].tv_sec = times[1].tv_sec = mktime(&t);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  utimensat(AT_FDCWD, tmpl, times, 0);
  const std::int32_t age = platform::FileAgeDOS(tmpl);
  EXPECT_EQ(static_cast<std::uint32_t>(age) >> 16, ((2015u - 1980u) << 9) | (6u << 5) | 7u);
  EXPECT_EQ(static_cast<std::uint32_t>(age) & 0xFFFF, (13u << 11) | (45u << 5) | 15u);
  unlink(tmpl);
}

TEST(LastError, ErrnoTranslation) {
  struct Case {
    int err;
    platform::OSCall call;
    std::int32_t win32;
  };
  const Case cases[] = {
      {ENOENT, platform::OSCall::kGeneric, 2},   {ENOTDIR, platform::OSCall::kGeneric, 3},
      {EMFILE, platform::OSCall::kGeneric, 4},   {EROFS, platform::OSCall::kGeneric, 5},
      {EBADF, platform::OSCall::kGeneric, 6},    {ENOMEM, platform::OSCall::kGeneric, 8},
      {ENXIO, platform::OSCall::kGeneric, 15},   {EXDEV, platform::OSCall::kGeneric, 17},
      {EEXIST, platform::OSCall::kCreate, 80},   {EEXIST, platform::OSCall::kRename, 183},
      {ENOSPC, platform::OSCall::kGeneric, 112}, {ELOOP, platform::OSCall::kGeneric, ELOOP},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::Win32ErrorFromErrno(c.err, c.call), c.win32);
  platform::SetLastOSErrorFromErrno(EACCES);
  EXPECT_EQ(platform::GetLastOSError(), 5);
  EXPECT_EQ(platform::GetLastOSErrno(), EACCES);
  // Per thread.
  std::int32_t other = -1;
  std::thread([&] { other = platform::GetLastOSError(); }).join();
  EXPECT_EQ(other, 0);
}

TEST(System, TicksThreadsAndTempPath) {
  const std::uint32_t t0 = platform::GetTickCount();
  platform::Sleep(5);
  EXPECT_GE(static_cast<std::uint32_t>(platform::GetTickCount() - t0), 5u);
  std::uint32_t other = 0;
  std::thread([&] { other = platform::GetCurrentThreadId(); }).join();
  EXPECT_NE(other, platform::GetCurrentThreadId());
  EXPECT_GT(platform::GetCurrentThreadId(), 0u);
  // Each thread's id is its own system id, also in a child of fork after
  // the parent thread asked for it.
  EXPECT_EQ(platform::GetCurrentThreadId(), static_cast<std::uint32_t>(gettid()));
  EXPECT_EQ(InChild([] { return platform::GetCurrentThreadId() == static_cast<std::uint32_t>(gettid()) ? 0 : 1; }), 0);
  const std::string temp = platform::GetTempPath();
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(temp.back(), '/');
}

TEST(System, CriticalSectionIsReentrant) {
  platform::CriticalSection* cs = platform::NewCriticalSection();
  platform::EnterLock(cs);
  platform::EnterLock(cs);
  bool otherGot = true;
  std::thread([&] { otherGot = cs->TryEnter(); }).join();
  EXPECT_FALSE(otherGot);
  platform::LeaveLock(cs);
  platform::LeaveLock(cs);
  std::thread([&] {
    otherGot = cs->TryEnter();
    if (otherGot) cs->Leave();
  }).join();
  EXPECT_TRUE(otherGot);
  platform::FreeCriticalSection(cs);
  EXPECT_EQ(cs, nullptr);
}

}  // namespace

namespace {

// A parked handle holds no share lock: only a shared open of a file found
// under its name as spelled, without range locks, changed a while ago, is
// parked (one changed within the last tenth of a second only when asked, under
// a watch of its changes, which its times could not tell), and it is taken
// back only while the name names that file unchanged and nobody holds it
// exclusively.
TEST_F(FileTest, ASharedHandleParksWithoutItsShareLockAndComesBackOnlyToTheSameFile) {
  const auto age = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
  const auto open = [&](const char* name, FileShare share) {
    return platform::OpenFile(Path(name), FileAccess::kReadWrite, share);
  };
  WriteDisk("p.dat", "parked");
  WriteDisk("Case.dat", "parked");
  age();

  // What is refused: exclusive, case variant, range locks, a recent change
  // (but under a watch).
  const platform::FileHandle exclusive = open("p.dat", FileShare::kExclusive);
  EXPECT_FALSE(platform::ReleaseShareLock(exclusive));
  platform::CloseFile(exclusive);
  const platform::FileHandle variant = open("case.DAT", FileShare::kShared);
  ASSERT_GT(variant, 0);
  EXPECT_FALSE(platform::ReleaseShareLock(variant));
  platform::CloseFile(variant);
  platform::FileHandle h = open("p.dat", FileShare::kShared);
  ASSERT_TRUE(platform::LockFileRegion(h, 10, 1));
  EXPECT_FALSE(platform::ReleaseShareLock(h));
  ASSERT_TRUE(platform::UnlockFileRegion(h, 10, 1));
  ASSERT_EQ(platform::WriteFile(h, "P", 1), 1);
  EXPECT_FALSE(platform::ReleaseShareLock(h));
  ASSERT_TRUE(platform::ReleaseShareLock(h, true));
  EXPECT_TRUE(platform::RetakeShareLock(h));
  age();

  // Parked: others open it exclusively, here and in another process.
  ASSERT_TRUE(platform::ReleaseShareLock(h));
  const platform::FileHandle other = open("p.dat", FileShare::kExclusive);
  EXPECT_GT(other, 0);
  EXPECT_FALSE(platform::RetakeShareLock(h));
  EXPECT_EQ(platform::GetLastOSError(), 32);
  platform::CloseFile(other);
  EXPECT_EQ(InChild([&] { return open("p.dat", FileShare::kExclusive) > 0 ? 0 : 1; }), 0);
  EXPECT_TRUE(platform::RetakeShareLock(h));
  EXPECT_EQ(open("p.dat", FileShare::kExclusive), -1);

  // Changed in place, or replaced: not taken back.
  const std::vector<std::function<void()>> changes = {
      [&] {
        const platform::FileHandle w = open("p.dat", FileShare::kExclusive);
        platform::WriteFile(w, "Q", 1);
        platform::CloseFile(w);
      },
      [&] {
        ASSERT_TRUE(platform::DeleteFile(Path("p.dat")));
        WriteDisk("p.dat", "Parked");
      },
  };
  // Settled, and right after the file was made (parked under a watch).
  for (const bool settled : {true, false})
    for (std::size_t i = 0; i < changes.size(); ++i) {
      SCOPED_TRACE(std::to_string(i) + (settled ? "" : " right after the file was made"));
      if (!settled) {
        platform::CloseFile(h);
        WriteDisk("p.dat", "parked");
        h = open("p.dat", FileShare::kShared);
      }
      ASSERT_TRUE(platform::ReleaseShareLock(h, !settled));
      changes[i]();
      EXPECT_FALSE(platform::RetakeShareLock(h));
      // Nothing held after the refusal.
      const platform::FileHandle x = open("p.dat", FileShare::kExclusive);
      EXPECT_GT(x, 0);
      platform::CloseFile(x);
      platform::CloseFile(h);
      if (settled) age();
      h = open("p.dat", FileShare::kShared);
    }
  platform::CloseFile(h);
}

// A handle parked right after its file changed, and taken back under its
// watch with nothing seen, parks again under that watch as it stands: a
// change made while it is parked again, or made by someone else while it
// was taken back, keeps the next retake from taking it; what the handle
// itself writes, and its reads, do not.
TEST_F(FileTest, AHandleTakenBackUnderItsWatchParksUnderItAgainAndSeesEveryLaterChange) {
  const auto open = [&](FileShare share) {
    return platform::OpenFile(Path("w.dat"), FileAccess::kReadWrite, share);
  };
  const auto writeThrough = [&](FileShare share, std::int64_t at, const char* bytes) {
    const platform::FileHandle w = open(share);
    const bool ok = w > 0 && platform::SeekFile(w, 0, at) == at &&
                    platform::WriteFile(w, bytes, static_cast<std::int32_t>(std::strlen(bytes))) ==
                        static_cast<std::int32_t>(std::strlen(bytes));
    platform::CloseFile(w);
    return ok;
  };
  struct Case {
    const char* what;
    // Done while taken back (before the second park) and while parked again.
    std::function<bool(platform::FileHandle)> held, parked;
    bool retaken;
  };
  const auto none = [](platform::FileHandle) { return true; };
  const std::vector<Case> cases = {
      {"nothing, the handle reading", [](platform::FileHandle h) {
         char b[4];
         return platform::ReadFileAt(h, 0, b, 4) == 4;
       }, none, true},
      {"rewritten in place while parked again", none,
       [&](platform::FileHandle) { return writeThrough(FileShare::kExclusive, 0, "W"); }, false},
      {"grown by another sharer while taken back",
       [&](platform::FileHandle) { return writeThrough(FileShare::kShared, 7, "+"); }, none, false},
      {"rewritten in place by another process while parked again", none,
       [&](platform::FileHandle) {
         return InChild([&] { return writeThrough(FileShare::kExclusive, 1, "A") ? 0 : 1; }) == 0;
       },
       false},
      {"replaced while parked again", none,
       [&](platform::FileHandle) {
         if (!platform::DeleteFile(Path("w.dat"))) return false;
         WriteDisk("w.dat", "watched");
         return true;
       },
       false},
      {"written through the handle itself while taken back",
       [](platform::FileHandle h) { return platform::SeekFile(h, 0, 0) == 0 && platform::WriteFile(h, "X", 1) == 1; },
       none, true},
      {"written through the handle itself, its size then asked for, while taken back",
       [](platform::FileHandle h) {
         return platform::SeekFile(h, 0, 0) == 0 && platform::WriteFile(h, "X", 1) == 1 &&
                platform::GetFileSize(h) == 7;
       },
       none, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made just now: every park below is under the watch.
    WriteDisk("w.dat", "watched");
    const platform::FileHandle h = open(FileShare::kShared);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(platform::ReleaseShareLock(h, true));
    ASSERT_TRUE(platform::RetakeShareLock(h));
    ASSERT_TRUE(c.held(h));
    ASSERT_TRUE(platform::ReleaseShareLock(h, true));
    ASSERT_TRUE(c.parked(h));
    EXPECT_EQ(platform::RetakeShareLock(h), c.retaken);
    if (c.retaken) {
      // Parked and taken back once more as it stands.
      ASSERT_TRUE(platform::ReleaseShareLock(h, true));
      EXPECT_TRUE(platform::RetakeShareLock(h));
    }
    platform::CloseFile(h);
  }
}

// A child made by fork shares its parent's open files, and so their locks:
// it never takes back a handle its parent parked, whether the parent parked
// it before the fork or the child looks after parking one of its own first
// (the process id a park records is the child's own there).
TEST_F(FileTest, AChildOfForkNeverRetakesItsParentsParkedHandle) {
  WriteDisk("f.dat", "parked");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const platform::FileHandle h = platform::OpenFile(Path("f.dat"), FileAccess::kReadWrite, FileShare::kShared);
  ASSERT_GT(h, 0);
  ASSERT_TRUE(platform::ReleaseShareLock(h));
  // Round by round: the child asks at once, after a park of its own, and
  // again in a grandchild.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(InChild([&] {
                if (round >= 1) {
                  const platform::FileHandle own =
                      platform::OpenFile(Path("f.dat"), FileAccess::kReadWrite, FileShare::kShared);
                  if (own <= 0 || !platform::ReleaseShareLock(own) || !platform::RetakeShareLock(own)) return 2;
                  platform::CloseFile(own);
                }
                if (round == 2)
                  return InChild([&] {
                    return !platform::RetakeShareLock(h) && platform::GetLastOSError() == 32 ? 0 : 1;
                  });
                return !platform::RetakeShareLock(h) && platform::GetLastOSError() == 32 ? 0 : 1;
              }),
              0);
  }
  EXPECT_TRUE(platform::RetakeShareLock(h));
  platform::CloseFile(h);
}

// A park records the status the handle read last (at its open, a size
// query or a retake) without reading it again, but only while nothing was
// written or cut through the handle since: after such a change the status
// is read afresh, so a change that recent keeps the handle from parking but
// under a watch (which finds that status current), and once it is old the
// handle parks and comes back.
TEST_F(FileTest, AParkAfterAChangeThroughTheHandleReadsTheFilesStatusAfresh) {
  const auto age = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
  const std::vector<std::pair<const char*, std::function<bool(platform::FileHandle)>>> changes = {
      {"write", [](platform::FileHandle h) { return platform::WriteFile(h, "W", 1) == 1; }},
      {"cut", [](platform::FileHandle h) {
         return platform::SeekFile(h, 0, 3) == 3 && platform::TruncateFile(h);
       }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    WriteDisk("s.dat", "status");
    age();
    const platform::FileHandle h =
        platform::OpenFile(Path("s.dat"), FileAccess::kReadWrite, FileShare::kShared);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(platform::ReleaseShareLock(h));
    ASSERT_TRUE(platform::RetakeShareLock(h));
    ASSERT_TRUE(change(h));
    EXPECT_FALSE(platform::ReleaseShareLock(h));
    ASSERT_TRUE(platform::ReleaseShareLock(h, true));
    EXPECT_TRUE(platform::RetakeShareLock(h));
    age();
    ASSERT_TRUE(platform::ReleaseShareLock(h));
    EXPECT_TRUE(platform::RetakeShareLock(h));
    platform::CloseFile(h);
  }
}

// The known size is the one of the status the handle read last (its open, a
// size query, a retake), with no call of the OS: it follows no change made
// through another handle, and there is none once the handle itself wrote or
// cut the file, until the status is read again.
TEST_F(FileTest, TheKnownSizeIsTheLastStatusReadUntilTheHandleChangesTheFile) {
  WriteDisk("k.dat", "status");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const platform::FileHandle h =
      platform::OpenFile(Path("k.dat"), FileAccess::kReadWrite, FileShare::kShared);
  ASSERT_GT(h, 0);
  std::int64_t size = -1;
  ASSERT_TRUE(platform::GetKnownFileSize(h, size));
  EXPECT_EQ(size, 6);
  // Grown through another handle: unseen until the status is read again.
  const platform::FileHandle other =
      platform::OpenFile(Path("k.dat"), FileAccess::kReadWrite, FileShare::kShared);
  ASSERT_EQ(platform::SeekFile(other, 2, 0), 6);
  ASSERT_EQ(platform::WriteFile(other, "++", 2), 2);
  platform::CloseFile(other);
  ASSERT_TRUE(platform::GetKnownFileSize(h, size));
  EXPECT_EQ(size, 6);
  EXPECT_EQ(platform::GetFileSize(h), 8);
  ASSERT_TRUE(platform::GetKnownFileSize(h, size));
  EXPECT_EQ(size, 8);
  const std::vector<std::pair<const char*, std::function<bool()>>> changes = {
      {"write", [&] { return platform::SeekFile(h, 2, 0) == 8 && platform::WriteFile(h, "W", 1) == 1; }},
      {"cut", [&] { return platform::SeekFile(h, 0, 3) == 3 && platform::TruncateFile(h); }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(change());
    size = -1;
    EXPECT_FALSE(platform::GetKnownFileSize(h, size));
    EXPECT_EQ(size, -1);
    const std::int64_t now = platform::GetFileSize(h);
    ASSERT_TRUE(platform::GetKnownFileSize(h, size));
    EXPECT_EQ(size, now);
  }
  // A retake reads the status by the name, of the same file.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(platform::ReleaseShareLock(h));
  ASSERT_TRUE(platform::RetakeShareLock(h));
  ASSERT_TRUE(platform::GetKnownFileSize(h, size));
  EXPECT_EQ(size, 3);
  platform::CloseFile(h);
  // A temporary file has none.
  const platform::FileHandle temporary = platform::CreateNewFile(Path("k.tmp"), false, true);
  ASSERT_GT(temporary, 0);
  EXPECT_FALSE(platform::GetKnownFileSize(temporary, size));
  platform::CloseFile(temporary);
}

// Numbers in no order, from a hash, and bytes made of them.
std::uint32_t Mix(std::uint32_t x) {
  x *= 2654435761u;
  return x ^ (x >> 15);
}
std::string HashBytes(std::uint32_t seed, std::size_t n) {
  std::string b(n, '\0');
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>(Mix(seed * 7919u + static_cast<std::uint32_t>(i)));
  return b;
}

// Whether the folder's file system takes mapped writes (see
// BeginMappedWrites): elsewhere every write goes as ever.
bool TakesMappedWrites(const std::string& dir) {
  struct statfs fs {};
  return statfs(dir.c_str(), &fs) == 0 && fs.f_type == 0xEF53;
}

// Another process cuts the file to size, then writes grow at its end; the
// model expect follows.
void CutAndGrowElsewhere(const std::string& path, std::string& expect, std::int64_t size, const std::string& grow) {
  ASSERT_EQ(InChild([&] {
              const int fd = open(path.c_str(), O_RDWR);
              const bool ok = fd >= 0 && ftruncate(fd, size) == 0 &&
                              (grow.empty() || pwrite(fd, grow.data(), grow.size(), size) ==
                                                   static_cast<ssize_t>(grow.size()));
              return ok && close(fd) == 0 ? 0 : 1;
            }),
            0);
  expect.resize(static_cast<std::size_t>(size));
  expect += grow;
}

// Mapped writes between a begin and an end land as writes would, and the
// mapping kept from one to the next never reaches past what the file holds
// at the begin: another process cuts the file short and grows it past the
// mapping between two, the handle itself cuts it in the middle of one, and
// a hole stops them; a park of the handle drops the mapping.  Writes across
// the end go on as writes and extend the file; another handle reads each
// write at once.
TEST_F(FileTest, MappedWritesLandAsWritesAndStopAtWhatTheFileHoldsAtTheirBegin) {
  const std::string path = Path("m.dat");
  std::string expect = HashBytes(1, 40000);
  WriteDisk("m.dat", expect);
  const platform::FileHandle h = platform::OpenFile(path, FileAccess::kReadWrite, FileShare::kShared);
  const platform::FileHandle reader = platform::OpenFile(path, FileAccess::kRead, FileShare::kShared);
  ASSERT_GT(h, 0);
  ASSERT_GT(reader, 0);
  const bool maps = TakesMappedWrites(dir_);
  std::uint32_t seed = 100;
  const auto write = [&](std::int64_t at, std::size_t n) {
    const std::string bytes = HashBytes(++seed, n);
    ASSERT_EQ(platform::WriteFileAt(h, at, bytes.data(), static_cast<std::int32_t>(n)), static_cast<std::int32_t>(n));
    if (expect.size() < at + n) expect.resize(at + n, '\0');
    expect.replace(static_cast<std::size_t>(at), n, bytes);
    std::string seen(n, '\0');
    ASSERT_EQ(platform::ReadFileAt(reader, at, seen.data(), static_cast<std::int32_t>(n)), static_cast<std::int32_t>(n));
    EXPECT_EQ(seen, bytes);
  };
  const auto elsewhere = [&](std::int64_t size, const std::string& grow) {
    CutAndGrowElsewhere(path, expect, size, grow);
  };
  const auto scattered = [&](std::size_t count, std::size_t longest) {
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t n = 1 + Mix(seed + 7) % longest;
      write(static_cast<std::int64_t>(Mix(seed + 3) % (expect.size() - n)), n);
    }
  };
  // What another process does before the begin, and the writes after it.
  struct Step {
    const char* what;
    std::function<void()> before, writes;
  };
  const std::vector<Step> steps = {
      {"here and there, and across the end", [] {},
       [&] {
         scattered(40, 3000);
         write(static_cast<std::int64_t>(expect.size()) - 100, 300);
       }},
      {"after another process cut the file short and grew it past the mapping",
       [&] { elsewhere(10000, HashBytes(2, 3 << 20)); }, [&] { scattered(60, 5000); }},
      {"after another process cut the file short", [&] { elsewhere(6000, ""); },
       [&] {
         write(100, 50);
         write(5000, 1000);
         write(5990, 20);
         write(7000, 10);
       }},
      {"while the handle itself cuts the file", [] {},
       [&] {
         write(1000, 100);
         ASSERT_EQ(platform::SeekFile(h, 0, 2500), 2500);
         ASSERT_TRUE(platform::TruncateFile(h));
         expect.resize(2500);
         write(2000, 100);
         write(2400, 300);
         write(4090, 10);
       }},
      {"after the handle was parked and taken back (which drops its mapping)",
       [&] {
         ASSERT_TRUE(platform::ReleaseShareLock(h, true));
         ASSERT_TRUE(platform::RetakeShareLock(h));
       },
       [&] { scattered(20, 2000); }},
      {"over a file with a hole", [&] { elsewhere(200000, HashBytes(3, 100)); },
       [&] {
         write(500, 100);
         write(100000, 100);
         write(199950, 100);
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.before();
    EXPECT_EQ(platform::BeginMappedWrites(h), maps);
    step.writes();
    ASSERT_TRUE(platform::EndMappedWrites(h));
    EXPECT_EQ(platform::GetFileSize(h), static_cast<std::int64_t>(expect.size()));
    EXPECT_TRUE(ReadDisk("m.dat") == expect);
    // Outside a begin and an end every write goes as ever.
    write(200, 10);
    EXPECT_TRUE(ReadDisk("m.dat") == expect);
  }
  // Nothing maps a temporary file, nor a handle that cannot write.
  EXPECT_FALSE(platform::BeginMappedWrites(reader));
  const platform::FileHandle temporary = platform::CreateNewFile(Path("m.tmp"), false, true);
  ASSERT_GT(temporary, 0);
  ASSERT_EQ(platform::WriteFileAt(temporary, 0, "tmp", 3), 3);
  EXPECT_FALSE(platform::BeginMappedWrites(temporary));
  platform::CloseFile(temporary);
  platform::CloseFile(reader);
  platform::CloseFile(h);
  EXPECT_TRUE(ReadDisk("m.dat") == expect);
}

// Mapped reads give what reads give at that moment, and only over bytes
// the file held at their begin: another process cuts the file short, grows
// it past the mapping, cuts it to nothing or leaves a hole between two
// begins, or rewrites bytes in place after one; the handle itself cuts and
// grows the file, and maps it anew for mapped writes, in the middle of
// them; a park ends them, and another process may then cut the file.  A
// mapped read of a byte past the end would raise SIGBUS.
TEST_F(FileTest, MappedReadsGiveWhatReadsGiveAndStopAtWhatTheFileHeldAtTheirBegin) {
  const std::string path = Path("r.dat");
  std::string expect = HashBytes(11, 40000);
  WriteDisk("r.dat", expect);
  const platform::FileHandle h = platform::OpenFile(path, FileAccess::kReadWrite, FileShare::kShared);
  ASSERT_GT(h, 0);
  const bool maps = TakesMappedWrites(dir_);
  std::uint32_t seed = 200;
  // Stretches here and there, across the end and past it, read through
  // the mapping and with a read: both as the model has them.
  const auto reads = [&](std::size_t count, std::size_t longest) {
    for (std::size_t k = 0; k < count; ++k) {
      ++seed;
      const std::size_t n = 1 + Mix(seed + 5) % longest;
      const std::size_t at = Mix(seed + 9) % (expect.size() + 2000);
      const std::string want = at < expect.size() ? expect.substr(at, n) : std::string();
      std::string mapped(n, '\1'), plain(n, '\2');
      const std::int32_t count32 = static_cast<std::int32_t>(n);
      ASSERT_EQ(platform::ReadFileAtMapped(h, static_cast<std::int64_t>(at), mapped.data(), count32),
                static_cast<std::int32_t>(want.size()))
          << at << " " << n;
      ASSERT_EQ(platform::ReadFileAt(h, static_cast<std::int64_t>(at), plain.data(), count32),
                static_cast<std::int32_t>(want.size()));
      EXPECT_TRUE(mapped.substr(0, want.size()) == want) << at << " " << n;
      EXPECT_TRUE(plain.substr(0, want.size()) == want) << at << " " << n;
    }
  };
  const auto elsewhere = [&](std::int64_t size, const std::string& grow) {
    CutAndGrowElsewhere(path, expect, size, grow);
  };
  // Another process rewrites stretches in place.
  const auto rewrites = [&](std::size_t count) {
    std::vector<std::pair<std::size_t, std::string>> parts;
    for (std::size_t k = 0; k < count; ++k) {
      ++seed;
      const std::size_t n = 1 + Mix(seed + 1) % 6000;
      parts.emplace_back(Mix(seed + 2) % (expect.size() - n), HashBytes(seed, n));
    }
    ASSERT_EQ(InChild([&] {
                const int fd = open(path.c_str(), O_RDWR);
                bool ok = fd >= 0;
                for (const auto& [at, bytes] : parts)
                  ok = ok && pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) ==
                                 static_cast<ssize_t>(bytes.size());
                return ok && close(fd) == 0 ? 0 : 1;
              }),
              0);
    for (const auto& [at, bytes] : parts) expect.replace(at, bytes.size(), bytes);
  };
  const auto write = [&](std::int64_t at, std::size_t n) {
    const std::string bytes = HashBytes(++seed, n);
    ASSERT_EQ(platform::WriteFileAt(h, at, bytes.data(), static_cast<std::int32_t>(n)), static_cast<std::int32_t>(n));
    if (expect.size() < at + n) expect.resize(at + n, '\0');
    expect.replace(static_cast<std::size_t>(at), n, bytes);
  };
  // What happens before the begin, and what goes on after it.
  struct Step {
    const char* what;
    std::function<void()> before, during;
  };
  const std::vector<Step> steps = {
      {"here and there", [] {}, [&] { reads(200, 9000); }},
      {"after another process cut the file short and grew it past the mapping",
       [&] { elsewhere(10000, HashBytes(12, 3 << 20)); }, [&] { reads(200, 9000); }},
      {"after another process cut the file short", [&] { elsewhere(6000, ""); }, [&] { reads(100, 3000); }},
      {"while another process rewrites bytes in place", [&] { elsewhere(60000, HashBytes(13, 40000)); },
       [&] {
         reads(50, 9000);
         rewrites(30);
         reads(200, 9000);
       }},
      {"while the handle itself cuts and grows the file", [] {},
       [&] {
         reads(50, 9000);
         ASSERT_EQ(platform::SeekFile(h, 0, 2500), 2500);
         ASSERT_TRUE(platform::TruncateFile(h));
         expect.resize(2500);
         reads(50, 3000);
         write(2000, 7000);
         reads(50, 3000);
       }},
      {"while mapped writes of the handle map the file anew", [&] { elsewhere(5000, HashBytes(14, 20000)); },
       [&] {
         reads(50, 9000);
         write(static_cast<std::int64_t>(expect.size()), 6 << 20);
         ASSERT_EQ(platform::BeginMappedWrites(h), maps);
         for (int k = 0; k < 20; ++k) write(Mix(++seed) % (6 << 20), 3000);
         ASSERT_TRUE(platform::EndMappedWrites(h));
         reads(200, 9000);
       }},
      {"after another process cut the file to nothing", [&] { elsewhere(0, ""); }, [&] { reads(20, 100); }},
      {"over a file with a hole", [&] { elsewhere(200000, HashBytes(15, 100)); }, [&] { reads(100, 9000); }},
      {"after a park, which ends them, and a cut by another process",
       [] {},
       [&] {
         reads(50, 9000);
         ASSERT_TRUE(platform::ReleaseShareLock(h, true));
         elsewhere(7000, "");
         EXPECT_FALSE(platform::RetakeShareLock(h));  // the file changed: the handle stays open
         reads(100, 9000);
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.before();
    EXPECT_EQ(platform::BeginMappedReads(h), maps && !expect.empty());
    step.during();
  }
  // A temporary file is read as ever.
  const platform::FileHandle temporary = platform::CreateNewFile(Path("r.tmp"), false, true);
  ASSERT_GT(temporary, 0);
  ASSERT_EQ(platform::WriteFileAt(temporary, 0, "tmp", 3), 3);
  EXPECT_FALSE(platform::BeginMappedReads(temporary));
  char three[4] = {};
  EXPECT_EQ(platform::ReadFileAtMapped(temporary, 1, three, 4), 2);
  EXPECT_STREQ(three, "mp");
  platform::CloseFile(temporary);
  platform::CloseFile(h);
}

// A handle parked under a watch right after a change is refused at its
// retake after mapped writes of another handle as after its writes, even
// where the pages written were written through the mapping before, which
// moves neither the file's times nor its watches.
TEST_F(FileTest, AParkedHandleSeesMappedWritesAsWrites) {
  WriteDisk("w.dat", HashBytes(4, 20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const platform::FileHandle h = platform::OpenFile(Path("w.dat"), FileAccess::kReadWrite, FileShare::kShared);
  ASSERT_GT(h, 0);
  const std::string bytes = HashBytes(5, 3000);
  const auto mapped = [&](std::int64_t at) {
    platform::BeginMappedWrites(h);
    ASSERT_EQ(platform::WriteFileAt(h, at, bytes.data(), 3000), 3000);
    ASSERT_TRUE(platform::EndMappedWrites(h));
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    mapped(5000);
    const platform::FileHandle parked = platform::OpenFile(Path("w.dat"), FileAccess::kReadWrite, FileShare::kShared);
    ASSERT_GT(parked, 0);
    ASSERT_TRUE(platform::ReleaseShareLock(parked, true));
    mapped(5000 + round * 100);
    EXPECT_FALSE(platform::RetakeShareLock(parked));
    platform::CloseFile(parked);
  }
  platform::CloseFile(h);
}

}  // namespace
