// Record changes through the cursor: every index kept exactly in step with
// the live records (randomized against a model, across a reopen), failed
// changes that leave no trace, slot reuse, record ids, the current-record
// codes, record locks of one process under both protocols, and bookmarks.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "records_test_support.h"

namespace korvax::testing {
namespace {

constexpr std::uint8_t kOptimistic = 1;

class CursorRecordsTest : public RecordsTest {
 protected:
  // Each index, natural order and the record count agree with the model.
  void ExpectMatches(TDataCursor& c, const RowModel& model, const std::string& when) {
    for (int n = 0; n <= 3; ++n) {
      c.SetIndexNumber(static_cast<std::uint8_t>(n));
      EXPECT_EQ(ReadAll(c), model.InIndexOrder(n)) << when << ", index " << n;
      EXPECT_EQ(c.GetRecordCount(), static_cast<std::int32_t>(model.rows.size())) << when;
    }
    c.SetIndexNumber(kNaturalOrder);
    std::vector<Row> natural = ReadAll(c);
    std::sort(natural.begin(), natural.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
    EXPECT_EQ(natural, model.InIndexOrder(0)) << when << ", natural order";
    c.SetIndexNumber(0);
  }

  // W with the rows 1 alpha, 2 beta and 3 gamma, the model holding them.
  std::unique_ptr<TDataCursor> OpenThreeRows(RowModel& model) {
    MakeWideTable("W");
    auto c = Open("W");
    for (const Row& r : {Row{1, "alpha", 5, "a1"}, Row{2, "beta", 7, "b2"}, Row{3, "gamma", 9, "c3"}})
      model.rows[r.id] = {r, Append(*c, r)};
    return c;
  }
};

class CursorRandomChangesTest : public CursorRecordsTest,
                                public ::testing::WithParamInterface<bool> {};

// Shared cursors write every change back at once; an exclusive one keeps it
// cached until it closes.
TEST_P(CursorRandomChangesTest, EveryIndexStaysInStepAcrossAReopen) {
  MakeWideTable("W");
  auto c = Open("W", GetParam());
  RowModel model;
  std::mt19937 rng(20261215);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const auto randomRow = [&] {
    Row r;
    r.id = pick(1, 4000);
    r.name = "n" + std::to_string(pick(0, 60));
    r.qty = pick(-50, 50);
    std::string code;
    for (int i = 0; i < 4; ++i) code += static_cast<char>((pick(0, 1) ? 'a' : 'A') + pick(0, 7));
    r.code = code;
    return r;
  };
  int refused = 0;
  for (int batch = 0; batch < 8; ++batch) {
    for (int step = 0; step < 500; ++step) {
      const int what = model.rows.size() < 50 ? 0 : pick(0, 3);
      if (what <= 1) {
        const Row r = randomRow();
        const bool clash = model.rows.count(r.id) || model.CodeTaken(r.code, -1);
        std::vector<std::uint8_t> b = RowBuffer(*c, r);
        const int code = EngineCodeOf([&] { c->AppendRecord(b.data(), step % 2 == 0); });
        if (clash) {
          ASSERT_EQ(code, KORVAX_KEYVIOL) << r;
          ++refused;
        } else {
          ASSERT_EQ(code, 0) << r;
          model.rows[r.id] = {r, RecordIdOf(b.data())};
        }
      } else {
        auto it = model.rows.begin();
        std::advance(it, pick(0, static_cast<int>(model.rows.size()) - 1));
        const std::int32_t id = it->first;
        ASSERT_TRUE(Seek(*c, id));
        std::vector<std::uint8_t> b;
        ASSERT_TRUE(Edit(*c, b));
        if (what == 2) {
          Row r = randomRow();
          if (pick(0, 2) == 0) r.id = id;
          const bool clash = (r.id != id && model.rows.count(r.id)) || model.CodeTaken(r.code, id);
          std::vector<std::uint8_t> nb = RowBuffer(*c, r);
          const int code = EngineCodeOf([&] { c->ModifyRecord(nb.data(), true, step % 3 == 0); });
          if (clash) {
            ASSERT_EQ(code, KORVAX_KEYVIOL) << r;
            c->CancelRecord();
            ++refused;
          } else {
            ASSERT_EQ(code, 0) << r;
            const std::uint32_t recordId = it->second.recordId;
            model.rows.erase(it);
            model.rows[r.id] = {r, recordId};
          }
        } else {
          ASSERT_EQ(EngineCodeOf([&] { c->DeleteRecord(b.data(), step % 2 == 1); }), 0);
          model.rows.erase(it);
        }
        EXPECT_EQ(c->LockedRecord(), 0);
      }
    }
    ExpectMatches(*c, model, "batch " + std::to_string(batch));
  }
  EXPECT_GT(refused, 20);
  c->Close();
  auto again = Open("W");
  ExpectMatches(*again, model, "after reopen");
  // Another session of the process reads the same from the files.
  TDataSession other(false);
  TDataDirectory* d = other.OpenDataDirectory("Other", dir_, false);
  auto fresh = Open("W", false, d);
  ExpectMatches(*fresh, model, "from another session");
}

INSTANTIATE_TEST_SUITE_P(Cursors, CursorRandomChangesTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "Exclusive" : "Shared";
                         });

// A natural-order cursor adds what it appends to its view of the table;
// what another cursor deletes or appends in between, slots taken again and
// a filter switched on and off must all show in that view.
TEST_F(CursorRecordsTest, AppendsInNaturalOrderKeepTheViewOfTheTable) {
  MakeWideTable("V", false);
  auto c = Open("V");
  auto other = Open("V");
  c->SetIndexNumber(kNaturalOrder);
  std::map<std::int32_t, Row> model;
  const auto row = [](std::int32_t id) {
    Row r;
    r.id = id;
    r.name = "n" + std::to_string(id % 13);
    r.qty = id % 7;
    r.code = "c" + std::to_string(id);
    return r;
  };
  const auto expectView = [&](TDataCursor& cur, const std::string& when) {
    std::vector<Row> seen = ReadAll(cur);
    std::sort(seen.begin(), seen.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
    std::vector<Row> want;
    for (const auto& [id, r] : model) want.push_back(r);
    ASSERT_EQ(seen, want) << when;
    ASSERT_EQ(cur.GetRecordCount(), static_cast<std::int32_t>(model.size())) << when;
  };
  std::int32_t next = 1;
  for (int step = 0; step < 12; ++step) {
    for (int i = 0; i < 25; ++i, ++next) {
      Append(*c, row(next));
      model[next] = row(next);
    }
    expectView(*c, "after appends of step " + std::to_string(step));
    // The other cursor deletes every fifth row still there; the next
    // appends take those slots again.
    int n = 0;
    for (auto it = model.begin(); it != model.end();) {
      if (++n % 5 == 0) {
        ASSERT_TRUE(Seek(*other, it->first));
        std::vector<std::uint8_t> b;
        ASSERT_TRUE(Edit(*other, b));
        other->DeleteRecord(b.data(), false);
        it = model.erase(it);
      } else {
        ++it;
      }
    }
    if (step % 3 == 1) {
      // ... and appends one of its own
      Append(*other, row(next));
      model[next] = row(next);
      ++next;
    }
    c->SetIndexNumber(kNaturalOrder);
    expectView(*c, "after the other cursor's changes, step " + std::to_string(step));
  }
  // With a filter the view is built from the filter, appends included.
  TFilter* f = c->AddFilter(nullptr, "Qty < 3", false, false, false, false, false, nullptr, true, nullptr);
  c->ActivateFilter(f);
  for (int i = 0; i < 10; ++i, ++next) {
    Append(*c, row(next));
    model[next] = row(next);
  }
  std::int32_t small = 0;
  for (const auto& [id, r] : model) small += r.qty < 3;
  EXPECT_EQ(c->GetRecordCount(), small);
  EXPECT_EQ(static_cast<std::int32_t>(ReadAll(*c).size()), small);
  c->DeactivateFilter(f);
  expectView(*c, "after the filter");
  c->Close();
  auto again = Open("V");
  again->SetIndexNumber(kNaturalOrder);
  expectView(*again, "after a reopen");
}

// A natural-order cursor that deletes the record it stands on lands where a
// cursor of the same view sent to that record number afterwards stands (the
// next visible record, the prior one after the last, none after the only
// one): same record, position, record number and image, and its next moves
// deliver the visible records after the deleted one (after the landed one
// with reposition).
TEST_F(CursorRecordsTest, DeleteInNaturalOrderLandsWhereTheRecordNumberLeads) {
  struct Case {
    const char* name;
    std::int32_t target;
    std::vector<std::int32_t> goneBefore;
    bool filtered;  // "Qty <> 4": record 4 hidden
    bool reposition;
  };
  const Case cases[] = {
      {"first", 1, {}, false, false},
      {"first, reposition", 1, {}, false, true},
      {"middle", 5, {}, false, false},
      {"middle, reposition", 5, {}, false, true},
      {"middle, deleted neighbours", 5, {4, 6}, false, false},
      {"middle, deleted neighbours, reposition", 5, {4, 6}, false, true},
      {"last", 8, {}, false, false},
      {"last, reposition", 8, {}, false, true},
      {"last, deleted neighbour", 8, {7}, false, false},
      {"only record", 3, {1, 2, 4, 5, 6, 7, 8}, false, false},
      {"filtered, before a hidden record", 3, {}, true, false},
      {"filtered, before a hidden record, reposition", 3, {}, true, true},
      {"filtered, deleted neighbour", 5, {6}, true, false},
      {"filtered, last", 8, {}, true, false},
      {"filtered, only visible record", 5, {1, 2, 3, 6, 7, 8}, true, true},
  };
  int table = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string name = "L" + std::to_string(++table);
    MakeWideTable(name);
    auto c = Open(name);
    for (std::int32_t id = 1; id <= 8; ++id) Append(*c, Row{id, "n" + std::to_string(id), id, "c" + std::to_string(id)});
    const auto view = [&](TDataCursor& on) {
      on.SetIndexNumber(kNaturalOrder);
      if (k.filtered)
        on.ActivateFilter(on.AddFilter(nullptr, "Qty <> 4", false, false, false, false, false, nullptr, true, nullptr));
    };
    view(*c);
    std::vector<std::uint8_t> b(c->RecordBufferSize());
    const auto standOn = [&](std::int32_t n) {
      c->First();
      while (c->GetNextRecord(b.data()) == 0)
        if (c->GetCurrentRecordNumber() == n) return true;
      return false;
    };
    for (std::int32_t n : k.goneBefore) {
      ASSERT_TRUE(standOn(n)) << n;
      ASSERT_TRUE(Edit(*c, b));
      c->DeleteRecord(b.data(), true);
    }
    ASSERT_TRUE(standOn(k.target));
    ASSERT_TRUE(Edit(*c, b));
    c->DeleteRecord(b.data(), k.reposition);

    auto ref = Open(name);
    view(*ref);
    ref->GoToRecordNumber(k.target);
    EXPECT_EQ(c->GetCurrentRecordNumber(), ref->GetCurrentRecordNumber());
    EXPECT_EQ(c->Position(), ref->Position());
    EXPECT_EQ(c->GetRecNo(), ref->GetRecNo());
    EXPECT_EQ(c->AtBeginning(), ref->AtBeginning());
    EXPECT_EQ(c->AtEnd(), ref->AtEnd());
    EXPECT_EQ(c->GetRecordCount(), ref->GetRecordCount());
    std::vector<std::uint8_t> mine(c->RecordBufferSize()), theirs(c->RecordBufferSize());
    EXPECT_EQ(c->GetCurrentRecord(mine.data(), false), ref->GetCurrentRecord(theirs.data(), false));
    EXPECT_EQ(mine, theirs);
    EXPECT_TRUE(std::equal(mine.begin(), mine.end(), c->CurrentRecord()));

    std::vector<std::int32_t> want;
    const std::int32_t after = k.reposition ? std::max(k.target, c->GetCurrentRecordNumber()) : k.target;
    for (std::int32_t n = after + 1; n <= 8; ++n)
      if (std::find(k.goneBefore.begin(), k.goneBefore.end(), n) == k.goneBefore.end() && !(k.filtered && n == 4))
        want.push_back(n);
    std::vector<std::int32_t> got;
    while (c->GetNextRecord(b.data()) == 0) got.push_back(c->GetCurrentRecordNumber());
    EXPECT_EQ(got, want);
  }
}

TEST_F(CursorRecordsTest, CloneCopiesTheFieldsAndTheIdOnlyWhenSupplied) {
  {
    // Without an auto-increment field the copy has no record id, whatever
    // the flag.
    MakeWideTable("N");
    auto c = Open("N");
    Append(*c, Row{7, "seven", 70, "s"});
    std::vector<std::uint8_t> b(c->RecordBufferSize(), 0xEE);
    EXPECT_EQ(c->CloneCurrentRecord(b.data()), 0);
    EXPECT_EQ(RowOf(*c, b.data()), (Row{7, "seven", 70, "s"}));
    EXPECT_EQ(RecordIdOf(b.data()), 0u);
    c->SetSuppressAutoInc(true);
    EXPECT_EQ(c->CloneCurrentRecord(b.data()), 0);
    EXPECT_EQ(RecordIdOf(b.data()), 0u);
  }
  // With one, the id travels as that field's value, and with the flag.
  MakeWideTable("W", true, true);
  auto c = Open("W");
  Append(*c, Row{7, "seven", 70, "s"});
  std::vector<std::uint8_t> b(c->RecordBufferSize(), 0xEE);
  EXPECT_EQ(c->CloneCurrentRecord(b.data()), 0);
  EXPECT_EQ(RowOf(*c, b.data()), (Row{7, "seven", 70, "s"}));
  EXPECT_EQ(RecordIdOf(b.data()), RecordIdOf(c->CurrentRecord()));
  c->SetSuppressAutoInc(true);
  EXPECT_EQ(c->CloneCurrentRecord(b.data()), 0);
  EXPECT_EQ(RecordIdOf(b.data()), RecordIdOf(c->CurrentRecord()));
  auto empty = Open("W");
  empty->SetRange(false, nullptr, 0, nullptr, 0);
  Row none;
  none.id = 99;
  std::vector<std::uint8_t> k = RowBuffer(*empty, none);
  empty->SetRange(false, k.data(), 0, k.data(), 0);
  EXPECT_EQ(empty->GetRecordCount(), 0);
  EXPECT_EQ(empty->CloneCurrentRecord(b.data()), KORVAX_NOCURRREC);
}

TEST_F(CursorRecordsTest, ReadLockAroundAStatement) {
  MakeWideTable("W");
  auto c = Open("W");
  c->ReadLockForUpdate();
  EXPECT_TRUE(c->Table()->ReadLocked());
  // A change of the cursor itself goes through the write lock meanwhile.
  Append(*c, Row{1, "a", 1, "a"});
  EXPECT_TRUE(c->Table()->ReadLocked());
  c->ReleaseTableReadLock();
  EXPECT_FALSE(c->Table()->ReadLocked());
}

// Deletes in runs of neighbouring records (each lands next to the last one
// in every index), single ones at random places, deletes of a second cursor
// in between (they move entries under the first one's feet) and deletes
// that fail at the write-back half-way (all undone): every index holds
// what the model holds, in order, after each batch and after a reopen.
TEST_F(CursorRecordsTest, DeletesInRunsAndAtRandomKeepEveryIndexInStep) {
  MakeWideTable("W");
  auto c = Open("W");
  auto other = Open("W");
  RowModel model;
  std::mt19937 rng(20261217);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int id = 1; id <= 2000; ++id) {
    const Row r{id, "n" + std::to_string(pick(0, 400)), pick(-500, 500), "c" + std::to_string(id)};
    model.rows[id] = {r, Append(*c, r)};
  }
  const auto deleteRow = [&](TDataCursor& on, std::int32_t id, bool fail) {
    EXPECT_TRUE(Seek(on, id)) << id;
    std::vector<std::uint8_t> b;
    EXPECT_TRUE(Edit(on, b)) << id;
    if (fail) {
      FailWritesOf failing(on.Table()->DataFile());
      EXPECT_NE(EngineCodeOf([&] { on.DeleteRecord(b.data(), true); }), 0) << id;
      on.CancelRecord();
      return;
    }
    EXPECT_EQ(EngineCodeOf([&] { on.DeleteRecord(b.data(), true); }), 0) << id;
    model.rows.erase(id);
  };
  for (int batch = 0; batch < 6; ++batch) {
    for (int step = 0; step < 14 && model.rows.size() > 40; ++step) {
      auto it = model.rows.begin();
      std::advance(it, pick(0, static_cast<int>(model.rows.size()) - 1));
      const int kind = pick(0, 5);
      if (kind <= 2) {
        // A run of the next live records from there.
        std::vector<std::int32_t> run;
        for (; it != model.rows.end() && run.size() < 25; ++it) run.push_back(it->first);
        for (std::int32_t id : run) deleteRow(*c, id, false);
      } else if (kind == 3) {
        deleteRow(*other, it->first, false);
      } else {
        deleteRow(*c, it->first, kind == 5);
      }
    }
    ExpectMatches(*c, model, "batch " + std::to_string(batch));
  }
  ExpectMatches(*other, model, "the other cursor");
  other.reset();
  c->Close();
  auto again = Open("W");
  ExpectMatches(*again, model, "after reopen");
}

// A change that fails on its second index leaves the first one, the data
// file, the live count and the record id counter as they were.
TEST_F(CursorRecordsTest, FailedChangesLeaveNoKeyBehind) {
  RowModel model;
  auto c = OpenThreeRows(model);
  const std::uint32_t lastId = c->Table()->DataFile().GetLastRecordId();
  const std::int64_t slots = c->GetPhysicalRecordCount();

  struct Case {
    const char* what;
    Row row;
    std::int32_t modifies;  // 0: an append
    const char* index;
  };
  const Case cases[] = {
      {"append repeating the primary key", {2, "delta", 1, "d4"}, 0, ""},
      {"append repeating a code in another case", {4, "delta", 1, "B2"}, 0, "ByCode"},
      {"modify onto another record's Id", {3, "zeta", 1, "z9"}, 1, ""},
      {"modify onto another record's code", {1, "zeta", 1, "C3"}, 1, "ByCode"},
  };
  for (const Case& k : cases) {
    std::vector<std::uint8_t> b = RowBuffer(*c, k.row);
    int code = 0;
    if (k.modifies == 0) {
      code = EngineCodeOf([&] { c->AppendRecord(b.data(), true); });
    } else {
      ASSERT_TRUE(Seek(*c, k.modifies));
      std::vector<std::uint8_t> old;
      ASSERT_TRUE(Edit(*c, old));
      code = EngineCodeOf([&] { c->ModifyRecord(b.data(), true, true); });
      c->CancelRecord();
    }
    EXPECT_EQ(code, KORVAX_KEYVIOL) << k.what;
    EXPECT_EQ(GetLastErrorContextItem(5), k.index) << k.what;
    EXPECT_EQ(c->Table()->DataFile().GetLastRecordId(), lastId) << k.what;
    EXPECT_EQ(c->GetPhysicalRecordCount(), slots) << k.what;
    ExpectMatches(*c, model, k.what);
  }
}

// A modify moves only the keys of the indexes whose fields it changed; the
// others keep their entries (a code that changes only its case keeps its
// entry in the case-insensitive unique index, and does not clash with
// itself).  A modify that fails at the write-back, and a rolled-back
// transaction of modifies, leave every field and every index as before.
TEST_F(CursorRecordsTest, ModifiesMoveOnlyTheKeysOfChangedFields) {
  RowModel model;
  auto c = OpenThreeRows(model);
  const auto modify = [&](std::int32_t id, const Row& r) {
    EXPECT_TRUE(Seek(*c, id));
    std::vector<std::uint8_t> old;
    EXPECT_TRUE(Edit(*c, old));
    std::vector<std::uint8_t> b = RowBuffer(*c, r);
    return EngineCodeOf([&] { c->ModifyRecord(b.data(), true, true); });
  };
  struct Case {
    const char* what;
    std::int32_t id;
    Row row;
  };
  const Case cases[] = {
      {"only Qty", 1, {1, "alpha", -3, "a1"}},
      {"only Name", 2, {2, "aardvark", 7, "b2"}},
      {"only the case of Code", 3, {3, "gamma", 9, "C3"}},
      {"nothing", 1, {1, "alpha", -3, "a1"}},
      {"the primary key and Qty", 2, {4, "aardvark", 100, "b2"}},
  };
  for (const Case& k : cases) {
    ASSERT_EQ(modify(k.id, k.row), 0) << k.what;
    EXPECT_EQ(c->LockedRecord(), 0) << k.what;
    const std::uint32_t recordId = model.rows[k.id].recordId;
    model.rows.erase(k.id);
    model.rows[k.row.id] = {k.row, recordId};
    ExpectMatches(*c, model, k.what);
  }

  // A failed write-back after the keys of one index moved: all of it undone.
  {
    FailWritesOf fail(c->Table()->DataFile());
    EXPECT_NE(modify(1, Row{1, "alpha", 42, "A1"}), 0);
  }
  c->CancelRecord();
  ExpectMatches(*c, model, "after the failed modify");

  // Modifies in a transaction that is rolled back.
  dir->StartTransaction(false);
  ASSERT_EQ(modify(3, Row{3, "gamma", 1, "c3"}), 0);
  ASSERT_EQ(modify(4, Row{4, "zebra", 100, "B2"}), 0);
  ASSERT_EQ(modify(1, Row{1, "alpha", -3, "a1"}), 0);
  dir->Rollback(false);
  ExpectMatches(*c, model, "after the rollback");
  c->Close();
  auto again = Open("W");
  ExpectMatches(*again, model, "after reopen");
}

// A failure after keys went in (here: the record id counter is exhausted)
// takes the keys out again in reverse order.
TEST_F(CursorRecordsTest, AppendFailingAfterItsKeysTakesThemOut) {
  MakeWideTable("W");
  auto c = Open("W");
  RowModel model;
  model.rows[1] = {Row{1, "one", 1, "x1"}, Append(*c, Row{1, "one", 1, "x1"})};
  Row r{2, "two", 2, "x2"};
  std::vector<std::uint8_t> b = RowBuffer(*c, r);
  // A write failure of the data file at the flush comes after every key.
  {
    FailWritesOf fail(c->Table()->DataFile());
    EXPECT_NE(EngineCodeOf([&] { c->AppendRecord(b.data(), true); }), 0);
  }
  ExpectMatches(*c, model, "after the failed append");
  // The table goes on normally.
  model.rows[3] = {Row{3, "three", 3, "x3"}, Append(*c, Row{3, "three", 3, "x3"})};
  ExpectMatches(*c, model, "after the next append");
  c->Close();
  auto again = Open("W");
  ExpectMatches(*again, model, "after reopen");
}

// A deleted-slot chain that leads to a live record: the append is refused
// with the file error and leaves the indexes as they were.
TEST_F(CursorRecordsTest, ADamagedSlotChainRefusesTheAppendCleanly) {
  MakeWideTable("W");
  auto c = Open("W");
  RowModel model;
  for (int i = 1; i <= 3; ++i) {
    const Row r{i, "r" + std::to_string(i), i, "c" + std::to_string(i)};
    model.rows[i] = {r, Append(*c, r)};
  }
  ASSERT_TRUE(Seek(*c, 2));
  std::vector<std::uint8_t> b;
  ASSERT_TRUE(Edit(*c, b));
  c->DeleteRecord(b.data(), true);
  model.rows.erase(2);
  // The slot at the chain's head turns live behind the cursor's back.
  TRecord* r = nullptr;
  ASSERT_TRUE(c->Table()->GetRecord(nullptr, 2, r));
  r->SetDeleted(kRecordLive);
  c->Table()->ReleaseRecord(r);
  std::vector<std::uint8_t> nb = RowBuffer(*c, Row{9, "nine", 9, "c9"});
  EXPECT_EQ(EngineCodeOf([&] { c->AppendRecord(nb.data(), true); }), KORVAX_FILECORRUPT);
  ExpectMatches(*c, model, "after the refused append");
  model.rows[10] = {Row{10, "ten", 10, "c10"}, Append(*c, Row{10, "ten", 10, "c10"})};
  ExpectMatches(*c, model, "after the next append");
}

TEST_F(CursorRecordsTest, DeletedSlotsAreReusedOnlyWithAPrimaryIndex) {
  for (const bool primary : {true, false}) {
    SCOPED_TRACE(primary ? "primary index" : "no primary index");
    const std::string name = primary ? "P" : "N";
    TTableDefinition def = SmallTableDefinition(false, primary);
    TDataTable* t = nullptr;
    ASSERT_EQ(dir->CreateTable(name, t, false, false, def), 0);
    t->FlushChanges(false, true, true, true, false);
    ASSERT_EQ(dir->CloseTable(t, false, false, false), 0);
    auto c = OpenCursor(name);
    for (int i = 1; i <= 3; ++i) {
      std::vector<std::uint8_t> b = SmallRecord(c->RecordBufferSize(), "r" + std::to_string(i), i);
      c->AppendRecord(b.data(), true);
    }
    c->First();
    std::vector<std::uint8_t> b(c->RecordBufferSize());
    ASSERT_EQ(c->GetNextRecord(b.data()), 0);
    ASSERT_EQ(c->GetNextRecord(b.data()), 0);
    c->DeleteRecord(b.data(), true);
    std::vector<std::uint8_t> n = SmallRecord(c->RecordBufferSize(), "new", 9);
    c->AppendRecord(n.data(), true);
    EXPECT_EQ(c->GetCurrentRecordNumber(), primary ? 2 : 4);
    EXPECT_EQ(c->GetPhysicalRecordCount(), primary ? 3 : 4);
    c->First();
    EXPECT_EQ(ReadForward(*c),
              (std::vector<std::string>{"r1", primary ? "new" : "r3", primary ? "r3" : "new"}));
    c->Close();
    auto again = OpenCursor(name);
    EXPECT_EQ(again->GetRecordCount(), 3);
  }
}

TEST_F(CursorRecordsTest, SuppliedRecordIds) {
  {
    // Without an auto-increment field the flag is not taken.
    MakeWideTable("N");
    auto plain = Open("N");
    plain->SetSuppressAutoInc(true);
    EXPECT_FALSE(plain->SuppressAutoInc());
  }
  MakeWideTable("W", true, true);
  auto c = Open("W");
  Append(*c, Row{1, "a", 1, "a"});
  const std::uint32_t taken = RecordIdOf(c->CurrentRecord());
  c->SetSuppressAutoInc(true);
  ASSERT_TRUE(c->SuppressAutoInc());
  struct Case {
    std::uint32_t id;
    int code;
    std::uint32_t lastAfter;
  };
  for (const Case& k : {Case{taken, KORVAX_KEYVIOL, taken}, Case{500, 0, 500}, Case{100, 0, 500}}) {
    std::vector<std::uint8_t> b = RowBuffer(*c, Row{static_cast<std::int32_t>(k.id) + 1, "b", 2,
                                                    "c" + std::to_string(k.id)});
    TRecordHeader h = ReadRecordHeader(b.data());
    h.RecordId = k.id;
    WriteRecordHeader(b.data(), h);
    EXPECT_EQ(EngineCodeOf([&] { c->AppendRecord(b.data(), true); }), k.code) << k.id;
    if (k.code == KORVAX_KEYVIOL) {
      EXPECT_EQ(GetLastErrorContextItem(5), "Sys Deleted");
    } else {
      EXPECT_EQ(RecordIdOf(c->CurrentRecord()), k.id);
    }
    EXPECT_EQ(c->Table()->DataFile().GetLastRecordId(), k.lastAfter) << k.id;
  }
}

TEST_F(CursorRecordsTest, CurrentRecordCodesAtTheEdges) {
  MakeWideTable("W");
  auto c = Open("W");
  std::vector<std::uint8_t> b(c->RecordBufferSize(), 0xAA);
  EXPECT_EQ(c->GetCurrentRecord(b.data(), false), KORVAX_NOCURRREC);
  EXPECT_EQ(b, std::vector<std::uint8_t>(b.size(), 0));
  Append(*c, Row{1, "a", 1, "a"});
  c->First();
  EXPECT_EQ(c->GetCurrentRecord(b.data(), false), KORVAX_BOF);
  ASSERT_EQ(c->GetNextRecord(b.data()), 0);
  EXPECT_EQ(c->GetCurrentRecord(b.data(), false), 0);
  EXPECT_EQ(RowOf(*c, b.data()).name, "a");
  EXPECT_EQ(c->GetNextRecord(b.data()), KORVAX_EOF);
  EXPECT_EQ(c->GetCurrentRecord(b.data(), false), KORVAX_EOF);
  c->Close();
  c->SetReadOnly(true);
  c->Open();
  std::vector<std::uint8_t> r = RowBuffer(*c, Row{2, "b", 2, "b"});
  EXPECT_EQ(EngineCodeOf([&] { c->AppendRecord(r.data(), true); }), KORVAX_OSEACCES);
}

// Two cursors of one process on one record, under each protocol.
TEST_F(CursorRecordsTest, EditsOfTwoCursorsOfOneProcess) {
  MakeWideTable("W");
  auto a = Open("W");
  auto b = Open("W");
  Append(*a, Row{1, "one", 10, "x"});
  Append(*a, Row{2, "two", 20, "y"});
  std::vector<std::uint8_t> ba(a->RecordBufferSize()), bb(b->RecordBufferSize());

  // Pessimistic: the second asker meets 10258 at once, also for a delete.
  ASSERT_TRUE(Seek(*a, 1));
  ASSERT_TRUE(Seek(*b, 1));
  ASSERT_TRUE(Edit(*a, ba));
  b->GetCurrentRecord(bb.data(), false);
  RecordedSleeps::Log().clear();
  EXPECT_EQ(EngineCodeOf([&] { b->GetCurrentRecord(bb.data(), true); }), KORVAX_RECLOCKFAILED);
  EXPECT_EQ(EngineCodeOf([&] { b->DeleteRecord(bb.data(), true); }), KORVAX_RECLOCKFAILED);
  EXPECT_TRUE(RecordedSleeps::Log().empty());
  std::vector<std::uint8_t> changed = RowBuffer(*a, Row{1, "uno", 11, "x"});
  a->ModifyRecord(changed.data(), true, true);
  EXPECT_EQ(a->LockedRecord(), 0);
  // b's copy is stale now: its edit is refused.
  EXPECT_EQ(EngineCodeOf([&] { b->GetCurrentRecord(bb.data(), true); }), KORVAX_KEYORRECDELETED);
  EXPECT_EQ(b->LockedRecord(), 0);
  ASSERT_TRUE(Edit(*b, bb));
  b->CancelRecord();
  // Deleting the record being edited through the same cursor is allowed.
  ASSERT_TRUE(Edit(*b, bb));
  b->DeleteRecord(bb.data(), true);
  EXPECT_EQ(b->LockedRecord(), 0);
  EXPECT_FALSE(a->Table()->IsCursorLocked(1));

  // Optimistic: the later post is refused, again and again, until cancelled.
  session->SetLockProtocol(kOptimistic);
  ASSERT_TRUE(Seek(*a, 2));
  ASSERT_TRUE(Seek(*b, 2));
  ASSERT_TRUE(Edit(*a, ba));
  ASSERT_TRUE(Edit(*b, bb));
  std::vector<std::uint8_t> first = RowBuffer(*b, Row{2, "first", 21, "y"});
  b->ModifyRecord(first.data(), true, true);
  std::vector<std::uint8_t> second = RowBuffer(*a, Row{2, "second", 22, "y"});
  EXPECT_EQ(EngineCodeOf([&] { a->ModifyRecord(second.data(), true, true); }), KORVAX_KEYORRECDELETED);
  EXPECT_TRUE(a->OptimisticConflict());
  EXPECT_EQ(EngineCodeOf([&] { a->ModifyRecord(second.data(), true, true); }), KORVAX_KEYORRECDELETED);
  a->CancelRecord();
  ASSERT_EQ(a->GetCurrentRecord(ba.data(), false), 0);
  EXPECT_EQ(RowOf(*a, ba.data()).name, "first");
  ASSERT_TRUE(Edit(*a, ba));
  second = RowBuffer(*a, Row{2, "second", 22, "y"});
  a->ModifyRecord(second.data(), true, true);
  EXPECT_EQ(a->LockedRecord(), 0);
  EXPECT_FALSE(a->Table()->IsCursorLocked(2));
  EXPECT_EQ(ReadAll(*b), (std::vector<Row>{Row{2, "second", 22, "y"}}));
}

// One edit lock per cursor: asking again keeps it, a new edit or a close
// gives it up, and a change in between leaves it in place.
TEST_F(CursorRecordsTest, AnEditLockBelongsToItsCursor) {
  MakeWideTable("W");
  auto a = Open("W");
  auto b = Open("W");
  for (int i = 1; i <= 3; ++i) Append(*a, Row{i, "r" + std::to_string(i), i, "c" + std::to_string(i)});
  std::vector<std::uint8_t> ba, bb;
  ASSERT_TRUE(Seek(*a, 1));
  ASSERT_TRUE(Edit(*a, ba));
  ASSERT_TRUE(Edit(*a, ba));
  const std::int32_t first = a->LockedRecord();
  EXPECT_NE(first, 0);
  // An append and a change of another record by the same cursor.
  Append(*a, Row{4, "r4", 4, "c4"});
  EXPECT_EQ(a->LockedRecord(), first);
  EXPECT_TRUE(a->Table()->IsCursorLocked(first));
  ASSERT_TRUE(Seek(*a, 2));
  std::vector<std::uint8_t> two(a->RecordBufferSize());
  ASSERT_EQ(a->GetCurrentRecord(two.data(), false), 0);
  std::vector<std::uint8_t> nb = RowBuffer(*a, Row{2, "two", 2, "c2"});
  a->ModifyRecord(nb.data(), true, true);
  EXPECT_EQ(a->LockedRecord(), first);
  ASSERT_TRUE(Seek(*b, 1));
  EXPECT_EQ(EngineCodeOf([&] { b->GetCurrentRecord(bb.data(), false), b->GetCurrentRecord(bb.data(), true); }),
            KORVAX_RECLOCKFAILED);
  // A new edit of a gives record 1 up.
  ASSERT_TRUE(Seek(*a, 3));
  ASSERT_TRUE(Edit(*a, ba));
  EXPECT_NE(a->LockedRecord(), first);
  ASSERT_TRUE(Edit(*b, bb));
  b->CancelRecord();
  // Closing a gives record 3 up.
  const std::int32_t third = a->LockedRecord();
  a->Close();
  EXPECT_FALSE(b->Table()->IsCursorLocked(third));
  ASSERT_TRUE(Seek(*b, 3));
  ASSERT_TRUE(Edit(*b, bb));
  b->CancelRecord();
}

struct PasswordGiver {
  TDataSession* session;
  int calls = 0;
  static bool Give(void* self, TDataCursor&) {
    auto* g = static_cast<PasswordGiver*>(self);
    ++g->calls;
    g->session->AddPassword("secret");
    return true;
  }
};

TEST_F(CursorRecordsTest, HeaderInformationOfOpenAndClosedTables) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    const std::string name = encrypted ? "E" : "P";
    TTableDefinition def = WideTableDefinition(false);
    def.Header.Description = "Annual figures";
    def.Header.Encrypted = encrypted;
    def.Header.Password = encrypted ? "secret" : "";
    TDataTable* t = nullptr;
    ASSERT_EQ(dir->CreateTable(name, t, false, false, def), 0);
    t->FlushChanges(false, true, true, true, false);
    ASSERT_EQ(dir->CloseTable(t, false, false, false), 0);
    session->RemoveAllPasswords();
    TDataCursor c(*dir);
    c.SetTableName(name);
    if (encrypted) {
      EXPECT_EQ(EngineCodeOf([&] { c.GetDescription(); }), KORVAX_NOTSUFFTABLERIGHTS);
    }
    PasswordGiver giver{session.get()};
    c.SetPasswordCallback(&PasswordGiver::Give, &giver);
    EXPECT_EQ(c.GetDescription(), "Annual figures");
    EXPECT_EQ(c.IsEncrypted(), encrypted);
    EXPECT_EQ(c.GetTablePassword(), encrypted ? "secret" : "");
    EXPECT_EQ(giver.calls, encrypted ? 1 : 0);
    c.Open();
    EXPECT_EQ(c.GetDescription(), "Annual figures");
    EXPECT_EQ(c.IsEncrypted(), encrypted);
    EXPECT_EQ(c.GetTablePassword(), encrypted ? "secret" : "");
  }
}

