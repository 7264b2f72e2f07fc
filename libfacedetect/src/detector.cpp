#include "libfacedetect/src/detector.h"

namespace fd {

int getDirectionByRoll(int roll) {
  if (roll >= -45 && roll <= 45) return 1;
  if (roll >= 46 && roll <= 135) return 2;
  if (roll >= -135 && roll <= -46) return 8;
  return 4;
}

// Below 20 the sizing divides by zero (0 and 1) or asks for gigabytes for a
// scan that starts at 20 anyway; a negative size would turn into negative
// scales.
int extMinFaceSize(int argument) { return argument < 20 ? 20 : argument; }

int64_t scratchArenaSize(int width, int height, int s) {
  const int64_t m = (static_cast<int64_t>(s) * 921) >> 10;
  const int64_t w = (20 * static_cast<int64_t>(width)) / m;
  const int64_t h = (20 * static_cast<int64_t>(height)) / m;
  return ((w + 22) & ~int64_t{15}) * (9 * h + 63) + 32768;
}

}  // namespace fd
