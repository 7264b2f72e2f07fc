// The head pose measured on held-out renders, against the render's own
// angles, signed and absolute, by band of yaw: FaSolvePose on the mean head's
// exact seven landmarks, the solver on the same points with the render's
// true camera, and FaSolvePose on the landmarks FaFaceAlign places on
// varied identities; the first also against OpenCV's EPnP.
#pragma once

#include <cstdint>
#include <string>

namespace fa_eval {

// The table of `faces` renders drawn from `seed`: the same text for the
// same arguments.
std::string poseReport(int faces, uint64_t seed);

}  // namespace fa_eval
