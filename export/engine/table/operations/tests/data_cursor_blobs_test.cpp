// Cursor blobs and the text index: blobs opened, read, written, truncated
// and freed through a cursor, posted with the record steps of append,
// modify and delete, and the words of "Sys Text" kept and searched.
//
// The record steps are played here the way the record operations call them
// (text-index entries, blob ids, blob save, handles stored, free-after-post
// blobs freed), with the record itself written through the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "engine/table/cursor/tests/cursor_test_support.h"
#include "engine/library/key_encodings.h"
#include "engine/library/text_routines.h"
#include "engine/table/operations/table_ops.h"

namespace korvax::testing {
namespace {

// Numbers follow the order of the fields in MakeBlobTable, starting at 1. The keys of the text
// index carry them too, so the tests can compare a decoded key with these names.
enum Field : std::uint16_t { kName = 1, kQty = 2, kMemo = 3, kPic = 4 };

using Bytes = std::vector<std::uint8_t>;

// The same size and seed give the same bytes on every run, because the standard fixes the output
// of mt19937. Tests can therefore compute the expected contents again. A shorter pattern is the
// beginning of a longer one with the same seed.
Bytes Pattern(std::size_t size, std::uint32_t seed) {
  Bytes b(size);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One "Sys Text" key, decoded.
struct TextKey {
  std::uint16_t field;
  std::string word;
  // The record id comes from the record's header and survives a modify; the record number below is
  // the slot in the table and can be taken over by a later record.
  std::uint32_t id;
  std::uint32_t record;
  // One tuple serves both comparisons, so two keys are equal exactly when neither sorts before the
  // other. Field comes first, then word, id and record.
  auto Tie() const { return std::tie(field, word, id, record); }
  bool operator<(const TextKey& o) const { return Tie() < o.Tie(); }
  bool operator==(const TextKey& o) const { return Tie() == o.Tie(); }
};

// Lets a failed comparison print keys as field:word#id@record, for example 3:CAT#5@2. It sits in
// the namespace of TextKey so that the test library finds it.
std::ostream& operator<<(std::ostream& os, const TextKey& k) {
  return os << k.field << ":" << k.word << "#" << k.id << "@" << k.record;
}

// Each test starts with an empty table "B" and the cursor c open on it. Append, Modify and Delete
// run the blob and word steps inside Written and only then write the record through a TableWriter.
// ReadBack and TextKeys look at the result from the storage side.
class CursorBlobsTest : public CursorTest {
 protected:
  // Name (string 20), Qty (integer, primary index), Memo (memo), Pic
  // (binary blob); the text index on Name and Memo.
  void MakeBlobTable(const std::string& name, std::uint16_t blockSize = 512,
                     std::vector<std::string> stopWords = {}, const std::string& password = {}) {
    TNewTableDefinition d;
    d.Fields = {MakeField(kName, "Name", ftString, 20), MakeField(kQty, "Qty", ftInteger),
                MakeField(kMemo, "Memo", ftBlob, 0, fstMemo), MakeField(kPic, "Pic", ftBlob, 0, fstBinary)};
    // Slot 0 is the primary index. SecondaryCount is left alone, so the create takes over only
    // this index and the text index from its own slot.
    d.Indexes[0].FieldNumbers[0] = kQty;
    d.Indexes[kSysTextSlot].FieldNumbers[0] = kName;
    d.Indexes[kSysTextSlot].FieldNumbers[1] = kMemo;
    d.BlobBlockSize = blockSize;
    if (!password.empty()) {
      d.Encrypted = true;
      d.Password = password;
    }
    // An empty list leaves the flag clear and the table gets the default stop words; a table
    // without any stop words cannot be made through this helper.
    if (!stopWords.empty()) {
      d.TextParams.HasStopWords = true;
      d.TextParams.StopWords = std::move(stopWords);
    }
    TTableOps ops(*dir, name);
    // CreateTable refuses to run without it. The table is closed again when CreateTable returns,
    // so a cursor can be opened on it right after.
    ops.Exclusive = true;
    ops.CreateTable(d);
  }

  void SetUp() override {
    CursorTest::SetUp();
    MakeBlobTable("B");
    c = OpenCursor("B");
  }
  void TearDown() override {
    // The cursor has to go before the base class takes down the session and directory it works on.
    c.reset();
    CursorTest::TearDown();
  }

  // Builds a record that is not posted yet, with both blob fields still null.
  Bytes NewBuffer(const std::string& name, std::int32_t qty) {
    Bytes b(c->RecordBufferSize());
    c->InitRecord(b.data());
    // One byte more than the field's 20 and filled with zeros, so a name of full length still ends
    // in a zero byte; a longer name is cut.
    char text[21] = {};
    std::memcpy(text, name.data(), std::min<std::size_t>(name.size(), 20));
    c->PutField(kName, b.data(), text, false, false);
    c->PutField(kQty, b.data(), &qty, false, false);
    return b;
  }

  // Opens the blob field of buffer for writing (free after post) and
  // replaces its contents.
  void WriteBlob(std::uint16_t field, Bytes& buffer, const Bytes& data, TDataCursor* on = nullptr) {
    // The handle put into the buffer belongs to the cursor that opened the blob, so the same
    // cursor must later read, post or free it.
    TDataCursor& k = on ? *on : *c;
    std::uint32_t size = 0;
    // Mode 2 asks for writing, where the reading tests pass 1. The fifth argument marks the blob
    // to be freed by the post.
    ASSERT_EQ(k.OpenBlob(field, buffer.data(), 2, false, true, size, false), 0);
    // Without this, a value shorter than the old one would keep the old tail. With empty data the
    // blob stays at size 0 and is posted as null.
    ASSERT_EQ(k.TruncateBlob(field, buffer.data(), 0, false), 0);
    if (!data.empty()) {
      ASSERT_EQ(k.PutBlob(field, buffer.data(), 0, data.data(), static_cast<std::uint32_t>(data.size()), false),
                0);
    }
  }

  // The stored record n.
  Bytes Stored(std::int32_t n) {
    // The record belongs to the table, so its bytes are copied out before it is released.
    TRecord* r = nullptr;
    EXPECT_TRUE(c->Table()->GetRecord(nullptr, n, r));
    Bytes b(r->Data(), r->Data() + r->Size());
    c->Table()->ReleaseRecord(r);
    // Cursor calls expect a buffer of the cursor's own size, which need not be that of the stored
    // record.
    b.resize(c->RecordBufferSize());
    return b;
  }

  // The blob of field in record n as a fresh cursor reads it.
  Bytes ReadBack(std::int32_t n, std::uint16_t field) {
    // A cursor of its own has none of c's open blobs, so it can only see what was posted. The
    // table name is fixed, which is why tests on other tables do not use this helper.
    auto reader = OpenCursor("B");
    Bytes buffer = Stored(n);
    std::uint32_t size = 0;
    // Returns the size through its sixth argument, and that is the size the whole value is then
    // read with; a null blob gives 0 and an empty result.
    EXPECT_EQ(reader->OpenBlob(field, buffer.data(), 1, false, false, size, false), 0);
    Bytes data(size);
    std::uint32_t got = 0;
    EXPECT_EQ(reader->GetBlob(field, buffer.data(), 0, data.data(), size, got, false), 0);
    EXPECT_EQ(got, size);
    EXPECT_EQ(reader->FreeBlob(field, buffer.data(), false, false), 0);
    return data;
  }

  // The four bytes after the field's null byte tell the state: above 0 the first block of the
  // stored chain, 0 no blob, below 0 the handle of a blob that is open on this buffer.
  std::int32_t FirstBlockOf(const Bytes& record, std::uint16_t field) {
    TFieldDefinition def;
    c->GetFieldDef(field, def);
    std::int32_t v = 0;
    std::memcpy(&v, record.data() + def.Offset + 1, 4);
    return v;
  }
  bool BlankIn(const Bytes& record, std::uint16_t field) {
    bool blank = false;
    // With no destination, only the blank flag is asked for.
    c->GetField(field, record.data(), nullptr, blank);
    return blank;
  }

  // The posting steps inside the write bracket, and the record written as
  // the record operations write it.
  template <class F>
  void Written(F&& f) {
    // The index selected on entry is put back on both ways out, before the write bracket ends, so
    // the posting steps are free to select another.
    const std::uint8_t saved = c->IndexNumber;
    c->BeginWrite();
    try {
      f();
      // Reached only when each step succeeded. A step that throws skips the flush, and the
      // exception passes on before any caller writes the record.
      c->Table()->FlushChanges(false, true, true, true, false);
    } catch (...) {
      c->SelectIndex(saved);
      c->EndWrite();
      throw;
    }
    c->SelectIndex(saved);
    c->EndWrite();
  }
  // The order matters: the blobs get their ids, are saved, and then the record's fields take the
  // first blocks in place of the handles. The final call frees the blobs marked free-after-post
  // and leaves others open. fieldList is true for a delete only.
  void PostBlobs(Bytes& record, bool fieldList) {
    c->AssignBlobIds(record.data(), fieldList);
    c->SaveModifiedBlobs();
    c->StoreBlobHandles(record.data(), fieldList);
    c->FreeAllBlobs(false, false);
  }
  std::int32_t Append(const Bytes& buffer, bool withText = true) {
    TDataTable& t = *c->Table();
    // The record number must be known before the record is written, because the text-index keys
    // contain it. The head of the deleted list is reused first; with none, a table of 5 physical
    // records gives 6.
    const std::uint32_t head = t.DataFile().GetDeletedHead();
    const std::int32_t n =
        head != 0 ? static_cast<std::int32_t>(head) : static_cast<std::int32_t>(t.GetPhysicalRecordCount() + 1);
    // Works on a copy, so the caller's buffer keeps its handles while the copy receives the block
    // numbers.
    Bytes slot = buffer;
    // The new record id is one past the last one the table has given out.
    WriteRecordHeader(slot.data(), {kRecordLive, static_cast<std::uint32_t>(n), t.DataFile().GetLastRecordId() + 1});
    Written([&] {
      if (withText) c->AddTextIndexEntries(slot.data());
      PostBlobs(slot, false);
    });
    // Confirms that the table chose the slot predicted above; otherwise the keys just added would
    // name the wrong record.
    EXPECT_EQ(TableWriter(*c).Append(slot), n);
    return n;
  }
  void Modify(std::int32_t n, const Bytes& buffer) {
    Bytes old = Stored(n);
    Bytes now = buffer;
    // The new image takes over the old header and with it the record id, so the keys of unchanged
    // words stay right.
    const TRecordHeader h = ReadRecordHeader(old.data());
    WriteRecordHeader(now.data(), h);
    Written([&] {
      // Compares the words of both images while the changed memo is still open on the new buffer;
      // PostBlobs comes after it and frees that blob.
      c->UpdateTextIndexEntries(now.data(), old.data());
      PostBlobs(now, false);
    });
    TableWriter(*c).Modify(n, now);
  }
  void Delete(std::int32_t n) {
    Bytes old = Stored(n);
    Written([&] {
      // Emptying the blobs only changes them in memory. The PostBlobs call below saves the emptied
      // blobs, which is what frees their chains.
      c->EmptyRecordBlobs(old.data());
      c->RemoveTextIndexEntries(old.data());
      PostBlobs(old, true);
    });
    TableWriter(*c).Delete(n);
  }

  // Every key of "Sys Text" in index order.
  std::vector<TextKey> TextKeys() {
    // Goes down the first child of each node to the leftmost leaf, then follows NextPage from leaf
    // to leaf. A root of 0 means an index without keys. Keys appear in index order and repeats are
    // kept, unlike in TextKeySet.
    TIndexFile& f = c->Table()->IndexFile();
    TByteOrderCursor walker;
    walker.IndexNumber = kSysTextSlot;
    std::uint32_t n = f.Header().Descriptors[kSysTextSlot].RootPage;
    std::vector<TextKey> keys;
    if (n == 0) return keys;
    TPage* p = nullptr;
    EXPECT_TRUE(f.GetPage(walker, n, p, false));
    while (p->IsNode()) {
      // Read before the page is released; entries are counted from 1.
      const std::uint32_t child = p->GetEntryValue(1);
      f.ReleasePage(p);
      EXPECT_TRUE(f.GetPage(walker, child, p, false));
    }
    // The bound on the number of leaf pages keeps a damaged chain that loops from hanging the
    // test.
    for (int guard = 0; guard < 100000; ++guard) {
      for (int i = 1; i <= p->DecodedCount(); ++i) {
        const std::uint8_t* k = p->GetEntryKey(i);
        EXPECT_EQ(k[0], 1);
        TextKey t;
        // The field number is stored high byte first, so byte order and number order agree.
        t.field = static_cast<std::uint16_t>(k[1] << 8 | k[2]);
        // The word fills bytes 3 to 63, at most 61 of them, and ends early at a zero byte.
        t.word = std::string(reinterpret_cast<const char*>(k + 3), strnlen(reinterpret_cast<const char*>(k + 3), 61));
        // The record id follows high byte first with its top bit flipped, which makes signed
        // numbers sort by plain byte order. Id 5 is stored as 80 00 00 05, and the exclusive-or
        // turns it back into 5.
        const std::uint32_t image = static_cast<std::uint32_t>(k[64]) << 24 | k[65] << 16 | k[66] << 8 | k[67];
        t.id = image ^ 0x80000000u;
        t.record = p->GetEntryValue(i);
        keys.push_back(t);
      }
      const std::uint32_t next = p->NextPage;
      f.ReleasePage(p);
      if (next == 0) break;
      EXPECT_TRUE(f.GetPage(walker, next, p, false));
    }
    return keys;
  }
  // A set hides repeated keys, so tests that must rule them out compare the size of TextKeys as
  // well.
  std::set<TextKey> TextKeySet() {
    auto v = TextKeys();
    return {v.begin(), v.end()};
  }

  std::unique_ptr<TDataCursor> c;
};

// ---- Blob contents through posts ---------------------------------------------------------

TEST_F(CursorBlobsTest, BlobsOfEverySizeReadBackEqualAfterAppend) {
  // A 512-byte block holds 494 bytes of data. The sizes sit around that edge: 493 and 494 fit one
  // block, 495 needs a second, 988 fills two exactly. The last one makes a chain of several
  // thousand blocks.
  const std::vector<std::size_t> sizes = {0, 1, 493, 494, 495, 988, 4096, 65536, 3 * 1024 * 1024 + 17};
  std::vector<std::int32_t> records;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    Bytes b = NewBuffer("r" + std::to_string(i), static_cast<std::int32_t>(i + 1));
    // The index doubles as the seed, so a value read back from the wrong record would not match.
    WriteBlob(kPic, b, Pattern(sizes[i], static_cast<std::uint32_t>(i)));
    records.push_back(Append(b));
    EXPECT_EQ(c->OpenBlobCount(), 0u) << "free-after-post blobs go with the post";
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(ReadBack(records[i], kPic), Pattern(sizes[i], static_cast<std::uint32_t>(i)));
    const Bytes stored = Stored(records[i]);
    // A blob of size 0 is not stored at all: the field is null and names no block.
    EXPECT_EQ(BlankIn(stored, kPic), sizes[i] == 0);
    EXPECT_EQ(FirstBlockOf(stored, kPic) == 0, sizes[i] == 0);
  }
  // The same after the table went to disk and came back.
  c->Close();
  c = OpenCursor("B");
  EXPECT_EQ(ReadBack(records.back(), kPic), Pattern(sizes.back(), static_cast<std::uint32_t>(sizes.size() - 1)));
}

TEST_F(CursorBlobsTest, RewritesTruncationsAndGrowthPostedThroughModify) {
  Bytes b = NewBuffer("x", 1);
  const Bytes original = Pattern(5000, 7);
  WriteBlob(kPic, b, original);
  const std::int32_t n = Append(b);
  // 5000 bytes take 11 blocks of 494. The count is the base for the growth check at the end.
  const std::int64_t blocksAfterAppend = c->Table()->BlobFile().GetBlockCount();

  struct Step {
    const char* what;
    std::function<void(Bytes& buffer, Bytes& expected)> change;
  };
  // Each step edits the open blob and applies the same change to a plain byte vector. The steps
  // build on each other, since each one starts from what the previous one posted.
  const Step steps[] = {
      {"middle rewritten", [&](Bytes& buf, Bytes& want) {
         // Overwrites bytes 1000 to 1699, which lie in several blocks, and leaves the size alone.
         const Bytes patch = Pattern(700, 8);
         ASSERT_EQ(c->PutBlob(kPic, buf.data(), 1000, patch.data(), 700, false), 0);
         std::copy(patch.begin(), patch.end(), want.begin() + 1000);
       }},
      {"truncated to 1234", [&](Bytes& buf, Bytes& want) {
         ASSERT_EQ(c->TruncateBlob(kPic, buf.data(), 1234, false), 0);
         want.resize(1234);
       }},
      {"grown past the end with a gap", [&](Bytes& buf, Bytes& want) {
         // The blob ends at 1234 and the write starts at 2000, so bytes 1234 to 1999 have to read
         // as zero and the size becomes 2300.
         const Bytes tail = Pattern(300, 9);
         ASSERT_EQ(c->PutBlob(kPic, buf.data(), 2000, tail.data(), 300, false), 0);
         want.resize(2000, 0);
         want.insert(want.end(), tail.begin(), tail.end());
       }},
      {"truncated longer (zeros)", [&](Bytes& buf, Bytes& want) {
         // Truncating also works upwards: from 2300 to 2600 the blob gains 300 zero bytes.
         ASSERT_EQ(c->TruncateBlob(kPic, buf.data(), 2600, false), 0);
         want.resize(2600, 0);
       }},
  };
  Bytes expected = original;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    Bytes buf = Stored(n);
    std::uint32_t size = 0;
    ASSERT_EQ(c->OpenBlob(kPic, buf.data(), 2, false, true, size, false), 0);
    EXPECT_EQ(size, expected.size());
    s.change(buf, expected);
    // The new size is visible through the open blob before anything is posted.
    ASSERT_EQ(c->GetBlobSize(kPic, buf.data(), size, false), 0);
    EXPECT_EQ(size, expected.size());
    Modify(n, buf);
    EXPECT_EQ(ReadBack(n, kPic), expected);
  }
  // Each save reused the chain and freed what was left over: the file grew
  // by no more than the largest blob needs.
  EXPECT_LE(c->Table()->BlobFile().GetBlockCount(), blocksAfterAppend + c->Table()->BlobFile().BlocksForSize(5000));
}

TEST_F(CursorBlobsTest, TruncatingToZeroNullsTheFieldAndFreesTheChain) {
  Bytes b = NewBuffer("x", 1);
  WriteBlob(kPic, b, Pattern(3000, 1));
  const std::int32_t n = Append(b);
  // Remembered from before the change, because the modified record no longer names the block.
  const std::int32_t first = FirstBlockOf(Stored(n), kPic);
  ASSERT_GT(first, 0);

  Bytes buf = Stored(n);
  std::uint32_t size = 0;
  ASSERT_EQ(c->OpenBlob(kPic, buf.data(), 2, false, true, size, false), 0);
  ASSERT_EQ(c->TruncateBlob(kPic, buf.data(), 0, false), 0);
  EXPECT_TRUE(BlankIn(buf, kPic)) << "an empty open blob reads as null";
  Modify(n, buf);
  const Bytes stored = Stored(n);
  EXPECT_EQ(FirstBlockOf(stored, kPic), 0);
  EXPECT_TRUE(BlankIn(stored, kPic));
  // The field being null is not enough; the old chain must also have gone back to the free blocks.
  EXPECT_TRUE(c->Table()->BlobFile().IsFreeBlock(first));
  EXPECT_TRUE(ReadBack(n, kPic).empty());
}

// A memo emptied through the cursor's own modify, by a field write of no
// value (the blob never opened) or by a truncation to 0, frees its chain for
// the next memo and takes its words out of the text index.
TEST_F(CursorBlobsTest, AMemoEmptiedByAFieldWriteOrATruncationFreesItsChainAndItsWords) {
  for (const bool byFieldWrite : {true, false}) {
    SCOPED_TRACE(byFieldWrite ? "field write" : "truncation");
    // Each pass works on a table of its own, so record numbers start at 1 again and no free blocks
    // are left over from the other pass.
    c.reset();
    const std::string table = byFieldWrite ? "W" : "U";
    MakeBlobTable(table);
    c = OpenCursor(table);
    Bytes b = NewBuffer("red", 1);
    std::string memo;
    // The 60 numbers are all different, since 37 and 100 share no factor. The text is 534
    // characters long and needs two blocks, so a whole chain has to be freed and not just one
    // block.
    for (int i = 0; i < 60; ++i) memo += "green " + std::to_string(i * 37 % 100) + " ";
    WriteBlob(kMemo, b, Text(memo));
    c->AppendRecord(b.data(), false);
    Bytes other = NewBuffer("blue", 2);
    WriteBlob(kMemo, other, Text("blue"));
    c->AppendRecord(other.data(), false);
    const std::int32_t first = FirstBlockOf(Stored(1), kMemo);
    ASSERT_GT(first, 0);
    // Taken with both memos stored; the last check expects the file to be no larger after a third
    // memo of the first one's length.
    const std::int64_t blocks = c->Table()->BlobFile().GetBlockCount();

    c->First();
    Bytes buf(c->RecordBufferSize());
    // The record with Qty 1 comes first, and it is the one holding the long memo.
    ASSERT_EQ(c->GetNextRecord(buf.data()), 0);
    if (byFieldWrite) {
      // A null pointer as the value makes the field blank.
      c->PutField(kMemo, buf.data(), nullptr, false, false);
    } else {
      std::uint32_t size = 0;
      ASSERT_EQ(c->OpenBlob(kMemo, buf.data(), 2, false, true, size, false), 0);
      ASSERT_EQ(c->TruncateBlob(kMemo, buf.data(), 0, false), 0);
    }
    c->ModifyRecord(buf.data(), true, false);
    EXPECT_EQ(FirstBlockOf(Stored(1), kMemo), 0);
    EXPECT_TRUE(c->Table()->BlobFile().IsFreeBlock(first));
    // Only the memo's words must go. The word RED from the name field of the same record stays, so
    // the check names the field too.
    for (const TextKey& k : TextKeys()) EXPECT_FALSE(k.field == kMemo && k.record == 1u) << k;
    // The next memo of the same length takes the freed blocks.
    Bytes again = NewBuffer("again", 3);
    WriteBlob(kMemo, again, Text(memo));
    c->AppendRecord(again.data(), false);
    // An unchanged count together with the old first block in use again shows that the chain was
    // taken from the free blocks.
    EXPECT_EQ(c->Table()->BlobFile().GetBlockCount(), blocks);
    EXPECT_FALSE(c->Table()->BlobFile().IsFreeBlock(first));
  }
}

TEST_F(CursorBlobsTest, FreeingWithoutPostDropsTheChanges) {
  Bytes b = NewBuffer("x", 1);
  WriteBlob(kPic, b, Text("kept as it was"));
  const std::int32_t n = Append(b);
  Bytes buf = Stored(n);
  const std::int32_t first = FirstBlockOf(buf, kPic);
  std::uint32_t size = 0;
  // Opened without free-after-post; this blob is freed by hand further down.
  ASSERT_EQ(c->OpenBlob(kPic, buf.data(), 2, false, false, size, false), 0);
  EXPECT_LT(FirstBlockOf(buf, kPic), 0) << "the field holds the handle while open";
  ASSERT_EQ(c->PutBlob(kPic, buf.data(), 0, "CHANGED", 7, false), 0);
  // The change was made only in memory, so after this free the field gets its first block back and
  // a fresh cursor reads the old text.
  ASSERT_EQ(c->FreeBlob(kPic, buf.data(), false, true), 0);
  EXPECT_EQ(FirstBlockOf(buf, kPic), first);
  EXPECT_EQ(c->OpenBlobCount(), 0u);
  EXPECT_EQ(ReadBack(n, kPic), Text("kept as it was"));
}

TEST_F(CursorBlobsTest, DeletingARecordFreesItsChainsAndItsWords) {
  Bytes b = NewBuffer("doomed", 1);
  WriteBlob(kMemo, b, Text("red green blue"));
  WriteBlob(kPic, b, Pattern(2000, 3));
  const std::int32_t n = Append(b);
  Bytes keep = NewBuffer("kept", 2);
  WriteBlob(kMemo, keep, Text("blue sky"));
  Append(keep);
  const Bytes stored = Stored(n);
  // Read from the image taken before the delete, which is the last place that names both chains.
  const std::int32_t memo = FirstBlockOf(stored, kMemo), pic = FirstBlockOf(stored, kPic);

  Delete(n);
  EXPECT_TRUE(c->Table()->BlobFile().IsFreeBlock(memo));
  EXPECT_TRUE(c->Table()->BlobFile().IsFreeBlock(pic));
  for (const TextKey& k : TextKeys()) EXPECT_NE(k.record, static_cast<std::uint32_t>(n)) << k;
  // The count covers repeats as well. BLUE occurred in both records, so its remaining key shows
  // that only the deleted record's entry was taken out.
  EXPECT_EQ(TextKeys().size(), 3u);  // KEPT, BLUE, SKY
  EXPECT_EQ(c->OpenBlobCount(), 0u);
}

TEST_F(CursorBlobsTest, ABlobRewrittenUnderAReaderIsAChangedRecord) {
  Bytes b = NewBuffer("x", 1);
  WriteBlob(kPic, b, Text("first"));
  const std::int32_t n = Append(b);
  const Bytes before = Stored(n);
  // The edit works on a copy, so the image from before the modify stays available as the stale
  // one.
  Bytes buf = before;
  WriteBlob(kPic, buf, Text("second version"));
  Modify(n, buf);
  // The chain was reused under a new blob id: the old record image names
  // a blob that is no more.
  auto reader = OpenCursor("B");
  Bytes stale = before;
  std::uint32_t size = 0;
  // This failure is thrown, unlike the misuse codes that OpenBlob returns, so it has to be caught
  // to be compared.
  EXPECT_EQ(EngineCodeOf([&] { reader->OpenBlob(kPic, stale.data(), 1, false, false, size, false); }),
            KORVAX_KEYORRECDELETED);
  EXPECT_EQ(reader->OpenBlobCount(), 0u) << "a failed open leaves nothing open";
  EXPECT_EQ(ReadBack(n, kPic), Text("second version"));
}

// Another process rewrites a blob: a reader with strict change detection
// finds its record image stale (8708), and after a refresh every reader
// reads the new contents.
class CursorBlobsTwoProcessTest : public CursorBlobsTest, public ::testing::WithParamInterface<bool> {
 protected:
  // In the child: its own session, directory and cursor on the same files
  // (what the parent opened stays untouched).
  void BecomeChild() {
    (void)c.release();
    (void)session.release();
    // The inherited cursor and session were released without being destroyed, since their
    // destructors would close what the parent is still using. The old objects stay in memory until
    // the child exits.
    session = std::make_unique<TDataSession>(false);
    dir = session->OpenDataDirectory("Child", dir_, false);
    c = OpenCursor("B");
  }
};

TEST_P(CursorBlobsTwoProcessTest, ABlobRewrittenByAnotherProcess) {
  const bool strict = GetParam();
  // Applies to the parent's session, the one that holds the stale image; the child opens a session
  // of its own.
  session->SetStrictChangeDetection(strict);
  Bytes b = NewBuffer("x", 1);
  WriteBlob(kPic, b, Pattern(300000, 1));
  WriteBlob(kMemo, b, Text("old words"));
  const std::int32_t n = Append(b);
  const Bytes before = Stored(n);

  // The two processes take turns by single letters: 'g' starts the child and 'd' reports that it
  // is done. The child ends with _exit so that it runs neither the destructors nor the rest of the
  // tests. Its exit codes 5 and 6 tell which step failed.
  Peer child([&](Peer& p) {
    BecomeChild();
    if (p.Wait() != 'g') _exit(5);
    if (ReadBack(n, kPic) != Pattern(300000, 1)) _exit(6);
    Bytes edit = Stored(n);
    // A shorter picture than before, so the rewrite both reuses blocks of the old chain and leaves
    // some over.
    WriteBlob(kPic, edit, Pattern(120000, 2));
    WriteBlob(kMemo, edit, Text("new words"));
    Modify(n, edit);
    p.Signal('d');
    // Stays alive until the parent has finished its checks, so the child's open files do not go
    // away in between.
    p.Wait();
    _exit(0);
  });
  child.Signal('g');
  ASSERT_EQ(child.Wait(), 'd');
  // Only strict mode promises to notice the change without being told to look. In lazy mode the
  // state before the refresh is left open and not checked.
  if (strict) {
    Bytes stale = before;
    std::uint32_t size = 0;
    EXPECT_EQ(EngineCodeOf([&] { c->OpenBlob(kPic, stale.data(), 1, false, false, size, false); }),
              KORVAX_KEYORRECDELETED);
    EXPECT_EQ(c->OpenBlobCount(), 0u);
  }
  c->Refresh();
  EXPECT_EQ(ReadBack(n, kPic), Pattern(120000, 2));
  EXPECT_EQ(ReadBack(n, kMemo), Text("new words"));
  // The child's modify kept the record id, so the parent's expected keys use the same id for old
  // and new words.
  const std::uint32_t id = ReadRecordHeader(Stored(n).data()).RecordId;
  const auto un = static_cast<std::uint32_t>(n);
  EXPECT_EQ(TextKeySet(), (std::set<TextKey>{{kName, "X", id, un}, {kMemo, "NEW", id, un},
                                             {kMemo, "WORDS", id, un}}));
  child.Signal('x');
  EXPECT_EQ(child.Join(), 0);
}

INSTANTIATE_TEST_SUITE_P(ChangeDetection, CursorBlobsTwoProcessTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "Strict" : "Lazy");
                         });

