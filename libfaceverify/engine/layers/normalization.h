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
  // "%d %d %f %f %d" ("LRN load_param failed %d" when short).
  int load_param(FILE* file) override;
  int load_param_bin(FILE* file) override;
  int load_param_mem(MemCursor& cursor) override;
  // Float32 in place or into a new float tensor; int16 and int8 through
  // float and back at out_q. 0; −1 for another type, local_size below 1 or,
  // on integer input, out_q outside 0..30; −100 when a tensor cannot be
  // allocated. Another region_type leaves a zero-filled output.
  int forward(const Tensor& input, Tensor& output) const override;
  int forward_inplace(Tensor& tensor) const override;

  int32_t region_type = 0;
  int32_t local_size = 0;
  float alpha = 0.0f;
  float beta = 0.0f;
  int32_t out_q = 0;

 private:
  int check(const Tensor& t) const;
  int normalize(const Tensor& x, Tensor& y) const;
};

class MVNLayer : public Layer {
 public:
  MVNLayer();
  using Layer::forward;
  // "%d %d %f" ("MVN load_param failed %d" when short).
  int load_param(FILE* file) override;
  int load_param_bin(FILE* file) override;
  int load_param_mem(MemCursor& cursor) override;
  // Float32 only (−1); −100 when a tensor cannot be allocated.
  int forward(const Tensor& input, Tensor& output) const override;

  int32_t normalize_variance = 0;
  int32_t across_channels = 0;
  float eps = 0.0f;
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
  // "%d %d %f" ("Reduction load_param failed %d" when short).
  int load_param(FILE* file) override;
  int load_param_bin(FILE* file) override;
  int load_param_mem(MemCursor& cursor) override;
  // dim 0: 1 × 1 × 1, dim 1: c × 1 × 1, dim 2: h × c × 1. 0; −1 for a
  // non-float input; −100 for another dim or a tensor that cannot be
  // allocated. An operation above 3 leaves a zero-filled output.
  int forward(const Tensor& input, Tensor& output) const override;

  int32_t operation = 0;
  int32_t dim = 0;
  float coeff = 1.0f;
};

// The top_k largest values of the whole tensor, larger index first among
// equal values and NaN after every number; row 0 the values (with
// out_max_val) and the last row the indices.
class ArgMaxLayer : public Layer {
 public:
  ArgMaxLayer();
  using Layer::forward;
  // "%d %d" ("ArgMax load_param failed %d" when short).
  int load_param(FILE* file) override;
  int load_param_bin(FILE* file) override;
  int load_param_mem(MemCursor& cursor) override;
  // 0; −1 for a non-float input or top_k past the element count; −100 for
  // top_k below 1 (empty output) or an output that cannot be allocated.
  int forward(const Tensor& input, Tensor& output) const override;

  int32_t out_max_val = 0;
  int32_t top_k = 0;
};

Layer* create_lrn_layer();
Layer* create_mvn_layer();
Layer* create_softmax_layer();
Layer* create_reduction_layer();
// Not in the registry: made only by code that names it.
Layer* create_argmax_layer();

}  // namespace fv
