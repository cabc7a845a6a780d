// Changing a table's structure: the three ways (copy, index rebuild, in
// place) on a table with records and memos, the problem and progress
// call-backs, and failures at every step leaving the table as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "engine/table/cursor/tests/cursor_test_support.h"
#include "engine/errors/engine_error.h"
#include "engine/table/operations/restructure.h"
#include "engine/table/operations/table_ops.h"

namespace korvax::testing {
namespace {

struct Row {
  std::string name;
  std::string qty;  // text that is mostly a number
  std::string memo;
  std::int32_t id = 0;
};

const std::vector<Row> kRows = {
    {"Ann", "12", "red apples", 1}, {"Bob", "x", "", 2}, {"Cid", "7", "green pears", 3}, {"Ann", "5", "blue", 4}};

// Name (string 20), Qty (string 10), Memo (memo), Id (integer); primary on
// Id, "ByName" on Name, the text index on Memo.
TNewTableDefinition BaseDefinition() {
  TNewTableDefinition d;
  d.Fields = {MakeField(1, "Name", ftString, 20), MakeField(2, "Qty", ftString, 10),
              MakeField(3, "Memo", ftBlob, 0, fstMemo), MakeField(4, "Id", ftInteger)};
  d.Indexes[0].FieldNumbers[0] = 4;
  d.Indexes[1].Name.Assign("ByName");
  d.Indexes[1].FieldNumbers[0] = 1;
  d.SecondaryCount = 1;
  d.Indexes[kSysTextSlot].FieldNumbers[0] = 3;
  return d;
}

// The step at which the hook fails, and the failure it raises.
std::string failAt;
void FailingStep(std::string_view step) {
  if (step == failAt) RaiseEngineError(KORVAX_WRITEERR, {}, {}, "Db", "T");
}

struct Problems {
  std::vector<std::pair<int, std::string>> seen;
  // Answer for each call: go on, stop asking.
  bool goOn = true;
  bool stopAsking = false;
  std::vector<std::uint16_t> progress;
};

void OnProblem(void* user, TDataCursor&, TDataCursor::TServerCallbackArgs& args) {
  auto& p = *static_cast<Problems*>(user);
  p.seen.emplace_back(args.Byte, args.Text);
  args.First = p.goOn ? 1 : 0;
  args.Second = p.stopAsking ? 1 : 0;
}

void OnProgress(void* user, TDataCursor&, TDataCursor::TServerCallbackArgs& args) {
  static_cast<Problems*>(user)->progress.push_back(args.Number);
}

class RestructureTest : public CursorTest {
 protected:
  void TearDown() override {
    SetRestructureStepHook(nullptr);
    CursorTest::TearDown();
  }

  void Create(TNewTableDefinition def = BaseDefinition(), const std::vector<Row>& rows = kRows) {
    TTableOps ops(*dir, "T");
    ops.Exclusive = true;
    ops.InMemory = inMemory;
    ops.CreateTable(def);
    auto c = std::make_unique<TDataCursor>(*dir);
    c->SetTableName("T");
    c->SetInMemory(inMemory);
    c->Open();
    for (const Row& r : rows) {
      std::vector<std::uint8_t> b(c->RecordBufferSize());
      c->InitRecord(b.data());
      char name[21] = {}, qty[11] = {};
      r.name.copy(name, 20);
      r.qty.copy(qty, 10);
      c->PutField(1, b.data(), name, false, false);
      c->PutField(2, b.data(), qty, false, false);
      c->PutField(4, b.data(), &r.id, false, false);
      if (!r.memo.empty()) {
        std::uint32_t size = 0;
        ASSERT_EQ(c->OpenBlob(3, b.data(), 2, false, true, size, false), 0);
        ASSERT_EQ(c->PutBlob(3, b.data(), 0, r.memo.data(), static_cast<std::uint32_t>(r.memo.size()), false), 0);
      }
      c->AppendRecord(b.data(), false);
    }
    c->Close();
  }

