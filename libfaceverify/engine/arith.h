// The engine's 32-bit arithmetic: two's complement sums that wrap, shifts of
// negative values and float-to-integer narrowing, each written once so that no
// layer relies on behaviour C++17 leaves undefined.
#pragma once

#include <cmath>
#include <cstdint>

namespace fv {

static_assert((-1 >> 1) == -1, "right shifts of negative values must be arithmetic");
static_assert(static_cast<int32_t>(0xffffffffu) == -1, "unsigned to signed must wrap");

inline int32_t wrap_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wrap_sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t wrap_mul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// v × 2^s in 32-bit wrapping arithmetic; s in 0..31.
inline int32_t shl(int32_t v, int s) {
  return static_cast<int32_t>(static_cast<uint32_t>(v) << s);
}

// Arithmetic right shift (rounds toward minus infinity); s in 0..31.
inline int32_t asr(int32_t v, int s) { return v >> s; }

inline int32_t saturate(int64_t v, int32_t lo, int32_t hi) {
  return v < lo ? lo : (v > hi ? hi : static_cast<int32_t>(v));
}

// Truncation toward zero, saturated to lo..hi in the float domain; NaN gives 0.
inline int32_t float_to_int_sat(float v, int32_t lo, int32_t hi) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<float>(lo)) return lo;
  if (v >= static_cast<float>(hi)) return hi;
  return static_cast<int32_t>(v);
}

// Truncating division; false for a zero divisor. INT32_MIN / −1 wraps.
inline bool checked_div(int32_t a, int32_t b, int32_t* out) {
  if (b == 0) return false;
  *out = (b == -1) ? wrap_sub(0, a) : a / b;
  return true;
}

}  // namespace fv