// ---- Reading many blobs: change detection per lock, not per blob ------------------------

// Memos of two blocks each, in records 1..n.
class CursorBlobScanTest : public CursorBlobsTest {
 protected:
  // Enough records that their memos span several reads of the blob file, which is what the header
  // counts are compared with.
  static constexpr int kScanRecords = 120;
  // 700 characters make two blocks, 494 and 206. A different fill letter gives another text of the
  // same length, so a rewrite can take over the same chain.
  static Bytes MemoOf(int i, char fill = 'a') {
    std::string s = "memo " + std::to_string(i) + " ";
    s.resize(700, fill);
    return Text(s);
  }
  void FillTable() {
    for (int i = 1; i <= kScanRecords; ++i) {
      Bytes b = NewBuffer("r" + std::to_string(i), i);
      WriteBlob(kMemo, b, MemoOf(i));
      // Record number and Qty both equal i, which lets later tests address a record directly by
      // its number.
      ASSERT_EQ(Append(b), i);
    }
  }
  // The memo of every record from the cursor's position on, each opened,
  // read whole and freed; the caches are dropped first so that everything
  // comes from the files.
  static std::vector<Bytes> ReadMemos(TDataCursor& k) {
    // Without this the blocks written by FillTable could still be in memory and the scan would not
    // touch the files.
    k.Table()->ClearCaches(false, false);
    std::vector<Bytes> memos;
    Bytes b(k.RecordBufferSize());
    // A result other than 0 ends the scan. The caller compares the whole list with what was
    // written, so a scan that stops too early is noticed.
    while (k.GetNextRecord(b.data()) == 0) {
      std::uint32_t size = 0;
      EXPECT_EQ(k.OpenBlob(kMemo, b.data(), 1, false, false, size, false), 0);
      Bytes data(size);
      std::uint32_t got = 0;
      EXPECT_EQ(k.GetBlob(kMemo, b.data(), 0, data.data(), size, got, false), 0);
      EXPECT_EQ(k.FreeBlob(kMemo, b.data(), false, false), 0);
      memos.push_back(data);
    }
    return memos;
  }
  static std::vector<Bytes> Expected() {
    std::vector<Bytes> v;
    for (int i = 1; i <= kScanRecords; ++i) v.push_back(MemoOf(i));
    return v;
  }
};

