// AVX2 forms of the integer dot kernels. Products of 16-bit values are summed
// in pairs by a non-saturating multiply-add and then in wrapping 32-bit lanes,
// so every sum equals the scalar one modulo 2^32 however the lanes split it;
// the requantisation is the scalar one.
#include "libfaceverify/engine/kernels_x86.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstring>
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

// The many-channel convolution kernels. A tile is MR output channels by NV
// vectors of patches: each step loads NV words of tap pairs and multiplies
// them with one broadcast weight pair per channel, so every load feeds MR
// accumulators and no lane sums are needed at the end. Both multiply-adds
// used wrap, so the sums are the scalar ones modulo 2^32.
inline int32_t weight_pair(const int16_t* w, int32_t j) {
  int32_t v;
  std::memcpy(&v, w + 2 * j, sizeof v);
  return v;
}

// The last, unpaired tap of an odd K: its partner in the packed rows is 0.
inline int32_t weight_last(const int16_t* w, int32_t K) { return static_cast<uint16_t>(w[K - 1]); }

#define FV_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni")))

template <int MR, int NV>
FV_AVX512 void tile512(int16_t* out, size_t out_stride, const uint32_t* packed, int32_t P, int32_t ppad,
                       int32_t p0, const int16_t* w, int32_t K, int32_t mult, const int32_t* addends, int32_t shift) {
  __m512i acc[MR][NV];
  #pragma GCC unroll 16
  for (auto& row : acc)
    #pragma GCC unroll 16
    for (__m512i& v : row) v = _mm512_setzero_si512();
  const int32_t full = K / 2;
  const uint32_t* col = packed + p0;
  for (int32_t j = 0; j < full; j++, col += ppad) {
    __m512i x[NV];
    #pragma GCC unroll 16
    for (int v = 0; v < NV; v++) x[v] = _mm512_loadu_si512(col + 16 * v);
    #pragma GCC unroll 16
    for (int m = 0; m < MR; m++) {
      const __m512i b = _mm512_set1_epi32(weight_pair(w + static_cast<size_t>(m) * K, j));
      #pragma GCC unroll 16
      for (int v = 0; v < NV; v++) acc[m][v] = _mm512_dpwssd_epi32(acc[m][v], x[v], b);
    }
  }
  if (K % 2) {
    __m512i x[NV];
    #pragma GCC unroll 16
    for (int v = 0; v < NV; v++) x[v] = _mm512_loadu_si512(col + 16 * v);
    #pragma GCC unroll 16
    for (int m = 0; m < MR; m++) {
      const __m512i b = _mm512_set1_epi32(weight_last(w + static_cast<size_t>(m) * K, K));
      #pragma GCC unroll 16
      for (int v = 0; v < NV; v++) acc[m][v] = _mm512_dpwssd_epi32(acc[m][v], x[v], b);
    }
  }
  const __m512i vm = _mm512_set1_epi32(mult);
  const __m128i sh = _mm_cvtsi32_si128(shift);
  #pragma GCC unroll 16
  for (int m = 0; m < MR; m++) {
    const __m512i add = _mm512_set1_epi32(addends[m]);
    #pragma GCC unroll 16
    for (int v = 0; v < NV; v++) {
      const __m512i r = _mm512_maskz_sra_epi32(0xffff, _mm512_add_epi32(_mm512_mullo_epi32(acc[m][v], vm), add), sh);
      const int32_t p = p0 + 16 * v;
      const int32_t left = P - p;
      const __mmask16 keep = left >= 16 ? __mmask16(0xffff) : static_cast<__mmask16>((1u << left) - 1);
      // The saturating narrowing store is the clamp to int16.
      _mm512_mask_cvtsepi32_storeu_epi16(out + m * out_stride + p, keep, r);
    }
  }
}

// All pixels of MR channels: tiles of NV vectors, then single vectors.
template <int MR, int NV>
FV_AVX512 void channels512(int16_t* out, size_t out_stride, const uint32_t* packed, int32_t P, int32_t ppad,
                           const int16_t* w, int32_t K, int32_t mult, const int32_t* addends, int32_t shift) {
  int32_t p = 0;
  for (; p + 16 * NV <= ppad; p += 16 * NV) tile512<MR, NV>(out, out_stride, packed, P, ppad, p, w, K, mult, addends, shift);
  for (; p < ppad; p += 16) tile512<MR, 1>(out, out_stride, packed, P, ppad, p, w, K, mult, addends, shift);
}

