// PReLU on its three element types, its slope counts and its model readers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "libfaceverify/engine/layers/prelu.h"
#include "libfaceverify/testing/layer_oracles.h"
#include "platform/testing/stderr_capture.h"

namespace fv {
namespace {

using fvtest::float_values;
using fvtest::int_values;

// Does the work of the two loading steps: the count that load_param would read and the slopes that
// load_model would. An empty list skips the copy, as there may be no buffer behind it.
std::unique_ptr<PReLULayer> with_slopes(const std::vector<float>& slopes) {
  auto l = std::make_unique<PReLULayer>();
  l->num_slope = static_cast<int32_t>(slopes.size());
  l->slope_data.create(l->num_slope, 1, 1, ELEM_FLOAT32);
  if (!slopes.empty()) std::memcpy(l->slope_data.data, slopes.data(), 4 * slopes.size());
  return l;
}

// Runs the layer out of place and in place; both must agree.
Tensor run_both(const PReLULayer& l, const Tensor& in) {
  Tensor out;
  EXPECT_EQ(0, l.forward(in, out));
  // The in-place run overwrites its argument, so it gets a clone; callers still pass the original
  // to the oracle afterwards.
  Tensor inplace = in.clone();
  EXPECT_EQ(0, l.forward_inplace(inplace));
  // Comparing bytes rather than values also tells -0 from 0.
  EXPECT_EQ(0, std::memcmp(out.data, inplace.data, out.byte_size()));
  EXPECT_EQ(in.q, out.q);
  EXPECT_EQ(in.mult, out.mult);
  return out;
}

struct ElementCase {
  const char* what;
  int32_t type;
  float slope;
  std::vector<float> in, out;  // stored values
};

// Only negative values are scaled. Int16 results round down (-3 * 0.25 = -0.75 gives -1), while
// int8 results are cut toward zero (-1 * 0.5 gives 0). Results outside the type wrap instead of
// clamping: -32768 * -1 = 32768 returns to -32768, -300000 becomes 27680 in int16, and -200
// becomes 56 in int8.
const ElementCase kElementCases[] = {
    {"int16, slope 0.25", ELEM_INT16, 0.25f, {-100, -3, 0, 5, -32768}, {-25, -1, 0, 5, -8192}},
    {"int16, slope -1 wraps", ELEM_INT16, -1.0f, {-32768, -1, 32767}, {-32768, 1, 32767}},
    {"int16, slope 300 wraps", ELEM_INT16, 300.0f, {-1000}, {static_cast<float>(static_cast<int16_t>(-300000))}},
    {"int8, slope 0.5", ELEM_INT8, 0.5f, {-128, -1, 0, 127}, {-64, 0, 0, 127}},
    {"int8, slope 2 wraps", ELEM_INT8, 2.0f, {-100}, {static_cast<float>(static_cast<int8_t>(-200))}},
    {"float, slope 0.1", ELEM_FLOAT32, 0.1f, {-2.0f, 3.3f, 0.0f, -0.0f}, {-2.0f * 0.1f, 3.3f, 0.0f, -0.0f}},
};

TEST(PReLU, ElementTable) {
  for (const ElementCase& k : kElementCases) {
    SCOPED_TRACE(k.what);
    const int32_t n = static_cast<int32_t>(k.in.size());
    Tensor in(n, 1, 1, k.type, 9, 3);
    for (int32_t i = 0; i < n; i++) {
      if (k.type == ELEM_FLOAT32) in.ptr<float>()[i] = k.in[static_cast<size_t>(i)];
      else if (k.type == ELEM_INT16) in.ptr<int16_t>()[i] = static_cast<int16_t>(k.in[static_cast<size_t>(i)]);
      else in.ptr<int8_t>()[i] = static_cast<int8_t>(k.in[static_cast<size_t>(i)]);
    }
    const Tensor out = run_both(*with_slopes({k.slope}), in);
    if (k.type == ELEM_FLOAT32) {
      ASSERT_EQ(k.out.size(), out.total());
      EXPECT_EQ(0, std::memcmp(k.out.data(), out.data, out.byte_size()));  // bit for bit, signs of zero too
    } else {
      std::vector<int64_t> want(k.out.begin(), k.out.end());
      EXPECT_EQ(want, int_values(out));
    }
  }
  // Pins the product used in the table to the float nearest -0.2, so the expected value does not
  // rest on the layer's own arithmetic.
  EXPECT_EQ(-0.2f, -2.0f * 0.1f);
}

// The multiplier is the slope times 128, cut toward zero: -0.0855 * 128 = -10.94 gives -10, and
// 1.2415 * 128 = 158.9 gives 158. NaN and values too large for int32 need answers of their own,
// because casting them directly is undefined in C++.
TEST(PReLU, Multipliers) {
  EXPECT_EQ(-10, prelu_multiplier(-0.0855f));
  EXPECT_EQ(158, prelu_multiplier(1.2415f));
  EXPECT_EQ(32, prelu_multiplier(0.25f));
  EXPECT_EQ(0, prelu_multiplier(std::nanf("")));
  EXPECT_EQ(INT32_MAX, prelu_multiplier(1e30f));
}

TEST(PReLU, SlopeCountsAgainstTheOracle) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> slope(-1.5f, 1.5f);
  // The range covers all of int16, and the shift by 8 below maps it onto all of int8. With slopes
  // up to 1.5 in size, some products can leave the type, so wrapping is compared with the oracle
  // too.
  std::uniform_int_distribution<int> value(-32768, 32767);
  std::vector<float> per_channel(64);
  for (float& s : per_channel) s = slope(rng);
  for (int32_t type : {ELEM_FLOAT32, ELEM_INT16, ELEM_INT8}) {
    Tensor in(3, 2, 64, type, 7, 1);
    for (size_t i = 0; i < in.total(); i++) {
      const int v = value(rng);
      if (type == ELEM_FLOAT32) in.ptr<float>()[i] = static_cast<float>(v) / 1000.0f;
      else if (type == ELEM_INT16) in.ptr<int16_t>()[i] = static_cast<int16_t>(v);
      else in.ptr<int8_t>()[i] = static_cast<int8_t>(v >> 8);
    }
    // One slope serves all 64 channels; 64 slopes give each channel its own.
    for (const std::vector<float>& slopes : {std::vector<float>{per_channel[0]}, per_channel}) {
      SCOPED_TRACE(::testing::Message() << "type " << type << ", " << slopes.size() << " slopes");
      const Tensor out = run_both(*with_slopes(slopes), in);
      const Tensor want = fvtest::oracle_prelu(in, slopes);
      EXPECT_EQ(0, std::memcmp(want.data, out.data, want.byte_size()));
    }
  }
}

TEST(PReLU, Refusals) {
  Tensor in64(2, 2, 64, ELEM_INT16);
  std::memset(in64.data, 0, in64.byte_size());
  Tensor out;
  // 32 slopes are neither one for all nor one for each of the 64 channels, so both entry points
  // refuse them.
  EXPECT_EQ(-1, with_slopes(std::vector<float>(32, 0.5f))->forward(in64, out));
  EXPECT_EQ(-1, with_slopes(std::vector<float>(32, 0.5f))->forward_inplace(in64));
  Tensor bytes(2, 2, 1, ELEM_UINT8);
  EXPECT_EQ(-1, with_slopes({0.5f})->forward(bytes, out));
  EXPECT_EQ(-1, with_slopes({0.5f})->forward_inplace(bytes));
  PReLULayer none;  // nothing loaded: no slope to read
  EXPECT_EQ(-1, none.forward(in64, out));
}

TEST(PReLU, ModelReaders) {
  const float slopes[3] = {0.5f, -0.25f, 2.0f};
  {
    FILE* f = std::tmpfile();
    std::fwrite(slopes, 4, 3, f);
    std::rewind(f);
    PReLULayer l;
    l.num_slope = 3;
    EXPECT_EQ(0, l.load_model(f));
    EXPECT_EQ(std::vector<float>(slopes, slopes + 3), float_values(l.slope_data));
    testing_support::StderrCapture err;
    // The first load used up all 12 bytes, so this one reads 0 floats, the number in the message.
    EXPECT_EQ(-1, l.load_model(f));
    EXPECT_EQ("PReLU read slope_data failed 0\n", err.text());
    l.num_slope = 0;
    // A count of 0 leaves no slope tensor to fill, which is reported as -100, apart from the -1 of
    // a short read.
    EXPECT_EQ(-100, l.load_model(f));
    std::fclose(f);
  }
  alignas(16) unsigned char stream[4 + sizeof slopes];
  // Offset 0 is aligned to 16 bytes and offset 4 only to that of a float; the reader must give the
  // same slopes for both.
  for (size_t offset : {0u, 4u}) {
    std::memcpy(stream + offset, slopes, sizeof slopes);
    MemCursor c(stream + offset, sizeof slopes);
    PReLULayer l;
    l.num_slope = 3;
    EXPECT_EQ(0, l.load_model_mem(c));
    // The cursor moves by exactly three floats and then stands at the end, so asking for even one
    // more must fail.
    EXPECT_EQ(stream + offset + 12, c.pos);
    EXPECT_EQ(std::vector<float>(slopes, slopes + 3), float_values(l.slope_data));
    l.num_slope = 1;
    EXPECT_EQ(-1, l.load_model_mem(c));  // past the end
    l.num_slope = -1;
    EXPECT_EQ(-1, l.load_model_mem(c));
  }
  // Floats cannot be used in place at an odd address, so the slopes must be copied: the tensor may
  // not point into the stream. Only the address matters here, not the values.
  MemCursor misaligned(stream + 1, 12);
  PReLULayer l;
  l.num_slope = 2;
  ASSERT_EQ(0, l.load_model_mem(misaligned));
  EXPECT_NE(static_cast<void*>(stream + 1), l.slope_data.data);
}

// A letter where the count belongs makes the reader convert 0 fields, the number in its message.
TEST(PReLU, TextReaderNeedsACount) {
  FILE* f = std::tmpfile();
  std::fputs("x", f);
  std::rewind(f);
  testing_support::StderrCapture err;
  PReLULayer l;
  EXPECT_EQ(-1, l.load_param(f));
  EXPECT_EQ("PReLU load_param failed 0\n", err.text());
  std::fclose(f);
}

}  // namespace
}  // namespace fv
