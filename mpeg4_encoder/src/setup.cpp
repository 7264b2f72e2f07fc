/*
 * Prepares an encoder instance: chooses a worker count, computes the bytes of the extra buffer,
 * fills parameter defaults and carves the areas the coding loops use. Mp4Enc_InitVolVopPara has to
 * run before Mp4Enc_InitSession, which derives its sizes from the picture size copied into the VOP
 * record and reads the time resolution from the VOL record. Records come from the internal pool;
 * sample, coefficient and stream areas come from the extra pool, whose size Mp4Enc_ExtraMemBytes
 * must keep in step with the carving. The first area that cannot be taken ends the set-up with -3,
 * and areas already taken are not given back here.
 */
#include "mpeg4_encoder/src/setup.h"

#include <atomic>

#include <string.h>

#include "mpeg4_encoder/src/bitstream.h"
#include "mpeg4_encoder/src/coding/vlc_tables.h"
#include "mpeg4_encoder/src/kernels/pixel_kernels.h"
#include "mpeg4_encoder/src/mem_pool.h"
#include "mpeg4_encoder/src/osal_log.h"
#include "mpeg4_encoder/src/rate_control.h"

namespace {

// A luma of 16 with both chroma samples at 128 is black in limited-range YUV.
constexpr int32_t kLumaFill = 16;
constexpr int32_t kChromaFill = 128;
constexpr uint32_t kMbBytes = 256;     // a 16 x 16 area
constexpr uint32_t kBlockBytes = 64;   // an 8 x 8 area
constexpr uint32_t kCoeffBytes = 256;  // 64 coefficients of 32 bits
constexpr uint32_t kDcRowBytesPerMb = 12;  // six 16-bit DC values

// Per-MB bytes of the extra buffer: the MB record (rounded to its
// alignment), six coefficient blocks and a coMV entry.
constexpr uint32_t kPerMbBytes = ((sizeof(Mp4EncMbMode) + 7) & ~7u) + 6 * kCoeffBytes + 4;

// Rounds up to a multiple of 16: 145 + 15 = 160 stays 160 once the low four bits are cleared,
// while 144 + 15 = 159 falls back to 144.
uint32_t round16(int32_t v) { return (static_cast<uint32_t>(v) + 15) & ~15u; }

// Takes an area from a pool, naming it (prefix and name) in the log when the
// pool is out.
template <typename T = uint8_t>
bool take(Mp4EncContext* ctx, T** area, uint32_t size, uint32_t alignment, int32_t pool,
          const char* name, const char* prefix = "") {
  *area = static_cast<T*>(Mp4Enc_MemAlloc(ctx, size, alignment, pool));
  if (*area) return true;
  OSAL_Log(MP4ENC_LOG_ERROR, "%s%s is NULL\n", prefix, name);
  return false;
}

template <typename T>
bool take_record(Mp4EncContext* ctx, T** record, const char* name) {
  // Records are charged to the internal pool, so Mp4Enc_ExtraMemBytes does not count them.
  return take(ctx, record, sizeof(T), alignof(T), MP4ENC_POOL_INTERNAL, name);
}

// The source MB and chroma prediction areas of an MB cache. The instance's
// cache is named from "vop_mode_ptr->", a worker's from "mb_cache_ptr".
bool carve_cache_pixels(Mp4EncContext* ctx, Mp4EncMbCache* c, const char* prefix) {
  // Entry i here describes the pointer in slots[i] below, so both lists must be changed together.
  // The five areas add up to 256 + 4 x 64 = 512 bytes.
  static const struct {
    uint32_t size, alignment;
    const char* name;
  } kAreas[5] = {{kMbBytes, 16, "mb_cache_ptr->mb_pixel.pMBBfrY"},
                 {kBlockBytes, 8, "mb_cache_ptr->mb_pixel.pMBBfrU"},
                 {kBlockBytes, 8, "mb_cache_ptr->mb_pixel.pMBBfrV"},
                 {kBlockBytes, 8, "mb_cache_ptr->pred_mb_pixel.pMBBfrU"},
                 {kBlockBytes, 8, "mb_cache_ptr->pred_mb_pixel.pMBBfrV"}};
  uint8_t** const slots[5] = {&c->mb_pixel.pMBBfrY, &c->mb_pixel.pMBBfrU, &c->mb_pixel.pMBBfrV,
                              &c->pred_mb_pixel.pMBBfrU, &c->pred_mb_pixel.pMBBfrV};
  for (int i = 0; i < 5; ++i) {
    const auto& a = kAreas[i];
    if (!take(ctx, slots[i], a.size, a.alignment, MP4ENC_POOL_EXTRA, a.name, prefix)) return false;
  }
  return true;
}

// The three luma prediction areas of an MB cache.
bool carve_cache_predictions(Mp4EncContext* ctx, Mp4EncMbCache* c, const char* prefix) {
  static const char* const kNames[3] = {"mb_cache_ptr->ref_mb_bfr[0]", "mb_cache_ptr->ref_mb_bfr[1]",
                                        "mb_cache_ptr->ref_mb_bfr[2]"};
  for (int i = 0; i < 3; ++i) {
    if (!take(ctx, &c->ref_mb_bfr[i], kMbBytes, 16, MP4ENC_POOL_EXTRA, kNames[i], prefix)) return false;
  }
  return true;
}

void set_sizes(Mp4EncVopMode* vop) {
  vop->h263_temporal_ref = 0;
  // A side of at most 1920 gives at most 120 macroblocks, which fits the 8-bit counts, and the
  // largest product, 14400, fits the 16-bit mb_count. A height of 120 becomes 8 rows and a coded
  // height of 128.
  vop->mb_num_x = static_cast<uint8_t>((vop->width + 15) / 16);
  vop->mb_num_y = static_cast<uint8_t>((vop->height + 15) / 16);
  vop->mb_count = static_cast<uint16_t>(vop->mb_num_x * vop->mb_num_y);
  vop->coded_width = static_cast<uint16_t>(vop->mb_num_x * 16);
  vop->coded_height = static_cast<uint16_t>(vop->mb_num_y * 16);
  vop->padded_width = static_cast<uint16_t>(vop->coded_width + 32);
  vop->padded_height = static_cast<uint16_t>(vop->coded_height + 32);
  // Offsets of the first picture sample inside a padded plane: 16 rows and 16 columns in for luma,
  // 8 and 8 for chroma. A coded width of 176 has a padded width of 208, so luma starts at 16 x 208
  // + 16 = 3344 and chroma at 8 x 104 + 8 = 840.
  vop->luma_origin = static_cast<uint16_t>(16 * vop->padded_width + 16);
  vop->chroma_origin = static_cast<uint16_t>(8 * vop->padded_width / 2 + 8);
}

void set_h263(Mp4EncVolMode* vol, Mp4EncVopMode* vop) {
  vol->quant_type = 0;
  vop->gob_header_enable = 1;
  // The width alone picks the code because the three sizes in kMp4EncH263Sizes have different
  // widths. It reads coded_width, so set_sizes must have run.
  switch (vop->coded_width) {
    case 352: vop->h263_source_format = 3; break;
    case 176: vop->h263_source_format = 2; break;
    case 128: vop->h263_source_format = 1; break;
    default: vop->h263_source_format = 0; break;
  }
}

bool carve_instance_cache(Mp4EncContext* ctx, Mp4EncVopMode* vop) {
  // The && matters: the pixel areas are stored through mb_cache_ptr, which must exist first.
  return take_record(ctx, &vop->mb_cache_ptr, "vop_mode_ptr->mb_cache_ptr") &&
         carve_cache_pixels(ctx, vop->mb_cache_ptr, "vop_mode_ptr->");
}

bool carve_coeff_blocks(Mp4EncContext* ctx, int32_t* blocks[6], const char* name) {
  for (int i = 0; i < 6; ++i) {
    if (!take(ctx, &blocks[i], kCoeffBytes, 16, MP4ENC_POOL_EXTRA, name)) return false;
  }
  return true;
}

bool carve_frame_records(Mp4EncContext* ctx, Mp4EncVopMode* vop) {
  return take_record(ctx, &vop->src_frm_ptr, "vop_mode_ptr->src_frm_ptr") &&
         take_record(ctx, &vop->rec_frm_ptr, "vop_mode_ptr->rec_frm_ptr") &&
         take_record(ctx, &vop->ref_frm_ptr, "vop_mode_ptr->ref_frm_ptr");
}

// The internal source frame of a picture whose height is not a multiple of
// 16: the rows below the picture keep their fill in every frame. The
// chroma fill starts below the picture's last chroma row, which an odd
// height has for its last luma row alone: every frame's copy writes it.
bool carve_source_copy(Mp4EncContext* ctx, Mp4EncVopMode* vop) {
  const uint32_t w = vop->coded_width, h = vop->coded_height, height = vop->height;
  // For a height of 145 the coded height is 160 and chroma_rows is 73, so the fills below cover
  // luma rows 145 to 159 and chroma rows 73 to 79. Rounding down to 72 would leave the fill
  // overlapping a row that each frame's copy writes.
  const uint32_t chroma_rows = static_cast<uint32_t>(Mp4Enc_ChromaRows(vop->height));
  uint8_t** yuv = vop->src_frm_ptr->imgYUV;
  if (!take(ctx, &yuv[0], w * h, 16, MP4ENC_POOL_EXTRA, "vop_mode_ptr->src_frm_ptr->imgYUV[0]") ||
      !take(ctx, &yuv[1], w * h / 2, 8, MP4ENC_POOL_EXTRA, "vop_mode_ptr->src_frm_ptr->imgYUV[1]")) {
    return false;
  }
  // No third area is taken: this points halfway into the chroma area. The coding loops read source
  // chroma through imgYUV[1] alone, as interleaved rows of w bytes.
  yuv[2] = yuv[1] + w * h / 4;
  memset(yuv[0] + height * w, kLumaFill, (h - height) * w);
  memset(yuv[1] + chroma_rows * w, kChromaFill, (h / 2 - chroma_rows) * w);
  return true;
}

bool carve_padded_frame(Mp4EncContext* ctx, Mp4EncFrame* frame, uint32_t luma_bytes,
                        const char* const names[3]) {
  return take(ctx, &frame->imgYUV[0], luma_bytes, 16, MP4ENC_POOL_EXTRA, names[0]) &&
         take(ctx, &frame->imgYUV[1], luma_bytes / 4, 8, MP4ENC_POOL_EXTRA, names[1]) &&
         take(ctx, &frame->imgYUV[2], luma_bytes / 4, 8, MP4ENC_POOL_EXTRA, names[2]);
}

bool carve_padded_frames(Mp4EncContext* ctx, Mp4EncVopMode* vop) {
  static const char* const kRec[3] = {"vop_mode_ptr->rec_frm_ptr->imgYUV[0]",
                                      "vop_mode_ptr->rec_frm_ptr->imgYUV[1]",
                                      "vop_mode_ptr->rec_frm_ptr->imgYUV[2]"};
  static const char* const kRef[3] = {"vop_mode_ptr->ref_frm_ptr->imgYUV[0]",
                                      "vop_mode_ptr->ref_frm_ptr->imgYUV[1]",
                                      "vop_mode_ptr->ref_frm_ptr->imgYUV[2]"};
  // The borders are part of the area: 176 x 144 gives 208 x 176 = 36608 luma bytes, and each
  // chroma plane takes a quarter of that, 9152.
  const uint32_t luma = static_cast<uint32_t>(vop->padded_width) * vop->padded_height;
  return carve_padded_frame(ctx, vop->rec_frm_ptr, luma, kRec) &&
         carve_padded_frame(ctx, vop->ref_frm_ptr, luma, kRef);
}

// Bits of vop_time_increment: the bit length of R - 1, at least 1.
uint8_t time_increment_length(int32_t resolution) {
  // For a resolution of 30 the loop shifts 29 right until nothing is left, which takes 5 bits; a
  // resolution of 1 leaves 0 and keeps the minimum of 1. The limit of 32 keeps the shift count
  // below the width of the type.
  uint8_t bits = 1;
  while (bits < 32 && (static_cast<uint32_t>(resolution - 1) >> bits) != 0) ++bits;
  return bits;
}

bool carve_row_buffers(Mp4EncContext* ctx, Mp4EncVopMode* vop) {
  const int32_t extra = MP4ENC_POOL_EXTRA;
  const uint32_t dc_row = kDcRowBytesPerMb * vop->mb_num_x;
  if (!take(ctx, &vop->GobDCAbv, dc_row, 8, extra, "vop_mode_ptr->GobDCAbv") ||
      !take(ctx, &vop->GobDCCur, dc_row, 8, extra, "vop_mode_ptr->GobDCCur") ||
      !take(ctx, &vop->coMV, 4u * vop->mb_count, 8, extra, "vop_mode_ptr->coMV")) {
    return false;
  }
  // Pool memory is not assumed to be zero, so the vectors are cleared explicitly; the two DC rows
  // above are left as they come.
  memset(vop->coMV, 0, 4u * vop->mb_count);
  return carve_cache_predictions(ctx, vop->mb_cache_ptr, "vop_mode_ptr->");
}

void set_interpolators(Mp4EncVopMode* vop) {
  // Index: 2 x (horizontal component odd) + (vertical component odd).
  vop->mc8x8[0] = arm_mc8x8_xyfull_neon;
  vop->mc8x8[1] = arm_mc8x8_xfull_yhalf_neon;
  vop->mc8x8[2] = arm_mc8x8_xhalf_yfull_neon;
  vop->mc8x8[3] = arm_mc8x8_xyhalf_neon;
  vop->mc16x16[0] = arm_mc16x16_xyfull_neon;
  vop->mc16x16[1] = arm_mc16x16_xfull_yhalf_neon;
  vop->mc16x16[2] = arm_mc16x16_xhalf_yfull_neon;
  vop->mc16x16[3] = arm_mc16x16_xyhalf_neon;
}

bool carve_output(Mp4EncContext* ctx, Mp4EncVopMode* vop) {
  // The stream buffer is as large as one coded picture in 4:2:0, 38016 bytes for 176 x 144.
  const uint32_t size = static_cast<uint32_t>(vop->coded_width) * vop->coded_height * 3 / 2;
  if (!take(ctx, &vop->one_frm_bitstrm_ptr, size, 8, MP4ENC_POOL_EXTRA, "vop_mode_ptr->one_frm_bitstrm_ptr") ||
      !take_record(ctx, &vop->bitstrm_ptr, "vop_mode_ptr->bitstrm_ptr")) {
    return false;
  }
  vop->one_frm_bitstrm_size = size;
  // Called once the buffer, its size and the writer record are in place, since vop is all it is
  // given.
  Mp4Enc_InitBitstrm(vop);
  return true;
}

bool carve_mb_records(Mp4EncContext* ctx, Mp4EncVopMode* vop) {
  // One contiguous array, which the coding loops index as row * mb_num_x + col.
  const uint32_t bytes = static_cast<uint32_t>(sizeof(Mp4EncMbMode)) * vop->mb_count;
  if (!take(ctx, &vop->pMbMode, bytes, 8, MP4ENC_POOL_EXTRA, "vop_mode_ptr->pMbMode")) return false;
  for (uint32_t i = 0; i < vop->mb_count; ++i) {
    // Each record owns six coefficient blocks of its own, so the P-VOP workers can leave their
    // results there for the serial writing pass.
    if (!carve_coeff_blocks(ctx, vop->pMbMode[i].coeff, "vop_mode_ptr->pCoeff[j]")) return false;
  }
  return true;
}

bool carve_workers(Mp4EncContext* ctx, Mp4EncVopMode* vop) {
  const uint32_t n = static_cast<uint32_t>(ctx->thread_num);
  // Without workers both arrays stay unset. Mp4Enc_PVOP uses thread_args[0] even when it starts no
  // thread, so it needs a count of at least 1; the H.263 loops work in the instance's cache
  // instead.
  if (n == 0) return true;
  if (!take(ctx, &ctx->thread_handles, n * sizeof(pthread_t), alignof(pthread_t), MP4ENC_POOL_INTERNAL,
            "thread_handles") ||
      !take(ctx, &ctx->thread_args, n * sizeof(Mp4EncThreadArg), alignof(Mp4EncThreadArg),
            MP4ENC_POOL_INTERNAL, "thread_args")) {
    return false;
  }
  for (uint32_t i = 0; i < n; ++i) {
    ctx->thread_args[i].vop_mode_ptr = vop;
    Mp4EncMbCache* cache = &ctx->thread_args[i].mb_cache;
    // The cache record is embedded in the argument, so only its areas are taken: 512 bytes here
    // and 3 x 256 for the predictions, the 1280 per worker in Mp4Enc_ExtraMemBytes.
    if (!carve_cache_pixels(ctx, cache, "") || !carve_cache_predictions(ctx, cache, "")) return false;
  }
  return true;
}

}  // namespace

