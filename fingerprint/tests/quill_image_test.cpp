// Quill image processing and navigation on hand-made 12-bit frames: press
// measure, background score, reciprocal difference, processed image,
// dummy-row correlation, the block tests of the navigation and the
// direction decision.
#include <gtest/gtest.h>
#include <tee/reset.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/chip/navigation.h"
#include "fingerprint/chip/quill_state.h"
#include "fingerprint/tests/sim_spi.h"
#include "fingerprint/sim/sensor_sim.h"
#include "fingerprint/synthetic/synthetic_finger.h"

namespace {

using Frame = std::vector<int>;

Frame flat(int value, int rows = FPQUILL_ROWS) { return Frame(static_cast<size_t>(rows) * 88, value); }

void fill(Frame& f, int row0, int rows, int col0, int cols, int value) {
  for (int r = row0; r < row0 + rows; ++r) {
    for (int c = col0; c < col0 + cols; ++c) f[static_cast<size_t>(r) * 88 + c] = value;
  }
}

class QuillImageTest : public ::testing::Test {
 protected:
  void SetUp() override { teeos::reset_all(); }
  void TearDown() override { teeos::reset_all(); }
};

TEST_F(QuillImageTest, ReciprocalDifference) {
  const struct {
    int f, b, v;
  } cases[] = {
      {600, 500, 4657},  // 100 x 2^21 / (168 x 268)
      {500, 600, -4657},
      {500, 500, 0},
      {767, 0, 32767},   // limited
      {0, 767, -2094421},  // no lower limit
      {768, 0, 32767},   // at K: counts as 767
      {4095, 4095, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fpquill::reciprocal_difference(c.f, c.b, 768), c.v) << c.f << " " << c.b;
  }
}

TEST_F(QuillImageTest, PressAndBackgroundScore) {
  const Frame bkg = flat(400);
  struct Case {
    const char* name;
    Frame frame;
    int press;
  };
  Frame raised = flat(400);
  fill(raised, 1, 88, 0, 88, 433);  // every image sample 33 above, the dummy row not
  Frame drifted = raised;
  fill(drifted, 0, 1, 0, 88, 402);  // the dummy row 2 up raises the bar to 34
  Frame outside = flat(400);
  fill(outside, 0, 4, 0, 88, 500);  // rows 0..3 and 84..88 are not counted
  fill(outside, 84, 5, 0, 88, 500);
  fill(outside, 1, 88, 0, 4, 500);
  const Case cases[] = {
      {"equal to the background", bkg, 0},
      {"33 above everywhere", raised, 6400},
      {"the dummy row drifts", drifted, 0},
      {"only outside rows and columns 4..83", outside, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fpquill_press_detect(c.frame.data(), bkg.data(), 47), c.press);
  }

  // The score of rows 5..84, columns 4..83.
  Frame centre = flat(0);
  fill(centre, 5, 80, 4, 80, 512);
  EXPECT_EQ(fpquill_bkg_score(centre.data(), 47), 80 * 65536);
  // A sample at K counts as K - 1: no division by zero.
  Frame at_k = centre;
  at_k[5 * 88 + 4] = 768;
  Frame below_k = centre;
  below_k[5 * 88 + 4] = 767;
  EXPECT_EQ(fpquill_bkg_score(at_k.data(), 47), fpquill_bkg_score(below_k.data(), 47));
  EXPECT_EQ(fpquill_bkg_score(below_k.data(), 47), 79 * 65536 + (65536 * 79 + (1 << 24)) / 80);
  at_k[6 * 88 + 4] = 4095;
  EXPECT_GT(fpquill_bkg_score(at_k.data(), 47), fpquill_bkg_score(below_k.data(), 47));
}

TEST_F(QuillImageTest, ProcessedImageOfABareFrameIsBlank) {
  const Frame bkg = flat(400);
  std::vector<uint8_t> image(FPQUILL_IMAGE_SIZE, 0xAA);
  std::vector<short> work(FPQUILL_WORK_SIZE, 0x55);
  fpquill_process_image(bkg.data(), bkg.data(), image.data(), work.data(), 47);
  EXPECT_EQ(image, std::vector<uint8_t>(FPQUILL_IMAGE_SIZE, 0));
  EXPECT_EQ(work, std::vector<short>(FPQUILL_WORK_SIZE, 0));
}

TEST_F(QuillImageTest, ProcessedImageStretchesTheFingersRange) {
  // A finger over the whole sensor: ridges (rows of 600) and valleys (500)
  // over a background of 400.
  const Frame bkg = flat(400);
  Frame frame = flat(400);
  for (int r = 1; r < 89; ++r) fill(frame, r, 1, 0, 88, (r / 3) % 2 ? 600 : 500);
  std::vector<uint8_t> image(FPQUILL_IMAGE_SIZE, 0xAA);
  std::vector<short> work(FPQUILL_WORK_SIZE);
  fpquill_process_image(frame.data(), bkg.data(), image.data(), work.data(), 47);
  // Image row r is frame row r + 1: ridges bright, valleys dark.
  const int ridge = image[(3 - 1) * 88 + 40];
  const int valley = image[(6 - 1) * 88 + 40];
  EXPECT_GT(ridge, valley + 100);
  EXPECT_EQ(work[(3 - 1) * 88 + 40], fpquill::reciprocal_difference(600, 400, 768));

  // Without the finger on the inner blocks' neighbourhood there is no range.
  Frame edge = bkg;
  fill(edge, 1, 8, 0, 88, 600);
  fpquill_process_image(edge.data(), bkg.data(), image.data(), work.data(), 47);
  EXPECT_EQ(image, std::vector<uint8_t>(FPQUILL_IMAGE_SIZE, 0));
}

TEST_F(QuillImageTest, ColumnOffsetsAreSmoothedAway) {
  // Every other column 24 brighter: column noise of the sensor.
  const Frame bkg = flat(400);
  Frame frame = flat(400);
  for (int r = 1; r < 89; ++r) {
    for (int c = 0; c < 88; ++c) frame[r * 88 + c] = 550 + (c % 2 ? 24 : 0);
  }
  std::vector<uint8_t> image(FPQUILL_IMAGE_SIZE);
  std::vector<short> work(FPQUILL_WORK_SIZE);
  fpquill_process_image(frame.data(), bkg.data(), image.data(), work.data(), 47);
  const int even = fpquill::reciprocal_difference(550, 400, 768);
  const int odd = fpquill::reciprocal_difference(574, 400, 768);
  // Inner columns move to the smoothed profile, halfway between.
  for (int c = 10; c < 78; ++c) EXPECT_NEAR(work[40 * 88 + c], (even + odd) / 2, 3) << c;
}

TEST_F(QuillImageTest, DummyRowCorrelation) {
  std::vector<unsigned short> spread(88);
  std::vector<unsigned short> reversed(88);
  for (int i = 0; i < 88; ++i) {
    spread[i] = static_cast<unsigned short>(300 + (i * 37) % 200);
    reversed[i] = static_cast<unsigned short>(800 - spread[i]);
  }
  const std::vector<unsigned short> constant(88, 512);
  std::vector<unsigned short> small(88, 512);  // a variance too small to divide by
  small[3] = 513;
  const int same = fpquill_column_correlation(spread.data(), spread.data());
  // Quotients of whole numbers near 128: within a few percent.
  EXPECT_NEAR(same, 16384, 400);
  EXPECT_EQ(fpquill_column_correlation(constant.data(), constant.data()), -16384);
  EXPECT_EQ(fpquill_column_correlation(spread.data(), constant.data()), -16384);
  EXPECT_EQ(fpquill_column_correlation(small.data(), spread.data()), -16384);
  // A squared correlation: an inverted row correlates as well.
  EXPECT_NEAR(fpquill_column_correlation(spread.data(), reversed.data()), 16384, 820);
}

TEST_F(QuillImageTest, TextureCheckOnTheEightyEightGrid) {
  std::vector<uint8_t> scratch(FPQUILL_TEXTURE_WORK_SIZE);
  const std::vector<uint8_t> dark(FPQUILL_IMAGE_SIZE, 60);
  EXPECT_EQ(fpquill_texture_check(dark.data(), scratch.data()), 0);
  const std::vector<uint8_t> uniform(FPQUILL_IMAGE_SIZE, 255);
  EXPECT_EQ(fpquill_texture_check(uniform.data(), scratch.data()), 102);
  std::vector<uint8_t> other(FPQUILL_IMAGE_SIZE, 255);
  EXPECT_EQ(fpquill_image_difference(dark.data(), other.data()), 195);
  // Only rows and columns 4..83 count.
  std::vector<uint8_t> border(dark);
  for (int c = 0; c < 88; ++c) border[3 * 88 + c] = border[84 * 88 + c] = 255;
  EXPECT_EQ(fpquill_image_difference(dark.data(), border.data()), 0);
}

// -------------------------------------------------------------- navigation

// A start frame (45 rows: row 0, then sensor rows 2, 4, ..., 88) with the
// listed blocks (k, m) raised by 100 over the background.
Frame start_frame(const Frame& bkg, const std::vector<std::pair<int, int>>& blocks) {
  Frame h(45 * 88);
  for (int c = 0; c < 88; ++c) h[c] = bkg[c];
  for (int i = 1; i < 45; ++i) {
    for (int c = 0; c < 88; ++c) h[i * 88 + c] = bkg[2 * i * 88 + c];
  }
  for (const auto& [k, m] : blocks) {
    for (int i = 4 * k - 3; i <= 4 * k; ++i) {
      for (int c = 8 * (m - 1); c < 8 * m; ++c) h[i * 88 + c] += 100;
    }
  }
  return h;
}

// A 44-row half (half row h on sensor row 2h + 2) with `n` finger blocks.
Frame half_frame(const Frame& bkg, int n) {
  Frame h(44 * 88);
  for (int i = 0; i < 44; ++i) {
    for (int c = 0; c < 88; ++c) h[i * 88 + c] = bkg[(2 * i + 2) * 88 + c];
  }
  for (int b = 0; b < n; ++b) {
    const int k = b / 11 + 1;
    const int m = b % 11 + 1;
    for (int i = 4 * (k - 1); i < 4 * k; ++i) {
      for (int c = 8 * (m - 1); c < 8 * m; ++c) h[i * 88 + c] += 100;
    }
  }
  return h;
}

std::vector<std::pair<int, int>> first_blocks(int n) {
  std::vector<std::pair<int, int>> v;
  for (int b = 0; b < n; ++b) v.emplace_back(b / 11 + 1, b % 11 + 1);
  return v;
}

TEST_F(QuillImageTest, NavigationStart) {
  Frame bkg = flat(400);
  for (int i = 0; i < FPQUILL_FRAME_SAMPLES; ++i) bkg[i] += (i * 7) % 11;  // a pattern the blocks see through
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> blocks;
    int result;
    int cx, cy;
  };
  const Case cases[] = {
      {"no finger", {}, 0, 0, 0},
      {"exactly 8 blocks", first_blocks(8), 0, 0, 0},
      {"9 blocks", first_blocks(9), 1, 5 * 256, 256},
      {"9 blocks lower right", {{11, 11}, {11, 10}, {11, 9}, {10, 11}, {10, 10}, {10, 9}, {9, 11}, {9, 10}, {9, 9}},
       1, 10 * 256, 10 * 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame h = start_frame(bkg, c.blocks);
    int cx = -1, cy = -1, blocks = -1, threshold = -1;
    EXPECT_EQ(fpquill_nav_calibrate(bkg.data(), h.data(), &cx, &cy, &blocks, &threshold), c.result);
    EXPECT_EQ(blocks, c.result ? static_cast<int>(c.blocks.size()) : 0);
    if (!c.result) continue;
    EXPECT_EQ(cx, c.cx);
    EXPECT_EQ(cy, c.cy);
    EXPECT_EQ(threshold, 32);
  }

  // 24 of a block's 32 samples above the bar are not enough, 25 are; and
  // the dummy row's drift raises the bar.
  Frame h = start_frame(bkg, first_blocks(9));
  for (int x = 0; x < 8; ++x) h[1 * 88 + x] = bkg[2 * 88 + x];  // block (1, 1): 24 raised
  int cx = 0, cy = 0, blocks = 0, threshold = 0;
  EXPECT_EQ(fpquill_nav_calibrate(bkg.data(), h.data(), &cx, &cy, &blocks, &threshold), 0);
  h[1 * 88] += 100;  // 25
  EXPECT_EQ(fpquill_nav_calibrate(bkg.data(), h.data(), &cx, &cy, &blocks, &threshold), 1);
  for (int c = 0; c < 88; ++c) h[c] += 80;  // the bar rises to 112, above the finger's 100
  EXPECT_EQ(fpquill_nav_calibrate(bkg.data(), h.data(), &cx, &cy, &blocks, &threshold), 0);
}

TEST_F(QuillImageTest, NavigationTrack) {
  const Frame bkg = flat(400);
  struct Case {
    int first, second;  // finger blocks of the halves
    int result;
    int frames;  // added
    int full;
    bool moved;  // dx and dy taken
  };
  const Case cases[] = {
      {8, 20, 0, 0, 0, false},  {9, 0, 0, 1, 0, false},   {9, 9, 1, 2, 0, false},
      {34, 33, 1, 2, 0, false}, {34, 34, 1, 2, 0, true},  {73, 72, 1, 2, 0, true},
      {73, 73, 1, 2, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "/" + std::to_string(c.second));
    const Frame f = half_frame(bkg, c.first);
    const Frame s = half_frame(bkg, c.second);
    int cx = 100, cy = 200, dx = -9, dy = -9, full = -9, frames = 5;
    EXPECT_EQ(fpquill_nav_track(f.data(), s.data(), bkg.data(), 32, &cx, &cy, &dx, &dy, &full, &frames), c.result);
    EXPECT_EQ(frames, 5 + c.frames);
    EXPECT_EQ(full, c.full);
    if (!c.result) {
      EXPECT_EQ(dx, 0);
      EXPECT_EQ(cx, 100);
      continue;
    }
    int sum_m = 0, sum_k = 0;
    for (int b = 0; b < c.second; ++b) {
      sum_k += b / 11 + 1;
      sum_m += b % 11 + 1;
    }
    EXPECT_EQ(cx, sum_m * 256 / c.second);
    EXPECT_EQ(cy, sum_k * 256 / c.second);
    EXPECT_EQ(dx, c.moved ? cx - 100 : 0);
    EXPECT_EQ(dy, c.moved ? cy - 200 : 0);
  }
}

TEST_F(QuillImageTest, NavigationWindowsAndCorrelation) {
  // Windows: every second sample of the halves against every second
  // background row, less their means.
  Frame bkg = flat(400);
  Frame first = flat(400, 44);
  first[0] = 600;
  Frame second = flat(500, 44);
  std::vector<int> p(64 * 64, 0), q(64 * 64, 0);
  fpquill_nav_prepare(first.data(), second.data(), bkg.data(), p.data(), q.data(), 47);
  const int v = fpquill::reciprocal_difference(600, 400, 768);
  EXPECT_EQ(p[0], v - (v >> 10));
  EXPECT_EQ(p[1], -(v >> 10));
  EXPECT_EQ(p[32], 0);  // outside the window
  EXPECT_EQ(q[5 * 64 + 7], 0);  // uniform: its own mean

  // A textured window shifted by (3, -2) peaks at (-3, 2) mod 64.
  std::vector<int> a_re(64 * 64, 0), a_im(64 * 64, 0), b_re(64 * 64, 0), b_im(64 * 64, 0);
  auto texture = [](int r, int c) { return ((r * 13 + c * 7) % 17) * 40 + ((r * c) % 5) * 30; };
  for (int r = 0; r < 32; ++r) {
    for (int c = 0; c < 32; ++c) {
      a_re[(r + 16) * 64 + c + 16] = texture(r, c);
      b_re[(r + 16 + 3) * 64 + c + 16 - 2] = texture(r, c);
    }
  }
  fpquill_nav_correlate(a_re.data(), a_im.data(), b_re.data(), b_im.data());
  const int peak = static_cast<int>(std::max_element(a_re.begin(), a_re.end()) - a_re.begin());
  EXPECT_EQ(peak / 64, 61);
  EXPECT_EQ(peak % 64, 2);
  // The no-motion peak and its neighbours are cleared.
  for (int i : {0, 1, 63, 64, 4032, 4095}) EXPECT_EQ(a_re[i], 0) << i;
}

TEST_F(QuillImageTest, Direction) {
  struct Case {
    int row_motion, row_shift, col_motion, col_shift, frames;
    int direction;
  };
  const Case cases[] = {
      {0, 3, 0, 1, 2, 2},       {0, -3, 0, 1, 2, 8},     {0, 1, 0, -2, 2, 4},    {0, 1, 0, 2, 2, 1},
      {-400, 1, 0, 0, 4, 2},    {400, 1, 0, 0, 3, 0},    {0, 0, 600, 0, 4, 4},   {0, 0, 600, 0, 3, 0},
      {0, 0, -600, 0, 4, 1},    {700, 0, 550, 0, 4, 8},  {600, 0, 550, 0, 4, 4}, {-600, 0, 100, 0, 4, 2},
      {0, 1, 400, 1, 4, 4},     {-400, 1, 300, 1, 4, 2}, {0, 1, 0, 1, 4, 0},     {0, 0, 0, 0, 9, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fpquill_nav_direction(c.row_motion, c.row_shift, c.col_motion, c.col_shift, c.frames), c.direction)
        << c.row_motion << " " << c.row_shift << " " << c.col_motion << " " << c.col_shift << " " << c.frames;
  }
}

}  // namespace

