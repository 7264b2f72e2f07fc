// BinaryOp and UnaryOp: float32 arithmetic chosen by an operation code. An
// unknown code computes nothing; the created output is zero-filled so a
// network never hands on stale storage.
#pragma once

#include <cstdint>

#include "libfaceverify/engine/layer.h"

namespace fv {

enum BinaryOpType : int32_t {
  BINOP_ADD = 0,
  BINOP_SUB = 1,
  BINOP_MUL = 2,
  BINOP_DIV = 3,
  BINOP_MAX = 4,
  BINOP_MIN = 5,
  BINOP_POW = 6,
};

enum UnaryOpType : int32_t {
  UNOP_ABS = 0,
  UNOP_NEG = 1,
  UNOP_FLOOR = 2,
  UNOP_CEIL = 3,
  UNOP_SQUARE = 4,
  UNOP_SQRT = 5,
  UNOP_RSQRT = 6,
  UNOP_EXP = 7,
  UNOP_LOG = 8,
  UNOP_SIN = 9,
  UNOP_COS = 10,
  UNOP_TAN = 11,
  UNOP_ASIN = 12,
  UNOP_ACOS = 13,
  UNOP_ATAN = 14,
};

class BinaryOpLayer : public Layer {
 public:
  BinaryOpLayer();
  using Layer::forward;

  // op_type.
  ParamList param_fields() const override;

  // out = op(a, b) per element, a's shape. −1 for a missing or non-float
  // input, or a b with fewer channels than a or fewer than a.w × a.h elements
  // per channel; −100 when the output cannot be allocated.
  int forward(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) const override;

  int32_t op_type;
};

class UnaryOpLayer : public Layer {
 public:
  UnaryOpLayer();
  using Layer::forward;
  using Layer::forward_inplace;

  // op_type.
  ParamList param_fields() const override;

  // −1 for a non-float input; −100 when the output cannot be allocated.
  int forward(const Tensor& input, Tensor& output) const override;
  int forward_inplace(Tensor& tensor) const override;

  int32_t op_type;
};

Layer* create_binary_op_layer();
Layer* create_unary_op_layer();

}  // namespace fv
