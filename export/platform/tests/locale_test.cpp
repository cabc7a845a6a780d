#include "platform/locale.h"
#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

constexpr std::uint32_t kStringSort = NORM_IGNORENONSPACE | SORT_STRINGSORT;
constexpr LCID kEnglishUS = 0x0409;
constexpr LCID kGerman = 0x0407;

int Compare(LCID lcid, std::uint32_t flags, const std::string& a, const std::string& b) {
  return CompareStringA(lcid, flags, a.data(), static_cast<int>(a.size()), b.data(),
                        static_cast<int>(b.size()));
}

TEST(Locale, EveryEngineLanguageIsAValidLocale) {
  // (primary, sub) of every language of the engine's list but "ANSI Standard".
  const int languages[][2] = {
      {54, 1}, {28, 1}, {1, 1},  {1, 2},  {1, 3},  {1, 4},  {1, 5},  {1, 6},  {1, 7},  {1, 8},
      {1, 9},  {1, 10}, {1, 11}, {1, 12}, {1, 13}, {1, 14}, {1, 15}, {1, 16}, {45, 1}, {35, 1},
      {2, 1},  {3, 1},  {26, 1}, {5, 1},  {6, 1},  {19, 1}, {19, 2}, {9, 1},  {9, 2},  {9, 3},
      {9, 4},  {9, 5},  {9, 6},  {9, 7},  {9, 8},  {9, 9},  {9, 10}, {9, 11}, {37, 1}, {56, 1},
      {41, 1}, {11, 1}, {12, 1}, {12, 2}, {12, 3}, {12, 4}, {12, 5}, {7, 1},  {7, 2},  {7, 3},
      {7, 4},  {7, 5},  {8, 1},  {13, 1}, {14, 1}, {15, 1}, {33, 1}, {16, 1}, {16, 2}, {38, 1},
      {39, 1}, {20, 1}, {20, 2}, {21, 1}, {22, 2}, {24, 1}, {25, 1}, {26, 2}, {26, 3}, {27, 1},
      {36, 1}, {10, 1}, {10, 2}, {10, 3}, {10, 4}, {10, 5}, {10, 6}, {10, 7}, {10, 8}, {10, 9},
      {10, 10}, {10, 11}, {10, 12}, {10, 13}, {10, 14}, {10, 15}, {10, 16}, {10, 17}, {10, 18},
      {10, 19}, {10, 20}, {29, 1}, {29, 2}, {30, 1}, {31, 1}, {34, 1}, {42, 1}, {22, 1},
  };
  EXPECT_EQ(std::size(languages), 98u);
  for (const auto& l : languages) {
    LCID lcid = static_cast<LCID>(l[0] + l[1] * 1024);
    EXPECT_TRUE(IsValidLocale(lcid, LCID_INSTALLED)) << std::hex << lcid;
    EXPECT_NE(LocaleCodePage(lcid), 0) << std::hex << lcid;
    EXPECT_EQ(CompareStringA(lcid, kStringSort, "a", 1, "b", 1), CSTR_LESS_THAN) << std::hex << lcid;
  }
}

TEST(Locale, CodePagesAndSortIds) {
  struct Case {
    LCID lcid;
    int codePage;
  } cases[] = {{0x0409, 1252}, {0x041E, 874}, {0x0804, 936}, {0x0405, 1250}, {0x0419, 1251},
               {0x0408, 1253}, {0x041F, 1254}, {0x040D, 1255}, {0x0401, 1256}, {0x0425, 1257},
               {0x042A, 1258}};
  for (const Case& c : cases) EXPECT_EQ(LocaleCodePage(c.lcid), c.codePage) << std::hex << c.lcid;
  EXPECT_TRUE(IsValidLocale(MakeLcid(0x0407, SORT_GERMAN_PHONE_BOOK), LCID_INSTALLED));
  EXPECT_TRUE(IsValidLocale(MakeLcid(0x0807, SORT_GERMAN_PHONE_BOOK), LCID_SUPPORTED));
  EXPECT_FALSE(IsValidLocale(MakeLcid(0x0409, SORT_GERMAN_PHONE_BOOK), LCID_INSTALLED));
  EXPECT_FALSE(IsValidLocale(MakeLcid(0x0409, 5), LCID_INSTALLED));
  EXPECT_FALSE(IsValidLocale(0x0000, LCID_INSTALLED));
  EXPECT_FALSE(IsValidLocale(0x7777, LCID_INSTALLED));
  EXPECT_FALSE(IsValidLocale(0x0409, 0x8));
  EXPECT_EQ(LocaleIcuName(MakeLcid(0x0407, 1)), "de_DE@collation=phonebook");
  EXPECT_EQ(LocaleIcuName(0x0C0A), "es_ES");
  EXPECT_EQ(LocaleIcuName(0x7777), "");
}

