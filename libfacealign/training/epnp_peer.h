// The head pose's peer for the evaluation and the tests: OpenCV's EPnP on
// the solver's seven-point face model, with the intrinsics the landmarks give,
// and the solver's own angle step applied to a rotation. Tools and tests
// only; the library never links OpenCV.
#pragma once

#include <opencv2/calib3d.hpp>

#include <cmath>
#include <vector>

#include "libfacealign/src/fasolvepose.h"

namespace fa_eval {

struct Angles {
  double pitch = 0, yaw = 0, roll = 0;
};

// The angles the solver reads from a row-major rotation, truncated as it
// truncates them.
inline Angles anglesOf(const double R[9]) {
  return {std::trunc(std::atan2(R[7], R[8]) * 57.2958), std::trunc(std::asin(R[6]) * -57.2958),
          std::trunc(std::atan2(-R[3], -R[0]) * 57.2958)};
}

// OpenCV's inputs for one shape: the face model, its image points and the
// camera the landmarks give.
struct EpnpProblem {
  std::vector<cv::Point3f> model;
  std::vector<cv::Point2f> image;
  cv::Mat camera;
};

// false when the landmarks give no focal length.
inline bool epnpProblem(const FA_SHAPE& shape, EpnpProblem* out) {
  float pts[14], K[4];
  faln::getImagePoint(&shape, pts);
  faln::setInternalPara(pts, K);
  if (!(K[0] > 0.f)) return false;
  out->model.clear();
  out->image.clear();
  for (int i = 0; i < 7; ++i) {
    out->model.emplace_back(faln::kFaceModel[3 * i], faln::kFaceModel[3 * i + 1], faln::kFaceModel[3 * i + 2]);
    out->image.emplace_back(pts[2 * i], pts[2 * i + 1]);
  }
  out->camera = (cv::Mat_<double>(3, 3) << K[0], 0, K[2], 0, K[1], K[3], 0, 0, 1);
  return true;
}

// false when the landmarks give no focal length or OpenCV finds no pose.
inline bool epnpAngles(const FA_SHAPE& shape, Angles* out) {
  EpnpProblem p;
  if (!epnpProblem(shape, &p)) return false;
  cv::Mat rvec, tvec, Rm;
  if (!cv::solvePnP(p.model, p.image, p.camera, cv::Mat(), rvec, tvec, false, cv::SOLVEPNP_EPNP)) return false;
  cv::Rodrigues(rvec, Rm);
  double R[9];
  for (int k = 0; k < 9; ++k) R[k] = Rm.at<double>(k / 3, k % 3);
  *out = anglesOf(R);
  return true;
}

}  // namespace fa_eval
