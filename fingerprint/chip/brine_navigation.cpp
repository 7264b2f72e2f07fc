// Brine chip library: navigation over frames read with n = 2.
#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/chip/navigation.h"

namespace {

constexpr fpchip::NavGeometry kNav{8, 8, FPBRINE_STRIDE};
constexpr fpchip::NavTrackRule kTrackRule{50, 8};
// The inverse transform clears the peak of no motion and three of its
// neighbours, where the sensor's own pattern, which does not move with the
// finger, would win.
constexpr fpchip::SurfaceElement kZeroed[] = {{0, 0}, {1, 0}, {63, 0}, {63, 63}};
constexpr int kZeroedCount = sizeof(kZeroed) / sizeof(kZeroed[0]);

}  // namespace

int fpbrine_nav_calibrate(const uint8_t* background, const uint8_t* frame, int* level, int* cx, int* cy,
                          int* offset) {
  return fpchip::nav_start(kNav, background, frame, level, cx, cy, offset);
}

int fpbrine_nav_track(const uint8_t* previous, const uint8_t* current, const uint8_t* background, int offset,
                      int* cx, int* cy, int* dx, int* dy, int* large) {
  return fpchip::nav_follow(kNav, kTrackRule, previous, current, background, offset, cx, cy, dx, dy, large);
}

void fpbrine_nav_prepare(const uint8_t* previous, const uint8_t* current, const uint8_t* background, int* a, int* b,
                         int offset) {
  fpchip::nav_prepare(FPBRINE_STRIDE, previous, current, background, a, b, offset);
}

void fpbrine_nav_correlate(int* a_re, int* a_im, int* b_re, int* b_im) {
  fpchip::phase_correlate(a_re, a_im, b_re, b_im, kZeroed, kZeroedCount);
}

void fpbrine_fft2d(int* re, int* im, const int* bit_reversal) { fpchip::fft2d(re, im, bit_reversal); }

void fpbrine_ifft2d(int* re, int* im, const int* bit_reversal) {
  fpchip::ifft2d(re, im, bit_reversal, kZeroed, kZeroedCount);
}

void fpbrine_fft64(int* re, int* im, int shift) { fpchip::fft64(re, im, shift); }

int fpbrine_nav_direction(int row_motion, int row_shift, int col_motion, int col_shift, int frames) {
  return fpchip::nav_direction(row_motion, row_shift, col_motion, col_shift, frames);
}
