// Pictures in and out for the face tools: PGM, PPM and PNG files and raw
// YUV 4:2:0 frames (NV21, NV12, I420) from RGB, with the full-range BT.601
// conversion that the face libraries invert. Independent of the renderer, so
// that any face tool can read and write its pictures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace faceio {

// Row-major 8-bit pixels; channels is 1 (grey), 3 (RGB) or 4 (RGBA).
struct Picture {
  int width = 0, height = 0, channels = 1;
  std::vector<uint8_t> pixels;
};

enum class YuvLayout { kNv21, kNv12, kI420 };

// Full-range BT.601 luma of one RGB pixel, rounded and clamped.
uint8_t luma(uint8_t r, uint8_t g, uint8_t b);

// The grey plane (Y) of an RGB picture; a grey picture is returned as it is.
Picture to_grey(const Picture& picture);

// A 4:2:0 frame of an RGB picture of even width and height: the Y plane, then
// the chroma as the rounded mean of each 2 x 2 block's U and V.
std::vector<uint8_t> to_yuv420(const Picture& rgb, YuvLayout layout);

// File images of a picture: PGM for one channel, PPM for three; PNG for one,
// three or four. Empty on a picture they cannot hold.
std::string encode_pnm(const Picture& picture);
std::string encode_png(const Picture& picture);

// The largest side of a picture the face tools read: every face library
// takes at most 8192 pixels a side. A picture whose header claims more is
// refused from that header, before anything is allocated or decoded.
constexpr int kMaxSide = 8192;

// Decodes a PNG image of grey, grey with alpha (the alpha is dropped), RGB or
// RGBA at 8 or 16 bits (16 are cut to 8; palette pictures become RGB), of at
// most max_side x max_side; false with a message on anything else ("W x H
// pixels, larger than MAX a side" for a larger one).
bool decode_png(const std::string& bytes, Picture* out, std::string* error, int max_side = kMaxSide);
// Decodes a binary PGM (P5) or PPM (P6), comments allowed in its header, of
// at most max_side x max_side and of any maximum value from 1 to
// kMaxPnmValue (above 255 a sample takes two bytes, the most significant
// first), scaled to 8 bits: v x 255 / maximum, rounded to the nearest. False
// with a message naming the cause ("PGM's maximum value 0 is not 1 to
// 65535", "PPM shorter than its header says", "PGM sample 201 above its
// maximum value 200") on anything else.
constexpr long kMaxPnmValue = 65535;
bool decode_pnm(const std::string& bytes, Picture* out, std::string* error, int max_side = kMaxSide);

// The same from files; messages begin with the path ("PATH: empty", "PATH:
// cannot read: REASON" as platform/input_file.h says them). A file is read a
// piece at a time: its header first, so that a picture larger than max_side
// costs nothing, then no more than that header's picture can take (a PNM's
// header, comments and all, is refused past kMaxPnmHeaderBytes, and the file
// ends with its pixels; a PNG is refused past its pixels stored
// uncompressed, an eighth more for the framing and kMaxPngOtherChunkBytes of
// other chunks), so an endless input (/dev/zero) ends at once.
constexpr uint64_t kMaxPnmHeaderBytes = 64u << 10;
constexpr uint64_t kMaxPngOtherChunkBytes = 16u << 20;
bool read_png(const std::string& path, Picture* out, std::string* error, int max_side = kMaxSide);
bool read_pnm(const std::string& path, Picture* out, std::string* error, int max_side = kMaxSide);
// A PGM, PPM or PNG file, told apart by its first bytes ("PATH: neither PGM
// (P5), PPM (P6) nor PNG" for anything else).
bool read_picture(const std::string& path, Picture* out, std::string* error, int max_side = kMaxSide);

// Writes the output named path (platform::write_output_file: a file is
// replaced whole, a device, FIFO or link is kept); false with a message on
// failure.
bool write_file_atomically(const std::string& path, const std::string& data, std::string* error);

}  // namespace faceio
