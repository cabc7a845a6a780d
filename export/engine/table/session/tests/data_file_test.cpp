// Data file: byte layout against golden images, records through the cache,
// deleted slots, limits, header checks, change detection, locks and the
// remote header.
#include <cmath>

#include "data_file_test_support.h"
#include "engine/library/scramble.h"
#include "engine/table/session/tests/protocol_test_server.h"
#include "engine/table/session/remote_protocol.h"

namespace korvax::testing {
namespace {

std::vector<TFieldDefinition> StandardFields() {
  std::vector<TFieldDefinition> defs = {
      MakeField(1, "Name", ftString, 20), MakeField(2, "Qty", ftInteger),
      MakeField(3, "Id", ftInteger, 0, fstAutoInc), MakeField(4, "Memo", ftBlob, 0, fstMemo)};
  LayoutRecord(defs.data(), static_cast<int>(defs.size()), "Data", "TestDb");
  return defs;
}
constexpr std::uint16_t kStandardRecordSize = 9 + 22 + 5 + 9;

// Byte i of a scrambled unit, computed from the rule rather than the code.
std::uint8_t ScrambledByte(std::uint8_t plain, int i, std::uint8_t k1, std::uint8_t k2) {
  return static_cast<std::uint8_t>(plain ^ static_cast<std::uint8_t>(k1 + i) ^
                                   static_cast<std::uint8_t>(k2 - i));
}

class DataFileTest : public TableFileTest {
 protected:
  void SetUp() override {
    TableFileTest::SetUp();
    owner.session = &session;
  }

  void Create(TDataFile& f, const TDataFileCreateInfo& info,
              std::vector<TFieldDefinition> defs = StandardFields()) {
    f.FileName = PathOf("DATA.DAT");
    f.InitHeader(info, defs.data(), static_cast<int>(defs.size()));
    f.CreateFile();
    f.WriteHeader(true);
    f.WriteFieldDefs();
  }
  // Appends a record with the given name bytes and returns its number.
  std::int32_t Append(TDataFile& f, const std::string& name, std::uint32_t qty) {
    TRecord* r = nullptr;
    EXPECT_TRUE(f.TakeFreeRecord(nullptr, r));
    r->InitBuffer(false);  // a reused slot starts as a live, empty record
    std::vector<std::uint8_t> image(f.GetRecordSize(), 0);
    image[9] = 1;
    std::memcpy(image.data() + 10, name.data(), name.size());
    image[31] = 1;
    std::memcpy(image.data() + 32, &qty, 4);
    r->SetFieldData(image.data());
    r->SetRecordId(f.NewRecordId());
    const std::int32_t n = r->Number;
    f.ReleaseRecord(r);
    return n;
  }
  void Save(TDataFile& f) {
    f.FlushRecords();
    f.WriteHeader(false);
  }
  // 30 records "r1" .. "r30" (quantity = number) written and dropped from a
  // record cache of 8 slots.
  void CreateLargerThanTheCache(TDataFile& f) {
    session.SetRecordCacheCount(8);
    Create(f, {});
    for (int i = 1; i <= 30; ++i) Append(f, "r" + std::to_string(i), i);
    Save(f);
    f.ClearCache();
  }

  TDataSession session{false};
  FakeTableOwner owner;
};

TEST_F(DataFileTest, NewFileHeaderAndDefinitionsMatchTheLayoutByteForByte) {
  TDataFile f(&owner);
  TDataFileCreateInfo info;
  info.LanguageId = 2052;
  info.BlobBlockSize = 1024;
  info.Description = "Annual data";
  info.Password = "ignored";
  info.UserMajorVersion = 3;
  info.UserMinorVersion = 7;
  Create(f, info);
  f.Close();

  const auto raw = ReadRaw("DATA.DAT");
  ASSERT_EQ(raw.size(), 127u + 4 * 768);
  std::vector<std::uint8_t> golden(127, 0);
  PutU32(golden, 0, 1);
  PutU32(golden, 4, 1024);
  golden[8] = 5;
  PutU32(golden, 13, 1);
  PutU16(golden, 21, kStandardRecordSize);
  PutU16(golden, 23, 4);
  PutU16(golden, 25, 1);
  PutShort(golden, 35, "Annual data");
  PutU16(golden, 103, 2052);
  PutU16(golden, 107, 3);
  PutU16(golden, 109, 7);
  golden[111] = 1;
  PutI64(golden, 116, 31200);
  // The write date is the only moving part: compare it on its own.
  double date;
  std::memcpy(&date, raw.data() + 27, 8);
  EXPECT_NEAR(date, LocalDateTimeNow() - 693594.0, 1.0 / 24);
  std::vector<std::uint8_t> header(raw.begin(), raw.begin() + 127);
  std::fill(header.begin() + 27, header.begin() + 35, 0);
  EXPECT_EQ(header, golden);

  const auto defs = StandardFields();
  for (int i = 0; i < 4; ++i) {
    TFieldDefinition stored;
    std::memcpy(&stored, raw.data() + 127 + i * 768, 768);
    EXPECT_EQ(std::memcmp(&stored, &defs[i], 768), 0) << "definition " << i;
  }
  EXPECT_EQ(raw[127 + 88], 21);        // Name: PhysicalSize
  EXPECT_EQ(raw[127 + 768 + 90], 31);  // Qty: Offset
  EXPECT_EQ(raw[127 + 2 * 768 + 90], 5);

  TDataFile g(&owner);
  g.FileName = PathOf("data.dat");
  g.Open();
  g.CheckHeader();
  EXPECT_EQ(g.GetDescription(), "Annual data");
  EXPECT_EQ(g.GetPassword(), "");
  EXPECT_EQ(g.GetBlobBlockSize(), 1024u);
  EXPECT_EQ(g.GetLocaleId(), 2052);
  EXPECT_EQ(g.GetUserMinorVersion(), 7);
  EXPECT_FALSE(g.HeaderChangedFlag());
}

TEST_F(DataFileTest, EncryptedTableScramblesDefinitionsRecordsAndHeaderTexts) {
  TDataFile f(&owner);
  TDataFileCreateInfo info;
  info.Encrypted = true;
  info.Description = "Secret table";
  info.Password = "a-password-longer-than-15";
  Create(f, info);
  Append(f, "abc", 7);
  Save(f);
  f.Close();

  const auto raw = ReadRaw("DATA.DAT");
  ASSERT_EQ(raw.size(), 127u + 4 * 768 + kStandardRecordSize);
  EXPECT_EQ(raw[86], 1);
  const std::string desc = "Secret table", pass = "a-password-long";
  ASSERT_EQ(raw[35], desc.size());
  ASSERT_EQ(raw[87], 15);
  for (int i = 0; i < static_cast<int>(desc.size()); ++i)
    EXPECT_EQ(raw[36 + i], ScrambledByte(desc[i], i, kHeaderScrambleSeed1, kHeaderScrambleSeed2));
  for (int i = 0; i < 15; ++i)
    EXPECT_EQ(raw[88 + i], ScrambledByte(pass[i], i, kHeaderScrambleSeed1, kHeaderScrambleSeed2));
  // The definitions are one unit, the record another.
  const auto defs = StandardFields();
  const auto* plainDefs = reinterpret_cast<const std::uint8_t*>(defs.data());
  for (int i = 0; i < 4 * 768; i += 97)
    EXPECT_EQ(raw[127 + i], ScrambledByte(plainDefs[i], i, kTableScrambleSeed1, kTableScrambleSeed2));
  const std::uint8_t plainRecord[] = {0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 'a', 'b', 'c'};
  for (int i = 0; i < 13; ++i)
    EXPECT_EQ(raw[3199 + i], ScrambledByte(plainRecord[i], i, kTableScrambleSeed1, kTableScrambleSeed2));

  TDataFile g(&owner);
  g.FileName = PathOf("DATA.DAT");
  g.Open();
  g.CheckHeader();
  EXPECT_EQ(g.GetDescription(), desc);
  EXPECT_EQ(g.GetPassword(), pass);
  TRecord* r = nullptr;
  ASSERT_TRUE(g.GetRecord(nullptr, 1, r));
  EXPECT_EQ(std::memcmp(r->Data(), plainRecord, 13), 0);
  g.ReleaseRecord(r);
}

TEST_F(DataFileTest, RecordsWrittenInRunsAreFoundAgainAfterReopening) {
  TDataFile f(&owner);
  Create(f, {});
  const int kCount = 700;  // more than the cache holds (16,384 / 45 = 364)
  for (int i = 1; i <= kCount; ++i) EXPECT_EQ(Append(f, "n" + std::to_string(i), i), i);
  EXPECT_GE(f.CacheLimit(), 364);
  Save(f);
  f.Close();
  const auto raw = ReadRaw("DATA.DAT");
  EXPECT_EQ(raw.size(), 127u + 4 * 768 + kCount * kStandardRecordSize);

  TDataFile g(&owner);
  g.FileName = PathOf("DATA.DAT");
  g.Open();
  g.CheckHeader();
  EXPECT_EQ(g.GetPhysicalRecordCount(), kCount);
  EXPECT_EQ(g.GetLastRecordId(), static_cast<std::uint32_t>(kCount));
  EXPECT_EQ(g.RecordsPerRead(), 8192 / kStandardRecordSize);
  FakeCursor cursor;
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 1; i <= kCount; ++i) {
      const int n = pass == 0 ? i : kCount + 1 - i;
      TRecord* r = nullptr;
      ASSERT_TRUE(g.GetRecord(&cursor, n, r, pass == 0 ? kReadForward : kReadBackward, false, true));
      const TRecordHeader h = ReadRecordHeader(r->Data());
      const std::uint32_t link = h.RecordLink, id = h.RecordId;  // packed: read by value
      EXPECT_EQ(link, static_cast<std::uint32_t>(n));
      EXPECT_EQ(id, static_cast<std::uint32_t>(n));
      std::uint32_t qty;
      std::memcpy(&qty, r->Data() + 32, 4);
      EXPECT_EQ(qty, static_cast<std::uint32_t>(n));
      g.ReleaseRecord(r);
    }
  }
  // Reads go through the disk in blocks, not one record at a time.
  EXPECT_LT(cursor.syncCalls, 2 * kCount / 20);
}

