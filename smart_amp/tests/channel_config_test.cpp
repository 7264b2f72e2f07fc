// Configuring a channel: derived constants, the low-cut design, the speaker
// model, the pilot table and the adaptive filter's regularisation.
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <memory>
#include <string>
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

using smart_amp_test::Channel;
using smart_amp_test::configured;

// Each row compares a constant in the configured state with the physical quantity it encodes,
// recomputed here in floating point, so a wrong scale shows up even where the integer looks
// plausible.
TEST(SmartAmpChannelConfigTest, DerivedConstantsOfTheFullPreset) {
  ParamBlock b = preset("full");
  Channel ch = configured(b);
  const isc_channel_state& s = *ch->state;
  // A quarter of the 48 kHz rate over 128 bins gives 93.75 Hz a bin, the same width as 512 bins at
  // the full rate, so bin numbers from either grid can be compared directly.
  const double fs4 = 12000, rref = 4096, temp_coef = 16484;
  struct Row {
    const char* what;
    int32_t value;
    double meaning;
    // Zero where the value must be exact, as for bin numbers and millivolts; the scaled constants
    // are allowed a unit or two of rounding or a small relative error.
    double tolerance;
  } const rows[] = {
      {"inverse voltage scale 2^26 / volt_scale", s.k.inv_volt_scale, 8192, 1},
      {"inverse excursion scale 2^26 / excursion_scale", s.k.inv_excursion_scale, 8192, 1},
      {"0x800000 / 4096", s.k.c2047, 2048, 1},
      {"resonance bin f0 / (fs / 512)", s.k.b0, floor(800 / 93.75), 0},
      {"2^26 / re_scale", s.k.inv_re_scale, 8192, 1},
      {"bin width (fs / 4) / 128 Hz in Q13", s.k.bin_width_q13, fs4 / 128 * 8192, 1},
      {"angular step per bin in Q14", s.k.omega_step_q14, 2 * M_PI * fs4 / 128 * 16384, 9651000 * 1e-5},
      {"angular step times mech_coef (Q10)", s.k.mech_step, 2 * M_PI * fs4 / 128 * 16384 / 1024, 2},
      {"averaging range start b0 / 2 + 1", s.k.avg_start, 5, 0},
      {"averaging range end b0 + 1", s.k.avg_end, 9, 0},
      {"averaging factor 8192 / 4 bins", s.k.avg_factor, 2048, 1},
      {"res_high bin 1500 Hz / 93.75 Hz", s.k.res_high_bin, 16, 0},
      {"res_low bin 400 Hz / 93.75 Hz", s.k.res_low_bin, floor(400 / 93.75), 0},
      {"temperature coefficient 2^44 / (temp_coef r_ref / 2^10)", s.k.temp_coef_inv,
       ldexp(1, 44) / (temp_coef * rref / 1024), ldexp(1, 44) / (temp_coef * rref / 1024) * 1e-4},
      {"block average 2^22 / 20", s.k.block_avg_factor, 4194304.0 / 20, 1},
      {"nominal battery mV (8192 x 1024 >> 13 + 0) x 1000 >> 10", s.battery.applied_mv, 1000, 0},
  };
  for (const Row& r : rows) EXPECT_NEAR(r.value, r.meaning, r.tolerance) << r.what;
  // The full preset gives 1000 mV and the limiter preset 4000 mV, so the battery value has to come
  // from the block and not from a fixed default.
  Channel lim = configured(preset("limiter"));
  EXPECT_EQ(lim->state->battery.applied_mv, 4000);
}

TEST(SmartAmpChannelConfigTest, LowCutDesignMatchesTheButterworthHighPass) {
  int32_t c[5];
  // The design writes into the caller's array and returns that same pointer. 0x400000 is 1.0 in
  // Q22, the scale of the coefficients too.
  EXPECT_EQ(lowcutfilter_ISC(200, 0x400000, 48000, c), c);
  const int32_t expected[5] = {-4041876, 8233360, 4117384, -8234768, 4117384};
  std::vector<double> exact = smart_amp_ref::butterworth_highpass(200, 1.0, 48000);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(c[i], expected[i]) << i;
    // The fixed-point design is not the rounded exact one; 50 steps of Q22 is the accepted
    // distance.
    EXPECT_NEAR(c[i], exact[i], 50) << i;
  }
  for (double fc : {100.0, 200.0, 500.0, 1000.0}) {
    lowcutfilter_ISC(static_cast<int32_t>(fc), 0x400000, 48000, c);
    // Equal outer terms and a middle term of minus twice their value put a double zero at DC, so
    // the numerator sums to exactly zero: 4117384 - 8234768 + 4117384 for 200 Hz.
    EXPECT_EQ(c[2], c[4]) << fc;
    EXPECT_EQ(c[3], -2 * c[4]) << fc;
    using smart_amp_ref::biquad_response;
    using smart_amp_ref::db;
    // A second-order Butterworth high-pass is 3.01 dB down at its cutoff, falls 40 dB per decade
    // below it and is flat a decade above.
    EXPECT_NEAR(db(std::abs(biquad_response(c, fc / 48000))), -3.01, 0.05) << fc;
    EXPECT_NEAR(db(std::abs(biquad_response(c, fc / 10 / 48000))), -40, 0.5) << fc;
    EXPECT_NEAR(db(std::abs(biquad_response(c, fc * 10 / 48000))), 0, 0.01) << fc;
  }
}

