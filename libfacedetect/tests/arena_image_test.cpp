/*
 * Tests the detector's memory arena and the image code built on it: creation, sub-rectangles,
 * halving, margins, copying, resizing and the pyramid. Pixel results are compared with values
 * worked out by hand or by a simple per-pixel computation, and refusals with the text written to
 * stderr. Tests that allocate build their own arena, and many end by checking that its top is back
 * at its base, which shows that nothing was left allocated. The expected reports contain function
 * names and numbers, so they must change together with the reports in the sources.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libfacedetect/src/impyramid.h"
#include "libfacedetect/src/imresize.h"
#include "libfacedetect/src/memblock.h"
#include "platform/testing/stderr_capture.h"

namespace {

using testing_support::StderrCapture;

// The complete report of a failed allocation, shared by the arena test and the pyramid test, where
// it is the first link of a longer chain.
const std::string kNoSpace =
    "ERROR: code=-1 (Space not enough in memory block)\n\tin function mbMalloc, libfacedetect/src/memblock(124)\n";

// Ties an arena to a test's scope, so it is released even when an ASSERT leaves the test early.
struct Arena {
  fd::Memblock mb{};
  // EXPECT and not ASSERT, because ASSERT returns from the function and does not compile in a
  // constructor.
  explicit Arena(int n) { EXPECT_EQ(fd::Memblock_create(&mb, n), 0); }
  ~Arena() { fd::Memblock_release(&mb); }
};

TEST(DetectorArena, BlocksOf16AndStackRelease) {
  Arena a(100);
  // The usable size may exceed the request: 100 bytes asked for give 128.
  EXPECT_EQ(a.mb.size, 128);
  ASSERT_EQ(reinterpret_cast<uintptr_t>(a.mb.base) % 16, 0u);
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(fd::mbMalloc(&a.mb, &first, 100, 1), 0);
  {
    StderrCapture err;
    // The first block took at least 100 of the 128 bytes, so at most 28 are left and a second 100
    // cannot fit.
    EXPECT_EQ(fd::mbMalloc(&a.mb, &second, 100, 0), -1);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(err.text(), kNoSpace);
  }
  // Two small blocks; giving back the first gives back the second.
  ASSERT_EQ(fd::mbFree(&a.mb, &first), 0);
  ASSERT_EQ(fd::mbMalloc(&a.mb, &first, 16, 0), 0);
  ASSERT_EQ(fd::mbMalloc(&a.mb, &second, 20, 0), 0);
  // A 16-byte request uses exactly 16 bytes, so no header lies between the blocks.
  EXPECT_EQ(static_cast<unsigned char*>(second) - static_cast<unsigned char*>(first), 16);
  // Keeps the address in a separate variable for the attempt to free it again below.
  void* stale = second;
  ASSERT_EQ(fd::mbFree(&a.mb, &first), 0);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(a.mb.top, a.mb.base);
  StderrCapture err;
  // The block went with the first one, so freeing it is refused, and the caller's pointer stays as
  // it was.
  EXPECT_EQ(fd::mbFree(&a.mb, &stale), -1);
  EXPECT_EQ(stale, second);
  EXPECT_EQ(err.text(), "ERROR: code=-1 (already freed)\n\tin function mbFree, libfacedetect/src/memblock(157)\n");
  void* none = nullptr;
  // Freeing a null pointer counts as success.
  EXPECT_EQ(fd::mbFree(&a.mb, &none), 0);
}

TEST(DetectorArena, ZeroFillOnlyOnRequest) {
  Arena a(64);
  void* p = nullptr;
  ASSERT_EQ(fd::mbMalloc(&a.mb, &p, 32, 0), 0);
  std::memset(p, 0xAB, 32);
  ASSERT_EQ(fd::mbFree(&a.mb, &p), 0);
  ASSERT_EQ(fd::mbMalloc(&a.mb, &p, 32, 0), 0);
  // The arena hands out the same bytes again, so the old 0xAB shows through when no zero fill was
  // asked for.
  EXPECT_EQ(static_cast<unsigned char*>(p)[5], 0xAB);
  ASSERT_EQ(fd::mbFree(&a.mb, &p), 0);
  ASSERT_EQ(fd::mbMalloc(&a.mb, &p, 32, 1), 0);
  EXPECT_EQ(static_cast<unsigned char*>(p)[5], 0);
}

// The fixed seed gives the same pixels in each run, so a mismatch can be reproduced.
std::vector<unsigned char> randomPixels(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

TEST(DetectorImage, CreateChecksAndSubRect) {
  Arena a(4096);
  fd::Image* im = nullptr;
  {
    StderrCapture err;
    // The sizes are height, width, step: this is height 10 with width 0, and the next call has
    // width 17 over step 16.
    EXPECT_EQ(fd::Image_create(&a.mb, &im, 10, 0, 16), -1);
    EXPECT_NE(err.text().find("i_width > 0 && i_height > 0 failed)\n\tin function Image_create, "
                              "libfacedetect/src/imfunc(40)"),
              std::string::npos);
    // Empties the capture, so the next search cannot match the earlier report.
    err.clear();
    EXPECT_EQ(fd::Image_create(&a.mb, &im, 10, 17, 16), -1);
    EXPECT_NE(err.text().find("i_step >= i_width failed)\n\tin function Image_create, libfacedetect/src/imfunc(41)"),
              std::string::npos);
    err.clear();
    // Record fits, pixels do not: the record is given back too.
    EXPECT_EQ(fd::Image_create(&a.mb, &im, 1000, 16, 16), -1);
    EXPECT_NE(err.text().find("Image_create, libfacedetect/src/imfunc(44)"), std::string::npos);
    EXPECT_EQ(a.mb.top, a.mb.base);
  }
  ASSERT_EQ(fd::Image_create(&a.mb, &im, 10, 12, 16), 0);
  // Fills all 10 rows of 16 bytes, padding included, so a pixel's value is its own offset.
  for (int i = 0; i < 160; ++i) im->data[i] = static_cast<unsigned char>(i);
  fd::Image sub;
  // Touches both limits exactly: 2 + 10 is the width 12 and 3 + 7 is the height 10.
  ASSERT_EQ(fd::Image_getSubRect(im, &sub, 2, 3, 10, 7), 0);
  EXPECT_EQ(sub.data[0], 3 * 16 + 2);
  // The sub-rectangle keeps the parent's step, since its rows lie inside the parent's rows.
  EXPECT_EQ(sub.step, 16);
  StderrCapture err;
  // One too far in each direction: 3 + 10 = 13 passes the width 12, and below 4 + 7 = 11 passes
  // the height 10.
  EXPECT_EQ(fd::Image_getSubRect(im, &sub, 3, 0, 10, 1), -1);
  EXPECT_NE(err.text().find("Image_getSubRect, libfacedetect/src/imfunc(106)"), std::string::npos);
  EXPECT_EQ(fd::Image_getSubRect(im, &sub, 0, 4, 1, 7), -1);
  EXPECT_NE(err.text().find("Image_getSubRect, libfacedetect/src/imfunc(107)"), std::string::npos);
  ASSERT_EQ(fd::Image_release(&a.mb, &im), 0);
  EXPECT_EQ(im, nullptr);
  EXPECT_EQ(a.mb.top, a.mb.base);
}

TEST(DetectorImage, HalfSizeRoundsEachBlock) {
  // The value 99 fills the odd last column and row, which halving must drop; taking one in would
  // spoil the sums.
  unsigned char px[3 * 5] = {1, 2, 10, 20, 99, 4, 4, 30, 41, 99, 99, 99, 99, 99, 99};
  fd::Image src;
  fd::Image_assign(&src, px, 3, 5, 5);
  unsigned char out[2] = {};
  fd::Image dst;
  fd::Image_assign(&dst, out, 1, 2, 2);
  ASSERT_EQ(fd::Image_halfSize(&src, &dst), 0);
  // The added 2 rounds to nearest: 11 + 2 = 13 gives 3, where plain 11 >> 2 would give 2.
  EXPECT_EQ(out[0], (1 + 2 + 4 + 4 + 2) >> 2);
  EXPECT_EQ(out[1], (10 + 20 + 30 + 41 + 2) >> 2);
  fd::Image wrong;
  // A source width of 5 halves to 2, so a destination 3 wide is refused.
  fd::Image_assign(&wrong, out, 1, 3, 3);
  StderrCapture err;
  EXPECT_EQ(fd::Image_halfSize(&src, &wrong), -1);
  EXPECT_NE(err.text().find("Image_halfSize, libfacedetect/src/imfunc(229)"), std::string::npos);

  // Rows of one and several 16-pixel blocks with odd tails and steps.
  struct Case {
    int w, h, step;
  };
  for (const Case& c : {Case{77, 9, 80}, Case{33, 5, 33}, Case{201, 3, 211}, Case{64, 2, 64}}) {
    auto px = randomPixels(static_cast<size_t>(c.step) * c.h, static_cast<unsigned>(c.w));
    fd::Image in;
    fd::Image_assign(&in, px.data(), c.h, c.w, c.step);
    // A step 3 above the width catches code that takes the destination rows to be contiguous.
    const int dw = c.w / 2, dh = c.h / 2, dstep = dw + 3;
    std::vector<unsigned char> half(static_cast<size_t>(dstep) * dh);
    fd::Image outImg;
    fd::Image_assign(&outImg, half.data(), dh, dw, dstep);
    ASSERT_EQ(fd::Image_halfSize(&in, &outImg), 0);
    // Counting mismatches gives one failure per case instead of one per pixel.
    int bad = 0;
    for (int y = 0; y < dh; ++y) {
      for (int x = 0; x < dw; ++x) {
        const int sum = px[2 * y * c.step + 2 * x] + px[2 * y * c.step + 2 * x + 1] + px[(2 * y + 1) * c.step + 2 * x] +
                        px[(2 * y + 1) * c.step + 2 * x + 1];
        bad += half[static_cast<size_t>(y * dstep + x)] != ((sum + 2) >> 2);
      }
    }
    EXPECT_EQ(bad, 0) << c.w << "x" << c.h;
  }
}

TEST(DetectorImage, FillMarginAndCopy) {
  std::vector<unsigned char> px(6 * 8, 7);
  fd::Image im;
  fd::Image_assign(&im, px.data(), 6, 7, 8);
  // Keeps columns 1 to 3 and rows 2 to 4 of the 7 by 6 image: one column goes on the left, three
  // on the right, two rows above and one below.
  fd::Image_fillMargin(&im, 1, 2, 3, 1, 0);
  std::string rows;
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 8; ++x) rows += static_cast<char>('0' + px[y * 8 + x]);
    rows += '|';
  }
  // Column 7 lies outside the width and stays.
  EXPECT_EQ(rows, "00000007|00000007|07770007|07770007|07770007|00000007|");
  std::vector<unsigned char> copy(6 * 9, 1);
  fd::Image dst;
  fd::Image_assign(&dst, copy.data(), 6, 7, 9);
  ASSERT_EQ(fd::Image_copy(&im, &dst), 0);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 7; ++x) EXPECT_EQ(copy[y * 9 + x], px[y * 8 + x]);
    // The destination's padding must not be written, so it keeps its 1.
    EXPECT_EQ(copy[y * 9 + 7], 1);
  }
  // Five rows against the source's six: the copy wants equal sizes.
  fd::Image_assign(&dst, copy.data(), 5, 7, 9);
  StderrCapture err;
  EXPECT_EQ(fd::Image_copy(&im, &dst), -1);
  EXPECT_NE(err.text().find("Image_copy, libfacedetect/src/imfunc(134)"), std::string::npos);
}

// A direct bilinear reference in the resize's fixed point, per pixel.
std::vector<unsigned char> referenceResize(const std::vector<unsigned char>& px, int w, int h, int step,
                                           int scale, int* dw, int* dh) {
  // Scales count in 1024ths. At 1171 the inverse is 1048576 / 1171 = 895, and a width of 640
  // becomes 640 * 895 >> 10 = 559.
  const int inv = (1 << 20) / scale;
  *dw = (w * inv) >> 10;
  *dh = (h * inv) >> 10;
  // Finds the left source pixel and the weight of its right neighbour, in 64ths of a pixel. For
  // 640 to 559 the stride st is 73 and the start offset 4, so output 1 lies at 77: index 1, weight
  // 13. Near the end the index is held at len - 2 with weight 64, which takes the last pixel whole
  // and keeps index + 1 inside the row.
  auto axis = [](int len, int dlen, int i, int* idx, int* m) {
    const int st = (len << 6) / dlen;
    const int pos = (st - 64) / 2 + i * st;
    if (pos < 0) {
      *idx = 0;
      *m = 0;
    } else if ((pos >> 6) > len - 2) {
      *idx = len - 2;
      *m = 64;
    } else {
      *idx = pos >> 6;
      *m = pos & 63;
    }
  };
  std::vector<unsigned char> out(static_cast<size_t>(*dw) * *dh);
  for (int y = 0; y < *dh; ++y) {
    int r, t;
    axis(h, *dh, y, &r, &t);
    for (int x = 0; x < *dw; ++x) {
      int c, m;
      axis(w, *dw, x, &c, &m);
      auto horiz = [&](int row) { return px[row * step + c] * (64 - m) + px[row * step + c + 1] * m; };
      // The row and column weights each sum to 64, so the total is scaled by 4096; adding 2048
      // before the shift by 12 rounds to nearest.
      int v = (t * horiz(r + 1) + (64 - t) * horiz(r) + 2048) >> 12;
      out[static_cast<size_t>(y) * *dw + x] = static_cast<unsigned char>(v > 255 ? 255 : v);
    }
  }
  return out;
}

TEST(DetectorResize, MatchesPerPixelReference) {
  struct Case {
    int w, h, step, scale;
    int dw, dh, dstep;  // -1: not checked
  };
  const Case cases[] = {
      {640, 480, 640, 1171, 559, 419, 560}, {64, 48, 64, 1024, 64, 48, 64}, {101, 77, 113, 1344, -1, -1, -1},
      {97, 65, 97, 2048, -1, -1, -1},       {333, 91, 340, 4097, -1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " at " + std::to_string(c.scale));
    auto px = randomPixels(static_cast<size_t>(c.step) * c.h, static_cast<unsigned>(c.w * c.scale));
    fd::Image src;
    fd::Image_assign(&src, px.data(), c.h, c.w, c.step);
    Arena a(2 * 1024 * 1024);
    fd::Image* dst = nullptr;
    ASSERT_EQ(fd::Image_resize(&a.mb, &src, &dst, c.scale), 0);
    int dw, dh;
    auto want = referenceResize(px, c.w, c.h, c.step, c.scale, &dw, &dh);
    ASSERT_EQ(dst->width, dw);
    ASSERT_EQ(dst->height, dh);
    // Rows are padded to a multiple of 16: a width of 559 gives a step of 560.
    EXPECT_EQ(dst->step, (dw + 15) & ~15);
    if (c.dw >= 0) {
      EXPECT_EQ(dst->width, c.dw);
      EXPECT_EQ(dst->height, c.dh);
      EXPECT_EQ(dst->step, c.dstep);
    }
    int bad = 0;
    for (int y = 0; y < dh; ++y) {
      for (int x = 0; x < dw; ++x) bad += dst->data[y * dst->step + x] != want[static_cast<size_t>(y) * dw + x];
    }
    EXPECT_EQ(bad, 0);
    // At 1024 the weights fall on whole pixels, so the result must equal the source byte for byte.
    // This also checks the reference itself.
    if (c.scale == 1024) {
      for (int y = 0; y < dh; ++y) {
        for (int x = 0; x < dw; ++x) bad += dst->data[y * dst->step + x] != px[y * c.step + x];
      }
      EXPECT_EQ(bad, 0) << "scale 1 must give the source";
    }
    // The line buffer is given back: only the level (record and pixels) stays.
    void* rec = dst;
    // Freeing the record also gives back what was allocated after it, so the top reaches the base
    // only if nothing was left beneath it.
    ASSERT_EQ(fd::mbFree(&a.mb, &rec), 0);
    EXPECT_EQ(a.mb.top, a.mb.base);
  }
}

TEST(DetectorResize, RefusesEnlargement) {
  std::vector<unsigned char> px(64 * 64);
  fd::Image src;
  fd::Image_assign(&src, px.data(), 64, 64, 64);
  Arena a(1 << 16);
  fd::Image* dst = nullptr;
  StderrCapture err;
  // 1023 is just below 1024, the scale that keeps the size.
  EXPECT_EQ(fd::Image_resize(&a.mb, &src, &dst, 1023), -1);
  EXPECT_EQ(err.text(),
            "ERROR: code=-1 (Assertion: i_scaleFactor >= FIX_CAST(1) failed)\n\tin function Image_resize, "
            "libfacedetect/src/imresize(309)\n");
  err.clear();
  // No room for the line buffer: the chain names it, and the level is given back.
  Arena tight(64 * 64 + 64);
  // The arena holds 4160 bytes: the 4096 pixels of the level leave 64 for its record and too
  // little for the line buffer.
  EXPECT_EQ(fd::Image_resize(&tight.mb, &src, &dst, 1024), -1);
  EXPECT_NE(err.text().find("BufferBL_create, libfacedetect/src/imresize(52)"), std::string::npos);
  EXPECT_NE(err.text().find("Image_resize, libfacedetect/src/imresize(319)"), std::string::npos);
  EXPECT_EQ(tight.mb.top, tight.mb.base);
}

TEST(DetectorPyramid, LevelsAndScales) {
  struct Case {
    int w, h, start, largest;
    std::vector<std::vector<int>> levels;  // width, height, scale, owned
  };
  // Levels halve until a side drops below 18 or the scale passes the largest: 43 by 21 is the last
  // one because 21 by 10 is too low. A start of 1000 is raised to 1024, while a start of 9000 or a
  // height of 17 gives no level at all.
  const Case cases[] = {
      {64, 48, 1024, 8192, {{64, 48, 1024, 0}, {32, 24, 2048, 1}}},
      {64, 48, 1000, 8192, {{64, 48, 1024, 0}, {32, 24, 2048, 1}}},
      {64, 48, 1024, 1024, {{64, 48, 1024, 0}}},
      {200, 100, 1171, 8192, {{174, 87, 1171, 1}, {87, 43, 2342, 1}, {43, 21, 4684, 1}}},
      {64, 48, 9000, 8192, {}},
      {64, 17, 1024, 8192, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " from " + std::to_string(c.start));
    auto px = randomPixels(static_cast<size_t>(c.w) * c.h, 7);
    fd::Image src;
    fd::Image_assign(&src, px.data(), c.h, c.w, c.w);
    Arena a(1 << 18);
    fd::ImagePyramid* pyr = nullptr;
    ASSERT_EQ(fd::ImagePyramid_create(&a.mb, &pyr, &src, c.start, c.largest, 18), 0);
    // Having no level is not an error: the call returns 0 with a null pyramid and an untouched
    // arena.
    if (c.levels.empty()) {
      EXPECT_EQ(pyr, nullptr);
      EXPECT_EQ(a.mb.top, a.mb.base);
      continue;
    }
    ASSERT_NE(pyr, nullptr);
    ASSERT_EQ(pyr->count, static_cast<int>(c.levels.size()));
    for (int i = 0; i < pyr->count; ++i) {
      const fd::PyramidLevel& l = pyr->levels[i];
      EXPECT_EQ((std::vector<int>{l.image.width, l.image.height, l.scale, l.owned}), c.levels[i]) << i;
      if (l.owned == 0) {
        // A level at the source's own size shares its pixels, so the source must outlive the
        // pyramid.
        EXPECT_EQ(l.image.data, px.data());
      }
      if (i > 0) {
        const fd::Image& p = pyr->levels[i - 1].image;
        EXPECT_EQ(l.image.step, (l.image.width + 15) & ~15);
        // Pixel 1 must be the rounded mean of columns 2 and 3 in the first two rows of the level
        // before, which shows that levels are halved one from another.
        EXPECT_EQ(l.image.data[1], (p.data[2] + p.data[3] + p.data[p.step + 2] + p.data[p.step + 3] + 2) >> 2);
      }
    }
    ASSERT_EQ(fd::ImagePyramid_release(&a.mb, &pyr), 0);
    EXPECT_EQ(pyr, nullptr);
    EXPECT_EQ(a.mb.top, a.mb.base);
  }
}

TEST(DetectorPyramid, ArenaTooSmallIsReportedAndGivenBack) {
  std::vector<unsigned char> px(200 * 100);
  fd::Image src;
  fd::Image_assign(&src, px.data(), 100, 200, 200);
  Arena a(1024);
  fd::ImagePyramid* pyr = nullptr;
  StderrCapture err;
  // The first level would be 174 by 87, over 15000 pixels, against an arena of 1024 bytes.
  EXPECT_EQ(fd::ImagePyramid_create(&a.mb, &pyr, &src, 1171, 8192, 18), -1);
  EXPECT_EQ(pyr, nullptr);
  const std::string text = err.text();
  // rfind from position 0 tests for a prefix: the innermost report must come first, with the
  // pyramid's own further on.
  EXPECT_EQ(text.rfind(kNoSpace, 0), 0u);
  EXPECT_NE(text.find("Inner function failed.)\n\tin function ImagePyramid_create, libfacedetect/src/impyramid(105)\n"),
            std::string::npos);
  EXPECT_EQ(a.mb.top, a.mb.base);
}

}  // namespace
