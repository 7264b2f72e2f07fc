// The pixel kernels on small fixtures whose results can be worked out by hand.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include <random>
#include <vector>

#include "mpeg4_encoder/src/kernels/pixel_kernels.h"
#include "mpeg4_encoder/src/kernels/sad_variants.h"

namespace {

// Coefficients or residuals for one 8 x 8 block, row by row. The array starts at zero, so a test
// that sets one coefficient has a complete input; the alignment is there for the vector kernels.
struct alignas(16) Block {
  int32_t v[64] = {};
};

// One packed 16 x 16 luma macroblock: sample (x, y) is px[16 * y + x]. The constructor fills all
// 256 samples, so none is read uninitialised.
struct alignas(16) Area16 {
  uint8_t px[256];
  explicit Area16(uint8_t fill = 0) { memset(px, fill, sizeof(px)); }
};

// The row pass leaves its output scaled up: eight samples of 128 become 5793, about 1024 * 4 *
// sqrt(2), in column 0 of every row. The column pass removes that scale, giving the DC 8 * 128 =
// 1024.
TEST(EncKernels, FlatBlockRowPassAndIntraColumnPass) {
  Area16 luma(128);
  alignas(8) uint8_t chroma[64];
  memset(chroma, 128, sizeof(chroma));
  Block from_luma, from_chroma;
  arm_fdct8x8_C_row_neon(luma.px, from_luma.v);
  arm_fdct8x8_C_row_chroma_neon(chroma, from_chroma.v);
  for (const Block* b : {&from_luma, &from_chroma}) {
    for (int i = 0; i < 64; ++i) EXPECT_EQ(b->v[i], i % 8 == 0 ? 5793 : 0) << "index " << i;
  }
  for (auto col : {arm_fdct8x8_int_col_intra_neon, arm_fdct8x8_int_col_intra_h263_neon}) {
    Block b = from_luma;
    // The multiplier 8192 is an eighth of 65536, yet the DC stays 1024: the intra pass does not
    // quantise index 0. Nor does it count it, hence 0 for a block whose only nonzero value is the
    // DC.
    EXPECT_EQ(col(b.v, 8192), 0);
    EXPECT_EQ(b.v[0], 1024);
    for (int i = 1; i < 64; ++i) EXPECT_EQ(b.v[i], 0);
  }
}

// Adding multiples of 65536 changes only the upper half of each 32-bit input, so both blocks must
// transform identically. The narrow values stay within -255..255, the range of a difference of two
// 8-bit samples.
TEST(EncKernels, ResidualRowPassTakesLow16Bits) {
  Block wide, narrow;
  for (int i = 0; i < 64; ++i) {
    narrow.v[i] = (i * 37) % 511 - 255;
    wide.v[i] = narrow.v[i] + (i % 2 ? 65536 : -65536 * 3);
  }
  arm_fdct8x8_int_row_neon(wide.v);
  arm_fdct8x8_int_row_neon(narrow.v);
  EXPECT_EQ(0, memcmp(wide.v, narrow.v, sizeof(wide.v)));
}

// A block of row-pass values equal down column 0 gives one nonzero
// coefficient, F at index 0.
struct ColumnCase {
  const char* name;
  int32_t (*kernel)(int32_t*, int32_t, int32_t);
  int32_t column_value;
  // A qp of 0 with a qinv of 65536 makes the level equal F. At QP 4 the multiplier 8193 is just
  // over 65536 / (2 * 4), a division by 8.
  int32_t qp;
  int32_t qinv;
  int32_t level;
};

// Runs one case and returns the level at index 0, checking that the other 63 are zero. With the
// column scale of about 4 * sqrt(2), a column value of 50 gives F = 50 / 5.657 = 8.84, rounded to
// 9, and 1697 gives 300.
int32_t inter_dc_level(const ColumnCase& c, int32_t* count) {
  Block b;
  for (int r = 0; r < 8; ++r) b.v[8 * r] = c.column_value;
  *count = c.kernel(b.v, c.qp, c.qinv);
  for (int i = 1; i < 64; ++i) EXPECT_EQ(b.v[i], 0) << c.name << " index " << i;
  return b.v[0];
}

TEST(EncKernels, InterColumnQuantisation) {
  const ColumnCase cases[] = {
      {"F 9 unquantised", arm_fdct8x8_int_col_inter_neon, 50, 0, 65536, 9},
      {"F 10 unquantised", arm_fdct8x8_int_col_inter_neon, 55, 0, 65536, 10},
      {"F 9 at QP 4", arm_fdct8x8_int_col_inter_neon, 50, 4, 8193, 0},
      {"F 10 at QP 4", arm_fdct8x8_int_col_inter_neon, 55, 4, 8193, 1},
      {"F -10 at QP 4", arm_fdct8x8_int_col_inter_neon, -56, 4, 8193, -1},
      {"F 10 at QP 4, H.263", arm_fdct8x8_int_col_inter_h263_neon, 55, 4, 8193, 1},
      {"F 300 unclamped", arm_fdct8x8_int_col_inter_neon, 1697, 0, 65536, 300},
      {"F -300 unclamped", arm_fdct8x8_int_col_inter_neon, -1697, 0, 65536, -300},
      {"F 300 clamped", arm_fdct8x8_int_col_inter_h263_neon, 1697, 0, 65536, 127},
      {"F -300 clamped", arm_fdct8x8_int_col_inter_h263_neon, -1697, 0, 65536, -127},
      {"zero residual", arm_fdct8x8_int_col_inter_neon, 0, 4, 8193, 0},
  };
  for (const auto& c : cases) {
    int32_t count = -1;
    EXPECT_EQ(inter_dc_level(c, &count), c.level) << c.name;
    // Unlike the intra passes, the inter passes include index 0 in the returned count.
    EXPECT_EQ(count, c.level != 0 ? 1 : 0) << c.name;
  }
}

TEST(EncKernels, IntraH263ColumnClampsAcLevels) {
  // Row-pass values with a large vertical step give AC levels beyond 127.
  Block mpeg4, h263;
  for (int r = 0; r < 8; ++r) mpeg4.v[8 * r] = r < 4 ? 3000 : -3000;
  // The column passes work in place, so the second input must be copied before the first pass
  // runs.
  h263 = mpeg4;
  arm_fdct8x8_int_col_intra_neon(mpeg4.v, 65536);
  const int32_t count = arm_fdct8x8_int_col_intra_h263_neon(h263.v, 65536);
  EXPECT_GT(mpeg4.v[8], 127);
  EXPECT_EQ(h263.v[8], 127);
  int32_t nonzero = 0;
  // The loop starts at 1 because the intra count leaves out the DC. The unclamped MPEG-4 levels
  // serve as the reference: each H.263 level must be the same value limited to -127..127.
  for (int i = 1; i < 64; ++i) {
    const int32_t m = mpeg4.v[i];
    EXPECT_EQ(h263.v[i], m > 127 ? 127 : (m < -127 ? -127 : m)) << i;
    nonzero += h263.v[i] != 0;
  }
  EXPECT_EQ(count, nonzero);
}

// The reference is 17 wide and high because a half-sample prediction of 16 samples reads one more
// column or row. The output is packed, so index 16 is row 1, column 0 for the 16 x 16 forms, and
// index 8 is the same place for the 8 x 8 forms.
TEST(EncKernels, HalfSampleAverages) {
  // A 17 x 17 reference of 1 with a single 2 at (1, 1).
  const int stride = 17;
  std::vector<uint8_t> ref(stride * stride, 1);
  ref[stride + 1] = 2;
  Area16 dst;
  arm_mc16x16_xhalf_yfull_neon(ref.data(), dst.px, stride);
  EXPECT_EQ(dst.px[16], 2);  // (1 + 2 + 1) >> 1, row 1
  arm_mc16x16_xfull_yhalf_neon(ref.data(), dst.px, stride);
  EXPECT_EQ(dst.px[1], 2);   // column 1 between rows 0 and 1
  // Two-sample averages round 1.5 up to 2, while here one 2 among four samples gives 1.25, which
  // rounds down to 1.
  arm_mc16x16_xyhalf_neon(ref.data(), dst.px, stride);
  EXPECT_EQ(dst.px[0], 1);   // (1 + 1 + 1 + 2 + 2) >> 2
  arm_mc16x16_xyfull_neon(ref.data(), dst.px, stride);
  EXPECT_EQ(dst.px[17], 2);
  uint8_t out8[64];
  arm_mc8x8_xhalf_yfull_neon(ref.data(), out8, stride);
  EXPECT_EQ(out8[8], 2);
  arm_mc8x8_xfull_yhalf_neon(ref.data(), out8, stride);
  EXPECT_EQ(out8[1], 2);
  arm_mc8x8_xyhalf_neon(ref.data(), out8, stride);
  EXPECT_EQ(out8[0], 1);
  arm_mc8x8_xyfull_neon(ref.data(), out8, stride);
  EXPECT_EQ(out8[9], 2);
  EXPECT_EQ(out8[63], 1);
}

using SadKernel = int32_t (*)(const uint8_t* src, const uint8_t* ref, int32_t* b, int32_t limit);

// Fixes the stride at 16, the width of a packed Area16, so that this kernel shares a signature
// with the one that takes no stride.
int32_t sad_strided(const uint8_t* src, const uint8_t* ref, int32_t* b, int32_t limit) {
  return arm_GetSad16x16_neon(src, ref, 16, b, limit);
}

int32_t sad_portable(const uint8_t* src, const uint8_t* ref, int32_t* b, int32_t limit) {
  return mp4enc_sad16x16_portable(src, ref, 16, b, limit);
}

TEST(EncKernels, SadStopsAtTheLimit) {
  // Source 0, reference 1 in block 0 (64), 2 in block 1 (128), 3 in block 2
  // (192), 4 in block 3 (256): top half 192, total 640.
  Area16 src(0), ref(0);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) ref.px[16 * y + x] = static_cast<uint8_t>(1 + (x / 8) + 2 * (y / 8));
  }
  struct {
    int32_t limit;
    // 0x7FFFFFFF reports that the candidate was given up; any other result is the complete SAD.
    int32_t result;
  } const cases[] = {
      {192, 0x7FFFFFFF},  // the top half reaches the limit
      {100, 0x7FFFFFFF},
      {639, 0x7FFFFFFF},  // the whole passes it
      {640, 640},         // equal to the total completes
      {0x7FFFFFFF, 640},
      {-1, 640},  // compared unsigned
  };
  for (SadKernel k : {&sad_strided, &arm_GetSad16x16_RefMB_neon, &sad_portable}) {
    for (const auto& c : cases) {
      // The -5 marks are impossible as SADs. They must survive when the kernel gives up, so a
      // caller's block SADs are replaced only by a completed comparison.
      int32_t b[4] = {-5, -5, -5, -5};
      EXPECT_EQ(k(src.px, ref.px, b, c.limit), c.result) << "limit " << c.limit;
      if (c.result == 0x7FFFFFFF) {
        for (int32_t v : b) EXPECT_EQ(v, -5) << "limit " << c.limit;
      } else {
        EXPECT_EQ(b[0], 64);
        EXPECT_EQ(b[1], 128);
        EXPECT_EQ(b[2], 192);
        EXPECT_EQ(b[3], 256);
      }
    }
  }
}

