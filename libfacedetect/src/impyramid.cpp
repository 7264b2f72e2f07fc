/*
 * Builds a chain of ever smaller images in one arena, each level halved from the one before. The
 * level count is settled first, so that the header and level table can be allocated as one block
 * below all the pixels. That order lets a single mbFree of the block undo a half-built pyramid or
 * release a finished one.
 */
#include "libfacedetect/src/impyramid.h"

#include <cstdint>

#include "libfacedetect/src/imresize.h"
#include "libfacedetect/src/report.h"

namespace fd {
namespace {

constexpr const char* kModule = "libfacedetect/src/impyramid";
constexpr const char* kName = "ImagePyramid_create";

}  // namespace

// When no level fits, the result is FACE_OK with a null pyramid, so callers have to test the
// pointer as well as the code.
int ImagePyramid_create(Memblock* mb, ImagePyramid** out, const Image* src, int startScale, int largestScale,
                        int smallestSide) {
  *out = nullptr;
  const int d = startScale > 1024 ? startScale : 1024;
  int64_t w = (static_cast<int64_t>(src->width) << 10) / d;
  int64_t h = (static_cast<int64_t>(src->height) << 10) / d;
  if (d > largestScale || w < smallestSide || h < smallestSide) return FACE_OK;
  int count = 1;
  // With d 1024 and largestScale 4096, s passes at 1024 and 2048 and stops at 4096, giving three
  // levels if the sides stay large enough.
  for (int64_t s = d; 2 * s <= largestScale && h / 2 >= smallestSide && w / 2 >= smallestSide; s *= 2) {
    h /= 2;
    w /= 2;
    ++count;
  }
  void* block = nullptr;
  int rc = mbMalloc(mb, &block, static_cast<int>(sizeof(ImagePyramid) + count * sizeof(PyramidLevel)), 0);
  if (rc != FACE_OK) return report(rc, kName, kInnerFailed, kModule, 88);
  auto* pyr = static_cast<ImagePyramid*>(block);
  pyr->count = count;
  pyr->levels = reinterpret_cast<PyramidLevel*>(pyr + 1);

  PyramidLevel& first = pyr->levels[0];
  if (startScale > 1024) {
    Image* level = nullptr;
    rc = Image_resize(mb, src, &level, d);
    if (rc != FACE_OK) {
      mbFree(mb, &block);
      return report(rc, kName, kInnerFailed, kModule, 105);
    }
    // Only the Image fields are copied; the pixels stay in the arena above the pyramid block.
    first.image = *level;
    first.scale = d;
    first.owned = 1;
  } else {
    // Level 0 borrows the source pixels, so they must outlive the pyramid.
    Image_assign(&first.image, src->data, src->height, src->width, src->step);
    first.scale = 1024;
    first.owned = 0;
  }
  for (int i = 1; i < count; ++i) {
    const Image& prev = pyr->levels[i - 1].image;
    const int lw = prev.width / 2;
    const int lh = prev.height / 2;
    Image* level = nullptr;
    // The step is the width rounded up to 16, so 50 becomes 64.
    rc = Image_create(mb, &level, lh, lw, (lw + 15) & ~15);
    if (rc != FACE_OK) {
      mbFree(mb, &block);
      return report(rc, kName, kInnerFailed, kModule, 122);
    }
    rc = Image_halfSize(&prev, level);
    if (rc != FACE_OK) {
      mbFree(mb, &block);
      return report(rc, kName, kInnerFailed, kModule, 123);
    }
    pyr->levels[i].image = *level;
    pyr->levels[i].scale = 2 * pyr->levels[i - 1].scale;
    pyr->levels[i].owned = 1;
  }
  *out = pyr;
  return FACE_OK;
}

// Also gives back everything allocated in the arena after the pyramid, not just its levels.
int ImagePyramid_release(Memblock* mb, ImagePyramid** pyramid) {
  void* p = *pyramid;
  int rc = mbFree(mb, &p);
  if (rc == FACE_OK) *pyramid = nullptr;
  return rc;
}

}  // namespace fd
