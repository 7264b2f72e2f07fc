// End-to-end cost of the control interface: one second of 48 kHz stereo
// through smart_amp_process with the full preset, in HAL periods of 5 ms
// (960 bytes) and in the largest buffers (19,280 bytes), beside a memcpy of
// the same buffers as the floor. The counter "rtf" is the CPU time per
// second of audio; "p99_us" and "max_us" time single 960-byte calls.
// The feedback path: one frame without and with an impedance update
// (p99_us and max_us per frame), and one second of stereo through the signal
// path of two channels with 200 feedback frames per channel (rtf).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "smart_amp/include/smart_amp.h"
#include "smart_amp/params/param_block.h"
#include "smart_amp/params/presets.h"
#include "platform/testing/test_support.h"
#include "platform/testing/bench_main.h"

namespace {

// 48000 frames of two 16-bit samples, 192,000 bytes.
constexpr int kSecondBytes = 48000 * 4;

// A configured control record with one second of PCM. dir is declared first and so destroyed last,
// after the destructor body has closed the record that was opened inside it.
struct Fixture {
  testing_support::TempDir dir;
  std::vector<int16_t> pcm;
  SMART_AMP_CTL* ctl = nullptr;

  Fixture() {
    // Must precede init_smart_amp, which finds "/p.bin" under this root.
    setenv("DEVICE_ROOT", dir.path().c_str(), 1);
    amp_log_level = 0;
    smart_amp_test::ParamFile f;
    f.modes.push_back({"Handsfree", {smart_amp_test::preset("full")}});
    testing_support::write_file(dir / "/p.bin", f.bytes());
    SMART_AMP_CFG cfg{3, 1, 0, nullptr};
    ctl = init_smart_amp("/p.bin", &cfg);
    // Mode 1 selects the mode named "Handsfree", so the name stored in the parameter file above
    // has to match.
    if (!ctl || select_smart_amp_config(ctl, 1) != 0) abort();
    std::mt19937 rng(1);
    pcm.resize(kSecondBytes / 2);
    // The generator's value is unsigned, so the shift leaves 13 bits and samples run from 0 to
    // 8191. Left and right get the same value.
    for (size_t i = 0; i < pcm.size(); i += 2) pcm[i] = pcm[i + 1] = static_cast<int16_t>(rng() >> 19);
  }
  ~Fixture() { deinit_smart_amp(ctl); }
};

// CPU time of the whole process rather than wall time, so periods when it is not scheduled do not
// count.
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
  // Each iteration handles one second of audio, so the mean CPU seconds per iteration is the ratio
  // itself: 0.01 means one percent of a core.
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
  // Static, so the lambda can use it without a capture; its 19,320 bytes cover the largest chunk
  // of 19,280.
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
    // The elapsed time is computed before push_back runs, so growth of the vector stays out of the
    // sample.
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    // 192,000 is a multiple of 960, so the offset returns to exactly 0 and no call reads past the
    // end.
    at = (at + 960) % kSecondBytes;
  }
  std::sort(us.begin(), us.end());
  // With 20000 sorted samples this is index 19800, leaving the 200 slowest from there up.
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["max_us"] = us.back();
}

struct ChannelDeleter {
  void operator()(ISC_CHANNEL* ch) const { close_1ch_ISC(ch); }
};
using Channel = std::unique_ptr<ISC_CHANNEL, ChannelDeleter>;

// The "full" preset with only adapt_interval replaced. The returned pointer owns the channel and
// closes it at the end of the caller's scope.
Channel full_channel(int adapt_interval) {
  ISC_CHANNEL* ch = nullptr;
  smart_amp_test::ParamBlock b = smart_amp_test::preset("full").set("adapt_interval", adapt_interval);
  if (init_1ch_ISC(&ch) != 0 || config_para_1ch_ISC(ch, &b.raw()) != 0) abort();
  return Channel(ch);
}

// Sensed frames of a 5-ohm load driven by white noise.
struct Frames {
  std::vector<int32_t> current, voltage;
  explicit Frames(int count) : current(240 * count), voltage(240 * count) {
    std::mt19937 rng(2);
    for (size_t i = 0; i < current.size(); ++i) {
      // 24 signed bits remain, so five times the largest magnitude, 5 * 2^23, still fits 32 bits.
      // The factor 5 is the load's resistance.
      current[i] = static_cast<int32_t>(rng()) >> 8;
      voltage[i] = 5 * current[i];
    }
  }
};

// Argument: adapt_interval (1: every frame updates; 32767: none does).
void BM_FeedbackFrame(benchmark::State& state) {
  Channel ch = full_channel(static_cast<int>(state.range(0)));
  Frames frames(200);
  std::vector<double> us;
  int f = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    feedbackpath_proc_1ch_ISC(ch.get(), &frames.current[240 * f], &frames.voltage[240 * f]);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    f = (f + 1) % 200;
  }
  std::sort(us.begin(), us.end());
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["max_us"] = us.back();
}

void BM_StereoSecondWithFeedback(benchmark::State& state) {
  Channel left = full_channel(10), right = full_channel(10);
  Frames frames(200);
  std::vector<int32_t> in(48000), out(20);
  std::mt19937 rng(3);
  for (auto& v : in) v = static_cast<int32_t>(rng()) >> 8;
  double cpu = 0;
  for (auto _ : state) {
    double start = cpu_seconds();
    // 2400 blocks of 20 samples make the 48000 of one second.
    for (int block = 0; block < 2400; ++block) {
      sigpath_proc_1ch_ISC(left.get(), &in[20 * block], out.data());
      // Both channels read the same input and write the same output buffer; only the cost matters
      // here, not the samples.
      sigpath_proc_1ch_ISC(right.get(), &in[20 * block], out.data());
      // Twelve blocks are 240 samples, one feedback frame, so a frame follows each twelfth block:
      // block 11 uses frame 0 and block 2399 uses frame 199.
      if (block % 12 == 11) {
        int f = block / 12;
        feedbackpath_proc_1ch_ISC(left.get(), &frames.current[240 * f], &frames.voltage[240 * f]);
        feedbackpath_proc_1ch_ISC(right.get(), &frames.current[240 * f], &frames.voltage[240 * f]);
      }
    }
    benchmark::DoNotOptimize(out.data());
    cpu += cpu_seconds() - start;
  }
  state.counters["rtf"] = cpu / double(state.iterations());
}

// The count is fixed so the percentile has enough samples, and 20000 frames stay below the
// interval 32767, which keeps that run free of updates.
BENCHMARK(BM_FeedbackFrame)->Arg(32767)->Arg(1)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StereoSecondWithFeedback)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessOneSecond)->Arg(960)->Arg(19280)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyOneSecond)->Arg(960)->Arg(19280)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessCallLatency)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return testing_support::run_benchmarks("smart_amp_bench", argc, argv); }
