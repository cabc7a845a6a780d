// The record sort against an in-memory model: orders, distinct, grouping
// through the call-backs, limits, both ways of sorting, run files and
// failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <set>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/library/file_objects.h"
#include "engine/library/locale_routines.h"
#include "engine/library/scramble.h"
#include "engine/table/operations/record_sort.h"
#include "engine/table/operations/table_ops.h"
#include "engine/table/session/tests/table_test_support.h"
#include "platform/file.h"

namespace korvax::testing {
namespace {

// One record as the model and the table reader both see it. The id takes part in the comparison,
// so a sort that orders the rows rightly but numbers them wrongly still fails. Without aggregates
// the last five members stay zero on both sides.
struct Row {
  std::string k;
  std::int32_t a = 0;
  std::int32_t v = 0;
  std::uint32_t id = 0;
  // Aggregates (the grouped tables only).
  std::int64_t sum = 0;
  std::int32_t cnt = 0, mn = 0, mx = 0;
  std::int16_t fin = 0;
};

bool operator==(const Row& x, const Row& y) {
  return x.k == y.k && x.a == y.a && x.v == y.v && x.id == y.id && x.sum == y.sum &&
         x.cnt == y.cnt && x.mn == y.mn && x.mx == y.mx && x.fin == y.fin;
}
std::ostream& operator<<(std::ostream& o, const Row& r) {
  return o << "{" << r.k << "," << r.a << "," << r.v << ",id " << r.id << ",sum " << r.sum
           << ",cnt " << r.cnt << ",min " << r.mn << ",max " << r.mx << ",fin " << r.fin << "}";
}

// Field positions of the sorted tables: K string 8, A, V, and with
// aggregates Sum (large integer), Cnt, Mn, Mx, Fin (small integer).
enum { fK = 0, fA, fV, fSum, fCnt, fMn, fMx, fFin };

// The fields must be listed in the order of the fK to fFin positions, because Layout uses those as
// indexes into the stored definitions. The field numbers given to MakeField start at 1, one above
// the positions.
TNewTableDefinition SortTableDefinition(bool aggregates) {
  TNewTableDefinition d;
  d.Fields = {MakeField(1, "K", ftString, 8), MakeField(2, "A", ftInteger), MakeField(3, "V", ftInteger)};
  if (aggregates) {
    d.Fields.push_back(MakeField(4, "Sum", ftLargeInt));
    d.Fields.push_back(MakeField(5, "Cnt", ftInteger));
    d.Fields.push_back(MakeField(6, "Mn", ftInteger));
    d.Fields.push_back(MakeField(7, "Mx", ftInteger));
    d.Fields.push_back(MakeField(8, "Fin", ftSmallInt));
  }
  d.NoPrimaryIndex = true;
  return d;
}

template <class T>
void Put(std::uint8_t* image, const TFieldDefinition& d, T v) {
  // A stored field is one flag byte at its offset, set to 1 here, with the value right after it.
  // The value is copied by memcpy because it may lie at an address that does not suit its type.
  image[d.Offset] = 1;
  std::memcpy(image + d.Offset + 1, &v, sizeof v);
}
template <class T>
T Get(const std::uint8_t* image, const TFieldDefinition& d) {
  T v;
  // The flag byte is not looked at, so a field that was never filled reads as the zeros left by
  // Layout::Write.
  std::memcpy(&v, image + d.Offset + 1, sizeof v);
  return v;
}

// Reads and writes rows of a sort table through its stored definitions.
struct Layout {
  std::vector<TFieldDefinition> defs;
  std::int32_t size = 0;

  explicit Layout(const TDataTable& t)
      : defs(t.DataFile().FieldDefs(), t.DataFile().FieldDefs() + t.GetFieldCount()),
        size(t.GetRecordSize()) {}
  // With eight fields 8 > 7 holds, while the plain table has three and 3 > 7 does not. Read must
  // ask this before it indexes the aggregate definitions.
  bool Aggregates() const { return defs.size() > fFin; }
  void Write(const Row& r, std::uint8_t* image) const {
    // Clearing the whole image first leaves a zero byte after a key shorter than its field, which
    // Read needs to find the end of K. It also leaves the aggregate fields with a zero flag and a
    // zero value.
    std::memset(image, 0, static_cast<std::size_t>(size));
    TRecordHeader h{kRecordLive, r.id, r.id};
    WriteRecordHeader(image, h);
    image[defs[fK].Offset] = 1;
    std::memcpy(image + defs[fK].Offset + 1, r.k.data(), r.k.size());
    Put(image, defs[fA], r.a);
    Put(image, defs[fV], r.v);
  }
  Row Read(const std::uint8_t* image) const {
    Row r;
    r.k = reinterpret_cast<const char*>(image + defs[fK].Offset + 1);
    r.a = Get<std::int32_t>(image, defs[fA]);
    r.v = Get<std::int32_t>(image, defs[fV]);
    r.id = ReadRecordHeader(image).RecordId;
    if (Aggregates()) {
      r.sum = Get<std::int64_t>(image, defs[fSum]);
      r.cnt = Get<std::int32_t>(image, defs[fCnt]);
      r.mn = Get<std::int32_t>(image, defs[fMn]);
      r.mx = Get<std::int32_t>(image, defs[fMx]);
      r.fin = Get<std::int16_t>(image, defs[fFin]);
    }
    return r;
  }
};

// The call-backs: SUM, COUNT, MIN and MAX of V, a finalised mark, and a
// HAVING on the count.
struct Aggregator {
  // Must point to the layout of the table being sorted before a call-back runs. Request sets it,
  // and only for cases with grouping, because without grouping the call-backs aren't installed.
  const Layout* layout;
  std::int32_t minCount = 0;
  int finalised = 0;

