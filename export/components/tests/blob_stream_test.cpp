// Memo and blob values through the blob stream: written through the table
// component, read back byte for byte through the query component's live
// "Select * From Data" (the export's read path) and a bare cursor, and the
// stream's reads, writes, seeks, truncation and refusals.
#include <gtest/gtest.h>

#include <map>

#include "classlib/db_errors.h"
#include "components/korvax_blob_stream.h"
#include "components/korvax_query.h"
#include "components/korvax_table.h"
#include "dataset_support.h"

namespace korvax::components::testing {
namespace {

using classlib::TBlobField;

class BlobStreamTest : public DataSetTest {
 protected:
  static TBlobField* Memo(classlib::TDataSet& d) { return static_cast<TBlobField*>(d.FieldByName("Notes")); }

  // Appends a row whose memo holds the bytes (none written for nullMemo).
  static void AppendRow(TKORVAXTable& t, std::int32_t id, const std::string& memo, bool nullMemo = false) {
    t.Append();
    t.FieldByName("Id")->SetAsInteger(id);
    t.FieldByName("Name")->SetAsString("N" + std::to_string(id));
    if (!nullMemo) {
      auto s = t.CreateBlobStream(Memo(t), classlib::bmWrite);
      s->WriteAll(memo);
    }
    t.Post();
  }

  // The memo of every record as a bare cursor reads it.
  std::map<std::int32_t, std::string> MemosByCursor() {
    auto c = OpenCursor();
    std::map<std::int32_t, std::string> out;
    std::vector<std::uint8_t> record(c->RecordBufferSize());
    while (c->GetNextRecord(record.data()) == 0) {
      std::int32_t id = 0;
      bool blank = true;
      c->GetField(fId, record.data(), &id, blank);
      std::uint32_t size = 0;
      EXPECT_EQ(c->OpenBlob(fMemo, record.data(), 1, false, false, size, false), 0);
      std::string bytes(size, '\0');
      std::uint32_t read = 0;
      if (size > 0) {
        EXPECT_EQ(c->GetBlob(fMemo, record.data(), 0, bytes.data(), size, read, false), 0);
      }
      c->FreeBlob(fMemo, record.data(), false, false);
      out[id] = bytes;
    }
    return out;
  }
};

std::string LongText(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

TEST_F(BlobStreamTest, TheExportReadPathReturnsEveryMemoByteForByte) {
  MakeDataTable();
  const std::map<std::int32_t, std::string> memos = {
      {1, "plain"},
      {2, std::string("\xFF\xFE" "a\xFF\xFE" "b", 6)},          // the marker bytes, twice
      {3, kChinese + "\r\n" + kChinese},
      {4, ""},                                                 // written empty
      {5, LongText(5000)},                                     // many blocks
      {6, std::string("\0\x01\0\x02", 4)},                     // bytes with zeros
      {7, "gone"},
      {8, ""},                                                 // never written: NULL
  };
  {
    auto t = OpenTable();
    for (const auto& [id, bytes] : memos) AppendRow(*t, id, bytes, id == 8);
    t->First();
    t->Next();
    t->Next();
    t->Next();
    t->Next();
    t->Next();
    t->Next();  // Id 7
    ASSERT_EQ(t->FieldByName("Id")->AsInteger(), 7);
    t->Delete();
  }
  std::map<std::int32_t, std::string> expected = memos;
  expected.erase(7);
  EXPECT_EQ(MemosByCursor(), expected);

  auto q = std::make_unique<TKORVAXQuery>(nullptr);
  q->SetDatabaseName("Db");
  q->SetRequestLive(true);
  q->SetSQL("Select * From Data");
  q->Open();
  std::map<std::int32_t, std::string> read;
  std::vector<std::int32_t> order;
  // One buffer for every row, as the export keeps it: what a longer memo
  // left in it must not show through.
  std::vector<std::uint8_t> buffer(3, 0xAB);
  for (; !q->Eof(); q->Next()) {
    const std::int32_t id = q->FieldByName("Id")->AsInteger();
    order.push_back(id);
    read[id] = q->CreateBlobStream(Memo(*q), classlib::bmRead)->ReadAll();
    // The field's text form reads through the same stream.
    EXPECT_EQ(Memo(*q)->AsString(), read[id]) << id;
    // The whole value in one read gives the same bytes.
    const std::int32_t n = q->ReadBlobField(Memo(*q)->FieldNo(), buffer);
    ASSERT_GE(n, 0);
    ASSERT_LE(static_cast<std::size_t>(n), buffer.size());
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + n), read[id]) << id;
    EXPECT_EQ(Memo(*q)->IsNull(), id == 8 || id == 4) << id;
  }
  EXPECT_EQ(read, expected);
  EXPECT_EQ(order, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 8}));
  EXPECT_EQ(q->Handle()->OpenBlobCount(), 0u);
}

