// The command dispatcher over a recording stand-in driver and the simulated
// sensor: every command code, the service's life, configurations, template
// groups, tokens, chunked outputs and the tool commands.
#include <gtest/gtest.h>
#include <string.h>
#include <tee/fingerprint_device.h>
#include <tee/reset.h>
#include <tee/time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/service/fp_auth.h"
#include "fingerprint/service/fp_dispatcher.h"
#include "fingerprint/service/fp_output_stage.h"
#include "fingerprint/service/fp_protocol.h"
#include "fingerprint/service/fp_sensor_adapter.h"
#include "fingerprint/service/fp_template_store.h"
#include "fingerprint/tests/random_words.h"
#include "fingerprint/client/fp_token.h"
#include "fingerprint/tests/support/recording_ops.h"
#include "fingerprint/sim/sensor_sim.h"
#include "platform/tee/testing/tee_testing.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/test_support.h"

using recording_ops::Driver;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using Calls = std::vector<std::string>;
using Words = std::vector<std::pair<size_t, int32_t>>;
using Ranges = std::vector<std::pair<size_t, size_t>>;

namespace {

// Storage file names are built from this path with the slashes, the underscore and the dot
// dropped, so "/data/vendor_de/0/fpdata/group-0-template-1.data" is stored as
// "datavendorde0fpdatagroup-0-template-1data". Tests below spell such names out, so a new
// directory here means new names there.
constexpr char kDir[] = "/data/vendor_de/0/fpdata";
constexpr int kNotRecognised = -3198;

// Every field not set here is zero, so a caller that changes one field tests just that field.
// Crop, debug image and recalibration are therefore off unless a test turns them on.
protocol_config config_for(int group = 0, const char* dir = kDir) {
  protocol_config c{};
  // strncpy zeroes the rest of the field but adds no NUL when the name fills it, so pass names
  // shorter than the field. The test that needs a field without a NUL copies its bytes in
  // directly.
  strncpy(c.template_dir, dir, sizeof(c.template_dir));
  c.group_id = group;
  c.cover_type = 2;
  return c;
}

// One message at the very end of its own allocation: under AddressSanitizer
// a write past byte 1023 stops the test.
class Msg {
 public:
  // Both loops together fill the whole allocation. The result depends on the code alone, so a
  // fresh Msg of the same code shows what an untouched word held, as Msg(215).word(2) does below.
  explicit Msg(uint32_t code) : bytes_(new uint8_t[PROTOCOL_MESSAGE_SIZE]), code_(code) {
    // Payload bytes run 11, 48, 85, 122 and so on, which makes word 0 0x7A55300B. A reply word
    // that should be 0 or -1 can't pass by having been left alone.
    for (size_t i = 0; i < PROTOCOL_PAYLOAD_SIZE; ++i) payload()[i] = static_cast<uint8_t>(i * 37 + 11);
    // The header is the code, low byte first. Code 201 is 0xC9, so the message starts C9 00 00 00.
    for (int i = 0; i < 4; ++i) bytes_[i] = static_cast<uint8_t>(code >> (8 * i));
  }
  uint8_t* payload() { return bytes_.get() + 4; }
  const uint8_t* payload() const { return bytes_.get() + 4; }
  // Words are little-endian and counted from the payload, not from the message: word n is at
  // message byte 4 + 4n. Word 254 is the last one and covers payload bytes 1016 to 1019.
  int32_t word(size_t n) const {
    const uint8_t* p = payload() + 4 * n;
    return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
  }
  // The value goes through uint32_t first, so that a negative result such as -1 shifts as a plain
  // bit pattern.
  void set_word(size_t n, int32_t v) {
    for (int i = 0; i < 4; ++i) payload()[4 * n + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
  }
  // Overwrites the payload from byte 0 on, so individual words have to be set after the
  // configuration.
  void set_config(const protocol_config& c) { memcpy(payload(), &c, sizeof(c)); }
  protocol_config config() const {
    protocol_config c;
    memcpy(&c, payload(), sizeof(c));
    return c;
  }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(bytes_.get(), bytes_.get() + PROTOCOL_MESSAGE_SIZE); }
  // The dispatcher gets the code as an argument and a pointer past the header. The reply lands in
  // the same bytes as the request, which is why tests take a copy with bytes() before sending.
  void send() { dispatch(code_, payload()); }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  uint32_t code_;
};

// Every test gets its own root directory, key file and socket prefix through the environment, then
// a freshly started service. The driver is one shared object, so its calls and scripted results
// have to be reset between lives, while the simulated sensor belongs to the fixture.
class DispatcherTest : public ::testing::Test {
 protected:
  // The key file has to exist before any token is signed or checked, since DEVICE_KEYMASTER_KEY
  // already points at it.
  void SetUp() override {
    ASSERT_TRUE(testing_support::write_file(root_ / "key", "the keymaster's token key"));
    restart();
  }
  // The service as the TEE starts it: every module at its start-up state,
  // the stand-in driver and the simulated sensor in place, the factory
  // commands on. The clock is virtual unless real_clock.
  void restart(bool real_clock = false) {
    // The capture ends before the modules are reset and a new one begins after, so its text
    // belongs to the new life only. Files under root_ are not removed: templates and the
    // authenticator id on storage survive a restart, as they would on a device.
    console_.reset();
    teeos::reset_all();
    if (!real_clock) teeos::use_virtual_clock(1000000000);
    console_.emplace();
    driver_.reset();
    sim_.restore_defaults();
    // These follow the reset, so that they belong to the new start-up state. A test that wants
    // another sensor model, no sensor or no factory commands has to change that after restart()
    // and before the message concerned.
    sensor_adapter_use_fills(Driver::fills());
    teeos::set_fingerprint_device(&sim_);
    dispatch_serve_factory_commands(true);
  }
  // The device is known to the platform by pointer, so the reset runs here, while sim_ is still
  // alive, and not after the fixture's members are gone.
  void TearDown() override {
    console_.reset();
    teeos::reset_all();
  }

  // 201 with a good configuration, then nothing recorded.
  void init(const protocol_config& c = config_for()) {
    Msg m(201);
    m.set_config(c);
    m.send();
    // A failed ASSERT in a helper leaves the helper only. The test is marked as failed but its
    // body goes on, so errors after this one may just be its consequences.
    ASSERT_EQ(m.word(PROTOCOL_WORD_STATUS), 0);
    // Drops the fill and create calls of the first 201, so a test compares only what its own
    // commands caused.
    driver_.clear_calls();
    sim_.clear_trace();
  }
  // 202 loading the group.
  void group(int g, const char* dir = kDir) {
    // Needs init() first. Only the driver's calls are cleared afterwards; the sensor trace keeps
    // what came before.
    Msg m(202);
    m.set_config(config_for(g, dir));
    m.send();
    ASSERT_EQ(m.word(PROTOCOL_WORD_STATUS), 0);
    driver_.clear_calls();
  }
  // A template stored as a driver would at the end of an enrolment.
  int enrol(uint32_t random, uint64_t user) {
    // The queued word is the random part of the new id. Templates that live in one test get
    // different words, so that their ids differ.
    queue_word(random);
    int id = policy_generate_id(user);
    // The content is a filler; these tests look at ids, slots and files and not at template data.
    std::vector<uint8_t> t(TEMPLATE_DATA_SIZE, 0x5A);
    EXPECT_EQ(template_store_put(id, t.data()), 0);
    return id;
  }
  // The result is empty when no report of that kind has been sent, which is how tests check that
  // nothing was reported.
  std::vector<uint8_t> report(uint32_t request) { return sim_.last_report(request); }
  std::string storage(const std::string& name) const { return root_ / "/data/vendor/tee_storage/td/" + name; }

