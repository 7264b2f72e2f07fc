// The speaker's impedance over frequency, adapted from the sensed current and
// voltage by a block frequency-domain NLMS filter, the resonance found where
// the impedance phase changes sign, and what follows from it: the
// speaker-model FIR, the low-cut redesign and the anti-resonance biquad.
//
// Both histories lie on one time line, oldest first: the current history
// holds positions 0 to 191, the voltage history positions 64 to 191. Each
// 128-point block predicts the voltage of its last 64 positions
// (overlap-save), so the two current blocks (0-127 and 64-191) predict the
// whole voltage history. Every buffer lives on the stack or in the channel
// state: an update allocates nothing.
#include <string.h>

#include "smart_amp/include/smart_amp.h"
#include "smart_amp/src/algorithm/channel_state.h"
#include "smart_amp/src/algorithm/speaker_model.h"
#include "smart_amp/src/kernels/fixed_point.h"

namespace smart_amp {
namespace {

constexpr int kHalf = kFftSize / 2;           // 64 new positions per block
constexpr int kCurrentHistory = 3 * kHalf;    // 192
constexpr int kVoltageHistory = 2 * kHalf;    // 128
constexpr int32_t kNoUpdate = -419430;        // -0.1
constexpr int32_t kNarrowExcitation = -kOne;  // -1.0
constexpr int kBroadbandBins = 16;

void append(int32_t* history, int size, const int32_t* fresh, int n) {
  memmove(history, history + n, sizeof(int32_t) * static_cast<size_t>(size - n));
  memcpy(history + size - n, fresh, sizeof(int32_t) * static_cast<size_t>(n));
}

// The last 64 samples of the inverse transform of each current block times
// a spectrum, the first block's before the second's.
void predict(const ISC_FFT_CFG* cfg, const int32_t* c1, const int32_t* c2, const int32_t* spectrum, int shift,
             int32_t* out) {
  int32_t product[2 * kBins + 2], block[kFftSize];
  ARM_cvecvmlt_ISC_asm(c1, spectrum, product, kBins, shift);
  irfft_ISC_asm(cfg, product, block);
  memcpy(out, block + kHalf, sizeof(int32_t) * kHalf);
  ARM_cvecvmlt_ISC_asm(c2, spectrum, product, kBins, shift);
  irfft_ISC_asm(cfg, product, block);
  memcpy(out + kHalf, block + kHalf, sizeof(int32_t) * kHalf);
}

// A 64-bit sum of absolute values, held at the 32-bit maximum so that a
// loud error cannot wrap into a small one.
int32_t held_sum(int64_t sum) { return sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum); }

// The resonance bin a moved f0 gives, kept where the model's bins and the
// averaging range stay inside the spectrum.
int32_t resonance_bin(int32_t f0, int32_t fs) {
  int64_t b0 = fs > 0 ? int64_t{f0} * 512 / fs : 1;
  return b0 < 1 ? 1 : b0 > 30 ? 30 : static_cast<int32_t>(b0);
}

}  // namespace
}  // namespace smart_amp

using namespace smart_amp;

