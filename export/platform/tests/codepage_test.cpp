#include "platform/codepage.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(CodePage, DefaultIs936AndUnsupportedSettingIsIgnored) {
  EXPECT_EQ(platform::ProcessCodePage(), 936);
  platform::SetProcessCodePage(1252);
  EXPECT_EQ(platform::ProcessCodePage(), 1252);
  platform::SetProcessCodePage(12345678);
  EXPECT_EQ(platform::ProcessCodePage(), 1252);
  platform::SetProcessCodePage(936);
  EXPECT_EQ(platform::ProcessCodePage(), 936);
}

// Asked one after another, each code page keeps its own answer: 936 and 1252
// keep ASCII; 932 as the converter has it does not (some ASCII bytes become
// other characters), nor does a code page without a converter.
TEST(CodePage, KeepsAsciiAnswersForEachCodePage) {
  const std::pair<int, bool> cases[] = {{936, true},  {12345678, false}, {12345678, false}, {1252, true},
                                        {932, false}, {12345678, false}, {936, true}, {932, false}, {936, true}};
  for (const auto& [codePage, keeps] : cases) EXPECT_EQ(platform::CodePageKeepsAscii(codePage), keeps) << codePage;
}

struct RoundTripCase {
  int codePage;
  const char* bytes;
  const char* utf8;
};

TEST(CodePage, RoundTripsWindowsCodePages) {
  const RoundTripCase cases[] = {
      {936, "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},       // 中文
      {936, "DATA\xB1\xED.DAT", "DATA\xE8\xA1\xA8.DAT"},            // 表
      {874, "\xA1", "\xE0\xB8\x81"},                                // ก
      {1250, "\x8A", "\xC5\xA0"},                                   // Š
      {1251, "\xC0", "\xD0\x90"},                                   // А
      {1252, "\x80", "\xE2\x82\xAC"},                               // €
      {1253, "\xC1", "\xCE\x91"},                                   // Α
      {1254, "\xD0", "\xC4\x9E"},                                   // Ğ
      {1255, "\xE0", "\xD7\x90"},                                   // א
      {1256, "\xC7", "\xD8\xA7"},                                   // ا
      {1257, "\xC0", "\xC4\x84"},                                   // Ą
      {1258, "\xC3", "\xC4\x82"},                                   // Ă
      {65001, "\xF0\x9F\x98\x80\xE4\xB8\xAD!", "\xF0\x9F\x98\x80\xE4\xB8\xAD!"},  // a pair, 中, !
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codePage);
    EXPECT_TRUE(platform::IsCodePageSupported(c.codePage));
    EXPECT_EQ(platform::CodePageToUtf8(c.bytes, c.codePage), c.utf8);
    EXPECT_EQ(platform::Utf8ToCodePage(c.utf8, c.codePage), c.bytes);
    std::string strict;
    EXPECT_TRUE(platform::TryCodePageToUtf8(c.bytes, c.codePage, strict));
    EXPECT_EQ(strict, c.utf8);
  }
}

TEST(CodePage, InvalidInputSubstitutesButStrictFormRefuses) {
  // A lone GBK lead byte at the end cannot be decoded.
  std::string out = "unchanged";
  EXPECT_FALSE(platform::TryCodePageToUtf8("A\xD6", 936, out));
  EXPECT_EQ(out, "unchanged");
  EXPECT_EQ(platform::CodePageToUtf8("A\xD6", 936).substr(0, 1), "A");
  // Cyrillic has no form in 1252.
  EXPECT_FALSE(platform::TryUtf8ToCodePage("\xD0\x90", 1252, out));
  EXPECT_EQ(platform::Utf8ToCodePage("\xD0\x90", 1252), "?");
  EXPECT_FALSE(platform::TryUtf8ToCodePage("\xFF\xFE", 936, out));
  EXPECT_THROW(platform::CodePageToUtf8("x", 99999), std::invalid_argument);
  EXPECT_FALSE(platform::TryCodePageToUtf8("x", -1, out));
}

TEST(CodePage, AnsiConveniencesFollowProcessCodePage) {
  EXPECT_EQ(platform::AnsiToUtf8("\xD6\xD0"), "\xE4\xB8\xAD");
  EXPECT_EQ(platform::Utf8ToAnsi("\xE4\xB8\xAD"), "\xD6\xD0");
  EXPECT_EQ(platform::AnsiToUtf8(""), "");
}