// The portable kernel defines the right answer for the result and the four block SADs alike. The
// generator has a fixed seed, so a failing round can be repeated.
TEST(EncKernels, Sse2SadGivesThePortableBits) {
  const Mp4EncSadFn sse2 = mp4enc_sad16x16_sse2();
  if (!sse2) GTEST_SKIP() << "no SSE2 form on this build or CPU";
  std::mt19937 rng(16);
  const int32_t stride = 48;
  std::vector<uint8_t> ref(stride * 17);
  Area16 src;
  for (int round = 0; round < 2000; ++round) {
    // Close and far candidates: a spread of 0 to 255 around a common level.
    const int spread = 1 + round % 256;
    const int level = static_cast<int>(rng() % 256);
    // A spread of 1 makes every sample equal to level, which gives a SAD of 0; a spread of 256
    // ranges from level - 128 to level + 127 before clamping.
    auto sample = [&] { return static_cast<uint8_t>(std::clamp(level + int(rng() % spread) - spread / 2, 0, 255)); };
    for (uint8_t& p : src.px) p = sample();
    for (uint8_t& p : ref) p = sample();
    // Offsets 0 to 16 cover every alignment of the reference within 16 bytes. The furthest sample
    // read is 15 * 48 + 16 + 15 = 751, inside the 816 allocated.
    const int offset = static_cast<int>(rng() % 17);
    int32_t full[4];
    const int32_t total = mp4enc_sad16x16_portable(src.px, ref.data() + offset, stride, full, 0x7FFFFFFF);
    const int32_t top = full[0] + full[1];
    // The limits sit on and beside the two sums at which a kernel can give up, the top half and
    // the total. Limits compare unsigned, so -1 is the largest one.
    for (int32_t limit : {0x7FFFFFFF, -1, 0, 1, top, top + 1, total, total - 1, total + 1,
                          static_cast<int32_t>(rng() % 65536)}) {
      // Both arrays start with the same marks, so the memcmp also catches a kernel that writes
      // block SADs when the other does not.
      int32_t want[4] = {-1, -1, -1, -1}, got[4] = {-1, -1, -1, -1};
      ASSERT_EQ(sse2(src.px, ref.data() + offset, stride, got, limit),
                mp4enc_sad16x16_portable(src.px, ref.data() + offset, stride, want, limit))
          << "round " << round << " limit " << limit;
      ASSERT_EQ(0, memcmp(got, want, sizeof(got))) << "round " << round << " limit " << limit;
    }
  }
}

