// The meter's command line: refused vectors, in the core and in the program
// alike, and what the accepted ones run.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/testing/test_support.h"
#include "tools/tests/support/fps_fake_phone.h"

namespace {

using fps_test::FakePhone;
using fps_test::lines_starting;
using testing_support::read_file;

// Checks how the meter treats its command line, both by calling its core on a fake phone and by
// starting the real program. Refused vectors go through both routes and must give the same message
// and no output. Accepted vectors run only on the fake phone, where recorded sleeps and printed
// lines show the chosen length and whether rates are displayed. The tables hold arguments without
// the program's name, which each test puts in front.
const std::string kZero = "interval should not be zero\n";
const std::string kNotDigits = "please input the correct argv time(no negative)\n";
const std::string kOddCount = "you must input odd number argvsexpl: ./fps\n";
const std::string kUnknown = "you must input correct argvs\nexpl: ./fps\n";

struct RefusedCase {
  std::vector<std::string> args;  // after the program's name
  std::string err;
};

// Builds a test name, which GoogleTest allows only letters, digits and underscores: {"-t", "5x"}
// becomes fps_Xt_5x. Other characters all turn into X, so vectors differing only in those would
// collide, and names within a suite must be unique.
std::string name_of(const std::vector<std::string>& args) {
  std::string name = "fps";
  for (const std::string& a : args) {
    name += '_';
    // The cast matters because isalnum is undefined for negative char values.
    for (char c : a) name += isalnum(static_cast<unsigned char>(c)) ? c : 'X';
  }
  return name;
}

// The count includes the program's name: {"-t"} makes two and the five-argument vector six, both
// even and refused. For the limit, 35791395 x 60 = 2147483700, above 2147483647. A leading zero,
// as in "05", gets the zero message.
const RefusedCase kRefused[] = {
    {{"-t", "0"}, kZero},
    {{"-t", "05"}, kZero},
    {{"-t", "-5"}, kNotDigits},
    {{"-t", "5x"}, kNotDigits},
    // Above the largest value whose minutes x 60 fits 32 bits, and far beyond.
    {{"-t", "35791395"}, kNotDigits},
    {{"-t", "99999999999999999999"}, kNotDigits},
    {{"-t"}, kOddCount},
    {{"-t", "1", "-t", "2", "extra"}, kOddCount},
    {{"-x", "1"}, kUnknown},
    // The first pair is good; the second still ends the program.
    {{"-t", "2", "-x", "1"}, kUnknown},
    {{"-d", "1", "-t", "0"}, kZero},
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << name_of(c.args); }

class FpsRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(FpsRefused, CoreGivesTheMessageAndNoRun) {
  FakePhone phone;
  std::vector<std::string> args{"fps"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  EXPECT_EQ(-2, phone.run(args));
  EXPECT_EQ(GetParam().err, phone.err());
  EXPECT_EQ("", phone.out());
  // A refusal must come before the phone is touched, so not even one command may have been issued.
  EXPECT_TRUE(phone.commands().empty());
}

TEST_P(FpsRefused, ProgramGivesTheMessageAndStatus254) {
  testing_support::TempDir dir;
  std::vector<std::string> argv{FPS_PATH};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  testing_support::Process fps;
  ASSERT_TRUE(fps.start(argv, {}, dir / "out", dir / "err"));
  int status = fps.wait();
  ASSERT_TRUE(WIFEXITED(status));
  // An exit status keeps only the low eight bits, so the core's -2 arrives as 254.
  EXPECT_EQ(254, WEXITSTATUS(status));
  EXPECT_EQ(GetParam().err, read_file(dir / "err"));
  EXPECT_EQ("", read_file(dir / "out"));
}

INSTANTIATE_TEST_SUITE_P(Arguments, FpsRefused, testing::ValuesIn(kRefused),
                         [](const testing::TestParamInfo<RefusedCase>& info) { return name_of(info.param.args); });

// Here even the program's name is absent; a vector holding just the name is accepted and runs for
// 60 minutes.
TEST(FpsArguments, EmptyVectorIsRefused) {
  FakePhone phone;
  EXPECT_EQ(-2, phone.run({}));
  EXPECT_EQ("you must input at least one argvexpl: ./fps\n", phone.err());
  EXPECT_EQ("", phone.out());
}

// Accepted vectors on a counter that gives 60 fps: the announced length, the
// samples taken (one sleep each) and whether each prints its rate.
struct RunCase {
  std::vector<std::string> args;
  int minutes;
  // One sample per second of the announced length: 5 minutes give 300.
  size_t samples;
  bool shows_rates;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << name_of(c.args); }

class FpsRuns : public testing::TestWithParam<RunCase> {};

TEST_P(FpsRuns, RunTheirSamples) {
  const RunCase& c = GetParam();
  FakePhone phone;
  // The counter script has to be in place before run, which takes its samples from it.
  phone.after_script = FakePhone::steady_counter();
  std::vector<std::string> args{"fps"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  ASSERT_EQ(0, phone.run(args));

  std::vector<std::string> lines = fps_test::lines_of(phone.out());
  // Guards front() and back() below, which are undefined on an empty vector.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("accumulate_time is " + std::to_string(c.minutes), lines.front());
  EXPECT_EQ("average fps : 60.00", lines.back());
  EXPECT_EQ(c.samples, phone.sleeps().size());
  // The closing average line begins with "average", so it does not count as a rate.
  EXPECT_EQ(c.shows_rates ? c.samples : 0, lines_starting(phone.out(), "fps:").size());
  EXPECT_EQ("", phone.err());
}

// Without arguments rates are shown, but -t alone turns them off, even with an empty value that
// leaves the length at 60. For -d, "yes" works like "1" and "0" hides the rates.
INSTANTIATE_TEST_SUITE_P(Arguments, FpsRuns,
                         testing::Values(RunCase{{}, 60, 3600, true},
                                         RunCase{{"-t", "5"}, 5, 300, false},
                                         RunCase{{"-t", "5", "-d", "1"}, 5, 300, true},
                                         RunCase{{"-d", "yes"}, 60, 3600, true},
                                         RunCase{{"-d", "1"}, 60, 3600, true},
                                         RunCase{{"-d", "0"}, 60, 3600, false},
                                         RunCase{{"-t", ""}, 60, 3600, false},
                                         RunCase{{"-d", "1", "-d", "0"}, 60, 3600, false},
                                         // The later pair wins; what follows the second is ignored.
                                         RunCase{{"-t", "1", "-t", "2", "x", "y"}, 2, 120, false}),
                         [](const testing::TestParamInfo<RunCase>& info) { return name_of(info.param.args); });

TEST(FpsArguments, LargestMinutesAreAccepted) {
  FakePhone phone;
  phone.after_script = FakePhone::steady_counter();
  // 35791394 x 60 = 2147483640 samples still fit a signed 32-bit integer but could never be played
  // out, so the fake phone ends the run after three by throwing StopRun. That is why no average
  // line is expected.
  phone.max_samples = 3;
  EXPECT_THROW(phone.run({"fps", "-t", "35791394", "-d", "1"}), fps_test::StopRun);
  EXPECT_EQ("accumulate_time is 35791394\nfps: 60.00\nfps: 60.00\nfps: 60.00\n", phone.out());
}

}  // namespace
