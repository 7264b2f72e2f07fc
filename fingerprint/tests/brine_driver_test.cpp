// The Brine driver behind the dispatcher, on the in-process simulated sensor
// with synthetic fingers: enrolment and verification, what survives a
// restart, capture levels, the temperature count, enrolment and update
// rules, the factory and debug images, navigation and the failure paths.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <tee/heap.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/service/feature_instances.h"
#include "fingerprint/service/fp_grey_bmp.h"
#include "fingerprint/service/fp_model_driver.h"
#include "fingerprint/service/fp_template_store.h"
#include "fingerprint/tests/driver_fixture.h"

namespace {

using driver_test::base_config;
using driver_test::Direction;
using driver_test::DriverFixture;
using driver_test::kDirections;
using driver_test::Msg;
using fpsim::SpiEvent;

constexpr int kUser = 77;
constexpr char kSlot0[] = "datavendorde0fpdatagroup-1-template-0data";

int32_t get_i32(const std::vector<uint8_t>& b, size_t at) {
  int32_t v;
  memcpy(&v, b.data() + at, sizeof(v));
  return v;
}

class BrineDriverTest : public DriverFixture {};

// ---------------------------------------------------------------- the road

TEST_F(BrineDriverTest, EnrolledFingerMatchesWithATokenAndOthersDoNot) {
  start();
  Msg s = enroll_start(kUser);
  EXPECT_EQ(s.word(2), 0);
  const int id = s.word(0);
  ASSERT_GT(id, 0);
  for (int i = 0; i < 12; ++i) touch(3, static_cast<uint64_t>(i));
  Msg e = send(208);
  EXPECT_EQ(e.word(0), 0);
  std::vector<uint8_t> ids = sim_.last_report(teeos::FP_REQ_TEMPLATE_IDS);
  ASSERT_EQ(ids.size(), sizeof(teeos::fp_template_ids));
  EXPECT_EQ(get_i32(ids, 0), 1);
  EXPECT_EQ(get_i32(ids, 4), id);

  Msg genuine = verify(3, 12);
  EXPECT_EQ(genuine.word(0), 1);
  EXPECT_EQ(genuine.word(1), id);
  EXPECT_EQ(genuine.word(2), 0);
  const uint8_t* token = genuine.payload() + 16;
  EXPECT_TRUE(fp_token::verify("the keymaster's token key", token));
  fp_token::Fields f = fp_token::decode(token);
  EXPECT_EQ(f.user_id, static_cast<uint64_t>(kUser));
  EXPECT_EQ(f.type, fp_token::kTypeFingerprint);
  EXPECT_EQ(f.challenge, 0x0102030405060708ull);

  for (uint64_t other : {4, 5}) {
    Msg impostor = verify(other, 12);
    EXPECT_EQ(impostor.word(1), 0) << other;
    EXPECT_TRUE(impostor.word(2) == -3186 || impostor.word(2) == 0 || impostor.word(2) == -3187) << impostor.word(2);
  }
}

TEST_F(BrineDriverTest, CalibrationTemplatesAndAuthenticatorIdSurviveARestart) {
  Msg first = init();
  ASSERT_EQ(first.word(PROTOCOL_WORD_STATUS), 0);
  EXPECT_EQ(first.config().bkg_saved, 0);
  EXPECT_EQ(send(221).word(0), 0);
  start();
  const int id = enroll(3, 12);
  ASSERT_GT(id, 0);
  const uint64_t authenticator = authenticator_id();

  restart();
  sim_.clear_trace();
  Msg again = init();
  ASSERT_EQ(again.word(PROTOCOL_WORD_STATUS), 0);
  EXPECT_EQ(again.config().bkg_saved, 1);
  EXPECT_EQ(again.config().recalibrate, 0);
  // The dummy columns of one fresh frame against the stored background; no
  // search of the reference control or the dummy reference.
  EXPECT_EQ(count(SpiEvent::frame_read), 1u);
  EXPECT_EQ(count(SpiEvent::partial_read), 0u);
  EXPECT_TRUE(writes_of(44).empty());
  std::vector<int> refctrl = writes_of(28);
  EXPECT_TRUE(std::all_of(refctrl.begin(), refctrl.end(), [](int v) { return v == fpsim::kDocumentedRefctrl; }));

  // A second 201 answers from the stored configuration alone.
  sim_.clear_trace();
  Msg second = init();
  EXPECT_EQ(second.config().bkg_saved, 1);
  EXPECT_TRUE(sim_.trace().empty());

  Msg g = Msg(202);
  g.set_config(base_config()).send();
  std::vector<uint8_t> ids = sim_.last_report(teeos::FP_REQ_TEMPLATE_IDS);
  EXPECT_EQ(get_i32(ids, 0), 1);
  EXPECT_EQ(get_i32(ids, 4), id);
  EXPECT_EQ(authenticator_id(), authenticator);
  EXPECT_EQ(verify(3, 12).word(1), id);
}

// A stored calibration whose dummy columns no longer follow the sensor asks
// the client to recalibrate.
TEST_F(BrineDriverTest, ChangedDummyColumnsAskForRecalibration) {
  ASSERT_EQ(init().word(PROTOCOL_WORD_STATUS), 0);
  ASSERT_EQ(send(221).word(0), 0);
  restart();
  fpsim::Faults faults;
  for (int r = 0; r < 64; r += 2) faults.dead_dummy_rows.insert(r);
  sim_.set_faults(faults);
  Msg m = init();
  EXPECT_EQ(m.word(PROTOCOL_WORD_STATUS), 0);
  EXPECT_EQ(m.config().recalibrate, 1);
  send(221);
  EXPECT_EQ(init().config().recalibrate, 0);
}

// ---------------------------------------------------------------- capture

TEST_F(BrineDriverTest, SaturatedTestFrameLowersTheCaptureLevel) {
  const int hot = fpsim::AnalogParams{}.hot_pixel - 256;  // a hot pixel's value at level 0
  struct Case {
    int saturated;
    std::vector<int> levels;  // register 36, in order
  };
  const Case cases[] = {{9, {128, 0, 128 - hot / 2}}, {8, {128}}};
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saturated);
    fpsim::Faults faults;
    faults.saturated_test_pixels = c.saturated;
    sim_.set_faults(faults);
    sim_.clear_trace();
    EXPECT_EQ(send(210, {{0, 2}}).word(2), 0);
    std::vector<int> levels = writes_of(36);
    // Capture mode writes the level too; what counts comes after it.
    ASSERT_GE(levels.size(), c.levels.size());
    EXPECT_EQ(std::vector<int>(levels.end() - static_cast<long>(c.levels.size()), levels.end()), c.levels);
    // The final frame is read at that level: the last transfer.
    std::vector<SpiEvent> t = sim_.trace();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back().kind, SpiEvent::frame_read);
    EXPECT_EQ(sim_.register_value(36), c.levels.back());
  }
}

