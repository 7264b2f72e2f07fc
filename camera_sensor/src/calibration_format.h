// The calibration file's 32-byte little-endian header and its checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace calibration {

constexpr size_t kHeaderSize = 32;
constexpr uint32_t kMagic = 0x00004E56;

// Where each kind's block is kept (kind 1 first), as phone paths: a working
// copy and a backup.
constexpr const char* kWorkingFolder = "/data/vendor/local/otpdata";
constexpr const char* kBackupFolder = "/mnt/vendor/productinfo/otpdata";
constexpr const char* kNames[] = {"cali_bokeh", "cali_t_w", "cali_spw", "cali_3d_stl", "cali_oz1", "cali_oz2"};

inline std::string working_path(uint32_t kind) {
  return std::string(kWorkingFolder) + "/otp_" + kNames[kind - 1] + ".bin";
}
inline std::string backup_path(uint32_t kind) {
  return std::string(kBackupFolder) + "/otpbk_" + kNames[kind - 1] + ".bin";
}

struct Header {
  uint32_t magic = 0;
  uint16_t length = 0;
  uint16_t checksum = 0;  // low half of the word at 8
  uint32_t version = 0;   // the word at 12, 1
  uint8_t flag = 0;       // byte 17; a copy with 0 holds no usable data
};

// The Internet checksum (RFC 1071) with the first byte of each pair as the low half.
uint16_t calc_checksum(const uint8_t* data, size_t length);
bool check_checksum(const uint8_t* data, size_t length, uint16_t expected);

Header make_header(const uint8_t* data, uint16_t length);
void encode_header(const Header& header, uint8_t out[kHeaderSize]);
// False when the length is 0 or does not fit the 228-byte read buffer. The
// magic is not checked: the checksum decides.
bool decode_header(const uint8_t in[kHeaderSize], Header* header);

}  // namespace calibration
