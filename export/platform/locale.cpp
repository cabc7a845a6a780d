// Locale service on ICU collators and ICU code-page conversion.
#include "platform/locale.h"

#include <unicode/ucol.h>
#include <unicode/ustring.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/codepage.h"

namespace platform {
namespace {

// One row of kLocales. The icu strings are literals, so rows and pointers to them stay valid for
// the whole run.
struct LocaleEntry {
  std::uint16_t languageId;
  const char* icu;
  int codePage;
};

// Builds a language id with the primary language in the low 10 bits and the sublanguage above
// them: Lang(7, 1) is 7 + 1024 = 0x0407, and Lang(10, 3) is 10 + 3072 = 0x0C0A.
constexpr std::uint16_t Lang(int primary, int sub) {
  return static_cast<std::uint16_t>(primary + sub * 1024);
}

// Every language of the engine's language list, and the Chinese, Japanese
// and Korean locales whose double-byte code pages the legacy data use.
constexpr LocaleEntry kLocales[] = {
    {Lang(54, 1), "af_ZA", 1252},   {Lang(28, 1), "sq_AL", 1250},
    {Lang(1, 1), "ar_SA", 1256},    {Lang(1, 2), "ar_IQ", 1256},
    {Lang(1, 3), "ar_EG", 1256},    {Lang(1, 4), "ar_LY", 1256},
    {Lang(1, 5), "ar_DZ", 1256},    {Lang(1, 6), "ar_MA", 1256},
    {Lang(1, 7), "ar_TN", 1256},    {Lang(1, 8), "ar_OM", 1256},
    {Lang(1, 9), "ar_YE", 1256},    {Lang(1, 10), "ar_SY", 1256},
    {Lang(1, 11), "ar_JO", 1256},   {Lang(1, 12), "ar_LB", 1256},
    {Lang(1, 13), "ar_KW", 1256},   {Lang(1, 14), "ar_AE", 1256},
    {Lang(1, 15), "ar_BH", 1256},   {Lang(1, 16), "ar_QA", 1256},
    {Lang(45, 1), "eu_ES", 1252},   {Lang(35, 1), "be_BY", 1251},
    {Lang(2, 1), "bg_BG", 1251},    {Lang(3, 1), "ca_ES", 1252},
    {Lang(26, 1), "hr_HR", 1250},   {Lang(5, 1), "cs_CZ", 1250},
    {Lang(6, 1), "da_DK", 1252},    {Lang(19, 1), "nl_NL", 1252},
    {Lang(19, 2), "nl_BE", 1252},   {Lang(9, 1), "en_US", 1252},
    {Lang(9, 2), "en_GB", 1252},    {Lang(9, 3), "en_AU", 1252},
    {Lang(9, 4), "en_CA", 1252},    {Lang(9, 5), "en_NZ", 1252},
    {Lang(9, 6), "en_IE", 1252},    {Lang(9, 7), "en_ZA", 1252},
    {Lang(9, 8), "en_JM", 1252},    {Lang(9, 9), "en_029", 1252},
    {Lang(9, 10), "en_BZ", 1252},   {Lang(9, 11), "en_TT", 1252},
    {Lang(37, 1), "et_EE", 1257},   {Lang(56, 1), "fo_FO", 1252},
    {Lang(41, 1), "fa_IR", 1256},   {Lang(11, 1), "fi_FI", 1252},
    {Lang(12, 1), "fr_FR", 1252},   {Lang(12, 2), "fr_BE", 1252},
    {Lang(12, 3), "fr_CA", 1252},   {Lang(12, 4), "fr_CH", 1252},
    {Lang(12, 5), "fr_LU", 1252},   {Lang(7, 1), "de_DE", 1252},
    {Lang(7, 2), "de_CH", 1252},    {Lang(7, 3), "de_AT", 1252},
    {Lang(7, 4), "de_LU", 1252},    {Lang(7, 5), "de_LI", 1252},
    {Lang(8, 1), "el_GR", 1253},    {Lang(13, 1), "he_IL", 1255},
    {Lang(14, 1), "hu_HU", 1250},   {Lang(15, 1), "is_IS", 1252},
    {Lang(33, 1), "id_ID", 1252},   {Lang(16, 1), "it_IT", 1252},
    {Lang(16, 2), "it_CH", 1252},   {Lang(38, 1), "lv_LV", 1257},
    {Lang(39, 1), "lt_LT", 1257},   {Lang(20, 1), "nb_NO", 1252},
    {Lang(20, 2), "nn_NO", 1252},   {Lang(21, 1), "pl_PL", 1250},
    {Lang(22, 2), "pt_PT", 1252},   {Lang(22, 1), "pt_BR", 1252},
    {Lang(24, 1), "ro_RO", 1250},   {Lang(25, 1), "ru_RU", 1251},
    {Lang(26, 2), "sr_Latn_RS", 1250}, {Lang(26, 3), "sr_Cyrl_RS", 1251},
    {Lang(27, 1), "sk_SK", 1250},   {Lang(36, 1), "sl_SI", 1250},
    {Lang(10, 1), "es_ES@collation=traditional", 1252},
    {Lang(10, 2), "es_MX", 1252},   {Lang(10, 3), "es_ES", 1252},
    {Lang(10, 4), "es_GT", 1252},   {Lang(10, 5), "es_CR", 1252},
    {Lang(10, 6), "es_PA", 1252},   {Lang(10, 7), "es_DO", 1252},
    {Lang(10, 8), "es_VE", 1252},   {Lang(10, 9), "es_CO", 1252},
    {Lang(10, 10), "es_PE", 1252},  {Lang(10, 11), "es_AR", 1252},
    {Lang(10, 12), "es_EC", 1252},  {Lang(10, 13), "es_CL", 1252},
    {Lang(10, 14), "es_UY", 1252},  {Lang(10, 15), "es_PY", 1252},
    {Lang(10, 16), "es_BO", 1252},  {Lang(10, 17), "es_SV", 1252},
    {Lang(10, 18), "es_HN", 1252},  {Lang(10, 19), "es_NI", 1252},
    {Lang(10, 20), "es_PR", 1252},  {Lang(29, 1), "sv_SE", 1252},
    {Lang(29, 2), "sv_FI", 1252},   {Lang(30, 1), "th_TH", 874},
    {Lang(31, 1), "tr_TR", 1254},   {Lang(34, 1), "uk_UA", 1251},
    {Lang(42, 1), "vi_VN", 1258},
    {Lang(4, 2), "zh_CN", 936},     {Lang(4, 4), "zh_SG", 936},
    {Lang(4, 1), "zh_TW", 950},     {Lang(4, 3), "zh_HK", 950},
    {Lang(17, 1), "ja_JP", 932},    {Lang(18, 1), "ko_KR", 949},
};

constexpr int kPrimaryGerman = 7;

const LocaleEntry* FindLanguage(std::uint16_t languageId) {
  for (const LocaleEntry& e : kLocales) {
    if (e.languageId == languageId) return &e;
  }
  return nullptr;
}

// The entry of a valid locale id, else null.
const LocaleEntry* FindLocale(LCID lcid) {
  // The sort id ends at bit 19, so 0x00100407 shifts down to 1 and is refused.
  if (lcid >> 20) return nullptr;  // reserved bits
  auto languageId = static_cast<std::uint16_t>(lcid & 0xFFFF);
  auto sortId = static_cast<std::uint16_t>(lcid >> 16);
  const LocaleEntry* e = FindLanguage(languageId);
  if (!e) return nullptr;
  // 0x00010407 has sort id 1 and language 0x0407, whose low 10 bits are 7, so it passes.
  // 0x00010409 gives 9 and is refused, although its language is in the table.
  if (sortId == SORT_GERMAN_PHONE_BOOK) {
    if ((languageId & 0x3FF) != kPrimaryGerman) return nullptr;
  } else if (sortId != SORT_DEFAULT) {
    return nullptr;
  }
  return e;
}

// Expects an lcid that FindLocale accepted. Phone book order then occurs with German rows alone,
// whose names carry no keyword yet, so a name cannot end up with two "@collation" parts.
std::string IcuName(const LocaleEntry& e, LCID lcid) {
  std::string name = e.icu;
  if ((lcid >> 16) == SORT_GERMAN_PHONE_BOOK) name += "@collation=phonebook";
  return name;
}

// Supported code pages, probed once each.
bool CodePageUsable(int codePage) {
  // The lock is held during the probe too, so two threads cannot probe the same page at once. A
  // negative answer is kept like a positive one and lasts until the process ends.
  static std::mutex lock;
  static std::map<int, bool> known;
  std::lock_guard<std::mutex> guard(lock);
  auto it = known.find(codePage);
  if (it == known.end()) it = known.emplace(codePage, IsCodePageSupported(codePage)).first;
  return it->second;
}

// ---- collation ----------------------------------------------------------

struct CollatorCloser {
  // Runs on the early returns of CollatorFor and when a thread's cache is destroyed at thread
  // exit.
  void operator()(UCollator* c) const { ucol_close(c); }
};
using CollatorPtr = std::unique_ptr<UCollator, CollatorCloser>;

// Collators are kept per thread, so no collator is ever shared between
// threads; attributes are set once when it is opened.
UCollator* CollatorFor(const LocaleEntry& e, LCID lcid, std::uint32_t flags) {
  thread_local std::map<std::uint64_t, CollatorPtr> cache;
  // SORT_STRINGSORT is dropped here, so calls with and without it share one collator.
  const std::uint32_t strengthFlags = flags & (NORM_IGNORECASE | NORM_IGNORENONSPACE);
  // The two strength flags fit in the low 8 bits: lcid 0x0407 with NORM_IGNORECASE gives 0x40701.
  // Widening before the shift keeps the top bits of the lcid.
  const std::uint64_t key = static_cast<std::uint64_t>(lcid) << 8 | strengthFlags;
  auto it = cache.find(key);
  if (it != cache.end()) return it->second.get();
  UErrorCode status = U_ZERO_ERROR;
  CollatorPtr collator(ucol_open(IcuName(e, lcid).c_str(), &status));
  // A warning, such as ICU falling back to a parent locale's rules, is not a failure and the
  // collator is used.
  if (U_FAILURE(status) || !collator) return nullptr;
  UColAttributeValue strength = UCOL_TERTIARY;
  UColAttributeValue caseLevel = UCOL_OFF;
  // The combined case has to be tested first, or the single-flag branches would catch it. With no
  // flag, a, A and á all differ; ignoring case joins a and A; ignoring accents joins a and á but
  // the case level still splits a from A; both flags join all three.
  if ((strengthFlags & NORM_IGNORENONSPACE) && (strengthFlags & NORM_IGNORECASE)) {
    strength = UCOL_PRIMARY;
  } else if (strengthFlags & NORM_IGNORENONSPACE) {
    strength = UCOL_PRIMARY;  // accents ignored, case still counts
    caseLevel = UCOL_ON;
  } else if (strengthFlags & NORM_IGNORECASE) {
    strength = UCOL_SECONDARY;
  }
  // ICU calls do nothing once status holds a failure, so one check after the three settings is
  // enough. A collator that fails here is closed and not cached, and the next call tries again.
  ucol_setAttribute(collator.get(), UCOL_STRENGTH, strength, &status);
  ucol_setAttribute(collator.get(), UCOL_CASE_LEVEL, caseLevel, &status);
  ucol_setAttribute(collator.get(), UCOL_NORMALIZATION_MODE, UCOL_ON, &status);
  if (U_FAILURE(status)) return nullptr;
  return cache.emplace(key, std::move(collator)).first->second.get();
}

// Turns a length argument into a byte count without the zero byte. A null text passes with length
// 0 but not with -1, and out is left unset on failure.
bool TextLength(const char* s, int len, std::size_t& out) {
  if (len < -1) return false;
  if (len != 0 && !s) return false;
  out = len == -1 ? std::strlen(s) : static_cast<std::size_t>(len);
  return true;
}

// ---- case mapping -------------------------------------------------------

// Mapped form of one character (one or two code-page bytes); the original
// bytes when the character has no mapped form of the same byte length.
std::string MapCharacter(std::string_view bytes, int codePage, bool upper) {
  std::string utf8;
  if (!TryCodePageToUtf8(bytes, codePage, utf8) || utf8.empty()) return std::string(bytes);
  std::string mappedUtf8;
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(utf8.size());
  // Maps code point by code point; U8_NEXT advances i and yields a negative c for malformed UTF-8.
  while (i < length) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(utf8.data()), i, length, c);
    if (c < 0) return std::string(bytes);
    UChar32 m = upper ? u_toupper(c) : u_tolower(c);
    std::uint8_t out[4];
    std::int32_t n = 0;
    // The macro does no bounds check; four bytes hold the longest UTF-8 form of a code point.
    U8_APPEND_UNSAFE(out, n, m);
    mappedUtf8.append(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  }
  std::string mapped;
  // Callers write the result over the original bytes and index it by the original length, so a
  // form of another size has to be dropped. In page 1252, ÿ (0xFF) becomes Ÿ (0x9F), still one
  // byte, and is kept.
  if (!TryUtf8ToCodePage(mappedUtf8, codePage, mapped) || mapped.size() != bytes.size()) {
    return std::string(bytes);
  }
  return mapped;
}

// Per code page and direction: the mapped byte of every single-byte
// character (lead bytes map to themselves; their characters are mapped one
// at a time).
using ByteTable = std::array<std::uint8_t, 256>;

// Builds a table on first use under the lock. Finished tables are neither changed nor removed, and
// each lives in its own heap block, so callers may read the returned reference after the lock is
// released.
const ByteTable& CaseTable(int codePage, bool upper) {
  static std::mutex lock;
  static std::map<std::pair<int, bool>, std::unique_ptr<ByteTable>> tables;
  std::lock_guard<std::mutex> guard(lock);
  auto& slot = tables[{codePage, upper}];
  if (!slot) {
    // Filled through a local pointer, so an exception midway leaves the slot null and the next
    // call builds the table again.
    auto table = std::make_unique<ByteTable>();
    for (int b = 0; b < 256; ++b) {
      (*table)[b] = static_cast<std::uint8_t>(b);
      if (b == 0 || IsLeadByte(codePage, static_cast<std::uint8_t>(b))) continue;
      char c = static_cast<char>(b);
      std::string mapped = MapCharacter(std::string_view(&c, 1), codePage, upper);
      (*table)[b] = static_cast<std::uint8_t>(mapped[0]);
    }
    slot = std::move(table);
  }
  return *slot;
}

}  // namespace

