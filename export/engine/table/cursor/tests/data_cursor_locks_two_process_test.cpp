// Two processes editing one record: under the pessimistic protocol the
// second meets the record lock (after its retries), under the optimistic one
// the later post is refused with the changed-record error and never
// overwrites the first.  With strict change detection on and off.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "records_test_support.h"

namespace korvax::testing {
namespace {

constexpr std::uint8_t kOptimistic = 1;

struct LockSetup {
  bool optimistic;
  bool strict;
};

class CursorLocksTwoProcessTest : public RecordsTest, public ::testing::WithParamInterface<LockSetup> {
 protected:
  static void Configure(TDataSession& s, const LockSetup& p) {
    s.SetLockProtocol(p.optimistic ? kOptimistic : 0);
    s.SetStrictChangeDetection(p.strict);
    s.SetLockRetryCount(2);
    s.SetLockWaitTime(5);
  }
};

// The child's answers: 'L' record in use, 'C' record changed, 'k' done, 'f'
// anything else.
char Answer(const std::function<void()>& step) {
  int code = 0;
  try {
    code = EngineCodeOf(step);
  } catch (const std::exception&) {
    return 'f';
  }
  return code == 0 ? 'k' : code == KORVAX_RECLOCKFAILED ? 'L' : code == KORVAX_KEYORRECDELETED ? 'C' : 'f';
}

TEST_P(CursorLocksTwoProcessTest, OneRecordEditedFromTwoProcesses) {
  const LockSetup p = GetParam();
  MakeWideTable("W");
  {
    auto c = Open("W");
    Append(*c, Row{1, "start", 1, "a"});
    Append(*c, Row{2, "other", 2, "b"});
  }
  const std::string folder = dir_;
  Peer child([&](Peer& peer) {
    TDataSession s(false);
    Configure(s, p);
    TDataDirectory* d = s.OpenDataDirectory("Child", folder, false);
    auto c = std::make_unique<TDataCursor>(*d);
    c->SetTableName("W");
    c->Open();
    std::vector<std::uint8_t> b;
    if (peer.Wait() != 'e') _exit(5);
    // The parent is editing record 1.
    peer.Signal(Answer([&] {
      if (!Seek(*c, 1) || !Edit(*c, b)) throw std::runtime_error("no edit");
      std::vector<std::uint8_t> nb = RowBuffer(*c, Row{1, "child", 1, "a"});
      c->ModifyRecord(nb.data(), true, true);
    }));
    // Record 2 is free for the child all along.
    peer.Signal(Answer([&] {
      if (!Seek(*c, 2) || !Edit(*c, b)) throw std::runtime_error("no edit");
      std::vector<std::uint8_t> nb = RowBuffer(*c, Row{2, "child2", 2, "b"});
      c->ModifyRecord(nb.data(), true, true);
    }));
    if (peer.Wait() != 'a') _exit(6);
    // After the parent's post.  With strict change detection the edit
    // starts from the parent's record and posts; without, it may start from
    // the image cached before, and is then refused (at the lock, or at the
    // post), never posted over the parent's change.
    peer.Signal(Answer([&] {
      if (!Seek(*c, 1) || !Edit(*c, b)) throw std::runtime_error("no edit");
      if (RowOf(*c, b.data()).name != "parent") {
        std::vector<std::uint8_t> nb = RowBuffer(*c, Row{1, "stale", 1, "a"});
        c->ModifyRecord(nb.data(), true, true);
        throw std::runtime_error("posted over a change");
      }
      std::vector<std::uint8_t> nb = RowBuffer(*c, Row{1, "child3", 1, "a"});
      c->ModifyRecord(nb.data(), true, true);
    }));
    // Once refreshed, the edit goes through.
    peer.Signal(Answer([&] {
      c->CancelRecord();
      c->Refresh();
      if (!Seek(*c, 1) || !Edit(*c, b)) throw std::runtime_error("no edit");
      const std::string seen = RowOf(*c, b.data()).name;
      if (seen != "parent" && seen != "child3") throw std::runtime_error("stale after refresh");
      std::vector<std::uint8_t> nb = RowBuffer(*c, Row{1, "child4", 1, "a"});
      c->ModifyRecord(nb.data(), true, true);
    }));
    peer.Wait();
  });

  Configure(*session, p);
  auto c = Open("W");
  std::vector<std::uint8_t> b;
  ASSERT_TRUE(Seek(*c, 1));
  ASSERT_TRUE(Edit(*c, b));
  child.Signal('e');
  // Pessimistic: the child cannot lock record 1; optimistic: its post goes
  // through and the parent's later one is refused.
  EXPECT_EQ(child.Wait(), p.optimistic ? 'k' : 'L');
  EXPECT_EQ(child.Wait(), 'k');
  std::vector<std::uint8_t> mine = RowBuffer(*c, Row{1, "parent", 1, "a"});
  if (p.optimistic) {
    EXPECT_EQ(EngineCodeOf([&] { c->ModifyRecord(mine.data(), true, true); }), KORVAX_KEYORRECDELETED);
    EXPECT_EQ(EngineCodeOf([&] { c->ModifyRecord(mine.data(), true, true); }), KORVAX_KEYORRECDELETED);
    ASSERT_EQ(c->GetCurrentRecord(b.data(), false), 0);
    EXPECT_EQ(RowOf(*c, b.data()).name, "child");
    c->CancelRecord();
    ASSERT_TRUE(Edit(*c, b));
    mine = RowBuffer(*c, Row{1, "parent", 1, "a"});
  }
  EXPECT_EQ(EngineCodeOf([&] { c->ModifyRecord(mine.data(), true, true); }), 0);
  child.Signal('a');
  EXPECT_EQ(child.Wait(), p.strict ? 'k' : 'C');
  EXPECT_EQ(child.Wait(), 'k');
  child.Signal('x');
  EXPECT_EQ(child.Join(), 0);
  c->Refresh();
  EXPECT_EQ(ReadAll(*c), (std::vector<Row>{Row{1, "child4", 1, "a"}, Row{2, "child2", 2, "b"}}));
}

INSTANTIATE_TEST_SUITE_P(Protocols, CursorLocksTwoProcessTest,
                         ::testing::Values(LockSetup{false, false}, LockSetup{false, true}, LockSetup{true, false},
                                           LockSetup{true, true}),
                         [](const ::testing::TestParamInfo<LockSetup>& i) {
                           return std::string(i.param.optimistic ? "Optimistic" : "Pessimistic") +
                                  (i.param.strict ? "Strict" : "Lazy");
                         });

}  // namespace
}  // namespace korvax::testing
