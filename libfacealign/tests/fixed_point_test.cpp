// The arena, the matrix arithmetic, the affine maps and the warp, the
// cascade's arithmetic and the shape-space operations, on small fixtures
// with exact expected values.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "libfacealign/src/affine.h"
#include "libfacealign/src/error.h"
#include "libfacealign/src/memblock.h"
#include "libfacealign/src/regress.h"
#include "libfacealign/tests/test_models.h"
#include "platform/log_capture.h"

namespace FA_NS {
namespace {

// Pins down the integer arithmetic of the alignment code by comparing results with values worked
// out by hand. The lower layers come first: the arena, the matrix products and the affine maps, on
// which the later cascade and shape tests rest. Those later tests edit a TestModels file, call
// rebind() so that its bound form follows, and where a detector is needed attach it with bindTo()
// before calling the library. Temporaries come from a stack-like arena, so several tests end by
// checking that its top is back where it started.
struct Arena {
  Memblock mb;
  explicit Arena(unsigned size) {
    Memblock_init(&mb);
    EXPECT_EQ(Memblock_create(&mb, size), 0);
  }
  ~Arena() { Memblock_release(&mb); }
};

TEST(AlignArena, TakesFourByteBlocksAndRefusesWhatDoesNotFit) {
  // The capture has to exist before the calls whose messages are checked afterwards.
  platform::LogCapture log;
  Arena a(16);
  void* p = nullptr;
  ASSERT_EQ(mbMalloc(&a.mb, &p, 1, 1), 0);
  // A request of 1 byte takes 4, which leaves exactly 12 of the 16 for q.
  EXPECT_EQ(a.mb.top - a.mb.base, 4);
  void* q = nullptr;
  EXPECT_EQ(mbMalloc(&a.mb, &q, 12, 0), 0) << "an exact fill";
  // A non-null start value shows that a failed request clears the caller's pointer instead of
  // leaving it as it was.
  void* r = reinterpret_cast<void*>(1);
  EXPECT_EQ(mbMalloc(&a.mb, &r, 1, 0), -1) << "one byte more";
  EXPECT_EQ(r, nullptr);
  EXPECT_TRUE(log.contains("Space not enough in memory block"));
  EXPECT_EQ(mbFree(&a.mb, &q), 0);
  EXPECT_EQ(q, nullptr);
  // Freeing q moved the top back to base + 4. This pointer equals the new top, so nothing is
  // allocated there and the free must be refused.
  void* again = static_cast<unsigned char*>(a.mb.base) + 4;
  EXPECT_EQ(mbFree(&a.mb, &again), -1) << "a second free";
  EXPECT_TRUE(log.contains("already freed"));
  EXPECT_EQ(mbFree(&a.mb, nullptr), 0);
  EXPECT_EQ(mbFree(&a.mb, &p), 0);
  EXPECT_EQ(a.mb.top, a.mb.base);
}

TEST(AlignArena, FailedChecksTakeNothing) {
  platform::LogCapture log;
  Arena a(4096);
  Image_t* image = nullptr;
  Mat_t* m = nullptr;
  Mat16_t* v = nullptr;
  // The sizes go height, width, step: a step of 7 is shorter than the width of 8, so rows would
  // overlap.
  EXPECT_EQ(Image_create(&a.mb, &image, 4, 8, 7), -1);
  EXPECT_EQ(Image_create(&a.mb, &image, 0, 8, 8), -1);
  EXPECT_EQ(Mat_create(&a.mb, &m, 1, 0, 3), -1);
  EXPECT_EQ(Vector16_create(&a.mb, &v, 4, -1), -1);
  // The checks run before anything is taken, so a refused call leaves no block for the caller to
  // give back.
  EXPECT_EQ(a.mb.top, a.mb.base);
  EXPECT_TRUE(log.contains("Assertion: i_step >= i_width failed"));
  EXPECT_TRUE(log.contains("Assertion: i_width > 0 && i_height > 0 failed"));
  EXPECT_TRUE(log.contains("Assertion: i_rows > 0 && i_cols > 0 && i_Q >= 0 failed"));
  EXPECT_TRUE(log.contains("Assertion: i_cols > 0 && i_Q >= 0 failed"));
}

TEST(AlignArena, RecordsLandOnPointerBoundaries) {
  Arena a(4096);
  void* odd = nullptr;
  // Four bytes leave the top off an 8-byte boundary, so with 8-byte pointers the next record has
  // to skip ahead to be aligned.
  ASSERT_EQ(mbMalloc(&a.mb, &odd, 4, 0), 0);
  Mat_t* m = nullptr;
  ASSERT_EQ(Mat_create(&a.mb, &m, 1, 3, 0), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % alignof(void*), 0u);
  // m is still held here. Freeing an earlier block drops the top to that block's start, so
  // whatever was taken after it goes as well and m must not be used again.
  EXPECT_EQ(mbFree(&a.mb, &odd), 0);
  EXPECT_EQ(a.mb.top, a.mb.base) << "the skipped bytes go back with the block before";
}

TEST(AlignMatrices, RoundHalvesAwayFromZero) {
  int32_t values[] = {12, 11, -12, -4, 4, 0};
  // With Q = 3 a unit is 8: 12 is 1.5 and becomes 2, 11 is 1.375 and becomes 1, -4 is -0.5 and
  // becomes -1. The rounding works in place and resets Q to 0.
  Mat_t v{1, 6, 3, values};
  Vector_round(&v);
  EXPECT_EQ(std::vector<int32_t>(values, values + 6), (std::vector<int32_t>{2, 1, -2, -1, 1, 0}));
  EXPECT_EQ(v.Q, 0);
}

TEST(AlignMatrices, ProductsShiftByTheirFormatsAndWrap) {
  int16_t m[] = {1, 2, 3, 4, 5, 6};  // 2 × 3
  const Mat16_t mat{2, 3, 2, m};
  int32_t vin[] = {4, 8, -12};
  const Mat_t v{1, 3, 1, vin};
  int32_t res[3] = {};
  Mat_t out{1, 3, 1, res};
  Mat16_multiplyVector(&mat, &v, &out);
  // The right shift is matrix Q plus vector Q minus result Q, 2 + 1 - 1 = 2, so the sum of -16
  // becomes -4.
  EXPECT_EQ(res[0], (4 + 16 - 36) >> 2);
  EXPECT_EQ(res[1], (16 + 40 - 72) >> 2);
  int32_t tin[] = {8, -4};
  const Mat_t tv{1, 2, 1, tin};
  Mat16trans_multiplyVector(&mat, &tv, &out);
  // The transposed product runs down the columns: column 0 gives 1 × 8 + 4 × -4 = -8, and -8 >> 2
  // = -2.
  EXPECT_EQ(std::vector<int32_t>(res, res + 3), (std::vector<int32_t>{(8 - 16) >> 2, (16 - 20) >> 2, (24 - 24) >> 2}));

  int16_t big[] = {32767, 32767, 32767};
  const Mat16_t wide{1, 3, 0, big};
  int32_t huge[] = {32767 * 3, 32767 * 3, 32767 * 3};
  const Mat_t hv{1, 3, 0, huge};
  int32_t w[1];
  Mat_t wout{1, 1, 0, w};
  Mat16_multiplyVector(&wide, &hv, &wout);
  // One product, 32767 × 98301 = 3221028867, is already beyond a signed 32-bit value. The expected
  // value is computed in unsigned arithmetic, where wrapping is defined, and comes to 1073152009.
  EXPECT_EQ(w[0], static_cast<int32_t>(3u * 32767u * 98301u)) << "the sum wraps in 32 bits";
}

TEST(AlignMatrices, PaddedSparseRowGivesTheUnpaddedProduct) {
  int16_t features[300];
  for (int i = 0; i < 300; ++i) features[i] = static_cast<int16_t>(i * 7 - 900);
  const Mat16_t v{1, 300, 10, features};
  // Columns 3, 3, 260 (a gap above 255 bridged by a zero entry), 299.
  int16_t plainValues[] = {5, -2, 0, 9, 4};
  uint8_t plainDeltas[] = {3, 0, 255, 2, 39};
  int16_t paddedValues[] = {5, -2, 0, 9, 4, 0, 0, 0};
  // Padding entries have delta 0 and value 0: they stay on column 299 and add nothing, so a row
  // can be lengthened without changing its product.
  uint8_t paddedDeltas[] = {3, 0, 255, 2, 39, 0, 0, 0};
  const SparseMat16_t plain{1, 5, 6, plainValues, plainDeltas};
  const SparseMat16_t padded{1, 8, 6, paddedValues, paddedDeltas};
  int32_t a = 0, b = 0;
  Mat_t outA{1, 1, 10, &a}, outB{1, 1, 10, &b};
  SparseMat16_multiplyVector16(&plain, &v, &outA);
  SparseMat16_multiplyVector16(&padded, &v, &outB);
  // The shift is 6 + 10 - 10 = 6. The sum is 3 × -879 + 9 × 920 + 4 × 1193 = 10415, and 10415 >> 6
  // = 162.
  EXPECT_EQ(a, (5 * features[3] - 2 * features[3] + 9 * features[260] + 4 * features[299]) >> 6);
  EXPECT_EQ(b, a);
}

TEST(AlignAffine, MapsInverseAndShapes) {
  AffineMat m;
  Affine_getMapMatrix(&m, Point{80, 80}, Point{140, 120}, 0, 1024);
  // Entries are in 1/1024, so 1024 is a scale of 1. The offsets take point (80, 80) to (140, 120):
  // 60 × 1024 = 61440 and 40 × 1024 = 40960.
  EXPECT_EQ(std::vector<int32_t>(m.m, m.m + 6), (std::vector<int32_t>{1024, 0, 61440, 0, 1024, 40960}));
  AffineMat inv;
  Affine_invMapMatrix(&m, &inv);
  EXPECT_EQ(std::vector<int32_t>(inv.m, inv.m + 6), (std::vector<int32_t>{1024, 0, -61440, 0, 1024, -40960}));
  const AffineMat zero{{0, 0, 5, 0, 0, 7}};
  Affine_invMapMatrix(&zero, &inv);
  // A matrix with no area has no inverse. The result is then all zeros, offsets included, and
  // there is no division by zero.
  EXPECT_EQ(std::vector<int32_t>(inv.m, inv.m + 6), std::vector<int32_t>(6, 0));

  // Rotated by 90° and doubled: crop (1, 0) lies 2 below the centre.
  Affine_getMapMatrix(&m, Point{0, 0}, Point{10, 20}, 90, 2048);
  int32_t pts[] = {8, 0, 0, 8};  // (1, 0) and (0, 1) in Q3
  Mat_t shape{1, 4, 3, pts};
  // Input and output are the same record, so both coordinates of a point have to be read before
  // either is written.
  Affine_transformShapeVec(&shape, &shape, &m);
  // In pixels, (1, 0) goes to (10, 18) and (0, 1) to (12, 20); times 8 these are the values here.
  EXPECT_EQ(std::vector<int32_t>(pts, pts + 4), (std::vector<int32_t>{80, 144, 96, 160}));
  Affine_invTransformShapeVec(&shape, &shape, &m);
  EXPECT_EQ(std::vector<int32_t>(pts, pts + 4), (std::vector<int32_t>{8, 0, 0, 8}));
}

TEST(AlignAffine, WarpClampsToTheSourceAndFlips) {
  uint8_t src[4 * 4];
  for (int i = 0; i < 16; ++i) src[i] = static_cast<uint8_t>(10 * i);
  const Image_t source{src, 4, 4, 4};
  uint8_t dst[3 * 3];
  Image_t target{dst, 3, 3, 3};
  // Two pixels left of and above the source: the first row and column repeat.
  const AffineMat shifted{{1024, 0, -2048, 0, 1024, -2048}};
  Affine_transformImage(&source, &target, &shifted, 0);
  EXPECT_EQ(std::vector<int>(dst, dst + 9), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0}));
  const AffineMat leftOnly{{1024, 0, -1024, 0, 1024, 1024}};
  Affine_transformImage(&source, &target, &leftOnly, 0);
  // Target columns read source columns -1, 0, 1 and target rows read source rows 1, 2, 3, where
  // the source holds 10 × (4y + x). The clamp ends slightly before row 3, so a little of row 2 is
  // blended in and 120 is cut down to 119.
  EXPECT_EQ(std::vector<int>(dst, dst + 9), (std::vector<int>{40, 40, 50, 80, 80, 90, 119, 119, 129}))
      << "the last row samples just above the clamp";
  Affine_transformImage(&source, &target, &leftOnly, 1);
  // Flipping reverses each target row and leaves the order of the rows alone.
  EXPECT_EQ(std::vector<int>(dst, dst + 9), (std::vector<int>{50, 40, 40, 90, 80, 80, 129, 119, 119}));
  const AffineMat half{{1024, 0, 512, 0, 1024, 0}};
  Affine_transformImage(&source, &target, &half, 0);
  EXPECT_EQ(dst[0], 5) << "halfway between 0 and 10";
}

