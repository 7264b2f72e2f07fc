// The Quill driver behind the dispatcher, on the in-process simulated sensor
// with synthetic fingers: enrolment and verification, the calibration at
// create and after a restart, the grey-range check with its recalibration,
// the press rule, the background by score, the enrolment and update rules,
// the debug image and navigation.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/chip/quill_state.h"
#include "fingerprint/service/feature_instances.h"
#include "fingerprint/service/fp_model_driver.h"
#include "fingerprint/tests/driver_fixture.h"

namespace {

using driver_test::base_config;
using driver_test::Direction;
using driver_test::DriverFixture;
using driver_test::kDirections;
using driver_test::Msg;
using fpsim::SpiEvent;

constexpr int kUser = 77;
constexpr char kProperties[] = "datasystemqofingerprintsensorproperties";

int32_t get_i32(const std::string& b, size_t at) {
  int32_t v;
  memcpy(&v, b.data() + at, sizeof(v));
  return v;
}

class QuillDriverTest : public DriverFixture {
 protected:
  void SetUp() override {
    sim_.set_model(fpsim::Model::quill);
    DriverFixture::SetUp();
  }
  void set_faults(const std::function<void(fpsim::Faults&)>& change) {
    fpsim::Faults f = sim_.faults();
    change(f);
    sim_.set_faults(f);
  }
  // The first 201 calibrates; 221 saves it.
  void start_saved(const protocol_config& c = base_config()) {
    Msg m = init(c);
    ASSERT_EQ(m.word(PROTOCOL_WORD_STATUS), 0);
    ASSERT_EQ(send(221).word(0), 0);
    Msg g(202);
    g.set_config(c).send();
    ASSERT_EQ(g.word(PROTOCOL_WORD_STATUS), 0);
  }
  std::vector<int> background() const {
    const int* b = fpquill_get_bkg_image();
    return std::vector<int>(b, b + FPQUILL_FRAME_SAMPLES);
  }
  std::string properties() const { return testing_support::read_file(storage(kProperties)); }
  // The background with n samples of the inner 80 x 80 raised by 100.
  std::vector<int> pressed_frame(int n) const {
    std::vector<int> f = background();
    for (int k = 0; k < n; ++k) f[(4 + k / 80) * 88 + 4 + k % 80] += 100;
    return f;
  }
  static uint8_t* bytes(std::vector<int>& f) { return reinterpret_cast<uint8_t*>(f.data()); }
};

// ---------------------------------------------------------------- the road

TEST_F(QuillDriverTest, EnrolledFingerMatchesWithATokenAndOthersDoNot) {
  start();
  Msg s = enroll_start(kUser);
  EXPECT_EQ(s.word(2), 0);
  const int id = s.word(0);
  ASSERT_GT(id, 0);
  // A touch too like the template is refused (-2988) and the enrolment
  // goes on.
  for (int i = 0; i < 12; ++i) {
    const int r = touch(3, static_cast<uint64_t>(i));
    EXPECT_TRUE(r == 0 || (i > 0 && r == -2988)) << i << ": " << r;
  }
  EXPECT_EQ(send(208).word(0), 0);

  Msg genuine = verify(3, 12);
  EXPECT_EQ(genuine.word(1), id);
  EXPECT_EQ(genuine.word(2), 0);
  EXPECT_TRUE(fp_token::verify("the keymaster's token key", genuine.payload() + 16));
  for (uint64_t other : {4, 5}) {
    Msg impostor = verify(other, 12);
    EXPECT_EQ(impostor.word(1), 0) << other;
    EXPECT_TRUE(impostor.word(2) == -3186 || impostor.word(2) == 0 || impostor.word(2) == -3187) << impostor.word(2);
  }
}

// ---------------------------------------------------------------- create

TEST_F(QuillDriverTest, CreateCalibratesOnceAndTheCalibrationSurvivesARestart) {
  Msg first = init();
  ASSERT_EQ(first.word(PROTOCOL_WORD_STATUS), 0);
  EXPECT_EQ(first.config().bkg_saved, 0);
  // The full calibration: eight per-column passes of two raw lines, and the
  // drive-reference search.
  EXPECT_GT(count(SpiEvent::block_read), 16u);
  const std::vector<int> lines = writes_of(80);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), 44), 8);
  uint8_t select = 0;
  fpquill_get_ref_drv_sel(&select);
  EXPECT_EQ(select, fpsim::kQuillRefDrvSel);
  EXPECT_EQ(send(221).word(0), 0);
  const std::string saved = properties();
  ASSERT_EQ(saved.size(), 35560u);
  EXPECT_EQ(get_i32(saved, 12), 1);  // bkg_saved
  EXPECT_EQ(get_i32(saved, 16), 1);  // cali_saved

  restart();
  sim_.clear_trace();
  Msg again = init();
  ASSERT_EQ(again.word(PROTOCOL_WORD_STATUS), 0);
  EXPECT_EQ(again.config().bkg_saved, 1);
  EXPECT_EQ(again.config().recalibrate, 0);
  // Only the dummy rows of one fresh frame: no search.
  EXPECT_EQ(count(SpiEvent::frame_read), 1u);
  EXPECT_EQ(count(SpiEvent::block_read), 0u);

  // Another temperature tilts the dummy row: the client is asked to
  // recalibrate.
  restart();
  sim_.set_temperature(112);
  EXPECT_EQ(init().config().recalibrate, 1);
}

