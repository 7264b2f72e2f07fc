// Naive models of the compute layers, written from their formulas with plain
// loops: one output value at a time, 64-bit integer sums masked to 32 bits.
// Tensors only carry the data in and out.
#pragma once

#include <cstdint>
#include <vector>

#include "libfaceverify/engine/tensor.h"

namespace fvtest {

struct ConvParams {
  int32_t num_output, kernel_size, dilation, stride, pad, out_q;
};

// Output columns (or rows) of a convolution over n input ones.
int64_t oracle_conv_side(int64_t n, const ConvParams& p);

// The output of a convolution with these weights and biases (bias may be
// empty); pad −233 puts the odd column and row of padding on the right and
// bottom.
fv::Tensor oracle_convolution(const fv::Tensor& in, const fv::Tensor& weight, const fv::Tensor& bias,
                              const ConvParams& p);

// slopes: one for every channel, or one per channel.
fv::Tensor oracle_prelu(const fv::Tensor& in, const std::vector<float>& slopes);

// Windowed pooling cell by cell (empty windows give 0), or whole-plane.
fv::Tensor oracle_pooling(const fv::Tensor& in, int32_t kind, int32_t kernel_size, int32_t stride, int32_t pad,
                          bool whole_plane);

// Fixed-point inputs joined along channels at the smallest q, rounding to
// nearest (halves up).
fv::Tensor oracle_concat(const std::vector<fv::Tensor>& inputs);

// The stored values of an integer tensor, or the floats of a float32 one.
std::vector<int64_t> int_values(const fv::Tensor& t);
std::vector<float> float_values(const fv::Tensor& t);

}  // namespace fvtest
