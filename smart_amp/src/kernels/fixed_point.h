// The arithmetic every kernel is built from: 64-bit products shifted right
// and narrowed to 32 bits, blends, and wrapping sums. Everything is defined
// for every input: wrapping goes through unsigned types and a negative value
// is never shifted left.
#pragma once

#include <stdint.h>

namespace smart_amp {

// The low 32 bits of a 64-bit value.
inline int32_t narrow(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// The exact 64-bit product shifted right arithmetically by s (0 to 63) and
// truncated to 32 bits.
inline int32_t smulls(int32_t x, int32_t y, int s) {
  return narrow((static_cast<int64_t>(x) * y) >> s);
}

// 64-bit sums that wrap like the processor's register pairs.
inline int64_t wadd64(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wsub64(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t mul64(int32_t a, int32_t b) { return static_cast<int64_t>(a) * b; }

// 32-bit sums that wrap.
inline int32_t wadd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wsub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t wneg(int32_t a) { return static_cast<int32_t>(0u - static_cast<uint32_t>(a)); }
// a * 2^k with wrap-around, for values that may be negative.
inline int32_t wshl(int32_t a, int k) { return static_cast<int32_t>(static_cast<uint32_t>(a) << k); }
inline int32_t wmul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// ((2^s - c) * x + c * y) >> s, summed in 64 bits: x moved toward y by c / 2^s.
inline int32_t blend(int32_t x, int32_t y, int32_t c, int s) {
  int64_t w = (int64_t{1} << s) - c;
  uint64_t sum = static_cast<uint64_t>(w) * static_cast<uint64_t>(static_cast<int64_t>(x)) +
                 static_cast<uint64_t>(static_cast<int64_t>(c)) * static_cast<uint64_t>(static_cast<int64_t>(y));
  return narrow(static_cast<int64_t>(sum) >> s);
}

// |x| as an unsigned value (2^31 for the most negative).
inline uint32_t uabs(int32_t x) { return x < 0 ? 0u - static_cast<uint32_t>(x) : static_cast<uint32_t>(x); }

// Number of significant bits (0 for 0).
inline int bit_length(uint32_t x) { return x == 0 ? 0 : 32 - __builtin_clz(x); }

// Kernel cores shared by the two entry forms.
int32_t div32fs(int32_t a, int32_t b, int s);
int32_t log2_q18(int32_t x);
int32_t isqrt(uint32_t a);
int32_t cabs(int32_t re, int32_t im, int s);

}  // namespace smart_amp
