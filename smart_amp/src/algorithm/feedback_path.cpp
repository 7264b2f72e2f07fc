// The feedback path: frames of sensed current and voltage, decimated to the
// model rate, drive the online impedance estimate, the voice-coil
// resistance and temperature, the thermal gain the signal path applies, and
// the damage flag. The caller hands frames in on the signal path's thread;
// nothing here allocates.
#include <string.h>

#include "smart_amp/include/smart_amp.h"
#include "smart_amp/src/algorithm/channel_state.h"
#include "smart_amp/src/kernels/fixed_point.h"

namespace smart_amp {
namespace {

// Each frame is decimated and scaled into the channel's FeedbackState, which the impedance,
// thermal, monitor and damage steps then read in that order. The thermal step sums filtered
// current and voltage over a window of frames, divides the sums to get resistance, turns that into
// a temperature and moves the thermal gain, which gain_proc_ISC multiplies into its final gain.
// The damage step combines the resistance with the resonance flags left by the impedance step. The
// entry points at the end only check arguments and select channels.
constexpr int32_t kMinThermalGain = 4194;  // 0.001

int32_t clamp32(int64_t v, int64_t low, int64_t high) {
  return static_cast<int32_t>(v < low ? low : v > high ? high : v);
}

// The resistance and temperature from one estimate's sums. An open coil
// (almost no current) gives a resistance beyond 32 ohms in Q10: it is held
// at the largest 16-bit value so that the damage check still sees it.
void estimate_temperature(isc_channel_state& s) {
  FeedbackState& fb = s.fb;
  const ISC_PARA_BLOCK& p = s.para;
  // Both sums cover the same frames, so their ratio needs no averaging: a voltage sum 8 times the
  // current sum gives 8 * 1024 = 8192. The caller must have ruled out a zero current sum.
  int64_t r = div32fs(fb.temp_voltage_acc, fb.temp_current_acc, 10);
  fb.resistance = clamp32(r, INT16_MIN, INT16_MAX);
  fb.temperature_rise = smulls(wsub(fb.resistance, p.r_ref), s.k.temp_coef_inv, 32);
  fb.temperature = wadd(fb.temperature_rise, p.t_ambient);
}

// Heats and recovers by two separate rules. Loud and hot pulls the gain down, quiet and cool lets
// it rise, and the two mixed cases hold it, so it does not hunt near a threshold.
void update_thermal_gain(isc_channel_state& s) {
  FeedbackState& fb = s.fb;
  GainComputerState& gain = s.gain;
  const ISC_PARA_BLOCK& p = s.para;
  int32_t ratio = div32fs(fb.temperature, p.temp_divisor, 10);
  int32_t g = gain.thermal_gain;
  bool loud = fb.voltage_level > p.thermal_level_min;
  bool hot = ratio >= p.thermal_ratio_max;
  if (loud && hot) {
    // The factor 4096 lifts Q10 to the gain's Q22. A ratio of 1126 (1.1) with a slope of 512 (0.5)
    // gives 1024 - 563 = 461, a target of about 0.45. A steep slope can make the target negative,
    // which the floor below absorbs.
    int64_t target = (1024 - int64_t{smulls(ratio, p.thermal_slope, 10)}) * 4096;
    int32_t c = fb.temperature > fb.prev_temperature ? p.thermal_attack : p.thermal_decay;
    g = ARM_smulls_64_coeff_ISC_asm(g, clamp32(target, INT32_MIN, INT32_MAX), c, 10);
    if (g > kOne) g = kOne;
  } else if (!loud && !hot) {
    int64_t target = (1024 - int64_t{ratio}) * p.thermal_recover_slope * 4;
    // Clamping the target to at least kOne means recovery cannot pull the gain down. A target
    // above kOne only speeds the rise, and the next line caps the result.
    g = ARM_smulls_64_coeff_ISC_asm(g, clamp32(target, kOne, INT32_MAX), p.thermal_recover_coef, 10);
    if (g > kOne) g = kOne;
  }
  if (g < kMinThermalGain) g = kMinThermalGain;
  gain.thermal_gain = g;
  gain.thermal_factor = g;
  fb.prev_temperature = fb.temperature;
}

}  // namespace
}  // namespace smart_amp

using namespace smart_amp;

