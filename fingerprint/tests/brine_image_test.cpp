// The Brine chip library's image side: press count, processed image,
// background test and score, texture check with its steps, arctangent and
// image difference; on hand-made frames and on synthetic fingers rendered by
// the simulated sensor.
#include <gtest/gtest.h>
#include <math.h>
#include <tee/heap.h>
#include <tee/reset.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/chip/frame_processing.h"
#include "fingerprint/chip/texture_check.h"
#include "fingerprint/sim/brine_pipeline.h"
#include "platform/tee/testing/tee_testing.h"

namespace {

using Frame = std::vector<uint8_t>;
using Image = std::vector<uint8_t>;

constexpr int kRows = FPBRINE_ROWS;
constexpr int kStride = FPBRINE_STRIDE;
constexpr int kCols = kStride - 1;

uint8_t& pixel(Frame& f, int r, int c) { return f[r * kStride + 1 + c]; }
uint8_t& dummy(Frame& f, int r) { return f[r * kStride]; }

// A background with a gentle texture (80..200) and a dummy column of 100.
Frame ramp_background() {
  Frame f(FPBRINE_FRAME_SIZE);
  for (int r = 0; r < kRows; ++r) {
    dummy(f, r) = 100;
    for (int c = 0; c < kCols; ++c) pixel(f, r, c) = static_cast<uint8_t>(80 + (r * 7 + c * 5) % 121);
  }
  return f;
}

// The frame with every pixel and every dummy byte moved by the given amounts.
Frame moved(const Frame& f, int pixels, int dummies) {
  Frame out = f;
  for (int r = 0; r < kRows; ++r) {
    dummy(out, r) = static_cast<uint8_t>(std::clamp(dummy(out, r) + dummies, 0, 255));
    for (int c = 0; c < kCols; ++c) pixel(out, r, c) = static_cast<uint8_t>(std::clamp(pixel(out, r, c) + pixels, 0, 255));
  }
  return out;
}

Image process(const Frame& frame, const Frame& background, int level) {
  Image out(FPBRINE_IMAGE_SIZE, 0xAA);
  fpbrine_process_image(frame.data(), background.data(), out.data(), nullptr, static_cast<uint8_t>(level));
  return out;
}

bool all_zero(const Image& image) {
  return std::all_of(image.begin(), image.end(), [](uint8_t v) { return v == 0; });
}

const fpsynth::Master& master_of(uint64_t finger) {
  static std::map<uint64_t, fpsynth::Master> masters;
  auto it = masters.find(finger);
  if (it == masters.end()) {
    it = masters
             .emplace(finger, fpsynth::cached_master(finger, fpsynth::class_of_finger(finger),
                                                     fpsynth::default_cache_dir()))
             .first;
  }
  return it->second;
}

// Touch `impression` of `finger`, with the whole sensor under skin.
fpsynth::ImpressionParams full_contact_touch(uint64_t finger, uint64_t impression) {
  fpsynth::ImpressionParams p =
      fpsynth::draw_impression(fpsynth::impression_seed(finger, impression), *fpsynth::grid_for_model("brine"));
  p.full_contact = true;
  return p;
}

class BrineImageTest : public ::testing::Test {
 protected:
  void SetUp() override { teeos::reset_all(); }
  void TearDown() override { teeos::reset_all(); }
};

// ------------------------------------------------------- press, processing

TEST_F(BrineImageTest, PressAndProcessing) {
  const Frame ramp = ramp_background();
  fpsim::BrinePipeline sensor;
  const Frame touch = sensor.frame(master_of(7), full_contact_touch(7, 3));

  enum class Expect { any, zero, textured };
  struct Case {
    const char* name;
    Frame frame;
    const Frame* background;
    int size;
    int level;
    int press_min;
    int press_max;
    Expect image;
  };
  const Case cases[] = {
      {"equal to the background", ramp, &ramp, 4160, 112, 0, 0, Expect::zero},
      {"every pixel raised by 33", moved(ramp, 33, 0), &ramp, 4160, 128, 4096, 4096, Expect::any},
      {"raised by 32 (not above the bar)", moved(ramp, 32, 0), &ramp, 4160, 128, 0, 0, Expect::any},
      {"raised by 33 with the dummy column", moved(ramp, 33, 33), &ramp, 4160, 128, 0, 0, Expect::any},
      {"full-contact finger on the simulator", touch, &sensor.background(), 4160, 128, 1065, 4096, Expect::textured},
      {"size 4159", moved(ramp, 33, 0), &ramp, 4159, 128, -1, -1, Expect::any},
      {"size 4161", moved(ramp, 33, 0), &ramp, 4161, 128, -1, -1, Expect::any},
      // The dummy column far below the background's makes every block
      // finger; the image is then blank exactly when every lookup lands on
      // the background's own entry, that is when the index is the value at
      // level 128 and the value + 56 at level 100.
      {"level 128 looks up v", moved(ramp, 0, -100), &ramp, 4160, 128, 0, 4096, Expect::zero},
      {"level 127 looks up v + 2", moved(ramp, 0, -100), &ramp, 4160, 127, 0, 4096, Expect::textured},
      {"level 100 looks up v + 56", moved(ramp, -56, -100), &ramp, 4160, 100, 0, 4096, Expect::zero},
      {"level 100, v + 54 misses", moved(ramp, -54, -100), &ramp, 4160, 100, 0, 4096, Expect::textured},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int press = fpbrine_press_detect(c.frame.data(), c.size, c.background->data(), 128);
    EXPECT_GE(press, c.press_min);
    EXPECT_LE(press, c.press_max);
    if (c.image == Expect::any) continue;
    const Image image = process(c.frame, *c.background, c.level);
    if (c.image == Expect::zero) {
      EXPECT_TRUE(all_zero(image));
    } else {
      EXPECT_GT(*std::max_element(image.begin(), image.end()), 200);
      EXPECT_FALSE(all_zero(image));
    }
  }
}

// Levels 1 to 5 push the lookup of bright pixels past the table's last
// entry: from 241 + 2 L up every value reads a zero entry, so those values
// all give the same image, and the value just below does not.
TEST_F(BrineImageTest, BrightPixelsAtLowLevelsReadZeroEntries) {
  Frame background(FPBRINE_FRAME_SIZE, 60);
  auto checkerboard = [&](int bright) {
    Frame f = background;
    for (int r = 0; r < kRows; ++r) {
      for (int c = 0; c < kCols; ++c) pixel(f, r, c) = static_cast<uint8_t>((r + c) % 2 ? bright : 150);
    }
    return f;
  };
  for (int level = 1; level <= 5; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    const int first_zero = 241 + 2 * level;
    const Image at_edge = process(checkerboard(first_zero), background, level);
    EXPECT_FALSE(all_zero(at_edge));
    EXPECT_EQ(at_edge, process(checkerboard(255), background, level));
    EXPECT_NE(at_edge, process(checkerboard(first_zero - 1), background, level));
  }
}

TEST_F(BrineImageTest, ReciprocalTable) {
  struct Case {
    int index;
    int value;
  };
  const Case cases[] = {{0, 1024}, {128, 1365}, {496, 32768}, {497, 0}, {499, 0}, {500, 0}, {-1, 1024}, {-300, 1024}};
  for (const Case& c : cases) EXPECT_EQ(fpchip::reciprocal(c.index), c.value) << c.index;
}

// ------------------------------------------------------- background test

TEST_F(BrineImageTest, BackgroundTestComparesWithThePreviousFrame) {
  tee_testing::ConsoleCapture console;
  const Frame base = ramp_background();
  auto changed = [&](int first, int count, int by) {
    Frame f = base;
    for (int i = first; i < first + count; ++i) f[i] = static_cast<uint8_t>(f[i] + by);
    return f;
  };
  // Dummy bytes count among the first 4096 bytes: 64 of them and 40 pixels
  // make 104 changed positions.
  Frame dummies = base;
  for (int r = 0; r < kRows; ++r) dummy(dummies, r) = static_cast<uint8_t>(dummy(dummies, r) + 50);
  for (int c = 0; c < 40; ++c) pixel(dummies, 10, c) = static_cast<uint8_t>(pixel(dummies, 10, c) + 50);

  struct Step {
    const char* name;
    Frame frame;
    int size;
    int is_background;
    bool kept;  // the frame becomes the previous frame
  };
  const Step steps[] = {
      {"first frame after start, against zeros", base, 4160, 0, true},
      {"the same frame again", base, 4160, 1, true},
      {"100 bytes changed by 10", changed(0, 100, 10), 4160, 1, true},
      {"back: the same 100 bytes", base, 4160, 1, true},
      {"101 bytes changed by 10", changed(0, 101, 10), 4160, 0, true},
      {"back: the same 101 bytes", base, 4160, 0, true},
      {"101 bytes changed by 9", changed(0, 101, 9), 4160, 1, true},
      {"back", base, 4160, 1, true},
      {"every byte past 4096 changed", changed(4096, 64, 50), 4160, 1, true},
      {"back", base, 4160, 1, true},
      {"the dummy column and 40 pixels changed", dummies, 4160, 0, true},
      {"size 4159, with a changed frame", changed(200, 3000, 50), 4159, 0, false},
      {"size 4161, with a changed frame", changed(200, 3000, 50), 4161, 0, false},
      {"the frame before the refused ones", dummies, 4160, 1, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const Frame& frame = s.frame;
    int is_background = -5;
    int score = -12345;
    const int result = fpbrine_tell_bkg(frame.data(), s.size, 1, &is_background, &score);
    EXPECT_EQ(is_background, s.is_background);
    if (s.kept) {
      EXPECT_EQ(result, score);
      EXPECT_EQ(result, fpbrine_bkg_score(frame.data()));
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(score, -12345);
    }
  }
  EXPECT_TRUE(console.contains("[GLENVARROW][fpbrine_tell_bkg]["));
  EXPECT_TRUE(console.contains("]wrong image size=4159\n"));
  EXPECT_TRUE(console.contains("]wrong image size=4161\n"));
}

TEST_F(BrineImageTest, BackgroundScore) {
  const Frame ramp = ramp_background();
  Frame uniform(FPBRINE_FRAME_SIZE, 90);
  // Flat in the first window only: the score gives up there.
  Frame flat_first = ramp;
  for (int r = 0; r < 40; ++r) {
    for (int c = 0; c < 40; ++c) pixel(flat_first, r, c) = 90;
  }
  // Row and column means are removed, so a plane is flat too.
  Frame plane = ramp;
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) pixel(plane, r, c) = static_cast<uint8_t>(60 + r + c);
  }
  EXPECT_EQ(fpbrine_bkg_score(uniform.data()), -1);
  EXPECT_EQ(fpbrine_bkg_score(flat_first.data()), -1);
  EXPECT_EQ(fpbrine_bkg_score(plane.data()), -1);
  EXPECT_GT(fpbrine_bkg_score(ramp.data()), 0);
  int is_background = 0, score = 0;
  EXPECT_EQ(fpbrine_tell_bkg(uniform.data(), 4160, 1, &is_background, &score), -1);
  EXPECT_EQ(score, -1);
}

