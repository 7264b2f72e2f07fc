// The accuracy harness: its small run against the committed one, the view of
// an outside program that loads the library by name, its refusals, its
// repeatability and the frames a rerun leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "platform/run_files.h"
#include "platform/testing/test_support.h"

namespace {

using testing_support::run;

// A run takes half a minute under the sanitizers on a quiet machine, and
// several minutes beside fifteen others on two busy cores.
constexpr std::chrono::minutes kLong(20);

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
                   {}, &out));
  EXPECT_EQ("", out);
}

// The command line of the smallest run (64 x 64 frames, no float reference)
// saving its frames into frames, with more options.
std::vector<std::string> small_run(const std::string& frames, std::vector<std::string> more) {
  std::vector<std::string> argv = {FV_ACCURACY, "--no-float", "--width", "64", "--height", "64", "--save-frames", frames};
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

// Every file of a folder by name, with its bytes; the set's record with the
// names it gives, without what identifies each file (which differs from one
// run to the next).
std::map<std::string, std::string> contents(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : testing_support::list_dir(dir)) files[name] = testing_support::read_file(dir + "/" + name);
  auto record = files.find(".written-by-fv_accuracy");
  if (record != files.end()) {
    std::vector<std::string> names;
    bool found = false;
    platform::RunFiles::recorded_names(dir, "fv_accuracy", &names, &found);
    record->second = "";
    for (const std::string& n : names) record->second += n + "\n";
  }
  return files;
}

// A rerun with fewer identities and renders, no siblings and another seed,
// into the frames of a longer run and files of the user's own: the folder
// then holds what a run into an empty one holds, beside the user's files, and
// an outside caller reading every frame there sees the rerun's frames alone.
TEST(AccuracyHarness, ASaveFramesRerunLeavesItsOwnSetAlone) {
  testing_support::TempDir scratch;
  const std::string rerun = scratch / "rerun", fresh = scratch / "fresh";
  ASSERT_TRUE(testing_support::make_dirs(rerun) && testing_support::make_dirs(fresh));
  std::string longer_report, rerun_report, fresh_report;
  ASSERT_EQ(0, run(small_run(rerun, {"--identities", "3", "--renders", "3", "--seed", "2"}), {}, &longer_report, kLong));
  ASSERT_EQ(testing_support::list_dir(rerun).size(), 37u);  // 36 and their record
  const std::map<std::string, std::string> mine = {
      {"notes.txt", "mine"}, {"1000000_0.nv21.bak", "mine"}, {"1000000_2.txt~", "mine"}, {"sibling_01000000_2.txt", "mine"}};
  for (const auto& [name, bytes] : mine) ASSERT_TRUE(testing_support::write_file(rerun + "/" + name, bytes));

  const std::vector<std::string> fewer = {"--identities", "2", "--renders", "2", "--no-siblings", "--threads", "2"};
  ASSERT_EQ(0, run(small_run(rerun, fewer), {}, &rerun_report, kLong));
  ASSERT_EQ(0, run(small_run(fresh, fewer), {}, &fresh_report, kLong));
  EXPECT_EQ(rerun_report, fresh_report);
  std::map<std::string, std::string> expected = contents(fresh);
  EXPECT_EQ(expected.size(), 9u);
  expected.insert(mine.begin(), mine.end());
  EXPECT_EQ(contents(rerun), expected);

  // A frame of the naming that no record names (copied by hand, or left by
  // a release before records were kept) is none of the last run's.
  for (const char* ext : {".nv21", ".txt"}) {
    ASSERT_TRUE(testing_support::write_file(rerun + "/1000009_0" + ext,
                                            testing_support::read_file(rerun + "/1000001_1" + ext)));
  }
  std::string outside;
  ASSERT_EQ(0, run({FV_OUTSIDE_CALLER, rerun}, {{"LD_LIBRARY_PATH", FV_LIBRARY_DIR}}, &outside, kLong)) << outside;
  EXPECT_NE(std::string::npos, outside.find("frames 4\n")) << outside;
  char means[128];
  std::snprintf(means, sizeof means, "genuine mean %.4f\nimpostor mean %.4f\n", figure(rerun_report, kGenuineMean),
                figure(rerun_report, kImpostorMean));
  EXPECT_NE(std::string::npos, outside.find(means)) << outside << "\nexpected:\n" << means;
}

// A rerun that cannot write its frames (a disk that fills: a 64 x 64 frame
// takes 6144 bytes) or is interrupted while it renders (its temporaries are
// all made before the first render) leaves the earlier frames whole, and no
// temporary.
TEST(AccuracyHarness, AFailedOrInterruptedRerunLeavesTheEarlierFramesWhole) {
  testing_support::TempDir scratch, logs;
  const std::string frames = scratch / "frames";
  ASSERT_TRUE(testing_support::make_dirs(frames));
  std::string earlier_report, out;
  ASSERT_EQ(0, run(small_run(frames, {"--identities", "2", "--renders", "2", "--seed", "2"}), {}, &earlier_report, kLong));
  const std::map<std::string, std::string> earlier = contents(frames);

  EXPECT_EQ(1, run(testing_support::with_file_size_limit(small_run(frames, {"--identities", "2", "--renders", "3"}),
                                                         4000),
                   {}, &out, kLong));
  EXPECT_EQ("", out);
  EXPECT_EQ(contents(frames), earlier);

  // Far more renders than are drawn before the interrupt, each run through
  // the float reference too.
  testing_support::Process longer;
  ASSERT_TRUE(longer.start({FV_ACCURACY, "--width", "64", "--height", "64", "--identities", "20", "--renders", "10",
                            "--no-siblings", "--save-frames", frames},
                           {}, logs / "out", logs / "err"));
  const size_t all = earlier.size() + 2 * 200 + 1;  // the frames', the points' and the record's temporaries
  ASSERT_TRUE(testing_support::wait_until([&] { return testing_support::list_dir(frames).size() == all; }))
      << testing_support::read_file(logs / "err");
  ASSERT_EQ(0, ::kill(longer.pid(), SIGINT));
  const int status = longer.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_EQ(contents(frames), earlier);
}

}  // namespace