FV_AVX512 void conv_gemm_avx512(int16_t* out, size_t out_stride, const uint32_t* packed, int32_t pairs, int32_t P,
                                int32_t ppad, const int16_t* w, int32_t K, int32_t n_out, int32_t mult,
                                const int32_t* addends, int32_t shift) {
  (void)pairs;
  int32_t o = 0;
  const size_t wk = static_cast<size_t>(K);
  for (; o + 8 <= n_out; o += 8)
    channels512<8, 2>(out + o * out_stride, out_stride, packed, P, ppad, w + o * wk, K, mult, addends + o, shift);
  for (; o + 4 <= n_out; o += 4)
    channels512<4, 2>(out + o * out_stride, out_stride, packed, P, ppad, w + o * wk, K, mult, addends + o, shift);
  for (; o < n_out; o++)
    channels512<1, 2>(out + o * out_stride, out_stride, packed, P, ppad, w + o * wk, K, mult, addends + o, shift);
}

template <int MR, int NV>
FV_AVX2 void tile256(int16_t* out, size_t out_stride, const uint32_t* packed, int32_t P, int32_t ppad, int32_t p0,
                     const int16_t* w, int32_t K, int32_t mult, const int32_t* addends, int32_t shift) {
  __m256i acc[MR][NV];
  #pragma GCC unroll 16
  for (auto& row : acc)
    #pragma GCC unroll 16
    for (__m256i& v : row) v = _mm256_setzero_si256();
  const int32_t full = K / 2;
  const uint32_t* col = packed + p0;
  for (int32_t j = 0; j < full; j++, col += ppad) {
    __m256i x[NV];
    #pragma GCC unroll 16
    for (int v = 0; v < NV; v++) x[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(col + 8 * v));
    #pragma GCC unroll 16
    for (int m = 0; m < MR; m++) {
      const __m256i b = _mm256_set1_epi32(weight_pair(w + static_cast<size_t>(m) * K, j));
      #pragma GCC unroll 16
      for (int v = 0; v < NV; v++) acc[m][v] = _mm256_add_epi32(acc[m][v], _mm256_madd_epi16(x[v], b));
    }
  }
  if (K % 2) {
    __m256i x[NV];
    #pragma GCC unroll 16
    for (int v = 0; v < NV; v++) x[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(col + 8 * v));
    #pragma GCC unroll 16
    for (int m = 0; m < MR; m++) {
      const __m256i b = _mm256_set1_epi32(weight_last(w + static_cast<size_t>(m) * K, K));
      #pragma GCC unroll 16
      for (int v = 0; v < NV; v++) acc[m][v] = _mm256_add_epi32(acc[m][v], _mm256_madd_epi16(x[v], b));
    }
  }
  const __m256i vm = _mm256_set1_epi32(mult);
  const __m128i sh = _mm_cvtsi32_si128(shift);
  #pragma GCC unroll 16
  for (int m = 0; m < MR; m++) {
    const __m256i add = _mm256_set1_epi32(addends[m]);
    #pragma GCC unroll 16
    for (int v = 0; v < NV; v++) {
      const __m256i r = _mm256_sra_epi32(_mm256_add_epi32(_mm256_mullo_epi32(acc[m][v], vm), add), sh);
      // Saturating narrowing is the clamp to int16; the lanes come back in
      // order after the cross-lane shuffle.
      const __m128i n = _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packs_epi32(r, r), 0x08));
      const int32_t p = p0 + 8 * v;
      int16_t* dst = out + m * out_stride + p;
      if (P - p >= 8) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), n);
      } else {
        alignas(16) int16_t tmp[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(tmp), n);
        for (int32_t i = 0; i < P - p; i++) dst[i] = tmp[i];
      }
    }
  }
}

