// The encoder's per-sample kernels. Each is portable C++ whose every output
// value is the one the coding loops rely on; the names are the entry points
// the coding loops call.
//
// Pixel areas are 8-bit; a contiguous area has row stride 16 (16 x 16) or 8
// (8 x 8). Coefficient and residual blocks are 64 int32_t in raster order.
// Contiguous 16 x 16 areas and coefficient blocks are 16-byte aligned, 8 x 8
// areas 8-byte aligned.
#pragma once

#include <stdint.h>

#include "mpeg4_encoder/src/records.h"

// Half-sample motion compensation (rounding control 0): reference strided,
// destination contiguous.
void arm_mc16x16_xyfull_neon(const uint8_t* ref, uint8_t* dst, int32_t stride);
void arm_mc16x16_xhalf_yfull_neon(const uint8_t* ref, uint8_t* dst, int32_t stride);
void arm_mc16x16_xfull_yhalf_neon(const uint8_t* ref, uint8_t* dst, int32_t stride);
void arm_mc16x16_xyhalf_neon(const uint8_t* ref, uint8_t* dst, int32_t stride);
void arm_mc8x8_xyfull_neon(const uint8_t* ref, uint8_t* dst, int32_t stride);
void arm_mc8x8_xhalf_yfull_neon(const uint8_t* ref, uint8_t* dst, int32_t stride);
void arm_mc8x8_xfull_yhalf_neon(const uint8_t* ref, uint8_t* dst, int32_t stride);
void arm_mc8x8_xyhalf_neon(const uint8_t* ref, uint8_t* dst, int32_t stride);

// Activity of a contiguous 16 x 16 area: the sum of |s - mean|, mean = sum >> 8.
int32_t arm_GetMBA_neon(const uint8_t* src);

// The SAD returned when a candidate reaches the limit.
constexpr int32_t kMp4EncSadLimitHit = 0x7FFFFFFF;

// SAD of a contiguous 16 x 16 source against a strided reference. The top
// half gives blk_sad 0 and 1, the bottom half 2 and 3. Returns
// kMp4EncSadLimitHit and writes nothing once the limit (compared unsigned) is
// reached: by the top half alone (>=), or by the whole (>). A limit of
// 0x7FFFFFFF always completes.
int32_t arm_GetSad16x16_neon(const uint8_t* src, const uint8_t* ref, int32_t stride,
                             int32_t* blk_sad, int32_t limit);
// The same against a contiguous 16 x 16 prediction.
int32_t arm_GetSad16x16_RefMB_neon(const uint8_t* src, const uint8_t* pred, int32_t* blk_sad,
                                   int32_t limit);

// err = src - pred over contiguous 8 x 8 areas; returns the sum of |err|.
int32_t arm_computeErrAndSad_neon(int32_t* err, const uint8_t* src, const uint8_t* pred);
// err = src - pred for an 8 x 8 block of two row-stride-16 areas; the last
// argument is not read.
void arm_computeOneBlockErr_neon(int32_t* err, const uint8_t* src, const uint8_t* pred,
                                 int32_t unused);

// Copies a source MB into the cache: 16 x 16 luma, and the 8 chroma rows of
// 16 interleaved bytes split into U (even bytes) and V (odd bytes). Both
// planes have the given row stride.
void arm_ReadSrcMB_neon(const uint8_t* src_y, const uint8_t* src_uv, Mp4EncMbCache* cache,
                        int32_t stride);
// Copies an 8 x 8 block.
void arm_CopyRefBlk_neon(const uint8_t* pred, uint8_t* dst, int32_t dst_stride,
                         int32_t pred_stride);
// Copies the contiguous 16 x 16 luma prediction at stride and both contiguous
// 8 x 8 chroma predictions at stride / 2.
void arm_copyRefToRecMB_neon(const Mp4EncMbPixel* pred, uint8_t* dst_y, uint8_t* dst_u,
                             uint8_t* dst_v, int32_t stride);
// dst = clamp(pred + low 16 bits of err, 0, 255) for an 8 x 8 block, the sum
// formed in 16 bits.
void arm_AddErrAndRef_neon(uint8_t* dst, const uint8_t* pred, const int32_t* err,
                           int32_t dst_stride, int32_t pred_stride);

// Forward DCT, row pass (16 times the 1-D orthonormal DCT, 16-bit arithmetic).
void arm_fdct8x8_C_row_neon(const uint8_t* src, int32_t* out);         // row stride 16
void arm_fdct8x8_C_row_chroma_neon(const uint8_t* src, int32_t* out);  // contiguous 8 x 8
void arm_fdct8x8_int_row_neon(int32_t* blk);  // in place, each value's low 16 bits

// Forward DCT, column pass with quantisation (in place); returns the count of
// nonzero levels. The intra forms keep the DC unquantised and uncounted; the
// H.263 forms clamp levels to [-127, 127].
int32_t arm_fdct8x8_int_col_intra_neon(int32_t* blk, int32_t qinv);
int32_t arm_fdct8x8_int_col_intra_h263_neon(int32_t* blk, int32_t qinv);
int32_t arm_fdct8x8_int_col_inter_neon(int32_t* blk, int32_t qp, int32_t qinv);
int32_t arm_fdct8x8_int_col_inter_h263_neon(int32_t* blk, int32_t qp, int32_t qinv);

// Inverse DCT: the residual in place, unclipped; or 8 x 8 pixels clamped to
// 0..255 into a strided destination (the block is left as it was).
void arm_IDCTiFix_inter_neon(int32_t* blk);
void arm_IDCTiFix_intra_neon(const int32_t* blk, uint8_t* dst, int32_t stride);
