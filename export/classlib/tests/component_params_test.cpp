// Components (ownership, names, notifications), definitions and parameters.
#include <gtest/gtest.h>

#include <cstring>

#include "classlib/component.h"
#include "classlib/db_errors.h"
#include "classlib/field_values.h"
#include "classlib/fields.h"
#include "classlib/params.h"

namespace classlib {
namespace {

// Logs its own destruction and each notification it receives into the caller's vector, which must
// outlive it. The tests compare the whole log, so the order of events is checked as well as their
// content.
class Recorder : public TComponent {
 public:
  Recorder(TComponent* owner, std::vector<std::string>* log, const char* name)
      : TComponent(owner), log_(log) {
    // The name comes before the announcement so that the others log "A" rather than "?".
    SetName(name);
    AnnounceInsertion();
  }
  ~Recorder() override { log_->push_back("free " + Name()); }

 protected:
  void Notification(TComponent* c, TOperation op) override {
    TComponent::Notification(c, op);
    log_->push_back(Name() + (op == opInsert ? " saw insert of " : " saw removal of ") +
                    (c->Name().empty() ? "?" : c->Name()));
  }

 private:
  std::vector<std::string>* log_;
};

TEST(ComponentTest, OwnersFreeTheirComponentsLastFirstAndTellTheFamily) {
  std::vector<std::string> log;
  auto* form = new Recorder(nullptr, &log, "Form");
  // The raw allocations are not leaked: the form owns both and frees them when it is deleted.
  new Recorder(form, &log, "A");
  new Recorder(form, &log, "B");
  EXPECT_EQ(form->ComponentCount(), 2);
  EXPECT_EQ(form->FindComponent("b")->Name(), "B");
  // The owner hears of each insertion before the siblings do, and a newcomer is not told of its
  // own arrival.
  EXPECT_EQ(log, (std::vector<std::string>{"Form saw insert of A", "Form saw insert of B",
                                           "A saw insert of B"}));
  log.clear();
  delete form;
  // The owner's own part is gone by then (its destructor ran first), so
  // only the remaining components hear of each removal.
  EXPECT_EQ(log, (std::vector<std::string>{"free Form", "free B", "A saw removal of B", "free A"}));
}

TEST(ComponentTest, FreeNotificationReachesPartnersOutsideTheFamily) {
  std::vector<std::string> log;
  auto* a = new Recorder(nullptr, &log, "A");
  auto* b = new Recorder(nullptr, &log, "B");
  // Neither component owns the other, so this call is the only reason a hears of the end of b.
  a->FreeNotification(b);
  delete b;
  EXPECT_EQ(log, (std::vector<std::string>{"free B", "A saw removal of B"}));
  log.clear();
  delete a;  // b is gone: nobody is told
  EXPECT_EQ(log, (std::vector<std::string>{"free A"}));
}

TEST(ComponentTest, BitsHandOutTheLowestFreeNumber) {
  TBits bits;
  EXPECT_EQ(bits.OpenBit(), 0);
  bits.Set(0, true);
  bits.Set(1, true);
  bits.Set(3, true);
  // Bits 0, 1 and 3 are taken, so 2 is the lowest gap; clearing bit 0 then makes 0 the answer.
  EXPECT_EQ(bits.OpenBit(), 2);
  bits.Set(0, false);
  EXPECT_EQ(bits.OpenBit(), 0);
  // Asking far past the highest bit set reads as false instead of failing.
  EXPECT_FALSE(bits.Get(100));
}

TEST(IndexDefsTest, IndexesAreFoundForFieldLists) {
  TIndexDefs defs(nullptr);
  defs.Add("", "Id", ixPrimary | ixUnique);
  defs.Add("ByName", "Last;First", 0);
  defs.Add("ByNameCI", "Last;First", ixCaseInsensitive);
  // The primary index has an empty name, so an empty result here means it was found; a miss
  // throws, as the try block below shows.
  EXPECT_EQ(defs.FindIndexForFields("id").Name, "");
  // A leading part of the index's field list is enough, and the first fitting definition wins.
  // "First" alone fits nothing because it is not the leading field.
  EXPECT_EQ(defs.FindIndexForFields("Last").Name, "ByName");
  // Passing true skips ByName, which covers the same fields but lacks ixCaseInsensitive.
  EXPECT_EQ(defs.GetIndexForFields("Last;First", true)->Name, "ByNameCI");
  EXPECT_EQ(defs.GetIndexForFields("First", false), nullptr);
  try {
    defs.FindIndexForFields("First");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "No index for fields 'First'");
  }
  EXPECT_EQ(defs.Find("byname").Fields, "Last;First");
}

TEST(ParamsTest, ParseSqlReplacesReferencesOutsideQuotes) {
  struct Case {
    const char* sql;
    const char* text;
    std::vector<std::string> names;
  };
  // The cases cover plain names including one that ends the text, a quoted name beside quoted text
  // that must stay, the double colon, and a doubled quote inside a string.
  const std::vector<Case> cases = {
      {"select * from t where a = :a and b = :B1", "select * from t where a = ? and b = ?", {"a", "B1"}},
      {"select ':x', \":y\" from t where c = :\"long name\"", "select ':x', \":y\" from t where c = ?",
       {"long name"}},
      {"select a::int from t", "select a::int from t", {}},
      {"select 'it''s :no' from t where d = :d", "select 'it''s :no' from t where d = ?", {"d"}},
  };
  for (const Case& c : cases) {
    TParams params;
    EXPECT_EQ(params.ParseSQL(c.sql, true), c.text);
    ASSERT_EQ(params.Count(), static_cast<int>(c.names.size())) << c.sql;
    for (int i = 0; i < params.Count(); ++i) EXPECT_EQ(params[i].Name(), c.names[static_cast<std::size_t>(i)]);
    // Without create the text must come out the same while the list stays empty.
    TParams none;
    EXPECT_EQ(none.ParseSQL(c.sql, false), c.text);
    EXPECT_EQ(none.Count(), 0);
  }
}

TEST(ParamsTest, ValuesHaveTheNativeFormAndSize) {
  TParams params;
  params.CreateParam(ftUnknown, "s");
  params.CreateParam(ftUnknown, "i");
  params.CreateParam(ftUnknown, "d");
  // "S" finds the parameter created as "s", since lookup ignores case.
  params.ParamByName("S").SetAsString("abc");
  params.ParamByName("i").SetAsInteger(-5);
  params.ParamByName("d").SetAsDate(1.0);  // 1899-12-31
  // Three characters plus the terminator make 4, exactly the size of the buffer below.
  EXPECT_EQ(params[0].GetDataSize(), 4);
  EXPECT_EQ(params[1].GetDataSize(), 4);
  char text[4];
  params[0].GetData(text);
  EXPECT_STREQ(text, "abc");
  std::int32_t i = 0;
  params[1].GetData(&i);
  EXPECT_EQ(i, -5);
  // The native date is a 32-bit day count offset by kDateDelta, so the value 1.0 becomes
  // kDateDelta + 1.
  std::int32_t day = 0;
  params[2].GetData(&day);
  EXPECT_EQ(day, kDateDelta + 1);
  EXPECT_TRUE(params[0].Bound());
  try {
    params.ParamByName("x");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Parameter 'x' not found");
  }
}

TEST(ParamsTest, AssignValuesKeepsValuesOfParametersOfTheSameName) {
  TParams old;
  old.CreateParam(ftUnknown, "a").SetAsInteger(1);
  old.CreateParam(ftUnknown, "b").SetAsString("x");
  TParams fresh;
  // ":B" takes the value of the old "b" and its type too, ":c" has no partner and stays null, and
  // the old "a" is dropped.
  fresh.ParseSQL("select * from t where b = :B and c = :c", true);
  fresh.AssignValues(old);
  EXPECT_EQ(fresh.ParamByName("b").AsString(), "x");
  EXPECT_EQ(fresh.ParamByName("b").DataType(), ftString);
  EXPECT_TRUE(fresh.ParamByName("c").IsNull());
  // Both lists hold two entries, so it is the entries themselves that differ, starting with the
  // names "B" and "a".
  EXPECT_FALSE(fresh.IsEqual(old));
  TParams copy(fresh);
  EXPECT_TRUE(copy.IsEqual(fresh));
}

TEST(FieldValuesTest, BcdKeepsMoneyValues) {
  // The integers are amounts times 10000, so 1 means 0.0001 and four decimals are enough to bring
  // each one back unchanged.
  for (std::int64_t v : {0LL, 1LL, -1LL, 123456789LL, -98765432101234LL}) {
    TBcd bcd;
    CurrencyToBcd(v, 4, bcd);
    EXPECT_EQ(BcdToCurrency(bcd), v);
  }
  TBcd bcd;
  CurrencyToBcd(15000, 0, bcd);  // 1.5 rounds to 2
  EXPECT_EQ(BcdToCurrency(bcd), 20000);
  std::memset(&bcd, 0, sizeof bcd);
  EXPECT_EQ(BcdToCurrency(bcd), 0);  // precision 0: the value 0
  // The precision was zeroed above; it has to be raised so that the bad nibble counts as one of
  // the number's digits.
  bcd.Precision = 32;
  bcd.Fraction[0] = 0xA0;  // a nibble above 9
  EXPECT_THROW(BcdToCurrency(bcd), EDatabaseError);
}

}  // namespace
}  // namespace classlib