  static void Accumulate(void* data, int flag, std::uint8_t* first, std::uint8_t* second) {
    auto& self = *static_cast<Aggregator*>(data);
    const auto& d = self.layout->defs;
    // Flag 1 starts a group: the record in second takes its own V as sum, minimum and maximum,
    // with a count of 1. Otherwise first is folded into second. With V of 5 and then -2, second
    // goes from sum 5, count 1 to sum 3, count 2, minimum -2, maximum 5.
    if (flag == 1) {
      const std::int32_t v = Get<std::int32_t>(second, d[fV]);
      Put<std::int64_t>(second, d[fSum], v);
      Put<std::int32_t>(second, d[fCnt], 1);
      Put<std::int32_t>(second, d[fMn], v);
      Put<std::int32_t>(second, d[fMx], v);
      return;
    }
    const std::int32_t v = Get<std::int32_t>(first, d[fV]);
    Put<std::int64_t>(second, d[fSum], Get<std::int64_t>(second, d[fSum]) + v);
    Put<std::int32_t>(second, d[fCnt], Get<std::int32_t>(second, d[fCnt]) + 1);
    Put<std::int32_t>(second, d[fMn], std::min(Get<std::int32_t>(second, d[fMn]), v));
    Put<std::int32_t>(second, d[fMx], std::max(Get<std::int32_t>(second, d[fMx]), v));
  }
  static void Finalise(void* data, int, std::uint8_t*, std::uint8_t* second) {
    auto& self = *static_cast<Aggregator*>(data);
    ++self.finalised;
    Put<std::int16_t>(second, self.layout->defs[fFin], 1);
  }
  static bool Having(void* data, int, std::uint8_t*, std::uint8_t* second) {
    auto& self = *static_cast<Aggregator*>(data);
    // Reads the count left by Accumulate, so it is meaningful only once the group is complete.
    // With minCount 2 a group of one record is dropped.
    return Get<std::int32_t>(second, self.layout->defs[fCnt]) >= self.minCount;
  }
};

// One sort to run: keys as (field, descending), options, limit.
struct SortCase {
  // The table in Cases() fills these members by position, so moving or inserting one would
  // silently change the meaning of the entries there.
  const char* what;
  std::vector<std::pair<int, bool>> keys;
  bool caseInsensitive = false;
  bool distinct = false;
  bool grouping = false;
  std::int32_t having = 0;  // HAVING Cnt >= having when above 0
  std::int64_t limit = -1;
};

std::string Upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char above 127 can be.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// What the sort must give, computed on rows in record-id order.
std::vector<Row> Model(std::vector<Row> rows, const SortCase& c) {
  // The comparison below hands over the key text folded to upper case when case is ignored, so
  // "abc" and "Abc" tie there, while the rows themselves keep their own spelling.
  const auto keyOf = [&](const Row& r, int field) -> std::string {
    return field == fK ? (c.caseInsensitive ? Upper(r.k) : r.k) : std::string();
  };
  const auto cmp = [&](const Row& x, const Row& y) {
    // The first key that differs decides. The integers are compared by subtracting two truth
    // values, which gives -1, 0 or 1 and can't overflow as x.a - y.a could.
    for (auto [field, desc] : c.keys) {
      int d = 0;
      if (field == fK) d = keyOf(x, fK).compare(keyOf(y, fK));
      else if (field == fA) d = (x.a > y.a) - (x.a < y.a);
      else d = (x.v > y.v) - (x.v < y.v);
      if (d != 0) return desc ? d > 0 : d < 0;
    }
    return false;
  };
  // A stable sort keeps ties in input order. As the rows come in record id order, that is the
  // order of ties the sort under test has to give.
  std::stable_sort(rows.begin(), rows.end(), cmp);
  const auto same = [&](const Row& x, const Row& y) { return !cmp(x, y) && !cmp(y, x); };
  // Distinct wins over grouping; the finalise call-back (installed with
  // grouping) marks every output record.
  const bool grouping = c.grouping && !c.distinct;
  std::vector<Row> out;
  // Here i is the first row of a group and j ends one past its last. Without distinct or grouping
  // the inner loop is skipped, j stays i + 1 and each row stands alone.
  for (std::size_t i = 0; i < rows.size();) {
    std::size_t j = i + 1;
    if (c.distinct || grouping)
      while (j < rows.size() && same(rows[i], rows[j])) ++j;
    // The first row of the group supplies K, A and V of the output. Ignoring case, "abc" with id 1
    // and "Abc" with id 3 give one record spelled "abc".
    Row r = rows[i];
    if (c.grouping) r.fin = 1;
    if (grouping) {
      r.sum = 0;
      r.cnt = 0;
      r.mn = r.mx = r.v;
      for (std::size_t g = i; g < j; ++g) {
        r.sum += rows[g].v;
        ++r.cnt;
        r.mn = std::min(r.mn, rows[g].v);
        r.mx = std::max(r.mx, rows[g].v);
      }
    }
    i = j;
    // Tested before the push so that limit 0 gives no rows, and again after it to stop as soon as
    // the limit is reached. A group refused by the HAVING does not count: with having 2 and limit
    // 1 the result is the first group of at least two rows.
    if (c.limit >= 0 && static_cast<std::int64_t>(out.size()) >= c.limit) break;
    if (c.having > 0 && r.cnt < c.having) continue;
    out.push_back(r);
    if (c.limit >= 0 && static_cast<std::int64_t>(out.size()) >= c.limit) break;
  }
  // The output is numbered anew from 1 in sorted order, so the ids of the input rows don't survive
  // the sort.
  for (std::size_t i = 0; i < out.size(); ++i) out[i].id = static_cast<std::uint32_t>(i + 1);
  return out;
}

class RecordSortTest : public DirectoryTest {
 protected:
  void SetUp() override {
    DirectoryTest::SetUp();
    // Run files go to the private folder. Pointing it at the test's own folder lets
    // ExpectRunFilesGone find any that stay behind.
    session->SetPrivateDir(dir_);
  }
  void TearDown() override {
    // The table was built on the base fixture's directory object, so it has to go before the base
    // class tears down.
    ops.reset();
    DirectoryTest::TearDown();
  }

