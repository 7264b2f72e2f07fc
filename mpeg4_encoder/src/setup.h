// Instance set-up: the worker count and extra-memory size, the parameter
// defaults of the VOL and VOP records, and the carving of every area from
// the two pools in a fixed order.
#pragma once

#include <stdint.h>

#include "mpeg4_encoder/src/records.h"

// Workers for a picture width: 1 up to 352, 4 up to 640, 5 above.
// Test seam: a positive count replaces the one chosen by width for
// instances sized after the call; 0 restores the rule.
void Mp4Enc_ForceThreadNumberForTest(int32_t n);
int32_t Mp4Enc_ThreadNumber(int32_t width);

// Bytes of the extra buffer for a picture and a worker count.
uint32_t Mp4Enc_ExtraMemBytes(int32_t width, int32_t height, int32_t thread_num);

// Parameter defaults (the VOL's width, height and H.263 flag already set).
void Mp4Enc_InitVolVopPara(Mp4EncContext* ctx, int32_t time_resolution);

// Carves every area; 0, or -3 when a pool ran out (the area is logged).
int32_t Mp4Enc_InitSession(Mp4EncContext* ctx);
