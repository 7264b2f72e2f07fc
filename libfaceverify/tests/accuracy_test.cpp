// The accuracy harness: its small run against the committed one, the view of
// an outside program that loads the library by name, its refusals and its
// repeatability.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <regex>
#include <string>

#include "platform/testing/test_support.h"

namespace {

using testing_support::run;

constexpr std::chrono::minutes kLong(8);

double figure(const std::string& report, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(report, m, std::regex(pattern))) {
    ADD_FAILURE() << "no match for " << pattern << " in\n" << report;
    return std::nan("");
  }
  return std::stod(m[1].str());
}

const char* const kDPrime = R"(\n  d'\s+(-?[0-9.]+)\n)";
const char* const kEer = R"(\n  equal error rate\s+([0-9.]+)%)";
const char* const kCosineMin = R"(cosine over [0-9]+ crops\s+min (-?[0-9.]+))";
const char* const kGenuineMean = R"(\n  genuine\s+[0-9]+\s+(-?[0-9.]+))";
const char* const kImpostorMean = R"(\n  impostor\s+[0-9]+\s+(-?[0-9.]+))";

// Each operating point, for ordinary and for sibling impostors: no more
// impostors accepted than its false accept rate allows, and the printed
// false reject rate is the share of genuine pairs refused there.
void expect_operating_points_keep_their_rates(const std::string& report) {
  const std::regex row(
      R"(\n  (sibling )?FRR at FAR ([0-9.]+)%\s+([0-9.]+)%\s+\(threshold -?[0-9.]+: ([0-9]+) of ([0-9]+) genuine refused, )"
      R"(([0-9]+) of ([0-9]+) impostors accepted\))");
  int rows[2] = {0, 0};
  for (std::sregex_iterator m(report.begin(), report.end(), row), end; m != end; ++m) {
    SCOPED_TRACE(m->str());
    const double far = std::stod((*m)[2]) / 100, frr = std::stod((*m)[3]);
    const double refused = std::stod((*m)[4]), genuine = std::stod((*m)[5]);
    const double accepted = std::stod((*m)[6]), impostors = std::stod((*m)[7]);
    EXPECT_LE(accepted, far * impostors);
    EXPECT_NEAR(100 * refused / genuine, frr, 0.005);
    ++rows[(*m)[1].matched ? 1 : 0];
  }
  EXPECT_EQ(3, rows[0]);
  EXPECT_EQ(3, rows[1]);
}

TEST(AccuracyHarness, SmallRunHoldsTheCommittedBaselineAndAnOutsideCallerAgrees) {
  testing_support::TempDir scratch;
  const std::string frames = scratch / "frames";
  ASSERT_TRUE(testing_support::make_dirs(frames));
  std::string report;
  ASSERT_EQ(0, run({FV_ACCURACY, "--identities", "8", "--renders", "3", "--save-frames", frames}, {}, &report,
                   kLong));
  std::printf("%s", report.c_str());
  const std::string base = testing_support::read_file(FV_BASELINE_SMALL);
  ASSERT_FALSE(base.empty());
  EXPECT_EQ(base.substr(0, base.find('\n')), report.substr(0, report.find('\n')));
  EXPECT_GE(figure(report, kDPrime), figure(base, kDPrime) - 0.3);
  EXPECT_LE(figure(report, kEer), figure(base, kEer) + 3.0);
  EXPECT_GE(figure(report, kCosineMin), 0.99);
  EXPECT_NE(std::string::npos, report.find("NaN similarities                         0\n"));
  expect_operating_points_keep_their_rates(report);

  std::string outside;
  ASSERT_EQ(0, run({FV_OUTSIDE_CALLER, frames}, {{"LD_LIBRARY_PATH", FV_LIBRARY_DIR}}, &outside, kLong))
      << outside;
  EXPECT_NE(std::string::npos, outside.find("frames 24\n")) << outside;
  char expected[128];
  std::snprintf(expected, sizeof expected, "genuine mean %.4f\nimpostor mean %.4f\n", figure(report, kGenuineMean),
                figure(report, kImpostorMean));
  EXPECT_NE(std::string::npos, outside.find(expected)) << outside << "\nexpected:\n" << expected;

  // The same command again (without saving frames, which changes nothing):
  // the same bytes.
  std::string again;
  ASSERT_EQ(0, run({FV_ACCURACY, "--identities", "8", "--renders", "3"}, {}, &again, kLong));
  EXPECT_EQ(report, again);
}

TEST(AccuracyHarness, RefusesWithNothingOnStandardOutput) {
  const std::vector<std::vector<std::string>> refused = {
      {FV_ACCURACY, "--first", "1000"},        {FV_ACCURACY, "--first", "999999"},
      {FV_ACCURACY, "--identities", "1"},      {FV_ACCURACY, "--renders", "1"},
      {FV_ACCURACY, "--width", "641"},         {FV_ACCURACY, "--bogus"},
      {FV_ACCURACY, "--identities"},           {FV_ACCURACY, "--seed", "-3"},
  };
  for (const auto& argv : refused) {
    SCOPED_TRACE(argv.back());
    std::string out;
    EXPECT_EQ(2, run(argv, {}, &out));
    EXPECT_EQ("", out);
  }
}

// The folder is looked for, never made: a path under a file is no folder.
TEST(AccuracyHarness, AFrameFolderThatIsNotThereIsRefusedBeforeAnyRender) {
  testing_support::TempDir scratch;
  ASSERT_TRUE(testing_support::write_file(scratch / "file", "in the way"));
  // So many faces that rendering them first would outlast the wait.
  std::string out;
  EXPECT_EQ(1, run({FV_ACCURACY, "--identities", "1000", "--renders", "10", "--save-frames", scratch / "file/frames"},
                   {}, &out, std::chrono::seconds(30)));
  EXPECT_EQ("", out);
}

}  // namespace
