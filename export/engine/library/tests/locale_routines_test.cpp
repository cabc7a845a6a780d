#include "engine/library/locale_routines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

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

}  // namespace
}  // namespace korvax
