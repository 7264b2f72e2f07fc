// Affine maps in Q10 and the bilinear warp that crops faces.
#include <algorithm>
#include <cstdint>

#include "face_common/face_kit.h"

namespace {

// 32-bit two's complement products and sums, without undefined overflow.
int32_t wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
int32_t mul(int32_t a, int32_t b) { return wrap(static_cast<int64_t>(a) * b); }

#if defined(FACE_KIT_ATTR)
int plane_count(const Image*) { return 1; }
#else
int plane_count(const Image* image) { return image->planes; }
#endif

// The source pixel at Q10 position (X, Y), already clamped so that the 2 × 2
// neighbourhood lies inside; a neighbour whose weight is 0 is not read, so a
// one-pixel-wide source stays in bounds.
int sample(const unsigned char* plane, int32_t step, int64_t X, int64_t Y) {
  const int32_t fx = static_cast<int32_t>(X & 1023);
  const int32_t fy = static_cast<int32_t>(Y & 1023);
  const unsigned char* p = plane + (Y >> 10) * step + (X >> 10);
  const int32_t p1 = fx != 0 ? p[1] : 0;
  int32_t top = p[0] * (1024 - fx) + p1 * fx;
  int32_t bottom = 0;
  if (fy != 0) bottom = p[step] * (1024 - fx) + (fx != 0 ? p[step + 1] : 0) * fx;
  return (top * (1024 - fy) + bottom * fy) >> 20;
}

}  // namespace

void FACE_KIT_NAME(Affine_getMapMatrix2)(AffineMat* mat, int dstX, int dstY, int srcX, int srcY, int cos, int sin,
                                         int scale) {
  const int32_t a = mul(cos, scale) >> 10;
  const int32_t b = mul(sin, scale) >> 10;
  mat->m[0] = a;
  mat->m[1] = b;
  mat->m[2] = wrap(int64_t{mul(srcX, 1024)} - wrap(int64_t{mul(a, dstX)} + mul(b, dstY)));
  mat->m[3] = wrap(-int64_t{b});
  mat->m[4] = a;
  mat->m[5] = wrap(int64_t{mul(srcY, 1024)} + mul(b, dstX) - mul(a, dstY));
}

void FACE_KIT_NAME(Affine_getMapMatrix)(AffineMat* mat, int dstX, int dstY, int srcX, int srcY, int angle,
                                        int scale) {
  FACE_KIT_NAME(Affine_getMapMatrix2)
  (mat, dstX, dstY, srcX, srcY, FACE_KIT_NAME(cosfix)(angle), FACE_KIT_NAME(sinfix)(angle), scale);
}

// Each pixel's position is the map's value at that pixel; only the sampling
// position is clamped.
void FACE_KIT_NAME(Affine_transformImage)(const Image* src, Image* dst, const AffineMat* mat, int flip) {
  const int64_t x_max = std::max<int64_t>(0, int64_t{src->width} * 1024 - 1025);
  const int64_t y_max = std::max<int64_t>(0, int64_t{src->height} * 1024 - 1025);
  const int planes = plane_count(src);
  for (int k = 0; k < planes; ++k) {
    const unsigned char* in = src->data + static_cast<int64_t>(k) * src->height * src->step;
    unsigned char* out = dst->data + static_cast<int64_t>(k) * dst->height * dst->step;
    for (int32_t y = 0; y < dst->height; ++y) {
      unsigned char* row = out + static_cast<int64_t>(y) * dst->step;
      for (int32_t x = 0; x < dst->width; ++x) {
        const int64_t X = int64_t{mat->m[0]} * x + int64_t{mat->m[1]} * y + mat->m[2];
        const int64_t Y = int64_t{mat->m[3]} * x + int64_t{mat->m[4]} * y + mat->m[5];
        const int value = sample(in, src->step, std::clamp<int64_t>(X, 0, x_max), std::clamp<int64_t>(Y, 0, y_max));
        row[flip != 0 ? dst->width - 1 - x : x] = static_cast<unsigned char>(value);
      }
    }
  }
}
