/*
 * Computes each grey sample on its own as the cosine of a phase: the distance from a core, in
 * ridge periods, plus an angle term for each minutia. One generator fixes the geometry before the
 * loop and a second supplies the noise in sample order, so changing the placement moves the ridges
 * but not the noise.
 */
#include "fingerprint/testing/ridge_image.h"

#include <cstddef>

#include "fingerprint/service/feature_numeric.h"

namespace fp_test {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;

struct Lcg {
  uint64_t state;
  uint32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Keeps the upper 31 bits, which is why uniform divides by 2 to the power 31 and never reaches
    // hi.
    return static_cast<uint32_t>(state >> 33);
  }
  // Uniform in [lo, hi).
  double uniform(double lo, double hi) { return lo + (hi - lo) * (next() / 2147483648.0); }
};

// Brings a phase into [-pi, pi], where the series sine is exact enough.
double wrap(double phase) {
  const double turns = phase / kTwoPi;
  // Rounds to the nearest whole turn: phase 10 is 1.59 turns, so two are removed, leaving about
  // -2.57.
  const double whole = fp_feature::floor_int(turns + 0.5);
  return phase - whole * kTwoPi;
}

}  // namespace

std::vector<uint8_t> ridge_image(const RidgePattern& pattern, int rows, int cols, const Placement& placement) {
  Lcg rng{pattern.seed * 2654435761ULL + 17};
  const double core_x = rng.uniform(-10, 10);
  const double core_y = rng.uniform(-10, 10);
  const double squash = rng.uniform(0.6, 1.0);
  struct Minutia {
    double x, y, sign;
  };
  std::vector<Minutia> minutiae;
  for (int i = 0; i < pattern.minutiae; ++i) {
    // Braces evaluate their items left to right, which fixes the order of the draws.
    minutiae.push_back({rng.uniform(-60, 60), rng.uniform(-60, 60), (rng.next() & 1) ? 1.0 : -1.0});
  }
  const double theta = placement.degrees * kPi / 180.0;
  const double cos_t = fp_feature::series_cos(theta);
  const double sin_t = fp_feature::series_sin(theta);
  Lcg noise{pattern.seed * 40503ULL + 99};
  std::vector<uint8_t> image(static_cast<size_t>(rows) * cols);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      // Image position -> pattern position.
      const double x0 = c - cols / 2.0;
      const double y0 = r - rows / 2.0;
      // The shift is taken off after the turn, so it runs along the pattern's axes. Unrotated with
      // dx = 3, the pattern origin shows three columns right of the centre.
      const double u = cos_t * x0 - sin_t * y0 - placement.dx;
      const double v = sin_t * x0 + cos_t * y0 - placement.dy;
      const double du = u - core_x;
      const double dv = (v - core_y) * squash;
      double phase = kTwoPi * fp_feature::newton_sqrt(du * du + dv * dv) / pattern.period;
      for (const Minutia& m : minutiae) {
        phase += m.sign * fp_feature::fast_atan2(static_cast<float>(v - m.y), static_cast<float>(u - m.x));
      }
      double value = 128.0 + 100.0 * fp_feature::series_cos(wrap(phase));
      // The cast comes before the subtraction because the remainder is unsigned; noise 6 gives -6
      // to 6.
      if (pattern.noise > 0) value += static_cast<int>(noise.next() % (2 * pattern.noise + 1)) - pattern.noise;
      if (value < 0) value = 0;
      if (value > 255) value = 255;
      image[static_cast<size_t>(r) * cols + c] = static_cast<uint8_t>(value);
    }
  }
  return image;
}

}  // namespace fp_test
