/*
 * Applies one float32 operation, picked by op_type, to every element of a tensor or to
 * index-matched elements of two. Codes outside the enum's range are turned away before the loops,
 * which lets the scalar switches treat their last operation as the default. The unary layer can
 * also overwrite its input through the same loop, as each element is read before it is written.
 */
#include "libfaceverify/engine/layers/binary_ops.h"

#include <cmath>
#include <cstring>

namespace fv {

namespace {

// The sign operations work on the bits so that −0 and NaN keep their payload.
float flip_sign(float x, uint32_t clear, uint32_t flip) {
  // Bits in clear are zeroed first, then bits in flip are inverted. With the sign bit in clear,
  // −2.0f (0xC0000000) becomes 0x40000000, which is 2.0f.
  uint32_t u;
  std::memcpy(&u, &x, 4);
  u = (u & ~clear) ^ flip;
  std::memcpy(&x, &u, 4);
  return x;
}

float binary(int32_t op, float a, float b) {
  switch (op) {
    case BINOP_ADD: return a + b;
    case BINOP_SUB: return a - b;
    case BINOP_MUL: return a * b;
    case BINOP_DIV: return a / b;
    // A comparison with NaN is false, so a is kept: max(NaN, 1) is NaN but max(1, NaN) is 1.
    case BINOP_MAX: return a < b ? b : a;
    case BINOP_MIN: return b < a ? b : a;
    default: return static_cast<float>(std::pow(static_cast<double>(a), static_cast<double>(b)));
  }
}

float unary(int32_t op, float x) {
  switch (op) {
    case UNOP_ABS: return flip_sign(x, 0x80000000u, 0);
    case UNOP_NEG: return flip_sign(x, 0, 0x80000000u);
    case UNOP_FLOOR: return std::floor(x);
    case UNOP_CEIL: return std::ceil(x);
    case UNOP_SQUARE: return x * x;
    case UNOP_SQRT: return std::sqrt(x);
    case UNOP_RSQRT: return static_cast<float>(1.0 / std::sqrt(static_cast<double>(x)));
    case UNOP_EXP: return std::exp(x);
    case UNOP_LOG: return std::log(x);
    case UNOP_SIN: return std::sin(x);
    case UNOP_COS: return std::cos(x);
    case UNOP_TAN: return std::tan(x);
    case UNOP_ASIN: return std::asin(x);
    case UNOP_ACOS: return std::acos(x);
    default: return std::atan(x);
  }
}

void apply_unary(int32_t op, const float* in, float* out, size_t n) {
  for (size_t i = 0; i < n; i++) out[i] = unary(op, in[i]);
}

}  // namespace

BinaryOpLayer::BinaryOpLayer() {
  single_blob = 0;
  supports_inplace = 0;
  init_params();
}

ParamList BinaryOpLayer::param_fields() const { return {"BinaryOp", {int_param("op_type", op_type)}}; }

int BinaryOpLayer::forward(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) const {
  if (inputs.size() < 2 || outputs.empty()) return -1;
  const Tensor& a = inputs[0];
  const Tensor& b = inputs[1];
  if (a.elemtype != ELEM_FLOAT32 || b.elemtype != ELEM_FLOAT32) return -1;
  const size_t plane = static_cast<size_t>(a.w) * static_cast<size_t>(a.h);
  const size_t b_plane = static_cast<size_t>(b.w) * static_cast<size_t>(b.h);
  // Only element counts are compared, so a 4 × 2 a accepts an 8 × 1 b. Nothing is broadcast: a 1 ×
  // 1 b is refused there.
  if (!a.empty() && (b.c < a.c || b_plane < plane || b.data == nullptr)) return -1;
  Tensor& out = outputs[0];
  out.create(a.w, a.h, a.c, ELEM_FLOAT32, 0, 1);
  if (out.empty()) return -100;
  // The unsigned cast turns a negative code into a huge one, so one comparison covers both ends.
  if (static_cast<uint32_t>(op_type) > BINOP_POW) {
    std::memset(out.data, 0, out.byte_size());
    return 0;
  }
  for (int32_t k = 0; k < a.c; k++) {
    const float* pa = a.channel_ptr<float>(k);
    // b advances by its own plane size: if a is 4 × 2 and b is 5 × 2, channel 1 of b starts at
    // element 10, not 8.
    const float* pb = b.ptr<float>() + b_plane * static_cast<size_t>(k);
    float* po = out.channel_ptr<float>(k);
    for (size_t i = 0; i < plane; i++) po[i] = binary(op_type, pa[i], pb[i]);
  }
  return 0;
}

UnaryOpLayer::UnaryOpLayer() {
  single_blob = 1;
  supports_inplace = 1;
  init_params();
}

ParamList UnaryOpLayer::param_fields() const { return {"UnaryOp", {int_param("op_type", op_type)}}; }

int UnaryOpLayer::forward(const Tensor& input, Tensor& output) const {
  if (input.elemtype != ELEM_FLOAT32) return -1;
  output.create(input.w, input.h, input.c, ELEM_FLOAT32, 0, 1);
  // An empty output is a failure only if the input had elements.
  if (output.empty() && !input.empty()) return -100;
  if (static_cast<uint32_t>(op_type) > UNOP_ATAN) {
    if (output.data) std::memset(output.data, 0, output.byte_size());
    return 0;
  }
  apply_unary(op_type, input.ptr<float>(), output.ptr<float>(), input.total());
  return 0;
}

int UnaryOpLayer::forward_inplace(Tensor& tensor) const {
  if (tensor.elemtype != ELEM_FLOAT32) return -1;
  // An unknown code leaves the values as they were, whereas forward zero-fills its output.
  if (static_cast<uint32_t>(op_type) > UNOP_ATAN) return 0;
  apply_unary(op_type, tensor.ptr<float>(), tensor.ptr<float>(), tensor.total());
  return 0;
}

Layer* create_binary_op_layer() { return new BinaryOpLayer; }
Layer* create_unary_op_layer() { return new UnaryOpLayer; }

}  // namespace fv
