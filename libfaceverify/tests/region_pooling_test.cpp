// SPP and ROIPooling against their oracles: the pyramid's padded windows and
// output order, the region's rounding and bins.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "libfaceverify/engine/layers/region_pooling.h"
#include "libfaceverify/testing/float_layer_oracles.h"
#include "libfaceverify/testing/layer_oracles.h"

namespace fv {
namespace {

using fvtest::float_values;

Tensor floats(int32_t w, int32_t h, int32_t c, const std::vector<float>& v) {
  Tensor t(w, h, c, ELEM_FLOAT32);
  for (size_t i = 0; i < t.total(); i++) t.ptr<float>()[i] = v[i % v.size()];
  return t;
}

Tensor ramp(int32_t w, int32_t h, int32_t c, float start, float step) {
  Tensor t(w, h, c, ELEM_FLOAT32);
  for (size_t i = 0; i < t.total(); i++) t.ptr<float>()[i] = start + step * static_cast<float>(i);
  return t;
}

std::vector<float> spp(const Tensor& in, int32_t kind, int32_t levels, int* code = nullptr) {
  SPPLayer l;
  l.pool_kind = kind;
  l.pyramid_levels = levels;
  Tensor out;
  const int r = l.forward(in, out);
  if (code) *code = r;
  return r == 0 ? float_values(out) : std::vector<float>{};
}

TEST(SPP, ThreeLevelsOnFiveByFiveEqualTheOracle) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-3.0f, 3.0f);
  Tensor in(5, 5, 2, ELEM_FLOAT32);
  for (size_t i = 0; i < in.total(); i++) in.ptr<float>()[i] = d(rng);
  for (int32_t kind : {0, 1}) {
    SCOPED_TRACE(kind);
    SPPLayer l;
    l.pool_kind = kind;
    l.pyramid_levels = 3;
    Tensor out;
    ASSERT_EQ(0, l.forward(in, out));
    EXPECT_EQ(21, out.w);
    EXPECT_EQ(1, out.h);
    EXPECT_EQ(2, out.c);
    EXPECT_EQ(fvtest::oracle_spp(in, kind, 3), float_values(out));
  }
  // Other plane sizes: odd and even pads, planes smaller than the grid.
  for (auto [w, h] : {std::pair{7, 3}, std::pair{1, 1}, std::pair{8, 8}, std::pair{3, 10}}) {
    const Tensor t = ramp(w, h, 3, -4.0f, 0.37f);
    for (int32_t kind : {0, 1}) EXPECT_EQ(fvtest::oracle_spp(t, kind, 4), spp(t, kind, 4)) << w << "x" << h;
  }
}

TEST(SPP, BorderWindowsAndOutputOrder) {
  // All negative: level 2's windows in bin row 0 and bin column 0 lie in the
  // zero border (0 for both kinds); level 1's windows in bin row 0 or column
  // 0 reach the border, so their maximum is 0 and the average counts the
  // border cells. The last window (rows and columns 3-5 of the padded 7 × 7)
  // stops short of the extra border row and column.
  const Tensor neg = ramp(5, 5, 2, -50.0f, 1.0f);
  const std::vector<float> mx = spp(neg, 0, 3), avg = spp(neg, 1, 3);
  ASSERT_EQ(42u, mx.size());
  const size_t level2 = 2 + 8;
  for (size_t q = 0; q < 2; q++) {
    for (size_t k = 0; k < 4; k++) {
      EXPECT_EQ(0.0f, mx[level2 + q * 16 + k]);          // bin row 0
      EXPECT_EQ(0.0f, mx[level2 + q * 16 + 4 * k]);      // bin column 0
      EXPECT_EQ(0.0f, avg[level2 + q * 16 + k]);
      EXPECT_EQ(0.0f, avg[level2 + q * 16 + 4 * k]);
      if (k < 3) {
        EXPECT_EQ(0.0f, mx[2 + q * 4 + k]);
      }
    }
  }
  // Level 1's first window: rows and columns 0-2 of the padded plane, so
  // input cells (0..1, 0..1) over 9 cells.
  EXPECT_FLOAT_EQ((-50.0f - 49.0f - 45.0f - 44.0f) / 9.0f, avg[2]);
  // Order: level 0 of channel 0 and 1, then channel 0's level 1, channel 1's.
  const Tensor pos = ramp(5, 5, 2, 1.0f, 1.0f);
  const std::vector<float> p = spp(pos, 0, 2);
  ASSERT_EQ(10u, p.size());
  EXPECT_EQ(25.0f, p[0]);
  EXPECT_EQ(50.0f, p[1]);
  EXPECT_EQ((std::vector<float>{7, 10, 22, 25}), std::vector<float>(p.begin() + 2, p.begin() + 6));
  EXPECT_EQ((std::vector<float>{32, 35, 47, 50}), std::vector<float>(p.begin() + 6, p.begin() + 10));
}