// ----------------------------------------------------- synthetic fingers

namespace {

// Touches of synthetic fingers on the simulated sensor, calibrated as the
// simulator documents it, captured against a finger-free background.
class QuillSensor {
 public:
  QuillSensor() : sim_(fpsim::Model::quill) {
    sim_spi::write_reg(sim_, 40, 47);
    sim_spi::write_reg(sim_, 20, fpsim::kQuillRefDrvSel);
    sim_spi::write_reg(sim_, 80, 0);
    background_ = next_frame();
  }
  const Frame& background() const { return background_; }
  Frame frame(uint64_t finger, uint64_t impression) {
    const fpsynth::Grid& grid = fpsim::synthetic_grid(fpsim::Model::quill);
    fpsynth::ImpressionParams touch = fpsynth::draw_impression(fpsynth::impression_seed(finger, impression), grid);
    touch.full_contact = true;
    const fpsynth::Master master =
        fpsynth::cached_master(finger, fpsynth::class_of_finger(finger), fpsynth::default_cache_dir());
    sim_.place_impression(fpsynth::render_impression(master, touch, grid));
    return next_frame();
  }
  Frame bare_frame() {
    sim_.lift_finger();
    return next_frame();
  }

 private:
  Frame next_frame() { return sim_spi::quill_frame_at(sim_, slot_++); }

