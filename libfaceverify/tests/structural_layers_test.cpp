// Input, Split and Concat as layers on their own.
#include <gtest/gtest.h>

#include <cstdio>

#include "libfaceverify/engine/layers/concat.h"
#include "libfaceverify/engine/layers/input.h"
#include "libfaceverify/engine/layers/split.h"
#include "libfaceverify/tests/network_fixture.h"
#include "platform/testing/stderr_capture.h"

namespace fv {
namespace {

using fvtest::int16_tensor;
using fvtest::int16_values;

// One input in integers. The height follows from the number of values, so that number has to be a
// multiple of c.
struct ConcatInput {
  int32_t type, c, q, mult;
  std::vector<int> values;  // w = 1, h = values.size() / c
};

// Float inputs hold a quarter of the listed integers, so 5 becomes 1.25. Quarters are exact in
// binary, and values_of gets the same integers back by multiplying by 4. Unsigned bytes go through
// the int8 branch, which writes the same bits for the value used here.
Tensor make(const ConcatInput& in) {
  const int32_t h = static_cast<int32_t>(in.values.size()) / in.c;
  Tensor t(1, h, in.c, in.type, in.q, in.mult);
  for (size_t i = 0; i < in.values.size(); i++) {
    if (in.type == ELEM_FLOAT32) t.ptr<float>()[i] = static_cast<float>(in.values[i]) / 4;
    else if (in.type == ELEM_INT16) t.ptr<int16_t>()[i] = static_cast<int16_t>(in.values[i]);
    else t.ptr<int8_t>()[i] = static_cast<int8_t>(in.values[i]);
  }
  return t;
}

std::vector<int> values_of(const Tensor& t) {
  std::vector<int> v;
  for (size_t i = 0; i < t.total(); i++) {
    if (t.elemtype == ELEM_FLOAT32) v.push_back(static_cast<int>(t.ptr<float>()[i] * 4));
    else if (t.elemtype == ELEM_INT16) v.push_back(t.ptr<int16_t>()[i]);
    else v.push_back(t.ptr<int8_t>()[i]);
  }
  return v;
}

// For a refused case only the inputs and the answer count; q, mult and out are not looked at.
struct ConcatCase {
  const char* what;
  std::vector<ConcatInput> inputs;
  int answer;
  int32_t q, mult;
  std::vector<int> out;
};

// Integer inputs are brought to the smallest exponent by a rounding division. From q 10 to 8 that
// divides by 4: 6 gives 1.5 and so 2, -6 gives -1.5 and so -1, as halves go up. For int8 from q 3
// to 1, 127 / 4 = 31.75 gives 32. A gap of 31 still works and turns -32768 into 0; a gap of 32 is
// refused. Floats are joined unscaled.
const ConcatCase kConcatCases[] = {
    {"int16 q 10, 8, 8 meet at q 8, rounding halves up",
     {{ELEM_INT16, 1, 10, 1, {6, 7, -6}}, {ELEM_INT16, 1, 8, 1, {1, 2, 3}}, {ELEM_INT16, 1, 8, 1, {4, 5, 6}}},
     0, 8, 1, {2, 2, -1, 1, 2, 3, 4, 5, 6}},
    {"int16 q 9 to 8", {{ELEM_INT16, 2, 9, 1, {5, -5}}, {ELEM_INT16, 1, 8, 1, {7}}}, 0, 8, 1, {3, -2, 7}},
    {"int8 inputs are signed", {{ELEM_INT8, 1, 3, 1, {-128, 127}}, {ELEM_INT8, 1, 1, 1, {-1, 1}}},
     0, 1, 1, {-32, 32, -1, 1}},
    {"the multipliers are taken as 1", {{ELEM_INT16, 1, 4, 3, {9}}, {ELEM_INT16, 1, 4, 5, {2}}}, 0, 4, 1, {9, 2}},
    {"exponents 31 apart", {{ELEM_INT16, 1, 31, 1, {-32768}}, {ELEM_INT16, 1, 0, 1, {1}}}, 0, 0, 1, {0, 1}},
    {"float keeps the first q and mult", {{ELEM_FLOAT32, 1, 0, 1, {1, -3}}, {ELEM_FLOAT32, 2, 5, 7, {2, 4, 6, 8}}},
     0, 0, 1, {1, -3, 2, 4, 6, 8}},
    {"a single int16 input is copied with its q", {{ELEM_INT16, 2, 7, 1, {-1, 2}}}, 0, 7, 1, {-1, 2}},
    {"a single float input keeps q and mult", {{ELEM_FLOAT32, 1, 3, 9, {5}}}, 0, 3, 9, {5}},
    {"another height", {{ELEM_INT16, 1, 0, 1, {1, 2}}, {ELEM_INT16, 1, 0, 1, {1, 2, 3}}}, -1, 0, 0, {}},
    {"a larger later input", {{ELEM_INT16, 1, 0, 1, {1}}, {ELEM_INT16, 1, 0, 1, {1, 2, 3, 4}}}, -1, 0, 0, {}},
    {"another element type", {{ELEM_INT16, 1, 0, 1, {1}}, {ELEM_INT8, 1, 0, 1, {1}}}, -1, 0, 0, {}},
    {"unsigned bytes", {{ELEM_UINT8, 1, 0, 1, {1}}}, -1, 0, 0, {}},
    {"exponents 32 apart", {{ELEM_INT16, 1, 32, 1, {1}}, {ELEM_INT16, 1, 0, 1, {1}}}, -1, 0, 0, {}},
};

// One layer object serves all cases, so a refusal must not affect the cases after it.
TEST(ConcatLayer, TableOfCases) {
  ConcatLayer layer;
  for (const ConcatCase& k : kConcatCases) {
    SCOPED_TRACE(k.what);
    std::vector<Tensor> inputs;
    for (const ConcatInput& in : k.inputs) inputs.push_back(make(in));
    std::vector<Tensor> outputs(1);
    ASSERT_EQ(k.answer, layer.forward(inputs, outputs));
    if (k.answer != 0) {
      // A refusal must come before the output is made.
      EXPECT_TRUE(outputs[0].empty());
      continue;
    }
    EXPECT_EQ(inputs[0].elemtype, outputs[0].elemtype);
    EXPECT_EQ(k.q, outputs[0].q);
    EXPECT_EQ(k.mult, outputs[0].mult);
    EXPECT_EQ(inputs[0].h, outputs[0].h);
    EXPECT_EQ(k.out, values_of(outputs[0]));
    // Even a single input is copied and not shared, so writing to the output cannot change the
    // input.
    EXPECT_NE(inputs[0].data, outputs[0].data);
  }
}

TEST(ConcatLayer, OutputTooLargeGivesMinus100) {
  // Views of one small buffer: only their shapes are read before the output
  // is refused.
  static float cell[1];
  // Each view claims 2^28 cells over a single float. Joined they would need 2^29 floats, or 2^31
  // bytes, one more than a signed 32-bit size can hold.
  Tensor big(cell, 1 << 14, 1 << 14, 1, ELEM_FLOAT32);
  std::vector<Tensor> outputs(1);
  EXPECT_EQ(-100, ConcatLayer().forward({big, big}, outputs));
  EXPECT_TRUE(outputs[0].empty());
}

TEST(SplitLayer, OutputsShareTheInput) {
  Tensor in = int16_tensor(2, 1, 1, 3, {1, 2});
  std::vector<Tensor> outputs(3);
  ASSERT_EQ(0, SplitLayer().forward({in}, outputs));
  for (const Tensor& t : outputs) {
    EXPECT_EQ(in.data, t.data);
    EXPECT_EQ(3, t.q);
  }
  // The input itself and its three outputs each hold one reference; a copy of the data would have
  // left the count at 1.
  EXPECT_EQ(4, in.refcount->load());
}

// The same layer is loaded again from each source, so 112 in place of the earlier 96 shows that a
// later load replaces the shape.
TEST(InputLayer, ReadsItsShapeFromEachSource) {
  InputLayer layer;
  FILE* text = std::tmpfile();
  std::fputs("3 96 96", text);
  // Writing leaves the position at the end of the file; without going back the layer would find
  // nothing to read.
  std::rewind(text);
  ASSERT_EQ(0, layer.load_param(text));
  EXPECT_EQ(96, layer.shape[2]);
  std::fclose(text);

  const std::string words = fvtest::words({3, 112, 80});
  MemCursor cursor(words.data(), words.size());
  ASSERT_EQ(0, layer.load_param_mem(cursor));
  EXPECT_EQ(112, layer.shape[1]);
  // Three 32-bit words are used up, and the cursor has to stop right behind them for whatever is
  // read next.
  EXPECT_EQ(12, cursor.pos - reinterpret_cast<const unsigned char*>(words.data()));
  // Eight bytes hold only two of the three sizes.
  MemCursor short_cursor(words.data(), 8);
  EXPECT_EQ(-1, layer.load_param_mem(short_cursor));

  FILE* bin = std::tmpfile();
  std::fwrite(words.data(), 1, 8, bin);
  std::rewind(bin);
  EXPECT_EQ(-1, layer.load_param_bin(bin));  // short read
  std::fclose(bin);

  FILE* bad = std::tmpfile();
  std::fputs("3 x", bad);
  std::rewind(bad);
  // The capture starts just before the failing call, so the text compared is that call's message
  // alone.
  testing_support::StderrCapture err;
  EXPECT_EQ(-1, layer.load_param(bad));
  EXPECT_EQ("Input load_param failed 1\n", err.text());
  std::fclose(bad);

  // Input computes nothing: one form leaves the output empty, the other leaves the tensor's values
  // as they were.
  Tensor t = int16_tensor(1, 1, 1, 0, {5});
  Tensor out;
  EXPECT_EQ(0, layer.forward(t, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(0, layer.forward_inplace(t));
  EXPECT_EQ((std::vector<int16_t>{5}), int16_values(t));
}

}  // namespace
}  // namespace fv
