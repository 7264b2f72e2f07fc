#include "libfaceverify/engine/layers/input.h"

#include "libfaceverify/engine/param_reader.h"

namespace fv {

InputLayer::InputLayer() {
  single_blob = 1;
  supports_inplace = 1;
}

int InputLayer::load_param(FILE* file) {
  int n = std::fscanf(file, "%d %d %d", &shape[0], &shape[1], &shape[2]);
  if (n != 3) {
    std::fprintf(stderr, "Input load_param failed %d\n", n < 0 ? 0 : n);
    return -1;
  }
  return 0;
}

int InputLayer::load_param_bin(FILE* file) { return read_words(file, shape, 3) ? 0 : -1; }

int InputLayer::load_param_mem(MemCursor& cursor) { return read_words(cursor, shape, 3) ? 0 : -1; }

int InputLayer::forward(const Tensor&, Tensor&) const { return 0; }

int InputLayer::forward_inplace(Tensor&) const { return 0; }

Layer* create_input_layer() { return new InputLayer; }

}  // namespace fv
