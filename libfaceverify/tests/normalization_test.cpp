// LRN, MVN, Softmax, Reduction and ArgMax against their formulas, and vlog4
// against its independent transcription. Where the order of operations is
// fixed the comparison is bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "libfaceverify/engine/layers/normalization.h"
#include "libfaceverify/engine/vector_math.h"
#include "libfaceverify/testing/float_layer_oracles.h"
#include "libfaceverify/testing/layer_oracles.h"

namespace fv {
namespace {

using fvtest::float_values;

// The values repeat until the tensor is full, so {1.0f} makes a constant plane and four values
// fill two channels alike. v must not be empty, as its size is the divisor of the index.
Tensor floats(int32_t w, int32_t h, int32_t c, const std::vector<float>& v) {
  Tensor t(w, h, c, ELEM_FLOAT32);
  for (size_t i = 0; i < t.total(); i++) t.ptr<float>()[i] = v[i % v.size()];
  return t;
}

// A fixed seed gives the same values on every run with the same standard library, so a failing
// shape can be reproduced.
Tensor random_floats(int32_t w, int32_t h, int32_t c, uint32_t seed, float lo = -2.0f, float hi = 2.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  Tensor t(w, h, c, ELEM_FLOAT32);
  for (size_t i = 0; i < t.total(); i++) t.ptr<float>()[i] = d(rng);
  return t;
}

// Comparing bit patterns tells 0.0 from -0.0 and lets two identical NaNs count as equal, neither
// of which == does.
uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

void expect_same_bits(const std::vector<float>& want, const std::vector<float>& got) {
  // The sizes must agree before the loop indexes both vectors. A failed ASSERT leaves only this
  // helper, and the calling test goes on.
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(bits(want[i]), bits(got[i])) << i << ": " << want[i] << " " << got[i];
}

// The planes have 1, 9, 8, 15 and 7 positions. Only 8 is a multiple of four, so the others also
// exercise the remainder of code that works on four values at a time.
const struct Shape {
  int32_t w, h, c;
} kShapes[] = {{1, 1, 4}, {3, 3, 5}, {4, 2, 3}, {5, 3, 2}, {7, 1, 6}};

TEST(LRN, EqualsTheOracleInBothRegions) {
  for (const Shape& s : kShapes) {
    const Tensor in = random_floats(s.w, s.h, s.c, static_cast<uint32_t>(s.w * 31 + s.c));
    for (int32_t region : {0, 1}) {
      // Even sizes matter as well as odd ones, since their window cannot be centred on the value.
      for (int32_t size : {1, 2, 3, 4, 5}) {
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << "x" << s.c << " region " << region << " size " << size);
        LRNLayer l;
        l.region_type = region, l.local_size = size, l.alpha = 0.7f, l.beta = 0.75f;
        Tensor out;
        ASSERT_EQ(0, l.forward(in, out));
        const std::vector<float> want = fvtest::oracle_lrn(in, region, size, 0.7f, 0.75f);
        expect_same_bits(want, float_values(out));
        // The in-place run overwrites its argument, so it gets a clone and in stays valid for the
        // remaining sizes.
        Tensor inplace = in.clone();
        ASSERT_EQ(0, l.forward_inplace(inplace));
        expect_same_bits(want, float_values(inplace));
      }
    }
  }
}

TEST(LRN, WindowsOfTheFormula) {
  // Across channels, local_size 5: channel 0 sums channels 0-2 (one
  // position, so the double pow).
  const Tensor x = floats(1, 1, 4, {1.0f, 2.0f, 3.0f, 4.0f});
  LRNLayer across;
  across.region_type = 0, across.local_size = 5, across.alpha = 0.5f, across.beta = 0.75f;
  Tensor y;
  ASSERT_EQ(0, across.forward(x, y));
  // Alpha is divided by the full local_size even where the window is cut off at the edge: channel
  // 0 has only three channels to sum, yet the divisor stays 5.
  const float a = 0.5f / 5.0f;
  // 14 is 1 + 4 + 9, the squares of channels 0 to 2, and the 29 below is 4 + 9 + 16 for channels 1
  // to 3. The base is formed in float and only the power in double. The comparison is exact, so
  // this order has to match the layer's.
  EXPECT_EQ(static_cast<float>(1.0 * std::pow(static_cast<double>(14.0f * a + 1.0f), -0.75)), y.ptr<float>()[0]);
  EXPECT_EQ(static_cast<float>(4.0 * std::pow(static_cast<double>(29.0f * a + 1.0f), -0.75)), y.ptr<float>()[3]);

  // Within a channel, local_size 1: y = x (1 + alpha x²)^(−beta).
  LRNLayer within;
  within.region_type = 1, within.local_size = 1, within.alpha = 0.5f, within.beta = 2.0f;
  ASSERT_EQ(0, within.forward(x, y));
  for (int i = 0; i < 4; i++) {
    const float v = static_cast<float>(i + 1);
    // With beta 2 the power is written as a product. For v = 2 the base is 1 + 0.5 · 4 = 3 and the
    // result 2 / 9.
    EXPECT_FLOAT_EQ(v / ((1 + 0.5f * v * v) * (1 + 0.5f * v * v)), y.ptr<float>()[i]);
  }
  // Local_size 4: 2 rows above and left, 1 below and right. On a 4 × 4
  // plane of ones the window at (0, 0) holds cells 0..1 × 0..1 (4 squares),
  // at (3, 3) cells 1..3 × 1..3 (9) and at (2, 2) the whole plane (16).
  within.local_size = 4, within.alpha = 4.0f, within.beta = 1.0f;
  // Alpha 4 over local_size 4 gives 1 per square, so the divisors are 1 + 4, 1 + 9 and 1 + 16. The
  // division is by the window's side and not by its 16 cells. Elements 0, 15 and 10 are the
  // positions (0, 0), (3, 3) and (2, 2).
  ASSERT_EQ(0, within.forward(floats(4, 4, 1, {1.0f}), y));
  EXPECT_FLOAT_EQ(1.0f / 5.0f, y.ptr<float>()[0]);
  EXPECT_FLOAT_EQ(1.0f / 10.0f, y.ptr<float>()[15]);
  EXPECT_FLOAT_EQ(1.0f / 17.0f, y.ptr<float>()[10]);
}

TEST(LRN, FixedPointTypesAndRefusals) {
  Tensor i8(4, 1, 2, ELEM_INT8, 4, 1);
  // The subtraction is unsigned and wraps for i below 3, but the cast keeps the low eight bits, so
  // the values run from -30 to 40 in steps of 10.
  for (size_t i = 0; i < i8.total(); i++) i8.ptr<int8_t>()[i] = static_cast<int8_t>(10 * i - 30);
  LRNLayer l;
  l.region_type = 0, l.local_size = 3, l.alpha = 0.1f, l.beta = 0.5f, l.out_q = 5;
  Tensor out;
  ASSERT_EQ(0, l.forward(i8, out));
  EXPECT_EQ(ELEM_INT8, out.elemtype);
  EXPECT_EQ(5, out.q);
  // The expected result takes the float route: dequantise, apply the formula, then quantise to Q5.
  // The output's q comes from out_q, not from the input.
  const Tensor want = convert_to_int8(floats(4, 1, 2, fvtest::oracle_lrn(convert_to_float(i8), 0, 3, 0.1f, 0.5f)), 5);
  EXPECT_EQ(fvtest::int_values(want), fvtest::int_values(out));
  Tensor in_place = i8.clone();
  ASSERT_EQ(0, l.forward_inplace(in_place));
  EXPECT_EQ(fvtest::int_values(want), fvtest::int_values(in_place));

  // These two lie just outside the accepted range for out_q, 0 to 30.
  for (int32_t q : {-1, 31}) {
    l.out_q = q;
    EXPECT_EQ(-1, l.forward(i8, out)) << q;
  }
  // Each field is put back to a valid value before the next one is spoilt, so that every refusal
  // has a single cause.
  l.out_q = 5;
  l.local_size = 0;
  EXPECT_EQ(-1, l.forward(i8, out));
  l.local_size = 3;
  EXPECT_EQ(-1, l.forward(Tensor(2, 1, 1, ELEM_UINT8), out));
  l.region_type = 2;  // unknown: the output made and zero-filled
  ASSERT_EQ(0, l.forward(floats(2, 1, 1, {3.0f}), out));
  EXPECT_EQ((std::vector<float>{0.0f, 0.0f}), float_values(out));
}

TEST(MVN, CentresAndScales) {
  const Tensor one = floats(4, 1, 1, {1, 2, 3, 4});
  MVNLayer l;
  Tensor out;
  ASSERT_EQ(0, l.forward(one, out));
  EXPECT_EQ((std::vector<float>{-1.5f, -0.5f, 0.5f, 1.5f}), float_values(out));
  l.normalize_variance = 1;
  ASSERT_EQ(0, l.forward(one, out));
  // The variance is that of the whole population: the deviations from the mean 2.5 give (2.25 +
  // 0.25 + 0.25 + 2.25) / 4 = 1.25. The root is narrowed to float before the division, which the
  // exact comparison depends on.
  const float f = 1.0f / static_cast<float>(std::sqrt(1.25));
  EXPECT_EQ((std::vector<float>{-1.5f * f, -0.5f * f, 0.5f * f, 1.5f * f}), float_values(out));

  for (const Shape& s : kShapes) {
    const Tensor in = random_floats(s.w, s.h, s.c, static_cast<uint32_t>(s.h * 17 + s.c), -5.0f, 9.0f);
    for (int variance : {0, 1}) {
      for (int across : {0, 1}) {
        MVNLayer m;
        m.normalize_variance = variance, m.across_channels = across, m.eps = 1e-3f;
        // out is reused across all shapes, so forward must replace a tensor left over from another
        // size.
        ASSERT_EQ(0, m.forward(in, out));
        expect_same_bits(fvtest::oracle_mvn(in, variance, across, 1e-3f), float_values(out));
      }
    }
  }
  EXPECT_EQ(-1, l.forward(Tensor(4, 1, 1, ELEM_INT16), out));
}

std::vector<double> softmax_double(const Tensor& in) {
  const size_t plane = static_cast<size_t>(in.w) * in.h;
  std::vector<double> out(in.total());
  for (size_t i = 0; i < plane; i++) {
    double m = -1e300, s = 0;
    // Subtracting the largest value makes the greatest exponent 0, so exp cannot overflow and the
    // sum is at least 1. For 1, 2, 3 the exponents are -2, -1 and 0, and the last share is 1 /
    // 1.5032 = 0.6652.
    for (int32_t k = 0; k < in.c; k++) m = std::max(m, double(in.ptr<float>()[k * plane + i]));
    for (int32_t k = 0; k < in.c; k++) s += std::exp(double(in.ptr<float>()[k * plane + i]) - m);
    for (int32_t k = 0; k < in.c; k++) out[k * plane + i] = std::exp(double(in.ptr<float>()[k * plane + i]) - m) / s;
  }
  return out;
}

TEST(Softmax, AcrossChannels) {
  SoftmaxLayer l;
  Tensor out;
  ASSERT_EQ(0, l.forward(floats(1, 1, 3, {1, 2, 3}), out));
  EXPECT_NEAR(0.0900f, out.ptr<float>()[0], 1e-4);
  EXPECT_NEAR(0.2447f, out.ptr<float>()[1], 1e-4);
  EXPECT_NEAR(0.6652f, out.ptr<float>()[2], 1e-4);
  // Every position of a 2 × 2 plane through the four-lane step, and shapes
  // with a remainder through expf and the division.
  for (const Shape& s : {Shape{2, 2, 2}, Shape{4, 2, 3}, Shape{3, 1, 5}, Shape{5, 3, 4}}) {
    const Tensor in = random_floats(s.w, s.h, s.c, static_cast<uint32_t>(s.w + 7 * s.c), -6.0f, 6.0f);
    ASSERT_EQ(0, l.forward(in, out));
    const std::vector<double> want = softmax_double(in);
    // The tolerance scales with the expected value, so tiny probabilities are held to the same
    // relative accuracy as large ones.
    for (size_t i = 0; i < want.size(); i++) EXPECT_NEAR(want[i], out.ptr<float>()[i], 1e-6 * want[i]) << i;
  }
  ASSERT_EQ(0, l.forward(floats(2, 2, 2, {0.0f}), out));
  EXPECT_EQ(std::vector<float>(8, 0.5f), float_values(out));
  // In place on int16 the blob ends up float32.
  Tensor i16(2, 2, 3, ELEM_INT16, 2, 1);
  for (size_t i = 0; i < i16.total(); i++) i16.ptr<int16_t>()[i] = static_cast<int16_t>(i);
  ASSERT_EQ(0, l.forward_inplace(i16));
  EXPECT_EQ(ELEM_FLOAT32, i16.elemtype);
  // In a 2 × 2 plane, elements 0, 4 and 8 are the three channels of the first position, whose
  // probabilities add up to 1.
  EXPECT_NEAR(1.0f, i16.ptr<float>()[0] + i16.ptr<float>()[4] + i16.ptr<float>()[8], 1e-6);
}

TEST(Reduction, SumsAndMeansByDimension) {
  ReductionLayer l;
  // The mean of 1 to 4 is 2.5, and the coefficient doubles it to 5.
  l.operation = REDUCE_MEAN, l.dim = 1, l.coeff = 2.0f;
  Tensor out;
  ASSERT_EQ(0, l.forward(floats(4, 1, 1, {1, 2, 3, 4}), out));
  EXPECT_EQ(std::vector<float>{5.0f}, float_values(out));
  for (const Shape& s : kShapes) {
    const Tensor in = random_floats(s.w, s.h, s.c, static_cast<uint32_t>(s.w * s.h + s.c));
    for (int32_t op = 0; op < 4; op++) {
      for (int32_t dim = 0; dim < 3; dim++) {
        ReductionLayer r;
        r.operation = op, r.dim = dim, r.coeff = 0.75f;
        ASSERT_EQ(0, r.forward(in, out));
        // Dimension 0 reduces everything to one value, 1 leaves one value per channel in a single
        // row, and 2 leaves one per row, with a line for each channel. A 5 × 3 × 2 input thus
        // gives 1 × 1, 2 × 1 and 3 × 2.
        EXPECT_EQ(dim == 0 ? 1 : dim == 1 ? s.c : s.h, out.w);
        EXPECT_EQ(dim == 2 ? s.c : 1, out.h);
        expect_same_bits(fvtest::oracle_reduction(in, op, dim, 0.75f), float_values(out));
      }
    }
  }
  // An unknown operation still succeeds with a zeroed output of the right shape, here one value
  // for each of two channels, while an unknown dim below is refused with -100.
  l.operation = 4;
  ASSERT_EQ(0, l.forward(floats(4, 1, 2, {1, 2, 3, 4}), out));
  EXPECT_EQ((std::vector<float>{0.0f, 0.0f}), float_values(out));
  l.operation = 0, l.dim = 3;
  EXPECT_EQ(-100, l.forward(floats(4, 1, 1, {1}), out));
  l.dim = 0;
  EXPECT_EQ(-1, l.forward(Tensor(4, 1, 1, ELEM_INT8), out));
}

TEST(ArgMax, TopValuesLargerIndexFirst) {
  std::unique_ptr<Layer> made(create_argmax_layer());
  // The downcast relies on create_argmax_layer returning an ArgMaxLayer. The unique_ptr keeps
  // ownership, and l is only a reference into it.
  ArgMaxLayer& l = *static_cast<ArgMaxLayer*>(made.get());
  const Tensor in = floats(4, 1, 1, {3, 7, 7, 1});
  l.out_max_val = 1, l.top_k = 2;
  Tensor out;
  ASSERT_EQ(0, l.forward(in, out));
  EXPECT_EQ(2, out.w);
  EXPECT_EQ(2, out.h);
  // With out_max_val set, the first row holds the values and the second their indexes. The two
  // sevens are at 1 and 2, and the larger index comes first.
  EXPECT_EQ((std::vector<float>{7, 7, 2, 1}), float_values(out));
  l.out_max_val = 0, l.top_k = 4;
  ASSERT_EQ(0, l.forward(in, out));
  EXPECT_EQ((std::vector<float>{2, 1, 0, 3}), float_values(out));
  l.top_k = 5;
  // Asking for five of four values fails with -1. A top_k of 0 has its own code, -100, and also
  // leaves the output empty instead of keeping the earlier result.
  EXPECT_EQ(-1, l.forward(in, out));
  l.top_k = 0;
  EXPECT_EQ(-100, l.forward(in, out));
  EXPECT_TRUE(out.empty());
  l.top_k = 2;  // NaN after every number
  ASSERT_EQ(0, l.forward(floats(3, 1, 1, {std::nanf(""), -5, 1}), out));
  EXPECT_EQ((std::vector<float>{2, 1}), float_values(out));
}

TEST(VectorLog, EqualsItsTranscriptionBitForBit) {
  // The list covers zeros of both signs, a negative, NaN, subnormals, the smallest normal number,
  // and the two sides of the square root of one half.
  std::vector<float> v = {0.0f, -1.0f, -0.0f, std::nanf(""), 1e-45f, 1e-40f, 1.17549435e-38f, 0.5f, 0.70710677f,
                          0.70710683f, 1.0f, 2.0f, 1e30f};
  // Multiplying by a constant spaces the samples evenly on a logarithmic scale, so every exponent
  // up to 1e30 gets its share.
  for (float x = 1e-38f; x <= 1e30f; x *= 1.0007f) v.push_back(x);
  std::mt19937 rng(9);
  // Positive floats sort in the same order as their bit patterns, so drawing the pattern reaches
  // all magnitudes, subnormals included, where drawing the value would hit almost only the
  // largest.
  std::uniform_int_distribution<uint32_t> pattern(1, 0x7149f2caU);  // (0, 1e30]
  for (int i = 0; i < 20000; i++) {
    const uint32_t u = pattern(rng);
    float f;
    std::memcpy(&f, &u, 4);
    v.push_back(f);
  }
  while (v.size() % 4) v.push_back(1.0f);
  size_t mismatches = 0;
  for (size_t i = 0; i < v.size(); i += 4) {
    float out[4];
    // Four values are read at a time, which is why v is padded to a multiple of four beforehand.
    vlog4(&v[i], out);
    for (int j = 0; j < 4; j++) {
      const float x = v[i + j];
      // The counter goes up only when the bits differ, and the comparison with 10 limits the
      // printed failures. Later mismatches are still counted and fail the final check.
      if (bits(out[j]) != bits(fvtest::oracle_vlog(x)) && mismatches++ < 10) {
        ADD_FAILURE() << "vlog4(" << x << ") = " << out[j] << ", transcription " << fvtest::oracle_vlog(x);
      }
      if (x >= 1.17549435e-38f && x <= 1e30f) {
        // The error bound is relative for large logarithms but never drops below 2e-7, because
        // near x = 1 the logarithm approaches 0.
        EXPECT_NEAR(std::log(double(x)), out[j], 2e-7 * std::max(1.0, std::fabs(std::log(double(x))))) << x;
      }
      // Written as a negation so that NaN is included with zeros and negatives. The result is
      // itself a NaN and equals nothing, so its bits are compared.
      if (!(x > 0.0f)) {
        EXPECT_EQ(0xffffffffu, bits(out[j])) << x;
      }
    }
  }
  EXPECT_EQ(0u, mismatches);
}

}  // namespace
}  // namespace fv
