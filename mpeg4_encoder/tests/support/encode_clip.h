// Codes I420 frames in the test's own process, as mp4enc does from a shell
// (component layout, timestamps of 30 frames per second, fixed quantisers):
// tests that code many small clips save a process start per clip.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "mpeg4_encoder/src/records.h"
#include "mpeg4_encoder/tools/yuv_io.h"

namespace enc_support {

struct ClipCoding {
  bool h263 = false;
  int pbetweeni = 7;
  int qp = 8;  // both the I and the P quantiser
};

// Called after each coded frame with the instance's VOP record, whose MB
// records hold that frame's decisions.
using FrameObserver = std::function<void(const Mp4EncVopMode&)>;

// The stream (with the MPEG-4 header) and each frame's reconstruction as
// I420 at the true size; false when a call of the encoder failed.
bool encode_clip(const std::vector<std::vector<uint8_t>>& frames, const FrameSize& size, const ClipCoding& coding,
                 std::string* stream, std::vector<std::vector<uint8_t>>* recon,
                 const FrameObserver& after_frame = nullptr);

}  // namespace enc_support
