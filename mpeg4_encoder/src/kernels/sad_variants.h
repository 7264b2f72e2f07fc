// The forms of the 16 x 16 SAD behind arm_GetSad16x16_neon and
// arm_GetSad16x16_RefMB_neon: the portable form, which defines the result,
// and an SSE2 form with the same bits where the build and the CPU have it.
// Tests and the benchmark compare them.
#pragma once

#include <stdint.h>

using Mp4EncSadFn = int32_t (*)(const uint8_t* src, const uint8_t* ref, int32_t stride,
                                int32_t* blk_sad, int32_t limit);

int32_t mp4enc_sad16x16_portable(const uint8_t* src, const uint8_t* ref, int32_t stride,
                                 int32_t* blk_sad, int32_t limit);

// Null when the build has no SSE2 form or the CPU lacks SSE2.
Mp4EncSadFn mp4enc_sad16x16_sse2();

// The form the named kernels use, chosen once.
Mp4EncSadFn mp4enc_sad16x16_selected();
