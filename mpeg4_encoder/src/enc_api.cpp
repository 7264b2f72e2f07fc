// The exported functions: they check their arguments once, here, and hand
// over to the set-up, the headers and the writer.
#include <string.h>

#include "mpeg4_encoder/include/mp4enc_api.h"
#include "mpeg4_encoder/src/bitstream.h"
#include "mpeg4_encoder/src/frame.h"
#include "mpeg4_encoder/src/headers.h"
#include "mpeg4_encoder/src/mem_pool.h"
#include "mpeg4_encoder/src/osal_log.h"
#include "mpeg4_encoder/src/records.h"
#include "mpeg4_encoder/src/setup.h"

#ifndef MP4ENC_BUILD
// Fallback for builds that do not define MP4ENC_BUILD on the compiler command line; MP4EncPreInit
// logs the string.
#define MP4ENC_BUILD "unknown"
#endif

namespace {

constexpr int32_t kOk = 0;
// Mp4Enc_EncodeFrame has its own -2 (negative timestamp) and -3 (output overflow), and
// MP4EncStrmEncode passes them through, so there a code alone does not tell the two sets apart.
constexpr int32_t kBadArgument = -2;
constexpr int32_t kNoMemory = -3;

// Only reported by MP4EncGetCodecCapability; the sizes MP4EncInit takes are decided by
// Mp4Enc_SideIsAccepted.
constexpr int32_t kMaxCapabilityWidth = 1280;
constexpr int32_t kMaxCapabilityHeight = 720;

// Null both for a null handle and for one whose context pointer is still null, so callers need a
// single check.
Mp4EncContext* context_of(MP4Handle* handle) {
  return handle ? static_cast<Mp4EncContext*>(handle->context) : nullptr;
}

// The context with both parameter records, or null.
Mp4EncContext* configured_context_of(MP4Handle* handle) {
  Mp4EncContext* ctx = context_of(handle);
  return ctx && ctx->vol_mode_ptr && ctx->vop_mode_ptr ? ctx : nullptr;
}

// Flags and small counts arrive as 32-bit fields but count by their lowest 8 bits: 0x101 reads as
// 1, and 0x100 reads as 0, that is, off.
uint8_t low_byte(int32_t v) { return static_cast<uint8_t>(v); }

bool in_range(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// Stops at the first problem and logs it under the name of MP4EncInit, its only caller. The
// pointer must not be null.
bool format_is_valid(const Mp4EncVideoFormat* f) {
  if (!Mp4Enc_SideIsAccepted(f->frame_width) || !Mp4Enc_SideIsAccepted(f->frame_height)) {
    OSAL_Log(MP4ENC_LOG_ERROR, "%s,%d,size %dx%d out of range\n", "MP4EncInit", __LINE__, f->frame_width,
             f->frame_height);
    return false;
  }
  if (low_byte(f->is_h263) && !Mp4Enc_IsH263Size(f->frame_width, f->frame_height)) {
    OSAL_Log(MP4ENC_LOG_ERROR, "%s,%d,no H.263 source format for %dx%d\n", "MP4EncInit", __LINE__,
             f->frame_width, f->frame_height);
    return false;
  }
  // The lower bound matters: the VOP header divides each timestamp by this value, so 0 must not
  // get through. The VOL header writes it in 16 bits.
  if (!in_range(f->time_scale, 1, kMp4EncMaxTimeResolution)) {
    OSAL_Log(MP4ENC_LOG_ERROR, "%s,%d,time resolution %d out of range\n", "MP4EncInit", __LINE__,
             f->time_scale);
    return false;
  }
  return true;
}

bool conf_is_valid(const Mp4EncConfig* conf, const Mp4EncVopMode* vop) {
  const char* problem = nullptr;
  // The quantisers are checked even with rate control on. As 0 is refused, a step_i of 0 can serve
  // MP4EncStrmEncode as the sign of an unconfigured instance.
  if (!in_range(conf->QP_IVOP, kMp4EncMinQuantiser, kMp4EncMaxQuantiser) ||
      !in_range(conf->QP_PVOP, kMp4EncMinQuantiser, kMp4EncMaxQuantiser)) {
    problem = "quantiser out of 1..31";
  } else if (low_byte(conf->RateCtrlEnable) && conf->FrameRate <= 0) {
    // Without rate control the frame rate is not checked, and a 0 is stored as it is.
    problem = "frame rate not above 0 with rate control";
  } else if ((low_byte(conf->h263En) != 0) != (vop->short_video_header != 0)) {
    // Compared as truth values, so 1 and 2 agree. The format was fixed by MP4EncInit, and the VOP
    // record's flag, which selects the frame coding path, is not rewritten by MP4EncSetConf.
    problem = "H.263 flag differs from the video format's";
  }
  if (!problem) return true;
  OSAL_Log(MP4ENC_LOG_ERROR, "%s,%d,%s\n", "MP4EncSetConf", __LINE__, problem);
  return false;
}

// The context goes at the first suitably aligned address of the internal
// buffer; the caller's record is advanced past it.
Mp4EncContext* place_context(MP4Handle* handle, Mp4EncBuffer* internal) {
  const uintptr_t addr = reinterpret_cast<uintptr_t>(internal->addr);
  // Rounds up to the alignment, a power of two. With an alignment of 8, address 0x1003 gives
  // (0x1003 + 7) & ~7 = 0x1008, so 5 bytes are skipped and taken is 5 + sizeof(Mp4EncContext).
  const uintptr_t start = (addr + alignof(Mp4EncContext) - 1) & ~(uintptr_t{alignof(Mp4EncContext)} - 1);
  const uint64_t taken = (start - addr) + sizeof(Mp4EncContext);
  if (taken > internal->size) {
    OSAL_Log(MP4ENC_LOG_ERROR, "%s,%d,internal memory of %u bytes cannot hold the context\n",
             "MP4EncPreInit", __LINE__, internal->size);
    return nullptr;
  }
  auto* ctx = reinterpret_cast<Mp4EncContext*>(start);
  // The zeroed record pointers are what make configured_context_of return null until MP4EncInit
  // has created both records.
  memset(ctx, 0, sizeof(*ctx));
  ctx->handle = handle;
  handle->context = ctx;
  internal->addr += taken;
  // The narrowing loses nothing, since taken was found to be at most the 32-bit size.
  internal->size -= static_cast<uint32_t>(taken);
  return ctx;
}

}  // namespace

extern "C" {

// Needs no context, so it can be called before MP4EncPreInit.
int32_t MP4EncGetCodecCapability(MP4Handle* /*handle*/, int32_t out[2]) {
  if (!out) return kBadArgument;
  out[0] = kMaxCapabilityWidth;
  out[1] = kMaxCapabilityHeight;
  return kOk;
}

int32_t MP4EncPreInit(MP4Handle* handle, Mp4EncBuffer* internal) {
  OSAL_Log(MP4ENC_LOG_INFO, "%s,%d,mpeg4_sw_encoder build %s, portable pixel kernels\n", "MP4EncPreInit",
           __LINE__, MP4ENC_BUILD);
  if (!handle) return kBadArgument;
  if (!internal) {
    OSAL_Log(MP4ENC_LOG_ERROR, "%s is NULL\n", "pInterMemBfr");
    return kNoMemory;
  }
  if (!internal->addr) {
    OSAL_Log(MP4ENC_LOG_ERROR, "%s is NULL\n", "internal memory");
    return kNoMemory;
  }
  // Must come before Mp4Enc_InitMem: it moves internal past the context, so the pool is given only
  // the bytes that remain.
  Mp4EncContext* ctx = place_context(handle, internal);
  if (!ctx) return kNoMemory;
  return Mp4Enc_InitMem(ctx, internal, MP4ENC_POOL_INTERNAL);
}

int32_t MP4Enc_ExtraMemSize(MP4Handle* handle, int32_t width, int32_t height) {
  Mp4EncContext* ctx = context_of(handle);
  if (!ctx) return kBadArgument;
  if (!Mp4Enc_SideIsAccepted(width) || !Mp4Enc_SideIsAccepted(height)) {
    OSAL_Log(MP4ENC_LOG_ERROR, "%s,%d,size %dx%d out of range\n", "MP4Enc_ExtraMemSize", __LINE__, width,
             height);
    return kBadArgument;
  }
  // Kept in the context as well as used for the size below, so this query changes state and needs
  // MP4EncPreInit first.
  ctx->thread_num = Mp4Enc_ThreadNumber(width);
  OSAL_Log(MP4ENC_LOG_INFO, "%s,%d,thread number %d\n", "MP4Enc_ExtraMemSize", 426, ctx->thread_num);
  return static_cast<int32_t>(Mp4Enc_ExtraMemBytes(width, height, ctx->thread_num));
}

int32_t MP4EncInit(MP4Handle* handle, Mp4EncBuffer* extra, Mp4EncBuffer* /*third*/,
                   Mp4EncVideoFormat* format) {
  Mp4EncContext* ctx = context_of(handle);
  // The order of the tests matters: format_is_valid reads through format, so the null check has to
  // precede it.
  if (!ctx || !format || !format_is_valid(format)) return kBadArgument;
  if (!extra || !extra->addr) {
    OSAL_Log(MP4ENC_LOG_ERROR, "%s is NULL\n", "pExtraMemBfr");
    return kNoMemory;
  }
  Mp4Enc_InitMem(ctx, extra, MP4ENC_POOL_EXTRA);
  // Both parameter records come from the internal pool set up by MP4EncPreInit, not from the extra
  // memory registered just above.
  ctx->vol_mode_ptr = Mp4Enc_NewRecord<Mp4EncVolMode>(ctx, MP4ENC_POOL_INTERNAL);
  if (!ctx->vol_mode_ptr) {
    OSAL_Log(MP4ENC_LOG_ERROR, "%s is NULL\n", "vol_mode_ptr");
    return kNoMemory;
  }
  ctx->vop_mode_ptr = Mp4Enc_NewRecord<Mp4EncVopMode>(ctx, MP4ENC_POOL_INTERNAL);
  if (!ctx->vop_mode_ptr) {
    OSAL_Log(MP4ENC_LOG_ERROR, "%s is NULL\n", "vop_mode_ptr");
    return kNoMemory;
  }
  Mp4EncVolMode* vol = ctx->vol_mode_ptr;
  Mp4EncVopMode* vop = ctx->vop_mode_ptr;
  vol->short_video_header = low_byte(format->is_h263);
  vol->width = static_cast<uint16_t>(format->frame_width);
  vol->height = static_cast<uint16_t>(format->frame_height);
  vop->short_video_header = low_byte(format->is_h263);
  vop->yuv_format = format->yuv_format;
  ctx->frame_count = 0;
  Mp4Enc_InitVolVopPara(ctx, format->time_scale);
  return Mp4Enc_InitSession(ctx);
}

int32_t MP4EncSetConf(MP4Handle* handle, Mp4EncConfig* conf) {
  Mp4EncContext* ctx = configured_context_of(handle);
  // Everything is checked before the first write, so a rejected configuration leaves the earlier
  // settings in force.
  if (!ctx || !conf || !conf_is_valid(conf, ctx->vop_mode_ptr)) return kBadArgument;
  Mp4EncVolMode* vol = ctx->vol_mode_ptr;
  Mp4EncVopMode* vop = ctx->vop_mode_ptr;
  // The number of P-VOPs after each I-VOP, loaded into pvop_count when an I-VOP is coded. With 2
  // the types run I P P I, with 0 each frame is an I-VOP; a change takes effect from the next
  // I-VOP.
  vol->PbetweenI = low_byte(conf->PbetweenI);
  vol->short_video_header = low_byte(conf->h263En);
  vol->profile_and_level_indication = low_byte(conf->profileAndLevel);
  vop->RateCtrlEnable = low_byte(conf->RateCtrlEnable);
  vop->targetBitRate = conf->targetBitRate;
  vop->FrameRate = conf->FrameRate;
  // Fits int8_t because conf_is_valid limits it to 31. With rate control off, these two values are
  // the step sizes of I- and P-VOPs.
  vop->step_i = static_cast<int8_t>(conf->QP_IVOP);
  vop->step_p = static_cast<int8_t>(conf->QP_PVOP);
  OSAL_Log(MP4ENC_LOG_INFO,
           "%s, %d, vol_mode_ptr->PbetweenI: %d, vop_mode_ptr->FrameRate: %d,                    "
           "vop_mode_ptr->targetBitRate: %d, vop_mode_ptr->RateCtrlEnable: %d,video std:%s\n",
           "MP4EncSetConf", 238, vol->PbetweenI, vop->FrameRate, vop->targetBitRate, vop->RateCtrlEnable,
           vop->short_video_header ? "H263" : "MPEG4");
  return kOk;
}

int32_t MP4EncGetConf(MP4Handle* handle, Mp4EncConfig* out) {
  Mp4EncContext* ctx = configured_context_of(handle);
  if (!ctx || !out) return kBadArgument;
  const Mp4EncVolMode* vol = ctx->vol_mode_ptr;
  const Mp4EncVopMode* vop = ctx->vop_mode_ptr;
  out->RateCtrlEnable = vop->RateCtrlEnable;
  out->targetBitRate = vop->targetBitRate;
  out->FrameRate = vop->FrameRate;
  out->QP_IVOP = vop->step_i;
  out->QP_PVOP = vop->step_p;
  out->h263En = vol->short_video_header;
  out->profileAndLevel = vol->profile_and_level_indication;
  return kOk;
}

int32_t MP4EncGenHeader(MP4Handle* handle, Mp4EncStreamOut* out) {
  Mp4EncContext* ctx = configured_context_of(handle);
  // The writer is checked too, because both records can exist although the session set-up has not
  // provided one.
  if (!ctx || !out || !ctx->vop_mode_ptr->bitstrm_ptr) return kBadArgument;
  Mp4EncVolMode* vol = ctx->vol_mode_ptr;
  Mp4EncVopMode* vop = ctx->vop_mode_ptr;
  // For H.263 no header is written here; its stream carries the parameters in each picture header.
  // The profile byte is taken from the VOL record, so MP4EncSetConf has to run first for its value
  // to appear.
  if (!vol->short_video_header) {
    Mp4Enc_EncSequenceHeader(vol, vop);
    Mp4Enc_EncVOHeader(vop);
    Mp4Enc_EncVOLHeader(vol, vop);
  }
  Mp4Enc_OutputLeftBits(vop->bitstrm_ptr);
  // Points at the encoder's own buffer, not a copy; MP4EncStrmEncode hands out its frames through
  // the same pointer.
  out->p_out_buf = vop->one_frm_bitstrm_ptr;
  // Bits rounded up to whole bytes: 37 bits give (37 + 7) / 8 = 5.
  out->strm_size = (vop->bitstrm_ptr->bits_written + 7) / 8;
  return kOk;
}

int32_t MP4EncStrmEncode(MP4Handle* handle, Mp4EncFrameIn* in, Mp4EncStreamOut* out) {
  Mp4EncContext* ctx = configured_context_of(handle);
  if (!ctx || !in || !out || !ctx->vop_mode_ptr->bitstrm_ptr) return kBadArgument;
  // A quantiser of 0 means MP4EncSetConf has not succeeded yet.
  if (ctx->vop_mode_ptr->step_i == 0) {
    OSAL_Log(MP4ENC_LOG_ERROR, "%s,%d,not configured\n", "MP4EncStrmEncode", __LINE__);
    return kBadArgument;
  }
  return Mp4Enc_EncodeFrame(ctx, in, out);
}

// Frees nothing: the context lies inside the internal buffer the caller supplied, which remains
// the caller's and must outlast the use of the handle.
int32_t MP4EncRelease(MP4Handle* handle) {
  if (!context_of(handle)) return kBadArgument;
  OSAL_Log(MP4ENC_LOG_INFO, "%s,%d\n", "MP4EncRelease", 279);
  return kOk;
}

// This and the four queries below ignore the handle and answer with constants, so they work with a
// null handle and before MP4EncPreInit.
int32_t MP4Enc_Get_Codec_Counter(MP4Handle* /*handle*/) { return 1; }
int32_t MP4Enc_get_iova(MP4Handle* /*handle*/) { return 0; }
int32_t MP4Enc_free_iova(MP4Handle* /*handle*/) { return 0; }
int32_t MP4Enc_get_IOMMU_status(MP4Handle* /*handle*/) { return 0; }
int32_t MP4Enc_NeedAlign(MP4Handle* /*handle*/) { return 0; }

}  // extern "C"