TEST_F(BrineDriverTest, SixthFailingTemperatureCheckRecalibratesOnce) {
  start();
  // Dark pixels fail the temperature check; the finger is away.
  fpsim::Faults faults;
  faults.dead_pixels = 200;
  sim_.set_faults(faults);
  std::vector<int> recalibrated_at;
  for (int call = 1; call <= 14; ++call) {
    sim_.clear_trace();
    send(210, {{0, 2}});
    std::vector<int> refctrl = writes_of(28);
    // A calibration starts its search at reference control 0.
    if (std::count(refctrl.begin(), refctrl.end(), 0) > 0) recalibrated_at.push_back(call);
  }
  // The finger has been away since the start: every call checks, the sixth
  // recalibrates, and six more are needed for the next time.
  EXPECT_EQ(recalibrated_at, (std::vector<int>{6, 12}));
}

// ---------------------------------------------------------------- enrolment and update

// Scripted scores in place of the Brine algorithm's matching; extraction,
// merging and updating go on as before, and an update leaves a mark.
struct ScriptedFeature {
  static int score;
  static int updates;
  static int rows;
  static int cols;
  static const fp_driver::FeatureFunctions functions;
};
int ScriptedFeature::score = 0;
int ScriptedFeature::updates = 0;
int ScriptedFeature::rows = 0;
int ScriptedFeature::cols = 0;
const fp_driver::FeatureFunctions ScriptedFeature::functions = {
    fp_feature::brine::feature_init,
    fp_feature::brine::feature_free,
    [](const uint8_t* image, int r, int c, int stamp) {
      ScriptedFeature::rows = r;
      ScriptedFeature::cols = c;
      return fp_feature::brine::feature_extract(image, r, c, stamp);
    },
    [](const uint8_t*, const int*) { return ScriptedFeature::score; },
    [](uint8_t* records, int* count) {
      ++ScriptedFeature::updates;
      records[0] ^= 0xFF;
      (void)count;
      return 0;
    },
    fp_feature::brine::feature_merge,
};

