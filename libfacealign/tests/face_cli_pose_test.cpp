// face_cli pose against the same call made here, and its refusals.
#include <gtest/gtest.h>

#include <string>

#include "libfacealign/include/face_align.h"
#include "platform/testing/test_support.h"

namespace {

int faceCli(const std::string& args, std::string* out) {
  out->clear();
  return testing_support::run({"/bin/sh", "-c", std::string(FACE_CLI) + " pose " + args + " 2>/dev/null"}, {}, out);
}

TEST(FaceCliPose, PrintsThePoseOfTheLibraryAndRefusesBadLandmarks) {
  // A face turned a little to one side, as an alignment would place it.
  FA_SHAPE shape{};
  const int32_t pts[14] = {250, 200, 282, 203, 330, 204, 360, 202, 300, 260, 268, 310, 335, 312};
  std::string args;
  for (int k = 0; k < 14; ++k) {
    shape.points[k] = pts[k];
    args += " " + std::to_string(pts[k]);
  }
  FA_HANDLE h = nullptr;
  ASSERT_EQ(FaCreateAlignHandle(&h), 0);
  FA_POSE pose{};
  ASSERT_EQ(FaSolvePose(h, &shape, &pose), 0);
  FaDeleteAlignHandle(&h);
  std::string out;
  EXPECT_EQ(faceCli(args, &out), 0);
  EXPECT_EQ(out, "pitch " + std::to_string(pose.pitch) + " yaw " + std::to_string(pose.yaw) + " roll " +
                     std::to_string(pose.roll) + "\n");

  const struct {
    std::string args;
    int rc;
  } cases[] = {{"", 2}, {"1 2 3", 2}, {"1 2 3 4 5 6 7 8 9 10 11 12 13 x", 2},
               {"5 5 5 5 5 5 5 5 5 5 5 5 5 5", 1}};
  for (const auto& c : cases) EXPECT_EQ(faceCli(c.args, &out), c.rc) << c.args;
}

}  // namespace
