// The Sorrel driver, for both types of the family, behind the dispatcher on
// the in-process simulated sensor: the type's capture level and register,
// the level after a saturated test frame, the chip variant at create, the
// product id check, the temperature count, the answers of authenticate
// without a match, the update rule and navigation.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "fingerprint/chip/fp_chip.h"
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

class SorrelDriverTest : public DriverFixture {
 protected:
  void use(fpsim::Model model) {
    sim_.restore_defaults();
    sim_.set_model(model);
    restart();
  }
  // Calls of 210 (detect type 2) that started a calibration: its search
  // writes reference control 0 first.
  std::vector<int> recalibrations(const std::vector<std::function<void()>>& before_each) {
    std::vector<int> at;
    for (size_t call = 0; call < before_each.size(); ++call) {
      before_each[call]();
      sim_.clear_trace();
      send(210, {{0, 2}});
      std::vector<int> refctrl = writes_of(28);
      if (std::count(refctrl.begin(), refctrl.end(), 0) > 0) at.push_back(static_cast<int>(call) + 1);
    }
    return at;
  }
};

TEST_F(SorrelDriverTest, CaptureLevelByType) {
  struct Case {
    fpsim::Model model;
    uint8_t level_register;
    uint8_t other_register;
    int level;
  };
  const Case cases[] = {{fpsim::Model::sorrel, 40, 36, 255}, {fpsim::Model::tansy, 36, 40, 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fpsim::model_name(c.model));
    use(c.model);
    start();
    sim_.clear_trace();
    send(210, {{0, 2}});
    std::vector<int> levels = writes_of(c.level_register);
    ASSERT_GE(levels.size(), 2u);
    // Capture mode writes the stored level; the test frame comes at the type's.
    EXPECT_EQ(levels[1], c.level);
    EXPECT_TRUE(writes_of(c.other_register).empty());
  }
}

TEST_F(SorrelDriverTest, LevelAfterASaturatedTestFrame) {
  // With hot pixels in the test frame the largest value read at level 0 is
  // theirs: the new level is base - (hot + offset at level 0) / 2.
  const fpsim::AnalogParams a;
  const int sorrel_at_0 = a.hot_pixel + a.sorrel_black - a.sorrel_work_level;
  const int tansy_at_0 = a.hot_pixel - 256;
  struct Case {
    fpsim::Model model;
    uint8_t level_register;
    int first;
    int level;
  };
  const Case cases[] = {{fpsim::Model::sorrel, 40, 255, 239 - sorrel_at_0 / 2},
                        {fpsim::Model::tansy, 36, 128, 128 - tansy_at_0 / 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fpsim::model_name(c.model));
    use(c.model);
    start();
    fpsim::Faults faults;
    faults.saturated_test_pixels = 9;
    sim_.set_faults(faults);
    sim_.clear_trace();
    send(210, {{0, 2}});
    // After capture mode: the type's level, 0, then the new level, at which
    // the final frame is read.
    std::vector<int> levels = writes_of(c.level_register);
    ASSERT_EQ(levels.size(), 4u);
    EXPECT_EQ(std::vector<int>(levels.begin() + 1, levels.end()), (std::vector<int>{c.first, 0, c.level}));
    EXPECT_EQ(sim_.trace().back().kind, SpiEvent::frame_read);
  }

  // Without hot pixels the Sorrel type's test frame at 255 saturates all the
  // same, and the level lands near 226 (sensor_sim_analog.cpp).
  use(fpsim::Model::sorrel);
  start();
  place(3, 0);
  sim_.clear_trace();
  send(210, {{0, 2}});
  std::vector<int> levels = writes_of(40);
  ASSERT_EQ(levels.size(), 4u);
  EXPECT_GE(levels[3], 223);
  EXPECT_LE(levels[3], 239);
}