TEST_F(QuillDriverTest, CreateAnswersTheCalibrationsFailure) {
  // A saturated sample at every drive select.
  set_faults([](fpsim::Faults& f) { f.stuck_samples[88 * 5 + 3] = 4095; });
  EXPECT_EQ(init().word(PROTOCOL_WORD_STATUS), FP_ERR_DRIVE_SELECT);
  EXPECT_TRUE(logged("max ref_drv_sel failed."));
  // What create took was given back; once the sensor is sound it creates.
  set_faults([](fpsim::Faults& f) { f = fpsim::Faults{}; });
  EXPECT_EQ(init().word(PROTOCOL_WORD_STATUS), 0);
}

// ---------------------------------------------------------------- capture

TEST_F(QuillDriverTest, GreyCheck) {
  struct Case {
    const char* name;
    int value;  // of the stuck samples
    int count;
    int result;
    const char* message;
  };
  const Case cases[] = {
      {"one sample of 768", 4095, 1, -3096, "[GLENVARROW][check_grey][251]larger than max.\n"},
      {"89 samples below 32", 31, 89, -3096, "[GLENVARROW][check_grey][260]too dark.\n"},
      {"88 samples below 32", 0, 88, 0, nullptr},
  };
  start_saved();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_faults([&](fpsim::Faults& f) {
      f = fpsim::Faults{};
      for (int i = 0; i < c.count; ++i) f.stuck_samples[88 * 10 + 3 * i] = c.value;
    });
    console_.emplace();
    std::vector<int> frame(FPQUILL_FRAME_SAMPLES);
    EXPECT_EQ(adapter_get_proper_image(bytes(frame), FPQUILL_FRAME_SAMPLES, 1), c.result);
    if (c.message) {
      EXPECT_TRUE(logged(c.message));
    }
    EXPECT_EQ(logged("check_grey"), c.message != nullptr);
    // A passing frame ends the run of failures.
    set_faults([](fpsim::Faults& f) { f = fpsim::Faults{}; });
    EXPECT_EQ(adapter_get_proper_image(bytes(frame), FPQUILL_FRAME_SAMPLES, 1), 0);
  }
}

TEST_F(QuillDriverTest, ThirdGreyFailureInARowRecalibrates) {
  start_saved();
  set_faults([](fpsim::Faults& f) { f.stuck_samples[88 * 20 + 7] = 4095; });
  std::vector<int> frame(FPQUILL_FRAME_SAMPLES);
  std::vector<int> results;
  std::vector<size_t> calibrations;
  for (int i = 0; i < 4; ++i) {
    sim_.clear_trace();
    results.push_back(adapter_get_proper_image(bytes(frame), FPQUILL_FRAME_SAMPLES, 1));
    // The per-column search writes its blocks with register 80 = 44.
    const std::vector<int> lines = writes_of(80);
    calibrations.push_back(static_cast<size_t>(std::count(lines.begin(), lines.end(), 44)));
    if (i == 2) {
      const std::string p = properties();
      EXPECT_EQ(get_i32(p, 12), 0);  // bkg_saved
      EXPECT_EQ(get_i32(p, 16), 0);  // cali_saved
    }
  }
  // The fourth counts from 1 again.
  EXPECT_EQ(results, (std::vector<int>{-3096, -3096, -1, -3096}));
  EXPECT_EQ(calibrations, (std::vector<size_t>{0, 0, 8, 0}));

  // With the dummy rows changed the third failure only reports.
  set_faults([](fpsim::Faults& f) { f = fpsim::Faults{}; });
  restart();
  start_saved();
  set_faults([](fpsim::Faults& f) { f.stuck_samples[88 * 20 + 7] = 4095; });
  sim_.set_temperature(112);
  results.clear();
  for (int i = 0; i < 3; ++i) results.push_back(adapter_get_proper_image(bytes(frame), FPQUILL_FRAME_SAMPLES, 1));
  EXPECT_EQ(results, (std::vector<int>{-3096, -3096, -3096}));
  EXPECT_EQ(get_i32(properties(), 16), 1);
}