// The cascade's arithmetic on one-entry stages, with a 64 × 64 flat crop
// whose features are all zero, so that only the bias column counts.
class AlignCascade : public ::testing::Test {
 protected:
  void SetUp() override {
    Memblock_init(&mb_);
    ASSERT_EQ(Memblock_create(&mb_, kArenaRequest), 0);
    // The crop and its features are taken from mb_, so the pointers own nothing and the single
    // release in TearDown covers both.
    ASSERT_EQ(Image_create(&mb_, &crop_, 64, 64, 64), 0);
    std::memset(crop_->data, 90, 64 * 64);
    ASSERT_EQ(FeatureImage_create(&mb_, &features_, crop_), 0);
  }
  void TearDown() override { Memblock_release(&mb_); }

  // A stage or SVM row with one entry in the bias column.
  static SparseData biasRow(int rows, int row, int16_t value, int q) {
    SparseData s;
    s.rows = rows;
    s.cols = 1 + kBiasColumn / 255;
    s.Q = q;
    s.values.assign(static_cast<size_t>(rows) * s.cols, 0);
    s.deltas.assign(static_cast<size_t>(rows) * s.cols, 0);
    for (int r = 0; r < rows; ++r) {
      int left = kBiasColumn;
      for (int k = 0; k < s.cols; ++k) {
        const int step = left > 255 ? 255 : left;
        s.deltas[static_cast<size_t>(r) * s.cols + k] = static_cast<uint8_t>(step);
        left -= step;
      }
    }
    // The last entry of the row is the one that stands on the bias column.
    s.values[static_cast<size_t>(row) * s.cols + s.cols - 1] = value;
    return s;
  }