TEST(Locale, CompareHonoursCaseAndMarkFlags) {
  // cp1252: 0xE9 e acute, 0xC9 E acute.
  EXPECT_EQ(Compare(kEnglishUS, kStringSort, "abc", "abd"), CSTR_LESS_THAN);
  EXPECT_EQ(Compare(kEnglishUS, kStringSort, "abc", "ABC"), CSTR_LESS_THAN);  // lower first
  EXPECT_EQ(Compare(kEnglishUS, kStringSort | NORM_IGNORECASE, "abc", "ABC"), CSTR_EQUAL);
  EXPECT_EQ(Compare(kEnglishUS, kStringSort, "caf\xE9", "cafe"), CSTR_EQUAL);
  EXPECT_EQ(Compare(kEnglishUS, SORT_STRINGSORT, "caf\xE9", "cafe"), CSTR_GREATER_THAN);
  EXPECT_EQ(Compare(kEnglishUS, kStringSort | NORM_IGNORECASE, "CAF\xC9", "cafe"), CSTR_EQUAL);
  EXPECT_EQ(Compare(kEnglishUS, kStringSort, "apple", "Banana"), CSTR_LESS_THAN);  // not by bytes
  EXPECT_EQ(Compare(kEnglishUS, kStringSort, "", "a"), CSTR_LESS_THAN);
  EXPECT_EQ(CompareStringA(kEnglishUS, kStringSort, "abc", -1, "abc", -1), CSTR_EQUAL);
}

TEST(Locale, CompareFailsForBadArguments) {
  EXPECT_EQ(Compare(0x7777, kStringSort, "a", "b"), 0);
  EXPECT_EQ(Compare(kEnglishUS, 0x4, "a", "b"), 0);  // flag not understood
  EXPECT_EQ(CompareStringA(kEnglishUS, kStringSort, nullptr, 1, "b", 1), 0);
  EXPECT_EQ(CompareStringA(kEnglishUS, kStringSort, "a", -2, "b", 1), 0);
}

// A collation key is of no use where the comparison fails; otherwise
// two texts have equal keys exactly when they compare equal.
TEST(Locale, CollationKeysFollowTheComparison) {
  std::string key;
  EXPECT_FALSE(CollationKeyA(0x7777, kStringSort, "a", 1, key));
  EXPECT_FALSE(CollationKeyA(kEnglishUS, 0x4, "a", 1, key));
  EXPECT_FALSE(CollationKeyA(kEnglishUS, kStringSort, nullptr, 1, key));
  const std::vector<std::string> texts = {"", "a", "A", "a\x01", "caf\xE9", "cafe", "CAF\xC9", "\xE4", "ae", "ad"};
  for (const LCID lcid : {kEnglishUS, kGerman, MakeLcid(kGerman, SORT_GERMAN_PHONE_BOOK)})
    for (const std::uint32_t flags : {kStringSort, kStringSort | NORM_IGNORECASE, std::uint32_t{SORT_STRINGSORT}})
      for (const std::string& a : texts)
        for (const std::string& b : texts) {
          std::string ka, kb;
          ASSERT_TRUE(CollationKeyA(lcid, flags, a.data(), static_cast<int>(a.size()), ka));
          ASSERT_TRUE(CollationKeyA(lcid, flags, b.data(), static_cast<int>(b.size()), kb));
          EXPECT_EQ(ka == kb, Compare(lcid, flags, a, b) == CSTR_EQUAL) << lcid << " " << flags << " " << a << " / " << b;
        }
}

TEST(Locale, GermanPhoneBookOrderDiffersFromTheDefault) {
  // cp1252: 0xE4 is a umlaut.  The default order takes it as an accented a
  // (before "ad"); the phone book order as "ae" (after "ad").
  const std::string umlaut = "\xE4";
  EXPECT_EQ(Compare(kGerman, kStringSort, umlaut, "ad"), CSTR_LESS_THAN);
  EXPECT_EQ(Compare(MakeLcid(kGerman, SORT_GERMAN_PHONE_BOOK), kStringSort, umlaut, "ad"),
            CSTR_GREATER_THAN);
}

TEST(Locale, TraditionalSpanishSortsChAfterC) {
  EXPECT_EQ(Compare(0x040A, kStringSort, "chico", "cuna"), CSTR_GREATER_THAN);
  EXPECT_EQ(Compare(0x0C0A, kStringSort, "chico", "cuna"), CSTR_LESS_THAN);
}