  // The order of these members matters: the directory is created before the variables that hold
  // its path, and because members are destroyed in reverse, the variables are put back before the
  // directory goes.
  TempDir root_;
  ScopedEnv root_env_{"DEVICE_ROOT", root_.path()};
  ScopedEnv key_env_{"DEVICE_KEYMASTER_KEY", root_ / "key"};
  ScopedEnv prefix_env_{"DEVICE_SOCKET_PREFIX", tee_testing::unique_socket_prefix("fpdisp")};
  std::optional<tee_testing::ConsoleCapture> console_;
  fpsim::SensorSim sim_{fpsim::Model::brine};
  Driver& driver_ = Driver::get();
};

// ---------------------------------------------------------------- every code

struct Row {
  // From 200 to 253. The code is also used as an index, code - 200, into the table of covered
  // codes.
  uint32_t code;
  const char* what;
  Words request = {};                        // words set on top of the byte pattern
  std::function<void(Driver&)> script = {};  // results and outputs of the stand-in
  // Compared whole and in order, so an empty list claims that the command makes no driver call at
  // all.
  Calls calls = {};                          // what the stand-in saw
  // A word that isn't listed here, in zeroed or in elsewhere must come back as it was sent.
  // Listing a word is thus the only way to allow a change to it.
  Words reply = {};                          // words the reply carries
  Ranges zeroed = {};                        // payload bytes [from, to) that come back zero
  // These bytes are masked and not compared in the table test, so every range here is a gap that
  // another test has to fill.
  Ranges elsewhere = {};                     // payload bytes checked by other tests
  bool config = false;                    // a good configuration at payload byte 0
};

// One row is one message to a fresh service with group 0 loaded. A code has several rows where its
// reply takes different paths. Rows 219, 220, 225 and 242 script a negative result and expect 0,
// because those replies don't carry the driver's code. Chunked commands ask for chunk 0, the one
// that runs the driver.
std::vector<Row> rows() {
  // Makes the usual script, one operation with one result. The inner lambda copies op and r
  // because it runs long after this call has returned.
  auto result = [](const char* op, int r) { return [=](Driver& d) { d.set_result(op, r); }; };
  return {
      {200, "no-op", {{0, 5}}, nullptr, {}, {}},
      {201, "second init: the stored configuration", {}, nullptr, {}, {}, {}, {{0, 328}}},
      {202, "stored group and directory", {}, nullptr, {}, {{83, 0}}, {}, {{0, 328}}, true},
      {203, "nothing", {}, nullptr, {}, {}},
      {204, "nothing", {}, nullptr, {}, {}},
      {205, "challenge", {}, [](Driver&) { queue_word(0xCAFEF00D); }, {}, {{0, int32_t(0xCAFEF00D)}, {1, 0}}},
      {206, "token that fails", {}, nullptr, {}, {{1, 0}, {2, -1}}},
      {207, "enrol", {{3, 36000}}, result("enroll", -2987), {"enroll()"}, {{0, -2987}, {2, 0}}},
      {208, "enrol end", {}, result("enroll_end", -20), {"enroll_end()"}, {{0, -20}, {1, 0}}},
      {209, "clear", {}, result("clear_templates", 3), {"clear_templates()"}, {{0, 3}, {1, 0}}},
      {210, "capture fails", {}, result("get_proper_image", -3199), {"get_proper_image(frame, 4160, 1)"},
       {{0, -1}, {2, -1}}},
      {210, "pressed", {{0, 2}}, result("press_detect_texture", 1),
       {"get_proper_image(frame, 4160, 1)", "press_detect_texture(frame, 2)"}, {{0, 1}, {2, 0}}},
      {210, "finger still", {{0, 0}}, result("press_detect_texture", -3187),
       {"get_proper_image(frame, 4160, 1)", "press_detect_texture(frame, 0)"}, {{0, -3187}, {2, -3187}}},
      {211, "capture fails", {}, result("get_proper_image", -3197), {"get_proper_image(frame, 4160, 1)"},
       {{1, -3197}, {3, -3197}}},
      {212, "score 0", {}, result("tell_bkg", 0), {"get_proper_image(frame, 4160, 1)", "tell_bkg(frame)"},
       {{0, 0}, {1, -1}}},
      {212, "score 77", {}, result("tell_bkg", 77), {"get_proper_image(frame, 4160, 1)", "tell_bkg(frame)"},
       {{0, 77}, {1, 0}}},
      {212, "capture fails", {}, result("get_proper_image", -3199), {"get_proper_image(frame, 4160, 1)"},
       {{0, -3199}, {1, -3200}}},
      {213, "no match", {{3, 9}, {4, 7200}},
       [](Driver& d) {
         // The return code and the two output values go to different places: -3186 to word 2, the
         // values 2 and 0 to words 0 and 1. Bytes 12 to 95 must be zero, which also wipes the 9
         // that was sent in word 3, so no token bytes appear without a match.
         d.set_result("authenticate", -3186);
         d.set_out_values("authenticate", {2, 0});
       },
       {"authenticate(9, 0)"}, {{0, 2}, {1, 0}, {2, -3186}}, {{12, 96}}},
      {214, "no good match", {}, result("update_template", -1), {"update_template()"}, {{0, -1}}},
      {214, "updated, nothing current", {}, nullptr, {"update_template()"}, {{0, -3092}}},
      {215, "absent id", {{0, 12345}}, nullptr, {}, {{1, -1}}},
      {216, "product id", {}, result("read_product_id", 0x52), {"read_product_id()"}, {{0, 0x52}, {1, 0}}},
      {216, "read fails", {}, result("read_product_id", -3199), {"read_product_id()"}, {{1, -3199}}},
      {217, "calibration", {}, result("calc_init_parameters", -3093), {"calc_init_parameters()"},
       {{0, -3093}, {1, -3093}}},
      {218, "interrupt parameters", {}, result("calc_interrupt_parameters", 7), {"calc_interrupt_parameters()"},
       {{0, 7}, {1, 0}}},
      {219, "detect mode", {{0, 1}}, result("detect_mode", -5), {"detect_mode(1)"}, {{1, 0}}},
      {220, "reverse wakeup", {}, result("reverse_wakeup", -5), {"reverse_wakeup()"}, {{1, 0}}},
      {221, "save", {}, result("save_properties", -20), {"save_properties()"}, {{0, -20}, {1, -20}}},
      {222, "navigation start", {}, result("nav_start", 4), {"nav_start()"}, {{0, 4}, {1, 0}}},
      {223, "state 0", {{1, 0}}, [](Driver& d) { d.set_out_values("nav_track", {16}); }, {"nav_track(0)"},
       {{0, 16}, {1, 0}}},
      {223, "state 0, finger off", {{1, 0}}, [](Driver& d) { d.set_out_values("nav_track", {32}); }, {"nav_track(0)"},
       {{0, 32}, {1, 0}}},
      {223, "state 5", {{1, 5}}, nullptr, {"nav_track(5)"}, {{0, 5}, {1, 0}}},
      {224, "direction", {}, [](Driver& d) { d.set_out_values("nav_get_result", {4}); }, {"nav_get_result(0)"},
       {{0, 4}, {1, 0}}},
      {225, "clear interrupt parameters", {}, result("clear_interrupt_parameters", -1),
       {"clear_interrupt_parameters()"}, {{0, 0}, {1, 0}}},
      {226, "no templates", {}, nullptr, {}, {{0, 0}, {1, 0}, {2, 0}}, {{0, 32}}},
      {227, "raw line", {}, result("read_raw_line", -1), {"read_raw_line()"}, {}, {{0, 8}}},
      {228, "product id check", {}, result("get_product_id", -1), {"get_product_id()"}, {{0, -1}, {1, -1}}},
      {229, "dead pixels", {}, result("deadpix_factory_test", -3095), {"deadpix_factory_test()"},
       {{0, -3095}, {1, -3095}}},
      {230, "interrupt test set-up", {}, result("interrupt_factory_test_pre", 2), {"interrupt_factory_test_pre()"},
       {{0, 2}, {1, 0}}},
      {231, "interrupt test", {}, result("interrupt_factory_test", 0), {"interrupt_factory_test()"}, {{0, 0}, {1, 0}}},
      {232, "capture detect", {}, result("capture_detect", 1), {"capture_detect()"}, {{0, 1}, {1, 0}}},
      {233, "factory enrol", {}, result("factory_test_enroll", 9), {"factory_test_enroll()"}, {{0, 9}}},
      {234, "factory authenticate", {}, result("factory_test_authenticate", -1), {"factory_test_authenticate()"},
       {{0, -1}}},
      {235, "reset work template", {}, nullptr, {"reset_work_template()"}, {{0, 0}}},
      {236, "factory image, chunk 0", {{2, 0}}, result("factory_test_get_image", 812), {"factory_test_get_image(ptr)"},
       {{0, 812}, {1, 0}, {254, 0}}, {{8, 1016}}},
      {237, "raw image, chunk 0", {{2, 0}}, result("read_raw_image", -3), {"read_raw_image(ptr)"},
       {{0, -3}, {1, -3}, {254, 0}}, {{8, 1016}}},
      {238, "product id again", {}, result("read_product_id_alt", 0x52), {"read_product_id_alt()"}, {{0, 0x52}, {1, 0}}},
      {239, "product check", {}, nullptr, {}, {{0, 0x52}, {1, 0}, {2, 5}}},
      {240, "background image, chunk 0", {{2, 0}}, nullptr, {"get_bkg_image(ptr)"}, {{0, 0}, {1, 0}, {254, 0}},
       {{8, 1016}}},
      {241, "configuration update", {}, nullptr, {}, {{82, 0}, {83, 0}}, {}, {}, true},
      {242, "calibrate", {}, result("calibrate", -7), {"calibrate()"}, {{0, 0}, {1, 0}}},
      {243, "image check fails", {}, result("image_check", -4), {"image_check(frame, 480, 20, 14)"},
       {{0, -4}, {1, 0}, {2, -4}}},
      {243, "image check", {},
       [](Driver& d) {
         // image_check keeps its default result here, so the second call is made and its result
         // and output value fill words 0 and 1. In the row above, image_check returns -4, the
         // second call is left out and the code appears in words 0 and 2.
         d.set_result("image_check_result", 6);
         d.set_out_values("image_check_result", {3});
       },
       {"image_check(frame, 480, 20, 14)", "image_check_result(frame, 0)"}, {{0, 6}, {1, 3}, {2, 0}}},
      {244, "storage test, chunk 0", {{2, 0}}, result("storage_test", -1), {"storage_test(ptr)"},
       {{0, -1}, {1, -1}, {254, 0}}, {{8, 1016}}},
      {245, "debug images, chunk 0", {{2, 0}}, result("capture_debug_images", 1), {"capture_debug_images(ptr)"},
       {{0, 1}, {1, 0}, {254, 0}}, {{8, 1016}}},
      {246, "calibration data", {}, result("calc_cali_data", 0), {"calc_cali_data()"}, {{0, 0}, {1, 0}}},
      {247, "register read", {{1, 4}}, nullptr, {}, {{5, 0}}, {}, {{0, 16}}},
      {248, "raw data", {{1, 16}}, nullptr, {}, {{251, 0}, {252, 0}, {253, 0}, {254, 0}}, {}, {{0, 16}}},
      {249, "file write: no NUL in the name", {{0, 3}}, nullptr, {}, {{0, -1}}},
      {250, "file read: no NUL in the name", {{9, 3}}, nullptr, {}, {{254, -1}}},
      {251, "release", {}, result("destroy", 0), {"destroy()"}, {{0, 0}}},
      {252, "debug image kept off at create", {{0, 7}}, nullptr, {}, {{128, 0}}},
      {253, "authenticator id", {}, nullptr, {}, {}, {}, {{0, 8}}},
  };
}

// Builds the expected message from the request: first the reply words are put in, then the zeroed
// ranges, then the masked ranges are taken out of the comparison. What remains must match byte for
// byte, header included, so a command that writes one word too many fails.
TEST_F(DispatcherTest, EveryCodeCallsItsOperationAndWritesOnlyItsWords) {
  std::vector<Row> table = rows();
  // 54 entries for codes 200 to 253. A new code needs a row, a larger count here and the same
  // count in the last loop.
  std::vector<bool> covered(54, false);
  for (const Row& row : table) {
    SCOPED_TRACE(std::to_string(row.code) + " " + row.what);
    covered[row.code - 200] = true;
    // A full restart for every row, so that scripted results, queued words, staged output and a
    // released driver can't leak from one row into the next.
    restart();
    init();
    group(0);
    // The script runs after init() and group(), so those two are never hit by a scripted failure.
    // It matters for 205 as well: a random word queued earlier would go to the authenticator id
    // that the first 201 creates.
    if (row.script) row.script(driver_);

    Msg m(row.code);
    if (row.config) m.set_config(config_for());
    // Set after the configuration, which would otherwise overwrite them.
    for (const auto& w : row.request) m.set_word(w.first, w.second);
    // Taken once the request is complete, so request words that the reply must keep are part of
    // the expectation.
    std::vector<uint8_t> expected = m.bytes();
    m.send();

    EXPECT_EQ(driver_.calls(), row.calls);
    for (const auto& w : row.reply) {
      EXPECT_EQ(m.word(w.first), w.second) << "word " << w.first;
      // The offset is 4 header bytes plus 4 per word, in the same little-endian order that word()
      // reads.
      for (int i = 0; i < 4; ++i) expected[4 + 4 * w.first + i] = static_cast<uint8_t>(uint32_t(w.second) >> (8 * i));
    }
    for (const auto& r : row.zeroed) {
      for (size_t i = r.first; i < r.second; ++i) {
        EXPECT_EQ(m.payload()[i], 0) << "payload byte " << i;
        expected[4 + i] = 0;
      }
    }
    std::vector<uint8_t> got = m.bytes();
    for (const auto& r : row.elsewhere) {
      // Copying the expected bytes over the received ones makes these ranges equal by definition.
      for (size_t i = r.first; i < r.second; ++i) got[4 + i] = expected[4 + i];
    }
    for (size_t i = 0; i < got.size(); ++i) {
      // Only the first differing byte is reported; one stray write would otherwise give a failure
      // for each byte it touched.
      if (got[i] != expected[i]) {
        ADD_FAILURE() << "message byte " << i << " changed";
        break;
      }
    }
  }
  for (int c = 0; c < 54; ++c) EXPECT_TRUE(covered[c]) << "no row for " << 200 + c;
}

TEST_F(DispatcherTest, CodesOutsideTheTableChangeNothing) {
  init();
  // 199 and 254 are the direct neighbours of the valid range. 0 and 0xFFFFFFFF would land far
  // outside a table indexed by code - 200 if the range check looked at one end only.
  for (uint32_t code : {0u, 7u, 199u, 254u, 1000u, 0xFFFFFFFFu}) {
    Msg m(code);
    std::vector<uint8_t> before = m.bytes();
    m.send();
    EXPECT_EQ(m.bytes(), before) << code;
  }
  EXPECT_TRUE(driver_.calls().empty());
}

// ---------------------------------------------------------------- life

TEST_F(DispatcherTest, WithoutADriverCommandsAnswerNotRecognisedAndCallNothing) {
  // Uses 207 as a typical driver command. It can be called at any point of the service's life, as
  // it clears the recorded calls itself.
  auto expect_refused = [&](const char* when) {
    SCOPED_TRACE(when);
    driver_.clear_calls();
    Msg m(207);
    std::vector<uint8_t> before = m.bytes();
    m.send();
    EXPECT_EQ(m.word(0), kNotRecognised);
    EXPECT_EQ(m.word(1), kNotRecognised);
    EXPECT_EQ(m.word(2), kNotRecognised);
    std::vector<uint8_t> after = m.bytes();
    // Message byte 16 is payload byte 12, or word 3. The refusal may fill words 0 to 2 and nothing
    // after them.
    EXPECT_TRUE(std::equal(after.begin() + 16, after.end(), before.begin() + 16));
    EXPECT_TRUE(driver_.calls().empty());
  };
  expect_refused("before 201");

  // A 201 that finds no sensor: no device answers.
  teeos::set_fingerprint_device(nullptr);
  Msg first(201);
  first.set_config(config_for());
  first.send();
  EXPECT_EQ(first.word(PROTOCOL_WORD_STATUS), kNotRecognised);
  // Console text is matched exactly as the service prints it, spelling included, so a change to a
  // log message shows up here.
  EXPECT_TRUE(console_->contains("chipid read errer, init sensor fail, chipid= 0"));
  EXPECT_TRUE(console_->contains("[GLENVARROW][protocol_service_init]["));
  EXPECT_TRUE(console_->contains("]sensor not found\n"));
  expect_refused("after a 201 that found no sensor");

  // The next 201 tries again, and finds it.
  teeos::set_fingerprint_device(&sim_);
  // No restart comes before this, so it proves that a 201 without a sensor leaves the service able
  // to start.
  init();
  // After 251 the driver is gone until a restart, and 201 only echoes.
  Msg release(251);
  release.send();
  expect_refused("after 251");
  Msg again(201);
  again.set_config(config_for());
  again.send();
  // An empty list means no fill and no create, so a release is final for this life, unlike a
  // failed start.
  EXPECT_TRUE(driver_.calls().empty());
  expect_refused("after 251 and another 201");
  // 205 and 253 still answer.
  Msg challenge(205);
  challenge.send();
  // The untouched pattern has a non-zero word 1, so 0 shows that the command was answered without
  // a driver.
  EXPECT_EQ(challenge.word(1), 0);
}

TEST_F(DispatcherTest, FirstInitIdentifiesCreatesAndReportsTheBuild) {
  driver_.set_create_edit([](protocol_config* c) {
    c->recalibrate = 1;
    c->bkg_saved = 1;
  });
  Msg m(201);
  m.set_config(config_for(3));
  m.send();
  EXPECT_EQ(m.word(PROTOCOL_WORD_STATUS), 0);
  // 82 is 0x52, the product id that the simulated sensor returns. The list also fixes the order:
  // the operation table is filled for that id before the driver is created.
  EXPECT_EQ(driver_.calls(), (Calls{"fill(82)", "create(ptr)"}));
  protocol_config echoed = m.config();
  EXPECT_EQ(echoed.recalibrate, 1);
  EXPECT_EQ(echoed.bkg_saved, 1);
  EXPECT_EQ(echoed.group_id, 3);
  std::string id(reinterpret_cast<const char*>(m.payload() + PROTOCOL_BUILD_ID_OFFSET), 40);
  EXPECT_EQ(id, fp_build_id);
  // The id has to be 40 lower-case hex digits with a NUL behind them, so that a reader can treat
  // it as a C string.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(m.payload()[PROTOCOL_BUILD_ID_OFFSET + 40], 0);
  // A new message of the same code holds the same pattern, so equality means the word was left
  // alone. 241 does write this word.
  EXPECT_EQ(m.word(PROTOCOL_WORD_82), Msg(201).word(PROTOCOL_WORD_82)) << "word 82 is not written";

  // A second 201 touches neither the driver nor the sensor.
  driver_.clear_calls();
  sim_.clear_trace();
  Msg second(201);
  // Group 5 and "/other" are sent on purpose: the reply must still show group 3, since a running
  // service answers from its stored configuration.
  second.set_config(config_for(5, "/other"));
  second.send();
  EXPECT_TRUE(driver_.calls().empty());
  EXPECT_TRUE(sim_.trace().empty());
  echoed = second.config();
  EXPECT_EQ(echoed.group_id, 3);
  EXPECT_EQ(echoed.recalibrate, 1);
  EXPECT_EQ(echoed.bkg_saved, 1);

  // 221 clears recalibrate in the stored configuration.
  Msg save(221);
  save.send();
  Msg third(201);
  // No configuration is set here, only the byte pattern. Once the service runs, 201 doesn't use
  // its request and can serve as a plain read of the stored configuration, which other tests rely
  // on.
  third.send();
  EXPECT_EQ(third.config().recalibrate, 0);
}

TEST_F(DispatcherTest, FailedCreateIsReportedAndTheNextInitCreatesAgain) {
  // A queued result is used once, so only the first create fails and the second returns the
  // default.
  driver_.queue_result("create", -3100);
  Msg m(201);
  m.set_config(config_for());
  m.send();
  EXPECT_EQ(m.word(PROTOCOL_WORD_STATUS), -3100);
  EXPECT_EQ(driver_.calls(), (Calls{"fill(82)", "create(ptr)"}));
  Msg refused(207);
  refused.send();
  EXPECT_EQ(refused.word(0), kNotRecognised);

  driver_.clear_calls();
  sim_.clear_trace();
  Msg again(201);
  again.set_config(config_for());
  again.send();
  EXPECT_EQ(again.word(PROTOCOL_WORD_STATUS), 0);
  // No second fill: identifying the sensor succeeded, and that part is kept when create fails.
  EXPECT_EQ(driver_.calls(), (Calls{"create(ptr)"}));
  for (const fpsim::SpiEvent& e : sim_.trace()) {
    // Code 4 is the register that the product id is read from, as the 247 test at the end of the
    // tool commands shows.
    EXPECT_FALSE(e.kind == fpsim::SpiEvent::exchange && e.code == 4) << "product id read again: " << e.text();
  }
}

TEST_F(DispatcherTest, FailedFillIsReportedAndTriedAgain) {
  // Unlike a queued result this one stays until it is changed, so it has to be set back to 0
  // before the retry.
  driver_.set_fill_result(-3084);
  Msg m(201);
  m.set_config(config_for());
  m.send();
  EXPECT_EQ(m.word(PROTOCOL_WORD_STATUS), -3084);
  driver_.set_fill_result(0);
  driver_.clear_calls();
  Msg again(201);
  again.set_config(config_for());
  again.send();
  EXPECT_EQ(again.word(PROTOCOL_WORD_STATUS), 0);
  // Here the fill is repeated. A sensor counts as identified only once its fill has succeeded,
  // while a failed create keeps the identification.
  EXPECT_EQ(driver_.calls(), (Calls{"fill(82)", "create(ptr)"}));
}

TEST_F(DispatcherTest, AuthenticatorIdIsCreatedAtFirstInitAndRenewed) {
  // Sent before any 201: the id reads as zero until a first init has loaded or created it.
  Msg before(253);
  before.send();
  EXPECT_EQ(before.word(0), 0);
  EXPECT_EQ(before.word(1), 0);

  // Queued before init(), which draws both words. The first becomes reply word 0, the high half of
  // the id, and the second becomes word 1, the low half.
  queue_word(0x11111111);
  queue_word(0x22222222);
  init();
  Msg id(253);
  id.send();
  EXPECT_EQ(id.word(0), 0x11111111);
  EXPECT_EQ(id.word(1), 0x22222222);
  // The file holds the 64-bit id low byte first, so the low half, 0x22222222, comes before the
  // high half. The explicit length 8 fixes how many bytes are compared.
  EXPECT_EQ(testing_support::read_file(storage("soterrandomauthenticatorid")),
            std::string("\x22\x22\x22\x22\x11\x11\x11\x11", 8));

  group(0);
  // Both the end of an enrolment and a removal replace the id, even a removal that finds nothing
  // to remove. Each pass queues its own code and then 1, so the new id can't be mistaken for the
  // previous one.
  for (uint32_t code : {208u, 215u}) {
    SCOPED_TRACE(code);
    queue_word(code);
    queue_word(1);
    Msg m(code);
    m.set_word(0, 99);  // 215: an id that is not there
    m.send();
    Msg now(253);
    now.send();
    EXPECT_EQ(now.word(0), int32_t(code));
    EXPECT_EQ(now.word(1), 1);
  }
}

TEST_F(DispatcherTest, SavedAuthenticatorIdIsLoadedAtInit) {
  // Only four bytes are on file. They fill the low half, 0x01020304 in word 1, and the high half
  // in word 0 stays 0.
  ASSERT_TRUE(testing_support::write_file(storage("soterrandomauthenticatorid"), "\x04\x03\x02\x01"));
  init();
  Msg id(253);
  id.send();
  EXPECT_EQ(id.word(0), 0);
  EXPECT_EQ(id.word(1), 0x01020304);
}

// ---------------------------------------------------------------- configurations

TEST_F(DispatcherTest, BadConfigurationsAreRefused) {
  // One slash and 127 letters make 128 characters, which fill the field to its last byte.
  std::string long_dir = "/" + std::string(127, 'd');  // no NUL in 128 bytes
  // "<dir>/group-0-template-4.data" is 24 characters after the directory.
  std::string dir_104 = "/" + std::string(103, 'd');  // slot-4 path of 128 characters
  std::string dir_103 = "/" + std::string(102, 'd');  // 127: fits
  struct Case {
    const char* name;
    std::function<void(protocol_config*)> edit;
    bool good;
  };
  const Case cases[] = {
      {"good", [](protocol_config*) {}, true},
      {"no NUL", [&](protocol_config* c) { memcpy(c->template_dir, long_dir.data(), 128); }, false},
      {"relative", [](protocol_config* c) { strcpy(c->template_dir, "data/fp"); }, false},
      {"empty", [](protocol_config* c) { memset(c->template_dir, 0, 128); }, false},
      {"..", [](protocol_config* c) { strcpy(c->template_dir, "/data/../etc"); }, false},
      {".", [](protocol_config* c) { strcpy(c->template_dir, "/data/./fp"); }, false},
      {"empty component", [](protocol_config* c) { strcpy(c->template_dir, "/data//fp"); }, false},
      {"trailing slash", [](protocol_config* c) { strcpy(c->template_dir, "/data/fp/"); }, false},
      {"space", [](protocol_config* c) { strcpy(c->template_dir, "/data/f p"); }, false},
      {"dots and dashes", [](protocol_config* c) { strcpy(c->template_dir, "/data/fp-1.d_x"); }, true},
      {"slot-4 path of 128", [&](protocol_config* c) { strcpy(c->template_dir, dir_104.c_str()); }, false},
      {"slot-4 path of 127", [&](protocol_config* c) { strcpy(c->template_dir, dir_103.c_str()); }, true},
      {"group widens the path", [&](protocol_config* c) {
         strcpy(c->template_dir, dir_103.c_str());
         // Group 10 has one more digit than group 0, so the slot-4 path grows from 127 to 128
         // characters and has no room left for its NUL. The check has to use the real group
         // number, not a fixed length.
         c->group_id = 10;
       }, false},
      {"crop 0 x 0", [](protocol_config* c) { c->crop_enable = 1; }, false},
      {"crop 100 x 100", [](protocol_config* c) {
         c->crop_enable = 1;
         // This sensor model is 64 by 64, so the window is larger than the image.
         c->crop_width = c->crop_height = 100;
       }, false},
      {"crop 64 x 64 at 0", [](protocol_config* c) {
         c->crop_enable = 1;
         // The origin is 0 from config_for, and 0 + 64 reaches the edge exactly, which is allowed.
         c->crop_width = c->crop_height = 64;
       }, true},
      {"crop 40 x 40 centred", [](protocol_config* c) {
         c->crop_enable = 1;
         c->crop_width = c->crop_height = 40;
         // -1 is a request to centre the window and not a position. The next case shows that other
         // negative origins are refused.
         c->crop_x = c->crop_y = -1;
       }, true},
      {"crop at x -2", [](protocol_config* c) {
         c->crop_enable = 1;
         c->crop_width = c->crop_height = 40;
         c->crop_x = -2;
       }, false},
      {"crop past the right edge", [](protocol_config* c) {
         c->crop_enable = 1;
         c->crop_width = c->crop_height = 40;
         // 25 + 40 = 65, one column past the 64 that the sensor has.
         c->crop_x = 25;
       }, false},
      {"crop off: window not looked at", [](protocol_config* c) { c->crop_width = 1000; }, true},
      {"ck_period 9", [](protocol_config* c) { c->ck_period = 9; }, false},
      {"ck_period -6", [](protocol_config* c) { c->ck_period = -6; }, false},
      {"ck_period 8", [](protocol_config* c) { c->ck_period = 8; }, true},
      {"ck_period -5", [](protocol_config* c) { c->ck_period = -5; }, true},
  };
  // Each case goes through all three commands that take a configuration: 201 on a fresh service,
  // then 202 and 241 on a running one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    protocol_config bad = config_for();
    c.edit(&bad);

    // 201: refused after the sensor is identified and before create.
    restart();
    Msg init_msg(201);
    init_msg.set_config(bad);
    init_msg.send();
    EXPECT_EQ(init_msg.word(PROTOCOL_WORD_STATUS), c.good ? 0 : -1);
    // The fill appears for a refused configuration too, because limits such as the crop window
    // depend on the sensor and can be checked only after it has been identified.
    EXPECT_EQ(driver_.calls(), c.good ? (Calls{"fill(82)", "create(ptr)"}) : (Calls{"fill(82)"}));
    if (!c.good) {
      // Nothing was stored or created; a good 201 creates without identifying again.
      driver_.clear_calls();
      Msg good(201);
      // Brings the service up with a known good record, which the refused 202 and 241 below must
      // leave in place. In a good case the record is the case's own.
      good.set_config(config_for());
      good.send();
      EXPECT_EQ(good.word(PROTOCOL_WORD_STATUS), 0);
      EXPECT_EQ(driver_.calls(), Calls{"create(ptr)"});
    }

    // 202 and 241 refuse it and keep the stored one.
    for (uint32_t code : {202u, 241u}) {
      SCOPED_TRACE(code);
      driver_.clear_calls();
      Msg m(code);
      m.set_config(bad);
      m.send();
      EXPECT_EQ(m.word(PROTOCOL_WORD_STATUS), c.good ? 0 : -1);
      if (code == 241) {
        EXPECT_EQ(m.word(PROTOCOL_WORD_82), 0);
      }
      Msg echo(201);
      echo.send();
      protocol_config stored = echo.config();
      // Equality is expected for good cases only. Every bad case differs from config_for() in at
      // least one of these four fields; a new bad case that differs only in another field needs
      // that field added here, or it would wrongly look stored.
      EXPECT_EQ(memcmp(stored.template_dir, bad.template_dir, 128) == 0 && stored.ck_period == bad.ck_period &&
                    stored.crop_enable == bad.crop_enable && stored.crop_width == bad.crop_width,
                c.good);
      EXPECT_TRUE(driver_.calls().empty());
    }
  }
}

