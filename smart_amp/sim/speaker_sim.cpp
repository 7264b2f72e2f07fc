/*
 * Simulates a loudspeaker as a third-order digital filter from voltage to current. Text settings
 * are parsed and range-checked into parameters, from which design makes the filter by the bilinear
 * transform of 1 / Z. Each frame filters the amplifier's output, writes both sensed signals, then
 * warms the coil and redesigns the filter for the new resistance. The filter's memory survives a
 * redesign, so the signal runs on across frames. truth and impedance evaluate the analogue model
 * at the warped frequency, which matches what the filter does.
 */
#include "smart_amp/sim/speaker_sim.h"

#include <math.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace smart_amp_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Coefficients of z^-0 .. z^-3 of p(s) (1 + z^-1)^3 with s = k (1 - z^-1) / (1 + z^-1).
void bilinear(const double (&p)[4], double k, double (&out)[4]) {
  std::fill(out, out + 4, 0.0);
  for (int n = 0; n < 4; ++n) {
    double poly[4] = {1, 0, 0, 0};
    int len = 1;
    auto times = [&](double sign) {
      // Running from the top down lets the product form in place, since poly[i - 1] still holds
      // its old value.
      for (int i = len; i > 0; --i) poly[i] += sign * poly[i - 1];
      ++len;
    };
    // Term n becomes (1 - z^-1)^n (1 + z^-1)^(3 - n); for n = 1 that is 1 + z^-1 - z^-2 - z^-3.
    for (int i = 0; i < n; ++i) times(-1);
    for (int i = n; i < 3; ++i) times(1);
    double kn = pow(k, n);
    for (int i = 0; i < 4; ++i) out[i] += p[n] * kn * poly[i];
  }
}

int32_t quantise(double x, double counts_per_unit) {
  double v = nearbyint(x * counts_per_unit);
  // Clamping comes before the cast because converting an out-of-range double to int32_t is
  // undefined.
  return static_cast<int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

}  // namespace

SpeakerParams read_speaker_params(const std::string& text) {
  SpeakerParams p;
  struct Field {
    const char* name;
    double* value;
  } fields[] = {{"re", &p.re},
                {"le", &p.le},
                {"f0", &p.f0},
                {"q", &p.q},
                {"rm", &p.rm},
                {"t_ambient", &p.t_ambient},
                {"alpha", &p.alpha},
                {"thermal_resistance", &p.thermal_resistance},
                {"thermal_tau", &p.thermal_tau},
                {"volts_per_fs", &p.volts_per_fs},
                {"sense_full_scale", &p.sense_full_scale},
                {"fs", &p.fs}};
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string s = line.substr(0, line.find('#'));
    // All white space goes, even inside a name or number, so lines that hold only blanks or a
    // comment end up empty and are skipped.
    s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return isspace(static_cast<unsigned char>(c)); }),
            s.end());
    if (s.empty()) continue;
    size_t eq = s.find('=');
    if (eq == std::string::npos) throw std::invalid_argument("no '=' in: " + line);
    std::string name = s.substr(0, eq), value = s.substr(eq + 1);
    auto f = std::find_if(std::begin(fields), std::end(fields), [&](const Field& x) { return name == x.name; });
    if (f == std::end(fields)) throw std::invalid_argument("unknown speaker parameter: " + line);
    char* end = nullptr;
    double v = strtod(value.c_str(), &end);
    // The whole value must parse, so "4ohm" is refused, as are inf and nan. A name given twice
    // keeps its last value.
    if (value.empty() || *end != '\0' || !std::isfinite(v)) throw std::invalid_argument("bad value: " + line);
    *f->value = v;
  }
  if (p.re <= 0 || p.le < 0 || p.f0 <= 0 || p.q <= 0 || p.rm <= 0 || p.thermal_tau <= 0 || p.fs <= 0 ||
      p.sense_full_scale <= 0 || p.f0 >= p.fs / 2)
    throw std::invalid_argument("speaker parameters out of range");
  return p;
}

SpeakerSim::SpeakerSim(const SpeakerParams& p) : p_(p), t_(p.t_ambient), re_(p.re) { design(); }

