// Timings of the synthetic face renderer against its targets (it has no
// peer: it is test support). Run from a Release tree on an idle core.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "face_common/image_io/face_image_io.h"
#include "face_common/renderer/synthetic_face.h"
#include "platform/testing/bench_main.h"

namespace {

using namespace facesynth;

void BM_IdentitySetUp(benchmark::State& state) {
  uint64_t seed = 1;
  for (auto _ : state) {
    const HeadMesh head = build_head(make_identity(seed++));
    benchmark::DoNotOptimize(head.vertices.data());
  }
}
BENCHMARK(BM_IdentitySetUp)->Unit(benchmark::kMillisecond);

// A crop of a known identity: the mesh is built once, as the renderer's cache
// does for a trainer that shows each identity many times.
void BM_GreyCrop64(benchmark::State& state) {
  const Identity id = make_identity(7);
  const HeadMesh head = build_head(id);
  uint64_t seed = 1;
  for (auto _ : state) {
    const RenderParams r = make_render(seed++, Variation::kFull);
    const GreyImage img = draw_grey(id, head, r, place_in_crop(head, r, 64));
    benchmark::DoNotOptimize(img.pixels.data());
  }
}
BENCHMARK(BM_GreyCrop64)->Unit(benchmark::kMillisecond);

void BM_Nv21Crop96(benchmark::State& state) {
  const Identity id = make_identity(7);
  shared_heads().get(id);
  uint64_t seed = 1;
  for (auto _ : state) {
    const Rendered r = render_crop(id, seed++, 96, RenderRequest{});
    faceio::Picture rgb{96, 96, 3, r.image.pixels};
    benchmark::DoNotOptimize(faceio::to_yuv420(rgb, faceio::YuvLayout::kNv21).data());
  }
}
BENCHMARK(BM_Nv21Crop96)->Unit(benchmark::kMillisecond);

// Three faces of identities seen before (their heads cached).
void BM_Frame640x480ThreeFaces(benchmark::State& state) {
  const Identity id = make_identity(12);
  for (uint64_t seed = 1; seed <= 16; ++seed) render_frame(id, seed, 640, 480, 3, 0, RenderRequest{});
  uint64_t seed = 1;
  for (auto _ : state) {
    const Rendered r = render_frame(id, 1 + seed++ % 16, 640, 480, 3, 0, RenderRequest{});
    benchmark::DoNotOptimize(r.image.pixels.data());
  }
}
BENCHMARK(BM_Frame640x480ThreeFaces)->Unit(benchmark::kMillisecond);

// Crops of 64 x 64 over threads, as the trainers ask for them.
void BM_Batch64(benchmark::State& state) {
  uint64_t first = 1;
  for (auto _ : state) {
    std::vector<FaceRecord> labels;
    const std::vector<uint8_t> bytes = render_batch(first, first + 49, 0, 19, 64, BatchFormat::kGrey, RenderRequest{},
                                                    static_cast<int>(state.range(0)), &labels);
    first += 50;
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Batch64)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Labels(benchmark::State& state) {
  const Identity id = make_identity(7);
  const HeadMesh head = build_head(id);
  uint64_t seed = 1;
  for (auto _ : state) {
    const RenderParams r = make_render(seed++, Variation::kFull);
    const FaceLabels l = place_in_crop(head, r, 64);
    benchmark::DoNotOptimize(l.points.data());
  }
}
BENCHMARK(BM_Labels)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return testing_support::run_benchmarks("face_synth_bench", argc, argv);
}