  // Every record (in the given index, natural order for 255) as
  // "field=value" joined by ";" over the named fields.
  std::vector<std::string> Read(const std::vector<std::string>& fields, std::uint8_t index = kNaturalOrder) {
    auto c = std::make_unique<TDataCursor>(*dir);
    c->SetTableName("T");
    c->SetInMemory(inMemory);
    c->SetSourceOpen(true);
    c->Open();
    // The text index is no index to show records in; it is walked as one.
    if (index == kSysTextSlot) {
      c->SelectIndex(index);
    } else {
      c->SetIndexNumber(index);
    }
    c->First();
    std::vector<std::string> out;
    std::vector<std::uint8_t> b(c->RecordBufferSize());
    while (c->GetNextRecord(b.data()) == 0) {
      std::string line;
      for (const std::string& f : fields) {
        const std::uint16_t n = c->GetFieldNumberByName(f);
        EXPECT_NE(n, 0) << f;
        if (n == 0) continue;
        TFieldDefinition def;
        c->GetFieldDef(n, def);
        std::uint8_t value[256] = {};
        bool blank = false;
        c->GetField(n, b.data(), value, blank);
        std::string text;
        if (blank) {
          text = "-";
        } else if (def.DataType == ftBlob) {
          std::uint32_t size = 0;
          EXPECT_EQ(c->OpenBlob(n, b.data(), 1, false, false, size, false), 0);
          text.assign(size, '\0');
          std::uint32_t got = 0;
          if (size) {
            EXPECT_EQ(c->GetBlob(n, b.data(), 0, text.data(), size, got, false), 0);
          }
          EXPECT_EQ(c->FreeBlob(n, b.data(), false, false), 0);
        } else if (def.DataType == ftString) {
          text = reinterpret_cast<const char*>(value);
        } else {
          std::int32_t v = 0;
          std::memcpy(&v, value, 4);
          text = std::to_string(v);
        }
        line += (line.empty() ? "" : ";") + f + "=" + text;
      }
      out.push_back(line);
    }
    c->Close();
    return out;
  }

  std::vector<std::string> Original() { return Read({"Name", "Qty", "Memo", "Id"}); }

  // The files of the folder, sorted.
  // Every file of the folder but a table's empty write-back journal, which
  // every process takes for none (a table written while shared keeps one).
  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      const std::filesystem::path& p = e.path();
      if (p.extension() == ".JNL" && std::filesystem::file_size(p) == 0 &&
          std::filesystem::exists(std::filesystem::path(p).replace_extension(".DAT")))
        continue;
      names.insert(p.filename().string());
    }
    return names;
  }

  void Restructure(TNewTableDefinition def, bool noBackup = false, Problems* problems = nullptr) {
    TDataCursor c(*dir);
    c.SetTableName("T");
    c.SetInMemory(inMemory);
    c.SetExclusive(true);
    if (problems) {
      c.SetServerCallback(kRestructureProblemSlot, OnProblem, problems);
      c.SetServerCallback(kRestructureProgressSlot, OnProgress, problems);
    }
    c.RestructureTable(def, noBackup);
    EXPECT_FALSE(c.IsOpen());
  }

  // The table and its backups go, through the engine (which keeps track of
  // the files it made).
  void Wipe() {
    ASSERT_EQ(dir->DeleteTable("T", inMemory), 0);
    for (const char* backup : {"T.DBK", "T.IBK", "T.BBK"}) {
      TFileHandler h;
      h.InMemory = inMemory;
      h.FileName = dir->Path() + backup;
      if (FileExistsInList(h.FileName, inMemory)) h.DeleteFile();
    }
  }

  bool inMemory = false;
};

const std::set<std::string> kTableFiles = {"T.DAT", "T.IDX", "T.BLB"};
const std::set<std::string> kCopied = {"T.DAT", "T.IDX", "T.BLB", "T.DBK", "T.IBK", "T.BBK"};
const std::set<std::string> kRebuilt = {"T.DAT", "T.IDX", "T.BLB", "T.IBK"};

