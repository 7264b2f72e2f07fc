/*
 * Works out the results expected from the convolution, PReLU, pooling and concatenation layers,
 * one output value at a time. Each layer function builds a new output tensor, and nothing is kept
 * between calls. In convolution, PReLU and concatenation integers pass through get_int and
 * set_int, with floor_shift doing the fixed-point scaling, while pooling works on the element type
 * through templates. Float sums keep a fixed order, on which their exact bits depend.
 */
#include "libfaceverify/testing/layer_oracles.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace fvtest {

using fv::Tensor;

namespace {

// Models a 32-bit accumulator that wraps: 2147483648 becomes −2147483648.
int64_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Rounds towards minus infinity, where plain division would round towards zero: −5 shifted by 1
// gives −((5 + 1) / 2) = −3. s must not be negative.
int64_t floor_shift(int64_t v, int64_t s) {
  const int64_t d = int64_t{1} << s;
  return v >= 0 ? v / d : -((-v + d - 1) / d);
}

int64_t clamp_to(int32_t type, int64_t v) {
  const int64_t lo = type == fv::ELEM_INT16 ? -32768 : -128, hi = type == fv::ELEM_INT16 ? 32767 : 127;
  return std::min(hi, std::max(lo, v));
}

// Two's-complement truncation to the element width.
int64_t wrap_to(int32_t type, int64_t v) {
  // Keeps the low bits instead of saturating: 200 as int8 becomes −56, where clamp_to gives 127.
  return type == fv::ELEM_INT16 ? static_cast<int16_t>(static_cast<uint16_t>(v & 0xffff))
                                : static_cast<int8_t>(static_cast<uint8_t>(v & 0xff));
}

int64_t get_int(const Tensor& t, size_t i) {
  switch (t.elemtype) {
    case fv::ELEM_INT16: return t.ptr<int16_t>()[i];
    case fv::ELEM_INT8: return t.ptr<int8_t>()[i];
    default: return t.ptr<uint8_t>()[i];
  }
}

void set_int(Tensor& t, size_t i, int64_t v) {
  if (t.elemtype == fv::ELEM_INT16) t.ptr<int16_t>()[i] = static_cast<int16_t>(v);
  else t.ptr<int8_t>()[i] = static_cast<int8_t>(v);
}

size_t at(const Tensor& t, int64_t c, int64_t y, int64_t x) {
  return static_cast<size_t>((c * t.h + y) * t.w + x);
}

// The float sum order: four partial sums, (s0 + s2) + (s1 + s3), the rest in order.
float fixed_order_sum(const std::vector<float>& terms) {
  const size_t body = terms.size() / 4 * 4;
  float s[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < body; i++) s[i % 4] += terms[i];
  float sum = (s[0] + s[2]) + (s[1] + s[3]);
  for (size_t i = body; i < terms.size(); i++) sum += terms[i];
  return sum;
}

struct Axis {
  int64_t size, before;
};

// ext is the span of the dilated kernel. Pad −233 chooses the padding so that the size is n /
// stride rounded up: n = 10, kernel 3, stride 2 gives padded = 10 + 2 − 1 = 11 and size (11 − 3) /
// 2 + 1 = 5. The single padding cell halves to before = 0 and so lands at the end.
Axis conv_axis(int64_t n, const ConvParams& p) {
  const int64_t ext = int64_t{p.dilation} * (p.kernel_size - 1) + 1;
  int64_t padded = n;
  if (p.pad > 0) padded = n + 2 * p.pad;
  if (p.pad == -233) padded = n + ext - 1 - (n - 1) % p.stride;
  Axis a;
  a.size = std::max<int64_t>(0, (padded - ext) / p.stride + 1);
  a.before = p.pad == -233 ? std::max<int64_t>(0, padded - n) / 2 : p.pad;
  return a;
}

}  // namespace

int64_t oracle_conv_side(int64_t n, const ConvParams& p) { return conv_axis(n, p).size; }

std::vector<int64_t> int_values(const Tensor& t) {
  std::vector<int64_t> v;
  for (size_t i = 0; i < t.total(); i++) v.push_back(get_int(t, i));
  return v;
}

std::vector<float> float_values(const Tensor& t) {
  if (t.elemtype != fv::ELEM_FLOAT32) return {};
  return std::vector<float>(t.ptr<float>(), t.ptr<float>() + t.total());
}

