// The filters of a remote cursor against the scripted protocol server: each
// filter operation is one request, checked byte for byte for the server
// versions that change its form; the cursor changes its filter list and its
// state only after the whole reply has been read; malformed replies are
// protocol errors; and the server's record call-back is answered by the
// cursor's call-back filter.
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "engine/library/block_buffer.h"
#include "engine/library/exp_stream.h"
#include "engine/library/expression_eval.h"
#include "remote_test_support.h"

namespace korvax::testing {
namespace {

constexpr std::uint32_t kFilterHandle = 0x3344;

bool KeepOddRecords(void*, TDataCursor&, const std::uint8_t*, std::int32_t n) { return n % 2 == 1; }

class RemoteFilterTest : public RemoteFixture {
 protected:
  void ReplyAdd(std::uint16_t code, std::vector<std::string> values) {
    server.On(code, [values](ServerConnection& c, const RecordedRequest&) { c.Reply(0, values); });
  }

  TFilter* AddExpressionFilter(TDataCursor& cursor, const char* text, bool narrow = false) {
    return cursor.AddFilter(nullptr, text, false, false, true, false, narrow, nullptr, true, nullptr);
  }

  TFilter* AddCallbackFilter(TDataCursor& cursor, FilterRecordCallback callback, void* userData,
                             bool costCheck, bool estimateCounts, bool narrow) {
    return cursor.AddFilter(userData, nullptr, false, false, costCheck, estimateCounts, narrow, callback,
                            false, nullptr);
  }

  // The operation that sends the request code: a new filter, or a switch of
  // the given one (null: all).
  void RunFilterRequest(TDataCursor& cursor, std::uint16_t code, TFilter* filter) {
    switch (code) {
      case REQUEST_ADDEXPRFILTER:
        AddExpressionFilter(cursor, "Qty < 3");
        break;
      case REQUEST_ADDCALLBACKFILTER:
        AddCallbackFilter(cursor, KeepOddRecords, nullptr, false, false, false);
        break;
      case REQUEST_ACTIVATEFILTER:
        cursor.ActivateFilter(filter);
        break;
      case REQUEST_DEACTIVATEFILTER:
        cursor.DeactivateFilter(filter);
        break;
      default:
        cursor.DropFilter(filter);
        break;
    }
  }

