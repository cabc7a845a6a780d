// A query component over a remote database, against the scripted protocol
// server playing a small table: the statement's live result is opened from
// the server's replies, navigated, edited, fed with parameters and closed;
// every statement request is checked byte for byte.
#include <gtest/gtest.h>

#include <mutex>

#include "components/korvax_database.h"
#include "components/korvax_query.h"
#include "components_test_support.h"
#include "engine/sql/query_statement.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/remote/tests/remote_test_support.h"

namespace korvax::components::testing {
namespace {

using korvax::testing::AsU32;
using korvax::testing::BuildMessage;
using korvax::testing::CursorState;
using korvax::testing::F64;
using korvax::testing::Join;
using korvax::testing::ProtocolTestServer;
using korvax::testing::RecordedRequest;
using korvax::testing::RemoteTableImage;
using korvax::testing::ServerConnection;
using korvax::testing::Str;
using korvax::testing::U16;
using korvax::testing::U32;
using korvax::testing::U8;

// Handed out by the scripted server and expected back in the prepare, execute and free requests.
// It differs from the result handle, so mixing the two up fails a comparison.
constexpr std::uint32_t kStatementHandle = 500;
// Names the result's cursor; the modify request must carry this handle and not the statement's.
constexpr std::uint32_t kResultHandle = 900;

// The server's side of one live result on RemoteTableImage's table, in
// natural order: the cursor stands on record n (0 before the first, rows + 1
// after the last), which every moving request carries as its 4-byte key.
class ScriptedTable {
 public:
  // Registers one handler per cursor request. The handlers keep this, so the table must stay alive
  // while a client can still send; the fixture's TearDown frees the components before either
  // member goes.
  explicit ScriptedTable(ProtocolTestServer& server) {
    rows_ = {Str(image.Record("Ann", 5)), Str(image.Record("Bob", 6)), Str(image.Record("Cy", 7))};
    // Moves answer with the complete cursor state and the client keeps the position: this object
    // stores rows but no current record.
    server.On(REQUEST_SETTOBEGIN, [this](ServerConnection& c, const RecordedRequest&) {
      c.Reply(0, State(0));
    });
    // The end is one past the last row: 4 with three rows.
    server.On(REQUEST_SETTOEND, [this](ServerConnection& c, const RecordedRequest&) {
      c.Reply(0, State(Count() + 1));
    });
    server.On(REQUEST_SETTORECNO, [this](ServerConnection& c, const RecordedRequest& r) {
      c.Reply(0, State(static_cast<std::int32_t>(AsU32(r.values.at(1)))));
    });
    // A bookmark is the same 4-byte record number that State gives out as the key, so it can be
    // turned straight into a position.
    server.On(REQUEST_SETTOBOOKMARK, [this](ServerConnection& c, const RecordedRequest& r) {
      c.Reply(0, Join({U8(1)}, State(static_cast<std::int32_t>(AsU32(r.values.at(1))))));
    });
    // Answers for the position the client already reports, with the counts as they are now.
    server.On(REQUEST_REFRESH, [this](ServerConnection& c, const RecordedRequest& r) {
      c.Reply(0, State(At(r)));
    });
    server.On(REQUEST_GETNEXTRECORD, [this](ServerConnection& c, const RecordedRequest& r) {
      c.Reply(0, Steps(At(r), +1, AsU32(r.values.at(4))));
    });
    server.On(REQUEST_GETPRIORRECORD, [this](ServerConnection& c, const RecordedRequest& r) {
      c.Reply(0, Steps(At(r), -1, AsU32(r.values.at(4))));
    });
    // Reads forward from the record after the current one. From 0 with 10 wanted it sends three
    // rows, the end code, count 3 and a state on 4; with 2 wanted it sends two rows, code 0 and a
    // state on 2.
    server.On(REQUEST_READRECORDBLOCK, [this](ServerConnection& c, const RecordedRequest& r) {
      std::int32_t n = At(r);
      std::string records;
      std::int32_t read = 0;
      const auto wanted = static_cast<std::int32_t>(AsU32(r.values.at(4)));
      while (read < wanted && n < Count()) {
        // The step comes before the read because the cursor stands on a record already delivered.
        records += Row(++n);
        ++read;
      }
      // The end is reported when fewer rows were found than wanted. Exactly 3 wanted from 0 gives
      // three rows and no end code; the next request then finds nothing and reports it.
      const bool end = read < wanted;
      c.Reply(0, Join(Join({U16(end ? KORVAX_EOF : 0)}, State(end ? Count() + 1 : n)),
                      {U32(static_cast<std::uint32_t>(read)), records}));
    });
    server.On(REQUEST_GETCURRECORD, [this](ServerConnection& c, const RecordedRequest& r) {
      const std::int32_t n = At(r);
      // Positions 0 and 4 have no record. The reply keeps its shape with an empty record, and the
      // result code travels inside the values while the reply's own code stays 0.
      if (n < 1 || n > Count()) {
        c.Reply(0, Join(Join({U16(KORVAX_NOCURRREC)}, State(n)), {""}));
        return;
      }
      c.Reply(0, Join(Join({U16(0)}, State(n)), {Row(n)}));
    });
    server.On(REQUEST_MODIFYRECORD, [this](ServerConnection& c, const RecordedRequest& r) {
      const std::int32_t n = At(r);
      {
        // The lock ends before the reply is built: State calls Count, which takes the same mutex,
        // and a std::mutex must not be locked twice by one thread.
        std::lock_guard<std::mutex> lock(m_);
        // The value sent may be longer than a record, so it is cut to the record size; later reads
        // then return rows of equal length.
        rows_.at(static_cast<std::size_t>(n - 1)) = r.values.at(4).substr(0, image.data.RecordSize);
      }
      c.Reply(0, State(n));
    });
  }