  // Creates the table and opens it exclusively; cached: the rows go in
  // through the record cache (and stay there), else straight to the file.
  void Make(const std::vector<Row>& rows, bool aggregates, bool cached, std::uint16_t language = 0,
            bool encrypted = false) {
    TNewTableDefinition def = SortTableDefinition(aggregates);
    def.LanguageId = language;
    if (encrypted) {
      def.Encrypted = true;
      def.Password = "pw";
      // The session must know the password before Open is called on the encrypted table.
      session->AddPassword("pw");
    }
    ops = std::make_unique<TTableOps>(*dir, "S");
    ops->Exclusive = true;
    // Lets the tests call Make again and again for the same table "S", with the new table
    // replacing the one from the previous case.
    def.Overwrite = true;
    ops->CreateTable(def);
    ops->Open();
    TDataTable& t = *ops->Table();
    layout = std::make_unique<Layout>(t);
    TDataFile& f = t.DataFile();
    if (cached) {
      std::vector<std::uint8_t> image(static_cast<std::size_t>(layout->size));
      for (const Row& r : rows) {
        TRecord* rec = nullptr;
        ASSERT_TRUE(t.TakeFreeRecord(nullptr, rec));
        layout->Write(r, image.data());
        rec->SetFieldData(image.data());
        // The ids are handed out by the file in the order the rows are added. That keeps ties in
        // the order the model expects, whatever id the image carried.
        rec->SetRecordId(f.NewRecordId());
        t.ReleaseRecord(rec);
        t.IncRecordCount();
      }
      return;
    }
    // This branch writes the images just as Layout builds them, without scrambling, so encrypted
    // tables have to be made with cached set. The whole buffer goes out in one write whose length
    // must fit in 32 bits.
    std::vector<std::uint8_t> bytes(rows.size() * static_cast<std::size_t>(layout->size));
    for (std::size_t i = 0; i < rows.size(); ++i) layout->Write(rows[i], bytes.data() + i * layout->size);
    {
      f.BeginAccess();
      f.Seek(0, f.RecordSlotOffset(1));
      if (!bytes.empty()) f.WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
      f.EndAccess();
    }
    // The rows were written behind the table's back, so the slot count, the last record id, the
    // header on disk and the record count are brought in line by hand. If one were left out, the
    // sort would start from a table that contradicts its file.
    f.SetRecordSlotCount(static_cast<std::uint32_t>(rows.size()), false);
    f.SetLastRecordId(static_cast<std::uint32_t>(rows.size()));
    f.WriteHeader(true);
    t.SetRecordCount(static_cast<std::int32_t>(rows.size()));
  }

  TSortRequest Request(const SortCase& c, Aggregator& agg) {
    TSortRequest r;
    for (auto [field, desc] : c.keys) {
      // The key is a copy of the stored definition, so setting its direction leaves the layout
      // untouched and the same field may appear twice with different directions.
      TFieldDefinition d = layout->defs[static_cast<std::size_t>(field)];
      d.Descending = desc ? 1 : 0;
      r.KeyFields.push_back(d);
    }
    r.CaseInsensitive = c.caseInsensitive;
    r.Distinct = c.distinct;
    r.Limit = c.limit;
    if (c.grouping) {
      // The request keeps a plain pointer to agg, so agg must live until the sort is done. The
      // finalise call-back is also installed when distinct is set, which is why the model marks
      // those records too.
      agg.layout = layout.get();
      agg.minCount = c.having;
      r.Grouping = true;
      r.Accumulate = Aggregator::Accumulate;
      r.Finalise = true;
      r.FinaliseCallback = Aggregator::Finalise;
      r.Filter = c.having > 0;
      r.FilterCallback = Aggregator::Having;
      r.UserData = &agg;
    }
    return r;
  }

  // Every slot of the table as stored in the file.
  std::vector<Row> Stored() {
    TDataTable& t = *ops->Table();
    // The slots are read straight from the file below, so changes still held in memory have to be
    // written first.
    t.FlushChanges(false, false, false, false, false);
    TDataFile& f = t.DataFile();
    const std::int64_t n = f.GetPhysicalRecordCount();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n * layout->size));
    f.BeginAccess();
    f.Seek(0, f.RecordSlotOffset(1));
    if (n > 0) f.ReadBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    // Slots count from 1, so n records end where slot n + 1 would begin. For an empty result the
    // file must end where slot 1 would.
    EXPECT_EQ(f.GetFileSize(), f.RecordSlotOffset(n + 1));  // cut after the output
    f.EndAccess();
    std::vector<Row> rows;
    for (std::int64_t i = 0; i < n; ++i) {
      // Records are scrambled apart from one another, so each is unscrambled from its own start.
      // Handing over the whole buffer at once would not match how they were written.
      if (f.IsEncrypted())
        UnscrambleBuffer(bytes.data() + i * layout->size, layout->size, kTableScrambleSeed1, kTableScrambleSeed2);
      rows.push_back(layout->Read(bytes.data() + i * layout->size));
      // The link in a record's header must equal its slot number, so records moved by the sort
      // can't keep the link they had before.
      const std::int64_t link = ReadRecordHeader(bytes.data() + i * layout->size).RecordLink;
      EXPECT_EQ(link, i + 1);
    }
    return rows;
  }

