/*
 * Takes a motion-compensated macroblock from pixels to bits and back to pixels. The transform step
 * turns source minus prediction into quantised levels and records in mb->cbp which blocks have
 * any. The header step reads that pattern, so it has to run after the transform, and the
 * coefficient and reconstruction steps then use levels only where a block's bit is set. The MPEG-4
 * path keeps levels in the MB record, so reconstruction and entropy coding can be separate passes,
 * while the H.263 path works in VOP buffers and does both in one call. Intra MBs of a P-VOP are
 * also coded and rebuilt here.
 */
#include "mpeg4_encoder/src/coding/inter_mb.h"

#include <string.h>

#include "mpeg4_encoder/src/bitstream.h"
#include "mpeg4_encoder/src/coding/coef_coding.h"
#include "mpeg4_encoder/src/coding/intra_mb.h"
#include "mpeg4_encoder/src/coding/quant_tables.h"
#include "mpeg4_encoder/src/coding/vlc_tables.h"
#include "mpeg4_encoder/src/kernels/pixel_kernels.h"
#include "mpeg4_encoder/src/motion/mv_pred.h"

namespace {

constexpr int32_t kDcEntriesPerMb = 6;
// The standard mb_type of each MB kind (intra, intra+Q, inter, inter+Q, 4V).
constexpr uint32_t kMbType[5] = {3, 4, 0, 1, 2};

// Block 0 owns bit 5 and block 5 owns bit 0, so cbp >> 2 is the four-bit luma pattern behind CBPY
// and cbp & 3 is the chroma pattern behind MCBPC (U counts 2, V counts 1).
uint8_t cbp_bit(int32_t block) { return static_cast<uint8_t>(1u << (5 - block)); }

using InterColumnPass = int32_t (*)(int32_t* blk, int32_t qp, int32_t qinv);

// Runs the blocks through difference, row pass and quantising column pass, dropping those whose
// SAD is too small to be worth coding.
int32_t transform_inter(const Mp4EncMbCache* cache, int32_t* const blocks[6], int32_t* counts, const int32_t* blk_sad,
                        int32_t qp, InterColumnPass column, Mp4EncMbMode* mb) {
  const int32_t qinv = g_quantInverse[qp];
  // With qp 5 a block needs a SAD of at least 80 to be transformed.
  const int32_t skip_below = 16 * qp;
  int32_t count = 0;
  mb->cbp = 0;
  for (int32_t b = 0; b < 6; ++b) {
    int32_t* blk = blocks[b];
    if (b < 4) {
      // A skipped block leaves blk and counts[b] untouched, possibly with values of earlier work,
      // so later steps must test the cbp bit before reading either.
      if (blk_sad[b] < skip_below) continue;
      const int32_t off = kMp4EncLumaBlockOffset[b];
      arm_computeOneBlockErr_neon(blk, cache->mb_pixel.pMBBfrY + off, cache->pred_mb_pixel.pMBBfrY + off, 0);
    } else {
      const uint8_t* src = b == 4 ? cache->mb_pixel.pMBBfrU : cache->mb_pixel.pMBBfrV;
      const uint8_t* pred = b == 4 ? cache->pred_mb_pixel.pMBBfrU : cache->pred_mb_pixel.pMBBfrV;
      // No chroma SAD is handed in, so the kernel yields the residual and its SAD together; a skip
      // here comes after blk has been written.
      if (arm_computeErrAndSad_neon(blk, src, pred) < skip_below) continue;
    }
    arm_fdct8x8_int_row_neon(blk);
    count = column(blk, qp, qinv);
    counts[b] = count;
    if (count) mb->cbp |= cbp_bit(b);
  }
  // This is not a total: an empty block 5 gives 0 even if block 0 has levels, so mb->cbp is what
  // tells whether anything is coded.
  return count;
}

void put_pvop_header(Mp4EncVopMode* vop, Mp4EncMbMode* mb, bool mpeg4) {
  Mp4EncBitstream* bs = vop->bitstrm_ptr;
  // The one-bit form implies a zero vector and no residual, so both must hold; not_coded is also
  // what makes the reconstruction a plain copy.
  if (!mb->intra && mb->cbp == 0 && mb->mv.x == 0 && mb->mv.y == 0) {
    mb->not_coded = 1;
    Mp4Enc_PutBits(bs, 1, 1);
    return;
  }
  mb->not_coded = 0;
  // The largest index is 4 + 8 * 3 = 28, the last of the 29 entries.
  const Mp4EncVlcCode& mcbpc = vop->mcbpc_inter_tbl[kMbType[mb->mb_kind] + 8u * (mb->cbp & 3u)];
  // Inter MBs use the CBPY codes with the pattern inverted: an empty luma pattern 0 looks up entry
  // 15, the two-bit code.
  const uint32_t luma = mb->intra ? mb->cbp >> 2 : (mb->cbp >> 2) ^ 15u;
  const Mp4EncVlcCode& cbpy = vop->cbpy_tbl[luma];
  const uint32_t flag_len = mpeg4 && mb->intra ? 1 : 0;  // ac_pred_flag 0
  // The leading not_coded 0 comes from the extra 1 in the length. An inter MB with a vector but
  // pattern 0 gives MCBPC "1" and CBPY "11", so value 7 in 4 bits, 0111.
  Mp4Enc_PutBits(bs, static_cast<uint32_t>(mcbpc.code) << (flag_len + cbpy.len) | cbpy.code,
                 1 + mcbpc.len + flag_len + cbpy.len);
}

uint8_t* luma_destination(const Mp4EncVopMode* vop, int32_t b, uint8_t* rec_y) {
  return rec_y + (b >> 1) * 8 * vop->padded_width + (b & 1) * 8;
}

// Adds a decoded residual (or nothing) to each block's prediction.
template <typename ResidualOf>
void reconstruct_inter(const Mp4EncVopMode* vop, const Mp4EncMbMode* mb, const Mp4EncMbCache* cache,
                       uint8_t* rec_y, uint8_t* rec_u, uint8_t* rec_v, ResidualOf residual_of) {
  const int32_t pw = vop->padded_width;
  // Levels are not looked at in this case, so a pattern of 0 is enough to ignore whatever the
  // buffers hold.
  if (mb->not_coded || mb->cbp == 0) {
    arm_copyRefToRecMB_neon(&cache->pred_mb_pixel, rec_y, rec_u, rec_v, pw);
    return;
  }
  for (int32_t b = 0; b < 6; ++b) {
    const uint8_t* pred;
    uint8_t* dst;
    int32_t dst_stride, pred_stride;
    if (b < 4) {
      pred = cache->pred_mb_pixel.pMBBfrY + kMp4EncLumaBlockOffset[b];
      dst = luma_destination(vop, b, rec_y);
      dst_stride = pw;
      pred_stride = 16;
    } else {
      pred = b == 4 ? cache->pred_mb_pixel.pMBBfrU : cache->pred_mb_pixel.pMBBfrV;
      dst = b == 4 ? rec_u : rec_v;
      dst_stride = pw / 2;
      pred_stride = 8;
    }
    if (mb->cbp & cbp_bit(b)) {
      // Called only for blocks whose bit is set; the returned buffer has to stay valid until the
      // addition below.
      const int32_t* err = residual_of(b);
      arm_AddErrAndRef_neon(dst, pred, err, dst_stride, pred_stride);
    } else {
      arm_CopyRefBlk_neon(pred, dst, dst_stride, pred_stride);
    }
  }
}

}  // namespace

