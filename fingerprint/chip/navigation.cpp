/*
 * Follows a finger over the sensor from navigation frames. nav_start tests a frame for enough
 * covered blocks and hands back the level, centroid and offset; nav_follow carries the centroid on
 * from frame to frame with that offset. nav_prepare turns a frame pair into two surfaces for
 * phase_correlate, whose result peaks at the negated displacement. nav_direction weighs the motion
 * sums of both routes and favours the correlation. Nothing but constant tables is kept here
 * between calls, so the caller holds the running values.
 */
#include "fingerprint/chip/navigation.h"

#include <math.h>
#include <stdlib.h>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/service/fp_util.h"

// Entry i is i with its six bits reversed: 1 (000001) gives 32 and 3 (000011) gives 48. The table
// is its own inverse, which permute relies on.
const int sensor_fft_bit_reversal[64] = {
    0, 32, 16, 48, 8,  40, 24, 56, 4, 36, 20, 52, 12, 44, 28, 60, 2, 34, 18, 50, 10, 42, 26, 58, 6, 38, 22, 54, 14, 46, 30, 62,
    1, 33, 17, 49, 9,  41, 25, 57, 5, 37, 21, 53, 13, 45, 29, 61, 3, 35, 19, 51, 11, 43, 27, 59, 7, 39, 23, 55, 15, 47, 31, 63,
};