  fpsim::SensorSim sim_;
  uint32_t slot_ = 0;
  Frame background_;
};

}  // namespace

TEST_F(QuillImageTest, FullContactFingersPassTheTextureCheck) {
  QuillSensor sensor;
  std::vector<uint8_t> image(FPQUILL_IMAGE_SIZE);
  std::vector<short> work(FPQUILL_WORK_SIZE);
  std::vector<uint8_t> scratch(FPQUILL_TEXTURE_WORK_SIZE);
  int passed = 0;
  std::string failures;
  for (uint64_t finger = 1; finger <= 10; ++finger) {
    for (uint64_t impression = 0; impression < 10; ++impression) {
      const Frame frame = sensor.frame(finger, impression);
      // Pressed well over a quarter of the sensor, every sample in range.
      EXPECT_GT(fpquill_press_detect(frame.data(), sensor.background().data(), 47), 6400 / 4);
      EXPECT_LE(*std::max_element(frame.begin(), frame.end()), 767);
      fpquill_process_image(frame.data(), sensor.background().data(), image.data(), work.data(), 47);
      const int t = fpquill_texture_check(image.data(), scratch.data());
      if (t >= 30 && t <= 100) {
        ++passed;
      } else {
        failures += " " + std::to_string(finger) + "/" + std::to_string(impression) + "=" + std::to_string(t);
      }
    }
  }
  EXPECT_GE(passed, 95) << "failed:" << failures;

  const Frame bare = sensor.bare_frame();
  EXPECT_EQ(fpquill_press_detect(bare.data(), sensor.background().data(), 47), 0);
  fpquill_process_image(bare.data(), sensor.background().data(), image.data(), work.data(), 47);
  EXPECT_EQ(image, std::vector<uint8_t>(FPQUILL_IMAGE_SIZE, 0));
  EXPECT_EQ(fpquill_texture_check(image.data(), scratch.data()), 0);
  // A bare frame scores as flat as the background; a finger scores higher.
  const int bare_score = fpquill_bkg_score(bare.data(), 47);
  const Frame touch = sensor.frame(3, 1);
  EXPECT_LT(bare_score, fpquill_bkg_score(touch.data(), 47));
}
