// Image preparation of one extraction: the frame's colours converted to
// BGR at half size, the face cropped to 96 × 96 aligned on the eyes and the
// mouth, and the crop turned into the network's input tensor.
#pragma once

#include <cstdint>

#include "face_common/face_kit.h"
#include "libfaceverify/engine/tensor.h"
#include "libfaceverify/include/face_verify.h"

namespace fv {

constexpr int kCropSize = 96;

// Where the planes of a YUV 4:2:0 frame are: chroma sample j of chroma row i
// is u[i × uv_stride + j × uv_step] (v likewise).
struct YuvPlanes {
  const unsigned char* y;
  const unsigned char* u;
  const unsigned char* v;
  int32_t width;
  int32_t height;
  int32_t y_stride;
  int32_t uv_stride;
  int32_t uv_step;
};

YuvPlanes planes_of(const FV_IMAGE_YUV420SP& image);
YuvPlanes planes_of(const FV_IMAGE_YUV420& image);

// Fills the three planes (B, G, R) of half, an image of width / 2 × height / 2
// with step equal to its width: each pixel from the average of a 2 × 2 luma
// block and the chroma pair of that block.
void yuv_to_half_bgr(const YuvPlanes& frame, Image* half);

// The face points halved toward zero, to match the half-size image.
FV_FACEINFO halve_points(const FV_FACEINFO& face);

// The 96 × 96 crop of image (taken in the arena) for the halved points: the
// eye midpoint at column 48, row 36, the eye line horizontal, the
// eye-to-mouth distance 40 pixels. 0, the arena's code, or −1 when the eye
// centres coincide.
int affineCropFaceImage(Memblock* arena, const Image* image, const FV_FACEINFO& face, Image** crop);

// The crop as a 96 × 96 × 3 int16 tensor normalised to (x − 128) >> 1 in q 6;
// 0, −1 when the normalisation is refused, −2 when the tensor cannot be had.
int crop_to_input(const Image& crop, Tensor& input);

}  // namespace fv
