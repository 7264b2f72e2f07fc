// Inter macroblocks and the P-VOP entropy pass: residual transform and
// quantisation with the SAD skip rule, the P-VOP MB headers, vector and
// coefficient coding, and the reconstruction from the prediction. Motion
// estimation leaves the vector, the four luma block SADs and the predictions
// (cache->pred_mb_pixel: luma 16 x 16, chroma 8 x 8, all contiguous).
#pragma once

#include <stdint.h>

#include "mpeg4_encoder/src/records.h"

// Each returns the last nonzero count computed; the pattern goes to mb->cbp.
int32_t Mp4Enc_DctQuantInterMB(Mp4EncVopMode* vop, Mp4EncMbMode* mb, Mp4EncMbCache* cache);
int32_t Mp4Enc_DctQuantInterMB_H263(Mp4EncVopMode* vop, Mp4EncMbMode* mb, Mp4EncMbCache* cache);

// P-VOP MB headers: one bit for a not-coded MB (inter, pattern 0, vector
// 0), else not_coded 0, MCBPC, (ac_pred_flag 0 for intra) and CBPY.
void Mp4Enc_EncMBHeadOfPVOP(Mp4EncVopMode* vop, Mp4EncMbMode* mb);
void Mp4Enc_EncMBHeadOfPVOP_H263(Mp4EncVopMode* vop, Mp4EncMbMode* mb);

// Reconstruction in the P-VOP analysis: the quantised levels stay for the
// entropy pass.
void Mp4Enc_RecInterMB(Mp4EncVopMode* vop, Mp4EncMbMode* mb, Mp4EncMbCache* cache, uint8_t* rec_y, uint8_t* rec_u,
                       uint8_t* rec_v);
void Mp4Enc_RecIntraMB(Mp4EncVopMode* vop, Mp4EncMbMode* mb, Mp4EncMbCache* cache, uint8_t* rec_y, uint8_t* rec_u,
                       uint8_t* rec_v);

// The P-VOP entropy pass of a coded MB.
void Mp4Enc_VlcIntraMB(Mp4EncVopMode* vop, Mp4EncMbMode* mb);
void Mp4Enc_VlcInterMB(Mp4EncVopMode* vop, Mp4EncMbMode* mb);

// Single pass: Mp4Enc_VlcInterMB then Mp4Enc_RecInterMB, the levels
// dequantised in place.
void Mp4Enc_VlcAndRecInterMB(Mp4EncVopMode* vop, Mp4EncMbMode* mb, Mp4EncMbCache* cache, uint8_t* rec_y,
                             uint8_t* rec_u, uint8_t* rec_v);
// H.263 inter MB: vector difference against the predictor in mb->pred_mv,
// coefficients from scan position 0, reconstruction.
void Mp4Enc_VlcAndRecInterMB_H263(Mp4EncVopMode* vop, Mp4EncMbMode* mb, Mp4EncMbCache* cache, uint8_t* rec_y,
                                  uint8_t* rec_u, uint8_t* rec_v);
