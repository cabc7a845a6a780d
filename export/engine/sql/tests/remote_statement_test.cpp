// Remote statements against the scripted protocol server: request framing,
// prepare, execute, parameters, call-backs, close, and what happens after a
// lost connection.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "engine/sql/sql_engine_services.h"
#include "engine/table/remote_protocol.h"
#include "engine/table/tests/protocol_test_server.h"
#include "sql_test_support.h"

namespace korvax::sql::testing {
namespace {

using korvax::testing::AsU32;
using korvax::testing::I64;
using korvax::testing::ProtocolTestServer;
using korvax::testing::RecordedRequest;
using korvax::testing::ServerConnection;
using korvax::testing::U16;
using korvax::testing::U32;
using korvax::testing::U8;

std::string F64(double v) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &v, 8);
  return s;
}

struct FakeCursor {
  std::string directory;
  std::uint32_t handle = 0;
  std::string table;
  bool tableInfo = false;
  bool preparedLocally = false;
  std::uint32_t state = 0;
};

// Reads the cursor items the way a table-engine cursor would: handle (4),
// table name, open flags (1), [table info], and for the state one u32.
class FakeTableServices : public TTableServices {
 public:
  explicit FakeTableServices(TDataSession& session) : session_(session) {}
  bool InTransaction(const TDataDirectory&) override { return inTransaction; }
  void StartTransaction(TDataDirectory&, bool localOnly) override {
    log.push_back(localOnly ? "start local" : "start");
    inTransaction = true;
  }
  void Commit(TDataDirectory&, bool end, bool flush, bool localOnly) override {
    log.push_back(std::string("commit") + (end ? " end" : "") + (flush ? " flush" : "") +
                  (localOnly ? " local" : ""));
    inTransaction = false;
  }
  void Rollback(TDataDirectory&, bool localOnly) override {
    log.push_back(localOnly ? "rollback local" : "rollback");
    inTransaction = false;
  }
  TDataCursor* OpenRemoteResultCursor(TDataDirectory& directory, bool readTableInfo,
                                      bool prepareFieldDefs) override {
    auto* c = new FakeCursor;
    c->directory = directory.DatabaseName();
    session_.ReadReplyData(&c->handle, 4);
    c->table = session_.ReadReplyString();
    std::uint8_t flags = 0;
    session_.ReadReplyData(&flags, 1);
    if (readTableInfo) {
      c->tableInfo = session_.ReadReplyString() == "table info";
    }
    c->preparedLocally = prepareFieldDefs;
    ++open;
    return reinterpret_cast<TDataCursor*>(c);
  }
  void ReadCursorState(TDataCursor& cursor) override {
    session_.ReadReplyData(&reinterpret_cast<FakeCursor&>(cursor).state, 4);
  }
  void FreeCursor(TDataCursor*& cursor) noexcept override {
    delete reinterpret_cast<FakeCursor*>(cursor);
    cursor = nullptr;
    --open;
  }

  bool inTransaction = false;
  int open = 0;
  std::vector<std::string> log;

 private:
  TDataSession& session_;
};

const FakeCursor& AsFake(TDataCursor* c) { return *reinterpret_cast<FakeCursor*>(c); }

class RemoteStatementTest : public ::testing::Test {
 protected:
  RemoteStatementTest() : session(false), services(session) {
    SetTableServices(&services);
    session.SetRemotePort(server.Port());
    session.SetRemote(true);
    session.SetReplyTimeoutMilliseconds(2000);
    server.On(REQUEST_OPENDATADIR, [](ServerConnection& c, const RecordedRequest&) {
      c.Reply(0, {U32(70)});
    });
    server.On(REQUEST_CREATESTMT, [this](ServerConnection& c, const RecordedRequest&) {
      c.Reply(0, {U32(500 + creates++)});
    });
  }
  ~RemoteStatementTest() override { SetTableServices(nullptr); }

