// The renders the attribute models learn from and are measured on: one face
// a crop, its pose, expression and occluder drawn so that every attribute
// has both sides, and the labels the renderer's exact values give.
#pragma once

#include <cstdint>
#include <vector>

#include "face_common/renderer/synthetic_face.h"
#include "libfaceattr/training/mean_shapes.h"

namespace far_train {

// Side of the rendered crops; the face box is half of it.
constexpr int kRenderSide = 256;

// The renders a run may ask for: training identities 1 to kMaxFaces stay
// well below the held-out ones, and a training run holds the six feature
// planes of every render (96 KiB a face), copied again while a model learns.
constexpr int kMaxFaces = 100000;
// The seeds a run takes, as the placeholder models file takes them.
constexpr uint64_t kMaxSeed = 0xFFFFFFFFu;

// 1 present, 0 absent, -1 left out of training and scoring.
struct AttributeLabels {
  int smile = -1;        // smiling at 0.5 or more, neutral at 0.2 or less
  int eyes_closed = -1;  // closed at 0.7 or more, open at 0.3 or less
  int occluded = 0;      // a mouth corner covered by a hand or a mask
  bool infant = false;   // age 5 or less
  bool gender = false;   // the renderer's gender-like value above 0
  double age = 0;        // years
  double yaw = 0;        // degrees
};

AttributeLabels labels_of(const facesynth::Identity& identity, const facesynth::FaceLabels& labels);

struct AttributeRender {
  facesynth::GreyImage grey;
  Points points;  // the seven landmarks, exact
  AttributeLabels labels;
};

// The n-th render of a set: identity first_identity + n, its pose (two
// faces in three frontal, |yaw| <= 15, the others half profiles, |yaw| 30
// to 60, either side), smile, eyes and occluder drawn from seed and n.
AttributeRender render_attribute_face(uint64_t first_identity, uint64_t n, uint64_t seed);

// Renders 0 .. count - 1 of a set, on `threads` threads; the same for any
// thread count.
std::vector<AttributeRender> render_attribute_set(uint64_t first_identity, int count, uint64_t seed, int threads);

}  // namespace far_train