bool IsValidLocale(LCID lcid, std::uint32_t flags) {
  // Exactly one of the two flags is accepted; both together (0x3) fail. The answer is the same for
  // either.
  if (flags != LCID_INSTALLED && flags != LCID_SUPPORTED) return false;
  const LocaleEntry* e = FindLocale(lcid);
  return e && CodePageUsable(e->codePage);
}

// Does not check that the page can be converted, so a nonzero result does not imply that
// IsValidLocale is true.
int LocaleCodePage(LCID lcid) {
  const LocaleEntry* e = FindLocale(lcid);
  return e ? e->codePage : 0;
}

std::string LocaleIcuName(LCID lcid) {
  const LocaleEntry* e = FindLocale(lcid);
  return e ? IcuName(*e, lcid) : std::string();
}

int CompareStringA(LCID lcid, std::uint32_t flags, const char* s1, int len1, const char* s2,
                   int len2) {
  if (flags & ~(NORM_IGNORECASE | NORM_IGNORENONSPACE | SORT_STRINGSORT)) return 0;
  const LocaleEntry* e = FindLocale(lcid);
  if (!e || !CodePageUsable(e->codePage)) return 0;
  std::size_t n1, n2;
  if (!TextLength(s1, len1, n1) || !TextLength(s2, len2, n2)) return 0;
  UCollator* collator = CollatorFor(*e, lcid, flags);
  if (!collator) return 0;
  std::string u1, u2;
  // An exception from the conversion, running out of memory included, turns into the failure
  // result.
  try {
    // A null pointer gets this far only with length 0 and is compared as an empty text.
    u1 = CodePageToUtf8(std::string_view(s1 ? s1 : "", n1), e->codePage);
    u2 = CodePageToUtf8(std::string_view(s2 ? s2 : "", n2), e->codePage);
  } catch (...) {
    return 0;
  }
  // Checked after conversion because UTF-8 can be longer than the code-page text, and ICU takes
  // 32-bit lengths.
  if (u1.size() > INT32_MAX || u2.size() > INT32_MAX) return 0;
  UErrorCode status = U_ZERO_ERROR;
  UCollationResult r = ucol_strcollUTF8(collator, u1.data(), static_cast<std::int32_t>(u1.size()),
                                        u2.data(), static_cast<std::int32_t>(u2.size()), &status);
  if (U_FAILURE(status)) return 0;
  // ICU's less, equal and greater become 1, 2 and 3, which leaves 0 free to mean failure;
  // subtracting 2 from a successful result gives a strcmp-like sign.
  return r == UCOL_LESS ? CSTR_LESS_THAN : r == UCOL_EQUAL ? CSTR_EQUAL : CSTR_GREATER_THAN;
}