TEST_F(DataFileTest, ReadingPastTheEndNeverAppendsASlot) {
  TDataFile f(&owner);
  Create(f, {});
  Append(f, "a", 1);
  Append(f, "b", 2);
  TRecord* r = nullptr;
  for (int n : {3, 4, 1000}) EXPECT_EQ(EngineCodeOf([&] { f.GetRecord(nullptr, n, r); }), 8962);
  EXPECT_EQ(EngineCodeOf([&] { f.GetRecord(nullptr, 0, r); }), 8962);
  EXPECT_EQ(EngineCodeOf([&] { f.GetRecord(nullptr, -5, r); }), 8962);
  EXPECT_EQ(f.GetPhysicalRecordCount(), 2);
  EXPECT_EQ(r, nullptr);
}

TEST_F(DataFileTest, DeletedSlotsAreReusedOnlyWithAPrimaryIndex) {
  for (bool primary : {true, false}) {
    owner.primaryIndex = primary;
    TDataFile f(&owner);
    Create(f, {});
    for (int i = 1; i <= 5; ++i) Append(f, "r", i);
    for (int n : {2, 4}) {
      TRecord* r = nullptr;
      ASSERT_TRUE(f.GetRecord(nullptr, n, r));
      f.FreeRecord(r);
      f.ReleaseRecord(r);
    }
    EXPECT_EQ(f.GetDeletedHead(), 4u);
    std::vector<std::int32_t> got;
    for (int i = 0; i < 3; ++i) got.push_back(Append(f, "new", 9));
    if (primary)
      EXPECT_EQ(got, (std::vector<std::int32_t>{4, 2, 6}));
    else
      EXPECT_EQ(got, (std::vector<std::int32_t>{6, 7, 8}));
    Save(f);
    f.Close();
    TDataFile g(&owner);
    g.FileName = PathOf("DATA.DAT");
    g.Open();
    g.CheckHeader();
    TRecord* r = nullptr;
    ASSERT_TRUE(g.GetRecord(nullptr, 2, r));
    EXPECT_EQ(r->IsDeleted(), !primary);
    g.ReleaseRecord(r);
  }
}

TEST_F(DataFileTest, ABrokenDeletedChainNeverHandsOutALiveRecord) {
  TDataFile f(&owner);
  Create(f, {});
  for (int i = 1; i <= 3; ++i) Append(f, "live", i);
  TRecord* r = nullptr;
  ASSERT_TRUE(f.GetRecord(nullptr, 3, r));
  f.FreeRecord(r);
  r->SetNextFree(2);  // a damaged link to a live record
  f.ReleaseRecord(r);
  EXPECT_EQ(Append(f, "x", 0), 3);
  EXPECT_EQ(Append(f, "y", 0), 4);  // record 2 stays as it was
  ASSERT_TRUE(f.GetRecord(nullptr, 2, r));
  EXPECT_FALSE(r->IsDeleted());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->Data() + 10)), "live");
  f.ReleaseRecord(r);
}

TEST_F(DataFileTest, RecordAndBlobIdsStopAtTheLimitInsteadOfStartingAgain) {
  TDataFile f(&owner);
  Create(f, {});
  f.SetLastRecordId(2147483646);
  EXPECT_EQ(f.NewRecordId(), 2147483647u);
  EXPECT_EQ(EngineCodeOf([&] { f.NewRecordId(); }), 9479);
  EXPECT_EQ(f.GetLastRecordId(), 2147483647u);
  EXPECT_EQ(f.NewBlobId(), 1u);
  for (std::uint32_t i = 0; i < 3; ++i) f.NewBlobId();
  EXPECT_EQ(f.GetLastBlobId(), 4u);
}

TEST_F(DataFileTest, AppendsBeyondTheRecordOrByteLimitAreRefused) {
  struct Case {
    std::uint32_t next;
    std::vector<TFieldDefinition> defs;
    int code;
  };
  std::vector<TFieldDefinition> wide;
  for (int i = 0; i < 240; ++i)
    wide.push_back(MakeField(static_cast<std::uint16_t>(i + 1), ("F" + std::to_string(i)).c_str(),
                             ftString, 250));
  LayoutRecord(wide.data(), 240, "Data", "TestDb");  // 60,249-byte records
  const std::uint32_t wideLast =
      static_cast<std::uint32_t>((4000000000LL - (127 + 240 * 768)) / (9 + 240 * 252));
  const Case cases[] = {{200000000, {}, 0},
                        {200000001, {}, 9479},
                        {wideLast, wide, 0},
                        {wideLast + 1, wide, 9479}};
  for (const Case& c : cases) {
    TDataFile f(&owner);
    Create(f, {}, c.defs);
    // The slot count lives only in the header: write a header claiming it.
    f.Close();
    auto raw = ReadRaw("DATA.DAT");
    PutU32(raw, 13, c.next);
    WriteRaw("DATA.DAT", raw);
    TDataFile g(&owner);
    g.FileName = PathOf("DATA.DAT");
    g.Open();
    TRecord* r = nullptr;
    EXPECT_EQ(EngineCodeOf([&] {
                g.TakeFreeRecord(nullptr, r);
                g.ReleaseRecord(r);
              }),
              c.code)
        << c.next;
    EXPECT_EQ(g.GetPhysicalRecordCount(), c.next - (c.code ? 1 : 0));
    g.ClearCache();
  }
}

