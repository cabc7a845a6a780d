/*
 * Converts text between UTF-8 and the 16-bit little-endian units of Jet, plain or compressed, and
 * folds names into keys that ignore case and trailing spaces. Converting from UTF-8 is strict:
 * DecodeUtf8 decides what is well formed, and the converters throw a type mismatch for the rest.
 * The way back is lenient, since a surrogate without its partner becomes U+FFFD instead of an
 * error. NameKey is lenient too and keeps malformed bytes as they are. The functions share no
 * state.
 */
#include "jet/text.h"

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "jet/jet_error.h"

#include <unicode/uchar.h>

namespace jet {
namespace {

// Decodes the code point at s (before end) and moves s past it; false on a
// malformed sequence.
bool DecodeUtf8(const uint8_t*& s, const uint8_t* end, uint32_t& cp) {
  // The first byte is read without a check, so callers must make sure that s is before end.
  const uint8_t b = *s;
  int extra;
  if (b < 0x80) {
    cp = b;
    extra = 0;
  } else if ((b & 0xE0) == 0xC0) {
    cp = b & 0x1F;
    extra = 1;
  } else if ((b & 0xF0) == 0xE0) {
    cp = b & 0x0F;
    extra = 2;
  } else if ((b & 0xF8) == 0xF0) {
    cp = b & 0x07;
    extra = 3;
  } else {
    // A continuation byte (80 to BF) or a byte from F8 up cannot begin a character.
    return false;
  }
  // The sequence needs extra + 1 bytes; a three-byte character with two bytes left stops here (2
  // <= 2) before s[2] is read.
  if (extra > 0 && end - s <= extra) return false;
  for (int k = 1; k <= extra; ++k) {
    const uint8_t c = s[k];
    if ((c & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (c & 0x3F);
  }
  static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  // Refuses values written longer than needed, surrogates and values past U+10FFFF. C0 80, for
  // example, decodes to 0, which is below the 0x80 a two-byte form must reach.
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  // s moves only on success, so after a failure the caller still stands at the offending sequence.
  s += extra + 1;
  return true;
}

// The same at byte i of s, moving i past the code point.
bool NextCodePoint(const std::string& s, size_t& i, uint32_t& cp) {
  const uint8_t* const data = reinterpret_cast<const uint8_t*>(s.data());
  const uint8_t* p = data + i;
  if (!DecodeUtf8(p, data + s.size(), cp)) return false;
  i = size_t(p - data);
  return true;
}

// Does no checking of its own, so cp must be a valid code point. U+00E9 becomes C3 A9: 0xE9 >> 6
// is 3, and the low six bits are 0x29.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

void AppendUnits(std::string& out, const uint16_t* units, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // Each half of the pair gives ten bits: D83D DE00 makes 0x10000 + 0xF400 + 0x200 = U+1F600.
      // The extra step of i skips the second half.
      AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // A half without its partner has no UTF-8 form. The replacement keeps the output valid, but
      // the original unit cannot be recovered from it.
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, u);
    }
  }
}

}  // namespace

bool IsValidUtf8(const std::string& text) {
  size_t i = 0;
  uint32_t cp;
  while (i < text.size())
    if (!NextCodePoint(text, i, cp)) return false;
  return true;
}

namespace {

// Converts the UTF-8 bytes [s, end) to UCS-2LE at w, which has room for two
// bytes per byte converted (no character takes more), and moves w to where
// the units end; false at a malformed sequence (what DecodeUtf8 refuses).
bool ConvertToUcs2(const uint8_t* s, const uint8_t* const end, uint8_t*& w) {
  // Writes the low byte first whatever the machine's byte order, and does not check for room; it
  // relies on the caller's two bytes per input byte.
  auto put = [&](uint32_t u) {
    w[0] = uint8_t(u);
    w[1] = uint8_t(u >> 8);
    w += 2;
  };
  while (s < end) {
    const uint8_t b = *s;
    if (b < 0x80) {
#ifdef __SSE2__
      // Sixteen ASCII bytes at a time: each byte widened to a unit.
      while (end - s >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        // A set top bit means the block holds a non-ASCII byte. The loop below then takes the
        // ASCII bytes in front of it one by one.
        if (_mm_movemask_epi8(bytes) != 0) break;
        const __m128i zero = _mm_setzero_si128();
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 16), _mm_unpackhi_epi8(bytes, zero));
        w += 32;
        s += 16;
      }
#endif
      while (s < end && *s < 0x80) put(*s++);
      continue;
    }
    if ((b & 0xF0) == 0xE0 && end - s >= 3) {
      // Three bytes (most CJK) decoded in line; whatever these checks
      // refuse, DecodeUtf8 refuses as well.
      const uint8_t b1 = s[1], b2 = s[2];
      const uint32_t u = (uint32_t(b & 0x0F) << 12) | (uint32_t(b1 & 0x3F) << 6) | (b2 & 0x3F);
      if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80 && u >= 0x800 && (u < 0xD800 || u > 0xDFFF)) {
        put(u);
        s += 3;
        continue;
      }
    }
    uint32_t cp;
    // Reached by two- and four-byte characters and by whatever the inline path turned down, with s
    // still at the first byte.
    if (!DecodeUtf8(s, end, cp)) return false;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return true;
}

}  // namespace

