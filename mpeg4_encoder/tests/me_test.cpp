// Motion estimation on small fixtures: a reference picture and one source MB
// built from it, with chosen neighbours and previous vectors.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "mpeg4_encoder/src/motion/motion_est.h"
#include "mpeg4_encoder/src/vop_loops.h"
#include "mpeg4_encoder/tests/encoder_fixture.h"
#include "mpeg4_encoder/tests/support/clips.h"

namespace {

class EncMe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(instance_.init({176, 144}), 0);
    Mp4EncConfig conf = {0, 0, 30, 7, 0, 8, 8, 0, 8};
    ASSERT_EQ(MP4EncSetConf(instance_.handle(), &conf), 0);
    vop_ = instance_.vop();
    memset(vop_->pMbMode, 0, sizeof(Mp4EncMbMode) * vop_->mb_count);
    memset(vop_->coMV, 0, sizeof(Mp4EncMotionVector) * vop_->mb_count);
  }

  uint8_t* ref_at(int x, int y) {
    return vop_->ref_frm_ptr->imgYUV[0] + vop_->luma_origin + y * vop_->padded_width + x;
  }

  // Fills the reference picture (luma and chroma) and extends its borders.
  void fill_ref(const std::function<int(int, int)>& f) {
    for (int y = 0; y < vop_->coded_height; ++y) {
      for (int x = 0; x < vop_->coded_width; ++x) *ref_at(x, y) = static_cast<uint8_t>(f(x, y));
    }
    for (int p = 1; p < 3; ++p) {
      for (int y = 0; y < vop_->coded_height / 2; ++y) {
        memset(vop_->ref_frm_ptr->imgYUV[p] + vop_->chroma_origin + y * vop_->padded_width / 2, 128,
               vop_->coded_width / 2);
      }
    }
    Mp4Enc_ExtendFrame(vop_);
  }

  // The source MB: a function of its 16 x 16 position.
  void fill_src(const std::function<int(int, int)>& f) {
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) vop_->mb_cache_ptr->mb_pixel.pMBBfrY[y * 16 + x] = static_cast<uint8_t>(f(x, y));
    }
  }

  Mp4EncMbMode* mb(int row, int col) {
    Mp4EncMbMode* m = vop_->pMbMode + row * vop_->mb_num_x + col;
    m->mb_x = static_cast<uint8_t>(col);
    m->mb_y = static_cast<uint8_t>(row);
    return m;
  }

  enc_test::Instance instance_;
  Mp4EncVopMode* vop_ = nullptr;
};

int texture(int x, int y) {
  return static_cast<int>(128 + 50 * sin(x * 0.45) + 40 * cos(y * 0.37) + 20 * sin((x + y) * 0.9));
}

// Each case: the reference, the source MB (at MB row, column), the
// neighbours' state, and the decision expected.
struct MeCase {
  const char* name;
  int row, col;
  std::function<int(int, int)> ref;         // picture sample
  std::function<int(int, int, int, int)> src;  // (x, y in MB, MB origin x, y) -> sample
  Mp4EncMotionVector co_mv;
  int left_intra_sad;  // > 0: the left MB is intra with this SAD
  int intra;
  Mp4EncMotionVector mv;
  int sad;  // -1: not checked
};

class EncMeTable : public EncMe, public ::testing::WithParamInterface<MeCase> {};