// An emptied cache that is trimmed keeps the limit of the session's
// settings: a limit cut to its count of nothing would let no read window
// stay cached, and every further record would be read again.
TEST_F(DataFileTest, TrimmingAnEmptiedCacheKeepsItsLimit) {
  session.SetRecordCacheCount(64);
  TDataFile f(&owner);
  Create(f, {});
  for (int i = 1; i <= 12; ++i) Append(f, "t", i);
  Save(f);
  f.ClearCache();
  f.TrimCache();
  EXPECT_EQ(f.CacheLimit(), 64);
  FakeCursor cursor;
  TRecord* r = nullptr;
  ASSERT_TRUE(f.GetRecord(&cursor, 1, r, kReadForward, false, true));
  f.ReleaseRecord(r);
  // The whole block stays: the next records need no read.
  for (int n = 2; n <= 12; ++n) {
    ASSERT_TRUE(f.GetRecord(&cursor, n, r, kReadForward, false, true));
    f.ReleaseRecord(r);
  }
  EXPECT_EQ(cursor.syncCalls, 1);
  f.TrimCache();
  EXPECT_EQ(f.CacheLimit(), 64);
}

// Of a table larger than the record cache, what one read-ahead brings in
// serves the records of its block without putting each into the cache; a
// read without read-ahead caches the record from the block, so that an edit
// works on the image the scan saw.  A table that fits is cached block by
// block.
TEST_F(DataFileTest, AReadAheadBlockServesItsRecordsAndOtherReadsCacheThemFromIt) {
  TDataFile f(&owner);
  CreateLargerThanTheCache(f);
  FakeCursor cursor;
  cursor.readAhead = 10;
  TRecord* r = nullptr;
  for (std::uint8_t direction : {kReadForward, kReadBackward}) {
    SCOPED_TRACE(direction);
    f.ClearCache();
    cursor.syncCalls = 0;
    const int from = direction == kReadForward ? 11 : 20;
    for (int step = 0; step < 10; ++step) {
      const int n = direction == kReadForward ? from + step : from - step;
      ASSERT_TRUE(f.GetRecord(&cursor, n, r, direction, true, true));
      std::uint32_t qty;
      std::memcpy(&qty, r->Data() + 32, 4);
      EXPECT_EQ(qty, static_cast<std::uint32_t>(n));
      const TRecordHeader h = ReadRecordHeader(r->Data());
      EXPECT_EQ(static_cast<std::uint32_t>(h.RecordLink), static_cast<std::uint32_t>(n));
      EXPECT_FALSE(r->Dirty);
      f.ReleaseRecord(r);
    }
    EXPECT_EQ(cursor.syncCalls, 1);  // one block of 10 records
    EXPECT_EQ(f.WindowFirstRecord(), 11);
    EXPECT_EQ(f.WindowRecordCount(), 10);
    EXPECT_EQ(f.CachedRecordCount(), 0u);
  }
  // Records held at the same time keep their own images.
  std::vector<TRecord*> held;
  for (int n = 11; n <= 20; ++n) {
    ASSERT_TRUE(f.GetRecord(&cursor, n, r, kReadForward, true, true));
    held.push_back(r);
  }
  for (int n = 11; n <= 20; ++n) {
    std::uint32_t qty;
    std::memcpy(&qty, held[static_cast<std::size_t>(n - 11)]->Data() + 32, 4);
    EXPECT_EQ(qty, static_cast<std::uint32_t>(n));
  }
  for (TRecord*& h : held) f.ReleaseRecord(h);
  // An edit caches the record from the block; written and evicted, the
  // block shows the change.
  session.SetRecordCacheCount(1);
  f.TrimCache();
  ASSERT_TRUE(f.GetRecord(nullptr, 15, r));
  EXPECT_EQ(cursor.syncCalls, 1);
  std::vector<std::uint8_t> image(r->Data(), r->Data() + r->Size());
  image[10] = 'Z';
  r->SetFieldData(image.data());
  f.ReleaseRecord(r);
  EXPECT_TRUE(f.FlushRecords());
  ASSERT_TRUE(f.GetRecord(nullptr, 16, r));  // takes record 15's slot
  f.ReleaseRecord(r);
  ASSERT_EQ(f.PeekCachedRecord(15), nullptr);
  ASSERT_TRUE(f.GetRecord(&cursor, 15, r, kReadForward, true, true));
  EXPECT_EQ(r->Data()[10], 'Z');
  f.ReleaseRecord(r);
  EXPECT_EQ(cursor.syncCalls, 1);
  EXPECT_EQ(ReadRaw("DATA.DAT")[f.RecordSlotOffset(15) + 10], 'Z');
  // Dropping the cache drops the block too.
  f.ClearCache();
  EXPECT_EQ(f.WindowRecordCount(), 0);
  // With the table fitting the cache, a block read again is cached whole.
  session.SetRecordCacheCount(64);
  f.TrimCache();
  ASSERT_TRUE(f.GetRecord(&cursor, 1, r, kReadForward, true, true));
  f.ReleaseRecord(r);
  EXPECT_EQ(f.WindowRecordCount(), 10);
  EXPECT_EQ(f.CachedRecordCount(), 0u);
  ASSERT_TRUE(f.GetRecord(&cursor, 11, r, kReadForward, true, true));  // the same block
  f.ReleaseRecord(r);
  EXPECT_EQ(f.WindowRecordCount(), 0);
  EXPECT_EQ(f.CachedRecordCount(), 10u);
  EXPECT_NE(f.PeekCachedRecord(20), nullptr);
}

// A table that fits the record cache: the first read of a block with
// read-ahead hands out the asked record from the read window and caches
// nothing (a lookup that never comes back to the block); a block read again
// is cached whole, and dropping the cache forgets which blocks were read.
// Reads without read-ahead cache their one record as before.  Every record
// handed out holds its stored image.
TEST_F(DataFileTest, ABlockOfATableThatFitsTheCacheIsCachedWholeFromItsSecondRead) {
  session.SetRecordCacheBytes(1 << 20);
  session.SetRecordCacheCount(10000);
  TDataFile f(&owner);
  Create(f, {});
  const std::int32_t per = kRecordReadBytes / f.GetRecordSize();
  const std::int32_t rows = 2 * per + 20;  // two whole blocks and a part
  for (int i = 1; i <= rows; ++i) Append(f, "b", static_cast<std::uint32_t>(i));
  Save(f);
  f.ClearCache();
  ASSERT_GE(f.CacheLimit(), rows);
  const auto read = [&](std::int32_t n, bool readAhead) {
    TRecord* r = nullptr;
    ASSERT_TRUE(f.GetRecord(nullptr, n, r, kReadForward, false, readAhead));
    ASSERT_NE(r, nullptr);
    std::uint32_t qty = 0;
    std::memcpy(&qty, r->Data() + 32, 4);
    EXPECT_EQ(qty, static_cast<std::uint32_t>(n));
    EXPECT_EQ(r->Number, n);
    EXPECT_FALSE(r->Dirty);
    f.ReleaseRecord(r);
  };
  struct Step {
    std::int32_t number;
    bool readAhead;
    std::size_t cached;        // records in the cache after the read
    std::int64_t windowFirst;  // 0: no read window
  };
  const Step steps[] = {
      {per + 10, true, 0, per + 10},           // block 2, first read
      {per + 20, true, 0, per + 10},           // from the window
      {5, true, 0, 5},                         // block 1, first read
      {2 * per, true, 21, 0},                  // block 2 again: cached from there on
      {2 * per + 5, true, 21, 0},              // from the cache
      {per + 30, true, 21 + static_cast<std::size_t>(per - 30), 0},  // block 2, the rest
      {2 * per + 12, false, 21 + static_cast<std::size_t>(per - 30), 0},
      {3, false, 22 + static_cast<std::size_t>(per - 30), 0},  // one slot, no read-ahead
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.number);
    read(s.number, s.readAhead);
    EXPECT_EQ(f.CachedRecordCount(), s.cached);
    EXPECT_EQ(f.WindowFirstRecord(), s.windowFirst);
  }
  f.ClearCache();
  read(2 * per, true);
  EXPECT_EQ(f.CachedRecordCount(), 0u);
  EXPECT_EQ(f.WindowFirstRecord(), 2 * per);
}