  // Public because the test builds its expected record bytes from the same layout.
  RemoteTableImage image;

  // The values a result's open carries for a cursor before the first record.
  std::vector<std::string> OpenValues(std::int64_t version) const {
    // State(0) puts the new cursor before the first record, so the client has to ask for a row
    // before it has one.
    return Join(Join(image.StateValues(version), State(0)), {U8(kNaturalOrder)});
  }
  // Describes a cursor standing on n. With three rows, 0 sets the beginning mark, 4 the end mark,
  // and 2 neither; the key repeats n.
  std::vector<std::string> State(std::int32_t n) const {
    CursorState s;
    s.position = n;
    s.record = n;
    s.count = Count();
    s.live = Count();
    s.key = U32(static_cast<std::uint32_t>(n));
    s.beginning = n <= 0;
    s.end = n > Count();
    return s.Values();
  }
  // n counts from 1. It returns a copy made under the lock, so a later edit cannot change a reply
  // being put together.
  std::string Row(std::int32_t n) const {
    std::lock_guard<std::mutex> lock(m_);
    return rows_.at(static_cast<std::size_t>(n - 1));
  }

 private:
  // Signed on purpose, so that it compares directly with positions, including 0.
  std::int32_t Count() const {
    std::lock_guard<std::mutex> lock(m_);
    return static_cast<std::int32_t>(rows_.size());
  }
  // Where the request says the cursor stands: key, beginning, end markers.
  std::int32_t At(const RecordedRequest& r) const {
    // The markers are tested before the key, because the key alone does not decide the position at
    // either end.
    if (r.values.at(2) == U8(1)) return 0;
    if (r.values.at(3) == U8(1)) return Count() + 1;
    return static_cast<std::int32_t>(AsU32(r.values.at(1)));
  }
  // Read-ahead entries in one reply: result, state, record (or nothing).
  std::vector<std::string> Steps(std::int32_t n, int direction, std::uint32_t count) const {
    std::vector<std::string> v;
    // A request for 0 entries still gets one, so the reply is not empty.
    for (std::uint32_t i = 0; i < std::max<std::uint32_t>(count, 1); ++i) {
      n += direction;
      if (n < 1 || n > Count()) {
        // Running off an end adds one last entry with the end code and an empty record, then
        // stops. From record 2 going forward with 5 wanted, the reply holds record 3 and then the
        // end entry with a state on 4.
        v = Join(Join(v, {U16(direction > 0 ? KORVAX_EOF : KORVAX_BOF)}), State(direction > 0 ? Count() + 1 : 0));
        v.push_back("");
        break;
      }
      v = Join(Join(v, {U16(0)}), State(n));
      v.push_back(Row(n));
    }
    return v;
  }

