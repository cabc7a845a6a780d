// Remote statements against the scripted protocol server, through the table
// engine's own services: request framing, prepare, execute, parameters,
// call-backs, the result cursor read from the replies (live and canned, with
// computed columns, SELECT *), its rows read one by one, the transaction
// mirrored in the local directory, malformed results, close, and what
// happens after a lost connection.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "engine/library/block_buffer.h"
#include "engine/library/exp_stream.h"
#include "engine/library/expression_parser.h"
#include "engine/library/expression_types.h"
#include "engine/sql/sql_engine_services.h"
#include "engine/sql/table_services.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/session/remote_protocol.h"
#include "engine/table/remote/tests/remote_test_support.h"
#include "sql_test_support.h"

namespace korvax::sql::testing {
namespace {

using korvax::testing::AsU32;
using korvax::testing::BuildMessage;
using korvax::testing::BytesOf;
using korvax::testing::CursorState;
using korvax::testing::F64;
using korvax::testing::I64;
using korvax::testing::Join;
using korvax::testing::ProtocolTestServer;
using korvax::testing::RecordedRequest;
using korvax::testing::RemoteTableImage;
using korvax::testing::ServerConnection;
using korvax::testing::Str;
using korvax::testing::U16;
using korvax::testing::U32;
using korvax::testing::U8;

// Handle of every result cursor described here. It lies apart from the directory handle 70 and the
// statement handles from 500 on, so a request that carries the wrong handle fails its comparison.
constexpr std::uint32_t kResultHandle = 900;

// A statement's result as the server describes it in a reply: the result
// directory's name (live results from 3.06), the cursor info, the values of
// an open (the table state, which every result here is due, the cursor
// state, the index number) and, when given, the field list.
struct ResultImage {
  RemoteTableImage table;
  std::string directory;  // empty: not sent
  std::string tableName = "Data";
  // Together with owned it decides in StateSent whether the table state travels. The tests clear
  // it for a canned result, which is no open of a source table.
  bool sourceOpen = true;
  bool owned = true;
  CursorState state;
  // Goes out last and flat: the U16 field count, one definition per field, then (from 3.08) a U32
  // length and the expression bytes for each computed column. Being last, it can be cut from the
  // end to shorten a reply.
  std::vector<std::string> tableInfo;

  ResultImage() { state.key = "kkkk"; }

  // Whether the server sends the table state with the open values of a
  // result that is the first open of its table: before 3.05 always; before
  // 3.06 when the open counts among the table's ordinary opens (the cursor
  // both owned and a source, or neither); from 3.06 always (a first open, or
  // a cursor that is just one of the two).
  bool StateSent(std::int64_t version) const {
    // For 30500 with owned true and sourceOpen false, none of the three conditions holds and no
    // state is sent; the same result at 30600 brings it.
    return version < 30500 || version >= 30600 || owned == sourceOpen;
  }

