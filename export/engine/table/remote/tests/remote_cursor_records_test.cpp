// Records, locks, searches, ranges, index definitions and blobs of a remote
// cursor against the scripted protocol server: each operation is one
// request, checked byte for byte; the cursor takes the state of a reply only
// once it is read whole; blobs go by request on older servers and whole
// inside the records on newer ones.
#include <functional>

#include <gtest/gtest.h>

#include "remote_test_support.h"

namespace korvax::testing {
namespace {

// Drives a remote cursor through its record, blob and index calls while a scripted server plays
// the other side. A test registers a reply for a request code, makes the cursor call, then
// compares the last recorded request with the expected list of values. The state in a reply is
// where the cursor stands next, so the expected position of a request comes from the reply before
// it, and the order of steps within a test matters. The inherited table, openState, openIndex and
// sendTableState describe what an open is answered with, so tests adjust them before they open a
// cursor.
class RemoteRecordsTest : public RemoteFixture {
 protected:
  // The table gets a memo field (number 4) for the blob cases.
  void AddMemoField() {
    // The field number, the count given to LayoutRecord and FieldCount must agree. The memo is the
    // fourth field and therefore stands at index 3, where MemoOffset looks for it.
    table.fields.push_back(MakeField(4, "Notes", ftBlob, 0, fstMemo));
    table.data.RecordSize = LayoutRecord(table.fields.data(), 4, "Orders", "Sales");
    table.data.FieldCount = 4;
  }
  // Valid only after AddMemoField, because before it there is no fourth field to index.
  std::size_t MemoOffset() const { return table.fields[3].Offset; }
  // AddIndex and DeleteIndex are refused on the client unless the table is open exclusively, so a
  // test that wants such a request to reach the server opens this way. The cursor belongs to the
  // fixture's list and the returned reference stays good when the list grows, since the list holds
  // pointers.
  TDataCursor& OpenExclusive() {
    cursors.push_back(std::make_unique<TDataCursor>(*dir));
    TDataCursor& c = *cursors.back();
    c.SetTableName("Orders");
    c.SetExclusive(true);
    c.Open();
    return c;
  }
  // A record whose memo field holds value (its first 4 bytes) and blob id 5.
  std::vector<std::uint8_t> WithMemo(std::vector<std::uint8_t> r, std::int32_t value) const {
    // The memo takes nine bytes from its offset: a leading 1, the value in bytes 1 to 4 and the
    // blob id in bytes 5 to 8. The value is a block number such as 3 while the blob is closed, or
    // a negated handle such as -21 once it is open. The copies go through memcpy because the
    // offset need not be aligned.
    r[MemoOffset()] = 1;
    std::memcpy(r.data() + MemoOffset() + 1, &value, 4);
    const std::uint32_t id = 5;
    std::memcpy(r.data() + MemoOffset() + 5, &id, 4);
    return r;
  }
};

// The record number is the position plus 10, so a test notices when the two are mixed up:
// StateAt(2, 'r') gives position 2, record 12 and key "rrrrr".
CursorState StateAt(std::int32_t position, char key) {
  CursorState s;
  s.position = position;
  s.record = position + 10;
  s.key = std::string(5, key);
  return s;
}

// The cases form one chain over a single cursor. Each positioned request must carry the state that
// the last state-bearing reply left behind, so moving, adding or removing a case changes what
// later ones have to send.
TEST_F(RemoteRecordsTest, EachOperationIsOneRequestWithTheStateOfItsReply) {
  TDataCursor& cursor = OpenCursor();
  const std::vector<std::uint8_t> ann = table.Record("Ann", 5);
  const std::vector<std::uint8_t> bob = table.Record("Bob", 6);
  std::vector<std::uint8_t> buffer(cursor.RecordBufferSize());
  std::vector<std::uint8_t> key(kKeyBufferSize, 0);
  key[0] = 1;
  key[4] = 9;
  // The caller's key buffer is larger than the key. Only the first PrimaryKeySize bytes belong in
  // the request, and this is the part the search and range cases expect.
  const std::string sentKey(reinterpret_cast<const char*>(key.data()), table.PrimaryKeySize());
  // Set inside the loop just before the last case runs. The lambda captures the pointer by
  // reference, so it sees the cursor assigned there and not this null.
  TDataCursor* other = nullptr;
  struct Case {
    const char* name;
    std::uint16_t code;
    std::function<void()> run;
    std::vector<std::string> sent;          // after the handle and (when positioned) the position
    bool positioned;
    std::vector<std::string> before, after;  // reply values around the state
    bool state;
    std::function<void()> check;
  };
  const std::string annS = Str(ann), bobS = Str(bob);
  // The buffer passes from case to case. The first sends Ann and gets Bob back, so the second
  // sends Bob; the end of the file clears the buffer, and the clone fills it with Ann again. A
  // delete without a buffer sends a record of zero bytes, and a range without an end key sends a
  // key of zero bytes. The closing U32(0) of append and modify is the number of blobs that travel
  // with the record.
  const Case cases[] = {
      {"current record", REQUEST_GETCURRECORD, [&] { EXPECT_EQ(cursor.GetCurrentRecord(buffer.data(), false), 0); },
       {annS, U8(0)}, true, {U16(0)}, {bobS}, true,
       [&] {
         // The replied record has to arrive twice: in the caller's buffer and in the cursor's own
         // current record.
         EXPECT_EQ(buffer, bob);
         EXPECT_EQ(std::vector<std::uint8_t>(cursor.CurrentRecord(), cursor.CurrentRecord() + bob.size()), bob);
       }},
      {"current record at the end", REQUEST_GETCURRECORD,
       [&] { EXPECT_EQ(cursor.GetCurrentRecord(buffer.data(), false), KORVAX_EOF); }, {bobS, U8(0)}, true,
       {U16(KORVAX_EOF)}, {}, true, [&] { EXPECT_EQ(buffer, std::vector<std::uint8_t>(buffer.size(), 0)); }},
      {"clone", REQUEST_CLONECURRECORD, [&] { EXPECT_EQ(cursor.CloneCurrentRecord(buffer.data()), 0); }, {}, true,
       {U16(0)}, {annS}, true, [&] { EXPECT_EQ(buffer, ann); }},
      {"append", REQUEST_APPENDRECORD, [&] { cursor.AppendRecord(buffer.data(), true); }, {annS, U8(1), U32(0)},
       true, {}, {}, true, {}},
      {"modify", REQUEST_MODIFYRECORD, [&] { cursor.ModifyRecord(buffer.data(), false, true); },
       {annS, U8(0), U8(1), U32(0)}, true, {}, {}, true, {}},
      {"delete", REQUEST_DELETERECORD, [&] { cursor.DeleteRecord(nullptr, false); },
       {std::string(ann.size(), '\0'), U8(0)}, true, {}, {}, true, {}},
      {"flush", REQUEST_FLUSHBUFFERS, [&] { cursor.FlushBuffers(true, false, true, false, true); },
       {U8(1), U8(0), U8(1), U8(0), U8(1)}, false, {}, {}, false, {}},
      {"nearest search on a prefix", REQUEST_FIND,
       [&] { EXPECT_TRUE(cursor.FindKey(true, key.data(), 1, true, 3, buffer.data())); },
       {sentKey, U32(1), U8(1), U8(3), U8(1)}, true, {U8(1)}, {bobS}, true, [&] { EXPECT_EQ(buffer, bob); }},
      {"search without a result buffer", REQUEST_FIND,
       [&] { EXPECT_FALSE(cursor.FindKey(true, key.data(), 0, false, 0, nullptr)); },
       {sentKey, U32(0), U8(0), U8(0), U8(0)}, true, {U8(0)}, {}, true, {}},
      {"range open above", REQUEST_SETRANGE, [&] { cursor.SetRange(true, key.data(), 1, nullptr, 0); },
       {sentKey, U32(1), std::string(table.PrimaryKeySize(), '\0'), U32(0)}, true, {}, {}, true,
       [&] { EXPECT_TRUE(cursor.RangeActive()); }},
      {"range reset", REQUEST_RESETRANGE, [&] { cursor.ResetRange(); }, {}, true, {}, {}, true,
       [&] { EXPECT_FALSE(cursor.RangeActive()); }},
      {"cancel", REQUEST_CANCELRECORD, [&] { cursor.CancelRecord(); }, {}, false, {}, {}, false, {}},
      {"to another cursor's record", REQUEST_SETTOCURSOR,
       [&] { EXPECT_EQ(cursor.SetToCursor(*other), KORVAX_RECNOTFOUND); },
       {U32(kCursorHandle), openState.key, U8(0), U8(0)}, true, {U16(KORVAX_RECNOTFOUND)}, {}, true, {}},
  };
  // GetCurrentRecord sends the buffer's contents along, so it must hold Ann before the first case.
  std::memcpy(buffer.data(), ann.data(), ann.size());
  // The position the next request is expected to carry, starting with the one the open reply gave.
  CursorState now = openState;
  int step = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.code == REQUEST_SETTOCURSOR) {
      // The other cursor is this same server cursor's handle, at the open state.
      server.On(REQUEST_CREATECURSOR,
                [](ServerConnection& conn, const RecordedRequest&) { conn.Reply(0, {U32(kCursorHandle)}); });
      sendTableState = false;  // a second open of the table
      // Opened only now and before the reply is scripted, so the open is not the last request when
      // the case is checked. This cursor still stands at the open state, which is why the case
      // expects openState.key and not the key of the cursor that moves.
      other = &OpenCursor();
    }
    if (c.code == REQUEST_APPENDRECORD) std::memcpy(buffer.data(), ann.data(), ann.size());
    ++step;
    // Each step has a state of its own, so a request built from an outdated position fails the
    // comparison. Step 1 gives position 1, record 11 and key "bbbbb". Steps without a state use up
    // their number too: the search after the flush still carries step 6, with key "ggggg".
    const CursorState reply = StateAt(step, static_cast<char>('a' + step));
    const std::vector<std::string> values =
        c.state ? Join(Join(c.before, reply.Values()), c.after) : std::vector<std::string>{};
    // The values are captured by copy because the handler stays registered after this pass of the
    // loop has ended.
    server.On(c.code, [values](ServerConnection& conn, const RecordedRequest&) { conn.Reply(0, values); });
    c.run();
    std::vector<std::string> sent = {U32(kCursorHandle)};
    // Built from the state before this reply, so it must come before now is moved on below.
    if (c.positioned) sent = Join(sent, Position(now));
    ExpectLastRequest(c.code, Join(sent, c.sent));
    // Flush and cancel bring no state, so the cursor stays put and now must stay with it.
    if (c.state) {
      now = reply;
      EXPECT_EQ(cursor.GetRecNo(), reply.position);
      EXPECT_EQ(cursor.GetCurrentRecordNumber(), reply.record);
    }
    if (c.check) c.check();
  }
}

