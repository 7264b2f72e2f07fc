// Procedural fingerprint-like test images: curved ridges around a core with
// a few ridge endings and forks, placed with a shift and a rotation, so that
// two impressions of one pattern share features at known displacements.
// Computed with the algorithm's own routines, so every build draws the same
// samples.
#pragma once

#include <cstdint>
#include <vector>

namespace fp_test {

struct Placement {
  double dx = 0.0;       // pattern shift in samples (columns)
  double dy = 0.0;       // pattern shift in samples (rows)
  double degrees = 0.0;  // rotation about the image centre
};

struct RidgePattern {
  uint32_t seed = 1;    // chooses the core, the ridge endings and the noise
  double period = 7.0;  // ridge period in samples
  int minutiae = 8;     // ridge endings and forks
  int noise = 6;        // +- amplitude of the sample noise
};

// rows x cols grey samples, row-major.
std::vector<uint8_t> ridge_image(const RidgePattern& pattern, int rows, int cols, const Placement& placement = {});

}  // namespace fp_test
