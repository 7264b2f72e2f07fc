// Intra macroblocks: transform and quantisation, the MB headers of I-VOPs
// and H.263 I-pictures, DC prediction, coefficient coding and the
// reconstruction a decoder makes.
#pragma once

#include <stdint.h>

#include "mpeg4_encoder/src/records.h"

// Offsets of the four luma blocks inside a 16 x 16 area of row stride 16.
constexpr int32_t kMp4EncLumaBlockOffset[4] = {0, 8, 128, 136};

// Each returns the last nonzero count computed; the pattern goes to mb->cbp.
int32_t Mp4Enc_DctQuantIntraMB(Mp4EncVopMode* vop, Mp4EncMbMode* mb, Mp4EncMbCache* cache);
int32_t Mp4Enc_DctQuantIntraMB_H263(Mp4EncVopMode* vop, Mp4EncMbMode* mb, Mp4EncMbCache* cache);

void Mp4Enc_EncMBHeadOfIVOP(Mp4EncVopMode* vop, Mp4EncMbMode* mb);
void Mp4Enc_EncMBHeadOfIVOP_H263(Mp4EncVopMode* vop, Mp4EncMbMode* mb);

// Sets the MB's top, left and top-left flags: a neighbour counts when it
// lies inside the picture and is intra.
void Mp4Enc_SetIntraNeighbours(const Mp4EncVopMode* vop, Mp4EncMbMode* mb);

// The predicted DC (reconstructed domain) of one block; cur and abv are the
// MB's entries of the current and the above DC row buffers.
int32_t Mp4Enc_DCPrediction(int32_t block, const Mp4EncMbMode* mb, const int16_t* cur, const int16_t* abv);

// Fills an 8 x 8 destination from a DC-only block.
void PutIntraCoef_dc_only(const int32_t* block, uint8_t* dst, int32_t stride);

// Inverse quantisation of a block's count levels into out (zero-filled by the
// caller), walking the zigzag order (intra from position 1, DC excluded).
void Mp4Enc_Mp4IntraInvQuant(const int32_t* levels, int32_t* out, int32_t qp, int32_t count);
void Mp4Enc_Mp4InterInvQuant(const int32_t* levels, int32_t* out, int32_t qp, int32_t count);

// Codes the DC and AC levels of an MPEG-4 I-VOP MB and reconstructs it at
// rec_y (stride padded width) and rec_u, rec_v (half of it).
void Mp4Enc_VlcAndRecIntraMB(Mp4EncVopMode* vop, Mp4EncMbMode* mb, Mp4EncMbCache* cache, uint8_t* rec_y,
                             uint8_t* rec_u, uint8_t* rec_v);
// The same for an H.263 intra MB.
void Mp4Enc_VlcAndRecIntraMB_H263(Mp4EncVopMode* vop, Mp4EncMbMode* mb, Mp4EncMbCache* cache, uint8_t* rec_y,
                                  uint8_t* rec_u, uint8_t* rec_v);
