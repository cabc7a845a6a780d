// Key searches (exact, nearest, on a prefix), key ranges with their record
// counts and index switching, checked against an in-memory model; adding
// and deleting indexes.
#include <gtest/gtest.h>

#include <random>

#include "engine/library/locale_routines.h"

#include "records_test_support.h"

namespace korvax::testing {
namespace {

class CursorKeysTest : public RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    MakeWideTable("W");
    c = Open("W");
    std::mt19937 rng(7);
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int i = 0; i < 400; ++i) {
      Row r{pick(1, 2000) * 2, "n" + std::to_string(pick(0, 80)), pick(-40, 40),
            "k" + std::to_string(i)};
      if (model.rows.count(r.id)) continue;
      model.rows[r.id] = {r, Append(*c, r)};
    }
  }

  void TearDown() override {
    c.reset();
    RecordsTest::TearDown();
  }

  Row Current() { return RowOf(*c, c->CurrentRecord()); }

  std::unique_ptr<TDataCursor> c;
  RowModel model;
};

TEST_F(CursorKeysTest, SearchesAgainstTheModel) {
  const std::vector<Row> byId = model.InIndexOrder(0);
  const std::vector<Row> byName = model.InIndexOrder(1);
  const std::vector<Row> byQty = model.InIndexOrder(2);
  for (std::int32_t probe = -2; probe <= 4010; probe += 37) {
    SCOPED_TRACE(probe);
    Row key;
    key.id = probe;
    std::vector<std::uint8_t> b = RowBuffer(*c, key);
    std::vector<std::uint8_t> result(c->RecordBufferSize());
    c->SetIndexNumber(0);
    // Exact: found exactly when the model has the Id.
    EXPECT_EQ(c->FindKey(false, b.data(), 0, false, 0, nullptr), model.rows.count(probe) == 1);
    // Nearest: the first Id not below the probe, else the last record.
    const auto at = std::lower_bound(byId.begin(), byId.end(), probe,
                                     [](const Row& r, std::int32_t v) { return r.id < v; });
    EXPECT_EQ(c->FindKey(false, b.data(), 0, true, 0, result.data()), model.rows.count(probe) == 1);
    EXPECT_EQ(RowOf(*c, result.data()), at == byId.end() ? byId.back() : *at);
    EXPECT_EQ(c->GetRecNo(), at == byId.end() ? static_cast<std::int32_t>(byId.size())
                                              : static_cast<std::int32_t>(at - byId.begin()) + 1);

    // A descending index that is not unique: the first record in its order
    // whose Qty is not above the probe.
    c->SetIndexName("ByQtyDesc");
    key.qty = probe % 50 - 25;
    b = RowBuffer(*c, key);
    const auto q = std::find_if(byQty.begin(), byQty.end(), [&](const Row& r) { return r.qty <= key.qty; });
    const bool exists = q != byQty.end() && q->qty == key.qty;
    EXPECT_EQ(c->FindKey(false, b.data(), 0, true, 0, result.data()), exists);
    EXPECT_EQ(RowOf(*c, result.data()), q == byQty.end() ? byQty.back() : *q);
  }
  // Prefixes of a string index that is not unique.
  c->SetIndexName("ByName");
  for (const std::string prefix : {"n1", "n4", "n7", "n9", "m", "o", "n80"}) {
    SCOPED_TRACE(prefix);
    Row key;
    key.name = prefix;
    std::vector<std::uint8_t> b = RowBuffer(*c, key);
    const auto at = std::lower_bound(byName.begin(), byName.end(), prefix,
                                     [](const Row& r, const std::string& v) { return r.name < v; });
    const bool starts = at != byName.end() && at->name.compare(0, prefix.size(), prefix) == 0;
    EXPECT_EQ(c->FindKey(false, b.data(), 0, false, static_cast<int>(prefix.size()), nullptr), starts);
    EXPECT_EQ(Current(), at == byName.end() ? byName.back() : *at);
    // The whole name: the first record that has it.
    if (starts && at->name == prefix) {
      EXPECT_TRUE(c->FindKey(false, b.data(), 1, false, 0, nullptr));
      EXPECT_EQ(Current(), *at);
    }
  }
  // A case-insensitive unique index finds a key given in another case.
  c->SetIndexName("ByCode");
  Row key;
  key.code = "K17";
  std::vector<std::uint8_t> b = RowBuffer(*c, key);
  EXPECT_TRUE(c->FindKey(false, b.data(), 0, false, 0, nullptr));
  EXPECT_EQ(Current().code, "k17");
  // Natural order has no keys to search.
  c->SetIndexNumber(kNaturalOrder);
  EXPECT_FALSE(c->FindKey(false, b.data(), 0, true, 0, nullptr));
}

