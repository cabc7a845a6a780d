// Locale service: Windows locale ids, locale-aware comparison and case
// mapping of code-page text, in place of the Win32 calls CompareStringA,
// LCMapStringA and IsValidLocale.
//
// A locale id (LCID) is the 16-bit language id in the low word and the sort
// id in bits 16..19.  Each known language id maps to an ICU locale and to
// the Windows "ANSI" code page of that language (874 Thai, 932 Japanese, 936
// Simplified Chinese, 949 Korean, 950 Traditional Chinese, 1250 to 1258 the
// European, Arabic, Hebrew, Baltic and Vietnamese pages).  Text passed in is
// bytes in the locale's code page, as the A-calls of Windows take it.
//
// Sort ids: 0 is the default order of every language; 1 is the German phone
// book order (German languages only, ICU "phonebook" collation).  The
// Spanish language id 0x040A keeps the traditional Spanish order (ICU
// "traditional"); 0x0C0A is the modern one.
//
// Where ICU's collation differs from Windows' (ignorable control characters,
// the relative order of some punctuation, word sort without SORT_STRINGSORT,
// which is treated as string sort here), ICU's answer is the one given.
//
// All functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

using LCID = std::uint32_t;

// IsValidLocale flags.
inline constexpr std::uint32_t LCID_INSTALLED = 0x1;
inline constexpr std::uint32_t LCID_SUPPORTED = 0x2;

// CompareStringA flags understood here; any other flag fails the call.
inline constexpr std::uint32_t NORM_IGNORECASE = 0x1;
inline constexpr std::uint32_t NORM_IGNORENONSPACE = 0x2;
inline constexpr std::uint32_t SORT_STRINGSORT = 0x1000;

// LCMapStringA flags (exactly one of them).
inline constexpr std::uint32_t LCMAP_LOWERCASE = 0x100;
inline constexpr std::uint32_t LCMAP_UPPERCASE = 0x200;

// CompareStringA results; 0 means the call failed.
inline constexpr int CSTR_LESS_THAN = 1;
inline constexpr int CSTR_EQUAL = 2;
inline constexpr int CSTR_GREATER_THAN = 3;

inline constexpr std::uint16_t SORT_DEFAULT = 0;
inline constexpr std::uint16_t SORT_GERMAN_PHONE_BOOK = 1;

inline LCID MakeLcid(std::uint16_t languageId, std::uint16_t sortId) {
  return static_cast<LCID>(sortId) << 16 | languageId;
}

// True when the locale is known, its sort id belongs to its language and its
// code page can be converted.  Every known locale counts as installed.
bool IsValidLocale(LCID lcid, std::uint32_t flags);

// The locale's ANSI code page, 0 for an unknown locale.
int LocaleCodePage(LCID lcid);

// The ICU locale the id is served by ("de_DE@collation=phonebook"), "" for
// an unknown or invalid locale.
std::string LocaleIcuName(LCID lcid);

// Compares two texts of len1 and len2 bytes (-1: up to a zero byte) in the
// locale.  Returns CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN; 0 when the
// locale is not valid, a flag is not understood or a text is null.
int CompareStringA(LCID lcid, std::uint32_t flags, const char* s1, int len1, const char* s2,
                   int len2);

// The collation key of a text of len bytes (-1: up to a zero byte) in the
// locale, with CompareStringA's flags: two texts compare CSTR_EQUAL exactly
// when their keys are equal.  False, with key of no use, where CompareStringA
// would fail for the text.
bool CollationKeyA(LCID lcid, std::uint32_t flags, const char* s, int len, std::string& key);

// Upper- or lower-cases srcLen bytes of src (-1: up to and including its zero
// byte) into dest of destLen bytes; src and dest may be the same buffer.  The
// mapping is per character and keeps the byte length (a character whose
// mapped form needs another number of bytes, or does not exist in the code
// page, stays as it is).  Returns the bytes written; with destLen 0 the bytes
// needed.  0 on failure (invalid locale or flags, dest too small).
int LCMapStringA(LCID lcid, std::uint32_t flags, const char* src, int srcLen, char* dest,
                 int destLen);

}  // namespace platform
