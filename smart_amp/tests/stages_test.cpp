// The optional stages on single blocks: tone detector, bass enhancement and
// its compressor, post filter.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <memory>
#include <random>
#include <vector>

#include "smart_amp/include/smart_amp.h"
#include "smart_amp/src/algorithm/bass_enhancement.h"
#include "smart_amp/src/algorithm/channel_state.h"
#include "smart_amp/tests/support/channel.h"
#include "smart_amp/params/param_block.h"
#include "smart_amp/params/presets.h"

namespace {

using smart_amp_test::ParamBlock;
using smart_amp_test::preset;
using Block = std::vector<int32_t>;

using smart_amp_test::Channel;
using smart_amp_test::configured;

// Block number `index` (from 0) of a sine at f Hz, amplitude a, fs 48000.
Block sine_block(int index, double f, double a) {
  Block b(20);
  // The phase runs on the absolute sample number, so successive blocks join without a jump: block
  // 3 starts at sample 60.
  for (int k = 0; k < 20; ++k) b[k] = static_cast<int32_t>(lround(a * sin(2 * M_PI * f * (20 * index + k) / 48000)));
  return b;
}

TEST(SmartAmpToneDetectorTest, OneSegmentIsAlwaysSteady) {
  ParamBlock b = preset("full");
  b.set("tone_segments", 1).set("tone_seg_len", 3);
  Channel ch = configured(b);
  std::mt19937 rng(1);
  for (int i = 0; i < 10; ++i) {
    Block noise(20);
    // The cast spans the whole int32_t range and the shift by 6 brings the noise down to -2^25 to
    // 2^25 - 1.
    for (auto& v : noise) v = static_cast<int32_t>(rng()) >> 6;
    tone_dect_ISC(ch.get(), noise.data());
    EXPECT_EQ(ch->state->tone.steady, 1) << i;
  }
}

TEST(SmartAmpToneDetectorTest, SineBecomesSteadyOnceTheHistoryIsFullAndNoiseNever) {
  Channel ch = configured(preset("full"));  // 8 segments of 4 blocks
  // These repeat the preset's segment count and length, and must change with it.
  const int n = 8, g = 4;
  for (int i = 0; i < 100; ++i) {
    Block b = sine_block(i, 1000, 1 << 25);
    tone_dect_ISC(ch.get(), b.data());
    // Up to block 28 the history cannot be full, from block 32 it must be; blocks 29 to 31 are
    // left unchecked.
    if (i + 1 <= (n - 1) * g) {
      EXPECT_EQ(ch->state->tone.steady, 0) << "block " << i + 1;
    }
    if (i + 1 >= n * g) {
      EXPECT_EQ(ch->state->tone.steady, 1) << "block " << i + 1;
    }
  }
  Channel noisy = configured(preset("full"));
  std::mt19937 rng(2);
  std::normal_distribution<double> gauss(0, 1 << 23);
  for (int i = 0; i < 200; ++i) {
    Block b(20);
    for (auto& v : b) v = static_cast<int32_t>(gauss(rng));
    tone_dect_ISC(noisy.get(), b.data());
    ASSERT_EQ(noisy->state->tone.steady, 0) << "block " << i + 1;
  }
}

TEST(SmartAmpBassTest, ShapingCurveInsideAndBeyondTheTable) {
  using smart_amp::bass_shape;
  // One table step is 2^15 of input and input 0 sits at entry 128, so an input of 1 << 23 would be
  // entry 384 and is held at 255.
  EXPECT_EQ(bass_shape(0), 0);  // index 128
  EXPECT_EQ(bass_shape(-128 * (1 << 15)), BassEn_NLD_data[0]);
  EXPECT_EQ(bass_shape(1 << 23), BassEn_NLD_data[255]);          // far above: the end entry
  EXPECT_EQ(bass_shape((1 << 23) + 0x7FFF), BassEn_NLD_data[255]);
  EXPECT_EQ(bass_shape(-(1 << 23) - 1), BassEn_NLD_data[0]);      // far below
  // Input 127 << 15 is entry 255 exactly; the extra 0x4000 is half a step, so the result is
  // halfway down to 0.
  EXPECT_EQ(bass_shape((127 << 15) + 0x4000), BassEn_NLD_data[255] / 2);  // toward entry 256 = 0
  int32_t mid = bass_shape((1 << 15) + 0x4000);  // halfway between entries 129 and 130
  EXPECT_NEAR(mid, (int64_t{BassEn_NLD_data[129]} + BassEn_NLD_data[130]) / 2, 1);
}

TEST(SmartAmpBassTest, SilenceStaysSilentAndTheOutputIsLimited) {
  Channel ch = configured(preset("full"));
  // The output starts at -1 so that a call that writes nothing fails the comparison.
  Block zero(20, 0), out(20, -1);
  BassEn_enable(ch.get(), zero.data(), out.data());
  EXPECT_EQ(out, zero);

  ParamBlock dry_only = preset("full");
  dry_only.set("bass_gain", 0);
  Channel d = configured(dry_only);
  // With the bass gain at 0 each sample should come out as x / 32, limited to -4194304 to 4194303,
  // then times 16. So 1 << 20 gives 32768 x 16, and 4194302 << 5 is the value just inside the
  // limit.
  Block loud = {INT32_MAX, INT32_MIN, 4194302 << 5, 4194303 << 5, -(4194303 << 5), 1 << 20, -(1 << 20)};
  loud.resize(20, 0);
  BassEn_enable(d.get(), loud.data(), out.data());
  EXPECT_EQ(out[0], 4194303 * 16);
  EXPECT_EQ(out[1], -4194304 * 16);
  EXPECT_EQ(out[2], 4194302 * 16);
  EXPECT_EQ(out[3], 4194303 * 16);
  EXPECT_EQ(out[4], -4194303 * 16);
  EXPECT_EQ(out[5], (1 << 15) * 16);
  EXPECT_EQ(out[6], -(1 << 15) * 16);
}

double tone_level(const Block& x, double f) {
  // Correlates the block with one frequency and divides by its length, so a sine of amplitude a
  // over whole periods gives a / 2. The block must not be empty.
  std::complex<double> sum = 0;
  for (size_t n = 0; n < x.size(); ++n) sum += double(x[n]) * std::polar(1.0, -2 * M_PI * f * double(n) / 48000);
  return std::abs(sum) / double(x.size());
}

TEST(SmartAmpBassTest, SixtyHertzGainsHarmonics) {
  Channel ch = configured(preset("full"));
  Block on, off;
  for (int i = 0; i < 2400; ++i) {
    Block in = sine_block(i, 60, 1 << 25), out(20);
    BassEn_enable(ch.get(), in.data(), out.data());
    // The first half second is left out as settling time. The 24,000 samples kept hold 30 whole
    // periods of 60 Hz, so the fundamental cancels at 120 and 180 Hz.
    if (i >= 1200) {
      on.insert(on.end(), out.begin(), out.end());
      off.insert(off.end(), in.begin(), in.end());  // bass off: the input goes on unchanged
    }
  }
  for (double f : {120.0, 180.0}) {
    double with = tone_level(on, f), without = tone_level(off, f);
    // The floor of 1e-3 keeps the division finite when the input has nothing at that harmonic; 30
    // dB is a ratio of about 32.
    EXPECT_GT(20 * log10(with / std::max(without, 1e-3)), 30) << f << " Hz: " << with << " vs " << without;
  }
}

TEST(SmartAmpBassTest, CompressorGainStartsAtZeroAndRisesSlowly) {
  Block in(20, 0), gains(20);
  int32_t state = 0;
  UCL_block_fix(in.data(), gains.data(), &state, 20);
  int32_t expected = 0;
  for (int i = 0; i < 20; ++i) {
    // The two weights add up to 2^22, so the gain closes about a thousandth of its distance to the
    // table's target per sample. The products are shifted separately, as a single shift of their
    // sum could round differently.
    expected = ARM_smulls_ISC_asm(4194, BassEn_cs_data[0], 22) + ARM_smulls_ISC_asm(4190110, expected, 22);
    EXPECT_EQ(gains[i], expected) << i;
  }
  EXPECT_EQ(gains[0], 19360);  // 4194 x 19362281 / 2^22
  EXPECT_EQ(state, gains[19]);
  // Falling toward a smaller gain takes the fast coefficient.
  int32_t high = 0x4000000;
  Block loud(1, 1 << 22);
  UCL_block_fix(loud.data(), gains.data(), &high, 1);
  // Here 419430 and 3774874 also add up to 2^22, but the step is a tenth of the distance, 100
  // times the rising one.
  EXPECT_EQ(gains[0], ARM_smulls_ISC_asm(419430, BassEn_cs_data[255], 22) + ARM_smulls_ISC_asm(3774874, 0x4000000, 22));
  int32_t untouched = 5;
  // A length of 0 succeeds and leaves the carried gain as it was.
  EXPECT_EQ(UCL_block_fix(loud.data(), gains.data(), &untouched, 0), 0);
  EXPECT_EQ(untouched, 5);
}

class SmartAmpPostFilterTest : public ::testing::Test {
 protected:
  // One section that halves the signal, so a filtered block is x >> 1.
  Channel channel(int32_t threshold, int smooth) {
    ParamBlock b = preset("transparent");
    b.set("postfilter_enable", 1).set("postfilter_sections", 1).set("postfilter_threshold", threshold);
    b.set("postfilter_smooth", smooth).set_all("postfilter_coefs", {0, 0, 0, 0, 0x200000});
    return configured(b);
  }
  // The post filter works in place on the history at the read position, so this is both where a
  // block is loaded and where its result is found.
  static int32_t* outgoing(ISC_CHANNEL* ch) { return ch->state->sig.signal_history + ch->state->sig.signal_read; }
  static void load(ISC_CHANNEL* ch, const Block& b) { memcpy(outgoing(ch), b.data(), 80); }
  static int32_t level(const Block& b) {
    // The mean magnitude of 20 samples: 4194304 / 20 is 1/20 in Q22. The tests set thresholds from
    // it, so it has to match the filter's own level to the last bit.
    return ARM_smulls_ISC_asm(ARM_sumabs_ISC_asm(b.data(), 20, 5), 4194304 / 20, 17);
  }
};

TEST_F(SmartAmpPostFilterTest, LevelAtTheThresholdStaysOffAndTracksTheLastSamples) {
  Block x = sine_block(3, 1000, 1 << 24);
  // The threshold equals the envelope exactly, which pins the comparison as strict: only a level
  // above it turns the filter on.
  Channel ch = channel(level(x), 32768);  // smoothing 1.0: the envelope is the level
  load(ch.get(), x);
  postfilter_ISC(ch.get());
  EXPECT_EQ(ch->state->post.on, 0);
  EXPECT_EQ(ch->state->post.weight, 0);
  EXPECT_EQ(Block(outgoing(ch.get()), outgoing(ch.get()) + 20), x);
  // While the filter is off its output equals its input, so both pairs of the state hold the
  // block's last two samples.
  const int32_t* st = ch->state->post.state;
  EXPECT_EQ(st[0], x[18]);
  EXPECT_EQ(st[1], x[19]);
  EXPECT_EQ(st[2], x[18]);
  EXPECT_EQ(st[3], x[19]);
}

TEST_F(SmartAmpPostFilterTest, StepAboveCrossFadesOneSmoothingStepPerBlock) {
  const int smooth = 3277;
  Block x = sine_block(3, 1000, 1 << 24);
  Channel ch = channel(level(x) / 100, 32768);
  ch->state->post.smooth = smooth;  // envelope follows slowly, the weight too
  // The envelope starts at the block's own level, a hundred times the threshold, so the filter is
  // on from the first block.
  ch->state->post.envelope = level(x);
  int32_t weight = 0;
  for (int i = 0; i < 5; ++i) {
    // The previous pass overwrote the block with its result, so the input is loaded afresh.
    load(ch.get(), x);
    postfilter_ISC(ch.get());
    ASSERT_EQ(ch->state->post.on, 1);
    // Each block moves the weight about a tenth of what is left to 0x400000: 0, 419456, then about
    // 796964. The first block's output is therefore about 0.95 x.
    weight = ARM_smulls_64_coeff_ISC_asm(weight, 0x400000, smooth, 15);
    EXPECT_EQ(ch->state->post.weight, weight) << i;
    for (int k = 0; k < 20; ++k)
      ASSERT_EQ(outgoing(ch.get())[k], ARM_smulls_64_coeff_ISC_asm(x[k], x[k] >> 1, weight, 22)) << i << " " << k;
  }
  // From weight 0 the step is 0x400000 x smooth / 2^15, and 0x400000 / 2^15 is 128.
  EXPECT_EQ(ARM_smulls_64_coeff_ISC_asm(0, 0x400000, smooth, 15), smooth * 128);
}

}  // namespace
