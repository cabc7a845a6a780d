// A remote statement's result cursor read from the reply that describes it:
// its info, its open values and its field list (with computed fields and
// their expression streams from server version 30800), and what a short or
// damaged reply leaves: a protocol error and the cursor as it was.
#include <gtest/gtest.h>

#include "engine/library/block_buffer.h"
#include "engine/library/exp_stream.h"
#include "engine/library/expression_parser.h"
#include "engine/library/expression_types.h"
#include "remote_test_support.h"

namespace korvax::testing {
namespace {

constexpr std::uint32_t kResultHandle = 0x0900;

class RemoteResultTest : public RemoteFixture {
 protected:
  // Makes values the session's current reply, as the reply of a statement
  // request would be.
  void LoadReply(const std::vector<std::string>& values) {
    server.On(REQUEST_EXECUTESTMT,
              [values](ServerConnection& c, const RecordedRequest&) { c.Reply(0, values); });
    session->EnsureConnected();
    session->SetRequestCode(REQUEST_EXECUTESTMT);
    session->BeginRequest();
    session->PackRequest();
    session->SendAndReceive();
    session->CheckReply();
  }

  // A canned result's cursor: owned by its statement, not a source, so the
  // open values carry the table state whatever else holds the table.
  static std::vector<std::string> Info(const std::string& table, bool owned = true, bool source = false) {
    return {U32(kResultHandle), table, U8(0), U8(0), U8(0), U8(owned), U8(source)};
  }

  std::vector<std::string> OpenValues() const {
    CursorState s;
    s.key = "nnnn";
    return Join(Join(table.StateValues(version), s.Values()), {U8(kNaturalOrder)});
  }

  // A typed tree over the table's stored fields, in its stream form.
  std::string StreamOf(TDataCursor& cursor, const char* text) {
    TExpressionParser parser(&cursor);
    parser.ErrorCode = KORVAX_SQLPARSE;
    parser.SetText(text);
    parser.NextToken();
    ExpTree tree = parser.ParseExpression(AllowExtendedPredicates);
    ResolveExpressionTypes(KORVAX_SQLPARSE, "Sales", "Orders", "select list", tree.get(), nullptr, &cursor,
                           &TDataCursor::ResolveFilterColumn, true, false);
    BlockBuffer image;
    const std::int32_t n = MeasureExpressionStreamV2(tree.get(), image);
    return std::string(reinterpret_cast<const char*>(image.Data()), static_cast<std::size_t>(n));
  }

  TFieldDefinition Stored(int index, const char* name, std::uint16_t position) const {
    TFieldDefinition d = table.fields[static_cast<std::size_t>(index)];
    d.FieldName.Assign(name);
    d.FieldNo = position;
    return d;
  }
  static TFieldDefinition Computed(const char* name, std::uint16_t position) {
    TFieldDefinition d = MakeField(position, name, ftInteger);
    d.Computed = 1;
    return d;
  }

  // The result cursor opened from a reply of info and open values.
  std::unique_ptr<TDataCursor> OpenResult() {
    auto c = std::make_unique<TDataCursor>(*dir, true);
    LoadReply(Join(Info("Orders"), OpenValues()));
    c->ReadCursorInfo();
    c->OpenFromReply();
    return c;
  }

  std::int32_t IntField(TDataCursor& c, std::uint16_t n, const std::vector<std::uint8_t>& buffer) {
    std::int32_t v = 0;
    bool blank = true;
    c.GetField(n, buffer.data(), &v, blank);
    return blank ? -1 : v;
  }
};

TEST_F(RemoteResultTest, InfoAndOpenComeFromTheReplyWithoutARequest) {
  const auto before = server.Requests().size();
  auto c = std::make_unique<TDataCursor>(*dir, true);
  LoadReply(Join({U32(kResultHandle), "Orders", U8(1), U8(1), U8(1), U8(1), U8(0)}, OpenValues()));
  c->ReadCursorInfo();
  EXPECT_EQ(c->RemoteHandle(), kResultHandle);
  EXPECT_EQ(c->TableName(), "Orders");
  EXPECT_TRUE(c->TableOptions().Exclusive);
  EXPECT_TRUE(c->TableOptions().InMemory);
  EXPECT_TRUE(c->TableOptions().KeepOpen);
  EXPECT_TRUE(c->TableOptions().OwnedByStatement);
  EXPECT_FALSE(c->TableOptions().SourceOpen);
  c->OpenFromReply();
  EXPECT_TRUE(c->IsOpen());
  EXPECT_EQ(c->FieldCount(), 3);
  EXPECT_TRUE(c->IsNaturalOrder());
  std::vector<std::uint8_t> key(c->GetKeySize());
  c->GetCurrentKey(key.data());
  EXPECT_EQ(Str(key), "nnnn");
  // Closing and freeing a statement's cursor is the statement's business.
  c.reset();
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), before + 1);  // only the request that brought the reply
  EXPECT_EQ(requests.back().code, REQUEST_EXECUTESTMT);
}

