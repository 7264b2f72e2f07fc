#include "mpeg4_encoder/tests/support/yuv_io.h"

#include <fstream>
#include <iterator>

namespace enc_support {

bool parse_size(const std::string& text, FrameSize* size) {
  int w = 0, h = 0;
  char x = 0, extra = 0;
  if (sscanf(text.c_str(), "%d%c%d%c", &w, &x, &h, &extra) != 3 || x != 'x') return false;
  if (w < 1 || h < 1 || w > 8192 || h > 8192) return false;
  *size = {w, h};
  return true;
}

bool read_i420_frames(const std::string& path, const FrameSize& size, std::vector<std::vector<uint8_t>>* frames) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t n = size.i420_bytes();
  if (all.size() % n != 0) return false;
  frames->clear();
  for (size_t at = 0; at < all.size(); at += n) frames->emplace_back(all.begin() + at, all.begin() + at + n);
  return true;
}

std::string frames_text(double frames) {
  char text[32];
  snprintf(text, sizeof text, "%.2f", frames);
  std::string t = text;
  while (t.back() == '0') t.pop_back();
  if (t.back() == '.') t.pop_back();
  return t;
}

double mse_plane(const uint8_t* a, const uint8_t* b, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = static_cast<int>(a[i]) - b[i];
    sum += static_cast<uint64_t>(d * d);
  }
  return static_cast<double>(sum) / static_cast<double>(n);
}

}  // namespace enc_support
