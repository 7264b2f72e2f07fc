/*
 * Fixes the behaviour of matching from its parts up to whole matches: index draws, distances and
 * ratios, the similarity fit, pairing, and then acceptance of records. The whole-match tests
 * follow one path: feature_init has to succeed before the layout is used, a probe goes into the
 * current record, records go into a Template, and feature_match walks them until one is accepted.
 * It returns the score, while last_match tells how many records were visited and how many pairs
 * each kept.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fingerprint/service/feature_instances.h"
#include "fingerprint/service/feature_numeric.h"
#include "fingerprint/testing/feature_records.h"
#include "fingerprint/testing/ridge_image.h"

namespace {

using namespace fp_feature;
using fp_test::Scene;
using fp_test::Template;

// Writes the record bytes straight into the current record, so a test chooses the features itself.
// The copy is unchecked: the probe must be built for the same layout and be no longer than the
// record.
void set_probe(FeatureAlgorithm& alg, const std::vector<uint8_t>& probe) {
  std::memcpy(alg.mutable_current_record(), probe.data(), probe.size());
}

TEST(FeatureMatch, DrawThreeFollowsTheInstanceSequence) {
  FeatureAlgorithm alg(kSorrelParams);
  EXPECT_EQ(alg.sample_state(), 123u);
  struct Case {
    int n;
    int expected[3];
  };
  const Case cases[] = {{10, {1, 9, 5}}, {10, {5, 4, 6}}};
  for (const Case& c : cases) {
    int got[3];
    ASSERT_TRUE(alg.draw_three(c.n, got));
    EXPECT_EQ(got[0], c.expected[0]);
    EXPECT_EQ(got[1], c.expected[1]);
    EXPECT_EQ(got[2], c.expected[2]);
  }
  // Every draw takes three steps of the generator and gives distinct indices.
  uint64_t state = 123;
  for (int i = 0; i < 6; ++i) state = state * 1320342312ULL + 123456ULL;
  EXPECT_EQ(alg.sample_state(), state);
  EXPECT_EQ(alg.sample_steps(), 6u);
  for (int n : {3, 4, 7, 100}) {
    for (int round = 0; round < 50; ++round) {
      int got[3];
      ASSERT_TRUE(alg.draw_three(n, got));
      for (int k = 0; k < 3; ++k) {
        EXPECT_GE(got[k], 0);
        EXPECT_LT(got[k], n);
      }
      EXPECT_NE(got[0], got[1]);
      EXPECT_NE(got[0], got[2]);
      EXPECT_NE(got[1], got[2]);
    }
  }
  // Fewer than three pairs cannot be drawn from, yet the sequence moves on.
  const uint64_t before = alg.sample_state();
  int got[3];
  const uint64_t steps = alg.sample_steps();
  // A refused draw still costs its three steps, so the samples that follow are the same whether or
  // not it succeeded. Returning early without stepping would shift them.
  EXPECT_FALSE(alg.draw_three(2, got));
  state = before;
  for (int i = 0; i < 3; ++i) state = state * 1320342312ULL + 123456ULL;
  EXPECT_EQ(alg.sample_state(), state);
  EXPECT_EQ(alg.sample_steps(), steps + 3);
}

TEST(FeatureMatch, BestRatio) {
  struct Case {
    std::vector<int32_t> d;
    double ratio;
    int best;  // -1: not set
  };
  // The ratio is the smallest distance over the second smallest, and best is the index of the
  // smallest: {9, 8, 2, 7} gives 2 / 7 at index 2. Lists of two or none give 1.0 and leave best
  // untouched. A tie reports its first index, and {0, 0, 5} must answer 1.0, not the NaN of 0 / 0.
  const Case cases[] = {
      {{5, 1}, 1.0, -1},
      {{}, 1.0, -1},
      {{4, 8, 6}, 4.0 / 6.0, 0},
      {{8, 4, 6}, 4.0 / 6.0, 1},
      {{9, 8, 2, 7}, 2.0 / 7.0, 2},
      {{3, 3, 9}, 1.0, 0},  // a tie is no clear neighbour
      {{6, 2, 2}, 1.0, 1},
      {{0, 0, 5}, 1.0, 0},  // two exact copies
      {{0, 7, 9, 1}, 0.0, 0},
  };
  for (const Case& c : cases) {
    int best = -1;
    EXPECT_DOUBLE_EQ(best_ratio(c.d.data(), static_cast<int>(c.d.size()), &best), c.ratio);
    EXPECT_EQ(best, c.best);
  }
}

TEST(FeatureMatch, DescriptorDistanceVectorEqualsScalar) {
  fp_test::Descriptor zero{};
  fp_test::Descriptor full;
  full.fill(255);
  // The distance sums squared byte differences: 64 bytes that each differ by 255 give 64 * 65025 =
  // 4161600. Being the largest possible value, it would expose an intermediate sum that is too
  // narrow.
  EXPECT_EQ(descriptor_distance(zero.data(), full.data()), 4161600);
  EXPECT_EQ(descriptor_distance(full.data(), zero.data()), 4161600);
  EXPECT_EQ(descriptor_distance(full.data(), full.data()), 0);
  for (uint32_t seed = 0; seed < 500; ++seed) {
    const fp_test::Descriptor a = fp_test::random_descriptor(seed);
    const fp_test::Descriptor b = fp_test::random_descriptor(seed + 1000);
    ASSERT_EQ(descriptor_distance(a.data(), b.data()), descriptor_distance_scalar(a.data(), b.data())) << seed;
  }
}

// With all sources at one point, rotation and scale cannot be determined, so the fit falls back to
// 10000 for a, b, tx and ty. Normalising divides a and b by newton_sqrt(10000^2 + 10000^2) =
// newton_sqrt(2e8), which is returned as the scale, and leaves the translation alone.
TEST(FeatureMatch, CoincidentSourcesGiveTheFallbackModel) {
  const Point targets[3] = {{10, 12}, {20, 5}, {31, 17}};
  const Point same[3] = {{7, 7}, {7, 7}, {7, 7}};
  similarity_model model;
  const double scale = fit_similarity(targets, same, &model, 3);
  EXPECT_DOUBLE_EQ(scale, newton_sqrt(2e8));
  EXPECT_DOUBLE_EQ(model.a * scale, 10000.0);
  EXPECT_DOUBLE_EQ(model.b * scale, 10000.0);
  EXPECT_EQ(model.tx, 10000.0);
  EXPECT_EQ(model.ty, 10000.0);
  // 14 Newton steps from 1e8 fall short of sqrt(2e8): the routine, not the
  // exact root, sets the normalised value.
  EXPECT_EQ(model.a, 10000.0 / newton_sqrt(2e8));
  EXPECT_NEAR(model.a, 0.7071, 0.02);

  // A true similarity is found again: rotation 30 degrees, scale 2, shift (3, -4).
  const double c = series_cos(0.5235987755982988);
  const double s = series_sin(0.5235987755982988);
  Point sources[4] = {{1, 2}, {5, -1}, {-3, 4}, {8, 8}};
  Point mapped[4];
  for (int i = 0; i < 4; ++i) {
    mapped[i] = {2 * (c * sources[i].x - s * sources[i].y) + 3, 2 * (s * sources[i].x + c * sources[i].y) - 4};
  }
  EXPECT_NEAR(fit_similarity(mapped, sources, &model, 4), 2.0, 1e-9);
  EXPECT_NEAR(model.a, c, 1e-9);
  EXPECT_NEAR(model.b, s, 1e-9);
  EXPECT_NEAR(model.tx, 3.0, 1e-9);
  EXPECT_NEAR(model.ty, -4.0, 1e-9);
  double residuals[4];
  similarity_residuals(model, mapped, sources, 4, residuals);
  // The fitted (a, b) is normalised while the scale was 2: residuals are those
  // of the unit-scale map.
  EXPECT_GT(residuals[3], 3.0);
}

TEST(FeatureMatch, PairingAndDeduplication) {
  FeatureAlgorithm alg(kSorrelParams);
  ASSERT_EQ(alg.feature_init(), 0);
  const fp_feature::RecordLayout& layout = alg.layout();
  std::vector<Point> probe_pts(400), tmpl_pts(400), probe_out(400), tmpl_out(400);

  // Two probe features whose best template feature is the same one.
  const fp_test::Descriptor d = fp_test::random_descriptor(1);
  fp_test::Descriptor near = d;
  near[10] = static_cast<uint8_t>(near[10] ^ 1);
  struct Case {
    const char* what;
    std::vector<fp_test::Descriptor> probe;
    int pairs;
  };
  // The near copy lies at squared distance 1 from the template feature and loses to the exact copy
  // at 0, which leaves one pair. Two exact copies tie at 0, and the ambiguous match is refused
  // rather than given to the first.
  const Case cases[] = {
      {"copy and near copy", {d, near}, 1},
      {"two exact copies", {d, d}, 0},
      {"one copy", {d}, 1},
  };
  for (const Case& c : cases) {
    fp_test::RecordBuilder probe(layout);
    fp_test::RecordBuilder tmpl(layout);
    for (size_t i = 0; i < c.probe.size(); ++i) probe.add(true, c.probe[i], Point{10.0 + i, 10.0});
    tmpl.add(true, d, Point{20, 20});
    for (uint32_t k = 0; k < 4; ++k) {
      probe.add(true, fp_test::random_descriptor(100 + k), Point{30.0 + k, 30});
      tmpl.add(true, fp_test::random_descriptor(200 + k), Point{40.0 + k, 30});
    }
    EXPECT_EQ(alg.pair_features(tmpl.bytes().data(), probe.bytes().data(), probe_pts.data(), tmpl_pts.data()), c.pairs)
        << c.what;
  }

  // Two or fewer features of a kind never pair.
  {
    fp_test::RecordBuilder probe(layout);
    fp_test::RecordBuilder tmpl(layout);
    // Both sides get the same descriptors here, so each feature has a perfect partner and the
    // feature count alone explains the zero.
    for (uint32_t k = 0; k < 2; ++k) {
      probe.add(false, fp_test::random_descriptor(k), Point{1.0 + k, 1});
      tmpl.add(false, fp_test::random_descriptor(k), Point{5.0 + k, 1});
    }
    EXPECT_EQ(alg.pair_features(tmpl.bytes().data(), probe.bytes().data(), probe_pts.data(), tmpl_pts.data()), 0);
  }

  // De-duplication keeps the first pair of each x on either side and answers
  // with the shorter side.
  struct Dedup {
    const char* what;
    std::vector<Point> probe;
    std::vector<Point> tmpl;
    std::vector<int> kept;  // indices of the input pairs, in order
  };
  // In the fourth row the probe side would keep pairs 0, 2, 3 and the template side 0, 1, so the
  // template's list is the answer. The two lists are not combined: pairs 0 and 1 still share probe
  // x = 1. In the last row both sides keep two pairs, and the tie goes to the probe's 0, 2.
  const Dedup dedups[] = {
      {"nothing repeats", {{1, 0}, {2, 0}, {3, 0}}, {{5, 0}, {6, 0}, {7, 0}}, {0, 1, 2}},
      {"probe x repeats", {{1, 0}, {1, 9}, {3, 0}, {1, 4}}, {{5, 0}, {6, 0}, {7, 0}, {8, 0}}, {0, 2}},
      {"template x repeats", {{1, 0}, {2, 0}, {3, 0}}, {{5, 0}, {6, 1}, {5, 2}}, {0, 1}},
      {"both repeat, template side shorter",
       {{1, 0}, {1, 1}, {2, 0}, {3, 0}},
       {{5, 0}, {6, 0}, {6, 1}, {6, 2}},
       {0, 1}},
      {"equal lengths take the probe side", {{1, 0}, {1, 1}, {2, 0}}, {{5, 0}, {6, 0}, {5, 1}}, {0, 2}},
  };
  for (const Dedup& c : dedups) {
    const int n = alg.dedup_pairs(c.probe.data(), c.tmpl.data(), static_cast<int>(c.probe.size()), probe_out.data(),
                                  tmpl_out.data());
    ASSERT_EQ(n, static_cast<int>(c.kept.size())) << c.what;
    for (int k = 0; k < n; ++k) {
      EXPECT_EQ(probe_out[k].x, c.probe[c.kept[k]].x) << c.what;
      EXPECT_EQ(probe_out[k].y, c.probe[c.kept[k]].y) << c.what;
      EXPECT_EQ(tmpl_out[k].y, c.tmpl[c.kept[k]].y) << c.what;
    }
  }
}

// Scores of one record against a probe: what survives, and whether the
// pairs need a consistent triple.
TEST(FeatureMatch, AcceptanceRules) {
  FeatureAlgorithm alg(kSorrelParams);
  ASSERT_EQ(alg.feature_init(), 0);
  Scene scene(alg.layout());
  set_probe(alg, scene.probe());
  // Positions with no common motion: no three pairs explain a fourth.
  std::vector<Point> scattered;
  // 41 and 43 are prime and i stays below both, so no x repeats among the 20 points and
  // de-duplication has nothing to remove.
  for (int i = 0; i < 20; ++i) scattered.push_back(Point{5.0 + (i * 37) % 41, 5.0 + (i * 53) % 43});
  auto scattered_record = [&](int shared) {
    std::vector<int> indices;
    for (int i = 0; i < shared; ++i) indices.push_back(i);
    return scene.record_at(indices, std::vector<Point>(scattered.begin(), scattered.begin() + shared));
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> record;
    int score;
    int surviving;
  };
  // Thirteen surviving pairs pass on number alone. With 4 to 12 a common motion must be found, and
  // three pairs have no fourth to confirm them. A pair survives by the distance between its two
  // positions: a shift of (1.2, 1.5) is about 1.92 long and drops every pair, while exactly 2.0
  // stays.
  const Case cases[] = {
      {"13 scattered pairs accept without geometry", scattered_record(13), 13, 13},
      {"12 scattered pairs need a triple and have none", scattered_record(12), 0, 12},
      {"4 pairs of one shift accept", scene.record(4, fp_test::shift(5, 3)), 4, 4},
      {"12 pairs of one rotation accept", scene.record(12, fp_test::rotate(20, 0, 0)), 12, 12},
      {"3 pairs of one shift never accept", scene.record(3, fp_test::shift(5, 3)), 0, 3},
      {"2 pairs", scene.record(2, fp_test::shift(5, 3)), 0, 2},
      {"1 pair", scene.record(1, fp_test::shift(5, 3)), 0, 1},
      {"pairs closer than 2 are dropped", scene.record(20, fp_test::shift(1.2, 1.5)), 0, 0},
      {"pairs 2 apart stay", scene.record(20, fp_test::shift(2.0, 0.0)), 20, 20},
      {"the same positions", scene.record(20, fp_test::shift(0, 0)), 0, 0},
  };
  for (const Case& c : cases) {
    Template tmpl(alg.layout(), 1);
    tmpl.put(0, c.record);
    EXPECT_EQ(alg.feature_match(tmpl.records(), &tmpl.count), c.score) << c.what;
    ASSERT_EQ(alg.last_match().records, 1) << c.what;
    EXPECT_EQ(alg.last_match().pairs[0], c.surviving) << c.what;
  }
}

TEST(FeatureMatch, TemplateSizeSetsTheTripleThreshold) {
  FeatureAlgorithm alg(kBrineParams);
  ASSERT_EQ(alg.feature_init(), 0);
  Scene scene(alg.layout());
  set_probe(alg, scene.probe());
  struct Case {
    int records;
    int shared;
    int score;
  };
  // Up to 20 records four consistent pairs are enough, and from 21 on five are needed, so the same
  // 4 shared features score 4 at 20 records and 0 at 21.
  const Case cases[] = {{20, 4, 4}, {21, 4, 0}, {21, 5, 5}, {32, 4, 0}, {1, 4, 4}};
  for (const Case& c : cases) {
    Template tmpl(alg.layout(), 32);
    // The fillers share no feature with the probe and the real candidate goes last, so the match
    // has to pass over all the others and last_match must report the full count.
    for (int i = 0; i < c.records - 1; ++i) tmpl.put(i, scene.record(0, fp_test::shift(0, 0), 0, 50 + i));
    tmpl.put(c.records - 1, scene.record(c.shared, fp_test::shift(4, -3)));
    EXPECT_EQ(alg.feature_match(tmpl.records(), &tmpl.count), c.score) << c.records << " records";
    EXPECT_EQ(alg.last_match().records, c.records);
  }
}

TEST(FeatureMatch, FirstAcceptedRecordAnswersAndNothingChanges) {
  FeatureAlgorithm alg(kQuillParams);
  ASSERT_EQ(alg.feature_init(), 0);
  Scene scene(alg.layout());
  const std::vector<uint8_t> probe = scene.probe(9);
  set_probe(alg, probe);
  Template tmpl(alg.layout(), 20);
  tmpl.put(0, scene.record(2, fp_test::shift(3, 3)));
  tmpl.put(1, scene.record(15, fp_test::shift(3, 3)));
  tmpl.put(2, scene.record(18, fp_test::shift(3, 3)));
  const std::vector<uint8_t> before(tmpl.records(), tmpl.records() + 3 * alg.layout().size());
  EXPECT_EQ(alg.feature_match(tmpl.records(), &tmpl.count), 15);
  // Record 1 is accepted with 15 pairs, so record 2 is never visited although it shares 18: the
  // answer is the first acceptable record, not the best one.
  EXPECT_EQ(alg.last_match().records, 2);
  EXPECT_EQ(alg.last_match().pairs[0], 2);
  EXPECT_EQ(std::vector<uint8_t>(tmpl.records(), tmpl.records() + before.size()), before);
  EXPECT_EQ(std::vector<uint8_t>(alg.current_record(), alg.current_record() + probe.size()), probe);
  EXPECT_EQ(tmpl.count, 3);

  int none = 0;
  EXPECT_EQ(alg.feature_match(tmpl.records(), &none), 0);
  int negative = -4;
  EXPECT_EQ(alg.feature_match(tmpl.records(), &negative), 0);
  EXPECT_EQ(alg.sample_state(), 123u);
}

TEST(FeatureMatch, ImpressionsOfOneImage) {
  struct Model {
    const FeatureParams* params;
    int rows, cols;
    bool self_accepted;
  };
  // Matched with its own copy, a record's pairs have zero displacement. AcceptanceRules shows
  // kSorrelParams dropping pairs closer than 2, hence a score of 0 there, and the other false rows
  // expect the same. The moved image below is shifted by about 3.35, which clears that distance.
  const Model models[] = {{&kWispParams, 48, 48, true},
                          {&kBrineParams, 64, 64, false},
                          {&kQuillParams, 88, 88, false},
                          {&kSorrelParams, 112, 96, false}};
  fp_test::RidgePattern pattern;
  pattern.seed = 3;
  for (const Model& m : models) {
    FeatureAlgorithm alg(*m.params);
    ASSERT_EQ(alg.feature_init(), 0);
    const std::vector<uint8_t> image = fp_test::ridge_image(pattern, m.rows, m.cols);
    alg.feature_extract(image.data(), m.rows, m.cols, 0, 0);
    Template tmpl(alg.layout(), 1);
    tmpl.put(0, std::vector<uint8_t>(alg.current_record(), alg.current_record() + alg.layout().size()));
    const int self = alg.feature_match(tmpl.records(), &tmpl.count);
    if (m.self_accepted) {
      EXPECT_GT(self, 10) << m.params->name;
    } else {
      EXPECT_EQ(self, 0) << m.params->name;
    }
    // The same finger placed 3 samples away is recognised.
    fp_test::Placement moved;
    moved.dx = 3;
    moved.dy = -1.5;
    const std::vector<uint8_t> other = fp_test::ridge_image(pattern, m.rows, m.cols, moved);
    alg.feature_extract(other.data(), m.rows, m.cols, 0, 0);
    EXPECT_GT(alg.feature_match(tmpl.records(), &tmpl.count), 0) << m.params->name;
  }
}

TEST(FeatureMatch, DamagedTemplatesAreReadWithinTheirBounds) {
  FeatureAlgorithm alg(kSorrelParams);
  ASSERT_EQ(alg.feature_init(), 0);
  Scene scene(alg.layout());
  set_probe(alg, scene.probe());
  // Feature counts far beyond the slots, and a record count beyond the template.
  std::vector<uint8_t> record = scene.record(14, fp_test::shift(3, 3));
  const int32_t huge = 1 << 30;
  const int32_t negative = -7;
  // The counts sit at byte offsets 4 and 8, and memcpy writes them without assuming int32_t
  // alignment. One is far too large and the other negative, so a bound on one side is not enough.
  std::memcpy(record.data() + 4, &huge, 4);
  std::memcpy(record.data() + 8, &negative, 4);
  Template tmpl(alg.layout(), 15);
  for (int i = 0; i < 15; ++i) tmpl.put(i, record);
  int count = 1000;
  // Damaged counts leave the score open, so the test asks for no more than a non-negative result
  // and at most 15 visited records, the number the template was built for.
  EXPECT_GE(alg.feature_match(tmpl.records(), &count), 0);
  EXPECT_LE(alg.last_match().records, 15);
  // With a count out of range, feature_merge and feature_update return 0 and leave the caller's
  // count as it was, both for 1000 and for -1.
  EXPECT_EQ(alg.feature_merge(tmpl.records(), &count, 0, 5), 0);
  EXPECT_EQ(alg.feature_update(tmpl.records(), &count), 0);
  EXPECT_EQ(count, 1000);
  count = -1;
  EXPECT_EQ(alg.feature_merge(tmpl.records(), &count, 0, 5), 0);
  EXPECT_EQ(alg.feature_update(tmpl.records(), &count), 0);
  EXPECT_EQ(count, -1);
}

}  // namespace
