// fp_accuracy run as a program: a small run of every model tells genuine
// touches from impostors, the report is the same bytes every time, and bad
// requests print nothing on the standard output.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/test_support.h"

namespace {

// Under sanitizers a small run takes tens of seconds, more on a busy machine.
constexpr std::chrono::milliseconds kRunLimit{std::chrono::minutes(12)};

int run_accuracy(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv = {FP_ACCURACY_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing_support::run(argv, {}, out, kRunLimit);
}

struct Row {
  int attempts = -1;
  int accepted = -1;
  double rate() const { return attempts > 0 ? static_cast<double>(accepted) / attempts : -1.0; }
};

// The counts of the report line whose label is `label`.
Row row(const std::string& report, const std::string& label) {
  std::istringstream lines(report);
  std::string line;
  Row r;
  while (std::getline(lines, line)) {
    if (line.compare(0, 2 + label.size(), "  " + label) != 0) continue;
    const std::string rest = line.substr(2 + label.size());
    if (rest.empty() || rest[0] != ' ') continue;
    if (std::sscanf(rest.c_str(), "%d %d", &r.attempts, &r.accepted) == 2) return r;
  }
  return Row{};
}

class SmallRun : public testing::TestWithParam<const char*> {};

TEST_P(SmallRun, GenuineTouchesAreAcceptedMoreOftenThanImpostors) {
  const std::string model = GetParam();
  std::string report;
  ASSERT_EQ(0, run_accuracy({"--model", model, "--fingers", "8"}, &report));

  // 8 fingers, 4 probes each: 32 genuine attempts, 32 against each of the 7 other templates.
  const Row genuine = row(report, "genuine");
  const Row impostor = row(report, "impostor");
  EXPECT_EQ(32, genuine.attempts) << report;
  EXPECT_EQ(224, impostor.attempts) << report;
  EXPECT_GT(genuine.rate(), impostor.rate()) << report;

  for (const char* r : {"R = 0 degrees", "R = 5 degrees", "R = 10 degrees", "R = 20 degrees", "R = 30 degrees"})
    EXPECT_EQ(32, row(report, r).attempts) << r << "\n" << report;
  EXPECT_EQ(32, row(report, "near-identical, template").attempts) << report;
  EXPECT_EQ(32, row(report, "near-identical, its record").attempts) << report;

  // The same image again: the Wisp chain keeps pairs at distance 0 and takes
  // it; the other instances drop them and never do.
  const Row same = row(report, "same image, its record");
  ASSERT_GT(same.attempts, 8) << report;
  if (model == "wisp") {
    EXPECT_EQ(same.attempts, same.accepted) << report;
    // Its chain refuses turned records with few pairs: turning the probe costs acceptance.
    EXPECT_GT(row(report, "R = 0 degrees").accepted, row(report, "R = 30 degrees").accepted) << report;
  } else {
    EXPECT_EQ(0, same.accepted) << report;
  }
}

// Brine touches as the driver sees them, through the sensor and the chip
// library's processing.
TEST(SmallPipelineRun, GenuineTouchesAreAcceptedMoreOftenThanImpostors) {
  std::string report;
  ASSERT_EQ(0, run_accuracy({"--model", "brine", "--fingers", "8", "--pipeline"}, &report));
  EXPECT_NE(std::string::npos, report.find("processed by the Brine chip library")) << report;
  const Row genuine = row(report, "genuine");
  const Row impostor = row(report, "impostor");
  EXPECT_EQ(32, genuine.attempts) << report;
  EXPECT_EQ(224, impostor.attempts) << report;
  EXPECT_GT(genuine.rate(), impostor.rate()) << report;
}

INSTANTIATE_TEST_SUITE_P(Models, SmallRun, testing::Values("wisp", "brine", "quill", "sorrel"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST(AccuracyProgram, SameCommandPrintsTheSameBytes) {
  const std::vector<std::string> args = {"--model", "sorrel", "--fingers", "4", "--impressions", "10",
                                         "--seed", "7", "--rotation", "30", "--merge", "6"};
  std::string first, second;
  ASSERT_EQ(0, run_accuracy(args, &first));
  ASSERT_EQ(0, run_accuracy(args, &second));
  EXPECT_EQ(first, second);
  EXPECT_NE(std::string::npos, first.find("fp_accuracy sorrel: 4 fingers (numbers 700000 to 700003)")) << first;
  EXPECT_NE(std::string::npos, first.find("feature_merge threshold 6;")) << first;
  EXPECT_NE(std::string::npos, first.find("turned by up to 30 degrees")) << first;
}

TEST(AccuracyProgram, RefusalsPrintNoReport) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"--model", "brine", "--pipeline", "--enroll", "12"}, 2},
      {{"--model", "quill", "--pipeline"}, 2},
      {{"--model", "ember"}, 2},
      {{"--model", "brine", "--enroll", "12"}, 2},
      {{"--fingers", "8"}, 2},
  };
  for (const Case& c : cases) {
    std::string out;
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    EXPECT_EQ(c.status, run_accuracy(c.args, &out)) << joined;
    EXPECT_EQ("", out) << joined;
  }
}

}  // namespace
