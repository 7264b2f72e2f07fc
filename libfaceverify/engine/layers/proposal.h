// Proposal: candidate boxes from a score map and a map of box corrections
// over nine anchors (three aspect ratios × three scales) per grid cell,
// clipped to the image, filtered by size, sorted by score and thinned by
// greedy overlap suppression. Float32 only.
#pragma once

#include <cstdint>
#include <vector>

#include "libfaceverify/engine/layer.h"

namespace fv {

// (x, y, width, height): left and top edge, then the extent.
struct ProposalBox {
  float x, y, width, height;
};

// The nine anchors for a base size, ratio by ratio (0.5, 1, 2), each at the
// scales 8, 16 and 32.
void proposal_anchors(int32_t anchor_base, ProposalBox anchors[9]);

class ProposalLayer : public Layer {
 public:
  ProposalLayer();
  using Layer::forward;

  // The fields below in their order; the text reader's message counts the
  // values it converted.
  ParamList param_fields() const override;

  // inputs: scores (w × h × at least 9), corrections (w × h × 36), image
  // information (height, width, scale); all float32, checked before anything
  // is made (−1). outputs: the boxes as rows of 4, best first, and with two
  // outputs their scores. Equal scores keep their order and NaN scores sort
  // last, so every platform gives the same list. −100 when no box is left.
  int forward(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) const override;

  int32_t anchor_stride;
  int32_t anchor_base;
  int32_t max_candidates;
  int32_t max_proposals;  // below 0 taken as 0
  float overlap_threshold;
  int32_t min_box_size;
};

Layer* create_proposal_layer();

}  // namespace fv
