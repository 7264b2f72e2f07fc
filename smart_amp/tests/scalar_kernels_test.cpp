// Scalar kernels: multiply-shift, blend, divider, bit length, logarithm,
// square root and magnitude, tangent and cosine, phase tests.
#include <gtest/gtest.h>
#include <math.h>

#include <random>
#include <vector>

#include "smart_amp/include/smart_amp.h"

namespace {

using DivFn = int32_t (*)(int32_t, int32_t, int);
const DivFn kDividers[] = {ARM_div32fs_ISC_asm, div32fs_ISC_C};

TEST(SmartAmpMultiplyShiftTest, ShiftsArithmeticallyWithoutRounding) {
  EXPECT_EQ(ARM_smulls_ISC_asm(0x40000000, 3, 22), 768);
  EXPECT_EQ(ARM_smulls_ISC_asm(-1, 1, 1), -1);
  EXPECT_EQ(ARM_smulls_ISC_asm(INT32_MIN, INT32_MIN, 32), 1 << 30);
  EXPECT_EQ(ARM_smulls_ISC_asm(0x40000000, 4, 0), 0);  // the low 32 bits of 2^32
}

TEST(SmartAmpMultiplyShiftTest, BlendMovesFromXTowardY) {
  for (int s : {10, 12, 15, 22}) {
    EXPECT_EQ(ARM_smulls_64_coeff_ISC_asm(123456, -98765, 0, s), 123456);
    EXPECT_EQ(ARM_smulls_64_coeff_ISC_asm(123456, -98765, 1 << s, s), -98765);
  }
  EXPECT_EQ(ARM_smulls_64_coeff_ISC_asm(0, 0x400000, 0x200000, 22), 0x200000);
}

TEST(SmartAmpDividerTest, KnownQuotientsInBothForms) {
  struct Case {
    int32_t a, b;
    int s;
    int32_t expected;
  };
  const Case cases[] = {
      {0x4000000, 2048, 0, 32767}, {0x4000000, 4096, 0, 16383}, {3800, 1000, 10, 3891},
      {0x400000, 20, 0, 209715},   {0x800000, 4096, 0, 2047},   {1 << 20, 1, 0, (1 << 20) - 1},
      {0, 0, 0, 0},                {12345, 0, 5, 0},            {12345, -5, 5, 0},
      {12345, INT32_MIN, 5, 0},
  };
  for (DivFn div : kDividers)
    for (const Case& c : cases)
      EXPECT_EQ(div(c.a, c.b, c.s), c.expected) << c.a << " / " << c.b << " << " << c.s;
}

// The divider's four steps as written: normalise b, read or interpolate the
// reciprocal table, multiply and shift.
int32_t four_steps(int32_t a, int32_t b, int s) {
  int n = __builtin_clz(static_cast<uint32_t>(b)) - 20;
  int64_t r;
  if (b < 4096) {
    r = invTabF[(b << n) - 2048];
  } else {
    int e = -n;
    int64_t i = b >> e, f = b - (i << e);
    r = ((int64_t{1} << e) - f) * (invTabF[i - 2048] >> e) + f * (invTabF[i - 2047] >> e);
  }
  int64_t p = static_cast<int64_t>(a) * r;
  int count = 42 - s - n;
  if (count > 32) return static_cast<int32_t>(static_cast<int32_t>(static_cast<uint32_t>(p >> 32)) >> (count - 32));
  return static_cast<int32_t>(static_cast<uint32_t>(p >> count));
}

// Error bound per bit length of b, as |q - exact| <= 1 + rel * |exact|,
// from the largest errors measured over 4 * 10^6 random quotients inside 32
// bits: 4.4e-10 up to 12 bits (the table's rounding), 5.9e-8 from 13 to 18
// bits (the interpolation), then 1.12e-7 at 19 bits doubling with each bit
// (the table entries shifted right before interpolating).
double relative_bound(int bits) {
  if (bits <= 12) return 5e-10;
  if (bits <= 18) return 7e-8;
  return 1.1 * ldexp(1.0, bits - 42);
}

TEST(SmartAmpDividerTest, RandomQuotientsFollowTheFourStepsWithinTheBound) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) {
    int bits = 1 + static_cast<int>(rng() % 31);
    int32_t b = static_cast<int32_t>((rng() & ((1u << bits) - 1)) | (1u << (bits - 1)));
    int32_t a = static_cast<int32_t>(rng());
    int s = static_cast<int>(rng() % 32);
    int32_t expected = four_steps(a, b, s);
    for (DivFn div : kDividers) ASSERT_EQ(div(a, b, s), expected) << a << " " << b << " " << s;
    double exact = ldexp(static_cast<double>(a), s) / b;
    if (fabs(exact) >= 2147483647.0) continue;
    ASSERT_LE(fabs(expected - exact), 1 + relative_bound(bits) * fabs(exact)) << a << " / " << b << " << " << s;
  }
}

TEST(SmartAmpBitLengthTest, CountsSignificantBitsInBothForms) {
  for (auto fn : {ARM_fast_log2_ISC_asm, fast_log2_ISC_C}) {
    EXPECT_EQ(fn(128), 8);
    EXPECT_EQ(fn(1), 1);
    EXPECT_EQ(fn(0), 0);
    EXPECT_EQ(fn(INT32_MAX), 31);
    EXPECT_EQ(fn(-1), 32);
  }
}