TEST_F(CursorBlobScanTest, UnderAHeldReadLockNoBlobOrRecordReadsTheHeadersAgain) {
  FillTable();
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "lazy");
    session->SetStrictChangeDetection(strict);
    auto reader = OpenCursor("B");
    reader->ReadLockForUpdate();
    // Read after the lock is taken, so the lock's own look at the headers is not counted against
    // the scan.
    const std::uint64_t checks = reader->Table()->HeaderChecks();
    EXPECT_EQ(ReadMemos(*reader), Expected());
    EXPECT_EQ(reader->Table()->HeaderChecks(), checks) << "the lock's own look at the headers serves the scan";
    // Given back before the next round opens another cursor under the other detection mode.
    reader->ReleaseTableReadLock();
  }
}

TEST_F(CursorBlobScanTest, AnExclusiveOpenNeverReadsTheHeadersAgain) {
  FillTable();
  // An exclusive open cannot share the table, so the fixture's own cursor has to let go first.
  c->Close();
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "lazy");
    session->SetStrictChangeDetection(strict);
    TDataCursor x(*dir);
    x.SetTableName("B");
    x.SetSourceOpen(true);
    x.SetExclusive(true);
    x.Open();
    // Counted from after the open, which does its own check of the headers.
    const std::uint64_t checks = x.Table()->HeaderChecks();
    EXPECT_EQ(ReadMemos(x), Expected());
    EXPECT_EQ(x.Table()->HeaderChecks(), checks);
    x.Close();
  }
}

