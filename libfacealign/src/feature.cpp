/*
 * Turns a grey crop into gradient channels stored as running sums, then describes the surroundings
 * of landmarks from them. FeatureImage_create takes the record and its planes from the arena and
 * fills them through calcGradientIntegral. FeatureVec_calc afterwards needs just the planes: a
 * cell costs four lookups per channel, however many pixels it covers, and normaliseFeatures then
 * evens out the contrast of one landmark's values. The planes arrive from the arena without zero
 * fill, so they must be filled before they are read.
 */
#include "libfacealign/src/feature.h"

#include <cstring>

#include "face_common/face_kit.h"
#include "libfacealign/src/error.h"

namespace FA_NS {
namespace {

int32_t* planeRow(Image_t* plane, int row) {
  return reinterpret_cast<int32_t*>(plane->data + static_cast<int64_t>(row) * plane->step);
}

// The eight channel values of the interior pixel (x, y).
void channelValues(const Image_t* image, int x, int y, int32_t v[kChannels]) {
  // Reads the 3 × 3 neighbourhood unchecked, so x must lie in 1..width−2 and y in 1..height−2.
  const unsigned char* up = image->data + static_cast<int64_t>(y - 1) * image->step;
  const unsigned char* mid = up + image->step;
  const unsigned char* down = mid + image->step;
  // The Sobel sum spans ±1020; the shift brings it to −255..255.
  const int32_t gx = (up[x + 1] + 2 * mid[x + 1] + down[x + 1] - up[x - 1] - 2 * mid[x - 1] - down[x - 1]) >> 2;
  const int32_t gy = (down[x - 1] + 2 * down[x] + down[x + 1] - up[x - 1] - 2 * up[x] - up[x + 1]) >> 2;
  // 45/64 approximates 1/√2, the projection on a diagonal: gx = gy = 100 gives d1 = 9000 >> 6 =
  // 140 and d2 = 0.
  const int32_t d1 = ((gx + gy) * 45) >> 6;
  const int32_t d2 = ((gx - gy) * 45) >> 6;
  const int32_t signed_values[4] = {gy, d1, gx, d2};
  for (int k = 0; k < 4; ++k) {
    v[k] = signed_values[k] > 0 ? signed_values[k] : 0;
    v[k + 4] = signed_values[k] < 0 ? -signed_values[k] : 0;
  }
}

// One cell's box sums of the eight channels, cut at the plane's border.
void cellSums(const FeatureImage* f, int64_t top, int64_t left, int16_t* out) {
  const Image_t* p0 = f->planes[0];
  const int h = p0->height - 1, w = p0->width - 1;
  const auto clamp = [](int64_t v, int hi) { return static_cast<int>(v < 0 ? 0 : (v > hi ? hi : v)); };
  // A cell lying outside the plane collapses to zero width or height and sums to 0.
  const int t = clamp(top, h), b = clamp(top + 8, h), l = clamp(left, w), r = clamp(left + 8, w);
  for (int k = 0; k < kChannels; ++k) {
    const Image_t* p = f->planes[k];
    // A channel value is at most 270, so 64 pixels give at most 17280 and fit int16.
    out[k] = static_cast<int16_t>(planeAt(p, b, r) + planeAt(p, t, l) - planeAt(p, t, r) - planeAt(p, b, l));
  }
}

}  // namespace

void normaliseFeatures(int16_t* v) {
  uint32_t s = 0;
  // For cell sums up to 17280 the 128 terms stay below 2.39e9, which needs the unsigned range.
  for (int i = 0; i < kFeaturesPerPoint; ++i) s += static_cast<uint32_t>((int32_t{v[i]} * v[i]) >> 4);
  // Also keeps a zero root out of the division below.
  if (s == 0) return;
  int32_t f = (1 << 20) / fa::sqrtfix(s);
  int g = 10;
  // Halving f twice while g drops by 2 keeps f / 2^g: f = 1048576 becomes 16384 and g = 4.
  while (f > 32767) {
    f >>= 2;
    g -= 2;
  }
  for (int i = 0; i < kFeaturesPerPoint; ++i) {
    const int64_t p = int64_t{v[i]} * f;
    const int64_t scaled = g >= 0 ? (p >> g) : p * (int64_t{1} << -g);
    v[i] = static_cast<int16_t>(scaled > 32767 ? 32767 : (scaled < -32768 ? -32768 : scaled));
  }
}

int FeatureImage_create(Memblock* mb, FeatureImage** out, const Image_t* image) {
  void* block = nullptr;
  int rc = mbMallocRecord(mb, &block, sizeof(FeatureImage), 0);
  if (rc != kOk) {
    FA_REPORT(rc, "FeatureImage_create", kInnerFailed, "fafeature");
    return rc;
  }
  auto* f = static_cast<FeatureImage*>(block);
  for (int k = 0; k < kChannels; ++k) {
    rc = Image_create(mb, &f->planes[k], image->height + 1, image->width + 1, (image->width + 1) * 4);
    if (rc != kOk) {
      void* p = f;
      // Freeing the record also gives back the planes taken after it; *out stays unwritten.
      mbFree(mb, &p);
      FA_REPORT(rc, "FeatureImage_create", kInnerFailed, "fafeature");
      return rc;
    }
  }
  calcGradientIntegral(image, f);
  *out = f;
  return kOk;
}

int FeatureImage_release(Memblock* mb, FeatureImage** inout) {
  void* p = *inout;
  const int rc = mbFree(mb, &p);
  if (rc == kOk) *inout = nullptr;
  return rc;
}

void calcGradientIntegral(const Image_t* image, FeatureImage* planes) {
  const int w = image->width, h = image->height;
  for (int k = 0; k < kChannels; ++k) {
    Image_t* p = planes->planes[k];
    // Border pixels have no gradient and count as 0, so rows and columns 0 and 1 are zero.
    for (int r = 0; r < 2 && r <= h; ++r) std::memset(planeRow(p, r), 0, sizeof(int32_t) * (w + 1));
    for (int r = 0; r <= h; ++r) {
      int32_t* row = planeRow(p, r);
      row[0] = 0;
      if (w >= 1) row[1] = 0;
    }
  }
  for (int y = 1; y <= h - 2; ++y) {
    int32_t sums[kChannels] = {};
    for (int x = 1; x <= w - 2; ++x) {
      int32_t v[kChannels];
      channelValues(image, x, y, v);
      for (int k = 0; k < kChannels; ++k) {
        sums[k] += v[k];
        Image_t* p = planes->planes[k];
        // The sum above plus this row's running sum, so rows must be built from top to bottom.
        planeRow(p, y + 1)[x + 1] = planeRow(p, y)[x + 1] + sums[k];
      }
    }
    for (int k = 0; k < kChannels; ++k) {
      int32_t* row = planeRow(planes->planes[k], y + 1);
      // Column w would add just the border pixel w−1, hence the copy; row h below follows the same
      // rule.
      row[w] = row[w - 1];
    }
  }
  if (h >= 2) {
    for (int k = 0; k < kChannels; ++k) {
      Image_t* p = planes->planes[k];
      std::memcpy(planeRow(p, h), planeRow(p, h - 1), sizeof(int32_t) * (w + 1));
    }
  }
}

void FeatureVec_calc(const FeatureImage* features, const Mat_t* shape, int16_t* out) {
  const int points = shape->cols / 2;
  for (int i = 0; i < points; ++i) {
    int16_t* v = out + static_cast<int64_t>(i) * kFeaturesPerPoint;
    std::memset(v, 0, sizeof(int16_t) * kFeaturesPerPoint);
    const int64_t xr = roundFix32(shape->data[2 * i], shape->Q);
    const int64_t yr = roundFix32(shape->data[2 * i + 1], shape->Q);
    for (int j = 0; j < 4; ++j) {
      for (int k = 0; k < 4; ++k) {
        // The grid starts 16 pixels up and left of the rounded landmark. Cell j = 1, k = 2 starts
        // at (yr − 8, xr) and fills values 48..55.
        cellSums(features, yr - 16 + 8 * j, xr - 16 + 8 * k, v + j * 32 + k * 8);
      }
    }
    normaliseFeatures(v);
  }
}

}  // namespace FA_NS
