// The online impedance estimate: resonance detection on constructed
// impedances, the low-cut and anti-resonance redesigns it triggers, the
// adaptive filter's excitation and improvement tests, and the filter
// converging on a load whose voltage it can predict exactly.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <complex>
#include <memory>
#include <random>
#include <vector>

#include "smart_amp/include/smart_amp.h"
#include "smart_amp/src/algorithm/channel_state.h"
#include "smart_amp/tests/support/channel.h"
#include "smart_amp/params/param_block.h"
#include "smart_amp/params/presets.h"
#include "smart_amp/reference/reference.h"

namespace {

using smart_amp_test::ParamBlock;
using smart_amp_test::preset;

// Exercises the estimator through the channel state: a channel is configured from an edited
// preset, the test then writes an impedance, a flag or a frame into ch->state, calls a library
// function and reads back what it left there. The writes follow configured(), since they adjust
// the state it sets up. The resonance tests plant a sign change at a known bin and call
// resfreqdect_ISC directly, while the adaptive filter tests feed current and voltage frames
// through estimate_frame(). Values such as kOne, which is 1.0, carry 22 fraction bits, and
// impedances and spectra are interleaved real and imaginary parts.
constexpr int32_t kOne = 0x400000;
// About -0.1 with 22 fraction bits. The tests read it in adaptation_result as "no update ran",
// distinct from 0xFFC00000 (-1.0), which a frame of too little bandwidth leaves behind.
constexpr int32_t kNoUpdate = -419430;

using smart_amp_test::Channel;
using smart_amp_test::configured;

// An estimator that never moves its impedance: the resonance tests set the
// impedance themselves.
ParamBlock still() { return preset("full").set("adf_mu", 0); }

// Real part 4 ohms everywhere; the imaginary part is positive below bin
// `turn` and negative from it on, so the phase changes sign between bins
// turn - 1 and turn.
void set_impedance(ISC_CHANNEL* ch, int turn) {
  int32_t* z = ch->state->est.impedance;
  for (int k = 0; k < ISC_SPK_BINS; ++k) {
    z[2 * k] = 4 * kOne;
    z[2 * k + 1] = k < turn ? kOne : -kOne;
  }
}

// A change between bins turn - 1 and turn gives (2 * turn - 1) * 46.875 Hz, cut to an integer:
// turn 4 gives 328.125, so 328, and turn 20 gives 1828.125, so 1828. When the search finds
// nothing, f0 falls back to 800 and both flags are set together, a combination a found resonance
// does not give in the other cases.
TEST(SmartAmpResonanceTest, PhaseChangeGivesTheEstimateAndTheFlags) {
  struct Case {
    int turn;
    int32_t raw, f0;
    int32_t high, low, changed;
  } cases[] = {
      {10, 890, 890, 0, 0, 1},   // mean of bins 9 and 10, 93.75 Hz apart
      {60, 800, 800, 1, 1, 0},   // outside the search (bins 2 to 32): f0_nominal
      {4, 328, 328, 0, 1, 1},    // below res_low
      {20, 1828, 1828, 1, 0, 1}, // above res_high
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.turn);
    Channel ch = configured(still());
    set_impedance(ch.get(), c.turn);
    ASSERT_EQ(resfreqdect_ISC(ch.get()), 0);
    const isc_channel_state& s = *ch->state;
    EXPECT_EQ(s.est.raw_f0, c.raw);
    EXPECT_EQ(s.est.f0, c.f0);
    EXPECT_EQ(s.est.f0_changed, c.changed);
    EXPECT_EQ(s.model.res_high_now, c.high);
    EXPECT_EQ(s.model.res_low_now, c.low);
  }
}

// Turn 10 makes the raw estimate 890 in all four cases, so only the stored f0 varies. A difference
// of exactly 5 Hz (885, 895) still keeps the old value; 6 Hz (884, 896) replaces it and raises
// f0_changed.
TEST(SmartAmpResonanceTest, EstimateWithinFiveHertzKeepsF0) {
  struct Case {
    int32_t f0_before;
    int32_t f0_after;
  } cases[] = {{885, 885}, {895, 895}, {884, 890}, {896, 890}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.f0_before);
    Channel ch = configured(still());
    ch->state->est.f0 = c.f0_before;
    set_impedance(ch.get(), 10);
    resfreqdect_ISC(ch.get());
    EXPECT_EQ(ch->state->est.f0, c.f0_after);
    EXPECT_EQ(ch->state->est.f0_changed, c.f0_after != c.f0_before);
  }
}