// The same configuration can be good for one model and bad for another. Swapping 96 x 112 to 112 x
// 96 on one model shows that width and height are checked separately and in that order.
TEST_F(DispatcherTest, CropWindowsFollowTheModel) {
  struct Case {
    fpsim::Model model;
    int width, height;
    bool good;
  };
  const Case cases[] = {
      {fpsim::Model::wisp, 48, 48, true},    {fpsim::Model::wisp, 49, 48, false},
      {fpsim::Model::sorrel, 96, 112, true}, {fpsim::Model::sorrel, 112, 96, false},
      {fpsim::Model::tansy, 96, 112, true},  {fpsim::Model::quill, 88, 88, true},
      {fpsim::Model::quill, 88, 89, false},  {fpsim::Model::brine, 64, 65, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(fpsim::model_name(c.model)) + " " + std::to_string(c.width) + "x" +
                 std::to_string(c.height));
    restart();
    // Has to come after restart(), which restores the default model, and before the 201 that
    // identifies the sensor.
    sim_.set_model(c.model);
    protocol_config config = config_for();
    config.crop_enable = 1;
    config.crop_width = c.width;
    config.crop_height = c.height;
    Msg m(201);
    m.set_config(config);
    m.send();
    EXPECT_EQ(m.word(PROTOCOL_WORD_STATUS), c.good ? 0 : -1);
  }
}