TEST_F(RemoteRecordsTest, EditLocksFollowTheRequestsThatTookAndReleasedThem) {
  TDataCursor& cursor = OpenCursor();
  std::vector<std::uint8_t> buffer = table.Record("Ann", 5);
  // The cursor writes a whole record into this buffer, so a size that differs has to end the test
  // before the first read.
  ASSERT_EQ(buffer.size(), static_cast<std::size_t>(cursor.RecordBufferSize()));
  const CursorState onRecord = StateAt(2, 'r');
  // The handler refers to the local record and state and builds its reply when the request
  // arrives, so both must outlive its last use.
  const auto replyRecord = [&] {
    server.On(REQUEST_GETCURRECORD, [&](ServerConnection& c, const RecordedRequest&) {
      c.Reply(0, Join(Join({U16(0)}, onRecord.Values()), {Str(buffer)}));
    });
  };
  // Reading with the lock flag: the server took the lock.
  replyRecord();
  EXPECT_EQ(cursor.GetCurrentRecord(buffer.data(), true), 0);
  // The lock is kept under the record number from the reply, 12, and not under the position, 2.
  EXPECT_EQ(cursor.LockedRecord(), onRecord.record);
  // The request still carries the open position, since the new state arrives only with its reply.
  // The last value, 1, is the lock flag.
  ExpectLastRequest(REQUEST_GETCURRECORD, Join(Join({U32(kCursorHandle)}, Position(openState)),
                                              {Str(buffer), U8(1)}));
  // A modify with the unlock flag released it on the server.
  ReplyState(REQUEST_MODIFYRECORD, onRecord);
  cursor.ModifyRecord(buffer.data(), true, false);
  EXPECT_EQ(cursor.LockedRecord(), 0);
  // A cancel: the request, then the lock forgotten without another one.
  EXPECT_EQ(cursor.GetCurrentRecord(buffer.data(), true), 0);
  cursor.CancelRecord();
  EXPECT_EQ(cursor.LockedRecord(), 0);
  // Neither the modify nor the cancel needed a separate unlock, as each request released the lock
  // by itself.
  EXPECT_TRUE(RequestsWithCode(REQUEST_WRITEUNLOCKRECORD).empty());
  // Deleting the record under edit ends the edit.
  EXPECT_EQ(cursor.GetCurrentRecord(buffer.data(), true), 0);
  ReplyState(REQUEST_DELETERECORD, StateAt(2, 's'));
  cursor.DeleteRecord(buffer.data(), true);
  EXPECT_EQ(cursor.LockedRecord(), 0);

  // A server without the cancel request gets the unlock request.
  Connect(30800);
  TDataCursor& old = OpenCursor();
  replyRecord();
  EXPECT_EQ(old.GetCurrentRecord(buffer.data(), true), 0);
  old.CancelRecord();
  EXPECT_TRUE(RequestsWithCode(REQUEST_CANCELRECORD).size() == 1u);
  // The unlock names the record by its number, 12, next to the current position.
  ExpectLastRequest(REQUEST_WRITEUNLOCKRECORD,
                    Join(Join({U32(kCursorHandle)}, Position(onRecord)), {I32(onRecord.record)}));
  EXPECT_EQ(old.LockedRecord(), 0);
}

