// The service with its real model driver on the in-process simulated
// sensor: requests go to the dispatcher as the IPC loop hands them over,
// synthetic fingers are laid on the sensor, secure storage lives in a fresh
// device root and the clock is virtual.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <tee/fingerprint_device.h>
#include <tee/reset.h>
#include <tee/time.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fingerprint/service/fp_auth.h"
#include "fingerprint/service/fp_dispatcher.h"
#include "fingerprint/service/fp_protocol.h"
#include "fingerprint/service/fp_sensor_adapter.h"
#include "fingerprint/client/fp_token.h"
#include "fingerprint/sim/sensor_sim.h"
#include "fingerprint/synthetic/synthetic_finger.h"
#include "platform/tee/testing/tee_testing.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/test_support.h"

namespace driver_test {

constexpr char kTemplateDir[] = "/data/vendor_de/0/fpdata";

// One request at the very end of its own allocation: under AddressSanitizer
// a reply written past byte 1023 stops the test.
class Msg {
 public:
  explicit Msg(uint32_t code) : bytes_(new uint8_t[PROTOCOL_MESSAGE_SIZE]()), code_(code) {
    for (int i = 0; i < 4; ++i) bytes_[i] = static_cast<uint8_t>(code >> (8 * i));
  }
  uint8_t* payload() { return bytes_.get() + 4; }
  const uint8_t* payload() const { return bytes_.get() + 4; }
  int32_t word(size_t n) const {
    int32_t v;
    memcpy(&v, payload() + 4 * n, sizeof(v));
    return v;
  }
  Msg& set_word(size_t n, int32_t v) {
    memcpy(payload() + 4 * n, &v, sizeof(v));
    return *this;
  }
  Msg& set_config(const protocol_config& c) {
    memcpy(payload(), &c, sizeof(c));
    return *this;
  }
  protocol_config config() const {
    protocol_config c;
    memcpy(&c, payload(), sizeof(c));
    return c;
  }
  Msg& send() {
    dispatch(code_, payload());
    return *this;
  }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  uint32_t code_;
};

// A configuration the tests start from: the default template directory,
// cover type 2, texture tracking on, the merge threshold of the accuracy
// runs.
inline protocol_config base_config(int group = 1) {
  protocol_config c{};
  strncpy(c.template_dir, kTemplateDir, sizeof(c.template_dir));
  c.group_id = group;
  c.cover_type = 2;
  c.interrupt_threshold = 20;
  c.quality_check = 1;
  c.enroll_merge_param = 10;
  c.texture_threshold = 30;
  return c;
}

// The four swipe directions: the sign of the motion along columns and rows.
struct Direction {
  const char* name;
  int sx;
  int sy;
};
constexpr Direction kDirections[] = {{"right", 1, 0}, {"left", -1, 0}, {"down", 0, 1}, {"up", 0, -1}};

class DriverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::write_file(root_ / "key", "the keymaster's token key"));
    restart();
  }
  void TearDown() override {
    console_.reset();
    teeos::reset_all();
  }

  // The service as the TEE starts it, on the same device root; the sensor
  // keeps its state, as a real one would.
  void restart() {
    console_.reset();
    teeos::reset_all();
    teeos::use_virtual_clock(1000000000);
    console_.emplace();
    teeos::set_fingerprint_device(&sim_);
    dispatch_serve_factory_commands(true);
  }

  // 201: the reply.
  Msg init(const protocol_config& c = base_config()) { return std::move(Msg(201).set_config(c).send()); }
  // 201, then 202 of the same configuration; both must pass.
  void start(const protocol_config& c = base_config()) {
    Msg m = init(c);
    ASSERT_EQ(m.word(PROTOCOL_WORD_STATUS), 0);
    Msg g(202);
    g.set_config(c).send();
    ASSERT_EQ(g.word(PROTOCOL_WORD_STATUS), 0);
  }
  Msg send(uint32_t code, std::initializer_list<std::pair<size_t, int32_t>> words = {}) {
    Msg m(code);
    for (const auto& w : words) m.set_word(w.first, w.second);
    m.send();
    return m;
  }

  // 205 and 206 with a password token for the challenge: the reply of 206.
  Msg enroll_start(uint64_t user_id) {
    Msg c = send(205);
    fp_token::Fields f;
    f.challenge = static_cast<uint32_t>(c.word(0));
    f.user_id = user_id;
    std::vector<uint8_t> token = fp_token::encode(f);
    fp_token::sign("the keymaster's token key", token.data());
    Msg m(206);
    memcpy(m.payload(), token.data(), token.size());
    return std::move(m.send());
  }
  const fpsynth::Grid& grid() const { return fpsim::synthetic_grid(sim_.model()); }
  void place(uint64_t finger, uint64_t impression) {
    ASSERT_TRUE(sim_.place_impression(fpsynth::finger_impression(finger, impression, grid())));
  }
  // One enrolment touch: 210 until the press is seen, then 207; the reply
  // word 0 of 207.
  int touch(uint64_t finger, uint64_t impression) {
    place(finger, impression);
    int pressed = 0;
    for (int i = 0; i < 5 && pressed != 1; ++i) pressed = send(210, {{0, 1}}).word(0);
    EXPECT_EQ(pressed, 1) << "finger " << finger << " touch " << impression;
    int r = send(207, {{3, 0}}).word(0);
    sim_.lift_finger();
    return r;
  }
  // A whole enrolment: the template id, or the failing word.
  int enroll(uint64_t finger, int touches, uint64_t user_id = 77, uint64_t first_impression = 0) {
    Msg s = enroll_start(user_id);
    if (s.word(2) != 0 || s.word(0) < 0) return -1;
    for (int i = 0; i < touches; ++i) touch(finger, first_impression + static_cast<uint64_t>(i));
    Msg e = send(208);
    return e.word(0) == 0 ? s.word(0) : e.word(0);
  }
  // 210 with detect type 0 and 213: the reply of 213.
  Msg verify(uint64_t finger, uint64_t impression) {
    place(finger, impression);
    send(210, {{0, 0}});
    Msg m = send(213, {{0, 0x01020304}, {1, 0x05060708}});
    sim_.lift_finger();
    return m;
  }
  // A swipe of touch 0 of finger 3 on a disc of `radius` around the middle:
  // 222, the touch moving by (step * sx, step * sy) samples a frame read for
  // `reads` reads, 223 until it answers 32 (20 calls at the most; the states
  // it answered go to `states`), the finger lifted: the code of 224.
  int swipe(int sx, int sy, int radius, double step, int reads, std::vector<int>* states) {
    if (!swipe_master_) {
      swipe_master_ = std::make_shared<fpsynth::Master>(
          fpsynth::cached_master(3, fpsynth::class_of_finger(3), fpsynth::default_cache_dir()));
    }
    fpsynth::ImpressionParams p = fpsynth::draw_impression(fpsynth::impression_seed(3, 0), grid());
    p.full_contact = false;
    p.contact_x = p.contact_y = 0;
    p.contact_a = p.contact_b = radius;
    EXPECT_EQ(send(222).word(0), 0);
    sim_.start_swipe(swipe_master_, p, step * sx, step * sy, reads);
    int state = 0;
    for (int i = 0; i < 20 && state != 32; ++i) {
      state = send(223, {{1, state}}).word(0);
      states->push_back(state);
    }
    sim_.lift_finger();
    return send(224).word(0);
  }
  std::string storage(const std::string& name) const { return root_ / "/data/vendor/tee_storage/td/" + name; }
  bool logged(const std::string& text) const { return console_->contains(text); }

  // The values written to a register, in order.
  std::vector<int> writes_of(uint8_t reg) const {
    std::vector<int> out;
    for (const auto& w : fpsim::register_writes(sim_.trace())) {
      if (w.first == reg) out.push_back(w.second);
    }
    return out;
  }
  size_t count(fpsim::SpiEvent::Kind kind) const {
    auto t = sim_.trace();
    return static_cast<size_t>(
        std::count_if(t.begin(), t.end(), [&](const fpsim::SpiEvent& e) { return e.kind == kind; }));
  }
  uint64_t authenticator_id() {
    Msg m = send(253);
    return uint64_t(static_cast<uint32_t>(m.word(0))) << 32 | static_cast<uint32_t>(m.word(1));
  }
  // A chunked output whole: chunks until the length is reached.
  std::vector<uint8_t> fetch(uint32_t code, int32_t* result = nullptr) {
    std::vector<uint8_t> out;
    for (int32_t k = 0;; ++k) {
      Msg m = send(code, {{PROTOCOL_CHUNK_WORD, k}});
      const int32_t length = m.word(PROTOCOL_LENGTH_WORD);
      if (k == 0 && result) *result = m.word(0);
      if (length < 0) return out;
      size_t n = std::min<size_t>(PROTOCOL_CHUNK_SIZE, static_cast<size_t>(length) - out.size());
      out.insert(out.end(), m.payload() + PROTOCOL_CHUNK_OFFSET, m.payload() + PROTOCOL_CHUNK_OFFSET + n);
      if (out.size() >= static_cast<size_t>(length)) return out;
    }
  }

  testing_support::TempDir root_;
  testing_support::ScopedEnv root_env_{"DEVICE_ROOT", root_.path()};
  testing_support::ScopedEnv key_env_{"DEVICE_KEYMASTER_KEY", root_ / "key"};
  std::optional<tee_testing::ConsoleCapture> console_;
  fpsim::SensorSim sim_{fpsim::Model::brine};
  std::shared_ptr<fpsynth::Master> swipe_master_;
};

}  // namespace driver_test
