// The alignment library's costs, beside a peer in the same run: the head
// pose from seven landmarks (FaSolvePose) against OpenCV's EPnP
// (cv::solvePnP with SOLVEPNP_EPNP) on the same points, face model and
// intrinsics. Run from a Release tree; the context prints nproc.
#include <benchmark/benchmark.h>

#include <opencv2/calib3d.hpp>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "face_common/tests/support/synthetic_face.h"
#include "libfacealign/include/face_align.h"
#include "libfacealign/src/fasolvepose.h"

namespace {

// The exact landmarks of a held-out face turned by (10, -15, 5) degrees.
FA_SHAPE renderedShape() {
  facesynth::RenderRequest request;
  request.variation = facesynth::Variation::kMild;
  request.pitch = 10;
  request.yaw = -15;
  request.roll = 5;
  const facesynth::Rendered r = facesynth::render_frame(
      facesynth::make_identity(facesynth::kFirstHeldOutIdentity + 5), 3, 640, 480, 1, 180, request);
  FA_SHAPE shape{};
  for (int k = 0; k < 14; ++k) shape.points[k] = static_cast<int32_t>(std::lround(r.faces.at(0).labels.points[k]));
  return shape;
}

void BM_FaSolvePose(benchmark::State& state) {
  FA_SHAPE shape = renderedShape();
  FA_HANDLE h = nullptr;
  if (FaCreateAlignHandle(&h) != 0) {
    state.SkipWithError("no handle");
    return;
  }
  FA_POSE pose{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(FaSolvePose(h, &shape, &pose));
    benchmark::ClobberMemory();
  }
  FaDeleteAlignHandle(&h);
}
BENCHMARK(BM_FaSolvePose);

void BM_PeerEpnp(benchmark::State& state) {
  const FA_SHAPE shape = renderedShape();
  float pts[14], K[4];
  faln::getImagePoint(&shape, pts);
  faln::setInternalPara(pts, K);
  std::vector<cv::Point3f> model;
  std::vector<cv::Point2f> image;
  for (int i = 0; i < 7; ++i) {
    model.emplace_back(faln::kFaceModel[3 * i], faln::kFaceModel[3 * i + 1], faln::kFaceModel[3 * i + 2]);
    image.emplace_back(pts[2 * i], pts[2 * i + 1]);
  }
  const cv::Mat camera = (cv::Mat_<double>(3, 3) << K[0], 0, K[2], 0, K[1], K[3], 0, 0, 1);
  cv::Mat rvec, tvec, R;
  for (auto _ : state) {
    // The rotation matrix too, as FaSolvePose ends with angles.
    benchmark::DoNotOptimize(cv::solvePnP(model, image, camera, cv::Mat(), rvec, tvec, false, cv::SOLVEPNP_EPNP));
    cv::Rodrigues(rvec, R);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PeerEpnp);

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(1);
  benchmark::AddCustomContext("nproc", std::to_string(std::thread::hardware_concurrency()));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
