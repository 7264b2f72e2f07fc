// The extended texture check of the Wisp and Sorrel libraries: its verdict,
// its statistics and whole images of both sizes.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <tee/reset.h>

#include <vector>

#include "fingerprint/chip/extended_texture.h"
#include "fingerprint/chip/fp_chip.h"

namespace {

struct Stub {
  double value;
  int calls = 0;
};

double stub_value(const void* context) {
  Stub* s = const_cast<Stub*>(static_cast<const Stub*>(context));
  ++s->calls;
  return s->value;
}

TEST(ExtendedTexture, Verdict) {
  struct Case {
    const char* name;
    double u;
    double v;       // the coherence
    double spread;
    double p;       // the dominance
    int expected;
    int coherence_calls;
    int dominance_calls;
  };
  const double nan = NAN;
  const Case cases[] = {
      {"u 41 passes at once", 41, 0.0, 0, 65, 55, 0, 0},
      {"u 40 asks the coherence", 40, 0.0, 0, 65, 103, 1, 0},
      {"u below 25", 24.9, 0.9, 0, 65, 102, 0, 0},
      {"u 30, v 0.3", 30, 0.3, 0, 65, 55, 1, 0},
      {"u 30, v 0.25, not dominant", 30, 0.25, 0, 65, 103, 1, 1},
      {"u 30, v 0.25, dominant", 30, 0.25, 20, 65, 55, 1, 1},
      {"u 30, v 0.25, margin of 5", 30, 0.25, 15, 65, 103, 1, 1},
      {"u 30, v 0.19", 30, 0.19, 0, 65, 103, 1, 0},
      {"u 40, v 0.26", 40, 0.26, 0, 65, 55, 1, 0},
      {"no memory", 30, -1.0, 0, 65, -1, 1, 0},
      {"coherence not a number", 30, nan, 0, 65, 103, 1, 0},
      {"no direction counted", 30, 0.25, 90, nan, 103, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stub coherence{c.v};
    Stub dominance{c.p};
    EXPECT_EQ(fpchip::extended_verdict(55.9, c.u, c.spread, stub_value, &coherence, stub_value, &dominance),
              c.expected);
    EXPECT_EQ(coherence.calls, c.coherence_calls);
    EXPECT_EQ(dominance.calls, c.dominance_calls);
  }
}

TEST(ExtendedTexture, Dominance) {
  const int one_direction[8] = {0, 0, 0, 40, 0, 0, 0, 0};
  const int even[8] = {5, 5, 5, 5, 5, 5, 5, 5};
  const int wrapped[8] = {30, 0, 0, 0, 0, 0, 20, 30};  // bins 6, 7 and 0 hold 80 of 80
  const int none[8] = {};
  EXPECT_DOUBLE_EQ(fpchip::direction_dominance(one_direction, 40), 100.0);
  EXPECT_DOUBLE_EQ(fpchip::direction_dominance(even, 40), 65.0);
  EXPECT_DOUBLE_EQ(fpchip::direction_dominance(wrapped, 80), 100.0);
  EXPECT_TRUE(isnan(fpchip::direction_dominance(none, 0)));
}

// A plane of one size, for the statistics.
struct Planes {
  int rows, cols;
  std::vector<uint8_t> smoothed, mask;
  Planes(int r, int c) : rows(r), cols(c), smoothed(r * c, 0), mask(r * c, 0) {}
  uint8_t& s(int r, int c) { return smoothed[r * cols + c]; }
  uint8_t& m(int r, int c) { return mask[r * cols + c]; }
};

const fpchip::ExtendedGeometry kWisp{{48, 48}, {2, 21}, {26, 45}, {2, 21}, {22, 45}, {5, 42}, {5, 42}};
const fpchip::ExtendedGeometry kSorrel{{112, 96}, {2, 53}, {58, 109}, {2, 45}, {46, 93}, {5, 106}, {5, 90}};

TEST(ExtendedTexture, RidgeDirectionsOfStripes) {
  for (const auto* g : {&kWisp, &kSorrel}) {
    SCOPED_TRACE(g->image.rows);
    struct Case {
      int dy, dx;  // the stripes run along this direction
      int bin;
    };
    const Case cases[] = {{0, 1, 0}, {1, 0, 4}, {1, 1, 6}, {1, -1, 2}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.bin);
      Planes p(g->image.rows, g->image.cols);
      for (int r = 0; r < p.rows; ++r) {
        for (int col = 0; col < p.cols; ++col) {
          // Constant along (dy, dx), a period of 4 across it.
          const int across = c.dx * r - c.dy * col;
          p.s(r, col) = ((across % 4) + 4) % 4 < 2 ? 255 : 160;
          p.m(r, col) = 255;
        }
      }
      int bins[8];
      const int total = fpchip::direction_bins(*g, p.smoothed.data(), p.mask.data(), bins);
      const int region = (g->direction_rows.last - g->direction_rows.first + 1) *
                         (g->direction_cols.last - g->direction_cols.first + 1);
      EXPECT_EQ(total, region);
      EXPECT_EQ(bins[c.bin], total);
      EXPECT_DOUBLE_EQ(fpchip::direction_dominance(bins, total), 100.0);
    }
  }
}

TEST(ExtendedTexture, QuadrantsOfTheGradientRegion) {
  for (const auto* g : {&kWisp, &kSorrel}) {
    SCOPED_TRACE(g->image.rows);
    Planes p(g->image.rows, g->image.cols);
    // Columns 255, 255, 0: every bright pixel has a strong gradient.
    for (int r = 0; r < p.rows; ++r) {
      for (int c = 0; c < p.cols; ++c) p.s(r, c) = c % 3 == 2 ? 0 : 255;
    }
    // Under the mask: the top quadrant rows, and the rows between the
    // halves, which count for no quadrant.
    for (int r = 1; r <= g->bottom.first - 1; ++r) {
      for (int c = 0; c < p.cols; ++c) p.m(r, c) = 255;
    }
    const fpchip::QuadrantGradients q = fpchip::quadrant_gradients(*g, p.smoothed.data(), p.mask.data());
    EXPECT_EQ(q.strong, q.counted - 1);
    EXPECT_EQ(q.quadrant_counted[2], 1);
    EXPECT_EQ(q.quadrant_counted[3], 1);
    const int top = q.quadrant_strong[0] + q.quadrant_strong[1];
    EXPECT_GT(top, 0);
    EXPECT_LT(top, q.strong);  // the rows between the halves count in total only
    const double left = 100.0 * q.quadrant_strong[0] / q.quadrant_counted[0];
    const double right = 100.0 * q.quadrant_strong[1] / q.quadrant_counted[1];
    EXPECT_DOUBLE_EQ(fpchip::quadrant_spread(q), left > right ? left : right);
  }
}

// Whole checks on images of both sizes.
struct Model {
  const char* name;
  int rows, cols;
  int (*check)(const uint8_t*, uint8_t*);
};
const Model kModels[] = {{"wisp", 48, 48, fpwisp_texture_check}, {"sorrel", 112, 96, fpsorrel_texture_check}};

// Ridges between 70 and 250, slanted, 8 rows apart.
uint8_t ridge(int r, int c) { return static_cast<uint8_t>(160 + 90 * sin((r + 0.5 * c) * 2 * M_PI / 8)); }

TEST(ExtendedTexture, WholeImages) {
  for (const Model& m : kModels) {
    SCOPED_TRACE(m.name);
    teeos::reset_all();
    const int n = m.rows * m.cols;
    std::vector<uint8_t> scratch(4 * n, 0xEE);
    const int region = (m.rows - 4) * (m.cols - 4);

    std::vector<uint8_t> dark(n, 60);
    EXPECT_EQ(m.check(dark.data(), scratch.data()), 102);

    // All bright and flat: equalised to 0, nothing above 150, u = 0.
    std::vector<uint8_t> flat(n, 255);
    EXPECT_EQ(m.check(flat.data(), scratch.data()), 102);

    // A textured patch of just under and just over a tenth of the region.
    // A solid rectangle neither grows by the fill nor loses pixels.
    const int below = region / 10;
    const int above = below + 2;
    for (int pixels : {below, above}) {
      SCOPED_TRACE(pixels);
      std::vector<uint8_t> patch(n, 0);
      int placed = 0;
      for (int r = 2; r < m.rows - 2 && placed < pixels; ++r) {
        for (int c = 2; c < m.cols - 2 && placed < pixels; ++c, ++placed) patch[r * m.cols + c] = ridge(r, c);
      }
      const double coverage = pixels * 100.0 / (m.cols - 4) / (m.rows - 4);
      const int verdict = m.check(patch.data(), scratch.data());
      if (coverage < 10) {
        EXPECT_EQ(verdict, 102) << coverage;
      } else {
        EXPECT_EQ(verdict, static_cast<int>(coverage)) << coverage;
      }
    }

    // Ridges over the whole image pass with their coverage, and the fourth
    // plane is left cleared or untouched.
    std::vector<uint8_t> ridges(n);
    for (int r = 0; r < m.rows; ++r) {
      for (int c = 0; c < m.cols; ++c) ridges[r * m.cols + c] = ridge(r, c);
    }
    EXPECT_EQ(m.check(ridges.data(), scratch.data()), 100);
    for (int i = 3 * n; i < 4 * n; ++i) ASSERT_TRUE(scratch[i] == 0 || scratch[i] == 0xEE);
  }
}

}  // namespace
