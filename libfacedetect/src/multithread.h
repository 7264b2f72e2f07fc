// The scan of one image on several threads: the scale phases are dealt to
// the calling thread and the pool's workers, each scanning with its own
// detector, and the calling thread merges their face arrays.
#pragma once

#include <cstdint>

#include "libfacedetect/src/detector_record.h"
#include "libfacedetect/src/imfunc.h"
#include "libfacedetect/src/scan.h"

namespace fd {

constexpr int kMaxThreadScales = 12;

// The work of one thread: block 0 is the calling thread's, with the main
// detector; block i runs on a worker with sub-detector i - 1.
struct DetectThreadParam {
  Detector* detector;
  const Image* image;
  const DetectParam* param;
  int32_t scales[kMaxThreadScales];  // start scales of its phases, Q10
  int32_t scaleCount;
  int32_t maxScale;
  int32_t minSide;
  int32_t result;  // 0, or the code of the first failure
};

// Fills the detector's threadNum blocks, dealing the phases in zig-zag
// order (0, 1, 2, 2, 1, 0, 0, ... with three threads), so that every
// thread gets a mix of costly small scales and cheap large ones.
void buildDetectThreadParams(Detector* d, const Image* image, const DetectParam* param, DetectThreadParam* blocks);
// Scans the block's phases into its detector's face array (emptied first);
// always 0, its error is left in result.
int Detector_threadFunc(DetectThreadParam* block);
// 0, or the first failing block's code; the main detector's face array then
// holds the merged and post-processed result.
int Detector_multiThread(Detector* d, const Image* image, const DetectParam* param);

}  // namespace fd