  // Runs the frontal cascade on the fixture's features, changing the caller's shape in place, and
  // returns the score. It reads models.bound, so rebind() must come after any edit of models.file.
  // The arena's top has to be the same afterwards, because crop and features lie below it and are
  // used again by the next case.
  int regress(TestModels& models, std::vector<int32_t>* shape) {
    unsigned char* top = mb_.top;
    Mat_t working{1, kShapeValues, kShapeQ, shape->data()};
    RegressContext ctx{&mb_, &models.bound.shape[kFrontal], &models.bound.detect[kFrontal],
                       &models.bound.svm[kFrontal], features_, &working, 0};
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function returns an
    // int.
    EXPECT_EQ(faceRegress(&ctx), 0);
    EXPECT_EQ(mb_.top, top);
    return ctx.score;
  }

  Memblock mb_;
  Image_t* crop_ = nullptr;
  FeatureImage* features_ = nullptr;
};

TEST_F(AlignCascade, BiasStageMovesOneShapeValueAndSvmScales) {
  struct Case {
    int16_t stageValue;
    int16_t svmValue;
    int moved;
    int score;
  };
  // A stage value of 64 moves the shape by 8, one pixel in Q3. An SVM value of 1024 scores 128, so
  // 4096 would give 512; the expected 500 shows that the score is limited on both sides.
  const Case cases[] = {{64, 1024, 8, 128}, {128, 4096, 16, 500}, {-64, -4096, -8, -500}, {0, 0, 0, 0}};
  for (const Case& c : cases) {
    TestModels models;
    // Basis entry 4096 (1.0) links parameter 0 to shape value 5.
    std::fill(models.file.basis[kFrontal].data.begin(), models.file.basis[kFrontal].data.end(), 0);
    // The basis is stored by shape value, with kEigenvectors parameters to a row, so this is row
    // 5, column 0.
    models.file.basis[kFrontal].data[5 * kEigenvectors + 0] = 4096;
    models.file.detect[kFrontal] = {biasRow(kEigenvectors, 0, c.stageValue, kStageQ)};
    models.file.svm[kFrontal] = biasRow(1, 0, c.svmValue, kSvmQ);
    models.rebind();
    std::vector<int32_t> shape(kShapeValues, 240);
    const int score = regress(models, &shape);
    EXPECT_EQ(shape[5], 240 + c.moved) << c.stageValue;
    // The neighbouring value must stay put, which shows that the basis is read by rows and not by
    // columns.
    EXPECT_EQ(shape[4], 240);
    EXPECT_EQ(score, c.score) << c.svmValue;
  }
}

