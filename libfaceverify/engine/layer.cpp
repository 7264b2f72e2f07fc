/*
 * Supplies the fallback behaviour of a layer type: the parameter readers fill the listed fields
 * and run check_params() only when that reading returned 0, and the in-place forms go through the
 * type's own forward.
 */
#include "libfaceverify/engine/layer.h"

namespace fv {

ParamList Layer::param_fields() const { return {"", {}}; }
int Layer::check_params() const { return 0; }

int Layer::load_param(FILE* file) {
  const int r = read_params(file, param_fields());
  return r != 0 ? r : check_params();
}

int Layer::load_param_bin(FILE* file) {
  const int r = read_params_bin(file, param_fields());
  return r != 0 ? r : check_params();
}

int Layer::load_param_mem(MemCursor& cursor) {
  const int r = read_params(cursor, param_fields());
  return r != 0 ? r : check_params();
}

int Layer::load_model(FILE*) { return 0; }
int Layer::load_model_mem(MemCursor&) { return 0; }

int Layer::forward(const std::vector<Tensor>&, std::vector<Tensor>&) const { return -1; }
int Layer::forward(const Tensor&, Tensor&) const { return -1; }

int Layer::forward_inplace(std::vector<Tensor>& tensors) const {
  // A separate result keeps forward from writing into tensors it is still reading.
  std::vector<Tensor> out;
  int r = forward(tensors, out);
  tensors = out;
  return r;
}

int Layer::forward_inplace(Tensor& tensor) const {
  // As above, input and output must be distinct objects during the call.
  Tensor out;
  int r = forward(tensor, out);
  tensor = out;
  return r;
}

}  // namespace fv
