/*
 * Cuts texts into counted index words, matches them against SQL LIKE patterns, and searches,
 * replaces, trims and pads strings. A LIKE call goes through LikeMatch, which keeps one
 * TLikePattern per thread; its constructor sorts the pattern into a shape, and Matches then either
 * compares bytes directly or walks character by character in Step. The search and replace
 * functions share FindAtCharStart, so they agree on what counts as an occurrence. A caller of
 * StrReplaceAll sizes the destination with StrReplacedLength first.
 */
#include "engine/library/text_routines.h"

#include <algorithm>
#include <cstring>

#include "engine/library/locale_routines.h"
#include "platform/codepage.h"

namespace korvax {

// The count 22 also stands in the header and in the SetCapacity call below. With fewer words here
// the rest of the array would be null pointers, which GetDefaultTextIndexParams would pass to Add.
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
  // The bound is written as a sum because textLen - subLen would wrap around when sub is longer
  // than text. It also keeps memcmp inside the text.
  for (std::size_t i = from; i + subLen <= textLen; i += CharLength(text, i, codePage)) {
    if (std::memcmp(text + i, sub, subLen) == 0) return i;
  }
  return std::string::npos;
}

void EnterWord(TLanguageStringList& list, const std::string& word) {
  int index = list.IndexOf(word);
  if (index >= 0) {
    std::intptr_t count = list.Objects(index) + 1;
    // The count stays at its maximum instead of growing on: at 65535 the sum is 65536 and 65535 is
    // stored again.
    list.SetObject(index, count < kMaxTextIndexWordCount ? count : kMaxTextIndexWordCount);
  } else {
    list.AddObject(word, 1);
  }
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
    // The length is read from the copy in pair, which has a zero after the last byte, so the call
    // needs no byte at text[length].
    const int n = static_cast<int>(CharByteLength(codePage, pair));
    const bool keptStar = wildcard && c == '*';
    if (CharSetContains(spaceChars, c) && !keptStar) {
      if (!word.empty()) EnterWord(list, word);
      word.clear();
    } else if (CharSetContains(includeChars, c) || keptStar) {
      // A character that does not fit is skipped without ending the word. With 59 bytes collected,
      // a double-byte character would make 61 and is left out, while a single byte after it still
      // fits.
      if (word.size() + static_cast<std::size_t>(n) <= static_cast<std::size_t>(kMaxTextIndexWordLength)) word.append(text + i, static_cast<std::size_t>(n));
    }
    i += n;
  }
  // The last word has no space character after it to enter it in the loop.
  if (!word.empty()) EnterWord(list, word);
}

std::string ExtractToken(std::string& text, std::string_view separator) {
  // An empty separator would be found at 0 and remove nothing, so a caller looping until text is
  // empty would never finish; it counts as absent instead.
  std::size_t at = separator.empty() ? std::string::npos : text.find(separator);
  std::string token;
  if (at == std::string::npos) {
    token = std::move(text);
    // A moved-from string has an unspecified value; the loop in SplitBySpace ends only because
    // text is really empty here.
    text.clear();
  } else {
    token = text.substr(0, at);
    text.erase(0, at + separator.size());
  }
  return token;
}

// Takes text by value because ExtractToken consumes it. "a  b " leaves " b ", then "b ", then
// nothing, and gives the tokens "a", "" and "b".
void SplitBySpace(std::string text, TLanguageStringList& list) {
  list.Clear();
  while (!text.empty()) list.Add(ExtractToken(text, " "));
}

bool LikeMatch(std::uint16_t languageId, std::uint16_t sortId, const char* text,
               const char* pattern) {
  // The evaluator matches row after row with the same pattern: the last
  // one read is kept.
  thread_local TLikePattern last;
  if (!pattern) pattern = "";
  // Assigning a new object also discards the answers SameChar has kept, which hold for one
  // language and sort only.
  if (!last.Reads(languageId, sortId, pattern)) last = TLikePattern(languageId, sortId, pattern);
  return last.Matches(text);
}

