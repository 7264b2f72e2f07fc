// The head pose measured on held-out renders: FaSolvePose on the renderer's
// exact seven landmarks and on those FaFaceAlign places, against the
// render's own angles and against OpenCV's EPnP on the same points.
#pragma once

#include <cstdint>
#include <string>

namespace fa_eval {

// The table of `faces` renders drawn from `seed`: the same text for the
// same arguments.
std::string poseReport(int faces, uint64_t seed);

}  // namespace fa_eval
