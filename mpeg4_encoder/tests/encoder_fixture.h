// An encoder instance set up through the public calls over buffers the test
// owns, and a bit-string view of a writer's output.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "mpeg4_encoder/include/mp4enc_api.h"
#include "mpeg4_encoder/src/bitstream.h"
#include "mpeg4_encoder/src/records.h"

namespace enc_test {

constexpr uint32_t kInternalBytes = 16384;

struct Format {
  int32_t width;
  int32_t height;
  int32_t time_resolution = 30;
  int32_t h263 = 0;
};

class Instance {
 public:
  Instance() : internal_(kInternalBytes) {}
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // PreInit, ExtraMemSize and Init; the extra buffer has the returned size
  // plus extra_delta bytes and starts extra_offset bytes into its allocation.
  // Returns Init's result.
  int32_t init(const Format& f, int64_t extra_delta = 0, uint32_t extra_offset = 0) {
    internal_buf_ = {internal_.data(), 0, static_cast<uint32_t>(internal_.size())};
    if (MP4EncPreInit(&handle_, &internal_buf_) != 0) return -100;
    extra_size_ = MP4Enc_ExtraMemSize(&handle_, f.width, f.height);
    const size_t size = static_cast<size_t>(extra_size_ + extra_delta);
    extra_.assign(size + extra_offset, 0);
    extra_buf_ = {extra_.data() + extra_offset, 0, static_cast<uint32_t>(size)};
    Mp4EncVideoFormat format = {f.h263, f.width, f.height, f.time_resolution, 0};
    return MP4EncInit(&handle_, &extra_buf_, nullptr, &format);
  }

  MP4Handle* handle() { return &handle_; }
  Mp4EncContext* ctx() { return static_cast<Mp4EncContext*>(handle_.context); }
  Mp4EncVopMode* vop() { return ctx()->vop_mode_ptr; }
  Mp4EncVolMode* vol() { return ctx()->vol_mode_ptr; }
  int32_t extra_size() const { return extra_size_; }
  const std::vector<uint8_t>& internal() const { return internal_; }

 private:
  MP4Handle handle_ = {};
  std::vector<uint8_t> internal_;
  std::vector<uint8_t> extra_;
  Mp4EncBuffer internal_buf_ = {};
  Mp4EncBuffer extra_buf_ = {};
  int32_t extra_size_ = 0;
};

// Every bit the writer holds, as '0' and '1': zero bits complete the last
// byte, the whole is flushed, and the string is cut at the bits written.
inline std::string written_bits(Mp4EncBitstream* bs) {
  const uint32_t n = bs->bits_written;
  Mp4Enc_ByteAlign_H263(bs);
  const int32_t bytes = Mp4Enc_OutputLeftBits(bs);
  std::string bits;
  for (int32_t i = 0; i < bytes; ++i) {
    for (int b = 7; b >= 0; --b) bits += (bs->output[i] >> b & 1) ? '1' : '0';
  }
  bits.resize(n);
  return bits;
}

// Drops the blanks of a bit pattern written in groups.
inline std::string pattern(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c != ' ') out += c;
  }
  return out;
}

inline std::string hex_bytes(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

}  // namespace enc_test
