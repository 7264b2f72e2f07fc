// The meter as a process, in real time, against the fake composer: the
// dumpsys stand-in first on PATH, steered by $DEVICE_ROOT/sim/composer.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/testing/test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::wait_until;

const char kPipeline[] = "dumpsys SurfaceFlinger | grep -o -E 'flips=[0-9]*' | sed 's/flips=//g'";
const std::string kFailedRead = "Failed read dumpsys SurfaceFlinger | grep flips";

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
  }
  return found;
}

double value_after(const std::string& line, const std::string& prefix) {
  return strtod(line.c_str() + prefix.size(), nullptr);
}

// A device root with the composer's settings and the environment that puts
// the fake dumpsys first on PATH.
struct Composer {
  testing_support::TempDir root;

  explicit Composer(const std::string& settings) {
    if (!settings.empty()) testing_support::write_file(root / "/sim/composer", settings);
  }
  std::map<std::string, std::string> env(bool with_dumpsys = true) const {
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    if (with_dumpsys) path = std::string(FAKE_COMPOSER_BIN) + ":" + path;
    return {{"DEVICE_ROOT", root.path()}, {"PATH", path}};
  }
  std::string out() const { return read_file(root / "out"); }
  std::string err() const { return read_file(root / "err"); }
  // The pipeline as the meter starts it, once.
  std::string pipeline() const {
    std::string text;
    testing_support::run({"/bin/sh", "-c", kPipeline}, env(), &text);
    return text;
  }
};

TEST(FakeComposer, PlaysTheCounterItIsGiven) {
  Composer values("values 7 9\n");
  EXPECT_EQ("7\n", values.pipeline());
  EXPECT_EQ("9\n", values.pipeline());
  EXPECT_EQ("", values.pipeline());

  Composer none("none\n");
  EXPECT_EQ("", none.pipeline());

  // The default: 60 Hz from 5000 at the first call.
  Composer rate("");
  long first = strtol(rate.pipeline().c_str(), nullptr, 10);
  EXPECT_GE(first, 5000);
  EXPECT_LT(first, 5060);
  ASSERT_TRUE(wait_until([&] { return strtol(rate.pipeline().c_str(), nullptr, 10) > first; }));
}