// The activity is the sum of absolute differences from the macroblock's mean: 256 samples * 100 =
// 25600 when the upper eight rows are 200 and the lower eight 0.
TEST(EncKernels, MbActivity) {
  Area16 flat(77);
  EXPECT_EQ(arm_GetMBA_neon(flat.px), 0);
  Area16 halves(0);
  memset(halves.px, 200, 128);  // mean 100: every sample 100 away
  EXPECT_EQ(arm_GetMBA_neon(halves.px), 25600);
}

TEST(EncKernels, ResidualForming) {
  Area16 src(0), pred(0);
  for (int i = 0; i < 256; ++i) {
    src.px[i] = static_cast<uint8_t>(i);
    pred.px[i] = static_cast<uint8_t>(255 - i);
  }
  Block err;
  // Starting at sample 8 selects the upper right luma block, whose rows are 16 samples apart in
  // both inputs.
  arm_computeOneBlockErr_neon(err.v, src.px + 8, pred.px + 8, 0);
  EXPECT_EQ(err.v[0], 8 - 247);
  EXPECT_EQ(err.v[9], 25 - 230);  // row 1, column 1: sample 16 + 9
  alignas(8) uint8_t s8[64], p8[64];
  for (int i = 0; i < 64; ++i) {
    s8[i] = static_cast<uint8_t>(i % 2 ? 10 : 0);
    p8[i] = 5;
  }
  // The residual keeps its sign, -5 and 5 alternating, while the returned SAD adds magnitudes.
  EXPECT_EQ(arm_computeErrAndSad_neon(err.v, s8, p8), 64 * 5);
  EXPECT_EQ(err.v[0], -5);
  EXPECT_EQ(err.v[1], 5);
}