  void Connect() {
    session.SetRemoteUser("u");
    session.SetRemotePassword("p");
    session.Connect();
    session.Login();
    directory = session.OpenDataDirectory("Sales", "", false);
  }

  // The prepare reply of a live SELECT * on Data at a current server.
  void AnswerPrepareAsLiveStarSelect() {
    server.On(REQUEST_PREPARESTMT, [](ServerConnection& c, const RecordedRequest&) {
      c.Reply(0, {U8(skSelect), U8(1), U8(1), U8(1), "Sales", U32(900), "Data", U8(1)});
    });
  }

  std::vector<RecordedRequest> With(std::uint16_t code) {
    std::vector<RecordedRequest> out;
    for (const auto& r : server.Requests())
      if (r.code == code) out.push_back(r);
    return out;
  }
  std::vector<std::uint16_t> StatementCodes() {
    std::vector<std::uint16_t> out;
    for (std::uint16_t c : server.RequestCodes())
      if ((c >= 75 && c <= 80) || c == REQUEST_RECONNECT) out.push_back(c);
    return out;
  }

  ProtocolTestServer server;
  TDataSession session;
  FakeTableServices services;
  TDataDirectory* directory = nullptr;
  std::atomic<int> creates{0};
};

TEST_F(RemoteStatementTest, PrepareExecuteAndFreeFrameTheirItems) {
  Connect();
  AnswerPrepareAsLiveStarSelect();
  server.On(REQUEST_EXECUTESTMT, [](ServerConnection& c, const RecordedRequest&) {
    c.Reply(0, {F64(0.5), U32(12), U32(33)});
  });
  const std::string memo = "remark";
  {
    TQueryStatement st(directory);
    EXPECT_EQ(st.RemoteHandle, 500u);
    EXPECT_EQ(st.Parser, nullptr);
    st.RequestLive = true;
    st.SetMaxRowCount(-1);
    st.Prepare("Select * From Data");
    EXPECT_EQ(st.StatementKind, skSelect);
    EXPECT_TRUE(st.LiveResult);
    EXPECT_TRUE(st.ResultIsSourceCursor);
    EXPECT_TRUE(st.SelectStarOnly);
    EXPECT_EQ(st.RemoteResultName, "Sales");
    ASSERT_NE(st.RemoteResultCursor, nullptr);
    EXPECT_EQ(AsFake(st.RemoteResultCursor).table, "Data");
    EXPECT_TRUE(AsFake(st.RemoteResultCursor).preparedLocally);

    // One integer and one memo parameter.
    std::vector<std::uint8_t> values(1 + 4 + 1 + kBlobParameterAreaSize);
    const std::int32_t seven = 7;
    const std::uint32_t length = static_cast<std::uint32_t>(memo.size());
    const char* address = memo.data();
    values[0] = 1;
    std::memcpy(&values[1], &seven, 4);
    values[5] = 1;
    std::memcpy(&values[6], &length, 4);
    std::memcpy(&values[10], &address, sizeof address);
    TQueryParamDesc d[2] = {ZeroFieldDefinition(), ZeroFieldDefinition()};
    d[0].FieldNo = 1;
    d[0].DataType = ftInteger;
    d[0].PhysicalSize = 4;
    d[1].FieldNo = 2;
    d[1].DataType = ftBlob;
    d[1].SubType = fstMemo;
    d[1].PhysicalSize = kBlobParameterAreaSize;
    d[1].Offset = 5;
    TDataCursor* result = nullptr;
    st.Execute(result, 2, true, values.data(), values.size(), d);
    EXPECT_EQ(result, st.RemoteResultCursor);
    EXPECT_EQ(AsFake(result).state, 33u);
    EXPECT_DOUBLE_EQ(st.ExecutionTime, 0.5);
    EXPECT_EQ(st.RowsAffected, 12);

    const auto create = With(REQUEST_CREATESTMT);
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0].values, (std::vector<std::string>{U32(70)}));
    const auto prepare = With(REQUEST_PREPARESTMT);
    ASSERT_EQ(prepare.size(), 1u);
    EXPECT_EQ(prepare[0].values, (std::vector<std::string>{U32(500), U32(18), "Select * From Data",
                                                           U8(1), U32(0xFFFFFFFF)}));
    const auto execute = With(REQUEST_EXECUTESTMT);
    ASSERT_EQ(execute.size(), 1u);
    const auto& v = execute[0].values;
    ASSERT_EQ(v.size(), 8u);
    EXPECT_EQ(v[0], U32(500));
    EXPECT_EQ(v[1], U16(2));
    EXPECT_EQ(v[2].size(), 768u);
    EXPECT_EQ(v[2].substr(84, 1), U8(ftInteger));
    EXPECT_EQ(v[3].substr(90, 2), U16(5));
    EXPECT_EQ(v[4], std::string("\x01\x07\x00\x00\x00", 5));
    // The blob entry goes with its length and without its address.
    EXPECT_EQ(v[5], std::string("\x01", 1) + U32(length) + std::string(sizeof address, '\0'));
    EXPECT_EQ(v[6], memo);
    EXPECT_EQ(v[7], U8(1));
    EXPECT_TRUE(With(REQUEST_SETSTMTPARAMS).empty());  // the parameters travel with request 79
  }
  const auto free = With(REQUEST_FREESTMT);
  ASSERT_EQ(free.size(), 1u);
  EXPECT_EQ(free[0].values, (std::vector<std::string>{U32(500)}));
  EXPECT_EQ(services.open, 0);
  EXPECT_TRUE(session.Directories().size() == 1);  // the result's directory is released
}

