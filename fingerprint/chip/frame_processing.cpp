/*
 * Turns raw sensor frames and a stored background into pixel counts, a stretched 8-bit picture and
 * an orientation-based score. Raw buffers hold g.rows rows of g.stride bytes, where byte 0 of a
 * row is read apart from the g.cols pixels after it; the work and output buffers are packed
 * without that byte. process_frame makes reciprocal differences, gathers statistics per 8x8 block,
 * then scales the picture by the range found in its inner blocks. background_score works on the
 * raw frame alone and keeps its intermediate sums in file-level arrays, so two calls must not
 * overlap.
 */
#include "fingerprint/chip/frame_processing.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "fingerprint/service/fp_util.h"

namespace fpchip {

namespace {

// Entry i maps a raw value to a quantity proportional to 1 / (512 - i / 2).
struct ReciprocalTable {
  uint16_t entry[kReciprocalEntries];
  constexpr ReciprocalTable() : entry() {
    // Index 0 gives 1024 and index 496 gives 2^20 / 32 = 32768. The bound matters: from index 504
    // the quotient no longer fits 16 bits, and at 512 the divisor is zero.
    for (int i = 0; i <= 496; ++i) entry[i] = static_cast<uint16_t>((1 << 20) / (1024 - 2 * i));
  }
};
constexpr ReciprocalTable kReciprocal;

constexpr int kBlock = 8;

// The background score's windows and the shifted blocks inside them.
constexpr int kWindow = 40;
constexpr int kTemplate = 32;
constexpr int kCentre = 4;

struct RingEntry {
  int dy, dx, wc, ws;  // shift, and 256 cos / 256 sin of twice its direction
};
// Shifts are offsets into the window, so {4, 4} would be no shift. Opposite shifts such as {4, 8}
// and {4, 0} carry the same weights and reinforce each other, while each weight column sums to
// zero, so a response equal in all directions cancels out.
constexpr RingEntry kRing[24] = {
    {4, 8, 66, 247},   {3, 8, 181, 181},   {2, 8, 247, 66},    {1, 7, 247, -66},   {0, 6, 181, -181},
    {0, 5, 66, -247},  {0, 4, -66, -247},  {0, 3, -181, -181}, {0, 2, -247, -66},  {1, 1, -247, 66},
    {2, 0, -181, 181}, {3, 0, -66, 247},   {4, 0, 66, 247},    {5, 0, 181, 181},   {6, 0, 247, 66},
    {7, 1, 247, -66},  {8, 2, 181, -181},  {8, 3, 66, -247},   {8, 4, -66, -247},  {8, 5, -181, -181},
    {8, 6, -247, -66}, {7, 7, -247, 66},   {6, 8, -181, 181},  {5, 8, -66, 247},
};

// Static scratch of the background score.
int g_row_sum[kWindow];
int g_col_sum[kWindow];
int g_q[kWindow][kWindow];

// The score's sums are 32-bit sums on the phone. They are formed in 64 bits
// here and brought back to 32, which gives the phone's values without
// relying on signed overflow.
inline int32_t to32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

}  // namespace

// Sums the signed frame-minus-background difference over byte 0 of each row, the byte the pixel
// loops skip.
int dummy_difference_sum(const FrameGeometry& g, const uint8_t* frame, const uint8_t* background) {
  int sum = 0;
  for (int r = 0; r < g.rows; ++r) sum += frame[r * g.stride] - background[r * g.stride];
  return sum;
}

// The difference is signed and must exceed bar strictly, so with a bar of zero or more a pixel
// below its background doesn't count.
int count_pressed(const FrameGeometry& g, const uint8_t* frame, const uint8_t* background, int bar) {
  int count = 0;
  for (int r = 0; r < g.rows; ++r) {
    const uint8_t* f = frame + r * g.stride + 1;
    const uint8_t* b = background + r * g.stride + 1;
    for (int c = 0; c < g.cols; ++c) count += f[c] - b[c] > bar;
  }
  return count;
}

int reciprocal(int index) {
  if (index < 0) index = 0;
  if (index >= kReciprocalEntries) index = kReciprocalEntries - 1;
  return kReciprocal.entry[index];
}

void process_frame(const FrameGeometry& g, const uint8_t* frame, const uint8_t* background, uint8_t* out, int level,
                   int threshold, const ProcessScratch& s) {
  // Rows and columns beyond the last full block add nothing to the statistics but are still
  // stretched at the end: 100 rows give 12 block rows and leave 4 over.
  const int block_rows = g.rows / kBlock;
  const int block_cols = g.cols / kBlock;
  const int shift = 256 - 2 * level;

  for (int r = 0; r < g.rows; ++r) {
    const uint8_t* f = frame + r * g.stride + 1;
    const uint8_t* b = background + r * g.stride + 1;
    int16_t* w = s.work + r * g.cols;
    // A level of 128 makes the shift zero; each step lower moves the frame's index up by 2. With
    // that level, a frame value of 100 over a background of 50 gives 1272 - 1134 = 138.
    for (int c = 0; c < g.cols; ++c) w[c] = static_cast<int16_t>(reciprocal(f[c] + shift) - reciprocal(b[c]));
  }

  for (int br = 0; br < block_rows; ++br) {
    for (int bc = 0; bc < block_cols; ++bc) {
      int sum = 0;
      int raw = 0;
      for (int y = 0; y < kBlock; ++y) {
        const int r = br * kBlock + y;
        const int16_t* w = s.work + r * g.cols + bc * kBlock;
        const uint8_t* f = frame + r * g.stride + 1 + bc * kBlock;
        const uint8_t* b = background + r * g.stride + 1 + bc * kBlock;
        for (int x = 0; x < kBlock; ++x) {
          sum += w[x];
          raw += f[x] - b[x];
        }
      }
      const int mean = sum >> 6;
      int deviation = 0;
      for (int y = 0; y < kBlock; ++y) {
        const int16_t* w = s.work + (br * kBlock + y) * g.cols + bc * kBlock;
        for (int x = 0; x < kBlock; ++x) deviation += abs(w[x] - mean);
      }
      const int i = br * block_cols + bc;
      s.mean[i] = mean;
      // Dividing the sum of 64 deviations by 32 yields twice the mean absolute deviation, so 64
      // deviations of 10 give a spread of 20.
      s.spread[i] = deviation >> 5;
      // The threshold applies to the raw difference summed over all 64 pixels, not to a single
      // pixel.
      s.background_block[i] = raw <= threshold ? 1 : 0;
    }
  }

  // The range comes from inner blocks whose whole neighbourhood is finger.
  int lo = INT_MAX;
  // Both ends start inverted, so if no block qualifies, as with fewer than three block rows or
  // columns, lo stays above hi and the output is blanked below.
  int hi = INT_MIN + 1;
  for (int br = 1; br < block_rows - 1; ++br) {
    for (int bc = 1; bc < block_cols - 1; ++bc) {
      bool finger = true;
      for (int y = -1; y <= 1 && finger; ++y) {
        for (int x = -1; x <= 1; ++x) {
          if (s.background_block[(br + y) * block_cols + bc + x]) {
            finger = false;
            break;
          }
        }
      }
      if (!finger) continue;
      const int i = br * block_cols + bc;
      if (s.mean[i] - s.spread[i] < lo) lo = s.mean[i] - s.spread[i];
      if (s.mean[i] + s.spread[i] > hi) hi = s.mean[i] + s.spread[i];
    }
  }

  const int pixels = g.pixels();
  // This exit also keeps the division by range from seeing zero.
  if (lo >= hi) {
    for (int i = 0; i < pixels; ++i) out[i] = 0;
    return;
  }
  // The phone forms (w - lo) * 65536 in 32 bits; 64 bits give the same
  // values wherever that fits and the true stretch where it would not.
  const int64_t range = static_cast<int64_t>(hi) - lo;
  for (int i = 0; i < pixels; ++i) {
    // Maps lo to 0 and hi to 256, which the clamp brings to 255. With lo 100 and hi 300, a work
    // value of 200 gives 32768 >> 8 = 128.
    const int64_t v = ((static_cast<int64_t>(s.work[i]) - lo) * 65536 / range) >> 8;
    out[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
  }
}

int count_changed(const FrameGeometry& g, const uint8_t* previous, const uint8_t* frame, bool pixels_only) {
  int count = 0;
  if (!pixels_only) {
    // Runs over consecutive bytes from the buffer's start, taking in byte 0 of the rows it
    // crosses, which the other path steps over.
    for (int i = 0; i < g.pixels(); ++i) count += abs(previous[i] - frame[i]) > 9;
    return count;
  }
  for (int r = 0; r < g.rows; ++r) {
    for (int c = 1; c <= g.cols; ++c) {
      const int i = r * g.stride + c;
      count += abs(previous[i] - frame[i]) > 9;
    }
  }
  return count;
}

// The comparison must come before the copy, which replaces previous whether or not the frame was
// still. Each call thus measures change since the preceding call, and previous must hold g.rows *
// g.stride bytes.
int still_frame(const FrameGeometry& g, uint8_t* previous, const uint8_t* frame, bool pixels_only) {
  const int still = count_changed(g, previous, frame, pixels_only) <= kStillLimit ? 1 : 0;
  memcpy(previous, frame, static_cast<size_t>(g.rows) * static_cast<size_t>(g.stride));
  return still;
}

// Each window must leave 40 rows and 40 pixel columns inside the frame. With a count of zero the
// result is just the frame's mean.
int background_score(const FrameGeometry& g, const uint8_t* frame, const ScoreWindow* windows, int count) {
  int f = 0;
  for (int r = 0; r < g.rows; ++r) {
    for (int c = 1; c <= g.cols; ++c) f += frame[r * g.stride + c];
  }

  int total_score = 0;
  for (int w = 0; w < count; ++w) {
    const uint8_t* origin = frame + windows[w].row * g.stride + 1 + windows[w].col;
    int total = 0;
    for (int x = 0; x < kWindow; ++x) g_col_sum[x] = 0;
    for (int y = 0; y < kWindow; ++y) {
      const uint8_t* p = origin + y * g.stride;
      int sum = 0;
      for (int x = 0; x < kWindow; ++x) {
        sum += p[x];
        g_col_sum[x] += p[x];
      }
      g_row_sum[y] = sum;
      total += sum;
    }
    const int m = total / kWindow;
    for (int y = 0; y < kWindow; ++y) {
      const uint8_t* p = origin + y * g.stride;
      // Removes row and column averages, leaving 40 times the pixel's departure from them. A flat
      // window of 100 gives 4000 - 4000 - 4000 + 4000 = 0.
      for (int x = 0; x < kWindow; ++x) g_q[y][x] = kWindow * p[x] - g_row_sum[y] - g_col_sum[x] + m;
    }

    int64_t s_sum = 0;
    int64_t q_sum = 0;
    for (int k = 0; k < kTemplate; ++k) {
      for (int j = 0; j < kTemplate; ++j) {
        const int t = g_q[kCentre + k][kCentre + j];
        s_sum += t;
        q_sum += to32(static_cast<int64_t>(t) * t) >> 7;
      }
    }
    const int32_t S = to32(s_sum);
    const int32_t Q = to32(q_sum);
    // Q holds squares divided by 2^7 over 2^10 pixels, so the matching mean correction is S * S /
    // 2^17, split into shifts of 9 and 8. One window with too little variation ends the whole call
    // with -1, dropping scores already added.
    if (to32(static_cast<int64_t>(Q) - static_cast<int64_t>(S >> 9) * (S >> 8)) < 1024) return -1;

    int64_t a = 0;
    int64_t b = 0;
    for (const RingEntry& e : kRing) {
      int64_t p_sum = 0;
      int64_t ss_sum = 0;
      for (int k = 0; k < kTemplate; ++k) {
        for (int j = 0; j < kTemplate; ++j) {
          const int sv = g_q[e.dy + k][e.dx + j];
          const int t = g_q[kCentre + k][kCentre + j];
          p_sum += to32(static_cast<int64_t>(sv) * t) >> 7;
          ss_sum += sv;
        }
      }
      const int32_t P = to32(p_sum);
      const int32_t Ss = to32(ss_sum);
      // Covariance of the shifted block with the centre block, scaled like the variance check
      // above. Weighted by the doubled angle, it builds the vector (a, b), which grows when the
      // pattern repeats along one axis.
      const int32_t V = to32(static_cast<int64_t>(P) - static_cast<int64_t>(S >> 9) * (Ss >> 8)) >> 8;
      a = to32(a + (to32(static_cast<int64_t>(V) * e.wc) >> 4));
      b = to32(b + (to32(static_cast<int64_t>(V) * e.ws) >> 4));
    }
    total_score = to32(static_cast<int64_t>(total_score) + util_hypot(static_cast<int>(a), static_cast<int>(b)));
  }
  const int pixels = g.pixels();
  // A mean of at most 255 keeps the divisor at 257 or more. A total of 41200 with a mean of 100
  // gives 41200 / 412 + 100 = 200.
  return total_score / (512 - f / pixels) + f / pixels;
}

}  // namespace fpchip
