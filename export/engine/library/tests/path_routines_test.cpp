/*
 * Checks path text helpers against literal results, then the naming of temporary files against a
 * real folder. The text tests need no state except the code page, which decides whether a 0x5C
 * byte is a separator or the second half of a character. The temporary name tests share a fixture
 * that starts the file registry and makes a fresh folder, then shuts the registry down and deletes
 * the folder. Returned names join folder and file with a backslash, while the tests reach the same
 * files on disk through "/".
 */
#include "engine/library/path_routines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "code_page_scope.h"
#include "engine/library/file_registry.h"
#include "platform/file.h"

namespace korvax {
namespace {

using testing::CodePageScope;

TEST(PathRoutines, Backslashes) {
  EXPECT_EQ(BackslashText(), "\\");
  EXPECT_EQ(ColonText(), ":");
  EXPECT_EQ(PeriodText(), ".");
  // Surrounding blanks are dropped before the end is examined, so the tab here does not hide the
  // last character.
  EXPECT_EQ(AddTrailingBackslash("  data\t"), "data\\");
  EXPECT_EQ(AddTrailingBackslash("data\\"), "data\\");
  EXPECT_EQ(AddTrailingBackslash("/tmp/"), "/tmp/");  // "/" is a separator as well
  EXPECT_EQ(AddTrailingBackslash(" "), "");
  // Only one separator is taken off: two trailing backslashes leave one.
  EXPECT_EQ(RemoveTrailingBackslash(" data\\\\ "), "data\\");
  EXPECT_EQ(RemoveTrailingBackslash("data"), "data");
  EXPECT_EQ(TrimBackslashes("\\data\\"), "data");
  EXPECT_TRUE(IsPathQualified(""));
  EXPECT_TRUE(IsPathQualified("c:items"));
  EXPECT_TRUE(IsPathQualified("dir\\items"));
  EXPECT_FALSE(IsPathQualified("items"));
}

TEST(PathRoutines, ExtensionsAndTableNames) {
  // The second argument is the extension that may be replaced, matched without regard to case, and
  // the third is the one wanted. ".dat" therefore gives way to ".IBK", while the foreign ".OLD"
  // stays and ".IDX" is added after it.
  EXPECT_EQ(ForceFileExt("ITEMS", ".DAT", ".DAT"), "ITEMS.DAT");
  EXPECT_EQ(ForceFileExt("ITEMS.dat", ".DAT", ".IBK"), "ITEMS.IBK");
  EXPECT_EQ(ForceFileExt("ITEMS.OLD", ".DAT", ".IDX"), "ITEMS.OLD.IDX");
  // The dot in "dir.x" belongs to the folder, so the file itself still counts as having no
  // extension.
  EXPECT_EQ(ForceFileExt(" dir.x\\ITEMS ", ".DAT", ".DAT"), "dir.x\\ITEMS.DAT");
  EXPECT_EQ(RemoveFileExtIf("items.dat", ".DAT"), "items");
  EXPECT_EQ(RemoveFileExtIf("items.idx", ".DAT"), "items.idx");
  EXPECT_EQ(RemoveFileExtIf("items.idx", ""), "items");
  EXPECT_EQ(RemoveFileExtIf("dir.v2\\items", ".DAT"), "dir.v2\\items");
  EXPECT_EQ(ExtractTableName("c:\\data\\Items.DAT", ".DAT"), "Items");
  EXPECT_EQ(ExtractTableName("c:Items.dat", ".DAT"), "Items");
  EXPECT_EQ(ExtractTableName("Items", ".DAT"), "Items");
  EXPECT_EQ(ExtractFilePath("c:\\data\\Items.DAT"), "c:\\data\\");
  EXPECT_EQ(ExtractFilePath("c:Items.dat"), "c:");
  EXPECT_EQ(ExtractFilePath("Items"), "");
}

TEST(PathRoutines, SplittingIsLeadByteAware) {
  CodePageScope scope(936);
  // GBK 0x955C is one character whose trail byte is "\".
  const std::string name = std::string("data\\") + "\x95\x5C" + "x.DAT";
  EXPECT_EQ(ExtractTableName(name, ".DAT"), "\x95\x5C" "x");
  EXPECT_EQ(ExtractFilePath(name), "data\\");
  const std::string endsInCharacter = std::string("data\\") + "\x95\x5C";
  // The last byte is 0x5C but only a trail byte, so a real separator is still added, and the
  // removal below takes nothing.
  EXPECT_EQ(AddTrailingBackslash(endsInCharacter), endsInCharacter + "\\");
  EXPECT_EQ(RemoveTrailingBackslash(endsInCharacter), endsInCharacter);
  EXPECT_FALSE(IsPathQualified("\x95\x5C"));
  // With a single-byte code page the same 0x5C is a separator, so the name now splits after it and
  // only "x" is left.
  CodePageScope single(1252);
  EXPECT_EQ(ExtractTableName(name, ".DAT"), "x");
}

class TempNames : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializeFileRegistry();
    // mkdtemp overwrites the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/korvax-temp-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    FinalizeFileRegistry();
    // Write permission comes back first, because entries of a read-only folder cannot be removed.
    std::string cmd = "chmod -R u+w '" + dir_ + "' && rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string dir_;
};

TEST_F(TempNames, FirstFreeCounterOfTheThreadPrefixIsTakenByCreatingIt) {
  // The name is at most five digits of the thread number followed by a counter: 1234567 gives
  // "12345" and 0. A minus sign is dropped, so -42 gives "42" and 0.
  std::string first = MakeTempFileName(dir_, ".TMP", false, 1234567);
  EXPECT_EQ(first, dir_ + "\\123450.TMP");
  // The name is taken: the file exists now, so the next call moves on.
  struct stat st{};
  EXPECT_EQ(::stat((dir_ + "/123450.TMP").c_str(), &st), 0);
  EXPECT_EQ(MakeTempFileName(dir_, ".TMP", false, 1234567), dir_ + "\\123451.TMP");
  EXPECT_EQ(MakeTempFileName(dir_, ".TMP", false, -42), dir_ + "\\420.TMP");
  // A file of another letter case counts as taken.
  std::ofstream(dir_ + "/77770.tmp") << "x";
  EXPECT_EQ(MakeTempFileName(dir_, ".TMP", false, 7777), dir_ + "\\77771.TMP");
}

// Files another process left behind are passed over once: the next search
// starts after the counter the last one took, not at 0 again.
TEST_F(TempNames, LeftoversArePassedOverOnceNotByEverySearch) {
  for (int n = 0; n < 10; ++n) std::ofstream(dir_ + "/31310" + std::to_string(n) + ".DAT") << "x";
  // Counters 0 to 9 are taken, so the name is "31310" followed by 10.
  EXPECT_EQ(MakeTempFileName(dir_, ".DAT", false, 31310), dir_ + "\\3131010.DAT");
  for (int n = 0; n < 10; ++n) std::filesystem::remove(dir_ + "/31310" + std::to_string(n) + ".DAT");
  EXPECT_EQ(MakeTempFileName(dir_, ".DAT", false, 31310), dir_ + "\\3131011.DAT");
}

TEST_F(TempNames, ConcurrentCallersNeverGetTheSameName) {
  std::vector<std::string> names(8 * 20);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it. Each thread writes only its own
    // 20 slots of a vector sized beforehand, so no lock is needed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) names[t * 20 + i] = MakeTempFileName(dir_, ".TMP", false, 99);
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
}

// Names for temporary files, taken by threads at once in a folder whose
// listing is kept (unchanged for a while) and in one just changed: each
// caller its own name, none of a file on disk.
TEST_F(TempNames, ConcurrentCallersOfTemporaryNamesNeverGetTheSameName) {
  std::ofstream(dir_ + "/990.dat") << "x";
  for (const bool quiet : {true, false}) {
    SCOPED_TRACE(quiet ? "listing kept" : "folder just changed");
    // The first entry leaves the access time alone; the second sets the modification time to an
    // hour ago or to now. It is set after 990.dat is written, since creating a file would itself
    // renew the folder's time.
    struct timespec times[2] = {{0, UTIME_OMIT}, {quiet ? time(nullptr) - 3600 : 0, quiet ? 0 : UTIME_NOW}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir_.c_str(), times, 0), 0);
    std::vector<std::string> names(8 * 20);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i)
          names[t * 20 + i] = MakeTempFileName(dir_, ".DAT", false, 99, TempNameUse::kTemporaryFiles);
      });
    }
    for (auto& th : threads) th.join();
    std::set<std::string> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size());
    // 990.dat differs only in case, yet it must block counter 0 of prefix 99.
    EXPECT_EQ(unique.count(dir_ + "\\990.DAT"), 0u);
    EXPECT_EQ(unique.count(""), 0u);
    for (const std::string& n : names) EXPECT_TRUE(platform::DeleteFile(n)) << n;
  }
}