// A dump its reader does not get ends with the tools' line and status 1,
// never by SIGPIPE: into a pipe whose reader left (`| head -c0`), and
// without a standard output (`>&-`).
TEST(FakeComposer, ADumpItsReaderDoesNotGetEndsWithTheToolsLine) {
  const std::string dumpsys = std::string(FAKE_COMPOSER_BIN) + "/dumpsys";
  const struct {
    const char* output;
    bool closed;
    const char* reason;
  } cases[] = {{"a pipe whose reader left", false, "the reader closed the pipe"}, {"closed", true, "it is closed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    Composer composer("rate 60\n");
    const std::string err = composer.root / "err";
    const int status =
        c.closed ? testing_support::run({"/bin/sh", "-c", "exec \"$@\" >&- 2>\"$0\"", err, dumpsys, "SurfaceFlinger"},
                                        composer.env())
                 : testing_support::run_into_left_pipe({dumpsys, "SurfaceFlinger"}, composer.env(), err);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(composer.err(), std::string("dumpsys: cannot write the standard output: ") + c.reason + "\n");
  }
}

TEST(FakeComposer, SlowComposerTakesItsDelay) {
  Composer slow("delay 400\nvalues 5\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ("5\n", slow.pipeline());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

TEST(FakeComposer, CounterSitsAmongOtherNumbers) {
  Composer c("values 1234\n");
  std::string dump;
  testing_support::run({std::string(FAKE_COMPOSER_BIN) + "/dumpsys", "SurfaceFlinger"}, c.env(), &dump);
  size_t at = dump.find("flips=1234, isSecure=0");
  ASSERT_NE(std::string::npos, at);
  EXPECT_NE(std::string::npos, dump.find_first_of("0123456789"));
  EXPECT_LT(dump.find_first_of("0123456789"), at);
  EXPECT_NE(std::string::npos, dump.find_first_of("0123456789", at + 12));
}

// A reading's time and its counter are taken in different processes, a few
// scheduling hops apart; on an overloaded host those hops can move one rate
// past the bounds, or slow the pipelines so that fewer than four samples fit
// in the six seconds. Such a run is tried again, at most twice, with three
// more seconds each time.
TEST(FpsOnComposer, PrintsEachRateAsItIsMeasured) {
  std::string trouble;
  for (int attempt = 1, seconds = 6; attempt <= 3; ++attempt, seconds += 3) {
    Composer c("rate 60\n");
    testing_support::Process fps;
    ASSERT_TRUE(fps.start({"/usr/bin/timeout", "-s", "INT", std::to_string(seconds), FPS_PATH, "-d", "1"}, c.env(),
                          c.root / "out", c.root / "err"));
    bool four = wait_until([&] { return lines_starting(c.out(), "fps:").size() >= 4 || !fps.running(); },
                           std::chrono::seconds(seconds + 5)) &&
                lines_starting(c.out(), "fps:").size() >= 4;
    // Read while the run goes on: each line is flushed as it is made.
    bool running = fps.running();
    fps.wait(std::chrono::seconds(seconds + 5));
    ASSERT_EQ(0u, c.out().rfind("accumulate_time is 60\n", 0)) << c.out();
    ASSERT_EQ("", c.err());

    trouble.clear();
    if (!four) trouble = "fewer than four rates in " + std::to_string(seconds) + " seconds\n";
    if (four && !running) ADD_FAILURE() << "the lines came only at the end";
    // A reading that the loaded machine delays by a tenth of a second moves
    // one rate up and the next down by a tenth: each rate is held loosely,
    // their mean, in which those errors cancel, tightly.
    double sum = 0;
    const std::vector<std::string> rates = lines_starting(c.out(), "fps:");
    for (const std::string& line : rates) {
      double rate = value_after(line, "fps:");
      sum += rate;
      if (rate < 50.0 || rate > 70.0) trouble += "out of bounds: " + line + "\n";
    }
    const double mean = rates.empty() ? 0.0 : sum / static_cast<double>(rates.size());
    if (!rates.empty() && (mean < 57.0 || mean > 63.0))
      trouble += "mean rate out of bounds: " + std::to_string(mean) + "\n";
    if (trouble.empty()) break;
    printf("attempt %d:\n%s", attempt, trouble.c_str());
  }
  EXPECT_EQ("", trouble);
}

// No counter to be read: no rate, and one message per failed reading.
TEST(FpsOnComposer, NoCounterGivesNoRate) {
  struct Case {
    const char* name;
    const char* settings;
    bool with_dumpsys;
  } cases[] = {{"dump without flips=", "none\n", true}, {"no dumpsys on PATH", "", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Composer c(k.settings);
    testing_support::Process fps;
    ASSERT_TRUE(fps.start({FPS_PATH, "-d", "1"}, c.env(k.with_dumpsys), c.root / "out", c.root / "err"));
    ASSERT_TRUE(wait_until([&] { return lines_starting(c.err(), kFailedRead).size() >= 3; })) << c.err();
    fps.stop(SIGINT);
    EXPECT_EQ("accumulate_time is 60\n", c.out());
    std::vector<std::string> ours = lines_starting(c.err(), "Failed");
    EXPECT_EQ(std::vector<std::string>(ours.size(), kFailedRead), ours);
    if (k.with_dumpsys) {
      // The composer counts its dumps; the last may have been cut short by the stop.
      long dumps = strtol(read_file(c.root / "/sim/composer.calls").c_str(), nullptr, 10);
      EXPECT_GE(dumps, static_cast<long>(ours.size()));
      EXPECT_LE(dumps, static_cast<long>(ours.size()) + 1);
    }
  }
}

// `fps -d 1 | head -1`: the reader goes after the first line, and the next
// line the meter writes ends the run with its message, in the tools' words,
// and status 1; so does its first line without a standard output.
TEST(FpsOnComposer, ALostLineEndsTheRunWithAMessage) {
  const struct {
    const char* output;
    const char* redirect;
    const char* printed;
    const char* reason;
  } cases[] = {{"a reader that left after a line", " | head -1", "accumulate_time is 60\n", "the reader closed the pipe"},
               {"closed", " >&-", "", "it is closed"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.output);
    Composer c("rate 60\n");
    std::string out;
    const std::string command =
        std::string(FPS_PATH) + " -d 1 2>" + (c.root / "err") + k.redirect + "; exit ${PIPESTATUS[0]}";
    EXPECT_EQ(1, testing_support::run({"/bin/bash", "-c", command}, c.env(), &out));
    EXPECT_EQ(k.printed, out);
    EXPECT_EQ(std::string("fps: cannot write the standard output: ") + k.reason + "\n", c.err());
  }
}

TEST(FpsOnComposer, OneMinuteRunAveragesTheComposersRate) {
  Composer c("rate 30\n");
  testing_support::Process fps;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(fps.start({FPS_PATH, "-t", "1", "-d", "1"}, c.env(), c.root / "out", c.root / "err"));
  // A minute of sleeps, and the samples' work, which a loaded machine
  // stretches.
  int status = fps.wait(60s + 2 * testing_support::kPatience);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(WIFEXITED(status)) << c.out();
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_GE(took, 53s);  // 60 sleeps of 0.89 s
  const std::vector<std::string> lines = lines_starting(c.out(), "fps:");
  ASSERT_EQ(60u, lines.size()) << c.out();
  std::vector<double> rates;
  double sum = 0;
  for (const std::string& line : lines) {
    rates.push_back(value_after(line, "fps:"));
    sum += rates.back();
  }
  std::vector<std::string> average = lines_starting(c.out(), "average fps : ");
  ASSERT_EQ(1u, average.size()) << c.out();
  // The average is of the rates printed (each rounded to 0.005).
  EXPECT_NEAR(sum / 60.0, value_after(average[0], "average fps : "), 0.011) << c.out();
  // The composer's rate is judged on the middle rate: a reading that an
  // overloaded host holds back for most of a sample gives its two rates
  // errors that cancel only when small (0.6 s gives 18 and 92 fps), and
  // moves the mean by almost a frame per second.
  std::nth_element(rates.begin(), rates.begin() + 30, rates.end());
  EXPECT_GE(rates[30], 28.5) << c.out();
  EXPECT_LE(rates[30], 31.5) << c.out();
  EXPECT_EQ("", c.err());
}

}  // namespace
