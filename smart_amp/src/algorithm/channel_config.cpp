// Turning a mode's parameter block into a channel's working state. Every
// field of the state is cleared first, so configuring the same block twice
// gives the same bytes, and a mode change restarts every filter and gain.
#include <string.h>

#include "smart_amp/include/smart_amp.h"
#include "smart_amp/src/algorithm/channel_state.h"
#include "smart_amp/src/algorithm/param_check.h"
#include "smart_amp/src/algorithm/speaker_model.h"
#include "smart_amp/src/kernels/fixed_point.h"

namespace smart_amp {
namespace {

// The delays follow from the look-ahead in blocks: 25 blocks give 500 signal samples and 125 model
// samples. Both write positions start one block ahead of their read positions, and the history
// arrays have room for one block more than the largest look-ahead.
void set_signal_path(isc_channel_state& s, const ISC_PARA_BLOCK& p) {
  s.sig.block_counter = 0;
  s.sig.lookahead = p.lookahead_blocks;
  s.sig.delay_samples = kBlock * p.lookahead_blocks;
  s.sig.delay_model_samples = kModelBlock * p.lookahead_blocks;
  s.sig.block_len = kBlock;
  s.sig.model_block_len = kModelBlock;
  s.sig.signal_read = 0;
  s.sig.signal_write = kBlock;
  s.sig.model_read = 0;
  s.sig.model_write = kModelBlock;
  memcpy(s.sig.eq_coefs, p.eq_coefs, sizeof(s.sig.eq_coefs));
  memcpy(s.sig.decim_coefs, p.decim_coefs, sizeof(s.sig.decim_coefs));
}

void set_gain_computer(isc_channel_state& s, const ISC_PARA_BLOCK& p) {
  s.gain.volt.gain = p.initial_gain;
  s.gain.excursion.gain = p.initial_gain;
  s.gain.initial_gain_copy = p.initial_gain;
  s.gain.max_gain = p.max_gain;
  s.gain.volt.total = kOne;
  s.gain.excursion.total = kOne;
  s.gain.final_gain = kOne;
  s.gain.prev_final_gain = kOne;
  s.gain.thermal_gain = kOne;
  s.gain.thermal_factor = kOne;
  s.gain.ramp_counter = 2000;
}

void set_stages(isc_channel_state& s, const ISC_PARA_BLOCK& p) {
  s.tone.seg_len = p.tone_seg_len;
  s.tone.segments = p.tone_segments;
  s.tone.tolerance = p.tone_tolerance;
  memcpy(s.bass.bp_coefs, p.bass_bp_coefs, sizeof(s.bass.bp_coefs));
  memcpy(s.bass.hp_coefs, p.bass_hp_coefs, sizeof(s.bass.hp_coefs));
  // A non-zero sixth word in the block works as a switch: the built-in high-pass then overwrites
  // the coefficients just copied, so this line must follow the copy.
  if (p.bass_hp_coefs[5] != 0) memcpy(s.bass.hp_coefs, BassEn_Hp, sizeof(BassEn_Hp));
  s.post.sections = p.postfilter_sections;
  s.post.smooth = p.postfilter_smooth;
  s.post.threshold = p.postfilter_threshold;
  memcpy(s.post.coefs, p.postfilter_coefs, sizeof(s.post.coefs));
}

void set_pilot(isc_channel_state& s, const ISC_PARA_BLOCK& p) {
  // The amplitude is worked into the table once, here; changing the parameter later has no effect
  // on the table until it is filled again.
  ARM_veccmlt_ISC_asm(pilot_tone_coef, wmul(p.pilot_amplitude, 16), s.pilot.table, kPilotTable, 15);
  s.pilot.phase = 0;
  memcpy(s.pilot.coefs, p.pilot_filter_coefs, sizeof(s.pilot.coefs));
}

// The estimates start from the block's nominal resistance, temperature, impedance and resonance,
// so readers find plausible values before the first measurement.
void set_feedback(isc_channel_state& s, const ISC_PARA_BLOCK& p) {
  memcpy(s.fb.temp_coefs, p.temp_filter_coefs, sizeof(s.fb.temp_coefs));
  s.fb.resistance = p.r_nominal;
  s.fb.temperature = p.t_ambient;
  memcpy(s.est.coefs, p.est_filter_coefs, sizeof(s.est.coefs));
  memcpy(s.est.impedance, p.spk_response, sizeof(s.est.impedance));
  s.est.f0 = p.f0_nominal;
  s.est.adaptation_result = -419430;
}

void set_regularisation(isc_channel_state& s, const ISC_PARA_BLOCK& p) {
  int32_t reg = wshl(p.adf_reg, 13 - 2 * 6);
  int32_t band = wshl(p.adf_reg_band, 13 - 2 * 6);
  // Bins around the resonance get their own regularisation. With f0 at 800 Hz and fs at 48000, b0
  // is 8 and the band is bins 2 to 19. It reads s.k.b0, so derive_constants must have run.
  int lo = (s.k.b0 / 2 + 1) / 2, hi = 4 * (s.k.b0 / 2 + 1) - 1;
  for (int i = 0; i < kBins; ++i) s.est.regularisation[i] = i >= lo && i <= hi ? band : reg;
}

// Nominal battery voltage in millivolts from the parameters.
int32_t nominal_battery_mv(const ISC_PARA_BLOCK& p) {
  // Inverts the scale formula of apply_battery_voltage: scale times gain plus offset is volts in
  // Q10, and 1000 / 1024 turns that into millivolts, so 3686 gives about 3600 mV. As the starting
  // applied_mv, it means a first reading within 50 mV changes nothing.
  return smulls(wadd(smulls(p.volt_scale, p.model_gain, 13), p.battery_offset), 1000, 10);
}

void set_battery(isc_channel_state& s, const ISC_PARA_BLOCK& p) {
  s.battery.enable = p.battery_enable;
  s.battery.offset = p.battery_offset;
  s.battery.applied_mv = nominal_battery_mv(p);
  s.battery.volt_scale = p.volt_scale;
}

void set_speaker_model(ISC_CHANNEL* ch) {
  isc_channel_state& s = *ch->state;
  spk_transfer_func_ISC(ch, s.para.spk_response, 0, s.model.spectrum, 0, s.model.taps, kModelTaps, 4096);
  // The copies keep the configured model apart from the working arrays, and must be taken after
  // the call above has filled them.
  memcpy(s.model.spectrum_configured, s.model.spectrum, sizeof(s.model.spectrum));
  memcpy(s.model.taps_configured, s.model.taps, sizeof(s.model.taps));
}

}  // namespace

void derive_constants(DerivedConstants& k, const ISC_PARA_BLOCK& p) {
  int32_t fs4 = p.fs / 4;
  k.inv_volt_scale = div32fs(1 << 26, p.volt_scale, 0);
  k.inv_excursion_scale = div32fs(1 << 26, p.excursion_scale, 0);
  k.c2047 = div32fs(0x800000, 4096, 0);
  // This is f0 in bins of a 128-point transform at fs / 4, rounded down: 800 Hz at 48000 gives
  // 8.53, so 8. The 64-bit product cannot overflow.
  k.b0 = p.fs > 0 ? static_cast<int32_t>(int64_t{p.f0_nominal} * 512 / p.fs) : 0;
  k.inv_re_scale = div32fs(1 << 26, p.re_scale, 0);
  // At fs = 48000 a bin is 12000 / 128 = 93.75 Hz wide, or 768000 in Q13.
  k.bin_width_q13 = div32fs(fs4, 128, 13);
  k.omega_step_q14 = div32fs(wmul(fs4, 6434), 128, 4);
  k.mech_step = smulls(k.omega_step_q14, p.mech_coef, 10);
  set_averaging_range(k, k.b0);
  k.res_high_bin = fs4 > 0 ? p.res_high * 128 / fs4 : 0;
  k.res_low_bin = fs4 > 0 ? p.res_low * 128 / fs4 : 0;
  k.temp_coef_inv = div32fs(1 << 26, smulls(p.temp_coef, p.r_ref - p.temp_offset_ref, 10), 18);
  k.block_avg_factor = div32fs(1 << 22, kBlock, 0);
}

// Kept apart from the block so that the range can be set from a bin number alone. avg_end is one
// past the last bin: b0 = 8 gives bins 5 to 8, avg_end 9 and a factor of 8192 / 4 = 2048.
void set_averaging_range(DerivedConstants& k, int32_t b0) {
  k.b0 = b0;
  k.avg_start = b0 / 2 + 1;
  k.avg_end = b0 + 1;
  k.avg_factor = div32fs(8192, b0 - k.avg_start + 1, 0);
}

}  // namespace smart_amp

