// Quill chip library: computations on 12-bit frames (press measure,
// background score, processed image, dummy-row correlation) and the texture
// check and image difference of the 88 x 88 processed image.
#include <limits.h>
#include <stdlib.h>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/chip/quill_state.h"
#include "fingerprint/chip/texture_check.h"

namespace {

constexpr int kCols = FPQUILL_COLS;
constexpr int kImageRows = 88;
constexpr int kBlock = 8;
constexpr int kBlocks = kImageRows / kBlock;  // 11 per side
constexpr fpchip::ImageGeometry kImage{kImageRows, kCols};

// 32-bit two's complement of a wider value: the phone's arithmetic without
// relying on signed overflow.
inline int32_t wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// (sum over the dummy row of frame - background) / 88, truncated, plus 32.
int press_bar(const int* frame, const int* bkg) {
  int64_t sum = 0;
  for (int c = 0; c < kCols; ++c) sum += static_cast<int64_t>(frame[c]) - bkg[c];
  return wrap(sum / kCols + 32);
}

int ceiling_k(int range_code) { return wrap((static_cast<int64_t>(range_code) + 1) * 16); }

}  // namespace

namespace fpquill {

int reciprocal_difference(int f, int b, int k) {
  if (f >= k) f = k - 1;
  if (b >= k) b = k - 1;
  const int64_t a = static_cast<int64_t>(k) - f;
  const int64_t c = static_cast<int64_t>(k) - b;
  const int64_t v = (c - a) * (int64_t(1) << 21) / (a * c);
  return v > 32767 ? 32767 : wrap(v);
}

}  // namespace fpquill

int fpquill_press_detect(const int* frame, const int* bkg, uint8_t range_code) {
  (void)range_code;
  const int bar = press_bar(frame, bkg);
  int count = 0;
  for (int r = 4; r <= 83; ++r) {
    for (int c = 4; c <= 83; ++c) {
      const int i = r * kCols + c;
      count += static_cast<int64_t>(frame[i]) - bkg[i] > bar;
    }
  }
  return count;
}

int fpquill_bkg_score(const int* frame, int range_code) {
  const int64_t k = ceiling_k(range_code);
  int64_t score = 0;
  for (int r = 5; r <= 84; ++r) {
    int64_t row = 0;
    for (int c = 4; c <= 83; ++c) {
      // A sample at or above K would divide by zero or less; it counts as
      // the brightest sample there can be.
      int64_t s = frame[r * kCols + c];
      if (s >= k) s = k - 1;
      row += (int64_t(1) << 24) / (k - s);
    }
    score += wrap(row) / 80;
  }
  return wrap(score);
}

