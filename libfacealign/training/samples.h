// Rendered faces for the trainer and the evaluation: grey pictures with
// their exact landmarks, the renderer's face box and the yaw in the
// library's sense (positive when the nose tip lies right of the eye centre,
// the side the half-profile models see mirrored).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "libfacealign/include/face_align.h"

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

// The render threads a run may ask for.
constexpr int kMaxThreads = 64;

// Identities below 1,000,000 are for training and the rest held out. A
// seed's training renders start at 1 + (seed mod 1000) x 900 and must stay
// below the held-out ones; its held-out renders fill a block of 100,000 of
// their own from 1,000,000 + (seed mod 1000) x 100,000, faces first and a
// quarter as many face-free pictures after them.
constexpr int kHeldOutBlock = 100000;
// The most faces whose face-free quarter still fits the block.
constexpr int kMaxHeldOutFaces = kHeldOutBlock / 5 * 4;
uint64_t firstTrainingIdentity(uint64_t seed);
uint64_t firstHeldOutIdentity(uint64_t seed);

// A uniform double in [0, 1) and in [lo, hi), from a 64-bit generator state.
uint64_t nextRandom(uint64_t* state);
double uniform(uint64_t* state, double lo, double hi);

// The box a detector would give for the sample's face, jittered by up to a
// tenth of its side in place and size and 10 degrees in roll; moved off the
// face by more than half a side when offFace.
FA_FACEINFO jitteredBox(const Sample& s, uint64_t* rng, bool offFace);

}  // namespace fa_training
