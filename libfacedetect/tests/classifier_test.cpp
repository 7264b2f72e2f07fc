/*
 * Checks how a classifier is built from its options and how its models score one window, all
 * inside fixed memory blocks. An Arena owns the block that classifiers and feature images are
 * carved from, so it has to outlive them. The scoring tests install a small hand-made view table
 * through TinyView and only then build the classifier. Window turns raw pixels into a feature
 * image, which is bound with Classifier_setImage before HidModel_evaluate runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "libfacedetect/src/classifier.h"
#include "libfacedetect/src/test_seams.h"
#include "platform/testing/stderr_capture.h"

namespace {

using testing_support::StderrCapture;

// Ties a memory block to a scope: whatever was built in it is gone once the Arena is destroyed.
struct Arena {
  fd::Memblock mb{};
  explicit Arena(int bytes) { EXPECT_EQ(fd::Memblock_create(&mb, bytes), 0); }
  ~Arena() { fd::Memblock_release(&mb); }
};

std::vector<std::pair<int, int>> angles(const fd::Classifier* c) {
  std::vector<std::pair<int, int>> a;
  for (int i = 0; i < c->count; ++i) a.emplace_back(c->models[i]->yaw, c->models[i]->roll);
  return a;
}

// Returns a pointer into the arena, so nobody frees it separately. EXPECT only records a failure
// and carries on, so after a failed build the caller gets whatever Classifier_create left in c.
fd::Classifier* makeClassifier(Arena& arena, int directions, int frontal, int half, int full) {
  fd::Classifier* c = nullptr;
  EXPECT_EQ(fd::Classifier_create(&arena.mb, &c, directions, frontal, half, full), 0);
  return c;
}

// An option of 0 leaves a pose out, 1 keeps it at roll 0 and 2 adds the rolls -30 and 30. With all
// three at 2 that makes 3 frontal, 6 half-profile and 6 full-profile models, 15 for one direction
// and 60 for four.
TEST(Classifier, ModelsOfTheOptions) {
  Arena arena(fd::Classifier_calcMemSize(15));
  const fd::Classifier* c = makeClassifier(arena, 1, 2, 2, 2);
  EXPECT_EQ(angles(c), (std::vector<std::pair<int, int>>{{0, 0},
                                                         {0, -30}, {0, 30},
                                                         {-45, 0}, {45, 0},
                                                         {-45, -30}, {45, 30},
                                                         {-45, 30}, {45, -30},
                                                         {-90, 0}, {90, 0},
                                                         {-90, -30}, {90, 30},
                                                         {-90, 30}, {90, -30}}));
  // Empties the block for the next build, which reuses the same memory, so the old c must not be
  // read again before it is reassigned.
  fd::Memblock_clear(&arena.mb);
  c = makeClassifier(arena, 15, 2, 2, 2);
  ASSERT_EQ(c->count, 60);
  std::vector<int> frontalRolls, view2;
  for (int i = 0; i < c->count; ++i) {
    const fd::HidModel* m = c->models[i];
    if (m->view == 0) frontalRolls.push_back(m->roll);
    // This view has roll -30 when upright. Code 2 turns it by 90 to 60 and code 6 by -90 to -120.
    // Code 7 also mirrors it, which makes the roll 30, and the turn by -90 then gives -60.
    if (m->view == 1 && (m->code == 2 || m->code == 6 || m->code == 7)) view2.push_back(m->roll);
    // A fresh model starts with its whole second stage switched on.
    EXPECT_EQ(m->stage2Active, m->stage2Count);
  }
  EXPECT_EQ(frontalRolls, (std::vector<int>{0, 90, 180, -90}));
  EXPECT_EQ(view2, (std::vector<int>{60, -120, -60}));

  fd::Memblock_clear(&arena.mb);
  c = makeClassifier(arena, 1, 1, 0, 0);
  EXPECT_EQ(angles(c), (std::vector<std::pair<int, int>>{{0, 0}}));
  fd::Memblock_clear(&arena.mb);
  c = makeClassifier(arena, 1, 1, 1, 0);
  EXPECT_EQ(angles(c), (std::vector<std::pair<int, int>>{{0, 0}, {-45, 0}, {45, 0}}));
  fd::Memblock_clear(&arena.mb);
  // Leaving out all poses is no error: the build succeeds with an empty classifier.
  c = makeClassifier(arena, 15, 0, 0, 0);
  EXPECT_EQ(c->count, 0);
}

// The struct's own size is taken off so that the figures do not depend on its layout. Mask 2 names
// a single direction, yet it is budgeted like all four: 998016 = 4 x 249504.
TEST(Classifier, ArenaBudget) {
  EXPECT_EQ(fd::Classifier_calcMemSize(1) - static_cast<int>(sizeof(fd::Classifier)), 249504);
  EXPECT_EQ(fd::Classifier_calcMemSize(2) - static_cast<int>(sizeof(fd::Classifier)), 998016);
  EXPECT_EQ(fd::Classifier_calcMemSize(15) - static_cast<int>(sizeof(fd::Classifier)), 998016);
  // The budget holds the fullest classifier exactly (the arena adds its own
  // 16 bytes of alignment slack).
  for (int directions : {1, 15}) {
    Arena arena(fd::Classifier_calcMemSize(directions));
    fd::Classifier* c = nullptr;
    StderrCapture err;
    EXPECT_EQ(fd::Classifier_create(&arena.mb, &c, directions, 2, 2, 2), 0) << err.text();
  }
}

// With 100 bytes an allocation made by Classifier_create itself fails; with 20000 that one fits
// and a model's allocation fails deeper down. Each caller on the way out adds its own report, so
// the chain runs from the innermost function outwards.
TEST(Classifier, ArenaExhaustionReportsTheChain) {
  struct Case {
    int bytes;
    std::vector<std::string> chain;
  };
  const std::string mod = "libfacedetect/src/classifier(";
  const Case cases[] = {
      {100, {"mbMalloc, libfacedetect/src/memblock(124)", "Classifier_create, " + mod + "260)"}},
      {20000,
       {"mbMalloc, libfacedetect/src/memblock(124)", "HidModel_alloc, " + mod + "78)",
        "HidModel_createFrom, " + mod + "137)", "Classifier_addHidModelOnDir, " + mod + "220)",
        "Classifier_create, " + mod + "289)"}},
  };
  for (const Case& k : cases) {
    Arena arena(k.bytes);
    fd::Classifier* c = nullptr;
    StderrCapture err;
    EXPECT_EQ(fd::Classifier_create(&arena.mb, &c, 1, 2, 2, 2), -1);
    EXPECT_EQ(c, nullptr);
    const std::string text = err.text();
    size_t at = 0;
    for (const std::string& step : k.chain) {
      // The search starts where the last step was found, so the steps have to appear in this
      // order, though other text may lie between them.
      const size_t found = text.find("in function " + step, at);
      ASSERT_NE(found, std::string::npos) << step << "\n" << text;
      at = found;
    }
  }
}

TEST(Classifier, LabelMaps) {
  for (int c = 0; c < 8; ++c) {
    std::vector<int> seen(fd::kLbpLabelCount, 0);
    // Counts how often each label is hit. All ones means that no two labels land on the same one
    // and none is lost.
    for (int l = 0; l < fd::kLbpLabelCount; ++l) ++seen[fd::kLabelMaps[c][l]];
    EXPECT_EQ(seen, std::vector<int>(fd::kLbpLabelCount, 1)) << "code " << c << " is a permutation";
    // Label 56 is what a flat window gives, and a flat window stays flat however it is turned, so
    // it has to map to itself.
    for (int l : {56, 57, 58}) EXPECT_EQ(fd::kLabelMaps[c][l], l) << "code " << c;
    for (int l = 0; l < fd::kLbpLabelCount; ++l) {
      if (c == 0) {
        EXPECT_EQ(fd::kLabelMaps[c][l], l);
      }
      // A mirror image taken twice is the original.
      if (c % 2 == 1) {
        EXPECT_EQ(fd::kLabelMaps[c][fd::kLabelMaps[c][l]], l) << "code " << c << " label " << l;
      }
    }
  }
  // A quarter turn moves a single neighbour two bits on: the bright pixel
  // above the centre (pattern 2, label 1) becomes the one on its right
  // (pattern 8, label 3), read back in the upright model as bit 1.
  EXPECT_EQ(fd::kLabelMaps[0][1], 1);
  EXPECT_EQ(fd::kLabelMaps[2][3], 1);
}

// Records of a one-view table built by hand.
struct TinyView {
  // First-stage records come first, with the second-stage ones right behind. The view and the
  // installed table point into this buffer, so it must not be resized once the constructor has
  // run.
  std::vector<uint8_t> data;
  fd::ViewModel view{};
  TinyView(int yaw, int roll, int stage1Count, int stage2Count) {
    // Zero filled, so weights and thresholds that a test does not write count as 0.
    data.assign(static_cast<size_t>(stage1Count) * fd::kStage1RecordSize +
                    static_cast<size_t>(stage2Count) * fd::kStage2RecordSize,
                0);
    view = fd::ViewModel{yaw, roll, stage1Count, stage2Count, data.data(),
                         data.data() + static_cast<size_t>(stage1Count) * fd::kStage1RecordSize};
  }
  uint8_t* s1(int k) { return data.data() + static_cast<size_t>(k) * fd::kStage1RecordSize; }
  uint8_t* s2(int k) { return const_cast<uint8_t*>(view.stage2Records) + static_cast<size_t>(k) * fd::kStage2RecordSize; }
  // Has to run before the classifier is built. The destructor takes the table out again, so no
  // pointer to this object stays behind in the seam.
  void install() { fd::seam::setViewTable(&view, 1, data.data()); }
  ~TinyView() { fd::seam::setViewTable(nullptr, 0, nullptr); }
};

// One window of pixels as a feature image. The image lies in the struct's own arena, so a model
// bound to it must not be evaluated once the Window is gone.
struct Window {
  Arena arena{1 << 16};
  fd::FeatureImage* f = nullptr;
  explicit Window(const std::vector<uint8_t>& px) {
    fd::Image im;
    fd::Image_assign(&im, const_cast<uint8_t*>(px.data()), fd::kWindowSide, fd::kWindowSide, fd::kWindowSide);
    EXPECT_EQ(fd::FeatureImage_create(&arena.mb, &f, &im, 0, 0, 0, 0), 0);
  }
  const uint8_t* origin() const { return f->images[0].data; }
};

// Builds the eight orientations of one random view and demands that each gives the turned image
// the very sum that the upright model gives the original.
TEST(Classifier, OrientedModelsScoreTheTurnedImageAsTheUprightOne) {
  std::mt19937 rng(7);
  TinyView tiny(-45, -30, 6, 8);
  auto byte = [&rng](int lo, int hi) { return static_cast<uint8_t>(std::uniform_int_distribution<int>(lo, hi)(rng)); };
  for (int k = 0; k < 6; ++k) {
    uint8_t* r = tiny.s1(k);
    // Cells off the label planes' zero frame: the frame's 0 is a real
    // label, which no label map can turn with the image.
    r[0] = byte(0, 1), r[1] = byte(2, 21), r[2] = byte(2, 21);
    for (int i = 0; i < fd::kLbpLabelCount; ++i) r[fd::kStage1Weights + i] = byte(0, 255);
    // The lowest 16-bit value. Six first-stage and eight second-stage byte weights cannot take a
    // sum that low, so no window is rejected and the full sums can be compared.
    fd::writeThreshold(r + fd::kStage1Threshold, -32768);
  }
  for (int k = 0; k < 8; ++k) {
    uint8_t* r = tiny.s2(k);
    for (int i = 0; i < fd::kStage2Points; ++i) r[3 * i] = byte(0, 4), r[3 * i + 1] = byte(0, 23), r[3 * i + 2] = byte(0, 23);
    for (int i = 0; i < 16; ++i) r[fd::kStage2Weights + i] = byte(0, 255);
    fd::writeThreshold(r + fd::kStage2Threshold, -32768);
  }
  tiny.install();
  Arena arena(fd::Classifier_calcMemSize(15));
  // The table's only view is a half profile at roll -30, which needs option 2. The view and its
  // mirror image in four directions make the 8 models.
  fd::Classifier* c = makeClassifier(arena, 15, 0, 2, 0);
  ASSERT_EQ(c->count, 8);
  // Where the upright sample (x, y) lies in the image turned by each code.
  auto turned = [](int code, int x, int y) -> std::pair<int, int> {
    // The last pixel index. Even codes are plain turns, odd ones include a mirror: code 2 sends
    // the top left sample (0, 0) to the top right (e, 0), a quarter turn clockwise.
    const int e = fd::kWindowSide - 1;
    switch (code) {
      case 0: return {x, y};
      case 1: return {e - x, y};
      case 2: return {e - y, x};
      case 3: return {e - y, e - x};
      case 4: return {e - x, e - y};
      case 5: return {x, e - y};
      case 6: return {y, e - x};
      default: return {y, x};
    }
  };
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<uint8_t> px(fd::kWindowSide * fd::kWindowSide);
    // Few grey levels, so that equal neighbours (and their strict
    // comparisons) are common.
    for (auto& p : px) p = static_cast<uint8_t>(40 * byte(0, 5));
    Window upright(px);
    fd::HidModel* base = c->models[0];
    // A one-model classifier on the stack makes Classifier_setImage bind just this model, which
    // still belongs to the arena.
    fd::Classifier one{1, {base}, nullptr};
    fd::Classifier_setImage(&one, upright.f);
    int32_t want1 = 0, want2 = 0;
    // With no second-stage record active the sum is that of the first stage alone, so a mismatch
    // shows which stage it comes from.
    base->stage2Active = 0;
    ASSERT_TRUE(fd::HidModel_evaluate(base, upright.origin(), &want1));
    base->stage2Active = base->stage2Count;
    ASSERT_TRUE(fd::HidModel_evaluate(base, upright.origin(), &want2));
    for (int code = 1; code < 8; ++code) {
      std::vector<uint8_t> t(px.size());
      for (int y = 0; y < fd::kWindowSide; ++y) {
        for (int x = 0; x < fd::kWindowSide; ++x) {
          // The mapping is one to one, so t is filled completely.
          auto [tx, ty] = turned(code, x, y);
          t[static_cast<size_t>(ty * fd::kWindowSide + tx)] = px[static_cast<size_t>(y * fd::kWindowSide + x)];
        }
      }
      Window w(t);
      fd::HidModel* m = c->models[code];
      // The loop relies on the models being stored in code order.
      ASSERT_EQ(m->code, code);
      fd::Classifier list{1, {m}, nullptr};
      fd::Classifier_setImage(&list, w.f);
      int32_t got1 = 0, got2 = 0;
      m->stage2Active = 0;
      ASSERT_TRUE(fd::HidModel_evaluate(m, w.origin(), &got1));
      m->stage2Active = m->stage2Count;
      ASSERT_TRUE(fd::HidModel_evaluate(m, w.origin(), &got2));
      EXPECT_EQ(got1, want1) << "first stage, code " << code << ", trial " << trial;
      EXPECT_EQ(got2, want2) << "both stages, code " << code << ", trial " << trial;
    }
  }
}

TEST(Classifier, ScoringRules) {
  // A flat window: label 56 everywhere inside, every comparison false
  // (code 0).
  const std::vector<uint8_t> flat(fd::kWindowSide * fd::kWindowSide, 100);
  struct Case {
    const char* name;
    int pairBound;       // read
    // The values would turn the outcome round if they were used as the bound: 30000 would reject
    // the case that must pass, and -30000 would let through the one that must fail.
    int firstOfPair;     // never read
    // Compared with the running sum after each record: 12 + 3 = 15, then 15 + 4 = 19. Reaching the
    // bound is enough.
    int stage2Bounds[2];
    bool accepted;
    // The final sum less the last bound, with a cap: 19 - (-6) = 25, while 19 + 2000 = 2019 is cut
    // to 1000.
    int score;
  };
  // First stage: 5 + 7 = 12; second stage: +3, then +4.
  const Case cases[] = {
      {"sum at the pair bound passes", 12, 30000, {-5, -6}, true, 25},
      {"sum below the pair bound fails", 13, -30000, {-5, -6}, false, 0},
      {"sum at each second-stage bound passes", 0, 0, {15, 19}, true, 0},
      {"falls below the first second-stage bound", 0, 0, {16, 0}, false, 0},
      {"falls below the last second-stage bound", 0, 0, {15, 20}, false, 0},
      {"the score is at most 1000", 0, 0, {0, -2000}, true, 1000},
  };
  for (const Case& k : cases) {
    TinyView tiny(0, 0, 2, 2);
    const int s1Weights[2] = {5, 7};
    for (int r = 0; r < 2; ++r) {
      uint8_t* rec = tiny.s1(r);
      rec[0] = static_cast<uint8_t>(r), rec[1] = 10, rec[2] = 12;
      // Only label 56 carries weight, so reading some other label would lower the sum.
      rec[fd::kStage1Weights + 56] = static_cast<uint8_t>(s1Weights[r]);
      fd::writeThreshold(rec + fd::kStage1Threshold, static_cast<int16_t>(r == 1 ? k.pairBound : k.firstOfPair));
      uint8_t* rec2 = tiny.s2(r);
      for (int i = 0; i < fd::kStage2Points; ++i) rec2[3 * i] = static_cast<uint8_t>(i % 5), rec2[3 * i + 1] = 5, rec2[3 * i + 2] = 6;
      rec2[fd::kStage2Weights + 0] = static_cast<uint8_t>(3 + r);
      rec2[fd::kStage2Weights + 15] = static_cast<uint8_t>(-100);
      fd::writeThreshold(rec2 + fd::kStage2Threshold, static_cast<int16_t>(k.stage2Bounds[r]));
    }
    tiny.install();
    Arena arena(fd::Classifier_calcMemSize(1));
    fd::Classifier* c = makeClassifier(arena, 1, 2, 0, 0);
    ASSERT_EQ(c->count, 1);
    Window w(flat);
    fd::Classifier_setImage(c, w.f);
    int32_t sum = -1;
    const bool accepted = fd::HidModel_evaluate(c->models[0], w.origin(), &sum);
    EXPECT_EQ(accepted, k.accepted) << k.name;
    // The screen answers for the first stage only, so it also passes the cases that the second
    // stage rejects.
    EXPECT_EQ(fd::HidModel_screen(c->models[0], w.origin()), k.pairBound <= 12) << k.name;
    if (accepted) {
      EXPECT_EQ(sum, 19) << k.name;
      EXPECT_EQ(fd::HidModel_score(c->models[0], sum), k.score) << k.name;
    }
  }
}

}  // namespace
