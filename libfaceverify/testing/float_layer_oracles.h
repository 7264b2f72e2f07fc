// Naive models of the float32 layers (pyramid and region pooling, proposals,
// the interleaving reshape, the normalisations and reductions, the recurrent
// layers), written from their formulas with plain loops over explicit
// indices. Sums follow the same fixed orders, so results compare bit for bit.
#pragma once

#include <cstdint>
#include <vector>

#include "libfaceverify/engine/tensor.h"

namespace fvtest {

// Sum of terms: four lanes over the first 4·⌊n/4⌋ (lane 0 starting at
// lane0), combined (l0 + l2) + (l1 + l3), then the rest in order.
float oracle_lane_sum(const std::vector<float>& terms, float lane0 = 0.0f);

// Four-lane logarithm, transcribed independently of the engine's.
float oracle_vlog(float v);

// The flat SPP vector, with the zero-padded planes made explicitly.
std::vector<float> oracle_spp(const fv::Tensor& in, int32_t kind, int32_t levels);

// The pooled bins of the region (left, top, width, height).
std::vector<float> oracle_roi_pooling(const fv::Tensor& map, const float region[4], int32_t bins_w, int32_t bins_h,
                                      float scale);

struct ProposalParams {
  int32_t anchor_stride, anchor_base, max_candidates, max_proposals;
  float overlap_threshold;
  int32_t min_box_size;
};
struct OracleBox {
  float x, y, width, height, score;
};
// The nine anchors (x, y, width, height).
std::vector<OracleBox> oracle_anchors(int32_t base);
// Kept boxes in output order.
std::vector<OracleBox> oracle_proposal(const fv::Tensor& scores, const fv::Tensor& deltas, const float info[3],
                                       const ProposalParams& p);

// out[(y·w + x)·c + ch] = in[ch][y][x].
std::vector<float> oracle_interleave(const fv::Tensor& in);

std::vector<float> oracle_lrn(const fv::Tensor& in, int32_t region, int32_t local_size, float alpha, float beta);
std::vector<float> oracle_mvn(const fv::Tensor& in, bool variance, bool across, float eps);
std::vector<float> oracle_reduction(const fv::Tensor& in, int32_t op, int32_t dim, float coeff);

// Per-unit recurrences; x holds T steps of S values, the weights as the
// layers store them. Outputs T × N.
std::vector<float> oracle_rnn(const std::vector<float>& x, const std::vector<float>& cont, int32_t S, int32_t N,
                              const std::vector<float>& whh, const std::vector<float>& wxh,
                              const std::vector<float>& who, const std::vector<float>& bh,
                              const std::vector<float>& bo);
std::vector<float> oracle_lstm(const std::vector<float>& x, const std::vector<float>& cont, int32_t S, int32_t N,
                               const std::vector<float>& whc, const std::vector<float>& wxc,
                               const std::vector<float>& bc);

}  // namespace fvtest