TEST_F(RemoteStatementTest, OlderServerGetsParametersFirstAndOpensTheResultAfterExecute) {
  server.SetServerVersion(30500);
  Connect();
  server.On(REQUEST_PREPARESTMT, [](ServerConnection& c, const RecordedRequest&) {
    c.Reply(0, {U8(skSelect), U8(1), U8(0)});  // no select-star item before 3.06
  });
  server.On(REQUEST_EXECUTESTMT, [](ServerConnection& c, const RecordedRequest&) {
    c.Reply(0, {F64(1), U32(3), U32(901), "Result", U8(0), "table info"});
  });
  TQueryStatement st(directory);
  st.Prepare("SELECT a FROM t");
  EXPECT_FALSE(st.SelectStarOnly);
  EXPECT_EQ(st.RemoteResultCursor, nullptr);
  TDataCursor* result = nullptr;
  st.Execute(result, 0, false, nullptr, 0, nullptr);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(AsFake(result).directory, "Remote_Query");
  EXPECT_EQ(AsFake(result).table, "Result");
  EXPECT_TRUE(AsFake(result).tableInfo);
  const auto params = With(REQUEST_SETSTMTPARAMS);
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0].values, (std::vector<std::string>{U32(500), U16(0)}));
  EXPECT_EQ(With(REQUEST_EXECUTESTMT)[0].values, (std::vector<std::string>{U32(500), U8(0)}));
}

struct ResultCase {
  std::int64_t version;
  bool live, star;
  const char* directory;  // the result's directory
  bool tableInfo, preparedLocally;
};

