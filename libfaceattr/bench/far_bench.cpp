// Per-face cost of the attribute library on a rendered 640 x 480 frame: a
// whole FarRecognize with all four attributes, one with none (pose class and
// crop only), the feature planes of one crop alone, and the landmark
// alignment that gives FarRecognize its points, alone and followed by the
// whole FarRecognize. The detector's whole
// detection of the same frame runs in the same process, so the per-face
// figures read against the per-frame cost that comes before them.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "face_common/renderer/synthetic_face.h"
#include "libfacealign/include/face_align.h"
#include "libfaceattr/include/face_attr.h"
#include "libfaceattr/src/boost.h"
#include "libfaceattr/src/recognizer.h"
#include "libfacedetect/include/face_detect.h"
#include "platform/testing/bench_main.h"

namespace {

struct Scene {
  std::vector<uint8_t> px;
  FAR_IMAGE image{};
  FAR_FACEINFO face{};
  FA_FACEINFO box{};
  Scene() {
    facesynth::RenderRequest request;
    request.variation = facesynth::Variation::kMild;
    request.yaw = 0;
    const facesynth::Rendered r = facesynth::render_frame(
        facesynth::make_identity(facesynth::kFirstHeldOutIdentity + 3), 9, 640, 480, 1, 200, request);
    const facesynth::GreyImage grey = facesynth::luma(r.image);
    px = grey.pixels;
    image = {px.data(), grey.width, grey.height, grey.width};
    const auto& p = r.faces.at(0).labels.points;
    for (size_t i = 0; i < 7; ++i) {
      face.landmarks[i] = {static_cast<int32_t>(std::lround(p[2 * i])),
                           static_cast<int32_t>(std::lround(p[2 * i + 1]))};
    }
    const facesynth::FaceLabels& l = r.faces.at(0).labels;
    const int32_t side = static_cast<int32_t>(std::lround(l.box_side));
    box = {static_cast<int32_t>(std::lround(l.box_x)), static_cast<int32_t>(std::lround(l.box_y)), side, side, 0, 0};
  }
};

const Scene& scene() {
  static const Scene s;
  return s;
}

void recognize(benchmark::State& state, FAR_OPTION option) {
  FAR_RECOGNIZER h = nullptr;
  if (FarCreateRecognizerHandle(&h) != 0) {
    state.SkipWithError("no handle");
    return;
  }
  FAR_ATTRIBUTE a{};
  for (auto _ : state) {
    if (FarRecognize(h, &scene().image, &scene().face, &option, &a) != 0) {
      state.SkipWithError("FarRecognize failed");
      break;
    }
    benchmark::DoNotOptimize(a);
  }
  FarDeleteRecognizerHandle(&h);
}

void BM_FarRecognizeAllFlags(benchmark::State& state) { recognize(state, FAR_OPTION{1, 1, 1, 1}); }
BENCHMARK(BM_FarRecognizeAllFlags);

void BM_FarRecognizeNoFlags(benchmark::State& state) { recognize(state, FAR_OPTION{0, 0, 0, 0}); }
BENCHMARK(BM_FarRecognizeNoFlags);

void BM_FeaturePlanes(benchmark::State& state) {
  Memblock arena;
  _FAR_Memblock_init(&arena);
  if (_FAR_Memblock_create(&arena, kFarArenaBytes) != 0) {
    state.SkipWithError("no arena");
    return;
  }
  Image source;
  _FAR_Image_assign(&source, scene().image.data, scene().image.height, scene().image.width, scene().image.step);
  Image* crop = nullptr;
  _FAR_Image_create(&arena, &crop, 128, 128, 128);
  _FAR_affineCropFaceImage(&source, &scene().face, &crop, 0);
  for (auto _ : state) {
    FeatureImage* planes = nullptr;
    if (_FAR_FeatureImage_create(&arena, &planes, crop) != 0) {
      state.SkipWithError("planes failed");
      break;
    }
    benchmark::DoNotOptimize(planes->planes[5]->data[0]);
    _FAR_FeatureImage_release(&arena, &planes);
  }
  _FAR_Memblock_release(&arena);
}
BENCHMARK(BM_FeaturePlanes);

// FaFaceAlign on the face's true box; with recognize, FarRecognize with all
// four attributes on the seven landmarks it placed, as a host does per face.
void alignFace(benchmark::State& state, bool recognize) {
  FA_HANDLE aligner = nullptr;
  FAR_RECOGNIZER h = nullptr;
  if (FaCreateAlignHandle(&aligner) != 0 || FarCreateRecognizerHandle(&h) != 0) {
    state.SkipWithError("no handle");
    FaDeleteAlignHandle(&aligner);
    return;
  }
  FA_IMAGE image{scene().image.data, scene().image.width, scene().image.height, scene().image.step};
  const FAR_OPTION all{1, 1, 1, 1};
  FA_SHAPE shape{};
  FAR_FACEINFO face{};
  FAR_ATTRIBUTE a{};
  for (auto _ : state) {
    if (FaFaceAlign(aligner, &image, &scene().box, &shape) != 0) {
      state.SkipWithError("FaFaceAlign failed");
      break;
    }
    if (recognize) {
      for (int i = 0; i < 7; ++i) face.landmarks[i] = {shape.points[2 * i], shape.points[2 * i + 1]};
      if (FarRecognize(h, &scene().image, &face, &all, &a) != 0) {
        state.SkipWithError("FarRecognize failed");
        break;
      }
    }
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(shape);
  }
  FarDeleteRecognizerHandle(&h);
  FaDeleteAlignHandle(&aligner);
}

void BM_FaceAlign(benchmark::State& state) { alignFace(state, false); }
BENCHMARK(BM_FaceAlign);

void BM_FaceAlignThenRecognize(benchmark::State& state) { alignFace(state, true); }
BENCHMARK(BM_FaceAlignThenRecognize);

// The detector with its default options (15 views, smallest face 20, one
// thread) over the whole frame.
void BM_DetectFrame(benchmark::State& state) {
  FD_OPTION option;
  FdInitOption(&option);
  FD_DETECTOR h = nullptr;
  if (FdCreateDetector(&h, &option) != 0) {
    state.SkipWithError("no detector");
    return;
  }
  FD_IMAGE im{scene().image.data, scene().image.width, scene().image.height, scene().image.step};
  for (auto _ : state) {
    if (FdDetectFace(h, &im) != 0) {
      state.SkipWithError("FdDetectFace failed");
      break;
    }
    benchmark::DoNotOptimize(FdGetFaceCount(h));
  }
  FdDeleteDetector(&h);
}
BENCHMARK(BM_DetectFrame)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Every run writes its score lines to the Android log; on a terminal they
  // would drown the table.
  setenv("DEVICE_LOG", "/dev/null", 0);
  scene();
  return testing_support::run_benchmarks("far_bench", argc, argv);
}
