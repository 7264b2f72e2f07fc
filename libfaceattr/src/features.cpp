// The six feature planes of a face crop and the sharpness measure.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libfaceattr/src/boost.h"

namespace {

const char kFile[] = "libfaceattr/src/features.cpp";

// Orientation k responds to a gradient across the direction at k x 22.5
// degrees: |gx sin - gy cos| with both in Q7.
const int kSin[8] = {0, 49, 91, 118, 128, 118, 91, 49};
const int kCos[8] = {128, 118, 91, 49, 0, -49, -91, -118};

// Rows are addressed by step, not width, so images with padded rows work.
unsigned char* row(const Image* image, int i) {
  return image->data + static_cast<std::ptrdiff_t>(i) * image->step;
}

// Border pixels are skipped, as they lack a neighbour on one side. Results are folded by maximum
// into what low and high already hold, so both planes must start at zero for a cell to hold its
// own maximum.
void orientations(const Image* crop, Image* low, Image* high) {
  const int h = crop->height, w = crop->width;
  for (int i = 1; i <= h - 2; ++i) {
    const unsigned char* up = row(crop, i - 1);
    const unsigned char* mid = row(crop, i);
    const unsigned char* down = row(crop, i + 1);
    // Rows 1 and 2 map to cell row 0, rows 3 and 4 to 2. With 128 rows the last cell row is 124,
    // so plane rows 126 and 127 are not written.
    const int bi = (i - 1) & ~1;
    for (int j = 1; j <= w - 2; ++j) {
      const int gx = mid[j + 1] - mid[j - 1], gy = up[j] - down[j];
      int r[8];
      for (int k = 0; k < 8; ++k) {
        const int v = std::abs(gx * kSin[k] - gy * kCos[k]);
        // Adding bit 6 rounds the Q7 value to nearest: 91 becomes 1. The cap is needed because a
        // diagonal edge can exceed a byte: gx 255 and gy -255 at k = 2 give 46410, which rounds to
        // 363.
        r[k] = std::min((v >> 7) + ((v >> 6) & 1), 255);
      }
      const int bj = (j - 1) & ~1;
      // Cell (bi, bj) keeps orientations 0 and 4 in its top-left pixel, 1 and
      // 5 top-right, 2 and 6 bottom-left, 3 and 7 bottom-right.
      for (int k = 0; k < 4; ++k) {
        unsigned char& a = row(low, bi + (k >> 1))[bj + (k & 1)];
        unsigned char& b = row(high, bi + (k >> 1))[bj + (k & 1)];
        a = static_cast<unsigned char>(std::max<int>(a, r[k]));
        b = static_cast<unsigned char>(std::max<int>(b, r[k + 4]));
      }
    }
  }
}

}  // namespace

