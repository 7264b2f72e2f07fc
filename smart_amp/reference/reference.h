// Double-precision references for the smart amplifier's tests and tools:
// transforms, filter responses, the exact Butterworth high-pass, PCHIP, and
// a loudspeaker impedance model.
#pragma once

#include <stdint.h>

#include <complex>
#include <utility>
#include <vector>

namespace smart_amp_ref {

using cd = std::complex<double>;

// X[k] = (1 / M) sum z[n] e^(-j2pi kn / M) over M complex points.
std::vector<cd> dft(const std::vector<cd>& z);
// The N-point real transform scaled by 1 / (N / 2): bins 0 to N / 2.
std::vector<cd> real_dft(const std::vector<double>& x);

// Response at f / fs of one biquad in the library's order a2, a1, b2, b1, b0
// (feedback terms negated), Q22, and of a cascade of them.
cd biquad_response(const int32_t* c, double f_over_fs);
cd cascade_response(const int32_t* c, int sections, double f_over_fs);
cd fir_response(const std::vector<double>& taps, double f_over_fs);
double db(double magnitude);

// The exact second-order Butterworth high-pass by the bilinear transform,
// with gain, in the library's coefficient order and Q22 scale.
std::vector<double> butterworth_highpass(double fc, double gain, double fs);

// Monotone cubic interpolation through the anchors (x ascending).
double pchip(const std::vector<std::pair<double, double>>& anchors, double x);

// A loudspeaker's electrical impedance: voice-coil resistance re and
// inductance le in series with the mechanical resonance, seen as a parallel
// RLC with resonance f0, quality q and peak resistance rm.
struct Speaker {
  double re = 4.0;
  double le = 1.0 / 16384;  // henry
  double f0 = 800.0;
  double q = 3.0;
  double rm = 8.0;

  cd motional(double f) const;   // Zm
  cd impedance(double f) const;  // Z = re + j w le + Zm
  // The excursion response -j Zm / (w Z).
  cd excursion(double f) const;
};

}  // namespace smart_amp_ref
