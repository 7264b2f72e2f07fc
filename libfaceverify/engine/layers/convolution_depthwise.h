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
  using Layer::forward;

  // Convolution's seven values, then group; a group below 1 is refused (−1).
  int load_param(FILE* file) override;
  int load_param_bin(FILE* file) override;
  int load_param_mem(MemCursor& cursor) override;
  // −100 (printed) when group does not divide the input's channels and
  // num_output; otherwise Convolution's codes, the weights counted per group.
  int forward(const Tensor& input, Tensor& output) const override;

  int32_t group = 0;
};

Layer* create_convolution_depthwise_layer();

}  // namespace fv