extern "C" {

void _FAR_boxSmooth(const Image* in, Image* out, int a) {
  for (int i = 0; i < in->height - a; ++i) {
    const unsigned char* p = row(in, i);
    const unsigned char* q = row(in, i + a);
    unsigned char* o = row(out, i);
    for (int j = 0; j < in->width - a; ++j) {
      // Rounding up at both stages can exceed the rounded true mean: 10, 11 over 20, 20 gives 11
      // and 20, then 16, where the mean is 15.25.
      const int top = (p[j] + p[j + a] + 1) >> 1, bottom = (q[j] + q[j + a] + 1) >> 1;
      o[j] = static_cast<unsigned char>((top + bottom + 1) >> 1);
    }
  }
}

// On failure *out stays null. On success the record borrows the crop as plane 0, so the crop must
// outlive it.
int _FAR_FeatureImage_create(Memblock* arena, FeatureImage** out, const Image* crop) {
  *out = nullptr;
  // The record holds pointers and the arena hands out 4-byte blocks: a pad
  // block first when the top is not pointer-aligned.
  if (reinterpret_cast<uintptr_t>(arena->top) % alignof(FeatureImage) != 0) {
    void* pad = nullptr;
    if (_FAR_mbCalloc(arena, &pad, alignof(FeatureImage) - 4) != FACE_OK) {
      _FAR_farError(FACE_ERR_FAILED, "FeatureImage_create", "Inner function failed.", kFile, __LINE__);
      return FACE_ERR_FAILED;
    }
  }
  void* block = nullptr;
  int rc = _FAR_mbCalloc(arena, &block, sizeof(FeatureImage));
  if (rc != FACE_OK) {
    _FAR_farError(rc, "FeatureImage_create", "Inner function failed.", kFile, __LINE__);
    return rc;
  }
  FeatureImage* f = static_cast<FeatureImage*>(block);
  f->planes[0] = const_cast<Image*>(crop);
  for (int k = 1; k < 6; ++k) {
    // The planes share the crop's size and step, so the scorer can use one row width for all six.
    rc = _FAR_Image_create(arena, &f->planes[k], crop->height, crop->width, crop->step);
    if (rc != FACE_OK) {
      _FAR_mbFree(arena, &block);
      _FAR_farError(rc, "FeatureImage_create", "Inner function failed.", kFile, __LINE__);
      return rc;
    }
  }
  // The order matters, since each pass reads the plane before it. The offsets add up: away from
  // the far edges, a pixel of plane 3 averages the 8 x 8 block that starts at it.
  _FAR_boxSmooth(f->planes[0], f->planes[1], 1);
  _FAR_boxSmooth(f->planes[1], f->planes[2], 2);
  _FAR_boxSmooth(f->planes[2], f->planes[3], 4);
  orientations(crop, f->planes[4], f->planes[5]);
  *out = f;
  return FACE_OK;
}

int _FAR_FeatureImage_release(Memblock* arena, FeatureImage** image) {
  void* block = *image;
  *image = nullptr;
  return _FAR_mbFree(arena, &block);
}

// Sharpness is the variance of a four-neighbour Laplacian sampled at every second pixel in both
// directions; a flat image gives 0.
int _FAR_clarityDetect(Memblock* arena, const Image* image, int* clarity) {
  const int w = image->width, h = image->height;
  // This matches the loops' sample count: width 128 gives 125 / 2 + 1 = 63, for x = 1, 3 .. 125.
  // The floor of 1 keeps the divisions below valid for images too small to sample.
  const int64_t n = std::max<int64_t>(int64_t{(w - 3) / 2 + 1} * ((h - 3) / 2 + 1), 1);
  void* block = nullptr;
  const int rc = n > INT32_MAX / 2 ? FACE_ERR_FAILED : _FAR_mbCalloc(arena, &block, static_cast<unsigned>(n * 2));
  if (rc != FACE_OK) {
    _FAR_farError(rc, "clarityDetect", "Inner function failed.", kFile, __LINE__);
    return rc;
  }
  int16_t* laplace = static_cast<int16_t*>(block);
  // Variance comes from the running sums as (s2 - s1 * s1 / n) / n: samples 4 and 8 give s1 = 12,
  // s2 = 80 and (80 - 72) / 2 = 4.
  int64_t s1 = 0, s2 = 0, count = 0;
  for (int y = 1; y < h - 1; y += 2) {
    const unsigned char* up = row(image, y - 1);
    const unsigned char* mid = row(image, y);
    const unsigned char* down = row(image, y + 1);
    for (int x = 1; x < w - 1; x += 2) {
      const int l = mid[x - 1] + mid[x + 1] + up[x] + down[x] - 4 * mid[x];
      // The value lies within -1020..1020, so int16_t holds it.
      laplace[count++] = static_cast<int16_t>(l);
      s1 += l;
      s2 += int64_t{l} * l;
    }
  }
  *clarity = static_cast<int>((s2 - s1 * s1 / n) / n);
  _FAR_mbFree(arena, &block);
  return FACE_OK;
}

}  // extern "C"
