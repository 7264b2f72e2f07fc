// Deconvolution against the gather rule (input spread by the stride, taps
// from offset m, not mirrored), its size rule and its relation to a 1 × 1
// convolution.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "libfaceverify/engine/layer_registry.h"
#include "libfaceverify/engine/layers/deconvolution.h"
#include "libfaceverify/testing/layer_oracles.h"
#include "platform/testing/stderr_capture.h"

namespace fv {
namespace {

using fvtest::int_values;

// Output (o, y, x) as a 64-bit sum over the taps that land on real samples,
// requantised like the weighted layers (integers) or left as the sum (float).
std::vector<double> gather(const std::vector<double>& in, int32_t W, int32_t H, int32_t C,
                           const std::vector<double>& w, int32_t num_output, int32_t k, int32_t s, int32_t pad,
                           int32_t d, int32_t* out_w, int32_t* out_h) {
  // One input sample covers ext output columns. For W 4, kernel 3, stride 2, pad 1, dilation 1,
  // ext is 3 and the width 2 × 3 + 3 − 2 = 7.
  const int32_t ext = d * (k - 1) + 1;
  *out_w = s * (W - 1) + ext - 2 * pad;
  *out_h = s * (H - 1) + ext - 2 * pad;
  // Size of the input once s − 1 empty positions stand between neighbouring samples: W 4 at stride
  // 2 spreads to 4 + 3 = 7 columns, with samples at 0, 2, 4 and 6.
  const int32_t dW = W + (W - 1) * (s - 1), dH = H + (H - 1) * (s - 1);
  // The sizes cancel, leaving m = d × (k − 1) − pad, so the halving is exact and the offset found
  // from the width serves the rows as well. Kernel 3 with pad 1 gives 1; kernel 3 with dilation 2
  // and no pad gives 4.
  const int32_t m = (*out_w + d * (k - 1) - dW) / 2;
  std::vector<double> out;
  for (int32_t o = 0; o < num_output; o++)
    for (int32_t y = 0; y < *out_h; y++)
      for (int32_t x = 0; x < *out_w; x++) {
        // A double holds these integer sums exactly: with values up to 3000 and at most 18 taps a
        // sum stays below 2^28.
        double acc = 0;
        for (int32_t ci = 0; ci < C; ci++)
          for (int32_t ky = 0; ky < k; ky++)
            for (int32_t kx = 0; kx < k; kx++) {
              const int32_t v = y - m + d * ky, u = x - m + d * kx;
              // The range is tested before the remainder, so a negative position never reaches v /
              // s. A non-zero remainder is a gap between samples and adds nothing.
              if (v < 0 || u < 0 || v >= dH || u >= dW || v % s || u % s) continue;
              // Weights are ordered by output channel, input channel, kernel row and kernel
              // column. Dividing by s turns a spread position back into an input index.
              acc += w[((static_cast<size_t>(o) * C + ci) * k + ky) * k + kx] *
                     in[(static_cast<size_t>(ci) * H + v / s) * W + u / s];
            }
        // Pushed channel by channel, so index / (width × height) gives the output channel. The
        // caller relies on that to pick the bias.
        out.push_back(acc);
      }
  return out;
}

TEST(Deconvolution, Int16AgainstGatherRule) {
  struct Case {
    int32_t W, H, C, num_output, k, s, pad, d;
  };
  // The second case has a stride above its kernel size: output row 2 and column 2 meet no sample
  // at all and hold the bias alone. The third dilates without spreading, and the fourth has a
  // single input row.
  const Case cases[] = {{4, 3, 2, 3, 3, 2, 1, 1}, {5, 4, 3, 2, 2, 3, 0, 1}, {3, 3, 1, 2, 3, 1, 0, 2},
                        {4, 1, 1, 1, 3, 2, 1, 1}};
  std::mt19937 rng(8);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.W) + " wide, kernel " + std::to_string(c.k) + ", stride " + std::to_string(c.s));
    DeconvolutionLayer l;
    l.num_output = c.num_output, l.kernel_size = c.k, l.stride = c.s, l.pad = c.pad, l.dilation = c.d;
    l.bias_term = 1, l.out_q = 7;
    std::uniform_int_distribution<int32_t> dist(-3000, 3000);
    Tensor in(c.W, c.H, c.C, ELEM_INT16, 8, 2);
    std::vector<double> x(in.total()), w(static_cast<size_t>(c.num_output) * c.C * c.k * c.k);
    // The oracle's copy is taken from the value already narrowed to 16 bits, so both sides compute
    // from the same numbers.
    for (size_t i = 0; i < x.size(); i++) x[i] = in.ptr<int16_t>()[i] = static_cast<int16_t>(dist(rng));
    l.weight_data = Tensor(static_cast<int32_t>(w.size()), 1, 1, ELEM_INT16, 10, 3);
    for (size_t i = 0; i < w.size(); i++) w[i] = l.weight_data.ptr<int16_t>()[i] = static_cast<int16_t>(dist(rng));
    l.bias_data = Tensor(c.num_output, 1, 1, ELEM_INT16, 12, 1);
    for (int32_t o = 0; o < c.num_output; o++) l.bias_data.ptr<int16_t>()[o] = static_cast<int16_t>(dist(rng));
    Tensor out;
    ASSERT_EQ(0, l.forward(in, out));
    int32_t ow, oh;
    const std::vector<double> sums = gather(x, c.W, c.H, c.C, w, c.num_output, c.k, c.s, c.pad, c.d, &ow, &oh);
    ASSERT_EQ(ow, out.w);
    ASSERT_EQ(oh, out.h);
    std::vector<int64_t> want;
    const size_t plane = static_cast<size_t>(ow) * oh;
    for (size_t i = 0; i < sums.size(); i++) {
      const int64_t b = l.bias_data.ptr<int16_t>()[i / plane];
      // The product of mults is 2 × 3 = 6. The sum stands at q 8 + 10 = 18 and the bias at q 12,
      // so the bias is scaled by 2^6 = 64 before the two are added; 1 << 10 is half of the final
      // divisor.
      int64_t v = static_cast<int64_t>(sums[i]) * 6 + b * 64 + (int64_t{1} << 10);  // shift 8 + 10 − 7 = 11
      // Division by 2048 rounding down for either sign, without shifting a negative number: v = −1
      // gives −((1 + 2047) >> 11) = −1.
      v = v >= 0 ? v >> 11 : -((-v + 2047) >> 11);
      want.push_back(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
    }
    EXPECT_EQ(want, int_values(out));
  }
}