TEST_F(BrineImageTest, FingerFreeFramesScoreLowerThanFingers) {
  fpsim::BrinePipeline sensor;
  int highest_bare = INT32_MIN;
  for (int i = 0; i < 4; ++i) {
    const Frame bare = sensor.bare_frame();
    const int score = fpbrine_bkg_score(bare.data());
    EXPECT_GT(score, 0);  // usable as a background
    highest_bare = std::max(highest_bare, score);
  }
  for (uint64_t finger = 1; finger <= 4; ++finger) {
    SCOPED_TRACE("finger " + std::to_string(finger));
    const Frame touch = sensor.frame(master_of(finger), fpsynth::draw_impression(
                                                            fpsynth::impression_seed(finger, 0),
                                                            *fpsynth::grid_for_model("brine")));
    EXPECT_GT(fpbrine_bkg_score(touch.data()), highest_bare);
  }
}

// ------------------------------------------------------------ texture

Image filled(int value) { return Image(FPBRINE_IMAGE_SIZE, static_cast<uint8_t>(value)); }

// Sinusoidal ridges of period 8 whose normal runs at (0.8, 0.6) (rows,
// columns): their orientation lies between two orientation bins.
Image sine_ridges(double mean, double amplitude) {
  Image image(FPBRINE_IMAGE_SIZE);
  for (int r = 0; r < 64; ++r) {
    for (int c = 0; c < 64; ++c) {
      image[r * 64 + c] = static_cast<uint8_t>(mean + amplitude * sin(2 * M_PI * (r * 0.8 + c * 0.6) / 8));
    }
  }
  return image;
}

