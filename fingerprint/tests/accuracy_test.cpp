// fp_accuracy's parts: score statistics, options, and the images it feeds
// the feature algorithm.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fingerprint/bench/accuracy.h"
#include "fingerprint/synthetic/synthetic_finger.h"
#include "platform/command_line.h"
#include "platform/testing/stderr_capture.h"

namespace {

using namespace fp_accuracy;

// Checks the accuracy bench in three parts: score statistics against hand-worked tables, option
// parsing for the values it stores and the arguments it refuses, and touch sources for the size
// and bytes of their images. The source tests draw a finger and a touch with fpsynth, pass both to
// a source and compare the result with the rendered impression. Median, d-prime and equal error
// rate use NaN for an undefined result, so this helper lets NaN match only NaN and otherwise
// allows a difference below 1e-9.
bool same_value(double want, double got) {
  if (std::isnan(want)) return std::isnan(got);
  // A NaN result for an ordinary wanted value makes this comparison false, so it still fails the
  // test.
  return std::fabs(want - got) < 1e-9;
}

// ---------------------------------------------------------------- statistics

TEST(AccuracyStats, Median) {
  struct Case {
    std::vector<int> scores;
    double want;
  };
  // An even count takes the mean of the two middle scores after sorting: 4, 1, 3, 2 becomes 1, 2,
  // 3, 4 and gives (2 + 3) / 2 = 2.5. No scores give NaN.
  const Case cases[] = {
      {{}, std::nan("")}, {{5}, 5.0}, {{3, 1, 2}, 2.0}, {{4, 1, 3, 2}, 2.5}, {{0, 0, 9, 9}, 4.5},
  };
  for (const Case& c : cases) EXPECT_TRUE(same_value(c.want, stats::median(c.scores))) << c.scores.size();
}

// The rank is p / 100 * n rounded up and counted from 1 in sorted order, so the result is a score
// from the set and never an interpolated one.
TEST(AccuracyStats, NearestRankPercentile) {
  std::vector<int> hundred, two_hundred, hundred_one;
  for (int i = 1; i <= 100; ++i) hundred.push_back(101 - i);  // unsorted on purpose
  for (int i = 1; i <= 200; ++i) two_hundred.push_back(i);
  for (int i = 1; i <= 101; ++i) hundred_one.push_back(i);
  struct Case {
    const char* what;
    std::vector<int> scores;
    double p;
    int want;
  };
  // For 101 scores at 99 the rank is 99.99, rounded up to 100. For four scores at 50 it is exactly
  // 2, which picks the score 2 where a median would give 2.5. An empty set gives -1.
  const Case cases[] = {
      {"empty", {}, 99, -1},
      {"one score", {7}, 99, 7},
      {"1..100", hundred, 99, 99},
      {"1..200", two_hundred, 99, 198},
      {"1..101 rounds the rank up", hundred_one, 99, 100},
      {"median rank of four", {4, 3, 2, 1}, 50, 2},
      {"100th is the largest", {1, 9, 4}, 100, 9},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, stats::percentile(c.scores, c.p)) << c.what;
}

// The distance between the two means is divided by the root of the mean of the two variances, each
// variance taken over n and not n - 1.
TEST(AccuracyStats, DPrime) {
  struct Case {
    const char* what;
    std::vector<int> genuine, impostor;
    double want;
  };
  // Means 11 and 1 with variance 1 on both sides give 10 / sqrt((1 + 1) / 2) = 10. With one
  // constant set the variances 0 and 1 average to 0.5. Two constant sets leave a divisor of zero,
  // hence NaN although the means differ.
  const Case cases[] = {
      {"unit spreads", {10, 12}, {0, 2}, 10.0},
      {"order of the sets does not matter", {0, 2}, {10, 12}, 10.0},
      {"one constant set", {4}, {0, 2}, 3.0 / std::sqrt(0.5)},
      {"both constant", {5, 5}, {3, 3}, std::nan("")},
      {"empty", {}, {1, 2}, std::nan("")},
  };
  for (const Case& c : cases) EXPECT_TRUE(same_value(c.want, stats::d_prime(c.genuine, c.impostor))) << c.what;
}

// A score at or above the threshold is accepted: FAR is the share of impostor scores accepted, FRR
// the share of genuine scores below. The wanted rate lies where the two curves cross when
// neighbouring thresholds are joined by straight lines.
TEST(AccuracyStats, EqualErrorRate) {
  struct Case {
    const char* what;
    std::vector<int> genuine, impostor;
    double want;
  };
  // For the sets touching at 3, threshold 3 gives FAR 0.5 and FRR 0, threshold 4 gives FAR 0 and
  // FRR 0.5, so they cross halfway at 0.25. The inverted sets have both rates at 1 from threshold
  // 1 on.
  const Case cases[] = {
      {"apart", {10, 11}, {0, 1}, 0.0},
      {"touching at one score", {3, 4}, {0, 3}, 0.25},
      {"the same scores", {3, 3}, {3, 3}, 0.5},
      {"inverted", {0, 0}, {5, 5}, 1.0},
      // Threshold 1: FAR 0.75, FRR 0.25; threshold 2: FAR 0, FRR 0.25.
      {"crossing between thresholds", {0, 2, 2, 2}, {0, 1, 1, 1}, 0.25},
      // Threshold 5: FAR 0.25, FRR 0; threshold 6: FAR 0.25, FRR 1.
      {"flat false accepts", {5, 5, 5, 5}, {0, 0, 0, 6}, 0.25},
      {"empty", {}, {0}, std::nan("")},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(same_value(c.want, stats::equal_error_rate(c.genuine, c.impostor)))
        << c.what << ": " << stats::equal_error_rate(c.genuine, c.impostor);
  }
}

// ---------------------------------------------------------------- options

TEST(AccuracyOptions, DefaultsAndEveryOption) {
  Options o;
  ASSERT_EQ(parse_options({"--model", "sorrel"}, &o), 0);
  EXPECT_EQ("sorrel", o.model);
  EXPECT_EQ(40, o.fingers);
  EXPECT_EQ(12, o.impressions);
  EXPECT_EQ(8, o.enroll);
  EXPECT_EQ(10, o.merge);
  EXPECT_EQ(1u, o.seed);
  EXPECT_EQ(15.0, o.rotation);
  EXPECT_FALSE(o.pipeline);

  // Parsing into the same object again shows that each value given here replaces the one already
  // there. Ten impressions with six enrolled leave four as probes, and a merge of 0 is accepted.
  ASSERT_EQ(parse_options({"--fingers", "8", "--impressions", "10", "--enroll", "6", "--merge", "0", "--seed", "3",
                           "--rotation", "7.5", "--pipeline", "--model", "wisp"},
                          &o),
            0);
  EXPECT_EQ("wisp", o.model);
  EXPECT_EQ(8, o.fingers);
  EXPECT_EQ(10, o.impressions);
  EXPECT_EQ(6, o.enroll);
  EXPECT_EQ(0, o.merge);
  EXPECT_EQ(3u, o.seed);
  EXPECT_EQ(7.5, o.rotation);
  EXPECT_TRUE(o.pipeline);
}

TEST(AccuracyOptions, RefusesWithTheReason) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;  // part of the one line on standard error
  };
  // At least one impression must be left as a probe: --enroll 12 uses up the default 12
  // impressions, and --impressions 6 falls below the default enroll of 8. Numbers are also refused
  // for trailing characters, empty text, overflow and NaN.
  const Case cases[] = {
      {{}, "--model"},
      {{"--model", "ember"}, "ember"},
      {{"--model"}, "needs a value"},
      {{"--model", "brine", "--fingers", "1"}, "--fingers"},
      {{"--model", "brine", "--fingers", "8x"}, "--fingers"},
      {{"--model", "brine", "--fingers", ""}, "--fingers"},
      {{"--model", "brine", "--impressions", "99999999999"}, "--impressions"},
      {{"--model", "brine", "--enroll", "0"}, "--enroll"},
      {{"--model", "brine", "--enroll", "12"}, "probe"},
      {{"--model", "brine", "--impressions", "6"}, "probe"},
      {{"--model", "brine", "--merge", "-1"}, "--merge"},
      {{"--model", "brine", "--seed", "-1"}, "--seed"},
      {{"--model", "brine", "--seed", "1000000000000000"}, "--seed"},
      {{"--model", "brine", "--rotation", "-1"}, "--rotation"},
      {{"--model", "brine", "--rotation", "nan"}, "--rotation"},
      {{"--model", "brine", "--rotation", "181"}, "--rotation"},
      {{"--model", "brine", "--verbose"}, "unknown option --verbose"},
      {{"--model", "brine", "--verbose", "1"}, "unknown option --verbose"},
  };
  for (const Case& c : cases) {
    Options o;
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    testing_support::StderrCapture err;
    EXPECT_EQ(parse_options(c.args, &o), platform::kExitBadInput) << joined;
    const std::string said = err.text();
    EXPECT_NE(std::string::npos, said.find(c.reason)) << joined << "gives \"" << said << "\"";
    // Exactly one newline is allowed, so a second complaint about the same arguments fails the
    // test too.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << joined << "gives \"" << said << "\"";
  }
}

