// Words queued for the TEE's random source, as the service draws them: four
// bytes each, low byte first.
#pragma once

#include <stdint.h>

#include <tee/random.h>

inline void queue_word(uint32_t r) {
  const uint8_t b[4] = {uint8_t(r), uint8_t(r >> 8), uint8_t(r >> 16), uint8_t(r >> 24)};
  teeos::queue_random(b, sizeof(b));
}
