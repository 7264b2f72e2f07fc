// Deterministic I420 test frames.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "mpeg4_encoder/tools/yuv_io.h"

namespace enc_support {

enum class Pattern { kFlat, kGradient, kTexture, kNoise, kBlack, kWhite };

// frames I420 frames of one pattern; seed varies noise and textures, and
// the flat value (flat: 16 + seed % 224 luma, 128 chroma).
std::vector<uint8_t> make_clip(Pattern pattern, const FrameSize& size, int frames, uint32_t seed);

// Frames of flat 8 x 8 blocks (in both luma and chroma planes), each value
// drawn from the given lists.
std::vector<uint8_t> make_flat_blocks(const FrameSize& size, int frames, const std::vector<uint8_t>& luma_values,
                                      const std::vector<uint8_t>& chroma_values, uint32_t seed);

// The still picture under a pan: smooth waves with a fine regular texture
// everywhere, or those waves above and grain below (every sample drawn on its
// own, like foliage seen from afar), where a vector matches only at the
// motion itself, so that a search must start there to find it.
enum class PanPicture { kWaves, kWavesOverGrain };

// A window moving by (dx, dy) luma pixels per frame over a larger still
// picture (a camera pan); chroma moves to the nearest chroma sample.
std::vector<uint8_t> make_pan(const FrameSize& size, int frames, int dx, int dy,
                              PanPicture picture = PanPicture::kWaves);

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace enc_support
