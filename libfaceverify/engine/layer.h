// The base of every layer type: the fields the network reads (flags, names,
// blob indices) and the eleven operations. The parameter readers read the
// fields the type lists in param_fields() (none in the base); the model
// readers read nothing and the forward passes fail. A layer type overrides
// what it needs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "libfaceverify/engine/mem_cursor.h"
#include "libfaceverify/engine/param_reader.h"
#include "libfaceverify/engine/tensor.h"

namespace fv {

class Layer {
 public:
  Layer() = default;
  virtual ~Layer() = default;
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  // Parameter readers: text file, binary file, memory cursor. The base reads
  // param_fields() (read_params and read_params_bin give the codes), then
  // answers check_params(). A type with an array behind its fields reads the
  // array itself.
  virtual int load_param(FILE* file);
  virtual int load_param_bin(FILE* file);
  // Model readers from a binary file or a memory cursor at the layer's first
  // weight record.
  virtual int load_model(FILE* file);
  virtual int load_param_mem(MemCursor& cursor);
  virtual int load_model_mem(MemCursor& cursor);

  // Vector and one-tensor forms; the base answers −1.
  virtual int forward(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) const;
  virtual int forward(const Tensor& input, Tensor& output) const;
  // In place over forward: the result replaces the tensor(s), also on failure.
  virtual int forward_inplace(std::vector<Tensor>& tensors) const;
  virtual int forward_inplace(Tensor& tensor) const;

  // The type's parameter fields in stream order, each once: name, type,
  // default and check. The base has none.
  virtual ParamList param_fields() const;
  // What the fields' own minimums cannot say, checked after they are read:
  // 0 or −1. The base accepts everything.
  virtual int check_params() const;

  uint8_t single_blob = 0;
  uint8_t supports_inplace = 0;
  std::string type_name;
  std::string name;
  std::vector<int32_t> inputs;
  std::vector<int32_t> outputs;

 protected:
  // Every parameter field takes its default; each type's constructor calls it.
  void init_params() { set_param_defaults(param_fields()); }
};

}  // namespace fv