  void ExpectRunFilesGone(const TSortReport& report) {
    // The names in the report catch a run left in some other place, and the scan below catches a
    // temporary file that the report doesn't name.
    for (const std::string& name : report.RunFiles) EXPECT_FALSE(std::filesystem::exists(name)) << name;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      EXPECT_NE(e.path().extension(), ".TMP") << e.path();
  }

  std::unique_ptr<TTableOps> ops;
  std::unique_ptr<Layout> layout;
};

// Gives the same rows for the same seed: the standard fixes the output of mt19937, and the values
// are taken by remainder instead of a library distribution. A falls in -3 to 3 and V in -500 to
// 499, so ties are plentiful. keyKinds takes that many words from the front of the list and must
// be 1 to 10.
std::vector<Row> RandomRows(std::size_t n, std::uint32_t seed, int keyKinds) {
  std::mt19937 gen(seed);
  static const char* const words[] = {"abc", "ABD", "Abc", "b", "B", "zeta", "Zeta", "", "ab", "aBc"};
  std::vector<Row> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    rows[i].k = words[gen() % static_cast<unsigned>(keyKinds)];
    rows[i].a = static_cast<std::int32_t>(gen() % 7) - 3;
    rows[i].v = static_cast<std::int32_t>(gen() % 1000) - 500;
    rows[i].id = static_cast<std::uint32_t>(i + 1);
  }
  return rows;
}

const std::vector<SortCase>& Cases() {
  // Entries are filled by position as name, keys, ignoring case, distinct, grouping, having,
  // limit. "group by K having 2, limit 1" is therefore also run ignoring case. A having of 1000000
  // exceeds any row count used with these cases and must give an empty table.
  static const std::vector<SortCase> cases = {
      {"by K", {{fK, false}}},
      {"by K descending, A", {{fK, true}, {fA, false}}},
      {"by K ignoring case, A descending", {{fK, false}, {fA, true}}, true},
      {"by A descending, V", {{fA, true}, {fV, false}}},
      {"distinct K", {{fK, false}}, false, true},
      {"distinct K ignoring case", {{fK, false}}, true, true},
      {"distinct wins over grouping", {{fA, false}}, false, true, true},
      {"limit 3", {{fV, false}}, false, false, false, 0, 3},
      {"limit 0", {{fV, false}}, false, false, false, 0, 0},
      // Limits over many ties: the first records of the order, ties in
      // record id order.
      {"by A descending, limit 40", {{fA, true}}, false, false, false, 0, 40},
      {"by K ignoring case descending, A, limit 7", {{fK, true}, {fA, false}}, true, false, false, 0, 7},
      {"by K, limit past the records", {{fK, false}}, false, false, false, 0, 5000},
      {"distinct, limit 2", {{fA, true}}, false, true, false, 0, 2},
      {"group by K", {{fK, false}}, false, false, true},
      {"group by A descending", {{fA, true}}, false, false, true},
      {"group by K having 2", {{fK, false}}, false, false, true, 2},
      {"group by K having more than any", {{fK, false}}, false, false, true, 1000000},
      {"group by A, limit 2", {{fA, false}}, false, false, true, 0, 2},
      {"group by K having 2, limit 1", {{fK, false}}, true, false, true, 2, 1},
      // Keys longer than the compared prefix: the parts repeated, so that
      // equal rows differ only in the record id at the end.
      {"by K, A, K, A: ties past the prefix", {{fK, false}, {fA, false}, {fK, false}, {fA, false}}},
      {"by A descending, K descending, A, K", {{fA, true}, {fK, true}, {fA, false}, {fK, false}}},
      {"distinct K, A, K, A", {{fK, false}, {fA, false}, {fK, false}, {fA, false}}, false, true},
      {"group by A, K, A, K ignoring case", {{fA, false}, {fK, false}, {fA, true}, {fK, false}}, true, false, true},
  };
  return cases;
}

TEST_F(RecordSortTest, SortsLikeTheModelInMemoryAndExternally) {
  struct Size {
    std::size_t rows;
    std::int32_t externalCache;  // records per run
  };
  // The cache count of the external pass lies below the number of rows in both sizes, 3 for 10 and
  // 170 for 3000, so the sort can't hold them at once.
  for (const Size size : {Size{10, 3}, Size{3000, 170}}) {
    const std::vector<Row> rows = RandomRows(size.rows, 7 + static_cast<std::uint32_t>(size.rows), 10);
    for (bool cached : {true, false}) {
      // The limits are set before Make because in the cached pass the rows have to fit in the
      // record cache and stay there. In the other pass both limits are small, 16384 bytes and a
      // few records, to push the sort to run files.
      session->SetRecordCacheBytes(cached ? 1 << 24 : 1 << 14);
      session->SetRecordCacheCount(cached ? 100000 : size.externalCache);
      for (const SortCase& c : Cases()) {
        SCOPED_TRACE(std::string(c.what) + (cached ? ", in memory" : ", external") + ", " +
                     std::to_string(size.rows) + " rows");
        Make(rows, true, cached);
        Aggregator agg;
        const TSortReport report = SortRecords(*ops->Table(), Request(c, agg));
        EXPECT_EQ(report.External, !cached);
        EXPECT_EQ(report.RunFiles.empty(), cached);
        const std::vector<Row> expected = Model(rows, c);
        const std::vector<Row> got = Stored();
        EXPECT_EQ(got, expected);
        EXPECT_EQ(ops->Table()->GetRecordCount(), static_cast<std::int32_t>(expected.size()));
        // Records cached before the sort would carry old positions and contents, so none may be
        // left afterwards.
        EXPECT_EQ(ops->Table()->DataFile().CachedRecordCount(), 0u);
        ExpectRunFilesGone(report);
        ops->Close();
        // What another reader of the files sees.
        EXPECT_EQ(NamesOnDisk("S").size(), expected.size());
      }
    }
  }
}

