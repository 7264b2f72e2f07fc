/*
 * Checks how templates are kept up: when a probe record is appended by a merge, and when an update
 * appends it, replaces an older record or refuses it. Synthetic records share a chosen number of
 * features with the probe at a known shift, so pair counts and translations are known in advance.
 * The probe is written straight into the instance's current record, which merge, match and update
 * then read. Further tests cover the random draws behind the updates and the separation of the
 * four model instances.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "fingerprint/service/feature_instances.h"
#include "fingerprint/testing/feature_records.h"
#include "fingerprint/testing/ridge_image.h"

namespace {

using namespace fp_feature;
using fp_test::Scene;
using fp_test::Template;

// Stands in for an extraction. The probe must come from a scene built on this instance's layout,
// as its whole size is copied over the current record.
void set_probe(FeatureAlgorithm& alg, const std::vector<uint8_t>& probe) {
  std::memcpy(alg.mutable_current_record(), probe.data(), probe.size());
}

std::vector<uint8_t> current(const FeatureAlgorithm& alg) {
  return std::vector<uint8_t>(alg.current_record(), alg.current_record() + alg.layout().size());
}

TEST(FeatureMerge, ComparesTheLatestRecordsAndAppendsByCount) {
  struct Case {
    const char* what;
    const FeatureParams* params;
    int count;
    std::map<int, int> shared;  // record index -> probe features it shares at one shift
    int threshold;
    int result;
    // Kept apart from result because the two are independent: a probe can be reported as similar
    // and still be stored, or be refused with a result of 0.
    bool appended;
  };
  // Sorrel compares the latest three records (with 5, from record 2 on), Brine five and Wisp six,
  // but record 0 is left out. The pair limit t is the threshold, though at least 5. Comparison
  // goes from the newest record back: 5 pairs with record 1 of 4 block the append, while 5 pairs
  // with record 3 are overruled by the later comparison with record 1. Sorrel drops a similar
  // probe at 5 records, but at 6 it reports 1 and stores it anyway.
  const Case cases[] = {
      {"empty template", &kSorrelParams, 0, {}, 0, 0, true},
      {"two records are not compared", &kSorrelParams, 2, {{1, 13}}, 0, 0, true},
      {"3 records: record 0 is never compared", &kSorrelParams, 3, {{0, 13}}, 0, 0, true},
      {"3 records: record 1 is compared", &kSorrelParams, 3, {{1, 13}}, 0, 1, false},
      {"3 records: record 2 is compared", &kSorrelParams, 3, {{2, 13}}, 0, 1, false},
      {"4 records: record 1 is compared", &kSorrelParams, 4, {{1, 13}}, 0, 1, false},
      {"5 records: record 1 is not compared", &kSorrelParams, 5, {{1, 13}}, 0, 0, true},
      {"5 records: record 2 is compared", &kSorrelParams, 5, {{2, 13}}, 0, 1, false},
      {"exactly t pairs: not stored, 0", &kSorrelParams, 4, {{1, 5}}, 0, 0, false},
      {"fewer than t pairs: stored", &kSorrelParams, 4, {{1, 4}}, 0, 0, true},
      {"more than t pairs: not stored, 1", &kSorrelParams, 4, {{1, 6}}, 0, 1, false},
      {"t is the threshold when above 5", &kSorrelParams, 4, {{1, 7}}, 7, 0, false},
      {"factory threshold 60", &kSorrelParams, 4, {{1, 13}}, 60, 0, true},
      {"the last comparison decides", &kSorrelParams, 4, {{3, 5}}, 0, 0, true},
      {"6 records: stored and similar", &kSorrelParams, 6, {{5, 13}}, 0, 1, true},
      {"14 records: stored", &kSorrelParams, 14, {}, 0, 0, true},
      {"15 records: nothing is stored", &kSorrelParams, 15, {}, 0, 0, false},
      {"15 records: similarity still reported", &kSorrelParams, 15, {{14, 13}}, 0, 1, false},
      {"Quill takes a 20th record", &kQuillParams, 19, {}, 60, 0, true},
      {"Quill refuses a 21st record", &kQuillParams, 20, {}, 60, 0, false},
      {"Brine: 6 records, record 1 is compared", &kBrineParams, 6, {{1, 13}}, 0, 1, true},
      {"Brine: 7 records, record 1 is not compared", &kBrineParams, 7, {{1, 13}}, 0, 0, true},
      {"Brine: 32 records: nothing is stored", &kBrineParams, 32, {}, 0, 0, false},
      {"Wisp: one record is not compared", &kWispParams, 1, {{0, 13}}, 0, 0, true},
      {"Wisp: 2 records, record 1 is compared", &kWispParams, 2, {{1, 13}}, 0, 1, false},
      {"Wisp: 7 records, record 1 is compared", &kWispParams, 7, {{1, 13}}, 0, 1, true},
      {"Wisp: 8 records, record 1 is not compared", &kWispParams, 8, {{1, 13}}, 0, 0, true},
      {"Wisp appends while below 35", &kWispParams, 34, {}, 0, 0, true},
      {"Wisp refuses a 36th record", &kWispParams, 35, {}, 0, 0, false},
  };
  for (const Case& c : cases) {
    FeatureAlgorithm alg(*c.params);
    ASSERT_EQ(alg.feature_init(), 0);
    Scene scene(alg.layout());
    set_probe(alg, scene.probe(50));
    Template tmpl(alg.layout(), c.params->max_records);
    for (int i = 0; i < c.count; ++i) {
      const auto it = c.shared.find(i);
      const int shared = it == c.shared.end() ? 0 : it->second;
      // The seed 300 + i gives each record its own unshared features, so records do not resemble
      // each other by accident.
      tmpl.put(i, scene.record(shared, fp_test::shift(4, -3), 10, 300 + i));
    }
    const std::vector<uint8_t> probe = current(alg);
    const int result = alg.feature_merge(tmpl.records(), &tmpl.count, 128, c.threshold);
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(tmpl.count, c.count + (c.appended ? 1 : 0)) << c.what;
    if (c.appended) {
      EXPECT_EQ(tmpl.record(c.count), probe) << c.what;
    }
    // Builds each record again from the same arguments and compares it, to show that a merge
    // leaves the older records untouched whatever it decides.
    for (int i = 0; i < c.count; ++i) {
      const auto it = c.shared.find(i);
      EXPECT_EQ(tmpl.record(i), scene.record(it == c.shared.end() ? 0 : it->second, fp_test::shift(4, -3), 10, 300 + i))
          << c.what << ": record " << i << " changed";
    }
  }
}

struct Matched {
  int index;
  double tx;
  double ty;
};

TEST(FeatureUpdate, AppendsReplacesOrRefuses) {
  struct Case {
    const char* what;
    int count;
    std::vector<Matched> matched;  // records sharing 12 probe features, probe = record + (tx, ty)
    int stamp_over_mean;
    int result;
    int replaced;  // -1: appended when result is 1
  };
  // Records 0 to 4 are never replaced. In the first full case with matches, record 2 has the
  // smallest squared length, 1 + 1 = 2, but record 9 goes with 9 + 1 = 10 against 40 and 50. In
  // the cases called inside, the translations surround (0, 0), and the probe's stamp must then be
  // at least 25 over the mean: 125 passes and 124 does not.
  const Case cases[] = {
      {"empty template", 0, {}, 0, 1, -1},
      {"nothing matches, room left", 4, {}, 0, 1, -1},
      {"nothing matches, template full", 15, {}, 0, 0, -1},
      {"full, outside: the smallest translation from record 5 on goes",
       15,
       {{2, 1, 1}, {7, 6, 2}, {9, 3, 1}, {12, 5, 5}},
       0,
       1,
       9},
      {"full, only records 0 to 4 matched", 15, {{1, 1, 1}, {4, 2, 1}}, 0, 0, -1},
      {"full, equal translations: the first stays the choice", 15, {{6, 3, 1}, {11, 3, 1}}, 0, 1, 6},
      {"full, inside, 24 over the mean", 15, {{6, 4, 3}, {8, -3, 2}, {10, 0, -5}}, 24, 0, -1},
      {"full, inside, 25 over the mean", 15, {{6, 4, 3}, {8, -3, 2}, {10, 0, -5}}, 25, 1, 8},
      {"room left, inside, 24 over the mean", 10, {{6, 4, 3}, {8, -3, 2}, {2, 0, -5}}, 24, 0, -1},
      {"room left, inside, 25 over the mean", 10, {{6, 4, 3}, {8, -3, 2}, {2, 0, -5}}, 25, 1, -1},
      {"room left, inside, older than the mean", 10, {{6, 4, 3}, {8, -3, 2}, {2, 0, -5}}, -30, 0, -1},
      {"a single matched record never consults the stamp", 10, {{3, 0.5, 0.5}}, -30, 1, -1},
  };
  for (const Case& c : cases) {
    FeatureAlgorithm alg(kSorrelParams);
    ASSERT_EQ(alg.feature_init(), 0);
    Scene scene(alg.layout());
    Template tmpl(alg.layout(), 15);
    std::vector<std::vector<uint8_t>> records;
    for (int i = 0; i < c.count; ++i) {
      // Stamps cycle through 99, 100 and 101. For 4 or 10 records the one left over would be 99,
      // so it is set to 100 to keep the mean exact. A count such as 5 would leave two over and
      // give 99.8.
      int stamp = 100 + (i % 3) - 1;  // mean 100 for every count used
      if (c.count % 3 != 0 && i == c.count - 1) stamp = 100;
      std::vector<uint8_t> record = scene.record(0, fp_test::shift(0, 0), stamp, 400 + i);
      for (const Matched& m : c.matched) {
        // The record is moved by the opposite of (tx, ty), so that the translation from record to
        // probe comes out as (tx, ty).
        if (m.index == i) record = scene.record(12, fp_test::shift(-m.tx, -m.ty), stamp, 400 + i);
      }
      tmpl.put(i, record);
      records.push_back(record);
    }
    set_probe(alg, scene.probe(100 + c.stamp_over_mean));
    const std::vector<uint8_t> probe = current(alg);
    EXPECT_EQ(alg.feature_update(tmpl.records(), &tmpl.count), c.result) << c.what;
    // A result of 1 covers both outcomes. Only an append raises the count; a replacement writes
    // the probe over the chosen record and leaves the count alone.
    const bool appended = c.result == 1 && c.replaced < 0;
    EXPECT_EQ(tmpl.count, c.count + (appended ? 1 : 0)) << c.what;
    if (appended) {
      EXPECT_EQ(tmpl.record(c.count), probe) << c.what;
    }
    for (int i = 0; i < c.count; ++i) {
      EXPECT_EQ(tmpl.record(i), i == c.replaced ? probe : records[i]) << c.what << ": record " << i;
    }
  }
}

// A record with more than 10 pairs none of which any hypothesis explains
// enters the translation held from the record before it: (0, 0) after a
// record that did not match.
TEST(FeatureUpdate, RecordWithoutInliersKeepsTheHeldTranslation) {
  FeatureAlgorithm alg(kSorrelParams);
  ASSERT_EQ(alg.feature_init(), 0);
  Scene scene(alg.layout());
  set_probe(alg, scene.probe(100));
  std::vector<int> shared;
  std::vector<Point> far;
  for (int i = 0; i < 12; ++i) {
    shared.push_back(i);
    // Multiplying by large numbers and taking the remainder scatters the twelve points over about
    // 1000 units, so that no single movement explains them.
    far.push_back(Point{(i * 7919) % 1000 * 1.0, (i * 104729) % 997 * 1.0});
  }
  struct Case {
    const char* what;
    bool unmatched_before;
    int replaced;
  };
  // Record 5 has the translation (3, 1). If record 6 does not match, record 7 enters (0, 0), which
  // is shorter, and is replaced. If record 6 matches with (3, 1), record 7 enters that same value,
  // and of three equal translations the first, record 5, goes.
  for (const Case c : {Case{"after a record that did not match", true, 7}, Case{"after a matched record", false, 5}}) {
    Template tmpl(alg.layout(), 15);
    std::vector<std::vector<uint8_t>> records;
    for (int i = 0; i < 15; ++i) {
      std::vector<uint8_t> record = scene.record(0, fp_test::shift(0, 0), 100, 600 + i);
      if (i == 5) record = scene.record(12, fp_test::shift(-3, -1), 100, 600 + i);
      if (i == 6 && !c.unmatched_before) record = scene.record(12, fp_test::shift(-3, -1), 100, 600 + i);
      if (i == 7) record = scene.record_at(shared, far, 100, 600 + i);
      tmpl.put(i, record);
      records.push_back(record);
    }
    EXPECT_EQ(alg.feature_update(tmpl.records(), &tmpl.count), 1) << c.what;
    for (int i = 0; i < 15; ++i) {
      EXPECT_EQ(tmpl.record(i), i == c.replaced ? current(alg) : records[i]) << c.what << ": record " << i;
    }
  }
}

TEST(FeatureUpdate, EachRecordWithMoreThanTenPairsTakes90Draws) {
  FeatureAlgorithm alg(kSorrelParams);
  ASSERT_EQ(alg.feature_init(), 0);
  Scene scene(alg.layout(), 30);
  set_probe(alg, scene.probe());
  // Only 11, 30 and 12 are above ten, hence three times 90 steps below; the 10 sits right on the
  // limit and must not draw.
  const int shared[] = {11, 10, 30, 0, 12, 3};
  Template tmpl(alg.layout(), 15);
  for (int i = 0; i < 6; ++i) tmpl.put(i, scene.record(shared[i], fp_test::shift(2, 2), 0, 700 + i));
  alg.feature_update(tmpl.records(), &tmpl.count);
  EXPECT_EQ(alg.sample_steps(), 3u * 90u);
  // The generator's multiplier is even: after 22 steps the state no longer
  // changes, whatever it started from.
  uint64_t state = 123;
  // The multiplier is divisible by 8, so each step shifts the influence of the start value up by
  // three bits. After 22 steps that is 66 bits, beyond the 64 of the state; after 21 it would be
  // only 63.
  for (int i = 0; i < 22; ++i) state = state * 1320342312ULL + 123456ULL;
  EXPECT_EQ(alg.sample_state(), state);
  EXPECT_EQ(state * 1320342312ULL + 123456ULL, state);
}

// Only template maintenance draws: a match's verdict, pair counts and best
// triple stay the same whatever was drawn before it, so an earlier update
// cannot change the next verdict through the generator.
TEST(FeatureMatch, VerdictDoesNotDependOnEarlierDraws) {
  FeatureAlgorithm alg(kBrineParams);
  ASSERT_EQ(alg.feature_init(), 0);
  Scene scene(alg.layout(), 30);
  set_probe(alg, scene.probe());
  Template tmpl(alg.layout(), 2);
  tmpl.put(0, scene.record(3, fp_test::shift(3, 3)));
  tmpl.put(1, scene.record(8, fp_test::rotate(10, 24, 24, 2, 1)));
  const int before = alg.feature_match(tmpl.records(), &tmpl.count);
  const MatchTrace trace = alg.last_match();
  // Without support in the second record the comparison below would not cover the part of matching
  // that works on triples.
  ASSERT_GT(trace.support[1], 0);  // the second record went through the triple test
  int three[3];
  for (int i = 0; i < 30; ++i) alg.draw_three(10, three);
  EXPECT_EQ(alg.feature_match(tmpl.records(), &tmpl.count), before);
  EXPECT_EQ(alg.last_match().pairs, trace.pairs);
  EXPECT_EQ(alg.last_match().support, trace.support);
}

TEST(FeatureInstances, EachModelHasItsOwnState) {
  FeatureAlgorithm* instances[] = {&wisp::instance(), &brine::instance(), &quill::instance(), &sorrel::instance()};
  const FeatureParams* params[] = {&kWispParams, &kBrineParams, &kQuillParams, &kSorrelParams};
  for (int i = 0; i < 4; ++i) EXPECT_STREQ(instances[i]->params().name, params[i]->name);
  for (int moved = 0; moved < 4; ++moved) {
    uint64_t before[4];
    for (int i = 0; i < 4; ++i) before[i] = instances[i]->sample_state();
    int three[3];
    instances[moved]->draw_three(10, three);
    for (int i = 0; i < 4; ++i) {
      if (i == moved) {
        // This needs instances whose generators can still move. One that has already taken 22
        // steps stays at its fixed state, and a draw would no longer show.
        EXPECT_NE(instances[i]->sample_state(), before[i]);
      } else {
        EXPECT_EQ(instances[i]->sample_state(), before[i]);
      }
    }
  }
}

TEST(FeatureInstances, DriverOperationsWorkOnTheirOwnInstance) {
  ASSERT_EQ(brine::feature_init(), 0);
  ASSERT_EQ(sorrel::feature_init(), 0);
  std::vector<uint8_t> flat(64 * 64, 3);
  const std::vector<uint8_t> textured = fp_test::ridge_image(fp_test::RidgePattern{}, 64, 64);
  ASSERT_GT(brine::feature_extract(textured.data(), 64, 64, 2), 0);
  // A flat image gives Sorrel an empty record, which would wipe Brine's features if the two shared
  // a buffer.
  EXPECT_EQ(sorrel::feature_extract(flat.data(), 64, 64, 2, 0), 0);
  // The Brine record survives an extraction of another instance.
  EXPECT_GT(
      fp_test::max_count(brine::instance().current_record()) + fp_test::min_count(brine::instance().current_record()),
      0);
  std::vector<uint8_t> slot(512000, 0);
  int* count = reinterpret_cast<int*>(slot.data());
  EXPECT_EQ(brine::feature_merge(slot.data() + 8, count, 0, 5), 0);
  EXPECT_EQ(*count, 1);
  EXPECT_EQ(brine::feature_match(slot.data() + 8, count), 0);  // the same image: every pair is dropped
  // The 1 together with a count of 2 shows that the probe was appended, not written over the
  // record already there.
  EXPECT_EQ(brine::feature_update(slot.data() + 8, count), 1);
  EXPECT_EQ(*count, 2);
  EXPECT_EQ(brine::feature_free(), 0);
  EXPECT_EQ(sorrel::feature_free(), 0);
  // After feature_free an instance acts as if never initialised: extraction is refused, and a
  // match returns 0 although the template still holds two records.
  EXPECT_EQ(brine::feature_extract(textured.data(), 64, 64, 2), -1);
  EXPECT_EQ(brine::feature_match(slot.data() + 8, count), 0);
}

}  // namespace
