// Proposal against its oracle: the anchors, decoding and clipping, the size
// filter, the stable sort with NaN last, the greedy suppression and its
// outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "libfaceverify/engine/layers/proposal.h"
#include "libfaceverify/testing/float_layer_oracles.h"
#include "libfaceverify/testing/layer_oracles.h"

namespace fv {
namespace {

using fvtest::float_values;
using fvtest::OracleBox;

// The layer takes these three in this order. For a w x h map, scores have 9 planes, one per
// anchor, and deltas have 36, four per anchor; info holds image height, width and scale.
struct Inputs {
  Tensor scores, deltas, info;
};

// Scores from a list (cycled), corrections 0 except dw = dh = shrink[a] for
// anchor a (−1000 makes a box of zero size).
Inputs make(int32_t w, int32_t h, const std::vector<float>& scores, float img_h, float img_w, float img_scale,
            const std::vector<float>& shrink = std::vector<float>(9, 0.0f)) {
  Inputs in{Tensor(w, h, 9, ELEM_FLOAT32), Tensor(w, h, 36, ELEM_FLOAT32), Tensor(3, 1, 1, ELEM_FLOAT32)};
  for (size_t i = 0; i < in.scores.total(); i++) in.scores.ptr<float>()[i] = scores[i % scores.size()];
  for (int32_t ch = 0; ch < 36; ch++) {
    // Plane ch belongs to anchor ch / 4, and ch % 4 picks dx, dy, dw or dh. Plane 6, for example,
    // is dw of anchor 1. The size corrections act through an exponential, so 0 keeps the anchor's
    // size.
    const float v = (ch % 4 >= 2) ? shrink[ch / 4] : 0.0f;
    for (size_t i = 0; i < size_t(w) * h; i++) in.deltas.channel_ptr<float>(ch)[i] = v;
  }
  // Height comes before width, the reverse of the order in which make takes the map's w and h.
  in.info.ptr<float>()[0] = img_h;
  in.info.ptr<float>()[1] = img_w;
  in.info.ptr<float>()[2] = img_scale;
  return in;
}

// The tests build ProposalParams from brace lists in this same order, with the stride before the
// base.
void set(ProposalLayer& l, const fvtest::ProposalParams& p) {
  l.anchor_stride = p.anchor_stride;
  l.anchor_base = p.anchor_base;
  l.max_candidates = p.max_candidates;
  l.max_proposals = p.max_proposals;
  l.overlap_threshold = p.overlap_threshold;
  l.min_box_size = p.min_box_size;
}

// The layer's two outputs as boxes, after checking them against the oracle
// bit for bit.
std::vector<OracleBox> run(const Inputs& in, const fvtest::ProposalParams& p, int* code = nullptr) {
  ProposalLayer l;
  set(l, p);
  std::vector<Tensor> out(2);
  const int r = l.forward({in.scores, in.deltas, in.info}, out);
  if (code) *code = r;
  // A refused or empty run returns no boxes and skips the oracle; tests that expect one read the
  // code instead.
  if (r != 0) return {};
  // Boxes lie one to a row of four floats, and the second output holds one score per row, so its
  // width must equal the box count.
  EXPECT_EQ(4, out[0].w);
  EXPECT_EQ(out[0].h, out[1].w);
  std::vector<OracleBox> got;
  for (int32_t k = 0; k < out[0].h; k++) {
    const float* b = out[0].ptr<float>() + 4 * k;
    got.push_back({b[0], b[1], b[2], b[3], out[1].ptr<float>()[k]});
  }
  const float info[3] = {in.info.ptr<float>()[0], in.info.ptr<float>()[1], in.info.ptr<float>()[2]};
  const std::vector<OracleBox> want = fvtest::oracle_proposal(in.scores, in.deltas, info, p);
  EXPECT_EQ(want.size(), got.size());
  for (size_t k = 0; k < std::min(want.size(), got.size()); k++) {
    // Comparing bytes lets NaN scores match, which == never would.
    EXPECT_EQ(0, std::memcmp(&want[k], &got[k], sizeof(OracleBox))) << "box " << k;
  }
  return got;
}

TEST(Proposal, AnchorsOfBase16) {
  // Each row of the table is one shape at 8, 16 and 32 times its size: 21 x 11, 15 x 15 and 11 x
  // 22. All are centred on 8, half the base, with the half extent taken as (width - 1) / 2: -75.5
  // + 167 / 2 = 8.
  const float want[9][4] = {{-75.5f, -35.5f, 168, 88},    {-159.5f, -79.5f, 336, 176},   {-327.5f, -167.5f, 672, 352},
                            {-51.5f, -51.5f, 120, 120},   {-111.5f, -111.5f, 240, 240},  {-231.5f, -231.5f, 480, 480},
                            {-35.5f, -79.5f, 88, 176},    {-79.5f, -167.5f, 176, 352},   {-167.5f, -343.5f, 352, 704}};
  ProposalBox a[9];
  proposal_anchors(16, a);
  for (int i = 0; i < 9; i++) {
    EXPECT_EQ(want[i][0], a[i].x) << i;
    EXPECT_EQ(want[i][1], a[i].y) << i;
    EXPECT_EQ(want[i][2], a[i].width) << i;
    EXPECT_EQ(want[i][3], a[i].height) << i;
  }
  for (int32_t base : {1, 7, 16, 33, 100}) {
    const std::vector<OracleBox> o = fvtest::oracle_anchors(base);
    proposal_anchors(base, a);
    // Only the four coordinates are compared, which works because OracleBox begins with the same
    // four floats as ProposalBox; its score follows them.
    for (int i = 0; i < 9; i++) EXPECT_EQ(0, std::memcmp(&o[i], &a[i], sizeof a[i])) << base << " " << i;
  }
}

TEST(Proposal, ZeroCorrectionsGiveTheAnchorsShiftedAndClipped) {
  // Distinct scores, no suppression (boxes with iou 1 stay at threshold 1).
  std::vector<float> scores(9 * 6);
  // 37 and 54 share no factor, so this yields each of 0 to 53 once. Every score then names the one
  // cell it came from.
  for (size_t i = 0; i < scores.size(); i++) scores[i] = static_cast<float>((i * 37) % 54);
  const Inputs in = make(3, 2, scores, 300.0f, 400.0f, 1.0f);
  const std::vector<OracleBox> got = run(in, {16, 16, 0, 1000, 1.0f, 0});
  ASSERT_EQ(54u, got.size());
  ProposalBox a[9];
  proposal_anchors(16, a);
  for (const OracleBox& b : got) {
    const size_t k = std::find(scores.begin(), scores.end(), b.score) - scores.begin();
    // Undoes the layout of planes of 3 x 2 cells: k = 34 is anchor 5, row 1, column 1.
    const size_t an = k / 6, i = (k % 6) / 3, j = k % 3;
    const float x = std::max(std::min(a[an].x + 16.0f * j, 399.0f), 0.0f);
    const float y = std::max(std::min(a[an].y + 16.0f * i, 299.0f), 0.0f);
    EXPECT_EQ(x, b.x) << k;
    EXPECT_EQ(y, b.y) << k;
    // The width is cut only at the right edge, measured from the clipped x. What hung over the
    // left edge is not taken off: anchor 0 in column 0 moves from -75.5 to 0 and keeps its full
    // width of 168. Heights follow the same rule.
    EXPECT_EQ(std::max(std::min(a[an].width, 400.0f - x), 0.0f), b.width) << k;
    EXPECT_EQ(std::max(std::min(a[an].height, 300.0f - y), 0.0f), b.height) << k;
  }
  for (size_t k = 1; k < got.size(); k++) EXPECT_GT(got[k - 1].score, got[k].score);
}

TEST(Proposal, SelectionCases) {
  const std::vector<float> descending = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  const std::vector<float> zero_size(9, -1000.0f);
  // Only anchor 0 keeps its size; the other eight shrink to nothing and fall to a size filter of
  // 1.
  std::vector<float> only_first(9, -1000.0f);
  only_first[0] = 0.0f;
  const float nan = std::nanf("");
  struct Row {
    const char* what;
    Inputs in;
    fvtest::ProposalParams p;
    std::vector<float> scores;  // of the output, in order
  };
  // A 10 × 10 image clips every anchor to the whole image: iou 1.
  const Row rows[] = {
      {"iou equal to the threshold keeps both", make(1, 1, descending, 10, 10, 1), {16, 16, 0, 100, 1.0f, 0},
       descending},
      {"iou above the threshold suppresses", make(1, 1, descending, 10, 10, 1), {16, 16, 0, 100, 0.99f, 0}, {9}},
      {"zero-area boxes never suppress", make(1, 1, descending, 10, 10, 1, zero_size), {16, 16, 0, 100, -1.0f, 0},
       descending},
      {"max_candidates 3 of 10", make(5, 2, {10, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, 10, 1, only_first),
       {16, 16, 3, 100, 1.0f, 1}, {10, 9, 8}},
      {"max_candidates 0 keeps all", make(5, 2, {10, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, 10, 1, only_first),
       {16, 16, 0, 100, 1.0f, 1}, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"max_proposals cuts the list", make(1, 1, descending, 10, 10, 1), {16, 16, 0, 2, 1.0f, 0}, {9, 8}},
      {"size filter scaled by the image scale", make(1, 1, descending, 10, 10, 2), {16, 16, 0, 100, 1.0f, 5},
       descending},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<float> got;
    for (const OracleBox& b : run(r.in, r.p)) got.push_back(b.score);
    EXPECT_EQ(r.scores, got);
  }
  int code = 0;
  run(make(1, 1, descending, 10, 10, 2), {16, 16, 0, 100, 1.0f, 6}, &code);
  EXPECT_EQ(-100, code);  // 10 < 6 × 2: no box survives
  run(make(1, 1, descending, 10, 10, 1), {16, 16, 0, -4, 1.0f, 0}, &code);
  EXPECT_EQ(-100, code);  // max_proposals below 0 taken as 0

  // NaN sorts after every number; equal scores keep their order (k order).
  const std::vector<OracleBox> with_nan = run(make(1, 1, {3, nan, 5, 1, nan, 2, 4, 0, 6}, 10, 10, 1),
                                              {16, 16, 0, 100, 1.0f, 0});
  ASSERT_EQ(9u, with_nan.size());
  EXPECT_EQ(6.0f, with_nan[0].score);
  EXPECT_TRUE(std::isnan(with_nan[7].score) && std::isnan(with_nan[8].score));
  // With all scores equal, only a stable sort keeps the scan order: anchor by anchor, and within
  // each the three columns. The stride of 100 sets the columns far enough apart to tell them by x.
  const std::vector<OracleBox> equal = run(make(3, 1, {1}, 500, 500, 1), {100, 16, 0, 100, 1.0f, 0});
  ProposalBox a[9];
  proposal_anchors(16, a);
  ASSERT_EQ(27u, equal.size());
  for (size_t k = 0; k < 27; k++) {
    const float x = std::max(a[k / 3].x + 100.0f * (k % 3), 0.0f);
    EXPECT_EQ(x, equal[k].x) << k;
    EXPECT_EQ(std::min(a[k / 3].width, 500.0f - x), equal[k].width) << k;
  }
}

TEST(Proposal, RandomMapsEqualTheOracle) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> score(0.0f, 1.0f), delta(-0.6f, 0.6f);
  for (int trial = 0; trial < 6; trial++) {
    // The scores given here are placeholders, overwritten just below. Image height and scale grow
    // with the trial, as do the stride, base, threshold and size limit.
    Inputs in = make(4 + trial, 3, {0}, 200.0f + 30 * trial, 260.0f, 1.0f + 0.25f * trial);
    for (size_t i = 0; i < in.scores.total(); i++) in.scores.ptr<float>()[i] = score(rng);
    for (size_t i = 0; i < in.deltas.total(); i++) in.deltas.ptr<float>()[i] = delta(rng);
    // Trial 2 alone runs without a candidate limit. The boxes are not needed here, since run()
    // itself compares them with the oracle.
    run(in, {8 + trial, 4 + 2 * trial, trial == 2 ? 0 : 40, 25, 0.3f + 0.1f * trial, trial});
  }
}

TEST(Proposal, OutputsAndRefusedInputs) {
  const Inputs in = make(2, 2, {1, 2, 3}, 100, 100, 1);
  ProposalLayer l;
  set(l, {16, 16, 0, 5, 0.5f, 0});
  // The number of output tensors decides what is returned: one asks for boxes alone, two for boxes
  // and scores. The boxes must be the same either way.
  std::vector<Tensor> one(1);
  ASSERT_EQ(0, l.forward({in.scores, in.deltas, in.info}, one));
  EXPECT_EQ(4, one[0].w);
  std::vector<Tensor> two(2);
  ASSERT_EQ(0, l.forward({in.scores, in.deltas, in.info}, two));
  EXPECT_EQ(float_values(one[0]), float_values(two[0]));
  EXPECT_EQ(two[0].h, two[1].w);

  const Tensor eight(2, 2, 8, ELEM_FLOAT32), deltas35(2, 2, 35, ELEM_FLOAT32), narrow(1, 2, 36, ELEM_FLOAT32);
  const Tensor info2(2, 1, 1, ELEM_FLOAT32), int_scores(2, 2, 9, ELEM_INT16);
  // Each row breaks one requirement: 9 score planes, 36 delta planes, maps of equal width, three
  // info values, float scores, and three inputs.
  const std::vector<std::vector<Tensor>> bad = {
      {eight, in.deltas, in.info},      {in.scores, deltas35, in.info}, {in.scores, narrow, in.info},
      {in.scores, in.deltas, info2},    {int_scores, in.deltas, in.info}, {in.scores, in.deltas},
  };
  for (size_t i = 0; i < bad.size(); i++) {
    std::vector<Tensor> out(1);
    EXPECT_EQ(-1, l.forward(bad[i], out)) << i;
    // A refusal must leave the output as it was, here still empty.
    EXPECT_TRUE(out[0].empty()) << i;
  }
}

}  // namespace
}  // namespace fv