TEST_F(SorrelDriverTest, VariantChipTakesTheVariantCover) {
  for (const bool variant : {true, false}) {
    SCOPED_TRACE(variant);
    use(fpsim::Model::sorrel);
    sim_.set_variant(variant ? 0x44 : 0x43);
    sim_.clear_trace();
    Msg m = init();
    EXPECT_EQ(m.word(PROTOCOL_WORD_STATUS), 0);
    EXPECT_EQ(m.config().cover_type, variant ? 4 : 2);
    std::vector<SpiEvent> t = sim_.trace();
    auto command = std::find_if(t.begin(), t.end(), [](const SpiEvent& e) {
      return e.kind == SpiEvent::two_byte && e.code == 0x98 && e.value == 3;
    });
    EXPECT_EQ(command != t.end(), variant);
    // The chip's create took that cover: register 24 holds its value.
    std::vector<int> cover = writes_of(24);
    ASSERT_FALSE(cover.empty());
    EXPECT_EQ(cover.front(), variant ? 252 : 220);
    if (variant) {
      // Before the command the variant register, after it the calibration.
      auto read_variant = std::find_if(t.begin(), t.end(), [](const SpiEvent& e) { return e.code == 0x90; });
      EXPECT_LT(read_variant - t.begin(), command - t.begin());
      auto first_write_24 = std::find_if(t.begin(), t.end(), [](const SpiEvent& e) {
        return e.kind == SpiEvent::exchange && e.code == 24 && e.value != 0;
      });
      EXPECT_LT(command - t.begin(), first_write_24 - t.begin());
    }
  }
}

TEST_F(SorrelDriverTest, ProductIdOfTheFamily) {
  struct Case {
    fpsim::Model model;
    int id;  // register 4 when the check runs; -1: the model's own
    int result;
  };
  const Case cases[] = {{fpsim::Model::sorrel, -1, 0},
                        {fpsim::Model::sorrel, FP_PRODUCT_ID_TANSY, 0},
                        {fpsim::Model::tansy, -1, 0},
                        {fpsim::Model::tansy, FP_PRODUCT_ID_SORREL, 0},
                        {fpsim::Model::sorrel, FP_PRODUCT_ID_BRINE, -1},
                        {fpsim::Model::tansy, 0x14, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(fpsim::model_name(c.model)) + " " + std::to_string(c.id));
    use(c.model);
    start();
    sim_.set_product_id(c.id);
    console_->clear();
    EXPECT_EQ(send(228).word(0), c.result);
    EXPECT_FALSE(logged("unknown chip id"));
  }
}