// A default-made object has read_ false and so equals no pattern, not even an empty one under
// language 0 and sort 0. The pattern is cut at its zero byte as in the constructor, or the two
// could not compare equal.
bool TLikePattern::Reads(std::uint16_t languageId, std::uint16_t sortId, std::string_view pattern) const {
  return read_ && language_ == languageId && sort_ == sortId &&
         bytes_ == DoubleByteBytes(DoubleByteCodePage(languageId)) &&
         pattern.substr(0, pattern.find('\0')) == pattern_;
}

// Looks for a single run of characters with '%' only around it. Each early return leaves shape_ at
// kStep, which sends Matches to Step. "%ab%" gives the run "ab" and kInside, "ab%" gives kStart,
// and "a%b" stays kStep because 'b' follows the second '%' test.
TLikePattern::TLikePattern(std::uint16_t languageId, std::uint16_t sortId, std::string_view pattern)
    : language_(languageId), sort_(sortId), bytes_(DoubleByteBytes(DoubleByteCodePage(languageId))), read_(true) {
  pattern_.assign(pattern.substr(0, pattern.find('\0')));
  // Only under language 0 does a character match no other bytes.
  if (languageId != 0) return;
  const std::size_t n = pattern_.size();
  // Reads zero past the end, so the loops over '%' stop there without a bounds test of their own.
  const auto at = [&](std::size_t k) { return k < n ? static_cast<std::uint8_t>(pattern_[k]) : std::uint8_t{0}; };
  std::size_t i = 0;
  while (at(i) == '%') ++i;
  const bool before = i > 0;
  const std::size_t first = i;
  while (i < n && at(i) != '%') {
    const std::uint8_t b = at(i);
    if (b == '_') return;
    // Moving by whole characters keeps a trail byte that has the value of '_' from being read as
    // the wildcard.
    const std::size_t w = bytes_ ? bytes_->Length(b, at(i + 1)) : 1;
    // A lead byte of its own matches the text's lead byte only where no
    // trail byte follows it there.
    if (w == 1 && bytes_ && bytes_->lead[b]) return;
    i += w;
  }
  run_.assign(pattern_, first, i - first);
  const bool after = at(i) == '%';
  while (at(i) == '%') ++i;
  if (i < n) return;  // a second run of characters
  // Without a run the pattern is either all '%' or empty. The empty one becomes kWhole, which with
  // m = 0 matches only an empty text.
  if (run_.empty())
    shape_ = before ? kAny : kWhole;
  else
    shape_ = before ? (after ? kInside : kEnd) : (after ? kStart : kWhole);
}

bool TLikePattern::Matches(const char* text) { return Matches(text, text ? std::strlen(text) : 0); }

bool TLikePattern::Matches(const char* text, std::size_t length) {
  if (!text) {
    text = "";
    length = 0;
  }
  const std::size_t m = run_.size();
  switch (shape_) {
    case kAny: return true;
    case kWhole: return length == m && std::memcmp(text, run_.data(), m) == 0;
    // Offset 0 is a character start by itself, so only kEnd and kInside have to check the
    // position.
    case kStart: return length >= m && std::memcmp(text, run_.data(), m) == 0;
    case kEnd:
      // The length test must come first, since length - m would wrap around for a shorter text.
      // CharStart comes last because it walks the text from its beginning.
      return length >= m && std::memcmp(text + length - m, run_.data(), m) == 0 && CharStart(text, length, length - m);
    case kInside: {
      std::size_t from = 0;
      std::size_t walked = 0;  // a character start
      while (length - from >= m) {
        const void* hit = memmem(text + from, length - from, run_.data(), m);
        if (!hit) return false;
        const auto found = static_cast<std::size_t>(static_cast<const char*>(hit) - text);
        if (!bytes_) return true;
        // Walks to the hit by characters, going on from the previous hit's walk. If a double-byte
        // character at 0 and 1 has 'a' as its trail byte and 'a' follows at 2, the pattern "%a%"
        // is first hit at 1; walked jumps from 0 to 2, the search resumes there and the hit at 2
        // counts.
        while (walked < found)
          walked += bytes_->Length(static_cast<std::uint8_t>(text[walked]),
                                   walked + 1 < length ? static_cast<std::uint8_t>(text[walked + 1]) : 0);
        if (walked == found) return true;
        from = walked;
      }
      return false;
    }
    default: return Step(text, length);
  }
}

