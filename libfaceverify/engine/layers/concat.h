// Concat: joins its inputs along the channel axis. Fixed-point inputs are
// brought to the smallest exponent among them, rounding to nearest.
#pragma once

#include "libfaceverify/engine/layer.h"

namespace fv {

class ConcatLayer : public Layer {
 public:
  ConcatLayer() = default;
  using Layer::forward;
  // −1 when the inputs differ in width, height or element type (float32,
  // int16 or int8 only) or a fixed-point exponent lies more than 31 above the
  // smallest; −100 when the output cannot be allocated.
  int forward(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) const override;
};

Layer* create_concat_layer();

}  // namespace fv
