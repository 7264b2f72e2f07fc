// Brine navigation: the start test, the finger-block tracker, the window
// preparation, the transforms and the phase correlation, the direction
// decision; and swipes of synthetic fingers over the simulated sensor, read
// as the driver reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/chip/navigation.h"
#include "fingerprint/tests/sim_fixture.h"

namespace {

using Frame = std::vector<uint8_t>;
using Blocks = std::set<std::pair<int, int>>;  // (block row d, block column j), 1..8

constexpr int kStride = FPBRINE_STRIDE;

Frame background_of(int value, int dummy) {
  Frame f(FPBRINE_FRAME_SIZE, static_cast<uint8_t>(value));
  for (int r = 0; r < FPBRINE_ROWS; ++r) f[r * kStride] = static_cast<uint8_t>(dummy);
  return f;
}

// A navigation frame: background rows 0, 2, ..., 62, with the pixels of the
// given blocks raised by `rise` (the first `raised` pixels of each block in
// raster order), and the dummy column moved by `drift`.
Frame nav_frame(const Frame& background, const Blocks& blocks, int rise, int raised = 32, int drift = 0) {
  Frame f(FPBRINE_NAV_FRAME_SIZE);
  for (int i = 0; i < 32; ++i) {
    std::copy_n(background.begin() + 2 * i * kStride, kStride, f.begin() + i * kStride);
    f[i * kStride] = static_cast<uint8_t>(f[i * kStride] + drift);
  }
  for (auto [d, j] : blocks) {
    int n = 0;
    for (int i = 4 * (d - 1); i < 4 * d; ++i) {
      for (int x = 0; x < 8; ++x, ++n) {
        if (n < raised) f[i * kStride + 1 + 8 * (j - 1) + x] = static_cast<uint8_t>(f[i * kStride + 1 + 8 * (j - 1) + x] + rise);
      }
    }
  }
  return f;
}

// The first n blocks in raster order.
Blocks first_blocks(int n) {
  Blocks b;
  for (int k = 0; k < n; ++k) b.insert({k / 8 + 1, k % 8 + 1});
  return b;
}

Blocks columns(int from, int to) {
  Blocks b;
  for (int d = 1; d <= 8; ++d) {
    for (int j = from; j <= to; ++j) b.insert({d, j});
  }
  return b;
}

// ------------------------------------------------------------- start test

TEST(BrineNavigation, StartTest) {
  const Frame background = background_of(60, 100);
  Frame bright = nav_frame(background, first_blocks(11), 40);
  for (int i = 0; i < 4; ++i) {
    for (int x = 0; x < 8; ++x) bright[i * kStride + 1 + x] = 236;  // block (1, 1): 32 x 236 = 7552
  }
  Frame just_not_bright = bright;
  for (int i = 0; i < 4; ++i) {
    for (int x = 0; x < 8; ++x) just_not_bright[i * kStride + 1 + x] = 235;  // 7520
  }
  struct Case {
    const char* name;
    Frame frame;
    int result;
    int level;
    int offset;
    int cx;
    int cy;
  };
  // 11 blocks: row 1 and blocks 1 to 3 of row 2; columns sum to 42, rows to 14.
  const int cx11 = 42 * 256 / 11, cy11 = 14 * 256 / 11;
  const Case cases[] = {
      {"equal to the background", nav_frame(background, {}, 0), 0, -1, -1, -1, -1},
      {"10 covered blocks", nav_frame(background, first_blocks(10), 40), 0, -1, -1, -1, -1},
      {"11 covered blocks", nav_frame(background, first_blocks(11), 40), 1, 112, -32, cx11, cy11},
      {"11 with one block above 7520", bright, 1, 96, -64, cx11, cy11},
      {"11 with one block at 7520", just_not_bright, 1, 112, -32, cx11, cy11},
      {"11 blocks with 24 of 32 pixels raised", nav_frame(background, first_blocks(11), 40, 24), 0, -1, -1, -1, -1},
      {"11 blocks with 25 of 32 pixels raised", nav_frame(background, first_blocks(11), 40, 25), 1, 112, -32, cx11, cy11},
      {"rise 16 does not exceed the bar", nav_frame(background, first_blocks(64), 16), 0, -1, -1, -1, -1},
      {"the dummy drift raises the bar", nav_frame(background, first_blocks(64), 40, 32, 30), 0, -1, -1, -1, -1},
      {"and moves the offset", nav_frame(background, first_blocks(64), 60, 32, 30), 1, 112, -2, 4 * 256 + 128,
       4 * 256 + 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int level = -1, cx = -1, cy = -1, offset = -1;
    EXPECT_EQ(fpbrine_nav_calibrate(background.data(), c.frame.data(), &level, &cx, &cy, &offset), c.result);
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(cx, c.cx);
    EXPECT_EQ(cy, c.cy);
  }
}

// ---------------------------------------------------------------- tracker

// The centroid of a set of blocks, in 1/256 block units.
std::pair<int, int> centroid(const Blocks& blocks) {
  int rows = 0, cols = 0;
  for (auto [d, j] : blocks) {
    rows += d;
    cols += j;
  }
  const int n = static_cast<int>(blocks.size());
  return {cols * 256 / n, rows * 256 / n};
}

TEST(BrineNavigation, Tracker) {
  const Frame background = background_of(60, 100);
  constexpr int kUnset = -99999;
  constexpr int kStartX = 640, kStartY = 1152;  // the centroid of columns 1..4
  struct Case {
    const char* name;
    Blocks previous;
    Blocks current;
    int result;
    int large;
  };
  const Case cases[] = {
      {"previous with 8 blocks", first_blocks(8), first_blocks(64), 0, 0},
      {"current with 8 blocks", first_blocks(9), first_blocks(8), 0, 0},
      {"9 and 9", first_blocks(9), first_blocks(9), 1, 0},
      {"50 and 64", first_blocks(50), first_blocks(64), 1, 0},
      {"64 and 50", first_blocks(64), first_blocks(50), 1, 0},
      {"51 and 51", first_blocks(51), first_blocks(51), 1, 1},
      {"one block column to the right", columns(1, 4), columns(2, 5), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame previous = nav_frame(background, c.previous, 40);
    const Frame current = nav_frame(background, c.current, 40);
    int cx = kStartX, cy = kStartY, dx = kUnset, dy = kUnset, large = -1;
    // Offset 0 tracks at the background's level: the bar is 16.
    EXPECT_EQ(fpbrine_nav_track(previous.data(), current.data(), background.data(), 0, &cx, &cy, &dx, &dy, &large),
              c.result);
    EXPECT_EQ(large, c.large);
    if (c.result == 0) {
      // Nothing moves: the stored centroid stays, the outputs are not written.
      EXPECT_EQ(cx, kStartX);
      EXPECT_EQ(cy, kStartY);
      EXPECT_EQ(dx, kUnset);
      EXPECT_EQ(dy, kUnset);
    } else {
      const auto [x, y] = centroid(c.current);
      EXPECT_EQ(cx, x);
      EXPECT_EQ(cy, y);
      EXPECT_EQ(dx, x - kStartX);
      EXPECT_EQ(dy, y - kStartY);
    }
  }
  {
    // One block column to the right moves the centroid by one block.
    const Frame previous = nav_frame(background, columns(1, 4), 40);
    const Frame current = nav_frame(background, columns(2, 5), 40);
    int cx = kStartX, cy = kStartY, dx = 0, dy = 0, large = 0;
    fpbrine_nav_track(previous.data(), current.data(), background.data(), 0, &cx, &cy, &dx, &dy, &large);
    EXPECT_EQ(dx, 256);
    EXPECT_EQ(dy, 0);
  }

  // The same frames once more: the centroid has not moved.
  const Frame previous = nav_frame(background, columns(1, 4), 40);
  const Frame current = nav_frame(background, columns(2, 5), 40);
  int cx = kStartX, cy = kStartY, dx = 0, dy = 0, large = 0;
  ASSERT_EQ(fpbrine_nav_track(previous.data(), current.data(), background.data(), 0, &cx, &cy, &dx, &dy, &large), 1);
  ASSERT_EQ(fpbrine_nav_track(previous.data(), current.data(), background.data(), 0, &cx, &cy, &dx, &dy, &large), 1);
  EXPECT_EQ(dx, 0);
  EXPECT_EQ(dy, 0);
}

TEST(BrineNavigation, Direction) {
  struct Case {
    int y, fy, x, fx, frames;
    int expected;
  };
  const Case cases[] = {
      {0, 5, 0, 4, 2, 2},        // correlation, rows
      {0, -5, 0, 0, 2, 8},
      {0, 4, 0, 5, 2, 1},        // correlation, columns
      {0, 0, 0, -5, 2, 4},
      {0, 3, 0, 3, 2, 0},        // neither dominates nor exceeds 3
      {-600, 0, 100, 0, 4, 2},   // centroid motion without correlation
      {600, 0, 100, 0, 4, 8},
      {100, 0, -600, 0, 4, 1},
      {100, 0, 600, 0, 4, 4},
      {500, 0, 100, 0, 4, 0},    // not beyond 512
      {-600, 0, 100, 0, 3, 0},   // too few frames
      {400, 2, 0, 1, 4, 8},      // a weak correlation lets the centroid decide at 320
      {0, 1, 400, 2, 4, 4},
      {400, 1, 0, 1, 4, 8},      // even shifts: the centroid decides
      {200, 1, 0, 1, 4, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fpbrine_nav_direction(c.y, c.fy, c.x, c.fx, c.frames), c.expected)
        << c.y << " " << c.fy << " " << c.x << " " << c.fx << " " << c.frames;
  }
}

// ------------------------------------------------------ preparation, tables

TEST(BrineNavigation, NavigationTable) {
  struct Case {
    int index;
    int value;
  };
  const Case cases[] = {{0, 8192}, {255, 16320}, {256, 16384}, {430, 51150}, {431, 0}, {600, 0}};
  for (const Case& c : cases) EXPECT_EQ(fpchip::nav_reciprocal(c.index), c.value) << c.index;
  // Each entry lies within 1 of 2^22 / (512 - i).
  for (int i = 0; i <= 430; ++i) EXPECT_NEAR(fpchip::nav_reciprocal(i), 4194304.0 / (512 - i), 1.0) << i;
}

TEST(BrineNavigation, Preparation) {
  Frame background(FPBRINE_FRAME_SIZE);
  for (size_t i = 0; i < background.size(); ++i) background[i] = static_cast<uint8_t>(60 + i % 37);
  const Frame same = nav_frame(background, {}, 0);
  Frame darker = same;  // the frame at a level 16 lower
  for (int i = 0; i < 32; ++i) {
    for (int x = 1; x < kStride; ++x) darker[i * kStride + x] = static_cast<uint8_t>(darker[i * kStride + x] - 32);
  }
  Frame finger = same;  // rows 8..15 raised
  for (int i = 8; i < 16; ++i) {
    for (int x = 1; x < kStride; ++x) finger[i * kStride + x] = static_cast<uint8_t>(finger[i * kStride + x] + 50);
  }
  Frame glare = same;  // bright enough that offset -200 looks past the table's end
  for (int i = 0; i < 32; ++i) {
    for (int x = 1; x < kStride; ++x) glare[i * kStride + x] = 250;
  }
  struct Case {
    const char* name;
    const Frame* frame;
    int offset;
    bool flat;
  };
  const Case cases[] = {
      {"equal to the background", &same, 0, true},
      {"darker by the offset", &darker, -32, true},
      {"darker, without the offset", &darker, 0, true},  // negative differences count as 0
      {"finger rows", &finger, 0, false},
      {"offset -200 beyond the table's end reads its zero entry", &glare, -200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> a(64 * 64, 7), b(64 * 64, 7);
    fpbrine_nav_prepare(same.data() + 1, c.frame->data() + 1, background.data() + 1, &a[16 * 64 + 16],
                        &b[16 * 64 + 16], c.offset);
    int a_sum = 0, b_sum = 0;
    bool b_flat = true;
    for (int r = 0; r < 64; ++r) {
      for (int col = 0; col < 64; ++col) {
        const bool inside = r >= 16 && r < 48 && col >= 16 && col < 48;
        if (!inside) {
          ASSERT_EQ(a[r * 64 + col], 7);  // the caller's part stays as it was
          ASSERT_EQ(b[r * 64 + col], 7);
          continue;
        }
        a_sum += a[r * 64 + col];
        b_sum += b[r * 64 + col];
        b_flat = b_flat && b[r * 64 + col] == b[16 * 64 + 16];
      }
    }
    EXPECT_EQ(b_flat, c.flat);
    // Each window less its own mean.
    EXPECT_LE(std::abs(a_sum), 1023);
    EXPECT_LE(std::abs(b_sum), 1023);
  }
  // The finger rows 8..15 fill window rows 8..15, every second pixel.
  std::vector<int> a(64 * 64), b(64 * 64);
  fpbrine_nav_prepare(same.data() + 1, finger.data() + 1, background.data() + 1, &a[16 * 64 + 16], &b[16 * 64 + 16], 0);
  EXPECT_GT(b[(16 + 8) * 64 + 16], 0);
  EXPECT_GT(b[(16 + 15) * 64 + 47], 0);
  EXPECT_LT(b[(16 + 7) * 64 + 16], 0);
  EXPECT_LT(b[(16 + 16) * 64 + 16], 0);
}

// --------------------------------------------------------------- transforms

std::vector<int> noise(uint32_t seed, int n, int amplitude) {
  std::vector<int> v(n);
  for (int& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<int>((seed >> 16) % (2 * amplitude + 1)) - amplitude;
  }
  return v;
}

// The 32 x 32 window at rows and columns 16..47 of a 64 x 64 array, cut from
// a larger texture with its content moved by (sy, sx).
std::vector<int> window(const std::vector<int>& texture, int size, int sy, int sx) {
  std::vector<int> out(64 * 64, 0);
  for (int r = 0; r < 32; ++r) {
    for (int c = 0; c < 32; ++c) out[(16 + r) * 64 + 16 + c] = texture[(16 + r - sy) * size + 16 + c - sx];
  }
  return out;
}

int peak_index(const std::vector<int>& surface) {
  return static_cast<int>(std::max_element(surface.begin(), surface.end()) - surface.begin());
}

TEST(BrineTransforms, ImpulseGivesAFlatSpectrum) {
  std::vector<int> re(64 * 64, 0), im(64 * 64, 0);
  re[0] = 1000;
  fpbrine_fft2d(re.data(), im.data(), sensor_fft_bit_reversal);
  for (int i = 0; i < 64 * 64; ++i) {
    ASSERT_EQ(re[i], 1000) << i;
    ASSERT_EQ(im[i], 0) << i;
  }
}

TEST(BrineTransforms, TwiddlesAndBitReversal) {
  struct Case {
    int stage, k, wr, wi;
  };
  const Case cases[] = {{1, 0, 256, 0}, {2, 1, 0, -256}, {3, 1, 181, -182}, {3, 3, -182, -182}, {6, 31, -255, -26}};
  for (const Case& c : cases) {
    int wr = 0, wi = 0;
    fpchip::fft_twiddle(c.stage, c.k, &wr, &wi);
    EXPECT_EQ(wr, c.wr) << c.stage << " " << c.k;
    EXPECT_EQ(wi, c.wi) << c.stage << " " << c.k;
  }
  const int first[6] = {0, 32, 16, 48, 8, 40};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(sensor_fft_bit_reversal[i], first[i]);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(sensor_fft_bit_reversal[sensor_fft_bit_reversal[i]], i);
}

TEST(BrineTransforms, CorrelationWithItselfPeaksAtTheOriginWhichIsCleared) {
  const std::vector<int> texture = noise(7, 96 * 96, 400);
  const std::vector<int> frame = window(texture, 96, 0, 0);

  // Without clearing, the surface peaks at (0, 0).
  std::vector<int> a = frame, ai(64 * 64, 0), b = frame, bi(64 * 64, 0);
  fpchip::phase_correlate(a.data(), ai.data(), b.data(), bi.data(), nullptr, 0);
  EXPECT_EQ(peak_index(a), 0);
  EXPECT_GT(a[0], 30000);

  // Brine's inverse clears it, with three of its neighbours.
  a = frame;
  b = frame;
  std::fill(ai.begin(), ai.end(), 0);
  std::fill(bi.begin(), bi.end(), 0);
  fpbrine_nav_correlate(a.data(), ai.data(), b.data(), bi.data());
  for (int i : {0, 64, 63 * 64, 63 * 64 + 63}) EXPECT_EQ(a[i], 0) << i;
  EXPECT_LT(*std::max_element(a.begin(), a.end()), 3000);
}

TEST(BrineTransforms, ShiftPeaksAtItsNegative) {
  const std::vector<int> texture = noise(11, 96 * 96, 400);
  const std::pair<int, int> shifts[] = {{2, 0}, {0, 3}, {-4, 1}, {5, -6}, {-3, -3}, {0, -2}, {-2, 0}};
  for (auto [sy, sx] : shifts) {
    SCOPED_TRACE("shift " + std::to_string(sy) + ", " + std::to_string(sx));
    std::vector<int> a = window(texture, 96, 0, 0), ai(64 * 64, 0);
    std::vector<int> b = window(texture, 96, sy, sx), bi(64 * 64, 0);
    fpbrine_nav_correlate(a.data(), ai.data(), b.data(), bi.data());
    const int peak = peak_index(a);
    EXPECT_EQ(peak / 64, (64 - sy) % 64);
    EXPECT_EQ(peak % 64, (64 - sx) % 64);
    EXPECT_GT(a[peak], 9000);
  }
}

// ------------------------------------------------------------------ swipes

class BrineSwipe : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    ASSERT_EQ(init_sensor_buffer(), 0);
    sensor_set_register(28, fpsim::kDocumentedRefctrl);
    sensor_set_register(32, fpsim::kDocumentedRefdmy);
    sensor_set_register(36, 128);
    background_.resize(FPBRINE_FRAME_SIZE);
    ASSERT_EQ(fpbrine_read_image(background_.data(), FPBRINE_FRAME_SIZE, 1), 0);
    master_ = std::make_shared<fpsynth::Master>(
        fpsynth::cached_master(3, fpsynth::class_of_finger(3), fpsynth::default_cache_dir()));
  }

  // Touch 0 of finger 3, all over the sensor or on a disc of the given radius
  // around its middle.
  fpsynth::ImpressionParams touch(double radius) const {
    fpsynth::ImpressionParams p =
        fpsynth::draw_impression(fpsynth::impression_seed(3, 0), *fpsynth::grid_for_model("brine"));
    p.full_contact = radius <= 0;
    p.contact_x = p.contact_y = 0;
    p.contact_a = p.contact_b = radius;
    return p;
  }

  struct Step {
    int on;
    int dx, dy, large;
    int peak_row, peak_col, peak_value;  // -1 without correlation
  };

  // The driver's reading of a gesture: a frame with n = 2 for the start test
  // (its two halves the first pair), the tracking level, then one frame per
  // step until the tracker lets go, and the capture level again.
  std::vector<Step> follow(int max_steps) {
    std::vector<Step> steps;
    Frame raw(FPBRINE_FRAME_SIZE);
    EXPECT_EQ(fpbrine_read_image(raw.data(), FPBRINE_FRAME_SIZE, 2), 0);
    int level = 0, cx = 0, cy = 0, offset = 0;
    if (fpbrine_nav_calibrate(background_.data(), raw.data(), &level, &cx, &cy, &offset) != 1) return steps;
    sensor_set_register(36, static_cast<uint8_t>(level));
    Frame previous(raw.begin() + FPBRINE_NAV_FRAME_SIZE, raw.end());
    Frame current(FPBRINE_NAV_FRAME_SIZE);
    for (int k = 0; k < max_steps; ++k) {
      EXPECT_EQ(fpbrine_read_image(raw.data(), FPBRINE_FRAME_SIZE, 2), 0);
      std::copy_n(raw.begin(), FPBRINE_NAV_FRAME_SIZE, current.begin());
      Step s{0, 0, 0, 0, -1, -1, -1};
      s.on = fpbrine_nav_track(previous.data(), current.data(), background_.data(), offset, &cx, &cy, &s.dx, &s.dy,
                               &s.large);
      if (s.on && s.large) {
        std::vector<int> a(64 * 64, 0), ai(64 * 64, 0), b(64 * 64, 0), bi(64 * 64, 0);
        fpbrine_nav_prepare(previous.data() + 1, current.data() + 1, background_.data() + 1, &a[16 * 64 + 16],
                            &b[16 * 64 + 16], offset);
        fpbrine_nav_correlate(a.data(), ai.data(), b.data(), bi.data());
        const int peak = peak_index(a);
        s.peak_row = peak / 64;
        s.peak_col = peak % 64;
        s.peak_value = a[peak];
      }
      steps.push_back(s);
      previous = current;
      if (!s.on) break;
    }
    sensor_set_register(36, 128);  // the capture level back, as the driver does
    return steps;
  }

  Frame background_;
  std::shared_ptr<const fpsynth::Master> master_;
};

struct Direction {
  const char* name;
  int sx, sy;  // sign of the swipe along columns and rows
};
const Direction kDirections[] = {{"right", 1, 0}, {"left", -1, 0}, {"down", 0, 1}, {"up", 0, -1}};

// The correlation of successive frames carries a swipe of 3 samples per
// frame (1.5 window samples) at -1.5 on its axis, and the driver would take
// every peak (above 9000 - 400 x 2).
TEST_F(BrineSwipe, CorrelationPeakFollowsTheSwipe) {
  constexpr int kReads = 8;
  for (const Direction& d : kDirections) {
    SCOPED_TRACE(d.name);
    sim_.start_swipe(master_, touch(0), 3.0 * d.sx, 3.0 * d.sy, kReads);
    const std::vector<Step> steps = follow(20);
    ASSERT_EQ(steps.size(), static_cast<size_t>(kReads)) << "the finger lifts after the last read";
    EXPECT_EQ(steps.back().on, 0);
    // The first pair is the start frame's second half against the next
    // frame: half a step apart, too close to the cleared origin to count.
    for (size_t k = 1; k + 1 < steps.size(); ++k) {
      SCOPED_TRACE("step " + std::to_string(k));
      const Step& s = steps[k];
      ASSERT_EQ(s.on, 1);
      ASSERT_EQ(s.large, 1);
      const int along = d.sx ? s.peak_col : s.peak_row;
      const int across = d.sx ? s.peak_row : s.peak_col;
      const int sign = d.sx ? d.sx : d.sy;
      EXPECT_EQ(across, 0);
      if (sign > 0) {
        EXPECT_TRUE(along == 62 || along == 63) << along;
      } else {
        EXPECT_TRUE(along == 1 || along == 2) << along;
      }
      EXPECT_GT(s.peak_value, 8200);
    }
  }
}

// A touch that does not cover the whole sensor: the centroid of the covered
// blocks moves with the swipe.
TEST_F(BrineSwipe, TrackerFollowsTheSwipe) {
  constexpr int kReads = 8;
  for (const Direction& d : kDirections) {
    SCOPED_TRACE(d.name);
    sim_.start_swipe(master_, touch(36), 3.0 * d.sx, 3.0 * d.sy, kReads);
    const std::vector<Step> steps = follow(20);
    ASSERT_EQ(steps.size(), static_cast<size_t>(kReads));
    EXPECT_EQ(steps.back().on, 0);
    int along_sum = 0, across_sum = 0;
    const int sign = d.sx ? d.sx : d.sy;
    for (size_t k = 0; k + 1 < steps.size(); ++k) {
      const Step& s = steps[k];
      ASSERT_EQ(s.on, 1) << k;
      const int along = d.sx ? s.dx : s.dy;
      EXPECT_GE(along * sign, 0) << "step " << k;  // never against the swipe
      along_sum += along;
      across_sum += d.sx ? s.dy : s.dx;
    }
    EXPECT_GE(along_sum * sign, 256);  // more than a block
    EXPECT_GT(std::abs(along_sum), 3 * std::abs(across_sum));
  }
}

TEST_F(BrineSwipe, RestingFingerGivesNoShift) {
  for (double radius : {0.0, 36.0}) {
    SCOPED_TRACE("radius " + std::to_string(radius));
    sim_.start_swipe(master_, touch(radius), 0.0, 0.0, 6);
    const std::vector<Step> steps = follow(20);
    ASSERT_EQ(steps.size(), 6u);
    for (size_t k = 0; k + 1 < steps.size(); ++k) {
      EXPECT_EQ(steps[k].dx, 0) << k;
      EXPECT_EQ(steps[k].dy, 0) << k;
      // Whatever peak remains is far below what the driver would take at
      // any distance (9000 - 400 x 15).
      if (steps[k].large) {
        EXPECT_LT(steps[k].peak_value, 3000) << k;
      }
    }
    EXPECT_EQ(steps.back().on, 0);
  }
}

TEST_F(BrineSwipe, BareSensorStartsNoGesture) {
  EXPECT_TRUE(follow(5).empty());
}

}  // namespace
