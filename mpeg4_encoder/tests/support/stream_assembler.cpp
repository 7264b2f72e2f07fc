/*
 * Assembles coded pictures from macroblock contents that the caller dictates, using the encoder's
 * own header, entropy coding and reconstruction functions directly. For each picture, vop() asks
 * the spec callback for every macroblock in raster order, fills the encoder's records from the
 * answer, then writes and reconstructs it. The instance carries state from picture to picture,
 * above all the frame that the next P picture predicts from, so init() comes first, pictures are
 * made in coding order, and recon() gives the latest one.
 */
#include "mpeg4_encoder/tests/support/stream_assembler.h"

#include <string.h>

#include "mpeg4_encoder/src/bitstream.h"
#include "mpeg4_encoder/src/coding/inter_mb.h"
#include "mpeg4_encoder/src/coding/intra_mb.h"
#include "mpeg4_encoder/src/headers.h"
#include "mpeg4_encoder/src/motion/mv_pred.h"

namespace enc_support {

bool StreamAssembler::init(bool h263, int width, int height) {
  h263_ = h263;
  if (instance_.init({width, height, 30, h263 ? 1 : 0}) != 0) return false;
  Mp4EncConfig conf = {0, 0, 30, 0, 0, 8, 8, h263 ? 1 : 0, 8};
  return MP4EncSetConf(instance_.handle(), &conf) == 0;
}

std::vector<uint8_t> StreamAssembler::header() {
  Mp4EncStreamOut out = {};
  MP4EncGenHeader(instance_.handle(), &out);
  return std::vector<uint8_t>(out.p_out_buf, out.p_out_buf + out.strm_size);
}

Mp4EncMotionVector StreamAssembler::predictor(int row, int col) {
  Mp4EncVopMode* vop = instance_.vop();
  Mp4EncMbMode* mb = vop->pMbMode + row * vop->mb_num_x + col;
  // Each macroblock row is a GOB with its own start, so H.263 takes no candidate from the row
  // above and the median comes down to the left vector, or zero in the first column.
  if (h263_) return col ? mb[-1].mv : Mp4EncMotionVector{0, 0};
  mb->mb_x = static_cast<uint8_t>(col);
  mb->mb_y = static_cast<uint8_t>(row);
  mb->first_row_of_range = 0;
  Mp4EncMotionVector p;
  Mp4Enc_Get16x16MVPred(vop, mb, &p);
  return p;
}

// The luma and chroma predictions of an inter MB from the reference frame
// (chroma vector: the luma vector halved, quarter positions to half).
void StreamAssembler::predict(const Mp4EncMbMode* mb, Mp4EncMbCache* cache) {
  const Mp4EncVopMode* vop = instance_.vop();
  const Mp4EncFrame* ref = vop->ref_frm_ptr;
  const int pw = vop->padded_width, cw = pw / 2;
  const int mx = mb->mv.x, my = mb->mv.y;
  // The vector is in half pels: the shift rounds down and the low bit selects the interpolation.
  // So mx = -3 gives -2 whole samples plus a half, which is -1.5.
  const uint8_t* y = ref->imgYUV[0] + vop->luma_origin + (16 * mb->mb_y + (my >> 1)) * pw + 16 * mb->mb_x + (mx >> 1);
  cache->pred_mb_pixel.pMBBfrY = cache->ref_mb_bfr[0];
  vop->mc16x16[2 * (mx & 1) + (my & 1)](y, cache->pred_mb_pixel.pMBBfrY, pw);
  // OR-ing in the low bit turns a quarter position into a half. A luma vector of 5 (2.5 pixels) is
  // 1.25 chroma samples and becomes 3 half pels, or 1.5; a vector of 4 becomes 2, exactly 1.
  const int cx = (mx >> 1) | (mx & 1), cy = (my >> 1) | (my & 1);
  const int at = vop->chroma_origin + (8 * mb->mb_y + (cy >> 1)) * cw + 8 * mb->mb_x + (cx >> 1);
  vop->mc8x8[2 * (cx & 1) + (cy & 1)](ref->imgYUV[1] + at, cache->pred_mb_pixel.pMBBfrU, cw);
  vop->mc8x8[2 * (cx & 1) + (cy & 1)](ref->imgYUV[2] + at, cache->pred_mb_pixel.pMBBfrV, cw);
}

std::vector<uint8_t> StreamAssembler::vop(bool p_vop, int qp, int timestamp,
                                          const std::function<MbSpec(int row, int col)>& spec) {
  Mp4EncContext* ctx = instance_.ctx();
  Mp4EncVopMode* vop = instance_.vop();
  if (p_vop) std::swap(vop->rec_frm_ptr, vop->ref_frm_ptr);
  vop->vop_coding_type = p_vop ? 1 : 0;
  vop->step_size = static_cast<uint8_t>(qp);
  Mp4Enc_InitBitstrm(vop);
  if (h263_) {
    Mp4Enc_EncH263PicHeader(vop);
  } else {
    Mp4Enc_EncVopHeader(ctx, timestamp);
  }
  Mp4EncMbCache* cache = vop->mb_cache_ptr;
  const int pw = vop->padded_width;
  for (int row = 0; row < vop->mb_num_y; ++row) {
    vop->gob_num = static_cast<uint8_t>(row);
    if (h263_ && row > 0) Mp4Enc_EncGobHeader(vop);
    for (int col = 0; col < vop->mb_num_x; ++col) {
      Mp4EncMbMode* mb = vop->pMbMode + row * vop->mb_num_x + col;
      const Mp4EncMotionVector pred = predictor(row, col);
      const MbSpec s = spec(row, col);
      // Set here as well because predictor() returns before setting them for H.263.
      mb->mb_x = static_cast<uint8_t>(col);
      mb->mb_y = static_cast<uint8_t>(row);
      mb->first_row_of_range = 0;
      mb->intra = s.intra;
      mb->mb_kind = s.intra ? 0 : 2;
      mb->cbp = s.cbp;
      // An intra macroblock must hold a zero vector, since its neighbours' predictors read this
      // field.
      mb->mv = s.intra ? Mp4EncMotionVector{0, 0} : s.mv;
      mb->pred_mv = pred;
      // H.263 uses one set of coefficient blocks, refilled for each macroblock; MPEG-4 keeps a set
      // in every macroblock record.
      int32_t* const* blocks = h263_ ? vop->pCoeff : mb->coeff;
      int32_t* counts = h263_ ? vop->nz_count : mb->nz_count;
      for (int b = 0; b < 6; ++b) {
        memcpy(blocks[b], s.levels[b], sizeof s.levels[b]);
        counts[b] = 0;
        // Intra counts leave out the DC level at index 0. Levels 50, 0, 3, -1 followed by zeros
        // count as 2 for intra and 3 for inter.
        for (int i = s.intra ? 1 : 0; i < 64; ++i) counts[b] += s.levels[b][i] != 0;
      }
      const Mp4EncFrame* rec = vop->rec_frm_ptr;
      uint8_t* ry = rec->imgYUV[0] + vop->luma_origin + 16 * row * pw + 16 * col;
      const int c_at = vop->chroma_origin + 8 * row * (pw / 2) + 8 * col;
      uint8_t* ru = rec->imgYUV[1] + c_at;
      uint8_t* rv = rec->imgYUV[2] + c_at;
      if (!s.intra) predict(mb, cache);
      if (!p_vop) {
        if (h263_) {
          Mp4Enc_EncMBHeadOfIVOP_H263(vop, mb);
          Mp4Enc_VlcAndRecIntraMB_H263(vop, mb, cache, ry, ru, rv);
        } else {
          Mp4Enc_EncMBHeadOfIVOP(vop, mb);
          Mp4Enc_VlcAndRecIntraMB(vop, mb, cache, ry, ru, rv);
        }
      } else if (h263_) {
        Mp4Enc_EncMBHeadOfPVOP_H263(vop, mb);
        if (s.intra) {
          Mp4Enc_VlcAndRecIntraMB_H263(vop, mb, cache, ry, ru, rv);
        } else {
          Mp4Enc_VlcAndRecInterMB_H263(vop, mb, cache, ry, ru, rv);
        }
      } else {
        Mp4Enc_EncMBHeadOfPVOP(vop, mb);
        if (s.intra) {
          Mp4Enc_RecIntraMB(vop, mb, cache, ry, ru, rv);
          Mp4Enc_VlcIntraMB(vop, mb);
        } else {
          Mp4Enc_RecInterMB(vop, mb, cache, ry, ru, rv);
          // A macroblock marked not_coded sends no coefficients, but it is still reconstructed
          // because the next P picture may predict from it.
          if (!mb->not_coded) Mp4Enc_VlcInterMB(vop, mb);
        }
      }
    }
    // The DC values of the row just coded become those of the row above for the next row.
    std::swap(vop->GobDCAbv, vop->GobDCCur);
  }
  Mp4EncBitstream* bs = vop->bitstrm_ptr;
  if (h263_) {
    Mp4Enc_ByteAlign_H263(bs);
    // Advanced after the picture, so its header carried the old value; 255 wraps to 0.
    vop->h263_temporal_ref = (vop->h263_temporal_ref + 1) % 256;
  } else {
    Mp4Enc_ByteAlign(bs);
  }
  const int32_t bytes = Mp4Enc_OutputLeftBits(bs);
  return std::vector<uint8_t>(vop->one_frm_bitstrm_ptr, vop->one_frm_bitstrm_ptr + bytes);
}

std::vector<uint8_t> StreamAssembler::recon() {
  const Mp4EncVopMode* vop = instance_.vop();
  const Mp4EncFrame* rec = vop->rec_frm_ptr;
  const int pw = vop->padded_width;
  std::vector<uint8_t> out;
  for (int r = 0; r < vop->height; ++r) {
    const uint8_t* p = rec->imgYUV[0] + vop->luma_origin + r * pw;
    out.insert(out.end(), p, p + vop->width);
  }
  for (int plane = 1; plane < 3; ++plane) {
    for (int r = 0; r < vop->height / 2; ++r) {
      const uint8_t* p = rec->imgYUV[plane] + vop->chroma_origin + r * (pw / 2);
      out.insert(out.end(), p, p + vop->width / 2);
    }
  }
  return out;
}

}  // namespace enc_support