int32_t Mp4Enc_DctQuantInterMB(Mp4EncVopMode* vop, Mp4EncMbMode* mb, Mp4EncMbCache* cache) {
  return transform_inter(cache, mb->coeff, mb->nz_count, mb->blk_sad, vop->step_size, arm_fdct8x8_int_col_inter_neon,
                         mb);
}

// The levels go to buffers that are not indexed by MB, so coding and reconstruction must finish
// before another MB is transformed into them.
int32_t Mp4Enc_DctQuantInterMB_H263(Mp4EncVopMode* vop, Mp4EncMbMode* mb, Mp4EncMbCache* cache) {
  return transform_inter(cache, vop->pCoeff, vop->nz_count, vop->blk_sad, vop->step_size,
                         arm_fdct8x8_int_col_inter_h263_neon, mb);
}

void Mp4Enc_EncMBHeadOfPVOP(Mp4EncVopMode* vop, Mp4EncMbMode* mb) { put_pvop_header(vop, mb, true); }

void Mp4Enc_EncMBHeadOfPVOP_H263(Mp4EncVopMode* vop, Mp4EncMbMode* mb) { put_pvop_header(vop, mb, false); }

// Dequantises into a scratch block because the entropy pass still needs the levels in mb->coeff.
void Mp4Enc_RecInterMB(Mp4EncVopMode* vop, Mp4EncMbMode* mb, Mp4EncMbCache* cache, uint8_t* rec_y, uint8_t* rec_u,
                       uint8_t* rec_v) {
  alignas(16) int32_t scratch[64];
  reconstruct_inter(vop, mb, cache, rec_y, rec_u, rec_v, [&](int32_t b) {
    // Inverse quantisation writes only nonzero positions, so without this the previous block's
    // coefficients would leak in.
    memset(scratch, 0, sizeof scratch);
    Mp4Enc_Mp4InterInvQuant(mb->coeff[b], scratch, vop->step_size, mb->nz_count[b]);
    arm_IDCTiFix_inter_neon(scratch);
    return scratch;
  });
}