TEST_F(DispatcherTest, ConfigurationUpdateReplacesTheRecordWithoutReloading) {
  init();
  group(0);
  // Stored under group 0 and still in memory when 241 names another group and directory.
  int id = enrol(0, 1);
  protocol_config c = config_for(4, "/data/elsewhere");
  c.ck_period = 3;
  c.crop_enable = 1;
  c.crop_width = 40;
  c.crop_height = 30;
  c.crop_x = -1;
  c.crop_y = 2;
  c.detect_level = 0x99;
  Msg m(241);
  m.set_config(c);
  m.send();
  EXPECT_EQ(m.word(PROTOCOL_WORD_STATUS), 0);
  EXPECT_EQ(m.word(PROTOCOL_WORD_82), 0);
  EXPECT_TRUE(console_->contains("[GLENVARROW][protocol_update_config]["));
  // The four numbers after ck_period are width, height, x and y of the crop window, printed as
  // sent: -1 is not replaced by the centred position.
  EXPECT_TRUE(console_->contains("]##### ck_period=3 x 40 y 30 xx -1 yy 2 \n"));
  Msg echo(201);
  echo.send();
  EXPECT_EQ(memcmp(echo.payload(), &c, sizeof(c)), 0) << "every field, the reserved ones too";
  Msg list(226);
  list.send();
  EXPECT_EQ(list.word(0), 1);
  // The stored configuration now says group 4, yet the list still shows the template of group 0.
  // 241 changes the record only; loading templates is left to 202.
  EXPECT_EQ(list.word(3), id);
}