TEST_F(CursorBlobScanTest, ASharedScanWithoutALockStillLooksButNotOncePerBlob) {
  FillTable();
  auto reader = OpenCursor("B");
  const std::uint64_t checks = reader->Table()->HeaderChecks();
  EXPECT_EQ(ReadMemos(*reader), Expected());
  const std::uint64_t looked = reader->Table()->HeaderChecks() - checks;
  EXPECT_GT(looked, 0u) << "reads from disk look for other processes' changes";
  // 120 memos of two blocks are 240 blocks. With 512-byte blocks a 16 KB read brings 32 of them,
  // so about 8 reads should do, far fewer than one look per blob.
  EXPECT_LT(looked, static_cast<std::uint64_t>(kScanRecords))
      << "neighbouring blobs come with one read of the blob file";
}

// A scan of memos whose chains cross the 16 KB read windows: a chain's
// block that is not cached comes with a full window as a first block does,
// so the scan looks at the headers about once per window of the blob file
// (and once for the records' window), not once more after every chain that
// ends a window.
TEST_F(CursorBlobScanTest, ChainsThatCrossAReadWindowCostNoExtraLooks) {
  // Odd records get 6000 characters, a chain of 13 blocks, and even ones a single block. That puts
  // chain starts and ends at changing places inside the read windows. The fill letter changes from
  // record to record.
  const auto memo = [](int i) {
    std::string s = "chain " + std::to_string(i) + " ";
    s.resize(i % 2 == 1 ? 6000 : 100, static_cast<char>('a' + i % 26));
    return Text(s);
  };
  constexpr int kRecords = 80;
  for (int i = 1; i <= kRecords; ++i) {
    Bytes b = NewBuffer("r" + std::to_string(i), i);
    WriteBlob(kMemo, b, memo(i));
    ASSERT_EQ(Append(b), i);
  }
  auto reader = OpenCursor("B");
  TBlobFile& blobs = reader->Table()->BlobFile();
  // Rounds up to whole windows. The memos need 40 x 13 + 40 = 560 blocks, so with 32 blocks per
  // read this comes to about 18.
  const std::int64_t windows = (blobs.GetBlockCount() + blobs.BlocksPerRead() - 1) / blobs.BlocksPerRead();
  const std::uint64_t checks = reader->Table()->HeaderChecks();
  const std::vector<Bytes> memos = ReadMemos(*reader);
  ASSERT_EQ(memos.size(), static_cast<std::size_t>(kRecords));
  // Checks the contents first; a low number of looks would mean little if the scan had read wrong
  // bytes.
  for (int i = 1; i <= kRecords; ++i) ASSERT_EQ(memos[i - 1], memo(i)) << i;
  const std::uint64_t looked = reader->Table()->HeaderChecks() - checks;
  EXPECT_LE(looked, static_cast<std::uint64_t>(windows) + 1) << windows << " windows of blocks";
}

// Another process rewrites a memo whose blocks a reader already holds from
// the read of an earlier record's memo: once the reader looks again, it
// reads the new text, in both modes of change detection.
class CursorBlobScanTwoProcessTest : public CursorBlobScanTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The same steps as in CursorBlobsTwoProcessTest, repeated because this fixture derives from the
  // scan fixture instead.
  void BecomeChild() {
    (void)c.release();
    (void)session.release();
    session = std::make_unique<TDataSession>(false);
    dir = session->OpenDataDirectory("Child", dir_, false);
    c = OpenCursor("B");
  }
};

TEST_P(CursorBlobScanTwoProcessTest, BlocksReadAheadGoWhenAnotherProcessRewritesTheirBlob) {
  const bool strict = GetParam();
  session->SetStrictChangeDetection(strict);
  FillTable();
  // Started after FillTable, so the child finds the complete table in the files.
  Peer child([&](Peer& p) {
    BecomeChild();
    if (p.Wait() != 'g') _exit(5);
    Bytes edit = Stored(2);
    WriteBlob(kMemo, edit, MemoOf(2, 'z'));  // the same size: the chain is reused
    Modify(2, edit);
    p.Signal('d');
    p.Wait();
    _exit(0);
  });
  auto reader = OpenCursor("B");
  // Starts the reader with empty caches, so that the blocks found below can only have come from
  // its own reads.
  reader->Table()->ClearCaches(false, false);
  Bytes b(reader->RecordBufferSize());
  ASSERT_EQ(reader->GetNextRecord(b.data()), 0);
  std::uint32_t size = 0;
  // Opening the first memo is enough to read its blocks and the neighbouring ones; no GetBlob is
  // needed.
  ASSERT_EQ(reader->OpenBlob(kMemo, b.data(), 1, false, false, size, false), 0);
  ASSERT_EQ(reader->FreeBlob(kMemo, b.data(), false, false), 0);
  const std::int32_t second = FirstBlockOf(Stored(2), kMemo);
  // The condition the test depends on: the reader must hold the second memo's block before the
  // child rewrites it, or there would be nothing stale to drop.
  ASSERT_NE(reader->Table()->BlobFile().PeekCachedBlock(second), nullptr)
      << "the second memo came with the read of the first";

  child.Signal('g');
  ASSERT_EQ(child.Wait(), 'd');
  reader->Refresh();
  // The refresh keeps the position, so the next record is number 2, the one the child changed.
  ASSERT_EQ(reader->GetNextRecord(b.data()), 0);
  ASSERT_EQ(reader->OpenBlob(kMemo, b.data(), 1, false, false, size, false), 0);
  Bytes data(size);
  std::uint32_t got = 0;
  EXPECT_EQ(reader->GetBlob(kMemo, b.data(), 0, data.data(), size, got, false), 0);
  // Old blocks left in the cache would show the fill letter 'a' here.
  EXPECT_EQ(data, MemoOf(2, 'z'));
  EXPECT_EQ(reader->FreeBlob(kMemo, b.data(), false, false), 0);
  child.Signal('x');
  EXPECT_EQ(child.Join(), 0);
}

INSTANTIATE_TEST_SUITE_P(ChangeDetection, CursorBlobScanTwoProcessTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "Strict" : "Lazy");
                         });

// Another process changes records, keys and memos of a plain or an encrypted
// table step by step.  A look at the headers that finds nothing changed keeps
// the caches; after each change the reader's next look drops what went stale,
// and it reads exactly the other process's table.
class CursorChangeCheckTwoProcessTest : public CursorBlobScanTest,
                                        public ::testing::WithParamInterface<bool> {
 protected:
  // For the encrypted case the base fixture's table "B" is left unused and a second table takes
  // its place. The password goes into the session before the cursor opens, because an encrypted
  // table opens only when the session knows it.
  void SetUp() override {
    CursorBlobScanTest::SetUp();
    if (GetParam()) {
      c.reset();
      table_ = "E";
      MakeBlobTable(table_, 512, {}, "secret");
      session->AddPassword("secret");
      c = OpenCursor(table_);
    }
  }
  void BecomeChild() {
    (void)c.release();
    (void)session.release();
    session = std::make_unique<TDataSession>(false);
    // The child's new session does not have the parent's passwords, so it is told again. The plain
    // table does not need it.
    session->AddPassword("secret");
    dir = session->OpenDataDirectory("Child", dir_, false);
    c = OpenCursor(table_);
  }
  // The name is a text-indexed field, so this modify changes keys in the index as well as the
  // record.
  void Rename(std::int32_t n, const std::string& name) {
    Bytes edit = Stored(n);
    char text[21] = {};
    std::memcpy(text, name.data(), std::min<std::size_t>(name.size(), 20));
    c->PutField(kName, edit.data(), text, false, false);
    Modify(n, edit);
  }
  // Name and memo of every record, in natural order, through the reader's
  // caches as they are.
  static std::vector<std::pair<std::string, Bytes>> Contents(TDataCursor& k) {
    std::vector<std::pair<std::string, Bytes>> rows;
    Bytes b(k.RecordBufferSize());
    k.First();
    while (k.GetNextRecord(b.data()) == 0) {
      char name[21] = {};
      bool blank = false;
      k.GetField(kName, b.data(), name, blank);
      std::uint32_t size = 0;
      EXPECT_EQ(k.OpenBlob(kMemo, b.data(), 1, false, false, size, false), 0);
      Bytes memo(size);
      std::uint32_t got = 0;
      EXPECT_EQ(k.GetBlob(kMemo, b.data(), 0, memo.data(), size, got, false), 0);
      EXPECT_EQ(k.FreeBlob(kMemo, b.data(), false, false), 0);
      rows.emplace_back(name, memo);
    }
    return rows;
  }
  std::string table_ = "B";
};

TEST_P(CursorChangeCheckTwoProcessTest, EachChangeOfAnotherProcessIsSeenAtTheNextLook) {
  FillTable();
  // Holds what the reader should see, in natural order: entry i - 1 belongs to record i as long as
  // nothing is deleted.
  std::vector<std::pair<std::string, Bytes>> model;
  for (int i = 1; i <= kScanRecords; ++i) model.emplace_back("r" + std::to_string(i), MemoOf(i));

  struct Step {
    char code;
    const char* what;
  };
  // The append has to come before the delete. A deleted slot is reused first, so the other way
  // round the new record would land in slot 4 and not at the end, where the model puts it.
  const std::vector<Step> steps = {{'m', "a memo rewritten in place"},
                                   {'k', "a key (the indexed name) changed"},
                                   {'a', "a record appended: the files grow"},
                                   {'d', "a record deleted"}};
  Peer child([&](Peer& p) {
    BecomeChild();
    // The child performs one change per letter and answers 'd' after each, until 'x' ends the
    // loop. An unknown letter ends it with exit code 5, which the final Join reports.
    for (char step = p.Wait(); step != 'x'; step = p.Wait()) {
      switch (step) {
        case 'm': {
          Bytes edit = Stored(2);
          WriteBlob(kMemo, edit, MemoOf(2, 'z'));
          Modify(2, edit);
          break;
        }
        case 'k': Rename(3, "renamed"); break;
        case 'a': {
          // Qty 5000 lies outside the 1 to 120 used by FillTable, so the primary index gets a new
          // key.
          Bytes b = NewBuffer("added", 5000);
          WriteBlob(kMemo, b, MemoOf(5000, 'q'));
          Append(b);
          break;
        }
        case 'd': Delete(4); break;
        default: _exit(5);
      }
      p.Signal('d');
    }
    _exit(0);
  });

  auto reader = OpenCursor(table_);
  EXPECT_EQ(Contents(*reader), model);
  // The last memo read is still cached.
  const std::int32_t last = FirstBlockOf(Stored(kScanRecords), kMemo);
  // Makes sure that something is cached before the refresh; otherwise the check that caches
  // survive it would prove nothing.
  ASSERT_NE(reader->Table()->BlobFile().PeekCachedBlock(last), nullptr);
  const std::uint64_t checks = reader->Table()->HeaderChecks();
  reader->Refresh();
  // The refresh must really have looked at the headers. Only then does the kept block show that an
  // unchanged table keeps its caches.
  EXPECT_GT(reader->Table()->HeaderChecks(), checks);
  EXPECT_NE(reader->Table()->BlobFile().PeekCachedBlock(last), nullptr)
      << "unchanged headers keep the caches";

  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    child.Signal(step.code);
    ASSERT_EQ(child.Wait(), 'd');
    switch (step.code) {
      // Entry 1 is record 2, entry 2 is record 3, and the delete below removes entry 3, which is
      // record 4. They match the numbers used in the child.
      case 'm': model[1].second = MemoOf(2, 'z'); break;
      case 'k': model[2].first = "renamed"; break;
      case 'a': model.emplace_back("added", MemoOf(5000, 'q')); break;
      case 'd': model.erase(model.begin() + 3); break;
    }
    reader->Refresh();
    // Compares the whole table after each step, so dropping too little and losing an unrelated row
    // are both noticed.
    EXPECT_EQ(Contents(*reader), model);
  }
  child.Signal('x');
  EXPECT_EQ(child.Join(), 0);
}