TEST_F(RemoteResultTest, ShortOrDamagedInfoLeavesTheCursorAsItWas) {
  const std::vector<std::vector<std::string>> replies = {
      {U32(kResultHandle), "Orders", U8(0), U8(0), U8(0), U8(1)},  // no source-open flag
      {U16(9), "Orders", U8(0), U8(0), U8(0), U8(1), U8(0)},       // a handle of 2 bytes
      {U32(kResultHandle), "", U8(0), U8(0), U8(0), U8(1), U8(0)},  // no table name
      {U32(kResultHandle), std::string(256, 'T'), U8(0), U8(0), U8(0), U8(1), U8(0)},
      {U32(kResultHandle), "Orders", U16(0), U8(0), U8(0), U8(1), U8(0)},
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.size());
    TDataCursor c(*dir, true);
    LoadReply(reply);
    EXPECT_EQ(EngineCodeOf([&] { c.ReadCursorInfo(); }), KORVAX_UNCOMPRESS);
    EXPECT_EQ(c.RemoteHandle(), 0u);
    EXPECT_EQ(c.TableName(), "");
    EXPECT_FALSE(c.TableOptions().OwnedByStatement);
  }
  // The open values cut short: the open fails and leaves nothing open.
  TDataCursor c(*dir, true);
  auto values = Join(Info("Orders"), OpenValues());
  values.pop_back();
  LoadReply(values);
  c.ReadCursorInfo();
  EXPECT_EQ(EngineCodeOf([&] { c.OpenFromReply(); }), KORVAX_UNCOMPRESS);
  EXPECT_FALSE(c.IsOpen());
  EXPECT_TRUE(dir->Tables().empty());
}

TEST_F(RemoteResultTest, TableInfoGivesTheFieldListWithComputedFields) {
  struct Case {
    std::int64_t version;
    bool expression;  // the server sends the computed field's expression
  };
  for (const Case& k : {Case{31200, true}, Case{30800, true}, Case{30700, false}}) {
    SCOPED_TRACE(k.version);
    Connect(k.version);
    // The expression is typed against an ordinary cursor on the same table.
    const std::string twice = StreamOf(OpenCursor(), "Qty * 2");
    auto c = OpenResult();
    const std::uint16_t recordSize = c->RecordBufferSize();
    TFieldDefinition amount = Stored(1, "Amount", 1);
    TFieldDefinition computed = Computed("Twice", 2);
    std::vector<std::string> info = {U16(2), BytesOf(amount), BytesOf(computed)};
    if (k.expression) {
      info.push_back(U32(static_cast<std::uint32_t>(twice.size())));
      info.push_back(twice);
    }
    LoadReply(info);
    c->ReadTableInfo();
    EXPECT_EQ(c->FieldCount(), 2);
    EXPECT_TRUE(c->HasComputedFields());
    EXPECT_EQ(c->RecordBufferSize(), recordSize + 5);
    TFieldDefinition d = ZeroFieldDefinition();
    c->GetFieldDef(2, d);
    EXPECT_EQ(static_cast<int>(d.Offset), static_cast<int>(recordSize));
    EXPECT_EQ(d.FieldName.Str(), "Twice");
    // A record as the server sends it, computed value included; a changed
    // stored value is computed again here only when the expression came.
    std::vector<std::uint8_t> buffer = table.Record("Ann", 5);
    buffer.resize(c->RecordBufferSize(), 0);
    buffer[recordSize] = 1;
    const std::int32_t sent = 99;
    std::memcpy(&buffer[recordSize + 1], &sent, 4);
    EXPECT_EQ(IntField(*c, 2, buffer), 99);
    const std::int32_t seven = 7;
    c->PutField(1, buffer.data(), &seven, true, false);
    EXPECT_EQ(IntField(*c, 1, buffer), 7);
    EXPECT_EQ(IntField(*c, 2, buffer), k.expression ? 14 : 99);
  }
}

