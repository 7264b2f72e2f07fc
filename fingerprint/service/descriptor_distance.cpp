// Squared distance of two 64-byte descriptors, the innermost loop of
// matching. The vector form must give exactly the plain loop's sum.
#include <cstdint>

#include "fingerprint/service/feature_algorithm.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fp_feature {

int32_t descriptor_distance_scalar(const uint8_t* u, const uint8_t* v) {
  int32_t sum = 0;
  for (int i = 0; i < 64; ++i) {
    const int32_t d = static_cast<int32_t>(u[i]) - static_cast<int32_t>(v[i]);
    sum += d * d;
  }
  return sum;
}

#if defined(__SSE2__)
int32_t descriptor_distance(const uint8_t* u, const uint8_t* v) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = _mm_setzero_si128();
  for (int i = 0; i < 64; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
    // |a - b| per byte, then widened to 16 bits; madd squares and adds pairs
    // into 32-bit lanes (each pair at most 2 * 255^2, no overflow).
    const __m128i diff = _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
    const __m128i lo = _mm_unpacklo_epi8(diff, zero);
    const __m128i hi = _mm_unpackhi_epi8(diff, zero);
    acc = _mm_add_epi32(acc, _mm_madd_epi16(lo, lo));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(hi, hi));
  }
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(acc);
}
#else
int32_t descriptor_distance(const uint8_t* u, const uint8_t* v) { return descriptor_distance_scalar(u, v); }
#endif

}  // namespace fp_feature
