// Forward 8x8 DCT: a 16-bit row pass that yields 16 times the 1-D
// orthonormal DCT, and a 32-bit column pass that completes the orthonormal
// 2-D DCT and quantises in the same sweep.
#include "mpeg4_encoder/src/kernels/lane_arith.h"
#include "mpeg4_encoder/src/kernels/pixel_kernels.h"

using namespace mp4enc_lanes;

namespace {

// One row of 16-bit inputs; every intermediate is a 16-bit lane.
void fdct_row(const int32_t x[8], int32_t* out) {
  // Sums of mirrored samples feed the even outputs, their differences the odd ones. Eight pixels
  // of 255 reach 2040 * 23170, which shifts down to 11540 and fits a 16-bit lane; larger inputs to
  // the in-place form can wrap.
  const int32_t s0 = lo16(x[0] + x[7]), s1 = lo16(x[1] + x[6]);
  const int32_t s2 = lo16(x[2] + x[5]), s3 = lo16(x[3] + x[4]);
  const int32_t d0 = lo16(x[0] - x[7]), d1 = lo16(x[1] - x[6]);
  const int32_t d2 = lo16(x[2] - x[5]), d3 = lo16(x[3] - x[4]);
  const int32_t a0 = lo16(s0 + s3), a1 = lo16(s1 + s2);
  const int32_t a2 = lo16(s1 - s2), a3 = lo16(s0 - s3);
  // A flat row of 100 gives a0 + a1 = 800, and 800 * 23170, rounded and shifted by 12, gives
  // out[0] = 4525; the other seven outputs are 0.
  out[0] = lo16(round_shift(mul(lo16(a0 + a1), 23170), 12));
  out[4] = lo16(round_shift(mul(lo16(a0 - a1), 23170), 12));
  out[2] = lo16(round_shift(mac(a2, 12540, a3, 30274), 12));
  out[6] = lo16(round_shift(msb(a3, 12540, a2, 30274), 12));
  const int32_t t1 = lo16(round_shift(mul(lo16(d1 - d2), 23170), 12));
  const int32_t t2 = lo16(round_shift(mul(lo16(d1 + d2), 23170), 12));
  // t1 and t2 were shifted by 12 rather than 15 and so carry an extra factor of 8. d0 and d3 are
  // multiplied by 8 to match before they are combined, and the odd outputs then shift by 15 to end
  // at the same scale as the even ones.
  const int32_t b0 = lo16(8 * d0 + t2), b1 = lo16(8 * d0 - t2);
  const int32_t b2 = lo16(8 * d3 + t1), b3 = lo16(8 * d3 - t1);
  out[1] = lo16(round_shift(mac(b0, 32138, b2, 6393), 15));
  out[7] = lo16(round_shift(msb(b0, 6393, b2, 32138), 15));
  out[3] = lo16(round_shift(msb(b1, 27246, b3, 18205), 15));
  out[5] = lo16(round_shift(mac(b3, 27246, b1, 18205), 15));
}

void fdct_rows_of_pixels(const uint8_t* src, int32_t stride, int32_t* out) {
  for (int r = 0; r < 8; ++r, src += stride) {
    int32_t x[8];
    for (int c = 0; c < 8; ++c) x[c] = src[c];
    fdct_row(x, out + 8 * r);
  }
}

enum class Rounding { kMpeg4, kH263 };

// P(v) = R18(v): MPEG-4 forms round in a 16-bit lane before the last shift.
template <Rounding R>
int32_t descale(int32_t v) {
  // Adding 2^17, half of the divisor 2^18, rounds to nearest with halves going up: 393216, which
  // is 1.5 * 2^18, gives 2, and its negative gives -1.
  if (R == Rounding::kMpeg4) return lo16(add(v, 1 << 17) >> 16) >> 2;
  return add(v, 1 << 17) >> 18;
}

// The column pass of one column u; F[v] receives coefficient (v, u).
template <Rounding R>
void fdct_column(const int32_t* blk, int u, int32_t F[8], int32_t* dc_exact) {
  // The block is in raster order, so r[0], r[8] up to r[56] are the eight rows of column u.
  const int32_t* r = blk + u;
  const int32_t s0 = add(r[0], r[56]), s1 = add(r[8], r[48]);
  const int32_t s2 = add(r[16], r[40]), s3 = add(r[24], r[32]);
  const int32_t d0 = sub(r[0], r[56]), d1 = sub(r[8], r[48]);
  const int32_t d2 = sub(r[16], r[40]), d3 = sub(r[24], r[32]);
  const int32_t a0 = add(s0, s3), a1 = add(s1, s2), a2 = sub(s1, s2), a3 = sub(s0, s3);
  // Unlike the row pass, this shifts by the full 15 bits, so t1 and t2 come out at the scale of d0
  // and d3 and need no factor of 8.
  const int32_t t1 = round_shift(mul(sub(d1, d2), 23170), 15);
  const int32_t t2 = round_shift(mul(add(d1, d2), 23170), 15);
  const int32_t b0 = add(d0, t2), b1 = sub(d0, t2), b2 = add(d3, t1), b3 = sub(d3, t1);
  // For a flat block of 100 the row pass leaves 4525 in each row of column 0. The sum 36200 * 5792
  // then descales to 800, which is 8 times the pixel value.
  const int32_t dc_product = mul(add(a0, a1), 5792);
  F[0] = descale<R>(dc_product);
  F[4] = descale<R>(mul(sub(a0, a1), 5792));
  F[2] = descale<R>(mac(a2, 3134, a3, 7568));
  F[6] = descale<R>(msb(a3, 3134, a2, 7568));
  F[1] = descale<R>(mac(b0, 8034, b2, 1598));
  F[7] = descale<R>(msb(b0, 1598, b2, 8034));
  F[3] = descale<R>(msb(b1, 6811, b3, 4551));
  F[5] = descale<R>(mac(b3, 6811, b1, 4551));
  *dc_exact = add(dc_product, 1 << 17) >> 18;
}

// |F| quantised: (magnitude * qinv) >> 16 in a 32-bit lane, kept to 16 bits.
int32_t quantise(int32_t magnitude, int32_t qinv) { return lo16(mul(magnitude, qinv) >> 16); }

template <Rounding R, bool kIntra>
int32_t fdct_columns(int32_t* blk, int32_t qp, int32_t qinv) {
  int32_t out[64];
  int32_t dc = 0;
  int32_t count = 0;
  for (int u = 0; u < 8; ++u) {
    int32_t F[8], dc_exact;
    fdct_column<R>(blk, u, F, &dc_exact);
    // Only column 0 holds the block's DC; it is saved here because the loop below quantises F[0]
    // along with the rest.
    if (u == 0) dc = dc_exact;
    for (int v = 0; v < 8; ++v) {
      const int32_t s = F[v] <= 0 ? -1 : 1;
      // The magnitude is quantised and the sign put back afterwards, so levels truncate towards
      // zero alike for both signs. Shifting a negative product would round it away from zero.
      int32_t magnitude = mul(F[v], s);
      if (!kIntra) {
        // Inter blocks lose half of qp first, which widens the range that becomes 0; the floor at
        // 0 keeps a small value from changing sign. With qp 8 and qinv 4096, -20 becomes 16 and
        // then level -1, while 3 becomes 0.
        const int32_t reduced = sub(magnitude, qp >> 1);
        magnitude = reduced > 0 ? reduced : 0;
      }
      int32_t level = s * quantise(magnitude, qinv);
      if (R == Rounding::kH263) level = level < -127 ? -127 : (level > 127 ? 127 : level);
      out[8 * v + u] = level;
    }
  }
  // The DC slot is cleared for the count and filled again after it, so an intra block with nothing
  // but DC returns 0 though blk[0] may be nonzero.
  if (kIntra) out[0] = 0;
  for (int i = 0; i < 64; ++i) count += out[i] != 0;
  if (kIntra) out[0] = dc;
  for (int i = 0; i < 64; ++i) blk[i] = out[i];
  return count;
}

}  // namespace