TEST_F(BlobStreamTest, ReadsSeeksAndTheEndOfTheValue) {
  MakeDataTable();
  auto t = OpenTable();
  AppendRow(*t, 1, "0123456789");
  auto s = t->CreateBlobStream(Memo(*t), classlib::bmRead);
  auto* blob = static_cast<TKORVAXBlobStream*>(s.get());
  EXPECT_EQ(blob->BlobSize(), 10);
  char buffer[4096];
  EXPECT_EQ(s->Read(buffer, sizeof buffer), 10);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  EXPECT_EQ(s->Read(buffer, sizeof buffer), 0);
  struct Case {
    std::int32_t offset;
    int origin;
    std::int32_t position;  // after the seek
    std::int32_t read;      // bytes a read of 4 then gives
  };
  const Case cases[] = {
      {3, classlib::soBeginning, 3, 4}, {-2, classlib::soEnd, 8, 2},  {5, classlib::soEnd, 15, 0},
      {-1, classlib::soBeginning, 15, 0}, {-20, classlib::soCurrent, 15, 0}, {0, 7, 15, 0},
      {-15, classlib::soCurrent, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.origin));
    EXPECT_EQ(s->Seek(c.offset, c.origin), c.position);
    EXPECT_EQ(s->Read(buffer, 4), c.read);
    EXPECT_EQ(s->Position(), c.position + c.read);
    s->Seek(c.position, classlib::soBeginning);
  }
  s.reset();  // a reading stream releases the engine blob
  EXPECT_EQ(t->Handle()->OpenBlobCount(), 0u);
  std::vector<std::uint8_t> whole;
  EXPECT_EQ(t->ReadBlobField(fMemo, whole), 10);
  EXPECT_EQ(std::string(whole.begin(), whole.begin() + 10), "0123456789");
  EXPECT_EQ(t->Handle()->OpenBlobCount(), 0u);
}

TEST_F(BlobStreamTest, WritingReplacesTruncatesAndPosts) {
  MakeDataTable();
  auto t = OpenTable();
  AppendRow(*t, 1, "the old value");
  // bmWrite starts from an empty value.
  t->Edit();
  {
    auto s = t->CreateBlobStream(Memo(*t), classlib::bmWrite);
    EXPECT_EQ(s->Write("abc", 3), 3);
  }
  EXPECT_TRUE(Memo(*t)->Modified());
  EXPECT_GT(t->Handle()->OpenBlobCount(), 0u);  // kept for the post
  t->Post();
  EXPECT_EQ(MemosByCursor()[1], "abc");
  // bmReadWrite keeps the value; truncating at a position cuts it.
  t->Edit();
  {
    auto s = t->CreateBlobStream(Memo(*t), classlib::bmReadWrite);
    auto* blob = static_cast<TKORVAXBlobStream*>(s.get());
    s->Seek(0, classlib::soEnd);
    s->Write("defgh", 5);
    s->Seek(6, classlib::soBeginning);
    blob->Truncate();
    EXPECT_EQ(blob->BlobSize(), 6);
  }
  t->Post();
  EXPECT_EQ(MemosByCursor()[1], "abcdef");
  // A cancelled edit keeps the stored value.
  t->Edit();
  t->CreateBlobStream(Memo(*t), classlib::bmWrite)->WriteAll("never");
  t->Cancel();
  EXPECT_EQ(MemosByCursor()[1], "abcdef");
  EXPECT_EQ(Memo(*t)->AsString(), "abcdef");
}

