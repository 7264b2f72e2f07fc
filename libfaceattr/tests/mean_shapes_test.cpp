#include "libfaceattr/training/mean_shapes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "face_common/renderer/synthetic_face.h"
#include "libfaceattr/models/model_file.h"
#include "libfaceattr/src/recognizer.h"

namespace {

using far_train::Points;

// A face-like shape, eye line level, eye centres 64 apart, centred.
Points levelShape() {
  Points p = {-46, -23, -20, -25, 20, -25, 46, -23, 0, -1, -30, 48, 30, 48};
  double cx = 0, cy = 0;
  for (int i = 0; i < 7; ++i) cx += p[2 * i], cy += p[2 * i + 1];
  for (int i = 0; i < 7; ++i) p[2 * i] -= cx / 7, p[2 * i + 1] -= cy / 7;
  // The eye centres here are 66 apart.
  for (double& v : p) v *= 64.0 / 66.0;
  return p;
}

Points similarity(const Points& p, double degrees, double scale, double dx, double dy) {
  const double c = std::cos(degrees * M_PI / 180) * scale, s = std::sin(degrees * M_PI / 180) * scale;
  Points out;
  for (int i = 0; i < 7; ++i) {
    out[2 * i] = c * p[2 * i] - s * p[2 * i + 1] + dx;
    out[2 * i + 1] = s * p[2 * i] + c * p[2 * i + 1] + dy;
  }
  return out;
}

// Copies of one shape moved, turned and scaled average back to the shape:
// in the level frame with no reference, in the reference's frame with one.
TEST(MeanShapes, AlignedMeanUndoesSimilarities) {
  const Points shape = levelShape();
  std::vector<Points> copies;
  for (const double degrees : {-20.0, 0.0, 7.0, 30.0}) {
    for (const double scale : {0.5, 1.0, 3.0}) copies.push_back(similarity(shape, degrees, scale, 100 + degrees, -40));
  }
  const Points reference = similarity(shape, 12, 2, 0, 0);
  struct Case {
    const Points* reference;
    Points expected;
  };
  for (const Case& c : {Case{nullptr, shape}, Case{&reference, reference}}) {
    const Points mean = far_train::aligned_mean(copies, c.reference, 64);
    for (size_t i = 0; i < 14; ++i) EXPECT_NEAR(mean[i], c.expected[i], 1e-9) << i;
  }
  const Points m = far_train::mirror(shape);
  EXPECT_EQ(far_train::mirror(m), shape);
  EXPECT_DOUBLE_EQ(m[0], -shape[6]);    // the image's left outer eye corner from the right one
  EXPECT_DOUBLE_EQ(m[10], -shape[12]);  // and the mouth corners change sides
}

FAR_FACEINFO faceOf(const Points& p) {
  FAR_FACEINFO f;
  for (size_t i = 0; i < 7; ++i) {
    f.landmarks[i] = {static_cast<int32_t>(std::lround(p[2 * i])), static_cast<int32_t>(std::lround(p[2 * i + 1]))};
  }
  return f;
}

// Shapes learnt from training renders: the models file's checks pass, the
// frontal eye centres are 64 pixels apart on a level line, and the
// recogniser's pose class, measuring held-out renders against them, calls
// frontal faces frontal and mirrors half profiles that face the other way.
TEST(MeanShapes, TrainedFromRendersClassHeldOutPoses) {
  const far_train::TrainingShapes training = far_train::render_shapes(1, 60, 7);
  const far_train::MeanShapes m = far_train::train_mean_shapes(training);
  EXPECT_EQ(far_train::train_mean_shapes(far_train::render_shapes(1, 60, 7)).left, m.left);

  std::vector<uint8_t> file = far_model::placeholder(3);
  std::memcpy(file.data() + far_model::shape_offset(0), m.frontal.data(), 56);
  std::memcpy(file.data() + far_model::shape_offset(1), m.left.data(), 56);
  std::memcpy(file.data() + far_model::shape_offset(2), m.right.data(), 56);
  EXPECT_EQ(far_model::check(file.data(), file.size()), "");

  const auto& f = m.frontal;
  EXPECT_NEAR((f[4] + f[6]) / 2.0 - (f[0] + f[2]) / 2.0, 64 * 1024, 2);
  EXPECT_NEAR((f[5] + f[7]) / 2.0 - (f[1] + f[3]) / 2.0, 0, 2);
  EXPECT_LT(m.left[8], (m.left[0] + m.left[2] + m.left[4] + m.left[6]) / 4);

  const far_train::TrainingShapes heldOut = far_train::render_shapes(facesynth::kFirstHeldOutIdentity, 40, 99);
  int frontalRight = 0, halfRight = 0;
  for (const Points& p : heldOut.frontal) {
    const FAR_FACEINFO face = faceOf(p);
    const int64_t dF = _FAR_shapeDistance(&face, m.frontal.data());
    const int64_t dL = _FAR_shapeDistance(&face, m.left.data());
    const int64_t dR = _FAR_shapeDistance(&face, m.right.data());
    if (dF < ((std::min(dL, dR) * 1200) >> 10)) ++frontalRight;
  }
  for (const Points& p : heldOut.half_profile) {
    const FAR_FACEINFO face = faceOf(p);
    const int64_t dF = _FAR_shapeDistance(&face, m.frontal.data());
    const int64_t dL = _FAR_shapeDistance(&face, m.left.data());
    const int64_t dR = _FAR_shapeDistance(&face, m.right.data());
    const bool noseLeft = p[8] < (p[0] + p[2] + p[4] + p[6]) / 4;
    if (dF >= ((std::min(dL, dR) * 1200) >> 10) && (dL < dR) == noseLeft) ++halfRight;
  }
  EXPECT_GE(frontalRight, 36) << "of 40 frontal";
  EXPECT_GE(halfRight, 36) << "of 40 half profiles";
}

}  // namespace
