/*
 * Switches a descriptor to non-blocking mode while keeping its other status flags, and writes
 * bytes as hexadecimal text, high nibble first: 0x3F becomes "3F".
 */
#include "modem_log/src/runtime/utils.h"

#include <fcntl.h>

int set_nonblock(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1) return -1;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1 ? -1 : 0;
}

void data2HexString(uint8_t* out, const uint8_t* data, unsigned len) {
  static const char digits[] = "0123456789ABCDEF";
  for (unsigned i = 0; i < len; ++i) {
    *out++ = static_cast<uint8_t>(digits[data[i] >> 4]);
    *out++ = static_cast<uint8_t>(digits[data[i] & 0x0F]);
  }
}
