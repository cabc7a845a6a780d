// A directory of a remote session: table existence and transactions are
// requests to the server, shared tables keep their record-lock bookkeeping
// without touching any file, and the no-request flag keeps requests back.
#include "engine/errors/korvax_engine_error.h"
#include "engine/table/session/data_directory.h"
#include "engine/table/session/data_session.h"
#include "engine/table/session/data_table.h"
#include "engine/table/session/remote_protocol.h"
#include "engine/table/session/tests/protocol_test_server.h"
#include "data_file_test_support.h"

namespace korvax::testing {
namespace {

// Each test gets a remote session wired to a scripted server in the same fixture. SetUp opens one
// directory through it, the tests then call directory and table methods, and both the results and
// the requests the server recorded are checked. Handlers installed with On decide the replies, so
// one has to be in place before the call that triggers its request.
class RemoteDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session.SetRemotePort(server.Port());
    session.SetRemote(true);
    session.SetReplyTimeoutMilliseconds(2000);
    // The reply hands out 0x0102 as the directory's handle. Later requests carry it as their first
    // value, which is how the tests tell that the handle was kept.
    server.On(REQUEST_OPENDATADIR,
              [](ServerConnection& c, const RecordedRequest&) { c.Reply(0, {U32(0x0102)}); });
    dir = session.OpenDataDirectory("Sales", "", false);
  }

  // Returns copies in the order recorded, so requests made after the call do not appear in the
  // result.
  std::vector<RecordedRequest> RequestsWithCode(std::uint16_t code) {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : server.Requests())
      if (r.code == code) out.push_back(r);
    return out;
  }

  // Declared before the session, so it is destroyed after it and still exists while the session
  // shuts down.
  ProtocolTestServer server;
  TDataSession session{false};
  TDataDirectory* dir = nullptr;
};

TEST_F(RemoteDirectoryTest, TableExistsAsksTheServer) {
  server.On(REQUEST_TABLEEXISTS, [](ServerConnection& c, const RecordedRequest& r) {
    c.Reply(0, {U8(r.values.size() == 3 && r.values[1] == "Orders" ? 1 : 0)});
  });
  EXPECT_TRUE(dir->TableExists("Orders", true));
  EXPECT_FALSE(dir->TableExists("Other", false));
  auto asked = RequestsWithCode(REQUEST_TABLEEXISTS);
  // Stops the test here if a request is missing, since the lines below index into the list.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].values, (std::vector<std::string>{U32(0x0102), "Orders", U8(1)}));
  EXPECT_EQ(asked[1].values[2], U8(0));
  // A temporary name is the first the server does not know.
  server.On(REQUEST_TABLEEXISTS, [](ServerConnection& c, const RecordedRequest& r) {
    c.Reply(0, {U8(r.values[1] == "420.DAT" ? 1 : 0)});
  });
  std::string name;
  // Only 420.DAT is reported as taken, so the search that starts from 42 moves on once and settles
  // on 421.DAT.
  EXPECT_EQ(dir->MakeTempTableName(false, name, 42), 0);
  EXPECT_EQ(name, "421.DAT");
}

TEST_F(RemoteDirectoryTest, TransactionsAreRequestsUnlessHeldBack) {
  dir->StartTransaction(false);
  EXPECT_TRUE(dir->InTransaction());
  dir->Commit(true, true, false);
  dir->StartTransaction(true);
  dir->Rollback(false);
  dir->StartTransaction(false);
  dir->Commit(false, false, true);
  dir->Rollback(true);
  // Of the three starts, the one passing true is held back, leaving two. Likewise one of two
  // commits and one of two rollbacks reach the server.
  EXPECT_EQ(RequestsWithCode(REQUEST_STARTTXN).size(), 2u);
  auto commits = RequestsWithCode(REQUEST_COMMITTXN);
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].values, (std::vector<std::string>{U32(0x0102), U8(1), U8(1)}));
  auto rollbacks = RequestsWithCode(REQUEST_ROLLBACKTXN);
  ASSERT_EQ(rollbacks.size(), 1u);
  EXPECT_EQ(rollbacks[0].values, (std::vector<std::string>{U32(0x0102)}));

  // A refusal of the server leaves no transaction behind.
  server.On(REQUEST_STARTTXN, [](ServerConnection& c, const RecordedRequest&) {
    c.ReplyError(KORVAX_LOCKTIMEOUT, "", "Sales", "Orders", "", "", "");
  });
  // The error code in the server's reply surfaces as an engine error in the caller.
  EXPECT_EQ(EngineCodeOf([&] { dir->StartTransaction(false); }), KORVAX_LOCKTIMEOUT);
  EXPECT_FALSE(dir->InTransaction());
}

TEST_F(RemoteDirectoryTest, RemoteTablesKeepLockBookkeepingOnly) {
  TDataTable* t = nullptr;
  ASSERT_EQ(dir->OpenTable("Orders", t, {}), 0);
  EXPECT_TRUE(t->IsOpen());
  EXPECT_TRUE(t->IsRemote());
  EXPECT_FALSE(t->LockRecord(5));  // no file is touched, no bracket needed
  EXPECT_TRUE(t->IsRecordLocked(5));
  t->UnlockRecord(5);
  EXPECT_FALSE(t->IsRecordLocked(5));
  // A refused lock would raise an engine error, so false is not a failure here.
  EXPECT_FALSE(t->WriteLockTable());
  EXPECT_FALSE(t->ReadLockTableForRead());
  ASSERT_EQ(dir->CloseTable(t, true, false, false), 0);
  EXPECT_TRUE(dir->Tables().empty());
}

}  // namespace
}  // namespace korvax::testing