  // The items stand in the order the client reads them, and nothing in them names an item, so one
  // too many or too few shifts all that follow. An empty directory therefore adds no item at all,
  // rather than an empty one.
  std::vector<std::string> Values(std::int64_t version) const {
    std::vector<std::string> v;
    if (!directory.empty()) v.push_back(directory);
    v = Join(v, {U32(kResultHandle), tableName, U8(0), U8(0), U8(0), U8(owned), U8(sourceOpen)});
    if (StateSent(version)) v = Join(v, table.StateValues(version));
    v = Join(v, state.Values());
    v.push_back(U8(kNaturalOrder));
    return Join(v, tableInfo);
  }
};

// The position a moving request carries (natural order: a 4-byte key).
std::vector<std::string> Position(const CursorState& s) { return {s.key, U8(s.beginning), U8(s.end)}; }

// Sets up one scripted server and one remote session for each test. A test calls Connect, installs
// its handlers with server.On and drives a TQueryStatement on directory; the server records each
// request, and the helpers below filter that record. Handlers answer while the client waits for
// the reply, so what they share with the test is atomic or under a mutex.
class RemoteStatementTest : public ::testing::Test {
 protected:
  // Only the two opening requests are scripted here; each test scripts the statement requests it
  // expects. The timeout keeps a reply that never comes from hanging the test. Statement handles
  // count up from 500, so a server statement made anew after a reconnect gets 501 and can be told
  // from the first.
  RemoteStatementTest() : session(false) {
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

  // version 0: the server's as set before.
  void Connect(std::int64_t version = 0) {
    if (version != 0) server.SetServerVersion(version);
    session.SetRemoteUser("u");
    session.SetRemotePassword("p");
    session.Connect();
    session.Login();
    directory = session.OpenDataDirectory("Sales", "", false);
  }

  // The prepare reply of a live SELECT * at a current server.
  void AnswerPrepareAsLiveStarSelect() {
    // After the kind come the live and source cursor flags and the select-star flag, then the
    // result itself. The layout is fixed to version 31200, so a test with an older server has to
    // script its own prepare reply. The directory name equals that of the open directory, which
    // makes the result join it.
    ResultImage result;
    result.directory = "Sales";
    server.On(REQUEST_PREPARESTMT, [result](ServerConnection& c, const RecordedRequest&) {
      c.Reply(0, Join({U8(skSelect), U8(1), U8(1), U8(1)}, result.Values(31200)));
    });
  }

  // Rows for the result's next requests, then the end of the table.
  void ServeRows(const RemoteTableImage& table, std::vector<std::string> records) {
    // The request with index n gets record n, with key, position and record number n + 1; the
    // client has to send that key back with its next request. The count lives in served and is not
    // reset here, so a test that serves rows a second time sets it to 0 first.
    server.On(REQUEST_GETNEXTRECORD, [this, records](ServerConnection& c, const RecordedRequest&) {
      const int n = served++;
      CursorState s;
      s.key = U32(static_cast<std::uint32_t>(n + 1));
      s.position = n + 1;
      s.record = n + 1;
      if (n < static_cast<int>(records.size())) {
        c.Reply(0, Join(Join({U16(0)}, s.Values()), {records[static_cast<std::size_t>(n)]}));
      } else {
        // With three records the fourth request ends here: key 4, the end flag set, KORVAX_EOF as
        // the code, and an empty item where the record would be, so that the reply keeps its
        // number of items.
        s.end = true;
        c.Reply(0, Join(Join({U16(KORVAX_EOF)}, s.Values()), {""}));
      }
    });
    (void)table;
  }

  // Name and Qty of every row the cursor reads, as "Name=Qty".
  static std::vector<std::string> ReadRows(TDataCursor& cursor) {
    // Any code but 0 ends the loop, a failure as well as the end of the table, so a caller that
    // must tell them apart also checks AtEnd. The name buffer starts zeroed and has 21 bytes,
    // which keeps a name of up to 20 characters terminated.
    std::vector<std::string> rows;
    std::vector<std::uint8_t> buffer(cursor.RecordBufferSize());
    while (cursor.GetNextRecord(buffer.data()) == 0) {
      char name[21] = {};
      std::int32_t qty = 0;
      bool blank = true;
      cursor.GetField(1, buffer.data(), name, blank);
      cursor.GetField(2, buffer.data(), &qty, blank);
      rows.push_back(std::string(name) + "=" + std::to_string(qty));
    }
    return rows;
  }

  // Copies the requests in the order they were recorded, so index 1 is the second one sent with
  // that code.
  std::vector<RecordedRequest> With(std::uint16_t code) {
    std::vector<RecordedRequest> out;
    for (const auto& r : server.Requests())
      if (r.code == code) out.push_back(r);
    return out;
  }
  // Keeps the statement requests (codes 75 to 80) and the reconnects in their order and leaves out
  // login, directory and cursor traffic. The tests of lost connections compare this whole
  // sequence, so one repeat too many shows as well as a missing one.
  std::vector<std::uint16_t> StatementCodes() {
    std::vector<std::uint16_t> out;
    for (std::uint16_t c : server.RequestCodes())
      if ((c >= 75 && c <= 80) || c == REQUEST_RECONNECT) out.push_back(c);
    return out;
  }
  // The requests of that code, each compared byte for byte.
  void ExpectRequests(std::uint16_t code, const std::vector<std::vector<std::string>>& values) {
    // The count is asserted first because the loop indexes both lists. A failed ASSERT leaves only
    // this helper; the calling test runs on. Comparing raw messages checks the framing along with
    // the values.
    const auto found = With(code);
    ASSERT_EQ(found.size(), values.size()) << "requests " << code;
    for (std::size_t i = 0; i < found.size(); ++i)
      EXPECT_EQ(found[i].raw, BuildMessage(code, values[i], false)) << "request " << code << " #" << i;
  }
  // Cursors and tables are the server's: the client asks for none of them.
  void ExpectNoCursorRequests() {
    // Covers the whole record of the server since the test began, so a test that opens an ordinary
    // cursor of its own on the same server cannot call it.
    for (std::uint16_t code : {REQUEST_CREATECURSOR, REQUEST_OPENCURSOR, REQUEST_CLOSECURSOR,
                               REQUEST_FREECURSOR, REQUEST_STARTTXN, REQUEST_COMMITTXN,
                               REQUEST_ROLLBACKTXN})
      EXPECT_TRUE(With(code).empty()) << "request " << code;
  }

  // Declared before the session and so destroyed after it: the constructor needs the port, and the
  // session can still reach the server while it closes.
  ProtocolTestServer server;
  TDataSession session;
  TDataDirectory* directory = nullptr;
  // Server statements made so far; the newest has the handle 500 + creates - 1.
  std::atomic<int> creates{0};
  std::atomic<int> served{0};
};

// Follows a statement against a current server from construction to destruction. The prepare reply
// already brings the result cursor, the execute reply only the time, the row count and a new
// cursor state, and the rows come one request each. At the end the recorded requests are compared
// with what each reply should have led to.
TEST_F(RemoteStatementTest, LiveSelectIsReadRowByRowAndItsRequestsFramed) {
  Connect();
  AnswerPrepareAsLiveStarSelect();
  // State the execute reply gives the cursor. The first request for a row must carry exactly this
  // key and the beginning flag, which is why it is used again below to build the expected
  // requests.
  CursorState executed;
  executed.key = "kkkk";
  executed.position = 0;
  executed.beginning = true;
  server.On(REQUEST_EXECUTESTMT, [executed](ServerConnection& c, const RecordedRequest&) {
    c.Reply(0, Join({F64(0.5), U32(12)}, executed.Values()));
  });
  const RemoteTableImage table;
  ServeRows(table, {Str(table.Record("Ann", 5)), Str(table.Record("Bob", 6)), Str(table.Record("Cy", 7))});
  const std::string memo = "remark";
  {
    TQueryStatement st(directory);
    // The constructor has already made the server statement, and there is no local parser: the
    // text goes to the server as it was written.
    EXPECT_EQ(st.RemoteHandle, 500u);
    EXPECT_EQ(st.Parser, nullptr);
    // Both settings travel in the prepare request, as U8(1) and 0xFFFFFFFF in the comparison
    // below, so they have to be made before Prepare.
    st.RequestLive = true;
    st.SetMaxRowCount(-1);
    st.Prepare("Select * From Data");
    EXPECT_EQ(st.StatementKind, skSelect);
    EXPECT_TRUE(st.LiveResult);
    EXPECT_TRUE(st.ResultIsSourceCursor);
    EXPECT_TRUE(st.SelectStarOnly);
    EXPECT_EQ(st.RemoteResultName, "Sales");
    EXPECT_EQ(st.RemoteResultDirectory, directory);  // the live result's database is ours
    ASSERT_NE(st.RemoteResultCursor, nullptr);
    TDataCursor& cursor = *st.RemoteResultCursor;
    EXPECT_EQ(cursor.RemoteHandle(), kResultHandle);
    EXPECT_EQ(cursor.TableName(), "Data");
    EXPECT_TRUE(cursor.TableOptions().OwnedByStatement);
    EXPECT_TRUE(cursor.TableOptions().SourceOpen);
    EXPECT_TRUE(cursor.IsNaturalOrder());
    // SELECT *: the table's own definitions, completed here.
    EXPECT_EQ(cursor.FieldCount(), 3);
    // The prepare reply held no field list, so the qualified name seen here was put together by
    // the client from the table name and the field name.
    TFieldDefinition def = ZeroFieldDefinition();
    cursor.GetFieldDef(2, def);
    EXPECT_EQ(def.QualifiedName.Str(), "Data.Qty");

    // One integer and one memo parameter.
    std::vector<std::uint8_t> values(1 + 4 + 1 + kBlobParameterAreaSize);
    const std::int32_t seven = 7;
    const std::uint32_t length = static_cast<std::uint32_t>(memo.size());
    const char* address = memo.data();
    // Each parameter is one leading byte followed by its value: the integer takes bytes 0 to 4,
    // the memo starts at byte 5 with its length at 6 and the address of its text at 10. Only that
    // address is stored here, so memo has to live until Execute has sent the text.
    values[0] = 1;
    std::memcpy(&values[1], &seven, 4);
    values[5] = 1;
    std::memcpy(&values[6], &length, 4);
    std::memcpy(&values[10], &address, sizeof address);
    // Offset points at the leading byte while PhysicalSize leaves it out: the integer keeps offset
    // 0 and size 4, and the memo therefore starts at 0 + 1 + 4 = 5.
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
    // Returns the cursor that Prepare made, now at the position of the execute reply, instead of
    // opening another. The true after the parameter count is the last item of the request, checked
    // as v[7] below.
    st.Execute(result, 2, true, values.data(), values.size(), d);
    EXPECT_EQ(result, st.RemoteResultCursor);
    EXPECT_TRUE(result->AtBeginning());
    EXPECT_EQ(result->GetRecNo(), 0);
    EXPECT_DOUBLE_EQ(st.ExecutionTime, 0.5);
    EXPECT_EQ(st.RowsAffected, 12);

    // Row by row, each next one request with the position the one before left.
    EXPECT_EQ(ReadRows(*result), (std::vector<std::string>{"Ann=5", "Bob=6", "Cy=7"}));
    EXPECT_TRUE(result->AtEnd());
    // Three rows take four requests, the last one answered with the end of the table. The first
    // carries the key kkkk with the beginning flag; each later one carries the key of the reply
    // before it, 1 to 3, without the flag.
    std::vector<std::vector<std::string>> nexts;
    CursorState at = executed;
    for (std::uint32_t n = 0; n < 4; ++n) {
      if (n > 0) {
        at.key = U32(n);
        at.beginning = false;
      }
      nexts.push_back(Join(Join({U32(kResultHandle)}, Position(at)), {U32(1)}));
    }
    ExpectRequests(REQUEST_GETNEXTRECORD, nexts);

    ExpectRequests(REQUEST_CREATESTMT, {{U32(70)}});
    ExpectRequests(REQUEST_PREPARESTMT,
                   {{U32(500), U32(18), "Select * From Data", U8(1), U32(0xFFFFFFFF)}});
    // Eight items: the handle, the parameter count, a description of 768 bytes for each of the two
    // parameters, their two values, the memo's text and the closing flag. The type is read at byte
    // 84 of a description and the offset at bytes 90 and 91, so these positions are part of the
    // format the client must keep.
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
  // Checked outside the block because the statement sends its free request when it is destroyed.
  ExpectRequests(REQUEST_FREESTMT, {{U32(500)}});
  ExpectNoCursorRequests();
  EXPECT_EQ(TableServices(), &TableEngineServices());
  // The result's directory reference and its table went with the statement.
  EXPECT_EQ(session.Directories().size(), 1u);
  EXPECT_EQ(directory->RefCount(), 1);
  EXPECT_TRUE(directory->Tables().empty());
}

// At 3.05 the steps fall differently from a current server: the prepare reply has only three items
// and no cursor, the parameters go in a request of their own before the execution, and the result
// is first described in the execute reply.
TEST_F(RemoteStatementTest, OlderServerGetsParametersFirstAndOpensTheResultAfterExecute) {
  Connect(30500);
  server.On(REQUEST_PREPARESTMT, [](ServerConnection& c, const RecordedRequest&) {
    c.Reply(0, {U8(skSelect), U8(1), U8(1)});  // no select-star item before 3.06
  });
  // Both flags stay true, so by StateSent the table state is part of this reply. The field list
  // names only the table's second field, which gives a result of one column.
  ResultImage result;
  result.tableName = "Result";
  // Before 3.06 a live result always brings its field list.
  result.tableInfo = {U16(1), BytesOf(result.table.fields[1])};
  server.On(REQUEST_EXECUTESTMT, [result](ServerConnection& c, const RecordedRequest&) {
    c.Reply(0, Join({F64(1), U32(3)}, result.Values(30500)));
  });
  TQueryStatement st(directory);
  st.Prepare("SELECT Qty FROM t");
  EXPECT_FALSE(st.SelectStarOnly);
  EXPECT_EQ(st.RemoteResultCursor, nullptr);
  TDataCursor* result0 = nullptr;
  st.Execute(result0, 0, false, nullptr, 0, nullptr);
  ASSERT_NE(result0, nullptr);
  // Even a live result has no directory name in a reply of this version, so the client keeps it in
  // a directory named Remote_Query instead of Sales.
  EXPECT_EQ(result0->Directory().DatabaseName(), "Remote_Query");
  EXPECT_EQ(result0->TableName(), "Result");
  EXPECT_EQ(result0->FieldCount(), 1);
  TFieldDefinition def = ZeroFieldDefinition();
  result0->GetFieldDef(1, def);
  EXPECT_EQ(def.FieldName.Str(), "Qty");
  // The parameter request goes out even with no parameters, with a count of 0, and the execute
  // request shrinks to the handle and one flag.
  ExpectRequests(REQUEST_SETSTMTPARAMS, {{U32(500), U16(0)}});
  ExpectRequests(REQUEST_EXECUTESTMT, {{U32(500), U8(0)}});
}

struct ResultCase {
  std::int64_t version;
  bool live, star;
  const char* directory;  // the result's directory
  // The first tells whether the reply holds a field list. The second tells whether the client
  // completes the field definitions itself, which shows in a qualified name that is filled in;
  // among these cases that is so only for the live SELECT * at 31200.
  bool tableInfo, preparedLocally;
};

// Runs the same text against servers on both sides of the format changes at 3.06 and 3.09, for
// live and canned results. Each case has its own server and session, so no version, handle or
// directory carries over from the case before.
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
    session.SetRemotePort(server.Port());
    session.SetRemote(true);
    session.SetReplyTimeoutMilliseconds(2000);
    ResultImage result;
    // In the other cases the name stays empty and is left out of the reply, and the cursor must
    // then turn up under Remote_Query.
    if (c.version >= 30600 && c.live) result.directory = "LiveDB";
    result.sourceOpen = c.live;
    // A field list of two (Qty renamed, then Name) where one is sent.
    TFieldDefinition amount = result.table.fields[1];
    amount.FieldName.Assign("Amount");
    // Fields are numbered by their place in the sent list, not in the table: Qty, the table's
    // second field, becomes field 1 as Amount, and Name becomes field 2.
    amount.FieldNo = 1;
    TFieldDefinition name = result.table.fields[0];
    name.FieldNo = 2;
    if (c.tableInfo) result.tableInfo = {U16(2), BytesOf(amount), BytesOf(name)};
    CursorState executed;
    // Differs on purpose from the position of 1 that the result's own state gives. The record
    // number checked below thus shows which state placed the cursor: that of the execute reply
    // when the result came at prepare, else the one in the result.
    executed.position = 2;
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
      if (atPrepare) v = Join(v, result.Values(c.version));
      x.Reply(0, v);
    });
    server.On(REQUEST_EXECUTESTMT, [&](ServerConnection& x, const RecordedRequest&) {
      std::vector<std::string> v = {F64(0), U32(9)};
      x.Reply(0, Join(v, atPrepare ? executed.Values() : result.Values(c.version)));
    });
    session.Connect();
    TDataDirectory* directory = session.OpenDataDirectory("Sales", "", false);
    {
      TQueryStatement st(directory);
      st.Prepare("SELECT * FROM Data");
      // The cursor exists after Prepare only from 3.09 on; before that it is made while the
      // execute reply is read.
      EXPECT_EQ(st.RemoteResultCursor != nullptr, atPrepare);
      TDataCursor* cursor = nullptr;
      st.Execute(cursor, 0, false, nullptr, 0, nullptr);
      ASSERT_NE(cursor, nullptr);
      EXPECT_EQ(cursor->Directory().DatabaseName(), c.directory);
      EXPECT_EQ(cursor->RemoteHandle(), kResultHandle);
      EXPECT_EQ(cursor->TableName(), "Data");
      // A canned result of a 3.05 server comes without its table's state.
      const bool known = c.tableInfo || result.StateSent(c.version);
      // A sent field list gives its two columns, otherwise the table state gives all three. For
      // the canned 30500 case neither is sent, so the cursor has no fields and asking for field 1
      // has to be skipped.
      EXPECT_EQ(cursor->FieldCount(), c.tableInfo ? 2 : known ? 3 : 0);
      if (known) {
        TFieldDefinition first = ZeroFieldDefinition();
        cursor->GetFieldDef(1, first);
        EXPECT_EQ(first.FieldName.Str(), c.tableInfo ? "Amount" : "Name");
        EXPECT_EQ(first.QualifiedName.Str(), c.preparedLocally ? "Data.Name" : "");
      }
      EXPECT_EQ(cursor->GetRecNo(), atPrepare ? 2 : 1);
      EXPECT_EQ(st.RowsAffected, 9);
      // The Sales directory and the one of the result. The second goes with the statement, as the
      // count of 1 after the block shows.
      EXPECT_EQ(session.Directories().size(), 2u);
    }
    EXPECT_EQ(session.Directories().size(), 1u);
    for (std::uint16_t code : {REQUEST_CREATECURSOR, REQUEST_OPENCURSOR, REQUEST_FREECURSOR}) {
      for (const RecordedRequest& r : server.Requests()) EXPECT_NE(r.code, code);
    }
  }
}

