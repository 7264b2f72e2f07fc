// Fixed-point bilinear reduction of an image by a Q10 scale of at least 1.
#pragma once

#include "libfacedetect/src/imfunc.h"

namespace fd {

// The reduced image is made in the arena (record, then pixels with the
// width rounded up to 16 as step); the line buffer is given back before
// returning.
int Image_resize(Memblock* mb, const Image* i_srcImg, Image** o_dstImg, int i_scaleFactor);

}  // namespace fd
