// Writes a stream whose macroblocks the test chooses (pattern, levels,
// vectors) through the encoder's own MB coders and reconstruction, so that a
// decoder can be held to the encoder's reconstruction code by code.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "mpeg4_encoder/src/records.h"
#include "mpeg4_encoder/tests/encoder_fixture.h"

namespace enc_support {

struct MbSpec {
  bool intra = true;
  uint8_t cbp = 0;                // bit 5 - b for block b
  int32_t levels[6][64] = {};     // raster order; intra blocks hold the DC level at 0
  Mp4EncMotionVector mv = {0, 0};  // inter MBs, half-pel
};

class StreamAssembler {
 public:
  // An instance of the size and codec; false when it cannot be set up.
  bool init(bool h263, int width, int height);
  // The stream header (empty for H.263).
  std::vector<uint8_t> header();

  // The vector predictor of the MB at (row, col) from the MBs coded so far
  // in the current VOP (median for MPEG-4, the left vector for H.263).
  Mp4EncMotionVector predictor(int row, int col);

  // Codes one VOP; spec is asked for each MB in raster order. A P-VOP
  // predicts from the previous VOP's reconstruction, whose vectors must stay
  // inside the picture (one more sample for a half-pel phase).
  std::vector<uint8_t> vop(bool p_vop, int qp, int timestamp, const std::function<MbSpec(int row, int col)>& spec);

  // The last VOP's reconstruction as one I420 frame.
  std::vector<uint8_t> recon();

  Mp4EncVopMode* vop_record() { return instance_.vop(); }

 private:
  void predict(const Mp4EncMbMode* mb, Mp4EncMbCache* cache);
  enc_test::Instance instance_;
  bool h263_ = false;
};

}  // namespace enc_support