TEST_F(CursorRecordsTest, BookmarksAndOtherCursors) {
  MakeWideTable("W");
  auto c = Open("W");
  for (int i = 1; i <= 5; ++i) Append(*c, Row{i * 10, "n" + std::to_string(6 - i), i, "c" + std::to_string(i)});
  c->SetIndexNumber(kNaturalOrder);
  struct Case {
    std::int32_t mark;
    std::int32_t from;
    std::int32_t lands;
  };
  for (const Case& k : {Case{-3, 3, 1}, Case{99, 2, 5}, Case{0, 4, 4}, Case{2, 5, 2}}) {
    c->SetToRecNo(k.from);
    std::vector<std::uint8_t> mark(4);
    std::memcpy(mark.data(), &k.mark, 4);
    c->SetToBookmark(mark, false, false);
    EXPECT_EQ(c->GetCurrentRecordNumber(), k.lands) << k.mark;
  }
  // Index order: the bookmark is the key; comparisons follow the index.
  c->SetIndexName("ByName");
  c->First();
  std::vector<std::uint8_t> b(c->RecordBufferSize());
  ASSERT_EQ(c->GetNextRecord(b.data()), 0);
  const std::vector<std::uint8_t> low = c->GetBookmark();
  ASSERT_EQ(c->GetNextRecord(b.data()), 0);
  const std::vector<std::uint8_t> high = c->GetBookmark();
  EXPECT_EQ(c->CompareBookmarks(low, high), -1);
  EXPECT_EQ(c->CompareBookmarks(high, low), 1);
  EXPECT_EQ(c->CompareBookmarks(high, high), 0);
  EXPECT_TRUE(c->SetToBookmark(low, false, false));
  EXPECT_EQ(RowOf(*c, c->CurrentRecord()).name, "n1");

  // Another cursor's record, and one the index no longer holds.
  auto other = Open("W");
  ASSERT_TRUE(Seek(*other, 30));
  EXPECT_EQ(c->SetToCursor(*other), 0);
  EXPECT_EQ(RowOf(*c, c->CurrentRecord()).id, 30);
  std::vector<std::uint8_t> ob(other->RecordBufferSize());
  ASSERT_EQ(other->GetCurrentRecord(ob.data(), false), 0);
  auto third = Open("W");
  ASSERT_TRUE(Seek(*third, 30));
  std::vector<std::uint8_t> tb;
  ASSERT_TRUE(Edit(*third, tb));
  std::vector<std::uint8_t> renamed = RowBuffer(*third, Row{30, "zz", 3, "c3"});
  third->ModifyRecord(renamed.data(), true, true);
  EXPECT_EQ(c->SetToCursor(*other), KORVAX_RECNOTFOUND);
}

