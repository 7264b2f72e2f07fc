// Motion estimation: per P-VOP macroblock the choice between intra and inter
// coding, the vector, the SADs and the predictions the residual coder uses.
#pragma once

#include <stdint.h>

#include "mpeg4_encoder/src/records.h"

// The diamond's four full-pel steps, examined from the last to the first.
extern const int8_t g_pcms_position[4][2];

// Nonzero when x or y (full pels) lies outside [-15, 15].
int32_t SearchRangeJudge(int32_t x, int32_t y);
// Nonzero when x or y (full pels) lies outside [-14, 14].
int32_t IsPredAtBoundary(int32_t x, int32_t y);

// The early-termination threshold from the left, top and top-left SADs.
int32_t GetSadThresh(const Mp4EncVopMode* vop, const Mp4EncMbMode* mb);
// Whether a decided neighbour is intra; *out gets the largest SAD among them.
int32_t IsIntraNeighborMB(const Mp4EncVopMode* vop, const Mp4EncMbMode* mb, int32_t* out);

// The H.263 predictor: the left MB's vector, 0 in the first column.
void Mp4Enc_Get16x16MVPred_H263(const Mp4EncVopMode* vop, const Mp4EncMbMode* mb, Mp4EncMotionVector* out);

// Decide one MB whose source is in cache->mb_pixel.
void Mp4Enc_MotionEstimation(Mp4EncVopMode* vop, Mp4EncMbMode* mb, Mp4EncMbCache* cache);
void Mp4Enc_MotionEstimation_H263(Mp4EncVopMode* vop, Mp4EncMbMode* mb, Mp4EncMbCache* cache);
