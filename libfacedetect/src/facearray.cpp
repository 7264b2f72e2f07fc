#include "libfacedetect/src/facearray.h"

#include <algorithm>
#include <cstdlib>

namespace fd {

bool isSameFace(const FD_FACEINFO& c, const FD_FACEINFO& f) {
  // 64-bit: coordinates and sizes come from callers' images of up to 8192
  // pixels scaled, and differences of extreme values must not wrap.
  if (std::llabs(int64_t{c.yawAngle} - f.yawAngle) >= 71) return false;
  int64_t d = std::llabs(int64_t{c.rollAngle} - f.rollAngle);
  d = std::min(d, 360 - d);
  if (d >= 46) return false;
  const int64_t m = std::max(c.width, f.width);
  if (std::llabs(int64_t{c.width} - f.width) > ((m * 409) >> 10)) return false;
  const int64_t reach = (m * 460) >> 10;
  if (std::llabs(c.x + ((int64_t{c.width} - f.width) >> 1) - f.x) > reach) return false;
  if (std::llabs(c.y + ((int64_t{c.height} - f.height) >> 1) - f.y) > reach) return false;
  return true;
}

}  // namespace fd
