/*
 * Normalises, reduces and ranks float tensors, with layers that check their input, prepare an
 * output and then compute. LRN and softmax also take integer tensors by converting them to float;
 * LRN converts its result back at out_q, while softmax leaves it as float. MVN and Reduction share
 * one four-lane summation, whose order of additions fixes their rounding. LRN across channels and
 * softmax handle each plane in groups of four through vector helpers and finish the remainder with
 * scalar code.
 */
#include "libfaceverify/engine/layers/normalization.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "libfaceverify/engine/vector_math.h"

namespace fv {

namespace {

// Element i is added to lane i % 4, the lanes are joined crosswise, and the last one to three
// values follow in order. Seven values a to g give ((a + c) + (b + d)) + e + f + g. Float addition
// is not associative, so another order would change the low bits of results. No elements give 0.
template <typename Term>
float four_lane_sum_of(const float* x, size_t n, Term term) {
  const size_t body = n / 4 * 4;
  float s = 0.0f;
  if (body > 0) {
    float p[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (size_t i = 0; i < body; i++) p[i % 4] = p[i % 4] + term(x[i]);
    s = (p[0] + p[2]) + (p[1] + p[3]);
  }
  for (size_t i = body; i < n; i++) s = s + term(x[i]);
  return s;
}

float identity(float v) { return v; }

void zero_fill(Tensor& t) {
  if (!t.empty()) std::memset(t.data, 0, t.byte_size());
}

size_t plane_of(const Tensor& t) { return static_cast<size_t>(t.w) * static_cast<size_t>(t.h); }

// x · v^(−beta) in double, rounded once to float.
float pow_scaled(float x, float v, float beta) {
  return static_cast<float>(static_cast<double>(x) * std::pow(static_cast<double>(v), static_cast<double>(-beta)));
}

}  // namespace

float four_lane_sum(const float* x, size_t n) { return four_lane_sum_of(x, n, identity); }

// ---- LRN ----

LRNLayer::LRNLayer() {
  single_blob = 1;
  supports_inplace = 1;
  init_params();
}

ParamList LRNLayer::param_fields() const {
  return {"LRN",
          {int_param("region_type", region_type), int_param("local_size", local_size), float_param("alpha", alpha),
           float_param("beta", beta), int_param("out_q", out_q)}};
}

int LRNLayer::check(const Tensor& t) const {
  const bool fixed = t.elemtype == ELEM_INT16 || t.elemtype == ELEM_INT8;
  if ((t.elemtype != ELEM_FLOAT32 && !fixed) || t.empty() || local_size < 1) return -1;
  // out_q is used only to convert a fixed-point result back, so a float tensor passes with
  // whatever value it has.
  if (fixed && (out_q < 0 || out_q > 30)) return -1;
  return 0;
}

// x into y (float32 of x's shape; y may be x itself).
int LRNLayer::normalize(const Tensor& x, Tensor& y) const {
  // The squares are kept apart from y. This is what allows y to be x: later windows still need
  // squares of values that have been overwritten by then.
  Tensor sq(x.w, x.h, x.c, ELEM_FLOAT32);
  if (sq.empty()) return -100;
  const size_t total = x.total(), plane = plane_of(x);
  for (size_t i = 0; i < total; i++) sq.ptr<float>()[i] = x.ptr<float>()[i] * x.ptr<float>()[i];
  // The result is x · (1 + a · S)^(−beta), where S is the window's sum of squares. With alpha 1,
  // local_size 5, beta 0.5 and S = 15, a is 0.2, the base 4 and the factor 0.5.
  const float a = alpha / static_cast<float>(local_size);
  // An even size reaches one step further back than forward: size 4 around channel 5 covers
  // channels 3 to 6.
  const int64_t half = local_size / 2;
  if (region_type == LRN_ACROSS_CHANNELS) {
    Tensor sum(x.w, x.h, x.c, ELEM_FLOAT32);
    if (sum.empty()) return -100;
    // The channel loop adds into these cells, so they must start at zero.
    zero_fill(sum);
    for (int64_t k = 0; k < x.c; k++) {
      // Channels outside 0..c − 1 are skipped; the rest in ascending order.
      const int64_t lo = std::max<int64_t>(k - half, 0), hi = std::min<int64_t>(k - half + local_size - 1, x.c - 1);
      float* s = sum.channel_ptr<float>(static_cast<int32_t>(k));
      for (int64_t p = lo; p <= hi; p++) {
        const float* t = sq.channel_ptr<float>(static_cast<int32_t>(p));
        for (size_t i = 0; i < plane; i++) s[i] = s[i] + t[i];
      }
    }
    const size_t body = plane / 4 * 4;
    for (int32_t k = 0; k < x.c; k++) {
      const float* xs = x.channel_ptr<float>(k);
      const float* s = sum.channel_ptr<float>(k);
      float* ys = y.channel_ptr<float>(k);
      // The power is formed as exp(−beta · log v), four values at a time. The last one to three
      // positions of a plane go through std::pow, so the low bits can depend on where a value
      // sits.
      for (size_t i = 0; i < body; i += 4) {
        float v[4], lg[4], t[4], e[4];
        for (int j = 0; j < 4; j++) v[j] = s[i + j] * a + 1.0f;
        vlog4(v, lg);
        for (int j = 0; j < 4; j++) t[j] = -beta * lg[j];
        vexp4(t, e);
        for (int j = 0; j < 4; j++) ys[i + j] = xs[i + j] * e[j];
      }
      for (size_t i = body; i < plane; i++) ys[i] = pow_scaled(xs[i], s[i] * a + 1.0f, beta);
    }
    return 0;
  }
  // Within a channel: the window of local_size × local_size squares around
  // each position, half of it above and left. Cells of the zero border add
  // +0 to a sum that starts at +0 and only grows, so they are skipped.
  const int64_t w = x.w, h = x.h, size = local_size;
  for (int32_t k = 0; k < x.c; k++) {
    const float* xs = x.channel_ptr<float>(k);
    const float* s = sq.channel_ptr<float>(k);
    float* ys = y.channel_ptr<float>(k);
    for (int64_t row = 0; row < h; row++) {
      // i counts window rows and stands for image row row + i − half; the bounds keep that inside
      // 0..h − 1. For size 3 and h = 5, row 0 gets i from 1 to 2, which is image rows 0 and 1. j0
      // and j1 do the same for columns.
      const int64_t i0 = std::max<int64_t>(0, half - row), i1 = std::min<int64_t>(size - 1, h - 1 - row + half);
      for (int64_t col = 0; col < w; col++) {
        const int64_t j0 = std::max<int64_t>(0, half - col), j1 = std::min<int64_t>(size - 1, w - 1 - col + half);
        float acc = 0.0f;
        for (int64_t i = i0; i <= i1; i++) {
          const float* r = s + (row + i - half) * w + (col - half);
          for (int64_t j = j0; j <= j1; j++) acc = acc + r[j];
        }
        ys[row * w + col] = pow_scaled(xs[row * w + col], acc * a + 1.0f, beta);
      }
    }
  }
  return 0;
}

int LRNLayer::forward(const Tensor& input, Tensor& output) const {
  const int r = check(input);
  if (r != 0) return r;
  const bool known_region = region_type == LRN_ACROSS_CHANNELS || region_type == LRN_WITHIN_CHANNEL;
  // An unknown region type gives zeros in the input's own element type, so it is settled before
  // the integer path converts anything.
  if (input.elemtype == ELEM_FLOAT32 || !known_region) {
    output.create(input.w, input.h, input.c, input.elemtype, 0, 1);
    if (output.empty()) return -100;
    if (!known_region) {
      zero_fill(output);
      return 0;
    }
    return normalize(input, output);
  }
  Tensor f = convert_to_float(input);
  if (f.empty()) return -100;
  // Normalising f onto itself needs no second float tensor, and output is replaced only after the
  // conversion back has succeeded.
  const int n = normalize(f, f);
  if (n != 0) return n;
  Tensor fixed = input.elemtype == ELEM_INT16 ? convert_to_int16(f, out_q) : convert_to_int8(f, out_q);
  if (fixed.empty()) return -100;
  output = fixed;
  return 0;
}

int LRNLayer::forward_inplace(Tensor& tensor) const {
  const int r = check(tensor);
  if (r != 0) return r;
  if (tensor.elemtype == ELEM_FLOAT32) {
    if (region_type != LRN_ACROSS_CHANNELS && region_type != LRN_WITHIN_CHANNEL) {
      zero_fill(tensor);
      return 0;
    }
    // normalize makes its allocations before its first write to y, so on failure the tensor keeps
    // its values.
    return normalize(tensor, tensor);
  }
  // A fixed-point tensor goes through a separate output and is replaced only on success.
  Tensor out;
  const int n = forward(tensor, out);
  if (n == 0) tensor = out;
  return n;
}

// ---- MVN ----

MVNLayer::MVNLayer() {
  single_blob = 1;
  init_params();
}

ParamList MVNLayer::param_fields() const {
  return {"MVN",
          {int_param("normalize_variance", normalize_variance), int_param("across_channels", across_channels),
           float_param("eps", eps)}};
}

int MVNLayer::forward(const Tensor& input, Tensor& output) const {
  if (input.elemtype != ELEM_FLOAT32 || input.empty()) return -1;
  // The work runs in passes whose order matters: channel sums, subtraction of the mean into
  // output, sums of squares of those differences, then scaling of output in place.
  output.create(input.w, input.h, input.c, ELEM_FLOAT32, 0, 1);
  Tensor sums(input.c, 1, 1, ELEM_FLOAT32), squares(input.c, 1, 1, ELEM_FLOAT32);
  if (output.empty() || sums.empty() || squares.empty()) return -100;
  const size_t n = plane_of(input);
  const int32_t c = input.c;
  // The count is multiplied in 64 bits; beyond 2^24 the conversion to float may round it.
  const float count_all = static_cast<float>(static_cast<int64_t>(c) * static_cast<int64_t>(n));
  float* sum = sums.ptr<float>();
  float* sq = squares.ptr<float>();
  for (int32_t k = 0; k < c; k++) sum[k] = four_lane_sum(input.channel_ptr<float>(k), n);
  // The global mean joins the channel sums and divides once, so each element weighs the same.
  const float mean_all = across_channels ? four_lane_sum(sum, static_cast<size_t>(c)) / count_all : 0.0f;
  for (int32_t k = 0; k < c; k++) {
    const float mean = across_channels ? mean_all : sum[k] / static_cast<float>(n);
    const float* x = input.channel_ptr<float>(k);
    float* y = output.channel_ptr<float>(k);
    for (size_t i = 0; i < n; i++) y[i] = x[i] - mean;
  }
  if (!normalize_variance) return 0;
  for (int32_t k = 0; k < c; k++) {
    // The squares come from output, which already has the mean removed. The variance divides by n,
    // not n − 1: values 1 and 3 have mean 2, squares summing to 2 and variance 1.
    sq[k] = four_lane_sum_of(output.channel_ptr<float>(k), n, [](float v) { return v * v; });
  }
  const auto factor = [this](float variance) {
    // eps is added to the standard deviation, after the root. A constant channel relies on it:
    // with eps 0 its factor would be infinite, and 0 times infinity is NaN.
    return 1.0f / static_cast<float>(std::sqrt(static_cast<double>(variance)) + static_cast<double>(eps));
  };
  const float f_all = across_channels ? factor(four_lane_sum(sq, static_cast<size_t>(c)) / count_all) : 0.0f;
  for (int32_t k = 0; k < c; k++) {
    const float f = across_channels ? f_all : factor(sq[k] / static_cast<float>(n));
    float* y = output.channel_ptr<float>(k);
    for (size_t i = 0; i < n; i++) y[i] = y[i] * f;
  }
  return 0;
}

// ---- Softmax ----

namespace {

// x into y (float32 of x's shape; y may be x itself).
int softmax(const Tensor& x, Tensor& y) {
  // Works across channels, separately at each of the w × h positions. All maxima are complete
  // before y is first written, and the later passes read y alone, so x and y may share memory.
  const size_t plane = plane_of(x), body = plane / 4 * 4;
  Tensor maxima(x.w, x.h, 1, ELEM_FLOAT32), sums(x.w, x.h, 1, ELEM_FLOAT32);
  if (maxima.empty() || sums.empty()) return -100;
  float* m = maxima.ptr<float>();
  float* s = sums.ptr<float>();
  // The lowest finite float, so any larger number replaces it in the first channel that has one.
  for (size_t i = 0; i < plane; i++) m[i] = -FLT_MAX;
  for (int32_t k = 0; k < x.c; k++) {
    const float* xs = x.channel_ptr<float>(k);
    // A NaN never becomes the maximum.
    for (size_t i = 0; i < plane; i++) {
      if (m[i] < xs[i]) m[i] = xs[i];
    }
  }
  // Subtracting the maximum keeps exponents at or below 0, so exp cannot overflow, and the common
  // factor cancels in the division. Channels 2 and 0 become 0 and −2, then 1 and 0.135; divided by
  // their sum 1.135 they give about 0.881 and 0.119.
  for (int32_t k = 0; k < x.c; k++) {
    const float* xs = x.channel_ptr<float>(k);
    float* ys = y.channel_ptr<float>(k);
    for (size_t i = 0; i < body; i += 4) {
      float d[4], e[4];
      for (int j = 0; j < 4; j++) d[j] = xs[i + j] - m[i + j];
      vexp4(d, e);
      std::memcpy(ys + i, e, sizeof e);
    }
    for (size_t i = body; i < plane; i++) ys[i] = std::exp(xs[i] - m[i]);
  }
  for (size_t i = 0; i < plane; i++) s[i] = 0.0f;
  for (int32_t k = 0; k < x.c; k++) {
    const float* ys = y.channel_ptr<float>(k);
    for (size_t i = 0; i < plane; i++) s[i] = s[i] + ys[i];
  }
  for (int32_t k = 0; k < x.c; k++) {
    float* ys = y.channel_ptr<float>(k);
    for (size_t i = 0; i < body; i++) {
      const float r = recip_estimate(s[i]);
      // One Newton step refines the reciprocal estimate r. For s = 4 and r = 0.24 the factor is
      // 0.24 × (2 − 0.96) = 0.2496, much nearer to 0.25. The tail below divides directly.
      ys[i] = (ys[i] * r) * (2.0f - s[i] * r);
    }
    for (size_t i = body; i < plane; i++) ys[i] = ys[i] / s[i];
  }
  return 0;
}

}  // namespace

SoftmaxLayer::SoftmaxLayer() {
  single_blob = 1;
  supports_inplace = 1;
}

int SoftmaxLayer::forward(const Tensor& input, Tensor& output) const {
  const Tensor x = convert_to_float(input);
  // An empty conversion result is reported as −1, not as the −100 of a failed output.
  if (x.empty()) return -1;
  output.create(x.w, x.h, x.c, ELEM_FLOAT32, 0, 1);
  if (output.empty()) return -100;
  return softmax(x, output);
}

int SoftmaxLayer::forward_inplace(Tensor& tensor) const {
  Tensor x = convert_to_float(tensor);
  if (x.empty()) return -1;
  const int r = softmax(x, x);
  // The tensor becomes float32 here whatever type it had.
  if (r == 0) tensor = x;
  return r;
}

// ---- Reduction ----

ReductionLayer::ReductionLayer() {
  single_blob = 1;
  init_params();
}

ParamList ReductionLayer::param_fields() const {
  return {"Reduction", {int_param("operation", operation), int_param("dim", dim), float_param("coeff", coeff, 1.0f)}};
}

int ReductionLayer::forward(const Tensor& input, Tensor& output) const {
  if (input.elemtype != ELEM_FLOAT32 || input.empty()) return -1;
  // dim is the number of axes kept: 0 gives one value, 1 one per channel, 2 one per row of each
  // channel. Other values release the output and so end in −100.
  switch (dim) {
    case 0: output.create(1, 1, 1, ELEM_FLOAT32, 0, 1); break;
    case 1: output.create(input.c, 1, 1, ELEM_FLOAT32, 0, 1); break;
    case 2: output.create(input.h, input.c, 1, ELEM_FLOAT32, 0, 1); break;
    default: output.release(); break;
  }
  if (output.empty()) return -100;
  // The unsigned cast sends negative operations here too.
  if (static_cast<uint32_t>(operation) > REDUCE_MEAN) {
    zero_fill(output);
    return 0;
  }
  const auto sum = [this](const float* x, size_t n) {
    switch (operation) {
      case REDUCE_ASUM: return four_lane_sum_of(x, n, [](float v) { return std::fabs(v); });
      case REDUCE_SUMSQ: return four_lane_sum_of(x, n, [](float v) { return v * v; });
      // The mean uses the plain sum as well; its division follows at each point of use.
      default: return four_lane_sum(x, n);
    }
  };
  const bool mean = operation == REDUCE_MEAN;
  const size_t plane = plane_of(input);
  float* out = output.ptr<float>();
  if (dim == 0) {
    Tensor partial(input.c, 1, 1, ELEM_FLOAT32);
    if (partial.empty()) return -100;
    for (int32_t k = 0; k < input.c; k++) partial.ptr<float>()[k] = sum(input.channel_ptr<float>(k), plane);
    // The partial sums already hold absolute or squared values, so they are joined by a plain sum;
    // applying the term again would square twice.
    const float t = four_lane_sum(partial.ptr<float>(), static_cast<size_t>(input.c));
    // The mean is taken before scaling: a sum of 12 over 4 values with coeff 0.5 gives 1.5.
    out[0] = mean ? (t / static_cast<float>(input.total())) * coeff : t * coeff;
  } else if (dim == 1) {
    for (int32_t k = 0; k < input.c; k++) {
      const float t = sum(input.channel_ptr<float>(k), plane);
      out[k] = mean ? (t / static_cast<float>(plane)) * coeff : t * coeff;
    }
  } else {
    for (int32_t k = 0; k < input.c; k++) {
      for (int32_t r = 0; r < input.h; r++) {
        const float t = sum(input.channel_ptr<float>(k) + static_cast<size_t>(r) * input.w, static_cast<size_t>(input.w));
        // The output is input.h wide, so row r of channel k lands at k · h + r; with h = 3,
        // channel 2 and row 1 give index 7.
        out[static_cast<size_t>(k) * input.h + r] = mean ? (t / static_cast<float>(input.w)) * coeff : t * coeff;
      }
    }
  }
  return 0;
}

// ---- ArgMax ----

ArgMaxLayer::ArgMaxLayer() {
  single_blob = 1;
  init_params();
}

ParamList ArgMaxLayer::param_fields() const {
  return {"ArgMax", {int_param("out_max_val", out_max_val), int_param("top_k", top_k)}};
}

int ArgMaxLayer::forward(const Tensor& input, Tensor& output) const {
  if (input.elemtype != ELEM_FLOAT32 || input.empty()) return -1;
  if (top_k < 1) {
    output.release();
    return -100;
  }
  const size_t n = input.total();
  if (static_cast<size_t>(top_k) > n) return -1;
  const float* x = input.ptr<float>();
  // Indices are sorted rather than values, so each result keeps its position in the flattened
  // tensor.
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; i++) order[i] = i;
  // Larger value first, then the larger index; NaN after every number keeps
  // the order strict.
  const auto before = [x](size_t a, size_t b) {
    const bool na = std::isnan(x[a]), nb = std::isnan(x[b]);
    if (na != nb) return nb;
    if (!na && x[a] != x[b]) return x[a] > x[b];
    return a > b;
  };
  // Only the first top_k places end up sorted; the rest are in no set order. For values 3, 7, 7, 1
  // and top_k 2 the indices come out as 2, 1.
  std::partial_sort(order.begin(), order.begin() + top_k, order.end(), before);
  output.create(top_k, out_max_val ? 2 : 1, 1, ELEM_FLOAT32, 0, 1);
  if (output.empty()) return -100;
  float* out = output.ptr<float>();
  // With out_max_val the first row holds the values and the second their indices; otherwise the
  // indices are the single row.
  float* index_row = out_max_val ? out + top_k : out;
  for (int32_t j = 0; j < top_k; j++) {
    if (out_max_val) out[j] = x[order[j]];
    // A float holds indices exactly up to 2^24; larger ones may round.
    index_row[j] = static_cast<float>(order[j]);
  }
  return 0;
}

// Each factory returns a plain new object, which the caller owns.
Layer* create_lrn_layer() { return new LRNLayer; }
Layer* create_mvn_layer() { return new MVNLayer; }
Layer* create_softmax_layer() { return new SoftmaxLayer; }
Layer* create_reduction_layer() { return new ReductionLayer; }
Layer* create_argmax_layer() { return new ArgMaxLayer; }

}  // namespace fv
