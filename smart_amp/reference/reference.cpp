/*
 * Evaluates transforms, filter responses and a loudspeaker model in double precision straight from
 * their formulas, with no state kept between calls. Filter frequencies come as f / fs, and integer
 * coefficients are divided by 2^22 before use. butterworth_highpass gives unrounded Q22 values,
 * which need rounding to int32_t before biquad_response can read them. The Speaker methods build
 * on motional, which impedance adds to the coil and excursion sets against the total.
 */
#include "smart_amp/reference/reference.h"

#include <math.h>

#include <algorithm>

namespace smart_amp_ref {

namespace {
const double kPi = 3.14159265358979323846;
}

std::vector<cd> dft(const std::vector<cd>& z) {
  size_t m = z.size();
  std::vector<cd> out(m);
  for (size_t k = 0; k < m; ++k) {
    cd sum = 0;
    // Reducing k * n modulo m drops whole turns, so the angle stays small and exact: for m = 128
    // and k = n = 100, 10000 leaves 16, an eighth of a turn.
    for (size_t n = 0; n < m; ++n) sum += z[n] * std::polar(1.0, -2 * kPi * double((k * n) % m) / double(m));
    out[k] = sum / double(m);
  }
  return out;
}

std::vector<cd> real_dft(const std::vector<double>& x) {
  size_t n = x.size();
  std::vector<cd> out(n / 2 + 1);
  for (size_t k = 0; k <= n / 2; ++k) {
    cd sum = 0;
    for (size_t i = 0; i < n; ++i) sum += x[i] * std::polar(1.0, -2 * kPi * double((k * i) % n) / double(n));
    out[k] = sum / double(n / 2);
  }
  return out;
}

cd biquad_response(const int32_t* c, double f_over_fs) {
  cd z1 = std::polar(1.0, -2 * kPi * f_over_fs);
  cd z2 = z1 * z1;
  const double q = 4194304.0;
  cd num = c[4] / q + c[3] / q * z1 + c[2] / q * z2;
  cd den = 1.0 - c[1] / q * z1 - c[0] / q * z2;
  return num / den;
}

cd cascade_response(const int32_t* c, int sections, double f_over_fs) {
  cd h = 1.0;
  for (int s = 0; s < sections; ++s) h *= biquad_response(c + 5 * s, f_over_fs);
  return h;
}

cd fir_response(const std::vector<double>& taps, double f_over_fs) {
  cd h = 0;
  for (size_t j = 0; j < taps.size(); ++j) h += taps[j] * std::polar(1.0, -2 * kPi * f_over_fs * double(j));
  return h;
}

double db(double magnitude) { return 20 * log10(magnitude); }

std::vector<double> butterworth_highpass(double fc, double gain, double fs) {
  // The tangent prewarps the cutoff so that the digital response is gain / sqrt(2) exactly at fc,
  // which must lie below fs / 2.
  double k = tan(kPi * fc / fs);
  double norm = 1 + sqrt(2.0) * k + k * k;
  double b0 = gain / norm;
  double a1 = 2 * (k * k - 1) / norm, a2 = (1 - sqrt(2.0) * k + k * k) / norm;
  const double q = 4194304.0;
  return {-a2 * q, -a1 * q, b0 * q, -2 * b0 * q, b0 * q};
}

double pchip(const std::vector<std::pair<double, double>>& p, double x) {
  size_t n = p.size();
  std::vector<double> h(n - 1), d(n - 1), m(n);
  for (size_t k = 0; k + 1 < n; ++k) {
    h[k] = p[k + 1].first - p[k].first;
    d[k] = (p[k + 1].second - p[k].second) / h[k];
  }
  for (size_t k = 1; k + 1 < n; ++k) {
    // Where the secants change sign or one is flat the slope stays 0, so the curve cannot
    // overshoot the anchor.
    if (d[k - 1] * d[k] <= 0) continue;
    double w1 = 2 * h[k] + h[k - 1], w2 = h[k] + 2 * h[k - 1];
    // A weighted harmonic mean leans to the flatter side: equal spacing with secants 1 and 3 gives
    // 1.5, not 2.
    m[k] = (w1 + w2) / (w1 / d[k - 1] + w2 / d[k]);
  }
  auto end = [](double h0, double h1, double d0, double d1) {
    double s = ((2 * h0 + h1) * d0 - h0 * d1) / (h0 + h1);
    if (s * d0 <= 0) return 0.0;
    if (d0 * d1 <= 0 && fabs(s) > fabs(3 * d0)) return 3 * d0;
    return s;
  };
  // Each end slope reads two intervals, so at least three anchors are needed.
  m[0] = end(h[0], h[1], d[0], d[1]);
  m[n - 1] = end(h[n - 2], h[n - 3], d[n - 2], d[n - 3]);
  size_t k = 0;
  while (k + 2 < n && x > p[k + 1].first) ++k;
  double t = (x - p[k].first) / h[k];
  return (1 + 2 * t) * (1 - t) * (1 - t) * p[k].second + t * (1 - t) * (1 - t) * h[k] * m[k] +
         t * t * (3 - 2 * t) * p[k + 1].second + t * t * (t - 1) * h[k] * m[k + 1];
}

// Parallel RLC: 1 / Zm = 1 / rm + j w C + 1 / (j w L), with w0 = 1 / sqrt(LC)
// and q = rm sqrt(C / L).
cd Speaker::motional(double f) const {
  double w = 2 * kPi * f, w0 = 2 * kPi * f0;
  double l = rm / (q * w0), c = q / (rm * w0);
  // f must not be 0, as the inductor's term divides by w.
  cd y = 1.0 / rm + cd(0, w * c) + 1.0 / cd(0, w * l);
  return 1.0 / y;
}

cd Speaker::impedance(double f) const { return re + cd(0, 2 * kPi * f * le) + motional(f); }

cd Speaker::excursion(double f) const {
  double w = 2 * kPi * f;
  return cd(0, -1) * motional(f) / (w * impedance(f));
}

}  // namespace smart_amp_ref
