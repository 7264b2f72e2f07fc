// Faces for training and measuring the verification network: one identity
// of the synthetic renderer shown in one NV21 frame, with the seven points
// the verification calls read, and the crop the library prepares from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libfaceverify/include/face_verify.h"

namespace fvtrain {

// What a render may vary.
struct RenderRange {
  double yaw = 30, pitch = 20, roll = 20;  // largest magnitudes, degrees
  double eye_min = 50, eye_max = 120;      // eye distance in the frame, pixels
  int width = 640, height = 480;           // frame size (even)
  bool clutter = true;                      // cluttered background (else what the seed draws)
  bool accessories = false;                 // glasses and occluders as the render seed draws them
};

// The renders the network learns from: wider yaw than the measured ones, the
// seed's own accessories and backgrounds, in a smaller frame.
RenderRange training_range();

struct FaceFrame {
  int width = 0, height = 0;
  std::vector<uint8_t> nv21;  // luma, then V and U interleaved
  FV_FACEINFO face{};         // the renderer's seven points, rounded
  double yaw = 0, pitch = 0, roll = 0;
};

// Render `index` of identity `identity` under seed `seed`: the same frame for
// the same three numbers. The face lies wholly inside the frame.
FaceFrame render_face(uint64_t identity, uint64_t index, uint64_t seed, const RenderRange& range);

// The sibling that impostor pairs hard to tell apart are drawn from: a person
// of its own seed pulled most of the way to `identity`'s shape, with its
// colours (the renderer's make_sibling, at its one fixed closeness). Its
// renders draw from the sibling's seed, never from `identity`'s, so render
// `index` of the pair shows them in different poses and light.
FaceFrame render_sibling_face(uint64_t identity, uint64_t index, uint64_t seed, const RenderRange& range);

// The seed of `identity`'s sibling: outside every identity number the
// harness and the trainer draw (they stay below 2^62).
constexpr uint64_t sibling_seed(uint64_t identity) { return identity | (1ull << 63); }

// Every render of `identity` and of its sibling is drawn: their heads leave
// the renderer's cache, so that a run over many identities holds the few it
// is drawing.
void release_faces(uint64_t identity);

// The seven points moved by up to `pixels` in each axis, drawn from the seeds.
FV_FACEINFO jitter_points(const FV_FACEINFO& face, int pixels, uint64_t identity, uint64_t index, uint64_t seed);

constexpr int kCropValues = 96 * 96 * 3;

// The prepared crop of the frame exactly as the library makes it (planes B,
// G, R of 96 × 96, (x − 128) >> 1 in q 6); false when the library's
// preparation refuses the points.
bool prepared_crop(const FaceFrame& frame, const FV_FACEINFO& face, std::vector<int16_t>* crop);

}  // namespace fvtrain
