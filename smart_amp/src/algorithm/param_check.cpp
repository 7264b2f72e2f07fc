#include "smart_amp/src/algorithm/param_check.h"

#include "smart_amp/src/algorithm/channel_state.h"
#include "smart_amp/src/kernels/fixed_point.h"

namespace smart_amp {
namespace {

bool in(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

bool sizes_ok(const ISC_PARA_BLOCK& b) {
  return in(b.fs, 8000, 192000) && in(b.lookahead_blocks, 0, kMaxLookahead) &&
         in(b.eq_sections, 0, kMaxEqSections) && in(b.decim_taps, 1, kMaxDecimTaps) &&
         in(b.postfilter_sections, 0, kMaxPostfilterSections);
}

bool tone_ok(const ISC_PARA_BLOCK& b) {
  return in(b.tone_segments, 1, kMaxToneSegments) && b.tone_seg_len >= 1 &&
         int64_t{b.tone_seg_len} * b.tone_segments <= kMaxToneHistory;
}

// The model reads bins up to 2 (b0 + 1) + 1 and averages from b0 / 2 + 1;
// the regularisation band ends at 4 (b0 / 2 + 1) - 1; the phase search
// reads one bin past its last.
bool resonance_ok(const ISC_PARA_BLOCK& b) {
  int64_t b0 = int64_t{b.f0_nominal} * 512 / b.fs;
  if (!in(b0, 1, 30)) return false;
  if (b.res_low < 0 || b.res_high < 0) return false;
  int64_t high_bin = int64_t{b.res_high} * 128 / (b.fs / 4);
  return 2 * high_bin <= 63;
}

bool monitor_ok(const ISC_PARA_BLOCK& b) {
  return !((b.monitor_mode == 1 || b.monitor_mode == 3) && b.monitor_interval < 1);
}

bool antires_ok(const ISC_PARA_BLOCK& b) {
  if (!in(b.antires_gain, 0, 4095)) return false;
  if (b.antires_enable != 1) return true;
  return b.antires_q >= 1 && int64_t{b.antires_q} * b.fs < (int64_t{1} << 31);
}

bool scales_ok(const ISC_PARA_BLOCK& b) {
  if (b.sigpath_enable != 1) return true;
  return b.volt_scale > 0 && b.excursion_scale > 0 && b.re_scale > 0 && b.model_gain > 0;
}

bool temperature_ok(const ISC_PARA_BLOCK& b) {
  if (b.feedback_mode != 1 && b.feedback_mode != 3) return true;
  return b.temp_divisor > 0 && smulls(b.temp_coef, b.r_ref - b.temp_offset_ref, 10) > 0;
}

}  // namespace

bool block_is_usable(const ISC_PARA_BLOCK& b) {
  return sizes_ok(b) && tone_ok(b) && resonance_ok(b) && monitor_ok(b) && antires_ok(b) && scales_ok(b) &&
         temperature_ok(b);
}

}  // namespace smart_amp