TEST_F(BrineImageTest, TextureCheckOfImages) {
  Image dark_with_dots = filled(60);
  for (int r = 0; r < 64; r += 16) dark_with_dots[r * 64 + 5] = 61;
  struct Case {
    const char* name;
    Image image;
    int expected;
  };
  const Case cases[] = {
      {"every value 60", filled(60), 0},
      {"every value 0", filled(0), 0},
      {"value 60 with a few 61", dark_with_dots, 0},
      {"uniform 255: covered, no gradients", filled(255), 102},
      {"uniform 200", filled(200), 102},
      {"steep ridges: strong gradients alone pass", sine_ridges(140, 100), 100},
      // Softer ridges need the coherence, and no pair of pixels finds its
      // orientation in a bin.
      {"soft ridges between bins", sine_ridges(127.5, 127.5), 102},
  };
  std::vector<uint8_t> work(FPBRINE_TEXTURE_WORK_SIZE);
  for (const Case& c : cases) {
    EXPECT_EQ(fpbrine_texture_check(c.image.data(), work.data()), c.expected) << c.name;
  }
  // The last image's smoothed plane and mask are still in the work area.
  EXPECT_TRUE(std::isnan(fpbrine_orientation_coherence(work.data(), work.data() + 2 * FPBRINE_IMAGE_SIZE)));
}

