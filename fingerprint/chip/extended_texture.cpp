/*
 * Decides whether a processed image shows enough finger with ridge texture, asking for costlier
 * evidence only when the gradients leave the matter open. The check builds a mask, an equalised
 * plane and a smoothed plane in the caller's scratch, then counts gradients on the smoothed plane,
 * in total and per quadrant. The verdict turns these figures into a coverage percentage or a code,
 * calling back for orientation coherence and direction dominance when needed. The callbacks read
 * the same planes through small context structs, so the mask and the smoothed plane must stay
 * unchanged until the verdict returns.
 */
#include "fingerprint/chip/extended_texture.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "fingerprint/service/fp_util.h"

namespace fpchip {

namespace {

constexpr int kBright = 150;
constexpr double kStrongGradient = 180.0;
constexpr double kPassShare = 40.0;
constexpr double kTextureShare = 25.0;
constexpr double kStrongCoherence = 0.3;
constexpr double kWeakCoherence = 0.2;
// Compared with u + 100 * v, which puts both on a percent scale: u = 38 and v = 0.28 give 66 and
// pass, though neither reaches its own limit.
constexpr double kCombinedPass = 65.0;
constexpr double kDominantShare = 0.65;
constexpr double kFlatDominance = 65.0;
constexpr double kDirectionMargin = 5.0;

// The six points of a line through the pixel, as (row, column) offsets.
struct Line {
  int points[6][2];
};

// Pairs of lines through a pixel: horizontal and vertical; the two steep
// diagonals; the two 45-degree diagonals; the two shallow diagonals. The
// first line of a pair belongs to the lower bin, the second to the bin four
// further on.
constexpr Line kH = {{{0, -3}, {0, -2}, {0, -1}, {0, 1}, {0, 2}, {0, 3}}};
constexpr Line kV = {{{-3, 0}, {-2, 0}, {-1, 0}, {1, 0}, {2, 0}, {3, 0}}};
constexpr Line kA = {{{2, -3}, {1, -3}, {1, -2}, {-1, 2}, {-1, 3}, {-2, 3}}};
constexpr Line kB = {{{3, 2}, {3, 1}, {2, 1}, {-2, -1}, {-3, -1}, {-3, -2}}};
constexpr Line kN = {{{3, -3}, {2, -2}, {1, -1}, {-1, 1}, {-2, 2}, {-3, 3}}};
constexpr Line kO = {{{3, 3}, {2, 2}, {1, 1}, {-1, -1}, {-2, -2}, {-3, -3}}};
constexpr Line kE = {{{3, -2}, {3, -1}, {2, -1}, {-2, 1}, {-3, 1}, {-3, 2}}};
constexpr Line kF = {{{2, 3}, {1, 3}, {1, 2}, {-1, -2}, {-1, -3}, {-2, -3}}};

// A line running along a ridge gives a small sum. There is no bounds check: the points lie up to 3
// rows and 3 columns away, so the pixel must be at least 3 from every border.
int variation(const uint8_t* s, int cols, int row, int col, const Line& line) {
  const int x = s[row * cols + col];
  int sum = 0;
  for (const auto& p : line.points) sum += abs(s[(row + p[0]) * cols + col + p[1]] - x);
  return sum;
}

bool in(const Span& span, int v) { return v >= span.first && v <= span.last; }

struct CoherenceInput {
  const ImageGeometry* g;
  const uint8_t* smoothed;
  const uint8_t* mask;
};

double coherence_of(const void* context) {
  const CoherenceInput* in = static_cast<const CoherenceInput*>(context);
  return orientation_coherence(*in->g, in->smoothed, in->mask);
}

struct DominanceInput {
  const ExtendedGeometry* g;
  const uint8_t* smoothed;
  const uint8_t* mask;
  uint8_t* fourth;
};

double dominance_of(const void* context) {
  const DominanceInput* in = static_cast<const DominanceInput*>(context);
  // The direction test starts from a cleared fourth plane, which it does
  // not use.
  memset(in->fourth, 0, in->g->image.pixels());
  int bins[8];
  const int total = direction_bins(*in->g, in->smoothed, in->mask, bins);
  return direction_dominance(bins, total);
}

}  // namespace

QuadrantGradients quadrant_gradients(const ExtendedGeometry& g, const uint8_t* s, const uint8_t* mask) {
  // The counts start from 1 so that the shares computed from them never divide by zero.
  QuadrantGradients q{1, 0, {1, 1, 1, 1}, {0, 0, 0, 0}};
  const int w = g.image.cols;
  for (int r = 2; r <= g.image.rows - 3; ++r) {
    for (int c = 2; c <= w - 3; ++c) {
      const int i = r * w + c;
      if (s[i] <= kBright) continue;
      if (mask[i] != 255 || mask[i - w] != 255 || mask[i + w] != 255 || mask[i - 1] != 255 || mask[i + 1] != 255) {
        continue;
      }
      // Differences of three-pixel sums on opposite sides of the pixel. If the columns beside it
      // differ by 61 in each of the three rows and the rows are alike, gx = 183 and gy = 0, just
      // above the strong limit; a difference of 60 gives 180, which is not strong.
      const int gy = abs((s[i + w - 1] + s[i + w] + s[i + w + 1]) - (s[i - w - 1] + s[i - w] + s[i - w + 1]));
      const int gx = abs((s[i - w + 1] + s[i + 1] + s[i + w + 1]) - (s[i - w - 1] + s[i - 1] + s[i + w - 1]));
      const bool strong = util_sqrt(static_cast<double>(gx * gx + gy * gy)) > kStrongGradient;
      ++q.counted;
      q.strong += strong;
      int quadrant = -1;
      if (in(g.top, r)) {
        // A pixel in a gap between the spans stays at -1 and counts in the totals only, so the
        // quadrant counts need not add up to them.
        quadrant = in(g.left, c) ? 0 : in(g.right, c) ? 1 : -1;
      } else if (in(g.bottom, r)) {
        quadrant = in(g.left, c) ? 2 : in(g.right, c) ? 3 : -1;
      }
      if (quadrant >= 0) {
        ++q.quadrant_counted[quadrant];
        q.quadrant_strong[quadrant] += strong;
      }
    }
  }
  return q;
}

double quadrant_spread(const QuadrantGradients& q) {
  double high = -1.0;
  double low = 1e300;
  for (int k = 0; k < 4; ++k) {
    // A quadrant without counted pixels has share 0 / 1 = 0, so shares of 30, 28, 35 and one such
    // quadrant spread by the full 35.
    const double share = q.quadrant_strong[k] * 100.0 / q.quadrant_counted[k];
    if (share > high) high = share;
    if (share < low) low = share;
  }
  return high - low;
}

int ridge_direction(const ExtendedGeometry& g, const uint8_t* s, int row, int col) {
  const int w = g.image.cols;
  const int h = variation(s, w, row, col, kH);
  const int v = variation(s, w, row, col, kV);
  const int a = variation(s, w, row, col, kA);
  const int b = variation(s, w, row, col, kB);
  const int n = variation(s, w, row, col, kN);
  const int o = variation(s, w, row, col, kO);
  const int e = variation(s, w, row, col, kE);
  const int f = variation(s, w, row, col, kF);
  // d holds the widest contrast so far, and a later pair must exceed it strictly, so ties keep the
  // earlier pair and a flat patch ends in bin 0. With h = 30, v = 200 the bin is 0 at d = 170; n =
  // 90, o = 270 then differ by 180 and change it to 2.
  int d = abs(h - v);
  int bin = v < h ? 4 : 0;
  if (abs(a - b) > d) {
    bin = b < a ? 5 : 1;
    d = abs(a - b);
  }
  if (abs(n - o) > d) {
    bin = o < n ? 6 : 2;
    d = abs(n - o);
  }
  if (abs(e - f) > d) bin = f < e ? 7 : 3;
  return bin;
}

int direction_bins(const ExtendedGeometry& g, const uint8_t* s, const uint8_t* mask, int bins[8]) {
  for (int k = 0; k < 8; ++k) bins[k] = 0;
  int total = 0;
  const int w = g.image.cols;
  for (int r = g.direction_rows.first; r <= g.direction_rows.last; ++r) {
    for (int c = g.direction_cols.first; c <= g.direction_cols.last; ++c) {
      if (mask[r * w + c] != 255 || s[r * w + c] <= kBright) continue;
      ++bins[ridge_direction(g, s, r, c)];
      ++total;
    }
  }
  return total;
}

double direction_dominance(const int bins[8], int total) {
  int best = 0;
  for (int k = 0; k < 8; ++k) {
    // The bins form a circle, so 7 and 0 are neighbours: counts 30, 10, 0, 0, 20, 10, 10, 20 give
    // 20 + 30 + 10 = 60 of 100 at k = 0, below the limit, and the result is 65.
    const int three = bins[(k + 7) % 8] + bins[k] + bins[(k + 1) % 8];
    if (three > best) best = three;
  }
  const double share = static_cast<double>(best) / total;
  if (share < kDominantShare) return kFlatDominance;
  return 100.0 * share;
}

int extended_verdict(double coverage, double u, double spread, CoherenceFn coherence, const void* coherence_context,
                     DominanceFn dominance, const void* dominance_context) {
  if (u > kPassShare) return static_cast<int>(coverage);
  if (u < kTextureShare) return kTextureNone;
  const double v = coherence(coherence_context);
  if (v == -1.0) return kTextureNoMemory;
  // A coherence that is not a number says nothing for the orientation.
  if (isnan(v)) return kTextureUnconvincing;
  if (v >= kStrongCoherence || u + 100 * v > kCombinedPass) return static_cast<int>(coverage);
  if (v < kWeakCoherence) return kTextureUnconvincing;
  const double p = dominance(dominance_context);
  // No pixel counted: no direction to dominate.
  if (isnan(p)) return kTextureUnconvincing;
  // Dominance is subtracted, so a higher p makes passing harder. With u = 30, v = 0.25 and p = 65,
  // a spread of 20 leaves 10 and passes, while a spread of 10 leaves 0 and is refused.
  if (u + 100 * v + spread - p <= kDirectionMargin) return kTextureUnconvincing;
  return static_cast<int>(coverage);
}

int extended_texture_check(const ExtendedGeometry& g, const uint8_t* image, uint8_t* scratch) {
  const ImageGeometry& ig = g.image;
  const int n = ig.pixels();
  // The image is read again after the mask is written, so it must not overlap the scratch.
  uint8_t* smoothed = scratch;
  uint8_t* equalised = scratch + n;
  uint8_t* mask = scratch + 2 * n;

  texture_mask(ig, image, mask);
  const int covered = texture_fill(ig, mask);
  // The share is taken of the area inside a border of 2 pixels: at 48 x 48 that is 1936 pixels, so
  // 194 covered pixels pass the 10 percent minimum and 193 do not.
  const double coverage = covered * 100.0 / (ig.cols - 4) / (ig.rows - 4);
  if (coverage < kMinExtendedCoverage) return kTextureNone;

  texture_equalize(ig, image, mask, equalised);
  texture_smooth(ig, equalised, smoothed);
  const QuadrantGradients q = quadrant_gradients(g, smoothed, mask);
  const double u = q.strong * 100.0 / q.counted;
  const double spread = quadrant_spread(q);
  const CoherenceInput coherence_input{&ig, smoothed, mask};
  const DominanceInput dominance_input{&g, smoothed, mask, scratch + 3 * n};
  return extended_verdict(coverage, u, spread, coherence_of, &coherence_input, dominance_of, &dominance_input);
}

}  // namespace fpchip
