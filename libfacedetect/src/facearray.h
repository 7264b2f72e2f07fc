// Face components: the candidates of one face merged while the scan runs.
#pragma once

#include <cstdint>

#include "libfacedetect/include/face_detect.h"

namespace fd {

struct FaceComp {
  int32_t sumX, sumY, sumWidth, sumHeight;
  int32_t sumYaw;
  int32_t sumRoll;      // unwrapped, so a mean near 180 stays near it
  int32_t firstScore;   // of the first candidate, not read again
  int32_t firstId;
  FD_FACEINFO face;     // as reported; score is the best window's
  int32_t count;        // windows merged
  int32_t removed;      // 1 when suppressed or filtered
  int32_t lost;         // tracker: frames missed
  int32_t link;         // tracker: matching face in the other list, -1 none
  int32_t sortKey;      // tracker: key of the swap ranking
};
static_assert(sizeof(FaceComp) == 84, "FaceComp is 21 int32");

// Yaw within 70 and roll within 45 degrees, sizes within 40 % and centres
// within 45 % of the larger size.
bool isSameFace(const FD_FACEINFO& c, const FD_FACEINFO& f);

}  // namespace fd
