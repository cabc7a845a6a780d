#include "engine/library/locale_routines.h"

#include <array>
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

// Whether the byte may follow a lead byte of the Windows double-byte code
// page.
bool IsTrailByte(int codePage, std::uint8_t b) {
  switch (codePage) {
    case 932:
      return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC);
    case 949:
      return (b >= 0x41 && b <= 0x5A) || (b >= 0x61 && b <= 0x7A) || (b >= 0x81 && b <= 0xFE);
    case 950:
      return (b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE);
    case 1361:
      return (b >= 0x31 && b <= 0x7E) || (b >= 0x81 && b <= 0xFE);
    default:  // 936
      return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE);
  }
}

void MapTextCase(std::uint16_t languageId, std::uint16_t sortId, char* text, std::uint32_t flag) {
  if (!text) return;
  const int codePage = DoubleByteCodePage(languageId);
  if (codePage == 0) return MapCase(languageId, sortId, text, flag);
  // Each run of single-byte characters is mapped on its own.
  std::string run;
  for (char* p = text; *p;) {
    char* start = p;
    while (*p && CharByteLength(codePage, p) == 1) ++p;
    if (p > start) {
      run.assign(start, static_cast<std::size_t>(p - start));
      MapCase(languageId, sortId, run.data(), flag);
      std::memcpy(start, run.data(), run.size());
    }
    while (*p && CharByteLength(codePage, p) == 2) p += 2;
  }
}

}  // namespace

std::size_t CharByteLength(int codePage, const char* s) {
  return codePage != 0 && platform::IsLeadByte(codePage, static_cast<std::uint8_t>(s[0])) &&
                 IsTrailByte(codePage, static_cast<std::uint8_t>(s[1]))
             ? 2
             : 1;
}

int DoubleByteCodePage(std::uint16_t languageId) {
  if (languageId != 0) return 0;
  const int codePage = platform::ProcessCodePage();
  return platform::IsLeadByte(codePage, 0x81) ? codePage : 0;
}

bool CaseKeysKeepDoubleByteChars(std::uint16_t languageId, std::uint16_t, const char* text) {
  const int codePage = DoubleByteCodePage(languageId);
  if (codePage == 0 || !text) return true;
  // shared[b]: another byte has the key form of b.  Language 0 maps in one
  // locale, so the table is made once.
  static const std::array<bool, 256> shared = [] {
    std::array<std::uint8_t, 256> key{};
    for (int b = 1; b < 256; ++b) {
      char one[2] = {static_cast<char>(b), 0};
      UpperCaseLocale(0, 0, one);
      key[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(one[0]);
    }
    std::array<int, 256> count{};
    for (int b = 1; b < 256; ++b) ++count[key[static_cast<std::size_t>(b)]];
    std::array<bool, 256> s{};
    for (int b = 1; b < 256; ++b) s[static_cast<std::size_t>(b)] = count[key[static_cast<std::size_t>(b)]] > 1;
    return s;
  }();
  for (const char* p = text; *p;) {
    const std::size_t n = CharByteLength(codePage, p);
    if (n == 2 && (shared[static_cast<std::uint8_t>(p[0])] || shared[static_cast<std::uint8_t>(p[1])])) return false;
    // A lead byte of its own: a stored text can hold the same key bytes
    // as one double-byte character (0xFF has the key form of the trail
    // byte 0x9F), and as a prefix it begins the keys of such characters.
    if (n == 1 && platform::IsLeadByte(codePage, static_cast<std::uint8_t>(p[0]))) return false;
    p += n;
  }
  return true;
}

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
    for (std::size_t k = 0; k < limit && s[k]; k += CharByteLength(codePage, s + k))
      if (CharByteLength(codePage, s + k) == 2) return true;
    return false;
  };
  if (!hasDoubleByte(s1) && !hasDoubleByte(s2))
    return CompareStringLocale(languageId, sortId, s1, s2, length, ignoreCase);
  // Each text is runs of single-byte characters between double-byte
  // characters.  A run goes to the locale comparison whole, as the run of
  // the other text at the same place: the locale may ignore characters or
  // equal runs of other lengths.  A double-byte character compares as its
  // two bytes.
  const auto runEnd = [&](const char* s, std::size_t k) {
    while (k < limit && s[k] && CharByteLength(codePage, s + k) == 1) ++k;
    return k;
  };
  std::size_t i = 0;
  std::size_t j = 0;
  for (;;) {
    const std::size_t ri = runEnd(s1, i), rj = runEnd(s2, j);
    if (ri > i || rj > j) {
      const std::string x(s1 + i, ri - i), y(s2 + j, rj - j);
      const int c = CompareStringLocale(languageId, sortId, x.c_str(), y.c_str(), 0, ignoreCase);
      if (c != 0) return c;
      i = ri;
      j = rj;
    }
    const bool end1 = i >= limit || !s1[i];
    const bool end2 = j >= limit || !s2[j];
    if (end1 || end2) return end1 == end2 ? 0 : end1 ? -1 : 1;
    const int c = ByteOrder(s1 + i, 2, s2 + j, 2);
    if (c != 0) return c;
    i += 2;
    j += 2;
  }
}

}  // namespace korvax