TEST_F(QuillDriverTest, PressRuleByDetectType) {
  start_saved();
  struct Case {
    int type;
    int m;  // samples pressed of the 6400
    int pressed;
  };
  const Case cases[] = {{2, 3904, 1}, {2, 3903, 0}, {0, 1664, 1}, {1, 1663, 0},
                        {3, 6144, 1}, {3, 6143, 0}, {7, 1664, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.m));
    std::vector<int> frame = pressed_frame(c.m);
    console_.emplace();
    EXPECT_EQ(adapter_press_detect_texture(bytes(frame), c.type), c.pressed);
    EXPECT_EQ(logged("]unknown detect type.\n"), c.type == 7);
  }
}

TEST_F(QuillDriverTest, BackgroundByScore) {
  // Without a saved calibration a flatter frame replaces the background and
  // a finger does not.
  start();
  const std::vector<int> stored = background();
  std::vector<int> bumpy = stored;
  for (int r = 5; r < 85; r += 2) bumpy[r * 88 + 40] += 200;
  EXPECT_EQ(adapter_tell_bkg(bytes(bumpy)), 0);
  EXPECT_EQ(background(), bumpy);  // the first frame scored is kept
  std::vector<int> finger = pressed_frame(3000);
  const int measure = adapter_tell_bkg(bytes(finger));
  EXPECT_EQ(measure, fpquill_press_detect(finger.data(), bumpy.data(), 47));
  EXPECT_EQ(background(), bumpy);
  std::vector<int> again = stored;
  EXPECT_EQ(adapter_tell_bkg(bytes(again)), 0);
  EXPECT_EQ(background(), stored);

  // With a saved calibration and recalibrate 0 nothing is stored, and the
  // answer is still the press measure.
  restart();
  start_saved();
  const std::vector<int> saved = background();
  std::vector<int> flatter(saved);
  for (size_t i = 88; i < flatter.size(); ++i) flatter[i] -= 30;  // darker: a lower score
  std::vector<int> touch = pressed_frame(2000);
  EXPECT_EQ(adapter_tell_bkg(bytes(flatter)), 0);
  EXPECT_EQ(adapter_tell_bkg(bytes(touch)), 2000);
  EXPECT_EQ(background(), saved);
}

// ---------------------------------------------------------------- enrolment and update

// Scripted scores and a watched merge in place of the Quill algorithm's.
struct ScriptedFeature {
  static int score;
  static int merge_threshold;
  static int merge_count_argument;
  static const fp_driver::FeatureFunctions functions;
};
int ScriptedFeature::score = 0;
int ScriptedFeature::merge_threshold = 0;
int ScriptedFeature::merge_count_argument = 0;
const fp_driver::FeatureFunctions ScriptedFeature::functions = {
    fp_feature::quill::feature_init,
    fp_feature::quill::feature_free,
    [](const uint8_t* image, int r, int c, int stamp) { return fp_feature::quill::feature_extract(image, r, c, stamp, 0); },
    [](const uint8_t*, const int*) { return ScriptedFeature::score; },
    fp_feature::quill::feature_update,
    [](uint8_t* records, int* count, int ignored, int threshold) {
      ScriptedFeature::merge_threshold = threshold;
      ScriptedFeature::merge_count_argument = ignored;
      return fp_feature::quill::feature_merge(records, count, ignored, threshold);
    },
};

TEST_F(QuillDriverTest, EnrolStartCalibratesTheColumnsFirst) {
  start_saved();
  sim_.clear_trace();
  Msg s = enroll_start(kUser);
  EXPECT_EQ(s.word(2), 0);
  EXPECT_GT(s.word(0), 0);
  EXPECT_EQ(count(SpiEvent::block_write), 8u);
  EXPECT_EQ(count(SpiEvent::block_read), 16u);
}

TEST_F(QuillDriverTest, FactoryEnrolMergesWithThreshold60) {
  start_saved();
  quill_driver().use_feature(&ScriptedFeature::functions);
  place(3, 0);
  ASSERT_EQ(send(210, {{0, 1}}).word(0), 1);
  adapter_factory_test_enroll();
  EXPECT_EQ(ScriptedFeature::merge_threshold, 60);
  EXPECT_EQ(ScriptedFeature::merge_count_argument, 128);
  quill_driver().use_feature(nullptr);
}