// Each thread keeps its converters between calls: nothing of one conversion
// (a failure, a lead byte left at the end, another code page, the strict
// mode) may reach the next.
TEST(CodePage, ConversionsOneAfterAnotherCarryNothingOver) {
  std::string out;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_FALSE(platform::TryCodePageToUtf8("A\xD6", 936, out));
    EXPECT_TRUE(platform::TryCodePageToUtf8("\xCE\xC4", 936, out));
    EXPECT_EQ(out, "\xE6\x96\x87") << "the lead byte of the failed call is gone";
    EXPECT_EQ(platform::CodePageToUtf8("A\xD6", 936).substr(0, 1), "A");
    EXPECT_EQ(platform::CodePageToUtf8("\xD6\xD0", 936), "\xE4\xB8\xAD");
    EXPECT_FALSE(platform::TryUtf8ToCodePage("\xD0\x90", 1252, out));
    EXPECT_EQ(platform::Utf8ToCodePage("\xD0\x90", 1252), "?");
    EXPECT_EQ(platform::Utf8ToCodePage("\xE2\x82\xAC", 1252), "\x80");
    EXPECT_EQ(platform::CodePageToUtf8("\x80", 1252), "\xE2\x82\xAC");
    EXPECT_EQ(platform::CodePageToUtf8("\xC0", 1251), "\xD0\x90");
    EXPECT_EQ(platform::Utf8ToCodePage("\xE4\xB8\xAD", 936), "\xD6\xD0");
  }
  // More code pages than a thread keeps, then the first again.
  for (int cp : {874, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258, 936})
    EXPECT_TRUE(platform::IsCodePageSupported(cp)) << cp;
  EXPECT_EQ(platform::CodePageToUtf8("\xA1", 874), "\xE0\xB8\x81");
  EXPECT_EQ(platform::CodePageToUtf8("\xD6\xD0", 936), "\xE4\xB8\xAD");
}

