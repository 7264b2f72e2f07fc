// Split: hands one tensor to several consumers; every output shares the
// input's storage.
#pragma once

#include "libfaceverify/engine/layer.h"

namespace fv {

class SplitLayer : public Layer {
 public:
  SplitLayer() = default;
  using Layer::forward;
  int forward(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) const override;
};

Layer* create_split_layer();

}  // namespace fv