std::vector<int32_t> meanInPixels(const Mat16_t& mean, int scale, int angle, int dx, int dy) {
  // mean/8 rotated about the origin, scaled by scale/1024 and shifted.
  AffineMat m;
  Affine_getMapMatrix(&m, Point{0, 0}, Point{dx, dy}, angle, scale);
  // The copy leaves the model untouched and widens 16-bit values to 32 bits, giving room for
  // scaled and shifted results.
  std::vector<int32_t> values(mean.data, mean.data + mean.cols);
  Mat_t v{1, mean.cols, kShapeQ, values.data()};
  Affine_transformShapeVec(&v, &v, &m);
  // Shapes handed to the tracking calls hold whole pixels, so the Q3 values are rounded here.
  Vector_round(&v);
  return values;
}

TEST(AlignShapes, DistanceAndModelChoice) {
  platform::LogCapture log;
  TestModels models;
  AlignDetector d{};
  models.bindTo(&d);
  ASSERT_EQ(Memblock_create(&d.arena, 65536), 0);
  const Mat16_t& frontal = models.bound.shape[kFrontal].mean;
  FaShape shape{};
  const auto setShape = [&](const std::vector<int32_t>& v) { std::copy(v.begin(), v.end(), shape.points); };

  // The frontal mean moved: distance 0. Turned and doubled as well, the
  // fixed-point fit leaves a few pixels in all, far below the distance to a
  // half-profile mean, and the frontal model is chosen.
  setShape(meanInPixels(frontal, 1024, 0, 300, 100));
  // Starting from -1 makes sure that the 0 expected below was written by the call.
  int distance = -1;
  ASSERT_EQ(getShapeDistance(&d.arena, &shape, &frontal, &distance), 0);
  EXPECT_EQ(distance, 0);
  int halfDistance = 0;
  ASSERT_EQ(getShapeDistance(&d.arena, &shape, &models.bound.shape[kHalfProfile].mean, &halfDistance), 0);
  setShape(meanInPixels(frontal, 2048, -30, 300, 100));
  ASSERT_EQ(getShapeDistance(&d.arena, &shape, &frontal, &distance), 0);
  // Rounding to whole pixels and the fixed-point angle keep the distance from being exactly 0, so
  // it is compared with the half-profile distance instead.
  EXPECT_LT(distance, halfDistance / 4);
  int isFrontal = -1, flip = -1;
  ASSERT_EQ(getModelforTrack(&d, &shape, &isFrontal, &flip), 0);
  EXPECT_EQ(isFrontal, 1);
  EXPECT_EQ(flip, 0);

  // The mirrored half-profile mean: half-profile with flip; the plain one
  // without.
  setShape(meanInPixels(models.bound.shape[kHalfProfile].mirror, 1024, 0, 0, 0));
  ASSERT_EQ(getModelforTrack(&d, &shape, &isFrontal, &flip), 0);
  EXPECT_EQ(isFrontal, 0);
  EXPECT_EQ(flip, 1);
  setShape(meanInPixels(models.bound.shape[kHalfProfile].mean, 1024, 0, 0, 0));
  ASSERT_EQ(getModelforTrack(&d, &shape, &isFrontal, &flip), 0);
  EXPECT_EQ(isFrontal, 0);
  EXPECT_EQ(flip, 0);

  // Equal half-profile distances flip: the half-profile means set to the
  // frontal one's, and the frontal mean moved away.
  TestModels same;
  same.file.mean[kHalfProfile] = same.file.mean[kFrontal];
  same.file.mirror[kHalfProfile] = same.file.mean[kFrontal];
  // Only x values change, by an amount that grows with the index: 8 (one pixel) for point 1, 16
  // for point 2. Adding the same amount to each would be a plain shift, which the fit removes, as
  // the first case shows.
  for (size_t i = 0; i < same.file.mean[kFrontal].data.size(); i += 2) same.file.mean[kFrontal].data[i] += i * 4;
  same.rebind();
  // The detector now uses the models of `same`, and has to be bound back to `models` before the
  // last case.
  same.bindTo(&d);
  setShape(meanInPixels(same.bound.shape[kHalfProfile].mean, 1024, 0, 0, 0));
  ASSERT_EQ(getModelforTrack(&d, &shape, &isFrontal, &flip), 0);
  EXPECT_EQ(isFrontal, 0);
  EXPECT_EQ(flip, 1) << "ties flip";

  // All points at one place: no crash, the frontal model.
  models.bindTo(&d);
  std::fill(shape.points, shape.points + kShapeValues, 77);
  ASSERT_EQ(getShapeDistance(&d.arena, &shape, &frontal, &distance), 0);
  // Points without any spread give no scale to fit, so the distance is the largest int instead of
  // the result of a division by zero.
  EXPECT_EQ(distance, INT32_MAX);
  ASSERT_EQ(getModelforTrack(&d, &shape, &isFrontal, &flip), 0);
  EXPECT_EQ(isFrontal, 1);
  EXPECT_EQ(flip, 0);
  // The distance and model calls above must have given back their temporaries, or tracking would
  // use up the arena frame by frame.
  EXPECT_EQ(d.arena.top, d.arena.base);
  Memblock_release(&d.arena);
}

