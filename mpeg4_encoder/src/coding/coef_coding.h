// Variable-length coding of the block layer: the MPEG-4 intra DC
// differential, MPEG-4 intra and inter coefficients with the three escape
// forms, H.263 coefficients with the fixed-length escape, and motion vector
// differences. Blocks are 64 levels in raster order, scanned in zigzag order.
#pragma once

#include <stdint.h>

#include "mpeg4_encoder/src/bitstream.h"
#include "mpeg4_encoder/src/records.h"

// Intra DC differential; blocks 0-3 use the luminance sizes, 4-5 chrominance.
void Mp4Enc_IntraDC_DPCM(Mp4EncBitstream* bs, int32_t difference, int32_t block);

// The levels of a block with count (>= 1) nonzero levels: intra from scan
// position 1, inter from 0.
void Mp4Enc_Mp4IntraEntropy(Mp4EncBitstream* bs, int32_t qp, const int32_t* block, int32_t count);
void Mp4Enc_Mp4InterEntropy(Mp4EncBitstream* bs, int32_t qp, const int32_t* block, int32_t count);
// The same, each coded level replaced by its inverse-quantised value.
void Mp4Enc_Mp4IntraTCOEF(Mp4EncBitstream* bs, int32_t qp, int32_t* block, int32_t count);
void Mp4Enc_Mp4InterTCOEF(Mp4EncBitstream* bs, int32_t qp, int32_t* block, int32_t count);
// H.263 levels (within [-127, 127]) from the given scan position, with
// in-place inverse quantisation.
void Mp4Enc_H263IntraTCOEF(Mp4EncBitstream* bs, int32_t qp, int32_t* block, int32_t count,
                           int32_t first_position);

// The event coders: one (run, level) event, level nonzero.
void Mp4Enc_IntraEvent(Mp4EncBitstream* bs, int32_t run, int32_t level);
void Mp4Enc_IntraLastEvent(Mp4EncBitstream* bs, int32_t run, int32_t level);
void Mp4Enc_InterEvent(Mp4EncBitstream* bs, int32_t run, int32_t level);
void Mp4Enc_InterLastEvent(Mp4EncBitstream* bs, int32_t run, int32_t level);
void Mp4Enc_H263Event(Mp4EncBitstream* bs, int32_t last, int32_t run, int32_t level);

// The MB's vector minus its predicted vector, horizontal then vertical (the
// pattern is not read).
void Mp4Enc_EncDiffMV(Mp4EncBitstream* bs, int32_t cbp, const Mp4EncMbMode* mb);

// Inverse quantisation of one nonzero level (H.263 method, no clipping).
inline int32_t Mp4Enc_DequantLevel(int32_t level, int32_t qp) {
  const int32_t magnitude = (2 * (level < 0 ? -level : level) + 1) * qp - ((qp & 1) ? 0 : 1);
  return level < 0 ? -magnitude : magnitude;
}
