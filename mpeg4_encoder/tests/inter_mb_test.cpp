// Inter MB coders on an instance whose motion estimation the test plays:
// the prediction, vector and block SADs are set by hand.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "mpeg4_encoder/src/coding/inter_mb.h"
#include "mpeg4_encoder/src/coding/intra_mb.h"
#include "mpeg4_encoder/src/motion/mv_pred.h"
#include "mpeg4_encoder/tests/encoder_fixture.h"

namespace {

class EncInterMb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(instance_.init({176, 144}), 0);
    vop()->step_size = 4;
    cache()->pred_mb_pixel.pMBBfrY = cache()->ref_mb_bfr[0];
  }
  Mp4EncVopMode* vop() { return instance_.vop(); }
  Mp4EncMbCache* cache() { return vop()->mb_cache_ptr; }
  Mp4EncMbMode* mb(int x, int y) { return vop()->pMbMode + y * vop()->mb_num_x + x; }

  // Source = prediction + a residual pattern scaled by amplitude, per block.
  void set_pixels(const int amplitude[6]) {
    uint8_t* pred[3] = {cache()->pred_mb_pixel.pMBBfrY, cache()->pred_mb_pixel.pMBBfrU, cache()->pred_mb_pixel.pMBBfrV};
    uint8_t* src[3] = {cache()->mb_pixel.pMBBfrY, cache()->mb_pixel.pMBBfrU, cache()->mb_pixel.pMBBfrV};
    for (int i = 0; i < 256; ++i) {
      const int b = (i / 128) * 2 + (i % 16) / 8;
      pred[0][i] = static_cast<uint8_t>(100 + i % 7);
      src[0][i] = static_cast<uint8_t>(pred[0][i] + ((i * 5) % 3 - 1) * amplitude[b]);
    }
    for (int p = 1; p < 3; ++p) {
      for (int i = 0; i < 64; ++i) {
        pred[p][i] = static_cast<uint8_t>(120 + i % 5);
        src[p][i] = static_cast<uint8_t>(pred[p][i] + ((i * 7) % 3 - 1) * amplitude[3 + p]);
      }
    }
  }

  std::string bits() { return enc_test::written_bits(vop()->bitstrm_ptr); }

  enc_test::Instance instance_;
};

// A luma block whose SAD is below 16 QP stays uncoded whatever its residual;
// at 16 QP it is transformed. Chroma SADs are computed with the residual.
TEST_F(EncInterMb, SadBelowSixteenQpSkipsTheBlock) {
  const int amplitude[6] = {20, 20, 20, 20, 0, 20};
  set_pixels(amplitude);
  Mp4EncMbMode* m = mb(1, 1);
  m->intra = 0;
  m->mb_kind = 2;
  const int32_t sads[4] = {63, 64, 0, 1000};
  memcpy(m->blk_sad, sads, sizeof sads);
  Mp4Enc_DctQuantInterMB(vop(), m, cache());
  EXPECT_EQ(m->cbp, (1 << 4) | (1 << 2) | 1) << "blocks 1, 3 and 5";
}

// The P-VOP header: one bit for a not-coded MB; with a vector and no
// pattern it is coded (MCBPC inter, CBPY of the complement).
TEST_F(EncInterMb, PVopHeaders) {
  struct Case {
    uint8_t intra, kind, cbp;
    int16_t mvx;
    const char* bits;
    uint8_t not_coded;
  };
  const Case cases[] = {
      {0, 2, 0, 0, "1", 1},
      {0, 2, 0, 2, "0 1 11", 0},             // MCBPC inter CBPC 0, CBPY of 15 ^ 0
      {0, 2, 0x3F, 0, "0 0001 01 0011", 0},  // CBPC 3, CBPY of 15 ^ 15 = 0
      {1, 0, 0, 0, "0 0001 1 0 0011", 0},    // intra: ac_pred_flag 0, CBPY(0)
  };
  for (const Case& c : cases) {
    Mp4EncMbMode* m = mb(2, 2);
    m->intra = c.intra;
    m->mb_kind = c.kind;
    m->cbp = c.cbp;
    m->mv = {c.mvx, 0};
    Mp4Enc_InitBitstrm(vop());
    Mp4Enc_EncMBHeadOfPVOP(vop(), m);
    EXPECT_EQ(bits(), enc_test::pattern(c.bits)) << c.bits;
    EXPECT_EQ(m->not_coded, c.not_coded);
  }
}