TEST(EncKernels, AddErrAndRefClampsIn16Bits) {
  // The error counts only through its low 16 bits: 65541 is 65536 + 5, so 10 becomes 15. In the
  // last case 200 + 32767 = 32967 wraps to -32569, which clamps to 0 and not to 255.
  struct {
    uint8_t pred;
    int32_t err;
    uint8_t out;
  } const cases[] = {
      {3, -7, 0}, {250, 10, 255}, {10, 65541, 15}, {100, 20, 120}, {0, -65536, 0},
      {200, 32767, 0},  // the 16-bit sum wraps negative
  };
  for (const auto& c : cases) {
    uint8_t pred[8 * 8];
    Block err;
    memset(pred, c.pred, sizeof(pred));
    for (int32_t& e : err.v) e = c.err;
    uint8_t dst[8 * 24];
    memset(dst, 0xAA, sizeof(dst));
    // The destination stride is 24 and the prediction stride 8; the 0xAA bytes between rows show
    // any write past column 7.
    arm_AddErrAndRef_neon(dst, pred, err.v, 24, 8);
    EXPECT_EQ(dst[0], c.out) << int(c.pred) << " + " << c.err;
    EXPECT_EQ(dst[7 * 24 + 7], c.out);
    EXPECT_EQ(dst[8], 0xAA);  // outside the block
  }
}

