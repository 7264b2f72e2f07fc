// Brine chip library: texture check, orientation coherence, equalisation and
// image difference of the 64 x 64 processed image.
#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/chip/texture_check.h"

namespace {
constexpr fpchip::ImageGeometry kImage{64, 64};
}

int fpbrine_texture_check(const uint8_t* image, uint8_t* work) { return fpchip::texture_check(kImage, image, work); }

double fpbrine_orientation_coherence(const uint8_t* smoothed, const uint8_t* mask) {
  return fpchip::orientation_coherence(kImage, smoothed, mask);
}

void fpbrine_equalize(const uint8_t* image, const uint8_t* mask, uint8_t* out) {
  fpchip::texture_equalize(kImage, image, mask, out);
}

int fpbrine_image_difference(const uint8_t* previous, const uint8_t* current) {
  return fpchip::image_difference(kImage, previous, current);
}