TEST(CodePage, ThreadsConvertSideBySide) {
  struct Work {
    int codePage;
    std::string bytes, utf8;
  };
  const std::vector<Work> work = {{936, "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},
                                  {1251, "\xC0", "\xD0\x90"},
                                  {1252, "\x80", "\xE2\x82\xAC"}};
  std::vector<int> wrong(work.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < work.size(); ++t) {
    threads.emplace_back([&, t] {
      const Work& w = work[t];
      for (int i = 0; i < 2000; ++i) {
        if (platform::CodePageToUtf8(w.bytes, w.codePage) != w.utf8) ++wrong[t];
        if (platform::Utf8ToCodePage(w.utf8, w.codePage) != w.bytes) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(work.size(), 0));
}

// What ICU itself makes of bytes: its "windows-N" converter, "?" for what it
// cannot map (or, strict, a failure: false).
bool IcuToUtf8(const std::string& bytes, int codePage, bool strict, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(("windows-" + std::to_string(codePage)).c_str(), &status);
  if (U_FAILURE(status)) return false;
  if (strict)
    ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  else
    ucnv_setSubstChars(conv, "?", 1, &status);
  std::vector<UChar> wide(bytes.size() * 2 + 1);
  const std::int32_t n = ucnv_toUChars(conv, wide.data(), static_cast<std::int32_t>(wide.size()), bytes.data(),
                                       static_cast<std::int32_t>(bytes.size()), &status);
  ucnv_close(conv);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return false;
  status = U_ZERO_ERROR;
  std::string utf8(static_cast<std::size_t>(n) * 3 + 1, '\0');
  std::int32_t len = 0;
  u_strToUTF8(utf8.data(), static_cast<std::int32_t>(utf8.size()), &len, wide.data(), n, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return false;
  utf8.resize(static_cast<std::size_t>(len));
  out = utf8;
  return true;
}

// UTF-8 (valid) as UTF-16LE bytes.
std::string Utf16Le(const std::string& utf8) {
  std::vector<UChar> wide(utf8.size() + 1);
  std::int32_t n = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), static_cast<std::int32_t>(wide.size()), &n, utf8.data(),
                static_cast<std::int32_t>(utf8.size()), &status);
  EXPECT_FALSE(U_FAILURE(status));
  std::string out;
  for (std::int32_t i = 0; i < n; ++i) {
    out += static_cast<char>(wide[static_cast<std::size_t>(i)] & 0xFF);
    out += static_cast<char>(wide[static_cast<std::size_t>(i)] >> 8);
  }
  return out;
}

// The conversions into a caller's buffer get the buffer of the conversion
// before: longer or shorter, whatever it held must not show through.
std::string g_reusedUtf8 = "left over from before", g_reusedUtf16 = "left over";

void ExpectAsIcu(const std::string& bytes, int codePage) {
  std::string want, got = "unchanged";
  ASSERT_TRUE(IcuToUtf8(bytes, codePage, false, want));
  EXPECT_EQ(platform::CodePageToUtf8(bytes, codePage), want);
  platform::CodePageToUtf8Into(bytes, codePage, g_reusedUtf8);
  EXPECT_EQ(g_reusedUtf8, want);
  // The table's UTF-16 answers only for what it knows, and then as ICU.
  if (platform::TableCodePageToUtf16Le(bytes, codePage, g_reusedUtf16)) {
    EXPECT_EQ(g_reusedUtf16, Utf16Le(want));
  }
  const bool strictOk = IcuToUtf8(bytes, codePage, true, want);
  EXPECT_EQ(platform::TryCodePageToUtf8(bytes, codePage, got), strictOk);
  if (strictOk) {
    EXPECT_EQ(got, want);
  }
}

// Every character alone, after ASCII, before ASCII and beside another, and
// texts of random bytes and random characters, decode as ICU decodes them:
// mapped or not, cut short, lead bytes before ASCII trail bytes.
TEST(CodePage, DecodesEveryCharacterAndMixedTextsAsIcu) {
  for (int cp : {936, 932, 949, 950, 1252, 1251, 874, 1258}) {
    SCOPED_TRACE(cp);
    ASSERT_TRUE(platform::IsCodePageSupported(cp));
    std::vector<std::string> chars;
    for (int b = 0; b < 256; ++b) {
      if (platform::IsLeadByte(cp, static_cast<std::uint8_t>(b))) {
        for (int t = 0; t < 256; ++t) chars.push_back({static_cast<char>(b), static_cast<char>(t)});
      }
      chars.push_back(std::string(1, static_cast<char>(b)));
    }
    for (const std::string& c : chars) {
      ExpectAsIcu(c, cp);
      if (::testing::Test::HasFailure()) return;
    }
    std::mt19937 random(static_cast<unsigned>(cp));
    for (int i = 0; i < 3000; ++i) {
      std::string text;
      const int parts = 1 + static_cast<int>(random() % 12);
      for (int k = 0; k < parts; ++k) {
        switch (random() % 3) {
          case 0: text += chars[random() % chars.size()]; break;
          case 1: text += static_cast<char>(random() % 256); break;
          default: text += "ASCII text " + std::to_string(k); break;
        }
      }
      ExpectAsIcu(text, cp);
      if (::testing::Test::HasFailure()) return;
    }
  }
  // A long text of mapped characters and ASCII runs, the common case.
  std::string text;
  for (int i = 0; i < 500; ++i) text += "\xD6\xD0 line " + std::to_string(i) + "\r\n\xB1\xED";
  ExpectAsIcu(text, 936);
}

// The table's UTF-16 answers for the texts it knows whole, and refuses what
// it does not know, what is cut short, and code pages without a table.
TEST(CodePage, TableUtf16AnswersOnlyWhereTheTableKnowsEveryCharacter) {
  struct Case {
    int codePage;
    std::string bytes;
    bool answers;
    std::string utf16le;
  };
  const std::vector<Case> cases = {
      {936, "", true, ""},
      {936, "plain ASCII, more than eight bytes", true, Utf16Le("plain ASCII, more than eight bytes")},
      {936, "\xD6\xD0\xCE\xC4 and \xB1\xED", true, Utf16Le("中文 and 表")},
      {936, "\x80", true, Utf16Le("€")},
      {1252, "caf\xE9 \x80", true, Utf16Le("café €")},
      {1251, "\xC0\xE1\xE2", true, Utf16Le("Абв")},
      {936, "\xD6", false, ""},            // a lead byte cut short
      {1253, "ok \xD2", false, ""},        // a byte the code page does not map
      {936, "\xD6\x20", false, ""},       // a lead byte before a byte no pair has
      {65001, "utf-8 itself", false, ""},  // no table for UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codePage);
    SCOPED_TRACE(c.bytes);
    std::string out = "some earlier, longer value in the buffer";
    ASSERT_EQ(platform::TableCodePageToUtf16Le(c.bytes, c.codePage, out), c.answers);
    if (c.answers) {
      EXPECT_EQ(out, c.utf16le);
    }
  }
}

// The table's UTF-16 against the converter for the texts where its fast
// paths start and stop: ASCII runs of every length up to past two of the
// sixteen-byte steps, between and beside double-byte characters, lead bytes
// at the end, pairs the code page does not map, 0x80 and 0xFF.  Both forms
// answer alike, and the one into a caller's room writes nothing beyond the
// two bytes per byte it was given.
TEST(CodePage, TableUtf16EdgeCasesDecodeAsTheConverter) {
  const int cp = 936;
  const std::string zhong = "\xD6\xD0", wen = "\xCE\xC4";
  // The first pair the code page does not map, as the converter says.
  std::string unmapped;
  for (int lead = 0x81; lead <= 0xFE && unmapped.empty(); ++lead) {
    for (int trail = 0x40; trail <= 0xFE && unmapped.empty(); ++trail) {
      const std::string pair = {static_cast<char>(lead), static_cast<char>(trail)};
      std::string ignored;
      if (!IcuToUtf8(pair, cp, true, ignored)) unmapped = pair;
    }
  }
  ASSERT_FALSE(unmapped.empty());
  struct Case {
    std::string name, bytes;
    bool answers;
  };
  std::vector<Case> cases = {
      {"empty", "", true},
      {"0x80 alone", "\x80", true},
      {"0xFF alone (a character of its own here)", "\xFF", true},
      {"0xFF after ASCII", std::string(20, 'x') + "\xFF", true},
      {"a lead byte at the end", "ab" + zhong + "\xD6", false},
      {"a lead byte at the end of a long ASCII run", std::string(31, '7') + "\xB1", false},
      {"a lead byte before a byte no pair has", std::string(17, 'q') + "\xD6" + " " + std::string(17, 'q'), false},
      {"an unmapped pair", "ab" + unmapped + "cd", false},
      {"an unmapped pair after a long run", std::string(40, 'z') + unmapped, false},
      {"characters only", zhong + wen + zhong + "\x80" + wen, true},
  };
  for (std::size_t n = 1; n <= 40; ++n) {
    std::string run;
    for (std::size_t i = 0; i < n; ++i) run += static_cast<char>('0' + i % 75);
    cases.push_back({"run of " + std::to_string(n), run, true});
    cases.push_back({"run of " + std::to_string(n) + " between characters", zhong + run + wen + run + "\x80", true});
    cases.push_back({"run of " + std::to_string(n) + " before a lead byte at the end", run + "\xD6", false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want;
    ASSERT_TRUE(IcuToUtf8(c.bytes, cp, false, want));
    // Where the table refuses, the converter's answer is there all the same.
    EXPECT_EQ(platform::CodePageToUtf8(c.bytes, cp), want);
    std::string out = "an earlier value longer than most of the cases here";
    ASSERT_EQ(platform::TableCodePageToUtf16Le(c.bytes, cp, out), c.answers);
    if (c.answers) {
      EXPECT_EQ(out, Utf16Le(want));
    }
    constexpr std::size_t kGuard = 64;
    std::string room(2 * c.bytes.size() + kGuard, '\xAA');
    const char* end = platform::TableCodePageToUtf16LeIn(c.bytes, cp, room.data());
    ASSERT_EQ(end != nullptr, c.answers);
    if (c.answers) {
      EXPECT_EQ(std::string(static_cast<const char*>(room.data()), end), Utf16Le(want));
    }
    EXPECT_EQ(room.substr(2 * c.bytes.size()), std::string(kGuard, '\xAA')) << "written beyond the room";
  }
}

}  // namespace

