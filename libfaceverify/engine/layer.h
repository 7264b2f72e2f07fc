// The base of every layer type: the fields the network reads (flags, names,
// blob indices) and the eleven operations, whose defaults read nothing and
// fail every forward pass. A layer type overrides what it needs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "libfaceverify/engine/mem_cursor.h"
#include "libfaceverify/engine/tensor.h"

namespace fv {

class Layer {
 public:
  Layer() = default;
  virtual ~Layer() = default;
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  // Parameter readers: text file, binary file, memory cursor. Each answers 0
  // or a negative code; the base reads nothing.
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

  uint8_t single_blob = 0;
  uint8_t supports_inplace = 0;
  std::string type_name;
  std::string name;
  std::vector<int32_t> inputs;
  std::vector<int32_t> outputs;
};

}  // namespace fv