namespace fpchip {

namespace {

struct NavTable {
  uint16_t entry[kNavEntries];
  constexpr NavTable() : entry() {
    // The largest entry, 4194304 / 82 = 51150 at i = 430, still fits 16 bits.
    for (int i = 0; i <= 430; ++i) entry[i] = static_cast<uint16_t>((1 << 22) / (512 - i));
  }
};
constexpr NavTable kNav;

constexpr int kStages = 6;
constexpr int kMaxHalf = kFftSize / 2;

struct Twiddles {
  int wr[kStages + 1][kMaxHalf];
  int wi[kStages + 1][kMaxHalf];
};

const Twiddles& twiddles() {
  static const Twiddles t = [] {
    Twiddles w{};
    const double pi = 3.14159265358979323846;
    for (int s = 1; s <= kStages; ++s) {
      const int h = 1 << (s - 1);
      for (int k = 0; k < h; ++k) {
        // The floor matters below zero, where the cast alone would round the other way: stage 3, k
        // = 1 gives 181 here and -182, not -181, for the imaginary part.
        w.wr[s][k] = static_cast<int>(floor(256.0 * cos(pi * k / h)));
        w.wi[s][k] = static_cast<int>(floor(-256.0 * sin(pi * k / h)));
      }
    }
    return w;
  }();
  return t;
}

// 32-bit two's complement results of wider intermediate values: the
// phone's arithmetic without relying on signed overflow.
inline int wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

void permute(int* p, int shift, const int* rev) {
  for (int i = 0; i < kFftSize; ++i) {
    const int j = rev[i];
    // Swapping only when i < j handles each pair once; a second swap at j would undo the first.
    if (i < j) {
      const int t = p[i << shift];
      p[i << shift] = p[j << shift];
      p[j << shift] = t;
    }
  }
}

// The imaginary part may stay unpermuted only while it is all zero, since its order then makes no
// difference.
void transform_pass(int* re, int* im, const int* rev, bool permute_imaginary, int shift) {
  for (int line = 0; line < kFftSize; ++line) {
    // Rows lie 64 apart and run with shift 0; columns lie 1 apart and run
    // with shift 6.
    int* r = re + (shift == 0 ? line * kFftSize : line);
    int* m = im + (shift == 0 ? line * kFftSize : line);
    permute(r, shift, rev);
    if (permute_imaginary) permute(m, shift, rev);
    fft64(r, m, shift);
  }
}

constexpr int kCoveredPixels = 24;
constexpr int kBlockPixels = 32;
constexpr int kStartBlocks = 10;
constexpr int kTrackBlocks = 8;
// A mean of 235 over the block's 32 pixels.
constexpr int kBrightBlock = 7520;

}  // namespace

int nav_reciprocal(int index) {
  if (index < 0) index = 0;
  if (index >= kNavEntries) index = kNavEntries - 1;
  return kNav.entry[index];
}

void fft_twiddle(int stage, int k, int* wr, int* wi) {
  *wr = twiddles().wr[stage][k];
  *wi = twiddles().wi[stage][k];
}

// Stage s joins pairs of finished h-point transforms into one of 2h points, so the stages must run
// in rising order. In stage 1 the twiddle is (256, 0) and the step is a plain sum and difference.
void fft64(int* re, int* im, int shift) {
  const Twiddles& t = twiddles();
  for (int s = 1; s <= kStages; ++s) {
    const int span = 1 << s;
    const int h = span / 2;
    for (int k = 0; k < h; ++k) {
      const int64_t wr = t.wr[s][k];
      const int64_t wi = t.wi[s][k];
      for (int g = k; g < kFftSize; g += span) {
        const int top = g << shift;
        const int bottom = (g + h) << shift;
        const int tr = wrap(wr * re[bottom] - wi * im[bottom]) >> 8;
        const int ti = wrap(wr * im[bottom] + wi * re[bottom]) >> 8;
        // The bottom element is written first because the old top value is still needed for both
        // results.
        re[bottom] = wrap(static_cast<int64_t>(re[top]) - tr);
        im[bottom] = wrap(static_cast<int64_t>(im[top]) - ti);
        re[top] = wrap(static_cast<int64_t>(re[top]) + tr);
        im[top] = wrap(static_cast<int64_t>(im[top]) + ti);
      }
    }
  }
}

void fft2d(int* re, int* im, const int* rev) {
  transform_pass(re, im, rev, false, 0);
  transform_pass(re, im, rev, true, 6);
}

void ifft2d(int* re, int* im, const int* rev, const SurfaceElement* zeroed, int zeroed_count) {
  const int n = kFftSize * kFftSize;
  transform_pass(re, im, rev, true, 0);
  // Dividing by 64 after each pass gives 1/4096 in all and leaves the second pass more headroom.
  // The imaginary part is not scaled again, as the result is the real part.
  for (int i = 0; i < n; ++i) {
    re[i] >>= 6;
    im[i] >>= 6;
  }
  transform_pass(re, im, rev, true, 6);
  for (int i = 0; i < n; ++i) re[i] >>= 6;
  for (int i = 0; i < zeroed_count; ++i) re[zeroed[i].row * kFftSize + zeroed[i].col] = 0;
}

// Works in place: A's arrays take the result and B's are left holding B's spectrum, so neither
// input survives. A displacement of 3 shows at index 61, one of -3 at index 3.
void phase_correlate(int* a_re, int* a_im, int* b_re, int* b_im, const SurfaceElement* zeroed, int zeroed_count) {
  fft2d(a_re, a_im, sensor_fft_bit_reversal);
  fft2d(b_re, b_im, sensor_fft_bit_reversal);
  // Each spectrum reduced to its phase, as a vector of length about 256.
  auto phasor = [](int x, int y, int* px, int* py) {
    // A zero bin has no direction to normalise; as (0, 0) it adds nothing to the product.
    if (x == 0 && y == 0) {
      *px = *py = 0;
      return;
    }
    const int m = util_hypot(x, y);
    *px = wrap(static_cast<int64_t>(x) * 256) / m;
    *py = wrap(static_cast<int64_t>(y) * 256) / m;
  };
  for (int i = 0; i < kFftSize * kFftSize; ++i) {
    int b, c, g, h;
    phasor(a_re[i], a_im[i], &b, &c);
    phasor(b_re[i], b_im[i], &g, &h);
    // conj(b + ic) x (g + ih): equal phases give a real value near 65536 and an imaginary part of
    // 0.
    a_re[i] = wrap(static_cast<int64_t>(c) * h + static_cast<int64_t>(b) * g);
    a_im[i] = wrap(static_cast<int64_t>(b) * h - static_cast<int64_t>(c) * g);
  }
  ifft2d(a_re, a_im, sensor_fft_bit_reversal, zeroed, zeroed_count);
}

NavCover nav_cover(const NavGeometry& g, const uint8_t* frame, const uint8_t* background, int bar) {
  NavCover cover{0, 0, 0, 0};
  for (int d = 1; d <= g.block_rows; ++d) {
    for (int j = 1; j <= g.block_cols; ++j) {
      int count = 0;
      int pixel_sum = 0;
      int difference = 0;
      for (int i = 4 * (d - 1); i < 4 * d; ++i) {
        const uint8_t* f = frame + i * g.stride + 1 + 8 * (j - 1);
        const uint8_t* b = background + 2 * i * g.stride + 1 + 8 * (j - 1);
        for (int x = 0; x < 8; ++x) {
          const int diff = f[x] - b[x];
          count += diff > bar;
          pixel_sum += f[x];
          difference += diff;
        }
      }
      // Both tests are needed. At bar 20, 25 pixels that are 21 brighter pass the count, but with
      // the other 7 unchanged their sum of 525 stays under 640 and the block is not covered.
      if (count > kCoveredPixels && kBlockPixels * bar < difference) {
        ++cover.covered;
        cover.row_sum += d;
        cover.col_sum += j;
        if (pixel_sum > cover.max_pixel_sum) cover.max_pixel_sum = pixel_sum;
      }
    }
  }
  return cover;
}

int nav_start(const NavGeometry& g, const uint8_t* background, const uint8_t* frame, int* level, int* cx, int* cy,
              int* offset) {
  const int rows = g.rows();
  int s = 0;
  // The dummy column measures how far the whole frame has shifted against the background. Its mean
  // moves the bar along: a shift of 5 asks for more than 21 instead of more than 16.
  for (int i = 0; i < rows; ++i) s += frame[i * g.stride] - background[2 * i * g.stride];
  const NavCover cover = nav_cover(g, frame, background, s / rows + 16);
  // Leaving here also keeps the centroid divisions below clear of a zero count.
  if (cover.covered <= kStartBlocks) return 0;
  // A bright finger is tracked at a lower level; the offset anticipates
  // the darker frames of that level.
  if (cover.max_pixel_sum > kBrightBlock) {
    *level = 96;
    *offset = s / rows - 64;
  } else {
    *level = 112;
    *offset = s / rows - 32;
  }
  *cx = cover.col_sum * 256 / cover.covered;
  *cy = cover.row_sum * 256 / cover.covered;
  return 1;
}

// When it returns 0, the centroid, dx and dy keep the caller's values, but large is already
// cleared. The offset must be the one from nav_start, so that the bar suits the tracking level.
int nav_follow(const NavGeometry& g, const NavTrackRule& rule, const uint8_t* previous, const uint8_t* current,
               const uint8_t* background, int offset, int* cx, int* cy, int* dx, int* dy, int* large) {
  *large = 0;
  const int bar = offset + 16;
  const NavCover before = nav_cover(g, previous, background, bar);
  if (before.covered <= kTrackBlocks) return 0;
  const NavCover now = nav_cover(g, current, background, bar);
  if (now.covered <= kTrackBlocks) return 0;
  if (before.covered > rule.large_above && now.covered > rule.large_above) *large = 1;
  const int x = now.col_sum * 256 / now.covered;
  const int y = now.row_sum * 256 / now.covered;
  // With fewer blocks dx and dy stay as they were, yet the centroid still moves on, so the next
  // change is measured from this frame.
  if (before.covered > rule.shift_above && now.covered > rule.shift_above) {
    *dx = x - *cx;
    *dy = y - *cy;
  }
  *cx = x;
  *cy = y;
  return 1;
}

void nav_prepare(int stride, const uint8_t* previous, const uint8_t* current, const uint8_t* background, int* a,
                 int* b, int offset) {
  const uint8_t* frames[2] = {previous, current};
  int* outs[2] = {a, b};
  for (int k = 0; k < 2; ++k) {
    int* out = outs[k];
    int sum = 0;
    for (int r = 0; r < 32; ++r) {
      for (int c = 0; c < 32; ++c) {
        const int v = frames[k][r * stride + 2 * c];
        const int bg = background[2 * r * stride + 2 * c];
        // A negative offset raises the index: v = 100 with offset -64 reads entry 164, which is
        // 12052.
        const int index = v - offset > 0 ? v - offset : 0;
        const int d = nav_reciprocal(index) - nav_reciprocal(bg);
        out[r * kFftSize + c] = d > 0 ? d : 0;
        sum += out[r * kFftSize + c];
      }
    }
    // The shift divides by the 1024 pixels of the window. Taking the mean away keeps overall
    // brightness out of the correlation.
    const int mean = sum >> 10;
    for (int r = 0; r < 32; ++r) {
      for (int c = 0; c < 32; ++c) out[r * kFftSize + c] -= mean;
    }
  }
}

// The two kinds of sum have opposite signs for the same direction, so fy > 0 and y < 0 both give
// 2. Evidence is tried from strongest to weakest.
int nav_direction(int y, int fy, int x, int fx, int frames) {
  const int ay = abs(fy);
  const int ax = abs(fx);
  if (ay > 3 && ay > ax) return fy > 0 ? 2 : 8;
  if (ax > 3 && ax > ay) return fx > 0 ? 1 : 4;
  // A weaker correlation lead needs more than 3 frames and centroid motion of over 1.25 blocks
  // (320 / 256) on the same axis.
  if (ay > ax && frames > 3 && abs(y) > 320) return y < 0 ? 2 : 8;
  if (ax > ay && frames > 3 && abs(x) > 320) return x < 0 ? 1 : 4;
  if (frames <= 3) return 0;
  // Without any correlation shift the centroid stands alone and must move more than 2 blocks.
  if (fx == 0 && fy == 0) {
    if (abs(x) > abs(y) && abs(x) > 512) return x < 0 ? 1 : 4;
    if (abs(y) > 512 && abs(y) > abs(x)) return y < 0 ? 2 : 8;
    return 0;
  }
  // Reached when the shifts tie or the centroid did not back their axis. With fy = 1, fx = 0, y =
  // 100, x = -400 and 5 frames, the centroid decides and gives 1.
  if (abs(y) > 320 && abs(y) > abs(x)) return y < 0 ? 2 : 8;
  if (abs(x) > abs(y) && abs(x) > 320) return x < 0 ? 1 : 4;
  return 0;
}

}  // namespace fpchip
