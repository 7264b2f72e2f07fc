// Convolution against the naive oracle on every type path, its sizes and
// window origins, and what it refuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <set>

#include "libfaceverify/engine/kernels.h"
#include "libfaceverify/engine/layers/convolution.h"
#include "libfaceverify/testing/layer_oracles.h"
#include "platform/testing/stderr_capture.h"

namespace fv {
namespace {

using fvtest::ConvParams;
using fvtest::float_values;
using fvtest::int_values;
using fvtest::oracle_convolution;

// Float values are multiples of 1/64. In the sweep below, 75 taps of 256 × 64 plus a bias of 3000
// × 64 come to 1,420,800 units of 1/4096, under 2^24, so scalar and vector kernels must agree to
// the bit in whatever order they add. Integer ranges must fit the element type, or the cast would
// change the value.
Tensor random_tensor(std::mt19937& rng, int32_t w, int32_t h, int32_t c, int32_t type, int32_t q, int32_t mult,
                     int32_t range) {
  Tensor t(w, h, c, type, q, mult);
  std::uniform_int_distribution<int32_t> d(-range, range);
  for (size_t i = 0; i < t.total(); i++) {
    if (type == ELEM_FLOAT32) t.ptr<float>()[i] = static_cast<float>(d(rng)) / 64.0f;
    else if (type == ELEM_INT16) t.ptr<int16_t>()[i] = static_cast<int16_t>(d(rng));
    else t.ptr<int8_t>()[i] = static_cast<int8_t>(d(rng));
  }
  return t;
}

// bias_term is not set here: the tests switch the bias on by filling bias_data and off by leaving
// it empty.
void set_params(ConvolutionLayer& l, const ConvParams& p) {
  l.num_output = p.num_output;
  l.kernel_size = p.kernel_size;
  l.dilation = p.dilation;
  l.stride = p.stride;
  l.pad = p.pad;
  l.out_q = p.out_q;
}

// Element types of input, weights and biases, with value ranges that let
// some sums saturate.
struct TypePath {
  const char* name;
  int32_t input, weight, bias;
  // Largest raw magnitudes drawn. Floats are divided by 64 afterwards, so 256 means ±4.
  int32_t input_range, weight_range;
};

// On the int16 × int16 path one product can reach 4000 × 6000 = 24,000,000. Shifted right by 12
// that is 5,859, and six of the same sign pass 32,767. The int8 ranges stop at 127 to stay within
// the type.
const TypePath kPaths[] = {
    {"float", ELEM_FLOAT32, ELEM_FLOAT32, ELEM_FLOAT32, 256, 64},
    {"int16 x int16", ELEM_INT16, ELEM_INT16, ELEM_INT16, 4000, 6000},
    {"int16 x int8", ELEM_INT16, ELEM_INT8, ELEM_INT16, 4000, 127},
    {"int8 x int8", ELEM_INT8, ELEM_INT8, ELEM_INT16, 127, 127},
};

// A failed ASSERT leaves only this helper, not the test that called it. Callers with more work to
// do wrap the call in ASSERT_NO_FATAL_FAILURE.
void expect_same(const Tensor& want, const Tensor& got) {
  ASSERT_EQ(want.w, got.w);
  ASSERT_EQ(want.h, got.h);
  ASSERT_EQ(want.c, got.c);
  ASSERT_EQ(want.elemtype, got.elemtype);
  EXPECT_EQ(want.q, got.q);
  // The output's mult must be 1 whatever the input and weights carried.
  EXPECT_EQ(1, got.mult);
  if (want.elemtype == ELEM_FLOAT32) {
    const std::vector<float> a = float_values(want), b = float_values(got);
    // Comparing the four bytes tells -0 from +0 and lets equal NaN patterns pass, neither of which
    // == would do.
    for (size_t i = 0; i < a.size(); i++) ASSERT_EQ(0, std::memcmp(&a[i], &b[i], 4)) << i << " " << a[i] << " " << b[i];
  } else {
    ASSERT_EQ(int_values(want), int_values(got));
  }
}

// The smallest input side, up to 40, that gives the wanted output side.
int32_t input_side(const ConvParams& p, int32_t want) {
  // Tries sides upwards instead of inverting the size formula, which rounds: kernel 3, stride 2
  // and no padding give 2 outputs for sides 5 and 6, and 5 is returned. A limit of 40 suffices for
  // the largest unpadded case, 11 outputs at stride 3 with a window extent of 9: 10 × 3 + 9 = 39.
  // The result 0 means no side fits.
  for (int32_t n = 1; n <= 40; n++) {
    if (fvtest::oracle_conv_side(n, p) == want) return n;
  }
  return 0;
}

// Runs with every kernel level this processor has: the scalar kernels, and
// the vector ones up to the highest.
class ConvolutionKernels : public ::testing::TestWithParam<KernelLevel> {
 protected:
  void SetUp() override {
    // The check must come before the level is set, since running instructions the processor lacks
    // would end the process. A skip in SetUp also keeps the test body from running.
    if (GetParam() > best_kernel_level()) GTEST_SKIP() << "the processor lacks this level";
    set_kernel_level(GetParam());
  }
  // The level is set outside the layer objects and would carry over into later tests. TearDown
  // also runs after a failed or skipped test.
  void TearDown() override { use_scalar_kernels(false); }
};

INSTANTIATE_TEST_SUITE_P(Kernels, ConvolutionKernels, ::testing::Values(KERNELS_SCALAR, KERNELS_AVX2, KERNELS_AVX512),
                         [](const ::testing::TestParamInfo<KernelLevel>& i) {
                           // The names become part of the test names, so they must be unique and
                           // free of spaces and punctuation.
                           return i.param == KERNELS_SCALAR ? "scalar" : i.param == KERNELS_AVX2 ? "avx2" : "avx512";
                         });

TEST_P(ConvolutionKernels, EqualsTheOracleOnEveryPathAndGeometry) {
  std::mt19937 rng(42);
  // These record the output heights and the output areas modulo 8 that were really run, for the
  // check at the end.
  std::set<int32_t> heights, residues;
  int index = 0;
  for (int32_t k : {1, 3, 5})
    for (int32_t stride : {1, 2, 3})
      for (int32_t pad : {0, 1, 2, -1, -233})
        for (int32_t dilation : {1, 2}) {
          // The other dimensions are derived from this counter, which keeps the sweep at 90
          // geometries instead of multiplying the loops. It advances before a geometry can be
          // skipped, so a skip does not shift the later ones.
          index++;
          ConvParams p{1 + index % 4, k, dilation, stride, pad, 0};
          const int32_t want_h = 1 + index % 9, want_w = 1 + (index * 5) % 11;
          const int32_t h = input_side(p, want_h), w = input_side(p, want_w);
          if (h == 0 || w == 0) continue;
          const int32_t c = 1 + index % 3;
          for (const TypePath& path : kPaths) {
            for (bool with_bias : {false, true}) {
              SCOPED_TRACE(::testing::Message() << path.name << " k " << k << " s " << stride << " pad " << pad
                                                << " d " << dilation << " in " << w << "x" << h << "x" << c
                                                << " bias " << with_bias);
              const bool is_float = path.input == ELEM_FLOAT32;
              const int32_t in_q = is_float ? 0 : 6 + index % 4, w_q = is_float ? 0 : 8 + index % 6;
              // The right shift, in_q + w_q − out_q, is 9 for an odd index and 12 for an even one.
              // Index 1 has in_q 7 and w_q 9, so out_q is 16 − 9 = 7.
              p.out_q = is_float ? 3 : in_q + w_q - (index % 2 ? 9 : 12);
              ConvolutionLayer l;
              set_params(l, p);
              const Tensor in = random_tensor(rng, w, h, c, path.input, in_q, 1 + index % 3, path.input_range);
              l.weight_data = random_tensor(rng, p.num_output * k * k * c, 1, 1, path.weight, w_q, 3 + index % 3,
                                            path.weight_range);
              if (with_bias) {
                // Bias exponents now and then too far apart, which drops the bias.
                const int32_t b_q = is_float ? 0 : in_q + w_q - (index % 7 == 0 ? 33 : index % 12);
                l.bias_data = random_tensor(rng, p.num_output, 1, 1, path.bias, b_q, 1, 3000);
              }
              Tensor out;
              ASSERT_EQ(0, l.forward(in, out));
              ASSERT_NO_FATAL_FAILURE(expect_same(oracle_convolution(in, l.weight_data, l.bias_data, p), out));
              heights.insert(out.h);
              residues.insert(out.w * out.h % 8);
            }
          }
        }
  // Guards the sweep itself: skipped geometries or edited lists could silently lose a height or a
  // remainder. Heights 1 to 9 cover less than one block of eight rows, exactly one, and one row
  // more.
  for (int32_t y = 1; y <= 9; y++) EXPECT_EQ(1u, heights.count(y)) << "output height " << y;
  EXPECT_EQ(8u, residues.size());
}

TEST(Convolution, FaceSizedFirstLayer) {
  std::mt19937 rng(1);
  ConvolutionLayer l;
  const ConvParams p{64, 3, 1, 2, 0, 10};
  set_params(l, p);
  const Tensor in = random_tensor(rng, 96, 96, 3, ELEM_INT16, 7, 1, 8000);
  // 64 outputs × 9 taps × 3 channels. The side is (96 − 3) / 2 + 1 = 47, rounding down, and the
  // shift is 7 + 14 − 10 = 11.
  l.weight_data = random_tensor(rng, 64 * 27, 1, 1, ELEM_INT16, 14, 4, 9000);
  l.bias_data = random_tensor(rng, 64, 1, 1, ELEM_INT16, 12, 1, 9000);
  Tensor out;
  ASSERT_EQ(0, l.forward(in, out));
  EXPECT_EQ(47, out.w);
  EXPECT_EQ(47, out.h);
  EXPECT_EQ(64, out.c);
  expect_same(oracle_convolution(in, l.weight_data, l.bias_data, p), out);
}

// One row of powers of two against weights of 1: each output is the sum of
// the columns its window reads.
TEST(Convolution, SamePaddingPutsTheOddColumnOnTheRight) {
  ConvolutionLayer l;
  // Five outputs at stride 2 need 4 × 2 + 3 = 11 columns for the 10 present, so one is padded.
  // Windows start at columns 0, 2, 4, 6 and 8, and the last reads 256, 512 and the padding. The
  // single row is padded above and below, so only the middle weights meet data.
  set_params(l, {1, 3, 1, 2, -233, 0});
  Tensor in(10, 1, 1, ELEM_FLOAT32);
  for (int32_t i = 0; i < 10; i++) in.ptr<float>()[i] = static_cast<float>(1 << i);
  l.weight_data.create(9, 1, 1, ELEM_FLOAT32);
  for (int i = 0; i < 9; i++) l.weight_data.ptr<float>()[i] = 1.0f;
  Tensor out;
  ASSERT_EQ(0, l.forward(in, out));
  ASSERT_EQ(5, out.w);
  ASSERT_EQ(1, out.h);
  EXPECT_EQ((std::vector<float>{1 + 2 + 4, 4 + 8 + 16, 16 + 32 + 64, 64 + 128 + 256, 256 + 512}), float_values(out));
}

TEST(Convolution, WindowOneShortOfTheInput) {
  struct Case {
    int32_t stride, columns;
  };
  // The column count is −1 / stride + 1. At stride 2 the division truncates to 0, giving one
  // column; at stride 1 it stays −1, giving none, which still returns 0. The one window covers the
  // whole input, 1 + 2 + … + 6 = 21, and its column past the edge adds nothing.
  for (Case k : {Case{2, 1}, Case{1, 0}}) {
    ConvolutionLayer l;
    set_params(l, {1, 3, 1, k.stride, 0, 0});
    l.weight_data.create(9, 1, 1, ELEM_FLOAT32);
    for (int i = 0; i < 9; i++) l.weight_data.ptr<float>()[i] = 1.0f;
    Tensor in(2, 3, 1, ELEM_FLOAT32);  // Wp − ext = −1
    for (int i = 0; i < 6; i++) in.ptr<float>()[i] = static_cast<float>(i + 1);
    Tensor out;
    ASSERT_EQ(0, l.forward(in, out));
    EXPECT_EQ(k.columns, out.w);
    if (k.columns == 1) {
      EXPECT_EQ(std::vector<float>{21.0f}, float_values(out));
    }
  }
}

TEST(Convolution, UnsupportedTypeCombinations) {
  struct Case {
    int32_t input, weight;
    const char* message;
  };
  // The number in the message is the input's element type. Two weights are the right count for 2
  // outputs, a 1 × 1 kernel and 1 channel, so the types are the only thing wrong.
  const Case cases[] = {{ELEM_INT16, ELEM_FLOAT32, "convolution unsupport the type 1!!!\n"},
                        {ELEM_INT8, ELEM_INT16, "convolution unsupport the type 2!!!\n"},
                        {ELEM_UINT8, ELEM_INT8, "convolution unsupport the type 3!!!\n"}};
  for (const Case& k : cases) {
    ConvolutionLayer l;
    set_params(l, {2, 1, 1, 1, 0, 0});
    l.weight_data.create(2, 1, 1, k.weight);
    testing_support::StderrCapture err;
    Tensor out;
    EXPECT_EQ(-1, l.forward(Tensor(3, 2, 1, k.input), out));
    EXPECT_EQ(k.message, err.text());
    EXPECT_EQ(3, out.w);  // created before the type is looked at
    EXPECT_EQ(2, out.c);
  }
}

TEST(Convolution, WeightsThatDoNotFitAreRefused) {
  struct Case {
    const char* what;
    int32_t input, weight_type, weight_count, bias_type, bias_count, out_q;
  };
  // The right count is 2 outputs × 1 tap × 6 channels = 12, and the rows without biases show that
  // the weights alone are refused. In the last two rows input and weight exponents are both 0, so
  // the shift is −out_q: −1 and 32.
  const Case cases[] = {
      {"no weights", ELEM_INT16, ELEM_INT16, 0, ELEM_INT16, 0, 0},
      {"one weight short", ELEM_INT16, ELEM_INT16, 11, ELEM_INT16, 0, 0},
      {"one weight too many", ELEM_INT8, ELEM_INT8, 13, ELEM_INT16, 0, 0},
      {"too few biases", ELEM_INT16, ELEM_INT16, 12, ELEM_INT16, 1, 0},
      {"float biases on an integer path", ELEM_INT16, ELEM_INT8, 12, ELEM_FLOAT32, 2, 0},
      {"int8 biases on an integer path", ELEM_INT8, ELEM_INT8, 12, ELEM_INT8, 2, 0},
      {"int16 weights on the float path", ELEM_FLOAT32, ELEM_INT16, 12, ELEM_FLOAT32, 2, 0},
      {"int16 biases on the float path", ELEM_FLOAT32, ELEM_FLOAT32, 12, ELEM_INT16, 2, 0},
      {"a shift below 0", ELEM_INT16, ELEM_INT16, 12, ELEM_INT16, 2, 1},
      {"a shift of 32", ELEM_INT16, ELEM_INT16, 12, ELEM_INT16, 2, -32},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ConvolutionLayer l;
    set_params(l, {2, 1, 1, 1, 0, k.out_q});  // K = 6 input channels
    l.weight_data.create(k.weight_count, 1, 1, k.weight_type);
    l.bias_data.create(k.bias_count, 1, 1, k.bias_type);
    Tensor in(2, 2, 6, k.input);
    std::memset(in.data, 0, in.byte_size());
    Tensor out;
    EXPECT_EQ(-1, l.forward(in, out));
  }
}

TEST(Convolution, OutputTooLargeToAllocate) {
  ConvolutionLayer l;
  // Each side, 1 + 2 × 2^29, still fits an int32, but the area is about 2^60 elements. The failure
  // must be -100, as distinct from the -1 for bad weights, and leave no half-made output.
  set_params(l, {1, 1, 1, 1, 1 << 29, 0});  // 2^30 + 1 columns and rows
  l.weight_data.create(1, 1, 1, ELEM_INT16);
  Tensor out;
  EXPECT_EQ(-100, l.forward(Tensor(1, 1, 1, ELEM_INT16), out));
  EXPECT_TRUE(out.empty());
}

// The many-channel kernel packs the taps of the whole output, about four
// times the eight-row path's buffer: where memory allows only the smaller
// buffer, the layer still gives the same values at every level.
TEST_P(ConvolutionKernels, TightMemoryGivesTheSameValues) {
  std::mt19937 rng(3);
  const ConvParams p{4, 3, 1, 1, 1, 10};
  ConvolutionLayer l;
  set_params(l, p);
  const Tensor in = random_tensor(rng, 16, 16, 8, ELEM_INT16, 8, 1, 3000);
  l.weight_data = random_tensor(rng, 4 * 9 * 8, 1, 1, ELEM_INT16, 12, 3, 3000);
  l.bias_data = random_tensor(rng, 4, 1, 1, ELEM_INT16, 14, 1, 3000);
  Tensor out;
  // The taps are 9 per window × 8 channels × 256 positions × 2 bytes = 36,864, so the limit lies
  // between the two buffers. It is set after the inputs are made, so they do not run into it.
  tensor_testing::set_storage_limit(20000);  // packed taps 36,864 bytes, one row block 9,216
  const int r = l.forward(in, out);
  // The limit is lifted before the result is asserted: a failing ASSERT returns at once and would
  // leave it in force for later tests.
  tensor_testing::set_storage_limit(UINT64_MAX);
  ASSERT_EQ(0, r);
  ASSERT_NO_FATAL_FAILURE(expect_same(oracle_convolution(in, l.weight_data, l.bias_data, p), out));
}

TEST(Convolution, ParameterReadersRefuseSizesBelowOne) {
  const int32_t good[7] = {4, 3, 1, 2, 0, 1, 8};
  // -1 stands for the unchanged values, which must be accepted. The dilation is tried with -1 and
  // the other three with 0.
  for (int field : {-1, 0, 1, 2, 3}) {  // num_output, kernel_size, dilation, stride
    int32_t v[7];
    std::memcpy(v, good, sizeof v);
    if (field >= 0) v[field] = field == 2 ? -1 : 0;
    const int want = field < 0 ? 0 : -1;
    SCOPED_TRACE(field);
    ConvolutionLayer mem, bin, text;
    MemCursor c(v, sizeof v);
    EXPECT_EQ(want, mem.load_param_mem(c));
    FILE* f = std::tmpfile();
    // One file holds the 28 binary bytes and then the text. The text reader starts where the
    // binary one stopped, so on the accepted pass the binary reader must consume exactly seven
    // words.
    std::fwrite(v, 4, 7, f);
    std::fprintf(f, "%d %d %d %d %d %d %d", v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
    std::rewind(f);
    EXPECT_EQ(want, bin.load_param_bin(f));
    EXPECT_EQ(want, text.load_param(f));
    std::fclose(f);
    if (field < 0) {
      for (ConvolutionLayer* l : {&mem, &bin, &text}) {
        EXPECT_EQ(4, l->num_output);
        EXPECT_EQ(8, l->out_q);
      }
    }
  }
  FILE* f = std::tmpfile();
  std::fputs("4 3 1 2 0 1", f);
  std::rewind(f);
  testing_support::StderrCapture err;
  ConvolutionLayer l;
  EXPECT_EQ(-1, l.load_param(f));
  EXPECT_EQ("Convolution load_param failed 6\n", err.text());
  std::fclose(f);
  // The cursor holds 24 bytes where seven words need 28, so the memory reader must stop at its end
  // and fail.
  const int32_t six[6] = {4, 3, 1, 2, 0, 1};
  MemCursor c(six, sizeof six);
  EXPECT_EQ(-1, l.load_param_mem(c));
}

}  // namespace
}  // namespace fv
