/*
 * Reduces feature planes of any size to grids whose size depends only on the layer's fields. SPP
 * lays ever finer grids over the whole plane, seen through a zero border that fills up the last
 * windows, while ROIPooling lays one grid on a rectangle and clips each bin to the map. In both,
 * the input checks come first, then the output is made and zero-filled, and only then are the bins
 * computed, so the early returns of 0 hand back zeros and not stale memory.
 */
#include "libfaceverify/engine/layers/region_pooling.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "libfaceverify/engine/arith.h"

namespace fv {

namespace {

void zero_fill(Tensor& t) {
  if (!t.empty()) std::memset(t.data, 0, t.byte_size());
}

// The input plane seen through its zero border: rows and columns outside the
// input read 0, as the padded plane's would, without making that plane.
struct PaddedPlane {
  const float* plane;
  int64_t w, h, top, left;
  // r and s count from the padded plane's corner: with top = 1, row 0 becomes −1 and reads 0, and
  // row 1 is the input's first.
  float at(int64_t r, int64_t s) const {
    r -= top;
    s -= left;
    return (r < 0 || r >= h || s < 0 || s >= w) ? 0.0f : plane[r * w + s];
  }
};

// Half away from zero, then saturated to 32 bits.
int32_t round_region(float v) {
  return float_to_int_sat(v > 0.0f ? std::floor(v + 0.5f) : std::ceil(v - 0.5f), INT32_MIN, INT32_MAX);
}

int64_t clamp_to(int64_t v, int64_t hi) { return v < 0 ? 0 : (v > hi ? hi : v); }

}  // namespace

SPPLayer::SPPLayer() {
  single_blob = 1;
  init_params();
}

ParamList SPPLayer::param_fields() const {
  return {"SPP", {int_param("pool_kind", pool_kind), int_param("pyramid_levels", pyramid_levels)}, true};
}

int SPPLayer::forward(const Tensor& input, Tensor& output) const {
  if (input.elemtype != ELEM_FLOAT32 || input.empty()) return -1;
  // Sixteen levels and more overflow the 32-bit bin count.
  if (pyramid_levels < 0 || pyramid_levels > 15) return -1;
  // The sum 1 + 4 + 16 + ... in closed form: 3 levels give (64 − 1) / 3 = 21.
  const int32_t num_bins = static_cast<int32_t>(((int64_t{1} << (2 * pyramid_levels)) - 1) / 3);
  output.create(num_bins, 1, input.c, ELEM_FLOAT32, 0, 1);
  if (output.empty()) return -100;
  zero_fill(output);
  if (pool_kind != 0 && pool_kind != 1) return 0;
  float* out = output.ptr<float>();
  size_t base = 0;
  for (int32_t l = 0; l < pyramid_levels; l++) {
    const int64_t bins = int64_t{1} << l;
    const int64_t kh = static_cast<int64_t>(std::ceil(static_cast<float>(input.h) / static_cast<float>(bins)));
    const int64_t kw = static_cast<int64_t>(std::ceil(static_cast<float>(input.w) / static_cast<float>(bins)));
    // Five rows in 4 bins give kh = 2 and pad_h = 3; the odd row goes on top, so 2 lie above and 1
    // below. Bin row 0 then sees only border.
    const int64_t pad_h = kh * bins - input.h, pad_w = kw * bins - input.w;
    const int64_t top = pad_h > 0 ? (pad_h + 1) / 2 : 0, left = pad_w > 0 ? (pad_w + 1) / 2 : 0;
    // Border cells count in the average: a window half outside the input still divides by all kh ·
    // kw cells.
    const float count = static_cast<float>(kh * kw);
    for (int32_t q = 0; q < input.c; q++) {
      const PaddedPlane p = {input.channel_ptr<float>(q), input.w, input.h, top, left};
      float* dst = out + base + static_cast<size_t>(q) * static_cast<size_t>(bins * bins);
      for (int64_t i = 0; i < bins; i++) {
        for (int64_t j = 0; j < bins; j++) {
          const int64_t r0 = i * kh, s0 = j * kw;
          // The maximum starts from the window's own first cell, so a window of negative values
          // keeps its negative maximum; a border cell in it lifts that to 0.
          float v = pool_kind == 0 ? p.at(r0, s0) : 0.0f;
          for (int64_t r = r0; r < r0 + kh; r++) {
            for (int64_t s = s0; s < s0 + kw; s++) {
              const float x = p.at(r, s);
              if (pool_kind == 0) {
                if (v < x) v = x;
              } else {
                v = v + x;
              }
            }
          }
          dst[i * bins + j] = pool_kind == 0 ? v : v / count;
        }
      }
    }
    // The output is filled as one flat run, not one output channel per input channel: with 3
    // channels, level 1 starts at 3 and channel 2's four bins there at 3 + 2·4 = 11.
    base += static_cast<size_t>(input.c) * static_cast<size_t>(bins * bins);
  }
  return 0;
}

ROIPoolingLayer::ROIPoolingLayer() {
  single_blob = 0;
  init_params();
}

ParamList ROIPoolingLayer::param_fields() const {
  return {"ROIPooling",
          {int_param("bins_w", bins_w), int_param("bins_h", bins_h), float_param("roi_scale", roi_scale)},
          true};
}

int ROIPoolingLayer::forward(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) const {
  if (inputs.size() < 2) return -1;
  const Tensor& map = inputs[0];
  const Tensor& rois = inputs[1];
  if (map.elemtype != ELEM_FLOAT32 || rois.elemtype != ELEM_FLOAT32) return -1;
  const int64_t regions = rois.empty() ? 0 : rois.c;
  if (regions >= 1 && rois.total() < static_cast<size_t>(regions) * 4) return -1;
  if (outputs.empty()) outputs.resize(1);
  Tensor& out = outputs[0];
  if (bins_w < 1 || bins_h < 1) {
    out.release();
    return -100;
  }
  out.create(bins_w, bins_h, map.c, ELEM_FLOAT32, 0, 1);
  if (out.empty()) return -100;
  zero_fill(out);
  if (regions < 1) return 0;
  float box[4];
  std::memcpy(box, rois.ptr<float>() + (regions - 1) * 4, sizeof box);
  const int64_t x0 = round_region(box[0] * roi_scale), y0 = round_region(box[1] * roi_scale);
  const int32_t width = round_region(box[2] * roi_scale), height = round_region(box[3] * roi_scale);
  const float bin_w = static_cast<float>(width) / static_cast<float>(bins_w);
  const float bin_h = static_cast<float>(height) / static_cast<float>(bins_h);
  const auto edge = [](float v) -> int64_t { return float_to_int_sat(v, INT32_MIN, INT32_MAX); };
  for (int32_t q = 0; q < map.c; q++) {
    const float* plane = map.channel_ptr<float>(q);
    float* dst = out.channel_ptr<float>(q);
    for (int32_t ph = 0; ph < bins_h; ph++) {
      // Floor for the start and ceil for the end let neighbouring bins share cells: 5 rows in 2
      // bins give bin_h = 2.5 and the rows 0 to 2 and 2 to 4. The sum with y0 is 64-bit, so it
      // cannot overflow before the clamp.
      const int64_t hs = clamp_to(edge(std::floor(static_cast<float>(ph) * bin_h)) + y0, map.h);
      const int64_t he = clamp_to(edge(std::ceil(static_cast<float>(ph + 1) * bin_h)) + y0, map.h);
      for (int32_t pw = 0; pw < bins_w; pw++) {
        const int64_t ws = clamp_to(edge(std::floor(static_cast<float>(pw) * bin_w)) + x0, map.w);
        const int64_t we = clamp_to(edge(std::ceil(static_cast<float>(pw + 1) * bin_w)) + x0, map.w);
        // A bin left empty by the clamp, or by a region of zero size, gives 0.
        float v = 0.0f;
        if (he > hs && we > ws) {
          v = plane[hs * map.w + ws];
          for (int64_t r = hs; r < he; r++) {
            for (int64_t s = ws; s < we; s++) {
              if (v < plane[r * map.w + s]) v = plane[r * map.w + s];
            }
          }
        }
        dst[static_cast<size_t>(ph) * static_cast<size_t>(bins_w) + static_cast<size_t>(pw)] = v;
      }
    }
  }
  return 0;
}

Layer* create_spp_layer() { return new SPPLayer; }
Layer* create_roi_pooling_layer() { return new ROIPoolingLayer; }

}  // namespace fv