// The fill of dark spots, on masks with a few finger pixels placed at exactly
// 10 steps from the pixels under test.
TEST_F(BrineImageTest, FillOfEnclosedDarkPixels) {
  using Points = std::vector<std::pair<int, int>>;
  // P (30, 30) reaches up, left, up-left and up-right; Q (31, 30), just
  // below it, reaches right, down, down-right and left, and upwards only P.
  const Points four = {{20, 30}, {30, 20}, {20, 20}, {20, 40}, {31, 40}, {41, 30}, {41, 40}, {31, 20}};
  Points five = four;
  five.push_back({40, 20});  // P's down-left
  // R (2, 30) reaches left, right, down and down-left, and up either row 1
  // (inside the rays' reach) or row 0 (outside).
  const Points row2 = {{2, 20}, {2, 40}, {12, 30}, {12, 20}};
  Points row1_above = row2, row0_above = row2;
  row1_above.push_back({1, 30});
  row0_above.push_back({0, 30});

  struct Case {
    const char* name;
    Points bright;
    std::vector<std::pair<int, int>> checked;
    std::vector<int> expected;  // mask values of the checked pixels afterwards
    int count;
  };
  const Case cases[] = {
      {"reached from 4 directions stays dark", four, {{30, 30}, {31, 30}}, {0, 0}, 8},
      {"reached from 5 turns bright, and the pixel below sees it", five, {{30, 30}, {31, 30}}, {255, 255}, 11},
      {"row 2 looks up to row 1", row1_above, {{2, 30}}, {255}, 5},
      {"row 2 does not look up to row 0", row0_above, {{2, 30}}, {0}, 4},
  };
  const fpchip::ImageGeometry g{64, 64};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image mask(FPBRINE_IMAGE_SIZE, 0);
    for (auto [r, col] : c.bright) mask[r * 64 + col] = 255;
    EXPECT_EQ(fpchip::texture_fill(g, mask.data()), c.count);
    for (size_t i = 0; i < c.checked.size(); ++i) {
      EXPECT_EQ(mask[c.checked[i].first * 64 + c.checked[i].second], c.expected[i]);
    }
  }
}

