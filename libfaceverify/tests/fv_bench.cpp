// Speed of face verification on one core: a whole extraction from 640 × 480
// and 1920 × 1080 NV21 frames, its steps (colour conversion with halving,
// crop, normalisation, network run), handle creation and similarity.
#include <benchmark/benchmark.h>

#include <vector>

#include "libfaceverify/src/recognizer.h"
#include "libfaceverify/tests/yuv_frames.h"

namespace {

// Seven x, y pairs shifted by (dx, dy): two for each eye, one between eyes and mouth, two for the
// mouth. face_at(200, 100) spans x 248 to 344 and y 172 to 252, inside even the smaller 640 × 480
// frame.
FV_FACEINFO face_at(int dx, int dy) {
  return fvtest::points({48 + dx, 72 + dy, 64 + dx, 72 + dy, 128 + dx, 72 + dy, 144 + dx, 72 + dy, 96 + dx,
                         110 + dy, 80 + dx, 152 + dy, 112 + dx, 152 + dy});
}

struct Bench {
  // bytes is computed from frame, and members are initialised in the order they are declared, so
  // frame must stay declared ahead of bytes.
  explicit Bench(int w, int h) : frame(fvtest::YuvFrame::texture(w, h, 1)), bytes(frame.semi_planar(true)) {
    image = fvtest::sp_image(bytes, w, h, true);
    fv::Recognizer_create(&r, 1, fv::embedded_streams());
    // For 640 × 480 this asks for 307200 + 102400 = 409600. A half-size image of three channels
    // takes 3 × 320 × 240 = 230400 of that at one byte a sample, which leaves room for the crop.
    Memblock_create(&r->arena, w * h + 102400);
  }
  ~Bench() { fv::Recognizer_release(&r); }
  fvtest::YuvFrame frame;
  std::vector<uint8_t> bytes;
  FV_IMAGE_YUV420SP image;
  fv::Recognizer* r = nullptr;
};

void BM_Extract(benchmark::State& state) {
  Bench b(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const FV_FACEINFO face = face_at(200, 100);
  std::vector<int16_t> feature(512);
  for (auto _ : state) {
    benchmark::DoNotOptimize(fv::fvExtractFeature(b.r, fv::planes_of(b.image), 0, face, feature.data()));
  }
}
BENCHMARK(BM_Extract)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

void BM_ColourHalving(benchmark::State& state) {
  Bench b(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  Image* half = nullptr;
  // Created once, ahead of the loop, so that the time is that of the conversion alone.
  Image_create(&b.r->arena, &half, 3, b.image.width / 2, b.image.height / 2, b.image.width / 2);
  for (auto _ : state) fv::yuv_to_half_bgr(fv::planes_of(b.image), half);
}
BENCHMARK(BM_ColourHalving)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

void BM_CropAndNormalise(benchmark::State& state) {
  Bench b(640, 480);
  Image* half = nullptr;
  Image_create(&b.r->arena, &half, 3, 320, 240, 320);
  fv::yuv_to_half_bgr(fv::planes_of(b.image), half);
  // The crop reads the half-size image, so the points are halved with it: (248, 172) becomes (124,
  // 86).
  const FV_FACEINFO face = fv::halve_points(face_at(200, 100));
  const bool normalise = state.range(0) != 0;
  for (auto _ : state) {
    Image* crop = nullptr;
    fv::affineCropFaceImage(&b.r->arena, half, face, &crop);
    // Arg(0) times the crop alone and Arg(1) adds the input tensor, so the difference between the
    // two results is the cost of normalisation.
    if (normalise) {
      fv::Tensor input;
      fv::crop_to_input(*crop, input);
    }
    Image_release(&b.r->arena, &crop);
  }
}
BENCHMARK(BM_CropAndNormalise)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_NetworkRun(benchmark::State& state) {
  Bench b(96, 96);
  fv::Tensor input(96, 96, 3, fv::ELEM_INT16, 6, 1);
  for (size_t i = 0; i < input.total(); ++i) input.ptr<int16_t>()[i] = static_cast<int16_t>((i * 37) % 128 - 64);
  for (auto _ : state) {
    // Each pass ends with clear_tensors, so the input is set anew; both calls count in the
    // measured time.
    b.r->network->set_input(0, input);
    benchmark::DoNotOptimize(b.r->network->run());
    b.r->network->clear_tensors();
  }
}
BENCHMARK(BM_NetworkRun)->Unit(benchmark::kMillisecond);

void BM_CreateHandle(benchmark::State& state) {
  for (auto _ : state) {
    fv::Recognizer* r = nullptr;
    fv::Recognizer_create(&r, 1, fv::embedded_streams());
    fv::Recognizer_release(&r);
  }
}
BENCHMARK(BM_CreateHandle)->Unit(benchmark::kMicrosecond);

void BM_Similarity(benchmark::State& state) {
  std::vector<int16_t> a(512), c(512);
  // a runs from -4000 to 11841 and c from 0 to 8687, both within int16. The sum of squares of a is
  // about 1.86 × 10^10, past int32, hence the 64-bit sums below.
  for (int i = 0; i < 512; ++i) a[i] = static_cast<int16_t>(i * 31 - 4000), c[i] = static_cast<int16_t>(i * 17);
  for (auto _ : state) {
    const int64_t dot = fv::dot_product64(a.data(), c.data(), 512);
    const int64_t na = fv::dot_product64(a.data(), a.data(), 512), nc = fv::dot_product64(c.data(), c.data(), 512);
    benchmark::DoNotOptimize(dot + na + nc);
  }
}
BENCHMARK(BM_Similarity);

}  // namespace

BENCHMARK_MAIN();
