// The compiled-in models on rendered faces: results follow the picture
// exactly when picture and box move together, tracking in place gives what
// separate records give, and scores stay in range.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "face_common/renderer/synthetic_face.h"
#include "libfacealign/include/face_align.h"
#include "libfacealign/src/facealign.h"

namespace FA_NS {
namespace {

struct Picture {
  std::vector<uint8_t> pixels;
  int width, height;
  FA_IMAGE image() { return FA_IMAGE{pixels.data(), width, height, width}; }
};

// A held-out face of the given yaw, rendered 256 × 256 and placed at
// (64 + dx, 64 + dy) on a dark ground wide enough that no crop reaches its
// border (where sampling clamps).
Picture render(double yaw, int dx, int dy) {
  facesynth::RenderRequest r;
  r.yaw = yaw;
  r.pitch = 5;
  r.roll = 8;
  const facesynth::Rendered out =
      facesynth::render_crop(facesynth::make_identity(facesynth::kFirstHeldOutIdentity + 17), 3, 256, r);
  const facesynth::GreyImage g = facesynth::luma(out.image);
  const int side = 256 + 128 + 40;
  Picture p{std::vector<uint8_t>(static_cast<size_t>(side) * side, 30), side, side};
  for (int y = 0; y < 256; ++y) std::memcpy(&p.pixels[(y + 64 + dy) * p.width + 64 + dx], &g.pixels[y * 256], 256);
  return p;
}

class Trained : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(FA_EXPORT_NAME(CreateAlignHandle)(&handle_), 0); }
  void TearDown() override { FA_EXPORT_NAME(DeleteAlignHandle)(&handle_); }
  FA_HANDLE handle_ = nullptr;
};

TEST_F(Trained, MovingPictureAndBoxMovesEveryLandmarkAlike) {
  for (int yaw : {0, 50, -50}) {
    Picture at = render(yaw, 0, 0), moved = render(yaw, 37, 21);
    // The renderer's box is centred with a side of half the crop.
    const FA_FACEINFO face{128, 128, 128, 128, yaw, 8};
    const FA_FACEINFO movedFace{128 + 37, 128 + 21, 128, 128, yaw, 8};
    FaShape a{}, b{};
    FA_IMAGE ia = at.image(), ib = moved.image();
    ASSERT_EQ(FA_EXPORT_NAME(FaceAlign)(handle_, &ia, &face, &a), 0);
    ASSERT_EQ(FA_EXPORT_NAME(FaceAlign)(handle_, &ib, &movedFace, &b), 0);
    for (int i = 0; i < kShapeValues; ++i) {
      EXPECT_EQ(b.points[i], a.points[i] + (i % 2 == 0 ? 37 : 21)) << "yaw " << yaw << " value " << i;
    }
    EXPECT_EQ(b.score, a.score) << yaw;
    EXPECT_GE(a.score, -500);
    EXPECT_LE(a.score, 500);

    FaShape separate{}, same = a;
    ASSERT_EQ(FA_EXPORT_NAME(FaceTrack)(handle_, &ia, &a, &separate), 0);
    ASSERT_EQ(FA_EXPORT_NAME(FaceTrack)(handle_, &ia, &same, &same), 0);
    EXPECT_EQ(std::memcmp(&same, &separate, sizeof same), 0) << yaw;
    EXPECT_GE(separate.score, -500);
    EXPECT_LE(separate.score, 500);
  }
}

}  // namespace
}  // namespace FA_NS
