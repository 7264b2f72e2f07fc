// Inverse 8x8 DCT in 32-bit fixed point (weights 2048 sqrt(2) cos(k pi / 16)):
// a row pass scaled by 2^8 and a column pass that removes the scale.
#include "mpeg4_encoder/src/kernels/lane_arith.h"
#include "mpeg4_encoder/src/kernels/pixel_kernels.h"

using namespace mp4enc_lanes;

namespace {

constexpr int32_t W1 = 2841, W2 = 2676, W3 = 2408, W5 = 1609, W6 = 1108, W7 = 565;

// The two passes differ only in their scaling: the row pass keeps 8 bits of
// fraction, the column pass rounds its products by 3 bits and its outputs by 14.
struct PassScale {
  int32_t dc_shift_mul;  // c0 and c4 are multiplied by this (2^11 or 2^8)
  int32_t dc_bias;
  int product_shift;
  int32_t product_bias;
  int out_shift;
};
constexpr PassScale kRowScale = {2048, 128, 0, 0, 8};
constexpr PassScale kColScale = {256, 8192, 3, 4, 14};

int32_t product(int32_t sum, const PassScale& s) { return add(sum, s.product_bias) >> s.product_shift; }

// c[k * step] are the eight inputs; out[k * step] receives the outputs.
void idct_1d(const int32_t* c, int32_t* out, int step, const PassScale& s) {
  const int32_t c0 = c[0], c1 = c[step], c2 = c[2 * step], c3 = c[3 * step];
  const int32_t c4 = c[4 * step], c5 = c[5 * step], c6 = c[6 * step], c7 = c[7 * step];
  const int32_t x0 = add(mul(c0, s.dc_shift_mul), s.dc_bias);
  const int32_t x1 = mul(c4, s.dc_shift_mul);
  const int32_t p4 = product(mac(c1, W1, c7, W7), s);
  const int32_t p5 = product(msb(c1, W7, c7, W1), s);
  const int32_t p6 = product(mac(c5, W5, c3, W3), s);
  const int32_t p7 = product(msb(c5, W3, c3, W5), s);
  const int32_t p2 = product(msb(c2, W6, c6, W2), s);
  const int32_t p3 = product(mac(c2, W2, c6, W6), s);
  const int32_t e0 = add(x0, x1), e1 = sub(x0, x1);
  const int32_t f1 = add(p4, p6), f4 = sub(p4, p6), f6 = add(p5, p7), f5 = sub(p5, p7);
  const int32_t g7 = add(e0, p3), g8 = sub(e0, p3), g3 = add(e1, p2), g0 = sub(e1, p2);
  const int32_t h2 = add(mul(add(f4, f5), 181), 128) >> 8;
  const int32_t h4 = add(mul(sub(f4, f5), 181), 128) >> 8;
  const int sh = s.out_shift;
  out[0] = add(g7, f1) >> sh;
  out[step] = add(g3, h2) >> sh;
  out[2 * step] = add(g0, h4) >> sh;
  out[3 * step] = add(g8, f6) >> sh;
  out[4 * step] = sub(g8, f6) >> sh;
  out[5 * step] = sub(g0, h4) >> sh;
  out[6 * step] = sub(g3, h2) >> sh;
  out[7 * step] = sub(g7, f1) >> sh;
}

void idct_2d(const int32_t* in, int32_t* out) {
  int32_t rows[64];
  for (int r = 0; r < 8; ++r) idct_1d(in + 8 * r, rows + 8 * r, 1, kRowScale);
  for (int c = 0; c < 8; ++c) idct_1d(rows + c, out + c, 8, kColScale);
}

}  // namespace

void arm_IDCTiFix_inter_neon(int32_t* blk) {
  int32_t out[64];
  idct_2d(blk, out);
  for (int i = 0; i < 64; ++i) blk[i] = out[i];
}

void arm_IDCTiFix_intra_neon(const int32_t* blk, uint8_t* dst, int32_t stride) {
  int32_t out[64];
  idct_2d(blk, out);
  for (int y = 0; y < 8; ++y, dst += stride) {
    for (int x = 0; x < 8; ++x) {
      const int32_t v = lo16(out[8 * y + x]);
      dst[x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
  }
}