// A single pass over a table the cache holds keeps the clean cached images
// of the records it passes, and those stand for the cache in the image at
// hand only while no record was taken from the file since: a record changed
// before the pass (dirty) or after it (through a record handed out) is read
// as changed, every other one as stored, and outside a single pass the
// cache answers as always.
TEST_F(DataFileTest, ImagesKeptFromTheCacheStandForItUntilARecordIsTaken) {
  session.SetRecordCacheBytes(1 << 20);
  session.SetRecordCacheCount(10000);
  TDataFile f(&owner);
  Create(f, {});
  constexpr std::int32_t kRows = 300;
  for (int i = 1; i <= kRows; ++i) Append(f, "s", static_cast<std::uint32_t>(i));
  Save(f);
  f.ClearCache();
  const auto quantityAtHand = [&](std::int32_t n) -> std::int64_t {
    std::int32_t size = 0;
    const std::uint8_t* image = f.ImageAtHand(n, size);
    if (image == nullptr) return -1;
    std::uint32_t qty = 0;
    std::memcpy(&qty, image + 32, 4);
    return qty;
  };
  const auto change = [&](std::int32_t n, std::uint32_t qty) {
    TRecord* r = nullptr;
    ASSERT_TRUE(f.GetRecord(nullptr, n, r));
    std::vector<std::uint8_t> image(r->Data(), r->Data() + r->Size());
    std::memcpy(image.data() + 32, &qty, 4);
    r->SetFieldData(image.data());
    f.ReleaseRecord(r);
  };
  // Read twice with read-ahead: the whole table is cached from then on.
  for (int pass = 0; pass < 2; ++pass)
    for (std::int32_t n = 1; n <= kRows; ++n) {
      TRecord* r = nullptr;
      ASSERT_TRUE(f.GetRecord(nullptr, n, r, kReadForward, false, true));
      f.ReleaseRecord(r);
    }
  ASSERT_EQ(f.CachedRecordCount(), static_cast<std::size_t>(kRows));
  // Scattered records, from a hash of the number, some of them dirty.
  const auto passes = [](std::int32_t n) { return (static_cast<std::uint32_t>(n) * 2654435761u >> 7) % 3 == 0; };
  const auto dirtyBefore = [](std::int32_t n) { return n % 17 == 0; };
  for (std::int32_t n = 1; n <= kRows; ++n)
    if (dirtyBefore(n)) change(n, 5000 + static_cast<std::uint32_t>(n));
  // A passed record that is neither dirty before the pass nor the one
  // changed after it: held (pinned) across a pass and changed through the
  // pointer held.
  std::int32_t held = 0;
  for (held = kRows; !passes(held) || dirtyBefore(held); --held) {
  }
  bool heldChanged = false;
  const auto expected = [&](std::int32_t n, std::int32_t changedAfter) -> std::int64_t {
    if (n == changedAfter) return 9000;
    if (n == held && heldChanged) return 7000;
    return dirtyBefore(n) ? 5000 + n : n;
  };
  struct Case {
    const char* what;
    bool singlePass;
    bool changeAfter;  // a passed record is changed after the pass
    bool holdAcross;   // the held record is changed through its pin after the pass
  };
  const Case cases[] = {
      {"a single pass, nothing taken since", true, false, false},
      {"a single pass, a record held across it changed through the pin", true, false, true},
      {"a single pass, a passed record changed since", true, true, false},
      {"no single pass", false, false, false},
  };
  std::int32_t changedAfter = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TRecord* pin = nullptr;
    if (c.holdAcross) {
      ASSERT_TRUE(f.GetRecord(nullptr, held, pin));
    }
    f.BeginKeptImages();
    {
      const TSinglePassReads pass(f);
      for (std::int32_t n = 1; n <= kRows; ++n) {
        EXPECT_EQ(quantityAtHand(n), expected(n, changedAfter)) << n;
        if (passes(n)) f.KeepWindowImage(n);
      }
    }
    if (pin != nullptr) {
      std::vector<std::uint8_t> image(pin->Data(), pin->Data() + pin->Size());
      const std::uint32_t qty = 7000;
      std::memcpy(image.data() + 32, &qty, 4);
      pin->SetFieldData(image.data());
      f.ReleaseRecord(pin);
      heldChanged = true;
    }
    if (c.changeAfter) {
      for (changedAfter = 1; !passes(changedAfter) || dirtyBefore(changedAfter); ++changedAfter) {
      }
      change(changedAfter, 9000);
    }
    // The walk over what the pass left in.
    std::optional<TSinglePassReads> walk;
    if (c.singlePass) walk.emplace(f);
    for (std::int32_t n = 1; n <= kRows; ++n) {
      if (!passes(n)) continue;
      EXPECT_EQ(quantityAtHand(n), expected(n, changedAfter)) << n;
    }
  }
}

// A record of the read window that the cache holds, whether it was cached
// before the window was read or took a cache slot after, is served from the
// cache by every read (the image at hand, a read with or without read-ahead),
// never from the window's older image; the window's other records come from
// the window.
TEST_F(DataFileTest, WindowRecordsThatTheCacheHoldsAreServedFromTheCache) {
  TDataFile f(&owner);
  CreateLargerThanTheCache(f);
  FakeCursor cursor;
  cursor.readAhead = 10;
  TRecord* r = nullptr;
  const auto change = [&](std::int32_t n, char mark) {
    ASSERT_TRUE(f.GetRecord(nullptr, n, r));  // no read-ahead: a cache slot
    std::vector<std::uint8_t> image(r->Data(), r->Data() + r->Size());
    image[10] = static_cast<std::uint8_t>(mark);
    r->SetFieldData(image.data());
    f.ReleaseRecord(r);
  };
  const auto nameByte = [&](std::int32_t n, const char* how) -> int {
    std::int32_t size = 0;
    const std::uint8_t* image = nullptr;
    if (std::string(how) == "at hand") {
      image = f.ImageAtHand(n, size);
      return image ? image[10] : -1;
    }
    const bool ahead = std::string(how) == "read ahead";
    if (!f.GetRecord(ahead ? &cursor : nullptr, n, r, kReadForward, ahead, ahead)) return -2;
    const int b = r->Data()[10];
    f.ReleaseRecord(r);
    return b;
  };
  change(13, 'A');  // cached (and dirty) before the window is read
  ASSERT_TRUE(f.GetRecord(&cursor, 11, r, kReadForward, true, true));
  f.ReleaseRecord(r);
  ASSERT_EQ(f.WindowFirstRecord(), 11);
  ASSERT_EQ(f.WindowRecordCount(), 10);
  change(15, 'B');  // cached from the window after it was read
  for (const char* how : {"at hand", "read ahead", "single"}) {
    SCOPED_TRACE(how);
    EXPECT_EQ(nameByte(13, how), 'A');
    EXPECT_EQ(nameByte(15, how), 'B');
    EXPECT_EQ(nameByte(16, how), 'r');
    EXPECT_EQ(f.WindowFirstRecord(), 11);  // every read was served at hand
  }
  // The cache dropped and the record read again from the window: still
  // its stored image, the change gone with the cache.
  f.ClearCache();
  ASSERT_TRUE(f.GetRecord(&cursor, 11, r, kReadForward, true, true));
  f.ReleaseRecord(r);
  change(17, 'C');
  EXPECT_EQ(nameByte(17, "at hand"), 'C');
  EXPECT_EQ(nameByte(15, "at hand"), 'r');
}

