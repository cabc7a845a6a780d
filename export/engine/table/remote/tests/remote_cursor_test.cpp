// A cursor of a remote session against the scripted protocol server: each
// operation is one request, checked byte for byte, and the cursor takes over
// the state the reply carries; malformed replies are protocol errors, server
// call-backs are answered, and a lost reply is sent again only when that is
// harmless.
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "remote_test_support.h"

namespace korvax::testing {
namespace {

// Each test scripts what the server answers, calls one cursor method and then compares the request
// that arrived with the expected values and the getters with the state in the reply. server.On and
// ReplyState install an answer for a request code, so they have to run before the call that sends
// it. An installed answer stays until another replaces it, which is why later steps of a test
// install theirs anew. openState, openIndex and sendTableState shape the reply to an open and have
// to be set before the cursor opens; openState also gives the position that the first request
// after an open is expected to carry.
class RemoteCursorTest : public RemoteFixture {};

TEST_F(RemoteCursorTest, CreateOpenCloseAndFreeAreRequestsOfTheirOwn) {
  // The four numbers differ from each other, so a value read from the wrong place in the open
  // reply shows up in the getters below.
  openState.position = 2;
  openState.record = 7;
  openState.count = 3;
  openState.live = 4;
  auto cursor = std::make_unique<TDataCursor>(*dir);
  // The constructor has already sent the create request, before any name or option is set; the
  // handle it got back identifies the cursor in the requests that follow.
  ExpectLastRequest(REQUEST_CREATECURSOR, {U32(kDirHandle)});
  EXPECT_EQ(cursor->RemoteHandle(), kCursorHandle);
  cursor->SetTableName("Orders.DAT");
  cursor->SetReadOnly(true);
  cursor->SetInMemory(true);
  cursor->Open();
  // The extension is dropped before sending, so "Orders.DAT" goes out as "Orders". The two ones
  // match the two options set above; the first flag was not set and stays 0.
  ExpectLastRequest(REQUEST_OPENCURSOR, {U32(kCursorHandle), "Orders", U8(0), U8(1), U8(1)});

  // Definitions, index and state as the server described them.
  EXPECT_TRUE(cursor->IsOpen());
  EXPECT_TRUE(cursor->ReadOnly());
  EXPECT_EQ(cursor->FieldCount(), 3);
  EXPECT_EQ(cursor->RecordBufferSize(), static_cast<int>(table.data.RecordSize));
  EXPECT_TRUE(cursor->HasAutoIncField());
  TFieldDefinition def{};
  cursor->GetFieldDef(2, def);
  EXPECT_EQ(def.FieldName.Str(), "Qty");
  EXPECT_FALSE(cursor->IsNaturalOrder());
  EXPECT_EQ(cursor->GetKeySize(), table.PrimaryKeySize());
  EXPECT_EQ(cursor->GetRecNo(), 2);
  EXPECT_EQ(cursor->GetCurrentRecordNumber(), 7);
  EXPECT_EQ(cursor->GetRecordCount(), 3);
  EXPECT_EQ(cursor->GetTotalRecordCount(), 4);
  // Field numbers start at 1: number 2 above is "Qty", and 0 is refused as out of range.
  EXPECT_EQ(EngineCodeOf([&] { cursor->GetFieldDef(0, def); }), KORVAX_OUTOFRANGE);

  // A statement's cursor leaves its open, close and free to the statement;
  // it shares the table the first cursor opened.
  const auto before = server.Requests().size();
  {
    TDataCursor owned(*dir, true);
    owned.SetOwnedByStatement(true);
    owned.SetTableName("Orders");
    owned.SetInMemory(true);
    owned.Open(true);
    // The three fields come from the table that the first cursor still holds open, as no request
    // is sent here that could have fetched them.
    EXPECT_EQ(owned.FieldCount(), 3);
    EXPECT_TRUE(owned.IsNaturalOrder());
    owned.Close();
  }
  // Compared after the block has ended, so that the destructor of the owned cursor is covered as
  // well as its open and close.
  EXPECT_EQ(server.Requests().size(), before);

  cursor->Close();
  ExpectLastRequest(REQUEST_CLOSECURSOR, {U32(kCursorHandle)});
  EXPECT_FALSE(cursor->IsOpen());
  // Closing drops the state taken from the server: the count goes from 3 to 0.
  EXPECT_EQ(cursor->GetRecordCount(), 0);
  // The table leaves the directory with the last cursor on it; the owned cursor let go of it
  // earlier, this one just now.
  EXPECT_TRUE(dir->Tables().empty());
  // Close kept the server's cursor and its handle; only destroying the object gives them up, with
  // a request separate from the close.
  cursor.reset();
  ExpectLastRequest(REQUEST_FREECURSOR, {U32(kCursorHandle)});
}

// Which opens the server sends the table's state with, and so which the
// client must read it from: a client that gets this wrong misreads the reply.
TEST_F(RemoteCursorTest, TheOpenReplyCarriesTheTableStateWhenDue) {
  // At 30400 the state is sent in both cases. In the later cases it depends on the two flags: when
  // owned and source are equal, the state comes with the first open and not with the second; when
  // they differ, it is the other way round. For example, owned without source after another open
  // gets it, and owned with source after another open does not.
  struct Case {
    std::int64_t version;
    bool owned, source;
    bool afterAnotherOpen;
    bool stateSent;
  };
  const Case cases[] = {
      {30400, false, false, false, true},  {30400, false, false, true, true},
      {30500, false, false, false, true},  {30500, false, false, true, false},
      {30500, true, false, true, true},    {30500, true, false, false, false},
      {31200, false, false, false, true},  {31200, false, false, true, false},
      {31200, true, false, true, true},    {31200, false, true, true, true},
      {31200, true, true, false, true},    {31200, true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.version << " owned " << c.owned << " source "
                                      << c.source << " second " << c.afterAnotherOpen);
    Connect(c.version);
    // The earlier open is given the table state in any case, so the client knows the definitions
    // before the open under test.
    if (c.afterAnotherOpen) {
      sendTableState = true;
      OpenCursor();
    }
    // Without a table state a first open knows no definitions; the server
    // then names natural order.
    const bool known = c.stateSent || c.afterAnotherOpen;
    // Set only after the earlier open, which needed the state sent; from here on the value applies
    // to the open under test.
    sendTableState = c.stateSent;
    openState.position = 3;
    openIndex = known ? 0 : kNaturalOrder;
    TDataCursor& cursor = OpenCursor(c.owned, c.source);
    EXPECT_TRUE(cursor.IsOpen());
    // The position proves that the client read the right parts of the reply: expecting a table
    // state that is not there, or missing one that is, would take these values from the wrong
    // place.
    EXPECT_EQ(cursor.GetRecNo(), 3);
    // Without a state in this reply the three definitions can only come from the earlier open;
    // with neither, the cursor is open but has no fields.
    EXPECT_EQ(cursor.FieldCount(), known ? 3 : 0);
    // The next case may start with an earlier open, which needs the usual position and the primary
    // index again.
    openState.position = 1;
    openIndex = 0;
  }
}

TEST_F(RemoteCursorTest, MovesSendTheirRequestAndTakeTheStateOfTheReply) {
  TDataCursor& cursor = OpenCursor();
  // A copy of the state after opening: the refresh case expects this position in its request, and
  // it is restored after each case.
  const CursorState opened = openState;
  struct Case {
    const char* name;
    std::uint16_t code;
    std::function<void()> move;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"first", REQUEST_SETTOBEGIN, [&] { cursor.First(); }, {}},
      {"last", REQUEST_SETTOEND, [&] { cursor.Last(); }, {}},
      {"record number", REQUEST_SETTORECNO, [&] { cursor.SetToRecNo(7); }, {I32(7)}},
      {"refresh", REQUEST_REFRESH, [&] { cursor.Refresh(); }, Position(opened)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CursorState reply;
    reply.position = 5;
    reply.record = 11;
    reply.count = 9;
    reply.live = 12;
    // Five bytes, the size of the primary key here: the key read back below is as long as
    // GetKeySize says and has to equal this one.
    reply.key = std::string(5, 'm');
    // Only the moves to the beginning and to the end set a marker, so record number and refresh
    // also check that a marker is cleared.
    reply.beginning = c.code == REQUEST_SETTOBEGIN;
    reply.end = c.code == REQUEST_SETTOEND;
    ReplyState(c.code, reply);
    c.move();
    // First, last and record number name their target themselves and send no position; a refresh
    // depends on where the cursor stands and sends it.
    ExpectLastRequest(c.code, Join({U32(kCursorHandle)}, c.sent));
    EXPECT_EQ(cursor.GetRecNo(), 5);
    EXPECT_EQ(cursor.GetCurrentRecordNumber(), 11);
    EXPECT_EQ(cursor.GetRecordCount(), 9);
    EXPECT_EQ(cursor.GetTotalRecordCount(), 12);
    EXPECT_EQ(cursor.AtBeginning(), reply.beginning);
    EXPECT_EQ(cursor.AtEnd(), reply.end);
    std::vector<std::uint8_t> key(cursor.GetKeySize());
    cursor.GetCurrentKey(key.data());
    EXPECT_EQ(Str(key), reply.key);
    // Back where the next case expects it.
    ReplyState(REQUEST_REFRESH, opened);
    cursor.Refresh();
  }
}

TEST_F(RemoteCursorTest, NextAndPriorServeSeveralCallsFromOneKeptReply) {
  TDataCursor& cursor = OpenCursor();
  // The read-ahead count is sent as the last value of the next and prior requests and limits how
  // many steps one reply may hold.
  cursor.SetReadAheadCount(3);
  CursorState s1, s2, s3;
  s1.position = 1;
  s2.position = 2;
  s3.position = 2;
  s3.end = true;
  server.On(REQUEST_GETNEXTRECORD, [&](ServerConnection& c, const RecordedRequest&) {
    // The reply is a row of steps, each a two-byte result, a cursor state and a record. The third
    // step has the result KORVAX_EOF and an empty record, while the reply as a whole still reports
    // 0.
    c.Reply(0, Join(Join(Join(Join(Join({U16(0)}, s1.Values()), {Str(table.Record("Ann", 5)), U16(0)}),
                              s2.Values()),
                         {Str(table.Record("Bob", 6)), U16(KORVAX_EOF)}),
                    Join(s3.Values(), {""})));
  });
  std::vector<std::uint8_t> buffer(cursor.RecordBufferSize(), 0xEE);
  const auto nameOf = [&](const std::vector<std::uint8_t>& b) {
    char name[21] = {};
    bool blank = true;
    cursor.GetField(1, b.data(), name, blank);
    return blank ? std::string("<null>") : std::string(name);
  };
  EXPECT_EQ(cursor.GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(nameOf(buffer), "Ann");
  std::int32_t qty = 0;
  bool blank = true;
  cursor.GetField(2, buffer.data(), &qty, blank);
  EXPECT_EQ(qty, 5);
  EXPECT_EQ(cursor.GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(nameOf(buffer), "Bob");
  // The cursor keeps a copy of the record it handed out, and that copy moves on with each call
  // served from the kept reply.
  EXPECT_EQ(nameOf(std::vector<std::uint8_t>(cursor.CurrentRecord(),
                                             cursor.CurrentRecord() + cursor.RecordBufferSize())),
            "Bob");
  // The end of the table is a return value and not an exception, even when it comes from the kept
  // reply.
  EXPECT_EQ(cursor.GetNextRecord(buffer.data()), KORVAX_EOF);
  // At the end the caller's buffer is cleared, so Bob's record from the call before does not
  // remain in it.
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(buffer.size(), 0));
  EXPECT_TRUE(cursor.AtEnd());
  EXPECT_EQ(cursor.GetRecNo(), 2);
  // One request for the three calls, with the position the cursor had.
  ASSERT_EQ(RequestsWithCode(REQUEST_GETNEXTRECORD).size(), 1u);
  // The position is the one from before the first of the three calls; the later two did not touch
  // the server.
  ExpectLastRequest(REQUEST_GETNEXTRECORD, Join(Join({U32(kCursorHandle)}, Position(openState)), {U32(3)}));

  // A prior is a request of its own, sent with the position reached.
  server.On(REQUEST_GETPRIORRECORD, [&](ServerConnection& c, const RecordedRequest&) {
    c.Reply(0, Join(Join({U16(0)}, s2.Values()), {Str(table.Record("Bob", 6)), U16(0)}));
  });
  EXPECT_EQ(cursor.GetPriorRecord(buffer.data()), 0);
  EXPECT_EQ(nameOf(buffer), "Bob");
  // The position sent is that of s3, the last step handed out, with its end marker. The server has
  // to learn how far the client got in the kept reply, or its prior would start from the wrong
  // record.
  ExpectLastRequest(REQUEST_GETPRIORRECORD, Join(Join({U32(kCursorHandle)}, Position(s3)), {U32(3)}));

  // Bytes left in the kept reply do not serve a next after another request
  // moved the cursor.
  ReplyState(REQUEST_SETTOBEGIN, openState);
  cursor.First();
  // Ann again, from a fresh reply: this is the second next request of the test.
  EXPECT_EQ(cursor.GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(nameOf(buffer), "Ann");
  EXPECT_EQ(RequestsWithCode(REQUEST_GETNEXTRECORD).size(), 2u);
  // Nor a next the prior's kept reply, not even after the next failed.
  EXPECT_EQ(cursor.GetPriorRecord(nullptr), 0);
  EXPECT_EQ(RequestsWithCode(REQUEST_GETPRIORRECORD).size(), 2u);
  server.On(REQUEST_GETNEXTRECORD, [](ServerConnection& c, const RecordedRequest&) {
    c.ReplyError(KORVAX_LOCKTIMEOUT, "", "Sales", "Orders", "", "", "");
  });
  // The failed call counts as the third next request, and it must leave nothing behind that the
  // following next could be served from.
  EXPECT_EQ(EngineCodeOf([&] { cursor.GetNextRecord(buffer.data()); }), KORVAX_LOCKTIMEOUT);
  server.On(REQUEST_GETNEXTRECORD, [&](ServerConnection& c, const RecordedRequest&) {
    // A single step although three were asked for: a reply may hold fewer steps than the
    // read-ahead count.
    c.Reply(0, Join(Join({U16(0)}, s1.Values()), {Str(table.Record("Cid", 7))}));
  });
  EXPECT_EQ(cursor.GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(nameOf(buffer), "Cid");
  // The four are the first read-ahead, the one after First, the failed one and the one that
  // brought Cid.
  EXPECT_EQ(RequestsWithCode(REQUEST_GETNEXTRECORD).size(), 4u);
}

// Over a compressed link the kept reply is the inflated one.
TEST_F(RemoteCursorTest, ACompressedLinkKeepsTheInflatedReply) {
  Connect(31200, true);
  TDataCursor& cursor = OpenCursor();
  cursor.SetReadAheadCount(2);
  CursorState s;
  server.On(REQUEST_GETNEXTRECORD, [&](ServerConnection& c, const RecordedRequest&) {
    // Two full steps, the second without anything after its record; a client that kept the
    // compressed bytes could not read the second one.
    c.Reply(0, Join(Join(Join(Join({U16(0)}, s.Values()), {Str(table.Record("Ann", 5)), U16(0)}),
                         s.Values()),
                    {Str(table.Record("Bob", 6))}));
  });
  std::vector<std::uint8_t> buffer(cursor.RecordBufferSize());
  EXPECT_EQ(cursor.GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(buffer, table.Record("Ann", 5));
  EXPECT_EQ(cursor.GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(buffer, table.Record("Bob", 6));
  const auto sent = RequestsWithCode(REQUEST_GETNEXTRECORD);
  // An assertion that ends the test, since the lines below index the first request.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].compressed);
  EXPECT_EQ(sent[0].values, Join(Join({U32(kCursorHandle)}, Position(openState)), {U32(2)}));
}

TEST_F(RemoteCursorTest, ARecordBlockFillsConsecutiveBuffers) {
  TDataCursor& cursor = OpenCursor();
  CursorState s;
  s.position = 3;
  s.end = true;
  server.On(REQUEST_READRECORDBLOCK, [&](ServerConnection& c, const RecordedRequest&) {
    // A block reply has one result and one state for the whole block, followed by the number of
    // records and their bytes joined together. Here KORVAX_EOF comes along with two records, so
    // the end does not mean that nothing was read.
    c.Reply(0, Join(Join({U16(KORVAX_EOF)}, s.Values()),
                    {U32(2), Str(table.Record("Ann", 5)) + Str(table.Record("Bob", 6))}));
  });
  const std::size_t size = cursor.RecordBufferSize();
  // Room for three records, filled with 0xEE so that a write past the second one would show.
  std::vector<std::uint8_t> buffers(3 * size, 0xEE);
  // The count goes in as the number of records wanted and comes out as the number read: 3 becomes
  // 2.
  std::int32_t count = 3;
  EXPECT_EQ(cursor.ReadRecordBlock(count, buffers.data()), KORVAX_EOF);
  EXPECT_EQ(count, 2);
  ExpectLastRequest(REQUEST_READRECORDBLOCK, Join(Join({U32(kCursorHandle)}, Position(openState)), {U32(3)}));
  EXPECT_EQ(std::vector<std::uint8_t>(buffers.begin(), buffers.begin() + static_cast<long>(size)),
            table.Record("Ann", 5));
  EXPECT_EQ(std::vector<std::uint8_t>(buffers.begin() + static_cast<long>(size),
                                      buffers.begin() + static_cast<long>(2 * size)),
            table.Record("Bob", 6));
  EXPECT_EQ(buffers[2 * size], 0xEE);  // past the records read: untouched
  EXPECT_EQ(cursor.GetRecNo(), 3);
  EXPECT_TRUE(cursor.AtEnd());
  count = 3;
  // Without a buffer the records are passed over, but the result and the count are reported all
  // the same.
  EXPECT_EQ(cursor.ReadRecordBlock(count, nullptr), KORVAX_EOF);
  EXPECT_EQ(count, 2);
}

// A value longer than its place, a missing value or a count that cannot be:
// each is refused with 15002 and leaves the cursor where it stood.
TEST_F(RemoteCursorTest, MalformedRepliesAreProtocolErrors) {
  TDataCursor& cursor = OpenCursor();
  const std::string record = Str(table.Record("Ann", 5));
  // Builds the values of a state at position 9 after applying one change; had a refused reply been
  // taken over in part, the 9 would show in GetRecNo.
  const auto state = [](auto change) {
    CursorState s;
    s.position = 9;
    change(s);
    return s.Values();
  };
  struct Case {
    const char* name;
    std::uint16_t code;
    std::vector<std::string> reply;
  };
  // The edits below rely on the order in which Values() lists the state: the position is entry 0
  // and the end marker is entry 9, the last, so removing the last value leaves a state without an
  // end marker.
  std::vector<std::string> shortPosition = state([](CursorState&) {});
  shortPosition[0] = std::string(3, '\0');
  std::vector<std::string> longFlag = state([](CursorState&) {});
  longFlag[9] = std::string(2, '\1');
  std::vector<std::string> noEnd = state([](CursorState&) {});
  noEnd.pop_back();
  // Both block cases are judged against the count of 1 the calls below pass in: the first claims
  // two records, the second claims one but sends a byte more than a record holds.
  const Case cases[] = {
      {"key over 523 bytes", REQUEST_SETTOBEGIN,
       state([](CursorState& s) { s.key = std::string(524, 'x'); })},
      {"position of 3 bytes", REQUEST_SETTOBEGIN, shortPosition},
      {"end marker of 2 bytes", REQUEST_SETTOBEGIN, longFlag},
      {"end marker missing", REQUEST_SETTOBEGIN, noEnd},
      {"negative record count", REQUEST_SETTOBEGIN, state([](CursorState& s) { s.count = -1; })},
      {"record longer than the buffer", REQUEST_GETNEXTRECORD,
       Join(Join({U16(0)}, state([](CursorState&) {})), {record + "z"})},
      {"record missing", REQUEST_GETNEXTRECORD, Join({U16(0)}, state([](CursorState&) {}))},
      {"more records than asked for", REQUEST_READRECORDBLOCK,
       Join(Join({U16(0)}, state([](CursorState&) {})), {U32(2), record})},
      {"records longer than their count", REQUEST_READRECORDBLOCK,
       Join(Join({U16(0)}, state([](CursorState&) {})), {U32(1), record + "z"})},
      {"bookmark flag of 4 bytes", REQUEST_SETTOBOOKMARK, Join({U32(1)}, state([](CursorState&) {}))},
      {"index number of 2 bytes", REQUEST_SETINDEXNAME, Join({U16(1)}, state([](CursorState&) {}))},
  };
  std::vector<std::uint8_t> buffer(cursor.RecordBufferSize());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler stays installed beyond this round, so it holds its own copy of the reply instead
    // of a reference into the table of cases.
    const std::vector<std::string> reply = c.reply;
    server.On(c.code, [reply](ServerConnection& conn, const RecordedRequest&) { conn.Reply(0, reply); });
    const int code = EngineCodeOf([&] {
      std::int32_t count = 1;
      switch (c.code) {
        case REQUEST_SETTOBEGIN: cursor.First(); break;
        case REQUEST_GETNEXTRECORD: cursor.GetNextRecord(buffer.data()); break;
        case REQUEST_READRECORDBLOCK: cursor.ReadRecordBlock(count, buffer.data()); break;
        case REQUEST_SETTOBOOKMARK: cursor.SetToBookmark(cursor.GetBookmark(), true, false); break;
        // The cursor is on the primary index, so naming another one is sure to send a request;
        // naming the current index would send none.
        case REQUEST_SETINDEXNAME: cursor.SetIndexName("BYNAME"); break;
      }
    });
    EXPECT_EQ(code, KORVAX_UNCOMPRESS);
    EXPECT_EQ(cursor.GetRecNo(), openState.position);
    EXPECT_EQ(cursor.GetRecordCount(), openState.count);
    // For the failed index switch this matters most: the key size must still be that of the
    // primary index.
    EXPECT_EQ(cursor.GetKeySize(), table.PrimaryKeySize());
  }
}

// Shared by the server's handler and the cursor's slots. The mutex guards answers, which the
// handler fills; the other fields are written by the slots while the cursor works through the
// call-backs inside Refresh.
struct CallbackLog {
  std::mutex mutex;
  std::vector<std::string> answers;  // values of the call-back responses, joined
  int passwordCalls = 0;
  std::vector<std::uint16_t> numbers;
  std::vector<std::string> texts;
};

// The returned true travels back to the server as a response of one byte with the value 1.
bool AnswerPassword(void* ud, TDataCursor&) {
  ++static_cast<CallbackLog*>(ud)->passwordCalls;
  return true;
}

// Kind 8 brings its number in Byte, the other kinds used here in Number. For kind 8 the slot also
// overwrites First and Second, and these are what the cursor sends back.
void RecordSlot(void* ud, TDataCursor&, TDataCursor::TServerCallbackArgs& args) {
  auto* log = static_cast<CallbackLog*>(ud);
  log->numbers.push_back(args.Kind == 8 ? args.Byte : args.Number);
  log->texts.push_back(args.Text);
  if (args.Kind == 8) {
    args.First = 9;
    args.Second = 8;
  }
}

TEST_F(RemoteCursorTest, ServerCallbacksAreAnsweredOrForwarded) {
  TDataCursor& cursor = OpenCursor();
  CallbackLog log;
  cursor.SetPasswordCallback(AnswerPassword, &log);
  cursor.SetServerCallback(4, RecordSlot, &log);
  cursor.SetServerCallback(8, RecordSlot, &log);
  cursor.SetServerCallback(2, RecordSlot, &log);
  // Kind 11 is turned away when it is registered, before any request.
  EXPECT_EQ(EngineCodeOf([&] { cursor.SetServerCallback(11, RecordSlot, &log); }),
            KORVAX_REMOTEINVREQUEST);
  CursorState after;
  after.position = 2;
  server.On(REQUEST_REFRESH, [&](ServerConnection& c, const RecordedRequest&) {
    // Reads the client's answer on the same connection while the refresh is still unfinished, and
    // notes it as the request code followed by length and bytes of each value. If nothing can be
    // read, nothing is noted and the comparison of the answers fails.
    const auto awaitAnswer = [&] {
      RecordedRequest answer;
      if (!c.ReadRequest(answer)) return;
      std::string joined = std::to_string(answer.code) + ":";
      for (const std::string& v : answer.values) joined += std::to_string(v.size()) + "/" + v;
      std::lock_guard lock(log.mutex);
      log.answers.push_back(joined);
    };
    c.Reply(KORVAX_REMOTECALLBACK, {U16(0), U32(kCursorHandle)});
    awaitAnswer();
    // Kinds 4 and 2 only inform the client, so no answer is awaited. Were one sent, the wait after
    // kind 8 would pick it up and the list of answers would not match.
    c.Reply(KORVAX_REMOTECALLBACK, {U16(4), U32(kCursorHandle), U16(40)});
    c.Reply(KORVAX_REMOTECALLBACK, {U16(2), U32(kCursorHandle), "Indexing", U16(7)});
    // The bytes 1 and 2 go out and the slot's 9 and 8 come back.
    c.Reply(KORVAX_REMOTECALLBACK, {U16(8), U32(kCursorHandle), U8(3), "step", U8(1), U8(2)});
    awaitAnswer();
    // No slot is set for this kind, and yet the server waits: the cursor has to answer by itself,
    // with 0.
    c.Reply(KORVAX_REMOTECALLBACK, {U16(1), U32(kCursorHandle), Str(table.Record("Ann", 5)), U32(1)});
    awaitAnswer();
    // A kind the client does not know is passed over without an answer, and the real reply to the
    // refresh is still found behind it.
    c.Reply(KORVAX_REMOTECALLBACK, {U16(99), U32(kCursorHandle)});
    c.Reply(0, after.Values());
  });
  cursor.Refresh();
  EXPECT_EQ(cursor.GetRecNo(), 2);
  EXPECT_EQ(log.passwordCalls, 1);
  // In the order of arrival: 40 from kind 4, 7 from kind 2 and 3 from kind 8. Kind 4 carried no
  // text, hence the empty one below.
  EXPECT_EQ(log.numbers, (std::vector<std::uint16_t>{40, 7, 3}));
  EXPECT_EQ(log.texts, (std::vector<std::string>{"", "Indexing", "step"}));
  {
    // Password: true; kind 8: the two bytes the slot wrote; filter: 0.
    std::lock_guard lock(log.mutex);
    // 75 is the code of the response request. The second literal is split because "\x091" would be
    // read as one hexadecimal escape, and the zero byte is built separately because a literal
    // would end at it.
    EXPECT_EQ(log.answers, (std::vector<std::string>{"75:1/\x01", "75:1/\x09" "1/\x08",
                                                     "75:1/" + std::string(1, '\0')}));
  }
  // The answer for the filter is the last thing sent, which also shows that kind 99 got none.
  ExpectLastRequest(REQUEST_CALLBACKRESPONSE, {U8(0)});

  // A call-back for another cursor is refused, and the connection, which the
  // server holds in the middle of a request, is given up.
  server.On(REQUEST_REFRESH, [](ServerConnection& c, const RecordedRequest&) {
    c.Reply(KORVAX_REMOTECALLBACK, {U16(0), U32(999)});
  });
  EXPECT_EQ(EngineCodeOf([&] { cursor.Refresh(); }), KORVAX_REMOTECALLBACKERR);
  EXPECT_FALSE(session->Connected());
  // Still 1: the refused call-back was of the password kind, but its handle did not match and the
  // slot was not called.
  EXPECT_EQ(log.passwordCalls, 1);
  // The next request reconnects.
  ReplyState(REQUEST_SETTOBEGIN, after);
  cursor.First();
  EXPECT_TRUE(session->Connected());
}

// A reply lost on the way back: a request that only reads or sets a position
// is sent again on a new connection; one that moves the cursor from where it
// stands is not, since the server may have run it.
TEST_F(RemoteCursorTest, LostRepliesAreSentAgainOnlyWhenThatIsHarmless) {
  TDataCursor& cursor = OpenCursor();
  // Counts the attempts across connections: the first is dropped, the second is answered.
  std::atomic<int> firstCalls{0};
  CursorState s;
  s.position = 4;
  server.On(REQUEST_SETTOBEGIN, [&](ServerConnection& c, const RecordedRequest&) {
    if (firstCalls++ == 0) return c.Drop();
    c.Reply(0, s.Values());
  });
  cursor.First();
  EXPECT_EQ(cursor.GetRecNo(), 4);
  const auto firsts = RequestsWithCode(REQUEST_SETTOBEGIN);
  ASSERT_EQ(firsts.size(), 2u);
  // The repeated request is the same byte for byte, only on another connection.
  EXPECT_EQ(firsts[0].raw, firsts[1].raw);
  EXPECT_NE(firsts[0].connection, firsts[1].connection);
  EXPECT_EQ(RequestsWithCode(REQUEST_RECONNECT).size(), 1u);

  server.On(REQUEST_GETNEXTRECORD, [](ServerConnection& c, const RecordedRequest&) { c.Drop(); });
  // Had the server already run the first one, a second next would skip a record without the caller
  // knowing; the loss is therefore reported and a single request is seen.
  EXPECT_EQ(EngineCodeOf([&] { cursor.GetNextRecord(nullptr); }), KORVAX_REMOTECOMMLOST);
  EXPECT_EQ(RequestsWithCode(REQUEST_GETNEXTRECORD).size(), 1u);
  server.On(REQUEST_READRECORDBLOCK, [](ServerConnection& c, const RecordedRequest&) { c.Drop(); });
  std::int32_t count = 2;
  EXPECT_EQ(EngineCodeOf([&] { cursor.ReadRecordBlock(count, nullptr); }), KORVAX_REMOTECOMMLOST);
  EXPECT_EQ(RequestsWithCode(REQUEST_READRECORDBLOCK).size(), 1u);
  // The count passed in was 2; after a failure it is 0, so a caller does not take unread buffers
  // for records.
  EXPECT_EQ(count, 0);
  // Neither lost reply moved the cursor, which still has the position the repeated First brought.
  EXPECT_EQ(cursor.GetRecNo(), 4);
}

TEST_F(RemoteCursorTest, IndexSwitchesAndBookmarksAskTheServer) {
  TDataCursor& cursor = OpenCursor();
  CursorState byName;
  byName.key = std::string(table.NameKeySize(), 'n');
  byName.position = 2;
  // The third argument goes before the state in the reply: for an index switch it is the number of
  // the index now active, for a bookmark whether it was found.
  ReplyState(REQUEST_SETINDEXNAME, byName, {U8(1)});
  cursor.SetIndexName("ByName");
  ExpectLastRequest(REQUEST_SETINDEXNAME,
                    Join(Join({U32(kCursorHandle)}, Position(openState)), {"ByName"}));
  // The name went out as the caller wrote it, but the cursor reports the spelling of the index
  // definition. Names are compared without regard to case, which is why "byname" below counts as
  // the same index.
  EXPECT_EQ(cursor.IndexName(), "BYNAME");
  EXPECT_EQ(cursor.GetKeySize(), table.NameKeySize());
  EXPECT_EQ(cursor.GetRecNo(), 2);
  // The same index again asks nothing.
  cursor.SetIndexName("byname");
  EXPECT_EQ(RequestsWithCode(REQUEST_SETINDEXNAME).size(), 1u);

  // The bookmark of index order is the current key, of the new key size.
  const std::vector<std::uint8_t> mark = cursor.GetBookmark();
  EXPECT_EQ(Str(mark), byName.key);
  CursorState there;
  there.key = byName.key;
  there.position = 6;
  ReplyState(REQUEST_SETTOBOOKMARK, there, {U8(1)});
  EXPECT_TRUE(cursor.SetToBookmark(mark, true, false));
  // The bookmark itself says where to go, so no position is sent. The two flags follow the
  // arguments of the call: true and false become 1 and 0.
  ExpectLastRequest(REQUEST_SETTOBOOKMARK, {U32(kCursorHandle), byName.key, U8(1), U8(0)});
  EXPECT_EQ(cursor.GetRecNo(), 6);
  // A short bookmark is padded to the key size.
  ReplyState(REQUEST_SETTOBOOKMARK, there, {U8(0)});
  // Not found is a return value of false and not an error.
  EXPECT_FALSE(cursor.SetToBookmark({1, 2}, false, true));
  ExpectLastRequest(REQUEST_SETTOBOOKMARK,
                    {U32(kCursorHandle), "\x01\x02" + std::string(table.NameKeySize() - 2, '\0'),
                     U8(0), U8(1)});

  // By number: the primary index by its (empty) name; natural order has none.
  ReplyState(REQUEST_SETINDEXNAME, openState, {U8(0)});
  cursor.SetIndexNumber(0);
  ExpectLastRequest(REQUEST_SETINDEXNAME,
                    Join(Join({U32(kCursorHandle)}, Position(there)), {""}));
  EXPECT_EQ(cursor.GetKeySize(), table.PrimaryKeySize());
  // Both numbers fail, but differently: natural order is a valid number that cannot be asked for
  // by name, while 5 belongs to no index of the table.
  EXPECT_EQ(EngineCodeOf([&] { cursor.SetIndexNumber(kNaturalOrder); }), KORVAX_REMOTEINVREQUEST);
  EXPECT_EQ(EngineCodeOf([&] { cursor.SetIndexNumber(5); }), KORVAX_INVALIDINDEXNAME);

  // A server that switches to natural order: keys of 4 bytes.
  CursorState natural;
  // The reply decides which index is active, not the name asked for: BYNAME is requested, yet the
  // cursor takes the natural order the server names, along with its key size.
  natural.key = U32(5);
  ReplyState(REQUEST_SETINDEXNAME, natural, {U8(kNaturalOrder)});
  cursor.SetIndexName("BYNAME");
  EXPECT_TRUE(cursor.IsNaturalOrder());
  EXPECT_EQ(cursor.GetKeySize(), 4);
}

TEST_F(RemoteCursorTest, ACloneGetsItsServerCursorFromTheCloneRequest) {
  TDataCursor& cursor = OpenCursor();
  server.On(REQUEST_CLONECURSOR,
            [](ServerConnection& c, const RecordedRequest&) { c.Reply(0, {U32(kCloneHandle)}); });
  // Cloning takes two requests: one makes the server's cursor and returns only its handle, the
  // next moves it to where the source stands. This is the state for the second one.
  CursorState there;
  there.position = 3;
  ReplyState(REQUEST_SETTOCURSOR, there, {U16(0)});
  std::unique_ptr<TDataCursor> clone = cursor.Clone();
  ExpectLastRequest(REQUEST_CLONECURSOR, Join({U32(kCursorHandle)}, Position(openState)));
  EXPECT_EQ(clone->RemoteHandle(), kCloneHandle);
  // Still one create and one open, both from the source cursor.
  EXPECT_EQ(RequestsWithCode(REQUEST_CREATECURSOR).size(), 1u);
  EXPECT_EQ(RequestsWithCode(REQUEST_OPENCURSOR).size(), 1u);
  // The clone's own position comes first, a key of zeros and two zero flags as it has not moved
  // yet; then the handle and position of the cursor to go to.
  ExpectLastRequest(REQUEST_SETTOCURSOR,
                    Join(Join({U32(kCloneHandle), std::string(table.PrimaryKeySize(), '\0'), U8(0), U8(0)},
                              {U32(kCursorHandle)}),
                         Position(openState)));
  EXPECT_TRUE(clone->IsOpen());
  EXPECT_EQ(clone->FieldCount(), 3);
  EXPECT_EQ(clone->GetKeySize(), table.PrimaryKeySize());
  EXPECT_EQ(clone->GetRecNo(), 3);
  clone.reset();
  ExpectLastRequest(REQUEST_FREECURSOR, {U32(kCloneHandle)});
  // Freeing the clone closes neither the source nor the table they share.
  EXPECT_TRUE(cursor.IsOpen());

  // The server refusing the position: the clone goes, its server cursor too.
  server.On(REQUEST_SETTOCURSOR, [](ServerConnection& c, const RecordedRequest&) {
    c.ReplyError(KORVAX_NOCURRREC, "", "Sales", "Orders", "", "", "");
  });
  EXPECT_EQ(EngineCodeOf([&] { cursor.Clone(); }), KORVAX_NOCURRREC);
  // One free is from the clone destroyed above, the other from the one that failed; without it the
  // server would keep a cursor nobody holds a handle to.
  EXPECT_EQ(RequestsWithCode(REQUEST_FREECURSOR).size(), 2u);
}

TEST_F(RemoteCursorTest, SuppressingAutoIncrementTellsTheServerOfEachChange) {
  TDataCursor& cursor = OpenCursor();
  cursor.SetSuppressAutoInc(true);
  cursor.SetSuppressAutoInc(true);
  cursor.SetSuppressAutoInc(false);
  const auto sent = RequestsWithCode(REQUEST_SUPPRESSAUTOINC);
  // Three calls but two requests: the second true changes nothing and is not sent.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].raw, BuildMessage(REQUEST_SUPPRESSAUTOINC, {U32(kCursorHandle), U8(1)}, false));
  EXPECT_EQ(sent[1].values, (std::vector<std::string>{U32(kCursorHandle), U8(0)}));
  EXPECT_FALSE(cursor.SuppressAutoInc());
}

TEST_F(RemoteCursorTest, OperationsOnTheTableFilesAreRefused) {
  TDataCursor& cursor = OpenCursor();
  std::vector<std::uint8_t> key(kKeyBufferSize, 0);
  const std::function<void()> operations[] = {
      [&] { cursor.KeyExists(key.data()); },
      [&] { cursor.SeekKey(key.data(), true, false); },
      [&] { cursor.InsertKey(key.data(), 1); },
      [&] { cursor.DeleteKey(key.data()); },
      [&] { cursor.RebuildDeletedIndex(); },
      [&] { cursor.GoToRecordNumber(1); },
  };
  // The number of requests must be the same afterwards: the refusal happens in the client, before
  // anything is sent.
  const auto before = server.Requests().size();
  for (const auto& op : operations) EXPECT_EQ(EngineCodeOf(op), KORVAX_REMOTEINVREQUEST);
  EXPECT_EQ(server.Requests().size(), before);
  // The read brackets touch nothing of a remote table.
  cursor.BeginRead();
  cursor.EndRead();
  EXPECT_FALSE(cursor.TableChanged());
  EXPECT_FALSE(cursor.SynchronizeTable());
}

TEST_F(RemoteCursorTest, ClosingAndFreeingNeverRaiseForTheConnection) {
  TDataCursor& cursor = OpenCursor();
  // Close loses its connection and free gets an error, so both ways of failing are covered.
  server.On(REQUEST_CLOSECURSOR, [](ServerConnection& c, const RecordedRequest&) { c.Drop(); });
  server.On(REQUEST_FREECURSOR, [](ServerConnection& c, const RecordedRequest&) {
    c.ReplyError(KORVAX_REMOTEINVREQUEST, "", "", "", "", "", "");
  });
  EXPECT_NO_THROW(cursor.Close());
  EXPECT_FALSE(cursor.IsOpen());
  // This destroys the cursor that the reference above points to, so it must not be used from here
  // on.
  EXPECT_NO_THROW(cursors.clear());
  // The refused free is not tried again.
  EXPECT_EQ(RequestsWithCode(REQUEST_FREECURSOR).size(), 1u);

  // A failed open leaves the cursor closed and the table released.
  server.On(REQUEST_OPENCURSOR, [](ServerConnection& c, const RecordedRequest&) {
    c.ReplyError(KORVAX_OSENOENT, "", "Sales", "Orders", "", "", "");
  });
  TDataCursor failing(*dir);
  failing.SetTableName("Orders");
  EXPECT_EQ(EngineCodeOf([&] { failing.Open(); }), KORVAX_OSENOENT);
  EXPECT_FALSE(failing.IsOpen());
  // The first cursor was destroyed above, so an entry left here could only come from the failed
  // open.
  EXPECT_TRUE(dir->Tables().empty());
}

}  // namespace
}  // namespace korvax::testing
