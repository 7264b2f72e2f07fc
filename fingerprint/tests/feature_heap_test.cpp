/*
 * Checks that the feature algorithm takes its memory in feature_init alone and gives it back when
 * that fails. Both tests compare heap counters taken before and after the calls, and the second
 * one makes a chosen allocation fail.
 */
#include <gtest/gtest.h>
#include <tee/heap.h>

#include <cstdint>
#include <vector>

#include "fingerprint/service/feature_instances.h"
#include "fingerprint/testing/ridge_image.h"

namespace {

using namespace fp_feature;

struct Model {
  const FeatureParams* params;
  int rows;
  int cols;
};

const Model kModels[] = {{&kWispParams, 48, 48}, {&kBrineParams, 64, 64}, {&kQuillParams, 88, 88}, {&kSorrelParams, 112, 96}};

// Enrollment, matching and updates take every byte they need from what
// feature_init obtained.
TEST(FeatureHeap, NothingIsAllocatedPerCall) {
  for (const Model& m : kModels) {
    FeatureAlgorithm alg(*m.params);
    ASSERT_EQ(alg.feature_init(), 0);
    std::vector<std::vector<uint8_t>> images;
    // Two patterns alternate under changing shifts and rotations, so the template meets both
    // related and unrelated images.
    for (int i = 0; i < 8; ++i) {
      fp_test::RidgePattern pattern;
      pattern.seed = 1 + i % 2;
      fp_test::Placement placement;
      placement.dx = i % 4;
      placement.dy = i % 3;
      placement.degrees = 2.0 * i;
      images.push_back(fp_test::ridge_image(pattern, m.rows, m.cols, placement));
    }
    std::vector<uint8_t> slot(512000, 0);
    int* count = reinterpret_cast<int*>(slot.data());
    // Taken after feature_init, whose own allocations are allowed and must not count.
    const teeos::HeapStats before = teeos::heap_stats();
    for (const std::vector<uint8_t>& image : images) {
      alg.feature_extract(image.data(), m.rows, m.cols, 1, 0);
      alg.feature_match(slot.data() + 8, count);
      alg.feature_merge(slot.data() + 8, count, 0, 10);
      alg.feature_update(slot.data() + 8, count);
    }
    // More than one stored record shows that matching and updating had a filled template to work
    // on, not just the empty case.
    EXPECT_GT(*count, 1) << m.params->name;
    EXPECT_EQ(teeos::heap_stats().allocations, before.allocations) << m.params->name;
    EXPECT_EQ(teeos::heap_stats().frees, before.frees) << m.params->name;
  }
}

TEST(FeatureHeap, FailedInitReportsAndReleasesWhatItTook) {
  for (const Model& m : kModels) {
    // The bound relies on feature_init making at least seven allocations for each model. With
    // fewer, the chosen failure would not be reached and init would succeed.
    for (size_t n = 1; n <= 7; ++n) {
      FeatureAlgorithm alg(*m.params);
      const teeos::HeapStats before = teeos::heap_stats();
      teeos::heap_fail_nth(n);
      EXPECT_EQ(alg.feature_init(), -1) << m.params->name << " allocation " << n;
      teeos::heap_fail_nth(0);
      const teeos::HeapStats after = teeos::heap_stats();
      // The failed attempt is counted too: for n = 3 the counter rises by 3, of which two
      // succeeded, and those two are the frees expected below.
      EXPECT_EQ(after.allocations - before.allocations, n) << m.params->name << ": stops at the failure";
      std::vector<uint8_t> image(static_cast<size_t>(m.rows) * m.cols, 9);
      EXPECT_EQ(alg.feature_extract(image.data(), m.rows, m.cols, 0, 0), -1);
      int one = 1;
      // The image is smaller than one record although the count says 1, so the match must return 0
      // without reading the template.
      EXPECT_EQ(alg.feature_match(image.data(), &one), 0);
      EXPECT_EQ(alg.feature_free(), 0);
      EXPECT_EQ(teeos::heap_stats().frees - before.frees, n - 1) << m.params->name;
    }
  }
}

}  // namespace