// Live results with computed columns: from 3.08 each brings its expression,
// which the cursor evaluates when a stored value changes; before, the
// server's value stands.
TEST_F(RemoteStatementTest, ComputedColumnsOfALiveResult) {
  // The versions lie around two changes: 30700 sends no expression, 30800 sends it with the
  // execute reply, and 31200 sends it with the prepare reply.
  for (const std::int64_t version : {31200, 30800, 30700}) {
    SCOPED_TRACE(version);
    server.SetServerVersion(version);
    const RemoteTableImage table;
    // The expression, typed against an ordinary cursor on the table.
    std::string twice;
    {
      // A session of its own, closed at the end of this block, so that this cursor and its
      // directory are gone before the statement under test runs. Its handle is 901, not that of
      // the result.
      TDataSession other(false);
      other.SetRemotePort(server.Port());
      other.SetRemote(true);
      other.SetReplyTimeoutMilliseconds(2000);
      server.On(REQUEST_CREATECURSOR, [](ServerConnection& c, const RecordedRequest&) {
        c.Reply(0, {U32(kResultHandle + 1)});
      });
      server.On(REQUEST_OPENCURSOR, [table, version](ServerConnection& c, const RecordedRequest&) {
        CursorState s;
        c.Reply(0, Join(Join(table.StateValues(version), s.Values()), {U8(0)}));
      });
      other.Connect();
      TDataDirectory* d = other.OpenDataDirectory("Sales", "", false);
      // The cursor has to be open before the expression is typed, because the name Qty is resolved
      // through its fields.
      TDataCursor plain(*d);
      plain.SetTableName("Data");
      plain.Open();
      TExpressionParser parser(&plain);
      parser.ErrorCode = KORVAX_SQLPARSE;
      parser.SetText("Qty * 2");
      parser.NextToken();
      ExpTree tree = parser.ParseExpression(AllowExtendedPredicates);
      ResolveExpressionTypes(KORVAX_SQLPARSE, "Sales", "Data", "select list", tree.get(), nullptr, &plain,
                             &TDataCursor::ResolveFilterColumn, true, false);
      // The function returns the number of bytes the stream takes, and exactly that many are
      // copied; the same number becomes the length item sent before the expression.
      BlockBuffer image;
      const std::int32_t n = MeasureExpressionStreamV2(tree.get(), image);
      twice.assign(reinterpret_cast<const char*>(image.Data()), static_cast<std::size_t>(n));
    }
    TDataSession s(false);
    s.SetRemotePort(server.Port());
    s.SetRemote(true);
    s.SetReplyTimeoutMilliseconds(2000);
    s.Connect();
    TDataDirectory* dir = s.OpenDataDirectory("Sales", "", false);

    ResultImage result;
    result.directory = "Sales";
    TFieldDefinition name = table.fields[0];
    // Computed marks the column as one without a place in the stored record; its value follows
    // that record in the row buffer.
    TFieldDefinition computed = korvax::testing::MakeField(2, "Twice", ftInteger);
    computed.Computed = 1;
    result.tableInfo = {U16(2), BytesOf(name), BytesOf(computed)};
    if (version >= 30800)
      result.tableInfo = Join(result.tableInfo, {U32(static_cast<std::uint32_t>(twice.size())), twice});
    // From 3.09 the result comes with the prepare reply, before with the
    // execute reply.
    const bool atPrepare = version >= 30900;
    server.On(REQUEST_PREPARESTMT, [result, version, atPrepare](ServerConnection& c, const RecordedRequest&) {
      c.Reply(0, Join({U8(skSelect), U8(1), U8(1), U8(0)},
                      atPrepare ? result.Values(version) : std::vector<std::string>{}));
    });
    server.On(REQUEST_EXECUTESTMT, [result, version, atPrepare](ServerConnection& c, const RecordedRequest&) {
      c.Reply(0, Join({F64(0), U32(1)}, atPrepare ? result.state.Values() : result.Values(version)));
    });
    // The record as the server sends it: the computed slot holds 99.
    std::string record = Str(table.Record("Ann", 5));
    // One leading byte and a 4-byte integer, the 5 bytes by which the row buffer is longer than
    // the table's record. 99 is not 5 * 2, so it can only be the server's value and not one
    // evaluated here.
    record += U8(1) + U32(99);
    // The counter belongs to the fixture and still stands at 1 after the version before; without
    // the reset the single record would be passed over and the end of the table reported.
    served = 0;
    ServeRows(table, {record});
    TQueryStatement st(dir);
    st.RequestLive = true;
    st.Prepare("SELECT Name, Qty * 2 AS Twice FROM Data");
    TDataCursor* cursor = nullptr;
    st.Execute(cursor, 0, false, nullptr, 0, nullptr);
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(cursor->FieldCount(), 2);
    EXPECT_TRUE(cursor->HasComputedFields());
    EXPECT_EQ(cursor->RecordBufferSize(), table.data.RecordSize + 5);
    std::vector<std::uint8_t> buffer(cursor->RecordBufferSize());
    ASSERT_EQ(cursor->GetNextRecord(buffer.data()), 0);
    std::int32_t value = 0;
    bool blank = true;
    cursor->GetField(2, buffer.data(), &value, blank);
    EXPECT_EQ(value, 99);
    // Qty changed in the buffer (the stored field, by its table number).
    const std::int32_t eight = 8;
    // The two calls count differently: PutFieldEx takes the table's number 2, which is Qty, while
    // GetField takes the result's number 2, which is Twice.
    cursor->PutFieldEx(2, buffer.data(), &eight, false);
    cursor->EvaluateComputedFields(buffer.data());
    cursor->GetField(2, buffer.data(), &value, blank);
    // With the expression at hand the new Qty gives 8 * 2 = 16. At 30700 there is nothing to
    // evaluate and the 99 stays.
    EXPECT_EQ(value, version >= 30800 ? 16 : 99);
  }
}