TEST_F(CursorKeysTest, RangesAndTheirCountsAgainstTheModel) {
  const std::vector<Row> byId = model.InIndexOrder(0);
  std::mt19937 rng(11);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  c->SetIndexNumber(0);
  for (int round = 0; round < 40; ++round) {
    std::int32_t lo = pick(-10, 4010), hi = pick(-10, 4010);
    if (round % 4 == 0) hi = lo;
    if (round % 5 == 1 && !byId.empty()) lo = hi = byId[pick(0, static_cast<int>(byId.size()) - 1)].id;
    const bool openLow = round % 7 == 3, openHigh = round % 7 == 5;
    SCOPED_TRACE(std::to_string(lo) + ".." + std::to_string(hi));
    Row low, high;
    low.id = lo;
    high.id = hi;
    std::vector<std::uint8_t> bl = RowBuffer(*c, low), bh = RowBuffer(*c, high);
    c->SetRange(false, openLow ? nullptr : bl.data(), 0, openHigh ? nullptr : bh.data(), 0);
    std::vector<Row> expected;
    for (const Row& r : byId)
      if ((openLow || r.id >= lo) && (openHigh || r.id <= hi)) expected.push_back(r);
    EXPECT_EQ(c->GetRecordCount(), static_cast<std::int32_t>(expected.size()));
    EXPECT_EQ(ReadAll(*c), expected);
    std::vector<Row> backward;
    c->Last();
    std::vector<std::uint8_t> b(c->RecordBufferSize());
    while (c->GetPriorRecord(b.data()) == 0) backward.push_back(RowOf(*c, b.data()));
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, expected);
    if (!expected.empty()) {
      const std::size_t mid = expected.size() / 2;
      c->SetToRecNo(static_cast<std::int32_t>(mid) + 1);
      EXPECT_EQ(Current(), expected[mid]);
      // A search below the range stands on its first record.
      Row k;
      k.id = -100;
      std::vector<std::uint8_t> bk = RowBuffer(*c, k);
      EXPECT_FALSE(c->FindKey(false, bk.data(), 0, true, 0, nullptr));
      EXPECT_EQ(Current(), expected.front());
    }
  }
  c->ResetRange();
  EXPECT_FALSE(c->RangeActive());
  EXPECT_EQ(c->GetRecordCount(), static_cast<std::int32_t>(byId.size()));

  // A range on the leading key of an index that is not unique takes every
  // record with that key; the same index keeps the range, another drops it.
  c->SetIndexName("ByName");
  const std::string name = model.InIndexOrder(1)[10].name;
  Row k;
  k.name = name;
  std::vector<std::uint8_t> bk = RowBuffer(*c, k);
  c->SetRange(false, bk.data(), 1, bk.data(), 1);
  std::vector<Row> same;
  for (const Row& r : model.InIndexOrder(1))
    if (r.name == name) same.push_back(r);
  EXPECT_EQ(ReadAll(*c), same);
  c->SetIndexName("byname");
  EXPECT_TRUE(c->RangeActive());
  EXPECT_EQ(c->GetRecordCount(), static_cast<std::int32_t>(same.size()));
  c->SetIndexName("ByQtyDesc");
  EXPECT_FALSE(c->RangeActive());
  EXPECT_EQ(c->GetRecordCount(), static_cast<std::int32_t>(byId.size()));

  // A descending range runs from the higher Qty down to the lower one.
  Row from, to;
  from.qty = 20;
  to.qty = -5;
  std::vector<std::uint8_t> bf = RowBuffer(*c, from), bt = RowBuffer(*c, to);
  c->SetRange(false, bf.data(), 1, bt.data(), 1);
  std::vector<Row> down;
  for (const Row& r : model.InIndexOrder(2))
    if (r.qty <= 20 && r.qty >= -5) down.push_back(r);
  EXPECT_EQ(ReadAll(*c), down);

  // The range follows the cursor's own changes.
  Row extra{4001, "x", 0, "extra"};
  Append(*c, extra);
  EXPECT_EQ(c->GetRecordCount(), static_cast<std::int32_t>(down.size()) + 1);
}