// A change that another process writes is seen when this one reads the
// block again (or drops its cache), never from a block read before it; a
// cached record that is neither pinned nor dirty takes the image of a block
// read over it, a pinned or dirty one keeps its own.
TEST_F(DataFileTest, ChangesByAnotherWriterAreSeenAtTheNextBlockRead) {
  session.SetRecordCacheCount(4);  // fewer than the table's records
  TDataFile f(&owner);
  Create(f, {});
  for (int i = 1; i <= 12; ++i) Append(f, "a", i);
  Save(f);
  f.Close();
  f.Open();  // shared now
  FakeTableOwner otherOwner;
  otherOwner.session = &session;
  TDataFile g(&otherOwner);
  g.FileName = PathOf("DATA.DAT");
  g.Open();
  const auto rewrite = [&](int n, char c) {
    TRecord* w = nullptr;
    ASSERT_TRUE(g.GetRecord(nullptr, n, w));
    std::vector<std::uint8_t> image(w->Data(), w->Data() + w->Size());
    image[10] = static_cast<std::uint8_t>(c);
    w->SetFieldData(image.data());
    g.ReleaseRecord(w);
    g.FlushRecords();
  };
  const auto nameOf = [&](int n, bool readAhead) {
    TRecord* r = nullptr;
    EXPECT_TRUE(f.GetRecord(nullptr, n, r, kReadForward, false, readAhead));
    const char c = static_cast<char>(r->Data()[10]);
    f.ReleaseRecord(r);
    return c;
  };
  EXPECT_EQ(nameOf(1, true), 'a');  // block 1..12
  rewrite(3, 'b');
  EXPECT_EQ(nameOf(3, true), 'a');
  EXPECT_EQ(nameOf(3, false), 'a');
  f.ClearCache();
  EXPECT_EQ(nameOf(3, true), 'b');

  // Cached records in a block that is read again.
  f.ClearCache();
  FakeCursor cursor;
  cursor.readAhead = 2;
  TRecord* r = nullptr;
  ASSERT_TRUE(f.GetRecord(&cursor, 10, r, kReadForward, true, true));  // block 10..11
  f.ReleaseRecord(r);
  TRecord* pinned = nullptr;
  ASSERT_TRUE(f.GetRecord(nullptr, 4, pinned));
  EXPECT_EQ(nameOf(5, false), 'a');
  TRecord* dirty = nullptr;
  ASSERT_TRUE(f.GetRecord(nullptr, 6, dirty));
  std::vector<std::uint8_t> mine(dirty->Data(), dirty->Data() + dirty->Size());
  mine[10] = 'm';
  dirty->SetFieldData(mine.data());
  f.ReleaseRecord(dirty);
  for (int n : {4, 5, 6}) rewrite(n, 'c');
  cursor.readAhead = 12;
  ASSERT_TRUE(f.GetRecord(&cursor, 1, r, kReadForward, true, true));  // block 1..12
  f.ReleaseRecord(r);
  EXPECT_EQ(pinned->Data()[10], 'a');
  f.ReleaseRecord(pinned);
  EXPECT_EQ(nameOf(4, false), 'a');
  EXPECT_EQ(nameOf(5, false), 'c');
  EXPECT_EQ(nameOf(6, false), 'm');
  EXPECT_EQ(nameOf(7, true), 'a');
  g.Close();
}

// Whatever the cache held before, and whether a read goes through the read
// window, a block filled into the cache or a single slot, every record holds
// the stored image: a live one with its number as link, a deleted one with
// its stored link to the next free slot.
TEST_F(DataFileTest, EveryReadPathReturnsTheStoredImage) {
  struct Case {
    const char* name;
    std::int32_t cacheCount;  // the table has 40 records
    bool encrypted;
  };
  for (const Case& c : {Case{"cache smaller than the table", 6, false},
                        Case{"cache larger than the table", 1000, false},
                        Case{"encrypted, cache smaller", 6, true},
                        Case{"encrypted, cache larger", 1000, true}}) {
    SCOPED_TRACE(c.name);
    session.SetRecordCacheCount(1000);
    TDataFile f(&owner);
    TDataFileCreateInfo info;
    info.Encrypted = c.encrypted;
    Create(f, info);
    for (int i = 1; i <= 40; ++i) {
      // Every byte after the header differs from record to record.
      const std::int32_t n = Append(f, "", 0);
      TRecord* r = nullptr;
      ASSERT_TRUE(f.GetRecord(nullptr, n, r));
      std::vector<std::uint8_t> image(r->Size());
      for (std::size_t b = 0; b < image.size(); ++b) image[b] = static_cast<std::uint8_t>(n * 13 + b);
      r->SetFieldData(image.data());
      f.ReleaseRecord(r);
    }
    for (int n : {5, 17, 18, 33}) {
      TRecord* r = nullptr;
      ASSERT_TRUE(f.GetRecord(nullptr, n, r));
      f.FreeRecord(r);
      f.ReleaseRecord(r);
    }
    Save(f);
    const std::vector<std::uint8_t> raw = ReadRaw("DATA.DAT");
    const std::int32_t size = f.GetRecordSize();
    const auto stored = [&](std::int32_t n) {
      std::vector<std::uint8_t> image(raw.begin() + f.RecordSlotOffset(n),
                                      raw.begin() + f.RecordSlotOffset(n) + size);
      if (c.encrypted) UnscrambleBuffer(image.data(), size, kTableScrambleSeed1, kTableScrambleSeed2);
      if (image[0] == kRecordLive) {
        const std::uint32_t link = static_cast<std::uint32_t>(n);
        std::memcpy(image.data() + 1, &link, 4);
      }
      return image;
    };
    ASSERT_EQ(stored(17)[0], kRecordDeleted);
    // The cache starts full of records in another order.
    session.SetRecordCacheCount(c.cacheCount);
    f.ClearCache();
    f.TrimCache();
    for (int n = 40; n > 40 - std::min(c.cacheCount, 40); --n) {
      TRecord* r = nullptr;
      ASSERT_TRUE(f.GetRecord(nullptr, n, r));
      f.ReleaseRecord(r);
    }
    FakeCursor cursor;
    cursor.readAhead = 7;
    std::vector<std::int32_t> shuffled;
    for (int n = 1; n <= 40; ++n) shuffled.push_back((n * 17) % 40 + 1);
    const auto check = [&](std::int32_t n, TRecord* r) {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->Number, n);
      ASSERT_EQ(r->Size(), size);
      const std::vector<std::uint8_t> want = stored(n);
      EXPECT_EQ(std::vector<std::uint8_t>(r->Data(), r->Data() + size), want) << "record " << n;
    };
    for (int pass = 0; pass < 3; ++pass) {
      SCOPED_TRACE(pass);
      for (int k = 0; k < 40; ++k) {
        TRecord* r = nullptr;
        if (pass == 0) {  // forward with read-ahead
          ASSERT_TRUE(f.GetRecord(&cursor, k + 1, r, kReadForward, true, true));
          check(k + 1, r);
        } else if (pass == 1) {  // single slots in a scattered order
          const std::int32_t n = shuffled[static_cast<std::size_t>(k)];
          ASSERT_TRUE(f.GetRecord(nullptr, n, r));
          check(n, r);
        } else {  // backward with read-ahead
          ASSERT_TRUE(f.GetRecord(&cursor, 40 - k, r, kReadBackward, true, true));
          check(40 - k, r);
        }
        f.ReleaseRecord(r);
      }
    }
    EXPECT_LE(f.CachedRecordCount(), static_cast<std::size_t>(c.cacheCount));
    f.Close();
    std::remove(PathOf("DATA.DAT").c_str());
  }
}

