/*
 * Runs a transposed convolution by letting prepare fill the window and size the output, then
 * handing both to the shared convolution_compute.
 */
#include "libfaceverify/engine/layers/deconvolution.h"

namespace fv {

int DeconvolutionLayer::forward(const Tensor& input, Tensor& output) const {
  ConvWindow window;
  const int r = prepare(input, output, input.c, "deconvolution", &window, true);
  if (r != 0) return r;
  return convolution_compute(input, output, weight_data, bias_data, window);
}

Layer* create_deconvolution_layer() { return new DeconvolutionLayer; }

}  // namespace fv
