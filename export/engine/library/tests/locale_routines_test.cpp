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

// A case-insensitive key search answers for a text only when its key form
// tells the text's double-byte characters apart.
TEST(CaseKeysKeepDoubleByteChars, ACharacterWhoseBytesShareAKeyFormIsNoKey) {
  const struct {
    const char* text;
    bool keeps;
  } cases[] = {
      {"ABC", true},
      {"", true},
      {"\xB0\x41", false},          // 癆: 0xB0 0x61 (癮) has its key
      {"\xB0\x61", false},
      {"\xC0\xA1", false},          // 馈: lead 0xC0 is the key form of 0xE0 (唷 E0 A1)
      {"\xE0\xA1", false},
      {"\xD6\xD0\xB0\xA1", false},  // 中啊: 0xD6 is the key form of 0xF6
      {"\xA1\xA2", true},           // no other byte has the key form of 0xA1 or 0xA2
      {"X\xA1\xA2Y", true},
      {"\x81!", false},              // a lead byte of its own
      {"\xE1\xFF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CaseKeysKeepDoubleByteChars(0, 0, c.text), c.keeps);
  }
  // Another language reads no double-byte characters.
  EXPECT_TRUE(CaseKeysKeepDoubleByteChars(kEnglish, 0, "\xB0\x41"));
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

}  // namespace
}  // namespace korvax