// Records of the slab keep their images apart, also when the record size
// grows past the room they were made with and when places are used again.
TEST_F(DataFileTest, SlabRecordsKeepTheirImagesAcrossGrowthAndReuse) {
  TDataFile f(&owner);
  Create(f, {});
  const std::uint16_t size = f.GetRecordSize();
  TRecordSlab slab;
  std::vector<TRecord*> records;
  // Only the first size bytes are ever written: grown bytes stay zero.
  const auto fill = [&](TRecord* r, std::uint8_t seed) {
    for (std::uint16_t i = 0; i < size; ++i) r->Data()[i] = static_cast<std::uint8_t>(seed + i);
  };
  const auto holds = [](const TRecord* r, std::uint8_t seed, std::uint16_t bytes) {
    for (std::uint16_t i = 0; i < bytes; ++i)
      if (r->Data()[i] != static_cast<std::uint8_t>(seed + i)) return false;
    return true;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 100; ++i) {
      TRecord* r = slab.New(&f, size);
      ASSERT_EQ(r->Size(), size);
      // The taker fills the image; a place used before holds old bytes
      // until then.
      r->InitBuffer(false);
      for (std::uint16_t b = 0; b < size; ++b) ASSERT_EQ(r->Data()[b], 0) << b;
      fill(r, static_cast<std::uint8_t>(records.size()));
      records.push_back(r);
    }
    // A third of them grow: what they held stays, the new bytes are zero.
    for (std::size_t i = 0; i < records.size(); i += 3) records[i]->SetSize(size + 300);
    for (std::size_t i = 0; i < records.size(); ++i) {
      TRecord* r = records[i];
      ASSERT_TRUE(holds(r, static_cast<std::uint8_t>(i), size)) << i;
      if (r->Size() > size) {
        for (int b = size; b < r->Size(); ++b) ASSERT_EQ(r->Data()[b], 0) << i << " " << b;
      }
    }
    // Half go back; their places serve the next round.
    for (std::size_t i = 0; i < records.size(); i += 2) slab.Delete(records[i]);
    std::vector<TRecord*> kept;
    for (std::size_t i = 1; i < records.size(); i += 2) kept.push_back(records[i]);
    for (std::size_t k = 0; k < kept.size(); ++k)
      ASSERT_TRUE(holds(kept[k], static_cast<std::uint8_t>(2 * k + 1), size)) << k;
    records.clear();
    for (std::size_t k = 0; k < kept.size(); ++k) {
      records.push_back(kept[k]);
      fill(kept[k], static_cast<std::uint8_t>(k));
    }
  }
  for (TRecord* r : records) slab.Delete(r);
}

// The blocks a destroyed slab gives back serve the next slab of the process,
// also one of another record size, whose records keep their images apart.
TEST_F(DataFileTest, SlabBlocksOfADestroyedSlabServeTheNextOne) {
  if (!TRecordSlab::kPoolsBlocks) GTEST_SKIP() << "records are single heap blocks here";
  TDataFile f(&owner);
  Create(f, {});
  // The pool holds just what the slabs below give back.
  TSpareMemory::FreeHeld();
  struct Case {
    std::uint16_t first, second;
  };
  for (const Case c : {Case{50, 50}, Case{50, 700}, Case{700, 40}, Case{2000, 300}}) {
    SCOPED_TRACE(::testing::Message() << c.first << " then " << c.second);
    std::size_t given = 0;
    std::vector<std::uint8_t*> before;  // images of the first slab
    {
      TRecordSlab slab;
      std::vector<TRecord*> records;
      while (slab.BlockCount() < 4) records.push_back(slab.New(&f, c.first));
      for (TRecord* r : records) before.push_back(r->Data());
      for (TRecord* r : records) slab.Delete(r);
      given = slab.BlockCount();
    }
    std::sort(before.begin(), before.end());
    const std::size_t pooled = TRecordSlab::PooledBlockCount();
    ASSERT_GE(pooled, given);
    TRecordSlab slab;
    std::vector<TRecord*> records;
    while (slab.BlockCount() < given) records.push_back(slab.New(&f, c.second));
    // Every block came from the pool: the records lie where the first
    // slab's did.
    EXPECT_EQ(TRecordSlab::PooledBlockCount(), pooled - given);
    for (TRecord* r : records) {
      ASSERT_GE(r->Data(), before.front());
      ASSERT_LT(r->Data(), before.back() + 64 * 1024);
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
      records[i]->InitBuffer(false);
      for (std::uint16_t b = 0; b < c.second; ++b)
        records[i]->Data()[b] = static_cast<std::uint8_t>(i * 7 + b);
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
      for (std::uint16_t b = 0; b < c.second; ++b)
        ASSERT_EQ(records[i]->Data()[b], static_cast<std::uint8_t>(i * 7 + b)) << i << " " << b;
    }
    for (TRecord* r : records) slab.Delete(r);
  }
}

// The pool keeps at most its bound: what does not fit is freed.
TEST_F(DataFileTest, SlabBlockPoolKeepsAtMostItsBound) {
  if (!TRecordSlab::kPoolsBlocks) GTEST_SKIP() << "records are single heap blocks here";
  TDataFile f(&owner);
  Create(f, {});
  TSpareMemory::FreeHeld();
  constexpr std::size_t kFit = TSpareMemory::kLimitBytes / TRecordSlab::kBlockBytes;
  {
    TRecordSlab slab;
    std::vector<TRecord*> records;
    while (slab.BlockCount() < kFit + 8) records.push_back(slab.New(&f, 3800));
    for (TRecord* r : records) slab.Delete(r);
  }
  EXPECT_EQ(TRecordSlab::PooledBlockCount(), kFit);
  EXPECT_EQ(TSpareMemory::HeldBytes(), TSpareMemory::kLimitBytes);
  {
    TRecordSlab slab;
    std::vector<TRecord*> records;
    // Two blocks out of the pool, then two larger ones (records too large
    // for sixteen to a usual block) made afresh.
    while (slab.BlockCount() < 2) records.push_back(slab.New(&f, 100));
    for (int i = 0; i < 20; ++i) records.push_back(slab.New(&f, 8000));
    EXPECT_EQ(slab.BlockCount(), 4u);
    EXPECT_EQ(TRecordSlab::PooledBlockCount(), kFit - 2);
    for (TRecord* r : records) slab.Delete(r);
  }
  EXPECT_EQ(TRecordSlab::PooledBlockCount(), kFit);
  EXPECT_EQ(TSpareMemory::HeldBytes(), TSpareMemory::kLimitBytes);
  TSpareMemory::FreeHeld();
  EXPECT_EQ(TSpareMemory::HeldBytes(), 0u);
}

// A table read again by a new data file (a query opens its tables anew)
// finds its records as stored while its cache lives in the blocks the data
// file before it gave back.
TEST_F(DataFileTest, ADataFileOpenedAgainReadsItsRecordsFromPooledBlocks) {
  {
    TDataFile f(&owner);
    Create(f, {});
    for (std::uint32_t i = 1; i <= 3000; ++i) Append(f, "n" + std::to_string(i % 97), i);
    Save(f);
    f.Close();
  }
  const auto scan = [&](TDataFile& f) {
    f.FileName = PathOf("DATA.DAT");
    f.Open();
    ASSERT_GE(f.CacheLimit(), 3000);
    FakeCursor cursor;
    // A block is cached whole when it is read a second time.
    for (int pass = 0; pass < 2; ++pass) {
      for (std::int32_t n = 1; n <= 3000; ++n) {
        TRecord* r = nullptr;
        ASSERT_TRUE(f.GetRecord(&cursor, n, r, kReadForward, false, true));
        std::uint32_t qty = 0;
        std::memcpy(&qty, r->Data() + 32, 4);
        ASSERT_EQ(qty, static_cast<std::uint32_t>(n));
        const std::string name = "n" + std::to_string(n % 97);
        ASSERT_EQ(std::memcmp(r->Data() + 10, name.data(), name.size()), 0) << n;
        ASSERT_EQ(r->Data()[10 + name.size()], 0) << n;
        f.ReleaseRecord(r);
      }
      EXPECT_EQ(f.CachedRecordCount(), pass == 0 ? 0u : 3000u);
    }
  };
  session.SetRecordCacheBytes(1 << 20);
  session.SetRecordCacheCount(10000);
  TSpareMemory::FreeHeld();
  std::size_t pooled = 0;
  {
    TDataFile f(&owner);
    scan(f);
    if (HasFatalFailure()) return;
    f.Close();
    pooled = TRecordSlab::PooledBlockCount();
  }
  if (TRecordSlab::kPoolsBlocks) {
    EXPECT_GT(TRecordSlab::PooledBlockCount(), pooled);
  }
  pooled = TRecordSlab::PooledBlockCount();
  TDataFile g(&owner);
  scan(g);
  if (TRecordSlab::kPoolsBlocks) {
    EXPECT_LT(TRecordSlab::PooledBlockCount(), pooled);
  }
}

