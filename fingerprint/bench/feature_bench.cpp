// Timings of the feature algorithm per model: extraction at the largest image
// size, matching against a full template, merge, update, and the descriptor
// distance in its vector form against the plain loop; and, for the other
// cost of a Brine touch, the chip library's processing of one frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/service/feature_instances.h"
#include "fingerprint/testing/feature_records.h"
#include "fingerprint/testing/ridge_image.h"
#include "fingerprint/sim/brine_pipeline.h"
#include "fingerprint/synthetic/synthetic_finger.h"
#include "platform/testing/bench_main.h"

namespace {

using namespace fp_feature;

struct Model {
  const FeatureParams* params;
  int rows;
  int cols;
};

const Model kModels[] = {
    {&kWispParams, 48, 48}, {&kBrineParams, 64, 64}, {&kQuillParams, 88, 88}, {&kSorrelParams, 112, 96}};

std::vector<uint8_t> impression(const Model& m, uint32_t finger, int index) {
  fp_test::RidgePattern pattern;
  pattern.seed = finger;
  fp_test::Placement placement;
  placement.dx = (index % 5) * 1.7 - 3.4;
  placement.dy = (index % 3) * 2.1 - 2.1;
  placement.degrees = (index % 7) * 2.5 - 7.5;
  return fp_test::ridge_image(pattern, m.rows, m.cols, placement);
}

// A template of `records` impressions of finger 1, built as the drivers build
// them (the count at byte 0, records from byte 8 of a 512,000-byte slot).
struct Slot {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(512000, 0);
  int* count() { return reinterpret_cast<int*>(bytes.data()); }
  uint8_t* records() { return bytes.data() + 8; }
};

Slot enrolled(FeatureAlgorithm& alg, const Model& m, int records) {
  Slot slot;
  for (int i = 0; i < records; ++i) {
    const std::vector<uint8_t> image = impression(m, 1, i);
    alg.feature_extract(image.data(), m.rows, m.cols, i, 0);
    std::memcpy(slot.records() + static_cast<size_t>(i) * alg.layout().size(), alg.current_record(),
                alg.layout().size());
  }
  *slot.count() = records;
  return slot;
}

void BM_Extract(benchmark::State& state) {
  const Model& m = kModels[state.range(0)];
  FeatureAlgorithm alg(*m.params);
  alg.feature_init();
  const std::vector<uint8_t> image = impression(m, 1, 0);
  int n = 0;
  for (auto _ : state) {
    n = alg.feature_extract(image.data(), m.rows, m.cols, 0, 0);
    benchmark::DoNotOptimize(n);
  }
  state.SetLabel(std::string(m.params->name) + ", " + std::to_string(n) + " features");
}
BENCHMARK(BM_Extract)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// Another finger's probe: every record of the full template is examined.
void BM_MatchFullTemplate(benchmark::State& state) {
  const Model& m = kModels[state.range(0)];
  FeatureAlgorithm alg(*m.params);
  alg.feature_init();
  Slot slot = enrolled(alg, m, m.params->max_records);
  const std::vector<uint8_t> probe = impression(m, 2, 3);
  alg.feature_extract(probe.data(), m.rows, m.cols, 0, 0);
  int score = 0;
  for (auto _ : state) {
    score = alg.feature_match(slot.records(), slot.count());
    benchmark::DoNotOptimize(score);
  }
  state.SetLabel(std::string(m.params->name) + ", " + std::to_string(*slot.count()) + " records, score " +
                 std::to_string(score));
}
BENCHMARK(BM_MatchFullTemplate)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// An enrollment sample merged into a template of five records (the latest
// ones compared).
void BM_Merge(benchmark::State& state) {
  const Model& m = kModels[state.range(0)];
  FeatureAlgorithm alg(*m.params);
  alg.feature_init();
  Slot slot = enrolled(alg, m, 5);
  const std::vector<uint8_t> probe = impression(m, 1, 9);
  alg.feature_extract(probe.data(), m.rows, m.cols, 0, 0);
  for (auto _ : state) {
    *slot.count() = 5;
    benchmark::DoNotOptimize(alg.feature_merge(slot.records(), slot.count(), 0, 10));
  }
  state.SetLabel(m.params->name);
}
BENCHMARK(BM_Merge)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// A matched probe against a template one record short of full: every record
// is paired, the matching ones with their random hypotheses.
void BM_Update(benchmark::State& state) {
  const Model& m = kModels[state.range(0)];
  FeatureAlgorithm alg(*m.params);
  alg.feature_init();
  const int records = m.params->max_records - 1;
  Slot slot = enrolled(alg, m, records);
  const std::vector<uint8_t> probe = impression(m, 1, 11);
  alg.feature_extract(probe.data(), m.rows, m.cols, 1000, 0);
  for (auto _ : state) {
    *slot.count() = records;
    benchmark::DoNotOptimize(alg.feature_update(slot.records(), slot.count()));
  }
  state.SetLabel(std::string(m.params->name) + ", " + std::to_string(records) + " records");
}
BENCHMARK(BM_Update)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// One touch of the Brine sensor after image processing: extraction, then a
// match against five full templates of other fingers.
void BM_BrineTouch(benchmark::State& state) {
  const Model& m = kModels[1];
  FeatureAlgorithm alg(*m.params);
  alg.feature_init();
  std::vector<Slot> slots;
  for (int t = 0; t < 5; ++t) slots.push_back(enrolled(alg, m, m.params->max_records));
  const std::vector<uint8_t> probe = impression(m, 7, 0);
  for (auto _ : state) {
    alg.feature_extract(probe.data(), m.rows, m.cols, 0, 0);
    for (Slot& slot : slots) benchmark::DoNotOptimize(alg.feature_match(slot.records(), slot.count()));
  }
}
BENCHMARK(BM_BrineTouch)->Unit(benchmark::kMillisecond);

// A frame of a synthetic touch on the simulated Brine sensor, and its stored
// background.
struct BrineFrame {
  fpsim::BrinePipeline pipeline;
  std::vector<uint8_t> frame;
  BrineFrame() {
    const fpsynth::Master master = fpsynth::make_master(3, fpsynth::class_of_finger(3));
    frame = pipeline.frame(master, fpsynth::draw_impression(fpsynth::impression_seed(3, 0),
                                                            *fpsynth::grid_for_model("brine")));
  }
};

// The chip library's processing of one Brine frame into the image that the
// algorithm takes.
void BM_BrineFrameProcessing(benchmark::State& state) {
  BrineFrame f;
  std::vector<uint8_t> image(FPBRINE_IMAGE_SIZE);
  for (auto _ : state) {
    fpbrine_process_image(f.frame.data(), f.pipeline.background().data(), image.data(), nullptr, 128);
    benchmark::DoNotOptimize(image.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BrineFrameProcessing)->Unit(benchmark::kMicrosecond);

// All the chip work the driver asks for on a verification frame: the press
// count, the processed image, the texture check and the image difference.
void BM_BrineFrameChecks(benchmark::State& state) {
  BrineFrame f;
  std::vector<uint8_t> image(FPBRINE_IMAGE_SIZE);
  std::vector<uint8_t> previous(FPBRINE_IMAGE_SIZE);
  std::vector<uint8_t> work(FPBRINE_TEXTURE_WORK_SIZE);
  int texture = 0;
  for (auto _ : state) {
    const uint8_t* bkg = f.pipeline.background().data();
    benchmark::DoNotOptimize(fpbrine_press_detect(f.frame.data(), FPBRINE_FRAME_SIZE, bkg, 128));
    fpbrine_process_image(f.frame.data(), bkg, image.data(), nullptr, 128);
    texture = fpbrine_texture_check(image.data(), work.data());
    benchmark::DoNotOptimize(fpbrine_image_difference(previous.data(), image.data()));
  }
  state.SetLabel("texture " + std::to_string(texture));
}
BENCHMARK(BM_BrineFrameChecks)->Unit(benchmark::kMicrosecond);

std::vector<fp_test::Descriptor> descriptors(uint32_t seed, int n) {
  std::vector<fp_test::Descriptor> out;
  for (int i = 0; i < n; ++i) out.push_back(fp_test::random_descriptor(seed + static_cast<uint32_t>(i)));
  return out;
}

// The distance matrix of two full Sorrel lists (199 x 199).
template <int32_t (*Distance)(const uint8_t*, const uint8_t*)>
void BM_DistanceMatrix(benchmark::State& state) {
  const std::vector<fp_test::Descriptor> a = descriptors(1, 199);
  const std::vector<fp_test::Descriptor> b = descriptors(5000, 199);
  std::vector<int32_t> matrix(199 * 199);
  for (auto _ : state) {
    for (int p = 0; p < 199; ++p) {
      for (int t = 0; t < 199; ++t) matrix[p * 199 + t] = Distance(a[p].data(), b[t].data());
    }
    benchmark::DoNotOptimize(matrix.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 199 * 199);
}
BENCHMARK_TEMPLATE(BM_DistanceMatrix, descriptor_distance)->Name("BM_DescriptorDistance/vector");
BENCHMARK_TEMPLATE(BM_DistanceMatrix, descriptor_distance_scalar)->Name("BM_DescriptorDistance/scalar");

}  // namespace

int main(int argc, char** argv) { return testing_support::run_benchmarks("fp_feature_bench", argc, argv); }