namespace {
// Zero means that the width decides. It is shared by every instance in the process, hence atomic.
std::atomic<int32_t> g_forced_thread_number{0};
}  // namespace

bool Mp4Enc_SideIsAccepted(int32_t side) { return side >= 1 && side <= kMp4EncMaxSide; }

bool Mp4Enc_IsH263Size(int32_t width, int32_t height) {
  // Width and height must match as a pair: 352 x 288 is found, 288 x 352 is not.
  for (const Mp4EncPictureSize& s : kMp4EncH263Sizes) {
    if (s.width == width && s.height == height) return true;
  }
  return false;
}

// Negative counts become 0, which restores the rule. The ceiling of 8 is the length of the started
// array in Mp4Enc_PVOP and must not exceed it.
void Mp4Enc_ForceThreadNumberForTest(int32_t n) { g_forced_thread_number.store(n < 0 ? 0 : n > 8 ? 8 : n); }

int32_t Mp4Enc_ThreadNumber(int32_t width) {
  // The count used for Mp4Enc_ExtraMemBytes and the one in ctx->thread_num have to agree, because
  // carve_workers takes extra memory for each worker.
  const int32_t forced = g_forced_thread_number.load();
  if (forced > 0) return forced;
  if (width > 640) return 5;
  if (width <= 352) return 1;
  return 4;
}

