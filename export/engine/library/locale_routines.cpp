#include "engine/library/locale_routines.h"

#include <cstring>
#include <string>

#include "engine/library/ascii_text.h"
#include "platform/codepage.h"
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

// The process code page when language 0 reads texts in it and it has
// double-byte characters, else 0.
int DoubleByteCodePage(std::uint16_t languageId) {
  if (languageId != 0) return 0;
  const int codePage = platform::ProcessCodePage();
  return platform::IsLeadByte(codePage, 0x81) ? codePage : 0;
}

// Bytes of the character at s (1 or 2; a lead byte before the zero byte is
// a character of its own).
std::size_t CharBytes(int codePage, const char* s) {
  return codePage != 0 && platform::IsLeadByte(codePage, static_cast<std::uint8_t>(*s)) && s[1] != 0 ? 2 : 1;
}

void MapTextCase(std::uint16_t languageId, std::uint16_t sortId, char* text, std::uint32_t flag) {
  if (!text) return;
  const int codePage = DoubleByteCodePage(languageId);
  if (codePage == 0) return MapCase(languageId, sortId, text, flag);
  // Each run of single-byte characters is mapped on its own.
  std::string run;
  for (char* p = text; *p;) {
    char* start = p;
    while (*p && CharBytes(codePage, p) == 1) ++p;
    if (p > start) {
      run.assign(start, static_cast<std::size_t>(p - start));
      MapCase(languageId, sortId, run.data(), flag);
      std::memcpy(start, run.data(), run.size());
    }
    while (*p && CharBytes(codePage, p) == 2) p += 2;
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

void UpperCaseText(std::uint16_t languageId, std::uint16_t sortId, char* text) {
  MapTextCase(languageId, sortId, text, platform::LCMAP_UPPERCASE);
}

void LowerCaseText(std::uint16_t languageId, std::uint16_t sortId, char* text) {
  MapTextCase(languageId, sortId, text, platform::LCMAP_LOWERCASE);
}

int ComparePartialLocale(std::uint16_t languageId, std::uint16_t sortId, const char* s1,
                         const char* s2, int length, bool ignoreCase) {
  const int codePage = DoubleByteCodePage(languageId);
  if (codePage == 0) return CompareStringLocale(languageId, sortId, s1, s2, length, ignoreCase);
  if (!s1) s1 = "";
  if (!s2) s2 = "";
  const std::size_t limit = length > 0 ? static_cast<std::size_t>(length) : std::string::npos;
  const auto hasDoubleByte = [&](const char* s) {
    for (std::size_t k = 0; k < limit && s[k]; k += CharBytes(codePage, s + k))
      if (CharBytes(codePage, s + k) == 2) return true;
    return false;
  };
  if (!hasDoubleByte(s1) && !hasDoubleByte(s2))
    return CompareStringLocale(languageId, sortId, s1, s2, length, ignoreCase);
  // Runs of single-byte characters go to the locale comparison; a
  // double-byte character compares as its two bytes.
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < limit && j < limit && s1[i] && s2[j]) {
    const std::size_t a = CharBytes(codePage, s1 + i);
    const std::size_t b = CharBytes(codePage, s2 + j);
    if (a == 1 && b == 1) {
      std::size_t n = 0;
      while (i + n < limit && j + n < limit && s1[i + n] && s2[j + n] && CharBytes(codePage, s1 + i + n) == 1 &&
             CharBytes(codePage, s2 + j + n) == 1)
        ++n;
      const std::string x(s1 + i, n), y(s2 + j, n);
      const int c = CompareStringLocale(languageId, sortId, x.c_str(), y.c_str(), 0, ignoreCase);
      if (c != 0) return c;
      i += n;
      j += n;
      continue;
    }
    const int c = ByteOrder(s1 + i, a, s2 + j, b);
    if (c != 0) return c;
    i += a;
    j += b;
  }
  const bool end1 = i >= limit || !s1[i];
  const bool end2 = j >= limit || !s2[j];
  return end1 == end2 ? 0 : end1 ? -1 : 1;
}

}  // namespace korvax
