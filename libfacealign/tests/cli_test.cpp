// face_cli align: the landmarks of a rendered face through the shell tool,
// for both builds, and its bad usages.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "face_common/image_io/face_image_io.h"
#include "face_common/renderer/synthetic_face.h"
#include "platform/testing/test_support.h"

namespace {

// Renders a face whose true landmarks are known, writes it to a file and compares what the tool
// prints with those labels. The yaw and roll of the render are passed on as the last two
// arguments.
TEST(FaceCliAlign, PrintsTheLandmarksAndTheScore) {
  testing_support::TempDir dir;
  facesynth::RenderRequest r;
  r.yaw = 5;
  r.roll = 0;
  const facesynth::Rendered out = facesynth::render_crop(facesynth::make_identity(facesynth::kFirstHeldOutIdentity + 9), 4, 192, r);
  const facesynth::GreyImage g = facesynth::luma(out.image);
  const std::string path = dir / "face.pgm";
  std::string error;
  ASSERT_TRUE(faceio::write_file_atomically(path, faceio::encode_pnm({g.width, g.height, 1, g.pixels}), &error));
  const facesynth::FaceLabels& l = out.faces[0].labels;
  const auto n = [](double v) { return std::to_string(static_cast<int>(std::lround(v))); };
  // 28 points are the default, so only the 7-point run names its count. Both are compared with the
  // first labels of the same list.
  for (int points : {28, 7}) {
    std::vector<std::string> argv = {FACE_CLI, "align", path, n(l.box_x), n(l.box_y), n(l.box_side), "5", "0"};
    if (points == 7) argv.insert(argv.end(), {"--points", "7"});
    std::string text;
    ASSERT_EQ(testing_support::run(argv, {}, &text), 0) << text;
    std::istringstream in(text);
    double sum = 0;
    for (int i = 0; i < points; ++i) {
      int x = 0, y = 0;
      ASSERT_TRUE(in >> x >> y) << text;
      sum += std::hypot(x - l.points[2 * i], y - l.points[2 * i + 1]);
    }
    std::string word;
    int score = 0;
    // A surplus landmark would be read into word here and fail the comparison with "score".
    ASSERT_TRUE(in >> word >> score);
    EXPECT_EQ(word, "score");
    // The distance between the midpoint of points 0 and 1 and that of points 2 and 3.
    const double eyes = std::hypot((l.points[4] + l.points[6] - l.points[0] - l.points[2]) / 2,
                                   (l.points[5] + l.points[7] - l.points[1] - l.points[3]) / 2);
    // Mean error as a share of the eye distance, so the limit does not depend on the picture's
    // size: 70 pixels over 7 points with eyes 100 apart give 0.1.
    EXPECT_LT(sum / points / eyes, 0.2) << points << " points:\n" << text;
    EXPECT_GE(score, 30) << points;
  }
  std::string text;
  // Missing arguments, a word in place of a number and an unreadable file exit with 2; a
  // well-formed box that the aligner refuses exits with 1.
  EXPECT_EQ(testing_support::run({FACE_CLI, "align", path, "1", "2", "3"}, {}, &text), 2);
  EXPECT_EQ(testing_support::run({FACE_CLI, "align", path, "1", "2", "x", "0", "0"}, {}, &text), 2);
  EXPECT_EQ(testing_support::run({FACE_CLI, "align", dir / "missing.pgm", "1", "2", "3", "0", "0"}, {}, &text), 2);
  EXPECT_EQ(testing_support::run({FACE_CLI, "align", path, "2000000000", "2", "3", "0", "0"}, {}, &text), 1);
}

}  // namespace