TEST_F(RestructureTest, EachChangeTakesItsWayAndKeepsTheRecords) {
  struct Case {
    const char* what;
    std::function<void(TNewTableDefinition&)> change;
    std::vector<std::string> fields;
    std::vector<std::string> expected;
    std::set<std::string> files;
  };
  auto field = [](const char* name, std::uint8_t type, std::uint8_t size = 0) {
    return MakeField(9, name, type, size);
  };
  const std::vector<Case> cases = {
      {"add a field with a default",
       [&](TNewTableDefinition& d) {
         TFieldDefinition f = field("Extra", ftInteger);
         f.DefaultValue.Assign("7");
         d.Fields.push_back(f);
       },
       {"Name", "Memo", "Extra"},
       {"Name=Ann;Memo=red apples;Extra=7", "Name=Bob;Memo=-;Extra=7", "Name=Cid;Memo=green pears;Extra=7",
        "Name=Ann;Memo=blue;Extra=7"},
       kCopied},
      {"drop a field",
       [](TNewTableDefinition& d) { d.Fields.erase(d.Fields.begin() + 1); },
       {"Name", "Memo", "Id"},
       {"Name=Ann;Memo=red apples;Id=1", "Name=Bob;Memo=-;Id=2", "Name=Cid;Memo=green pears;Id=3",
        "Name=Ann;Memo=blue;Id=4"},
       kCopied},
      {"retype text to integer",
       [](TNewTableDefinition& d) {
         d.Fields[1].DataType = ftInteger;
         d.Fields[1].Size = 0;
       },
       {"Qty", "Id"},
       {"Qty=12;Id=1", "Qty=0;Id=2", "Qty=7;Id=3", "Qty=5;Id=4"},
       kCopied},
      {"reorder: memo first, id second",
       [](TNewTableDefinition& d) {
         d.Fields = {d.Fields[2], d.Fields[3], d.Fields[0], d.Fields[1]};
       },
       {"Memo", "Id", "Name"},
       {"Memo=red apples;Id=1;Name=Ann", "Memo=-;Id=2;Name=Bob", "Memo=green pears;Id=3;Name=Cid",
        "Memo=blue;Id=4;Name=Ann"},
       kCopied},
      {"add a secondary index",
       [](TNewTableDefinition& d) {
         d.Indexes[2].Name.Assign("ByQty");
         d.Indexes[2].FieldNumbers[0] = 2;
         d.SecondaryCount = 2;
       },
       {"Qty"},
       {"Qty=12", "Qty=5", "Qty=7", "Qty=x"},
       kRebuilt},
      {"drop the secondary index",
       [](TNewTableDefinition& d) {
         d.Indexes[1] = ZeroIndexDescriptor();
         d.SecondaryCount = 0;
       },
       {"Id"},
       {"Id=1", "Id=2", "Id=3", "Id=4"},
       kRebuilt},
      {"retype the secondary index to descending",
       [](TNewTableDefinition& d) { d.Indexes[1].Descending = 1; },
       {"Name"},
       {"Name=Cid", "Name=Bob", "Name=Ann", "Name=Ann"},
       kRebuilt},
      {"larger blob blocks",
       [](TNewTableDefinition& d) { d.BlobBlockSize = 2048; },
       {"Memo", "Id"},
       {"Memo=red apples;Id=1", "Memo=-;Id=2", "Memo=green pears;Id=3", "Memo=blue;Id=4"},
       kCopied},
      {"new stop words",
       [](TNewTableDefinition& d) {
         d.TextParams.HasStopWords = true;
         d.TextParams.StopWords = {"red", "blue"};
       },
       {"Name"},
       {"Name=Ann", "Name=Ann", "Name=Bob", "Name=Cid"},
       kRebuilt},
      {"drop the primary index",
       [](TNewTableDefinition& d) {
         d.Indexes[0] = ZeroIndexDescriptor();
         d.NoPrimaryIndex = true;
       },
       {"Id"},
       {"Id=1", "Id=4", "Id=2", "Id=3"},  // in ByName
       kRebuilt},
      {"rename a field and change the versions",
       [](TNewTableDefinition& d) {
         d.Fields[0].FieldName.Assign("Who");
         d.UserMajorVersion = 3;
       },
       {"Who", "Id"},
       {"Who=Ann;Id=1", "Who=Bob;Id=2", "Who=Cid;Id=3", "Who=Ann;Id=4"},
       kTableFiles},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Create();
    TNewTableDefinition d = BaseDefinition();
    c.change(d);
    Problems answers;
    answers.stopAsking = true;
    Restructure(d, false, &answers);
    // A rebuilt table is read in its highest secondary index, the others in
    // natural order.
    std::uint8_t index = kNaturalOrder;
    if (d.SecondaryCount > 0) index = static_cast<std::uint8_t>(d.SecondaryCount);
    if (c.files != kRebuilt || d.SecondaryCount == 0) index = kNaturalOrder;
    EXPECT_EQ(Read(c.fields, index), c.expected);
    EXPECT_EQ(Files(), c.files);
    Wipe();
  }
}

