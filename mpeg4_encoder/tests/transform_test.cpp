// The transforms against a double-precision reference on random blocks: the
// inverse transform by the IEEE 1180 accuracy procedure, the forward
// transform within 1 of the exact orthonormal DCT.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>

#include "mpeg4_encoder/src/kernels/pixel_kernels.h"

namespace {

// Checks the NEON DCT kernels against a plain floating-point transform built from a precomputed
// cosine matrix. For the inverse, random pixels go through the reference forward transform, the
// coefficients are rounded to integers, and kernel and reference both invert those same integers
// so that their outputs can be compared. For the forward direction a row kernel runs once per
// block, and its output is copied for each column kernel, because those work in place. The
// generators have fixed seeds, so a failing block comes up again on a rerun with the same library.
struct Basis {
  double c[8][8];  // c[k][n] = C(k) / 2 * cos((2n + 1) k pi / 16)
  Basis() {
    for (int k = 0; k < 8; ++k) {
      for (int n = 0; n < 8; ++n) {
        c[k][n] = (k == 0 ? sqrt(0.5) : 1.0) / 2.0 * cos((2 * n + 1) * k * M_PI / 16.0);
      }
    }
  }
};
const Basis kBasis;

// Separable orthonormal 2-D transforms over raster blocks (index 8 row + column).
// forward: out[8 v + u] from in[8 y + x]; inverse the transpose.
void separable(const double* in, double* out, bool forward) {
  // Rows first, then columns; tmp[8r + k] holds output k of row r. Swapping the indexes of c is
  // enough to invert, because the inverse of an orthonormal matrix is its transpose.
  double tmp[64];
  for (int r = 0; r < 8; ++r) {
    for (int k = 0; k < 8; ++k) {
      double s = 0;
      for (int n = 0; n < 8; ++n) s += (forward ? kBasis.c[k][n] : kBasis.c[n][k]) * in[8 * r + n];
      tmp[8 * r + k] = s;
    }
  }
  for (int c = 0; c < 8; ++c) {
    for (int k = 0; k < 8; ++k) {
      double s = 0;
      for (int n = 0; n < 8; ++n) s += (forward ? kBasis.c[k][n] : kBasis.c[n][k]) * tmp[8 * n + c];
      out[8 * k + c] = s;
    }
  }
}

void reference_fdct(const double* in, double* out) { separable(in, out, true); }
void reference_idct(const double* in, double* out) { separable(in, out, false); }

int32_t clip(double v, int32_t lo, int32_t hi) {
  // Halves round upward, so 2.5 gives 3 and -2.5 gives -2; the clamp follows the rounding.
  const double r = floor(v + 0.5);
  return static_cast<int32_t>(std::min<double>(hi, std::max<double>(lo, r)));
}

struct Ieee1180Case {
  int32_t low, high;
  int sign;
};

class InverseTransformAccuracy : public ::testing::TestWithParam<Ieee1180Case> {};

TEST_P(InverseTransformAccuracy, MeetsIeee1180) {
  const auto c = GetParam();
  // The seed differs for each of the six cases: high 255 gives 1946 or 1944 depending on the sign.
  std::mt19937 rng(1180 + c.high * 3 + c.sign);
  std::uniform_int_distribution<int32_t> dist(c.low, c.high);
  const int kBlocks = 10000;
  double err_sum[64] = {}, sq_sum[64] = {};
  int peak = 0;
  for (int b = 0; b < kBlocks; ++b) {
    double pixels[64], coeff_d[64], ref_out[64];
    // A sign of -1 mirrors the range, so -256..255 becomes -255..256.
    for (double& p : pixels) p = c.sign * dist(rng);
    reference_fdct(pixels, coeff_d);
    int32_t coeff[64];
    for (int i = 0; i < 64; ++i) {
      coeff[i] = clip(coeff_d[i], -2048, 2047);
      // The reference must start from the same rounded integers as the kernel, or the rounding of
      // the coefficients would be counted as kernel error.
      coeff_d[i] = coeff[i];
    }
    reference_idct(coeff_d, ref_out);
    arm_IDCTiFix_inter_neon(coeff);
    for (int i = 0; i < 64; ++i) {
      const int32_t want = clip(ref_out[i], -256, 255);
      // Clamped to the same range as want, so overshoot beyond -256..255 is not scored.
      const int32_t got = std::min(255, std::max(-256, coeff[i]));
      const int e = got - want;
      peak = std::max(peak, abs(e));
      // Signed errors cancel out and so expose bias; the squares below do not cancel and expose
      // noise.
      err_sum[i] += e;
      sq_sum[i] += e * e;
    }
  }
  double worst_mse = 0, worst_me = 0, total_se = 0, total_e = 0;
  for (int i = 0; i < 64; ++i) {
    worst_mse = std::max(worst_mse, sq_sum[i] / kBlocks);
    worst_me = std::max(worst_me, fabs(err_sum[i] / kBlocks));
    total_se += sq_sum[i];
    total_e += err_sum[i];
  }
  // Over 10000 blocks, 0.06 allows a squared-error sum of 600 at one position and 0.015 a net
  // error of 150. Over all 640000 samples the limits come to 12800 and 960.
  EXPECT_LE(peak, 1);
  EXPECT_LE(worst_mse, 0.06);
  EXPECT_LE(total_se / (64.0 * kBlocks), 0.02);
  EXPECT_LE(worst_me, 0.015);
  EXPECT_LE(fabs(total_e) / (64.0 * kBlocks), 0.0015);
}

INSTANTIATE_TEST_SUITE_P(EncTransforms, InverseTransformAccuracy,
                         ::testing::Values(Ieee1180Case{-256, 255, 1}, Ieee1180Case{-256, 255, -1},
                                           Ieee1180Case{-5, 5, 1}, Ieee1180Case{-5, 5, -1},
                                           Ieee1180Case{-300, 300, 1},
                                           Ieee1180Case{-300, 300, -1}));

TEST(EncTransforms, InverseOfZeroIsZero) {
  int32_t coeff[64] = {};
  arm_IDCTiFix_inter_neon(coeff);
  for (int32_t v : coeff) EXPECT_EQ(v, 0);
}

// Runs a column kernel on a copy of the row-pass output and checks every
// coefficient against the exact DCT of the input.
struct ForwardCheck {
  // Borrowed: the caller's array must outlive the check.
  const double* exact;
  int blocks = 0;
  // The H.263 forms clamp large levels, so only the MPEG-4 forms are scored;
  // the H.263 forms are held to agree with them.
  void column(const int32_t* rows, int32_t (*kernel)(int32_t*, int32_t), int32_t* out,
              bool scored) {
    // The kernel overwrites its argument, and the caller feeds the same rows to several kernels.
    memcpy(out, rows, 64 * sizeof(int32_t));
    kernel(out, 65536);
    if (scored) score(out);
  }
  void column(const int32_t* rows, int32_t (*kernel)(int32_t*, int32_t, int32_t), int32_t* out,
              bool scored) {
    memcpy(out, rows, 64 * sizeof(int32_t));
    kernel(out, 1, 65536);  // QP 1: no dead zone
    if (scored) score(out);
  }
  void score(const int32_t* got) {
    for (int i = 0; i < 64; ++i) {
      // The exact value is not rounded: for 10.4 both 10 and 11 pass, while 9 is off by 1.4 and
      // fails.
      const double e = fabs(got[i] - exact[i]);
      EXPECT_LE(e, 1.0) << "coefficient " << i << " of block " << blocks;
    }
  }
};

int32_t clamp127(int32_t v) { return std::min(127, std::max(-127, v)); }

void expect_h263_forms_agree(const int32_t* mpeg4, const int32_t* h263, bool intra) {
  // The intra DC at index 0 must match unclamped; other levels saturate, so 300 must become 127.
  // In inter blocks index 0 is clamped like the rest.
  if (intra) {
    EXPECT_EQ(h263[0], mpeg4[0]);
  }
  for (int i = intra ? 1 : 0; i < 64; ++i) EXPECT_EQ(h263[i], clamp127(mpeg4[i])) << i;
}

TEST(EncTransforms, ForwardTransformOfPixelsIsWithinOneOfExact) {
  std::mt19937 rng(2024);
  std::uniform_int_distribution<int> dist(0, 255);
  alignas(16) uint8_t mb[256];
  for (int b = 0; b < 3000; ++b) {
    // Flat-ish blocks now and then as well as full-range noise.
    const int spread = b % 3 == 0 ? 8 : 255;
    // Leaves room for the spread: with spread 8 the base is at most 247, so the sum stays within
    // 255. With spread 255 the base is 0.
    const int base = dist(rng) * (255 - spread) / 255;
    for (uint8_t& p : mb) p = static_cast<uint8_t>(base + dist(rng) * spread / 255);
    double pixels[64], exact[64];
    // Takes the top-left 8x8 block of a macroblock 16 pixels wide: i = 9 reads mb[17].
    for (int i = 0; i < 64; ++i) pixels[i] = mb[16 * (i / 8) + i % 8];
    reference_fdct(pixels, exact);
    alignas(16) int32_t rows[64], a[64], h[64];
    arm_fdct8x8_C_row_neon(mb, rows);
    ForwardCheck check{exact};
    check.blocks = b;
    check.column(rows, arm_fdct8x8_int_col_intra_neon, a, true);
    check.column(rows, arm_fdct8x8_int_col_intra_h263_neon, h, false);
    expect_h263_forms_agree(a, h, true);
    // Reuses a and h, so the intra pair must have been compared before this point.
    check.column(rows, arm_fdct8x8_int_col_inter_neon, a, true);
    check.column(rows, arm_fdct8x8_int_col_inter_h263_neon, h, false);
    expect_h263_forms_agree(a, h, false);
    if (HasFailure()) break;
  }
}

TEST(EncTransforms, ForwardTransformOfResidualsIsWithinOneOfExact) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> dist(-255, 255);
  for (int b = 0; b < 3000; ++b) {
    // Integer division truncates toward zero, so scale 16 gives residuals of -15..15.
    const int scale = b % 4 == 0 ? 16 : 1;  // small residuals as well as full range
    alignas(16) int32_t rows[64], a[64], h[64];
    double residual[64], exact[64];
    for (int i = 0; i < 64; ++i) {
      rows[i] = dist(rng) / scale;
      residual[i] = rows[i];
    }
    reference_fdct(residual, exact);
    // Works in place, which is why the reference reads the copy in residual.
    arm_fdct8x8_int_row_neon(rows);
    ForwardCheck check{exact};
    check.blocks = b;
    check.column(rows, arm_fdct8x8_int_col_inter_neon, a, true);
    check.column(rows, arm_fdct8x8_int_col_inter_h263_neon, h, false);
    expect_h263_forms_agree(a, h, false);
    if (HasFailure()) break;
  }
}

}  // namespace
