// The export road without the window, driven through a recording UI, for
// what happens to the target on disk: a damaged template, a target the user
// may not write, the previous target's owner, group and permission bits,
// symbolic links chosen as the target, and an export killed part-way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "components/components_module.h"
#include "components/korvax_common.h"
#include "components/korvax_session.h"
#include "data_operate.h"
#include "demo_data.h"
#include "engine/table/operations/engine_start.h"
#include "export_run.h"
#include "jet/database.h"
#include "platform/codepage.h"
#include "target_file.h"
#include "test_util.h"

namespace exportapp {
namespace {

namespace fs = std::filesystem;

constexpr int kRowsPerSet = 6;

// Answers the save dialog with target and records every message in order.
class TRecordingUi : public TExportUi {
 public:
  explicit TRecordingUi(std::string target) : target_(std::move(target)) {}
  void ShowMessage(const std::string& text) override { shown.push_back(text); }
  void ShowError(const std::string& text) override { shown.push_back(text); }
  bool ChooseTargetFile(std::string& file) override {
    file = target_;
    return true;
  }
  void SetProgress(int) override {}
  void StepProgress() override {
    if (onStep) onStep();
  }

  std::vector<std::string> shown;
  std::function<void()> onStep;  // at every step of the progress bar

 private:
  std::string target_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The names in folder, sorted.
std::set<std::string> NamesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// Rows of set 6's target table, or -1 when the file is no readable Jet file.
long SetSixRows(const std::string& file) {
  try {
    return static_cast<long>(jet::Database(file, false).ReadRows("Data6").size());
  } catch (const std::exception&) {
    return -1;
  }
}

// Runs fn in a child process; answers its exit status (as waitpid gives it)
// and the text fn answered.  A child that has not ended after a minute is
// ended by its alarm.
struct TChildResult {
  int status = 0;
  std::string text;
};
TChildResult InChild(const std::function<std::string()>& fn) {
  TChildResult result;
  int fds[2];
  if (::pipe(fds) != 0) return result;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);
    ::close(fds[0]);
    const std::string text = fn();
    const bool written = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    result.text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, &result.status, 0);
  return result;
}

struct TAccount {
  uid_t uid;
  gid_t gid;
};

// The unprivileged account the tests switch to; false when there is none or
// the tests do not run as root.
bool Nobody(TAccount& account) {
  if (::geteuid() != 0) return false;
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) return false;
  account = {pw->pw_uid, pw->pw_gid};
  return true;
}

// Becomes that account for good (in a child process).
bool Become(const TAccount& account) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(account.gid, account.gid, account.gid) == 0 &&
         ::setresuid(account.uid, account.uid, account.uid) == 0;
}

class ExportTargetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    korvax::InitializeTableEngine();
    korvax::components::InitializeDatasetComponents();
    korvax::components::SetPasswordDialog(nullptr);
    base_ = fs::temp_directory_path() / ("export_target_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    demo::DemoOptions options;
    options.rowsPerSet = kRowsPerSet;
    demo::MakeDemoDataFolder((base_ / "source" / "DATA").string(), options);
    // Readable by the unprivileged account too.
    for (const auto& e : fs::recursive_directory_iterator(base_))
      fs::permissions(e.path(), fs::perms::others_read | (e.is_directory() ? fs::perms::others_exec : fs::perms::none),
                      fs::perm_options::add);
    fs::permissions(base_, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }
  static void TearDownTestSuite() {
    korvax::components::FinalizeDatasetComponents();
    korvax::FinalizeTableEngine();
    fs::remove_all(base_);
  }

  // A fresh copy of the demo DATA folder and an empty output folder anyone
  // may write.
  void SetUp() override {
    dir_ = base_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "out");
    fs::permissions(dir_, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(dir_ / "out", fs::perms::all);
    fs::copy(base_ / "source" / "DATA", dir_ / "DATA", fs::copy_options::recursive);
    data_ = (dir_ / "DATA").string();
    out_ = (dir_ / "out").string();
  }

  // A previous export at out/name: a real one, so that a damaged new file
  // could be told from it.
  std::string PreviousExport(const std::string& name) {
    const std::string file = out_ + "/" + name;
    TRecordingUi ui(file);
    RunExport(data_, ui);
    EXPECT_EQ(ui.shown, std::vector<std::string>{kMsgDone});
    return file;
  }

  static fs::path base_;
  fs::path dir_;
  std::string data_, out_;
};
fs::path ExportTargetTest::base_;

