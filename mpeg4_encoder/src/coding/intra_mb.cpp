/*
 * Codes intra macroblocks and rebuilds them the way a decoder does. The transform leaves a
 * quantised DC in coefficient 0, AC levels in the rest and the pattern in mb->cbp, which the
 * header and coefficient steps then read in that order. MPEG-4 sends each DC as a difference from
 * a neighbour's reconstructed DC, held in two row buffers with six entries per MB, so MBs and
 * blocks have to be coded in raster order. H.263 sends the DC directly in eight bits. The coding
 * routines dequantise in place, so the levels are gone when they return.
 */
#include "mpeg4_encoder/src/coding/intra_mb.h"

#include <string.h>

#include "mpeg4_encoder/src/bitstream.h"
#include "mpeg4_encoder/src/coding/coef_coding.h"
#include "mpeg4_encoder/src/coding/quant_tables.h"
#include "mpeg4_encoder/src/coding/vlc_tables.h"
#include "mpeg4_encoder/src/kernels/pixel_kernels.h"

namespace {

// Mid-grey in the reconstructed DC domain: the DC is eight times the mean pixel, and 8 * 128 =
// 1024.
constexpr int32_t kMissingDc = 1024;
constexpr int32_t kDcEntriesPerMb = 6;
constexpr int32_t kH263DcScaler = 8;

uint8_t cbp_bit(int32_t block) { return static_cast<uint8_t>(1u << (5 - block)); }

// Row then column pass of one block; the DC stays unquantised.
using IntraColumnPass = int32_t (*)(int32_t* blk, int32_t qinv);

// Transforms the six blocks; returns the last count and leaves the counts
// in counts and the pattern in mb->cbp.
template <typename DcLevel>
int32_t transform_intra(const Mp4EncMbCache* cache, int32_t* const blocks[6], int32_t* counts, int32_t qp,
                        IntraColumnPass column, Mp4EncMbMode* mb, DcLevel dc_level) {
  const int32_t qinv = g_quantInverse[qp];
  int32_t count = 0;
  mb->cbp = 0;
  for (int32_t b = 0; b < 6; ++b) {
    int32_t* blk = blocks[b];
    if (b < 4) {
      arm_fdct8x8_C_row_neon(cache->mb_pixel.pMBBfrY + kMp4EncLumaBlockOffset[b], blk);
    } else {
      arm_fdct8x8_C_row_chroma_neon(b == 4 ? cache->mb_pixel.pMBBfrU : cache->mb_pixel.pMBBfrV, blk);
    }
    // The count leaves out the DC, so a flat block has count 0 and no cbp bit, yet its DC is still
    // coded.
    count = column(blk, qinv);
    // Must follow the column pass, which leaves the full-precision DC in place.
    blk[0] = dc_level(blk[0], b);
    counts[b] = count;
    if (count) mb->cbp |= cbp_bit(b);
  }
  return count;
}

// ac_pred_flag tells whether the syntax has that bit at all; when it has, the bit is sent as 0.
void put_header(Mp4EncVopMode* vop, const Mp4EncMbMode* mb, bool ac_pred_flag) {
  // Entry 0 is the stuffing code, so the chroma pattern counts from 1. With cbp 33 the codes are
  // "001" and "00010"; with the flag bit between them that makes 66 in 9 bits.
  const Mp4EncVlcCode& mcbpc = vop->mcbpc_intra_tbl[1 + (mb->cbp & 3)];
  const Mp4EncVlcCode& cbpy = vop->cbpy_tbl[mb->cbp >> 2];
  const uint32_t flag_len = ac_pred_flag ? 1 : 0;  // ac_pred_flag 0
  Mp4Enc_PutBits(vop->bitstrm_ptr, static_cast<uint32_t>(mcbpc.code) << (flag_len + cbpy.len) | cbpy.code,
                 mcbpc.len + flag_len + cbpy.len);
}

// Destination of block b in the reconstructed MB.
uint8_t* block_destination(const Mp4EncVopMode* vop, int32_t b, uint8_t* rec_y, uint8_t* rec_u, uint8_t* rec_v,
                           int32_t* stride) {
  if (b < 4) {
    *stride = vop->padded_width;
    return rec_y + (b >> 1) * 8 * vop->padded_width + (b & 1) * 8;
  }
  *stride = vop->padded_width / 2;
  return b == 4 ? rec_u : rec_v;
}

// Without AC levels the inverse transform is flat, so one value can fill the block.
void reconstruct_intra_block(const int32_t* blk, bool coded, uint8_t* dst, int32_t stride) {
  if (coded) {
    arm_IDCTiFix_intra_neon(blk, dst, stride);
  } else {
    PutIntraCoef_dc_only(blk, dst, stride);
  }
}

// Walks the scan until count nonzero levels are found, which spares the empty tail. A count below
// the true number would drop the last levels. Zero positions are not written, hence the caller's
// zero fill.
template <int32_t kFirst>
void inverse_quantise(const int32_t* levels, int32_t* out, int32_t qp, int32_t count) {
  int32_t found = 0;
  for (int32_t pos = kFirst; pos < 64 && found < count; ++pos) {
    const int32_t at = g_standard_zigzag[pos];
    if (levels[at] == 0) continue;
    // Level 3 becomes 7 * 5 = 35 at qp 5, and 7 * 4 - 1 = 27 at qp 4.
    out[at] = Mp4Enc_DequantLevel(levels[at], qp);
    ++found;
  }
}

}  // namespace

