// Eltwise: two or more tensors of one type combined element by element by
// product, sum (plain or weighted) or maximum, folded left to right into the
// output. Integer operands are aligned to a common q; intermediates are
// 32-bit for int16 and 16-bit for int8 and saturate at that width.
#pragma once

#include <cstdint>

#include "libfaceverify/engine/layer.h"

namespace fv {

enum EltwiseOp : int32_t { ELTWISE_PRODUCT = 0, ELTWISE_SUM = 1, ELTWISE_MAX = 2 };

class EltwiseLayer : public Layer {
 public:
  EltwiseLayer();
  using Layer::forward;

  // The three fields below, then coefficient_count float values ("%f" each
  // in text, "Eltwise load_param failed %d" with the failing read's result);
  // a negative count, or values cut short, fail all three readers. The
  // memory form keeps aligned coefficients as a view.
  ParamList param_fields() const override;
  int load_param(FILE* file) override;
  int load_param_bin(FILE* file) override;
  int load_param_mem(MemCursor& cursor) override;

  // 0; −1 for fewer than two inputs, mixed or unsupported element types, an
  // input shorter than input 0, too few coefficients for a weighted sum, or an
  // alignment shift past the intermediate width; −100 when the output cannot
  // be allocated. An unknown operation gives a zero output and 0.
  int forward(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) const override;

  int32_t operation;
  int32_t coefficient_count;
  Tensor coefficients;
  int32_t output_q;
};

Layer* create_eltwise_layer();

}  // namespace fv
