/*
 * Tests a parameter block against an ordered table of rules, each pairing a predicate with the
 * text that reports its failure. block_refusal walks the table and stops at the first rule that
 * does not hold; block_is_usable reduces that walk to a yes or no. The order carries meaning: the
 * resonance rules divide by fs or fs / 4, so they may run only once the fs rule has passed.
 */
#include "smart_amp/src/algorithm/param_check.h"

#include "smart_amp/src/algorithm/channel_state.h"
#include "smart_amp/src/kernels/fixed_point.h"

namespace smart_amp {
namespace {

bool in(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// The texts name the limits of channel_state.h by value.
static_assert(kMaxLookahead == 25 && kMaxEqSections == 10 && kMaxDecimTaps == 64 && kMaxPostfilterSections == 4 &&
                  kMaxToneSegments == 8 && kMaxToneHistory == 96,
              "the refusals' texts name these limits");

// The product is taken in 64 bits so that a huge tone_seg_len cannot wrap back under the limit.
// With 8 segments a length of 12 gives 96 and passes, 13 gives 104 and fails.
bool tone_ok(const ISC_PARA_BLOCK& b) {
  return in(b.tone_segments, 1, kMaxToneSegments) && b.tone_seg_len >= 1 &&
         int64_t{b.tone_seg_len} * b.tone_segments <= kMaxToneHistory;
}

// The model reads bins up to 2 (b0 + 1) + 1 and averages from b0 / 2 + 1;
// the regularisation band ends at 4 (b0 / 2 + 1) - 1.
bool resonance_bin_ok(const ISC_PARA_BLOCK& b) { return in(int64_t{b.f0_nominal} * 512 / b.fs, 1, 30); }

// The phase search reads one bin past its last.
bool resonance_limits_ok(const ISC_PARA_BLOCK& b) {
  if (b.res_low < 0 || b.res_high < 0) return false;
  // At fs 48000 the divisor is 12000: res_high 2999 gives bin 31 and 62 passes, 3000 gives bin 32
  // and 64 fails.
  int64_t high_bin = int64_t{b.res_high} * 128 / (b.fs / 4);
  return 2 * high_bin <= 63;
}

bool monitor_ok(const ISC_PARA_BLOCK& b) {
  return !((b.monitor_mode == 1 || b.monitor_mode == 3) && b.monitor_interval < 1);
}

bool antires_ok(const ISC_PARA_BLOCK& b) {
  // The gain is checked whatever antires_enable says; only antires_q depends on the switch.
  if (!in(b.antires_gain, 0, 4095)) return false;
  if (b.antires_enable != 1) return true;
  // The product must fit a signed 32-bit value: at fs 48000 the largest antires_q that passes is
  // 44739.
  return b.antires_q >= 1 && int64_t{b.antires_q} * b.fs < (int64_t{1} << 31);
}

bool scales_ok(const ISC_PARA_BLOCK& b) {
  if (b.sigpath_enable != 1) return true;
  return b.volt_scale > 0 && b.excursion_scale > 0 && b.re_scale > 0 && b.model_gain > 0;
}

bool temperature_ok(const ISC_PARA_BLOCK& b) {
  if (b.feedback_mode != 1 && b.feedback_mode != 3) return true;
  // The test is on what smulls returns, not on the raw product, so a result of zero is refused
  // too.
  return b.temp_divisor > 0 && smulls(b.temp_coef, b.r_ref - b.temp_offset_ref, 10) > 0;
}

struct Rule {
  const char* refusal;
  bool (*holds)(const ISC_PARA_BLOCK&);
};

// In order: the sizes first, since the later rules divide by fs.
const Rule kRules[] = {
    {"fs is outside 8000 to 192000", [](const ISC_PARA_BLOCK& b) { return in(b.fs, 8000, 192000); }},
    {"lookahead_blocks is outside 0 to 25",
     [](const ISC_PARA_BLOCK& b) { return in(b.lookahead_blocks, 0, kMaxLookahead); }},
    {"eq_sections is outside 0 to 10", [](const ISC_PARA_BLOCK& b) { return in(b.eq_sections, 0, kMaxEqSections); }},
    {"decim_taps is outside 1 to 64", [](const ISC_PARA_BLOCK& b) { return in(b.decim_taps, 1, kMaxDecimTaps); }},
    {"postfilter_sections is outside 0 to 4",
     [](const ISC_PARA_BLOCK& b) { return in(b.postfilter_sections, 0, kMaxPostfilterSections); }},
    {"tone_segments is outside 1 to 8, tone_seg_len below 1, or their product above 96", tone_ok},
    {"f0_nominal x 512 / fs (the resonance bin) is outside 1 to 30", resonance_bin_ok},
    {"res_low or res_high is negative, or res_high reaches fs / 16", resonance_limits_ok},
    {"monitor_interval is below 1 while monitor_mode is 1 or 3", monitor_ok},
    {"antires_gain is outside 0 to 4095, or antires_q is below 1 or antires_q x fs reaches 2^31 while "
     "antires_enable is 1",
     antires_ok},
    {"volt_scale, excursion_scale, re_scale or model_gain is not positive while sigpath_enable is 1", scales_ok},
    {"temp_divisor, or temp_coef x (r_ref - temp_offset_ref), is not positive while feedback_mode is 1 or 3",
     temperature_ok},
};

}  // namespace

const char* block_refusal(const ISC_PARA_BLOCK& b) {
  for (const Rule& rule : kRules) {
    if (!rule.holds(b)) return rule.refusal;
  }
  return nullptr;
}

bool block_is_usable(const ISC_PARA_BLOCK& b) { return block_refusal(b) == nullptr; }

}  // namespace smart_amp
