// Convolution: a square kernel with stride, padding and dilation slid over a
// channel-major tensor. Every output pixel's input patch is gathered into a
// patch buffer laid out like one output channel's weights (input channel,
// kernel row, kernel column) and reduced against each output channel with the
// typed kernels; integer outputs are requantised to the layer's out_q.
#pragma once

#include <cstdint>

#include "libfaceverify/engine/layer.h"

namespace fv {

// Where the kernel's taps fall: input row stride·y + dilation·ky − pad_top,
// column stride·x + dilation·kx − pad_left; taps outside the input read 0.
struct ConvWindow {
  int32_t kernel_size;
  int32_t stride;
  int32_t dilation;
  int64_t pad_left;
  int64_t pad_top;
  // 0: transposed. The input is read as if stride − 1 zeros lay between its
  // samples and the taps run at stride 1 from offset m before the first
  // sample; taps are not mirrored.
  int32_t mode = 1;
  int64_t offset = 0;
};

// One of the four compute paths, chosen by the input's and the weights'
// element types. The output exists with its final shape, type and q; weights
// and biases hold what the path reads (the caller checked them), the shift
// input.q + weight.q − output.q lies in 0..31. Answers 0, −1 for a type
// combination no path takes, −100 when the patch buffer cannot be had
// (nothing written).
int convolution_compute(const Tensor& input, Tensor& output, const Tensor& weight, const Tensor& bias,
                        const ConvWindow& window);

// The bias of output o at the accumulator's scale: the int16 bias shifted
// left by input.q + weight.q − bias.q; 0 without biases or for a shift
// outside 0..31. The weighted layers add the rounding term to it.
int32_t weighted_bias_term(const Tensor& input, const Tensor& weight, const Tensor& bias, int32_t o);

class ConvolutionLayer : public Layer {
 public:
  ConvolutionLayer();
  using Layer::forward;

  // The seven fields below in their order; num_output, kernel_size,
  // dilation and stride below 1 are refused.
  ParamList param_fields() const override;
  // The weight record, then the bias record when bias_term is not 0. 0; −1
  // for a malformed or missing record or one without weights (a bias record
  // without values is no bias), so that the network's load is refused; −100
  // when a copy cannot be allocated.
  int load_model(FILE* file) override;
  int load_model_mem(MemCursor& cursor) override;
  // 0; −1 for a rejected type combination (printed), weights or biases of the
  // wrong count or type, or a requantisation shift outside 0..31; −100 when
  // the output or the patch buffer cannot be allocated.
  int forward(const Tensor& input, Tensor& output) const override;

  int32_t num_output;
  int32_t kernel_size;
  int32_t dilation;
  int32_t stride;
  int32_t pad;  // −233: sized as same padding, the odd column and row on the right and bottom
  int32_t bias_term;
  int32_t out_q;
  Tensor weight_data;
  Tensor bias_data;

 protected:
  // Everything before the compute path: parameters, the output (created at
  // its final shape), the window, the path's types, the weight count
  // (num_output × kernel² × group_channels), biases and shift. 0 when the
  // path may run; the forward's codes otherwise.
  // transposed: the output is sized as a transposed convolution's (below 1
  // gives −1) and the window is set for mode 0.
  int prepare(const Tensor& input, Tensor& output, int32_t group_channels, const char* type_label,
              ConvWindow* window, bool transposed = false) const;
};

Layer* create_convolution_layer();

}  // namespace fv
