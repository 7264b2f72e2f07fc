// A loudspeaker in double precision, driven sample by sample with the
// amplifier's output: its voltage gives the current through the bilinear
// transform of 1 / Z, and the power in the coil heats it. The sensed current
// and voltage come out as 32-bit samples whose ratio is the impedance in ohms.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "smart_amp/reference/reference.h"

namespace smart_amp_test {

struct SpeakerParams {
  double re = 4.0;           // ohm at t_ambient
  double le = 1.0 / 16384;   // henry
  double f0 = 800.0;         // Hz
  double q = 3.0;
  double rm = 8.0;           // ohm, the resonance's peak
  double t_ambient = 25.0;   // degrees Celsius
  double alpha = 0.00393;    // per kelvin, copper
  double thermal_resistance = 0.0;  // kelvin per watt; 0 keeps the coil at ambient
  double thermal_tau = 1.0;         // seconds
  double volts_per_fs = 8.0;        // amplifier volts for a Q26 output of 1.0
  // Volts and amperes at a sample of 2^31: a full-scale output is 2^27, so
  // the pilot alone still fills enough bits that the feedback path's
  // truncating sums (a shift of 13) bias R by under half a per cent.
  double sense_full_scale = 128.0;
  double fs = 48000.0;
};

// Reads name=value lines (# starts a comment). Throws std::invalid_argument
// naming the line on an unknown name or a bad value.
SpeakerParams read_speaker_params(const std::string& text);

// A speaker file names a dozen parameters; with comments a few kilobytes
// at most. 64 KiB is far beyond any, and an endless file stops there.
constexpr size_t kLargestSpeakerFile = 64 * 1024;

struct SpeakerTruth {
  double re = 0;        // ohm
  double t = 0;         // degrees Celsius
  double f0 = 0;        // Hz where the phase of Z turns negative, 0 when none
  std::vector<double> z_mag;  // |Z| at the 65 bins of the decimated 128-point spectrum
};

class SpeakerSim {
 public:
  explicit SpeakerSim(const SpeakerParams& p);

  // One frame: out holds the signal path's Q26 output; current and voltage
  // receive the sensed samples. The coil's temperature moves once per frame.
  void frame(const int32_t* out, int n, int32_t* current, int32_t* voltage);

  // Changes the resonance (the filter follows at once).
  void set_f0(double f0);

  // Truth as of now; z_mag at bin k is Z at the warped frequency of the
  // bilinear transform, which is what the digital current follows exactly.
  SpeakerTruth truth() const;
  // Z at a digital frequency, warped like the filter.
  smart_amp_ref::cd impedance(double f) const;
  double re() const { return re_; }
  double temperature() const { return t_; }

 private:
  void design();
  smart_amp_ref::Speaker model() const;

  SpeakerParams p_;
  double t_, re_;
  double b_[4] = {}, a_[4] = {};  // a_[0] == 1
  double w_[3] = {};              // transposed direct form II
};

}  // namespace smart_amp_test
