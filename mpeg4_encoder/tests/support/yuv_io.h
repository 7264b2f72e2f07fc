// YUV frames as files hold them, in the layouts ffmpeg writes: I420 is the
// luma plane then the two chroma planes of half the size (rounded up); NV12
// and NV21 are the luma plane then one plane of interleaved pairs, as many
// bytes. Frame after frame. The readers of the encoder's tools and tests.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

namespace enc_support {

struct FrameSize {
  int width = 0;
  int height = 0;
  int chroma_width() const { return (width + 1) / 2; }
  int chroma_height() const { return (height + 1) / 2; }
  size_t luma_bytes() const { return static_cast<size_t>(width) * height; }
  size_t chroma_bytes() const { return static_cast<size_t>(chroma_width()) * chroma_height(); }
  size_t i420_bytes() const { return luma_bytes() + 2 * chroma_bytes(); }
  std::string text() const { return std::to_string(width) + "x" + std::to_string(height); }
};

// "WxH" with both of 1 to max: "", or the reason after the quoted text of a
// failure line ("is not WxH (each 1 to MAX)").
std::string parse_size(const std::string& text, int max, FrameSize* size);

// Reads the frames of the input named path (I420, NV12 and NV21 frames are
// as long) a frame at a time through the shared reader, handing each to
// take; at most limit frames when limit is above 0, all otherwise. Returns
// "" with *count set, or the text of a failure line: the reader's (a
// folder, a missing or unreadable file), "PATH: empty: no frame of WxH" or
// "PATH: 1.5 frames of WxH: the input ends inside frame 2".
using TakeFrame = std::function<void(const uint8_t* frame)>;
std::string read_frames(const std::string& path, const FrameSize& size, size_t limit, const TakeFrame& take,
                        size_t* count);

// How a file's frame holds its chroma: I420's two planes, or one plane of
// pairs, U first (NV12) or V first (NV21).
enum class PixelFormat { kI420, kNv12, kNv21 };

// One frame of a file in the encoder's input layout: luma and interleaved
// chroma pairs at the coded width's stride (the width rounded up to 16),
// coded-height rows, the picture's right and bottom edges repeated into the
// padding. NV21's pairs keep V first, as the encoder's YUV format 3 reads
// them.
void to_component_layout(const uint8_t* frame, const FrameSize& size, PixelFormat format, std::vector<uint8_t>* y,
                         std::vector<uint8_t>* uv);

// Every frame of an I420 file; false when read_frames refuses it.
bool read_i420_frames(const std::string& path, const FrameSize& size, std::vector<std::vector<uint8_t>>* frames);

// Mean squared difference of n samples.
double mse_plane(const uint8_t* a, const uint8_t* b, size_t n);

// The largest absolute difference of n samples.
int max_difference(const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace enc_support
