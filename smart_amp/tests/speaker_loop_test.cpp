// The whole loop on one channel: the signal path's output drives the
// simulated loudspeaker, whose sensed current and voltage drive the feedback
// path. With unit sense gains the estimates are in the simulator's units: R
// in Q10 ohms, the impedance in Q22 ohms, T in degrees Celsius.
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <complex>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "smart_amp/include/smart_amp.h"
#include "smart_amp/src/algorithm/channel_state.h"
#include "smart_amp/tests/support/channel.h"
#include "smart_amp/params/param_block.h"
#include "smart_amp/params/presets.h"
#include "smart_amp/sim/speaker_sim.h"

namespace {

using smart_amp_test::ParamBlock;
using smart_amp_test::preset;
using smart_amp_test::SpeakerParams;
using smart_amp_test::SpeakerSim;

constexpr int kFrame = 240, kBlock = 20;
constexpr double kAlpha = 0.00393;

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

  smart_amp_test::Channel ch;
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

// Gaussian white noise at -18 dBFS of the Q26 full scale.
class Noise {
 public:
  explicit Noise(unsigned seed) : rng_(seed) {}
  int32_t operator()() { return static_cast<int32_t>(lround(std::clamp(normal_(rng_), -8.0, 8.0) * kRms)); }

 private:
  static constexpr double kRms = 67108864.0 * 0.12589254117941673;  // 10^(-18 / 20)
  std::mt19937 rng_;
  std::normal_distribution<double> normal_;
};

// The largest relative error of the estimated |Z| against the simulator's
// truth over bins 2 to 40.
double worst_error(const Loop& loop) {
  std::vector<double> truth = loop.sim.truth().z_mag;
  const int32_t* z = loop.state().est.impedance;
  double worst = 0;
  for (int k = 2; k <= 40; ++k) {
    double m = std::abs(std::complex<double>(z[2 * k], z[2 * k + 1])) / 4194304.0;
    worst = std::max(worst, std::abs(m - truth[k]) / truth[k]);
  }
  return worst;
}

// Runs adaptive updates (one a frame) until |Z| is within 10 % on bins 2 to
// 40 and f0 is within `f0_tolerance` of `f0`, or `limit` updates pass; gives
// the updates it took.
int converge(Loop& loop, Noise& noise, double f0, double f0_tolerance, int limit) {
  int start = loop.state().est.updates;
  while (loop.state().est.updates - start < limit) {
    loop.frame(std::ref(noise));
    if (worst_error(loop) <= 0.1 && std::abs(loop.state().est.f0 - f0) <= f0_tolerance) break;
  }
  return loop.state().est.updates - start;
}

// A speaker of f0 800 Hz and Q 3; the estimate starts from one of f0
// 1,300 Hz with a resistance 50 % high.
ParamBlock wrong_start() {
  smart_amp_ref::Speaker start = smart_amp_test::reference_speaker(1300);
  start.re *= 1.5;
  return preset("full")
      .set("adapt_interval", 1)
      .set("f0_nominal", 1300)
      .set_all("spk_response", smart_amp_test::impedance_bins(start, 48000));
}

TEST(SmartAmpSpeakerLoopTest, EstimateConvergesOnTheSpeakerAndFollowsItsResonance) {
  ParamBlock b = wrong_start();
  Loop loop(b, SpeakerParams{});
  Noise noise(7);
  ASSERT_GT(worst_error(loop), 0.4);
  // 122 updates with the preset's adf_mu (1/16) and this noise.
  int updates = converge(loop, noise, 796, 0, 1000);
  EXPECT_LE(worst_error(loop), 0.1);
  EXPECT_EQ(loop.state().est.f0, 796);  // the phase turns between bins 8 and 9
  EXPECT_LE(updates, 1000);

  // The signal path's excursion model follows the estimate.
  auto taps = [&loop] {
    const smart_amp::SpeakerModelState& m = loop.state().model;
    return std::vector<int32_t>(m.taps, m.taps + smart_amp::kModelTaps);
  };
  const smart_amp::SpeakerModelState& m = loop.state().model;
  std::vector<int32_t> configured(m.taps_configured, m.taps_configured + smart_amp::kModelTaps);
  std::vector<int32_t> at_800 = taps();
  EXPECT_NE(at_800, configured);

  // The gain follows the taps: a full-scale 800 Hz tone moves the cone
  // twice as far once the model has found the resonance there, past the
  // excursion threshold, while the configured model (resonance at 1,300 Hz)
  // keeps it below and the excursion gain at 1.0.
  Loop configured_model(ParamBlock(b).set("feedback_mode", 3), SpeakerParams{});
  auto excursion_under_tone = [](Loop& l) {
    double phase = 0;
    l.frames(40, [&phase] {
      phase += 2 * M_PI * 800 / 48000;
      return static_cast<int32_t>(lround(sin(phase) * 67108864.0));
    });
    return l.state().gain.excursion;
  };
  smart_amp::LimiterTrace fixed = excursion_under_tone(configured_model);
  smart_amp::LimiterTrace estimated = excursion_under_tone(loop);
  EXPECT_GT(estimated.follower, fixed.follower * 3 / 2);
  EXPECT_EQ(fixed.total, 0x400000);
  EXPECT_LT(estimated.total, 0x400000);

  loop.sim.set_f0(1100);  // 117 updates to follow
  double bin = 48000.0 / 4 / 128;
  EXPECT_LE(converge(loop, noise, loop.sim.truth().f0, bin, 1000), 1000);
  EXPECT_LE(worst_error(loop), 0.1);
  EXPECT_NEAR(loop.state().est.f0, loop.sim.truth().f0, bin);
  EXPECT_NE(taps(), at_800);
}

}  // namespace
