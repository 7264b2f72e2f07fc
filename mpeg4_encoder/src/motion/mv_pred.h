// Motion vector prediction shared by motion estimation and the entropy pass.
#pragma once

#include <stdint.h>

#include "mpeg4_encoder/src/records.h"

// max(min(a, b), min(max(a, b), c)).
int32_t Mp4_GetMedianofThree(int32_t a, int32_t b, int32_t c);

// The median predictor of an MB's vector from its left, top and top-right
// neighbours (top ones only below the first row of the MB's range).
void Mp4Enc_Get16x16MVPred(const Mp4EncVopMode* vop, const Mp4EncMbMode* mb, Mp4EncMotionVector* out);
