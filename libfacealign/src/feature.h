// Local gradient features: eight integral planes of half-wave rectified
// Sobel projections per crop, then 4 × 4 cells of 8 × 8 pixels around each
// landmark, eight orientation sums a cell, normalised to a length of about
// 4096.
#pragma once

#include <cstdint>

#include "libfacealign/src/build.h"
#include "libfacealign/src/matrix.h"

namespace FA_NS {

constexpr int kChannels = 8;

// Plane k: (height + 1) × (width + 1) int32; P[r][c] sums channel k over the
// pixels of row < r and column < c.
struct FeatureImage {
  Image_t* planes[kChannels];
};

// The record, then the planes, from the arena; filled from image.
int FeatureImage_create(Memblock* mb, FeatureImage** out, const Image_t* image);
int FeatureImage_release(Memblock* mb, FeatureImage** inout);
void calcGradientIntegral(const Image_t* image, FeatureImage* planes);
// 128 values per landmark of shape (cols / 2 landmarks) into out.
void FeatureVec_calc(const FeatureImage* features, const Mat_t* shape, int16_t* out);
// One landmark's 128 values scaled to a length of about 4096; values whose
// squares vanish in the sum's Q4 stay as they are.
void normaliseFeatures(int16_t* values);
inline int FeatureVec_getDim() { return kFeaturesPerPoint; }
// (value + 2^(q−1)) >> q; value for q = 0.
inline int roundFix32(int value, int q) {
  return q >= 1 ? static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>(value) + (1u << (q - 1))) >> q)
                : value;
}

// The plane value at (row, column).
inline int32_t planeAt(const Image_t* plane, int row, int column) {
  return reinterpret_cast<const int32_t*>(plane->data + static_cast<int64_t>(row) * plane->step)[column];
}

}  // namespace FA_NS
