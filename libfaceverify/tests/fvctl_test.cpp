// fvctl from a shell: extract a feature from an NV21 file, compare features.
#include <gtest/gtest.h>

#include <regex>

#include "libfaceverify/testing/yuv_frames.h"
#include "platform/testing/test_support.h"

namespace {

using testing_support::run;

TEST(FvctlProgram, ExtractsAndCompares) {
  testing_support::TempDir dir;
  fvtest::YuvFrame f = fvtest::YuvFrame::texture(640, 480, 17);
  const std::vector<uint8_t> nv21 = f.semi_planar(true);
  const std::string frame = dir.path() + "/face.nv21", f1 = dir.path() + "/f1";
  // A frame file holds one frame and nothing more.
  ASSERT_TRUE(testing_support::write_file(frame, std::string(nv21.begin(), nv21.begin() + 640 * 480 * 3 / 2)));
  const std::string points = "248,172,264,172,328,172,344,172,296,210,280,252,312,252";
  std::string out;
  EXPECT_EQ(run({FVCTL_PROGRAM, "extract", "--nv21", frame, "--size", "640x480", "--points", points, "--out", f1},
                {}, &out),
            0);
  EXPECT_TRUE(std::regex_match(out, std::regex("feature:( -?[0-9]+){8}\n"))) << out;
  EXPECT_EQ(testing_support::read_file(f1).size(), 1024u);
  out.clear();
  EXPECT_EQ(run({FVCTL_PROGRAM, "similarity", f1, f1}, {}, &out), 0);
  EXPECT_EQ(out, "1.000000\n");
  out.clear();
  EXPECT_EQ(run({FVCTL_PROGRAM, "version"}, {}, &out), 0);
  EXPECT_EQ(out, "0, 6, 2, 0\n");
  // A failing call (coincident eyes) exits 1; a short frame file is a bad argument.
  EXPECT_EQ(run({FVCTL_PROGRAM, "extract", "--nv21", frame, "--size", "640x480", "--points",
                 "10,10,10,10,10,10,10,10,10,10,10,30,10,30"}),
            1);
  EXPECT_EQ(run({FVCTL_PROGRAM, "extract", "--nv21", frame, "--size", "640x481", "--points", points}), 2);
}

}  // namespace
