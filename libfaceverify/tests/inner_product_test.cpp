// InnerProduct against a 64-bit model of its requantisation, the float path,
// and the checks of types, counts and shifts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "libfaceverify/engine/layer_registry.h"
#include "libfaceverify/engine/layers/inner_product.h"
#include "libfaceverify/testing/layer_oracles.h"
#include "platform/testing/stderr_capture.h"

namespace fv {
namespace {

using fvtest::float_values;
using fvtest::int_values;

// T and type are given separately and must name the same element type, because the values are
// written through ptr<T>(); w · h · c must be at least v.size().
template <typename T>
Tensor filled(const std::vector<int64_t>& v, int32_t w, int32_t h, int32_t c, int32_t type, int32_t q, int32_t mult) {
  Tensor t(w, h, c, type, q, mult);
  for (size_t i = 0; i < v.size(); i++) t.ptr<T>()[i] = static_cast<T>(v[i]);
  return t;
}

// (Σ x·w · mult + (bias << bias shift) + 2^(shift−1)) >> shift, saturated.
std::vector<int64_t> oracle(const std::vector<int64_t>& x, const std::vector<int64_t>& w,
                            const std::vector<int64_t>& b, int32_t in_q, int32_t w_q, int32_t b_q, int64_t mult,
                            int32_t out_q, int64_t lo, int64_t hi) {
  // The weights hold one run of L values per output, so the number of outputs follows from
  // w.size() / L.
  const size_t L = x.size();
  const int shift = in_q + w_q - out_q;
  std::vector<int64_t> out;
  for (size_t o = 0; o < w.size() / L; o++) {
    int64_t acc = 0;
    for (size_t i = 0; i < L; i++) acc += x[i] * w[o * L + i];
    // A shift of 0 gets no rounding term, as 1 << (shift − 1) would then shift by −1.
    int64_t v = acc * mult + (shift ? int64_t{1} << (shift - 1) : 0);
    // The bias is scaled to the q of the products but not by mult. It is multiplied by a power of
    // two because it may be negative, and left-shifting a negative value is not defined in older
    // C++ standards.
    if (!b.empty()) v += b[o] * (int64_t{1} << (in_q + w_q - b_q));
    // Negative sums are negated, rounded up and negated back, which is floor division without
    // right-shifting a negative number.
    v = v >= 0 ? v >> shift : -((-v + (int64_t{1} << shift) - 1) >> shift);
    out.push_back(v < lo ? lo : (v > hi ? hi : v));
  }
  return out;
}

TEST(InnerProduct, WorkedInt16Case) {
  InnerProductLayer l;
  l.num_output = 2;
  l.bias_term = 1;
  l.out_q = 6;
  l.weight_data = filled<int16_t>({1024, 2048, -1024, 5, -7, 3}, 6, 1, 1, ELEM_INT16, 10, 3);
  l.bias_data = filled<int16_t>({4096, -100}, 2, 1, 1, ELEM_INT16, 12, 1);
  const Tensor in = filled<int16_t>({256, -512, 100}, 3, 1, 1, ELEM_INT16, 8, 1);
  Tensor out;
  ASSERT_EQ(0, l.forward(in, out));
  EXPECT_EQ(1, out.w);
  EXPECT_EQ(2, out.c);
  EXPECT_EQ(6, out.q);
  // First output: −888832 · 3 + (4096 << 6) + 2048 = −2402304, and divided by 4096 that is −586.5,
  // floored to −587. Second: 5164 · 3 − 6400 + 2048 = 11140, which gives 2.
  EXPECT_EQ((std::vector<int64_t>{-587, 2}), int_values(out));
  // Without biases the addend is the rounding term alone.
  l.bias_data = Tensor();
  // The same out tensor is passed again, so forward must replace the earlier results; they now
  // become −651 and 4.
  ASSERT_EQ(0, l.forward(in, out));
  EXPECT_EQ(oracle({256, -512, 100}, {1024, 2048, -1024, 5, -7, 3}, {}, 8, 10, 12, 3, 6, -32768, 32767),
            int_values(out));
}

struct Shape {
  const char* what;
  int32_t in_type, w_type;
  int32_t w, h, c, num_output;
  bool bias;
};

// The flattened inputs hold 512, 105, 66 and 17 values, and the output counts lie on both sides of
// eight, the row count of the dot8 kernels.
const Shape kShapes[] = {
    {"int16 x int16, 4 x 4 x 32 into 10", ELEM_INT16, ELEM_INT16, 4, 4, 32, 10, true},
    {"int16 x int8", ELEM_INT16, ELEM_INT8, 3, 5, 7, 9, true},
    {"int8 x int8", ELEM_INT8, ELEM_INT8, 2, 3, 11, 5, false},
    {"int8 x int8, bias", ELEM_INT8, ELEM_INT8, 17, 1, 1, 3, true},
};

TEST(InnerProduct, IntegerPathsAgainstOracle) {
  // One generator runs through all the shapes, so inserting or reordering a shape changes the data
  // of those after it.
  std::mt19937 rng(28);
  for (const Shape& k : kShapes) {
    SCOPED_TRACE(k.what);
    // The oracle sums in 64 bits and does not wrap, while the kernels work modulo 2^32. Larger
    // ranges make it likelier that a sum leaves 32 bits and the two disagree.
    const int64_t in_hi = k.in_type == ELEM_INT16 ? 2000 : 127;
    const int64_t w_hi = k.w_type == ELEM_INT16 ? 3000 : 127;
    const size_t L = static_cast<size_t>(k.w) * k.h * k.c;
    std::vector<int64_t> x(L), w(L * k.num_output), b;
    for (auto& v : x) v = std::uniform_int_distribution<int64_t>(-in_hi, in_hi)(rng);
    for (auto& v : w) v = std::uniform_int_distribution<int64_t>(-w_hi, w_hi)(rng);
    if (k.bias) {
      for (int32_t o = 0; o < k.num_output; o++) b.push_back(std::uniform_int_distribution<int64_t>(-900, 900)(rng));
    }
    InnerProductLayer l;
    l.num_output = k.num_output;
    l.out_q = 5;
    // With out_q 5 the shift is 7 + 9 − 5 = 11 and biases are scaled by 2^(7 + 9 − 10) = 64.
    const int32_t in_q = 7, w_q = 9, b_q = 10;
    Tensor in = k.in_type == ELEM_INT16 ? filled<int16_t>(x, k.w, k.h, k.c, k.in_type, in_q, 1)
                                        : filled<int8_t>(x, k.w, k.h, k.c, k.in_type, in_q, 1);
    l.weight_data = k.w_type == ELEM_INT16
                        ? filled<int16_t>(w, static_cast<int32_t>(w.size()), 1, 1, k.w_type, w_q, 2)
                        : filled<int8_t>(w, static_cast<int32_t>(w.size()), 1, 1, k.w_type, w_q, 2);
    if (k.bias) l.bias_data = filled<int16_t>(b, k.num_output, 1, 1, ELEM_INT16, b_q, 1);
    Tensor out;
    ASSERT_EQ(0, l.forward(in, out));
    // The input type alone sets the saturation range, so int16 input with int8 weights still
    // saturates at int16; −lo − 1 gives 32767 or 127.
    const int64_t lo = k.in_type == ELEM_INT16 ? -32768 : -128, hi = -lo - 1;
    EXPECT_EQ(oracle(x, w, b, in_q, w_q, b_q, 2, 5, lo, hi), int_values(out));
  }
}

TEST(InnerProduct, FloatPath) {
  InnerProductLayer l;
  l.num_output = 2;
  Tensor in(2, 1, 1, ELEM_FLOAT32);
  in.ptr<float>()[0] = 1.5f;
  in.ptr<float>()[1] = -2.0f;
  l.weight_data = Tensor(4, 1, 1, ELEM_FLOAT32);
  const float w[4] = {2.0f, 0.5f, -1.0f, 0.25f};
  std::memcpy(l.weight_data.data, w, sizeof w);
  l.bias_data = Tensor(2, 1, 1, ELEM_FLOAT32);
  l.bias_data.ptr<float>()[0] = 0.125f;
  l.bias_data.ptr<float>()[1] = -1.0f;
  Tensor out;
  ASSERT_EQ(0, l.forward(in, out));
  // 1.5 · 2 − 2 · 0.5 + 0.125 = 2.125 and −1.5 − 0.5 − 1 = −3. Each term is exact in binary, so
  // the comparison needs no tolerance.
  EXPECT_EQ((std::vector<float>{2.125f, -3.0f}), float_values(out));
}

TEST(InnerProduct, Refusals) {
  struct Case {
    const char* what;
    int32_t in_type, w_type, w_count, b_type, b_count, out_q;
    int code;
  };
  // Three input values and two outputs call for 6 weights and 2 biases. The tensors are built
  // without a q, so the shift comes from out_q alone: 1 gives −1 and −32 gives 32. The accepted
  // row shows that the shared setup is valid.
  const Case cases[] = {
      {"int8 input, int16 weights", ELEM_INT8, ELEM_INT16, 6, ELEM_INT16, 2, 0, -1},
      {"uint8 input", ELEM_UINT8, ELEM_INT8, 6, ELEM_INT16, 2, 0, -1},
      {"short weights", ELEM_INT16, ELEM_INT16, 5, ELEM_INT16, 2, 0, -1},
      {"no weights", ELEM_INT16, ELEM_INT16, 0, ELEM_INT16, 2, 0, -1},
      {"short biases", ELEM_INT16, ELEM_INT16, 6, ELEM_INT16, 1, 0, -1},
      {"float biases on the integer path", ELEM_INT16, ELEM_INT16, 6, ELEM_FLOAT32, 2, 0, -1},
      {"int16 weights on the float path", ELEM_FLOAT32, ELEM_INT16, 6, ELEM_FLOAT32, 2, 0, -1},
      {"shift below 0", ELEM_INT16, ELEM_INT16, 6, ELEM_INT16, 2, 1, -1},
      {"shift 32", ELEM_INT16, ELEM_INT16, 6, ELEM_INT16, 2, -32, -1},
      {"accepted", ELEM_INT16, ELEM_INT16, 6, ELEM_INT16, 2, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    InnerProductLayer l;
    l.num_output = 2;
    l.out_q = k.out_q;
    // A count of 0 leaves the default tensor in place, whose data may be null, hence the test
    // before the memset.
    if (k.w_count) l.weight_data = Tensor(k.w_count, 1, 1, k.w_type);
    if (l.weight_data.data) std::memset(l.weight_data.data, 0, l.weight_data.byte_size());
    l.bias_data = Tensor(k.b_count, 1, 1, k.b_type);
    std::memset(l.bias_data.data, 0, l.bias_data.byte_size());
    Tensor in(3, 1, 1, k.in_type);
    std::memset(in.data, 0, in.byte_size());
    Tensor out;
    testing_support::StderrCapture err;
    EXPECT_EQ(k.code, l.forward(in, out));
    // These refusals are reported by the return code alone; nothing may be printed.
    EXPECT_EQ("", err.text());
  }
  // With no outputs to compute, forward succeeds without any weights and leaves out empty.
  InnerProductLayer none;
  Tensor in(3, 1, 1, ELEM_INT16);
  Tensor out;
  EXPECT_EQ(0, none.forward(in, out)) << "num_output 0";
  EXPECT_TRUE(out.empty());
}

TEST(InnerProduct, Readers) {
  std::unique_ptr<Layer> l(create_layer("InnerProduct"));
  ASSERT_NE(nullptr, l);
  FILE* f = std::tmpfile();
  // Only two of the three parameters are present, and the 2 in the expected message is the number
  // that were read.
  std::fputs("10 1", f);
  std::rewind(f);
  {
    testing_support::StderrCapture err;
    EXPECT_EQ(-1, l->load_param(f));
    EXPECT_EQ("InnerProduct load_param failed 2\n", err.text());
  }
  std::fclose(f);
  // The three parameters are num_output, the bias flag and out_q. The 99 is a sentinel that must
  // stay unread: the cursor has to stop 12 bytes in, where the next data would begin.
  const int32_t words[4] = {10, 1, 6, 99};
  MemCursor c(words, sizeof words);
  ASSERT_EQ(0, l->load_param_mem(c));
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(words) + 12, c.pos);
  auto* ip = dynamic_cast<InnerProductLayer*>(l.get());
  ASSERT_NE(nullptr, ip);
  EXPECT_EQ(10, ip->num_output);
  EXPECT_EQ(6, ip->out_q);
}

}  // namespace
}  // namespace fv
