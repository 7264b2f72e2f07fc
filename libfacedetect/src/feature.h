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

// The uniform label (0..58) of an 8-bit neighbour pattern: 8 x (ones - 1) +
// the bit where the run of ones starts for a pattern with at most two
// changes around the circle, 56 for 0, 57 for 255, 58 for the rest.
constexpr unsigned char uniformLbpLabelOf(int v) {
  if (v == 0) return 56;
  if (v == 255) return 57;
  int transitions = 0;
  int ones = 0;
  int start = 0;
  for (int b = 0; b < 8; ++b) {
    const int bit = (v >> b) & 1;
    const int pred = (v >> ((b + 7) & 7)) & 1;
    ones += bit;
    if (bit != pred) ++transitions;
    if (bit == 1 && pred == 0) start = b;
  }
  return transitions <= 2 ? static_cast<unsigned char>(8 * (ones - 1) + start) : 58;
}

// The label of each pattern, as one table.
extern const std::array<unsigned char, 256> kUniformLbpLabel;

int FeatureImage_create(Memblock* mb, FeatureImage** out, const Image* level, int left, int top, int right,
                        int bottom);
int FeatureImage_release(Memblock* mb, FeatureImage** feature);
int calcUniformLbpImage(const Image* i_srcImg, Image* o_dstImg, int i_radius);

}  // namespace fd
