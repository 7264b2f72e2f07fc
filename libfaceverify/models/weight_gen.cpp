/*
 * Builds a weight stream by drawing random weights for one convolution after another and rescaling
 * them until the engine's own output on four synthetic crops has the wanted level. The generator
 * loads the parameter stream, then walks the layers in order. blobs_ holds the outputs for the
 * crops, so a convolution is calibrated on what the layers before it really produced. A single
 * random sequence feeds crops, weights, biases and slopes, so changing the order or number of
 * draws changes everything after that point for the same seed. A refusal ends the run with an
 * empty string and a reason in the log.
 */
#include "libfaceverify/models/weight_gen.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "libfaceverify/engine/layers/convolution.h"
#include "libfaceverify/engine/layers/prelu.h"
#include "libfaceverify/engine/network.h"
#include "libfaceverify/models/face_net.h"

namespace fvmodel {

namespace {

using fv::Tensor;

constexpr int kCrops = 4;
constexpr double kTargetRms = 4096.0;
constexpr double kRmsTolerance = 0.10;   // the final RMS within 10 % of the target
constexpr double kMaxSaturated = 0.001;  // share of outputs at the int16 limits
// This is 1,610,612,736, which the log line would show as 2^30.58.
constexpr double kAccumulatorLimit = 0.75 * 2147483648.0;  // margin for the float check's rounding

// splitmix64: integers only, the same sequence everywhere.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    // The state moves on before it is mixed, and unsigned arithmetic wraps modulo 2^64 by
    // definition, so a seed of 0 works like any other.
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // The shift keeps the top 24 bits, so the largest result is 16777215 / 16777216, still below 1.
  double uniform() { return static_cast<double>(next() >> 40) * (1.0 / 16777216.0); }  // exact, in [0, 1)
  // Twelve uniforms have mean 6 and variance 12 × 1/12 = 1, so taking away 6 leaves mean 0 and
  // unit variance, with values within −6 to 6. Needing no library logarithm or cosine keeps the
  // result the same on every platform.
  double gauss() {  // Irwin-Hall: twelve uniforms, summed in order
    double s = 0.0;
    for (int i = 0; i < 12; ++i) s += uniform();
    return s - 6.0;
  }