void arm_fdct8x8_C_row_neon(const uint8_t* src, int32_t* out) { fdct_rows_of_pixels(src, 16, out); }

void arm_fdct8x8_C_row_chroma_neon(const uint8_t* src, int32_t* out) {
  fdct_rows_of_pixels(src, 8, out);
}

void arm_fdct8x8_int_row_neon(int32_t* blk) {
  for (int r = 0; r < 8; ++r) {
    int32_t x[8];
    for (int c = 0; c < 8; ++c) x[c] = lo16(blk[8 * r + c]);
    fdct_row(x, blk + 8 * r);
  }
}

int32_t arm_fdct8x8_int_col_intra_neon(int32_t* blk, int32_t qinv) {
  // The 0 stands in the qp slot, which the intra form does not read.
  return fdct_columns<Rounding::kMpeg4, true>(blk, 0, qinv);
}

int32_t arm_fdct8x8_int_col_intra_h263_neon(int32_t* blk, int32_t qinv) {
  return fdct_columns<Rounding::kH263, true>(blk, 0, qinv);
}

int32_t arm_fdct8x8_int_col_inter_neon(int32_t* blk, int32_t qp, int32_t qinv) {
  return fdct_columns<Rounding::kMpeg4, false>(blk, qp, qinv);
}

int32_t arm_fdct8x8_int_col_inter_h263_neon(int32_t* blk, int32_t qp, int32_t qinv) {
  return fdct_columns<Rounding::kH263, false>(blk, qp, qinv);
}