smart_amp_ref::Speaker SpeakerSim::model() const {
  smart_amp_ref::Speaker s;
  s.re = re_;
  s.le = p_.le;
  s.f0 = p_.f0;
  s.q = p_.q;
  s.rm = p_.rm;
  return s;
}

// Y = 1 / Z = D / N with D = rm + s lm + s^2 lm cm rm (the motional part's
// denominator) and N = (re + s le) D + s lm rm.
void SpeakerSim::design() {
  double w0 = 2 * kPi * p_.f0, rm = p_.rm;
  double lm = rm / (p_.q * w0), cm = p_.q / (rm * w0), le = p_.le;
  double d[4] = {rm, lm, lm * cm * rm, 0};
  double n[4] = {re_ * rm, re_ * lm + le * rm + lm * rm, re_ * lm * cm * rm + le * lm, le * lm * cm * rm};
  double bd[4], ad[4];
  bilinear(d, 2 * p_.fs, bd);
  bilinear(n, 2 * p_.fs, ad);
  for (int i = 0; i < 4; ++i) {
    // Dividing by ad[0] makes a_[0] equal to 1, which the recursion in frame relies on.
    b_[i] = bd[i] / ad[0];
    a_[i] = ad[i] / ad[0];
  }
}

void SpeakerSim::set_f0(double f0) {
  p_.f0 = f0;
  design();
}

void SpeakerSim::frame(const int32_t* out, int n, int32_t* current, int32_t* voltage) {
  double counts = 2147483648.0 / p_.sense_full_scale;
  double power = 0;
  for (int i = 0; i < n; ++i) {
    double v = out[i] / 67108864.0 * p_.volts_per_fs;
    // The state words update in ascending order because each one takes the old value of the next.
    double c = b_[0] * v + w_[0];
    w_[0] = b_[1] * v - a_[1] * c + w_[1];
    w_[1] = b_[2] * v - a_[2] * c + w_[2];
    w_[2] = b_[3] * v - a_[3] * c;
    power += c * c * re_;
    current[i] = quantise(c, counts);
    voltage[i] = quantise(v, counts);
  }
  if (p_.thermal_resistance > 0 && n > 0) {
    double target = p_.t_ambient + p_.thermal_resistance * power / n;
    // An exact exponential step over n / fs seconds: 240 samples at 48 kHz with a tau of 1 s close
    // about 0.5% of the gap to the target.
    t_ += (target - t_) * (1 - exp(-n / p_.fs / p_.thermal_tau));
    re_ = p_.re * (1 + p_.alpha * (t_ - p_.t_ambient));
    design();
  }
}

smart_amp_ref::cd SpeakerSim::impedance(double f) const {
  // Undoes the bilinear warping: at fs = 48000, 6000 Hz maps to about 6329 Hz on the analogue
  // model.
  double fa = p_.fs / kPi * tan(kPi * f / p_.fs);
  return model().impedance(fa);
}

SpeakerTruth SpeakerSim::truth() const {
  SpeakerTruth t;
  t.re = re_;
  t.t = t_;
  // Bin 0 takes the coil's resistance directly, as the motional formula divides by frequency. At
  // 48 kHz the bins are 93.75 Hz apart.
  for (int k = 0; k <= 64; ++k) t.z_mag.push_back(k == 0 ? re_ : std::abs(impedance(k * p_.fs / 4 / 128)));
  // The first sign change of Im Z from positive to negative, bisected.
  double step = 1.0, lo = step;
  for (; lo + step < p_.fs / 2; lo += step) {
    if (impedance(lo).imag() > 0 && impedance(lo + step).imag() <= 0) break;
  }
  // Without a crossing the scan runs out and t.f0 keeps its 0. Otherwise the bisection holds a
  // positive phase at lo and a non-positive one at hi.
  if (lo + step < p_.fs / 2) {
    double hi = lo + step;
    for (int i = 0; i < 50; ++i) {
      double mid = (lo + hi) / 2;
      (impedance(mid).imag() > 0 ? lo : hi) = mid;
    }
    t.f0 = (lo + hi) / 2;
  }
  return t;
}

}  // namespace smart_amp_test