TEST_P(EncMeTable, Decides) {
  const MeCase& c = GetParam();
  fill_ref(c.ref);
  const int ox = c.col * 16, oy = c.row * 16;
  fill_src([&](int x, int y) { return c.src(x, y, ox, oy); });
  if (c.left_intra_sad > 0) {
    Mp4EncMbMode* left = mb(c.row, c.col - 1);
    left->intra = 1;
    left->sad = c.left_intra_sad;
  }
  vop_->coMV[c.row * vop_->mb_num_x + c.col] = c.co_mv;
  Mp4EncMbMode* m = mb(c.row, c.col);
  Mp4Enc_MotionEstimation(vop_, m, vop_->mb_cache_ptr);
  EXPECT_EQ(m->intra, c.intra);
  EXPECT_EQ(m->mb_kind, c.intra ? 0 : 2);
  EXPECT_EQ(m->mv.x, c.mv.x);
  EXPECT_EQ(m->mv.y, c.mv.y);
  if (c.sad >= 0) {
    EXPECT_EQ(m->sad, c.sad);
  }
  const Mp4EncMotionVector co = vop_->coMV[c.row * vop_->mb_num_x + c.col];
  EXPECT_EQ(co.x, c.mv.x);
  EXPECT_EQ(co.y, c.mv.y);
  if (!c.intra) {
    // The prediction is the reference at the vector (full-pel here).
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        ASSERT_EQ(vop_->mb_cache_ptr->pred_mb_pixel.pMBBfrY[y * 16 + x],
                  *ref_at(ox + x + c.mv.x / 2, oy + y + c.mv.y / 2));
      }
    }
  }
}

// n samples one above a flat value, the rest flat.
std::function<int(int, int, int, int)> flat_plus(int value, int n) {
  return [=](int x, int y, int, int) { return value + (y * 16 + x < n ? 1 : 0); };
}

