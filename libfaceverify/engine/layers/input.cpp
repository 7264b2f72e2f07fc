/*
 * Passes the network's input through: both forward forms report success without touching their
 * arguments, and the loaded shape is not consulted by either.
 */
#include "libfaceverify/engine/layers/input.h"

namespace fv {

InputLayer::InputLayer() {
  single_blob = 1;
  supports_inplace = 1;
  init_params();
}

ParamList InputLayer::param_fields() const {
  return {"Input", {int_param("w", shape[0]), int_param("h", shape[1]), int_param("c", shape[2])}, true};
}

int InputLayer::forward(const Tensor&, Tensor&) const { return 0; }

int InputLayer::forward_inplace(Tensor&) const { return 0; }

Layer* create_input_layer() { return new InputLayer; }

}  // namespace fv
