#include "mpeg4_encoder/tests/support/clips.h"

#include <stdio.h>

namespace enc_support {
namespace {

// A small deterministic generator (xorshift32).
struct Random {
  uint32_t state;
  explicit Random(uint32_t seed) : state(seed * 2654435761u + 1u) {}
  uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
};

uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Fills one plane of w x h by a function of (x, y, plane, frame).
template <typename F>
void fill_plane(uint8_t* p, int w, int h, F value) {
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) p[static_cast<size_t>(y) * w + x] = value(x, y);
  }
}

}  // namespace

std::vector<uint8_t> make_clip(Pattern pattern, const FrameSize& size, int frames, uint32_t seed) {
  std::vector<uint8_t> out(size.i420_bytes() * static_cast<size_t>(frames));
  Random rnd(seed);
  for (int k = 0; k < frames; ++k) {
    uint8_t* planes[3] = {out.data() + size.i420_bytes() * k, nullptr, nullptr};
    planes[1] = planes[0] + size.luma_bytes();
    planes[2] = planes[1] + size.chroma_bytes();
    for (int p = 0; p < 3; ++p) {
      const int w = p ? size.chroma_width() : size.width, h = p ? size.chroma_height() : size.height;
      switch (pattern) {
        case Pattern::kFlat:
          fill_plane(planes[p], w, h, [&](int, int) { return p ? uint8_t{128} : static_cast<uint8_t>(16 + seed % 224); });
          break;
        case Pattern::kBlack:
          fill_plane(planes[p], w, h, [&](int, int) { return p ? uint8_t{128} : uint8_t{0}; });
          break;
        case Pattern::kWhite:
          fill_plane(planes[p], w, h, [&](int, int) { return p ? uint8_t{128} : uint8_t{255}; });
          break;
        case Pattern::kGradient:
          fill_plane(planes[p], w, h, [&](int x, int y) { return clamp8((x * 255) / w / 2 + (y * 255) / h / 2 + k); });
          break;
        case Pattern::kTexture:
          fill_plane(planes[p], w, h, [&](int x, int y) {
            return clamp8(128 + ((x / 3 + y / 5 + static_cast<int>(seed) + k) % 7 - 3) * 30 + ((x ^ y) & 15));
          });
          break;
        case Pattern::kNoise:
          fill_plane(planes[p], w, h, [&](int, int) { return static_cast<uint8_t>(rnd.next() >> 24); });
          break;
      }
    }
  }
  return out;
}

std::vector<uint8_t> make_flat_blocks(const FrameSize& size, int frames, const std::vector<uint8_t>& luma_values,
                                      const std::vector<uint8_t>& chroma_values, uint32_t seed) {
  std::vector<uint8_t> out(size.i420_bytes() * static_cast<size_t>(frames));
  Random rnd(seed);
  for (int k = 0; k < frames; ++k) {
    uint8_t* base = out.data() + size.i420_bytes() * k;
    uint8_t* planes[3] = {base, base + size.luma_bytes(), base + size.luma_bytes() + size.chroma_bytes()};
    for (int p = 0; p < 3; ++p) {
      const int w = p ? size.chroma_width() : size.width, h = p ? size.chroma_height() : size.height;
      const std::vector<uint8_t>& values = p ? chroma_values : luma_values;
      const int bw = (w + 7) / 8;
      std::vector<uint8_t> block_value(static_cast<size_t>(bw) * ((h + 7) / 8));
      for (uint8_t& v : block_value) v = values[rnd.next() % values.size()];
      fill_plane(planes[p], w, h, [&](int x, int y) { return block_value[static_cast<size_t>(y / 8) * bw + x / 8]; });
    }
  }
  return out;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

}  // namespace enc_support
