// Input: marks where the caller's tensor enters the network. It keeps the
// expected shape of its stream and never changes a tensor.
#pragma once

#include <cstdint>

#include "libfaceverify/engine/layer.h"

namespace fv {

class InputLayer : public Layer {
 public:
  InputLayer();
  using Layer::forward;
  using Layer::forward_inplace;

  // w, h, c; the text reader's message counts the values it converted.
  ParamList param_fields() const override;
  int forward(const Tensor& input, Tensor& output) const override;
  int forward_inplace(Tensor& tensor) const override;

  int32_t shape[3];  // in stream order
};

Layer* create_input_layer();

}  // namespace fv
