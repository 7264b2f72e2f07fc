// The shape layers: what they share, what they copy and in which order, and
// the shapes and offsets they refuse.
#include <gtest/gtest.h>

#include <cstring>

#include "libfaceverify/engine/layers/shape_layers.h"
#include "libfaceverify/testing/float_layer_oracles.h"
#include "libfaceverify/testing/layer_oracles.h"

namespace fv {
namespace {

using fvtest::float_values;
using fvtest::int_values;

// Each element holds its own flat index, so a value in an output tells where it came from: cell
// (x, y) of channel p holds (p × h + y) × w + x. The uint8 form repeats after 255. The exponent 3
// lets a test see whether q is handed on.
Tensor ramp(int32_t w, int32_t h, int32_t c, int32_t type = ELEM_FLOAT32) {
  Tensor t(w, h, c, type, 3, 1);
  for (size_t i = 0; i < t.total(); i++) {
    if (type == ELEM_FLOAT32) t.ptr<float>()[i] = static_cast<float>(i);
    else if (type == ELEM_INT16) t.ptr<int16_t>()[i] = static_cast<int16_t>(i);
    else t.ptr<uint8_t>()[i] = static_cast<uint8_t>(i);
  }
  return t;
}

// The run of n consecutive values that a piece of a float ramp starting at element `from` must
// hold.
std::vector<float> seq(float from, size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; i++) v[i] = from + static_cast<float>(i);
  return v;
}

TEST(ShapeLayers, FlattenAndReshapeShareOrInterleave) {
  const Tensor in = ramp(3, 2, 4);
  FlattenLayer flatten;
  Tensor flat;
  ASSERT_EQ(0, flatten.forward(in, flat));
  EXPECT_EQ(24, flat.w);
  EXPECT_EQ(1, flat.h);
  EXPECT_EQ(1, flat.c);
  EXPECT_EQ(in.data, flat.data);
  flat.ptr<float>()[5] = -7.0f;  // one storage
  EXPECT_EQ(-7.0f, in.ptr<float>()[5]);
  // Puts the ramp back through the shared storage, because the rows below compare their outputs
  // with this input.
  in.ptr<float>()[5] = 5.0f;

  struct Row {
    const char* what;
    int32_t w, h, c, permute;
    int32_t ow, oh, oc;  // 0 × 0 × 0: the empty output
    bool shared;
  };
  // The input has 3 × 2 × 4 = 24 elements. A -1 is worked out from the rest: 4, 3, -1 gives 24 /
  // 12 = 2 channels. 5 × 5 × 1 asks for 25, which is answered with code 0 and an empty output. In
  // the last row the requested width 7 has no effect, and the copy is 24 wide.
  const Row rows[] = {
      {"24, -1, -1 without permute", 24, -1, -1, 0, 24, 1, 1, true},
      {"24, -1, -1 with permute", 24, -1, -1, 1, 24, 1, 1, false},
      {"4, 3, -1", 4, 3, -1, 0, 4, 3, 2, true},
      {"6, 4, 1", 6, 4, 1, 0, 6, 4, 1, true},
      {"count mismatch", 5, 5, 1, 0, 0, 0, 0, false},
      {"interleaving ignores w", 7, -1, 1, 1, 24, 1, 1, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ReshapeLayer l;
    l.w = r.w, l.h = r.h, l.c = r.c, l.permute = r.permute;
    Tensor out;
    ASSERT_EQ(0, l.forward(in, out));
    EXPECT_EQ(r.ow, out.w);
    EXPECT_EQ(r.oh, out.h);
    EXPECT_EQ(r.oc, out.c);
    if (out.empty()) continue;
    EXPECT_EQ(r.shared, out.data == in.data);
    // A shared result reads in the input's own order, a permuted one in the oracle's.
    EXPECT_EQ(r.shared ? float_values(in) : fvtest::oracle_interleave(in), float_values(out));
  }
  // The interleaving copy moves every element type, uint8 included.
  for (int32_t type : {ELEM_INT16, ELEM_UINT8}) {
    const Tensor t = ramp(2, 2, 3, type);
    ReshapeLayer l;
    l.w = 1, l.h = -1, l.c = 1, l.permute = 1;
    Tensor out;
    ASSERT_EQ(0, l.forward(t, out));
    EXPECT_EQ(type, out.elemtype);
    EXPECT_EQ(t.q, out.q);
    // Channels start at 0, 4 and 8. The copy takes the first cell of each channel, then the second
    // of each, and so on.
    EXPECT_EQ((std::vector<int64_t>{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}), int_values(out));
  }
  // A size of 0 is an error with code -1, unlike the mismatched count above: with w × h = 0 no
  // channel count could be worked out.
  ReshapeLayer bad;
  bad.w = 0, bad.h = 2, bad.c = -1;
  Tensor out;
  EXPECT_EQ(-1, bad.forward(in, out));
  bad.w = 4, bad.h = 0;
  EXPECT_EQ(-1, bad.forward(in, out));
}

TEST(ShapeLayers, SliceSharesOutTheChannels) {
  struct Row {
    const char* what;
    std::vector<int32_t> slices;
    int32_t channels;
    size_t outputs;
    int code;
    std::vector<int32_t> got;  // channels per output
  };
  // -233 takes an equal share of what is left among the outputs still to fill. For 2, -233, -233
  // of 10 that is 8 / 2 = 4, then 4. For 7 channels it is 7 / 2 = 3, then the remaining 4, so the
  // last one takes the remainder. With 3, 3, 3 and two outputs, the last four channels go nowhere.
  const Row rows[] = {
      {"2, rest, rest of 10", {2, -233, -233}, 10, 3, 0, {2, 4, 4}},
      {"rest, rest of 7", {-233, -233}, 7, 2, 0, {3, 4}},
      {"fewer outputs than values", {3, 3, 3}, 10, 2, 0, {3, 3}},
      {"6, 6 of 10", {6, 6}, 10, 2, -1, {}},
      {"more outputs than values", {2, 2}, 10, 3, -1, {}},
      {"value below 0", {2, -5}, 10, 2, -1, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SliceLayer l;
    // The tensor is typed float32 but receives the raw bits of int32 values, both four bytes wide;
    // converting them to float would change what the layer reads.
    l.slices.create(static_cast<int32_t>(r.slices.size()), 1, 1, ELEM_FLOAT32);
    std::memcpy(l.slices.data, r.slices.data(), 4 * r.slices.size());
    const Tensor in = ramp(2, 3, r.channels);
    std::vector<Tensor> out(r.outputs);
    ASSERT_EQ(r.code, l.forward({in}, out));
    if (r.code != 0) {
      // A refused slice leaves every output empty, including those whose own value would have
      // fitted.
      for (const Tensor& t : out) EXPECT_TRUE(t.empty());
      continue;
    }
    // Each channel has 2 × 3 = 6 cells, so an output starts 6 values further on for every channel
    // already given out.
    float first = 0.0f;
    for (size_t i = 0; i < out.size(); i++) {
      EXPECT_EQ(r.got[i], out[i].c);
      EXPECT_EQ(seq(first, static_cast<size_t>(r.got[i]) * 6), float_values(out[i]));
      first += static_cast<float>(r.got[i] * 6);
    }
  }
}

TEST(ShapeLayers, CropTileMemoryDataAndDropout) {
  const Tensor a = ramp(10, 10, 2, ELEM_INT16);
  // The second input only lends its width and height: its values are never set, and its float type
  // does not carry over to the result.
  const Tensor b(6, 4, 1, ELEM_FLOAT32);
  CropLayer crop;
  crop.woffset = 2, crop.hoffset = 3;
  std::vector<Tensor> out(1);
  ASSERT_EQ(0, crop.forward({a, b}, out));
  EXPECT_EQ(6, out[0].w);
  EXPECT_EQ(4, out[0].h);
  EXPECT_EQ(2, out[0].c);
  EXPECT_EQ(ELEM_INT16, out[0].elemtype);
  EXPECT_EQ(32, out[0].ptr<int16_t>()[0]);                  // A's (2, 3)
  EXPECT_EQ(100 + 6 * 10 + 7, out[0].channel_ptr<int16_t>(1)[3 * 6 + 5]);  // A's (7, 6) of channel 1
  // Each pair breaks one limit: 5 + 6 and 7 + 4 both reach 11 in a plane of 10, and an offset
  // below 0 is refused too.
  for (auto [wo, ho] : {std::pair{5, 0}, std::pair{0, 7}, std::pair{-1, 0}}) {
    crop.woffset = wo, crop.hoffset = ho;
    EXPECT_EQ(-1, crop.forward({a, b}, out)) << wo << "," << ho;
  }
  EXPECT_EQ(-1, crop.forward({a}, out));

  TileLayer tile;
  struct TileRow {
    int32_t dim, tiles;
    int32_t w, h, c;
    std::vector<float> values;
  };
  // Dimension 1 repeats the whole plane downwards, 0 repeats it as further channels, and 2 repeats
  // each row in place, so 0, 1 becomes 0, 1, 0, 1 before 2, 3 begins.
  const TileRow tiles[] = {
      {1, 3, 2, 6, 1, {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}},
      {0, 2, 2, 2, 2, {0, 1, 2, 3, 0, 1, 2, 3}},
      {2, 2, 4, 2, 1, {0, 1, 0, 1, 2, 3, 2, 3}},
  };
  for (const TileRow& r : tiles) {
    tile.dim = r.dim, tile.tiles = r.tiles;
    Tensor t;
    ASSERT_EQ(0, tile.forward(ramp(2, 2, 1), t));
    EXPECT_EQ(r.w, t.w);
    EXPECT_EQ(r.h, t.h);
    EXPECT_EQ(r.c, t.c);
    EXPECT_EQ(r.values, float_values(t)) << r.dim;
  }
  Tensor untouched;
  // An unknown dimension is not an error: the answer is 0 and no output is made. An int16 input is
  // refused with -1.
  tile.dim = 3;
  EXPECT_EQ(0, tile.forward(ramp(2, 2, 1), untouched));
  EXPECT_TRUE(untouched.empty());
  tile.dim = 0;
  EXPECT_EQ(-1, tile.forward(ramp(2, 2, 1, ELEM_INT16), untouched));

  // MemoryData and Dropout hand the tensor on as it is.
  const Tensor t = ramp(3, 1, 2);
  MemoryDataLayer memory;
  DropoutLayer dropout;
  Tensor same = t;
  EXPECT_EQ(0, memory.forward_inplace(same));
  EXPECT_EQ(0, dropout.forward_inplace(same));
  EXPECT_EQ(t.data, same.data);
  // MemoryData's two-tensor form leaves an output that already has storage alone, while Dropout's
  // makes its output share the input.
  Tensor held = ramp(1, 1, 1);
  const void* before = held.data;
  EXPECT_EQ(0, memory.forward(t, held));
  EXPECT_EQ(before, held.data);
  Tensor shared;
  EXPECT_EQ(0, dropout.forward(t, shared));
  EXPECT_EQ(t.data, shared.data);
  EXPECT_EQ(float_values(t), float_values(shared));
}

}  // namespace
}  // namespace fv