// Every malformed field list is a protocol error; the cursor keeps the list
// it had, whose computed field still evaluates (its tree was not freed).
TEST_F(RemoteResultTest, MalformedFieldListsAreRefusedAndTheOldListStays) {
  TDataCursor& plain = OpenCursor();
  const std::string twice = StreamOf(plain, "Qty * 2");
  auto c = OpenResult();
  const std::uint16_t recordSize = c->RecordBufferSize();
  const TFieldDefinition amount = Stored(1, "Amount", 1);
  const TFieldDefinition computed = Computed("Twice", 2);
  LoadReply({U16(2), BytesOf(amount), BytesOf(computed), U32(static_cast<std::uint32_t>(twice.size())), twice});
  c->ReadTableInfo();

  TFieldDefinition outside = amount;
  outside.Offset = static_cast<std::uint16_t>(table.data.RecordSize - 2);
  TFieldDefinition badName = amount;
  badName.FieldName.Assign("9x");
  TFieldDefinition pointer = computed;
  std::memset(pointer.ExpressionPointer, 0x5A, sizeof pointer.ExpressionPointer);
  std::string damaged = twice;
  damaged.replace(0, 4, U32(0x7FFFFFFF));  // the root's text length
  struct Case {
    const char* name;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"no count", {}},
      {"count of 1 byte", {U8(2)}},
      {"count 0", {U16(0)}},
      {"count 1024", {U16(1024)}},
      {"one definition of two", {U16(2), BytesOf(amount)}},
      {"short definition", {U16(1), BytesOf(amount).substr(0, 767)}},
      {"long definition", {U16(1), BytesOf(amount) + "x"}},
      {"no stream size", {U16(2), BytesOf(amount), BytesOf(computed)}},
      {"stream shorter than its size",
       {U16(2), BytesOf(amount), BytesOf(computed), U32(static_cast<std::uint32_t>(twice.size()) + 1), twice}},
      {"size beyond the reply", {U16(2), BytesOf(amount), BytesOf(computed), U32(0x7FFFFFFF), twice}},
      {"damaged stream",
       {U16(2), BytesOf(amount), BytesOf(computed), U32(static_cast<std::uint32_t>(damaged.size())), damaged}},
      {"stream with bytes behind the tree",
       {U16(2), BytesOf(amount), BytesOf(computed), U32(static_cast<std::uint32_t>(twice.size()) + 4),
        twice + "tail"}},
      {"stored field outside the record", {U16(1), BytesOf(outside)}},
      {"bad field name", {U16(1), BytesOf(badName)}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LoadReply(k.values);
    EXPECT_EQ(EngineCodeOf([&] { c->ReadTableInfo(); }), KORVAX_UNCOMPRESS);
    EXPECT_EQ(c->FieldCount(), 2);
    EXPECT_EQ(c->RecordBufferSize(), recordSize + 5);
    std::vector<std::uint8_t> buffer = table.Record("Bob", 3);
    buffer.resize(c->RecordBufferSize(), 0);
    c->EvaluateComputedFields(buffer.data());
    EXPECT_EQ(IntField(*c, 2, buffer), 6);
  }
  // A pointer slot the server filled is never taken for a tree.
  LoadReply({U16(2), BytesOf(amount), BytesOf(pointer), U32(0), ""});
  c->ReadTableInfo();
  std::vector<std::uint8_t> buffer = table.Record("Bob", 3);
  buffer.resize(c->RecordBufferSize(), 0);
  c->EvaluateComputedFields(buffer.data());
  EXPECT_EQ(IntField(*c, 2, buffer), -1);
}

TEST_F(RemoteResultTest, SelectStarDefinitionsAreCompletedLocally) {
  auto c = OpenResult();
  c->PrepareFieldDefs();
  c->PrepareFieldDefs();  // nothing is placed twice
  EXPECT_EQ(c->FieldCount(), 3);
  EXPECT_EQ(c->RecordBufferSize(), static_cast<int>(table.data.RecordSize));
  TFieldDefinition d = ZeroFieldDefinition();
  c->GetFieldDef(2, d);
  EXPECT_EQ(d.QualifiedName.Str(), "Orders.Qty");
  EXPECT_EQ(static_cast<int>(d.SourceFieldNo), 2);
}

// A remote cursor takes a field list of the caller's, computed fields
// included (it used to refuse with 10758).
TEST_F(RemoteResultTest, ARemoteCursorTakesAFieldListOfTheCaller) {
  TDataCursor& plain = OpenCursor(true, true);
  TExpressionParser parser(&plain);
  parser.ErrorCode = KORVAX_SQLPARSE;
  parser.SetText("Qty + 1");
  parser.NextToken();
  ExpTree tree = parser.ParseExpression(AllowExtendedPredicates);
  ResolveExpressionTypes(KORVAX_SQLPARSE, "Sales", "Orders", "select list", tree.get(), nullptr, &plain,
                         &TDataCursor::ResolveFilterColumn, true, false);
  TFieldDefinition next = Computed("Next", 2);
  next.SetExpression(tree.get());
  const std::vector<TFieldDefinition> defs = {Stored(1, "Qty", 1), next};
  plain.SetFieldDefs(2, defs.data());
  EXPECT_EQ(plain.FieldCount(), 2);
  std::vector<std::uint8_t> buffer = table.Record("Cy", 41);
  buffer.resize(plain.RecordBufferSize(), 0);
  plain.EvaluateComputedFields(buffer.data());
  EXPECT_EQ(IntField(plain, 2, buffer), 42);
}

}  // namespace
}  // namespace korvax::testing
