// Layers whose outputs depend on many inputs at once: local response
// normalisation (LRN), mean-variance normalisation (MVN), Softmax across
// channels, Reduction (sums and means), and the top-k search ArgMax, which no
// stream can name. Their float sums run in a fixed four-lane order, so every
// build gives the same bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libfaceverify/engine/layer.h"

namespace fv {

// The first 4·⌊n/4⌋ terms into four partial sums (term 4m + j into lane j),
// combined as (p0 + p2) + (p1 + p3), then the rest one by one.
float four_lane_sum(const float* x, size_t n);

enum LrnRegion : int32_t { LRN_ACROSS_CHANNELS = 0, LRN_WITHIN_CHANNEL = 1 };

class LRNLayer : public Layer {
 public:
  LRNLayer();
  using Layer::forward;
  using Layer::forward_inplace;
  // The fields below in their order.
  ParamList param_fields() const override;
  // Float32 in place or into a new float tensor; int16 and int8 through
  // float and back at out_q. 0; −1 for another type, local_size below 1 or,
  // on integer input, out_q outside 0..30; −100 when a tensor cannot be
  // allocated. Another region_type leaves a zero-filled output.
  int forward(const Tensor& input, Tensor& output) const override;
  int forward_inplace(Tensor& tensor) const override;

  int32_t region_type;
  int32_t local_size;
  float alpha;
  float beta;
  int32_t out_q;

 private:
  int check(const Tensor& t) const;
  int normalize(const Tensor& x, Tensor& y) const;
};

class MVNLayer : public Layer {
 public:
  MVNLayer();
  using Layer::forward;
  // The fields below in their order.
  ParamList param_fields() const override;
  // Float32 only (−1); −100 when a tensor cannot be allocated.
  int forward(const Tensor& input, Tensor& output) const override;

  int32_t normalize_variance;
  int32_t across_channels;
  float eps;
};

// Across channels at every position; the result is always float32, also in
// place on a fixed-point tensor.
class SoftmaxLayer : public Layer {
 public:
  SoftmaxLayer();
  using Layer::forward;
  using Layer::forward_inplace;
  // 0; −1 for an input convert_to_float refuses; −100 when a tensor cannot
  // be allocated.
  int forward(const Tensor& input, Tensor& output) const override;
  int forward_inplace(Tensor& tensor) const override;
};

enum ReduceOperation : int32_t { REDUCE_SUM = 0, REDUCE_ASUM = 1, REDUCE_SUMSQ = 2, REDUCE_MEAN = 3 };

class ReductionLayer : public Layer {
 public:
  ReductionLayer();
  using Layer::forward;
  // The fields below in their order.
  ParamList param_fields() const override;
  // dim 0: 1 × 1 × 1, dim 1: c × 1 × 1, dim 2: h × c × 1. 0; −1 for a
  // non-float input; −100 for another dim or a tensor that cannot be
  // allocated. An operation above 3 leaves a zero-filled output.
  int forward(const Tensor& input, Tensor& output) const override;

  int32_t operation;
  int32_t dim;
  float coeff;
};

// The top_k largest values of the whole tensor, larger index first among
// equal values and NaN after every number; row 0 the values (with
// out_max_val) and the last row the indices.
class ArgMaxLayer : public Layer {
 public:
  ArgMaxLayer();
  using Layer::forward;
  // The fields below in their order.
  ParamList param_fields() const override;
  // 0; −1 for a non-float input or top_k past the element count; −100 for
  // top_k below 1 (empty output) or an output that cannot be allocated.
  int forward(const Tensor& input, Tensor& output) const override;

  int32_t out_max_val;
  int32_t top_k;
};

Layer* create_lrn_layer();
Layer* create_mvn_layer();
Layer* create_softmax_layer();
Layer* create_reduction_layer();
// Not in the registry: made only by code that names it.
Layer* create_argmax_layer();

}  // namespace fv
