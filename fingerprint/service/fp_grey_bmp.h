// The header that turns an 8-bit grey image into a bitmap file: file header,
// information header and a grey palette, 1078 bytes. The drivers put the
// pixels right behind it, top sensor row first; the positive height makes a
// standard viewer show that row at the bottom.
#pragma once

#include <stdint.h>

constexpr int GREY_BMP_HEADER_SIZE = 1078;

// Writes the header for a width x height image to out and returns 1078; a
// header_size other than 1078 returns -1 and writes nothing.
int grey_bmp_header(uint8_t* out, int header_size, int width, int height);