TEST_F(DataFileTest, CacheGrowsInsideATransactionAndKeepsDirtyRecordsDuringReads) {
  session.SetRecordCacheCount(8);
  TDataFile f(&owner);
  Create(f, {});
  EXPECT_EQ(f.CacheLimit(), 8);
  owner.transactionLock = true;
  for (int i = 1; i <= 10; ++i) Append(f, "t", i);
  EXPECT_EQ(f.CacheLimit(), 8 + 64);
  EXPECT_EQ(f.CachedRecordCount(), 10u);
  owner.transactionLock = false;
  Save(f);
  f.TrimCache();
  EXPECT_EQ(f.CachedRecordCount(), 8u);

  // A dirty cached record inside a block that is read keeps its change.
  TRecord* r = nullptr;
  ASSERT_TRUE(f.GetRecord(nullptr, 9, r));
  std::vector<std::uint8_t> image(r->Data(), r->Data() + r->Size());
  image[10] = 'Z';
  r->SetFieldData(image.data());
  f.ReleaseRecord(r);
  f.ClearCache();  // drops the change: nothing written
  ASSERT_TRUE(f.GetRecord(nullptr, 9, r));
  EXPECT_EQ(r->Data()[10], 't');
  r->SetFieldData(image.data());
  f.ReleaseRecord(r);
  ASSERT_TRUE(f.GetRecord(nullptr, 1, r, kReadForward, false, true));  // block 1..10
  f.ReleaseRecord(r);
  ASSERT_TRUE(f.GetRecord(nullptr, 9, r));
  EXPECT_EQ(r->Data()[10], 'Z');
  EXPECT_TRUE(r->Dirty);
  f.ReleaseRecord(r);
}

TEST_F(DataFileTest, ACursorThatResynchronisesGetsNoRecord) {
  TDataFile f(&owner);
  Create(f, {});
  Append(f, "a", 1);
  Save(f);
  f.ClearCache();
  FakeCursor cursor;
  cursor.onSync = [] { return true; };
  TRecord* r = nullptr;
  EXPECT_FALSE(f.GetRecord(&cursor, 1, r));
  EXPECT_EQ(r, nullptr);
  session.SetStrictChangeDetection(true);  // strict: the cursor synchronised before
  EXPECT_TRUE(f.GetRecord(&cursor, 1, r));
  EXPECT_EQ(cursor.syncCalls, 1);
  f.ReleaseRecord(r);
}

TEST_F(DataFileTest, ShortReadsAreAcceptedOnlyWhenThisProcessAloneWroteTheTable) {
  TDataFile f(&owner);
  Create(f, {});
  Append(f, "a", 1);
  Append(f, "b", 2);
  f.WriteHeader(true);
  // Record 1 reaches the file; record 2 stays pinned and dirty in the cache.
  TRecord* keep2 = nullptr;
  ASSERT_TRUE(f.GetRecord(nullptr, 2, keep2));
  EXPECT_TRUE(f.FlushRecords());
  session.SetRecordCacheCount(1);
  f.TrimCache();
  ASSERT_EQ(f.PeekCachedRecord(1), nullptr);
  TRecord* r = nullptr;
  for (bool written : {false, true}) {
    owner.written = written;
    EXPECT_EQ(EngineCodeOf([&] { f.GetRecord(nullptr, 1, r, kReadForward, false, true); }), 9217);
  }
  owner.transactionLock = true;
  ASSERT_TRUE(f.GetRecord(nullptr, 1, r, kReadForward, false, true));
  EXPECT_EQ(r->Data()[10], 'a');
  f.ReleaseRecord(r);
  EXPECT_EQ(keep2->Data()[10], 'b');
  EXPECT_TRUE(keep2->Dirty);
  f.ReleaseRecord(keep2);
}

TEST_F(DataFileTest, HeaderChecksRefuseDamagedFiles) {
  {
    TDataFile f(&owner);
    Create(f, {});
    for (int i = 1; i <= 3; ++i) Append(f, "c", i);
    Save(f);
  }
  const auto good = ReadRaw("DATA.DAT");
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    int openCode, checkCode;
  };
  const Case cases[] = {
      {"intact", [](auto&) {}, 0, 0},
      {"version", [](auto& b) { b[8] = 4; }, 0, 12035},
      {"language", [](auto& b) { PutU16(b, 103, 0x7FFF); }, 0, 15878},
      {"record size", [](auto& b) { PutU16(b, 21, 44); }, 0, 8961},
      {"field count", [](auto& b) { PutU16(b, 23, 1025); }, 8961, 0},
      {"fewer fields", [](auto& b) { PutU16(b, 23, 3); }, 0, 8961},
      {"blob fields", [](auto& b) { PutU16(b, 25, 0); }, 0, 8961},
      {"next record", [](auto& b) { PutU32(b, 13, 5); }, 0, 8961},
      {"deleted head", [](auto& b) { PutU32(b, 9, 4); }, 0, 8961},
      {"partial record", [](auto& b) { b.push_back(0); }, 0, 8961},
      {"field name", [](auto& b) { b[127 + 768 + 3] = '#'; b[127 + 768 + 2] = 0; }, 0, 8961},
      {"field offset", [](auto& b) { b[127 + 768 + 90] = 30; }, 0, 8961},
      {"short header", [](auto& b) { b.resize(100); }, 9217, 0},
      // Counts the file does not hold are a damaged header, found before
      // anything is sized from them.
      {"short definitions", [](auto& b) { b.resize(127 + 768); }, 8961, 0},
      {"field count beyond the file", [](auto& b) { PutU16(b, 23, 1000); }, 8961, 0},
      {"next record far past the file", [](auto& b) { PutU32(b, 13, 0xFFFFFF00u); }, 0, 8961},
      {"next record 0", [](auto& b) { PutU32(b, 13, 0); }, 0, 8961},
      {"no records but a next record", [](auto& b) { b.resize(b.size() - 3 * (b[21] | b[22] << 8)); }, 0, 8961},
      {"no records", [](auto& b) { b.resize(b.size() - 3 * (b[21] | b[22] << 8)); PutU32(b, 13, 1); }, 0, 0},
  };
  for (const Case& c : cases) {
    auto bytes = good;
    c.damage(bytes);
    WriteRaw("DATA.DAT", bytes);
    TDataFile f(&owner);
    f.FileName = PathOf("DATA.DAT");
    EXPECT_EQ(EngineCodeOf([&] { f.Open(); }), c.openCode) << c.what;
    if (c.openCode) {
      EXPECT_FALSE(f.IsOpen) << c.what;
      continue;
    }
    EXPECT_EQ(EngineCodeOf([&] { f.CheckHeader(); }), c.checkCode) << c.what;
  }
}

