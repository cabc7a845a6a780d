// ASCII-only case and blank rules for names, keywords and fixed words of the
// engine (field and table names, function names, "TRUE", "CURRENT_DATE").
//
// Only 'a'..'z' and 'A'..'Z' change case; every other byte (letters of the
// code page, the lead and trail bytes of double-byte characters) stays as it
// is and compares exactly, so these routines never alter or split a
// double-byte character.  Language-aware case mapping is locale_routines.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvax {

constexpr char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
constexpr char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// A copy of s with the ASCII letters in upper case.
inline std::string UpperAsciiText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

// Whether a and b have the same length and the same bytes once ASCII letters
// are taken without case.
constexpr bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  return true;
}

// s without leading and trailing spaces (' ' only).
constexpr std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// s without leading and trailing blanks and control characters (bytes up to
// and including ' ').
constexpr std::string_view TrimBlanksAndControls(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

}  // namespace korvax
