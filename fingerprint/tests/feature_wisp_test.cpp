#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fingerprint/service/feature_instances.h"
#include "fingerprint/testing/feature_records.h"

namespace {

using namespace fp_feature;
using fp_test::Scene;
using fp_test::Template;

void set_probe(FeatureAlgorithm& alg, const std::vector<uint8_t>& probe) {
  std::memcpy(alg.mutable_current_record(), probe.data(), probe.size());
}

std::vector<uint8_t> current(const FeatureAlgorithm& alg) {
  return std::vector<uint8_t>(alg.current_record(), alg.current_record() + alg.layout().size());
}

// Positions with no common motion.
std::vector<Point> scattered(int n) {
  std::vector<Point> points;
  for (int i = 0; i < n; ++i) points.push_back(Point{5.0 + (i * 37) % 41, 5.0 + (i * 53) % 43});
  return points;
}

std::vector<int> first(int n) {
  std::vector<int> indices;
  for (int i = 0; i < n; ++i) indices.push_back(i);
  return indices;
}

// Records with 3 to 10 pairs pass only through a consensus whose rotation
// stays below about 5 degrees (7.1111 steps of pi / 256).
TEST(WispChain, ConsensusRotationDecides) {
  struct Case {
    int shared;
    double degrees;
    int score;
  };
  const Case cases[] = {
      {6, 0.0, 6},  {6, 3.0, 6},  {6, 4.8, 6}, {6, -4.8, 6}, {6, 5.2, 0},   {6, -5.2, 0},
      {6, 10.0, 0}, {6, 45.0, 0}, {3, 2.0, 3}, {3, 8.0, 0},  {10, 4.0, 10}, {10, -20.0, 0},
  };
  for (const Case& c : cases) {
    FeatureAlgorithm alg(kWispParams);
    ASSERT_EQ(alg.feature_init(), 0);
    Scene scene(alg.layout());
    set_probe(alg, scene.probe());
    Template tmpl(alg.layout(), 1);
    tmpl.put(0, scene.record(c.shared, fp_test::rotate(c.degrees, 24, 24, 2, 1)));
    EXPECT_EQ(alg.feature_match(tmpl.records(), &tmpl.count), c.score) << c.shared << " pairs at " << c.degrees;
    EXPECT_EQ(alg.last_match().pairs[0], c.shared);
    EXPECT_EQ(alg.last_match().support[0], c.shared);
  }
}

// Extraction leaves the two planes zero; filled, they take part in the
// decision: plane 1 shifts the rotation test, plane 2 must not spread.
TEST(WispChain, ImagePlanesTakePartWhenFilled) {
  struct Case {
    int probe_plane1;
    int record_plane1;
    double degrees;
    bool checkerboard_plane2;
    int score;
  };
  const Case cases[] = {
      {0, 0, 0.0, false, 6},   {5, 0, 0.0, false, 6},   {10, 0, 0.0, false, 0},  {0, 10, 0.0, false, 0},
      {250, 0, 0.0, false, 6}, {0, 250, 0.0, false, 6}, {247, 0, 0.0, false, 0}, {5, 0, 4.8, false, 6},
      {0, 5, 4.8, false, 0},   {10, 0, 8.0, false, 6},  {0, 0, 0.0, true, 0},    {100, 0, 0.0, false, 0},
  };
  for (const Case& c : cases) {
    FeatureAlgorithm alg(kWispParams);
    ASSERT_EQ(alg.feature_init(), 0);
    const RecordLayout& layout = alg.layout();
    Scene scene(layout);
    std::vector<uint8_t> probe = scene.probe();
    std::vector<uint8_t> record = scene.record(6, fp_test::rotate(c.degrees, 24, 24, 2, 1));
    std::memset(probe.data() + layout.plane1(), c.probe_plane1, RecordLayout::kPlaneBytes);
    std::memset(record.data() + layout.plane1(), c.record_plane1, RecordLayout::kPlaneBytes);
    if (c.checkerboard_plane2) {
      for (size_t i = 0; i < RecordLayout::kPlaneBytes; ++i) probe[layout.plane2() + i] = ((i / 48 + i) % 2) ? 200 : 0;
    } else {
      std::memset(probe.data() + layout.plane2(), 100, RecordLayout::kPlaneBytes);
    }
    set_probe(alg, probe);
    Template tmpl(layout, 1);
    tmpl.put(0, record);
    EXPECT_EQ(alg.feature_match(tmpl.records(), &tmpl.count), c.score)
        << "planes " << c.probe_plane1 << "/" << c.record_plane1 << " at " << c.degrees << " degrees"
        << (c.checkerboard_plane2 ? ", spread plane 2" : "");
  }
}

TEST(WispChain, PairCountsThatNeedNoGeometryOrNeverPass) {
  FeatureAlgorithm alg(kWispParams);
  ASSERT_EQ(alg.feature_init(), 0);
  Scene scene(alg.layout());
  set_probe(alg, scene.probe());
  struct Case {
    const char* what;
    std::vector<uint8_t> record;
    int score;
  };
  const Case cases[] = {
      {"11 scattered pairs", scene.record_at(first(11), scattered(11)), 11},
      {"10 scattered pairs", scene.record_at(first(10), scattered(10)), 0},
      {"11 pairs at the probe's own positions", scene.record(11, fp_test::shift(0, 0)), 11},
      {"11 pairs turned by 40 degrees", scene.record(11, fp_test::rotate(40, 24, 24)), 11},
      {"2 pairs of one shift", scene.record(2, fp_test::shift(1, 1)), 0},
      {"no pair", scene.record(0, fp_test::shift(1, 1)), 0},
  };
  for (const Case& c : cases) {
    Template tmpl(alg.layout(), 1);
    tmpl.put(0, c.record);
    EXPECT_EQ(alg.feature_match(tmpl.records(), &tmpl.count), c.score) << c.what;
  }
  // The first record that passes answers; the model buffer runs through the records.
  Template tmpl(alg.layout(), 35);
  tmpl.put(0, scene.record(6, fp_test::rotate(20, 24, 24)));
  tmpl.put(1, scene.record(2, fp_test::shift(1, 1)));
  tmpl.put(2, scene.record(7, fp_test::shift(3, -2)));
  tmpl.put(3, scene.record(15, fp_test::shift(3, -2)));
  EXPECT_EQ(alg.feature_match(tmpl.records(), &tmpl.count), 7);
  EXPECT_EQ(alg.last_match().records, 3);
}

struct Matched {
  int index;
  int shared;  // pairs with the probe; 2 give no consensus
  double tx;   // record = probe + (tx, ty)
  double ty;
};

TEST(WispUpdate, AppendsBelow35ThenReplacesByItsRules) {
  struct Case {
    const char* what;
    int count;
    std::vector<Matched> matched;  // records not listed share 2 scattered features
    int stamp_over_mean;
    int result;
    int replaced;  // -1: appended when result is 1
  };
  const Case cases[] = {
      {"empty template", 0, {}, 0, 1, -1},
      {"34 records, inside and old: appended", 34, {{6, 12, 4, 3}, {8, 12, -3, 2}, {10, 12, 0, -5}}, -40, 1, -1},
      {"35, outside: smallest translation from record 5 on",
       35,
       {{3, 12, 0.5, 0.5}, {5, 12, 2, 1}, {20, 12, 1, 1}, {30, 12, 3, 3}},
       0,
       1,
       20},
      {"35, no consensus anywhere", 35, {}, 0, 0, -1},
      {"35, inside, 24 over the mean", 35, {{5, 12, 4, 3}, {10, 12, -3, 2}, {15, 12, 0, -5}}, 24, 0, -1},
      {"35, inside, 25 over the mean: record 5", 35, {{5, 12, 4, 3}, {10, 12, -3, 2}, {15, 12, 0, -5}}, 25, 1, 5},
      {"35, inside, 25 over the mean, record 5 unmatched",
       35,
       {{6, 12, 4, 3}, {10, 12, -3, 2}, {15, 12, 0, -5}},
       25,
       0,
       -1},
  };
  for (const Case& c : cases) {
    FeatureAlgorithm alg(kWispParams);
    ASSERT_EQ(alg.feature_init(), 0);
    Scene scene(alg.layout());
    Template tmpl(alg.layout(), 35);
    std::vector<std::vector<uint8_t>> records;
    for (int i = 0; i < c.count; ++i) {
      const int stamp = 100 + (i % 5) - 2;  // mean 100 over 35 records
      std::vector<uint8_t> record = scene.record_at({0, 1}, {Point{30, 40}, Point{12, 3}}, stamp, 800 + i);
      for (const Matched& m : c.matched) {
        if (m.index == i) record = scene.record(m.shared, fp_test::shift(m.tx, m.ty), stamp, 800 + i);
      }
      tmpl.put(i, record);
      records.push_back(record);
    }
    set_probe(alg, scene.probe(100 + c.stamp_over_mean));
    const std::vector<uint8_t> probe = current(alg);
    EXPECT_EQ(alg.feature_update(tmpl.records(), &tmpl.count), c.result) << c.what;
    const bool appended = c.result == 1 && c.replaced < 0;
    EXPECT_EQ(tmpl.count, c.count + (appended ? 1 : 0)) << c.what;
    for (int i = 0; i < c.count; ++i) {
      EXPECT_EQ(tmpl.record(i), i == c.replaced ? probe : records[i]) << c.what << ": record " << i;
    }
  }
}

// Records that share nothing enter the translation held in the model buffer,
// (0, 0) at first: a full template of them gives up record 5.
TEST(WispUpdate, RecordsWithoutPairsEnterTheHeldTranslation) {
  for (int shared : {0, 1}) {
    FeatureAlgorithm alg(kWispParams);
    ASSERT_EQ(alg.feature_init(), 0);
    Scene scene(alg.layout());
    Template tmpl(alg.layout(), 35);
    for (int i = 0; i < 35; ++i) tmpl.put(i, scene.record(shared, fp_test::shift(2, 2), 100, 900 + i));
    set_probe(alg, scene.probe(0));
    EXPECT_EQ(alg.feature_update(tmpl.records(), &tmpl.count), 1) << shared << " shared";
    EXPECT_EQ(tmpl.record(5), current(alg)) << shared << " shared";
    EXPECT_EQ(alg.sample_steps(), 0u);
  }
}

// Pairs are listed in the template's feature order and de-duplicated with the
// template side first: of two pairs whose template points share a column, the
// one of the earlier template feature stays, and when both sides lose as many
// pairs the template side's list is the one kept.
TEST(WispChain, PairsAreTakenFromTheTemplateSide) {
  FeatureAlgorithm alg(kWispParams);
  ASSERT_EQ(alg.feature_init(), 0);
  const RecordLayout& layout = alg.layout();
  const fp_test::Descriptor a = fp_test::random_descriptor(11);
  const fp_test::Descriptor b = fp_test::random_descriptor(12);
  std::vector<fp_test::Descriptor> common;
  for (uint32_t i = 0; i < 3; ++i) common.push_back(fp_test::random_descriptor(20 + i));
  const Point pa{10, 10};
  const Point pb{20, 30};
  const Point pc[3] = {{30, 12}, {15, 20}, {10, 38}};  // the last shares probe feature 0's column
  const double dx = 3;
  const double dy = 2;

  fp_test::RecordBuilder probe(layout);
  probe.add(true, a, pa).add(true, b, pb);
  for (int i = 0; i < 3; ++i) probe.add(true, common[i], pc[i]);
  fp_test::RecordBuilder record(layout);
  // Template feature 0 pairs with probe feature 1 and agrees with the shift;
  // template feature 1 pairs with probe feature 0, in the same column but off.
  record.add(true, b, Point{pb.x + dx, pb.y + dy}).add(true, a, Point{pb.x + dx, 5});
  for (int i = 0; i < 3; ++i) record.add(true, common[i], Point{pc[i].x + dx, pc[i].y + dy});
  for (uint32_t i = 0; i < 3; ++i) {
    probe.add(false, fp_test::random_descriptor(40 + i), Point{5.0 + i, 44});
    record.add(false, fp_test::random_descriptor(50 + i), Point{7.0 + i, 44});
  }
  set_probe(alg, probe.bytes());
  Template tmpl(layout, 1);
  tmpl.put(0, record.bytes());
  EXPECT_EQ(alg.feature_match(tmpl.records(), &tmpl.count), 4);
  EXPECT_EQ(alg.last_match().pairs[0], 4);
}

}  // namespace