TEST(AlignShapes, FrontalBoundaryAtEleven) {
  // Hand-made distances through a frontal mean that differs from the
  // half-profile means by a chosen amount in one point.
  TestModels models;
  AlignDetector d{};
  ASSERT_EQ(Memblock_create(&d.arena, 65536), 0);
  const Mat16Data base = models.file.mean[kFrontal];
  // Both half-profile means get the same values, so d1 is the same whichever of them is nearer and
  // the flip plays no part in the boundary.
  models.file.mean[kHalfProfile] = base;
  models.file.mirror[kHalfProfile] = base;
  // 64 in Q3 is 8 pixels, so the loop's steps from 0 to 8 carry point 0 from the frontal position
  // to the half-profile one.
  models.file.mean[kHalfProfile].data[0] += 64;
  models.file.mirror[kHalfProfile].data[0] += 64;
  models.rebind();
  models.bindTo(&d);
  FaShape shape{};
  std::vector<int32_t> frontalPixels = meanInPixels(models.bound.shape[kFrontal].mean, 1024, 0, 0, 0);
  int d0 = 0, d1 = 0;
  // Moving point 0 from the frontal towards the half-profile position: the
  // choice turns where d0 reaches 1131/1024 of d1.
  int lastFrontalStep = -1;
  for (int step = 0; step <= 8; ++step) {
    std::copy(frontalPixels.begin(), frontalPixels.end(), shape.points);
    shape.points[0] += step;
    ASSERT_EQ(getShapeDistance(&d.arena, &shape, &models.bound.shape[kFrontal].mean, &d0), 0);
    ASSERT_EQ(getShapeDistance(&d.arena, &shape, &models.bound.shape[kHalfProfile].mean, &d1), 0);
    int isFrontal = 0, flip = 0;
    ASSERT_EQ(getModelforTrack(&d, &shape, &isFrontal, &flip), 0);
    // The product is formed in 64 bits because a distance can be as large as INT32_MAX. For d1 =
    // 1000 the limit is 1131000 >> 10 = 1104: a d0 of 1103 is frontal, 1104 is not.
    EXPECT_EQ(isFrontal == 1, int64_t{d0} < ((int64_t{d1} * 1131) >> 10)) << step;
    if (isFrontal == 1) lastFrontalStep = step;
  }
  // Step 4 is halfway, where the two distances are about equal, so the margin still favours the
  // frontal model there. At step 8 the shape lies on the half-profile mean.
  EXPECT_GE(lastFrontalStep, 4) << "d0 just above d1 still frontal";
  EXPECT_LT(lastFrontalStep, 8);
  Memblock_release(&d.arena);
}

