// Code-page conversion through ICU converters named "windows-N".
#include "platform/codepage.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {
namespace {

std::atomic<int> g_processCodePage{936};

std::string ConverterName(int codePage) {
  if (codePage == 65001) return "UTF-8";
  if (codePage == 20127) return "US-ASCII";
  if (codePage == 28591) return "ISO-8859-1";
  return "windows-" + std::to_string(codePage);
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

ConverterPtr OpenConverter(int codePage, bool strict) {
  if (codePage <= 0) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  ConverterPtr conv(ucnv_open(ConverterName(codePage).c_str(), &status));
  if (U_FAILURE(status) || !conv) return nullptr;
  if (strict) {
    ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    ucnv_setFromUCallBack(conv.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                          &status);
    if (U_FAILURE(status)) return nullptr;
  } else {
    // Windows substitutes "?" for characters a code page lacks; ICU's own
    // default would be the control byte 0x1A.
    ucnv_setSubstChars(conv.get(), "?", 1, &status);
    if (U_FAILURE(status)) return nullptr;
  }
  return conv;
}

// The converter of this thread for the code page and mode, opened once and
// reset before each use (opening one costs far more than most conversions);
// null when ICU has none.  A thread keeps the few kinds it uses.
UConverter* ThreadConverter(int codePage, bool strict) {
  struct Kept {
    int codePage;
    bool strict;
    ConverterPtr conv;
  };
  constexpr std::size_t kKeptKinds = 8;
  thread_local std::vector<Kept> kept;
  for (Kept& k : kept) {
    if (k.codePage == codePage && k.strict == strict) {
      ucnv_reset(k.conv.get());
      return k.conv.get();
    }
  }
  ConverterPtr conv = OpenConverter(codePage, strict);
  if (!conv) return nullptr;
  if (kept.size() >= kKeptKinds) kept.erase(kept.begin());
  kept.push_back({codePage, strict, std::move(conv)});
  return kept.back().conv.get();
}

// Code-page bytes -> UTF-16 -> UTF-8.  Returns false on any ICU failure.
bool ToUtf8(UConverter* conv, std::string_view bytes, std::string& out) {
  if (bytes.size() > 0x3FFFFFFF) return false;
  const auto srcLen = static_cast<std::int32_t>(bytes.size());
  std::vector<UChar> wide(static_cast<std::size_t>(srcLen) * 2 + 1);
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t wideLen = ucnv_toUChars(conv, wide.data(), static_cast<std::int32_t>(wide.size()),
                                       bytes.data(), srcLen, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return false;
  // One UTF-16 unit never needs more than three UTF-8 bytes (a pair of
  // two takes four), so one pass into a buffer of that size does.
  status = U_ZERO_ERROR;
  std::string result(static_cast<std::size_t>(wideLen) * 3, '\0');
  std::int32_t utf8Len = 0;
  u_strToUTF8(result.data(), static_cast<std::int32_t>(result.size()), &utf8Len, wide.data(), wideLen,
              &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return false;
  result.resize(static_cast<std::size_t>(utf8Len));
  out = std::move(result);
  return true;
}

// UTF-8 -> UTF-16 -> code-page bytes.  Invalid UTF-8 fails in strict mode and
// becomes U+FFFD otherwise.
bool FromUtf8(UConverter* conv, std::string_view utf8, bool strict, std::string& out) {
  if (utf8.size() > 0x3FFFFFFF) return false;
  const auto srcLen = static_cast<std::int32_t>(utf8.size());
  std::vector<UChar> wide(static_cast<std::size_t>(srcLen) + 1);
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t wideLen = 0;
  if (strict) {
    u_strFromUTF8(wide.data(), static_cast<std::int32_t>(wide.size()), &wideLen, utf8.data(),
                  srcLen, &status);
  } else {
    u_strFromUTF8WithSub(wide.data(), static_cast<std::int32_t>(wide.size()), &wideLen,
                         utf8.data(), srcLen, 0xFFFD, nullptr, &status);
  }
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return false;
  status = U_ZERO_ERROR;
  std::string result(static_cast<std::size_t>(wideLen) * 4 + 4, '\0');
  std::int32_t len = ucnv_fromUChars(conv, result.data(), static_cast<std::int32_t>(result.size()),
                                     wide.data(), wideLen, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return false;
  result.resize(static_cast<std::size_t>(len));
  out = std::move(result);
  return true;
}

// Decoding by table for the code pages whose characters are one byte, or one
// or two bytes led by the bytes IsLeadByte names.  Each entry is what ICU
// itself makes of that character alone, taken from ICU the first time the
// character's lead byte is met; a character ICU does not map to one plain
// unit (or maps differently than the lead bytes here say) has no entry, and a
// text holding one goes through ICU whole.  Since these code pages have no
// state, a text of table characters converts exactly as ICU converts it.
class DecodeTable {
 public:
  // Null when the code page is not of that kind.
  static const DecodeTable* For(int codePage);

  // Appends the UTF-8 of bytes to out (sized for three bytes per byte
  // beyond at) and returns the end; null when some character has no entry.
  char* Decode(std::string_view bytes, char* out) const;
  // The same as UTF-16LE: two bytes per character (out sized for two bytes
  // per byte).
  char* DecodeUtf16Le(std::string_view bytes, char* out) const;

 private:
  // An entry: the UTF-8 bytes from the low end, their count in the top byte;
  // 0 for none.
  using Entry = std::uint32_t;
  // The same characters as UTF-16 units; kNoUnit (a lone surrogate, which
  // no entry holds) for none.
  using Unit = std::uint16_t;
  static constexpr Unit kNoUnit = 0xD800;
  // The characters of one lead byte, by trail byte.
  struct Row {
    std::array<Entry, 256> entries;
    std::array<Unit, 256> units;
  };

  explicit DecodeTable(int codePage, ConverterPtr conv) : codePage_(codePage), conv_(std::move(conv)) {}
  Entry Convert(const char* bytes, std::int32_t size) const;  // under mutex_
  static Unit UnitOf(Entry e);
  const Row* PairRow(std::uint8_t lead) const;
  const Row& RowOf(std::uint8_t lead) const {
    const Row* row = pairs_[lead].load(std::memory_order_acquire);
    return row != nullptr ? *row : *PairRow(lead);
  }
  // The entry of the character at p (before end), p moved past it; 0 where
  // the table has none or a lead byte is cut short (p is then of no use).
  Entry NextEntry(const std::uint8_t*& p, const std::uint8_t* end) const {
    const std::uint8_t b = *p;
    if (!lead_[b]) {
      ++p;
      return single_[b];
    }
    if (end - p < 2) return 0;
    const Entry e = RowOf(b).entries[p[1]];
    p += 2;
    return e;
  }

  int codePage_;
  ConverterPtr conv_;  // strict: unmapped and illegal bytes fail
  bool dbcs_ = false;
  bool asciiAsIs_ = false;  // every byte below 0x80 is the same character
  std::array<bool, 256> lead_{};
  std::array<Entry, 256> single_{};
  std::array<Unit, 256> singleUnits_{};
  mutable std::mutex mutex_;
  mutable std::array<std::atomic<const Row*>, 256> pairs_{};
  mutable std::vector<std::unique_ptr<Row>> rows_;
};

DecodeTable::Entry DecodeTable::Convert(const char* bytes, std::int32_t size) const {
  UChar units[4];
  UErrorCode status = U_ZERO_ERROR;
  ucnv_reset(conv_.get());
  const std::int32_t n = ucnv_toUChars(conv_.get(), units, 4, bytes, size, &status);
  if (U_FAILURE(status) || n != 1) return 0;
  const std::uint32_t u = units[0];
  if (u >= 0xD800 && u <= 0xDFFF) return 0;
  if (u < 0x80) return (1u << 24) | u;
  if (u < 0x800) return (2u << 24) | (0xC0 | (u >> 6)) | ((0x80 | (u & 0x3F)) << 8);
  return (3u << 24) | (0xE0 | (u >> 12)) | ((0x80 | ((u >> 6) & 0x3F)) << 8) | ((0x80 | (u & 0x3F)) << 16);
}

// An entry holds the character's UTF-8 (one to three bytes, never a
// surrogate): its unit is read back from there.
DecodeTable::Unit DecodeTable::UnitOf(Entry e) {
  if (e == 0) return kNoUnit;
  const std::uint32_t b0 = e & 0xFF, b1 = (e >> 8) & 0x3F, b2 = (e >> 16) & 0x3F;
  const std::uint32_t n = e >> 24;
  return static_cast<Unit>(n == 1 ? b0 : n == 2 ? ((b0 & 0x1F) << 6) | b1 : ((b0 & 0x0F) << 12) | (b1 << 6) | b2);
}

const DecodeTable* DecodeTable::For(int codePage) {
  // The last answer of this thread, a null one (no table) too.
  thread_local bool known = false;
  thread_local int lastCodePage = 0;
  thread_local const DecodeTable* last = nullptr;
  if (known && codePage == lastCodePage) return last;
  // Never destroyed: conversions may still run while the process exits.
  struct Tables {
    std::mutex mutex;
    std::map<int, std::unique_ptr<DecodeTable>> byCodePage;
  };
  static Tables* const all = new Tables;
  std::lock_guard<std::mutex> lock(all->mutex);
  auto& tables = all->byCodePage;
  auto it = tables.find(codePage);
  if (it == tables.end()) {
    std::unique_ptr<DecodeTable> table;
    if (codePage != 65001) {
      if (ConverterPtr conv = OpenConverter(codePage, true)) {
        const std::int8_t widest = ucnv_getMaxCharSize(conv.get());
        table.reset(new DecodeTable(codePage, std::move(conv)));
        DecodeTable& t = *table;
        for (int b = 0x80; b < 256; ++b) t.lead_[b] = IsLeadByte(codePage, std::uint8_t(b));
        t.dbcs_ = widest == 2 && IsLeadByte(codePage, 0x81);
        if (widest == 1 || t.dbcs_) {
          t.asciiAsIs_ = true;
          for (int b = 0; b < 256; ++b) {
            t.singleUnits_[b] = kNoUnit;
            if (t.lead_[b]) continue;
            const char c = static_cast<char>(b);
            t.single_[b] = t.Convert(&c, 1);
            t.singleUnits_[b] = UnitOf(t.single_[b]);
            if (b < 0x80 && t.single_[b] != ((1u << 24) | std::uint32_t(b))) t.asciiAsIs_ = false;
          }
        } else {
          table.reset();
        }
      }
    }
    it = tables.emplace(codePage, std::move(table)).first;
  }
  known = true;
  lastCodePage = codePage;
  last = it->second.get();
  return last;
}

const DecodeTable::Row* DecodeTable::PairRow(std::uint8_t lead) const {
  if (const Row* row = pairs_[lead].load(std::memory_order_acquire)) return row;
  std::lock_guard<std::mutex> lock(mutex_);
  if (const Row* row = pairs_[lead].load(std::memory_order_relaxed)) return row;
  auto row = std::make_unique<Row>();
  for (int trail = 0; trail < 256; ++trail) {
    const char pair[2] = {static_cast<char>(lead), static_cast<char>(trail)};
    row->entries[trail] = Convert(pair, 2);
    row->units[trail] = UnitOf(row->entries[trail]);
  }
  rows_.push_back(std::move(row));
  pairs_[lead].store(rows_.back().get(), std::memory_order_release);
  return rows_.back().get();
}

char* DecodeTable::Decode(std::string_view bytes, char* out) const {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::uint8_t* end = p + bytes.size();
  auto put = [&out](Entry e) {
    out[0] = static_cast<char>(e);
    out[1] = static_cast<char>(e >> 8);
    out[2] = static_cast<char>(e >> 16);
    out += e >> 24;
  };
  while (p < end) {
    if (asciiAsIs_) {
      while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if (word & 0x8080808080808080ull) break;
        std::memcpy(out, p, 8);
        out += 8;
        p += 8;
      }
      if (p == end) break;
    }
    const Entry e = NextEntry(p, end);
    if (e == 0) return nullptr;
    put(e);
  }
  return out;
}

// One UTF-16 unit as two little-endian bytes.
inline void PutUnit(char* out, std::uint16_t u) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(out, &u, 2);
#else
  out[0] = static_cast<char>(u);
  out[1] = static_cast<char>(u >> 8);
#endif
}

char* DecodeTable::DecodeUtf16Le(std::string_view bytes, char* out) const {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::uint8_t* end = p + bytes.size();
  while (p < end) {
    const std::uint8_t b = *p;
    if (b < 0x80 && asciiAsIs_) {
      // A run of ASCII (no byte below 0x80 leads a pair).  With sixteen
      // bytes left, all sixteen are widened at once and the output moves
      // past the ASCII ones only: what lies beyond is written over next, and
      // the room for those sixteen bytes holds the thirty-two written.
#if defined(__SSE2__)
      if (end - p >= 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i zero = _mm_setzero_si128();
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(chunk, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi8(chunk, zero));
        const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(chunk));
        const unsigned ascii = high == 0 ? 16u : static_cast<unsigned>(__builtin_ctz(high));
        p += ascii;
        out += 2 * ascii;
        continue;
      }
#endif
      out[0] = static_cast<char>(b);
      out[1] = 0;
      out += 2;
      ++p;
      continue;
    }
    Unit u;
    if (lead_[b]) {
      if (end - p < 2) return nullptr;
      u = RowOf(b).units[p[1]];
      p += 2;
    } else {
      u = singleUnits_[b];
      ++p;
    }
    if (u == kNoUnit) return nullptr;
    PutUnit(out, u);
    out += 2;
  }
  return out;
}

// Code-page bytes decoded by table (with decode, which writes at most
// perByte bytes for each byte read) into out's own buffer, whose capacity is
// reused: out is overwritten, and holds nothing of use after a false answer.
// False where the code page has no table or some character is not in it.
bool TableDecodeInto(int codePage, std::string_view bytes, std::size_t perByte,
                     char* (DecodeTable::*decode)(std::string_view, char*) const, std::string& out) {
  const DecodeTable* table = DecodeTable::For(codePage);
  if (table == nullptr || bytes.size() > 0x3FFFFFFF) return false;
  // Only room beyond what out already holds is cleared by the resize; every
  // byte kept is written before it is read.
  if (out.size() < bytes.size() * perByte) out.resize(bytes.size() * perByte);
  char* end = (table->*decode)(bytes, out.data());
  if (end == nullptr) return false;
  out.resize(static_cast<std::size_t>(end - out.data()));
  return true;
}

// Code-page bytes -> UTF-8 by table where the code page has one and every
// character is in it; false otherwise (the caller asks ICU).  Each entry
// writes three bytes.
bool TableToUtf8(int codePage, std::string_view bytes, std::string& out) {
  return TableDecodeInto(codePage, bytes, 3, &DecodeTable::Decode, out);
}

[[noreturn]] void ThrowUnsupported(int codePage) {
  throw std::invalid_argument("unsupported code page " + std::to_string(codePage));
}

}  // namespace

int ProcessCodePage() { return g_processCodePage.load(std::memory_order_relaxed); }

void SetProcessCodePage(int codePage) {
  if (IsCodePageSupported(codePage)) g_processCodePage.store(codePage, std::memory_order_relaxed);
}

bool IsCodePageSupported(int codePage) { return ThreadConverter(codePage, false) != nullptr; }

std::string CodePageToUtf8(std::string_view bytes, int codePage) {
  std::string out;
  CodePageToUtf8Into(bytes, codePage, out);
  return out;
}

void CodePageToUtf8Into(std::string_view bytes, int codePage, std::string& out) {
  if (TableToUtf8(codePage, bytes, out)) return;
  UConverter* conv = ThreadConverter(codePage, false);
  if (!conv) ThrowUnsupported(codePage);
  if (!ToUtf8(conv, bytes, out)) throw std::invalid_argument("code page conversion failed");
}

std::string Utf8ToCodePage(std::string_view utf8, int codePage) {
  UConverter* conv = ThreadConverter(codePage, false);
  if (!conv) ThrowUnsupported(codePage);
  std::string out;
  if (!FromUtf8(conv, utf8, false, out))
    throw std::invalid_argument("code page conversion failed");
  return out;
}

bool TableCodePageToUtf16Le(std::string_view bytes, int codePage, std::string& out) {
  return TableDecodeInto(codePage, bytes, 2, &DecodeTable::DecodeUtf16Le, out);
}

char* TableCodePageToUtf16LeIn(std::string_view bytes, int codePage, char* room) {
  const DecodeTable* table = DecodeTable::For(codePage);
  if (table == nullptr || bytes.size() > 0x3FFFFFFF) return nullptr;
  return table->DecodeUtf16Le(bytes, room);
}

bool TryCodePageToUtf8(std::string_view bytes, int codePage, std::string& out) {
  // The table decodes in place, so a text it cannot take leaves out as it was.
  std::string decoded;
  if (TableToUtf8(codePage, bytes, decoded)) {
    out = std::move(decoded);
    return true;
  }
  UConverter* conv = ThreadConverter(codePage, true);
  return conv && ToUtf8(conv, bytes, out);
}

bool TryUtf8ToCodePage(std::string_view utf8, int codePage, std::string& out) {
  UConverter* conv = ThreadConverter(codePage, true);
  return conv && FromUtf8(conv, utf8, true, out);
}

bool CodePageKeepsAscii(int codePage) {
  // A code page's answer never changes: the last code page asked about is
  // kept with its answer (twice its number, plus one when it keeps ASCII).
  static std::atomic<std::int64_t> last{-1};
  const std::int64_t known = last.load(std::memory_order_relaxed);
  if (known >= 0 && known / 2 == codePage) return known % 2 == 1;
  std::string ascii;
  for (int c = 1; c < 0x80; ++c) ascii += static_cast<char>(c);
  std::string utf8;
  const bool keeps = TryCodePageToUtf8(ascii, codePage, utf8) && utf8 == ascii;
  if (codePage >= 0) last.store(std::int64_t{codePage} * 2 + (keeps ? 1 : 0), std::memory_order_relaxed);
  return keeps;
}

bool IsLeadByte(int codePage, std::uint8_t byte) {
  switch (codePage) {
    case 932:
      return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
    case 936:
    case 949:
    case 950:
      return byte >= 0x81 && byte <= 0xFE;
    case 1361:
      return (byte >= 0x84 && byte <= 0xD3) || (byte >= 0xD8 && byte <= 0xDE) ||
             (byte >= 0xE0 && byte <= 0xF9);
    default:
      return false;
  }
}

std::string AnsiToUtf8(std::string_view bytes) { return CodePageToUtf8(bytes, ProcessCodePage()); }
void AnsiToUtf8Into(std::string_view bytes, std::string& out) { CodePageToUtf8Into(bytes, ProcessCodePage(), out); }
std::string Utf8ToAnsi(std::string_view utf8) { return Utf8ToCodePage(utf8, ProcessCodePage()); }

}  // namespace platform
