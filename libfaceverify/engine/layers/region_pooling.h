// Pooling to a fixed size whatever the input's plane: SPP pools every channel
// over a pyramid of 1 × 1, 2 × 2, 4 × 4, ... grids into one flat vector, and
// ROIPooling takes the maximum over a grid of bins laid on one rectangle of a
// feature map. Float32 only.
#pragma once

#include <cstdint>

#include "libfaceverify/engine/layer.h"

namespace fv {

class SPPLayer : public Layer {
 public:
  SPPLayer();
  using Layer::forward;

  // The fields below in their order; the text reader's message counts the
  // values it converted.
  ParamList param_fields() const override;

  // A num_bins × 1 × c float32 vector: level 0's values of every channel,
  // then level 1's (channel by channel), and so on. 0; −1 for a non-float or
  // empty input or pyramid_levels outside 0..15; −100 when the output cannot
  // be made (0 levels included). A pool_kind other than maximum and average
  // leaves the output zero-filled.
  int forward(const Tensor& input, Tensor& output) const override;

  int32_t pool_kind;
  int32_t pyramid_levels;
};

class ROIPoolingLayer : public Layer {
 public:
  ROIPoolingLayer();
  using Layer::forward;

  // The fields below in their order; the text reader's message counts the
  // values it converted.
  ParamList param_fields() const override;

  // inputs: the float32 feature map and the regions (4 float32 values left,
  // top, width, height per channel). Only the last region is pooled. 0; −1
  // for a missing or non-float input or fewer than 4 values per region; −100
  // when the bins_w × bins_h × map.c output cannot be made. Without a region
  // the output is zero-filled.
  int forward(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) const override;

  int32_t bins_w;
  int32_t bins_h;
  float roi_scale;
};

Layer* create_spp_layer();
Layer* create_roi_pooling_layer();

}  // namespace fv