Tensor oracle_convolution(const Tensor& in, const Tensor& weight, const Tensor& bias, const ConvParams& p) {
  const Axis ax = conv_axis(in.w, p), ay = conv_axis(in.h, p);
  Tensor out(static_cast<int32_t>(ax.size), static_cast<int32_t>(ay.size), p.num_output, in.elemtype, p.out_q, 1);
  const int64_t k = p.kernel_size, K = k * k * in.c;
  const bool is_float = in.elemtype == fv::ELEM_FLOAT32;
  // A product carries in.q + weight.q fraction bits: with 8 and 14 and out_q 8, results shift
  // right by 14, and a bias of q 10 first moves left by 12 to line up.
  const int64_t shift = int64_t{in.q} + weight.q - p.out_q;
  const int64_t bias_shift = int64_t{in.q} + weight.q - bias.q;
  for (int64_t o = 0; o < p.num_output; o++) {
    for (int64_t y = 0; y < ay.size; y++) {
      for (int64_t x = 0; x < ax.size; x++) {
        int64_t acc = 0;
        std::vector<float> terms;
        for (int64_t ci = 0; ci < in.c; ci++) {
          for (int64_t ky = 0; ky < k; ky++) {
            for (int64_t kx = 0; kx < k; kx++) {
              const int64_t iy = p.stride * y + p.dilation * ky - ay.before;
              const int64_t ix = p.stride * x + p.dilation * kx - ax.before;
              const bool inside = iy >= 0 && iy < in.h && ix >= 0 && ix < in.w;
              const size_t wi = static_cast<size_t>(o * K + (ci * k + ky) * k + kx);
              if (is_float) {
                const float v = inside ? in.ptr<float>()[at(in, ci, iy, ix)] : 0.0f;
                // Cells in the padding still add a term, since a term's position decides its lane;
                // skipping them would regroup the float sum.
                terms.push_back(v * weight.ptr<float>()[wi]);
              } else if (inside) {
                acc += get_int(in, at(in, ci, iy, ix)) * get_int(weight, wi);
              }
            }
          }
        }
        const size_t oi = at(out, o, y, x);
        if (is_float) {
          const float b = bias.empty() ? 0.0f : bias.ptr<float>()[o];
          out.ptr<float>()[oi] = fixed_order_sum(terms) + b;
          continue;
        }
        int64_t b = 0;
        if (!bias.empty() && bias_shift >= 0 && bias_shift <= 31) b = int64_t{bias.ptr<int16_t>()[o]} * (int64_t{1} << bias_shift);
        const int64_t rounding = shift >= 1 ? int64_t{1} << (shift - 1) : 0;
        // The sum wraps to 32 bits before the multipliers and again after bias and rounding; only
        // then is it shifted and clamped. The multipliers do not touch the bias.
        const int64_t r = low32(low32(acc) * (int64_t{in.mult} * weight.mult) + b + rounding);
        set_int(out, oi, clamp_to(in.elemtype, floor_shift(r, shift)));
      }
    }
  }
  return out;
}

Tensor oracle_prelu(const Tensor& in, const std::vector<float>& slopes) {
  Tensor out(in.w, in.h, in.c, in.elemtype, in.q, in.mult);
  const size_t plane = static_cast<size_t>(in.w) * static_cast<size_t>(in.h);
  for (size_t i = 0; i < in.total(); i++) {
    const float s = slopes.size() == 1 ? slopes[0] : slopes[i / plane];
    if (in.elemtype == fv::ELEM_FLOAT32) {
      const float x = in.ptr<float>()[i];
      out.ptr<float>()[i] = x < 0 ? x * s : x;
      continue;
    }
    const int64_t x = get_int(in, i);
    // The slope is cut to 7 fraction bits: 0.25 becomes 32, and x = −100 gives (−3200 + 64) / 128
    // = −24.5, floored to −25. The result wraps, so in int8 slope 2 turns −100 into −200 and then
    // 56.
    const int64_t m = static_cast<int64_t>(std::trunc(static_cast<double>(s * 128.0f)));
    set_int(out, i, x >= 0 ? x : wrap_to(in.elemtype, floor_shift(low32(x * m + 64), 7)));
  }
  return out;
}

