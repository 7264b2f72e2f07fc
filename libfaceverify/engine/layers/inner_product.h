// InnerProduct: every output is the dot product of the whole input, read as
// one vector in storage order, with that output's row of weights, plus its
// bias; integer outputs are requantised as the convolutions' are.
#pragma once

#include <cstdint>

#include "libfaceverify/engine/layer.h"

namespace fv {

class InnerProductLayer : public Layer {
 public:
  InnerProductLayer();
  using Layer::forward;

  // The three fields below in their order.
  ParamList param_fields() const override;
  // The weight record, then the bias record with bias_term. 0; −1 for a
  // malformed or missing record, or one without weights while num_output is
  // not 0 (a bias record without values is no bias); −100 when a copy
  // cannot be allocated.
  int load_model(FILE* file) override;
  int load_model_mem(MemCursor& cursor) override;

  // A 1 × 1 × num_output tensor at out_q. 0; −1 for a type combination no
  // kernel takes, weights that are not num_output × L values of the path's
  // type, biases that are short or of the wrong type, or a shift outside
  // 0..31; −100 when the output cannot be allocated.
  int forward(const Tensor& input, Tensor& output) const override;

  int32_t num_output;
  int32_t bias_term;
  int32_t out_q;
  Tensor weight_data;
  Tensor bias_data;
};

Layer* create_inner_product_layer();

}  // namespace fv
