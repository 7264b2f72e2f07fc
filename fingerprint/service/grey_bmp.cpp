#include "fingerprint/service/fp_grey_bmp.h"

#include <string.h>

namespace {

// File header and information header; file size, width, height and image
// size are filled in per image.
const uint8_t kTemplate[54] = {
    'B', 'M', 0, 0, 0, 0,       // signature, file size
    0, 0, 0, 0,                 // reserved
    0x36, 0x04, 0, 0,           // pixel data at 1078
    40, 0, 0, 0,                // information header size
    0, 0, 0, 0, 0, 0, 0, 0,     // width, height
    1, 0, 8, 0,                 // planes, bits per pixel
    0, 0, 0, 0,                 // no compression
    0, 0, 0, 0,                 // image size
    12, 0, 0, 0, 12, 0, 0, 0,   // pixels per metre
    0, 1, 0, 0,                 // colours used: 256
    0, 0, 0, 0,                 // important colours
};

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

int grey_bmp_header(uint8_t* out, int header_size, int width, int height) {
  if (header_size != GREY_BMP_HEADER_SIZE || !out) return -1;
  memcpy(out, kTemplate, sizeof(kTemplate));
  uint32_t pixels = static_cast<uint32_t>(width) * static_cast<uint32_t>(height);
  put_u32(out + 2, pixels + GREY_BMP_HEADER_SIZE);
  put_u32(out + 18, static_cast<uint32_t>(width));
  put_u32(out + 22, static_cast<uint32_t>(height));
  put_u32(out + 34, pixels);
  uint8_t* palette = out + sizeof(kTemplate);
  for (int i = 0; i < 256; ++i) {
    palette[4 * i] = palette[4 * i + 1] = palette[4 * i + 2] = static_cast<uint8_t>(i);
    palette[4 * i + 3] = 0;
  }
  return GREY_BMP_HEADER_SIZE;
}