namespace {

// One window of the windowed pooling, by the cell rule.
template <typename T>
T pool_window(const Tensor& in, int64_t c, int64_t y, int64_t x, int32_t kind, int32_t k, int32_t stride,
              int32_t pad) {
  int64_t hs = y * stride - pad, ws = x * stride - pad;
  // The ends must come from the unclipped starts: y = 0, pad 1 and kernel 3 cover rows −1 to 1, so
  // he = 2; clipping hs first would give 3.
  const int64_t he = std::min<int64_t>(hs + k, in.h), we = std::min<int64_t>(ws + k, in.w);
  hs = std::max<int64_t>(hs, 0);
  ws = std::max<int64_t>(ws, 0);
  if (hs >= he || ws >= we) return T(0);
  const T* p = in.ptr<T>();
  if (kind == 0) {
    T m = p[at(in, c, hs, ws)];
    for (int64_t r = hs; r < he; r++)
      for (int64_t q = ws; q < we; q++) m = std::max(m, p[at(in, c, r, q)]);
    return m;
  }
  // Only cells inside the plane count, so padding doesn't dilute the average.
  const int64_t count = (he - hs) * (we - ws);
  if (std::is_same<T, float>::value) {
    float s = 0.0f;
    for (int64_t r = hs; r < he; r++) {
      const int64_t cells = we - ws, body = cells / 4 * 4;
      if (body > 0) {
        // The running sum of the earlier rows enters lane 0; summing rows apart and adding them
        // later could round differently.
        float lane[4] = {s, 0, 0, 0};
        for (int64_t i = 0; i < body; i++) lane[i % 4] += static_cast<float>(p[at(in, c, r, ws + i)]);
        s = (lane[0] + lane[2]) + (lane[1] + lane[3]);
      }
      for (int64_t i = body; i < cells; i++) s += static_cast<float>(p[at(in, c, r, ws + i)]);
    }
    return static_cast<T>(s / static_cast<float>(count));
  }
  int64_t s = 0;
  for (int64_t r = hs; r < he; r++)
    for (int64_t q = ws; q < we; q++) s += static_cast<int64_t>(p[at(in, c, r, q)]);
  // Integer averages are cut towards zero here, while whole_plane adds n / 2 first: a sum of 7
  // over 2 cells gives 3 here and 4 there.
  return static_cast<T>(s / count);
}

template <typename T>
T whole_plane(const Tensor& in, int64_t c, int32_t kind) {
  const int64_t n = int64_t{in.w} * in.h;
  const T* p = in.ptr<T>() + c * n;
  if (kind == 0) return *std::max_element(p, p + n);
  if (std::is_same<T, float>::value) {
    return static_cast<T>(fixed_order_sum(std::vector<float>(p, p + n)) / static_cast<float>(n));
  }
  int64_t s = 0;
  for (int64_t i = 0; i < n; i++) s += static_cast<int64_t>(p[i]);
  return static_cast<T>((s + n / 2) / n);
}

template <typename T>
Tensor pooling_of(const Tensor& in, int32_t kind, int32_t k, int32_t stride, int32_t pad, bool whole) {
  int64_t ow = 1, oh = 1;
  if (!whole) {
    auto size = [&](int64_t n) {
      const int64_t m = static_cast<int64_t>(std::ceil(static_cast<float>(n + 2 * pad - k) / static_cast<float>(stride)));
      // With padding, a last window starting at or beyond the end of the input is dropped: n = 5,
      // pad 1, kernel 2, stride 2 gives m = ceil(2.5) = 3, and since 3 · 2 ≥ 6 the size stays 3
      // instead of 4.
      return pad >= 1 && m * stride >= n + pad ? m : m + 1;
    };
    ow = std::max<int64_t>(0, size(in.w));
    oh = std::max<int64_t>(0, size(in.h));
  }
  Tensor out(static_cast<int32_t>(ow), static_cast<int32_t>(oh), in.c, in.elemtype, in.q, in.mult);
  for (int64_t c = 0; c < in.c; c++)
    for (int64_t y = 0; y < oh; y++)
      for (int64_t x = 0; x < ow; x++) {
        out.ptr<T>()[at(out, c, y, x)] = whole ? whole_plane<T>(in, c, kind) : pool_window<T>(in, c, y, x, kind, k, stride, pad);
      }
  return out;
}

}  // namespace

Tensor oracle_pooling(const Tensor& in, int32_t kind, int32_t kernel_size, int32_t stride, int32_t pad,
                      bool whole_plane) {
  switch (in.elemtype) {
    case fv::ELEM_FLOAT32: return pooling_of<float>(in, kind, kernel_size, stride, pad, whole_plane);
    case fv::ELEM_INT16: return pooling_of<int16_t>(in, kind, kernel_size, stride, pad, whole_plane);
    default: return pooling_of<int8_t>(in, kind, kernel_size, stride, pad, whole_plane);
  }
}

// inputs must not be empty, and all must share the first one's width, height and type. Channels
// are the outermost index, so joining them means appending the values in turn.
Tensor oracle_concat(const std::vector<Tensor>& inputs) {
  int32_t q = inputs[0].q, c = 0;
  for (const Tensor& t : inputs) {
    q = std::min(q, t.q);
    c += t.c;
  }
  Tensor out(inputs[0].w, inputs[0].h, c, inputs[0].elemtype, q, 1);
  size_t o = 0;
  for (const Tensor& t : inputs) {
    const int64_t d = t.q - q;
    for (size_t i = 0; i < t.total(); i++) {
      const int64_t x = get_int(t, i);
      // d = 0 is kept apart because the rounding term would shift by −1. With d = 2, 6 gives (6 +
      // 2) / 4 = 2 and −6 gives −4 / 4 = −1.
      set_int(out, o++, d == 0 ? x : floor_shift(x + (int64_t{1} << (d - 1)), d));
    }
  }
  return out;
}

}  // namespace fvtest
