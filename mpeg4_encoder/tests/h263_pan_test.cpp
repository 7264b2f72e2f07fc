// H.263 P-pictures of camera pans, read through the encoder's own MB
// decisions and decoded strictly by ffmpeg.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mpeg4_encoder/tests/ffmpeg_check.h"
#include "mpeg4_encoder/tests/support/clips.h"
#include "mpeg4_encoder/tests/support/encode_clip.h"

namespace {

using enc_support::FrameSize;
using Frames = std::vector<std::vector<uint8_t>>;

struct PanCase {
  const char* name;
  FrameSize size;
  int dx, dy;  // luma pixels per frame
  int frames;
};

// The MBs whose prediction at the pan's vector lies inside the picture:
// H.263 cannot give the others that vector.
bool can_take(const Mp4EncVopMode& vop, int row, int col, int vx, int vy) {
  const int x = col * 16 + vx / 2, y = row * 16 + vy / 2;
  return x >= 0 && y >= 0 && x + 16 <= vop.coded_width && y + 16 <= vop.coded_height;
}

class EncH263Pan : public ::testing::TestWithParam<PanCase> {
 protected:
  void SetUp() override { enc_check::require_ffmpeg(); }
  testing_support::TempDir dir_;
};

// A pan over waves above grain: the grain matches no vector but the pan's,
// and no diamond walks to it from elsewhere. H.263 predicts a vector from
// the left MB alone and every row starts from zero, so before the search
// measured the vectors of the row above, the MBs of every grain row missed
// the pan (and went intra) in every P-picture. Now every MB that can take
// the pan's vector does, from the first P-picture on, and the stream decodes
// strictly to the encoder's reconstruction (within the rounding of the
// decoder's inverse DCT, which the standard bounds rather than fixes).
TEST_P(EncH263Pan, EveryMbThatCanTakesThePanVector) {
  constexpr int kIdctMismatch = 2;
  const PanCase& c = GetParam();
  const int vx = 2 * c.dx, vy = 2 * c.dy;
  const std::vector<uint8_t> clip =
      enc_support::make_pan(c.size, c.frames, c.dx, c.dy, enc_support::PanPicture::kWavesOverGrain);
  Frames source;
  for (int k = 0; k < c.frames; ++k) {
    const auto at = clip.begin() + static_cast<long>(c.size.i420_bytes() * k);
    source.emplace_back(at, at + static_cast<long>(c.size.i420_bytes()));
  }
  // The MB rows that show grain in every picture.
  const int first_grain_row = (c.size.height / 2 + abs(c.dy) * (c.frames - 1) + 15) / 16;
  int picture = 0;
  std::vector<std::string> misses;
  const auto check = [&](const Mp4EncVopMode& vop) {
    ++picture;
    if (vop.vop_coding_type != 1) return;
    for (int r = first_grain_row; r < vop.mb_num_y; ++r) {
      for (int col = 0; col < vop.mb_num_x; ++col) {
        const Mp4EncMbMode& m = vop.pMbMode[r * vop.mb_num_x + col];
        if (!can_take(vop, r, col, vx, vy) || (m.mv.x == vx && m.mv.y == vy)) continue;
        misses.push_back("picture " + std::to_string(picture - 1) + " MB " + std::to_string(r) + "," +
                         std::to_string(col) + (m.intra ? " intra" : " (" + std::to_string(m.mv.x) + ", " +
                                                                        std::to_string(m.mv.y) + ")"));
      }
    }
  };
  std::string stream;
  Frames recon;
  ASSERT_TRUE(enc_support::encode_clip(source, c.size, {true, c.frames - 1, 8}, &stream, &recon, check));
  EXPECT_TRUE(misses.empty()) << misses.size() << " MBs missed the pan, the first " << misses.front();

  const std::string path = dir_ / "pan.h263";
  ASSERT_TRUE(testing_support::write_file(path, stream));
  std::vector<Frames> decoded;
  ASSERT_TRUE(enc_check::decode_all_strictly({{path, true, dir_ / "pan.yuv"}}, {c.size}, &decoded));
  ASSERT_EQ(decoded[0].size(), recon.size());
  for (size_t k = 0; k < recon.size(); ++k) {
    int worst = 0;
    for (size_t j = 0; j < recon[k].size(); ++j) worst = std::max(worst, abs(decoded[0][k][j] - recon[k][j]));
    EXPECT_LE(worst, kIdctMismatch) << "frame " << k;
  }
}

const PanCase kPans[] = {
    {"DownRight176", {176, 144}, 2, 2, 12},
    {"UpLeft352", {352, 288}, -3, -1, 8},
};

INSTANTIATE_TEST_SUITE_P(Pans, EncH263Pan, ::testing::ValuesIn(kPans),
                         [](const ::testing::TestParamInfo<PanCase>& i) { return std::string(i.param.name); });

}  // namespace
