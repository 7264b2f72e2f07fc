/*
 * Works out with plain arithmetic the values that tests expect from the float32 layers. The
 * functions share no state: each returns a flat vector, and the recurrent ones carry their state
 * in locals for one call. Float addition depends on order, so most sums go through oracle_lane_sum
 * or unit_dot, and changing either changes the expected bits. Proposals start from oracle_anchors,
 * and the cross-channel normalisation combines oracle_vlog with the engine's vexp4.
 */
#include "libfaceverify/testing/float_layer_oracles.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "libfaceverify/engine/vector_math.h"

namespace fvtest {

using fv::Tensor;

namespace {

float get(const Tensor& t, int64_t c, int64_t y, int64_t x) {
  return t.ptr<float>()[(c * t.h + y) * t.w + x];
}

// Copying the bits fixes the sign and payload too, which matters when results are compared bit for
// bit.
float all_bits_nan() {
  const uint32_t u = 0xffffffffu;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

int32_t round_half_away(float v) {
  const float r = v > 0.0f ? std::floor(v + 0.5f) : std::ceil(v - 0.5f);
  return static_cast<int32_t>(r);
}

}  // namespace

float oracle_lane_sum(const std::vector<float>& terms, float lane0) {
  const size_t groups = terms.size() / 4;
  float l0 = lane0, l1 = 0.0f, l2 = 0.0f, l3 = 0.0f;
  for (size_t g = 0; g < groups; g++) {
    l0 = l0 + terms[4 * g];
    l1 = l1 + terms[4 * g + 1];
    l2 = l2 + terms[4 * g + 2];
    l3 = l3 + terms[4 * g + 3];
  }
  // Without a full group lane0 is taken as it stands; adding the empty lanes would turn a −0 into
  // +0.
  float s = groups > 0 ? (l0 + l2) + (l1 + l3) : lane0;
  for (size_t i = 4 * groups; i < terms.size(); i++) s = s + terms[i];
  return s;
}

float oracle_vlog(float v) {
  if (!(v > 0.0f)) return all_bits_nan();
  uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  const int exponent_field = static_cast<int>((u >> 23) & 0xffu);
  // Subtracting 126 rather than the usual bias of 127 matches the mantissa below, which is rebuilt
  // with exponent 126 and so lies in [0.5, 1).
  float e = static_cast<float>(exponent_field - 126);
  const uint32_t mu = (u & 0x007fffffu) | (126u << 23);
  float m;
  std::memcpy(&m, &mu, sizeof m);
  const float sqrt_half = 0.707106781186547524f;
  // Keeps the polynomial's argument near zero, between about −0.293 and 0.414. For v = 1 the field
  // is 127, so e = 1 and m = 0.5; this branch makes e = 0 and m = (0.5 − 1) + 0.5 = 0, and the
  // result is 0.
  if (m < sqrt_half) {
    e -= 1.0f;
    m = (m - 1.0f) + m;
  } else {
    m -= 1.0f;
  }
  const float k[9] = {7.0376836292e-2f,  -1.1514610310e-1f, 1.1676998740e-1f,  -1.2420140846e-1f, 1.4249322787e-1f,
                      -1.6668057665e-1f, 2.0000714765e-1f,  -2.4999993993e-1f, 3.3333331174e-1f};
  float p = k[0];
  for (int i = 1; i < 9; i++) p = p * m + k[i];
  const float z = m * m;
  return (e * 0.693147182f + m) + z * (p * m - 0.5f);
}

std::vector<float> oracle_spp(const Tensor& in, int32_t kind, int32_t levels) {
  std::vector<float> out;
  for (int32_t l = 0; l < levels; l++) {
    const int64_t bins = int64_t{1} << l;
    const int64_t kh = static_cast<int64_t>(std::ceil(static_cast<float>(in.h) / static_cast<float>(bins)));
    const int64_t kw = static_cast<int64_t>(std::ceil(static_cast<float>(in.w) / static_cast<float>(bins)));
    // The rounded-up bins may overshoot the plane, and the larger half of the excess goes on top
    // and left. With h = 5 and 2 bins, kh = 3, pad_h = 1 and top = 1, so the first bin sees one
    // zero row and rows 0 to 1, the second rows 2 to 4.
    const int64_t pad_h = kh * bins - in.h, pad_w = kw * bins - in.w;
    const int64_t top = (pad_h + 1) / 2, left = (pad_w + 1) / 2;
    const int64_t pw = in.w + 2 * left, ph = in.h + 2 * top;
    for (int64_t q = 0; q < in.c; q++) {
      std::vector<float> padded(static_cast<size_t>(pw * ph), 0.0f);
      for (int64_t y = 0; y < in.h; y++) {
        for (int64_t x = 0; x < in.w; x++) padded[(y + top) * pw + x + left] = get(in, q, y, x);
      }
      for (int64_t i = 0; i < bins; i++) {
        for (int64_t j = 0; j < bins; j++) {
          std::vector<float> cells;
          for (int64_t r = 0; r < kh; r++) {
            for (int64_t s = 0; s < kw; s++) cells.push_back(padded[(i * kh + r) * pw + j * kw + s]);
          }
          // The padding takes part in both kinds: a zero beats negative values in the maximum, and
          // the average divides by the full kh · kw.
          float v = kind == 0 ? cells[0] : 0.0f;
          for (float x : cells) {
            if (kind == 0) v = v < x ? x : v;
            else v += x;
          }
          out.push_back(kind == 0 ? v : v / static_cast<float>(kh * kw));
        }
      }
    }
  }
  return out;
}

std::vector<float> oracle_roi_pooling(const Tensor& map, const float region[4], int32_t bins_w, int32_t bins_h,
                                      float scale) {
  const int32_t x0 = round_half_away(region[0] * scale), y0 = round_half_away(region[1] * scale);
  const int32_t width = round_half_away(region[2] * scale), height = round_half_away(region[3] * scale);
  const float bw = static_cast<float>(width) / static_cast<float>(bins_w);
  const float bh = static_cast<float>(height) / static_cast<float>(bins_h);
  auto clamp = [](int64_t v, int64_t hi) { return std::min(std::max<int64_t>(v, 0), hi); };
  std::vector<float> out;
  for (int64_t q = 0; q < map.c; q++) {
    for (int32_t ph = 0; ph < bins_h; ph++) {
      for (int32_t pw = 0; pw < bins_w; pw++) {
        // Bins start at a floor and end at a ceiling, so neighbours can share cells: width 5 over
        // 2 bins gives bw = 2.5 and, from x0, columns 0 to 2 and 2 to 4. The ends are exclusive,
        // which is why the clamp allows map.h and map.w themselves.
        const int64_t hs = clamp(static_cast<int64_t>(std::floor(ph * bh)) + y0, map.h);
        const int64_t he = clamp(static_cast<int64_t>(std::ceil((ph + 1) * bh)) + y0, map.h);
        const int64_t ws = clamp(static_cast<int64_t>(std::floor(pw * bw)) + x0, map.w);
        const int64_t we = clamp(static_cast<int64_t>(std::ceil((pw + 1) * bw)) + x0, map.w);
        // A region reaching off the map can leave a bin without cells; it still yields one value,
        // so the output keeps its length.
        if (he <= hs || we <= ws) {
          out.push_back(0.0f);
          continue;
        }
        float v = get(map, q, hs, ws);
        for (int64_t r = hs; r < he; r++) {
          for (int64_t s = ws; s < we; s++) v = std::max(v, get(map, q, r, s));
        }
        out.push_back(v);
      }
    }
  }
  return out;
}

// Shapes run outside and scales inside, an order oracle_proposal relies on when it pairs anchor a
// with score channel a. For base 16, S = 225 and the shapes are 21 × 11, 15 × 15 and 11 × 22; the
// first at scale 8 is 168 wide, with x = (17 − 168) / 2 = −75.5.
std::vector<OracleBox> oracle_anchors(int32_t base) {
  const float S = static_cast<float>(static_cast<int>(static_cast<float>(base - 1) * static_cast<float>(base - 1)));
  const int w0 = static_cast<int>(std::sqrt(static_cast<double>(S + S)) + 0.5);
  const int w1 = static_cast<int>(std::sqrt(static_cast<double>(S)) + 0.5);
  const int w2 = static_cast<int>(std::sqrt(static_cast<double>(S * 0.5f)) + 0.5);
  const int wh[3][2] = {{w0, static_cast<int>(static_cast<float>(w0) * 0.5f + 0.5f)},
                        {w1, w1},
                        {w2, static_cast<int>(static_cast<float>(w2) + static_cast<float>(w2) + 0.5f)}};
  std::vector<OracleBox> a;
  for (const auto& r : wh) {
    for (int s : {8, 16, 32}) {
      const float w = static_cast<float>(s * r[0]), h = static_cast<float>(s * r[1]);
      a.push_back({static_cast<float>(base + 1 - s * r[0]) / 2.0f, static_cast<float>(base + 1 - s * r[1]) / 2.0f, w,
                   h, 0.0f});
    }
  }
  return a;
}

// Decodes and clips one box per anchor and cell, drops the small ones, sorts by score, cuts to the
// candidate limit, suppresses overlaps and cuts again. The order counts: suppression relies on the
// better box coming first.
std::vector<OracleBox> oracle_proposal(const Tensor& scores, const Tensor& deltas, const float info[3],
                                       const ProposalParams& p) {
  const std::vector<OracleBox> anchors = oracle_anchors(p.anchor_base);
  const int64_t w = scores.w, h = scores.h;
  const float img_h = info[0], img_w = info[1], t = static_cast<float>(p.min_box_size) * info[2];
  std::vector<OracleBox> kept;
  for (int64_t a = 0; a < 9; a++) {
    float ay = anchors[a].y;
    for (int64_t i = 0; i < h; i++, ay += static_cast<float>(p.anchor_stride)) {
      float ax = anchors[a].x;
      for (int64_t j = 0; j < w; j++, ax += static_cast<float>(p.anchor_stride)) {
        const float aw = anchors[a].width, ah = anchors[a].height;
        const float dx = get(deltas, 4 * a, i, j), dy = get(deltas, 4 * a + 1, i, j);
        const float dw = get(deltas, 4 * a + 2, i, j), dh = get(deltas, 4 * a + 3, i, j);
        // The offsets are fractions of the anchor's size, measured from its centre: dx = 0 with aw
        // = 168 and ax = −75.5 gives cx = 84 − 75.5 = 8.5.
        const float cx = (dx + 0.5f) * aw + ax, cy = (dy + 0.5f) * ah + ay;
        const float pw = static_cast<float>(std::exp(static_cast<double>(dw)) * aw);
        const float ph = static_cast<float>(std::exp(static_cast<double>(dh)) * ah);
        OracleBox b;
        // x and y are clipped first because the limits on width and height use the clipped values.
        b.x = std::max(std::min(cx - 0.5f * pw, img_w - 1), 0.0f);
        b.y = std::max(std::min(cy - 0.5f * ph, img_h - 1), 0.0f);
        b.width = std::max(std::min(pw, img_w - b.x), 0.0f);
        b.height = std::max(std::min(ph, img_h - b.y), 0.0f);
        b.score = get(scores, a, i, j);
        // A NaN width or height fails the comparison, so such a box is dropped.
        if (b.width >= t && b.height >= t) kept.push_back(b);
      }
    }
  }
  // Insertion sort: a box moves ahead only past strictly lower scores, NaN
  // counting as the lowest.
  auto lower = [](float a, float b) { return std::isnan(a) ? false : (std::isnan(b) || b < a); };
  for (size_t i = 1; i < kept.size(); i++) {
    for (size_t j = i; j > 0 && lower(kept[j].score, kept[j - 1].score); j--) std::swap(kept[j], kept[j - 1]);
  }
  // A limit of 0 or less means no limit here, whereas max_proposals of 0 or less returns nothing
  // at the end.
  if (p.max_candidates > 0 && static_cast<size_t>(p.max_candidates) < kept.size()) kept.resize(p.max_candidates);
  std::vector<bool> gone(kept.size(), false);
  std::vector<OracleBox> out;
  for (size_t i = 0; i < kept.size(); i++) {
    if (gone[i]) continue;
    out.push_back(kept[i]);
    for (size_t j = i + 1; j < kept.size(); j++) {
      if (gone[j]) continue;
      const OracleBox &A = kept[i], &B = kept[j];
      const float xx1 = std::max(A.x, B.x), xx2 = std::min(A.x + A.width, B.x + B.width);
      const float yy1 = std::max(A.y, B.y), yy2 = std::min(A.y + A.height, B.y + B.height);
      const float inter = (xx2 <= xx1 || yy2 <= yy1) ? 0.0f : (yy2 - yy1) * (xx2 - xx1);
      // Two 10 × 10 boxes shifted by 5 along one axis share 50, so the ratio is 50 / ((100 − 50) +
      // 100) = 0.33. Two boxes of zero area give 0 / 0, a NaN that exceeds no threshold, and both
      // stay.
      const float iou = inter / ((A.width * A.height - inter) + B.width * B.height);
      if (iou > p.overlap_threshold) gone[j] = true;
    }
  }
  if (out.size() > static_cast<size_t>(std::max(p.max_proposals, 0))) out.resize(std::max(p.max_proposals, 0));
  return out;
}

std::vector<float> oracle_interleave(const Tensor& in) {
  std::vector<float> out;
  for (int64_t y = 0; y < in.h; y++) {
    for (int64_t x = 0; x < in.w; x++) {
      for (int64_t ch = 0; ch < in.c; ch++) out.push_back(get(in, ch, y, x));
    }
  }
  return out;
}

std::vector<float> oracle_lrn(const Tensor& in, int32_t region, int32_t size, float alpha, float beta) {
  const int64_t w = in.w, h = in.h, c = in.c, plane = w * h;
  const float a = alpha / static_cast<float>(size);
  const int64_t half = size / 2;
  std::vector<float> out(static_cast<size_t>(plane * c));
  auto sq = [&](int64_t k, int64_t y, int64_t x) { return get(in, k, y, x) * get(in, k, y, x); };
  auto by_pow = [&](float x, float v) {
    return static_cast<float>(static_cast<double>(x) * std::pow(static_cast<double>(v), -static_cast<double>(beta)));
  };
  for (int64_t k = 0; k < c; k++) {
    for (int64_t i = 0; i < plane; i++) {
      const int64_t y = i / w, x = i % w;
      float s = 0.0f;
      float v;
      if (region == 0) {
        // An even size reaches one channel further down than up, and channels outside the tensor
        // add nothing: size 5 at k = 0 sums channels 0 to 2.
        for (int64_t p = k - half; p < k - half + size; p++) {
          if (p >= 0 && p < c) s = s + sq(p, y, x);
        }
        v = s * a + 1.0f;
        // Whole groups of four positions take exp(−beta · log v) and the rest of the plane
        // std::pow, which can round differently: in a plane of 10 the first 8 go this way. The
        // exponential is the engine's own, read from lane 0; the other lanes are filler.
        if (i < plane / 4 * 4) {
          float lanes[4] = {oracle_vlog(v) * -beta, 0, 0, 0}, e[4];
          fv::vexp4(lanes, e);
          out[k * plane + i] = get(in, k, y, x) * e[0];
          continue;
        }
      } else {
        // The zero-padded plane, made explicitly.
        const int64_t pw = w + size - 1, ph = h + size - 1;
        std::vector<float> padded(static_cast<size_t>(pw * ph), 0.0f);
        for (int64_t yy = 0; yy < h; yy++) {
          for (int64_t xx = 0; xx < w; xx++) padded[(yy + half) * pw + xx + half] = sq(k, yy, xx);
        }
        // Cell (yy, xx) sits at (yy + half, xx + half), so a window starting at (y, x) in the
        // padded plane begins half a window before the output cell.
        for (int64_t r = 0; r < size; r++) {
          for (int64_t col = 0; col < size; col++) s = s + padded[(y + r) * pw + x + col];
        }
        v = s * a + 1.0f;
      }
      out[k * plane + i] = by_pow(get(in, k, y, x), v);
    }
  }
  return out;
}

std::vector<float> oracle_mvn(const Tensor& in, bool variance, bool across, float eps) {
  const int64_t c = in.c, n = int64_t{in.w} * in.h;
  std::vector<float> y(static_cast<size_t>(c * n)), sums;
  for (int64_t k = 0; k < c; k++) {
    sums.push_back(oracle_lane_sum(std::vector<float>(in.ptr<float>() + k * n, in.ptr<float>() + (k + 1) * n)));
  }
  // Adds up the channel sums, again in lanes, instead of running through all values; the two can
  // round differently.
  const float mean_all = oracle_lane_sum(sums) / static_cast<float>(c * n);
  for (int64_t k = 0; k < c; k++) {
    const float m = across ? mean_all : sums[k] / static_cast<float>(n);
    for (int64_t i = 0; i < n; i++) y[k * n + i] = in.ptr<float>()[k * n + i] - m;
  }
  if (!variance) return y;
  std::vector<float> sq;
  for (int64_t k = 0; k < c; k++) {
    std::vector<float> terms;
    for (int64_t i = 0; i < n; i++) terms.push_back(y[k * n + i] * y[k * n + i]);
    sq.push_back(oracle_lane_sum(terms));
  }
  // eps is added after the root, so with a nonzero eps a constant channel, whose variance is 0, is
  // scaled by 1 / eps and not by infinity.
  auto f_of = [eps](float var) { return 1.0f / static_cast<float>(std::sqrt(static_cast<double>(var)) + eps); };
  const float f_all = f_of(oracle_lane_sum(sq) / static_cast<float>(c * n));
  for (int64_t k = 0; k < c; k++) {
    const float f = across ? f_all : f_of(sq[k] / static_cast<float>(n));
    for (int64_t i = 0; i < n; i++) y[k * n + i] *= f;
  }
  return y;
}

// op 1 sums absolute values, op 2 squares and the others plain values, with op 3 turning the sum
// into a mean. dim 0 gives one value, dim 1 one per channel, and anything else one per row.
std::vector<float> oracle_reduction(const Tensor& in, int32_t op, int32_t dim, float coeff) {
  auto term = [op](float v) { return op == 1 ? std::fabs(v) : op == 2 ? v * v : v; };
  auto sum_of = [&](const float* x, int64_t n) {
    std::vector<float> t;
    for (int64_t i = 0; i < n; i++) t.push_back(term(x[i]));
    return oracle_lane_sum(t);
  };
  const int64_t w = in.w, h = in.h, c = in.c;
  const float* x = in.ptr<float>();
  std::vector<float> out;
  if (dim == 0) {
    std::vector<float> partial;
    for (int64_t k = 0; k < c; k++) partial.push_back(sum_of(x + k * w * h, w * h));
    const float t = oracle_lane_sum(partial);
    out.push_back(op == 3 ? (t / static_cast<float>(w * h * c)) * coeff : t * coeff);
  } else if (dim == 1) {
    for (int64_t k = 0; k < c; k++) {
      const float t = sum_of(x + k * w * h, w * h);
      out.push_back(op == 3 ? (t / static_cast<float>(w * h)) * coeff : t * coeff);
    }
  } else {
    for (int64_t k = 0; k < c; k++) {
      for (int64_t r = 0; r < h; r++) {
        const float t = sum_of(x + (k * h + r) * w, w);
        out.push_back(op == 3 ? (t / static_cast<float>(w)) * coeff : t * coeff);
      }
    }
  }
  return out;
}

namespace {

// bias + Σ (wh·h + wx·x) with the bias in lane 0 and, within a lane, the
// recurrent product first.
float unit_dot(float bias, const float* wh, float h, const float* wx, const float* x, int64_t n) {
  std::vector<float> terms;
  const int64_t body = n / 4 * 4;
  float lanes[4] = {bias, 0.0f, 0.0f, 0.0f};
  for (int64_t i = 0; i < body; i++) {
    // One scalar h scales the whole row of wh. A null wh leaves the recurrent term out, as the
    // output units of oracle_rnn need.
    if (wh) lanes[i % 4] += wh[i] * h;
    lanes[i % 4] += wx[i] * x[i];
  }
  float s = (lanes[0] + lanes[2]) + (lanes[1] + lanes[3]);
  for (int64_t i = body; i < n; i++) {
    if (wh) s += wh[i] * h;
    s += wx[i] * x[i];
  }
  return s;
}

}  // namespace

// cont must hold a flag for each step; a 0 starts a new sequence by hiding the previous state. whh
// and wxh hold N rows of S weights, who N rows of N.
std::vector<float> oracle_rnn(const std::vector<float>& x, const std::vector<float>& cont, int32_t S, int32_t N,
                              const std::vector<float>& whh, const std::vector<float>& wxh,
                              const std::vector<float>& who, const std::vector<float>& bh,
                              const std::vector<float>& bo) {
  const size_t T = x.size() / S;
  std::vector<float> hidden(N, 0.0f), out;
  for (size_t t = 0; t < T; t++) {
    for (int32_t q = 0; q < N; q++) {
      const float h = cont[t] != 0.0f ? hidden[q] : 0.0f;
      hidden[q] = tanhf(unit_dot(bh[q], &whh[q * S], h, &wxh[q * S], &x[t * S], S));
    }
    // Needs its own loop: an output reads the whole hidden vector, which must be complete for this
    // step.
    for (int32_t q = 0; q < N; q++) out.push_back(tanhf(unit_dot(bo[q], nullptr, 0, &who[q * N], hidden.data(), N)));
  }
  return out;
}

std::vector<float> oracle_lstm(const std::vector<float>& x, const std::vector<float>& cont, int32_t S, int32_t N,
                               const std::vector<float>& whc, const std::vector<float>& wxc,
                               const std::vector<float>& bc) {
  const size_t T = x.size() / S;
  std::vector<float> hidden(N, 0.0f), cell(N, 0.0f), out;
  auto sig = [](float v) { return static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(v)))); };
  for (size_t t = 0; t < T; t++) {
    std::vector<float> G(4 * N);
    for (int32_t q = 0; q < N; q++) {
      const float h = cont[t] != 0.0f ? hidden[q] : 0.0f;
      for (int32_t g = 0; g < 4; g++) {
        // Each unit keeps its four rows together: with S = 3, unit 1 and gate 2 start at 12 + 6 =
        // 18.
        const size_t row = static_cast<size_t>(q) * 4 * S + g * S;
        G[4 * q + g] = unit_dot(bc[4 * q + g], &whc[row], h, &wxc[row], &x[t * S], S);
      }
    }
    for (int32_t q = 0; q < N; q++) {
      // The rows come in the order input gate, forget gate, output gate, candidate. A zero flag
      // forces F to 0, so the old cell value is dropped along with the hidden state.
      const float I = sig(G[4 * q]), F = cont[t] != 0.0f ? sig(G[4 * q + 1]) : 0.0f, O = sig(G[4 * q + 2]);
      const float Z = tanhf(G[4 * q + 3]);
      const float kept = cell[q] * F, fresh = I * Z;
      cell[q] = kept + fresh;
      hidden[q] = static_cast<float>(static_cast<double>(O) * std::tanh(static_cast<double>(cell[q])));
      out.push_back(hidden[q]);
    }
  }
  return out;
}

}  // namespace fvtest
