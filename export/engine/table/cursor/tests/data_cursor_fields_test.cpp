// Fields of every type by number: writing and reading record buffers, NULL
// flags, string rules, blob handles, auto-increment, default values and
// validity checks, on a table of this engine's own files.
#include <gtest/gtest.h>

#include <cmath>

#include "cursor_test_support.h"
#include "engine/errors/engine_error.h"
#include "engine/library/conversions.h"
#include "engine/library/number_routines.h"

namespace korvax::testing {
namespace {

// Exercises reading and writing fields by number on a table that has one or more fields of each
// type under test. EveryTypeDefinition describes the table, the fixture creates it, closes it and
// opens a cursor on it, and Get, Text and Put move single values between a test and the shared
// record buffer. Most tests stay within that buffer; the round trip and the memo test also append
// records and read them back. A test that needs a known start calls InitRecord or
// ApplyFieldDefaults first, as the buffer otherwise keeps what was last put there.
enum Field : std::uint16_t {
  kName = 1, kUpper, kLower, kBorn, kMemo, kFlag, kSmall, kQty, kPrice, kAmount,
  // The numbers start at 1 and must follow the order in which EveryTypeDefinition adds the fields;
  // kFieldCount equals the last one, 16.
  kRaw, kAt, kStamp, kWord, kId, kBig, kFieldCount = kBig
};

TTableDefinition EveryTypeDefinition() {
  TTableDefinition def;
  // The returned reference points into def.Fields and may dangle once the next field is added, so
  // each one is used up before the next call.
  auto field = [&](std::uint16_t no, const char* name, std::uint8_t type, std::uint8_t size = 0,
                   std::uint8_t sub = 0) -> TFieldDefinition& {
    def.Fields.push_back(MakeField(no, name, type, size, sub));
    return def.Fields.back();
  };
  field(kName, "Name", ftString, 10).DefaultValue.Assign("abc");
  field(kUpper, "Upper", ftString, 10).CharCase = fccUpper;
  field(kLower, "Lower", ftString, 10).CharCase = fccLower;
  field(kBorn, "Born", ftDate).DefaultValue.Assign("current_date");
  field(kMemo, "Memo", ftBlob, 0, fstMemo);
  field(kFlag, "Flag", ftBoolean).DefaultValue.Assign("True");
  field(kSmall, "Small", ftSmallInt).DefaultValue.Assign("-5");
  TFieldDefinition& qty = field(kQty, "Qty", ftInteger);
  qty.DefaultValue.Assign("42");
  qty.MinValue.Assign("1");
  qty.MaxValue.Assign("100");
  field(kPrice, "Price", ftFloat).DefaultValue.Assign("1.5");
  TFieldDefinition& amount = field(kAmount, "Amount", ftBCD);
  amount.Scale = 2;
  amount.DefaultValue.Assign("12.34");
  amount.MaxValue.Assign("99.99");
  // Bytes are not read from text, so this default gives four zero bytes, not an "x";
  // DefaultsByType relies on it.
  field(kRaw, "Raw", ftBytes, 4).DefaultValue.Assign("x");
  field(kAt, "At", ftTime).DefaultValue.Assign("10:30");
  field(kStamp, "Stamp", ftTimeStamp).DefaultValue.Assign("CURRENT_TIME");
  field(kWord, "W", ftWord).DefaultValue.Assign("65535");
  field(kId, "Id", ftInteger, 0, fstAutoInc);
  TFieldDefinition& big = field(kBig, "Big", ftLargeInt);
  // Too large for 32 bits, so a value cut to an integer would show.
  big.DefaultValue.Assign("9000000000");
  big.Required = 1;
  // Comes after all fields are added, because the layout is worked out over the whole list.
  LayoutRecord(def.Fields.data(), static_cast<int>(def.Fields.size()), "Types", "Db");
  def.Indexes.push_back(ZeroIndexDescriptor());  // no primary index
  return def;
}

class CursorFieldsTest : public CursorTest {
 protected:
  // The table is flushed and closed before the cursor opens it, so the definition the tests see
  // has been through the files. The buffer can be sized only once the cursor is open.
  void SetUp() override {
    CursorTest::SetUp();
    TDataTable* t = nullptr;
    ASSERT_EQ(dir->CreateTable("Types", t, false, false, EveryTypeDefinition()), 0);
    t->FlushChanges(false, true, true, true, false);
    ASSERT_EQ(dir->CloseTable(t, false, false, false), 0);
    c = OpenCursor("Types");
    buffer.assign(c->RecordBufferSize(), 0);
  }
  void TearDown() override {
    c.reset();
    CursorTest::TearDown();
  }
  // Copies the first sizeof(T) bytes of the value, so T must have the width of the field's type.
  // The value area starts as zeros and is larger than any field here.
  template <class T>
  T Get(std::uint16_t field, bool* blank = nullptr) {
    T v{};
    std::uint8_t value[256] = {};
    bool isBlank = false;
    c->GetField(field, buffer.data(), value, isBlank);
    std::memcpy(&v, value, sizeof v);
    if (blank) *blank = isBlank;
    return v;
  }
  std::string Text(std::uint16_t field, bool* blank = nullptr) {
    char value[256] = {};
    bool isBlank = false;
    c->GetField(field, buffer.data(), value, isBlank);
    if (blank) *blank = isBlank;
    return value;
  }
  // Hands over the address of v, so T must match the field's type exactly: an int given to a
  // 16-bit field would pass the wrong width. Strings and null writes call PutField directly.
  template <class T>
  void Put(std::uint16_t field, T v) {
    c->PutField(field, buffer.data(), &v, false, false);
  }

