/*
 * Pins down how a TDataSession behaves while it is not connected to a server: its defaults and
 * setters, the values it derives from them, its password list, its shared directories and its
 * owner callbacks. Each test builds its own sessions, so no state passes from one test to the
 * next. Within a test the order of steps matters, because directory reference counts, list sizes
 * and callback counts build up from call to call. Directories are reached through pointers that
 * the session hands out and takes back on close.
 */
#include "engine/table/session/data_session.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/table/session/data_directory.h"
#include "platform/system.h"

namespace korvax {
namespace {

// Some of these values depend on each other: 20 steps give 5 percent, and the server name equals
// the remote address because the remote host is empty. A changed default can therefore break more
// than one line.
TEST(DataSession, StartsWithTheDocumentedDefaults) {
  TDataSession s(false);
  EXPECT_FALSE(s.ServerMode());
  EXPECT_EQ(s.LockRetryCount(), 15);
  EXPECT_EQ(s.LockWaitTime(), 100);
  EXPECT_EQ(s.LockProtocol(), lpPessimistic);
  EXPECT_EQ(s.ProgressSteps(), 20);
  EXPECT_EQ(s.GetProgressPercent(), 5);
  EXPECT_FALSE(s.StrictChangeDetection());
  EXPECT_FALSE(s.ForceBufferFlush());
  EXPECT_FALSE(s.Remote());
  EXPECT_TRUE(s.UncompressedLink());
  EXPECT_FALSE(s.Connected());
  EXPECT_FALSE(s.LoggedIn());
  EXPECT_EQ(s.SessionId(), 0);
  EXPECT_EQ(s.RemoteHost(), "");
  EXPECT_EQ(s.RemoteAddress(), "127.0.0.1");
  EXPECT_EQ(s.GetServerName(), "127.0.0.1");
  EXPECT_EQ(s.RemotePort(), 12005);
  EXPECT_EQ(s.RemoteService(), "");
  EXPECT_EQ(s.RemoteUser(), "");
  EXPECT_EQ(s.RemotePassword(), "");
  EXPECT_FALSE(s.RemoteTrace());
  EXPECT_EQ(s.ReplyTimeout(), 300);
  EXPECT_EQ(s.RecordCacheBytes(), 16384);
  EXPECT_EQ(s.RecordCacheCount(), 8192);
  EXPECT_EQ(s.IndexCacheBytes(), 16384);
  EXPECT_EQ(s.BlobCacheBytes(), 32768);
  EXPECT_EQ(s.BlobCacheCount(), 8192);
  EXPECT_TRUE(s.Passwords().empty());
  EXPECT_TRUE(s.Directories().empty());
  EXPECT_EQ(s.PrivateDirectory(), platform::GetTempPath());
  EXPECT_EQ(s.GetPrivateDir(), platform::GetTempPath());
  TDataSession server(true);
  EXPECT_TRUE(server.ServerMode());
}

TEST(DataSession, StartupDirectoryIsTheCurrentDirectoryWithATrailingBackslash) {
  TDataSession s(false);
  // The backslash is expected even where the platform's own separator is a slash, so the expected
  // text is built by hand.
  EXPECT_EQ(s.StartupDirectory(), std::filesystem::current_path().string() + "\\");
}

TEST(DataSession, EverySetterChangesItsSetting) {
  TDataSession s(false);
  s.SetProgressSteps(3);
  EXPECT_EQ(s.ProgressSteps(), 3);
  s.SetForceBufferFlush(true);
  EXPECT_TRUE(s.ForceBufferFlush());
  s.SetStrictChangeDetection(true);
  EXPECT_TRUE(s.StrictChangeDetection());
  s.SetLockRetryCount(2);
  EXPECT_EQ(s.LockRetryCount(), 2);
  s.SetLockWaitTime(7);
  EXPECT_EQ(s.LockWaitTime(), 7);
  s.SetLockProtocol(lpOptimistic);  // local: no server version involved
  EXPECT_EQ(s.LockProtocol(), lpOptimistic);
  s.SetRecordCacheBytes(1);
  s.SetRecordCacheCount(2);
  s.SetIndexCacheBytes(3);
  s.SetBlobCacheBytes(4);
  s.SetBlobCacheCount(5);
  // Each cache setting supplies one decimal digit: 10000 + 2000 + 300 + 40 + 5. If two setters
  // wrote to each other's field, the digits would change places and the sum would differ.
  EXPECT_EQ(s.RecordCacheBytes() * 10000 + s.RecordCacheCount() * 1000 + s.IndexCacheBytes() * 100 +
                s.BlobCacheBytes() * 10 + s.BlobCacheCount(),
            12345);
  s.SetRemote(true);  // not connected: takes effect
  EXPECT_TRUE(s.Remote());
  // Back to local, so that the setters below run on a session that is not remote.
  s.SetRemote(false);
  s.SetUncompressedLink(false);
  EXPECT_FALSE(s.UncompressedLink());
  s.SetRemoteHost("db.example");
  // The host takes precedence over the address, which still holds its default at this point.
  EXPECT_EQ(s.GetServerName(), "db.example");
  s.SetRemoteAddress("10.0.0.1");
  s.SetRemotePort(4000);
  s.SetRemoteService("korvax");
  s.SetRemoteUser("u");
  s.SetRemotePassword("p");
  s.SetRemoteTrace(true);
  EXPECT_EQ(s.RemoteAddress() + s.RemoteService() + s.RemoteUser() + s.RemotePassword(),
            "10.0.0.1korvaxup");
  EXPECT_EQ(s.RemotePort(), 4000);
  EXPECT_TRUE(s.RemoteTrace());
  // This setter takes seconds, while the next one takes milliseconds. The 250 read back below
  // shows that a value under one second is not rounded away.
  s.SetReplyTimeout(5);
  EXPECT_EQ(s.ReplyTimeoutMilliseconds(), 5000);
  s.SetReplyTimeoutMilliseconds(250);
  EXPECT_EQ(s.ReplyTimeoutMilliseconds(), 250);
  // Short strings keep at most 255 characters.
  s.SetRemoteUser(std::string(300, 'x'));
  EXPECT_EQ(s.RemoteUser().size(), 255u);
}

// The division drops the fraction, so 3 steps give 33 and 200 steps give 0. Zero steps give 100,
// the same as one step, instead of dividing by zero.
TEST(DataSession, ProgressPercentIsOneHundredDividedBySteps) {
  struct Case {
    std::uint16_t steps, percent;
  } cases[] = {{20, 5}, {3, 33}, {0, 100}, {1, 100}, {100, 1}, {200, 0}};
  TDataSession s(false);
  for (const Case& c : cases) {
    s.SetProgressSteps(c.steps);
    EXPECT_EQ(s.GetProgressPercent(), c.percent) << c.steps;
  }
}

TEST(DataSession, PrivateDirectoryIsTrimmedAndEndsInABackslash) {
  TDataSession s(false);
  s.SetPrivateDir("  D:\\Tmp  ");
  EXPECT_EQ(s.PrivateDirectory(), "D:\\Tmp\\");
  EXPECT_EQ(s.GetPrivateDir(), "D:\\Tmp\\");
  s.SetPrivateDir("/var/tmp/");  // a slash already ends the folder
  EXPECT_EQ(s.PrivateDirectory(), "/var/tmp/");
  // An empty folder is stored as it is, without a backslash. Only GetPrivateDir replaces it with
  // the startup directory, so the two getters differ here.
  s.SetPrivateDir("");
  EXPECT_EQ(s.PrivateDirectory(), "");
  EXPECT_EQ(s.GetPrivateDir(), s.StartupDirectory());
}

TEST(DataSession, LocalPasswordsAreCaseSensitiveWithoutEmptiesOrDuplicates) {
  TDataSession s(false);
  s.AddPassword("");
  EXPECT_TRUE(s.Passwords().empty());
  s.AddPassword("Secret");
  s.AddPassword("Secret");
  s.AddPassword("other");
  EXPECT_EQ(s.Passwords(), (std::vector<std::string>{"Secret", "other"}));
  EXPECT_TRUE(s.PasswordExists("Secret"));
  EXPECT_FALSE(s.PasswordExists("secret"));
  // Removal compares case too: SECRET matches nothing and both entries stay. The remaining
  // passwords keep the order in which they were added.
  s.RemovePassword("SECRET");
  EXPECT_EQ(s.Passwords().size(), 2u);
  s.RemovePassword("Secret");
  EXPECT_EQ(s.Passwords(), (std::vector<std::string>{"other"}));
  s.AddPassword("third");
  s.RemoveAllPasswords();
  EXPECT_TRUE(s.Passwords().empty());
  EXPECT_FALSE(s.PasswordExists("other"));
}

TEST(DataSession, LocalDirectoriesAreSharedByPathAndCounted) {
  TDataSession s(false);
  TDataDirectory* sales = s.OpenDataDirectory("Sales", "C:\\Data", false);
  ASSERT_NE(sales, nullptr);
  EXPECT_EQ(sales->Path(), "C:\\Data\\");
  EXPECT_EQ(sales->DatabaseName(), "Sales");
  EXPECT_EQ(sales->Session(), &s);
  EXPECT_EQ(sales->GetDatabaseName(), "C:\\Data\\");  // local: the path names it
  // After trimming, adding the separator and ignoring case, this path equals the first one, so the
  // same object comes back with a second reference. It keeps the database name from the first
  // open.
  TDataDirectory* other = s.OpenDataDirectory("Other", " c:\\data\\", false);
  EXPECT_EQ(other, sales);
  EXPECT_EQ(sales->RefCount(), 2);
  EXPECT_EQ(sales->DatabaseName(), "Sales");

  // With an empty path the name decides: "memory" keeps the path empty, while an ordinary name
  // such as "Sales" gets the startup directory. A memory database with a path of its own keeps
  // that path.
  TDataDirectory* memory = s.OpenDataDirectory("memory", "", false);
  EXPECT_NE(memory, sales);
  EXPECT_EQ(memory->Path(), "");
  TDataDirectory* startup = s.OpenDataDirectory("Sales", "", false);
  EXPECT_EQ(startup->Path(), s.StartupDirectory());
  TDataDirectory* memoryInFolder = s.OpenDataDirectory("Memory", "/tmp/mem", false);
  EXPECT_EQ(memoryInFolder->Path(), "/tmp/mem\\");
  // The four are the shared data folder, the pathless memory entry, the startup folder and
  // /tmp/mem. The second open of the data folder added none.
  EXPECT_EQ(s.Directories().size(), 4u);

  // Two opens need two closes. The first only lowers the count from 2 to 1; the second takes the
  // entry out of the list, and sales is not used after that.
  s.CloseDataDirectory(sales, false);
  EXPECT_EQ(sales->RefCount(), 1);
  EXPECT_EQ(s.Directories().size(), 4u);
  s.CloseDataDirectory(sales, false);
  EXPECT_EQ(s.Directories().size(), 3u);

  TDataSession elsewhere(false);
  TDataDirectory* foreign = elsewhere.OpenDataDirectory("X", "/x", false);
  s.CloseDataDirectory(foreign, false);  // not this session's: nothing happens
  s.CloseDataDirectory(nullptr, false);
  EXPECT_EQ(foreign->RefCount(), 1);
  EXPECT_EQ(s.Directories().size(), 3u);
  s.CloseAllDirectories();
  EXPECT_TRUE(s.Directories().empty());
}

// Folders named in code page 936: the same bytes find the folder at once,
// another case of its letters (fullwidth, Greek) finds it through the
// case-blind comparison, another folder stays another.
TEST(DataSession, FoldersNamedInGbkAreSharedByBytesAndByCase) {
  TDataSession s(false);
  // "/gbk/数据Ａα" and the same with "ａΑ"; "/gbk/数据Ｂα" is another folder.
  const std::string upper = "/gbk/\xCA\xFD\xBE\xDD\xA3\xC1\xA6\xC1";
  // The case changes in opposite directions: A3 C1 to A3 E1 lowers the fullwidth letter, while A6
  // C1 to A6 A1 raises the Greek one. The same second byte C1 changes differently after each lead
  // byte, so folding single bytes could not match these paths.
  const std::string lower = "/gbk/\xCA\xFD\xBE\xDD\xA3\xE1\xA6\xA1";
  const std::string other = "/gbk/\xCA\xFD\xBE\xDD\xA3\xC2\xA6\xC1";
  TDataDirectory* first = s.OpenDataDirectory("A", upper, false);
  TDataDirectory* between = s.OpenDataDirectory("B", "/gbk/elsewhere", false);
  // A memory database that names a folder is shared by path like the others, so this adds a
  // reference to first.
  TDataDirectory* memory = s.OpenDataDirectory("Memory", upper, false);
  struct Case {
    const char* what;
    std::string database;
    std::string path;
    TDataDirectory* expected;
  };
  const std::vector<Case> cases{
      {"same bytes", "A", upper, first},
      {"same bytes, blanks and a separator", "C", " " + upper + "\\", first},
      {"other case", "D", lower, first},
      {"other case, memory database", "Memory", lower, first},
      {"another folder between", "B", "/GBK/ELSEWHERE", between},
  };
  EXPECT_EQ(memory, first);
  EXPECT_NE(between, first);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Nothing closes these directories again, so each pass leaves one more reference behind for
    // the count checked below.
    EXPECT_EQ(s.OpenDataDirectory(c.database, c.path, false), c.expected);
  }
  TDataDirectory* third = s.OpenDataDirectory("E", other, false);
  EXPECT_NE(third, first);
  EXPECT_NE(third, between);
  // Six opens reached this folder: the first one, the memory one and four of the five cases. The
  // fifth case went to between.
  EXPECT_EQ(first->RefCount(), 6);
  EXPECT_EQ(first->Path(), upper + "\\");
  EXPECT_EQ(s.Directories().size(), 3u);
}

// Handed to the callbacks as their user data pointer, since the lambdas capture nothing.
struct CallbackLog {
  int calls = 0;
  std::string text;
};

TEST(DataSession, OwnerCallbacksRunOnlyWhenSet) {
  TDataSession s(false);
  std::string dir = "kept";
  std::uint8_t option = 9;
  // With no callback set, the calls must leave the caller's variables as they were, which the
  // values "kept" and 9 make visible.
  s.DoGetCurrentDirectory(dir);
  s.DoResolveDatabase("Db", dir);
  s.DoGetDatabaseOption("Db", option);
  s.DoTableCallback(nullptr, 1);
  EXPECT_EQ(dir, "kept");
  EXPECT_EQ(option, 9);

  CallbackLog log;
  s.SetGetCurrentDirectoryCallback(
      [](void* ud, std::string& d, int capacity) {
        static_cast<CallbackLog*>(ud)->calls++;
        // Returns ten characters more than the capacity offered, to show that the session cuts the
        // answer to 255.
        d = std::string(static_cast<std::size_t>(capacity) + 10, 'd');
      },
      &log);
  s.SetResolveDatabaseCallback(
      [](void* ud, const std::string& name, std::string& d, int) {
        static_cast<CallbackLog*>(ud)->calls++;
        d = "/dbs/" + name;
      },
      &log);
  s.SetGetDatabaseOptionCallback(
      [](void* ud, const std::string&, std::uint8_t& o) {
        static_cast<CallbackLog*>(ud)->calls++;
        o = 1;
      },
      &log);
  s.SetTableCallback(
      [](void* ud, TDataDirectory*, int operation) {
        static_cast<CallbackLog*>(ud)->calls++;
        static_cast<CallbackLog*>(ud)->text = std::to_string(operation);
      },
      &log);
  s.DoGetCurrentDirectory(dir);
  EXPECT_EQ(dir.size(), 255u);
  s.DoResolveDatabase("Db", dir);
  EXPECT_EQ(dir, "/dbs/Db");
  s.DoGetDatabaseOption("Db", option);
  EXPECT_EQ(option, 1);
  s.DoTableCallback(nullptr, 6);
  // One call from each of the four callbacks; the calls made before they were set are not counted.
  EXPECT_EQ(log.calls, 4);
  EXPECT_EQ(log.text, "6");
}

}  // namespace
}  // namespace korvax