// ---------------------------------------------------------------- groups and templates

TEST_F(DispatcherTest, GroupChangeLoadsTheGroupOnlyWhenItChanges) {
  init();
  // A template of group 1 on storage, written by an earlier run.
  protocol_config other = config_for(1);
  // Works on the template store directly, without a 202, so the dispatcher doesn't know that group
  // 1 was ever loaded.
  template_set_group(1, other.template_dir);
  ASSERT_EQ(template_load_group(driver_.store(), TEMPLATE_SLOT_SIZE, 2), 0);
  int id = enrol(0, 5);
  // Clears the copy in memory, so the id can come back later only if the file is really read.
  memset(driver_.store(), 0, size_t(TEMPLATE_SLOTS) * TEMPLATE_SLOT_SIZE);

  // The first 202 reads the group even when 201 named it already.
  Msg first(202);
  first.set_config(config_for(0));
  first.send();
  EXPECT_EQ(first.word(PROTOCOL_WORD_STATUS), 0);
  std::vector<uint8_t> ids = report(teeos::FP_REQ_TEMPLATE_IDS);
  ASSERT_EQ(ids.size(), sizeof(teeos::fp_template_ids));
  // Group 0 is empty: the template enrolled above belongs to group 1.
  EXPECT_EQ(ids[0], 0);

  // The same group and directory again: no file is read.
  console_->clear();
  sim_.clear_trace();
  Msg same(202);
  protocol_config same_config = config_for(0);
  same_config.ck_period = 7;  // only a changed group or directory is taken
  same.set_config(same_config);
  same.send();
  EXPECT_EQ(same.word(PROTOCOL_WORD_STATUS), 0);
  // Storage prints this text for each slot it reads, so its absence shows that no file was read.
  EXPECT_FALSE(console_->contains("glenvarrow rc")) << console_->text();
  // The reply carries the stored configuration, whose ck_period is 0, and not the 7 that was sent.
  EXPECT_EQ(same.config().ck_period, 0);

  // A new group: five slots read, the ids reported.
  console_->clear();
  Msg change(202);
  change.set_config(other);
  change.send();
  EXPECT_EQ(change.word(PROTOCOL_WORD_STATUS), 0);
  size_t reads = 0;
  for (const std::string& w : console_->writes()) reads += w.find("glenvarrow rc = ") != std::string::npos;
  // All five slots are tried although only one has a file; a missing file counts as an empty slot,
  // and the reported count below is 1.
  EXPECT_EQ(reads, 5u);
  ids = report(teeos::FP_REQ_TEMPLATE_IDS);
  teeos::fp_template_ids record;
  ASSERT_EQ(ids.size(), sizeof(record));
  memcpy(&record, ids.data(), sizeof(record));
  EXPECT_EQ(record.count, 1);
  EXPECT_EQ(record.ids[0], id);
  EXPECT_EQ(change.config().group_id, 1);
  // Changing groups is the service's own work on the template store. The driver is not told.
  EXPECT_TRUE(driver_.calls().empty());
}

TEST_F(DispatcherTest, TemplateListEndsWithTheCurrentTemplate) {
  init();
  group(0);
  int a = enrol(0, 1);
  int b = enrol(1, 2);
  // The older template is made current, so the order checked below can't be explained by the order
  // of enrolment.
  ASSERT_EQ(template_select(a, nullptr), 0);
  Msg m(226);
  m.send();
  // The reply has the count in word 0, zeros in words 1 and 2, and ids from word 3 on. Words 3 to
  // 7 leave room for the five slots, and unused ones are zero.
  EXPECT_EQ(m.word(0), 2);
  EXPECT_EQ(m.word(1), 0);
  EXPECT_EQ(m.word(2), 0);
  EXPECT_EQ(m.word(3), b);
  EXPECT_EQ(m.word(4), a);
  for (size_t w = 5; w < 8; ++w) EXPECT_EQ(m.word(w), 0) << w;
}

TEST_F(DispatcherTest, RemovalReportsItsIdsAndStorageResults) {
  init();
  group(0);
  int a = enrol(0, 1);
  int b = enrol(1, 2);
  Msg one(215);
  one.set_word(0, a);
  std::vector<uint8_t> before = one.bytes();
  one.send();
  EXPECT_EQ(one.word(1), 0);
  // Removing one id writes a status and no list, so the word is compared with the pattern of a
  // fresh message.
  EXPECT_EQ(one.word(2), Msg(215).word(2)) << "one id: words 2 to 7 untouched";
  teeos::fp_template_ids record;
  std::vector<uint8_t> ids = report(teeos::FP_REQ_TEMPLATE_IDS);
  ASSERT_EQ(ids.size(), sizeof(record));
  memcpy(&record, ids.data(), sizeof(record));
  EXPECT_EQ(record.count, 1);
  EXPECT_EQ(record.ids[0], b);

  // Remove all, with b's slot file blocked by a directory.
  std::string file = storage("datavendorde0fpdatagroup-0-template-1data");
  // A directory with the same name takes the file's place, so that deleting the slot file fails in
  // a predictable way.
  ASSERT_EQ(unlink(file.c_str()), 0);
  ASSERT_TRUE(testing_support::make_dirs(file));
  Msg all(215);
  // Id 0 stands for every template of the group.
  all.set_word(0, 0);
  all.send();
  // The storage error is in word 1, but the list still names b: the reply says which ids were
  // meant to go, not which files are gone.
  EXPECT_LT(all.word(1), 0);
  EXPECT_EQ(all.word(2), 1);
  EXPECT_EQ(all.word(3), b);

  // 214 passes the storage code of writing the current template.
  int c = enrol(2, 3);  // slot 0 again
  ASSERT_EQ(template_select(c, nullptr), 0);
  Msg update(214);
  update.send();
  EXPECT_EQ(update.word(0), 0);
  // Frees slot 0, so the next enrolment takes it again and writes a file whose name the test
  // knows.
  ASSERT_EQ(template_remove(c, nullptr, nullptr), 0);
  int d = enrol(3, 4);  // slot 0 again
  ASSERT_EQ(template_select(d, nullptr), 0);
  std::string slot0 = storage("datavendorde0fpdatagroup-0-template-0data");
  ASSERT_EQ(unlink(slot0.c_str()), 0);
  // The same trick as above, now for a write: the file can't be opened where a directory stands.
  ASSERT_TRUE(testing_support::make_dirs(slot0));
  Msg failing(214);
  failing.send();
  EXPECT_LT(failing.word(0), 0);
}

TEST_F(DispatcherTest, FingerPresentTestFollowsTheLowestBackgroundScore) {
  init();
  struct Step {
    int score;
    int pressed;
    int present;
  };
  // The steps share one service on purpose, since the lowest score is carried from call to call.
  // After 500 and 450 the reference is 450. 460 gives a rise of 10 and 470 a rise of 20; 460
  // doesn't become the new reference, or 470 would rise by only 10. 900 rises by 450 and still
  // fails, because the press is needed as well.
  const Step steps[] = {
      {500, 1, 1},  // first call: the press alone decides, 500 is kept
      {450, 1, 0},  // 450 is lower: kept, no rise
      {460, 1, 0},  // a rise of 10, below the threshold of 20
      {470, 1, 1},  // a rise of 20
      {900, 0, 0},  // not pressed
  };
  Msg set_threshold(241);
  protocol_config c = config_for();
  // With 20 a rise of exactly 20 counts, so the comparison includes the threshold itself.
  c.threshold = 20;
  set_threshold.set_config(c);
  set_threshold.send();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.score);
    driver_.clear_calls();
    // Both results are queued and used once, so each step brings its own pair.
    driver_.queue_result("tell_bkg", s.score);
    driver_.queue_result("press_detect_texture", s.pressed);
    Msg m(211);
    m.send();
    EXPECT_EQ(driver_.calls(),
              (Calls{"get_proper_image(frame, 4160, 1)", "tell_bkg(frame)", "press_detect_texture(frame, 1)"}));
    EXPECT_EQ(m.word(1), s.present);
    EXPECT_EQ(m.word(3), 0);
  }
}