 private:
  uint64_t s_;
};

// A smooth random picture (a 7 × 7 grid of random levels interpolated) with
// noise, as the crop preparation would hand it to the network: (x − 128) >> 1
// in q 6.
Tensor calibration_crop(Rng& rng) {
  Tensor t(96, 96, 3, fv::ELEM_INT16, 6, 1);
  for (int k = 0; k < 3; ++k) {
    int grid[7][7];
    for (auto& row : grid)
      for (int& g : row) g = static_cast<int>(rng.next() % 256);
    int16_t* out = t.channel_ptr<int16_t>(k);
    for (int y = 0; y < 96; ++y) {
      for (int x = 0; x < 96; ++x) {
        // Grid coordinates with 8 fraction bits: x = 40 gives 646, which is cell 2 and fraction
        // 134. At x = 95 the value is 1536, and the limit of 5 on the cell makes the fraction 256,
        // so the last column is reached without reading past the grid.
        const int fx = x * 6 * 256 / 95, fy = y * 6 * 256 / 95;
        const int ix = std::min(fx >> 8, 5), iy = std::min(fy >> 8, 5);
        const int tx = fx - ix * 256, ty = fy - iy * 256;
        const int top = grid[iy][ix] * (256 - tx) + grid[iy][ix + 1] * tx;
        const int bottom = grid[iy + 1][ix] * (256 - tx) + grid[iy + 1][ix + 1] * tx;
        const int noise = static_cast<int>(rng.next() % 33) - 16;
        // Each of the two interpolations multiplies by 256, hence the shift by 16. The clamp keeps
        // level plus noise in the range of a byte.
        const int v = std::clamp(((top * (256 - ty) + bottom * ty) >> 16) + noise, 0, 255);
        // A level of 200 becomes 36, which in q 6 is 0.5625, the same as (200 − 128) / 128.
        out[y * 96 + x] = static_cast<int16_t>((v - 128) >> 1);
      }
    }
  }
  return t;
}

// Pools the elements of all tensors into one RMS, in raw int16 units without regard to q. There
// must be at least one element, since both results are divided by the count.
double rms_of(const std::vector<Tensor>& ts, double* saturated) {
  double sum = 0.0, n = 0.0, sat = 0.0;
  for (const Tensor& t : ts) {
    const int16_t* p = t.ptr<int16_t>();
    for (size_t i = 0; i < t.total(); ++i) {
      sum += double(p[i]) * p[i];
      sat += (p[i] == 32767 || p[i] == -32768) ? 1.0 : 0.0;
    }
    n += static_cast<double>(t.total());
  }
  *saturated = sat / n;
  return std::sqrt(sum / n);
}

// A stored weight stands for value × weight_mult / 2^weight_q, a stored bias for value / 2^bias_q.
struct Quantised {
  int32_t weight_q = 0, weight_mult = 0, bias_q = 0;
  std::vector<int16_t> weights, biases;
};

// Halves round away from zero. The cast relies on quantise having checked the range first.
int16_t to_int16(double v) { return static_cast<int16_t>(std::lround(v)); }

// Weights and biases in int16 at the given q and mult; false when a value
// does not fit.
bool quantise(const std::vector<double>& w, const std::vector<double>& b, int32_t wq, int32_t mult, int32_t in_q,
              int32_t fixed_bias_q, Quantised* out) {
  // The inverse of how a record is read: at q 13 and mult 3 a weight of 0.5 becomes 0.5 × 8192 /
  // 3, stored as 1365, and reads back as 0.49988.
  const double ws = std::ldexp(1.0, wq) / mult;
  double wmax = 0.0, bmax = 0.0;
  for (double v : w) wmax = std::max(wmax, std::fabs(v * ws));
  for (double v : b) bmax = std::max(bmax, std::fabs(v));
  if (wmax > 32767.0) return false;
  int32_t bq = fixed_bias_q;
  if (bq == 0) {  // the largest q whose values fit, also once shifted into the accumulator
    for (bq = 14; bq >= 7; --bq) {
      // The left shift that takes a bias from its own q to the accumulator's, in_q + wq. With in_q
      // 6, wq 12 and a largest bias of 2.5, q 14 fails (40960 does not fit) and q 13 is taken,
      // with a shift of 5.
      const int32_t a = in_q + wq - bq;
      if (a >= 0 && a <= 31 && bmax * std::ldexp(1.0, bq) <= 32767.0 &&
          bmax * std::ldexp(1.0, bq) * std::ldexp(1.0, a) < 1073741824.0)
        break;
    }
    // The loop ended without a break, so no bias q from 14 down to 7 fits.
    if (bq < 7) return false;
  } else if (bmax * std::ldexp(1.0, bq) > 32767.0) {
    return false;
  }
  // Nothing is written to out before this point, so a refusal leaves its earlier content as it
  // was.
  out->weight_q = wq, out->weight_mult = mult, out->bias_q = bq;
  out->weights.resize(w.size());
  out->biases.resize(b.size());
  for (size_t i = 0; i < w.size(); ++i) out->weights[i] = to_int16(w[i] * ws);
  for (size_t i = 0; i < b.size(); ++i) out->biases[i] = to_int16(b[i] * std::ldexp(1.0, bq));
  return true;
}

// The largest accumulator magnitude on the crops, from the float path over
// the stored integers (products times mult, biases shifted into place).
double accumulator_peak(const fv::ConvolutionLayer& layer, const Quantised& qz, const std::vector<Tensor>& in) {
  // A float copy of the layer shows how large the sums really get, where the integer accumulator
  // would already have wrapped. With out_q 0 and raw integers as input, its outputs are in
  // accumulator units.
  fv::ConvolutionLayer f;
  f.num_output = layer.num_output, f.kernel_size = layer.kernel_size, f.dilation = 1;
  f.stride = layer.stride, f.pad = layer.pad, f.bias_term = 1, f.out_q = 0;
  f.weight_data.create(static_cast<int32_t>(qz.weights.size()), 1, 1, fv::ELEM_FLOAT32);
  f.bias_data.create(static_cast<int32_t>(qz.biases.size()), 1, 1, fv::ELEM_FLOAT32);
  // The product is at most 32768 × 5 in magnitude for the mults tried here, so a float holds it
  // exactly.
  for (size_t i = 0; i < qz.weights.size(); ++i) f.weight_data.ptr<float>()[i] = float(qz.weights[i]) * qz.weight_mult;
  const int32_t a = in[0].q + qz.weight_q - qz.bias_q;
  for (size_t i = 0; i < qz.biases.size(); ++i) f.bias_data.ptr<float>()[i] = float(std::ldexp(qz.biases[i], a));
  double peak = 0.0;
  for (const Tensor& t : in) {
    Tensor x(t.w, t.h, t.c, fv::ELEM_FLOAT32);
    for (size_t i = 0; i < t.total(); ++i) x.ptr<float>()[i] = t.ptr<int16_t>()[i];
    Tensor y;
    // Infinity fails the comparison with the limit, so a candidate that cannot be measured is
    // passed over.
    if (f.forward(x, y) != 0) return INFINITY;
    for (size_t i = 0; i < y.total(); ++i) peak = std::max(peak, double(std::fabs(y.ptr<float>()[i])));
  }
  return peak;
}

struct LayerFigures {
  double rms = 0.0, saturated = 0.0, peak = 0.0;
};

// Runs the quantised convolution on the crops; false when the engine fails.
bool run_conv(fv::ConvolutionLayer& layer, const Quantised& qz, const std::vector<Tensor>& in,
              std::vector<Tensor>& out, LayerFigures* fig) {
  // Each trial replaces the layer's records and the tensors in out. What the last trial leaves
  // there is the input of the layers that follow.
  layer.weight_data.create(static_cast<int32_t>(qz.weights.size()), 1, 1, fv::ELEM_INT16, qz.weight_q, qz.weight_mult);
  layer.bias_data.create(static_cast<int32_t>(qz.biases.size()), 1, 1, fv::ELEM_INT16, qz.bias_q, 1);
  std::copy(qz.weights.begin(), qz.weights.end(), layer.weight_data.ptr<int16_t>());
  std::copy(qz.biases.begin(), qz.biases.end(), layer.bias_data.ptr<int16_t>());
  for (size_t k = 0; k < in.size(); ++k) {
    if (layer.forward(in[k], out[k]) != 0) return false;
  }
  fig->rms = rms_of(out, &fig->saturated);
  fig->peak = accumulator_peak(layer, qz, in);
  return true;
}

// Good for a single run: the random state, the writer and the convolution count are not reset.
class Generator {
 public:
  Generator(uint64_t seed, std::string* log) : rng_(seed), log_(log) {}