struct CoherenceStub {
  double value;
  int calls;
};
double stub_coherence(const void* context) {
  auto* stub = const_cast<CoherenceStub*>(static_cast<const CoherenceStub*>(context));
  ++stub->calls;
  return stub->value;
}

TEST_F(BrineImageTest, TextureVerdict) {
  struct Case {
    double strong;
    double coherence;
    bool asks_coherence;
    int expected;
  };
  const Case cases[] = {
      {40.0001, 0.0, false, 77},  // strong enough alone
      {40.0, 0.5, true, 77},      // exactly 40 goes on to the coherence
      {40.0, 0.05, true, 102},
      {15.0, 0.5, true, 77},  // exactly 15 reaches the coherence
      {15.0, 0.19, true, 102},   // 2 x 15 + 19 below 50
      {15.0, 0.2, true, 77},     // 50 is enough
      {14.9999, 0.9, false, 102},
      {30.0, 0.0999, true, 102},  // coherence below 0.1
      {30.0, 0.1, true, 77},
      {30.0, NAN, true, 102},  // a direction without pairs rejects
      {30.0, -1.0, true, -1},  // no memory for the orientation array
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("strong " + std::to_string(c.strong) + " coherence " + std::to_string(c.coherence));
    CoherenceStub stub{c.coherence, 0};
    EXPECT_EQ(fpchip::texture_verdict(77.9, c.strong, stub_coherence, &stub), c.expected);
    EXPECT_EQ(stub.calls, c.asks_coherence ? 1 : 0);
  }
}

TEST_F(BrineImageTest, OrientationWeights) {
  const double listed[15] = {-0.1733, -0.1386, -1.0901, -1.3634, -0.7689, 0,       1.0,    1.3634,
                             1.0901,  0.1386,  -1.0901, -1.3634, -1.0,    0,       0.7689};
  for (int m = -7; m <= 7; ++m) EXPECT_NEAR(fpchip::orientation_weight(m), listed[m + 7], 0.00005) << m;
}

TEST_F(BrineImageTest, OrientationCoherence) {
  auto stripes = [](double angle) {
    Image image(FPBRINE_IMAGE_SIZE);
    for (int r = 0; r < 64; ++r) {
      for (int c = 0; c < 64; ++c) {
        image[r * 64 + c] =
            static_cast<uint8_t>(140 + 100 * sin(2 * M_PI * (r * cos(angle) + c * sin(angle)) / 8));
      }
    }
    return image;
  };
  Image noise(FPBRINE_IMAGE_SIZE);
  uint32_t state = 12345;
  for (auto& v : noise) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(100 + (state >> 24) % 155);
  }
  const Image mask(FPBRINE_IMAGE_SIZE, 255);
  const double parallel = fpbrine_orientation_coherence(stripes(0.5).data(), mask.data());
  const double random = fpbrine_orientation_coherence(noise.data(), mask.data());
  EXPECT_GT(parallel, 0.5);
  EXPECT_GT(parallel, random + 0.3);

  // The orientation array comes from the heap for the call only.
  const teeos::HeapStats before = teeos::heap_stats();
  fpbrine_orientation_coherence(noise.data(), mask.data());
  const teeos::HeapStats after = teeos::heap_stats();
  EXPECT_EQ(after.allocations - before.allocations, 1u);
  EXPECT_EQ(after.frees - before.frees, 1u);
  teeos::heap_fail_nth(1);
  EXPECT_EQ(fpbrine_orientation_coherence(noise.data(), mask.data()), -1.0);
}

