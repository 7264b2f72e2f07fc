/*
 * Checks how single windows found by the scan become reported faces, and the geometry of the scan
 * itself. Windows that isSameFace accepts are summed in a component of a FaceArray, finishing
 * turns the sums into an average box, and post-processing removes weak, overlapping and surplus
 * faces. The remaining tests cover scale phases, padding, the place of a candidate in the picture,
 * the contrast check and the mask that marks known faces. Arrays live in arenas, which must
 * outlive them.
 */
#include <gtest/gtest.h>

#include "libfacedetect/src/detector.h"
#include "libfacedetect/src/facearray.h"
#include "libfacedetect/src/scan.h"
#include "platform/testing/stderr_capture.h"

#include <vector>

namespace {

// The box is square, with a score of 500 and an id of -1.
FD_FACEINFO face(int x, int y, int w, int yaw, int roll) { return FD_FACEINFO{x, y, w, w, yaw, roll, 500, -1}; }

TEST(SameFace, Bounds) {
  struct Case {
    const char* name;
    FD_FACEINFO c, f;
    bool same;
  };
  // At width 100 an offset of 44 is accepted and 45 refused. Of widths 67, 166 and 100: the corner
  // 67 moves by (166 - 100) / 2 = 33 to 100, so the offset is 0 and size alone decides. Rolls are
  // compared around the circle: 180 and -136 are 316 apart, which is 44 the short way. The last
  // case differs by 4000000000, more than a 32-bit int holds.
  const Case cases[] = {
      {"x offset 44 at width 100", face(144, 100, 100, 0, 0), face(100, 100, 100, 0, 0), true},
      {"x offset 45 at width 100", face(145, 100, 100, 0, 0), face(100, 100, 100, 0, 0), false},
      {"y offset -44", face(100, 56, 100, 0, 0), face(100, 100, 100, 0, 0), true},
      {"y offset -45", face(100, 55, 100, 0, 0), face(100, 100, 100, 0, 0), false},
      // The candidate's corner is moved by half the size difference first.
      {"widths 100 and 166", face(67, 67, 166, 0, 0), face(100, 100, 100, 0, 0), true},
      {"widths 100 and 167", face(67, 67, 167, 0, 0), face(100, 100, 100, 0, 0), false},
      {"widths 166 and 100", face(100, 100, 100, 0, 0), face(67, 67, 166, 0, 0), true},
      {"yaw difference 70", face(0, 0, 100, 45, 0), face(0, 0, 100, -25, 0), true},
      {"yaw difference 71", face(0, 0, 100, 45, 0), face(0, 0, 100, -26, 0), false},
      {"roll difference 45", face(0, 0, 100, 0, 30), face(0, 0, 100, 0, -15), true},
      {"roll difference 46", face(0, 0, 100, 0, 30), face(0, 0, 100, 0, -16), false},
      {"rolls 170 and -170", face(0, 0, 100, 0, 170), face(0, 0, 100, 0, -170), true},
      {"rolls 180 and -136", face(0, 0, 100, 0, 180), face(0, 0, 100, 0, -136), true},
      {"rolls 180 and -134", face(0, 0, 100, 0, 180), face(0, 0, 100, 0, -134), false},
      {"large boxes", face(8000, 8000, 8000, 0, 0), face(8000 + 3590, 8000, 8000, 0, 0), true},
      {"far apart", face(-2000000000, 0, 100, 0, 0), face(2000000000, 0, 100, 0, 0), false},
  };
  for (const Case& c : cases) EXPECT_EQ(fd::isSameFace(c.c, c.f), c.same) << c.name;
}

TEST(DetectorSizing, DirectionsScratchAndCapacity) {
  // Each direction is one bit, so 15 stands for all four. The bounds are not symmetric: -45 and 45
  // both give 1, but 135 gives 2 while -135 gives 8.
  const std::pair<int, int> rolls[] = {{0, 1},  {-45, 1}, {45, 1},   {46, 2},   {135, 2}, {136, 4},
                                       {180, 4}, {-179, 4}, {-136, 4}, {-135, 8}, {-46, 8}, {-90, 8}};
  for (auto [roll, dir] : rolls) EXPECT_EQ(fd::getDirectionByRoll(roll), dir) << roll;

  EXPECT_EQ(fd::scratchArenaSize(640, 480, 20), 3979520);
  // Sizes below 20, zero and negative ones included, are raised to 20, so they need no larger
  // arena than 20 itself does.
  for (int arg : {10, 1, 0, -5, 20}) {
    EXPECT_EQ(fd::extMinFaceSize(arg), 20) << arg;
    EXPECT_EQ(fd::scratchArenaSize(640, 480, fd::extMinFaceSize(arg)), 3979520) << arg;
  }
  EXPECT_EQ(fd::extMinFaceSize(21), 21);
  // Larger faces need less; the largest image at the smallest size:
  // m 17, W = H = 9637.
  EXPECT_LT(fd::scratchArenaSize(640, 480, 40), 3979520);
  EXPECT_EQ(fd::scratchArenaSize(8192, 8192, 20), int64_t{9648} * 86796 + 32768);
  EXPECT_EQ(fd::estimateFaceArrayCapacity(1024), 2248);
}


struct Array {
  fd::Memblock mb{};
  fd::FaceArray* a = nullptr;
  explicit Array(int capacity) {
    // The arena has just the size that FaceArray_calcMemSize asks for, so these tests also show
    // that it suffices for the given capacity.
    EXPECT_EQ(fd::Memblock_create(&mb, fd::FaceArray_calcMemSize(capacity)), 0);
    EXPECT_EQ(fd::FaceArray_create(&mb, &a, capacity), 0);
  }
  ~Array() { fd::Memblock_release(&mb); }
  // Widths come in array order, so a comparison checks which faces are left and how they are
  // sorted.
  std::vector<int> widths() const {
    std::vector<int> w;
    for (int i = 0; i < a->count; ++i) w.push_back(a->items[i].face.width);
    return w;
  }
};

// A component of n identical windows.
fd::FaceComp comp(int x, int y, int w, int yaw, int n) {
  fd::FaceComp c{};
  c.face = face(x, y, w, yaw, 0);
  // The sums are what n equal windows add up to, so finishing should give the same box back apart
  // from rounding. Height uses w because the box is square.
  c.sumX = x * n, c.sumY = y * n, c.sumWidth = w * n, c.sumHeight = w * n, c.sumYaw = yaw * n;
  c.count = n;
  c.link = -1;
  return c;
}

TEST(FaceArray, GroupingAndFinishing) {
  struct Case {
    const char* name;
    std::vector<FD_FACEINFO> windows;
    std::vector<std::vector<int>> faces;  // x, y, width, yaw, roll, count after finishing
  };
  std::vector<FD_FACEINFO> many;
  // Over 32 windows i % 4 adds 8 x 6 = 48 to the x sum, and i % 3 adds 10 x 3 + 1 = 31 to the
  // width sum. The offsets are small enough for all of them to join one component.
  for (int i = 0; i < 32; ++i) many.push_back(face(100 + i % 4, 50, 100 + i % 3, 0, 0));
  // Sums 32 x 100 + 48 = 3248 and 32 x 100 + 31 = 3231: 3248 x 512 >> 14 = 101.5, 3231 / 32 = 100.97.
  const Case cases[] = {
      {"x 44 apart", {face(100, 0, 100, 0, 0), face(144, 0, 100, 0, 0)}, {{122, 0, 100, 0, 0, 2}}},
      {"x 45 apart", {face(100, 0, 100, 0, 0), face(145, 0, 100, 0, 0)},
       {{100, 0, 100, 0, 0, 1}, {145, 0, 100, 0, 0, 1}}},
      {"rolls 170, -170", {face(0, 0, 100, 0, 170), face(0, 0, 100, 0, -170)}, {{0, 0, 100, 0, 180, 2}}},
      {"rolls -170, 170", {face(0, 0, 100, 0, -170), face(0, 0, 100, 0, 170)}, {{0, 0, 100, 0, 180, 2}}},
      {"three windows at 100",
       {face(100, 0, 100, 0, 0), face(100, 0, 100, 0, 0), face(99, 0, 100, 0, 0)},
       // k = 2048 / 3 = 682: 299 x 682 >> 11 = 99.57 and 300 x 682 >> 11 = 99.9
       {{99, 0, 99, 0, 0, 3}}},
      {"32 windows", many, {{101, 50, 100, 0, 0, 32}}},
  };
  for (const Case& c : cases) {
    Array arr(8);
    for (const auto& w : c.windows) fd::FaceArray_addFace(arr.a, w);
    // Stops the test on a wrong count, because the loop below uses i as an index into c.faces as
    // well.
    ASSERT_EQ(arr.a->count, static_cast<int>(c.faces.size())) << c.name;
    for (int i = 0; i < arr.a->count; ++i) {
      fd::FaceComp& f = arr.a->items[i];
      // Works in place: the component's sums become the averaged box that is read from face next.
      // Windows at 100 and 144 sum to 244, which gives 122. Rolls of 170 and -170 must average to
      // 180 and not to 0.
      fd::FaceArray_finishComp(&f);
      EXPECT_EQ((std::vector<int>{f.face.x, f.face.y, f.face.width, f.face.yawAngle, f.face.rollAngle, f.count}),
                c.faces[i])
          << c.name << " face " << i;
    }
  }
  // A full array drops what does not group.
  Array small(1);
  fd::FaceArray_addFace(small.a, face(0, 0, 100, 0, 0));
  // At 400 pixels from the first face this window cannot join it, and the single slot is taken, so
  // the count stays at 1.
  fd::FaceArray_addFace(small.a, face(500, 0, 100, 0, 0));
  EXPECT_EQ(small.a->count, 1);
  // With the array full, adding a component gives 0.
  EXPECT_EQ(fd::FaceArray_addComp(small.a, comp(0, 0, 50, 0, 1)), 0);
}

TEST(FaceArray, PostProcessing) {
  struct Case {
    const char* name;
    // Components go in with FaceArray_addComp, which keeps them apart even where they overlap.
    // Resolving them is left to the post-processing under test.
    std::vector<fd::FaceComp> comps;
    int maxFaceNum, minNeighbours, scoreThreshold;
    std::vector<int> widths;  // of the result, in order
  };
  // Replaces the score of 500 that comp takes over from face.
  auto scored = [](fd::FaceComp c, int s) {
    c.face.score = s;
    return c;
  };
  // Finishing divides by the count in fixed point: 4 windows keep their
  // width, 5 windows of width w finish at (5 w x 409) >> 11, one less.
  const Case cases[] = {
      {"one window at minNeighbours 2", {comp(0, 0, 100, 0, 1), comp(500, 0, 90, 0, 2)}, 10, 2, 0, {90}},
      {"5 against 2 windows", {comp(0, 0, 50, 0, 2), comp(0, 0, 60, 0, 5)}, 10, 1, 0, {59}},
      {"5 against 2, the 2 first and wider", {comp(0, 0, 70, 0, 2), comp(5, 5, 60, 0, 5)}, 10, 1, 0, {59}},
      {"5 and 5 at 100 and 105, yaws 0 and -45", {comp(0, 0, 100, 0, 5), comp(0, 0, 105, -45, 5)}, 10, 1, 0, {99}},
      {"5 and 5 at 105 and 100, yaws -45 and 0: the wider first wins", {comp(0, 0, 105, -45, 5), comp(0, 0, 100, 0, 5)},
       10, 1, 0, {104}},
      {"5 and 5 at 100 and 120", {comp(0, 0, 100, 0, 5), comp(0, 0, 120, 0, 5)}, 10, 1, 0, {119}},
      {"5 and 5 at 120 and 100", {comp(0, 0, 120, 0, 5), comp(0, 0, 100, 0, 5)}, 10, 1, 0, {119}},
      {"maxFaceNum 2", {comp(0, 0, 50, 0, 4), comp(200, 0, 80, 0, 4), comp(400, 0, 60, 0, 4)}, 2, 1, 0, {80, 60}},
      {"maxFaceNum 3", {comp(0, 0, 50, 0, 4), comp(200, 0, 80, 0, 4), comp(400, 0, 60, 0, 4)}, 3, 1, 0,
       {50, 80, 60}},
      {"score threshold", {scored(comp(0, 0, 50, 0, 4), 499), scored(comp(200, 0, 80, 0, 4), 500)}, 3, 1, 500,
       {80}},
      {"quarter overlap kept", {comp(0, 0, 100, 0, 4), comp(75, 75, 100, 0, 4)}, 10, 1, 0, {100, 100}},
      {"half overlap resolved", {comp(0, 0, 100, 0, 4), comp(0, 50, 100, 0, 4)}, 10, 1, 0, {100}},
  };
  // Of two overlapping faces the one with more windows stays, in either order. At equal counts 120
  // wins over 100 in either order, while of 100 and 105 with different yaws the first one listed
  // stays. A score equal to the threshold is kept. Three faces under a limit of 2 come out widest
  // first, but under a limit of 3 they keep their order. Five windows of 60 finish at (300 x 409)
  // >> 11 = 59.
  for (const Case& c : cases) {
    Array arr(8);
    for (const auto& k : c.comps) fd::FaceArray_addComp(arr.a, k);
    // The arguments run threshold, face limit, neighbours, which is not the order of the fields in
    // Case.
    fd::FaceArray_postProcess(arr.a, c.scoreThreshold, c.maxFaceNum, c.minNeighbours);
    EXPECT_EQ(arr.widths(), c.widths) << c.name;
  }
}

TEST(FaceArray, MergeAndAccess) {
  Array dst(4), src(4);
  fd::FaceArray_addComp(dst.a, comp(100, 100, 100, 0, 2));
  fd::FaceArray_addComp(src.a, comp(110, 100, 100, 0, 2));
  fd::FaceArray_addComp(src.a, comp(900, 100, 100, 0, 3));
  // The source face at 110 lies within reach of the one at 100 and joins it: (2 x 100 + 2 x 110) /
  // 4 = 105 with 4 windows. The one at 900 matches nothing and is appended.
  fd::FaceArray_merge(dst.a, src.a);
  ASSERT_EQ(dst.a->count, 2);
  EXPECT_EQ(dst.a->items[0].count, 4);
  EXPECT_EQ(dst.a->items[0].face.x, 105);
  EXPECT_EQ(dst.a->items[1].face.x, 900);
  FD_FACEINFO out{};
  ASSERT_EQ(fd::FaceArray_getFace(dst.a, 1, &out), 0);
  EXPECT_EQ(out.x, 900);
  testing_support::StderrCapture err;
  // With two faces the valid indices are 0 and 1, so these are the nearest values on either side.
  for (int index : {-1, 2}) {
    err.clear();
    EXPECT_EQ(fd::FaceArray_getFace(dst.a, index, &out), -1);
    EXPECT_EQ(err.text(),
              "ERROR: code=-1 (Assertion: i_faceIndex >= 0 && i_faceIndex < i_faceArray->count failed)\n"
              "\tin function FaceArray_getFace, libfacedetect/src/facearray(428)\n");
  }
  fd::FaceArray_clear(dst.a);
  EXPECT_EQ(fd::FaceArray_getCount(dst.a), 0);
  // An arena too small for the array.
  fd::Memblock mb{};
  ASSERT_EQ(fd::Memblock_create(&mb, 64), 0);
  fd::FaceArray* a = nullptr;
  err.clear();
  // A failed creation returns -1 and leaves the pointer null, so the caller has nothing to release
  // but the arena.
  EXPECT_EQ(fd::FaceArray_create(&mb, &a, 4), -1);
  EXPECT_EQ(a, nullptr);
  EXPECT_NE(err.text().find("in function FaceArray_create, libfacedetect/src/facearray(311)"), std::string::npos);
  fd::Memblock_release(&mb);
}

}  // namespace

