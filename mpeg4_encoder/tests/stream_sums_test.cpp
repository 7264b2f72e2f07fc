// Recorded sums of whole streams: a change that moves one bit of a stream
// shows here, so a change meant for one codec proves it leaves the other's
// streams as they were. The clips come from the clip generator, never from
// ffmpeg, so the sums do not follow another program's version. A change
// that is meant to alter a codec's streams records its new sums here.
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "mpeg4_encoder/tests/support/clips.h"
#include "mpeg4_encoder/tests/support/encode_clip.h"

namespace {

using enc_support::FrameSize;
using Frames = std::vector<std::vector<uint8_t>>;

uint64_t fnv1a64(const std::string& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

Frames split(const std::vector<uint8_t>& clip, const FrameSize& size) {
  Frames frames;
  for (size_t at = 0; at + size.i420_bytes() <= clip.size(); at += size.i420_bytes()) {
    frames.emplace_back(clip.begin() + static_cast<long>(at), clip.begin() + static_cast<long>(at + size.i420_bytes()));
  }
  return frames;
}

// One textured picture, each frame with its own luma noise of +-4.
Frames noisy_still(const FrameSize& size, int frames) {
  const std::vector<uint8_t> still = enc_support::make_clip(enc_support::Pattern::kTexture, size, 1, 3);
  Frames out(frames, still);
  uint32_t seed = 12345;
  for (auto& f : out) {
    for (size_t i = 0; i < size.luma_bytes(); ++i) {
      seed = seed * 1103515245u + 12345u;
      const int v = f[i] + static_cast<int>(seed >> 16) % 9 - 4;
      f[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  }
  return out;
}

struct SumCase {
  const char* name;
  bool h263;
  FrameSize size;
  bool pan;  // else the noisy still
  int frames;
  int qp;
  size_t bytes;
  uint64_t sum;  // FNV-1a, 64 bits
};

// MPEG-4: one worker at 176 and 352, four at 640 (the pan crosses range
// borders). H.263: the pan's top row and right column are where its limit to
// predictions inside the picture bites.
const SumCase kCases[] = {
    {"Mpeg4Pan176", false, {176, 144}, true, 24, 8, 18030, 0x1d59fa8284fc3dd4ull},
    {"Mpeg4Pan352", false, {352, 288}, true, 16, 4, 96100, 0x6289d52a28e85caaull},
    {"Mpeg4Pan640FourWorkers", false, {640, 480}, true, 10, 12, 67519, 0xb204043faca24c91ull},
    {"Mpeg4NoisyStill176", false, {176, 144}, false, 16, 6, 31039, 0xa6f3005eae031d62ull},
    {"H263Pan176", true, {176, 144}, true, 24, 8, 23781, 0x9515c74ba163dbe8ull},
    {"H263Pan352", true, {352, 288}, true, 16, 4, 112336, 0xce92169dcb0227d5ull},
    {"H263NoisyStill176", true, {176, 144}, false, 16, 6, 39321, 0x3ad41a11100b9b5cull},
};

class EncStreamSums : public ::testing::TestWithParam<SumCase> {};

TEST_P(EncStreamSums, StreamKeepsItsRecordedSum) {
  const SumCase& c = GetParam();
  const Frames frames = c.pan ? split(enc_support::make_pan(c.size, c.frames, 3, -2), c.size) : noisy_still(c.size, c.frames);
  std::string stream;
  Frames recon;
  ASSERT_TRUE(enc_support::encode_clip(frames, c.size, {c.h263, 7, c.qp}, &stream, &recon));
  char text[32];
  snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(fnv1a64(stream)));
  char want[32];
  snprintf(want, sizeof want, "0x%016llx", static_cast<unsigned long long>(c.sum));
  EXPECT_EQ(stream.size(), c.bytes);
  EXPECT_STREQ(text, want);
}

INSTANTIATE_TEST_SUITE_P(Clips, EncStreamSums, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SumCase>& i) { return std::string(i.param.name); });

}  // namespace
