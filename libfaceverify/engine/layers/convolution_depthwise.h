// ConvolutionDepthWise: Convolution's fields and readers plus a group count.
// Input and output channels are cut into group equal slices and each slice
// pair runs through Convolution's compute path on views, so no weights or
// activations are copied.
#pragma once

#include <cstdint>

#include "libfaceverify/engine/layers/convolution.h"

namespace fv {

class ConvolutionDepthWiseLayer : public ConvolutionLayer {
 public:
  ConvolutionDepthWiseLayer() { init_params(); }
  using Layer::forward;

  // Convolution's seven fields, then group; a group below 1 is refused.
  ParamList param_fields() const override;
  // −100 (printed) when group does not divide the input's channels and
  // num_output; otherwise Convolution's codes, the weights counted per group.
  int forward(const Tensor& input, Tensor& output) const override;

  int32_t group;
};

Layer* create_convolution_depthwise_layer();

}  // namespace fv