// A scrambled table's records are scrambled one by one: sorting it, in
// memory or through run files, reads and writes them so.
TEST_F(RecordSortTest, ScrambledTablesSortLikeTheModelBothWays) {
  const std::vector<Row> rows = RandomRows(3000, 23, 10);
  for (const bool external : {false, true}) {
    session->SetRecordCacheBytes(external ? 1 << 14 : 1 << 24);
    session->SetRecordCacheCount(external ? 170 : 100000);
    for (const SortCase& c : Cases()) {
      SCOPED_TRACE(std::string(c.what) + (external ? ", external" : ", in memory"));
      // The rows go through the cache in both passes, as Make's direct branch doesn't scramble. In
      // the external pass that means adding 3000 rows with room for 170.
      Make(rows, true, true, 0, true);
      Aggregator agg;
      const TSortReport report = SortRecords(*ops->Table(), Request(c, agg));
      EXPECT_EQ(report.External, external);
      EXPECT_EQ(Stored(), Model(rows, c));
      ExpectRunFilesGone(report);
      ops->Close();
    }
  }
}

TEST_F(RecordSortTest, MillionRecordsThroughRunFiles) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers slow the sort tenfold: a fifth of the records still
  // makes well over a hundred runs.
  const std::size_t n = 200000;
  session->SetRecordCacheCount(1500);
#else
  const std::size_t n = 1000000;
  // If a run holds as many records as the cache, 1000000 records at 8192 make 123 runs, and the
  // smaller set of 200000 at 1500 makes 134. Both stay above the 100 tested below, so n and the
  // cache count have to be changed together.
  session->SetRecordCacheCount(8192);
#endif
  const std::vector<Row> rows = RandomRows(n, 2024, 10);
  Make(rows, false, false);
  const SortCase c{"K ignoring case, A descending, V", {{fK, false}, {fA, true}, {fV, false}}, true};
  Aggregator agg;
  const TSortReport report = SortRecords(*ops->Table(), Request(c, agg));
  EXPECT_TRUE(report.External);
  EXPECT_GT(report.RunFiles.size(), 100u);
  const std::vector<Row> expected = Model(rows, c);
  const std::vector<Row> got = Stored();
  ASSERT_EQ(got.size(), expected.size());
  // Compares row by row and stops at the first difference, so a failure prints one record and not
  // a million. No distinct, grouping or limit is in play, so the expected rows number exactly n.
  for (std::size_t i = 0; i < n; ++i)
    if (!(got[i] == expected[i])) {
      ADD_FAILURE() << "record " << i + 1 << ": " << got[i] << " instead of " << expected[i];
      break;
    }
  ExpectRunFilesGone(report);
}

TEST_F(RecordSortTest, LanguageKeysCompareInTheLocale) {
  // Byte order puts "B" before "a"; the locale puts "a" first.
  const std::vector<Row> rows = {{"B", 1, 0, 1}, {"a", 2, 0, 2}, {"c", 3, 0, 3}, {"A", 4, 0, 4}};
  for (bool cached : {true, false}) {
    // Two records of room for four rows makes the second pass sort through runs, so the locale has
    // to be used in the merge as well.
    session->SetRecordCacheCount(cached ? 100000 : 2);
    Make(rows, false, cached, 1033);
    Aggregator agg;
    SortRecords(*ops->Table(), Request({"K descending", {{fK, true}}}, agg));
    std::vector<std::string> keys;
    for (const Row& r : Stored()) keys.push_back(r.k);
    std::vector<std::string> expected = {"B", "a", "c", "A"};
    std::stable_sort(expected.begin(), expected.end(), [](const std::string& x, const std::string& y) {
      return CompareStringLocale(1033, 0, x.c_str(), y.c_str(), 0, false) > 0;
    });
    // Falling byte order would give c, a, B, A, while the locale puts B right after c. The whole
    // list has to match, since "c" leads in either order.
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(keys.front(), "c");
    ops->Close();
  }
}

