/*
 * Turns a grid of anchor scores and box deltas into a short list of image boxes, best score first.
 * forward builds nine anchors with proposal_anchors, slides them over the grid, decodes and clips
 * one box per anchor and cell, and drops the small ones. The rest are sorted, cut to
 * max_candidates, and thinned by greedy overlap suppression. That order matters: suppression
 * relies on the sort, and the cut bounds its pairwise loop.
 */
#include "libfaceverify/engine/layers/proposal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "libfaceverify/engine/arith.h"

namespace fv {

namespace {

// Truncates toward zero; the range tests come first because casting an out-of-range double is
// undefined.
int32_t to_int(double v) {
  if (std::isnan(v)) return 0;
  if (v <= INT32_MIN) return INT32_MIN;
  if (v >= INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(v);
}

struct Scored {
  ProposalBox box;
  float score;
};

// Highest first; NaN after every number, so the order is a strict weak one.
bool better(const Scored& a, const Scored& b) {
  if (std::isnan(a.score)) return false;
  return std::isnan(b.score) || a.score > b.score;
}

// Two 10 × 10 boxes shifted by 5 along x share 50, giving 50 / (100 − 50 + 100) = 0.333. Boxes
// that merely touch score 0, and two of zero area give NaN, which the caller's comparison treats
// as no overlap.
float intersection_over_union(const ProposalBox& a, float area_a, const ProposalBox& b, float area_b) {
  const float xx1 = std::max(a.x, b.x), xx2 = std::min(a.x + a.width, b.x + b.width);
  float inter = 0.0f;
  if (xx2 > xx1) {
    const float yy1 = std::max(a.y, b.y), yy2 = std::min(a.y + a.height, b.y + b.height);
    if (yy2 > yy1) inter = (yy2 - yy1) * (xx2 - xx1);
  }
  return inter / ((area_a - inter) + area_b);
}

}  // namespace

// Three shapes of roughly equal area (width to height 2:1, 1:1, 1:2), each at three scales, stored
// shape by shape. For anchor_base 16, s is 225 and the shapes are 21 × 11, 15 × 15 and 11 × 22.
// The first anchor is then 168 × 88 at (−75.5, −35.5), centred on 8.5 like all the others.
void proposal_anchors(int32_t anchor_base, ProposalBox anchors[9]) {
  const float b1 = static_cast<float>(wrap_sub(anchor_base, 1));
  const float s = static_cast<float>(to_int(b1 * b1));
  int32_t ws[3], hs[3];
  ws[0] = to_int(std::sqrt(static_cast<double>(s + s)) + 0.5);
  hs[0] = to_int(static_cast<float>(ws[0]) * 0.5f + 0.5f);
  ws[1] = to_int(std::sqrt(static_cast<double>(s)) + 0.5);
  hs[1] = ws[1];
  ws[2] = to_int(std::sqrt(static_cast<double>(s * 0.5f)) + 0.5);
  hs[2] = to_int(static_cast<float>(ws[2]) + static_cast<float>(ws[2]) + 0.5f);
  const float scales[3] = {8.0f, 16.0f, 32.0f};
  const float base1 = static_cast<float>(anchor_base) + 1.0f;
  for (int r = 0; r < 3; r++) {
    for (int k = 0; k < 3; k++) {
      const float aw = scales[k] * static_cast<float>(ws[r]), ah = scales[k] * static_cast<float>(hs[r]);
      anchors[3 * r + k] = {(base1 - aw) / 2.0f, (base1 - ah) / 2.0f, aw, ah};
    }
  }
}

ProposalLayer::ProposalLayer() {
  single_blob = 0;
  init_params();
}

ParamList ProposalLayer::param_fields() const {
  return {"Proposal",
          {int_param("anchor_stride", anchor_stride), int_param("anchor_base", anchor_base),
           int_param("max_candidates", max_candidates), int_param("max_proposals", max_proposals),
           float_param("overlap_threshold", overlap_threshold), int_param("min_box_size", min_box_size)},
          true};
}

int ProposalLayer::forward(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) const {
  if (inputs.size() < 3) return -1;
  const Tensor& scores = inputs[0];
  const Tensor& deltas = inputs[1];
  const Tensor& info = inputs[2];
  if (scores.elemtype != ELEM_FLOAT32 || scores.empty() || scores.c < 9) return -1;
  if (deltas.elemtype != ELEM_FLOAT32 || deltas.c != 36 || deltas.w != scores.w || deltas.h != scores.h) return -1;
  if (info.elemtype != ELEM_FLOAT32 || info.total() < 3) return -1;
  if (outputs.empty()) outputs.resize(1);

  ProposalBox anchors[9];
  proposal_anchors(anchor_base, anchors);
  float im[3];
  std::memcpy(im, info.data, sizeof im);
  const float img_h = im[0], img_w = im[1], img_scale = im[2];
  const int64_t w = scores.w, h = scores.h, plane = w * h;
  const float* sc = scores.ptr<float>();
  const float* d = deltas.ptr<float>();
  const float stride = static_cast<float>(anchor_stride);
  // The size limit is scaled with the image: min_box_size 16 at scale 1.5 drops boxes under 24 on
  // either side.
  const float t = static_cast<float>(min_box_size) * img_scale;

  // Decoded and size-filtered in the order of k = a·(w·h) + i·w + j.
  std::vector<Scored> kept;
  for (int64_t a = 0; a < 9; a++) {
    const float aw = anchors[a].width, ah = anchors[a].height;
    // Four consecutive planes per anchor, hence the 36 channels required above; planes are
    // addressed as w·h floats with no gap between them.
    const float* dx = d + (4 * a) * plane;
    const float* dy = dx + plane;
    const float* dw = dy + plane;
    const float* dh = dw + plane;
    float ay = anchors[a].y;
    for (int64_t i = 0; i < h; i++) {
      float ax = anchors[a].x;
      for (int64_t j = 0; j < w; j++) {
        const int64_t at = i * w + j;
        // Shifts are fractions of the anchor's size, measured from its centre: with aw = 168 and
        // ax = −75.5, a zero shift gives cx = 8.5. Sizes are logarithmic, so a zero dw keeps the
        // anchor's width.
        const float cx = (dx[at] + 0.5f) * aw + ax, cy = (dy[at] + 0.5f) * ah + ay;
        const float pw = static_cast<float>(std::exp(static_cast<double>(dw[at])) * static_cast<double>(aw));
        const float ph = static_cast<float>(std::exp(static_cast<double>(dh[at])) * static_cast<double>(ah));
        ProposalBox b;
        b.x = std::max(std::min(cx - 0.5f * pw, img_w - 1.0f), 0.0f);
        b.y = std::max(std::min(cy - 0.5f * ph, img_h - 1.0f), 0.0f);
        // Uses the already clipped b.x, so the right edge cannot pass the image; the y pair works
        // alike.
        b.width = std::max(std::min(pw, img_w - b.x), 0.0f);
        b.height = std::max(std::min(ph, img_h - b.y), 0.0f);
        if (b.width >= t && b.height >= t) kept.push_back({b, sc[a * plane + at]});
        ax = ax + stride;
      }
      ay = ay + stride;
    }
  }

  // Stable, so equal scores stay in decoding order and the result is repeatable.
  std::stable_sort(kept.begin(), kept.end(), better);
  // A max_candidates of 0 or less keeps every box.
  if (max_candidates > 0 && static_cast<size_t>(max_candidates) < kept.size()) kept.resize(max_candidates);
  std::vector<float> area(kept.size());
  for (size_t i = 0; i < kept.size(); i++) area[i] = kept[i].box.width * kept[i].box.height;
  std::vector<unsigned char> suppressed(kept.size(), 0);
  std::vector<size_t> picked;
  for (size_t i = 0; i < kept.size(); i++) {
    if (suppressed[i]) continue;
    picked.push_back(i);
    for (size_t j = i + 1; j < kept.size(); j++) {
      // Only lower-ranked boxes are tested, and an overlap equal to the threshold survives.
      if (!suppressed[j] && intersection_over_union(kept[i].box, area[i], kept[j].box, area[j]) > overlap_threshold) {
        suppressed[j] = 1;
      }
    }
  }

  // picked is in score order, so the first n are the best. With n = 0 the tensor has no rows and
  // the call answers −100.
  const size_t n = std::min(picked.size(), static_cast<size_t>(std::max(max_proposals, 0)));
  Tensor& boxes = outputs[0];
  boxes.create(4, static_cast<int32_t>(n), 1, ELEM_FLOAT32, 0, 1);
  if (boxes.empty()) return -100;
  // Copies the box whole, so ProposalBox must stay four adjacent floats; a row holds x, y, width,
  // height, not corners.
  for (size_t k = 0; k < n; k++) std::memcpy(boxes.ptr<float>() + 4 * k, &kept[picked[k]].box, 4 * sizeof(float));
  // Scores are written only if the caller passed at least two outputs, in the same order as the
  // boxes.
  if (outputs.size() >= 2) {
    Tensor& out_scores = outputs[1];
    out_scores.create(static_cast<int32_t>(n), 1, 1, ELEM_FLOAT32, 0, 1);
    if (out_scores.empty()) return -100;
    for (size_t k = 0; k < n; k++) out_scores.ptr<float>()[k] = kept[picked[k]].score;
  }
  return 0;
}

Layer* create_proposal_layer() { return new ProposalLayer; }

}  // namespace fv