template <int MR, int NV>
FV_AVX2 void channels256(int16_t* out, size_t out_stride, const uint32_t* packed, int32_t P, int32_t ppad,
                         const int16_t* w, int32_t K, int32_t mult, const int32_t* addends, int32_t shift) {
  int32_t p = 0;
  for (; p + 8 * NV <= ppad; p += 8 * NV) tile256<MR, NV>(out, out_stride, packed, P, ppad, p, w, K, mult, addends, shift);
  for (; p < P; p += 8) tile256<MR, 1>(out, out_stride, packed, P, ppad, p, w, K, mult, addends, shift);
}

FV_AVX2 void conv_gemm_avx2(int16_t* out, size_t out_stride, const uint32_t* packed, int32_t pairs, int32_t P,
                            int32_t ppad, const int16_t* w, int32_t K, int32_t n_out, int32_t mult,
                            const int32_t* addends, int32_t shift) {
  (void)pairs;
  int32_t o = 0;
  const size_t wk = static_cast<size_t>(K);
  for (; o + 4 <= n_out; o += 4)
    channels256<4, 2>(out + o * out_stride, out_stride, packed, P, ppad, w + o * wk, K, mult, addends + o, shift);
  for (; o < n_out; o++)
    channels256<1, 2>(out + o * out_stride, out_stride, packed, P, ppad, w + o * wk, K, mult, addends + o, shift);
}

// The int16 rectifier: y = x for x ≥ 0, else the low 16 bits of
// (x·m + 64) >> 7 in wrapping 32-bit arithmetic, sixteen elements a step.
FV_AVX2 inline __m256i prelu16(__m256i x, __m256i vm) {
  const __m256i round = _mm256_set1_epi32(64), low = _mm256_set1_epi32(0xffff);
  const __m256i lo = _mm256_cvtepi16_epi32(_mm256_castsi256_si128(x));
  const __m256i hi = _mm256_cvtepi16_epi32(_mm256_extracti128_si256(x, 1));
  const __m256i slo = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(lo, vm), round), 7);
  const __m256i shi = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(hi, vm), round), 7);
  // Keeping the low halves makes the unsigned narrowing exact: truncation,
  // not saturation.
  const __m256i scaled = _mm256_permute4x64_epi64(
      _mm256_packus_epi32(_mm256_and_si256(slo, low), _mm256_and_si256(shi, low)), 0xd8);
  const __m256i negative = _mm256_cmpgt_epi16(_mm256_setzero_si256(), x);
  return _mm256_blendv_epi8(x, scaled, negative);
}

FV_AVX2 void prelu_s16_avx2(const int16_t* in, int16_t* out, size_t n, int32_t m) {
  const __m256i vm = _mm256_set1_epi32(m);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), prelu16(x, vm));
  }
  // The channels' planes are rarely a multiple of sixteen: the rest goes
  // through a full vector in a scratch copy.
  if (i < n) {
    alignas(32) int16_t tail[16] = {};
    std::memcpy(tail, in + i, (n - i) * sizeof(int16_t));
    const __m256i x = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
    _mm256_store_si256(reinterpret_cast<__m256i*>(tail), prelu16(x, vm));
    std::memcpy(out + i, tail, (n - i) * sizeof(int16_t));
  }
}

}  // namespace

const DotKernelTable* avx2_dot_kernels() {
  static const DotKernelTable table = {dot8_s8_s8_avx2, dot8_s16_s8_avx2, dot8_s16_s16_avx2,
                                       dot_s8_s8_avx2,  dot_s16_s8_avx2,  dot_s16_s16_avx2};
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? &table : nullptr;
}

ConvGemmS16 avx2_conv_gemm() { return avx2_dot_kernels() ? conv_gemm_avx2 : nullptr; }

PReluS16 avx2_prelu_s16() { return avx2_dot_kernels() ? prelu_s16_avx2 : nullptr; }

ConvGemmS16 avx512_conv_gemm() {
  __builtin_cpu_init();
  const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
  return has && avx2_dot_kernels() ? conv_gemm_avx512 : nullptr;
}

}  // namespace fv

#else

namespace fv {
const DotKernelTable* avx2_dot_kernels() { return nullptr; }
ConvGemmS16 avx2_conv_gemm() { return nullptr; }
ConvGemmS16 avx512_conv_gemm() { return nullptr; }
PReluS16 avx2_prelu_s16() { return nullptr; }
}  // namespace fv

#endif