// Images handed over in parts, each part sorted to a run and all runs
// merged at the end, give what one sort of all of them in memory gives:
// the same order, ties in record id order, folds, limits and filters.
TEST_F(RecordSortTest, ImagesSortedInRunsGiveTheOrderOfOneSort) {
  const std::vector<Row> rows = RandomRows(3000, 41, 10);
  for (const bool encrypted : {false, true}) {
    // Records per run: one each, some runs, and all but the last few.
    for (const std::size_t part : {std::size_t{1}, std::size_t{170}, std::size_t{2990}}) {
      // One record per run means 3000 run files for every case, which is done for the plain table
      // alone.
      if (part == 1 && encrypted) continue;
      for (const SortCase& c : Cases()) {
        SCOPED_TRACE(std::string(c.what) + ", runs of " + std::to_string(part) + (encrypted ? ", scrambled" : ""));
        // The table starts empty, so the records in the result can come only from the images
        // handed over.
        Make({}, true, true, 0, encrypted);
        TDataTable& t = *ops->Table();
        Aggregator agg;
        const TSortRequest request = Request(c, agg);
        std::vector<std::uint8_t> images;
        TSortRuns runs(t, request);
        for (std::size_t i = 0; i < rows.size(); ++i) {
          // The next lines append to images straight away, so this relies on Spill leaving the
          // buffer empty. The last batch is not spilled here but passed on to SortRecordImages.
          if (i > 0 && i % part == 0) runs.Spill(images);
          images.resize(images.size() + static_cast<std::size_t>(layout->size));
          layout->Write(rows[i], images.data() + images.size() - static_cast<std::size_t>(layout->size));
        }
        EXPECT_FALSE(runs.Empty());
        const TSortReport report = SortRecordImages(t, request, std::move(images), &runs);
        EXPECT_TRUE(report.External);
        EXPECT_EQ(report.RecordsIn, static_cast<std::int64_t>(rows.size()));
        // The batch left over is counted as a run too, so the division rounds up: 3000 rows at 170
        // a run give 3169 / 170 = 18 files, and at 2990 a run they give 2.
        EXPECT_EQ(report.RunFiles.size(), (rows.size() + part - 1) / part);
        EXPECT_EQ(Stored(), Model(rows, c));
        EXPECT_EQ(t.GetRecordCount(), static_cast<std::int32_t>(Model(rows, c).size()));
        ops->Close();
        EXPECT_EQ(NamesOnDisk("S").size(), Model(rows, c).size());
      }
    }
  }
  // The runs live as this process's temporary files, none left now.
  EXPECT_TRUE(platform::TemporaryFileNames(dir_).empty());
  for (const auto& e : std::filesystem::directory_iterator(dir_)) EXPECT_NE(e.path().extension(), ".TMP") << e.path();
}

// The first records of a plain sort kept while images are offered one by
// one: never more than the limit held, and the ones kept are those the
// sort of all images writes first (ties in record id order), with and
// without a language, over Chinese keys from all of GBK.
TEST_F(RecordSortTest, TopRecordsKeptAsTheyComeAreTheFirstOfTheWholeSort) {
  std::vector<Row> rows = RandomRows(3000, 59, 10);
  // Every fourth key a text of GBK characters from every lead and trail
  // row (leads 81-FE, trails 40-7E and 80-FE).
  for (std::size_t i = 0; i < rows.size(); i += 4) {
    // Taking the remainder by 97 repeats the keys, so that 750 rows share at most 97 texts and
    // ties arise. The unsigned product wraps, which is well defined, and its upper bits choose the
    // bytes.
    const std::uint32_t h = static_cast<std::uint32_t>(i / 4 % 97) * 2654435761u;
    const std::uint32_t trail = (h >> 8) % 190;
    // The lead is 0x81 plus 0 to 125, ending at 0xFE. The trail has 190 values and skips 0x7F: 0
    // to 62 give 0x40 to 0x7E, and 63 to 189 give 0x80 to 0xFE.
    rows[i].k = {static_cast<char>(0x81 + (h >> 16) % 126),
                 static_cast<char>(trail < 63 ? 0x40 + trail : 0x80 + trail - 63)};
    if (h % 3 == 0) rows[i].k += "a";
  }
  for (const std::uint16_t language : {std::uint16_t{0}, std::uint16_t{1033}, std::uint16_t{2052}}) {
    for (const SortCase& c : Cases()) {
      // With distinct or grouping the first records of the order are not enough: two records kept
      // for limit 2 may share one key and fold into a single row.
      if (c.distinct || c.grouping) continue;
      for (const std::int64_t limit : {std::int64_t{0}, std::int64_t{1}, std::int64_t{40}, std::int64_t{2999},
                                       std::int64_t{3000}, std::int64_t{5000}}) {
        SCOPED_TRACE(std::string(c.what) + ", language " + std::to_string(language) + ", first " +
                     std::to_string(limit));
        // The same case is run without a limit and with one. Cutting the unlimited result down
        // then gives the answer to compare against, without using the model, which knows nothing
        // of locales.
        SortCase whole = c;
        whole.limit = -1;
        SortCase first = c;
        first.limit = limit;
        std::vector<std::vector<Row>> results;
        for (const SortCase* sc : {&whole, &first}) {
          Make({}, false, true, language);
          TDataTable& t = *ops->Table();
          Aggregator agg;
          const TSortRequest request = Request(*sc, agg);
          std::vector<std::uint8_t> images;
          if (sc->limit >= 0) {
            TTopRecords top(t, request);
            std::vector<std::uint8_t> image(static_cast<std::size_t>(layout->size));
            for (const Row& r : rows) {
              layout->Write(r, image.data());
              top.Offer(image.data());
            }
            images = top.Take();
            // With a limit of 5000 there are just 3000 images to give back, and with 0 there are
            // none.
            EXPECT_EQ(images.size(), static_cast<std::size_t>(std::min<std::int64_t>(limit, 3000)) *
                                         static_cast<std::size_t>(layout->size));
          } else {
            images.resize(rows.size() * static_cast<std::size_t>(layout->size));
            for (std::size_t i = 0; i < rows.size(); ++i)
              layout->Write(rows[i], images.data() + i * static_cast<std::size_t>(layout->size));
          }
          // The kept images are sorted as well, so the test asks of Take which records it returns
          // and not in which order.
          SortRecordImages(t, request, std::move(images));
          results.push_back(Stored());
          ops->Close();
        }
        results[0].resize(std::min<std::size_t>(results[0].size(), static_cast<std::size_t>(limit)));
        EXPECT_EQ(results[1], results[0]);
      }
    }
  }
}