TEST(RemoteResultTest, ResultCursorIsReadAsTheServerVersionAndResultKindSay) {
  const ResultCase cases[] = {
      {31200, true, true, "LiveDB", false, true},
      {31200, true, false, "LiveDB", true, false},
      {31200, false, false, "Remote_Query", false, false},
      {30600, true, false, "LiveDB", true, false},
      {30600, false, true, "Remote_Query", false, false},
      {30500, true, true, "Remote_Query", true, false},  // no star item before 3.06
      {30500, false, false, "Remote_Query", false, false},
  };
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + (c.live ? " live" : " canned") + (c.star ? " star" : ""));
    ProtocolTestServer server;
    server.SetServerVersion(c.version);
    TDataSession session(false);
    FakeTableServices services(session);
    SetTableServices(&services);
    session.SetRemotePort(server.Port());
    session.SetRemote(true);
    session.SetReplyTimeoutMilliseconds(2000);
    const auto resultItems = [c] {
      std::vector<std::string> v;
      if (c.version >= 30600 && c.live) v.push_back("LiveDB");
      for (const std::string& item : {U32(900), std::string("Data"), U8(1)}) v.push_back(item);
      if (c.tableInfo) v.push_back("table info");
      return v;
    };
    const bool atPrepare = c.version >= 30900;
    server.On(REQUEST_OPENDATADIR, [](ServerConnection& x, const RecordedRequest&) {
      x.Reply(0, {U32(70)});
    });
    server.On(REQUEST_CREATESTMT, [](ServerConnection& x, const RecordedRequest&) {
      x.Reply(0, {U32(500)});
    });
    server.On(REQUEST_PREPARESTMT, [&](ServerConnection& x, const RecordedRequest&) {
      std::vector<std::string> v = {U8(skSelect), U8(c.live), U8(c.live)};
      if (c.version >= 30600) v.push_back(U8(c.star));
      if (atPrepare)
        for (const std::string& item : resultItems()) v.push_back(item);
      x.Reply(0, v);
    });
    server.On(REQUEST_EXECUTESTMT, [&](ServerConnection& x, const RecordedRequest&) {
      std::vector<std::string> v = {F64(0), U32(9)};
      if (atPrepare) {
        v.push_back(U32(44));
      } else {
        for (const std::string& item : resultItems()) v.push_back(item);
      }
      x.Reply(0, v);
    });
    session.Connect();
    TDataDirectory* directory = session.OpenDataDirectory("Sales", "", false);
    {
      TQueryStatement st(directory);
      st.Prepare("SELECT * FROM Data");
      EXPECT_EQ(st.RemoteResultCursor != nullptr, atPrepare);
      TDataCursor* result = nullptr;
      st.Execute(result, 0, false, nullptr, 0, nullptr);
      ASSERT_NE(result, nullptr);
      const FakeCursor& cursor = AsFake(result);
      EXPECT_EQ(cursor.directory, c.directory);
      EXPECT_EQ(cursor.handle, 900u);
      EXPECT_EQ(cursor.table, "Data");
      EXPECT_EQ(cursor.tableInfo, c.tableInfo);
      EXPECT_EQ(cursor.preparedLocally, c.preparedLocally);
      EXPECT_EQ(cursor.state, atPrepare ? 44u : 0u);
      EXPECT_EQ(st.RowsAffected, 9);
    }
    EXPECT_EQ(services.open, 0);
    SetTableServices(nullptr);
  }
}