void fpquill_process_image(const int* frame, const int* bkg, uint8_t* image, short* work, uint8_t range_code) {
  const int64_t k = ceiling_k(range_code);
  const int threshold = wrap(static_cast<int64_t>(press_bar(frame, bkg)) * 64);

  // Reciprocal differences of the image rows, with their column sums.
  int column_sum[kCols] = {};
  for (int r = 0; r < kImageRows; ++r) {
    const int* f = frame + (r + 1) * kCols;
    const int* b = bkg + (r + 1) * kCols;
    for (int c = 0; c < kCols; ++c) {
      const int64_t a = k - f[c];
      const int64_t bb = k - b[c];
      int16_t stored = 0;
      if (a > 0 && bb > 0) {
        int64_t v = (bb - a) * (int64_t(1) << 21) / (a * bb);
        if (v > 32767) v = 32767;
        column_sum[c] = wrap(static_cast<int64_t>(column_sum[c]) + v);
        stored = static_cast<int16_t>(wrap(v));
      }
      work[r * kCols + c] = stored;
    }
  }

  // Column noise: each column moves towards the smoothed profile of the
  // column sums.
  int smoothed[kCols];
  int previous[kCols];
  for (int c = 0; c < kCols; ++c) smoothed[c] = column_sum[c];
  for (int pass = 0; pass < 3; ++pass) {
    for (int c = 0; c < kCols; ++c) previous[c] = smoothed[c];
    smoothed[0] = wrap((static_cast<int64_t>(previous[0]) + previous[1]) >> 1);
    smoothed[kCols - 1] = wrap((static_cast<int64_t>(previous[kCols - 2]) + previous[kCols - 1]) >> 1);
    for (int c = 1; c < kCols - 1; ++c) {
      smoothed[c] = wrap((static_cast<int64_t>(previous[c - 1]) + 2 * static_cast<int64_t>(previous[c]) + previous[c + 1]) >> 2);
    }
  }
  for (int c = 0; c < kCols; ++c) {
    const int offset = wrap((static_cast<int64_t>(smoothed[c]) - column_sum[c]) / kImageRows);
    for (int r = 0; r < kImageRows; ++r) {
      int64_t w = static_cast<int64_t>(work[r * kCols + c]) + offset;
      if (w > 32767) w = 32767;
      work[r * kCols + c] = static_cast<int16_t>(wrap(w));
    }
  }

  // Block statistics of the work image, and which blocks of the raw frame
  // (dummy row included) show no finger.
  int mean[kBlocks * kBlocks];
  int spread[kBlocks * kBlocks];
  uint8_t bare[kBlocks * kBlocks];
  for (int br = 0; br < kBlocks; ++br) {
    for (int bc = 0; bc < kBlocks; ++bc) {
      int sum = 0;
      int64_t raw = 0;
      for (int y = 0; y < kBlock; ++y) {
        for (int x = 0; x < kBlock; ++x) {
          const int i = (br * kBlock + y) * kCols + bc * kBlock + x;
          sum += work[i];
          raw += static_cast<int64_t>(frame[i]) - bkg[i];
        }
      }
      const int m = sum >> 6;
      int deviation = 0;
      for (int y = 0; y < kBlock; ++y) {
        for (int x = 0; x < kBlock; ++x) deviation += abs(work[(br * kBlock + y) * kCols + bc * kBlock + x] - m);
      }
      const int b = br * kBlocks + bc;
      mean[b] = m;
      spread[b] = deviation >> 5;
      bare[b] = raw <= threshold ? 1 : 0;
    }
  }

  // The range comes from the inner blocks whose whole neighbourhood is
  // finger.
  int lo = INT_MAX;
  int hi = INT_MIN + 1;
  for (int br = 1; br <= 7; ++br) {
    for (int bc = 1; bc <= 7; ++bc) {
      bool finger = true;
      for (int y = -1; y <= 1 && finger; ++y) {
        for (int x = -1; x <= 1; ++x) finger = finger && !bare[(br + y) * kBlocks + bc + x];
      }
      if (!finger) continue;
      const int b = br * kBlocks + bc;
      if (mean[b] + spread[b] > hi) hi = mean[b] + spread[b];
      if (mean[b] - spread[b] < lo) lo = mean[b] - spread[b];
    }
  }

  if (lo >= hi) {
    for (int i = 0; i < FPQUILL_IMAGE_SIZE; ++i) image[i] = 0;
    return;
  }
  // The phone forms (w - lo) * 65536 in 32 bits; 64 bits give the same
  // values wherever that fits and the true stretch where it would not.
  const int64_t range = static_cast<int64_t>(hi) - lo;
  for (int i = 0; i < FPQUILL_IMAGE_SIZE; ++i) {
    const int64_t v = ((static_cast<int64_t>(work[i]) - lo) * 65536 / range) >> 8;
    image[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
  }
}

int fpquill_column_correlation(const unsigned short* a, const unsigned short* b) {
  uint32_t sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  for (int i = 0; i < kCols; ++i) {
    sa += a[i];
    sb += b[i];
    saa += static_cast<uint32_t>(a[i]) * a[i];
    sbb += static_cast<uint32_t>(b[i]) * b[i];
    sab += static_cast<uint32_t>(a[i]) * b[i];
  }
  const int32_t Sa = static_cast<int32_t>(sa);
  const int32_t Sb = static_cast<int32_t>(sb);
  int32_t va = wrap(static_cast<int64_t>(static_cast<int32_t>(saa)) - static_cast<int64_t>(Sa / 11) * (Sa >> 3));
  int32_t vb = wrap(static_cast<int64_t>(static_cast<int32_t>(sbb)) - static_cast<int64_t>(Sb / 11) * (Sb >> 3));
  int32_t cab = wrap(static_cast<int64_t>(static_cast<int32_t>(sab)) - static_cast<int64_t>(Sb / 11) * (Sa >> 3));
  // So that the shifts below truncate toward zero.
  if (va < 0) va += 31;
  if (vb < 0) vb += 31;
  if (cab < 0) cab += 31;
  const int32_t da = va >> 12;
  const int32_t db = vb >> 12;
  if (da == 0 || db == 0) return -16384;
  const int64_t c = cab >> 5;
  return wrap((c / da) * (c / db));
}

int fpquill_texture_check(const uint8_t* image, uint8_t* scratch) { return fpchip::texture_check(kImage, image, scratch); }

double fpquill_orientation_coherence(const uint8_t* smoothed, const uint8_t* mask) {
  return fpchip::orientation_coherence(kImage, smoothed, mask);
}

void fpquill_equalize(const uint8_t* image, const uint8_t* mask, uint8_t* out) {
  fpchip::texture_equalize(kImage, image, mask, out);
}

int fpquill_image_difference(const uint8_t* previous, const uint8_t* current) {
  return fpchip::image_difference(kImage, previous, current);
}
