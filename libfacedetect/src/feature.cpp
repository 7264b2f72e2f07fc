/*
 * Computes the feature planes of one image level: the padded grey image, three successive
 * smoothings of it, a smoothed gradient, and two planes of local binary pattern labels.
 * FeatureImage_create takes the memory from an arena, lays the level into a zero margin and runs
 * the filters in an order that reuses one plane as an intermediate. The filters read one plane and
 * write another, with a zero frame wherever a pixel lacks neighbours. FeatureImage_release gives
 * the memory back to the same arena.
 */
#include "libfacedetect/src/feature.h"

#include <array>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "libfacedetect/src/report.h"

namespace fd {
namespace {

constexpr const char* kModule = "libfacedetect/src/feature";

// Runs the label rule once for each of the 256 patterns, so that labelling a pixel costs a single
// look-up.
constexpr std::array<unsigned char, 256> buildLabels() {
  std::array<unsigned char, 256> t{};
  for (int v = 0; v < 256; ++v) t[v] = uniformLbpLabelOf(v);
  return t;
}

// The offset is computed in 64 bits, so that row times step cannot overflow an int on large
// planes.
unsigned char* row(const Image& im, int y) { return im.data + static_cast<int64_t>(y) * im.step; }

// A frame of r zero pixels around a plane. Byte stores for the sides: a
// library call per row of one or two bytes costs more than the plane's row.
void zeroFrame(Image& im, int r) {
  const int w = im.width;
  if (w <= 0) return;
  for (int y = 0; y < im.height; ++y) {
    unsigned char* p = row(im, y);
    // Top and bottom rows are cleared whole. A plane of at most 2 * r rows is therefore all zero,
    // and the filters' loops then have no inner row to visit.
    if (y < r || y >= im.height - r) {
      std::memset(p, 0, static_cast<size_t>(w));
      continue;
    }
    // The check against w keeps both stores inside the row when the plane is narrower than the
    // frame.
    for (int i = 0; i < r && i < w; ++i) p[i] = p[w - 1 - i] = 0;
  }
}

// The inner loops take 16 pixels at a time with SSE2 (always present on
// x86_64) and finish each row with the same scalar arithmetic; both give the
// same bytes.

// Each inner pixel: the sum of its eight neighbours plus 4, shifted right by 3.
void smooth(const Image& src, Image& dst) {
  zeroFrame(dst, 1);
  [[maybe_unused]] const bool vec = vectorRows();
  for (int y = 1; y < src.height - 1; ++y) {
    const unsigned char* a = row(src, y - 1);
    const unsigned char* b = row(src, y);
    const unsigned char* c = row(src, y + 1);
    unsigned char* d = row(dst, y);
    int x = 1;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i four = _mm_set1_epi16(4);
    // Widens 16 bytes to two halves of 16-bit lanes. Eight neighbours plus the rounding term reach
    // at most 8 * 255 + 4 = 2044, so the lanes cannot overflow, and after the shift the values fit
    // a byte again.
    auto widen = [&zero](const unsigned char* p, __m128i* lo, __m128i* hi) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      *lo = _mm_unpacklo_epi8(v, zero);
      *hi = _mm_unpackhi_epi8(v, zero);
    };
    // The right-hand neighbours reach up to x + 16, which this bound keeps inside the row. At
    // width 40 the blocks start at 1 and 17, and the scalar loop does 33 to 38.
    for (; vec && x + 16 <= src.width - 1; x += 16) {
      __m128i sumLo = four, sumHi = four, lo, hi;
      const unsigned char* taps[8] = {a + x - 1, a + x, a + x + 1, b + x - 1, b + x + 1, c + x - 1, c + x, c + x + 1};
      for (const unsigned char* t : taps) {
        widen(t, &lo, &hi);
        sumLo = _mm_add_epi16(sumLo, lo);
        sumHi = _mm_add_epi16(sumHi, hi);
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x),
                       _mm_packus_epi16(_mm_srli_epi16(sumLo, 3), _mm_srli_epi16(sumHi, 3)));
    }
#endif
    for (; x < src.width - 1; ++x) {
      const int sum = a[x - 1] + a[x] + a[x + 1] + b[x - 1] + b[x + 1] + c[x - 1] + c[x] + c[x + 1];
      d[x] = static_cast<unsigned char>((sum + 4) >> 3);
    }
  }
}

