// The feature image against brute-force box sums, and the local features
// of landmarks inside, at and beyond the crop's border.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "libfacealign/src/feature.h"
#include "libfacealign/src/memblock.h"

namespace FA_NS {
namespace {

// Recomputes gradient features straight from the pixels and requires the library's summed planes
// and 128-value landmark vectors to match exactly. A random or hand-made grey image goes through
// build(), which takes the feature image from the fixture's arena; channel() and boxSum() then
// give the slow reference answer for the same pixels. The vector tests read 4 × 4 cells of 8 × 8
// pixels around a landmark, so cells hanging over the crop's edge are covered too. The arena is
// created anew for each test, and a feature image is released before the next one is built in it.
struct Grey {
  int width, height;
  std::vector<uint8_t> pixels;
  Image_t image() { return Image_t{pixels.data(), width, height, width}; }
  int at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

Grey randomGrey(int width, int height, uint32_t seed) {
  std::mt19937 rng(seed);
  Grey g{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height)};
  for (auto& p : g.pixels) p = static_cast<uint8_t>(rng() & 255);
  return g;
}

// Channel k at (x, y) from the definitions; 0 on the border.
int channel(const Grey& g, int x, int y, int k) {
  // The 3 × 3 kernel needs a neighbour on each side, so the outermost rows and columns have no
  // gradient and count as 0.
  if (x < 1 || y < 1 || x > g.width - 2 || y > g.height - 2) return 0;
  const int gx = (g.at(x + 1, y - 1) + 2 * g.at(x + 1, y) + g.at(x + 1, y + 1) - g.at(x - 1, y - 1) -
                  2 * g.at(x - 1, y) - g.at(x - 1, y + 1)) >> 2;
  const int gy = (g.at(x - 1, y + 1) + 2 * g.at(x, y + 1) + g.at(x + 1, y + 1) - g.at(x - 1, y - 1) -
                  2 * g.at(x, y - 1) - g.at(x + 1, y - 1)) >> 2;
  const int values[4] = {gy, ((gx + gy) * 45) >> 6, gx, ((gx - gy) * 45) >> 6};
  // The negation comes after the shifts, which round down, so the order matters: a raw difference
  // of -1 becomes -1 >> 2 = -1 and gives 1 in the opposite channel, whereas negating first would
  // give 1 >> 2 = 0.
  const int v = k < 4 ? values[k] : -values[k - 4];
  return v > 0 ? v : 0;
}

// Bottom and right are exclusive, and the box is cut to the image, so a box wholly outside sums to
// 0.
int boxSum(const Grey& g, int k, int top, int left, int bottom, int right) {
  int sum = 0;
  for (int y = std::max(top, 0); y < std::min(bottom, g.height); ++y) {
    for (int x = std::max(left, 0); x < std::min(right, g.width); ++x) sum += channel(g, x, y, k);
  }
  return sum;
}

class AlignFeatures : public ::testing::Test {
 protected:
  void SetUp() override {
    Memblock_init(&mb_);
    ASSERT_EQ(Memblock_create(&mb_, 1 << 20), 0);
  }
  void TearDown() override { Memblock_release(&mb_); }
  FeatureImage* build(Grey& g) {
    const Image_t image = g.image();
    FeatureImage* f = nullptr;
    EXPECT_EQ(FeatureImage_create(&mb_, &f, &image), 0);
    return f;
  }
  Memblock mb_;
};

TEST_F(AlignFeatures, PlanesEqualBruteForceSums) {
  for (uint32_t seed : {1u, 2u}) {
    Grey g = randomGrey(23, 17, seed);
    FeatureImage* f = build(g);
    for (int k = 0; k < kChannels; ++k) {
      for (int r = 0; r <= g.height; ++r) {
        for (int c = 0; c <= g.width; ++c) {
          // Row r and column c are exclusive bounds counted from the top left corner, so row 0 and
          // column 0 of a plane must be 0 and the loops run up to and including height and width.
          // The unequal sides, 23 × 17, expose a swapped width and height.
          ASSERT_EQ(planeAt(f->planes[k], r, c), boxSum(g, k, 0, 0, r, c)) << k << " " << r << " " << c;
        }
      }
    }
    ASSERT_EQ(FeatureImage_release(&mb_, &f), 0);
    EXPECT_EQ(mb_.top, mb_.base);
  }
}

TEST_F(AlignFeatures, FlatCropAndStepEdge) {
  Grey flat{40, 40, std::vector<uint8_t>(1600, 77)};
  FeatureImage* f = build(flat);
  // Landmarks are in eighths of a pixel (Q = 3), so 20 << 3 is pixel 20.
  int32_t shape[] = {20 << 3, 20 << 3};
  const Mat_t one{1, 2, 3, shape};
  int16_t v[128];
  FeatureVec_calc(f, &one, v);
  EXPECT_EQ(std::vector<int16_t>(v, v + 128), std::vector<int16_t>(128, 0));
  // Channel values are never negative, so a corner total of 0 means that no pixel of the plane
  // carries a response.
  for (int k = 0; k < kChannels; ++k) EXPECT_EQ(planeAt(f->planes[k], 40, 40), 0);
  FeatureImage_release(&mb_, &f);

  // Dark up to column 19, bright from 20: columns 19 and 20 carry the edge.
  Grey step{40, 40, std::vector<uint8_t>(1600, 0)};
  for (int y = 0; y < 40; ++y) std::memset(&step.pixels[static_cast<size_t>(y) * 40 + 20], 255, 20);
  f = build(step);
  // The edge gives gx = (4 × 255) >> 2 = 255 and gy = 0. Both diagonals become (255 × 45) >> 6 =
  // 179, and the four opposite channels are cut to 0.
  const int expected[kChannels] = {0, 179, 255, 179, 0, 0, 0, 0};
  for (int k = 0; k < kChannels; ++k) {
    for (int x : {18, 19, 20, 21}) {
      // One interior row's value at column x: a box sum of one pixel.
      const int32_t value = planeAt(f->planes[k], 11, x + 1) - planeAt(f->planes[k], 10, x + 1) -
                            planeAt(f->planes[k], 11, x) + planeAt(f->planes[k], 10, x);
      EXPECT_EQ(value, (x == 19 || x == 20) ? expected[k] : 0) << "channel " << k << " column " << x;
    }
  }
  FeatureImage_release(&mb_, &f);
}

TEST_F(AlignFeatures, CellsAreCutAtTheBorder) {
  Grey g = randomGrey(64, 48, 7);
  FeatureImage* f = build(g);
  struct Case {
    int x, y;
    bool zero;
  };
  // Inside, near each side, 15 and 16 pixels beyond the left and top, and
  // W + 16 / H + 16 beyond the right and bottom.
  const Case cases[] = {{32, 24, false}, {3, 24, false}, {60, 45, false}, {-15, 24, true}, {-16, 24, true},
                        {32, -16, true}, {80, 24, true}, {32, 64, true}};
  // The 32 × 32 patch runs from 16 pixels before the landmark to 15 after it. At x = -15 it still
  // reaches column 0, but that is the border, where the channels are 0, so the vector is already
  // all zero there.
  for (const Case& c : cases) {
    int32_t shape[] = {c.x * 8, c.y * 8};
    const Mat_t one{1, 2, 3, shape};
    int16_t v[128];
    FeatureVec_calc(f, &one, v);
    int16_t expected[128];
    for (int j = 0; j < 4; ++j) {
      for (int k = 0; k < 4; ++k) {
        const int top = c.y - 16 + 8 * j, left = c.x - 16 + 8 * k;
        for (int ch = 0; ch < kChannels; ++ch) {
          // Cells go row by row with the eight channels side by side. A channel stays below 300
          // per pixel, so 64 pixels sum to less than 19200 and fit in 16 bits.
          expected[j * 32 + k * 8 + ch] = static_cast<int16_t>(boxSum(g, ch, top, left, top + 8, left + 8));
        }
      }
    }
    // The library's own scaling is applied to the reference too, so this test checks the cell
    // sums; the scaling has its own test below.
    normaliseFeatures(expected);
    EXPECT_EQ(std::vector<int16_t>(v, v + 128), std::vector<int16_t>(expected, expected + 128)) << c.x << "," << c.y;
    bool allZero = true;
    for (int16_t x : v) allZero = allZero && x == 0;
    EXPECT_EQ(allZero, c.zero) << c.x << "," << c.y;
  }
  FeatureImage_release(&mb_, &f);
}

TEST(AlignFeatureNorm, ScalesToAboutFourThousand) {
  int16_t single[128] = {1000};
  normaliseFeatures(single);
  EXPECT_EQ(single[0], 4095);
  EXPECT_EQ(single[1], 0);
  int16_t small[128] = {3, -3, 2, -1};
  normaliseFeatures(small);
  EXPECT_EQ(std::vector<int16_t>(small, small + 4), (std::vector<int16_t>{3, -3, 2, -1}));
  // A weak pattern is scaled up through a negative shift.
  int16_t weak[128] = {4, 4, 4, 4};
  normaliseFeatures(weak);
  // The length of (4, 4, 4, 4) is 8, so each value is half of it, and half of 4096 is 2048.
  EXPECT_EQ(weak[0], 2048);
  EXPECT_EQ(roundFix32(12, 3), 2);
  // Halves round upwards here: (-12 + 4) >> 3 = -1. Vector_round differs, taking -1.5 to -2.
  EXPECT_EQ(roundFix32(-12, 3), -1);
  EXPECT_EQ(roundFix32(-12, 0), -12);
}

}  // namespace
}  // namespace FA_NS