TEST(SmartAmpResonanceTest, LowResonanceRedesignsTheLowCut) {
  Channel ch = configured(still());
  int32_t configured_coefs[5];
  // The copy is taken before the resonance search, which overwrites these coefficients in place.
  // It also serves the second channel below, which is configured from the same parameters.
  memcpy(configured_coefs, ch->state->lowcut.coefs, sizeof(configured_coefs));
  set_impedance(ch.get(), 4);
  resfreqdect_ISC(ch.get());
  int32_t expected[5];
  lowcutfilter_ISC(328, kOne, 48000, expected);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ch->state->lowcut.coefs[i], expected[i]) << i;

  // A resonance inside the limits leaves the low-cut as it was.
  Channel in_range = configured(still());
  set_impedance(in_range.get(), 10);
  resfreqdect_ISC(in_range.get());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(in_range->state->lowcut.coefs[i], configured_coefs[i]) << i;
}

// antires_gain has 10 fraction bits and antires_ISC takes 22, hence the shift by 12: 512 is 0.5 in
// both. With the feature off, the first five equaliser coefficients must still be those of the
// parameter block.
TEST(SmartAmpResonanceTest, MovedResonanceRetunesTheFirstEqualiserBiquad) {
  for (int enable : {0, 1}) {
    SCOPED_TRACE(enable);
    ParamBlock b = still().set("antires_enable", enable).set("antires_q", 2048).set("antires_gain", 512);
    Channel ch = configured(b);
    set_impedance(ch.get(), 10);
    resfreqdect_ISC(ch.get());
    int32_t expected[5];
    if (enable)
      antires_ISC(890, 2048, 512 << 12, 48000, expected);
    else
      memcpy(expected, b.raw().eq_coefs, sizeof(expected));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ch->state->sig.eq_coefs[i], expected[i]) << i;
  }
}

// A resonance far from the nominal one moves the model's resonance bin with
// it, held within 1 to 30 so that the averaging range is never empty and
// the model never reads past bin 64.
TEST(SmartAmpResonanceTest, MovedResonanceKeepsTheModelInsideTheSpectrum) {
  // The model bin is f0 * 512 / 48000, cut to an integer: 890 gives 9, 2953 gives 31 and is held
  // at 30, 46 gives 0 and is held at 1. The averaging range follows from the held bin, so 30 gives
  // 16 to 31 and 1 gives 1 to 2. The third case needs the lower res_low for the search to reach
  // the change between bins 0 and 1.
  struct Case {
    int res_low, turn;
    int32_t raw, b0;
  } cases[] = {
      {400, 10, 890, 890 * 512 / 48000},
      {400, 32, 2953, 30},  // bin 31 by the estimate
      {100, 1, 46, 1},      // bin 0 by the estimate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.turn);
    Channel ch = configured(still().set("res_low", c.res_low));
    set_impedance(ch.get(), c.turn);
    resfreqdect_ISC(ch.get());
    const isc_channel_state& s = *ch->state;
    EXPECT_EQ(s.est.raw_f0, c.raw);
    EXPECT_EQ(s.est.f0, c.raw);
    EXPECT_EQ(s.k.b0, c.b0);
    EXPECT_EQ(s.k.avg_start, c.b0 / 2 + 1);
    EXPECT_EQ(s.k.avg_end, c.b0 + 1);
    int32_t taps[ISC_MODEL_TAPS];
    EXPECT_EQ(spk_transfer_func_ISC(ch.get(), s.est.impedance, 0, ch->state->model.spectrum, 0, taps,
                                    ISC_MODEL_TAPS, 4096),
              0);
  }
}

// Magnitude of the biquad at f Hz; the reference takes the frequency as a fraction of the 48 kHz
// sample rate.
double response(const int32_t* c, double f) { return std::abs(smart_amp_ref::biquad_response(c, f / 48000)); }

TEST(SmartAmpAntiResonanceTest, NotchAndPeakAtTheResonance) {
  int32_t c[5];
  antires_ISC(800, 2048, 512 << 12, 48000, c);
  EXPECT_NEAR(response(c, 800), 0.5, 0.5 * 0.002);
  // Two octaves either side of the resonance the notch must have almost gone: at most 3 percent of
  // loss, and no boost.
  for (double f : {200.0, 3200.0}) {
    EXPECT_GE(response(c, f), 0.97) << f;
    EXPECT_LE(response(c, f), 1.0) << f;
  }
  antires_ISC(800, 2048, 2048 << 12, 48000, c);
  EXPECT_NEAR(response(c, 800), 2.0, 2.0 * 0.002);
}

