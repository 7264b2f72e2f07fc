/*
 * Computes the reference results of the inner loops in plain C++ and picks, at run time, between
 * these and the vector forms. The integer dot products run an accumulate step and then one shared
 * requantising step, whether for one row or eight. Float sums, products and averages all go
 * through one routine, so they share a single rounding order. The selectors lower the processor's
 * best level to a process-wide cap on each call, so a cap must be set before a kernel pointer is
 * fetched to affect it.
 */
#include "libfaceverify/engine/kernels.h"

#include <atomic>
#include <cassert>
#include <limits>

#include "libfaceverify/engine/arith.h"
#include "libfaceverify/engine/kernels_x86.h"

namespace fv {

namespace {

// Σ a[i]·b[i], wrapping in 32 bits; each product of two sign-extended values
// fits an int32 (at most 2^30).
template <typename A, typename B>
int32_t dot_acc(const A* a, const B* b, int32_t n) {
  // Unsigned because a signed sum that overflowed would be undefined; the unsigned one wraps,
  // which lets vector lanes add the products in another order and still agree.
  uint32_t acc = 0;
  for (int32_t i = 0; i < n; i++) acc += static_cast<uint32_t>(int32_t{a[i]} * int32_t{b[i]});
  return static_cast<int32_t>(acc);
}

// With mult 3, addend 64 and shift 7, acc 1000 gives 3064 >> 7 = 23, while acc 10000 gives 30064
// >> 7 = 234, which an int8 result clamps to 127.
template <typename R>
int requantise(int32_t acc, int32_t mult, int32_t addend, int32_t shift) {
  assert(shift >= 0 && shift <= 31);
  const int32_t r = asr(wrap_add(wrap_mul(acc, mult), addend), shift);
  return saturate(r, std::numeric_limits<R>::min(), std::numeric_limits<R>::max());
}

template <typename R, typename A, typename B>
int dot_one(const A* a, const B* b, int32_t n, int32_t mult, int32_t addend, int32_t shift) {
  return requantise<R>(dot_acc(a, b, n), mult, addend, shift);
}

template <typename R, typename A, typename B>
void dot_eight(R* out, const A* rows, const B* vec, int32_t n, int32_t mult, int32_t addend, int32_t shift) {
  // A negative n converted directly would become a huge offset; with stride 0 every row sums to 0
  // and yields just the shifted, clamped addend.
  const size_t stride = n > 0 ? static_cast<size_t>(n) : 0;
  for (int k = 0; k < 8; k++) {
    out[k] = static_cast<R>(dot_one<R>(rows + stride * static_cast<size_t>(k), vec, n, mult, addend, shift));
  }
}

// The fixed float order over terms term(i), i = 0..n−1.
template <typename Term>
float ordered_sum(int32_t n, Term term) {
  float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  // For n = 10 the body is 8: terms 8 and 9 skip the partial sums and are added to the combined
  // total.
  const int32_t body = n > 0 ? n / 4 * 4 : 0;
  for (int32_t i = 0; i < body; i++) s[i % 4] = s[i % 4] + term(i);
  // Float addition is not associative, so regrouping these additions can change the last bits of
  // the result.
  float sum = (s[0] + s[2]) + (s[1] + s[3]);
  for (int32_t i = body; i < n; i++) sum = sum + term(i);
  return sum;
}

// Seeding from the first element keeps all-negative input right but needs n of at least 1. For
// floats, a NaN in first place stays the result, while a later NaN fails the comparison and is
// skipped.
template <typename T>
void max_of(T* out, const T* in, int32_t n) {
  assert(n >= 1);
  T m = in[0];
  for (int32_t i = 1; i < n; i++) {
    if (in[i] > m) m = in[i];
  }
  out[0] = m;
}

template <typename T>
int32_t int_sum(const T* in, int32_t n) {
  uint32_t s = 0;
  for (int32_t i = 0; i < n; i++) s += static_cast<uint32_t>(int32_t{in[i]});
  return static_cast<int32_t>(s);
}

template <typename T>
void int_avg(T* out, const T* in, int32_t n) {
  assert(n >= 1);
  int32_t avg = 0;
  // With n = 4, a sum of 7 gives 9 / 4 = 2, but a sum of -7 gives -5 / 4 = -1, so rounding is not
  // symmetric about zero.
  checked_div(wrap_add(int_sum(in, n), n >> 1), n, &avg);
  out[0] = static_cast<T>(avg);
}

// Gives typed reductions the one untyped signature a table needs. Wrapping them avoids calling a
// function through a pointer of the wrong type, which is undefined.
template <typename T, void (*F)(T*, const T*, int32_t)>
void pool_entry(void* out, const void* in, int32_t n) {
  F(static_cast<T*>(out), static_cast<const T*>(in), n);
}

}  // namespace

void dot8_s8_s8(int8_t* out, const int8_t* rows, const int8_t* vec, int32_t n, int32_t mult, int32_t addend,
                int32_t shift) {
  dot_eight(out, rows, vec, n, mult, addend, shift);
}
void dot8_s16_s8(int16_t* out, const int16_t* rows, const int8_t* vec, int32_t n, int32_t mult,
                 int32_t addend, int32_t shift) {
  dot_eight(out, rows, vec, n, mult, addend, shift);
}
void dot8_s16_s16(int16_t* out, const int16_t* rows, const int16_t* vec, int32_t n, int32_t mult,
                  int32_t addend, int32_t shift) {
  dot_eight(out, rows, vec, n, mult, addend, shift);
}

int dot_s8_s8(const int8_t* a, const int8_t* b, int32_t n, int32_t mult, int32_t addend, int32_t shift) {
  return dot_one<int8_t>(a, b, n, mult, addend, shift);
}
int dot_s16_s8(const int16_t* a, const int8_t* b, int32_t n, int32_t mult, int32_t addend, int32_t shift) {
  return dot_one<int16_t>(a, b, n, mult, addend, shift);
}
int dot_s16_s16(const int16_t* a, const int16_t* b, int32_t n, int32_t mult, int32_t addend, int32_t shift) {
  return dot_one<int16_t>(a, b, n, mult, addend, shift);
}

float dot_f32(const float* a, const float* b, int32_t n) {
  return ordered_sum(n, [=](int32_t i) { return a[i] * b[i]; });
}

void dot4_f32(float* out, const float* rows, const float* vec, int32_t n) {
  const size_t stride = n > 0 ? static_cast<size_t>(n) : 0;
  for (int k = 0; k < 4; k++) out[k] = dot_f32(rows + stride * static_cast<size_t>(k), vec, n);
}

void max_s8(int8_t* out, const int8_t* in, int32_t n) { max_of(out, in, n); }
void max_s16(int16_t* out, const int16_t* in, int32_t n) { max_of(out, in, n); }
void max_f32(float* out, const float* in, int32_t n) { max_of(out, in, n); }
void avg_s8(int8_t* out, const int8_t* in, int32_t n) { int_avg(out, in, n); }
void avg_s16(int16_t* out, const int16_t* in, int32_t n) { int_avg(out, in, n); }

void avg_f32(float* out, const float* in, int32_t n) {
  assert(n >= 1);
  out[0] = sum_f32(in, n) / static_cast<float>(n);
}

float sum_f32(const float* in, int32_t n) {
  return ordered_sum(n, [=](int32_t i) { return in[i]; });
}
int32_t sum_s16(const int16_t* in, int32_t n) { return int_sum(in, n); }
int32_t sum_s8(const int8_t* in, int32_t n) { return int_sum(in, n); }

// Each c[i] joins its product before entering a partial sum, so the result can differ in its last
// bits from dot_f32 plus sum_f32.
float dot_add_f32(const float* a, const float* b, const float* c, int32_t n) {
  return ordered_sum(n, [=](int32_t i) { return a[i] * b[i] + c[i]; });
}

void dot4_add_f32(float* out, const float* rows, const float* vec, const float* c, int32_t n) {
  const size_t stride = n > 0 ? static_cast<size_t>(n) : 0;
  for (int k = 0; k < 4; k++) out[k] = dot_add_f32(rows + stride * static_cast<size_t>(k), vec, c, n);
}

namespace {

// Starts at the highest level, so it limits nothing until set. Relaxed order suffices because no
// other data is published through it.
std::atomic<int> level_cap{KERNELS_AVX512};

// The lower of cap and best: a cap of AVX-512 on an AVX2 processor still gives AVX2. A level is
// thus never chosen without its kernels, which lets the selectors use the vector table without a
// null check.
KernelLevel level_in_use() {
  const KernelLevel best = best_kernel_level();
  const int cap = level_cap.load(std::memory_order_relaxed);
  return cap < best ? static_cast<KernelLevel>(cap) : best;
}

}  // namespace

const DotKernelTable& scalar_dot_kernel_table() {
  static const DotKernelTable table = {dot8_s8_s8, dot8_s16_s8, dot8_s16_s16,
                                       dot_s8_s8,  dot_s16_s8,  dot_s16_s16};
  return table;
}

KernelLevel best_kernel_level() {
  // Probed once, on first use. The AVX-512 kernel is only offered where the AVX2 ones are too, so
  // the levels nest and a >= test on them is valid.
  static const KernelLevel best = avx512_conv_gemm()   ? KERNELS_AVX512
                                  : avx2_dot_kernels() ? KERNELS_AVX2
                                                       : KERNELS_SCALAR;
  return best;
}

const DotKernelTable& dot_kernel_table() {
  // The 512-bit level adds only the convolution kernel: the dot kernels'
  // rows are too short for wider lanes to pay.
  if (level_in_use() >= KERNELS_AVX2) return *avx2_dot_kernels();
  return scalar_dot_kernel_table();
}

ConvGemmS16 conv_gemm_s16_kernel() {
  switch (level_in_use()) {
    case KERNELS_AVX512: return avx512_conv_gemm();
    case KERNELS_AVX2: return avx2_conv_gemm();
    default: return nullptr;
  }
}

// For x = -100 and m = 32, (-3200 + 64) >> 7 = -25, rounding down from -24.5. The narrowing keeps
// low bits instead of clamping: x = -30000 with m = 256 gives -60000, stored as 5536.
void prelu_s16(const int16_t* in, int16_t* out, size_t n, int32_t m) {
  for (size_t i = 0; i < n; i++) {
    const int32_t x = in[i];
    out[i] = x >= 0 ? in[i] : static_cast<int16_t>(asr(wrap_add(wrap_mul(x, m), 64), 7));
  }
}

PReluS16 prelu_s16_kernel() { return level_in_use() >= KERNELS_AVX2 ? avx2_prelu_s16() : prelu_s16; }

// Passing false lifts the cap entirely; it does not restore a lower level set earlier.
void use_scalar_kernels(bool scalar) { set_kernel_level(scalar ? KERNELS_SCALAR : KERNELS_AVX512); }

void set_kernel_level(KernelLevel level) { level_cap.store(level, std::memory_order_relaxed); }

const PoolKernel* pool_kernel_table() {
  // The order must match pool_kernel_index: int16 maximum is 0 * 4 + 1 = 1, float average 1 * 4 +
  // 3 = 7. Four-byte elements are always treated as float.
  static const PoolKernel table[kPoolKernels] = {
      pool_entry<int8_t, max_s8>, pool_entry<int16_t, max_s16>, nullptr, pool_entry<float, max_f32>,
      pool_entry<int8_t, avg_s8>, pool_entry<int16_t, avg_s16>, nullptr, pool_entry<float, avg_f32>,
  };
  return table;
}

}  // namespace fv
