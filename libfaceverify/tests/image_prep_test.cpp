// Image preparation: colour conversion with halving in every layout, the
// face crop and the input tensor.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "libfaceverify/src/image_prep.h"
#include "libfaceverify/testing/yuv_frames.h"
#include "platform/testing/stderr_capture.h"

namespace {

using fvtest::YuvFrame;

// An arena-backed half image of a frame.
class HalfImage {
 public:
  explicit HalfImage(const fv::YuvPlanes& frame) {
    Memblock_init(&mb_);
    // The three half planes take 3/4 of width × height bytes, so a 256 × 256 frame uses 49152 of
    // its 167936 and leaves room for the crop that tests later request from the same arena.
    Memblock_create(&mb_, frame.width * frame.height + 102400);  // as an extraction sizes it
    EXPECT_EQ(Image_create(&mb_, &image_, 3, frame.width / 2, frame.height / 2, frame.width / 2), FACE_OK);
    fv::yuv_to_half_bgr(frame, image_);
  }
  // The image lives in the arena, so it has no release of its own; pointers from image(), and
  // crops made through arena(), must not be used once this object is gone.
  ~HalfImage() { Memblock_release(&mb_); }
  Image* image() { return image_; }
  Memblock* arena() { return &mb_; }
  std::vector<uint8_t> bytes() const {
    return std::vector<uint8_t>(image_->data, image_->data + 3 * image_->height * image_->step);
  }
  // Planes are stacked one below the other, blue, green, red, each height rows of step bytes. In a
  // 32 × 24 half image at(1, 5, 2) reads byte (24 + 2) · 32 + 5 = 837.
  int at(int plane, int x, int y) const { return image_->data[(plane * image_->height + y) * image_->step + x]; }

