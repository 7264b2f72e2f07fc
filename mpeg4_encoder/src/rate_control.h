// Single-pass rate control: a running model of quality and of the average
// P-VOP size, compared with the bytes the target bit rate allows for the time
// coded so far, gives the next VOP's quantiser.
//
// Each instance owns its two records (carved from pool 0 at set-up), so
// instances never mix their models. The process-wide s_rc_ptr and
// s_rc_data_ptr only mirror them: after every rate-controlled frame the
// instance copies its records there under a lock, for inspection; nothing
// reads them back.
#pragma once

#include <stdint.h>

#include "mpeg4_encoder/include/mp4enc_api.h"
#include "mpeg4_encoder/src/records.h"

struct Mp4EncRateCtrl {
  int32_t size_period;     // averaging period of the P-VOP size
  int32_t quality_period;  // averaging period of the quality
  int32_t buffer;          // divisor of the byte deviation
  int32_t bytes_per_second;
  double target_frame_size;
  double time;          // seconds coded so far
  int64_t total_bytes;  // 64 bits: a 32-bit count wraps after 2 GiB of stream
  int32_t quantiser;    // the next quantiser before clamping
  double quality;       // kept in [0.1, 1.0]
  double average_size;  // running P-VOP size
  double quant_error[31];  // fractional remainders of quantisers 1..30
  int32_t words[2];
};

struct Mp4EncRateCtrlData {
  int32_t unset;
  int32_t frame_rate;
  int32_t limits[4];  // 2, 2 (the smallest quantiser), 2, 31
  int32_t max_quantiser;
  int32_t max_quantiser2;
  // The last frame, for inspection.
  int32_t last_type_plus1;
  int32_t last_quantiser;
  int32_t last_bytes;
};

extern "C" {
// The process's last rate-controlled frame, whatever its instance.
extern MP4ENC_EXPORT Mp4EncRateCtrl s_rc_ptr;
extern MP4ENC_EXPORT Mp4EncRateCtrlData s_rc_data_ptr;
}

// The three steps on the instance's records (vop->rc_ptr, vop->rc_data_ptr);
// each returns 0. The frame rate must be above 0.
int32_t rc_single_create(Mp4EncVopMode* vop);
// Sets the VOP's current quantiser: the stored one clamped to [2, 31].
int32_t rc_single_before(Mp4EncVopMode* vop);
// Updates the model from the VOP type, the quantiser used and the frame's
// byte count (the writer's bytes out), then mirrors the records.
int32_t rc_single_after(Mp4EncVopMode* vop);
