// Every vector kernel level of the processor against the plain kernels on the
// whole face network: the features of 200 prepared crops must be the same bits.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "libfaceverify/engine/kernels.h"
#include "libfaceverify/src/embedded_streams.h"
#include "libfaceverify/src/image_prep.h"
#include "libfaceverify/src/recognizer.h"
#include "libfaceverify/testing/yuv_frames.h"

namespace fv {
namespace {

// Seven points in full-frame coordinates, moved together. With shifts of up to 39 they reach x 183
// and y 191, still inside the 256 × 224 frame.
FV_FACEINFO face_at(int dx, int dy) {
  return fvtest::points({48 + dx, 72 + dy, 64 + dx, 72 + dy, 128 + dx, 72 + dy, 144 + dx, 72 + dy, 96 + dx,
                         110 + dy, 80 + dx, 152 + dy, 112 + dx, 152 + dy});
}

// The kernel level is not part of the network, so it is set before the run and the usual choice is
// restored after it. The values are copied out, which lets results of several levels be compared.
std::vector<int16_t> feature(Network& net, const Tensor& input, KernelLevel level) {
  set_kernel_level(level);
  Tensor out;
  EXPECT_EQ(0, net.set_input(0, input));
  EXPECT_EQ(0, net.run());
  EXPECT_EQ(0, net.get_output(0, out));
  net.clear_tensors();
  use_scalar_kernels(false);
  return std::vector<int16_t>(out.ptr<int16_t>(), out.ptr<int16_t>() + out.total());
}

TEST(VectorKernels, FeaturesOf200CropsEqualThePlainOnes) {
  Recognizer* r = nullptr;
  ASSERT_EQ(0, Recognizer_create(&r, 1, embedded_streams()));
  Memblock_create(&r->arena, 256 * 224 * 4 + 102400);
  int differing = 0;
  for (int k = 0; k < 200; k++) {
    // Every third frame is a smooth gradient; the others are textures, each with its own seed.
    fvtest::YuvFrame frame = k % 3 ? fvtest::YuvFrame::texture(256, 224, 500 + k) : fvtest::YuvFrame::gradient(256, 224);
    std::vector<uint8_t> bytes = frame.semi_planar(true);
    const FV_IMAGE_YUV420SP image = fvtest::sp_image(bytes, frame.width, frame.height, true);
    Image* half = nullptr;
    Image_create(&r->arena, &half, 3, 128, 112, 128);
    yuv_to_half_bgr(planes_of(image), half);
    Image* crop = nullptr;
    Tensor input;
    // The points are halved because the crop is cut from the half-size image. The shifts repeat
    // every 40 frames, the textures do not.
    ASSERT_EQ(0, affineCropFaceImage(&r->arena, half, halve_points(face_at(k % 40, (k * 7) % 40)), &crop));
    ASSERT_EQ(0, crop_to_input(*crop, input));
    // Both images go back to the arena in each round, so its fixed size serves all 200.
    Image_release(&r->arena, &crop);
    Image_release(&r->arena, &half);
    const std::vector<int16_t> plain = feature(*r->network, input, KERNELS_SCALAR);
    ASSERT_EQ(512u, plain.size());
    // On a processor whose best level is below AVX2 this loop does not run, and only the plain
    // features are computed.
    for (int level = KERNELS_AVX2; level <= best_kernel_level(); level++) {
      const std::vector<int16_t> vector_form = feature(*r->network, input, static_cast<KernelLevel>(level));
      // Only the first three differences are printed, but all are counted for the check at the
      // end.
      if (vector_form != plain && differing++ < 3) ADD_FAILURE() << "crop " << k << " differs at level " << level;
    }
  }
  EXPECT_EQ(0, differing);
  Recognizer_release(&r);
}

}  // namespace
}  // namespace fv
