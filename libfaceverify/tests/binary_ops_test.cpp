// BinaryOp and UnaryOp: operand order, NaN and signed-zero rules, unknown
// codes and the checks of both inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "libfaceverify/engine/layer_registry.h"
#include "libfaceverify/engine/layers/binary_ops.h"
#include "platform/testing/stderr_capture.h"

namespace fv {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Results are compared by bit pattern because == treats -0 and +0 as equal. As words they differ,
// 0x80000000 against 0, so the sign rows of the tables can fail.
uint32_t bits(float x) {
  uint32_t u;
  std::memcpy(&u, &x, 4);
  return u;
}

// Copies v into the tensor from its start, channel after channel. Nothing checks the length, so v
// must hold exactly w × h × c values.
Tensor floats(const std::vector<float>& v, int32_t w, int32_t h, int32_t c) {
  Tensor t(w, h, c, ELEM_FLOAT32);
  std::memcpy(t.data, v.data(), 4 * v.size());
  return t;
}

struct BinaryCase {
  const char* what;
  int32_t op;
  float a, b, want;
};

// In the four max and min rows with a NaN the first operand comes back: NaN with 1 gives NaN, 1
// with NaN gives 1. That is what a comparison, false for NaN, followed by keeping a would give, so
// swapping the operands changes the result. The pow row is NaN because 1/3 as a float is no
// integer and the base is negative.
const BinaryCase kBinaryCases[] = {
    {"add", BINOP_ADD, 6, 3, 9},
    {"sub takes a on the left", BINOP_SUB, 6, 3, 3},
    {"mul", BINOP_MUL, 6, 3, 18},
    {"div takes a on the left", BINOP_DIV, 6, 3, 2},
    {"div by zero", BINOP_DIV, 1, 0, kInf},
    {"max of NaN and 1", BINOP_MAX, kNaN, 1, kNaN},
    {"max of 1 and NaN", BINOP_MAX, 1, kNaN, 1},
    {"min of NaN and 1", BINOP_MIN, kNaN, 1, kNaN},
    {"min of 1 and NaN", BINOP_MIN, 1, kNaN, 1},
    {"max", BINOP_MAX, -2, 5, 5},
    {"min", BINOP_MIN, -2, 5, -2},
    {"pow of a negative base and a fraction", BINOP_POW, -8, 1.0f / 3.0f, kNaN},
    {"pow", BINOP_POW, 2, 10, 1024},
};

TEST(BinaryOp, ElementTable) {
  for (const BinaryCase& k : kBinaryCases) {
    SCOPED_TRACE(k.what);
    BinaryOpLayer l;
    l.op_type = k.op;
    std::vector<Tensor> in = {floats({k.a}, 1, 1, 1), floats({k.b}, 1, 1, 1)};
    std::vector<Tensor> out(1);
    ASSERT_EQ(0, l.forward(in, out));
    const float got = out[0].ptr<float>()[0];
    // NaN has many bit patterns, so only its being NaN is checked.
    if (std::isnan(k.want)) {
      EXPECT_TRUE(std::isnan(got)) << got;
    } else {
      EXPECT_EQ(bits(k.want), bits(got)) << got;
    }
    EXPECT_EQ(0, out[0].q);
    EXPECT_EQ(1, out[0].mult);
  }
}

// b's channels start at k × b.w × b.h; a wider b is read by a's index.
TEST(BinaryOp, SecondInputIndexedByItsOwnChannelStride) {
  BinaryOpLayer l;
  l.op_type = BINOP_ADD;
  // b's second channel starts at 1 × 3 × 1 = 3, so the third sum is 3 + 30 = 33. With a's stride
  // of 2 it would be 3 + 99 = 102. The 99s mark the column that must not be read.
  std::vector<Tensor> in = {floats({1, 2, 3, 4}, 2, 1, 2), floats({10, 20, 99, 30, 40, 99}, 3, 1, 2)};
  std::vector<Tensor> out(1);
  ASSERT_EQ(0, l.forward(in, out));
  ASSERT_EQ(2, out[0].w);
  ASSERT_EQ(2, out[0].c);
  const float* o = out[0].ptr<float>();
  EXPECT_EQ((std::vector<float>{11, 22, 33, 44}), std::vector<float>(o, o + 4));
}

TEST(BinaryOp, RefusedInputs) {
  struct Case {
    const char* what;
    std::vector<Tensor> in;
  };
  Tensor a = floats({1, 2, 3, 4}, 2, 1, 2);
  Tensor i16(2, 1, 2, ELEM_INT16);
  // a is 2 × 1 × 2 and serves as the sound input beside the bad one. In the last two rows b has
  // fewer channels, or fewer values per channel, than a's index would walk over.
  const Case cases[] = {
      {"int16 first input", {i16, a}},
      {"no second input", {a}},
      {"int16 second input", {a, i16}},
      {"fewer channels", {a, floats({1, 2}, 2, 1, 1)}},
      {"shorter channels", {a, floats({1, 2}, 1, 1, 2)}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    BinaryOpLayer l;
    std::vector<Tensor> out(1);
    // A refusal must also leave the output slot empty, so it has to come before the output is
    // created.
    EXPECT_EQ(-1, l.forward(k.in, out));
    EXPECT_TRUE(out[0].empty());
  }
}

TEST(BinaryOp, UnknownCodeGivesZeroOutput) {
  // An unknown code is no error: the call returns 0 and the output has a's size, filled with
  // zeros.
  for (int32_t op : {7, -1}) {
    BinaryOpLayer l;
    l.op_type = op;
    std::vector<Tensor> in = {floats({1, 2}, 2, 1, 1), floats({3, 4}, 2, 1, 1)};
    std::vector<Tensor> out(1);
    ASSERT_EQ(0, l.forward(in, out));
    ASSERT_EQ(2u, out[0].total());
    EXPECT_EQ(0.0f, out[0].ptr<float>()[0]);
    EXPECT_EQ(0.0f, out[0].ptr<float>()[1]);
  }
}

struct UnaryCase {
  const char* what;
  int32_t op;
  float x, want;
};

// The two zero rows differ from their inputs in the sign bit alone. The rsqrt row of 3 expects
// root and division in double with one rounding to float at the end; rounding the root first could
// change the last bit. The exp and trigonometric rows take their wanted values from the float
// functions of the same maths library.
const UnaryCase kUnaryCases[] = {
    {"abs of -0", UNOP_ABS, -0.0f, 0.0f},
    {"abs", UNOP_ABS, -2.5f, 2.5f},
    {"neg of +0", UNOP_NEG, 0.0f, -0.0f},
    {"floor", UNOP_FLOOR, -1.5f, -2.0f},
    {"ceil", UNOP_CEIL, -1.5f, -1.0f},
    {"square", UNOP_SQUARE, -3.0f, 9.0f},
    {"sqrt", UNOP_SQRT, 2.0f, std::sqrt(2.0f)},
    {"rsqrt of 0", UNOP_RSQRT, 0.0f, kInf},
    {"rsqrt in double", UNOP_RSQRT, 3.0f, static_cast<float>(1.0 / std::sqrt(3.0))},
    {"exp", UNOP_EXP, 1.0f, std::exp(1.0f)},
    {"log of a negative", UNOP_LOG, -1.0f, kNaN},
    {"sin", UNOP_SIN, 0.5f, std::sin(0.5f)},
    {"cos", UNOP_COS, 0.5f, std::cos(0.5f)},
    {"tan", UNOP_TAN, 0.5f, std::tan(0.5f)},
    {"asin", UNOP_ASIN, 0.5f, std::asin(0.5f)},
    {"acos", UNOP_ACOS, 0.5f, std::acos(0.5f)},
    {"atan", UNOP_ATAN, 0.5f, std::atan(0.5f)},
};

TEST(UnaryOp, ElementTableInAndOutOfPlace) {
  for (const UnaryCase& k : kUnaryCases) {
    SCOPED_TRACE(k.what);
    UnaryOpLayer l;
    l.op_type = k.op;
    Tensor in = floats({k.x}, 1, 1, 1);
    Tensor out;
    ASSERT_EQ(0, l.forward(in, out));
    // The in-place run works on a copy, so both forms start from the same x and go through the
    // same check below.
    Tensor inplace = in.clone();
    ASSERT_EQ(0, l.forward_inplace(inplace));
    for (float got : {out.ptr<float>()[0], inplace.ptr<float>()[0]}) {
      if (std::isnan(k.want)) {
        EXPECT_TRUE(std::isnan(got)) << got;
      } else {
        EXPECT_EQ(bits(k.want), bits(got)) << got;
      }
    }
  }
}

TEST(UnaryOp, UnknownCodeAndRefusedType) {
  UnaryOpLayer l;
  // With an unknown code the in-place form leaves -1.5 and 2 as they were, while the out-of-place
  // form yields zeros.
  l.op_type = 15;
  Tensor t = floats({-1.5f, 2.0f}, 2, 1, 1);
  ASSERT_EQ(0, l.forward_inplace(t));
  EXPECT_EQ(-1.5f, t.ptr<float>()[0]);
  EXPECT_EQ(2.0f, t.ptr<float>()[1]);
  Tensor out;
  ASSERT_EQ(0, l.forward(t, out));
  EXPECT_EQ(0.0f, out.ptr<float>()[0]);

  l.op_type = UNOP_ABS;
  Tensor i16(2, 1, 1, ELEM_INT16);
  Tensor none;
  EXPECT_EQ(-1, l.forward(i16, none));
  EXPECT_EQ(-1, l.forward_inplace(i16));
}

TEST(BinaryAndUnaryOp, Readers) {
  for (const char* type : {"BinaryOp", "UnaryOp"}) {
    SCOPED_TRACE(type);
    std::unique_ptr<Layer> l(create_layer(type));
    ASSERT_NE(nullptr, l);
    FILE* f = std::tmpfile();
    // "x" is no number, so the scan converts no field, which is the 0 at the end of the message.
    std::fputs("x", f);
    std::rewind(f);
    {
      testing_support::StderrCapture err;
      EXPECT_EQ(-1, l->load_param(f));
      EXPECT_EQ(std::string(type) + " load_param failed 0\n", err.text());
    }
    std::fclose(f);
    // The reader takes one word and leaves the cursor 4 bytes on, at the 9, where a following
    // layer's data would begin.
    const int32_t words[2] = {3, 9};
    MemCursor c(reinterpret_cast<const unsigned char*>(words), sizeof words);
    EXPECT_EQ(0, l->load_param_mem(c));
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(words) + 4, c.pos);
  }
}

}  // namespace
}  // namespace fv
