// Small helpers shared by the daemon's units.
#pragma once

#include <stdint.h>

// Adds O_NONBLOCK to a descriptor: 0, or -1.
int set_nonblock(int fd);

// Two upper-case hexadecimal digits per byte into out (2 * len characters,
// no terminator).
void data2HexString(uint8_t* out, const uint8_t* data, unsigned len);

// The little-endian 32-bit number at p.
inline uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