// Appends to what out already holds. The buffer is first grown to the worst case, two bytes per
// input byte, and cut to the bytes written afterwards; on malformed input it is cut back to its
// old length before the throw.
void Utf8ToUcs2Into(const std::string& utf8, std::vector<uint8_t>& out) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const size_t base = out.size();
  out.resize(base + 2 * utf8.size());
  uint8_t* w = out.data() + base;
  if (!ConvertToUcs2(s, s + utf8.size(), w)) {
    out.resize(base);
    throw Error(kErrTypeMismatch, "Data type conversion error.");
  }
  out.resize(size_t(w - out.data()));
}

std::vector<uint8_t> Utf8ToUcs2(const std::string& utf8) {
  std::vector<uint8_t> out;
  Utf8ToUcs2Into(utf8, out);
  return out;
}

// Counts 16-bit units, not bytes or characters: "a" followed by U+1F600 gives 3. Malformed text
// throws as in the conversion, so a length is given only for text that can be converted.
size_t Ucs2Length(const std::string& utf8) {
  size_t n = 0, i = 0;
  uint32_t cp;
  while (i < utf8.size()) {
    if (!NextCodePoint(utf8, i, cp)) throw Error(kErrTypeMismatch, "Data type conversion error.");
    n += cp >= 0x10000 ? 2 : 1;
  }
  return n;
}

// Reads plain units only; a leading FF FE is taken as a character here, unlike in DecodeJetText.
// An odd last byte is ignored.
std::string Ucs2ToUtf8(const uint8_t* data, size_t size) {
  std::vector<uint16_t> units(size / 2);
  for (size_t i = 0; i < units.size(); ++i) units[i] = uint16_t(data[2 * i] | (data[2 * i + 1] << 8));
  std::string out;
  AppendUnits(out, units.data(), units.size());
  return out;
}

// Without the FF FE mark the bytes are plain units. After it, text starts compressed, one byte per
// unit, and each 00 switches between that and two-byte units: FF FE 41 00 2D 4E 00 42 gives
// U+0041, U+4E2D, U+0042.
std::vector<uint16_t> JetTextUnits(const uint8_t* data, size_t size) {
  std::vector<uint16_t> units;
  if (size < 2 || data[0] != 0xFF || data[1] != 0xFE) {
    units.resize(size / 2);
    for (size_t i = 0; i < units.size(); ++i) units[i] = uint16_t(data[2 * i] | (data[2 * i + 1] << 8));
    return units;
  }
  units.reserve(size);
  bool compressed = true;
  size_t i = 2;
  while (i < size) {
    // This test comes first in both modes, so a two-byte unit whose low byte is 00, such as
    // U+4E00, cannot appear in compressed text: its 00 would be read as a switch.
    if (data[i] == 0x00) {
      compressed = !compressed;
      ++i;
    } else if (compressed) {
      units.push_back(data[i]);
      ++i;
    } else {
      // A single byte left over at the end of a two-byte run is dropped.
      if (i + 1 >= size) break;
      units.push_back(uint16_t(data[i] | (data[i + 1] << 8)));
      i += 2;
    }
  }
  return units;
}

std::string DecodeJetText(const uint8_t* data, size_t size) {
  std::vector<uint16_t> units = JetTextUnits(data, size);
  std::string out;
  AppendUnits(out, units.data(), units.size());
  return out;
}

// Two names are the same when their keys are equal. ASCII letters are lowered directly and other
// characters go through ICU's one-to-one folding, so one that would fold to several letters stays
// a single character.
std::string NameKey(const std::string& name) {
  size_t end = name.size();
  while (end > 0 && name[end - 1] == ' ') --end;
  std::string key;
  key.reserve(end);
  for (size_t i = 0; i < end;) {
    const unsigned char b = static_cast<unsigned char>(name[i]);
    if (b < 0x80) {
      key.push_back(b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : char(b));
      ++i;
      continue;
    }
    size_t at = i;
    uint32_t cp = 0;
    // A malformed byte is copied unchanged and the loop moves on by one, so a damaged name still
    // gets a key and the loop always ends.
    if (!NextCodePoint(name, at, cp) || at > end) {
      key.push_back(char(b));
      ++i;
      continue;
    }
    AppendUtf8(key, static_cast<uint32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT)));
    i = at;
  }
  return key;
}

}  // namespace jet