// While it works on one execute request, the server sends replies with the code
// KORVAX_REMOTECALLBACK; the client has to handle each of them and go on reading until the reply
// with code 0 ends the request. The handler waits for an answer only after the kinds 11 and 12.
TEST_F(RemoteStatementTest, ServerCallbacksAreAnsweredInsideTheRequest) {
  Connect();
  // Filled by the handler and read by the test once Execute has returned; the mutex guards the
  // writes.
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
    // No answer is read after this kind or after kind 13, so the client must go straight on to the
    // next reply.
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
  // Setting abort only changes the answer to the server. This server finishes the statement all
  // the same, so Execute succeeds and reports 4 rows.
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
  // Both answers end in 1 for different reasons: the first is the true returned by the session
  // call-back, the second the abort set by the progress call-back.
  EXPECT_EQ(answers.responses, (std::vector<std::string>{U16(REQUEST_CALLBACKRESPONSE) + U8(1),
                                                         U16(REQUEST_CALLBACKRESPONSE) + U8(1)}));
  // Prepare had reported skInsert; the announcement of the further statement replaced it.
  EXPECT_EQ(st.StatementKind, skStartTransaction);
  // The transaction the further statement started is mirrored here, without
  // a request of its own.
  EXPECT_TRUE(directory->InTransaction());
  ExpectNoCursorRequests();
}