uint32_t Mp4Enc_ExtraMemBytes(int32_t width, int32_t height, int32_t thread_num) {
  const uint32_t w = round16(width), h = round16(height);
  const uint32_t mbw = w / 16, mbh = h / 16;
  // The third frame pays for the source copy, which is carved only when the height is off the
  // 16-row grid. It is counted at padded size, more than the copy's w * h * 3 / 2 needs.
  const uint32_t frames = (height % 16) ? 3 : 2;
  // In order: the stream buffer, the padded frames, the per-MB bytes plus two DC rows of 12 bytes
  // per column, the worker caches and a fixed part. Out of that fixed 4864 come the instance
  // cache's 1280 and the 1536 of vop->pCoeff. Any new area in the extra pool needs a term here.
  return w * h * 3 / 2 + ((3 * w + 96) * (h + 32) / 2) * frames + (kPerMbBytes * mbh + 24) * mbw +
         1280 * static_cast<uint32_t>(thread_num) + 4864;
}

void Mp4Enc_InitVolVopPara(Mp4EncContext* ctx, int32_t time_resolution) {
  Mp4EncVolMode* vol = ctx->vol_mode_ptr;
  Mp4EncVopMode* vop = ctx->vop_mode_ptr;
  vol->quant_precision = 5;
  vol->video_object_layer_shape = 0;
  vol->vop_time_increment_resolution = time_resolution;
  vol->obmc_disable = 1;
  vol->profile_and_level_indication = 0;
  vol->resync_marker_disable = 1;
  vol->data_partitioned = 0;
  vol->quant_type = 0;
  vol->PbetweenI = 7;
  // The VOP record gets its own copy of the size, and set_sizes works from that copy.
  vop->width = vol->width;
  vop->height = vol->height;
  vop->last_seconds = 0;
  vop->intra_dc_vlc_thr = 0;
  vop->pvop_count = 0;
  vop->last_vop_result = 0;
}

