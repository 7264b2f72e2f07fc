/*
 * Checks the pixel stages that feed the detector: the table of pattern labels, the seven feature
 * planes, and the equality of the vector and scalar rows. In a FeatureImage, planes 0 and 1 hold
 * the labels at radius 1 and 2, plane 2 the padded grey picture, planes 3 to 5 its repeated
 * smoothing and plane 6 the smoothed gradient. Planes builds such a set in an arena of its own,
 * and the tests compare it with hand-worked values or with a slow reference computed from the same
 * pixels.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "libfacedetect/src/feature.h"
#include "libfacedetect/src/imresize.h"
#include "libfacedetect/src/test_seams.h"
#include "platform/testing/stderr_capture.h"

namespace {

using testing_support::StderrCapture;

TEST(UniformLbp, LabelTable) {
  // A pattern with one run of set bits has the label 8 x (run length - 1) + first bit, where runs
  // wrap from bit 7 to bit 0. So 131 has bits 7, 0 and 1, a run of 3 from bit 7, and gets 16 + 7 =
  // 23. Patterns with more than one run, such as 5 and 85, share 58.
  const std::vector<std::pair<int, int>> cases = {{1, 0},   {2, 1},   {3, 8},   {6, 9},  {7, 16},
                                                  {129, 15}, {131, 23}, {5, 58}, {0, 56}, {255, 57},
                                                  {128, 7},  {254, 49}, {127, 48}, {85, 58}};
  for (auto [pattern, label] : cases) EXPECT_EQ(fd::kUniformLbpLabel[pattern], label) << pattern;
  // 58 uniform patterns besides 0 and 255, each with its own label.
  std::vector<int> seen(59, 0);
  for (int p = 0; p < 256; ++p) ++seen[fd::kUniformLbpLabel[p]];
  // Seven run lengths at eight starting bits fill labels 0 to 55, and patterns 0 and 255 take 56
  // and 57. Each of these labels belongs to one pattern, which leaves 198 patterns for label 58.
  for (int l = 0; l < 58; ++l) EXPECT_EQ(seen[l], 1) << l;
  EXPECT_EQ(seen[58], 256 - 58);
}

// Owns the arena that f lives in, so f is valid as long as this object. The last four constructor
// arguments are the padding at the left, top, right and bottom.
struct Planes {
  fd::Memblock mb{};
  fd::FeatureImage* f = nullptr;
  Planes(const std::vector<unsigned char>& px, int w, int h, int step, int l, int t, int r, int b) {
    EXPECT_EQ(fd::Memblock_create(&mb, 1 << 20), 0);
    fd::Image level;
    fd::Image_assign(&level, const_cast<unsigned char*>(px.data()), h, w, step);
    EXPECT_EQ(fd::FeatureImage_create(&mb, &f, &level, l, t, r, b), 0);
  }
  ~Planes() { fd::Memblock_release(&mb); }
  // Rows are found by the plane's own step, which can be larger than its width.
  int at(int k, int x, int y) const { return f->images[k].data[y * f->images[k].step + x]; }
};

TEST(FeaturePlanes, SingleBrightPixelLabelsItsNeighbours) {
  std::vector<unsigned char> px(9 * 9, 10);
  px[4 * 9 + 4] = 200;
  Planes p(px, 9, 9, 9, 0, 0, 0, 0);
  // A bit is set where the neighbour is strictly brighter. Nothing around the bright pixel is, so
  // its pattern is 0 and its label 56.
  EXPECT_EQ(p.at(0, 4, 4), 56);
  // Top-left, top, top-right, right, bottom-right, bottom, bottom-left, left.
  const int dx[] = {-1, 0, 1, 1, 1, 0, -1, -1};
  const int dy[] = {-1, -1, -1, 0, 1, 1, 1, 0};
  // The top-left neighbour sees the bright pixel at its bottom right, which is bit 4, and a lone
  // bit has its own number as label. The others follow clockwise.
  const int want[] = {4, 5, 6, 7, 0, 1, 2, 3};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(p.at(0, 4 + dx[i], 4 + dy[i]), want[i]) << i;
}

TEST(FeaturePlanes, FlatImageAndPadding) {
  std::vector<unsigned char> px(20 * 16, 90);
  Planes flat(px, 16, 20, 16, 0, 0, 0, 0);
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 16; ++x) {
      // A pixel whose neighbourhood would leave the picture keeps 0 instead of a computed value.
      // That is a border of one pixel at radius 1 and of two pixels at radius 2.
      const bool edge = x == 0 || y == 0 || x == 15 || y == 19;
      EXPECT_EQ(flat.at(6, x, y), 0);
      EXPECT_EQ(flat.at(3, x, y), edge ? 0 : 90);
      EXPECT_EQ(flat.at(0, x, y), edge ? 0 : 56);
      const bool edge2 = x < 2 || y < 2 || x > 13 || y > 17;
      EXPECT_EQ(flat.at(1, x, y), edge2 ? 0 : 56);
    }
  }
  // The padding gives 3 + 16 + 2 = 21 columns and 1 + 20 + 4 = 25 rows, and the step goes up from
  // 21 to 32, the next multiple of 16.
  Planes padded(px, 16, 20, 16, 3, 1, 2, 4);
  const fd::Image& g = padded.f->images[2];
  EXPECT_EQ(g.width, 21);
  EXPECT_EQ(g.height, 25);
  EXPECT_EQ(g.step, 32);
  for (int k = 0; k < 7; ++k) EXPECT_EQ(padded.f->images[k].step, 32);
  for (int y = 0; y < 25; ++y) {
    for (int x = 0; x < 21; ++x) {
      const bool inside = x >= 3 && x < 19 && y >= 1 && y < 21;
      EXPECT_EQ(padded.at(2, x, y), inside ? 90 : 0);
    }
  }
}

// The planes computed pixel by pixel from their definitions.
TEST(FeaturePlanes, EqualPlainReferenceOnRandomImages) {
  struct Case {
    int w, h, step, l, t, r, b;
  };
  // Widths of one, two and several 16-pixel blocks with odd tails and steps.
  const Case cases[] = {{31, 27, 37, 0, 0, 0, 0}, {24, 24, 24, 2, 3, 1, 5}, {45, 33, 64, 4, 0, 4, 7},
                        {77, 19, 83, 3, 0, 2, 1},  {130, 20, 131, 0, 3, 0, 3}, {13, 40, 13, 0, 0, 0, 0}};
  std::mt19937 rng(3);
  for (const Case& c : cases) {
    std::vector<unsigned char> px(static_cast<size_t>(c.step) * c.h);
    // Many pixels of 255 bring out large differences and equal neighbours, where a wrong width of
    // arithmetic or a comparison that is not strict would show.
    for (auto& v : px) v = static_cast<unsigned char>(rng() % 4 == 0 ? 255 : rng());
    Planes p(px, c.w, c.h, c.step, c.l, c.t, c.r, c.b);
    const int W = c.w + c.l + c.r;
    const int H = c.h + c.t + c.b;
    // Takes coordinates of the padded plane and gives 0 in the padding, so the picture's rim
    // counts as an edge for the gradient and the labels.
    auto grey = [&](int x, int y) {
      x -= c.l;
      y -= c.t;
      return (x < 0 || y < 0 || x >= c.w || y >= c.h) ? 0 : px[y * c.step + x];
    };
    auto inner = [&](int x, int y, int r) { return x >= r && y >= r && x < W - r && y < H - r; };
    std::vector<std::vector<int>> ref(7, std::vector<int>(static_cast<size_t>(W) * H, 0));
    auto R = [&](int k, int x, int y) -> int& { return ref[k][static_cast<size_t>(y) * W + x]; };
    std::vector<int> grad(static_cast<size_t>(W) * H, 0);
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        R(2, x, y) = grey(x, y);
        if (inner(x, y, 1)) {
          // The largest value is (255 + 255 + 1) >> 1 = 255, so the halved sum still fits a byte.
          grad[static_cast<size_t>(y) * W + x] =
              (std::abs(grey(x + 1, y) - grey(x - 1, y)) + std::abs(grey(x, y + 1) - grey(x, y - 1)) + 1) >> 1;
        }
      }
    }
    auto smoothInto = [&](auto src, int k) {
      for (int y = 1; y < H - 1; ++y) {
        for (int x = 1; x < W - 1; ++x) {
          int s = 0;
          for (int j = -1; j <= 1; ++j) {
            // The centre is left out, so the sum has eight terms and the shift by 3 below is a
            // rounded mean: a flat 90 gives (720 + 4) >> 3 = 90.
            for (int i = -1; i <= 1; ++i) s += (i || j) ? src(x + i, y + j) : 0;
          }
          R(k, x, y) = (s + 4) >> 3;
        }
      }
    };
    // The order matters for the grey planes: 4 is smoothed from the finished 3, and 5 from the
    // finished 4. The source is never the plane being written.
    smoothInto([&](int x, int y) { return grad[static_cast<size_t>(y) * W + x]; }, 6);
    smoothInto([&](int x, int y) { return R(2, x, y); }, 3);
    smoothInto([&](int x, int y) { return R(3, x, y); }, 4);
    smoothInto([&](int x, int y) { return R(4, x, y); }, 5);
    for (int r = 1; r <= 2; ++r) {
      for (int y = r; y < H - r; ++y) {
        for (int x = r; x < W - r; ++x) {
          const int dx[] = {-r, 0, r, r, r, 0, -r, -r};
          const int dy[] = {-r, -r, -r, 0, r, r, r, 0};
          int pattern = 0;
          // Bits run clockwise from the top left, the order the label table is built on.
          for (int bit = 0; bit < 8; ++bit) pattern |= (grey(x + dx[bit], y + dy[bit]) > grey(x, y)) << bit;
          R(r - 1, x, y) = fd::kUniformLbpLabel[pattern];
        }
      }
    }
    for (int k = 0; k < 7; ++k) {
      // Mismatches are counted, so a broken plane gives one message and not one for each pixel.
      int bad = 0;
      for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) bad += p.at(k, x, y) != R(k, x, y);
      }
      EXPECT_EQ(bad, 0) << "plane " << k << " of " << c.w << "x" << c.h;
    }
  }
}

TEST(FeaturePlanes, LbpChecksAndArenaFailures) {
  std::vector<unsigned char> a(16 * 16), b(16 * 15);
  fd::Image src, dst, other;
  fd::Image_assign(&src, a.data(), 16, 16, 16);
  fd::Image_assign(&dst, a.data(), 16, 16, 16);
  fd::Image_assign(&other, b.data(), 15, 16, 16);
  StderrCapture err;
  EXPECT_EQ(fd::calcUniformLbpImage(&src, &dst, 3), -1);
  // The number in parentheses is part of the text compared, so it must stay in step with what the
  // function reports.
  EXPECT_EQ(err.text(),
            "ERROR: code=-1 (Assertion: i_radius > 0 && i_radius <= 2 failed)\n\tin function calcUniformLbpImage, "
            "libfacedetect/src/feature(258)\n");
  err.clear();
  EXPECT_EQ(fd::calcUniformLbpImage(&src, &other, 1), -1);
  EXPECT_EQ(err.text(),
            "ERROR: code=-1 (Assertion: i_srcImg->height == o_dstImg->height && i_srcImg->width == "
            "o_dstImg->width failed)\n\tin function calcUniformLbpImage, libfacedetect/src/feature(257)\n");
  // Arenas that hold the record only, the label planes too, and not the rest.
  const int plane = 16 * 16;
  // Rounds the record up to a multiple of 16: 100 bytes, for instance, would become 115 & ~15 =
  // 112.
  const int record = (static_cast<int>(sizeof(fd::FeatureImage)) + 15) & ~15;
  const std::pair<int, int> sizes[] = {{record, 423}, {record + 2 * plane, 428}, {0, 417}};
  for (auto [bytes, line] : sizes) {
    err.clear();
    fd::Memblock mb{};
    ASSERT_EQ(fd::Memblock_create(&mb, bytes > 16 ? bytes - 16 : 0), 0);
    fd::FeatureImage* f = nullptr;
    EXPECT_EQ(fd::FeatureImage_create(&mb, &f, &src, 0, 0, 0, 0), -1);
    EXPECT_EQ(f, nullptr);
    EXPECT_NE(err.text().find("in function FeatureImage_create, libfacedetect/src/feature(" + std::to_string(line) +
                              ")"),
              std::string::npos)
        << err.text();
    // A failure half way gives back what was already taken, so the arena is as empty as before the
    // call.
    EXPECT_EQ(mb.top, mb.base);
    fd::Memblock_release(&mb);
  }
}

}  // namespace

namespace {

// The SSE2 rows and the scalar rows give the same bytes: halving, resize
// and every plane, on random images of odd sizes and steps.
TEST(VectorRows, GiveTheScalarBytes) {
  struct Case {
    int w, h, step;
  };
  std::mt19937 rng(11);
  for (const Case& c : {Case{77, 43, 80}, Case{131, 29, 140}, Case{200, 64, 200}, Case{33, 97, 47}}) {
    std::vector<unsigned char> px(static_cast<size_t>(c.step) * c.h);
    // About a third of the pixels take one of the four levels 0, 85, 170 and 255, which makes
    // equal neighbours and extreme differences frequent.
    for (auto& v : px) v = static_cast<unsigned char>(rng() % 3 == 0 ? rng() % 4 * 85 : rng());
    fd::Image src;
    fd::Image_assign(&src, px.data(), c.h, c.w, c.step);
    std::vector<std::vector<unsigned char>> results[2];
    for (int vec = 0; vec < 2; ++vec) {
      fd::seam::setVectorRows(vec == 1);
      fd::Memblock mb{};
      ASSERT_EQ(fd::Memblock_create(&mb, 1 << 20), 0);
      auto keep = [&](const fd::Image& im) {
        std::vector<unsigned char> bytes;
        // Copies width bytes of each row. The bytes between width and step are no part of the
        // result and may differ between the two runs.
        for (int y = 0; y < im.height; ++y) bytes.insert(bytes.end(), im.data + y * im.step, im.data + y * im.step + im.width);
        results[vec].push_back(bytes);
      };
      fd::Image* half = nullptr;
      // Odd sizes round down, 77 x 43 to 38 x 21, and the extra 5 gives the target a step unlike
      // its width.
      ASSERT_EQ(fd::Image_create(&mb, &half, c.h / 2, c.w / 2, c.w / 2 + 5), 0);
      ASSERT_EQ(fd::Image_halfSize(&src, half), 0);
      keep(*half);
      for (int scale : {1024, 1171, 1543, 3000}) {
        fd::Image* level = nullptr;
        ASSERT_EQ(fd::Image_resize(&mb, &src, &level, scale), 0);
        keep(*level);
      }
      fd::FeatureImage* f = nullptr;
      ASSERT_EQ(fd::FeatureImage_create(&mb, &f, &src, 3, 1, 0, 2), 0);
      for (const fd::Image& plane : f->images) keep(plane);
      fd::Memblock_release(&mb);
    }
    // The switch is not tied to any object here, so it is set back to the vector rows for whatever
    // runs next.
    fd::seam::setVectorRows(true);
    ASSERT_EQ(results[0].size(), results[1].size());
    for (size_t i = 0; i < results[0].size(); ++i) EXPECT_EQ(results[0][i], results[1][i]) << c.w << "x" << c.h << " result " << i;
  }
}

}  // namespace