// Goes through the same checks, conversion and collator as CompareStringA; the two must stay in
// step for keys to agree with comparisons.
bool CollationKeyA(LCID lcid, std::uint32_t flags, const char* s, int len, std::string& key) {
  key.clear();
  if (flags & ~(NORM_IGNORECASE | NORM_IGNORENONSPACE | SORT_STRINGSORT)) return false;
  const LocaleEntry* e = FindLocale(lcid);
  if (!e || !CodePageUsable(e->codePage)) return false;
  std::size_t n;
  if (!TextLength(s, len, n)) return false;
  UCollator* collator = CollatorFor(*e, lcid, flags);
  if (!collator) return false;
  std::string utf8;
  try {
    utf8 = CodePageToUtf8(std::string_view(s ? s : "", n), e->codePage);
  } catch (...) {
    return false;
  }
  if (utf8.size() > INT32_MAX) return false;
  // The UTF-16 form of what ucol_strcollUTF8 reads.
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t units = 0;
  // A sizing pass with no buffer: it stores the UTF-16 length in units, and the overflow status is
  // the expected outcome for a text that is not empty.
  u_strFromUTF8(nullptr, 0, &units, utf8.data(), static_cast<std::int32_t>(utf8.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  std::u16string wide(static_cast<std::size_t>(units), u'\0');
  // The overflow left by the sizing pass counts as a failure and would make the next ICU call
  // return without converting.
  status = U_ZERO_ERROR;
  // The buffer has no room for a terminator, which ICU reports as a warning; the sort key call
  // gets the length explicitly.
  u_strFromUTF8(wide.data(), units, nullptr, utf8.data(), static_cast<std::int32_t>(utf8.size()), &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return false;
  // 64 bytes is a first guess. If ICU asks for 100, the key grows to 100 and the second pass fits.
  // The size ICU reports includes the key's closing zero byte, which stays in the result.
  key.resize(64);
  for (;;) {
    const std::int32_t need =
        ucol_getSortKey(collator, wide.data(), units, reinterpret_cast<std::uint8_t*>(key.data()),
                        static_cast<std::int32_t>(key.size()));
    if (need <= 0) return false;
    if (static_cast<std::size_t>(need) <= key.size()) {
      key.resize(static_cast<std::size_t>(need));
      return true;
    }
    key.resize(static_cast<std::size_t>(need));
  }
}

int LCMapStringA(LCID lcid, std::uint32_t flags, const char* src, int srcLen, char* dest,
                 int destLen) {
  if (flags != LCMAP_UPPERCASE && flags != LCMAP_LOWERCASE) return 0;
  const LocaleEntry* e = FindLocale(lcid);
  if (!e || !CodePageUsable(e->codePage)) return 0;
  if (!src || srcLen == 0 || srcLen < -1 || destLen < 0) return 0;
  // With -1 the zero byte is counted and copied, so "abc" gives 4.
  std::size_t n = srcLen == -1 ? std::strlen(src) + 1 : static_cast<std::size_t>(srcLen);
  if (n > INT32_MAX) return 0;
  // Answered before dest is looked at, so a size query may pass a null dest.
  if (destLen == 0) return static_cast<int>(n);
  if (!dest || static_cast<std::size_t>(destLen) < n) return 0;
  const bool upper = flags == LCMAP_UPPERCASE;
  const ByteTable& table = CaseTable(e->codePage, upper);
  // Mapping works on a copy, so src and dest may overlap, and dest is written only once the whole
  // text is mapped.
  std::string out(src, n);
  for (std::size_t i = 0; i < n; ++i) {
    auto b = static_cast<std::uint8_t>(out[i]);
    // A lead byte at the end of the text or before a zero byte has no partner; it goes through the
    // table, which maps it to itself.
    if (IsLeadByte(e->codePage, b) && i + 1 < n && out[i + 1] != '\0') {
      std::string mapped = MapCharacter(std::string_view(out.data() + i, 2), e->codePage, upper);
      out[i] = mapped[0];
      out[i + 1] = mapped[1];
      // Steps over the trail byte, which can look like an ASCII letter: in page 932 the pair 0x83
      // 0x61 ends in the code of "a", and mapping that byte alone would change the character.
      ++i;
    } else {
      out[i] = static_cast<char>(table[b]);
    }
  }
  std::memcpy(dest, out.data(), n);
  return static_cast<int>(n);
}

}  // namespace platform