int32_t Mp4Enc_InitSession(Mp4EncContext* ctx) {
  Mp4EncVolMode* vol = ctx->vol_mode_ptr;
  Mp4EncVopMode* vop = ctx->vop_mode_ptr;
  // Everything below depends on these sizes, including the H.263 source format.
  set_sizes(vop);
  if (vop->short_video_header) set_h263(vol, vop);
  // The chain stops at the first failure, and its order is needed: the frame records must exist
  // before planes are stored in them. When the height is a multiple of 16 no source copy is made,
  // so the source planes still have to be set before a picture is coded.
  if (!carve_instance_cache(ctx, vop) || !carve_coeff_blocks(ctx, vop->pCoeff, "vop_mode_ptr->pCoeff[i]") ||
      !carve_frame_records(ctx, vop) || (vop->height % 16 && !carve_source_copy(ctx, vop)) ||
      !carve_padded_frames(ctx, vop)) {
    return -3;
  }
  vop->time_inc_len = time_increment_length(vol->vop_time_increment_resolution);
  // Stores the luma prediction areas through mb_cache_ptr, so it has to follow
  // carve_instance_cache.
  if (!carve_row_buffers(ctx, vop)) return -3;
  vop->mcbpc_intra_tbl = g_mcbpc_intra_tbl.e;
  vop->mcbpc_inter_tbl = g_mcbpc_inter_tbl.e;
  vop->cbpy_tbl = g_cbpy_tbl.e;
  vop->dc_size_luma_tbl = g_dc_tbl_luma.e;
  vop->dc_size_chroma_tbl = g_dc_tbl_chroma.e;
  vop->mvd_tbl = g_mv_tbl.e;
  vop->vop_fcode_forward = 1;
  set_interpolators(vop);
  if (!carve_output(ctx, vop) || !carve_mb_records(ctx, vop) || !carve_workers(ctx, vop) ||
      !take_record(ctx, &vop->rc_ptr, "vop_mode_ptr->rc_ptr") ||
      !take_record(ctx, &vop->rc_data_ptr, "vop_mode_ptr->rc_data_ptr")) {
    return -3;
  }
  return 0;
}
