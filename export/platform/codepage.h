// Process code page and conversion between Windows code-page bytes and UTF-8.
//
// Text inside the engine is bytes in a Windows code page (the process "ANSI"
// code page, 936/GBK unless configured otherwise).  The operating system here
// speaks UTF-8, so every name crossing the OS boundary passes through these
// conversions.  All functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The process code page; 936 until SetProcessCodePage changes it.
int ProcessCodePage();
// Sets the process code page.  A code page ICU cannot convert is ignored and
// the previous setting stays (check with IsCodePageSupported first).
void SetProcessCodePage(int codePage);
// True when bytes of codePage can be converted (874, 936, 1250..1258, 65001
// and the other Windows code pages ICU knows as "windows-N").
bool IsCodePageSupported(int codePage);

// Converts code-page bytes to UTF-8.  Byte sequences that are not valid in the
// code page become U+FFFD.  Throws std::invalid_argument for an unsupported
// code page.
std::string CodePageToUtf8(std::string_view bytes, int codePage);
// The same into out, whose buffer is reused; bytes must not lie inside out.
void CodePageToUtf8Into(std::string_view bytes, int codePage, std::string& out);
// Converts UTF-8 to code-page bytes.  Characters the code page lacks become
// the code page's substitution byte ("?" or its double-byte equivalent).
// Throws std::invalid_argument for an unsupported code page.
std::string Utf8ToCodePage(std::string_view utf8, int codePage);

// Code-page bytes to UTF-16LE (two bytes per unit) into out, whose buffer is
// reused, by the conversion table alone: each character exactly as
// CodePageToUtf8 converts it.  False, with out of no use, where the table does
// not answer: a code page without one, or a character the table lacks (the
// caller converts such a text otherwise).  bytes must not lie inside out.
bool TableCodePageToUtf16Le(std::string_view bytes, int codePage, std::string& out);
// The same into room, which has two bytes for each byte of bytes (and must
// not overlap them, nor be null, for an empty text too): answers the end of
// the UTF-16LE written there, or null where the table does not answer (room
// then holds nothing of use).
char* TableCodePageToUtf16LeIn(std::string_view bytes, int codePage, char* room);

// Strict forms: false (out unchanged) when any byte or character cannot be
// converted exactly, or for an unsupported code page.  The OS boundary uses
// these so that a name never silently turns into another name.
bool TryCodePageToUtf8(std::string_view bytes, int codePage, std::string& out);
bool TryUtf8ToCodePage(std::string_view utf8, int codePage, std::string& out);
// Whether the code page gives every ASCII byte as that character in UTF-8
// (the Windows code pages do): a text of ASCII bytes is then its own UTF-8
// form.  Thread-safe.
bool CodePageKeepsAscii(int codePage);

// Whether the byte starts a two-byte character in the Windows double-byte
// code page (932, 936, 949, 950, 1361); false for single-byte code pages.
bool IsLeadByte(int codePage, std::uint8_t byte);

// Conveniences in the process code page.
std::string AnsiToUtf8(std::string_view bytes);
void AnsiToUtf8Into(std::string_view bytes, std::string& out);
std::string Utf8ToAnsi(std::string_view utf8);

}  // namespace platform
