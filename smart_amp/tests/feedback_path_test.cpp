// The feedback path of one channel: its entries and modes, the voice-coil
// resistance and temperature from sensed current and voltage, the thermal
// gain and the damage flag. Loads are constructed so that the true
// resistance is known: V = k I with the presets' unit sense gains gives
// R = 1024 k in Q10 ohms.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <memory>
#include <random>
#include <vector>

#include "smart_amp/include/smart_amp.h"
#include "smart_amp/src/algorithm/channel_state.h"
#include "smart_amp/src/algorithm/memory.h"
#include "smart_amp/tests/support/channel.h"
#include "smart_amp/params/param_block.h"
#include "smart_amp/params/presets.h"

namespace {

using smart_amp_test::ParamBlock;
using smart_amp_test::preset;
using Samples = std::vector<int32_t>;

// 1.0 in Q22, the scale of the gains and filter coefficients.
constexpr int32_t kOne = 0x400000;

using smart_amp_test::Channel;
using smart_amp_test::configured;

// The pilot's frequency (fs / 1024) at the given amplitude, frame by frame.
class Sine {
 public:
  explicit Sine(double amplitude) : amplitude_(amplitude) {}
  Samples next() {
    Samples s(240);
    // The sample index runs on between calls, so successive 240-sample frames join without a phase
    // jump. A new object starts again at phase zero.
    for (auto& v : s) v = static_cast<int32_t>(lround(amplitude_ * sin(2 * M_PI * double(n_++) / 1024)));
    return s;
  }