extern "C" {

int32_t improvement_fixu_ISC(const int32_t* e, const int32_t* d, int n, int32_t mu, int32_t limit) {
  if (mu <= 0 || !e || !d || n <= 0) return mu;
  int64_t total = 0, sum = 0;
  for (int i = 0; i < n; ++i) {
    total += uabs(wsub(e[i], smulls(mu, d[i], 22)));
    sum += uabs(e[i]);
  }
  int32_t t = held_sum(total), s = held_sum(sum);
  int64_t change = (int64_t{log2_ISC_C(t < 1 ? 1 : t)} - log2_ISC_C(s < 1 ? 1 : s)) * 16;
  return change >= limit ? 0 : mu;
}

int32_t* antires_ISC(int32_t f0, int32_t q, int32_t g, int32_t fs, int32_t* out) {
  if (!out) return out;
  int32_t w = wmul(f0, 3217);  // pi in Q10
  int32_t c = cos_ISC_C(div32fs(w, fs / 2, 19));
  int32_t t = tan_ISC_C(div32fs(w, smulls(q, fs, 0), 29));
  int32_t k = div32fs(wsub(t, wmul(g, 128)), wadd(t, wmul(g, 128)), 22);
  int32_t h = smulls(wadd(k, kOne), wsub(g, kOne), 23);
  int32_t m = smulls(wneg(c), wsub(kOne, k), 29);
  out[0] = k;
  out[1] = wneg(m);
  out[2] = wsub(wneg(k), h);
  out[3] = m;
  out[4] = wadd(h, kOne);
  return out;
}

int32_t window_freq_adaptive_filter_ISC(ISC_CHANNEL* ch) {
  if (!ch || !ch->state || !ch->fft) return kNoUpdate;
  isc_channel_state& s = *ch->state;
  EstimateState& est = s.est;
  const ISC_FFT_CFG* cfg = ch->fft;
  const int32_t* newest = est.current_history + kHalf;
  int32_t windowed[kFftSize], x[2 * kBins + 2], c1[2 * kBins + 2], c2[2 * kBins + 2];
  ARM_vecvmlt_ISC_asm(newest, adf_win, windowed, kFftSize, 22);
  rfft_ISC_asm(cfg, windowed, x);
  rfft_ISC_asm(cfg, est.current_history, c1);
  rfft_ISC_asm(cfg, newest, c2);

  int32_t magnitude[kBins];
  ARM_veccabs_ISC_asm(x, magnitude, kBins);
  int64_t total = 0;
  for (int i = 0; i < kBins; ++i) total += magnitude[i];
  int32_t mean = narrow((total * 64527) >> 22);  // 64527: 2^22 / 65
  int broad = 0;
  for (int i = 0; i < kBins; ++i) broad += magnitude[i] >= mean;
  uint32_t fresh[kBins];
  for (int i = 0; i < kBins; ++i) fresh[i] = static_cast<uint32_t>(magnitude[i]);
  if (est.updates++ == 0)
    memcpy(est.power, fresh, sizeof(est.power));
  else
    adf_power_smooth_ISC_C(est.power, fresh, kBins);

  int32_t error[kVoltageHistory];
  predict(cfg, c1, c2, est.impedance, 22, error);
  ARM_vecvsub_ISC_asm(est.voltage_history, error, error, kVoltageHistory);
  int32_t e_spectrum[2 * kBins + 2];
  ARM_vecvmlt_ISC_asm(error, adf_win, windowed, kFftSize, 22);
  rfft_ISC_asm(cfg, windowed, e_spectrum);

  int32_t power[kBins];
  memcpy(power, est.power, sizeof(power));
  int32_t delta[2 * kBins + 2], impulse[kFftSize];
  ARM_adf_delta_coef_ISC_asm(power, est.regularisation, x, e_spectrum, delta, kBins, 26);
  irfft_ISC_asm(cfg, delta, impulse);
  memset(impulse + kFftSize - kFrameDecimated, 0, sizeof(int32_t) * kFrameDecimated);
  rfft_ISC_asm(cfg, impulse, delta);

  if (broad < kBroadbandBins) return kNarrowExcitation;

  int32_t change[kVoltageHistory];
  predict(cfg, c1, c2, delta, 26, change);
  int32_t mu = s.para.adf_mu;
  int32_t step = improvement_fixu_ISC(error, change, kVoltageHistory, mu, s.para.adf_ratio_max);
  if (step <= 0) return step;
  ARM_cveccmlt_add_ISC_asm(delta, mu, est.impedance, kBins, 22);
  ARM_veccmlt_add_ISC_asm(change, wneg(mu), error, kVoltageHistory, 22);
  memcpy(est.error_tail, error + kVoltageHistory - kFrameDecimated, sizeof(est.error_tail));
  return mu;
}

int resfreqdect_ISC(ISC_CHANNEL* ch) {
  if (!ch || !ch->state) return -1;
  isc_channel_state& s = *ch->state;
  EstimateState& est = s.est;
  SpeakerModelState& m = s.model;
  int last = s.k.res_high_bin * 2;
  int a = imped_phase_ISC_C(est.impedance, s.k.res_low_bin / 2, last < kBins - 2 ? last : kBins - 2);
  int32_t raw = s.para.f0_nominal;
  if (a != -1) {
    // The exact bin width: the configured constant comes from the divider,
    // one unit short, which would pull every estimate down by 1 Hz.
    int32_t width = static_cast<int32_t>(int64_t{s.fs4} * 8192 / kFftSize);
    int32_t low = smulls(a, width, 13), high = smulls(a + 1, width, 13);
    raw = static_cast<int32_t>((int64_t{low} + high) / 2);
  }
  est.raw_f0 = raw;
  int64_t distance = int64_t{raw} - est.f0;
  est.f0_changed = distance > 5 || distance < -5;
  if (est.f0_changed) est.f0 = raw;

  if (a == -1) {
    m.res_high_now = 1;
    m.res_low_now = 1;
  } else if (raw > s.para.res_high) {
    m.res_high_now = 1;
  } else if (raw < s.para.res_low) {
    m.res_low_now = 1;
  } else {
    m.res_high_now = 0;
    m.res_low_now = 0;
  }

  if (est.f0_changed) {
    set_averaging_range(s.k, resonance_bin(est.f0, s.fs));
    if (s.para.antires_enable == 1)
      antires_ISC(est.f0, s.para.antires_q, wmul(s.para.antires_gain, 4096), s.fs, s.sig.eq_coefs);
    if (m.res_low_now == 1) lowcutfilter_ISC(raw, kOne, s.fs, s.lowcut.coefs);
  }
  return 0;
}

int feedbackpath_online_estimate_enable_ISC(ISC_CHANNEL* ch) {
  if (!ch || !ch->state) return -1;
  isc_channel_state& s = *ch->state;
  EstimateState& est = s.est;
  int32_t filtered[kFrameDecimated];
  ARM_biquad_vec_64_ISC_asm(s.fb.current, filtered, est.state_current, est.coefs, kFrameDecimated, 1, 22);
  append(est.current_history, kCurrentHistory, filtered, kFrameDecimated);
  ARM_biquad_vec_64_ISC_asm(s.fb.voltage, filtered, est.state_voltage, est.coefs, kFrameDecimated, 1, 22);
  append(est.voltage_history, kVoltageHistory, filtered, kFrameDecimated);

  est.adaptation_result = kNoUpdate;
  if (++est.counter < s.para.adapt_interval) return 0;
  est.counter = 0;
  if (s.fb.decimated_voltage_level <= s.para.adapt_level_min || s.tone.steady != 0) return 0;

  SpeakerModelState& m = s.model;
  est.adaptation_result = window_freq_adaptive_filter_ISC(ch);
  resfreqdect_ISC(ch);
  if (m.res_high_prev == 1 && m.res_high_now == 0)
    memcpy(m.spectrum, m.spectrum_configured, sizeof(m.spectrum));
  spk_transfer_func_ISC(ch, est.impedance, 0, m.spectrum, 0, m.taps, kModelTaps, s.para.model_smooth);
  m.res_high_prev = m.res_high_now;
  m.res_low_prev = m.res_low_now;
  return 0;
}

}  // extern "C"