  // Mutable so that the const readers can lock it.
  mutable std::mutex m_;
  std::vector<std::string> rows_;
};

// Joins a real session, database and query to the scripted server. SetUp registers the replies a
// statement needs, and ScriptedTable answers the record requests; each test then checks what the
// client sent.
class RemoteQueryTest : public ComponentsTest {
 protected:
  void SetUp() override {
    ComponentsTest::SetUp();
    // The directory handle 70 must come back as the single value of the create-statement request.
    server.On(REQUEST_OPENDATADIR, [](ServerConnection& c, const RecordedRequest&) { c.Reply(0, {U32(70)}); });
    server.On(REQUEST_CREATESTMT,
              [](ServerConnection& c, const RecordedRequest&) { c.Reply(0, {U32(kStatementHandle)}); });
    // This reply already carries the result's handle and opening state, so the client has what it
    // needs without creating or opening a cursor by separate requests.
    server.On(REQUEST_PREPARESTMT, [this](ServerConnection& c, const RecordedRequest&) {
      // A live result of the table itself, its select list "*".
      c.Reply(0, Join(Join({U8(sql::skSelect), U8(1), U8(1), U8(1), "Sales"},
                           {U32(kResultHandle), "Data", U8(0), U8(0), U8(0), U8(1), U8(1)}),
                      table.OpenValues(31200)));
    });
    // Executing puts the result back before its first record.
    server.On(REQUEST_EXECUTESTMT, [this](ServerConnection& c, const RecordedRequest&) {
      c.Reply(0, Join({F64(0.25), U32(3)}, table.State(0)));
    });
    session = new TKORVAXSession(nullptr);
    session->SetSessionName("R");
    session->SetSessionType(stRemote);
    session->SetRemoteAddress("127.0.0.1");
    // The port is asked from the running server instead of being fixed here.
    session->SetRemotePort(server.Port());
    session->SetRemoteUser("u");
    session->SetRemotePassword("p");
    db = std::make_unique<TKORVAXDatabase>(nullptr);
    db->SetSessionName("R");
    // Two names are involved: the query uses RDb to find this component, while Sales is the name
    // on the server.
    db->SetDatabaseName("RDb");
    db->SetRemoteDatabase("Sales");
  }
  void TearDown() override {
    // The database goes before its session: a destroyed session hands its remaining databases to
    // the default session, which would move this one instead of freeing it.
    db.reset();
    delete session;
    ComponentsTest::TearDown();
  }

  // Copies the requests with this code, in the order of the server's record. The record grows
  // through the whole test, so counts are totals, not what came since the last call.
  std::vector<RecordedRequest> With(std::uint16_t code) const {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : server.Requests())
      if (r.code == code) out.push_back(r);
    return out;
  }
  // Reads the result from its first row and leaves the query at the end, so a caller must move
  // before it uses a field again.
  std::vector<std::string> Names(TKORVAXQuery& q) {
    std::vector<std::string> names;
    q.First();
    while (!q.Eof()) {
      names.push_back(q.FieldByName("Name")->AsString() + "=" + std::to_string(q.FieldByName("Qty")->AsInteger()));
      q.Next();
    }
    return names;
  }

