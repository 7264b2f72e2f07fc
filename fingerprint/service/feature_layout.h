// Where extraction keeps its matrices inside an instance's work area.
//
// Regions are laid out for the model's largest image, so a smaller image
// never lets one region run into the next. In doubles, with S the samples of
// the largest image and Q = S / 4 (octave 1 is a quarter of octave 0):
//   image S | initial image S | octave 0 pyramid 5S | octave 1 pyramid 5Q |
//   differences 4S + 4Q | keypoint list (64 bytes each)
// After the detection scan the gradient maps replace the differences (same
// sizes), and the descriptors (128 values and the kind) followed by the
// oriented keypoints replace the image and the pyramids. The gradient maps and
// the keypoint list stay intact until the last descriptor is computed.
#pragma once

#include <cstddef>

#include "fingerprint/service/feature_algorithm.h"

namespace fp_feature {

struct WorkLayout {
  static constexpr size_t kDescriptorDoubles = 129;

  size_t s;
  size_t q;
  size_t keypoints;

  WorkLayout(size_t plane, int max_keypoints) : s(plane), q(plane / 4), keypoints(static_cast<size_t>(max_keypoints)) {}

  size_t image() const { return 0; }
  size_t initial() const { return s; }
  // The normalised image and the scratch of its blur sit where octave 0's
  // levels 1 and 2 are built later.
  size_t normalised() const { return 3 * s; }
  size_t initial_scratch() const { return 4 * s; }
  size_t gauss(int octave, int level) const {
    return octave == 0 ? (2 + static_cast<size_t>(level)) * s : 7 * s + static_cast<size_t>(level) * q;
  }
  // The blur scratch of a level is the next region, still unused.
  size_t gauss_scratch(int octave, int level) const {
    return octave == 0 ? (3 + static_cast<size_t>(level)) * s : 7 * s + (static_cast<size_t>(level) + 1) * q;
  }
  size_t dog(int octave, int index) const {
    return octave == 0 ? 7 * s + 5 * q + static_cast<size_t>(index) * s
                       : 11 * s + 5 * q + static_cast<size_t>(index) * q;
  }
  // Gradient maps: level 1 magnitude and angle, then level 2's, per octave.
  size_t gradient(int octave, int level, int which) const { return dog(octave, 2 * (level - 1) + which); }
  size_t keys() const { return 11 * s + 9 * q; }
  size_t descriptors() const { return 0; }
  size_t oriented() const { return keypoints * kDescriptorDoubles; }

  size_t bytes_needed() const { return (keys() + keypoints * (sizeof(keypoint) / sizeof(double))) * sizeof(double); }
  bool descriptors_fit() const {
    return oriented() + keypoints * (sizeof(keypoint) / sizeof(double)) <= dog(0, 0) && s % 4 == 0;
  }
};

}  // namespace fp_feature
