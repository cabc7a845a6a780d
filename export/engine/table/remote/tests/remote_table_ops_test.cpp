// Table operations of a remote session against the scripted protocol server:
// create, delete, rename, empty, the data header and the text-index
// parameters as requests, byte for byte; the operations on table files are
// refused.
#include <functional>

#include <gtest/gtest.h>

#include "engine/library/key_encodings.h"
#include "engine/table/operations/table_ops.h"
#include "remote_test_support.h"

namespace korvax::testing {
namespace {

TCharSet SetOf(std::string_view chars) {
  TCharSet s{};
  for (char c : chars) s[static_cast<std::uint8_t>(c) / 8] |= static_cast<std::uint8_t>(1 << (c % 8));
  return s;
}

// Name (string 20), Qty (integer), Memo (memo); primary index on Qty, a
// secondary "ByName" on Name, the text index on Memo.
TNewTableDefinition Definition() {
  TNewTableDefinition d;
  d.Fields = {MakeField(1, "Name", ftString, 20), MakeField(2, "Qty", ftInteger),
              MakeField(3, "Memo", ftBlob, 0, fstMemo)};
  d.Indexes[0].FieldNumbers[0] = 2;
  d.Indexes[1].Name.Assign("ByName");
  d.Indexes[1].FieldNumbers[0] = 1;
  d.SecondaryCount = 1;
  d.Indexes[kSysTextSlot].FieldNumbers[0] = 3;
  d.Encrypted = true;
  d.Password = " secret ";
  d.Description = "Orders of 2015";
  d.UserMajorVersion = 3;
  d.UserMinorVersion = 4;
  d.BlobBlockSize = 1024;
  d.TextParams.HasStopWords = true;
  d.TextParams.StopWords = {"the", "", "and"};
  d.TextParams.SpaceChars = SetOf(" ,");
  return d;
}

class RemoteTableOpsTest : public RemoteFixture {
 protected:
  std::unique_ptr<TTableOps> Ops(bool exclusive = true) {
    auto ops = std::make_unique<TTableOps>(*dir, "Orders");
    ops->Exclusive = exclusive;
    return ops;
  }
  void ServerKnowsTable(bool exists) {
    server.On(REQUEST_TABLEEXISTS, [exists](ServerConnection& c, const RecordedRequest&) {
      c.Reply(0, {U8(exists ? 1 : 0)});
    });
  }
  void ReplyHeader(const TDataHeader& h) {
    server.On(REQUEST_GETDATAHEADER,
              [h](ServerConnection& c, const RecordedRequest&) { c.Reply(0, {BytesOf(h)}); });
  }
};

TEST_F(RemoteTableOpsTest, CreateSendsTheCheckedDefinition) {
  for (const std::int64_t v : {31200, 30300}) {
    SCOPED_TRACE(v);
    Connect(v);
    ServerKnowsTable(false);
    TNewTableDefinition def = Definition();
    Ops()->CreateTable(def);
    // What goes is the definition as the checks left it.
    std::vector<std::string> values = {U32(kCursorHandle), "Orders", U8(0),  U8(0), U16(0),
                                       U16(0),             U16(3),   U16(4), U8(1), "secret",
                                       "Orders of 2015",   U16(1024), U16(3)};
    for (const TFieldDefinition& f : def.Fields) values.push_back(BytesOf(f));
    values.push_back(U8(1));
    values.push_back(BytesOf(def.Indexes[0]));
    values.push_back(BytesOf(def.Indexes[1]));
    if (v >= 30400)
      values = Join(values, {BytesOf(def.Indexes[kSysTextSlot]), I32(2), "the", "and", " ,", ""});
    values = Join(values, {U8(0), U8(0)});
    ExpectLastRequest(REQUEST_CREATETABLE, values);
    EXPECT_EQ(static_cast<int>(def.Fields[1].Offset), 31);  // laid out before it went
    EXPECT_TRUE(dir->Tables().empty());
    const auto codes = server.RequestCodes();
    EXPECT_EQ(std::vector<std::uint16_t>(codes.end() - 4, codes.end()),
              (std::vector<std::uint16_t>{REQUEST_TABLEEXISTS, REQUEST_CREATECURSOR,
                                          REQUEST_CREATETABLE, REQUEST_FREECURSOR}));
  }

  // An existing table without the overwrite flag; with it the server is not
  // asked first and replaces the table itself.
  ServerKnowsTable(true);
  TNewTableDefinition def = Definition();
  EXPECT_EQ(EngineCodeOf([&] { Ops()->CreateTable(def); }), KORVAX_TABLEEXISTS);
  EXPECT_EQ(RequestsWithCode(REQUEST_CREATETABLE).size(), 2u);
  def.Overwrite = true;
  const auto asked = RequestsWithCode(REQUEST_TABLEEXISTS).size();
  Ops()->CreateTable(def);
  EXPECT_EQ(RequestsWithCode(REQUEST_TABLEEXISTS).size(), asked);
  const auto sent = RequestsWithCode(REQUEST_CREATETABLE);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent.back().values.back(), U8(1));

