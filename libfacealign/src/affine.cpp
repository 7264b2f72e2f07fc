/*
 * Builds, inverts and applies the Q10 maps between crop and image. A map from Affine_getMapMatrix
 * drives both the warp that fills a crop and the step that carries landmarks back to the image;
 * the inverse serves the other direction. Products are formed in 64 bits and stored as their low
 * 32, so a result out of range wraps instead of saturating.
 */
#include "libfacealign/src/affine.h"

#include "face_common/face_kit.h"

namespace FA_NS {
namespace {

// Keeps the low 32 bits, as the device's 32-bit registers do.
int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

}  // namespace

void Affine_getMapMatrix(AffineMat* out, Point dst, Point src, int angle, int scale) {
  const int32_t a = low32(int64_t{scale} * fa::cosfix(angle)) >> 10;
  const int32_t b = low32(int64_t{scale} * fa::sinfix(angle)) >> 10;
  // The translation makes dst land exactly on src. With a = 2048, b = 0, dst.x = 80 and src.x =
  // 300, tx is 307200 - 163840 = 143360, and 2048 * 80 + 143360 is 300 in Q10.
  const int64_t tx = int64_t{src.x} * 1024 - int64_t{a} * dst.x - int64_t{b} * dst.y;
  const int64_t ty = int64_t{src.y} * 1024 + int64_t{b} * dst.x - int64_t{a} * dst.y;
  *out = AffineMat{{a, b, low32(tx), -b, a, low32(ty)}};
}

void Affine_invMapMatrix(const AffineMat* m, AffineMat* out) {
  const int64_t a = m->m[0], b = m->m[1], tx = m->m[2], c = m->m[3], d = m->m[4], ty = m->m[5];
  const int64_t det = ((d * a) >> 10) - ((c * b) >> 10);
  // The reciprocal of the determinant in Q20. For a = d = 2048 and b = c = 0, det is 4096, k is
  // 262144 and the inverse a is 512, one half. A zero det gives k = 0 instead of a division by
  // zero.
  const int64_t k = det != 0 ? (int64_t{1} << 30) / det : 0;
  out->m[0] = low32((d * k) >> 20);
  out->m[1] = low32((-b * k) >> 20);
  out->m[2] = low32(((((ty * b) >> 10) - ((d * tx) >> 10)) * k) >> 20);
  out->m[3] = low32((-c * k) >> 20);
  out->m[4] = low32((a * k) >> 20);
  // Negated between two shifts, which rounds differently from one shift by 20: a product of 1
  // gives 0 here, while -1 >> 20 is -1.
  out->m[5] = low32(-((((((ty * a) >> 10) - ((c * tx) >> 10)) * k) >> 10)) >> 10);
}

void Affine_transformImage(const Image_t* src, Image_t* dst, const AffineMat* m, int flip) {
  // One step short of the last column, so that p0[1] stays inside the row: for width 640 the limit
  // is 654335, column 638 with fraction 1023. The source needs at least two columns and two rows.
  const int64_t maxX = int64_t{src->width} * 1024 - 1025;
  const int64_t maxY = int64_t{src->height} * 1024 - 1025;
  const int64_t a = m->m[0], b = m->m[1], c = m->m[3], d = m->m[4];
  for (int i = 0; i < dst->height; ++i) {
    int64_t sx = m->m[2] + b * i;
    int64_t sy = m->m[5] + d * i;
    unsigned char* row = dst->data + static_cast<int64_t>(i) * dst->step;
    for (int j = 0; j < dst->width; ++j, sx += a, sy += c) {
      const int64_t cx = sx < 0 ? 0 : (sx > maxX ? maxX : sx);
      const int64_t cy = sy < 0 ? 0 : (sy > maxY ? maxY : sy);
      const int64_t px = cx >> 10, py = cy >> 10;
      const uint32_t fx = static_cast<uint32_t>(cx & 1023), fy = static_cast<uint32_t>(cy & 1023);
      const unsigned char* p0 = src->data + py * src->step + px;
      const unsigned char* p1 = p0 + src->step;
      // The weights of each axis sum to 1024, hence the final shift by 20; 255 << 20 still fits 32
      // bits.
      const uint32_t top = p0[0] * (1024 - fx) + p0[1] * fx;
      const uint32_t bottom = p1[0] * (1024 - fx) + p1[1] * fx;
      const uint32_t value = (top * (1024 - fy) + bottom * fy) >> 20;
      row[flip != 0 ? dst->width - 1 - j : j] = static_cast<unsigned char>(value);
    }
  }
}

void Affine_transformShapeVec(const Mat_t* in, Mat_t* out, const AffineMat* m) {
  const int q = in->Q;
  const int64_t a = m->m[0], b = m->m[1], c = m->m[3], d = m->m[4];
  // Raised to the vector's Q so that it adds to a * x; multiplied, as the value may be negative.
  const int64_t tx = int64_t{m->m[2]} * (int64_t{1} << q), ty = int64_t{m->m[5]} * (int64_t{1} << q);
  for (int i = 0; i + 1 < in->cols; i += 2) {
    const int64_t x = in->data[i], y = in->data[i + 1];
    out->data[i] = low32((a * x + b * y + tx) >> 10);
    out->data[i + 1] = low32((c * x + d * y + ty) >> 10);
  }
  out->Q = q;
}

void Affine_invTransformShapeVec(const Mat_t* in, Mat_t* out, const AffineMat* m) {
  AffineMat inverse;
  Affine_invMapMatrix(m, &inverse);
  Affine_transformShapeVec(in, out, &inverse);
}

}  // namespace FA_NS