TEST_F(DispatcherTest, FingerPresentTestSkipsANoBackgroundScore) {
  init();
  // The largest int32_t stands for a capture without a background score. If it were kept, 900
  // would count as a new lowest score in the second call, and the reply would be 0 like that of
  // the 450 step above.
  driver_.queue_result("tell_bkg", 0x7FFFFFFF);
  driver_.queue_result("press_detect_texture", 1);
  Msg first(211);
  first.send();
  EXPECT_EQ(first.word(1), 1);
  // Still no score kept: the press alone decides again.
  driver_.queue_result("tell_bkg", 900);
  driver_.queue_result("press_detect_texture", 1);
  Msg second(211);
  second.send();
  EXPECT_EQ(second.word(1), 1);
}

// ---------------------------------------------------------------- tokens

class TokenTest : public DispatcherTest {
 public:
  // Token tests start with a running service, group 0 loaded and the signing key read. The members
  // are public because the token builders in the case table are lambdas that get a TokenTest& and
  // call them from outside.
  void SetUp() override {
    DispatcherTest::SetUp();
    init();
    group(0);
    ASSERT_TRUE(fp_token::read_key(&key_));
  }
  // 205 returns the low half in word 0 and the high half in word 1. 213 takes its challenge the
  // other way round.
  uint64_t challenge() {
    Msg m(205);
    m.send();
    return uint64_t(uint32_t(m.word(1))) << 32 | uint32_t(m.word(0));
  }
  // Builds a token as a password check would. The signature is made last and written into the
  // token itself, so any later change to a byte makes the token invalid.
  std::vector<uint8_t> password_token(uint64_t challenge, uint64_t user) {
    fp_token::Fields f;
    f.challenge = challenge;
    f.user_id = user;
    f.type = fp_token::kTypePassword;
    std::vector<uint8_t> t = fp_token::encode(f);
    fp_token::sign(key_, t.data());
    return t;
  }
  std::string key_;
};

TEST_F(TokenTest, GoodPasswordTokenStartsTheEnrolment) {
  // One queued word becomes the low half of the challenge; the high half is 0, as the comparison
  // below shows.
  queue_word(0x0BADCAFE);
  uint64_t c = challenge();
  EXPECT_EQ(c, 0x0BADCAFEu);
  driver_.set_result("enroll_start", 1234567);
  Msg m(206);
  std::vector<uint8_t> t = password_token(c, 0x8877665544332211ull);
  memcpy(m.payload(), t.data(), t.size());
  m.send();
  EXPECT_EQ(m.word(2), 0);
  EXPECT_EQ(m.word(0), 1234567);
  EXPECT_EQ(m.word(1), 0);
  // This is 0x8877665544332211 in decimal. Its top bit is set, so the id has to stay unsigned all
  // the way to the driver.
  EXPECT_EQ(driver_.calls(), Calls{"enroll_start(9833440827789222417)"});
}

TEST_F(TokenTest, BadTokensAreRefused) {
  struct Case {
    std::string name;
    std::function<std::vector<uint8_t>(TokenTest&)> token;
    // Restarts the service before the token is built, so that no challenge has been issued in this
    // life.
    bool fresh_service = false;
    // Takes the key away for this case, both while the token is built and while it is checked.
    bool no_key = false;
  };
  std::vector<Case> cases;
  // One case for each of the 32 MAC bytes with a single bit flipped. A comparison that stops early
  // or skips bytes would let one of them through.
  for (int i = 0; i < 32; ++i) {
    cases.push_back({"MAC byte " + std::to_string(i), [i](TokenTest& t) {
                       std::vector<uint8_t> token = t.password_token(t.challenge(), 7);
                       token[fp_token::kMacOffset + i] ^= 0x01;
                       return token;
                     }});
  }
  cases.push_back({"type 2, a token of 213", [](TokenTest& t) {
                     fp_token::Fields f;
                     f.challenge = t.challenge();
                     f.user_id = 7;
                     f.type = fp_token::kTypeFingerprint;
                     std::vector<uint8_t> token = fp_token::encode(f);
                     fp_token::sign(t.key_, token.data());
                     return token;
                   }});
  cases.push_back({"another challenge", [](TokenTest& t) { return t.password_token(t.challenge() + 1, 7); }});
  cases.push_back({"an earlier challenge", [](TokenTest& t) {
                     uint64_t first = t.challenge();
                     // A different low half is queued, so that the second challenge can't equal
                     // the first by chance. Only the latest challenge is accepted.
                     queue_word(uint32_t(first) + 5);
                     t.challenge();
                     return t.password_token(first, 7);
                   }});
  // Challenge 0 with a valid signature: a service that has issued no challenge must not take its
  // zero start value for one.
  cases.push_back({"no 205 since start", [](TokenTest& t) { return t.password_token(0, 7); }, true});
  cases.push_back({"no key, zero MAC", [](TokenTest& t) {
                     fp_token::Fields f;
                     f.challenge = t.challenge();
                     f.user_id = 7;
                     // Left unsigned, so its MAC is all zero. A check that computes nothing
                     // without a key and then compares with zeros would accept it.
                     return fp_token::encode(f);
                   }, false, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fresh_service) {
      restart();
      init();
    }
    // Lives for one pass of the loop, so the key is back for the next case.
    std::optional<ScopedEnv> no_key;
    if (c.no_key) no_key.emplace("DEVICE_KEYMASTER_KEY", nullptr);
    // The token is built before the records are cleared, because most builders send a 205 of their
    // own.
    std::vector<uint8_t> token = c.token(*this);
    console_->clear();
    driver_.clear_calls();
    Msg m(206);
    memcpy(m.payload(), token.data(), token.size());
    // Word 0 holds the first bytes of the token. A refusal leaves them as sent, while word 1 is
    // set to 0.
    int32_t word0 = m.word(0);
    m.send();
    EXPECT_EQ(m.word(2), -1);
    EXPECT_EQ(m.word(0), word0);
    EXPECT_EQ(m.word(1), 0);
    EXPECT_TRUE(driver_.calls().empty());
    EXPECT_TRUE(console_->contains("[GLENVARROW][protocol_enroll_start]["));
    EXPECT_TRUE(console_->contains("]enroll token check fail\n"));
  }
}

TEST_F(TokenTest, MatchYieldsASignedFingerprintToken) {
  // The boot time has to be in place before the restart that uses it.
  ScopedEnv boot("DEVICE_BOOTTIME_S", "1000");
  restart(true);  // the real clock, so that the boot time holds
  // SetUp has already saved an authenticator id, and files outlive a restart. With the file gone,
  // the next init creates an id from the two queued words; otherwise it would load the old one.
  ASSERT_EQ(unlink(storage("soterrandomauthenticatorid").c_str()), 0);
  queue_word(0x01020304);
  queue_word(0x05060708);
  init();
  group(0);
  int id = enrol(0, 0x1122334455667788ull);
  driver_.set_out_values("authenticate", {1, id});
  Msg m(213);
  // Here the high half comes first, so words 0 and 1 give the challenge 0xAABBCCDD00112233 that
  // the token must carry.
  m.set_word(0, int32_t(0xAABBCCDD));  // challenge, high half
  m.set_word(1, 0x00112233);           // low half
  m.set_word(3, 0);
  m.set_word(4, 3600);
  m.send();
  EXPECT_EQ(driver_.calls(), Calls{"authenticate(0, 0)"});
  // Word 4 of the request is kept by the service and not passed to authenticate. The token
  // overwrites that word in the reply, so this getter is the way to see it.
  EXPECT_EQ(protocol_extract_param(), 3600);
  EXPECT_EQ(m.word(0), 1);
  EXPECT_EQ(m.word(1), id);
  EXPECT_EQ(m.word(2), 0);
  EXPECT_EQ(m.word(3), 0);
  // The token starts at word 4, behind match flag, id, result and one zero word.
  const uint8_t* token = m.payload() + 16;
  fp_token::Fields f = fp_token::decode(token);
  EXPECT_EQ(f.version, 0);
  EXPECT_EQ(f.challenge, 0xAABBCCDD00112233ull);
  EXPECT_EQ(f.user_id, 0x1122334455667788ull);
  EXPECT_EQ(f.authenticator_id, 0x0102030405060708ull);
  // These four bytes hold the type, high byte first. 2 marks a fingerprint token, and 206 refuses
  // that type even when the signature is good.
  EXPECT_EQ(std::vector<uint8_t>(token + 25, token + 29), (std::vector<uint8_t>{0, 0, 0, 2}));
  // The boot time of 1000 seconds is 1000000 milliseconds, which the timestamp can't be below.
  EXPECT_GE(f.timestamp, 1000000u);
  std::string key;
  ASSERT_TRUE(fp_token::read_key(&key));
  EXPECT_TRUE(fp_token::verify(key, token));
  // The token is 69 bytes long, so it ends at payload byte 84, and bytes 85 to 95 have to be zero.
  for (size_t i = 16 + AUTH_TOKEN_SIZE; i < 96; ++i) EXPECT_EQ(m.payload()[i], 0) << i;

  // fpctl checks it, from the whole reply.
  std::string reply_path = root_ / "reply.bin";
  std::vector<uint8_t> bytes = m.bytes();
  // The saved file is the whole message with its 4 header bytes, which the tool has to skip.
  ASSERT_TRUE(testing_support::write_file(reply_path, std::string(bytes.begin(), bytes.end())));
  std::map<std::string, std::string> env = {{"DEVICE_KEYMASTER_KEY", root_ / "key"}};
  std::string out;
  EXPECT_EQ(testing_support::run({FPCTL_PROGRAM, "check-token", reply_path}, env, &out), 0) << out;
  // 0x1122334455667788 in decimal.
  EXPECT_NE(out.find("user_id=1234605616436508552\n"), std::string::npos) << out;
  // Message byte 60 is token byte 40. The MAC takes the last 32 of the 69 bytes, 37 to 68, so this
  // damages the signature and leaves the fields alone.
  bytes[4 + 16 + 40] ^= 0x80;
  ASSERT_TRUE(testing_support::write_file(reply_path, std::string(bytes.begin(), bytes.end())));
  EXPECT_EQ(testing_support::run({FPCTL_PROGRAM, "check-token", reply_path}, env, &out), 1) << out;

  // The match is reported to the device: the id, the version and the firm.
  std::vector<uint8_t> match = report(teeos::FP_REQ_MATCH_RESULT);
  ASSERT_EQ(match.size(), sizeof(teeos::fp_match_result));
  teeos::fp_match_result record;
  memcpy(&record, match.data(), sizeof(record));
  EXPECT_EQ(record.template_id, uint32_t(id));
  EXPECT_STREQ(record.version, "version1.2");
  EXPECT_STREQ(record.firm, "glenvarrow");
  std::vector<uint8_t> auth = report(teeos::FP_REQ_AUTH_RESULT);
  ASSERT_EQ(auth.size(), sizeof(teeos::fp_auth_result));
  // The first four bytes are the id, low byte first.
  EXPECT_EQ(auth[0] | auth[1] << 8 | auth[2] << 16 | auth[3] << 24, id);
}