// W 4, kernel 3, stride 2, pad 1: width 7, and column 0 sees input column 0
// through tap kx = 1 alone.
TEST(Deconvolution, WidthSevenAndColumnZero) {
  DeconvolutionLayer l;
  l.num_output = 1, l.kernel_size = 3, l.stride = 2, l.pad = 1, l.dilation = 1;
  l.weight_data = Tensor(9, 1, 1, ELEM_FLOAT32);
  // With H 1 the row offset m is 1, so only ky = 1 meets the one input row. The weights 100, 10
  // and 1 show in the decimal digits which tap took which sample.
  const float w[9] = {0, 0, 0, 100, 10, 1, 0, 0, 0};  // middle row only
  std::memcpy(l.weight_data.data, w, sizeof w);
  Tensor in(4, 1, 1, ELEM_FLOAT32);
  const float x[4] = {1, 2, 3, 4};
  std::memcpy(in.data, x, sizeof x);
  Tensor out;
  ASSERT_EQ(0, l.forward(in, out));
  ASSERT_EQ(7, out.w);
  ASSERT_EQ(1, out.h);
  // Column 0: v = x − 1 + kx even → kx = 1 (input 0) → 10 × 1. Column 1: kx 0
  // (input 0) and 2 (input 1): 100 × 1 + 1 × 2.
  EXPECT_EQ(10.0f, out.ptr<float>()[0]);
  EXPECT_EQ(102.0f, out.ptr<float>()[1]);
  // Column 2 sees u = 1 + kx, which is even only for kx = 1, so input 1 gives 10 × 2.
  EXPECT_EQ(20.0f, out.ptr<float>()[2]);
}