// ---------------------------------------------------------------- sources

TEST(AccuracySource, ImagesAtTheModelsLargestSize) {
  struct Case {
    const char* model;
    int rows, cols;
  };
  const Case cases[] = {{"wisp", 48, 48}, {"brine", 64, 64}, {"quill", 88, 88}, {"sorrel", 112, 96}};
  const fpsynth::Master master = fpsynth::cached_master(3, fpsynth::FingerClass::loop, fpsynth::default_cache_dir());
  for (const Case& c : cases) {
    Options o;
    o.model = c.model;
    std::string error;
    std::unique_ptr<TouchSource> source = make_source(o, &error);
    ASSERT_TRUE(source) << c.model << ": " << error;
    EXPECT_EQ(c.rows, source->rows()) << c.model;
    EXPECT_EQ(c.cols, source->cols()) << c.model;

    // The impression's image area, row for row: Quill's dummy row stays out.
    const fpsynth::Grid& grid = *fpsynth::grid_for_model(c.model);
    const fpsynth::ImpressionParams touch = fpsynth::draw_impression(11, grid);
    const fpsynth::Impression im = fpsynth::render_impression(master, touch, grid);
    const std::vector<uint8_t> image = source->image(master, touch);
    ASSERT_EQ(static_cast<size_t>(c.rows) * c.cols, image.size()) << c.model;
    // The copy starts after the rows that precede the image area: a first image row of 1 on an
    // 88-column grid would start it at byte 88.
    const std::vector<uint8_t> area(im.image.begin() + static_cast<std::ptrdiff_t>(grid.first_image_row) * grid.cols,
                                    im.image.end());
    EXPECT_TRUE(area == image) << c.model;
  }
}

