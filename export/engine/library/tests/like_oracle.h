// A LIKE matcher for tests, written apart from the engine's: text and
// pattern are cut into characters first (of code page 936, GBK, or single
// bytes), then matched by trying every split of the text at each '%'.
// '%' any run of characters, '_' one character, any other character the
// text character of the same bytes (or, for single bytes, the one same()
// accepts).  Slow and plain: the answer to compare the engine's with.
// Also texts to match, from a hash of a number.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvax::testing {

// The characters of s: under GBK a byte 0x81..0xFE followed by a byte
// 0x40..0xFE other than 0x7F is one character of two bytes; every other
// byte is a character of its own.
inline std::vector<std::string> OracleCharacters(std::string_view s, bool gbk) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto lead = static_cast<std::uint8_t>(s[i]);
    const auto next = i + 1 < s.size() ? static_cast<std::uint8_t>(s[i + 1]) : std::uint8_t{0};
    const bool pair = gbk && lead >= 0x81 && lead <= 0xFE && next >= 0x40 && next <= 0xFE && next != 0x7F;
    out.emplace_back(s.substr(i, pair ? 2 : 1));
    i += pair ? 2 : 1;
  }
  return out;
}

using OracleSameByte = std::function<bool(std::uint8_t text, std::uint8_t pattern)>;

inline bool OracleLike(std::string_view text, std::string_view pattern, bool gbk, const OracleSameByte& same = {}) {
  const std::vector<std::string> t = OracleCharacters(text, gbk);
  const std::vector<std::string> p = OracleCharacters(pattern, gbk);
  // can[i][j]: the pattern from character j matches the text from i.
  std::vector<std::vector<char>> can(t.size() + 1, std::vector<char>(p.size() + 1, 0));
  can[t.size()][p.size()] = 1;
  for (std::size_t j = p.size(); j-- > 0;) {
    for (std::size_t i = t.size() + 1; i-- > 0;) {
      bool ok = false;
      if (p[j] == "%") {
        for (std::size_t k = i; k <= t.size() && !ok; ++k) ok = can[k][j + 1] != 0;
      } else if (i < t.size()) {
        bool one = p[j] == "_" || t[i] == p[j];
        if (!one && same && t[i].size() == 1 && p[j].size() == 1)
          one = same(static_cast<std::uint8_t>(t[i][0]), static_cast<std::uint8_t>(p[j][0]));
        ok = one && can[i + 1][j + 1] != 0;
      }
      can[i][j] = ok ? 1 : 0;
    }
  }
  return can[0][0] != 0;
}

inline std::uint64_t OracleMix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Up to six characters from a hash: double-byte characters over all of GBK
// (lead 0x81..0xFE, trail 0x40..0xFE but 0x7F), often with a trail byte
// that is an ASCII byte of the patterns ('A', 'a', '@', '_'); those ASCII
// bytes alone; '%'; and lead bytes of their own (before '!' or at the end).
inline std::string OracleGbkText(std::uint64_t seed) {
  std::uint64_t h = OracleMix(seed);
  const auto take = [&](std::uint64_t n) {
    const std::uint64_t v = h % n;
    h = h / n ^ OracleMix(h + seed);
    return static_cast<std::uint8_t>(v);
  };
  const char ascii[] = {'A', 'a', '@', '_', '%', 'b', '!'};
  const std::uint8_t trails[] = {0x40, 0x41, 0x61, 0x5F, 0x7E, 0x80, 0xFE};
  std::string s;
  const int n = take(7);
  for (int i = 0; i < n; ++i) {
    switch (take(5)) {
      case 0:
      case 1: s += ascii[take(sizeof ascii)]; break;
      case 2: {
        s += static_cast<char>(0x81 + take(0x7E));
        std::uint8_t t = static_cast<std::uint8_t>(0x40 + take(0xBE));
        if (t >= 0x7F) ++t;  // 0x40..0x7E, 0x80..0xFE
        s += static_cast<char>(t);
        break;
      }
      case 3:
        s += static_cast<char>(0x81 + take(0x7E));
        s += static_cast<char>(trails[take(sizeof trails)]);
        break;
      default:
        s += static_cast<char>(0x81 + take(0x7E));
        if (i + 1 < n) s += '!';
        break;
    }
  }
  return s;
}

}  // namespace korvax::testing
