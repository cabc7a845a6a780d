#include "engine/library/text_routines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "code_page_scope.h"
#include "engine/library/locale_routines.h"
#include "like_oracle.h"

namespace korvax {
namespace {

constexpr std::uint16_t kEnglish = 1033;

using testing::CodePageScope;

TEST(TextIndexParams, DefaultStopWordsAndSets) {
  TLanguageStringList stopWords(kEnglish, 0);
  TCharSet space{}, include{};
  GetDefaultTextIndexParams(stopWords, space, include);
  ASSERT_EQ(stopWords.Count(), 22);
  EXPECT_EQ(stopWords.Strings(0), "A");
  EXPECT_EQ(stopWords.Strings(21), "WILL");
  EXPECT_EQ(stopWords.Strings(13), "THE");
  EXPECT_TRUE(CharSetContains(space, ' '));
  EXPECT_TRUE(CharSetContains(include, 'Q'));
}

TEST(TextIndexWords, CountsWordsIgnoringCaseKeepingTheFirstForm) {
  TLanguageStringList words(kEnglish, 0);
  words.SetSorted(true);
  const TCharSet space = DefaultSpaceChars(), include = DefaultIncludeChars();
  std::string text = "the cat, the Cat and THE dog";
  ExtractTextIndexWords(text.c_str(), static_cast<int>(text.size()), words, space, include, false);
  ASSERT_EQ(words.Count(), 4);
  auto count = [&](const char* w) {
    int i = words.IndexOf(w);
    return i < 0 ? -1 : static_cast<int>(words.Objects(i));
  };
  EXPECT_EQ(count("the"), 3);
  EXPECT_EQ(count("cat"), 2);
  EXPECT_EQ(count("and"), 1);
  EXPECT_EQ(count("dog"), 1);
  EXPECT_EQ(words.Strings(words.IndexOf("THE")), "the");
  EXPECT_EQ(words.Strings(words.IndexOf("cat")), "cat");

  std::string longWord(70, 'x');
  ExtractTextIndexWords(longWord.c_str(), 70, words, space, include, false);
  ASSERT_EQ(words.Count(), 1);
  EXPECT_EQ(words.Strings(0), std::string(60, 'x'));

  std::string quoted = "don't";
  ExtractTextIndexWords(quoted.c_str(), 5, words, space, include, false);
  ASSERT_EQ(words.Count(), 1);
  EXPECT_EQ(words.Strings(0), "dont");

  std::string star = "data* base";
  ExtractTextIndexWords(star.c_str(), 10, words, space, include, true);
  EXPECT_GE(words.IndexOf("data*"), 0);
  ExtractTextIndexWords(star.c_str(), 10, words, space, include, false);
  EXPECT_GE(words.IndexOf("data"), 0);
  EXPECT_LT(words.IndexOf("data*"), 0);

  // Only the given length is read.
  ExtractTextIndexWords("alpha beta", 5, words, space, include, false);
  ASSERT_EQ(words.Count(), 1);
  EXPECT_EQ(words.Strings(0), "alpha");
}

TEST(TextIndexWords, CountStopsAt65535) {
  TLanguageStringList words(0, 0);
  words.SetSorted(true);
  std::string text;
  for (int i = 0; i < 65540; ++i) text += "a ";
  ExtractTextIndexWords(text.c_str(), static_cast<int>(text.size()), words, DefaultSpaceChars(),
                        DefaultIncludeChars(), false);
  ASSERT_EQ(words.Count(), 1);
  EXPECT_EQ(words.Objects(0), 65535);
}

TEST(Tokens, ExtractTokenAndSplitBySpace) {
  std::string text = "a,b,,c";
  EXPECT_EQ(ExtractToken(text, ","), "a");
  EXPECT_EQ(text, "b,,c");
  std::string rest = "last";
  EXPECT_EQ(ExtractToken(rest, ","), "last");
  EXPECT_EQ(rest, "");

  TLanguageStringList list;
  SplitBySpace("one  two ", list);
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Strings(0), "one");
  EXPECT_EQ(list.Strings(1), "");
  EXPECT_EQ(list.Strings(2), "two");
}

TEST(LikeMatch, Cases) {
  struct Case {
    const char* text;
    const char* pattern;
    bool matches;
  } cases[] = {
      {"abc", "a%", true},    {"abc", "%c", true},     {"abc", "_b_", true},
      {"abc", "%", true},     {"abc", "a%c", true},    {"ac", "a%c", true},
      {"abc", "a_", false},   {"", "", true},          {"", "%", true},
      {"", "%%", true},       {"", "_", false},        {"abc", "", false},
      {"abc", "%%c", true},   {"abc", "a%%", true},    {"abc", "a%%%b%c", true},
      {"abcabd", "%abd", true}, {"aaab", "%ab", true}, {"abc", "%b", false},
      {"mississippi", "%s%is%p_", true}, {"abc", "abcd", false}, {"abc", "ab", false},
      {"a%b", "a%b", true},   {"ABC", "abc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LikeMatch(0, 0, c.text, c.pattern), c.matches) << "'" << c.text << "' LIKE '" << c.pattern << "'";
  }
}

TEST(LikeMatch, LocaleComparisonIgnoresMarksButNotCase) {
  // cp1252: 0xE9 is e with acute.
  EXPECT_TRUE(LikeMatch(kEnglish, 0, "caf\xE9", "cafe"));
  EXPECT_FALSE(LikeMatch(0, 0, "caf\xE9", "cafe"));
  EXPECT_FALSE(LikeMatch(kEnglish, 0, "ABC", "abc"));
  EXPECT_FALSE(LikeMatch(kEnglish, 0, "x\xE9y", "%E%"));  // marks ignored, case not
}

// Language 0 reads texts in the process code page (936): '_' is a whole
// double-byte character, and no pattern character matches half of one.
TEST(LikeMatch, DoubleByteCharactersAreWhole) {
  const struct {
    const char* text;
    const char* pattern;
    bool matches;
  } cases[] = {
      {"\xC0\xEE\xC4\xC8", "A%", false},        // 李娜: lead byte C0 is no 'A'
      {"\xB0\x61", "%a%", false},                 // 癮: its trail byte is no 'a'
      {"\xB0\x61\x61", "%a", true},              // 癮a
      {"\xB0\x61\x61", "_a", true},
      {"\xB0\x61\x61", "__a", false},
      {"\xB0\x61\xB0\x41", "\xB0\x61_", true},  // 癮癆 LIKE '癮_'
      {"\xB0\x61\xB0\x41", "%A%", false},
      {"\xD6\xD0\xCE\xC4", "%\xCE\xC4", true},  // 中文 LIKE '%文'
      {"\xD6\xD0\xCE\xC4", "%\xD0\xCE%", false},
      {"a\xD6\xD0", "a_", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LikeMatch(0, 0, c.text, c.pattern), c.matches) << "'" << c.text << "' LIKE '" << c.pattern << "'";
}

// A lead byte makes a double-byte character only with a trail byte after
// it: before the end of the text, or before a byte no lead byte takes (as
// '%' and '!'), it is a character of its own, and a '%' after it stays a
// wildcard.  '_' (0x5F) is a trail byte in GBK.
TEST(LikeMatch, ALeadByteWithoutATrailByteIsACharacterOfItsOwn) {
  const struct {
    const char* text;
    const char* pattern;
    bool matches;
  } cases[] = {
      {"A\x81", "A\x81%", true},
      {"A\x81!", "A\x81%", true},
      {"A\x81%x", "A\x81%", true},
      {"A\x81\x40", "A\x81%", false},  // 0x81 0x40 is one character, not 0x81
      {"\x81!", "__", true},
      {"\x81!", "_!", true},
      {"\x81!", "_", false},
      {"\x81", "_", true},
      {"x\x81", "%\x81", true},
      {"\x81\x81", "%\x81", false},  // one character 0x81 0x81
      {"\x81_", "\x81_", true},       // 0x81 0x5F: '_' is its trail byte here
      {"\x81\x40", "\x81_", false},
      {"\xB0\x61%", "%\x81%", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LikeMatch(0, 0, c.text, c.pattern), c.matches) << "'" << c.text << "' LIKE '" << c.pattern << "'";
  CodePageScope scope(936);
  EXPECT_EQ(StrPosition("%", "A\x81%"), 3);
  EXPECT_EQ(StrOccurs("!", "\x81!\x81!"), 2);
}

// Patterns: the empty one, wildcards alone, runs of the texts' characters
// with '%' before, after, both or neither, '_' at the start, the middle and
// the end, two runs, and ASCII bytes that are trail bytes of GBK.
std::vector<std::string> LikePatterns(const std::vector<std::string>& texts, bool gbk) {
  std::vector<std::string> patterns = {"",     "%",    "%%",   "_",    "__",   "%_",    "_%",     "A",
                                       "@",    "%A%",  "%@%",  "%a%",  "A%",   "%A",    "%_%",    "%%a%%",
                                       "_A%",  "%A_",  "a_b",  "%!",   "!%",   "\x81%", "%\x81%", "%\x81",
                                       "\x81", "\x81!%", "%\xB0\x61%", "\xB0\x61%", "%\xB0_", "\xB0_%"};
  for (std::size_t k = 0; k < texts.size() && patterns.size() < 400; k += 3) {
    const std::vector<std::string> chars = testing::OracleCharacters(texts[k], gbk);
    if (chars.empty()) continue;
    const std::size_t from = testing::OracleMix(k) % chars.size();
    const std::size_t count = 1 + testing::OracleMix(k + 1) % (chars.size() - from);
    std::string run;
    for (std::size_t i = from; i < from + count; ++i) run += chars[i];
    const std::string middle = chars[from];
    patterns.insert(patterns.end(), {run, run + "%", "%" + run, "%" + run + "%", "%" + run + "%" + middle,
                                     "_" + run + "%", "%" + middle + "_" + run, run + "_", "%" + run + "%%"});
  }
  return patterns;
}

// The pattern read once and matched on the bytes (or by characters) gives
// the oracle's answer for every text and pattern, in GBK and in a code
// page of single bytes; LikeMatch gives the same.
TEST(TLikePattern, MatchesAsTheOracleOverGbkText) {
  for (const int codePage : {936, 1252}) {
    CodePageScope scope(codePage);
    const bool gbk = codePage == 936;
    std::vector<std::string> texts = {"", "A", "@", "a", "\xB0\x61", "\xB0\x41", "\x81", "\x81!"};
    for (std::uint64_t i = 0; i < 300; ++i) texts.push_back(testing::OracleGbkText(i));
    for (const std::string& pattern : LikePatterns(texts, gbk)) {
      TLikePattern like(0, 0, pattern);
      int differ = 0;
      for (const std::string& text : texts) {
        const bool expected = testing::OracleLike(text, pattern, gbk);
        if ((like.Matches(text.data(), text.size()) != expected ||
             LikeMatch(0, 0, text.c_str(), pattern.c_str()) != expected) &&
            ++differ <= 3)
          ADD_FAILURE() << codePage << ": '" << text << "' LIKE '" << pattern << "' should be " << expected;
      }
    }
  }
}

// Under another language a pattern character matches every text character
// that the locale compares equal with it (marks ignored, case not), also
// when the pattern is read once for many texts.
TEST(TLikePattern, OtherLanguagesMatchAsTheLocaleComparesCharacters) {
  // cp1252: E9 e acute, C9 E acute, E1 a acute.
  const std::vector<std::string> texts = {"", "e", "\xE9", "E", "\xC9", "caf\xE9", "cafe", "CAFE", "\xE1" "b", "ab",
                                          "x\xE9y", "a%b", "abab", "b\xE1"};
  const std::vector<std::string> patterns = {"",   "%",     "e",    "_",     "%e%", "%E%",   "caf_", "cafe", "a%",
                                             "%b", "%a%b%", "\xE9", "%\xC9", "a_",  "%ab%b", "x%y",  "%%"};
  const auto same = [](std::uint8_t t, std::uint8_t p) { return CompareCharsLocale(kEnglish, 0, t, p) == 0; };
  for (const std::string& pattern : patterns) {
    TLikePattern like(kEnglish, 0, pattern);
    for (const std::string& text : texts) {
      const bool expected = testing::OracleLike(text, pattern, false, same);
      EXPECT_EQ(like.Matches(text.data(), text.size()), expected) << "'" << text << "' LIKE '" << pattern << "'";
      EXPECT_EQ(LikeMatch(kEnglish, 0, text.c_str(), pattern.c_str()), expected);
    }
  }
}

TEST(StringRoutines, PositionOccursReplace) {
  CodePageScope scope(1252);
  EXPECT_EQ(StrPosition("lo", "hello"), 4);
  EXPECT_EQ(StrPosition("", "hello"), 0);
  EXPECT_EQ(StrPosition("x", "hello"), 0);
  EXPECT_EQ(StrOccurs("aa", "aaaa"), 2);
  EXPECT_EQ(StrOccurs("", "aaaa"), 0);
  const char* text = "aaaaa";
  ASSERT_EQ(StrReplacedLength("aa", "b", text), 3);
  char out[16];
  StrReplaceAll("aa", "b", text, out);
  EXPECT_STREQ(out, "bba");
  EXPECT_EQ(StrReplacedLength("", "xyz", text), 5);
  StrReplaceAll("", "xyz", text, out);  // an empty search replaces nothing
  EXPECT_STREQ(out, "aaaaa");
  StrReplaceAll("a", "a", text, out);
  EXPECT_STREQ(out, "aaaaa");
  ASSERT_EQ(StrReplacedLength("a", "", "banana"), 3);
  StrReplaceAll("a", "", "banana", out);
  EXPECT_STREQ(out, "bnn");
}

TEST(StringRoutines, SearchesNeverStartOnATrailByte) {
  CodePageScope scope(936);
  // In GBK 0xB0 0x41 is one character whose trail byte is 'A'.
  const char text[] = "\xB0" "A" "A";
  EXPECT_EQ(StrPosition("A", text), 3);
  EXPECT_EQ(StrOccurs("A", text), 1);
  char out[8];
  StrReplaceAll("A", "z", text, out);
  EXPECT_STREQ(out, "\xB0" "Az");
  CodePageScope single(1252);
  EXPECT_EQ(StrPosition("A", text), 2);
}

TEST(StringRoutines, TrimsInPlace) {
  char a[] = "xxabcxx";
  TrimLeftChar(a, 'x');
  EXPECT_STREQ(a, "abcxx");
  TrimRightChar(a, 'x');
  EXPECT_STREQ(a, "abc");
  char b[] = "**";
  TrimChar(b, '*');
  EXPECT_STREQ(b, "");
  char c[] = " a b ";
  TrimChar(c, ' ');
  EXPECT_STREQ(c, "a b");
}

TEST(ShortStrings, Routines) {
  EXPECT_EQ(PadLeft("7", 3, '0'), "007");
  EXPECT_EQ(PadLeft("1234", 3, '0'), "1234");
  EXPECT_EQ(PadLeft("", 300, ' ').size(), 255u);
  EXPECT_EQ(LeftStr("abcdef", 2), "ab");
  EXPECT_EQ(LeftStr("ab", 5), "ab");
  EXPECT_EQ(RightStr("abcdef", 2), "ef");
  EXPECT_EQ(RightStr("ab", 5), "ab");
  EXPECT_EQ(LastPos("ab", "abcab"), 4);
  EXPECT_EQ(LastPos("x", "abc"), 0);
  EXPECT_EQ(RemoveLineBreaks("a\r\nb\nc\r"), "abc");
}

TEST(ShortStrings, UndoubleQuotesOfTheLiteralsOwnQuote) {
  EXPECT_EQ(UndoubleQuotes("'It''s'"), "'It's'");
  EXPECT_EQ(UndoubleQuotes("''''"), "'''");
  EXPECT_EQ(UndoubleQuotes("'ab'''"), "'ab''");
  EXPECT_EQ(UndoubleQuotes("'say \"\"hi\"\"'"), "'say \"\"hi\"\"'");  // other quote untouched
  EXPECT_EQ(UndoubleQuotes("\"a\"\"b\""), "\"a\"b\"");
  EXPECT_EQ(UndoubleQuotes("''"), "''");
}

}  // namespace
}  // namespace korvax