TEST(SmartAmpChannelConfigTest, SpeakerModelFollowsTheExcursionResponse) {
  for (double f0 : {600.0, 800.0, 1100.0}) {
    ParamBlock b = preset("full");
    b.set("f0_nominal", static_cast<int64_t>(f0));
    // The response is replaced together with f0_nominal so that both describe the same speaker;
    // the resonance bin and the curve would otherwise disagree.
    b.set_all("spk_response", smart_amp_test::impedance_bins(smart_amp_test::reference_speaker(f0), 48000));
    Channel ch = configured(b);
    const int32_t* taps = ch->state->model.taps;
    EXPECT_EQ(std::vector<int32_t>(taps, taps + 127),
              std::vector<int32_t>(ch->state->model.taps_configured, ch->state->model.taps_configured + 127));
    double largest = 0;
    for (int n = 0; n < 127; ++n) largest = std::max(largest, fabs(taps[n]));
    // Guards the symmetry check below, which all-zero taps would pass.
    ASSERT_GT(largest, 1000) << f0;
    // Tap 63 is the centre of the 127, so mirrored pairs must agree; this symmetry is what makes
    // the filter linear phase.
    for (int n = 0; n < 63; ++n) ASSERT_NEAR(taps[n], taps[126 - n], 0.005 * largest) << f0 << " tap " << n;

    std::vector<double> t(taps, taps + 127);
    smart_amp_ref::Speaker spk = smart_amp_test::reference_speaker(f0);
    // The resonance bin is truncated: 600, 800 and 1100 Hz give 6, 8 and 11.
    int b0 = static_cast<int>(f0 * 512 / 48000);
    auto model_db = [&](int k) { return smart_amp_ref::db(std::abs(smart_amp_ref::fir_response(t, k / 128.0))); };
    auto exact_db = [&](int k) { return smart_amp_ref::db(std::abs(spk.excursion(k * 93.75))); };
    // The filter's absolute gain is not under test, so the two curves are aligned at twice the
    // resonance bin and only their shape is compared.
    double offset = model_db(2 * b0) - exact_db(2 * b0);
    for (int k = b0; k <= 60; ++k) EXPECT_NEAR(model_db(k) - offset, exact_db(k), 1.0) << f0 << " bin " << k;
  }
}

TEST(SmartAmpChannelConfigTest, PilotTableAndRegularisation) {
  for (int amplitude : {1, 100, 1000}) {
    ParamBlock b = preset("pilot");
    b.set("pilot_amplitude", amplitude).set("adf_reg", 100).set("adf_reg_band", 1000);
    Channel ch = configured(b);
    // Entries 256 and 768 are a quarter and three quarters of a 1024-step sine period, its two
    // peaks. The shift by 11 takes a 16-bit level to the internal scale, so amplitude 1 gives
    // 2048.
    EXPECT_EQ(ch->state->pilot.table[256], amplitude << 11);
    EXPECT_EQ(ch->state->pilot.table[768], -(amplitude << 11));
    // The band limits 2 and 19 in the next check hold for resonance bin 8 only, so stop here if
    // the preset moves.
    ASSERT_EQ(ch->state->k.b0, 8);
    // Both settings arrive doubled: 100 becomes 200 outside the band and 1000 becomes 2000 inside
    // it.
    for (int i = 0; i < 65; ++i) EXPECT_EQ(ch->state->est.regularisation[i], i >= 2 && i <= 19 ? 2000 : 200) << i;
  }
}

TEST(SmartAmpChannelConfigTest, BuiltInBassHighPassReplacesTheBlocksWhenSelected) {
  ParamBlock b = preset("full");
  Channel own = configured(b);
  EXPECT_EQ(own->state->bass.hp_coefs[0], b.get("bass_hp_coefs", 0));
  // The element after the five coefficients is the selector; the first channel was configured
  // before this change and keeps the block's own filter.
  b.set("bass_hp_coefs", 1, 5);
  Channel builtin = configured(b);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(builtin->state->bass.hp_coefs[i], BassEn_Hp[i]);
}

}  // namespace
