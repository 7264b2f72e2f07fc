// The VOP coding loops: macroblocks in raster order are read from the source
// frame, transformed, coded into the instance's writer and reconstructed
// into the reconstructed frame.
#pragma once

#include <stdint.h>

#include "mpeg4_encoder/src/records.h"

// Each codes one VOP and returns 1, the last VOP result.
int32_t Mp4Enc_IVOP(Mp4EncContext* ctx, int32_t timestamp);
int32_t Mp4Enc_IVOP_H263(Mp4EncContext* ctx);

// Reads one source MB into a cache and applies the chroma order; returns 0.
int32_t ReadSrcMB_wraper(const Mp4EncVopMode* vop, const uint8_t* luma, const uint8_t* chroma,
                         Mp4EncMbCache* cache, int32_t stride);