TEST(AccuracySource, PipelineIsForBrineOnly) {
  for (const char* model : {"sorrel", "wisp", "quill"}) {
    Options o;
    o.model = model;
    o.pipeline = true;
    std::string error;
    EXPECT_FALSE(make_source(o, &error)) << model;
    EXPECT_NE(std::string::npos, error.find("brine only")) << model << ": " << error;
  }
}

// A touch through the sensor and the chip library is the processed image of
// its frame, stretched by the finger's block statistics: not the drawn
// impression, and the same touch again gives the same bytes.
TEST(AccuracySource, PipelineGivesProcessedBrineImages) {
  Options o;
  o.model = "brine";
  o.pipeline = true;
  std::string error;
  std::unique_ptr<TouchSource> source = make_source(o, &error);
  ASSERT_TRUE(source) << error;
  EXPECT_EQ(64, source->rows());
  EXPECT_EQ(64, source->cols());
  const fpsynth::Grid& grid = *fpsynth::grid_for_model("brine");
  const fpsynth::Master master = fpsynth::make_master(3, fpsynth::class_of_finger(3));
  const fpsynth::ImpressionParams touch = fpsynth::draw_impression(fpsynth::impression_seed(3, 0), grid);
  const std::vector<uint8_t> image = source->image(master, touch);
  ASSERT_EQ(4096u, image.size());
  EXPECT_NE(fpsynth::render_impression(master, touch, grid).image, image);
  EXPECT_GT(*std::max_element(image.begin(), image.end()) - *std::min_element(image.begin(), image.end()), 150);
  Options again = o;
  // A second source is built instead of asking the first one twice, so the equal bytes cannot
  // depend on state kept inside one source.
  std::unique_ptr<TouchSource> second = make_source(again, &error);
  EXPECT_EQ(image, second->image(master, touch));
}

}  // namespace