// Walks from the start because a byte alone does not tell whether it is a trail byte. With two
// double-byte characters and at = 3, k goes 0, 2, 4 and passes it, so the answer is false.
bool TLikePattern::CharStart(const char* text, std::size_t length, std::size_t at) const {
  if (!bytes_) return true;
  std::size_t k = 0;
  while (k < at)
    k += bytes_->Length(static_cast<std::uint8_t>(text[k]), k + 1 < length ? static_cast<std::uint8_t>(text[k + 1]) : 0);
  return k == at;
}

bool TLikePattern::SameChar(std::uint8_t t, std::uint8_t p) {
  if (t == p) return true;
  if (language_ == 0) return false;
  std::uint16_t& slot = slot_[p];
  // A pattern byte gets its table when it first meets a different text byte. The slot holds an
  // index and not a pointer because same_ may move its tables when it grows.
  if (slot == 0) {
    same_.emplace_back();
    same_.back().fill(0);
    slot = static_cast<std::uint16_t>(same_.size());
  }
  std::uint8_t& answer = same_[slot - 1u][t];
  if (answer == 0) answer = CompareCharsLocale(language_, sort_, t, p) == 0 ? 1 : 2;
  return answer == 1;
}

// Walks text and pattern together and remembers only the last '%' run. Going back to an earlier
// one is never needed, as the later run can take up whatever the earlier one would.
bool TLikePattern::Step(const char* text, std::size_t length) {
  // Under language 0 texts are in the process code page: '_' takes a whole
  // double-byte character, which matches only the same two bytes, and a
  // '%' run resumes at character starts only.
  // A lead byte before '%' (which never follows one) is a character of its
  // own, and the '%' stays a wildcard.
  const auto byteAt = [](const char* s, std::size_t k, std::size_t n) {
    return k < n ? static_cast<std::uint8_t>(s[k]) : std::uint8_t{0};
  };
  const auto bytesOf = [&](const char* s, std::size_t k, std::size_t n) {
    return bytes_ ? bytes_->Length(byteAt(s, k, n), byteAt(s, k + 1, n)) : std::size_t{1};
  };
  const char* p = pattern_.c_str();
  const std::size_t pLength = pattern_.size();
  std::size_t t = 0;
  std::size_t q = 0;
  bool resume = false;
  std::size_t resumePattern = 0;  // just after the last '%' run
  std::size_t resumeText = 0;
  while (t < length) {
    if (p[q] == '%') {
      while (p[q] == '%') ++q;
      if (!p[q]) return true;
      resume = true;
      resumePattern = q;
      resumeText = t;
      continue;
    }
    const std::size_t tn = bytesOf(text, t, length);
    if (p[q] == '_') {
      ++q;
      t += tn;
      continue;
    }
    if (p[q]) {
      const std::size_t pn = bytesOf(p, q, pLength);
      if (pn == tn &&
          (tn == 1 ? SameChar(static_cast<std::uint8_t>(text[t]), static_cast<std::uint8_t>(p[q]))
                   : text[t] == p[q] && text[t + 1] == p[q + 1])) {
        q += pn;
        t += tn;
        continue;
      }
    }
    // On a mismatch the last '%' takes one more character and matching restarts behind it. For
    // "aab" and "%ab", 'b' fails against the second 'a'; q returns to 1, t becomes 1, and "ab"
    // then matches to the end.
    if (!resume) return false;
    q = resumePattern;
    resumeText += bytesOf(text, resumeText, length);
    t = resumeText;
  }
  while (p[q] == '%') ++q;
  // The text is used up, so only '%' may be left in the pattern: "ab" matches "ab%" but not "ab_".
  return p[q] == '\0';
}

