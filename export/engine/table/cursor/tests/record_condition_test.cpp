// Compiled filter conditions against the general evaluator: over a table of
// every stored type with NULLs, in three languages, each condition must give
// the general evaluator's answer on every record, and the shapes the
// compiled form takes must compile.  Also: filters answered per record while
// a filter is re-set on the cursor, and a condition typed on one layout
// evaluated on another.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cursor_filter_test_support.h"
#include "cursor_test_support.h"
#include "engine/library/date_routines.h"
#include "engine/library/expression_eval.h"
#include "engine/library/number_routines.h"
#include "engine/library/record_condition.h"

namespace korvax::testing {
namespace {

// Fields: 1 Id integer, 2 S small integer, 3 W word, 4 L large integer,
// 5 F float, 6 M BCD (scale 2), 7 D date, 8 T time, 9 TS timestamp,
// 10 Name string 8, 11 Other string 8, 12 B boolean, 13 Y bytes 4,
// 14 K integer, 15 Seq auto-increment.  No index: every filter is answered
// record by record.
TTableDefinition TypesDefinition(std::uint16_t language, bool wideLayout) {
  TTableDefinition def;
  def.Header.LanguageId = language;
  TFieldDefinition m = MakeField(6, "M", ftBCD);
  m.Scale = 2;
  def.Fields = {MakeField(1, "Id", ftInteger),   MakeField(2, "S", ftSmallInt),
                MakeField(3, "W", ftWord),       MakeField(4, "L", ftLargeInt),
                MakeField(5, "F", ftFloat),      m,
                MakeField(7, "D", ftDate),       MakeField(8, "T", ftTime),
                MakeField(9, "TS", ftTimeStamp), MakeField(10, "Name", ftString, 8),
                MakeField(11, "Other", ftString, 8), MakeField(12, "B", ftBoolean),
                MakeField(13, "Y", ftBytes, 4),  MakeField(14, "K", ftInteger),
                MakeField(15, "Seq", ftInteger, 0, fstAutoInc)};
  if (wideLayout) {
    // The same names and numbers laid out otherwise: K a large integer,
    // Name a longer text, S a float.
    def.Fields[13] = MakeField(14, "K", ftLargeInt);
    def.Fields[9] = MakeField(10, "Name", ftString, 20);
    def.Fields[1] = MakeField(2, "S", ftFloat);
  }
  LayoutRecord(def.Fields.data(), static_cast<int>(def.Fields.size()), "T", "Db");
  def.Indexes.push_back(ZeroIndexDescriptor());
  return def;
}

std::vector<std::string> Names(std::uint16_t language) {
  if (language == 2052) return {"\xD6\xD0", "\xD6\xD0\xCE\xC4", "\xC8\xCB", "a\xB4\xF3", "b", "ab", "AB"};
  return {"a", "ab", "abc", "b", "B", "Ab", "ab ", "zz", "abcdefgh", "a b", "%", "_x"};
}

class RecordConditionTest : public MixedTableTest {
 protected:
  // Random rows, about one value in six NULL, drawn from small sets so that
  // equal values and field pairs meet.
  void MakeTypesTable(const std::string& name, std::uint16_t language, bool wideLayout, int rows,
                      std::mt19937& rng) {
    const TTableDefinition def = TypesDefinition(language, wideLayout);
    TDataTable* t = nullptr;
    ASSERT_EQ(dir->CreateTable(name, t, false, false, def), 0);
    t->FlushChanges(false, true, true, true, false);
    ASSERT_EQ(dir->CloseTable(t, false, false, false), 0);
    auto c = OpenCursor(name);
    const std::vector<std::string> names = Names(language);
    std::vector<std::uint8_t> b(c->RecordBufferSize());
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const auto some = [&] { return pick(6) != 0; };
    for (int i = 1; i <= rows; ++i) {
      c->InitRecord(b.data());
      const auto put = [&](std::uint16_t no, const void* v) { c->PutField(no, b.data(), v, false, false); };
      const std::int32_t id = i;
      put(1, &id);
      if (some()) {
        if (wideLayout) {
          const double v[] = {-2, 0, 1.5, 3, 32767};
          put(2, &v[pick(5)]);
        } else {
          const std::int16_t v[] = {-32768, -2, 0, 1, 3, 32767};
          put(2, &v[pick(6)]);
        }
      }
      if (some()) {
        const std::uint16_t v[] = {0, 1, 3, 65535};
        put(3, &v[pick(4)]);
      }
      if (some()) {
        const std::int64_t v[] = {-3, 0, 1, 3, 1099511627776LL, -9223372036854775807LL - 1};
        put(4, &v[pick(6)]);
      }
      if (some()) {
        const double v[] = {-1.5, 0, 0.5, 1, 3, 2.25, 1e300};
        put(5, &v[pick(7)]);
      }
      if (some()) {
        TBcd v{};
        const Currency money[] = {-15000, 0, 10000, 15000, 30000, 12345600};
        CurrencyToBCD(2, v, money[pick(6)]);
        put(6, &v);
      }
      const std::int32_t day = 737000 + pick(4);
      if (some()) put(7, &day);
      if (some()) {
        const std::int32_t v[] = {0, 3600000, 45296000, 86399999};
        put(8, &v[pick(4)]);
      }
      if (some()) {
        const double v = static_cast<double>(737000 + pick(4)) * kMillisecondsPerDay + (pick(2) ? 0 : 43200000);
        put(9, &v);
      }
      if (some()) put(10, names[static_cast<std::size_t>(pick(static_cast<int>(names.size())))].c_str());
      if (some()) put(11, names[static_cast<std::size_t>(pick(static_cast<int>(names.size())))].c_str());
      if (some()) {
        const std::int16_t v = static_cast<std::int16_t>(pick(2));
        put(12, &v);
      }
      if (some()) {
        const std::uint8_t v[3][4] = {{0, 0, 0, 0}, {1, 2, 0, 0}, {1, 2, 3, 4}};
        put(13, v[pick(3)]);
      }
      if (some()) {
        if (wideLayout) {
          const std::int64_t v = pick(8) - 2 + (pick(4) == 0 ? 4294967296LL : 0);
          put(14, &v);
        } else {
          const std::int32_t v = pick(8) - 2;
          put(14, &v);
        }
      }
      c->AppendRecord(b.data(), false);
    }
    c->Close();
  }

