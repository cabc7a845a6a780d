// Text routines of the engine: text-index words and their default
// parameters, the LIKE matcher, and the string routines behind the
// expression functions POS, OCCURS, REPLACE and TRIM.
//
// Texts are code-page bytes.  The searches of StrPosition, StrOccurs and
// StrReplaceAll step over whole double-byte characters of the process code
// page (platform/codepage.h), so a match never starts on a trail byte.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/library/key_encodings.h"
#include "engine/library/languages.h"
#include "engine/library/locale_routines.h"

namespace korvax {

inline constexpr int kMaxTextIndexWordLength = 60;
inline constexpr std::intptr_t kMaxTextIndexWordCount = 65535;

// The 22 default stop words in their order: "A", "AN", ..., "WILL".
extern const char* const kDefaultStopWords[22];

// Fills the stop-word list with the default words (capacity 22) and the two
// sets with DefaultSpaceChars and DefaultIncludeChars.
void GetDefaultTextIndexParams(TLanguageStringList& stopWords, TCharSet& spaceChars,
                               TCharSet& includeChars);

// Clears list and enters the words of length bytes of text with their
// occurrence counts (the item's object value, at most 65,535).  A space
// character ends a word (except '*' when wildcard is set); an include
// character (and '*' with wildcard) is kept, up to 60 per word; any other
// character is dropped without ending the word.  A word already listed
// (found by the list's comparison) only counts up; the form met first stays.
// Under language 0 the text is read by characters of the process code
// page: a double-byte character is a space, include or other character as
// its lead byte is, and is kept or dropped whole.
void ExtractTextIndexWords(const char* text, int length, TLanguageStringList& list,
                           const TCharSet& spaceChars, const TCharSet& includeChars,
                           bool wildcard);

// When separator occurs in text: the part before its first occurrence, text
// keeping what follows the separator; otherwise the whole text, text empty.
std::string ExtractToken(std::string& text, std::string_view separator);
// Clears list and adds the tokens of text separated by single blanks (two
// blanks give an empty token, a trailing blank none).
void SplitBySpace(std::string text, TLanguageStringList& list);

// SQL LIKE of zero-terminated texts: '%' any run (also none; several in a row
// act as one), '_' one character, no escape character.  Other characters
// match by CompareCharsLocale (bytes for language 0).  TLikePattern's answer.
bool LikeMatch(std::uint16_t languageId, std::uint16_t sortId, const char* text,
               const char* pattern);

// A LIKE pattern read once, for matching many texts with it: Matches gives
// LikeMatch (languageId, sortId, text, pattern) for every text.  Under
// language 0 a character matches only the same bytes, so a pattern that is
// one run of whole characters with '%' only before and after it (abc, abc%,
// %abc, %abc%) is matched on the text's bytes: compared at the start or the
// end, or searched for, and where the run begins after the start, the
// position is checked to begin a character of the process code page (a
// trail byte of a double-byte character can be an ASCII byte).  Other
// patterns step by characters as LikeMatch does, with the code page's
// bytes read from tables and each locale comparison of a pattern character
// with a text byte made once.  Not thread-safe (the comparisons are kept).
class TLikePattern {
 public:
  TLikePattern() = default;
  TLikePattern(std::uint16_t languageId, std::uint16_t sortId, std::string_view pattern);
  // The text of length bytes (no zero byte among them).
  bool Matches(const char* text, std::size_t length);
  bool Matches(const char* text);
  // Whether this is the pattern as read for the language, sort and the
  // process code page of now.
  bool Reads(std::uint16_t languageId, std::uint16_t sortId, std::string_view pattern) const;

 private:
  enum Shape : std::uint8_t { kStep, kAny, kWhole, kStart, kEnd, kInside };
  bool Step(const char* text, std::size_t length);
  bool CharStart(const char* text, std::size_t length, std::size_t at) const;
  bool SameChar(std::uint8_t t, std::uint8_t p);

  std::uint16_t language_ = 0;
  std::uint16_t sort_ = 0;
  const TDoubleByteBytes* bytes_ = nullptr;  // the code page's, when texts have double-byte characters
  bool read_ = false;  // made from a pattern
  Shape shape_ = kStep;
  std::string pattern_;  // up to its zero byte
  std::string run_;      // the characters of the byte shapes
  // Locale comparisons made (language other than 0): for each pattern
  // byte met (slot_: 1 + its place in same_), 256 answers for the text
  // bytes (0 unknown, 1 equal, 2 not).
  std::array<std::uint16_t, 256> slot_{};
  std::vector<std::array<std::uint8_t, 256>> same_;
};

// 1-based position of the first occurrence of sub in text; 0 when absent or
// sub is empty.
int StrPosition(const char* sub, const char* text);
// Occurrences counted left to right without overlap; 0 for an empty sub.
int StrOccurs(const char* sub, const char* text);
// Length of text with every occurrence replaced.
int StrReplacedLength(const char* sub, const char* replacement, const char* text);
// Writes text with every occurrence of sub replaced into destination, which
// holds StrReplacedLength + 1 bytes.  An empty sub replaces nothing.
void StrReplaceAll(const char* sub, const char* replacement, const char* text, char* destination);

// In place: leading / trailing / both runs of c removed.
void TrimLeftChar(char* text, char c);
void TrimRightChar(char* text, char c);
void TrimChar(char* text, char c);

// Short-string routines (results of at most 255 characters).
std::string PadLeft(std::string_view text, int length, char fill);
std::string LeftStr(std::string_view text, int n);
std::string RightStr(std::string_view text, int n);
// 1-based position of the last occurrence of sub, 0 when absent (or empty).
int LastPos(std::string_view sub, std::string_view text);
std::string RemoveLineBreaks(std::string_view text);
// For the text of a quoted token (its first character the opening quote):
// from the end towards the start, each pair of that quote character becomes
// one; the first character never merges with the second.  Other quote
// characters are left alone.
std::string UndoubleQuotes(std::string_view text);

}  // namespace korvax
