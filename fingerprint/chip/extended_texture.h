// The extended texture check of the Wisp and Sorrel libraries, written once
// over the image's size and regions: Brine's binarisation, fill, coverage,
// equalisation and smoothing (texture_check.h), gradient counts split into
// four quadrants, a second rejection (kTextureUnconvincing) and a test of how
// strongly one ridge direction dominates.
#pragma once

#include <stdint.h>

#include "fingerprint/chip/texture_check.h"

namespace fpchip {

// Texture present but not convincing: too weak an orientation, or no ridge
// direction dominant enough.
constexpr int kTextureUnconvincing = 103;
constexpr double kMinExtendedCoverage = 10.0;

struct Span {
  int first;
  int last;
};

// An image size and its regions. Coverage and gradients are counted over
// rows and columns 2 .. size-3; the quadrants split that region (rows
// between `top` and `bottom` belong to no quadrant); the direction test
// visits `direction_rows` x `direction_cols`.
struct ExtendedGeometry {
  ImageGeometry image;
  Span top;
  Span bottom;
  Span left;
  Span right;
  Span direction_rows;
  Span direction_cols;
};

// Gradient statistics of the pixels brighter than 150 whose mask is set at
// the pixel and its four side neighbours: all of them and the strong ones
// (magnitude above 180), in total (counted from 1 and 0) and per quadrant
// (top-left, top-right, bottom-left, bottom-right; likewise from 1 and 0).
struct QuadrantGradients {
  int counted;
  int strong;
  int quadrant_counted[4];
  int quadrant_strong[4];
};
QuadrantGradients quadrant_gradients(const ExtendedGeometry& g, const uint8_t* smoothed, const uint8_t* mask);

// The largest minus the smallest strong share (percent) of the quadrants.
double quadrant_spread(const QuadrantGradients& q);

// The ridge direction (bin 0..7, 0 horizontal, 4 vertical) at a pixel: of
// four pairs of lines through it, the pair whose variations differ most, and
// in that pair the line along which the smoothed image varies least.
int ridge_direction(const ExtendedGeometry& g, const uint8_t* smoothed, int row, int col);

// Pixels of the direction region under the mask and brighter than 150,
// counted per ridge direction; returns their number.
int direction_bins(const ExtendedGeometry& g, const uint8_t* smoothed, const uint8_t* mask, int bins[8]);

// Dominance of one ridge direction from the bins and their total: 100 times
// the largest share of three neighbouring bins, or 65 when that share is
// below 0.65; not a number when nothing was counted.
double direction_dominance(const int bins[8], int total);

// The verdict from the coverage, the strong share u and the quadrant spread.
// The coherence is asked for only when u lies in 25..40 and the dominance
// only when the coherence alone does not decide.
using DominanceFn = double (*)(const void* context);
int extended_verdict(double coverage, double u, double spread, CoherenceFn coherence, const void* coherence_context,
                     DominanceFn dominance, const void* dominance_context);

// The whole check. `scratch` holds four planes of the image's size: the
// smoothed image, the equalised image, the mask, and a fourth plane that is
// cleared.
int extended_texture_check(const ExtendedGeometry& g, const uint8_t* image, uint8_t* scratch);

}  // namespace fpchip
