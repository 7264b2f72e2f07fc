#include "mpeg4_encoder/src/vop_loops.h"

#include "mpeg4_encoder/src/coding/intra_mb.h"
#include "mpeg4_encoder/src/headers.h"
#include "mpeg4_encoder/src/kernels/pixel_kernels.h"

namespace {

constexpr int32_t kYuvFormatVFirst = 3;

// The MB's places in the source and the reconstructed frame.
struct MbPlaces {
  const uint8_t* src_y;
  const uint8_t* src_uv;
  uint8_t* rec_y;
  uint8_t* rec_u;
  uint8_t* rec_v;
};

MbPlaces places_of(const Mp4EncVopMode* vop, int32_t row, int32_t col) {
  const int32_t w = vop->coded_width, pw = vop->padded_width;
  const Mp4EncFrame* src = vop->src_frm_ptr;
  const Mp4EncFrame* rec = vop->rec_frm_ptr;
  const int32_t chroma = vop->chroma_origin + row * 8 * (pw / 2) + col * 8;
  return {src->imgYUV[0] + row * 16 * w + col * 16, src->imgYUV[1] + row * 8 * w + col * 16,
          rec->imgYUV[0] + vop->luma_origin + row * 16 * pw + col * 16, rec->imgYUV[1] + chroma,
          rec->imgYUV[2] + chroma};
}

void start_intra_mb(Mp4EncMbMode* mb, int32_t row, int32_t col) {
  mb->mb_x = static_cast<uint8_t>(col);
  mb->mb_y = static_cast<uint8_t>(row);
  mb->mb_kind = 0;
  mb->intra = 1;
  mb->cbp = 0;
  mb->first_row_of_range = row == 0;
}

void swap_dc_rows(Mp4EncVopMode* vop) {
  int16_t* t = vop->GobDCAbv;
  vop->GobDCAbv = vop->GobDCCur;
  vop->GobDCCur = t;
}

}  // namespace

int32_t ReadSrcMB_wraper(const Mp4EncVopMode* vop, const uint8_t* luma, const uint8_t* chroma,
                         Mp4EncMbCache* cache, int32_t stride) {
  arm_ReadSrcMB_neon(luma, chroma, cache, stride);
  // The pointer named U always designates the Cb samples: with V stored
  // first, the even bytes just read are Cr.
  if (vop->yuv_format == kYuvFormatVFirst) {
    uint8_t* t = cache->mb_pixel.pMBBfrU;
    cache->mb_pixel.pMBBfrU = cache->mb_pixel.pMBBfrV;
    cache->mb_pixel.pMBBfrV = t;
  }
  return 0;
}

int32_t Mp4Enc_IVOP(Mp4EncContext* ctx, int32_t timestamp) {
  Mp4EncVopMode* vop = ctx->vop_mode_ptr;
  Mp4EncMbCache* cache = vop->mb_cache_ptr;
  Mp4Enc_EncVopHeader(ctx, timestamp);
  for (int32_t row = 0; row < vop->mb_num_y; ++row) {
    for (int32_t col = 0; col < vop->mb_num_x; ++col) {
      Mp4EncMbMode* mb = vop->pMbMode + row * vop->mb_num_x + col;
      start_intra_mb(mb, row, col);
      const MbPlaces at = places_of(vop, row, col);
      ReadSrcMB_wraper(vop, at.src_y, at.src_uv, cache, vop->coded_width);
      Mp4Enc_DctQuantIntraMB(vop, mb, cache);
      Mp4Enc_EncMBHeadOfIVOP(vop, mb);
      Mp4Enc_VlcAndRecIntraMB(vop, mb, cache, at.rec_y, at.rec_u, at.rec_v);
    }
    swap_dc_rows(vop);
  }
  return 1;
}

int32_t Mp4Enc_IVOP_H263(Mp4EncContext* ctx) {
  Mp4EncVopMode* vop = ctx->vop_mode_ptr;
  Mp4EncMbCache* cache = vop->mb_cache_ptr;
  Mp4Enc_EncH263PicHeader(vop);
  for (int32_t row = 0; row < vop->mb_num_y; ++row) {
    vop->gob_num = static_cast<uint8_t>(row);
    if (row > 0 && vop->gob_header_enable) Mp4Enc_EncGobHeader(vop);
    for (int32_t col = 0; col < vop->mb_num_x; ++col) {
      vop->mb_x = static_cast<uint8_t>(col);
      Mp4EncMbMode* mb = vop->pMbMode + row * vop->mb_num_x + col;
      start_intra_mb(mb, row, col);
      const MbPlaces at = places_of(vop, row, col);
      ReadSrcMB_wraper(vop, at.src_y, at.src_uv, cache, vop->coded_width);
      Mp4Enc_DctQuantIntraMB_H263(vop, mb, cache);
      Mp4Enc_EncMBHeadOfIVOP_H263(vop, mb);
      Mp4Enc_VlcAndRecIntraMB_H263(vop, mb, cache, at.rec_y, at.rec_u, at.rec_v);
    }
    swap_dc_rows(vop);
  }
  return 1;
}
