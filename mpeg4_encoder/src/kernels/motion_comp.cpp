// Half-sample interpolation of ISO/IEC 14496-2 with rounding control 0.
#include "mpeg4_encoder/src/kernels/pixel_kernels.h"

namespace {

enum class Phase { kFull, kXHalf, kYHalf, kXYHalf };

template <int N, Phase P>
void interpolate(const uint8_t* ref, uint8_t* dst, int32_t stride) {
  for (int y = 0; y < N; ++y, ref += stride, dst += N) {
    const uint8_t* below = ref + stride;
    for (int x = 0; x < N; ++x) {
      int v;
      switch (P) {
        case Phase::kFull: v = ref[x]; break;
        case Phase::kXHalf: v = (ref[x] + ref[x + 1] + 1) >> 1; break;
        case Phase::kYHalf: v = (ref[x] + below[x] + 1) >> 1; break;
        default: v = (ref[x] + ref[x + 1] + below[x] + below[x + 1] + 2) >> 2; break;
      }
      dst[x] = static_cast<uint8_t>(v);
    }
  }
}

}  // namespace

void arm_mc16x16_xyfull_neon(const uint8_t* ref, uint8_t* dst, int32_t stride) {
  interpolate<16, Phase::kFull>(ref, dst, stride);
}
void arm_mc16x16_xhalf_yfull_neon(const uint8_t* ref, uint8_t* dst, int32_t stride) {
  interpolate<16, Phase::kXHalf>(ref, dst, stride);
}
void arm_mc16x16_xfull_yhalf_neon(const uint8_t* ref, uint8_t* dst, int32_t stride) {
  interpolate<16, Phase::kYHalf>(ref, dst, stride);
}
void arm_mc16x16_xyhalf_neon(const uint8_t* ref, uint8_t* dst, int32_t stride) {
  interpolate<16, Phase::kXYHalf>(ref, dst, stride);
}
void arm_mc8x8_xyfull_neon(const uint8_t* ref, uint8_t* dst, int32_t stride) {
  interpolate<8, Phase::kFull>(ref, dst, stride);
}
void arm_mc8x8_xhalf_yfull_neon(const uint8_t* ref, uint8_t* dst, int32_t stride) {
  interpolate<8, Phase::kXHalf>(ref, dst, stride);
}
void arm_mc8x8_xfull_yhalf_neon(const uint8_t* ref, uint8_t* dst, int32_t stride) {
  interpolate<8, Phase::kYHalf>(ref, dst, stride);
}
void arm_mc8x8_xyhalf_neon(const uint8_t* ref, uint8_t* dst, int32_t stride) {
  interpolate<8, Phase::kXYHalf>(ref, dst, stride);
}