TEST(Locale, DoubleByteTextComparesAsCharacters) {
  // GBK: 0xB0A1 is U+554A, 0xB0A2 is U+963F; both come after Latin letters.
  const std::string a = "\xB0\xA1", b = "\xB0\xA2";
  EXPECT_NE(Compare(0x0804, kStringSort, a, b), CSTR_EQUAL);
  // Pinyin order: 0xB0A1 (a) before 0xB3C7 (cheng).
  EXPECT_EQ(Compare(0x0804, kStringSort, a, "\xB3\xC7"), CSTR_LESS_THAN);
}

TEST(Locale, IcuDiffersFromWindowsChineseSortsHanBeforeLatin) {
  // ICU's Chinese collation reorders Han characters before Latin letters;
  // Windows keeps Latin first.
  EXPECT_EQ(Compare(0x0804, kStringSort, "z", "\xB0\xA1"), CSTR_GREATER_THAN);
}

TEST(Locale, IcuDiffersFromWindowsOnIgnorableControlCharacters) {
  // Windows string sort weighs some control characters; ICU ignores them
  // completely, so these texts compare equal here.
  EXPECT_EQ(Compare(kEnglishUS, kStringSort, std::string("a\x01"), "a"), CSTR_EQUAL);
}

TEST(Locale, CaseMappingKeepsLengthAndMapsPerCodePage) {
  char text[] = "abc\xE9\xFF z";  // cp1252: e acute, y diaeresis (upper 0x9F)
  ASSERT_EQ(LCMapStringA(kEnglishUS, LCMAP_UPPERCASE, text, -1, text, sizeof text),
            static_cast<int>(sizeof text));
  EXPECT_STREQ(text, "ABC\xC9\x9F Z");
  ASSERT_GT(LCMapStringA(kEnglishUS, LCMAP_LOWERCASE, text, -1, text, sizeof text), 0);
  EXPECT_STREQ(text, "abc\xE9\xFF z");

  char russian[] = "\xC0\xE0";  // cp1251: CYRILLIC A, a
  ASSERT_GT(LCMapStringA(0x0419, LCMAP_LOWERCASE, russian, -1, russian, sizeof russian), 0);
  EXPECT_STREQ(russian, "\xE0\xE0");

  // GBK: full-width Latin a (A3E1) upper-cases to full-width A (A3C1); a
  // Chinese character stays; the ASCII letter after it is still mapped.
  char gbk[] = "\xA3\xE1\xB0\xA1q";
  ASSERT_GT(LCMapStringA(0x0804, LCMAP_UPPERCASE, gbk, -1, gbk, sizeof gbk), 0);
  EXPECT_STREQ(gbk, "\xA3\xC1\xB0\xA1Q");

  // sharp s has no one-character upper form: it stays.
  char sharp[] = "\xDF";
  ASSERT_GT(LCMapStringA(kGerman, LCMAP_UPPERCASE, sharp, -1, sharp, sizeof sharp), 0);
  EXPECT_STREQ(sharp, "\xDF");
}

TEST(Locale, CaseMappingArguments) {
  char out[4];
  EXPECT_EQ(LCMapStringA(kEnglishUS, LCMAP_UPPERCASE, "abc", 3, out, 0), 3);  // size query
  EXPECT_EQ(LCMapStringA(kEnglishUS, LCMAP_UPPERCASE, "abc", 3, out, 2), 0);  // too small
  EXPECT_EQ(LCMapStringA(kEnglishUS, LCMAP_UPPERCASE | LCMAP_LOWERCASE, "a", 1, out, 4), 0);
  EXPECT_EQ(LCMapStringA(0x7777, LCMAP_UPPERCASE, "a", 1, out, 4), 0);
  EXPECT_EQ(LCMapStringA(kEnglishUS, LCMAP_UPPERCASE, "abc", 3, out, 4), 3);
  EXPECT_EQ(std::string(out, 3), "ABC");
}

TEST(Locale, ComparesFromSeveralThreads) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 300; ++i) {
        if (Compare(kEnglishUS, kStringSort | NORM_IGNORECASE, "Hello", "hello") != CSTR_EQUAL) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

TEST(Locale, LeadBytes) {
  EXPECT_TRUE(IsLeadByte(936, 0x81));
  EXPECT_TRUE(IsLeadByte(936, 0xFE));
  EXPECT_FALSE(IsLeadByte(936, 0x80));
  EXPECT_FALSE(IsLeadByte(936, 0xFF));
  EXPECT_TRUE(IsLeadByte(932, 0x9F));
  EXPECT_FALSE(IsLeadByte(932, 0xA0));
  EXPECT_FALSE(IsLeadByte(1252, 0x81));
}

}  // namespace
}  // namespace platform
