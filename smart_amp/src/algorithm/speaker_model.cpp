// The speaker-model FIR from the speaker's impedance, and the low-cut
// high-pass design.
//
// The model's spectrum is the excursion response -j Zm / (w Z): with
// Z = re + j im, t = w Le and v = re - R (R the voice-coil resistance),
// Zm = v + j (im - t), so -j Zm conj(Z) / (w |Z|^2) has the real part
// (im - t) re - v im and the imaginary part -v re - (im - t) im over
// w |Z|^2 (times the mechanical factor).
#include <string.h>

#include "smart_amp/include/smart_amp.h"
#include "smart_amp/src/algorithm/channel_state.h"
#include "smart_amp/src/kernels/fixed_point.h"

namespace smart_amp {
namespace {

// The voice-coil resistance from the real parts of bins 2 b1 and 2 b1 + 1.
int32_t coil_resistance(const isc_channel_state& s, const int32_t* z) {
  int b1 = s.k.b0 + 1;
  int32_t sum = wadd(z[2 * (2 * b1)], z[2 * (2 * b1 + 1)]);
  return wmul(smulls(sum >> 13, s.k.inv_re_scale, 13), 4096);
}

void excursion_bins(const isc_channel_state& s, const int32_t* z, int32_t r, int32_t* out) {
  int32_t le = s.para.le_coef;
  for (int k = 1; k < kBins; ++k) {
    int32_t re = z[2 * k], im = z[2 * k + 1];
    int32_t omega = wmul(k, s.k.omega_step_q14), m = wmul(k, s.k.mech_step);
    int32_t t = smulls(omega, le, 6);
    int32_t a = smulls(wadd(smulls(re, re, 22), smulls(im, im, 22)), m, 22);
    int64_t excess = int64_t{re} - r;
    int32_t v = excess > 0 ? narrow(excess) : 0;
    int32_t reactive = wsub(im, t);
    int32_t num_re = wsub(smulls(reactive, re, 22), smulls(v, im, 22));
    int32_t num_im = wsub(wneg(smulls(v, re, 22)), smulls(reactive, im, 22));
    out[2 * k] = smulls(div32fs(num_re, a, 16), 1000, 10);
    out[2 * k + 1] = smulls(div32fs(num_im, a, 16), 1000, 10);
  }
}

// Bins below the averaging range take the range's mean, scaled.
void fill_low_bins(const isc_channel_state& s, int32_t* spectrum) {
  int32_t sum[2];
  int count = s.k.avg_end - s.k.avg_start;
  ARM_cvec_sum_ISC_asm(spectrum + 2 * s.k.avg_start, sum, count > 0 ? count : 0);
  for (int part = 0; part < 2; ++part)
    sum[part] = smulls(smulls(sum[part], s.k.avg_factor, 13), s.para.model_scale, 13);
  for (int k = 0; k < s.k.avg_start && k < kBins; ++k) {
    spectrum[2 * k] = sum[0];
    spectrum[2 * k + 1] = sum[1];
  }
}

}  // namespace
}  // namespace smart_amp

using namespace smart_amp;

extern "C" {

int spk_transfer_func_ISC(ISC_CHANNEL* ch, const int32_t* impedance, int32_t, int32_t* work, int32_t, int32_t* taps,
                          int ntaps, int32_t smooth) {
  if (!ch || !ch->state || !ch->fft || !impedance || !work || !taps) return -1;
  isc_channel_state& s = *ch->state;
  SpeakerModelState& m = s.model;
  int n = ntaps < 0 ? 0 : ntaps > kModelTaps ? kModelTaps : ntaps;
  veccabs_sqrt_ISC_C(impedance, m.impedance_magnitudes, kBins, 22);
  memset(m.fresh_spectrum, 0, sizeof(m.fresh_spectrum));
  excursion_bins(s, impedance, coil_resistance(s, impedance), m.fresh_spectrum);
  fill_low_bins(s, m.fresh_spectrum);
  ARM_hvx_smooth_ISC_asm(m.fresh_spectrum, nullptr, work, kBins, smooth);
  veccabs_sqrt_ISC_C(work, m.magnitudes, kBins, 14);
  fir2_ISC(ch->fft, n, m.magnitudes, kBins - 1, hamming_win, hvx_phase_coef, m.impulse, m.shaped);
  for (int i = 0; i < n; ++i) taps[i] = m.impulse[n - 1 - i] >> ch->fft->half_stages;
  return 0;
}

int fir2_ISC(const ISC_FFT_CFG* cfg, int n, const int32_t* magnitudes, int bins, const int32_t* window,
             const int32_t* phase, int32_t* out, int32_t* work) {
  if (!cfg || !magnitudes || !window || !phase || !out || !work || bins < 0 || bins >= kBins) return -1;
  if (n < 0 || n > kFftSize) return -1;
  ARM_cvecrvmlt_ISC_asm(phase, magnitudes, work, bins + 1, 14);
  irfft_ISC_asm(cfg, work, out);
  ARM_vecvmlt_ISC_asm(out, window, out, n, 14);
  return 0;
}

// Second-order Butterworth high-pass by the bilinear transform, in Q22.
int32_t* lowcutfilter_ISC(int32_t fc, int32_t gain, int32_t fs, int32_t* c) {
  int32_t theta = div32fs(wmul(fc, 3217), fs / 2, 17);  // 3217: pi in Q10
  int32_t t = tan_ISC_C(theta / 2);
  int32_t t2 = div32fs(smulls(wmul(2, fs), t, 17), wmul(2, fs), 17);
  int32_t k = tan_ISC_C(t2);
  int32_t e = smulls(1448, k, 15);  // 1448: sqrt(2) in Q10
  int32_t d = smulls(k, k, 32);
  int32_t f = wadd(wadd(e, d), kOne);
  int32_t b = div32fs(gain, f, 22);
  c[0] = wneg(div32fs(wadd(wsub(d, e), kOne), f, 22));
  c[1] = wneg(div32fs(wsub(wmul(2, d), 0x800000), f, 22));
  c[2] = b;
  c[3] = wmul(-2, b);
  c[4] = b;
  return c;
}

}  // extern "C"