INSTANTIATE_TEST_SUITE_P(ChangeDetection, CursorChangeCheckTwoProcessTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "Encrypted" : "Plain");
                         });

// ---- Open blobs and their codes ------------------------------------------------------------

TEST_F(CursorBlobsTest, OpeningTwiceSharesOneBlobUntilTheLastFree) {
  Bytes b = NewBuffer("x", 1);
  WriteBlob(kPic, b, Pattern(10, 1));
  const std::int32_t n = Append(b);
  Bytes buf = Stored(n);
  const std::int32_t first = FirstBlockOf(buf, kPic);
  std::uint32_t s1 = 0, s2 = 0;
  ASSERT_EQ(c->OpenBlob(kPic, buf.data(), 1, false, false, s1, false), 0);
  // While the blob is open the field holds its handle; the second open must find that handle and
  // count up instead of making another blob.
  const std::int32_t handle = FirstBlockOf(buf, kPic);
  ASSERT_EQ(c->OpenBlob(kPic, buf.data(), 1, false, false, s2, false), 0);
  EXPECT_EQ(FirstBlockOf(buf, kPic), handle);
  EXPECT_EQ(s1, 10u);
  EXPECT_EQ(s2, 10u);
  EXPECT_EQ(c->OpenBlobCount(), 1u);
  EXPECT_TRUE(c->IsOpenBlob(handle));
  ASSERT_EQ(c->FreeBlob(kPic, buf.data(), false, false), 0);
  EXPECT_EQ(FirstBlockOf(buf, kPic), handle) << "one open remains";
  ASSERT_EQ(c->FreeBlob(kPic, buf.data(), false, false), 0);
  // Only the last free turns the field back into the stored first block.
  EXPECT_EQ(FirstBlockOf(buf, kPic), first);
  EXPECT_FALSE(c->IsOpenBlob(handle));
  // One free too many: the field now holds a block number and no handle, so the call is refused by
  // its return code.
  EXPECT_EQ(c->FreeBlob(kPic, buf.data(), false, false), KORVAX_INVALIDBLOBHANDLE);
}

// One cursor opens blob after blob of every kind (long chains, a blob past
// what a kept buffer holds, short, empty, null) in an order that puts each
// after a larger one: each reads back exactly, and a blob opened for writing
// after them starts empty, with zeros where a write past its end leaves a
// gap, never bytes of a blob read before.
TEST_F(CursorBlobsTest, BlobAfterBlobReadsExactlyAndAWriteGapIsZero) {
  struct Case {
    const char* what;
    std::size_t size;  // SIZE_MAX: the field stays null
  };
  // 6000 bytes are 13 blocks because 12 x 494 = 5928 falls just short. Small, empty and null
  // values follow larger ones, so leftover bytes or sizes of the previous value would be seen.
  const std::vector<Case> cases = {
      {"a chain of 13 blocks", 6000}, {"one byte", 1}, {"past the kept buffer", 3 * 65536 + 5},
      {"a full block", 494}, {"empty", 0}, {"a chain of 3 blocks", 1200}, {"null", SIZE_MAX},
      {"one block and a byte", 495},
  };
  std::vector<std::int32_t> records;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Bytes b = NewBuffer("r" + std::to_string(i), static_cast<std::int32_t>(i + 1));
    if (cases[i].size != SIZE_MAX) WriteBlob(kPic, b, Pattern(cases[i].size, static_cast<std::uint32_t>(i + 7)));
    records.push_back(Append(b));
  }
  auto reader = OpenCursor("B");
  // The second pass repeats the reads with one cursor whose buffers and caches have already been
  // through all the sizes.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].what);
      Bytes buffer = Stored(records[i]);
      // A start value no case expects shows that the call sets the size even when it is 0.
      std::uint32_t size = 77;
      ASSERT_EQ(reader->OpenBlob(kPic, buffer.data(), 1, false, false, size, false), 0);
      const Bytes want = cases[i].size == SIZE_MAX ? Bytes() : Pattern(cases[i].size, static_cast<std::uint32_t>(i + 7));
      ASSERT_EQ(size, want.size());
      std::uint32_t blobSize = 77;
      EXPECT_EQ(reader->GetBlobSize(kPic, buffer.data(), blobSize, false), 0);
      EXPECT_EQ(blobSize, want.size());
      // Asks for one byte more than there is. The read must stop at the end, report the end of the
      // blob and still deliver every byte; the fill value makes untouched bytes visible.
      Bytes data(want.size() + 1, 0xEE);
      std::uint32_t got = 0;
      const EngineErrorCode code =
          reader->GetBlob(kPic, buffer.data(), 0, data.data(), static_cast<std::uint32_t>(data.size()), got, false);
      EXPECT_EQ(code, KORVAX_ENDOFBLOB);
      ASSERT_EQ(got, want.size());
      data.resize(got);
      EXPECT_EQ(data, want);
      ASSERT_EQ(reader->FreeBlob(kPic, buffer.data(), false, false), 0);
    }
  }
  // A write into a null blob after all those reads: growth and gaps read as
  // zero.
  Bytes fresh = NewBuffer("new", 99);
  std::uint32_t size = 0;
  ASSERT_EQ(reader->OpenBlob(kPic, fresh.data(), 2, false, false, size, false), 0);
  EXPECT_EQ(size, 0u);
  const Bytes tail = Pattern(10, 3);
  // Ten bytes at 5000 make the blob 5010 bytes long, with nothing ever written to the first 5000.
  // The truncation below extends it to 7000.
  ASSERT_EQ(reader->PutBlob(kPic, fresh.data(), 5000, tail.data(), 10, false), 0);
  ASSERT_EQ(reader->TruncateBlob(kPic, fresh.data(), 7000, false), 0);
  Bytes data(7000, 0xEE);
  std::uint32_t got = 0;
  ASSERT_EQ(reader->GetBlob(kPic, fresh.data(), 0, data.data(), 7000, got, false), 0);
  // The expected value is zero everywhere except for the ten bytes from 5000 on.
  Bytes want(7000, 0);
  std::copy(tail.begin(), tail.end(), want.begin() + 5000);
  EXPECT_EQ(data, want);
  ASSERT_EQ(reader->FreeBlob(kPic, fresh.data(), false, false), 0);
}

// A whole value read without opening the blob answers as an open, a read of
// every byte and a free: the same code, bytes and record buffer afterwards,
// with nothing left open; values in the order that puts each after a larger
// one, stale and damaged records, and fields only an open serves.
TEST_F(CursorBlobsTest, AWholeValueReadsAsOpenReadAndFree) {
  struct Value {
    std::uint16_t field;
    std::size_t size;  // SIZE_MAX: the field stays null
  };
  // Both blob fields are mixed in, so a value kept from one field would be noticed when the other
  // is read. Large ones come before small, empty and null ones.
  const std::vector<Value> values = {{kPic, 70000}, {kMemo, 495}, {kPic, 0},      {kPic, 494},
                                     {kMemo, 1},    {kPic, SIZE_MAX}, {kMemo, 4096}, {kPic, 988}};
  std::vector<std::int32_t> records;
  for (std::size_t i = 0; i < values.size(); ++i) {
    Bytes b = NewBuffer("r" + std::to_string(i), static_cast<std::int32_t>(i + 1));
    if (values[i].size != SIZE_MAX) WriteBlob(values[i].field, b, Pattern(values[i].size, static_cast<std::uint32_t>(i)));
    records.push_back(Append(b));
  }
  // Record images the reads are given: the stored ones, one whose blob was
  // rewritten since, one naming a block outside the file, and one whose
  // field holds a handle of the reading cursor.
  struct Image {
    // Kept as a copy of the record with the field to read. Both ways of reading get their own copy
    // of it, so each starts from the same bytes.
    std::string what;
    Bytes record;
    std::uint16_t field;
  };
  std::vector<Image> images;
  for (std::size_t i = 0; i < values.size(); ++i)
    images.push_back({"value " + std::to_string(i), Stored(records[i]), values[i].field});
  {
    // The image collected above for value 7 was also taken before this rewrite, so it holds the
    // same bytes as the stale one. The comparison holds for it too, since both ways must fail
    // alike.
    Bytes stale = Stored(records[7]);
    Bytes now = stale;
    WriteBlob(kPic, now, Text("rewritten"));
    Modify(records[7], now);
    images.push_back({"stale", stale, kPic});
  }
  {
    Bytes damaged = Stored(records[3]);
    TFieldDefinition def;
    c->GetFieldDef(kPic, def);
    // Far beyond the file: the largest value here, 70000 bytes, takes only 142 blocks.
    const std::int32_t bad = 1000000;
    std::memcpy(damaged.data() + def.Offset + 1, &bad, 4);
    images.push_back({"damaged", damaged, kPic});
  }
  {
    // A value whose null byte says none: the free after the open marks it.
    Bytes unmarked = Stored(records[4]);
    TFieldDefinition def;
    c->GetFieldDef(kMemo, def);
    // The block number stays in place and only the null byte is cleared, so the two disagree until
    // the free repairs the marker.
    unmarked[def.Offset] = 0;
    images.push_back({"unmarked", unmarked, kMemo});
  }
  // A string field, for which both ways must give the same refusal.
  images.push_back({"not a blob", Stored(records[1]), kName});
  // Two separate cursors, so that a blob opened by one cannot influence what the other answers.
  auto stepper = OpenCursor("B");
  auto reader = OpenCursor("B");
  for (const Image& image : images) {
    SCOPED_TRACE(image.what);
    // Open, read and free on one cursor.
    Bytes stepped = image.record;
    std::uint32_t size = 0;
    Bytes expected;
    EngineErrorCode steppedCode = 0;
    const int openThrown =
        EngineCodeOf([&] { steppedCode = stepper->OpenBlob(image.field, stepped.data(), 1, false, false, size, false); });
    // OpenBlob may either return its code or throw it; both forms are folded into one value for
    // the comparison.
    if (openThrown != 0) steppedCode = openThrown;
    if (steppedCode == 0) {
      expected.resize(size);
      std::uint32_t got = 0;
      // An empty value has no bytes to fetch, so only the open and the free are played for it.
      if (size > 0) {
        ASSERT_EQ(stepper->GetBlob(image.field, stepped.data(), 0, expected.data(), size, got, false), 0);
      }
      ASSERT_EQ(stepper->FreeBlob(image.field, stepped.data(), false, false), 0);
    }
    // The whole value on the other.
    Bytes read = image.record;
    EngineErrorCode code = 0;
    const std::uint8_t* data = nullptr;
    std::uint32_t valueSize = 0;
    bool served = false;
    // The call answers whether it served the request at all; the outcome is in code, or in an
    // exception, which is folded in below.
    const int thrown = EngineCodeOf([&] { served = reader->ReadBlobValue(image.field, read.data(), code, data, valueSize); });
    if (thrown != 0) {
      code = thrown;
    } else {
      EXPECT_TRUE(served);
    }
    EXPECT_EQ(code, steppedCode);
    if (code == 0) {
      EXPECT_EQ(Bytes(data, data + valueSize), expected);
    }
    // Compares every byte of the record, including the null marker and the block number that an
    // open and free leave behind.
    EXPECT_EQ(read, stepped) << "the record buffer afterwards";
    EXPECT_EQ(reader->OpenBlobCount(), 0u);
  }
  // A field holding a handle of the cursor, and the open-blob limit: only
  // an open serves them, and nothing is done.
  std::vector<Bytes> open(128, Stored(records[4]));
  std::uint32_t size = 0;
  ASSERT_EQ(reader->OpenBlob(kMemo, open[0].data(), 1, false, false, size, false), 0);
  EngineErrorCode code = 7;
  const std::uint8_t* data = nullptr;
  const Bytes handled = open[0];
  // The field already holds a handle of this cursor, so the direct read steps back and leaves the
  // buffer to an ordinary open.
  EXPECT_FALSE(reader->ReadBlobValue(kMemo, open[0].data(), code, data, size));
  EXPECT_EQ(open[0], handled);
  // Each buffer is a separate copy that still names the block, so each open makes a blob of its
  // own. 127 more bring the cursor to its limit of 128.
  for (int i = 1; i < 128; ++i) ASSERT_EQ(reader->OpenBlob(kMemo, open[i].data(), 1, false, false, size, false), 0);
  Bytes more = Stored(records[4]);
  const Bytes before = more;
  // At the limit an open would be refused, so the direct read declines as well instead of
  // answering where the longer way could not.
  EXPECT_FALSE(reader->ReadBlobValue(kMemo, more.data(), code, data, size));
  EXPECT_EQ(more, before);
  EXPECT_EQ(reader->OpenBlobCount(), 128u);
}