extern "C" {

int feedback_proc_t_enable_ISC(ISC_CHANNEL* ch) {
  if (!ch || !ch->state) return -1;
  isc_channel_state& s = *ch->state;
  FeedbackState& fb = s.fb;
  int32_t current[kFrameDecimated], voltage[kFrameDecimated];
  // The filters run on each frame, including the one that closes a window, so their states stay
  // continuous.
  ARM_biquad_vec_64_ISC_asm(fb.current, current, fb.temp_state_current, fb.temp_coefs, kFrameDecimated, 1, 22);
  ARM_biquad_vec_64_ISC_asm(fb.voltage, voltage, fb.temp_state_voltage, fb.temp_coefs, kFrameDecimated, 1, 22);
  // With temp_frames at 10, nine frames are summed and the tenth evaluates them without adding its
  // own samples. At 1 or less nothing is summed and no estimate is made.
  if (++fb.temp_frame_counter < s.para.temp_frames) {
    fb.temp_current_acc = wadd(fb.temp_current_acc, ARM_sumabs_ISC_asm(current, kFrameDecimated, 13));
    fb.temp_voltage_acc = wadd(fb.temp_voltage_acc, ARM_sumabs_ISC_asm(voltage, kFrameDecimated, 13));
    return 0;
  }
  fb.temp_frame_counter = 0;
  ++fb.temp_estimates;
  // Without any current the resistance is unknown: everything keeps its
  // value until an estimate with current.
  bool measured = fb.temp_current_acc > 0;
  if (measured) estimate_temperature(s);
  // Cleared even when nothing was measured, so voltage from a window without current cannot
  // inflate the next resistance.
  fb.temp_current_acc = 0;
  fb.temp_voltage_acc = 0;
  if (measured) update_thermal_gain(s);
  return 0;
}

int damdect_enable_ISC(ISC_CHANNEL* ch) {
  if (!ch || !ch->state) return -1;
  isc_channel_state& s = *ch->state;
  bool resonance = s.model.res_high_now == 1 || s.model.res_low_now == 1;
  // The shift compares whole ohms: 9113 (8.9 ohms) counts as 8 and does not exceed a limit of 8. A
  // held open coil reads 31, so the limit must be below 31 to catch it. The flag is recomputed on
  // each call, not latched.
  s.fb.damage = resonance || s.para.damage_r_max < (s.fb.resistance >> 10) ? 1 : 0;
  return 0;
}

int feedback_proc_enable_ISC(ISC_CHANNEL* ch, const int32_t* current, const int32_t* voltage) {
  if (!ch || !ch->state || !current || !voltage) return -1;
  isc_channel_state& s = *ch->state;
  FeedbackState& fb = s.fb;
  const ISC_PARA_BLOCK& p = s.para;
  ++fb.frame_counter;
  ARM_fir_decim_ISC_asm(current, fb.current, fb.decim_state_current, s.sig.decim_coefs, 4, kFrameDecimated,
                        p.decim_taps, 22);
  ARM_fir_decim_ISC_asm(voltage, fb.voltage, fb.decim_state_voltage, s.sig.decim_coefs, 4, kFrameDecimated,
                        p.decim_taps, 22);
  ARM_veccmlt_ISC_asm(fb.current, p.isense_gain, fb.current, kFrameDecimated, 10);
  ARM_veccmlt_ISC_asm(fb.voltage, p.vsense_gain, fb.voltage, kFrameDecimated, 10);
  fb.decimated_voltage_level = ARM_sumabs_ISC_asm(fb.voltage, kFrameDecimated, 10);
  fb.voltage_level = smulls(smulls(ARM_sumabs_ISC_asm(voltage, kFrame, 10), p.vsense_gain, 10), s.k.c2047, 13);
  if (p.feedback_mode == 1 || p.feedback_mode == 2) feedbackpath_online_estimate_enable_ISC(ch);
  if (p.feedback_mode == 1 || p.feedback_mode == 3) feedback_proc_t_enable_ISC(ch);
  // A record written here carries the damage flag of the previous frame, because detection runs
  // afterwards.
  if (p.monitor_mode == 1) algopara_monitor_enable_ISC(ch);
  if (p.damage_detect_enable == 1) damdect_enable_ISC(ch);
  return 0;
}

int feedbackpath_proc_1ch_ISC(ISC_CHANNEL* ch, const int32_t* current, const int32_t* voltage) {
  if (!ch || !ch->state) return -1;
  const ISC_PARA_BLOCK& p = ch->state->para;
  // A disabled path returns success without looking at the frame pointers.
  if (p.sigpath_enable == 1 && p.feedback_mode > 0) return feedback_proc_enable_ISC(ch, current, voltage);
  return 0;
}

int feedbackpath_proc_ISC(ISC_HANDLE* h, const int32_t* current, const int32_t* voltage, int index) {
  if (!h || index < 0 || index >= h->channel_count || index >= ISC_MAX_CHANNELS) return -1;
  return feedbackpath_proc_1ch_ISC(h->channels[index], current, voltage);
}

int feedbackpath_proc_mono_ISC(ISC_HANDLE* h, const int32_t* current, const int32_t* voltage) {
  return feedbackpath_proc_ISC(h, current, voltage, 0);
}

int feedbackpath_proc_stereo_ISC(ISC_HANDLE* h, const int32_t* current0, const int32_t* voltage0,
                                 const int32_t* current1, const int32_t* voltage1) {
  // Both channels run even if the first fails, and the first failure is the one returned.
  int a = feedbackpath_proc_ISC(h, current0, voltage0, 0);
  int b = feedbackpath_proc_ISC(h, current1, voltage1, 1);
  return a != 0 ? a : b;
}

}  // extern "C"
