// Key range scans, key stepping and cursor filters: key ranges against an
// in-memory model, the index-answered path of filters against per-record
// evaluation of the same expressions over random tables, filter
// management, and damaged indexes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "cursor_filter_test_support.h"
#include "engine/errors/korvax_engine_error.h"
#include "engine/library/date_routines.h"
#include "engine/library/expression_eval.h"
#include "engine/library/key_encodings.h"
#include "engine/library/locale_routines.h"
#include "engine/table/cursor/key_range_scan.h"

namespace korvax::testing {
namespace {

std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EKORVAXEngineError& e) {
    return e.what();
  }
  return {};
}

// ---- Key stepping ----------------------------------------------------------------------

class KeySteppingTest : public CursorTest {};

TEST_F(KeySteppingTest, BytesCarryAndBorrowWithoutALanguage) {
  MakeCursorTable("Step", {{"a", 1}});
  auto c = OpenCursor("Step", false);
  struct Case {
    bool up;
    std::vector<std::uint8_t> in, out;
    bool stepped;
  } cases[] = {
      {true, {0x00, 0x41, 0xFF}, {0x00, 0x42, 0x00}, true},
      {true, {0x00, 0x41, 0x10}, {0x00, 0x41, 0x11}, true},
      {true, {0xFF, 0xFF}, {0xFF, 0xFF}, false},
      {true, {0x00, 0xFF, 0xFF}, {0x01, 0x00, 0x00}, true},
      {false, {0x01, 0x00, 0x00}, {0x00, 0xFF, 0xFF}, true},
      {false, {0x01, 0x05, 0x00}, {0x01, 0x04, 0xFF}, true},
      {false, {0x00, 0x00}, {0x00, 0x00}, false},
  };
  for (const Case& t : cases) {
    std::vector<std::uint8_t> key = t.in;
    key.resize(kKeyBufferSize, 0);
    const bool stepped = t.up ? c->IncrementKey(key.data(), static_cast<std::uint16_t>(t.in.size()))
                              : c->DecrementKey(key.data(), static_cast<std::uint16_t>(t.in.size()));
    EXPECT_EQ(std::vector<std::uint8_t>(key.begin(), key.begin() + static_cast<long>(t.in.size())), t.out);
    EXPECT_EQ(stepped, t.stepped);
  }
}

}  // namespace

class CharStepTest : public MixedTableTest {};

TEST_F(CharStepTest, NextAndPriorSkipEqualCharacters) {
  for (std::uint16_t language : {1033, 2052}) {
    MixedVariant v;
    v.Language = language;
    const std::string name = "Lang" + std::to_string(language);
    MakeMixedTable(name, v, {}, {});
    auto c = OpenCursor(name);
    for (int i = 1; i < 255; ++i) {
      const auto ch = static_cast<std::uint8_t>(i);
      if (!c->IsHighestChar(ch)) {
        const std::uint8_t next = c->NextChar(ch);
        EXPECT_GT(CompareCharsLocale(language, 0, next, ch), 0) << language << " " << i;
      }
      if (!c->IsLowestChar(ch)) {
        const std::uint8_t prior = c->PriorChar(ch);
        EXPECT_LT(CompareCharsLocale(language, 0, prior, ch), 0) << language << " " << i;
      }
    }
    // A text key steps to a key after (before) it in the index order.
    c->SetIndexName("ByName");
    std::vector<std::uint8_t> key(kKeyBufferSize, 0), next(kKeyBufferSize, 0);
    key[0] = 1;
    std::memcpy(key.data() + 1, "abcdefgh", 8);
    next = key;
    ASSERT_TRUE(c->IncrementKey(next.data(), 9));
    EXPECT_GT(c->CompareKeys(next.data(), key.data(), 10), 0);
    next = key;
    ASSERT_TRUE(c->DecrementKey(next.data(), 9));
    EXPECT_LT(c->CompareKeys(next.data(), key.data(), 10), 0);
  }
}

namespace {

// ---- Key ranges against a model --------------------------------------------------------------

class KeyRangeTest : public MixedTableTest {};

TEST_F(KeyRangeTest, EveryBoundaryCaseMatchesTheModel) {
  std::mt19937 rng(7);
  std::vector<MixedRow> rows = RandomMixedRows(rng, 700, 0);
  rows[3].Num = INT32_MAX;
  rows[4].Num = INT32_MIN;
  const std::vector<std::int32_t> deleted = {2, 9, 50, 51, 52, 300, 699};
  for (const bool descendingIndex : {false, true}) {
    MixedVariant v;
    v.DescendingNum = descendingIndex;
    const std::string name = descendingIndex ? "RangeD" : "RangeA";
    MakeMixedTable(name, v, rows, deleted);
    auto c = OpenCursor(name);
    c->SetIndexName("ByNum");
    const TTableDefinition def = MixedDefinition(v);
    const std::set<std::int32_t> gone(deleted.begin(), deleted.end());
    const auto model = [&](std::uint8_t code, std::optional<std::int32_t> k, std::int32_t k2) {
      std::set<std::int32_t> out;
      for (const MixedRow& r : rows) {
        if (gone.count(r.Id)) continue;
        bool in = false;
        if (code == skNullKeys) in = !r.Num;
        else if (code == skNotNullKeys) in = r.Num.has_value();
        else if (r.Num) {
          const std::int64_t x = *r.Num, y = *k;
          switch (code) {
            case ecEqual: case ecNotEqual: in = x == y; break;
            case ecGreater: in = x > y; break;
            case ecLess: in = x < y; break;
            case ecGreaterEqual: in = x >= y; break;
            case ecLessEqual: in = x <= y; break;
            case ecBetween: case ecNotBetween: in = x >= y && x <= k2; break;
          }
        }
        if (in) out.insert(r.Id);
      }
      return out;
    };
    const std::vector<std::optional<std::int32_t>> constants = {
        std::nullopt, -5, 0, 7, 20, 21, -6, INT32_MAX, INT32_MIN, INT32_MAX - 1, INT32_MIN + 1};
    const std::uint8_t codes[] = {skNullKeys, skNotNullKeys, ecEqual, ecNotEqual, ecGreater,
                                  ecLess, ecGreaterEqual, ecLessEqual, ecBetween};
    TRecordsBitmap bitmap;
    for (std::uint8_t code : codes) {
      for (const auto& k : constants) {
        if ((code == skNullKeys || code == skNotNullKeys) != !k.has_value()) continue;
        std::vector<std::uint8_t> low(kKeyBufferSize, 0), high(kKeyBufferSize, 0);
        const std::int32_t upper = k ? (*k > INT32_MAX - 10 ? INT32_MAX : *k + 10) : 0;
        if (k) FieldValueToKey(def.Fields[1], reinterpret_cast<const std::uint8_t*>(&*k), low.data(),
                               false, false, 0, 0);
        if (code == ecBetween)
          FieldValueToKey(def.Fields[1], reinterpret_cast<const std::uint8_t*>(&upper), high.data(),
                          false, false, 0, 0);
        c->BuildScanKeys(code, ftInteger, high.data(), low.data(), descendingIndex, 0, 4);
        bitmap.SetRecordCount(static_cast<std::int32_t>(rows.size()));
        bool restart = true;
        c->ScanKeyRange(low.data(), high.data(), restart, bitmap);
        ASSERT_FALSE(restart);
        std::set<std::int32_t> got;
        for (std::int32_t r = 1; r <= bitmap.RecordCount(); ++r)
          if (bitmap.IsSet(r)) got.insert(r);  // Id == record number
        const std::set<std::int32_t> want = model(code, k, upper);
        EXPECT_EQ(got, want) << name << " code " << int(code) << " k " << (k ? *k : -999);
        const std::int32_t n = c->CountKeysInRange(low.data(), high.data(), restart);
        EXPECT_EQ(n, static_cast<std::int32_t>(want.size())) << name << " code " << int(code);
      }
    }
    // Bounds that cross: nothing, and a count of 0.
    std::vector<std::uint8_t> low(kKeyBufferSize, 0), high(kKeyBufferSize, 0);
    c->FillMaxKey(low.data());
    c->FillMinKey(high.data());
    if (descendingIndex) std::swap(low, high);
    bool restart = false;
    bitmap.SetAll();
    c->ScanKeyRange(low.data(), high.data(), restart, bitmap);
    EXPECT_EQ(bitmap.CountSet(), 0);
    EXPECT_EQ(c->CountKeysInRange(low.data(), high.data(), restart), 0);
    c->FillMinKey(low.data());
    c->FillMaxKey(high.data());
    if (descendingIndex) std::swap(low, high);
    EXPECT_EQ(c->CountKeysInRange(low.data(), high.data(), restart),
              static_cast<std::int32_t>(rows.size() - deleted.size()));
  }
}

TEST_F(KeyRangeTest, PartialTextKeysAndAnEmptyIndex) {
  std::mt19937 rng(11);
  std::vector<MixedRow> rows = RandomMixedRows(rng, 300, 0);
  MakeMixedTable("Part", {}, rows, {});
  MakeMixedTable("Empty", {}, {}, {});
  auto c = OpenCursor("Part");
  c->SetIndexName("ByName");
  const TTableDefinition def = MixedDefinition({});
  for (const std::string prefix : {"a", "ab", "b", "B", "zz", "q"}) {
    std::vector<std::uint8_t> low(kKeyBufferSize, 0), high(kKeyBufferSize, 0);
    char value[9] = {};
    std::memcpy(value, prefix.data(), prefix.size());
    FieldValueToKey(def.Fields[2], reinterpret_cast<const std::uint8_t*>(value), low.data(), false,
                    false, 0, 0);
    c->BuildScanKeys(ecEqual, ftString, high.data(), low.data(), false,
                     static_cast<std::uint16_t>(prefix.size()), 9);
    TRecordsBitmap bitmap;
    bitmap.SetRecordCount(300);
    bool restart = false;
    c->ScanKeyRange(low.data(), high.data(), restart, bitmap);
    std::int32_t want = 0;
    for (const MixedRow& r : rows)
      if (r.Name && r.Name->compare(0, prefix.size(), prefix) == 0) {
        ++want;
        EXPECT_TRUE(bitmap.IsSet(r.Id)) << prefix << " " << *r.Name;
      }
    EXPECT_EQ(bitmap.CountSet(), want) << prefix;
    EXPECT_EQ(c->CountKeysInRange(low.data(), high.data(), restart), want) << prefix;
  }
  auto e = OpenCursor("Empty");
  e->SetIndexName("ByNum");
  std::vector<std::uint8_t> low(kKeyBufferSize, 0), high(kKeyBufferSize, 0);
  e->FillMinKey(low.data());
  e->FillMaxKey(high.data());
  TRecordsBitmap bitmap;
  bitmap.SetRecordCount(10);
  bitmap.SetAll();
  bool restart = false;
  e->ScanKeyRange(low.data(), high.data(), restart, bitmap);
  EXPECT_EQ(bitmap.CountSet(), 0);
  EXPECT_EQ(e->CountKeysInRange(low.data(), high.data(), restart), 0);
}

// ---- Index answers against per-record evaluation ------------------------------------------------

// Random filter texts over the mixed table.
class ExpressionMaker {
 public:
  ExpressionMaker(std::mt19937& rng, std::uint16_t language) : rng_(rng), names_(MixedNames(language)) {}

