// The per-channel affine layers: Scale (and BatchNorm, the same layer under
// another name, since a folded batch normalisation is a scale and a bias) and
// Bias. Their factors and biases are plain float32 arrays, made fixed point
// per call on integer tensors.
#pragma once

#include <cstdint>

#include "libfaceverify/engine/layer.h"

namespace fv {

class ScaleLayer : public Layer {
 public:
  ScaleLayer();
  using Layer::forward;
  using Layer::forward_inplace;

  // The four fields below in their order; BatchNorm's text message names
  // Scale too.
  ParamList param_fields() const override;
  // The factors, then with bias_term the biases; nothing with passthrough.
  // The memory form keeps aligned arrays as views of the stream and answers
  // −1 for a count below 1 or arrays past the stream's end.
  int load_model(FILE* file) override;
  int load_model_mem(MemCursor& cursor) override;

  // 0; −1 for an element type other than float32, int16 and int8, arrays
  // shorter than the channels, or an integer shift q + 7 − out_q outside
  // 0..31; −100 when the output cannot be allocated.
  int forward(const Tensor& input, Tensor& output) const override;
  int forward_inplace(Tensor& tensor) const override;

  int32_t passthrough;
  int32_t scale_data_size;
  int32_t bias_term;
  int32_t out_q;
  Tensor scale_data;
  Tensor bias_data;

 private:
  int compute(const Tensor& in, Tensor& out) const;
};

class BiasLayer : public Layer {
 public:
  BiasLayer();
  using Layer::forward;
  using Layer::forward_inplace;

  // The two fields below in their order.
  ParamList param_fields() const override;
  // bias_data_size floats. The file form answers −100 for a count of 0 and
  // −1 for a short read (printed); the memory form −1 for a count below 1 or
  // biases past the stream's end.
  int load_model(FILE* file) override;
  int load_model_mem(MemCursor& cursor) override;

  // Integer outputs keep the input's q (the values stay in its scale) with
  // mult 1; out_q above the input's q only adds fraction bits to the sum.
  // −1 for an unsupported type, too few biases or an extra precision past 31
  // bits; −100 when the output cannot be allocated.
  int forward(const Tensor& input, Tensor& output) const override;
  int forward_inplace(Tensor& tensor) const override;

  int32_t bias_data_size;
  int32_t out_q;
  Tensor bias_data;

 private:
  int compute(const Tensor& in, Tensor& out) const;
};

Layer* create_scale_layer();
Layer* create_batchnorm_layer();
Layer* create_bias_layer();

}  // namespace fv
