// I420 frames as files hold them: the luma plane then the two chroma planes
// of half the size (rounded up), frame after frame.
#pragma once

#include <stdint.h>
#include <stdio.h>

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
};

// "WxH" with both in 1..8192.
bool parse_size(const std::string& text, FrameSize* size);

// Every whole frame of an I420 file; false when the file cannot be read or
// its length is not a whole number of frames.
bool read_i420_frames(const std::string& path, const FrameSize& size, std::vector<std::vector<uint8_t>>* frames);

// A number of frames for a message: "1.5", "2", "0.25" (two decimals at most).
std::string frames_text(double frames);

// Mean squared difference of n samples.
double mse_plane(const uint8_t* a, const uint8_t* b, size_t n);

// The largest absolute difference of n samples.
int max_difference(const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace enc_support
