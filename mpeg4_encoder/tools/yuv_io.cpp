/*
 * Reads raw YUV frames from an input, words the reasons an input is refused, pads frames out to
 * the encoder's layout and measures how far two sample buffers differ. FrameReader carries the
 * state: open() sets the frame length, next() refills one buffer and counts until a read comes up
 * short, and ending() turns those counters into text. read_i420_frames runs that sequence to the
 * end and copies each frame out. Text results use an empty string for success.
 */
#include "mpeg4_encoder/tools/yuv_io.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/command_line.h"
#include "platform/input_file.h"

namespace enc_support {
namespace {

// A number of frames for a message: "1.5", "2", "0.25" (two decimals at most).
std::string frames_text(double frames) {
  char text[32];
  snprintf(text, sizeof text, "%.2f", frames);
  // Two decimals are printed each time, so the zero loop stops at the point at the latest: "2.00"
  // becomes "2." and then "2", while "100.00" keeps its whole zeros.
  std::string t = text;
  while (t.back() == '0') t.pop_back();
  if (t.back() == '.') t.pop_back();
  return t;
}

}  // namespace

std::string parse_size(const std::string& text, int max, FrameSize* size) {
  const size_t x = text.find('x');
  int w = 0, h = 0;
  std::string why;
  // A second 'x' is refused here, and the parser's own reason in why is dropped for the one
  // message below. *size is written only once both sides pass.
  if (x == std::string::npos || text.find('x', x + 1) != std::string::npos ||
      !platform::parse_number("width", text.substr(0, x), 1, max, &w, &why) ||
      !platform::parse_number("height", text.substr(x + 1), 1, max, &h, &why)) {
    return "is not WxH (each 1 to " + std::to_string(max) + ")";
  }
  *size = {w, h};
  return "";
}

std::string frames_ending(const std::string& path, const FrameSize& size, size_t whole, size_t tail) {
  if (tail > 0) {
    // For 4x2 a frame is 8 + 2 * 2 = 12 bytes, so whole 1 and tail 6 give 1.5.
    const double frames =
        static_cast<double>(whole) + static_cast<double>(tail) / static_cast<double>(size.i420_bytes());
    return path + ": " + frames_text(frames) + " frames of " + size.text() + ": the input ends inside frame " +
           std::to_string(whole);
  }
  if (whole == 0) return path + ": empty: no frame of " + size.text();
  return "";
}

std::string frame_count_text(size_t n) { return std::to_string(n) + (n == 1 ? " frame" : " frames"); }

std::string too_many_frames(const std::string& path, const FrameSize& size, size_t most) {
  return path + ": more than " + frame_count_text(most) + " of " + size.text() + ", the most one run takes";
}

FrameReader::~FrameReader() {
  if (file_) fclose(file_);
}

std::string FrameReader::open(const std::string& path, const FrameSize& size) {
  std::string why;
  file_ = platform::open_input_file(path, &why);
  if (!file_) return why;
  path_ = path;
  size_ = size;
  frame_.resize(size.i420_bytes());
  struct stat st;
  // st_size is a byte length only for a regular file; anything else leaves the counts at 0 and
  // sized_ false.
  sized_ = fstat(fileno(file_), &st) == 0 && S_ISREG(st.st_mode);
  if (sized_) {
    // Both sides of size must be at least 1, or this divides by zero.
    frames_ = static_cast<size_t>(st.st_size) / frame_.size();
    tail_ = static_cast<size_t>(st.st_size) % frame_.size();
  }
  return "";
}

const uint8_t* FrameReader::next() {
  if (!file_ || ended_) return nullptr;
  // A frame at a time in one block: a file of hundreds of frames read a
  // byte at a time costs seconds under the sanitizers.
  const size_t got = fread(frame_.data(), 1, frame_.size(), file_);
  if (got == frame_.size()) {
    ++read_;
    return frame_.data();
  }
  // A short count means the end or an error, and only ferror tells them apart. ended_ keeps later
  // calls from reading again.
  cut_ = got;
  failed_ = ferror(file_) != 0;
  ended_ = true;
  return nullptr;
}

std::string FrameReader::ending() const {
  // Tested first because a failed read can also leave a partial count in cut_, which would pass
  // for a short file.
  if (failed_) return platform::read_error(path_);
  return frames_ending(path_, size_, read_, cut_);
}

void to_component_layout(const uint8_t* frame, const FrameSize& size, PixelFormat format, std::vector<uint8_t>* y,
                         std::vector<uint8_t>* uv) {
  // Rounds up to a multiple of 16: 18 gives 33 / 16 * 16 = 32, and 16 stays 16.
  const int w = size.width, h = size.height, cw = (w + 15) / 16 * 16, ch = (h + 15) / 16 * 16;
  y->assign(static_cast<size_t>(cw) * ch, 0);
  uv->assign(static_cast<size_t>(cw) * ch / 2, 0);
  for (int r = 0; r < ch; ++r) {
    // Rows past the picture reread its last row.
    const uint8_t* src = frame + static_cast<size_t>(r < h ? r : h - 1) * w;
    uint8_t* dst = y->data() + static_cast<size_t>(r) * cw;
    memcpy(dst, src, w);
    memset(dst + w, src[w - 1], cw - w);
  }
  const uint8_t* chroma = frame + size.luma_bytes();
  const int pair_w = size.chroma_width(), pair_h = size.chroma_height();
  for (int r = 0; r < ch / 2; ++r) {
    // Clamped in chroma samples, so an odd width's rounded-up last column is still used: width 5
    // has 3 pairs, and columns 3 to 7 repeat pair 2.
    const size_t sr = static_cast<size_t>(r < pair_h ? r : pair_h - 1);
    uint8_t* dst = uv->data() + static_cast<size_t>(r) * cw;
    for (int c = 0; c < cw / 2; ++c) {
      const size_t sc = static_cast<size_t>(c < pair_w ? c : pair_w - 1);
      if (format == PixelFormat::kI420) {
        dst[2 * c] = chroma[sr * pair_w + sc];
        dst[2 * c + 1] = chroma[size.chroma_bytes() + sr * pair_w + sc];
      } else {
        // A row of pairs is 2 * pair_w bytes, and each pair is copied in the order the file holds
        // it.
        dst[2 * c] = chroma[sr * 2 * pair_w + 2 * sc];
        dst[2 * c + 1] = chroma[sr * 2 * pair_w + 2 * sc + 1];
      }
    }
  }
}

bool read_i420_frames(const std::string& path, const FrameSize& size, std::vector<std::vector<uint8_t>>* frames) {
  frames->clear();
  FrameReader in;
  if (!in.open(path, size).empty()) return false;
  while (const uint8_t* f = in.next()) {
    // Checked before storing, so exactly kMaxClipFrames frames pass and one more fails, with those
    // already stored left in *frames.
    if (frames->size() == kMaxClipFrames) return false;
    frames->emplace_back(f, f + size.i420_bytes());
  }
  return in.ending().empty();
}

double mse_plane(const uint8_t* a, const uint8_t* b, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = static_cast<int>(a[i]) - b[i];
    // d lies within 255 of zero, so its square is at most 65025 and fits an int; the 64-bit sum
    // holds the total.
    sum += static_cast<uint64_t>(d * d);
  }
  // n must not be 0, which would give 0.0 / 0.0.
  return static_cast<double>(sum) / static_cast<double>(n);
}

int max_difference(const uint8_t* a, const uint8_t* b, size_t n) {
  int worst = 0;
  for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(static_cast<int>(a[i]) - b[i]));
  return worst;
}

}  // namespace enc_support
