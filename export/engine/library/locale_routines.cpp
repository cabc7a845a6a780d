#include "engine/library/locale_routines.h"

#include <cstring>
#include <string>

#include "engine/library/ascii_text.h"
#include "platform/locale.h"

namespace korvax {

bool RunningOnWindows95 = false;

namespace {

constexpr std::uint32_t kCompareFlags = platform::NORM_IGNORENONSPACE | platform::SORT_STRINGSORT;

int ByteOrder(const char* a, std::size_t na, const char* b, std::size_t nb) {
  std::size_t n = na < nb ? na : nb;
  int r = n ? std::memcmp(a, b, n) : 0;
  if (r != 0) return r < 0 ? -1 : 1;
  return na < nb ? -1 : na > nb ? 1 : 0;
}

std::uint32_t TextLocale(std::uint16_t languageId, std::uint16_t sortId) {
  return languageId == 0 ? MakeLocaleID(kDefaultLanguageId, 0) : MakeLocaleID(languageId, sortId);
}

void MapCase(std::uint16_t languageId, std::uint16_t sortId, char* text, std::uint32_t flag) {
  if (!text) return;
  const int size = static_cast<int>(std::strlen(text)) + 1;
  const std::uint32_t lcid = TextLocale(languageId, sortId);
  int done;
  if (RunningOnWindows95) {
    std::string copy(text, static_cast<std::size_t>(size));
    done = platform::LCMapStringA(lcid, flag, text, size, copy.data(), size);
    if (done) std::memcpy(text, copy.data(), static_cast<std::size_t>(size));
  } else {
    done = platform::LCMapStringA(lcid, flag, text, size, text, size);
  }
  if (done) return;
  for (char* p = text; *p; ++p) {
    if (flag == platform::LCMAP_UPPERCASE) *p = UpperAscii(*p);
    if (flag == platform::LCMAP_LOWERCASE) *p = LowerAscii(*p);
  }
}

}  // namespace

bool IsValidLocaleID(std::uint32_t localeId) {
  return platform::IsValidLocale(localeId, platform::LCID_INSTALLED);
}

Currency GetOSVersion() { return 10 * kCurrencyScale; }

int GetOSPlatform() { return 2; }

int CompareCharLocale(std::uint32_t localeId, std::uint8_t c1, std::uint8_t c2) {
  const char a = static_cast<char>(c1);
  const char b = static_cast<char>(c2);
  int r = platform::CompareStringA(localeId, kCompareFlags, &a, 1, &b, 1);
  if (r == 0) return c1 < c2 ? -1 : c1 > c2 ? 1 : 0;
  return r - 2;
}

int CompareStringLocale(std::uint16_t languageId, std::uint16_t sortId, const char* s1,
                        const char* s2, int length, bool ignoreCase) {
  if (!s1) s1 = "";
  if (!s2) s2 = "";
  std::size_t n1, n2;
  if (length > 0) {
    n1 = strnlen(s1, static_cast<std::size_t>(length));
    n2 = strnlen(s2, static_cast<std::size_t>(length));
  } else {
    n1 = std::strlen(s1);
    n2 = std::strlen(s2);
  }
  const std::uint32_t flags = kCompareFlags | (ignoreCase ? platform::NORM_IGNORECASE : 0);
  int r = platform::CompareStringA(TextLocale(languageId, sortId), flags, s1,
                                   static_cast<int>(n1), s2, static_cast<int>(n2));
  if (r == 0) return ByteOrder(s1, n1, s2, n2);
  return r - 2;
}

int CompareCharsLocale(std::uint16_t languageId, std::uint16_t sortId, std::uint8_t c1,
                       std::uint8_t c2) {
  if (languageId == 0) return c1 < c2 ? -1 : c1 > c2 ? 1 : 0;
  return CompareCharLocale(MakeLocaleID(languageId, sortId), c1, c2);
}

int CompareCharItems(const TCharItem& item1, const TCharItem& item2) {
  return CompareCharLocale(item1.LocaleId, item1.Char, item2.Char);
}

void UpperCaseLocale(std::uint16_t languageId, std::uint16_t sortId, char* text) {
  MapCase(languageId, sortId, text, platform::LCMAP_UPPERCASE);
}

void LowerCaseLocale(std::uint16_t languageId, std::uint16_t sortId, char* text) {
  MapCase(languageId, sortId, text, platform::LCMAP_LOWERCASE);
}

}  // namespace korvax
