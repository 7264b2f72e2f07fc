// 2 × 3 maps in Q10 from crop points to image positions, their inverse, the
// bilinear warp that fills a crop, and the maps of shape vectors.
#pragma once

#include <cstdint>

#include "libfacealign/src/build.h"
#include "libfacealign/src/matrix.h"

namespace FA_NS {

// {a, b, tx, c, d, ty}: crop point (x, y) reads the image at
// (a x + b y + tx, c x + d y + ty) / 1024.
struct AffineMat {
  int32_t m[6];
};

struct Point {
  int32_t x;
  int32_t y;
};

// dst maps onto src, rotated by angle degrees and scaled by scale (Q10).
void Affine_getMapMatrix(AffineMat* out, Point dst, Point src, int angle, int scale);
// The all-zero map for a determinant of 0.
void Affine_invMapMatrix(const AffineMat* m, AffineMat* out);
// Bilinear, clamped to the source; flip mirrors the destination's columns.
void Affine_transformImage(const Image_t* src, Image_t* dst, const AffineMat* m, int flip);
// Pairs (x, y) in in's Q; in and out may be the same vector.
void Affine_transformShapeVec(const Mat_t* in, Mat_t* out, const AffineMat* m);
void Affine_invTransformShapeVec(const Mat_t* in, Mat_t* out, const AffineMat* m);

}  // namespace FA_NS
