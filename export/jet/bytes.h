// Little- and big-endian integer access on byte buffers.  Callers check
// bounds before calling; these helpers only do the byte shuffling.
#pragma once

#include <cstdint>
#include <cstring>

namespace jet {

inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | (uint64_t(Get32(p + 4)) << 32); }
inline void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void Put64(uint8_t* p, uint64_t v) {
  Put32(p, uint32_t(v));
  Put32(p + 4, uint32_t(v >> 32));
}
inline double GetDouble(const uint8_t* p) {
  uint64_t u = Get64(p);
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}
inline void PutDouble(uint8_t* p, double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  Put64(p, u);
}
inline float GetFloat(const uint8_t* p) {
  uint32_t u = Get32(p);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
inline void PutFloat(uint8_t* p, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  Put32(p, u);
}

// A row pointer: page number in the upper 24 bits, row slot in the low 8.
inline uint32_t MakeRowPointer(uint32_t page, uint32_t row) { return (page << 8) | (row & 0xFF); }
inline uint32_t PointerPage(uint32_t ptr) { return ptr >> 8; }
inline uint32_t PointerRow(uint32_t ptr) { return ptr & 0xFF; }

}  // namespace jet
