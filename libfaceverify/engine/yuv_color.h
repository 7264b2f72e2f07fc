// The per-pixel YUV to BGR conversion of the face library: BT.601-like
// constants in 1/128 units (1.772, 0.344, 0.714, 1.402), arithmetic shifts,
// each channel clamped to 0..255. The recogniser's half-size planes and the
// engine's pixel module both call it, so they give the same bytes.
#pragma once

#include <cstdint>

namespace fv {

struct BgrPixel {
  uint8_t b, g, r;
};

// y the luma level; u and v the chroma bytes minus 128.
inline BgrPixel yuv_to_bgr(int32_t y, int32_t u, int32_t v) {
  const auto clamp255 = [](int32_t x) { return static_cast<uint8_t>(x < 0 ? 0 : (x > 255 ? 255 : x)); };
  // Right shifts of negative values round toward minus infinity (see arith.h).
  return {clamp255(y + ((227 * u) >> 7)), clamp255(y + ((-44 * u - 91 * v) >> 7)), clamp255(y + ((180 * v) >> 7))};
}

}  // namespace fv
