// The whole loop on one channel: the signal path's output drives the
// simulated loudspeaker, whose sensed current and voltage drive the feedback
// path. With unit sense gains the estimates are in the simulator's units: R
// in Q10 ohms, the impedance in Q22 ohms, T in degrees Celsius.
#include <gtest/gtest.h>
#include <math.h>

#include <complex>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "smart_amp/include/smart_amp.h"
#include "smart_amp/src/algorithm/channel_state.h"
#include "smart_amp/tests/support/param_block.h"
#include "smart_amp/tests/support/presets.h"
#include "smart_amp/tests/support/speaker_sim.h"

namespace {

using smart_amp_test::ParamBlock;
using smart_amp_test::preset;
using smart_amp_test::SpeakerParams;
using smart_amp_test::SpeakerSim;

constexpr int kFrame = 240, kBlock = 20;
constexpr double kAlpha = 0.00393;

struct ChannelDeleter {
  void operator()(ISC_CHANNEL* ch) const { close_1ch_ISC(ch); }
};

class Loop {
 public:
  Loop(const ParamBlock& b, const SpeakerParams& sp) : sim(sp) {
    ISC_CHANNEL* c = nullptr;
    EXPECT_EQ(init_1ch_ISC(&c), 0);
    ch.reset(c);
    EXPECT_EQ(config_para_1ch_ISC(c, &b.raw()), 0);
  }
  // One feedback frame: 12 blocks of `input` (Q26) through the signal path,
  // then the speaker's current and voltage through the feedback path.
  void frame(const std::function<int32_t()>& input) {
    int32_t in[kBlock], out[kFrame], current[kFrame], voltage[kFrame];
    for (int b = 0; b < kFrame / kBlock; ++b) {
      for (auto& x : in) x = input();
      ASSERT_EQ(sigpath_proc_1ch_ISC(ch.get(), in, out + b * kBlock), 0);
    }
    sim.frame(out, kFrame, current, voltage);
    ASSERT_EQ(feedbackpath_proc_1ch_ISC(ch.get(), current, voltage), 0);
  }
  void frames(int n, const std::function<int32_t()>& input) {
    for (int f = 0; f < n; ++f) frame(input);
  }
  const isc_channel_state& state() const { return *ch->state; }

  std::unique_ptr<ISC_CHANNEL, ChannelDeleter> ch;
  SpeakerSim sim;
};

int32_t silence() { return 0; }

// The pilot alone, 15 whole periods per estimate: R is |Z| at the pilot's
// frequency (fs / 1024).
TEST(SmartAmpSpeakerLoopTest, ResistanceIsTheImpedanceAtThePilot) {
  ParamBlock b = preset("full").set("feedback_mode", 3).set("temp_frames", 65).set("pilot_amplitude", 1000);
  Loop loop(b, SpeakerParams{});
  loop.frames(65 * 3, silence);
  double z = std::abs(loop.sim.impedance(46.875));
  EXPECT_EQ(loop.state().fb.temp_estimates, 3);
  EXPECT_NEAR(loop.state().fb.resistance / 1024.0, z, z * 0.01);
}

// A coil heated by the pilot: the reference resistance is the cold coil's
// own estimate (a calibration at ambient), so T measures the heating alone.
TEST(SmartAmpSpeakerLoopTest, TemperatureFollowsAHeatedCoil) {
  ParamBlock b = preset("full").set("feedback_mode", 3).set("temp_frames", 65).set("pilot_amplitude", 8000);
  b.set("temp_coef", 16484).set("thermal_gain_enable", 0);
  int32_t cold = 0;
  {
    Loop loop(b, SpeakerParams{});
    loop.frames(65 * 2, silence);
    cold = loop.state().fb.resistance;
  }
  SpeakerParams sp;
  sp.thermal_resistance = 60;
  sp.thermal_tau = 0.5;
  Loop loop(b.set("r_ref", cold), sp);
  loop.frames(65 * 16, silence);  // 5.2 s, ten time constants
  double truth = loop.sim.temperature() - sp.t_ambient;
  double rise = loop.state().fb.temperature - loop.state().para.t_ambient;
  EXPECT_GT(truth, 10);
  EXPECT_NEAR(rise, truth, truth * 0.1);
}

}  // namespace
