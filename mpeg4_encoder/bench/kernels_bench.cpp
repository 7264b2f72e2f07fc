// Times every pixel kernel on its 8 x 8 or 16 x 16 area.
#include <benchmark/benchmark.h>

#include <string.h>

#include <random>
#include <vector>

#include "mpeg4_encoder/src/kernels/pixel_kernels.h"
#include "mpeg4_encoder/src/kernels/sad_variants.h"
#include "platform/testing/bench_main.h"

namespace {

// Runs the encoder's kernels in benchmark loops over reproducible random data. A benchmark builds
// its own Fixture before its loop starts, so filling the buffers is not timed, and the fixed seed
// gives the same starting bytes on each run. Results or written buffers go through DoNotOptimize,
// which keeps the compiler from dropping the calls. The BENCHMARK macros register the functions
// during static initialisation, before main hands control to the shared runner.
constexpr int kStride = 208;

// The frame holds 40 rows of 208 bytes, 8320 in all, and benchmarks address its planes by row
// offset, so a larger offset or block needs more rows here. The fixed arrays are 16-byte aligned;
// a pointer into the frame has no such guarantee.
struct Fixture {
  std::vector<uint8_t> frame = std::vector<uint8_t>(kStride * 40);
  alignas(16) uint8_t src[256];
  alignas(16) uint8_t pred[256];
  alignas(16) uint8_t u[64], v[64];
  alignas(16) int32_t blk[64];
  Fixture() {
    std::mt19937 rng(7);
    for (auto& p : frame) p = static_cast<uint8_t>(rng());
    for (auto& p : src) p = static_cast<uint8_t>(rng());
    for (auto& p : pred) p = static_cast<uint8_t>(rng());
    // The cast comes before the subtraction because the generator's result is unsigned: a
    // remainder of 0 has to become -255, not a huge value. The coefficients span -255..255, the
    // range of a difference of two pixels.
    for (auto& c : blk) c = static_cast<int32_t>(rng() % 511) - 255;
  }
};

// The kernel is a template argument, so it is a compile-time constant and the loop needs no
// run-time function pointer.
template <void (*K)(const uint8_t*, uint8_t*, int32_t)>
void BM_mc(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    // The offset of 1 starts the source one byte into the frame, while the destination stays
    // 16-byte aligned.
    K(f.frame.data() + 1, f.src, kStride);
    benchmark::DoNotOptimize(f.src);
  }
}
BENCHMARK_TEMPLATE(BM_mc, arm_mc16x16_xyfull_neon);
BENCHMARK_TEMPLATE(BM_mc, arm_mc16x16_xhalf_yfull_neon);
BENCHMARK_TEMPLATE(BM_mc, arm_mc16x16_xfull_yhalf_neon);
BENCHMARK_TEMPLATE(BM_mc, arm_mc16x16_xyhalf_neon);
BENCHMARK_TEMPLATE(BM_mc, arm_mc8x8_xyfull_neon);
BENCHMARK_TEMPLATE(BM_mc, arm_mc8x8_xhalf_yfull_neon);
BENCHMARK_TEMPLATE(BM_mc, arm_mc8x8_xfull_yhalf_neon);
BENCHMARK_TEMPLATE(BM_mc, arm_mc8x8_xyhalf_neon);

void BM_GetMBA(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(arm_GetMBA_neon(f.src));
}
BENCHMARK(BM_GetMBA);

void BM_GetSad16x16(benchmark::State& state) {
  Fixture f;
  int32_t b[4];
  for (auto _ : state) {
    // The SADs below take the same arguments, and equal seeds give equal bytes, so the timings can
    // be compared directly.
    benchmark::DoNotOptimize(arm_GetSad16x16_neon(f.src, f.frame.data() + 3, kStride, b, 0x7FFFFFFF));
  }
}
BENCHMARK(BM_GetSad16x16);

// The two forms of the SAD side by side.
void BM_Sad16x16_portable(benchmark::State& state) {
  Fixture f;
  int32_t b[4];
  for (auto _ : state) {
    benchmark::DoNotOptimize(mp4enc_sad16x16_portable(f.src, f.frame.data() + 3, kStride, b, 0x7FFFFFFF));
  }
}
BENCHMARK(BM_Sad16x16_portable);