// The single-pass coder writes the bits and the reconstruction of the
// entropy pass followed by the analysis reconstruction.
TEST_F(EncInterMb, SinglePassEqualsEntropyThenReconstruction) {
  const int amplitude[6] = {30, 0, 9, 40, 12, 25};
  set_pixels(amplitude);
  Mp4EncMbMode* m = mb(3, 2);
  m->intra = 0;
  m->mb_kind = 2;
  m->mv = {3, -5};
  for (int b = 0; b < 4; ++b) m->blk_sad[b] = 5000;
  Mp4Enc_DctQuantInterMB(vop(), m, cache());
  ASSERT_NE(m->cbp, 0);
  const int pw = vop()->padded_width;
  std::vector<uint8_t> rec_a(static_cast<size_t>(pw) * 16 + 2 * 8 * (pw / 2)), rec_b = rec_a;

  Mp4Enc_InitBitstrm(vop());
  Mp4Enc_VlcInterMB(vop(), m);
  const std::string two_pass = bits();
  Mp4Enc_RecInterMB(vop(), m, cache(), rec_a.data(), rec_a.data() + pw * 16, rec_a.data() + pw * 16 + 8 * (pw / 2));

  Mp4Enc_InitBitstrm(vop());
  Mp4Enc_VlcAndRecInterMB(vop(), m, cache(), rec_b.data(), rec_b.data() + pw * 16, rec_b.data() + pw * 16 + 8 * (pw / 2));
  EXPECT_EQ(bits(), two_pass);
  EXPECT_TRUE(rec_a == rec_b);
  // The reconstruction is near the source.
  for (int r = 0; r < 16; ++r) {
    for (int c = 0; c < 16; ++c) {
      EXPECT_NEAR(rec_a[r * pw + c], cache()->mb_pixel.pMBBfrY[r * 16 + c], 12) << r << "," << c;
    }
  }
}

// The median predictor: all three neighbours, the last column (C missing),
// the first row (left only) and the first row of a worker's range.
TEST_F(EncInterMb, MedianPredictor) {
  EXPECT_EQ(Mp4_GetMedianofThree(5, -3, 9), 5);
  EXPECT_EQ(Mp4_GetMedianofThree(-3, 5, 1), 1);
  const int nx = vop()->mb_num_x;
  for (int x = 0; x < nx; ++x) {
    mb(x, 0)->mv = {static_cast<int16_t>(2 * x), static_cast<int16_t>(-x)};
    mb(x, 1)->mv = {static_cast<int16_t>(10 + x), 4};
  }
  struct Case {
    int x, y;
    uint8_t first_row;
    int16_t px, py;
  };
  // Row 0 holds (2x, -x), row 1 (10 + x, 4); 11 MB columns.
  const Case cases[] = {
      {3, 1, 0, 8, -3},    // A (12, 4), B (6, -3), C (8, -4)
      {10, 1, 0, 19, 0},   // last column: median(A (19, 4), B (20, -10), 0)
      {4, 0, 0, 6, -3},    // first row: the left vector
      {4, 1, 1, 13, 4},    // first row of a range: the left vector
      {0, 1, 0, 0, 0},     // first column: median(0, B (0, 0), C (2, -1))
      {0, 0, 0, 0, 0},     // no neighbour
  };
  for (const Case& c : cases) {
    Mp4EncMbMode* m = mb(c.x, c.y);
    m->mb_x = static_cast<uint8_t>(c.x);
    m->mb_y = static_cast<uint8_t>(c.y);
    m->first_row_of_range = c.first_row;
    const Mp4EncMotionVector expected = {c.px, c.py};
    Mp4EncMotionVector out = {99, 99};
    Mp4Enc_Get16x16MVPred(vop(), m, &out);
    EXPECT_EQ(out.x, expected.x) << c.x << "," << c.y;
    EXPECT_EQ(out.y, expected.y) << c.x << "," << c.y;
  }
}

}  // namespace