struct EnrolCase {
  const char* what;
  std::function<void(protocol_config&)> configure;
  std::function<int(BrineDriverTest&)> run;
  int expected;
};

// The same impostor touch on one template, with the verdicts of its
// captures in order ('1' accepted): they follow the frame captured, each with
// the sensor's own temporal noise, and not what was verified before.
class BrineImpostorOrderTest : public BrineDriverTest {
 protected:
  static constexpr uint64_t kEnrolled = 100012;
  static constexpr uint64_t kImpostor = 100013;
  static constexpr uint64_t kTouch = 101;

  void enrol() {
    start();
    ASSERT_GT(enroll(kEnrolled, 12), 0);
  }
  std::string impostor(int captures) {
    std::string v;
    for (int i = 0; i < captures; ++i) v += verify(kImpostor, kTouch).word(1) != 0 ? '1' : '0';
    return v;
  }
};

TEST_F(BrineImpostorOrderTest, WithNoiseAcceptedRightAfterTheMatchAndWithNothingBetween) {
  enrol();
  std::string v = impostor(1);
  ASSERT_NE(verify(kEnrolled, kTouch).word(1), 0);
  v += impostor(6);
  // Refused first, accepted right after the enrolled finger's match...
  EXPECT_EQ(v.substr(0, 2), "01") << v;
  // ...and refused and then accepted again with nothing verified in between.
  EXPECT_NE(v.find("01", 1), std::string::npos) << v;
}

TEST_F(BrineImpostorOrderTest, WithoutNoiseOneVerdictWhateverCameBefore) {
  // Every capture of the touch is then the same frame, the background too.
  fpsim::AnalogParams quiet = sim_.analog();
  quiet.noise = 0;
  sim_.set_analog(quiet);
  enrol();
  std::string v = impostor(1);
  ASSERT_NE(verify(kEnrolled, kTouch).word(1), 0);
  EXPECT_EQ(send(214).word(0), 0);  // the update the framework asks after a match
  v += impostor(3);
  restart();
  start();
  v += impostor(1);
  EXPECT_EQ(v, std::string(v.size(), v[0]));
}

class BrineEnrolTest : public BrineDriverTest {
 public:
  using BrineDriverTest::enroll;
  using BrineDriverTest::enroll_start;
  using BrineDriverTest::send;
  using BrineDriverTest::storage;
  using BrineDriverTest::touch;
  using BrineDriverTest::verify;
  using BrineDriverTest::authenticator_id;
  // Slot 0's storage file of the case's group.
  std::string slot0() const {
    return storage("datavendorde0fpdatagroup-" + std::to_string(group_) + "-template-0data");
  }
  int group_ = 0;
};

