// AVX2 forms of the integer dot kernels. Products of 16-bit values are summed
// in pairs by a non-saturating multiply-add and then in wrapping 32-bit lanes,
// so every sum equals the scalar one modulo 2^32 however the lanes split it;
// the requantisation is the scalar one.
#include "libfaceverify/engine/kernels_x86.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <limits>

#include "libfaceverify/engine/arith.h"

namespace fv {

namespace {

#define FV_AVX2 __attribute__((target("avx2")))

// Sixteen elements widened to 16-bit lanes.
FV_AVX2 inline __m256i load16(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
FV_AVX2 inline __m256i load16(const int8_t* p) {
  return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

FV_AVX2 inline uint32_t lane_sum(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

template <typename R>
int requantise(uint32_t acc, int32_t mult, int32_t addend, int32_t shift) {
  const int32_t r = asr(wrap_add(wrap_mul(static_cast<int32_t>(acc), mult), addend), shift);
  return saturate(r, std::numeric_limits<R>::min(), std::numeric_limits<R>::max());
}

template <typename A, typename B>
uint32_t tail(const A* a, const B* b, int32_t from, int32_t n) {
  uint32_t acc = 0;
  for (int32_t i = from; i < n; i++) acc += static_cast<uint32_t>(int32_t{a[i]} * int32_t{b[i]});
  return acc;
}

template <typename R, typename A, typename B>
FV_AVX2 int dot_one(const A* a, const B* b, int32_t n, int32_t mult, int32_t addend, int32_t shift) {
  __m256i acc = _mm256_setzero_si256();
  int32_t i = 0;
  for (; i + 16 <= n; i += 16) acc = _mm256_add_epi32(acc, _mm256_madd_epi16(load16(a + i), load16(b + i)));
  return requantise<R>(lane_sum(acc) + tail(a, b, i, n), mult, addend, shift);
}

// The vector is loaded once per step and serves all eight rows.
template <typename R, typename A, typename B>
FV_AVX2 void dot_eight(R* out, const A* rows, const B* vec, int32_t n, int32_t mult, int32_t addend, int32_t shift) {
  const size_t stride = n > 0 ? static_cast<size_t>(n) : 0;
  __m256i acc[8];
  for (__m256i& v : acc) v = _mm256_setzero_si256();
  int32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i v = load16(vec + i);
    for (int k = 0; k < 8; k++) {
      acc[k] = _mm256_add_epi32(acc[k], _mm256_madd_epi16(load16(rows + stride * static_cast<size_t>(k) + i), v));
    }
  }
  // The eight lane sums at once: pairwise wrapping adds, so each total is the
  // scalar one modulo 2^32 whatever the order.
  const __m256i h01 = _mm256_hadd_epi32(acc[0], acc[1]), h23 = _mm256_hadd_epi32(acc[2], acc[3]);
  const __m256i h45 = _mm256_hadd_epi32(acc[4], acc[5]), h67 = _mm256_hadd_epi32(acc[6], acc[7]);
  const __m256i q0 = _mm256_hadd_epi32(h01, h23), q1 = _mm256_hadd_epi32(h45, h67);
  const __m256i sums = _mm256_add_epi32(_mm256_permute2x128_si256(q0, q1, 0x20), _mm256_permute2x128_si256(q0, q1, 0x31));
  alignas(32) uint32_t total[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(total), sums);
  for (int k = 0; k < 8; k++) {
    const A* row = rows + stride * static_cast<size_t>(k);
    out[k] = static_cast<R>(requantise<R>(total[k] + tail(row, vec, i, n), mult, addend, shift));
  }
}

// Below this length the lane sums cost more than they save (measured with
// fv_layers_bench): the scalar kernels, which the compiler vectorises for
// the baseline instruction set, do those. The eight-row forms sum their
// lanes together and pay off from one full step of sixteen (fv_bench).
constexpr int32_t kMinVectorLength = 64;
constexpr int32_t kMinEightRowLength = 16;

FV_AVX2 void dot8_s8_s8_avx2(int8_t* out, const int8_t* rows, const int8_t* vec, int32_t n, int32_t mult,
                             int32_t addend, int32_t shift) {
  if (n < kMinEightRowLength) return dot8_s8_s8(out, rows, vec, n, mult, addend, shift);
  dot_eight(out, rows, vec, n, mult, addend, shift);
}
FV_AVX2 void dot8_s16_s8_avx2(int16_t* out, const int16_t* rows, const int8_t* vec, int32_t n, int32_t mult,
                              int32_t addend, int32_t shift) {
  if (n < kMinEightRowLength) return dot8_s16_s8(out, rows, vec, n, mult, addend, shift);
  dot_eight(out, rows, vec, n, mult, addend, shift);
}
FV_AVX2 void dot8_s16_s16_avx2(int16_t* out, const int16_t* rows, const int16_t* vec, int32_t n, int32_t mult,
                               int32_t addend, int32_t shift) {
  if (n < kMinEightRowLength) return dot8_s16_s16(out, rows, vec, n, mult, addend, shift);
  dot_eight(out, rows, vec, n, mult, addend, shift);
}
FV_AVX2 int dot_s8_s8_avx2(const int8_t* a, const int8_t* b, int32_t n, int32_t mult, int32_t addend, int32_t shift) {
  if (n < kMinVectorLength) return dot_s8_s8(a, b, n, mult, addend, shift);
  return dot_one<int8_t>(a, b, n, mult, addend, shift);
}
FV_AVX2 int dot_s16_s8_avx2(const int16_t* a, const int8_t* b, int32_t n, int32_t mult, int32_t addend,
                            int32_t shift) {
  if (n < kMinVectorLength) return dot_s16_s8(a, b, n, mult, addend, shift);
  return dot_one<int16_t>(a, b, n, mult, addend, shift);
}
FV_AVX2 int dot_s16_s16_avx2(const int16_t* a, const int16_t* b, int32_t n, int32_t mult, int32_t addend,
                             int32_t shift) {
  if (n < kMinVectorLength) return dot_s16_s16(a, b, n, mult, addend, shift);
  return dot_one<int16_t>(a, b, n, mult, addend, shift);
}

}  // namespace

const DotKernelTable* avx2_dot_kernels() {
  static const DotKernelTable table = {dot8_s8_s8_avx2, dot8_s16_s8_avx2, dot8_s16_s16_avx2,
                                       dot_s8_s8_avx2,  dot_s16_s8_avx2,  dot_s16_s16_avx2};
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? &table : nullptr;
}

}  // namespace fv

#else

namespace fv {
const DotKernelTable* avx2_dot_kernels() { return nullptr; }
}  // namespace fv

#endif
