// Stages of the detector on 640 x 480 frames of the renderer: the resize of
// the second scale phase, the halving, the feature planes of one level, the
// scan of one level with a fixed hand-built model, and a whole detection
// with the default options. The pixel loops run with their SSE2 paths
// (sse2:1) and without (sse2:0), so each run compares them. A whole
// detection also runs on 1 to 4 threads, to compare the speed-up with what
// the dealing of the phases allows.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "face_common/tests/support/synthetic_face.h"
#include "libfacedetect/include/face_detect.h"
#include "libfacedetect/src/detector.h"
#include "libfacedetect/src/feature.h"
#include "libfacedetect/src/imresize.h"
#include "libfacedetect/src/scan.h"
#include "libfacedetect/src/test_seams.h"

namespace {

struct Frame {
  std::vector<uint8_t> px;
  fd::Image image{};
  Frame() : px(640 * 480) {
    const facesynth::Identity id = facesynth::make_identity(facesynth::kFirstHeldOutIdentity + 3);
    const facesynth::RenderParams render = facesynth::make_render(9, facesynth::Variation::kMild);
    const facesynth::HeadMesh head = facesynth::build_head(id);
    const facesynth::GreyImage crop = facesynth::draw_grey(id, head, render, facesynth::place_in_crop(head, render, 320));
    for (int y = 0; y < 480; ++y) {
      for (int x = 0; x < 640; ++x) {
        const int cx = x - 160, cy = y - 80;
        const bool in = cx >= 0 && cy >= 0 && cx < crop.width && cy < crop.height;
        px[static_cast<size_t>(y * 640 + x)] = in ? crop.pixels[static_cast<size_t>(cy * crop.width + cx)] : crop.pixels[0];
      }
    }
    fd::Image_assign(&image, px.data(), 480, 640, 640);
  }
};

const Frame& frame() {
  static const Frame f;
  return f;
}

struct Arena {
  fd::Memblock mb{};
  Arena() { fd::Memblock_create(&mb, 8 << 20); }
  ~Arena() { fd::Memblock_release(&mb); }
};

void BM_Resize1171(benchmark::State& state) {
  fd::seam::setVectorRows(state.range(0) == 1);
  Arena a;
  for (auto _ : state) {
    fd::Image* out = nullptr;
    fd::Image_resize(&a.mb, &frame().image, &out, 1171);
    benchmark::DoNotOptimize(out->data[0]);
    fd::Image_release(&a.mb, &out);
  }
}
BENCHMARK(BM_Resize1171)->ArgName("sse2")->Arg(0)->Arg(1);

void BM_HalfSize(benchmark::State& state) {
  fd::seam::setVectorRows(state.range(0) == 1);
  Arena a;
  fd::Image* out = nullptr;
  fd::Image_create(&a.mb, &out, 240, 320, 320);
  for (auto _ : state) {
    fd::Image_halfSize(&frame().image, out);
    benchmark::DoNotOptimize(out->data[0]);
  }
}
BENCHMARK(BM_HalfSize)->ArgName("sse2")->Arg(0)->Arg(1);

void BM_FeaturePlanes(benchmark::State& state) {
  fd::seam::setVectorRows(state.range(0) == 1);
  Arena a;
  for (auto _ : state) {
    fd::FeatureImage* f = nullptr;
    fd::FeatureImage_create(&a.mb, &f, &frame().image, 0, 0, 0, 0);
    benchmark::DoNotOptimize(f->images[6].data[1000]);
    fd::FeatureImage_release(&a.mb, &f);
  }
}
BENCHMARK(BM_FeaturePlanes)->ArgName("sse2")->Arg(0)->Arg(1);

// One view whose first stage passes the windows with a sample cell of a
// label below 30 at either radius (about a third of a face picture's
// windows), and whose second stage refuses at once: the screening and the
// fine search are timed, not the grouping.
struct ScreeningModel {
  std::vector<uint8_t> data;
  fd::ViewModel view{};
  ScreeningModel() : data(2 * fd::kStage1RecordSize + fd::kStage2RecordSize, 0) {
    for (int k = 0; k < 2; ++k) {
      uint8_t* r = data.data() + k * fd::kStage1RecordSize;
      r[0] = static_cast<uint8_t>(k), r[1] = 12, r[2] = 12;
      for (int l = 0; l < 30; ++l) r[fd::kStage1Weights + l] = 1;
      fd::writeThreshold(r + fd::kStage1Threshold, 1);
    }
    fd::writeThreshold(data.data() + 2 * fd::kStage1RecordSize + fd::kStage2Threshold, 1);
    view = fd::ViewModel{0, 0, 2, 1, data.data(), data.data() + 2 * fd::kStage1RecordSize};
  }
};

void BM_ScanOneLevel(benchmark::State& state) {
  static ScreeningModel model;
  fd::seam::setViewTable(&model.view, 1, model.data.data());
  FD_OPTION o;
  FdInitOption(&o);
  FD_DETECTOR h = nullptr;
  FdCreateDetector(&h, &o);
  auto* d = static_cast<fd::Detector*>(h);
  fd::Memblock_create(&d->scratchArena, 8 << 20);
  fd::PyramidLevel level{frame().image, 1024, 0};
  fd::DetectParam p{};
  p.autoPad = 1;
  for (auto _ : state) {
    fd::FaceArray_clear(d->faceArray);
    fd::Detector_detectOneScale(d, &level, &p);
  }
  FdDeleteDetector(&h);
  fd::seam::setViewTable(nullptr, 0, nullptr);
}
BENCHMARK(BM_ScanOneLevel);

void BM_DetectFaceDefaults(benchmark::State& state) {
  FD_OPTION o;
  FdInitOption(&o);
  FD_DETECTOR h = nullptr;
  FdCreateDetector(&h, &o);
  FD_IMAGE im{const_cast<uint8_t*>(frame().px.data()), 640, 480, 640};
  for (auto _ : state) benchmark::DoNotOptimize(FdDetectFace(h, &im));
  FdDeleteDetector(&h);
}
BENCHMARK(BM_DetectFaceDefaults);

// The whole detection (density 5, every direction) with the screening
// model, on threadNum threads; wall-clock time.
void BM_DetectFaceThreads(benchmark::State& state) {
  static ScreeningModel model;
  fd::seam::setViewTable(&model.view, 1, model.data.data());
  FD_OPTION o;
  FdInitOption(&o);
  o.threadNum = static_cast<int>(state.range(0));
  o.directions = 15;
  FD_DETECTOR h = nullptr;
  FdCreateDetector(&h, &o);
  FD_IMAGE im{const_cast<uint8_t*>(frame().px.data()), 640, 480, 640};
  for (auto _ : state) benchmark::DoNotOptimize(FdDetectFace(h, &im));
  FdDeleteDetector(&h);
  fd::seam::setViewTable(nullptr, 0, nullptr);
}
BENCHMARK(BM_DetectFaceThreads)->ArgName("threads")->DenseRange(1, 4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("nproc", std::to_string(sysconf(_SC_NPROCESSORS_ONLN)));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