TEST_F(CursorKeysTest, AddingAndDeletingIndexes) {
  TIndexDescriptor byQty = IndexOver(WideTableDefinition().Fields, "ByQty", {3}, false);
  TIndexDescriptor uniqueName = IndexOver(WideTableDefinition().Fields, "UniqueName", {2}, true);
  // Only on an exclusive cursor.
  EXPECT_EQ(EngineCodeOf([&] { c->AddIndex(byQty, false); }), KORVAX_NEEDEXCLACCESS);
  EXPECT_EQ(EngineCodeOf([&] { c->DeleteIndex("ByName"); }), KORVAX_NEEDEXCLACCESS);
  c->Close();
  c = Open("W", true);
  const std::int64_t slots = c->GetPhysicalRecordCount();

  // A unique index over repeated names is refused whole.
  EXPECT_EQ(EngineCodeOf([&] { c->AddIndex(uniqueName, false); }), KORVAX_KEYVIOL);
  EXPECT_EQ(GetLastErrorContextItem(5), "UniqueName");
  EXPECT_EQ(c->GetIndexCount(), 3);
  EXPECT_FALSE(c->IndexNameExists("UniqueName"));
  EXPECT_EQ(c->GetRecordCount(), static_cast<std::int32_t>(model.rows.size()));
  EXPECT_EQ(c->GetPhysicalRecordCount(), slots);

  TIndexDescriptor noFields = ZeroIndexDescriptor();
  noFields.Name.Assign("Empty");
  EXPECT_EQ(EngineCodeOf([&] { c->AddIndex(noFields, false); }), KORVAX_INVALIDKEY);

  c->AddIndex(byQty, false);
  EXPECT_EQ(c->GetIndexCount(), 4);
  c->SetIndexName("ByQty");
  std::vector<Row> expected = model.InIndexOrder(2);
  std::reverse(expected.begin(), expected.end());
  std::stable_sort(expected.begin(), expected.end(),
                   [&](const Row& a, const Row& b) {
                     return std::tie(a.qty, model.rows[a.id].recordId) <
                            std::tie(b.qty, model.rows[b.id].recordId);
                   });
  EXPECT_EQ(ReadAll(*c), expected);
  // The new index is kept by later changes.
  std::vector<std::uint8_t> b;
  c->First();
  std::vector<std::uint8_t> first(c->RecordBufferSize());
  ASSERT_EQ(c->GetNextRecord(first.data()), 0);
  c->DeleteRecord(first.data(), true);
  expected.erase(expected.begin());
  EXPECT_EQ(ReadAll(*c), expected);

  c->DeleteIndex(" byname ");
  EXPECT_EQ(c->GetIndexCount(), 3);
  EXPECT_EQ(c->IndexNumber, 0);
  EXPECT_EQ(EngineCodeOf([&] { c->DeleteIndex("ByName"); }), KORVAX_INVALIDINDEXNAME);
  EXPECT_EQ(EngineCodeOf([&] { c->SetIndexName("ByName"); }), KORVAX_INVALIDINDEXNAME);
  c->Close();
  c = Open("W");
  c->SetIndexName("ByQty");
  EXPECT_EQ(ReadAll(*c), expected);
  c->SetIndexName("ByCode");
  EXPECT_EQ(c->GetRecordCount(), static_cast<std::int32_t>(expected.size()));
}

