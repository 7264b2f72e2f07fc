// The texture check of a processed image and its steps, written once over
// the image's size: binarisation, the fill of enclosed dark spots with the
// coverage count, histogram equalisation, smoothing, the gradient counts,
// the orientation coherence and the final verdict; and the image
// difference. The chip libraries call them with their own image sizes.
#pragma once

#include <stdint.h>

namespace fpchip {

struct ImageGeometry {
  int rows;
  int cols;
  int pixels() const { return rows * cols; }
};

// Verdicts of the texture check besides the coverage percentage (30..100).
constexpr int kTextureTooLittle = 0;  // coverage below 30 percent
constexpr int kTextureNone = 102;     // no fingerprint texture
constexpr int kTextureNoMemory = -1;  // the orientation array could not be had
constexpr double kMinCoverage = 30.0;

// Pixels above this value are finger in the mask; also the brightness a
// pixel needs to take part in the orientation statistics.
constexpr int kDarkValue = 60;

// Mask of the image: 0 for a value of at most kDarkValue, else 255.
void texture_mask(const ImageGeometry& g, const uint8_t* image, uint8_t* mask);

// Visits rows and columns 2 .. size-3 in raster order and returns how many of
// them are finger. A dark pixel turns to finger (in place, so later pixels
// see it) when at least 5 of its 8 directions meet a finger pixel within 10
// steps; a ray stops where its row or column would leave 1 .. size-1.
int texture_fill(const ImageGeometry& g, uint8_t* mask);

// Equalised image: a histogram of the masked pixels of rows and columns
// 2 .. size-3, smoothed over three bins for values 10..249 (0 elsewhere),
// turned into a table through its cumulative sum. Pixels outside the mask
// become 0.
void texture_equalize(const ImageGeometry& g, const uint8_t* image, const uint8_t* mask, uint8_t* out);

// 1 2 1 / 2 4 2 / 1 2 1 smoothing over 16; border rows and columns copied.
void texture_smooth(const ImageGeometry& g, const uint8_t* in, uint8_t* out);

// Pixels of rows and columns 2 .. size-3 brighter than 150 whose mask is set
// at the pixel and its four side neighbours: `counted` (starting at 1) and
// those with a gradient magnitude above 180 (`strong`).
struct GradientCounts {
  int counted;
  int strong;
};
GradientCounts texture_gradients(const ImageGeometry& g, const uint8_t* smoothed, const uint8_t* mask);

// Mean agreement of the ridge orientation between pixels 4 apart in eight
// directions, weighted by orientation_weight; -1.0 when the orientation
// array cannot be allocated; not a number when a direction counted no pair.
double orientation_coherence(const ImageGeometry& g, const uint8_t* smoothed, const uint8_t* mask);

// The weight of two orientations m bins apart (m = -7..7): the service's
// parabolic cosine of m pi / 4 in single precision, whose whole-number
// steps make it other than the cosine. The coherence thresholds rest on
// these values.
float orientation_weight(int m);
// The parabolic cosine itself.
float parabolic_cos(float x);

// The orientation bin (0..7) of an angle, or -1 for an angle in no bin:
// bin j holds (j - 1) pi / 8 <= angle < (2j - 1) pi / 16.
int orientation_bin(double angle);

// The verdict from the coverage and the strong-gradient percentage: the
// coverage when strong is above 40; kTextureNone below 15; otherwise the
// coherence (asked for only then) decides. A coherence that is not a number
// is a rejection.
using CoherenceFn = double (*)(const void* context);
int texture_verdict(double coverage, double strong, CoherenceFn coherence, const void* context);

// The whole check. `work` holds three planes of the image's size: the
// smoothed image, the equalised image and the mask, in this order.
int texture_check(const ImageGeometry& g, const uint8_t* image, uint8_t* work);

// Mean absolute difference over rows and columns 4 .. size-5.
int image_difference(const ImageGeometry& g, const uint8_t* previous, const uint8_t* current);

}  // namespace fpchip
