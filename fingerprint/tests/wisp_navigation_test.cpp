// The Wisp library's navigation: half-frame preparation, coverage, centroid,
// block matching and the vote of the template displacements.
#include <gtest/gtest.h>
#include <tee/reset.h>

#include <vector>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/chip/wisp_navigation.h"

namespace {

constexpr int kRows = FPWISP_HALF_ROWS;
constexpr int kCols = FPWISP_STRIDE;

using Prepared = std::vector<int16_t>;

Prepared prepared(int16_t value) { return Prepared(FPWISP_HALF_FRAME_SIZE, value); }

// A texture without repeats: every template finds its place and no other.
Prepared texture() {
  Prepared p(FPWISP_HALF_FRAME_SIZE);
  uint32_t x = 12345;
  for (auto& v : p) {
    x = x * 1103515245u + 12345u;
    v = static_cast<int16_t>(300 + (x >> 16) % 2700);
  }
  return p;
}

TEST(WispNavigation, PreparationAgainstTheBackground) {
  std::vector<uint8_t> background(FPWISP_HALF_FRAME_SIZE);
  for (int i = 0; i < FPWISP_HALF_FRAME_SIZE; ++i) background[i] = static_cast<uint8_t>(50 + (i * 7) % 40);
  Prepared out = prepared(-1);
  fpwisp_nav_prepare(background.data(), background.data(), out.data());
  EXPECT_EQ(out, prepared(0));

  // Every sample raised alike: the row means are all equal, so nothing is
  // taken for a stripe.
  std::vector<uint8_t> flat_background(FPWISP_HALF_FRAME_SIZE, 100), raised(FPWISP_HALF_FRAME_SIZE, 180);
  fpwisp_nav_prepare(raised.data(), flat_background.data(), out.data());
  const int16_t lift = static_cast<int16_t>((1 << 20) / (1024 - 360) - (1 << 20) / (1024 - 200));
  EXPECT_EQ(out, prepared(lift));

  // One row raised alone is a stripe: it keeps only its smoothed share.
  std::vector<uint8_t> stripe = flat_background;
  for (int c = 0; c < kCols; ++c) stripe[10 * kCols + c] = 180;
  fpwisp_nav_prepare(stripe.data(), flat_background.data(), out.data());
  EXPECT_GT(out[10 * kCols + 5], 0);
  EXPECT_LT(out[10 * kCols + 5], lift / 2);
}

TEST(WispNavigation, Coverage) {
  std::vector<uint8_t> map(FPWISP_HALF_FRAME_SIZE, 0xAA);
  EXPECT_EQ(fpwisp_nav_area(prepared(0).data(), map.data()), 0);
  for (int r = 0; r < kRows; ++r) EXPECT_EQ(map[r * kCols], 0);
  EXPECT_EQ(fpwisp_nav_area(prepared(201).data(), map.data()), 100);
  EXPECT_EQ(fpwisp_nav_area(prepared(200).data(), map.data()), 0);

  // A ring of width 1 around one sample fills it; a sample beside the ring
  // is reached from too few directions.
  Prepared ring = prepared(0);
  for (int r = 9; r <= 11; ++r) {
    for (int c = 19; c <= 21; ++c) ring[r * kCols + c] = 1000;
  }
  ring[10 * kCols + 20] = 0;
  EXPECT_EQ(fpwisp_nav_area(ring.data(), map.data()), 9 * 100 / 1152);
  EXPECT_EQ(map[10 * kCols + 20], 255);
  EXPECT_EQ(map[10 * kCols + 22], 0);

  // Rays stop at the map's edges: a sample on the border rows and columns is
  // examined without reading outside the map (clean under the sanitizers).
  Prepared edges = prepared(0);
  for (int c = 1; c < kCols; ++c) edges[c] = edges[(kRows - 1) * kCols + c] = 1000;
  fpwisp_nav_area(edges.data(), map.data());
  EXPECT_EQ(map[1 * kCols + 1], 0);
}

TEST(WispNavigation, Centroid) {
  int row = -1, col = -1;
  fpwisp_nav_centroid(prepared(0).data(), &row, &col);
  EXPECT_EQ(row, 0);
  EXPECT_EQ(col, 0);

  Prepared p = prepared(0);
  p[5 * kCols + 10] = 300;
  p[7 * kCols + 14] = 300;
  p[22 * kCols + 10] = 300;  // row 22: not counted
  p[5 * kCols + 47] = 300;   // column 47: not counted
  p[1 * kCols + 10] = 300;   // row 1: not counted
  fpwisp_nav_centroid(p.data(), &row, &col);
  EXPECT_EQ(row, 6);
  EXPECT_EQ(col, 12);
}

TEST(WispNavigation, Match) {
  const Prepared previous = texture();
  Prepared right = prepared(500);  // the previous image moved 4 columns right
  for (int r = 0; r < kRows; ++r) {
    for (int c = 4; c < kCols; ++c) right[r * kCols + c] = previous[r * kCols + c - 4];
  }
  const Prepared bare = prepared(50);
  Prepared elsewhere = previous;  // no value of it lies near the current's
  for (auto& v : elsewhere) v = static_cast<int16_t>(v + 5000);
  struct Case {
    const char* name;
    const Prepared* previous;
    const Prepared* current;
    int row, col;
    int expected;
  };
  const Case cases[] = {
      {"centroid row 2", &previous, &previous, 2, 24, 0},
      {"identical", &previous, &previous, 12, 24, fpwisp::kNoColumnMotion},
      {"4 columns right", &previous, &right, 12, 24, 4},
      {"nothing matches", &elsewhere, &previous, 12, 24, 0},
      {"no finger around", &previous, &bare, 12, 24, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fpwisp_nav_match(c.previous->data(), c.current->data(), 0, 0, c.row, c.col), c.expected) << c.name;
  }
}

TEST(WispNavigation, VoteOfTheDisplacements) {
  using Samples = std::vector<fpwisp::NavSample>;
  auto repeat = [](Samples s, int n, fpwisp::NavSample v) {
    for (int i = 0; i < n; ++i) s.push_back(v);
    return s;
  };
  Samples distant;  // 18 samples 6 columns apart: every one opens a cluster
  for (int k = 0; k < 18; ++k) distant.push_back({0, 12 + 6 * k});
  struct Case {
    const char* name;
    Samples samples;
    int expected;
  };
  const Case cases[] = {
      {"none", {}, 0},
      {"mostly still", repeat(repeat({}, 5, {0, 1}), 4, {0, 6}), fpwisp::kNoColumnMotion},
      {"4 of 9 still", repeat(repeat({}, 4, {0, 1}), 5, {0, 8}), -8},
      {"one cluster", repeat({}, 6, {1, -4}), 4},
      {"5 and 4 in opposite directions", repeat(repeat({}, 5, {0, 3}), 4, {0, -3}), 0},
      {"8 and 4 in opposite directions", repeat(repeat({}, 8, {0, 3}), 4, {0, -3}), -3},
      {"5 and 4 in one direction", repeat(repeat({}, 5, {0, 3}), 4, {0, 9}), -3},
      {"centre truncated", {{0, 4}, {0, 5}, {0, 5}}, -4},
      {"18 distant samples", distant, -12},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fpwisp::nav_vote(c.samples.data(), static_cast<int>(c.samples.size())), c.expected) << c.name;
  }
}

}  // namespace