TEST_F(QuillDriverTest, UpdateNeedsAScoreOfTen) {
  for (int score : {9, 10}) {
    SCOPED_TRACE(score);
    restart();
    start_saved(base_config(40 + score));
    ASSERT_GT(enroll(3, 2), 0);
    quill_driver().use_feature(&ScriptedFeature::functions);
    ScriptedFeature::score = score;
    EXPECT_NE(verify(3, 12).word(1), 0);
    EXPECT_EQ(send(214).word(0), score == 9 ? -1 : 0);
    quill_driver().use_feature(nullptr);
  }
}

// ---------------------------------------------------------------- images and tables

TEST_F(QuillDriverTest, DebugImageOfAVerificationCapture) {
  protocol_config c = base_config();
  c.debug_image = 1;
  start_saved(c);
  place(3, 0);
  send(210, {{0, 0}});
  std::vector<uint8_t> out;
  for (int chunk = 0; chunk < 62; ++chunk) {
    Msg m = send(252, {{0, chunk}});
    ASSERT_EQ(m.word(128), 0);
    out.insert(out.end(), m.payload(), m.payload() + 512);
  }
  // The raw frame's samples first, then its image rows in grey.
  std::vector<int> samples(FPQUILL_FRAME_SAMPLES);
  memcpy(samples.data(), out.data(), FPQUILL_FRAME_BYTES);
  const std::vector<uint8_t> rows = sim_.last_rows();
  ASSERT_EQ(rows.size(), 89u * 132u);
  int first[88];
  fpquill::unpack12(rows.data(), 88, first);
  EXPECT_TRUE(std::equal(first, first + 88, samples.begin()));
  EXPECT_EQ(out[31328 + 5], static_cast<uint8_t>(samples[88 + 5] * 255 / 767));
}

TEST_F(QuillDriverTest, TableHasQuillsOwnPositions) {
  sensor_ops* ops = nullptr;
  ASSERT_EQ(init_adapter_sensor(&ops), FP_PRODUCT_ID_QUILL);
  EXPECT_EQ(ops->image_size, 7832);
  EXPECT_NE(ops->read_raw_line, nullptr);
  EXPECT_NE(ops->calc_cali_data, nullptr);
  EXPECT_NE(ops->read_raw_image, nullptr);
  EXPECT_NE(ops->get_bkg_image, nullptr);
  EXPECT_NE(ops->storage_test, nullptr);
  EXPECT_NE(ops->calibrate, nullptr);
  EXPECT_EQ(ops->read_product_id_alt, ops->read_product_id);
  EXPECT_EQ(ops->image_check_result, nullptr);
  EXPECT_EQ(ops->capture_debug_images, nullptr);
  EXPECT_EQ(ops->image_check, nullptr);
}

// ---------------------------------------------------------------- navigation

TEST_F(QuillDriverTest, SwipesGiveTheirDirection) {
  start_saved();
  std::map<int, std::string> seen;
  for (const Direction& d : kDirections) {
    SCOPED_TRACE(d.name);
    for (int run = 0; run < 2; ++run) {
      sim_.clear_trace();
      std::vector<int> states;
      const int code = swipe(d.sx, d.sy, 48, 8.0, 8, &states);
      EXPECT_EQ(states.back(), 32);
      EXPECT_GT(states.size(), 2u);
      EXPECT_TRUE(std::all_of(states.begin(), states.end() - 1, [](int s) { return s == 16; }));
      EXPECT_NE(code, 0);
      if (run == 0) {
        EXPECT_EQ(seen.count(code), 0u) << "the same code as " << seen[code];
        seen[code] = d.name;
      } else {
        EXPECT_EQ(seen[code], d.name);
      }
      // The gesture leaves the level register alone.
      EXPECT_TRUE(writes_of(36).empty());
    }
  }
}

TEST_F(QuillDriverTest, NavigationStateWords) {
  start_saved();
  EXPECT_EQ(send(222).word(0), 0);
  // No finger: 0 stays 0, 16 becomes 32, other words stay.
  EXPECT_EQ(send(223, {{1, 0}}).word(0), 0);
  EXPECT_EQ(send(223, {{1, 16}}).word(0), 32);
  EXPECT_EQ(send(223, {{1, 5}}).word(0), 5);
  place(3, 0);
  EXPECT_EQ(send(223, {{1, 5}}).word(0), 5);
  EXPECT_EQ(send(223, {{1, 0}}).word(0), 16);
}

}  // namespace