// A bookmark copied into a record buffer's room is GetBookmark's bytes, cut
// to the room or zero-filled beyond them, in both orders.
TEST_F(CursorRecordsTest, BookmarkCopiesMatchTheBookmark) {
  MakeWideTable("W");
  auto c = Open("W");
  for (int i = 1; i <= 3; ++i) Append(*c, Row{i * 10, "n" + std::to_string(4 - i), i, "c" + std::to_string(i)});
  for (const char* index : {"", "ByName"}) {
    if (*index == 0)
      c->SetIndexNumber(kNaturalOrder);
    else
      c->SetIndexName(index);
    c->First();
    std::vector<std::uint8_t> b(c->RecordBufferSize());
    ASSERT_EQ(c->GetNextRecord(b.data()), 0);
    ASSERT_EQ(c->GetNextRecord(b.data()), 0);
    const std::vector<std::uint8_t> mark = c->GetBookmark();
    ASSERT_FALSE(mark.empty()) << index;
    for (const std::size_t room : {mark.size(), mark.size() + 7, std::size_t{3}, std::size_t{0}}) {
      std::vector<std::uint8_t> copy(room + 2, 0xCD);
      c->CopyBookmarkTo(copy.data() + 1, room);
      std::vector<std::uint8_t> expected(room + 2, 0);
      expected.front() = expected.back() = 0xCD;
      std::copy_n(mark.begin(), std::min(room, mark.size()), expected.begin() + 1);
      EXPECT_EQ(copy, expected) << index << ", room " << room;
    }
  }
}

}  // namespace
}  // namespace korvax::testing