const MeCase kMeCases[] = {
    {"StaticPictureStopsAtZero", 3, 4, texture, [](int x, int y, int ox, int oy) { return texture(ox + x, oy + y); },
     {0, 0}, 0, 0, {0, 0}, 0},
    {"ZeroSadOf127CountsAs127", 3, 4, [](int, int) { return 100; }, flat_plus(100, 127), {0, 0}, 0, 0, {0, 0}, 127},
    {"ZeroSadOf128CountsAs1", 3, 4, [](int, int) { return 100; }, flat_plus(100, 128), {0, 0}, 0, 0, {0, 0}, 1},
    {"BestOf1280StaysInterWithLowerActivity", 3, 4, [](int, int) { return 100; }, flat_plus(105, 127), {0, 0}, 0, 0,
     {0, 0}, 1280},
    {"BestOf1281WithLowerActivityIsIntra", 3, 4, [](int, int) { return 100; }, flat_plus(105, 128), {0, 0}, 0, 1,
     {0, 0}, 128},
    {"ActivityBelowAnIntraNeighbourIsIntraAtOnce", 3, 4, texture, flat_plus(90, 0), {0, 0}, 5000, 1, {0, 0}, 0},
    {"PreviousVectorIsTaken", 3, 4, texture,
     [](int x, int y, int ox, int oy) { return texture(ox + x + 3, oy + y - 2); }, {6, -4}, 0, 0, {6, -4}, 0},
    {"DiamondReachesTwoPels", 3, 4, texture,
     [](int x, int y, int ox, int oy) { return texture(ox + x + 2, oy + y); }, {0, 0}, 0, 0, {4, 0}, 0},
    // On a quadratic ramp the previous vector (30, 0), full-pel 15, beats
    // the zero vector but not the threshold: no diamond runs, which from 15
    // would have found the exact match at 14.
    {"BestAtFullPel15RunsNoDiamond", 3, 1, [](int x, int y) { return x * x / 16 + y; },
     [](int x, int y, int ox, int oy) { return (ox + x + 14) * (ox + x + 14) / 16 + oy + y; }, {30, 0}, 0, 0,
     {30, 0}, -1},
    {"VectorsMayPointOutsideInMpeg4", 0, 0, texture,
     [](int x, int y, int, int) { return texture(x > 0 ? x - 1 : 0, y); }, {0, 0}, 0, 0, {-2, 0}, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, EncMeTable, ::testing::ValuesIn(kMeCases),
                         [](const ::testing::TestParamInfo<MeCase>& info) { return std::string(info.param.name); });

// An H.263 MB at each edge, whose best match lies outside the picture:
// no examined prediction reads outside, and the chosen one does not.
TEST_F(EncMe, H263PredictionsStayInsideThePicture) {
  struct Edge {
    int row, col, dx, dy;
  };
  const Edge edges[] = {{4, 0, -1, 0}, {4, 10, 1, 0}, {0, 5, 0, -1}, {8, 5, 0, 1}};
  for (const Edge& e : edges) {
    SCOPED_TRACE(std::to_string(e.row) + "," + std::to_string(e.col));
    SetUp();
    fill_ref(texture);
    const int ox = e.col * 16, oy = e.row * 16;
    // The border-extended reference, read as an MPEG-4 search would.
    fill_src([&](int x, int y) { return *ref_at(ox + x + e.dx, oy + y + e.dy); });
    Mp4EncMbMode* m = mb(e.row, e.col);
    Mp4Enc_MotionEstimation_H263(vop_, m, vop_->mb_cache_ptr);
    ASSERT_EQ(m->intra, 0);
    const int x0 = ox + (m->mv.x >> 1), y0 = oy + (m->mv.y >> 1);
    EXPECT_GE(x0, 0);
    EXPECT_GE(y0, 0);
    EXPECT_LE(x0 + 16 + (m->mv.x & 1), vop_->coded_width);
    EXPECT_LE(y0 + 16 + (m->mv.y & 1), vop_->coded_height);
  }
}

// The H.263 rules that keep intra where the content crosses the picture's
// edge: a candidate vector that leaves the picture is moved inside it, an
// intra neighbour that went intra after the limit (or by copying its own
// neighbour) does not make a flat MB intra, and the diamond follows the
// motion further than two pels. And the candidates beside the left vector:
// the vectors of the MBs above and above right, and those the previous
// P-picture left for the MBs to the right and below, all measured before the
// early stop, with the zero vector's favour whichever neighbour brings it.
struct H263Case {
  const char* name;
  int row, col;
  std::function<int(int, int)> ref;
  std::function<int(int, int, int, int)> src;
  Mp4EncMotionVector co_mv;
  uint8_t left_intra_decision;  // the left MB is intra (SAD 5000) with this decision; 0: inter
  int intra;
  Mp4EncMotionVector mv;
  Mp4EncMotionVector left_mv = {0, 0};  // the left MB's vector (an inter left MB)
  Mp4EncMotionVector top_mv = {0, 0};
  Mp4EncMotionVector top_right_mv = {0, 0};
  Mp4EncMotionVector right_co_mv = {0, 0};  // the previous P-picture's vectors
  Mp4EncMotionVector below_co_mv = {0, 0};
};

class EncMeH263 : public EncMe, public ::testing::WithParamInterface<H263Case> {};

TEST_P(EncMeH263, Decides) {
  const H263Case& c = GetParam();
  vop_->short_video_header = 1;
  fill_ref(c.ref);
  const int ox = c.col * 16, oy = c.row * 16;
  fill_src([&](int x, int y) { return c.src(x, y, ox, oy); });
  if (c.left_intra_decision) {
    Mp4EncMbMode* left = mb(c.row, c.col - 1);
    left->intra = 1;
    left->sad = 5000;
    left->decision = c.left_intra_decision;
  }
  if (c.col > 0) mb(c.row, c.col - 1)->mv = c.left_mv;
  if (c.row > 0) {
    mb(c.row - 1, c.col)->mv = c.top_mv;
    mb(c.row - 1, c.col + 1)->mv = c.top_right_mv;
  }
  const int at = c.row * vop_->mb_num_x + c.col;
  vop_->coMV[at] = c.co_mv;
  vop_->coMV[at + 1] = c.right_co_mv;
  vop_->coMV[at + vop_->mb_num_x] = c.below_co_mv;
  Mp4EncMbMode* m = mb(c.row, c.col);
  Mp4Enc_MotionEstimation_H263(vop_, m, vop_->mb_cache_ptr);
  EXPECT_EQ(m->intra, c.intra);
  EXPECT_EQ(m->mv.x, c.mv.x);
  EXPECT_EQ(m->mv.y, c.mv.y);
}

int flat90(int, int) { return 90; }
int flat90_src(int, int, int, int) { return 90; }

// A gentle ramp: the zero vector of a (3, -2) pan stays far below the
// threshold, so a search that stops at the first candidate under it never
// looks at the motion.
int ramp(int x, int y) { return 60 + x / 4 + y / 4; }
int ramp_panned(int x, int y, int ox, int oy) { return ramp(ox + x + 3, oy + y - 2); }

const H263Case kH263Cases[] = {
    // In the top row the previous (6, -4) would read above the picture; moved
    // to (6, 0) it matches exactly.
    {"PreviousVectorLeavingThePictureIsMovedInside", 0, 4, texture,
     [](int x, int y, int ox, int oy) { return texture(ox + x + 3, oy + y); }, {6, -4}, 0, 0, {6, 0}},
    {"IntraNeighbourOfItsOwnSearchMakesAFlatMbIntra", 3, 4, flat90, flat90_src, {0, 0}, MP4ENC_MB_INTRA_POOR_MATCH,
     1, {0, 0}},
    {"IntraNeighbourAfterTheLimitDoesNotCount", 3, 4, flat90, flat90_src, {0, 0},
     MP4ENC_MB_INTRA_POOR_MATCH | MP4ENC_MB_LIMITED, 0, {0, 0}},
    {"IntraNeighbourByTheNeighbourTestDoesNotCount", 3, 4, flat90, flat90_src, {0, 0}, MP4ENC_MB_INTRA_NEIGHBOUR, 0,
     {0, 0}},
    {"DiamondFollowsBeyondTwoPels", 3, 4, texture,
     [](int x, int y, int ox, int oy) { return texture(ox + x + 4, oy + y); }, {0, 0}, 0, 0, {8, 0}},
    {"ZeroUnderTheThresholdStillLosesToTheVectorAbove", 3, 4, ramp, ramp_panned, {0, 0}, 0, 0, {6, -4}, {0, 0},
     {6, -4}},
    {"VectorAboveRightIsMeasured", 3, 4, ramp, ramp_panned, {0, 0}, 0, 0, {6, -4}, {0, 0}, {0, 0}, {6, -4}},
    {"PreviousVectorOfTheMbToTheRightIsMeasured", 3, 4, ramp, ramp_panned, {0, 0}, 0, 0, {6, -4}, {0, 0}, {0, 0},
     {0, 0}, {6, -4}},
    {"PreviousVectorOfTheMbBelowIsMeasured", 3, 4, ramp, ramp_panned, {0, 0}, 0, 0, {6, -4}, {0, 0}, {0, 0}, {0, 0},
     {0, 0}, {6, -4}},
    // Every vector matches a flat picture equally, under the threshold: the
    // left (2, 0) comes first but no longer ends the search, and the zero
    // vector wins by its favour though the MB above brings it before its turn.
    {"ZeroVectorFromTheMbAboveKeepsItsFavour", 3, 4, flat90, flat_plus(90, 300), {0, 0}, 0, 0, {0, 0}, {2, 0},
     {0, 0}},
};

INSTANTIATE_TEST_SUITE_P(Cases, EncMeH263, ::testing::ValuesIn(kH263Cases),
                         [](const ::testing::TestParamInfo<H263Case>& info) { return std::string(info.param.name); });

// A source half a pixel to the right of the reference gets an odd H.263
// horizontal component.
TEST_F(EncMe, H263HalfPixelShiftGivesAnOddVector) {
  fill_ref(texture);
  const int ox = 64, oy = 48;
  fill_src([&](int x, int y) { return (*ref_at(ox + x, oy + y) + *ref_at(ox + x + 1, oy + y) + 1) >> 1; });
  Mp4EncMbMode* m = mb(3, 4);
  Mp4Enc_MotionEstimation_H263(vop_, m, vop_->mb_cache_ptr);
  EXPECT_EQ(m->intra, 0);
  EXPECT_EQ(m->mv.x, 1);
  EXPECT_EQ(m->mv.y, 0);
}

TEST_F(EncMe, BorderExtensionFillsCornersWithCornerSamples) {
  fill_ref([](int x, int y) { return (x * 7 + y * 13) & 255; });
  const int w = vop_->coded_width, h = vop_->coded_height;
  struct Corner {
    int x, y, sx, sy;
  };
  for (const Corner& c : {Corner{-16, -16, 0, 0}, Corner{w + 15, -16, w - 1, 0}, Corner{-16, h + 15, 0, h - 1},
                          Corner{w + 15, h + 15, w - 1, h - 1}, Corner{-1, 5, 0, 5}, Corner{w, 7, w - 1, 7}}) {
    EXPECT_EQ(*ref_at(c.x, c.y), *ref_at(c.sx, c.sy)) << c.x << "," << c.y;
  }
  const int cs = vop_->padded_width / 2;
  uint8_t* u = vop_->ref_frm_ptr->imgYUV[1] + vop_->chroma_origin;
  u[0] = 7;
  u[(h / 2 - 1) * cs + w / 2 - 1] = 9;
  Mp4Enc_ExtendFrame(vop_);
  EXPECT_EQ(u[-8 * cs - 8], 7);
  EXPECT_EQ(u[(h / 2 + 7) * cs + w / 2 + 7], 9);
}

// The (+3, -2) camera pan end to end, with 1 and 4 workers: once the
// diamond (two full pels per VOP) has converged, after the first two
// P-VOPs, at least 90 % of the interior inter MBs carry (6, -4), and every
// MPEG-4 vector component is even.
TEST(EncMePan, ConvergesToThePan) {
  for (const enc_support::FrameSize size : {enc_support::FrameSize{176, 144}, enc_support::FrameSize{640, 480}}) {
    SCOPED_TRACE(size.width);
    enc_test::Instance instance;
    ASSERT_EQ(instance.init({size.width, size.height}), 0);
    Mp4EncConfig conf = {0, 0, 30, 7, 0, 8, 8, 0, 8};
    ASSERT_EQ(MP4EncSetConf(instance.handle(), &conf), 0);
    const int frames = 8;
    const std::vector<uint8_t> clip = enc_support::make_pan(size, frames, 3, -2);
    std::vector<uint8_t> uv(size.luma_bytes() / 2);
    for (int k = 0; k < frames; ++k) {
      const uint8_t* f = clip.data() + size.i420_bytes() * k;
      for (size_t i = 0; i < size.chroma_bytes(); ++i) {
        uv[2 * i] = f[size.luma_bytes() + i];
        uv[2 * i + 1] = f[size.luma_bytes() + size.chroma_bytes() + i];
      }
      Mp4EncFrameIn in = {};
      in.p_src_y = const_cast<uint8_t*>(f);
      in.p_src_uv = uv.data();
      in.time_stamp = k;
      Mp4EncStreamOut out = {};
      ASSERT_EQ(MP4EncStrmEncode(instance.handle(), &in, &out), 0);
      if (k == 0) continue;
      const Mp4EncVopMode* vop = instance.vop();
      int inter = 0, pan = 0;
      for (int r = 0; r < vop->mb_num_y; ++r) {
        for (int c = 0; c < vop->mb_num_x; ++c) {
          const Mp4EncMbMode& m = vop->pMbMode[r * vop->mb_num_x + c];
          ASSERT_EQ(m.mv.x % 2, 0) << "frame " << k;
          ASSERT_EQ(m.mv.y % 2, 0) << "frame " << k;
          if (m.intra || r == 0 || c == 0 || r == vop->mb_num_y - 1 || c == vop->mb_num_x - 1) continue;
          ++inter;
          pan += m.mv.x == 6 && m.mv.y == -4;
        }
      }
      if (k >= 3) {
        EXPECT_GE(pan * 10, inter * 9) << "frame " << k << ": " << pan << " of " << inter;
      }
    }
  }
}

}  // namespace
