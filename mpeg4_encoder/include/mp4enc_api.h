/* Software MPEG-4 / H.263 encoder: the records that cross the interface and
 * the exported functions.
 *
 * The encoder allocates nothing. The caller hands over two buffers:
 *  - the internal buffer (MP4EncPreInit): the instance context and the
 *    records. 16,384 bytes always suffice; the caller may give more.
 *  - the extra buffer (MP4EncInit): frames, blocks and the output buffer;
 *    its size is what MP4Enc_ExtraMemSize returns.
 * The caller's planes have a row stride of the coded width (the width rounded
 * up to 16), for luma and for the interleaved chroma pairs alike, and hold
 * the picture's rows: height rows of luma and (height + 1) / 2 of pairs (an
 * odd height's last luma row has a chroma row of its own). Nothing below
 * them is read.
 *
 * Results: 0 success, -1 an input plane missing, -2 a record or argument
 * missing or out of range, -3 a buffer missing or a pool exhausted. */
#ifndef MPEG4_ENCODER_MP4ENC_API_H
#define MPEG4_ENCODER_MP4ENC_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MP4ENC_EXPORT __attribute__((visibility("default")))

/* The caller's handle: the encoder reads only its first field. */
typedef struct MP4Handle {
  void* context; /* the instance context, set by MP4EncPreInit */
} MP4Handle;

typedef struct Mp4EncBuffer {
  uint8_t* addr;
  uintptr_t dev_addr; /* not read */
  uint32_t size;
} Mp4EncBuffer;

typedef struct Mp4EncVideoFormat {
  int32_t is_h263;     /* low byte nonzero: H.263 */
  int32_t frame_width; /* 1..1920; H.263 only 128x96, 176x144, 352x288 */
  int32_t frame_height;
  int32_t time_scale;  /* ticks per second, 1..65535 */
  int32_t yuv_format;  /* 3: chroma pairs stored V before U */
} Mp4EncVideoFormat;

typedef struct Mp4EncConfig {
  int32_t RateCtrlEnable; /* low byte */
  int32_t targetBitRate;  /* bits per second */
  int32_t FrameRate;      /* frames per second, above 0 with rate control */
  int32_t PbetweenI;      /* P-VOPs after each I-VOP (low byte) */
  int32_t reserved;       /* neither read nor written */
  int32_t QP_IVOP;        /* 1..31 */
  int32_t QP_PVOP;        /* 1..31 */
  int32_t h263En;         /* low byte; must agree with the video format */
  int32_t profileAndLevel; /* low byte */
} Mp4EncConfig;

typedef struct Mp4EncFrameIn {
  uint8_t* p_src_y;
  uint8_t* p_src_uv; /* interleaved chroma pairs */
  uint8_t* p_src_v;
  uint32_t unused[3];
  uint8_t force_intra;
  int32_t time_stamp; /* ticks of the time resolution */
} Mp4EncFrameIn;

typedef struct Mp4EncStreamOut {
  uint8_t* p_out_buf; /* valid until the next call on the instance */
  uint32_t strm_size; /* bytes */
  int32_t vop_type;   /* 0 I-VOP, 1 P-VOP */
} Mp4EncStreamOut;

/* Writes the largest width and height (1280, 720) into out; -2 for a null out. */
MP4ENC_EXPORT int32_t MP4EncGetCodecCapability(MP4Handle* handle, int32_t out[2]);
/* Places the context in the internal buffer and advances the caller's record
 * past it; -3 for a missing or too small buffer. */
MP4ENC_EXPORT int32_t MP4EncPreInit(MP4Handle* handle, Mp4EncBuffer* internal);
/* Fixes the worker count and returns the extra buffer's size (-2 when the
 * handle has no context or the size lies outside 1..1920). */
MP4ENC_EXPORT int32_t MP4Enc_ExtraMemSize(MP4Handle* handle, int32_t width, int32_t height);
/* Carves the instance from both buffers; the third buffer is not read. */
MP4ENC_EXPORT int32_t MP4EncInit(MP4Handle* handle, Mp4EncBuffer* extra, Mp4EncBuffer* third,
                                 Mp4EncVideoFormat* format);
/* -2 and the previous configuration kept for a value out of range. */
MP4ENC_EXPORT int32_t MP4EncSetConf(MP4Handle* handle, Mp4EncConfig* conf);
/* Leaves PbetweenI and the reserved word of out as they were. */
MP4ENC_EXPORT int32_t MP4EncGetConf(MP4Handle* handle, Mp4EncConfig* out);
/* The MPEG-4 stream header (none for H.263). */
MP4ENC_EXPORT int32_t MP4EncGenHeader(MP4Handle* handle, Mp4EncStreamOut* out);
/* Codes one frame into the output buffer (out receives its address, the
 * byte count and the VOP type): -1 when the luma or chroma plane is missing,
 * -2 before a successful MP4EncSetConf or for a negative MPEG-4 timestamp,
 * -3 when the VOP does not fit the output buffer (byte count 0; the next
 * frame is an I-VOP). */
MP4ENC_EXPORT int32_t MP4EncStrmEncode(MP4Handle* handle, Mp4EncFrameIn* in, Mp4EncStreamOut* out);
MP4ENC_EXPORT int32_t MP4EncRelease(MP4Handle* handle);

/* Constant answers; none reads its argument. */
MP4ENC_EXPORT int32_t MP4Enc_Get_Codec_Counter(MP4Handle* handle); /* 1 */
MP4ENC_EXPORT int32_t MP4Enc_get_iova(MP4Handle* handle);          /* 0 */
MP4ENC_EXPORT int32_t MP4Enc_free_iova(MP4Handle* handle);         /* 0 */
MP4ENC_EXPORT int32_t MP4Enc_get_IOMMU_status(MP4Handle* handle);  /* 0 */
MP4ENC_EXPORT int32_t MP4Enc_NeedAlign(MP4Handle* handle);         /* 0 */

/* The encoder's log: levels 1 error, 2 warning, 3 info, 4 and above debug;
 * TULK_DEBUG (read at every call, 4 when unset) is the highest level written. */
MP4ENC_EXPORT void OSAL_Log(int32_t level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif /* MPEG4_ENCODER_MP4ENC_API_H */
