// The simulated loudspeaker the feedback path's tests drive: its current
// follows its own truth, its coil heats by I^2 Re, and its parameter file is
// read strictly.
#include "smart_amp/sim/speaker_sim.h"

#include <gtest/gtest.h>
#include <math.h>

#include <complex>
#include <stdexcept>
#include <vector>

namespace {

using smart_amp_ref::cd;
using smart_amp_test::read_speaker_params;
using smart_amp_test::SpeakerParams;
using smart_amp_test::SpeakerSim;

// Drives a Q26 sine of the given amplitude for `frames` frames of 240 and
// returns V / I at its frequency over the last `window` frames (whole periods).
cd measured_impedance(SpeakerSim& sim, double f, double amplitude, int frames, int window) {
  std::vector<int32_t> out(240), i(240), v(240);
  cd vi = 0, ii = 0;
  long n = 0;
  for (int fr = 0; fr < frames; ++fr) {
    for (auto& x : out) x = static_cast<int32_t>(lround(amplitude * 67108864.0 * sin(2 * M_PI * f * n++ / 48000)));
    sim.frame(out.data(), 240, i.data(), v.data());
    if (fr >= frames - window) {
      for (int k = 0; k < 240; ++k) {
        cd e = std::polar(1.0, -2 * M_PI * f * double(n - 240 + k) / 48000);
        vi += double(v[k]) * e;
        ii += double(i[k]) * e;
      }
    }
  }
  return vi / ii;
}

TEST(SpeakerSimTest, CurrentFollowsTheTruthAtEveryBin) {
  // Bin k of the decimated spectrum is k x 93.75 Hz, 512 / k samples a
  // period, so 32 frames (7,680 samples) hold whole periods of every bin.
  for (int k : {1, 4, 8, 9, 20, 40, 64}) {
    SCOPED_TRACE(k);
    SpeakerSim sim(SpeakerParams{});
    double f = k * 93.75;
    cd z = measured_impedance(sim, f, 0.25, 48, 32);
    cd truth = sim.impedance(f);
    EXPECT_NEAR(std::abs(z - truth), 0, std::abs(truth) * 1e-3);
    EXPECT_NEAR(sim.truth().z_mag[k], std::abs(truth), 1e-12);
  }
}

TEST(SpeakerSimTest, ResonanceIsWhereThePhaseTurnsNegative) {
  for (double f0 : {800.0, 1100.0, 1300.0}) {
    SpeakerParams p;
    p.f0 = f0;
    SpeakerSim sim(p);
    double found = sim.truth().f0;
    EXPECT_NEAR(found, f0, f0 * 0.01) << f0;
    EXPECT_GT(sim.impedance(found - 1).imag(), 0);
    EXPECT_LT(sim.impedance(found + 1).imag(), 0);
  }
}

// A steady sine settles the coil at ambient + Rth x I_rms^2 x Re, and the
// resistance follows copper's coefficient.
TEST(SpeakerSimTest, CoilHeatsByItsPower) {
  SpeakerParams p;
  p.thermal_resistance = 20;
  p.thermal_tau = 0.05;
  SpeakerSim sim(p);
  measured_impedance(sim, 93.75, 0.5, 400, 32);  // 2 s, 40 time constants
  double v_rms = 0.5 * p.volts_per_fs / sqrt(2.0);
  double i_rms = v_rms / std::abs(sim.impedance(93.75));
  double t = sim.temperature();
  EXPECT_NEAR(t - p.t_ambient, p.thermal_resistance * i_rms * i_rms * sim.re(), (t - p.t_ambient) * 0.02);
  EXPECT_GT(t - p.t_ambient, 20);
  EXPECT_DOUBLE_EQ(sim.re(), p.re * (1 + p.alpha * (t - p.t_ambient)));
  EXPECT_DOUBLE_EQ(sim.truth().re, sim.re());
  EXPECT_DOUBLE_EQ(sim.truth().t, t);
}

TEST(SpeakerSimTest, ParameterFile) {
  SpeakerParams p = read_speaker_params("# a test speaker\nre = 6.5\nf0=1100 # moved\n\nthermal_tau=2\n");
  EXPECT_EQ(p.re, 6.5);
  EXPECT_EQ(p.f0, 1100);
  EXPECT_EQ(p.thermal_tau, 2);
  EXPECT_EQ(p.q, SpeakerParams{}.q);
  for (const char* bad : {"re", "colour=red", "re=", "re=4x", "re=-1", "f0=30000", "q=0", "re=nan"}) {
    EXPECT_THROW(read_speaker_params(bad), std::invalid_argument) << bad;
  }
}

}  // namespace
