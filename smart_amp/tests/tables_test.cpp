// Every generated table equals its rule recomputed in long double, and the
// bass curves pass through their anchor rows.
#include <gtest/gtest.h>
#include <math.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "smart_amp/include/smart_amp.h"
#include "smart_amp/reference/reference.h"

namespace {

// One full turn in radians, taken as twice the arc cosine of -1 so that it carries full long
// double precision.
const long double kTau = 2.0L * acosl(-1.0L);

// Rounds halves away from zero, then saturates. The clamp must come before the cast, because
// converting an out-of-range floating value to an integer is undefined. It matters for invTabF[0]:
// 2^42 / 2048 is 2^31, one above the limit, and becomes 2147483647.
int32_t rule_round(long double v) {
  v = roundl(v);
  if (v > 2147483647.0L) v = 2147483647.0L;
  if (v < -2147483648.0L) v = -2147483648.0L;
  return static_cast<int32_t>(v);
}

// Reverses a six-bit index: 1 becomes 32 and 2 becomes 16.
int reverse6(int k) {
  int r = 0;
  for (int b = 0; b < 6; ++b) r |= ((k >> b) & 1) << (5 - b);
  return r;
}

struct TableRule {
  const char* name;
  const int32_t* table;
  int size;
  std::function<int32_t(int)> rule;
};

std::vector<TableRule> rules() {
  return {
      {"invTabF", invTabF, 2049, [](int i) { return rule_round(ldexpl(1, 42) / (2048 + i)); }},
      {"qlog2", qlog2, 1025, [](int i) { return i == 0 ? 0 : rule_round(ldexpl(log2l(i), 18)); }},
      {"twi_tab_cfft", twi_tab_cfft, 128,
       [](int w) {
         // Words come in cosine, negated-sine pairs whose angles are in bit-reversed order. For w
         // = 2 the pair index 1 reverses to 32, a quarter turn, so words 2 and 3 are 0 and -2^31.
         long double a = kTau * reverse6(w / 2) / 128;
         return rule_round(w % 2 ? -ldexpl(sinl(a), 31) : ldexpl(cosl(a), 31));
       }},
      {"twi_tab_rfft", twi_tab_rfft, 64,
       [](int w) {
         // Here the pairs run in natural order with a positive sine, and the 2^30 scale leaves no
         // value to saturate.
         long double a = kTau * (w / 2) / 128;
         return rule_round(ldexpl(w % 2 ? sinl(a) : cosl(a), 30));
       }},
      {"pilot_tone_coef", pilot_tone_coef, 1024, [](int i) { return rule_round(ldexpl(sinl(kTau * i / 1024), 22)); }},
      {"hamming_win", hamming_win, 127,
       [](int n) { return rule_round(ldexpl(0.54L - 0.46L * cosl(kTau * n / 126), 14)); }},
      {"adf_win", adf_win, 128, [](int n) { return rule_round(ldexpl(0.5L - 0.5L * cosl(kTau * n / 127), 22)); }},
      {"hvx_phase_coef", hvx_phase_coef, 130,
       [](int w) {
         long double a = kTau * 63 * (w / 2) / 128;
         return rule_round(w % 2 ? -ldexpl(sinl(a), 14) : ldexpl(cosl(a), 14));
       }},
  };
}

TEST(SmartAmpTablesTest, EveryEntryFollowsItsRule) {
  for (const TableRule& t : rules()) {
    for (int i = 0; i < t.size; ++i) ASSERT_EQ(t.table[i], t.rule(i)) << t.name << "[" << i << "]";
  }
}

// Literal values catch a mistake that a table and its rule might share. They cover saturation at
// both ends of a range, quarter turns and window end points.
TEST(SmartAmpTablesTest, KnownEntries) {
  EXPECT_EQ(invTabF[0], 2147483647);
  EXPECT_EQ(invTabF[2048], 1073741824);
  EXPECT_EQ(qlog2[1024], 2621440);
  EXPECT_EQ(twi_tab_cfft[0], 2147483647);
  EXPECT_EQ(twi_tab_cfft[1], 0);
  EXPECT_EQ(twi_tab_cfft[2], 0);
  EXPECT_EQ(twi_tab_cfft[3], INT32_MIN);
  EXPECT_EQ(pilot_tone_coef[256], 4194304);
  EXPECT_EQ(hamming_win[63], 16384);
  EXPECT_EQ(adf_win[0], 0);
  EXPECT_EQ(adf_win[127], 0);
}

struct BassCurve {
  const char* name;
  const int32_t* table;
  std::vector<std::pair<double, double>> anchors;
  int direction;  // +1 rising, -1 falling over entries 0 to 255
};

std::vector<BassCurve> bass_curves() {
  return {
      {"BassEn_NLD_data", BassEn_NLD_data,
       {{0, -11401301}, {64, -4304455}, {127, -52042}, {128, 0}, {129, 51636}, {160, 1467721}, {192, 2610783},
        {255, 4175159}},
       +1},
      {"BassEn_cs_data", BassEn_cs_data,
       {{0, 19362281}, {2, 13004214}, {8, 9431923}, {32, 7515981}, {64, 5769044}, {128, 4613599}, {255, 4195499}},
       -1},
  };
}

TEST(SmartAmpTablesTest, BassCurvesAreMonotoneCubicsThroughTheirAnchors) {
  for (const BassCurve& c : bass_curves()) {
    for (const auto& a : c.anchors)
      EXPECT_EQ(c.table[static_cast<int>(a.first)], static_cast<int32_t>(a.second)) << c.name << " at " << a.first;
    // Widening to 64 bits keeps the difference from overflowing, and multiplying by direction lets
    // one strict comparison serve both curves, so equal neighbours fail too.
    for (int i = 1; i < 256; ++i)
      ASSERT_GT(c.direction * (int64_t{c.table[i]} - c.table[i - 1]), 0) << c.name << "[" << i << "]";
    for (int i = 0; i < 256; ++i)
      ASSERT_NEAR(c.table[i], smart_amp_ref::pchip(c.anchors, i), 1.0) << c.name << "[" << i << "]";
  }
  // Entry 256 lies outside the rising range: the curve reaches 4175159 at 255 and then drops to 0.
  EXPECT_EQ(BassEn_NLD_data[256], 0);
}

}  // namespace