// A match without a key is still told to the caller in words 0 and 1. The failure shows in word 2,
// the token area stays zero, and the device gets neither of its two reports, so nothing vouches
// for a match that couldn't be signed.
TEST_F(TokenTest, NoKeyNoTokenAndNoReports) {
  int id = enrol(0, 42);
  driver_.set_result("authenticate", 0);
  driver_.set_out_values("authenticate", {1, id});
  // Set after SetUp has read the key, so only the service is left without one.
  ScopedEnv no_key("DEVICE_KEYMASTER_KEY", nullptr);
  Msg m(213);
  m.set_word(3, 0);
  m.send();
  EXPECT_EQ(m.word(0), 1);
  EXPECT_EQ(m.word(1), id);
  EXPECT_EQ(m.word(2), -1);
  EXPECT_EQ(std::vector<uint8_t>(m.payload() + 16, m.payload() + 16 + 69), std::vector<uint8_t>(69, 0));
  EXPECT_TRUE(report(teeos::FP_REQ_MATCH_RESULT).empty());
  EXPECT_TRUE(report(teeos::FP_REQ_AUTH_RESULT).empty());
}

// ---------------------------------------------------------------- outputs and tools

std::vector<uint8_t> output_pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // i * 7 alone repeats every 256 bytes. The added i / 251 shifts it, so byte 0 is 0 and byte 256
  // is 1, and chunks that are swapped or taken from a wrong offset don't compare equal.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return v;
}

TEST_F(DispatcherTest, LargeOutputComesBackWholeInChunks) {
  std::vector<uint8_t> image = output_pattern(23606);
  // The length and content are scripted before init() and used by chunk 0.
  driver_.set_output_length(236, 23606);
  driver_.set_output("factory_test_get_image", image);
  driver_.set_result("factory_test_get_image", 1500);
  init();
  std::vector<uint8_t> collected;
  // A chunk carries 1008 bytes, payload bytes 8 to 1015. 23 full chunks are 23184 bytes, so chunk
  // 23 holds the remaining 422, and 24 messages are needed.
  for (int k = 0; k <= 23; ++k) {
    SCOPED_TRACE(k);
    driver_.clear_calls();
    Msg m(236);
    m.set_word(2, k);
    m.send();
    // The driver runs for chunk 0 only. Later chunks come from the staged copy and repeat the
    // result and the total length, so the image can't change halfway.
    EXPECT_EQ(driver_.calls(), k == 0 ? Calls{"factory_test_get_image(ptr)"} : Calls{});
    EXPECT_EQ(m.word(0), 1500);
    EXPECT_EQ(m.word(1), 0);
    EXPECT_EQ(m.word(254), 23606);
    size_t n = std::min<size_t>(1008, 23606 - collected.size());
    collected.insert(collected.end(), m.payload() + 8, m.payload() + 8 + n);
    // In the last chunk, bytes 430 to 1015 must be zero, so no leftovers from the previous chunk
    // or the request are returned.
    for (size_t i = 8 + n; i < 1016; ++i) ASSERT_EQ(m.payload()[i], 0) << "past the end, byte " << i;
  }
  EXPECT_EQ(collected, image);

  struct Refusal {
    const char* name;
    uint32_t code;
    int32_t k;
  };
  // Chunk 24 would start at 24192, past 23606. Code 245 asks for a chunk while the output of 236
  // is staged. 0x7FFFFFFF times 1008 doesn't fit in 32 bits, so a check on a wrapped offset could
  // let it pass.
  const Refusal refusals[] = {
      {"chunk past the end", 236, 24}, {"negative chunk", 236, -1}, {"another command", 245, 1},
      {"far past the end", 236, 0x7FFFFFFF},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    driver_.clear_calls();
    Msg m(r.code);
    m.set_word(2, r.k);
    std::vector<uint8_t> before = m.bytes();
    m.send();
    EXPECT_EQ(m.word(254), -1);
    std::vector<uint8_t> after = m.bytes();
    // Word 254 is the only word a refusal may write. It is put back to what was sent, and then the
    // whole message must be equal.
    std::copy(before.end() - 4, before.end(), after.end() - 4);
    EXPECT_EQ(after, before);
    EXPECT_TRUE(driver_.calls().empty());
  }
}

TEST_F(DispatcherTest, ChunkWithNothingStagedIsRefused) {
  init();
  for (uint32_t code : {236u, 237u, 240u, 244u, 245u}) {
    Msg m(code);
    m.set_word(2, 1);
    m.send();
    EXPECT_EQ(m.word(254), -1) << code;
  }
  EXPECT_TRUE(driver_.calls().empty());
  // The largest length is the buffer itself: one byte more is refused and the exact size is
  // accepted. 213 is refused at any length because its output isn't chunked.
  EXPECT_EQ(protocol_set_output_length(236, PROTOCOL_STAGING_SIZE + 1), -1);
  EXPECT_EQ(protocol_set_output_length(213, 10), -1);
  EXPECT_EQ(protocol_set_output_length(244, PROTOCOL_STAGING_SIZE), 0);
}

TEST_F(DispatcherTest, LargestOutputFillsTheStagingBuffer) {
  std::vector<uint8_t> data = output_pattern(PROTOCOL_STAGING_SIZE);
  driver_.set_output_length(244, PROTOCOL_STAGING_SIZE);
  driver_.set_output("storage_test", data);
  init();
  Msg last(244);
  last.set_word(2, 0);
  // Chunk 0 runs the driver and stages the output; without it the last chunk would be refused.
  last.send();
  // Rounds up to whole chunks. For the 23606 bytes above this would be 24613 / 1008 = 24.
  int chunks = (PROTOCOL_STAGING_SIZE + 1007) / 1008;
  Msg m(244);
  m.set_word(2, chunks - 1);
  m.send();
  EXPECT_EQ(m.word(254), int32_t(PROTOCOL_STAGING_SIZE));
  size_t from = size_t(chunks - 1) * 1008;
  // Compares only up to the end of the data, as the last chunk may be shorter than 1008 bytes.
  EXPECT_TRUE(std::equal(data.begin() + from, data.end(), m.payload() + 8));
}

