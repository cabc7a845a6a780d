// Filters by text and by event, FindFirst and friends, and Locate and
// Lookup by filter search, as tables of cases against a model of the rows.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "classlib/db_errors.h"
#include "components/korvax_table.h"
#include "dataset_support.h"

namespace korvax::components::testing {
namespace {

using classlib::Variant;

class FilterLocateTest : public DataSetTest {
 protected:
  void SetUp() override {
    DataSetTest::SetUp();
    MakeDataTable();
    FillDataTable(Rows(12));
  }
  void TearDown() override {
    classlib::SetApplicationExceptionHandler(nullptr);
    DataSetTest::TearDown();
  }
  static std::vector<std::int32_t> Ids(TKORVAXTable& t) {
    std::vector<std::int32_t> ids;
    for (t.First(); !t.Eof(); t.Next()) ids.push_back(t.FieldByName("Id")->AsInteger());
    return ids;
  }
  // The ids of Rows(12) that pass.
  static std::vector<std::int32_t> Model(const std::function<bool(const DataRow&)>& keep) {
    std::vector<std::int32_t> ids;
    for (const DataRow& r : Rows(12))
      if (keep(r)) ids.push_back(r.id);
    return ids;
  }
};

TEST_F(FilterLocateTest, TextFiltersAgainstTheModel) {
  struct Case {
    const char* text;
    std::uint8_t options;
    std::function<bool(const DataRow&)> keep;
  };
  const Case cases[] = {
      {"Small < -9", 0, [](const DataRow& r) { return !r.nulls && r.id > 9; }},
      {"Id >= 3 AND Id <= 5", 0, [](const DataRow& r) { return r.id >= 3 && r.id <= 5; }},
      {"Name = 'row 1*'", classlib::foCaseInsensitive,
       [](const DataRow& r) { return r.name.rfind("Row 1", 0) == 0; }},
      {"Name = 'Row 1*'", classlib::foNoPartialCompare, [](const DataRow&) { return false; }},
  };
  auto t = OpenTable();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    t->SetFilterOptionsValue(c.options);
    t->SetFilter(c.text);
    t->SetFilteredValue(true);
    EXPECT_EQ(Ids(*t), Model(c.keep));
    t->SetFilteredValue(false);
    EXPECT_EQ(Ids(*t).size(), 12u);
  }
}

TEST_F(FilterLocateTest, RecordFiltersAndAFailingHandler) {
  int reported = 0;
  classlib::SetApplicationExceptionHandler([&](classlib::TComponent*, const std::exception&) { ++reported; });
  auto t = OpenTable();
  t->SetOnFilterRecordValue([](classlib::TDataSet& d, bool& accept) {
    const std::int32_t id = d.FieldByName("Id")->AsInteger();
    if (id == 3) throw classlib::Exception("cannot decide");
    accept = id % 2 == 1;
  });
  t->SetFilteredValue(true);
  // The record whose handler failed is hidden, not shown.
  EXPECT_EQ(Ids(*t), (std::vector<std::int32_t>{1, 5, 7, 9, 11}));
  EXPECT_GT(reported, 0);
  // Both filters together: text first, then the event.
  t->SetFilter("Id > 6");
  EXPECT_EQ(Ids(*t), (std::vector<std::int32_t>{7, 9, 11}));
  t->SetOnFilterRecordValue(nullptr);
  EXPECT_EQ(Ids(*t), (std::vector<std::int32_t>{7, 8, 9, 10, 11, 12}));
}

TEST_F(FilterLocateTest, FindHonoursFiltersForOneSearchAndSetFilteredMovesFirst) {
  auto t = OpenTable();
  t->SetFilter("Id > 8");
  ASSERT_FALSE(t->Filtered());
  EXPECT_TRUE(t->FindFirst());
  EXPECT_EQ(t->FieldByName("Id")->AsInteger(), 9);
  EXPECT_TRUE(t->FindNext());
  EXPECT_EQ(t->FieldByName("Id")->AsInteger(), 10);
  EXPECT_TRUE(t->FindLast());
  EXPECT_EQ(t->FieldByName("Id")->AsInteger(), 12);
  EXPECT_FALSE(t->FindNext());
  // Outside the search the filter is not applied.
  EXPECT_EQ(Ids(*t).size(), 12u);
  t->MoveBy(4);
  t->SetFilteredValue(false);  // unchanged: still goes to the first record
  EXPECT_EQ(t->FieldByName("Id")->AsInteger(), 1);
}

TEST_F(FilterLocateTest, LocateAndLookupByFilterSearch) {
  using classlib::loCaseInsensitive;
  using classlib::loPartialKey;
  struct Case {
    const char* fields;
    std::vector<Variant> values;
    std::uint8_t options;
    std::int32_t found;
  };
  const Case cases[] = {
      {"Small", {Variant::FromInt(-4)}, 0, 4},                             // no index on the field
      {"Name", {Variant::FromString("ROW 3")}, loCaseInsensitive, 3},       // the index is case-sensitive
      {"Name", {Variant::FromString("row 1*")}, loCaseInsensitive | loPartialKey, 1},
      {"Name", {Variant::FromString("ROW 3")}, 0, 0},
      {"Name", {Variant::Null()}, 0, 6},                                   // a Null value finds a blank
      {"Big", {Variant::FromInt(4000000007LL)}, 0, 7},                     // 32-bit unsigned
      {"Big", {Variant::FromInt(7)}, 0, 0},
      {"Huge", {Variant::FromInt((std::int64_t{1} << 40) + 11)}, 0, 11},  // 64-bit
      {"Var", {Variant::FromString(std::string("\x09\x08\x07\x06\x0A", 5))}, 0, 10},  // variable bytes
      {"Small;Flag", {Variant::FromInt(-9), Variant::FromBool(true)}, 0, 9},
      {"Small;Flag", {Variant::FromInt(-9), Variant::FromBool(false)}, 0, 0},
      {"Ratio", {Variant::FromDouble(2.5)}, 0, 10},
      {"Born", {Variant::FromDate(730002 - classlib::kDateDelta)}, 0, 2},
  };
  auto t = OpenTable();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fields) + " = " + c.values[0].ToString());
    t->First();
    t->Next();
    EXPECT_EQ(t->LocateValues(c.fields, c.values, c.options), c.found != 0);
    EXPECT_EQ(t->FieldByName("Id")->AsInteger(), c.found != 0 ? c.found : 2);
    EXPECT_EQ(t->Handle()->FilterCount(), 0u);  // the locate filter is gone
    if (c.options == 0) {
      const std::vector<Variant> r = t->LookupValues(c.fields, c.values, "Id;Name");
      ASSERT_EQ(r.size(), c.found != 0 ? 2u : 0u);
      if (c.found != 0) {
        EXPECT_EQ(r[0].AsInt(), c.found);
      }
      EXPECT_EQ(t->Handle()->FilterCount(), 0u);
    }
  }
  // A value the field cannot take is refused before any filter is made.
  EXPECT_THROW(t->Locate("Big", Variant::FromInt(-1), 0), classlib::EDatabaseError);
  EXPECT_EQ(RaisedMessage([&] { t->Locate("Nope", Variant::FromInt(1), 0); }), "Field 'Nope' not found");
  EXPECT_EQ(t->Handle()->FilterCount(), 0u);
}

}  // namespace
}  // namespace korvax::components::testing