 private:
  Memblock mb_;
  Image* image_ = nullptr;
};

TEST(ImagePrepColour, PixelsFollowTheIntegerFormula) {
  struct Row {
    uint8_t y[4];  // the 2 × 2 luma block
    uint8_t u, v;
    int b, g, r;
  };
  const Row rows[] = {
      {{128, 128, 128, 128}, 128, 128, 128, 128, 128},
      {{100, 100, 100, 100}, 127, 128, 98, 100, 100},  // (−227) >> 7 rounds toward minus infinity
      {{10, 11, 12, 13}, 128, 128, 12, 12, 12},        // (46 + 2) >> 2
      {{250, 250, 250, 250}, 255, 128, 255, 206, 250},  // clamped high
      {{12, 12, 12, 12}, 0, 255, 0, 0, 190},            // clamped low
  };
  // A 2 × 2 frame halves to a single pixel, so each row of the table is one evaluation of the
  // formula, read back at (0, 0) of each plane.
  for (const Row& row : rows) {
    YuvFrame f = YuvFrame::constant(2, 2, 0, row.u, row.v);
    std::memcpy(f.y.data(), row.y, 4);
    HalfImage half(fv::planes_of(fvtest::planar_image(f)));
    EXPECT_EQ(half.at(0, 0, 0), row.b);
    EXPECT_EQ(half.at(1, 0, 0), row.g);
    EXPECT_EQ(half.at(2, 0, 0), row.r);
  }
}

TEST(ImagePrepColour, EveryLayoutOfOneFrameGivesOneHalfImage) {
  // The odd size checks that halving drops the last column and row: 641 × 481 gives 320 × 240.
  for (auto size : {std::pair<int, int>{64, 48}, {641, 481}}) {
    YuvFrame f = YuvFrame::texture(size.first, size.second, 7);
    std::vector<uint8_t> nv21 = f.semi_planar(true), nv12 = f.semi_planar(false);
    HalfImage ref(fv::planes_of(fvtest::planar_image(f)));
    EXPECT_EQ(ref.image()->width, size.first / 2);
    EXPECT_EQ(ref.image()->height, size.second / 2);
    HalfImage a(fv::planes_of(fvtest::sp_image(nv21, f.width, f.height, true)));
    HalfImage b(fv::planes_of(fvtest::sp_image(nv12, f.width, f.height, false)));
    // The NV21 bytes as three planes: chroma every second byte.
    uint8_t* uv = nv21.data() + f.y.size();
    // NV21 stores V before U, so the U pointer starts one byte after the V pointer and both
    // advance by 2.
    FV_IMAGE_YUV420 strided{nv21.data(), uv + 1, uv, f.width, f.height, f.width, f.width, 2};
    HalfImage c(fv::planes_of(strided));
    EXPECT_EQ(a.bytes(), ref.bytes());
    EXPECT_EQ(b.bytes(), ref.bytes());
    EXPECT_EQ(c.bytes(), ref.bytes());
  }
}

// Eyes 40 half pixels apart on row 36, the mouth 40 below their midpoint
// (48, 36): the crop map is the identity.
const FV_FACEINFO kIdentityFace =
    fvtest::points({48, 72, 64, 72, 128, 72, 144, 72, 96, 110, 80, 152, 112, 152});

// The half image is 128 × 128, so the 96 × 96 crop lies wholly inside it and no border handling
// enters the comparison.
TEST(ImagePrepCrop, IdentityFrameGivesTheTopLeftOfTheHalfImage) {
  YuvFrame f = YuvFrame::texture(256, 256, 11);
  std::vector<uint8_t> nv21 = f.semi_planar(true);
  HalfImage half(fv::planes_of(fvtest::sp_image(nv21, 256, 256, true)));
  Image* crop = nullptr;
  ASSERT_EQ(fv::affineCropFaceImage(half.arena(), half.image(), fv::halve_points(kIdentityFace), &crop), FACE_OK);
  fv::Tensor input;
  ASSERT_EQ(fv::crop_to_input(*crop, input), FACE_OK);
  EXPECT_EQ(input.w, 96);
  EXPECT_EQ(input.h, 96);
  EXPECT_EQ(input.c, 3);
  EXPECT_EQ(input.elemtype, fv::ELEM_INT16);
  EXPECT_EQ(input.q, 6);
  // Each input value is (pixel − 128) >> 1, which maps 0 to −64, 128 to 0 and 255 to 63.
  // Mismatches are counted so that a failure gives one message, not up to 27648.
  int mismatches = 0;
  for (int k = 0; k < 3; ++k)
    for (int y = 0; y < 96; ++y)
      for (int x = 0; x < 96; ++x)
        mismatches += input.channel_ptr<int16_t>(k)[y * 96 + x] != ((half.at(k, x, y) - 128) >> 1);
  EXPECT_EQ(mismatches, 0);
}

TEST(ImagePrepCrop, GreyFrameGivesGreyHalfImageAndZeroInput) {
  YuvFrame f = YuvFrame::constant(256, 256, 128, 128, 128);
  HalfImage half(fv::planes_of(fvtest::planar_image(f)));
  for (uint8_t b : half.bytes()) ASSERT_EQ(b, 128);
  Image* crop = nullptr;
  ASSERT_EQ(fv::affineCropFaceImage(half.arena(), half.image(), fv::halve_points(kIdentityFace), &crop), FACE_OK);
  fv::Tensor input;
  ASSERT_EQ(fv::crop_to_input(*crop, input), FACE_OK);
  for (size_t i = 0; i < input.total(); ++i) ASSERT_EQ(input.ptr<int16_t>()[i], 0);
}

// The points halve to eye centres (68, 36) and (28, 36) and a mouth at (48, −4), 40 above their
// midpoint, so the map turns without scaling. At t = 30, s = 20 crop pixel (78, 56) must equal
// half pixel (18, 16).
TEST(ImagePrepCrop, SwappedEyesTurnTheCropHalfAround) {
  YuvFrame f = YuvFrame::gradient(256, 256);
  HalfImage half(fv::planes_of(fvtest::planar_image(f)));
  // Eyes swapped and the mouth above: a half turn about (48, 36) of the half image.
  const FV_FACEINFO turned = fvtest::points({128, 72, 144, 72, 48, 72, 64, 72, 96, 0, 80, -8, 112, -8});
  Image* crop = nullptr;
  ASSERT_EQ(fv::affineCropFaceImage(half.arena(), half.image(), fv::halve_points(turned), &crop), FACE_OK);
  // Crop (48 + t, 36 + s) reads the half image at (48 − t, 36 − s).
  for (int s = -20; s <= 20; s += 5)
    for (int t = -30; t <= 30; t += 5)
      EXPECT_EQ(crop->data[(36 + s) * 96 + 48 + t], half.at(0, 48 - t, 36 - s)) << t << "," << s;
}

// The eyes are one pixel apart in the frame, but 20 / 2 and 21 / 2 are both 10, so they coincide
// only after halving. The eye distance is then 0 and the crop map has no scale or direction.
TEST(ImagePrepCrop, CoincidentEyesAreRefused) {
  YuvFrame f = YuvFrame::constant(64, 64, 128, 128, 128);
  HalfImage half(fv::planes_of(fvtest::planar_image(f)));
  const FV_FACEINFO face = fvtest::points({20, 20, 20, 20, 21, 20, 21, 20, 0, 0, 20, 40, 20, 40});
  Image* crop = nullptr;
  // The capture has to exist before the call, since the assertion text goes to stderr while the
  // crop function runs.
  testing_support::StderrCapture err;
  EXPECT_EQ(fv::affineCropFaceImage(half.arena(), half.image(), fv::halve_points(face), &crop), FACE_ERR_FAILED);
  EXPECT_TRUE(err.contains("ERROR: code=-1 (Assertion: d > 0 failed)\n\tin function affineCropFaceImage, "))
      << err.text();
}

// Division truncates where an arithmetic shift would round down: −3 becomes −1, not −2, and −1
// becomes 0, not −1.
TEST(ImagePrepPoints, HalvingRoundsTowardZero) {
  const FV_FACEINFO half = fv::halve_points(fvtest::points({3, -3, 5, -5, 0, 1, -1, 2, 7, 8, 9, 10, 11, -16384}));
  EXPECT_EQ(half.x0, 1);
  EXPECT_EQ(half.y0, -1);
  EXPECT_EQ(half.y1, -2);
  EXPECT_EQ(half.x3, 0);
  EXPECT_EQ(half.y6, -8192);
}

}  // namespace