  std::string Make(int depth) {
    if (depth <= 0 || Pick(100) < 40) return Atom();
    switch (Pick(4)) {
      case 0: return "(" + Make(depth - 1) + ") AND (" + Make(depth - 1) + ")";
      case 1: return "(" + Make(depth - 1) + ") OR (" + Make(depth - 1) + ")";
      case 2: return "NOT (" + Make(depth - 1) + ")";
      default: return Make(depth - 1) + " AND " + Atom();
    }
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  std::string Op() {
    static const char* ops[] = {"=", "<>", ">", "<", ">=", "<="};
    return ops[Pick(6)];
  }
  std::string Num() {
    static const char* extremes[] = {"2147483647", "-2147483648", "-6", "21"};
    if (Pick(10) == 0) return extremes[Pick(4)];
    return std::to_string(Pick(26) - 5);
  }
  // The first character (two bytes for a double-byte one).
  std::string FirstChar(std::string n = {}) {
    if (n.empty()) n = names_[static_cast<std::size_t>(Pick(static_cast<int>(names_.size())))];
    return n.substr(0, static_cast<unsigned char>(n[0]) >= 0x80 ? 2 : 1);
  }
  std::string Text() {
    const std::string& n = names_[static_cast<std::size_t>(Pick(static_cast<int>(names_.size())))];
    if (Pick(8) == 0) return "'" + FirstChar(n) + "'";
    if (Pick(12) == 0) return "'abcdefghij'";  // longer than the field
    return "'" + n + "'";
  }
  std::string Day() {
    int y = 0, m = 0, d = 0;
    DecodeDayNumber(737000 + Pick(40), y, m, d);
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "'%04d-%02d-%02d'", y, m, d);
    return buffer;
  }
  std::string Amt() {
    const int v = (Pick(2001) - 1000);
    return std::to_string(v) + (Pick(2) ? ".5" : "");
  }
  std::string Search() {
    static const char* extra[] = {"the", "and the", "a*", "ab*", "b*", "zz x"};
    if (Pick(3) == 0) return std::string("'") + extra[Pick(6)] + "'";
    return Text();
  }
  std::string Atom() {
    switch (Pick(19)) {
      case 17: return "TEXTSEARCH(" + Search() + " IN Name)";
      case 18: return "TEXTSEARCH(" + Search() + " IN Name) = " + (Pick(2) ? "TRUE" : "FALSE");
      case 0: return "Num " + Op() + " " + Num();
      case 1: return Num() + " " + Op() + " Num";
      case 2: return "Name " + Op() + " " + Text();
      case 3: return "Day " + Op() + " " + Day();
      case 4: return "Amt " + Op() + " " + Amt();
      case 5: return std::string("Flag = ") + (Pick(2) ? "TRUE" : "FALSE");
      case 6: return "Num IN (" + Num() + ", " + Num() + ", " + Num() + ")";
      case 7: return "Name IN (" + Text() + ", " + Text() + ")";
      case 8: return "Num BETWEEN " + Num() + " AND " + Num();
      case 9: return "Name LIKE '" + FirstChar() + "%'";
      case 10: return "Name LIKE 'a_'";
      case 11: return Pick(2) ? "Num IS NULL" : "Name IS NOT NULL";
      case 12: return "Num " + Op() + " NULL";
      case 13: return "UPPER(Name) = " + Text();
      case 14: return "Num NOT IN (" + Num() + ", " + Num() + ")";
      case 15: return "Num NOT BETWEEN " + Num() + " AND " + Num();
      default: return "Day BETWEEN " + Day() + " AND " + Day();
    }
  }