// With kernel 1 and stride 1 the gather rule has m = 0 and no gaps, so every output is the
// weighted sum of the samples at its own place. The outputs must agree bit for bit, not within a
// tolerance.
TEST(Deconvolution, StrideOneKernelOneIsAOneByOneConvolution) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-2, 2);
  Tensor in(5, 4, 3, ELEM_FLOAT32);
  for (size_t i = 0; i < in.total(); i++) in.ptr<float>()[i] = d(rng);
  DeconvolutionLayer de;
  ConvolutionLayer co;
  // The cast gives both list elements one pointer type; without it the list's type could not be
  // deduced.
  for (ConvolutionLayer* l : {static_cast<ConvolutionLayer*>(&de), &co}) {
    l->num_output = 2, l->kernel_size = 1, l->stride = 1, l->pad = 0, l->dilation = 1, l->bias_term = 1;
  }
  de.weight_data = Tensor(6, 1, 1, ELEM_FLOAT32);
  for (size_t i = 0; i < 6; i++) de.weight_data.ptr<float>()[i] = d(rng);
  de.bias_data = Tensor(2, 1, 1, ELEM_FLOAT32);
  de.bias_data.ptr<float>()[0] = 0.5f;
  de.bias_data.ptr<float>()[1] = -0.25f;
  co.weight_data = de.weight_data;
  co.bias_data = de.bias_data;
  Tensor a, b;
  ASSERT_EQ(0, de.forward(in, a));
  ASSERT_EQ(0, co.forward(in, b));
  ASSERT_EQ(a.byte_size(), b.byte_size());
  EXPECT_EQ(0, std::memcmp(a.data, b.data, a.byte_size()));
}

TEST(Deconvolution, RefusalsAndReaders) {
  DeconvolutionLayer l;
  // The side would be 0 + 1 − 2 = −1.
  l.num_output = 1, l.kernel_size = 1, l.stride = 1, l.pad = 1, l.dilation = 1;
  l.weight_data = Tensor(1, 1, 1, ELEM_FLOAT32);
  Tensor in(1, 1, 1, ELEM_FLOAT32);
  in.ptr<float>()[0] = 1;
  Tensor out;
  EXPECT_EQ(-1, l.forward(in, out)) << "output side below 1";
  l.pad = 0;
  // One output, one input channel and a 1 × 1 kernel need exactly one weight.
  l.weight_data = Tensor(2, 1, 1, ELEM_FLOAT32);
  EXPECT_EQ(-1, l.forward(in, out)) << "weight count";
  // Pad and weight count are valid again, so the element type is what remains to be refused.
  l.weight_data = Tensor(1, 1, 1, ELEM_INT16);
  {
    testing_support::StderrCapture err;
    EXPECT_EQ(-1, l.forward(Tensor(1, 1, 1, ELEM_INT8), out));
    EXPECT_EQ("deconvolution unsupport the type 2!!!\n", err.text());
  }
  std::unique_ptr<Layer> d(create_layer("Deconvolution"));
  ASSERT_NE(nullptr, dynamic_cast<DeconvolutionLayer*>(d.get()));
  FILE* f = std::tmpfile();
  // Six values where the record takes seven. The message says Convolution because the
  // deconvolution reads its parameters through that layer's reader.
  std::fputs("4 3 1 2 1 0", f);
  std::rewind(f);
  testing_support::StderrCapture err;
  EXPECT_EQ(-1, d->load_param(f));
  EXPECT_EQ("Convolution load_param failed 6\n", err.text());
  std::fclose(f);
}

}  // namespace
}  // namespace fv
