// Text and path forms at the operating-system boundary.  The programs work in
// the ANSI code page (GB2312, within GBK) with Windows paths ("\" separated);
// the operating system takes UTF-8 and "/" separated paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace win {

// Converts between two encodings with iconv; nullopt when the text holds a
// sequence that is invalid in `from` or has no counterpart in `to`.
std::optional<std::string> convert_text(std::string_view text, const char* from, const char* to);

// ANSI text to UTF-8 (read as GBK, which contains GB2312) and UTF-8 to ANSI
// text (made within GB2312).
std::optional<std::string> ansi_to_utf8(std::string_view text);
std::optional<std::string> utf8_to_ansi(std::string_view text);

// The native path for a Windows path in ANSI text: "\" becomes "/" and the text
// becomes UTF-8.  A path that starts with a drive letter ("Z:") names nothing
// here.  nullopt, with the last error set, when the path names nothing or
// cannot be converted.
std::optional<std::string> native_path(std::string_view ansi_path);

// The Windows path in ANSI text for a native path; nullopt with the last error
// set when it cannot be converted.
std::optional<std::string> windows_path(std::string_view native);

}  // namespace win