TEST(SPP, Refusals) {
  const Tensor f = ramp(4, 4, 1, 0.0f, 1.0f);
  int code = 0;
  spp(f, 0, 0, &code);
  EXPECT_EQ(-100, code);  // no bins
  for (int32_t levels : {-1, 16, 40}) {
    spp(f, 0, levels, &code);
    EXPECT_EQ(-1, code) << levels;
  }
  Tensor i16(4, 4, 1, ELEM_INT16);
  spp(i16, 0, 1, &code);
  EXPECT_EQ(-1, code);
  // An unknown kind gives the output made and zero-filled.
  EXPECT_EQ(std::vector<float>(5, 0.0f), spp(f, 7, 2, &code));
  EXPECT_EQ(0, code);
}

std::vector<float> roi(const Tensor& map, const std::vector<float>& regions, int32_t bw, int32_t bh, float scale,
                       int* code = nullptr) {
  ROIPoolingLayer l;
  l.bins_w = bw;
  l.bins_h = bh;
  l.roi_scale = scale;
  const int32_t count = static_cast<int32_t>(regions.size() / 4);
  Tensor r = regions.size() % 4 == 0 && count > 0 ? floats(4, 1, count, regions)
                                                   : floats(static_cast<int32_t>(regions.size()), 1, 1, regions);
  std::vector<Tensor> out(1);
  const int rc = l.forward({map, r}, out);
  if (code) *code = rc;
  return rc == 0 ? float_values(out[0]) : std::vector<float>{};
}

TEST(ROIPooling, BinsOfTheScaledRegion) {
  // Distinct values: cell (row r, column s) of channel q holds q·1024 + r·32 + s.
  const Tensor map = ramp(32, 32, 2, 0.0f, 1.0f);
  const float region[4] = {10, 20, 8, 4};
  const std::vector<float> got = roi(map, {10, 20, 8, 4}, 2, 2, 0.5f);
  // x0 5, y0 10, width 4, height 2: bins (row 10, columns 5-6), (10, 7-8),
  // (11, 5-6), (11, 7-8); the maximum is the last cell of each.
  EXPECT_EQ((std::vector<float>{10 * 32 + 6, 10 * 32 + 8, 11 * 32 + 6, 11 * 32 + 8, 1024 + 10 * 32 + 6,
                                1024 + 10 * 32 + 8, 1024 + 11 * 32 + 6, 1024 + 11 * 32 + 8}),
            got);
  EXPECT_EQ(fvtest::oracle_roi_pooling(map, region, 2, 2, 0.5f), got);
}

TEST(ROIPooling, RoundingClampingAndRegions) {
  const Tensor map = ramp(6, 6, 1, 1.0f, 1.0f);
  struct Row {
    const char* what;
    std::vector<float> regions;
    int32_t bw, bh;
    std::vector<float> want;
  };
  const Row rows[] = {
      // Cell (r, s) holds 1 + 6r + s. 2.5 → 3 and 0.4 → 0 for the corner,
      // 1.5 → 2 and 1.4 → 1 for the size: row 0, columns 3-4.
      {"2.5 and 0.4", {2.5f, 0.4f, 1.5f, 1.4f}, 1, 1, {5}},
      // −2.5 → −3 with width 4: the first bin column spans −3..−1 (nothing),
      // the second −1..1 clamped to column 0.
      {"-2.5", {-2.5f, 0, 4, 1}, 2, 1, {0.0f, 1.0f}},
      // Two regions: only the second is pooled.
      {"two regions", {0, 0, 1, 1, 4, 4, 1, 1}, 1, 1, {29}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.want, roi(map, r.regions, r.bw, r.bh, 1.0f));
    const float* last = r.regions.data() + r.regions.size() - 4;
    EXPECT_EQ(fvtest::oracle_roi_pooling(map, last, r.bw, r.bh, 1.0f), roi(map, r.regions, r.bw, r.bh, 1.0f));
  }
  int code = 0;
  roi(map, {1, 2}, 1, 1, 1.0f, &code);
  EXPECT_EQ(-1, code);  // fewer than 4 values for the region
  roi(map, {0, 0, 2, 2}, 0, 1, 1.0f, &code);
  EXPECT_EQ(-100, code);
  ROIPoolingLayer l;
  l.bins_w = l.bins_h = 1;
  std::vector<Tensor> out(1);
  EXPECT_EQ(-1, l.forward({map}, out));
  Tensor none(4, 1, 0, ELEM_FLOAT32);
  ASSERT_EQ(0, l.forward({map, none}, out));
  EXPECT_EQ(std::vector<float>{0.0f}, float_values(out[0]));
}

}  // namespace
}  // namespace fv
