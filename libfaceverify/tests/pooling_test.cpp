// Pooling against the cell-by-cell window oracle, its sizes and edge
// windows, whole-plane pooling and what it refuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "libfaceverify/engine/layers/pooling.h"
#include "libfaceverify/testing/layer_oracles.h"
#include "libfaceverify/tests/network_fixture.h"
#include "platform/testing/stderr_capture.h"

namespace fv {
namespace {

using fvtest::float_values;
using fvtest::int_values;

// Brace lists throughout these tests rely on this field order, and ParameterReaders writes the
// fields out in it too. Kind 0 takes the maximum and kind 1 the average.
struct Params {
  int32_t kind, kernel_size, stride, pad, whole_plane;
};

// Writes the fields directly and skips the parameter readers, so Refusals can hand forward()
// values that the readers turn down, such as kernel 0 or pad -1.
void set(PoolingLayer& l, const Params& p) {
  l.pool_kind = p.kind;
  l.kernel_size = p.kernel_size;
  l.stride = p.stride;
  l.pad = p.pad;
  l.whole_plane = p.whole_plane;
}

// Repeats v over the whole tensor, so v must not be empty unless the tensor is. Integer types cut
// the fraction off. The tags 5 and 3 are arbitrary non-default values of q and mult, which let
// callers check that pooling passes both through.
Tensor filled(int32_t w, int32_t h, int32_t c, int32_t type, const std::vector<float>& v) {
  Tensor t(w, h, c, type, 5, 3);
  for (size_t i = 0; i < t.total(); i++) {
    const float x = v[i % v.size()];
    if (type == ELEM_FLOAT32) t.ptr<float>()[i] = x;
    else if (type == ELEM_INT16) t.ptr<int16_t>()[i] = static_cast<int16_t>(x);
    else t.ptr<int8_t>()[i] = static_cast<int8_t>(x);
  }
  return t;
}

// The ASSERTs here leave only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
// at the first bad size. Sizes must agree before the bytes are compared, or memcmp could run past
// the smaller buffer.
void expect_oracle(const Tensor& in, const Params& p) {
  PoolingLayer l;
  set(l, p);
  Tensor out;
  ASSERT_EQ(0, l.forward(in, out));
  const Tensor want = fvtest::oracle_pooling(in, p.kind, p.kernel_size, p.stride, p.pad, p.whole_plane != 0);
  ASSERT_EQ(want.w, out.w);
  ASSERT_EQ(want.h, out.h);
  ASSERT_EQ(want.c, out.c);
  EXPECT_EQ(in.q, out.q);
  EXPECT_EQ(in.mult, out.mult);
  if (want.byte_size() != 0) {
    EXPECT_EQ(0, std::memcmp(want.data, out.data, want.byte_size()));
  }
}

TEST(Pooling, EqualsTheWindowOracle) {
  // The fixed seed makes the rounds repeat from run to run, so the round number in the trace is
  // enough to find a failing case again.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> side(1, 13), chans(1, 3), kernel(1, 4), value(-30000, 30000);
  for (int round = 0; round < 600; round++) {
    const int32_t k = kernel(rng);
    // Stride runs from 1 to k + 1, so windows may overlap, touch or leave a gap of one cell:
    // kernel 4 draws strides 1 to 5. Pad stays below k because forward() refuses a pad as wide as
    // the kernel. Whole-plane rounds end in 9, are therefore odd, and so use kind 1.
    Params p{round % 2, k, 1 + static_cast<int32_t>(rng() % static_cast<unsigned>(k + 1)),
             static_cast<int32_t>(rng() % static_cast<unsigned>(k)), round % 10 == 9};
    // Rounds divisible by 5 never end in 9, so this leaves the whole-plane rounds alone. As the
    // type cycles with period 3, the fast path meets all three types: round 0 is float, 5 is int8
    // and 10 is int16.
    if (round % 5 == 0) p = {0, 2, 2, static_cast<int32_t>(rng() % 2), 0};  // the interior fast path
    const int32_t type = round % 3 == 0 ? ELEM_FLOAT32 : (round % 3 == 1 ? ELEM_INT16 : ELEM_INT8);
    const int32_t w = side(rng), h = side(rng), c = chans(rng);
    std::vector<float> v(static_cast<size_t>(w * h * c));
    for (float& x : v) {
      const int r = value(rng);
      // Dividing by 7 gives floats with fractions, whose sums depend on rounding. 30000 / 236 is
      // 127, which keeps the int8 values in range before the cast.
      x = type == ELEM_FLOAT32 ? static_cast<float>(r) / 7.0f : static_cast<float>(type == ELEM_INT8 ? r / 236 : r);
    }
    SCOPED_TRACE(::testing::Message() << "round " << round << " type " << type << " " << w << "x" << h << "x" << c
                                      << " kind " << p.kind << " k " << p.kernel_size << " s " << p.stride << " pad "
                                      << p.pad << " whole " << p.whole_plane);
    ASSERT_NO_FATAL_FAILURE(expect_oracle(filled(w, h, c, type, v), p));
  }
}

// Planes as wide as the face network's, where the maximum takes eight
// windows a step, with tails of every length.
TEST(Pooling, WidePlaneMaximaEqualTheWindowOracle) {
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> value(-32768, 32767);
  for (int32_t type : {ELEM_INT16, ELEM_INT8, ELEM_FLOAT32}) {
    for (int32_t side : {47, 40, 23, 37, 64}) {
      for (int32_t pad : {0, 1}) {
        std::vector<float> v(static_cast<size_t>(side * side * 2));
        // 32767 / 257 is 127 and -32768 / 257 is -127, so the int8 values need no wrapping.
        for (float& x : v) x = static_cast<float>(type == ELEM_INT8 ? value(rng) / 257 : value(rng));
        SCOPED_TRACE(::testing::Message() << "type " << type << " side " << side << " pad " << pad);
        // The height is three less than the width, so swapping the two would show.
        ASSERT_NO_FATAL_FAILURE(expect_oracle(filled(side, side - 3, 2, type, v), Params{0, 3, 2, pad, 0}));
      }
    }
  }
}

// Input and expected output are square; out_side is checked against both width and height.
struct ShapeCase {
  const char* what;
  int32_t type, side;
  Params p;
  std::vector<float> in;  // repeated over the plane
  int32_t out_side;
  std::vector<float> out;
};

// The window count rounds up: 6 cells with kernel 3 and stride 2 start windows at 0, 2 and 4.
// Averages divide by the cells actually held, so the row 0 0 0 0 6 6 gives 0, 6 / 3 = 2 and 12 / 2
// = 6. With pad 1, 3 cells start windows at -1 and 1, and the one that would start at 3 is
// dropped; without padding such a window stays and yields 0. Padding never enters a maximum, or
// the all-negative case would give 0.
const ShapeCase kShapeCases[] = {
    {"6 x 6, kernel 3, stride 2: the last windows hold 6 and 4 cells", ELEM_FLOAT32, 6, {1, 3, 2, 0, 0},
     {0, 0, 0, 0, 6, 6}, 3, {0, 2, 6, 0, 2, 6, 0, 2, 6}},
    {"5 x 5, kernel 3, stride 2", ELEM_INT16, 5, {0, 3, 2, 0, 0}, {1, 2, 3, 4, 5}, 2, {3, 5, 3, 5}},
    {"3 x 3, kernel 2, stride 2, pad 1", ELEM_INT16, 3, {0, 2, 2, 1, 0}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 2, {1, 3, 7, 9}},
    {"4 x 4, kernel 2, stride 2, pad 1: corners of one cell, all negative", ELEM_INT8, 4, {0, 2, 2, 1, 0},
     {-1, -2, -3, -4}, 3, {-1, -2, -4, -1, -2, -4, -1, -2, -4}},
    {"5 x 5, kernel 1, stride 3: windows past the edge give 0", ELEM_INT16, 5, {0, 1, 3, 0, 0}, {-7},
     3, {-7, -7, 0, -7, -7, 0, 0, 0, 0}},
};

TEST(Pooling, ShapesAndEdgeWindows) {
  for (const ShapeCase& k : kShapeCases) {
    SCOPED_TRACE(k.what);
    std::vector<float> plane;
    for (int32_t i = 0; i < k.side * k.side; i++) plane.push_back(k.in[static_cast<size_t>(i) % k.in.size()]);
    const Tensor in = filled(k.side, k.side, 1, k.type, plane);
    PoolingLayer l;
    set(l, k.p);
    Tensor out;
    ASSERT_EQ(0, l.forward(in, out));
    ASSERT_EQ(k.out_side, out.w);
    ASSERT_EQ(k.out_side, out.h);
    if (k.type == ELEM_FLOAT32) {
      EXPECT_EQ(k.out, float_values(out));
    } else {
      EXPECT_EQ(std::vector<int64_t>(k.out.begin(), k.out.end()), int_values(out));
    }
  }
}

// Windows drop the fraction toward zero: -5 / 2 gives -2 and 29 / 4 gives 7. Whole planes round
// halves upward: 1.5 becomes 2 and -1.5 becomes -1.
TEST(Pooling, AveragesTruncateInWindowsAndRoundOverWholePlanes) {
  struct Case {
    const char* what;
    int32_t type, w, h, whole_plane;
    std::vector<float> in;
    float out;
  };
  const Case cases[] = {
      {"int8 window -3, -2", ELEM_INT8, 2, 1, 0, {-3, -2}, -2},
      {"int16 window 7, 7, 7, 8", ELEM_INT16, 2, 2, 0, {7, 7, 7, 8}, 7},
      {"int16 window 1, 2", ELEM_INT16, 2, 1, 0, {1, 2}, 1},
      {"int16 plane 1, 2", ELEM_INT16, 2, 1, 1, {1, 2}, 2},
      {"int16 plane -1, -2", ELEM_INT16, 2, 1, 1, {-1, -2}, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    PoolingLayer l;
    set(l, {1, k.whole_plane ? 0 : 2, k.whole_plane ? 1 : 2, 0, k.whole_plane});
    Tensor out;
    ASSERT_EQ(0, l.forward(filled(k.w, k.h, 2, k.type, k.in), out));
    // Both channels hold the same cells, so the answer is expected twice.
    EXPECT_EQ((std::vector<int64_t>{static_cast<int64_t>(k.out), static_cast<int64_t>(k.out)}), int_values(out));
    EXPECT_EQ(5, out.q);
    EXPECT_EQ(3, out.mult);
  }
}

// One row of six cells where the summation order decides the float average.
TEST(Pooling, FloatWindowAverageOrder) {
  // Floats near 1e8 are 8 apart, so adding 1 to 1e8 is lost. Summing left to right would give 9;
  // adding cells 0 and 2 first, then the pair 1 and 3, then the rest gives 10. The 6 x 6 window
  // holds only the one row, so the divisor is 6.
  const float v[6] = {1e8f, 1.0f, -1e8f, 1.0f, 3.0f, 5.0f};
  Tensor in = filled(6, 1, 1, ELEM_FLOAT32, std::vector<float>(v, v + 6));
  PoolingLayer l;
  set(l, {1, 6, 6, 0, 0});
  Tensor out;
  ASSERT_EQ(0, l.forward(in, out));
  ASSERT_EQ(1u, out.total());
  EXPECT_EQ((((0.0f + v[0]) + v[2]) + (v[1] + v[3]) + v[4] + v[5]) / 6.0f, out.ptr<float>()[0]);
  EXPECT_EQ(10.0f / 6.0f, out.ptr<float>()[0]);
}

TEST(Pooling, Refusals) {
  struct Case {
    const char* what;
    int32_t type, w;
    Params p;
  };
  const Case cases[] = {
      {"unsigned bytes", ELEM_UINT8, 4, {0, 2, 2, 0, 0}},
      {"unsigned bytes, whole plane", ELEM_UINT8, 4, {1, 0, 1, 0, 1}},
      {"whole plane of kind 2", ELEM_INT16, 4, {2, 0, 1, 0, 1}},
      {"whole plane of an empty plane", ELEM_INT16, 0, {1, 0, 1, 0, 1}},
      {"kernel 0", ELEM_INT16, 4, {0, 0, 1, 0, 0}},
      {"stride 0", ELEM_INT16, 4, {0, 2, 0, 0, 0}},
      {"pad -1", ELEM_INT16, 4, {0, 2, 1, -1, 0}},
      {"pad as wide as the kernel: corner windows hold no cell", ELEM_INT16, 4, {0, 2, 1, 2, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    PoolingLayer l;
    set(l, k.p);
    Tensor in(k.w, 4, 2, k.type);
    if (!in.empty()) std::memset(in.data, 0, in.byte_size());
    // A filled output shows that a refusal comes before the output is resized or written.
    Tensor out(1, 1, 1, ELEM_INT16);
    out.ptr<int16_t>()[0] = 99;
    EXPECT_EQ(-1, l.forward(in, out));
    EXPECT_EQ(99, out.ptr<int16_t>()[0]);  // nothing written
  }
}

// The mean is 15 / 4 = 3.75, cut to 3, where a maximum would give 9. Only whole-plane pooling
// refuses an unknown kind.
TEST(Pooling, AnyOtherWindowedKindAverages) {
  PoolingLayer l;
  set(l, {7, 2, 2, 0, 0});
  Tensor out;
  ASSERT_EQ(0, l.forward(filled(2, 2, 1, ELEM_INT16, {1, 2, 3, 9}), out));
  EXPECT_EQ(std::vector<int64_t>{3}, int_values(out));
}

TEST(Pooling, OutputTooLargeToAllocate) {
  // The pad is one below the kernel, so the parameters pass and the failure comes from the size: 2
  // + 2 * 2^20 - (2^20 + 1) + 1 cells a side, about 2^41 bytes of int16. Hence -100 rather than
  // -1, and the old output is gone.
  PoolingLayer l;
  set(l, {0, (1 << 20) + 1, 1, 1 << 20, 0});  // 2^20 + 2 cells a side
  Tensor out(1, 1, 1, ELEM_INT16);
  EXPECT_EQ(-100, l.forward(filled(2, 2, 1, ELEM_INT16, {1}), out));
  EXPECT_TRUE(out.empty());
}

TEST(Pooling, ParameterReaders) {
  struct Case {
    Params p;
    int answer;
  };
  // A windowed pad must be smaller than the kernel, so 768 against 554 fails. With whole_plane
  // set, kernel 0 and pad 768 both pass.
  const Case cases[] = {{{0, 3, 2, 0, 0}, 0},  {{1, 0, 1, 0, 1}, 0},  {{0, 0, 1, 0, 0}, -1},
                        {{0, 2, 0, 0, 0}, -1}, {{0, 2, 2, -1, 0}, -1}, {{0, 2, 2, 1, 0}, 0},
                        {{1, 554, 1, 768, 0}, -1}, {{0, 2, 2, 2, 0}, -1}, {{1, 0, 1, 768, 1}, 0}};
  for (const Case& k : cases) {
    const int32_t v[5] = {k.p.kind, k.p.kernel_size, k.p.stride, k.p.pad, k.p.whole_plane};
    PoolingLayer mem, bin, text;
    MemCursor c(v, sizeof v);
    EXPECT_EQ(k.answer, mem.load_param_mem(c));
    FILE* f = std::tmpfile();
    // The binary and text forms share one file. The text reader starts where the binary one
    // stopped, so the latter must consume exactly its 20 bytes.
    std::fwrite(v, 4, 5, f);
    std::fprintf(f, "%d %d %d %d %d", v[0], v[1], v[2], v[3], v[4]);
    std::rewind(f);
    EXPECT_EQ(k.answer, bin.load_param_bin(f));
    EXPECT_EQ(k.answer, text.load_param(f));
    std::fclose(f);
  }
  fvtest::NetLoader loader;
  Network net;
  testing_support::StderrCapture err;
  // The Pooling line carries four of its five numbers. The message reports how many were read, and
  // the network keeps no layers, not even the Input that had parsed.
  EXPECT_EQ(-1, loader.load_param(net, fvtest::Form::kText, "2 2\nInput in 0 1 a 1 4 4\nPooling p 1 1 a b 1 2 2 0\n"));
  EXPECT_TRUE(err.contains("Pooling load_param failed 4\n")) << err.text();
  EXPECT_TRUE(net.layers.empty());
}

}  // namespace
}  // namespace fv
