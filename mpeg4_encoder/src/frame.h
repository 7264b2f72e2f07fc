// One frame through the encoder: frame type, input, source planes,
// quantiser, the VOP loop, stuffing and the hand-over of the bytes.
#pragma once

#include <stdint.h>

#include "mpeg4_encoder/src/records.h"

// 1 (P-VOP) exactly when both are nonzero, else 0 (I-VOP).
int32_t Mp4Enc_JudgeFrameType(int32_t pvop_count, int32_t last_vop_result);

// Codes one frame of a configured instance (in and out present): 0, -1 for a
// missing plane, -2 for a negative MPEG-4 timestamp, -3 when the VOP did not
// fit the output buffer.
int32_t Mp4Enc_EncodeFrame(Mp4EncContext* ctx, const Mp4EncFrameIn* in, Mp4EncStreamOut* out);