namespace {

TEST(ScanGeometry, PhasesPaddingAndCandidates) {
  // Five phases divide one doubling of the scale. Each start is about 2^(1/5) = 1.149 times the
  // one before, 1020 x 1.149 being 1171, and a sixth would be close to 2 x 1020.
  const fd::ScalePhases p = fd::computeScalePhases(5, 20, 8192);
  ASSERT_EQ(p.count, 5);
  EXPECT_EQ(std::vector<int>(p.start, p.start + 5), (std::vector<int>{1020, 1171, 1344, 1543, 1772}));
  EXPECT_EQ(p.maxScale, 442680);
  EXPECT_EQ(fd::computeScalePhases(5, 40, 8192).start[0], 2040);
  // An extended call's smallest size of 2^30 starts above every scale.
  const fd::ScalePhases huge = fd::computeScalePhases(5, 1 << 30, 8192);
  // The start stops at the largest 32-bit value and does not wrap round to a small or negative
  // scale.
  for (int i = 0; i < huge.count; ++i) EXPECT_EQ(huge.start[i], INT32_MAX) << i;
  // The factor is 1024 x 2^(1/n), with 1024 standing for 1. One level per doubling gives 2048, and
  // eleven give 1024 x 1.065 = 1091.
  EXPECT_EQ(fd::getScaleFactorImgPyr(1), 2048);
  EXPECT_EQ(fd::getScaleFactorImgPyr(11), 1091);

  const int32_t none[4] = {0, 0, 0, 0};
  const int32_t someFlags[4] = {1, 0, 0, 7};
  struct Pad {
    int w, h, autoPad;
    const int32_t* flags;
    std::vector<int> want;
  };
  // With autoPad on, a side is padded by 3 when its length is below 72, width deciding entries 0
  // and 2 and height entries 1 and 3, and the flags have no effect. With it off, a flag that is
  // not zero asks for 3, whatever its value: 7 gives 3 as 1 does.
  const Pad pads[] = {{64, 64, 1, none, {3, 3, 3, 3}},   {32, 100, 1, none, {3, 0, 3, 0}},
                      {72, 71, 1, someFlags, {0, 3, 0, 3}}, {30, 30, 0, someFlags, {3, 0, 0, 3}},
                      {30, 30, 0, none, {0, 0, 0, 0}}};
  for (const Pad& c : pads) {
    int32_t out[4];
    fd::decidePadding(c.w, c.h, c.flags, c.autoPad, out);
    EXPECT_EQ(std::vector<int>(out, out + 4), c.want) << c.w << "x" << c.h;
  }

  struct Cand {
    int yaw, roll;
    std::vector<int> box;  // x, y, width
  };
  // Level scale 2048, fine position (31, 19), no padding: 2 x (31 + 2), 2 x (19 + 2), 40.
  const Cand cands[] = {{0, 0, {66, 42, 40}},     {-90, 0, {60, 42, 40}}, {90, 0, {72, 42, 40}},
                        {-45, 90, {66, 36, 40}},  {45, -90, {66, 36, 40}}, {90, 180, {60, 42, 40}},
                        {-30, 0, {66, 42, 40}}};
  // From a yaw of 45 on, the box moves by a fixed 6 pixels here, 3 at scale 2; a yaw of -30 moves
  // nothing. The roll turns that shift: yaw 90 goes right at roll 0 and left at roll 180, and at
  // rolls of 90 and -90 the shift is along y.
  for (const Cand& c : cands) {
    FD_FACEINFO f = fd::candidateFace(31, 19, 0, 0, 2048, c.yaw, c.roll);
    EXPECT_EQ((std::vector<int>{f.x, f.y, f.width}), c.box) << c.yaw << "/" << c.roll;
    EXPECT_EQ(f.height, f.width);
    EXPECT_EQ(f.id, -1);
  }
  // Padding shifts the window back into image coordinates.
  FD_FACEINFO padded = fd::candidateFace(34, 22, 3, 3, 2048, 0, 0);
  EXPECT_EQ((std::vector<int>{padded.x, padded.y}), (std::vector<int>{66, 42}));
}

TEST(ScanGeometry, ContrastTest) {
  std::vector<unsigned char> grad(24 * 32, 0), smooth(24 * 32, 0);
  fd::FeatureImage f{};
  // Planes 5 and 6 are the ones given pixels, so the contrast check must manage with these two.
  fd::Image_assign(&f.images[6], grad.data(), 24, 24, 32);
  fd::Image_assign(&f.images[5], smooth.data(), 24, 24, 32);
  struct Case {
    int a, b, c, d, centre;
    bool pass;
  };
  // The four corner values are added and held against a limit that depends on the centre: 20 is
  // enough at a centre of 39, while 40 needs 28. The last case shows that a single corner can
  // supply the whole sum.
  const Case cases[] = {{5, 5, 5, 5, 39, true},  {5, 5, 5, 4, 39, false}, {7, 7, 7, 7, 40, true},
                        {7, 7, 7, 6, 40, false}, {20, 0, 0, 0, 0, true}};
  for (const Case& c : cases) {
    // The samples of the 24-pixel window are at 4 and 19 in each direction in the gradient plane,
    // and at 11, 11 in the smoothed grey plane.
    grad[4 * 32 + 4] = static_cast<unsigned char>(c.a);
    grad[4 * 32 + 19] = static_cast<unsigned char>(c.b);
    grad[19 * 32 + 4] = static_cast<unsigned char>(c.c);
    grad[19 * 32 + 19] = static_cast<unsigned char>(c.d);
    smooth[11 * 32 + 11] = static_cast<unsigned char>(c.centre);
    EXPECT_EQ(fd::passesContrast(f, 0, 0), c.pass) << c.a + c.b + c.c + c.d << " at " << c.centre;
  }
}

}  // namespace