// The first statement of the text yields no rows, so Prepare leaves no cursor. The call-back of
// kind 13 then describes the result of the SELECT in the same layout as a prepare reply, and
// Execute returns the cursor made from it.
TEST_F(RemoteStatementTest, FurtherSelectOfTheTextReopensTheRemoteResult) {
  Connect();
  server.On(REQUEST_PREPARESTMT, [](ServerConnection& c, const RecordedRequest&) {
    c.Reply(0, {U8(skDelete), U8(0), U8(0), U8(0)});
  });
  ResultImage canned;
  canned.tableName = "Second";
  canned.sourceOpen = false;
  // Follows the time and the row count in the closing reply because a result is open by then. Its
  // position of 3 is the record number checked below.
  CursorState executed;
  executed.position = 3;
  server.On(REQUEST_EXECUTESTMT, [canned, executed](ServerConnection& c, const RecordedRequest&) {
    c.Reply(KORVAX_REMOTECALLBACK,
            Join({U16(13), U32(500), U8(skSelect), U8(0), U8(0), U8(0)}, canned.Values(31200)));
    c.Reply(0, Join({F64(0), U32(6)}, executed.Values()));
  });
  TQueryStatement st(directory);
  st.Prepare("DELETE FROM t; SELECT a FROM u");
  EXPECT_EQ(st.RemoteResultCursor, nullptr);
  TDataCursor* result = nullptr;
  st.Execute(result, 0, false, nullptr, 0, nullptr);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->TableName(), "Second");
  EXPECT_EQ(result->Directory().DatabaseName(), "Remote_Query");
  EXPECT_EQ(result->FieldCount(), 3);
  EXPECT_EQ(result->GetRecNo(), 3);
  EXPECT_EQ(st.StatementKind, skSelect);
}