// A table with a language orders its string keys in the locale's order, and
// its searches and ranges follow that order, a descending field reversed.
TEST_F(CursorKeysTest, StringKeysInALanguage) {
  TTableDefinition def = WideTableDefinition(false);
  def.Header.LanguageId = 1033;
  def.Indexes.push_back(IndexOver(def.Fields, "ByName", {2}, false));
  TIndexDescriptor nameDown = IndexOver(def.Fields, "ByNameDown", {2, 1}, true);
  nameDown.FieldDescending[0] = 1;
  def.Indexes.push_back(nameDown);
  TDataTable* t = nullptr;
  ASSERT_EQ(dir->CreateTable("L", t, false, false, def), 0);
  t->FlushChanges(false, true, true, true, false);
  ASSERT_EQ(dir->CloseTable(t, false, false, false), 0);
  auto l = Open("L");
  const std::vector<std::string> names = {"apple", "Banana", "cherry", "Apricot", "banana2", "b",
                                          "Cherry", "apple pie", "APPLE", "date"};
  std::vector<Row> rows;
  for (std::size_t i = 0; i < names.size(); ++i) {
    rows.push_back(Row{static_cast<std::int32_t>(i + 1), names[i], 0, "c" + std::to_string(i)});
    Append(*l, rows.back());
  }
  const auto before = [](const Row& a, const Row& b) {
    const int c = CompareStringLocale(1033, 0, a.name.c_str(), b.name.c_str(), 0, false);
    return c != 0 ? c < 0 : a.id < b.id;
  };
  std::sort(rows.begin(), rows.end(), before);
  l->SetIndexName("ByName");
  EXPECT_EQ(ReadAll(*l), rows);
  l->SetIndexName("ByNameDown");
  std::vector<Row> down = rows;
  std::stable_sort(down.begin(), down.end(), [&](const Row& a, const Row& b) {
    const int c = CompareStringLocale(1033, 0, a.name.c_str(), b.name.c_str(), 0, false);
    return c != 0 ? c > 0 : a.id < b.id;
  });
  EXPECT_EQ(ReadAll(*l), down);

  // A prefix in the locale's order, and a range over it.
  l->SetIndexName("ByName");
  Row key;
  key.name = "app";
  std::vector<std::uint8_t> b = RowBuffer(*l, key);
  ASSERT_TRUE(l->FindKey(false, b.data(), 0, false, 3, nullptr));
  std::vector<Row> app;
  for (const Row& r : rows)
    if (CompareStringLocale(1033, 0, r.name.c_str(), "app", 3, false) == 0) app.push_back(r);
  ASSERT_FALSE(app.empty());
  EXPECT_EQ(RowOf(*l, l->CurrentRecord()), app.front());
  Row low, high;
  low.name = "b";
  high.name = "cherry";
  std::vector<std::uint8_t> bl = RowBuffer(*l, low), bh = RowBuffer(*l, high);
  l->SetRange(false, bl.data(), 1, bh.data(), 1);
  std::vector<Row> inside;
  for (const Row& r : rows)
    if (CompareStringLocale(1033, 0, r.name.c_str(), "b", 0, false) >= 0 &&
        CompareStringLocale(1033, 0, r.name.c_str(), "cherry", 0, false) <= 0)
      inside.push_back(r);
  EXPECT_EQ(ReadAll(*l), inside);
  EXPECT_EQ(l->GetRecordCount(), static_cast<std::int32_t>(inside.size()));

  // The field in reverse: a prefix finds the first of its names in that
  // order, and a range on the name alone takes all of them.
  l->SetIndexName("ByNameDown");
  key.name = "b";
  b = RowBuffer(*l, key);
  std::vector<Row> bees;
  for (const Row& r : down)
    if (CompareStringLocale(1033, 0, r.name.c_str(), "b", 1, false) == 0) bees.push_back(r);
  ASSERT_TRUE(l->FindKey(false, b.data(), 0, false, 1, nullptr));
  EXPECT_EQ(RowOf(*l, l->CurrentRecord()), bees.front());
  key.name = "Banana";
  b = RowBuffer(*l, key);
  l->SetRange(false, b.data(), 1, b.data(), 1);
  std::vector<Row> same;
  for (const Row& r : down)
    if (CompareStringLocale(1033, 0, r.name.c_str(), "Banana", 0, false) == 0) same.push_back(r);
  EXPECT_EQ(ReadAll(*l), same);
}