TEST_F(DataFileTest, ChangeCounterDetectsWritesOfAnotherHandle) {
  TDataFile f(&owner);
  Create(f, {});
  f.Close();  // a created file is held exclusively
  f.Open();
  EXPECT_FALSE(f.WriteHeader(false));  // nothing changed since the last write
  EXPECT_TRUE(f.WriteHeader(true));
  EXPECT_EQ(f.GetChangeCount(), 2u);
  TDataFile other(&owner);
  other.FileName = PathOf("DATA.DAT");
  other.Open();
  EXPECT_FALSE(other.HeaderChanged());
  f.SetLastRecordId(40);
  EXPECT_TRUE(f.WriteHeader(false));
  EXPECT_TRUE(other.HeaderChanged());
  EXPECT_EQ(other.GetLastRecordId(), 40u);
  EXPECT_FALSE(other.HeaderChanged());
  f.MarkHeaderChanged();
  EXPECT_EQ(f.GetChangeCount(), 4u);
  EXPECT_TRUE(f.HeaderChangedFlag());
}

TEST_F(DataFileTest, EmptyingResetsCountersAndCutsTheRecords) {
  TDataFile f(&owner);
  Create(f, {});
  for (int i = 1; i <= 4; ++i) Append(f, "e", i);
  Save(f);
  f.EmptyFile();
  EXPECT_EQ(f.GetChangeCount(), 0u);
  EXPECT_EQ(f.GetPhysicalRecordCount(), 0);
  EXPECT_EQ(f.CachedRecordCount(), 0u);
  EXPECT_EQ(f.NewRecordId(), 1u);
  f.WriteHeader(false);
  f.Close();
  EXPECT_EQ(ReadRaw("DATA.DAT").size(), 127u + 4 * 768);
  EXPECT_EQ(GetU32(ReadRaw("DATA.DAT"), 0), 1u);
}

TEST_F(DataFileTest, DefinitionLookupsAndUpdates) {
  TDataFile f(&owner);
  Create(f, {});
  TFieldDefinition d;
  EXPECT_TRUE(f.FindFieldDefByName("qTy", d));
  EXPECT_EQ(+d.FieldNo, 2);
  EXPECT_EQ(+d.Position, 1);
  EXPECT_EQ(f.IndexOfFieldName("MEMO"), 4);
  EXPECT_EQ(f.IndexOfFieldName("none"), 0);
  EXPECT_FALSE(f.FindFieldDefByNumber(9, d));
  EXPECT_FALSE(f.GetFieldDef(5, d));
  TFieldDefinition change = MakeField(2, "Quantity", ftString, 99);
  change.DefaultValue.Assign("5");
  f.UpdateFieldDef(2, change);
  ASSERT_TRUE(f.GetFieldDef(2, d));
  EXPECT_EQ(d.FieldName.Str(), "Quantity");
  EXPECT_EQ(+d.DataType, +ftInteger);  // type and layout stay
  EXPECT_EQ(+d.Offset, 31);
  EXPECT_TRUE(f.WriteFieldDefs());
  EXPECT_FALSE(f.WriteFieldDefs());
  f.Close();
  TDataFile g(&owner);
  g.FileName = PathOf("DATA.DAT");
  g.Open();
  g.CheckHeader();
  EXPECT_EQ(g.IndexOfFieldName("quantity"), 2);
}

TEST_F(DataFileTest, ZeroRecordSizeGivesOneRecordPerReadAndTheCountLimit) {
  {
    TDataFile f(&owner);
    Create(f, {}, {});
    f.Close();
  }
  auto raw = ReadRaw("DATA.DAT");
  PutU16(raw, 21, 0);
  WriteRaw("DATA.DAT", raw);
  TDataFile f(&owner);
  f.FileName = PathOf("DATA.DAT");
  f.Open();
  EXPECT_EQ(f.RecordsPerRead(), 1);
  EXPECT_EQ(f.CacheLimit(), 8192);
  TRecord* r = nullptr;
  EXPECT_EQ(EngineCodeOf([&] { f.TakeFreeRecord(nullptr, r); }), 8961);
}

TEST_F(DataFileTest, RecordAndTableLocksUseTheirBytes) {
  TDataFile f(&owner), other(&owner);
  Create(f, {});
  f.Close();
  f.Open();
  other.FileName = f.FileName;
  other.Open();
  EXPECT_TRUE(f.LockRecord(7));
  EXPECT_FALSE(other.LockRecord(7));
  EXPECT_TRUE(other.LockRecord(8));
  EXPECT_TRUE(f.UnlockRecord(7));
  EXPECT_FALSE(f.UnlockRecord(7));
  EXPECT_TRUE(other.SetRegionLock(true, 4294967294LL - 7, 1));
  EXPECT_TRUE(other.SetRegionLock(false, 4294967294LL - 7, 1));
  EXPECT_TRUE(other.UnlockRecord(8));

  static int sleeps;
  sleeps = 0;
  other.SetSleepFunction([](std::uint32_t ms) {
    EXPECT_EQ(ms, 3u);
    ++sleeps;
  });
  EXPECT_TRUE(f.LockTable());
  EXPECT_FALSE(other.LockTable());
  EXPECT_EQ(sleeps, 32766);
  EXPECT_TRUE(f.UnlockTable());
  EXPECT_TRUE(other.LockTable());
  EXPECT_TRUE(other.UnlockTable());

  // Unlocking all record locks is one exact range.
  EXPECT_TRUE(f.SetRegionLock(true, 4094967293LL, 200000001LL));
  EXPECT_FALSE(other.LockRecord(1));
  EXPECT_FALSE(other.LockRecord(200000001));
  EXPECT_TRUE(f.UnlockAllRecords());
  EXPECT_TRUE(other.LockRecord(1));
}

TEST_F(DataFileTest, RemoteHeaderDefinitionsAndCountersComeFromTheReply) {
  ProtocolTestServer server;
  const auto defs = StandardFields();
  std::vector<std::uint8_t> header(127, 0);
  header[8] = 5;
  PutU16(header, 21, kStandardRecordSize);
  PutU16(header, 23, 4);
  PutU32(header, 13, 11);
  server.On(REQUEST_GETDATAHEADER, [&](ServerConnection& c, const RecordedRequest&) {
    std::vector<std::string> values = {std::string(header.begin(), header.end())};
    for (const auto& d : defs) values.emplace_back(reinterpret_cast<const char*>(&d), 768);
    double date = 700000.5;
    values.push_back(U32(41));
    values.push_back(U32(99));
    values.emplace_back(reinterpret_cast<const char*>(&date), 8);
    c.Reply(0, values);
  });
  TDataSession remote(false);
  remote.SetRemote(true);
  remote.SetRemotePort(server.Port());
  remote.Connect();
  remote.SetRequestCode(REQUEST_GETDATAHEADER);
  remote.BeginRequest();
  remote.PackRequest();
  remote.SendAndReceive();
  remote.CheckReply();
  TSessionReplySource reply(remote);
  TDataFile f(&owner);
  f.ReadHeaderFromReply(reply);
  EXPECT_EQ(f.GetFieldCount(), 4);
  EXPECT_EQ(f.GetRecordSize(), kStandardRecordSize);
  EXPECT_EQ(f.IndexOfFieldName("Memo"), 4);
  f.ReadCountersFromReply(reply);
  EXPECT_EQ(f.GetPhysicalRecordCount(), 41);
  EXPECT_EQ(f.GetLastRecordId(), 99u);
  EXPECT_DOUBLE_EQ(f.GetWriteDate(), 700000.5 - 693594.0);
  EXPECT_EQ(EngineCodeOf([&] { f.ReadCountersFromReply(reply); }), 15002);

  // A header that claims too many definitions is refused before any is read.
  PutU16(header, 23, 1025);
  remote.BeginRequest();
  remote.PackRequest();
  remote.SendAndReceive();
  TDataFile g(&owner);
  EXPECT_EQ(EngineCodeOf([&] { g.ReadHeaderFromReply(reply); }), 8961);
}

}  // namespace
}  // namespace korvax::testing
