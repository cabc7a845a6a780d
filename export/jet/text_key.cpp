#include "jet/text_key.h"

#include <algorithm>
#include <array>
#include <memory>

namespace jet {
namespace {

// One unit of the code table.  Class S: inline bytes only; I: inline bytes
// plus an extra code; Z (kana): inline bytes, an optional extra code and a
// kana flag; U (unprintable): no inline bytes, its code goes to the
// unprintable section; P (modifier): adds its value to the last extra code.
// Units the table does not list are ignored (class X).
struct SortCode {
  uint16_t unit;
  char cls;
  uint8_t inline_len;
  uint8_t inline_bytes[4];
  uint8_t extra_len;
  uint8_t extra[2];
  uint8_t kana;
};

constexpr SortCode kSortCodes[] = {
#include "general_sort_codes.inc"
};

constexpr uint32_t kMaxKeyUnits = 255;

// The table by unit; class 0 = ignored.
const std::array<SortCode, 65536>& CodeTable() {
  static const std::unique_ptr<std::array<SortCode, 65536>> table = [] {
    auto t = std::make_unique<std::array<SortCode, 65536>>();
    for (SortCode& c : *t) c = SortCode{0, 0, 0, {0, 0, 0, 0}, 0, {0, 0}, 0};
    for (const SortCode& c : kSortCodes) (*t)[c.unit] = c;
    // Surrogates: computed two-byte inline codes (big-endian) and the extra
    // code 3F.
    for (uint32_t h = 0xD800; h <= 0xDBFF; ++h) {
      uint32_t code = h - 10238;
      (*t)[h] = SortCode{uint16_t(h), 'I', 2, {uint8_t(code >> 8), uint8_t(code), 0, 0}, 1, {0x3F, 0}, 0};
    }
    for (uint32_t l = 0xDC00; l <= 0xDFFF; ++l) {
      uint32_t k = (l - 0xDC00) % 1024;
      uint32_t d = k < 8 ? 9992 : k < 262 ? 9990 : k < 516 ? 9988 : k < 770 ? 9986 : 9984;
      uint32_t code = l - d;
      (*t)[l] = SortCode{uint16_t(l), 'I', 2, {uint8_t(code >> 8), uint8_t(code), 0, 0}, 1, {0x3F, 0}, 0};
    }
    return t;
  }();
  return *table;
}

}  // namespace

void AppendGeneralTextKey(const uint16_t* units, size_t count, bool ascending, std::vector<uint8_t>& key) {
  const auto& table = CodeTable();
  count = std::min<size_t>(count, kMaxKeyUnits);
  while (count > 0 && units[count - 1] == 0x0020) --count;
  std::vector<uint8_t> inl, ext, unp, kana;
  inl.reserve(count * 2 + 1);
  bool have_ext = false;
  uint32_t n = 0, e = 0, lead = 0;
  auto pad_to = [&](uint32_t p) {
    have_ext = true;
    if (e < p) {
      ext.insert(ext.end(), p - e, 0x02);
      e = p;
    }
  };
  for (size_t i = 0; i < count; ++i) {
    const SortCode& c = table[units[i]];
    uint32_t p = n;
    switch (c.cls) {
      case 'S':
        inl.insert(inl.end(), c.inline_bytes, c.inline_bytes + c.inline_len);
        ++n;
        break;
      case 'I': case 'Z':
        inl.insert(inl.end(), c.inline_bytes, c.inline_bytes + c.inline_len);
        ++n;
        if (c.extra_len > 0) {
          pad_to(p);
          ext.insert(ext.end(), c.extra, c.extra + c.extra_len);
          ++e;
        }
        if (c.cls == 'Z') kana.push_back(c.kana);
        break;
      case 'P':
        pad_to(p);
        if (!ext.empty()) {
          ext.back() = uint8_t(ext.back() + c.extra[0]);
        } else {
          ext.push_back(c.extra[0]);
          lead = 1;
        }
        break;
      case 'U': {
        uint32_t q = have_ext ? uint32_t(ext.size()) + (p - e) - lead : p;
        uint32_t mark = 0x8000 | (7 + 4 * q);
        unp.push_back(uint8_t(mark >> 8));
        unp.push_back(uint8_t(mark));
        unp.push_back(0x06);
        unp.push_back(c.extra[0]);
        break;
      }
      default: break;  // ignored unit
    }
  }
  std::vector<uint8_t>& v = inl;
  v.push_back(0x01);
  while (!ext.empty() && ext.back() <= 0x02) ext.pop_back();
  if (!ext.empty() || !unp.empty() || !kana.empty()) {
    v.insert(v.end(), ext.begin(), ext.end());
    if (!unp.empty() || !kana.empty()) {
      v.push_back(0x01);
      v.push_back(0x01);
      if (!kana.empty()) {
        while (!kana.empty() && kana.back() == 3) kana.pop_back();
        for (size_t i = 0; i < kana.size(); i += 3) {
          uint8_t b = 0x80 | uint8_t(kana[i] << 4);
          if (i + 1 < kana.size()) b |= uint8_t(kana[i + 1] << 2);
          if (i + 2 < kana.size()) b |= kana[i + 2];
          v.push_back(b);
        }
        for (uint8_t b : {0xFF, 0x02, 0x80, 0xFF, 0x80}) v.push_back(b);
        if (!unp.empty()) v.push_back(0xFF);
      }
      if (!unp.empty()) {
        v.push_back(0x01);
        v.insert(v.end(), unp.begin(), unp.end());
      }
    }
  }
  v.push_back(0x00);
  if (ascending) {
    key.push_back(0x7F);
    key.insert(key.end(), v.begin(), v.end());
  } else {
    key.push_back(0x80);
    for (uint8_t b : v) key.push_back(uint8_t(~b));
    key.push_back(0x00);
  }
}

}  // namespace jet
