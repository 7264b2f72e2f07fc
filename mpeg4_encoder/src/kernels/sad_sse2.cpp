// SSE2 form of the 16 x 16 SAD: one PSADBW per row gives the left and the
// right 8-column sums of that row in its two halves.
#include "mpeg4_encoder/src/kernels/pixel_kernels.h"
#include "mpeg4_encoder/src/kernels/sad_variants.h"

#if defined(__SSE2__)
#include <emmintrin.h>

namespace {

// Sums of 8 rows: low 64 bits columns 0-7, high 64 bits columns 8-15.
__m128i half_sad(const uint8_t* src, const uint8_t* ref, int32_t stride) {
  __m128i acc = _mm_setzero_si128();
  for (int y = 0; y < 8; ++y, src += 16, ref += stride) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref));
    acc = _mm_add_epi64(acc, _mm_sad_epu8(s, r));
  }
  return acc;
}

uint32_t low(__m128i v) { return static_cast<uint32_t>(_mm_cvtsi128_si32(v)); }
uint32_t high(__m128i v) { return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(v, 8))); }

int32_t sad16x16_sse2(const uint8_t* src, const uint8_t* ref, int32_t stride, int32_t* blk_sad,
                      int32_t limit) {
  const uint32_t lim = static_cast<uint32_t>(limit);
  const __m128i top = half_sad(src, ref, stride);
  const uint32_t b0 = low(top), b1 = high(top);
  if (b0 + b1 >= lim) return kMp4EncSadLimitHit;
  const __m128i bottom = half_sad(src + 8 * 16, ref + 8 * stride, stride);
  const uint32_t b2 = low(bottom), b3 = high(bottom);
  if (b2 + b3 > lim - (b0 + b1)) return kMp4EncSadLimitHit;
  blk_sad[0] = static_cast<int32_t>(b0);
  blk_sad[1] = static_cast<int32_t>(b1);
  blk_sad[2] = static_cast<int32_t>(b2);
  blk_sad[3] = static_cast<int32_t>(b3);
  return static_cast<int32_t>(b0 + b1 + b2 + b3);
}

}  // namespace

Mp4EncSadFn mp4enc_sad16x16_sse2() { return __builtin_cpu_supports("sse2") ? sad16x16_sse2 : nullptr; }

#else

Mp4EncSadFn mp4enc_sad16x16_sse2() { return nullptr; }

#endif