  // Every record image of the cursor, in record order.
  static std::vector<std::vector<std::uint8_t>> Records(TDataCursor& c) {
    std::vector<std::vector<std::uint8_t>> all;
    std::vector<std::uint8_t> b(c.RecordBufferSize());
    c.First();
    while (c.GetNextRecord(b.data()) == 0) all.push_back(b);
    return all;
  }

  static bool General(TDataCursor& c, const TExpToken* tree, const std::vector<std::uint8_t>& record) {
    TExpToken* r = EvaluateExpression(tree, record.data(), &c, &TDataCursor::GetFilterColumnValue,
                                      LanguageId{c.LocaleId()}, SortId{c.SortOrderId()});
    bool v = false;
    if (r && !r->IsNull && r->DataSize() >= 2 && r->Value()) {
      std::int16_t x = 0;
      std::memcpy(&x, r->Value(), 2);
      v = x != 0;
    }
    FreeExpToken(r);
    return v;
  }

  // The compiled form of tree on cursor c gives the general evaluator's
  // answer on every record; returns whether it compiled.
  static bool SameAnswers(TDataCursor& c, const TExpToken* tree, const std::vector<std::vector<std::uint8_t>>& records,
                          const std::string& what) {
    TRecordCondition compiled;
    if (!c.CompileFilterCondition(tree, compiled)) return false;
    int differ = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const bool quick = compiled.Evaluate(records[i].data());
      const bool general = General(c, tree, records[i]);
      if (quick != general && ++differ <= 3)
        ADD_FAILURE() << what << ": record " << (i + 1) << " compiled " << quick << ", general " << general;
    }
    return true;
  }
};

struct Case {
  const char* text;
  bool compiles;
};

// Conditions over every type: constants of the field's own type and of
// others, field pairs, NULL tests, texts with trailing blanks, case and
// longer than the field, prefixes, LIKE, IN and BETWEEN.
const Case kCases[] = {
    {"Id = 5", true},
    {"K <> 0", true},
    {"K > 2", true},
    {"K < -1", true},
    {"K >= 3", true},
    {"K <= 0", true},
    {"S > 0", true},
    {"S = -32768", true},
    {"S < 40000", true},
    {"W >= 3", true},
    {"W = 65535", true},
    {"W > -1", true},
    {"L > 1000000", true},
    {"L <= 0", true},
    {"L = 3", true},
    {"F > 0.75", true},
    {"F = 1", true},
    {"F < 2", true},
    {"F >= 1e300", true},
    {"K < 1.5", true},
    {"S >= 0.5", true},
    {"M > 100", true},
    {"M = 150", true},
    {"M < 1.5", true},
    {"M >= -150.5", true},
    {"M <> 0", true},
    {"D = '2018-11-02'", true},
    {"D > '2018-11-01'", true},
    {"D <= '2018-11-03'", true},
    {"T > '01:00:00'", true},
    {"T = '12:34:56'", true},
    {"TS >= '2018-11-02 12:00:00'", true},
    {"TS = '2018-11-02'", true},
    {"TS < '2018-11-03'", true},
    {"Name = 'ab'", true},
    {"Name = 'ab '", true},
    {"Name <> 'a'", true},
    {"Name > 'ab'", true},
    {"Name < 'B'", true},
    {"Name >= 'abcdefghij'", true},
    {"Name <= ''", true},
    {"Name = 'Ab'", true},
    {"Name = 'ab*'", true},
    {"Name <> 'a*'", true},
    {"Name LIKE 'a%'", true},
    {"Name LIKE 'a_'", true},
    {"Name LIKE '%b%'", true},
    {"Name NOT LIKE '_'", true},
    {"Name LIKE '\\%'", true},
    {"Name IN ('a', 'zz', 'abcdefgh')", true},
    {"Name NOT IN ('b', 'B')", true},
    {"Name BETWEEN 'a' AND 'b'", true},
    {"K IN (1, 3, 5)", true},
    {"K NOT IN (0, -2)", true},
    {"K BETWEEN 0 AND 3", true},
    {"K NOT BETWEEN -1 AND 1", true},
    {"F BETWEEN 0 AND 2.5", true},
    {"D BETWEEN '2018-11-01' AND '2018-11-02'", true},
    {"M IN (0, 1, 1.5)", true},
    {"K IS NULL", true},
    {"Name IS NOT NULL", true},
    {"M IS NULL", true},
    {"Y IS NOT NULL", true},
    {"B = TRUE", true},
    {"B = FALSE", true},
    {"B <> TRUE", true},
    {"K = S", true},
    {"K < S", true},
    {"S <= W", true},
    {"L > K", true},
    {"F > K", true},
    {"F = S", true},
    {"M > K", true},
    {"Name = Other", true},
    {"Name < Other", true},
    {"Other >= Name", true},
    {"D < TS", true},
    {"D = D", true},
    {"Seq > 10", true},
    {"Seq = Id", true},
    {"Seq IN (1, 2, 40)", true},
    {"K > 2 AND Name = 'ab'", true},
    {"K > 2 OR Name = 'ab'", true},
    {"NOT (K > 2)", true},
    {"NOT (K IS NULL) AND (F < 1 OR M > 100)", true},
    {"(S = 1 OR W = 1) AND NOT (L = 0 OR D IS NULL)", true},
    {"K = 1 OR K = 2 OR K = 3 OR Name LIKE 'a%'", true},
    {"UPPER(Name) = 'AB'", false},
    {"K + 1 > 3", false},
    {"K > 2 AND UPPER(Name) = 'AB'", false},
};

TEST_F(RecordConditionTest, CompiledConditionsAnswerAsTheGeneralEvaluator) {
  std::mt19937 rng(20261216);
  const std::uint16_t languages[] = {0, 1033, 2052};
  for (std::uint16_t language : languages) {
    const std::string name = "Types" + std::to_string(language);
    MakeTypesTable(name, language, false, 240, rng);
    auto c = OpenCursor(name);
    const auto records = Records(*c);
    ASSERT_EQ(records.size(), 240u);
    std::vector<std::string> texts;
    for (const Case& k : kCases) texts.push_back(k.text);
    for (const std::string& n : Names(language)) {
      texts.push_back("Name = '" + n + "'");
      texts.push_back("Name >= '" + n + "'");
      texts.push_back("Other < '" + n + "'");
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::string what = texts[i] + " (language " + std::to_string(language) + ")";
      SCOPED_TRACE(what);
      TFilter* f = nullptr;
      ASSERT_NO_THROW(f = c->AddFilter(nullptr, texts[i].c_str(), false, false, false, false, false, nullptr,
                                       true, nullptr));
      const bool compiled = SameAnswers(*c, f->Expression, records, what);
      if (i < std::size(kCases)) {
        EXPECT_EQ(compiled, kCases[i].compiles);
      }
      c->DropFilter(f);
    }
    // The same with the case-insensitive comparison of texts.
    for (const char* text : {"Name = 'AB'", "Name <> 'a'", "Name = 'aB*'", "Other = 'b' OR Name = 'zZ'"}) {
      TFilter* f = c->AddFilter(nullptr, text, false, true, false, false, false, nullptr, true, nullptr);
      EXPECT_TRUE(SameAnswers(*c, f->Expression, records, std::string(text) + " without case"));
      c->DropFilter(f);
    }
    // Random nests of the cases that compile.
    std::vector<const char*> atoms;
    for (const Case& k : kCases)
      if (k.compiles) atoms.push_back(k.text);
    for (int i = 0; i < 150; ++i) {
      const auto atom = [&] { return std::string("(") + atoms[rng() % atoms.size()] + ")"; };
      std::string text = atom();
      for (int parts = static_cast<int>(rng() % 4); parts > 0; --parts) {
        const char* join[] = {" AND ", " OR ", " AND NOT "};
        text = (rng() % 2 ? "(" + text + ")" : text) + join[rng() % 3] + atom();
      }
      TFilter* f = c->AddFilter(nullptr, text.c_str(), false, false, false, false, false, nullptr, true, nullptr);
      EXPECT_TRUE(SameAnswers(*c, f->Expression, records, text));
      c->DropFilter(f);
    }
  }
}

// The records a filter shows, against a model of the rows, while the filter
// is answered, re-set with another condition and answered again.
TEST_F(RecordConditionTest, FiltersReSetOnACursorShowTheirRecords) {
  std::mt19937 rng(7);
  MakeTypesTable("Reset", 0, false, 300, rng);
  auto c = OpenCursor("Reset");
  const auto records = Records(*c);
  const auto expect = [&](const char* text, TFilter* f) {
    std::vector<std::int32_t> want;
    for (const auto& r : records) {
      if (!General(*c, f->Expression, r)) continue;
      std::int32_t id = 0;
      std::memcpy(&id, r.data() + c->Table()->DataFile().FieldDefs()[0].Offset + 1, 4);
      want.push_back(id);
    }
    EXPECT_FALSE(want.empty()) << text;
    EXPECT_LT(want.size(), records.size()) << text;
    EXPECT_EQ(VisibleIds(*c), want) << text;
  };
  TFilter* f = c->AddFilter(nullptr, "K > 2 OR Name = 'ab'", false, false, false, false, false, nullptr, true,
                            nullptr);
  c->ActivateFilter(f);
  expect("K > 2 OR Name = 'ab'", f);
  // Another condition on the same filter, from a second cursor's parse.
  auto other = OpenCursor("Reset");
  TFilter* g = other->AddFilter(nullptr, "F < 1 AND NOT (D IS NULL)", false, false, false, false, false, nullptr,
                                true, nullptr);
  c->SetFilterExpression(CopyExpression(g->Expression), f);
  c->DeactivateFilter(f);
  c->ActivateFilter(f);
  expect("F < 1 AND NOT (D IS NULL)", f);
  // A second filter narrows the first.
  TFilter* h = c->AddFilter(nullptr, "S >= 0", false, false, false, false, false, nullptr, true, nullptr);
  c->ActivateFilter(h);
  std::vector<std::int32_t> both;
  for (const auto& r : records) {
    if (!General(*c, f->Expression, r) || !General(*c, h->Expression, r)) continue;
    std::int32_t id = 0;
    std::memcpy(&id, r.data() + c->Table()->DataFile().FieldDefs()[0].Offset + 1, 4);
    both.push_back(id);
  }
  EXPECT_EQ(VisibleIds(*c), both);
}

// A condition typed while the fields had one layout, evaluated on records
// of another (types, sizes and offsets changed under the same numbers):
// the compiled form reads the fields as the records now hold them, as the
// general evaluator does.
TEST_F(RecordConditionTest, ConditionsTypedOnAnotherLayout) {
  std::mt19937 rng(11);
  MakeTypesTable("Old", 0, false, 10, rng);
  MakeTypesTable("New", 0, true, 200, rng);
  auto typedOn = OpenCursor("Old");
  auto c = OpenCursor("New");
  const auto records = Records(*c);
  for (const char* text : {"K > 2", "K = S", "Name = 'abcdefgh'", "Name >= 'ab' AND S < 2", "S IN (0, 3)",
                           "NOT (K IS NULL) OR Name LIKE 'a%'", "F > S"}) {
    TFilter* f = typedOn->AddFilter(nullptr, text, false, false, false, false, false, nullptr, true, nullptr);
    EXPECT_TRUE(SameAnswers(*c, f->Expression, records, std::string(text) + " on the new layout")) << text;
    typedOn->DropFilter(f);
  }
}

}  // namespace
}  // namespace korvax::testing
