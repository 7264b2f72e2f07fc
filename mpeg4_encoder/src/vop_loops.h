// The VOP coding loops: macroblocks in raster order are read from the source
// frame, transformed, coded into the instance's writer and reconstructed
// into the reconstructed frame.
#pragma once

#include <stdint.h>

#include "mpeg4_encoder/src/records.h"

// Each codes one VOP and returns 1, the last VOP result.
int32_t Mp4Enc_IVOP(Mp4EncContext* ctx, int32_t timestamp);
int32_t Mp4Enc_IVOP_H263(Mp4EncContext* ctx);
// The MPEG-4 P-VOP: workers analyse MB-row ranges, then one serial pass
// writes every MB.
int32_t Mp4Enc_PVOP(Mp4EncContext* ctx, int32_t timestamp);
int32_t Mp4Enc_PVOP_H263(Mp4EncContext* ctx);

// Analysis of the MB rows of one Mp4EncThreadArg; returns 1 (as a pointer
// value, for the thread primitive).
void* thread_worker(void* arg);

// Swaps the reconstructed and reference frames.
void Mp4Enc_UpdateRefFrm(Mp4EncVopMode* vop);
// Replicates the reference frame's edge samples over its borders.
void Mp4Enc_ExtendFrame(Mp4EncVopMode* vop);

// Test seam: the call that starts a worker thread (pthread_create when null).
typedef int (*Mp4EncThreadStart)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
void Mp4Enc_SetThreadStartForTest(Mp4EncThreadStart start);

// Reads one source MB into a cache and applies the chroma order; returns 0.
int32_t ReadSrcMB_wraper(const Mp4EncVopMode* vop, const uint8_t* luma, const uint8_t* chroma,
                         Mp4EncMbCache* cache, int32_t stride);