void Mp4Enc_RecIntraMB(Mp4EncVopMode* vop, Mp4EncMbMode* mb, Mp4EncMbCache* /*cache*/, uint8_t* rec_y,
                       uint8_t* rec_u, uint8_t* rec_v) {
  const int32_t qp = vop->step_size;
  alignas(16) int32_t scratch[64];
  for (int32_t b = 0; b < 6; ++b) {
    memset(scratch, 0, sizeof scratch);
    const int32_t scaler = b < 4 ? g_dc_scaler_tbl_y[qp] : g_dc_scaler_tbl_c[qp];
    // The DC is scaled apart from the AC levels; the inverse quantisation below starts at scan
    // position 1 and leaves it alone.
    scratch[0] = mb->coeff[b][0] * scaler;
    const bool coded = mb->cbp & cbp_bit(b);
    uint8_t* dst = b < 4 ? luma_destination(vop, b, rec_y) : b == 4 ? rec_u : rec_v;
    const int32_t stride = b < 4 ? vop->padded_width : vop->padded_width / 2;
    if (coded) {
      Mp4Enc_Mp4IntraInvQuant(mb->coeff[b], scratch, qp, mb->nz_count[b]);
      arm_IDCTiFix_intra_neon(scratch, dst, stride);
    } else {
      PutIntraCoef_dc_only(scratch, dst, stride);
    }
  }
}

// Needs the quantised levels as the transform left them. Blocks must go in order 0 to 5, since
// later luma blocks predict from the DC values of earlier ones in cur.
void Mp4Enc_VlcIntraMB(Mp4EncVopMode* vop, Mp4EncMbMode* mb) {
  const int32_t qp = vop->step_size;
  int16_t* cur = vop->GobDCCur + kDcEntriesPerMb * mb->mb_x;
  const int16_t* abv = vop->GobDCAbv + kDcEntriesPerMb * mb->mb_x;
  for (int32_t b = 0; b < 6; ++b) {
    Mp4Enc_SetIntraNeighbours(vop, mb);
    const int32_t* blk = mb->coeff[b];
    const int32_t scaler = b < 4 ? g_dc_scaler_tbl_y[qp] : g_dc_scaler_tbl_c[qp];
    const int32_t predicted = Mp4Enc_DCPrediction(b, mb, cur, abv);
    Mp4Enc_IntraDC_DPCM(vop->bitstrm_ptr, blk[0] - Mp4Enc_DivideByScaler(predicted, scaler), b);
    // Stores the DC a decoder would have, not the level: level 130 with scaler 8 gives 1040, on
    // the same scale as the predictor.
    cur[b] = static_cast<int16_t>(blk[0] * scaler);
    if (mb->cbp & cbp_bit(b)) Mp4Enc_Mp4IntraEntropy(vop->bitstrm_ptr, qp, blk, mb->nz_count[b]);
  }
}

void Mp4Enc_VlcInterMB(Mp4EncVopMode* vop, Mp4EncMbMode* mb) {
  // The predictor has to be set first, because the vector is sent as its difference from
  // mb->pred_mv.
  Mp4Enc_Get16x16MVPred(vop, mb, &mb->pred_mv);
  Mp4Enc_EncDiffMV(vop->bitstrm_ptr, mb->cbp, mb);
  for (int32_t b = 0; b < 6; ++b) {
    if (mb->cbp & cbp_bit(b)) Mp4Enc_Mp4InterEntropy(vop->bitstrm_ptr, vop->step_size, mb->coeff[b], mb->nz_count[b]);
  }
}

void Mp4Enc_VlcAndRecInterMB(Mp4EncVopMode* vop, Mp4EncMbMode* mb, Mp4EncMbCache* cache, uint8_t* rec_y,
                             uint8_t* rec_u, uint8_t* rec_v) {
  Mp4Enc_Get16x16MVPred(vop, mb, &mb->pred_mv);
  Mp4Enc_EncDiffMV(vop->bitstrm_ptr, mb->cbp, mb);
  for (int32_t b = 0; b < 6; ++b) {
    // Replaces the levels by dequantised values, so they cannot be entropy coded again afterwards.
    if (mb->cbp & cbp_bit(b)) Mp4Enc_Mp4InterTCOEF(vop->bitstrm_ptr, vop->step_size, mb->coeff[b], mb->nz_count[b]);
  }
  reconstruct_inter(vop, mb, cache, rec_y, rec_u, rec_v, [&](int32_t b) {
    // The inverse transform also runs in place, leaving a pixel residual in mb->coeff[b].
    arm_IDCTiFix_inter_neon(mb->coeff[b]);
    return mb->coeff[b];
  });
}

void Mp4Enc_VlcAndRecInterMB_H263(Mp4EncVopMode* vop, Mp4EncMbMode* mb, Mp4EncMbCache* cache, uint8_t* rec_y,
                                  uint8_t* rec_u, uint8_t* rec_v) {
  // A not-coded MB already ended with its single header bit, so nothing more may be written for
  // it.
  if (!mb->not_coded) {
    Mp4Enc_EncDiffMV(vop->bitstrm_ptr, mb->cbp, mb);
    for (int32_t b = 0; b < 6; ++b) {
      // The intra routine serves inter blocks too: starting at position 0 makes the first
      // coefficient an ordinary level instead of a separately coded DC.
      if (mb->cbp & cbp_bit(b)) Mp4Enc_H263IntraTCOEF(vop->bitstrm_ptr, vop->step_size, vop->pCoeff[b], vop->nz_count[b], 0);
    }
  }
  reconstruct_inter(vop, mb, cache, rec_y, rec_u, rec_v, [&](int32_t b) {
    arm_IDCTiFix_inter_neon(vop->pCoeff[b]);
    return vop->pCoeff[b];
  });
}
