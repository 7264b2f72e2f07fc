// Scale, BatchNorm and Bias: the fixed-point formulas on small cases, the
// float path, array checks, passthrough and the readers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "libfaceverify/engine/layer_registry.h"
#include "libfaceverify/engine/layers/affine.h"
#include "libfaceverify/testing/layer_oracles.h"
#include "platform/testing/stderr_capture.h"

namespace fv {
namespace {

using fvtest::float_values;
using fvtest::int_values;

// The parameter arrays of a layer are a single row of floats. An empty list skips the copy, as
// there may be no storage to point at.
Tensor array(const std::vector<float>& v) {
  Tensor t(static_cast<int32_t>(v.size()), 1, 1, ELEM_FLOAT32);
  if (!v.empty()) std::memcpy(t.data, v.data(), 4 * v.size());
  return t;
}

// One value per channel, w 1.
Tensor column(const std::vector<int>& v, int32_t type, int32_t q) {
  // The mult of 3 is deliberately not 1: the tests then see that a layer writes 1 into its result
  // instead of carrying the input's over.
  Tensor t(1, 1, static_cast<int32_t>(v.size()), type, q, 3);
  for (size_t i = 0; i < v.size(); i++) {
    if (type == ELEM_INT16) t.ptr<int16_t>()[i] = static_cast<int16_t>(v[i]);
    if (type == ELEM_INT8) t.ptr<int8_t>()[i] = static_cast<int8_t>(v[i]);
  }
  return t;
}

// (x·m + bb + round) >> shift in 64 bits, clamped; m and bb truncated.
int64_t scale_oracle(int64_t x, float f, float b, int32_t in_q, int32_t out_q, int64_t lo, int64_t hi) {
  // The product has in_q + 7 fraction bits, 7 of them from the factor, and the shift brings that
  // to out_q. The bias is scaled to the same in_q + 7 bits so that it can be added before the
  // shift.
  const int shift = in_q + 7 - out_q;
  // The cast truncates the factor to 1/128 steps: 0.3 · 128 = 38.4 becomes 38.
  const int64_t m = static_cast<int64_t>(f * 128.0f);
  const int64_t bb = static_cast<int64_t>(b * std::pow(2.0f, static_cast<float>(in_q + 7)));
  const int64_t round = shift ? (int64_t{1} << (shift - 1)) : 0;
  int64_t v = x * m + bb + round;
  // A floor division by 2^shift, written out so that no negative number is shifted. For x = -101,
  // factor 0.5 and q 8 to 8: -101 · 64 + 64 = -6400, then -((6400 + 127) >> 7) = -50.
  v = v >= 0 ? v >> shift : -((-v + (int64_t{1} << shift) - 1) >> shift);
  return v < lo ? lo : (v > hi ? hi : v);
}

// One row per tensor, one entry per channel: f, x and a non-empty b must have equal lengths, as
// the test indexes them together.
struct ScaleCase {
  const char* what;
  int32_t type, in_q, out_q;
  std::vector<float> f, b;  // b empty: no bias
  std::vector<int> x;
};

// The q 10 row, first channel: shift 5, 300 · 160 + 16384 + 16 = 64400, and 64400 >> 5 = 2012. Its
// last channel passes 32767 and is clamped, as are both channels of each int8 row.
const ScaleCase kScaleCases[] = {
    {"int16 halves", ELEM_INT16, 8, 8, {0.5f, 0.5f}, {}, {100, -101}},
    {"int16 with bias into q 10", ELEM_INT16, 8, 10, {1.25f, -0.75f, 2.0f}, {0.5f, -1.0f, 0.0f}, {300, -77, 32767}},
    {"int8 large factor clamps", ELEM_INT8, 4, 4, {100.0f, -100.0f}, {}, {5, 5}},
    {"int8 with bias", ELEM_INT8, 3, 5, {0.3f, 1.0f}, {0.25f, -2.5f}, {-128, 127}},
};

TEST(Scale, FixedPointAgainstOracle) {
  for (const ScaleCase& k : kScaleCases) {
    SCOPED_TRACE(k.what);
    ScaleLayer l;
    l.scale_data_size = static_cast<int32_t>(k.f.size());
    l.bias_term = !k.b.empty();
    l.out_q = k.out_q;
    l.scale_data = array(k.f);
    if (l.bias_term) l.bias_data = array(k.b);
    const int64_t lo = k.type == ELEM_INT16 ? -32768 : -128;
    const int64_t hi = k.type == ELEM_INT16 ? 32767 : 127;
    Tensor in = column(k.x, k.type, k.in_q);
    Tensor out;
    ASSERT_EQ(0, l.forward(in, out));
    EXPECT_EQ(k.out_q, out.q);
    EXPECT_EQ(1, out.mult);
    std::vector<int64_t> want;
    for (size_t i = 0; i < k.x.size(); i++)
      want.push_back(scale_oracle(k.x[i], k.f[i], k.b.empty() ? 0.0f : k.b[i], k.in_q, k.out_q, lo, hi));
    EXPECT_EQ(want, int_values(out));
    // Cloned after forward, so this also relies on forward having left the input as it was.
    Tensor inplace = in.clone();
    ASSERT_EQ(0, l.forward_inplace(inplace));
    EXPECT_EQ(want, int_values(inplace));
    EXPECT_EQ(k.out_q, inplace.q);
  }
  // The worked case: 100 → 50 and −101 → −50.
  ScaleLayer l;
  l.scale_data = array({0.5f, 0.5f});
  l.out_q = 8;
  Tensor out;
  ASSERT_EQ(0, l.forward(column({100, -101}, ELEM_INT16, 8), out));
  EXPECT_EQ((std::vector<int64_t>{50, -50}), int_values(out));
}

// The tensor has two values in each of two channels, so each factor and bias must serve a whole
// channel and not a single element.
TEST(Scale, FloatProductThenSum) {
  ScaleLayer l;
  l.bias_term = 1;
  l.scale_data = array({0.1f, -3.0f});
  l.bias_data = array({0.2f, 1.0f});
  Tensor in(2, 1, 2, ELEM_FLOAT32);
  const float x[4] = {1.7f, -2.2f, 0.3f, 4.0f};
  std::memcpy(in.data, x, sizeof x);
  Tensor out;
  ASSERT_EQ(0, l.forward(in, out));
  const std::vector<float> got = float_values(out);
  for (int i = 0; i < 4; i++) {
    const int k = i / 2;
    // Kept in its own float so that the product is rounded before the bias is added. The
    // comparison is exact, and a fused multiply-add could differ in the last bit.
    const float prod = x[i] * l.scale_data.ptr<float>()[k];
    EXPECT_EQ(prod + l.bias_data.ptr<float>()[k], got[i]);
  }
}

// Every call here must return -1, and they share one output tensor, so the final check covers them
// all: none may leave a result behind.
TEST(Scale, Refusals) {
  ScaleLayer l;
  l.scale_data = array({1.0f});
  Tensor out;
  EXPECT_EQ(-1, l.forward(column({1, 2}, ELEM_INT16, 8), out)) << "one factor, two channels";
  l.scale_data = array({1.0f, 1.0f});
  l.bias_term = 1;
  l.bias_data = array({1.0f});
  EXPECT_EQ(-1, l.forward(column({1, 2}, ELEM_INT16, 8), out)) << "one bias, two channels";
  l.bias_data = array({1.0f, 1.0f});
  Tensor u8(1, 1, 2, ELEM_UINT8);
  EXPECT_EQ(-1, l.forward(u8, out)) << "uint8";
  for (int32_t q : {16, -26}) {
    l.out_q = q;  // shift 8 + 7 − out_q: −1 and 41
    EXPECT_EQ(-1, l.forward(column({1, 2}, ELEM_INT16, 8), out)) << q;
    Tensor t = column({1, 2}, ELEM_INT16, 8);
    EXPECT_EQ(-1, l.forward_inplace(t)) << q;
    // A refused in-place call must not have changed the exponent already; the tensor would
    // otherwise claim a scale its values do not have.
    EXPECT_EQ(8, t.q);
  }
  EXPECT_TRUE(out.empty());
}

TEST(Scale, PassthroughHandsTheInputOn) {
  std::unique_ptr<Layer> l(create_layer("Scale"));
  // The words are the passthrough flag, the factor count, the bias flag and out_q. With the flag
  // set the later ones are read but have no effect.
  const int32_t params[4] = {1, 3, 1, 8};
  MemCursor pc(params, sizeof params);
  ASSERT_EQ(0, l->load_param_mem(pc));
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(params) + 16, pc.pos);
  const float model[6] = {1, 2, 3, 4, 5, 6};
  MemCursor mc(model, sizeof model);
  ASSERT_EQ(0, l->load_model_mem(mc));
  // No array is taken from the model, although three factors and a bias are declared: the cursor
  // has not moved.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(model), mc.pos);
  Tensor in = column({5, 6, 7}, ELEM_INT16, 4);
  Tensor out;
  ASSERT_EQ(0, l->forward(in, out));
  // The same data pointer means the output shares the input's storage, so writing to one changes
  // the other. The exponent stays 4, not the 8 of the parameters.
  EXPECT_EQ(in.data, out.data);
  EXPECT_EQ(4, out.q);
}

// Layers loaded from memory point into the model buffer and copy nothing, so the buffer must
// outlive them. The factors come first and the biases directly after: with two of each, the biases
// start at the third float.
TEST(ScaleAndBias, MemoryArraysAreViews) {
  ScaleLayer s;
  s.scale_data_size = 2;
  s.bias_term = 1;
  const float model[4] = {0.5f, 2.0f, 1.0f, -1.0f};
  MemCursor c(model, sizeof model);
  ASSERT_EQ(0, s.load_model_mem(c));
  EXPECT_EQ(static_cast<const void*>(model), s.scale_data.data);
  EXPECT_EQ(static_cast<const void*>(model + 2), s.bias_data.data);
  EXPECT_EQ(c.end, c.pos);
  ScaleLayer past;
  // Three factors and three biases need 24 bytes, but the buffer has 16: the factors fit and the
  // biases do not.
  past.scale_data_size = 3;
  past.bias_term = 1;
  MemCursor short_c(model, sizeof model);
  EXPECT_EQ(-1, past.load_model_mem(short_c));

  BiasLayer b;
  const int32_t params[2] = {2, 6};
  MemCursor pc(params, sizeof params);
  ASSERT_EQ(0, b.load_param_mem(pc));
  EXPECT_EQ(pc.end, pc.pos);
  MemCursor bc(model, sizeof model);
  ASSERT_EQ(0, b.load_model_mem(bc));
  EXPECT_EQ(static_cast<const void*>(model), b.bias_data.data);
  // Two biases use 8 of the 16 bytes; the cursor must stop there so that a following layer would
  // read its own data.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(model) + 8, bc.pos);
}

TEST(ScaleAndBias, FileReaders) {
  struct Case {
    const char* type;
    const char* text;
    const char* message;
  };
  // Each text is one value short, and the message gives how many were read. BatchNorm reports
  // under the name Scale, so the expected text is the same for both.
  const Case cases[] = {
      {"Scale", "0 2 1", "Scale load_param failed 3\n"},
      {"BatchNorm", "0 2 1", "Scale load_param failed 3\n"},
      {"Bias", "2", "Bias load_param failed 1\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.type);
    std::unique_ptr<Layer> l(create_layer(k.type));
    ASSERT_NE(nullptr, l);
    FILE* f = std::tmpfile();
    std::fputs(k.text, f);
    std::rewind(f);
    testing_support::StderrCapture err;
    EXPECT_EQ(-1, l->load_param(f));
    EXPECT_EQ(k.message, err.text());
    std::fclose(f);
  }
  // Biases of a file one value short; a count of 0.
  FILE* f = std::tmpfile();
  // The single float is used up as the factor, which leaves none for the bias; hence the 0 in the
  // message.
  const float one = 1.0f;
  std::fwrite(&one, 4, 1, f);
  std::rewind(f);
  ScaleLayer s;
  s.scale_data_size = 1;
  s.bias_term = 1;
  {
    testing_support::StderrCapture err;
    EXPECT_EQ(-1, s.load_model(f));
    EXPECT_EQ("Scale read bias_data failed 0\n", err.text());
  }
  std::rewind(f);
  BiasLayer b;
  // The count was never set, and this case has its own code, -100, apart from the -1 of other
  // failures. The file is not empty, so the code does not come from running out of data.
  EXPECT_EQ(-100, b.load_model(f));
  std::fclose(f);
}

// One channel per row. `x` and `want` are stored integers at in_q, and `b` is the real bias.
struct BiasCase {
  const char* what;
  int32_t type, in_q, out_q;
  float b;
  int x, want;
};

// The result stays at the input's exponent whatever out_q is: 0.5 at q 6 is 32, and 10 + 32 = 42
// in each of the first three rows. With in_q 0, 1 + 0.75 = 1.75 rounds down to 1. In int8 at q 2 a
// bias of 100 is 400, and 405 is clamped to 127.
const BiasCase kBiasCases[] = {
    {"int16 same q", ELEM_INT16, 6, 6, 0.5f, 10, 42},
    {"int16 two more fraction bits", ELEM_INT16, 6, 8, 0.5f, 10, 42},
    {"int16 out_q below the input's", ELEM_INT16, 6, 2, 0.5f, 10, 42},
    {"int16 extra bits round down", ELEM_INT16, 0, 2, 0.75f, 1, 1},
    {"int16 clamps", ELEM_INT16, 0, 0, 1.0f, 32767, 32767},
    {"int8 clamps high", ELEM_INT8, 2, 2, 100.0f, 5, 127},
    {"int8 clamps low", ELEM_INT8, 2, 2, -100.0f, 5, -128},
};

TEST(Bias, FixedPointKeepsTheInputScale) {
  for (const BiasCase& k : kBiasCases) {
    SCOPED_TRACE(k.what);
    BiasLayer l;
    l.out_q = k.out_q;
    l.bias_data = array({k.b});
    Tensor in = column({k.x}, k.type, k.in_q);
    Tensor out;
    ASSERT_EQ(0, l.forward(in, out));
    EXPECT_EQ((std::vector<int64_t>{k.want}), int_values(out));
    EXPECT_EQ(k.in_q, out.q);
    EXPECT_EQ(1, out.mult);
    // Run last, because it overwrites the input that forward needed.
    ASSERT_EQ(0, l.forward_inplace(in));
    EXPECT_EQ((std::vector<int64_t>{k.want}), int_values(in));
    EXPECT_EQ(k.in_q, in.q);
    EXPECT_EQ(1, in.mult);
  }
}

TEST(Bias, Refusals) {
  BiasLayer l;
  l.bias_data = array({0.5f});
  Tensor out;
  EXPECT_EQ(-1, l.forward(column({1, 2}, ELEM_INT16, 6), out)) << "one bias, two channels";
  l.bias_data = array({0.5f, 0.5f});
  Tensor u8(1, 1, 2, ELEM_UINT8);
  EXPECT_EQ(-1, l.forward(u8, out));
  l.out_q = 40;  // 34 extra bits
  EXPECT_EQ(-1, l.forward(column({1, 2}, ELEM_INT16, 6), out));
  // Set back to a usable exponent before the float case, which must succeed with the same layer
  // and the output tensor of the refused calls. The sums are exact in binary, so plain equality is
  // enough.
  l.out_q = 6;
  Tensor f(1, 1, 2, ELEM_FLOAT32);
  f.ptr<float>()[0] = 1.5f;
  f.ptr<float>()[1] = -1.0f;
  ASSERT_EQ(0, l.forward(f, out));
  EXPECT_EQ((std::vector<float>{2.0f, -0.5f}), float_values(out));
}

}  // namespace
}  // namespace fv