TEST_F(DispatcherTest, ToolCommandsStayInsideTheMessage) {
  init();
  // 248: raw SPI data of n bytes.
  struct RawCase {
    int n;
    bool served;
  };
  // 1004 is the most that fits in front of the results, which start at word 251, payload byte
  // 1004. One byte more would run into them.
  for (RawCase c : {RawCase{1, true}, RawCase{1004, true}, RawCase{0, false}, RawCase{1005, false},
                    RawCase{5000, false}, RawCase{-1, false}}) {
    SCOPED_TRACE("248 n=" + std::to_string(c.n));
    sim_.clear_trace();
    Msg m(248);
    m.set_word(1, c.n);
    std::vector<uint8_t> before = m.bytes();
    m.send();
    size_t transfers = 0;
    // Counts transfers, to show that a refused length never reaches the sensor.
    for (const fpsim::SpiEvent& e : sim_.trace()) transfers += e.kind == fpsim::SpiEvent::raw_data;
    EXPECT_EQ(transfers, c.served ? 1u : 0u);
    EXPECT_EQ(m.word(251), c.served ? 0 : -1);
    EXPECT_EQ(m.word(252), c.served ? 0 : -1);
    EXPECT_EQ(m.word(253), 0);
    EXPECT_EQ(m.word(254), 0);
    std::vector<uint8_t> after = m.bytes();
    // The received data starts at payload byte 0. Everything between its end and the result words
    // must be as it was, so a served 1 byte changes just that byte.
    size_t untouched_from = c.served ? 4 + size_t(c.n) : 4;
    EXPECT_TRUE(std::equal(after.begin() + untouched_from, after.begin() + 4 + 1004, before.begin() + untouched_from));
  }

  // 249: a file write of word 0 bytes from payload byte 34, named at byte 4.
  struct WriteCase {
    const char* name;
    int length;
    bool nul;
    bool served;
  };
  // The data starts at payload byte 34 and the payload has 1020 bytes, so 986 is the largest
  // length and 987 would read past the message. Length 0 is valid and creates an empty file.
  const WriteCase writes[] = {
      {"tool.bin", 986, true, true}, {"tool.bin", 0, true, true},      {"tool.bin", 2000, true, false},
      {"tool.bin", 987, true, false}, {"tool.bin", -1, true, false}, {"tool.bin", 5, false, false},
  };
  for (const WriteCase& c : writes) {
    SCOPED_TRACE("249 length=" + std::to_string(c.length) + (c.nul ? "" : " no NUL"));
    std::string file = storage("datasystemqofingerprinttoolbin");
    // Removes the file of the previous case, so that its existence afterwards speaks for this case
    // alone.
    unlink(file.c_str());
    Msg m(249);
    m.set_word(0, c.length);
    // Fills the whole 30-byte name field, so a NUL is there only if the name is copied over it.
    memset(m.payload() + 4, 'x', 30);
    if (c.nul) memcpy(m.payload() + 4, c.name, strlen(c.name) + 1);
    std::vector<uint8_t> before = m.bytes();
    m.send();
    EXPECT_EQ(m.word(0), c.served ? 0 : -1);
    EXPECT_EQ(testing_support::file_exists(file), c.served);
    if (c.served) {
      std::string content = testing_support::read_file(file);
      EXPECT_EQ(content, std::string(before.begin() + 4 + 34, before.begin() + 4 + 34 + c.length));
    }
    std::vector<uint8_t> after = m.bytes();
    // Message byte 8 is payload byte 4: only word 0 may change, and the name and data stay as
    // sent.
    EXPECT_TRUE(std::equal(after.begin() + 8, after.end(), before.begin() + 8));
  }

  // 250: a file read of word 9 bytes to payload byte 0, the result at 1016.
  ASSERT_TRUE(testing_support::write_file(storage("datasystemqofingerprintcal"), std::string(1016, 'c')));
  struct ReadCase {
    int n;
    bool nul;
    bool served;
  };
  // 1016 bytes end exactly where the result in word 254 begins. A length of 0 is refused here,
  // unlike for a write.
  for (ReadCase c : {ReadCase{1016, true, true}, ReadCase{3, true, true}, ReadCase{2000, true, false},
                     ReadCase{1017, true, false}, ReadCase{0, true, false}, ReadCase{3, false, false}}) {
    SCOPED_TRACE("250 n=" + std::to_string(c.n) + (c.nul ? "" : " no NUL"));
    console_->clear();
    Msg m(250);
    // The length sits behind the name field. The file is read over both from payload byte 0, so
    // the service needs the name and length before it writes any data.
    m.set_word(9, c.n);
    memset(m.payload() + 4, 'y', 30);
    if (c.nul) memcpy(m.payload() + 4, "cal", 4);
    std::vector<uint8_t> before = m.bytes();
    m.send();
    EXPECT_EQ(m.word(254), c.served ? 0 : -1);
    std::vector<uint8_t> after = m.bytes();
    size_t n = c.served ? size_t(c.n) : 0;
    EXPECT_EQ(std::string(after.begin() + 4, after.begin() + 4 + n), std::string(n, 'c'));
    if (!c.served) {
      EXPECT_TRUE(std::equal(after.begin() + 4, after.begin() + 4 + 1016, before.begin() + 4));
      EXPECT_FALSE(console_->contains("glenvarrow rc")) << "storage not touched";
    }
  }

  // 247: the four received bytes of a raw register read, one per word.
  sim_.clear_trace();
  Msg reg(247);
  // Only the low byte of word 1 is set and its other bytes keep the pattern, yet the transfer uses
  // code 4.
  reg.payload()[4] = 4;
  reg.send();
  std::vector<fpsim::SpiEvent> trace = sim_.trace();
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].code, 4);
  EXPECT_EQ(reg.word(2), trace[0].before);
  EXPECT_EQ(reg.word(3), trace[0].after);
  // Register 4 holds the product id, the same 0x52 that picks the driver at init.
  EXPECT_EQ(reg.word(2), 0x52);
  EXPECT_EQ(reg.word(5), 0);
}

TEST_F(DispatcherTest, DebugImageChunks) {
  protocol_config c = config_for();
  // Has to be on in the 201 that creates the driver. With it off, 252 makes no driver call, as the
  // table row shows.
  c.debug_image = 1;
  init(c);
  std::vector<uint8_t> chunk = output_pattern(512);
  driver_.set_output("get_debug_image", chunk);
  struct Case {
    int index;
    int result;
    Calls calls;
    int word128;
  };
  // Indexes 0 to 399 are valid. Others are refused before the driver is called, so a bad index
  // can't reach it.
  const Case cases[] = {
      {0, 0, {"get_debug_image(0, payload)"}, 0},
      {399, 0, {"get_debug_image(399, payload)"}, 0},
      {7, -1, {"get_debug_image(7, payload)"}, -1},  // the driver has no debug image
      {400, 0, {}, -1},
      {-1, 0, {}, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.index);
    driver_.clear_calls();
    driver_.set_result("get_debug_image", k.result);
    Msg m(252);
    // Each message has its own address. Naming it lets the recorded call prove that the driver
    // writes straight into the payload.
    driver_.name_pointer(m.payload(), "payload");
    m.set_word(0, k.index);
    std::vector<uint8_t> before = m.bytes();
    m.send();
    EXPECT_EQ(driver_.calls(), k.calls);
    EXPECT_EQ(m.word(128), k.word128);
    std::vector<uint8_t> after = m.bytes();
    if (k.calls.empty()) {
      EXPECT_TRUE(std::equal(after.begin(), after.begin() + 4 + 512, before.begin()));
    } else {
      EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), after.begin() + 4));
    }
    // The image chunk takes bytes 0 to 511 and word 128 the next four, so everything from payload
    // byte 516 on must be unchanged.
    EXPECT_TRUE(std::equal(after.begin() + 4 + 516, after.end(), before.begin() + 4 + 516));
  }
}

TEST_F(DispatcherTest, WithoutTheFactoryBuildRawAccessIsRefused) {
  std::vector<uint8_t> image = output_pattern(23606);
  driver_.set_output_length(236, 23606);
  driver_.set_output("factory_test_get_image", image);
  init();
  // After init(), because restart() switches the factory commands on.
  dispatch_serve_factory_commands(false);
  ASSERT_TRUE(testing_support::write_file(storage("datasystemqofingerprintcal"), "secret"));
  for (uint32_t code : {236u, 237u, 240u, 244u, 245u, 252u, 247u, 248u, 249u, 250u}) {
    SCOPED_TRACE(code);
    driver_.clear_calls();
    sim_.clear_trace();
    console_->clear();
    Msg m(code);
    // The words form a request that would be served if the commands were on: chunk 0, a small
    // length and register, and 6 bytes to read, the size of the file. A refusal is then due to the
    // switch and not to a bad argument.
    m.set_word(0, 3);
    m.set_word(1, 4);
    m.set_word(2, 0);
    m.set_word(9, 6);
    // Overwrites word 1 with the name and its NUL, so that 249 and 250 both point at the existing
    // file.
    memcpy(m.payload() + 4, "cal", 4);
    std::vector<uint8_t> before = m.bytes();
    m.send();
    EXPECT_EQ(m.word(0), -1);
    EXPECT_EQ(m.word(1), -1);
    std::vector<uint8_t> after = m.bytes();
    // Message byte 12 is word 2: a refusal writes words 0 and 1 and leaves the rest, so no output
    // or file content appears.
    EXPECT_TRUE(std::equal(after.begin() + 12, after.end(), before.begin() + 12));
    EXPECT_TRUE(driver_.calls().empty());
    EXPECT_TRUE(sim_.trace().empty());
    EXPECT_FALSE(console_->contains("glenvarrow rc"));
  }
  // 249 was sent with this file's name and a length of 3, so unchanged content shows that the
  // write didn't happen.
  EXPECT_EQ(testing_support::read_file(storage("datasystemqofingerprintcal")), "secret");
}

// ---------------------------------------------------------------- outputs of the driver's commands

TEST_F(DispatcherTest, DriverResultsReachTheReplyUnchanged) {
  init();
  group(0);
  // 208 reports enroll_end's code, then the ids; 221 save_properties' code.
  driver_.set_result("enroll_end", -20);
  int a = enrol(0, 1);
  Msg end(208);
  end.send();
  EXPECT_EQ(end.word(0), -20);
  std::vector<uint8_t> ids = report(teeos::FP_REQ_TEMPLATE_IDS);
  teeos::fp_template_ids record;
  ASSERT_EQ(ids.size(), sizeof(record));
  memcpy(&record, ids.data(), sizeof(record));
  // The ids are reported although enroll_end returned -20; the driver's code goes to the reply and
  // doesn't stop the report.
  EXPECT_EQ(record.count, 1);
  EXPECT_EQ(record.ids[0], a);
  // 239 reports the variant check.
  sim_.set_variant(0x44);
  // The default sensor gives 5 in word 2, as the table row for 239 shows, so 4 follows from the
  // variant set here.
  Msg check(239);
  check.send();
  EXPECT_EQ(check.word(2), 4);
  EXPECT_FALSE(report(teeos::FP_REQ_CONTROL).empty());
  fpsim::Faults faults;
  faults.silent_sid = true;
  sim_.set_variant(0x00);
  sim_.set_faults(faults);
  Msg silent(239);
  silent.send();
  // The product id is still read and reported when the sensor stays silent on the other query;
  // only word 2 drops to 0.
  EXPECT_EQ(silent.word(0), 0x52);
  EXPECT_EQ(silent.word(2), 0);
}

}  // namespace
