// Feature planes, learners and the sharpness measure against hand
// computations and plain references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "libfaceattr/src/boost.h"

namespace {

// Takes an arena of the size a recogniser handle uses and gives it back at the end of the scope.
// The constructor uses EXPECT because ASSERT returns from the function, which a constructor does
// not allow.
struct Arena {
  Memblock mb;
  Arena() {
    _FAR_Memblock_init(&mb);
    EXPECT_EQ(_FAR_Memblock_create(&mb, 165888), 0);
  }
  ~Arena() { _FAR_Memblock_release(&mb); }
};

// The tests write through at() after image has been set up over the pixels, so the vector must not
// be resized, and a copied Crop would have an image that still refers to the original's pixels.
// _FAR_Image_assign takes the height before the width.
struct Crop {
  std::vector<unsigned char> pixels;
  Image image;
  explicit Crop(int w = 128, int h = 128) : pixels(static_cast<size_t>(w) * h) {
    _FAR_Image_assign(&image, pixels.data(), h, w, w);
  }
  unsigned char& at(int i, int j) { return pixels[static_cast<size_t>(i) * image.width + j]; }
};

int px(const Image* im, int i, int j) { return im->data[i * im->step + j]; }

// The planes written the long way, from the definitions.
std::vector<std::vector<int>> reference_planes(const Crop& crop) {
  const int w = crop.image.width, h = crop.image.height;
  std::vector<std::vector<int>> planes(6, std::vector<int>(static_cast<size_t>(w) * h, 0));
  for (int i = 0; i < w * h; ++i) planes[0][i] = crop.pixels[i];
  const int offsets[3] = {1, 2, 4};
  // Plane k averages the corners of a square of side a in plane k - 1, rounding halves up at both
  // stages. Corners 0, 1 over 0, 0 give top 1, bottom 0 and result 1, though the true mean is
  // 0.25; a single division by four would differ. The last a rows and columns stay 0.
  for (int k = 1; k <= 3; ++k) {
    const int a = offsets[k - 1];
    const std::vector<int>& p = planes[k - 1];
    for (int i = 0; i + a < h; ++i)
      for (int j = 0; j + a < w; ++j) {
        const int top = (p[i * w + j] + p[i * w + j + a] + 1) / 2;
        const int bottom = (p[(i + a) * w + j] + p[(i + a) * w + j + a] + 1) / 2;
        planes[k][i * w + j] = (top + bottom + 1) / 2;
      }
  }
  const double pi = 3.14159265358979323846;
  // The border is left out because the differences need a neighbour on both sides.
  for (int i = 1; i < h - 1; ++i)
    for (int j = 1; j < w - 1; ++j) {
      const int gx = planes[0][i * w + j + 1] - planes[0][i * w + j - 1];
      const int gy = planes[0][(i - 1) * w + j] - planes[0][(i + 1) * w + j];
      // Eight directions, 22.5 degrees apart, cover the half circle; the absolute value makes the
      // opposite half redundant. Sine and cosine are scaled by 128, which the rounding division
      // takes out again. The cap matters because a diagonal gradient of 255 by 255 has a length of
      // about 360.
      for (int k = 0; k < 8; ++k) {
        const int s = static_cast<int>(std::lround(128 * std::sin(k * pi / 8)));
        const int c = static_cast<int>(std::lround(128 * std::cos(k * pi / 8)));
        const int v = std::abs(gx * s - gy * c);
        const int r = std::min((v + 64) / 128, 255);  // rounded to the nearest
        // Pixels 1 and 2 fall to cell origin 0, pixels 3 and 4 to 2, and so on. Each 2 x 2 cell
        // stores four directions in its four places, each the largest response among the cell's
        // pixels: k = 6 goes to plane 5, second row, first column.
        const int bi = (i - 1) / 2 * 2, bj = (j - 1) / 2 * 2;
        const int cell = (bi + (k % 4) / 2) * w + bj + (k % 2);
        std::vector<int>& plane = planes[4 + k / 4];
        plane[cell] = std::max(plane[cell], r);
      }
    }
  return planes;
}

TEST(AttrFeatures, PlanesOfFlatRampAndRandomCrops) {
  Arena arena;
  {
    // A flat crop: no gradient; the smoothed planes keep the value but for
    // the zeros that the previous plane's last rows and columns bring in.
    Crop crop;
    std::fill(crop.pixels.begin(), crop.pixels.end(), 90);
    FeatureImage* f = nullptr;
    ASSERT_EQ(_FAR_FeatureImage_create(&arena.mb, &f, &crop.image), 0);
    // The zero margins add up from plane to plane: 1, then 1 + 2 = 3, then 3 + 4 = 7.
    const int bands[4] = {0, 1, 3, 7};
    for (int k = 1; k <= 3; ++k)
      for (int i = 0; i < 128; ++i)
        for (int j = 0; j < 128; ++j) {
          if (i < 128 - bands[k] && j < 128 - bands[k]) ASSERT_EQ(px(f->planes[k], i, j), 90) << k << " " << i << " " << j;
          else ASSERT_NE(px(f->planes[k], i, j), 90) << k << " " << i << " " << j;
        }
    for (int k = 4; k <= 5; ++k)
      EXPECT_TRUE(std::all_of(f->planes[k]->data, f->planes[k]->data + 128 * 128, [](unsigned char v) { return v == 0; }));
    ASSERT_EQ(_FAR_FeatureImage_release(&arena.mb, &f), 0);
  }
  {
    // A horizontal ramp of 2 per column: gx 4, gy 0.
    Crop crop;
    for (int i = 0; i < 128; ++i)
      for (int j = 0; j < 128; ++j) crop.at(i, j) = static_cast<unsigned char>(2 * j);
    FeatureImage* f = nullptr;
    ASSERT_EQ(_FAR_FeatureImage_create(&arena.mb, &f, &crop.image), 0);
    // With gy 0 the response is 4 times the scaled sine. For k = 1 that is 4 * 49 = 196 and (196 +
    // 64) / 128 = 2; for k = 2, 4 * 91 = 364 gives 3; for k = 3, 4 * 118 = 472 gives 4.
    const int expected[8] = {0, 2, 3, 4, 4, 4, 3, 2};
    for (int k = 0; k < 8; ++k)
      EXPECT_EQ(px(f->planes[4 + k / 4], 10 + (k % 4) / 2, 20 + k % 2), expected[k]) << k;
    _FAR_FeatureImage_release(&arena.mb, &f);
  }
  // The fixed seed makes a failing crop come back on the next run.
  std::mt19937 rng(5);
  for (int n = 0; n < 4; ++n) {
    Crop crop;
    for (auto& v : crop.pixels) v = static_cast<unsigned char>(rng());
    FeatureImage* f = nullptr;
    ASSERT_EQ(_FAR_FeatureImage_create(&arena.mb, &f, &crop.image), 0);
    const std::vector<std::vector<int>> ref = reference_planes(crop);
    for (int k = 0; k < 6; ++k)
      for (int i = 0; i < 128 * 128; ++i)
        ASSERT_EQ(f->planes[k]->data[i], ref[k][i]) << "plane " << k << " pixel " << i;
    _FAR_FeatureImage_release(&arena.mb, &f);
  }
}

TEST(AttrFeatures, ALearnerAddsTheLeafItsComparisonsSelect) {
  Arena arena;
  Crop crop;
  crop.at(0, 0) = 200;  // (x 0, y 0) is bright, (x 1, y 0) dark
  FeatureImage* f = nullptr;
  ASSERT_EQ(_FAR_FeatureImage_create(&arena.mb, &f, &crop.image), 0);
  FarLearner learner{};
  // The leaves run from -20 to 25 in steps of 3, all different, so a wrongly selected leaf changes
  // the sum.
  for (int k = 0; k < 16; ++k) learner.leaves[k] = static_cast<int8_t>(k * 3 - 20);
  const struct {
    uint8_t holds;  // bit k: comparison k compares bright > dark
    int leaf;
  } cases[] = {{0xF, 15}, {0x0, 0}, {0x5, 5}, {0x8, 8}};
  // Comparison 0 is the lowest bit of the leaf index. 0xF and 0x0 read the same in either bit
  // order; 0x5 and 0x8 are the cases that would fail if the order were reversed.
  for (const auto& c : cases) {
    for (int k = 0; k < 4; ++k) {
      const bool holds = (c.holds >> k) & 1;
      // Each triple is plane, x, y.
      const uint8_t bright[3] = {0, 0, 0}, dark[3] = {0, 1, 0};
      const uint8_t* a = holds ? bright : dark;
      const uint8_t* b = holds ? dark : bright;
      std::copy(a, a + 3, learner.compare[k]);
      std::copy(b, b + 3, learner.compare[k] + 3);
    }
    BoostModel model{2, nullptr};
    // Two equal learners show that the leaves are added up: for 0x5 each gives 5 * 3 - 20 = -5, so
    // the sum is -10.
    FarLearner twice[2] = {learner, learner};
    model.learners = twice;
    int sum = 0;
    _FAR_runClassification(&model, f, &sum);
    EXPECT_EQ(sum, 2 * (c.leaf * 3 - 20)) << int(c.holds);
  }
  _FAR_FeatureImage_release(&arena.mb, &f);
}

TEST(AttrFeatures, ClarityIsTheLaplacianVariance) {
  Arena arena;
  {
    // 5 x 5, one bright pixel at (1, 1): the sampled Laplacians at (1,1),
    // (1,3), (3,1), (3,3) are -400, 0, 0, 0: N 4, S1 -400, S2 160000,
    // (160000 - 40000) / 4 = 30000.
    Crop crop(5, 5);
    crop.at(1, 1) = 100;
    int clarity = -1;
    ASSERT_EQ(_FAR_clarityDetect(&arena.mb, &crop.image, &clarity), 0);
    EXPECT_EQ(clarity, 30000);
  }
  {
    // Black and white noise makes the squares large: 149 * 249 = 37101 samples, averaging about
    // 325000 each, come to some 12 billion. Unequal sides would also reveal swapped dimensions.
    Crop crop(500, 300);
    std::mt19937 rng(11);
    for (auto& v : crop.pixels) v = (rng() & 1) ? 255 : 0;
    int64_t s1 = 0, s2 = 0, n = 0;
    for (int y = 1; y < 299; y += 2)
      for (int x = 1; x < 499; x += 2) {
        const int64_t l = crop.at(y, x - 1) + crop.at(y, x + 1) + crop.at(y - 1, x) + crop.at(y + 1, x) - 4 * crop.at(y, x);
        s1 += l, s2 += l * l, ++n;
      }
    int clarity = -1;
    ASSERT_EQ(_FAR_clarityDetect(&arena.mb, &crop.image, &clarity), 0);
    // The order of the truncating divisions is part of the expected value: S1 squared over N
    // first, then the difference over N.
    EXPECT_EQ(clarity, (s2 - s1 * s1 / n) / n);
    EXPECT_GT(s2, int64_t{INT32_MAX});  // 32-bit sums would have wrapped
  }
  // Both measurements must have returned their working memory, leaving the arena empty for the
  // next user.
  EXPECT_EQ(arena.mb.top, arena.mb.base);
}

}  // namespace
