// Rendered faces for the trainer and the evaluation: grey pictures with
// their exact landmarks, the renderer's face box and the yaw in the
// library's sense (positive when the nose tip lies right of the eye centre,
// the side the half-profile models see mirrored).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace fa_training {

struct Sample {
  int width = 0, height = 0;
  std::vector<uint8_t> grey;
  std::array<double, 56> points{};  // 28 (x, y) in pixels
  double boxX = 0, boxY = 0, boxSide = 0;
  int yaw = 0;   // degrees, the library's sign
  int roll = 0;  // degrees: the eye line's angle in the picture (y down)
  bool face = true;
};

struct SampleRequest {
  uint64_t firstIdentity = 1;
  int count = 0;
  double minAbsYaw = 0, maxAbsYaw = 70;
  uint64_t seed = 1;
  int size = 192;  // pictures are size × size, the face box size / 2
  bool faceFree = false;  // backgrounds only
};

// The same samples for any thread count.
std::vector<Sample> renderSamples(const SampleRequest& request, int threads);

// A uniform double in [0, 1) and in [lo, hi), from a 64-bit generator state.
uint64_t nextRandom(uint64_t* state);
double uniform(uint64_t* state, double lo, double hi);

}  // namespace fa_training
