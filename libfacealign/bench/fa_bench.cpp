// Alignment per call against one single-thread detection of the same VGA
// frame (alignment is the tracker's fallback for each lost face): FaFaceAlign
// and FaFaceTrack, the seven-landmark FA_FaFaceAlign, the feature image of
// one crop, and FdDetectFace at threadNum 1. The head pose from seven
// landmarks (FaSolvePose) runs beside OpenCV's EPnP (cv::solvePnP with
// SOLVEPNP_EPNP) on the same points, face model and intrinsics.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <opencv2/calib3d.hpp>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "face_common/renderer/synthetic_face.h"
#include "libfacealign/include/face_align.h"
#include "libfacealign/src/fasolvepose.h"
#include "libfacealign/src/feature.h"
#include "libfacealign/training/epnp_peer.h"
#include "libfacedetect/include/face_detect.h"
#include "platform/testing/bench_main.h"

namespace {

// One rendered 640 × 480 grey frame with the face record the aligners take. image.data points into
// px, so a copied Scene would still point at the first one's pixels; pass it by reference. The
// record repeats the requested yaw of 10, which lies within -40..40, so faceAlign uses its frontal
// models without a flip.
struct Scene {
  std::vector<uint8_t> px;
  FA_IMAGE image{};
  FA_FACEINFO face{};
  Scene() {
    facesynth::RenderRequest r;
    r.yaw = 10;
    const facesynth::Rendered out =
        facesynth::render_frame(facesynth::make_identity(facesynth::kFirstHeldOutIdentity + 5), 11, 640, 480, 1, 140, r);
    const facesynth::GreyImage g = facesynth::luma(out.image);
    px = g.pixels;
    // Taken after px has its final contents, since the assignment can move the buffer. Rows have
    // no padding, so the step equals the width.
    image = FA_IMAGE{px.data(), 640, 480, 640};
    const facesynth::FaceLabels& l = out.faces[0].labels;
    face = FA_FACEINFO{static_cast<int>(std::lround(l.box_x)), static_cast<int>(std::lround(l.box_y)),
                       static_cast<int>(std::lround(l.box_side)), static_cast<int>(std::lround(l.box_side)), 10, 0};
  }
};

// Built on the first call and then shared, so the benchmarks work on the same pixels.
const Scene& scene() {
  static Scene s;
  return s;
}

void BM_FaFaceAlign(benchmark::State& state) {
  FA_HANDLE h = nullptr;
  // Renders the frame now, so that the first timed pass does not pay for it.
  scene();
  FaCreateAlignHandle(&h);
  FA_SHAPE out{};
  for (auto _ : state) benchmark::DoNotOptimize(FaFaceAlign(h, &scene().image, &scene().face, &out));
  FaDeleteAlignHandle(&h);
}
BENCHMARK(BM_FaFaceAlign)->Unit(benchmark::kMicrosecond);

void BM_FaFaceTrack(benchmark::State& state) {
  FA_HANDLE h = nullptr;
  scene();
  FaCreateAlignHandle(&h);
  FA_SHAPE previous{}, out{};
  // One untimed alignment supplies the landmarks. The loop writes to out and leaves previous
  // alone, so each pass tracks from the same start.
  FaFaceAlign(h, &scene().image, &scene().face, &previous);
  for (auto _ : state) benchmark::DoNotOptimize(FaFaceTrack(h, &scene().image, &previous, &out));
  FaDeleteAlignHandle(&h);
}
BENCHMARK(BM_FaFaceTrack)->Unit(benchmark::kMicrosecond);

// Same frame and box as BM_FaFaceAlign, but the handle belongs to the other build and must be made
// and deleted by the FA_Fa calls.
void BM_SevenPointFaceAlign(benchmark::State& state) {
  FA_HANDLE h = nullptr;
  FA_FaCreateAlignHandle(&h);
  FA_SHAPE7 out{};
  for (auto _ : state) benchmark::DoNotOptimize(FA_FaFaceAlign(h, &scene().image, &scene().face, &out));
  FA_FaDeleteAlignHandle(&h);
}
BENCHMARK(BM_SevenPointFaceAlign)->Unit(benchmark::kMicrosecond);

void BM_FeatureImageOfOneCrop(benchmark::State& state) {
  faln::Memblock mb;
  faln::Memblock_init(&mb);
  faln::Memblock_create(&mb, 1 << 20);
  std::vector<uint8_t> crop(160 * 160);
  // Copies the window whose top left is column 240, row 150: crop pixel (0, 0) is px[96240], and
  // (159, 159) is column 399, row 309, still inside the frame.
  for (int y = 0; y < 160; ++y)
    for (int x = 0; x < 160; ++x) crop[y * 160 + x] = scene().px[(y + 150) * 640 + x + 240];
  const faln::Image_t image{crop.data(), 160, 160, 160};
  for (auto _ : state) {
    faln::FeatureImage* f = nullptr;
    faln::FeatureImage_create(&mb, &f, &image);
    benchmark::DoNotOptimize(f);
    // Part of the measured time; without it each pass would take more of the one arena.
    faln::FeatureImage_release(&mb, &f);
  }
  faln::Memblock_release(&mb);
}
BENCHMARK(BM_FeatureImageOfOneCrop)->Unit(benchmark::kMicrosecond);

void BM_FdDetectFaceOneThread(benchmark::State& state) {
  FD_OPTION o;
  FdInitOption(&o);
  // Set after FdInitOption, which fills in the record.
  o.threadNum = 1;
  FD_DETECTOR h = nullptr;
  FdCreateDetector(&h, &o);
  FD_IMAGE im{const_cast<uint8_t*>(scene().px.data()), 640, 480, 640};
  for (auto _ : state) benchmark::DoNotOptimize(FdDetectFace(h, &im));
  FdDeleteDetector(&h);
}
BENCHMARK(BM_FdDetectFaceOneThread)->Unit(benchmark::kMicrosecond);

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
  // Seven (x, y) pairs, all that FaSolvePose reads; the other 42 values and the score stay zero.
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
    // Makes the compiler treat pose as read, so that it cannot drop the writes to it.
    benchmark::ClobberMemory();
  }
  FaDeleteAlignHandle(&h);
}
// No unit is given, so this row is in the library's default nanoseconds.
BENCHMARK(BM_FaSolvePose);

void BM_PeerEpnp(benchmark::State& state) {
  fa_eval::EpnpProblem p;
  // Starts from the same landmarks as BM_FaSolvePose, so both solvers work on one problem.
  if (!fa_eval::epnpProblem(renderedShape(), &p)) {
    state.SkipWithError("no focal length");
    return;
  }
  // Declared outside the loop so that later passes can reuse the matrices' memory.
  cv::Mat rvec, tvec, R;
  for (auto _ : state) {
    // The rotation matrix too, as FaSolvePose ends with angles.
    benchmark::DoNotOptimize(cv::solvePnP(p.model, p.image, p.camera, cv::Mat(), rvec, tvec, false, cv::SOLVEPNP_EPNP));
    cv::Rodrigues(rvec, R);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PeerEpnp);

}  // namespace

int main(int argc, char** argv) {
  // Holds OpenCV to one thread, so that its time compares with FaSolvePose.
  cv::setNumThreads(1);
  benchmark::AddCustomContext("nproc", std::to_string(sysconf(_SC_NPROCESSORS_ONLN)));
  return testing_support::run_benchmarks("fa_bench", argc, argv);
}