  std::mt19937& rng_;
  std::vector<std::string> names_;
};

class FilterDifferentialTest : public MixedTableTest {
 protected:
  // Tables Ci (a case-insensitive index on Name) and Plain (no index) of
  // the same rows, one per name, and a cursor on each.
  std::pair<std::unique_ptr<TDataCursor>, std::unique_ptr<TDataCursor>> CaseInsensitiveAndPlain(
      const std::vector<const char*>& names) {
    std::vector<MixedRow> rows;
    for (const char* n : names) {
      MixedRow r;
      r.Id = static_cast<std::int32_t>(rows.size()) + 1;
      r.Name = n;
      rows.push_back(r);
    }
    MixedVariant v;
    v.CaseInsensitiveName = true;
    MakeMixedTable("Ci", v, rows, {});
    v.Indexes = false;
    MakeMixedTable("Plain", v, rows, {});
    return {OpenCursor("Ci"), OpenCursor("Plain")};
  }
};

TEST_F(FilterDifferentialTest, IndexAnswersEqualPerRecordEvaluation) {
  unsigned seed = 20261215;
  if (const char* s = std::getenv("KORVAX_FILTER_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  // Per variant: 6,000 cases in all, fewer under the address sanitizer.
#if defined(__SANITIZE_ADDRESS__)
  int cases = 400;
#else
  int cases = 1500;
#endif
  if (const char* s = std::getenv("KORVAX_FILTER_CASES")) cases = std::atoi(s);
  std::mt19937 rng(seed);
  struct Variant {
    const char* name;
    MixedVariant v;
  };
  const Variant variants[] = {
      {"plain", {0, true, false, false}},
      {"descending", {0, true, true, false}},
      {"nocase", {1033, true, false, true}},
      {"chinese", {2052, true, false, false}},
  };
  int answeredByIndex = 0;
  for (const Variant& variant : variants) {
    std::vector<MixedRow> rows = RandomMixedRows(rng, 160, variant.v.Language);
    std::vector<std::int32_t> deleted;
    for (int i = 1; i <= 160; ++i)
      if (rng() % 10 == 0) deleted.push_back(i);
    const std::string indexed = std::string("I") + variant.name;
    const std::string plain = std::string("N") + variant.name;
    MakeMixedTable(indexed, variant.v, rows, deleted);
    MixedVariant none = variant.v;
    none.Indexes = false;
    MakeMixedTable(plain, none, rows, deleted);
    auto withIndexes = OpenCursor(indexed);
    auto without = OpenCursor(plain);
    auto inIndexOrder = OpenCursor(indexed, false);
    inIndexOrder->SetIndexName("ByNum");
    ExpressionMaker make(rng, variant.v.Language);
    // KORVAX_FILTER_EXPR: the expressions to try instead (';' between them).
    std::vector<std::string> given;
    if (const char* e = std::getenv("KORVAX_FILTER_EXPR")) {
      std::string all = e;
      for (std::size_t at = 0; at <= all.size();) {
        const std::size_t end = std::min(all.find(';', at), all.size());
        given.push_back(all.substr(at, end - at));
        at = end + 1;
      }
    }
    const int total = given.empty() ? cases : static_cast<int>(given.size());
    for (int i = 0; i < total; ++i) {
      const std::string text = given.empty() ? make.Make(3) : given[static_cast<std::size_t>(i)];
      const bool cost = rng() % 2 == 0;
      const bool estimate = rng() % 2 == 0;
      SCOPED_TRACE(std::string(variant.name) + ": " + text + " seed " + std::to_string(seed) +
                   (cost ? " cost" : "") + (estimate ? " estimate" : ""));
      TFilter* a = withIndexes->AddFilter(nullptr, text.c_str(), false, false, cost, estimate, false,
                                          nullptr, true, nullptr);
      TFilter* b = without->AddFilter(nullptr, text.c_str(), false, false, false, false, false, nullptr,
                                      true, nullptr);
      if (a->Level > 0) ++answeredByIndex;
      withIndexes->ActivateFilter(a);
      without->ActivateFilter(b);
      const std::vector<std::int32_t> got = VisibleIds(*withIndexes);
      const std::vector<std::int32_t> want = VisibleIds(*without);
      if (!given.empty()) {
        EXPECT_EQ(got, want);
      } else {
        ASSERT_EQ(got, want);
      }
      EXPECT_EQ(withIndexes->GetRecordCount(), static_cast<std::int32_t>(want.size()));
      if (i % 8 == 0) {
        TFilter* o = inIndexOrder->AddFilter(nullptr, text.c_str(), false, false, cost, estimate, false,
                                             nullptr, true, nullptr);
        inIndexOrder->ActivateFilter(o);
        std::vector<std::int32_t> ordered = VisibleIds(*inIndexOrder);
        std::sort(ordered.begin(), ordered.end());
        EXPECT_EQ(ordered, want);
        EXPECT_EQ(inIndexOrder->GetRecordCount(), static_cast<std::int32_t>(want.size()));
        inIndexOrder->DropFilter(o);
      }
      withIndexes->DropFilter(a);
      without->DropFilter(b);
    }
    // With every filter gone the cursor shows the live records again.
    EXPECT_EQ(VisibleIds(*withIndexes).size(), rows.size() - deleted.size());
  }
  // The index path was taken, not only evaluation.
  if (std::getenv("KORVAX_FILTER_EXPR") == nullptr) {
    EXPECT_GT(answeredByIndex, cases);
  }
}

// Under language 0 the case-insensitive index holds every byte upper-cased
// (0xB0 0x61 癮 has the key of 0xB0 0x41 癆, 0xE0 0xA1 唷 the key of 0xC0 0xA1
// 馈), while the evaluation leaves double-byte characters whole: the index
// only finds candidates, each compared again, and gives the evaluation's
// records.
TEST_F(FilterDifferentialTest, CaseInsensitiveKeysKeepDoubleByteCharactersApart) {
  auto [indexed, plain] = CaseInsensitiveAndPlain({"\xB0\x61", "\xB0\x41", "\xE0\xA1", "\xC0\xA1", "\xB0\x61" "b",
                                                   "\xB0\x41" "B", "abc", "ABC", "\xB0\xA1", "\xB0\xA1" "a"});
  const struct {
    const char* text;
    bool caseInsensitive;
    std::vector<std::int32_t> ids;
    bool byIndex;  // the index answers
  } cases[] = {
      {"UPPER(Name) = '\xB0\x41'", false, {2}, true},
      {"UPPER(Name) = '\xC0\xA1'", false, {4}, true},
      {"UPPER(Name) = '\xB0\x41" "B'", false, {6}, true},
      {"UPPER(Name) = '\xB0\x61" "B'", false, {5}, true},
      {"UPPER(Name) <> '\xB0\x41'", false, {1, 3, 4, 5, 6, 7, 8, 9, 10}, true},
      {"UPPER(Name) IN ('\xB0\x41', 'ABC')", false, {2, 7, 8}, true},
      {"UPPER(Name) LIKE '\xB0\x41%'", false, {2, 6}, true},
      {"(UPPER(Name) = '\xC0\xA1') OR (UPPER(Name) = 'ABC')", false, {4, 7, 8}, true},
      {"Name = '\xB0\x61'", true, {1}, true},
      {"Name = '\xB0\x41" "b'", true, {6}, true},
      {"Name = '\xB0\x61*'", true, {1, 5}, true},
      {"Name = '\xE0\xA1'", true, {3}, true},
      {"UPPER(Name) = '\xB0\xA1" "A'", false, {10}, true},
      {"UPPER(Name) IN ('\xB0\xA1', 'ABC')", false, {7, 8, 9}, true},
      {"Name = '\xB0\xA1" "A'", true, {10}, true},
      {"Name = 'aBc'", true, {7, 8}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TFilter* a = indexed->AddFilter(nullptr, c.text, false, c.caseInsensitive, false, true, false, nullptr, true,
                                    nullptr);
    TFilter* b = plain->AddFilter(nullptr, c.text, false, c.caseInsensitive, false, false, false, nullptr, true,
                                  nullptr);
    EXPECT_EQ(a->Level > 0, c.byIndex);
    indexed->ActivateFilter(a);
    plain->ActivateFilter(b);
    EXPECT_EQ(VisibleIds(*plain), c.ids);
    EXPECT_EQ(VisibleIds(*indexed), c.ids);
    EXPECT_EQ(indexed->GetRecordCount(), static_cast<std::int32_t>(c.ids.size()));
    indexed->DropFilter(a);
    plain->DropFilter(b);
  }
}

// A lead byte without a trail byte after it is a character of its own, yet
// its key form can meet a double-byte character's: 0xFF has the key form
// of the trail byte 0x9F (a candidate, compared again), and a prefix that
// ends on a lead byte is the key prefix of every double-byte character it
// begins: the index serves no such prefix.  The rows are those of the
// evaluation.
TEST_F(FilterDifferentialTest, ALeadByteOfItsOwnIsNoKeyOfADoubleByteCharacter) {
  auto [indexed, plain] = CaseInsensitiveAndPlain({"\xE1\x9F", "\xE1\xFF", "\xE1\x41", "\xE1", "\xE1!", "abc"});
  using Ids = std::vector<std::int32_t>;
  const struct {
    const char* text;
    std::optional<Ids> ids;  // none: whatever the evaluation gives
    bool byIndex;
  } cases[] = {
      {"Name = '\xE1\xFF'", Ids{2}, true},
      {"Name = '\xC1\xFF'", Ids{}, true},  // lead bytes of their own equal only themselves
      {"Name = '\xE1\xFF*'", Ids{2}, true},
      {"Name = '\xE1*'", std::nullopt, false},
      {"Name = '\xE1'", Ids{4}, true},
      {"Name = '\xE1!'", Ids{5}, true},
      {"Name = '\xE1\x9F'", Ids{1}, true},  // 0x9F shares its key form with 0xFF
      {"Name = 'ABC'", Ids{6}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TFilter* a = indexed->AddFilter(nullptr, c.text, false, true, false, true, false, nullptr, true, nullptr);
    TFilter* b = plain->AddFilter(nullptr, c.text, false, true, false, false, false, nullptr, true, nullptr);
    EXPECT_EQ(a->Level > 0, c.byIndex);
    indexed->ActivateFilter(a);
    plain->ActivateFilter(b);
    if (c.ids) {
      EXPECT_EQ(VisibleIds(*plain), *c.ids);
    }
    EXPECT_EQ(VisibleIds(*indexed), VisibleIds(*plain));
    indexed->DropFilter(a);
    plain->DropFilter(b);
  }
}

// Chinese texts in GBK and Latin texts, each row's name its own: a filter
// gives the same rows with no index, a plain index and a case-insensitive
// one, and those rows are the right ones.  A double-byte character equals
// only itself (李 C0 EE, 令 C1 EE and 骂 C2 EE read as 1252 are "Àî", "Áî" and
// "Âî", all "Ai" with marks ignored; 0x81 is no 1252 character), and where
// a table's language orders its keys in the collation, a prefix of keys
// holds texts the condition does not pass.
TEST_F(FilterDifferentialTest, EveryIndexGivesTheRowsOfTheConditionForChineseTexts) {
  using Ids = std::vector<std::int32_t>;
  struct Case {
    const char* text;
    bool caseInsensitive;
    Ids ids;
  };
  const struct {
    std::uint16_t language;
    std::vector<const char*> names;
    std::vector<Case> cases;
  } tables[] = {
      {0,
       {"\xC0\xEE", "\xC1\xEE", "\xC2\xEE", "Ai", "\xC8\xCB", "\xC9\xCB", "\x81\x41", "a", "A",
        "\xF4\xAF\xC9\xBE\xBC\x6B", "\xF4\xAF\xC9\xBE\xBC\x4B", "\xA3\xC1", "\xA3\xE1", "\xA3\xD7", "\xA3\xF7",
        "\x81%", "\x81\x41\x42", "\x81", "\x81zz", "\xC0\xEE\xC4\xC8", "\xC1\xEE\xC4\xC8"},
       {
           {"Name = '\xC0\xEE'", false, {1}},
           {"Name <> '\xC0\xEE'", false, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}},
           {"Name = '\xC8\xCB'", false, {5}},
           {"Name IN ('\xC0\xEE', '\xC8\xCB')", false, {1, 5}},
           {"Name NOT IN ('\xC0\xEE', 'A', 'Ai')", false, {2, 3, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}},
           {"Name = '\xC0\xEE\xC4\xC8'", false, {20}},
           {"Name > '\xC2\xEE'", false, {5, 6, 10, 11}},
           {"Name <= '\xC1\xEE'", false, {1, 2, 4, 7, 8, 9, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
           {"Name BETWEEN '\xC0\xEE' AND '\xC2\xEE'", false, {1, 2, 3, 20, 21}},
           {"UPPER(Name) = '\x81\x41'", false, {7}},
           {"UPPER(Name) = 'A'", false, {8, 9}},
           {"UPPER(Name) = '\xF4\xAF\xC9\xBE\xBC\x4B'", false, {11}},
           {"Name = '\xF4\xAF\xC9\xBE\xBC\x6B'", true, {10}},
           {"Name = '\xF4\xAF\xC9\xBE\xBC\x4B'", true, {11}},
           {"Name = '\xA3\xE1'", true, {12, 13}},
           {"Name = '\xA3\xC1'", true, {12, 13}},
           {"Name = '\xA3\xF7'", true, {14, 15}},
           {"Name = '\xA3\xD7'", true, {14, 15}},
           {"Name = '\xA3\xE1'", false, {13}},
           {"Name = 'a'", true, {8, 9}},
           {"Name LIKE '\x81%'", false, {16, 18}},
           {"Name LIKE '\x81\x41%'", false, {7, 17}},
           {"Name = '\x81*'", false, {16, 18}},
           {"Name = '\x81*'", true, {16, 18}},
           {"Name = '\xC0\xEE*'", false, {1, 20}},
           {"Name = '\xC0\xEE*'", true, {1, 20}},
       }},
      {2052,
       {"Zhang", "zhang", "ZHANG", "Zhao", "\xA7\xB6", "\xA7\xD6", "\xD6\xD0", "\xD6\xD0\xCE\xC4", "Zz"},
       {
           {"Name = 'Z*'", false, {1, 3, 4, 9}},
           {"Name = 'Zha*'", false, {1, 4}},
           {"Name LIKE 'z%'", false, {2}},
           {"Name LIKE 'Z%'", false, {1, 3, 4, 9}},
           {"Name LIKE '\xA7\xD6%'", false, {6}},  // ф, not Ф
           {"Name LIKE '\xD6\xD0%'", false, {7, 8}},
           {"Name = 'Zhang'", false, {1}},
           {"UPPER(Name) = 'ZHANG'", false, {1, 2, 3}},
           {"Name = 'zhang'", true, {1, 2, 3}},
           {"Name = 'zh*'", true, {1, 2, 3, 4}},
       }},
  };
  for (const auto& t : tables) {
    std::vector<MixedRow> rows;
    for (const char* n : t.names) {
      MixedRow r;
      r.Id = static_cast<std::int32_t>(rows.size()) + 1;
      r.Name = n;
      rows.push_back(r);
    }
    MixedVariant v;
    v.Language = t.language;
    const std::string suffix = std::to_string(t.language);
    MakeMixedTable("Ix" + suffix, v, rows, {});
    v.CaseInsensitiveName = true;
    MakeMixedTable("Ci" + suffix, v, rows, {});
    v.Indexes = false;
    MakeMixedTable("No" + suffix, v, rows, {});
    std::unique_ptr<TDataCursor> cursors[] = {OpenCursor("No" + suffix), OpenCursor("Ix" + suffix),
                                              OpenCursor("Ci" + suffix)};
    for (const Case& c : t.cases) {
      for (auto& cursor : cursors) {
        SCOPED_TRACE(c.text + std::string(c.caseInsensitive ? " ignoring case on " : " on ") + cursor->TableName());
        TFilter* f = cursor->AddFilter(nullptr, c.text, false, c.caseInsensitive, false, true, false, nullptr, true,
                                       nullptr);
        cursor->ActivateFilter(f);
        Ids ids = VisibleIds(*cursor);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(cursor->GetRecordCount(), static_cast<std::int32_t>(c.ids.size()));
        cursor->DropFilter(f);
      }
    }
  }
}

// ---- Filter management -----------------------------------------------------------------------

class FilterManagementTest : public MixedTableTest {
 protected:
  void SetUp() override {
    MixedTableTest::SetUp();
    std::mt19937 rng(3);
    rows = RandomMixedRows(rng, 100, 0);
    MakeMixedTable("M", {}, rows, {5, 6});
    c = OpenCursor("M");
  }
  void TearDown() override {
    c.reset();
    MixedTableTest::TearDown();
  }
  TFilter* Add(const char* text, bool narrow = false) {
    return c->AddFilter(nullptr, text, false, false, false, false, narrow, nullptr, true, nullptr);
  }
  std::vector<MixedRow> rows;
  std::unique_ptr<TDataCursor> c;
};

TEST_F(FilterManagementTest, BadFiltersAreRefusedWithTheirErrors) {
  struct Case {
    const char* text;
    EngineErrorCode code;
    const char* message;
  } cases[] = {
      {"Num + Num", KORVAX_INVALIDFILTER, "filter expression must be a boolean expression"},
      {"Num = 1 Name", KORVAX_INVALIDFILTER, "after the end of the filter expression"},
      {"Num = 1)", KORVAX_INVALIDFILTER, "after the end of the filter expression"},
      {"Nothing = 1", KORVAX_INVALIDFILTER, ""},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.text);
    EXPECT_EQ(EngineCodeOf([&] { Add(t.text); }), t.code);
    EXPECT_NE(MessageOf([&] { Add(t.text); }).find(t.message), std::string::npos);
  }
  EXPECT_EQ(EngineCodeOf([&] { Add(""); }), KORVAX_INVALIDFILTER);
  EXPECT_NE(MessageOf([&] {
              c->AddFilter(nullptr, nullptr, false, false, false, false, false, nullptr, false, nullptr);
            }).find("filter expression is invalid"),
            std::string::npos);
  EXPECT_EQ(c->FilterCount(), 0u);
  for (int i = 0; i < 64; ++i) Add("Num > 0");
  EXPECT_EQ(EngineCodeOf([&] { Add("Num > 0"); }), KORVAX_INTERNALLIMIT);
  TFilter* foreign = reinterpret_cast<TFilter*>(&rows);
  EXPECT_EQ(EngineCodeOf([&] { c->ActivateFilter(foreign); }), KORVAX_NOSUCHFILTER);
  EXPECT_EQ(EngineCodeOf([&] { c->DropFilter(foreign); }), KORVAX_NOSUCHFILTER);
  // An inactive filter takes no new expression.
  TFilter* first = c->FilterAt(0);
  ExpTree tree = NewExpTree();
  EXPECT_EQ(EngineCodeOf([&] { c->SetFilterExpression(tree.release(), first); }), KORVAX_NOSUCHFILTER);
  c->DropFilter(nullptr);
  EXPECT_EQ(c->FilterCount(), 0u);
}

TEST_F(FilterManagementTest, ComparisonsAreNormalisedAndFiltersOrdered) {
  TFilter* swapped = Add("5 < Num");
  ASSERT_EQ(swapped->Expression->Kind, ekBinary);
  EXPECT_EQ(swapped->Expression->Code, ecGreater);
  EXPECT_EQ(swapped->Expression->Left->Kind, ekColumn);
  // Inside an AND nothing is swapped.
  TFilter* inner = Add("(5 < Num) AND (Flag = TRUE)");
  EXPECT_EQ(inner->Expression->Left->Left->Kind == ekColumn ||
                inner->Expression->Right->Left->Kind == ekColumn,
            true);
  c->DropFilter(nullptr);
  TFilter* t1 = Add("Num > 1", true);
  TFilter* f1 = Add("Num > 2", false);
  TFilter* f2 = Add("Num > 3", false);
  ASSERT_EQ(c->FilterCount(), 3u);
  EXPECT_EQ(c->FilterAt(0), f1);
  EXPECT_EQ(c->FilterAt(1), f2);
  EXPECT_EQ(c->FilterAt(2), t1);
}

TEST_F(FilterManagementTest, RatingLevels) {
  struct Case {
    const char* text;
    std::uint8_t level;
  } cases[] = {
      {"Num = 3", 2},
      {"Name LIKE 'a_'", 0},
      {"(Name LIKE 'a_') AND (Num = 3)", 1},
      {"(Num = 3) OR (Num > 2 AND Name LIKE 'a_')", 0},
      {"(Num = 3) OR (Day > '2019-01-01')", 2},
      {"Num IN (1, 2, Id)", 0},
      {"Num > NULL", 2},
      {"TEXTSEARCH('ab cd' IN Name)", 2},
      {"TEXTSEARCH('ab' IN Name) = FALSE", 2},
      {"TEXTSEARCH('ab' IN Name) = Flag", 0},
  };
  for (const Case& t : cases) {
    TFilter* f = Add(t.text);
    EXPECT_EQ(f->Level, t.level) << t.text;
  }
  // AND of a level-0 and a level-2 condition: the indexed side goes first.
  TFilter* f = Add("(Name LIKE 'a_') AND (Num = 3)");
  EXPECT_EQ(f->Expression->Left->Kind, ekBinary);
  EXPECT_EQ(f->Expression->Left->Code, ecEqual);
}

// A tree rated plainly just before keeps that rating: the filter's level and
// tree match those of a filter that rates the same condition itself.  A tree
// that folding changes is rated anew.
TEST_F(FilterManagementTest, PreRatedTreesKeepTheirRating) {
  for (const char* text : {"Num = 3", "Name LIKE 'a_'", "(Name LIKE 'a_') AND (Num = 3)",
                           "(Num = 3) AND ((Name LIKE 'a_') AND (Num > 1))",
                           "(Num = 3) OR (Num > 2 AND Name LIKE 'a_')", "NOT (Num = 3)"}) {
    TFilter* own = Add(text);
    TExpToken* tree = CopyExpression(own->Expression);
    const std::uint8_t level = c->OptimizeCondition(*tree, false, false);
    TFilter* rated = c->AddFilter(nullptr, nullptr, false, false, false, false, false, nullptr, true, tree, level);
    EXPECT_EQ(rated->Level, own->Level) << text;
    // The same side of an AND goes first.
    ASSERT_EQ(rated->Expression->Left != nullptr, own->Expression->Left != nullptr) << text;
    if (own->Expression->Left != nullptr) {
      EXPECT_EQ(rated->Expression->Left->Kind, own->Expression->Left->Kind) << text;
      EXPECT_EQ(rated->Expression->Left->Code, own->Expression->Left->Code) << text;
    }
    c->ActivateFilter(own);
    const std::int32_t want = c->GetRecordCount();
    c->DeactivateFilter(own);
    c->ActivateFilter(rated);
    EXPECT_EQ(c->GetRecordCount(), want) << text;
    c->DropFilter(nullptr);
  }
  // A comparison with NULL folds to FALSE: the level passed in no longer holds.
  TExpToken* tree = CopyExpression(Add("Num > 3")->Expression);
  tree->Right->IsNull = 1;
  TFilter* folded = c->AddFilter(nullptr, nullptr, false, false, false, false, false, nullptr, true, tree, 0);
  EXPECT_EQ(folded->Level, 2);
  EXPECT_EQ(folded->Expression->Kind, ekConstant);
  EXPECT_EQ(folded->Expression->DataType, ftBoolean);
}

TEST_F(FilterManagementTest, CostCheckDemotesWideConditions) {
  // 95 of 100 records: Id > 5 on a source cursor with counts and cost check.
  TFilter* wide = c->AddFilter(nullptr, "Id > 5", false, false, true, true, false, nullptr, true, nullptr);
  EXPECT_EQ(wide->Level, 0);
  EXPECT_EQ(wide->Expression->OptimizeDemoted, 1);
  TFilter* both = c->AddFilter(nullptr, "(Id > 5) AND (Id < 50)", false, false, true, true, false,
                               nullptr, true, nullptr);
  EXPECT_EQ(both->Level, 2);
  c->ActivateFilter(wide);
  EXPECT_EQ(c->GetRecordCount(), 94);  // record 6 is deleted
}

TEST_F(FilterManagementTest, SwitchingFiltersAndTheBitmapFlag) {
  TFilter* f = Add("Num >= 10");
  std::int32_t want = 0;
  for (const MixedRow& r : rows)
    if (r.Id != 5 && r.Id != 6 && r.Num && *r.Num >= 10) ++want;
  c->ActivateFilter(f);
  EXPECT_EQ(c->GetRecordCount(), want);
  c->DeactivateFilter(f);
  EXPECT_EQ(c->GetRecordCount(), 98);
  EXPECT_TRUE(c->UseBitmap());  // natural order
  auto ordered = OpenCursor("M", false);
  TFilter* g = ordered->AddFilter(nullptr, "Num >= 10", false, false, false, false, false, nullptr, true,
                                  nullptr);
  ordered->ActivateFilter(g);
  EXPECT_TRUE(ordered->UseBitmap());
  EXPECT_EQ(ordered->GetRecordCount(), want);
  ordered->DeactivateFilter(g);
  EXPECT_FALSE(ordered->UseBitmap());
  EXPECT_EQ(ordered->GetRecordCount(), 98);
}

TEST_F(FilterManagementTest, RecordsAddedAndRemovedKeepTheFilterState) {
  TFilter* f = Add("Num >= 10");
  c->ActivateFilter(f);
  const std::int32_t before = c->GetRecordCount();
  const TTableDefinition def = MixedDefinition({});
  MixedRow in, out;
  in.Id = 101;
  in.Num = 15;
  out.Id = 102;
  out.Num = 3;
  std::vector<std::uint8_t> a = MixedImage(def, c->RecordBufferSize(), in);
  std::vector<std::uint8_t> b = MixedImage(def, c->RecordBufferSize(), out);
  // As the record operations report them, without a rebuild in between.
  c->AddRecordToFilters(101, a.data());
  c->AddRecordToFilters(102, b.data());
  EXPECT_TRUE(f->Records->IsSet(101));
  EXPECT_FALSE(f->Records->IsSet(102));
  c->RemoveRecordFromFilters(101);
  EXPECT_FALSE(f->Records->IsSet(101));
  EXPECT_EQ(c->GetRecordCount(), before - 1);
}

TEST_F(FilterManagementTest, ClonesKeepTheFilters) {
  TFilter* f = Add("Num >= 10");
  Add("Num < 0");
  c->ActivateFilter(f);
  auto copy = c->Clone();
  ASSERT_EQ(copy->FilterCount(), 2u);
  EXPECT_TRUE(copy->FilterAt(0)->Active);
  EXPECT_FALSE(copy->FilterAt(1)->Active);
  EXPECT_EQ(VisibleIds(*copy), VisibleIds(*c));
  copy.reset();
}

TEST_F(FilterManagementTest, FiltersWithinAKeyRange) {
  auto ordered = OpenCursor("M", false);
  ordered->SetIndexName("ByNum");
  const TTableDefinition def = MixedDefinition({});
  TFilter* f = ordered->AddFilter(nullptr, "Flag = TRUE OR Name = 'ab'", false, false, false, false, false,
                                  nullptr, true, nullptr);
  ordered->ActivateFilter(f);
  // A narrow range and one that holds most records (built from the two
  // ranges outside it).
  for (const auto& [lo, hi] : std::vector<std::pair<int, int>>{{2, 4}, {-5, 18}}) {
    MixedRow low, high;
    low.Num = lo;
    high.Num = hi;
    std::vector<std::uint8_t> a = MixedImage(def, ordered->RecordBufferSize(), low);
    std::vector<std::uint8_t> b = MixedImage(def, ordered->RecordBufferSize(), high);
    ordered->SetRange(false, a.data(), 1, b.data(), 1);
    std::vector<std::int32_t> want;
    for (const MixedRow& r : rows)
      if (r.Id != 5 && r.Id != 6 && r.Num && *r.Num >= lo && *r.Num <= hi &&
          ((r.Flag && *r.Flag) || (r.Name && *r.Name == "ab")))
        want.push_back(r.Id);
    std::vector<std::int32_t> got = VisibleIds(*ordered);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << lo << ".." << hi;
    EXPECT_EQ(ordered->GetRecordCount(), static_cast<std::int32_t>(want.size()));
  }
  ordered.reset();
}

bool KeepEven(void* userData, TDataCursor& cursor, const std::uint8_t* record, std::int32_t n) {
  ++*static_cast<int*>(userData);
  std::int32_t id = 0;
  bool blank = false;
  cursor.GetField(1, record, &id, blank);
  return id % 2 == 0 && n == id;
}

TEST_F(FilterManagementTest, RecordCallbackFiltersAndTheirNarrowing) {
  int calls = 0;
  TFilter* even = c->AddFilter(&calls, nullptr, false, false, false, false, false, &KeepEven, false, nullptr);
  EXPECT_TRUE(even->IsCallbackFilter);
  c->ActivateFilter(even);
  EXPECT_EQ(c->GetRecordCount(), 49);  // 6 is deleted
  EXPECT_EQ(calls, 98);
  // Narrowed by the filter before it: the call-back sees only its records.
  TFilter* small = Add("Id <= 20");
  c->ActivateFilter(small);
  calls = 0;
  TFilter* narrowed = c->AddFilter(&calls, nullptr, false, false, false, false, true, &KeepEven, false, nullptr);
  c->ActivateFilter(narrowed);
  EXPECT_EQ(calls, 9);  // the even ids up to 20 but 6
  EXPECT_EQ(c->GetRecordCount(), 9);
  EXPECT_EQ(VisibleIds(*c), (std::vector<std::int32_t>{2, 4, 8, 10, 12, 14, 16, 18, 20}));
}

// ---- Damaged indexes ---------------------------------------------------------------------------

// Runs f in a child process; its engine error code, or -1 when it had not
// finished after the limit.
int CodeWithinTimeLimit(const std::function<void()>& f, int seconds) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int code = EngineCodeOf(f);
    _exit(code == KORVAX_INDEXCORRUPT ? 1 : code == 0 ? 0 : 2);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!WIFEXITED(status)) return -2;
  return WEXITSTATUS(status) == 1 ? KORVAX_INDEXCORRUPT : WEXITSTATUS(status) == 0 ? 0 : -3;
}

class DamagedIndexTest : public CursorTest {
 protected:
  // Every page of the file of the given kind rewritten by change.
  void Damage(const std::string& file, const std::function<void(std::vector<std::uint8_t>&, std::size_t)>& change) {
    std::vector<std::uint8_t> raw = ReadRaw(file);
    for (std::size_t p = 1; p < raw.size() / kIndexPageSize; ++p) change(raw, p);
    WriteRaw(file, raw);
  }
};

TEST_F(DamagedIndexTest, CyclesGiveCorruptionNotHangs) {
  std::vector<std::pair<std::string, int>> rows;
  for (int i = 1; i <= 800; ++i) rows.emplace_back("x", i);
  MakeCursorTable("Ring", rows);
  MakeCursorTable("Loop", rows, {3, 4, 5});
  // Leaf chains made into rings (the last leaf leads back to the first).
  Damage("Ring.IDX", [&](std::vector<std::uint8_t>& raw, std::size_t p) {
    const std::size_t at = p * kIndexPageSize;
    const std::uint8_t type = raw[at];
    if ((type != ptLeaf && type != ptRootLeaf) || GetU32(raw, at + 3) != 0 || GetU32(raw, at + 7) == 0)
      return;
    std::size_t tail = p;
    while (GetU32(raw, tail * kIndexPageSize + 7) != 0) tail = GetU32(raw, tail * kIndexPageSize + 7);
    PutU32(raw, tail * kIndexPageSize + 7, static_cast<std::uint32_t>(p));
  });
  // Node pages whose every child is the page itself: a descent without end.
  // Both indexes of the small table have 5-byte keys (entries of 13 bytes).
  Damage("Loop.IDX", [&](std::vector<std::uint8_t>& raw, std::size_t p) {
    const std::size_t at = p * kIndexPageSize;
    if (raw[at] != ptRootNode && raw[at] != ptNode) return;
    const std::uint16_t count = static_cast<std::uint16_t>(raw[at + 1] | (raw[at + 2] << 8));
    for (std::size_t i = 0; i < count; ++i) PutU32(raw, at + 13 + i * 13 + 5, static_cast<std::uint32_t>(p));
  });
  struct Case {
    const char* table;
    const char* filter;  // null: only open
    bool natural;
    bool estimate;
  } cases[] = {
      {"Ring", "Qty >= 3", true, false},
      {"Ring", "Qty >= 3", true, true},
      {"Ring", "Qty > 700 AND Name = 'x'", true, false},
      {"Loop", nullptr, true, false},  // the live records come from the damaged "Sys Deleted"
      {"Loop", nullptr, false, false},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(std::string(t.table) + " " + (t.filter ? t.filter : "open"));
    const int code = CodeWithinTimeLimit(
        [&] {
          auto c = OpenCursor(t.table, t.natural);
          if (!t.filter) return;
          TFilter* f = c->AddFilter(nullptr, t.filter, false, false, false, t.estimate, false, nullptr, true,
                                    nullptr);
          c->ActivateFilter(f);
          std::vector<std::uint8_t> b(c->RecordBufferSize());
          while (c->GetNextRecord(b.data()) == 0) {
          }
        },
        20);
    EXPECT_EQ(code, KORVAX_INDEXCORRUPT);
  }
}

}  // namespace
}  // namespace korvax::testing

namespace korvax::testing {
namespace {

// ---- TEXTSEARCH through the text index ------------------------------------------------------------

class TextSearchScanTest : public MixedTableTest {};

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::string w;
  for (char ch : text + " ") {
    if (ch == ' ') {
      if (!w.empty()) out.push_back(w);
      w.clear();
    } else {
      w += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
  }
  return out;
}

// Writes text index keys of field 3 by hand, the words as given: keyWords[i]
// for record i + 1.
void InsertWordKeys(TDataCursor& c, const std::vector<std::vector<std::string>>& keyWords) {
  c.BeginWrite();
  c.SelectIndex(kSysTextSlot);
  for (std::size_t i = 0; i < keyWords.size(); ++i) {
    const auto n = static_cast<std::int32_t>(i + 1);
    TRecord* r = nullptr;
    ASSERT_TRUE(c.Table()->GetRecord(nullptr, n, r));
    const std::uint32_t id = ReadRecordHeader(r->Data()).RecordId;
    c.Table()->ReleaseRecord(r);
    for (const std::string& word : keyWords[i]) {
      std::vector<std::uint8_t> key(kKeyBufferSize, 0);
      key[0] = 1;
      EncodeWordKey(3, key.data() + 1);
      std::memcpy(key.data() + 3, word.data(), word.size());
      EncodeIntegerKey(static_cast<std::int32_t>(id), key.data() + 64);
      c.InsertKey(key.data(), n);
    }
  }
  c.SelectIndex(kNaturalOrder);
  c.Table()->FlushChanges(false, true, true, true, false);
  c.EndWrite();
}

TEST_F(TextSearchScanTest, WordsPrefixesAndStopWordsMatchAModel) {
  const TTableDefinition def = MixedDefinition({});  // a text index over Name
  TDataTable* t = nullptr;
  ASSERT_EQ(dir->CreateTable("Text", t, false, false, def), 0);
  t->FlushChanges(false, true, true, true, false);
  ASSERT_EQ(dir->CloseTable(t, false, false, false), 0);
  const std::vector<std::string> names = {"ab cd", "the ab", "abc", "cd x", "x", "and the", "AB", "abx cd"};
  std::vector<std::string> texts;
  auto c = OpenCursor("Text");
  {
    TableWriter w(*c);
    for (std::size_t i = 0; i < 120; ++i) {
      MixedRow r;
      r.Id = static_cast<std::int32_t>(i + 1);
      texts.push_back(names[(i * 5 + i / 7) % names.size()]);
      r.Name = texts.back();
      w.Append(MixedImage(def, c->RecordBufferSize(), r));
    }
  }
  // The text index as the record operations keep it: one key per word.
  std::vector<std::vector<std::string>> keyWords;
  for (const std::string& text : texts) {
    std::set<std::string> seen;
    keyWords.emplace_back();
    for (const std::string& word : Words(text))
      if (word != "THE" && word != "AND" && seen.insert(word).second) keyWords.back().push_back(word);
  }
  InsertWordKeys(*c, keyWords);
  TFilter* f = c->AddFilter(nullptr, "Num > 0", false, false, false, false, false, nullptr, true, nullptr);
  const auto model = [&](const std::string& search) {
    std::set<std::int32_t> out;
    std::vector<std::string> wanted;
    for (const std::string& w : Words(search))
      if (w != "THE" && w != "AND") wanted.push_back(w);
    if (wanted.empty()) {  // stop words are never required
      for (std::size_t i = 0; i < texts.size(); ++i) out.insert(static_cast<std::int32_t>(i + 1));
      return out;
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Stop words are not indexed: no prefix finds them either.
      std::vector<std::string> have = Words(texts[i]);
      have.erase(std::remove_if(have.begin(), have.end(),
                                [](const std::string& h) { return h == "THE" || h == "AND"; }),
                 have.end());
      bool all = true;
      for (const std::string& w : wanted) {
        const bool prefix = w.back() == '*';
        const std::string stem = prefix ? w.substr(0, w.size() - 1) : w;
        all = all && std::any_of(have.begin(), have.end(), [&](const std::string& h) {
                return prefix ? h.compare(0, stem.size(), stem) == 0 : h == stem;
              });
      }
      if (all) out.insert(static_cast<std::int32_t>(i + 1));
    }
    return out;
  };
  {
    // "A", "AN" and "AND" are stop words: the index cannot answer "a*".
    TRecordsBitmap bitmap;
    bitmap.SetRecordCount(static_cast<std::int32_t>(texts.size()));
    bool restart = false;
    EXPECT_FALSE(f->ScanTextSearch(bitmap, 3, restart, "a*", 2));
  }
  for (const std::string search : {"ab", "AB cd", "ab*", "cd ab*", "the", "the and", "x the", "zz",
                                   "abc abx", "c*"}) {
    TRecordsBitmap bitmap;
    bitmap.SetRecordCount(static_cast<std::int32_t>(texts.size()));
    bitmap.SetAll();
    bool restart = false;
    std::string constant = search;
    EXPECT_TRUE(
        f->ScanTextSearch(bitmap, 3, restart, constant.c_str(), static_cast<std::int32_t>(constant.size())));
    EXPECT_FALSE(restart);
    EXPECT_EQ(constant, search);  // the search text is not upper-cased in place
    std::set<std::int32_t> got;
    for (std::int32_t r = 1; r <= bitmap.RecordCount(); ++r)
      if (bitmap.IsSet(r)) got.insert(r);
    EXPECT_EQ(got, model(search)) << search;
  }
  EXPECT_EQ(c->IndexNumber, kNaturalOrder);
}

// Under language 0 the text index reads GBK by characters: a trail byte 5C
// or 60 ends no word and a trail byte a-z is no letter to upper-case (B4 6B
// stays B4 6B, not B4 4B); read as 1252, 友 D3 D1 ("ÓÑ"), 姥 C0 D1 and 伱 81 C3
// would be the stop words ON, AN and A.  The index (kept by the record
// operations) gives the rows of the per-record evaluation, which gives the
// right ones.
TEST_F(TextSearchScanTest, ChineseWordsAreWholeCharactersAndNoStopWords) {
  const std::vector<const char*> names = {"\xD3\xD1",         "\xC0\xD1",    "\x81\xC3",     "\xB4\x6B", "\xB4\x4B",
                                          "a\xB1\x5C" "b",    "\xB1\x60" "c", "on",           "x \xD3\xD1", "\xA3\xC1"};
  std::vector<MixedRow> rows;
  for (const char* n : names) {
    MixedRow r;
    r.Id = static_cast<std::int32_t>(rows.size()) + 1;
    r.Name = n;
    rows.push_back(r);
  }
  MakeMixedTable("Words", {}, rows, {});
  MixedVariant none;
  none.Indexes = false;
  MakeMixedTable("NoWords", none, rows, {});
  auto indexed = OpenCursor("Words");
  auto plain = OpenCursor("NoWords");
  using Ids = std::vector<std::int32_t>;
  const struct {
    const char* text;
    Ids ids;
  } cases[] = {
      {"TEXTSEARCH('\xD3\xD1' IN Name)", {1, 9}},
      {"TEXTSEARCH('\xD3\xD1' IN Name) = FALSE", {2, 3, 4, 5, 6, 7, 8, 10}},
      {"TEXTSEARCH('\xC0\xD1' IN Name)", {2}},
      {"TEXTSEARCH('\x81\xC3' IN Name)", {3}},
      {"TEXTSEARCH('\xB4\x6B' IN Name)", {4}},
      {"TEXTSEARCH('\xB4\x4B' IN Name)", {5}},
      {"TEXTSEARCH('\xB4\x6B*' IN Name)", {4}},
      {"TEXTSEARCH('a\xB1\x5C" "b' IN Name)", {6}},
      {"TEXTSEARCH('b' IN Name)", {}},
      {"TEXTSEARCH('\xB1\x60" "c' IN Name)", {7}},
      {"TEXTSEARCH('\xA3\xE1' IN Name)", {10}},  // ａ finds Ａ, case ignored
      {"TEXTSEARCH('on' IN Name)", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},  // a stop word is never required
      {"TEXTSEARCH('x \xD3\xD1' IN Name)", {9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (auto* cursor : {indexed.get(), plain.get()}) {
      TFilter* f = cursor->AddFilter(nullptr, c.text, false, false, false, true, false, nullptr, true, nullptr);
      cursor->ActivateFilter(f);
      EXPECT_EQ(VisibleIds(*cursor), c.ids) << cursor->TableName();
      cursor->DropFilter(f);
    }
  }
}

// A text index written before keeps the keys of words with every byte
// upper-cased (B4 6B under B4 4B, E1 E2 under C1 C2): a search still finds
// their records, and a record whose key another word shares is compared
// again.
TEST_F(TextSearchScanTest, KeysWrittenWithEveryByteUpperCasedStillFindTheirRecords) {
  const TTableDefinition def = MixedDefinition({});
  TDataTable* t = nullptr;
  ASSERT_EQ(dir->CreateTable("Old", t, false, false, def), 0);
  t->FlushChanges(false, true, true, true, false);
  ASSERT_EQ(dir->CloseTable(t, false, false, false), 0);
  const std::vector<std::string> texts = {"\xB4\x6B", "\xB4\x4B", "\xE1\xE2 x", "x"};
  auto c = OpenCursor("Old");
  {
    TableWriter w(*c);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      MixedRow r;
      r.Id = static_cast<std::int32_t>(i + 1);
      r.Name = texts[i];
      w.Append(MixedImage(def, c->RecordBufferSize(), r));
    }
  }
  InsertWordKeys(*c, {{"\xB4\x4B"}, {"\xB4\x4B"}, {"\xC1\xC2", "X"}, {"X"}});
  const struct {
    const char* text;
    std::vector<std::int32_t> ids;
  } cases[] = {
      {"TEXTSEARCH('\xB4\x6B' IN Name)", {1}},
      {"TEXTSEARCH('\xB4\x4B' IN Name)", {2}},
      {"TEXTSEARCH('\xE1\xE2' IN Name)", {3}},
      {"TEXTSEARCH('\xE1\xE2 X' IN Name)", {3}},
      {"TEXTSEARCH('\xB4\x6B' IN Name) = FALSE", {2, 3, 4}},
      {"TEXTSEARCH('x' IN Name)", {3, 4}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    TFilter* f = c->AddFilter(nullptr, k.text, false, false, false, true, false, nullptr, true, nullptr);
    EXPECT_GT(f->Level, 0);
    c->ActivateFilter(f);
    EXPECT_EQ(VisibleIds(*c), k.ids);
    c->DropFilter(f);
  }
}

}  // namespace
}  // namespace korvax::testing

namespace korvax::testing {
namespace {

// ---- Another process writing while filters are rebuilt --------------------------------------------

class FilterTwoProcessTest : public CursorTest {};

TEST_F(FilterTwoProcessTest, RebuildsFollowAWriterInAnotherProcess) {
  std::vector<std::pair<std::string, int>> rows;
  for (int i = 1; i <= 600; ++i) rows.emplace_back(i % 3 ? "x" : "y", i);
  MakeCursorTable("Busy", rows);
  const std::string folder = dir_;
  constexpr int kAppends = 300;
  Peer child([&](Peer& p) {
    TDataSession session(false);
    TDataDirectory* d = session.OpenDataDirectory("Child", folder, false);
    TDataCursor c(*d);
    c.SetTableName("Busy");
    c.SetSourceOpen(true);
    c.Open();
    TableWriter w(c);
    if (p.Wait() != 'g') _exit(5);
    for (int i = 1; i <= kAppends; ++i) w.Append(SmallRecord(c.RecordBufferSize(), i % 3 ? "x" : "y", 600 + i));
    p.Signal('d');
    p.Wait();
  });
  auto c = OpenCursor("Busy");
  TFilter* f = c->AddFilter(nullptr, "Qty >= 300 AND Name = 'x'", false, false, true, true, false, nullptr,
                            true, nullptr);
  c->ActivateFilter(f);
  child.Signal('g');
  // Rebuilds while the other process appends: each one completes (restarts
  // end under the read lock) and shows a state the table had.
  std::vector<std::uint8_t> b(c->RecordBufferSize());
  for (int round = 0; round < 40; ++round) {
    c->DeactivateFilter(f);
    c->ActivateFilter(f);
    std::int32_t seen = 0;
    c->First();
    while (c->GetNextRecord(b.data()) == 0) {
      ++seen;
      EXPECT_GE(QtyOf(b.data()), 300);
      EXPECT_EQ(NameOf(b.data()), "x");
    }
    EXPECT_GT(seen, 0);
  }
  EXPECT_EQ(child.Wait(), 'd');
  c->Refresh();
  std::int32_t want = 0;
  for (int q = 300; q <= 600 + kAppends; ++q)
    if (q % 3) ++want;
  EXPECT_EQ(c->GetRecordCount(), want);
  child.Signal('e');
  EXPECT_EQ(child.Join(), 0);
}

// The live records of a table with deleted slots come from the deleted-slot
// keys and the data file's counts; another process deleting and appending
// meanwhile is no disagreement between them (no corruption error), and
// every rebuild shows a state the table had.
TEST_F(FilterTwoProcessTest, DeletesElsewhereDuringRebuildsAreNoCorruption) {
  constexpr int kRows = 600;
  std::vector<std::pair<std::string, int>> rows;
  for (int i = 1; i <= kRows; ++i) rows.emplace_back(i % 3 ? "x" : "y", i);
  std::vector<std::int32_t> deleted;
  for (int i = 5; i <= kRows; i += 10) deleted.push_back(i);
  MakeCursorTable("Gaps", rows, deleted);
  const std::string folder = dir_;
  constexpr int kChanges = 200;
  Peer child([&](Peer& p) {
    TDataSession session(false);
    TDataDirectory* d = session.OpenDataDirectory("Child", folder, false);
    TDataCursor c(*d);
    c.SetTableName("Gaps");
    c.SetSourceOpen(true);
    c.Open();
    TableWriter w(c);
    if (p.Wait() != 'g') _exit(5);
    // Each step deletes one record and appends one: the live count stays.
    for (int i = 1; i <= kChanges; ++i) {
      w.Delete(2 * i);
      w.Append(SmallRecord(c.RecordBufferSize(), "x", kRows + i));
    }
    p.Signal('d');
    p.Wait();
  });
  auto c = OpenCursor("Gaps");
  TFilter* f = c->AddFilter(nullptr, "Qty > 0", false, false, false, false, false, nullptr, true, nullptr);
  c->ActivateFilter(f);
  const std::int32_t live = kRows - static_cast<std::int32_t>(deleted.size());
  child.Signal('g');
  std::vector<std::uint8_t> b(c->RecordBufferSize());
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    std::int32_t count = 0;
    ASSERT_EQ(EngineCodeOf([&] {
                c->DeactivateFilter(f);
                c->ActivateFilter(f);
                count = c->GetRecordCount();
                c->First();
                while (c->GetNextRecord(b.data()) == 0) {
                }
              }),
              0);
    // Between a delete and its append one record less.
    EXPECT_GE(count, live - 1);
    EXPECT_LE(count, live);
  }
  EXPECT_EQ(child.Wait(), 'd');
  c->Refresh();
  EXPECT_EQ(c->GetRecordCount(), live);
  child.Signal('e');
  EXPECT_EQ(child.Join(), 0);
}

// ---- Another process changing the table between a filtered cursor's reads ------------------------

// A cursor in the order of an index, with a filter whose scan runs on
// another index: a change by another process that the scan meets first
// re-synchronises the cursor in its own order.  The cursor's position
// (the key of the record it stood on), the records next to it both ways,
// its whole order and its count follow a model of the table kept by hand.
class FilterResyncTest : public MixedTableTest {
 protected:
  static std::int32_t Scatter(std::int32_t i, std::int32_t salt) {
    std::uint32_t x = static_cast<std::uint32_t>(i) * 0x9E3779B1u + static_cast<std::uint32_t>(salt) * 0x85EBCA77u;
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    x ^= x >> 12;
    return static_cast<std::int32_t>(x & 0x7FFFFFFF);
  }
  // Four double-byte characters drawn over the whole of GBK (lead bytes
  // 0x81..0xFE, trail bytes 0x40..0x7E and 0x80..0xFE).
  static std::string GbkName(std::int32_t i) {
    std::string s;
    for (int k = 0; k < 4; ++k) {
      const std::int32_t h = Scatter(i, 11 + k);
      const int trail = h / 126 % 190;
      s += static_cast<char>(0x81 + h % 126);
      s += static_cast<char>(trail < 63 ? 0x40 + trail : 0x80 + trail - 63);
    }
    return s;
  }
};

TEST_F(FilterResyncTest, PositionOnTheCursorsIndexFollowsAnotherProcessesChanges) {
  enum Change { kNone, kDeleteCurrent, kDeleteAround, kInsertBefore, kInsertAfter, kMoveCurrent };
  struct Step {
    Change change;
    bool forwardFirst;  // Next from the position first, else Prior
  };
  const Step steps[] = {
      {kNone, true},         {kNone, false},         {kDeleteCurrent, true}, {kDeleteCurrent, false},
      {kDeleteAround, true}, {kDeleteAround, false}, {kInsertBefore, true},  {kInsertBefore, false},
      {kInsertAfter, true},  {kInsertAfter, false},  {kMoveCurrent, true},   {kMoveCurrent, false},
  };
  constexpr std::int32_t kFirstDay = 737012;
  struct Case {
    const char* name;
    const char* index;  // the cursor's order
    std::uint16_t keyField;  // 2 Num, 3 Name
    std::string filter;   // answered by the scan of another index
    bool onDays;          // the filter's field: Day, else Num
  };
  int y = 0, m = 0, d = 0;
  DecodeDayNumber(kFirstDay, y, m, d);
  char day[32];
  std::snprintf(day, sizeof day, "Day >= '%04d-%02d-%02d'", y, m, d);
  const Case cases[] = {
      {"scattered keys, filter on days", "ByNum", 2, day, true},
      {"GBK keys, filter on days", "ByName", 3, day, true},
      {"GBK keys, filter on numbers", "ByName", 3, "Num >= 0", false},
  };
  constexpr std::int32_t kRows = 120;
  int table = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string name = "Resync" + std::to_string(++table);
    MixedVariant v;
    v.Language = 2052;
    TTableDefinition def = MixedDefinition(v);
    def.HasTextIndex = false;
    {
      TDataTable* t = nullptr;
      ASSERT_EQ(dir->CreateTable(name, t, false, false, def), 0);
      t->FlushChanges(false, true, true, true, false);
      ASSERT_EQ(dir->CloseTable(t, false, false, false), 0);
    }
    // The model: live rows by record number.
    std::map<std::int32_t, MixedRow> rows;
    {
      auto w = OpenCursor(name);
      TableWriter writer(*w);
      for (std::int32_t i = 1; i <= kRows; ++i) {
        MixedRow r;
        r.Id = i;
        r.Num = (i * 7919 % 1009) * 16 - 8000;  // a permutation: no two alike
        r.Name = GbkName(i);
        r.Day = 737000 + Scatter(i, 3) % 40;
        rows[writer.Append(MixedImage(def, w->RecordBufferSize(), r))] = r;
      }
      w->Close();
    }
    const std::string folder = dir_;
    Peer child([&](Peer& p) {
      TDataSession session(false);
      TDataDirectory* cd = session.OpenDataDirectory("Child", folder, false);
      TDataCursor c(*cd);
      c.SetTableName(name);
      c.SetSourceOpen(true);
      c.Open();
      TableWriter w(c);
      // op, record number, then for a row: Id, Num, Day, the name's 8 bytes.
      for (;;) {
        const std::int32_t op = p.Take();
        if (op <= 0) return;
        const std::int32_t n = p.Take();
        if (op == 1) {
          w.Delete(n);
          p.Tell(0);
          continue;
        }
        MixedRow r;
        r.Id = p.Take();
        r.Num = p.Take();
        r.Day = p.Take();
        std::int32_t bytes[2] = {p.Take(), p.Take()};
        r.Name = std::string(reinterpret_cast<const char*>(bytes), 8);
        const std::vector<std::uint8_t> image = MixedImage(def, c.RecordBufferSize(), r);
        if (op == 2) {
          p.Tell(w.Append(image));
        } else {
          w.Modify(n, image);
          p.Tell(0);
        }
      }
    });
    const auto sendRow = [&](std::int32_t op, std::int32_t n, const MixedRow& r) {
      child.Tell(op);
      child.Tell(n);
      child.Tell(r.Id);
      child.Tell(*r.Num);
      child.Tell(*r.Day);
      std::int32_t bytes[2];
      std::memcpy(bytes, r.Name->data(), 8);
      child.Tell(bytes[0]);
      child.Tell(bytes[1]);
      return child.Take();
    };
    const auto sendDelete = [&](std::int32_t n) {
      child.Tell(1);
      child.Tell(n);
      EXPECT_EQ(child.Take(), 0);
    };

    auto c = OpenCursor(name, false);
    c->SetIndexName(k.index);
    TFilter* f = c->AddFilter(nullptr, k.filter.c_str(), false, false, false, false, false, nullptr, true,
                              nullptr);
    ASSERT_EQ(f->Level, 2);
    c->ActivateFilter(f);
    const std::uint16_t locale = c->LocaleId(), sortId = c->SortOrderId();
    const auto passes = [&](const MixedRow& r) { return k.onDays ? *r.Day >= kFirstDay : *r.Num >= 0; };
    // The model's order: the key, then the order the records were written
    // in (the record ids that equal keys end with; Ids count up as they do).
    const auto keyBefore = [&](const MixedRow& x, const MixedRow& z) {
      int cmp = 0;
      if (k.keyField == 2)
        cmp = *x.Num < *z.Num ? -1 : *x.Num > *z.Num ? 1 : 0;
      else
        cmp = CompareStringLocale(locale, sortId, x.Name->data(), z.Name->data(), 8, false);
      return cmp != 0 ? cmp < 0 : x.Id < z.Id;
    };
    const auto before = [&](std::int32_t a, std::int32_t b) { return keyBefore(rows.at(a), rows.at(b)); };
    const auto visible = [&] {
      std::vector<std::int32_t> order;
      for (const auto& [n, r] : rows)
        if (passes(r)) order.push_back(n);
      std::sort(order.begin(), order.end(), before);
      return order;
    };
    std::vector<std::uint8_t> b(c->RecordBufferSize());
    const auto idOf = [&] {
      std::int32_t id = 0;
      bool blank = false;
      c->GetField(1, b.data(), &id, blank);
      return id;
    };
    const auto ids = [&](const std::vector<std::int32_t>& order) {
      std::vector<std::int32_t> out;
      for (std::int32_t n : order) out.push_back(rows.at(n).Id);
      return out;
    };
    std::int32_t nextId = 1000;
    int stepNumber = 0;
    for (const Step& s : steps) {
      SCOPED_TRACE("step " + std::to_string(stepNumber));
      std::vector<std::int32_t> order = visible();
      ASSERT_GT(order.size(), 8u);
      ASSERT_LT(order.size(), rows.size());
      const std::size_t spot = 2 + static_cast<std::size_t>(stepNumber++ * 13) % (order.size() - 4);
      // On the record at spot, as the reads leave it.
      c->First();
      for (std::size_t i = 0; i <= spot; ++i) ASSERT_EQ(c->GetNextRecord(b.data()), 0);
      ASSERT_EQ(idOf(), rows.at(order[spot]).Id);
      const std::int32_t current = order[spot];
      // The position is the key this record has now, also after it
      // changes or goes.
      const MixedRow held = rows.at(current);
      // The index pages leave this process's cache, as those of a large
      // table do: the filter's scan is the first to read from the file.
      c->Table()->IndexFile().ClearCache(false);
      switch (s.change) {
        case kNone:
          break;
        case kDeleteCurrent:
          sendDelete(current);
          rows.erase(current);
          break;
        case kDeleteAround:
          for (std::int32_t n : {order[spot - 1], order[spot + 1]}) {
            sendDelete(n);
            rows.erase(n);
          }
          break;
        case kInsertBefore:
        case kInsertAfter: {
          MixedRow r = rows.at(order[s.change == kInsertBefore ? spot - 1 : spot + 1]);
          r.Id = ++nextId;
          const std::int32_t n = sendRow(2, 0, r);
          ASSERT_GT(n, 0);
          rows[n] = r;
          break;
        }
        case kMoveCurrent: {
          // To the far end of the order: the key of the first or last record.
          MixedRow r = held;
          const MixedRow& far = rows.at(spot < order.size() / 2 ? order.back() : order.front());
          if (k.keyField == 2)
            r.Num = *far.Num + (spot < order.size() / 2 ? 16 : -16);
          else
            r.Name = far.Name;
          EXPECT_EQ(sendRow(3, current, r), 0);
          rows[current] = r;
          break;
        }
      }
      // The filter's scan meets the change and re-synchronises.
      c->ActivateFilter(f);
      order = visible();
      EXPECT_EQ(c->GetRecordCount(), static_cast<std::int32_t>(order.size()));
      // Where the held key falls in the new order: the records before it,
      // and the first after it (the record itself when it is still there).
      const std::ptrdiff_t below =
          std::count_if(order.begin(), order.end(), [&](std::int32_t n) { return keyBefore(rows.at(n), held); });
      const bool stillThere = rows.count(current) != 0 && passes(rows.at(current)) &&
                              !keyBefore(rows.at(current), held) && !keyBefore(held, rows.at(current));
      const std::ptrdiff_t after = stillThere ? below + 1 : below;
      std::int32_t want = 0;
      if (s.forwardFirst) {
        ASSERT_LT(after, static_cast<std::ptrdiff_t>(order.size()));
        ASSERT_EQ(c->GetNextRecord(b.data()), 0);
        EXPECT_EQ(idOf(), rows.at(order[static_cast<std::size_t>(after)]).Id);
        ASSERT_EQ(c->GetPriorRecord(b.data()), 0);
        want = rows.at(order[static_cast<std::size_t>(after - 1)]).Id;
      } else {
        ASSERT_GT(below, 0);
        ASSERT_EQ(c->GetPriorRecord(b.data()), 0);
        EXPECT_EQ(idOf(), rows.at(order[static_cast<std::size_t>(below - 1)]).Id);
        ASSERT_EQ(c->GetNextRecord(b.data()), 0);
        want = rows.at(order[static_cast<std::size_t>(below)]).Id;
      }
      EXPECT_EQ(idOf(), want);
      // The whole order both ways.
      const std::vector<std::int32_t> forward = ids(order);
      EXPECT_EQ(VisibleIds(*c), forward);
      std::vector<std::int32_t> backward;
      c->Last();
      while (c->GetPriorRecord(b.data()) == 0) backward.push_back(idOf());
      EXPECT_EQ(backward, std::vector<std::int32_t>(forward.rbegin(), forward.rend()));
      EXPECT_EQ(c->GetRecordCount(), static_cast<std::int32_t>(order.size()));
    }
    child.Tell(0);
    EXPECT_EQ(child.Join(), 0);
  }
}

}  // namespace
}  // namespace korvax::testing