// Chinese keys of a table with a language compare in its locale in the runs
// as in one sort in memory.
TEST_F(RecordSortTest, ChineseKeysInRunsCompareInTheLocale) {
  // GBK bytes: zhong, wen, an, ba, a, and Latin beside them.
  static const char* const words[] = {"\xd6\xd0", "\xce\xc4", "\xb0\xb2", "\xb0\xcb", "\xb0\xa1", "a", "B", ""};
  std::vector<Row> rows(600);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Key and A come from different bits of the product. There are 8 keys and 5 values of A, so at
    // most 40 combinations over 600 rows, which leaves many ties for V to reveal.
    const std::uint32_t h = static_cast<std::uint32_t>(i) * 2654435761u;
    rows[i].k = words[(h >> 7) % 8];
    rows[i].a = static_cast<std::int32_t>((h >> 13) % 5);
    rows[i].v = static_cast<std::int32_t>(i);  // shows the order of ties
    rows[i].id = static_cast<std::uint32_t>(i + 1);
  }
  for (const bool descending : {false, true}) {
    std::vector<std::vector<Row>> results;
    for (const bool inRuns : {false, true}) {
      Make({}, false, true, 2052);
      TDataTable& t = *ops->Table();
      Aggregator agg;
      const TSortRequest request = Request({"K, A", {{fK, descending}, {fA, false}}}, agg);
      std::vector<std::uint8_t> images;
      TSortRuns runs(t, request);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        // With 77 rows to a run, 600 rows spill seven times, the last time at row 539, and 61 rows
        // remain in the buffer for the final call.
        if (inRuns && i > 0 && i % 77 == 0) runs.Spill(images);
        images.resize(images.size() + static_cast<std::size_t>(layout->size));
        layout->Write(rows[i], images.data() + images.size() - static_cast<std::size_t>(layout->size));
      }
      SortRecordImages(t, request, std::move(images), &runs);
      results.push_back(Stored());
      ops->Close();
    }
    EXPECT_EQ(results[0], results[1]) << (descending ? "descending" : "ascending");
    std::vector<Row> expected = rows;
    // The two ways could agree and both be wrong, so the result is also held against an order
    // built here directly from the locale comparison. A rises in both directions, as it is never
    // marked descending.
    std::stable_sort(expected.begin(), expected.end(), [&](const Row& x, const Row& y) {
      const int c = CompareStringLocale(2052, 0, x.k.c_str(), y.k.c_str(), 0, false);
      if (c != 0) return descending ? c > 0 : c < 0;
      return x.a < y.a;
    });
    ASSERT_EQ(results[1].size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(results[1][i].k, expected[i].k) << i;
      EXPECT_EQ(results[1][i].a, expected[i].a) << i;
      EXPECT_EQ(results[1][i].v, expected[i].v) << i;
    }
  }
}

// A run write that fails, and a process killed with its runs written,
// leave nothing in the private folder.
TEST_F(RecordSortTest, AFailedRunWriteOrAKillLeavesNoRunFiles) {
  const std::vector<Row> rows = RandomRows(3000, 9, 10);
  const auto filesOf = [&] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  };
  // Making the table once puts its files in the folder before the names are noted. The child then
  // makes the same table over them, so any further name is a leftover.
  Make({}, false, true);
  ops->Close();
  const std::set<std::string> before = filesOf();
  enum Step { kWriteFails, kKilled };
  for (const Step step : {kWriteFails, kKilled}) {
    SCOPED_TRACE(step == kWriteFails ? "write fails" : "killed");
    int toParent[2];
    ASSERT_EQ(pipe(toParent), 0);
    // The work is done in a child process because both the file size limit and the kill would
    // otherwise hit the test runner itself.
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      close(toParent[0]);
      char answer = 'x';
      try {
        Make({}, false, true);
        TDataTable& t = *ops->Table();
        Aggregator agg;
        const TSortRequest request = Request({"by V", {{fV, false}}}, agg);
        std::vector<std::uint8_t> images;
        for (const Row& r : rows) {
          images.resize(images.size() + static_cast<std::size_t>(layout->size));
          layout->Write(r, images.data() + images.size() - static_cast<std::size_t>(layout->size));
        }
        // A third of 3000 images is exactly 1000 records, so the cut falls between records. The
        // first run takes that part and the second the remaining 2000.
        const std::size_t part = images.size() / 3;
        {
          TSortRuns runs(t, request);
          std::vector<std::uint8_t> some(images.begin(), images.begin() + static_cast<std::ptrdiff_t>(part));
          runs.Spill(some);
          if (step == kKilled) {
            some.assign(images.begin() + static_cast<std::ptrdiff_t>(part), images.end());
            runs.Spill(some);
            // Both runs written: the parent kills this process now.
            const bool told = write(toParent[1], "r", 1) == 1;
            // Waits for the parent's kill with both runs still alive. If the message couldn't be
            // sent the parent won't be waiting for it, so the child ends by itself.
            if (told) pause();
            _exit(3);
          }
          // No file may grow past the first run's size from now on.
          struct rlimit limit{static_cast<rlim_t>(part / 2), static_cast<rlim_t>(part / 2)};
          // By default this signal would end the process when a file hits the limit. Ignored, it
          // lets the write return an error, which the sort then has to report as 9218.
          signal(SIGXFSZ, SIG_IGN);
          // The limit is half the size of the images in the first spill, while the second spill
          // holds twice as much as the first, so its file can't be written in full.
          setrlimit(RLIMIT_FSIZE, &limit);
          some.assign(images.begin() + static_cast<std::ptrdiff_t>(part), images.end());
          if (EngineCodeOf([&] { runs.Spill(some); }) == 9218) answer = 'f';
        }
        // Looked at after the block above has ended, as the runs object is gone only then. The
        // answer turns to 'n' if the failure was reported properly but temporary files stayed.
        if (answer == 'f' && !platform::TemporaryFileNames(dir_).empty()) answer = 'n';
      } catch (...) {
        answer = 'e';
      }
      const bool sent = write(toParent[1], &answer, 1) == 1;
      // Leaves without returning into the test framework, which would otherwise go on to run the
      // remaining tests a second time in the child.
      _exit(sent ? 0 : 1);
    }
    // With the parent's copy of the writing end closed, a child that dies without an answer makes
    // the read below return 0 instead of blocking for good.
    close(toParent[1]);
    char got = 0;
    ASSERT_EQ(read(toParent[0], &got, 1), 1);
    close(toParent[0]);
    if (step == kKilled) {
      EXPECT_EQ(got, 'r');
      // SIGKILL can't be caught, so no destructor in the child gets to remove the runs, and the
      // folder must still come out unchanged.
      kill(pid, SIGKILL);
    } else {
      EXPECT_EQ(got, 'f') << "f: the write failed with 9218 and the runs are gone";
    }
    int status = 0;
    // The child has to be gone before the folder is listed, since files it still holds could
    // otherwise be seen.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(filesOf(), before);
  }
}