// An index whose nodes keep no key counts: ranges end by key.
TEST_F(CursorKeysTest, RangesOnAnIndexWithoutKeyCounts) {
  TTableDefinition def = WideTableDefinition(false);
  TIndexDescriptor loose = IndexOver(def.Fields, "Loose", {3}, false);
  loose.NoKeyCounts = 1;
  def.Indexes.push_back(loose);
  TDataTable* t = nullptr;
  ASSERT_EQ(dir->CreateTable("K", t, false, false, def), 0);
  t->FlushChanges(false, true, true, true, false);
  ASSERT_EQ(dir->CloseTable(t, false, false, false), 0);
  auto k = Open("K");
  std::vector<std::pair<std::int32_t, std::uint32_t>> byQty;  // qty, record id
  std::map<std::uint32_t, Row> rows;
  for (int i = 1; i <= 1500; ++i) {
    const Row r{i, "r", (i * 7919) % 301 - 150, "c"};
    const std::uint32_t id = Append(*k, r);
    byQty.emplace_back(r.qty, id);
    rows[id] = r;
  }
  std::sort(byQty.begin(), byQty.end());
  k->SetIndexName("Loose");
  for (const auto& [lo, hi] : std::vector<std::pair<int, int>>{{-10, 10}, {-150, -149}, {140, 200}, {5, 4}}) {
    SCOPED_TRACE(std::to_string(lo) + ".." + std::to_string(hi));
    Row low, high;
    low.qty = lo;
    high.qty = hi;
    std::vector<std::uint8_t> bl = RowBuffer(*k, low), bh = RowBuffer(*k, high);
    k->SetRange(false, bl.data(), 1, bh.data(), 1);
    std::vector<Row> expected;
    for (const auto& [q, id] : byQty)
      if (q >= lo && q <= hi) expected.push_back(rows[id]);
    EXPECT_EQ(k->GetRecordCount(), static_cast<std::int32_t>(expected.size()));
    EXPECT_EQ(ReadAll(*k), expected);
    std::vector<Row> backward;
    k->Last();
    std::vector<std::uint8_t> b(k->RecordBufferSize());
    while (k->GetPriorRecord(b.data()) == 0) backward.push_back(RowOf(*k, b.data()));
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, expected);
  }
}

// Text-index keys: three bytes, the word in the locale's order, four bytes.
TEST_F(CursorKeysTest, TextIndexKeyOrder) {
  const auto textKey = [](std::uint8_t lead, const std::string& word, std::uint8_t tail) {
    std::vector<std::uint8_t> k(68, 0);
    k[2] = lead;
    std::memcpy(k.data() + 3, word.data(), std::min<std::size_t>(word.size(), 60));
    k[67] = tail;
    return k;
  };
  struct Case {
    std::vector<std::uint8_t> a, b;
    int order;
  };
  const Case cases[] = {
      {textKey(1, "zebra", 0), textKey(2, "apple", 0), -1},
      {textKey(1, "apple", 9), textKey(1, "Banana", 0), -1},  // not byte order
      {textKey(1, "banana", 0), textKey(1, "Banana", 0), -1},
      {textKey(1, "word", 5), textKey(1, "word", 4), 1},
      {textKey(1, "word", 4), textKey(1, "word", 4), 0},
  };
  c->SelectIndex(kSysTextSlot);
  for (const Case& k : cases) {
    EXPECT_EQ(c->CompareKeys(k.a.data(), k.b.data(), 68), k.order);
    EXPECT_EQ(c->CompareKeys(k.b.data(), k.a.data(), 68), -k.order);
  }
  c->SelectIndex(0);
}

TEST_F(CursorKeysTest, DeletingThePrimaryIndex) {
  c->Close();
  c = Open("W", true);
  c->DeleteIndex("");
  EXPECT_TRUE(c->HasNoPrimaryIndex());
  EXPECT_TRUE(c->IsNaturalOrder());
  // Records still go into every other index.
  Row extra{5000, "zzz", 0, "extra"};
  model.rows[extra.id] = {extra, Append(*c, extra)};
  c->SetIndexName("ByName");
  EXPECT_EQ(ReadAll(*c), model.InIndexOrder(1));
  c->Close();
  c = Open("W");
  EXPECT_TRUE(c->IsNaturalOrder());
  EXPECT_EQ(c->GetRecordCount(), static_cast<std::int32_t>(model.rows.size()));
  c->SetIndexName("ByCode");
  EXPECT_EQ(ReadAll(*c), model.InIndexOrder(3));
}

