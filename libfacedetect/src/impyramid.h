// The image pyramid of one scale phase: level 0 at the phase's start scale,
// each further level half the previous one.
#pragma once

#include <cstdint>

#include "libfacedetect/src/imfunc.h"

namespace fd {

struct PyramidLevel {
  Image image;
  int32_t scale;  // Q10: level pixels x scale / 1024 = image pixels
  int32_t owned;  // 1 when the pixels were made in the arena
};

struct ImagePyramid {
  int32_t count;
  PyramidLevel* levels;  // in the same block, right after the header
};

// 0 with *out null when not even level 0 fits between the scales and the
// smallest side.
int ImagePyramid_create(Memblock* mb, ImagePyramid** out, const Image* src, int startScale, int largestScale,
                        int smallestSide);
int ImagePyramid_release(Memblock* mb, ImagePyramid** pyramid);

}  // namespace fd