TEST_F(RecordSortTest, KeyChecks) {
  Make(RandomRows(5, 1, 3), false, true);
  Aggregator agg;
  TSortRequest none = Request({"none", {}}, agg);
  EXPECT_EQ(EngineCodeOf([&] { SortRecords(*ops->Table(), none); }), 9492);
  TSortRequest outside = Request({"K", {{fK, false}}}, agg);
  // An offset of 60000 lies far beyond the end of this table's short record, so the key must be
  // refused before the sort reads bytes through it.
  outside.KeyFields[0].Offset = 60000;
  EXPECT_EQ(EngineCodeOf([&] { SortRecords(*ops->Table(), outside); }), 9985);
  ops->Close();
}

// A file object that refuses writes after a number of them.
class FailingAfter : public TAbstractFile {
 public:
  // The real file is borrowed, not owned, so the caller must keep it alive and put it back in
  // place afterwards.
  FailingAfter(TAbstractFile* real, int writes) : real_(real), left_(writes) {}
  std::int32_t Read(std::int32_t id, void* b, std::int32_t n) override { return real_->Read(id, b, n); }
  std::int32_t Write(std::int32_t id, const void* b, std::int32_t n) override {
    // The count is compared before it drops: with writes = 1 the first call passes and the second
    // returns -1 without touching the file, as do later ones.
    if (left_-- <= 0) return -1;
    return real_->Write(id, b, n);
  }
  bool Flush() override { return real_->Flush(); }
  std::int64_t Seek(std::int32_t id, int origin, std::int64_t d) override { return real_->Seek(id, origin, d); }
  std::int64_t GetSize() override { return real_->GetSize(); }
  bool LockRegion(std::int64_t o, std::int64_t l) override { return real_->LockRegion(o, l); }
  bool UnlockRegion(std::int64_t o, std::int64_t l) override { return real_->UnlockRegion(o, l); }

 private:
  TAbstractFile* real_;
  int left_;
};

TEST_F(RecordSortTest, FailuresLeaveNoHalfWrittenTable) {
  const std::vector<Row> rows = RandomRows(2000, 5, 10);
  Aggregator agg;
  const SortCase c{"by V", {{fV, false}}};

  // No place for run files: nothing is touched.
  session->SetRecordCacheCount(300);
  Make(rows, false, false);
  // Changed after Make, so the table itself is created normally and the missing folder matters
  // only once the sort wants to write its first run.
  session->SetPrivateDir(dir_ + "/missing");
  TSortReport report;
  EXPECT_NE(EngineCodeOf([&] { report = SortRecords(*ops->Table(), Request(c, agg)); }), 0);
  // Compared with the original rows, ids included, so this also shows that the records weren't
  // reordered or numbered anew.
  EXPECT_EQ(Stored(), rows);
  ops->Close();
  EXPECT_EQ(NamesOnDisk("S").size(), rows.size());
  session->SetPrivateDir(dir_);

  // The output fails part way (the header marked empty, then one chunk):
  // the table reads as empty here, and the file is refused as damaged.
  for (int writes : {1, 2}) {
    SCOPED_TRACE(writes);
    Make(rows, false, false);
    TDataFile& f = ops->Table()->DataFile();
    TAbstractFile* real = f.FileObject;
    FailingAfter failing(real, writes);
    f.FileObject = &failing;
    EXPECT_EQ(EngineCodeOf([&] { SortRecords(*ops->Table(), Request(c, agg)); }), 9218);
    // The real file goes back before the table is used or closed again, because failing lives on
    // the stack and disappears at the end of this pass.
    f.FileObject = real;
    EXPECT_EQ(ops->Table()->GetPhysicalRecordCount(), 0);
    EXPECT_EQ(ops->Table()->GetRecordCount(), 0);
    ops->Close(true);
    // A second session shares none of the first one's memory, so what it reports depends on what
    // the failed sort left in the files.
    TDataSession other(false);
    TDataDirectory* d = other.OpenDataDirectory("Other", dir_, false);
    TTableOps reader(*d, "S");
    EXPECT_EQ(EngineCodeOf([&] { reader.Open(); }), 8961);
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      EXPECT_NE(e.path().extension(), ".TMP") << e.path();
  }
}

}  // namespace
}  // namespace korvax::testing