TEST_F(BrineImageTest, Equalisation) {
  Image image(FPBRINE_IMAGE_SIZE);
  for (int i = 0; i < FPBRINE_IMAGE_SIZE; ++i) image[i] = static_cast<uint8_t>(i % 256);
  Image mask(FPBRINE_IMAGE_SIZE, 255);
  mask[5 * 64 + 5] = 0;
  Image out(FPBRINE_IMAGE_SIZE, 0xAA);
  fpbrine_equalize(image.data(), mask.data(), out.data());
  for (int i = 0; i < FPBRINE_IMAGE_SIZE; ++i) {
    if (image[i] < 10) {
      EXPECT_EQ(out[i], 0) << i;
    }
  }
  EXPECT_EQ(out[5 * 64 + 5], 0);  // outside the mask
  // A table from a cumulative sum: the order of values is kept, and the
  // values above 249, whose bins are not counted, share 249's entry.
  for (int i = 1; i < 256; ++i) EXPECT_GE(out[i], out[i - 1]) << i;
  for (int i = 250; i < 256; ++i) EXPECT_EQ(out[i], out[249]) << i;
  EXPECT_GT(out[249], 200);
}

TEST(SensorAtan, Values) {
  struct Case {
    double x;
    double expected;
    bool negative_zero;
  };
  const Case cases[] = {
      {2.0, 1.1071487177940904, false},
      {-2.0, -1.1071487177940904, false},
      {0.5, 0.46364760900080609, false},
      {-1.0, -0.78539816339744828, false},
      {1.9, 1.0863183977578734, false},
      {0.0, 0.0, false},
      {2.0000001, 0.0, false},
      {1e300, 0.0, false},
      {HUGE_VAL, 0.0, false},
      {NAN, 0.0, false},
      {-3.0, 0.0, true},
      {-HUGE_VAL, 0.0, true},
  };
  for (const Case& c : cases) {
    const double v = sensor_atan(c.x);
    EXPECT_NEAR(v, c.expected, 1e-15) << c.x;
    if (c.expected == 0.0) {
      EXPECT_EQ(static_cast<bool>(std::signbit(v)), c.negative_zero) << c.x;
    }
  }
}

TEST_F(BrineImageTest, ImageDifference) {
  Image border = filled(0);
  for (int i = 0; i < 64 * 4; ++i) border[i] = 255;  // rows 0..3 only
  Image thirteen = filled(0);
  for (int i = 0; i < 13; ++i) thirteen[(4 + i) * 64 + 30] = 255;
  struct Case {
    const char* name;
    Image previous;
    Image current;
    int expected;
  };
  const Case cases[] = {
      {"equal", filled(77), filled(77), 0},
      {"all 0 and all 255", filled(0), filled(255), 255},
      {"all 255 and all 0", filled(255), filled(0), 255},
      {"outside the inner 56 x 56", filled(0), border, 0},
      {"13 x 255 over 3136 pixels", filled(0), thirteen, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fpbrine_image_difference(c.previous.data(), c.current.data()), c.expected) << c.name;
  }
}

// ----------------------------------------------------- synthetic fingers

TEST_F(BrineImageTest, FullContactFingersPassTheTextureCheck) {
  fpsim::BrinePipeline sensor;
  std::vector<uint8_t> work(FPBRINE_TEXTURE_WORK_SIZE);
  int passed = 0;
  std::string failures;
  for (uint64_t finger = 1; finger <= 10; ++finger) {
    for (uint64_t impression = 0; impression < 10; ++impression) {
      const Image image = sensor.processed(master_of(finger), full_contact_touch(finger, impression));
      const int t = fpbrine_texture_check(image.data(), work.data());
      if (t >= 30 && t <= 100) {
        ++passed;
      } else {
        failures += " " + std::to_string(finger) + "/" + std::to_string(impression) + "=" + std::to_string(t);
      }
    }
  }
  EXPECT_GE(passed, 95) << "failed:" << failures;

  const Image bare = sensor.process(sensor.bare_frame());
  EXPECT_TRUE(all_zero(bare));
  EXPECT_EQ(fpbrine_texture_check(bare.data(), work.data()), 0);
}

}  // namespace
