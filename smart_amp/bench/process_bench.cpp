// End-to-end cost of the control interface: one second of 48 kHz stereo
// through smart_amp_process with the full preset, in HAL periods of 5 ms
// (960 bytes) and in the largest buffers (19,280 bytes), beside a memcpy of
// the same buffers as the floor. The counter "rtf" is the CPU time per
// second of audio; "p99_us" and "max_us" time single 960-byte calls.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "smart_amp/include/smart_amp.h"
#include "smart_amp/tests/support/param_block.h"
#include "smart_amp/tests/support/presets.h"
#include "test_support.h"

namespace {

constexpr int kSecondBytes = 48000 * 4;

struct Fixture {
  testing_support::TempDir dir;
  std::vector<int16_t> pcm;
  SMART_AMP_CTL* ctl = nullptr;

  Fixture() {
    setenv("DEVICE_ROOT", dir.path().c_str(), 1);
    amp_log_level = 0;
    smart_amp_test::ParamFile f;
    f.modes.push_back({"Handsfree", {smart_amp_test::preset("full")}});
    testing_support::write_file(dir / "/p.bin", f.bytes());
    SMART_AMP_CFG cfg{3, 1, 0, nullptr};
    ctl = init_smart_amp("/p.bin", &cfg);
    if (!ctl || select_smart_amp_config(ctl, 1) != 0) abort();
    std::mt19937 rng(1);
    pcm.resize(kSecondBytes / 2);
    for (size_t i = 0; i < pcm.size(); i += 2) pcm[i] = pcm[i + 1] = static_cast<int16_t>(rng() >> 19);
  }
  ~Fixture() { deinit_smart_amp(ctl); }
};

double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

template <class Step>
void one_second(benchmark::State& state, Step step) {
  Fixture fx;
  const uint8_t* in = reinterpret_cast<const uint8_t*>(fx.pcm.data());
  int chunk = static_cast<int>(state.range(0));
  double cpu = 0;
  for (auto _ : state) {
    double start = cpu_seconds();
    for (int at = 0; at < kSecondBytes; at += chunk) step(fx, in + at, std::min(chunk, kSecondBytes - at));
    cpu += cpu_seconds() - start;
  }
  state.counters["rtf"] = cpu / double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * kSecondBytes);
}

void BM_ProcessOneSecond(benchmark::State& state) {
  one_second(state, [](Fixture& fx, const uint8_t* in, int n) {
    void* out;
    int len;
    smart_amp_process(in, n, &out, &len, fx.ctl);
    benchmark::DoNotOptimize(out);
  });
}

void BM_MemcpyOneSecond(benchmark::State& state) {
  static std::vector<uint8_t> out(SMART_AMP_OUT_BYTES);
  one_second(state, [](Fixture&, const uint8_t* in, int n) {
    memcpy(out.data(), in, n);
    benchmark::DoNotOptimize(out.data());
  });
}

void BM_ProcessCallLatency(benchmark::State& state) {
  Fixture fx;
  std::vector<double> us;
  size_t at = 0;
  const uint8_t* in = reinterpret_cast<const uint8_t*>(fx.pcm.data());
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    void* out;
    int len;
    smart_amp_process(in + at, 960, &out, &len, fx.ctl);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    at = (at + 960) % kSecondBytes;
  }
  std::sort(us.begin(), us.end());
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["max_us"] = us.back();
}

BENCHMARK(BM_ProcessOneSecond)->Arg(960)->Arg(19280)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyOneSecond)->Arg(960)->Arg(19280)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessCallLatency)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
