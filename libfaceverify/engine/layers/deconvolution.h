// Deconvolution: Convolution's fields, readers and compute paths in their
// transposed mode, with output sides stride·(n − 1) + extent − 2·pad.
#pragma once

#include "libfaceverify/engine/layers/convolution.h"

namespace fv {

class DeconvolutionLayer : public ConvolutionLayer {
 public:
  using Layer::forward;
  // 0; −1 for an output side below 1 or Convolution's refusals ("deconvolution
  // unsupport the type" printed); −100 when the output cannot be allocated.
  int forward(const Tensor& input, Tensor& output) const override;
};

Layer* create_deconvolution_layer();

}  // namespace fv
