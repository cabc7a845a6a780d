// Locale-aware comparison and case mapping of engine text.
//
// Every table carries a 16-bit language id and a 16-bit sort id.  Language 0
// ("ANSI Standard") means no language: single characters compare as unsigned
// bytes and the character map is byte order; where a whole-text comparison or
// a case mapping needs a locale, language 0 stands for locale 1033 (English,
// USA) with the default sort.
//
// Comparison results are -1, 0 and 1.  A comparison that the locale service
// cannot make (unknown locale) falls back to unsigned byte order, so that
// sorting stays a consistent total order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/library/number_routines.h"

namespace korvax {

inline constexpr std::uint16_t kDefaultLanguageId = 1033;

// sort * 65,536 + language.
inline std::uint32_t MakeLocaleID(std::uint16_t languageId, std::uint16_t sortId) {
  return static_cast<std::uint32_t>(sortId) << 16 | languageId;
}
// sub * 1,024 + primary.
inline std::uint16_t MakeLanguageID(std::uint8_t primary, std::uint8_t sub) {
  return static_cast<std::uint16_t>(sub * 1024 + primary);
}

// Whether the locale is known to the platform's locale service.
bool IsValidLocaleID(std::uint32_t localeId);

// The operating system's version as a money value (major.minor) and its
// platform id (2: the NT family).  This platform reports 10.0 on the NT
// family, so RunningOnWindows95 is never set here.
Currency GetOSVersion();
int GetOSPlatform();

// Set by the library start when the system cannot case-map a text onto
// itself (Windows 95); the case mapping then works on a copy.
extern bool RunningOnWindows95;

// Two single characters in the locale, ignoring non-spacing marks, with
// string sort.
int CompareCharLocale(std::uint32_t localeId, std::uint8_t c1, std::uint8_t c2);

// Two texts in the locale of language and sort (1033 for language 0).  With
// length above 0 each text counts up to length bytes or its zero byte,
// whichever comes first (never beyond); otherwise up to its zero byte.  A
// null text counts as empty.
// Under language 0 in a double-byte process code page the texts are read
// as characters of that code page: runs of ASCII characters compare in the
// locale, whole, as the runs of the other text at the same place; every
// other character (a double-byte one, a lead byte of its own, a single
// byte from 0x80 on) equals only the same bytes and orders by them, after
// the ASCII characters, as the keys of an index do; ignoring case, a
// full-width Latin letter also equals its other case.  A length that ends
// inside a double-byte character counts it whole.
int CompareStringLocale(std::uint16_t languageId, std::uint16_t sortId, const char* s1,
                        const char* s2, int length, bool ignoreCase);

// A key of text (up to its zero byte; null counts as empty) such that two
// texts have equal keys exactly when CompareStringLocale of them without a
// length and without ignoring case gives 0.
void TextEqualityKey(std::uint16_t languageId, std::uint16_t sortId, const char* text, std::string& key);

// Language 0: unsigned byte order; else CompareCharLocale.  Used by LIKE and
// filters.
int CompareCharsLocale(std::uint16_t languageId, std::uint16_t sortId, std::uint8_t c1,
                       std::uint8_t c2);

// An item of the per-language character map sort.
struct TCharItem {
  std::uint8_t Char;
  std::uint32_t LocaleId;
};
int CompareCharItems(const TCharItem& item1, const TCharItem& item2);

// Upper- / lower-case a zero-terminated text in place (locale 1033 for
// language 0).  The byte length never changes.  When the locale is unknown
// only the letters a..z / A..Z are mapped.
// These build the keys of case-insensitive and text indexes, so they stay as
// the index files on disk were written: language 0 maps every byte.
void UpperCaseLocale(std::uint16_t languageId, std::uint16_t sortId, char* text);
void LowerCaseLocale(std::uint16_t languageId, std::uint16_t sortId, char* text);

// The case mapping of text values (UPPER, LOWER, a field's character case):
// as UpperCaseLocale and LowerCaseLocale, except that under language 0 the
// text is in the process code page and its double-byte characters are left
// as they are; only the single-byte characters between them are mapped.
void UpperCaseText(std::uint16_t languageId, std::uint16_t sortId, char* text);
void LowerCaseText(std::uint16_t languageId, std::uint16_t sortId, char* text);

// Bytes (1 or 2) of the character at s in a zero-terminated text of the
// double-byte code page codePage (0: a single-byte text, always 1).  A lead
// byte makes a character of two bytes only with a byte after it that may
// follow a lead byte; before the zero byte or a byte that cannot follow it
// (as '%' never can) it is a character of its own.
std::size_t CharByteLength(int codePage, const char* s);

// The lead and trail bytes of a double-byte code page as tables, for loops
// that step over many characters: Length gives what CharByteLength gives
// for a character whose first byte is b and whose next byte is next (0 at
// the end of the text).
struct TDoubleByteBytes {
  std::array<bool, 256> lead{};
  std::array<bool, 256> trail{};
  std::size_t Length(std::uint8_t b, std::uint8_t next) const noexcept { return lead[b] && trail[next] ? 2 : 1; }
};
// The tables of a code page that DoubleByteCodePage gives; nullptr for 0
// and for code pages without double-byte characters.
const TDoubleByteBytes* DoubleByteBytes(int codePage);

// The bytes of the first length bytes of text (up to its zero byte) that a
// field of room bytes keeps: all of them when they fit, else as many as
// hold whole characters of the process code page (a double-byte character
// is never cut in two).  Every path that fits a text into a field cuts it
// here.
std::size_t FitTextLength(const char* text, std::size_t length, std::size_t room);
// The same for texts read in codePage (0: single bytes, cut anywhere), as
// DoubleByteCodePage gives it for a table's language.
std::size_t FitTextLength(int codePage, const char* text, std::size_t length, std::size_t room);

// The process code page when language languageId reads texts in it (only
// language 0 does) and it has double-byte characters, else 0.
int DoubleByteCodePage(std::uint16_t languageId);

// Whether a case-insensitive key search for text (keys of UpperCaseLocale)
// finds every text that equals it ignoring case under CompareStringLocale:
// false when text, under language 0, holds a double-byte character of the
// process code page whose other case has another key form (the key of
// full-width w, A3 F7, is not that of W, A3 D7).  The search may find more
// (the key of 0xB0 0x61 is the key of 0xB0 0x41): its records are compared
// again.
bool CaseKeysFindEveryMatch(std::uint16_t languageId, std::uint16_t sortId, const char* text);

// Whether the first length bytes of text, under language 0 in a double-byte
// process code page, end in a lead byte of its own or in a character that
// the length cuts: a stored text with the same bytes can go on with a trail
// byte, so its key begins with them and the text does not.
bool EndsInLoneLeadByte(std::uint16_t languageId, const char* text, std::size_t length);

// The partial-match comparison of two texts over length bytes (the whole
// texts when length is 0): CompareStringLocale.
int ComparePartialLocale(std::uint16_t languageId, std::uint16_t sortId, const char* s1,
                         const char* s2, int length, bool ignoreCase);

// The equality of ComparePartialLocale with one side fixed, for comparing
// many texts with the same text over the same length: Decide answers from
// the bytes where they decide it, so that only the other texts need the
// locale.  Under language 0 (locale 1033, accents ignored) two texts of
// ASCII letters and digits alone are equal only with the same bytes, or
// ignoring case the same bytes up to the case of the letters: the fixed
// text must be of those, and so must the other, unless its bytes are the
// same as the fixed text's.
class TPartialEquality {
 public:
  TPartialEquality() = default;
  // fixed: a zero-terminated text; length as ComparePartialLocale takes it.
  TPartialEquality(std::uint16_t languageId, const char* fixed, int length, bool ignoreCase);
  // 1: the texts compare equal; 0: they do not; -1: the bytes do not tell.
  // text: size bytes, or fewer up to a zero byte among them.
  int Decide(const char* text, std::size_t size) const noexcept;

 private:
  bool usable_ = false;
  bool ignoreCase_ = false;
  std::size_t limit_ = 0;  // bytes of each text compared
  std::string fixed_;      // the fixed text's compared bytes
};

}  // namespace korvax
