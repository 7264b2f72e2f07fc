// The Sorrel library's computations on frames: press bar by type and level,
// processed image, background test, block tracker and transforms.
#include <gtest/gtest.h>
#include <string.h>
#include <tee/reset.h>

#include <vector>

#include "fingerprint/chip/fp_chip.h"
#include "platform/tee/testing/tee_testing.h"

namespace {

// Runs the chip library's Sorrel functions on frames built by hand, with no sensor behind them.
// The helpers build full frames whose column 0 is the dummy column, or half-height navigation
// frames with chosen blocks covered, so that expected answers can be worked out from a few pixel
// values. Two functions depend on earlier calls: the background test compares with what the
// library kept, and the block tracker with the centroid its caller passes back in. The order of
// calls in those tests is therefore part of the test.
constexpr int kStride = FPSORREL_STRIDE;
using Frame = std::vector<uint8_t>;

Frame frame_of(uint8_t pixels, uint8_t dummy) {
  Frame f(FPSORREL_FRAME_SIZE, pixels);
  for (int r = 0; r < FPSORREL_ROWS; ++r) f[r * kStride] = dummy;
  return f;
}

// Leaves column 0 alone, so the pixels rise against an unchanged dummy column. The sum is cut to 8
// bits: callers must keep it within 255, as 100 + 40 does.
Frame raised(const Frame& f, int by) {
  Frame out = f;
  for (int r = 0; r < FPSORREL_ROWS; ++r) {
    for (int c = 1; c < kStride; ++c) out[r * kStride + c] = static_cast<uint8_t>(out[r * kStride + c] + by);
  }
  return out;
}

TEST(SorrelImage, PressBarByTypeAndLevel) {
  tee_testing::ConsoleCapture console;
  const Frame background = frame_of(100, 90);
  struct Case {
    int type;
    int level;
    int raise;
    int pressed;
  };
  const int all = FPSORREL_IMAGE_SIZE;
  // A pixel counts as pressed only when its rise is above the bar, not equal to it. For the Sorrel
  // type the bar follows the level as level - 223: 32 at 255, 16 at 239, 0 at 223. For the tansy
  // type it stays at 32 at these levels. Another family's id gives -1.
  const Case cases[] = {
      {FP_PRODUCT_ID_SORREL, 255, 33, all}, {FP_PRODUCT_ID_SORREL, 255, 32, 0},
      {FP_PRODUCT_ID_SORREL, 239, 17, all}, {FP_PRODUCT_ID_SORREL, 239, 16, 0},
      {FP_PRODUCT_ID_SORREL, 223, 1, all},  {FP_PRODUCT_ID_SORREL, 223, 0, 0},
      {FP_PRODUCT_ID_TANSY, 255, 33, all},  {FP_PRODUCT_ID_TANSY, 128, 32, 0},
      {FP_PRODUCT_ID_TANSY, 100, 33, all},  {FP_PRODUCT_ID_BRINE, 128, 33, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " at " + std::to_string(c.level) + " +" + std::to_string(c.raise));
    const Frame f = raised(background, c.raise);
    EXPECT_EQ(fpsorrel_press_detect(c.type, f.data(), FPSORREL_FRAME_SIZE, background.data(),
                                    static_cast<uint8_t>(c.level)),
              c.pressed);
  }
  // The dummy column's drift raises the bar alike.
  Frame drifted = raised(background, 40);
  // The dummy column goes from 90 to 98, a drift of 8, which lifts the tansy bar from 32 to 40.
  // The rise of 40 only equals it, so no pixel counts; without the drift all of them would.
  for (int r = 0; r < FPSORREL_ROWS; ++r) drifted[r * kStride] = 98;
  EXPECT_EQ(fpsorrel_press_detect(FP_PRODUCT_ID_TANSY, drifted.data(), FPSORREL_FRAME_SIZE, background.data(), 128),
            0);
  EXPECT_TRUE(console.contains("[GLENVARROW][fpsorrel_press_detect]["));
  EXPECT_TRUE(console.contains("]Wrong sensor type is 82\n\n"));

  // The size must match exactly: one byte less, one more and the 65 x 64 frame size are all
  // refused. The type is a valid one here, so the -1 can only come from the size.
  for (int size : {FPSORREL_FRAME_SIZE - 1, FPSORREL_FRAME_SIZE + 1, 4160}) {
    EXPECT_EQ(fpsorrel_press_detect(FP_PRODUCT_ID_TANSY, background.data(), size, background.data(), 128), -1);
  }
  EXPECT_TRUE(console.contains("]image size is wrong.\n\n"));
}

TEST(SorrelImage, BackgroundTestComparesPixelsOnly) {
  // The library keeps background frames between calls, so anything left by another test could make
  // the first frame below match.
  teeos::reset_all();
  tee_testing::ConsoleCapture console;
  Frame f(FPSORREL_FRAME_SIZE);
  uint32_t x = 99;
  for (auto& b : f) {
    x = x * 1103515245u + 12345u;
    // Pixels stay within 40 to 129, so the later additions of 100 and 50 reach at most 229 and 179
    // and do not wrap.
    b = static_cast<uint8_t>(40 + (x >> 16) % 90);
  }
  int is_background = -1, score = 0;
  // Nothing has been kept yet to compare with, so this first frame is not called background; it is
  // what the next call matches.
  fpsorrel_tell_bkg(f.data(), FPSORREL_FRAME_SIZE, 1, &is_background, &score);
  EXPECT_EQ(is_background, 0);
  Frame other_dummy = f;
  for (int r = 0; r < FPSORREL_ROWS; ++r) other_dummy[r * kStride] = static_cast<uint8_t>(f[r * kStride] + 100);
  EXPECT_EQ(fpsorrel_tell_bkg(other_dummy.data(), FPSORREL_FRAME_SIZE, 1, &is_background, &score), score);
  EXPECT_EQ(is_background, 1);
  EXPECT_GT(score, 0);
  // 101 changed pixels are too many.
  Frame changed = other_dummy;
  // Each k changes one pixel in row k, at column 1 + k % 96, which steps over the dummy column. k
  // = 100 gives index 9705: row 100, column 5.
  for (int k = 0; k < 101; ++k) changed[1 + k * 97 + k % 96] = static_cast<uint8_t>(changed[1 + k * 97 + k % 96] + 50);
  fpsorrel_tell_bkg(changed.data(), FPSORREL_FRAME_SIZE, 1, &is_background, &score);
  EXPECT_EQ(is_background, 0);

  const Frame flat = frame_of(80, 80);
  // A frame of one value has no contrast to score and gets -1, unlike the textured frame above.
  EXPECT_EQ(fpsorrel_bkg_score(flat.data()), -1);
  EXPECT_EQ(fpsorrel_tell_bkg(f.data(), 4160, 1, &is_background, &score), -1);
  EXPECT_EQ(is_background, 0);
  EXPECT_TRUE(console.contains("[GLENVARROW][fpsorrel_tell_bkg][") && console.contains("]wrong image size=4160\n"));
}

TEST(SorrelImage, ProcessedImage) {
  Frame background(FPSORREL_FRAME_SIZE);
  for (int i = 0; i < FPSORREL_FRAME_SIZE; ++i) background[i] = static_cast<uint8_t>(60 + i % 23);
  // The filler is not zero, so the all-zero result shows that every output byte was written.
  std::vector<uint8_t> out(FPSORREL_IMAGE_SIZE, 0xAA);
  fpsorrel_process_image(background.data(), background.data(), out.data(), nullptr, 112);
  EXPECT_EQ(out, std::vector<uint8_t>(FPSORREL_IMAGE_SIZE, 0));

  // At the Sorrel type's levels a block is finger only when its pixels lie
  // about 2 x (level - 112) above the background, and most indices of the
  // table are negative and read its first entry: a nearly black background
  // and a finger from 232 up still give a texture at level 226; at 239 no
  // block can lie 254 above the background.
  Frame black = frame_of(5, 50);
  Frame finger = black;
  for (int r = 0; r < FPSORREL_ROWS; ++r) {
    // Diagonal stripes three pixels wide, 247 and 227 above the black background of 5. At level
    // 226 the requirement is about 2 x 114 = 228, which their mean of 237 passes; at 239 it is
    // 254, more than even the bright stripes reach.
    for (int c = 1; c < kStride; ++c) finger[r * kStride + c] = static_cast<uint8_t>(((r + c) / 3) % 2 ? 252 : 232);
  }
  struct Case {
    int level;
    bool textured;
  };
  for (const Case& c : {Case{226, true}, Case{239, false}, Case{255, false}}) {
    SCOPED_TRACE(c.level);
    fpsorrel_process_image(finger.data(), black.data(), out.data(), nullptr, static_cast<uint8_t>(c.level));
    const int range = *std::max_element(out.begin(), out.end()) - *std::min_element(out.begin(), out.end());
    EXPECT_EQ(range > 100, c.textured) << range;
  }
}

// A navigation frame (56 rows) with the given blocks covered, over a flat
// background of 112 rows.
struct Blocks {
  int first_row, rows, first_col, cols;  // in blocks, 1-based
};
// A block is 4 rows by 8 pixels, and the 1 added to the column skips the dummy. Block (1, 1)
// covers rows 0 to 3, columns 1 to 8; block (14, 12) ends at row 55, column 96, the last pixel of
// the frame.
Frame nav_frame(const Blocks& b) {
  Frame f(FPSORREL_HALF_FRAME_SIZE, 50);
  for (int d = b.first_row; d < b.first_row + b.rows; ++d) {
    for (int j = b.first_col; j < b.first_col + b.cols; ++j) {
      for (int i = 4 * (d - 1); i < 4 * d; ++i) {
        for (int x = 0; x < 8; ++x) f[i * kStride + 1 + 8 * (j - 1) + x] = 150;
      }
    }
  }
  return f;
}

TEST(SorrelNavigation, Tracker) {
  const Frame background(FPSORREL_FRAME_SIZE, 50);
  const Frame fifty = nav_frame({1, 5, 1, 10});
  const Frame fifty_right = nav_frame({1, 5, 2, 10});
  const Frame twelve = nav_frame({1, 2, 1, 6});
  const Frame eight = nav_frame({1, 2, 1, 4});
  const Frame full = nav_frame({1, 14, 1, 12});
  const Frame hundred = nav_frame({1, 10, 1, 10});
  // Holds 100 blocks as well; it only serves as the base of the next frame.
  const Frame hundred_one = nav_frame({1, 10, 1, 10});
  Frame more = hundred_one;  // 101: one more block
  // Rows 40 to 43 and columns 81 to 88 are block (11, 11), just outside the 10 x 10 square, so the
  // count really grows by one.
  for (int i = 40; i < 44; ++i) {
    for (int x = 0; x < 8; ++x) more[i * kStride + 1 + 8 * 10 + x] = 150;
  }
  struct Case {
    const char* name;
    const Frame* previous;
    const Frame* current;
    int result;
    bool written;
    int dx, dy, large;
    int cx, cy;  // the centroid stored
  };
  constexpr int kOld = 1000;
  // Centroids are mean block numbers times 256: columns 1 to 10 average 5.5, giving 1408, and rows
  // 1 to 5 average 3, giving 768. Against the old 1000 that is a move of 408 and -232. With 12
  // blocks now, the centroid is stored but no move is reported; with 8 in either frame the old
  // centroid stays. The large flag follows the previous frame's count, set at 101 and not at 100.
  const Case cases[] = {
      {"50 and 50", &fifty, &fifty, 1, true, 5 * 256 + 128 - kOld, 3 * 256 - kOld, 0, 5 * 256 + 128, 3 * 256},
      {"50 and one column right", &fifty, &fifty_right, 1, true, 6 * 256 + 128 - kOld, 3 * 256 - kOld, 0,
       6 * 256 + 128, 3 * 256},
      {"50 and 12", &fifty, &twelve, 1, false, 0, 0, 0, 3 * 256 + 128, 384},
      {"8 before", &eight, &fifty, 0, false, 0, 0, 0, kOld, kOld},
      {"8 now", &fifty, &eight, 0, false, 0, 0, 0, kOld, kOld},
      {"100 and all", &hundred, &full, 1, true, 6 * 256 + 128 - kOld, 7 * 256 + 128 - kOld, 0, 6 * 256 + 128,
       7 * 256 + 128},
      {"101 and all", &more, &full, 1, true, 6 * 256 + 128 - kOld, 7 * 256 + 128 - kOld, 1, 6 * 256 + 128,
       7 * 256 + 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The -1 shows that the flag is written in every case, also when the result is 0.
    int cx = kOld, cy = kOld, dx = 0, dy = 0, large = -1;
    EXPECT_EQ(fpsorrel_nav_track(c.previous->data(), c.current->data(), background.data(), 0, &cx, &cy, &dx, &dy,
                                 &large),
              c.result);
    EXPECT_EQ(large, c.large);
    EXPECT_EQ(cx, c.cx);
    EXPECT_EQ(cy, c.cy);
    EXPECT_EQ(dx, c.dx);
    EXPECT_EQ(dy, c.dy);
  }

  // One block column to the right moves the centroid by 256; the same frames
  // again move it no more.
  int cx = 0, cy = 0, dx = 0, dy = 0, large = 0;
  ASSERT_EQ(fpsorrel_nav_track(fifty.data(), fifty.data(), background.data(), 0, &cx, &cy, &dx, &dy, &large), 1);
  ASSERT_EQ(fpsorrel_nav_track(fifty.data(), fifty_right.data(), background.data(), 0, &cx, &cy, &dx, &dy, &large), 1);
  EXPECT_EQ(dx, 256);
  EXPECT_EQ(dy, 0);
  // The previous frame is still the unshifted one, yet the move is 0: it is measured from the
  // stored centroid, not from the previous frame.
  ASSERT_EQ(fpsorrel_nav_track(fifty.data(), fifty_right.data(), background.data(), 0, &cx, &cy, &dx, &dy, &large), 1);
  EXPECT_EQ(dx, 0);
  EXPECT_EQ(dy, 0);
}

TEST(SorrelNavigation, StartTest) {
  const Frame background(FPSORREL_FRAME_SIZE, 50);
  const Frame bare(FPSORREL_HALF_FRAME_SIZE, 50);
  int level = -1, cx = -1, cy = -1, offset = -1;
  EXPECT_EQ(fpsorrel_nav_calibrate(background.data(), bare.data(), &level, &cx, &cy, &offset), 0);
  const Frame ten = nav_frame({1, 1, 1, 10});
  EXPECT_EQ(fpsorrel_nav_calibrate(background.data(), ten.data(), &level, &cx, &cy, &offset), 0);
  // Eleven covered blocks are the fewest that start navigation; ten, just above, do not. Columns 2
  // to 12 average 7 and the only row is 14, hence the centroid below.
  const Frame eleven = nav_frame({14, 1, 2, 11});
  ASSERT_EQ(fpsorrel_nav_calibrate(background.data(), eleven.data(), &level, &cx, &cy, &offset), 1);
  EXPECT_EQ(level, 112);
  EXPECT_EQ(offset, -32);
  EXPECT_EQ(cx, 7 * 256);
  EXPECT_EQ(cy, 14 * 256);
}

TEST(SorrelNavigation, InverseTransformClearsSixElements) {
  std::vector<int> re(64 * 64), im(64 * 64);
  std::vector<int> brine_re, brine_im;
  uint32_t x = 7;
  for (int i = 0; i < 64 * 64; ++i) {
    x = x * 1103515245u + 12345u;
    re[i] = static_cast<int>((x >> 16) % 2000) - 1000;
    im[i] = static_cast<int>((x >> 8) % 2000) - 1000;
  }
  // Both transforms work in place, so each needs its own copy of the same input.
  brine_re = re;
  brine_im = im;
  fpsorrel_ifft2d(re.data(), im.data(), sensor_fft_bit_reversal);
  fpbrine_ifft2d(brine_re.data(), brine_im.data(), sensor_fft_bit_reversal);
  const std::pair<int, int> zeroed[] = {{0, 0}, {0, 1}, {0, 63}, {1, 0}, {63, 0}, {63, 63}};
  for (const auto& [r, c] : zeroed) EXPECT_EQ(re[r * 64 + c], 0) << r << "," << c;
  // Brine's inverse leaves (0, 1) and (0, 63); everything else is alike.
  EXPECT_NE(brine_re[1], 0);
  EXPECT_NE(brine_re[63], 0);
  brine_re[1] = brine_re[63] = 0;
  EXPECT_EQ(re, brine_re);
}

}  // namespace
