/*
 * Turns a trained float network into int16 weight records, then replays such records in integer
 * arithmetic to measure what the number format costs. The first half picks a step size per
 * convolution from its largest weight and bias, rounds the values onto it and hands the records to
 * the stream writer in layer order. The second half walks the same layers over a crop, carrying
 * blobs of integers with a binary exponent q, and adds to one counter entry per convolution. load
 * must succeed before run, because it fills both the network and the counters.
 */
#include "libfaceverify/training/quantiser.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "libfaceverify/models/face_net.h"

namespace fvquant {

namespace {

// The first convolution's grid is fixed whatever its weights are: it reaches 32767 × 3 / 8192,
// about 12, and its biases about 2. Larger values saturate and are counted.
constexpr int32_t kFirstWeightQ = 13, kFirstWeightMult = 3, kFirstBiasQ = 14;

double largest(const std::vector<double>& v) {
  double m = 0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

int64_t saturating(int64_t v, int64_t* saturated) {
  if (v > 32767 || v < -32768) {
    ++*saturated;
    return v > 0 ? 32767 : -32768;
  }
  return v;
}

}  // namespace

// Tries all twelve pairs. For m = 5, q 15 with mult 5 reaches only 4.99985, so the next coarser
// step, q 14 with mult 3 (reach 5.9998), wins. The starting value 12, 5 reaches just under 40 and
// stays when m is larger.
Grid weight_grid(double m) {
  Grid best{12, 5};
  double best_step = std::numeric_limits<double>::infinity();
  for (int32_t q = 12; q <= 15; ++q) {
    for (int32_t mult = 3; mult <= 5; ++mult) {
      const double step = mult / std::ldexp(1.0, q);
      if (32767.0 * step >= m && step < best_step) {
        best_step = step;
        best = {q, mult};
      }
    }
  }
  return best;
}

// Going down from 14, the first q that holds m is the finest. For m = 3, q 14 reaches 1.9999 and
// fails, q 13 reaches 3.9999 and is taken.
int32_t bias_q(double m) {
  for (int32_t q = 14; q >= 7; --q)
    if (32767.0 / std::ldexp(1.0, q) >= m) return q;
  return 7;
}

int16_t quantise_value(double v, int32_t q, int32_t mult, int64_t* saturated) {
  const double x = v * std::ldexp(1.0, q) / mult;
  const double r = x < 0 ? -std::floor(-x + 0.5) : std::floor(x + 0.5);
  // The negated test also catches NaN and infinity, whose cast to int64_t would be undefined.
  // 40000 lies just outside int16, so these values are clamped and counted like other overflows;
  // NaN ends up as 32767.
  if (!(std::fabs(r) < 1e9)) return static_cast<int16_t>(saturating(r < 0 ? -40000 : 40000, saturated));
  return static_cast<int16_t>(saturating(static_cast<int64_t>(r), saturated));
}

std::vector<std::string> convolution_names(size_t count) {
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    if (i == 0) {
      names.push_back("first 3x3");
      continue;
    }
    // Index 0 stands alone and the rest come in threes: index 4 gives (4 - 1) / 3 + 1 = 2 and kind
    // 0, "block 2 squeeze 1x1".
    const std::string block = "block " + std::to_string((i - 1) / 3 + 1);
    static const char* const kinds[] = {" squeeze 1x1", " expand 1x1", " expand 3x3"};
    names.push_back(block + kinds[(i - 1) % 3]);
  }
  return names;
}

std::string quantise(const std::string& params, const std::string& float_model, std::vector<ConvSummary>* summary,
                     std::string* error) {
  fvref::Network net;
  if (!net.load(params.data(), params.size(), float_model.data(), float_model.size(), error)) return std::string();
  std::vector<const fvref::Layer*> convs, prelus;
  for (const fvref::Layer& l : net.layers()) {
    if (l.type == fvref::kConvolution) convs.push_back(&l);
    if (l.type == fvref::kPReLU) prelus.push_back(&l);
  }
  // Convolutions and PReLUs are paired by position below, so unequal counts would index past the
  // shorter list.
  if (convs.size() != prelus.size()) {
    *error = "every convolution must be followed by its PReLU";
    return std::string();
  }
  const std::vector<std::string> names = convolution_names(convs.size());
  fvmodel::WeightStreamWriter writer;
  summary->clear();
  for (size_t i = 0; i < convs.size(); ++i) {
    const fvref::Layer& c = *convs[i];
    if (c.weights.kind != 0 || c.bias.kind != 0 || c.bias.values.empty()) {
      *error = names[i] + ": weights and biases must be float32 records";
      return std::string();
    }
    ConvSummary s;
    s.name = names[i];
    s.out_q = c.out_q();
    s.largest_weight = largest(c.weights.values);
    const Grid g = i == 0 ? Grid{kFirstWeightQ, kFirstWeightMult} : weight_grid(s.largest_weight);
    s.weight_q = g.q;
    s.weight_mult = g.mult;
    s.bias_q = i == 0 ? kFirstBiasQ : bias_q(largest(c.bias.values));
    std::vector<int16_t> w, b;
    for (double v : c.weights.values) w.push_back(quantise_value(v, g.q, g.mult, &s.saturated_weights));
    for (double v : c.bias.values) b.push_back(quantise_value(v, s.bias_q, 1, &s.saturated_biases));
    for (float slope : prelus[i]->slopes) {
      const float k = slope * 128.0f;
      // The fixed-point PReLU multiplies by slope × 128 as an integer, so that product must be
      // whole: 0.25 gives 32 and passes, 0.3 gives 38.4 and is refused. NaN fails the first test.
      if (!(std::fabs(slope) < 1.0f) || k != std::trunc(k)) {
        *error = names[i] + ": PReLU slope " + std::to_string(slope) +
                 " is not a multiple of 1/128 of magnitude below 1";
        return std::string();
      }
    }
    if (!writer.add(g.q, g.mult, w, s.bias_q, b, prelus[i]->slopes)) {
      *error = writer.error();
      return std::string();
    }
    summary->push_back(s);
  }
  std::string stream = writer.finish();
  if (stream.empty()) *error = writer.error();
  return stream;
}

// ------------------------------------------------------------------ shadow

namespace {

// An int16 block with its exponent.
struct Ints {
  // Values lie channel by channel, then row by row; a stored v stands for v / 2^q.
  int w = 0, h = 0, c = 0;
  int32_t q = 0;
  std::vector<int32_t> v;  // values of the element width, widened
  int32_t& at(int x, int y, int k) { return v[(size_t(k) * h + y) * w + x]; }
  int32_t at(int x, int y, int k) const { return v[(size_t(k) * h + y) * w + x]; }
};

int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
bool fits32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

Ints shadow_convolution(const Ints& in, const fvref::Layer& l, ConvCounts* counts) {
  const int k = l.kernel_size(), s = l.stride(), pad = l.pad();
  Ints out;
  out.w = (in.w + 2 * pad - k) / s + 1;
  out.h = (in.h + 2 * pad - k) / s + 1;
  out.c = l.num_output();
  out.q = l.out_q();
  out.v.assign(size_t(out.w) * out.h * out.c, 0);
  // Products carry in.q + weights.q fraction bits, and shift brings them down to out.q. With q 6
  // in, weights at 13 and q 8 out, shift is 11 and rounding 1024; a bias at q 14 is raised by a =
  // 5 bits to match. The right shift below needs shift in 0..31.
  const int32_t shift = in.q + l.weights.q - out.q;
  const int32_t mult = l.weights.mult;  // the input's own mult is 1
  const int32_t a = in.q + l.weights.q - l.bias.q;
  const int32_t rounding = shift >= 1 ? int32_t(1) << (shift - 1) : 0;
  const size_t per_out = size_t(k) * k * in.c;
  for (int o = 0; o < out.c; ++o) {
    const int32_t* w = l.weights.stored.data() + size_t(o) * per_out;
    // A bias counts only when a is in 0..31; otherwise it contributes 0.
    const int32_t bias = (!l.bias.stored.empty() && a >= 0 && a <= 31)
                             ? wrap32(static_cast<int64_t>(l.bias.stored[size_t(o)]) * (int64_t(1) << a))
                             : 0;
    const int32_t addend = wrap32(int64_t(bias) + rounding);
    for (int y = 0; y < out.h; ++y) {
      for (int x = 0; x < out.w; ++x) {
        int64_t sum = 0;
        for (int ci = 0; ci < in.c; ++ci)
          for (int ky = 0; ky < k; ++ky) {
            const int iy = y * s + ky - pad;
            // Skipping cells outside the input is the same as padding with zeros.
            if (iy < 0 || iy >= in.h) continue;
            for (int kx = 0; kx < k; ++kx) {
              const int ix = x * s + kx - pad;
              if (ix < 0 || ix >= in.w) continue;
              sum += int64_t(in.at(ix, iy, ci)) * w[(size_t(ci) * k + ky) * k + kx];
            }
          }
        // The sum is cut to 32 bits before the multiply and the result again after it, as 32-bit
        // registers would do. The 64-bit values are kept only to detect this, and an output that
        // wraps at both points counts once.
        const int64_t scaled = int64_t(wrap32(sum)) * mult + addend;
        if (!fits32(sum) || !fits32(scaled)) ++counts->wrapped;
        const int32_t r = wrap32(scaled) >> shift;
        // std::abs(INT32_MIN) would overflow, hence the cap.
        const int32_t mag = r == INT32_MIN ? INT32_MAX : std::abs(r);
        counts->largest = std::max(counts->largest, mag);
        ++counts->outputs;
        if (r > 32767 || r < -32768) ++counts->saturated;
        out.at(x, y, o) = std::clamp(r, -32768, 32767);
      }
    }
  }
  return out;
}

}  // namespace

bool FixedShadow::load(const std::string& params, const std::string& int16_model, std::string* error) {
  if (!net_.load(params.data(), params.size(), int16_model.data(), int16_model.size(), error)) return false;
  size_t convs = 0;
  for (const fvref::Layer& l : net_.layers()) {
    if (l.type != fvref::kConvolution) continue;
    ++convs;
    if (l.weights.kind != 3 || l.bias.kind != 3) {
      *error = "the shadow runs int16 records only";
      return false;
    }
  }
  // Loading starts the counters afresh; successive runs then add to them.
  counts_.assign(convs, ConvCounts{});
  return true;
}

std::vector<int16_t> FixedShadow::run(const std::vector<int16_t>& crop) {
  std::vector<Ints> blobs(static_cast<size_t>(net_.blob_count()));
  size_t conv = 0;
  Ints last;
  for (const fvref::Layer& l : net_.layers()) {
    Ints out;
    // in points into blobs, which is never resized during the walk.
    const Ints* in = l.inputs.empty() ? nullptr : &blobs[size_t(l.inputs[0])];
    switch (l.type) {
      case fvref::kInput:
        // The crop must hold 96 × 96 × 3 = 27648 values, channel by channel, as later layers index
        // by these dimensions.
        out = Ints{96, 96, 3, 6, std::vector<int32_t>(crop.begin(), crop.end())};
        break;
      case fvref::kConvolution:
        // conv advances in the layer order that load counted, which keeps each entry with its
        // convolution.
        out = shadow_convolution(*in, l, &counts_[conv++]);
        break;
      case fvref::kPReLU: {
        out = *in;
        const size_t plane = size_t(out.w) * out.h;
        for (int k = 0; k < out.c; ++k) {
          const int32_t m = static_cast<int32_t>(l.slopes.size() == 1 ? l.slopes[0] * 128.0f
                                                                      : l.slopes[size_t(k)] * 128.0f);
          for (size_t j = 0; j < plane; ++j) {
            int32_t& x = out.v[size_t(k) * plane + j];
            // Only negative values are scaled; 64 is half of 128, for rounding. With slope 0.25, m
            // is 32 and x = -100 gives (-3200 + 64) >> 7 = -25.
            if (x < 0) x = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>((x * m + 64) >> 7)));
          }
        }
        break;
      }
      case fvref::kPooling: {
        if (l.params[4] != 0) {
          out = Ints{1, 1, in->c, in->q, std::vector<int32_t>(size_t(in->c))};
          const int32_t n = in->w * in->h;
          for (int k = 0; k < in->c; ++k) {
            int32_t sum = 0;
            for (int32_t j = 0; j < n; ++j) sum += in->v[size_t(k) * size_t(n) + size_t(j)];
            // Division truncates toward zero after half of n is added, so signs round differently:
            // over 4 cells a sum of 10 gives 3, but -10 gives -2.
            out.v[size_t(k)] = static_cast<int16_t>((sum + (n >> 1)) / n);
          }
        } else {
          const int kk = l.params[1], s = l.params[2], pad = l.params[3];
          out = Ints{fvref::pool_size(in->w, kk, s, pad), fvref::pool_size(in->h, kk, s, pad), in->c, in->q, {}};
          out.v.assign(size_t(out.w) * out.h * out.c, 0);
          for (int k = 0; k < out.c; ++k)
            for (int y = 0; y < out.h; ++y)
              for (int x = 0; x < out.w; ++x) {
                // The window is clipped to the input and best starts from a cell inside it, so
                // padding can't win over negative values.
                const int y0 = std::max(y * s - pad, 0), y1 = std::min(y * s - pad + kk, in->h);
                const int x0 = std::max(x * s - pad, 0), x1 = std::min(x * s - pad + kk, in->w);
                int32_t best = in->at(x0, y0, k);
                for (int yy = y0; yy < y1; ++yy)
                  for (int xx = x0; xx < x1; ++xx) best = std::max(best, in->at(xx, yy, k));
                out.at(x, y, k) = best;
              }
        }
        break;
      }
      case fvref::kSplit:
        for (int32_t b : l.outputs) blobs[size_t(b)] = *in;
        // Skips the store below, since every output has already been filled; last keeps the
        // previous layer's result.
        continue;
      case fvref::kConcat: {
        // The inputs must share one exponent, so the smallest q is used and finer inputs are
        // shifted down with rounding: from q 9 to q 8, 5 becomes (5 + 1) >> 1 = 3. Equal exponents
        // bypass this, as d - 1 would be a negative shift.
        int32_t q = blobs[size_t(l.inputs[0])].q;
        for (int32_t b : l.inputs) q = std::min(q, blobs[size_t(b)].q);
        out = Ints{in->w, in->h, 0, q, {}};
        for (int32_t b : l.inputs) {
          const Ints& p = blobs[size_t(b)];
          const int32_t d = p.q - q;
          out.c += p.c;
          for (int32_t x : p.v)
            out.v.push_back(d == 0 ? x : static_cast<int16_t>((x + (int32_t(1) << (d - 1))) >> d));
        }
        break;
      }
      default:
        // A layer type not handled here yields an empty result, which the caller can tell by its
        // size.
        return {};
    }
    // Copy first, then move: out is empty of use after the next line.
    blobs[size_t(l.outputs[0])] = out;
    last = std::move(out);
  }
  return std::vector<int16_t>(last.v.begin(), last.v.end());
}

}  // namespace fvquant