TEST_F(RemoteStatementTest, ServerCallbacksAreAnsweredInsideTheRequest) {
  Connect();
  struct Answers {
    std::mutex m;
    std::vector<std::string> responses;
  } answers;
  server.On(REQUEST_PREPARESTMT, [](ServerConnection& c, const RecordedRequest&) {
    c.Reply(0, {U8(skInsert), U8(0), U8(0), U8(0)});
  });
  server.On(REQUEST_EXECUTESTMT, [&answers](ServerConnection& c, const RecordedRequest&) {
    RecordedRequest r;
    c.Reply(KORVAX_REMOTECALLBACK, {U16(11), U32(500)});  // password wanted
    if (c.ReadRequest(r)) {
      std::lock_guard<std::mutex> lock(answers.m);
      answers.responses.push_back(U16(r.code) + r.values.at(0));
    }
    c.Reply(KORVAX_REMOTECALLBACK, {U16(12), U32(500), U16(40), U8(0)});  // progress
    if (c.ReadRequest(r)) {
      std::lock_guard<std::mutex> lock(answers.m);
      answers.responses.push_back(U16(r.code) + r.values.at(0));
    }
    c.Reply(KORVAX_REMOTECALLBACK, {U16(14), U32(500), U16(9)});
    // A further statement of the text starts a transaction.
    c.Reply(KORVAX_REMOTECALLBACK, {U16(13), U32(500), U8(skStartTransaction), U8(0), U8(0), U8(0)});
    c.Reply(0, {F64(0), U32(4)});
  });
  struct Calls {
    int passwords = 0;
    std::vector<int> percents;
  } calls;
  TQueryStatement st(directory);
  st.SetSessionCallback(&calls, [](void* ud, TQueryStatement*) {
    ++static_cast<Calls*>(ud)->passwords;
    return true;
  });
  st.SetProgressCallback(&calls, [](void* ud, TQueryStatement*, int percent, bool& abort) {
    static_cast<Calls*>(ud)->percents.push_back(percent);
    abort = true;
  });
  st.Prepare("INSERT INTO t VALUES (1); START TRANSACTION");
  TDataCursor* result = nullptr;
  st.Execute(result, 0, false, nullptr, 0, nullptr);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(st.RowsAffected, 4);
  EXPECT_EQ(calls.passwords, 1);
  EXPECT_EQ(calls.percents, (std::vector<int>{40}));
  EXPECT_EQ(answers.responses, (std::vector<std::string>{U16(REQUEST_CALLBACKRESPONSE) + U8(1),
                                                         U16(REQUEST_CALLBACKRESPONSE) + U8(1)}));
  EXPECT_EQ(st.StatementKind, skStartTransaction);
  EXPECT_EQ(services.log, (std::vector<std::string>{"start local"}));
}

TEST_F(RemoteStatementTest, FurtherSelectOfTheTextReopensTheRemoteResult) {
  Connect();
  server.On(REQUEST_PREPARESTMT, [](ServerConnection& c, const RecordedRequest&) {
    c.Reply(0, {U8(skDelete), U8(0), U8(0), U8(0)});
  });
  server.On(REQUEST_EXECUTESTMT, [](ServerConnection& c, const RecordedRequest&) {
    c.Reply(KORVAX_REMOTECALLBACK, {U16(13), U32(500), U8(skSelect), U8(0), U8(0), U8(0),
                                    U32(902), "Second", U8(0)});
    c.Reply(0, {F64(0), U32(6), U32(77)});
  });
  TQueryStatement st(directory);
  st.Prepare("DELETE FROM t; SELECT a FROM u");
  EXPECT_EQ(st.RemoteResultCursor, nullptr);
  TDataCursor* result = nullptr;
  st.Execute(result, 0, false, nullptr, 0, nullptr);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(AsFake(result).table, "Second");
  EXPECT_EQ(AsFake(result).directory, "Remote_Query");
  EXPECT_EQ(AsFake(result).state, 77u);
  EXPECT_EQ(st.StatementKind, skSelect);
}

TEST_F(RemoteStatementTest, CallbackForAnotherStatementIsRefused) {
  Connect();
  server.On(REQUEST_PREPARESTMT, [](ServerConnection& c, const RecordedRequest&) {
    c.Reply(KORVAX_REMOTECALLBACK, {U16(11), U32(999)});
  });
  TQueryStatement st(directory);
  const auto e = korvax::testing::CatchEngineError([&] { st.Prepare("COMMIT"); });
  EXPECT_EQ(e.code, KORVAX_REMOTECALLBACKERR);
}

