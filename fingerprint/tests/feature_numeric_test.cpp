/*
 * Checks the numeric routines bit for bit against golden tables, then at edge points where a rule
 * such as rounding direction or the sign of zero matters. Table inputs and results are integer bit
 * patterns: they are turned into floating values, passed to the routine picked by name, and the
 * answer is turned back into bits for comparison. The fast_atan2 table is in float and has its own
 * loop.
 */
#include "fingerprint/service/feature_numeric.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

using namespace fp_feature;

// Values are held as raw bits so that no decimal conversion can alter them. Routines with one
// argument ignore y.
struct GoldenDouble {
  const char* routine;
  uint64_t x;
  uint64_t y;
  uint64_t result;
};

struct GoldenFloat {
  const char* routine;
  uint32_t y;
  uint32_t x;
  uint32_t result;
};

#include "fingerprint/tests/numeric_golden.inc"

// memcpy reinterprets the bytes without breaking the aliasing rules, as reading through a cast
// pointer would.
double from_bits(uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

float from_bits32(uint32_t b) {
  float v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

uint64_t bits_of(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

uint32_t bits_of(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

double evaluate(const std::string& routine, double x, double y) {
  if (routine == "fast_pow") return fast_pow(x, y);
  if (routine == "series_exp") return series_exp(x);
  if (routine == "newton_sqrt") return newton_sqrt(x);
  if (routine == "series_sin") return series_sin(x);
  if (routine == "series_cos") return series_cos(x);
  if (routine == "floor_int") return floor_int(x);
  ADD_FAILURE() << "unknown routine " << routine;
  return 0.0;
}

template <size_t N>
void check_table(const GoldenDouble (&table)[N]) {
  for (const GoldenDouble& g : table) {
    const double x = from_bits(g.x);
    const double y = from_bits(g.y);
    const double got = evaluate(g.routine, x, y);
    // Comparing bits tells -0 from 0 and lets a NaN equal the same NaN, neither of which a
    // comparison of doubles would do.
    EXPECT_EQ(bits_of(got), g.result) << g.routine << "(" << x << ", " << y << ") = " << got << ", golden "
                                      << from_bits(g.result);
  }
}

TEST(FeatureNumeric, GoldenTablesHoldBitForBit) {
  check_table(kPowGolden);
  check_table(kExpGolden);
  check_table(kSqrtGolden);
  check_table(kSinGolden);
  check_table(kCosGolden);
  check_table(kFloorGolden);
  for (const GoldenFloat& g : kAtanGolden) {
    const float y = from_bits32(g.y);
    const float x = from_bits32(g.x);
    const float got = fast_atan2(y, x);
    EXPECT_EQ(bits_of(got), g.result) << "fast_atan2(" << y << ", " << x << ") = " << got;
  }
}

TEST(FeatureNumeric, EdgeCases) {
  struct Case {
    const char* what;
    double got;
    double expected;
    double tolerance;
  };
  const double k = fast_pow(2.0, 0.5);
  const double e = 2.718281828459;
  // series_exp(-2.25) splits into n = -2 and f = -0.25 (not n = -3, f = 0.75):
  // the whole part exactly, the fraction by the nine-term series.
  double series = 1.0;
  // The result is compared exactly, so the digits of e and the order of these operations have to
  // match the routine's. The terms run 1 - 0.25 + 0.03125 and so on.
  double power = 1.0;
  double factorial = 1.0;
  for (int i = 1; i <= 9; ++i) {
    power *= -0.25;
    factorial *= i;
    series += power / factorial;
  }
  // A tolerance of 0.0 selects exact equality, which still takes -0 and 0 as equal.
  // floor_int(-0.5) must give -1, where truncation would give 0.
  const Case cases[] = {
      {"floor_int(-0.5)", floor_int(-0.5), -1.0, 0.0},
      {"floor_int(0)", floor_int(0.0), 0.0, 0.0},
      {"floor_int(3.9)", floor_int(3.9), 3.0, 0.0},
      {"fast_atan2(0, 0)", fast_atan2(0.0f, 0.0f), 0.0, 0.0},
      {"fast_atan2(1, -1)", fast_atan2(1.0f, -1.0f), 2.35619449, 1e-3},
      {"fast_atan2(-1, -1)", fast_atan2(-1.0f, -1.0f), -fast_atan2(1.0f, -1.0f), 0.0},
      {"fast_atan2(-0, -1) (-0 is not negative)", fast_atan2(-0.0f, -1.0f), 3.14159265, 1e-6},
      {"fast_atan2(0, -0) (-0 is not negative)", fast_atan2(0.0f, -0.0f), 0.0, 0.0},
      {"series_exp(0)", series_exp(0.0), 1.0, 0.0},
      {"series_exp(-2.25)", series_exp(-2.25), (1.0 / (e * e)) * series, 0.0},
      {"fast_pow(k, 0)", fast_pow(k, 0.0), 1.0, 0.0},
      {"fast_pow(2, 0.5)", k, 1.41421356, 1e-6},
      {"newton_sqrt(0)", newton_sqrt(0.0), 0.0, 0.0},
      {"newton_sqrt(1)", newton_sqrt(1.0), 1.0, 1e-15},
      {"series_cos(0)", series_cos(0.0), 1.0, 1e-12},
      {"series_sin(pi/2)", series_sin(1.570796326794897), 1.0, 1e-12},
  };
  for (const Case& c : cases) {
    if (c.tolerance == 0.0) {
      EXPECT_EQ(c.got, c.expected) << c.what;
    } else {
      EXPECT_NEAR(c.got, c.expected, c.tolerance) << c.what;
    }
  }
  EXPECT_GT(fast_atan2(1.0f, -1.0f), 0.0f);
}

}  // namespace