TEST_F(SorrelDriverTest, TemperatureCount) {
  // The tansy type's finger-free frames pass the temperature check; 200 dead
  // pixels make it fail. A finger presses.
  auto failing = [this] {
    fpsim::Faults f;
    f.dead_pixels = 200;
    sim_.set_faults(f);
    sim_.lift_finger();
  };
  auto passing = [this] {
    sim_.set_faults(fpsim::Faults{});
    sim_.lift_finger();
  };
  auto pressed = [this] { place(3, 0); };
  using Calls = std::vector<std::function<void()>>;
  auto repeat = [](Calls calls, int n, const std::function<void()>& f) {
    for (int i = 0; i < n; ++i) calls.push_back(f);
    return calls;
  };
  struct Case {
    const char* name;
    Calls calls;
    std::vector<int> recalibrated_at;
  };
  const Case cases[] = {
      {"six failing checks, then six more", repeat({}, 13, failing), {6, 12}},
      {"a passing check leaves the count", repeat(repeat(repeat({}, 3, failing), 1, passing), 3, failing), {7}},
      {"a pressed frame starts it again, and so does the frame after it",
       repeat(repeat(repeat({}, 3, failing), 1, pressed), 7, failing), {11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use(fpsim::Model::tansy);
    start();
    EXPECT_EQ(recalibrations(c.calls), c.recalibrated_at);
  }
}

// The chip's texture verdict scripted; nothing enrolled, so nothing matches.
struct ScriptedTexture {
  static int verdict;
  static int check(const uint8_t*, uint8_t*) { return verdict; }
};
int ScriptedTexture::verdict = 0;

TEST_F(SorrelDriverTest, AuthenticateWithoutAMatch) {
  const std::pair<int, int> cases[] = {{103, -3185}, {104, -3187}, {102, -3187}, {100, 0}, {60, 0}, {59, -3186}};
  use(fpsim::Model::sorrel);
  start();
  fp_driver::ModelDriver& driver = sorrel_driver(FP_PRODUCT_ID_SORREL);
  fp_driver::ChipLibrary chip = driver.chip_library();
  chip.texture_check = ScriptedTexture::check;
  driver.use_chip(&chip);
  for (const auto& [verdict, result] : cases) {
    SCOPED_TRACE(verdict);
    ScriptedTexture::verdict = verdict;
    Msg m = verify(3, 0);
    EXPECT_EQ(m.word(1), 0);
    EXPECT_EQ(m.word(2), result);
  }
  driver.use_chip(nullptr);
}

struct ScriptedScore {
  static int score;
  static int updates;
  static const fp_driver::FeatureFunctions functions;
};
int ScriptedScore::score = 0;
int ScriptedScore::updates = 0;
const fp_driver::FeatureFunctions ScriptedScore::functions = {
    fp_feature::sorrel::feature_init,
    fp_feature::sorrel::feature_free,
    [](const uint8_t* image, int rows, int cols, int stamp) {
      return fp_feature::sorrel::feature_extract(image, rows, cols, stamp, 0);
    },
    [](const uint8_t*, const int*) { return ScriptedScore::score; },
    [](uint8_t*, int*) {
      ++ScriptedScore::updates;
      return 0;
    },
    fp_feature::sorrel::feature_merge,
};

TEST_F(SorrelDriverTest, UpdateNeedsAScoreOfTen) {
  for (const auto& [score, result, updates] : {std::tuple<int, int, int>{9, -1, 0}, {10, 0, 1}}) {
    SCOPED_TRACE(score);
    use(fpsim::Model::tansy);
    start(base_config(50 + score));
    ASSERT_GT(enroll(3, 3), 0);
    sorrel_driver(FP_PRODUCT_ID_TANSY).use_feature(&ScriptedScore::functions);
    ScriptedScore::score = score;
    ScriptedScore::updates = 0;
    EXPECT_NE(verify(3, 12).word(1), 0);
    EXPECT_EQ(send(214).word(0), result);
    EXPECT_EQ(ScriptedScore::updates, updates);
  }
}

TEST_F(SorrelDriverTest, NavigationSavesSetsAndRestoresRegister36) {
  // On the tansy type register 36 is the level: a resting finger is followed
  // at the gesture's level and, lifted, ends it with the old level back. The
  // Sorrel type's gesture writes register 36 too, and its level register 40
  // keeps the 223 of nav_start.
  for (const fpsim::Model model : {fpsim::Model::tansy, fpsim::Model::sorrel}) {
    SCOPED_TRACE(fpsim::model_name(model));
    const bool tansy = model == fpsim::Model::tansy;
    use(model);
    start();
    sim_.clear_trace();
    ASSERT_EQ(send(222).word(0), 0);
    EXPECT_EQ(writes_of(52).back(), 111);
    EXPECT_EQ(tansy ? writes_of(36).back() : writes_of(40).back(), tansy ? 128 : 223);
    const uint8_t before = sim_.register_value(36);
    place(3, 0);
    sim_.clear_trace();
    int state = 0;
    for (int i = 0; i < 4; ++i) {
      state = send(223, {{1, state}}).word(0);
      EXPECT_EQ(state, 16) << i;
    }
    std::vector<int> written = writes_of(36);
    ASSERT_FALSE(written.empty());
    EXPECT_TRUE(written.front() == 112 || written.front() == 96) << written.front();
    EXPECT_TRUE(writes_of(40).empty());
    if (!tansy) continue;
    sim_.lift_finger();
    EXPECT_EQ(send(223, {{1, state}}).word(0), 32);
    EXPECT_EQ(sim_.register_value(36), before);
    EXPECT_EQ(send(224).word(0), 0);  // the finger rested still
  }
}

TEST_F(SorrelDriverTest, TansySwipesGiveOneCodePerDirection) {
  use(fpsim::Model::tansy);
  start();
  std::map<int, std::string> seen;
  for (const Direction& d : kDirections) {
    SCOPED_TRACE(d.name);
    std::vector<int> states;
    const int code = swipe(d.sx, d.sy, 40, 3.0, 10, &states);
    EXPECT_EQ(states.back(), 32);
    EXPECT_TRUE(std::all_of(states.begin(), states.end() - 1, [](int s) { return s == 16; }));
    EXPECT_NE(code, 0);
    EXPECT_EQ(seen.count(code), 0u) << "the same code as " << seen[code];
    seen[code] = d.name;
    std::vector<int> again;
    EXPECT_EQ(swipe(d.sx, d.sy, 40, 3.0, 10, &again), code);
  }
}

}  // namespace