TEST(EncKernels, InverseTransformOfNegativeDc) {
  Block coeff;
  coeff.v[0] = -16;  // every sample -2
  // The inter form overwrites its coefficients with the residual, so it gets a copy and coeff
  // remains for the intra form. A lone DC gives DC / 8 everywhere: -16 / 8 = -2, which the intra
  // form, writing pixels, clamps to 0.
  Block residual = coeff;
  arm_IDCTiFix_inter_neon(residual.v);
  for (int32_t v : residual.v) EXPECT_EQ(v, -2);
  uint8_t dst[8 * 16];
  memset(dst, 0xAA, sizeof(dst));
  arm_IDCTiFix_intra_neon(coeff.v, dst, 16);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) EXPECT_EQ(dst[16 * y + x], 0);
    EXPECT_EQ(dst[16 * y + 8], 0xAA);
  }
  coeff.v[0] = 2048;  // 256 everywhere: clamped to 255
  arm_IDCTiFix_intra_neon(coeff.v, dst, 16);
  EXPECT_EQ(dst[0], 255);
}

// Chroma rows are as many bytes apart as luma rows, since each holds U and V in turn: U comes from
// even bytes and V from odd ones. For row 1, column 1 these are bytes 50 and 51.
TEST(EncKernels, SourceMbSplitsInterleavedChroma) {
  const int stride = 48;
  std::vector<uint8_t> y(stride * 16), uv(stride * 8);
  // Rows start 48 * 7 = 336 apart, 80 modulo 256, so all sixteen differ and a copy from the wrong
  // row is noticed.
  for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i * 7);
  for (size_t i = 0; i < uv.size(); ++i) uv[i] = static_cast<uint8_t>(i);
  Area16 my;
  alignas(8) uint8_t mu[64], mv[64];
  Mp4EncMbCache cache = {};
  cache.mb_pixel = {my.px, mu, mv};
  arm_ReadSrcMB_neon(y.data(), uv.data(), &cache, stride);
  for (int r = 0; r < 16; ++r) EXPECT_EQ(0, memcmp(my.px + 16 * r, &y[stride * r], 16));
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      EXPECT_EQ(mu[8 * r + c], uv[stride * r + 2 * c]);
      EXPECT_EQ(mv[8 * r + c], uv[stride * r + 2 * c + 1]);
    }
  }
}

TEST(EncKernels, PredictionCopiesUseHalfStrideForChroma) {
  Area16 py(9);
  alignas(8) uint8_t pu[64], pv[64];
  memset(pu, 1, 64);
  memset(pv, 2, 64);
  const Mp4EncMbPixel pred = {py.px, pu, pv};
  // One stride is passed for all planes: luma rows are 40 apart and chroma rows 20. Each check
  // pairs the last sample of a block with the byte after it, which must stay 0.
  const int stride = 40;
  std::vector<uint8_t> ry(stride * 16, 0), ru(stride / 2 * 8, 0), rv(stride / 2 * 8, 0);
  arm_copyRefToRecMB_neon(&pred, ry.data(), ru.data(), rv.data(), stride);
  EXPECT_EQ(ry[stride * 15 + 15], 9);
  EXPECT_EQ(ry[stride * 15 + 16], 0);
  EXPECT_EQ(ru[stride / 2 * 7 + 7], 1);
  EXPECT_EQ(ru[stride / 2 * 7 + 8], 0);
  EXPECT_EQ(rv[stride / 2 * 7 + 7], 2);
  std::vector<uint8_t> blk(8 * 30, 0);
  // Copies an 8 x 8 block from rows 16 apart to rows 30 apart.
  arm_CopyRefBlk_neon(py.px, blk.data(), 30, 16);
  EXPECT_EQ(blk[30 * 7 + 7], 9);
  EXPECT_EQ(blk[30 * 7 + 8], 0);
}

}  // namespace
