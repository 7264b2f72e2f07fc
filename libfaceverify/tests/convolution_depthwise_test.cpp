// ConvolutionDepthWise: group 1 is Convolution, more groups are separate
// convolutions per channel slice, on all four compute paths; invalid groups
// and its readers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "libfaceverify/engine/layer_registry.h"
#include "libfaceverify/engine/layers/convolution_depthwise.h"
#include "libfaceverify/testing/layer_oracles.h"
#include "platform/testing/stderr_capture.h"

namespace fv {
namespace {

using fvtest::ConvParams;

// Float values are multiples of 1/64, so products are multiples of 1/4096. With at most 27 taps
// here, 27 × 200 × 200 plus a bias stays far below 2^24 such units, so the sums are exact in float
// and their order cannot change a bit. For the integer types the range must fit the type, or the
// cast would alter the value. The generator is passed by reference, so an added draw changes the
// data of the cases after it.
Tensor random_values(std::mt19937& rng, int32_t w, int32_t h, int32_t c, int32_t type, int32_t q, int32_t mult,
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

// Channels [from, from + n) of t as their own tensor (a copy).
Tensor slice(const Tensor& t, int32_t from, int32_t n, int32_t w, int32_t h) {
  Tensor s(w, h, n, t.elemtype, t.q, t.mult);
  // Channels are taken to lie back to back, so w and h must be those of t; other values would
  // shift where the slice starts.
  const size_t per = static_cast<size_t>(w) * h * t.elemsize();
  std::memcpy(s.data, static_cast<const unsigned char*>(t.data) + per * from, per * n);
  return s;
}

// The two ranges are the largest raw magnitudes drawn for input and weights. A float is divided by
// 64 afterwards, so 200 means ±3.125.
struct Path {
  const char* what;
  int32_t input, weight, bias, in_range, w_range;
};

const Path kPaths[] = {
    {"float", ELEM_FLOAT32, ELEM_FLOAT32, ELEM_FLOAT32, 200, 200},
    {"int16 x int16", ELEM_INT16, ELEM_INT16, ELEM_INT16, 3000, 3000},
    {"int16 x int8", ELEM_INT16, ELEM_INT8, ELEM_INT16, 3000, 127},
    {"int8 x int8", ELEM_INT8, ELEM_INT8, ELEM_INT16, 127, 127},
};

// Both channels and num_output must be multiples of group, since the test divides them without
// checking.
struct Grouping {
  int32_t channels, num_output, group, kernel, stride, pad;
  bool bias;
};

const Grouping kGroupings[] = {
    {3, 5, 1, 3, 1, 1, true},   // one group: plain convolution
    {4, 4, 4, 3, 2, 1, true},   // one channel per group
    {6, 4, 2, 3, 1, -233, false},
    {4, 8, 2, 1, 1, 0, true},
};

TEST(ConvolutionDepthWise, GroupsAreSeparateConvolutions) {
  std::mt19937 rng(42);
  for (const Path& path : kPaths) {
    for (const Grouping& g : kGroupings) {
      SCOPED_TRACE(std::string(path.what) + ", group " + std::to_string(g.group) + " of " +
                   std::to_string(g.channels));
      // e is the input channels and f the outputs of one group, kk the taps of a window in one
      // channel. The row with 6 channels, 4 outputs and 2 groups has e = 3, f = 2, kk = 9, so 4 ×
      // 9 × 3 = 108 weights, 54 for each group.
      const int32_t e = g.channels / g.group, f = g.num_output / g.group, kk = g.kernel * g.kernel;
      const bool is_float = path.input == ELEM_FLOAT32;
      // On the integer paths the exponents leave a right shift of 6 + 9 − 8 = 7.
      const int32_t in_q = is_float ? 0 : 6, w_q = is_float ? 0 : 9, out_q = is_float ? 0 : 8;
      ConvolutionDepthWiseLayer l;
      l.num_output = g.num_output;
      l.kernel_size = g.kernel;
      l.dilation = 1;
      l.stride = g.stride;
      l.pad = g.pad;
      l.bias_term = g.bias;
      l.out_q = out_q;
      l.group = g.group;
      const Tensor in = random_values(rng, 7, 6, g.channels, path.input, in_q, 2, path.in_range);
      l.weight_data = random_values(rng, g.num_output * kk * e, 1, 1, path.weight, w_q, 3, path.w_range);
      // Without a bias both l.bias_data and the oracle's b_k stay empty.
      if (g.bias) l.bias_data = random_values(rng, g.num_output, 1, 1, path.bias, 10, 1, 2000);
      Tensor out;
      ASSERT_EQ(0, l.forward(in, out));
      const ConvParams p = {f, g.kernel, 1, g.stride, g.pad, out_q};
      for (int32_t k = 0; k < g.group; k++) {
        const Tensor in_k = slice(in, k * e, e, in.w, in.h);
        Tensor w_k(f * kk * e, 1, 1, path.weight, w_q, 3);
        // Weights are stored group after group: group 1 of the 108-weight row starts at element
        // 54. The offset is counted in elements and then scaled by the element size, which differs
        // between the paths.
        std::memcpy(w_k.data, static_cast<const unsigned char*>(l.weight_data.data) +
                                  static_cast<size_t>(k) * f * kk * e * w_k.elemsize(),
                    w_k.byte_size());
        Tensor b_k;
        // slice cuts along channels, so the biases are viewed as num_output channels of one value,
        // cut, and turned back into a row of f.
        if (g.bias) b_k = slice(l.bias_data.reshape(1, 1, g.num_output), k * f, f, 1, 1).reshape(f, 1, 1);
        const Tensor want = fvtest::oracle_convolution(in_k, w_k, b_k, p);
        const Tensor got = slice(out, k * f, f, out.w, out.h);
        // The sizes must agree first, because memcmp reads the wanted length from both buffers.
        ASSERT_EQ(want.byte_size(), got.byte_size());
        EXPECT_EQ(0, std::memcmp(want.data, got.data, want.byte_size())) << "group " << k;
      }
      // With one group the output must also match the plain layer byte for byte, given the same
      // parameters, weights and biases.
      if (g.group == 1) {
        ConvolutionLayer c;
        c.num_output = l.num_output, c.kernel_size = l.kernel_size, c.dilation = 1, c.stride = l.stride;
        c.pad = l.pad, c.bias_term = l.bias_term, c.out_q = l.out_q;
        c.weight_data = l.weight_data;
        c.bias_data = l.bias_data;
        Tensor plain;
        ASSERT_EQ(0, c.forward(in, plain));
        ASSERT_EQ(plain.byte_size(), out.byte_size());
        EXPECT_EQ(0, std::memcmp(plain.data, out.data, out.byte_size()));
      }
    }
  }
}

TEST(ConvolutionDepthWise, Refusals) {
  ConvolutionDepthWiseLayer l;
  l.num_output = 4, l.kernel_size = 1, l.dilation = 1, l.stride = 1, l.group = 4;
  // The count 4 × 6 / 4 = 6 divides evenly although 6 channels do not split into 4 groups, so the
  // grouping is what gets refused, with -100 instead of -1.
  l.weight_data = Tensor(4 * 6 / 4, 1, 1, ELEM_FLOAT32);
  Tensor in(2, 2, 6, ELEM_FLOAT32);
  Tensor out;
  {
    testing_support::StderrCapture err;
    EXPECT_EQ(-100, l.forward(in, out));
    EXPECT_EQ("ConvolutionDepthWise invalid group 4\n", err.text());
  }
  EXPECT_TRUE(out.empty());
  // Weights counted per group: 4 outputs × 1 × 2 channels.
  l.group = 2;
  Tensor in4(2, 2, 4, ELEM_FLOAT32);
  std::memset(in4.data, 0, in4.byte_size());
  l.weight_data = Tensor(7, 1, 1, ELEM_FLOAT32);
  EXPECT_EQ(-1, l.forward(in4, out));
  l.weight_data = Tensor(8, 1, 1, ELEM_FLOAT32);
  std::memset(l.weight_data.data, 0, 32);
  EXPECT_EQ(0, l.forward(in4, out));
  // Eight weights are the right count, so this call gets as far as the type check. The 2 in the
  // message is the input's type, not the weights'.
  l.weight_data = Tensor(8, 1, 1, ELEM_INT16);
  {
    testing_support::StderrCapture err;
    EXPECT_EQ(-1, l.forward(Tensor(2, 2, 4, ELEM_INT8), out));
    EXPECT_EQ("convolutiondepthwise unsupport the type 2!!!\n", err.text());
  }
}

TEST(ConvolutionDepthWise, Readers) {
  struct Case {
    const char* text;
    int code;
    const char* message;
  };
  // The first row lacks only the group: the scan meets the end of the text and returns -1. The
  // second is already one value short for the convolution part, so that reader's message is the
  // only one. A group of 0 is refused without a message.
  const Case cases[] = {
      {"4 3 1 1 1 1 0", -1, "ConvolutionDepthWise load_param failed -1\n"},
      {"4 3 1 1 1 1", -1, "Convolution load_param failed 6\n"},
      {"4 3 1 1 1 1 0 0", -1, ""},
      {"4 3 1 1 1 1 0 2", 0, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    std::unique_ptr<Layer> l(create_layer("ConvolutionDepthWise"));
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(1, l->single_blob);
    EXPECT_EQ(0, l->supports_inplace);
    FILE* f = std::tmpfile();
    std::fputs(k.text, f);
    std::rewind(f);
    testing_support::StderrCapture err;
    EXPECT_EQ(k.code, l->load_param(f));
    EXPECT_EQ(k.message, err.text());
    std::fclose(f);
  }
  // Eight words, 32 bytes, are consumed and the 99 stays for whatever comes next.
  const int32_t words[9] = {4, 3, 1, 1, 1, 1, 0, 2, 99};
  ConvolutionDepthWiseLayer l;
  MemCursor c(words, sizeof words);
  ASSERT_EQ(0, l.load_param_mem(c));
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(words) + 32, c.pos);
  EXPECT_EQ(2, l.group);
  // The memory reader must refuse a group of 0 as well, since the channel counts per group are
  // found by dividing by it.
  const int32_t zero_group[8] = {4, 3, 1, 1, 1, 1, 0, 0};
  MemCursor z(zero_group, sizeof zero_group);
  EXPECT_EQ(-1, l.load_param_mem(z));
}

}  // namespace
}  // namespace fv
