// Speed of the compute layers on the shapes of the face network: each of its
// 25 convolutions on int16 data with random weights (vector and scalar
// kernels), beside the float path on the same shape and the naive oracle; the PReLU after each, and the four
// poolings. Rates are multiply-accumulates (or elements) per second on one core.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "libfaceverify/engine/kernels.h"
#include "libfaceverify/engine/layers/convolution.h"
#include "libfaceverify/engine/layers/pooling.h"
#include "libfaceverify/engine/layers/prelu.h"
#include "libfaceverify/testing/layer_oracles.h"
#include "platform/testing/bench_main.h"

namespace {

using fv::Tensor;

// Input planes are square, so the one side stands for both width and height.
struct ConvShape {
  std::string name;
  int32_t side, in_c, out_c, kernel, stride, pad;
};

// Input side, channels in and out, kernel, stride and pad of every convolution.
std::vector<ConvShape> face_shapes() {
  // A kernel of 3 at stride 2 without padding takes side 96 to (96 - 3) / 2 + 1 = 47, the side of
  // the first max pooling below.
  std::vector<ConvShape> s = {{"conv1", 96, 3, 64, 3, 2, 0}};
  struct Block {
    int32_t side, in_c, squeeze, expand;
  };
  // From the second block on, in_c is twice the expand of the block before, since its two expand
  // convolutions give that many channels each: 64 + 64 = 128.
  const Block blocks[8] = {{23, 64, 16, 64},   {23, 128, 16, 64},  {11, 128, 32, 128}, {11, 256, 32, 128},
                           {5, 256, 48, 192},  {5, 384, 48, 192},  {5, 384, 64, 256},  {5, 512, 64, 256}};
  for (int b = 0; b < 8; b++) {
    const Block& k = blocks[b];
    const std::string name = "block" + std::to_string(b + 1) + "_";
    s.push_back({name + "squeeze", k.side, k.in_c, k.squeeze, 1, 1, 0});
    s.push_back({name + "expand1", k.side, k.squeeze, k.expand, 1, 1, 0});
    // Both expands read the squeeze's channels. Pad 1 keeps the side under a kernel of 3 (23 + 2 -
    // 3 + 1 = 23), so the two outputs have equal planes.
    s.push_back({name + "expand3", k.side, k.squeeze, k.expand, 3, 1, 1});
  }
  return s;
}

// The generator is seeded once and shared by all calls, so a tensor's values depend on the calls
// before it. Floats land in -1..1, and a type other than ELEM_FLOAT32 is filled as int16.
Tensor random_tensor(int32_t w, int32_t h, int32_t c, int32_t type, int32_t q, int32_t mult) {
  static std::mt19937 rng(1);
  std::uniform_int_distribution<int> d(-2000, 2000);
  Tensor t(w, h, c, type, q, mult);
  for (size_t i = 0; i < t.total(); i++) {
    if (type == fv::ELEM_FLOAT32) t.ptr<float>()[i] = static_cast<float>(d(rng)) / 2000.0f;
    else t.ptr<int16_t>()[i] = static_cast<int16_t>(d(rng));
  }
  return t;
}

// Builds layer, weights and input before the timed loop, so that filling them is not measured.
struct ConvSetup {
  fv::ConvolutionLayer layer;
  Tensor input;
  double macs = 0;
  ConvSetup(const ConvShape& s, int32_t type) {
    layer.num_output = s.out_c;
    layer.kernel_size = s.kernel;
    layer.dilation = 1;
    layer.stride = s.stride;
    layer.pad = s.pad;
    layer.bias_term = 1;
    layer.out_q = 8;
    input = random_tensor(s.side, s.side, s.in_c, type, 7, 1);
    layer.weight_data = random_tensor(s.out_c * s.kernel * s.kernel * s.in_c, 1, 1, type, 13, 3);
    layer.bias_data = random_tensor(s.out_c, 1, 1, type, 12, 1);
    // Each output value costs kernel * kernel * in_c multiply-accumulates: for conv1, 47 * 47 * 64
    // * 27 = 3817152.
    const int64_t out = fvtest::oracle_conv_side(s.side, {s.out_c, s.kernel, 1, s.stride, s.pad, 8});
    macs = static_cast<double>(out * out) * s.out_c * s.kernel * s.kernel * s.in_c;
  }
  // The initialiser is positional, so its order must follow the fields of ConvParams.
  fvtest::ConvParams params() const {
    return {layer.num_output, layer.kernel_size, layer.dilation, layer.stride, layer.pad, layer.out_q};
  }
};

// Call it after the timing loop, when iterations() is final; kIsRate then divides the total by the
// measured time.
void report(benchmark::State& state, double per_iteration) {
  state.counters["rate"] = benchmark::Counter(per_iteration * static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate);
}

// The output tensor is new in each iteration, so its set-up is timed along with the layer.
void conv_engine(benchmark::State& state, ConvShape s, int32_t type, bool scalar) {
  ConvSetup c(s, type);
  fv::use_scalar_kernels(scalar);
  for (auto _ : state) {
    Tensor out;
    benchmark::DoNotOptimize(c.layer.forward(c.input, out));
  }
  // prelu and pooling do not set this switch themselves, so it must be back at false before they
  // run.
  fv::use_scalar_kernels(false);
  report(state, c.macs);
}

// Uses the same setup and count of operations as conv_engine, which makes the rates comparable.
void conv_oracle(benchmark::State& state, ConvShape s) {
  ConvSetup c(s, fv::ELEM_INT16);
  for (auto _ : state) {
    Tensor out = fvtest::oracle_convolution(c.input, c.layer.weight_data, c.layer.bias_data, c.params());
    benchmark::DoNotOptimize(out.data);
  }
  report(state, c.macs);
}

void prelu(benchmark::State& state, ConvShape s) {
  fv::PReLULayer l;
  l.num_slope = s.out_c;
  l.slope_data = random_tensor(s.out_c, 1, 1, fv::ELEM_FLOAT32, 0, 1);
  // The PReLU works on the convolution's output, so its side is computed from the shape: 47 for
  // conv1, not 96.
  const int32_t side = static_cast<int32_t>(fvtest::oracle_conv_side(s.side, {s.out_c, s.kernel, 1, s.stride, s.pad, 8}));
  Tensor x = random_tensor(side, side, s.out_c, fv::ELEM_INT16, 8, 1);
  for (auto _ : state) benchmark::DoNotOptimize(l.forward_inplace(x));
  report(state, static_cast<double>(x.total()));
}

// A nonzero whole selects one pooling over the full plane, zero a 3x3 window at stride 2. The rate
// counts input elements, not outputs.
void pooling(benchmark::State& state, int32_t side, int32_t c, int32_t whole) {
  fv::PoolingLayer l;
  l.pool_kind = whole ? 1 : 0;
  l.kernel_size = whole ? 0 : 3;
  l.stride = whole ? 1 : 2;
  l.whole_plane = whole;
  const Tensor x = random_tensor(side, side, c, fv::ELEM_INT16, 8, 1);
  for (auto _ : state) {
    Tensor out;
    benchmark::DoNotOptimize(l.forward(x, out));
  }
  report(state, static_cast<double>(x.total()));
}

// The shapes are passed by value because the vector they come from is gone before a benchmark
// runs.
int register_all() {
  for (const ConvShape& s : face_shapes()) {
    const std::string n = s.name;
    benchmark::RegisterBenchmark(("conv_int16/" + n).c_str(), conv_engine, s, fv::ELEM_INT16, false);
    benchmark::RegisterBenchmark(("conv_int16_scalar/" + n).c_str(), conv_engine, s, fv::ELEM_INT16, true);
    benchmark::RegisterBenchmark(("conv_float/" + n).c_str(), conv_engine, s, fv::ELEM_FLOAT32, false);
    benchmark::RegisterBenchmark(("conv_oracle/" + n).c_str(), conv_oracle, s);
    benchmark::RegisterBenchmark(("prelu_int16/" + n).c_str(), prelu, s);
  }
  benchmark::RegisterBenchmark("pool_max/47x47x64", pooling, 47, 64, 0);
  benchmark::RegisterBenchmark("pool_max/23x23x128", pooling, 23, 128, 0);
  benchmark::RegisterBenchmark("pool_max/11x11x256", pooling, 11, 256, 0);
  benchmark::RegisterBenchmark("pool_whole_average/5x5x512", pooling, 5, 512, 1);
  return 0;
}

// Initialising this constant registers the benchmarks before main starts; the value itself is not
// used.
[[maybe_unused]] const int registered = register_all();

}  // namespace

int main(int argc, char** argv) { return testing_support::run_benchmarks("fv_layers_bench", argc, argv); }