// A DC of 1000 at qp 10 becomes 56 in luma (scaler 18) and 91 in chroma (scaler 11).
int32_t Mp4Enc_DctQuantIntraMB(Mp4EncVopMode* vop, Mp4EncMbMode* mb, Mp4EncMbCache* cache) {
  const int32_t qp = vop->step_size;
  const int32_t scaler_y = g_dc_scaler_tbl_y[qp], scaler_c = g_dc_scaler_tbl_c[qp];
  return transform_intra(cache, mb->coeff, mb->nz_count, qp, arm_fdct8x8_int_col_intra_neon, mb,
                         [=](int32_t dc, int32_t b) { return Mp4Enc_DivideByScaler(dc, b < 4 ? scaler_y : scaler_c); });
}

int32_t Mp4Enc_DctQuantIntraMB_H263(Mp4EncVopMode* vop, Mp4EncMbMode* mb, Mp4EncMbCache* cache) {
  return transform_intra(cache, vop->pCoeff, vop->nz_count, vop->step_size, arm_fdct8x8_int_col_intra_h263_neon,
                         mb, [](int32_t dc, int32_t) {
                           // Divides by 8 with rounding. Level 0 is not a legal H.263 DC code and
                           // 255 is the code that stands for 128, so the range is held to 1..254.
                           const int32_t level = (2048 * dc + 8192) >> 14;
                           return level < 1 ? 1 : level > 254 ? 254 : level;
                         });
}

void Mp4Enc_EncMBHeadOfIVOP(Mp4EncVopMode* vop, Mp4EncMbMode* mb) { put_header(vop, mb, true); }

void Mp4Enc_EncMBHeadOfIVOP_H263(Mp4EncVopMode* vop, Mp4EncMbMode* mb) { put_header(vop, mb, false); }

// Reads the neighbours' intra flags from the VOP's mode array, so the MBs above and to the left
// must have their final mode by now.
void Mp4Enc_SetIntraNeighbours(const Mp4EncVopMode* vop, Mp4EncMbMode* mb) {
  const int32_t nx = vop->mb_num_x;
  const Mp4EncMbMode* here = vop->pMbMode + mb->mb_y * nx + mb->mb_x;
  const bool top = mb->mb_y > 0, left = mb->mb_x > 0;
  // The position test comes first so that an entry outside the picture is not read.
  mb->top_avail = top && here[-nx].intra;
  mb->left_avail = left && here[-1].intra;
  mb->top_left_avail = top && left && here[-nx - 1].intra;
}

// Picks the left (a) or above (c) DC by comparing both with the above-left one (b): a = 1000, b =
// 1000, c = 600 gives differences 0 and 400, so c is returned. A tie returns a.
int32_t Mp4Enc_DCPrediction(int32_t block, const Mp4EncMbMode* mb, const int16_t* cur, const int16_t* abv) {
  // These reach into the previous MB's six entries and are read only when the matching flag is
  // set, which it is not in the first column.
  const int16_t* left = cur - kDcEntriesPerMb;
  const int16_t* above_left = abv - kDcEntriesPerMb;
  auto from = [](bool avail, const int16_t* entry, int32_t b) { return avail ? entry[b] : kMissingDc; };
  int32_t a, b, c;
  switch (block) {
    case 0:
      a = from(mb->left_avail, left, 1);
      b = from(mb->top_left_avail, above_left, 3);
      c = from(mb->top_avail, abv, 2);
      break;
    case 1:
      // The left neighbour of block 1 is block 0 of the same MB, so cur[0] must already be stored
      // and needs no flag.
      a = cur[0];
      b = from(mb->top_avail, abv, 2);
      c = from(mb->top_avail, abv, 3);
      break;
    case 2:
      a = from(mb->left_avail, left, 3);
      b = from(mb->left_avail, left, 1);
      c = cur[0];
      break;
    case 3:
      a = cur[2];
      b = cur[0];
      c = cur[1];
      break;
    default:
      // Chroma predicts from the same component of the neighbouring MBs, at entry 4 or 5.
      a = from(mb->left_avail, left, block);
      b = from(mb->top_left_avail, above_left, block);
      c = from(mb->top_avail, abv, block);
      break;
  }
  const int32_t ab = a > b ? a - b : b - a;
  const int32_t bc = b > c ? b - c : c - b;
  return ab < bc ? c : a;
}