namespace {

TEST(SearchMask, MarksKnownFacesWithinTheMask) {
  struct Case {
    const char* name;
    int W, H, levelScale;
    FD_FACEINFO known;
    int maskW, maskH;
    std::vector<int> box;  // rows r0..r1, columns c0..c1 marked; empty: none
  };
  // A mask cell covers three window positions, and x 341 >> 10 is the division by 3. Marks run
  // from 19 before the face's corner to 7 before its last pixel, in level coordinates, clamped to
  // the mask. For y 40 and height 50 that is 40 - 19 = 21 up to 89 - 7 = 82. At scale 2 a face at
  // 100 of size 40 is first halved to 50 and 20.
  const Case cases[] = {
      // Rows: (21 x 341) >> 10 = 6 up to (82 x 341) >> 10 = 27, clamped to 25.
      {"1200 wide, face at the right edge", 1200, 100, 1024, face(1150, 40, 50, 0, 0), 392, 26,
       {6, 25, (1131 * 341) >> 10, 391}},
      // Grid corners 1..1027: 343 columns, where ((1027 x 341) >> 10) + 1 gives 342.
      {"1051 wide, face at the right edge", 1051, 100, 1024, face(1000, 40, 50, 0, 0), 343, 26,
       {6, 25, (981 * 341) >> 10, 342}},
      {"face at the origin", 100, 100, 1024, face(0, 0, 30, 0, 0), 26, 26, {0, ((29 - 7) * 341) >> 10, 0, 7}},
      {"face at scale 2", 100, 100, 2048, face(100, 100, 40, 0, 0), 26, 26,
       {((50 - 19) * 341) >> 10, ((69 - 7) * 341) >> 10, ((50 - 19) * 341) >> 10, ((69 - 7) * 341) >> 10}},
      {"face off the level", 100, 100, 1024, face(5000, 10, 30, 0, 0), 26, 26, {}},
  };
  for (const Case& c : cases) {
    fd::Memblock mb{};
    ASSERT_EQ(fd::Memblock_create(&mb, 64 * 1024), 0);
    fd::FaceArray* known = nullptr;
    ASSERT_EQ(fd::FaceArray_create(&mb, &known, 2), 0);
    fd::FaceArray_addFace(known, c.known);
    fd::Image* mask = nullptr;
    // Window corners run from 1 to W - 24, the last place where 24 pixels fit. For 1200 that is 1
    // to 1176, and 1175 / 3 + 1 gives the 392 columns expected.
    ASSERT_EQ(fd::createSearchMask(&mb, &mask, *known, 1, 1, c.W - 24, c.H - 24, c.levelScale, 0, 0), 0);
    // A guard block right after the mask stays untouched.
    void* guard = nullptr;
    // Taken straight after the mask from the same arena, so marks written past the mask's last row
    // would turn up in these bytes.
    ASSERT_EQ(fd::mbMalloc(&mb, &guard, 64, 1), 0);
    // The loops below trust these sizes for their indexing, so a mismatch has to end the test
    // first.
    ASSERT_EQ(mask->width, c.maskW) << c.name;
    ASSERT_EQ(mask->height, c.maskH) << c.name;
    for (int r = 0; r < c.maskH; ++r) {
      for (int col = 0; col < c.maskW; ++col) {
        const bool in = !c.box.empty() && r >= c.box[0] && r <= c.box[1] && col >= c.box[2] && col <= c.box[3];
        ASSERT_EQ(mask->data[r * mask->step + col], in ? 1 : 0) << c.name << " cell " << r << "," << col;
      }
    }
    for (int i = 0; i < 64; ++i) EXPECT_EQ(static_cast<unsigned char*>(guard)[i], 0);
    fd::Memblock_release(&mb);
  }
}

}  // namespace