TEST_F(TempNames, MemoryNamesAreReservedInTheRegistry) {
  std::string a = MakeTempFileName(dir_, ".IDX", true, 5);
  EXPECT_EQ(a, dir_ + "\\50.IDX");
  EXPECT_TRUE(FileExistsInList(a, true));
  EXPECT_FALSE(FileExistsInList(a, false));  // nothing on disk
  // No file was created for counter 0, so only the registry entry can push this call on to 1.
  EXPECT_EQ(MakeTempFileName(dir_, ".IDX", true, 5), dir_ + "\\51.IDX");
}

TEST_F(TempNames, AMissingFolderGivesTheFirstNameForTheCallerToFailOn) {
  // No counter could succeed here, so the search must end with counter 0 rather than keep trying.
  EXPECT_EQ(MakeTempFileName(dir_ + "/missing", ".TMP", false, 1), dir_ + "/missing\\10.TMP");
}

TEST(SystemNames, TempDirectoryAndComputerName) {
  std::string temp = GetTempDirectory();
  ASSERT_FALSE(temp.empty());
  // The value depends on the host, so only its form is checked: a closing separator lets a file
  // name be appended directly.
  EXPECT_TRUE(temp.back() == '/' || temp.back() == '\\');
  EXPECT_LE(GetComputerNameText().size(), 15u);
}

}  // namespace
}  // namespace korvax
