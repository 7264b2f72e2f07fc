// The engine's inner loops, written once per element-type combination: dot
// products with fixed-point requantisation for the weighted layers, float dot
// products in a fixed summation order, and whole-plane maximum and average.
// The weighted layers and whole-plane pooling reach them through two tables.
//
// Integer kernels: acc = Σ a[i]·b[i] wrapping in 32 bits (n ≤ 0 gives 0),
// r = (acc × mult + addend) >> shift (wrapping, arithmetic shift), clamped to
// the result type. shift must lie in 0..31. They do no rounding of their own.
//
// Float sums: four partial sums over the first 4·⌊n/4⌋ terms (term i to sum
// i mod 4), combined as (s0 + s2) + (s1 + s3), then the remaining terms in
// order; every product and sum rounded on its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fv {

// Eight rows of n elements lying n apart, each against one vector; writes
// out[0..7].
void dot8_s8_s8(int8_t* out, const int8_t* rows, const int8_t* vec, int32_t n, int32_t mult,
                int32_t addend, int32_t shift);
void dot8_s16_s8(int16_t* out, const int16_t* rows, const int8_t* vec, int32_t n, int32_t mult,
                 int32_t addend, int32_t shift);
void dot8_s16_s16(int16_t* out, const int16_t* rows, const int16_t* vec, int32_t n, int32_t mult,
                  int32_t addend, int32_t shift);
// One row: the requantised value, already within the result type's range.
int dot_s8_s8(const int8_t* a, const int8_t* b, int32_t n, int32_t mult, int32_t addend, int32_t shift);
int dot_s16_s8(const int16_t* a, const int8_t* b, int32_t n, int32_t mult, int32_t addend, int32_t shift);
int dot_s16_s16(const int16_t* a, const int16_t* b, int32_t n, int32_t mult, int32_t addend, int32_t shift);

float dot_f32(const float* a, const float* b, int32_t n);
// out[k] = dot_f32(rows + k·n, vec, n) for k = 0..3.
void dot4_f32(float* out, const float* rows, const float* vec, int32_t n);

// n ≥ 1. Maxima compare signed values; integer averages are
// (sum + (n >> 1)) / n truncated toward zero, the float average sum / n.
void max_s8(int8_t* out, const int8_t* in, int32_t n);
void max_s16(int16_t* out, const int16_t* in, int32_t n);
void max_f32(float* out, const float* in, int32_t n);
void avg_s8(int8_t* out, const int8_t* in, int32_t n);
void avg_s16(int16_t* out, const int16_t* in, int32_t n);
void avg_f32(float* out, const float* in, int32_t n);

// Reductions no layer calls: plain sums (integer ones wrap in 32 bits) and
// dot products whose terms are a[i]·b[i] + c[i].
float sum_f32(const float* in, int32_t n);
int32_t sum_s16(const int16_t* in, int32_t n);
int32_t sum_s8(const int8_t* in, int32_t n);
float dot_add_f32(const float* a, const float* b, const float* c, int32_t n);
void dot4_add_f32(float* out, const float* rows, const float* vec, const float* c, int32_t n);

// The integer dot kernels in table order.
using Dot8S8S8 = void (*)(int8_t*, const int8_t*, const int8_t*, int32_t, int32_t, int32_t, int32_t);
using Dot8S16S8 = void (*)(int16_t*, const int16_t*, const int8_t*, int32_t, int32_t, int32_t, int32_t);
using Dot8S16S16 = void (*)(int16_t*, const int16_t*, const int16_t*, int32_t, int32_t, int32_t, int32_t);
using DotS8S8 = int (*)(const int8_t*, const int8_t*, int32_t, int32_t, int32_t, int32_t);
using DotS16S8 = int (*)(const int16_t*, const int8_t*, int32_t, int32_t, int32_t, int32_t);
using DotS16S16 = int (*)(const int16_t*, const int16_t*, int32_t, int32_t, int32_t, int32_t);

struct DotKernelTable {
  Dot8S8S8 dot8_s8_s8;
  Dot8S16S8 dot8_s16_s8;
  Dot8S16S16 dot8_s16_s16;
  DotS8S8 dot_s8_s8;
  DotS16S8 dot_s16_s8;
  DotS16S16 dot_s16_s16;
};

// A whole-plane reduction: out and in point to elements of one type.
using PoolKernel = void (*)(void* out, const void* in, int32_t n);
constexpr int kPoolKernels = 8;

// Position of a pooling kind (0 maximum, 1 average) and element size.
constexpr int pool_kernel_index(int kind, int elem_size) { return kind * 4 + (elem_size - 1); }

// Many output channels of an int16 × int16 convolution in one call, each
// input load feeding several channels. Patches come packed in pairs of taps:
// `pairs` rows of ppad 32-bit words, word p of row j holding tap 2j of patch
// p in its low half and tap 2j + 1 in its high half (0 past the last tap);
// ppad is a multiple of 16 and the words from P on are 0. Writes out[o·
// out_stride + p] for o < n_out, p < P: the requantised Σ patch·w[o·K + k]
// with the channel's addends[o], exactly as dot_s16_s16 gives it.
using ConvGemmS16 = void (*)(int16_t* out, size_t out_stride, const uint32_t* packed, int32_t pairs, int32_t P,
                             int32_t ppad, const int16_t* w, int32_t K, int32_t n_out, int32_t mult,
                             const int32_t* addends, int32_t shift);

// The int16 rectifier of one channel with its Q7 slope m: out[i] = in[i] for
// in[i] ≥ 0, else the low 16 bits of (in[i]·m + 64) >> 7, all in wrapping
// 32-bit arithmetic. in and out may be the same array.
using PReluS16 = void (*)(const int16_t* in, int16_t* out, size_t n, int32_t m);
void prelu_s16(const int16_t* in, int16_t* out, size_t n, int32_t m);

// Vector instruction levels; each level's kernels give the scalar bits.
enum KernelLevel { KERNELS_SCALAR = 0, KERNELS_AVX2 = 1, KERNELS_AVX512 = 2 };

// The fastest kernels this processor runs (all give the same bits), or the
// scalar ones after use_scalar_kernels(true).
const DotKernelTable& dot_kernel_table();
// The many-channel convolution kernel of the chosen level, or null when the
// scalar kernels are in use (convolutions then take the eight-row kernels).
ConvGemmS16 conv_gemm_s16_kernel();
// The rectifier of the chosen level.
PReluS16 prelu_s16_kernel();
// The plain C++ kernels that define every result.
const DotKernelTable& scalar_dot_kernel_table();
// Makes dot_kernel_table() answer the scalar kernels; for tests and benchmarks.
void use_scalar_kernels(bool scalar);
// The highest level this processor runs, and a cap on the level in use (the
// default is the highest); for tests and benchmarks that compare levels.
KernelLevel best_kernel_level();
void set_kernel_level(KernelLevel level);
// Eight entries; positions 2 and 6 (no 3-byte type) are null.
const PoolKernel* pool_kernel_table();

}  // namespace fv
