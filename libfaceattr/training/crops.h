// Training crops as the recogniser sees faces: the pose class against the
// mean shapes, then the library's own eye-aligned 128 x 128 crop, mirrored
// where the run would mirror.
#pragma once

#include <cstdint>
#include <vector>

#include "libfaceattr/training/mean_shapes.h"

namespace far_train {

struct TrainingCrop {
  std::vector<uint8_t> pixels;  // 128 x 128, step 128
  bool frontal = false;
  bool flipped = false;
};

// Each landmark is rounded and moved by up to `jitter` pixels in x and y
// (drawn from `seed`), so the classifiers learn to bear alignment error.
TrainingCrop crop_face(const uint8_t* grey, int width, int height, const Points& landmarks, const MeanShapes& shapes,
                       int jitter, uint64_t seed);

}  // namespace far_train
