// Pooling: each channel reduced to a smaller plane by the maximum or the
// average over square windows, or over the whole plane at once. The output
// keeps the input's element type and scale. Padding cells never take part:
// a window counts only the input cells it covers.
#pragma once

#include <cstdint>

#include "libfaceverify/engine/layer.h"

namespace fv {

enum PoolKind : int32_t { POOL_MAX = 0, POOL_AVERAGE = 1 };

// A block of output cells, both ends inclusive.
struct OutputRect {
  int32_t x_begin;
  int32_t y_begin;
  int32_t x_end;
  int32_t y_end;
};

class PoolingLayer : public Layer {
 public:
  PoolingLayer();
  using Layer::forward;

  // The five fields below in their order; the text reader's message counts
  // the values it converted.
  ParamList param_fields() const override;
  // −1 for windowed pooling with kernel_size or stride below 1, pad below 0
  // or pad of kernel_size or more; a whole-plane pooling takes any.
  int check_params() const override;

  // 0; −1 (nothing written) for an element type other than float32, int16
  // and int8, parameters the readers refuse, or a whole-plane pooling of an
  // empty plane or of a kind other than maximum and average; −100 when the
  // output cannot be allocated. A window that covers no input cell gives 0.
  int forward(const Tensor& input, Tensor& output) const override;

  int32_t pool_kind;  // 0 maximum, any other value average
  int32_t kernel_size;
  int32_t stride;
  int32_t pad;
  int32_t whole_plane;

 private:
  int forward_whole_plane(const Tensor& input, Tensor& output) const;
};

Layer* create_pooling_layer();

}  // namespace fv
