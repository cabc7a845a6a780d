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

// The upper-case form of a full-width Latin small letter of the double-byte
// code page (ａ..ｚ), else the character as it is.
void FoldFullWidthLatin(int codePage, std::uint8_t& lead, std::uint8_t& trail) {
  switch (codePage) {
    case 936:
    case 949:
      if (lead == 0xA3 && trail >= 0xE1 && trail <= 0xFA) trail = static_cast<std::uint8_t>(trail - 0x20);
      break;
    case 932:
      if (lead == 0x82 && trail >= 0x81 && trail <= 0x9A) trail = static_cast<std::uint8_t>(trail - 0x21);
      break;
    case 950:
      // a..v follow Z in one row, w..z begin the next.
      if (lead == 0xA2 && trail >= 0xE9 && trail <= 0xFE) trail = static_cast<std::uint8_t>(trail - 0x1A);
      else if (lead == 0xA3 && trail >= 0x40 && trail <= 0x43) {
        lead = 0xA2;
        trail = static_cast<std::uint8_t>(trail - 0x40 + 0xE5);
      }
      break;
    default:
      break;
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

const TDoubleByteBytes* DoubleByteBytes(int codePage) {
  static const auto tables = [] {
    std::array<std::pair<int, TDoubleByteBytes>, 5> all{};
    const int pages[] = {932, 936, 949, 950, 1361};
    for (std::size_t k = 0; k < all.size(); ++k) {
      all[k].first = pages[k];
      for (int b = 0; b < 256; ++b) {
        all[k].second.lead[static_cast<std::size_t>(b)] = platform::IsLeadByte(pages[k], static_cast<std::uint8_t>(b));
        all[k].second.trail[static_cast<std::size_t>(b)] = IsTrailByte(pages[k], static_cast<std::uint8_t>(b));
      }
    }
    return all;
  }();
  for (const auto& [page, table] : tables)
    if (page == codePage) return &table;
  return nullptr;
}

std::size_t FitTextLength(const char* text, std::size_t length, std::size_t room) {
  return FitTextLength(DoubleByteCodePage(0), text, length, room);
}

std::size_t FitTextLength(int codePage, const char* text, std::size_t length, std::size_t room) {
  if (!text) return 0;
  length = strnlen(text, length);
  if (length <= room) return length;
  if (codePage == 0) return room;
  std::size_t k = 0;
  while (k < room) {
    // A lead byte as the field's last byte: its character goes on.
    const std::size_t n = k + 1 < length ? CharByteLength(codePage, text + k) : 1;
    if (k + n > room) break;
    k += n;
  }
  return k;
}

int DoubleByteCodePage(std::uint16_t languageId) {
  if (languageId != 0) return 0;
  const int codePage = platform::ProcessCodePage();
  return platform::IsLeadByte(codePage, 0x81) ? codePage : 0;
}

bool CaseKeysFindEveryMatch(std::uint16_t languageId, std::uint16_t, const char* text) {
  const int codePage = DoubleByteCodePage(languageId);
  if (codePage == 0 || !text) return true;
  const auto key = [](std::uint8_t lead, std::uint8_t trail) {
    char k[3] = {static_cast<char>(lead), static_cast<char>(trail), 0};
    UpperCaseLocale(0, 0, k);
    return std::string(k, 2);
  };
  for (const char* p = text; *p;) {
    const std::size_t n = CharByteLength(codePage, p);
    if (n == 2) {
      // The character's other case, when it has one, must share its key.
      const std::uint8_t lead = static_cast<std::uint8_t>(p[0]), trail = static_cast<std::uint8_t>(p[1]);
      std::uint8_t ul = lead, ut = trail;
      FoldFullWidthLatin(codePage, ul, ut);
      if (ul != lead || ut != trail) {
        if (key(lead, trail) != key(ul, ut)) return false;
      } else {
        // Its small letter, if it is a capital one (in the same or the next row).
        for (int l = lead; l <= lead + 1 && l < 256; ++l)
          for (int t = 0x40; t < 256; ++t) {
            std::uint8_t ol = static_cast<std::uint8_t>(l), ot = static_cast<std::uint8_t>(t);
            FoldFullWidthLatin(codePage, ol, ot);
            if (ol == lead && ot == trail && (l != lead || t != trail) &&
                key(static_cast<std::uint8_t>(l), static_cast<std::uint8_t>(t)) != key(lead, trail))
              return false;
          }
      }
    }
    p += n;
  }
  return true;
}

bool EndsInLoneLeadByte(std::uint16_t languageId, const char* text, std::size_t length) {
  const int codePage = DoubleByteCodePage(languageId);
  if (codePage == 0 || !text) return false;
  std::size_t k = 0;
  while (k < length && text[k]) {
    const std::size_t n = CharByteLength(codePage, text + k);
    // The last character: a lead byte alone, or one that the length cuts.
    if (k + n > length) return true;
    if (n == 1 && k + 1 == length && platform::IsLeadByte(codePage, static_cast<std::uint8_t>(text[k]))) return true;
    k += n;
  }
  return false;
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

namespace {

// The whole-text comparison of the locale (1033 for language 0) over n1
// and n2 bytes.
int CompareInLocale(std::uint16_t languageId, std::uint16_t sortId, const char* s1, std::size_t n1,
                    const char* s2, std::size_t n2, bool ignoreCase) {
  const std::uint32_t flags = kCompareFlags | (ignoreCase ? platform::NORM_IGNORECASE : 0);
  int r = platform::CompareStringA(TextLocale(languageId, sortId), flags, s1, static_cast<int>(n1), s2,
                                   static_cast<int>(n2));
  if (r == 0) return ByteOrder(s1, n1, s2, n2);
  return r - 2;
}

// A text of the double-byte code page read as runs of ASCII characters
// and characters of other bytes (double-byte characters, lone lead bytes
// and the single bytes from 0x80 on, which no Latin locale reads as the
// code page means them).  A run goes to the locale whole, as the run of
// the other text at the same place (the locale may ignore characters or
// equal runs of other lengths); another character equals only the same
// bytes (ignoring case, a full-width Latin letter also its other case)
// and orders by its bytes.  Where a run meets another character, the run
// orders first, as its bytes do.  Each text counts up to limit bytes (a
// character that begins before limit counts whole) or its zero byte.
int CompareCodePageText(int codePage, std::uint16_t languageId, std::uint16_t sortId, const char* s1,
                        const char* s2, std::size_t limit, bool ignoreCase) {
  const auto ended = [&](const char* s, std::size_t k) { return k >= limit || !s[k]; };
  const auto runEnd = [&](const char* s, std::size_t k) {
    while (!ended(s, k) && static_cast<std::uint8_t>(s[k]) < 0x80) ++k;
    return k;
  };
  std::size_t i = 0;
  std::size_t j = 0;
  for (;;) {
    const std::size_t ri = runEnd(s1, i), rj = runEnd(s2, j);
    if (ri > i || rj > j) {
      const int c = CompareInLocale(languageId, sortId, s1 + i, ri - i, s2 + j, rj - j, ignoreCase);
      if (c != 0) {
        // A run against another character (not the end): the run first.
        // A run the locale reads as empty (it ignores its characters)
        // counts as none.
        const auto none = [&](const char* s, std::size_t a, std::size_t b) {
          return a == b || CompareInLocale(languageId, sortId, s + a, b - a, "", 0, ignoreCase) == 0;
        };
        if (!ended(s1, ri) && none(s1, i, ri)) return 1;
        if (!ended(s2, rj) && none(s2, j, rj)) return -1;
        return c;
      }
      i = ri;
      j = rj;
    }
    const bool end1 = ended(s1, i);
    const bool end2 = ended(s2, j);
    if (end1 || end2) return end1 == end2 ? 0 : end1 ? -1 : 1;
    const std::size_t w1 = CharByteLength(codePage, s1 + i), w2 = CharByteLength(codePage, s2 + j);
    std::uint8_t a[2] = {static_cast<std::uint8_t>(s1[i]), w1 == 2 ? static_cast<std::uint8_t>(s1[i + 1]) : std::uint8_t{0}};
    std::uint8_t b[2] = {static_cast<std::uint8_t>(s2[j]), w2 == 2 ? static_cast<std::uint8_t>(s2[j + 1]) : std::uint8_t{0}};
    if (ignoreCase && w1 == 2) FoldFullWidthLatin(codePage, a[0], a[1]);
    if (ignoreCase && w2 == 2) FoldFullWidthLatin(codePage, b[0], b[1]);
    const int c = ByteOrder(reinterpret_cast<const char*>(a), w1, reinterpret_cast<const char*>(b), w2);
    if (c != 0) return c;
    i += w1;
    j += w2;
  }
}

bool HasHighByte(const char* s, std::size_t limit) {
  for (std::size_t k = 0; k < limit && s[k]; ++k)
    if (static_cast<std::uint8_t>(s[k]) >= 0x80) return true;
  return false;
}

}  // namespace

int CompareStringLocale(std::uint16_t languageId, std::uint16_t sortId, const char* s1,
                        const char* s2, int length, bool ignoreCase) {
  if (!s1) s1 = "";
  if (!s2) s2 = "";
  const std::size_t limit = length > 0 ? static_cast<std::size_t>(length) : std::string::npos;
  if (const int codePage = DoubleByteCodePage(languageId);
      codePage != 0 && (HasHighByte(s1, limit) || HasHighByte(s2, limit)))
    return CompareCodePageText(codePage, languageId, sortId, s1, s2, limit, ignoreCase);
  std::size_t n1, n2;
  if (length > 0) {
    n1 = strnlen(s1, static_cast<std::size_t>(length));
    n2 = strnlen(s2, static_cast<std::size_t>(length));
  } else {
    n1 = std::strlen(s1);
    n2 = std::strlen(s2);
  }
  return CompareInLocale(languageId, sortId, s1, n1, s2, n2, ignoreCase);
}

namespace {

// Appends the key of n bytes of text under CompareInLocale without case
// folding: the locale's collation key, or the bytes where the locale cannot
// compare the text (the comparison then falls back to byte order).
void AppendLocaleKey(std::uint16_t languageId, std::uint16_t sortId, const char* s, std::size_t n,
                     std::string& key) {
  std::string part;
  const bool collated =
      platform::CollationKeyA(TextLocale(languageId, sortId), kCompareFlags, s, static_cast<int>(n), part);
  if (!collated) part.assign(s, n);
  key += collated ? 'K' : 'B';
  const auto size = static_cast<std::uint32_t>(part.size());
  key.append(reinterpret_cast<const char*>(&size), sizeof size);
  key += part;
}

}  // namespace

void TextEqualityKey(std::uint16_t languageId, std::uint16_t sortId, const char* text, std::string& key) {
  key.clear();
  if (!text) text = "";
  const int codePage = DoubleByteCodePage(languageId);
  if (codePage == 0 || !HasHighByte(text, std::string::npos)) {
    key += 'W';
    AppendLocaleKey(languageId, sortId, text, std::strlen(text), key);
    return;
  }
  // The pieces CompareCodePageText walks: an ASCII run (perhaps empty) in
  // the locale, then one other character by its bytes, and so on up to a
  // last run.
  key += 'P';
  std::size_t i = 0;
  for (;;) {
    std::size_t end = i;
    while (text[end] && static_cast<std::uint8_t>(text[end]) < 0x80) ++end;
    AppendLocaleKey(languageId, sortId, text + i, end - i, key);
    i = end;
    if (!text[i]) return;
    const std::size_t width = CharByteLength(codePage, text + i);
    key += static_cast<char>(width);
    key.append(text + i, width);
    i += width;
  }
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
  return CompareStringLocale(languageId, sortId, s1, s2, length, ignoreCase);
}

namespace {

bool IsAsciiLetterOrDigit(std::uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

TPartialEquality::TPartialEquality(std::uint16_t languageId, const char* fixed, int length, bool ignoreCase)
    : ignoreCase_(ignoreCase), limit_(length > 0 ? static_cast<std::size_t>(length) : std::string::npos) {
  if (!fixed) fixed = "";
  fixed_.assign(fixed, strnlen(fixed, limit_));
  usable_ = languageId == 0;
  for (char c : fixed_) usable_ = usable_ && IsAsciiLetterOrDigit(static_cast<std::uint8_t>(c));
}

int TPartialEquality::Decide(const char* text, std::size_t size) const noexcept {
  if (!usable_) return -1;
  const std::size_t n = strnlen(text ? text : "", size < limit_ ? size : limit_);
  bool plain = true;  // letters and digits alone
  bool same = n == fixed_.size();
  for (std::size_t k = 0; k < n; ++k) {
    const auto c = static_cast<std::uint8_t>(text[k]);
    plain = plain && IsAsciiLetterOrDigit(c);
    if (same && c != static_cast<std::uint8_t>(fixed_[k]))
      same = ignoreCase_ && UpperAscii(static_cast<char>(c)) == UpperAscii(fixed_[k]);
    if (!plain && !same) return -1;
  }
  if (same) return 1;
  return plain ? 0 : -1;
}

}  // namespace korvax
