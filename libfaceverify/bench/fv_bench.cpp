// Speed of face verification on one core: a whole extraction from 640 × 480
// and 1920 × 1080 NV21 frames of a synthetic face, its steps (colour
// conversion with halving, crop, normalisation, network run), handle
// creation and similarity, the network at each kernel level, the int16
// eight-row and many-channel convolution kernels, and the peer: the same
// network in float under OpenCV's DNN module, run in the same process.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "face_common/renderer/synthetic_face.h"
#include "libfaceverify/engine/kernels.h"
#include "libfaceverify/src/recognizer.h"
#include "libfaceverify/testing/yuv_frames.h"
#include "platform/testing/bench_main.h"
#ifdef FV_HAVE_OPENCV
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>

#include "libfaceverify/models/onnx_export.h"
#include "libfaceverify/training/float_reference.h"
#include "libfaceverify/tools/stream_builder.h"
#endif

namespace {

// A synthetic face drawn into a textured frame so that face_at(dx, dy)
// points at it: its box of 96 centred on (96 + dx, 96 + dy).
fvtest::YuvFrame face_frame(int w, int h, int dx, int dy, uint64_t who) {
  // The background texture uses a fixed seed of 1, so frames of one size differ just in the face,
  // which `who` picks through both the identity and the render.
  fvtest::YuvFrame frame = fvtest::YuvFrame::texture(w, h, 1);
  const facesynth::Identity id = facesynth::make_identity(facesynth::kFirstHeldOutIdentity + who);
  const facesynth::HeadMesh head = facesynth::build_head(id);
  const facesynth::RenderParams render = facesynth::make_render(who, facesynth::Variation::kMild);
  const facesynth::GreyImage img = facesynth::draw_grey(id, head, render, facesynth::place_in_crop(head, render, 192));
  // The offsets must not be negative, as nothing guards the low side. The high side is clipped: in
  // a 96 × 96 frame with offsets (200, 100) the first test, 100 < 96, fails and no face is drawn.
  for (int y = 0; y < img.height && y + dy < h; y++) {
    for (int x = 0; x < img.width && x + dx < w; x++) frame.y[(y + dy) * w + x + dx] = img.pixels[y * img.width + x];
  }
  // Chroma has half the resolution, so an image 192 high at dy = 100 covers chroma rows 50 to 145.
  // The value 128 is neutral and takes the texture's colour off the grey face.
  for (int r = dy / 2; r < std::min(frame.ch(), (dy + img.height) / 2); r++) {
    for (int c = dx / 2; c < std::min(frame.cw(), (dx + img.width) / 2); c++) {
      frame.u[r * frame.cw() + c] = 128;
      frame.v[r * frame.cw() + c] = 128;
    }
  }
  return frame;
}

FV_FACEINFO face_at(int dx, int dy) {
  // These are fixed positions, not read from the drawn head, so dx and dy must be the ones given
  // to face_frame. With (200, 100) the first point is (248, 172).
  return fvtest::points({48 + dx, 72 + dy, 64 + dx, 72 + dy, 128 + dx, 72 + dy, 144 + dx, 72 + dy, 96 + dx,
                         110 + dy, 80 + dx, 152 + dy, 112 + dx, 152 + dy});
}

// Holds what a benchmark needs: a frame, its NV21 bytes, the image that describes them and a
// recognizer with its arena. Pass it by reference: a copy would hold the same `r` and release it a
// second time.
struct Bench {
  // `bytes` is built from `frame`, which works because members are initialised in the order they
  // are declared. The flag given to semi_planar must match the one given to sp_image below.
  explicit Bench(int w, int h) : frame(face_frame(w, h, 200, 100, 1)), bytes(frame.semi_planar(true)) {
    image = fvtest::sp_image(bytes, w, h, true);
    fv::Recognizer_create(&r, 1, fv::embedded_streams());
    // The arena grows with the frame because the half-size image is taken from it. For 640 × 480
    // this asks for 409,600, while that image has 320 × 240 × 3 = 230,400 samples.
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
  // The frame, recognizer and feature buffer are made before the loop, so the time is that of the
  // extraction alone.
  for (auto _ : state) {
    benchmark::DoNotOptimize(fv::fvExtractFeature(b.r, fv::planes_of(b.image), 0, face, feature.data()));
  }
}
// main looks up the first of these as "BM_Extract/640/480"; with another name or other arguments
// its closing comparison is not printed.
BENCHMARK(BM_Extract)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

void BM_ColourHalving(benchmark::State& state) {
  Bench b(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  Image* half = nullptr;
  Image_create(&b.r->arena, &half, 3, b.image.width / 2, b.image.height / 2, b.image.width / 2);
  for (auto _ : state) fv::yuv_to_half_bgr(fv::planes_of(b.image), half);
}
BENCHMARK(BM_ColourHalving)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

void BM_CropAndNormalise(benchmark::State& state) {
  Bench b(640, 480);
  Image* half = nullptr;
  Image_create(&b.r->arena, &half, 3, 320, 240, 320);
  fv::yuv_to_half_bgr(fv::planes_of(b.image), half);
  // The crop is cut from the half-size image, so the points are halved to match it.
  const FV_FACEINFO face = fv::halve_points(face_at(200, 100));
  // Argument 0 times the crop alone and 1 adds the normalisation; the difference between the two
  // is the cost of normalising.
  const bool normalise = state.range(0) != 0;
  for (auto _ : state) {
    Image* crop = nullptr;
    fv::affineCropFaceImage(&b.r->arena, half, face, &crop);
    if (normalise) {
      fv::Tensor input;
      fv::crop_to_input(*crop, input);
    }
    // The crop goes back to the arena on every pass, so that repeated passes do not each hold on
    // to another piece of it.
    Image_release(&b.r->arena, &crop);
  }
}
BENCHMARK(BM_CropAndNormalise)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_NetworkRun(benchmark::State& state) {
  // Just the recognizer's network is used here; the frame is kept small because its pixels are not
  // read.
  Bench b(96, 96);
  fv::Tensor input(96, 96, 3, fv::ELEM_INT16, 6, 1);
  // Gives a repeatable pattern from -64 to 63: i = 0 gives -64, i = 1 gives -27. The subtraction
  // wraps in size_t and the cast to int16_t brings the negative value back.
  for (size_t i = 0; i < input.total(); ++i) input.ptr<int16_t>()[i] = static_cast<int16_t>((i * 37) % 128 - 64);
  for (auto _ : state) {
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
    // The release is inside the loop, so the time reported is for creating and releasing together.
    fv::Recognizer_release(&r);
  }
}
BENCHMARK(BM_CreateHandle)->Unit(benchmark::kMicrosecond);

void BM_Similarity(benchmark::State& state) {
  std::vector<int16_t> a(512), c(512);
  // Both patterns fit int16_t: `a` runs from -4000 to 11,841 and `c` from 0 to 8,687. The products
  // of `c` with itself sum to about 12.9 billion, which is why the sums are 64-bit.
  for (int i = 0; i < 512; ++i) a[i] = static_cast<int16_t>(i * 31 - 4000), c[i] = static_cast<int16_t>(i * 17);
  for (auto _ : state) {
    const int64_t dot = fv::dot_product64(a.data(), c.data(), 512);
    const int64_t na = fv::dot_product64(a.data(), a.data(), 512), nc = fv::dot_product64(c.data(), c.data(), 512);
    // Adding the three results makes each of them count, so the compiler cannot drop a call.
    benchmark::DoNotOptimize(dot + na + nc);
  }
}
BENCHMARK(BM_Similarity);

// The prepared crop of the 640 × 480 frame: the network's int16 input.
fv::Tensor prepared_crop(Bench& b, const FV_FACEINFO& face) {
  Image* half = nullptr;
  Image_create(&b.r->arena, &half, 3, b.image.width / 2, b.image.height / 2, b.image.width / 2);
  fv::yuv_to_half_bgr(fv::planes_of(b.image), half);
  Image* crop = nullptr;
  fv::Tensor input;
  // When the crop fails, `input` is returned as it was default-constructed. The normalisation
  // reads the crop, so it comes before the release.
  if (fv::affineCropFaceImage(&b.r->arena, half, fv::halve_points(face), &crop) == 0) {
    fv::crop_to_input(*crop, input);
    Image_release(&b.r->arena, &crop);
  }
  Image_release(&b.r->arena, &half);
  return input;
}

// The network on the crop with the kernels of one level (registered in main
// for each level this processor runs; the highest is the library's choice).
void BM_EngineNetworkOnCrop(benchmark::State& state, fv::KernelLevel level) {
  Bench b(640, 480);
  const fv::Tensor input = prepared_crop(b, face_at(200, 100));
  // Set after the crop is prepared and before the loop, so the preparation does not run under the
  // level being measured.
  fv::set_kernel_level(level);
  for (auto _ : state) {
    b.r->network->set_input(0, input);
    benchmark::DoNotOptimize(b.r->network->run());
    b.r->network->clear_tensors();
  }
  // The level was set without naming any object, so it would outlast this benchmark; this call
  // ends the setting before later work, such as float_agreement, runs.
  fv::use_scalar_kernels(false);
}

void register_network_levels() {
  const char* names[] = {"BM_EngineNetworkOnCrop/scalar", "BM_EngineNetworkOnCrop/avx2", "BM_EngineNetworkOnCrop/avx512"};
  // The level is the index into `names`, so the names must stay in the order of the level numbers,
  // from scalar at 0, and a new level needs a name there.
  for (int level = fv::best_kernel_level(); level >= fv::KERNELS_SCALAR; level--) {
    benchmark::RegisterBenchmark(names[level], BM_EngineNetworkOnCrop, static_cast<fv::KernelLevel>(level))
        ->Unit(benchmark::kMillisecond);
  }
}

// Eight rows of 1,152 products a call (a 3 × 3 × 128 patch).
void BM_Dot8S16S16(benchmark::State& state) {
  const int32_t n = 1152;
  std::vector<int16_t> rows(8 * n), vec(n), out(8);
  for (size_t i = 0; i < rows.size(); i++) rows[i] = static_cast<int16_t>((i * 37) % 200 - 100);
  for (int32_t i = 0; i < n; i++) vec[i] = static_cast<int16_t>((i * 11) % 128 - 64);
  const fv::DotKernelTable& k = fv::dot_kernel_table();
  for (auto _ : state) {
    k.dot8_s16_s16(out.data(), rows.data(), vec.data(), n, 3, 1 << 12, 13);
    benchmark::DoNotOptimize(out.data());
  }
  // Each call does 8 × 1,152 = 9,216 multiplications. The counter scales that by the iterations
  // and divides by the time: 1 µs a call would read as about 9.2 billion a second.
  state.counters["MAC/s"] = benchmark::Counter(8.0 * n, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Dot8S16S16);

// The many-channel convolution kernel on the shape of the first fire
// block's 3 × 3 expansion: 64 channels, 529 pixels, 144 taps.
void BM_ConvGemmS16(benchmark::State& state) {
  const fv::ConvGemmS16 gemm = fv::conv_gemm_s16_kernel();
  // The kernel pointer is null when there are no vector kernels; the benchmark is then reported as
  // skipped, and returning here keeps the null pointer from being called.
  if (!gemm) {
    state.SkipWithError("no vector kernels on this processor");
    return;
  }
  // 529 is 23 × 23 pixels, and `ppad` is that count rounded up to a multiple of 32 (17 × 32 =
  // 544).
  const int32_t K = 144, P = 529, ppad = 544, n_out = 64;
  // Each 32-bit word holds two 16-bit values, so the depth is K / 2 = 72 words and K must be even.
  std::vector<uint32_t> packed(static_cast<size_t>(K / 2) * ppad);
  // The mask leaves each 16-bit half between 0 and 255, so neither half is negative when read as
  // int16_t.
  for (size_t i = 0; i < packed.size(); i++) packed[i] = static_cast<uint32_t>(i * 2654435761u) & 0x00ff00ffu;
  std::vector<int16_t> w(static_cast<size_t>(K) * n_out), out(static_cast<size_t>(P) * n_out);
  for (size_t i = 0; i < w.size(); i++) w[i] = static_cast<int16_t>((i * 37) % 200 - 100);
  const std::vector<int32_t> addends(n_out, 1 << 9);
  for (auto _ : state) {
    gemm(out.data(), P, packed.data(), K / 2, P, ppad, w.data(), K, n_out, 3, addends.data(), 10);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts P and not `ppad`, so padding is not credited as work: 144 × 529 × 64 = 4,875,264 a
  // call.
  state.counters["MAC/s"] = benchmark::Counter(double(K) * P * n_out, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ConvGemmS16);

#ifdef FV_HAVE_OPENCV
std::vector<float> floats_of(const fv::Tensor& t) {
  const fv::Tensor f = fv::convert_to_float(t);
  return std::vector<float>(f.ptr<float>(), f.ptr<float>() + f.total());
}

cv::dnn::Net peer_network() {
  cv::dnn::Net net = cv::dnn::readNetFromONNX(FV_NETWORK_ONNX);
  // Backend and target are both named so that the peer runs on OpenCV's own processor code,
  // whatever other backends the library was built with.
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  return net;
}

std::vector<float> peer_forward(cv::dnn::Net& net, const std::vector<float>& x) {
  // The Mat wraps the memory of `x` without copying it, so `x` must hold 3 × 96 × 96 = 27,648
  // floats and outlive the call. The cast is needed because Mat takes a non-const pointer.
  cv::Mat blob({1, 3, 96, 96}, CV_32F, const_cast<float*>(x.data()));
  net.setInput(blob);
  const cv::Mat out = net.forward();
  // The result is copied out because the network may use the output's memory again in its next
  // run.
  return std::vector<float>(out.ptr<float>(), out.ptr<float>() + out.total());
}

void BM_OpenCvDnnForward(benchmark::State& state) {
  Bench b(640, 480);
  // The same crop as in the engine's network benchmarks, prepared outside the timed loop.
  const std::vector<float> x = floats_of(prepared_crop(b, face_at(200, 100)));
  cv::dnn::Net net = peer_network();
  for (int i = 0; i < 5; i++) peer_forward(net, x);  // warm-up: the first runs allocate
  for (auto _ : state) benchmark::DoNotOptimize(peer_forward(net, x).data());
}
BENCHMARK(BM_OpenCvDnnForward)->Unit(benchmark::kMillisecond);

double cosine(const std::vector<double>& a, const std::vector<double>& b) {
  double ab = 0, aa = 0, bb = 0;
  // Scale cancels out, so (3, 4) against (6, 8) gives 50 / √(25 × 100) = 1. The longer vector's
  // extra elements are ignored, and a vector of zeros gives NaN.
  for (size_t i = 0; i < a.size() && i < b.size(); i++) ab += a[i] * b[i], aa += a[i] * a[i], bb += b[i] * b[i];
  return ab / std::sqrt(aa * bb);
}

// The three float runs of the built-in network's dequantised weights, each
// against the others: the engine's float path, the double-precision
// reference (written apart from the engine) and OpenCV's DNN module.
struct FloatAgreement {
  // They start at 1, the most a cosine can be, so a lower value from any crop replaces them.
  double engine_reference = 1, peer_reference = 1, peer_engine = 1;  // smallest cosines
};

// Over 20 crops of synthetic faces; all zero when a network cannot be read.
FloatAgreement float_agreement() {
  const fv::ModelStreams s = fv::embedded_streams();
  std::string error;
  // Declared before `floating` and so destroyed after it, which keeps the stream in place for as
  // long as the network loaded from it exists.
  const fvtest::AlignedBuffer model(
      fvmodel::dequantised_model_stream(s.params, s.param_bytes, s.weights, s.weight_bytes, &error));
  fv::Network floating;
  fvref::Network reference;
  // The engine's loaders report success with a positive number, while the reference returns true.
  if (floating.load_param_mem(s.params, s.param_bytes) <= 0 || floating.load_model_mem(model.data(), model.size()) <= 0 ||
      !reference.load(s.params, s.param_bytes, s.weights, s.weight_bytes, &error)) {
    return FloatAgreement{0, 0, 0};
  }
  cv::dnn::Net net = peer_network();
  FloatAgreement worst;
  for (int k = 0; k < 20; k++) {
    // The constructor draws its own face at (200, 100); the three assignments below replace it in
    // order, as `bytes` comes from `frame` and `image` describes `bytes`.
    Bench b(320, 240);
    // The offsets reach at most 57 across and 39 down, so a 192-pixel face ends by 249 and 231,
    // inside the 320 × 240 frame.
    b.frame = face_frame(320, 240, 3 * k, (7 * k) % 40, 100 + k);
    b.bytes = b.frame.semi_planar(true);
    b.image = fvtest::sp_image(b.bytes, 320, 240, true);
    const fv::Tensor input = prepared_crop(b, face_at(3 * k, (7 * k) % 40));
    const std::vector<float> x = floats_of(input), peer = peer_forward(net, x);
    fv::Tensor out;
    floating.set_input(0, fv::convert_to_float(input));
    floating.run();
    // The output has to be taken before clear_tensors, which drops what the run produced.
    floating.get_output(0, out);
    floating.clear_tensors();
    const std::vector<float> engine = floats_of(out);
    const std::vector<double> p(peer.begin(), peer.end()), e(engine.begin(), engine.end());
    // The reference starts from the int16 crop and does its own conversion, so it does not depend
    // on the engine's convert_to_float.
    const std::vector<double> r = reference.run(fvref::crop_input(input.ptr<int16_t>(), 96, 96, 3));
    worst.engine_reference = std::min(worst.engine_reference, cosine(e, r));
    worst.peer_reference = std::min(worst.peer_reference, cosine(p, r));
    worst.peer_engine = std::min(worst.peer_engine, cosine(p, e));
  }
  return worst;
}
#endif

// Each benchmark's processor time per iteration in ms: on one pinned core
// that is the time the work took, whatever else shares the machine.
double cpu_ms(const benchmark::BenchmarkReporter::Run& r) {
  // The adjusted time is in the run's own unit, so 2,500 in microseconds becomes 2.5 ms; the
  // default case is seconds.
  switch (r.time_unit) {
    case benchmark::kNanosecond: return r.GetAdjustedCPUTime() * 1e-6;
    case benchmark::kMicrosecond: return r.GetAdjustedCPUTime() * 1e-3;
    case benchmark::kMillisecond: return r.GetAdjustedCPUTime();
    default: return r.GetAdjustedCPUTime() * 1e3;
  }
}

// One core for everything timed here, the engine and the peer alike.
void pin_to_one_core() {
  cpu_set_t allowed;
  // If the permitted processors cannot be read, the process goes on unpinned.
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  for (int k = 0; k < CPU_SETSIZE; k++) {
    // Takes the lowest processor the process may use: if 4 to 7 are allowed, it is pinned to 4.
    if (!CPU_ISSET(k, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(k, &one);
    sched_setaffinity(0, sizeof one, &one);
    return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first because threads started later inherit the pinning.
  pin_to_one_core();
#ifdef FV_HAVE_OPENCV
  cv::setNumThreads(1);
#endif
  // The levels must be registered before run_benchmarks, which runs what is registered by then.
  register_network_levels();
  std::map<std::string, double> ms;
  const int status = testing_support::run_benchmarks("fv_bench", argc, argv,
                                                     [&ms](const benchmark::BenchmarkReporter::Run& r) {
                                                       // Keyed by the full name with its arguments; a name
                                                       // reported more than once keeps its last time.
                                                       ms[r.benchmark_name()] = cpu_ms(r);
                                                     });
#ifdef FV_HAVE_OPENCV
  const auto engine = ms.find("BM_Extract/640/480");
  const auto peer = ms.find("BM_OpenCvDnnForward");
  // Both times are needed, so a run that leaves either benchmark out skips the agreement and the
  // ratio.
  if (status == 0 && engine != ms.end() && peer != ms.end()) {
    FILE* lines = testing_support::benchmark_lines(argc, argv);
    const FloatAgreement a = float_agreement();
    std::fprintf(lines, "float runs of the built-in weights (dequantised), smallest cosine over 20 crops:\n"
                "  engine float path against fvref (double precision)  %.6f\n"
                "  OpenCV DNN against fvref                            %.6f\n"
                "  OpenCV DNN against the engine float path            %.6f\n",
                a.engine_reference, a.peer_reference, a.peer_engine);
    // The engine's time includes colour conversion and cropping, the peer's does not. A ratio
    // below 1 means the engine is faster: 3 ms against 12 ms prints 0.25.
    std::fprintf(lines, "one face on one core: engine %.2f ms (640x480 NV21 to feature), OpenCV DNN float %.2f ms "
                "(network only), ratio %.2f\n",
                engine->second, peer->second, engine->second / peer->second);
  }
#endif
  // The status comes from the benchmark run alone; the cosines and the ratio are printed but do
  // not change it.
  return status;
}
