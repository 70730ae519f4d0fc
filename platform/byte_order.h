// Little-endian field access for the byte-exact formats (command record, command list, telegrams).
// Every multi-byte field of a shared or wire format is read and written through these, never by
// casting a pointer to a wider type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dnc {

inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline int32_t GetI32(const uint8_t* p) { return static_cast<int32_t>(GetU32(p)); }

inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint64_t GetU64(const uint8_t* p) { return GetU32(p) | (uint64_t{GetU32(p + 4)} << 32); }
inline int64_t GetI64(const uint8_t* p) { return static_cast<int64_t>(GetU64(p)); }

inline void PutU64(uint8_t* p, uint64_t v) {
  PutU32(p, static_cast<uint32_t>(v));
  PutU32(p + 4, static_cast<uint32_t>(v >> 32));
}

// 8-byte values cross the link with their four 16-bit words in reverse order (each word stays
// little-endian). The operation is its own inverse.
inline void ReverseWords16(uint8_t* p8) {
  for (int i = 0; i < 2; ++i) {
    uint8_t lo = p8[2 * i], hi = p8[2 * i + 1];
    p8[2 * i] = p8[6 - 2 * i];
    p8[2 * i + 1] = p8[7 - 2 * i];
    p8[6 - 2 * i] = lo;
    p8[7 - 2 * i] = hi;
  }
}

// A double stored with reversed 16-bit words (curve header factors, thresholds, 8-byte handles).
inline double GetWordReversedDouble(const uint8_t* p) {
  uint8_t tmp[8];
  std::memcpy(tmp, p, 8);
  ReverseWords16(tmp);
  double d;
  std::memcpy(&d, tmp, 8);  // IEEE-754 little-endian host (x86_64, aarch64)
  return d;
}

inline void PutWordReversedDouble(uint8_t* p, double d) {
  std::memcpy(p, &d, 8);
  ReverseWords16(p);
}

}  // namespace dnc