TEST_F(RemoteStatementTest, ErrorRepliesAreRaisedAndTransactionsMirroredLocally) {
  Connect();
  server.On(REQUEST_PREPARESTMT, [](ServerConnection& c, const RecordedRequest& r) {
    if (r.values.at(2) == "bad") {
      c.ReplyError(KORVAX_SQLPARSE, "u", "Sales", "", "", "", "SELECT keyword expected");
    } else {
      c.Reply(0, {U8(r.values.at(2) == "COMMIT" ? skCommit : skRollback), U8(0), U8(0), U8(0)});
    }
  });
  server.On(REQUEST_EXECUTESTMT, [](ServerConnection& c, const RecordedRequest&) {
    c.Reply(0, {F64(0), U32(0)});
  });
  {
    TQueryStatement st(directory);
    const auto e = korvax::testing::CatchEngineError([&] { st.Prepare("bad"); });
    EXPECT_EQ(e.code, KORVAX_SQLPARSE);
    EXPECT_EQ(e.extra, "SELECT keyword expected");
  }
  services.inTransaction = true;
  TDataCursor* result = nullptr;
  TQueryStatement commit(directory);
  commit.Prepare("COMMIT");
  commit.Execute(result, 0, false, nullptr, 0, nullptr);
  TQueryStatement rollback(directory);
  rollback.Prepare("ROLLBACK");
  rollback.Execute(result, 0, false, nullptr, 0, nullptr);  // not in one any more: nothing
  EXPECT_EQ(services.log, (std::vector<std::string>{"commit end local"}));
}

TEST_F(RemoteStatementTest, LostPrepareReplyIsRepeatedOnANewServerStatement) {
  Connect();
  std::atomic<int> prepares{0};
  server.On(REQUEST_PREPARESTMT, [&prepares](ServerConnection& c, const RecordedRequest&) {
    if (prepares++ == 0) {
      c.Drop();
      return;
    }
    c.Reply(0, {U8(skDelete), U8(0), U8(0), U8(0)});
  });
  TQueryStatement st(directory);
  st.Prepare("DELETE FROM t");
  EXPECT_EQ(st.StatementKind, skDelete);
  EXPECT_EQ(st.RemoteHandle, 501u);
  EXPECT_EQ(StatementCodes(),
            (std::vector<std::uint16_t>{REQUEST_CREATESTMT, REQUEST_PREPARESTMT, REQUEST_RECONNECT,
                                        REQUEST_CREATESTMT, REQUEST_PREPARESTMT}));
  EXPECT_EQ(With(REQUEST_PREPARESTMT)[1].values.at(0), U32(501));
}

TEST_F(RemoteStatementTest, LostExecuteReplyIsNotRepeatedAndTheNextRequestStartsAFreshStatement) {
  Connect();
  std::atomic<int> executes{0};
  server.On(REQUEST_PREPARESTMT, [](ServerConnection& c, const RecordedRequest&) {
    c.Reply(0, {U8(skDelete), U8(0), U8(0), U8(0)});
  });
  server.On(REQUEST_EXECUTESTMT, [&executes](ServerConnection& c, const RecordedRequest&) {
    if (executes++ == 0) {
      c.Drop();  // the server may have deleted the rows: the client must not run it again
      return;
    }
    c.Reply(0, {F64(0), U32(2)});
  });
  TQueryStatement st(directory);
  st.Prepare("DELETE FROM t");
  TDataCursor* result = nullptr;
  const auto e = korvax::testing::CatchEngineError(
      [&] { st.Execute(result, 0, false, nullptr, 0, nullptr); });
  EXPECT_EQ(e.code, KORVAX_REMOTECOMMLOST);
  EXPECT_EQ(executes.load(), 1);
  // Asked again, the statement reconnects, creates and prepares its server
  // statement anew and executes once.
  st.Execute(result, 0, false, nullptr, 0, nullptr);
  EXPECT_EQ(st.RowsAffected, 2);
  EXPECT_EQ(StatementCodes(),
            (std::vector<std::uint16_t>{REQUEST_CREATESTMT, REQUEST_PREPARESTMT, REQUEST_EXECUTESTMT,
                                        REQUEST_RECONNECT, REQUEST_CREATESTMT, REQUEST_PREPARESTMT,
                                        REQUEST_EXECUTESTMT}));
  EXPECT_EQ(With(REQUEST_EXECUTESTMT)[1].values.at(0), U32(501));
}