void BM_Sad16x16_sse2(benchmark::State& state) {
  const Mp4EncSadFn sse2 = mp4enc_sad16x16_sse2();
  // The getter returns null when there is no SSE2 form. SkipWithError only marks the run as
  // failed; the return is what keeps the null pointer from being called.
  if (!sse2) {
    state.SkipWithError("no SSE2 form");
    return;
  }
  Fixture f;
  int32_t b[4];
  for (auto _ : state) benchmark::DoNotOptimize(sse2(f.src, f.frame.data() + 3, kStride, b, 0x7FFFFFFF));
}
BENCHMARK(BM_Sad16x16_sse2);

void BM_GetSad16x16_RefMB(benchmark::State& state) {
  Fixture f;
  int32_t b[4];
  for (auto _ : state) benchmark::DoNotOptimize(arm_GetSad16x16_RefMB_neon(f.src, f.pred, b, 0x7FFFFFFF));
}
BENCHMARK(BM_GetSad16x16_RefMB);

void BM_computeErrAndSad(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(arm_computeErrAndSad_neon(f.blk, f.src, f.pred));
}
BENCHMARK(BM_computeErrAndSad);

void BM_computeOneBlockErr(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    arm_computeOneBlockErr_neon(f.blk, f.src, f.pred, 0);
    benchmark::DoNotOptimize(f.blk);
  }
}
BENCHMARK(BM_computeOneBlockErr);

void BM_ReadSrcMB(benchmark::State& state) {
  Fixture f;
  Mp4EncMbCache cache = {};
  // The cache only points into the fixture, so f has to outlive it. The chroma source starts at
  // row 16, byte 3328, just below the 16 luma rows.
  cache.mb_pixel = {f.src, f.u, f.v};
  for (auto _ : state) {
    arm_ReadSrcMB_neon(f.frame.data(), f.frame.data() + kStride * 16, &cache, kStride);
    benchmark::DoNotOptimize(f.src);
  }
}
BENCHMARK(BM_ReadSrcMB);

void BM_AddErrAndRef(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    arm_AddErrAndRef_neon(f.frame.data(), f.pred, f.blk, kStride, 16);
    benchmark::DoNotOptimize(f.frame.data());
  }
}
BENCHMARK(BM_AddErrAndRef);

void BM_copyRefToRecMB(benchmark::State& state) {
  Fixture f;
  const Mp4EncMbPixel pred = {f.pred, f.u, f.v};
  for (auto _ : state) {
    // The chroma destinations start at rows 20 and 30, so 8 rows written from row 30 end at row 37
    // of 40.
    arm_copyRefToRecMB_neon(&pred, f.frame.data(), f.frame.data() + kStride * 20,
                            f.frame.data() + kStride * 30, kStride);
    benchmark::DoNotOptimize(f.frame.data());
  }
}
BENCHMARK(BM_copyRefToRecMB);

void BM_fdct_intra(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    arm_fdct8x8_C_row_neon(f.src, f.blk);
    benchmark::DoNotOptimize(arm_fdct8x8_int_col_intra_neon(f.blk, 8192));
  }
}
BENCHMARK(BM_fdct_intra);

void BM_fdct_inter(benchmark::State& state) {
  Fixture f;
  int32_t res[64];
  for (auto _ : state) {
    // The transform takes only res and works in place, so the input is restored for each
    // iteration; otherwise later rounds would transform earlier output. The 256-byte copy is part
    // of the measured time.
    memcpy(res, f.blk, sizeof(res));
    arm_fdct8x8_int_row_neon(res);
    benchmark::DoNotOptimize(arm_fdct8x8_int_col_inter_neon(res, 8, 4097));
  }
}
BENCHMARK(BM_fdct_inter);

void BM_idct_inter(benchmark::State& state) {
  Fixture f;
  int32_t c[64];
  for (auto _ : state) {
    // Restored for the same reason as in the forward transform: the call has no separate output.
    memcpy(c, f.blk, sizeof(c));
    arm_IDCTiFix_inter_neon(c);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_idct_inter);

void BM_idct_intra(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    arm_IDCTiFix_intra_neon(f.blk, f.frame.data(), kStride);
    benchmark::DoNotOptimize(f.frame.data());
  }
}
BENCHMARK(BM_idct_intra);

}  // namespace

int main(int argc, char** argv) { return testing_support::run_benchmarks("enc_kernels_bench", argc, argv); }
