// The FFT entries against the double-precision DFT with the 1/M scaling.
#include <gtest/gtest.h>
#include <math.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "smart_amp/include/smart_amp.h"
#include "smart_amp/reference/reference.h"

namespace {

using Vec = std::vector<int32_t>;
using smart_amp_ref::cd;

// These are the values that init_fft fills in: 128 real points take 7 stages, and the half-size
// complex transform of 64 points takes 6, because 2^6 = 64.
const ISC_FFT_CFG kConfig = {twi_tab_cfft, twi_tab_rfft, 128, 7, 6, -6};

// The inverse table uses this type too. For a forward entry the input is 128 samples and the
// output 130 words, that is 65 bins of real and imaginary parts. For an inverse entry the two are
// swapped.
struct RealForward {
  const char* name;
  std::function<int(const int32_t*, int32_t*)> run;
};

const RealForward kRealForwards[] = {
    {"ARM_fft_real_ISC_asm", [](const int32_t* in, int32_t* out) { return ARM_fft_real_ISC_asm(7, in, out); }},
    {"rfft_ISC_asm", [](const int32_t* in, int32_t* out) { return rfft_ISC_asm(&kConfig, in, out); }},
    {"rfft_ISC_C", [](const int32_t* in, int32_t* out) { return rfft_ISC_C(&kConfig, in, out); }},
};

const RealForward kRealInverses[] = {
    {"ARM_fft_real_inv_ISC_asm", [](const int32_t* in, int32_t* out) { return ARM_fft_real_inv_ISC_asm(7, in, out); }},
    {"irfft_ISC_asm", [](const int32_t* in, int32_t* out) { return irfft_ISC_asm(&kConfig, in, out); }},
    {"irfft_ISC_C", [](const int32_t* in, int32_t* out) { return irfft_ISC_C(&kConfig, in, out); }},
};

// The generator gives 32 bits and the modulus is 2^27, a power of two, so the samples are spread
// evenly over -2^26 to 2^26 - 1.
Vec random_samples(size_t n, std::mt19937& rng) {
  Vec v(n);
  for (auto& e : v) e = static_cast<int32_t>(rng() % (2u << 26)) - (1 << 26);
  return v;
}

TEST(SmartAmpFftTest, ConstantInputGivesOnlyDc) {
  Vec x(128, 1000);
  for (const RealForward& f : kRealForwards) {
    // The fill of -1 makes a word that an entry fails to write show up as a mismatch with the
    // zeros expected below.
    Vec spectrum(130, -1);
    ASSERT_EQ(f.run(x.data(), spectrum.data()), 0);
    // The exact value is 128 * 1000 / 64 = 2000. The integer transform ends 8 lower, and the test
    // holds all three entries to that same 1992.
    EXPECT_EQ(spectrum[0], 1992) << f.name;
    for (int w = 1; w < 130; ++w) ASSERT_EQ(spectrum[w], 0) << f.name << " word " << w;
    for (const RealForward& inv : kRealInverses) {
      Vec back(128);
      ASSERT_EQ(inv.run(spectrum.data(), back.data()), 0);
      // Under this scaling a lone DC word comes back as half its value in every sample, so 1992
      // gives 996. The upper bound is the original input.
      for (int32_t v : back) {
        EXPECT_GE(v, 996) << inv.name;
        EXPECT_LE(v, 1000) << inv.name;
      }
    }
  }
}

TEST(SmartAmpFftTest, RealForwardFollowsTheDftAndTheInverseReturnsTheInput) {
  std::mt19937 rng(21);
  for (int round = 0; round < 20; ++round) {
    Vec x = random_samples(128, rng);
    std::vector<double> xd(x.begin(), x.end());
    std::vector<cd> expected = smart_amp_ref::real_dft(xd);
    for (const RealForward& f : kRealForwards) {
      Vec spectrum(130);
      ASSERT_EQ(f.run(x.data(), spectrum.data()), 0);
      // Bin 64 is included because a real transform of 128 points has 65 distinct bins, which is
      // why the buffers hold 130 words.
      for (int k = 0; k <= 64; ++k) {
        ASSERT_NEAR(spectrum[2 * k], expected[k].real(), 16) << f.name << " bin " << k;
        ASSERT_NEAR(spectrum[2 * k + 1], expected[k].imag(), 16) << f.name << " bin " << k;
      }
      for (const RealForward& inv : kRealInverses) {
        Vec back(128);
        ASSERT_EQ(inv.run(spectrum.data(), back.data()), 0);
        // The forward pass divides by M and the inverse does not, so the small errors of many bins
        // add up in each sample. The tolerance is therefore 128 instead of 16, still only 2^-19 of
        // the 2^26 input range.
        for (int n = 0; n < 128; ++n) ASSERT_NEAR(back[n], x[n], 128) << inv.name << " sample " << n;
      }
    }
  }
}

TEST(SmartAmpFftTest, CosineAtBinFive) {
  Vec x(128);
  // Five whole periods fit in 128 samples, so the energy stays in one bin. The squared cosine sums
  // to 64, and dividing by M = 64 brings the amplitude 2^24 back unchanged in word 10, the real
  // part of bin 5.
  for (int n = 0; n < 128; ++n) x[n] = static_cast<int32_t>(lround(ldexp(cos(2 * M_PI * 5 * n / 128), 24)));
  Vec spectrum(130);
  ASSERT_EQ(ARM_fft_real_ISC_asm(7, x.data(), spectrum.data()), 0);
  EXPECT_NEAR(spectrum[10], 1 << 24, 16);
  EXPECT_NEAR(spectrum[11], 0, 16);
}

struct ComplexPair {
  const char* name;
  std::function<int(int, const int32_t*, int32_t*)> forward, inverse;
};

const ComplexPair kComplex[] = {
    {"ARM", ARM_fft_complex_ISC_asm, ARM_fft_complex_inv_ISC_asm},
    {"portable",
     [](int stages, const int32_t* in, int32_t* out) {
       // The portable entries read the stage count from the configuration instead of an argument,
       // so each call changes a private copy and leaves the shared constant at 6.
       ISC_FFT_CFG cfg = kConfig;
       cfg.half_stages = static_cast<int16_t>(stages);
       return cfft_ISC_C(&cfg, in, out);
     },
     [](int stages, const int32_t* in, int32_t* out) {
       ISC_FFT_CFG cfg = kConfig;
       cfg.half_stages = static_cast<int16_t>(stages);
       return icfft_ISC_C(&cfg, in, out);
     }},
};

TEST(SmartAmpFftTest, ComplexForwardFollowsTheDftAndTheInverseReturnsTheInput) {
  std::mt19937 rng(22);
  for (const ComplexPair& p : kComplex) {
    // The sizes run from M = 2 to M = 128 complex points, so the buffers hold from 4 to 256
    // interleaved words.
    for (int stages = 1; stages <= 7; ++stages) {
      int m = 1 << stages;
      Vec z = random_samples(2 * m, rng);
      std::vector<cd> zc(m);
      for (int n = 0; n < m; ++n) zc[n] = cd(z[2 * n], z[2 * n + 1]);
      std::vector<cd> expected = smart_amp_ref::dft(zc);
      Vec spectrum = z;  // in place
      ASSERT_EQ(p.forward(stages, spectrum.data(), spectrum.data()), 0);
      for (int k = 0; k < m; ++k) {
        ASSERT_NEAR(spectrum[2 * k], expected[k].real(), 16) << p.name << " M " << m << " bin " << k;
        ASSERT_NEAR(spectrum[2 * k + 1], expected[k].imag(), 16) << p.name << " M " << m << " bin " << k;
      }
      // The inverse gets a separate output, so each size covers both the in-place and the
      // out-of-place use.
      Vec back(2 * m);
      ASSERT_EQ(p.inverse(stages, spectrum.data(), back.data()), 0);
      for (int n = 0; n < 2 * m; ++n) ASSERT_NEAR(back[n], z[n], 128) << p.name << " M " << m << " word " << n;
    }
  }
}

TEST(SmartAmpFftTest, ConfigurationEntriesTransformHalfN) {
  std::mt19937 rng(23);
  // The 128 words are 64 complex points, half of the configured n = 128, which matches the 6
  // stages passed to the direct entries.
  Vec z = random_samples(128, rng), a(128), b(128);
  ASSERT_EQ(cfft_ISC_asm(&kConfig, z.data(), a.data()), 0);
  ASSERT_EQ(ARM_fft_complex_ISC_asm(6, z.data(), b.data()), 0);
  EXPECT_EQ(a, b);
  // The inverse is fed the random samples, not a spectrum. Any input will do here, since the two
  // entries are compared only with each other, and exactly.
  ASSERT_EQ(icfft_ISC_asm(&kConfig, z.data(), a.data()), 0);
  ASSERT_EQ(ARM_fft_complex_inv_ISC_asm(6, z.data(), b.data()), 0);
  EXPECT_EQ(a, b);
}

TEST(SmartAmpFftTest, BitReversalWorksInPlace) {
  for (auto bitrev : {ARM_bitrev_ISC_asm, bitrev_ISC_C}) {
    Vec z(16);
    // The imaginary part is the negated index, so a swap that moves only one word of a pair is
    // caught.
    for (int k = 0; k < 8; ++k) z[2 * k] = k, z[2 * k + 1] = -k;
    ASSERT_EQ(bitrev(3, z.data(), z.data()), 0);
    // Each index has its three bits reversed: 1 is 001 and becomes 100, which is 4, while 3 is 011
    // and becomes 110, which is 6. Palindromes such as 2 and 5 stay in place.
    const int order[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    for (int k = 0; k < 8; ++k) {
      EXPECT_EQ(z[2 * k], order[k]);
      EXPECT_EQ(z[2 * k + 1], -order[k]);
    }
  }
}

TEST(SmartAmpFftTest, UnsupportedStageCountsWriteNothing) {
  Vec in(260, 5), out(260, -7);
  const Vec untouched = out;
  for (int stages : {0, 8, -1}) {
    EXPECT_EQ(ARM_fft_complex_ISC_asm(stages, in.data(), out.data()), -1);
    EXPECT_EQ(ARM_fft_complex_inv_ISC_asm(stages, in.data(), out.data()), -1);
    EXPECT_EQ(ARM_bitrev_ISC_asm(stages, in.data(), out.data()), -1);
  }
  // Six stages are valid for the complex entries, but the real ones take only 7, so both
  // neighbours of 7 must be refused.
  for (int stages : {6, 8}) {
    EXPECT_EQ(ARM_fft_real_ISC_asm(stages, in.data(), out.data()), -1);
    EXPECT_EQ(ARM_fft_real_inv_ISC_asm(stages, in.data(), out.data()), -1);
  }
  EXPECT_EQ(out, untouched);
}

}  // namespace
