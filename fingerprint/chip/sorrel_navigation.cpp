// Sorrel chip library: navigation over the half frames of a frame read with
// step 2, on 14 x 12 blocks.
#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/chip/navigation.h"

namespace {

constexpr fpchip::NavGeometry kNav{14, 12, FPSORREL_STRIDE};
constexpr fpchip::NavTrackRule kTrackRule{100, 16};
// The inverse transform clears the peak of no motion and its neighbours,
// where the sensor's own pattern, which does not move with the finger,
// would win.
constexpr fpchip::SurfaceElement kZeroed[] = {{0, 0}, {0, 1}, {0, 63}, {1, 0}, {63, 0}, {63, 63}};
constexpr int kZeroedCount = sizeof(kZeroed) / sizeof(kZeroed[0]);

}  // namespace

int fpsorrel_nav_calibrate(const uint8_t* background, const uint8_t* frame, int* level, int* cx, int* cy,
                           int* offset) {
  return fpchip::nav_start(kNav, background, frame, level, cx, cy, offset);
}

int fpsorrel_nav_track(const uint8_t* previous, const uint8_t* current, const uint8_t* background, int offset,
                       int* cx, int* cy, int* dx, int* dy, int* large) {
  return fpchip::nav_follow(kNav, kTrackRule, previous, current, background, offset, cx, cy, dx, dy, large);
}

void fpsorrel_nav_prepare(const uint8_t* previous, const uint8_t* current, const uint8_t* background, int* a, int* b,
                          int level) {
  fpchip::nav_prepare(FPSORREL_STRIDE, previous, current, background, a, b, 2 * (level - 128));
}

void fpsorrel_nav_correlate(int* a_re, int* a_im, int* b_re, int* b_im) {
  fpchip::phase_correlate(a_re, a_im, b_re, b_im, kZeroed, kZeroedCount);
}

void fpsorrel_fft2d(int* re, int* im, const int* bit_reversal) { fpchip::fft2d(re, im, bit_reversal); }

void fpsorrel_ifft2d(int* re, int* im, const int* bit_reversal) {
  fpchip::ifft2d(re, im, bit_reversal, kZeroed, kZeroedCount);
}

void fpsorrel_fft64(int* re, int* im, int shift) { fpchip::fft64(re, im, shift); }

int fpsorrel_nav_direction(int row_motion, int row_shift, int col_motion, int col_shift, int frames) {
  return fpchip::nav_direction(row_motion, row_shift, col_motion, col_shift, frames);
}