TEST_F(BrineEnrolTest, EnrolmentAndUpdateRules) {
  const EnrolCase cases[] = {
      {"a centred 40 x 40 window stores crop_x 12",
       [](protocol_config& c) {
         c.crop_enable = 1;
         c.crop_width = c.crop_height = 40;
         c.crop_x = c.crop_y = -1;
       },
       [](BrineDriverTest& t) {
         BrineEnrolTest& e = static_cast<BrineEnrolTest&>(t);
         e.enroll_start(kUser);
         e.touch(3, 0);
         Msg echo = e.send(202);  // a refused record: 202 echoes the stored one
         EXPECT_EQ(echo.config().crop_y, 12);
         EXPECT_EQ(ScriptedFeature::rows, 40);
         EXPECT_EQ(ScriptedFeature::cols, 40);
         return echo.config().crop_x;
       },
       12},
      {"crop off: the whole image is extracted", nullptr,
       [](BrineDriverTest& t) {
         BrineEnrolTest& e = static_cast<BrineEnrolTest&>(t);
         e.enroll_start(kUser);
         e.touch(3, 0);
         return ScriptedFeature::rows * 100 + ScriptedFeature::cols;
       },
       6464},
      {"re-enrolling an enrolled finger", [](protocol_config& c) { c.check_duplicate = 1; },
       [](BrineDriverTest& t) {
         BrineEnrolTest& e = static_cast<BrineEnrolTest&>(t);
         EXPECT_GT(e.enroll(3, 12), 0);
         e.enroll_start(kUser);
         return e.touch(3, 12);
       },
       -2989},
      {"texture below the threshold", [](protocol_config& c) { c.texture_threshold = 101; },
       [](BrineDriverTest& t) {
         BrineEnrolTest& e = static_cast<BrineEnrolTest&>(t);
         e.enroll_start(kUser);
         return e.touch(3, 0);
       },
       -2987},
      {"a sixth template", nullptr,
       [](BrineDriverTest& t) {
         BrineEnrolTest& e = static_cast<BrineEnrolTest&>(t);
         for (uint64_t f = 10; f < 15; ++f) EXPECT_GT(e.enroll(f, 1), 0) << f;
         return e.enroll_start(kUser).word(0);
       },
       -1},
      {"update after a match of score 4", nullptr,
       [](BrineDriverTest& t) {
         BrineEnrolTest& e = static_cast<BrineEnrolTest&>(t);
         EXPECT_GT(e.enroll(3, 2), 0);
         brine_driver().use_feature(&ScriptedFeature::functions);
         ScriptedFeature::score = 4;
         EXPECT_NE(e.verify(3, 12).word(1), 0);
         int r = e.send(214).word(0);
         EXPECT_EQ(ScriptedFeature::updates, 0);
         return r;
       },
       -1},
      {"update after a good match rewrites the slot file", nullptr,
       [](BrineDriverTest& t) {
         BrineEnrolTest& e = static_cast<BrineEnrolTest&>(t);
         const int id = e.enroll(3, 2);
         EXPECT_GT(id, 0);
         const std::string before = testing_support::read_file(e.slot0());
         brine_driver().use_feature(&ScriptedFeature::functions);
         ScriptedFeature::score = 5;
         EXPECT_EQ(e.verify(3, 12).word(1), id);
         EXPECT_EQ(e.send(214).word(0), 0);
         EXPECT_EQ(ScriptedFeature::updates, 1);
         const std::string after = testing_support::read_file(e.slot0());
         EXPECT_EQ(after.size(), static_cast<size_t>(TEMPLATE_SLOT_SIZE));
         EXPECT_EQ(after.size(), before.size());
         // The first record's first byte, behind the header and the count.
         return after.size() > 288 && after[288] == static_cast<char>(before[288] ^ 0xFF) ? 1 : 0;
       },
       1},
      {"removal renews the authenticator id and the finger no longer matches", nullptr,
       [](BrineDriverTest& t) {
         BrineEnrolTest& e = static_cast<BrineEnrolTest&>(t);
         const int id = e.enroll(3, 12);
         EXPECT_EQ(e.verify(3, 12).word(1), id);
         const uint64_t before = e.authenticator_id();
         EXPECT_EQ(e.send(215, {{0, id}}).word(1), 0);
         EXPECT_NE(e.authenticator_id(), before);
         return e.verify(3, 12).word(1);
       },
       0},
  };
  int group = 10;
  for (const EnrolCase& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    ScriptedFeature::rows = ScriptedFeature::cols = ScriptedFeature::updates = 0;
    brine_driver().use_feature(nullptr);
    group_ = group++;
    protocol_config config = base_config(group_);
    if (c.configure) c.configure(config);
    start(config);
    // Extraction is watched in every case; matching stays real until a case
    // scripts it.
    static const fp_driver::FeatureFunctions watched = {
        fp_feature::brine::feature_init,  fp_feature::brine::feature_free,   ScriptedFeature::functions.extract,
        fp_feature::brine::feature_match, fp_feature::brine::feature_update, fp_feature::brine::feature_merge,
    };
    brine_driver().use_feature(&watched);
    EXPECT_EQ(c.run(*this), c.expected);
  }
}

// ---------------------------------------------------------------- images