int StrPosition(const char* sub, const char* text) {
  if (!sub || !text || !*sub) return 0;
  std::size_t at = FindAtCharStart(text, std::strlen(text), sub, std::strlen(sub), 0,
                                   platform::ProcessCodePage());
  // The position counts bytes, so a double-byte character before the match adds two.
  return at == std::string::npos ? 0 : static_cast<int>(at) + 1;
}

int StrOccurs(const char* sub, const char* text) {
  if (!sub || !text || !*sub) return 0;
  const int codePage = platform::ProcessCodePage();
  const std::size_t textLen = std::strlen(text), subLen = std::strlen(sub);
  int count = 0;
  // The search resumes behind the whole match: "aa" occurs once in "aaa". StrReplaceAll moves on
  // in the same way, which keeps StrReplacedLength exact.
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
  // Computed in int because it is negative when the text shrinks: removing "-" from "a-b-c" gives
  // 5 + 2 * -1 = 3.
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
    // Copies the stretch between the previous match and this one; destination must not overlap
    // text, as memcpy requires.
    std::memcpy(out, text + from, at - from);
    out += at - from;
    std::memcpy(out, replacement, replLen);
    out += replLen;
    from = at + subLen;
  }
  // Copies the rest with its terminating zero, and the whole text when nothing matched.
  std::memcpy(out, text + from, textLen - from + 1);
}

void TrimLeftChar(char* text, char c) {
  // With c zero the loop below would take the terminator for a match and run past the end of the
  // text.
  if (!text || c == '\0') return;
  std::size_t n = 0;
  while (text[n] == c) ++n;
  // The ranges overlap, hence memmove; the added byte is the terminating zero.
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
  // Compared as signed numbers, so a negative length adds nothing. A text longer than length is
  // not cut to it: "7" with length 3 and '0' gives "007", "1234" stays.
  if (static_cast<int>(s.size()) < length) s.insert(0, static_cast<std::size_t>(length) - s.size(), fill);
  return Short(std::move(s));
}

std::string LeftStr(std::string_view text, int n) {
  // Tested before the cast, which would turn a negative n into a huge count and return the text
  // from its start.
  if (n <= 0) return std::string();
  return Short(std::string(text.substr(0, static_cast<std::size_t>(n))));
}

std::string RightStr(std::string_view text, int n) {
  if (n <= 0) return std::string();
  if (static_cast<std::size_t>(n) >= text.size()) return Short(std::string(text));
  return Short(std::string(text.substr(text.size() - static_cast<std::size_t>(n))));
}

int LastPos(std::string_view sub, std::string_view text) {
  // rfind places an empty sub at the end of text, which would give its size + 1 instead of 0.
  if (sub.empty()) return 0;
  std::size_t at = text.rfind(sub);
  return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

std::string RemoveLineBreaks(std::string_view text) {
  if (std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }))
    return std::string(text);
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  return s;
}

std::string UndoubleQuotes(std::string_view text) {
  std::string s(text);
  // Below three characters no pair can stand behind the opening quote, and an empty string would
  // make size() - 1 wrap around.
  if (s.size() < 3) return s;
  const char quote = s[0];
  if (quote != '\'' && quote != '"') return s;
  // Index 0 is the opening quote; a pair (i - 1, i) needs i - 1 >= 1.
  for (std::size_t i = s.size() - 1; i >= 2; --i) {
    if (s[i] == quote && s[i - 1] == quote) {
      s.erase(i, 1);
      // Together with the loop's own step this moves past the merged quote, so it is not paired
      // again: four quotes after the opening one become two.
      --i;  // the pair is one character now; go on before it
      if (i < 2) break;
    }
  }
  return s;
}

}  // namespace korvax