  std::unique_ptr<TDataCursor> c;
  std::vector<std::uint8_t> buffer;
};

TEST_F(CursorFieldsTest, EveryTypeRoundTripsThroughARealRecord) {
  TBcd bcd;
  CurrencyToBCD(2, bcd, TextToCurrency("7.25"));
  c->InitRecord(buffer.data());
  c->PutField(kName, buffer.data(), "Zoe", false, false);
  // Dates are day numbers in which 693594 is 1899-12-30; 738000 is 44406 days later, 29 July 2021.
  Put<std::int32_t>(kBorn, 738000);
  Put<std::int16_t>(kFlag, 1);
  Put<std::int16_t>(kSmall, -300);
  Put<std::int32_t>(kQty, 77);
  Put<double>(kPrice, 2.5);
  c->PutField(kAmount, buffer.data(), &bcd, false, false);
  Put<std::uint32_t>(kRaw, 0xA1B2C3D4u);
  // Times are milliseconds since midnight: 3600000 is 01:00.
  Put<std::int32_t>(kAt, 3600000);
  // A timestamp is the day number times 86400000 plus the milliseconds of the day, here 00:01. A
  // double holds a whole number of this size exactly, so the test can compare with ==.
  Put<double>(kStamp, 738000.0 * 86400000.0 + 60000.0);
  Put<std::uint16_t>(kWord, 65000);
  Put<std::int64_t>(kBig, -9000000000LL);

  TableWriter w(*c);
  const std::int32_t n = w.Append(buffer);
  c->First();
  // Cleared so that the values checked below can only have come from the table.
  std::fill(buffer.begin(), buffer.end(), 0);
  ASSERT_EQ(c->GetNextRecord(buffer.data()), 0);
  EXPECT_EQ(c->GetCurrentRecordNumber(), n);

  bool blank = true;
  EXPECT_EQ(Text(kName, &blank), "Zoe");
  EXPECT_FALSE(blank);
  EXPECT_EQ(Get<std::int32_t>(kBorn), 738000);
  EXPECT_EQ(Get<std::int16_t>(kFlag), 1);
  EXPECT_EQ(Get<std::int16_t>(kSmall), -300);
  EXPECT_EQ(Get<std::int32_t>(kQty), 77);
  EXPECT_EQ(Get<double>(kPrice), 2.5);
  EXPECT_EQ(BCDToCurrency(Get<TBcd>(kAmount)), TextToCurrency("7.25"));
  EXPECT_EQ(Get<std::uint32_t>(kRaw), 0xA1B2C3D4u);
  EXPECT_EQ(Get<std::int32_t>(kAt), 3600000);
  EXPECT_EQ(Get<double>(kStamp), 738000.0 * 86400000.0 + 60000.0);
  EXPECT_EQ(Get<std::uint16_t>(kWord), 65000);
  EXPECT_EQ(Get<std::int64_t>(kBig), -9000000000LL);
  // The auto-increment field reads the record id and is never blank.
  EXPECT_EQ(Get<std::int32_t>(kId, &blank), 1);
  EXPECT_FALSE(blank);
  // Fields never written are blank.
  for (Field f : {kUpper, kLower, kMemo}) {
    // Called for the blank flag alone; the value is not looked at.
    Get<std::int32_t>(f, &blank);
    EXPECT_TRUE(blank) << f;
  }
}

TEST_F(CursorFieldsTest, StringRules) {
  struct Case {
    std::uint16_t field;
    const char* in;
    const char* stored;
    bool blank;
  };
  // Trailing spaces go, and a text with nothing left is blank. The limit is 10 bytes, not
  // characters: one letter and five two-byte characters make 11 bytes, so four characters stay and
  // 9 bytes are stored, while two letters and four characters fill the 10 exactly.
  for (const Case& k : {Case{kName, "abc  ", "abc", false}, Case{kName, "   ", "", true},
                        Case{kName, "", "", true}, Case{kName, "0123456789xyz", "0123456789", false},
                        Case{kUpper, "MiXed", "MIXED", false}, Case{kLower, "MiXed", "mixed", false},
                        // GBK a中文字符串 (11 bytes) keeps whole characters: a中文字符, not
                        // the lead byte B4 of 串.
                        Case{kName, "a\xD6\xD0\xCE\xC4\xD7\xD6\xB7\xFB\xB4\xAE", "a\xD6\xD0\xCE\xC4\xD7\xD6\xB7\xFB", false},
                        Case{kName, "ab\xD6\xD0\xCE\xC4\xD7\xD6\xB7\xFB\xB4\xAE", "ab\xD6\xD0\xCE\xC4\xD7\xD6\xB7\xFB", false},
                        Case{kUpper, "a\xD6\xD0\xCE\xC4\xD7\xD6\xB7\xFB\xB4\xAE", "A\xD6\xD0\xCE\xC4\xD7\xD6\xB7\xFB", false},
                        Case{kName, "abcdefghi\xB4\xAE", "abcdefghi", false}}) {
    SCOPED_TRACE(k.in);
    c->InitRecord(buffer.data());
    c->PutField(k.field, buffer.data(), k.in, false, false);
    bool blank = false;
    EXPECT_EQ(Text(k.field, &blank), k.stored);
    EXPECT_EQ(blank, k.blank);
  }
  // A null write clears the value.
  c->PutField(kName, buffer.data(), "keep", false, false);
  c->PutField(kName, buffer.data(), nullptr, false, false);
  bool blank = false;
  EXPECT_EQ(Text(kName, &blank), "");
  EXPECT_TRUE(blank);
}

TEST_F(CursorFieldsTest, BlobBooleanAndAutoIncrementRules) {
  struct Case {
    std::int32_t handle;
    bool blobEmpty;
    bool blank;
  };
  // Handle 0 is blank by itself; any other handle is blank only when the caller says the blob is
  // empty. The handle is stored as given even then.
  for (const Case& k : {Case{-5, true, true}, Case{-5, false, false}, Case{0, false, true},
                        Case{7, false, false}}) {
    SCOPED_TRACE(k.handle);
    c->InitRecord(buffer.data());
    // The lambda returns by value, and the const reference keeps that copy alive to the end of the
    // loop body.
    const TFieldDefinition& memo = [&]() -> TFieldDefinition {
      TFieldDefinition d;
      c->GetFieldDef(kMemo, d);
      return d;
    }();
    const std::uint32_t id = 99;
    // The field is a flag byte, a four-byte handle and then the blob id, hence Offset + 5.
    // PutField must leave the id alone.
    std::memcpy(buffer.data() + memo.Offset + 5, &id, 4);  // the blob id half
    c->PutField(kMemo, buffer.data(), &k.handle, false, k.blobEmpty);
    bool blank = false;
    EXPECT_EQ(Get<std::int32_t>(kMemo, &blank), k.handle);
    EXPECT_EQ(blank, k.blank);
    std::uint32_t keptId = 0;
    std::memcpy(&keptId, buffer.data() + memo.Offset + 5, 4);
    EXPECT_EQ(keptId, id);
  }
  // Any nonzero value is stored as true: 5 reads back as 1.
  Put<std::int16_t>(kFlag, 5);
  EXPECT_EQ(Get<std::int16_t>(kFlag), 1);
  c->InitRecord(buffer.data());
  Put<std::int32_t>(kId, 1234);
  // The value sits in the record header as the record id, not among the fields.
  const std::uint32_t recordId = ReadRecordHeader(buffer.data()).RecordId;
  EXPECT_EQ(recordId, 1234u);
  // Unlike other fields, this one ignores a null write and keeps 1234.
  c->PutField(kId, buffer.data(), nullptr, false, false);
  EXPECT_EQ(Get<std::int32_t>(kId), 1234);
}

TEST_F(CursorFieldsTest, DefaultsByType) {
  ASSERT_TRUE(c->HasDefaults());
  // Filled with junk so that a field the defaults fail to set or clear would show.
  buffer.assign(buffer.size(), 0xEE);
  c->ApplyFieldDefaults(buffer.data());
  bool blank = true;
  EXPECT_EQ(Text(kName), "abc");
  // The clock counts days from 1899-12-30, so 693594 turns it into the field's day number. The
  // tolerance of one day covers midnight passing between the two readings.
  EXPECT_NEAR(Get<std::int32_t>(kBorn), std::floor(LocalDateTimeNow()) + 693594, 1);
  EXPECT_EQ(Get<std::int16_t>(kFlag), 1);
  EXPECT_EQ(Get<std::int16_t>(kSmall), -5);
  EXPECT_EQ(Get<std::int32_t>(kQty), 42);
  EXPECT_EQ(Get<double>(kPrice), 1.5);
  EXPECT_EQ(BCDToCurrency(Get<TBcd>(kAmount)), TextToCurrency("12.34"));
  EXPECT_EQ(Get<std::int32_t>(kAt), 10 * 3600000 + 30 * 60000);
  // CURRENT_TIME on a timestamp: the time of day on 1899-12-30.
  const double stamp = Get<double>(kStamp);
  // The time of day is unknown, so the test only asks that the stamp falls within day 693594.
  EXPECT_GE(stamp, 693594.0 * 86400000.0);
  EXPECT_LT(stamp, 693595.0 * 86400000.0);
  EXPECT_EQ(Get<std::uint16_t>(kWord), 65535);
  EXPECT_EQ(Get<std::int64_t>(kBig), 9000000000LL);
  // A type that is not read from text is present with zero bytes.
  EXPECT_EQ(Get<std::uint32_t>(kRaw, &blank), 0u);
  EXPECT_FALSE(blank);
  // Fields without a default are cleared to blank.
  for (Field f : {kUpper, kMemo}) {
    Get<std::int32_t>(f, &blank);
    EXPECT_TRUE(blank) << f;
  }
  c->CheckRecordValidity(buffer.data());
}

TEST_F(CursorFieldsTest, ValidityChecks) {
  ASSERT_TRUE(c->HasValidityChecks());
  TBcd tooMuch;
  // One cent above the maximum of 99.99 that Amount allows.
  CurrencyToBCD(2, tooMuch, TextToCurrency("100"));
  struct Case {
    const char* what;
    std::function<void()> change;
    int code;
  };
  // Limits are inclusive: 1 and 100 pass for Qty, 0 and 101 do not. A blank Qty fails the minimum
  // although the field is not required.
  const std::vector<Case> cases = {
      {"defaults pass", [] {}, 0},
      {"minimum itself", [&] { Put<std::int32_t>(kQty, 1); }, 0},
      {"maximum itself", [&] { Put<std::int32_t>(kQty, 100); }, 0},
      {"below minimum", [&] { Put<std::int32_t>(kQty, 0); }, KORVAX_MINVALERR},
      {"above maximum", [&] { Put<std::int32_t>(kQty, 101); }, KORVAX_MAXVALERR},
      {"blank with a minimum", [&] { c->PutField(kQty, buffer.data(), nullptr, false, false); },
       KORVAX_MINVALERR},
      {"money above maximum", [&] { c->PutField(kAmount, buffer.data(), &tooMuch, false, false); },
       KORVAX_MAXVALERR},
      {"required left blank", [&] { c->PutField(kBig, buffer.data(), nullptr, false, false); },
       KORVAX_REQDERR},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Every case starts again from valid defaults, so only its own change can cause the error.
    c->ApplyFieldDefaults(buffer.data());
    k.change();
    EXPECT_EQ(EngineCodeOf([&] { c->CheckRecordValidity(buffer.data()); }), k.code);
  }
  c->PutField(kBig, buffer.data(), nullptr, false, false);
  // The code was checked above; this call is made for the error context it leaves, where item 4 is
  // the field and item 3 the table.
  EngineCodeOf([&] { c->CheckRecordValidity(buffer.data()); });
  EXPECT_EQ(GetLastErrorContextItem(4), "Big");
  EXPECT_EQ(GetLastErrorContextItem(3), "Types");
}

TEST_F(CursorFieldsTest, DefinitionLookups) {
  TFieldDefinition d;
  EXPECT_EQ(EngineCodeOf([&] { c->GetFieldDef(0, d); }), KORVAX_OUTOFRANGE);
  EXPECT_EQ(GetLastErrorContextItem(4), "0");
  EXPECT_EQ(EngineCodeOf([&] { c->GetFieldDef(kFieldCount + 1, d); }), KORVAX_OUTOFRANGE);
  // False does not mean the name was missing: the definition is filled in, and an unknown name
  // raises an error instead.
  EXPECT_FALSE(c->FindFieldDef("qTY", d));
  EXPECT_EQ(d.FieldNo, kQty);
  EXPECT_EQ(EngineCodeOf([&] { c->FindFieldDef("Nope", d); }), KORVAX_OUTOFRANGE);
  EXPECT_EQ(c->FieldCount(), kFieldCount);
  EXPECT_TRUE(c->HasAutoIncField());
}

TEST_F(CursorFieldsTest, MemoFieldsOfRealRecordsReachTheirBlobs) {
  TDataTable& t = *c->Table();
  TableWriter w(*c);
  const std::string text = "a memo of a few words";
  for (int i = 0; i < 3; ++i) {
    c->ApplyFieldDefaults(buffer.data());
    // Taking and filling a blob block has to happen inside a write, which ends before Append adds
    // the record.
    c->BeginWrite();
    TBlock* block = nullptr;
    ASSERT_TRUE(t.BlobFile().TakeFreeBlock(nullptr, block));
    const std::uint32_t id = t.DataFile().NewBlobId();
    block->SetBlobId(id);
    // The text has 21 bytes, so the three blobs are 21, 22 and 23 bytes long.
    block->SetBlobSize(static_cast<std::uint32_t>(text.size()) + i);
    const std::string data = text + std::string(static_cast<std::size_t>(i), '!');
    block->WriteData(0, static_cast<std::int32_t>(data.size()), data.data());
    // Read before the block is released, since the pointer is not to be used afterwards.
    const std::int32_t first = block->Number;
    t.BlobFile().ReleaseBlock(block);
    c->EndWrite();
    c->PutField(kMemo, buffer.data(), &first, false, false);
    TFieldDefinition memo;
    c->GetFieldDef(kMemo, memo);
    // PutField stores only the handle, so the blob id is copied in behind it by hand.
    std::memcpy(buffer.data() + memo.Offset + 5, &id, 4);
    w.Append(buffer);
  }
  // Removes the record with one "!", leaving the first and third memos.
  w.Delete(2);
  auto reader = OpenCursor("Types");
  std::vector<std::string> memos;
  std::vector<std::uint8_t> b(reader->RecordBufferSize());
  // A newly opened cursor stands before its first record, so no First is needed.
  while (reader->GetNextRecord(b.data()) == 0) {
    std::int32_t first = 0;
    bool blank = true;
    reader->GetField(kMemo, b.data(), &first, blank);
    ASSERT_FALSE(blank);
    TBlock* block = nullptr;
    ASSERT_TRUE(reader->Table()->BlobFile().GetBlock(reader.get(), first, block));
    // Sized by the block's used bytes and filled before the release, so the text outlives the
    // block.
    std::string s(block->UsedBytes(), '\0');
    block->ReadData(0, block->UsedBytes(), s.data());
    reader->Table()->BlobFile().ReleaseBlock(block);
    memos.push_back(s);
  }
  EXPECT_EQ(memos, (std::vector<std::string>{text, text + "!!"}));
}

}  // namespace
}  // namespace korvax::testing
