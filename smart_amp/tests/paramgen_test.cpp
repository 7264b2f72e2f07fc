// smart_amp_paramgen as a program: file sizes, settings per mode, the dump,
// and files the library loads.
#include <gtest/gtest.h>

#include <string>

#include "smart_amp/include/smart_amp.h"
#include "smart_amp/params/param_block.h"
#include "platform/testing/test_support.h"

namespace {

using testing_support::run;

// Runs the parameter generator as a separate process and judges it by its exit code, its printed
// text and the files it leaves. paramgen() puts the program's path ahead of the arguments, and
// files go into a temporary directory owned by the fixture, so a test starts without files from
// another. Written files are then checked by size, by loading them through the library, by parsing
// them with ParamFile, or by handing them back to the program with --dump.
class SmartAmpParamgenTest : public ::testing::Test {
 protected:
  int paramgen(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), SMART_AMP_PARAMGEN_PATH);
    return run(args, {}, out);
  }
  testing_support::TempDir dir_;
};

// The second channel adds 7504 - 3792 = 3712 bytes, 1856 for each of the two modes. Loading both
// files and selecting both modes shows that the library accepts the layout, not just the length.
TEST_F(SmartAmpParamgenTest, WritesWholeFilesForOneAndTwoChannels) {
  const std::string p1 = dir_ / "p1.bin", p2 = dir_ / "p2.bin";
  ASSERT_EQ(paramgen({"--channels", "1", "--mode", "Handsfree=full", "--mode", "Headfree=limiter", "-o", p1}), 0);
  ASSERT_EQ(paramgen({"--channels", "2", "--mode", "Handsfree=full", "--mode", "Headfree=limiter", "-o", p2}), 0);
  EXPECT_EQ(testing_support::read_file(p1).size(), 3792u);
  EXPECT_EQ(testing_support::read_file(p2).size(), 7504u);
  for (const std::string& p : {p1, p2}) {
    ISC_HANDLE* h = nullptr;
    ASSERT_EQ(init_ISC(&h, p.c_str(), nullptr), 0) << p;
    EXPECT_EQ(config_para_ISC(h, "Handsfree"), 0);
    EXPECT_EQ(config_para_ISC(h, "Headfree"), 0);
    close_ISC(h);
  }
}

// A bare name sets the field in both modes, while the prefix "Headfree." limits it to that mode,
// so Handsfree keeps a pilot amplitude of 0. An unknown preset or field name must end in a nonzero
// exit code.
TEST_F(SmartAmpParamgenTest, SettingsApplyToEveryModeOrToTheOneNamed) {
  const std::string p = dir_ / "p.bin";
  ASSERT_EQ(paramgen({"--channels", "2", "--mode", "Handsfree=transparent", "--mode", "Headfree=pilot", "--set",
                      "lookahead_blocks=5", "--set", "Headfree.pilot_amplitude=7", "--set", "eq_coefs[3]=-9", "-o", p}),
            0);
  smart_amp_test::ParamFile f;
  ASSERT_TRUE(smart_amp_test::ParamFile::parse(testing_support::read_file(p), &f));
  ASSERT_EQ(f.modes.size(), 2u);
  for (const auto& m : f.modes) {
    for (const auto& b : m.channels) {
      EXPECT_EQ(b.get("lookahead_blocks"), 5);
      EXPECT_EQ(b.get("eq_coefs", 3), -9);
      EXPECT_EQ(b.get("pilot_amplitude"), m.name == "Headfree" ? 7 : 0);
    }
  }
  std::string out;
  ASSERT_EQ(paramgen({"--dump", p}, &out), 0);
  EXPECT_NE(out.find("mode_count = 2"), std::string::npos);
  EXPECT_NE(out.find("mode \"Headfree\" channel 1:"), std::string::npos);
  EXPECT_NE(out.find("pilot_amplitude = 7"), std::string::npos);
  EXPECT_NE(paramgen({"--channels", "1", "--mode", "X=nothing", "-o", p}), 0);
  EXPECT_NE(paramgen({"--channels", "1", "--mode", "X=full", "--set", "no_such_field=1", "-o", p}), 0);
}

// The dump reads at most the largest file the library reads: three modes of
// two channels must still be taken whole.
TEST_F(SmartAmpParamgenTest, TheLargestFileIsDumped) {
  const std::string p = dir_ / "p.bin";
  ASSERT_EQ(paramgen({"--channels", "2", "--mode", "A=full", "--mode", "B=limiter", "--mode", "C=pilot", "-o", p}), 0);
  EXPECT_EQ(testing_support::read_file(p).size(), smart_amp_test::ParamFile::kLargestBytes);
  std::string out;
  ASSERT_EQ(paramgen({"--dump", p}, &out), 0);
  // Mode C is the last one given, so finding its channel 1 shows that the dump did not stop early.
  EXPECT_NE(out.find("mode \"C\" channel 1:"), std::string::npos) << out;
}

// Empty brackets are an index left out, not element 0.
TEST_F(SmartAmpParamgenTest, AnEmptyIndexIsRefused) {
  const std::string p = dir_ / "p.bin";
  EXPECT_EQ(paramgen({"--channels", "1", "--mode", "X=full", "--set", "eq_coefs[]=1", "-o", p}), 2);
  // The refusal comes before the output is written, so no file may exist.
  EXPECT_FALSE(testing_support::file_exists(p));
}

}  // namespace