TEST(SmartAmpLogarithmTest, TableAndInterpolationStayWithinTwoOfLog2) {
  EXPECT_EQ(log2_ISC_C(1), 0);
  EXPECT_EQ(log2_ISC_C(1024), 2621440);
  EXPECT_EQ(log2_ISC_C(2048), 11 << 18);
  std::mt19937 rng(3);
  for (int i = 0; i < 100000; ++i) {
    int32_t x = 1 + static_cast<int32_t>(rng() >> (1 + rng() % 31));
    ASSERT_NEAR(log2_ISC_C(x), ldexp(log2(x), 18), 2.0) << x;
  }
  EXPECT_NEAR(log2_ISC_C(INT32_MAX), ldexp(log2(INT32_MAX), 18), 2.0);
}

TEST(SmartAmpSquareRootTest, FloorOfTheRootEverywhere) {
  EXPECT_EQ(sqrt_int32_ISC_C(0xFFFFFFFFu), 65535);
  EXPECT_EQ(sqrt_int32_ISC_C(15), 3);
  EXPECT_EQ(sqrt_int32_ISC_C(0), 0);
  for (uint32_t k = 1; k <= 65535; ++k) {
    uint32_t sq = k * k;
    ASSERT_EQ(sqrt_int32_ISC_C(sq - 1), static_cast<int32_t>(k - 1)) << k;
    ASSERT_EQ(sqrt_int32_ISC_C(sq), static_cast<int32_t>(k)) << k;
    ASSERT_EQ(sqrt_int32_ISC_C(sq + 1), static_cast<int32_t>(k)) << k;
  }
}

TEST(SmartAmpMagnitudeTest, RootOfTheShiftedSquares) {
  EXPECT_EQ(cabs_int32_ISC_C(3 << 11, 4 << 11, 22), 5);
  EXPECT_EQ(cabs_int32_ISC_C(-3000, 4000, 0), 5000);
  // The sum is unsigned: 2 * 2^31 >> 0 wraps past 32 bits only when shifted by less.
  EXPECT_EQ(cabs_int32_ISC_C(INT32_MIN, INT32_MIN, 32), sqrt_int32_ISC_C(1u << 31));
}

TEST(SmartAmpTrigonometryTest, PolynomialsFollowLibm) {
  const double q29 = 536870912.0;
  for (double x = -M_PI / 4; x <= M_PI / 4; x += 1e-4)
    ASSERT_NEAR(tan_ISC_C(static_cast<int32_t>(lround(x * q29))) / q29, tan(round(x * q29) / q29), 1e-7) << x;
  for (double x = -1.5; x <= 1.5; x += 1e-4)
    ASSERT_NEAR(cos_ISC_C(static_cast<int32_t>(lround(x * q29))) / q29, cos(round(x * q29) / q29), 1e-7) << x;
}

TEST(SmartAmpLimiterTest, LimitsToThePowerOfTwoRange) {
  EXPECT_EQ(limiter_ISC_C(1 << 26, 26), (1 << 26) - 1);
  EXPECT_EQ(limiter_ISC_C(-(1 << 26) - 1, 26), -(1 << 26));
  EXPECT_EQ(limiter_ISC_C(12345, 26), 12345);
  EXPECT_EQ(limiter_ISC_C(INT32_MIN, 31), INT32_MIN);
}

TEST(SmartAmpPhaseTest, PhaseSignCases) {
  struct Case {
    int32_t re, im;
    int expected;
  } const cases[] = {{0, 5, 1024}, {0, 0, 1024}, {7, 0, 0},  {3, 4, 1},
                     {-3, -4, 1},  {-3, 4, -1},  {3, -4, -1}};
  for (const Case& c : cases) EXPECT_EQ(complex_phase_sign_ISC_C(c.re, c.im), c.expected) << c.re << "," << c.im;
}

// 66 bins (one past the last the search may read) of positive phase.
std::vector<int32_t> positive_bins() {
  std::vector<int32_t> z(2 * 66);
  for (int k = 0; k < 66; ++k) z[2 * k] = 1000, z[2 * k + 1] = 500;
  return z;
}

TEST(SmartAmpPhaseTest, PhaseCrossing) {
  std::vector<int32_t> z = positive_bins();
  EXPECT_EQ(imped_phase_ISC_C(z.data(), 2, 32), -1);  // no change
  EXPECT_EQ(imped_phase_ISC_C(z.data(), 10, 9), -1);   // first > last
  for (int k = 10; k < 66; ++k) z[2 * k + 1] = -500;
  EXPECT_EQ(imped_phase_ISC_C(z.data(), 2, 32), 9);
  EXPECT_EQ(imped_phase_ISC_C(z.data(), 2, 9), -1);
  z[2 * 10 + 1] = 0;  // a zero imaginary part followed by the opposite sign
  EXPECT_EQ(imped_phase_ISC_C(z.data(), 2, 32), 9);
  z[2 * 7 + 1] = 0;
  z[2 * 8 + 1] = -500;
  EXPECT_EQ(imped_phase_ISC_C(z.data(), 2, 32), 6);
  z[2 * 10] = 0;  // a real part of 0 is no sign
  std::vector<int32_t> y = positive_bins();
  y[2 * 5] = 0;
  y[2 * 6 + 1] = -500;
  EXPECT_EQ(imped_phase_ISC_C(y.data(), 2, 32), 5);
}

}  // namespace
