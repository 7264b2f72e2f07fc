// Colour conversion with halving, the face crop and the input tensor.
#include "libfaceverify/src/image_prep.h"

#include <algorithm>

#include "libfaceverify/engine/yuv_color.h"

namespace fv {

namespace {

const char kFile[] = "libfaceverify/src/image_prep.cpp";

}  // namespace

YuvPlanes planes_of(const FV_IMAGE_YUV420SP& image) {
  // With uvOrder 0 the first byte of each chroma pair is U; any other value makes it V.
  const int order = image.uvOrder != 0 ? 1 : 0;
  return YuvPlanes{image.yData, image.uvData + order, image.uvData + (1 - order), image.width, image.height,
                   image.width, image.width, 2};
}

YuvPlanes planes_of(const FV_IMAGE_YUV420& image) {
  return YuvPlanes{image.yData, image.uData,    image.vData,    image.width,
                   image.height, image.yStride, image.uvStride, image.uvPixelStep};
}

void yuv_to_half_bgr(const YuvPlanes& frame, Image* half) {
  // The planes follow one another, so this is also the distance from B to G and from G to R.
  const int64_t plane = int64_t{half->height} * half->step;
  for (int32_t i = 0; i < half->height; ++i) {
    const unsigned char* y0 = frame.y + int64_t{2 * i} * frame.y_stride;
    const unsigned char* y1 = y0 + frame.y_stride;
    const unsigned char* u = frame.u + int64_t{i} * frame.uv_stride;
    const unsigned char* v = frame.v + int64_t{i} * frame.uv_stride;
    unsigned char* b = half->data + int64_t{i} * half->step;
    unsigned char* g = b + plane;
    unsigned char* r = g + plane;
    for (int32_t j = 0; j < half->width; ++j) {
      // Adding 2 rounds to nearest: 10, 11, 11, 11 sum to 43 and give 11. With an odd frame size
      // the last column or row is not read.
      const int32_t yavg = (y0[2 * j] + y0[2 * j + 1] + y1[2 * j] + y1[2 * j + 1] + 2) >> 2;
      const int32_t uu = u[int64_t{j} * frame.uv_step] - 128;
      const int32_t vv = v[int64_t{j} * frame.uv_step] - 128;
      const BgrPixel p = yuv_to_bgr(yavg, uu, vv);
      b[j] = p.b;
      g[j] = p.g;
      r[j] = p.r;
    }
  }
}

FV_FACEINFO halve_points(const FV_FACEINFO& face) {
  int32_t p[14];
  static_assert(sizeof(FV_FACEINFO) == sizeof p, "fourteen int32");
  std::copy_n(&face.x0, 14, p);
  FV_FACEINFO half;
  int32_t* out = &half.x0;
  // Division truncates, so −3 becomes −1; a right shift would give −2.
  for (int k = 0; k < 14; ++k) out[k] = p[k] / 2;
  return half;
}

int affineCropFaceImage(Memblock* arena, const Image* image, const FV_FACEINFO& f, Image** crop) {
  const int32_t ax = (f.x0 + f.x1) / 2, ay = (f.y0 + f.y1) / 2;
  const int32_t bx = (f.x2 + f.x3) / 2, by = (f.y2 + f.y3) / 2;
  const int32_t dx = bx - ax, dy = by - ay;
  // Points within −16384 to 16383 are halved before they get here, so dx and dy are at most 16383
  // in magnitude and the sum of squares at most 536,805,378, which fits 32 bits.
  const int32_t d = sqrtfix(dx * dx + dy * dy);
  const int32_t mx = (ax + bx) / 2, my = (ay + by) / 2;
  const int32_t nx = (f.x5 + f.x6) / 2, ny = (f.y5 + f.y6) / 2;
  const int32_t m = sqrtfix((nx - mx) * (nx - mx) + (ny - my) * (ny - my));
  // d divides both terms below, so coinciding eye centres must stop here.
  if (!(d > 0)) {
    fdError(FACE_ERR_FAILED, "affineCropFaceImage", "Assertion: d > 0 failed", kFile, __LINE__);
    return FACE_ERR_FAILED;
  }
  // Fixed point with 10 fraction bits: dx = 30 and dy = 40 give d = 50, cos 614 and sin −819.
  const int32_t cos = (dx * 1024) / d;
  const int32_t sin = -(dy * 1024) / d;
  // Image pixels per crop pixel, times 1024: an eye-to-mouth distance of 80 gives 2048, a
  // reduction by two.
  const int32_t scale = (m * 1024) / 40;
  AffineMat map;
  Affine_getMapMatrix2(&map, 48, 36, mx, my, cos, sin, scale);
  const int code = Image_create(arena, crop, image->planes, kCropSize, kCropSize, kCropSize);
  if (code != FACE_OK) {
    fdError(code, "affineCropFaceImage", "Inner function failed.", kFile, __LINE__);
    return code;
  }
  Affine_transformImage(image, *crop, &map, 0);
  return FACE_OK;
}

int crop_to_input(const Image& crop, Tensor& input) {
  input.create(kCropSize, kCropSize, 3, ELEM_INT16, 0, 1);
  if (input.empty()) return FACE_ERR_NO_MEMORY;
  const size_t n = static_cast<size_t>(kCropSize) * kCropSize * 3;
  std::copy_n(crop.data, n, input.ptr<int16_t>());  // planes are consecutive: step equals width
  static const float kMean[3] = {127.5f, 127.5f, 127.5f};
  static const float kNorm[3] = {0.0078125f, 0.0078125f, 0.0078125f};
  // Scaled to q 6, a level of 200 is (200 − 127.5) / 128 × 64 = 36.25 before it becomes an
  // integer. calibration_crop in weight_gen.cpp imitates this mapping, so the two must change
  // together.
  return input.mean_normalize(kMean, kNorm, 6) == 0 ? FACE_OK : FACE_ERR_FAILED;
}

}  // namespace fv
