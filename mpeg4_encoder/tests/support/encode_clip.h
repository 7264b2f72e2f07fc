// Codes I420 frames in the test's own process, as mp4enc does from a shell
// (component layout, timestamps of 30 frames per second, fixed quantisers):
// tests that code many small clips save a process start per clip.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "mpeg4_encoder/tests/support/yuv_io.h"

namespace enc_support {

struct ClipCoding {
  bool h263 = false;
  int pbetweeni = 7;
  int qp = 8;  // both the I and the P quantiser
};

// The stream (with the MPEG-4 header) and each frame's reconstruction as
// I420 at the true size; false when a call of the encoder failed.
bool encode_clip(const std::vector<std::vector<uint8_t>>& frames, const FrameSize& size, const ClipCoding& coding,
                 std::string* stream, std::vector<std::vector<uint8_t>>* recon);

}  // namespace enc_support
