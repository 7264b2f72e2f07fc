// The meter's samples, rates and average, on a scripted flip counter and a
// fake clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/tests/support/fps_fake_phone.h"

namespace {

using fps_test::counter;
using fps_test::FakePhone;
using fps_test::kNoNumber;
using fps_test::kNoStart;
using fps_test::lines_starting;
using fps_test::output;

const std::string kFailedExecute = "Failed execute dumpsys SurfaceFlinger | grep flips";
const std::string kFailedRead = "Failed read dumpsys SurfaceFlinger | grep flips";

// A run of 60 samples over a script; once the script is used up every
// reading fails for want of a number, which adds no rate. Each pipeline run
// takes 10 ms, so two readings of one sample are 0.9 s apart.
struct RateCase {
  const char* name;
  std::vector<fps_test::Dump> script;
  std::vector<std::string> rates;  // the "fps:" lines
  const char* average;
  size_t failed_execute;
  size_t failed_read;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class FpsRates : public testing::TestWithParam<RateCase> {};

TEST_P(FpsRates, GivesTheRatesAndTheirAverage) {
  const RateCase& c = GetParam();
  FakePhone phone(c.script);
  ASSERT_EQ(0, phone.run({"fps", "-t", "1", "-d", "1"}));
  EXPECT_EQ(c.rates, lines_starting(phone.out(), "fps:"));
  EXPECT_EQ(std::vector<std::string>{std::string("average fps : ") + c.average},
            lines_starting(phone.out(), "average"));
  EXPECT_EQ(c.failed_execute, lines_starting(phone.err(), kFailedExecute).size());
  EXPECT_EQ(c.failed_read, lines_starting(phone.err(), kFailedRead).size());
}

// After the script, a sample that still has a good previous reading fails
// once; every later one twice (a fresh first reading and the current one).
INSTANTIATE_TEST_SUITE_P(
    Script, FpsRates,
    testing::Values(
        // Blank lines before the counter are skipped; only the first number counts.
        RateCase{"counter_growth_over_time_between_readings", {output("\n1000\n17\n"), counter(1054)},
                 {"fps: 60.00"}, "60.00", 0, 1 + 58 * 2},
        RateCase{"average_of_the_samples", {counter(1000), counter(1054), counter(1081)},
                 {"fps: 60.00", "fps: 30.00"}, "45.00", 0, 1 + 57 * 2},
        RateCase{"failed_start_then_fresh_first_reading", {counter(1000), kNoStart, counter(1054), counter(1108)},
                 {"fps: 60.00"}, "60.00", 1, 1 + 57 * 2},
        RateCase{"no_number_then_fresh_first_reading", {counter(1000), kNoNumber, counter(1054), counter(1108)},
                 {"fps: 60.00"}, "60.00", 0, 1 + 1 + 57 * 2},
        RateCase{"counter_going_down_gives_no_rate",
                 {counter(1000), counter(1054), counter(500), counter(554)},
                 {"fps: 60.00", "fps: 60.00"}, "60.00", 0, 1 + 56 * 2},
        RateCase{"no_rate_at_all", {}, {}, "0.00", 0, 60 * 2},
        RateCase{"past_two_to_the_31", {counter(2147483620), counter(2147483674)},
                 {"fps: 60.00"}, "60.00", 0, 1 + 58 * 2},
        RateCase{"past_two_to_the_32", {counter(4294967280), counter(4294967334)},
                 {"fps: 60.00"}, "60.00", 0, 1 + 58 * 2},
        // A sign or a number beyond 64 bits is no counter reading.
        RateCase{"garbage_is_no_reading", {output("-1054\n"), output("99999999999999999999\n"), output("x12\n")},
                 {}, "0.00", 0, 60 * 2}),
    [](const testing::TestParamInfo<RateCase>& info) { return info.param.name; });

TEST(FpsSamples, FirstSampleTakesTwoReadingsLaterOnesOneEachAfterItsSleep) {
  FakePhone phone;
  phone.after_script = FakePhone::steady_counter();
  ASSERT_EQ(0, phone.run({"fps", "-t", "1", "-d", "1"}));

  EXPECT_EQ(61u, phone.commands().size());
  for (const std::string& command : phone.commands()) {
    EXPECT_EQ("dumpsys SurfaceFlinger | grep -o -E 'flips=[0-9]*' | sed 's/flips=//g'", command);
  }
  EXPECT_EQ(std::vector<uint32_t>(60, 890000), phone.sleeps());
  EXPECT_EQ(std::vector<std::string>(60, "fps: 60.00"), lines_starting(phone.out(), "fps:"));
  EXPECT_EQ("", phone.err());
}

TEST(FpsSamples, RateSpansTheReadingsNotTheSampleSoASlowPipelineDoesNotBiasIt) {
  // Readings 0.2 s pipelines apart: each sample's two readings are 1.09 s
  // apart, whatever the first sample's extra pipeline run took.
  FakePhone phone({counter(1000), counter(1109), counter(1218)}, 200000);
  ASSERT_EQ(0, phone.run({"fps", "-t", "1", "-d", "1"}));
  EXPECT_EQ((std::vector<std::string>{"fps: 100.00", "fps: 100.00"}), lines_starting(phone.out(), "fps:"));
}

}  // namespace
