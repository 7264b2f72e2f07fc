// Images in the arena: one block holding the record and then its pixels.
// The arena rounds blocks to 4 bytes, so the record may start 4 bytes past
// a pointer boundary; those bytes are skipped (and come back with the next
// release of an earlier block or the arena's clear).
#include <cstddef>
#include <cstdint>

#include "face_common/face_kit.h"

namespace {

const char kFile[] = "face_common/image.cpp";

int64_t skip_for(const Memblock* mb) {
  // The remainder doubles as the padding: from 4 past an 8-byte boundary, 4 more bytes reach the
  // next one. This relies on top staying a multiple of 4.
  return static_cast<int64_t>(reinterpret_cast<uintptr_t>(mb->top) % alignof(Image));
}

// The record's block with `pixels` bytes behind it; the arena's code.
int take_image(Memblock* mb, Image** out, int64_t pixels) {
  // Must be computed before the arena call, which moves top.
  const int64_t skip = skip_for(mb);
  const int64_t total = skip + static_cast<int64_t>(sizeof(Image)) + pixels;
  void* block = nullptr;
#if defined(FACE_KIT_ATTR)
  const int code = _FAR_mbCalloc(mb, &block, total > INT32_MAX ? UINT32_MAX : static_cast<unsigned>(total));
#else
  // A total beyond int is passed as −1, which the arena refuses; a plain cast could wrap to a
  // small size that fits.
  const int code = mbCalloc(mb, &block, total > INT32_MAX ? -1 : static_cast<int>(total));
#endif
  if (code != FACE_OK) return code;
  *out = reinterpret_cast<Image*>(static_cast<unsigned char*>(block) + skip);
  return FACE_OK;
}

int check_failed(const char* message, int line) {
  FACE_KIT_REPORT(FACE_ERR_FAILED, "Image_create", message, kFile, line);
  return FACE_ERR_FAILED;
}

}  // namespace

#if defined(FACE_KIT_ATTR)

int _FAR_Image_create(Memblock* mb, Image** out, int i_height, int i_width, int i_step) {
  if (!(i_width > 0 && i_height > 0)) return check_failed("Assertion: i_width > 0 && i_height > 0 failed", __LINE__);
  if (!(i_step >= i_width)) return check_failed("Assertion: i_step >= i_width failed", __LINE__);
  Image* image = nullptr;
  // Widening before the multiplication keeps the product exact, so take_image can see that it is
  // too large.
  const int code = take_image(mb, &image, int64_t{i_height} * i_step);
  if (code != FACE_OK) {
    // The arena is silent in this copy, so this is the only report of a full arena.
    _FAR_farError(code, "Image_create", "Inner function failed.", kFile, __LINE__);
    return code;
  }
  _FAR_Image_assign(image, image + 1, i_height, i_width, i_step);
  *out = image;
  return FACE_OK;
}

// Height comes before width here, unlike in Image_assign; both are int, so a swap would compile
// unnoticed.
void _FAR_Image_assign(Image* image, void* data, int height, int width, int step) {
  image->data = static_cast<unsigned char*>(data);
  image->width = width;
  image->height = height;
  image->step = step;
}

int _FAR_Image_release(Memblock* mb, Image** image) {
  return _FAR_mbFree(mb, reinterpret_cast<void**>(image));
}

#else

// The checks run before the arena is touched, and *out is written only on success, so a failed
// call leaves the caller's pointer as it was.
int Image_create(Memblock* mb, Image** out, int i_planes, int i_width, int i_height, int i_step) {
  if (!(i_planes > 0)) return check_failed("Assertion: i_planes > 0 failed", __LINE__);
  if (!(i_width > 0 && i_height > 0)) return check_failed("Assertion: i_width > 0 && i_height > 0 failed", __LINE__);
  if (!(i_step >= i_width)) return check_failed("Assertion: i_step >= i_width failed", __LINE__);
  Image* image = nullptr;
  const int code = take_image(mb, &image, int64_t{i_planes} * i_height * i_step);
  if (code != FACE_OK) {
    fdError(code, "Image_create", "Inner function failed.", kFile, __LINE__);
    return code;
  }
  // The pixels start right behind the record, so one release gives back both.
  Image_assign(image, image + 1, i_planes, i_width, i_height, i_step);
  *out = image;
  return FACE_OK;
}

// Only points the record at data without copying, so the pixels must outlive the record's use.
void Image_assign(Image* image, void* data, int planes, int width, int height, int step) {
  image->data = static_cast<unsigned char*>(data);
  image->width = width;
  image->height = height;
  image->step = step;
  image->planes = planes;
}

// Blocks taken after this image go with it, so release images in reverse order of creation.
int Image_release(Memblock* mb, Image** image) { return mbFree(mb, reinterpret_cast<void**>(image)); }

#endif