TEST_F(CursorBlobsTest, ReturnedCodesOfMisuse) {
  Bytes buf = NewBuffer("x", 1);
  std::uint32_t size = 7, got = 7;
  char byte = 0;
  // Not a blob field.
  EXPECT_EQ(c->OpenBlob(kName, buf.data(), 1, false, false, size, false), KORVAX_NOTABLOB);
  // The size is cleared even though the call fails, so a caller does not go on with an old number.
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(c->GetBlob(kQty, buf.data(), 0, &byte, 1, got, false), KORVAX_NOTABLOB);
  EXPECT_EQ(c->PutBlob(kQty, buf.data(), 0, &byte, 1, false), KORVAX_NOTABLOB);
  EXPECT_EQ(c->TruncateBlob(kName, buf.data(), 0, true), KORVAX_NOTABLOB);
  EXPECT_EQ(c->GetBlobSize(kName, buf.data(), size, false), KORVAX_NOTABLOB);
  EXPECT_EQ(c->FreeBlob(kName, buf.data(), false, false), KORVAX_NOTABLOB);
  // A blob field holding no handle.
  EXPECT_EQ(c->GetBlob(kPic, buf.data(), 0, &byte, 1, got, false), KORVAX_INVALIDBLOBHANDLE);
  EXPECT_EQ(c->PutBlob(kPic, buf.data(), 0, &byte, 1, false), KORVAX_INVALIDBLOBHANDLE);
  EXPECT_EQ(c->TruncateBlob(kPic, buf.data(), 0, false), KORVAX_INVALIDBLOBHANDLE);
  EXPECT_EQ(c->GetBlobSize(kPic, buf.data(), size, false), KORVAX_INVALIDBLOBHANDLE);
  EXPECT_EQ(c->FreeBlob(kPic, buf.data(), false, false), KORVAX_INVALIDBLOBHANDLE);
  // A negative value that is no handle of this cursor: another cursor's.
  auto other = OpenCursor("B");
  // Puts a handle of the second cursor into the shared buffer. To c it is a negative number it
  // never gave out.
  ASSERT_EQ(other->OpenBlob(kPic, buf.data(), 2, false, false, size, false), 0);
  // The open reports a bad block reference, while the calls that expect a handle report a bad
  // handle.
  EXPECT_EQ(c->OpenBlob(kPic, buf.data(), 2, false, false, size, false), KORVAX_INVALIDBLOBOFFSET);
  EXPECT_EQ(c->GetBlobSize(kPic, buf.data(), size, false), KORVAX_INVALIDBLOBHANDLE);
  EXPECT_EQ(c->OpenBlobCount(), 0u);
}

TEST_F(CursorBlobsTest, The129thOpenBlobIsRefusedAndChangesNothing) {
  // Each buffer is its own copy, so each open counts as a separate blob although all describe the
  // same record.
  std::vector<Bytes> buffers(129, NewBuffer("x", 1));
  std::uint32_t size = 0;
  for (int i = 0; i < 128; ++i) ASSERT_EQ(c->OpenBlob(kPic, buffers[i].data(), 2, false, false, size, false), 0);
  const Bytes before = buffers[128];
  EXPECT_EQ(c->OpenBlob(kPic, buffers[128].data(), 2, false, false, size, false), KORVAX_OPENBLOBLIMIT);
  // The refused open must not have put a handle into the field.
  EXPECT_EQ(buffers[128], before);
  EXPECT_EQ(c->OpenBlobCount(), 128u);
  // Another open of a blob already open still counts up.
  EXPECT_EQ(c->OpenBlob(kPic, buffers[0].data(), 2, false, false, size, false), 0);
  // The extra open of buffer 0 made no new blob, so this free brings the count from 128 to 127 and
  // leaves room for exactly one more.
  ASSERT_EQ(c->FreeBlob(kPic, buffers[5].data(), false, false), 0);
  EXPECT_EQ(c->OpenBlob(kPic, buffers[128].data(), 2, false, false, size, false), 0);
  // Closing the cursor frees them all.
  c->Close();
  // Buffer 0 was opened twice, so closing must free a blob whatever its count of opens.
  EXPECT_EQ(c->OpenBlobCount(), 0u);
}

TEST_F(CursorBlobsTest, ReadsAndWritesAtTheEdges) {
  struct Case {
    const char* what;
    std::uint32_t offset, count;
    std::uint32_t expectRead;
    EngineErrorCode code;
  };
  // The blob holds 10 bytes. In the two wrapping cases a 32-bit sum would look harmless:
  // 0xFFFFFFFF + 2 gives 1 and 4 + 0xFFFFFFFE gives 2. The end must be worked out without that
  // sum.
  const Case reads[] = {
      {"inside", 0, 10, 10, 0},
      {"across the end", 9, 5, 1, KORVAX_ENDOFBLOB},
      {"at the end", 10, 5, 0, KORVAX_ENDOFBLOB},
      {"beyond the end", 20, 1, 0, KORVAX_ENDOFBLOB},
      {"offset and count that wrap 32 bits", 0xFFFFFFFFu, 2, 0, KORVAX_ENDOFBLOB},
      {"count that wraps from inside", 4, 0xFFFFFFFEu, 6, KORVAX_ENDOFBLOB},
      {"nothing at the end", 10, 0, 0, 0},
  };
  Bytes buf = NewBuffer("x", 1);
  const Bytes data = Pattern(10, 5);
  WriteBlob(kPic, buf, data);
  for (const Case& k : reads) {
    SCOPED_TRACE(k.what);
    // Room for the whole blob, whatever count is asked.
    Bytes out(16, 0xEE);
    // Starts at a value that no case expects, so a call that leaves the count alone is noticed.
    std::uint32_t got = 99;
    EXPECT_EQ(c->GetBlob(kPic, buf.data(), k.offset, out.data(), k.count, got, false), k.code);
    EXPECT_EQ(got, k.expectRead);
    // The offset is limited to 10 so that the iterator into data stays valid for the cases that
    // start beyond the end.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + got, data.begin() + std::min<std::uint32_t>(k.offset, 10)));
  }

  struct Write {
    const char* what;
    std::uint32_t offset, count;
    EngineErrorCode code;
    std::uint32_t sizeAfter;
  };
  // The rows work on the same blob one after the other, so sizeAfter counts on the rows before it.
  // The first grows it from 10 to 8 + 3 = 11; a refused write must leave it at 11.
  const Write writes[] = {
      {"three bytes at 8 grow the blob to 11", 8, 3, 0, 11},
      {"into the middle keeps the size", 2, 3, 0, 11},
      {"offset near 4 GB is refused", 0xFFFFFFF0u, 0x20, KORVAX_INVALIDBLOBLEN, 11},
      {"past the size limit is refused", 256u * 1024 * 1024, 1, KORVAX_INVALIDBLOBLEN, 11},
  };
  const Bytes three = {1, 2, 3};
  for (const Write& w : writes) {
    SCOPED_TRACE(w.what);
    // The source holds three bytes, so the count passed is cut to that; the refusals come from the
    // offset alone.
    EXPECT_EQ(c->PutBlob(kPic, buf.data(), w.offset, three.data(), std::min<std::uint32_t>(w.count, 3), false),
              w.code);
    std::uint32_t size = 0;
    ASSERT_EQ(c->GetBlobSize(kPic, buf.data(), size, false), 0);
    EXPECT_EQ(size, w.sizeAfter);
  }
  // One byte over 256 MB is refused for a truncation too, and before the blob changes.
  EXPECT_EQ(c->TruncateBlob(kPic, buf.data(), 256u * 1024 * 1024 + 1, false), KORVAX_INVALIDBLOBLEN);
  ASSERT_EQ(c->TruncateBlob(kPic, buf.data(), 4, false), 0);
  std::uint32_t size = 0;
  ASSERT_EQ(c->GetBlobSize(kPic, buf.data(), size, false), 0);
  EXPECT_EQ(size, 4u);
  const std::int32_t n = Append(buf);
  // The first two bytes are original, the next two come from the write of 1, 2, 3 at offset 2. The
  // truncation to 4 cut off its third byte.
  EXPECT_EQ(ReadBack(n, kPic), (Bytes{data[0], data[1], 1, 2}));
}

// ---- The posting steps ---------------------------------------------------------------------

TEST_F(CursorBlobsTest, ModifiedBlobsOfTwoRecordsAtOnePostAreRefused) {
  Bytes a = NewBuffer("a", 1), b = NewBuffer("b", 2);
  WriteBlob(kPic, a, Text("aaa"));
  const std::int32_t na = Append(a);
  WriteBlob(kPic, b, Text("bbb"));
  const std::int32_t nb = Append(b);
  // Two buffers, each with a changed blob open on the same cursor. A post covers one record, so
  // saving both blobs with it would store contents the other record does not know about.
  Bytes ea = Stored(na), eb = Stored(nb);
  WriteBlob(kPic, ea, Text("changed a"));
  WriteBlob(kPic, eb, Text("changed b"));
  // The post throws inside Written, so its flush is skipped, and no record write follows because
  // PostBlobs is called here without Modify.
  EXPECT_EQ(EngineCodeOf([&] { Written([&] { PostBlobs(eb, false); }); }), KORVAX_MEMOCORRUPT);
  // Nothing was written: both still read as before, and the blobs stay open.
  EXPECT_EQ(ReadBack(na, kPic), Text("aaa"));
  EXPECT_EQ(ReadBack(nb, kPic), Text("bbb"));
  EXPECT_EQ(c->OpenBlobCount(), 2u);
}

