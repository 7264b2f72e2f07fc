// Timings of the synthetic face renderer against its targets (it has no
// peer: it is test support). Run from a Release tree on an idle core.
#include <benchmark/benchmark.h>

#include "face_common/tests/support/synthetic_face.h"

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

BENCHMARK_MAIN();