// Each inner pixel becomes the rounded average of its horizontal and vertical absolute
// differences: 3 and 4 give (3 + 4 + 1) >> 1 = 4. The source must stay unchanged while this runs,
// so dst has to be another plane.
void gradient(const Image& g, Image& dst) {
  zeroFrame(dst, 1);
  [[maybe_unused]] const bool vec = vectorRows();
  for (int y = 1; y < g.height - 1; ++y) {
    const unsigned char* a = row(g, y - 1);
    const unsigned char* b = row(g, y);
    const unsigned char* c = row(g, y + 1);
    unsigned char* d = row(dst, y);
    int x = 1;
#if defined(__SSE2__)
    auto load = [](const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    // Unsigned subtraction that stops at 0 leaves the difference in one direction and 0 in the
    // other, so the OR of both is the absolute difference.
    auto absDiff = [](__m128i u, __m128i v) { return _mm_or_si128(_mm_subs_epu8(u, v), _mm_subs_epu8(v, u)); };
    for (; vec && x + 16 <= g.width - 1; x += 16) {
      // (dx + dy + 1) >> 1 is the rounding average of the two differences.
      const __m128i dx = absDiff(load(b + x + 1), load(b + x - 1));
      const __m128i dy = absDiff(load(c + x), load(a + x));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), _mm_avg_epu8(dx, dy));
    }
#endif
    for (; x < g.width - 1; ++x) {
      d[x] = static_cast<unsigned char>((std::abs(b[x + 1] - b[x - 1]) + std::abs(c[x] - a[x]) + 1) >> 1);
    }
  }
}

}  // namespace

const std::array<unsigned char, 256> kUniformLbpLabel = buildLabels();

// Compares each pixel with eight neighbours at distance i_radius and sets a bit for each that is
// strictly brighter. Equal neighbours set none, so a flat area gives pattern 0. The pattern is
// then replaced by its label. A size mismatch or another radius returns an error before anything
// is written.
int calcUniformLbpImage(const Image* i_srcImg, Image* o_dstImg, int i_radius) {
  if (!(i_srcImg->height == o_dstImg->height && i_srcImg->width == o_dstImg->width)) {
    return report(FACE_ERR_FAILED, "calcUniformLbpImage",
                  "Assertion: i_srcImg->height == o_dstImg->height && i_srcImg->width == o_dstImg->width failed",
                  kModule, 257);
  }
  if (!(i_radius > 0 && i_radius <= 2)) {
    return report(FACE_ERR_FAILED, "calcUniformLbpImage", "Assertion: i_radius > 0 && i_radius <= 2 failed",
                  kModule, 258);
  }
  const int r = i_radius;
  // The frame is as wide as the radius, since those pixels have no full set of neighbours; it
  // holds the value 0 and not a computed label.
  zeroFrame(*o_dstImg, r);
  [[maybe_unused]] const bool vec = vectorRows();
  for (int y = r; y < i_srcImg->height - r; ++y) {
    const unsigned char* up = row(*i_srcImg, y - r);
    const unsigned char* mid = row(*i_srcImg, y);
    const unsigned char* down = row(*i_srcImg, y + r);
    unsigned char* d = row(*o_dstImg, y);
    int x = r;
#if defined(__SSE2__)
    // The patterns 16 at a time (unsigned "greater" as signed after
    // flipping the top bit), then the table look-up per pixel.
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    auto load = [&flip](const unsigned char* p) {
      return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), flip);
    };
    alignas(16) unsigned char pattern[16];
    // The neighbours on the right reach x + 15 + r, the last pixel of the row at most.
    for (; vec && x + 16 <= i_srcImg->width - r; x += 16) {
      const __m128i c = load(mid + x);
      // The order of the neighbours fixes the bits: clockwise from the top left, bit 0 to bit 7.
      // The scalar expression below uses the same order and must change together with this one, or
      // the labels would depend on a pixel's column.
      const unsigned char* taps[8] = {up + x - r, up + x, up + x + r, mid + x + r,
                                      down + x + r, down + x, down + x - r, mid + x - r};
      __m128i bits = _mm_setzero_si128();
      for (int bit = 0; bit < 8; ++bit) {
        const __m128i greater = _mm_cmpgt_epi8(load(taps[bit]), c);
        // The comparison yields all ones or all zeros per byte, so the mask leaves just this
        // neighbour's bit.
        bits = _mm_or_si128(bits, _mm_and_si128(greater, _mm_set1_epi8(static_cast<char>(1 << bit))));
      }
      _mm_store_si128(reinterpret_cast<__m128i*>(pattern), bits);
      for (int i = 0; i < 16; ++i) d[x + i] = kUniformLbpLabel[pattern[i]];
    }