void PutIntraCoef_dc_only(const int32_t* block, uint8_t* dst, int32_t stride) {
  // The mean pixel is DC / 8, rounded: 1020 gives 128. Quantisation can push it out of pixel
  // range, hence the clamps.
  int32_t v = (2048 * block[0] + 8192) >> 14;
  if (v > 255) v = 255;
  if (v < 0) v = 0;
  for (int32_t r = 0; r < 8; ++r) memset(dst + r * stride, v, 8);
}

void Mp4Enc_Mp4IntraInvQuant(const int32_t* levels, int32_t* out, int32_t qp, int32_t count) {
  inverse_quantise<1>(levels, out, qp, count);
}

void Mp4Enc_Mp4InterInvQuant(const int32_t* levels, int32_t* out, int32_t qp, int32_t count) {
  inverse_quantise<0>(levels, out, qp, count);
}

void Mp4Enc_VlcAndRecIntraMB(Mp4EncVopMode* vop, Mp4EncMbMode* mb, Mp4EncMbCache* /*cache*/, uint8_t* rec_y,
                             uint8_t* rec_u, uint8_t* rec_v) {
  const int32_t qp = vop->step_size;
  int16_t* cur = vop->GobDCCur + kDcEntriesPerMb * mb->mb_x;
  const int16_t* abv = vop->GobDCAbv + kDcEntriesPerMb * mb->mb_x;
  for (int32_t b = 0; b < 6; ++b) {
    Mp4Enc_SetIntraNeighbours(vop, mb);
    int32_t* blk = mb->coeff[b];
    const int32_t scaler = b < 4 ? g_dc_scaler_tbl_y[qp] : g_dc_scaler_tbl_c[qp];
    const int32_t predicted = Mp4Enc_DCPrediction(b, mb, cur, abv);
    // The prediction is brought down to the level domain with this MB's scaler: 1024 with scaler 8
    // gives 128, so level 130 is sent as 2.
    Mp4Enc_IntraDC_DPCM(vop->bitstrm_ptr, blk[0] - Mp4Enc_DivideByScaler(predicted, scaler), b);
    blk[0] *= scaler;
    // Stored before the next block is predicted, since blocks 1 to 3 read earlier entries of this
    // MB.
    cur[b] = static_cast<int16_t>(blk[0]);
    const bool coded = mb->cbp & cbp_bit(b);
    if (coded) Mp4Enc_Mp4IntraTCOEF(vop->bitstrm_ptr, qp, blk, mb->nz_count[b]);
    int32_t stride;
    uint8_t* dst = block_destination(vop, b, rec_y, rec_u, rec_v, &stride);
    reconstruct_intra_block(blk, coded, dst, stride);
  }
}

void Mp4Enc_VlcAndRecIntraMB_H263(Mp4EncVopMode* vop, Mp4EncMbMode* mb, Mp4EncMbCache* /*cache*/,
                                  uint8_t* rec_y, uint8_t* rec_u, uint8_t* rec_v) {
  const int32_t qp = vop->step_size;
  for (int32_t b = 0; b < 6; ++b) {
    int32_t* blk = vop->pCoeff[b];
    const int32_t level = blk[0];
    // Code 128 is not allowed in H.263, so level 128 travels as 255; the transform's clamp at 254
    // keeps 255 free for this.
    Mp4Enc_PutBits(vop->bitstrm_ptr, level == 128 ? 255u : static_cast<uint32_t>(level), 8);
    // The scaling has to wait until the level is written, and must precede the reconstruction,
    // which expects the real DC.
    blk[0] = level * kH263DcScaler;
    const bool coded = mb->cbp & cbp_bit(b);
    if (coded) Mp4Enc_H263IntraTCOEF(vop->bitstrm_ptr, qp, blk, vop->nz_count[b], 1);
    int32_t stride;
    uint8_t* dst = block_destination(vop, b, rec_y, rec_u, rec_v, &stride);
    reconstruct_intra_block(blk, coded, dst, stride);
  }
}
