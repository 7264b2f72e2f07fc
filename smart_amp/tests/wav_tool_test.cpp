// smart_amp_wav from a shell, as the HAL's road runs on the host: sox makes
// the signal, smart_amp_paramgen the parameter files under a device root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/testing/test_support.h"

namespace {

using testing_support::read_file;
using testing_support::run;
using testing_support::write_file;

class SmartAmpWavToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"/vendor", "/vendor/etc", "/data", "/data/vendor", "/data/vendor/local",
                          "/data/vendor/local/media", "/dev", "/dev/snd"})
      mkdir((root_ / d).c_str(), 0755);
    for (const char* p : {"limiter", "pilot", "full"})
      ASSERT_EQ(sh({SMART_AMP_PARAMGEN_PATH, "--channels", "1", "--mode", std::string("Handsfree=") + p, "-o",
                    std::string("/vendor/etc/") + p + ".bin"}),
                0);
  }
  int sh(const std::vector<std::string>& argv, std::string* out = nullptr) {
    std::string text;
    // Small random chunks under the sanitizers take tens of seconds on a loaded
    // two-core machine: the limit is for a hung tool, not for a slow one.
    int rc = run(argv, {{"DEVICE_ROOT", root_.path()}, {"DEVICE_LOG", root_ / "log"}}, &text,
                 std::chrono::milliseconds(240000));
    if (out) *out = text;
    return rc;
  }
  int wav(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), SMART_AMP_WAV_PATH);
    return sh(args, out);
  }
  std::string file(const char* name) { return root_ / name; }

  testing_support::TempDir root_;
};

TEST_F(SmartAmpWavToolTest, LimiterKeepsALoudSineAtAQuarterOfFullScale) {
  ASSERT_EQ(sh({"/usr/bin/sox", "-n", "-r", "48000", "-c", "2", "-b", "16", file("t.wav"), "synth", "2", "sine", "1000", "vol",
                "0.9"}),
            0);
  ASSERT_EQ(wav({"--param", "/vendor/etc/limiter.bin", "--mode", "1", file("t.wav"), file("o.wav")}), 0);
  std::string stat;
  ASSERT_EQ(sh({"/bin/sh", "-c", "sox " + file("o.wav") + " -n stat 2>&1"}, &stat), 0);
  size_t at = stat.find("Maximum amplitude:");
  ASSERT_NE(at, std::string::npos) << stat;
  double peak = atof(stat.c_str() + at + 18);
  EXPECT_GT(peak, 0.24);
  EXPECT_LE(peak, 0.2501);
}

TEST_F(SmartAmpWavToolTest, ReportFindsThePilotOnSilence) {
  ASSERT_EQ(sh({"/usr/bin/sox", "-D", "-n", "-r", "48000", "-c", "2", "-b", "16", file("s.wav"), "trim", "0", "1"}), 0);
  std::string out;
  ASSERT_EQ(wav({"--param", "/vendor/etc/pilot.bin", "--mode", "1", "--chunk", "random:3", "--report", file("s.wav"),
                 file("o.wav")},
                &out),
            0)
      << out;
  double hz = 0, amplitude = 0, other = 0;
  size_t at = out.find("pilot ");
  ASSERT_NE(at, std::string::npos) << out;
  ASSERT_EQ(sscanf(out.c_str() + at, "pilot %lf Hz amplitude %lf LSB; largest other bin %lf", &hz, &amplitude, &other),
            3)
      << out;
  EXPECT_DOUBLE_EQ(hz, 46.875);
  EXPECT_NEAR(amplitude, 100, 1);
  EXPECT_LT(other, 1);
  EXPECT_NE(out.find("delay 0 samples"), std::string::npos) << out;
}

