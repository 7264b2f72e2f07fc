// The calibration file's header and checksum.
#include "camera_sensor/src/calibration_format.h"

#include <cstring>

#include "camera_sensor/include/camera_sensor/sensor_hal.h"
#include "camera_sensor/src/sensor_log.h"

#define SENSOR_LOG_TAG nullptr
#define SENSOR_LOG_LEVEL g_sensor_log_level

namespace calibration {

namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v));
  put16(p + 2, static_cast<uint16_t>(v >> 16));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return get16(p) | static_cast<uint32_t>(get16(p + 2)) << 16; }

}  // namespace

// Adds the bytes as little-endian 16-bit words, folds the carries back into the low half and
// inverts. An odd last byte counts as a low half: 01 02 03 gives 0x0201 + 0x0003 = 0x0204, so the
// result is 0xfdfb. Empty input gives 0xffff.
uint16_t calc_checksum(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < length; i += 2) sum += get16(data + i);
  if (i < length) sum += data[i];
  sum = (sum & 0xffff) + (sum >> 16);
  // The first fold can carry again: 0x1ffff becomes 0x10000, and only this second fold brings it
  // to 1.
  sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

bool check_checksum(const uint8_t* data, size_t length, uint16_t expected) {
  uint16_t crc = calc_checksum(data, length);
  SENSOR_LOGD("crc = 0x%x, checksum=0x%x", crc, expected);
  return crc == expected;
}

Header make_header(const uint8_t* data, uint16_t length) {
  Header h;
  h.magic = kMagic;
  h.length = length;
  h.checksum = calc_checksum(data, length);
  h.version = 1;
  h.flag = 1;
  return h;
}

// The checksum goes out as a 32-bit word, so bytes 10 and 11 are zero; decode_header reads just
// the low half back. Bytes that no field covers stay zero from the memset.
void encode_header(const Header& header, uint8_t out[kHeaderSize]) {
  std::memset(out, 0, kHeaderSize);
  put32(out, header.magic);
  put16(out + 4, header.length);
  put32(out + 8, header.checksum);
  put32(out + 12, header.version);
  out[16] = 1;
  out[17] = header.flag;
}

// Fills every field of `header` before judging the length, so the caller's struct is overwritten
// even when the result is false.
bool decode_header(const uint8_t in[kHeaderSize], Header* header) {
  header->magic = get32(in);
  header->length = get16(in + 4);
  header->checksum = get16(in + 8);
  header->version = get32(in + 12);
  header->flag = in[17];
  return header->length != 0 && header->length <= SENSOR_CALIBRATION_MAX_SIZE;
}

}  // namespace calibration