// A memo emptied through the component, by the stream's truncation to 0 or
// by clearing the field, is NULL after the post and its blocks are free.
TEST_F(BlobStreamTest, AMemoTruncatedToNothingOrClearedFreesItsBlocks) {
  MakeDataTable();
  auto t = OpenTable();
  AppendRow(*t, 1, LongText(3000));
  AppendRow(*t, 2, LongText(3000));
  auto firstBlocks = [&] {
    auto c = OpenCursor();
    std::vector<std::int32_t> blocks;
    std::vector<std::uint8_t> record(c->RecordBufferSize());
    while (c->GetNextRecord(record.data()) == 0) {
      std::int32_t first = 0;
      bool blank = true;
      c->GetField(fMemo, record.data(), &first, blank);
      blocks.push_back(blank ? 0 : first);
    }
    return blocks;
  };
  const std::vector<std::int32_t> before = firstBlocks();
  ASSERT_EQ(before.size(), 2u);
  t->First();
  t->Edit();
  {
    auto s = t->CreateBlobStream(Memo(*t), classlib::bmReadWrite);
    static_cast<TKORVAXBlobStream*>(s.get())->Truncate();
  }
  t->Post();
  t->Next();
  t->Edit();
  Memo(*t)->Clear();
  t->Post();
  EXPECT_EQ(firstBlocks(), (std::vector<std::int32_t>{0, 0}));
  EXPECT_TRUE(Memo(*t)->IsNull());
  auto c = OpenCursor();
  for (const std::int32_t first : before) EXPECT_TRUE(c->Table()->BlobFile().IsFreeBlock(first)) << first;
}

TEST_F(BlobStreamTest, WriteModesNeedAnEditAndAWritableField) {
  MakeDataTable();
  auto t = OpenTable();
  AppendRow(*t, 1, "x");
  EXPECT_EQ(RaisedMessage([&] { t->CreateBlobStream(Memo(*t), classlib::bmWrite); }), SNotEditingTable);
  EXPECT_EQ(RaisedMessage([&] { t->CreateBlobStream(Memo(*t), classlib::bmReadWrite); }), SNotEditingTable);
  t->Edit();
  Memo(*t)->SetReadOnly(true);
  EXPECT_EQ(RaisedMessage([&] { t->CreateBlobStream(Memo(*t), classlib::bmWrite); }),
            classlib::FormatMessage(SFieldCannotBeModified, "Notes"));
  t->Cancel();
  EXPECT_THROW(t->CreateBlobStream(t->FieldByName("Name"), classlib::bmRead), classlib::EInvalidCast);
}

TEST_F(BlobStreamTest, AMemoRewrittenByAnotherUserIsReadAfterARefresh) {
  MakeDataTable();
  auto t = OpenTable();
  AppendRow(*t, 1, "the first value");
  t->First();
  {
    // Another cursor rewrites the memo after the dataset read the record.
    auto c = OpenCursor();
    std::vector<std::uint8_t> record(c->RecordBufferSize());
    ASSERT_EQ(c->GetNextRecord(record.data()), 0);
    ASSERT_EQ(c->GetCurrentRecord(record.data(), true), 0);
    std::uint32_t size = 0;
    ASSERT_EQ(c->OpenBlob(fMemo, record.data(), 2, false, true, size, false), 0);
    ASSERT_EQ(c->TruncateBlob(fMemo, record.data(), 0, false), 0);
    const std::string next = "the second value, longer than the first";
    ASSERT_EQ(c->PutBlob(fMemo, record.data(), 0, next.data(), static_cast<std::uint32_t>(next.size()), false), 0);
    c->ModifyRecord(record.data(), true, false);
  }
  int refreshes = 0;
  t->BeforeRefresh = [&](classlib::TDataSet&) { ++refreshes; };
  EXPECT_EQ(t->CreateBlobStream(Memo(*t), classlib::bmRead)->ReadAll(), "the second value, longer than the first");
  EXPECT_EQ(refreshes, 1);
  std::vector<std::uint8_t> whole;
  EXPECT_EQ(t->ReadBlobField(fMemo, whole), 39);
}

TEST_F(BlobStreamTest, AStreamWithoutARecordDoesNothing) {
  MakeDataTable();
  auto t = OpenTable();  // empty
  auto s = t->CreateBlobStream(Memo(*t), classlib::bmRead);
  auto* blob = static_cast<TKORVAXBlobStream*>(s.get());
  EXPECT_FALSE(blob->Opened());
  char b[8];
  EXPECT_EQ(s->Read(b, 8), 0);
  EXPECT_EQ(s->Write("x", 1), 0);
  EXPECT_EQ(blob->BlobSize(), 0);
}

}  // namespace
}  // namespace korvax::components::testing
