/*
 * Assigns the first input to every output the caller sized; without an input answers −1.
 */
#include "libfaceverify/engine/layers/split.h"

namespace fv {

int SplitLayer::forward(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) const {
  if (inputs.empty()) return -1;
  for (Tensor& t : outputs) t = inputs[0];
  return 0;
}

Layer* create_split_layer() { return new SplitLayer; }

}  // namespace fv
