#include "mpeg4_encoder/src/headers.h"

#include "mpeg4_encoder/src/bitstream.h"
#include "mpeg4_encoder/src/osal_log.h"

namespace {

constexpr uint32_t kStartCodePrefix = 0x000001;  // 24 bits
constexpr uint32_t kVisualObjectSequenceStart = 0xB0;
constexpr uint32_t kVisualObjectStart = 0xB5;
constexpr uint32_t kVopStart = 0xB6;
constexpr uint32_t kVideoObjectLayerStart = 0x2;  // 4 bits, then the 4-bit layer id
constexpr uint32_t kSimpleObjectType = 1;
constexpr uint32_t kSquarePixels = 1;
constexpr uint32_t kVideoObjectType = 1;
// The longest run of modulo_time_base ones in one VOP; a longer jump is
// carried by the next VOPs.
constexpr int32_t kMaxSecondsPerVop = 255;

void put(Mp4EncVopMode* vop, uint32_t value, uint32_t n) { Mp4Enc_OutputBits(vop->bitstrm_ptr, value, n); }

void start_code(Mp4EncVopMode* vop, uint32_t code) {
  put(vop, kStartCodePrefix, 24);
  put(vop, code, 8);
}

// Floor division, so that a timestamp before 0 still gives an increment in
// 0..R-1.
int32_t floor_div(int32_t t, int32_t r) { return t / r - ((t % r != 0) && ((t < 0) != (r < 0))); }

// modulo_time_base: one 1 per elapsed second, then a 0.
void modulo_time_base(Mp4EncVopMode* vop, int32_t seconds) {
  int64_t d = static_cast<int64_t>(seconds) - vop->last_seconds;
  if (d < 0) {
    OSAL_Log(MP4ENC_LOG_WARN, "%s,%d,timestamp seconds %d before last seconds %d\n", __func__,
             __LINE__, seconds, vop->last_seconds);
    d = 0;
  }
  const int32_t ones = d < kMaxSecondsPerVop ? static_cast<int32_t>(d) : kMaxSecondsPerVop;
  int32_t left = ones;
  for (; left >= 32; left -= 32) put(vop, g_msk[32], 32);
  put(vop, g_msk[left] << 1, static_cast<uint32_t>(left) + 1);
  vop->last_seconds += ones;
}

}  // namespace

void Mp4Enc_EncSequenceHeader(Mp4EncVolMode* vol, Mp4EncVopMode* vop) {
  start_code(vop, kVisualObjectSequenceStart);
  put(vop, vol->profile_and_level_indication, 8);
}

void Mp4Enc_EncVOHeader(Mp4EncVopMode* vop) {
  start_code(vop, kVisualObjectStart);
  put(vop, 0, 1);                 // is_visual_object_identifier
  put(vop, kVideoObjectType, 4);  // visual_object_type: video
  put(vop, 0, 1);                 // video_signal_type
  Mp4Enc_ByteAlign(vop->bitstrm_ptr);
}

void Mp4Enc_EncVOLHeader(Mp4EncVolMode* vol, Mp4EncVopMode* vop) {
  put(vop, kStartCodePrefix, 24);  // video_object_start_code, video_object_id 0
  put(vop, 0, 3);
  put(vop, 0, 5);
  put(vop, kStartCodePrefix, 24);  // video_object_layer_start_code, layer id 0
  put(vop, kVideoObjectLayerStart, 4);
  put(vop, 0, 4);
  put(vop, 0, 1);                  // random_accessible_vol
  put(vop, kSimpleObjectType, 8);  // video_object_type_indication
  put(vop, 0, 1);                  // is_object_layer_identifier
  put(vop, kSquarePixels, 4);      // aspect_ratio_info
  put(vop, 0, 1);                  // vol_control_parameters
  put(vop, vol->video_object_layer_shape, 2);
  put(vop, 1, 1);  // marker
  put(vop, static_cast<uint32_t>(vol->vop_time_increment_resolution), 16);
  put(vop, 1, 1);  // marker
  put(vop, 0, 1);  // fixed_vop_rate
  put(vop, 1, 1);  // marker
  put(vop, vol->width, 13);
  put(vop, 1, 1);  // marker
  put(vop, vol->height, 13);
  put(vop, 1, 1);  // marker
  put(vop, 0, 1);  // interlaced
  put(vop, vol->obmc_disable, 1);
  put(vop, 0, 1);  // sprite_enable
  put(vop, 0, 1);  // not_8_bit
  put(vop, vol->quant_type, 1);
  put(vop, 1, 1);  // complexity_estimation_disable
  put(vop, vol->resync_marker_disable, 1);
  put(vop, vol->data_partitioned, 1);
  put(vop, 0, 1);  // scalability
  Mp4Enc_ByteAlign(vop->bitstrm_ptr);
}

void Mp4Enc_InitVOPHeader(Mp4EncVolMode* vol, Mp4EncVopMode* vop, int32_t timestamp) {
  const int32_t r = vol->vop_time_increment_resolution;
  const int32_t seconds = floor_div(timestamp, r);
  start_code(vop, kVopStart);
  put(vop, vop->vop_coding_type, 2);
  modulo_time_base(vop, seconds);
  put(vop, 1, 1);  // marker
  put(vop, static_cast<uint32_t>(timestamp - seconds * r), vop->time_inc_len);
  put(vop, 1, 1);  // marker
}

void Mp4Enc_EncVopHeader(Mp4EncContext* ctx, int32_t timestamp) {
  Mp4EncVolMode* vol = ctx->vol_mode_ptr;
  Mp4EncVopMode* vop = ctx->vop_mode_ptr;
  const bool p_vop = vop->vop_coding_type == 1;
  Mp4Enc_InitVOPHeader(vol, vop, timestamp);
  put(vop, 1, 1);                       // vop_coded
  if (p_vop) put(vop, 0, 1);            // vop_rounding_type
  put(vop, static_cast<uint32_t>(vop->intra_dc_vlc_thr), 3);
  put(vop, vop->step_size, vol->quant_precision);
  if (p_vop) put(vop, vop->vop_fcode_forward, 3);
}

void Mp4Enc_EncH263PicHeader(Mp4EncVopMode* vop) {
  put(vop, 1, 17);  // PSC
  put(vop, 0, 5);
  put(vop, static_cast<uint32_t>(vop->h263_temporal_ref) & 0xFF, 8);  // TR
  put(vop, 1, 1);  // PTYPE: always 1, H.263 0
  put(vop, 0, 1);
  put(vop, 0, 3);  // split screen, document camera, freeze picture release
  put(vop, vop->h263_source_format, 3);
  put(vop, vop->vop_coding_type, 1);
  put(vop, 0, 4);  // UMV, SAC, AP, PB-frames
  put(vop, vop->step_size, 5);  // PQUANT
  put(vop, 0, 1);  // CPM
  put(vop, 0, 1);  // PEI
}

void Mp4Enc_EncGobHeader(Mp4EncVopMode* vop) {
  put(vop, 1, 17);  // GBSC
  put(vop, vop->gob_num, 5);
  put(vop, 0, 2);  // GFID
  put(vop, vop->step_size, 5);
}
