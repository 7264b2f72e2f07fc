// The seven feature planes of one pyramid level: two uniform LBP label
// planes, the padded grey image, three smoothed copies of it and a smoothed
// gradient magnitude, all of one padded size and one row step.
#pragma once

#include <array>
#include <cstdint>

#include "libfacedetect/src/imfunc.h"

namespace fd {

struct FeatureImage {
  Image images[7];
  int32_t padding[4];  // left, top, right, bottom
};

// The uniform label (0..58) of each 8-bit neighbour pattern.
extern const std::array<unsigned char, 256> kUniformLbpLabel;

int FeatureImage_create(Memblock* mb, FeatureImage** out, const Image* level, int left, int top, int right,
                        int bottom);
int FeatureImage_release(Memblock* mb, FeatureImage** feature);
int calcUniformLbpImage(const Image* i_srcImg, Image* o_dstImg, int i_radius);

}  // namespace fd