  std::string run() {
    const std::string params = face_net_params();
    fvtest::AlignedBuffer buffer(params);
    // The loader must have consumed exactly the whole stream, so a partial read is refused as
    // well.
    if (net_.load_param_mem(buffer.data(), buffer.size()) != static_cast<int>(kParamBytes)) {
      return fail("the parameter stream does not load");
    }
    blobs_.assign(net_.blobs.size(), std::vector<Tensor>(kCrops));
    for (size_t i = 0; i < net_.layers.size(); ++i) {
      if (!run_layer(*net_.layers[i])) return std::string();
    }
    std::string stream = writer_.finish();
    if (stream.empty()) return fail(writer_.error());
    return stream;
  }

 private:
  // Returns the empty string so that run can pass it straight on; the bool methods ignore it and
  // return false.
  std::string fail(const std::string& why) {
    *log_ += "refused: " + why + "\n";
    return std::string();
  }

  bool run_layer(fv::Layer& layer) {
    if (layer.inputs.empty()) {  // the Input
      for (int k = 0; k < kCrops; ++k) blobs_[layer.outputs[0]][k] = calibration_crop(rng_);
      return true;
    }
    if (auto* conv = dynamic_cast<fv::ConvolutionLayer*>(&layer)) return calibrate(*conv);
    if (auto* prelu_layer = dynamic_cast<fv::PReLULayer*>(&layer)) {
      auto& prelu = *prelu_layer;
      // Takes one slope per output channel of the convolution calibrated last, so a PReLU has to
      // run before the next convolution overwrites slopes_. It then goes through the forward loop
      // below like any other layer.
      prelu.slope_data.create(static_cast<int32_t>(slopes_.size()), 1, 1, fv::ELEM_FLOAT32);
      std::copy(slopes_.begin(), slopes_.end(), prelu.slope_data.ptr<float>());
    }
    for (int k = 0; k < kCrops; ++k) {
      std::vector<Tensor> in, out(layer.outputs.size());
      for (int32_t b : layer.inputs) in.push_back(blobs_[b][k]);
      const int code = layer.single_blob ? layer.forward(in[0], out[0]) : layer.forward(in, out);
      if (code != 0) {
        fail("layer " + std::to_string(layer_index(layer)) + " answered " + std::to_string(code));
        return false;
      }
      for (size_t o = 0; o < out.size(); ++o) blobs_[layer.outputs[o]][k] = out[o];
    }
    return true;
  }

