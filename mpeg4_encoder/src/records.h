// The records every unit of the encoder shares: the instance context, the VOL
// and VOP parameter records, the macroblock records and caches, frames, the
// worker arguments and the two bump pools. Fields keep their order and widths;
// sizes are whatever sizeof gives on the build's pointer width.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "mpeg4_encoder/include/mp4enc_api.h"

struct Mp4EncBitstream;
struct Mp4EncRateCtrl;
struct Mp4EncRateCtrlData;

// One bump pool over a caller buffer.
struct Mp4EncMemPool {
  uint32_t used;
  uint32_t total;
  uint8_t* base;
};

enum Mp4EncPoolId { MP4ENC_POOL_INTERNAL = 0, MP4ENC_POOL_EXTRA = 1 };

struct Mp4EncThreadArg;

struct Mp4EncContext {
  MP4Handle* handle;
  struct Mp4EncVolMode* vol_mode_ptr;
  struct Mp4EncVopMode* vop_mode_ptr;
  int32_t frame_count;
  Mp4EncMemPool internal_pool;
  Mp4EncMemPool extra_pool;
  int32_t thread_num;
  pthread_t* thread_handles;
  Mp4EncThreadArg* thread_args;
};

struct Mp4EncVolMode {
  uint8_t short_video_header;  // H.263 flag
  uint16_t width;
  uint16_t height;
  uint8_t quant_precision;
  uint8_t video_object_layer_shape;
  int32_t vop_time_increment_resolution;
  uint8_t obmc_disable;
  uint8_t profile_and_level_indication;
  uint8_t resync_marker_disable;
  uint8_t data_partitioned;
  uint8_t quant_type;
  uint8_t PbetweenI;
};

// A motion vector in half-pel units.
struct Mp4EncMotionVector {
  int16_t x;
  int16_t y;
};

// One entry of a code table: the code's bits and its length.
struct Mp4EncVlcCode {
  uint16_t code;
  uint16_t len;
};

// The three planes of one macroblock (luma 16 x 16, chroma 8 x 8 each).
struct Mp4EncMbPixel {
  uint8_t* pMBBfrY;
  uint8_t* pMBBfrU;
  uint8_t* pMBBfrV;
};

struct Mp4EncMbCache {
  Mp4EncMbPixel mb_pixel;       // the source MB
  Mp4EncMbPixel pred_mb_pixel;  // predictions: luma points at a ref_mb_bfr, chroma own areas
  uint8_t* ref_mb_bfr[3];       // luma predictions: chosen, -, candidate under test
};

struct Mp4EncFrame {
  uint8_t* imgYUV[3];
};

// Why motion estimation decided an MB as it did: statistics read it, and the
// H.263 intra-neighbour test asks whether a neighbour's intra verdict came
// from its own search. MP4ENC_MB_LIMITED is or-ed in when the H.263 limit to
// predictions inside the picture moved a candidate or set a position aside.
enum Mp4EncMbDecision : uint8_t {
  MP4ENC_MB_INTER_CANDIDATE = 0,  // a candidate vector: predictor, zero, previous (H.263: or a neighbour's)
  MP4ENC_MB_INTER_DIAMOND = 1,    // a diamond position (H.263: maybe half-pel)
  MP4ENC_MB_INTRA_NEIGHBOUR = 2,  // activity below an intra neighbour's
  MP4ENC_MB_INTRA_RANGE_EDGE = 3,  // best candidate at the range's edge, no diamond
  MP4ENC_MB_INTRA_POOR_MATCH = 4,  // activity below the best SAD after the diamond
  MP4ENC_MB_DECISION_MASK = 0x7f,
  MP4ENC_MB_LIMITED = 0x80,
};

struct Mp4EncMbMode {
  uint8_t not_coded;
  uint8_t intra;
  uint8_t cbp;
  uint8_t mb_kind;
  int32_t sad;
  Mp4EncMotionVector mv;
  int32_t blk_sad[4];
  int32_t nz_count[6];
  uint8_t mb_x;
  uint8_t mb_y;
  uint8_t first_row_of_range;
  uint8_t decision;  // Mp4EncMbDecision; fills what was padding
  Mp4EncMotionVector pred_mv;
  int32_t* coeff[6];
  uint8_t top_avail;
  uint8_t left_avail;
  uint8_t top_left_avail;
  uint16_t bits;  // bits the MB's header and data took in the last P-VOP; fills padding
};

struct Mp4EncThreadArg {
  struct Mp4EncVopMode* vop_mode_ptr;
  int32_t first_mb_row;
  int32_t end_mb_row;  // exclusive
  Mp4EncMbCache mb_cache;
};

// Motion compensation of one area: strided reference in, contiguous area out.
typedef void (*Mp4EncInterpolator)(const uint8_t* ref, uint8_t* dst, int32_t stride);

struct Mp4EncVopMode {
  uint8_t short_video_header;  // H.263 flag
  uint8_t mb_x;                // current MB column (H.263 loops)
  uint8_t gob_num;             // current GOB number
  uint8_t mb_num_x;
  uint8_t mb_num_y;
  uint16_t mb_count;
  uint16_t width;
  uint16_t height;
  uint16_t coded_width;
  uint16_t coded_height;
  uint16_t padded_width;
  uint16_t padded_height;
  uint16_t luma_origin;
  uint16_t chroma_origin;
  uint8_t gob_header_enable;
  uint8_t h263_source_format;
  uint8_t step_size;  // current quantiser
  int8_t step_i;
  int8_t step_p;
  uint8_t vop_coding_type;  // 0 I-VOP, 1 P-VOP
  Mp4EncMbCache* mb_cache_ptr;
  int16_t* GobDCAbv;
  int16_t* GobDCCur;
  Mp4EncMotionVector* coMV;
  uint8_t pvop_count;
  uint8_t last_vop_result;
  uint8_t time_inc_len;
  int32_t last_seconds;
  int32_t intra_dc_vlc_thr;
  uint8_t vop_fcode_forward;
  const Mp4EncVlcCode* mcbpc_intra_tbl;
  const Mp4EncVlcCode* mcbpc_inter_tbl;
  const Mp4EncVlcCode* cbpy_tbl;
  const Mp4EncVlcCode* dc_size_luma_tbl;
  const Mp4EncVlcCode* dc_size_chroma_tbl;
  const Mp4EncVlcCode* mvd_tbl;
  int32_t* pCoeff[6];
  int32_t blk_sad[4];
  int32_t nz_count[6];
  Mp4EncFrame* src_frm_ptr;
  Mp4EncFrame* rec_frm_ptr;
  Mp4EncFrame* ref_frm_ptr;
  uint8_t* one_frm_bitstrm_ptr;
  uint32_t one_frm_bitstrm_size;
  Mp4EncBitstream* bitstrm_ptr;
  Mp4EncInterpolator mc8x8[4];    // by half-pel phase: 2 * x odd + y odd
  Mp4EncInterpolator mc16x16[4];
  int32_t rate_ctrl_created;
  int32_t RateCtrlEnable;
  int32_t targetBitRate;
  int32_t FrameRate;
  int32_t yuv_format;
  int32_t h263_temporal_ref;
  Mp4EncMbMode* pMbMode;  // MB-count records in raster order
  Mp4EncRateCtrl* rc_ptr;  // the instance's rate-control model
  Mp4EncRateCtrlData* rc_data_ptr;
};
