// Biquad cascade, FIR and decimating FIR in both forms against direct int64
// references over two calls in a row, for every length from 1 to 67.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "smart_amp/include/smart_amp.h"

namespace {

using Vec = std::vector<int32_t>;

// Keeps the low 32 bits without saturating, so 2^31 turns into -2^31. The filters are expected to
// wrap in the same way.
int32_t lo32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
// Signed overflow is undefined in C++, so the sum is formed in unsigned arithmetic, where it wraps
// modulo 2^64.
int64_t wrap_add(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }

// The arithmetic shift keeps the sign, so the values span -2^(bits-1) to 2^(bits-1) - 1; 24 bits
// give about +-2^23. The width must be from 1 to 32, because a shift by 32 is undefined.
Vec random_vec(size_t n, std::mt19937& rng, int bits) {
  Vec v(n);
  for (auto& e : v) e = static_cast<int32_t>(rng()) >> (32 - bits);
  return v;
}

// The whole signal through the cascade from a zero state.
Vec biquad_reference(const Vec& x, const Vec& c, int sections) {
  Vec y = x;
  for (int s = 0; s < sections; ++s) {
    // The section overwrites y as it goes, so its input, the output of the section before, has to
    // be copied first.
    Vec in = y;
    for (size_t i = 0; i < in.size(); ++i) {
      // Samples before the start count as zero, which stands for a zeroed state. The index is
      // signed so that k - 2 can go negative.
      auto at = [](const Vec& v, long k) { return k >= 0 ? int64_t{v[k]} : 0; };
      long k = static_cast<long>(i);
      // Five coefficients per section apply to y[k-2], y[k-1], x[k-2], x[k-1] and x[k], in that
      // order. The feedback terms are added, so their signs must already be in the coefficients.
      int64_t acc = c[5 * s] * at(y, k - 2);
      acc = wrap_add(acc, c[5 * s + 1] * at(y, k - 1));
      acc = wrap_add(acc, c[5 * s + 2] * at(in, k - 2));
      acc = wrap_add(acc, c[5 * s + 3] * at(in, k - 1));
      acc = wrap_add(acc, int64_t{c[5 * s + 4]} * in[i]);
      y[i] = lo32(acc >> 22);
    }
  }
  return y;
}

// c[taps - 1] multiplies the newest sample.
Vec fir_reference(const Vec& x, const Vec& c) {
  int taps = static_cast<int>(c.size());
  Vec y(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    int64_t acc = 0;
    for (int j = 0; j < taps; ++j) {
      // With 3 taps and i = 1, j = 0 points at sample -1 and is skipped, while j = 1 and 2 take
      // samples 0 and 1.
      long k = static_cast<long>(i) - (taps - 1) + j;
      if (k >= 0) acc = wrap_add(acc, int64_t{c[j]} * x[k]);
    }
    y[i] = lo32(acc >> 22);
  }
  return y;
}

// Output o takes c[taps - 1] times sample 4o of its block.
Vec decim_reference(const Vec& x, const Vec& c, bool limit) {
  int taps = static_cast<int>(c.size());
  Vec y(x.size() / 4);
  for (size_t o = 0; o < y.size(); ++o) {
    int64_t acc = 0;
    for (int j = 0; j < taps; ++j) {
      // With 3 taps, output 1 uses samples 2, 3 and 4, so the three samples after 4 first matter
      // to output 2.
      long k = 4 * static_cast<long>(o) - (taps - 1) + j;
      if (k >= 0) acc = wrap_add(acc, int64_t{c[j]} * x[k]);
    }
    int64_t v = lo32(acc >> 22);
    // The limit acts on the value already cut to 32 bits, and its range is uneven: -2^26 to 2^26 -
    // 1.
    if (limit) v = std::min<int64_t>(std::max<int64_t>(v, -(1 << 26)), (1 << 26) - 1);
    y[o] = static_cast<int32_t>(v);
  }
  return y;
}

TEST(SmartAmpFiltersTest, BiquadCascadeMatchesTheReference) {
  std::mt19937 rng(5);
  for (int n = 1; n <= 67; ++n) {
    int sections = 1 + (n - 1) % 10;
    // Coefficients reach a magnitude of 2.0 on the scale where 1 << 22 is 1.0, so the feedback can
    // grow until outputs wrap. Exact equality then also tests the wrapping.
    Vec c = random_vec(5 * sections, rng, 24), x = random_vec(2 * n, rng, 28);
    Vec expected = biquad_reference(x, c, sections);
    for (bool arm : {true, false}) {
      Vec state(4 * sections), y(2 * n);
      // Two calls of n samples must equal one reference run over 2n, which holds only if the state
      // carries the history across the boundary.
      for (int call = 0; call < 2; ++call) {
        // The two forms take state and coefficients in opposite order. Both are plain int32_t
        // pointers here, so a swap would still compile.
        if (arm) ARM_biquad_vec_64_ISC_asm(&x[call * n], &y[call * n], state.data(), c.data(), n, sections, 22);
        else biquad_vec_64_ISC_C(&x[call * n], &y[call * n], c.data(), state.data(), n, sections, 22);
      }
      ASSERT_EQ(y, expected) << (arm ? "ARM" : "portable") << " n = " << n << " sections = " << sections;
    }
  }
}

TEST(SmartAmpFiltersTest, PassThroughBiquadCopiesItsInput) {
  // The last coefficient is 1 << 22, so multiplying and shifting by 22 gives back each sample
  // exactly. INT32_MIN and INT32_MAX show that the ARM form does not limit.
  const int32_t c[5] = {0, 0, 0, 0, 0x400000};
  Vec x = {1, -2, 1 << 28, -(1 << 30), 7, INT32_MIN, INT32_MAX}, y(x.size());
  int32_t state[4] = {};
  ARM_biquad_vec_64_ISC_asm(x.data(), y.data(), state, c, static_cast<int>(x.size()), 1, 22);
  EXPECT_EQ(y, x);
}

TEST(SmartAmpFiltersTest, FirMatchesTheReference) {
  std::mt19937 rng(9);
  for (int n = 1; n <= 67; ++n) {
    for (int taps : {1, 2, 3, (n % 64) + 1, 64}) {
      Vec c = random_vec(taps, rng, 24), x = random_vec(2 * n, rng, 28);
      Vec expected = fir_reference(x, c);
      for (bool arm : {true, false}) {
        // The history needs taps - 1 samples; the added word keeps the buffer from being empty
        // with a single tap.
        Vec state(taps - 1 + 1), y(2 * n);
        for (int call = 0; call < 2; ++call) {
          if (arm) ARM_fir_vec_ISC_asm(&x[call * n], &y[call * n], state.data(), c.data(), n, taps, 22);
          else fir_vec_ISC_C(&x[call * n], &y[call * n], c.data(), state.data(), n, taps, 22);
        }
        ASSERT_EQ(y, expected) << (arm ? "ARM" : "portable") << " n = " << n << " taps = " << taps;
      }
    }
  }
}

TEST(SmartAmpFiltersTest, DecimatingFirMatchesTheReference) {
  std::mt19937 rng(13);
  for (int taps = 1; taps <= 67; ++taps) {
    // The loop goes past the 64-tap maximum, so its last three rounds repeat 64 taps with new data
    // and another output count.
    int t = std::min(taps, 64);
    for (int outputs : {1, 2, 5, 16, 1 + taps % 16}) {
      // A sum is at most 2^19 * 2^25 * 64 = 2^50, or 2^28 after the shift. It fits in 32 bits, yet
      // can still pass the 2^26 limit of the portable form.
      Vec c = random_vec(t, rng, 20), x = random_vec(8 * outputs, rng, 26);
      for (bool arm : {true, false}) {
        Vec expected = decim_reference(x, c, !arm);
        Vec state(t + 4 * outputs), y(2 * outputs);
        for (int call = 0; call < 2; ++call) {
          // The ARM form takes the factor 4, then outputs, then taps; the portable one takes
          // outputs, taps, then the factor.
          if (arm) ARM_fir_decim_ISC_asm(&x[call * 4 * outputs], &y[call * outputs], state.data(), c.data(), 4,
                                         outputs, t, 22);
          else fir_decim_ISC_C(&x[call * 4 * outputs], &y[call * outputs], c.data(), state.data(), outputs, t, 4, 22);
        }
        ASSERT_EQ(y, expected) << (arm ? "ARM" : "portable") << " taps = " << t << " outputs = " << outputs;
      }
    }
  }
}

TEST(SmartAmpFiltersTest, OnlyThePortableDecimatorLimitsItsOutput) {
  const int32_t unit = 0x400000;
  // With one tap of 1.0 the output is the sample itself, and 2^28 lies well beyond the 2^26 limit
  // in either direction.
  for (int32_t v : {1 << 28, -(1 << 28)}) {
    Vec x(4, v);
    int32_t arm_state[5] = {}, c_state[5] = {}, arm_out = 0, c_out = 0;
    ARM_fir_decim_ISC_asm(x.data(), &arm_out, arm_state, &unit, 4, 1, 1, 22);
    fir_decim_ISC_C(x.data(), &c_out, &unit, c_state, 1, 1, 4, 22);
    EXPECT_EQ(arm_out, v);
    EXPECT_EQ(c_out, v > 0 ? (1 << 26) - 1 : -(1 << 26));
  }
}

TEST(SmartAmpFiltersTest, StateFillStartsEverySectionFromTheLastTwoSamples) {
  const int32_t x[5] = {1, 2, 3, 40, 50};
  int32_t state[12] = {};
  // A section keeps four words, enough for two past inputs and two past outputs. Both pairs get
  // the samples 40 and 50, as though the signal had passed through unchanged.
  update_filter_state_ISC_C(x, state, 5, 3);
  for (int s = 0; s < 3; ++s) {
    EXPECT_EQ(state[4 * s], 40);
    EXPECT_EQ(state[4 * s + 1], 50);
    EXPECT_EQ(state[4 * s + 2], 40);
    EXPECT_EQ(state[4 * s + 3], 50);
  }
}

}  // namespace
