// Finger navigation of the 8-bit sensor models, written once over the block
// grid: the start test and the finger-block tracker over navigation frames
// (every second sensor row), the window preparation, the 64-point fixed-point
// transforms and the phase correlation, and the direction decision. The
// transforms and the correlation also serve the 12-bit model.
#pragma once

#include <stdint.h>

namespace fpchip {

// The navigation table: entry i is floor(2^22 / (512 - i)) for i up to 430,
// then one zero entry, which any index beyond it reads as well.
constexpr int kNavEntries = 432;
int nav_reciprocal(int index);

// ------------------------------------------------------------ transforms
constexpr int kFftSize = 64;

// Twiddle (256 cos(pi k / h), -256 sin(pi k / h)), floored, of the stage
// with half span h = 2^(stage - 1), stage 1..6 and k < h.
void fft_twiddle(int stage, int k, int* wr, int* wi);

// In-place radix-2 transform of 64 elements 1 << shift apart, already in
// bit-reversed order; twiddles scaled by 256, products shifted back by 8.
// 32-bit arithmetic throughout, as on the phone.
void fft64(int* re, int* im, int shift);
// Rows (real part permuted) then columns (both parts permuted); no scaling.
void fft2d(int* re, int* im, const int* bit_reversal);

// An element of a 64 x 64 surface.
struct SurfaceElement {
  int row;
  int col;
};
// The forward kernel used as the inverse, scaled by 2^-12, with the listed
// elements of the real part set to 0 afterwards. A displacement s peaks at
// -s (mod 64) on each axis.
void ifft2d(int* re, int* im, const int* bit_reversal, const SurfaceElement* zeroed, int zeroed_count);

// Phase correlation of A and B (real and imaginary 64 x 64 arrays, the
// imaginary parts zero): the inverse transform of the normalised conj(A) x B
// is left in A's real part.
void phase_correlate(int* a_re, int* a_im, int* b_re, int* b_im, const SurfaceElement* zeroed, int zeroed_count);

// -------------------------------------------------------------- blocks
// A navigation frame: rows of `stride` bytes (byte 0 the dummy column) whose
// row i lies on background row 2 i; blocks of 4 rows by 8 pixels.
struct NavGeometry {
  int block_rows;
  int block_cols;
  int stride;
  int rows() const { return 4 * block_rows; }
};

// Blocks where more than 24 of the 32 pixels exceed the background by more
// than `bar` and the block's sum of (frame - background) exceeds 32 x bar.
struct NavCover {
  int covered;
  int row_sum;  // block row indices (1-based) of the covered blocks
  int col_sum;  // block column indices (1-based)
  int max_pixel_sum;  // the largest sum of frame pixels of a covered block
};
NavCover nav_cover(const NavGeometry& g, const uint8_t* frame, const uint8_t* background, int bar);

// Start test: 1 with the tracking level, the centroid (1/256 block units)
// and the offset when more than 10 blocks are covered, else 0 with nothing
// written.
int nav_start(const NavGeometry& g, const uint8_t* background, const uint8_t* frame, int* level, int* cx, int* cy,
              int* offset);

// Tracker: 0 when the previous or the current frame has at most 8 covered
// blocks; else the new centroid is stored, with its change in dx and dy when
// both frames have more than `shift_above` covered blocks, and large = 1
// when both have more than `large_above`.
struct NavTrackRule {
  int large_above;
  int shift_above;
};
int nav_follow(const NavGeometry& g, const NavTrackRule& rule, const uint8_t* previous, const uint8_t* current,
               const uint8_t* background, int offset, int* cx, int* cy, int* dx, int* dy, int* large);

// Two 32 x 32 windows (every second row and column) of the reciprocal
// difference to the background, each less its own mean, written with a row
// stride of 64 ints. The frames point at pixel 0 of row 0; frame rows are
// `stride` bytes apart and background rows 2 x stride.
void nav_prepare(int stride, const uint8_t* previous, const uint8_t* current, const uint8_t* background, int* a,
                 int* b, int offset);

// Direction code of a finished gesture from the centroid motion sums (Y
// rows, X columns), the correlation shift sums (Fy, Fx) and the frame count:
// 1, 2, 4, 8, or 0 for none.
int nav_direction(int y, int fy, int x, int fx, int frames);

}  // namespace fpchip
