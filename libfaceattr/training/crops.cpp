/*
 * Turns one grey image and its seven landmarks into a training crop. The landmarks are rounded and
 * shifted first, so the pose class, the mirroring and the crop all follow the shifted points.
 * Nothing is kept between calls, so equal arguments draw equal shifts.
 */
#include "libfaceattr/training/crops.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "libfaceattr/src/recognizer.h"

namespace far_train {

TrainingCrop crop_face(const uint8_t* grey, int width, int height, const Points& landmarks, const MeanShapes& shapes,
                       int jitter, uint64_t seed) {
  FAR_FACEINFO face;
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  // The modulus gives 2 * jitter + 1 values: jitter 2 draws 0 to 4, less 2, so -2 to 2; jitter 0
  // always gives 0.
  auto offset = [&state, jitter] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<int32_t>((state >> 33) % static_cast<uint64_t>(2 * jitter + 1)) - jitter;
  };
  for (size_t i = 0; i < 7; ++i) {
    face.landmarks[i].x = static_cast<int32_t>(std::lround(landmarks[2 * i])) + offset();
    face.landmarks[i].y = static_cast<int32_t>(std::lround(landmarks[2 * i + 1])) + offset();
  }
  const FAR_POINT* p = face.landmarks;
  // The crop divides by the eye distance as the run measures it.
  const int dx = (p[2].x + p[3].x) / 2 - (p[0].x + p[1].x) / 2, dy = (p[2].y + p[3].y) / 2 - (p[0].y + p[1].y) / 2;
  if (_FAR_sqrtfix(dx * dx + dy * dy) <= 0) throw std::runtime_error("a face whose eye centres coincide");
  // The run's pose class and mirroring rule.
  const int64_t dF = _FAR_shapeDistance(&face, shapes.frontal.data());
  const int64_t dL = _FAR_shapeDistance(&face, shapes.left.data());
  const int64_t dR = _FAR_shapeDistance(&face, shapes.right.data());
  TrainingCrop out;
  // Frontal wins near ties: with a nearer profile distance of 1000 the limit is 1171, so 1170 is
  // frontal and 1171 is not.
  out.frontal = dF < ((std::min(dL, dR) * 1200) >> 10);
  out.flipped = !out.frontal && dL >= dR;
  out.pixels.assign(128 * 128, 0);
  Image source, crop;
  // The step equals the width, so grey must hold its rows without padding.
  _FAR_Image_assign(&source, const_cast<uint8_t*>(grey), height, width, width);
  _FAR_Image_assign(&crop, out.pixels.data(), 128, 128, 128);
  Image* target = &crop;
  _FAR_affineCropFaceImage(&source, &face, &target, out.flipped ? 1 : 0);
  return out;
}

}  // namespace far_train