// A template that opens as a Jet file but that the Jet layer finds damaged
// on the way (every clearing command and set fails on it) never replaces
// the previous target: no "完成", the previous export byte for byte, no
// temporary file.
TEST_F(ExportTargetTest, ADamagedTemplateNeverReplacesTheTarget) {
  struct Case {
    const char* name;
    std::function<void(const std::string& templateFile)> damage;
  };
  // Bytes 16-63 of a table's definition page overwritten in the file.
  auto overwrite = [](const std::string& templateFile, const std::string& table) {
    std::uint32_t page = 0;
    {
      jet::Database db(templateFile, false);
      for (const jet::TableInfo& t : db.Tables())
        if (!t.system() && page == 0 && (table.empty() || t.name == table)) page = t.tdef_page;
    }
    ASSERT_NE(page, 0u);
    std::string bytes = ReadAll(templateFile);
    for (std::size_t i = 16; i < 64; ++i) bytes[std::size_t{page} * jet::kPageSize + i] = '\xFF';
    WriteAll(templateFile, bytes);
  };
  const Case cases[] = {
      {"the first user table's definition page", [&](const std::string& t) { overwrite(t, ""); }},
      // The first three sets go through; the file is still not sound.
      {"the last set's definition page", [&](const std::string& t) { overwrite(t, "Data83"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const std::string file = PreviousExport("old.pwqdata");
    const std::string before = ReadAll(file);
    c.damage(data_ + "/sbj.dat");
    TRecordingUi ui(file);
    const TExportReport report = RunExport(data_, ui);
    EXPECT_TRUE(report.connected);
    EXPECT_EQ(report.target, "");
    EXPECT_NE(report.damage, "");
    ASSERT_FALSE(ui.shown.empty());
    for (const std::string& text : ui.shown) EXPECT_NE(text, kMsgDone);
    EXPECT_NE(ui.shown.back().find(std::string(kMsgTemplateDamaged) + "Unrecognized database format"),
              std::string::npos)
        << ui.shown.back();
    EXPECT_NE(ui.shown.back().find(std::string(kMsgTargetKept) + "\r\n" + file), std::string::npos) << ui.shown.back();
    EXPECT_EQ(ReadAll(file), before);
    EXPECT_EQ(NamesIn(out_), std::set<std::string>{"old.pwqdata"});
  }
}

// A disk that fills up: the previous target in a small file system of its
// own (a private mount, made in a child process of its own mount namespace)
// with room for the template's copy short by a page, for it alone, for half
// of what the new file adds, and for all of the new file but its last page.
// Whichever write fails, the previous target stays byte for byte, no
// temporary file is left, and the run neither says "完成" nor tells rows as
// written.
TEST_F(ExportTargetTest, AFullDiskLeavesThePreviousTargetAndNoDone) {
  // Rows enough that the new file grows past the template by many pages.
  fs::remove_all(data_ + "/83");
  demo::MakeTableSet(data_ + "/83", "83", 2000);
  const std::string previous = PreviousExport("old.pwqdata");
  const std::string before = ReadAll(previous);
  auto pages = [](std::uintmax_t bytes) { return static_cast<long>((bytes + 4095) / 4096); };
  const long templatePages = pages(fs::file_size(data_ + "/sbj.dat"));
  const long grown = pages(before.size()) - templatePages;  // what the rows add
  ASSERT_GE(grown, 2);
  struct Level {
    const char* name;
    long extraPages;  // beyond the previous target and the template's copy
    const char* message;  // a part of the last message
  };
  const Level levels[] = {
      {"the template's copy a page short", -1, kMsgCopyFailed},
      {"room for the template's copy alone", 0, "No space left on device"},
      {"room for half the rows", grown / 2, "No space left on device"},
      {"all but the last page", grown - 1, "No space left on device"},
  };
  for (const Level& level : levels) {
    SCOPED_TRACE(level.name);
    const std::string disk = (dir_ / ("disk" + std::to_string(&level - levels))).string();
    fs::create_directories(disk);
    const std::string file = disk + "/old.pwqdata";
    const long size = (pages(before.size()) + templatePages + level.extraPages) * 4096;
    const TChildResult child = InChild([&] {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", disk.c_str(), "tmpfs", 0, ("size=" + std::to_string(size)).c_str()) != 0)
        return std::string("no mount");
      WriteAll(file, before);
      TRecordingUi ui(file);
      const TExportReport report = RunExport(data_, ui);
      std::string out = ReadAll(file) == before ? "kept" : "changed";
      for (const std::string& name : NamesIn(disk)) out += "\x1F" + name;
      for (const TSetOutcome& set : report.sets) out += "\x1F" + std::to_string(set.rowsWritten);
      out += "\x1E";
      for (const std::string& text : ui.shown) out += text + "\x1E";
      return out;
    });
    ASSERT_TRUE(WIFEXITED(child.status)) << child.status;
    if (child.text == "no mount") GTEST_SKIP() << "needs the right to make a mount namespace and mount tmpfs";
    const std::size_t end = child.text.find('\x1E');
    ASSERT_NE(end, std::string::npos) << child.text;
    // The previous target alone, and (once the build began) no set's rows
    // counted as written.
    EXPECT_EQ(child.text.substr(0, end),
              level.extraPages < 0 ? "kept\x1Fold.pwqdata" : "kept\x1Fold.pwqdata\x1F" "0\x1F" "0\x1F" "0\x1F" "0");
    std::vector<std::string> shown;
    for (std::size_t at = end + 1, next; (next = child.text.find('\x1E', at)) != std::string::npos; at = next + 1)
      shown.push_back(child.text.substr(at, next - at));
    ASSERT_FALSE(shown.empty());
    for (const std::string& text : shown) {
      EXPECT_NE(text, kMsgDone);
      EXPECT_EQ(text.find("已写入"), std::string::npos) << text;
    }
    EXPECT_NE(shown.back().find(level.message), std::string::npos) << shown.back();
    if (level.extraPages >= 0) {
      EXPECT_NE(shown.back().find(std::string(kMsgTargetKept) + "\r\n" + file), std::string::npos) << shown.back();
    }
  }
}

// Which existing files an unprivileged user may not replace: those it has
// no write access to (whatever their bits say to others) and read-only ones.
TEST_F(ExportTargetTest, TheUserMayNotReplaceAFileItCannotWrite) {
  TAccount nobody{};
  if (!Nobody(nobody)) GTEST_SKIP() << "needs root and the account nobody";
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    fs::perms mode;
    bool refused;
  };
  const Case cases[] = {
      {"another user's file, 0644", 0, 0, fs::perms(0644), true},
      {"another user's file, 0666", 0, 0, fs::perms(0666), false},
      {"another user's file, writable by the user's group", 0, nobody.gid, fs::perms(0664), false},
      {"another user's file, writable by its group only", 0, 0, fs::perms(0664), true},
      {"the user's own file, 0644", nobody.uid, nobody.gid, fs::perms(0644), false},
      {"the user's own file, read-only", nobody.uid, nobody.gid, fs::perms(0444), true},
      {"the user's own file, writable by others only", nobody.uid, nobody.gid, fs::perms(0446), true},
  };
  std::vector<std::string> files;
  for (const Case& c : cases) {
    files.push_back(out_ + "/" + std::to_string(files.size()) + ".pwqdata");
    WriteAll(files.back(), "previous");
    ASSERT_EQ(::chown(files.back().c_str(), c.owner, c.group), 0);
    fs::permissions(files.back(), c.mode);
  }
  // Per case "1" when refused, "0" when not; the last for a missing file.
  const TChildResult child = InChild([&] {
    if (!Become(nobody)) return std::string("could not become nobody");
    std::string refused;
    for (const std::string& file : files) refused += MayNotReplace(file) ? '1' : '0';
    return refused + (MayNotReplace(out_ + "/missing.pwqdata") ? '1' : '0');
  });
  ASSERT_TRUE(WIFEXITED(child.status));
  ASSERT_EQ(child.text.size(), files.size() + 1) << child.text;
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(child.text[i] == '1', cases[i].refused) << cases[i].name;
  EXPECT_EQ(child.text.back(), '0') << "a file that is not there";
}

// The whole run as an unprivileged user over another user's target in a
// folder everyone may write: refused before anything is written, as the
// legacy copy fails with access denied.
TEST_F(ExportTargetTest, AnotherUsersTargetIsRefused) {
  TAccount nobody{};
  if (!Nobody(nobody)) GTEST_SKIP() << "needs root and the account nobody";
  const std::string file = PreviousExport("old.pwqdata");
  ::chmod(file.c_str(), 0644);
  const std::string before = ReadAll(file);
  const TChildResult child = InChild([&] {
    if (!Become(nobody)) return std::string("could not become nobody");
    TRecordingUi ui(file);
    RunExport(data_, ui);
    std::string shown;
    for (const std::string& text : ui.shown) shown += text + '\n';
    return shown;
  });
  ASSERT_TRUE(WIFEXITED(child.status));
  EXPECT_EQ(child.text, std::string(kMsgTargetReadOnly) + "\r\n" + file + "\n");
  EXPECT_EQ(ReadAll(file), before);
  EXPECT_EQ(NamesIn(out_), std::set<std::string>{"old.pwqdata"});
}

// The new target keeps the previous one's permission bits, owner and group
// (the tests run as root, who may give any owner); a new file gets the bits
// a new file gets.
TEST_F(ExportTargetTest, TheNewTargetKeepsThePreviousModeOwnerAndGroup) {
  TAccount nobody{};
  const bool root = Nobody(nobody);
  struct Case {
    const char* name;
    bool previous;
    mode_t mode;
    bool otherOwner;  // owned by nobody (root only)
  };
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const Case cases[] = {
      {"0600", true, 0600, false},
      {"0640", true, 0640, false},
      {"0666", true, 0666, false},
      {"0604 of another owner and group", true, 0604, true},
      {"no previous target", false, 0644 & ~mask, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherOwner && !root) continue;
    const std::string file = out_ + "/" + std::to_string(&c - cases) + ".pwqdata";
    if (c.previous) {
      WriteAll(file, "previous");
      if (c.otherOwner) {
        ASSERT_EQ(::chown(file.c_str(), nobody.uid, nobody.gid), 0);
      }
      ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    }
    struct stat before {};
    ::stat(file.c_str(), &before);
    TRecordingUi ui(file);
    RunExport(data_, ui);
    EXPECT_EQ(ui.shown, std::vector<std::string>{kMsgDone});
    EXPECT_EQ(SetSixRows(file), kRowsPerSet);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    if (c.previous) {
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_gid, before.st_gid);
    } else {
      EXPECT_EQ(after.st_uid, ::geteuid());
    }
  }
}

// A symbolic link chosen as the target: the file it names (through a chain
// of links too, and one not there yet) gets the new export, built beside
// that file; the link stays as it was.
TEST_F(ExportTargetTest, ALinkChosenAsTheTargetHasTheFileItNamesWritten) {
  struct Case {
    const char* name;
    std::vector<std::string> links;  // the chosen link first, each naming the next (relative to out)
    std::string file;                // what the last link names (relative to out)
    bool exists;
  };
  const Case cases[] = {
      {"a link beside its file", {"link.pwqdata"}, "real.pwqdata", true},
      {"a link into another folder", {"link.pwqdata"}, "other/real.pwqdata", true},
      {"a chain of links", {"first.pwqdata", "other/second.pwqdata"}, "real.pwqdata", true},
      {"a link to a file not yet there", {"link.pwqdata"}, "other/new.pwqdata", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fs::create_directories(out_ + "/other");
    const std::string real = out_ + "/" + c.file;
    if (c.exists) {
      WriteAll(real, "previous");
      ::chmod(real.c_str(), 0640);
    }
    std::vector<std::string> named;  // what each link holds
    for (std::size_t i = 0; i < c.links.size(); ++i) {
      const fs::path link = fs::path(out_) / c.links[i];
      const fs::path next = fs::path(out_) / (i + 1 < c.links.size() ? c.links[i + 1] : c.file);
      // Relative where both lie in one folder, absolute otherwise.
      named.push_back(link.parent_path() == next.parent_path() ? next.filename().string() : next.string());
      fs::create_symlink(named.back(), link);
    }
    const std::string chosen = out_ + "/" + c.links.front();
    TRecordingUi ui(chosen);
    std::set<std::string> besideFile, besideLink;
    ui.onStep = [&] {
      if (besideFile.empty()) besideFile = NamesIn(fs::path(real).parent_path().string());
      if (besideLink.empty()) besideLink = NamesIn(fs::path(chosen).parent_path().string());
    };
    const TExportReport report = RunExport(data_, ui);
    EXPECT_EQ(ui.shown, std::vector<std::string>{kMsgDone});
    EXPECT_EQ(report.target, real);
    for (std::size_t i = 0; i < c.links.size(); ++i) {
      const fs::path link = fs::path(out_) / c.links[i];
      ASSERT_TRUE(fs::is_symlink(fs::symlink_status(link))) << link;
      EXPECT_EQ(fs::read_symlink(link).string(), named[i]);
    }
    ASSERT_FALSE(fs::is_symlink(fs::symlink_status(real)));
    EXPECT_EQ(SetSixRows(real), kRowsPerSet);
    if (c.exists) {
      EXPECT_EQ(fs::status(real).permissions(), fs::perms(0640));
    }
    // The temporary file lay beside the file, and nothing is left of it.
    auto temporaries = [](const std::set<std::string>& names) {
      int n = 0;
      for (const std::string& name : names) n += name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
      return n;
    };
    EXPECT_EQ(temporaries(besideFile), 1);
    if (fs::path(real).parent_path() != fs::path(chosen).parent_path()) {
      EXPECT_EQ(temporaries(besideLink), 0);
    }
    EXPECT_EQ(temporaries(NamesIn(out_)) + temporaries(NamesIn(out_ + "/other")), 0);
  }
}

// Links that end in a loop (a -> b -> a, or a link to itself) name no file:
// the export is refused as the copy is, before anything is written, and
// the links stay.
TEST_F(ExportTargetTest, ALinkLoopChosenAsTheTargetIsRefused) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link, what it names
  } cases[] = {
      {"two links naming each other", {{"a.pwqdata", "b.pwqdata"}, {"b.pwqdata", "a.pwqdata"}}},
      {"a link naming itself", {{"a.pwqdata", "a.pwqdata"}}},
      {"a chain into a loop", {{"a.pwqdata", "b.pwqdata"}, {"b.pwqdata", "c.pwqdata"}, {"c.pwqdata", "b.pwqdata"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::set<std::string> names;
    for (const auto& [link, to] : c.links) {
      fs::create_symlink(to, out_ + "/" + link);
      names.insert(link);
    }
    TRecordingUi ui(out_ + "/a.pwqdata");
    const TExportReport report = RunExport(data_, ui);
    EXPECT_EQ(ui.shown, std::vector<std::string>{kMsgCopyFailed});
    EXPECT_EQ(report.target, "");
    EXPECT_EQ(NamesIn(out_), names);
    for (const auto& [link, to] : c.links) {
      ASSERT_TRUE(fs::is_symlink(fs::symlink_status(out_ + "/" + link))) << link;
      EXPECT_EQ(fs::read_symlink(out_ + "/" + link).string(), to);
    }
  }
}

// Runs an export of file in a child process killed (kill -9) at its first
// step, and answers the name of the one file it left in folder beside the
// names there before; empty (with a failure) when it left none.
std::string KilledExportLeft(const std::string& data, const std::string& file, const std::string& folder) {
  const std::set<std::string> before = NamesIn(folder);
  const TChildResult child = InChild([&] {
    TRecordingUi ui(file);
    ui.onStep = [] { ::raise(SIGKILL); };
    RunExport(data, ui);
    return std::string();
  });
  EXPECT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGKILL) << child.status;
  std::set<std::string> left = NamesIn(folder);
  for (const std::string& name : before) left.erase(name);
  EXPECT_EQ(left.size(), 1u) << "the killed export left no temporary file";
  return left.size() == 1 ? *left.begin() : std::string();
}

// An export killed part-way (kill -9) leaves its temporary file; the next
// export of that target removes it, and only it: a running export's file,
// names that are not an export's temporary file for that target, folders
// and links stay.
TEST_F(ExportTargetTest, WhatAKilledExportLeftIsRemovedByTheNextOne) {
  const std::string file = PreviousExport("old.pwqdata");
  const std::string killed = KilledExportLeft(data_, file, out_);
  ASSERT_FALSE(killed.empty());

  const std::string guid = CDataOperate::NewGuidString();
  std::string lower = guid;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const std::string running = ".old.pwqdata." + CDataOperate::NewGuidString() + ".tmp";
  const std::vector<std::string> keep = {
      running,
      ".old.pwqdata." + lower + ".tmp",
      ".old.pwqdata." + guid + ".tmp.bak",
      ".old.pwqdata." + guid.substr(1) + ".tmp",
      ".other.pwqdata." + guid + ".tmp",
      "old.pwqdata." + guid + ".tmp",
  };
  for (const std::string& name : keep) WriteAll(out_ + "/" + name, "not the killed export's");
  const std::string folder = ".old.pwqdata." + CDataOperate::NewGuidString() + ".tmp";
  fs::create_directory(out_ + "/" + folder);
  const std::string link = ".old.pwqdata." + CDataOperate::NewGuidString() + ".tmp";
  fs::create_symlink(keep[1], out_ + "/" + link);
  // The running export holds its file locked.
  const int held = ::open((out_ + "/" + running).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  TRecordingUi ui(file);
  const TExportReport report = RunExport(data_, ui);
  ::close(held);
  EXPECT_EQ(ui.shown, std::vector<std::string>{kMsgDone});
  EXPECT_EQ(report.target, file);
  EXPECT_EQ(SetSixRows(file), kRowsPerSet);
  std::set<std::string> expected(keep.begin(), keep.end());
  expected.insert({"old.pwqdata", folder, link});
  EXPECT_EQ(NamesIn(out_), expected);
  EXPECT_EQ(NamesIn(out_).count(killed), 0u);
  for (const std::string& name : keep) EXPECT_EQ(ReadAll(out_ + "/" + name), "not the killed export's") << name;
}

// Target names up to the longest the file system takes (255 bytes, in
// Chinese characters too): the temporary file beside the target fits the
// limit, cut between characters, and still tells its target from another
// with the same head; what a killed export of such a target left is removed
// by the next export, which writes the target.
TEST_F(ExportTargetTest, TargetNamesUpTo255BytesAreWritten) {
  std::string chinese;
  const char* const characters[] = {"年", "报", "表"};
  for (int i = 0; i < 81; ++i) chinese += characters[i % 3];  // 243 bytes
  const std::string names[] = {
      std::string(206, 'a') + ".pwqdata",           // 214 bytes: just past the whole form
      std::string(247, 'b') + ".pwqdata",           // 255 bytes
      "xy" + chinese + "ab.pwqdata",                // 255 bytes, the cut falling inside a character
      "x" + chinese + "12" + ".pwqdata",            // 254 bytes
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(std::to_string(name.size()) + " bytes");
    SetUp();
    const std::string file = out_ + "/" + name;
    const std::string killed = KilledExportLeft(data_, file, out_);
    ASSERT_FALSE(killed.empty());
    EXPECT_LE(killed.size(), 255u);
    std::string utf8;
    EXPECT_TRUE(platform::TryCodePageToUtf8(killed, 65001, utf8)) << "cut inside a character";
    ASSERT_GT(killed.size(), 41u + 16u);
    // The same head with another hash: another target's.
    std::string other = killed;
    const std::size_t hash = killed.size() - 41 - 16;
    other.replace(hash, 16, other.compare(hash, 16, "0123456789ABCDEF") == 0 ? "FEDCBA9876543210" : "0123456789ABCDEF");
    WriteAll(out_ + "/" + other, "another target's");

    TRecordingUi ui(file);
    const TExportReport report = RunExport(data_, ui);
    EXPECT_EQ(ui.shown, std::vector<std::string>{kMsgDone});
    EXPECT_EQ(report.target, file);
    EXPECT_EQ(SetSixRows(file), kRowsPerSet);
    EXPECT_EQ(NamesIn(out_), (std::set<std::string>{name, other}));
  }
}

// What a program run in folder cwd gave: its exit status (as waitpid gives
// it) and what it wrote to each stream.
struct TProgramResult {
  int status = -1;
  std::string out, err;
};
TProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
  TProgramResult result;
  const std::string outFile = cwd + "/../stdout", errFile = cwd + "/../stderr";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::waitpid(pid, &result.status, 0);
  result.out = ReadAll(outFile);
  result.err = ReadAll(errFile);
  return result;
}

// make_demo_data tells its usage for --help and -h (on its output, exit 0)
// and for a wrong count of arguments, refuses an unknown option and a row
// count that is no whole number (on its error output, exit 2), and writes
// nothing then.
TEST_F(ExportTargetTest, MakeDemoDataTellsItsUsageAndRefusesWhatItDoesNotKnow) {
  const struct {
    std::vector<std::string> args;
    int code;
    const char* out;  // a part of the output; "" for none
    const char* err;  // a part of the error output; "" for none
  } cases[] = {
      {{"--help"}, 0, "usage: make_demo_data <folder> [rows per set]", ""},
      {{"-h"}, 0, "usage: make_demo_data", ""},
      {{"folder", "-h"}, 0, "usage: make_demo_data", ""},
      {{}, 2, "", "usage: make_demo_data"},
      {{"folder", "1", "more"}, 2, "", "usage: make_demo_data"},
      {{"-x"}, 2, "", "make_demo_data: unknown option -x\nusage: make_demo_data"},
      {{"--rows=3", "folder"}, 2, "", "make_demo_data: unknown option --rows=3"},
      {{"folder", "abc"}, 2, "", "rows per set must be a whole number: abc"},
      {{"folder", "3x"}, 2, "", "rows per set must be a whole number: 3x"},
      {{"folder", "-3"}, 2, "", "rows per set must not be negative"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    SCOPED_TRACE("make_demo_data" + shown);
    const std::string cwd = (dir_ / "cwd").string();
    fs::remove_all(cwd);
    fs::create_directories(cwd);
    const TProgramResult r = RunProgram(MAKE_DEMO_DATA, c.args, cwd);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), c.code);
    if (*c.out) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
    }
    if (*c.err) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(NamesIn(cwd), std::set<std::string>{}) << "something was written";
  }
  // A sound command line writes the folder.
  const std::string cwd = (dir_ / "cwd").string();
  fs::remove_all(cwd);
  fs::create_directories(cwd);
  const TProgramResult r = RunProgram(MAKE_DEMO_DATA, {"DATA", "2"}, cwd);
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
  EXPECT_TRUE(fs::is_regular_file(cwd + "/DATA/sbj.dat"));
  EXPECT_TRUE(fs::is_directory(cwd + "/DATA/83"));
}

}  // namespace
}  // namespace exportapp