// With mu 0x200000 (0.5) the new error is 1000 + 0.5 * 2000 = 2000. The rise of 1.0 is 1 << 22,
// and a rise equal to the limit is already refused, so a limit one larger lets the step through. A
// mu of zero or below comes back unchanged, even against a very negative limit.
TEST(SmartAmpImprovementTest, StepThatRaisesTheErrorIsRefused) {
  std::vector<int32_t> e(128, 1000), d(128, -2000);  // the step doubles the error: +1.0 in log2
  struct Case {
    int32_t mu, limit, expected;
  } cases[] = {
      {0x200000, 1 << 22, 0},
      {0x200000, (1 << 22) + 1, 0x200000},
      {0, 1 << 22, 0},
      {-5, -(1 << 30), -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(improvement_fixu_ISC(e.data(), d.data(), 128, c.mu, c.limit), c.expected);
  }
}

std::vector<int32_t> noise(size_t n, int bits, std::mt19937& rng) {
  std::vector<int32_t> s(n);
  // The signed shift leaves values of the given number of bits, sign included: 24 bits span -2^23
  // to 2^23 - 1. bits must lie in 1 to 32. The generator is passed by reference, so successive
  // frames get fresh noise.
  for (auto& v : s) v = static_cast<int32_t>(rng()) >> (32 - bits);
  return s;
}

// One decimated frame handed to the estimate as the feedback path would.
void estimate_frame(ISC_CHANNEL* ch, const std::vector<int32_t>& current, const std::vector<int32_t>& voltage,
                    int32_t level) {
  isc_channel_state& s = *ch->state;
  // The sizes come from the state's arrays, so the vectors must hold at least that many samples;
  // the callers pass 60.
  memcpy(s.fb.current, current.data(), sizeof(s.fb.current));
  memcpy(s.fb.voltage, voltage.data(), sizeof(s.fb.voltage));
  s.fb.decimated_voltage_level = level;
  ASSERT_EQ(feedbackpath_online_estimate_enable_ISC(ch), 0);
}

std::vector<int32_t> scaled(const std::vector<int32_t>& x, int32_t q22) {
  std::vector<int32_t> y(x.size());
  // The product is formed in 64 bits before the shift; a factor of 2 * kOne doubles the samples,
  // which is the voltage across a load of 2.0.
  for (size_t i = 0; i < x.size(); ++i) y[i] = static_cast<int32_t>((int64_t{x[i]} * q22) >> 22);
  return y;
}

// The level must lie strictly above adapt_level_min: equal to it, no update runs. A steady tone
// blocks the update even when the level is high enough. The two checks agree on this from
// different sides, the result code and the update counter.
TEST(SmartAmpAdaptiveFilterTest, UpdatesRunOnlyOnLoudNonTonalFrames) {
  ParamBlock b = preset("full").set("adapt_interval", 1);
  int32_t min = static_cast<int32_t>(b.get("adapt_level_min"));
  struct Case {
    const char* name;
    int32_t level;
    int32_t steady;
    bool runs;
  } cases[] = {
      {"loud", min + 1, 0, true},
      {"at the minimum", min, 0, false},
      {"steady tone", min + 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channel ch = configured(b);
    std::mt19937 rng(7);
    ch->state->tone.steady = c.steady;
    std::vector<int32_t> i = noise(60, 24, rng);
    estimate_frame(ch.get(), i, scaled(i, 2 * kOne), c.level);
    EXPECT_EQ(ch->state->est.adaptation_result != kNoUpdate, c.runs);
    EXPECT_EQ(ch->state->est.updates, c.runs ? 1 : 0);
  }
}

// The third frame of every three updates: the counter stays 0 for frames 1 and 2, becomes 1 at
// frame 3 and reaches 3 at frame 9.
TEST(SmartAmpAdaptiveFilterTest, AdaptIntervalSpacesTheUpdates) {
  Channel ch = configured(preset("full").set("adapt_interval", 3));
  std::mt19937 rng(3);
  for (int frame = 1; frame <= 9; ++frame) {
    std::vector<int32_t> i = noise(60, 24, rng);
    estimate_frame(ch.get(), i, scaled(i, 2 * kOne), 1 << 30);
    EXPECT_EQ(ch->state->est.updates, frame / 3) << frame;
  }
}

TEST(SmartAmpAdaptiveFilterTest, PureToneIsTooNarrowButUpdatesThePower) {
  Channel ch = configured(preset("full").set("adapt_interval", 1));
  std::vector<int32_t> tone(60);
  std::vector<int32_t> before(ch->state->est.impedance, ch->state->est.impedance + 2 * ISC_SPK_BINS);
  for (int frame = 0; frame < 4; ++frame) {
    // 46.875 Hz at the decimated rate of 12 kHz has a period of 256 samples. The 60 * frame term
    // keeps the phase continuous from frame to frame, so no jump at the joins widens the spectrum.
    for (int n = 0; n < 60; ++n) tone[n] = static_cast<int32_t>(lround(1e7 * sin(2 * M_PI * 46.875 * (60 * frame + n) / 12000)));
    estimate_frame(ch.get(), tone, scaled(tone, 2 * kOne), 1 << 30);
    EXPECT_EQ(ch->state->est.adaptation_result, static_cast<int32_t>(0xFFC00000)) << frame;
  }
  std::vector<int32_t> after(ch->state->est.impedance, ch->state->est.impedance + 2 * ISC_SPK_BINS);
  EXPECT_EQ(after, before);
  // A frame refused for its bandwidth still counts as an update and feeds the power estimate; only
  // the impedance stays as it was.
  EXPECT_EQ(ch->state->est.updates, 4);
  uint32_t power_sum = 0;
  for (uint32_t p : ch->state->est.power) power_sum += p;
  EXPECT_GT(power_sum, 0u);
}

// V = 2 I is a flat impedance of 2.0: starting a quarter below, white noise
// pulls every bin to it, and the phase search then finds no resonance.
TEST(SmartAmpAdaptiveFilterTest, WhiteNoiseConvergesOnAResistiveLoad) {
  Channel ch = configured(preset("full").set("adapt_interval", 1).set("adf_ratio_max", 0));
  int32_t* z = ch->state->est.impedance;
  // The start is 1.75, so the error of 0.25 exceeds the 0.1 allowed at the end: a filter that
  // never moved would fail.
  for (int k = 0; k < ISC_SPK_BINS; ++k) z[2 * k] = 7 * kOne / 4, z[2 * k + 1] = 0;
  std::mt19937 rng(11);
  int accepted = 0;
  for (int frame = 0; frame < 400; ++frame) {
    std::vector<int32_t> i = noise(60, 25, rng);
    estimate_frame(ch.get(), i, scaled(i, 2 * kOne), 1 << 30);
    int32_t r = ch->state->est.adaptation_result;
    EXPECT_NE(r, static_cast<int32_t>(0xFFC00000)) << frame;
    // A positive result is counted as an accepted step. Single frames may be refused, but none may
    // be reported as too narrow, since the noise is white.
    accepted += r > 0;
  }
  EXPECT_GT(accepted, 0);
  for (int k = 2; k <= 40; ++k) {
    EXPECT_NEAR(z[2 * k] / double(kOne), 2.0, 0.1) << k;
    EXPECT_NEAR(z[2 * k + 1] / double(kOne), 0.0, 0.1) << k;
  }
}

TEST(SmartAmpAdaptiveFilterTest, HighFlagClearingRestoresTheConfiguredSpectrum) {
  for (int high_before : {0, 1}) {
    SCOPED_TRACE(high_before);
    Channel ch = configured(still().set("adapt_interval", 1).set("model_smooth", 0));
    isc_channel_state& s = *ch->state;
    s.model.res_high_prev = high_before;
    // Zero serves as a mark: with model_smooth at 0 and the flag clear before and after, the
    // spectrum must stay zero. Only the change of the high flag from 1 to 0 copies the configured
    // spectrum in.
    memset(s.model.spectrum, 0, sizeof(s.model.spectrum));
    set_impedance(ch.get(), 10);  // in range: the high flag clears
    std::mt19937 rng(5);
    std::vector<int32_t> i = noise(60, 24, rng);
    estimate_frame(ch.get(), i, i, 1 << 30);
    std::vector<int32_t> spectrum(s.model.spectrum, s.model.spectrum + 2 * ISC_SPK_BINS);
    std::vector<int32_t> configured_spectrum(s.model.spectrum_configured,
                                             s.model.spectrum_configured + 2 * ISC_SPK_BINS);
    if (high_before)
      EXPECT_EQ(spectrum, configured_spectrum);
    else
      EXPECT_EQ(spectrum, std::vector<int32_t>(2 * ISC_SPK_BINS, 0));
    EXPECT_EQ(s.model.res_high_prev, 0);
  }
}

}  // namespace
