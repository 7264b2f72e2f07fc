// PReLU: negative values times a learned slope, one slope for every channel
// or one per channel; positive values pass unchanged. Integer tensors keep
// their scale: the slope becomes a Q7 multiplier and the result is cut to the
// element width without saturation.
#pragma once

#include <cstdint>

#include "libfaceverify/engine/layer.h"

namespace fv {

class PReLULayer : public Layer {
 public:
  PReLULayer();
  using Layer::forward;
  using Layer::forward_inplace;

  // num_slope.
  ParamList param_fields() const override;
  // num_slope raw float32 values. The file form answers −100 for a count
  // below 1 and −1 for a short read (printed); the memory form −1 for a
  // count below 1 or slopes past the stream's end. Aligned slopes in memory
  // stay there (the stream must outlive the layer), others are copied.
  int load_model(FILE* file) override;
  int load_model_mem(MemCursor& cursor) override;

  // 0; −1 for an element type other than float32, int16 and int8, or fewer
  // slopes than the channels need; −100 when the output cannot be allocated.
  int forward(const Tensor& input, Tensor& output) const override;
  int forward_inplace(Tensor& tensor) const override;

  int32_t num_slope;
  Tensor slope_data;

 private:
  int check(const Tensor& input) const;
  void apply(const Tensor& input, Tensor& output) const;
};

// The Q7 multiplier of a slope: slope × 128 truncated toward zero, saturated
// to the int32 range (NaN gives 0).
int32_t prelu_multiplier(float slope);

Layer* create_prelu_layer();

}  // namespace fv
