// Code-page conversion through ICU converters named "windows-N".
#include "platform/codepage.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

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
  UConverter* conv = ThreadConverter(codePage, false);
  if (!conv) ThrowUnsupported(codePage);
  std::string out;
  if (!ToUtf8(conv, bytes, out)) throw std::invalid_argument("code page conversion failed");
  return out;
}

std::string Utf8ToCodePage(std::string_view utf8, int codePage) {
  UConverter* conv = ThreadConverter(codePage, false);
  if (!conv) ThrowUnsupported(codePage);
  std::string out;
  if (!FromUtf8(conv, utf8, false, out))
    throw std::invalid_argument("code page conversion failed");
  return out;
}

bool TryCodePageToUtf8(std::string_view bytes, int codePage, std::string& out) {
  UConverter* conv = ThreadConverter(codePage, true);
  return conv && ToUtf8(conv, bytes, out);
}

bool TryUtf8ToCodePage(std::string_view utf8, int codePage, std::string& out) {
  UConverter* conv = ThreadConverter(codePage, true);
  return conv && FromUtf8(conv, utf8, true, out);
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
std::string Utf8ToAnsi(std::string_view utf8) { return Utf8ToCodePage(utf8, ProcessCodePage()); }

}  // namespace platform