  bool calibrate(fv::ConvolutionLayer& layer) {
    const std::vector<Tensor>& in = blobs_[layer.inputs[0]];
    std::vector<Tensor>& out = blobs_[layer.outputs[0]];
    const int32_t in_q = in[0].q;
    const size_t fan_in = size_t(layer.kernel_size) * layer.kernel_size * in[0].c;
    // A 3 × 3 kernel over 3 channels has a fan-in of 27 and so a deviation of about 0.27.
    const double sd = std::sqrt(2.0 / double(fan_in));
    double in_sat = 0.0;
    const double in_rms = rms_of(in, &in_sat) / std::ldexp(1.0, in_q);
    std::vector<double> w(fan_in * layer.num_output), b(layer.num_output);
    for (double& v : w) v = rng_.gauss() * sd;
    for (double& v : b) v = rng_.gauss() * 0.1 * in_rms;
    slopes_.resize(layer.num_output);
    for (float& s : slopes_) s = static_cast<float>(0.05 + 0.25 * rng_.uniform());

    const bool first = conv_index_ == 0;
    double scale = 1.0;
    Quantised qz;
    LayerFigures fig;
    // The random values stay fixed and only their common scale changes: an RMS of 2048 doubles it.
    // Rounding and saturation make the response not quite proportional, hence several rounds. The
    // floor of 1.0 prevents a division by zero. The scale computed after the last round is not
    // used, so qz and fig belong to the same run.
    for (int round = 0; round < 4; ++round) {
      if (!quantise_and_run(layer, w, b, scale, first, in, out, &qz, &fig)) return false;
      scale *= kTargetRms / std::max(fig.rms, 1.0);
    }
    char line[200];
    std::snprintf(line, sizeof line,
                  "conv %2d (layer %2d): weight q %d mult %d, bias q %d, out_q %2d: rms %7.1f, saturated %.4f%%, "
                  "accumulator peak 2^%.2f\n",
                  conv_index_, layer_index(layer), qz.weight_q, qz.weight_mult, qz.bias_q, layer.out_q, fig.rms,
                  100.0 * fig.saturated, std::log2(std::max(fig.peak, 1.0)));
    *log_ += line;
    // The accepted RMS runs from 3686.4 to 4505.6.
    if (std::fabs(fig.rms / kTargetRms - 1.0) > kRmsTolerance || fig.saturated > kMaxSaturated ||
        !(fig.peak < kAccumulatorLimit)) {
      fail("convolution " + std::to_string(conv_index_) + " breaks the bounds");
      return false;
    }
    if (!writer_.add(qz.weight_q, qz.weight_mult, qz.weights, qz.bias_q, qz.biases, slopes_)) {
      fail(writer_.error());
      return false;
    }
    ++conv_index_;
    return true;
  }

  // The most precise (q, mult) whose values fit and whose accumulators stay
  // clear of wrapping; the first convolution's are fixed.
  bool quantise_and_run(fv::ConvolutionLayer& layer, const std::vector<double>& w, const std::vector<double>& b,
                        double scale, bool first, const std::vector<Tensor>& in, std::vector<Tensor>& out,
                        Quantised* qz, LayerFigures* fig) {
    std::vector<double> ws(w), bs(b);
    for (double& v : ws) v *= scale;
    for (double& v : bs) v *= scale;
    // The weight step is mult / 2^q, and this order makes it grow steadily: 3, 4, 5 over 32768,
    // then 6, 8, 10 over 32768 and so on. The first candidate that passes is therefore the finest.
    // The ranges match those model_is_valid accepts in recognizer.cpp, so widen both together.
    for (int32_t wq = first ? 13 : 15; wq >= (first ? 13 : 12); --wq) {
      for (int32_t mult = 3; mult <= (first ? 3 : 5); ++mult) {
        if (!quantise(ws, bs, wq, mult, in[0].q, first ? 14 : 0, qz)) continue;
        // An engine failure ends the search, while too high a peak only moves on to a coarser
        // step.
        if (!run_conv(layer, *qz, in, out, fig)) {
          fail("convolution " + std::to_string(conv_index_) + " does not run");
          return false;
        }
        if (fig->peak < kAccumulatorLimit) return true;
      }
    }
    fail("convolution " + std::to_string(conv_index_) + ": no weight scale fits");
    return false;
  }

  int layer_index(const fv::Layer& layer) const {
    for (size_t i = 0; i < net_.layers.size(); ++i)
      if (net_.layers[i].get() == &layer) return static_cast<int>(i);
    return -1;
  }

  Rng rng_;
  std::string* log_;
  fv::Network net_;
  // Indexed by blob, then by crop.
  std::vector<std::vector<Tensor>> blobs_;
  std::vector<float> slopes_;
  WeightStreamWriter writer_;
  int conv_index_ = 0;
};

}  // namespace

// log must not be null; text already in it is kept and added to.
std::string generate_weights(uint64_t seed, std::string* log) { return Generator(seed, log).run(); }

}  // namespace fvmodel