// Another session that closed the table keeps it parked: the restructure
// goes ahead as with the table closed, and that session's next open sees
// the new structure.
TEST_F(RestructureTest, ASessionThatParkedTheTableSeesTheNewStructureAtItsNextOpen) {
  Create();
  // Files changed within the last tenth of a second are not parked.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  TDataSession otherSession(false);
  TDataDirectory* other = otherSession.OpenDataDirectory("Other", dir_, false);
  TDataDirectory* mine = dir;
  dir = other;
  EXPECT_EQ(Read({"Name", "Id"}).size(), kRows.size());
  dir = mine;
  ASSERT_EQ(other->ParkedTables().size(), 1u);
  TNewTableDefinition def = BaseDefinition();
  TFieldDefinition extra = MakeField(9, "Extra", ftInteger);
  extra.DefaultValue.Assign("7");
  def.Fields.push_back(extra);
  Restructure(def);
  dir = other;
  EXPECT_EQ(Read({"Name", "Extra"}), (std::vector<std::string>{"Name=Ann;Extra=7", "Name=Bob;Extra=7",
                                                                "Name=Cid;Extra=7", "Name=Ann;Extra=7"}));
  dir = mine;
}

TEST_F(RestructureTest, NewStopWordsRebuildTheTextIndex) {
  Create();
  // Words: red, apples, green, pears, blue.
  EXPECT_EQ(Read({"Id"}, kSysTextSlot).size(), 5u);
  TNewTableDefinition d = BaseDefinition();
  d.TextParams.HasStopWords = true;
  d.TextParams.StopWords = {"red", "blue"};
  Restructure(d, true);
  EXPECT_EQ(Read({"Id"}, kSysTextSlot), (std::vector<std::string>{"Id=1", "Id=3", "Id=3"}));
  EXPECT_EQ(Files(), kTableFiles);
}

TEST_F(RestructureTest, ProblemsAreReportedAndStopAskingHolds) {
  // Dropping Qty: once per record until the call-back stops the asking.
  Create();
  TNewTableDefinition d = BaseDefinition();
  d.Fields.erase(d.Fields.begin() + 1);
  Problems asked;
  Restructure(d, true, &asked);
  EXPECT_EQ(asked.seen.size(), kRows.size());
  EXPECT_EQ(asked.seen.front(), (std::pair<int, std::string>{rpFieldDropped, "Qty"}));
  EXPECT_EQ(Files(), kTableFiles) << "no-backup leaves no backups";
  EXPECT_FALSE(asked.progress.empty());
  EXPECT_EQ(asked.progress.back(), 100);

  // A failed conversion is kind 4 naming the field; the value becomes 0.
  for (const auto& f : Files()) std::filesystem::remove(PathOf(f));
  Create();
  d = BaseDefinition();
  d.Fields[1].DataType = ftInteger;
  d.Fields[1].Size = 0;
  Problems once;
  once.stopAsking = true;
  Restructure(d, true, &once);
  EXPECT_EQ(once.seen, (std::vector<std::pair<int, std::string>>{{rpConversion, "Qty"}}));
}

