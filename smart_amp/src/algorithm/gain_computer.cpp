// The look-ahead gain computer: block peaks of the delayed signal (voltage)
// and of the speaker model's output (excursion) drive two peak followers;
// each gives a gain that keeps its peak under its threshold, a level limit
// tops it off, and the smaller (or the enabled one) is ramped in sample by
// sample over the block that leaves the chain.
#include "smart_amp/include/smart_amp.h"
#include "smart_amp/src/algorithm/channel_state.h"
#include "smart_amp/src/kernels/fixed_point.h"

const int32_t g_alpha_smooth[20] = {
    26, 77, 128, 179, 230, 282, 333, 384, 435, 486, 538, 589, 640, 691, 742, 794, 845, 896, 947, 998};

namespace smart_amp {
namespace {

int32_t smooth(int32_t x, int32_t y, int32_t c) { return blend(x, y, c, 22); }

// The coefficients of one limit's follower.
struct FollowerCoefs {
  int32_t attack, release, ramp;
};

// Block peaks: all D + 1 recomputed on the first block, else shifted by one
// with the newest block's peak appended. Returns the largest.
int32_t block_peaks(int32_t* peaks, const int32_t* history, int block_len, int lookahead, int32_t inv_scale,
                    bool first) {
  if (first) {
    for (int i = 0; i <= lookahead; ++i) peaks[i] = smulls(ARM_maxabs_ISC_asm(history + block_len * i, block_len), inv_scale, 13);
  } else {
    for (int i = 0; i < lookahead; ++i) peaks[i] = peaks[i + 1];
    peaks[lookahead] = smulls(ARM_maxabs_ISC_asm(history + block_len * lookahead, block_len), inv_scale, 13);
  }
  return ARM_max_ISC_asm(peaks, lookahead + 1);
}

// Moves the follower toward the peak and returns the coefficient used.
int32_t follow(LimiterTrace& t, int32_t m, const FollowerCoefs& c, bool first, bool ramping) {
  int32_t coef;
  if (first) {
    coef = c.release;
    t.follower = m;
  } else {
    coef = ramping ? c.ramp : m >= t.follower ? c.attack : c.release;
    t.follower = smooth(t.follower, m, coef);
  }
  t.block_peak = m;
  t.follower_copy = t.follower;
  return coef;
}

int32_t target_gain(int32_t follower, int32_t threshold, int32_t floor, int32_t max_gain) {
  if (follower < floor) return max_gain;
  int32_t g = div32fs(threshold, follower, 22);
  return g < max_gain ? g : max_gain;
}

// The gained level and the limit gain on top of the running gain.
void level_limit(LimiterTrace& t, int32_t m, int32_t limit, const ISC_PARA_BLOCK& p, bool first) {
  int32_t level = smulls(m, t.gain, 22);
  t.raw_level = level;
  if (!first) level = smooth(t.level, level, level < t.level ? p.level_fall_coef : p.level_rise_coef);
  t.level = level;
  t.level_copy = level;
  t.limit_gain = level > limit ? div32fs(limit, level, 22) : kOne;
  t.limit_gain_copy = t.limit_gain;
  t.total = smulls(t.gain, t.limit_gain, 22);
}

void voltage_limit(isc_channel_state& s, bool first) {
  const ISC_PARA_BLOCK& p = s.para;
  GainComputerState& g = s.gain;
  LimiterTrace& t = g.volt;
  int32_t m = block_peaks(s.sig.volt_peaks, s.sig.signal_history, kBlock, s.sig.lookahead, s.k.inv_volt_scale, first);
  int32_t c = follow(t, m, {p.volt_attack, p.volt_release, p.volt_ramp_coef}, first, g.ramping != 0);
  g.silence = m < p.silence_threshold ? 1 : 0;
  if (g.silence) {
    t.gain = smooth(t.gain, kOne, p.volt_release);
    ++g.hold_counter;
  } else {
    g.ramping = g.ramp_counter < 2000 ? 1 : 0;
    if (g.ramp_counter < 2000) ++g.ramp_counter;
    t.target = target_gain(t.follower, p.volt_threshold, p.volt_threshold / 256, p.max_gain);
    t.gain = smooth(t.gain, t.target, c);
    g.hold_counter = 0;
  }
  t.smoothed = t.gain;
  g.hold_expired = g.hold_counter > p.hold_blocks ? 1 : 0;
  if (g.hold_expired) {
    g.hold_counter = 0;
    g.ramp_counter = 0;
    t.gain = kOne;
  }
  level_limit(t, m, p.volt_level_limit, p, first);
}

void excursion_limit(isc_channel_state& s, bool first) {
  const ISC_PARA_BLOCK& p = s.para;
  GainComputerState& g = s.gain;
  LimiterTrace& t = g.excursion;
  int32_t m = block_peaks(s.sig.excursion_peaks, s.sig.model_history, kModelBlock, s.sig.lookahead,
                          s.k.inv_excursion_scale, first);
  int32_t c = follow(t, m, {p.excursion_attack, p.excursion_release, p.excursion_ramp_coef}, first, g.ramping != 0);
  if (!g.silence) {
    t.target = target_gain(t.follower, p.excursion_threshold, p.excursion_threshold / 128, p.max_gain);
    t.gain = smooth(t.gain, t.target, c);
  }
  t.smoothed = t.gain;
  if (g.hold_expired) t.gain = kOne;
  level_limit(t, m, p.excursion_level_limit, p, first);
}

int32_t final_gain(const isc_channel_state& s) {
  const ISC_PARA_BLOCK& p = s.para;
  int32_t gv = s.gain.volt.total, gx = s.gain.excursion.total;
  int32_t g = kOne;
  if (p.voltage_limit_enable == 0) {
    if (p.excursion_limit_enable == 1) g = gx;
  } else if (p.voltage_limit_enable == 1) {
    if (p.excursion_limit_enable == 0) g = gv;
    else if (p.excursion_limit_enable == 1) g = gv < gx ? gv : gx;
  }
  if (p.thermal_gain_enable == 1) g = smulls(g, s.gain.thermal_factor, 22);
  return g;
}

}  // namespace
}  // namespace smart_amp

using namespace smart_amp;

extern "C" int gain_proc_ISC(ISC_CHANNEL* ch) {
  if (!ch || !ch->state) return -1;
  isc_channel_state& s = *ch->state;
  bool first = s.sig.block_counter == 1;
  voltage_limit(s, first);
  excursion_limit(s, first);
  int32_t g = final_gain(s);
  int32_t start = first ? g : s.gain.prev_final_gain;
  ARM_g_tot_smooth_ISC_asm(start, g, s.gain.sample_gains, g_alpha_smooth, kBlock, 10);
  ARM_vecvmlt_ISC_asm(s.sig.signal_history, s.gain.sample_gains, s.sig.signal_history, kBlock, 22);
  s.gain.final_gain = g;
  s.gain.prev_final_gain = g;
  return 0;
}