// The statement has the handle 500 and the call-back names 999, so Prepare fails with
// KORVAX_REMOTECALLBACKERR instead of handling a request meant for another statement.
TEST_F(RemoteStatementTest, CallbackForAnotherStatementIsRefused) {
  Connect();
  server.On(REQUEST_PREPARESTMT, [](ServerConnection& c, const RecordedRequest&) {
    c.Reply(KORVAX_REMOTECALLBACK, {U16(11), U32(999)});
  });
  TQueryStatement st(directory);
  const auto e = korvax::testing::CatchEngineError([&] { st.Prepare("COMMIT"); });
  EXPECT_EQ(e.code, KORVAX_REMOTECALLBACKERR);
}

// An error reply surfaces as an exception from the call that sent the request, with its code and
// its last text item kept.
TEST_F(RemoteStatementTest, ErrorRepliesAreRaised) {
  Connect();
  server.On(REQUEST_PREPARESTMT, [](ServerConnection& c, const RecordedRequest&) {
    c.ReplyError(KORVAX_SQLPARSE, "u", "Sales", "", "", "", "SELECT keyword expected");
  });
  TQueryStatement st(directory);
  const auto e = korvax::testing::CatchEngineError([&] { st.Prepare("bad"); });
  EXPECT_EQ(e.code, KORVAX_SQLPARSE);
  EXPECT_EQ(e.extra, "SELECT keyword expected");
}

// The server runs the transaction; the local directory follows it, also for
// the statements of a text that the server announces one by one.
TEST_F(RemoteStatementTest, TransactionsAreMirroredInTheLocalDirectory) {
  Connect();
  // Prepare answers with the kind of the text's first statement; execute
  // announces the kinds of the further ones (separated by ";").
  const auto kindOf = [](const std::string& text) -> std::uint8_t {
    // rfind from position 0 can match only at the start, so this tests for a prefix. Any text with
    // none of the three prefixes counts as an insert.
    if (text.rfind("START", 0) == 0) return skStartTransaction;
    if (text.rfind("COMMIT", 0) == 0) return skCommit;
    if (text.rfind("ROLLBACK", 0) == 0) return skRollback;
    return skInsert;
  };
  const auto statementsOf = [](const std::string& text) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
      // Splits at a semicolon followed by a blank, which is how the texts below are written;
      // "COMMIT; INSERT ..." gives two parts, and a text without a separator gives one.
      const std::size_t at = text.find("; ", from);
      parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
      if (at == std::string::npos) return parts;
      from = at + 2;
    }
  };
  // Guards text, which the prepare handler stores and the execute handler splits again.
  std::mutex m;
  std::string text;
  server.On(REQUEST_PREPARESTMT, [&](ServerConnection& c, const RecordedRequest& r) {
    std::lock_guard<std::mutex> lock(m);
    text = r.values.at(2);
    c.Reply(0, {U8(kindOf(statementsOf(text)[0])), U8(0), U8(0), U8(0)});
  });
  server.On(REQUEST_EXECUTESTMT, [&](ServerConnection& c, const RecordedRequest&) {
    std::lock_guard<std::mutex> lock(m);
    const auto parts = statementsOf(text);
    // Starts at 1 because the prepare reply has already given the kind of the first statement.
    for (std::size_t i = 1; i < parts.size(); ++i)
      c.Reply(KORVAX_REMOTECALLBACK, {U16(13), U32(500 + static_cast<std::uint32_t>(creates - 1)),
                                      U8(kindOf(parts[i])), U8(0), U8(0), U8(0)});
    c.Reply(0, {F64(0), U32(1)});
  });
  // The state before and after each text. For the text with INSERT, START TRANSACTION, INSERT and
  // ROLLBACK the directory goes from false to true and back to false. A COMMIT or ROLLBACK without
  // a transaction, and a START TRANSACTION within one, leave the state as it was and raise
  // nothing.
  struct Case {
    const char* text;
    bool before, after;
  };
  const Case cases[] = {
      {"START TRANSACTION", false, true},
      {"COMMIT", true, false},
      {"ROLLBACK", true, false},
      {"COMMIT", false, false},
      {"ROLLBACK", false, false},
      {"START TRANSACTION", true, true},
      // The first statement of a text counts as much as the last.
      {"START TRANSACTION; INSERT INTO t VALUES (1)", false, true},
      {"COMMIT; INSERT INTO t VALUES (1)", true, false},
      {"INSERT INTO t VALUES (1); START TRANSACTION; INSERT INTO t VALUES (2); ROLLBACK", false, false},
      {"START TRANSACTION; COMMIT; START TRANSACTION", false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    // Each case starts from the state it names, whatever the case before left. These calls must
    // not reach the server either, since the check after the loop covers them as well.
    if (k.before != directory->InTransaction()) {
      if (k.before)
        directory->StartTransaction(true);
      else
        directory->Rollback(true);
    }
    TQueryStatement st(directory);
    st.Prepare(k.text);
    TDataCursor* result = nullptr;
    st.Execute(result, 0, false, nullptr, 0, nullptr);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(directory->InTransaction(), k.after);
  }
  ExpectNoCursorRequests();
}

