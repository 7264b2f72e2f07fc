#include "mpeg4_encoder/src/frame.h"

#include <string.h>

#include "mpeg4_encoder/src/bitstream.h"
#include "mpeg4_encoder/src/osal_log.h"
#include "mpeg4_encoder/src/rate_control.h"
#include "mpeg4_encoder/src/setup.h"
#include "mpeg4_encoder/src/vop_loops.h"

namespace {

constexpr int32_t kIVop = 0;

// The source frame: the caller's planes, or, for a height that is not a
// multiple of 16, a copy into the internal frame whose rows below the
// picture keep their fill. Every chroma row of the picture is copied: an
// odd height's last one belongs to its last luma row alone.
void take_source(Mp4EncVopMode* vop, const Mp4EncFrameIn* in) {
  Mp4EncFrame* src = vop->src_frm_ptr;
  if (vop->height % 16 == 0) {
    src->imgYUV[0] = in->p_src_y;
    src->imgYUV[1] = in->p_src_uv;
    src->imgYUV[2] = in->p_src_v;
    return;
  }
  const size_t w = vop->coded_width, h = vop->height;
  memcpy(src->imgYUV[0], in->p_src_y, w * h);
  memcpy(src->imgYUV[1], in->p_src_uv, w * static_cast<size_t>(Mp4Enc_ChromaRows(vop->height)));
}

// What a frame that overflowed the output buffer must not change.
struct KeptState {
  int32_t last_seconds;
  int32_t h263_temporal_ref;
};

}  // namespace

int32_t Mp4Enc_JudgeFrameType(int32_t pvop_count, int32_t last_vop_result) {
  return pvop_count != 0 && last_vop_result != 0 ? 1 : 0;
}

int32_t Mp4Enc_EncodeFrame(Mp4EncContext* ctx, const Mp4EncFrameIn* in, Mp4EncStreamOut* out) {
  Mp4EncVolMode* vol = ctx->vol_mode_ptr;
  Mp4EncVopMode* vop = ctx->vop_mode_ptr;
  Mp4Enc_InitBitstrm(vop);
  int32_t type = Mp4Enc_JudgeFrameType(vop->pvop_count, vop->last_vop_result);
  if (in->force_intra) type = kIVop;
  out->vop_type = type;
  if (!in->p_src_y || !in->p_src_uv) {
    OSAL_Log(MP4ENC_LOG_ERROR, "%s,%d,input buffer is null\n", "MP4EncStrmEncode", 308);
    return -1;
  }
  if (!vop->short_video_header && in->time_stamp < 0) {
    OSAL_Log(MP4ENC_LOG_ERROR, "%s,%d,negative timestamp %d\n", "MP4EncStrmEncode", __LINE__, in->time_stamp);
    return -2;
  }
  vop->vop_coding_type = static_cast<uint8_t>(type);
  take_source(vop, in);
  const bool p_vop = type != kIVop;
  if (vop->RateCtrlEnable) {
    if (!vop->rate_ctrl_created) {
      rc_single_create(vop);
      vop->rate_ctrl_created = 1;
    }
    rc_single_before(vop);
  } else {
    vop->step_size = static_cast<uint8_t>(p_vop ? vop->step_p : vop->step_i);
  }
  OSAL_Log(MP4ENC_LOG_INFO, "%s ,Qp: %d \n", p_vop ? "PVOP" : "IVOP", vop->step_size);

  const KeptState kept = {vop->last_seconds, vop->h263_temporal_ref};
  int32_t result;
  if (p_vop) {
    // The previous reconstruction becomes the reference; the older frame is
    // overwritten by this one's.
    Mp4Enc_UpdateRefFrm(vop);
    Mp4Enc_ExtendFrame(vop);
    result = vop->short_video_header ? Mp4Enc_PVOP_H263(ctx) : Mp4Enc_PVOP(ctx, in->time_stamp);
    vop->pvop_count = static_cast<uint8_t>(vop->pvop_count - 1);
  } else {
    result = vop->short_video_header ? Mp4Enc_IVOP_H263(ctx) : Mp4Enc_IVOP(ctx, in->time_stamp);
    vop->pvop_count = vol->PbetweenI;
    memset(vop->coMV, 0, sizeof(*vop->coMV) * vop->mb_count);
  }

  Mp4EncBitstream* bs = vop->bitstrm_ptr;
  if (vop->short_video_header) {
    Mp4Enc_ByteAlign_H263(bs);
    vop->h263_temporal_ref = (vop->h263_temporal_ref + 1) % 256;
  } else {
    Mp4Enc_ByteAlign(bs);
  }
  vop->last_vop_result = static_cast<uint8_t>(result);
  const int32_t bytes = Mp4Enc_OutputLeftBits(bs);
  out->p_out_buf = vop->one_frm_bitstrm_ptr;
  out->vop_type = type;
  if (bs->overflow) {
    OSAL_Log(MP4ENC_LOG_ERROR, "%s,%d,output buffer overflow\n", "MP4EncStrmEncode", __LINE__);
    out->strm_size = 0;
    vop->last_vop_result = 0;
    vop->last_seconds = kept.last_seconds;
    vop->h263_temporal_ref = kept.h263_temporal_ref;
    return -3;
  }
  out->strm_size = static_cast<uint32_t>(bytes);
  // A frame that overflowed was never delivered: the model does not count it.
  if (vop->RateCtrlEnable) rc_single_after(vop);
  ++ctx->frame_count;
  return 0;
}
