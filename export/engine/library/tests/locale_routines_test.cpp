#include "engine/library/locale_routines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "code_page_scope.h"

namespace korvax {
namespace {

constexpr std::uint16_t kEnglish = 1033;
constexpr std::uint16_t kUnknownLanguage = 0x7777;

TEST(LocaleIds, MakeIds) {
  EXPECT_EQ(MakeLocaleID(0x0407, 1), 0x10407u);
  EXPECT_EQ(MakeLanguageID(9, 1), 1033);
  EXPECT_EQ(MakeLanguageID(7, 2), 0x0807);
  EXPECT_TRUE(IsValidLocaleID(MakeLocaleID(kEnglish, 0)));
  EXPECT_FALSE(IsValidLocaleID(MakeLocaleID(kUnknownLanguage, 0)));
  EXPECT_EQ(GetOSPlatform(), 2);
  EXPECT_FALSE(GetOSVersion() == 4 * kCurrencyScale && GetOSPlatform() == 1);
}

TEST(CompareStringLocale, LanguageZeroComparesInLocale1033) {
  for (std::uint16_t sort : {0, 1, 5}) {
    EXPECT_EQ(CompareStringLocale(0, sort, "abc", "ABC", 0, true), 0) << sort;
    EXPECT_EQ(CompareStringLocale(0, sort, "abc", "ABC", 0, false), -1) << sort;
    EXPECT_EQ(CompareStringLocale(0, sort, "apple", "Banana", 0, false), -1) << sort;
  }
  EXPECT_EQ(CompareStringLocale(kEnglish, 0, "b", "a", 0, false), 1);
  EXPECT_EQ(CompareStringLocale(kEnglish, 0, nullptr, "", 0, false), 0);
}

TEST(CompareStringLocale, ExplicitLengthStopsAtTheShorterText) {
  // Both buffers end exactly after their bytes: a read past "ab" would be
  // caught by ASan.
  auto a = std::make_unique<char[]>(3);
  std::memcpy(a.get(), "ab", 3);
  auto b = std::make_unique<char[]>(6);
  std::memcpy(b.get(), "abcde", 6);
  EXPECT_EQ(CompareStringLocale(kEnglish, 0, a.get(), b.get(), 100, false), -1);
  EXPECT_EQ(CompareStringLocale(kEnglish, 0, a.get(), b.get(), 2, false), 0);
  EXPECT_EQ(CompareStringLocale(kEnglish, 0, "abX", "abY", 2, false), 0);
  EXPECT_EQ(CompareStringLocale(kEnglish, 0, "abX", "abY", 3, false), -1);
}

TEST(CompareStringLocale, UnknownLocaleFallsBackToByteOrderNeverLess) {
  EXPECT_EQ(CompareStringLocale(kUnknownLanguage, 0, "b", "a", 0, false), 1);
  EXPECT_EQ(CompareStringLocale(kUnknownLanguage, 0, "a", "a", 0, false), 0);
  EXPECT_EQ(CompareStringLocale(kUnknownLanguage, 0, "B", "a", 0, false), -1);
  EXPECT_EQ(CompareStringLocale(kUnknownLanguage, 0, "a", "ab", 0, false), -1);
  EXPECT_EQ(CompareCharLocale(MakeLocaleID(kUnknownLanguage, 0), 0x90, 0x20), 1);
}

TEST(CompareCharsLocale, LanguageZeroIsUnsignedBytes) {
  EXPECT_EQ(CompareCharsLocale(0, 0, 0x61, 0x62), -1);
  EXPECT_EQ(CompareCharsLocale(0, 0, 0x80, 0x7F), 1);
  EXPECT_EQ(CompareCharsLocale(0, 0, 'a', 'a'), 0);
  EXPECT_EQ(CompareCharsLocale(0, 0, 'a', 'A'), 1);
  // In a locale, marks are ignored but case is not.
  EXPECT_EQ(CompareCharsLocale(kEnglish, 0, 0xE9, 'e'), 0);  // cp1252 e acute
  EXPECT_NE(CompareCharsLocale(kEnglish, 0, 'a', 'A'), 0);
  EXPECT_EQ(CompareCharItems({'a', MakeLocaleID(kEnglish, 0)}, {'b', MakeLocaleID(kEnglish, 0)}), -1);
}

TEST(CaseMapping, InPlaceInTheLocale) {
  char text[] = "caf\xE9 Bar";
  UpperCaseLocale(kEnglish, 0, text);
  EXPECT_STREQ(text, "CAF\xC9 BAR");
  LowerCaseLocale(0, 0, text);  // language 0: locale 1033
  EXPECT_STREQ(text, "caf\xE9 bar");
  char unknown[] = "ab\xE9";
  UpperCaseLocale(kUnknownLanguage, 0, unknown);  // only a..z without a locale
  EXPECT_STREQ(unknown, "AB\xE9");
  char empty[] = "";
  UpperCaseLocale(kEnglish, 0, empty);
  EXPECT_STREQ(empty, "");
}

TEST(CaseMapping, CopyPathGivesTheSameResult) {
  RunningOnWindows95 = true;
  char text[] = "mixed Case";
  UpperCaseLocale(kEnglish, 0, text);
  RunningOnWindows95 = false;
  EXPECT_STREQ(text, "MIXED CASE");
}

// Under language 0 texts are in the process code page (936): the text case
// mapping leaves double-byte characters whole, the key form stays as index
// files hold it.
TEST(CaseMapping, TextFormLeavesDoubleByteCharactersWhole) {
  const struct {
    const char* text;
    const char* upper;
    const char* lower;
  } cases[] = {
      {"\xB0\x61", "\xB0\x61", "\xB0\x61"},                        // 癮: trail byte 'a'
      {"\xB0\x61\x61", "\xB0\x61\x41", "\xB0\x61\x61"},           // 癮a
      {"\xD6\xD0\xCE\xC4\xD7\xD6\xB7\xFB", "\xD6\xD0\xCE\xC4\xD7\xD6\xB7\xFB",
       "\xD6\xD0\xCE\xC4\xD7\xD6\xB7\xFB"},                       // 中文字符
      {"A\xC0\xEE b", "A\xC0\xEE B", "a\xC0\xEE b"},                // A李 b
      {"ab", "AB", "ab"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string upper = c.text, lower = c.text;
    UpperCaseText(0, 0, upper.data());
    LowerCaseText(0, 0, lower.data());
    EXPECT_EQ(upper, c.upper);
    EXPECT_EQ(lower, c.lower);
  }
  // Another language maps as before; so does the key form.
  char text[] = "caf\xE9";
  UpperCaseText(kEnglish, 0, text);
  EXPECT_STREQ(text, "CAF\xC9");
  char key[] = "\xB0\x61";
  UpperCaseLocale(0, 0, key);
  EXPECT_STREQ(key, "\xB0\x41");
}

TEST(CharByteLength, ALeadByteNeedsATrailByte) {
  const struct {
    int codePage;
    const char* text;
    std::size_t bytes;
  } cases[] = {
      {936, "\xB0\x61", 2}, {936, "\x81\x40", 2}, {936, "\x81\xFE", 2}, {936, "\x81_", 2},
      {936, "\x81", 1},      {936, "\x81%", 1},     {936, "\x81\x3F", 1}, {936, "\x81\x7F", 1},
      {936, "\x81\xFF", 1}, {936, "\x80\x40", 1}, {936, "a\x40", 1},     {950, "\xA4\x40", 2},
      {950, "\xA4\x80", 1}, {949, "\xB0\x41", 2}, {949, "\xB0\x5F", 1}, {932, "\x82\xA0", 2},
      {932, "\x82\xFD", 1}, {0, "\xB0\x61", 1},   {1252, "\xB0\x61", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.codePage) + " " + c.text);
    EXPECT_EQ(CharByteLength(c.codePage, c.text), c.bytes);
  }
}

// A case-insensitive key search answers for a text when every text equal to
// it ignoring case has its key; more texts may share the key (the records
// are compared again).
TEST(CaseKeysFindEveryMatch, ACharacterWhoseOtherCaseHasAnotherKeyIsNoKey) {
  const struct {
    const char* text;
    bool finds;
  } cases[] = {
      {"ABC", true},
      {"", true},
      {"\xB0\x41", true},           // 癆: 癮 (B0 61) shares its key, compared again
      {"\xC0\xA1", true},
      {"\xA3\xC1", true},           // Ａ and ａ (A3 E1) share a key
      {"\xA3\xE1", true},
      {"\xA3\xD7", false},          // Ｗ: ｗ (A3 F7) keeps its own key
      {"x\xA3\xF7", false},
      {"\x81!", true},              // a lead byte of its own equals only itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CaseKeysFindEveryMatch(0, 0, c.text), c.finds);
  }
  // Another language reads no double-byte characters.
  EXPECT_TRUE(CaseKeysFindEveryMatch(kEnglish, 0, "\xA3\xD7"));
}

TEST(EndsInLoneLeadByte, APrefixEndingInALeadByteOfItsOwnOrInsideACharacter) {
  const struct {
    const char* text;
    std::size_t length;
    bool lone;
  } cases[] = {
      {"\x81", 1, true},        {"\x81\x41", 2, false}, {"\x81\x41", 1, true}, {"a\xC0", 2, true},
      {"a\xC0\xEE", 3, false},  {"abc", 2, false},      {"\xC0\xEE" "b", 3, false}, {"", 0, false},
      {"\xFF", 1, false},  // no lead byte in GBK
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EndsInLoneLeadByte(0, c.text, c.length), c.lone);
  }
  EXPECT_FALSE(EndsInLoneLeadByte(kEnglish, "\x81", 1));
}

// Under language 0 in GBK a double-byte character is one character, equal
// only to itself and ordered by its bytes, after ASCII; Latin texts compare
// as the locale does.
TEST(CompareStringLocale, DoubleByteCharactersEqualOnlyThemselves) {
  const struct {
    const char* a;
    const char* b;
    bool ignoreCase;
    int order;
  } cases[] = {
      {"\xC0\xEE", "\xC1\xEE", false, -1},      // 李 / 令 (read as 1252: Àî / Áî, equal ignoring marks)
      {"\xC0\xEE", "\xC2\xEE", false, -1},      // 李 / 骂
      {"\xC0\xEE", "Ai", false, 1},             // 李 / Ai: ASCII first
      {"\xC0\xEE", "Ai", true, 1},
      {"\xC8\xCB", "\xC9\xCB", false, -1},      // 人 / 伤
      {"\x81\x41", "A", false, 1},              // 丄 / A: 0x81 is no 1252 character
      {"\x81\x41", "a", true, 1},
      {"\x81", "", false, 1},                   // a lead byte of its own is a character
      {"\xC0\xEE\xC4\xC8", "\xC1\xEE\xC4\xC8", false, -1},  // 李娜 / 令娜
      {"\xC0\xEE\xC4\xC8", "\xC0\xEE\xC4\xC8", false, 0},
      {"\xC0\xEE" "a", "\xC0\xEE" "A", true, 0},
      {"\xC0\xEE" "a", "\xC0\xEE" "A", false, -1},
      {"\xF4\xAF\xC9\xBE\xBC\x6B", "\xF4\xAF\xC9\xBE\xBC\x4B", true, 1},  // 糼 / 糑
      {"\xA3\xC1", "\xA3\xE1", true, 0},         // Ａ / ａ
      {"\xA3\xC1", "\xA3\xE1", false, -1},
      {"\xA3\xD7", "\xA3\xF7", true, 0},         // Ｗ / ｗ
      {"\xB0\x61", "\xB0\x41", true, 1},         // 癮 / 癆: not letters
      {"abc", "ABC", true, 0},
      {"abc", "ABD", false, -1},
      {"apple", "Banana", false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b + (c.ignoreCase ? " ignoring case" : ""));
    EXPECT_EQ(CompareStringLocale(0, 0, c.a, c.b, 0, c.ignoreCase), c.order);
    EXPECT_EQ(CompareStringLocale(0, 0, c.b, c.a, 0, c.ignoreCase), -c.order);
  }
}

// The order of texts with double-byte characters is a total order: sorting
// a mix of them gives one order whatever they start from, each pair in it
// as the comparison says.
TEST(CompareStringLocale, MixedTextsOrderConsistently) {
  const std::vector<std::string> texts = {
      "\xC0\xEE", "\xC1\xEE", "Ai", "ai", "A", "\xC0\xEE" "a", "a\xC0\xEE", "A\xC0\xEE", "\x81\x41", "\x81",
      "", "\xB0\x61", "\xB0\x41", "b", "co-op", "coop", "\xA3\xC1", "\xA3\xE1", "\xC0\xEE\xC4\xC8", "Ai\xC0\xEE",
      "\x01\xC0\xEE", "\x01", "a\x01\xC0\xEE", "\x01" "a"};  // the locale ignores 0x01
  for (const bool ignoreCase : {false, true}) {
    for (std::size_t x = 0; x < texts.size(); ++x)
      for (std::size_t y = 0; y < texts.size(); ++y)
        for (std::size_t z = 0; z < texts.size(); ++z) {
          const auto cmp = [&](std::size_t i, std::size_t j) {
            return CompareStringLocale(0, 0, texts[i].c_str(), texts[j].c_str(), 0, ignoreCase);
          };
          if (cmp(x, y) <= 0 && cmp(y, z) <= 0) {
            EXPECT_LE(cmp(x, z), 0) << texts[x] << " " << texts[y] << " " << texts[z];
          }
        }
  }
}

// Two texts have the same equality key exactly when they compare equal: in
// language 0 with double-byte characters beside ASCII runs (the locale
// ignores 0x01), in Latin languages that ignore marks and read \xDF as
// "ss", in the Chinese collation and in an unknown language (byte order).
TEST(TextEqualityKey, KeysAreEqualExactlyWhenTextsCompareEqual) {
  const std::vector<std::string> texts = {
      "", "a", "A", "ab", "a\x01" "b", "\x01", "ba", "caf\xE9", "cafe", "Cafe", "stra\xDF" "e", "strasse",
      "\xC0\xEE", "\xC0\xEE\x01", "\x01\xC0\xEE", "\xC1\xEE", "a\xC0\xEE", "\xC0\xEE" "a", "\xC0\xEE" "A",
      "\xB0\x61", "\xB0\x41", "\xB0" "a", "\x81\x40", "\x81", "\xFE\xFE", "\xA3\xC1", "\xA3\xE1", "\xE4",
      "ae", "co-op", "coop", " a", "a "};
  const struct {
    std::uint16_t language, sort;
  } locales[] = {{0, 0}, {0x0409, 0}, {0x0407, 0}, {0x0407, 1}, {0x0804, 0}, {0x7777, 0}};
  for (const auto& l : locales) {
    SCOPED_TRACE(std::to_string(l.language) + "/" + std::to_string(l.sort));
    std::vector<std::string> keys(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) TextEqualityKey(l.language, l.sort, texts[i].c_str(), keys[i]);
    for (std::size_t i = 0; i < texts.size(); ++i)
      for (std::size_t j = 0; j < texts.size(); ++j)
        EXPECT_EQ(keys[i] == keys[j],
                  CompareStringLocale(l.language, l.sort, texts[i].c_str(), texts[j].c_str(), 0, false) == 0)
            << texts[i] << " / " << texts[j];
  }
  std::string a, b;
  TextEqualityKey(0, 0, "a\x01" "b", a);
  TextEqualityKey(0, 0, "ab", b);
  EXPECT_EQ(a, b);
  TextEqualityKey(0x0407, 0, "stra\xDF" "e", a);
  TextEqualityKey(0x0407, 0, "strasse", b);
  EXPECT_EQ(a, b);
}

TEST(ComparePartialLocale, DoubleByteCharactersMatchOnlyThemselves) {
  const struct {
    const char* a;
    const char* b;
    int length;
    bool ignoreCase;
    bool equal;
  } cases[] = {
      {"\xC0\xEE\xC4\xC8", "A", 1, false, false},       // 李娜 / A: no 'A' inside 李
      {"\xC0\xEE\xC4\xC8", "a", 1, true, false},
      {"\xD6\xD0\xCE\xC4", "O", 1, true, false},       // 中文 / O
      {"\xC0\xEE\xC4\xC8", "\xC0\xEE", 2, false, true},  // 李娜 / 李
      {"\xC0\xEE\xC4\xC8", "\xC0\xEE\xC4\xC8", 0, false, true},
      {"\xC0\xEEx", "\xC0\xEEX", 3, true, true},          // 李x / 李X, case ignored
      {"\xC0\xEEx", "\xC0\xEEX", 3, false, false},
      {"Anna", "A", 1, false, true},
      {"Smith", "SM", 2, true, true},
      {"\xB0\x61", "\xB0\x41", 2, true, false},           // 癮 / 癆
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(ComparePartialLocale(0, 0, c.a, c.b, c.length, c.ignoreCase) == 0, c.equal);
  }
}

// A run of single-byte characters between double-byte ones compares as the
// locale compares it whole: where the locale ignores a character, or
// equals runs of other lengths, so does the partial comparison.  (In GBK
// a byte from 0x81 on starts a double-byte character: the runs are ASCII.)
TEST(ComparePartialLocale, RunsBesideDoubleByteCharactersCompareAsTheLocaleDoes) {
  const struct {
    const char* x;
    const char* y;
  } runs[] = {
      {"a\x01" "b", "ab"}, {"ab", "a\x01" "b"}, {"\x01", ""}, {"a\x7F" "b", "ab"}, {"co-op", "coop"},
      {"Smith", "SMITH"}, {"abc", "abd"},       {"ab", "abc"}, {"", ""},
  };
  const std::string d = "\xB0\x61";  // 癮
  for (const auto& r : runs) {
    for (const bool ignoreCase : {false, true}) {
      const bool equal = CompareStringLocale(0, 0, r.x, r.y, 0, ignoreCase) == 0;
      const std::string x = r.x, y = r.y;
      const std::pair<std::string, std::string> forms[] = {
          {x + d, y + d}, {d + x, d + y}, {x + d + x, y + d + y}, {d + x + d, d + y + d}};
      for (const auto& f : forms) {
        SCOPED_TRACE(f.first + " / " + f.second + (ignoreCase ? " ignoring case" : ""));
        EXPECT_EQ(ComparePartialLocale(0, 0, f.first.c_str(), f.second.c_str(), 0, ignoreCase) == 0, equal);
        // A prefix of the same length compares as the whole texts.
        if (f.first.size() == f.second.size()) {
          const std::string longer = f.first + "\xB0\x41z";
          EXPECT_EQ(ComparePartialLocale(0, 0, longer.c_str(), f.second.c_str(), static_cast<int>(f.second.size()),
                                         ignoreCase) == 0,
                    equal);
        }
      }
    }
  }
}

// The byte answers of a partial match against a fixed text are those of
// ComparePartialLocale, with the fixed text on either side, ignoring case
// or not, over lengths that cut the texts or not, in GBK and in cp1252
// (where the locale ignores the accent of 0xE1, a acute); the texts of
// other bytes are left to the locale.
TEST(TPartialEquality, DecidesAsComparePartialLocale) {
  const std::vector<std::string> fixedTexts = {"abc", "ABC", "aBc", "a1", "Z9z", "", "a-b", "ab\xB0\x61", "abcdefgh"};
  const std::vector<std::string> texts = {
      "",     "a",     "ab",     "abc",   "abd",    "ABC",         "AbC",   "abcd",   "abcdefgh", "abcdefgi",
      "a1",   "A1",    "a10",    "Z9z",   "z9Z",    "a b",         "a-b",   "ab-",    "a\x01" "bc", "\xE1" "bc",
      "\xB0\x61", "ab\xB0\x61", "ab\xB0\x41", "abc\xB0\x61", "\xC0\xEE\xC4\xC8", "aB\xC0", "a\x7F" "bc", " abc"};
  for (const int codePage : {936, 1252}) {
    testing::CodePageScope scope(codePage);
    for (const std::string& fixed : fixedTexts)
      for (const int length : {0, 1, 2, 3, 4})
        for (const bool ignoreCase : {false, true}) {
          const TPartialEquality equality(0, fixed.c_str(), length, ignoreCase);
          for (const std::string& whole : texts)
            // The whole text, and the text cut by one byte (as by a field).
            for (const std::size_t size : {whole.size(), whole.empty() ? 0 : whole.size() - 1}) {
              const int decided = equality.Decide(whole.c_str(), size);
              if (decided < 0) continue;
              const std::string text = whole.substr(0, size);
              SCOPED_TRACE(std::to_string(codePage) + ": '" + text + "' / '" + fixed + "' over " +
                           std::to_string(length) + (ignoreCase ? " ignoring case" : ""));
              EXPECT_EQ(decided == 1,
                        ComparePartialLocale(0, 0, text.c_str(), fixed.c_str(), length, ignoreCase) == 0);
              EXPECT_EQ(decided == 1,
                        ComparePartialLocale(0, 0, fixed.c_str(), text.c_str(), length, ignoreCase) == 0);
            }
        }
  }
}

}  // namespace
}  // namespace korvax

namespace korvax {
namespace {

// A text cut to a field keeps whole characters of the process code page.
TEST(FitTextLength, KeepsWholeDoubleByteCharacters) {
  const std::string chinese = "a\xD6\xD0\xCE\xC4\xD7\xD6\xB7\xFB\xB4\xAE";  // a中文字符串
  const struct {
    std::string text;
    std::size_t room;
    std::size_t kept;
  } cases[] = {
      {chinese, 10, 9},  {chinese, 11, 11}, {chinese, 12, 11}, {chinese, 1, 1},  {chinese, 2, 1},
      {chinese, 3, 3},   {chinese, 0, 0},   {"abcdef", 3, 3},  {"ab\x81", 3, 3},  // a lead byte of its own at the end
      {"ab\x81\x41", 3, 2}, {"\x81%\x81\x41", 2, 2}, {"", 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " in " + std::to_string(c.room));
    EXPECT_EQ(FitTextLength(c.text.c_str(), c.text.size(), c.room), c.kept);
  }
  // Only up to the zero byte.
  EXPECT_EQ(FitTextLength("ab\0cd", 5, 4), 2u);
}

}  // namespace
}  // namespace korvax
