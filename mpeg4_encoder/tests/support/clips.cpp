/*
 * Builds I420 test clips in memory, frame after frame in one vector, with no padding between rows
 * or planes. Pattern and block clips compute their samples plane by plane, while a pan copies
 * windows out of one larger picture made beforehand. Random samples come from a generator local to
 * the call, seeded by an argument or a constant, so equal arguments give equal bytes.
 */
#include "mpeg4_encoder/tests/support/clips.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace enc_support {
namespace {

// A small deterministic generator (xorshift32).
struct Random {
  uint32_t state;
  // The added 1 makes seed 0 start from state 1; from state 0 the shifts and XORs would give 0 for
  // ever.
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
  // Samples are computed row by row, left to right. Noise and grain depend on this order, as their
  // lambdas draw from one generator through a captured reference.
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
          // Each term is at most 127, and k brightens the picture by 1 per frame. At 176x144 the
          // last luma sample is 126 + 126 + k, so clamp8 holds it at 255 from frame 4 on.
          fill_plane(planes[p], w, h, [&](int x, int y) { return clamp8((x * 255) / w / 2 + (y * 255) / h / 2 + k); });
          break;
        case Pattern::kTexture:
          fill_plane(planes[p], w, h, [&](int x, int y) {
            // Frame k + 1 has at x the band that frame k has at x + 3, so the bands move left
            // while the x ^ y detail stays put. With seed 0 the values lie between 38 (128 - 90)
            // and 233 (128 + 90 + 15).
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
      // Rounded up so that a partial block at the edge has a value too: w = 20 gives 3 blocks per
      // row, and sample (17, 9) takes entry 1 * 3 + 2 = 5.
      const int bw = (w + 7) / 8;
      std::vector<uint8_t> block_value(static_cast<size_t>(bw) * ((h + 7) / 8));
      for (uint8_t& v : block_value) v = values[rnd.next() % values.size()];
      fill_plane(planes[p], w, h, [&](int x, int y) { return block_value[static_cast<size_t>(y / 8) * bw + x / 8]; });
    }
  }
  return out;
}

std::vector<uint8_t> make_pan(const FrameSize& size, int frames, int dx, int dy, PanPicture picture) {
  // The still picture, made once, with room for every window position; the
  // chroma planes at half its resolution.
  const int span_x = abs(dx) * (frames - 1), span_y = abs(dy) * (frames - 1);
  // Even sides let the chroma planes be exactly half as wide and high. A width of 175 with 5
  // frames at dx = -3 gives span_x 12 and pw 188.
  const int pw = (size.width + span_x + 1) & ~1, ph = (size.height + span_y + 1) & ~1;
  std::vector<uint8_t> luma(static_cast<size_t>(pw) * ph), cb(luma.size() / 4), cr(luma.size() / 4);
  const int grain_from = picture == PanPicture::kWavesOverGrain ? ph / 2 : ph;
  Random grain(7);
  fill_plane(luma.data(), pw, ph, [&](int x, int y) {
    if (y >= grain_from) return static_cast<uint8_t>(64 + (grain.next() >> 25));
    return clamp8(static_cast<int>(128 + 60 * sin(x * 0.11) * cos(y * 0.07) + 30 * sin((x + 2 * y) * 0.031)) +
                  ((x * 7 ^ y * 3) & 31));
  });
  fill_plane(cb.data(), pw / 2, ph / 2,
             [](int x, int y) { return clamp8(static_cast<int>(128 + 40 * sin(x * 0.1 + y * 0.04))); });
  fill_plane(cr.data(), pw / 2, ph / 2,
             [](int x, int y) { return clamp8(static_cast<int>(128 + 40 * cos(x * 0.06 - y * 0.08))); });
  std::vector<uint8_t> out(size.i420_bytes() * static_cast<size_t>(frames));
  for (int k = 0; k < frames; ++k) {
    uint8_t* y = out.data() + size.i420_bytes() * k;
    uint8_t* u = y + size.luma_bytes();
    uint8_t* v = u + size.chroma_bytes();
    // A negative step starts at the far end, which keeps the window inside the picture: dx = -3
    // over 5 frames gives x0 = 12, 9, 6, 3, 0.
    const int x0 = dx >= 0 ? dx * k : span_x + dx * k, y0 = dy >= 0 ? dy * k : span_y + dy * k;
    for (int r = 0; r < size.height; ++r) {
      memcpy(y + static_cast<size_t>(r) * size.width, &luma[static_cast<size_t>(r + y0) * pw + x0], size.width);
    }
    // Chroma follows the luma window to the nearest chroma sample.
    const int cx0 = x0 / 2, cy0 = y0 / 2, cw = size.chroma_width();
    for (int r = 0; r < size.chroma_height(); ++r) {
      const size_t at = static_cast<size_t>(r + cy0) * (pw / 2) + cx0;
      memcpy(u + static_cast<size_t>(r) * cw, &cb[at], cw);
      memcpy(v + static_cast<size_t>(r) * cw, &cr[at], cw);
    }
  }
  return out;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // The file is closed even after a short write, and a failed fclose counts as a failure because
  // buffered bytes may reach the file only then.
  return fclose(f) == 0 && ok;
}

}  // namespace enc_support