TEST(GreyBmpHeader, Fields) {
  struct Case {
    int header_size;
    int width;
    int height;
    int result;
    uint32_t file_size;
    uint32_t image_size;
  };
  const Case cases[] = {
      {1078, 48, 48, 1078, 3382, 2304},  {1078, 96, 112, 1078, 11830, 10752}, {1078, 64, 64, 1078, 5174, 4096},
      {1077, 64, 64, -1, 0, 0},          {1079, 64, 64, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header_size * 1000000 + c.width * 1000 + c.height);
    std::vector<uint8_t> out(1100, 0xEE);
    EXPECT_EQ(grey_bmp_header(out.data(), c.header_size, c.width, c.height), c.result);
    if (c.result < 0) {
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xEE; }));
      continue;
    }
    EXPECT_EQ(out[0], 'B');
    EXPECT_EQ(out[1], 'M');
    EXPECT_EQ(static_cast<uint32_t>(get_i32(out, 2)), c.file_size);
    EXPECT_EQ(get_i32(out, 10), 1078);
    EXPECT_EQ(get_i32(out, 14), 40);
    EXPECT_EQ(get_i32(out, 18), c.width);
    EXPECT_EQ(get_i32(out, 22), c.height);
    EXPECT_EQ(out[26] | out[27] << 8, 1);
    EXPECT_EQ(out[28] | out[29] << 8, 8);
    EXPECT_EQ(get_i32(out, 30), 0);
    EXPECT_EQ(static_cast<uint32_t>(get_i32(out, 34)), c.image_size);
    EXPECT_EQ(get_i32(out, 38), 12);
    EXPECT_EQ(get_i32(out, 42), 12);
    EXPECT_EQ(get_i32(out, 46), 256);
    EXPECT_EQ(get_i32(out, 50), 0);
    for (int i : {0, 1, 128, 255}) {
      EXPECT_EQ(std::vector<uint8_t>(out.begin() + 54 + 4 * i, out.begin() + 58 + 4 * i),
                (std::vector<uint8_t>{uint8_t(i), uint8_t(i), uint8_t(i), 0}));
    }
    EXPECT_EQ(out[1078], 0xEE);  // nothing past the header
  }
}

TEST_F(BrineDriverTest, FactoryImagesAreFourGreyBitmaps) {
  start();
  place(3, 0);
  int32_t count = 0;
  std::vector<uint8_t> out = fetch(236, &count);
  ASSERT_EQ(out.size(), 23606u);
  EXPECT_GT(count, 1024);  // the press count of a finger on the sensor
  for (size_t at : {0u, 6144u, 12288u, 18432u}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(out[at], 'B');
    EXPECT_EQ(out[at + 1], 'M');
    EXPECT_EQ(get_i32(out, at + 2), 5174);
    EXPECT_EQ(get_i32(out, at + 18), 64);
    EXPECT_EQ(get_i32(out, at + 22), 64);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + at + 54 + 1020, out.begin() + at + 1078),
              (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0x00}));
  }
  // The processed image twice, and the background's pixels last.
  EXPECT_TRUE(std::equal(out.begin() + 7222, out.begin() + 7222 + 4096, out.begin() + 13366));
  const uint8_t* bkg = fpbrine_get_bkg_image();
  for (int r = 0; r < 64; ++r) {
    ASSERT_TRUE(std::equal(bkg + 65 * r + 1, bkg + 65 * r + 65, out.begin() + 19510 + 64 * r)) << r;
  }
}

TEST_F(BrineDriverTest, DebugCaptureCarriesTextureAndDifference) {
  start();
  place(3, 0);
  std::vector<uint8_t> first = fetch(245);
  ASSERT_EQ(first.size(), 12296u);
  EXPECT_EQ(std::string(first.begin() + 6144, first.begin() + 6146), "BM");
  const int texture = get_i32(first, 12288);
  EXPECT_TRUE(texture >= 30 && texture <= 102) << texture;
  EXPECT_EQ(get_i32(first, 12292), 0);
  sim_.lift_finger();
  place(4, 0);
  std::vector<uint8_t> second = fetch(245);
  ASSERT_EQ(second.size(), 12296u);
  EXPECT_GT(get_i32(second, 12292), 0);
}

TEST_F(BrineDriverTest, DebugImageOnlyWhenCreateMadeIt) {
  struct Case {
    const char* what;
    bool at_create;
    int32_t word128;
  };
  const Case cases[] = {{"set at create", true, 0}, {"set by 241 only", false, -1}};
  int group = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    protocol_config config = base_config(group++);
    config.debug_image = c.at_create ? 1 : 0;
    start(config);
    config.debug_image = 1;
    ASSERT_EQ(Msg(241).set_config(config).send().word(PROTOCOL_WORD_STATUS), 0);
    place(3, 0);
    send(210, {{0, 0}});
    std::vector<uint8_t> raw(sim_.last_rows());
    std::vector<uint8_t> pixels;
    for (int chunk = 0; chunk < 8; ++chunk) {
      Msg m = send(252, {{0, chunk}});
      EXPECT_EQ(m.word(128), c.word128) << chunk;
      pixels.insert(pixels.end(), m.payload(), m.payload() + 512);
    }
    if (!c.at_create) continue;
    // Chunks 0 to 7: the frame's pixels without the dummy column.
    ASSERT_EQ(raw.size(), 64u * 65u);
    for (int r = 0; r < 64; ++r) {
      ASSERT_TRUE(std::equal(raw.begin() + 65 * r + 1, raw.begin() + 65 * r + 65, pixels.begin() + 64 * r)) << r;
    }
  }
}

