// Half-sample interpolation of ISO/IEC 14496-2 with rounding control 0.
#include "mpeg4_encoder/src/kernels/pixel_kernels.h"

namespace {

// One plain loop per phase, so that compilers can vectorise each; the
// destination never overlaps the reference.
template <int N>
void full(const uint8_t* __restrict ref, uint8_t* __restrict dst, int32_t stride) {
  // The reference moves by its own stride and dst by N, which packs the prediction without gaps.
  for (int y = 0; y < N; ++y, ref += stride, dst += N) {
    for (int x = 0; x < N; ++x) dst[x] = ref[x];
  }
}

// Reads N + 1 columns: the 16-wide form needs a 17th reference pixel in each row, so the reference
// must be readable one pixel past the block.
template <int N>
void x_half(const uint8_t* __restrict ref, uint8_t* __restrict dst, int32_t stride) {
  for (int y = 0; y < N; ++y, ref += stride, dst += N) {
    // The added 1 rounds halves up: 10 and 11 give 11.
    for (int x = 0; x < N; ++x) dst[x] = static_cast<uint8_t>((ref[x] + ref[x + 1] + 1) >> 1);
  }
}

// Reads N + 1 rows, since the last output row also averages the reference row below the block.
template <int N>
void y_half(const uint8_t* __restrict ref, uint8_t* __restrict dst, int32_t stride) {
  for (int y = 0; y < N; ++y, ref += stride, dst += N) {
    const uint8_t* below = ref + stride;
    for (int x = 0; x < N; ++x) dst[x] = static_cast<uint8_t>((ref[x] + below[x] + 1) >> 1);
  }
}

template <int N>
void xy_half(const uint8_t* __restrict ref, uint8_t* __restrict dst, int32_t stride) {
  for (int y = 0; y < N; ++y, ref += stride, dst += N) {
    const uint8_t* below = ref + stride;
    for (int x = 0; x < N; ++x) {
      // All four samples are summed before the single rounding. Averaging in two rounded steps
      // would differ: 0, 1, 0, 0 gives (1 + 2) >> 2 = 0 here, but 1 when each pair is rounded
      // first. The sum of four 255s still yields 255, so the cast loses nothing. This form reads N
      // + 1 rows and N + 1 columns.
      dst[x] = static_cast<uint8_t>((ref[x] + ref[x + 1] + below[x] + below[x + 1] + 2) >> 2);
    }
  }
}

}  // namespace

void arm_mc16x16_xyfull_neon(const uint8_t* ref, uint8_t* dst, int32_t stride) {
  full<16>(ref, dst, stride);
}
void arm_mc16x16_xhalf_yfull_neon(const uint8_t* ref, uint8_t* dst, int32_t stride) {
  x_half<16>(ref, dst, stride);
}
void arm_mc16x16_xfull_yhalf_neon(const uint8_t* ref, uint8_t* dst, int32_t stride) {
  y_half<16>(ref, dst, stride);
}
void arm_mc16x16_xyhalf_neon(const uint8_t* ref, uint8_t* dst, int32_t stride) {
  xy_half<16>(ref, dst, stride);
}
void arm_mc8x8_xyfull_neon(const uint8_t* ref, uint8_t* dst, int32_t stride) {
  full<8>(ref, dst, stride);
}
void arm_mc8x8_xhalf_yfull_neon(const uint8_t* ref, uint8_t* dst, int32_t stride) {
  x_half<8>(ref, dst, stride);
}
void arm_mc8x8_xfull_yhalf_neon(const uint8_t* ref, uint8_t* dst, int32_t stride) {
  y_half<8>(ref, dst, stride);
}
void arm_mc8x8_xyhalf_neon(const uint8_t* ref, uint8_t* dst, int32_t stride) {
  xy_half<8>(ref, dst, stride);
}