TEST(AlignShapes, MirrorTwiceRestoresAndStartShapeProjects) {
  TestModels models;
  std::vector<int32_t> values(kShapeValues);
  for (int i = 0; i < kShapeValues; ++i) values[i] = i * 37 - 400;
  std::vector<int32_t> copy = values;
  Mat_t shape{1, kShapeValues, kShapeQ, values.data()};
  mirrorLandmark(160, &shape);
  // Mirroring takes x to 159 - x and also exchanges left and right points. Here copy[6] = 6 × 37 -
  // 400 = -178, so the new value is 1272 + 178 = 1450.
  EXPECT_EQ(values[0], (159 << 3) - copy[6]) << "x of point 0 comes from point 3";
  mirrorLandmark(160, &shape);
  EXPECT_EQ(values, copy);

  std::vector<int> list = {1, 2, 3, 4, 5, 6, 7, 8};
  // The range of points includes both ends: points 1 to 3 change places, and x stays before y
  // within each pair.
  reversePointList(list.data(), 1, 3);
  EXPECT_EQ(list, (std::vector<int>{1, 2, 7, 8, 5, 6, 3, 4}));

  // The previous shape in image pixels = the crop shape under the identity
  // map; eigenCount 0 gives the mean, the whole (unit) basis the projection.
  AlignDetector d{};
  ASSERT_EQ(Memblock_create(&d.arena, 65536), 0);
  models.bindTo(&d);
  const AffineMat identity{{1024, 0, 0, 0, 1024, 0}};
  FaShape previous{};
  for (int i = 0; i < kShapeValues; ++i) previous.points[i] = 40 + i;
  const Mat16_t& mean = models.bound.shape[kFrontal].mean;
  for (int eig : {0, kEigenvectors}) {
    FaShape out{};
    Mat_t working{};
    // Building the start shape needs the arena, the shape model and the working matrix; the
    // cascade, SVM and feature pointers can be null.
    RegressContext ctx{&d.arena, &models.bound.shape[kFrontal], nullptr, nullptr, nullptr, &working, 0};
    ASSERT_EQ(initTrackShape(&ctx, &previous, &identity, 0, eig, &out), 0);
    // The working matrix refers to the caller's record instead of a copy, so later changes through
    // it land in out, which has to outlive it.
    EXPECT_EQ(working.data, out.points);
    for (int i = 0; i < kShapeValues; ++i) {
      // Pixels become Q3, so with the whole basis value 3 is 43 × 8 = 344. The unit basis reaches
      // only the first kEigenvectors values; the rest keep the mean.
      const int expected = eig == 0 || i >= kEigenvectors ? mean.data[i] : previous.points[i] * 8;
      EXPECT_EQ(out.points[i], expected) << "eig " << eig << " value " << i;
    }
  }
  // Same record in and out.
  FaShape both = previous;
  Mat_t working{};
  RegressContext ctx{&d.arena, &models.bound.shape[kFrontal], nullptr, nullptr, nullptr, &working, 0};
  // The previous shape has to be read completely before the output is written, or the projection
  // would work on half-replaced values.
  ASSERT_EQ(initTrackShape(&ctx, &both, &identity, 0, kEigenvectors, &both), 0);
  EXPECT_EQ(both.points[0], previous.points[0] * 8);
  EXPECT_EQ(d.arena.top, d.arena.base);
  Memblock_release(&d.arena);
}

}  // namespace
}  // namespace FA_NS
