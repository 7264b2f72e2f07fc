#include <gtest/gtest.h>

#include "libfacedetect/src/detector.h"
#include "libfacedetect/src/facearray.h"

namespace {

FD_FACEINFO face(int x, int y, int w, int yaw, int roll) { return FD_FACEINFO{x, y, w, w, yaw, roll, 500, -1}; }

TEST(SameFace, Bounds) {
  struct Case {
    const char* name;
    FD_FACEINFO c, f;
    bool same;
  };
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
  const std::pair<int, int> rolls[] = {{0, 1},  {-45, 1}, {45, 1},   {46, 2},   {135, 2}, {136, 4},
                                       {180, 4}, {-179, 4}, {-136, 4}, {-135, 8}, {-46, 8}, {-90, 8}};
  for (auto [roll, dir] : rolls) EXPECT_EQ(fd::getDirectionByRoll(roll), dir) << roll;

  EXPECT_EQ(fd::scratchArenaSize(640, 480, 20), 3979520);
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

}  // namespace
