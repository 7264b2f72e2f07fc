// Eltwise: the fixed-point alignment, rounding and saturation of each
// operation, the fold over three inputs, refused inputs and the readers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "libfaceverify/engine/layer_registry.h"
#include "libfaceverify/engine/layers/eltwise.h"
#include "libfaceverify/testing/layer_oracles.h"
#include "platform/testing/stderr_capture.h"

namespace fv {
namespace {

using fvtest::float_values;
using fvtest::int_values;

// Packs v into one row with mult 1. Only int16 and int8 elements are written; for another type the
// storage is allocated but left unfilled.
Tensor ints(int32_t type, int32_t q, const std::vector<int>& v) {
  Tensor t(static_cast<int32_t>(v.size()), 1, 1, type, q, 1);
  for (size_t i = 0; i < v.size(); i++) {
    if (type == ELEM_INT16) t.ptr<int16_t>()[i] = static_cast<int16_t>(v[i]);
    if (type == ELEM_INT8) t.ptr<int8_t>()[i] = static_cast<int8_t>(v[i]);
  }
  return t;
}

// One row of the table: the inputs share one element type, while each has its own exponent.
struct Case {
  const char* what;
  int32_t op;
  // Empty means an unweighted operation. Otherwise each input needs its own coefficient: 0.5 × 256
  // + 2 × 256 = 640, and two coefficients for three inputs are refused.
  std::vector<float> coeffs;
  int32_t type;
  // A product is shifted by q0 + q1 − qo: 8 + 8 − 8 = 8 turns 256 × 256 into 256, and a negative
  // result shifts left, as 2 + 2 − 6 = −2 turns 16 into 64. The refused rows reach 20 + 20 − 8 =
  // 32 for int16 and 8 + 8 − 0 = 16 for int8.
  std::vector<int32_t> qs;  // one per input
  std::vector<std::vector<int>> in;
  // May be negative: at −1 the result is halved, so 30000 + 30000 = 60000 still fits as 30000,
  // provided the sum is held in more than 16 bits before the shift.
  int32_t qo;
  // What forward returns. For −1 the want list stays empty and is not read.
  int code;
  std::vector<int> want;
};

// Worked rows: for the sum q 4, 6 -> 5, 16 and 64 both mean 1.0, each becomes 32, and the result
// 64 is 2.0. Halving −3 gives −2, since the shift rounds towards minus infinity. For the maximum,
// 128 at q 7 becomes 256 at q 8 before it is compared, so it beats 200 but loses to 300. In the
// int8 product 100 × 100 = 10000 shifts by 4 to 625 and only then saturates to 127.
const Case kCases[] = {
    {"product at q 8", ELTWISE_PRODUCT, {}, ELEM_INT16, {8, 8}, {{256, 384, -1}, {256, 256, -1}}, 8, 0, {256, 384, 0}},
    {"product q 2, 2 -> 6 shifts left", ELTWISE_PRODUCT, {}, ELEM_INT16, {2, 2}, {{4}, {4}}, 6, 0, {64}},
    {"product saturates", ELTWISE_PRODUCT, {}, ELEM_INT16, {0, 0}, {{32767, -32768}, {32767, 32767}}, 0, 0,
     {32767, -32768}},
    {"int8 product in 16 bits", ELTWISE_PRODUCT, {}, ELEM_INT8, {4, 4}, {{100, -100}, {100, 100}}, 4, 0,
     {127, -128}},
    {"sum q 4, 6 -> 5", ELTWISE_SUM, {}, ELEM_INT16, {4, 6}, {{16}, {64}}, 5, 0, {64}},
    {"sum truncates down", ELTWISE_SUM, {}, ELEM_INT16, {0, 0}, {{-3}, {0}}, -1, 0, {-2}},
    {"int8 sum saturates", ELTWISE_SUM, {}, ELEM_INT8, {0, 0}, {{100, -100}, {100, -100}}, 0, 0, {127, -128}},
    {"int16 sum wider than 16 bits", ELTWISE_SUM, {}, ELEM_INT16, {0, 0}, {{30000}, {30000}}, -1, 0, {30000}},
    {"weighted 0.5 and 2 at q 8", ELTWISE_SUM, {0.5f, 2.0f}, ELEM_INT16, {8, 8}, {{256}, {256}}, 8, 0, {640}},
    {"int8 weighted 1 and 1", ELTWISE_SUM, {1.0f, 1.0f}, ELEM_INT8, {3, 3}, {{10}, {10}}, 3, 0, {20}},
    {"three inputs, coefficients 1 2 3", ELTWISE_SUM, {1.0f, 2.0f, 3.0f}, ELEM_INT16, {8, 8, 8},
     {{256}, {128}, {-64}}, 8, 0, {320}},
    {"three inputs, plain sum", ELTWISE_SUM, {}, ELEM_INT16, {8, 8, 8}, {{1}, {2}, {3}}, 8, 0, {6}},
    {"maximum q 7, 8 -> 8", ELTWISE_MAX, {}, ELEM_INT16, {7, 8}, {{128, 128}, {200, 300}}, 8, 0, {256, 300}},
    {"int8 maximum", ELTWISE_MAX, {}, ELEM_INT8, {0, 0}, {{-5, 7}, {-6, 9}}, 0, 0, {-5, 9}},
    {"operation 5 gives zeros", 5, {}, ELEM_INT16, {8, 8}, {{1, 2}, {3, 4}}, 8, 0, {0, 0}},
    {"uint8", ELTWISE_SUM, {}, ELEM_UINT8, {0, 0}, {{1}, {1}}, 0, -1, {}},
    {"one input", ELTWISE_SUM, {}, ELEM_INT16, {0}, {{1}}, 0, -1, {}},
    {"second input short", ELTWISE_SUM, {}, ELEM_INT16, {0, 0}, {{1, 2}, {1}}, 0, -1, {}},
    {"fewer coefficients than inputs", ELTWISE_SUM, {1.0f, 1.0f}, ELEM_INT16, {0, 0, 0}, {{1}, {1}, {1}}, 0, -1, {}},
    {"int16 product shift 32", ELTWISE_PRODUCT, {}, ELEM_INT16, {20, 20}, {{1}, {1}}, 8, -1, {}},
    {"int8 product shift 16", ELTWISE_PRODUCT, {}, ELEM_INT8, {8, 8}, {{1}, {1}}, 0, -1, {}},
    {"int8 sum alignment 16", ELTWISE_SUM, {}, ELEM_INT8, {0, 16}, {{1}, {1}}, 0, -1, {}},
    {"int16 maximum alignment 40", ELTWISE_MAX, {}, ELEM_INT16, {0, 0}, {{1}, {1}}, 40, -1, {}},
};

TEST(Eltwise, IntegerTable) {
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    EltwiseLayer l;
    l.operation = k.op;
    l.output_q = k.qo;
    // A count of 0 selects the plain form, which is why the coefficient tensor is created only for
    // a non-empty list.
    l.coefficient_count = static_cast<int32_t>(k.coeffs.size());
    if (!k.coeffs.empty()) {
      l.coefficients.create(l.coefficient_count, 1, 1, ELEM_FLOAT32);
      std::memcpy(l.coefficients.data, k.coeffs.data(), 4 * k.coeffs.size());
    }
    std::vector<Tensor> in;
    for (size_t i = 0; i < k.in.size(); i++) in.push_back(ints(k.type, k.qs[i], k.in[i]));
    // ints writes no uint8 elements, so this row gets two fresh tensors; the refusal depends on
    // the type alone.
    if (k.type == ELEM_UINT8) in = {Tensor(1, 1, 1, ELEM_UINT8), Tensor(1, 1, 1, ELEM_UINT8)};
    // The output vector has its one slot before the call; the layer fills out[0].
    std::vector<Tensor> out(1);
    ASSERT_EQ(k.code, l.forward(in, out));
    if (k.code != 0) continue;
    EXPECT_EQ(k.type, out[0].elemtype);
    EXPECT_EQ(k.qo, out[0].q);
    EXPECT_EQ(1, out[0].mult);
    // int_values yields 64-bit numbers, so the expected list is widened to match.
    EXPECT_EQ(std::vector<int64_t>(k.want.begin(), k.want.end()), int_values(out[0]));
  }
}

TEST(Eltwise, FloatOperations) {
  Tensor a(2, 1, 1, ELEM_FLOAT32), b(2, 1, 1, ELEM_FLOAT32);
  const float av[2] = {1.1f, -2.0f}, bv[2] = {3.3f, 0.7f};
  std::memcpy(a.data, av, 8);
  std::memcpy(b.data, bv, 8);
  struct F {
    int32_t op;
    std::vector<float> coeffs;
    float w0, w1;
  };
  // Each product is rounded to float before the addition. The comparison below is exact, so the
  // expected values follow the same steps: product, product, sum.
  const float p0 = av[0] * 0.25f, p1 = bv[0] * 3.0f, p2 = av[1] * 0.25f, p3 = bv[1] * 3.0f;
  // Both maxima come from the second input, as 3.3 > 1.1 and 0.7 > −2.
  const F cases[] = {{ELTWISE_PRODUCT, {}, av[0] * bv[0], av[1] * bv[1]},
                     {ELTWISE_SUM, {}, av[0] + bv[0], av[1] + bv[1]},
                     {ELTWISE_SUM, {0.25f, 3.0f}, p0 + p1, p2 + p3},
                     {ELTWISE_MAX, {}, 3.3f, 0.7f}};
  for (const F& k : cases) {
    EltwiseLayer l;
    l.operation = k.op;
    l.coefficient_count = static_cast<int32_t>(k.coeffs.size());
    if (!k.coeffs.empty()) {
      l.coefficients.create(l.coefficient_count, 1, 1, ELEM_FLOAT32);
      std::memcpy(l.coefficients.data, k.coeffs.data(), 8);
    }
    std::vector<Tensor> out(1);
    ASSERT_EQ(0, l.forward({a, b}, out));
    EXPECT_EQ((std::vector<float>{k.w0, k.w1}), float_values(out[0])) << k.op;
  }
}

TEST(Eltwise, Readers) {
  struct R {
    const char* text;
    int code;
    const char* message;
  };
  // The number in the message is how many values the failing read converted: a bad coefficient
  // gives 0, a header cut after two values gives 2. A negative coefficient count is refused
  // without a message.
  const R cases[] = {
      {"1 2 6 0.5 x", -1, "Eltwise load_param failed 0\n"},
      {"1 2", -1, "Eltwise load_param failed 2\n"},
      {"1 -1 6", -1, ""},
      {"1 2 6 0.5 2.0", 0, ""},
  };
  for (const R& k : cases) {
    SCOPED_TRACE(k.text);
    std::unique_ptr<Layer> l(create_layer("Eltwise"));
    FILE* f = std::tmpfile();
    std::fputs(k.text, f);
    std::rewind(f);
    testing_support::StderrCapture err;
    EXPECT_EQ(k.code, l->load_param(f));
    EXPECT_EQ(k.message, err.text());
    std::fclose(f);
  }
  // An operation, a coefficient count of 2, a third parameter, then the bits of 0.5 and 2.0. The
  // final 77 belongs to whatever follows and must stay unread, so the cursor stops after 5 × 4 =
  // 20 bytes.
  const uint32_t words[6] = {1, 2, 6, 0x3f000000u, 0x40000000u, 77};
  EltwiseLayer l;
  MemCursor c(words, sizeof words);
  ASSERT_EQ(0, l.load_param_mem(c));
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(words) + 20, c.pos);
  // The coefficients point into the caller's words instead of being copied, so that memory has to
  // outlive the layer.
  EXPECT_EQ(static_cast<const void*>(words + 3), l.coefficients.data);
  EXPECT_EQ((std::vector<float>{0.5f, 2.0f}), float_values(l.coefficients));
  const int32_t negative[3] = {1, -1, 6};
  MemCursor n(negative, sizeof negative);
  EXPECT_EQ(-1, l.load_param_mem(n));
}

}  // namespace
}  // namespace fv