// A cursor switching between indexes takes each slot's definition as it is
// at the switch: slots whose index went, moved down or was added again read
// and keep their keys by their new definition, on this cursor and on one
// opened after another session changed the indexes.
TEST_F(CursorKeysTest, SlotsRedefinedBetweenIndexSwitchesAreReadAsTheyAreNow) {
  const auto deleteRows = [&](TDataCursor& cursor, int every) {
    std::vector<std::int32_t> ids;
    int k = 0;
    for (const auto& [id, e] : model.rows)
      if (k++ % every == 0) ids.push_back(id);
    for (std::int32_t id : ids) {
      ASSERT_TRUE(Seek(cursor, id));
      std::vector<std::uint8_t> b(cursor.RecordBufferSize());
      ASSERT_EQ(cursor.GetCurrentRecord(b.data(), false), 0);
      cursor.DeleteRecord(b.data(), true);
      model.rows.erase(id);
    }
  };
  const auto expectOrders = [&](TDataCursor& cursor, const std::vector<int>& modelOrderOfSlot) {
    for (std::size_t slot = 0; slot < modelOrderOfSlot.size(); ++slot) {
      SCOPED_TRACE("slot " + std::to_string(slot));
      cursor.SetIndexNumber(static_cast<std::uint8_t>(slot));
      EXPECT_EQ(ReadAll(cursor), model.InIndexOrder(modelOrderOfSlot[slot]));
    }
  };
  c->Close();
  c = Open("W", true);
  expectOrders(*c, {0, 1, 2, 3});
  // ByName goes: ByQtyDesc and ByCode move down one slot each.
  c->DeleteIndex("ByName");
  expectOrders(*c, {0, 2, 3});
  deleteRows(*c, 9);
  expectOrders(*c, {0, 2, 3});
  // Slot 3, which held ByCode, gets an index over Name.
  c->AddIndex(IndexOver(WideTableDefinition().Fields, "Names", {2}, false), false);
  expectOrders(*c, {0, 2, 3, 1});
  deleteRows(*c, 7);
  expectOrders(*c, {0, 2, 3, 1});
  c->Close();

  // Another session (as another process would) drops an index and adds one
  // in its place while the cursor is closed.
  c = Open("W");
  expectOrders(*c, {0, 2, 3, 1});
  c->Close();
  {
    TDataSession other(false);
    TDataDirectory* d = other.OpenDataDirectory("Other", dir_, false);
    std::unique_ptr<TDataCursor> o = Open("W", true, d);
    o->DeleteIndex("ByQtyDesc");
    o->AddIndex(IndexOver(WideTableDefinition().Fields, "Qty", {3}, false, true), false);
    o->Close();
  }
  c->Open();
  expectOrders(*c, {0, 3, 1, 2});
  c->Close();
  c = Open("W", true);
  deleteRows(*c, 5);
  expectOrders(*c, {0, 3, 1, 2});
}

TEST_F(CursorKeysTest, MissingKeysAreCorruption) {
  std::vector<std::uint8_t> key(kKeyBufferSize, 0);
  c->SetIndexNumber(0);
  Row r;
  r.id = 3;  // every Id of the table is even
  std::vector<std::uint8_t> b = RowBuffer(*c, r);
  c->BuildKey(b.data(), key.data());
  EXPECT_FALSE(c->KeyExists(key.data()));
  c->BeginWrite();
  EXPECT_EQ(EngineCodeOf([&] { c->DeleteKey(key.data()); }), KORVAX_INDEXCORRUPT);
  EXPECT_EQ(EngineCodeOf([&] { c->ReplaceKey(key.data(), key.data(), 1); }), KORVAX_INDEXCORRUPT);
  c->EndWrite();
  // Nothing of the index changed: every key, and the key counts that
  // positions by number go by.
  const std::vector<Row> order = model.InIndexOrder(0);
  EXPECT_EQ(ReadAll(*c), order);
  for (std::size_t k : {std::size_t{1}, order.size() / 3, order.size() / 2, order.size()}) {
    c->SetToRecNo(static_cast<std::int32_t>(k));
    EXPECT_EQ(c->GetRecNo(), static_cast<std::int32_t>(k));
    EXPECT_EQ(Current().id, order[k - 1].id) << k;
  }
}

}  // namespace
}  // namespace korvax::testing
