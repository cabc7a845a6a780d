/*
 * Converts text and paths between the program's Windows form (GB2312 with "\") and the native form
 * (UTF-8 with "/"). Both path functions convert the characters first and swap separators
 * afterwards, and report failure through the last error.
 */
#include "platform/ansi_text.h"

#include <iconv.h>

#include <cerrno>
#include <cctype>
#include <vector>

#include "platform/last_error.h"

namespace win {

std::optional<std::string> convert_text(std::string_view text, const char* from, const char* to) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // Four bytes of output per input byte is ample for both conversions here, as a two-byte
  // character becomes three in UTF-8; 10 bytes of text get 44.
  std::vector<char> out(text.size() * 4 + 4);
  char* in_ptr = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  bool ok = rc != static_cast<size_t>(-1) && in_left == 0;
  // The call without input writes out whatever a stateful encoding still has pending.
  if (ok) ok = iconv(cd, nullptr, nullptr, &out_ptr, &out_left) != static_cast<size_t>(-1);
  iconv_close(cd);
  if (!ok) return std::nullopt;
  return std::string(out.data(), static_cast<size_t>(out_ptr - out.data()));
}

// GBK contains GB2312, so text made by utf8_to_ansi can be read back.
std::optional<std::string> ansi_to_utf8(std::string_view text) {
  return convert_text(text, "GBK", "UTF-8");
}

// Text made here is kept within GB2312, whose trail bytes (0xA1 to 0xFE) are
// never "\" or "/", so code that cuts paths at "\" byte by byte stays right.
std::optional<std::string> utf8_to_ansi(std::string_view text) {
  return convert_text(text, "UTF-8", "GB2312");
}

std::optional<std::string> native_path(std::string_view ansi_path) {
  if (ansi_path.size() >= 2 && std::isalpha(static_cast<unsigned char>(ansi_path[0])) &&
      ansi_path[1] == ':') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  }
  std::optional<std::string> utf8 = ansi_to_utf8(ansi_path);
  if (!utf8) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return std::nullopt;
  }
  // Safe only after the conversion: a GBK trail byte may equal "\", but in UTF-8 that byte is
  // always the character itself.
  for (char& c : *utf8) {
    if (c == '\\') c = '/';
  }
  return utf8;
}

std::optional<std::string> windows_path(std::string_view native) {
  std::optional<std::string> ansi = utf8_to_ansi(native);
  if (!ansi) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return std::nullopt;
  }
  for (char& c : *ansi) {
    if (c == '/') c = '\\';
  }
  return ansi;
}

}  // namespace win
