// The detector's images: an arena-made or wrapped 8-bit plane, and the row
// operations that the pyramid, the feature planes and the scan use.
#pragma once

#include <cstdint>

#include "libfacedetect/src/memblock.h"

namespace fd {

struct Image {
  unsigned char* data;
  int32_t width;
  int32_t height;
  int32_t step;
};

// Two arena blocks: the record, then height x step pixels (not cleared).
int Image_create(Memblock* mb, Image** out, int i_height, int i_width, int i_step);
void Image_assign(Image* image, unsigned char* data, int height, int width, int step);
int Image_release(Memblock* mb, Image** image);
int Image_getSubRect(const Image* i_srcImg, Image* o_subImg, int x, int y, int width, int height);
int Image_copy(const Image* i_srcImg, Image* o_dstImg);
int Image_halfSize(const Image* i_srcImg, Image* o_dstImg);
void Image_fillMargin(Image* image, int left, int top, int right, int bottom, unsigned char value);

// Whether the pixel loops (halving, resize, feature planes) take their SSE2
// paths; on unless a test or the benchmark turns them off to compare them
// with the scalar rows.
bool vectorRows();

}  // namespace fd