// ---------------------------------------------------------------- navigation

class BrineNavigationTest : public BrineDriverTest {
 protected:
  void SetUp() override {
    BrineDriverTest::SetUp();
    start();
  }
  // A swipe of 10 frame reads in one direction; the states 223 answered and
  // the code of 224.
  int swipe(int sx, int sy, std::vector<int>* states) { return DriverFixture::swipe(sx, sy, 36, 3.0, 10, states); }
};

TEST_F(BrineNavigationTest, SwipesGiveOneCodePerDirection) {
  std::map<int, std::string> seen;
  for (const Direction& d : kDirections) {
    SCOPED_TRACE(d.name);
    sim_.clear_trace();
    std::vector<int> states;
    const int code = swipe(d.sx, d.sy, &states);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), 32);
    EXPECT_TRUE(std::all_of(states.begin(), states.end() - 1, [](int s) { return s == 16; }));
    EXPECT_GT(states.size(), 2u);
    EXPECT_NE(code, 0);
    EXPECT_EQ(seen.count(code), 0u) << "the same code as " << seen[code];
    seen[code] = d.name;
    // The gesture ran at its own level, and the level before it is back.
    std::vector<int> levels = writes_of(36);
    EXPECT_TRUE(std::any_of(levels.begin(), levels.end(), [](int v) { return v == 112 || v == 96; }));
    EXPECT_EQ(levels.back(), 128);
    EXPECT_EQ(sim_.register_value(36), 128);
    std::vector<int> again_states;
    EXPECT_EQ(swipe(d.sx, d.sy, &again_states), code);
  }
}

TEST_F(BrineNavigationTest, OtherStateWordsStayAsTheyCame) {
  EXPECT_EQ(send(222).word(0), 0);
  place(3, 0);
  EXPECT_EQ(send(223, {{1, 5}}).word(0), 5);
  sim_.lift_finger();
  EXPECT_EQ(send(223, {{1, 5}}).word(0), 5);
  EXPECT_EQ(send(223, {{1, 0}}).word(0), 32);
}

// ---------------------------------------------------------------- failures

TEST_F(BrineDriverTest, FailurePaths) {
  // A cover type the chip does not take: create gives back what it took,
  // and the next 201 creates the driver.
  protocol_config bad = base_config();
  bad.cover_type = 1;
  EXPECT_EQ(init(bad).word(PROTOCOL_WORD_STATUS), -3100);
  EXPECT_EQ(init().word(PROTOCOL_WORD_STATUS), 0);

  // A directory where the slot file goes: enrol end reports the store.
  ASSERT_TRUE(testing_support::make_dirs(storage(kSlot0)));
  start();
  Msg s = enroll_start(kUser);
  ASSERT_GT(s.word(0), 0);
  touch(3, 0);
  EXPECT_LT(send(208).word(0), 0);

  // After 251 the driver is gone.
  EXPECT_EQ(send(251).word(0), 0);
  Msg m = send(207);
  for (size_t w = 0; w < 3; ++w) EXPECT_EQ(m.word(w), -3198) << w;
}

TEST_F(BrineDriverTest, CreateThatCannotAllocateStartsAfreshNextTime) {
  // The fill comes first at the first 201; make it succeed, then fail
  // create's allocations one after the other.
  for (size_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    restart();
    sensor_ops* ops = nullptr;
    ASSERT_EQ(init_adapter_sensor(&ops), FP_PRODUCT_ID_BRINE);
    protocol_config c = base_config();
    ASSERT_EQ(init_sensor_buffer(), 0);
    teeos::heap_fail_nth(n);
    EXPECT_EQ(ops->create(&c), -3084);
    teeos::heap_fail_nth(0);
    EXPECT_TRUE(logged("failed to alloc memory."));
    EXPECT_EQ(ops->create(&c), 0);
    EXPECT_EQ(ops->destroy(), 0);
  }
}

}  // namespace