TEST_F(CursorBlobsTest, ABlobOpenOnAnotherBufferStaysOutOfThePostedRecord) {
  Bytes a = NewBuffer("a", 1);
  WriteBlob(kPic, a, Text("the blob of a"));
  const std::int32_t na = Append(a);
  // A reader keeps a's blob open on its own buffer while b is appended
  // without a blob.
  Bytes view = Stored(na);
  std::uint32_t size = 0;
  ASSERT_EQ(c->OpenBlob(kPic, view.data(), 1, false, false, size, false), 0);
  // Saving goes over the cursor's open blobs, but the new record's own field is null and must not
  // pick up the blob of the other buffer.
  const std::int32_t nb = Append(NewBuffer("b", 2));
  const Bytes stored = Stored(nb);
  EXPECT_EQ(FirstBlockOf(stored, kPic), 0);
  EXPECT_TRUE(BlankIn(stored, kPic));
  EXPECT_EQ(c->OpenBlobCount(), 1u) << "a blob without free-after-post stays open";
  // The reader's buffer still holds its handle, so the post of another record did not disturb it.
  EXPECT_LT(FirstBlockOf(view, kPic), 0);
}

TEST_F(CursorBlobsTest, ABlobThatStaysOpenKeepsItsHandleWhileTheRecordStoresTheBlock) {
  Bytes b = NewBuffer("x", 1);
  std::uint32_t size = 0;
  ASSERT_EQ(c->OpenBlob(kPic, b.data(), 2, false, false, size, false), 0);
  ASSERT_EQ(c->PutBlob(kPic, b.data(), 0, "abc", 3, false), 0);
  // A negative number, taken before the post to compare with the field afterwards.
  const std::int32_t handle = FirstBlockOf(b, kPic);
  // Append posts a copy of the buffer. The copy receives the first block while b keeps its handle,
  // so both checks below can hold at once.
  const std::int32_t n = Append(b);
  EXPECT_GT(FirstBlockOf(Stored(n), kPic), 0);
  EXPECT_EQ(FirstBlockOf(b, kPic), handle);
  // The handle must still work after the post and not just be unchanged.
  ASSERT_EQ(c->GetBlobSize(kPic, b.data(), size, false), 0);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(ReadBack(n, kPic), Text("abc"));
}

TEST_F(CursorBlobsTest, FreeRecordBlobsFreesTheHandlesOfABuffer) {
  Bytes b = NewBuffer("x", 1);
  WriteBlob(kPic, b, Text("p"));
  WriteBlob(kMemo, b, Text("m"));
  EXPECT_EQ(c->OpenBlobCount(), 2u);
  c->FreeRecordBlobs(b.data());
  EXPECT_EQ(c->OpenBlobCount(), 0u);
  // These blobs were never posted, so there is no earlier block to put back and the fields return
  // to null.
  EXPECT_EQ(FirstBlockOf(b, kPic), 0);
  EXPECT_TRUE(BlankIn(b, kMemo));
  c->FreeRecordBlobs(b.data());  // nothing open: nothing to do
}

// ---- The text index -----------------------------------------------------------------------------

TEST_F(CursorBlobsTest, TextIndexHoldsEachWordOncePerFieldAndRecord) {
  Bytes a = NewBuffer("Big Cat", 1);
  // CAT occurs twice and THE three times in different case, with punctuation attached. The repeats
  // give one key, and THE and ON give none because they are default stop words.
  WriteBlob(kMemo, a, Text("The cat sat on the MAT, the cat!"));
  const std::int32_t na = Append(a);
  Bytes b = NewBuffer("dog", 2);
  const std::int32_t nb = Append(b);
  const std::uint32_t ida = ReadRecordHeader(Stored(na).data()).RecordId;
  const std::uint32_t idb = ReadRecordHeader(Stored(nb).data()).RecordId;
  const auto ua = static_cast<std::uint32_t>(na), ub = static_cast<std::uint32_t>(nb);
  // CAT appears under both fields, since the field number is part of the key and a word is kept
  // once for each.
  const std::set<TextKey> expected = {
      {kName, "BIG", ida, ua}, {kName, "CAT", ida, ua}, {kMemo, "CAT", ida, ua},
      {kMemo, "SAT", ida, ua}, {kMemo, "MAT", ida, ua}, {kName, "DOG", idb, ub},
  };
  EXPECT_EQ(TextKeySet(), expected);
  // The set above would hide a key stored twice; the plain count does not.
  EXPECT_EQ(TextKeys().size(), expected.size());
  // The same words survive the way to disk.
  c->Close();
  c = OpenCursor("B");
  EXPECT_EQ(TextKeySet(), expected);
}

TEST_F(CursorBlobsTest, ModifyingTextsMovesOnlyTheWordsThatChanged) {
  Bytes a = NewBuffer("alpha beta", 1);
  WriteBlob(kMemo, a, Text("red green"));
  const std::int32_t n = Append(a);
  const std::uint32_t id = ReadRecordHeader(Stored(n).data()).RecordId;
  const auto un = static_cast<std::uint32_t>(n);

  Bytes edit = Stored(n);
  // BETA and GREEN occur before and after the edit and keep their keys; ALPHA and RED go, GAMMA
  // and BLUE are new.
  char name[21] = "beta gamma";
  c->PutField(kName, edit.data(), name, false, false);
  WriteBlob(kMemo, edit, Text("green blue"));
  Modify(n, edit);
  EXPECT_EQ(TextKeySet(), (std::set<TextKey>{{kName, "BETA", id, un}, {kName, "GAMMA", id, un},
                                             {kMemo, "GREEN", id, un}, {kMemo, "BLUE", id, un}}));

  // An unchanged memo that is not opened keeps its words; a blank name
  // drops its own.
  Bytes again = Stored(n);
  // No value makes the name blank. The memo is not opened at all this time, and its words must
  // survive the modify.
  c->PutField(kName, again.data(), nullptr, false, false);
  Modify(n, again);
  EXPECT_EQ(TextKeySet(), (std::set<TextKey>{{kMemo, "GREEN", id, un}, {kMemo, "BLUE", id, un}}));
}

TEST_F(CursorBlobsTest, StopWordsAndSeparatorsOfTheTable) {
  c.reset();
  MakeBlobTable("S", 512, {"cat", "dog"});
  c = OpenCursor("S");
  Bytes a = NewBuffer("the cat", 1);
  // Covers a hyphen, a comma, a tab, a quote inside a word, doubled blanks and a line break in one
  // text.
  WriteBlob(kMemo, a, Text("dog-house,\tcat's  a\r\nbird"));
  const std::int32_t n = Append(a);
  const std::uint32_t id = ReadRecordHeader(Stored(n).data()).RecordId;
  const auto un = static_cast<std::uint32_t>(n);
  std::set<std::string> words;
  for (const TextKey& k : TextKeys()) {
    EXPECT_EQ(k.id, id);
    EXPECT_EQ(k.record, un);
    // Field number and word only, since id and record were checked just above.
    words.insert(std::to_string(k.field) + ":" + k.word);
  }
  // The table's stop words replace the default ones, so "the" and "a" are
  // words here; '-' and ',' end words, the quote is dropped inside one.
  EXPECT_EQ(words, (std::set<std::string>{"1:THE", "3:HOUSE", "3:CATS", "3:A", "3:BIRD"}));
  // DOG is a stop word of this table, so the search asks only for BIRD. In the next search THE
  // counts as a word, and the text does not have it. The numbers are the lengths of the two
  // strings.
  EXPECT_TRUE(c->TextSearch(kMemo, "dog bird", 8, "a bird", 6));
  EXPECT_FALSE(c->TextSearch(kMemo, "the bird", 8, "a bird", 6));
}

TEST_F(CursorBlobsTest, StoredRecordsGetTheirWordsFromTheirMemos) {
  // Records whose words were never indexed, as a rebuild of the text index
  // meets them.
  Bytes a = NewBuffer("alpha", 1);
  WriteBlob(kMemo, a, Text("one two two"));
  // The second argument leaves the text-index step out of the post, so the records are stored
  // complete but without any keys.
  const std::int32_t na = Append(a, false);
  const std::int32_t nb = Append(NewBuffer("beta", 2), false);
  ASSERT_TRUE(TextKeys().empty());
  const Bytes sa = Stored(na), sb = Stored(nb);
  // Adds the words of both records in one write bracket, from their stored images with no blob
  // open on them beforehand.
  Written([&] {
    c->AddStoredTextIndexEntries(sa.data());
    c->AddStoredTextIndexEntries(sb.data());
  });
  const std::uint32_t ida = ReadRecordHeader(sa.data()).RecordId, idb = ReadRecordHeader(sb.data()).RecordId;
  const auto ua = static_cast<std::uint32_t>(na), ub = static_cast<std::uint32_t>(nb);
  EXPECT_EQ(TextKeySet(), (std::set<TextKey>{{kName, "ALPHA", ida, ua}, {kMemo, "ONE", ida, ua},
                                             {kMemo, "TWO", ida, ua}, {kName, "BETA", idb, ub}}));
  EXPECT_EQ(c->OpenBlobCount(), 0u);
  // The memo had to be read for its words, but neither an open blob nor a changed record may stay
  // behind.
  EXPECT_EQ(Stored(na), sa);
}

TEST_F(CursorBlobsTest, ARecordNamingABlockOutsideTheFileOpensNothing) {
  Bytes b = NewBuffer("x", 1);
  WriteBlob(kPic, b, Pattern(600, 1));
  const std::int32_t n = Append(b);
  // 600 bytes take two blocks in this fresh table, so 3 is the first number past the chain. The
  // last value is the largest positive one, where working out a file position in 32 bits would
  // overflow.
  for (std::int32_t bad : {3, 4, 1000000, 0x7FFFFFFF}) {
    SCOPED_TRACE(bad);
    Bytes damaged = Stored(n);
    TFieldDefinition def;
    c->GetFieldDef(kPic, def);
    std::memcpy(damaged.data() + def.Offset + 1, &bad, 4);
    const Bytes before = damaged;
    std::uint32_t size = 0;
    // Any error will do; what counts is that no blob stays open and the record image is untouched.
    EXPECT_NE(EngineCodeOf([&] { c->OpenBlob(kPic, damaged.data(), 1, false, false, size, false); }), 0);
    EXPECT_EQ(c->OpenBlobCount(), 0u);
    EXPECT_EQ(damaged, before);
  }
  // The stored record was never damaged, only copies of it, so the value must still read in full.
  EXPECT_EQ(ReadBack(n, kPic), Pattern(600, 1));
}

TEST_F(CursorBlobsTest, TextSearchAndTextOccurs) {
  struct Case {
    const char* search;
    const char* text;
    bool found;
    std::int32_t occurs;
  };
  // A search is found when every one of its words occurs, while the count adds up the matches:
  // "cat dog" is not found in the first text yet counts 1. A trailing star matches beginnings, so
  // "cat*" counts cat, catalogue and cat. Repeated search words count once, and a search of
  // nothing but stop words acts like an empty one: found, with a count of 0.
  const Case cases[] = {
      {"the cat", "The Cat sat", true, 1},
      {"cat", "The CAT sat", true, 1},
      {"cat dog", "The Cat sat", false, 1},
      {"cat*", "cat catalogue dog cat", true, 3},
      {"CAT*", "Catalogue", true, 1},
      {"dog*", "cat catalogue", false, 0},
      {"cat cat cat", "cat cat", true, 2},
      {"", "anything at all", true, 0},
      {"the and of", "nothing of them", true, 0},
      {"the and of", "", true, 0},
      {"sat", "", false, 0},
      {"sat*", "", false, 0},
      {"sat, cat!", "cat... sat", true, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.search) + " / " + k.text);
    // Both calls take explicit lengths and do not rely on a closing zero byte.
    const auto sl = static_cast<std::int32_t>(std::strlen(k.search));
    const auto tl = static_cast<std::int32_t>(std::strlen(k.text));
    EXPECT_EQ(c->TextSearch(kName, k.search, sl, k.text, tl), k.found);
    EXPECT_EQ(c->TextOccurs(kName, k.search, sl, k.text, tl), k.occurs);
  }
}

