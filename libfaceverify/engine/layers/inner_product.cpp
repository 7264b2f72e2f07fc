/*
 * Computes one dot product over the flattened input per output, plus an optional bias. The loaders
 * read the weight record and then, if configured, the bias record. forward checks types, sizes and
 * shift against those records before it allocates, then runs a float loop or integer_rows with the
 * kernel that matches the input and weight types.
 */
#include "libfaceverify/engine/layers/inner_product.h"

#include "libfaceverify/engine/arith.h"
#include "libfaceverify/engine/kernels.h"
#include "libfaceverify/engine/layers/convolution.h"
#include "libfaceverify/engine/weight_record.h"

namespace fv {

namespace {

// T is the input and output element and W the weight element, and dot must take that pair. Rows of
// L weights lie end to end, so output o starts at o × L. The caller must already have limited the
// shift to 0..31.
template <typename T, typename W, typename Dot>
void integer_rows(const Tensor& in, Tensor& out, const Tensor& weight, const Tensor& bias, int32_t L, Dot dot) {
  const int32_t mult = wrap_mul(in.mult, weight.mult);
  const int32_t shift = in.q + weight.q - out.q;
  // Half of the final divisor, so the shift rounds to nearest. With q values 7 and 6 going to 8,
  // the shift is 5 and the rounding 16; it joins the bias below, leaving the kernel one constant
  // per row.
  const int32_t rounding = shift >= 1 ? shl(1, shift - 1) : 0;
  for (int32_t o = 0; o < out.c; o++) {
    const int32_t addend = wrap_add(weighted_bias_term(in, weight, bias, o), rounding);
    const W* w = weight.ptr<W>() + static_cast<size_t>(o) * static_cast<size_t>(L);
    out.ptr<T>()[o] = static_cast<T>(dot(in.ptr<T>(), w, L, mult, addend, shift));
  }
}

}  // namespace

InnerProductLayer::InnerProductLayer() {
  single_blob = 1;
  supports_inplace = 0;
  init_params();
}

ParamList InnerProductLayer::param_fields() const {
  return {"InnerProduct",
          {int_param("num_output", num_output), int_param("bias_term", bias_term), int_param("out_q", out_q)}};
}

int InnerProductLayer::load_model(FILE* file) {
  int r = read_weight_record(file, weight_data);
  if (r == 0 && weight_data.empty() && num_output != 0) r = -1;
  // Without bias_term bias_data is not touched, and forward goes by whether bias_data is empty,
  // not by the flag.
  if (r == 0 && bias_term) r = read_weight_record(file, bias_data);
  return r;
}

int InnerProductLayer::load_model_mem(MemCursor& cursor) {
  int r = read_weight_record_mem(cursor, 1, weight_data);
  if (r == 0 && weight_data.empty() && num_output != 0) r = -1;
  if (r == 0 && bias_term) r = read_weight_record_mem(cursor, 1, bias_data);
  return r;
}

int InnerProductLayer::forward(const Tensor& input, Tensor& output) const {
  // The output is made only once the weights are known to fit it.
  output.release();
  const int32_t in_t = input.elemtype, w_t = weight_data.elemtype;
  const bool is_float = in_t == ELEM_FLOAT32;
  const bool path = is_float || (in_t == ELEM_INT16 && (w_t == ELEM_INT16 || w_t == ELEM_INT8)) ||
                    (in_t == ELEM_INT8 && w_t == ELEM_INT8);
  const bool known = is_float || in_t == ELEM_INT16 || in_t == ELEM_INT8;
  // Zero outputs succeed with an empty output. This comes before the weight checks, since the
  // loaders allow an empty weight record in that case.
  if (known && num_output == 0) return 0;
  if (!path || num_output < 0) return -1;
  const uint64_t L = input.total();
  // Both factors stay below 2^31, so the 64-bit product cannot wrap.
  if (L > INT32_MAX || uint64_t(weight_data.total()) != L * uint64_t(num_output)) return -1;
  // path lets every float input through whatever the weights are, so their type is tested here.
  if (is_float && w_t != ELEM_FLOAT32) return -1;
  if (!bias_data.empty() && (static_cast<int64_t>(bias_data.total()) < num_output ||
                             bias_data.elemtype != (is_float ? ELEM_FLOAT32 : ELEM_INT16))) {
    return -1;
  }
  // Summed in 64 bits so that extreme q values cannot wrap into the valid range.
  const int64_t shift = int64_t{input.q} + weight_data.q - out_q;
  if (!is_float && (shift < 0 || shift > 31)) return -1;
  output.create(1, 1, num_output, input.elemtype, out_q, 1);
  if (output.empty()) return -100;
  const int32_t n = static_cast<int32_t>(L);
  if (is_float) {
    const float* b = bias_data.empty() ? nullptr : bias_data.ptr<float>();
    for (int32_t o = 0; o < num_output; o++) {
      const float d = dot_f32(input.ptr<float>(), weight_data.ptr<float>() + static_cast<size_t>(o) * L, n);
      output.ptr<float>()[o] = d + (b ? b[o] : 0.0f);
    }
    return 0;
  }
  const DotKernelTable& k = dot_kernel_table();
  // With the pairs limited by path, int8 input implies int8 weights, and the last branch is int16
  // by int16.
  if (in_t == ELEM_INT8) {
    integer_rows<int8_t, int8_t>(input, output, weight_data, bias_data, n, k.dot_s8_s8);
  } else if (w_t == ELEM_INT8) {
    integer_rows<int16_t, int8_t>(input, output, weight_data, bias_data, n, k.dot_s16_s8);
  } else {
    integer_rows<int16_t, int16_t>(input, output, weight_data, bias_data, n, k.dot_s16_s16);
  }
  return 0;
}

Layer* create_inner_product_layer() { return new InnerProductLayer; }

}  // namespace fv