TEST_F(RemoteStatementTest, LostParameterReplyIsRepeatedOnceAndASecondLossReachesTheCaller) {
  server.SetServerVersion(30500);
  Connect();
  std::atomic<int> params{0};
  std::atomic<int> dropsLeft{1};
  server.On(REQUEST_PREPARESTMT, [](ServerConnection& c, const RecordedRequest&) {
    c.Reply(0, {U8(skUpdate), U8(0), U8(0)});
  });
  server.On(REQUEST_SETSTMTPARAMS, [&](ServerConnection& c, const RecordedRequest&) {
    ++params;
    if (dropsLeft-- > 0) {
      c.Drop();
      return;
    }
    c.Reply(0);
  });
  server.On(REQUEST_EXECUTESTMT, [](ServerConnection& c, const RecordedRequest&) {
    c.Reply(0, {F64(0), U32(1)});
  });
  TQueryStatement st(directory);
  st.Prepare("UPDATE t SET a = 1");
  TDataCursor* result = nullptr;
  st.Execute(result, 0, false, nullptr, 0, nullptr);
  EXPECT_EQ(params.load(), 2);
  EXPECT_EQ(st.RowsAffected, 1);
  EXPECT_EQ(StatementCodes(),
            (std::vector<std::uint16_t>{REQUEST_CREATESTMT, REQUEST_PREPARESTMT, REQUEST_SETSTMTPARAMS,
                                        REQUEST_RECONNECT, REQUEST_CREATESTMT, REQUEST_PREPARESTMT,
                                        REQUEST_SETSTMTPARAMS, REQUEST_EXECUTESTMT}));
  dropsLeft = 2;
  const auto e = korvax::testing::CatchEngineError(
      [&] { st.Execute(result, 0, false, nullptr, 0, nullptr); });
  EXPECT_EQ(e.code, KORVAX_REMOTECOMMLOST);
}

TEST_F(RemoteStatementTest, RemoteResultIsClosedEvenWhenFreeingTheServerStatementFails) {
  Connect();
  AnswerPrepareAsLiveStarSelect();
  server.On(REQUEST_FREESTMT, [](ServerConnection& c, const RecordedRequest&) {
    c.ReplyError(KORVAX_REMOTEINVREQUEST, "", "", "", "", "", "");
  });
  {
    TQueryStatement st(directory);
    st.Prepare("Select * From Data");
    EXPECT_EQ(services.open, 1);
  }
  EXPECT_EQ(services.open, 0);
  EXPECT_EQ(session.Directories().size(), 1u);
  // Also when the connection is gone for good.
  {
    TQueryStatement st(directory);
    st.Prepare("Select * From Data");
    server.On(REQUEST_FREESTMT, [](ServerConnection& c, const RecordedRequest&) { c.Drop(); });
    server.On(REQUEST_RECONNECT, [](ServerConnection& c, const RecordedRequest&) { c.Drop(); });
  }
  EXPECT_EQ(services.open, 0);
  EXPECT_EQ(With(REQUEST_FREESTMT).size(), 2u);
  EXPECT_TRUE(With(REQUEST_RECONNECT).empty());  // a lost free is not sent again
}

TEST_F(RemoteStatementTest, StatementOfALostConnectionIsNotFreedThroughANewOne) {
  Connect();
  AnswerPrepareAsLiveStarSelect();
  {
    TQueryStatement st(directory);
    st.Prepare("Select * From Data");
    session.Disconnect();
  }
  EXPECT_EQ(services.open, 0);
  EXPECT_TRUE(With(REQUEST_FREESTMT).empty());
  EXPECT_TRUE(With(REQUEST_RECONNECT).empty());
}

}  // namespace
}  // namespace korvax::sql::testing
