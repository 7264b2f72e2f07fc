// Presets. Scales: samples Q26, gains Q22, Q10 and Q13 factors as the
// block's fields state; the speaker's impedance in Q22 ohms, so that the
// inductance field counts 2^-14 H (t = w Le with w in Q14 and shift 6).
#include "smart_amp/params/presets.h"

#include <math.h>

#include <stdexcept>

namespace smart_amp_test {
namespace {

const double kPi = 3.14159265358979323846;
const int kFs = 48000;

int32_t q22(double v) { return static_cast<int32_t>(lround(v * 4194304.0)); }

std::vector<int32_t> to_q22(const std::vector<double>& c) {
  std::vector<int32_t> out;
  for (double v : c) out.push_back(static_cast<int32_t>(lround(v)));
  return out;
}

// Audio EQ cookbook biquads, in the library's order a2, a1, b2, b1, b0 with
// the feedback terms negated.
std::vector<int32_t> biquad(double b0, double b1, double b2, double a0, double a1, double a2) {
  return {q22(-a2 / a0), q22(-a1 / a0), q22(b2 / a0), q22(b1 / a0), q22(b0 / a0)};
}

std::vector<int32_t> peaking(double f, double gain_db, double q) {
  double a = pow(10, gain_db / 40), w = 2 * kPi * f / kFs, alpha = sin(w) / (2 * q);
  return biquad(1 + alpha * a, -2 * cos(w), 1 - alpha * a, 1 + alpha / a, -2 * cos(w), 1 - alpha / a);
}

std::vector<int32_t> bandpass(double f, double q, double fs = kFs) {
  double w = 2 * kPi * f / fs, alpha = sin(w) / (2 * q);
  return biquad(alpha, 0, -alpha, 1 + alpha, -2 * cos(w), 1 - alpha);
}

std::vector<int32_t> pass_through() { return {0, 0, 0, 0, 0x400000}; }

// Windowed-sinc low-pass at fs / 10 (anti-alias before decimating by 4),
// Hamming window, DC gain 1.0.
std::vector<int32_t> decimator(int taps) {
  std::vector<double> h(taps);
  double sum = 0, fc = 0.1, mid = (taps - 1) / 2.0;
  for (int n = 0; n < taps; ++n) {
    double x = n - mid;
    double sinc = x == 0 ? 2 * fc : sin(2 * kPi * fc * x) / (kPi * x);
    h[n] = sinc * (0.54 - 0.46 * cos(2 * kPi * n / (taps - 1)));
    sum += h[n];
  }
  std::vector<int32_t> out;
  for (double v : h) out.push_back(q22(v / sum));
  return out;
}

// Signal chain on, every stage, limit and the thermal gain off; the output
// is the input delayed by D = 3 blocks.
ParamBlock transparent() {
  ParamBlock b;
  b.set("fs", kFs).set("sigpath_enable", 1).set("lookahead_blocks", 3);
  b.set("model_gain", 1024).set("volt_scale", 8192).set("excursion_scale", 8192).set("re_scale", 8192);
  b.set("f0_nominal", 800).set("le_coef", 1).set("mech_coef", 1).set("model_scale", 8192);
  b.set("r_nominal", 4096).set("r_ref", 4096).set("t_ambient", 25).set("temp_divisor", 100);
  b.set("res_low", 400).set("res_high", 1500);
  b.set("initial_gain", 0x400000).set("max_gain", 0x400000);
  b.set("decim_taps", 1).set("decim_coefs", 0x400000);
  b.set("tone_seg_len", 1).set("tone_segments", 1).set("monitor_interval", 1);
  b.set_all("pilot_filter_coefs", pass_through()).set_all("temp_filter_coefs", pass_through());
  b.set_all("est_filter_coefs", pass_through());
  b.set_all("spk_response", impedance_bins(reference_speaker(), kFs));
  return b;
}

// Voltage limit only at -12 dBFS (2^24 of 2^26), instant attack and ramp,
// nominal battery 4000 mV (volt_scale 8192 x model_gain 4096, shift 13).
ParamBlock limiter() {
  ParamBlock b = transparent();
  b.set("lookahead_blocks", 2).set("voltage_limit_enable", 1);
  b.set("volt_attack", 0x400000).set("volt_ramp_coef", 0x400000).set("volt_release", 0x1000);
  b.set("volt_scale", 8192).set("volt_threshold", 1 << 24).set("volt_level_limit", 1 << 30);
  b.set("level_fall_coef", 0x400000).set("level_rise_coef", 0x400000);
  b.set("max_gain", 0x400000).set("initial_gain", 0x400000);
  b.set("battery_enable", 1).set("model_gain", 4096).set("battery_offset", 0);
  b.set("hold_blocks", 2400);
  return b;
}

ParamBlock pilot() {
  ParamBlock b = transparent();
  return b.set("pilot_enable", 1).set("pilot_amplitude", 100).set_all("pilot_filter_coefs", pass_through());
}

// Everything on but the monitor: the reference micro-speaker, 10 gentle EQ
// sections (+-1.5 dB at octave steps), a 64-tap decimator, bass from an
// 80 Hz band-pass and a 100 Hz Butterworth high-pass, the tone detector
// over 8 segments of 4 blocks, 4 post-filter sections (a 150 Hz high-pass
// and three dips), pilot, both limits, thermal gain, feedback mode 1.
ParamBlock full() {
  ParamBlock b = transparent();
  b.set("lookahead_blocks", 2).set("eq_enable", 1).set("eq_sections", 10);
  const double eq_f[10] = {100, 200, 400, 800, 1600, 3150, 5000, 8000, 12500, 16000};
  for (int s = 0; s < 10; ++s) {
    std::vector<int32_t> c = peaking(eq_f[s], s % 2 ? -1.5 : 1.5, 1.4);
    for (int i = 0; i < 5; ++i) b.set("eq_coefs", c[i], 5 * s + i);
  }
  b.set("decim_taps", 64).set_all("decim_coefs", decimator(64));
  b.set("bass_enable", 1).set("bass_gain", 4).set_all("bass_bp_coefs", bandpass(80, 1.0));
  b.set_all("bass_hp_coefs", to_q22(smart_amp_ref::butterworth_highpass(100, 1.0, kFs)));
  b.set("tone_detect_enable", 1).set("tone_seg_len", 4).set("tone_segments", 8).set("tone_tolerance", 51);
  b.set("postfilter_enable", 1).set("postfilter_sections", 4).set("postfilter_threshold", 1 << 22);
  b.set("postfilter_smooth", 3277);
  std::vector<int32_t> pf = to_q22(smart_amp_ref::butterworth_highpass(150, 1.0, kFs));
  for (double f : {300.0, 1000.0, 3000.0}) {
    std::vector<int32_t> c = peaking(f, -3, 2);
    pf.insert(pf.end(), c.begin(), c.end());
  }
  b.set_all("postfilter_coefs", pf);
  b.set("pilot_enable", 1).set("pilot_amplitude", 100);
  b.set("voltage_limit_enable", 1).set("excursion_limit_enable", 1).set("thermal_gain_enable", 1);
  b.set("volt_threshold", 1 << 24).set("volt_level_limit", 1 << 25);
  b.set("excursion_threshold", 1 << 24).set("excursion_level_limit", 1 << 25);
  b.set("volt_attack", 0x200000).set("volt_release", 0x2000).set("volt_ramp_coef", 0x8000);
  b.set("excursion_attack", 0x200000).set("excursion_release", 0x2000).set("excursion_ramp_coef", 0x8000);
  b.set("level_fall_coef", 0x4000).set("level_rise_coef", 0x100000);
  b.set("silence_threshold", 1 << 12).set("hold_blocks", 2400);
  // Feedback: copper's 0.00393 per degree as temp_coef = 0.00393 * 2^22.
  b.set("feedback_mode", 1).set("temp_coef", 16484).set("temp_frames", 50).set("temp_divisor", 100);
  // The resistance is the ratio of the sensed levels, so it reads the coil
  // only where |Z| is flat: around the pilot (fs / 1024, on the decimated
  // signals at fs / 4), far below the resonance. Passing the whole band would
  // read music's mean |Z| as a hot coil.
  b.set_all("temp_filter_coefs", bandpass(kFs / 1024.0, 8.0, kFs / 4.0));
  b.set("vsense_gain", 1024).set("isense_gain", 1024);
  b.set("thermal_level_min", 1 << 20).set("thermal_ratio_max", 700).set("thermal_attack", 100);
  b.set("thermal_decay", 10).set("thermal_slope", 1024).set("thermal_recover_coef", 10);
  b.set("thermal_recover_slope", 1);
  // The improvement test weighs a sixteenth of the step the filter applies
  // (the change is in Q26, the step lands on a Q22 impedance): adf_mu 1/16
  // applies the whole step and weighs 1/16 of it, which lowers the error by
  // 6 % at most, never by a quarter of a log2 unit (16 %). So any
  // improvement is accepted.
  b.set("adf_mu", 0x40000).set("adf_ratio_max", 0).set("adapt_interval", 10);
  b.set("adapt_level_min", 1 << 16).set("model_smooth", 410).set("adf_reg", 100).set("adf_reg_band", 1000);
  b.set("damage_r_max", 20).set("antires_q", 2);
  return b;
}

}  // namespace

std::vector<std::string> preset_names() { return {"transparent", "limiter", "pilot", "full"}; }

ParamBlock preset(const std::string& name) {
  if (name == "transparent") return transparent();
  if (name == "limiter") return limiter();
  if (name == "pilot") return pilot();
  if (name == "full") return full();
  throw std::invalid_argument("unknown preset " + name);
}

smart_amp_ref::Speaker reference_speaker(double f0) {
  smart_amp_ref::Speaker s;
  s.re = 4.0;
  s.le = 1.0 / 16384;
  s.f0 = f0;
  s.q = 3.0;
  s.rm = 8.0;
  return s;
}

std::vector<int32_t> impedance_bins(const smart_amp_ref::Speaker& spk, int fs) {
  std::vector<int32_t> out(2 * ISC_SPK_BINS);
  for (int k = 0; k < ISC_SPK_BINS; ++k) {
    smart_amp_ref::cd z = k == 0 ? smart_amp_ref::cd(spk.re, 0) : spk.impedance(k * (fs / 4.0) / 128);
    out[2 * k] = q22(z.real());
    out[2 * k + 1] = q22(z.imag());
  }
  return out;
}

}  // namespace smart_amp_test
