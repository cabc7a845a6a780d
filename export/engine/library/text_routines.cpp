#include "engine/library/text_routines.h"

#include <cstring>

#include "engine/library/locale_routines.h"
#include "platform/codepage.h"

namespace korvax {

const char* const kDefaultStopWords[22] = {"A",  "AN",   "AND",  "BE",  "FOR",  "HOW",  "IN",
                                           "IS", "IT",   "OF",   "ON",  "OR",   "THAT", "THE",
                                           "THIS", "TO", "WAS",  "WHAT", "WHEN", "WHICH", "WHY",
                                           "WILL"};

namespace {

constexpr std::size_t kShortStringMax = 255;

std::string Short(std::string s) {
  if (s.size() > kShortStringMax) s.resize(kShortStringMax);
  return s;
}

// Byte length of the character starting at text[i] in the process code page.
std::size_t CharLength(const char* text, std::size_t i, int codePage) {
  return CharByteLength(codePage, text + i);
}

// Position of the first occurrence of sub at a character start from `from`
// on, or npos.
std::size_t FindAtCharStart(const char* text, std::size_t textLen, const char* sub,
                            std::size_t subLen, std::size_t from, int codePage) {
  for (std::size_t i = from; i + subLen <= textLen; i += CharLength(text, i, codePage)) {
    if (std::memcmp(text + i, sub, subLen) == 0) return i;
  }
  return std::string::npos;
}

void EnterWord(TLanguageStringList& list, const std::string& word) {
  int index = list.IndexOf(word);
  if (index >= 0) {
    std::intptr_t count = list.Objects(index) + 1;
    list.SetObject(index, count < kMaxTextIndexWordCount ? count : kMaxTextIndexWordCount);
  } else {
    list.AddObject(word, 1);
  }
}

bool CharsMatch(std::uint16_t languageId, std::uint16_t sortId, char t, char p) {
  if (t == p) return true;
  return CompareCharsLocale(languageId, sortId, static_cast<std::uint8_t>(t),
                            static_cast<std::uint8_t>(p)) == 0;
}

}  // namespace

void GetDefaultTextIndexParams(TLanguageStringList& stopWords, TCharSet& spaceChars,
                               TCharSet& includeChars) {
  stopWords.SetCapacity(22);
  for (const char* word : kDefaultStopWords) stopWords.Add(word);
  spaceChars = DefaultSpaceChars();
  includeChars = DefaultIncludeChars();
}

void ExtractTextIndexWords(const char* text, int length, TLanguageStringList& list,
                           const TCharSet& spaceChars, const TCharSet& includeChars,
                           bool wildcard) {
  list.Clear();
  const int codePage = DoubleByteCodePage(list.LanguageId);
  std::string word;
  for (int i = 0; text && i < length;) {
    auto c = static_cast<std::uint8_t>(text[i]);
    // A double-byte character counts as its lead byte, whole: its trail
    // byte never ends, or is dropped from, a word.
    const char pair[3] = {text[i], i + 1 < length ? text[i + 1] : '\0', '\0'};
    const int n = static_cast<int>(CharByteLength(codePage, pair));
    const bool keptStar = wildcard && c == '*';
    if (CharSetContains(spaceChars, c) && !keptStar) {
      if (!word.empty()) EnterWord(list, word);
      word.clear();
    } else if (CharSetContains(includeChars, c) || keptStar) {
      if (word.size() + static_cast<std::size_t>(n) <= static_cast<std::size_t>(kMaxTextIndexWordLength)) word.append(text + i, static_cast<std::size_t>(n));
    }
    i += n;
  }
  if (!word.empty()) EnterWord(list, word);
}

std::string ExtractToken(std::string& text, std::string_view separator) {
  std::size_t at = separator.empty() ? std::string::npos : text.find(separator);
  std::string token;
  if (at == std::string::npos) {
    token = std::move(text);
    text.clear();
  } else {
    token = text.substr(0, at);
    text.erase(0, at + separator.size());
  }
  return token;
}

void SplitBySpace(std::string text, TLanguageStringList& list) {
  list.Clear();
  while (!text.empty()) list.Add(ExtractToken(text, " "));
}

bool LikeMatch(std::uint16_t languageId, std::uint16_t sortId, const char* text,
               const char* pattern) {
  if (!text) text = "";
  if (!pattern) pattern = "";
  // Under language 0 texts are in the process code page: '_' takes a whole
  // double-byte character, which matches only the same two bytes, and a
  // '%' run resumes at character starts only.
  // A lead byte before '%' (which never follows one) is a character of its
  // own, and the '%' stays a wildcard.
  const int codePage = DoubleByteCodePage(languageId);
  const auto bytesOf = [codePage](const char* s) { return CharByteLength(codePage, s); };
  const char* t = text;
  const char* p = pattern;
  const char* resumePattern = nullptr;  // just after the last '%' run
  const char* resumeText = nullptr;
  while (*t) {
    if (*p == '%') {
      while (*p == '%') ++p;
      if (!*p) return true;
      resumePattern = p;
      resumeText = t;
      continue;
    }
    const std::size_t tn = bytesOf(t);
    if (*p == '_') {
      ++p;
      t += tn;
      continue;
    }
    if (*p) {
      const std::size_t pn = bytesOf(p);
      if (pn == tn && (tn == 1 ? CharsMatch(languageId, sortId, *t, *p) : t[0] == p[0] && t[1] == p[1])) {
        p += pn;
        t += tn;
        continue;
      }
    }
    if (!resumePattern) return false;
    p = resumePattern;
    resumeText += bytesOf(resumeText);
    t = resumeText;
  }
  while (*p == '%') ++p;
  return *p == '\0';
}

int StrPosition(const char* sub, const char* text) {
  if (!sub || !text || !*sub) return 0;
  std::size_t at = FindAtCharStart(text, std::strlen(text), sub, std::strlen(sub), 0,
                                   platform::ProcessCodePage());
  return at == std::string::npos ? 0 : static_cast<int>(at) + 1;
}

int StrOccurs(const char* sub, const char* text) {
  if (!sub || !text || !*sub) return 0;
  const int codePage = platform::ProcessCodePage();
  const std::size_t textLen = std::strlen(text), subLen = std::strlen(sub);
  int count = 0;
  for (std::size_t at = FindAtCharStart(text, textLen, sub, subLen, 0, codePage);
       at != std::string::npos; at = FindAtCharStart(text, textLen, sub, subLen, at + subLen, codePage)) {
    ++count;
  }
  return count;
}

int StrReplacedLength(const char* sub, const char* replacement, const char* text) {
  if (!text) return 0;
  const int textLen = static_cast<int>(std::strlen(text));
  if (!sub || !*sub) return textLen;
  const int delta = static_cast<int>(std::strlen(replacement ? replacement : "")) -
                    static_cast<int>(std::strlen(sub));
  return textLen + StrOccurs(sub, text) * delta;
}

void StrReplaceAll(const char* sub, const char* replacement, const char* text, char* destination) {
  if (!destination) return;
  if (!text) {
    *destination = '\0';
    return;
  }
  if (!replacement) replacement = "";
  const std::size_t textLen = std::strlen(text);
  if (!sub || !*sub || std::strcmp(sub, replacement) == 0) {
    std::memcpy(destination, text, textLen + 1);
    return;
  }
  const int codePage = platform::ProcessCodePage();
  const std::size_t subLen = std::strlen(sub), replLen = std::strlen(replacement);
  char* out = destination;
  std::size_t from = 0;
  for (std::size_t at = FindAtCharStart(text, textLen, sub, subLen, 0, codePage);
       at != std::string::npos; at = FindAtCharStart(text, textLen, sub, subLen, from, codePage)) {
    std::memcpy(out, text + from, at - from);
    out += at - from;
    std::memcpy(out, replacement, replLen);
    out += replLen;
    from = at + subLen;
  }
  std::memcpy(out, text + from, textLen - from + 1);
}

void TrimLeftChar(char* text, char c) {
  if (!text || c == '\0') return;
  std::size_t n = 0;
  while (text[n] == c) ++n;
  if (n) std::memmove(text, text + n, std::strlen(text + n) + 1);
}

void TrimRightChar(char* text, char c) {
  if (!text || c == '\0') return;
  std::size_t len = std::strlen(text);
  while (len > 0 && text[len - 1] == c) text[--len] = '\0';
}

void TrimChar(char* text, char c) {
  TrimLeftChar(text, c);
  TrimRightChar(text, c);
}

std::string PadLeft(std::string_view text, int length, char fill) {
  std::string s(text);
  if (length > static_cast<int>(kShortStringMax)) length = static_cast<int>(kShortStringMax);
  if (static_cast<int>(s.size()) < length) s.insert(0, static_cast<std::size_t>(length) - s.size(), fill);
  return Short(std::move(s));
}

std::string LeftStr(std::string_view text, int n) {
  if (n <= 0) return std::string();
  return Short(std::string(text.substr(0, static_cast<std::size_t>(n))));
}

std::string RightStr(std::string_view text, int n) {
  if (n <= 0) return std::string();
  if (static_cast<std::size_t>(n) >= text.size()) return Short(std::string(text));
  return Short(std::string(text.substr(text.size() - static_cast<std::size_t>(n))));
}

int LastPos(std::string_view sub, std::string_view text) {
  if (sub.empty()) return 0;
  std::size_t at = text.rfind(sub);
  return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

std::string RemoveLineBreaks(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  return s;
}

std::string UndoubleQuotes(std::string_view text) {
  std::string s(text);
  if (s.size() < 3) return s;
  const char quote = s[0];
  if (quote != '\'' && quote != '"') return s;
  // Index 0 is the opening quote; a pair (i - 1, i) needs i - 1 >= 1.
  for (std::size_t i = s.size() - 1; i >= 2; --i) {
    if (s[i] == quote && s[i - 1] == quote) {
      s.erase(i, 1);
      --i;  // the pair is one character now; go on before it
      if (i < 2) break;
    }
  }
  return s;
}

}  // namespace korvax
