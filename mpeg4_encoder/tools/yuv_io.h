// YUV frames as files hold them, in the layouts ffmpeg writes: I420 is the
// luma plane then the two chroma planes of half the size (rounded up); NV12
// and NV21 are the luma plane then one plane of interleaved pairs, as many
// bytes. Frame after frame. The readers of the encoder's tools and tests.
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
  std::string text() const { return std::to_string(width) + "x" + std::to_string(height); }
};

// "WxH" with both of 1 to max: "", or the reason after the quoted text of a
// failure line ("is not WxH (each 1 to MAX)").
std::string parse_size(const std::string& text, int max, FrameSize* size);

// The most frames one run of these tools takes from an input: 100,000, 55
// minutes at 30 frames per second, hundreds of times the clips they are
// used on. An input that tells no size (a FIFO, a device) is read until it
// ends, so this is also how long an endless one can run.
constexpr size_t kMaxClipFrames = 100000;

// The frames of one input, read a frame at a time through the shared
// reader: a few frames in memory whatever the input's size. A regular file
// tells how many frames it holds when it is opened; a FIFO or a device is
// known only as it is read.
class FrameReader {
 public:
  FrameReader() = default;
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Opens the input named path for frames of size (I420, NV12 and NV21
  // frames are as long). "" or the reader's refusal: a folder, a missing or
  // unreadable file.
  std::string open(const std::string& path, const FrameSize& size);

  // Whether the input told its size, and then the whole frames it holds and
  // the bytes of a last frame cut short (0 when it ends at a whole frame).
  bool sized() const { return sized_; }
  size_t frames() const { return frames_; }
  size_t tail() const { return tail_; }

  // The next frame (valid until the next call), or nullptr at the input's
  // end or a failed read.
  const uint8_t* next();
  // The whole frames read.
  size_t read() const { return read_; }
  // After next() gave nullptr: whether a read failed, and the bytes of a
  // frame cut short by the input's end (0 when it ended at a whole frame).
  bool failed() const { return failed_; }
  size_t cut() const { return cut_; }
  // "" when the input ended after a whole frame, or the failure line's
  // text: a read's error, or as frames_ending says.
  std::string ending() const;

  const std::string& path() const { return path_; }
  const FrameSize& size() const { return size_; }

 private:
  std::string path_;
  FrameSize size_;
  FILE* file_ = nullptr;
  std::vector<uint8_t> frame_;
  bool sized_ = false;
  size_t frames_ = 0, tail_ = 0;
  size_t read_ = 0, cut_ = 0;
  bool ended_ = false, failed_ = false;
};

// Why frames of an input that holds whole frames and then tail bytes cannot
// be taken: "" when it ends at a whole frame after one at least, "PATH:
// empty: no frame of WxH" or "PATH: 1.5 frames of WxH: the input ends inside
// frame 1" (frames count from 0, as the tools' lines do).
std::string frames_ending(const std::string& path, const FrameSize& size, size_t whole, size_t tail);

// "N frame" or "N frames".
std::string frame_count_text(size_t n);

// "PATH: more than N frames of WxH, the most one run takes".
std::string too_many_frames(const std::string& path, const FrameSize& size, size_t most);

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

// Every frame of an I420 file (at most kMaxClipFrames); false when
// FrameReader refuses it or it ends inside a frame.
bool read_i420_frames(const std::string& path, const FrameSize& size, std::vector<std::vector<uint8_t>>* frames);

// Mean squared difference of n samples.
double mse_plane(const uint8_t* a, const uint8_t* b, size_t n);

// The largest absolute difference of n samples.
int max_difference(const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace enc_support
