// Quill chip library: navigation over half frames (every second sensor
// row), with the block tests, the windows of the phase correlation and the
// direction decision.
#include <stdlib.h>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/chip/navigation.h"
#include "fingerprint/chip/quill_state.h"

namespace {

constexpr int kCols = FPQUILL_COLS;
constexpr int kBlockRows = 11;
constexpr int kBlockCols = 11;
constexpr int kCoveredSamples = 24;  // of the 32 of a block
constexpr int kFingerBlocks = 8;
constexpr int kShiftBlocks = 33;
constexpr int kFullBlocks = 72;
constexpr int kWindow = 32;
// The inverse transform clears the peak of no motion and its neighbours,
// where the sensor's own pattern, which does not move with the finger,
// would win.
constexpr fpchip::SurfaceElement kZeroed[] = {{0, 0}, {0, 1}, {0, 63}, {1, 0}, {63, 0}, {63, 63}};
constexpr int kZeroedCount = sizeof(kZeroed) / sizeof(kZeroed[0]);

struct Cover {
  int blocks;
  int row_sum;  // block rows k (1..11) of the finger blocks
  int col_sum;  // block columns m (1..11)
};

// Finger blocks of 4 half rows by 8 columns: more than 24 of the 32
// differences to the background above the bar, and their sum above 32 x
// bar. Half row `first_row + i` lies on background row 2 (first_row + i) +
// `bkg_offset`.
Cover finger_blocks(const int* half, int first_row, const int* bkg, int bkg_offset, int bar) {
  Cover cover{0, 0, 0};
  for (int k = 1; k <= kBlockRows; ++k) {
    for (int m = 1; m <= kBlockCols; ++m) {
      int above = 0;
      int64_t sum = 0;
      for (int i = 0; i < 4; ++i) {
        const int h = first_row + 4 * (k - 1) + i;
        const int* f = half + h * kCols + 8 * (m - 1);
        const int* b = bkg + (2 * h + bkg_offset) * kCols + 8 * (m - 1);
        for (int x = 0; x < 8; ++x) {
          const int64_t d = static_cast<int64_t>(f[x]) - b[x];
          above += d > bar;
          sum += d;
        }
      }
      if (above > kCoveredSamples && sum > 32 * static_cast<int64_t>(bar)) {
        ++cover.blocks;
        cover.row_sum += k;
        cover.col_sum += m;
      }
    }
  }
  return cover;
}

int answer_rows(int motion) { return motion < 0 ? 2 : 8; }
int answer_cols(int motion) { return motion < 0 ? 1 : 4; }

}  // namespace

int fpquill_nav_calibrate(const int* bkg, const int* half, int* cx, int* cy, int* blocks, int* threshold) {
  int64_t drift = 0;
  for (int c = 0; c < kCols; ++c) drift += static_cast<int64_t>(half[c]) - bkg[c];
  const int bar = static_cast<int>(drift / kCols) + 32;
  // Rows 1..44 of the start frame lie on background rows 2..88.
  const Cover cover = finger_blocks(half, 1, bkg, 0, bar);
  if (cover.blocks <= kFingerBlocks) {
    *blocks = 0;
    return 0;
  }
  *blocks = cover.blocks;
  *threshold = bar;
  *cx = cover.col_sum * 256 / cover.blocks;
  *cy = cover.row_sum * 256 / cover.blocks;
  return 1;
}

int fpquill_nav_track(const int* first, const int* second, const int* bkg, int threshold, int* cx, int* cy, int* dx,
                      int* dy, int* full, int* frames) {
  *full = 0;
  // Half rows 0..43 lie on background rows 2..88.
  const Cover before = finger_blocks(first, 0, bkg, 2, threshold);
  const Cover now = finger_blocks(second, 0, bkg, 2, threshold);
  *dx = 0;
  *dy = 0;
  if (before.blocks <= kFingerBlocks) return 0;
  if (now.blocks <= kFingerBlocks) {
    *frames += 1;
    return 0;
  }
  *frames += 2;
  if (before.blocks > kFullBlocks && now.blocks > kFullBlocks) *full = 1;
  const int x = now.col_sum * 256 / now.blocks;
  const int y = now.row_sum * 256 / now.blocks;
  if (before.blocks > kShiftBlocks && now.blocks > kShiftBlocks) {
    *dx = x - *cx;
    *dy = y - *cy;
  }
  *cx = x;
  *cy = y;
  return 1;
}

void fpquill_nav_prepare(const int* first, const int* second, const int* bkg, int* out_first, int* out_second,
                         int range_code) {
  const int k = (range_code + 1) * 16;
  const int* halves[2] = {first, second};
  int* outs[2] = {out_first, out_second};
  for (int h = 0; h < 2; ++h) {
    int* out = outs[h];
    int64_t sum = 0;
    for (int r = 0; r < kWindow; ++r) {
      for (int c = 0; c < kWindow; ++c) {
        const int v = fpquill::reciprocal_difference(halves[h][kCols * r + 2 * c], bkg[2 * kCols * r + 2 * c], k);
        out[fpchip::kFftSize * r + c] = v;
        sum += v;
      }
    }
    const int mean = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sum))) >> 10;
    for (int r = 0; r < kWindow; ++r) {
      for (int c = 0; c < kWindow; ++c) out[fpchip::kFftSize * r + c] -= mean;
    }
  }
}

void fpquill_nav_correlate(int* re1, int* im1, int* re2, int* im2) {
  fpchip::phase_correlate(re1, im1, re2, im2, kZeroed, kZeroedCount);
}

void fpquill_fft2d(int* re, int* im, const int* bit_reversal) { fpchip::fft2d(re, im, bit_reversal); }

void fpquill_ifft2d(int* re, int* im, const int* bit_reversal) {
  fpchip::ifft2d(re, im, bit_reversal, kZeroed, kZeroedCount);
}

void fpquill_fft64(int* re, int* im, int shift) { fpchip::fft64(re, im, shift); }

int fpquill_nav_direction(int row_motion, int row_shift, int col_motion, int col_shift, int frames) {
  const int rs = abs(row_shift);
  const int cs = abs(col_shift);
  const int rm = abs(row_motion);
  const int cm = abs(col_motion);
  const bool big = frames > 3;
  if (rs > 1 && rs > cs) return row_shift > 0 ? 2 : 8;
  if (cs > 1 && cs > rs) return col_shift > 0 ? 1 : 4;
  if (rs > cs && big && rm > 320) return answer_rows(row_motion);
  if (cs > rs && big && cm > 320) return answer_cols(col_motion);
  if (row_shift != 0 || col_shift != 0) {
    if (!big) return 0;
    if (rm > 320 && rm > cm) return answer_rows(row_motion);
    if (cm > rm && cm > 320) return answer_cols(col_motion);
    return 0;
  }
  if (!big) return 0;
  if (rm - cm > 100 && rm > 512) return answer_rows(row_motion);
  if (cm > 512) return answer_cols(col_motion);
  if (rm > 512 && rm > cm) return answer_rows(row_motion);
  return 0;
}
