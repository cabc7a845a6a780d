// The configuration reader, the path rules and the log, in process.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/service_config.h"
#include "common/service_log.h"
#include "platform/last_error.h"
#include "test_support.h"

using namespace velmora;
using testing::ElementsAre;
using testing_support::TempDir;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// Takes the path by value, so the caller's string keeps its slashes for direct file access while
// the copy, "\tmp\x" for "/tmp/x", goes to the code under test.
std::string windows_form(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// A missing path gives false because stat fails before st is read. stat follows links, so a link
// to a folder counts as one.
bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(ReadConfig, EachProgramReadsItsOwnSettings) {
  TempDir dir;
  // One document serves both readers: "id" appears twice, and five settings the controller knows
  // stand before the second one. The blanks and line breaks around the timeout and the command
  // lines are there to be skipped or trimmed.
  write_file(dir.path() + "/vl.xml",
             "<service><id>a</id><name>N &amp; M</name><description>D</description>"
             "<logpath>/l</logpath><auto>Y</auto><synchronous>y</synchronous>"
             "<timeout>  -42x</timeout><startargument>\n    start  x\t\r\n  </startargument>"
             "<stopargument>stop\n</stopargument><id>b</id></service>");
  std::string file = windows_form(dir.path() + "/vl.xml");

  ConfigResult c = read_config(file, ConfigReader::Controller);
  ASSERT_TRUE(c.ok) << c.error;
  // The controller stops at the fifth match, so the second "id" is not seen;
  // that the two programs take different ones is noted for -install.
  EXPECT_EQ(c.config.id, "a");
  EXPECT_THAT(c.config.conflicting, ElementsAre("id"));
  EXPECT_EQ(c.config.name, "N & M");
  EXPECT_EQ(c.config.description, "D");
  EXPECT_EQ(c.config.logpath, "/l");
  EXPECT_EQ(c.config.auto_start, "Y");
  EXPECT_FALSE(c.config.startargument);
  EXPECT_FALSE(c.config.synchronous);

  ConfigResult p = read_config(file, ConfigReader::ServiceProcess);
  ASSERT_TRUE(p.ok) << p.error;
  // The service process lets a later element replace an earlier one.
  EXPECT_EQ(p.config.id, "b");
  // A setting that the other program reads stays unset here, just as startargument and synchronous
  // do for the controller.
  EXPECT_FALSE(p.config.name);
  EXPECT_EQ(p.config.synchronous, "y");
  // Leading blanks are skipped and reading ends at the "x", so "  -42x" gives -42. The negative
  // value is stored as read; what is used in its place appears only in the note below.
  EXPECT_EQ(p.config.timeout_ms, -42);
  // Line breaks and indentation around a command line are not part of it.
  EXPECT_EQ(p.config.startargument, "start  x");
  EXPECT_EQ(p.config.stopargument, "stop");
  // ElementsAre also proves that this is the only note. The trailing "x" decides its wording: a
  // plain "-42" would be called "not above 0" instead.
  EXPECT_THAT(p.config.notes,
              ElementsAre("\"timeout\" is not a decimal number, 0 ms is used for the synchronous "
                          "start and 5000 ms for the stop"));
}

TEST(ReadConfig, ChineseTextIsConvertedToGb2312) {
  TempDir dir;
  // "日志" in UTF-8 is E6 97 A5 E5 BF 97, in GB2312 C8 D5 D6 BE.
  write_file(dir.path() + "/vl.xml",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?><service><id>s</id>"
             "<logpath>/x/\xE6\x97\xA5\xE5\xBF\x97</logpath></service>");
  ConfigResult c = read_config(windows_form(dir.path() + "/vl.xml"), ConfigReader::ServiceProcess);
  ASSERT_TRUE(c.ok);
  // Each character shrinks from three bytes to two, while the ASCII part "/x/" is the same in both
  // encodings.
  EXPECT_EQ(c.config.logpath, "/x/\xC8\xD5\xD6\xBE");
}

TEST(ReadConfig, ExternalEntitiesAreNotFetched) {
  TempDir dir;
  // The entity points at a file that exists and can be read, so a parser that fetched it would
  // really put SECRET into the id.
  write_file(dir.path() + "/secret", "SECRET");
  write_file(dir.path() + "/vl.xml",
             "<?xml version=\"1.0\"?><!DOCTYPE service [<!ENTITY e SYSTEM \"file://" + dir.path() +
                 "/secret\">]><service><id>&e;</id><logpath>/l</logpath></service>");
  ConfigResult c = read_config(windows_form(dir.path() + "/vl.xml"), ConfigReader::Controller);
  // Refused whole: the configuration takes no entities at all.
  EXPECT_FALSE(c.ok);
  EXPECT_THAT(c.error, testing::HasSubstr("entity"));
  EXPECT_THAT(text_or_empty(c.config.id), testing::Not(testing::HasSubstr("SECRET")));
}

TEST(ParseTimeout, AtoiRulesWithoutOverflow) {
  struct Case {
    const char* text;
    long value;
    bool numeric;
    bool clamped;
  };
  // Digits must follow the sign directly, so "- 5" is no number, while "-7ms" stops at the "m" and
  // gives -7. Values beyond 32 bits are clamped to the nearest limit and still count as numeric.
  const Case cases[] = {
      {"1500", 1500, true, false},  {"  +30", 30, true, false},  {"-7ms", -7, true, false},
      {"", 0, false, false},        {"abc", 0, false, false},    {"- 5", 0, false, false},
      {"99999999999999999999", 2147483647, true, true},
      {"-99999999999999999999", -2147483648L, true, true},
  };
  for (const Case& c : cases) {
    // Both flags start without a value, so parse_timeout has to set them for every text, the empty
    // one included. The call must also stay ahead of the two checks that read them.
    bool numeric, clamped;
    EXPECT_EQ(parse_timeout(c.text, numeric, clamped), c.value) << c.text;
    EXPECT_EQ(numeric, c.numeric) << c.text;
    EXPECT_EQ(clamped, c.clamped) << c.text;
  }
}

// A "timeout" that gives no plain time above 0 is named in the log with what
// the synchronous start and the stop take from it.
TEST(TimeoutNote, SaysWhatTheStartAndTheStopUse) {
  const std::string zero_and_default =
      ", 0 ms is used for the synchronous start and 5000 ms for the stop";
  struct Case {
    const char* text;
    std::optional<std::string> note;
  };
  // The wording depends on where reading stops. "0x10" reads 0 and then meets "x", so it is "not a
  // decimal number" rather than "not above 0"; "1200ms" has the same fault but keeps its usable
  // 1200. Blanks around a good number give no note.
  const Case cases[] = {
      {"0", "\"timeout\" is not above 0" + zero_and_default},
      {"-5", "\"timeout\" is not above 0" + zero_and_default},
      {"", "\"timeout\" is not a number" + zero_and_default},
      {"abc", "\"timeout\" is not a number" + zero_and_default},
      {"0x10", "\"timeout\" is not a decimal number" + zero_and_default},
      {"-3s", "\"timeout\" is not a decimal number" + zero_and_default},
      {"1200ms",
       "\"timeout\" is not a decimal number, 1200 ms is used for the synchronous start and for the "
       "stop"},
      {"99999999999999999999",
       "\"timeout\" is out of range, 2147483647 ms is used for the synchronous start and for the "
       "stop"},
      {"1200", std::nullopt},
      {" +1200\n ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(timeout_note(c.text), c.note) << "[" << c.text << "]";
}

TEST(InstallPaths, DerivedFromTheProgramsLocation) {
  std::string error;
  auto p = derive_install_paths("\\opt\\vl\\bin\\VelmoraService", error);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->program_folder, "\\opt\\vl\\bin");
  EXPECT_EQ(p->root, "\\opt\\vl");
  EXPECT_EQ(p->config_file, "\\opt\\vl\\conf\\vl.xml");
  EXPECT_EQ(p->service_program, "\\opt\\vl\\bin\\VelmoraServicew.exe");
  // The markers lie beside the root, not in it: "\opt\vl" loses its last part and "\conf" is added
  // to "\opt".
  EXPECT_EQ(p->success_marker, "\\opt\\conf\\state-success");
  EXPECT_EQ(p->failure_marker, "\\opt\\conf\\state-fail");

  // Taking off the program name and its folder leaves nothing for a root here, and the bare name
  // below has no folder at all.
  EXPECT_FALSE(derive_install_paths("\\bin\\VelmoraService", error));
  EXPECT_FALSE(derive_install_paths("VelmoraService", error));
  // One backslash and 259 letters make 260 characters, which is already too long. The message
  // checked next is that of this last call.
  EXPECT_FALSE(derive_install_paths("\\" + std::string(259, 'a'), error));
  EXPECT_EQ(error, "program path is too long\n");
}

TEST(MakeDirs, CreatesMissingParentsAndRefusesWhatCannotBeMade) {
  TempDir dir;
  std::string base = windows_form(dir.path());
  // 1 means the folder is there, 0 that it could not be made. The closing backslash adds no
  // further level.
  EXPECT_EQ(make_dirs(base + "\\a\\b\\"), 1);
  EXPECT_TRUE(is_dir(dir.path() + "/a/b"));
  EXPECT_EQ(make_dirs("Z:\\logs"), 0);
  EXPECT_EQ(make_dirs(base + "\\" + std::string(260, 'x')), 0);
  // 255 characters is the usual limit of a Linux file name, so a name cut to that length could
  // have been created. The refusal must not leave such a folder behind.
  EXPECT_FALSE(is_dir(dir.path() + "/" + std::string(255, 'x')));
}

TEST(MakeDirs, AnySeparatorCreatesTheMissingParents) {
  TempDir dir;
  const std::string base = dir.path();
  // Each tail has its own top folder, s1 to s4, so the parents are missing every time and no case
  // profits from an earlier one.
  for (const std::string tail : {"/s1/a/b", "/s2/a/b/", "\\s3\\a/b", "/s4\\a\\b//"}) {
    EXPECT_EQ(make_dirs(base + tail), 1) << tail;
    std::string native = tail;
    for (char& c : native) {
      if (c == '\\') c = '/';
    }
    EXPECT_TRUE(is_dir(base + native)) << tail;
  }
}

TEST(ServiceLog, RelativeFolderIsBelowTheInstallationRoot) {
  TempDir dir;
  const std::string root = windows_form(dir.path());
  for (const std::string folder : {"logs", "logs/a/b", "logs\\c"}) {
    LogOpenResult r = open_service_log(folder, root, LogOpenMessage::WithoutTrailingBlank);
    ASSERT_NE(r.log, nullptr) << folder << ": " << r.error;
    std::fclose(r.log);
    // Only the joints are backslashes; the folder keeps its own separators, so "logs/a/b" gives
    // the root followed by "\logs/a/b\log.txt".
    EXPECT_EQ(r.log_file, root + "\\" + folder + "\\log.txt");
    std::string native = dir.path() + "/" + folder + "/log.txt";
    for (char& c : native) {
      if (c == '\\') c = '/';
    }
    EXPECT_TRUE(testing_support::file_exists(native)) << folder;
  }
  // An empty folder is refused rather than taken as the root itself.
  EXPECT_EQ(open_service_log(std::string(), root, LogOpenMessage::WithoutTrailingBlank).error,
            "create log path failed,please check log path. \n");
}

TEST(MakeDirs, RelativeNameWithoutBackslashIsCreatedDirectly) {
  TempDir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // The name is resolved against the working directory, which belongs to the whole process. It is
  // therefore saved first and set back at the end, or later tests would run in a folder that is
  // gone.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EXPECT_EQ(make_dirs("relative"), 1);
  EXPECT_TRUE(is_dir(dir.path() + "/relative"));
  ASSERT_EQ(chdir(old), 0);
}

TEST(ServiceLog, ChineseLogFolderNamesTheSameFolderOnDisk) {
  TempDir dir;
  // GB2312 C8 D5 D6 BE is "日志", E6 97 A5 E5 BF 97 in UTF-8.
  std::string folder = windows_form(dir.path()) + "\\\xC8\xD5\xD6\xBE";
  // The folder is absolute, so the root argument plays no part.
  LogOpenResult r = open_service_log(folder, "\\unused", LogOpenMessage::WithoutTrailingBlank);
  ASSERT_NE(r.log, nullptr) << r.error;
  log_line("hello", r.log);
  std::fclose(r.log);
  std::string text = read_file(dir.path() + "/\xE6\x97\xA5\xE5\xBF\x97/log.txt");
  // The line feed stands before a line, not after it. The pattern has to match the whole file, so
  // exactly one line was written.
  EXPECT_THAT(text, testing::MatchesRegex("\n[0-9]+-[0-9]+-[0-9]+ [0-9:]+ hello"));
}

TEST(ServiceLog, NewLogIsPrivateAndALinkIsNotFollowed) {
  TempDir dir;
  std::string folder = windows_form(dir.path());
  // With no mask, the mode seen below is the one the log code asks for. A mask of 027 would turn
  // 0666 into 0640 and hide a wrong mode. The old mask is restored before the first assertion that
  // can leave the test.
  mode_t old_mask = umask(0);
  LogOpenResult r = open_service_log(folder, "\\unused", LogOpenMessage::WithoutTrailingBlank);
  umask(old_mask);
  ASSERT_NE(r.log, nullptr) << r.error;
  std::fclose(r.log);
  struct stat st;
  ASSERT_EQ(stat((dir.path() + "/log.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  write_file(dir.path() + "/elsewhere", "kept");
  // symlink fails when the name is taken, so the log made above has to go first.
  std::remove((dir.path() + "/log.txt").c_str());
  ASSERT_EQ(symlink((dir.path() + "/elsewhere").c_str(), (dir.path() + "/log.txt").c_str()), 0);
  r = open_service_log(folder, "\\unused", LogOpenMessage::WithoutTrailingBlank);
  EXPECT_EQ(r.log, nullptr);
  EXPECT_EQ(r.error, "open log error,please check log\nlog.txt in the log folder is not a plain "
                     "file (a link, a pipe or a device, for instance); nothing is written to it\n");
  // Opening the log anew must refuse the link as well. The target still reading "kept" shows that
  // neither attempt emptied it or wrote to it.
  EXPECT_EQ(reopen_log(r.log_file), nullptr);
  EXPECT_EQ(read_file(dir.path() + "/elsewhere"), "kept");
}

TEST(ServiceLog, LineFormat) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 mean March 2024. Month and day are
  // printed without padding, the time with two digits each.
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 7;
  t.tm_sec = 3;
  EXPECT_EQ(format_log_line(t, "message"), "\n2024-3-5 09:07:03 message");
}

TEST(ServiceLog, FailureLinesWithAndWithoutASystemText) {
  TempDir dir;
  std::FILE* log = std::fopen((dir.path() + "/log.txt").c_str(), "a+");
  ASSERT_NE(log, nullptr);
  testing::internal::CaptureStdout();
  // log_failure takes the code from the last error and returns it, so the code must be set right
  // before each call.
  win::SetLastError(win::ERROR_SERVICE_EXISTS);
  EXPECT_EQ(log_failure("CreateService", log), win::ERROR_SERVICE_EXISTS);
  win::SetLastError(0x4d2f);
  EXPECT_EQ(log_failure("Odd", log), 0x4d2fu);
  std::string out = testing::internal::GetCapturedStdout();
  std::fclose(log);
  // The system text brings its own "\r\n" and the output adds a line feed, hence the empty line. A
  // code without a text is shown in hexadecimal.
  EXPECT_EQ(out,
            "CreateService failed: The specified service already exists.\r\n\n"
            "Odd failed: Unknown error 4d2f\n");
  // In the file the second "\n" after "exists." already belongs to the next line, which starts
  // with one; the file therefore ends without a line feed.
  EXPECT_THAT(read_file(dir.path() + "/log.txt"),
              testing::MatchesRegex("\n[-0-9]+ [0-9:]+ CreateService failed: The specified service "
                                    "already exists.\r\n\n[-0-9]+ [0-9:]+ Odd failed: Unknown error "
                                    "4d2f"));
}

}  // namespace