TEST_F(RestructureTest, RecordsThatCannotBeKeptAreNeverLostSilently) {
  // A unique index over Name (Ann twice), alone (index rebuild) and with a
  // new field (copy), a required Memo (Bob has none) and a Qty that one
  // record cannot give as an integer; answered go-on, answered stop, and
  // with no call-back.
  auto uniqueName = [](TNewTableDefinition& d) { d.Indexes[1].Unique = 1; };
  auto uniqueNameAndField = [](TNewTableDefinition& d) {
    d.Indexes[1].Unique = 1;
    d.Fields.push_back(MakeField(9, "Extra", ftInteger));
  };
  auto requiredMemo = [](TNewTableDefinition& d) { d.Fields[2].Required = 1; };
  auto integerQty = [](TNewTableDefinition& d) {
    d.Fields[1].DataType = ftInteger;
    d.Fields[1].Size = 0;
  };
  struct Case {
    const char* what;
    std::function<void(TNewTableDefinition&)> change;
    int answer;  // 0 no call-back, 1 go on, 2 stop
    int code;    // raised
    std::pair<int, std::string> problem;
  };
  const std::pair<int, std::string> duplicate{rpDuplicateKey, "ByName"};
  const std::pair<int, std::string> required{rpValidity, "Memo"};
  const Case cases[] = {
      {"rebuild, no call-back", uniqueName, 0, KORVAX_KEYVIOL, {}},
      {"rebuild, go on", uniqueName, 1, KORVAX_KEYVIOL, duplicate},
      {"rebuild, stop", uniqueName, 2, 0, duplicate},
      {"copy, no call-back", uniqueNameAndField, 0, KORVAX_KEYVIOL, {}},
      {"copy, stop", uniqueNameAndField, 2, 0, duplicate},
      {"required, no call-back", requiredMemo, 0, KORVAX_REQDERR, {}},
      {"required, stop", requiredMemo, 2, 0, required},
      {"conversion, no call-back", integerQty, 0, KORVAX_INVALIDFLDTYPE, {}},
      {"conversion, stop", integerQty, 2, 0, {rpConversion, "Qty"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Create();
    const std::vector<std::string> before = Original();
    TNewTableDefinition d = BaseDefinition();
    c.change(d);
    Problems answers;
    answers.goOn = c.answer == 1;
    EXPECT_EQ(EngineCodeOf([&] { Restructure(d, false, c.answer ? &answers : nullptr); }), c.code);
    if (c.answer) {
      ASSERT_FALSE(answers.seen.empty());
      EXPECT_EQ(answers.seen.front(), c.problem);
    }
    EXPECT_EQ(Original(), before);
    EXPECT_EQ(Read({"Name"}, 1), (std::vector<std::string>{"Name=Ann", "Name=Ann", "Name=Bob", "Name=Cid"}));
    EXPECT_EQ(Files(), kTableFiles);
    Wipe();
  }

  // Going on past a record the copy cannot write leaves that record out.
  Create();
  TNewTableDefinition d = BaseDefinition();
  requiredMemo(d);
  Problems goOn;
  Restructure(d, true, &goOn);
  EXPECT_EQ(Read({"Name"}), (std::vector<std::string>{"Name=Ann", "Name=Cid", "Name=Ann"}));
}

TEST_F(RestructureTest, AFailureAtAnyStepLeavesTheTableAsItWas) {
  struct Case {
    const char* step;
    bool copy;  // a change that copies, else one that rebuilds an index
  };
  const Case cases[] = {{"target created", true},  {"record copied", true}, {"target finished", true},
                        {"backups made", true},    {"definitions", false},  {"index emptied", false},
                        {"key inserted", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    Create();
    const std::vector<std::string> before = Original();
    TNewTableDefinition d = BaseDefinition();
    if (c.copy) {
      d.Fields.push_back(MakeField(9, "Extra", ftInteger));
    } else {
      d.Indexes[1].Descending = 1;  // rebuilds ByName, emptying it first
    }
    failAt = c.step;
    SetRestructureStepHook(FailingStep);
    EXPECT_EQ(EngineCodeOf([&] { Restructure(d); }), KORVAX_WRITEERR);
    SetRestructureStepHook(nullptr);
    EXPECT_EQ(Original(), before);
    EXPECT_EQ(Read({"Name"}, 1), (std::vector<std::string>{"Name=Ann", "Name=Ann", "Name=Bob", "Name=Cid"}));
    EXPECT_EQ(Files(), kTableFiles);
    // And the same change then goes through.
    Restructure(d, true);
    EXPECT_EQ(Read({"Name", "Qty", "Memo", "Id"}), before);
    Wipe();
  }
}

std::string killAt;
void KillingStep(std::string_view step) {
  if (step == killAt) raise(SIGKILL);
}

// A restructure killed at a fixed point of its copy leaves the copy's files
// and their mark; the next open of the folder removes them, and only them,
// and only when no process is building that copy and the table still has
// its data file.
TEST_F(RestructureTest, AKilledCopyIsRemovedAtTheNextOpenOfTheFolder) {
  TNewTableDefinition d = BaseDefinition();
  d.Fields.push_back(MakeField(9, "Extra", ftInteger));
  auto reopen = [&] {
    session.reset();
    session = std::make_unique<TDataSession>(false);
    dir = session->OpenDataDirectory("Db", dir_, false);
  };
  for (const char* step : {"target created", "record copied", "target finished", "backups made"}) {
    SCOPED_TRACE(step);
    Create();
    const std::vector<std::string> before = Original();
    session.reset();
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      TDataSession own(false);
      dir = own.OpenDataDirectory("Db", dir_, false);
      killAt = step;
      SetRestructureStepHook(KillingStep);
      Restructure(d);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::set<std::string> left = Files();
    std::set<std::string> copies;
    for (const std::string& f : left)
      if (!kCopied.count(f)) copies.insert(f);
    ASSERT_FALSE(copies.empty());
    reopen();
    if (std::string(step) == "backups made") {
      // The table's data file is a backup now: the copy may be all there
      // is of the table's new state, so it stays.
      EXPECT_EQ(Files(), left);
      for (const std::string& f : copies) std::filesystem::remove(PathOf(f));
      const std::pair<const char*, const char*> backups[] = {{"T.DBK", "T.DAT"}, {"T.IBK", "T.IDX"}, {"T.BBK", "T.BLB"}};
      for (const auto& [backup, file] : backups) std::filesystem::rename(PathOf(backup), PathOf(file));
      reopen();
    } else {
      EXPECT_EQ(Files(), kTableFiles);
    }
    EXPECT_EQ(Original(), before);
    Wipe();
  }

  // A copy being built is left alone by an open of the folder elsewhere.
  Create();
  std::set<std::string> during;
  static std::function<void()> atStep;
  atStep = [&] {
    TDataSession other(false);
    other.OpenDataDirectory("Db", dir_, false);
    during = Files();
  };
  SetRestructureStepHook([](std::string_view step) {
    if (step == "record copied" && atStep) std::exchange(atStep, nullptr)();
  });
  Restructure(d, true);
  SetRestructureStepHook(nullptr);
  EXPECT_GT(during.size(), kTableFiles.size() + 1) << "the copy and its mark stayed while it was built";
  EXPECT_EQ(Files(), kTableFiles);
}

TEST_F(RestructureTest, EncryptionLongMemosAndTablesInMemory) {
  std::vector<Row> rows = kRows;
  rows[1].memo = std::string(5000, 'm') + "end";
  for (const bool memory : {false, true}) {
    SCOPED_TRACE(memory);
    inMemory = memory;
    Create(BaseDefinition(), rows);
    const std::vector<std::string> before = Original();
    TNewTableDefinition d = BaseDefinition();
    d.Encrypted = true;
    d.Password = "pw";
    d.BlobBlockSize = 128;
    Restructure(d);
    EXPECT_FALSE(session->PasswordExists("pw")) << "the password goes with the restructure";
    EXPECT_EQ(EngineCodeOf([&] { Original(); }), KORVAX_NOTSUFFTABLERIGHTS);
    session->AddPassword("pw");
    EXPECT_EQ(Original(), before);
    // And back to plain, the session knowing the password.
    d = BaseDefinition();
    Restructure(d);
    session->RemovePassword("pw");
    EXPECT_EQ(Original(), before);
    if (memory) {
      EXPECT_TRUE(Files().empty());
      for (const char* backup : {"T.DBK", "T.IBK", "T.BBK"})
        EXPECT_FALSE(FileExistsInList(dir->Path() + backup, true)) << backup;
      Wipe();
    } else {
      EXPECT_EQ(Files(), kCopied);
      Wipe();
    }
  }
}

TEST_F(RestructureTest, ChecksComeFirstAndLastRecordIdIsNeverBelowTheRecords) {
  Create();
  {
    TDataCursor open(*dir);
    open.SetTableName("T");
    open.SetExclusive(true);
    open.Open();
    TNewTableDefinition d = BaseDefinition();
    EXPECT_EQ(EngineCodeOf([&] { open.RestructureTable(d, false); }), KORVAX_TABLEOPEN);
  }
  {
    TDataCursor shared(*dir);
    shared.SetTableName("T");
    TNewTableDefinition d = BaseDefinition();
    EXPECT_EQ(EngineCodeOf([&] { shared.RestructureTable(d, false); }), KORVAX_NEEDEXCLACCESS);
  }
  auto lastId = [&] {
    TTableOps ops(*dir, "T");
    return ops.GetLastRecordId();
  };
  const std::uint32_t kept = lastId();
  TNewTableDefinition d = BaseDefinition();
  d.LastRecordId = -1;
  d.Fields[0].FieldName.Assign("Who");
  Restructure(d);
  EXPECT_EQ(lastId(), kept);
  d.LastRecordId = 1000;
  Restructure(d);
  EXPECT_EQ(lastId(), 1000u);
  d.LastRecordId = 1;  // below the records' ids: raised to the highest
  d.Fields.push_back(MakeField(9, "Extra", ftInteger));
  Restructure(d);
  EXPECT_EQ(lastId(), kRows.size());
  EXPECT_EQ(Read({"Who", "Memo"}).size(), kRows.size());
}

}  // namespace
}  // namespace korvax::testing