// A result the reply describes wrongly is a protocol error: the statement
// holds no cursor, and nothing of it stays in the directories.
TEST_F(RemoteStatementTest, MalformedResultsAreProtocolErrors) {
  Connect();
  ResultImage good;
  good.directory = "Sales";
  TFieldDefinition name = good.table.fields[0];
  TFieldDefinition computed = korvax::testing::MakeField(2, "Twice", ftInteger);
  computed.Computed = 1;
  // A complete description to damage: two fields, the second computed, whose expression has length
  // 0 and an empty item. Undamaged, it is the reply that has to work after the loop.
  good.tableInfo = {U16(2), BytesOf(name), BytesOf(computed), U32(0), ""};
  struct Case {
    const char* name;
    std::function<std::vector<std::string>()> values;
  };
  // Drops the last n items; n must not exceed their number, as the subtraction is unsigned.
  // Cutting 2 removes the expression with its length, cutting the size of tableInfo removes the
  // field list, and one more takes the index number too. Cutting to five items ends within the
  // cursor info, after the second of its flags.
  const auto cut = [](std::vector<std::string> v, std::size_t n) {
    v.resize(v.size() - n);
    return v;
  };
  const Case cases[] = {
      {"no directory name", [&] { return std::vector<std::string>{}; }},
      {"cursor info cut short", [&] { return cut(good.Values(31200), good.Values(31200).size() - 5); }},
      {"no table name",
       [&] {
         ResultImage r = good;
         r.tableName = "";
         return r.Values(31200);
       }},
      {"a result that is not the statement's",
       [&] {
         ResultImage r = good;
         // From 3.06 on the table state is sent whatever the flags are, so this reply differs from
         // the good one in this flag alone.
         r.owned = false;
         return r.Values(31200);
       }},
      {"no index number", [&] { return cut(good.Values(31200), good.tableInfo.size() + 1); }},
      {"no field list", [&] { return cut(good.Values(31200), good.tableInfo.size()); }},
      {"field list cut short", [&] { return cut(good.Values(31200), 2); }},
      {"short definition",
       [&] {
         ResultImage r = good;
         // The count of 1 is right, but the definition lacks its first byte and so has the wrong
         // size.
         r.tableInfo = {U16(1), BytesOf(name).substr(1)};
         return r.Values(31200);
       }},
      {"damaged expression",
       [&] {
         ResultImage r = good;
         // The length of 6 fits the bytes sent, so the reading of items succeeds and only the
         // decoding of the expression can find the damage.
         r.tableInfo = {U16(2), BytesOf(name), BytesOf(computed), U32(6), "\xff\xff\xff\x7f\x01\x02"};
         return r.Values(31200);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::vector<std::string> items = k.values();
    server.On(REQUEST_PREPARESTMT, [items](ServerConnection& c, const RecordedRequest&) {
      c.Reply(0, Join({U8(skSelect), U8(1), U8(1), U8(0)}, items));
    });
    {
      TQueryStatement st(directory);
      st.RequestLive = true;
      const auto e = korvax::testing::CatchEngineError([&] { st.Prepare("SELECT Name, Twice FROM Data"); });
      // Each kind of damage gives the same code, wherever in the reply the client comes upon it.
      EXPECT_EQ(e.code, KORVAX_UNCOMPRESS);
      EXPECT_EQ(st.RemoteResultCursor, nullptr);
    }
    EXPECT_EQ(session.Directories().size(), 1u);
    EXPECT_EQ(directory->RefCount(), 1);
    EXPECT_TRUE(directory->Tables().empty());
  }
  // The same statement object runs once its result is read whole.
  server.On(REQUEST_PREPARESTMT, [good](ServerConnection& c, const RecordedRequest&) {
    c.Reply(0, Join({U8(skSelect), U8(1), U8(1), U8(0)}, good.Values(31200)));
  });
  TQueryStatement st(directory);
  st.Prepare("SELECT Name, Twice FROM Data");
  ASSERT_NE(st.RemoteResultCursor, nullptr);
  EXPECT_EQ(st.RemoteResultCursor->FieldCount(), 2);
  ExpectNoCursorRequests();
}

// A result that a call-back describes wrongly ends the request half read:
// the server's further replies go unread, so the connection is dropped and
// the next request starts on a fresh one with the server statement made anew.
TEST_F(RemoteStatementTest, AMalformedResultInsideACallbackDropsTheConnection) {
  Connect();
  server.On(REQUEST_PREPARESTMT, [](ServerConnection& c, const RecordedRequest&) {
    c.Reply(0, {U8(skDelete), U8(0), U8(0), U8(0)});
  });
  // Lets only the first execution answer with the broken call-back; the one after the reconnect
  // gets a plain reply.
  std::atomic<int> executes{0};
  ResultImage canned;
  canned.sourceOpen = false;
  server.On(REQUEST_EXECUTESTMT, [&executes, canned](ServerConnection& c, const RecordedRequest&) {
    if (executes++ == 0) {
      // The cursor info without its flags.
      c.Reply(KORVAX_REMOTECALLBACK,
              {U16(13), U32(500), U8(skSelect), U8(0), U8(0), U8(0), U32(kResultHandle), "Data"});
      // Sent behind the broken call-back and never read. On a connection kept open, the next
      // request would take it for its own reply, which is why the session must be disconnected
      // below.
      c.Reply(0, {F64(0), U32(6), U32(1)});
      return;
    }
    c.Reply(0, {F64(0), U32(2)});
  });
  {
    TQueryStatement st(directory);
    st.Prepare("DELETE FROM t; SELECT a FROM u");
    TDataCursor* result = nullptr;
    const auto e = korvax::testing::CatchEngineError(
        [&] { st.Execute(result, 0, false, nullptr, 0, nullptr); });
    EXPECT_EQ(e.code, KORVAX_UNCOMPRESS);
    EXPECT_EQ(st.RemoteResultCursor, nullptr);
    EXPECT_FALSE(session.Connected());
    // Prepared again on a new connection, the text runs.
    st.Prepare("DELETE FROM t");
    st.Execute(result, 0, false, nullptr, 0, nullptr);
    EXPECT_EQ(st.RowsAffected, 2);
  }
  // The result's directory went with the statement.
  EXPECT_EQ(session.Directories().size(), 1u);
  // Of the two prepares in a row, the first belongs to making the server statement anew after the
  // reconnect and the second is the one the caller asked for. The free at the end comes from the
  // statement's destruction.
  EXPECT_EQ(StatementCodes(),
            (std::vector<std::uint16_t>{REQUEST_CREATESTMT, REQUEST_PREPARESTMT, REQUEST_EXECUTESTMT,
                                        REQUEST_RECONNECT, REQUEST_CREATESTMT, REQUEST_PREPARESTMT,
                                        REQUEST_PREPARESTMT, REQUEST_EXECUTESTMT, REQUEST_FREESTMT}));
}

// A prepare can be sent twice without doing anything twice, so the client recovers by itself: it
// reconnects, makes a new server statement and repeats the request, and the caller sees no error.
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
  // The handle 500 went with the old connection, so the repeated prepare has to name the new
  // statement, as the last check confirms.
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
  // The second execution names the server statement made after the reconnect, not the lost 500.
  EXPECT_EQ(With(REQUEST_EXECUTESTMT)[1].values.at(0), U32(501));
}

TEST_F(RemoteStatementTest, LostParameterReplyIsRepeatedOnceAndASecondLossReachesTheCaller) {
  server.SetServerVersion(30500);
  Connect();
  std::atomic<int> params{0};
  // Counts down with every parameter request: at 1 the first is dropped, and the repeat finds 0
  // and is answered, which leaves the counter at -1.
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
  // Now both the request and its single repeat are dropped, so the loss is no longer hidden and
  // Execute raises it.
  dropsLeft = 2;
  const auto e = korvax::testing::CatchEngineError(
      [&] { st.Execute(result, 0, false, nullptr, 0, nullptr); });
  EXPECT_EQ(e.code, KORVAX_REMOTECOMMLOST);
}

// The local cursor and its table have to go in every case, and a failure to free the server
// statement must not escape from the statement's destruction. The first block tries an error
// reply, the second a dropped connection.
TEST_F(RemoteStatementTest, RemoteResultIsClosedEvenWhenFreeingTheServerStatementFails) {
  Connect();
  AnswerPrepareAsLiveStarSelect();
  server.On(REQUEST_FREESTMT, [](ServerConnection& c, const RecordedRequest&) {
    c.ReplyError(KORVAX_REMOTEINVREQUEST, "", "", "", "", "", "");
  });
  {
    TQueryStatement st(directory);
    st.Prepare("Select * From Data");
    EXPECT_NE(st.RemoteResultCursor, nullptr);
  }
  EXPECT_TRUE(directory->Tables().empty());
  EXPECT_EQ(session.Directories().size(), 1u);
  // Also when the connection is gone for good.
  {
    TQueryStatement st(directory);
    st.Prepare("Select * From Data");
    // Set after Prepare and within the block, so that these drops meet only the free request sent
    // as the statement is destroyed.
    server.On(REQUEST_FREESTMT, [](ServerConnection& c, const RecordedRequest&) { c.Drop(); });
    server.On(REQUEST_RECONNECT, [](ServerConnection& c, const RecordedRequest&) { c.Drop(); });
  }
  EXPECT_TRUE(directory->Tables().empty());
  // One for each block: the dropped one was sent once and not repeated.
  EXPECT_EQ(With(REQUEST_FREESTMT).size(), 2u);
  EXPECT_TRUE(With(REQUEST_RECONNECT).empty());  // a lost free is not sent again
}

// A statement handle means something only on the connection that made it. After the disconnect the
// destruction therefore sends neither a free nor a reconnect and just releases the local cursor
// and its table.
TEST_F(RemoteStatementTest, StatementOfALostConnectionIsNotFreedThroughANewOne) {
  Connect();
  AnswerPrepareAsLiveStarSelect();
  {
    TQueryStatement st(directory);
    st.Prepare("Select * From Data");
    session.Disconnect();
  }
  EXPECT_TRUE(directory->Tables().empty());
  EXPECT_TRUE(With(REQUEST_FREESTMT).empty());
  EXPECT_TRUE(With(REQUEST_RECONNECT).empty());
}

}  // namespace
}  // namespace korvax::sql::testing
