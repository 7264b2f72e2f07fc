// Instance set-up: the worker count and extra-memory size, the parameter
// defaults of the VOL and VOP records, and the carving of every area from
// the two pools in a fixed order.
#pragma once

#include <stdint.h>

#include "mpeg4_encoder/src/records.h"

// What an instance takes (MP4EncInit and MP4EncSetConf refuse the rest):
// MPEG-4 pictures of any width and height of 1 to kMp4EncMaxSide; H.263
// pictures of its source formats sub-QCIF, QCIF and CIF only (its picture
// header has no code for another size); a time resolution of 1 to
// kMp4EncMaxTimeResolution ticks per second (the VOL's 16-bit field); I and
// P quantisers of 1 to 31 (the quantiser tables' entries).
constexpr int32_t kMp4EncMaxSide = 1920;
constexpr int32_t kMp4EncMaxTimeResolution = 65535;
constexpr int32_t kMp4EncMinQuantiser = 1;
constexpr int32_t kMp4EncMaxQuantiser = 31;
struct Mp4EncPictureSize {
  int32_t width = 0;
  int32_t height = 0;
};
constexpr Mp4EncPictureSize kMp4EncH263Sizes[3] = {{128, 96}, {176, 144}, {352, 288}};
bool Mp4Enc_SideIsAccepted(int32_t side);
bool Mp4Enc_IsH263Size(int32_t width, int32_t height);

// Rows of a chroma plane of a picture height: an odd height's last luma row
// has a chroma row of its own.
inline int32_t Mp4Enc_ChromaRows(int32_t height) { return (height + 1) / 2; }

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
