/*
 * Loads raw I420 files whole into memory and measures how far two runs of samples differ. The
 * frame size fixes the bytes of a frame, which cut the file into one vector each. The measures
 * take bare pointers and a count, so the caller chooses the plane.
 */
#include "mpeg4_encoder/tests/support/yuv_io.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>

namespace enc_support {

bool parse_size(const std::string& text, FrameSize* size) {
  int w = 0, h = 0;
  char x = 0, extra = 0;
  // The last %c catches trailing text: "176x144" fills three fields, "176x144p" four and is
  // refused.
  if (sscanf(text.c_str(), "%d%c%d%c", &w, &x, &h, &extra) != 3 || x != 'x') return false;
  if (w < 1 || h < 1 || w > 8192 || h > 8192) return false;
  *size = {w, h};
  return true;
}

bool read_i420_frames(const std::string& path, const FrameSize& size, std::vector<std::vector<uint8_t>>* frames) {
  // Frame by frame in blocks: a file of hundreds of frames read a byte at a
  // time costs seconds under the sanitizers.
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return false;
  // The file was opened at its end, so this position is its length, or -1 on failure.
  const std::streamoff bytes = f.tellg();
  const size_t n = size.i420_bytes();
  if (bytes < 0 || static_cast<size_t>(bytes) % n != 0) return false;
  f.seekg(0);
  frames->assign(static_cast<size_t>(bytes) / n, std::vector<uint8_t>(n));
  for (std::vector<uint8_t>& frame : *frames) {
    if (!f.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(n))) return false;
  }
  return true;
}

std::string frames_text(double frames) {
  char text[32];
  snprintf(text, sizeof text, "%.2f", frames);
  std::string t = text;
  while (t.back() == '0') t.pop_back();
  // The zeros stop at the point, so 2 goes "2.00", "2.", "2", and 1.5 gives "1.5".
  if (t.back() == '.') t.pop_back();
  return t;
}

double mse_plane(const uint8_t* a, const uint8_t* b, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = static_cast<int>(a[i]) - b[i];
    // A square is at most 65025, which fits int; the 64-bit sum keeps large planes from
    // overflowing.
    sum += static_cast<uint64_t>(d * d);
  }
  return static_cast<double>(sum) / static_cast<double>(n);
}

int max_difference(const uint8_t* a, const uint8_t* b, size_t n) {
  int worst = 0;
  for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(static_cast<int>(a[i]) - b[i]));
  return worst;
}

}  // namespace enc_support
