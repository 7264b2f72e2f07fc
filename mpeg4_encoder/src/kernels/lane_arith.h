// Lane arithmetic of the transforms, written without undefined behaviour:
// 32-bit lanes wrap as the SIMD unit's do, and 16-bit reductions keep the low
// 16 bits. Right shifts of negative values are arithmetic (as GCC and Clang
// define them).
#pragma once

#include <stdint.h>

namespace mp4enc_lanes {

inline int32_t add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t mul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
// a * c0 + b * c1 in one 32-bit lane.
inline int32_t mac(int32_t a, int32_t c0, int32_t b, int32_t c1) { return add(mul(a, c0), mul(b, c1)); }
// a * c0 - b * c1 in one 32-bit lane.
inline int32_t msb(int32_t a, int32_t c0, int32_t b, int32_t c1) { return sub(mul(a, c0), mul(b, c1)); }
// The low 16 bits as a signed value.
inline int32_t lo16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
// R_n(v) = (v + 2^(n-1)) >> n.
inline int32_t round_shift(int32_t v, int n) { return add(v, 1 << (n - 1)) >> n; }

}  // namespace mp4enc_lanes