  // Must be declared before table, whose constructor registers its handlers here.
  ProtocolTestServer server;
  ScriptedTable table{server};
  TKORVAXSession* session = nullptr;
  std::unique_ptr<TKORVAXDatabase> db;
};

TEST_F(RemoteQueryTest, OpenNavigateEditWithParametersAndClose) {
  auto q = std::make_unique<TKORVAXQuery>(nullptr);
  q->SetSessionName("R");
  q->SetDatabaseName("RDb");
  // Without this request the result would not be asked for as an editable one, and the Edit below
  // relies on that.
  q->SetRequestLive(true);
  q->SetSQL("Select * From Data Where Qty > :Low");
  q->ParamByName("Low").SetAsInteger(4);
  q->Open();
  ASSERT_TRUE(q->Active());
  ASSERT_NE(q->Handle(), nullptr);
  EXPECT_TRUE(q->Handle()->IsRemote());
  EXPECT_TRUE(q->Handle()->TableOptions().OwnedByStatement);
  EXPECT_FALSE(q->ReadOnly());
  EXPECT_EQ(q->FieldCount(), 3);

  // The statement requests, byte for byte.
  ASSERT_EQ(With(REQUEST_CREATESTMT).size(), 1u);
  EXPECT_EQ(With(REQUEST_CREATESTMT)[0].raw, BuildMessage(REQUEST_CREATESTMT, {U32(70)}, false));
  ASSERT_EQ(With(REQUEST_PREPARESTMT).size(), 1u);
  // The server sees a marker and not the name :Low. The length sent beside the text is 32, its
  // characters without a terminator.
  const std::string text = "Select * From Data Where Qty > ?";
  EXPECT_EQ(With(REQUEST_PREPARESTMT)[0].raw,
            BuildMessage(REQUEST_PREPARESTMT,
                         {U32(kStatementHandle), U32(static_cast<std::uint32_t>(text.size())), text, U8(1),
                          U32(0xFFFFFFFF)},
                         false));
  // The parameter goes with the execute: count, its descriptor, its value.
  ASSERT_EQ(With(REQUEST_EXECUTESTMT).size(), 1u);
  const RecordedRequest execute = With(REQUEST_EXECUTESTMT)[0];
  // Five and not six: the byte 1 and the number 4 are joined into one value before sending.
  ASSERT_EQ(execute.values.size(), 5u);
  // The descriptor is compared as raw memory, so it starts from a zeroed definition; any member
  // not set below must be zero in the client's copy too.
  sql::TQueryParamDesc d = ZeroFieldDefinition();
  d.FieldNo = 1;
  d.FieldName.Assign("Low");
  d.DataType = ftInteger;
  // A 32-bit integer takes 4 bytes, the same width as the U32(4) that carries its value.
  d.PhysicalSize = 4;
  const std::string descriptor(reinterpret_cast<const char*>(&d), sizeof d);
  EXPECT_EQ(execute.raw, BuildMessage(REQUEST_EXECUTESTMT,
                                      {U32(kStatementHandle), U16(1), descriptor, U8(1) + U32(4), U8(0)},
                                      false));

  // Navigation: every row, forwards and back.
  EXPECT_EQ(Names(*q), (std::vector<std::string>{"Ann=5", "Bob=6", "Cy=7"}));
  // Names left the query at its end; Last goes to the server's final record, and Prior then steps
  // from 3 to 2.
  q->Last();
  EXPECT_EQ(q->FieldByName("Name")->AsString(), "Cy");
  q->Prior();
  EXPECT_EQ(q->FieldByName("Name")->AsString(), "Bob");

  // A live edit posts the changed record to the server.
  q->First();
  q->Edit();
  q->FieldByName("Qty")->SetAsInteger(50);
  q->Post();
  const auto modify = With(REQUEST_MODIFYRECORD);
  // Exactly one request: setting the field stays in the edit buffer, and Post alone sends the
  // record.
  ASSERT_EQ(modify.size(), 1u);
  ASSERT_GE(modify[0].values.size(), 5u);
  EXPECT_EQ(modify[0].values[0], U32(kResultHandle));
  std::string expected = Str(table.image.Record("Ann", 50));
  // Compared as a prefix because the value sent may be longer than the record, as the handler also
  // allows for.
  EXPECT_EQ(modify[0].values[4].substr(0, expected.size()), expected);
  EXPECT_EQ(q->FieldByName("Qty")->AsInteger(), 50);
  // Reading the result again shows the change in the server's row, not just in the client's
  // buffer.
  EXPECT_EQ(Names(*q), (std::vector<std::string>{"Ann=50", "Bob=6", "Cy=7"}));

  // Closing frees the server statement; its cursor goes with it, without a
  // request of its own.
  q->Close();
  EXPECT_FALSE(q->Prepared());
  ASSERT_EQ(With(REQUEST_FREESTMT).size(), 1u);
  EXPECT_EQ(With(REQUEST_FREESTMT)[0].raw, BuildMessage(REQUEST_FREESTMT, {U32(kStatementHandle)}, false));
  for (std::uint16_t code : {REQUEST_CREATECURSOR, REQUEST_OPENCURSOR, REQUEST_CLOSECURSOR, REQUEST_FREECURSOR})
    EXPECT_TRUE(With(code).empty()) << "request " << code;

  // Opened again, the statement is prepared anew and the edited row is there.
  q->Open();
  // The close threw the prepared statement away, so the total rises from 1 to 2.
  EXPECT_EQ(With(REQUEST_PREPARESTMT).size(), 2u);
  EXPECT_EQ(Names(*q), (std::vector<std::string>{"Ann=50", "Bob=6", "Cy=7"}));
  // The query is still open here; destroying it must free the second statement just as Close freed
  // the first.
  q.reset();
  EXPECT_EQ(With(REQUEST_FREESTMT).size(), 2u);
}

}  // namespace
}  // namespace korvax::components::testing