  // The checks run before anything is asked.
  const auto before = server.Requests().size();
  TNewTableDefinition bad = Definition();
  EXPECT_EQ(EngineCodeOf([&] { Ops(false)->CreateTable(bad); }), KORVAX_NEEDEXCLACCESS);
  bad.Fields[0].FieldName.Assign("1st");
  EXPECT_EQ(EngineCodeOf([&] { Ops()->CreateTable(bad); }), KORVAX_INVALIDFIELDNAME);
  // (each Ops made a server cursor and freed it again, nothing more)
  const auto codes = server.RequestCodes();
  for (std::size_t i = before; i < codes.size(); ++i)
    EXPECT_TRUE(codes[i] == REQUEST_CREATECURSOR || codes[i] == REQUEST_FREECURSOR) << codes[i];
}

// The answer to "does the table exist" is one byte: a flag of another
// length, or none, is a malformed reply, not "no".
TEST_F(RemoteTableOpsTest, TableExistsTakesOnlyAFlagOfOneByte) {
  Connect(31200);
  const struct {
    const char* name;
    std::vector<std::string> reply;
    int code;  // 0: answered
    bool exists;
  } cases[] = {
      {"one", {U8(1)}, 0, true},
      {"zero", {U8(0)}, 0, false},
      {"any other byte", {U8(7)}, 0, true},
      {"flag of no bytes", {std::string()}, KORVAX_UNCOMPRESS, false},
      {"flag of 2 bytes", {U16(0)}, KORVAX_UNCOMPRESS, false},
      {"flag missing", {}, KORVAX_UNCOMPRESS, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> reply = c.reply;
    server.On(REQUEST_TABLEEXISTS, [reply](ServerConnection& conn, const RecordedRequest&) { conn.Reply(0, reply); });
    bool exists = !c.exists;
    EXPECT_EQ(EngineCodeOf([&] { exists = dir->TableExists("Orders", false); }), c.code);
    if (c.code == 0) {
      EXPECT_EQ(exists, c.exists);
    }
  }
}

TEST_F(RemoteTableOpsTest, TheHeaderOfAClosedTableIsAskedFor) {
  TDataHeader h{};
  std::memset(&h, 0, sizeof h);
  h.LastRecordId = 77;
  h.UserMajorVersion = 5;
  ReplyHeader(h);
  auto ops = Ops();
  ops->InMemory = true;
  EXPECT_EQ(ops->GetLastRecordId(), 77u);
  EXPECT_EQ(ops->GetUserMajorVersion(), 5);
  ExpectLastRequest(REQUEST_GETDATAHEADER, {U32(kCursorHandle), "Orders", U8(1)});
  EXPECT_EQ(RequestsWithCode(REQUEST_CREATECURSOR).size(), 1u);  // one server cursor serves all

  server.On(REQUEST_GETDATAHEADER, [h](ServerConnection& c, const RecordedRequest&) {
    c.Reply(0, {BytesOf(h).substr(0, 126)});
  });
  EXPECT_EQ(EngineCodeOf([&] { ops->GetLastRecordId(); }), KORVAX_UNCOMPRESS);
  server.On(REQUEST_GETDATAHEADER, [](ServerConnection& c, const RecordedRequest&) {
    c.ReplyError(KORVAX_NOTSUFFTABLERIGHTS, "", "Sales", "Orders", "", "", "");
  });
  EXPECT_EQ(EngineCodeOf([&] { ops->GetLastRecordId(); }), KORVAX_NOTSUFFTABLERIGHTS);
  ops.reset();
  ExpectLastRequest(REQUEST_FREECURSOR, {U32(kCursorHandle)});
}

TEST_F(RemoteTableOpsTest, DeleteAndRenameReadTheHeaderFirst) {
  TDataHeader h{};
  std::memset(&h, 0, sizeof h);
  ReplyHeader(h);
  Ops()->DeleteTable();
  ExpectLastRequest(REQUEST_DELETETABLE, {U32(kCursorHandle), "Orders", U8(0)});
  Ops()->RenameTable("Archive");
  ExpectLastRequest(REQUEST_RENAMETABLE, {U32(kCursorHandle), "Orders", U8(0), "Archive"});
  const auto codes = server.RequestCodes();
  EXPECT_EQ(std::vector<std::uint16_t>(codes.end() - 4, codes.end()),
            (std::vector<std::uint16_t>{REQUEST_CREATECURSOR, REQUEST_GETDATAHEADER,
                                        REQUEST_RENAMETABLE, REQUEST_FREECURSOR}));

  // A header the server refuses (no password) stops the delete.
  server.On(REQUEST_GETDATAHEADER, [](ServerConnection& c, const RecordedRequest&) {
    c.ReplyError(KORVAX_NOTSUFFTABLERIGHTS, "", "Sales", "Orders", "", "", "");
  });
  EXPECT_EQ(EngineCodeOf([&] { Ops()->DeleteTable(); }), KORVAX_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(RequestsWithCode(REQUEST_DELETETABLE).size(), 1u);

  // A table a cursor of this session holds is neither renamed nor deleted.
  ReplyHeader(h);
  OpenCursor();
  EXPECT_EQ(EngineCodeOf([&] { Ops()->RenameTable("Archive"); }), KORVAX_OSEACCES);
  EXPECT_EQ(EngineCodeOf([&] { Ops()->DeleteTable(); }), KORVAX_OSEACCES);
  EXPECT_EQ(RequestsWithCode(REQUEST_RENAMETABLE).size(), 1u);
  EXPECT_EQ(RequestsWithCode(REQUEST_DELETETABLE).size(), 1u);
}

struct PasswordAsked {
  int calls = 0;
  static bool Answer(void* ud, TTableOps&) {
    ++static_cast<PasswordAsked*>(ud)->calls;
    return true;
  }
};

TEST_F(RemoteTableOpsTest, AnOpenTableIsEmptiedAndItsParametersRead) {
  // The server asks for the password while it opens the table.
  server.On(REQUEST_OPENCURSOR, [this](ServerConnection& c, const RecordedRequest&) {
    c.Reply(KORVAX_REMOTECALLBACK, {U16(0), U32(kCursorHandle)});
    RecordedRequest answer;
    if (!c.ReadRequest(answer) || answer.values != std::vector<std::string>{U8(1)}) return c.Drop();
    c.Reply(0, Join(Join(table.StateValues(version), openState.Values()), {U8(0)}));
  });
  PasswordAsked asked;
  auto ops = Ops();
  ops->SetPasswordCallback(PasswordAsked::Answer, &asked);
  ops->Open();
  EXPECT_EQ(asked.calls, 1);
  ASSERT_TRUE(ops->IsOpen());
  ExpectLastRequest(REQUEST_OPENCURSOR, {U32(kCursorHandle), "Orders", U8(1), U8(0), U8(0)});
  EXPECT_EQ(ops->GetLocaleId(), 0);

  CursorState empty;
  empty.count = 0;
  empty.live = 0;
  empty.beginning = empty.end = true;
  ReplyState(REQUEST_EMPTYTABLE, empty);
  ops->EmptyTable();
  ExpectLastRequest(REQUEST_EMPTYTABLE, {U32(kCursorHandle)});
  EXPECT_EQ(ops->Table()->GetRecordCount(), 0);

  server.On(REQUEST_TEXTINDEXPARAMS, [](ServerConnection& c, const RecordedRequest&) {
    c.Reply(0, {I32(2), "the", "and", " ,", "_"});
  });
  EXPECT_EQ(ops->GetStopWords().Count(), 2);
  EXPECT_EQ(ops->GetSpaceChars(), SetOf(" ,"));
  EXPECT_EQ(ops->GetIncludeChars(), SetOf("_"));
  ExpectLastRequest(REQUEST_TEXTINDEXPARAMS, {U32(kCursorHandle)});
  EXPECT_EQ(RequestsWithCode(REQUEST_TEXTINDEXPARAMS).size(), 1u);  // once per open

  // Steps that work on the table files, and parameters that only a local
  // table can write, are refused.
  const std::function<void()> local[] = {
      [&] { ops->SaveIndexBackup(); },
      [&] { ops->RestoreIndexBackup(false, true); },
      [&] { ops->CheckHeaders(); },
      [&] { ops->CheckVersions(); },
      [&] { ops->SetHeaderInfo("", "", 0, 0, 0); },
      [&] { ops->SetTextIndexParams(TTextIndexParams{}); },
  };
  for (const auto& op : local) EXPECT_EQ(EngineCodeOf(op), KORVAX_REMOTEINVREQUEST);

  ops->Close();
  ExpectLastRequest(REQUEST_CLOSECURSOR, {U32(kCursorHandle)});
  EXPECT_FALSE(ops->IsOpen());
  EXPECT_TRUE(dir->Tables().empty());
  EXPECT_EQ(EngineCodeOf([&] { ops->BackupTableFiles(); }), KORVAX_REMOTEINVREQUEST);

  // A stop-word count the reply cannot hold is a protocol error.
  ops->Open();
  server.On(REQUEST_TEXTINDEXPARAMS,
            [](ServerConnection& c, const RecordedRequest&) { c.Reply(0, {I32(1000000), "the"}); });
  EXPECT_EQ(EngineCodeOf([&] { ops->GetStopWords(); }), KORVAX_UNCOMPRESS);
}

TEST_F(RemoteTableOpsTest, OldServersAreNotAskedForTextIndexParameters) {
  Connect(30300);
  auto ops = Ops();
  ops->Open();
  EXPECT_EQ(ops->GetStopWords().Count(), 0);
  EXPECT_EQ(ops->GetSpaceChars(), TCharSet{});
  EXPECT_TRUE(RequestsWithCode(REQUEST_TEXTINDEXPARAMS).empty());
}

}  // namespace
}  // namespace korvax::testing
