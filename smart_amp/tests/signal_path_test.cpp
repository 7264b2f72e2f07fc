// The signal path of one channel, exactly: bypass, the look-ahead delay, the
// voltage limiter's attack, release and hold, the excursion limit, the
// choice of the final gain, the pilot tone and the battery rescale.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "smart_amp/include/smart_amp.h"
#include "smart_amp/src/algorithm/channel_state.h"
#include "smart_amp/tests/support/channel.h"
#include "smart_amp/params/param_block.h"
#include "smart_amp/params/presets.h"
#include "platform/testing/test_support.h"

namespace {

using smart_amp_test::ParamBlock;
using smart_amp_test::preset;
using Samples = std::vector<int32_t>;

// Feeds test signals through one channel in blocks of 20 samples and compares the output, or the
// gains left in the channel state, with exact values or a small model. A test edits a preset,
// configures a channel and calls run(), which carries the channel's state from one call to the
// next, so longer scenarios are built from several calls. Samples are scaled to a full scale of
// 2^26, and a shift right by 11 turns them into 16-bit units. Battery voltage is partly
// process-wide, so the test that sets it puts it back to 0.
constexpr double kFullScale = 67108864.0;  // 2^26

using smart_amp_test::Channel;
using smart_amp_test::configured;

// Runs whole blocks of the input through the channel.
Samples run(ISC_CHANNEL* ch, const Samples& in) {
  Samples out(in.size());
  // Only whole blocks are processed; a remainder shorter than 20 samples would stay zero in the
  // output, so callers use lengths that are multiples of 20. A failed block is reported without
  // stopping, as a function that returns a value cannot use ASSERT_EQ.
  for (size_t i = 0; i + 20 <= in.size(); i += 20) EXPECT_EQ(sigpath_proc_1ch_ISC(ch, &in[i], &out[i]), 0);
  return out;
}

Samples sine(size_t n, double f, double dbfs, size_t start = 0) {
  Samples s(n);
  double a = kFullScale * pow(10, dbfs / 20);
  // start offsets the phase, so a tone cut into several calls continues without a jump, which
  // would otherwise add a click of its own.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<int32_t>(lround(a * sin(2 * M_PI * f * double(start + i) / 48000)));
  return s;
}

Samples noise(size_t n, int bits, unsigned seed) {
  std::mt19937 rng(seed);
  Samples s(n);
  for (auto& v : s) v = static_cast<int32_t>(rng()) >> (32 - bits);
  return s;
}

int32_t peak(const Samples& s, size_t from, size_t to) {
  int32_t m = 0;
  for (size_t i = from; i < to; ++i) m = std::max(m, std::abs(s[i]));
  return m;
}

double to_db(double ratio) { return 20 * log10(ratio); }

// Noise over the full 32-bit range must come back unchanged, so bypass may neither clip nor scale.
// The block counter keeps running: 400 samples are 20 blocks.
TEST(SmartAmpSignalPathTest, BypassCopiesTheInputAndCountsBlocks) {
  ParamBlock b = preset("full");
  b.set("sigpath_enable", 0);
  Channel ch = configured(b);
  Samples in = noise(400, 32, 1);
  EXPECT_EQ(run(ch.get(), in), in);
  EXPECT_EQ(ch->state->sig.block_counter, 20);
}

TEST(SmartAmpSignalPathTest, TransparentChainDelaysByTheLookAheadExactly) {
  for (int d : {0, 1, 3, 25}) {
    ParamBlock b = preset("transparent");
    b.set("lookahead_blocks", d);
    Channel ch = configured(b);
    Samples in = noise(2000, 32, 2);
    Samples out = run(ch.get(), in);
    for (size_t i = 0; i < in.size(); ++i)
      ASSERT_EQ(out[i], i < size_t(20 * d) ? 0 : in[i - 20 * d]) << "D " << d << " sample " << i;
    EXPECT_EQ(ch->state->gain.final_gain, 0x400000);
  }
}

TEST(SmartAmpSignalPathTest, QuietToneThroughTheLimiterIsAnExactDelayedCopy) {
  Channel ch = configured(preset("limiter"));
  Samples in = sine(9600, 1000, -20);
  Samples out = run(ch.get(), in);
  // The limiter preset looks two blocks ahead, hence 40 samples. A peak of -20 dBFS is about 6.7
  // million, under the threshold of 2^24 (about 16.8 million), so the gain stays at exactly 1.0.
  for (size_t i = 40; i < in.size(); ++i) ASSERT_EQ(out[i], in[i - 40]) << i;
}

// A step from silence to a loud tone is caught by the look-ahead: no sample
// passes the threshold (2^24, 8192 in 16 bits) by more than one LSB.
TEST(SmartAmpSignalPathTest, LoudStepNeverPassesTheThreshold) {
  for (int32_t release : {0x1000, 0x10}) {
    ParamBlock b = preset("limiter");
    b.set("volt_release", release);
    Channel ch = configured(b);
    Samples in(4000, 0);
    // At -1 dBFS the peak is about 29200 in 16 bits, so the gain must be down to about 0.28 before
    // the tone's first loud samples leave the delay. The peak must later settle within 0.1 percent
    // of 8192, so the limiter may not reduce too far either.
    Samples tone = sine(48000, 1000, -1, 0);
    in.insert(in.end(), tone.begin(), tone.end());
    Samples out = run(ch.get(), in);
    EXPECT_LE(peak(out, 0, out.size()) >> 11, 8193) << release;
    double settled = peak(out, out.size() - 4800, out.size()) / 2048.0;
    EXPECT_NEAR(settled, 8192, 8.192) << release;
  }
}

// The follower and the gain smoother in double precision, for a steady
// block peak m after a loud level.
struct ReleaseModel {
  double f, gv;
  // A peak at or above the follower takes both follower and gain to their new values at once; a
  // lower one moves them by the release fraction. The coefficient is chosen from the follower
  // before it is updated. Below threshold / 256 the target is 1.0, which also keeps a follower of
  // zero out of the division.
  void step(double m, double release, double threshold) {
    double c = m >= f ? 1.0 : release;
    f += c * (m - f);
    double target = f < threshold / 256 ? 1.0 : std::min(threshold / f, 1.0);
    gv += c * (target - gv);
  }
};

TEST(SmartAmpSignalPathTest, ReleaseFollowsTheModelAndHoldRestoresUnityGain) {
  ParamBlock b = preset("limiter");
  const int hold = 50;
  b.set("silence_threshold", 1 << 16).set("hold_blocks", hold);
  Channel ch = configured(b);
  isc_channel_state& s = *ch->state;
  Samples loud = sine(24000, 1000, -1);
  run(ch.get(), loud);
  // The model starts from the channel's own follower and gain after the loud part, so only the
  // release is compared.
  ReleaseModel model{double(s.gain.volt.follower), double(s.gain.volt.gain) / 0x400000};
  size_t start = loud.size();
  int32_t previous = s.gain.volt.gain;
  for (int block = 0; block < 600; ++block) {
    Samples quiet = sine(20, 1000, -30, start + 20 * block);
    run(ch.get(), quiet);
    // The model steps in every block, including those skipped below, because its follower must see
    // the same peaks as the channel's. The release 0x1000 is 4096 / 4194304, about a thousandth
    // per block.
    model.step(s.gain.volt.block_peak, 0x1000 / 4194304.0, 1 << 24);
    if (block <= s.sig.lookahead) continue;  // the loud blocks are still in the look-ahead
    ASSERT_GE(s.gain.volt.gain, previous) << block;
    ASSERT_NEAR(s.gain.volt.gain / 4194304.0, model.gv, 0.01 * model.gv) << block;
    previous = s.gain.volt.gain;
  }
  // Silence: the hold expires on exactly the (hold + 1)-th silent block.
  int silent = 0;
  for (int block = 0; block < 200 && !s.gain.hold_expired; ++block) {
    run(ch.get(), Samples(20, 0));
    // Blocks are counted by the channel's silence flag and not by the loop index, since the quiet
    // tone still in the look-ahead is not silence.
    silent += s.gain.silence;
  }
  EXPECT_EQ(silent, hold + 1);
  // By the model the follower is still about 34 million after the 600 quiet blocks, twice the
  // threshold, so release alone would leave the gain far below 1.0. The expired hold is what sets
  // it to exactly 1.0.
  EXPECT_EQ(s.gain.volt.gain, 0x400000);
  EXPECT_EQ(s.gain.final_gain, 0x400000);
  EXPECT_EQ(s.gain.ramp_counter, 0);
}

TEST(SmartAmpSignalPathTest, MaxGainTwoRaisesAQuietToneBySixDecibels) {
  ParamBlock b = preset("limiter");
  // 0x800000 is 2.0, or 6.02 dB. A tone at -30 dBFS stays below the limiter's threshold, about -12
  // dBFS, even when doubled, so the limiter does not take the gain back.
  b.set("max_gain", 0x800000);
  Channel ch = configured(b);
  Samples in = sine(24000, 1000, -30);
  Samples out = run(ch.get(), in);
  double gain = double(peak(out, 12000, 24000)) / peak(in, 12000, 24000);
  EXPECT_NEAR(to_db(gain), 6.02, 0.05);
}

// The speaker model predicts far more excursion at 400 Hz (below the 800 Hz
// resonance) than at 3 kHz, so only the low tone is limited.
TEST(SmartAmpSignalPathTest, ExcursionLimitAttenuatesLowTonesMore) {
  ParamBlock b = preset("full");
  for (const char* off : {"voltage_limit_enable", "thermal_gain_enable", "postfilter_enable", "pilot_enable",
                          "bass_enable", "eq_enable", "tone_detect_enable"})
    b.set(off, 0);
  // The first run measures the excursion with the limit off. A threshold at a quarter of that
  // value then asks for about 12 dB of reduction at 400 Hz.
  b.set("excursion_limit_enable", 0).set("excursion_level_limit", 0x7fffffff);
  Channel probe = configured(b);
  run(probe.get(), sine(9600, 400, -6));
  int32_t low_excursion = probe->state->gain.excursion.follower;
  ASSERT_GT(low_excursion, 0);
  b.set("excursion_limit_enable", 1).set("excursion_threshold", low_excursion / 4);
  double attenuation[2];
  const double tones[2] = {400, 3000};
  for (int i = 0; i < 2; ++i) {
    Channel ch = configured(b);
    Samples in = sine(24000, tones[i], -6);
    Samples out = run(ch.get(), in);
    attenuation[i] = to_db(double(peak(in, 12000, 24000)) / peak(out, 12000, 24000));
  }
  EXPECT_GE(attenuation[0] - attenuation[1], 6.0) << attenuation[0] << " " << attenuation[1];
}

// An enable of 1 makes that limit count, and with both at 1 the smaller gain wins. An enable of 2
// on either side gives 1.0, even when the other is 1. The thermal factor multiplies whatever was
// chosen: 0x300000 is 0.75.
TEST(SmartAmpSignalPathTest, FinalGainFollowsTheEnabledLimits) {
  enum Pick { kGv, kGx, kMin, kOne };
  struct Case {
    int voltage, excursion;
    Pick pick;
  } cases[] = {{0, 0, kOne}, {0, 1, kGx}, {0, 2, kOne}, {1, 0, kGv}, {1, 1, kMin},
               {1, 2, kOne}, {2, 0, kOne}, {2, 1, kOne}};
  for (const Case& c : cases) {
    for (int thermal : {0, 1}) {
      ParamBlock b = preset("limiter");
      b.set("voltage_limit_enable", c.voltage).set("excursion_limit_enable", c.excursion);
      b.set("excursion_threshold", 1 << 18).set("excursion_level_limit", 0x7fffffff);
      // Attack and release of 1.0 let the excursion follower settle within the ten blocks of
      // input.
      b.set("excursion_attack", 0x400000).set("excursion_release", 0x400000).set("thermal_gain_enable", thermal);
      Channel ch = configured(b);
      isc_channel_state& s = *ch->state;
      s.gain.thermal_factor = 0x300000;
      Samples in = sine(200, 1000, -1);
      run(ch.get(), in);
      int32_t gv = s.gain.volt.total, gx = s.gain.excursion.total;
      // The picks can be told apart only if the two gains differ from each other and from 1.0, so
      // this is checked before the final gain.
      ASSERT_NE(gv, gx);
      ASSERT_TRUE(gv != 0x400000 && gx != 0x400000) << gv << " " << gx << " " << s.gain.excursion.follower;
      int32_t g = c.pick == kGv ? gv : c.pick == kGx ? gx : c.pick == kMin ? std::min(gv, gx) : 0x400000;
      if (thermal) g = static_cast<int32_t>((int64_t{g} * 0x300000) >> 22);
      EXPECT_EQ(s.gain.final_gain, g) << c.voltage << c.excursion << " thermal " << thermal;
    }
  }
}

TEST(SmartAmpSignalPathTest, GainRampTableIsTheRoundedMidpoints) {
  // Sample k of a block sits at (k + 0.5) / 20 of the ramp, in units of 1/1024: k = 0 gives 25.6,
  // rounded to 26, and k = 19 gives 998.4, rounded to 998.
  for (int k = 0; k < 20; ++k) EXPECT_EQ(g_alpha_smooth[k], lround((2 * k + 1) * 1024 / 40.0)) << k;
}

// Silence in: the output is the pilot table itself, continuous across
// blocks and the table's end, for five periods and more.
TEST(SmartAmpPilotToneTest, SilenceGivesTheExactPilot) {
  Channel ch = configured(preset("pilot"));
  // 308 blocks are 6160 samples, just over six table periods. 1024 is not a multiple of 20, so the
  // table's end falls inside a block. At the crest, 4194304 * 1600 >> 26 is 100.
  Samples out = run(ch.get(), Samples(20 * 308, 0));
  for (size_t n = 0; n < out.size(); ++n) {
    int64_t coef = llround(4194304.0 * sin(2 * M_PI * double(n % 1024) / 1024));
    int32_t expected = static_cast<int32_t>((coef * 1600) >> 26);
    ASSERT_EQ(out[n] >> 11, expected) << n;
  }
  EXPECT_EQ(peak(out, 0, out.size()) >> 11, 100);
}

// The phase advances by 20 modulo 1024: 1004 lands exactly on the end and becomes 0, and 1023
// becomes 1043 - 1024 = 19. Within the block the samples must wrap at the same place.
TEST(SmartAmpPilotToneTest, PhaseIndexWrapsAtTheTableEnd) {
  struct Case {
    int from, to;
  } cases[] = {{0, 20}, {1000, 1020}, {1004, 0}, {1020, 16}, {1023, 19}};
  for (const Case& c : cases) {
    Channel ch = configured(preset("pilot"));
    ch->state->pilot.phase = c.from;
    EXPECT_EQ(pilot_tone_ISC(ch.get()), 0);
    EXPECT_EQ(ch->state->pilot.phase, c.to) << c.from;
    for (int k = 0; k < 20; ++k)
      ASSERT_EQ(ch->state->sig.signal_history[k], ch->state->pilot.table[(c.from + k) % 1024]) << c.from << " " << k;
  }
}

// Code 2 means outside the range, 3 a change too small to apply, 0 applied. The change must exceed
// 50 mV and is measured from the applied voltage: 3811 is 51 above 3760 and is taken, while 3710
// is exactly 50 below it and is not.
TEST(SmartAmpBatteryTest, RescalesOnlyInRangeAndOnLargeChanges) {
  Channel ch = configured(preset("limiter"));  // nominal 4000 mV
  struct Step {
    int32_t mv;
    int rc;
    int32_t applied;
  } steps[] = {{3000, 2, 4000}, {10000, 2, 4000}, {3760, 0, 3760}, {3800, 3, 3760}, {3811, 0, 3811},
               {3760, 0, 3760}, {3710, 3, 3760}};
  for (const Step& s : steps) {
    EXPECT_EQ(set_battery_voltage_ISC(ch.get(), s.mv), s.rc) << s.mv;
    EXPECT_EQ(ch->state->battery.applied_mv, s.applied) << s.mv;
  }
  int32_t delta = 0;
  EXPECT_EQ(get_delta_battery_voltage_mv_ISC(&delta), 0);
  EXPECT_EQ(delta, 50);
}

TEST(SmartAmpBatteryTest, AScaleBeyondSixteenBitsIsNotApplied) {
  ParamBlock b = preset("limiter");
  b.set("model_gain", 1);  // 4 V would scale to 4 * 8192 * 4096
  Channel ch = configured(b);
  int32_t before = ch->state->battery.volt_scale;
  EXPECT_EQ(set_battery_voltage_ISC(ch.get(), 5000), 2);
  // A refused scale leaves the previous one in force.
  EXPECT_EQ(ch->state->battery.volt_scale, before);
}

// The process-wide voltage reaches the limiter at the next block: the
// limited peak in 16 bits is the voltage scale itself.
TEST(SmartAmpBatteryTest, LimitedPeakFollowsTheAppliedScale) {
  ParamBlock b = preset("limiter");
  b.set("volt_release", 0x400000);  // a higher scale lets the gain up at once
  Channel ch = configured(b);
  size_t at = 0;
  for (int32_t mv : {4000, 3760, 3800, 3811, 4500, 3200}) {
    input_battery_voltage_ISC(mv);
    Samples in = sine(9600, 1000, -1, at);
    at += in.size();
    Samples out = run(ch.get(), in);
    // The peak is compared with the scale in force, not with the voltage just given, because 3800
    // follows 3760 by only 40 mV and is not applied. Measuring the second half leaves the limiter
    // time to settle.
    EXPECT_NEAR(peak(out, 4800, 9600) >> 11, ch->state->battery.volt_scale, 8) << mv;
  }
  EXPECT_EQ(ch->state->battery.applied_mv, 3200);
  // The voltage belongs to the process and not to this channel, so 3200 would otherwise stay set
  // for the tests that run afterwards.
  input_battery_voltage_ISC(0);
}

TEST(SmartAmpSignalPathTest, ChannelIndexOutsideTheHandleIsRefused) {
  testing_support::TempDir dir;
  smart_amp_test::ParamFile f;
  f.channels = 2;
  f.modes.push_back({"Handsfree", {preset("transparent"), preset("transparent")}});
  std::string path = dir / "p.bin";
  ASSERT_TRUE(testing_support::write_file(path, f.bytes()));
  ISC_HANDLE* h = nullptr;
  ASSERT_EQ(init_ISC(&h, path.c_str(), nullptr), 0);
  ASSERT_EQ(config_para_ISC(h, "Handsfree"), 0);
  Samples in = noise(20, 32, 3), out0(20), out1(20);
  EXPECT_EQ(sigpath_proc_ISC(h, in.data(), out0.data(), 2), -1);
  EXPECT_EQ(sigpath_proc_ISC(h, in.data(), out0.data(), -1), -1);
  EXPECT_EQ(sigpath_proc_stereo_ISC(h, in.data(), out0.data(), in.data(), out1.data()), 0);
  // One block counted on channel 1 comes from the stereo call; the two refused calls must not have
  // advanced it.
  EXPECT_EQ(h->channels[1]->state->sig.block_counter, 1);
  close_ISC(h);
}

}  // namespace
