// Layers that move, share or reinterpret data without arithmetic: Crop,
// Dropout, Flatten, Reshape, Slice, Tile and MemoryData. Dropout and Flatten
// never copy; Reshape copies only when it interleaves the channels.
#pragma once

#include <cstdint>

#include "libfaceverify/engine/layer.h"

namespace fv {

// The first input cut to the width and height of the second, from column
// woffset and row hoffset. 0; −1 without a reference or with offsets that
// leave the reference's window outside the first input; −100 when the
// result is empty.
class CropLayer : public Layer {
 public:
  CropLayer();
  using Layer::forward;
  // The fields below in their order.
  ParamList param_fields() const override;
  int forward(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) const override;

  int32_t woffset;
  int32_t hoffset;
};

// Hands the input on: shared, never copied.
class DropoutLayer : public Layer {
 public:
  DropoutLayer();
  using Layer::forward;
  using Layer::forward_inplace;
  int forward(const Tensor& input, Tensor& output) const override;
  int forward_inplace(Tensor& tensor) const override;
};

// w·h·c × 1 × 1 over the input's storage.
class FlattenLayer : public Layer {
 public:
  FlattenLayer();
  using Layer::forward;
  int forward(const Tensor& input, Tensor& output) const override;
};

// A new shape over the same storage; h below 0 reads as 1 and c below 0 as
// whatever count is left. With a shape of one row and one channel and
// permute 1, the channels are interleaved into a copy instead. A count that
// does not match gives the empty output and 0; −1 when c below 0 meets w or
// h below 1.
class ReshapeLayer : public Layer {
 public:
  ReshapeLayer();
  using Layer::forward;
  // The fields below in their order.
  ParamList param_fields() const override;
  int forward(const Tensor& input, Tensor& output) const override;

  int32_t w;
  int32_t h;
  int32_t c;
  int32_t permute;
};

// The input's channels handed out in order, one block per output; −233
// stands for an equal share of the channels not yet given out.
class SliceLayer : public Layer {
 public:
  SliceLayer();
  using Layer::forward;
  // The count, then as many values. −1 for a missing value or a negative
  // count, −100 for a count of 0 (no array). The memory form keeps an
  // aligned array as a view of the stream.
  int load_param(FILE* file) override;
  int load_param_bin(FILE* file) override;
  int load_param_mem(MemCursor& cursor) override;
  // 0; −1 before any output is made for more outputs than values, a value
  // below 0 other than −233, or values past the channel count; −100 when an
  // output cannot be allocated.
  int forward(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) const override;

  int32_t slice_count() const { return slices.w; }
  int32_t slice(int32_t i) const;

  Tensor slices;  // count 32-bit values
};

// Float32 copies along one axis: dim 0 channels, 1 rows, 2 columns; any other
// dim leaves the output as it is. −1 for a non-float input, fewer than one
// tile or an output too large to describe; −100 when it cannot be allocated.
class TileLayer : public Layer {
 public:
  TileLayer();
  using Layer::forward;
  // The fields below in their order.
  ParamList param_fields() const override;
  int forward(const Tensor& input, Tensor& output) const override;

  int32_t dim;
  int32_t tiles;
};

// Stores its shape and touches no tensor.
class MemoryDataLayer : public Layer {
 public:
  MemoryDataLayer();
  using Layer::forward;
  using Layer::forward_inplace;
  // The fields below in their order.
  ParamList param_fields() const override;
  int forward(const Tensor& input, Tensor& output) const override;
  int forward_inplace(Tensor& tensor) const override;

  int32_t w;
  int32_t h;
  int32_t c;
};

Layer* create_crop_layer();
Layer* create_dropout_layer();
Layer* create_flatten_layer();
Layer* create_reshape_layer();
Layer* create_slice_layer();
Layer* create_tile_layer();
Layer* create_memory_data_layer();

}  // namespace fv
