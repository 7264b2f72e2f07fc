// The held-out frames the evaluation tools measure the detector on: renders
// of identities from 1,000,000 on, in scenes of their own seeds, with the
// true boxes and what makes a face "don't care".
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "face_common/renderer/synthetic_face.h"
#include "libfacedetect/training/matching.h"
#include "platform/testing/deterministic_math.h"

namespace fd_eval {

struct Grey {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

struct Truth {
  Box box;
  double yaw = 0, roll = 0;
  int covered = 0;
  bool dontCare = false;
};

struct Frame {
  Grey image;
  std::vector<Truth> faces;
};

// Frame `index` of the set with faces (1 to 4, box sides 24 to 240
// log-uniform) or of the set without.
inline Frame makeFrame(uint64_t index, bool withFaces) {
  detmath::Rng rng(detmath::mix64(0xE7A1F00Dull ^ (index * 0x9E3779B97F4A7C15ull) ^ (withFaces ? 0 : 0x55)));
  const facesynth::Identity id =
      facesynth::make_identity(facesynth::kFirstHeldOutIdentity + rng.below(facesynth::kFirstHeldOutIdentity));
  const uint64_t renderSeed = rng.next();
  const int faces = withFaces ? 1 + static_cast<int>(rng.below(4)) : 0;
  const double side = 24 * detmath::exp(rng.uniform() * 2.302585092994046);  // 24 to 240, log-uniform
  const int backs = static_cast<int>(rng.below(2));
  facesynth::RenderRequest request;
  const facesynth::Rendered r = facesynth::render_frame(id, renderSeed, 640, 480, faces, side, request, backs);
  Frame f;
  const facesynth::GreyImage g = facesynth::luma(r.image);
  f.image = {g.width, g.height, g.pixels};
  for (const facesynth::FaceRecord& rec : r.faces) {
    Truth t;
    t.box = {rec.labels.box_x, rec.labels.box_y, rec.labels.box_side};
    t.yaw = rec.labels.pose.yaw;
    t.roll = rec.labels.pose.roll;
    for (int v : rec.labels.visibility) t.covered += v == facesynth::kCovered ? 1 : 0;
    const double ix0 = std::max(0.0, t.box.x), iy0 = std::max(0.0, t.box.y);
    const double ix1 = std::min(640.0, t.box.x + t.box.side), iy1 = std::min(480.0, t.box.y + t.box.side);
    const double inside = std::max(0.0, ix1 - ix0) * std::max(0.0, iy1 - iy0);
    t.dontCare = !rec.is_face || t.box.side < 20 || inside < 0.75 * t.box.side * t.box.side;
    f.faces.push_back(t);
  }
  return f;
}

}  // namespace fd_eval
