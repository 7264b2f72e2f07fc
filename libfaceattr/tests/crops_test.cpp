#include "libfaceattr/training/crops.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "face_common/renderer/synthetic_face.h"

namespace {

// Training crops take the run's pose class: frontal renders stay frontal,
// half profiles turned either way are cropped facing the same way (nose tip
// left of the eye centre after the mirror), and the jitter is the seed's.
TEST(TrainingCrops, PoseClassAndMirrorAsTheRun) {
  const far_train::MeanShapes shapes = far_train::train_mean_shapes(far_train::render_shapes(1, 40, 3));
  const facesynth::Identity id = facesynth::make_identity(facesynth::kFirstHeldOutIdentity + 11);
  struct Case {
    double yaw;
    bool frontal;
  };
  for (const Case& c : {Case{0, true}, Case{10, true}, Case{45, false}, Case{-45, false}}) {
    facesynth::RenderRequest request;
    request.variation = facesynth::Variation::kMild;
    request.yaw = c.yaw;
    const facesynth::Rendered r = facesynth::render_crop(id, 4, 256, request);
    const facesynth::GreyImage grey = facesynth::luma(r.image);
    far_train::Points p;
    for (size_t i = 0; i < 14; ++i) p[i] = r.faces.at(0).labels.points[i];
    const bool noseLeft = p[8] < (p[0] + p[2] + p[4] + p[6]) / 4;

    const far_train::TrainingCrop crop =
        far_train::crop_face(grey.pixels.data(), grey.width, grey.height, p, shapes, 0, 1);
    EXPECT_EQ(crop.frontal, c.frontal) << c.yaw;
    EXPECT_EQ(crop.flipped, !c.frontal && !noseLeft) << c.yaw;
    ASSERT_EQ(crop.pixels.size(), 128u * 128u);

    const far_train::TrainingCrop a =
        far_train::crop_face(grey.pixels.data(), grey.width, grey.height, p, shapes, 2, 9);
    const far_train::TrainingCrop b =
        far_train::crop_face(grey.pixels.data(), grey.width, grey.height, p, shapes, 2, 9);
    const far_train::TrainingCrop other =
        far_train::crop_face(grey.pixels.data(), grey.width, grey.height, p, shapes, 2, 10);
    EXPECT_EQ(a.pixels, b.pixels) << c.yaw;
    EXPECT_NE(a.pixels, other.pixels) << c.yaw;
  }
  far_train::Points same{};
  std::vector<uint8_t> grey(64 * 64, 100);
  EXPECT_THROW(far_train::crop_face(grey.data(), 64, 64, same, shapes, 0, 1), std::runtime_error);
}

}  // namespace