 private:
  double amplitude_;
  long n_ = 0;
};

// Builds the voltage of a load of k ohms from its current, sample by sample, which makes the true
// resistance known. The product has to fit in 32 bits.
Samples times(const Samples& x, double k) {
  Samples y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = static_cast<int32_t>(lround(x[i] * k));
  return y;
}

// Frames through a resistive load of k ohms.
void drive(ISC_CHANNEL* ch, Sine& current, double k, int frames) {
  // The load may change from one call to the next while the sine continues. A failed assertion
  // leaves only this helper, so the calling test goes on to its own checks.
  for (int f = 0; f < frames; ++f) {
    Samples i = current.next();
    ASSERT_EQ(feedbackpath_proc_1ch_ISC(ch, i.data(), times(i, k).data()), 0);
  }
}

// The estimator's arithmetic on whole frames: the preset's narrow filter
// around the pilot would ring into the frames after a tone stops.
ParamBlock feedback(int mode) {
  // 65 frames per estimate, adaptation in every frame, and a temperature filter whose only
  // non-zero coefficient is 1.0, which passes the signal unchanged.
  return preset("full")
      .set("feedback_mode", mode)
      .set("temp_frames", 65)
      .set("adapt_interval", 1)
      .set_all("temp_filter_coefs", {0, 0, 0, 0, 0x400000});
}

TEST(SmartAmpFeedbackPathTest, HandleEntriesCheckTheChannelIndex) {
  Channel ch = configured(feedback(1));
  // The handle is put together by hand around a channel that ch still owns; only the index check
  // and the forwarding are tested through it.
  ISC_HANDLE h{};
  h.channels[0] = ch.get();
  h.channel_count = 1;
  Samples i(240, 1000), v(240, 4000);
  struct Case {
    int index, expected;
  } cases[] = {{-1, -1}, {1, -1}, {0, 0}};
  for (const Case& c : cases) EXPECT_EQ(feedbackpath_proc_ISC(&h, i.data(), v.data(), c.index), c.expected) << c.index;
  EXPECT_EQ(feedbackpath_proc_mono_ISC(&h, i.data(), v.data()), 0);
  // Only index 0 and the mono entry were accepted, so two frames are counted; the refused calls
  // must not advance the counter.
  EXPECT_EQ(ch->state->fb.frame_counter, 2);
}

TEST(SmartAmpFeedbackPathTest, ModesChooseWhatRuns) {
  struct Case {
    const char* name;
    int sigpath_enable, mode;
    bool anything, temperature, estimate;
  } cases[] = {
      {"signal path off", 0, 1, false, false, false},
      {"feedback off", 1, 0, false, false, false},
      {"both", 1, 1, true, true, true},
      {"estimate only", 1, 2, true, false, true},
      {"temperature only", 1, 3, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channel ch = configured(feedback(c.mode).set("sigpath_enable", c.sigpath_enable));
    // A copy of the whole state, so that the modes in which nothing runs can be compared byte for
    // byte.
    auto before = std::make_unique<isc_channel_state>(*ch->state);
    std::mt19937 rng(1);
    // With 65 frames per estimate, 70 frames give exactly one temperature estimate.
    for (int f = 0; f < 70; ++f) {
      Samples i(240);
      // The shift keeps the noise within 24 bits signed, so five times the current still fits in
      // 32 bits.
      for (auto& x : i) x = static_cast<int32_t>(rng()) >> 8;
      ASSERT_EQ(feedbackpath_proc_1ch_ISC(ch.get(), i.data(), times(i, 5.0).data()), 0);
    }
    const isc_channel_state& s = *ch->state;
    EXPECT_EQ(memcmp(&s, before.get(), sizeof(s)) != 0, c.anything);
    EXPECT_EQ(s.fb.temp_estimates == 1, c.temperature);
    EXPECT_EQ(s.fb.resistance != before->fb.resistance, c.temperature);
    EXPECT_EQ(s.est.updates > 0, c.estimate);
    // The estimated impedance starts as the configured speaker response, and a difference appears
    // only once the estimator has updated it.
    EXPECT_EQ(memcmp(s.est.impedance, s.para.spk_response, sizeof(s.est.impedance)) != 0, c.estimate);
    if (!c.estimate) {
      EXPECT_EQ(s.est.f0, s.para.f0_nominal);
    }
  }
}

TEST(SmartAmpFeedbackPathTest, FirstEstimateUsesTheSumsBeforeIt) {
  Channel ch = configured(feedback(3).set("temp_frames", 4));
  const smart_amp::FeedbackState& fb = ch->state->fb;
  Sine current(1 << 22);
  drive(ch.get(), current, 3.0, 3);
  EXPECT_EQ(fb.temp_estimates, 0);
  EXPECT_EQ(fb.resistance, ch->state->para.r_nominal);
  // Taken after three frames, before the fourth triggers the estimate. The quotient of the sums
  // with 10 fractional bits is the resistance in Q10, so 3 ohms read about 3072.
  int32_t expected = div32fs_ISC_C(fb.temp_voltage_acc, fb.temp_current_acc, 10);
  // A load of 100 ohms makes it obvious if this frame were counted after all.
  drive(ch.get(), current, 100.0, 1);  // the fourth frame's sums are not added
  EXPECT_EQ(fb.temp_estimates, 1);
  EXPECT_EQ(fb.resistance, expected);
  EXPECT_NEAR(fb.resistance, 3 * 1024, 3 * 1024 * 0.01);
  EXPECT_EQ(fb.temp_current_acc, 0);
  EXPECT_EQ(fb.temp_voltage_acc, 0);
}

// 15 whole pilot periods per estimate (65 frames less the one that
// estimates, 64 x 240 samples).
TEST(SmartAmpFeedbackPathTest, ResistanceOfAResistiveLoad) {
  // 64 frames of 240 samples are 15360, exactly 15 periods of 1024, so no partial period biases
  // the sums. A hundred ohms would be 102400 in Q10 and is held at 32767.
  struct Case {
    double ohms;
    int32_t expected;
  } cases[] = {{3.0, 3072}, {4.0, 4096}, {7.5, 7680}, {100.0, 32767}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ohms);
    Channel ch = configured(feedback(3).set("damage_detect_enable", 1));
    // A hundred ohms takes almost no current.
    Sine current(c.ohms > 50 ? (1 << 18) : (1 << 22));
    drive(ch.get(), current, c.ohms, 65);
    const smart_amp::FeedbackState& fb = ch->state->fb;
    ASSERT_EQ(fb.temp_estimates, 1);
    EXPECT_NEAR(fb.resistance, c.expected, c.expected * 0.01);
    // The flag compares whole ohms: the shift drops the fraction first, so the capped 32767 counts
    // as 31.
    EXPECT_EQ(fb.damage, fb.resistance >> 10 > ch->state->para.damage_r_max ? 1 : 0);
  }
}

TEST(SmartAmpFeedbackPathTest, NoCurrentKeepsTheEstimates) {
  Channel ch = configured(feedback(3).set("temp_frames", 4));
  const smart_amp::FeedbackState& fb = ch->state->fb;
  Sine silence(0);
  drive(ch.get(), silence, 5.0, 4);
  // The estimate is still counted when there is no current to divide by, but resistance and
  // temperature keep their configured values.
  EXPECT_EQ(fb.temp_estimates, 1);
  EXPECT_EQ(fb.resistance, ch->state->para.r_nominal);
  EXPECT_EQ(fb.temperature, ch->state->para.t_ambient);

  Sine current(1 << 22);
  drive(ch.get(), current, 5.0, 4);
  drive(ch.get(), silence, 5.0, 4);  // the decimator's tail of the last frame still counts
  // Taken after one silent estimate, because the tail of the tone may still have changed the
  // values there; the next silent run is free of it and must change nothing.
  int32_t r = fb.resistance, t = fb.temperature, g = ch->state->gain.thermal_gain;
  EXPECT_NE(r, ch->state->para.r_nominal);
  drive(ch.get(), silence, 5.0, 4);
  EXPECT_EQ(fb.temp_estimates, 4);
  EXPECT_EQ(fb.resistance, r);
  EXPECT_EQ(fb.temperature, t);
  EXPECT_EQ(ch->state->gain.thermal_gain, g);
  EXPECT_EQ(fb.temp_current_acc, 0);
}

// Copper: a coil 10 % above the reference resistance is 0.1 / alpha
// kelvin above ambient when temp_offset_ref is 0.
TEST(SmartAmpFeedbackPathTest, TemperatureFollowsTheResistance) {
  ParamBlock b = feedback(3).set("temp_coef", 16484);
  Channel ch = configured(b);
  const ISC_PARA_BLOCK& p = ch->state->para;
  // 16484 in Q22 is about 0.00393 per kelvin, so with no offset a 10 % increase means a rise of
  // about 25 kelvin.
  double alpha = 16484.0 / kOne;
  double ohms = 1.1 * p.r_ref / 1024;
  Sine current(1 << 22);
  drive(ch.get(), current, ohms, 65);
  // The offset reduces the resistance to which the coefficient applies, so the same increase then
  // stands for a larger rise.
  double rise = 0.1 * p.r_ref / (alpha * (p.r_ref - p.temp_offset_ref));
  EXPECT_NEAR(ch->state->fb.temperature - p.t_ambient, rise, rise * 0.1);
  EXPECT_EQ(ch->state->fb.temperature_rise, ch->state->fb.temperature - p.t_ambient);
}

TEST(SmartAmpFeedbackPathTest, ThermalGainFallsWhenHotAndLoudAndRecoversWhenCoolAndQuiet) {
  // With two frames per estimate, the first fills the sums and the second evaluates them, so each
  // pass of the loops below makes one gain decision.
  ParamBlock b = feedback(3).set("temp_frames", 2).set("thermal_recover_slope", 4096).set("thermal_recover_coef", 100);
  Channel ch = configured(b);
  const isc_channel_state& s = *ch->state;
  // Hot: twice the reference resistance; loud: well above thermal_level_min.
  Sine loud(1 << 23);
  int32_t previous = s.gain.thermal_gain;
  for (int e = 0; e < 100; ++e) {
    drive(ch.get(), loud, 8.0, 2);
    EXPECT_LE(s.gain.thermal_gain, previous) << e;
    // 4194 is about a thousandth of 1.0 in Q22, the floor under the reduction however long the
    // coil stays hot.
    EXPECT_GE(s.gain.thermal_gain, 4194) << e;
    EXPECT_EQ(s.gain.thermal_factor, s.gain.thermal_gain);
    previous = s.gain.thermal_gain;
  }
  EXPECT_LT(s.gain.thermal_gain, kOne / 2);
  Sine quiet(1 << 20);  // a voltage level of about 1.6e5, below 2^20
  for (int e = 0; e < 200; ++e) {
    // Four ohms is the reference resistance, so the coil reads cool again, and the low level meets
    // the other condition for recovery.
    drive(ch.get(), quiet, 4.0, 2);
    EXPECT_GE(s.gain.thermal_gain, previous) << e;
    EXPECT_LE(s.gain.thermal_gain, kOne) << e;
    EXPECT_EQ(s.gain.thermal_factor, s.gain.thermal_gain);
    previous = s.gain.thermal_gain;
  }
  // Recovery must end at exactly 1.0, without overshoot or a remaining loss.
  EXPECT_EQ(s.gain.thermal_gain, kOne);
}

TEST(SmartAmpFeedbackPathTest, DamageFlag) {
  struct Case {
    const char* name;
    int32_t resistance;
    // Any one of the three causes is enough. The resistance limit is in whole ohms, so (20 << 10)
    // + 1023, just under 21 ohms, still counts as 20 and is not above it.
    int high, low;
    int expected;
  } cases[] = {
      {"above the limit", (21 << 10), 0, 0, 1},
      {"at the limit", (20 << 10) + 1023, 0, 0, 0},
      {"resonance too high", 4096, 1, 0, 1},
      {"resonance too low", 4096, 0, 1, 1},
      {"healthy", 4096, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channel ch = configured(feedback(1).set("damage_r_max", 20));
    isc_channel_state& s = *ch->state;
    s.fb.resistance = c.resistance;
    s.model.res_high_now = c.high;
    s.model.res_low_now = c.low;
    // Starts the flag at the opposite of the expected result, so the call has to write it both
    // when raising and when clearing.
    s.fb.damage = 1 - c.expected;
    EXPECT_EQ(damdect_enable_ISC(ch.get()), 0);
    EXPECT_EQ(s.fb.damage, c.expected);
  }
}

TEST(SmartAmpFeedbackPathTest, FramesAllocateNothing) {
  Channel ch = configured(feedback(1).set("temp_frames", 4));
  std::mt19937 rng(9);
  Samples i(240);
  // Counting starts after the channel has been configured, so only the frames themselves are
  // measured.
  smart_amp::memory_seam::reset();
  for (int f = 0; f < 10000; ++f) {
    for (auto& x : i) x = static_cast<int32_t>(rng()) >> 8;
    ASSERT_EQ(feedbackpath_proc_1ch_ISC(ch.get(), i.data(), times(i, 5.0).data()), 0);
  }
  // Shows that the estimator really ran in the measured loop; otherwise zero allocations would
  // prove little.
  EXPECT_GT(ch->state->est.updates, 100);
  EXPECT_EQ(smart_amp::memory_seam::allocations(), 0);
}

}  // namespace
