// The stream headers: the MPEG-4 visual object sequence, visual object and
// video object layer headers of the stream's start, the MPEG-4 VOP header,
// and the H.263 picture and GOB headers.
#pragma once

#include <stdint.h>

#include "mpeg4_encoder/src/records.h"

void Mp4Enc_EncSequenceHeader(Mp4EncVolMode* vol, Mp4EncVopMode* vop);
void Mp4Enc_EncVOHeader(Mp4EncVopMode* vop);
void Mp4Enc_EncVOLHeader(Mp4EncVolMode* vol, Mp4EncVopMode* vop);

// The start of a VOP header: start code, coding type and the time fields
// (timestamp in ticks of the VOL's time resolution); updates last seconds.
void Mp4Enc_InitVOPHeader(Mp4EncVolMode* vol, Mp4EncVopMode* vop, int32_t timestamp);
// The whole MPEG-4 VOP header, for the VOP record's coding type and quantiser.
void Mp4Enc_EncVopHeader(Mp4EncContext* ctx, int32_t timestamp);

void Mp4Enc_EncH263PicHeader(Mp4EncVopMode* vop);
// GOB header of the VOP record's current GOB number.
void Mp4Enc_EncGobHeader(Mp4EncVopMode* vop);
