// The typed kernels against a 64-bit model of their arithmetic, the
// eight-row forms against the one-row forms, and the float summation order.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "libfaceverify/engine/kernels.h"

namespace fv {
namespace {

// Going through unsigned types drops the high bits by defined arithmetic, whereas signed overflow
// would be undefined. 2^31 comes back as −2^31.
int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// The requantised dot product in 64-bit arithmetic masked to 32 bits.
template <typename A, typename B>
int model(const A* a, const B* b, int32_t n, int32_t mult, int32_t addend, int shift, int lo, int hi) {
  // Wrapping once after the loop gives the same result as wrapping at each addition, because both
  // are taken modulo 2^32. The product with mult plus the addend then wraps a second time, before
  // the shift and the clamp.
  int64_t acc = 0;
  for (int32_t i = 0; i < n; i++) acc += int64_t{a[i]} * b[i];
  int64_t r = low32(int64_t{low32(acc)} * mult + addend);
  r = r >= 0 ? r >> shift : -((-r + (int64_t{1} << shift) - 1) >> shift);  // floor division by 2^shift
  return static_cast<int>(r < lo ? lo : (r > hi ? hi : r));
}

// One combination of the dot table: row and vector types and the result range.
template <typename A, typename B>
struct Combo {
  using Eight = void (*)(A*, const A*, const B*, int32_t, int32_t, int32_t, int32_t);
  using One = int (*)(const A*, const B*, int32_t, int32_t, int32_t, int32_t);
  Eight eight;
  One one;
  // The limits are those of A, the row type, which is also the type the eight-row form writes.
  int lo, hi;
};

template <typename T>
std::vector<T> random_values(std::mt19937& rng, size_t n) {
  // The distribution works on int because the standard does not define it for 8-bit types; the
  // bounds are those of T, so the narrowing loses nothing and both extremes can occur.
  std::uniform_int_distribution<int> d(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  std::vector<T> v(n);
  for (T& x : v) x = static_cast<T>(d(rng));
  return v;
}

template <typename A, typename B>
void check_combo(const Combo<A, B>& k, std::mt19937& rng) {
  // Lengths on both sides of where the vector kernels take over (64).
  std::uniform_int_distribution<int32_t> n_of(0, 200), mult_of(-8, 8), shift_of(0, 31);
  std::uniform_int_distribution<int32_t> addend_of(INT32_MIN, INT32_MAX);
  for (int round = 0; round < 200; round++) {
    const int32_t n = n_of(rng), mult = mult_of(rng), shift = shift_of(rng);
    // Even rounds use addend 0 to test the plain product, and odd rounds draw from the whole int32
    // range so that the second wrap is reached too.
    const int32_t addend = round % 2 ? addend_of(rng) : 0;
    // The extra element keeps data() pointing at real storage when n is 0.
    const std::vector<A> rows = random_values<A>(rng, 8 * static_cast<size_t>(n) + 1);
    const std::vector<B> vec = random_values<B>(rng, static_cast<size_t>(n) + 1);
    A out[8];
    k.eight(out, rows.data(), vec.data(), n, mult, addend, shift);
    for (int r = 0; r < 8; r++) {
      const A* row = rows.data() + static_cast<size_t>(r) * static_cast<size_t>(n);
      const int one = k.one(row, vec.data(), n, mult, addend, shift);
      // The eight-row result is held against the one-row result and that against the model, so a
      // failure shows which of the two forms is off.
      ASSERT_EQ(one, out[r]) << "n " << n << " row " << r;
      ASSERT_EQ(model(row, vec.data(), n, mult, addend, shift, k.lo, k.hi), one) << "n " << n;
    }
  }
}

// The scalar kernels and the ones this processor runs, on the same data.
TEST(DotKernels, EightRowsEqualOneRowAndTheModel) {
  for (const DotKernelTable* t : {&scalar_dot_kernel_table(), &dot_kernel_table()}) {
    // The generator is seeded afresh for each table, which is what gives both of them the same
    // data.
    std::mt19937 rng(7);
    check_combo(Combo<int8_t, int8_t>{t->dot8_s8_s8, t->dot_s8_s8, -128, 127}, rng);
    check_combo(Combo<int16_t, int8_t>{t->dot8_s16_s8, t->dot_s16_s8, -32768, 32767}, rng);
    check_combo(Combo<int16_t, int16_t>{t->dot8_s16_s16, t->dot_s16_s16, -32768, 32767}, rng);
  }
}

// Pairs of −32768 × −32768 products sum to 2^31, which wraps inside a lane.
TEST(DotKernels, ExtremeProductsWrapAlikeInEveryForm) {
  // Each product is 2^30, so a sum wraps to 0 whenever n is a multiple of 4. Only 99 leaves
  // something: 3 · 2^30 wraps to −2^30, and shifted by 16 that is −16384.
  for (int32_t n : {16, 64, 80, 99}) {
    const std::vector<int16_t> rows(8 * static_cast<size_t>(n), -32768), vec(static_cast<size_t>(n), -32768);
    const int want = model(rows.data(), vec.data(), n, 1, 0, 16, -32768, 32767);
    for (const DotKernelTable* t : {&scalar_dot_kernel_table(), &dot_kernel_table()}) {
      int16_t out[8];
      t->dot8_s16_s16(out, rows.data(), vec.data(), n, 1, 0, 16);
      for (int16_t v : out) EXPECT_EQ(want, v) << n;
      EXPECT_EQ(want, t->dot_s16_s16(rows.data(), vec.data(), n, 1, 0, 16)) << n;
    }
  }
}

// The many-channel convolution kernel of each vector level against the
// one-row kernel, channel by channel and patch by patch: odd and even tap
// counts, pixel counts around the vector widths, channel counts around the
// blocks, and all-extreme values whose pair sums wrap.
TEST(ConvGemmKernel, EveryLevelEqualsTheOneRowKernel) {
  struct Shape {
    int32_t K, P, n_out;
    bool extreme;
  };
  // K is the tap count, P the number of patches and n_out the number of channels. The row with K 0
  // has no products at all, so its outputs come from the addends alone.
  const Shape shapes[] = {{1, 1, 1, false},   {2, 7, 3, false},   {27, 33, 9, false}, {16, 16, 8, false},
                          {15, 47, 13, false}, {64, 8, 4, false}, {9, 100, 17, false}, {0, 5, 2, false},
                          {20, 24, 5, true},  {3, 17, 12, true}};
  std::mt19937 rng(11);
  std::uniform_int_distribution<int32_t> mult_of(-8, 8), shift_of(0, 31), addend_of(-100000, 100000);
  // The scalar level is left out because it has no kernel of this kind. Where it is the best level
  // the loop body does not run, and the test ends in the skip below.
  for (int level = KERNELS_AVX2; level <= best_kernel_level(); level++) {
    set_kernel_level(static_cast<KernelLevel>(level));
    const ConvGemmS16 gemm = conv_gemm_s16_kernel();
    ASSERT_NE(nullptr, gemm);
    for (const Shape& s : shapes) {
      SCOPED_TRACE(::testing::Message() << "level " << level << " K " << s.K << " P " << s.P << " out " << s.n_out);
      const size_t K = static_cast<size_t>(s.K), P = static_cast<size_t>(s.P);
      std::vector<int16_t> patches = random_values<int16_t>(rng, K * P);
      std::vector<int16_t> w = random_values<int16_t>(rng, K * s.n_out);
      if (s.extreme) std::fill(patches.begin(), patches.end(), -32768), std::fill(w.begin(), w.end(), -32768);
      // Taps are taken two at a time and an odd count rounds up, so 27 taps make 14 pairs. The row
      // length is P rounded up to a multiple of 16: 33 patches take 48 columns.
      const int32_t pairs = (s.K + 1) / 2, ppad = (s.P + 15) / 16 * 16;
      std::vector<uint32_t> packed(static_cast<size_t>(pairs) * ppad, 0u);
      for (size_t p = 0; p < P; p++) {
        for (size_t k = 0; k < K; k++) {
          // Each word holds an even tap in its low half and the next odd tap in its high half,
          // with one row per pair and one column per patch. The cast to uint16_t stops the sign of
          // a negative even tap from spilling into the high half. For an odd K the last row keeps
          // zero high halves, which add nothing.
          packed[k / 2 * ppad + p] |= uint32_t{static_cast<uint16_t>(patches[p * K + k])} << (k % 2 ? 16 : 0);
        }
      }
      // Unlike the dot kernels, which take one addend per call, this kernel takes one for each
      // output channel.
      std::vector<int32_t> addends(static_cast<size_t>(s.n_out));
      for (int32_t& a : addends) a = addend_of(rng);
      // The extreme sums are multiples of 2^30, so mult 1 and shift 16 keep them inside the int16
      // range; a small shift would clamp them and hide a wrong wrap.
      const int32_t mult = s.extreme ? 1 : mult_of(rng), shift = s.extreme ? 16 : shift_of(rng);
      // A guard value past every channel's P outputs must survive.
      std::vector<int16_t> out(static_cast<size_t>(s.n_out) * (P + 1), 12345);
      // Channels are written P + 1 values apart, which leaves one guard after each of them.
      gemm(out.data(), P + 1, packed.data(), pairs, s.P, ppad, w.data(), s.K, s.n_out, mult, addends.data(), shift);
      for (int32_t o = 0; o < s.n_out; o++) {
        for (size_t p = 0; p < P; p++) {
          // The reference is called by name and is the scalar table's own entry, so the level set
          // above does not affect it. It reads the unpacked patches and so checks the packing as
          // well.
          const int want = dot_s16_s16(patches.data() + p * K, w.data() + o * K, s.K, mult, addends[o], shift);
          ASSERT_EQ(want, out[o * (P + 1) + p]) << "channel " << o << " patch " << p;
        }
        ASSERT_EQ(12345, out[o * (P + 1) + P]) << "channel " << o;
      }
    }
  }
  // The chosen level is shared state that outlasts the test, so the default choice is restored for
  // the tests that follow.
  use_scalar_kernels(false);
  if (best_kernel_level() == KERNELS_SCALAR) GTEST_SKIP() << "no vector kernels on this processor";
}

// The int16 rectifier of each level against the plain one, on lengths
// around the vector width and multipliers whose products wrap.
TEST(PReluKernel, EveryLevelEqualsThePlainOne) {
  std::mt19937 rng(13);
  const int32_t multipliers[] = {32, -10, 158, -128, 38400, INT32_MAX, INT32_MIN, 0};
  // This loop starts at the scalar level, since a rectifier exists there too.
  for (int level = KERNELS_SCALAR; level <= best_kernel_level(); level++) {
    set_kernel_level(static_cast<KernelLevel>(level));
    const PReluS16 rectify = prelu_s16_kernel();
    for (size_t n : {size_t{0}, size_t{5}, size_t{16}, size_t{37}}) {
      std::vector<int16_t> in = random_values<int16_t>(rng, n);
      // Both ends of the int16 range and the negative value closest to zero are planted, as random
      // data would seldom contain them.
      if (n > 2) in[0] = -32768, in[1] = 32767, in[2] = -1;
      for (int32_t m : multipliers) {
        // The copy is made anew for each multiplier because the in-place call overwrites it.
        std::vector<int16_t> want(n), got(n), same = in;
        prelu_s16(in.data(), want.data(), n, m);
        rectify(in.data(), got.data(), n, m);
        // Source and destination may be the same buffer, so a kernel must not write a value before
        // it has read it.
        rectify(same.data(), same.data(), n, m);
        ASSERT_EQ(want, got) << "level " << level << " n " << n << " m " << m;
        ASSERT_EQ(want, same) << "in place, level " << level << " n " << n << " m " << m;
      }
    }
  }
  use_scalar_kernels(false);
}

TEST(ConvGemmKernel, ScalarLevelHasNone) {
  set_kernel_level(KERNELS_SCALAR);
  // A null pointer is the normal answer at this level, so a caller has to test for it before use.
  EXPECT_EQ(nullptr, conv_gemm_s16_kernel());
  EXPECT_EQ(&scalar_dot_kernel_table(), &dot_kernel_table());
  use_scalar_kernels(false);
}

struct RequantCase {
  const char* what;
  std::vector<int16_t> a, b;
  int32_t mult, addend, shift;
  int s16, s8;  // dot_s16_s16 and dot_s8_s8 of the values narrowed to int8
};

// In the first two rows 3 · 32767² = 3221028867 wraps to −1073938429, and five times that wraps to
// −1074724849. Unshifted it clamps to −32768; shifted by 20 it is about −1024.95, floored to
// −1025.
const RequantCase kRequantCases[] = {
    {"three products of 32767 × 32767 wrap, then × 5", {32767, 32767, 32767}, {32767, 32767, 32767}, 5, 0, 0,
     -32768, 127},
    {"the wrapped value shifted", {32767, 32767, 32767}, {32767, 32767, 32767}, 5, 0, 20, -1025, 0},
    {"clamped above", {127, 127}, {127, 127}, 2, 0, 0, 32767, 127},
    {"clamped below", {-128, -128}, {127, 127}, 200, 0, 2, -32768, -128},
    {"the addend is added before the shift", {3}, {4}, 2, 8, 3, 4, 4},
    {"the shift rounds toward minus infinity", {-3}, {1}, 1, 0, 1, -2, -2},
    {"n = 0 gives clamp(addend >> shift)", {}, {}, 7, -1000, 2, -250, -128},
    {"n = 0 and a large addend", {}, {}, 1, 1 << 30, 0, 32767, 127},
};

TEST(DotKernels, RequantisationTable) {
  for (const RequantCase& k : kRequantCases) {
    SCOPED_TRACE(k.what);
    const int32_t n = static_cast<int32_t>(k.a.size());
    EXPECT_EQ(k.s16, dot_s16_s16(k.a.data(), k.b.data(), n, k.mult, k.addend, k.shift));
    std::vector<int16_t> rows16;
    // All eight rows are copies of a, so each output must equal the single expected value.
    for (int r = 0; r < 8; r++) rows16.insert(rows16.end(), k.a.begin(), k.a.end());
    int16_t out16[8];
    dot8_s16_s16(out16, rows16.data(), k.b.data(), n, k.mult, k.addend, k.shift);
    for (int16_t v : out16) EXPECT_EQ(k.s16, v);
    // The expected column is itself checked against the model, so a mistyped number in the table
    // shows up here.
    EXPECT_EQ(model(k.a.data(), k.b.data(), n, k.mult, k.addend, k.shift, -32768, 32767), k.s16);

    std::vector<int8_t> a8, b8, rows8;
    // Values are clamped on narrowing; a bare cast would turn 32767 into −1.
    for (int16_t v : k.a) a8.push_back(static_cast<int8_t>(v < -128 ? -128 : (v > 127 ? 127 : v)));
    for (int16_t v : k.b) b8.push_back(static_cast<int8_t>(v < -128 ? -128 : (v > 127 ? 127 : v)));
    for (int r = 0; r < 8; r++) rows8.insert(rows8.end(), a8.begin(), a8.end());
    const int s8 = dot_s8_s8(a8.data(), b8.data(), n, k.mult, k.addend, k.shift);
    EXPECT_EQ(model(a8.data(), b8.data(), n, k.mult, k.addend, k.shift, -128, 127), s8);
    int8_t out8[8];
    dot8_s8_s8(out8, rows8.data(), b8.data(), n, k.mult, k.addend, k.shift);
    for (int8_t v : out8) EXPECT_EQ(s8, v);
  }
}

// n values on the heap with nothing after them, so that a read past the n-th
// is caught by AddressSanitizer.
template <typename T>
std::unique_ptr<T[]> exact(const std::vector<T>& v) {
  // A vector grown by push_back can own spare capacity that would hide an overrun; this array ends
  // exactly at the last value.
  std::unique_ptr<T[]> p(new T[v.size()]);
  std::memcpy(p.get(), v.data(), v.size() * sizeof(T));
  return p;
}

TEST(PoolKernels, MaximaReadExactlyNValues) {
  int16_t o16;
  // The temporary array lives until the end of the full expression, so the pointer is valid during
  // the call and not after it. All the values are negative, which would expose a maximum that
  // starts from 0.
  max_s16(&o16, exact<int16_t>({-7, -3, -120}).get(), 3);
  EXPECT_EQ(-3, o16);
  for (int32_t n = 1; n < 17; n++) {
    std::vector<int8_t> v8(static_cast<size_t>(n));
    std::vector<int16_t> v16(static_cast<size_t>(n));
    std::vector<float> vf(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; i++) {
      v8[static_cast<size_t>(i)] = static_cast<int8_t>(-100 + (i * 37) % 50);
      v16[static_cast<size_t>(i)] = static_cast<int16_t>(-30000 + (i * 37) % 50);
      vf[static_cast<size_t>(i)] = -1.0f - static_cast<float>((i * 37) % 50);
    }
    // The filler stays at or below −51, −29951 and −1, so the planted value is the sole maximum.
    // Its position moves from 0 at n = 1 to 8 at n = 16.
    const size_t top = static_cast<size_t>(n) / 2;  // the largest lies anywhere
    v8[top] = -1;
    v16[top] = -2;
    vf[top] = -0.5f;
    int8_t o8;
    float of;
    max_s8(&o8, exact(v8).get(), n);
    max_s16(&o16, exact(v16).get(), n);
    max_f32(&of, exact(vf).get(), n);
    EXPECT_EQ(-1, o8) << n;
    EXPECT_EQ(-2, o16) << n;
    EXPECT_EQ(-0.5f, of) << n;
  }
}

TEST(PoolKernels, IntegerAveragesAddHalfTheCount) {
  struct Case {
    std::vector<int16_t> v;
    int avg;
  };
  // The result is (sum + n / 2) / n with division toward zero: (−5 + 2) / 4 gives 0 where rounding
  // down would give −1. The last case sums to 65534, which needs an accumulator wider than 16
  // bits.
  const Case cases[] = {{{1, 2}, 2}, {{-1, -2}, -1}, {{-5, 0, 0, 0}, 0}, {{7}, 7}, {{32767, 32767}, 32767}};
  for (const Case& c : cases) {
    int16_t o16;
    avg_s16(&o16, exact(c.v).get(), static_cast<int32_t>(c.v.size()));
    EXPECT_EQ(c.avg, o16);
    std::vector<int8_t> v8;
    for (int16_t x : c.v) v8.push_back(static_cast<int8_t>(x > 127 ? 127 : x));
    int8_t o8;
    avg_s8(&o8, exact(v8).get(), static_cast<int32_t>(v8.size()));
    EXPECT_EQ(c.avg > 127 ? 127 : c.avg, o8);
  }
}

TEST(FloatKernels, FixedSummationOrder) {
  // Values where the order of the sums decides the result.
  const float a[5] = {1e8f, 1.0f, -1e8f, 1.0f, 3.0f};
  const float b[5] = {1.0f, 1.0f, 1.0f, 1.0f, 0.5f};
  // Near 1e8 neighbouring floats are 8 apart, so 1e8 + 1 is 1e8 again. Pairing s0 with s2 cancels
  // the large terms first and keeps both ones: 0 + 2 + 1.5 = 3.5. The plain order loses a one and
  // ends at 2.5.
  const float s0 = a[0] * b[0], s1 = a[1] * b[1], s2 = a[2] * b[2], s3 = a[3] * b[3];
  const float expected = ((s0 + s2) + (s1 + s3)) + a[4] * b[4];
  EXPECT_EQ(3.5f, expected);
  EXPECT_NE(expected, (((s0 + s1) + s2) + s3) + a[4] * b[4]);  // the plain order differs
  EXPECT_EQ(expected, dot_f32(a, b, 5));
  float out[4];
  float rows[20];
  for (int k = 0; k < 4; k++) std::memcpy(rows + 5 * k, a, sizeof a);
  dot4_f32(out, rows, b, 5);
  for (float v : out) EXPECT_EQ(expected, v);

  float avg;
  avg_f32(&avg, a, 5);
  // The average sums in the same order, (0 + 2 + 3) / 5 = 1.
  EXPECT_EQ((((a[0] + a[2]) + (a[1] + a[3])) + a[4]) / 5.0f, avg);
  EXPECT_EQ(1.0f, avg);
  EXPECT_EQ(0.0f, dot_f32(a, b, 0));
  // With fewer than four values the products are simply added in turn, and with none the result is
  // 0.
  EXPECT_EQ(a[0] * b[0] + a[1] * b[1], dot_f32(a, b, 2));
}

TEST(KernelTables, EntriesInTheirPositions) {
  const PoolKernel* t = pool_kernel_table();
  EXPECT_EQ(nullptr, t[2]);
  EXPECT_EQ(nullptr, t[6]);
  const int16_t in[3] = {4, 9, -2};
  int16_t out = 0;
  // The first index argument selects maximum (0) or average (1), the second the element type: 1
  // for int8, 2 for int16, 4 for float. One call form serves all of them, so the buffers must
  // match the type asked for.
  t[pool_kernel_index(0, 2)](&out, in, 3);
  EXPECT_EQ(9, out);
  t[pool_kernel_index(1, 2)](&out, in, 3);
  EXPECT_EQ(4, out);  // (11 + 1) / 3
  const float fin[2] = {1.0f, 2.0f};
  float fout = 0.0f;
  t[pool_kernel_index(1, 4)](&fout, fin, 2);
  EXPECT_EQ(1.5f, fout);
  const int8_t bin[2] = {-5, 3};
  int8_t bout = 0;
  t[pool_kernel_index(0, 1)](&bout, bin, 2);
  EXPECT_EQ(3, bout);
  // Equal addresses show that the scalar table holds the named functions themselves, which lets
  // other tests call those directly as the reference.
  EXPECT_EQ(&dot_s16_s16, scalar_dot_kernel_table().dot_s16_s16);
  EXPECT_EQ(&dot8_s8_s8, scalar_dot_kernel_table().dot8_s8_s8);
  use_scalar_kernels(true);
  EXPECT_EQ(&scalar_dot_kernel_table(), &dot_kernel_table());
  use_scalar_kernels(false);
}

}  // namespace
}  // namespace fv
