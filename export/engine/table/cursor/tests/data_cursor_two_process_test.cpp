// One process reads a table while another appends, modifies and deletes
// records, on a fixed schedule, with strict change detection on and off, in
// natural and in index order.
#include <gtest/gtest.h>

#include <set>

#include "cursor_test_support.h"

namespace korvax::testing {
namespace {

constexpr int kRecords = 1000;
constexpr int kReadBeforeChange = 100;

struct Schedule {
  bool strict;
  bool natural;
};

class CursorTwoProcessTest : public CursorTest, public ::testing::WithParamInterface<Schedule> {};

// The child: waits for the parent, then appends "n1", renames record 700,
// deletes records 800 and 900 and, with strict detection, also the
// reader's current record and the one after it.
void ChangeInChild(Peer& peer, const std::string& folder, bool strict) {
  TDataSession session(false);
  TDataDirectory* d = session.OpenDataDirectory("Child", folder, false);
  TDataCursor c(*d);
  c.SetTableName("Shared");
  c.SetSourceOpen(true);
  c.Open();
  TableWriter w(c);
  if (peer.Wait() != 'g') _exit(5);
  w.Append(SmallRecord(c.RecordBufferSize(), "n1", 1000000));
  w.Modify(700, SmallRecord(c.RecordBufferSize(), "m700", 7000));
  w.Delete(800);
  w.Delete(900);
  if (strict) {
    w.Delete(kReadBeforeChange);
    w.Delete(kReadBeforeChange + 1);
  }
  peer.Signal('d');
  peer.Wait();
}

TEST_P(CursorTwoProcessTest, ReaderFollowsAnotherProcessesChanges) {
  const Schedule s = GetParam();
  std::vector<std::pair<std::string, int>> rows;
  for (int i = 1; i <= kRecords; ++i) rows.emplace_back("p" + std::to_string(i), i * 10);
  MakeCursorTable("Shared", rows);
  const std::string folder = dir_;
  Peer child([&](Peer& p) { ChangeInChild(p, folder, s.strict); });

  session->SetStrictChangeDetection(s.strict);
  auto c = OpenCursor("Shared", s.natural);
  std::vector<std::uint8_t> b(c->RecordBufferSize());
  std::vector<std::string> seen;
  for (int i = 0; i < kReadBeforeChange; ++i) {
    ASSERT_EQ(c->GetNextRecord(b.data()), 0);
    seen.push_back(NameOf(b.data()));
  }
  child.Signal('g');
  ASSERT_EQ(child.Wait(), 'd');
  while (c->GetNextRecord(b.data()) == 0) seen.push_back(NameOf(b.data()));
  child.Signal('x');
  EXPECT_EQ(child.Join(), 0);

  std::vector<std::string> expected;
  for (int i = 1; i <= kRecords; ++i) {
    if (i == 800 || i == 900) continue;
    if (s.strict && i == kReadBeforeChange + 1) continue;
    expected.push_back(i == 700 ? "m700" : "p" + std::to_string(i));
  }
  expected.push_back("n1");
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
  EXPECT_EQ(c->GetRecordCount(), s.strict ? kRecords - 3 : kRecords - 1);
}

INSTANTIATE_TEST_SUITE_P(Schedules, CursorTwoProcessTest,
                         ::testing::Values(Schedule{false, true}, Schedule{false, false},
                                           Schedule{true, true}, Schedule{true, false}),
                         [](const ::testing::TestParamInfo<Schedule>& i) {
                           return std::string(i.param.strict ? "Strict" : "Lazy") +
                                  (i.param.natural ? "Natural" : "Indexed");
                         });

}  // namespace
}  // namespace korvax::testing