#endif
    for (; x < i_srcImg->width - r; ++x) {
      const int c = mid[x];
      const int pattern = (up[x - r] > c ? 1 : 0) | (up[x] > c ? 2 : 0) | (up[x + r] > c ? 4 : 0) |
                          (mid[x + r] > c ? 8 : 0) | (down[x + r] > c ? 16 : 0) | (down[x] > c ? 32 : 0) |
                          (down[x - r] > c ? 64 : 0) | (mid[x - r] > c ? 128 : 0);
      d[x] = kUniformLbpLabel[pattern];
    }
  }
  return FACE_OK;
}

int FeatureImage_create(Memblock* mb, FeatureImage** out, const Image* level, int left, int top, int right,
                        int bottom) {
  *out = nullptr;
  const int W = level->width + left + right;
  const int H = level->height + top + bottom;
  // Rows are padded to a multiple of 16 bytes: a level of width 100 with margins of 4 on both
  // sides gives W = 108 and step = 112.
  const int step = (W + 15) & ~15;
  const int64_t plane = static_cast<int64_t>(H) * step;
  void* record = nullptr;
  // The record is the first of three blocks and the only one handed to mbFree, both on the failure
  // paths here and in FeatureImage_release, so it has to stay first.
  int rc = mbMalloc(mb, &record, static_cast<int>(sizeof(FeatureImage)), 0);
  if (rc != FACE_OK) return report(rc, "FeatureImage_create", kInnerFailed, kModule, 417);
  void* labels = nullptr;
  // The size is checked in 64 bits before the cast, so a plane too large for an int fails here and
  // never asks for a wrapped size.
  rc = 2 * plane > INT32_MAX ? FACE_ERR_FAILED : mbMalloc(mb, &labels, static_cast<int>(2 * plane), 0);
  if (rc != FACE_OK) {
    mbFree(mb, &record);
    return report(rc, "FeatureImage_create", kInnerFailed, kModule, 423);
  }
  void* grey = nullptr;
  rc = 5 * plane > INT32_MAX ? FACE_ERR_FAILED : mbMalloc(mb, &grey, static_cast<int>(5 * plane), 0);
  if (rc != FACE_OK) {
    mbFree(mb, &record);
    return report(rc, "FeatureImage_create", kInnerFailed, kModule, 428);
  }
  auto* f = static_cast<FeatureImage*>(record);
  for (int k = 0; k < 7; ++k) {
    // Planes 0 and 1, the labels, lie in the first block; planes 2 to 6 lie in the second, so
    // plane 4 starts at grey + 2 * plane.
    unsigned char* base = k < 2 ? static_cast<unsigned char*>(labels) + k * plane
                                : static_cast<unsigned char*>(grey) + (k - 2) * plane;
    Image_assign(&f->images[k], base, H, W, step);
  }
  f->padding[0] = left;
  f->padding[1] = top;
  f->padding[2] = right;
  f->padding[3] = bottom;

  Image* im = f->images;
  Image_fillMargin(&im[2], left, top, right, bottom, 0);
  Image inner;
  // inner is a view into plane 2 past the margins, with the padded plane's step, so the copy puts
  // the level straight into its place.
  Image_assign(&inner, row(im[2], top) + left, level->height, level->width, step);
  Image_copy(level, &inner);
  // Plane 3 is used twice. It first holds the raw gradient, which is smoothed into plane 6, and
  // only then takes the smoothed grey image that planes 4 and 5 continue from. Swapping these
  // calls would feed the wrong picture into plane 6.
  gradient(im[2], im[3]);
  smooth(im[3], im[6]);
  smooth(im[2], im[3]);
  smooth(im[3], im[4]);
  smooth(im[4], im[5]);
  // Both label planes come from the unsmoothed grey plane, at radius 1 and 2, so they do not
  // depend on the smoothing above.
  rc = calcUniformLbpImage(&im[2], &im[0], 1);
  if (rc != FACE_OK) {
    mbFree(mb, &record);
    return report(rc, "FeatureImage_create", kInnerFailed, kModule, 464);
  }
  rc = calcUniformLbpImage(&im[2], &im[1], 2);
  if (rc != FACE_OK) {
    mbFree(mb, &record);
    return report(rc, "FeatureImage_create", kInnerFailed, kModule, 465);
  }
  *out = f;
  return FACE_OK;
}

int FeatureImage_release(Memblock* mb, FeatureImage** feature) {
  void* p = *feature;
  int rc = mbFree(mb, &p);
  // The caller's pointer is cleared only when the arena accepted the release; on an error it stays
  // as it was.
  if (rc == FACE_OK) *feature = nullptr;
  return rc;
}

}  // namespace fd
