// Test frames in the three YUV 4:2:0 layouts, built from one luma plane and
// one chroma pair per 2 × 2 block: constant, gradient or seeded texture.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "libfaceverify/include/face_verify.h"

namespace fvtest {

struct YuvFrame {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> y;  // width × height
  std::vector<uint8_t> u;  // (width / 2) × (height / 2)... rounded up
  std::vector<uint8_t> v;

  int cw() const { return (width + 1) / 2; }
  int ch() const { return (height + 1) / 2; }

  static YuvFrame constant(int w, int h, uint8_t y, uint8_t u, uint8_t v) {
    YuvFrame f = sized(w, h);
    f.y.assign(f.y.size(), y);
    f.u.assign(f.u.size(), u);
    f.v.assign(f.v.size(), v);
    return f;
  }
  static YuvFrame texture(int w, int h, uint32_t seed) {
    YuvFrame f = sized(w, h);
    std::mt19937 rng(seed);
    for (auto& b : f.y) b = static_cast<uint8_t>(rng());
    for (auto& b : f.u) b = static_cast<uint8_t>(rng());
    for (auto& b : f.v) b = static_cast<uint8_t>(rng());
    return f;
  }
  static YuvFrame gradient(int w, int h) {
    YuvFrame f = sized(w, h);
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) f.y[r * w + c] = static_cast<uint8_t>((c + 2 * r) & 255);
    for (int r = 0; r < f.ch(); ++r)
      for (int c = 0; c < f.cw(); ++c) {
        f.u[r * f.cw() + c] = static_cast<uint8_t>(96 + (c & 63));
        f.v[r * f.cw() + c] = static_cast<uint8_t>(160 - (r & 63));
      }
    return f;
  }

  // Semi-planar bytes: luma, then interleaved chroma rows of `width` bytes.
  std::vector<uint8_t> semi_planar(bool v_first) const {
    std::vector<uint8_t> out(y);
    const int rows = height / 2;
    out.resize(y.size() + static_cast<size_t>(rows) * width + 1, 0);
    uint8_t* uv = out.data() + y.size();
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < width / 2; ++c) {
        uv[r * width + 2 * c] = v_first ? v[r * cw() + c] : u[r * cw() + c];
        uv[r * width + 2 * c + 1] = v_first ? u[r * cw() + c] : v[r * cw() + c];
      }
    return out;
  }

 private:
  static YuvFrame sized(int w, int h) {
    YuvFrame f;
    f.width = w;
    f.height = h;
    f.y.resize(static_cast<size_t>(w) * h);
    f.u.resize(static_cast<size_t>(f.cw()) * f.ch());
    f.v.resize(f.u.size());
    return f;
  }
};

// The semi-planar record over bytes that semi_planar() made.
inline FV_IMAGE_YUV420SP sp_image(std::vector<uint8_t>& bytes, int w, int h, bool v_first) {
  return FV_IMAGE_YUV420SP{bytes.data(), bytes.data() + static_cast<size_t>(w) * h, w, h,
                           static_cast<unsigned char>(v_first ? 1 : 0)};
}

// Three separate planes (I420).
inline FV_IMAGE_YUV420 planar_image(YuvFrame& f) {
  return FV_IMAGE_YUV420{f.y.data(), f.u.data(), f.v.data(), f.width, f.height, f.width, f.cw(), 1};
}

// The same frame's points, fourteen values.
inline FV_FACEINFO points(std::initializer_list<int> v) {
  FV_FACEINFO face{};
  int* out = &face.x0;
  int k = 0;
  for (int x : v) out[k++] = x;
  return face;
}

}  // namespace fvtest
