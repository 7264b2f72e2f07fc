// What a head's surface looks like, inside the renderer: the slow parts
// (skin blotches, cheeks, where the hair grows) once per vertex when the head
// is built, the fine parts (eyes, brows, lips, hair strands) per sample.
#pragma once

#include <array>

#include "face_common/tests/support/synthetic_face.h"

namespace facesynth {

// Fills the head's per-vertex reflectance and hair cover.
void paint_head(const Identity& identity, HeadMesh* head);

// The fine features of one head at rest, set up once per picture.
class SurfaceDetail {
 public:
  SurfaceDetail(const Identity& identity, const HeadMesh& head);
  // Reflectance (linear RGB) at a point p of the head at rest, from the
  // interpolated base colour and hair cover there.
  std::array<double, 3> at(Vec3 p, const std::array<double, 3>& base, double hair) const;

 private:
  struct Eye {
    double cx, cy, cz, half;
  };
  Eye eyes_[2];
  double mouth_x_, mouth_y_, mouth_z_, half_mouth_, lip_top_, lip_bottom_;
  std::array<double, 3> iris_, hair_, skin_;
  uint64_t seed_;
};

}  // namespace facesynth