  static std::string StreamOf(const TExpToken* tree, bool argumentLayout) {
    BlockBuffer image;
    const std::int32_t n =
        argumentLayout ? MeasureExpressionStreamV2(tree, image) : MeasureExpressionStream(tree, image);
    return std::string(reinterpret_cast<const char*>(image.Data()), static_cast<std::size_t>(n));
  }
};

// The add requests by server version: the tree's layout and whether the
// EstimateCounts flag travels.
TEST_F(RemoteFilterTest, AddRequestsFollowTheServerVersion) {
  struct Case {
    std::int64_t version;
    bool argumentLayout;
    bool estimateFlag;
  };
  for (const Case& k : {Case{31200, true, true}, Case{31100, true, true}, Case{31000, true, false},
                        Case{30400, true, false}, Case{30300, false, false}}) {
    SCOPED_TRACE(k.version);
    Connect(k.version);
    TDataCursor& cursor = OpenCursor();
    ReplyAdd(REQUEST_ADDEXPRFILTER, {U32(kFilterHandle), U8(2)});
    TFilter* f = AddExpressionFilter(cursor, "Qty > 5", true);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(f->Expression, nullptr);
    std::vector<std::string> sent = {U32(kCursorHandle)};
    const std::string image = StreamOf(f->Expression, k.argumentLayout);
    ASSERT_FALSE(image.empty());
    sent.push_back(U32(static_cast<std::uint32_t>(image.size())));
    sent.push_back(image);
    sent.push_back(U8(1));  // OwnsExpression
    sent.push_back(U8(1));  // NarrowByPrevious
    sent.push_back(U8(1));  // CostCheck
    if (k.estimateFlag) sent.push_back(U8(0));
    ExpectLastRequest(REQUEST_ADDEXPRFILTER, sent);
    EXPECT_EQ(f->ServerHandle, kFilterHandle);
    EXPECT_EQ(f->Level, 2);
    EXPECT_FALSE(f->Active);
    EXPECT_FALSE(f->IsCallbackFilter);

    ReplyAdd(REQUEST_ADDCALLBACKFILTER, {U32(kFilterHandle + 1)});
    TFilter* cb = AddCallbackFilter(cursor, KeepOddRecords, nullptr, false, true, false);
    std::vector<std::string> cbSent = {U32(kCursorHandle), U8(0), U8(0)};
    if (k.estimateFlag) cbSent.push_back(U8(1));
    ExpectLastRequest(REQUEST_ADDCALLBACKFILTER, cbSent);
    EXPECT_EQ(cb->ServerHandle, kFilterHandle + 1);
    EXPECT_EQ(cb->Level, 0);
    EXPECT_TRUE(cb->IsCallbackFilter);
    // The filter without NarrowByPrevious stands first.
    ASSERT_EQ(cursor.FilterCount(), 2u);
    EXPECT_EQ(cursor.FilterAt(0), cb);
    EXPECT_EQ(cursor.FilterAt(1), f);
  }
}

// The image that travels is the tree itself: read back, it is the same
// comparison of the stored field with the constant.
TEST_F(RemoteFilterTest, TheSentTreeReadsBackAsTheFilter) {
  TDataCursor& cursor = OpenCursor();
  ReplyAdd(REQUEST_ADDEXPRFILTER, {U32(kFilterHandle), U8(0)});
  AddExpressionFilter(cursor, "5 < Qty");
  const auto adds = RequestsWithCode(REQUEST_ADDEXPRFILTER);
  ASSERT_EQ(adds.size(), 1u);
  ASSERT_GE(adds[0].values.size(), 3u);
  const std::string& image = adds[0].values[2];
  EXPECT_EQ(AsU32(adds[0].values[1]), image.size());
  ExpTree back;
  ReadExpressionStream(reinterpret_cast<const std::uint8_t*>(image.data()),
                       static_cast<std::int32_t>(image.size()), back);
  ASSERT_NE(back, nullptr);
  // Column on the left, the mirrored code '>'.
  EXPECT_EQ(back->Code, 5);
  ASSERT_NE(back->Left, nullptr);
  EXPECT_EQ(back->Left->FieldNumber, 2);
  ASSERT_NE(back->Right, nullptr);
  std::int32_t v = 0;
  std::memcpy(&v, back->Right->Value(), 4);
  EXPECT_EQ(v, 5);
}

// Drop, activate and deactivate: the position and the filter's server handle
// (0 for all), then the cursor state of the reply.
TEST_F(RemoteFilterTest, SwitchRequestsCarryThePositionAndTheServerHandle) {
  TDataCursor& cursor = OpenCursor();
  ReplyAdd(REQUEST_ADDEXPRFILTER, {U32(kFilterHandle), U8(1)});
  TFilter* a = AddExpressionFilter(cursor, "Qty > 5");
  ReplyAdd(REQUEST_ADDEXPRFILTER, {U32(kFilterHandle + 7), U8(1)});
  TFilter* b = AddExpressionFilter(cursor, "Name = 'Ann'");

  struct Case {
    const char* name;
    std::uint16_t code;
    TFilter* filter;
    std::uint32_t handleSent;
    bool aActive, bActive;
    std::size_t count;
  };
  const Case cases[] = {
      {"activate a", REQUEST_ACTIVATEFILTER, a, kFilterHandle, true, false, 2},
      {"activate all", REQUEST_ACTIVATEFILTER, nullptr, 0, true, true, 2},
      {"deactivate b", REQUEST_DEACTIVATEFILTER, b, kFilterHandle + 7, true, false, 2},
      {"deactivate all", REQUEST_DEACTIVATEFILTER, nullptr, 0, false, false, 2},
      {"drop a", REQUEST_DROPFILTER, a, kFilterHandle, false, false, 1},
      {"drop all", REQUEST_DROPFILTER, nullptr, 0, false, false, 0},
  };
  CursorState before = openState;
  std::int32_t position = 10;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CursorState after;
    after.position = ++position;
    after.record = position + 100;
    after.key = std::string(5, static_cast<char>('a' + position % 20));
    ReplyState(k.code, after);
    RunFilterRequest(cursor, k.code, k.filter);
    ExpectLastRequest(k.code, Join(Join({U32(kCursorHandle)}, Position(before)), {U32(k.handleSent)}));
    EXPECT_EQ(cursor.GetRecNo(), after.position);
    ASSERT_EQ(cursor.FilterCount(), k.count);
    if (k.count == 2) {
      EXPECT_EQ(a->Active, k.aActive);
      EXPECT_EQ(b->Active, k.bActive);
      EXPECT_EQ(cursor.UseBitmap(), k.aActive || k.bActive);
    } else if (k.count == 1) {
      EXPECT_EQ(cursor.FilterAt(0), b);
    }
    before = after;
  }
}

// A damaged reply, or an error the server reports, leaves the filter list,
// the filters and the cursor where they were.
TEST_F(RemoteFilterTest, MalformedRepliesChangeNothing) {
  TDataCursor& cursor = OpenCursor();
  ReplyAdd(REQUEST_ADDEXPRFILTER, {U32(kFilterHandle), U8(1)});
  TFilter* kept = AddExpressionFilter(cursor, "Qty > 5");
  const std::int32_t recNo = cursor.GetRecNo();

  CursorState good;
  good.position = 9;
  std::vector<std::string> overlongKey = good.Values();
  overlongKey[7] = std::string(kCurrentKeyCapacity + 1, 'x');
  std::vector<std::string> wideMarker = good.Values();
  wideMarker[9] = U16(1);
  std::vector<std::string> shortState = good.Values();
  shortState.pop_back();

  struct Case {
    const char* name;
    std::uint16_t code;
    std::vector<std::string> reply;
  };
  const std::vector<Case> cases = {
      {"add: no level", REQUEST_ADDEXPRFILTER, {U32(kFilterHandle)}},
      {"add: short handle", REQUEST_ADDEXPRFILTER, {U16(1), U8(1)}},
      {"add: level wider than its field", REQUEST_ADDEXPRFILTER, {U32(kFilterHandle), U16(1)}},
      {"add: a level that is none", REQUEST_ADDEXPRFILTER, {U32(kFilterHandle), U8(3)}},
      {"add call-back: empty reply", REQUEST_ADDCALLBACKFILTER, {}},
      {"add call-back: handle too long", REQUEST_ADDCALLBACKFILTER, {I64(1)}},
      {"activate: state cut short", REQUEST_ACTIVATEFILTER, shortState},
      {"activate: key longer than any", REQUEST_ACTIVATEFILTER, overlongKey},
      {"deactivate: marker too wide", REQUEST_DEACTIVATEFILTER, wideMarker},
      {"drop: state cut short", REQUEST_DROPFILTER, shortState},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ReplyAdd(k.code, k.reply);
    EXPECT_EQ(EngineCodeOf([&] { RunFilterRequest(cursor, k.code, kept); }), KORVAX_UNCOMPRESS);
    ASSERT_EQ(cursor.FilterCount(), 1u);
    EXPECT_EQ(cursor.FilterAt(0), kept);
    EXPECT_FALSE(kept->Active);
    EXPECT_EQ(cursor.GetRecNo(), recNo);
  }

  // The server's own refusal is raised with its code.
  server.On(REQUEST_ADDEXPRFILTER, [](ServerConnection& c, const RecordedRequest&) {
    c.ReplyError(KORVAX_INVALIDFILTER, "", "Sales", "Orders", "", "", "bad");
  });
  EXPECT_EQ(EngineCodeOf([&] { AddExpressionFilter(cursor, "Qty < 3"); }), KORVAX_INVALIDFILTER);
  server.On(REQUEST_ACTIVATEFILTER, [](ServerConnection& c, const RecordedRequest&) {
    c.ReplyError(KORVAX_NOSUCHFILTER, "", "Sales", "Orders", "", "", "");
  });
  EXPECT_EQ(EngineCodeOf([&] { cursor.ActivateFilter(kept); }), KORVAX_NOSUCHFILTER);
  EXPECT_EQ(cursor.FilterCount(), 1u);
  EXPECT_FALSE(kept->Active);
}

// A filter request whose reply is lost may have run on the server: an add
// or a drop is not sent again; an activation or deactivation, which sets a
// state, is sent once more on a new connection.  Whatever fails, the cursor
// keeps its filters as they were.
TEST_F(RemoteFilterTest, LostRepliesAreSentAgainOnlyForActivation) {
  TDataCursor& cursor = OpenCursor();
  ReplyAdd(REQUEST_ADDEXPRFILTER, {U32(kFilterHandle), U8(1)});
  TFilter* kept = AddExpressionFilter(cursor, "Qty > 5");
  for (const std::uint16_t code : {REQUEST_ADDEXPRFILTER, REQUEST_ADDCALLBACKFILTER, REQUEST_DROPFILTER,
                                   REQUEST_ACTIVATEFILTER, REQUEST_DEACTIVATEFILTER}) {
    SCOPED_TRACE(code);
    server.On(code, [](ServerConnection& c, const RecordedRequest&) { c.Drop(); });
    const std::size_t before = RequestsWithCode(code).size();
    EXPECT_EQ(EngineCodeOf([&] {
                RunFilterRequest(cursor, code, code == REQUEST_DEACTIVATEFILTER ? nullptr : kept);
              }),
              KORVAX_REMOTECOMMLOST);
    const bool repeatable = code == REQUEST_ACTIVATEFILTER || code == REQUEST_DEACTIVATEFILTER;
    EXPECT_EQ(RequestsWithCode(code).size(), before + (repeatable ? 2 : 1));
    ASSERT_EQ(cursor.FilterCount(), 1u);
    EXPECT_EQ(cursor.FilterAt(0), kept);
    EXPECT_FALSE(kept->Active);
  }
}

// What the cursor refuses itself asks the server nothing.
TEST_F(RemoteFilterTest, RefusalsOfTheCursorSendNoRequest) {
  TDataCursor& cursor = OpenCursor();
  ReplyAdd(REQUEST_ADDEXPRFILTER, {U32(kFilterHandle), U8(1)});
  TFilter* f = AddExpressionFilter(cursor, "Qty > 5");
  // The table is open already: the server sends no table state again.
  sendTableState = false;
  TDataCursor& other = OpenCursor();
  ReplyAdd(REQUEST_ADDEXPRFILTER, {U32(kFilterHandle + 1), U8(1)});
  TFilter* foreign = AddExpressionFilter(other, "Qty > 6");
  const std::size_t sent = server.Requests().size();

  EXPECT_EQ(EngineCodeOf([&] { cursor.ActivateFilter(foreign); }), KORVAX_NOSUCHFILTER);
  EXPECT_EQ(EngineCodeOf([&] { cursor.DeactivateFilter(foreign); }), KORVAX_NOSUCHFILTER);
  EXPECT_EQ(EngineCodeOf([&] { cursor.DropFilter(foreign); }), KORVAX_NOSUCHFILTER);
  EXPECT_EQ(EngineCodeOf([&] { AddExpressionFilter(cursor, "Qty + 1"); }), KORVAX_INVALIDFILTER);
  EXPECT_EQ(EngineCodeOf([&] {
              cursor.AddFilter(nullptr, nullptr, false, false, false, false, false, nullptr, false, nullptr);
            }),
            KORVAX_INVALIDFILTER);
  // A new tree for a filter is not a request the server knows.
  TExpToken* tree = CopyExpression(f->Expression);
  EXPECT_EQ(EngineCodeOf([&] { cursor.SetFilterExpression(tree, f); }), KORVAX_REMOTEINVREQUEST);
  EXPECT_EQ(server.Requests().size(), sent);
  EXPECT_EQ(cursor.FilterCount(), 1u);
}

// The server tests records by calling back with kind 1: the first call-back
// filter of the list answers for each record.
TEST_F(RemoteFilterTest, RecordCallBacksAreAnsweredByTheCallBackFilter) {
  TDataCursor& cursor = OpenCursor();
  struct Seen {
    std::vector<std::int32_t> numbers;
    std::vector<std::string> names;
    const RemoteTableImage* table = nullptr;
  } seen;
  seen.table = &table;
  const FilterRecordCallback record = [](void* user, TDataCursor&, const std::uint8_t* r, std::int32_t n) {
    auto& s = *static_cast<Seen*>(user);
    s.numbers.push_back(n);
    s.names.emplace_back(reinterpret_cast<const char*>(r + s.table->fields[0].Offset + 1));
    return n % 2 == 1;
  };
  ReplyAdd(REQUEST_ADDEXPRFILTER, {U32(kFilterHandle), U8(0)});
  AddExpressionFilter(cursor, "Qty > 5");
  ReplyAdd(REQUEST_ADDCALLBACKFILTER, {U32(kFilterHandle + 1)});
  TFilter* cb = AddCallbackFilter(cursor, record, &seen, false, false, true);
  // A second call-back filter is never asked.
  ReplyAdd(REQUEST_ADDCALLBACKFILTER, {U32(kFilterHandle + 2)});
  AddCallbackFilter(cursor, KeepOddRecords, nullptr, false, false, true);
  ASSERT_EQ(cursor.FilterAt(1), cb);

  std::mutex mutex;
  std::vector<std::string> answers;
  CursorState after;
  after.position = 3;
  server.On(REQUEST_ACTIVATEFILTER, [&](ServerConnection& c, const RecordedRequest&) {
    const std::pair<const char*, std::int32_t> rows[] = {{"Ann", 1}, {"Bob", 2}, {"Cy", 7}};
    for (const auto& [name, n] : rows) {
      c.Reply(KORVAX_REMOTECALLBACK, {U16(1), U32(kCursorHandle), Str(table.Record(name, n)), I32(n)});
      RecordedRequest answer;
      if (!c.ReadRequest(answer)) return;
      std::lock_guard lock(mutex);
      answers.push_back(std::to_string(answer.code) + ":" + (answer.values.empty() ? "" : answer.values[0]));
    }
    c.Reply(0, after.Values());
  });
  cursor.ActivateFilter(cb);
  EXPECT_EQ(seen.numbers, (std::vector<std::int32_t>{1, 2, 7}));
  EXPECT_EQ(seen.names, (std::vector<std::string>{"Ann", "Bob", "Cy"}));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(answers, (std::vector<std::string>{"75:" + U8(1), "75:" + U8(0), "75:" + U8(1)}));
  }
  EXPECT_TRUE(cb->Active);
  EXPECT_EQ(cursor.GetRecNo(), 3);

  // A record longer than the cursor's record buffer is refused, and the
  // connection that the server holds mid-request is given up.
  server.On(REQUEST_DEACTIVATEFILTER, [&](ServerConnection& c, const RecordedRequest&) {
    std::string longer = Str(table.Record("Dee", 4)) + "x";
    c.Reply(KORVAX_REMOTECALLBACK, {U16(1), U32(kCursorHandle), longer, I32(4)});
  });
  EXPECT_EQ(EngineCodeOf([&] { cursor.DeactivateFilter(cb); }), KORVAX_UNCOMPRESS);
  EXPECT_FALSE(session->Connected());
  EXPECT_TRUE(cb->Active);
  EXPECT_EQ(seen.numbers.size(), 3u);
}

}  // namespace
}  // namespace korvax::testing
