/*
 * Makes, wraps and works on 8-bit planes whose rows lie step bytes apart. Pixels come either from
 * the arena through Image_create or from existing memory through Image_assign, which
 * Image_getSubRect also uses to view part of an image without copying. Copying and halving write
 * into images the caller has already sized, and report a mismatch instead of adapting.
 */
#include "libfacedetect/src/imfunc.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "libfacedetect/src/report.h"

namespace fd {
namespace {

constexpr const char* kModule = "libfacedetect/src/imfunc";

// Shared by the whole process. Image_halfSize and Image_resize read it once per call, so a change
// applies from the next call on.
bool g_vectorRows = true;

}  // namespace

bool vectorRows() { return g_vectorRows; }

// The tests' seam, declared for them in test_seams.h; they reach it through
// the link.
namespace seam {
void setVectorRows(bool on) { g_vectorRows = on; }
}  // namespace seam

int Image_create(Memblock* mb, Image** out, int i_height, int i_width, int i_step) {
  *out = nullptr;
  if (!(i_width > 0 && i_height > 0)) {
    return report(FACE_ERR_FAILED, "Image_create", "Assertion: i_width > 0 && i_height > 0 failed", kModule, 40);
  }
  if (!(i_step >= i_width)) {
    return report(FACE_ERR_FAILED, "Image_create", "Assertion: i_step >= i_width failed", kModule, 41);
  }
  void* record = nullptr;
  int rc = mbMalloc(mb, &record, static_cast<int>(sizeof(Image)), 0);
  if (rc != FACE_OK) return report(rc, "Image_create", kInnerFailed, kModule, 43);
  int64_t bytes = static_cast<int64_t>(i_height) * i_step;
  void* pixels = nullptr;
  // mbMalloc takes an int, so a product such as 50000 x 50000 has to be refused before the cast.
  rc = bytes > INT32_MAX ? FACE_ERR_FAILED : mbMalloc(mb, &pixels, static_cast<int>(bytes), 0);
  if (rc != FACE_OK) {
    // The record is the newest block here, so this puts the arena back where it stood before the
    // call.
    mbFree(mb, &record);
    return report(rc, "Image_create", kInnerFailed, kModule, 44);
  }
  Image* image = static_cast<Image*>(record);
  Image_assign(image, static_cast<unsigned char*>(pixels), i_height, i_width, i_step);
  *out = image;
  return FACE_OK;
}

void Image_assign(Image* image, unsigned char* data, int height, int width, int step) {
  image->data = data;
  image->width = width;
  image->height = height;
  image->step = step;
}

// The pixels of a created image lie above its record in the arena, so moving the top back to the
// record gives back both, along with any block made later. On failure the caller's pointer is
// kept.
int Image_release(Memblock* mb, Image** image) {
  void* p = *image;
  int rc = mbFree(mb, &p);
  if (rc == FACE_OK) *image = nullptr;
  return rc;
}

// The view shares the source's pixels and step, so writes through it reach the source. In a source
// 8 wide, x 4 with width 4 passes as 4 + 4 - 1 = 7, while x 5 gives 8 and is refused.
int Image_getSubRect(const Image* i_srcImg, Image* o_subImg, int x, int y, int width, int height) {
  if (!(x >= 0 && static_cast<int64_t>(x) + width - 1 < i_srcImg->width)) {
    return report(FACE_ERR_FAILED, "Image_getSubRect",
                  "Assertion: i_subRect.x >= 0 && i_subRect.x + i_subRect.width - 1 < i_srcImg->width failed",
                  kModule, 106);
  }
  if (!(y >= 0 && static_cast<int64_t>(y) + height - 1 < i_srcImg->height)) {
    return report(FACE_ERR_FAILED, "Image_getSubRect",
                  "Assertion: i_subRect.y >= 0 && i_subRect.y + i_subRect.height - 1 < i_srcImg->height failed",
                  kModule, 107);
  }
  Image_assign(o_subImg, i_srcImg->data + static_cast<int64_t>(y) * i_srcImg->step + x, height, width,
               i_srcImg->step);
  return FACE_OK;
}

int Image_copy(const Image* i_srcImg, Image* o_dstImg) {
  if (!((i_srcImg->width == o_dstImg->width) && (i_srcImg->height == o_dstImg->height))) {
    return report(FACE_ERR_FAILED, "Image_copy",
                  "Assertion: (i_srcImg->width == o_dstImg->width) && (i_srcImg->height == o_dstImg->height) "
                  "failed",
                  kModule, 134);
  }
  // Row by row because the two steps may differ; bytes between width and step stay as they were.
  for (int y = 0; y < i_srcImg->height; ++y) {
    std::memcpy(o_dstImg->data + static_cast<int64_t>(y) * o_dstImg->step,
                i_srcImg->data + static_cast<int64_t>(y) * i_srcImg->step, static_cast<size_t>(i_srcImg->width));
  }
  return FACE_OK;
}

// Each output pixel is the rounded mean of a 2 x 2 square: 1, 2, 3 and 4 give (10 + 2) >> 2 = 3.
// An odd last column or row of the source is left out.
int Image_halfSize(const Image* i_srcImg, Image* o_dstImg) {
  int dstW = i_srcImg->width / 2;
  int dstH = i_srcImg->height / 2;
  if (!(o_dstImg->width == dstW && o_dstImg->height == dstH)) {
    return report(FACE_ERR_FAILED, "Image_halfSize",
                  "Assertion: o_dstImg->width == dstW && o_dstImg->height == dstH failed", kModule, 229);
  }
  [[maybe_unused]] const bool vec = vectorRows();
  for (int y = 0; y < dstH; ++y) {
    const unsigned char* r0 = i_srcImg->data + static_cast<int64_t>(2 * y) * i_srcImg->step;
    const unsigned char* r1 = r0 + i_srcImg->step;
    unsigned char* d = o_dstImg->data + static_cast<int64_t>(y) * o_dstImg->step;
    int x = 0;
#if defined(__SSE2__)
    // 16 destination pixels from 32 source pixels of each row: the even and
    // odd bytes summed in 16-bit lanes.
    const __m128i low = _mm_set1_epi16(0x00FF);
    const __m128i two = _mm_set1_epi16(2);
    auto pairs = [&low](const unsigned char* p) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      return _mm_add_epi16(_mm_and_si128(v, low), _mm_srli_epi16(v, 8));
    };
    // The loads end at source byte 2x + 31, which x + 16 <= dstW keeps inside the row; the scalar
    // loop finishes the remaining columns.
    for (; vec && x + 16 <= dstW; x += 16) {
      // A lane holds at most 4 x 255 + 2 = 1022, so 16 bits are enough.
      const __m128i a = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(pairs(r0 + 2 * x), pairs(r1 + 2 * x)), two), 2);
      const __m128i b =
          _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(pairs(r0 + 2 * x + 16), pairs(r1 + 2 * x + 16)), two), 2);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), _mm_packus_epi16(a, b));
    }
#endif
    for (; x < dstW; ++x) {
      d[x] = static_cast<unsigned char>((r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1] + 2) >> 2);
    }
  }
  return FACE_OK;
}

void Image_fillMargin(Image* image, int left, int top, int right, int bottom, unsigned char value) {
  const int w = image->width;
  const int h = image->height;
  for (int y = 0; y < h; ++y) {
    unsigned char* row = image->data + static_cast<int64_t>(y) * image->step;
    // With h 10, top 2 and bottom 3, rows 0, 1 and 7 to 9 are filled whole.
    if (y < top || y >= h - bottom) {
      std::memset(row, value, static_cast<size_t>(w));
      continue;
    }
    // Clamped so that a margin wider than the image stays inside its row.
    if (left > 0) std::memset(row, value, static_cast<size_t>(left < w ? left : w));
    if (right > 0) {
      int r = right < w ? right : w;
      std::memset(row + w - r, value, static_cast<size_t>(r));
    }
  }
}

}  // namespace fd