using namespace smart_amp;

// A refused block returns before anything is cleared, so the channel keeps its former state. p
// must not point at the channel's own para, which the memset wipes before the copy.
extern "C" int config_para_1ch_ISC(ISC_CHANNEL* ch, const ISC_PARA_BLOCK* p) {
  // The stages index their arrays by the block's sizes: a block outside the
  // ranges the file loader enforces is refused here too.
  if (!ch || !ch->state || !p || !block_is_usable(*p)) return -1;
  isc_channel_state& s = *ch->state;
  memset(&s, 0, sizeof(s));
  s.para = *p;
  s.fs = p->fs;
  s.fs4 = p->fs / 4;
  // The constants come first because set_regularisation reads them, and the speaker model is built
  // from s.para, so that copy must be in place too.
  derive_constants(s.k, *p);
  set_signal_path(s, *p);
  set_gain_computer(s, *p);
  set_stages(s, *p);
  set_pilot(s, *p);
  set_feedback(s, *p);
  set_regularisation(s, *p);
  set_battery(s, *p);
  set_speaker_model(ch);
  // Only the sample rate comes from the block here, so modes with the same rate share the same
  // low-cut coefficients.
  lowcutfilter_ISC(200, kOne, p->fs, s.lowcut.coefs);
  return 0;
}
