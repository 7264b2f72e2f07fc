#include "libfaceverify/engine/layer.h"

namespace fv {

int Layer::load_param(FILE*) { return 0; }
int Layer::load_param_bin(FILE*) { return 0; }
int Layer::load_model(FILE*) { return 0; }
int Layer::load_param_mem(MemCursor&) { return 0; }
int Layer::load_model_mem(MemCursor&) { return 0; }

int Layer::forward(const std::vector<Tensor>&, std::vector<Tensor>&) const { return -1; }
int Layer::forward(const Tensor&, Tensor&) const { return -1; }

int Layer::forward_inplace(std::vector<Tensor>& tensors) const {
  std::vector<Tensor> out;
  int r = forward(tensors, out);
  tensors = out;
  return r;
}

int Layer::forward_inplace(Tensor& tensor) const {
  Tensor out;
  int r = forward(tensor, out);
  tensor = out;
  return r;
}

}  // namespace fv