// When the connection drops after a request arrived, the client cannot know whether the server
// carried it out. Sending an append again could add the record twice, so such calls report the
// loss and leave the repeat to the caller.
TEST_F(RemoteRecordsTest, RequestsThatLockOrChangeAreNotSentAgainAfterALostReply) {
  TDataCursor& cursor = OpenCursor();
  std::vector<std::uint8_t> buffer = table.Record("Ann", 5);
  struct Case {
    const char* name;
    std::uint16_t code;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"read with lock", REQUEST_GETCURRECORD, [&] { cursor.GetCurrentRecord(buffer.data(), true); }},
      {"append", REQUEST_APPENDRECORD, [&] { cursor.AppendRecord(buffer.data(), false); }},
      {"modify", REQUEST_MODIFYRECORD, [&] { cursor.ModifyRecord(buffer.data(), true, false); }},
      {"delete", REQUEST_DELETERECORD, [&] { cursor.DeleteRecord(nullptr, false); }},
      {"unlock", REQUEST_WRITEUNLOCKRECORD, [&] { cursor.UnlockRecordForEdit(3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is recorded before the connection goes, so the count below shows whether it was
    // sent a second time. The same cursor serves all the cases, which means that it must be able
    // to reach the server again after each loss.
    server.On(c.code, [](ServerConnection& conn, const RecordedRequest&) { conn.Drop(); });
    EXPECT_EQ(EngineCodeOf(c.run), KORVAX_REMOTECOMMLOST);
    EXPECT_EQ(RequestsWithCode(c.code).size(), 1u);
    // Matters most for the read with lock: without a reply the cursor must not claim a lock it
    // cannot be sure of.
    EXPECT_EQ(cursor.LockedRecord(), 0);
    EXPECT_EQ(cursor.GetRecNo(), openState.position);
  }
  // A read without the lock is harmless to repeat.
  std::atomic<int> calls{0};
  const CursorState s = StateAt(4, 'q');
  server.On(REQUEST_GETCURRECORD, [&](ServerConnection& conn, const RecordedRequest&) {
    // Only the first call is dropped. The caller sees no error, just the record and position 4
    // from the second answer.
    if (calls++ == 0) return conn.Drop();
    conn.Reply(0, Join(Join({U16(0)}, s.Values()), {Str(buffer)}));
  });
  EXPECT_EQ(cursor.GetCurrentRecord(buffer.data(), false), 0);
  EXPECT_EQ(cursor.GetRecNo(), 4);
}

// Each reply goes wrong at a different value, and several only after a complete and valid state. A
// cursor that took the state over as soon as it was read would then stand at position 7, which the
// checks after each case would show.
TEST_F(RemoteRecordsTest, MalformedRepliesLeaveTheCursorAsItWas) {
  AddMemoField();
  Connect(31200);
  // Exclusive because of the DeleteIndex case, which would otherwise fail with
  // KORVAX_NEEDEXCLACCESS before its reply was ever read.
  TDataCursor& cursor = OpenExclusive();
  std::vector<std::uint8_t> buffer = table.Record("Ann", 5);
  const std::string record = Str(buffer);
  const std::vector<std::string> state = StateAt(7, 'z').Values();
  std::vector<std::uint8_t> key(kKeyBufferSize, 0);
  std::vector<std::uint8_t> blobRecord = WithMemo(buffer, 3);
  std::vector<std::uint8_t> data(16);
  std::uint32_t count = 0;
  struct Case {
    const char* name;
    std::uint16_t code;
    std::vector<std::string> reply;
    std::function<void()> run;
  };
  // Every value has a length of its own, so a result of 4 bytes where 2 are expected is an error
  // even though its number is 0. The same holds for three bytes of blob data announced as two.
  const Case cases[] = {
      {"record longer than the buffer", REQUEST_GETCURRECORD, Join(Join({U16(0)}, state), {record + "x"}),
       [&] { cursor.GetCurrentRecord(buffer.data(), false); }},
      {"record missing", REQUEST_GETCURRECORD, Join({U16(0)}, state),
       [&] { cursor.GetCurrentRecord(buffer.data(), false); }},
      {"result of 4 bytes", REQUEST_CLONECURRECORD, Join(Join({U32(0)}, state), {record}),
       [&] { cursor.CloneCurrentRecord(buffer.data()); }},
      {"found flag of 2 bytes", REQUEST_FIND, Join({U16(1)}, state),
       [&] { cursor.FindKey(true, key.data(), 0, false, 0, nullptr); }},
      {"searched record missing", REQUEST_FIND, Join({U8(1)}, state),
       [&] { cursor.FindKey(true, key.data(), 0, false, 0, buffer.data()); }},
      {"range state cut short", REQUEST_SETRANGE, {state[0], state[1]},
       [&] { cursor.SetRange(true, key.data(), 0, key.data(), 0); }},
      {"deleted index number of 2 bytes", REQUEST_DELETEINDEX, Join({U16(1)}, state),
       [&] { cursor.DeleteIndex("BYNAME"); }},
      {"blob data longer than its size", REQUEST_OPENBLOB, {U16(0), Str(blobRecord), U32(2), "abc"},
       [&] { cursor.OpenBlob(4, blobRecord.data(), 1, false, true, count, false); }},
      {"blob size missing", REQUEST_OPENBLOB, {U16(0), Str(blobRecord)},
       [&] { cursor.OpenBlob(4, blobRecord.data(), 1, false, true, count, false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> reply = c.reply;
    server.On(c.code, [reply](ServerConnection& conn, const RecordedRequest&) { conn.Reply(0, reply); });
    // A successful open writes a handle into the memo field, so an unchanged record shows that the
    // failed one stopped before that.
    const std::vector<std::uint8_t> before = blobRecord;
    EXPECT_EQ(EngineCodeOf(c.run), KORVAX_UNCOMPRESS);
    EXPECT_EQ(cursor.GetRecNo(), openState.position);
    EXPECT_EQ(cursor.GetCurrentRecordNumber(), openState.record);
    EXPECT_EQ(cursor.OpenBlobCount(), 0u);
    EXPECT_EQ(blobRecord, before);
  }
}

// At this server version the blob lives on the server and each call is a request. The cases depend
// on their order: the open puts the handle into the buffer, the following requests send that
// record, and the free brings the original back.
TEST_F(RemoteRecordsTest, OlderServersDoEveryBlobOperation) {
  AddMemoField();
  Connect(31000);
  TDataCursor& cursor = OpenCursor();
  std::vector<std::uint8_t> buffer = WithMemo(table.Record("Ann", 5), 3);
  const std::vector<std::uint8_t> withHandle = WithMemo(buffer, -21);
  const std::string b = Str(buffer), h = Str(withHandle);
  std::vector<std::uint8_t> data(8, 0);
  std::uint32_t n = 0;
  const CursorState s = StateAt(3, 'b');
  struct Case {
    const char* name;
    std::uint16_t code;
    std::function<EngineErrorCode()> run;
    std::vector<std::string> sent;  // after the handle
    std::vector<std::string> reply;
    EngineErrorCode result;
    std::function<void()> check;
  };
  // Only the open sends the position and gets a state, here behind the record. A reply may also
  // end after its result code, as in the refused case, where the size must drop from the 1 of the
  // case before to 0.
  const Case cases[] = {
      {"open", REQUEST_OPENBLOB, [&] { return cursor.OpenBlob(4, buffer.data(), 2, false, true, n, false); },
       Join(Position(openState), {U16(4), b, U8(2), U8(0), U8(1)}), Join({U16(0), h}, s.Values()), 0,
       [&] {
         EXPECT_EQ(buffer, withHandle);
         EXPECT_EQ(cursor.GetRecNo(), 3);
         EXPECT_EQ(cursor.OpenBlobCount(), 0u);  // the server holds it
       }},
      {"read past the end", REQUEST_GETBLOB,
       [&] { return cursor.GetBlob(4, buffer.data(), 2, data.data(), 5, n, true); },
       {U16(4), h, U32(2), U32(5), U8(1)}, {U16(KORVAX_ENDOFBLOB), U32(3), "xyz"}, KORVAX_ENDOFBLOB,
       [&] {
         // A short read is a result and not an exception: 5 bytes were asked for from offset 2, 3
         // came, and both the count and the bytes are delivered together with KORVAX_ENDOFBLOB.
         EXPECT_EQ(n, 3u);
         EXPECT_EQ(std::string(data.begin(), data.begin() + 3), "xyz");
       }},
      {"write", REQUEST_PUTBLOB, [&] { return cursor.PutBlob(4, buffer.data(), 1, "pq", 2, false); },
       {U16(4), h, U32(1), U32(2), "pq", U8(0)}, {U16(0), h}, 0, {}},
      {"truncate", REQUEST_TRUNCATEBLOB, [&] { return cursor.TruncateBlob(4, buffer.data(), 1, false); },
       {U16(4), h, U32(1), U8(0)}, {U16(0), h}, 0, {}},
      {"size", REQUEST_GETBLOBSIZE, [&] { return cursor.GetBlobSize(4, buffer.data(), n, false); },
       {U16(4), h, U8(0)}, {U16(0), U32(1)}, 0, [&] { EXPECT_EQ(n, 1u); }},
      {"refused by the server", REQUEST_GETBLOBSIZE, [&] { return cursor.GetBlobSize(4, buffer.data(), n, false); },
       {U16(4), h, U8(0)}, {U16(KORVAX_INVALIDBLOBHANDLE)}, KORVAX_INVALIDBLOBHANDLE,
       [&] { EXPECT_EQ(n, 0u); }},
      {"free", REQUEST_FREEBLOB, [&] { return cursor.FreeBlob(4, buffer.data(), false, true); },
       {U16(4), h, U8(0), U8(1)}, {U16(0), b}, 0, [&] { EXPECT_EQ(Str(buffer), b); }},
      {"free all", REQUEST_FREEALLBLOBS, [&] {
         // FreeAllBlobs gives no result code, so the case supplies a 0 to fit the others.
         cursor.FreeAllBlobs(true, false);
         return EngineErrorCode{0};
       },
       {U8(1)}, {}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> reply = c.reply;
    server.On(c.code, [reply](ServerConnection& conn, const RecordedRequest&) { conn.Reply(0, reply); });
    EXPECT_EQ(c.run(), c.result);
    ExpectLastRequest(c.code, Join({U32(kCursorHandle)}, c.sent));
    if (c.check) c.check();
  }
  // A count read larger than asked for is a protocol error.
  server.On(REQUEST_GETBLOB, [](ServerConnection& conn, const RecordedRequest&) {
    conn.Reply(0, {U16(0), U32(9), "123456789"});
  });
  // Four bytes are asked for and nine announced. Taking the reply at its word would write past the
  // 8 bytes of data, so it is refused and the count stays 0.
  EXPECT_EQ(EngineCodeOf([&] { cursor.GetBlob(4, buffer.data(), 0, data.data(), 4, n, false); }), KORVAX_UNCOMPRESS);
  EXPECT_EQ(n, 0u);
}

TEST_F(RemoteRecordsTest, NewerServersSendBlobsWholeInsideTheRecords) {
  AddMemoField();
  Connect(31200);
  TDataCursor& cursor = OpenCursor();
  std::vector<std::uint8_t> buffer = WithMemo(table.Record("Ann", 5), 3);
  // Taken before the open, which replaces the memo's value in the buffer.
  const std::string sentOpen = Str(buffer);
  // The server answers with its handle in the field: -21, so its handle is 21.
  const std::vector<std::uint8_t> answered = WithMemo(buffer, -21);
  server.On(REQUEST_OPENBLOB, [&](ServerConnection& c, const RecordedRequest&) {
    c.Reply(0, {U16(0), Str(answered), U32(5), "hello"});
  });
  std::uint32_t size = 0;
  ASSERT_EQ(cursor.OpenBlob(4, buffer.data(), 2, false, false, size, false), 0);
  // Unlike the open on an older server, this one sends no position, and its reply brings the
  // blob's size and data in place of a state.
  ExpectLastRequest(REQUEST_OPENBLOB, {U32(kCursorHandle), U16(4), sentOpen, U8(2), U8(0), U8(0)});
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(cursor.OpenBlobCount(), 1u);
  // Reads, writes and sizes go to the copy: no request.
  const auto before = server.Requests().size();
  char read[8] = {};
  std::uint32_t got = 0;
  // Eight bytes are asked for and five exist, so the call reports the end of the blob and still
  // hands over the five.
  EXPECT_EQ(cursor.GetBlob(4, buffer.data(), 0, read, 8, got, false), KORVAX_ENDOFBLOB);
  EXPECT_EQ(std::string(read, got), "hello");
  // Writing at offset 5, right behind "hello", extends the copy to 7 bytes.
  EXPECT_EQ(cursor.PutBlob(4, buffer.data(), 5, "!!", 2, false), 0);
  EXPECT_EQ(cursor.GetBlobSize(4, buffer.data(), size, false), 0);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(server.Requests().size(), before);

  // The modify carries the blob: count, server handle, size, data.
  ReplyState(REQUEST_MODIFYRECORD, StateAt(2, 'm'));
  // The record goes out as it stands in the buffer; the server finds the blob through the handle
  // 21 that follows separately.
  const std::string modified = Str(buffer);
  cursor.ModifyRecord(buffer.data(), false, false);
  ExpectLastRequest(REQUEST_MODIFYRECORD, Join(Join({U32(kCursorHandle)}, Position(openState)),
                                              {modified, U8(0), U8(0), U32(1), U32(21), U32(7), "hello!!"}));
  // Posted: a second post carries no blob; the blob stays open (not free-after-post).
  EXPECT_EQ(cursor.OpenBlobCount(), 1u);
  cursor.ModifyRecord(buffer.data(), false, false);
  EXPECT_EQ(RequestsWithCode(REQUEST_MODIFYRECORD).back().values.back(), U32(0));

  // Emptied: the handle and size 0, no data; a refused post keeps it modified.
  EXPECT_EQ(cursor.TruncateBlob(4, buffer.data(), 0, false), 0);
  server.On(REQUEST_APPENDRECORD, [](ServerConnection& c, const RecordedRequest&) {
    c.ReplyError(KORVAX_KEYVIOL, "", "Sales", "Orders", "", "BYNAME", "");
  });
  // The refusal must leave the blob marked as modified, or the repeated append would lose the
  // change.
  EXPECT_EQ(EngineCodeOf([&] { cursor.AppendRecord(buffer.data(), false); }), KORVAX_KEYVIOL);
  const auto refused = RequestsWithCode(REQUEST_APPENDRECORD).back().values;
  // Stops the test before end() - 3 could reach in front of the list.
  ASSERT_GE(refused.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(refused.end() - 3, refused.end()),
            (std::vector<std::string>{U32(1), U32(21), U32(0)}));
  ReplyState(REQUEST_APPENDRECORD, StateAt(4, 'n'));
  cursor.AppendRecord(buffer.data(), false);
  // The whole list is compared, position included, so this also shows that the refused append did
  // not move the cursor.
  EXPECT_EQ(RequestsWithCode(REQUEST_APPENDRECORD).back().values, refused);

  // The last free tells the server, with its own handle in the field, and
  // gives the field its block number back.
  std::vector<std::uint8_t> serverView = buffer;
  const std::int32_t serverValue = -21;
  std::memcpy(serverView.data() + MemoOffset() + 1, &serverValue, 4);
  // The reply holds no record, so the block number has to come from what the client kept when it
  // opened the blob.
  server.On(REQUEST_FREEBLOB, [](ServerConnection& c, const RecordedRequest&) { c.Reply(0, {U16(0)}); });
  EXPECT_EQ(cursor.FreeBlob(4, buffer.data(), false, true), 0);
  ExpectLastRequest(REQUEST_FREEBLOB, {U32(kCursorHandle), U16(4), Str(serverView), U8(0), U8(1)});
  EXPECT_EQ(cursor.OpenBlobCount(), 0u);
  std::int32_t value = 0;
  std::memcpy(&value, buffer.data() + MemoOffset() + 1, 4);
  // The block number the field held before the open.
  EXPECT_EQ(value, 3);
}

// The record arrives with a negative memo value, -30, and is followed by the blob's size and data.
// The cursor must open its copy from these, because the caller makes no OpenBlob call.
TEST_F(RemoteRecordsTest, AClonedRecordOpensItsBlobsFromTheSameReply) {
  AddMemoField();
  Connect(31200);
  TDataCursor& cursor = OpenCursor();
  const std::vector<std::uint8_t> record = WithMemo(table.Record("Ann", 5), -30);
  server.On(REQUEST_CLONECURRECORD, [&](ServerConnection& c, const RecordedRequest&) {
    c.Reply(0, Join(Join({U16(0)}, StateAt(2, 'c').Values()), {Str(record), U32(3), "abc"}));
  });
  std::vector<std::uint8_t> buffer(cursor.RecordBufferSize());
  EXPECT_EQ(cursor.CloneCurrentRecord(buffer.data()), 0);
  EXPECT_EQ(cursor.OpenBlobCount(), 1u);
  std::uint32_t size = 0;
  EXPECT_EQ(cursor.GetBlobSize(4, buffer.data(), size, false), 0);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(cursor.GetRecNo(), 2);
}

TEST_F(RemoteRecordsTest, IndexDefinitionsChangeOnTheServerAndInTheHeaderCopy) {
  TDataCursor& cursor = OpenCursor();
  // Only the name and the first field are filled in. The field count and the key size are left to
  // the cursor, and the expected descriptor below has them completed.
  TIndexDescriptor d = ZeroIndexDescriptor();
  d.Name.Assign("BYQTY");
  d.FieldNumbers[0] = 2;
  // Exclusive use is checked before anything goes out.
  EXPECT_EQ(EngineCodeOf([&] { cursor.AddIndex(d, true); }), KORVAX_NEEDEXCLACCESS);
  EXPECT_EQ(EngineCodeOf([&] { cursor.DeleteIndex("BYNAME"); }), KORVAX_NEEDEXCLACCESS);
  cursor.Close();
  cursor.SetExclusive(true);
  cursor.Open();
  // The position expected in the next request is built from openState, so from here on it is that
  // of a default state.
  openState = CursorState{};

  TIndexDescriptor sent = d;
  sent.FieldCount = 1;
  sent.KeySize = static_cast<std::uint16_t>(table.PrimaryKeySize() + 4);
  ReplyState(REQUEST_ADDSECONDARYINDEX, StateAt(1, 'a'));
  cursor.AddIndex(d, true);
  ExpectLastRequest(REQUEST_ADDSECONDARYINDEX,
                    Join(Join({U32(kCursorHandle)}, Position(openState)), {BytesOf(sent), U8(1)}));
  // The count was 1 with BYNAME alone, so the added definition makes it 2 without the table being
  // opened again.
  EXPECT_EQ(cursor.GetIndexCount(), 2);
  EXPECT_TRUE(cursor.IndexNameExists("BYQTY"));

  // A refused add leaves no trace in the copy.
  TIndexDescriptor other = d;
  other.Name.Assign("BYQTY2");
  server.On(REQUEST_ADDSECONDARYINDEX, [](ServerConnection& c, const RecordedRequest&) {
    c.ReplyError(KORVAX_KEYVIOL, "", "Sales", "Orders", "", "BYQTY2", "");
  });
  EXPECT_EQ(EngineCodeOf([&] { cursor.AddIndex(other, false); }), KORVAX_KEYVIOL);
  EXPECT_FALSE(cursor.IndexNameExists("BYQTY2"));
  EXPECT_EQ(cursor.GetIndexCount(), 2);

  // The state from the successful add. The refused one after it brought none, so the delete must
  // still start from here.
  const CursorState after = StateAt(1, 'a');
  ReplyState(REQUEST_DELETEINDEX, StateAt(1, 'd'), {U8(0)});
  // Index names are found regardless of case, yet the request carries the name as the caller wrote
  // it.
  cursor.DeleteIndex("byname");
  ExpectLastRequest(REQUEST_DELETEINDEX,
                    Join(Join({U32(kCursorHandle)}, Position(after)), {"byname", U8(1)}));
  EXPECT_FALSE(cursor.IndexNameExists("BYNAME"));
  EXPECT_EQ(cursor.GetIndexCount(), 1);
  EXPECT_EQ(cursor.IndexNumber, 0);
  EXPECT_EQ(EngineCodeOf([&] { cursor.DeleteIndex("NOSUCH"); }), KORVAX_INVALIDINDEXNAME);
}

}  // namespace
}  // namespace korvax::testing

namespace korvax::testing {
namespace {

// Both openings are set up through the fixture's members, which must have their values before
// OpenCursor runs. The first cursor has no index to search, while the second has one but is given
// no key.
TEST_F(RemoteRecordsTest, SearchesWithoutAKeyOrAnIndexSendNothing) {
  openIndex = kNaturalOrder;
  TDataCursor& natural = OpenCursor();
  openIndex = 0;
  sendTableState = false;
  TDataCursor& indexed = OpenCursor();
  std::vector<std::uint8_t> key(kKeyBufferSize, 0);
  // Counted after both opens, so only requests from the searches and the range could change it.
  const auto before = server.Requests().size();
  EXPECT_FALSE(indexed.FindKey(true, nullptr, 0, true, 0, nullptr));
  EXPECT_FALSE(natural.FindKey(true, key.data(), 0, true, 0, nullptr));
  // Without an index the range is ignored quietly: no error and no active range.
  natural.SetRange(true, key.data(), 0, key.data(), 0);
  EXPECT_FALSE(natural.RangeActive());
  EXPECT_EQ(server.Requests().size(), before);
}

}  // namespace
}  // namespace korvax::testing