TEST_F(CursorBlobsTest, RandomEditsKeepTheTextIndexExact) {
  // A model of every record's words, checked against the index after each
  // batch of appends, modifications and deletes.
  const std::vector<std::string> vocabulary = {"red",  "green", "blue", "the",   "cat",  "dog",
                                               "Sky",  "sea",   "and",  "stone", "tree", "RED"};
  // A fixed seed gives the same edits on every run, so a failure can be repeated.
  std::mt19937 rng(20261215);
  // About one word in three is followed by a comma, so separators of both kinds occur. Zero words
  // give an empty string.
  auto phrase = [&](int words) {
    std::string s;
    for (int i = 0; i < words; ++i) s += vocabulary[rng() % vocabulary.size()] + (rng() % 3 ? " " : ", ");
    return s;
  };
  struct Row {
    std::string name, memo;
  };
  std::map<std::int32_t, Row> rows;
  std::int32_t qty = 0;
  // Computes the keys that should exist from the model alone: the words of each text without the
  // stop words, in capitals. The set merges "red" and "RED" into one key.
  auto expected = [&] {
    std::set<TextKey> keys;
    TLanguageStringList stop;
    TCharSet space, include;
    GetDefaultTextIndexParams(stop, space, include);
    // Find needs the list in order.
    stop.SetSorted(true);
    for (const auto& [n, row] : rows) {
      // The id is looked up in the stored record, because the model knows only record numbers and
      // a slot can be reused under a new id.
      const std::uint32_t id = ReadRecordHeader(Stored(n).data()).RecordId;
      for (auto [field, text] : {std::pair{kName, row.name}, std::pair{kMemo, row.memo}}) {
        TLanguageStringList words;
        words.SetSorted(true);
        ExtractTextIndexWords(text.data(), static_cast<int>(text.size()), words, space, include, false);
        for (int i = 0; i < words.Count(); ++i) {
          int at = 0;
          // Leaves out "the" and "and", which are in the vocabulary so that stop words turn up in
          // the edits.
          if (stop.Find(words.Strings(i), at)) continue;
          std::string upper = words.Strings(i);
          for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          keys.insert({field, upper, id, static_cast<std::uint32_t>(n)});
        }
      }
    }
    return keys;
  };
  for (int batch = 0; batch < 12; ++batch) {
    for (int step = 0; step < 15; ++step) {
      // An empty table leaves only the append; otherwise append, modify and delete are equally
      // likely.
      const unsigned what = rows.empty() ? 0 : rng() % 3;
      if (what == 0) {
        // The name is cut to the field's 20 characters and may end in the middle of a word; the
        // model keeps the cut text, so its words are cut alike. A memo has 0 to 11 words.
        Row row{phrase(1 + static_cast<int>(rng() % 3)).substr(0, 20), phrase(static_cast<int>(rng() % 12))};
        Bytes b = NewBuffer(row.name, ++qty);
        if (!row.memo.empty()) WriteBlob(kMemo, b, Text(row.memo));
        // Append may return the number of a record deleted earlier. Its row was erased at the
        // delete, so the entry is made afresh.
        rows[Append(b)] = row;
      } else {
        auto it = rows.begin();
        std::advance(it, static_cast<long>(rng() % rows.size()));
        if (what == 1) {
          Bytes edit = Stored(it->first);
          // Changes either the memo or the name, never both, so the other field's words must come
          // through the modify untouched.
          if (rng() % 2) {
            it->second.memo = phrase(static_cast<int>(rng() % 10));
            WriteBlob(kMemo, edit, Text(it->second.memo));
          } else {
            it->second.name = phrase(2).substr(0, 20);
            char name[21] = {};
            // At most 20 characters go into 21 zeroed bytes, so the text stays terminated.
            std::memcpy(name, it->second.name.data(), it->second.name.size());
            c->PutField(kName, edit.data(), name, false, false);
            // The stored name is trimmed as the field stores it.
            while (!it->second.name.empty() && it->second.name.back() == ' ') it->second.name.pop_back();
          }
          Modify(it->first, edit);
        } else {
          Delete(it->first);
          rows.erase(it);
        }
      }
    }
    // Stops at the first batch that differs; later ones would only repeat the same damage.
    ASSERT_EQ(TextKeySet(), expected()) << "batch " << batch;
    const auto keys = TextKeys();
    // The set comparison says nothing about order, so the keys are also checked as the index
    // delivered them. The record number is left out of this order.
    ASSERT_TRUE(std::is_sorted(keys.begin(), keys.end(), [](const TextKey& a, const TextKey& b) {
      return std::tie(a.field, a.word, a.id) < std::tie(b.field, b.word, b.id);
    }));
  }
  // After all the reuse of blocks, each remaining record must still read its own memo through a
  // fresh cursor.
  for (const auto& [n, row] : rows) ASSERT_EQ(ReadBack(n, kMemo), Text(row.memo)) << n;
}

}  // namespace
}  // namespace korvax::testing

namespace korvax::testing {
namespace {

// The same through the cursor's own record operations.
class CursorBlobRecordsTest : public CursorBlobsTest {
 protected:
  // Moves the cursor to record n before reading it, so that the ModifyRecord and DeleteRecord
  // calls that follow work on this record.
  Bytes Current(std::int32_t n) {
    c->GoToRecordNumber(n);
    Bytes b(c->RecordBufferSize());
    EXPECT_EQ(c->GetCurrentRecord(b.data(), false), 0);
    EXPECT_EQ(c->GetCurrentRecord(b.data(), true), 0);
    return b;
  }
  static std::uint32_t IdOf(const Bytes& b) { return ReadRecordHeader(b.data()).RecordId; }
};

// Here AppendRecord, ModifyRecord and DeleteRecord do the posting themselves, in place of the
// steps played by hand in the base fixture. The same checks on chains and words must hold.
TEST_F(CursorBlobRecordsTest, AppendModifyCloneAndDeleteCarryBlobsAndWords) {
  Bytes a = NewBuffer("first", 1);
  WriteBlob(kMemo, a, Text("red green"));
  WriteBlob(kPic, a, Pattern(1500000, 4));
  c->AppendRecord(a.data(), true);
  // After an append the cursor stands on the new record, which is how its number is found.
  const std::int32_t na = c->GetCurrentRecordNumber();
  Bytes b = NewBuffer("second", 2);
  c->AppendRecord(b.data(), true);
  const std::int32_t nb = c->GetCurrentRecordNumber();
  EXPECT_EQ(c->OpenBlobCount(), 0u);
  EXPECT_EQ(ReadBack(na, kPic), Pattern(1500000, 4));
  EXPECT_TRUE(ReadBack(nb, kPic).empty());
  const std::uint32_t ida = IdOf(Stored(na)), idb = IdOf(Stored(nb));
  const auto ua = static_cast<std::uint32_t>(na), ub = static_cast<std::uint32_t>(nb);
  EXPECT_EQ(TextKeySet(), (std::set<TextKey>{{kName, "FIRST", ida, ua}, {kMemo, "RED", ida, ua},
                                             {kMemo, "GREEN", ida, ua}, {kName, "SECOND", idb, ub}}));

  // Modify: the memo's words move, the picture is cut short.
  Bytes edit = Current(na);
  WriteBlob(kMemo, edit, Text("green blue"));
  std::uint32_t size = 0;
  ASSERT_EQ(c->OpenBlob(kPic, edit.data(), 2, false, true, size, false), 0);
  // From 1,500,000 bytes down to 1000, so all but a few blocks of the chain are given up by one
  // modify.
  ASSERT_EQ(c->TruncateBlob(kPic, edit.data(), 1000, false), 0);
  c->ModifyRecord(edit.data(), true, true);
  const Bytes picture = Pattern(1500000, 4);
  // The cut keeps the beginning of the old pattern.
  EXPECT_EQ(ReadBack(na, kPic), Bytes(picture.begin(), picture.begin() + 1000));
  EXPECT_EQ(ReadBack(na, kMemo), Text("green blue"));
  EXPECT_EQ(TextKeySet(), (std::set<TextKey>{{kName, "FIRST", ida, ua}, {kMemo, "GREEN", ida, ua},
                                             {kMemo, "BLUE", ida, ua}, {kName, "SECOND", idb, ub}}));

  // A clone of the record has blobs of its own.
  c->GoToRecordNumber(na);
  Bytes copy(c->RecordBufferSize());
  ASSERT_EQ(c->CloneCurrentRecord(copy.data()), 0);
  // The clone brings the Qty of its source; a new value gives it its own key in the primary index.
  std::int32_t qty = 3;
  c->PutField(kQty, copy.data(), &qty, false, false);
  c->AppendRecord(copy.data(), true);
  const std::int32_t nc = c->GetCurrentRecordNumber();
  EXPECT_EQ(ReadBack(nc, kMemo), Text("green blue"));
  EXPECT_EQ(ReadBack(nc, kPic), ReadBack(na, kPic));
  // Equal contents alone could come from a shared chain. Different first blocks show that there
  // are two.
  EXPECT_NE(FirstBlockOf(Stored(nc), kPic), FirstBlockOf(Stored(na), kPic));
  // Frees whatever blobs are still open on the clone's buffer after the append.
  c->FreeRecordBlobs(copy.data());

  // Delete: the chains go free and no word of the record stays.
  const Bytes stored = Stored(na);
  Bytes doomed = Current(na);
  c->DeleteRecord(doomed.data(), true);
  EXPECT_TRUE(c->Table()->BlobFile().IsFreeBlock(FirstBlockOf(stored, kMemo)));
  EXPECT_TRUE(c->Table()->BlobFile().IsFreeBlock(FirstBlockOf(stored, kPic)));
  // Checks by record id, since the slot number could be used again while the id tells the deleted
  // record apart.
  for (const TextKey& k : TextKeys()) EXPECT_NE(k.id, ida) << k;
  EXPECT_EQ(ReadBack(nc, kMemo), Text("green blue")) << "the clone keeps its own blob";

  // All of it from the files.
  c->Close();
  c = OpenCursor("B");
  // The source record's id is gone from the index, so the words it shared with the clone must now
  // appear under the clone's id alone.
  const std::uint32_t idc = IdOf(Stored(nc));
  const auto uc = static_cast<std::uint32_t>(nc);
  EXPECT_EQ(TextKeySet(), (std::set<TextKey>{{kName, "FIRST", idc, uc}, {kMemo, "GREEN", idc, uc},
                                             {kMemo, "BLUE", idc, uc}, {kName, "SECOND", idb, ub}}));
  // The clone was made after the cut, so its picture has the short length.
  EXPECT_EQ(ReadBack(nc, kPic).size(), 1000u);
}

}  // namespace
}  // namespace korvax::testing