TEST_F(SmartAmpWavToolTest, BoostLeavesTheCardFileSetAndFailuresGiveTheirStatus) {
  ASSERT_EQ(sh({"/usr/bin/sox", "-D", "-n", "-r", "48000", "-c", "2", "-b", "16", file("s.wav"), "trim", "0", "0.1"}), 0);
  ASSERT_TRUE(write_file(root_ / "/dev/snd/controlC0", "SmartAmp Boost=0 0..1\n"));
  EXPECT_EQ(wav({"--param", "/vendor/etc/limiter.bin", "--card", "0", "--boost", "1", file("s.wav"), file("o.wav")}), 0);
  EXPECT_EQ(read_file(root_ / "/dev/snd/controlC0"), "SmartAmp Boost=1 0..1\n");
  std::string out;
  std::string command = std::string(SMART_AMP_WAV_PATH) + " --param /vendor/etc/limiter.bin --mode 2 " + file("s.wav") +
                        " " + file("o.wav") + " 2>&1";
  EXPECT_EQ(sh({"/bin/sh", "-c", command}, &out), 1);
  EXPECT_NE(out.find("select_smart_amp_config failed: -1"), std::string::npos) << out;
  ASSERT_EQ(sh({"/usr/bin/sox", "-n", "-r", "8000", "-c", "1", "-b", "16", file("m.wav"), "trim", "0", "0.1"}), 0);
  EXPECT_EQ(wav({"--param", "/vendor/etc/limiter.bin", file("m.wav"), file("o.wav")}), 2);
  EXPECT_EQ(wav({"--param", "/vendor/etc/limiter.bin", "--mode", "3", file("s.wav"), file("o.wav")}), 2);
  EXPECT_EQ(wav({"--param", "/vendor/etc/limiter.bin", "--card", "5", file("s.wav"), file("o.wav")}), 2);
}

// The loop on a simulated speaker (sense full scale 4, so that the pilot
// fills the sensed samples), under the pilot alone and under noise at
// -18 dBFS: R is |Z| at the pilot, 4.007 ohm for this speaker, whatever else
// plays, T stays at ambient and f0 at the nominal 800 Hz, within a bin of
// the speaker's 804 Hz.
TEST_F(SmartAmpWavToolTest, SpeakerLoopReportsEstimatesBesideTheTruth) {
  ASSERT_TRUE(write_file(file("speaker.txt"), "# 4 ohm, 800 Hz\nre=4\nf0=800\nq=3\nrm=8\nsense_full_scale=4\n"));
  const struct {
    const char* name;
    std::vector<std::string> synth;
  } inputs[] = {
      {"silence", {"trim", "0", "1"}},
      {"noise", {"synth", "1", "whitenoise", "vol", "0.125"}},
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.name);
    std::vector<std::string> sox = {"/usr/bin/sox", "-D", "-n", "-r", "48000", "-c", "2", "-b", "16", file("s.wav")};
    sox.insert(sox.end(), input.synth.begin(), input.synth.end());
    ASSERT_EQ(sh(sox), 0);
    std::string out;
    ASSERT_EQ(wav({"--speaker", file("speaker.txt"), "--param", "/vendor/etc/full.bin", "--report", file("s.wav"),
                   file("o.wav")},
                  &out),
              0)
        << out;
    size_t at = out.find("end: ");
    ASSERT_NE(at, std::string::npos) << out;
    double r, gain, re, t_true, f0_true;
    int t, f0, damage;
    ASSERT_EQ(sscanf(out.c_str() + at,
                     "end: R %lf ohm, T %d C, f0 %d Hz, thermal gain %lf, damage %d | speaker Re %lf ohm, T %lf C, "
                     "f0 %lf Hz",
                     &r, &t, &f0, &gain, &damage, &re, &t_true, &f0_true),
              8)
        << out;
    EXPECT_NEAR(r, 4.007, 4.007 * 0.01);
    EXPECT_EQ(re, 4.0);
    EXPECT_NEAR(t, t_true, 1);
    EXPECT_NEAR(f0, f0_true, 48000.0 / 512);
    EXPECT_EQ(gain, 1.0);
    EXPECT_EQ(damage, 0);
    EXPECT_EQ(out.find("pilot "), std::string::npos) << out;  // the other report is not mixed in
  }

  ASSERT_TRUE(write_file(file("bad.txt"), "re=4\ncolour=red\n"));
  for (const std::string& speaker : {file("bad.txt"), file("missing.txt")})
    EXPECT_EQ(wav({"--speaker", speaker, "--param", "/vendor/etc/full.bin", file("s.wav"), file("o.wav")}), 2) << speaker;
}

}  // namespace
