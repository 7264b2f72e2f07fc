// The element-wise activations against their formulas in double precision,
// the integer forms of AbsVal, ReLU, Power and Sigmoid, vexp4 against a
// scalar transcription, and the parameter readers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "libfaceverify/engine/layer_registry.h"
#include "libfaceverify/engine/layers/activations.h"
#include "libfaceverify/engine/vector_math.h"
#include "libfaceverify/testing/layer_oracles.h"
#include "platform/testing/stderr_capture.h"

namespace fv {
namespace {

using fvtest::float_values;
using fvtest::int_values;

// Quiet NaN for the tests below. A NaN never compares equal to itself, so they check the layer's
// answer to it or use std::isnan.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Copying the four bytes reads the representation without breaking the aliasing rules. Comparing
// these words tells 0.0f from -0.0f, which == calls equal.
uint32_t bits(float x) {
  uint32_t u;
  std::memcpy(&u, &x, 4);
  return u;
}

// One row holding the values, in a single channel. The tensor's width is the number of values, so
// a list of five gives a vector loop four lanes and a tail of one.
Tensor floats(const std::vector<float>& v) {
  Tensor t(static_cast<int32_t>(v.size()), 1, 1, ELEM_FLOAT32);
  std::memcpy(t.data, v.data(), 4 * v.size());
  return t;
}

// T must be the storage type that `type` names, because the values are written through ptr<T>().
// The caller picks the pair. The values are stored integers, not reals: 80 at q 3 stands for 80 /
// 8 = 10.0.
template <typename T>
Tensor ints(const std::vector<int>& v, int32_t type, int32_t q) {
  Tensor t(static_cast<int32_t>(v.size()), 1, 1, type, q, 1);
  for (size_t i = 0; i < v.size(); i++) t.ptr<T>()[i] = static_cast<T>(v[i]);
  return t;
}

// Builds a layer by its registry name and feeds it the parameter text through a temporary file,
// the way load_param reads it. An unknown name gives null, which callers must check. A failed load
// is reported here, but the layer is still returned.
std::unique_ptr<Layer> make(const char* type, const std::string& params) {
  std::unique_ptr<Layer> l(create_layer(type));
  if (!l) return l;
  FILE* f = std::tmpfile();
  std::fputs(params.c_str(), f);
  // The write left the position at the end; without the rewind load_param would find no text to
  // read.
  std::rewind(f);
  EXPECT_EQ(0, l->load_param(f)) << type;
  std::fclose(f);
  return l;
}

// Out of place and in place must agree in type, scale and stored values.
Tensor run_both(const Layer& l, const Tensor& in) {
  Tensor out;
  EXPECT_EQ(0, l.forward(in, out));
  // The in-place run gets its own copy, so it cannot disturb the caller's input.
  Tensor inplace = in.clone();
  EXPECT_EQ(0, l.forward_inplace(inplace));
  EXPECT_EQ(out.elemtype, inplace.elemtype);
  EXPECT_EQ(out.q, inplace.q);
  EXPECT_EQ(out.byte_size(), inplace.byte_size());
  // Sizes are compared first so that memcmp never reads beyond the shorter result. A size mismatch
  // has already been reported above.
  if (out.byte_size() == inplace.byte_size() && out.data) {
    EXPECT_EQ(0, std::memcmp(out.data, inplace.data, out.byte_size()));
  }
  return out;
}

// One row of the integer table. `in` and `out` are stored integers, with real value stored / 2^q;
// `out_q` is the exponent the result must carry, which Sigmoid and Power change.
struct IntCase {
  const char* what;
  const char* type;
  const char* params;
  int32_t elemtype, q;
  std::vector<int> in, out;
  int32_t out_q;
};

// The wanted values are worked by hand. Power int16: 256 at q 8 is 1.0, (1 + 1)^2 = 4, and 4 ·
// 2^10 = 4096. Power int8: 10^2 · 2^4 = 1600 and (-3)^2 · 2^4 = 144 both stop at 127. AbsVal of
// -128 has no int8 counterpart and stays -128. ReLU cuts toward zero: -3 · 0.5 = -1.5 gives -1.
const IntCase kIntCases[] = {
    {"ReLU int8 slope 0.1", "ReLU", "0.1", ELEM_INT8, 3, {-100, -5, 7}, {-9, 0, 7}, 3},
    {"ReLU int8 below the leaky limit", "ReLU", "0.00005", ELEM_INT8, 3, {-100, -1, 7}, {0, 0, 7}, 3},
    {"ReLU int16 below the leaky limit", "ReLU", "0.00005", ELEM_INT16, 5, {-30000, 30000}, {0, 30000}, 5},
    {"ReLU int16 slope 0.5", "ReLU", "0.5", ELEM_INT16, 5, {-30000, -3}, {-15000, -1}, 5},
    {"AbsVal int8 wraps", "AbsVal", "", ELEM_INT8, 2, {-128, -5, 5}, {-128, 5, 5}, 2},
    {"AbsVal int16 wraps", "AbsVal", "", ELEM_INT16, 2, {-32768, -300}, {-32768, 300}, 2},
    {"Sigmoid int8 of 10.0", "Sigmoid", "", ELEM_INT8, 3, {80, 0}, {127, 64}, 7},
    {"Sigmoid int16 of 10.0 and 0", "Sigmoid", "", ELEM_INT16, 3, {80, 0}, {16383, 8192}, 14},
    {"Power int16 (1 + 1)^2", "Power", "2 1 1 10", ELEM_INT16, 8, {256}, {4096}, 10},
    {"Power int8 saturates", "Power", "2 1 0 4", ELEM_INT8, 0, {10, -3}, {127, 127}, 4},
};

TEST(Activations, IntegerTable) {
  for (const IntCase& k : kIntCases) {
    SCOPED_TRACE(k.what);
    auto l = make(k.type, k.params);
    ASSERT_NE(nullptr, l);
    // The element type selects the template argument, since the width of the writes has to match
    // the tensor's storage.
    Tensor in = k.elemtype == ELEM_INT8 ? ints<int8_t>(k.in, k.elemtype, k.q) : ints<int16_t>(k.in, k.elemtype, k.q);
    Tensor out = run_both(*l, in);
    EXPECT_EQ(k.elemtype, out.elemtype);
    EXPECT_EQ(k.out_q, out.q);
    EXPECT_EQ(1, out.mult);
    std::vector<int64_t> want(k.out.begin(), k.out.end());
    EXPECT_EQ(want, int_values(out));
  }
}

// Sigmoid of 10.0 in int16 is 0.99995..., cut to 16383 at q 14; checked above.

struct FloatCase {
  const char* what;
  const char* type;
  const char* params;
  std::vector<float> in;
  // A plain function pointer, so the lambdas in the table must stay without captures.
  double (*formula)(double x);
  // Otherwise the allowed error relative to the formula's value, for functions computed in single
  // precision.
  double rel;  // 0: bit for bit with the formula rounded to float
};

// The parameter text is in load_param's order: "2 2 1" for Exp is base, scale, shift, so x = -3
// gives 2^-5. A base of -1 selects e. The two ReLU rows stand on either side of the leaky limit:
// 0.0001 still scales negatives, 0.00005 turns them into 0. The base 10 Log formula rounds its
// factor to float first, because that row is compared exactly.
const FloatCase kFloatCases[] = {
    {"BNLL", "BNLL", "", {-20, -1, 0, 0.5f, 30},
     [](double x) { return x > 0 ? x + std::log(1 + std::exp(-x)) : std::log(1 + std::exp(x)); }, 0},
    {"ELU alpha 0.5", "ELU", "0.5", {-3, -0.25f, 0, 2}, [](double x) { return x >= 0 ? x : 0.5 * (std::exp(x) - 1); }, 0},
    {"Exp base 2 of 2x + 1", "Exp", "2 2 1", {-3, 0, 1.5f}, [](double x) { return std::pow(2.0, 2 * x + 1); }, 0},
    {"Exp base e in single precision", "Exp", "-1 1 0", {-3, 0, 1.5f}, [](double x) { return std::exp(x); }, 1e-6},
    {"Log base 10 of 3x", "Log", "10 3 0", {0.5f, 1, 300},
     [](double x) { return std::log(3 * x) * static_cast<float>(1 / std::log(10.0)); }, 0},
    {"Log base e", "Log", "-1 1 0", {0.5f, 1, 300}, [](double x) { return std::log(x); }, 1e-6},
    {"Power float", "Power", "0.5 4 0 0", {1, 4, 6.25f}, [](double x) { return std::sqrt(4 * x); }, 0},
    {"ReLU float slope 0.0001", "ReLU", "0.0001", {-100, 3}, [](double x) { return x < 0 ? x * 0.0001f : x; }, 1e-7},
    {"ReLU float below the leaky limit", "ReLU", "0.00005", {-100, 3, -0.0f}, [](double x) { return x < 0 ? 0 : x; }, 0},
    {"TanH", "TanH", "", {-2, 0.25f, 9}, [](double x) { return std::tanh(x); }, 1e-6},
    {"Threshold 0.5", "Threshold", "0.5", {0.5f, 0.50001f, -1}, [](double x) { return x > 0.5 ? 1.0 : 0.0; }, 0},
    {"Sigmoid, four lanes and a tail", "Sigmoid", "", {-3, -0.5f, 0, 1.25f, 4},
     [](double x) { return 1 / (1 + std::exp(-x)); }, 1e-6},
};

TEST(Activations, FloatTable) {
  for (const FloatCase& k : kFloatCases) {
    SCOPED_TRACE(k.what);
    auto l = make(k.type, k.params);
    ASSERT_NE(nullptr, l);
    Tensor out = run_both(*l, floats(k.in));
    ASSERT_EQ(ELEM_FLOAT32, out.elemtype);
    const std::vector<float> got = float_values(out);
    ASSERT_EQ(k.in.size(), got.size());
    for (size_t i = 0; i < got.size(); i++) {
      // The float input widens to double without change, so the formula sees the very value the
      // layer got.
      const double want = k.formula(k.in[i]);
      if (k.rel == 0) {
        EXPECT_EQ(static_cast<float>(want), got[i]) << "x = " << k.in[i];
      } else {
        // The tolerance shrinks with the wanted value: the natural log of 1 is 0, which leaves no
        // tolerance, so that result must be exactly 0.
        EXPECT_NEAR(want, got[i], k.rel * std::fabs(want)) << "x = " << k.in[i];
      }
    }
  }
}

TEST(Activations, SignedZeroAndNaN) {
  auto abs = make("AbsVal", "");
  Tensor a = run_both(*abs, floats({-0.0f}));
  // Compared as bits, because a -0.0f left unchanged would pass an ordinary comparison with 0.0f.
  EXPECT_EQ(bits(0.0f), bits(a.ptr<float>()[0]));

  auto threshold = make("Threshold", "0.5");
  Tensor t = run_both(*threshold, floats({kNaN}));
  // A NaN is not greater than 0.5, so it falls on the 0 side.
  EXPECT_EQ(0.0f, t.ptr<float>()[0]);

  auto sigmoid = make("Sigmoid", "");
  // Five zeros reach both the four-lane part and the tail; each must give exactly 0.5.
  Tensor s = run_both(*sigmoid, floats({0, 0, 0, 0, 0}));
  for (float v : float_values(s)) EXPECT_EQ(0.5f, v);
}

// Both forms of forward must return -1 for an element type the layer does not handle, and the
// output must stay empty where that is checked. The first group has integer forms, so it is tried
// with uint8; the second is float only, so int16 is enough.
TEST(Activations, RefusedTypes) {
  Tensor u8(2, 1, 1, ELEM_UINT8);
  Tensor i16(2, 1, 1, ELEM_INT16);
  for (const char* type : {"AbsVal", "ReLU", "Power", "Sigmoid"}) {
    SCOPED_TRACE(type);
    std::unique_ptr<Layer> l(create_layer(type));
    Tensor out;
    EXPECT_EQ(-1, l->forward(u8, out));
    EXPECT_TRUE(out.empty());
    Tensor t = u8;
    EXPECT_EQ(-1, l->forward_inplace(t));
  }
  for (const char* type : {"BNLL", "ELU", "Exp", "Log", "TanH", "Threshold"}) {
    SCOPED_TRACE(type);
    std::unique_ptr<Layer> l(create_layer(type));
    Tensor out;
    EXPECT_EQ(-1, l->forward(i16, out));
    Tensor t = i16;
    EXPECT_EQ(-1, l->forward_inplace(t));
  }
  // Exponents the conversion back cannot take.
  for (int32_t q : {-1, 31, 40}) {
    // Power does accept int16, as the integer table shows, so here it is out_q that causes the
    // refusal.
    PowerLayer p;
    p.power = 1;
    p.scale = 1;
    p.out_q = q;
    Tensor out;
    EXPECT_EQ(-1, p.forward(i16, out)) << q;
  }
}

// `short_text` is too short or not a number, and the number ending `message` is how many values
// were read, -1 for an empty file. `words` is how many 4-byte words the memory reader takes.
struct ReaderCase {
  const char* type;
  const char* short_text;
  const char* message;
  size_t words;
};

const ReaderCase kReaderCases[] = {
    {"ELU", "", "ELU load_param failed -1\n", 1},
    {"Exp", "1 2", "Exp load_param failed 2\n", 3},
    {"Log", "1 2", "Log load_param failed 2\n", 3},
    {"Power", "1 2 3", "Power load_param failed 3\n", 4},
    {"ReLU", "x", "ReLU load_param failed 0\n", 1},
    {"Threshold", "x", "Threshold load_param failed 0\n", 1},
};

TEST(Activations, Readers) {
  for (const ReaderCase& k : kReaderCases) {
    SCOPED_TRACE(k.type);
    std::unique_ptr<Layer> l(create_layer(k.type));
    ASSERT_NE(nullptr, l);
    FILE* f = std::tmpfile();
    std::fputs(k.short_text, f);
    std::rewind(f);
    {
      // The capture lives only in this block, around the one call whose message is checked.
      testing_support::StderrCapture err;
      EXPECT_EQ(-1, l->load_param(f));
      EXPECT_EQ(k.message, err.text());
    }
    std::fclose(f);
    // One word more than the longest reader takes, so the cursor's final position shows exactly
    // how much was consumed: Exp takes 3 words and must stop 12 bytes in.
    const float words[5] = {1, 2, 3, 4, 5};
    MemCursor c(reinterpret_cast<const unsigned char*>(words), sizeof words);
    EXPECT_EQ(0, l->load_param_mem(c));
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(words) + 4 * k.words, c.pos);
  }
  PowerLayer p;
  // The first three words are the float patterns of 2.0, 1.0 and 0.5, while the last is a plain
  // integer. Reading out_q as a float would not give 10.
  const uint32_t w[4] = {0x40000000u, 0x3f800000u, 0x3f000000u, 10};
  MemCursor c(reinterpret_cast<const unsigned char*>(w), sizeof w);
  ASSERT_EQ(0, p.load_param_mem(c));
  EXPECT_EQ(2.0f, p.power);
  EXPECT_EQ(1.0f, p.scale);
  EXPECT_EQ(0.5f, p.shift);
  EXPECT_EQ(10, p.out_q);
}

// Written from the exponential's steps, lane by lane, without the engine's
// helpers.
float exp_transcribed(float x) {
  if (x > 88.3762626647949f) x = 88.3762626647949f;
  if (x < -88.3762626647949f) x = -88.3762626647949f;
  // Splits x into n · ln 2 + r, with n the nearest integer. For x = 1, fx is about 1.943, n is 1
  // and r is about 0.307; e^r is about 1.359, and doubling it gives 2.718.
  float fx = x * 1.44269504088896341f;
  fx = fx + 0.5f;
  float t = static_cast<float>(static_cast<int32_t>(fx));
  // The cast cuts toward zero, so negatives need this step to become a floor: x = -1 gives fx of
  // about -0.943, cut to 0, then lowered to -1.
  if (t > fx) t = t - 1.0f;
  const float n = t;
  // ln 2 is taken off in two parts, 0.693359375 - 0.000212194440. The first has few significant
  // bits, so its product with n is exact and little precision is lost.
  float tmp = n * 0.693359375f;
  x = x - tmp;
  tmp = n * 2.12194440e-4f;
  x = x + tmp;
  // Results are compared bit for bit, so the order and grouping of these operations matter; fusing
  // or regrouping them can change the last bit.
  float y = 1.9875691500e-4f;
  y = y * x + 1.3981999507e-3f;
  y = y * x + 8.3334519073e-3f;
  y = y * x + 4.1665795894e-2f;
  y = y * x + 1.6666665459e-1f;
  y = y * x + 0.5f;
  const float z = x * x;
  y = (x + 1.0f) + z * y;
  // Builds 2^n from its exponent field: n = 1 gives 128 · 2^23, the pattern of 2.0f. At n = -127
  // the field is 0 and the whole result becomes 0.
  const int64_t e = static_cast<int64_t>(n) + 127;
  const uint32_t b = static_cast<uint32_t>(e * (int64_t{1} << 23));
  float pow2;
  std::memcpy(&pow2, &b, 4);
  return y * pow2;
}

// Neighbouring floats of one sign have neighbouring integer patterns, so the difference counts the
// steps between them. It holds for operands of the same sign, as exponentials are. The 64-bit
// subtraction cannot overflow.
int64_t ulp_distance(float a, float b) {
  int32_t ia, ib;
  std::memcpy(&ia, &a, 4);
  std::memcpy(&ib, &b, 4);
  return std::llabs(static_cast<int64_t>(ia) - ib);
}

TEST(VectorMath, ExpMatchesTranscriptionAndLibrary) {
  std::vector<float> xs;
  // Steps of 0.003 from -100 to 100 run past both clamps. That makes 66667 values, and one zero is
  // added so that the last group of four is whole.
  for (int i = -100000; i <= 100000; i += 3) xs.push_back(static_cast<float>(i) / 1000.0f);
  while (xs.size() % 4) xs.push_back(0.0f);
  for (size_t i = 0; i < xs.size(); i += 4) {
    float out[4];
    vexp4(&xs[i], out);
    for (int j = 0; j < 4; j++) {
      const float x = xs[i + j];
      ASSERT_EQ(bits(exp_transcribed(x)), bits(out[j])) << x;
      // The library is compared only inside this range. Below about -87.7 the scale factor becomes
      // 0 while the true value is still a tiny positive number, and beyond about 88.38 the input
      // is clamped.
      if (x >= -87.0f && x <= 88.0f) {
        ASSERT_LE(ulp_distance(out[j], static_cast<float>(std::exp(static_cast<double>(x)))), 2) << x;
      }
    }
  }
  // The transcription cannot serve as the reference here, since casting a NaN to int32_t is
  // undefined.
  const float nan4[4] = {kNaN, kNaN, kNaN, kNaN};
  float out[4];
  vexp4(nan4, out);
  EXPECT_TRUE(std::isnan(out[0]));
}

}  // namespace
}  // namespace fv
